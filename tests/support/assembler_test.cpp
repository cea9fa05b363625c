// Checks the assembler's opcode table against the operand layouts that each
// instruction family documents (written out here by hand), its label and
// variable-length encodings, and the layout of its constant pools.
#include "support/assembler.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <tuple>

namespace fixture {
namespace {

// Gives a braced list a type, since the EXPECT macros and the const reference in
// instruction_length() calls are easier to read with a named vector.
std::vector<int32_t> words_of(std::initializer_list<int32_t> w) { return std::vector<int32_t>(w); }

// ---- Lengths and numbers by family -------------------------------------------

// One instruction as its family lays it out: the number, the length in words
// and operand words that fill every position of that layout.
struct LayoutCase {
  const char* name;
  int number;
  int length;
  // Holds w1 onwards without the opcode, so a correct row has length - 1 entries.
  Operands operands;
};

// Start and length differ, so swapping them would show. It must be defined above kLayouts, whose
// rows copy it while they are being built: within one source file such objects are initialised in
// the order of their definitions.
const Operands kPos = text_position(TEXT_POS_FROM_END, 2, 0, 3, 0);  // mode, start, start-aux, length, length-aux

// The operand values are examples, and some are negative to show that the sign survives. The
// relations with their jump forms and the variable-length instructions are not listed here; they
// have tables of their own further down.
const LayoutCase kLayouts[] = {
    // Loads and stores.
    {"OP_PUSH_CONST", 0, 2, {70000}},                          // set-constant index, whole word
    {"OP_PUSH_LITERAL", 1, 3, {1, 5}},                         // segment, index
    {"OP_PUSH_STRING_LITERAL", 2, 3, {0, 3}},                  // segment, index
    {"OP_PUSH_SET", 4, 4, {3, 2, 1}},                          // variable, column, mask
    {"OP_PUSH_SET_SHIFTED", 5, 5, {3, 2, 1, -32}},             // + shift
    {"OP_PUSH_SUBSTRING", 6, 8, Operands{1, 2} + kPos},        // variable, column, positions
    {"OP_PUSH_LIST_SET", 10, 4, {-2, 4, 0}},                   // list object, element, mask
    {"OP_PUSH_LIST_SET_SHIFTED", 11, 5, {-2, 4, 0, 32}},
    {"OP_PUSH_LIST_SUBSTRING", 12, 8, Operands{-2, 1} + kPos},
    {"OP_PUSH_TEMPLATE_SET", 16, 4, {5, 1, 2}},                // row, attribute, mask
    {"OP_PUSH_TEMPLATE_SET_SHIFTED", 17, 5, {5, 1, 2, 3}},
    {"OP_PUSH_TEMPLATE_SUBSTRING", 18, 8, Operands{5, 1} + kPos},
    {"OP_PUSH_SET_DEFAULT", 19, 4, {1, 2, 0}},                 // view, column or element, mask
    {"OP_PUSH_SET_SHIFTED_DEFAULT", 20, 5, {0, 2, 0, 1}},
    {"OP_PUSH_SUBSTRING_DEFAULT", 21, 8, Operands{0, 2} + kPos},
    {"OP_PUSH_PART", 25, 9, Operands{1, 2, part_selector(2, 1)} + kPos},  // variable, column, selector, positions
    {"OP_PUSH_LIST_PART", 27, 9, Operands{-2, 1, 8} + kPos},
    {"OP_PUSH_TEMPLATE_PART", 29, 9, Operands{5, 1, 3} + kPos},
    {"OP_PUSH_LIST_PART_DEFAULT", 30, 8, Operands{1, 0} + kPos},  // element, selector, positions
    {"OP_PUSH_PART_DEFAULT", 141, 9, Operands{0, 2, 2} + kPos},   // w1 unused, column, selector, positions
    {"OP_STORE_SET_MASKED", 144, 3, {2, 0}},                   // variable, column
    {"OP_STORE_SET_MASKED_SHIFTED", 145, 4, {2, 0, -64}},
    {"OP_STORE_SUBSTRING", 146, 8, Operands{2, 0} + kPos},
    {"OP_STORE_TEMPLATE_SET_MASKED", 149, 3, {5, 1}},
    {"OP_STORE_TEMPLATE_SET_MASKED_SHIFTED", 150, 4, {5, 1, 32}},
    {"OP_STORE_TEMPLATE_SUBSTRING", 151, 8, Operands{5, 1} + kPos},
    {"OP_STORE_PART", 180, 9, Operands{2, 0, 4} + kPos},
    {"OP_STORE_TEMPLATE_PART", 181, 9, Operands{5, 1, 0} + kPos},
    {"OP_PUSH_VAR_FIELD1", 240, 2, {3}},
    {"OP_PUSH_LENGTH", 241, 5, {0, 3, 1, 2}},                  // source, object, column, unit
    {"OP_PUSH_VAR_REF", 243, 2, {3}},
    {"OP_PUSH_SEQUENCE_COUNT", 246, 1, {}},
    {"OP_PUSH_RUN_INFO", 254, 2, {2}},
    // Reference-following loads: source (2 words), reference shift, column
    // on the referenced node, then mask (+ shift), positions or selector +
    // positions.
    {"OP_PUSH_VAR_NODE", 3, 2, {1}},
    {"OP_PUSH_REF_SET", 7, 6, {1, 2, 64, 4, 0}},
    {"OP_PUSH_REF_SET_SHIFTED", 8, 7, {1, 2, 0, 4, 0, 32}},
    {"OP_PUSH_REF_SUBSTRING", 9, 10, Operands{1, 2, 0, 4} + kPos},
    {"OP_PUSH_REF_LIST_SET", 13, 6, {1, 2, 0, 1, 0}},
    {"OP_PUSH_REF_LIST_SET_SHIFTED", 14, 7, {1, 2, 0, 1, 0, 8}},
    {"OP_PUSH_REF_LIST_SUBSTRING", 15, 10, Operands{1, 2, 0, 1} + kPos},
    {"OP_PUSH_TEMPLATE_REF_SET", 22, 6, {5, 1, 0, 4, 0}},
    {"OP_PUSH_TEMPLATE_REF_SET_SHIFTED", 23, 7, {5, 1, 0, 4, 0, 1}},
    {"OP_PUSH_TEMPLATE_REF_SUBSTRING", 24, 10, Operands{5, 1, 0, 4} + kPos},
    {"OP_PUSH_REF_PART", 26, 11, Operands{1, 2, 0, 4, 9} + kPos},
    {"OP_PUSH_REF_LIST_PART", 28, 11, Operands{1, 2, 0, 1, 8} + kPos},
    {"OP_PUSH_REF_SET_DEFAULT", 138, 6, {0, 2, 0, 4, 0}},
    {"OP_PUSH_REF_SET_SHIFTED_DEFAULT", 139, 7, {0, 2, 0, 4, 0, 2}},
    {"OP_PUSH_REF_SUBSTRING_DEFAULT", 140, 10, Operands{0, 2, 0, 4} + kPos},
    {"OP_PUSH_TEMPLATE_REF_PART", 142, 11, Operands{5, 1, 0, 4, 3} + kPos},
    {"OP_PUSH_REF_PART_DEFAULT", 143, 11, Operands{0, 2, 0, 4, 3} + kPos},
    {"OP_PUSH_REF_LENGTH", 238, 7, {0, 1, 2, 0, 4, 1}},        // form, source 2 words, shift, column, unit
    {"OP_RESOLVE_REF", 152, 1, {}},
    // Text and value conversions.
    {"OP_TEXT_TO_VALUE", 31, 2, {7}},                          // attribute descriptor
    {"OP_TEXT_SUBSTITUTE", 182, 2, {2}},                       // variant
    {"OP_PUSH_FILLED_TEXT", 253, 5, {1, 0, 0, 4}},             // length source, length, fill literal
    {"OP_NUMBER_TO_TEXT", 245, 2, {1}},
    {"OP_TEXT_TO_NUMBER", 244, 2, {2}},
    {"OP_VALUE_NAMES", 242, 7, {0, 1, 2, 0, 0, 7}},            // source, 2 words, mask, shift, descriptor
    {"OP_REF_VALUE_NAMES", 239, 9, {0, 1, 2, 0, 4, 0, 0, 7}},
    {"OP_INTERN_KEY_LITERAL", 234, 4, {0, 2, 0}},              // literal, w3 not read
    {"OP_INTERN_KEY", 227, 5, {0, 1, 2, -32}},                 // source, 2 words, shift
    {"OP_REF_INTERN_KEY", 226, 7, {0, 1, 2, 0, 4, -32}},
    // Arrays: a packed descriptor word, source or destination pairs, and the
    // seven-word array operand (descriptor, X, Y, Z, U, M, S).
    {"OP_ARRAY_MAKE", 248, 10, {1, 5, array_word(7, 0, 0), 1, 0, 0, 2, 0, 0}},
    {"OP_ARRAY_ARITH", 237, 14, {array_word(0, 3, 0), 1, 0, array_word(0, 0, 0), 1, 1, array_word(1, 0, 0), 5, 1, 0, 0, 0, 0}},
    {"OP_ARRAY_DOT", 236, 11, {array_word(0, 1, 2), 1, 0, array_word(0, 0, 0), 1, 1, 0, 0, 0, 0}},
    {"OP_ARRAY_GATHER", 247, 10, {array_word(0, 0, 1), 1, 0, 0, 1, 1, 16, 5, 1}},
    {"OP_ARRAY_CONVERT", 183, 7, {array_word(0, 0, 3), 1, 0, array_word(0, 0, 1), 1, 1}},
    {"OP_ARRAY_REDUCE", 235, 4, {array_word(0, 1, 0), 1, 0}},
    {"OP_ARRAY_PRUNE", 249, 4, {array_word(0, 2, 1), 1, 0}},
    // Matrices.
    {"OP_MATRIX_TIMES_ARRAY", 215, 5, {3, array_word(0, 0, 0), 1, 0}},  // matrix row, source, 2 words
    {"OP_ARRAY_TIMES_MATRIX", 198, 5, {3, array_word(1, 0, 1), 5, 1}},
    {"OP_MATRIX_LOOKUP", 214, 15, {0, 1, 0, 0, 1, 1, 0, 1, 2, 0, 0, 0, 0, 3}},  // dest, row indexes, column operand, matrix row
    {"OP_MATRIX_CHAIN", 213, 15, {0, 1, 0, 0, 4, 0, 0, 1, 2, 0, 0, 0, 0, 3}},   // dest, -, B row, -, index operand, A row
    {"OP_ARRAY_TO_TEXT", 199, 5, {0, 1, 0, 0}},                // source, 2 words, element type
    {"OP_REF_ARRAY_TO_TEXT", 197, 7, {0, 1, 2, 0, 4, 1}},
    // Arithmetic, conversions, sets, maths.
    {"OP_ADD_INT", 128, 1, {}},
    {"OP_CONCAT_STRINGS", 136, 1, {}},
    {"OP_MATH", 137, 2, {17}},                                 // function selector
    {"OP_SHORT_TO_INT", 159, 1, {}},
    {"OP_VALUE_TO_BYTES", 196, 2, {0}},                        // type code
    {"OP_BYTES_TO_VALUE", 212, 2, {3}},
    {"OP_ADD_FLOAT", 216, 1, {}},
    {"OP_NEG_DOUBLE", 225, 1, {}},
    {"OP_FLOAT_TO_INT", 228, 1, {}},
    {"OP_INT_TO_DOUBLE", 233, 1, {}},
    // Conditions and run ends.
    {"OP_SEQ_EQ", 250, 3, {1, 2}},                             // two variables
    {"OP_RETURN_SUB", 160, 1, {}},
    {"OP_RESTORE_BASE", 161, 1, {}},
    {"OP_END_CONDITION", 162, 1, {}},
    {"OP_END", 163, 1, {}},
};

// Checks each row three ways: by what op() writes, by how a code reader measures it and by the
// table entry itself.
TEST(AssemblerTable, EachFamilyLayoutHasItsNumberAndLength) {
  for (const LayoutCase& c : kLayouts) {
    // Adds the opcode name to each failure message inside the loop, which would otherwise not say
    // which row failed.
    SCOPED_TRACE(c.name);
    // Without padding the instruction starts at word 0, so words() holds that instruction and
    // nothing else.
    Assembler a(0);
    // op() refuses a wrong operand count, so this already compares the row's operands with the
    // table's length. A failure ends the whole test, because the words compared below would be
    // incomplete.
    ASSERT_NO_THROW(a.op(c.name, c.operands));
    const std::vector<int32_t> w = a.words();
    std::vector<int32_t> expected{c.number};
    // The rows hold plain numbers and no labels, so each expected word is the operand value
    // itself.
    for (const Operand& o : c.operands) expected.push_back(static_cast<int32_t>(o.value));
    EXPECT_EQ(w, expected);
    // Measures the written words from their opcode, while the next line asks the table by the
    // number of the row; a wrong number and a wrong length thus show up separately.
    EXPECT_EQ(instruction_length(w, 0), c.length);
    EXPECT_EQ(opcode_info(c.number).length, c.length);
  }
}

// The condition family's table: push form, jump-if-false and jump-if-true
// form of every relation (nullptr where the form does not exist).
struct ConditionCase {
  // The name of the form that leaves the result on the stack also serves as the stem from which
  // the test builds the name of a missing jump form.
  const char* push;
  int push_number;
  const char* jf;
  int jf_number;
  const char* jt;
  int jt_number;
};

// The numbers are written out because no single step links the forms. OP_EQ_CELL goes 32, 64, 96
// for push, false and true; OP_GT_STR goes 57, 91, 123; and for the float and double relations the
// true form comes before the false one, as in 168, 200, 184.
const ConditionCase kConditions[] = {
    {"OP_EQ_CELL", 32, "OP_EQ_CELL_JF", 64, "OP_EQ_CELL_JT", 96},
    {"OP_NE_CELL", 33, "OP_NE_CELL_JF", 65, "OP_NE_CELL_JT", 97},
    {"OP_EQ_STR", 34, "OP_EQ_STR_JF", 66, "OP_EQ_STR_JT", 98},
    {"OP_NE_STR", 35, "OP_NE_STR_JF", 67, "OP_NE_STR_JT", 99},
    {"OP_GT_STR", 57, "OP_GT_STR_JF", 91, "OP_GT_STR_JT", 123},
    {"OP_LT_STR", 58, "OP_LT_STR_JF", 92, "OP_LT_STR_JT", 124},
    {"OP_GE_STR", 59, "OP_GE_STR_JF", 93, "OP_GE_STR_JT", 125},
    {"OP_LE_STR", 60, "OP_LE_STR_JF", 94, "OP_LE_STR_JT", 126},
    {"OP_SET_SUP_NZ", 36, "OP_SET_SUP_NZ_JF", 68, "OP_SET_SUP_NZ_JT", 100},
    {"OP_SET_SUB_NZ", 37, "OP_SET_SUB_NZ_JF", 69, "OP_SET_SUB_NZ_JT", 101},
    {"OP_SET_SUPEQ_NZ", 38, "OP_SET_SUPEQ_NZ_JF", 70, "OP_SET_SUPEQ_NZ_JT", 102},
    {"OP_SET_SUBEQ_NZ", 39, "OP_SET_SUBEQ_NZ_JF", 71, "OP_SET_SUBEQ_NZ_JT", 103},
    {"OP_SET_NOT_SUP_NZ", 40, "OP_SET_NOT_SUP_NZ_JF", 72, "OP_SET_NOT_SUP_NZ_JT", 104},
    {"OP_SET_NOT_SUB_NZ", 41, "OP_SET_NOT_SUB_NZ_JF", 73, "OP_SET_NOT_SUB_NZ_JT", 105},
    {"OP_SET_NOT_SUPEQ_NZ", 42, "OP_SET_NOT_SUPEQ_NZ_JF", 74, "OP_SET_NOT_SUPEQ_NZ_JT", 106},
    {"OP_SET_NOT_SUBEQ_NZ", 43, "OP_SET_NOT_SUBEQ_NZ_JF", 75, "OP_SET_NOT_SUBEQ_NZ_JT", 107},
    {"OP_SET_SUP", 44, "OP_SET_SUP_JF", 76, "OP_SET_SUP_JT", 108},
    {"OP_SET_SUB", 45, "OP_SET_SUB_JF", 77, "OP_SET_SUB_JT", 109},
    {"OP_SET_SUPEQ", 46, "OP_SET_SUPEQ_JF", 78, "OP_SET_SUPEQ_JT", 110},
    {"OP_SET_SUBEQ", 47, "OP_SET_SUBEQ_JF", 79, "OP_SET_SUBEQ_JT", 111},
    {"OP_SET_NOT_SUP", 48, "OP_SET_NOT_SUP_JF", 80, "OP_SET_NOT_SUP_JT", 112},
    {"OP_SET_NOT_SUB", 49, "OP_SET_NOT_SUB_JF", 81, "OP_SET_NOT_SUB_JT", 113},
    {"OP_SET_NOT_SUPEQ", 50, "OP_SET_NOT_SUPEQ_JF", 82, "OP_SET_NOT_SUPEQ_JT", 114},
    {"OP_SET_NOT_SUBEQ", 51, "OP_SET_NOT_SUBEQ_JF", 83, "OP_SET_NOT_SUBEQ_JT", 115},
    {"OP_GT_INT", 52, "OP_GT_INT_JF", 84, "OP_GT_INT_JT", 116},
    {"OP_LT_INT", 53, "OP_LT_INT_JF", 85, "OP_LT_INT_JT", 117},
    {"OP_GE_INT", 54, "OP_GE_INT_JF", 86, "OP_GE_INT_JT", 118},
    {"OP_LE_INT", 55, "OP_LE_INT_JF", 87, "OP_LE_INT_JT", 119},
    {"OP_EQ_FLOAT", 168, "OP_EQ_FLOAT_JF", 200, "OP_EQ_FLOAT_JT", 184},
    {"OP_NE_FLOAT", 169, "OP_NE_FLOAT_JF", 201, "OP_NE_FLOAT_JT", 185},
    {"OP_GT_FLOAT", 170, "OP_GT_FLOAT_JF", 202, "OP_GT_FLOAT_JT", 186},
    {"OP_LT_FLOAT", 171, "OP_LT_FLOAT_JF", 203, "OP_LT_FLOAT_JT", 187},
    {"OP_GE_FLOAT", 172, "OP_GE_FLOAT_JF", 204, "OP_GE_FLOAT_JT", 188},
    {"OP_LE_FLOAT", 173, "OP_LE_FLOAT_JF", 205, "OP_LE_FLOAT_JT", 189},
    {"OP_EQ_DOUBLE", 174, "OP_EQ_DOUBLE_JF", 206, "OP_EQ_DOUBLE_JT", 190},
    {"OP_NE_DOUBLE", 175, "OP_NE_DOUBLE_JF", 207, "OP_NE_DOUBLE_JT", 191},
    {"OP_GT_DOUBLE", 176, "OP_GT_DOUBLE_JF", 208, "OP_GT_DOUBLE_JT", 192},
    {"OP_LT_DOUBLE", 177, "OP_LT_DOUBLE_JF", 209, "OP_LT_DOUBLE_JT", 193},
    {"OP_GE_DOUBLE", 178, "OP_GE_DOUBLE_JF", 210, "OP_GE_DOUBLE_JT", 194},
    {"OP_LE_DOUBLE", 179, "OP_LE_DOUBLE_JF", 211, "OP_LE_DOUBLE_JT", 195},
    {"OP_NOT", 61, "OP_NOT_JF", 90, "OP_NOT_JT", 122},
    {"OP_AND", 62, nullptr, 0, "OP_AND_JT", 121},
    {"OP_OR", 63, "OP_OR_JF", 89, nullptr, 0},
    {"OP_SEQ_EQ", 250, "OP_SEQ_EQ_JF", 251, "OP_SEQ_EQ_JT", 252},
};

// Looks at names, numbers and lengths in the table only and writes no code.
TEST(AssemblerTable, ConditionFormsHaveTheirNumbersAndLengths) {
  for (const ConditionCase& c : kConditions) {
    SCOPED_TRACE(c.push);
    const bool sequence = c.push_number == 250;  // the sequence forms carry two variables more
    EXPECT_EQ(opcode_number(c.push), c.push_number);
    // A push form is the opcode alone, except the sequence comparison, which names its two
    // variables in w1 and w2.
    EXPECT_EQ(opcode_info(c.push_number).length, sequence ? 3 : 1);
    const std::string push = c.push;
    // Runs both jump forms through the same checks. The suffix is needed only when the form is
    // missing, to build the name that must not exist.
    for (auto [name, number, suffix] : {std::tuple{c.jf, c.jf_number, "_JF"}, std::tuple{c.jt, c.jt_number, "_JT"}}) {
      if (name == nullptr) {
        // A missing form has to be unknown by name too: for OP_AND this asks for OP_AND_JF and
        // expects -1, for OP_OR it asks for OP_OR_JT.
        EXPECT_EQ(opcode_number(push + suffix), -1) << push + suffix << " does not exist";
        continue;
      }
      EXPECT_EQ(opcode_number(name), number) << name;
      // A jump form has the opcode, the offset and the pop count, which makes 3 words; the two
      // variables of the sequence comparison make it 5.
      EXPECT_EQ(opcode_info(number).length, sequence ? 5 : 3) << name;
    }
  }
}

// Goes over all 256 numbers, so an entry that neither table above mentions is still checked for
// its place, its kind of length and a unique name.
TEST(AssemblerTable, UndefinedAndVariableLengthNumbers) {
  // The thirteen numbers without an instruction. The check below works in both directions: a
  // number listed here must have length 0, and any other must not.
  const std::set<int> undefined = {95, 127, 153, 154, 155, 156, 157, 158, 164, 165, 166, 167, 255};
  // The five variable-length opcodes with their table lengths; -3 stands for three fixed words and
  // -5 for five, the count word included.
  const std::map<int, int> variable = {{56, -3}, {88, -5}, {120, -5}, {147, -3}, {148, -3}};
  std::set<std::string> names;
  for (int n = 0; n < 256; ++n) {
    const OpcodeInfo& info = opcode_info(n);
    SCOPED_TRACE(info.name);
    // opcode_info() indexes by position, so an entry out of order would be returned for the wrong
    // number.
    EXPECT_EQ(info.number, n);
    EXPECT_EQ(info.length == 0, undefined.count(n) == 1);
    EXPECT_EQ(info.length < 0, variable.count(n) == 1);
    if (info.length < 0) {
      EXPECT_EQ(info.length, variable.at(n));
    }
    if (info.length == 0) {
      // The undefined entries share this name, which is why they are kept out of the uniqueness
      // check.
      EXPECT_STREQ(info.name, "OP_INVALID");
    } else {
      // The name lookup keeps the first of two equal names, so a repeated name would make the
      // second opcode unreachable by name.
      EXPECT_TRUE(names.insert(info.name).second) << "name used twice";
      // Closes the circle from number to name and back to the same number.
      EXPECT_EQ(opcode_number(info.name), n);
    }
  }
  EXPECT_EQ(opcode_number("OP_INVALID"), -1);
  // One past the last valid number; it must throw rather than read behind the table.
  EXPECT_THROW(opcode_info(256), std::invalid_argument);
}

// ---- Labels and code bases -----------------------------------------------------

TEST(Assembler, ConditionJumpsCountFromTheirCodeStart) {
  Assembler a;  // word 0 is padding
  // The code starts behind one word of padding, so its base is 1 and not 0. The returned position
  // and the label name the same word.
  EXPECT_EQ(a.begin_code("cond"), 1);
  a.op("OP_PUSH_LITERAL", {0, 0});     // 1
  a.label("again");                     // 4
  a.op("OP_PUSH_LITERAL", {0, 1});     // 4
  // The label does not exist yet. The jump word is held by a placeholder until words() is called,
  // long after the base has moved on.
  a.jump("OP_EQ_CELL_JF", "false", 1);  // 7: forward
  a.jump("OP_NOT_JT", "again", 0);      // 10: backward
  a.label("false");                     // 13
  a.op("OP_END_CONDITION");             // 13
  // Changes the base to 14 for what follows. The two jumps above must still count from 1, which
  // the expected words confirm.
  EXPECT_EQ(a.begin_code("action"), 14);
  // The two variables follow the pop count, so the instruction takes 5 words and the next one
  // starts at 19.
  a.jump("OP_SEQ_EQ_JF", "done", 2, {3, 4});  // 14
  a.op("OP_PUSH_VAR_REF", {1});               // 19
  a.label("done");                            // 21
  a.op("OP_END");

  // The backward jump is a positive number as well, 4 - 1 = 3, since offsets count from the code
  // start and not from the jump itself.
  EXPECT_EQ(a.words(), words_of({0,                //
                                 1, 0, 0,          //
                                 1, 0, 1,          //
                                 64, 12, 1,        // false (13) - base 1
                                 122, 3, 0,        // again (4) - base 1
                                 162,              //
                                 251, 7, 2, 3, 4,  // done (21) - base 14
                                 243, 1,           //
                                 163}))
      << a.listing();
  // Looks up the name that begin_code() gave the second code, after words() has run.
  EXPECT_EQ(a.label_position("action"), 14);
}

TEST(Assembler, SubCallsTargetAbsolutePositionsAndJumpFromTheCaller) {
  // The larger padding makes the base 3, so an offset and an absolute position cannot be mistaken
  // for each other: the same label would give two different numbers.
  Assembler a(3);  // three words of padding
  a.begin_code("caller");                                       // 3
  // Only the target is passed as a fixed operand; the assembler adds the count 2 in front of the
  // two parameters, which makes 5 words.
  a.op_var("OP_CALL_SUB", {to("sub")}, {2, 5});                 // 3: target, count 2, parameters
  // Holds both kinds of label in one instruction: the first is resolved against the caller's base,
  // the third as it stands.
  a.op_var("OP_CALL_SUB_JF", {to("else"), 1, to("sub")}, {});   // 8: offset, pop count, target, count 0
  a.op_var("OP_CALL_SUB_JT", {to("else"), 0, to("sub")}, {7});  // 13
  a.label("else");                                              // 19
  a.op("OP_END_CONDITION");
  a.begin_code("sub");  // 20: a sub body's jumps count from its own start
  // The jump leads to the instruction right behind it, so its offset from the sub body's start is
  // its own length, 3.
  a.jump("OP_GT_INT_JF", "sub_false", 0);
  a.label("sub_false");  // 23
  a.op("OP_RETURN_SUB");

  // Both jumping calls hold 16 for the label at 19, while all three calls hold 20 for the sub
  // body. The sub body's own jump counts from 20 and not from the caller's 3.
  EXPECT_EQ(a.words(), words_of({0, 0, 0,               //
                                 56, 20, 2, 2, 5,       //
                                 88, 16, 1, 20, 0,      // else (19) - base 3
                                 120, 16, 0, 20, 1, 7,  //
                                 162,                   //
                                 84, 3, 0,              // sub_false (23) - base 20
                                 160}))
      << a.listing();
  EXPECT_TRUE(a.uses_variable_length());
}

// Compares the words written with the length a reader computes from them, for each of the
// variable-length opcodes and with different counts.
TEST(Assembler, VariableLengthInstructions) {
  struct Case {
    const char* what;
    // Each case writes into an assembler that the loop below creates for it, so a case can use any
    // of the writing methods.
    std::function<void(Assembler&)> write;
    std::vector<int32_t> words;
    int length;
  };
  // The sub-call cases pass plain numbers where labels are usual; the words for jumps and targets
  // take either and store a number unchanged.
  const Case cases[] = {
      {"host request, no parameters", [](Assembler& a) { a.op_var("OP_HOST_REQUEST", {3}); }, {147, 3, 0}, 3},
      {"list call, two parameters", [](Assembler& a) { a.op_var("OP_CALL_LIST", {7}, {3, 1}); }, {148, 7, 2, 3, 1}, 5},
      {"sub call, no parameters", [](Assembler& a) { a.op_var("OP_CALL_SUB", {40}); }, {56, 40, 0}, 3},
      {"jumping sub call, no parameters", [](Assembler& a) { a.op_var("OP_CALL_SUB_JT", {6, 2, 40}); }, {120, 6, 2, 40, 0}, 5},
      {"jumping sub call, one parameter", [](Assembler& a) { a.op_var("OP_CALL_SUB_JF", {6, 2, 40}, {9}); },
       {88, 6, 2, 40, 1, 9}, 6},
      // A reader takes the count from the low 16 bits of its word.
      {"count word with high bits", [](Assembler& a) { a.raw({147, 1, 0x10002, 7, 8}); }, {147, 1, 0x10002, 7, 8}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starting at position 0 lets the expected words begin with the opcode.
    Assembler a(0);
    c.write(a);
    EXPECT_EQ(a.words(), c.words);
    // With the count word 0x10002 this must give 3 + 2 = 5; a reader using all 32 bits would get
    // 65541.
    EXPECT_EQ(instruction_length(a.words(), 0), c.length);
  }
}

// Two of the words are undefined entries inside the table and two lie outside it, 256 just above
// and -1 below. All give 0, so a caller can treat them alike.
TEST(Assembler, InstructionLengthOfUndefinedOrForeignWords) {
  EXPECT_EQ(instruction_length(words_of({95}), 0), 0);
  EXPECT_EQ(instruction_length(words_of({255}), 0), 0);
  EXPECT_EQ(instruction_length(words_of({256}), 0), 0);
  EXPECT_EQ(instruction_length(words_of({-1}), 0), 0);
  // OP_CALL_LIST keeps its count in word 2, but the code ends after word 1, so the length cannot
  // be computed.
  EXPECT_THROW(instruction_length(words_of({148, 1}), 0), std::invalid_argument);  // count word missing
}

// Each case breaks one rule of use, and all of them must end in the same exception type, whichever
// method notices the fault.
TEST(Assembler, FaultsOfUseAreRefused) {
  struct Case {
    const char* what;
    std::function<void(Assembler&)> write;
  };
  // The label cases define "x" first, so what fails is the place of the label and not a missing
  // definition. The unknown label has to call words(), since writing the jump alone is allowed.
  // The oversized values are each one step outside the limit: 2^32, -2^31 - 1 and 32768 bytes.
  const Case cases[] = {
      {"unknown name", [](Assembler& a) { a.op("OP_NOPE"); }},
      {"undefined opcode by name", [](Assembler& a) { a.op("OP_INVALID"); }},
      {"too few operands", [](Assembler& a) { a.op("OP_PUSH_SET", {1, 2}); }},
      {"too many operands", [](Assembler& a) { a.op("OP_END", {1}); }},
      {"variable-length through op", [](Assembler& a) { a.op("OP_CALL_SUB", {1, 0}); }},
      {"fixed-length through op_var", [](Assembler& a) { a.op_var("OP_END", {}); }},
      {"fixed words of a jumping sub call", [](Assembler& a) { a.op_var("OP_CALL_SUB_JF", {1, 0}); }},
      {"label in a plain word", [](Assembler& a) { a.label("x"); a.op("OP_PUSH_CONST", {to("x")}); }},
      {"label as a list entry", [](Assembler& a) { a.label("x"); a.op_var("OP_CALL_LIST", {to("x")}); }},
      {"label as a parameter", [](Assembler& a) { a.label("x"); a.op_var("OP_CALL_SUB", {to("x")}, {to("x")}); }},
      {"label as a pop count", [](Assembler& a) { a.label("x"); a.op("OP_EQ_CELL_JF", {to("x"), to("x")}); }},
      {"unknown label", [](Assembler& a) { a.jump("OP_EQ_CELL_JF", "nowhere", 0); a.words(); }},
      {"label defined twice", [](Assembler& a) { a.label("x"); a.label("x"); }},
      {"word above 32 bits", [](Assembler& a) { a.op("OP_PUSH_CONST", {int64_t{1} << 32}); }},
      {"word below 32 bits", [](Assembler& a) { a.raw({INT64_C(-2147483649)}); }},
      {"string constant too long", [](Assembler& a) { a.string_constant(Bytes(32768, 'a')); }},
  };
  for (const Case& c : cases) {
    // A new assembler for each case keeps the repeated label "x" from clashing between cases,
    // which would throw for the wrong reason.
    Assembler a;
    EXPECT_THROW(c.write(a), std::invalid_argument) << c.what;
  }
}

// Writes one short code and looks at it in both output forms, as bytes and as text.
TEST(Assembler, WordsAsBytesAndListing) {
  Assembler a;
  a.begin_code("c");
  a.op("OP_PUSH_CONST", {0xFFFFFFFF});  // an unsigned word keeps its 32 bits
  a.jump("OP_NOT_JF", "end", 0);
  // An undefined opcode between two valid instructions shows that the listing can step over it and
  // find the next start again.
  a.raw({95});
  a.label("end");
  a.op("OP_END");
  // The bytes cover the whole array, so the first group is the padding word and the second is
  // opcode 0. The jump holds 7 - 1 = 6.
  EXPECT_EQ(a.bytes(), le32(0) + le32(0) + le32(-1) + le32(90) + le32(6) + le32(0) + le32(95) + le32(163));
  // The listing leaves out the padding and prints operands as signed numbers. Jumps appear as
  // stored, so the offset 6 leads to the label shown at position 7.
  EXPECT_EQ(a.listing(),
            "c:\n"
            "     1  OP_PUSH_CONST -1\n"
            "     3  OP_NOT_JF 6 0\n"
            "     6  word 95\n"
            "end:\n"
            "     7  OP_END\n");
}

// ---- Constant pools ------------------------------------------------------------

TEST(AssemblerPools, ConstantCellsAreNumberedAcrossSegments) {
  Assembler a;
  const Cell first = int_cell(-2);
  EXPECT_EQ(a.constant_cell(first).element, 0);
  const PoolRef second = a.constant_cell(double_cell(1.0));
  EXPECT_EQ(second.segment, 0);
  EXPECT_EQ(second.index, 1);
  // Fills up the rest of the first segment, elements 2 to 32767, so that the next cell is the
  // first of segment 1.
  for (int k = 2; k < 32768; ++k) a.constant_cell(Cell{});
  // Element 32768 splits into segment 1, index 0; a non-zero value makes it stand out from the
  // empty cells in front of it.
  const PoolRef next = a.constant_cell(truth_cell(true));
  EXPECT_EQ(next.segment, 1);
  EXPECT_EQ(next.index, 0);
  EXPECT_EQ(next.element, 32768);

  const Bytes bytes = a.constant_bytes();
  // Ends the test on a mismatch, because the substr() calls below rely on this size. The 32769
  // cells are the numbers 0 to 32768.
  ASSERT_EQ(bytes.size(), 32u * 32769u);
  // The lengths are given explicitly because the expected bytes include zeros.
  EXPECT_EQ(bytes.substr(0, 32), Bytes("\xFE\xFF\xFF\xFF", 4) + Bytes(28, '\0'));
  // 1.0 as a double is 0x3FF0000000000000, so stored low byte first it has six zero bytes and then
  // F0 3F.
  EXPECT_EQ(bytes.substr(32, 32), Bytes(6, '\0') + Bytes("\xF0\x3F", 2) + Bytes(24, '\0'));
  // The cell behind the segment boundary follows without a gap, at 32 times its element number.
  EXPECT_EQ(bytes.substr(32 * 32768, 32), Bytes("\xFF", 1) + Bytes(31, '\0'));
}

TEST(AssemblerPools, TwoCodeArraysOfOneUnitShareThePools) {
  Assembler condition;
  // Hands over the shared pointer itself, so both assemblers append to the same pools while each
  // keeps its own words and labels.
  Assembler action(1, condition.pools());
  condition.push_string("abc");                   // row 0
  action.push_literal(int_cell(7));               // cell 0
  // 20 bytes take 20 / 14 + 1 = 2 rows, and they come after the row that the other assembler
  // added.
  action.push_string(Bytes(20, 'q'));             // rows 1-2
  // The order of the four calls alternates between the assemblers, so separate numbering in either
  // of them would give a wrong index.
  condition.push_literal(double_cell(2.5));       // cell 1
  // After the padding come the string at row 0 and the literal at cell 1. Cell 0 belongs to the
  // other code array, which has its own words below.
  EXPECT_EQ(condition.words(), words_of({0, 2, 0, 0, 1, 0, 1}));
  EXPECT_EQ(action.words(), words_of({0, 1, 0, 0, 2, 0, 1}));
  EXPECT_EQ(action.constant_cells(), condition.constant_cells());
  // One row for "abc" and two for the longer string, seen through the assembler that wrote only
  // the first.
  EXPECT_EQ(condition.string_rows().size(), 3u);
  EXPECT_EQ(Assembler().string_rows().size(), 0u);  // a new assembler has pools of its own
}

TEST(AssemblerPools, CellValues) {
  // Sets the lowest bit of the first word and the highest bit of the last, the two ends of the 256
  // bits.
  Set s{};
  s[0] = 0x01;
  s[7] = 0x80000000u;
  const Cell set = set_cell(s);
  // The two bits land in the first and the last byte of the cell, which fixes both the order of
  // the words and the order of the bytes in them.
  EXPECT_EQ(set[0], 0x01);
  EXPECT_EQ(set[31], 0x80);
  // 258 is 0x0102, whose two bytes differ and so show the order: 0x02 first, then 0x01.
  EXPECT_EQ(short_cell(258)[0], 0x02);
  EXPECT_EQ(short_cell(258)[1], 0x01);
  EXPECT_EQ(short_cell(-1)[2], 0x00);  // the other bytes stay zero
  const Cell f = float_cell(1.0f);      // 0x3F800000
  EXPECT_EQ(f[2], 0x80);
  EXPECT_EQ(f[3], 0x3F);
  // False is indistinguishable from an empty cell, so a reader sees it as zero whatever width it
  // reads.
  EXPECT_EQ(truth_cell(false), Cell{});
}

TEST(AssemblerPools, StringConstantRows) {
  struct Case {
    // The lengths in the cases lie around the multiples of 14, where the row count changes: 13
    // needs one row, 14 already two, 27 still two and 28 three.
    size_t length;
    size_t rows;
  };
  // length / 14 + 1 rows: a reader copies that many rows of 14 bytes.
  const Case cases[] = {{0, 1}, {3, 1}, {13, 1}, {14, 2}, {15, 2}, {27, 2}, {28, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    Assembler a;
    // Moves the string under test away from row 0, so that a reference always pointing at the
    // start of the pool would be noticed.
    a.string_constant("x");  // one row before it
    Bytes text;
    // The letters repeat after 26 bytes and not after 14, so rows swapped or copied twice would
    // not compare equal.
    for (size_t k = 0; k < c.length; ++k) text += static_cast<char>('a' + k % 26);
    const PoolRef ref = a.string_constant(text);
    // The reference names the first row of the string, however many rows it has.
    EXPECT_EQ(ref.element, 1);
    EXPECT_EQ(ref.index, 1);
    // Stops this test on a wrong row count, since the loop below cuts the bytes up by that number.
    ASSERT_EQ(a.string_rows().size(), 1 + c.rows);
    // Skips the 16 bytes of the row that was added first.
    const Bytes rows = a.string_row_bytes().substr(16);
    EXPECT_EQ(rows.substr(0, 2), le16(static_cast<int16_t>(c.length)));
    Bytes stored;
    for (size_t r = 0; r < c.rows; ++r) {
      // The length stands in the first row only; the same two bytes of a later row must be zero
      // and not text.
      if (r > 0) {
        EXPECT_EQ(rows.substr(16 * r, 2), Bytes(2, '\0'));
      }
      // Collects the text part of each row, which is what a reader copying whole rows would end up
      // with.
      stored += rows.substr(16 * r + 2, 14);
    }
    // The text must be followed by zeros up to the end of its last row: 13 of them for a length of
    // 15, and a full 14 for a length of 14.
    EXPECT_EQ(stored, text + Bytes(14 * c.rows - c.length, '\0'));
  }
}

TEST(AssemblerPools, StringConstantsCrossIntoTheNextSegment) {
  Assembler a;
  // The longest string allowed: 32767 / 14 is 2340, and one more row makes 2341.
  const Bytes longest(32767, 'z');  // 2341 rows each
  // The fourteenth string starts at row 13 * 2341 = 30433 and ends at row 32773, so it runs across
  // the segment boundary at 32768 without being split or moved.
  for (int k = 0; k < 14; ++k) a.string_constant(longest);
  const PoolRef ref = a.string_constant("next");
  // The short string follows directly at row 32774, with no gap left at the boundary.
  EXPECT_EQ(ref.element, 14 * 2341);
  EXPECT_EQ(ref.segment, 1);
  // 32774 - 32768 = 6, so the code would address this string as segment 1, index 6.
  EXPECT_EQ(ref.index, 14 * 2341 - 32768);
}

}  // namespace
}  // namespace fixture
