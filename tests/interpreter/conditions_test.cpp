// The condition family on seeded stacks. Each case names a relation by its
// push form, gives its operands and the truth byte the relation yields, and
// is run in every form the relation has:
//   push           the byte lands in the result cell, nothing jumps
//   jump if false  a 0x00 outcome jumps and leaves 0x00 two cells lower
//   jump if true   a non-zero outcome jumps and leaves 0xFF two cells lower
// The stack is three filler cells, then the operands, so the result cell is
// always cell 4 and a jump with pop count 2 leaves the stack at cell 2. The
// code starts at position 5 (its code base), and the two ways out of it end
// at different positions, which tells whether the jump was taken and where
// it went.
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "forest/tree_store.h"
#include "interpreter/code_harness.h"
#include "interpreter/conditions.h"

namespace codetest {
namespace {

using fixture::Cell;
using fixture::Operands;
using fixture::Set;

const float kFloatNan = std::numeric_limits<float>::quiet_NaN();
const double kDoubleNan = std::numeric_limits<double>::quiet_NaN();
const float kFloatInf = std::numeric_limits<float>::infinity();
const double kDoubleInf = std::numeric_limits<double>::infinity();

// Operands with a filler past their view (a's 0xA5, b's 0x5A): the filler
// of a must survive in the result cell, and neither may take part in a
// comparison of the view alone.
Cell I(int32_t v, uint8_t fill = 0xA5) { return filled(fixture::int_cell(v), 4, fill); }
Cell F(float v, uint8_t fill = 0xA5) { return filled(fixture::float_cell(v), 4, fill); }
Cell D(double v, uint8_t fill = 0xA5) { return filled(fixture::double_cell(v), 8, fill); }
Cell Ib(int32_t v) { return I(v, 0x5A); }
Cell Fb(float v) { return F(v, 0x5A); }
Cell Db(double v) { return D(v, 0x5A); }
Cell bits(std::initializer_list<int> members) {
  Set s{};
  for (int m : members) s[static_cast<size_t>(m / 32)] |= 1u << (m % 32);
  return fixture::set_cell(s);
}
Cell byte0(uint8_t v, uint8_t fill = 0x11) {
  Cell c;
  c.fill(fill);
  c[0] = v;
  return c;
}
Cell with_byte0(Cell c, uint8_t v) {
  c[0] = v;
  return c;
}

// Cells 1-3 below the operands; byte 0 of each is non-zero, so a truth
// value written there shows.
Cell filler(int i) { return byte0(static_cast<uint8_t>(0x40 + i), static_cast<uint8_t>(0x30 + i)); }

struct Case {
  std::string op;               // the push form's name
  std::vector<Cell> operands;   // cells above the fillers (a, b; or the one operand of NOT)
  std::vector<std::string> strings = {};  // a, b of the string comparisons
  Operands variables = {};      // the two variables of the tree equalities
  uint8_t outcome = 0;          // the truth byte of the relation
  bool mapped = false;          // run with the parameter mapping on
};

enum class Form { push, jf, jt };
const char* suffix(Form f) { return f == Form::push ? "" : (f == Form::jf ? "_JF" : "_JT"); }

// Several relations over the same operands: ops[i] yields 0xFF where
// truths[i] is '1' and 0x00 where it is '0'.
std::vector<Case> relations(const std::vector<std::string>& ops, const std::vector<Cell>& operands,
                            const std::string& truths) {
  std::vector<Case> out;
  for (size_t i = 0; i < ops.size(); ++i) {
    const uint8_t outcome = truths.at(i) == '1' ? 0xFF : 0x00;
    out.push_back(Case{ops[i], operands, {}, {}, outcome});
  }
  return out;
}
std::vector<Case> string_relations(const std::vector<std::string>& ops, const std::string& a,
                                   const std::string& b, const std::string& truths) {
  std::vector<Case> out = relations(ops, {}, truths);
  for (Case& c : out) c.strings = {a, b};
  return out;
}
void append(std::vector<Case>* to, const std::vector<Case>& more) {
  to->insert(to->end(), more.begin(), more.end());
}

const std::vector<std::string> kSetOps = {
    "OP_SET_SUP_NZ", "OP_SET_SUB_NZ", "OP_SET_SUPEQ_NZ", "OP_SET_SUBEQ_NZ",
    "OP_SET_NOT_SUP_NZ", "OP_SET_NOT_SUB_NZ", "OP_SET_NOT_SUPEQ_NZ", "OP_SET_NOT_SUBEQ_NZ",
    "OP_SET_SUP", "OP_SET_SUB", "OP_SET_SUPEQ", "OP_SET_SUBEQ",
    "OP_SET_NOT_SUP", "OP_SET_NOT_SUB", "OP_SET_NOT_SUPEQ", "OP_SET_NOT_SUBEQ"};
const std::vector<std::string> kIntOps = {"OP_GT_INT", "OP_LT_INT", "OP_GE_INT", "OP_LE_INT"};
const std::vector<std::string> kFloatOps = {"OP_EQ_FLOAT", "OP_NE_FLOAT", "OP_GT_FLOAT",
                                            "OP_LT_FLOAT", "OP_GE_FLOAT", "OP_LE_FLOAT"};
const std::vector<std::string> kDoubleOps = {"OP_EQ_DOUBLE", "OP_NE_DOUBLE", "OP_GT_DOUBLE",
                                             "OP_LT_DOUBLE", "OP_GE_DOUBLE", "OP_LE_DOUBLE"};
const std::vector<std::string> kStringOps = {"OP_EQ_STR", "OP_NE_STR", "OP_GT_STR",
                                             "OP_LT_STR", "OP_GE_STR", "OP_LE_STR"};
const std::vector<std::string> kCellOps = {"OP_EQ_CELL", "OP_NE_CELL"};

constexpr int32_t kCodeBase = 5;
constexpr int32_t kPopCount = 2;
constexpr int32_t kResultCell = 4;

class ConditionTest : public CodeTest {
 protected:
  // Runs the case in one form and checks the cells, the string stack and
  // the way out against what the form makes of the outcome.
  void run_form(const Case& c, Form form) {
    const std::string name = c.op + suffix(form);
    SCOPED_TRACE(name);
    fixture::Assembler a(kCodeBase);
    a.begin_code();
    if (form == Form::push) {
      a.op(name, c.variables);
    } else {
      a.jump(name, "jumped", kPopCount, c.variables);
    }
    const int32_t fall_through = a.op("OP_END");
    a.label("jumped");
    const int32_t jumped_end = a.op("OP_END");
    load(a);

    std::vector<Cell> before = {filler(1), filler(2), filler(3)};
    before.insert(before.end(), c.operands.begin(), c.operands.end());
    std::vector<std::string> strings;
    if (!c.strings.empty()) strings = {"zz", c.strings[0], c.strings[1]};
    // Old bytes where a new result cell goes: a new cell must not keep them.
    for (int i = 4; i < 8; ++i) std::memset(vm.vm_stack[i].bytes, 0xEE, 32);
    seed(before, strings);
    if (c.mapped) {
      frame_.param_mapped = 0xFF;
      vm.param_map[0] = 2;
      vm.param_map[1] = 0;
    }
    run_loaded(kCodeBase);

    const bool jumps = (form == Form::jf && c.outcome == 0) || (form == Form::jt && c.outcome != 0);
    const Cell kept = c.operands.empty() ? Cell{} : c.operands[0];
    if (jumps) {
      EXPECT_EQ(code_state.pos, jumped_end + 1)
          << "the jump is not taken to code_base + w1\n" << listing_;
      expect_cells({filler(1), with_byte0(filler(2), form == Form::jf ? 0x00 : 0xFF)}, name);
    } else {
      EXPECT_EQ(code_state.pos, fall_through + 1) << "a jump is taken\n" << listing_;
      std::vector<Cell> after = {filler(1), filler(2), filler(3), with_byte0(kept, c.outcome)};
      expect_cells(after, name);
    }
    if (!c.strings.empty()) {
      EXPECT_EQ(stack_strings(), std::vector<std::string>{"zz"});
      EXPECT_EQ(vm.vm_str_used, 2) << "the heap fill is not the first operand's offset";
    }
    EXPECT_EQ(frame_.status, RUN_STATUS_ENDED);
  }

