// The array family, one table of cases per instruction group, each run
// through the interpreter on an in-memory world: variables, list objects,
// template cells of a step of two attributes, set constants and the unit's
// constant cells. The work buffers are exactly one buffer of 64 bytes each,
// so that a write past one shows under the address sanitizer.
//
// List objects stand for dictionary lookup results: reading one of their
// elements first does what nested dictionary code may do (it overwrites
// every work buffer, the cells above the top, the heap above the fill and
// the current-instruction pointer), so a case with a list source shows
// whether an instruction kept what it needed across the read.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "interpreter/arrays.h"
#include "interpreter/code_harness.h"
#include "runtime/dictionary.h"
#include "runtime/template_table.h"

namespace codetest {
namespace {

using fixture::Assembler;
using fixture::Cell;
using fixture::Operands;
using fixture::array_word;

// Sets the largest array a case can produce: 32 int16, 16 int32 or float, or 8 double elements.
// Several expected results depend on these counts.
constexpr int kBufferBytes = 64;  // max_text_length 64, char_width 1

// Strings the raw bytes of the values together in memory order, which is how the array
// instructions see a text. On a low-byte-first machine i16({1, 3}) is 01 00 03 00.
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
// Gives the bytes of a float by bit pattern, for results that are compared exactly and have no
// handy decimal form.
std::string bits32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string bits64(uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }

// Makes a failed comparison readable: a space after every two bytes, so i16({1, 3}) shows as "0100
// 0300".
std::string hex(const std::string& bytes) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The cast to uint8_t matters where char is signed: a byte of 0x80 or more would otherwise be
    // widened with its sign and print as more than two digits.
    std::snprintf(b, sizeof b, "%02x", static_cast<uint8_t>(bytes[i]));
    if (i > 0 && i % 2 == 0) s += ' ';
    s += b;
  }
  return s;
}

// Fills words from word 0 on and leaves the rest zero. The count is not checked, so a list must
// not be longer than the set.
ValueSet value_set(std::initializer_list<uint32_t> words) {
  ValueSet s{};
  int i = 0;
  for (uint32_t w : words) s.words[i++] = w;
  return s;
}

// ---- The world -------------------------------------------------------------------

// List objects: (handle, element) -> text or set.
struct Lists {
  // The state is static because the handlers below are plain functions placed in a constant table
  // and have no object to look in. It therefore outlives a test, and TearDown has to clear it.
  static inline std::map<std::pair<int, int16_t>, std::string> texts;
  static inline std::map<std::pair<int, int16_t>, ValueSet> sets;
  static inline int reads = 0;

  // What nested dictionary code may leave behind.
  static void nested_code() {
    // Runs at the start of each list read and spoils whatever an instruction might wrongly rely on
    // across that read. The filler 0xEE then turns up in the result instead of the expected bytes.
    ++reads;
    for (char* b : {run.buffers.text_buffer, run.buffers.aux_text_buffer,
                    run.buffers.array_result_buffer, run.buffers.bulk_work_buffer}) {
      // The buffer pointers are null outside SetUp and TearDown, hence the check.
      if (b != nullptr) std::memset(b, 0xEE, kBufferBytes);
    }
    // Only cells above the top are spoiled, at most three and not past the end of the stack; cells
    // up to vm_sp belong to the program and must survive.
    for (int32_t i = vm.vm_sp + 1; i < vm.vm_sp + 4 && i < kValueStackCells; ++i) {
      std::memset(vm.vm_stack[i].bytes, 0xEE, 32);
    }
    std::memset(string_heap() + vm.vm_str_used, 0xEE, static_cast<size_t>(string_room()));
    // Static, so that the pointer stays valid after the function returns. An instruction that
    // fetched its operands through vm_insn after the read would pick up the 9s.
    static const int32_t other_instruction[16] = {OP_ARRAY_MAKE, 9, 9, 9, 9, 9, 9, 9,
                                                  9, 9, 9, 9, 9, 9, 9, 9};
    vm.vm_insn = other_instruction;
  }
  // The spoiling happens before the lookup, and a missing set is answered with the shared empty
  // set, so the result is a valid pointer either way.
  static const ValueSet* get_set(int handle, int16_t element) {
    nested_code();
    const auto it = sets.find({handle, element});
    return it == sets.end() ? &vm.empty_set : &it->second;
  }
  // The order is essential: dst may lie in one of the areas that nested_code() overwrites, so
  // copying first would destroy the text. A missing text gives length 0 and leaves dst alone. No
  // size is passed in, so the texts in the tables must fit a work buffer.
  static void read_text(int handle, int16_t element, int* len_out, char* dst) {
    nested_code();
    const auto it = texts.find({handle, element});
    *len_out = it == texts.end() ? 0 : static_cast<int>(it->second.size());
    if (*len_out > 0) std::memcpy(dst, it->second.data(), it->second.size());
  }
};

// Starts from the in-memory variable class and replaces just the two list slots, so variables are
// served from the harness's maps and list elements from Lists. The lambda is evaluated at compile
// time.
constexpr CodeOps kArrayOps = make_code_ops(
    {code_swap, code_fetch, code_constant_cell, code_string_constant}, [] {
      VariableClassSlots v = memory_variable_class;
      v.list_element_set = Lists::get_set;
      v.list_element_text = Lists::read_text;
      return v;
    }());

// Where an input text lies or an output text is looked for.
enum class At { var, list, tmpl };
// Used both to place an input and to state an expected output; the kind decides how a and b are
// read.
struct Text {
  At at;
  int a;  // variable operand (handle 100 + a), list handle, or template row
  int b;  // column, element, or attribute
  std::string bytes;
};
// Operand 3, column 1, the usual destination in the tables, is handle 103, column 1.
Text var(int operand, int column, std::string bytes) { return {At::var, operand, column, std::move(bytes)}; }
Text lst(int handle, int element, std::string bytes) { return {At::list, handle, element, std::move(bytes)}; }
Text tmpl(int row, int attribute, std::string bytes) { return {At::tmpl, row, attribute, std::move(bytes)}; }

