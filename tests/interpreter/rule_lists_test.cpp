// The rule-list runners over assembled condition and action code: the order
// in which a list's codes run, skips, I/O requests, list calls with their
// binding shifts and stack levels, nested calls, and the frame afterwards.
#include "engines/tree_grammar/tree_rule_lists.h"
#include "interpreter/rule_lists.h"

#include <array>
#include <functional>
#include <sstream>

#include "code_harness.h"
#include "forest/dump_fixture.h"
#include "forest/record_files.h"
#include "runtime/dictionary.h"
#include "runtime/template_table.h"
#include "support/record_builder.h"
#include "units/tree_grammar_unit.h"

namespace codetest {
namespace {

using fixture::Assembler;
using fixture::int_cell;
using fixture::truth_cell;

// ---- Two code readers ---------------------------------------------------------------
//
// The condition code and the action code are two arrays with two positions,
// as a tree-grammar unit's are. Every run start is logged with what the run
// finds: the machine's stack tops and mapping, the frame, the first
// bindings and the scratch row's end. A run start is a move of the reader
// after an instruction that ends a run (jumps and sub calls move it too,
// after other instructions). A hook runs before the instruction at a
// position is fetched (rule code that writes the scratch row, say).

struct RunStart {
  char kind;  // 'c' condition, 'a' action
  int32_t pos;
  int32_t sp;
  int32_t str_top;
  uint8_t mapped;
  int32_t entry_sp;
  int32_t code_base;
  std::array<VarDesc, 4> bindings;
  int32_t scratch_row_end;
};

struct Side {
  std::vector<int32_t> code;
  int32_t pos = 0;
  bool run_ended = true;  // the last instruction fetched ends a run
  std::map<int32_t, std::function<void()>> hooks;
};

std::vector<RunStart> run_log;
std::vector<std::string> served;  // "type/row/column" of each I/O request
std::vector<RuleTriple> triples;

void log_start(char kind, int32_t pos) {
  RunStart s{kind, pos, vm.vm_sp, vm.vm_str_top, vm.vm_param_mapped, vm.top_frame.entry_sp, vm.top_frame.code_base, {},
             node_state.scratch_row_end};
  for (int32_t i = 0; i < 4; ++i) {
    s.bindings[static_cast<size_t>(i)] =
        i < vm.vm_program_count ? vm.vm_program[i] : VarDesc{kAbsentHandle, 0, 0};
  }
  run_log.push_back(s);
}

template <char Kind>
struct Reader {
  static inline Side side;
  // The runners read a continuation with a swap to 0; every other swap
  // starts a run.
  static void swap(int new_pos, int* old_pos) {
    *old_pos = side.pos;
    side.pos = new_pos;
    if (new_pos != 0 && side.run_ended) log_start(Kind, new_pos);
  }
  static const int32_t* fetch() {
    const auto hook = side.hooks.find(side.pos);
    if (hook != side.hooks.end()) hook->second();
    const int32_t* insn = fetch_code_instruction(
        side.code.data(), static_cast<int32_t>(side.code.size()), &side.pos);
    const int32_t op = insn[0];
    side.run_ended = op < 0 || op > 255 || insn_len_table[op] == 0 || op == OP_END ||
                     op == OP_END_CONDITION || op == OP_HOST_REQUEST || op == OP_CALL_LIST;
    return insn;
  }
  static constexpr CodeOps ops = make_code_ops(
      {swap, fetch, code_constant_cell, code_string_constant}, memory_variable_class);
};
using Conditions = Reader<'c'>;
using Actions = Reader<'a'>;

// "c5 a3 ...": the kind and position of every run start.
std::string runs() {
  std::string s;
  for (const RunStart& r : run_log) {
    if (!s.empty()) s += ' ';
    s += r.kind + std::to_string(r.pos);
  }
  return s;
}

const RuleTriple* triple(int32_t index) {
  return index >= 0 && static_cast<size_t>(index) < triples.size()
             ? &triples[static_cast<size_t>(index)]
             : nullptr;
}
void serve(int32_t type, int16_t row, int16_t column) {
  served.push_back(std::to_string(type) + "/" + std::to_string(row) + "/" +
                   std::to_string(column));
}
const RuleListHost host{triple, &Conditions::ops, &Actions::ops, serve};

constexpr RuleTriple kEnd{-1, 0, 0};
constexpr int32_t kNodeTop = 40;

class RuleListTest : public CodeTest {
 protected:
  void SetUp() override {
    CodeTest::SetUp();
    run_log.clear();
    served.clear();
    Conditions::side = Side{};
    Actions::side = Side{};
    reset_node_state();
    node_state.node_top = node_state.scratch_row_end = kNodeTop;
    // Triples 1-4 describe the I/O requests: row and column in the low
    // halves of their words (signed), the request type in the third.
    triples = {{0, 0, 0},
               {0x70001, 0x70011, 1},
               {0x2, static_cast<int32_t>(0xFFFF0012u), 2},
               {0x3, 0x13, 3},
               {0x4, 0x1FFFE, 4}};
  }
  void TearDown() override {
    reset_node_state();
    triples.clear();
    CodeTest::TearDown();
  }

  // Triples at index 5 on (a list's entry is where it is placed).
  int32_t add_list(const std::vector<RuleTriple>& list) {
    const int32_t entry = static_cast<int32_t>(triples.size());
    triples.insert(triples.end(), list.begin(), list.end());
    return entry;
  }