  // Every form the relation has: AND has no jump-if-false form, OR no
  // jump-if-true form.
  void run_all_forms(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.op + " with outcome " + std::to_string(c.outcome) + " case " +
                   std::to_string(&c - cases.data()));
      run_form(c, Form::push);
      if (fixture::opcode_number(c.op + "_JF") >= 0) run_form(c, Form::jf);
      if (fixture::opcode_number(c.op + "_JT") >= 0) run_form(c, Form::jt);
    }
  }
};

TEST_F(ConditionTest, CellsCompareAllTheirBytes) {
  Cell last_byte = I(7, 0x5A);
  last_byte[31] ^= 1;
  std::vector<Case> cases;
  append(&cases, relations(kCellOps, {I(7), I(7)}, "10"));
  append(&cases, relations(kCellOps, {I(7, 0x5A), last_byte}, "01"));
  append(&cases, relations(kCellOps, {I(7), I(6)}, "01"));
  run_all_forms(cases);
}

TEST_F(ConditionTest, SetRelationsAndTheirEmptySetRules) {
  // Truths in the order of kSetOps: the eight NZ forms, then the eight
  // plain ones.
  std::vector<Case> cases;
  // The empty set is a proper subset of {0, 5}, but the NZ forms refuse it.
  append(&cases, relations(kSetOps, {bits({0, 5}), bits({})}, "0000000010100101"));
  // a empty: NOT_SUP_NZ is false although b is no proper subset of a.
  append(&cases, relations(kSetOps, {bits({}), bits({0, 5})}, "0000000001011010"));
  append(&cases, relations(kSetOps, {bits({3, 200}), bits({3, 200})}, "0011110000111100"));
  // Sets that differ only in their last word.
  append(&cases, relations(kSetOps, {bits({0, 5, 255}), bits({0, 5})}, "1010010110100101"));
  append(&cases, relations(kSetOps, {bits({0, 5}), bits({0, 5, 255})}, "0101101001011010"));
  append(&cases, relations(kSetOps, {bits({1}), bits({200})}, "0000111100001111"));
  append(&cases, relations(kSetOps, {bits({}), bits({})}, "0000000000111100"));
  // Numbers compared as sets: 3 = {0, 1} has 1 = {0}.
  append(&cases,
         relations({"OP_SET_SUP", "OP_SET_SUB"}, {fixture::int_cell(3), fixture::int_cell(1)}, "10"));
  run_all_forms(cases);
}