// Sets of the world, fixed for every case.
const ValueSet kVarSet = value_set({0x12345678, 0x9ABCDEF0});   // variable 0, column 5
const ValueSet kTemplateSet = value_set({0x00000102});          // template cell (0, 1)
const ValueSet kListSet = value_set({0x00030004});              // list -2, element 7

// Constant cells (segment 0, index k) and set constants (mask words).
enum Constant { C_INT2, C_INT16_7, C_FLOAT_1_5, C_DOUBLE_M2_5, C_INT300, C_MINUS1 };
// These are indexes into masks_, so the order must match the one in seed_world().
enum Mask { M_ALL, M_LOW_BYTE, M_HIGH_HALF };

Cell D(double v) { return fixture::double_cell(v); }
Cell I(int32_t v) { return fixture::int_cell(v); }
Cell Fl(float v) { return fixture::float_cell(v); }

// Words of an array operand: descriptor (form x 16) and X Y Z U M S.
Operands operand(int form, int64_t x = 0, int64_t y = 0, int64_t z = 0, int64_t u = 0,
                 int64_t m = 0, int64_t s = 0) {
  // The form sits above the low four bits of the descriptor. In the tables X and Y name the array
  // or index source, U a constant cell, and M and S a mask and shift for sets, or the weights'
  // place for weighted forms. So operand(19, 0, 0, 0, C_INT2, 1, 0) takes its indexes from
  // variable 0, the constant 2, and its weights from variable 1.
  return {form * 16, x, y, z, u, m, s};
}

// One instruction with its world and the expected state afterwards. The string and value stacks
// are compared even when a row leaves them out, so an omitted list asserts an empty stack. Outputs
// are compared only for the places listed.
struct Case {
  const char* name;
  std::vector<Text> inputs;
  std::string op;
  Operands operands;
  std::vector<Cell> before = {};
  std::vector<std::string> strings = {};  // the string stack afterwards
  std::vector<Cell> cells = {};           // the value stack afterwards
  std::vector<Text> outputs = {};         // texts afterwards
  int32_t cur_len = -1;                   // vm_cur_len afterwards, when >= 0
  bool mapped = false;                    // operands 0 and 1 mapped to descriptors 2 and 3
};

// Owns the storage behind the global tables and buffers. check() rebuilds the world for every row,
// run_one() places the inputs and runs the single instruction, and the comparison then reads the
// stacks, the variables and the template cells.
class ArrayTest : public CodeTest {
 protected:
  void SetUp() override {
    CodeTest::SetUp();
    for (auto& b : buffers_) b.assign(kBufferBytes, '\0');
    run.buffers.text_buffer = buffers_[0].data();
    run.buffers.aux_text_buffer = buffers_[1].data();
    run.buffers.array_result_buffer = buffers_[2].data();
    run.buffers.bulk_work_buffer = buffers_[3].data();
    seed_world();
  }
  // The globals point into vectors that die with the fixture, so they are emptied here before the
  // base class finishes.
  void TearDown() override {
    run.buffers.text_buffer = run.buffers.aux_text_buffer = nullptr;
    run.buffers.array_result_buffer = run.buffers.bulk_work_buffer = nullptr;
    dictionary.set_constants = {};
    template_table = TemplateTableState{};
    run.step = StepValues{};
    Lists::texts.clear();
    Lists::sets.clear();
    Lists::reads = 0;
    CodeTest::TearDown();
  }

  // Builds what the operands can refer to besides texts: one set each for a variable, a list and a
  // template cell, the masks, and three template rows of two attributes.
  void seed_world() {
    variables.sets[{100, 5}] = kVarSet;
    Lists::sets[{-2, 7}] = kListSet;
    masks_ = {value_set({~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u}), value_set({0xFF}),
              value_set({0xFFFF0000})};
    // The table refers to the vector's storage without a copy, so masks_ must not grow after this
    // line. The same holds for the template vectors below.
    dictionary.set_constants = AreaTable<ValueSet>{masks_.data(), 3, false};
    // Cell (row, attribute) is entry 2 x row + attribute; each text may
    // take 32 bytes (two chunks).
    cells_.clear();
    // Cell i owns chunks 2 x i and 2 x i + 1, which makes 12 chunks for 6 cells. Entry 1, row 0
    // and attribute 1, is the only one that points at set 1, kTemplateSet; the others use the
    // empty set 0.
    for (int i = 0; i < 6; ++i) cells_.push_back(TemplateCell{i == 1 ? 1 : 0, 2 * i, 0, 32});
    template_sets_ = {ValueSet{}, kTemplateSet};
    chunks_.assign(12, TemplateChunk{});
    template_table.template_cells = AreaTable<TemplateCell>{cells_.data(), 6, false};
    template_table.template_sets = AreaTable<ValueSet>{template_sets_.data(), 2, false};
    template_table.template_chunks = AreaTable<TemplateChunk>{chunks_.data(), 12, false};
    // Must stay 2, because the cell entry is computed as 2 x row + attribute.
    run.step.attribute_count = 2;
  }

  // Variable and list texts go straight into the maps, while template texts are written through
  // the runtime's own function, so they are split into chunks just as the instructions expect.
  // They may not exceed 32 bytes.
  void put(const Text& t) {
    switch (t.at) {
      case At::var: variables.texts[{100 + t.a, static_cast<int16_t>(t.b)}] = t.bytes; break;
      case At::list: Lists::texts[{t.a, static_cast<int16_t>(t.b)}] = t.bytes; break;
      case At::tmpl:
        write_template_string(static_cast<int16_t>(t.a), static_cast<int16_t>(t.b),
                              static_cast<int>(t.bytes.size()), t.bytes.data());
        break;
    }
  }
  // Returns "(none)" for a variable that was not written, which differs from an empty text: a row
  // can thus tell an instruction that stored nothing from one that stored zero elements. Whatever
  // is not a variable is read as a template cell, so outputs must not name lists.
  static std::string text_at(const Text& t) {
    if (t.at == At::var) {
      const auto it = variables.texts.find({100 + t.a, static_cast<int16_t>(t.b)});
      return it == variables.texts.end() ? "(none)" : it->second;
    }
    char out[kBufferBytes];
    int len = 0;
    read_template_string(static_cast<int16_t>(t.a), static_cast<int16_t>(t.b), &len, out);
    return std::string(out, static_cast<size_t>(len));
  }

