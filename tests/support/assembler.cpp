// The instruction assembler: the opcode table, instruction writing with
// label resolution, the constant pools and the listing.
#include "support/assembler.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace fixture {
namespace {

// Every opcode, with its length in words (see OpcodeInfo). One entry per
// number, in number order.
constexpr OpcodeInfo kOpcodes[256] = {
    {0, "OP_PUSH_CONST", 2},
    {1, "OP_PUSH_LITERAL", 3},
    {2, "OP_PUSH_STRING_LITERAL", 3},
    {3, "OP_PUSH_VAR_NODE", 2},
    {4, "OP_PUSH_SET", 4},
    {5, "OP_PUSH_SET_SHIFTED", 5},
    {6, "OP_PUSH_SUBSTRING", 8},
    {7, "OP_PUSH_REF_SET", 6},
    {8, "OP_PUSH_REF_SET_SHIFTED", 7},
    {9, "OP_PUSH_REF_SUBSTRING", 10},
    {10, "OP_PUSH_LIST_SET", 4},
    {11, "OP_PUSH_LIST_SET_SHIFTED", 5},
    {12, "OP_PUSH_LIST_SUBSTRING", 8},
    {13, "OP_PUSH_REF_LIST_SET", 6},
    {14, "OP_PUSH_REF_LIST_SET_SHIFTED", 7},
    {15, "OP_PUSH_REF_LIST_SUBSTRING", 10},
    {16, "OP_PUSH_TEMPLATE_SET", 4},
    {17, "OP_PUSH_TEMPLATE_SET_SHIFTED", 5},
    {18, "OP_PUSH_TEMPLATE_SUBSTRING", 8},
    {19, "OP_PUSH_SET_DEFAULT", 4},
    {20, "OP_PUSH_SET_SHIFTED_DEFAULT", 5},
    {21, "OP_PUSH_SUBSTRING_DEFAULT", 8},
    {22, "OP_PUSH_TEMPLATE_REF_SET", 6},
    {23, "OP_PUSH_TEMPLATE_REF_SET_SHIFTED", 7},
    {24, "OP_PUSH_TEMPLATE_REF_SUBSTRING", 10},
    {25, "OP_PUSH_PART", 9},
    {26, "OP_PUSH_REF_PART", 11},
    {27, "OP_PUSH_LIST_PART", 9},
    {28, "OP_PUSH_REF_LIST_PART", 11},
    {29, "OP_PUSH_TEMPLATE_PART", 9},
    {30, "OP_PUSH_LIST_PART_DEFAULT", 8},
    {31, "OP_TEXT_TO_VALUE", 2},
    {32, "OP_EQ_CELL", 1},
    {33, "OP_NE_CELL", 1},
    {34, "OP_EQ_STR", 1},
    {35, "OP_NE_STR", 1},
    {36, "OP_SET_SUP_NZ", 1},
    {37, "OP_SET_SUB_NZ", 1},
    {38, "OP_SET_SUPEQ_NZ", 1},
    {39, "OP_SET_SUBEQ_NZ", 1},
    {40, "OP_SET_NOT_SUP_NZ", 1},
    {41, "OP_SET_NOT_SUB_NZ", 1},
    {42, "OP_SET_NOT_SUPEQ_NZ", 1},
    {43, "OP_SET_NOT_SUBEQ_NZ", 1},
    {44, "OP_SET_SUP", 1},
    {45, "OP_SET_SUB", 1},
    {46, "OP_SET_SUPEQ", 1},
    {47, "OP_SET_SUBEQ", 1},
    {48, "OP_SET_NOT_SUP", 1},
    {49, "OP_SET_NOT_SUB", 1},
    {50, "OP_SET_NOT_SUPEQ", 1},
    {51, "OP_SET_NOT_SUBEQ", 1},
    {52, "OP_GT_INT", 1},
    {53, "OP_LT_INT", 1},
    {54, "OP_GE_INT", 1},
    {55, "OP_LE_INT", 1},
    {56, "OP_CALL_SUB", -3},
    {57, "OP_GT_STR", 1},
    {58, "OP_LT_STR", 1},
    {59, "OP_GE_STR", 1},
    {60, "OP_LE_STR", 1},
    {61, "OP_NOT", 1},
    {62, "OP_AND", 1},
    {63, "OP_OR", 1},
    {64, "OP_EQ_CELL_JF", 3},
    {65, "OP_NE_CELL_JF", 3},
    {66, "OP_EQ_STR_JF", 3},
    {67, "OP_NE_STR_JF", 3},
    {68, "OP_SET_SUP_NZ_JF", 3},
    {69, "OP_SET_SUB_NZ_JF", 3},
    {70, "OP_SET_SUPEQ_NZ_JF", 3},
    {71, "OP_SET_SUBEQ_NZ_JF", 3},
    {72, "OP_SET_NOT_SUP_NZ_JF", 3},
    {73, "OP_SET_NOT_SUB_NZ_JF", 3},
    {74, "OP_SET_NOT_SUPEQ_NZ_JF", 3},
    {75, "OP_SET_NOT_SUBEQ_NZ_JF", 3},
    {76, "OP_SET_SUP_JF", 3},
    {77, "OP_SET_SUB_JF", 3},
    {78, "OP_SET_SUPEQ_JF", 3},
    {79, "OP_SET_SUBEQ_JF", 3},
    {80, "OP_SET_NOT_SUP_JF", 3},
    {81, "OP_SET_NOT_SUB_JF", 3},
    {82, "OP_SET_NOT_SUPEQ_JF", 3},
    {83, "OP_SET_NOT_SUBEQ_JF", 3},
    {84, "OP_GT_INT_JF", 3},
    {85, "OP_LT_INT_JF", 3},
    {86, "OP_GE_INT_JF", 3},
    {87, "OP_LE_INT_JF", 3},
    {88, "OP_CALL_SUB_JF", -5},
    {89, "OP_OR_JF", 3},
    {90, "OP_NOT_JF", 3},
    {91, "OP_GT_STR_JF", 3},
    {92, "OP_LT_STR_JF", 3},
    {93, "OP_GE_STR_JF", 3},
    {94, "OP_LE_STR_JF", 3},
    {95, "OP_INVALID", 0},
    {96, "OP_EQ_CELL_JT", 3},
    {97, "OP_NE_CELL_JT", 3},
    {98, "OP_EQ_STR_JT", 3},
    {99, "OP_NE_STR_JT", 3},
    {100, "OP_SET_SUP_NZ_JT", 3},
    {101, "OP_SET_SUB_NZ_JT", 3},
    {102, "OP_SET_SUPEQ_NZ_JT", 3},
    {103, "OP_SET_SUBEQ_NZ_JT", 3},
    {104, "OP_SET_NOT_SUP_NZ_JT", 3},
    {105, "OP_SET_NOT_SUB_NZ_JT", 3},
    {106, "OP_SET_NOT_SUPEQ_NZ_JT", 3},
    {107, "OP_SET_NOT_SUBEQ_NZ_JT", 3},
    {108, "OP_SET_SUP_JT", 3},
    {109, "OP_SET_SUB_JT", 3},
    {110, "OP_SET_SUPEQ_JT", 3},
    {111, "OP_SET_SUBEQ_JT", 3},
    {112, "OP_SET_NOT_SUP_JT", 3},
    {113, "OP_SET_NOT_SUB_JT", 3},
    {114, "OP_SET_NOT_SUPEQ_JT", 3},
    {115, "OP_SET_NOT_SUBEQ_JT", 3},
    {116, "OP_GT_INT_JT", 3},
    {117, "OP_LT_INT_JT", 3},
    {118, "OP_GE_INT_JT", 3},
    {119, "OP_LE_INT_JT", 3},
    {120, "OP_CALL_SUB_JT", -5},
    {121, "OP_AND_JT", 3},
    {122, "OP_NOT_JT", 3},
    {123, "OP_GT_STR_JT", 3},
    {124, "OP_LT_STR_JT", 3},
    {125, "OP_GE_STR_JT", 3},
    {126, "OP_LE_STR_JT", 3},
    {127, "OP_INVALID", 0},
    {128, "OP_ADD_INT", 1},
    {129, "OP_SUB_INT", 1},
    {130, "OP_MUL_INT", 1},
    {131, "OP_DIV_INT", 1},
    {132, "OP_NEG_INT", 1},
    {133, "OP_SET_COMPLEMENT", 1},
    {134, "OP_SET_INTERSECT", 1},
    {135, "OP_SET_UNION", 1},
    {136, "OP_CONCAT_STRINGS", 1},
    {137, "OP_MATH", 2},
    {138, "OP_PUSH_REF_SET_DEFAULT", 6},
    {139, "OP_PUSH_REF_SET_SHIFTED_DEFAULT", 7},
    {140, "OP_PUSH_REF_SUBSTRING_DEFAULT", 10},
    {141, "OP_PUSH_PART_DEFAULT", 9},
    {142, "OP_PUSH_TEMPLATE_REF_PART", 11},
    {143, "OP_PUSH_REF_PART_DEFAULT", 11},
    {144, "OP_STORE_SET_MASKED", 3},
    {145, "OP_STORE_SET_MASKED_SHIFTED", 4},
    {146, "OP_STORE_SUBSTRING", 8},
    {147, "OP_HOST_REQUEST", -3},
    {148, "OP_CALL_LIST", -3},
    {149, "OP_STORE_TEMPLATE_SET_MASKED", 3},
    {150, "OP_STORE_TEMPLATE_SET_MASKED_SHIFTED", 4},
    {151, "OP_STORE_TEMPLATE_SUBSTRING", 8},
    {152, "OP_RESOLVE_REF", 1},
    {153, "OP_INVALID", 0},
    {154, "OP_INVALID", 0},
    {155, "OP_INVALID", 0},
    {156, "OP_INVALID", 0},
    {157, "OP_INVALID", 0},
    {158, "OP_INVALID", 0},
    {159, "OP_SHORT_TO_INT", 1},
    {160, "OP_RETURN_SUB", 1},
    {161, "OP_RESTORE_BASE", 1},
    {162, "OP_END_CONDITION", 1},
    {163, "OP_END", 1},
    {164, "OP_INVALID", 0},
    {165, "OP_INVALID", 0},
    {166, "OP_INVALID", 0},
    {167, "OP_INVALID", 0},
    {168, "OP_EQ_FLOAT", 1},
    {169, "OP_NE_FLOAT", 1},
    {170, "OP_GT_FLOAT", 1},
    {171, "OP_LT_FLOAT", 1},
    {172, "OP_GE_FLOAT", 1},
    {173, "OP_LE_FLOAT", 1},
    {174, "OP_EQ_DOUBLE", 1},
    {175, "OP_NE_DOUBLE", 1},
    {176, "OP_GT_DOUBLE", 1},
    {177, "OP_LT_DOUBLE", 1},
    {178, "OP_GE_DOUBLE", 1},
    {179, "OP_LE_DOUBLE", 1},
    {180, "OP_STORE_PART", 9},
    {181, "OP_STORE_TEMPLATE_PART", 9},
    {182, "OP_TEXT_SUBSTITUTE", 2},
    {183, "OP_ARRAY_CONVERT", 7},
    {184, "OP_EQ_FLOAT_JT", 3},
    {185, "OP_NE_FLOAT_JT", 3},
    {186, "OP_GT_FLOAT_JT", 3},
    {187, "OP_LT_FLOAT_JT", 3},
    {188, "OP_GE_FLOAT_JT", 3},
    {189, "OP_LE_FLOAT_JT", 3},
    {190, "OP_EQ_DOUBLE_JT", 3},
    {191, "OP_NE_DOUBLE_JT", 3},
    {192, "OP_GT_DOUBLE_JT", 3},
    {193, "OP_LT_DOUBLE_JT", 3},
    {194, "OP_GE_DOUBLE_JT", 3},
    {195, "OP_LE_DOUBLE_JT", 3},
    {196, "OP_VALUE_TO_BYTES", 2},
    {197, "OP_REF_ARRAY_TO_TEXT", 7},
    {198, "OP_ARRAY_TIMES_MATRIX", 5},
    {199, "OP_ARRAY_TO_TEXT", 5},
    {200, "OP_EQ_FLOAT_JF", 3},
    {201, "OP_NE_FLOAT_JF", 3},
    {202, "OP_GT_FLOAT_JF", 3},
    {203, "OP_LT_FLOAT_JF", 3},
    {204, "OP_GE_FLOAT_JF", 3},
    {205, "OP_LE_FLOAT_JF", 3},
    {206, "OP_EQ_DOUBLE_JF", 3},
    {207, "OP_NE_DOUBLE_JF", 3},
    {208, "OP_GT_DOUBLE_JF", 3},
    {209, "OP_LT_DOUBLE_JF", 3},
    {210, "OP_GE_DOUBLE_JF", 3},
    {211, "OP_LE_DOUBLE_JF", 3},
    {212, "OP_BYTES_TO_VALUE", 2},
    {213, "OP_MATRIX_CHAIN", 15},
    {214, "OP_MATRIX_LOOKUP", 15},
    {215, "OP_MATRIX_TIMES_ARRAY", 5},
    {216, "OP_ADD_FLOAT", 1},
    {217, "OP_SUB_FLOAT", 1},
    {218, "OP_MUL_FLOAT", 1},
    {219, "OP_DIV_FLOAT", 1},
    {220, "OP_NEG_FLOAT", 1},
    {221, "OP_ADD_DOUBLE", 1},
    {222, "OP_SUB_DOUBLE", 1},
    {223, "OP_MUL_DOUBLE", 1},
    {224, "OP_DIV_DOUBLE", 1},
    {225, "OP_NEG_DOUBLE", 1},
    {226, "OP_REF_INTERN_KEY", 7},
    {227, "OP_INTERN_KEY", 5},
    {228, "OP_FLOAT_TO_INT", 1},
    {229, "OP_DOUBLE_TO_INT", 1},
    {230, "OP_FLOAT_TO_DOUBLE", 1},
    {231, "OP_DOUBLE_TO_FLOAT", 1},
    {232, "OP_INT_TO_FLOAT", 1},
    {233, "OP_INT_TO_DOUBLE", 1},
    {234, "OP_INTERN_KEY_LITERAL", 4},
    {235, "OP_ARRAY_REDUCE", 4},
    {236, "OP_ARRAY_DOT", 11},
    {237, "OP_ARRAY_ARITH", 14},
    {238, "OP_PUSH_REF_LENGTH", 7},
    {239, "OP_REF_VALUE_NAMES", 9},
    {240, "OP_PUSH_VAR_FIELD1", 2},
    {241, "OP_PUSH_LENGTH", 5},
    {242, "OP_VALUE_NAMES", 7},
    {243, "OP_PUSH_VAR_REF", 2},
    {244, "OP_TEXT_TO_NUMBER", 2},
    {245, "OP_NUMBER_TO_TEXT", 2},
    {246, "OP_PUSH_SEQUENCE_COUNT", 1},
    {247, "OP_ARRAY_GATHER", 10},
    {248, "OP_ARRAY_MAKE", 10},
    {249, "OP_ARRAY_PRUNE", 4},
    {250, "OP_SEQ_EQ", 3},
    {251, "OP_SEQ_EQ_JF", 5},
    {252, "OP_SEQ_EQ_JT", 5},
    {253, "OP_PUSH_FILLED_TEXT", 5},
    {254, "OP_PUSH_RUN_INFO", 2},
    {255, "OP_INVALID", 0},
};

}  // namespace

