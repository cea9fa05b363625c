// Nested runs (a dictionary search started from inside an instruction) and
// suspended runs (a supplied rule list run on top_frame): each gives back
// the running code's whole state, whatever the inner code did.
#include "interpreter/vm_fixture.h"

namespace vmtest {
namespace {

using fixture::Assembler;
using fixture::to;

// Snapshot of everything a nested or suspended run must give back.
std::string snapshot() { return machine_text(Reader<0>::state.pos); }

// ---- Nested runs --------------------------------------------------------------------

class NestedRunTest : public VmTest, public ::testing::WithParamInterface<bool> {};

// The running code is inside a sub call with mapped parameters and has
// cells and strings on the stacks when an instruction starts a nested run.
// The nested code makes its own sub call with parameters, pushes, writes
// the scratch words, starts a second nested run and stops on a host request.
TEST_P(NestedRunTest, GivesBackTheRunningCodesState) {
  const bool same_reader = GetParam();
  Assembler a(4);
  a.begin_code("main");
  a.op_var("OP_CALL_SUB", {to("sub")}, {2, 3});
  a.op_var("OP_HOST_REQUEST", {9}, {});
  a.begin_code("sub");
  a.op("OP_RETURN_SUB");
  Assembler other(7);
  Assembler& n = same_reader ? a : other;
  const int32_t nested = n.begin_code("nested");
  n.op_var("OP_CALL_SUB_JT", {to("nested_after"), 1, to("nested_sub")}, {1});
  n.label("nested_after");
  n.op("OP_END");
  const int32_t nested_sub = n.begin_code("nested_sub");
  n.op_var("OP_HOST_REQUEST", {44}, {7, 8});
  const int32_t inner = n.begin_code("inner");
  n.op("OP_END_CONDITION");
  Reader<0>::state.code = a.words();
  ReaderState& nested_reader = same_reader ? Reader<0>::state : Reader<1>::state;
  const CodeOps* nested_ops = same_reader ? ops0() : ops1();
  if (!same_reader) Reader<1>::state.code = other.words();

  std::vector<VarDesc> search_program = {{0x100, 0, 0}};
  RunFrame search_frame, inner_frame;
  std::string before, after, inner_before, inner_after;
  bool nested_sub_ran = false;
  nested_reader.hooks[nested_sub] = [&] {
    nested_sub_ran = true;
    push_int32(77);
    push_string("nested", 6);
    vm.operand_scratch[0] = -5;
    inner_before = machine_text(nested_reader.pos);
    EXPECT_EQ(run_code_nested(search_program.data(), 1, &inner_frame, nested_ops, inner), 0xFF);
    inner_after = machine_text(nested_reader.pos);
  };
  Reader<0>::state.hooks[a.label_position("sub")] = [&] {
    if (!before.empty()) return;
    push_int32(5);
    push_string("abc", 3);
    vm.operand_scratch[0] = 31;
    before = snapshot();
    const uint8_t result =
        run_code_nested(search_program.data(), 1, &search_frame, nested_ops, nested);
    after = snapshot();
    EXPECT_EQ(result, 0x00);
    EXPECT_EQ(search_frame.status, RUN_STATUS_HOST_REQUEST);
    EXPECT_EQ(search_frame.resume_pos, 44);
  };
  RunFrame f = frame_at(4);
  run_on<0>(&f);
  EXPECT_TRUE(nested_sub_ran) << n.listing();
  EXPECT_EQ(after, before);
  EXPECT_EQ(inner_after, inner_before);
  // The running code's sub call returns where it was called.
  EXPECT_EQ(f.status, RUN_STATUS_HOST_REQUEST) << a.listing();
  EXPECT_EQ(f.resume_pos, 9);
  EXPECT_EQ(f.code_base, 4);
}

INSTANTIATE_TEST_SUITE_P(Readers, NestedRunTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "same_reader" : "other_reader"; });

TEST_F(VmTest, NestedConditionThatPushedNothingIsTrueAboveTheRunningCodesCells) {
  Assembler a;
  a.begin_code("main");
  a.op("OP_END_CONDITION");
  Reader<0>::state.code = a.words();
  Assembler n;
  const int32_t nested = n.begin_code();
  n.op("OP_END_CONDITION");
  Reader<1>::state.code = n.words();
  std::vector<VarDesc> search_program = {{0x100, 0, 0}};
  RunFrame search_frame;
  search_frame.result = 0x00;
  uint8_t result = 0;
  Reader<0>::state.hooks[1] = [&] {
    result = run_code_nested(search_program.data(), 1, &search_frame, ops1(), nested);
  };
  seed_cells(3, 0x00);
  RunFrame f = frame_at(1);
  f.saved_sp = 3;
  run_on<0>(&f);
  EXPECT_EQ(result, 0xFF);
  EXPECT_EQ(search_frame.result, 0xFF);
  EXPECT_EQ(search_frame.entry_sp, 3);
  EXPECT_EQ(f.result, 0x00) << "the running condition reads its own top cell";
}

// A generation dictionary search runs its conditions on top_frame, the frame
// of the running rule condition. The frame comes back as it was, so a later
// false condition stays false, and the search still reads its result there.
TEST_F(VmTest, SearchOnTheRunningFrameLeavesItsConditionAsItWas) {
  for (uint8_t nested_truth : {uint8_t{0x00}, uint8_t{0xFF}}) {
    SCOPED_TRACE(int(nested_truth));
    reset_interpreter();
    Assembler a(3);
    a.begin_code("main");
    a.op("OP_END_CONDITION");
    Reader<0>::state = ReaderState{};
    Reader<0>::state.code = a.words();
    Assembler n(8);
    const int32_t nested = n.begin_code();
    n.op("OP_END_CONDITION");
    Reader<1>::state = ReaderState{};
    Reader<1>::state.code = n.words();
    Reader<1>::state.hooks[nested] = [&] { set_cell_truth(push_cell(), nested_truth); };
    std::vector<VarDesc> search_program = {{0x100, 0, 0}};
    std::string frame_before, frame_after;
    uint8_t returned = 0x5A, read_in_frame = 0x5A;
    Reader<0>::state.hooks[3] = [&] {
      frame_before = frame_text(vm.top_frame);
      returned = run_code_nested(search_program.data(), 1, &vm.top_frame, ops1(), nested);
      read_in_frame = vm.top_frame.result;
      vm.top_frame.result = TRUTH_TRUE;  // as the dispatch loop left it
      frame_after = frame_text(vm.top_frame);
    };
    // The rule condition pushed a false value and is about to end.
    seed_cells(1, 0x00);
    vm.top_frame = frame_at(3);
    vm.top_frame.saved_sp = 1;
    vm.top_frame.saved_str_used = 0;
    run_on<0>(&vm.top_frame);
    EXPECT_EQ(returned, nested_truth);
    EXPECT_EQ(read_in_frame, nested_truth);
    EXPECT_EQ(frame_after, frame_before);
    EXPECT_EQ(vm.top_frame.entry_sp, 0);
    EXPECT_EQ(vm.top_frame.result, 0x00) << "a false condition stays false";
  }
}

// ---- Supplied rule lists ----------------------------------------------------------------

struct TripleTable {
  static inline std::vector<RuleTriple> triples;
  static const RuleTriple* fetch(int32_t index) {
    return index >= 0 && static_cast<size_t>(index) < triples.size() ? &triples[index] : nullptr;
  }
};

// Supplied-list code in reader 1: a condition that pushes nothing (true), a
// condition that pushes false, and actions that log their number.
struct SuppliedCode {
  int32_t empty_condition, false_condition, action[5];
  std::vector<int> log;
  void build() {
    Assembler s(2);
    empty_condition = s.begin_code();
    s.op("OP_END_CONDITION");
    false_condition = s.begin_code();
    s.op("OP_END_CONDITION");
    for (int& pos : action) {
      pos = s.begin_code();
      s.op("OP_END");
    }
    Reader<1>::state.code = s.words();
    Reader<1>::state.hooks[false_condition] = [] { push_cell(); };
    for (int i = 0; i < 5; ++i) {
      Reader<1>::state.hooks[action[i]] = [this, i] { log.push_back(i); };
    }
  }
};

TEST_F(VmTest, SuppliedListRunsTriplesBySkipAndCondition) {
  for (bool terminated : {true, false}) {
    SCOPED_TRACE(terminated);
    Reader<1>::state = ReaderState{};
    SuppliedCode code;
    code.build();
    const int32_t T = code.empty_condition, F = code.false_condition;
    TripleTable::triples = {
        {-7, -7, -7},                 // 0: before the entry
        {T, code.action[0], 1},       // 1: runs, passes over 2
        {T, code.action[1], 0},       // 2
        {F, code.action[2], 5},       // 3: false: the very next triple, skip not applied
        {0, code.action[3], 0},       // 4: no condition
        {T, 0, -3},                   // 5: no action; a negative skip does not go back
        {T, code.action[4], 0},       // 6
    };
    if (terminated) TripleTable::triples.push_back({-1, code.action[0], 0});
    // A suspended run's stack holds a false top cell: the supplied
    // conditions read only their own cells.
    seed_cells(3, 0x00);
    vm.vm_sp = 3;
    std::vector<VarDesc> entry_program = {{0x200, 0, 0}};
    run_supplied_rule_list(1, entry_program.data(), 1, TripleTable::fetch, ops1(), ops1());
    EXPECT_EQ(code.log, (std::vector<int>{0, 3, 4}));
    EXPECT_EQ(vm.vm_sp, 3);
  }
}

TEST_F(VmTest, SuppliedListProceduresStartUnmapped) {
  // A procedure left mapped (as a request with parameters leaves it) must
  // not hand its parameter mapping to the next triple's condition and action.
  Reader<1>::state = ReaderState{};
  SuppliedCode code;
  code.build();
  uint8_t mapping_seen[2] = {0x5A, 0x5A};
  Reader<1>::state.hooks[code.action[0]] = [] {
    vm.vm_param_mapped = 0xFF;
    vm.vm_frame->param_mapped = 0xFF;
  };
  Reader<1>::state.hooks[code.empty_condition] = [&] { mapping_seen[0] = vm.vm_param_mapped; };
  Reader<1>::state.hooks[code.action[1]] = [&] { mapping_seen[1] = vm.vm_param_mapped; };
  TripleTable::triples = {{0, 0, 0},
                          {0, code.action[0], 0},
                          {code.empty_condition, code.action[1], 0},
                          {-1, 0, 0}};
  std::vector<VarDesc> entry_program = {{0x200, 0, 0}};
  run_supplied_rule_list(1, entry_program.data(), 1, TripleTable::fetch, ops1(), ops1());
  EXPECT_EQ(mapping_seen[0], 0);
  EXPECT_EQ(mapping_seen[1], 0);
}

// The suspended run is a top-level run on top_frame, or a nested run (a
// ranking lookup inside a tree-dictionary condition) on a search frame of
// its own. Inside the supplied list: a condition that itself runs a second
// supplied list, an action that calls a list (which stores its stack tops
// in top_frame), and one that makes a host request with parameters.
class SuspendedRunTest : public VmTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SuspendedRunTest, GivesBackTheSuspendedRunAndTopFrame) {
  const bool suspend_nested = GetParam();
  Assembler a(4);
  a.begin_code("main");
  a.op_var("OP_CALL_SUB", {to("sub")}, {2, 3});
  a.op_var("OP_HOST_REQUEST", {9}, {});
  a.begin_code("sub");
  a.op("OP_RETURN_SUB");
  const int32_t nested = a.begin_code("nested");
  a.op("OP_END_CONDITION");
  Reader<0>::state.code = a.words();