  // Does not reset anything itself; callers that need a fresh world call TearDown and SetUp first.
  void run_one(const Case& c) {
    for (const Text& t : c.inputs) put(t);
    Assembler a;
    // The six cells must follow the order of enum Constant, whose values are their indexes. The
    // second, 0x00050007, reads as 7 when only its first two bytes are taken, which shows that an
    // int16 broadcast uses the low part.
    a.constant_cell(fixture::int_cell(2));
    a.constant_cell(fixture::int_cell(0x00050007));
    a.constant_cell(fixture::float_cell(1.5f));
    a.constant_cell(fixture::double_cell(-2.5));
    a.constant_cell(fixture::int_cell(300));
    a.constant_cell(fixture::int_cell(-1));
    a.begin_code();
    a.op(c.op, c.operands);
    a.op("OP_END");
    load(a);
    seed(c.before);
    // Maps operand 0 to variable 2 and operand 1 to variable 3. An instruction that ignored the
    // map would read other texts and give a different sum.
    if (c.mapped) {
      frame_.param_mapped = 0xFF;
      vm.param_map[0] = 2;
      vm.param_map[1] = 3;
    }
    frame_.resume_pos = frame_.code_base = 1;
    // Calls run_code() directly because the run needs kArrayOps, the table with the list handlers.
    run_code(program_.data(), static_cast<int32_t>(program_.size()), &frame_, &kArrayOps);
    EXPECT_EQ(frame_.status, RUN_STATUS_ENDED) << listing_;
    // The position must be at the end of the code, which shows that the instruction passed over
    // all of its own words and that OP_END was the one that stopped the run.
    EXPECT_EQ(code_state.pos, static_cast<int32_t>(code_state.code.size())) << "ran to OP_END\n"
                                                                            << listing_;
  }

  void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // gtest has already run SetUp before the first row, so TearDown comes first; it also drops
      // the texts and sets left by the row before.
      TearDown();
      SetUp();
      run_one(c);
      const std::vector<std::string> strings = stack_strings();
      EXPECT_EQ(strings.size(), c.strings.size()) << listing_;
      // Bounded by both sizes, so a wrong number of strings is reported above without reading past
      // either vector.
      for (size_t i = 0; i < strings.size() && i < c.strings.size(); ++i) {
        EXPECT_EQ(hex(strings[i]), hex(c.strings[i])) << "string " << i + 1 << "\n" << listing_;
      }
      expect_cells(c.cells, c.name);
      for (const Text& t : c.outputs) EXPECT_EQ(hex(text_at(t)), hex(t.bytes)) << listing_;
      // The default -1 means that the row makes no statement about vm_cur_len.
      if (c.cur_len >= 0) {
        EXPECT_EQ(vm.vm_cur_len, c.cur_len) << listing_;
      }
    }
  }

  std::vector<std::vector<char>> buffers_ = std::vector<std::vector<char>>(4);
  std::vector<ValueSet> masks_;
  std::vector<TemplateCell> cells_;
  std::vector<ValueSet> template_sets_;
  std::vector<TemplateChunk> chunks_;
};

constexpr int T16 = ARRAY_ELEM_INT16;
constexpr int T32 = ARRAY_ELEM_INT32;
constexpr int TF = ARRAY_ELEM_FLOAT;
constexpr int TD = ARRAY_ELEM_DOUBLE;

// OP_ARRAY_MAKE: type, count, operand.
Operands make(int type, int64_t n, const Operands& op) { return Operands{array_word(0, 0, type), n} + op; }