TEST_F(ConditionTest, Int32OrderIsSignedOnTheFirstFourBytes) {
  std::vector<Case> cases;
  append(&cases, relations(kIntOps, {I(-1), Ib(1)}, "0101"));
  append(&cases, relations(kIntOps, {I(2), Ib(1)}, "1010"));
  append(&cases, relations(kIntOps, {I(5), Ib(5)}, "0011"));
  const int32_t lowest = std::numeric_limits<int32_t>::min();
  const int32_t highest = std::numeric_limits<int32_t>::max();
  append(&cases, relations(kIntOps, {I(lowest), Ib(highest)}, "0101"));
  run_all_forms(cases);
}

TEST_F(ConditionTest, FloatsAreEqualWithinTheirEpsilonAndOrderedExactly) {
  std::vector<Case> cases;
  // 1e-38 is a subnormal float: its difference from 0 must not vanish.
  append(&cases, relations(kFloatOps, {F(1e-38f), Fb(0.0f)}, "101010"));
  append(&cases, relations(kFloatOps, {F(2e-37f), Fb(0.0f)}, "011010"));
  append(&cases, relations(kFloatOps, {F(-2e-37f), Fb(0.0f)}, "010101"));
  append(&cases, relations(kFloatOps, {F(1.5f), Fb(1.5f)}, "100011"));
  append(&cases, relations(kFloatOps, {F(-1.0f), Fb(2.0f)}, "010101"));
  append(&cases, relations(kFloatOps, {F(kFloatNan), Fb(1.0f)}, "000000"));
  append(&cases, relations(kFloatOps, {F(1.0f), Fb(kFloatNan)}, "000000"));
  // Equal infinities: the difference is NaN, so they are neither equal nor
  // unequal, while the exact order sees them equal.
  append(&cases, relations(kFloatOps, {F(kFloatInf), Fb(kFloatInf)}, "000011"));
  run_all_forms(cases);
}

