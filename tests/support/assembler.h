// The instruction assembler of the fixture builder: writes rule code as the
// 32-bit words of a unit's code array, from opcode names, operand words and
// labels, together with the unit's constant cells and string-constant rows.
//
// Its opcode table (number, name, length in words) is a transcription of the
// instruction set kept apart from the interpreter's own table, so that a
// misread length or operand layout shows up as a failing test instead of
// being mirrored into the code the tests run.
//
// Instruction format: word 0 is the opcode, the words after it (w1, w2, ...)
// its operands. A fixed-length opcode of n words takes n - 1 operands. A
// variable-length opcode has k fixed words, the last of which (word k - 1)
// holds the count c of parameter words that follow (k + c words in all):
// OP_CALL_SUB, OP_HOST_REQUEST and OP_CALL_LIST have k = 3, OP_CALL_SUB_JF
// and OP_CALL_SUB_JT k = 5. The assembler writes the count word itself.
//
// Positions are word indexes into the code array. A condition jump (w1 of
// every _JF and _JT form, and of OP_CALL_SUB_JF / OP_CALL_SUB_JT) is an
// offset from the code base, the start position of the code that contains
// it; a sub-call target (w1 of OP_CALL_SUB, w3 of OP_CALL_SUB_JF / _JT) is
// an absolute position, and it becomes the code base of the sub body. So a
// code and every sub body begin with begin_code(), and the jumps written
// after it count from there.
//
// Every fault of use (unknown opcode, wrong operand count, a label where a
// plain word belongs, an unknown or repeated label, a value that does not
// fit its word) throws std::invalid_argument naming the instruction.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/app_builder.h"

namespace fixture {

// ---- The opcode table ------------------------------------------------------

// length: n > 0 an instruction of n words; 0 an undefined opcode (named
// "OP_INVALID"); -k a variable-length instruction of k fixed words whose
// word k - 1 holds the parameter count in its low 16 bits, signed.
struct OpcodeInfo {
  int number;
  const char* name;
  int length;
};

// Entry `number` (0-255) of the table.
const OpcodeInfo& opcode_info(int number);
// The number of the opcode called `name`; -1 for an unknown name and for
// "OP_INVALID", which names thirteen undefined numbers.
int opcode_number(const std::string& name);

// The length in words of the instruction at `pos` of `code` as a code reader
// that applies the variable-length rule computes it: 0 for an undefined
// opcode or an opcode word outside 0-255, k + c for a variable-length one
// (c read from word k - 1, which must lie inside `code`).
int instruction_length(const std::vector<int32_t>& code, size_t pos);

// ---- Operands --------------------------------------------------------------

// One operand word: a number (anything from -2^31 to 2^32 - 1, stored as its
// 32 bits), or a label, allowed only in jump and sub-call target words.
struct Operand {
  Operand(int64_t v) : value(v) {}  // NOLINT: numbers are the common case
  int64_t value = 0;
  std::string label;
};
using Operands = std::vector<Operand>;

// A label operand: the labelled position, as the word it stands in needs it.
Operand to(const std::string& label);

// Operand lists put together, e.g. Operands{var, column} + text_position(...).
Operands operator+(Operands a, const Operands& b);

// Bits of the text-position mode word.
constexpr int32_t TEXT_POS_FROM_END = 0x01;
constexpr int32_t TEXT_POS_FIND_START = 0x02;
constexpr int32_t TEXT_POS_TO_END = 0x10;
constexpr int32_t TEXT_POS_FIND_END = 0x20;

// The five words of a text-position group, in their order: mode, start,
// start-aux, length, length-aux (the aux words are the literal indexes of
// the find modes, whose start and length words then hold the segments).
Operands text_position(int32_t mode, int32_t start, int32_t start_aux, int32_t length, int32_t length_aux);

// The selector word of the part instructions: number type t (0 substring,
// 1-4 int16, int32, float, double element) times 4, plus where start and
// length come from (0 both from the instruction, 1 start popped, 2 length
// popped, 3 both popped).
int32_t part_selector(int number_type, int from);

// A packed descriptor word of the array and matrix instructions:
// kind x 16 + middle x 4 + type (kind: source or destination kind or
// operand form; middle: operation, variant or mode; type: element type 0-3).
int32_t array_word(int kind, int middle, int type);

// ---- Constant cells and string constants -----------------------------------

using Cell = std::array<uint8_t, 32>;
using StringRow = std::array<uint8_t, 16>;

// A cell whose first bytes hold the value (little-endian) and the rest zero.
Cell int_cell(int32_t v);
Cell short_cell(int16_t v);
Cell float_cell(float v);
Cell double_cell(double v);
Cell set_cell(const Set& s);
Cell truth_cell(bool v);  // byte 0 0xFF or 0x00

// Where a constant lies: element (or first row) number `element` of its
// pool, addressed in code as (segment, index) = (element / 32768,
// element % 32768).
struct PoolRef {
  int16_t segment = 0;
  int16_t index = 0;
  int32_t element = 0;
};

// The constant cells and string constants of one unit, which every code
// array of the unit shares (a rules unit's condition and action code).
class ConstantPools {
 public:
  // Appends a constant cell / a string constant (bytes as stored, already
  // encoded as application text) and says where it lies. A string of n
  // bytes takes n / 14 + 1 rows of 16 bytes: the first holds the int16 byte
  // length in bytes 0-1, every row 14 text bytes in bytes 2-15 (the rest
  // zero); a reader copies all n / 14 + 1 rows, so they all exist.
  PoolRef constant_cell(const Cell& cell);
  PoolRef string_constant(const Bytes& text);

