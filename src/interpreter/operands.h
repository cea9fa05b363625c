// Small helpers that every handler family shares: operand words, variable
// operands with the parameter mapping, the cell views, pushes and pops of
// the value stack, the string stack over the string heap, jumps and the
// undefined-opcode end.
//
// The bounds live here, once. The value stack index stays within 0 ... 511
// (a push on a full stack reuses the top cell; a pop below the bottom stops
// at cell 0); the string stack within 0 ... 31 (a push on a full stack
// replaces the top string); the heap fill within the heap (a string is cut
// to the room left, on a character boundary); a variable operand outside the
// program, or a mapped operand outside the parameter map, names the absent
// descriptor. Compiled code that keeps to its limits never meets any of
// these; code that does not gets wrong values, never a stray memory access.
#pragma once

#include <cstdint>
#include <cstring>

#include "interpreter/vm.h"
#include "runtime/app_file.h"
#include "runtime/run_state.h"

namespace korv {

// ---- Operand words ----------------------------------------------------------

// Word i of the current instruction, whole.
inline int32_t operand_word(int i) { return vm.vm_insn[i]; }
// Word i used as its low 16 bits, signed.
inline int16_t operand16(int i) { return static_cast<int16_t>(vm.vm_insn[i]); }

// ---- Variables ----------------------------------------------------------------

// Descriptor `index` of the run's program, never mapped (stores, sequence
// equalities); the absent descriptor outside the program.
inline const VarDesc* unmapped_variable(int32_t index) {
  return static_cast<uint32_t>(index) < static_cast<uint32_t>(vm.vm_program_count)
             ? &vm.vm_program[index]
             : &vm.absent_desc;
}

// The descriptor a load's variable operand w names: param_map[w] while the
// mapping is on (sign-extended), w itself otherwise.
inline const VarDesc* mapped_variable(int32_t w) {
  if (vm.vm_param_mapped != 0) {
    if (static_cast<uint32_t>(w) >= static_cast<uint32_t>(kParamMapEntries)) return &vm.absent_desc;
    w = vm.param_map[w];
  }
  return unmapped_variable(w);
}

inline bool is_absent_variable(const VarDesc* desc) { return desc == &vm.absent_desc; }

// The handle of a list-object operand: a negative operand is itself the
// handle (-2: the most recent lookup result) and is never mapped; any other
// is a load's variable operand. kAbsentHandle when it names no descriptor.
inline int32_t list_object_handle(int32_t w) { return w < 0 ? w : mapped_variable(w)->handle; }

// ---- Cell views -----------------------------------------------------------------

inline int16_t cell_int16(const ValueCell* c) {
  int16_t v;
  std::memcpy(&v, c->bytes, sizeof v);
  return v;
}
inline int32_t cell_int32(const ValueCell* c) {
  int32_t v;
  std::memcpy(&v, c->bytes, sizeof v);
  return v;
}
inline float cell_float(const ValueCell* c) {
  float v;
  std::memcpy(&v, c->bytes, sizeof v);
  return v;
}
inline double cell_double(const ValueCell* c) {
  double v;
  std::memcpy(&v, c->bytes, sizeof v);
  return v;
}
inline ValueSet cell_set(const ValueCell* c) {
  ValueSet v;
  std::memcpy(&v, c->bytes, sizeof v);
  return v;
}
inline bool cell_is_true(const ValueCell* c) { return c->bytes[0] != 0; }

// Writers of one view; the cell's other bytes keep what they held.
inline void set_cell_int16(ValueCell* c, int16_t v) { std::memcpy(c->bytes, &v, sizeof v); }
inline void set_cell_int32(ValueCell* c, int32_t v) { std::memcpy(c->bytes, &v, sizeof v); }
inline void set_cell_float(ValueCell* c, float v) { std::memcpy(c->bytes, &v, sizeof v); }
inline void set_cell_double(ValueCell* c, double v) { std::memcpy(c->bytes, &v, sizeof v); }
inline void set_cell_set(ValueCell* c, const ValueSet& v) { std::memcpy(c->bytes, &v, sizeof v); }
inline void set_cell_truth(ValueCell* c, uint8_t truth) { c->bytes[0] = truth; }

static_assert(sizeof(ValueSet) == sizeof(ValueCell));

// ---- Value stack ----------------------------------------------------------------

inline int32_t clamp_stack_index(int32_t i) {
  return i < 0 ? 0 : (i >= kValueStackCells ? kValueStackCells - 1 : i);
}
// Cell i, with i brought into the stack.
inline ValueCell* cell_at(int32_t i) { return &vm.vm_stack[clamp_stack_index(i)]; }
inline ValueCell* top_cell() { return &vm.vm_stack[vm.vm_sp]; }
inline ValueCell* cell_below_top() { return cell_at(vm.vm_sp - 1); }
// vm_sp := i (brought into the stack).
inline void set_value_top(int32_t i) { vm.vm_sp = clamp_stack_index(i); }
inline void pop_cells(int32_t n) { set_value_top(vm.vm_sp - n); }

// A new cell on top, all 32 bytes zero (a copy of the empty set).
inline ValueCell* push_cell() {
  if (vm.vm_sp < kValueStackCells - 1) ++vm.vm_sp;
  ValueCell* c = &vm.vm_stack[vm.vm_sp];
  std::memset(c->bytes, 0, sizeof c->bytes);
  return c;
}
// A new cell on top holding the set, written whole (no clearing first).
inline ValueCell* push_set(const ValueSet* s) {
  ValueSet r;
  std::memcpy(&r, s, sizeof r);
  if (vm.vm_sp < kValueStackCells - 1) ++vm.vm_sp;
  ValueCell* c = &vm.vm_stack[vm.vm_sp];
  std::memcpy(c->bytes, &r, sizeof r);
  return c;
}
// dst := v AND m. Both sets are read whole before dst is written, in the
// same 16-byte halves as the set arithmetic reads a cell, so that the next
// instruction's load of the cell takes its bytes straight from these
// stores. dst is the value stack, which neither v nor m lies in.
inline void and_sets_into(uint8_t* dst, const ValueSet* v, const ValueSet* m) {
  const uint8_t* x = reinterpret_cast<const uint8_t*>(v);
  const uint8_t* y = reinterpret_cast<const uint8_t*>(m);
  uint64_t x0, x1, x2, x3, y0, y1, y2, y3;
  std::memcpy(&x0, x, 8);
  std::memcpy(&x1, x + 8, 8);
  std::memcpy(&x2, x + 16, 8);
  std::memcpy(&x3, x + 24, 8);
  std::memcpy(&y0, y, 8);
  std::memcpy(&y1, y + 8, 8);
  std::memcpy(&y2, y + 16, 8);
  std::memcpy(&y3, y + 24, 8);
  x0 &= y0;
  x1 &= y1;
  x2 &= y2;
  x3 &= y3;
  std::memcpy(dst, &x0, 8);
  std::memcpy(dst + 8, &x1, 8);
  std::memcpy(dst + 16, &x2, 8);
  std::memcpy(dst + 24, &x3, 8);
}

// A new cell on top holding v AND m, written whole (no clearing first).
inline ValueCell* push_set_and(const ValueSet* v, const ValueSet* m) {
  if (vm.vm_sp < kValueStackCells - 1) ++vm.vm_sp;
  ValueCell* c = &vm.vm_stack[vm.vm_sp];
  and_sets_into(c->bytes, v, m);
  return c;
}
inline ValueCell* push_int32(int32_t v) {
  ValueCell* c = push_cell();
  set_cell_int32(c, v);
  return c;
}

// ---- String stack and heap ---------------------------------------------------

inline char* string_heap() { return run.buffers.vm_str_heap; }
// The heap's size in bytes: str_heap_capacity characters of char_width bytes.
inline int32_t string_heap_bytes() {
  if (run.buffers.vm_str_heap == nullptr || run.buffers.str_heap_capacity <= 0) return 0;
  const int64_t bytes = static_cast<int64_t>(run.buffers.str_heap_capacity) * tables.char_width;
  return bytes > INT32_MAX ? INT32_MAX : static_cast<int32_t>(bytes);
}
// Bytes left after the fill.
inline int32_t string_room() {
  const int32_t room = string_heap_bytes() - vm.vm_str_used;
  return room > 0 ? room : 0;
}

// The longest prefix of the n bytes at text that fits in `limit` bytes and
// ends on a character boundary of application text.
int32_t cut_text_to_fit(const char* text, int32_t n, int32_t limit);

// Pushes n bytes (n < 0 counts as 0) as a new string at the heap fill: cut
// to the room left, on a character boundary; on a full string stack the top
// string is replaced. Returns the length pushed. src may lie anywhere,
// also in the heap above the fill.
int32_t push_string(const char* src, int32_t n);

// For a handler that builds a string in place: where the next string goes,
// and *room bytes that may be written there. commit_string then pushes the
// n bytes written there (cut as push_string cuts) and returns the length.
inline char* string_push_area(int32_t* room) {
  *room = string_room();
  return string_heap() + vm.vm_str_used;
}
int32_t commit_string(int32_t n);

// Pops the top string and gives its heap space back (fill := its offset).
// On an empty stack: an empty string at the fill, nothing popped.
StringDescriptor pop_string();

inline int32_t clamp_string_index(int32_t i) {
  return i < 0 ? 0 : (i >= kStringStackEntries ? kStringStackEntries - 1 : i);
}
inline StringDescriptor* top_string() { return &vm.vm_str_desc[clamp_string_index(vm.vm_str_top)]; }
inline StringDescriptor* string_below_top() {
  return &vm.vm_str_desc[clamp_string_index(vm.vm_str_top - 1)];
}
// The bytes of a string on the stack.
inline const char* string_bytes(const StringDescriptor& d) { return string_heap() + d.offset; }

// ---- Jumps and ends ---------------------------------------------------------------

// Continues at the absolute position pos; the old position goes to vm_old_pc.
inline void jump_to_position(int32_t pos) {
  vm.vm_code_ops->swap_code_position(pos, &vm.vm_old_pc);
}
// A condition jump: to code_base + offset.
inline void jump_to_offset(int32_t offset) {
  jump_to_position(static_cast<int32_t>(static_cast<int64_t>(vm.vm_frame->code_base) + offset));
}
// The jump of a JF / JT form: drops the cells above (int16)(r - pop_count),
// leaves `truth` in byte 0 of that cell, and jumps to `target` (absolute).
inline void leave_truth_and_jump(int32_t r, int16_t pop_count, uint8_t truth, int32_t target) {
  set_value_top(static_cast<int16_t>(r - pop_count));
  set_cell_truth(top_cell(), truth);
  jump_to_position(target);
}
// code_base + offset as the jump forms compute it.
inline int32_t code_base_target(int32_t offset) {
  return static_cast<int32_t>(static_cast<int64_t>(vm.vm_frame->code_base) + offset);
}

// Ends the run as an undefined opcode does: status ended, result true.
inline int end_run_as_undefined() {
  vm.vm_frame->status = RUN_STATUS_ENDED;
  vm.vm_frame->result = TRUTH_TRUE;
  return 1;
}

// ---- Work buffers -----------------------------------------------------------------

// The size in bytes of text_buffer, aux_text_buffer and the other work
// buffers of max_text_length characters.
inline int32_t text_buffer_bytes() {
  const int64_t bytes = static_cast<int64_t>(tables.max_text_length) * tables.char_width;
  return bytes < 0 ? 0 : (bytes > INT32_MAX ? INT32_MAX : static_cast<int32_t>(bytes));
}

}  // namespace korv
