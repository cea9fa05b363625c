// The matrix family, one table of cases per instruction group, run through
// the interpreter. Matrices are template cells of a step of one attribute:
// cell (row r, 0) holds the element type, first chunk, column count and row
// count, and its rows lie in the template chunks, each from a new chunk.
// The work buffers are exactly 64 bytes each, so that a write past one
// shows under the address sanitizer; list elements overwrite every buffer
// before they are read, as nested dictionary code may.
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "forest/key_table.h"
#include "forest/nodes.h"
#include "forest/paged_store.h"
#include "forest/tree_store.h"
#include "interpreter/arrays.h"
#include "interpreter/code_harness.h"
#include "interpreter/matrices.h"
#include "interpreter/references.h"
#include "runtime/template_table.h"
#include "runtime/text_numbers.h"

namespace codetest {
namespace {

using fixture::Assembler;
using fixture::Cell;
using fixture::Operands;
using fixture::array_word;

// Feeds small matrices and arrays to one instruction at a time and compares the bytes it leaves
// with hand-worked ones. A case goes through run_one, which lays its matrices into the template
// table, stores its input texts under their handles, assembles the instruction with an OP_END
// behind it and runs that. The check method then reads the string stack or the destination
// variable. Interpreter state is global and points into the fixture's own vectors, so check tears
// the fixture down and sets it up again before each case. A derived fixture adds tree nodes for
// the instruction that reaches its array through a reference.
constexpr int kBufferBytes = 64;

// Copies each value's bytes as they lie in memory, so expected results have the host's byte order.
// The helpers below name T outright, which fixes the element width whatever the literals look
// like.
template <typename T>
std::string packed(std::initializer_list<T> values) {
  std::string s;
  for (T v : values) s.append(reinterpret_cast<const char*>(&v), sizeof v);
  return s;
}
std::string i16(std::initializer_list<int16_t> v) { return packed<int16_t>(v); }
std::string i32(std::initializer_list<int32_t> v) { return packed<int32_t>(v); }
std::string f32(std::initializer_list<float> v) { return packed<float>(v); }
std::string f64(std::initializer_list<double> v) { return packed<double>(v); }

// Makes failures readable: bytes are grouped in pairs, so i16({6, 15}) shows as "0600 0f00" on a
// little-endian host.
std::string hex(const std::string& bytes) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Without the cast a char such as 0xEE could be negative, print as eight digits and be cut to
    // fit b.
    std::snprintf(b, sizeof b, "%02x", static_cast<uint8_t>(bytes[i]));
    if (i > 0 && i % 2 == 0) s += ' ';
    s += b;
  }
  return s;
}

// Stands in for list element reads. The map is static because read_text is installed as a plain
// function with no fixture to reach, so its entries outlive a case until TearDown clears them.
struct Lists {
  static inline std::map<std::pair<int, int16_t>, std::string> texts;
  static void read_text(int handle, int16_t element, int* len_out, char* dst) {
    for (char* b : {run.buffers.text_buffer, run.buffers.aux_text_buffer,
                    run.buffers.array_result_buffer, run.buffers.bulk_work_buffer}) {
      // The fill must come before the copy: dst may itself be one of these four buffers, and
      // filling afterwards would wipe out the text just delivered.
      std::memset(b, 0xEE, kBufferBytes);
    }
    // A lookup by find adds no entry for an absent element; such an element reads as length 0 and
    // nothing is copied to dst.
    const auto it = texts.find({handle, element});
    *len_out = it == texts.end() ? 0 : static_cast<int>(it->second.size());
    if (*len_out > 0) std::memcpy(dst, it->second.data(), it->second.size());
  }
};

// Takes the in-memory variable slots as they are and replaces just the list element read, so
// variables come from the harness while list texts come from Lists.
constexpr CodeOps kMatrixOps = make_code_ops(
    {code_swap, code_fetch, code_constant_cell, code_string_constant}, [] {
      VariableClassSlots v = memory_variable_class;
      v.list_element_text = Lists::read_text;
      return v;
    }());

constexpr int T16 = ARRAY_ELEM_INT16;
constexpr int T32 = ARRAY_ELEM_INT32;
constexpr int TF = ARRAY_ELEM_FLOAT;
constexpr int TD = ARRAY_ELEM_DOUBLE;