// The result starts as zeros and is pushed as a string. A broadcast fills all elements with one
// number; a scatter adds the number at each listed index, so repeats add up and indexes outside
// the array are skipped. The number comes from a constant cell, or from a set that is masked and
// shifted first. Cells already on the value stack must stay.
TEST_F(ArrayTest, MakeBroadcastsAndScatters) {
  const ValueSet& v = kVarSet;
  // Worked values: indexes 1, 3, 3, 9 with the constant 2 and count 5 give 0, 2, 0, 4, 0. The
  // shift by 8 brings bits of the next word down, giving 0xF0123456. With indexes 0, 2, 2, 1 and
  // weights 3, 1, 2 the fourth index has no weight: element 0 gets 2 x 3 and element 2 gets 2 x 1
  // + 2 x 2, both 6. In 16 bits 300 x 300 = 90000 leaves 24464.
  check({
      {"scatter of a constant; index 9 is skipped", {var(0, 0, i16({1, 3, 3, 9}))}, "OP_ARRAY_MAKE",
       make(T32, 5, operand(7, 0, 0, 0, C_INT2)), {}, {i32({0, 2, 0, 4, 0})}},
      {"negative indexes are skipped", {var(0, 0, i16({-1, 0, -32768}))}, "OP_ARRAY_MAKE",
       make(T16, 2, operand(7, 0, 0, 0, C_INT2)), {}, {i16({2, 0})}},
      {"broadcast constant takes the type's first bytes", {}, "OP_ARRAY_MAKE",
       make(T16, 3, operand(3, 0, 0, 0, C_INT16_7)), {}, {i16({7, 7, 7})}},
      {"broadcast double constant", {}, "OP_ARRAY_MAKE", make(TD, 2, operand(3, 0, 0, 0, C_DOUBLE_M2_5)),
       {}, {f64({-2.5, -2.5})}},
      {"broadcast masked variable set, stack kept", {}, "OP_ARRAY_MAKE",
       make(T32, 2, operand(4, 0, 5, 0, 0, M_LOW_BYTE, 0)), {I(41)}, {i32({0x78, 0x78})}, {I(41)}},
      {"broadcast shifted variable set", {}, "OP_ARRAY_MAKE",
       make(T32, 1, operand(4, 0, 5, 0, 0, M_ALL, 8)), {},
       {i32({static_cast<int32_t>(v.words[0] >> 8 | v.words[1] << 24)})}},
      {"broadcast template set", {}, "OP_ARRAY_MAKE", make(T16, 2, operand(5, 0, 1, 0, 0, M_ALL, 0)),
       {}, {i16({0x102, 0x102})}},
      {"broadcast list set", {}, "OP_ARRAY_MAKE", make(T16, 1, operand(6, -2, 7, 0, 0, M_ALL, 0)), {},
       {i16({4})}},
      {"scatter of a variable set", {var(1, 0, i16({0, 0}))}, "OP_ARRAY_MAKE",
       make(T32, 2, operand(10, 1, 0, 0, 5, M_HIGH_HALF, 16)), {},
       {i32({static_cast<int32_t>(2 * (v.words[0] >> 16)), 0})}},
      {"scatter of a template set, indexes from a template", {tmpl(2, 0, i16({1}))}, "OP_ARRAY_MAKE",
       make(T16, 2, operand(14, 2, 0, 0, 1, M_ALL, 0)), {}, {i16({0, 0x102})}},
      {"scatter of a list set, indexes from a list", {lst(-2, 3, i16({0, 2}))}, "OP_ARRAY_MAKE",
       make(T16, 3, operand(18, -2, 3, -2, 7, M_ALL, 0)), {I(5)}, {i16({4, 0, 4})}, {I(5)}},
      {"scatter adds reals", {var(0, 0, i16({0, 0, 1}))}, "OP_ARRAY_MAKE",
       make(TF, 2, operand(7, 0, 0, 0, C_FLOAT_1_5)), {}, {f32({3.0f, 1.5f})}},
      {"a repeated index adds each time", {var(0, 0, std::string(64, '\0'))}, "OP_ARRAY_MAKE",
       make(T16, 1, operand(7, 0, 0, 0, C_INT300)), {}, {i16({32 * 300})}},
      {"weighted scatter stops at the shorter array", {var(0, 0, i16({0, 2, 2, 1})), var(1, 0, i16({3, 1, 2}))},
       "OP_ARRAY_MAKE", make(T16, 3, operand(19, 0, 0, 0, C_INT2, 1, 0)), {}, {i16({6, 0, 6})}},
      {"weighted int16 product wraps", {var(0, 0, i16({0})), var(1, 0, i16({300}))}, "OP_ARRAY_MAKE",
       make(T16, 1, operand(19, 0, 0, 0, C_INT300, 1, 0)), {},
       {i16({static_cast<int16_t>(90000 - 65536)})}},
      {"weighted double", {var(0, 0, i16({1})), var(1, 0, i16({-3}))}, "OP_ARRAY_MAKE",
       make(TD, 2, operand(19, 0, 0, 0, C_DOUBLE_M2_5, 1, 0)), {}, {f64({0.0, 7.5})}},
      {"weights from a list, indexes from a template", {tmpl(1, 0, i16({0})), lst(-2, 4, i16({5}))},
       "OP_ARRAY_MAKE", make(T32, 1, operand(26, 1, 0, 0, C_INT2, -2, 4)), {}, {i32({10})}},
      {"array forms leave the zero array", {var(0, 0, i16({1, 2}))}, "OP_ARRAY_MAKE",
       make(T16, 2, operand(0, 0, 0)), {}, {i16({0, 0})}},
      {"a form beyond 27 leaves the zero array", {}, "OP_ARRAY_MAKE", make(T16, 1, operand(28, 0, 0, 0, C_INT2)),
       {}, {i16({0})}},
      {"negative count", {}, "OP_ARRAY_MAKE", make(T16, -3, operand(3, 0, 0, 0, C_INT2)), {}, {""}},
      {"count cut to a work buffer", {}, "OP_ARRAY_MAKE", make(TD, 1000000, operand(3, 0, 0, 0, C_DOUBLE_M2_5)),
       {}, {f64({-2.5, -2.5, -2.5, -2.5, -2.5, -2.5, -2.5, -2.5})}},
  });
}

// OP_ARRAY_ARITH: destination kind, operation, type; destination; first
// operand (form, words); second operand.
Operands arith(int dest, int operation, int type, int p, int q, int first_form, int64_t x, int64_t y,
               const Operands& second) {
  // The first operand has only a descriptor, X and Y, so it can be an array source or, with form
  // 3, a zero array of X elements. The second is a full operand() of seven words. Destination kind
  // 0 is variable p, column q; kind 1 is template row p, attribute q.
  return Operands{array_word(dest, operation, type), p, q, first_form * 16, x, y} + second;
}
// Unscoped, so that the values pass as the integers which go into the instruction word.
enum Operation { ADD, SUB, MUL, DIV };

