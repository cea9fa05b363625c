// Test code readers and a fixture for running code through the interpreter
// without a unit: each reader holds one code array in memory (assembled by
// the fixture assembler) and can run a hook when a position is fetched, so
// that a test can act as a handler would at that point (push values, start
// a nested or supplied run, look at the machine's state).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "interpreter/interpreter.h"
#include "interpreter/opcodes.h"
#include "interpreter/operands.h"
#include "interpreter/vm.h"
#include "runtime/app_file.h"
#include "runtime/run_state.h"
#include "support/assembler.h"

namespace vmtest {

using namespace korv;

struct ReaderState {
  std::vector<int32_t> code;
  int32_t pos = 0;
  std::vector<int32_t> fetched;                        // positions, in fetch order
  std::map<int32_t, std::function<void()>> hooks;      // run before the fetch at a position
  std::vector<ValueCell> cells;                        // constant cells
};

// Reader N: its own code array and position, as each unit kind's reader has.
template <int N>
struct Reader {
  static inline ReaderState state;
  static void swap(int new_pos, int* old_pos) {
    *old_pos = state.pos;
    state.pos = new_pos;
  }
  static const int32_t* fetch() {
    auto hook = state.hooks.find(state.pos);
    if (hook != state.hooks.end()) {
      const std::function<void()> run_hook = hook->second;
      run_hook();
    }
    state.fetched.push_back(state.pos);
    return fetch_code_instruction(state.code.data(), static_cast<int32_t>(state.code.size()),
                                  &state.pos);
  }
  static const ValueCell* cell(int16_t segment, int16_t index) {
    const size_t n = static_cast<size_t>(segment) * 32768u + static_cast<size_t>(index);
    static const ValueCell zero{};
    return n < state.cells.size() ? &state.cells[n] : &zero;
  }
  static void string(int16_t, int16_t, int* len, char*) { *len = 0; }
  static constexpr CodeOps ops = make_code_ops({swap, fetch, cell, string}, absent_variable_class);
};

inline const CodeOps* ops0() { return &Reader<0>::ops; }
inline const CodeOps* ops1() { return &Reader<1>::ops; }

// The machine's state that a nested or suspended run must give back, as
// text, so that a failing comparison shows what changed.
inline std::string frame_text(const RunFrame& f) {
  std::ostringstream s;
  s << "{resume " << f.resume_pos << " base " << f.code_base << " saved_base " << f.saved_code_base
    << " entry_sp " << f.entry_sp << " saved " << f.saved_sp << "/" << f.saved_str_top << "/"
    << f.saved_str_used << " status " << f.status << " mapped " << int(f.param_mapped)
    << " result " << int(f.result) << "}";
  return s.str();
}

inline std::string machine_text(int32_t reader_pos) {
  std::ostringstream s;
  s << "program " << vm.vm_program << "/" << vm.vm_program_count << " frame " << vm.vm_frame;
  if (vm.vm_frame != nullptr) s << " " << frame_text(*vm.vm_frame);
  s << " top_frame " << frame_text(vm.top_frame) << " ops " << vm.vm_code_ops << " insn "
    << vm.vm_insn << " reader " << reader_pos << " sub {" << vm.sub.vm_saved_pc << " "
    << vm.sub.call_return_base << " " << int(vm.sub.call_mode) << " " << vm.sub.call_jump_offset
    << " " << vm.sub.call_pop_count << "} mapped " << int(vm.vm_param_mapped) << " map";
  for (int i = 0; i < 8; ++i) s << " " << vm.param_map[i];
  s << " sp " << vm.vm_sp << " str " << vm.vm_str_top << "/" << vm.vm_str_used << " scratch";
  for (int i = 0; i < 4; ++i) s << " " << vm.operand_scratch[i];
  return s.str();
}

class VmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_interpreter();
    tables.char_width = 1;
    tables.text_is_unicode = 0;
    tables.max_text_length = 64;
    set_heap(64);
    Reader<0>::state = ReaderState{};
    Reader<1>::state = ReaderState{};
  }
  void TearDown() override {
    run.buffers.vm_str_heap = nullptr;
    run.buffers.str_heap_capacity = 0;
    tables.char_width = 1;
    tables.text_is_unicode = 0;
    tables.max_text_length = 0;
    reset_interpreter();
  }
  void set_heap(int32_t characters) {
    heap_.assign(static_cast<size_t>(characters) * 4 + 16, '\0');
    run.buffers.vm_str_heap = heap_.data();
    run.buffers.str_heap_capacity = characters;
  }

  // A frame for a run of the code that starts at `start`, on empty stacks
  // (the rule-list runners' values).
  static RunFrame frame_at(int32_t start) {
    RunFrame f;
    f.resume_pos = f.code_base = start;
    f.saved_str_used = 1;
    return f;
  }

  // Continues a stopped run as the host does: the continuation position is
  // read from the reader and becomes the resume position.
  template <int N>
  void continue_run(RunFrame* frame) {
    int continuation = 0;
    Reader<N>::ops.swap_code_position(0, &continuation);
    frame->resume_pos = continuation;
    run_code(program_.data(), static_cast<int32_t>(program_.size()), frame, &Reader<N>::ops);
  }

  template <int N>
  void run_on(RunFrame* frame) {
    run_code(program_.data(), static_cast<int32_t>(program_.size()), frame, &Reader<N>::ops);
  }

  std::vector<char> heap_;
  std::vector<VarDesc> program_ = {{100, 0, 0}, {101, 1, 10}, {102, 2, 20}, {103, 3, 30}};
};

// Cells 1 ... n hold n, n - 1, ... in byte 1 and `top_truth` in byte 0 of
// the top cell; a run started with saved_sp n sees them as its stack.
inline void seed_cells(int32_t n, uint8_t top_truth) {
  for (int32_t i = 1; i <= n; ++i) {
    std::memset(vm.vm_stack[i].bytes, 0, 32);
    vm.vm_stack[i].bytes[0] = TRUTH_TRUE;
    vm.vm_stack[i].bytes[1] = static_cast<uint8_t>(i);
  }
  vm.vm_stack[n].bytes[0] = top_truth;
}

}  // namespace vmtest
