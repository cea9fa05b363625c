// Variable class D: the attributes of the forest's nodes as rule code sees
// them. A variable is (node, attribute); readers read the node given,
// writers its newest version. A list variable of a node is the node's
// tree-dictionary lookup result, served through the tree lookup cache.
#pragma once

#include <cstdint>

#include "engines/dictionary_search.h"
#include "forest/nodes.h"
#include "interpreter/interpreter.h"

namespace korv {

// Element and character-count slots in the shapes of CodeOps slots 12, 14
// and 15.
void read_node_attr_element_cell(int node, ValueCell* dst, int16_t attribute, int16_t index,
                                 int16_t type);
void write_node_attr_element_cell(int node, const ValueCell* src, int16_t attribute,
                                  int16_t index, int16_t type);
void count_node_attr_chars_slot(int node, int16_t attribute, int* length);

inline constexpr VariableClassSlots node_attribute_class = with_tree_list_slots(
    VariableClassSlots{get_node_attr_set, read_node_attr_text, get_node_attr_text_length, nullptr,
                       nullptr, nullptr, get_node_attr_set_for_write, write_node_attr_text,
                       read_node_attr_element_cell, nullptr, write_node_attr_element_cell,
                       count_node_attr_chars_slot, nullptr});

}  // namespace korv