// The shorter operand sets the number of elements. Integer sums and products wrap. Division by
// zero gives the largest integer of the type, unlike OP_DIV_INT, which keeps its first operand.
TEST_F(ArrayTest, ArithmeticElementByElement) {
  const std::string a16 = i16({7, -7, -32768});
  const std::string b16 = i16({0, 2, -1});
  // A bit pattern, because the stored bytes are compared exactly. Both 1e-33 and NaN as divisors
  // give it; 3 / 1e-33 would still fit a float, so it is the guard on the divisor that decides and
  // not an overflow.
  uint32_t float_overflow = 0x7F7FFFEE;
  // vm_cur_len is the result's length in bytes, 6 for three int16 elements, and is set even when
  // the destination kind is unknown and nothing is stored. In the weighted row the scatter makes
  // 10, 0, 14, which is added to 1, 2, 3. In the mapped row 1 + 2 = 3 shows mapped sources, where
  // unmapped ones would give 300, and the result lands in variable 1 itself.
  check({
      {"int16 division: by zero, truncated, the one that does not fit",
       {var(0, 0, a16), var(1, 0, b16)}, "OP_ARRAY_ARITH",
       arith(0, DIV, T16, 3, 1, 0, 0, 0, operand(0, 1, 0)), {}, {}, {}, {var(3, 1, i16({0x7FFF, -3, -32768}))}, 6},
      {"int32 division", {var(0, 0, i32({9, -7, INT32_MIN})), var(1, 0, i32({0, 2, -1}))}, "OP_ARRAY_ARITH",
       arith(0, DIV, T32, 3, 1, 0, 0, 0, operand(0, 1, 0)), {}, {}, {},
       {var(3, 1, i32({INT32_MAX, -3, INT32_MIN}))}},
      {"float division within the guard", {var(0, 0, f32({3.0f, 3.0f, 3.0f})), var(1, 0, f32({0.5f, 1e-33f, NAN}))},
       "OP_ARRAY_ARITH", arith(0, DIV, TF, 3, 1, 0, 0, 0, operand(0, 1, 0)), {}, {}, {},
       {var(3, 1, f32({6.0f}) + bits32(float_overflow) + bits32(float_overflow))}},
      {"double division within the guard", {var(0, 0, f64({3.0, 3.0})), var(1, 0, f64({-2.0, 1e-308}))},
       "OP_ARRAY_ARITH", arith(0, DIV, TD, 3, 1, 0, 0, 0, operand(0, 1, 0)), {}, {}, {},
       {var(3, 1, f64({-1.5}) + bits64(0x7FEFFFFC57CA82AEull))}},
      {"arrays of 3 and 5 elements give 3", {var(0, 0, i16({1, 2, 3})), var(1, 0, i16({10, 20, 30, 40, 50}))},
       "OP_ARRAY_ARITH", arith(0, ADD, T16, 3, 1, 0, 0, 0, operand(0, 1, 0)), {}, {}, {},
       {var(3, 1, i16({11, 22, 33}))}, 6},
      {"int32 sums wrap", {var(0, 0, i32({INT32_MAX, 65536})), var(1, 0, i32({1, 65536}))},
       "OP_ARRAY_ARITH", arith(0, ADD, T32, 3, 1, 0, 0, 0, operand(0, 1, 0)), {}, {}, {},
       {var(3, 1, i32({INT32_MIN, 131072}))}},
      {"int16 product wraps", {var(0, 0, i16({300})), var(1, 0, i16({300}))}, "OP_ARRAY_ARITH",
       arith(0, MUL, T16, 3, 1, 0, 0, 0, operand(0, 1, 0)), {}, {}, {},
       {var(3, 1, i16({static_cast<int16_t>(90000 - 65536)}))}},
      {"zero first operand minus a broadcast", {}, "OP_ARRAY_ARITH",
       arith(0, SUB, TD, 3, 1, 3, 2, 0, operand(3, 0, 0, 0, C_DOUBLE_M2_5)), {}, {}, {},
       {var(3, 1, f64({2.5, 2.5}))}},
      {"template source and template destination", {tmpl(0, 0, f32({1.5f, 2.0f})), var(1, 0, f32({2.0f, 4.0f}))},
       "OP_ARRAY_ARITH", arith(1, MUL, TF, 2, 1, 1, 0, 0, operand(0, 1, 0)), {}, {}, {},
       {tmpl(2, 1, f32({3.0f, 8.0f}))}},
      {"a weighted scatter leaves the first operand intact",
       {var(0, 0, i16({1, 2, 3})), var(1, 0, i16({0, 2})), var(2, 0, i16({5, 7}))}, "OP_ARRAY_ARITH",
       arith(0, ADD, T16, 3, 1, 0, 0, 0, operand(19, 1, 0, 0, C_INT2, 2, 0)), {}, {}, {},
       {var(3, 1, i16({11, 2, 17}))}},
      {"sources are mapped, the destination is not",
       {var(2, 0, i16({1})), var(3, 0, i16({2})), var(0, 0, i16({100})), var(1, 0, i16({200}))},
       "OP_ARRAY_ARITH", arith(0, ADD, T16, 1, 0, 0, 0, 0, operand(0, 1, 0)), {}, {}, {},
       {var(1, 0, i16({3}))}, -1, true},
      {"a destination kind beyond 1 writes nothing", {var(0, 0, i16({1})), var(1, 0, i16({2}))}, "OP_ARRAY_ARITH",
       arith(2, ADD, T16, 3, 1, 0, 0, 0, operand(0, 1, 0)), {}, {}, {}, {var(3, 1, "(none)")}, 2},
  });
}

