#include "engines/node_attribute_class.h"

#include <cstring>

#include "units/dictionary_units.h"
#include "units/tree_grammar_unit.h"

namespace korv {

void read_node_attr_element_cell(int node, ValueCell* dst, int16_t attribute, int16_t index,
                                 int16_t type) {
  // Bytes past the element (an int16 reads four) stay zero.
  std::memset(dst->bytes, 0, 8);
  read_node_attr_element(node, dst->bytes, attribute, index, type);
}

void write_node_attr_element_cell(int node, const ValueCell* src, int16_t attribute,
                                  int16_t index, int16_t type) {
  write_node_attr_element(node, src->bytes, attribute, index, type);
}

void count_node_attr_chars_slot(int node, int16_t attribute, int* length) {
  count_node_attr_text_chars(node, attribute, length);
}

// The tree grammar's conditions and actions, and the conditions of tree-
// dictionary entries, read and write node attributes.
const CodeOps tree_condition_ops = make_code_ops(tree_condition_reader, node_attribute_class);
const CodeOps tree_action_ops = make_code_ops(tree_action_reader, node_attribute_class);
const CodeOps tree_entry_condition_ops =
    make_code_ops(tree_entry_condition_reader, node_attribute_class);

}  // namespace korv