// A matrix: template row, element type, column count, rows (as packed
// bytes), and the row count the cell claims when it is not the rows given.
struct Matrix {
  // Index into the eight cells that lay allocates, so it must be 0 to 7.
  int row;
  int type;
  int columns;
  // A row may hold fewer bytes than its columns need: lay fills the rest with zeros, and cuts what
  // goes past the row's last chunk.
  std::vector<std::string> rows;
  std::optional<int> claimed_rows = std::nullopt;
};

// Inputs: variable operand (handle 100 + a) column b, or list (a, b).
struct Text {
  bool list;
  int a;
  int b;
  std::string bytes;
};
// The operand may be negative, since run_one adds 100: var(-101, 2, ...) stores its text under
// handle -1, where the default object cases find it.
Text var(int operand, int column, std::string bytes) { return {false, operand, column, std::move(bytes)}; }
Text lst(int handle, int element, std::string bytes) { return {true, handle, element, std::move(bytes)}; }

struct Case {
  const char* name;
  std::vector<Matrix> matrices;
  std::vector<Text> inputs;
  std::string op;
  Operands operands;
  std::string result = "";  // the pushed string, or the text of variable 3 column 1
  // Expected vm_cur_len in bytes, for example 6 for three int16 results; a negative value leaves
  // the length unchecked.
  int32_t cur_len = -1;
};

class MatrixTest : public CodeTest {
 protected:
  void SetUp() override {
    CodeTest::SetUp();
    // Assigning may move a vector's storage, so use_buffers has to follow to hand out the new
    // addresses.
    for (auto& b : buffers_) b.assign(kBufferBytes, '\0');
    use_buffers();
    ascii_.resize(256);
    for (int i = 0; i < 256; ++i) ascii_[static_cast<size_t>(i)] = static_cast<char>(i);
    tables.ascii_char_table = ascii_.data();
    keyword(KW_BLANK, " ");
    keyword(KW_DIGITS, "0123456789");
    keyword(KW_NUMBER_OVERFLOW, "OVF");
    keyword(KW_ARRAY_INDEX_MARK, ":");
    keyword(KW_ARRAY_ITEM_SEPARATOR, ",");
    // The table is filled in after the last keyword call, because each call may resize the three
    // vectors and so move the storage these pointers refer to.
    keyword_table_.count = static_cast<int32_t>(keyword_texts_.size());
    keyword_table_.texts = keyword_pointers_.data();
    keyword_table_.lengths = keyword_lengths_.data();
    tables.keyword_table = keyword_table_;
    run.step = StepValues{};
    run.step.attribute_count = 1;
    run.step.template_chunk_base = 1;  // chunk 0 belongs to no matrix
  }
  // Clears the global pointers into this fixture's vectors before the fixture goes away, and drops
  // the list texts, which would otherwise carry over into the next case. The base class is torn
  // down last.
  void TearDown() override {
    run.buffers.text_buffer = run.buffers.aux_text_buffer = nullptr;
    run.buffers.array_result_buffer = run.buffers.bulk_work_buffer = nullptr;
    tables.ascii_char_table = nullptr;
    tables.keyword_table = TextTable{};
    template_table = TemplateTableState{};
    run.step = StepValues{};
    Lists::texts.clear();
    CodeTest::TearDown();
  }
  void use_buffers() {
    run.buffers.text_buffer = buffers_[0].data();
    run.buffers.aux_text_buffer = buffers_[1].data();
    run.buffers.array_result_buffer = buffers_[2].data();
    run.buffers.bulk_work_buffer = buffers_[3].data();
  }
  void keyword(int n, const std::string& text) {
    // Keyword numbers are direct indexes, so the three vectors grow together to n + 1 entries;
    // numbers passed over keep an empty text of length 0.
    if (keyword_texts_.size() <= static_cast<size_t>(n)) {
      keyword_texts_.resize(static_cast<size_t>(n) + 1);
      keyword_pointers_.resize(static_cast<size_t>(n) + 1, "");
      keyword_lengths_.resize(static_cast<size_t>(n) + 1, 0);
    }
    keyword_texts_[static_cast<size_t>(n)] = text;
    // Each pointer is taken anew, not just the one for n: growing the vector can move the strings,
    // and a short string may keep its characters inside the moved object.
    for (size_t i = 0; i < keyword_texts_.size(); ++i) keyword_pointers_[i] = keyword_texts_[i].c_str();
    keyword_lengths_[static_cast<size_t>(n)] = static_cast<int32_t>(text.size());
  }

