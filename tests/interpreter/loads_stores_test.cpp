// The load and store family: text positions on their own (one table per
// encoding), then each instruction group run through the interpreter on an
// in-memory world of variables, list objects, set constants and template
// cells: code and stacks before -> stacks and variables after.
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "forest/tree_store.h"
#include "interpreter/code_harness.h"
#include "interpreter/loads_stores.h"
#include "interpreter/text_positions.h"
#include "runtime/dictionary.h"
#include "runtime/template_table.h"

namespace codetest {
namespace {

using fixture::Assembler;
using fixture::Cell;
using fixture::Operands;
using fixture::part_selector;
using fixture::text_position;

// ---- Text positions --------------------------------------------------------------

// Literals of the position tables: (segment 7, index 1) is the start
// literal, (8, 2) the length literal; any other (segment, index) is empty.
struct Literals {
  // The two literals are static because read is handed to the resolver as a plain function pointer
  // and has no object to read from. TextPositionTest::check overwrites both before it resolves a
  // row, so a row never sees the literals of the row before it.
  static inline std::string start_literal;
  static inline std::string length_literal;
  // An unknown pair and an empty literal both give length 0 and leave dst untouched. Otherwise the
  // whole literal is copied with no terminator, so dst has to be as large as the longest literal
  // in the tables; check passes a 64-byte pattern buffer.
  static void read(int16_t segment, int16_t index, int* len_out, char* dst) {
    const std::string* s = nullptr;
    if (segment == 7 && index == 1) s = &start_literal;
    if (segment == 8 && index == 2) s = &length_literal;
    *len_out = s == nullptr ? 0 : static_cast<int>(s->size());
    if (s != nullptr && !s->empty()) std::memcpy(dst, s->data(), s->size());
  }
};

constexpr int32_t FROM_END = fixture::TEXT_POS_FROM_END;
constexpr int32_t FIND_START = fixture::TEXT_POS_FIND_START;
constexpr int32_t TO_END = fixture::TEXT_POS_TO_END;
constexpr int32_t FIND_END = fixture::TEXT_POS_FIND_END;

// One row of a position table. start and length double as literal segments: check passes the fixed
// indexes 1 and 2 beside them, so a 7 under FIND_START reaches (7, 1) and an 8 under FIND_END
// reaches (8, 2). Without those flags the same fields are character counts, while want_start and
// want_length are byte offsets and byte lengths.
struct PositionCase {
  const char* name;
  std::string text;  // bytes as stored
  int32_t mode;
  int32_t start;     // count, or 7 for the start literal
  int32_t length;    // count, or 8 for the length literal
  std::string start_literal;
  std::string length_literal;
  int32_t want_start;
  int32_t want_length;
};

class TextPositionTest : public ::testing::Test {
 protected:
  // Width and the Unicode flag are process-wide settings that check changes. They go back to
  // one-byte, non-Unicode text here so that a later test does not inherit the encoding of a
  // position table.
  void TearDown() override {
    korv::tables.char_width = 1;
    korv::tables.text_is_unicode = 0;
  }
  void check(int width, bool unicode, const std::vector<PositionCase>& cases) {
    korv::tables.char_width = static_cast<int16_t>(width);
    korv::tables.text_is_unicode = unicode ? 1 : 0;
    for (const PositionCase& c : cases) {
      Literals::start_literal = c.start_literal;
      Literals::length_literal = c.length_literal;
      // The resolver gets a new zeroed pattern buffer for each row, so a literal left over from an
      // earlier search cannot produce a match.
      std::vector<char> pattern(64);
      korv::PositionedText text;
      text.bytes = c.text.data();
      text.length = static_cast<int32_t>(c.text.size());
      text.read_literal = Literals::read;
      text.pattern = pattern.data();
      text.pattern_capacity = static_cast<int32_t>(pattern.size());
      int32_t start = c.start;
      int32_t length = c.length;
      // start and length are passed by address and come back as the resolved byte range. They are
      // local copies, which leaves the row constant.
      korv::resolve_text_positions(text, c.mode, &start, &length, 1, 2);
      EXPECT_EQ(start, c.want_start) << c.name;
      EXPECT_EQ(length, c.want_length) << c.name;
    }
  }
};

TEST_F(TextPositionTest, FixedWidthOne) {
  // Counting from the end fixes where the range stops, and the length then runs backward: for
  // "abcdef" with 2 and 1 the range stops at 6 - 2 = 4 and starts at 3. A backward search stops
  // one character after the match: the last "cd" of "abcdcd" is at 4, so the stop is 5. A start
  // past the end gives 0, 0, but in mode 0 a start exactly at the end gives 6, 0, which is what
  // lets a store append.
  check(1, false, {
      {"count from the beginning", "abcdef", 0, 2, 3, "", "", 2, 3},
      {"length cut at the end", "abcdef", 0, 5, 3, "", "", 5, 1},
      {"start past the end", "abcdef", 0, 7, 1, "", "", 0, 0},
      {"start at the end", "abcdef", 0, 6, 3, "", "", 6, 0},
      {"negative start counts as 0", "abcdef", 0, -3, 2, "", "", 0, 2},
      {"negative length counts as 0", "abcdef", 0, 1, -2, "", "", 1, 0},
      {"count beyond 16 bits", "abcdef", 0, 40000, 1, "", "", 0, 0},
      {"non-zero mode counts as mode 0", "abcdef", 0x04, 1, 2, "", "", 1, 2},
      {"non-zero mode cut at the end", "abcdef", 0x04, 4, 5, "", "", 4, 2},
      {"non-zero mode start at the end", "abcdef", 0x04, 6, 1, "", "", 0, 0},
      {"from the end, two before", "abcdef", FROM_END, 2, 2, "", "", 2, 2},
      {"from the end, one before", "abcdef", FROM_END, 2, 1, "", "", 3, 1},
      {"from the end, more than there is", "abcdef", FROM_END, 2, 9, "", "", 0, 4},
      {"from the end to the beginning", "abcdef", FROM_END | TO_END, 2, 0, "", "", 0, 4},
      {"from the end, not below the length", "abcdef", FROM_END, 6, 1, "", "", 0, 0},
      {"to the end", "abcdef", TO_END, 2, 0, "", "", 2, 4},
      {"find the start", "abcdcd", FIND_START, 7, 0, "cd", "", 2, 0},
      {"find the last start", "abcdcd", FIND_START | FROM_END, 7, 0, "cd", "", 5, 0},
      {"find the start, to the end", "abcdcd", FIND_START | TO_END, 7, 0, "cd", "", 2, 4},
      {"start literal missing", "abcdcd", FIND_START, 7, 3, "zz", "", 0, 0},
      {"find in an empty text", "", FIND_START, 7, 0, "", "", 0, 0},
      // An empty literal matches the last candidate; one character after it
      // is still the text's end.
      {"empty literal from the end", "abcdef", FIND_START | FROM_END | TO_END, 7, 0, "", "", 0, 6},
      {"find start and end", "abcdef", FIND_START | FIND_END, 7, 8, "b", "d", 1, 3},
      {"end literal missing runs to the end", "abcdef", FIND_START | FIND_END, 7, 8, "b", "q", 1, 5},
      {"end literal backward from a count", "abcdef", FIND_END | FROM_END, 2, 8, "", "b", 1, 3},
      {"end literal backward, missing", "abcdef", FIND_START | FIND_END | FROM_END, 7, 8, "b", "d", 0, 2},
      {"find the end in an empty text", "", FIND_END, 0, 8, "", "", 0, 0},
  });
}

TEST_F(TextPositionTest, FixedWidthTwo) {
  const std::string t = fixture::encode_text("abcdef", 2);
  // Counts go in as characters and come out as bytes: start 2 and length 3 become 4 and 6. A
  // length that runs over is cut in whole characters, so start 5 with length 3 gives byte 10 and
  // the 2 bytes that remain of the 12.
  check(2, false, {
      {"counts are characters", t, 0, 2, 3, "", "", 4, 6},
      {"cut at the end", t, 0, 5, 3, "", "", 10, 2},
      {"from the end", t, FROM_END, 2, 1, "", "", 6, 2},
      {"literal on a character boundary", t, FIND_START, 7, 0, fixture::encode_text("cd", 2), "", 4, 0},
      // The bytes 00 62 lie across two characters: candidates step by 2.
      {"literal across characters", t, FIND_START, 7, 0, std::string("\0b", 2), "", 0, 0},
      {"last start", t, FIND_START | FROM_END | TO_END, 7, 0, fixture::encode_text("b", 2), "", 0, 4},
      {"find start and end", t, FIND_START | FIND_END, 7, 8, fixture::encode_text("b", 2),
       fixture::encode_text("d", 2), 2, 6},
  });
}

TEST_F(TextPositionTest, Utf8) {
  // Five characters of 1, 2, 3, 4 and 1 bytes: a at 0, e-acute at 1, the
  // euro sign at 3, an emoji at 6, z at 10.
  const std::string t = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";
  // Counting from the end steps over whole characters: with 2 and 1 the z and the four-byte emoji
  // are skipped, the range stops at byte 6, and one character before that is the three-byte euro
  // sign at 3. One character after a match is also measured by its bytes, so the euro sign at 3
  // gives a stop of 6. A stray continuation byte counts as one character of one byte, and a cut
  // character keeps the bytes that are there.
  check(1, true, {
      {"fourth character", t, 0, 3, 1, "", "", 6, 4},
      {"second and third", t, 0, 1, 2, "", "", 1, 5},
      {"fourth, non-zero mode", t, 0x04, 3, 1, "", "", 6, 4},
      {"second and third, non-zero mode", t, 0x04, 1, 2, "", "", 1, 5},
      {"counts beyond the end", t, 0, 4, 5, "", "", 10, 1},
      {"start at the end", t, 0, 5, 1, "", "", 11, 0},
      {"from the end", t, FROM_END, 2, 1, "", "", 3, 3},
      {"from the end to the beginning", t, FROM_END | TO_END, 1, 0, "", "", 0, 10},
      {"to the end", t, TO_END, 1, 0, "", "", 1, 10},
      {"after the last match", t, FIND_START | FROM_END | TO_END, 7, 0, "\xE2\x82\xAC", "", 0, 6},
      {"find start and end", t, FIND_START | FIND_END, 7, 8, "\xC3\xA9", "z", 1, 10},
      // A lead byte whose character is cut off by the text's end.
      {"cut character", "ab\xE2", 0, 2, 1, "", "", 2, 1},
      {"stray continuation byte", "\x80xy", 0, 1, 1, "", "", 1, 1},
  });
}

TEST_F(TextPositionTest, Utf16) {
  // a, U+1F600 as a surrogate pair, b, c: units at 0, 2-4, 6, 8.
  const std::string t("a\0\x3D\xD8\x00\xDE" "b\0c\0", 10);
  // The text is built with an explicit length because it contains zero bytes, and its literal is
  // split before the b, which would otherwise be read as another hex digit of the escape. Skipping
  // c, b and the pair from the end stops at byte 2, not in the middle of the pair. The odd
  // trailing byte is half a unit and is not returned as a character, hence 10, 0.
  check(2, true, {
      {"the pair is one character", t, 0, 1, 1, "", "", 2, 4},
      {"after the pair", t, 0, 2, 2, "", "", 6, 4},
      {"non-zero mode over the pair", t, 0x04, 1, 2, "", "", 2, 6},
      {"from the end lands on the first unit", t, FROM_END | TO_END, 3, 0, "", "", 0, 2},
      {"from the end, one before", t, FROM_END, 1, 1, "", "", 6, 2},
      {"back over the pair", t, FROM_END, 2, 1, "", "", 2, 4},
      {"to the end", t, TO_END, 3, 0, "", "", 8, 2},
      {"odd last byte", t + "x", 0, 4, 1, "", "", 10, 0},
  });
}

// ---- The world the instructions run on ----------------------------------------------

// List objects of the test variable class: (handle, element) -> set, text.
struct Lists {
  // The maps are static because the class slots are plain function pointers. They therefore
  // outlive a test, and LoadStoreTest::TearDown has to clear them.
  static inline std::map<std::pair<int, int16_t>, ValueSet> sets;
  static inline std::map<std::pair<int, int16_t>, std::string> texts;
  static const std::string* text(int handle, int16_t element) {
    const auto it = texts.find({handle, element});
    return it == texts.end() ? nullptr : &it->second;
  }
  // An absent element yields the shared empty set, so the result is never null. A pointer to a
  // present element stays good until that map entry is erased, which happens in TearDown.
  static const ValueSet* get_set(int handle, int16_t element) {
    const auto it = sets.find({handle, element});
    return it == sets.end() ? &vm.empty_set : &it->second;
  }
  static void read_text(int handle, int16_t element, int* len_out, char* dst) {
    const std::string* t = text(handle, element);
    *len_out = t == nullptr ? 0 : static_cast<int>(t->size());
    if (*len_out > 0) std::memcpy(dst, t->data(), t->size());
  }
  // The length is in bytes; char_count below is the variant that follows the text encoding. For
  // plain one-byte text the two agree, as with the 7 of "element".
  static void text_length(int handle, int16_t element, int* len_out) {
    const std::string* t = text(handle, element);
    *len_out = t == nullptr ? 0 : static_cast<int>(t->size());
  }
  static void char_count(int handle, int16_t element, int* len_out) {
    const std::string* t = text(handle, element);
    *len_out = t == nullptr ? 0 : count_text_chars(t->data(), static_cast<int>(t->size()));
  }
  // Reads one number out of a text that holds packed elements. The first 8 bytes of the cell are
  // cleared before any check, so a missing text or a bad index leaves zero there.
  static void read_cell(int handle, ValueCell* dst, int16_t element, int16_t index, int16_t type) {
    std::memset(dst->bytes, 0, 8);
    const std::string* t = text(handle, element);
    const int w = num_type_width(type);
    // The element has to lie wholly inside the text. With the 12 bytes of {11, 22, 33} and width
    // 4, index 2 needs (2 + 1) x 4 = 12 bytes and is read, while index 3 needs 16 and is refused.
    // The sign of index is tested first because the cast to size_t would turn a negative product
    // into a huge number.
    if (t == nullptr || index < 0 || static_cast<size_t>((index + 1) * w) > t->size()) return;
    std::memcpy(dst->bytes, t->data() + index * w, static_cast<size_t>(w));
  }
};

// Starts from the in-memory variable class and replaces the five list slots, so list instructions
// reach the Lists maps while the other slots stay those of memory_variable_class. A list slot
// added to the class later would keep its base behaviour until it is set here too.
constexpr VariableClassSlots kListedClass = [] {
  VariableClassSlots v = memory_variable_class;
  v.list_element_set = Lists::get_set;
  v.list_element_text = Lists::read_text;
  v.list_element_text_length = Lists::text_length;
  v.list_element_cell = Lists::read_cell;
  v.list_element_char_count = Lists::char_count;
  return v;
}();
// The operations table that run_case passes to run_code. It joins the harness's code and constant
// callbacks with the list-aware variable class, so the tests here have to go through run_case for
// list operands to resolve to Lists.
constexpr CodeOps kLoadOps =
    make_code_ops({code_swap, code_fetch, code_constant_cell, code_string_constant}, kListedClass);

// Words that are not listed stay zero, so value_set({0xF0}) is a set with members 4 to 7 alone.
// The list may hold at most the eight words of a set, since the index is not checked.
ValueSet value_set(std::initializer_list<uint32_t> words) {
  ValueSet s{};
  int i = 0;
  for (uint32_t w : words) s.words[i++] = w;
  return s;
}
// Copies the eight words into the fixture's own set type, which is what set_cell accepts and what
// the set comparisons in StoreTest::check use.
fixture::Set fixture_set(const ValueSet& s) {
  fixture::Set out{};
  for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = s.words[i];
  return out;
}
Cell S(std::initializer_list<uint32_t> words) { return fixture::set_cell(fixture_set(value_set(words))); }
Cell I(int32_t v) { return fixture::int_cell(v); }
Cell H(int16_t v) { return fixture::short_cell(v); }
Cell Fl(float v) { return fixture::float_cell(v); }
// A cell full of leftovers, as a popped cell leaves its slot.
Cell stale() { return filled(fixture::int_cell(0), 0, 0xEE); }

// Lays the values out back to back in host byte order, the way numeric elements sit in a
// variable's text. The element type is named at the call because it fixes the width:
// packed<int16_t>({7, -2, 300}) is 6 bytes, and the same values as int32_t would be 12.
template <typename T>
std::string packed(std::initializer_list<T> values) {
  std::string s;
  for (T v : values) s.append(reinterpret_cast<const char*>(&v), sizeof v);
  return s;
}

// The first, second and last words are filled so that shifts show at word borders and at the top
// of the set. Shifted 16 toward bit 0, word 1 (0x12345678) splits into 0x56780000 in word 0 and
// 0x1234 in word 1, and word 7 (0x80000001) into 0x00010000 in word 6 and 0x8000 in word 7.
const ValueSet kSetA = value_set({0x0000FFFF, 0x12345678, 0, 0, 0, 0, 0, 0x80000001});

class LoadStoreTest : public CodeTest {
 protected:
  // The base fixture comes first, because seed_world then fills the variables it provides. The
  // three buffers are separate blocks of 64 x 4 + 16 = 272 bytes, and run keeps raw pointers into
  // them, so buffers_ must not be resized while a test runs.
  void SetUp() override {
    CodeTest::SetUp();
    buffers_.assign(3, std::vector<char>(64 * 4 + 16, '\0'));
    run.buffers.text_buffer = buffers_[0].data();
    run.buffers.aux_text_buffer = buffers_[1].data();
    run.buffers.work_text = buffers_[2].data();
    reset_input_position();
    seed_world();
  }
  // The interpreter's globals point into vectors owned by this fixture, so the pointers and tables
  // are dropped before those vectors can go away or be refilled. The check functions also call
  // this between cases, which makes it part of resetting the world and not just the end of a test.
  void TearDown() override {
    run.buffers.text_buffer = run.buffers.aux_text_buffer = run.buffers.work_text = nullptr;
    dictionary.set_constants = {};
    template_table = TemplateTableState{};
    run.step = StepValues{};
    run.forest = ForestHeader{};
    run.input.input_name_text_len = 0;
    Lists::sets.clear();
    Lists::texts.clear();
    reset_input_position();
    CodeTest::TearDown();
  }