TEST_F(ConditionTest, DoublesAreEqualWithinTheirEpsilonAndOrderedExactly) {
  std::vector<Case> cases;
  append(&cases, relations(kDoubleOps, {D(1e-308), Db(0.0)}, "101010"));
  append(&cases, relations(kDoubleOps, {D(2e-307), Db(0.0)}, "011010"));
  // Within the float epsilon, beyond the double one.
  append(&cases, relations(kDoubleOps, {D(1e-38), Db(0.0)}, "011010"));
  append(&cases, relations(kDoubleOps, {D(1.0), Db(1.0 + 1e-15)}, "010101"));
  append(&cases, relations(kDoubleOps, {D(-3.25), Db(-3.25)}, "100011"));
  append(&cases, relations(kDoubleOps, {D(kDoubleNan), Db(0.0)}, "000000"));
  append(&cases, relations(kDoubleOps, {D(-kDoubleInf), Db(-kDoubleInf)}, "000011"));
  // Only bytes 0-7 count: the same double with other bytes after it.
  append(&cases, relations({"OP_EQ_DOUBLE"}, {D(4.0, 0x01), D(4.0, 0x02)}, "1"));
  run_all_forms(cases);
}

TEST_F(ConditionTest, StringsComparePoppedIntoANewCell) {
  std::vector<Case> cases;
  append(&cases, string_relations(kStringOps, "ab", "a", "011010"));
  append(&cases, string_relations(kStringOps, "a", "ab", "010101"));
  append(&cases, string_relations(kStringOps, "b", "ab", "011010"));
  append(&cases, string_relations(kStringOps, "", "", "100011"));
  append(&cases, string_relations(kStringOps, "abc", "abd", "010101"));
  append(&cases, string_relations(kStringOps, "abc", "abc", "100011"));
  // Bytes compare unsigned.
  append(&cases, string_relations(kStringOps, "\xFF", "a", "011010"));
  append(&cases, string_relations(kStringOps, "a", "", "011010"));
  run_all_forms(cases);
}

TEST_F(ConditionTest, TruthOperatorsWorkBitwiseOnByteZero) {
  std::vector<Case> cases = {
      {"OP_NOT", {byte0(0xFF)}, {}, {}, 0x00},
      {"OP_NOT", {byte0(0x00)}, {}, {}, 0xFF},
      // Not normalised: 0xF0 still counts as true.
      {"OP_NOT", {byte0(0x0F)}, {}, {}, 0xF0},
      {"OP_AND", {byte0(0x0F), byte0(0xF0, 0x22)}, {}, {}, 0x00},
      {"OP_AND", {byte0(0xFF), byte0(0x01, 0x22)}, {}, {}, 0x01},
      {"OP_AND", {byte0(0xFF), byte0(0xFF, 0x22)}, {}, {}, 0xFF},
      {"OP_AND", {byte0(0x00), byte0(0xFF, 0x22)}, {}, {}, 0x00},
      // OR jump-if-false continues with 0xF0 in the result cell.
      {"OP_OR", {byte0(0x00), byte0(0xF0, 0x22)}, {}, {}, 0xF0},
      {"OP_OR", {byte0(0x0F), byte0(0xF0, 0x22)}, {}, {}, 0xFF},
      {"OP_OR", {byte0(0x00), byte0(0x00, 0x22)}, {}, {}, 0x00},
  };
  run_all_forms(cases);
}

// A short-circuit jump leaves its truth value where the condition's end
// reads the result, w2 cells below the result cell.
TEST_F(ConditionTest, AJumpLeavesTheConditionsResult) {
  for (const bool equal : {false, true}) {
    SCOPED_TRACE(equal ? "equal" : "different");
    fixture::Assembler a(kCodeBase);
    a.begin_code();
    a.jump("OP_EQ_CELL_JF", "done", 3);
    a.op("OP_NOT");
    a.label("done");
    a.op("OP_END_CONDITION");
    load(a);
    seed({filler(1), filler(2), filler(3), filler(4), I(1), I(equal ? 1 : 2)});
    run_loaded(kCodeBase);
    if (equal) {
      // 0xFF in a's cell, complemented by OP_NOT.
      expect_cells({filler(1), filler(2), filler(3), filler(4), with_byte0(I(1), 0x00)}, "");
    } else {
      expect_cells({filler(1), with_byte0(filler(2), 0x00)}, "");
    }
    EXPECT_EQ(frame_.result, 0x00);
  }
}