// Pushes one double. Variant 0 sums products, 1 x 4 + 2 x 5 + 3 x 6 = 32; variant 1 is the
// Euclidean distance, the root of 9 + 16 = 5. Extra elements of the longer array are ignored. In
// the fourth row four zeros against -2.5 give the root of 4 x 6.25, again 5.
TEST_F(ArrayTest, DotProductAndDistance) {
  // Here the first operand's form travels in the instruction word itself instead of in a
  // descriptor of its own; Y is fixed at 0.
  auto dot = [](int variant, int type, int first_form, int64_t x, const Operands& second) {
    return Operands{array_word(first_form, variant, type), x, 0} + second;
  };
  check({
      {"dot product", {var(0, 0, i16({1, 2, 3})), var(1, 0, i16({4, 5, 6}))}, "OP_ARRAY_DOT",
       dot(0, T16, 0, 0, operand(0, 1, 0)), {}, {}, {D(32.0)}},
      {"distance", {var(0, 0, f32({0, 0})), var(1, 0, f32({3, 4}))}, "OP_ARRAY_DOT",
       dot(1, TF, 0, 0, operand(0, 1, 0)), {}, {}, {D(5.0)}},
      {"products in double do not wrap", {var(0, 0, i32({65536})), var(1, 0, i32({65536, 9}))}, "OP_ARRAY_DOT",
       dot(0, T32, 0, 0, operand(0, 1, 0)), {}, {}, {D(4294967296.0)}},
      {"distance of a zero array to a broadcast", {}, "OP_ARRAY_DOT",
       dot(1, TD, 3, 4, operand(3, 0, 0, 0, C_DOUBLE_M2_5)), {}, {}, {D(5.0)}},
      {"another variant gives 0", {var(0, 0, i16({1})), var(1, 0, i16({1}))}, "OP_ARRAY_DOT",
       dot(2, T16, 0, 0, operand(0, 1, 0)), {}, {}, {D(0.0)}},
  });
}

// The indexes and the values each have a kind descriptor and two words for their place. The type
// applies to the values only, as the indexes are int16 throughout.
Operands gather(int dest, int type, int p, int q, int index_kind, int64_t ip, int64_t iq, int value_kind,
                int64_t vp, int64_t vq) {
  return {array_word(dest, 0, type), p, q, index_kind * 16, ip, iq, value_kind * 16, vp, vq};
}

// The number of results follows the indexes, not the values: 2, -1, 0, 3 into 10, 20, 30 gives 30,
// 0, 10, 0, or 16 bytes. Twelve double results would need 96 bytes and are cut to eight. An
// unknown index kind still stores an empty text, while an unknown value kind acts like an empty
// array, so its elements are 0.
TEST_F(ArrayTest, GatherByIndexes) {
  check({
      {"indexes outside give 0", {var(0, 0, i16({2, -1, 0, 3})), var(1, 0, i32({10, 20, 30}))}, "OP_ARRAY_GATHER",
       gather(0, T32, 3, 1, 0, 0, 0, 0, 1, 0), {}, {}, {}, {var(3, 1, i32({30, 0, 10, 0}))}, 16},
      {"double results are cut to a work buffer", {var(0, 0, i16({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})),
       var(1, 0, f64({1.5}))}, "OP_ARRAY_GATHER", gather(0, TD, 3, 1, 0, 0, 0, 0, 1, 0), {}, {}, {},
       {var(3, 1, f64({1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5}))}, 64},
      {"index kind outside 0-2 gives no element", {var(1, 0, i32({10}))}, "OP_ARRAY_GATHER",
       gather(0, T32, 3, 1, 3, 0, 0, 0, 1, 0), {}, {}, {}, {var(3, 1, "")}, 0},
      {"value kind outside 0-2 gives zeros", {var(0, 0, i16({0}))}, "OP_ARRAY_GATHER",
       gather(0, T16, 3, 1, 0, 0, 0, 7, 1, 0), {}, {}, {}, {var(3, 1, i16({0}))}},
  });
}

// Carries two packed words: the destination kind with the target type, then the source kind with
// the source type.
Operands convert(int dest, int target, int p, int q, int kind, int source, int64_t sp, int64_t sq) {
  return {array_word(dest, 0, target), p, q, array_word(kind, 0, source), sp, sq};
}

// Here vm_cur_len ends as the source's length: 4 for two int16 elements widened to 8 bytes, and 5
// for the copy whose odd last byte is dropped from the result. Reals go to int16 by way of int32:
// 1e300 becomes INT32_MIN, whose low 16 bits are 0, and -40000.9 becomes -40000, stored as 25536.
// Forty bytes of 0x01 are twenty int16 elements of 257, of which eight fit as doubles.
TEST_F(ArrayTest, ConvertElementTypes) {
  check({
      {"int16 widened with the sign", {var(0, 0, i16({-2, 300}))}, "OP_ARRAY_CONVERT",
       convert(0, T32, 3, 1, 0, T16, 0, 0), {}, {}, {}, {var(3, 1, i32({-2, 300}))}, 4},
      {"int32 narrowed to its low 16 bits", {var(0, 0, i32({70000, -1}))}, "OP_ARRAY_CONVERT",
       convert(0, T16, 3, 1, 0, T32, 0, 0), {}, {}, {}, {var(3, 1, i16({4464, -1}))}},
      {"integers to reals by value", {var(0, 0, i32({-7, 16777217}))}, "OP_ARRAY_CONVERT",
       convert(0, TD, 3, 1, 0, T32, 0, 0), {}, {}, {}, {var(3, 1, f64({-7.0, 16777217.0}))}},
      {"reals truncated toward zero; NaN and out of range fixed",
       {var(0, 0, f32({-2.7f, 2.7f, NAN, 1e10f}))}, "OP_ARRAY_CONVERT", convert(0, T32, 3, 1, 0, TF, 0, 0),
       {}, {}, {}, {var(3, 1, i32({-2, 2, INT32_MIN, INT32_MIN}))}},
      {"a real out of range to int16 is its low bits", {var(0, 0, f64({1e300, -40000.9}))}, "OP_ARRAY_CONVERT",
       convert(0, T16, 3, 1, 0, TD, 0, 0), {}, {}, {}, {var(3, 1, i16({0, static_cast<int16_t>(-40000 + 65536)}))}},
      {"double to float rounds; beyond the range an infinity", {var(0, 0, f64({0.1, 1e300}))}, "OP_ARRAY_CONVERT",
       convert(0, TF, 3, 1, 0, TD, 0, 0), {}, {}, {}, {var(3, 1, f32({0.1f, INFINITY}))}},
      {"same type copies", {var(0, 0, i16({5, 6}) + "x")}, "OP_ARRAY_CONVERT", convert(0, T16, 3, 1, 0, T16, 0, 0),
       {}, {}, {}, {var(3, 1, i16({5, 6}))}, 5},
      {"widening is cut to a work buffer", {var(0, 0, std::string(40, '\x01'))}, "OP_ARRAY_CONVERT",
       convert(0, TD, 3, 1, 0, T16, 0, 0), {}, {}, {}, {var(3, 1, f64({257, 257, 257, 257, 257, 257, 257, 257}))}},
      {"to a template cell", {var(0, 0, i16({1}))}, "OP_ARRAY_CONVERT", convert(1, TF, 2, 1, 0, T16, 0, 0), {}, {},
       {}, {tmpl(2, 1, f32({1.0f}))}},
  });
}