  // Codes: a condition of a fixed truth; an action that leaves a value.
  int32_t truth(bool v) {
    const int32_t at = cond.begin_code();
    cond.push_literal(truth_cell(v));
    cond.op("OP_END_CONDITION");
    return at;
  }
  int32_t value(int32_t v) {
    const int32_t at = act.begin_code();
    act.push_literal(int_cell(v));
    act.op("OP_END");
    return at;
  }

  void install() {
    Conditions::side.code = cond.words();
    Actions::side.code = act.words();
    code_state.cells = cond.constant_cells();
  }
  void run_list(int32_t entry) {
    install();
    run_rule_list(host, entry, bindings.data(), static_cast<int32_t>(bindings.size()));
  }
  uint8_t eval(int32_t pos) {
    install();
    return eval_rule_condition(host, pos, bindings.data(), static_cast<int32_t>(bindings.size()));
  }

  static std::string bindings_text(const std::array<VarDesc, 4>& b) {
    std::ostringstream s;
    for (const VarDesc& d : b) s << d.handle << ":" << d.aux << ":" << d.sequence_pos << " ";
    return s.str();
  }
  std::string listings() const { return "conditions:\n" + cond.listing() + "actions:\n" + act.listing(); }

  Assembler cond{1};
  Assembler act{1, cond.pools()};
  // Exactly four bindings: a shift past them is a write past the array.
  std::vector<VarDesc> bindings = {{100, 10, 1000}, {101, 11, 1001}, {102, 12, 1002},
                                   {103, 13, 1003}};
  const std::vector<VarDesc> original = bindings;
};

std::array<VarDesc, 4> four(std::vector<VarDesc> v) { return {v[0], v[1], v[2], v[3]}; }

// ---- The order of runs ----------------------------------------------------------------

// A list is built from symbolic triples: condition 'T' / 'F' (a true or
// false code), '0' none; action n > 0 an action leaving n, 0 none.
struct OrderCase {
  const char* name;
  std::vector<std::array<int32_t, 3>> list;  // {condition, action, skip}
  bool ended;                                 // a -1 triple follows the list
  std::vector<int32_t> expected_values;       // the actions run, in order
  int32_t last_value;                         // cell 1 after the run; 0: no action ran
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class RuleListOrderTest : public RuleListTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(RuleListOrderTest, RunsTheListsCodesInOrder) {
  const OrderCase& c = GetParam();
  std::vector<RuleTriple> list;
  std::map<int32_t, int32_t> action_value;
  for (const auto& t : c.list) {
    const int32_t condition = t[0] == 'T' ? truth(true) : t[0] == 'F' ? truth(false) : 0;
    int32_t action = 0;
    if (t[1] > 0) {
      action = value(t[1]);
      action_value[action] = t[1];
    }
    list.push_back({condition, action, t[2]});
  }
  if (c.ended) list.push_back(kEnd);
  const int32_t entry = add_list(list);
  std::memset(vm.vm_stack[1].bytes, 0, 32);
  run_list(entry);
  std::vector<int32_t> ran;
  for (const RunStart& r : run_log) {
    if (r.kind == 'a') ran.push_back(action_value[r.pos]);
    EXPECT_EQ(r.sp, 0) << "every rule starts on empty stacks: " << runs();
  }
  EXPECT_EQ(ran, c.expected_values) << runs() << "\n" << listings();
  EXPECT_EQ(cell_int32(&vm.vm_stack[1]), c.last_value);
  EXPECT_TRUE(served.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Lists, RuleListOrderTest,
    ::testing::Values(
        OrderCase{"true_conditions_run_their_actions", {{'T', 1, 0}, {'T', 2, 0}}, true, {1, 2}, 2},
        OrderCase{"absent_condition_runs_the_action", {{'0', 1, 0}, {'0', 2, 0}}, true, {1, 2}, 2},
        OrderCase{"skip_passes_over_further_triples",
                  {{'T', 1, 2}, {'T', 2, 0}, {'T', 3, 0}, {'T', 4, 0}}, true, {1, 4}, 4},
        OrderCase{"empty_triple_only_advances_by_its_skip",
                  {{'0', 0, 1}, {'T', 2, 0}, {'T', 3, 0}}, true, {3}, 3},
        OrderCase{"false_condition_goes_to_the_next_triple_whatever_its_skip",
                  {{'F', 1, 2}, {'T', 2, 0}, {'T', 3, 0}}, true, {2, 3}, 3},
        OrderCase{"negative_skip_counts_as_none", {{'T', 1, -1}, {'T', 2, -7}}, true, {1, 2}, 2},
        OrderCase{"skip_past_the_end_of_the_list_ends_the_run", {{'T', 1, 1000}}, true, {1}, 1},
        OrderCase{"a_list_without_an_end_stops_at_the_end_of_the_table",
                  {{'T', 1, 0}, {'0', 2, 0}}, false, {1, 2}, 2},
        OrderCase{"huge_skip_does_not_wrap_around", {{'T', 1, INT32_MAX}}, false, {1}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RuleListTest, EmptyListReturnsAtOnceWithTheFrameReset) {
  const int32_t entry = add_list({kEnd, {truth(true), value(1), 0}, kEnd});
  for (const int32_t start : {entry, -5, 1 << 30}) {
    SCOPED_TRACE(start);
    vm.top_frame = RunFrame{3, 4, 5, 6, 7, 8, 9, 1, 0xFF, 0};
    run_list(start);
    EXPECT_EQ(runs(), "");
    EXPECT_EQ(vm.top_frame.saved_sp, 0);
    EXPECT_EQ(vm.top_frame.saved_str_top, 0);
    EXPECT_EQ(vm.top_frame.saved_str_used, 1);
    EXPECT_EQ(vm.top_frame.entry_sp, 0);
    EXPECT_EQ(vm.top_frame.param_mapped, 0);
  }
}

// A rule's action leaves cells and strings and switches the mapping on; the
// next rule still starts on empty stacks with the mapping off.
TEST_F(RuleListTest, EveryRuleStartsOnEmptyStacks) {
  const int32_t first = act.begin_code();
  act.push_literal(int_cell(1));
  act.push_literal(int_cell(2));
  act.push_string({'a', 'b'});
  act.op_var("OP_CALL_SUB", {fixture::to("sub")}, {3});
  act.begin_code("sub");
  act.op("OP_END");
  const int32_t entry = add_list({{0, first, 0}, {truth(true), value(9), 0}, kEnd});
  run_list(entry);
  ASSERT_EQ(run_log.size(), 3u) << runs();
  EXPECT_EQ(run_log[1].sp, 0);
  EXPECT_EQ(run_log[1].str_top, 0);
  EXPECT_EQ(run_log[1].mapped, 0);
  EXPECT_EQ(vm.vm_sp, 1);
  EXPECT_EQ(vm.vm_str_top, 0);
  EXPECT_EQ(cell_int32(&vm.vm_stack[1]), 9);
  EXPECT_EQ(vm.top_frame.param_mapped, 0);
}

// ---- I/O requests --------------------------------------------------------------------

struct RequestCase {
  const char* name;
  bool in_action;
  bool as_list_call;  // OP_CALL_LIST with the code as its entry (status 2 or more)
  int32_t code;
  const char* served;  // "" when nothing is served
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class RuleListRequestTest : public RuleListTest,
                            public ::testing::WithParamInterface<RequestCase> {};

// The code stops with the request, pushes 7 after it and ends; the request
// is served (or not) and the run continues after the request instruction,
// not from the code's start.
TEST_P(RuleListRequestTest, ServesTheRequestAndContinuesAfterIt) {
  const RequestCase& c = GetParam();
  Assembler& a = c.in_action ? act : cond;
  const int32_t at = a.begin_code();
  a.push_literal(int_cell(5));
  if (c.as_list_call) {
    a.op_var("OP_CALL_LIST", {c.code}, {1});
  } else {
    a.op_var("OP_HOST_REQUEST", {c.code}, {});
  }
  const int32_t after = a.position();
  a.push_literal(truth_cell(true));
  a.op(c.in_action ? "OP_END" : "OP_END_CONDITION");
  const int32_t done = value(2);
  const int32_t entry = add_list(c.in_action ? std::vector<RuleTriple>{{0, at, 0}, {0, done, 0}, kEnd}
                                             : std::vector<RuleTriple>{{at, done, 0}, kEnd});
  run_list(entry);
  const std::string k(1, c.in_action ? 'a' : 'c');
  EXPECT_EQ(runs(), k + std::to_string(at) + " " + k + std::to_string(after) + " a" +
                        std::to_string(done))
      << listings();
  EXPECT_EQ(served, c.served[0] == 0 ? std::vector<std::string>{}
                                     : std::vector<std::string>{c.served});
  // The continued run starts on the frame's level, which only a list call
  // stores.
  EXPECT_EQ(run_log[1].sp, c.as_list_call ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RuleListRequestTest,
    ::testing::Values(
        RequestCase{"condition_request_1", false, false, 1, "1/1/17"},
        RequestCase{"condition_request_3", false, false, 3, "3/3/19"},
        RequestCase{"action_request_2_low_halves", true, false, 2, "2/2/18"},
        RequestCase{"action_request_4", true, false, 4, "4/4/-2"},
        RequestCase{"list_call_with_code_4_is_a_request", false, true, 4, "4/4/-2"},
        RequestCase{"action_list_call_with_code_1_is_a_request", true, true, 1, "1/1/17"},
        RequestCase{"code_0_serves_nothing", false, false, 0, ""},
        RequestCase{"negative_code_serves_nothing", true, false, -3, ""},
        RequestCase{"negative_list_entry_serves_nothing", true, true, -9, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The condition's value is what its continued run ends with.
TEST_F(RuleListTest, ConditionValueComesFromTheContinuedRun) {
  for (const bool after : {false, true}) {
    SCOPED_TRACE(after);
    run_log.clear();
    served.clear();
    const int32_t at = cond.begin_code();
    cond.push_literal(truth_cell(!after));
    cond.op_var("OP_HOST_REQUEST", {3}, {});
    cond.push_literal(truth_cell(after));
    cond.op("OP_END_CONDITION");
    const int32_t action = value(1);
    const int32_t entry = add_list({{at, action, 0}, kEnd});
    run_list(entry);
    EXPECT_EQ(served, std::vector<std::string>{"3/3/19"});
    EXPECT_EQ(run_log.back().kind == 'a', after) << runs();
  }
}

// ---- List calls ------------------------------------------------------------------------

// The calling code pushes an int and a false truth, calls the list, and
// after the call restores its base and ends with `tail`.
struct CallingCode {
  int32_t start;
  int32_t after;  // the continuation
};
CallingCode calling_code(Assembler& a, bool as_call_list, int32_t entry,
                         const fixture::Operands& params, bool tail_true) {
  CallingCode c;
  c.start = a.begin_code();
  a.push_literal(int_cell(7));
  a.push_literal(truth_cell(false));
  if (as_call_list) {
    a.op_var("OP_CALL_LIST", {entry}, params);
  } else {
    a.op_var("OP_HOST_REQUEST", {entry}, params);
  }
  c.after = a.position();
  a.op("OP_RESTORE_BASE");
  a.push_literal(truth_cell(tail_true));
  a.op("OP_END_CONDITION");
  return c;
}

struct CallCase {
  const char* name;
  bool from_action;
  bool as_call_list;
  fixture::Operands params;
  // The first four bindings the called list sees, by index of the
  // original array (-1: handle -1 with binding 0's aux).
  std::array<int32_t, 4> seen;
  int32_t level;  // the called list's stack level (entry_sp and start sp)
};

void PrintTo(const CallCase& c, std::ostream* os) { *os << c.name; }

class RuleListCallTest : public RuleListTest, public ::testing::WithParamInterface<CallCase> {};

TEST_P(RuleListCallTest, CalledListRunsWithShiftedBindingsAndReturnsAfterTheCall) {
  const CallCase& c = GetParam();
  // The called list: a condition that pushes nothing (true only if it reads
  // above the caller's cells), then an action.
  const int32_t called_cond = cond.begin_code();
  cond.op("OP_END_CONDITION");
  const int32_t called_act = value(3);
  const int32_t called = add_list({{called_cond, called_act, 0}, kEnd});
  Assembler& a = c.from_action ? act : cond;
  const CallingCode caller = calling_code(a, c.as_call_list, called, c.params, true);
  const int32_t next = value(4);
  const int32_t skipped = value(5);
  const int32_t last = value(6);
  // The calling triple passes over one triple after its action.
  const int32_t entry =
      add_list(c.from_action ? std::vector<RuleTriple>{{0, caller.start, 1}, {0, skipped, 0},
                                                      {0, last, 0}, kEnd}
                             : std::vector<RuleTriple>{{caller.start, next, 1}, {0, skipped, 0},
                                                       {0, last, 0}, kEnd});
  run_list(entry);
  const char k = c.from_action ? 'a' : 'c';
  std::string expected = std::string(1, k) + std::to_string(caller.start) + " c" +
                         std::to_string(called_cond) + " a" + std::to_string(called_act) + " " + k +
                         std::to_string(caller.after);
  if (!c.from_action) expected += " a" + std::to_string(next);
  expected += " a" + std::to_string(last);
  ASSERT_EQ(runs(), expected) << listings();

  std::array<VarDesc, 4> seen;
  for (size_t i = 0; i < 4; ++i) {
    seen[i] = c.seen[i] < 0 ? VarDesc{-1, original[0].aux, original[0].sequence_pos}
                            : original[static_cast<size_t>(c.seen[i])];
    seen[i].sequence_pos = original[i].sequence_pos;  // never moved
  }
  for (const size_t run : {size_t{1}, size_t{2}}) {
    EXPECT_EQ(bindings_text(run_log[run].bindings), bindings_text(seen)) << "run " << run;
    EXPECT_EQ(run_log[run].entry_sp, c.level) << "run " << run;
    EXPECT_EQ(run_log[run].sp, c.level) << "run " << run;
    EXPECT_EQ(run_log[run].scratch_row_end, kNodeTop);
  }
  // The caller continues on its own cells and base, with entry_sp back.
  EXPECT_EQ(run_log[3].sp, c.level);
  EXPECT_EQ(run_log[3].entry_sp, 0);
  EXPECT_EQ(run_log[3].code_base, caller.start);
  EXPECT_EQ(bindings_text(run_log[3].bindings), bindings_text(four(original)));
  EXPECT_EQ(bindings_text(four(bindings)), bindings_text(four(original)));
  EXPECT_EQ(run_log.back().sp, 0) << "the frame is reset once the call has returned";
  EXPECT_EQ(vm.top_frame.entry_sp, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, RuleListCallTest,
    ::testing::Values(
        // Largest parameter 2 (status 4): bindings 0-2 move to 1-3, binding
        // 3 is put aside.
        CallCase{"condition_call_largest_parameter_2", false, true, {2, 1}, {-1, 0, 1, 2}, 2},
        CallCase{"condition_call_without_parameters", false, true, {}, {-1, 0, 2, 3}, 2},
        // A request stop naming a list (status 1): only binding 0 is put
        // aside; the request stores no stack level.
        CallCase{"condition_request_stop", false, false, {}, {-1, 1, 2, 3}, 0},
        CallCase{"action_call_largest_parameter_1", true, true, {1}, {-1, 0, 1, 3}, 2},
        CallCase{"action_request_stop_leaves_the_bindings", true, false, {}, {0, 1, 2, 3}, 0},
        // A parameter past the binding array moves only what the array has.
        CallCase{"parameter_past_the_bindings", false, true, {10}, {-1, 0, 1, 2}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// A condition that ends false passes to the very next triple, skip or not.
// The rule after it starts on empty stacks with the mapping off, whatever
// the condition left in the frame: the stack level of its list call, or
// the mapping of a request with parameters.
TEST_F(RuleListTest, ConditionFalseAfterAStopGoesToTheNextTripleOnAResetFrame) {
  const int32_t called = add_list({{0, value(3), 0}, kEnd});
  const CallingCode caller = calling_code(cond, true, called, {0}, false);
  const int32_t requester = cond.begin_code();
  cond.push_literal(int_cell(1));
  cond.op_var("OP_HOST_REQUEST", {1}, {2, 3});
  const int32_t requester_after = cond.position();
  cond.push_literal(truth_cell(false));
  cond.op("OP_END_CONDITION");
  for (const auto& [start, after] : {std::pair{caller.start, caller.after},
                                      std::pair{requester, requester_after}}) {
    SCOPED_TRACE(start);
    run_log.clear();
    const int32_t not_run = value(4);
    const int32_t next = value(5);
    const int32_t entry = add_list({{start, not_run, 2}, {0, next, 0}, kEnd});
    run_list(entry);
    ASSERT_GE(run_log.size(), 2u) << runs();
    EXPECT_EQ(run_log[run_log.size() - 2].pos, after) << runs();
    EXPECT_EQ(run_log.back().pos, next) << runs();
    EXPECT_EQ(run_log.back().sp, 0);
    EXPECT_EQ(run_log.back().mapped, 0);
    EXPECT_EQ(cell_int32(&vm.vm_stack[1]), 5);
  }
}

// What the called list writes into its bindings moves back down with them;
// the binding put aside comes back as it was.
TEST_F(RuleListTest, BindingsWrittenByTheCalledListAreShiftedBack) {
  const int32_t writer = act.begin_code();
  act.op("OP_END");
  const int32_t called = add_list({{0, writer, 0}, kEnd});
  Actions::side.hooks[writer] = [&] {
    for (VarDesc& b : bindings) b.handle += 1000, b.aux += 1000;
  };
  const CallingCode caller = calling_code(cond, true, called, {3}, false);
  const int32_t entry = add_list({{caller.start, value(1), 0}, kEnd});
  run_list(entry);
  EXPECT_EQ(runs(), "c" + std::to_string(caller.start) + " a" + std::to_string(writer) + " c" +
                        std::to_string(caller.after));
  // Shifted back from 1-3 and binding 3 restored: 0-2 get the written
  // values moved down.
  EXPECT_EQ(bindings[3].handle, 103);
  EXPECT_EQ(bindings[0].handle, 1100);
  EXPECT_EQ(bindings[2].aux, 1012);
}

// Scratch row: emptied before every code starts and at a call, kept across
// a request's continuation.
TEST_F(RuleListTest, ScratchRowLivesWithinOneCodeRun) {
  const int32_t at = cond.begin_code();
  cond.op_var("OP_HOST_REQUEST", {1}, {});
  cond.op("OP_END_CONDITION");
  Conditions::side.hooks[at] = [] { node_state.scratch_row_end = kNodeTop + 9; };
  const int32_t action = act.begin_code();
  act.op("OP_END");
  Actions::side.hooks[action] = [] { node_state.scratch_row_end = kNodeTop + 9; };
  const int32_t entry = add_list({{at, action, 0}, {0, action, 0}, kEnd});
  run_list(entry);
  ASSERT_EQ(run_log.size(), 4u) << runs();
  EXPECT_EQ(run_log[0].scratch_row_end, kNodeTop);
  EXPECT_EQ(run_log[1].scratch_row_end, kNodeTop + 9) << "the continued condition keeps it";
  EXPECT_EQ(run_log[2].scratch_row_end, kNodeTop);
  EXPECT_EQ(run_log[3].scratch_row_end, kNodeTop);
}

// A condition calls list L1, whose action calls list L2. Each call returns
// to its own caller, innermost first, and each caller continues with its
// own reader, base, stack level and bindings.
TEST_F(RuleListTest, NestedCallsReturnInnermostFirst) {
  const int32_t a4 = value(4);
  const int32_t l2 = add_list({{0, a4, 0}, kEnd});
  // A2: pushes three cells, calls L2 with largest parameter 0, then ends.
  const int32_t a2 = act.begin_code();
  act.push_literal(int_cell(1));
  act.push_literal(int_cell(2));
  act.push_literal(int_cell(3));
  act.op_var("OP_CALL_LIST", {l2}, {0});
  const int32_t a2_after = act.position();
  act.op("OP_RESTORE_BASE");
  act.op("OP_END");
  const int32_t c3 = cond.begin_code();
  cond.op("OP_END_CONDITION");
  const int32_t a3 = value(3);
  const int32_t l1 = add_list({{0, a2, 0}, {c3, a3, 0}, kEnd});
  const CallingCode c1 = calling_code(cond, true, l1, {1}, true);
  const int32_t a1 = value(1);
  const int32_t entry = add_list({{c1.start, a1, 0}, kEnd});
  run_list(entry);
  const std::vector<std::string> expected = {
      "c" + std::to_string(c1.start), "a" + std::to_string(a2), "a" + std::to_string(a4),
      "a" + std::to_string(a2_after), "c" + std::to_string(c3), "a" + std::to_string(a3),
      "c" + std::to_string(c1.after), "a" + std::to_string(a1)};
  std::string want;
  for (const auto& s : expected) want += (want.empty() ? "" : " ") + s;
  ASSERT_EQ(runs(), want) << listings();
  // L1 sees bindings shifted once, L2 twice.
  EXPECT_EQ(run_log[1].bindings[1].handle, 100);
  EXPECT_EQ(run_log[1].bindings[2].handle, 101);
  EXPECT_EQ(run_log[2].bindings[0].handle, -1);
  EXPECT_EQ(run_log[2].bindings[1].handle, -1);
  EXPECT_EQ(run_log[2].bindings[2].handle, 101);
  EXPECT_EQ(run_log[3].bindings[1].handle, 100) << "A2 continues on L1's bindings";
  // Stack levels: L1 runs above C1's two cells, L2 above A2's five.
  EXPECT_EQ(run_log[1].sp, 2);
  EXPECT_EQ(run_log[2].sp, 5);
  EXPECT_EQ(run_log[2].entry_sp, 5);
  EXPECT_EQ(run_log[3].sp, 5);
  EXPECT_EQ(run_log[3].code_base, a2);
  EXPECT_EQ(run_log[4].sp, 2) << "L1's next rule starts on L1's level again";
  EXPECT_EQ(run_log[4].entry_sp, 2);
  EXPECT_EQ(run_log[6].sp, 2);
  EXPECT_EQ(run_log[6].entry_sp, 0);
  EXPECT_EQ(run_log[6].code_base, c1.start);
  EXPECT_EQ(bindings_text(four(bindings)), bindings_text(four(original)));
}

// After the nested return, C1's OP_RESTORE_BASE gives back C1's base, not
// A2's: the jump after it lands in C1's code.
TEST_F(RuleListTest, CallerRestoresItsOwnBaseAfterANestedCall) {
  const int32_t a4 = value(4);
  const int32_t l2 = add_list({{0, a4, 0}, kEnd});
  const int32_t a2 = act.begin_code();
  act.op_var("OP_CALL_LIST", {l2}, {});
  act.op("OP_RESTORE_BASE");
  act.op("OP_END");
  const int32_t l1 = add_list({{0, a2, 0}, kEnd});
  const int32_t c1 = cond.begin_code();
  cond.op_var("OP_CALL_LIST", {l1}, {});
  cond.op("OP_RESTORE_BASE");
  cond.push_literal(truth_cell(true));
  cond.jump("OP_NOT_JF", "false", 0);
  cond.push_literal(truth_cell(true));
  cond.op("OP_END_CONDITION");
  cond.label("false");
  cond.push_literal(truth_cell(false));
  cond.op("OP_END_CONDITION");
  const int32_t a1 = value(1);
  const int32_t entry = add_list({{c1, a1, 0}, kEnd});
  install();
  ASSERT_NE(c1, a2) << "the two bases must differ for the test to see the wrong one";
  bool reached = false;
  Conditions::side.hooks[cond.label_position("false")] = [&] { reached = true; };
  run_rule_list(host, entry, bindings.data(), 4);
  EXPECT_TRUE(reached) << runs() << "\n" << listings();
  EXPECT_EQ(run_log.back().kind, 'c') << runs();
}

// A list that calls itself from its action: calls nest up to the limit,
// the one beyond is taken as an empty list, and every level returns.
TEST_F(RuleListTest, SelfCallingListStopsAtTheDepthLimit) {
  const int32_t entry = static_cast<int32_t>(triples.size());
  const int32_t a = act.begin_code();
  act.op_var("OP_CALL_LIST", {entry}, {0});
  const int32_t after = act.position();
  act.op("OP_RESTORE_BASE");
  act.op("OP_END");
  add_list({{0, a, 0}, kEnd});
  run_list(entry);
  int32_t starts = 0, continuations = 0;
  for (const RunStart& r : run_log) (r.pos == a ? starts : continuations) += 1;
  EXPECT_EQ(starts, kListCallDepthMax + 1);
  EXPECT_EQ(continuations, kListCallDepthMax + 1);
  EXPECT_EQ(run_log.back().pos, after);
  EXPECT_EQ(bindings_text(four(bindings)), bindings_text(four(original)));
  EXPECT_EQ(vm.top_frame.entry_sp, 0);
}

// ---- eval_rule_condition ----------------------------------------------------------------

TEST_F(RuleListTest, ConditionAtPositionZeroRunsNothing) {
  for (const int32_t pos : {0, -4}) {
    vm.top_frame = RunFrame{3, 4, 5, 6, 7, 8, 9, 1, 0xFF, 0};
    EXPECT_EQ(eval(pos), 0xFF);
    EXPECT_EQ(runs(), "");
    EXPECT_EQ(vm.top_frame.saved_sp, 0);
    EXPECT_EQ(vm.top_frame.saved_str_used, 1);
    EXPECT_EQ(vm.top_frame.param_mapped, 0);
  }
}

TEST_F(RuleListTest, ConditionGivesItsResultAndServesItsRequests) {
  EXPECT_EQ(eval(truth(true)), 0xFF);
  EXPECT_EQ(eval(truth(false)), 0x00);
  const int32_t at = cond.begin_code();
  cond.op_var("OP_HOST_REQUEST", {2}, {});
  cond.push_literal(truth_cell(false));
  cond.op("OP_END_CONDITION");
  vm.top_frame.saved_sp = 4;
  EXPECT_EQ(eval(at), 0x00);
  EXPECT_EQ(served, std::vector<std::string>{"2/2/18"});
  EXPECT_EQ(run_log.back().sp, 0) << "starts from empty stacks";
}

// The condition calls a list inline. The called list's own request and
// list call are not served: each just ends that code's run. Then the
// condition continues on its cells and gives its continued result.
TEST_F(RuleListTest, ConditionRunsItsCalledListInline) {
  const int32_t inner = add_list({{0, value(8), 0}, kEnd});
  const int32_t req = cond.begin_code();
  cond.op_var("OP_HOST_REQUEST", {2}, {});
  cond.op("OP_END_CONDITION");
  const int32_t not_run = value(5);
  // An action that pushes a false cell and calls a list.
  const int32_t caller2 = act.begin_code();
  act.push_literal(int_cell(0));
  act.op_var("OP_CALL_LIST", {inner}, {});
  act.op("OP_END");
  const int32_t skipped = value(6);
  const int32_t last = value(7);
  const int32_t list =
      add_list({{req, not_run, 0}, {0, caller2, 1}, {0, skipped, 0}, {0, last, 0},
                {0, caller2, 0}, kEnd});
  for (const bool top : {true, false}) {
    SCOPED_TRACE(top);
    // The condition: a false cell and the `top` one, the call with largest
    // parameter 1, then it ends reading its own top cell.
    const int32_t at = cond.begin_code();
    cond.push_literal(truth_cell(false));
    cond.push_literal(truth_cell(top));
    cond.op_var("OP_CALL_LIST", {list}, {1});
    const int32_t after = cond.position();
    cond.op("OP_RESTORE_BASE");
    cond.op("OP_END_CONDITION");
    run_log.clear();
    EXPECT_EQ(eval(at), top ? 0xFF : 0x00);
    ASSERT_EQ(runs(), "c" + std::to_string(at) + " c" + std::to_string(req) + " a" +
                          std::to_string(caller2) + " a" + std::to_string(last) + " a" +
                          std::to_string(caller2) + " c" + std::to_string(after))
        << listings();
    EXPECT_TRUE(served.empty()) << served[0];
    for (size_t i = 1; i <= 4; ++i) {
      EXPECT_EQ(run_log[i].entry_sp, 2);
      EXPECT_EQ(run_log[i].bindings[0].handle, -1);
      EXPECT_EQ(run_log[i].bindings[1].handle, 100);
      EXPECT_EQ(run_log[i].bindings[2].handle, 101);
      EXPECT_EQ(run_log[i].bindings[3].handle, 103);
      EXPECT_EQ(run_log[i].scratch_row_end, kNodeTop);
    }
    EXPECT_EQ(run_log[3].sp, 2) << "the next rule starts on the call's level again";
    EXPECT_EQ(run_log[5].sp, 2) << "the condition continues on its own cells";
    EXPECT_EQ(run_log[5].entry_sp, 0);
    EXPECT_EQ(run_log[5].code_base, at);
    EXPECT_EQ(bindings_text(four(bindings)), bindings_text(four(original)));
  }
}

// ---- With the tree grammar's triples and the external files ----------------------------

// The standard application's step 2 (attribute 3 is its text) with the
// current tree-grammar unit's triple table set by hand: requests 3 and 4
// append template row 1 to the output record file and its text to the
// output text file.
class RuleListFilesTest : public ::testing::Test {
 protected:
  static constexpr int kAttributes = 6;
  static constexpr int16_t kTextAttribute = 3;

  void SetUp() override {
    reset_interpreter();
    reset_record_files();
    reset_node_state();
    run_log.clear();
    Conditions::side = Side{};
    Actions::side = Side{};
    saved_step_ = run.step;
    saved_target_ = run.target_step;
    saved_current_ = run.current_step;
    ASSERT_TRUE(env_.load(fixture::standard_application(env_.dir(), &paths_)));
    env_.scratch("records-out.dat");
    env_.scratch("text-out.txt");
    const StepDescriptor* step = dictionary.step_table.at(2);
    ASSERT_NE(step, nullptr);
    run.step.attribute_count = step->attribute_count;
    run.step.template_cell_base = step->template_cell_base;
    run.step.template_set_base = step->template_set_base;
    run.step.template_chunk_base = step->template_chunk_base;
    run.current_step = run.target_step = 2;
  }
  void TearDown() override {
    reset_record_files();
    tree_grammar_unit = TreeGrammarUnitState{};
    code_state = CodeState{};
    run.step = saved_step_;
    run.target_step = saved_target_;
    run.current_step = saved_current_;
    reset_interpreter();
  }

  void use_triples(const std::vector<RuleTriple>& list) {
    triples_ = list;
    tree_grammar_unit.loaded = true;
    tree_grammar_unit.rule_triples = {triples_.data(), static_cast<int32_t>(triples_.size())};
  }

  std::vector<fixture::OutputItem> output_records() {
    std::vector<fixture::OutputItem> items;
    std::string error;
    EXPECT_TRUE(fixture::parse_output_record_file(env_.read("records-out.dat"), kAttributes,
                                                  &items, &error))
        << error;
    return items;
  }

  dump_test::LoadedApplication env_;
  fixture::StandardPaths paths_;
  std::vector<RuleTriple> triples_;
  StepValues saved_step_;
  int16_t saved_target_ = 0, saved_current_ = 0;
};

TEST_F(RuleListFilesTest, RequestsOfTheListGoToTheExternalFiles) {
  Assembler cond(1);
  Assembler act(1, cond.pools());
  const int32_t c = cond.begin_code();
  cond.op_var("OP_HOST_REQUEST", {4}, {});
  cond.op_var("OP_HOST_REQUEST", {4}, {});
  cond.push_literal(truth_cell(true));
  cond.op("OP_END_CONDITION");
  const int32_t a = act.begin_code();
  act.op_var("OP_HOST_REQUEST", {3}, {});
  act.op("OP_END");
  use_triples({{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {1, 0, REQUEST_APPEND_RECORD},
               {1, kTextAttribute, REQUEST_APPEND_TEXT}, {c, a, 0}, kEnd});
  Conditions::side.code = cond.words();
  Actions::side.code = act.words();
  code_state.cells = cond.constant_cells();
  write_template_string(1, kTextAttribute, 2, "ab");
  const RuleListHost files_host{tree_rule_triple, &Conditions::ops, &Actions::ops,
                                serve_record_file_request};
  std::vector<VarDesc> bindings = {{7, 0, 0}};
  run_rule_list(files_host, 5, bindings.data(), 1);
  close_record_files(5);
  EXPECT_EQ(runs(), "c" + std::to_string(c) + " c" + std::to_string(c + 3) + " c" +
                        std::to_string(c + 6) + " a" + std::to_string(a) + " a" +
                        std::to_string(a + 3))
      << cond.listing() << act.listing();
  EXPECT_EQ(env_.read("text-out.txt"), "abab");
  const std::vector<fixture::OutputItem> items = output_records();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_FALSE(items[0].end_marker);
  EXPECT_EQ(items[0].record.tag, 2);
  EXPECT_EQ(items[0].record.strings[kTextAttribute], "ab");
  EXPECT_TRUE(items[1].end_marker);
}

// The tree grammar's own host: code and constants of the current unit read
// through its readers, node attributes as the variables. The condition
// appends the text, its action calls a list whose action appends the row.
TEST_F(RuleListFilesTest, TreeGrammarHostRunsTheUnitsCode) {
  Assembler cond(1);
  Assembler act(1, cond.pools());
  const int32_t c = cond.begin_code();
  cond.op_var("OP_HOST_REQUEST", {4}, {});
  cond.push_literal(truth_cell(true));
  cond.op("OP_END_CONDITION");
  const int32_t append_row = act.begin_code();
  act.op_var("OP_HOST_REQUEST", {3}, {});
  act.op("OP_END");
  const int32_t a = act.begin_code();
  act.op_var("OP_CALL_LIST", {7}, {0});
  act.op("OP_RESTORE_BASE");
  act.op("OP_END");
  use_triples({{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {1, 0, REQUEST_APPEND_RECORD},
               {1, kTextAttribute, REQUEST_APPEND_TEXT}, {c, a, 0}, kEnd, {0, append_row, 0},
               kEnd});
  const std::vector<int32_t> condition_code = cond.words();
  const std::vector<int32_t> action_code = act.words();
  std::vector<ValueCell> cells(cond.constant_cells().size());
  for (size_t i = 0; i < cells.size(); ++i) {
    std::memcpy(cells[i].bytes, cond.constant_cells()[i].data(), 32);
  }
  tree_grammar_unit.condition_code = {condition_code.data(),
                                      static_cast<int32_t>(condition_code.size())};
  tree_grammar_unit.action_code = {action_code.data(), static_cast<int32_t>(action_code.size())};
  tree_grammar_unit.constant_cells = {cells.data(), static_cast<int32_t>(cells.size())};
  write_template_string(1, kTextAttribute, 3, "xyz");
  std::vector<VarDesc> bindings = {{5, 1, 0}, {6, 2, 0}};
  run_rule_list(tree_grammar_rule_lists, 5, bindings.data(), 2);
  close_record_files(5);
  EXPECT_EQ(env_.read("text-out.txt"), "xyz") << cond.listing() << act.listing();
  const std::vector<fixture::OutputItem> items = output_records();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].record.strings[kTextAttribute], "xyz");
  EXPECT_EQ(bindings[0].handle, 5);
  EXPECT_EQ(bindings[1].handle, 6);
  EXPECT_EQ(vm.top_frame.entry_sp, 0);
}

TEST_F(RuleListFilesTest, TriplesOfNoCurrentUnitReadAsNone) {
  use_triples({{0, 0, 0}, kEnd});
  EXPECT_NE(tree_rule_triple(1), nullptr);
  EXPECT_EQ(tree_rule_triple(2), nullptr);
  EXPECT_EQ(tree_rule_triple(-1), nullptr);
  tree_grammar_unit.loaded = false;
  EXPECT_EQ(tree_rule_triple(0), nullptr);
}

}  // namespace
}  // namespace codetest
