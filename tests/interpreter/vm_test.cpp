// Runs through the dispatch loop: every way a run ends, sub calls, host
// requests, list calls, and the stopped run's continuation.
#include <climits>

#include "interpreter/vm_fixture.h"

namespace vmtest {
namespace {

using fixture::Assembler;
using fixture::to;

// ---- Ways a run ends ---------------------------------------------------------

struct EndCase {
  const char* name;
  std::vector<int64_t> words;  // from position 1
  int32_t cells;               // cells seeded below the run (saved_sp)
  uint8_t top_truth;           // byte 0 of the top seeded cell
  // Stack height below which cells do not count as this run's own. When it equals `cells`,
  // OP_END_CONDITION finds nothing to read and the result is 0xFF, whatever `top_truth` says.
  int32_t entry_sp;
  uint8_t result;
  int32_t stop_pos;            // the reader's position after the run
};

class RunEndTest : public VmTest, public ::testing::WithParamInterface<EndCase> {};

// Each case runs its raw words from position 1 with `cells` cells already on the stack. Raw words
// are used because many cases need opcodes, counts or cut-off instructions that are malformed.
TEST_P(RunEndTest, EndsWithStatusEndedAndTheResult) {
  const EndCase& c = GetParam();
  Assembler a;
  a.begin_code("main");
  a.raw(c.words);
  Reader<0>::state.code = a.words();
  seed_cells(c.cells, c.top_truth);
  RunFrame f = frame_at(1);
  f.saved_sp = c.cells;
  f.entry_sp = c.entry_sp;
  // No case expects 0x5A, so the result check passes only if the run itself writes the field.
  f.result = 0x5A;
  run_on<0>(&f);
  EXPECT_EQ(f.status, RUN_STATUS_ENDED) << a.listing();
  EXPECT_EQ(f.result, c.result) << a.listing();
  EXPECT_EQ(Reader<0>::state.pos, c.stop_pos) << a.listing();
  // An ended run leaves resume_pos at its start value, whereas a host request or a list call
  // overwrites it with its first operand.
  EXPECT_EQ(f.resume_pos, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, RunEndTest,
    ::testing::Values(
        EndCase{"end_condition_alone", {OP_END_CONDITION}, 0, 0, 0, 0xFF, 2},
        EndCase{"end_alone", {OP_END}, 0, 0, 0, 0xFF, 2},
        EndCase{"end_ignores_the_top_cell", {OP_END}, 2, 0x00, 0, 0xFF, 2},
        EndCase{"end_condition_reads_the_top_cell", {OP_END_CONDITION}, 2, 0x00, 0, 0x00, 2},
        EndCase{"any_non_zero_byte_is_kept", {OP_END_CONDITION}, 1, 0x0F, 0, 0x0F, 2},
        EndCase{"nothing_above_entry_is_true", {OP_END_CONDITION}, 3, 0x00, 3, 0xFF, 2},
        // Undefined opcodes stop with the position at the instruction.
        EndCase{"undefined_95", {95, OP_END_CONDITION}, 1, 0x00, 0, 0xFF, 1},
        EndCase{"undefined_127", {127}, 0, 0, 0, 0xFF, 1},
        EndCase{"undefined_153", {153}, 0, 0, 0, 0xFF, 1},
        EndCase{"undefined_158", {158}, 0, 0, 0, 0xFF, 1},
        EndCase{"undefined_164", {164}, 0, 0, 0, 0xFF, 1},
        EndCase{"undefined_167", {167}, 0, 0, 0, 0xFF, 1},
        EndCase{"undefined_255", {255}, 0, 0, 0, 0xFF, 1},
        // Opcode words outside 0-255 are undefined opcodes.
        EndCase{"word_256", {256}, 0, 0, 0, 0xFF, 1},
        EndCase{"word_minus_1", {-1}, 0, 0, 0, 0xFF, 1},
        EndCase{"word_with_high_bits", {0x10000 + OP_END}, 0, 0, 0, 0xFF, 1},
        // A negative parameter count is an undefined opcode too.
        EndCase{"call_sub_negative_count", {OP_CALL_SUB, 5, -1, OP_END}, 0, 0, 0, 0xFF, 1},
        EndCase{"call_sub_jf_negative_count", {OP_CALL_SUB_JF, 0, 0, 5, -2}, 0, 0, 0, 0xFF, 1},
        EndCase{"host_request_negative_count", {OP_HOST_REQUEST, 7, -1}, 0, 0, 0, 0xFF, 1},
        EndCase{"call_list_negative_count", {OP_CALL_LIST, 7, 0xFFFF}, 0, 0, 0, 0xFF, 1},
        // A return with no sub call pending, also the second return after
        // one call, would go back to a position no call saved: it ends the
        // run past its own word.
        EndCase{"return_sub_without_call", {OP_RETURN_SUB}, 0, 0, 0, 0xFF, 2},
        EndCase{"return_sub_twice_after_one_call", {OP_CALL_SUB, 4, 0, OP_RETURN_SUB}, 0, 0, 0,
                0xFF, 5},
        // Code that runs off its end, or whose last instruction is cut short.
        EndCase{"off_the_end", {}, 0, 0, 0, 0xFF, 1},
        EndCase{"cut_short", {OP_CALL_LIST, 7, 3, 1}, 0, 0, 0, 0xFF, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VmTest, AnUndefinedOpcodeIsFetchedAgainWhenTheRunIsContinued) {
  Assembler a;
  a.begin_code();
  a.raw({95});
  Reader<0>::state.code = a.words();
  RunFrame f = frame_at(1);
  run_on<0>(&f);
  // The first run left the reader at 1, so continue_run reads 1 back as the resume position and
  // the same word is fetched again. Continuing makes no progress past an undefined opcode; it just
  // ends again with 0xFF.
  continue_run<0>(&f);
  EXPECT_EQ(Reader<0>::state.fetched, (std::vector<int32_t>{1, 1}));
  EXPECT_EQ(f.result, 0xFF);
}

// ---- Host requests ----------------------------------------------------------------

TEST_F(VmTest, HostRequestWithParametersMapsThemAndStopsAfterTheInstruction) {
  Assembler a;
  a.begin_code();
  a.op_var("OP_HOST_REQUEST", {7}, {3, -1, 0x10005});
  a.op("OP_END");
  Reader<0>::state.code = a.words();
  // A stale value in entry 0, so that the zero expected there must have been written by the
  // request. The parameters themselves start at entry 1.
  vm.param_map[0] = 99;
  seed_cells(2, 0xFF);
  RunFrame f = frame_at(1);
  f.saved_sp = 2;
  run_on<0>(&f);
  EXPECT_EQ(f.status, RUN_STATUS_HOST_REQUEST);
  // This 7 is the request's operand, not a position; the reader's 7 below is 1 plus six words
  // (opcode, operand, count, three parameters). After a host request, resume_pos therefore has to
  // be replaced by the reader's position before the run can continue, as continue_run does.
  EXPECT_EQ(f.resume_pos, 7);
  EXPECT_EQ(f.result, 0x00);
  EXPECT_EQ(f.param_mapped, 0xFF);
  EXPECT_EQ(vm.vm_param_mapped, 0xFF);
  EXPECT_EQ(vm.param_map[0], 0);
  EXPECT_EQ(vm.param_map[1], 3);
  EXPECT_EQ(vm.param_map[2], -1);
  EXPECT_EQ(vm.param_map[3], 5);  // the low 16 bits
  EXPECT_EQ(Reader<0>::state.pos, 7) << "after the 6-word instruction at 1";
  EXPECT_EQ(f.saved_sp, 2) << "the stack tops are not stored";
}

// Both flag values are tried because a request with no parameters must neither set nor clear the
// mapping, in the frame or in the machine.
TEST_F(VmTest, HostRequestWithoutParametersKeepsTheMappingFlag) {
  for (uint8_t mapped : {uint8_t{0}, uint8_t{0xFF}}) {
    SCOPED_TRACE(int(mapped));
    Assembler a;
    a.begin_code();
    a.op_var("OP_HOST_REQUEST", {12}, {});
    Reader<0>::state.code = a.words();
    Reader<0>::state.pos = 0;
    // With request 12 and no parameters in the code, entry 1 of the map is expected to come from
    // this cell, even when the mapping flag is 0.
    vm.rewrite_request_param[0] = 41;
    RunFrame f = frame_at(1);
    f.param_mapped = mapped;
    run_on<0>(&f);
    EXPECT_EQ(f.status, RUN_STATUS_HOST_REQUEST);
    EXPECT_EQ(f.resume_pos, 12);
    EXPECT_EQ(f.result, 0x00);
    EXPECT_EQ(f.param_mapped, mapped);
    EXPECT_EQ(vm.vm_param_mapped, mapped);
    EXPECT_EQ(vm.param_map[0], 0);
    EXPECT_EQ(vm.param_map[1], 41);
    EXPECT_EQ(Reader<0>::state.pos, 4) << "exactly 3 words";
  }
}

// The 300 parameters are 1000, 1001 and so on, more than the map holds. The surplus has to be
// dropped without a write past the last entry, while the instruction still runs.
TEST_F(VmTest, ParametersPastTheMapAreNotMapped) {
  std::vector<fixture::Operand> params;
  for (int i = 0; i < 300; ++i) params.push_back(i + 1000);
  for (const char* name : {"OP_HOST_REQUEST", "OP_CALL_LIST", "OP_CALL_SUB"}) {
    SCOPED_TRACE(name);
    reset_interpreter();
    Assembler a;
    a.begin_code();
    a.op_var(name, {std::string(name) == "OP_CALL_SUB" ? fixture::Operand(to("sub")) : 9}, params);
    a.begin_code("sub");
    // The sub ends the run instead of returning, because OP_RETURN_SUB would clear the mapping
    // flag that is checked afterwards.
    a.op("OP_END");
    Reader<0>::state.code = a.words();
    RunFrame f = frame_at(1);
    run_on<0>(&f);
    // A sub call maps from entry 0, the other two from entry 1. Entry i thus holds parameter i -
    // first, which makes the last entry one lower for requests and list calls.
    const int first = std::string(name) == "OP_CALL_SUB" ? 0 : 1;
    EXPECT_EQ(vm.param_map[first], 1000);
    EXPECT_EQ(vm.param_map[kParamMapEntries - 1], 1000 + kParamMapEntries - 1 - first);
    EXPECT_EQ(vm.vm_param_mapped, 0xFF);
  }
}

// ---- List calls ----------------------------------------------------------------------

struct ListCallCase {
  const char* name;
  std::vector<int64_t> params;
  // The largest parameter, taken as int16 and never below 0, plus 2, held at INT16_MAX.
  int16_t status;
};

class ListCallTest : public VmTest, public ::testing::WithParamInterface<ListCallCase> {};

// A list call stops the run so that the caller can run the list. Unlike a host request, it stores
// the stack tops and the code base in the frame, since both are needed to resume the calling code.
TEST_P(ListCallTest, StopsWithTheLargestParameterAndTheStackTops) {
  const ListCallCase& c = GetParam();
  Assembler a(3);
  a.begin_code("main");
  std::vector<fixture::Operand> params(c.params.begin(), c.params.end());
  a.op_var("OP_CALL_LIST", {21}, params);
  Reader<0>::state.code = a.words();
  // The code pushed two cells and a string before the call.
  Reader<0>::state.hooks[3] = [] {
    push_int32(5);
    push_int32(6);
    push_string("abc", 3);
  };
  RunFrame f = frame_at(3);
  f.saved_sp = 1;
  run_on<0>(&f);
  EXPECT_EQ(f.status, c.status);
  EXPECT_EQ(f.resume_pos, 21);
  EXPECT_EQ(f.result, 0xFF) << "the result is not touched";
  // The run starts with one cell and the hook pushes two, giving 3. The string stack goes from 0
  // to 1, and its used count from frame_at's 1 to 4 for three one-byte characters.
  EXPECT_EQ(f.saved_sp, 3);
  EXPECT_EQ(f.saved_str_top, 1);
  EXPECT_EQ(f.saved_str_used, 4);
  EXPECT_EQ(f.saved_code_base, 3);
  EXPECT_EQ(vm.param_map[0], 0);
  EXPECT_EQ(f.param_mapped, c.params.empty() ? 0 : 0xFF);
  for (size_t i = 0; i < c.params.size(); ++i) {
    EXPECT_EQ(vm.param_map[i + 1], static_cast<int16_t>(c.params[i]));
  }
}

// Examples: {3, 1} gives 3 + 2 = 5; an empty list and {-4, 0} both give 0 + 2 = 2. The words
// 0x10002 and 0xFFFF are 2 and -1 as int16, giving 4. 32767 + 2 would not fit, so it stays at
// INT16_MAX.
INSTANTIATE_TEST_SUITE_P(
    Calls, ListCallTest,
    ::testing::Values(ListCallCase{"three_one", {3, 1}, 5}, ListCallCase{"none", {}, 2},
                      ListCallCase{"none_above_zero", {-4, 0}, 2},
                      ListCallCase{"compared_as_int16", {0x10002, 0xFFFF}, 4},
                      ListCallCase{"largest_kept_in_16_bits", {32767}, INT16_MAX}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VmTest, RestoreBaseAfterAListCallGivesTheCallersBackAndUnmaps) {
  Assembler a(4);
  a.begin_code("main");
  a.op_var("OP_CALL_LIST", {30}, {2});
  a.op("OP_RESTORE_BASE");
  a.op_var("OP_HOST_REQUEST", {3}, {});
  Reader<0>::state.code = a.words();
  RunFrame f = frame_at(4);
  run_on<0>(&f);
  ASSERT_EQ(f.status, 4);
  // The runner ran the called list on the frame, then continues the caller.
  f.code_base = 50;
  continue_run<0>(&f);
  EXPECT_EQ(f.status, RUN_STATUS_HOST_REQUEST);
  // The list call saved base 4 in the frame, and OP_RESTORE_BASE puts it back over the 50. The
  // request that follows has no parameters and so keeps the flag, which shows that the restore
  // cleared it.
  EXPECT_EQ(f.code_base, 4);
  EXPECT_EQ(f.param_mapped, 0);
  EXPECT_EQ(vm.vm_param_mapped, 0);
}

// ---- Sub calls --------------------------------------------------------------------------

TEST_F(VmTest, SubCallMapsItsParametersFromEntryZeroAndReturnsAfterTheCall) {
  Assembler a(5);
  a.begin_code("main");
  a.op_var("OP_CALL_SUB", {to("sub")}, {2, 3});
  a.op_var("OP_HOST_REQUEST", {9}, {});
  a.begin_code("sub");
  a.op("OP_RETURN_SUB");
  Reader<0>::state.code = a.words();
  const int32_t sub = a.label_position("sub");
  std::string inside;
  // The sub's view is captured as its first instruction is fetched, because the return undoes the
  // base and the mapping. The return position is 10: the call at 5 takes five words (opcode,
  // target, count, two parameters).
  Reader<0>::state.hooks[sub] = [&] {
    inside = std::to_string(vm.vm_frame->code_base) + " " + std::to_string(vm.sub.vm_saved_pc) +
             " " + std::to_string(vm.param_map[0]) + " " + std::to_string(vm.param_map[1]) + " " +
             std::to_string(vm.vm_param_mapped) + " " + std::to_string(vm.vm_frame->param_mapped);
  };
  RunFrame f = frame_at(5);
  run_on<0>(&f);
  EXPECT_EQ(inside, std::to_string(sub) + " 10 2 3 255 255") << a.listing();
  EXPECT_EQ(f.status, RUN_STATUS_HOST_REQUEST);
  EXPECT_EQ(f.resume_pos, 9);
  EXPECT_EQ(f.code_base, 5);
  EXPECT_EQ(f.param_mapped, 0);
  EXPECT_EQ(vm.vm_param_mapped, 0);
}

struct ConditionalSubCase {
  const char* name;
  const char* call;
  uint8_t top_truth;  // what the sub leaves on top
  // True when the run goes on at `jumped` and stops with request 22; otherwise it falls through to
  // request 11.
  bool jumps;
  int32_t sp;         // after the return
  uint8_t truth;      // byte 0 of the top cell then
};

class ConditionalSubTest : public VmTest, public ::testing::WithParamInterface<ConditionalSubCase> {};

TEST_P(ConditionalSubTest, JumpsWithTheResultLeftBelowThePoppedCells) {
  const ConditionalSubCase& c = GetParam();
  Assembler a(2);
  a.begin_code("main");
  // The operands are the jump target, the number of cells to pop when jumping (2), and the sub.
  // The parameter count is 0.
  a.op_var(c.call, {to("jumped"), 2, to("sub")}, {});
  a.op_var("OP_HOST_REQUEST", {11}, {});
  a.label("jumped");
  a.op_var("OP_HOST_REQUEST", {22}, {});
  a.begin_code("sub");
  a.op("OP_RETURN_SUB");
  Reader<0>::state.code = a.words();
  seed_cells(4, c.top_truth);
  RunFrame f = frame_at(2);
  f.saved_sp = 4;
  run_on<0>(&f);
  EXPECT_EQ(f.resume_pos, c.jumps ? 22 : 11) << a.listing();
  EXPECT_EQ(vm.vm_sp, c.sp);
  EXPECT_EQ(vm.vm_stack[c.sp].bytes[0], c.truth);
  // seed_cells put each cell's own index in byte 1, so copying cell 4 down to cell 2 would leave 4
  // here. Only the truth byte may be written.
  EXPECT_EQ(vm.vm_stack[c.sp].bytes[1], c.sp) << "the cell itself, not a copy";
  // The mode has to go back to plain, so that the conditional jump belongs to this one return.
  EXPECT_EQ(vm.sub.call_mode, CALL_MODE_PLAIN);
  EXPECT_EQ(f.code_base, 2);
}

// Jumping pops two of the four cells, leaving sp 2; falling through pops none. A taken JT writes
// 0xFF even though the sub left 0x0F, while a fall-through keeps the byte as it was.
INSTANTIATE_TEST_SUITE_P(
    Modes, ConditionalSubTest,
    ::testing::Values(ConditionalSubCase{"jf_false", "OP_CALL_SUB_JF", 0x00, true, 2, 0x00},
                      ConditionalSubCase{"jf_true", "OP_CALL_SUB_JF", 0x0F, false, 4, 0x0F},
                      ConditionalSubCase{"jt_true", "OP_CALL_SUB_JT", 0x0F, true, 2, 0xFF},
                      ConditionalSubCase{"jt_false", "OP_CALL_SUB_JT", 0x00, false, 4, 0x00}),
    [](const auto& info) { return std::string(info.param.name); });

// A host request made inside a sub body: after the host continues the run
// at the continuation, the sub returns after its call instruction, to the
// caller's base (also for the jump of a conditional call).
TEST_F(VmTest, SubReturnsToItsCallerAfterAHostRequestInsideIt) {
  for (const char* call : {"OP_CALL_SUB", "OP_CALL_SUB_JF"}) {
    SCOPED_TRACE(call);
    reset_interpreter();
    Assembler a(6);
    a.begin_code("main");
    if (std::string(call) == "OP_CALL_SUB") {
      a.op_var(call, {to("sub")}, {});
    } else {
      a.op_var(call, {to("jumped"), 0, to("sub")}, {});
    }
    a.op_var("OP_HOST_REQUEST", {11}, {});
    a.label("jumped");
    a.op_var("OP_HOST_REQUEST", {22}, {});
    a.begin_code("sub");
    a.op_var("OP_HOST_REQUEST", {3}, {});
    a.op("OP_RETURN_SUB");
    Reader<0>::state = ReaderState{};
    Reader<0>::state.code = a.words();
    // The false cell makes the JF call jump, so its run must stop at request 22; the plain call
    // ignores the cell and reaches 11.
    seed_cells(1, 0x00);
    RunFrame f = frame_at(6);
    f.saved_sp = 1;
    run_on<0>(&f);
    ASSERT_EQ(f.resume_pos, 3) << a.listing();
    // This is a new run_code call in the middle of the sub. The return position and call mode are
    // in vm.sub, not in the frame, so starting a run must not reset them.
    continue_run<0>(&f);
    EXPECT_EQ(f.status, RUN_STATUS_HOST_REQUEST);
    EXPECT_EQ(f.resume_pos, std::string(call) == "OP_CALL_SUB" ? 11 : 22) << a.listing();
    EXPECT_EQ(f.code_base, 6);
  }
}

// ---- Run entry bounds ----------------------------------------------------------------------

TEST_F(VmTest, RunStartsWithinTheStacksWhateverTheFrameSays) {
  Assembler a;
  a.begin_code();
  // The request operand equals the start position on purpose of the second run: the request
  // overwrites resume_pos with 1, so the same frame starts at 1 again.
  a.op_var("OP_HOST_REQUEST", {1}, {});
  Reader<0>::state.code = a.words();
  RunFrame f = frame_at(1);
  f.saved_sp = 9999;
  f.saved_str_top = 99;
  f.saved_str_used = 1 << 30;
  run_on<0>(&f);
  EXPECT_EQ(vm.vm_sp, kValueStackCells - 1);
  EXPECT_EQ(vm.vm_str_top, kStringStackEntries - 1);
  EXPECT_EQ(vm.vm_str_used, string_heap_bytes());
  // The lower bound: negative tops are raised to 0, just as oversized ones were cut to the last
  // cell, the last string entry and the heap size.
  f.saved_sp = -3;
  f.saved_str_top = -1;
  f.saved_str_used = -8;
  Reader<0>::state.pos = 0;
  run_on<0>(&f);
  EXPECT_EQ(vm.vm_sp, 0);
  EXPECT_EQ(vm.vm_str_top, 0);
  EXPECT_EQ(vm.vm_str_used, 0);
}

TEST_F(VmTest, TopFrameStartsWithSavedSpOne) {
  // No run has happened yet, so this is the state reset_interpreter leaves. Comparing as text
  // makes a mismatch print the fields.
  EXPECT_EQ(frame_text(vm.top_frame), frame_text(RunFrame{0, 0, 0, 0, 1, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace vmtest