  // Lays the matrices into the template table: each row padded to whole
  // chunks, after one leading chunk.
  void lay(const std::vector<Matrix>& matrices) {
    // Eight empty cells exist whatever the case lays, so row 9 of the "no template cell" case lies
    // past the table. The single chunk assigned next is the leading one that
    // step.template_chunk_base skips.
    cells_.assign(8, TemplateCell{});
    chunks_.assign(1, TemplateChunk{});
    for (const Matrix& m : matrices) {
      const int size = number_bytes_width(m.type);
      // Chunks per row, rounded up: 3 int16 columns take 6 bytes and one chunk, 20 double columns
      // take 160 bytes and ten chunks.
      const size_t stride = (static_cast<size_t>(m.columns) * size + 15) / 16;
      // Relative to the chunk base of 1: the first matrix begins at chunk 1 of the vector and is
      // recorded as 0.
      const int first = static_cast<int>(chunks_.size()) - 1;  // after the step's chunk base
      for (const std::string& row : m.rows) {
        std::string padded = row;
        // Sizing the row to whole chunks keeps the 16-byte copies below inside the string.
        padded.resize(stride * 16, '\0');
        for (size_t c = 0; c < stride; ++c) {
          TemplateChunk chunk{};
          std::memcpy(chunk.bytes, padded.data() + 16 * c, 16);
          chunks_.push_back(chunk);
        }
      }
      // The claimed row count goes into the cell unchecked against the chunks laid, which lets a
      // case claim 30000 rows while one is present.
      cells_[static_cast<size_t>(m.row)] =
          TemplateCell{m.type, first, m.columns,
                       m.claimed_rows.value_or(static_cast<int>(m.rows.size()))};
    }
    // The pointers are taken once all chunks are appended, since push_back can move them. The
    // count 8 must agree with the number of cells assigned above.
    template_table.template_cells = AreaTable<TemplateCell>{cells_.data(), 8, false};
    template_table.template_chunks =
        AreaTable<TemplateChunk>{chunks_.data(), static_cast<int32_t>(chunks_.size()), false};
  }

  // Runs one case on a fixture that has just been set up. Inputs are added to whatever texts are
  // already there, so a second call needs TearDown and SetUp in between.
  void run_one(const Case& c) {
    lay(c.matrices);
    for (const Text& t : c.inputs) {
      if (t.list) {
        Lists::texts[{t.a, static_cast<int16_t>(t.b)}] = t.bytes;
      } else {
        variables.texts[{100 + t.a, static_cast<int16_t>(t.b)}] = t.bytes;
      }
    }
    Assembler a;
    // The lookup case with a broadcast column expects 3 twice, the value at row 0, column 2 of
    // kWide; this constant is that 2.
    a.constant_cell(fixture::int_cell(2));
    a.begin_code();
    a.op(c.op, c.operands);
    a.op("OP_END");
    load(a);
    seed({});
    frame_.resume_pos = frame_.code_base = 1;
    run_code(program_.data(), static_cast<int32_t>(program_.size()), &frame_, &kMatrixOps);
    // OP_END is the last word, so the position must end up at the end of the code. An instruction
    // that takes too many or too few operand words fails here even when its result bytes are
    // right.
    EXPECT_EQ(code_state.pos, static_cast<int32_t>(code_state.code.size())) << listing_;
  }

  // The result is the pushed string, or (for an instruction with a
  // destination) the text of variable 3 column 1.
  void check(const std::vector<Case>& cases, bool destination = false) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The test framework has already called SetUp once, hence this order; the framework's own
      // TearDown pairs with the SetUp of the last case. Both are virtual, so a derived fixture
      // rebuilds its state for each case too.
      TearDown();
      SetUp();
      run_one(c);
      if (destination) {
        // An instruction with a destination must leave nothing on the string stack.
        EXPECT_EQ(vm.vm_str_top, 0) << listing_;
        // The subscript creates an empty text when the instruction stored nothing, so a missing
        // store shows up as a difference from a non-empty expected result.
        EXPECT_EQ(hex(variables.texts[{103, 1}]), hex(c.result)) << listing_;
      } else {
        // A fatal check, because the next line reads element 0; when it fails, the remaining cases
        // of the table are not run.
        ASSERT_EQ(stack_strings().size(), 1u) << listing_;
        EXPECT_EQ(hex(stack_strings()[0]), hex(c.result)) << listing_;
      }
      if (c.cur_len >= 0) {
        EXPECT_EQ(vm.vm_cur_len, c.cur_len) << listing_;
      }
    }
  }

  std::vector<std::vector<char>> buffers_ = std::vector<std::vector<char>>(4);
  std::vector<char> ascii_;
  std::vector<std::string> keyword_texts_;
  std::vector<const char*> keyword_pointers_;
  std::vector<int32_t> keyword_lengths_;
  TextTable keyword_table_;
  std::vector<TemplateCell> cells_;
  std::vector<TemplateChunk> chunks_;
};