// Variants 0 to 3 are norm, sum, maximum and minimum. Norm and sum are computed and pushed as
// doubles, so two INT32_MAX add up without wrapping; maximum and minimum are pushed in the
// element's own type. An array without a whole element gives 0 in all the variants tried.
TEST_F(ArrayTest, ReduceToOneNumber) {
  auto reduce = [](int kind, int variant, int type, int64_t p, int64_t q) {
    return Operands{array_word(kind, variant, type), p, q};
  };
  // An int16 result is pushed widened to a full int32 with its sign, hence an int cell for the
  // maximum of -9, -5, -7.
  Cell min16 = I(-5);
  check({
      {"norm", {var(0, 0, i16({3, 4}))}, "OP_ARRAY_REDUCE", reduce(0, 0, T16, 0, 0), {}, {}, {D(5.0)}},
      {"sum in double", {var(0, 0, i32({INT32_MAX, INT32_MAX}))}, "OP_ARRAY_REDUCE", reduce(0, 1, T32, 0, 0), {}, {},
       {D(4294967294.0)}},
      {"int16 maximum", {var(0, 0, i16({-9, -5, -7}))}, "OP_ARRAY_REDUCE", reduce(0, 2, T16, 0, 0), {}, {}, {min16}},
      {"int32 minimum", {var(0, 0, i32({4, -8, 2}))}, "OP_ARRAY_REDUCE", reduce(0, 3, T32, 0, 0), {}, {}, {I(-8)}},
      {"float maximum", {tmpl(0, 0, f32({1.5f, 2.5f, -1.0f}))}, "OP_ARRAY_REDUCE", reduce(1, 2, TF, 0, 0), {}, {},
       {Fl(2.5f)}},
      {"double minimum from a list", {lst(-2, 3, f64({1.5, -2.5}))}, "OP_ARRAY_REDUCE", reduce(2, 3, TD, -2, 3), {},
       {}, {D(-2.5)}},
      {"no whole element: norm 0", {var(0, 0, "\x05")}, "OP_ARRAY_REDUCE", reduce(0, 0, T16, 0, 0), {}, {}, {D(0.0)}},
      {"no element: maximum 0", {}, "OP_ARRAY_REDUCE", reduce(0, 2, TD, 0, 0), {}, {}, {D(0.0)}},
      {"a source kind outside 0-2 reads nothing", {var(0, 0, i16({3}))}, "OP_ARRAY_REDUCE", reduce(3, 1, T16, 0, 0),
       {}, {}, {D(0.0)}},
  });
}

// Pops a count or a threshold, sets the elements that are not kept to zero in their places and
// pushes the array as a string. Modes 0 and 1 keep the largest or smallest by count, mode 2 keeps
// the elements that reach the threshold, and the variable itself is only read.
TEST_F(ArrayTest, PruneKeepsTheLargestOrSmallest) {
  // The source is fixed at variable 0, column 0.
  auto prune = [](int mode, int type) { return Operands{array_word(0, mode, type), 0, 0}; };
  const std::string a = i16({5, 1, 9, 3});
  // A count beyond the array keeps everything and a negative one keeps nothing. Among equal
  // elements the expected survivors rest on the order in which the sort leaves ties, so a
  // different sort could change 4, 7, 0, 0. Floats as close as 1e-38 and 0 count as equal. The
  // threshold is compared as an int32 even for int16 elements, and an element equal to it stays.
  check({
      {"keep the 2 largest", {var(0, 0, a)}, "OP_ARRAY_PRUNE", prune(0, T16), {I(2)}, {i16({5, 0, 9, 0})}, {}},
      {"keep 4 or more: unchanged", {var(0, 0, a)}, "OP_ARRAY_PRUNE", prune(0, T16), {I(7)}, {a}, {}},
      {"keep a negative count: none", {var(0, 0, a)}, "OP_ARRAY_PRUNE", prune(0, T16), {I(-3)}, {i16({0, 0, 0, 0})},
       {}},
      {"keep the smallest", {var(0, 0, a)}, "OP_ARRAY_PRUNE", prune(1, T16), {I(1)}, {i16({0, 1, 0, 0})}, {}},
      {"ties: the sort's order decides", {var(0, 0, i32({4, 7, 4, 4}))}, "OP_ARRAY_PRUNE", prune(0, T32), {I(2)},
       {i32({4, 7, 0, 0})}, {}},
      {"floats within the tolerance tie", {var(0, 0, f32({1e-38f, 0.0f, 2.0f}))}, "OP_ARRAY_PRUNE", prune(1, TF),
       {I(1)}, {f32({1e-38f, 0.0f, 0.0f})}, {}},
      {"NaN sorts below every number", {var(0, 0, f32({NAN, 1.0f, 2.0f, NAN}))}, "OP_ARRAY_PRUNE", prune(0, TF),
       {I(2)}, {f32({0.0f, 1.0f, 2.0f, 0.0f})}, {}},
      {"one element", {var(0, 0, i16({8}))}, "OP_ARRAY_PRUNE", prune(0, T16), {I(0)}, {i16({0})}, {}},
      {"no element", {}, "OP_ARRAY_PRUNE", prune(0, TD), {I(0)}, {""}, {}},
      {"threshold of int16 elements is an int32", {var(0, 0, i16({-5, 3, 10}))}, "OP_ARRAY_PRUNE", prune(2, T16),
       {I(3)}, {i16({0, 3, 10})}, {}},
      {"double threshold", {var(0, 0, f64({0.5, 1.5, -2.0}))}, "OP_ARRAY_PRUNE", prune(2, TD), {D(1.0)},
       {f64({0.0, 1.5, 0.0})}, {}},
      {"mode 3 changes nothing, all bytes pushed", {var(0, 0, a + "z")}, "OP_ARRAY_PRUNE", prune(3, T16), {I(0)},
       {a + "z"}, {}},
  });
}