  // Variables (program operand n names handle 100 + n; -1 is the default
  // object), list objects, set constants and the template cells of a step
  // of two attributes.
  void seed_world() {
    // Operand 0 and its mapped counterpart, operand 2, hold different data (kSetA against 0x77,
    // "abcdef" against "second"). A result therefore tells whether an instruction went through the
    // parameter mapping.
    variables.sets[{100, 0}] = kSetA;
    variables.sets[{100, 1}] = value_set({0xF0});
    variables.sets[{102, 0}] = value_set({0x77});
    variables.sets[{-1, 0}] = value_set({0x0F, 0xFF});
    variables.texts[{100, 0}] = "abcdef";
    // Columns 1 and 2 of handle 100 hold numbers as raw bytes, for the instructions that treat a
    // text as an array. 40000 does not fit an int16, so reading it at the wrong width would show.
    variables.texts[{100, 1}] = packed<int16_t>({7, -2, 300});
    variables.texts[{100, 2}] = packed<int32_t>({40000, -9});
    variables.texts[{101, 0}] = "xyz";
    variables.texts[{102, 0}] = "second";
    variables.texts[{-1, 0}] = "default";
    variables.texts[{-1, 3}] = packed<float>({1.5f, 2.5f});
    // List objects are reached in three ways: by a negative handle given directly (-2), through
    // variable operand 1 (handle 101), and as the default object (-1). Their contents differ so
    // that a mix-up between the three changes the result.
    Lists::sets[{-2, 0}] = value_set({0x3});
    Lists::sets[{101, 1}] = value_set({0x30});
    Lists::sets[{-1, 0}] = value_set({0x300});
    Lists::texts[{-2, 0}] = "lookup";
    Lists::texts[{-2, 1}] = packed<int32_t>({11, 22, 33});
    Lists::texts[{101, 1}] = "element";
    Lists::texts[{-1, 0}] = "dflt";

    // The constants serve as masks, picked by index: 0 keeps a set whole, 1 keeps the low 8 bits,
    // and 2 drops the low 16 bits of word 0 and everything from word 2 up. Index 3 and above lie
    // outside the table and act as an empty mask.
    constants_ = {value_set({~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u}), value_set({0xFF}),
                  value_set({0xFFFF0000, 0xFFFFFFFF})};
    // The table borrows the vector's storage, so it is set after constants_ has its final
    // contents; a later assignment to the vector could move the data under it.
    dictionary.set_constants = AreaTable<ValueSet>{constants_.data(), 3, false};

    // Cell (row, attribute) is entry 2 x row + attribute.
    cells_ = {TemplateCell{1, 0, 6, 16}, TemplateCell{2, 1, 12, 16}, TemplateCell{3, 2, 0, 8},
              TemplateCell{0, 3, 2, 16}};
    // A cell's numbers are its set index, its first chunk, its text length and its capacity in
    // bytes. Row 0, attribute 0 is {1, 0, 6, 16}: set 1 (0xABCD) and the six bytes "uvwxyz" of
    // chunk 0. Row 1, attribute 0 has length 0 and capacity 8, which the truncating store relies
    // on.
    template_sets_ = {value_set({0x1}), value_set({0xABCD}), value_set({0xF00}), value_set({})};
    chunks_.assign(4, TemplateChunk{});
    std::memcpy(chunks_[0].bytes, "uvwxyz", 6);
    const std::string numbers = packed<int32_t>({5, 6, 7});
    std::memcpy(chunks_[1].bytes, numbers.data(), numbers.size());
    std::memcpy(chunks_[3].bytes, "hi", 2);
    template_table.template_cells = AreaTable<TemplateCell>{cells_.data(), 4, false};
    template_table.template_sets = AreaTable<ValueSet>{template_sets_.data(), 4, false};
    template_table.template_chunks = AreaTable<TemplateChunk>{chunks_.data(), 4, false};
    // This count is the 2 in the entry formula above, so it must agree with the layout of cells_.
    // It also bounds the attribute: attribute 2 of row 0 is refused, although entry 2 exists as
    // row 1's first cell.
    run.step.attribute_count = 2;
  }

