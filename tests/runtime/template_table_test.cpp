/*
 * Builds application files with a small template area, loads it and checks what the accessors
 * return for cells inside and outside the tables. load opens the file, runs load_template_table
 * and keeps its message and counts. The accessors then find a cell from row and attribute through
 * the bases and attribute count in run.step, which must be set before any of them is used. A cell
 * names a set and a run of 16-byte chunks, which hold texts and numbers alike. Where no cell, set
 * or chunk exists, reads give empty or zero values and writes are dropped. The last tests check
 * that a failed load leaves nothing behind.
 */
#include "runtime/template_table.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/app_file.h"
#include "runtime/dictionary.h"
#include "runtime/dictionary_fixture.h"
#include "runtime/memory.h"
#include "runtime/run_state.h"
#include "support/app_builder.h"

namespace {

using fixture::AppBuilder;
using fixture::Bytes;
using fixture::Layout;
using fixture::TemplateSpec;
using korv::template_table;

// Cells store chunk and set numbers relative to these bases. As neither base is 0, mixing up
// relative and absolute numbers gives a different entry.
constexpr int32_t kChunkBase = 2;
constexpr int32_t kSetBase = 1;
const std::string kText17 = "0123456789ABCDEFG";

fixture::Set word0(uint32_t v) {
  fixture::Set s{};
  s[0] = v;
  return s;
}

// A step of three attributes: cell base 3, set base 1, chunk base 2, so
// cell (row, a) = 3 row + 3 + a.
//   row 1: a0 the 17-byte text (capacity 32), set 2;
//          a1 16 bytes 0x10 ... 0x1F read as numbers (capacity 32), set 3;
//          a2 no text, set index 0 (the set base entry itself).
//   row 2: a0 a length of 1000 from the last chunk (the table ends first);
//          a1 negative length and capacity; a2 set and chunk outside the tables.
//   row 3: a0 an empty cell with capacity 32 for text tests.
TemplateSpec sample_templates() {
  TemplateSpec t;
  t.index_rows = {0, 1, 2, 3};
  // A cell with set number 1 uses entry 1 + 1 = 2 and so finds 0x52; number 0 finds 0x51. Entry 0
  // lies below the base.
  t.sets = {word0(0x50), word0(0x51), word0(0x52), word0(0x53)};
  t.chunks.resize(2);  // below the chunk base
  // With three attributes and cell base 3, row 1 starts at cell 3 * 1 + 3 = 6, so the first cell
  // pushed below is (1, 0).
  t.cells.resize(6);   // rows -1 and 0
  const int32_t text = t.add_text(kText17) - kChunkBase;  // chunks 2 and 3 (absolute)
  Bytes numbers;
  for (int i = 0; i < 16; ++i) numbers += static_cast<char>(0x10 + i);
  // The 16 zero bytes reserve a second chunk, which makes the capacity of 32 real storage although
  // the length is only 16.
  const int32_t number = t.add_text(numbers + std::string(16, '\0')) - kChunkBase;  // 4, 5
  const int32_t spare = t.add_text(std::string(32, '\0')) - kChunkBase;            // 6, 7
  // This text has to be added last: the tests of reads and writes past the end of the table need
  // it in the final chunk.
  const int32_t last = t.add_text("XY") - kChunkBase;                               // 8
  // The values of a cell are its set, first chunk, length and capacity, the last two in bytes.
  t.cells.push_back({1, text, 17, 32});
  t.cells.push_back({2, number, 16, 32});
  t.cells.push_back({0, 0, 0, 0});
  t.cells.push_back({1, last, 1000, 1000});
  t.cells.push_back({1, text, -5, -5});
  // Adding the bases gives set 1001 and chunk -98, one past the end of its table and one before
  // the start.
  t.cells.push_back({1000, -100, 4, 4});
  t.cells.push_back({1, spare, 0, 32});
  t.cells.push_back({});
  t.cells.push_back({});
  return t;
}

std::string as_string(const std::vector<char>& v, int n) { return std::string(v.data(), n); }

class TemplateTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    korv::run.step = korv::StepValues{};
    korv::run.step.attribute_count = 3;
    korv::run.step.template_cell_base = 3;
    korv::run.step.template_set_base = kSetBase;
    korv::run.step.template_chunk_base = kChunkBase;
    // Counting characters goes through this buffer. The fixture owns it, so TearDown clears the
    // pointer before the vector is destroyed.
    work_text.assign(8192, '\0');
    korv::run.buffers.work_text = work_text.data();
  }
  void TearDown() override {
    korv::free_template_table();
    korv::free_dictionary();
    korv::run.step = korv::StepValues{};
    korv::run.buffers.work_text = nullptr;
    file.close_file();
  }

  int load(const AppBuilder& app, Layout* layout = nullptr) {
    // 99 is neither of the loader's results 0 and -1, so a file that did not open cannot pass for
    // a failed load.
    if (!file.open(app, layout)) return 99;
    counts = dictionary_test::garbage_counts();
    ::testing::internal::CaptureStderr();
    const int rc = korv::load_template_table(&counts);
    errors = ::testing::internal::GetCapturedStderr();
    return rc;
  }
  int load_sample() {
    AppBuilder app = fixture::standard_application(file.dir());
    app.templates = sample_templates();
    return load(app);
  }

  std::string read_text(int16_t row, int16_t attribute, int32_t capacity = korv::kWorkBufferCapacity) {
    std::vector<char> out(2048, '#');
    // If a read left the length unset, -99 would become a huge size in as_string and throw, so the
    // omission cannot go unnoticed.
    int length = -99;
    korv::read_template_string(row, attribute, &length, out.data(), capacity);
    return as_string(out, length);
  }

  bool template_counts_zero() const {
    return counts.last_template_index == 0 && counts.last_template_cell == 0 &&
           counts.last_template_set == 0 && counts.last_template_chunk == 0 &&
           counts.unused_template_count == 0;
  }
  // Loading is all or nothing, so after a failure none of the four tables may be marked as loaded.
  static bool nothing_loaded() {
    return !template_table.template_index.loaded && !template_table.template_cells.loaded &&
           !template_table.template_sets.loaded && !template_table.template_chunks.loaded;
  }

  dictionary_test::OpenedApplication file;
  korv::DictionaryCounts counts;
  std::string errors;
  std::vector<char> work_text;
};