// A 2 x 3 int16 matrix in row 1, and a 3 x 2 one in row 2.
const Matrix kWide = {1, T16, 3, {i16({1, 2, 3}), i16({4, 5, 6})}};
const Matrix kTall = {2, T16, 2, {i16({1, 2}), i16({3, 4}), i16({5, 6})}};

// OP_MATRIX_TIMES_ARRAY / OP_ARRAY_TIMES_MATRIX: matrix row, array from
// variable 0 column 0 of type t.
Operands times(int row, int t) { return {row, array_word(0, 0, t), 0, 0}; }

// Each result is a row's sum of products, stored in the array's element type. With kWide and ones
// that is 1+2+3 = 6 and 4+5+6 = 15. Narrowing keeps the low 16 bits: 70000 becomes 70000 - 65536 =
// 4464. Floating sums lose their fraction, 2.75 giving 2, and 1e300 gives INT32_MIN. The claimed
// 30000 rows would need 60000 bytes, so the result stops at 64: one 10 and 31 zeros.
TEST_F(MatrixTest, MatrixTimesArray) {
  check({
      {"row sums", {kWide}, {var(0, 0, i16({1, 1, 1}))}, "OP_MATRIX_TIMES_ARRAY", times(1, T16), i16({6, 15})},
      {"int16 with int16 in 16 bits", {{1, T16, 1, {i16({300})}}}, {var(0, 0, i16({300}))},
       "OP_MATRIX_TIMES_ARRAY", times(1, T16), i16({static_cast<int16_t>(90000 - 65536)})},
      {"an int32 sum stored in an int16 array", {{1, T32, 1, {i32({70000})}}}, {var(0, 0, i16({1}))},
       "OP_MATRIX_TIMES_ARRAY", times(1, T16), i16({4464})},
      {"a float sum truncated into int32", {{1, TF, 2, {f32({1.5f, 1.25f})}}}, {var(0, 0, i32({1, 1}))},
       "OP_MATRIX_TIMES_ARRAY", times(1, T32), i32({2})},
      {"a double sum rounded into float", {{1, TD, 1, {f64({0.1})}}}, {var(0, 0, f32({1.0f}))},
       "OP_MATRIX_TIMES_ARRAY", times(1, TF), f32({0.1f})},
      {"an out-of-range sum into int32", {{1, TD, 1, {f64({1e300})}}}, {var(0, 0, i32({1}))},
       "OP_MATRIX_TIMES_ARRAY", times(1, T32), i32({INT32_MIN})},
      {"a short array uses its elements only", {kWide}, {var(0, 0, i16({10}))}, "OP_MATRIX_TIMES_ARRAY",
       times(1, T16), i16({10, 40})},
      {"rows the chunks do not hold are zero; results cut to a work buffer",
       {{1, T16, 1, {i16({5})}, 30000}}, {var(0, 0, i16({2}))}, "OP_MATRIX_TIMES_ARRAY", times(1, T16),
       i16({10}) + std::string(62, '\0')},
      {"negative counts are no rows", {{1, T16, 3, {i16({1, 2, 3})}, -4}}, {var(0, 0, i16({1}))},
       "OP_MATRIX_TIMES_ARRAY", times(1, T16), ""},
      {"an element type outside 0-3", {{1, 7, 1, {i16({1})}}}, {var(0, 0, i16({1}))}, "OP_MATRIX_TIMES_ARRAY",
       times(1, T16), ""},
      {"no template cell", {}, {var(0, 0, i16({1}))}, "OP_MATRIX_TIMES_ARRAY", times(9, T16), ""},
  });
}