  // Assembles the code followed by OP_END and runs it on the seeded stacks,
  // with the parameter mapping on when `mapped` (operand 0 -> 2, 1 -> 3).
  void run_case(const std::function<void(Assembler&)>& code, const std::vector<Cell>& cells,
                const std::vector<std::string>& strings, bool mapped = false) {
    Assembler a;
    a.begin_code();
    code(a);
    a.op("OP_END");
    load(a);
    seed(cells, strings);
    if (mapped) {
      // Mapped, operand 0 names handle 102 and operand 1 names handle 103. The second has a
      // descriptor but no seeded data, so it serves the test that pushes a handle and not its
      // contents.
      frame_.param_mapped = 0xFF;
      vm.param_map[0] = 2;
      vm.param_map[1] = 3;
    }
    frame_.resume_pos = frame_.code_base = 1;
    run_code(program_.data(), static_cast<int32_t>(program_.size()), &frame_, &kLoadOps);
    EXPECT_EQ(frame_.status, RUN_STATUS_ENDED) << listing_;
    // Ending with the position at the size of the code means that the last word, OP_END, was the
    // one executed. An instruction that took the wrong number of operand words can show here even
    // when its result happens to be right.
    EXPECT_EQ(code_state.pos, static_cast<int32_t>(code_state.code.size())) << "ran to OP_END\n"
                                                                            << listing_;
  }