// The standard application with its dictionary: selecting a step copies
// its template bases, and its row 1 reads back what was built.
TEST_F(TemplateTableTest, StandardRowsThroughTheStepsBases) {
  ASSERT_EQ(load(fixture::standard_application(file.dir())), 0);
  EXPECT_EQ(errors, "");
  ASSERT_EQ(korv::load_dictionary(&counts), 0);
  // These are last indexes, not sizes: 3 stands for four entries. They are checked after the
  // dictionary has been loaded into the same counts, which must leave them as they were.
  EXPECT_EQ(counts.last_template_index, 3);
  EXPECT_EQ(counts.last_template_cell, 23);
  EXPECT_EQ(counts.last_template_set, 18);
  EXPECT_EQ(counts.last_template_chunk, 9);
  EXPECT_EQ(counts.unused_template_count, 0);
  EXPECT_EQ(template_table.template_index.items[2].row, 1);

  for (int16_t s = 1; s <= 3; ++s) {
    SCOPED_TRACE("step " + std::to_string(s));
    // The four values are copied by hand because the template accessors look only at run.step, not
    // at the step table.
    const korv::StepDescriptor& step = korv::dictionary.step_table.items[s];
    korv::run.step.attribute_count = step.attribute_count;
    korv::run.step.template_cell_base = step.template_cell_base;
    korv::run.step.template_set_base = step.template_set_base;
    korv::run.step.template_chunk_base = step.template_chunk_base;
    EXPECT_EQ(korv::get_template_set(1, 1)->words[0], static_cast<uint32_t>(s));
    EXPECT_EQ(korv::get_template_set(1, 2)->words[0], static_cast<uint32_t>(10 * s));
    EXPECT_EQ(read_text(1, 3), "TEMPLATE-TEXT-STEP-" + std::to_string(s));
    int length = 0;
    korv::get_template_string_length(1, 3, &length);
    EXPECT_EQ(length, 20);
  }
}

