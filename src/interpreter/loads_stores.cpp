// The load and store handlers: set loads, substring and part loads, the
// other loads (constants, literals, descriptor fields, lengths, run
// information), and the set, substring and part stores.
//
// Operand words are copied into locals before any list-element operation,
// which may run nested code.
#include "interpreter/loads_stores.h"

#include <cstring>

#include "forest/tree_store.h"
#include "interpreter/opcodes.h"
#include "interpreter/operands.h"
#include "interpreter/text_positions.h"
#include "interpreter/vm.h"
#include "runtime/dictionary.h"
#include "runtime/run_state.h"
#include "runtime/template_table.h"

namespace korv {

InputPositionState input_position;

void reset_input_position() { input_position = InputPositionState{}; }

namespace {

inline int32_t clamp_to(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

const CodeOps& ops() { return *vm.vm_code_ops; }

// set_constants[i]; the empty set for an index outside the table.
const ValueSet* set_constant(int64_t i) {
  const ValueSet* s = dictionary.set_constants.at(i);
  return s != nullptr ? s : &vm.empty_set;
}

inline const ValueSet* or_empty(const ValueSet* s) { return s != nullptr ? s : &vm.empty_set; }

// ---- Sources --------------------------------------------------------------------

TextSource variable_source(int32_t handle, int16_t column) {
  return TextSource{TextSourceKind::variable, handle, column, 0};
}
TextSource list_source(int32_t handle, int16_t element) {
  return TextSource{TextSourceKind::list_element, handle, element, 0};
}
TextSource template_source(int16_t row, int16_t attribute) {
  return TextSource{TextSourceKind::template_cell, 0, attribute, row};
}
// A variable or list source that names nothing.
inline bool absent_source(const TextSource& s) {
  return s.kind != TextSourceKind::template_cell && s.handle == kAbsentHandle;
}

// The source's set (a copy: the class may hand out a slot that the next
// operation reuses).
ValueSet source_set(const TextSource& s) {
  if (absent_source(s)) return vm.empty_set;
  switch (s.kind) {
    case TextSourceKind::variable:
      return *or_empty(ops().get_set(s.handle, s.column));
    case TextSourceKind::list_element:
      return *or_empty(ops().list_element_set(s.handle, s.column));
    case TextSourceKind::template_cell:
      break;
  }
  return *or_empty(get_template_set(s.row, s.column));
}

// A new cell := the set AND set_constants[mask], then shifted when the
// shift is not 0.
void push_masked_set(const ValueSet& v, int16_t mask, int16_t shift) {
  const ValueSet* m = set_constant(mask);
  if (shift == 0) {
    push_set_and(&v, m);
    return;
  }
  ValueSet r;
  for (int w = 0; w < 8; ++w) r.words[w] = v.words[w] & m->words[w];
  shift_value_set(r.words, shift);
  push_set(&r);
}

// ---- Stores ------------------------------------------------------------------------

// S := (S AND NOT m) OR (v AND m), v the top cell, m the cell below; both
// popped. S null: nothing is written.
void store_masked_set(ValueSet* target, int16_t shift) {
  ValueSet v = cell_set(top_cell());
  const ValueSet m = cell_set(cell_below_top());
  if (shift != 0) shift_value_set(v.words, shift);
  if (target != nullptr) {
    for (int w = 0; w < 8; ++w) {
      target->words[w] = (target->words[w] & ~m.words[w]) | (v.words[w] & m.words[w]);
    }
  }
  pop_cells(2);
}

void write_source_text(const TextSource& s, int32_t length, const char* text) {
  if (absent_source(s)) return;
  if (s.kind == TextSourceKind::template_cell) {
    write_template_string(s.row, s.column, length, text);
  } else if (s.kind == TextSourceKind::variable) {
    ops().write_text(s.handle, s.column, length, text);
  }
}

// The top string replaces the range of the source's text. The new text is
// built at the heap fill: the text before the range, the string, the text
// after the range; when a piece does not fit into the heap the source keeps
// its text. The string is popped either way.
void store_substring(const TextSource& target, const TextPositionGroup& group) {
  if (!absent_source(target) && run.buffers.text_buffer != nullptr) {
    load_source_text(target);
    const int32_t L = vm.vm_cur_len;
    int32_t start = group.start;
    int32_t length = group.length;
    resolve_text_positions(group.mode, &start, &length, group.start_aux, group.length_aux);

    char* heap = string_heap();
    const int64_t capacity = string_heap_bytes();
    StringDescriptor inserted{vm.vm_str_used, 0};
    if (vm.vm_str_top > 0) inserted = *top_string();
    if (inserted.offset < 0 || inserted.length < 0 ||
        static_cast<int64_t>(inserted.offset) + inserted.length > capacity) {
      inserted = StringDescriptor{vm.vm_str_used, 0};
    }
    const char* text = run.buffers.text_buffer;
    const int32_t base = vm.vm_str_used;
    int32_t fill = base;
    auto append = [&](const char* src, int32_t n) {
      if (static_cast<int64_t>(fill) + n > capacity) return false;
      if (n > 0) std::memmove(heap + fill, src, static_cast<size_t>(n));
      fill += n;
      return true;
    };
    const bool built = append(text, start) &&
                       append(inserted.length > 0 ? heap + inserted.offset : text, inserted.length) &&
                       append(text + start + length, L - start - length);
    if (built) {
      const int32_t n = fill > base ? cut_text_to_fit(heap + base, fill - base, text_buffer_bytes()) : 0;
      if (n > 0) std::memcpy(run.buffers.text_buffer, heap + base, static_cast<size_t>(n));
      write_source_text(target, n, run.buffers.text_buffer);
    }
  }
  pop_string();
}

// ---- The forms shared by several opcodes -------------------------------------------------

// OP_PUSH_PART and the other part loads: selector at word `sel_word`, group
// after it.
void part_load(const TextSource& source, int sel_word, bool popped_int32, bool index_from_start) {
  const int32_t selector = operand_word(sel_word);
  const TextPositionGroup group = text_position_group(sel_word + 1);
  int32_t start = group.start;
  int32_t length = group.length;
  take_part_counts(selector, popped_int32, &start, &length);
  const int32_t t = part_number_type(selector);
  if (t != 0) {
    const ValueCell number = read_source_number(source, index_from_start ? start : length, t);
    *push_cell() = number;
    return;
  }
  load_source_text(source);
  TextPositionGroup range = group;
  range.start = start;
  range.length = length;
  push_text_range(range);
}

void substring_load(const TextSource& source) {
  const TextPositionGroup group = text_position_group(3);
  load_source_text(source);
  push_text_range(group);
}

// OP_STORE_PART and OP_STORE_TEMPLATE_PART: an element written from the
// cell below the popped counts, or a substring store.
void part_store(const TextSource& target, bool popped_int32) {
  const int32_t selector = operand_word(3);
  TextPositionGroup group = text_position_group(4);
  take_part_counts(selector, popped_int32, &group.start, &group.length);
  const int32_t t = part_number_type(selector);
  if (t == 0) return store_substring(target, group);
  const ValueCell value = *top_cell();
  pop_cells(1);
  if (!is_number_type(t) || group.start < 0 || absent_source(target)) return;
  const int16_t index = static_cast<int16_t>(group.start);
  if (target.kind == TextSourceKind::template_cell) {
    write_template_number(value.bytes, target.row, target.column, index, static_cast<int16_t>(t));
  } else {
    ops().write_element(target.handle, &value, target.column, index, static_cast<int16_t>(t));
  }
}

// The handle of a load's variable operand.
inline int32_t load_handle(int32_t w) { return mapped_variable(w)->handle; }
// The handle of a store's variable operand, never mapped.
inline int32_t store_handle(int32_t w) { return unmapped_variable(w)->handle; }

// The source of the default forms 19-21 by their view word: 0 the variable
// operations, 1 the list-element operations, both on handle -1. Any other
// view names nothing, so the form pushes the empty value and the stack
// keeps its shape.
TextSource default_view_source(int32_t view, int16_t column) {
  if (view == 0) return variable_source(-1, column);
  if (view == 1) return list_source(-1, column);
  return variable_source(kAbsentHandle, column);
}

}  // namespace

// ---- Shared with the other text-reading families -------------------------------------------

TextPositionGroup text_position_group(int first) {
  return TextPositionGroup{operand16(first), operand16(first + 1), operand16(first + 2),
                           operand16(first + 3), operand16(first + 4)};
}

void load_source_text(const TextSource& s) {
  char* buffer = run.buffers.text_buffer;
  int len = 0;
  if (buffer != nullptr && !absent_source(s)) {
    switch (s.kind) {
      case TextSourceKind::variable:
        ops().read_text(s.handle, s.column, &len, buffer);
        break;
      case TextSourceKind::list_element:
        ops().list_element_text(s.handle, s.column, &len, buffer);
        break;
      case TextSourceKind::template_cell:
        read_template_string(s.row, s.column, &len, buffer);
        break;
    }
  }
  vm.vm_cur_len = clamp_to(len, 0, text_buffer_bytes());
}

void push_text_range(const TextPositionGroup& group) {
  int32_t start = group.start;
  int32_t length = group.length;
  resolve_text_positions(group.mode, &start, &length, group.start_aux, group.length_aux);
  const char* text = run.buffers.text_buffer;
  push_string(text != nullptr ? text + start : "", text != nullptr ? length : 0);
}

void take_part_counts(int32_t selector, bool popped_int32, int32_t* start, int32_t* length) {
  auto pop_count = [popped_int32]() {
    const ValueCell* c = top_cell();
    const int32_t v = popped_int32 ? cell_int32(c) : cell_int16(c);
    pop_cells(1);
    return clamp_to(v, 0, 32767);
  };
  switch (selector & 3) {
    case 1:
      *start = pop_count();
      break;
    case 2:
      *length = pop_count();
      break;
    case 3:
      *length = pop_count();
      *start = pop_count();
      break;
    default:
      break;
  }
}

ValueCell read_source_number(const TextSource& s, int32_t index, int32_t t) {
  ValueCell cell;
  std::memset(cell.bytes, 0, sizeof cell.bytes);
  if (!is_number_type(t) || index < 0 || index > INT16_MAX || absent_source(s)) return cell;
  const int16_t i = static_cast<int16_t>(index);
  const int16_t type = static_cast<int16_t>(t);
  switch (s.kind) {
    case TextSourceKind::variable:
      ops().read_element(s.handle, &cell, s.column, i, type);
      break;
    case TextSourceKind::list_element:
      ops().list_element_cell(s.handle, &cell, s.column, i, type);
      break;
    case TextSourceKind::template_cell:
      read_template_number(cell.bytes, s.row, s.column, i, type);
      break;
  }
  return cell;
}

// ---- Set loads ---------------------------------------------------------------------------

// The plain variable load works on the class's set in place: the set is
// read once, ANDed with the mask into the new cell, before anything else
// can reuse the class's slot.
int op_push_set() {
  const int32_t handle = load_handle(operand_word(1));
  const ValueSet* v =
      handle == kAbsentHandle ? &vm.empty_set : or_empty(ops().get_set(handle, operand16(2)));
  push_set_and(v, set_constant(operand16(3)));
  return 0;
}
int op_push_set_shifted() {
  push_masked_set(source_set(variable_source(load_handle(operand_word(1)), operand16(2))),
                  operand16(3), operand16(4));
  return 0;
}
int op_push_list_set() {
  const int16_t mask = operand16(3);
  push_masked_set(source_set(list_source(list_object_handle(operand_word(1)), operand16(2))),
                  mask, 0);
  return 0;
}
int op_push_list_set_shifted() {
  const int16_t mask = operand16(3);
  const int16_t shift = operand16(4);
  push_masked_set(source_set(list_source(list_object_handle(operand_word(1)), operand16(2))),
                  mask, shift);
  return 0;
}
int op_push_template_set() {
  push_masked_set(source_set(template_source(operand16(1), operand16(2))), operand16(3), 0);
  return 0;
}
int op_push_template_set_shifted() {
  push_masked_set(source_set(template_source(operand16(1), operand16(2))), operand16(3),
                  operand16(4));
  return 0;
}
int op_push_set_default() {
  const int16_t mask = operand16(3);
  push_masked_set(source_set(default_view_source(operand16(1), operand16(2))), mask, 0);
  return 0;
}
int op_push_set_shifted_default() {
  const int16_t mask = operand16(3);
  const int16_t shift = operand16(4);
  push_masked_set(source_set(default_view_source(operand16(1), operand16(2))), mask, shift);
  return 0;
}

// ---- Substring and part loads ---------------------------------------------------------------

int op_push_substring() {
  substring_load(variable_source(load_handle(operand_word(1)), operand16(2)));
  return 0;
}
int op_push_list_substring() {
  substring_load(list_source(list_object_handle(operand_word(1)), operand16(2)));
  return 0;
}
int op_push_template_substring() {
  substring_load(template_source(operand16(1), operand16(2)));
  return 0;
}
int op_push_substring_default() {
  substring_load(default_view_source(operand16(1), operand16(2)));
  return 0;
}

int op_push_part() {
  part_load(variable_source(load_handle(operand_word(1)), operand16(2)), 3, false, false);
  return 0;
}
int op_push_part_default() {
  part_load(variable_source(-1, operand16(2)), 3, false, false);
  return 0;
}
int op_push_list_part() {
  part_load(list_source(list_object_handle(operand_word(1)), operand16(2)), 3, true, true);
  return 0;
}
int op_push_list_part_default() {
  part_load(list_source(-1, operand16(1)), 2, true, true);
  return 0;
}
int op_push_template_part() {
  part_load(template_source(operand16(1), operand16(2)), 3, true, true);
  return 0;
}

// ---- Other loads -------------------------------------------------------------------------------

int op_push_const() {
  push_set(set_constant(operand_word(1)));
  return 0;
}

int op_push_literal() {
  const ValueCell* c = ops().constant_cell(operand16(1), operand16(2));
  ValueCell* top = push_cell();
  if (c != nullptr) *top = *c;
  return 0;
}

// Read into text_buffer first: the reader writes up to a work buffer, which
// the heap's room may not hold.
int op_push_string_literal() {
  char* buffer = run.buffers.text_buffer;
  int len = 0;
  if (buffer != nullptr) ops().string_constant(operand16(1), operand16(2), &len, buffer);
  push_string(buffer != nullptr ? buffer : "", clamp_to(len, 0, text_buffer_bytes()));
  return 0;
}

int op_push_var_field1() {
  push_int32(mapped_variable(operand_word(1))->aux);
  return 0;
}
int op_push_var_ref() {
  push_int32(mapped_variable(operand_word(1))->handle);
  return 0;
}
int op_push_sequence_count() {
  push_int32(run.forest.sequence_count);
  return 0;
}

// Sources: 0-4 bytes, 5-9 characters; 0/5 a variable, 1/6 a list object,
// 2/7 a template cell, 3/8 and 4/9 the variable and list forms on handle -1.
// A source outside 0-9 measures nothing and pushes 0; a unit of 0 (or 1)
// pushes the length as it is.
int op_push_length() {
  const int32_t source = operand_word(1);
  const int32_t object = operand_word(2);
  const int16_t column = operand16(3);
  const int16_t unit = operand16(4);
  int len = 0;
  auto variable = [&](int32_t handle, bool chars) {
    if (handle == kAbsentHandle) return;
    if (chars) {
      ops().text_char_count(handle, column, &len);
    } else {
      ops().text_length(handle, column, &len);
    }
  };
  auto list = [&](int32_t handle, bool chars) {
    if (handle == kAbsentHandle) return;
    if (chars) {
      ops().list_element_char_count(handle, column, &len);
    } else {
      ops().list_element_text_length(handle, column, &len);
    }
  };
  switch (source) {
    case 0: variable(load_handle(object), false); break;
    case 1: list(list_object_handle(object), false); break;
    case 2: get_template_string_length(static_cast<int16_t>(object), column, &len); break;
    case 3: variable(-1, false); break;
    case 4: list(-1, false); break;
    case 5: variable(load_handle(object), true); break;
    case 6: list(list_object_handle(object), true); break;
    case 7: count_template_string_chars(static_cast<int16_t>(object), column, &len); break;
    case 8: variable(-1, true); break;
    case 9: list(-1, true); break;
    default: break;
  }
  push_int32(unit != 0 && unit != 1 ? len / unit : len);
  return 0;
}

// Selectors: 0 the input byte offset, 1 the input's name, 2 a slice of the
// tree store's text heap (length popped from the top, offset from the cell
// below), 3 the heap's bytes, 4 the input character position, 5 the heap's
// characters. Any other selector does nothing.
int op_push_run_info() {
  switch (operand_word(1)) {
    case 0:
      push_int32(input_position.input_byte_offset);
      break;
    case 1:
      // The name's length is kept in bytes.
      push_string(run.input.input_name_text,
                  clamp_to(run.input.input_name_text_len, 0,
                           static_cast<int32_t>(sizeof run.input.input_name_text)));
      break;
    case 2: {
      const int32_t wanted = cell_int16(top_cell());
      const int32_t offset = cell_int32(cell_below_top());
      pop_cells(2);
      int32_t room = 0;
      char* dst = string_push_area(&room);
      int32_t n = wanted < text_buffer_bytes() ? wanted : text_buffer_bytes();
      if (n > room) n = room;
      if (offset < 0 || n <= 0) {
        n = 0;
      } else {
        read_text_heap(offset, &n, dst);
      }
      commit_string(n);
      break;
    }
    case 3:
      push_int32(tree_state.text_heap_size);
      break;
    case 4:
      push_int32(input_position.input_char_position);
      break;
    case 5:
      push_int32(tree_state.text_heap_chars);
      break;
    default:
      break;
  }
  return 0;
}

// ---- Stores -------------------------------------------------------------------------------------

int op_store_set_masked() {
  const int32_t handle = store_handle(operand_word(1));
  store_masked_set(handle == kAbsentHandle ? nullptr : ops().get_set_for_write(handle, operand16(2)),
                   0);
  return 0;
}
int op_store_set_masked_shifted() {
  const int32_t handle = store_handle(operand_word(1));
  store_masked_set(handle == kAbsentHandle ? nullptr : ops().get_set_for_write(handle, operand16(2)),
                   operand16(3));
  return 0;
}
int op_store_template_set_masked() {
  store_masked_set(get_template_set_writable(operand16(1), operand16(2)), 0);
  return 0;
}
int op_store_template_set_masked_shifted() {
  store_masked_set(get_template_set_writable(operand16(1), operand16(2)), operand16(3));
  return 0;
}

int op_store_substring() {
  store_substring(variable_source(store_handle(operand_word(1)), operand16(2)),
                  text_position_group(3));
  return 0;
}
int op_store_template_substring() {
  store_substring(template_source(operand16(1), operand16(2)), text_position_group(3));
  return 0;
}

int op_store_part() {
  part_store(variable_source(store_handle(operand_word(1)), operand16(2)), true);
  return 0;
}
int op_store_template_part() {
  part_store(template_source(operand16(1), operand16(2)), false);
  return 0;
}

}  // namespace korv