  Assembler s(2);
  const int32_t outer_condition = s.begin_code();
  s.op("OP_END_CONDITION");
  const int32_t call_list = s.begin_code();
  s.op_var("OP_CALL_LIST", {40}, {1});
  const int32_t host_request = s.begin_code();
  s.op_var("OP_HOST_REQUEST", {12}, {6, 6, 6});
  Reader<1>::state.code = s.words();
  TripleTable::triples = {{outer_condition, call_list, 0}, {-1, 0, 0},
                          {0, host_request, 0},            {-1, 0, 0}};
  std::vector<VarDesc> entry_program = {{0x200, 0, 0}};

  std::string inner_before, inner_after;
  int32_t sp_seen_by_supplied = -1;
  uint8_t mapping_seen_by_supplied = 0x5A;
  Reader<1>::state.hooks[outer_condition] = [&] {
    sp_seen_by_supplied = vm.vm_sp;
    mapping_seen_by_supplied = vm.vm_param_mapped;
    push_int32(1);  // the condition's own true value
    inner_before = machine_text(Reader<1>::state.pos);
    run_supplied_rule_list(2, entry_program.data(), 1, TripleTable::fetch, ops1(), ops1());
    inner_after = machine_text(Reader<1>::state.pos);
    set_cell_truth(top_cell(), TRUTH_TRUE);
  };