TEST_F(TemplateTableTest, NoTemplateAreaLoadsNothingAndEveryAccessIsEmpty) {
  AppBuilder app = fixture::standard_application(file.dir());
  app.has_templates = false;
  ASSERT_EQ(load(app), 0);
  EXPECT_EQ(errors, "");
  EXPECT_TRUE(template_counts_zero());
  EXPECT_TRUE(nothing_loaded());

  // A missing set is returned as a pointer to zeros, not as null, so callers may use it without a
  // check.
  const korv::ValueSet* set = korv::get_template_set(1, 0);
  for (uint32_t w : set->words) EXPECT_EQ(w, 0u);
  // The writable form hands out a spare set instead. The 7 stored there must not show up in the
  // next read.
  korv::get_template_set_writable(1, 0)->words[0] = 7;
  EXPECT_EQ(korv::get_template_set(1, 0)->words[0], 0u);
  EXPECT_EQ(read_text(1, 0), "");
  korv::write_template_string(1, 0, 3, "abc");
  EXPECT_EQ(read_text(1, 0), "");
  uint8_t number[8];
  // The 0xAA bytes prove that the read really stores its four zeros and does not just leave the
  // buffer alone.
  std::memset(number, 0xAA, sizeof number);
  korv::read_template_number(number, 1, 0, 0, 2);
  EXPECT_EQ(std::vector<uint8_t>(number, number + 4), std::vector<uint8_t>(4, 0));
  korv::write_template_number(number, 1, 0, 0, 2);
  char chunk[4] = {'#', '#', '#', '#'};
  korv::read_template_chunks(0, 4, chunk);
  EXPECT_EQ(std::string(chunk, 4), std::string(4, '\0'));
  int length = -1;
  korv::count_template_string_chars(1, 0, &length);
  EXPECT_EQ(length, 0);

  // Without a descriptor there is nothing to read either.
  korv::free_template_table();
  ::close(korv::areas.app_file_fd);
  korv::areas.app_file_fd = -1;
  // Having no open file counts as having no templates: the result is 0 and the counts are still
  // cleared.
  EXPECT_EQ(korv::load_template_table(&counts), 0);
  EXPECT_TRUE(template_counts_zero());
}

TEST_F(TemplateTableTest, StringReadsAreBoundedByTheTableAndTheCaller) {
  ASSERT_EQ(load_sample(), 0);
  // The cell number is 3 * row + 3 + attribute. Row -5 gives -12 and row 30000 gives 90003, both
  // outside the table. Attribute 3 of row 1 gives 9, which is the valid cell (2, 0), so the
  // attribute has to be checked by itself. Cell (2, 0) claims 1000 bytes but starts in the last
  // chunk, which leaves 16.
  const struct {
    int16_t row, attribute;
    int32_t capacity;
    std::string text;
  } cases[] = {
      {1, 0, korv::kWorkBufferCapacity, kText17},         // two chunks, 1 byte of the second
      {1, 0, 16, kText17.substr(0, 16)},                 // the caller's capacity
      {1, 0, 0, ""},
      {1, 2, korv::kWorkBufferCapacity, ""},
      {2, 0, korv::kWorkBufferCapacity, "XY" + std::string(14, '\0')},  // table ends after one chunk
      {2, 1, korv::kWorkBufferCapacity, ""},             // negative length
      {2, 2, korv::kWorkBufferCapacity, ""},             // chunk outside the table
      {1, 3, korv::kWorkBufferCapacity, ""},             // attribute outside the step
      {1, -1, korv::kWorkBufferCapacity, ""},
      {-5, 0, korv::kWorkBufferCapacity, ""},            // cell before the table
      {30000, 0, korv::kWorkBufferCapacity, ""},         // cell after it
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_text(c.row, c.attribute, c.capacity), c.text)
        << "cell (" << c.row << ", " << c.attribute << ") capacity " << c.capacity;
  }

  // A text of length 0 copies nothing.
  std::vector<char> out(8, '#');
  int length = -1;
  korv::read_template_string(1, 2, &length, out.data());
  EXPECT_EQ(length, 0);
  // Not even a terminator is written for an empty text.
  EXPECT_EQ(as_string(out, 8), "########");

  korv::get_template_string_length(2, 0, &length);
  // The reported length follows the same bounds as a read: the stored 1000 is cut to the 16 bytes
  // left in the table, and a negative length becomes 0.
  EXPECT_EQ(length, 16);
  korv::get_template_string_length(2, 1, &length);
  EXPECT_EQ(length, 0);

  // The work-buffer bound is max_text_length x char_width.
  korv::tables.max_text_length = 10;
  EXPECT_EQ(read_text(1, 0), kText17.substr(0, 10));
  korv::count_template_string_chars(1, 0, &length);
  EXPECT_EQ(length, 10);
}