  const std::vector<Cell>& cells() const { return cells_; }
  const std::vector<StringRow>& rows() const { return rows_; }
  Bytes cell_bytes() const;  // 32 bytes per cell
  Bytes row_bytes() const;   // 16 bytes per row

 private:
  std::vector<Cell> cells_;
  std::vector<StringRow> rows_;
};

// ---- The assembler -----------------------------------------------------------

class Assembler {
 public:
  // words() is the whole code array from position 0; its first
  // `first_position` words are zero padding (the engines take a code start
  // of 0 as "no code", so compiled code starts at position 1 or later).
  // The constant pools are the assembler's own unless `pools` is given
  // (for instance another assembler's pools(), for a second code array of
  // the same unit).
  explicit Assembler(int32_t first_position = 1, std::shared_ptr<ConstantPools> pools = nullptr);

  // Starts a code (a condition, an action, a sub body): the jumps written
  // after it count from its position. Names the position when `name` is not
  // empty. Returns the position.
  int32_t begin_code(const std::string& name = "");
  // Names the current position.
  void label(const std::string& name);

  int32_t position() const { return static_cast<int32_t>(words_.size()); }
  int32_t code_base() const { return base_; }

  // One fixed-length instruction with its operand words w1 ... Returns its
  // position.
  int32_t op(const std::string& name, const Operands& operands = {});
  // One variable-length instruction: the fixed operands before the count
  // word, then the parameter words; the count word is params.size().
  int32_t op_var(const std::string& name, const Operands& fixed, const Operands& params = {});
  // A condition jump form: w1 the offset of `target`, w2 the pop count, then
  // `more` (the two variables of OP_SEQ_EQ_JF / _JT).
  int32_t jump(const std::string& name, const std::string& target, int32_t pop_count, const Operands& more = {});
  // Words as they stand: undefined opcodes, damaged or hand-made code.
  void raw(const std::vector<int64_t>& words);

  // Constants, through the pools (see ConstantPools).
  PoolRef constant_cell(const Cell& cell) { return pools_->constant_cell(cell); }
  PoolRef string_constant(const Bytes& text) { return pools_->string_constant(text); }
  // OP_PUSH_LITERAL of a new constant cell; OP_PUSH_STRING_LITERAL of a new
  // string constant. Return the instruction's position.
  int32_t push_literal(const Cell& cell);
  int32_t push_string(const Bytes& text);
  const std::shared_ptr<ConstantPools>& pools() const { return pools_; }

  // Output. words() and bytes() resolve the labels.
  std::vector<int32_t> words() const;
  Bytes bytes() const;  // words(), 4 little-endian bytes each
  const std::vector<Cell>& constant_cells() const { return pools_->cells(); }
  Bytes constant_bytes() const { return pools_->cell_bytes(); }
  const std::vector<StringRow>& string_rows() const { return pools_->rows(); }
  Bytes string_row_bytes() const { return pools_->row_bytes(); }

  int32_t label_position(const std::string& name) const;
  // True once a variable-length instruction was written (the generation and
  // analysis rules units hold none).
  bool uses_variable_length() const { return variable_length_; }

  // One line per instruction, decoded from words() by the opcode table
  // ("   12  OP_EQ_CELL_JF 7 0"), each label on a line of its own before its
  // position; for messages of failing tests.
  std::string listing() const;

 private:
  enum class WordKind { plain, jump, target };
  struct Fixup {
    size_t at;
    std::string label;
    WordKind kind;
    int32_t base;
    std::string where;
  };
  void put(const Operand& operand, WordKind kind, const std::string& where);
  int32_t emit(const std::string& name, const Operands& fixed, const Operands* params);

  std::vector<int32_t> words_;
  std::vector<Fixup> fixups_;
  std::map<std::string, int32_t> labels_;
  std::shared_ptr<ConstantPools> pools_;
  int32_t first_;
  int32_t base_;
  bool variable_length_ = false;
};

}  // namespace fixture