// Here the result has the matrix's element type and one element per column: 1*1 + 2*10 = 21. The
// point of truncation differs by type. For an int16 matrix and a float array the running sum is
// cut at each row: 4.5 gives 4, then 8.5 gives 8, where one cut at the end would give 9. For int32
// with double each product is cut: 4 + (-1) = 3, where cutting the running sum would give 2. Of 20
// double columns, 8 fit in 64 bytes.
TEST_F(MatrixTest, ArrayTimesMatrix) {
  check({
      {"int16 array times int32 matrix", {{1, T32, 3, {i32({1, 2, 3}), i32({10, 20, 30})}}},
       {var(0, 0, i16({1, 2}))}, "OP_ARRAY_TIMES_MATRIX", times(1, T16), i32({21, 42, 63})},
      {"int16 matrix, int32 array cut to 16 bits", {{1, T16, 1, {i16({2})}}}, {var(0, 0, i32({65537}))},
       "OP_ARRAY_TIMES_MATRIX", times(1, T32), i16({2})},
      {"int16 matrix, float array: truncated at every row", {{1, T16, 1, {i16({3}), i16({3})}}},
       {var(0, 0, f32({1.5f, 1.5f}))}, "OP_ARRAY_TIMES_MATRIX", times(1, TF), i16({8})},
      {"int32 matrix, double array: each product truncated", {{1, T32, 1, {i32({3}), i32({-3})}}},
       {var(0, 0, f64({1.5, 0.5}))}, "OP_ARRAY_TIMES_MATRIX", times(1, TD), i32({3})},
      {"float matrix, int32 array", {{1, TF, 2, {f32({0.5f, 1.5f})}}}, {var(0, 0, i32({3}))},
       "OP_ARRAY_TIMES_MATRIX", times(1, T32), f32({1.5f, 4.5f})},
      {"double matrix", {{1, TD, 2, {f64({0.5, 1.0})}}}, {var(0, 0, i16({4}))}, "OP_ARRAY_TIMES_MATRIX",
       times(1, T16), f64({2.0, 4.0})},
      {"rows beyond the array are not used", {kTall}, {var(0, 0, i16({1}))}, "OP_ARRAY_TIMES_MATRIX",
       times(2, T16), i16({1, 2})},
      {"columns cut to a work buffer", {{1, TD, 20, {f64({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})}}},
       {var(0, 0, i16({1}))}, "OP_ARRAY_TIMES_MATRIX", times(1, T16), f64({1, 2, 3, 4, 5, 6, 7, 8})},
      {"an element type outside 0-3", {{1, -1, 1, {i16({1})}}}, {var(0, 0, i16({1}))}, "OP_ARRAY_TIMES_MATRIX",
       times(1, T16), ""},
  });
}

// OP_MATRIX_LOOKUP: destination variable 3 column 1; row indexes (form,
// X, Y); column-index operand; matrix row.
Operands lookup(int type, int row_form, int64_t x, int64_t y, const Operands& columns, int matrix) {
  // The form is stored from bit 4 upward, hence the factor 16.
  return Operands{array_word(0, 0, type), 3, 1, row_form * 16, x, y} + columns + Operands{matrix};
}
Operands operand(int form, int64_t x = 0, int64_t y = 0, int64_t z = 0, int64_t u = 0) {
  // Seven words long whatever the form, with unused ones zero. The matrix row that lookup and
  // chain append is found by its position, so a change of this length would shift it.
  return {form * 16, x, y, z, u, 0, 0};
}