  std::string before, after, top_before, top_after;
  int32_t suspended_sp = 0;
  auto suspend_here = [&] {
    push_int32(5);
    push_string("abc", 3);
    vm.operand_scratch[0] = 31;
    set_cell_truth(push_cell(), TRUTH_FALSE);
    suspended_sp = vm.vm_sp;
    before = snapshot();
    run_supplied_rule_list(0, entry_program.data(), 1, TripleTable::fetch, ops1(), ops1());
    after = snapshot();
  };
  RunFrame search_frame;
  std::vector<VarDesc> search_program = {{0x100, 0, 0}};
  uint8_t search_result = 0x5A;
  if (suspend_nested) {
    Reader<0>::state.hooks[nested] = suspend_here;
    Reader<0>::state.hooks[a.label_position("sub")] = [&] {
      if (!top_before.empty()) return;
      top_before = frame_text(vm.top_frame);
      search_result = run_code_nested(search_program.data(), 1, &search_frame, ops0(), nested);
      top_after = frame_text(vm.top_frame);
    };
  } else {
    Reader<0>::state.hooks[a.label_position("sub")] = [&] {
      if (before.empty()) suspend_here();
    };
  }
  vm.top_frame = frame_at(4);
  run_on<0>(&vm.top_frame);
  EXPECT_EQ(after, before);
  EXPECT_EQ(inner_after, inner_before);
  EXPECT_EQ(sp_seen_by_supplied, suspended_sp);
  EXPECT_EQ(mapping_seen_by_supplied, 0);
  if (suspend_nested) {
    EXPECT_EQ(search_result, 0x00) << "the nested condition ends on its own frame";
    EXPECT_EQ(search_frame.result, 0x00);
    EXPECT_EQ(top_after, top_before);
  }
  EXPECT_EQ(vm.top_frame.status, RUN_STATUS_HOST_REQUEST);
  EXPECT_EQ(vm.top_frame.resume_pos, 9);
  EXPECT_EQ(vm.top_frame.code_base, 4);
}

