// The reference-following load handlers: set, substring and part loads of
// a referenced node, text lengths of a referenced node, and the two
// instructions that resolve a node number in place.
//
// Every operand word a handler needs is copied into a local before the
// reference step and before any list-element operation, which may run
// nested code.
#include "interpreter/references.h"

#include <cstring>

#include "forest/nodes.h"
#include "forest/tree_store.h"
#include "interpreter/loads_stores.h"
#include "interpreter/opcodes.h"
#include "interpreter/operands.h"
#include "interpreter/vm.h"
#include "runtime/dictionary.h"
#include "runtime/template_table.h"

namespace korv {

ReferenceState reference_state;

void reset_reference_state() { reference_state = ReferenceState{}; }

namespace {

inline bool is_node_in_use(int32_t n) { return n > 0 && n < node_state.node_top; }

}  // namespace

int32_t newest_version_in_use(int32_t n) {
  if (!is_node_in_use(n)) return n;
  // Each step climbs, and the top bounds the climb.
  int32_t h = n;
  for (;;) {
    const int32_t next = get_node_record(h)->next_version;
    if (next <= h || next >= node_state.node_top) return h;
    h = next;
  }
}

int32_t follow_node_reference(ReferenceSource source, int32_t first, int16_t second, int16_t shift) {
  const ValueSet* set = nullptr;
  switch (source) {
    case ReferenceSource::variable: {
      const VarDesc* desc = mapped_variable(first);
      if (!is_absent_variable(desc)) set = vm.vm_code_ops->get_set(desc->handle, second);
      break;
    }
    case ReferenceSource::template_cell:
      set = get_template_set(static_cast<int16_t>(first), second);
      break;
    case ReferenceSource::default_object:
      set = vm.vm_code_ops->get_set(-1, second);
      break;
  }
  ValueSet& reg = reference_state.ref_register;
  reg = set != nullptr ? *set : vm.empty_set;
  if (shift != 0) shift_value_set(reg.words, shift);
  const int32_t n = static_cast<int32_t>(reg.words[0]);
  const int32_t node = is_node_in_use(n) ? newest_version_in_use(n) : 0;
  reg.words[0] = static_cast<uint32_t>(node);
  return node;
}

namespace {

const CodeOps& ops() { return *vm.vm_code_ops; }

inline int32_t clamp_to(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// set_constants[i]; the empty set for an index outside the table.
const ValueSet* set_constant(int64_t i) {
  const ValueSet* s = dictionary.set_constants.at(i);
  return s != nullptr ? s : &vm.empty_set;
}

inline const ValueSet* or_empty(const ValueSet* s) { return s != nullptr ? s : &vm.empty_set; }

// The source words of the forms whose source is at w1 and w2, with the
// reference shift at w3.
struct SourceWords {
  ReferenceSource source;
  int32_t first;
  int16_t second;
  int16_t shift;
};
SourceWords source_words(ReferenceSource source) {
  return SourceWords{source, operand_word(1), operand16(2), operand16(3)};
}
inline int32_t follow(const SourceWords& w) {
  return follow_node_reference(w.source, w.first, w.second, w.shift);
}

// The text operand on the referenced node: a column or a list element.
TextSource node_text(bool list, int32_t node, int16_t column) {
  return TextSource{list ? TextSourceKind::list_element : TextSourceKind::variable, node, column, 0};
}

// The five words of a text-position group at word `first`: the mode, start
// and length as whole words, the literal indexes as their low 16 bits.
TextPositionGroup position_group(int first) {
  return TextPositionGroup{operand_word(first), operand_word(first + 1), operand16(first + 2),
                           operand_word(first + 3), operand16(first + 4)};
}

// Forms 7, 8, 13, 14, 22, 23, 138, 139: the set of column or list element
// w4 of the referenced node AND set_constants[w5] into a new cell, shifted
// by w6 in the shifted forms.
void ref_set_load(ReferenceSource source, bool list, bool shifted) {
  const SourceWords words = source_words(source);
  const int16_t column = operand16(4);
  const int16_t mask = operand16(5);
  const int16_t shift = shifted ? operand16(6) : 0;
  const int32_t node = follow(words);
  ValueSet v = *or_empty(list ? ops().list_element_set(node, column) : ops().get_set(node, column));
  const ValueSet* m = set_constant(mask);
  for (int w = 0; w < 8; ++w) v.words[w] &= m->words[w];
  if (shift != 0) shift_value_set(v.words, shift);
  push_set(&v);
}

// Forms 9, 15, 24, 140: a substring of the text of column or list element
// w4, positions at w5 ... w9.
void ref_substring_load(ReferenceSource source, bool list) {
  const SourceWords words = source_words(source);
  const int16_t column = operand16(4);
  const TextPositionGroup group = position_group(5);
  const int32_t node = follow(words);
  load_source_text(node_text(list, node, column));
  push_text_range(group);
}

// Forms 26, 28 (number_branch) and 142, 143: start and length by the
// selector at w5 (popped values are int32), then the reference step, then a
// number element of the selector's type or a substring with the positions
// at w6 ... w10.
void ref_part_load(ReferenceSource source, bool list, bool number_branch) {
  const SourceWords words = source_words(source);
  const int16_t column = operand16(4);
  const int32_t selector = operand_word(5);
  TextPositionGroup group = position_group(6);
  take_part_counts(selector, true, &group.start, &group.length);
  const int32_t node = follow(words);
  const TextSource text = node_text(list, node, column);
  const int32_t t = number_branch ? part_number_type(selector) : 0;
  if (t != 0) {
    // The element number is the start's low 16 bits; a number that is no
    // element, or a type that is none, reads as a zero cell.
    const ValueCell number = read_source_number(text, static_cast<int16_t>(group.start), t);
    *push_cell() = number;
    return;
  }
  load_source_text(text);
  push_text_range(group);
}

}  // namespace

// ---- Set loads -----------------------------------------------------------------------------

int op_push_ref_set() {
  ref_set_load(ReferenceSource::variable, false, false);
  return 0;
}
int op_push_ref_set_shifted() {
  ref_set_load(ReferenceSource::variable, false, true);
  return 0;
}
int op_push_ref_list_set() {
  ref_set_load(ReferenceSource::variable, true, false);
  return 0;
}
int op_push_ref_list_set_shifted() {
  ref_set_load(ReferenceSource::variable, true, true);
  return 0;
}
int op_push_template_ref_set() {
  ref_set_load(ReferenceSource::template_cell, false, false);
  return 0;
}
int op_push_template_ref_set_shifted() {
  ref_set_load(ReferenceSource::template_cell, false, true);
  return 0;
}
int op_push_ref_set_default() {
  ref_set_load(ReferenceSource::default_object, false, false);
  return 0;
}
int op_push_ref_set_shifted_default() {
  ref_set_load(ReferenceSource::default_object, false, true);
  return 0;
}

// ---- Substring and part loads ----------------------------------------------------------------

int op_push_ref_substring() {
  ref_substring_load(ReferenceSource::variable, false);
  return 0;
}
int op_push_ref_list_substring() {
  ref_substring_load(ReferenceSource::variable, true);
  return 0;
}
int op_push_template_ref_substring() {
  ref_substring_load(ReferenceSource::template_cell, false);
  return 0;
}
int op_push_ref_substring_default() {
  ref_substring_load(ReferenceSource::default_object, false);
  return 0;
}

int op_push_ref_part() {
  ref_part_load(ReferenceSource::variable, false, true);
  return 0;
}
int op_push_ref_list_part() {
  ref_part_load(ReferenceSource::variable, true, true);
  return 0;
}
int op_push_template_ref_part() {
  ref_part_load(ReferenceSource::template_cell, false, false);
  return 0;
}
int op_push_ref_part_default() {
  ref_part_load(ReferenceSource::default_object, false, false);
  return 0;
}

// ---- Lengths ---------------------------------------------------------------------------------

// Forms: 0-4 bytes, 5-9 characters; 0/5 a column and 1/6 a list element of
// a node referenced from a variable, 2/7 a column of one referenced from a
// template cell, 3/8 a column and 4/9 a list element of one referenced from
// the default object. A form outside 0-9 measures nothing and pushes 0; a
// unit of 0 (or 1) pushes the length as it is.
int op_push_ref_length() {
  const int32_t form = operand_word(1);
  const int32_t object = operand_word(2);
  const int16_t column = operand16(3);
  const int16_t shift = operand16(4);
  const int16_t element = operand16(5);
  const int32_t unit = operand_word(6);
  int len = 0;
  auto measure = [&](ReferenceSource source, bool list, bool chars) {
    const int32_t node = follow_node_reference(source, object, column, shift);
    if (list) {
      if (chars) {
        ops().list_element_char_count(node, element, &len);
      } else {
        ops().list_element_text_length(node, element, &len);
      }
    } else if (chars) {
      ops().text_char_count(node, element, &len);
    } else {
      ops().text_length(node, element, &len);
    }
  };
  switch (form) {
    case 0: measure(ReferenceSource::variable, false, false); break;
    case 1: measure(ReferenceSource::variable, true, false); break;
    case 2: measure(ReferenceSource::template_cell, false, false); break;
    case 3: measure(ReferenceSource::default_object, false, false); break;
    case 4: measure(ReferenceSource::default_object, true, false); break;
    case 5: measure(ReferenceSource::variable, false, true); break;
    case 6: measure(ReferenceSource::variable, true, true); break;
    case 7: measure(ReferenceSource::template_cell, false, true); break;
    case 8: measure(ReferenceSource::default_object, false, true); break;
    case 9: measure(ReferenceSource::default_object, true, true); break;
    default: break;
  }
  len = clamp_to(len, 0, INT32_MAX);
  push_int32(unit != 0 && unit != 1 ? len / unit : len);
  return 0;
}

// ---- Node numbers resolved in place ------------------------------------------------------------

// The node of variable w1's descriptor, resolved to its newest version; an
// operand that names no descriptor pushes 0.
int op_push_var_node() {
  const VarDesc* desc = mapped_variable(operand_word(1));
  push_int32(is_absent_variable(desc) ? 0 : newest_version_in_use(desc->handle));
  return 0;
}

int op_resolve_ref() {
  ValueCell* top = top_cell();
  set_cell_int32(top, newest_version_in_use(cell_int32(top)));
  return 0;
}

}  // namespace korv