TEST_F(TemplateTableTest, StringWritesAreCutToCapacityAndTable) {
  // The stored length is the smallest of the length given, the capacity and the bytes left in the
  // table, and never below 0. For cell (2, 0), 100 bytes against a capacity of 1000 end up as 16.
  const struct {
    const char* what;
    int16_t row, attribute;
    int length;
    int expected_length;
  } cases[] = {
      {"within capacity", 1, 0, 20, 20},
      {"exactly capacity", 1, 0, 32, 32},
      {"above capacity", 1, 0, 40, 32},
      {"empty", 1, 0, 0, 0},
      {"negative length", 1, 0, -3, 0},
      {"capacity past the table end", 2, 0, 100, 16},
      {"negative capacity", 2, 1, 5, 0},
  };
  std::string source;
  for (int i = 0; i < 100; ++i) source += static_cast<char>('a' + i % 26);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each write changes the loaded tables, so every case starts from a fresh copy.
    ASSERT_EQ(load_sample(), 0);
    korv::write_template_string(c.row, c.attribute, c.length, source.data());
    const korv::TemplateCell* cell = korv::template_cell(c.row, c.attribute);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->length, c.expected_length);
    EXPECT_EQ(read_text(c.row, c.attribute), source.substr(0, c.expected_length));
    // The number cell's chunks follow the text cell's reserved 32 bytes.
    uint8_t first[4] = {};  // an int16 read gives the element and two zero bytes
    // The neighbour starts directly behind the 32 reserved bytes, so the case with 40 bytes would
    // overwrite its first number if the cut failed.
    korv::read_template_number(first, 1, 1, 0, 1);
    EXPECT_EQ(first[0], 0x10);
    korv::free_template_table();
    file.close_file();
  }

  ASSERT_EQ(load_sample(), 0);
  korv::write_template_string(1, 3, 3, "abc");  // no such cell: nothing changes
  korv::write_template_string(-5, 0, 3, "abc");
  EXPECT_EQ(read_text(1, 0), kText17);
}