// Index arrays are taken pairwise: (0,2) gives 3, (1,0) gives 4 and (5,0) lies outside and gives
// 0. Each index has its own bound, so (2,2) in the 3 x 2 matrix is 0 although row 2 exists. Row
// form 3 with X = 2 stands for two zero row indexes. In the list case reading the columns
// overwrites the work buffers, so the row indexes must outlast that read to give (1,2) = 6 and
// (0,1) = 2.
TEST_F(MatrixTest, LookupByRowAndColumn) {
  check({
      {"pairs outside give 0", {kWide}, {var(0, 0, i16({0, 1, 5})), var(1, 0, i16({2, 0, 0}))},
       "OP_MATRIX_LOOKUP", lookup(T16, 0, 0, 0, operand(0, 1, 0), 1), i16({3, 4, 0}), 6},
      {"a tall matrix bounds rows and columns apart", {kTall},
       {var(0, 0, i16({2, 2, 0, -1})), var(1, 0, i16({1, 2, 1, 0}))}, "OP_MATRIX_LOOKUP",
       lookup(T16, 0, 0, 0, operand(0, 1, 0), 2), i16({6, 0, 2, 0})},
      {"a wide matrix too", {kWide}, {var(0, 0, i16({1, 2})), var(1, 0, i16({2, 0}))}, "OP_MATRIX_LOOKUP",
       lookup(T16, 0, 0, 0, operand(0, 1, 0), 1), i16({6, 0})},
      {"zero row indexes and a broadcast column", {kWide}, {}, "OP_MATRIX_LOOKUP",
       lookup(T16, 3, 2, 0, operand(3, 0, 0, 0, 0), 1), i16({3, 3}), 4},
      {"the shorter index array counts", {kWide}, {var(0, 0, i16({1, 1, 1})), var(1, 0, i16({1}))},
       "OP_MATRIX_LOOKUP", lookup(T16, 0, 0, 0, operand(0, 1, 0), 1), i16({5})},
      {"column indexes from a list keep the row indexes", {kWide}, {var(0, 0, i16({1, 0})), lst(-2, 4, i16({2, 1}))},
       "OP_MATRIX_LOOKUP", lookup(T16, 0, 0, 0, operand(2, -2, 4), 1), i16({6, 2})},
      {"a matrix with more rows than chunks reads 0", {{1, T16, 2, {i16({7, 8})}, 100}},
       {var(0, 0, i16({0, 99})), var(1, 0, i16({1, 1}))}, "OP_MATRIX_LOOKUP",
       lookup(T16, 0, 0, 0, operand(0, 1, 0), 1), i16({8, 0})},
  }, true);
}

// OP_MATRIX_CHAIN: destination variable 3 column 1; matrix B row 2 (w5);
// index sequence; matrix A row 1 (w14).
Operands chain(const Operands& sequence) {
  return Operands{array_word(0, 0, 0), 3, 1, 0, 2, 0} + sequence + Operands{1};
}
const Matrix kA = {1, T16, 2, {i16({1, 1}), i16({0, 1})}};      // 2 states x 2 inputs
const Matrix kB = {2, T16, 3, {i16({0, 1, 5}), i16({1, 0, 1})}};  // 2 rows x 3 machines

// The first index picks a row of B as the starting states, and values that are not states of A
// become 0: 0,1,5 gives 0,1,0. Each later index picks a row of B as inputs, and every machine
// moves to A[state][input]. For indexes 0 then 1 the inputs are 1,0,1, so A[0][1] = 1, A[1][0] = 0
// and A[0][1] = 1. After a first index without a row the machines start from 0,0,0, and the input
// 5, which has no column in A, leads to state 0.
TEST_F(MatrixTest, ChainRunsStateMachines) {
  check({
      {"one index: row of B, non-states 0", {kA, kB}, {var(0, 0, i16({0}))}, "OP_MATRIX_CHAIN",
       chain(operand(0, 0, 0)), i16({0, 1, 0}), 6},
      {"two indexes step through A", {kA, kB}, {var(0, 0, i16({0, 1}))}, "OP_MATRIX_CHAIN", chain(operand(0, 0, 0)),
       i16({1, 0, 1})},
      {"an index without a row in B leaves the states", {kA, kB}, {var(0, 0, i16({0, 7, -1}))}, "OP_MATRIX_CHAIN",
       chain(operand(0, 0, 0)), i16({0, 1, 0})},
      {"a first index without a row starts from 0", {kA, kB}, {var(0, 0, i16({9, 0}))}, "OP_MATRIX_CHAIN",
       chain(operand(0, 0, 0)), i16({1, 1, 0})},
      {"no index: all 0", {kA, kB}, {}, "OP_MATRIX_CHAIN", chain(operand(0, 0, 0)), i16({0, 0, 0}), 6},
      {"a broadcast form gives no index", {kA, kB}, {}, "OP_MATRIX_CHAIN", chain(operand(3, 0, 0, 0, 0)),
       i16({0, 0, 0})},
      {"the sequence from a list", {kA, kB}, {lst(-2, 1, i16({0, 1}))}, "OP_MATRIX_CHAIN", chain(operand(2, -2, 1)),
       i16({1, 0, 1})},
  }, true);
}