  // These vectors own the memory that run, dictionary and template_table point into between SetUp
  // and TearDown.
  std::vector<std::vector<char>> buffers_;
  std::vector<ValueSet> constants_;
  std::vector<TemplateCell> cells_;
  std::vector<ValueSet> template_sets_;
  std::vector<TemplateChunk> chunks_;
};

using Code = std::function<void(Assembler&)>;
// Builds a one-instruction program for the case tables. Name and operands are captured by value
// because the returned function runs later, after the arguments of this call are gone.
Code op(const std::string& name, const Operands& operands = {}) {
  return [name, operands](Assembler& a) { a.op(name, operands); };
}
// A start or length takes two words. With a count the second word is left 0; with FIND_START or
// FIND_END the pair is the segment and index of a literal in the code's pool.
Operands tp(int32_t mode, int32_t start, int32_t start_aux, int32_t length, int32_t length_aux) {
  return text_position(mode, start, start_aux, length, length_aux);
}

// Here the expected strings come before the initial ones, the reverse of StoreCase, because many
// loads push a string and few need one beforehand. The rows are positional, so swapping the two
// fields would still compile.
struct LoadCase {
  const char* name;
  Code code;
  std::vector<Cell> before;
  std::vector<Cell> after;
  std::vector<std::string> strings_after = {};
  std::vector<std::string> strings_before = {};
  bool mapped = false;
};

class LoadTest : public LoadStoreTest {
 protected:
  void check(const std::vector<LoadCase>& cases) {
    for (const LoadCase& c : cases) {
      SCOPED_TRACE(c.name);
      // The test framework has already run SetUp once, so the first pass undoes that and builds
      // the world again; the last world is left for the framework's own TearDown. Both calls are
      // virtual, so in RunInfoTest they rebuild the tree store and input values as well.
      TearDown();
      SetUp();
      run_case(c.code, c.before, c.strings_before, c.mapped);
      expect_cells(c.after, c.name);
      EXPECT_EQ(stack_strings(), c.strings_after) << c.name << "\n" << listing_;
    }
  }
};

TEST_F(LoadTest, SetLoadsMaskAndShift) {
  // A load masks first and shifts afterwards: kSetA under mask 1 is 0xFF, and 4 bits toward bit 0
  // leave 0x0F. Shifting first would bring bit 3 of word 1 into the masked range's word and give
  // 0xFF. A positive shift moves toward bit 0, a negative one toward bit 255. Anything that cannot
  // be found pushes the empty set, so the stack still grows by one cell.
  check({
      {"variable set masked", op("OP_PUSH_SET", {0, 0, 2}), {}, {S({0, 0x12345678})}},
      {"mask is the low 16 bits", op("OP_PUSH_SET", {0, 0, 0x10001}), {}, {S({0xFF})}},
      {"mask outside the constants", op("OP_PUSH_SET", {0, 0, 99}), {}, {S({})}},
      {"negative mask", op("OP_PUSH_SET", {0, 0, -1}), {}, {S({})}},
      {"absent variable", op("OP_PUSH_SET", {9, 0, 0}), {}, {S({})}},
      {"negative variable operand", op("OP_PUSH_SET", {-1, 0, 0}), {}, {S({})}},
      {"mapped operand", op("OP_PUSH_SET", {0, 0, 0}), {}, {S({0x77})}, {}, {}, true},
      {"shifted toward bit 0", op("OP_PUSH_SET_SHIFTED", {0, 0, 1, 4}), {}, {S({0x0F})}},
      {"shift 0 leaves the set", op("OP_PUSH_SET_SHIFTED", {0, 0, 1, 0}), {}, {S({0xFF})}},
      {"shift across words", op("OP_PUSH_SET_SHIFTED", {0, 0, 0, 16}), {},
       {S({0x56780000, 0x00001234, 0, 0, 0, 0, 0x00010000, 0x00008000})}},
      {"list object by handle", op("OP_PUSH_LIST_SET", {-2, 0, 0}), {}, {S({0x3})}},
      {"list object by variable", op("OP_PUSH_LIST_SET", {1, 1, 0}), {}, {S({0x30})}},
      {"list object absent", op("OP_PUSH_LIST_SET", {9, 1, 0}), {}, {S({})}},
      {"list set shifted toward bit 255", op("OP_PUSH_LIST_SET_SHIFTED", {-2, 0, 0, -4}), {},
       {S({0x30})}},
      {"template set", op("OP_PUSH_TEMPLATE_SET", {0, 0, 0}), {}, {S({0xABCD})}},
      {"template set shifted", op("OP_PUSH_TEMPLATE_SET_SHIFTED", {0, 0, 0, 8}), {}, {S({0xAB})}},
      {"template row outside the table", op("OP_PUSH_TEMPLATE_SET", {5, 0, 0}), {}, {S({})}},
      {"template attribute outside the step", op("OP_PUSH_TEMPLATE_SET", {0, 2, 0}), {}, {S({})}},
      {"default view 0 masked", op("OP_PUSH_SET_DEFAULT", {0, 0, 1}), {}, {S({0x0F})}},
      {"default view 1", op("OP_PUSH_SET_DEFAULT", {1, 0, 0}), {}, {S({0x300})}},
      {"default, other view pushes the empty set", op("OP_PUSH_SET_DEFAULT", {7, 0, 0}), {},
       {S({})}},
      {"default shifted", op("OP_PUSH_SET_SHIFTED_DEFAULT", {0, 0, 0, 4}), {},
       {S({0xF0000000, 0x0F})}},
      {"default shifted, other view", op("OP_PUSH_SET_SHIFTED_DEFAULT", {2, 0, 0, 4}), {I(5)},
       {I(5), S({})}},
  });
}

TEST_F(LoadTest, SubstringLoads) {
  // A source that does not exist still pushes an empty string, so later instructions find the
  // number of strings they expect. In the default view 0 row, the range stops 3 bytes before the
  // end of "default" and runs back to its beginning, which leaves "defa".
  check({
      {"variable", op("OP_PUSH_SUBSTRING", Operands{0, 0} + tp(0, 2, 0, 3, 0)), {}, {}, {"cde"}},
      {"mapped variable", op("OP_PUSH_SUBSTRING", Operands{0, 0} + tp(0, 0, 0, 3, 0)), {}, {},
       {"sec"}, {}, true},
      {"absent variable", op("OP_PUSH_SUBSTRING", Operands{9, 0} + tp(0, 0, 0, 5, 0)), {}, {}, {""}},
      {"above the strings below", op("OP_PUSH_SUBSTRING", Operands{1, 0} + tp(TO_END, 1, 0, 0, 0)),
       {}, {}, {"keep", "yz"}, {"keep"}},
      {"list element", op("OP_PUSH_LIST_SUBSTRING", Operands{-2, 0} + tp(0, 1, 0, 3, 0)), {}, {},
       {"ook"}},
      {"template", op("OP_PUSH_TEMPLATE_SUBSTRING", Operands{0, 0} + tp(TO_END, 2, 0, 0, 0)), {}, {},
       {"wxyz"}},
      {"template outside the table",
       op("OP_PUSH_TEMPLATE_SUBSTRING", Operands{3, 0} + tp(0, 0, 0, 4, 0)), {}, {}, {""}},
      {"default view 0", op("OP_PUSH_SUBSTRING_DEFAULT", Operands{0, 0} + tp(0x11, 3, 0, 0, 0)), {},
       {}, {"defa"}},
      {"default view 1", op("OP_PUSH_SUBSTRING_DEFAULT", Operands{1, 0} + tp(0, 1, 0, 2, 0)), {}, {},
       {"fl"}},
      {"default, other view pushes an empty string",
       op("OP_PUSH_SUBSTRING_DEFAULT", Operands{4, 0} + tp(0, 0, 0, 3, 0)), {}, {}, {""}},
      {"start literal of the code",
       [](Assembler& a) {
         // The literal has to be in the pool before the instruction is assembled, since its
         // segment and index become the operands that otherwise hold the start count.
         const fixture::PoolRef cd = a.string_constant("cd");
         a.op("OP_PUSH_SUBSTRING", Operands{0, 0} + tp(FIND_START | TO_END, cd.segment, cd.index, 0, 0));
       },
       {}, {}, {"cdef"}},
      {"start and end literals",
       [](Assembler& a) {
         const fixture::PoolRef b = a.string_constant("b");
         const fixture::PoolRef d = a.string_constant("d");
         a.op("OP_PUSH_SUBSTRING",
              Operands{0, 0} + tp(FIND_START | FIND_END, b.segment, b.index, d.segment, d.index));
       },
       {}, {}, {"bcd"}},
  });
}

TEST_F(LoadTest, PartLoads) {
  // A number that cannot be read still pushes a cell, and that cell is zero. An index past the
  // elements, a negative index and an unknown number type all end this way.
  const Cell zero = I(0);
  // The second argument of part_selector says what comes from the stack: 1 the start, 2 the
  // length, 3 both with the length on top. A popped value replaces the one in the instruction, so
  // H(1), H(2) give start 1 and length 2 although both operands are 5. Variable forms pop an
  // int16, which turns 0x10002 into 2; list forms pop an int32, so a length of 40000 stays large
  // and is cut at the text's end.
  check({
      {"both from the instruction", op("OP_PUSH_PART", Operands{0, 0, part_selector(0, 0)} + tp(0, 1, 0, 2, 0)),
       {}, {}, {"bc"}},
      {"start popped", op("OP_PUSH_PART", Operands{0, 0, part_selector(0, 1)} + tp(0, 0, 0, 5, 0)),
       {H(4)}, {}, {"ef"}},
      {"length popped", op("OP_PUSH_PART", Operands{0, 0, part_selector(0, 2)} + tp(0, 1, 0, 9, 0)),
       {H(3)}, {}, {"bcd"}},
      {"length popped, then start", op("OP_PUSH_PART", Operands{0, 0, part_selector(0, 3)} + tp(0, 5, 0, 5, 0)),
       {H(1), H(2)}, {}, {"bc"}},
      {"popped below 0 counts as 0",
       op("OP_PUSH_PART", Operands{0, 0, part_selector(0, 2)} + tp(0, 1, 0, 9, 0)), {H(-4)}, {}, {""}},
      {"popped as int16", op("OP_PUSH_PART", Operands{0, 0, part_selector(0, 2)} + tp(0, 0, 0, 0, 0)),
       {I(0x10002)}, {}, {"ab"}},
      {"the group's mode", op("OP_PUSH_PART", Operands{0, 0, part_selector(0, 1)} + tp(FROM_END | TO_END, 0, 0, 0, 0)),
       {H(2)}, {}, {"abcd"}},
      {"mapped variable", op("OP_PUSH_PART", Operands{0, 0, part_selector(0, 0)} + tp(0, 1, 0, 2, 0)),
       {}, {}, {"ec"}, {}, true},
      // Numbers: the index comes from the length for these forms, and the
      // cell holds the number and zeros, whatever the slot held before.
      {"int32 element, start popped", op("OP_PUSH_PART", Operands{0, 2, part_selector(2, 1)} + tp(0, 0, 0, 1, 0)),
       {stale()}, {I(-9)}},
      {"int16 element", op("OP_PUSH_PART", Operands{0, 1, part_selector(1, 1)} + tp(0, 0, 0, 2, 0)),
       {stale()}, {H(300)}},
      {"element past the text", op("OP_PUSH_PART", Operands{0, 1, part_selector(1, 0)} + tp(0, 0, 0, 3, 0)),
       {}, {zero}},
      {"negative element", op("OP_PUSH_PART", Operands{0, 1, part_selector(1, 0)} + tp(0, 0, 0, -1, 0)),
       {}, {zero}},
      {"number type above 4", op("OP_PUSH_PART", Operands{0, 1, 20} + tp(0, 0, 0, 0, 0)), {}, {zero}},
      {"default object, float element",
       op("OP_PUSH_PART_DEFAULT", Operands{77, 3, part_selector(3, 0)} + tp(0, 0, 0, 1, 0)), {}, {Fl(2.5f)}},
      {"default object, text", op("OP_PUSH_PART_DEFAULT", Operands{77, 0, part_selector(0, 0)} + tp(0, 0, 0, 3, 0)),
       {}, {}, {"def"}},
      // The list and template forms pop int32 values and take the index
      // from the start.
      {"list element number from the start",
       op("OP_PUSH_LIST_PART", Operands{-2, 1, part_selector(2, 0)} + tp(0, 2, 0, 0, 0)), {}, {I(33)}},
      {"list text, both popped", op("OP_PUSH_LIST_PART", Operands{-2, 0, part_selector(0, 3)} + tp(0, 0, 0, 0, 0)),
       {I(2), I(3)}, {}, {"oku"}},
      {"int32 pops beyond 16 bits reach the end",
       op("OP_PUSH_LIST_PART", Operands{-2, 0, part_selector(0, 3)} + tp(0, 0, 0, 0, 0)),
       {I(1), I(40000)}, {}, {"ookup"}},
      {"int32 start beyond 16 bits is past the end",
       op("OP_PUSH_LIST_PART", Operands{-2, 0, part_selector(0, 1)} + tp(0, 0, 0, 3, 0)),
       {I(40000)}, {}, {""}},
      {"list default, text", op("OP_PUSH_LIST_PART_DEFAULT", Operands{0, part_selector(0, 0)} + tp(0, 1, 0, 2, 0)),
       {}, {}, {"fl"}},
      {"list default, number", op("OP_PUSH_LIST_PART_DEFAULT", Operands{1, part_selector(2, 0)} + tp(0, 0, 0, 0, 0)),
       {}, {zero}},
      {"template number, start popped",
       op("OP_PUSH_TEMPLATE_PART", Operands{0, 1, part_selector(2, 1)} + tp(0, 0, 0, 0, 0)), {I(2)}, {I(7)}},
      {"template text", op("OP_PUSH_TEMPLATE_PART", Operands{0, 0, part_selector(0, 0)} + tp(0, 2, 0, 2, 0)),
       {}, {}, {"wx"}},
  });
}

TEST_F(LoadTest, OtherLoads) {
  // The index of a set constant is used as a full word, unlike the mask operand of the set loads:
  // 0x10001 is outside the table here, whereas as a mask it would select constant 1. The
  // descriptor loads look up the operand's descriptor, so operand 2 gives handle 102, and the
  // mapped operand 1 becomes 3 and gives 103.
  check({
      {"set constant", op("OP_PUSH_CONST", {2}), {}, {S({0xFFFF0000, 0xFFFFFFFF})}},
      {"constant index is the whole word", op("OP_PUSH_CONST", {0x10001}), {}, {S({})}},
      {"negative constant index", op("OP_PUSH_CONST", {-1}), {}, {S({})}},
      {"literal cell", [](Assembler& a) { a.push_literal(fixture::int_cell(42)); }, {}, {I(42)}},
      {"literal outside the pool", op("OP_PUSH_LITERAL", {5, 5}), {}, {I(0)}},
      {"string literal", [](Assembler& a) { a.push_string("hello"); }, {}, {}, {"hello"}},
      {"long string literal",
       [](Assembler& a) { a.push_string("0123456789abcdefghijklmnopqrstuvwxyz"); }, {}, {},
       {"0123456789abcdefghijklmnopqrstuvwxyz"}},
      {"descriptor aux", op("OP_PUSH_VAR_FIELD1", {1}), {}, {I(1)}},
      {"descriptor handle", op("OP_PUSH_VAR_REF", {2}), {}, {I(102)}},
      {"mapped handle", op("OP_PUSH_VAR_REF", {1}), {}, {I(103)}, {}, {}, true},
      {"absent descriptor's aux", op("OP_PUSH_VAR_FIELD1", {9}), {}, {I(0)}},
      {"sequence count",
       [](Assembler& a) {
         // The count is set inside the code function because check rebuilds the world before each
         // case, and TearDown resets run.forest. A value assigned before the call to check would
         // be gone by the time the instruction runs.
         run.forest.sequence_count = 3;
         a.op("OP_PUSH_SEQUENCE_COUNT");
       },
       {}, {I(3)}},
  });
}

TEST_F(LoadTest, Lengths) {
  // The operands are source, object or row, column and unit. Sources 0 to 4 measure bytes of a
  // variable, list element, template cell, default object and default list element; 5 to 9 measure
  // the same five in characters. The length is divided by the unit and rounded down, so the 7
  // bytes of "default" in units of 2 give 3, and unit 0 skips the division. The default sources
  // ignore the object operand, here 55.
  check({
      {"variable bytes", op("OP_PUSH_LENGTH", {0, 0, 0, 1}), {}, {I(6)}},
      {"default object in units of 2", op("OP_PUSH_LENGTH", {3, 55, 0, 2}), {}, {I(3)}},
      {"unit 0 gives the length", op("OP_PUSH_LENGTH", {0, 0, 0, 0}), {}, {I(6)}},
      {"absent variable", op("OP_PUSH_LENGTH", {0, 9, 0, 1}), {}, {I(0)}},
      {"list element bytes", op("OP_PUSH_LENGTH", {1, -2, 0, 1}), {}, {I(6)}},
      {"template bytes", op("OP_PUSH_LENGTH", {2, 0, 0, 1}), {}, {I(6)}},
      {"template outside the table", op("OP_PUSH_LENGTH", {2, 7, 0, 1}), {}, {I(0)}},
      {"default list element bytes", op("OP_PUSH_LENGTH", {4, 0, 0, 1}), {}, {I(4)}},
      {"variable characters", op("OP_PUSH_LENGTH", {5, 1, 0, 1}), {}, {I(3)}},
      {"list characters", op("OP_PUSH_LENGTH", {6, 1, 1, 1}), {}, {I(7)}},
      {"template characters", op("OP_PUSH_LENGTH", {7, 1, 1, 1}), {}, {I(2)}},
      {"default characters", op("OP_PUSH_LENGTH", {8, 0, 0, 1}), {}, {I(7)}},
      {"default list characters", op("OP_PUSH_LENGTH", {9, 0, 0, 1}), {}, {I(4)}},
      {"source outside 0-9 measures nothing", op("OP_PUSH_LENGTH", {10, 0, 0, 1}), {}, {I(0)}},
  });
}

TEST_F(LoadTest, CharacterLengthsOfUnicodeText) {
  tables.text_is_unicode = 1;
  // Characters of one, two and three bytes, so the character count 3 and the byte count 6 differ
  // and cannot be mistaken for each other.
  variables.texts[{100, 0}] = "a\xC3\xA9\xE2\x82\xAC";
  run_case(op("OP_PUSH_LENGTH", {5, 0, 0, 1}), {}, {});
  run_case(op("OP_PUSH_LENGTH", {0, 0, 0, 1}), {I(3)}, {});
  expect_cells({I(3), I(6)}, "characters, then bytes");
}

// ---- Run information ------------------------------------------------------------------

class RunInfoTest : public LoadTest {
 protected:
  // The additions have to follow LoadTest::SetUp, which resets the input position and would wipe
  // the offsets set here. The tree store is reset before it is started so that the text heap holds
  // just these 11 bytes.
  void SetUp() override {
    LoadTest::SetUp();
    reset_tree_store();
    ASSERT_EQ(init_tree_store(), 1);
    append_text_heap(11, "hello world");
    // 40000 is beyond an int16, so a push that narrowed the offset would show. The character
    // position is a different number to keep selectors 0 and 4 apart.
    input_position.input_byte_offset = 40000;
    input_position.input_char_position = 12;
    std::memcpy(run.input.input_name_text, "in.txt", 6);
    run.input.input_name_text_len = 6;
  }
  void TearDown() override {
    reset_tree_store();
    LoadTest::TearDown();
  }
};

TEST_F(RunInfoTest, Selectors) {
  // The slice pops the length first and the offset second, so I(6), H(5) is five bytes from offset
  // 6, "world". A length that runs over is cut (8 and 20 give "rld"), but a negative offset gives
  // an empty string and is not moved up to 0. Selectors outside 0 to 5 neither pop nor push, so
  // the cell below stays as it was.
  check({
      {"input byte offset", op("OP_PUSH_RUN_INFO", {0}), {}, {I(40000)}},
      {"input name", op("OP_PUSH_RUN_INFO", {1}), {}, {}, {"in.txt"}},
      {"text heap slice", op("OP_PUSH_RUN_INFO", {2}), {I(6), H(5)}, {}, {"world"}},
      {"slice cut at the heap's end", op("OP_PUSH_RUN_INFO", {2}), {I(8), H(20)}, {}, {"rld"}},
      {"negative length", op("OP_PUSH_RUN_INFO", {2}), {I(0), H(-3)}, {}, {""}},
      {"negative offset", op("OP_PUSH_RUN_INFO", {2}), {I(-5), H(4)}, {}, {""}},
      {"offset past the end", op("OP_PUSH_RUN_INFO", {2}), {I(11), H(4)}, {}, {""}},
      {"length is the int16", op("OP_PUSH_RUN_INFO", {2}), {I(0), I(0x10002)}, {}, {"he"}},
      {"text heap bytes", op("OP_PUSH_RUN_INFO", {3}), {}, {I(11)}},
      {"input character position", op("OP_PUSH_RUN_INFO", {4}), {}, {I(12)}},
      {"text heap characters", op("OP_PUSH_RUN_INFO", {5}), {}, {I(11)}},
      {"selector above 5", op("OP_PUSH_RUN_INFO", {6}), {I(1)}, {I(1)}},
      {"negative selector", op("OP_PUSH_RUN_INFO", {-1}), {I(1)}, {I(1)}},
  });
}

// The name's length is a count of bytes, whatever the width of a character.
TEST_F(RunInfoTest, InputNameOfWideText) {
  tables.char_width = 2;
  const std::string name = fixture::encode_text("ab", 2);
  std::memcpy(run.input.input_name_text, name.data(), name.size());
  // Two characters of two bytes make a length of 4. Multiplying it by the character width again
  // would read past the name.
  run.input.input_name_text_len = static_cast<int32_t>(name.size());
  run_case(op("OP_PUSH_RUN_INFO", {1}), {}, {});
  EXPECT_EQ(stack_strings(), std::vector<std::string>{name});
}

TEST_F(RunInfoTest, TextHeapSliceIsCutToTheHeapRoom) {
  // "abcde" takes 5 of the 8 bytes, so 3 remain and the 11-byte slice comes out as "hel". The fill
  // then equals the room exactly.
  set_heap(8);
  run_case(op("OP_PUSH_RUN_INFO", {2}), {I(0), H(11)}, {"abcde"});
  EXPECT_EQ(stack_strings(), (std::vector<std::string>{"abcde", "hel"}));
  EXPECT_EQ(vm.vm_str_used, 8);
}

// ---- Pushes against the heap's room ------------------------------------------------------

TEST_F(LoadTest, StringPushesAreCutToTheHeapRoom) {
  struct Case {
    const char* name;
    Code code;
    std::vector<std::string> after;
  };
  const std::vector<Case> cases = {
      {"substring", op("OP_PUSH_SUBSTRING", Operands{0, 0} + tp(TO_END, 0, 0, 0, 0)), {"xy", "abcd"}},
      {"string literal", [](Assembler& a) { a.push_string("0123456789"); }, {"xy", "0123"}},
      {"part", op("OP_PUSH_PART", Operands{0, 0, part_selector(0, 0)} + tp(0, 0, 0, 6, 0)), {"xy", "abcd"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // With "xy" already on the stack, 4 of the 6 bytes are free. The three ways of pushing must
    // stop at that same limit and leave the string below untouched.
    set_heap(6);
    run_case(c.code, {}, {"xy"});
    EXPECT_EQ(stack_strings(), c.after);
    EXPECT_EQ(vm.vm_str_used, 6);
  }
}

// ---- Stores ------------------------------------------------------------------------------

struct TextAfter {
  // Below 1000 this is a variable handle; from 1000 on it stands for template row handle - 1000,
  // and column is then the attribute.
  int handle;
  int16_t column;
  std::string text;
};
struct SetAfter {
  int handle;
  int16_t column;
  ValueSet set;
};

// Texts that are not listed must stay as they were, since check compares the whole text map. Sets
// are looked up one by one, so a set that must not change has to be listed, as variable 102 is in
// the row for an unmapped store.
struct StoreCase {
  const char* name;
  Code code;
  std::vector<Cell> before;
  std::vector<std::string> strings_before;
  std::vector<TextAfter> texts = {};
  std::vector<SetAfter> sets = {};
  std::vector<Cell> after = {};
  std::vector<std::string> strings_after = {};
  bool mapped = false;
};

// Template cells after a store, read back through the template table.
std::string template_text(int16_t row, int16_t attribute) {
  std::vector<char> out(256);
  int n = 0;
  // The text may be packed numbers with zero bytes in them, so the result is built from the
  // returned length and not as a terminated string.
  read_template_string(row, attribute, &n, out.data(), 256);
  return std::string(out.data(), static_cast<size_t>(n));
}

class StoreTest : public LoadStoreTest {
 protected:
  void check(const std::vector<StoreCase>& cases) {
    for (const StoreCase& c : cases) {
      SCOPED_TRACE(c.name);
      TearDown();
      SetUp();
      // The snapshot is taken after SetUp and before the run. With the row's changes applied to
      // it, it describes the whole expected map, so a write to the wrong variable or an entry
      // created by mistake fails the comparison too.
      const auto texts_before = variables.texts;
      run_case(c.code, c.before, c.strings_before, c.mapped);
      auto texts_expected = texts_before;
      for (const TextAfter& t : c.texts) texts_expected[{t.handle, t.column}] = t.text;
      // Template cells (handle 1000 + row) are compared on their own.
      for (auto it = texts_expected.begin(); it != texts_expected.end();) {
        // Template entries were added to the expected map by the loop above but do not live in
        // variables.texts. erase returns the following element, which keeps the iterator valid
        // while entries are removed.
        it = it->first.first >= 1000 ? texts_expected.erase(it) : std::next(it);
      }
      EXPECT_EQ(variables.texts, texts_expected) << c.name << "\n" << listing_;
      for (const TextAfter& t : c.texts) {
        if (t.handle >= 1000) {
          EXPECT_EQ(template_text(static_cast<int16_t>(t.handle - 1000), t.column), t.text) << c.name;
        }
      }
      for (const SetAfter& s : c.sets) {
        const ValueSet* got = s.handle >= 1000
                                  ? get_template_set(static_cast<int16_t>(s.handle - 1000), s.column)
                                  : var_get_set(s.handle, s.column);
        EXPECT_EQ(fixture_set(*got), fixture_set(s.set)) << c.name << " set " << s.handle;
      }
      expect_cells(c.after, c.name);
      EXPECT_EQ(stack_strings(), c.strings_after) << c.name;
      // The heap must hold the bytes of the surviving strings and nothing else. A store that left
      // its popped string or its half-built text in the heap would give a larger fill even though
      // the strings themselves compare equal.
      int32_t fill = 0;
      for (const std::string& s : c.strings_after) fill += static_cast<int32_t>(s.size());
      EXPECT_EQ(vm.vm_str_used, fill) << c.name << ": the heap fill follows the strings";
    }
  }
};

// The rows are offset by 1000 to keep them clear of the variable handles, which are 100 plus the
// operand.
constexpr int kTemplateRow0 = 1000;
constexpr int kTemplateRow1 = 1001;

// Builds the expected result of a masked store into word 0, with the other seven words taken over
// unchanged.
ValueSet with_word0(ValueSet s, uint32_t w) {
  s.words[0] = w;
  return s;
}

TEST_F(StoreTest, SetStores) {
  // The mask lies below the new value, and the result is (old and not mask) or (new and mask):
  // 0xFFFF with mask 0xFF and value 0x1234 becomes 0xFF34. Here the shift comes before the mask,
  // the opposite of the loads: 0x1230 shifted by 4 is 0x123, of which the mask takes 0x23. A store
  // without a target still pops both cells, so the stack stays balanced.
  check({
      {"masked", op("OP_STORE_SET_MASKED", {0, 0}), {S({0xFF}), S({0x1234})}, {}, {},
       {{100, 0, with_word0(kSetA, 0x0000FF34)}}},
      {"shifted before the mask", op("OP_STORE_SET_MASKED_SHIFTED", {0, 0, 4}), {S({0xFF}), S({0x1230})}, {}, {},
       {{100, 0, with_word0(kSetA, 0x0000FF23)}}},
      {"new variable", op("OP_STORE_SET_MASKED", {1, 4}), {S({~0u}), S({0x5})}, {}, {}, {{101, 4, value_set({0x5})}}},
      {"never mapped", op("OP_STORE_SET_MASKED", {0, 0}), {S({0xFF}), S({0x12})}, {}, {},
       {{100, 0, with_word0(kSetA, 0x0000FF12)}, {102, 0, value_set({0x77})}}, {}, {}, true},
      {"absent variable pops both", op("OP_STORE_SET_MASKED", {9, 0}), {I(1), S({0xFF}), S({0x12})}, {}, {},
       {{100, 0, kSetA}}, {I(1)}},
      {"template", op("OP_STORE_TEMPLATE_SET_MASKED", {0, 0}), {S({0xFF}), S({0x12})}, {}, {},
       {{kTemplateRow0, 0, value_set({0xAB12})}}},
      {"template shifted", op("OP_STORE_TEMPLATE_SET_MASKED_SHIFTED", {0, 1, -4}), {S({0xFF0}), S({0x3})}, {}, {},
       {{kTemplateRow0, 1, value_set({0x030})}}},
      {"template outside the table", op("OP_STORE_TEMPLATE_SET_MASKED", {9, 0}), {S({0xFF}), S({0x12})}, {}, {},
       {{kTemplateRow0, 0, value_set({0xABCD})}}},
  });
}

TEST_F(StoreTest, SubstringStores) {
  // The resolved range is replaced by the popped string, so a length of 0 inserts: at byte 2, "ab"
  // + "XY" + "cdef". With no string on the stack the replacement is empty, and removing two bytes
  // from byte 1 leaves "adef". A template cell cannot grow past its capacity, so 8 of the 10 bytes
  // are kept.
  check({
      {"insert before byte 2", op("OP_STORE_SUBSTRING", Operands{0, 0} + tp(0, 2, 0, 0, 0)), {}, {"XY"},
       {{100, 0, "abXYcdef"}}},
      {"replace a range", op("OP_STORE_SUBSTRING", Operands{0, 0} + tp(0, 1, 0, 3, 0)), {}, {"XY"},
       {{100, 0, "aXYef"}}},
      {"replace the tail", op("OP_STORE_SUBSTRING", Operands{0, 0} + tp(TO_END, 2, 0, 0, 0)), {}, {"XY"},
       {{100, 0, "abXY"}}},
      {"append at the end", op("OP_STORE_SUBSTRING", Operands{0, 0} + tp(0, 6, 0, 0, 0)), {}, {"XY"},
       {{100, 0, "abcdefXY"}}},
      {"range not found inserts at the front",
       [](Assembler& a) {
         // A literal that is not in the text resolves to start 0 and length 0, which for a store
         // means insertion at the front.
         const fixture::PoolRef zz = a.string_constant("zz");
         a.op("OP_STORE_SUBSTRING", Operands{0, 0} + tp(FIND_START, zz.segment, zz.index, 0, 0));
       },
       {}, {"XY"}, {{100, 0, "XYabcdef"}}},
      {"new variable", op("OP_STORE_SUBSTRING", Operands{3, 0} + tp(0, 0, 0, 0, 0)), {}, {"new"},
       {{103, 0, "new"}}},
      {"string below is kept", op("OP_STORE_SUBSTRING", Operands{0, 0} + tp(0, 0, 0, 6, 0)), {}, {"keep", "Z"},
       {{100, 0, "Z"}}, {}, {}, {"keep"}},
      {"never mapped", op("OP_STORE_SUBSTRING", Operands{0, 0} + tp(0, 0, 0, 1, 0)), {}, {"A"},
       {{100, 0, "Abcdef"}}, {}, {}, {}, true},
      {"absent variable pops the string", op("OP_STORE_SUBSTRING", Operands{9, 0} + tp(0, 0, 0, 0, 0)), {}, {"A"}},
      {"empty string stack deletes the range", op("OP_STORE_SUBSTRING", Operands{0, 0} + tp(0, 1, 0, 2, 0)), {}, {},
       {{100, 0, "adef"}}},
      {"template", op("OP_STORE_TEMPLATE_SUBSTRING", Operands{0, 0} + tp(0, 6, 0, 0, 0)), {}, {"!"},
       {{kTemplateRow0, 0, "uvwxyz!"}}},
      {"template cut to the cell's capacity",
       op("OP_STORE_TEMPLATE_SUBSTRING", Operands{1, 0} + tp(0, 0, 0, 0, 0)), {}, {"0123456789"},
       {{kTemplateRow1, 0, "01234567"}}},
      {"template outside the table", op("OP_STORE_TEMPLATE_SUBSTRING", Operands{6, 0} + tp(0, 0, 0, 0, 0)), {},
       {"A"}, {{kTemplateRow0, 0, "uvwxyz"}}},
  });
}

TEST_F(StoreTest, PartStores) {
  // Positions lie above the value and are popped first. Variable stores pop them as int32: -65535
  // is negative and counts as 0, while its low 16 bits alone would be 1 and hit the other element.
  // Template stores pop an int16, so 0x10001 is element 1. With FROM_END, start 2 and length 1 on
  // "abcdef" select the range from 3 to 4, and Q replaces the d.
  check({
      {"int16 element at a popped start", op("OP_STORE_PART", Operands{0, 1, part_selector(1, 1)} + tp(0, 0, 0, 0, 0)),
       {H(-5), I(1)}, {}, {{100, 1, packed<int16_t>({7, -5, 300})}}},
      {"int32 element at the group's start",
       op("OP_STORE_PART", Operands{0, 2, part_selector(2, 0)} + tp(0, 1, 0, 0, 0)), {I(99)}, {},
       {{100, 2, packed<int32_t>({40000, 99})}}},
      {"popped as int32", op("OP_STORE_PART", Operands{0, 2, part_selector(2, 1)} + tp(0, 0, 0, 0, 0)),
       {I(99), I(-65535)}, {}, {{100, 2, packed<int32_t>({99, -9})}}},
      {"number type above 4 pops the value", op("OP_STORE_PART", Operands{0, 2, 21} + tp(0, 0, 0, 0, 0)),
       {I(7), I(99), I(1)}, {}, {}, {}, {I(7)}},
      {"substring at a popped start", op("OP_STORE_PART", Operands{0, 0, part_selector(0, 1)} + tp(0, 0, 0, 0, 0)),
       {I(2)}, {"Q"}, {{100, 0, "abQcdef"}}},
      {"substring with both popped",
       op("OP_STORE_PART", Operands{0, 0, part_selector(0, 3)} + tp(FROM_END, 0, 0, 0, 0)), {I(2), I(1)},
       {"Q"}, {{100, 0, "abcQef"}}},
      {"never mapped", op("OP_STORE_PART", Operands{0, 0, part_selector(0, 0)} + tp(0, 0, 0, 1, 0)), {}, {"Q"},
       {{100, 0, "Qbcdef"}}, {}, {}, {}, true},
      {"number leaves the strings", op("OP_STORE_PART", Operands{3, 0, part_selector(2, 0)} + tp(0, 0, 0, 0, 0)),
       {I(4)}, {"s"}, {{103, 0, packed<int32_t>({4})}}, {}, {}, {"s"}},
      {"template int32 element", op("OP_STORE_TEMPLATE_PART", Operands{0, 1, part_selector(2, 1)} + tp(0, 0, 0, 0, 0)),
       {I(70), H(2)}, {}, {{kTemplateRow0, 1, packed<int32_t>({5, 6, 70})}}},
      {"template pops int16", op("OP_STORE_TEMPLATE_PART", Operands{0, 1, part_selector(2, 1)} + tp(0, 0, 0, 0, 0)),
       {I(70), I(0x10001)}, {}, {{kTemplateRow0, 1, packed<int32_t>({5, 70, 7})}}},
      {"template substring", op("OP_STORE_TEMPLATE_PART", Operands{0, 0, part_selector(0, 2)} + tp(0, 1, 0, 0, 0)),
       {H(4)}, {"-"}, {{kTemplateRow0, 0, "u-z"}}},
  });
}

// The new text is built at the heap fill: when a piece does not fit, the
// variable keeps its text and the string is still popped. The heap's room
// is counted in bytes.
TEST_F(StoreTest, SubstringStoreAgainstTheHeapRoom) {
  struct Case {
    const char* name;
    int width;
    int32_t heap_characters;
    std::string text;
    std::string inserted;
    std::string after;
  };
  const std::string wide_text = fixture::encode_text("abcd", 2);
  const std::string wide_x = fixture::encode_text("X", 2);
  // The inserted string still occupies the heap while the new text is built after it. For "abcdef"
  // and "XYZ" that is 3 + 9 = 12 bytes, which fits a room of 12 but not one of 8. In the wide case
  // 2 + 10 = 12 bytes fit because 8 characters are 16 bytes; comparing against 8 would refuse it.
  const std::vector<Case> cases = {
      {"fits exactly", 1, 12, "abcdef", "XYZ", "aXYZbcdef"},
      {"last piece does not fit", 1, 8, "abcdef", "XYZ", "abcdef"},
      {"wide characters fit in bytes", 2, 8, wide_text, wide_x,
       wide_text.substr(0, 2) + wide_x + wide_text.substr(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // The width is set before the heap, whose room is given in characters of that width.
    tables.char_width = static_cast<int16_t>(c.width);
    set_heap(c.heap_characters);
    variables.texts[{100, 0}] = c.text;
    run_case(op("OP_STORE_SUBSTRING", Operands{0, 0} + tp(0, 1, 0, 0, 0)), {}, {c.inserted});
    EXPECT_EQ((variables.texts[{100, 0}]), c.after);
    // Both counters return to zero whether or not the store took place, so a refused store does
    // not leave its string behind.
    EXPECT_EQ(vm.vm_str_top, 0);
    EXPECT_EQ(vm.vm_str_used, 0);
  }
}

TEST_F(StoreTest, SubstringStoreIsCutToTheLongestText) {
  // The heap is large enough for the string and the 70 bytes of the joined text, so the cut seen
  // below comes from the limit on a text's length: 60 bytes of a leave 4 of the 64 for "0123".
  set_heap(256);
  variables.texts[{100, 0}] = std::string(60, 'a');
  run_case(op("OP_STORE_SUBSTRING", Operands{0, 0} + tp(0, 60, 0, 0, 0)), {}, {"0123456789"});
  EXPECT_EQ((variables.texts[{100, 0}]), std::string(60, 'a') + "0123");
}

}  // namespace
}  // namespace codetest
