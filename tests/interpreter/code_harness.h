// A harness for running assembled code through the interpreter without a
// unit or an engine: one code reader over an assembler's code array, its
// constant cells and string-constant rows, and one variable class over
// in-memory sets and texts keyed by (handle, column). A test seeds the value
// and string stacks, runs the code and looks at the stacks afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engines/node_attribute_class.h"
#include "forest/nodes.h"
#include "interpreter/interpreter.h"
#include "interpreter/opcodes.h"
#include "interpreter/operands.h"
#include "interpreter/vm.h"
#include "runtime/app_file.h"
#include "runtime/run_state.h"
#include "runtime/text.h"
#include "support/assembler.h"

namespace codetest {

using namespace korv;

// ---- The code reader -----------------------------------------------------------

struct CodeState {
  std::vector<int32_t> code;
  int32_t pos = 0;
  std::vector<fixture::Cell> cells;
  std::vector<fixture::StringRow> rows;
};
inline CodeState code_state;

inline void code_swap(int new_pos, int* old_pos) {
  *old_pos = code_state.pos;
  code_state.pos = new_pos;
}
inline const int32_t* code_fetch() {
  return fetch_code_instruction(code_state.code.data(), static_cast<int32_t>(code_state.code.size()),
                                &code_state.pos);
}
inline const ValueCell* code_constant_cell(int16_t segment, int16_t index) {
  static ValueCell cell;
  std::memset(cell.bytes, 0, sizeof cell.bytes);
  const int64_t n = static_cast<int64_t>(segment) * 32768 + index;
  if (n >= 0 && n < static_cast<int64_t>(code_state.cells.size())) {
    std::memcpy(cell.bytes, code_state.cells[static_cast<size_t>(n)].data(), 32);
  }
  return &cell;
}
// Rows as the pools write them: row 0 holds the int16 byte length, every
// row 14 text bytes in bytes 2-15.
inline void code_string_constant(int16_t segment, int16_t index, int* len_out, char* dst) {
  *len_out = 0;
  const int64_t first = static_cast<int64_t>(segment) * 32768 + index;
  if (first < 0 || first >= static_cast<int64_t>(code_state.rows.size())) return;
  const auto& head = code_state.rows[static_cast<size_t>(first)];
  int32_t length = static_cast<int16_t>(head[0] | head[1] << 8);
  if (length < 0) length = 0;
  if (length > text_buffer_bytes()) length = text_buffer_bytes();
  for (int32_t i = 0; i < length; ++i) {
    const size_t row = static_cast<size_t>(first) + static_cast<size_t>(i / 14);
    if (row >= code_state.rows.size()) break;
    dst[i] = static_cast<char>(code_state.rows[row][2 + i % 14]);
  }
  *len_out = length;
}

// ---- The in-memory variable class ------------------------------------------------

struct Variables {
  std::map<std::pair<int, int16_t>, ValueSet> sets;
  std::map<std::pair<int, int16_t>, std::string> texts;
};
inline Variables variables;

inline const ValueSet* var_get_set(int handle, int16_t column) {
  const auto it = variables.sets.find({handle, column});
  return it == variables.sets.end() ? &vm.empty_set : &it->second;
}
inline ValueSet* var_get_set_for_write(int handle, int16_t column) {
  return &variables.sets[{handle, column}];
}
inline const std::string* var_text(int handle, int16_t column) {
  const auto it = variables.texts.find({handle, column});
  return it == variables.texts.end() ? nullptr : &it->second;
}
inline void var_read_text(int handle, int16_t column, int* len_out, char* dst) {
  const std::string* t = var_text(handle, column);
  int n = t == nullptr ? 0 : static_cast<int>(t->size());
  if (n > text_buffer_bytes()) n = text_buffer_bytes();
  if (n > 0) std::memcpy(dst, t->data(), static_cast<size_t>(n));
  *len_out = n;
}
inline void var_text_length(int handle, int16_t column, int* len_out) {
  const std::string* t = var_text(handle, column);
  *len_out = t == nullptr ? 0 : static_cast<int>(t->size());
}
inline void var_write_text(int handle, int16_t column, int len, const char* src) {
  variables.texts[{handle, column}].assign(src, len > 0 ? static_cast<size_t>(len) : 0);
}
inline int num_type_width(int16_t type) {
  return type == NUM_TYPE_INT16 ? 2 : (type == NUM_TYPE_DOUBLE ? 8 : 4);
}
// Elements are numbers packed in the text, `index` counting from 0.
inline void var_read_element(int handle, ValueCell* dst, int16_t column, int16_t index, int16_t type) {
  std::memset(dst->bytes, 0, 8);
  const std::string* t = var_text(handle, column);
  const int w = num_type_width(type);
  if (t == nullptr || index < 0 || static_cast<size_t>((index + 1) * w) > t->size()) return;
  std::memcpy(dst->bytes, t->data() + index * w, static_cast<size_t>(w));
}
inline void var_write_element(int handle, const ValueCell* src, int16_t column, int16_t index, int16_t type) {
  if (index < 0) return;
  std::string& t = variables.texts[{handle, column}];
  const int w = num_type_width(type);
  if (t.size() < static_cast<size_t>((index + 1) * w)) t.resize(static_cast<size_t>((index + 1) * w), '\0');
  std::memcpy(t.data() + index * w, src->bytes, static_cast<size_t>(w));
}
inline void var_char_count(int handle, int16_t column, int* len_out) {
  const std::string* t = var_text(handle, column);
  *len_out = t == nullptr ? 0 : count_text_chars(t->data(), static_cast<int>(t->size()));
}

inline constexpr VariableClassSlots memory_variable_class = with_absent_list_slots(VariableClassSlots{
    var_get_set, var_read_text, var_text_length, nullptr, nullptr, nullptr, var_get_set_for_write,
    var_write_text, var_read_element, nullptr, var_write_element, var_char_count, nullptr});

inline constexpr CodeOps memory_code_ops = make_code_ops(
    {code_swap, code_fetch, code_constant_cell, code_string_constant}, memory_variable_class);

// ---- A variable class over node attributes -------------------------------------------
//
// Handles are node numbers of the tree store (-1 the scratch row), read and
// written with the node-attribute operations; the list slots answer empty.
// A test builds its nodes with make_node and the attribute writers, with
// run.step.attribute_count, tree_state's bases and the marks set by hand,
// and gives run.buffers.work_text a buffer (character counts use it).

inline constexpr VariableClassSlots node_variable_class = node_attribute_class;

inline constexpr CodeOps node_code_ops = make_code_ops(
    {code_swap, code_fetch, code_constant_cell, code_string_constant}, node_variable_class);

// ---- Cells and text ------------------------------------------------------------------

inline std::string cell_hex(const uint8_t* bytes) {
  std::string s;
  char b[4];
  for (int i = 0; i < 32; ++i) {
    std::snprintf(b, sizeof b, "%02x", bytes[i]);
    s += b;
    if (i % 4 == 3 && i != 31) s += ' ';
  }
  return s;
}

// The first n bytes of `view` laid over `base`.
inline fixture::Cell overlay(fixture::Cell base, const fixture::Cell& view, int n) {
  std::memcpy(base.data(), view.data(), static_cast<size_t>(n));
  return base;
}

// `view` with bytes n ... 31 set to `fill`, so that a test sees whether an
// instruction wrote past its result's view.
inline fixture::Cell filled(const fixture::Cell& view, int n, uint8_t fill = 0xA5) {
  fixture::Cell c;
  c.fill(fill);
  return overlay(c, view, n);
}

// ---- The fixture ------------------------------------------------------------------------

class CodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_interpreter();
    tables.char_width = 1;
    tables.text_is_unicode = 0;
    tables.max_text_length = 64;
    set_heap(256);
    code_state = CodeState{};
    variables = Variables{};
  }
  void TearDown() override {
    run.buffers.vm_str_heap = nullptr;
    run.buffers.str_heap_capacity = 0;
    tables.max_text_length = 0;
    code_state = CodeState{};
    variables = Variables{};
    reset_interpreter();
  }
  // A string heap of `characters` characters (char_width bytes each).
  void set_heap(int32_t characters) {
    heap_.assign(static_cast<size_t>(characters) * 4 + 16, '\0');
    run.buffers.vm_str_heap = heap_.data();
    run.buffers.str_heap_capacity = characters;
  }

  // The code, constant cells and string rows the reader serves.
  void load(const fixture::Assembler& a) {
    code_state.code = a.words();
    code_state.cells = a.constant_cells();
    code_state.rows = a.string_rows();
    code_state.pos = 0;
    listing_ = a.listing();
  }

  // Cells 1 ... n of the value stack and strings 1 ... m of the string
  // stack (laid one after the other from the heap's start), as the run
  // started by run_loaded() finds them.
  void seed(const std::vector<fixture::Cell>& cells, const std::vector<std::string>& strings = {}) {
    for (size_t i = 0; i < cells.size(); ++i) std::memcpy(vm.vm_stack[i + 1].bytes, cells[i].data(), 32);
    int32_t fill = 0;
    for (size_t i = 0; i < strings.size(); ++i) {
      std::memcpy(heap_.data() + fill, strings[i].data(), strings[i].size());
      vm.vm_str_desc[i + 1] = StringDescriptor{fill, static_cast<int32_t>(strings[i].size())};
      fill += static_cast<int32_t>(strings[i].size());
    }
    frame_ = RunFrame{};
    frame_.saved_sp = static_cast<int32_t>(cells.size());
    frame_.saved_str_top = static_cast<int32_t>(strings.size());
    frame_.saved_str_used = fill;
  }

  // Runs the loaded code from position `start` (the code base too) on the
  // seeded stacks.
  void run_loaded(int32_t start = 1) {
    frame_.resume_pos = frame_.code_base = start;
    run_code(program_.data(), static_cast<int32_t>(program_.size()), &frame_, &memory_code_ops);
  }

  // The strings of the string stack, bottom first.
  static std::vector<std::string> stack_strings() {
    std::vector<std::string> out;
    for (int32_t i = 1; i <= vm.vm_str_top; ++i) {
      const StringDescriptor& d = vm.vm_str_desc[i];
      out.emplace_back(string_heap() + d.offset, static_cast<size_t>(d.length > 0 ? d.length : 0));
    }
    return out;
  }

  // Expects cells 1 ... n of the value stack to be `cells` exactly, all 32
  // bytes, and nothing above them.
  void expect_cells(const std::vector<fixture::Cell>& cells, const std::string& what) const {
    EXPECT_EQ(vm.vm_sp, static_cast<int32_t>(cells.size())) << what << "\n" << listing_;
    for (size_t i = 0; i < cells.size() && i + 1 < static_cast<size_t>(kValueStackCells); ++i) {
      EXPECT_EQ(cell_hex(vm.vm_stack[i + 1].bytes), cell_hex(cells[i].data()))
          << what << ": cell " << i + 1 << "\n" << listing_;
    }
  }

  std::vector<char> heap_;
  RunFrame frame_;
  std::vector<VarDesc> program_ = {{100, 0, 0}, {101, 1, 0}, {102, 2, 0}, {103, 3, 0}};
  std::string listing_;
};

}  // namespace codetest