// OP_ARRAY_TO_TEXT: source, two words, element type.
Operands to_text(int source, int64_t p, int64_t q, int type) { return {source, p, q, type}; }

// Items are "index: value" with the original index kept, so 0,0,7,0,0 skips elements 1 and 3 but
// still shows both ends. Sources 0 to 4 are a variable, a list element, a template cell, and the
// default object's variable and list element; for the last two the word 77 has no effect and
// handle -1 is read. In the template case the column count 4 serves as a length in bytes, which
// makes two int16 elements.
TEST_F(MatrixTest, ArrayToText) {
  check({
      {"non-zero elements, the first and the last", {}, {var(0, 0, i16({0, 0, 7, 0, 0}))}, "OP_ARRAY_TO_TEXT",
       to_text(0, 0, 0, T16), "0: 0, 2: 7, 4: 0"},
      {"one element has no separator", {}, {var(0, 0, i16({5}))}, "OP_ARRAY_TO_TEXT", to_text(0, 0, 0, T16), "0: 5"},
      {"int32 with a sign", {}, {var(0, 0, i32({-3, 0}))}, "OP_ARRAY_TO_TEXT", to_text(0, 0, 0, T32), "0: -3, 1: 0"},
      {"a float within the tolerance counts as zero", {}, {var(0, 0, f32({0.0f, 1e-38f, 0.5f}))},
       "OP_ARRAY_TO_TEXT", to_text(0, 0, 0, TF), "0: 0, 2: 0.5"},
      {"doubles", {}, {var(0, 0, f64({0.0, -2.5}))}, "OP_ARRAY_TO_TEXT", to_text(0, 0, 0, TD), "0: 0, 1: -0.25e+1"},
      {"from a list element", {}, {lst(-2, 3, i16({0, 9}))}, "OP_ARRAY_TO_TEXT", to_text(1, -2, 3, T16), "0: 0, 1: 9"},
      {"from the default object", {}, {var(-101, 2, i16({4}))}, "OP_ARRAY_TO_TEXT", to_text(3, 77, 2, T16), "0: 4"},
      {"from the default object's list element", {}, {lst(-1, 2, i16({6}))}, "OP_ARRAY_TO_TEXT",
       to_text(4, 77, 2, T16), "0: 6"},
      // A template text: the cell's length is its bytes, its capacity 16.
      {"from a template cell", {{0, T16, 4, {i16({1, 2})}, 16}}, {}, "OP_ARRAY_TO_TEXT", to_text(2, 0, 0, T16),
       "0: 1, 1: 2"},
      {"an element type outside 0-3", {}, {var(0, 0, i16({5}))}, "OP_ARRAY_TO_TEXT", to_text(0, 0, 0, 4), ""},
      {"a source outside 0-4", {}, {var(0, 0, i16({5}))}, "OP_ARRAY_TO_TEXT", to_text(5, 0, 0, T16), ""},
  });
}

TEST_F(MatrixTest, ArrayTextEndsAtTheHeapRoomAndAtItsLimit) {
  run_one({"", {}, {var(0, 0, i16({1, 2, 3, 4, 5, 6}))}, "OP_ARRAY_TO_TEXT", to_text(0, 0, 0, T16)});
  ASSERT_EQ(stack_strings().size(), 1u);
  EXPECT_EQ(stack_strings()[0], "0: 1, 1: 2, 2: 3, 3: 4, 4: 5, 5: 6");
  TearDown();
  SetUp();
  // Twelve bytes hold exactly two items of six characters each, "0: 1, " and "1: 2, ", so the text
  // ends after a separator.
  set_heap(12);
  run_one({"", {}, {var(0, 0, i16({1, 2, 3, 4, 5, 6}))}, "OP_ARRAY_TO_TEXT", to_text(0, 0, 0, T16)});
  ASSERT_EQ(stack_strings().size(), 1u);
  EXPECT_EQ(stack_strings()[0], "0: 1, 1: 2, ");

  // 16384 int16 elements of 1: about 120,000 bytes of text, cut inside an
  // item at the longest text a length of 16 bits can give.
  TearDown();
  SetUp();
  // The input alone is 16384 * 2 = 32768 bytes, so the text limit and all four work buffers are
  // raised to that size before the run.
  tables.max_text_length = 32768;
  for (auto& b : buffers_) b.assign(32768, '\0');
  use_buffers();
  // More room than the complete text needs, so that the text limit and not the heap ends the
  // result.
  set_heap(200000);
  const std::vector<int16_t> ones(16384, 1);
  run_one({"", {}, {var(0, 0, std::string(reinterpret_cast<const char*>(ones.data()), 32768))},
           "OP_ARRAY_TO_TEXT", to_text(0, 0, 0, T16)});
  std::string full;
  // Builds the uncut text, without a separator after the last item, so that the result can be
  // compared with its leading part.
  for (int j = 0; j < 16384; ++j) full += std::to_string(j) + ": 1" + (j < 16383 ? ", " : "");
  ASSERT_EQ(stack_strings().size(), 1u);
  EXPECT_EQ(stack_strings()[0].size(), static_cast<size_t>(kArrayTextLimit));
  EXPECT_EQ(stack_strings()[0], full.substr(0, static_cast<size_t>(kArrayTextLimit)));
}