// Indexes the table by number, which gives the right entry only while entry n sits at index n; the
// table test walks all 256 entries to hold that order.
const OpcodeInfo& opcode_info(int number) {
  // The check must come before the lookup: passing on the -1 that opcode_number() gives for an
  // unknown name throws here instead of reading in front of the array.
  if (number < 0 || number > 255) throw std::invalid_argument("opcode number " + std::to_string(number) + " is not 0-255");
  return kOpcodes[number];
}

// Looks the name up in a map that the first call builds from the table and later calls reuse. A
// miss is a plain -1 rather than an exception, so that emit() can word its own message and the
// tests can ask for forms that do not exist, such as OP_AND_JF.
int opcode_number(const std::string& name) {
  static const std::map<std::string, int> by_name = [] {
    std::map<std::string, int> m;
    for (const OpcodeInfo& info : kOpcodes) {
      // The undefined entries all share one name, and emplace() would keep the first of them,
      // number 95. Leaving them out makes that name unknown, so an undefined opcode cannot be
      // written by name.
      if (info.length != 0) m.emplace(info.name, info.number);
    }
    return m;
  }();
  auto it = by_name.find(name);
  return it == by_name.end() ? -1 : it->second;
}

// Works from the opcode word, and for a variable-length opcode from the count word too. It does
// not check that the operands themselves lie inside the code; a caller that reads them compares
// pos plus the result with the size, as listing() does.
int instruction_length(const std::vector<int32_t>& code, size_t pos) {
  if (pos >= code.size()) throw std::invalid_argument("instruction position " + std::to_string(pos) + " past the code");
  const int32_t opcode = code[pos];
  // An arbitrary data word may stand here, so the range is tested before the word is used as a
  // table index.
  if (opcode < 0 || opcode > 255) return 0;
  const int length = kOpcodes[opcode].length;
  if (length >= 0) return length;
  // A table length of -3 puts the count two words after the opcode, -5 four words after it.
  const size_t count_at = pos + static_cast<size_t>(-length) - 1;
  if (count_at >= code.size()) throw std::invalid_argument("count word of the instruction at " + std::to_string(pos) + " past the code");
  // The high half of the count word is dropped: 0x10002 counts as 2, so a k = 3 instruction has 5
  // words. The low half is signed: 0xFFFF counts as -1 and gives 2, so damaged code can yield a
  // result below k, even zero or less.
  return -length + static_cast<int16_t>(code[count_at] & 0xFFFF);
}