INSTANTIATE_TEST_SUITE_P(Suspended, SuspendedRunTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "nested_run" : "top_level_run"; });

}  // namespace
}  // namespace vmtest

namespace vmtest {
namespace {

// A list slot that runs a dictionary search, as the lookup-result lists do.
struct SearchingList {
  static inline std::function<void()> search;
  static void text_length(int, int16_t, int* len_out) {
    search();
    *len_out = 5;
  }
  static constexpr CodeOps ops = [] {
    VariableClassSlots v = absent_variable_class;
    v.list_element_text_length = text_length;
    return make_code_ops({Reader<0>::swap, Reader<0>::fetch, Reader<0>::cell, Reader<0>::string}, v);
  }();
};

// A nested run inside a list-element read of a load made in a sub body:
// the load pushes its value on the running code's stack, the sub keeps its
// parameters and returns where it was called.
TEST_F(VmTest, NestedRunInsideAListElementReadLeavesTheLoadOnTheRunningStack) {
  fixture::Assembler a(4);
  a.begin_code("main");
  a.op_var("OP_CALL_SUB", {fixture::to("sub")}, {2, 3});
  a.op_var("OP_HOST_REQUEST", {9}, {});
  a.begin_code("sub");
  a.op("OP_PUSH_LENGTH", {1, -2, 0, 1});  // source 1: an element text's length
  a.op("OP_RETURN_SUB");
  Reader<0>::state.code = a.words();
  fixture::Assembler n(3);
  const int32_t nested = n.begin_code();
  n.op_var("OP_CALL_SUB", {fixture::to("nested_sub")}, {1});
  n.begin_code("nested_sub");
  n.op("OP_END_CONDITION");
  Reader<1>::state.code = n.words();
  Reader<1>::state.hooks[n.label_position("nested_sub")] = [] {
    push_int32(-1);
    push_string("xyz", 3);
  };
  std::vector<VarDesc> search_program = {{0x100, 0, 0}};
  RunFrame search_frame;
  int32_t sp_at_read = -1, map0_in_sub = -1;
  SearchingList::search = [&] {
    sp_at_read = vm.vm_sp;
    run_code_nested(search_program.data(), 1, &search_frame, ops1(), nested);
  };
  Reader<0>::state.hooks[a.label_position("sub") + 5] = [&] { map0_in_sub = vm.param_map[0]; };
  RunFrame f = frame_at(4);
  run_code(program_.data(), static_cast<int32_t>(program_.size()), &f, &SearchingList::ops);
  EXPECT_EQ(search_frame.result, 0xFF) << n.listing();
  EXPECT_EQ(map0_in_sub, 2) << "the sub's parameters are still mapped";
  EXPECT_EQ(vm.vm_sp, sp_at_read + 1);
  EXPECT_EQ(cell_int32(top_cell()), 5);
  EXPECT_EQ(vm.vm_str_top, 0);
  EXPECT_EQ(vm.vm_str_used, 1);
  EXPECT_EQ(f.status, RUN_STATUS_HOST_REQUEST) << a.listing();
  EXPECT_EQ(f.resume_pos, 9);
}

}  // namespace
}  // namespace vmtest