// The reference step of the reference family picks the node whose text the
// array is: a set holds node numbers in word 0 and word 1.
class RefArrayTextTest : public MatrixTest {
 protected:
  void SetUp() override {
    MatrixTest::SetUp();
    // Reference, tree, node and key state are global; they are emptied before the store is
    // initialised so that each case creates its two nodes from the same starting point.
    reset_reference_state();
    reset_tree_store();
    reset_node_state();
    reset_key_table();
    tree_state.node_area_base = kNodeRecordsPerPage;
    tree_state.set_area_base = kTreeSetsPerPage;
    tree_state.chunk_area_base = kStringChunksPerPage;
    // A failure here leaves this SetUp at once, before any node is made.
    ASSERT_EQ(init_tree_store(), 1);
    set_tree_store_marks(kNodeRecordsPerPage, kTreeSetsPerPage, kStringChunksPerPage, 0);
    int32_t reference = 0;
    make_node(&first_, 0, &reference);
    reference = 0;
    make_node(&second_, 0, &reference);
    // Word 0 holds the first node and word 1 the second, so a shift of 32 bits selects the second.
    // The set below, under handle -1 and column 4, is the one the default object case reads.
    variables.sets[{100, 0}] = ValueSet{{static_cast<uint32_t>(first_), static_cast<uint32_t>(second_)}};
    variables.sets[{-1, 4}] = ValueSet{{static_cast<uint32_t>(second_)}};
  }
  void TearDown() override {
    reset_tree_store();
    reset_node_state();
    reset_key_table();
    reset_reference_state();
    MatrixTest::TearDown();
  }
  int32_t first_ = 0;
  int32_t second_ = 0;
};

// The texts are keyed by the node numbers of the first SetUp, while check runs SetUp again for
// each case. The cases therefore rely on the resets making both nodes come out with the same
// numbers each time.
TEST_F(RefArrayTextTest, ReadsTheReferencedNodesArray) {
  // Texts are keyed by the node number as the handle; variable operand
  // -100 + n names handle n here.
  const std::vector<Text> texts = {var(first_ - 100, 3, i16({4})), var(second_ - 100, 3, i16({0, 8})),
                                   lst(first_, 3, i16({2}))};
  // The shift picks the word of the set, and the 3 after it is the column, or the list element,
  // under which the node's array is stored. Form 3 ignores the 9 given as p and uses q as the
  // column of the default object's set.
  auto ref = [](int form, int64_t p, int64_t q, int shift) { return Operands{form, p, q, shift, 3, T16}; };
  check({
      {"a variable's reference", {}, texts, "OP_REF_ARRAY_TO_TEXT", ref(0, 0, 0, 0), "0: 4"},
      {"shifted to word 1", {}, texts, "OP_REF_ARRAY_TO_TEXT", ref(0, 0, 0, 32), "0: 0, 1: 8"},
      {"a list element of the node", {}, texts, "OP_REF_ARRAY_TO_TEXT", ref(1, 0, 0, 0), "0: 2"},
      {"the default object's reference", {}, texts, "OP_REF_ARRAY_TO_TEXT", ref(3, 9, 4, 0), "0: 0, 1: 8"},
      {"a form outside 0-4", {}, texts, "OP_REF_ARRAY_TO_TEXT", ref(5, 0, 0, 0), ""},
  });
}

}  // namespace
}  // namespace codetest