// The value stays 0 and is not read: put() tests the label first and takes a non-empty one as the
// sign that the word is to be resolved later.
Operand to(const std::string& label) {
  Operand operand(0);
  operand.label = label;
  return operand;
}

// The left list comes in by value and becomes the result, so neither argument of the caller
// changes. Order matters, since emit() assigns operands to w1, w2 and so on by their place in the
// list.
Operands operator+(Operands a, const Operands& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The values are passed through as given, with no check that they suit the mode bits.
Operands text_position(int32_t mode, int32_t start, int32_t start_aux, int32_t length, int32_t length_aux) {
  return {mode, start, start_aux, length, length_aux};
}

// The source sits in the low two bits, so it must be 0-3 or it would run into the number type.
// Type 2 with source 1 gives 2 * 4 + 1 = 9: an int32 element whose start is popped.
int32_t part_selector(int number_type, int from) { return number_type * 4 + from; }

// Middle and type have two bits each and must be 0-3 to keep the fields apart; nothing here checks
// it. Kind 0, middle 1, type 2 gives 6, and kind 7 alone gives 112.
int32_t array_word(int kind, int middle, int type) { return kind * 16 + middle * 4 + type; }

namespace {

// The size must not exceed the 32 bytes of a cell; the largest value passed by the callers below
// is a double of 8 bytes.
Cell cell_of(const void* value, size_t size) {
  // The empty braces zero the whole cell, so the bytes behind a short value are defined and equal
  // values give equal cells.
  Cell cell{};
  // Little-endian host: the bytes of the value are its stored form.
  std::memcpy(cell.data(), value, size);
  return cell;
}

}  // namespace

// For -2 the cell starts FE FF FF FF and 28 zero bytes follow: the sign is not extended past the
// value's own four bytes.
Cell int_cell(int32_t v) { return cell_of(&v, sizeof v); }
Cell short_cell(int16_t v) { return cell_of(&v, sizeof v); }
Cell float_cell(float v) { return cell_of(&v, sizeof v); }
Cell double_cell(double v) { return cell_of(&v, sizeof v); }
// Takes the eight 32-bit words apart by shifts instead of copying memory, so the byte order does
// not depend on the host.
Cell set_cell(const Set& s) {
  Cell cell{};
  for (size_t w = 0; w < 8; ++w) {
    // Byte b of word w goes to cell byte 4 * w + b, lowest byte first: 0x80000000 in word 7 puts
    // 0x80 into byte 31, the last one.
    for (size_t b = 0; b < 4; ++b) cell[4 * w + b] = static_cast<uint8_t>(s[w] >> (8 * b));
  }
  return cell;
}
// The cell for false is the same as an all-zero cell.
Cell truth_cell(bool v) {
  Cell cell{};
  cell[0] = v ? 0xFF : 0x00;
  return cell;
}

// ---- Constant pools ----------------------------------------------------------

PoolRef ConstantPools::constant_cell(const Cell& cell) {
  // The size before the append is the number of the new element. Equal cells are not merged: each
  // call adds one, so numbers already written into code stay valid.
  const int32_t element = static_cast<int32_t>(cells_.size());
  cells_.push_back(cell);
  // The split keeps the index within 0-32767, which fits its signed 16 bits: element 32767 is (0,
  // 32767) and element 32768 is (1, 0).
  return {static_cast<int16_t>(element / 32768), static_cast<int16_t>(element % 32768), element};
}

PoolRef ConstantPools::string_constant(const Bytes& text) {
  // The length is stored as a signed 16-bit number, which ends at 32767. The check runs before any
  // row is added, so a refused string leaves the pool as it was.
  if (text.size() > 32767) throw std::invalid_argument("string constant of " + std::to_string(text.size()) + " bytes");
  const int32_t first = static_cast<int32_t>(rows_.size());
  // The division rounds down before the 1 is added: 13 bytes take one row, 14 take two and 28 take
  // three. An empty string still has a row for its length, and a length that is a multiple of 14
  // ends with a row of zeros.
  const size_t row_count = text.size() / 14 + 1;
  for (size_t r = 0; r < row_count; ++r) {
    // Starts from zeros, which leaves the length field of the later rows and the unused tail of
    // the last row at zero.
    StringRow row{};
    if (r == 0) {
      // Low byte first: a length of 300 is stored as 0x2C, 0x01.
      row[0] = static_cast<uint8_t>(text.size() & 0xFF);
      row[1] = static_cast<uint8_t>(text.size() >> 8);
    }
    // The second condition ends the copy inside the last row. Of 20 bytes, row 0 takes 0-13 and
    // row 1 takes 14-19, with eight zeros left behind them.
    for (size_t b = 0; b < 14 && 14 * r + b < text.size(); ++b) row[2 + b] = static_cast<uint8_t>(text[14 * r + b]);
    rows_.push_back(row);
  }
  // Only the first row is addressed. The others follow it directly in the pool, even where they
  // run over a segment boundary.
  return {static_cast<int16_t>(first / 32768), static_cast<int16_t>(first % 32768), first};
}

Bytes ConstantPools::cell_bytes() const {
  Bytes out;
  // The size is passed explicitly because cells contain zero bytes, which would end a plain C
  // string. Cell n starts at byte 32 * n of the result.
  for (const Cell& c : cells_) out.append(reinterpret_cast<const char*>(c.data()), c.size());
  return out;
}

Bytes ConstantPools::row_bytes() const {
  Bytes out;
  // Same explicit size for the same reason; row n starts at byte 16 * n.
  for (const StringRow& r : rows_) out.append(reinterpret_cast<const char*>(r.data()), r.size());
  return out;
}

// ---- Assembler -----------------------------------------------------------------

Assembler::Assembler(int32_t first_position, std::shared_ptr<ConstantPools> pools)
    : pools_(pools ? std::move(pools) : std::make_shared<ConstantPools>()), first_(first_position), base_(first_position) {
  // Must come before the padding is made: cast to size_t, a negative position would turn into a
  // huge word count.
  if (first_position < 0) throw std::invalid_argument("negative first code position");
  // With the padding in place an index into words_ is also a code position, so labels and fixups
  // need no correction. Jumps written before any begin_code() count from the first position, the
  // initial code base.
  words_.assign(static_cast<size_t>(first_position), 0);
}

// Moving the base affects only jumps written from here on. Earlier ones keep the base that put()
// recorded for them, even if their label is defined later.
int32_t Assembler::begin_code(const std::string& name) {
  base_ = position();
  if (!name.empty()) label(name);
  return base_;
}

// The name marks the place where the next word will be written. Several names may share one
// position, but a name can be bound only once for the whole code array, across all its codes and
// sub bodies.
void Assembler::label(const std::string& name) {
  if (name.empty()) throw std::invalid_argument("empty label");
  // emplace() leaves the first definition in place and reports the clash, so one lookup both tests
  // and inserts.
  if (!labels_.emplace(name, position()).second) throw std::invalid_argument("label \"" + name + "\" defined twice");
}

// Can be asked while code is still being written, but knows only the labels defined up to then;
// forward references are settled in words().
int32_t Assembler::label_position(const std::string& name) const {
  auto it = labels_.find(name);
  if (it == labels_.end()) throw std::invalid_argument("unknown label \"" + name + "\"");
  return it->second;
}

// Appends exactly one word unless it throws, so emit() can rely on word positions while it writes.
// The text in `where` opens the message of each fault, also of those found later in words().
void Assembler::put(const Operand& operand, WordKind kind, const std::string& where) {
  if (!operand.label.empty()) {
    // A plain word gives no rule for turning a position into a value, offset or absolute, so a
    // label there is refused.
    if (kind == WordKind::plain) {
      throw std::invalid_argument(where + ": label \"" + operand.label + "\" in a word that is neither a jump nor a sub-call target");
    }
    // The index is taken before the placeholder is appended, so it names that very word. The
    // current base is copied because begin_code() may have moved it by the time the label is
    // resolved.
    fixups_.push_back({words_.size(), operand.label, kind, base_, where});
    // The placeholder keeps all later positions right while the label's own position may still be
    // unknown.
    words_.push_back(0);
    return;
  }
  // Accepts the signed and the unsigned 32-bit range together, so both -32 and 0xFFFFFFFF pass
  // while 2^32 is refused. The operand is 64 bits wide so that this can still be told apart.
  if (operand.value < INT32_MIN || operand.value > int64_t{UINT32_MAX}) {
    throw std::invalid_argument(where + ": operand " + std::to_string(operand.value) + " does not fit a 32-bit word");
  }
  // Going through uint32_t keeps the bit pattern: 0xFFFFFFFF is stored as -1.
  words_.push_back(static_cast<int32_t>(static_cast<uint32_t>(operand.value)));
}

// All named instructions are written here. Name, form and operand counts are checked before the
// first word is appended; a misplaced label or an oversized value comes up in put(), when the
// opcode word is already there.
int32_t Assembler::emit(const std::string& name, const Operands& fixed, const Operands* params) {
  const int number = opcode_number(name);
  const int at = position();
  const std::string where = name + " at " + std::to_string(at);
  if (number < 0) throw std::invalid_argument("unknown opcode name " + name + " (undefined opcodes go through raw())");
  const OpcodeInfo& info = kOpcodes[number];
  const bool variable = info.length < 0;
  // A null params marks a call through op() or jump(). An empty parameter list from op_var() is
  // not null, so a variable-length instruction without parameters still gets its count word of 0.
  if (variable != (params != nullptr)) {
    throw std::invalid_argument(where + (variable ? ": variable-length, write it with op_var()" : ": fixed-length, write it with op()"));
  }
  // Operand words before the count word (variable) or all of them (fixed).
  const size_t expected = static_cast<size_t>(variable ? -info.length - 2 : info.length - 1);
  if (fixed.size() != expected) {
    throw std::invalid_argument(where + ": " + std::to_string(fixed.size()) + " operands given, " + std::to_string(expected) +
                                " expected");
  }
  // A reader takes the count as a signed 16-bit number, so 32768 parameters would be read as a
  // negative count.
  if (variable && params->size() > 32767) throw std::invalid_argument(where + ": more than 32767 parameters");

  // Which words take labels: w1 of every jump form, the sub-call targets.
  const std::string n = info.name;
  const bool jump_form = n.size() > 3 && (n.compare(n.size() - 3, 3, "_JF") == 0 || n.compare(n.size() - 3, 3, "_JT") == 0);
  // rfind() from position 0 tests for a prefix, so the plain form and both jumping forms match.
  // OP_CALL_LIST does not, and its first operand therefore takes no label.
  const bool sub_call = n.rfind("OP_CALL_SUB", 0) == 0;
  // In OP_CALL_SUB_JF the words are w1 jump, w2 plain, w3 target; in OP_CALL_SUB w1 is the target.
  // The jump test comes first because w1 means different things in the two forms.
  auto kind_of = [&](size_t word) {
    if (word == 1 && jump_form) return WordKind::jump;
    if (sub_call && word == (jump_form ? 3u : 1u)) return WordKind::target;
    return WordKind::plain;
  };

  words_.push_back(number);
  // Operand k stands in word k + 1, since word 0 is the opcode.
  for (size_t k = 0; k < fixed.size(); ++k) put(fixed[k], kind_of(k + 1), where);
  if (variable) {
    words_.push_back(static_cast<int32_t>(params->size()));
    for (const Operand& p : *params) put(p, WordKind::plain, where);
    // Set by op_var() instructions alone: a variable-length opcode written through raw() leaves
    // the flag unchanged.
    variable_length_ = true;
  }
  return at;
}

// The null parameter list makes emit() refuse variable-length opcodes.
int32_t Assembler::op(const std::string& name, const Operands& operands) { return emit(name, operands, nullptr); }

int32_t Assembler::op_var(const std::string& name, const Operands& fixed, const Operands& params) {
  return emit(name, fixed, &params);
}

// The cell goes into the pool first, because its place there supplies the operands. Two calls with
// equal cells add two cells.
int32_t Assembler::push_literal(const Cell& cell) {
  const PoolRef ref = constant_cell(cell);
  return op("OP_PUSH_LITERAL", {ref.segment, ref.index});
}

// The operands address the string's first row, from which a reader finds the length and the rest.
int32_t Assembler::push_string(const Bytes& text) {
  const PoolRef ref = string_constant(text);
  return op("OP_PUSH_STRING_LITERAL", {ref.segment, ref.index});
}

// Puts the label first so that it lands in w1, the word emit() resolves as an offset. The jumping
// sub calls are variable-length and have to be written with op_var() instead.
int32_t Assembler::jump(const std::string& name, const std::string& target, int32_t pop_count, const Operands& more) {
  return emit(name, Operands{to(target), pop_count} + more, nullptr);
}

// Bypasses the opcode table, so lengths and counts are not checked; put() still checks that each
// value fits 32 bits. The position in the message is worked out anew for each word.
void Assembler::raw(const std::vector<int64_t>& words) {
  for (int64_t w : words) put(Operand(w), WordKind::plain, "raw word at " + std::to_string(position()));
}

// Resolves into a copy and leaves the stored words and fixups alone, so it can be called
// repeatedly, with more code and labels added in between. A label that is never defined is
// reported here, not where it was used.
std::vector<int32_t> Assembler::words() const {
  std::vector<int32_t> out = words_;
  for (const Fixup& f : fixups_) {
    auto it = labels_.find(f.label);
    if (it == labels_.end()) throw std::invalid_argument(f.where + ": unknown label \"" + f.label + "\"");
    // A jump to a label at 21 from a code based at 14 becomes 7, while a sub-call target at 20
    // stays 20. A label in front of the base would give a negative offset.
    out[f.at] = f.kind == WordKind::jump ? it->second - f.base : it->second;
  }
  return out;
}

Bytes Assembler::bytes() const {
  Bytes out;
  for (int32_t w : words()) out += le32(w);
  return out;
}

// Goes through words(), so it throws when a label is still undefined.
std::string Assembler::listing() const {
  const std::vector<int32_t> code = words();
  std::multimap<int32_t, std::string> names;
  // Turns the map round, from position to name. Labels come in name order and a multimap keeps the
  // insertion order of equal keys, so names sharing a position are listed alphabetically.
  for (const auto& [name, at] : labels_) names.emplace(at, name);
  std::ostringstream out;
  // Starts behind the padding, whose zeros would otherwise be decoded as opcode 0.
  size_t pos = static_cast<size_t>(first_);
  while (pos < code.size()) {
    // Labels are looked up only where a line starts. One that falls inside a decoded instruction,
    // or behind the last word, is not shown.
    for (auto [it, end] = names.equal_range(static_cast<int32_t>(pos)); it != end; ++it) out << it->second << ":\n";
    // Right-aligns the position in six columns; the min() keeps the unsigned subtraction from
    // wrapping once a position has more digits.
    out << std::string(6 - std::min<size_t>(6, std::to_string(pos).size()), ' ') << pos << "  ";
    const int32_t opcode = code[pos];
    const int fixed = opcode >= 0 && opcode <= 255 ? kOpcodes[opcode].length : 0;
    size_t length = 0;
    if (fixed > 0) {
      length = static_cast<size_t>(fixed);
    } else if (fixed < 0 && pos + static_cast<size_t>(-fixed) <= code.size()) {
      // The condition above makes sure the count word is inside the code, so instruction_length()
      // does not throw here. A damaged count can give zero or less, such as -3 with k = 3; taking
      // at least 1 keeps the loop moving and prints the name alone.
      length = static_cast<size_t>(std::max(instruction_length(code, pos), 1));
    }
    if (length == 0 || pos + length > code.size()) {
      // An undefined opcode, or an instruction running past the end: the
      // word as it stands, and the listing goes on with the next word.
      out << "word " << opcode << "\n";
      ++pos;
      continue;
    }
    out << kOpcodes[opcode].name;
    for (size_t k = 1; k < length; ++k) out << ' ' << code[pos + k];
    out << '\n';
    pos += length;
  }
  return out.str();
}

}  // namespace fixture