// In Unicode text a cut keeps whole characters; other texts keep whole cells.
TEST_F(TemplateTableTest, CutTextsEndAtACharacterBoundary) {
  const std::string utf8 = "a\xC3\xA9\xE2\x82\xAC" "b";           // a é € b
  const std::string utf16 = std::string("a\0\x3D\xD8\x00\xDE" "b\0", 8);  // a, U+1F600, b
  // In the UTF-8 text the characters start at bytes 0, 1, 3 and 6, so a cut at 5 falls inside the
  // euro sign and moves back to 3. The UTF-16 surrogate pair takes bytes 2 to 5, so a cut at 4
  // moves back to 2. Without the Unicode flag only whole cells matter: 5 becomes 4 at width 2,
  // even inside the pair.
  const struct {
    int16_t width, unicode;
    const std::string* text;
    int32_t capacity;
    int expected;
  } cases[] = {
      {1, 1, &utf8, 7, 7}, {1, 1, &utf8, 6, 6}, {1, 1, &utf8, 5, 3}, {1, 1, &utf8, 4, 3},
      {1, 1, &utf8, 2, 1}, {1, 1, &utf8, 1, 1}, {1, 0, &utf8, 5, 5}, {2, 1, &utf16, 8, 8},
      {2, 1, &utf16, 7, 6}, {2, 1, &utf16, 5, 2}, {2, 1, &utf16, 4, 2}, {2, 0, &utf16, 5, 4},
      {2, 0, &utf16, 4, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("width " + std::to_string(c.width) + " unicode " + std::to_string(c.unicode) +
                 " capacity " + std::to_string(c.capacity));
    ASSERT_EQ(load_sample(), 0);
    korv::tables.char_width = c.width;
    korv::tables.text_is_unicode = c.unicode;
    // The cell's chunks really hold 32 bytes, so its capacity can be lowered to move the cut.
    korv::template_cell(3, 0)->capacity = c.capacity;
    korv::write_template_string(3, 0, static_cast<int>(c.text->size()), c.text->data());
    EXPECT_EQ(korv::template_cell(3, 0)->length, c.expected);
    // The same cut when the caller's buffer is the bound.
    korv::template_cell(3, 0)->capacity = 32;
    korv::write_template_string(3, 0, static_cast<int>(c.text->size()), c.text->data());
    EXPECT_EQ(read_text(3, 0, c.capacity), c.text->substr(0, c.expected));
    korv::free_template_table();
    file.close_file();
  }
}

TEST_F(TemplateTableTest, CountsCharactersOfTheTextInTheWorkBuffer) {
  ASSERT_EQ(load_sample(), 0);
  const std::string utf8 = "a\xC3\xA9\xE2\x82\xAC";
  korv::write_template_string(3, 0, static_cast<int>(utf8.size()), utf8.data());
  int length = 0;
  korv::count_template_string_chars(3, 0, &length);
  // Without the Unicode flag each of the 6 bytes counts as a character; with it the same text
  // counts as 3.
  EXPECT_EQ(length, 6);
  korv::tables.text_is_unicode = 1;
  korv::count_template_string_chars(3, 0, &length);
  EXPECT_EQ(length, 3);
  EXPECT_EQ(std::string(work_text.data(), 6), utf8);
}

TEST_F(TemplateTableTest, NumberReadsInsideAndOutsideTheText) {
  ASSERT_EQ(load_sample(), 0);
  using B = std::vector<uint8_t>;
  // Types 1 to 4 take 2, 4, 4 and 8 bytes, found at index times size. Type 1 at index 7 covers
  // bytes 14 and 15 and still fits the length of 16; index 8 does not. A successful type 1 read
  // fills four output bytes, a failed one clears only two. Index -32768 with type 4 gives -262144,
  // more than 16 bits can hold.
  const struct {
    int16_t row, attribute, index, type;
    B expected;  // the 8 output bytes; 0xAA = untouched
  } cases[] = {
      {1, 1, 0, 1, {0x10, 0x11, 0, 0, 0xAA, 0xAA, 0xAA, 0xAA}},
      {1, 1, 7, 1, {0x1E, 0x1F, 0, 0, 0xAA, 0xAA, 0xAA, 0xAA}},  // ends at the text's end
      {1, 1, 8, 1, {0, 0, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}},  // beyond: two zero bytes only
      {1, 1, 3, 2, {0x1C, 0x1D, 0x1E, 0x1F, 0xAA, 0xAA, 0xAA, 0xAA}},
      {1, 1, 4, 2, {0, 0, 0, 0, 0xAA, 0xAA, 0xAA, 0xAA}},
      {1, 1, 1, 3, {0x14, 0x15, 0x16, 0x17, 0xAA, 0xAA, 0xAA, 0xAA}},
      {1, 1, 1, 4, {0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F}},
      {1, 1, 2, 4, {0, 0, 0, 0, 0, 0, 0, 0}},
      {1, 1, 0, 0, B(8, 0xAA)},  // types without a size move nothing
      {1, 1, 0, 5, B(8, 0xAA)},
      {1, 1, -1, 1, {0, 0, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}},  // negative index
      {1, 1, -32768, 4, B(8, 0)},
      {1, 5, 0, 2, {0, 0, 0, 0, 0xAA, 0xAA, 0xAA, 0xAA}},  // no such cell
      {2, 0, 1, 4, {0, 0, 0, 0, 0, 0, 0, 0}},            // last chunk of the table: "XY" then zeros
      {2, 0, 0, 1, {'X', 'Y', 0, 0, 0xAA, 0xAA, 0xAA, 0xAA}},
      {2, 0, 2, 4, B(8, 0)},                             // past the table end
      {2, 1, 0, 1, {0, 0, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}},  // negative length
  };
  for (const auto& c : cases) {
    B out(8, 0xAA);
    korv::read_template_number(out.data(), c.row, c.attribute, c.index, c.type);
    EXPECT_EQ(out, c.expected) << "cell (" << c.row << ", " << c.attribute << ") index " << c.index
                               << " type " << c.type;
  }
}

TEST_F(TemplateTableTest, NumberWritesStayInsideCapacityAndLeaveTheLength) {
  ASSERT_EQ(load_sample(), 0);
  const uint8_t value[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The number cell's 32 bytes are chunks 4 and 5 (absolute).
  auto cell_bytes = [] {
    // 48 bytes take in the cell's two chunks and the one after them, so a write that runs over the
    // capacity shows as well.
    char bytes[48];
    korv::read_template_chunks(4, 48, bytes);
    return std::string(bytes, 48);
  };
  const std::string before = cell_bytes();

  korv::write_template_number(value, 1, 1, 5, 2);  // bytes 20..23: inside capacity, beyond length
  uint8_t back[4] = {9, 9, 9, 9};
  korv::read_template_number(back, 1, 1, 5, 2);
  // Writes are bounded by the capacity but reads by the length. The value is stored at byte 20,
  // yet it reads as 0 because the length is still 16.
  EXPECT_EQ(std::vector<uint8_t>(back, back + 4), std::vector<uint8_t>(4, 0));
  EXPECT_EQ(cell_bytes().substr(20, 4), std::string("\x01\x02\x03\x04", 4));
  EXPECT_EQ(korv::template_cell(1, 1)->length, 16);

  korv::write_template_number(value, 1, 1, 3, 4);  // bytes 24..31: ends at the capacity
  EXPECT_EQ(cell_bytes().substr(24, 8), std::string(reinterpret_cast<const char*>(value), 8));

  // None of the next six calls may store anything. The first would start at byte 4 * 8 = 32, just
  // past the capacity, and the fifth at byte 16 of the last chunk, past the table.
  const std::string kept = cell_bytes();
  korv::write_template_number(value, 1, 1, 4, 4);   // past the capacity
  korv::write_template_number(value, 1, 1, -1, 1);  // negative index
  korv::write_template_number(value, 1, 1, 0, 7);   // no size
  korv::write_template_number(value, 2, 1, 0, 1);   // negative capacity
  korv::write_template_number(value, 2, 0, 2, 4);   // capacity beyond the table end
  korv::write_template_number(value, 1, 3, 0, 1);   // no such cell
  EXPECT_EQ(cell_bytes(), kept);
  // Cell (2, 1) shares the chunks of this text, so a write that ignored its negative capacity
  // would show here.
  EXPECT_EQ(read_text(1, 0), kText17);

  korv::write_template_number(value, 1, 1, 0, 1);
  uint8_t first[4];
  korv::read_template_number(first, 1, 1, 0, 1);
  EXPECT_EQ(std::vector<uint8_t>(first, first + 4), (std::vector<uint8_t>{1, 2, 0, 0}));
  EXPECT_NE(before, cell_bytes());
}

TEST_F(TemplateTableTest, SetsOfCellsAndSetsThatDoNotExist) {
  ASSERT_EQ(load_sample(), 0);
  EXPECT_EQ(korv::get_template_set(1, 0)->words[0], 0x52u);
  EXPECT_EQ(korv::get_template_set(1, 1)->words[0], 0x53u);
  // Set index 0 is the step's base entry, like any other index.
  EXPECT_EQ(korv::get_template_set(1, 2)->words[0], 0x51u);
  EXPECT_EQ(korv::get_template_set(2, 2)->words[0], 0u);  // set outside the table
  EXPECT_EQ(korv::get_template_set(1, 3)->words[0], 0u);
  EXPECT_EQ(korv::get_template_set(-5, 0)->words[0], 0u);

  korv::get_template_set_writable(1, 0)->words[7] = 0xCAFEu;
  EXPECT_EQ(korv::get_template_set(1, 0)->words[7], 0xCAFEu);
  // The writable form returns the table entry itself, found at base 1 plus the cell's set number
  // 1.
  EXPECT_EQ(template_table.template_sets.items[kSetBase + 1].words[7], 0xCAFEu);

  korv::ValueSet* dropped = korv::get_template_set_writable(2, 2);
  dropped->words[0] = 0xFFFFu;
  EXPECT_EQ(korv::get_template_set(2, 2)->words[0], 0u);
  // The spare set is cleared whenever it is handed out, so what one caller wrote there does not
  // reach the next.
  EXPECT_EQ(korv::get_template_set_writable(2, 2)->words[0], 0u);
  for (int32_t i = 0; i < template_table.template_sets.count; ++i) {
    EXPECT_NE(template_table.template_sets.items[i].words[0], 0xFFFFu) << i;
  }

  // A step without attributes has no cells at all.
  korv::run.step.attribute_count = 0;
  // The cell lookup is the one that returns null here; the set accessor turns that into a set of
  // zeros.
  EXPECT_EQ(korv::template_cell(1, 0), nullptr);
  EXPECT_EQ(korv::get_template_set(1, 0)->words[0], 0u);
}

TEST_F(TemplateTableTest, ChunksReadByAbsoluteNumber) {
  ASSERT_EQ(load_sample(), 0);
  // Numbers here are absolute, so the step's chunk base is not added. Reading 20 bytes from chunk
  // 3 gives the last character of the first text, 15 zeros of padding and the first four numbers
  // from chunk 4.
  const struct {
    int32_t first, n;
    std::string expected;
  } cases[] = {
      {2, 17, kText17},
      {3, 20, "G" + std::string(15, '\0') + "\x10\x11\x12\x13"},
      {8, 20, "XY" + std::string(18, '\0')},  // the last chunk, then zeros
      {-1, 4, std::string(4, '\0')},
      {100, 4, std::string(4, '\0')},
      {2, 0, ""},
  };
  for (const auto& c : cases) {
    std::vector<char> out(64, '#');
    korv::read_template_chunks(c.first, c.n, out.data());
    EXPECT_EQ(std::string(out.data(), c.expected.size()), c.expected) << c.first << " " << c.n;
    EXPECT_EQ(out[c.expected.size()], '#');
  }
}

TEST_F(TemplateTableTest, EachAllocationFailureGivesMessage62) {
  AppBuilder app = fixture::standard_application(file.dir());
  app.templates = sample_templates();
  ASSERT_TRUE(file.open(app));
  int failures = 0;
  // The failing allocation moves on by one each time until the load needs fewer than nth and
  // succeeds. With one allocation per table that is the fifth round. The limit of 20 only keeps
  // the loop finite.
  for (int64_t nth = 1; nth < 20; ++nth) {
    SCOPED_TRACE("allocation " + std::to_string(nth) + " fails");
    korv::set_allocation_failure(nth);
    counts = dictionary_test::garbage_counts();
    ::testing::internal::CaptureStderr();
    const int rc = korv::load_template_table(&counts);
    const std::string err = ::testing::internal::GetCapturedStderr();
    korv::set_allocation_failure(0);
    if (rc == 0) break;
    ++failures;
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, "[62]\n");
    EXPECT_TRUE(template_counts_zero());
    EXPECT_TRUE(nothing_loaded());
  }
  EXPECT_EQ(failures, 4) << "one per table";
}

TEST_F(TemplateTableTest, AreasTheFileCannotHoldGiveMessage62) {
  const struct {
    const char* what;
    // Byte offset within the template area. Each table has a 12-byte entry there: first block at
    // +0, last block at +4 and last index at +8, for index, cells, sets and chunks in this order.
    // A last index of 64 means 65 chunks, one more than a block of 1024 bytes holds.
    int64_t at;
    int32_t value;
  } cases[] = {
      {"index of 32768 entries", 8, 32767},
      {"cells last index -2", 12 + 8, -2},
      {"sets first block after last", 24, 500},
      {"chunks last block past the file", 36 + 4, 100000},
      {"chunks first block negative", 36, -1},
      {"chunks count above what their block holds", 36 + 8, 64},
      {"cells count of 2^30 in one block", 12 + 8, 1 << 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AppBuilder app = fixture::standard_application(file.dir());
    app.templates = sample_templates();
    app.template_patches[c.at] = fixture::le32(c.value);
    EXPECT_EQ(load(app), -1);
    EXPECT_EQ(errors, "[62]\n");
    EXPECT_TRUE(template_counts_zero());
    EXPECT_TRUE(nothing_loaded());
  }

  // An empty table (last index -1) is a table with no elements.
  AppBuilder app = fixture::standard_application(file.dir());
  app.templates = sample_templates();
  app.template_patches[36 + 8] = fixture::le32(-1);
  ASSERT_EQ(load(app), 0);
  EXPECT_EQ(template_table.template_chunks.count, 0);
  // The count is the last index plus one, so -1 is valid and means 0 elements, while the -2 above
  // is refused. Cell (1, 0) still claims 17 bytes, but no chunk is left to read them from.
  EXPECT_EQ(counts.last_template_chunk, -1);
  EXPECT_EQ(read_text(1, 0), "");
}

// Any text and number access on whatever a damaged area loaded.
void use_loaded_templates() {
  std::vector<char> out(2048);
  uint8_t number[8];
  for (int16_t row = -1; row <= 4; ++row) {
    for (int16_t a = 0; a < 3; ++a) {
      int length = 0;
      korv::read_template_string(row, a, &length, out.data(), 2048);
      korv::get_template_set(row, a);
      // The result is used without a null check, which holds because a set is returned even for
      // cells that do not exist.
      korv::get_template_set_writable(row, a)->words[3] ^= 1;
      for (int16_t type = 1; type <= 4; ++type) {
        korv::read_template_number(number, row, a, 3, type);
        korv::write_template_number(number, row, a, 3, type);
      }
      korv::write_template_string(row, a, 40, out.data());
    }
  }
  // 2048 bytes are 128 chunks, far more than the sample's nine, so the read also runs over the
  // end.
  korv::read_template_chunks(0, 2048, out.data());
}

TEST_F(TemplateTableTest, DamagedAreasFailCleanlyOrLoadUsableTables) {
  AppBuilder base = fixture::standard_application(file.dir());
  base.templates = sample_templates();
  Layout layout;
  const Bytes built = base.build(&layout);
  const int64_t area = layout.template_area;
  const int64_t area_end = layout.template_tables.back() + 1024;

  // 29 is odd, so the cuts fall on changing positions within entries and blocks instead of only on
  // their edges.
  for (int64_t cut = area; cut <= area_end; cut += 29) {
    SCOPED_TRACE("file cut at " + std::to_string(cut));
    AppBuilder app = base;
    app.truncate_to = cut;
    const int rc = load(app);
    ASSERT_TRUE(rc == 0 || rc == -1);
    if (rc == 0) use_loaded_templates();
    korv::free_template_table();
  }

  std::vector<int64_t> offsets;
  for (int64_t at = 0; at < 60; ++at) offsets.push_back(at);
  for (int64_t table : layout.template_tables) {
    // Patches are placed relative to the start of the area, so the table's file position is
    // converted before the step of 7 samples its first 200 bytes.
    for (int64_t at = 0; at < 200; at += 7) offsets.push_back(table - area + at);
  }
  for (int64_t at : offsets) {
    for (uint8_t flip : {0x01, 0x40, 0xFF}) {
      SCOPED_TRACE("byte " + std::to_string(at) + " of the area xor " + std::to_string(flip));
      AppBuilder app = base;
      // The patch is the undamaged byte with some bits flipped, so it always differs from the
      // original. As app is a new copy of base, exactly one byte is damaged at a time.
      app.template_patches[at] =
          Bytes(1, static_cast<char>(static_cast<uint8_t>(built[area + at]) ^ flip));
      const int rc = load(app);
      ASSERT_TRUE(rc == 0 || rc == -1);
      if (rc == 0) use_loaded_templates();
      korv::free_template_table();
    }
  }
}

}  // namespace