// A compiled condition, x > 3 and (s has t or not y = 2), whose short
// circuits leave each partial result where the enclosing operator or the
// condition's end reads it.
TEST_F(ConditionTest, ShortCircuitsOfACompiledCondition) {
  struct Row {
    int32_t x;
    Cell s, t;
    int32_t y;
    uint8_t result;
  };
  const Row rows[] = {
      {3, bits({1, 2}), bits({1}), 5, 0x00},   // x > 3 fails: nothing else runs
      {4, bits({1, 2}), bits({1}), 2, 0xFF},   // s has t: the or is true at once
      {4, bits({1}), bits({1, 2}), 5, 0xFF},   // not y = 2
      {4, bits({1}), bits({1, 2}), 2, 0x00},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(&row - rows);
    fixture::Assembler a(kCodeBase);
    a.begin_code();
    a.push_literal(fixture::int_cell(row.x));
    a.push_literal(fixture::int_cell(3));
    a.jump("OP_GT_INT_JF", "end", 0);
    a.push_literal(row.s);
    a.push_literal(row.t);
    a.jump("OP_SET_SUPEQ_JT", "end", 1);
    a.push_literal(fixture::int_cell(row.y));
    a.push_literal(fixture::int_cell(2));
    a.op("OP_EQ_CELL");
    a.op("OP_NOT");
    a.op("OP_OR");
    a.op("OP_AND");
    a.label("end");
    a.op("OP_END_CONDITION");
    load(a);
    seed({});
    run_loaded(kCodeBase);
    EXPECT_EQ(vm.vm_sp, 1) << listing_;
    EXPECT_EQ(frame_.result, row.result) << listing_;
  }
}

// ---- Trees of the read sequence -----------------------------------------------------------

class SequenceConditionTest : public ConditionTest {
 protected:
  void SetUp() override {
    ConditionTest::SetUp();
    reset_tree_store();
    tree_state.node_area_base = 2 * kNodeRecordsPerPage;
    tree_state.set_area_base = 2 * kTreeSetsPerPage;
    tree_state.chunk_area_base = 2 * kStringChunksPerPage;
    ASSERT_EQ(init_tree_store(), 1);
    // With no attributes in the step, two trees are equal when their shapes
    // are: a root with one child at 1 and at 5, a lone root at 9.
    const int32_t n = tree_state.node_area_base;
    select_sequence(0, 1);
    for (int32_t v : {n, n + 1, -1, -1, n + 2, n + 3, -1, -1, n, -1}) {
      tree_state.value_register = v;
      write_sequence_value();
    }
    program_ = {{100, 0, 1}, {101, 1, 5}, {102, 2, 9}, {103, 3, 0}};
  }
  void TearDown() override {
    reset_tree_store();
    ConditionTest::TearDown();
  }
};

TEST_F(SequenceConditionTest, TreesOfTheDescriptorsSequencePositionsCompareIntoANewCell) {
  std::vector<Case> cases = {
      {"OP_SEQ_EQ", {}, {}, {0, 1}, 0xFF},
      {"OP_SEQ_EQ", {}, {}, {1, 0}, 0xFF},
      {"OP_SEQ_EQ", {}, {}, {0, 2}, 0x00},
      // Position 0 is no tree.
      {"OP_SEQ_EQ", {}, {}, {3, 3}, 0x00},
      // A variable outside the program is no tree.
      {"OP_SEQ_EQ", {}, {}, {0, 9}, 0x00},
      {"OP_SEQ_EQ", {}, {}, {9, 9}, 0x00},
      // The variables are never mapped: mapped, 0 and 1 would name the
      // differing trees 2 and 0.
      {"OP_SEQ_EQ", {}, {}, {0, 1}, 0xFF, true},
  };
  int32_t before = -1, after = -1;
  get_sequence_read_cursor(&before);
  run_all_forms(cases);
  get_sequence_read_cursor(&after);
  EXPECT_EQ(after, before) << "the comparison moved the read cursor";
}

}  // namespace
}  // namespace codetest