// A permutation of 0 ... 31 (the most int16 elements a work buffer holds):
// keeping the 5 largest leaves 27 ... 31 where they are.
TEST_F(ArrayTest, PruneOfAFullBufferKeepsExactlyTheLargest) {
  std::vector<int16_t> values(32);
  // 13 is odd and so has no factor in common with 32, which makes the values run 7, 20, 1, ...
  // through 0 to 31 without a repeat. Without ties the expected result does not depend on the
  // sort's order.
  for (int i = 0; i < 32; ++i) values[static_cast<size_t>(i)] = static_cast<int16_t>((i * 13 + 7) % 32);
  const std::string bytes(reinterpret_cast<const char*>(values.data()), 64);
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    // run_one() keeps the old stacks and world, so the second mode needs a rebuild.
    TearDown();
    SetUp();
    run_one({"", {var(0, 0, bytes)}, "OP_ARRAY_PRUNE", {array_word(0, mode, T16), 0, 0}, {I(5)}});
    std::vector<int16_t> want = values;
    // Mode 0 keeps 27 to 31 and mode 1 keeps 0 to 4. The kept 0 looks the same as a cleared
    // element.
    for (int16_t& v : want) v = (mode == 0 ? v >= 27 : v < 5) ? v : 0;
    // Stops the test before the next line indexes an empty vector.
    ASSERT_EQ(stack_strings().size(), 1u);
    EXPECT_EQ(hex(stack_strings()[0]), hex(std::string(reinterpret_cast<const char*>(want.data()), 64)));
  }
}

// Every list read below first overwrites all work buffers, the cells above
// the top, the heap above the fill and the instruction pointer.
TEST_F(ArrayTest, ListReadsKeepWhatTheInstructionAlreadyHas) {
  // Each row fails if the instruction reads a value too late. A first array left in a work buffer
  // while the second list is read would come back as 0xEE bytes. In the last row the popped count
  // 1 lies above the top, where the read overwrites it, so it has to be taken beforehand, while
  // the 7 below must survive.
  check({
      {"first operand from a variable, second from a list", {var(0, 0, i16({1, 2})), lst(-2, 1, i16({10, 20}))},
       "OP_ARRAY_ARITH", arith(0, ADD, T16, 3, 1, 0, 0, 0, operand(2, -2, 1)), {}, {}, {},
       {var(3, 1, i16({11, 22}))}},
      {"both operands from lists", {lst(-2, 1, i16({1, 2})), lst(-2, 2, i16({10, 20}))}, "OP_ARRAY_ARITH",
       arith(0, ADD, T16, 3, 1, 2, -2, 1, operand(2, -2, 2)), {}, {}, {}, {var(3, 1, i16({11, 22}))}},
      {"indexes and weights from lists", {lst(-2, 1, i16({0, 1})), lst(-2, 2, i16({3, 4}))}, "OP_ARRAY_MAKE",
       make(T16, 2, operand(27, -2, 1, 0, C_INT2, -2, 2)), {}, {i16({6, 8})}},
      {"a list set scalar with list indexes", {lst(-2, 3, i16({1}))}, "OP_ARRAY_MAKE",
       make(T16, 2, operand(18, -2, 3, -2, 7, M_ALL, 0)), {I(1), I(2)}, {i16({0, 4})}, {I(1), I(2)}},
      {"gather from two lists", {lst(-2, 1, i16({1, 0})), lst(-2, 2, i16({10, 20}))}, "OP_ARRAY_GATHER",
       gather(0, T16, 3, 1, 2, -2, 1, 2, -2, 2), {}, {}, {}, {var(3, 1, i16({20, 10}))}},
      {"the prune count is taken before the read", {lst(-2, 1, i16({1, 3, 2}))}, "OP_ARRAY_PRUNE",
       {array_word(2, 0, T16), -2, 1}, {I(7), I(1)}, {i16({0, 3, 0})}, {I(7)}},
  });
}

// The bytes that earlier list reads got are kept in the heap's room while a
// later one runs; with no room for them the later read reads nothing.
TEST_F(ArrayTest, ListReadWithoutHeapRoomReadsNothing) {
  // The first list's text takes 4 bytes, more than the heap of 2 can keep. The second operand is
  // then empty, and since the shorter operand sets the length the result has no elements.
  set_heap(2);
  run_one({"", {lst(-2, 1, i16({1, 2})), lst(-2, 2, i16({10, 20}))}, "OP_ARRAY_ARITH",
           arith(0, ADD, T16, 3, 1, 2, -2, 1, operand(2, -2, 2))});
  EXPECT_EQ(hex(variables.texts[{103, 1}]), hex(""));
  // Exactly enough for those 4 bytes, so the same instruction now gives 11 and 22; the limit is
  // therefore inclusive.
  set_heap(4);
  run_one({"", {lst(-2, 1, i16({1, 2})), lst(-2, 2, i16({10, 20}))}, "OP_ARRAY_ARITH",
           arith(0, ADD, T16, 3, 1, 2, -2, 1, operand(2, -2, 2))});
  EXPECT_EQ(hex(variables.texts[{103, 1}]), hex(i16({11, 22})));
}

}  // namespace
}  // namespace codetest
