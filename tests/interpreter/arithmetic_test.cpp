// The arithmetic family on seeded stacks: each table gives the code, the
// cells (and strings) before, and the cells (and strings) after. Cells are
// seeded with a filler past their value's view, so a case also shows that
// an instruction writes only the bytes of its result.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "interpreter/arithmetic.h"
#include "interpreter/code_harness.h"

namespace codetest {
namespace {

using fixture::Cell;
using fixture::Operands;

constexpr int32_t kIntMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kIntMax = std::numeric_limits<int32_t>::max();
const float kFloatNan = std::numeric_limits<float>::quiet_NaN();
const double kDoubleNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Values with a filler past their view: a's filler is 0xA5, b's 0x5A, so a
// result that took b's cell, or a whole-cell copy, shows.
Cell I(int32_t v, uint8_t fill = 0xA5) { return filled(fixture::int_cell(v), 4, fill); }
Cell F(float v, uint8_t fill = 0xA5) { return filled(fixture::float_cell(v), 4, fill); }
// The middle argument is the width of the value's view: a double owns bytes 0-7, so its filler
// starts at byte 8, while an int or float gives way to filler from byte 4.
Cell D(double v, uint8_t fill = 0xA5) { return filled(fixture::double_cell(v), 8, fill); }
Cell Ib(int32_t v) { return I(v, 0x5A); }
Cell Fb(float v) { return F(v, 0x5A); }
Cell Db(double v) { return D(v, 0x5A); }
// A set has no filler because its eight 32-bit words take up all 32 bytes of the cell.
Cell S(const fixture::Set& s) { return fixture::set_cell(s); }
Cell bits32(uint32_t v) { return I(static_cast<int32_t>(v)); }
// The 64-bit counterpart, written low byte first over a cell full of filler: 0x8000000000000000
// puts 0x80 in byte 7 and zeros in bytes 0-6, and bytes 8 and up stay 0xA5 as in D.
Cell bits64(uint64_t v) {
  Cell c;
  c.fill(0xA5);
  for (int i = 0; i < 8; ++i) c[static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  return c;
}

// One instruction as the assembler takes it. The operands default to none, so a row can write just
// the opcode name in braces.
struct Insn {
  std::string op;
  Operands operands = {};
};

// A row of the tables given to check(). Both cell lists run from the bottom of the stack to the
// top, so the last entry is the operand that an instruction meets first.
struct StackCase {
  const char* name;
  std::vector<Insn> code;
  std::vector<Cell> before;
  std::vector<Cell> after;
};

// Runs table rows as small programs: check() walks the rows, run_case() assembles, seeds and
// executes one, and expect_cells() compares what is left on the stack.
class ArithmeticTest : public CodeTest {
 protected:
  // Assembles the instructions followed by OP_END and runs them on the
  // seeded stacks.
  void run_case(const std::vector<Insn>& code, const std::vector<Cell>& cells,
                const std::vector<std::string>& strings = {}) {
    fixture::Assembler a;
    a.begin_code();
    for (const Insn& insn : code) a.op(insn.op, insn.operands);
    a.op("OP_END");
    load(a);
    seed(cells, strings);
    run_loaded();
    // The status is an EXPECT rather than an ASSERT, so the caller still compares the stacks after
    // a bad ending and both failures are reported.
    EXPECT_EQ(frame_.status, RUN_STATUS_ENDED) << listing_;
  }
  void check(const std::vector<StackCase>& cases) {
    for (const StackCase& c : cases) {
      SCOPED_TRACE(c.name);
      // gtest calls SetUp once per TEST_F, not once per row, so it is called again here before
      // each row is assembled and seeded.
      SetUp();
      run_case(c.code, c.before);
      expect_cells(c.after, c.name);
    }
  }
};

// A binary instruction takes b from the top and a from below it, writes the result into a's cell
// and pops b. The expected cells are therefore built with I, whose filler is a's, and not with Ib.
// Division by zero is no error: it pops b and leaves a as the result.
TEST_F(ArithmeticTest, Int32ArithmeticWrapsAndNeverFaults) {
  // Worked values: 65536 x 65537 is 2^32 + 65536, whose low 32 bits are 65536. The most negative
  // int divided by -1 would be 2^31, which does not fit and wraps back to the same number. In the
  // last row 3 + 4 gives 7 in the cell of the 3, then 2 x 7 gives 14 in the cell of the 2, and 99
  // is untouched.
  check({
      {"add", {{"OP_ADD_INT"}}, {I(2), Ib(3)}, {I(5)}},
      {"add wraps", {{"OP_ADD_INT"}}, {I(kIntMax), Ib(1)}, {I(kIntMin)}},
      {"sub", {{"OP_SUB_INT"}}, {I(3), Ib(5)}, {I(-2)}},
      {"sub wraps", {{"OP_SUB_INT"}}, {I(kIntMin), Ib(1)}, {I(kIntMax)}},
      {"mul", {{"OP_MUL_INT"}}, {I(-3), Ib(7)}, {I(-21)}},
      {"mul keeps the low 32 bits", {{"OP_MUL_INT"}}, {I(65536), Ib(65537)}, {I(65536)}},
      {"mul wraps", {{"OP_MUL_INT"}}, {I(kIntMax), Ib(2)}, {I(-2)}},
      {"div truncates toward zero", {{"OP_DIV_INT"}}, {I(-7), Ib(2)}, {I(-3)}},
      {"div by a negative", {{"OP_DIV_INT"}}, {I(7), Ib(-2)}, {I(-3)}},
      {"div by zero leaves a and pops b", {{"OP_DIV_INT"}}, {I(7), Ib(0)}, {I(7)}},
      {"div of the most negative by -1 wraps", {{"OP_DIV_INT"}}, {I(kIntMin), Ib(-1)}, {I(kIntMin)}},
      {"div by -1", {{"OP_DIV_INT"}}, {I(9), Ib(-1)}, {I(-9)}},
      {"div of the most negative by 1", {{"OP_DIV_INT"}}, {I(kIntMin), Ib(1)}, {I(kIntMin)}},
      {"neg", {{"OP_NEG_INT"}}, {I(5)}, {I(-5)}},
      {"neg of the most negative stays", {{"OP_NEG_INT"}}, {I(kIntMin)}, {I(kIntMin)}},
      {"neg works on the top only", {{"OP_NEG_INT"}}, {I(1), Ib(4)}, {I(1), Ib(-4)}},
      {"add on a single cell pops it", {{"OP_ADD_INT"}}, {I(5)}, {}},
      {"2 x (3 + 4) keeps the cell below", {{"OP_ADD_INT"}, {"OP_MUL_INT"}},
       {I(99), I(2), Ib(3), Ib(4)}, {I(99), I(14)}},
  });
}

// A divisor too close to zero leaves a as the result. The rows place the bound at about 1e-37 and
// show that it applies to the magnitude, since -2e-37 still divides, and that a NaN divisor counts
// as too small.
TEST_F(ArithmeticTest, FloatArithmeticGuardsTinyDivisors) {
  // Negation is checked on raw bits because it must flip the sign bit alone: subtracting from zero
  // would turn 0 into +0 instead of 0x80000000, and a NaN has to keep its payload, 0x7FC00001
  // becoming 0xFFC00001.
  check({
      {"add", {{"OP_ADD_FLOAT"}}, {F(1.5f), Fb(2.25f)}, {F(3.75f)}},
      {"sub", {{"OP_SUB_FLOAT"}}, {F(1.5f), Fb(2.25f)}, {F(-0.75f)}},
      {"mul", {{"OP_MUL_FLOAT"}}, {F(1.5f), Fb(-2.0f)}, {F(-3.0f)}},
      {"div", {{"OP_DIV_FLOAT"}}, {F(1.0f), Fb(4.0f)}, {F(0.25f)}},
      {"div by 2e-37", {{"OP_DIV_FLOAT"}}, {F(1.0f), Fb(2e-37f)}, {F(5e36f)}},
      {"div by -2e-37", {{"OP_DIV_FLOAT"}}, {F(1.0f), Fb(-2e-37f)}, {F(-5e36f)}},
      {"div by 1e-38 leaves a", {{"OP_DIV_FLOAT"}}, {F(1.0f), Fb(1e-38f)}, {F(1.0f)}},
      // The float nearest 1e-37 lies just below it once widened.
      {"div by the float 1e-37 leaves a", {{"OP_DIV_FLOAT"}}, {F(1.0f), Fb(1e-37f)}, {F(1.0f)}},
      {"div by zero leaves a", {{"OP_DIV_FLOAT"}}, {F(3.0f), Fb(0.0f)}, {F(3.0f)}},
      {"div by -0 leaves a", {{"OP_DIV_FLOAT"}}, {F(3.0f), Fb(-0.0f)}, {F(3.0f)}},
      {"div by NaN leaves a", {{"OP_DIV_FLOAT"}}, {F(3.0f), Fb(kFloatNan)}, {F(3.0f)}},
      {"neg", {{"OP_NEG_FLOAT"}}, {F(2.5f)}, {F(-2.5f)}},
      {"neg of 0 flips the sign", {{"OP_NEG_FLOAT"}}, {bits32(0)}, {bits32(0x80000000u)}},
      {"neg of NaN flips the sign", {{"OP_NEG_FLOAT"}}, {bits32(0x7FC00001u)}, {bits32(0xFFC00001u)}},
  });
}

// The same rules with a far lower bound: 1e-306 in magnitude still divides, 1e-307 does not.
// Overflow is not guarded, so 1e200 x 1e200 gives infinity.
TEST_F(ArithmeticTest, DoubleArithmeticGuardsTinyDivisors) {
  check({
      {"add", {{"OP_ADD_DOUBLE"}}, {D(0.5), Db(0.25)}, {D(0.75)}},
      {"sub", {{"OP_SUB_DOUBLE"}}, {D(0.5), Db(0.25)}, {D(0.25)}},
      {"mul", {{"OP_MUL_DOUBLE"}}, {D(1e200), Db(1e200)}, {D(kInf)}},
      {"div", {{"OP_DIV_DOUBLE"}}, {D(1.0), Db(4.0)}, {D(0.25)}},
      {"div by -1e-306", {{"OP_DIV_DOUBLE"}}, {D(1.0), Db(-1e-306)}, {D(-1e306)}},
      {"div by 1e-308 leaves a", {{"OP_DIV_DOUBLE"}}, {D(1.0), Db(1e-308)}, {D(1.0)}},
      {"div by 1e-307 leaves a", {{"OP_DIV_DOUBLE"}}, {D(1.0), Db(1e-307)}, {D(1.0)}},
      {"div by zero leaves a", {{"OP_DIV_DOUBLE"}}, {D(2.0), Db(0.0)}, {D(2.0)}},
      {"div by NaN leaves a", {{"OP_DIV_DOUBLE"}}, {D(2.0), Db(kDoubleNan)}, {D(2.0)}},
      {"neg", {{"OP_NEG_DOUBLE"}}, {D(2.5)}, {D(-2.5)}},
      {"neg of 0 flips the sign", {{"OP_NEG_DOUBLE"}}, {bits64(0)}, {bits64(0x8000000000000000u)}},
      {"neg of NaN flips the sign", {{"OP_NEG_DOUBLE"}}, {bits64(0x7FF8000000000001u)},
       {bits64(0xFFF8000000000001u)}},
  });
}

// Reals are truncated toward zero, and a NaN, an infinity or a value whose truncation does not fit
// gives kIntMin. Truncation comes before the range test: 2147483647.9 becomes kIntMax and
// -2147483648.9 becomes a genuine kIntMin, while 2147483648.0 is out of range. 16777217 is 2^24 +
// 1, halfway between two floats, and goes to the even one, 16777216.
TEST_F(ArithmeticTest, ConversionsTruncateRoundAndWriteOnlyTheirView) {
  // These cells are named because each serves twice: as the input and as the base of overlay(),
  // which replaces only the leading bytes. After a double becomes an int, bytes 4-7 still hold the
  // upper half of the double.
  const Cell d29 = D(-2.9);
  const Cell d_big = D(3e10);
  const Cell d_tenth = D(0.1);
  const Cell d_huge = D(1e300);
  const Cell f15 = F(1.5f);
  check({
      {"float to int truncates", {{"OP_FLOAT_TO_INT"}}, {F(2.9f)}, {I(2)}},
      {"float to int of a negative", {{"OP_FLOAT_TO_INT"}}, {F(-2.9f)}, {I(-2)}},
      {"float to int out of range", {{"OP_FLOAT_TO_INT"}}, {F(3e10f)}, {I(kIntMin)}},
      {"float to int of 2^31", {{"OP_FLOAT_TO_INT"}}, {F(2147483648.0f)}, {I(kIntMin)}},
      {"float to int of the largest float below 2^31", {{"OP_FLOAT_TO_INT"}}, {F(2147483520.0f)},
       {I(2147483520)}},
      {"float to int of -2^31", {{"OP_FLOAT_TO_INT"}}, {F(-2147483648.0f)}, {I(kIntMin)}},
      {"float to int of NaN", {{"OP_FLOAT_TO_INT"}}, {F(kFloatNan)}, {I(kIntMin)}},
      {"double to int truncates", {{"OP_DOUBLE_TO_INT"}}, {d29}, {overlay(d29, fixture::int_cell(-2), 4)}},
      {"double to int out of range", {{"OP_DOUBLE_TO_INT"}}, {d_big},
       {overlay(d_big, fixture::int_cell(kIntMin), 4)}},
      {"double to int just below 2^31", {{"OP_DOUBLE_TO_INT"}}, {D(2147483647.9)},
       {overlay(D(2147483647.9), fixture::int_cell(kIntMax), 4)}},
      {"double to int just above -2^31 - 1", {{"OP_DOUBLE_TO_INT"}}, {D(-2147483648.9)},
       {overlay(D(-2147483648.9), fixture::int_cell(kIntMin), 4)}},
      {"double to int of 2^31", {{"OP_DOUBLE_TO_INT"}}, {D(2147483648.0)},
       {overlay(D(2147483648.0), fixture::int_cell(kIntMin), 4)}},
      {"double to int of an infinity", {{"OP_DOUBLE_TO_INT"}}, {D(-kInf)},
       {overlay(D(-kInf), fixture::int_cell(kIntMin), 4)}},
      {"double to int of NaN", {{"OP_DOUBLE_TO_INT"}}, {D(kDoubleNan)},
       {overlay(D(kDoubleNan), fixture::int_cell(kIntMin), 4)}},
      {"float to double", {{"OP_FLOAT_TO_DOUBLE"}}, {f15}, {overlay(f15, fixture::double_cell(1.5), 8)}},
      {"double to float keeps bytes 4-7", {{"OP_DOUBLE_TO_FLOAT"}}, {d_tenth},
       {overlay(d_tenth, fixture::float_cell(0.1f), 4)}},
      {"double to float beyond the range", {{"OP_DOUBLE_TO_FLOAT"}}, {d_huge},
       {overlay(d_huge, fixture::float_cell(std::numeric_limits<float>::infinity()), 4)}},
      {"int to float rounds to nearest even", {{"OP_INT_TO_FLOAT"}}, {I(16777217)}, {F(16777216.0f)}},
      {"int to float of a negative", {{"OP_INT_TO_FLOAT"}}, {I(-3)}, {F(-3.0f)}},
      {"int to double", {{"OP_INT_TO_DOUBLE"}}, {I(kIntMin)},
       {overlay(I(kIntMin), fixture::double_cell(-2147483648.0), 8)}},
      {"short to int of 0xFFFF", {{"OP_SHORT_TO_INT"}}, {filled(fixture::short_cell(-1), 2)}, {I(-1)}},
      {"short to int of 258", {{"OP_SHORT_TO_INT"}}, {filled(fixture::short_cell(258), 2)}, {I(258)}},
      {"short to int of -32768", {{"OP_SHORT_TO_INT"}}, {filled(fixture::short_cell(-32768), 2)},
       {I(-32768)}},
  });
}

// Every word takes part: word 0 has mixed bits (0xF0F0F0F0 and 0x0FF00FF0 share 0x00F000F0), and
// word 7 is not zero, so an instruction that stopped before the end of the cell would show. The
// complement also has to turn the zero words into all ones.
TEST_F(ArithmeticTest, SetAlgebraOverAllBytes) {
  const fixture::Set a = {0xF0F0F0F0u, 0, 0xFFFFFFFFu, 0, 0, 0, 0, 0x80000001u};
  const fixture::Set b = {0x0FF00FF0u, 0x1, 0xFFFF0000u, 0, 0, 0, 0, 0x00000001u};
  check({
      {"intersect", {{"OP_SET_INTERSECT"}}, {S(a), S(b)},
       {S({0x00F000F0u, 0, 0xFFFF0000u, 0, 0, 0, 0, 0x00000001u})}},
      {"union", {{"OP_SET_UNION"}}, {S(a), S(b)},
       {S({0xFFF0FFF0u, 0x1, 0xFFFFFFFFu, 0, 0, 0, 0, 0x80000001u})}},
      {"complement", {{"OP_SET_COMPLEMENT"}}, {S(a)},
       {S({0x0F0F0F0Fu, 0xFFFFFFFFu, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x7FFFFFFEu})}},
      {"complement twice", {{"OP_SET_COMPLEMENT"}, {"OP_SET_COMPLEMENT"}}, {S(b)}, {S(b)}},
  });
}

// Cells and strings before and after, with the heap fill after.
struct StringCase {
  const char* name;
  std::vector<Insn> code;
  std::vector<Cell> cells_before;
  // Listed from the bottom of the string stack to the top.
  std::vector<std::string> strings_before;
  std::vector<Cell> cells_after;
  std::vector<std::string> strings_after;
  // Total characters in use by all strings left: "x" below four bytes makes 5.
  int32_t fill_after;
  int32_t heap = 256;  // the string heap's size in characters
};

// OP_VALUE_TO_BYTES pops a cell and pushes its bytes, low byte first, as a string;
// OP_BYTES_TO_VALUE goes the other way. The operand picks int16, int32, float or double as 0 to 3,
// and other numbers act by their low two bits, as 4 (int16) and -1 (double) show.
TEST_F(ArithmeticTest, NumbersAsBytesAndConcatenation) {
  const Cell cell_258 = filled(fixture::short_cell(258), 2);
  const Cell cell_1234 = I(0x04030201);
  const Cell cell_one = D(1.0);
  // The explicit length 8 is needed because the bytes of 1.0 begin with zeros, at which a plain C
  // string would end.
  const std::string one_bytes("\x00\x00\x00\x00\x00\x00\xF0\x3F", 8);
  // Together 40000 characters, more than a signed 16-bit length can hold.
  const std::string long_a(20000, 'a'), long_b(20000, 'b');
  // Cells made from bytes are expected without filler, because the instruction clears the whole
  // cell before filling in what the string has. That is why "cd" read as a double gives only
  // 0x6463. A heap of 3 that already holds "ab" has room for one of the four bytes of an int32.
  const std::vector<StringCase> cases = {
      {"int16 as bytes", {{"OP_VALUE_TO_BYTES", {0}}}, {I(7), cell_258}, {}, {I(7)}, {"\x02\x01"}, 2},
      {"int32 as bytes", {{"OP_VALUE_TO_BYTES", {1}}}, {cell_1234}, {"x"}, {}, {"x", "\x01\x02\x03\x04"}, 5},
      {"float as bytes", {{"OP_VALUE_TO_BYTES", {2}}}, {F(1.0f)}, {}, {},
       {std::string("\x00\x00\x80\x3F", 4)}, 4},
      {"double as bytes", {{"OP_VALUE_TO_BYTES", {3}}}, {cell_one}, {}, {}, {one_bytes}, 8},
      {"type 4 is int16", {{"OP_VALUE_TO_BYTES", {4}}}, {cell_258}, {}, {}, {"\x02\x01"}, 2},
      {"type -1 is double", {{"OP_VALUE_TO_BYTES", {-1}}}, {cell_one}, {}, {}, {one_bytes}, 8},
      {"bytes cut to the heap's room", {{"OP_VALUE_TO_BYTES", {1}}}, {cell_1234}, {"ab"}, {},
       {"ab", "\x01"}, 3, 3},
      {"bytes to int16 zeroes the rest", {{"OP_BYTES_TO_VALUE", {0}}}, {I(7)}, {"x", "\x02\x01"},
       {I(7), fixture::short_cell(258)}, {"x"}, 1},
      {"bytes to double", {{"OP_BYTES_TO_VALUE", {3}}}, {}, {one_bytes}, {fixture::double_cell(1.0)}, {}, 0},
      // "efgh" still lies in the heap after "cd" once it is popped.
      {"a short string gives only its bytes", {{"OP_BYTES_TO_VALUE", {1}}, {"OP_BYTES_TO_VALUE", {3}}}, {},
       {"ab", "cd", "efgh"}, {fixture::int_cell(0x68676665), fixture::short_cell(0x6463)}, {"ab"}, 2},
      {"no string gives a zero cell", {{"OP_BYTES_TO_VALUE", {1}}}, {I(3)}, {}, {I(3), Cell{}}, {}, 0},
      {"round trip", {{"OP_VALUE_TO_BYTES", {1}}, {"OP_BYTES_TO_VALUE", {1}}}, {I(-123456)}, {},
       {fixture::int_cell(-123456)}, {}, 0},
      {"concat", {{"OP_CONCAT_STRINGS"}}, {}, {"ab", "cd"}, {}, {"abcd"}, 4},
      {"concat keeps the strings below", {{"OP_CONCAT_STRINGS"}}, {}, {"x", "ab", "cd"}, {}, {"x", "abcd"}, 5},
      {"concat with an empty top", {{"OP_CONCAT_STRINGS"}}, {}, {"ab", ""}, {}, {"ab"}, 2},
      {"concat of one string leaves it", {{"OP_CONCAT_STRINGS"}}, {}, {"ab"}, {}, {"ab"}, 2},
      {"concat of nothing", {{"OP_CONCAT_STRINGS"}}, {}, {}, {}, {}, 0},
      {"concat past 32767 bytes", {{"OP_CONCAT_STRINGS"}}, {}, {long_a, long_b}, {}, {long_a + long_b},
       40000, 40000},
  };
  for (const StringCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Comes before run_case(), so that the limit already holds when the strings are seeded and the
    // code runs.
    set_heap(c.heap);
    run_case(c.code, c.cells_before, c.strings_before);
    expect_cells(c.cells_after, c.name);
    EXPECT_EQ(stack_strings(), c.strings_after);
    // The fill is compared apart from the strings, since the texts can be right while the heap is
    // still charged for popped characters.
    EXPECT_EQ(vm.vm_str_used, c.fill_after);
  }
}

// Strings normally lie one directly after the other; a top string that
// does not is moved to follow the string below, and the fill follows it.
TEST_F(ArithmeticTest, ConcatenationMovesATopStringThatLiesApart) {
  fixture::Assembler a;
  a.begin_code();
  a.op("OP_CONCAT_STRINGS");
  a.op("OP_END");
  load(a);
  // Seeds empty stacks; the strings are then laid out by hand with a gap of three characters
  // between them.
  seed({}, {});
  std::memcpy(heap_.data(), "ab...cd", 7);
  // A descriptor is offset and length, and slot 1 is the bottom string: "ab" at 0 and "cd" at 5.
  vm.vm_str_desc[1] = StringDescriptor{0, 2};
  vm.vm_str_desc[2] = StringDescriptor{5, 2};
  // The string top and the fill reach the run through the frame's saved values; 7 covers both
  // strings and the gap.
  frame_.saved_str_top = 2;
  frame_.saved_str_used = 7;
  run_loaded();
  EXPECT_EQ(stack_strings(), std::vector<std::string>{"abcd"});
  // The gap is gone from the count too: 7 before, 4 after.
  EXPECT_EQ(vm.vm_str_used, 4);
}

// The function replaces the double on top of the stack. A selector that names no function, such as
// 19 or -1, leaves it as it was, and arguments outside a function's domain give an infinity or a
// NaN rather than an error.
TEST_F(ArithmeticTest, MathAppliesTheSelectedFunction) {
  const double pi = 3.14159265358979323846;
  struct MathCase {
    int64_t selector;
    double x;
    double expected;
  };
  const std::vector<MathCase> cases = {
      {MATH_NONE, 2.5, 2.5},
      {MATH_CEIL, -1.5, -1.0},
      {MATH_EXP, 1.0, 2.718281828459045},
      {MATH_FABS, -2.0, 2.0},
      {MATH_FLOOR, -1.5, -2.0},
      {MATH_LOG, 2.718281828459045, 1.0},
      {MATH_LOG10, 1000.0, 3.0},
      {MATH_SQRT, 2.0, 1.4142135623730951},
      {MATH_ACOS, -1.0, pi},
      {MATH_ASIN, 1.0, pi / 2},
      {MATH_ATAN, 1.0, pi / 4},
      {MATH_COS, pi, -1.0},
      {MATH_COSH, 1.0, 1.5430806348152437},
      {MATH_SIN, pi / 2, 1.0},
      {MATH_SINH, 1.0, 1.1752011936438014},
      {MATH_TAN, pi / 4, 1.0},
      {MATH_TANH, 1.0, 0.7615941559557649},
      {MATH_J0, 1.0, 0.7651976865579666},
      {MATH_J1, 1.0, 0.44005058574493355},
      {19, -1.5, -1.5},
      {-1, -1.5, -1.5},
      {65536 + MATH_FLOOR, -1.5, -2.0},  // the selector is the low 16 bits
      {MATH_LOG, 0.0, -kInf},
      {MATH_SQRT, -1.0, kDoubleNan},
      {MATH_ACOS, 2.0, kDoubleNan},
  };
  for (const MathCase& c : cases) {
    SCOPED_TRACE("selector " + std::to_string(c.selector) + " x " + std::to_string(c.x));
    SetUp();
    run_case({{"OP_MATH", {c.selector}}}, {D(c.x)});
    // An ASSERT, because the lines below read cell 1, which is the bottom of the stack and holds
    // the result only if exactly one cell is left.
    ASSERT_EQ(vm.vm_sp, 1);
    const double got = cell_double(&vm.vm_stack[1]);
    // NaN and infinity need their own checks: NaN equals nothing, itself included, and the
    // difference of two equal infinities is NaN, which would fail EXPECT_NEAR.
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(got)) << got;
    } else if (std::isinf(c.expected)) {
      EXPECT_EQ(got, c.expected);
    } else {
      // Library functions may differ in the last digits, and pi itself is rounded, so finite
      // results get a tolerance.
      EXPECT_NEAR(got, c.expected, 1e-12);
    }
    // Bytes 8-31 still carry the filler from D(), so the function wrote its eight bytes and no
    // more.
    for (int i = 8; i < 32; ++i) EXPECT_EQ(vm.vm_stack[1].bytes[i], 0xA5) << "byte " << i;
  }
}

}  // namespace
}  // namespace codetest
