// Checks the fixture builder's bytes against the application file layout,
// decoding them here with a reader of its own, so that a builder fault does
// not pass silently into every test that uses the builder.
#include "support/app_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "support/process.h"

namespace fixture {
namespace {

// ---- A small independent decoder -----------------------------------------

int64_t le(const Bytes& b, int64_t at, int n) {
  uint64_t v = 0;
  // at() throws once an offset leaves the file, so a wrong offset ends the test with an exception
  // instead of reading stray memory.
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b.at(static_cast<size_t>(at + i)));
  // The bytes FB FF with n = 2 give 0xFFFB; bit 15 is set, so the upper 48 bits are filled and the
  // result is -5. The n < 8 guard also keeps the shift below 64, where it would be undefined.
  if (n < 8 && (v >> (8 * n - 1)) & 1) v |= ~uint64_t{0} << (8 * n);  // sign-extend
  return static_cast<int64_t>(v);
}
// Same byte order as le() without the sign extension. Character cells need it: the one-byte cell
// 200 would come back from le() as -56.
uint64_t ule(const Bytes& b, int64_t at, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b.at(static_cast<size_t>(at + i)));
  return v;
}
int64_t i16(const Bytes& b, int64_t at) { return le(b, at, 2); }
int64_t i32(const Bytes& b, int64_t at) { return le(b, at, 4); }
int64_t i64(const Bytes& b, int64_t at) { return le(b, at, 8); }

// The elements of the table whose TableRange stands at `range_at` of the
// area's block 0: floor(1024 / size) from the start of each block.
std::vector<Bytes> read_table(const Bytes& file, int64_t area, int64_t range_at, int size) {
  const int64_t first = i32(file, area + range_at);
  const int64_t last = i32(file, area + range_at + 4);
  // The third word of a range is the index of the last element, not a count, hence the + 1.
  const int64_t count = i32(file, area + range_at + 8) + 1;
  // The division drops the remainder because an element never straddles two blocks: with 12-byte
  // elements a block holds 85 and its last 4 bytes stay unused.
  const int64_t per_block = 1024 / size;
  std::vector<Bytes> elements;
  // Both limits matter. The count stops the reader inside a partly filled last block, and the last
  // block stops it when the range claims more elements than its blocks hold, which then shows as a
  // short result.
  for (int64_t block = first; block <= last && static_cast<int64_t>(elements.size()) < count; ++block) {
    int64_t take = std::min(per_block, count - static_cast<int64_t>(elements.size()));
    for (int64_t k = 0; k < take; ++k) {
      elements.push_back(file.substr(static_cast<size_t>(area + 1024 * block + k * size), size));
    }
  }
  return elements;
}

// Text n of a table section text table: its length field and its bytes.
struct TableText {
  int64_t length;
  Bytes bytes;
};
// count_at is the section offset of the table's count: 60 for keywords, 164 for messages. The
// offsets of the length array and of the text bytes follow at +8 and +12, both relative to the
// section.
TableText table_text(const Bytes& file, int count_at, int n, int width) {
  const int64_t section = i64(file, 96);
  const int64_t count = i32(file, section + count_at);
  // This only records a failure and the reads below still run, so a result for n past the count
  // means nothing.
  EXPECT_LT(n, count);
  const int64_t lengths = section + i32(file, section + count_at + 8);
  int64_t at = section + i32(file, section + count_at + 12);
  // No text has an offset of its own; its place is the sum of the lengths before it. In
  // small_app() at width 2, keyword 5 follows "\n" and "$", so it starts 2 * 2 = 4 bytes in.
  for (int k = 0; k < n; ++k) at += i16(file, lengths + 2 * k) * width;
  int64_t length = i16(file, lengths + 2 * n);
  return {length, file.substr(static_cast<size_t>(at), static_cast<size_t>(length * width))};
}

// The application text of text-index entry (g, i).
Bytes index_text(const Bytes& file, int g, int i) {
  const int64_t section = i64(file, 96);
  // Entries are 8 bytes, 22 to a group, and both g and i count from 1. Entry (20, 22) is number 19
  // * 22 + 21 = 439, so it starts 3512 bytes into the index.
  const int64_t entry = section + i32(file, section + 104) + 8 * ((g - 1) * 22 + (i - 1));
  const int64_t length = i32(file, entry + 4);
  // An entry without text is recognised by its length alone; its offset is not looked at.
  if (length <= 0) return Bytes();
  return file.substr(static_cast<size_t>(section + i32(file, entry)), static_cast<size_t>(length));
}

Bytes name_in_pool(const Bytes& file, int64_t area, int64_t offset, int64_t length) {
  // The pool is addressed as one run of bytes from its first block, so unlike a table element a
  // name may cross a block boundary.
  const int64_t pool = area + 1024 * i32(file, area + 104);
  return file.substr(static_cast<size_t>(pool + offset), static_cast<size_t>(length));
}

AppBuilder small_app() {
  AppBuilder app;
  // The numbers have gaps on purpose: keywords 1, 2 and 4 and message 1 are not given, and the
  // builder must still write them as empty texts so that later numbers keep their place.
  app.keywords = {{0, "\n"}, {3, "$"}, {5, "abc"}};
  // The length must be spelled out, since message 0 is a single NUL character and a plain literal
  // would give an empty string.
  app.messages = {{0, std::string(1, '\0')}, {2, "hello"}};
  app.texts[{16, 1}] = "HEAD";
  app.texts[{20, 22}] = "LAST";
  app.dictionary.steps = {StepSpec{}, StepSpec{"ONE"}};
  app.scripts = {"'LOAD' $", "second"};
  return app;
}

// ---- Header ----------------------------------------------------------------

TEST(AppBuilderHeader, MagicOffsetsAndScripts) {
  AppBuilder app = small_app();
  // Each entry is an index into app.scripts, and -1 stands for an entry with no script. The order
  // 1, -1, 0 differs from the order of the scripts, so an entry written by position instead of by
  // index is noticed.
  app.script_entries = {1, -1, 0};
  Layout layout;
  Bytes file = app.build(&layout);
  // 656 is the end of a full header: the entry offsets start at byte 120 and 67 of them take 536
  // bytes. The assertion stops the test before the fixed offsets below are read from a shorter
  // file.
  ASSERT_GE(file.size(), 656u);
  // The explicit length 16 keeps the closing NUL in the comparison.
  EXPECT_EQ(file.substr(0, 16), Bytes("Fichier KORVANE\0", 16));
  EXPECT_EQ(i64(file, 96), layout.table_section);
  EXPECT_EQ(file.substr(static_cast<size_t>(i64(file, 96)), 4), "0123");
  EXPECT_EQ(i64(file, 80), layout.dictionary_area);
  EXPECT_EQ(i64(file, 48), layout.template_area);
  // small_app() sets no unit area, so these header fields must be zero, the mark of an absent
  // area.
  for (int unit_field : {16, 24, 32, 40, 56, 64, 72}) EXPECT_EQ(i64(file, unit_field), 0) << unit_field;
  EXPECT_EQ(i64(file, 80) % 1024, 0);
  EXPECT_EQ(i64(file, 48) % 1024, 0);
  EXPECT_EQ(file.substr(static_cast<size_t>(i64(file, 88)), 8), "'LOAD' $");
  // The word at 112 counts the entries, including the empty one; the entries follow from 120, 8
  // bytes each.
  EXPECT_EQ(i64(file, 112), 3);
  EXPECT_EQ(file.substr(static_cast<size_t>(i64(file, 120)), 6), "second");
  EXPECT_EQ(i64(file, 128), 0);  // entry -1
  // Entry 3 names script 0, so it repeats the offset that the field at 88 holds for the first
  // script.
  EXPECT_EQ(i64(file, 136), i64(file, 88));
  // The last script ends the file.
  EXPECT_EQ(static_cast<int64_t>(file.size()), layout.scripts[1] + 6);
  EXPECT_EQ(layout.file_size, static_cast<int64_t>(file.size()));
}

TEST(AppBuilderHeader, SixtySevenEntriesFillTheHeader) {
  AppBuilder app = small_app();
  app.script_entries.assign(67, 1);
  // The last entry differs from the 66 before it, so a table that is one entry short or shifted
  // puts the wrong offset at 640 or 648.
  app.script_entries[66] = 0;
  Bytes file = app.build();
  EXPECT_EQ(i64(file, 112), 67);
  EXPECT_EQ(i64(file, 648), i64(file, 88));  // entry 67: bytes 648..655
  EXPECT_EQ(i64(file, 640), i64(file, 120));
}

TEST(AppBuilderHeader, MissingAreasAreZero) {
  AppBuilder app = small_app();
  app.has_dictionary = false;
  app.has_templates = false;
  // The key of unit_areas is the header offset that receives the area's position. Area 72 is
  // assigned before area 24, yet the checks below want 24 placed first in the file.
  app.unit_areas[72] = empty_tree_grammar_area();
  app.unit_areas[24] = Bytes(1500, '\x07');  // not whole blocks: the next area still starts on one
  Layout layout;
  Bytes file = app.build(&layout);
  EXPECT_EQ(i64(file, 80), 0);
  EXPECT_EQ(i64(file, 48), 0);
  EXPECT_EQ(i64(file, 72), layout.unit_areas.at(72));
  EXPECT_EQ(i64(file, 72) % 1024, 0);
  EXPECT_EQ(i32(file, i64(file, 72) + 32), 4);  // format version
  // Byte 1499 is the last one given, so this shows that the area was written whole before the
  // padding began.
  EXPECT_EQ(file[static_cast<size_t>(i64(file, 24) + 1499)], '\x07');
  EXPECT_EQ(i64(file, 72) % 1024, 0);
  EXPECT_GT(i64(file, 72), i64(file, 24) + 1499);
}

// ---- Table section ---------------------------------------------------------

TEST(AppBuilderSection, HeaderFields) {
  AppBuilder app = small_app();
  // The two widths differ so that a table encoded with the other table's width gives a wrong byte
  // total below.
  app.char_width = 2;
  app.message_char_width = 4;
  app.text_is_unicode = 1;
  app.max_text_length = 4321;
  Bytes file = app.build();
  const int64_t s = i64(file, 96);
  EXPECT_EQ(i16(file, s + 16), 2);
  EXPECT_EQ(i16(file, s + 18), 4);
  EXPECT_EQ(i16(file, s + 20), 1);
  EXPECT_EQ(i32(file, s + 24), 4321);
  EXPECT_EQ(i32(file, s + 60), 6);   // keywords 0..5
  EXPECT_EQ(i32(file, s + 64), 10);  // 5 characters of 2 bytes
  EXPECT_EQ(i32(file, s + 164), 3);
  // The word after each count is the table's size in bytes. The messages are one NUL and "hello",
  // 6 characters in total.
  EXPECT_EQ(i32(file, s + 168), 24);  // 6 characters of 4 bytes
  EXPECT_EQ(i32(file, s + 44), 0);    // empty secondary table
  // 440 index entries of 8 bytes: 20 groups of 22.
  EXPECT_EQ(i32(file, s + 108), 3520);
}

// Keyword texts through every width and encoding: the length field counts
// stored cells of char_width bytes.
TEST(AppBuilderSection, KeywordEncodings) {
  struct Case {
    int width;
    bool unicode;
    std::string text;
    // Counts cells, not characters: U+1F600 at width 2 has length 2 because it takes a surrogate
    // pair, and a two-byte UTF-8 letter at width 1 also has length 2.
    int64_t length;
    Bytes bytes;
  };
  const Case cases[] = {
      {1, false, "abc", 3, "abc"},
      {2, false, "abc", 3, Bytes("a\0b\0c\0", 6)},
      {4, false, "ab", 2, Bytes("a\0\0\0b\0\0\0", 8)},
      {1, true, "a\xC3\xA9", 3, "a\xC3\xA9"},                          // UTF-8 kept as is
      {2, true, "a\xC3\xA9", 2, Bytes("a\0\xE9\0", 4)},                // U+00E9
      {2, true, "\xF0\x9F\x98\x80", 2, Bytes("\x3D\xD8\x00\xDE", 4)},  // U+1F600: surrogate pair
      {4, true, "\xE2\x82\xAC", 1, Bytes("\xAC\x20\0\0", 4)},          // U+20AC
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("width " + std::to_string(c.width) + (c.unicode ? " unicode" : " plain"));
    AppBuilder app = small_app();
    app.char_width = static_cast<int16_t>(c.width);
    app.text_is_unicode = c.unicode;
    // Keyword 5 is the last one and follows both empty and filled texts, so its position also
    // depends on the lengths of the earlier ones being right.
    app.keywords[5] = c.text;
    Bytes file = app.build();
    TableText t = table_text(file, 60, 5, c.width);
    EXPECT_EQ(t.length, c.length);
    EXPECT_EQ(t.bytes, c.bytes);
    // Keyword 3 ("$") comes before it; keywords 1, 2 and 4 are empty.
    EXPECT_EQ(table_text(file, 60, 3, c.width).bytes, encode_text("$", c.width, c.unicode));
    EXPECT_EQ(table_text(file, 60, 4, c.width).length, 0);
    // The text index holds application text too.
    EXPECT_EQ(index_text(file, 16, 1), encode_text("HEAD", c.width, c.unicode));
  }
}

TEST(AppBuilderSection, MessagesAndRawTexts) {
  AppBuilder app = small_app();
  app.message_char_width = 2;
  // Raw texts go into the table without encoding. The length field still counts cells, so these 4
  // bytes at message width 2 have length 2. Number 3 is also past the last ordinary message, so
  // the table has to grow for it.
  app.messages_raw[3] = Bytes("\x01\x02\x03\x04", 4);
  app.keywords_raw[1] = "xy";
  Bytes file = app.build();
  EXPECT_EQ(table_text(file, 164, 0, 2).bytes, Bytes("\0\0", 2));
  EXPECT_EQ(table_text(file, 164, 2, 2).bytes, Bytes("h\0e\0l\0l\0o\0", 10));
  TableText raw = table_text(file, 164, 3, 2);
  EXPECT_EQ(raw.length, 2);
  EXPECT_EQ(raw.bytes, Bytes("\x01\x02\x03\x04", 4));
  EXPECT_EQ(table_text(file, 60, 1, 1).bytes, "xy");
}

TEST(AppBuilderSection, CountOverridesShortenOrPadTables) {
  AppBuilder app = small_app();
  // A count of 2 cuts off keywords 3 and 5, leaving only the one byte of keyword 0. The message
  // count of 150 does the opposite and adds empty texts from 3 up to 149.
  app.keyword_count = 2;
  app.message_count = 150;
  Bytes file = app.build();
  const int64_t s = i64(file, 96);
  EXPECT_EQ(i32(file, s + 60), 2);
  EXPECT_EQ(i32(file, s + 64), 1);  // keyword 0 only
  EXPECT_EQ(i32(file, s + 164), 150);
  EXPECT_EQ(table_text(file, 164, 149, 1).length, 0);
}

TEST(AppBuilderSection, CharacterTables) {
  for (int width : {1, 2, 4}) {
    SCOPED_TRACE(width);
    AppBuilder app = small_app();
    app.char_width = static_cast<int16_t>(width);
    app.message_char_width = static_cast<int16_t>(width);
    // The first cells of the pattern are cut to the width under test, so the override always fills
    // exactly one cell: 11, then 11 22, then all four bytes.
    const Bytes cell = Bytes("\x11\x22\x33\x44", 4).substr(0, width);
    app.ascii_cells_raw[65] = cell;
    Bytes file = app.build();
    const int64_t s = i64(file, 96);
    const int64_t ascii = s + i32(file, s + 160);
    const int64_t msg = s + i32(file, s + 188);
    EXPECT_EQ(ule(file, ascii, width), 0u);
    // Without an override a cell holds its own index. Values above 127 check that the builder does
    // not sign-extend them when it widens the cell.
    EXPECT_EQ(ule(file, ascii + 200 * width, width), 200u);
    EXPECT_EQ(ule(file, ascii + 255 * width, width), 255u);
    EXPECT_EQ(file.substr(static_cast<size_t>(ascii + 65 * width), width), cell);
    // The neighbour of the overridden cell must keep its value, which shows that the override
    // replaced a whole cell and shifted nothing.
    EXPECT_EQ(ule(file, ascii + 66 * width, width), 66u);
    EXPECT_EQ(ule(file, msg + 127 * width, width), 127u);
    EXPECT_EQ(ule(file, msg + 48 * width, width), 48u);
  }
}

TEST(AppBuilderSection, TextIndexEntries) {
  AppBuilder app = small_app();
  // A raw entry stores the given offset and length as they are, with no text behind them. Entry
  // (3, 4) is number 2 * 22 + 3 = 47, so the pair stands at byte 376 of the index.
  app.text_index_raw[{3, 4}] = {12, 34};
  Bytes file = app.build();
  const int64_t s = i64(file, 96);
  const int64_t index = s + i32(file, s + 104);
  EXPECT_EQ(index_text(file, 16, 1), "HEAD");
  EXPECT_EQ(index_text(file, 20, 22), "LAST");  // entry 439, the last
  EXPECT_EQ(i32(file, index + 8 * 439 + 4), 4);
  EXPECT_EQ(i32(file, index + 8 * (2 * 22 + 3)), 12);
  EXPECT_EQ(i32(file, index + 8 * (2 * 22 + 3) + 4), 34);
  EXPECT_EQ(i32(file, index + 8 * 1 + 4), 0);  // (1, 2): no text
}

// ---- Areas -----------------------------------------------------------------

// One table per element size, each long enough to need a partial last
// block: the decoder above must find every element, element 0 included.
TEST(AppBuilderAreas, DictionaryTablesPackAcrossBlocks) {
  AppBuilder app = small_app();
  DictionarySpec& d = app.dictionary;
  d.steps.clear();
  // The shift puts the step number into the upper half of the 64-bit field, so a builder that
  // wrote only 32 bits would leave zero. At 16 steps to a block, 40 steps need three blocks.
  for (int s = 0; s < 40; ++s) d.steps.push_back(StepSpec{"S" + std::to_string(s), uint64_t(s) << 40});
  // 170 six-byte slots fit in a block, so number 171 stands alone in the second one. The sizes
  // below are chosen the same way: 85 + 1 value names, 32 + 1 set constants, 128 + 1 value ranges.
  for (int k = 0; k < 171; ++k) d.slots.push_back(SlotSpec{k, static_cast<int16_t>(-k)});
  // The names are empty so that the pool size checked at the end comes from the step names and "Q"
  // alone.
  for (int k = 0; k < 86; ++k) d.value_names.push_back(ValueNameSpec{"", static_cast<int16_t>(k), 1000 + k});
  // Only the last of the eight words has its top bit set, so a set written with its words reversed
  // does not match at offset 28.
  for (int k = 0; k < 33; ++k) d.set_constants.push_back(Set{static_cast<uint32_t>(k), 0, 0, 0, 0, 0, 0, 0x80000000u + k});
  for (int k = 0; k < 129; ++k) d.value_ranges.push_back(ValueRangeSpec{static_cast<int16_t>(k), 0, 0, static_cast<int16_t>(-k)});
  d.sorted_names.push_back(SortedNameSpec{"Q", 7, 8});

  struct Case {
    const char* table;
    int range_at;
    int size;
    size_t count;
    int blocks;
    int64_t field_at;  // a field of each element, checked for element k
    int field_bytes;
    std::function<int64_t(int)> expected;
  };
  const Case cases[] = {
      {"steps", 8, 64, 40, 3, 8, 8, [](int k) { return int64_t(k) << 40; }},
      {"slots", 20, 6, 171, 2, 4, 2, [](int k) { return -k; }},
      {"attribute_defs", 32, 16, 1, 1, 0, 4, [](int) { return 0; }},  // empty: one zero element
      {"value_names", 56, 12, 86, 2, 8, 4, [](int k) { return 1000 + k; }},
      {"set_constants", 68, 32, 33, 2, 28, 4, [](int k) { return static_cast<int32_t>(0x80000000u + k); }},
      {"value_ranges", 80, 8, 129, 2, 6, 2, [](int k) { return -k; }},
      {"sorted_names", 92, 20, 1, 1, 12, 4, [](int) { return 7; }},
  };
  Layout layout;
  Bytes file = app.build(&layout);
  const int64_t area = i64(file, 80);
  // Collects the blocks claimed by the tables and then by the pool; a block claimed twice means
  // that two of them overlap.
  std::set<int64_t> blocks_used;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    const int64_t first = i32(file, area + c.range_at);
    EXPECT_GE(first, 1);  // block 0 is the header
    // The last block is inclusive, so a table in a single block has first and last equal.
    EXPECT_EQ(i32(file, area + c.range_at + 4) - first + 1, c.blocks);
    EXPECT_EQ(i32(file, area + c.range_at + 8), static_cast<int64_t>(c.count) - 1);
    for (int64_t b = first; b < first + c.blocks; ++b) EXPECT_TRUE(blocks_used.insert(b).second) << b;
    std::vector<Bytes> elements = read_table(file, area, c.range_at, c.size);
    // Has to stop the test on a mismatch, because the loop below indexes elements up to c.count.
    ASSERT_EQ(elements.size(), c.count);
    for (size_t k = 0; k < c.count; ++k) {
      EXPECT_EQ(le(elements[k], c.field_at, c.field_bytes), c.expected(static_cast<int>(k))) << "element " << k;
    }
  }
  // Step names lie in the pool, in its own blocks.
  std::vector<Bytes> steps = read_table(file, area, 8, 64);
  EXPECT_EQ(name_in_pool(file, area, i32(steps[39], 0), i16(steps[39], 4)), "S39");
  EXPECT_EQ(name_in_pool(file, area, i32(steps[0], 0), i16(steps[0], 4)), "S0");
  EXPECT_TRUE(blocks_used.insert(i32(file, area + 104)).second);
  EXPECT_EQ(i32(file, area + 108), i32(file, area + 104));  // one block
  // For the pool the third word is the number of bytes used, not a last index: 20 + 90 + 1 = 111.
  EXPECT_EQ(i32(file, area + 112), 2 * 10 + 3 * 30 + 1);    // "S0".."S9", "S10".."S39", "Q"
}

TEST(AppBuilderAreas, DictionaryRecordFields) {
  AppBuilder app = small_app();
  DictionarySpec& d = app.dictionary;
  // The values are distinct, so two swapped fields cannot pass. The stamps have eight different
  // bytes to show byte order, and 140000 and -150000 do not fit in 16 bits, so a field cut to that
  // size is caught.
  StepSpec step{"STEP", 0x1122334455667788ull, 0x0102030405060708ull, 3, 9, 7, 11, 12, -13, 140000, -150000};
  // The records under test are at index 1, behind a default element 0, as references in these
  // tables count from 1.
  d.steps = {StepSpec{}, step};
  d.attribute_defs = {AttributeDefSpec{}, AttributeDefSpec{"ATTR", 5, 6}};
  d.descriptors = {DescriptorSpec{}, DescriptorSpec{"DESC", 2, 30, 4, 9, 17, 3, 1024}};
  d.value_names = {ValueNameSpec{}, ValueNameSpec{"VAL", 2, -5}};
  d.sorted_names = {SortedNameSpec{}, SortedNameSpec{"SN", 42, 1}};
  d.value_ranges = {ValueRangeSpec{}, ValueRangeSpec{3, 256, 2, 1}};
  app.char_width = 2;  // names are application text
  Bytes file = app.build();
  const int64_t area = i64(file, 80);

  Bytes s = read_table(file, area, 8, 64).at(1);
  // The name length in a record counts bytes, unlike the length fields of the section's text
  // tables: "STEP" at width 2 has length 8 here.
  EXPECT_EQ(name_in_pool(file, area, i32(s, 0), i16(s, 4)), encode_text("STEP", 2));
  EXPECT_EQ(i64(s, 8), 0x1122334455667788ll);
  EXPECT_EQ(i16(s, 16), 3);
  EXPECT_EQ(i16(s, 18), 9);
  // The file order is not the order of the StepSpec values: the second stamp comes after the two
  // 16-bit fields at 16 and 18.
  EXPECT_EQ(i64(s, 24), 0x0102030405060708ll);
  EXPECT_EQ(i16(s, 32), 7);
  EXPECT_EQ(i16(s, 34), 11);
  EXPECT_EQ(i16(s, 38), 12);
  EXPECT_EQ(i16(s, 40), -13);
  EXPECT_EQ(i32(s, 44), 140000);
  EXPECT_EQ(i32(s, 52), -150000);

  Bytes a = read_table(file, area, 32, 16).at(1);
  EXPECT_EQ(name_in_pool(file, area, i32(a, 0), i16(a, 4)), encode_text("ATTR", 2));
  EXPECT_EQ(i16(a, 6), 5);
  EXPECT_EQ(i16(a, 8), 6);

  Bytes x = read_table(file, area, 44, 20).at(1);
  EXPECT_EQ(name_in_pool(file, area, i32(x, 0), i16(x, 4)), encode_text("DESC", 2));
  // Seven 16-bit fields from offset 6 to 18 fill the 20-byte record after the name's offset and
  // length.
  const int64_t want[] = {2, 30, 4, 9, 17, 3, 1024};
  for (int k = 0; k < 7; ++k) EXPECT_EQ(i16(x, 6 + 2 * k), want[k]) << "field at " << 6 + 2 * k;

  Bytes v = read_table(file, area, 56, 12).at(1);
  EXPECT_EQ(name_in_pool(file, area, i32(v, 0), i16(v, 4)), encode_text("VAL", 2));
  EXPECT_EQ(i16(v, 6), 2);
  EXPECT_EQ(i32(v, 8), -5);

  Bytes n = read_table(file, area, 92, 20).at(1);
  EXPECT_EQ(name_in_pool(file, area, i32(n, 0), i16(n, 4)), encode_text("SN", 2));
  EXPECT_EQ(i32(n, 12), 42);
  EXPECT_EQ(i32(n, 16), 1);

  Bytes r = read_table(file, area, 80, 8).at(1);
  EXPECT_EQ(i16(r, 0), 3);
  EXPECT_EQ(i16(r, 2), 256);
  EXPECT_EQ(i16(r, 4), 2);
  EXPECT_EQ(i16(r, 6), 1);
}

TEST(AppBuilderAreas, TemplateArea) {
  AppBuilder app = small_app();
  TemplateSpec& t = app.templates;
  for (int k = 0; k < 86; ++k) t.index_rows.push_back(static_cast<int16_t>(k + 1));
  t.sets = {Set{}, Set{1, 2, 3, 4, 5, 6, 7, 8}};
  // Chunk 0 is taken by an empty chunk, so the text added next starts at chunk 1.
  t.chunks.push_back({});
  // The text is 20 bytes long: 16 fill chunk 1 and 4 go into chunk 2.
  const Bytes text = "a text of twenty-one";  // crosses into a second chunk
  int32_t first = t.add_text(text);
  // The last three values are the first chunk, the text length of 20 and a capacity of 32, which
  // is the two chunks the text occupies.
  t.cells = {TemplateCellSpec{}, TemplateCellSpec{1, first, static_cast<int32_t>(text.size()), 32}};
  Bytes file = app.build();
  const int64_t area = i64(file, 48);
  EXPECT_EQ(first, 1);

  std::vector<Bytes> index = read_table(file, area, 0, 12);
  ASSERT_EQ(index.size(), 86u);
  EXPECT_EQ(i32(file, area + 4) - i32(file, area), 1);  // 85 per block: two blocks
  // The row value stands at offset 6 of the 12-byte index record. Rows 0 and 85 are the first of
  // each block.
  EXPECT_EQ(i16(index[0], 6), 1);
  EXPECT_EQ(i16(index[85], 6), 86);
  EXPECT_EQ(i16(index[85], 0), 0);

  Bytes cell = read_table(file, area, 12, 16).at(1);
  EXPECT_EQ(i32(cell, 0), 1);
  EXPECT_EQ(i32(cell, 4), 1);
  EXPECT_EQ(i32(cell, 8), 20);
  EXPECT_EQ(i32(cell, 12), 32);
  EXPECT_EQ(i32(read_table(file, area, 24, 32).at(1), 28), 8);  // word 7
  std::vector<Bytes> chunks = read_table(file, area, 36, 16);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[1] + chunks[2].substr(0, 4), text);
  // The unused tail of the last chunk must be zero.
  EXPECT_EQ(chunks[2].substr(4), Bytes(12, '\0'));
  EXPECT_EQ(Bytes(file, static_cast<size_t>(area + 48), 12), Bytes(12, '\0'));  // fifth range unused
}

// ---- Odd files -------------------------------------------------------------

TEST(AppBuilderOddFiles, PatchesAndTruncation) {
  AppBuilder app = small_app();
  // The three kinds of patch differ in their origin: section_patches count from the table section,
  // dictionary_patches from the dictionary area and patches from the start of the file.
  app.section_patches[0] = "XXXX";
  // Offset 8 is the first word of the steps range, so this gives the table a first block of -1.
  app.dictionary_patches[8] = le32(-1);
  app.patches[0] = "Bad";
  Layout plain;
  // A build without patches supplies the file size, which the next line needs to aim past the end.
  const Bytes before = small_app().build(&plain);
  app.patches[plain.file_size + 3] = "!";
  Layout layout;
  Bytes file = app.build(&layout);
  EXPECT_EQ(file.substr(0, 3), "Bad");
  EXPECT_EQ(file.substr(static_cast<size_t>(layout.table_section), 4), "XXXX");
  EXPECT_EQ(i32(file, layout.dictionary_area + 8), -1);
  // The one-byte patch stands 3 bytes past the old end, so the file grows by those 3 bytes and the
  // patch itself.
  EXPECT_EQ(file.size(), before.size() + 4);
  EXPECT_EQ(file.back(), '!');

  app.patches.clear();
  app.truncate_to = 700;
  EXPECT_EQ(app.build().size(), 700u);
}

// ---- Scripts and lookup files ----------------------------------------------

TEST(ScriptWriter, StandardSyntax) {
  Script s;
  // command() takes a keyword number and writes its quoted text, so 14 becomes 'TRANSFORM'.
  // numbered() opens a quote and does not close it, and l() leaves a space of its own before the
  // separator, hence the two spaces after the number.
  s.command(14).c("unit").c("").l(12345678).b(true).b(false).f("a b").numbered(7).line().end();
  EXPECT_EQ(s.text(), "'TRANSFORM' 'unit' '' 12345678  'Y' 'N' 'a b' '7 \n$");
  Script t;
  t.command(13).f("x").command(15).f("y").c("TREES").end();
  EXPECT_EQ(t.text(), "'LOAD' 'x'\n'SAVE' 'y' 'TREES'\n$");
}

TEST(ScriptWriter, LookupFile) {
  TempDir dir;
  // The keys are given out of order and must come out ascending, one "key:text" line each.
  ASSERT_TRUE(write_lookup_file(dir.file("lookup.txt"), {{12, "twelve"}, {3, "three"}}));
  EXPECT_EQ(dir.read("lookup.txt"), "3:three\n12:twelve\n");
}

// ---- The standard application ------------------------------------------------

TEST(StandardApplication, TablesHoldWhatTheRuntimeUses) {
  TempDir dir;
  StandardPaths paths;
  // Besides the application this returns the file paths it put into the messages, which are
  // compared further down.
  AppBuilder app = standard_application(dir.path(), &paths);
  Bytes file = app.build();
  const int64_t s = i64(file, 96);
  // The loops below read keywords up to 139, so a smaller table would make those reads
  // meaningless.
  EXPECT_GE(i32(file, s + 60), 140);
  EXPECT_GE(i32(file, s + 164), 200);
  struct Keyword {
    int number;
    const char* text;
  };
  const Keyword keywords[] = {{0, "\n"},  {2, " "},       {3, "$"},         {4, "0123456789"}, {7, "'"},
                              {8, " \t\n"}, {9, "'\n"},   {10, "N"},        {11, "Y"},         {12, "ANALYSE"},
                              {13, "LOAD"}, {14, "TRANSFORM"}, {15, "SAVE"}, {16, "GENERATE"}, {17, "BINARY"},
                              {18, "OUTPUT"}, {19, "RECORDS-OUT"}, {20, "SAVE-KEYS"}, {21, "LOAD-KEYS"},
                              {22, "ADD"},  {23, "REPLACE"}, {25, "#OVERFLOW#"}, {42, "Input: "}, {43, " "},
                              {127, "RECORDS-IN"}, {128, "TEXT-OUT"}, {129, "TEXT-IN"}, {130, "."}};
  for (const Keyword& k : keywords) {
    EXPECT_EQ(table_text(file, 60, k.number, 1).bytes, k.text) << "keyword " << k.number;
    // The test helpers take their texts from standard_keyword(), so it has to agree with the bytes
    // in the built file.
    EXPECT_EQ(standard_keyword(k.number), k.text);
  }
  // No two keywords share a text, except the value-list punctuation that
  // must equal the list closers.
  std::map<Bytes, int> seen;
  for (int n = 0; n < 140; ++n) {
    Bytes text = table_text(file, 60, n, 1).bytes;
    // Keyword 43 is a space like keyword 2, and 84 and 85 repeat the closers 51 and 52. Those two
    // pairs are compared after the loop.
    if (n == 84 || n == 85 || n == 43) continue;
    // emplace() fails on a text already present and leaves the earlier number in the map, so the
    // message can name both keywords. An empty keyword may therefore occur once at most.
    EXPECT_TRUE(seen.emplace(text, n).second) << "keyword " << n << " repeats keyword " << seen[text];
  }
  EXPECT_EQ(table_text(file, 60, 84, 1).bytes, table_text(file, 60, 51, 1).bytes);
  EXPECT_EQ(table_text(file, 60, 85, 1).bytes, table_text(file, 60, 52, 1).bytes);

  EXPECT_EQ(table_text(file, 164, 0, 1).bytes, Bytes(1, '\0'));
  const std::pair<int, std::string> path_messages[] = {
      {14, paths.records_in}, {15, paths.records_out}, {29, paths.output}, {31, paths.listing},
      {35, paths.title},      {36, paths.lookup},      {43, paths.text_in}, {44, paths.text_out}};
  for (const auto& [n, path] : path_messages) {
    // The stored path ends in a NUL that its length includes.
    EXPECT_EQ(table_text(file, 164, n, 1).bytes, path + Bytes(1, '\0')) << "message " << n;
    // rfind() with position 0 can match only at the start, so this tests for the prefix.
    EXPECT_EQ(path.rfind(dir.path() + "/", 0), 0u) << path;
  }
  EXPECT_EQ(table_text(file, 164, 39, 1).length, 0);
  EXPECT_EQ(table_text(file, 164, 118, 1).bytes, "[118] line ");
  EXPECT_EQ(table_text(file, 164, 83, 1).bytes, "[83]\n");
  EXPECT_EQ(table_text(file, 164, 75, 1).bytes, "0123456789-");
  EXPECT_EQ(index_text(file, 17, 15), "LABEL-17-15");
  EXPECT_EQ(index_text(file, 16, 6), "HEADING-16-6");
}

// The dictionary must be self-consistent, or tests built on it chase
// faults of the fixture: sorted-name ranks in name order over each list,
// slots naming existing definitions, masks covering their fields.
TEST(StandardApplication, DictionaryIsConsistent) {
  AppBuilder app = standard_application("/nowhere");
  const DictionarySpec& d = app.dictionary;
  // Element 0 and three real steps. The loop starts at 1 to leave out element 0.
  ASSERT_EQ(d.steps.size(), 4u);
  EXPECT_EQ(d.steps[2].name, "TREES");
  for (size_t s = 1; s < d.steps.size(); ++s) {
    const StepSpec& step = d.steps[s];
    EXPECT_NE(step.stamp, 0u);
    EXPECT_NE(step.stamp_2, 0u);
    // Both slot bounds are inclusive: slots 4 to 9 are six attributes.
    EXPECT_EQ(step.last_slot - step.first_slot + 1, step.attribute_count);
    for (int slot = step.first_slot; slot <= step.last_slot; ++slot) {
      ASSERT_LT(static_cast<size_t>(slot), d.slots.size());
      // Definition 0 is the reserved element, so a slot has to name 1 or higher.
      EXPECT_GE(d.slots[slot].definition, 1);
      EXPECT_LT(static_cast<size_t>(d.slots[slot].definition), d.attribute_defs.size());
    }
    // Its template row: cells attribute_count * row + base + a stay inside the table.
    for (int t = step.first_template; t <= step.last_template; ++t) {
      int row = app.templates.index_rows.at(t);
      EXPECT_GE(row, 1);
      // The cell of the row's last attribute, a = attribute_count - 1. With 6 attributes, row 1
      // and base 6 it is 6 + 6 + 5 = 17; if this one is inside the table, so are the others of the
      // row.
      size_t last_cell = static_cast<size_t>(step.attribute_count * row + step.template_cell_base + step.attribute_count - 1);
      EXPECT_LT(last_cell, app.templates.cells.size());
    }
  }
  for (const DescriptorSpec& x : d.descriptors) {
    // A descriptor of width 0 has no field, so it has no mask to compare.
    if (x.bit_width == 0) continue;
    const Set& mask = d.set_constants.at(x.mask_index);
    for (int bit = 0; bit < 256; ++bit) {
      bool in_field = bit >= x.bit_position && bit < x.bit_position + x.bit_width;
      // Bit n is bit n % 32 of word n / 32. A field at position 30 of width 4 needs bits 30 and 31
      // of word 0 and bits 0 and 1 of word 1. Bits outside the field must be clear as well.
      EXPECT_EQ(((mask[bit / 32] >> (bit % 32)) & 1) != 0, in_field) << x.name << " bit " << bit;
    }
    if (x.kind == 256) {
      // For this kind the two value-name elements are not names: the first holds where the list
      // starts in sorted_names, the second how many entries it has.
      const int first = d.value_names.at(x.first_value_name).value;
      const int count = d.value_names.at(x.first_value_name + 1).value;
      std::vector<std::pair<std::string, int>> by_name;
      for (int k = first; k < first + count; ++k) {
        // The list itself stands in value order, counting from 1; name order is given only by the
        // ranks.
        EXPECT_EQ(d.sorted_names.at(k).value, k - first + 1);
        by_name.emplace_back(d.sorted_names[k].name, d.sorted_names[k].rank);
      }
      std::sort(by_name.begin(), by_name.end());
      // A rank is an absolute index into sorted_names. For a list starting at 5 with the names "b"
      // and "a", "a" must have rank 5 and "b" rank 6.
      for (int k = 0; k < count; ++k) EXPECT_EQ(by_name[k].second, first + k) << by_name[k].first;
    }
  }
}

TEST(StandardApplication, TemplateTextsAreWhole) {
  AppBuilder app = standard_application("/nowhere");
  const TemplateSpec& t = app.templates;
  for (size_t s = 1; s <= 3; ++s) {
    // The same cell formula with 6 attributes, row 1, a base of 6 * (s - 1) and attribute 3, which
    // gives cells 9, 15 and 21.
    const TemplateCellSpec& cell = t.cells.at(6 * 1 + 6 * (s - 1) + 3);
    std::string text;
    // Takes a last partial chunk too: a length of 20 reads chunks 0 and 1. The resize() below then
    // cuts off the padding.
    for (int k = 0; k * 16 < cell.length; ++k) {
      const auto& chunk = t.chunks.at(cell.chunk_index + k);
      text.append(reinterpret_cast<const char*>(chunk.data()), 16);
    }
    text.resize(cell.length);
    EXPECT_EQ(text, "TEMPLATE-TEXT-STEP-" + std::to_string(s));
    // The whole capacity, rounded up to chunks, must exist, not just the part the text fills now.
    EXPECT_LE(static_cast<size_t>(cell.chunk_index + (cell.capacity + 15) / 16), t.chunks.size());
  }
}

// ---- Processes -------------------------------------------------------------

TEST(Process, RunCapturesOutputAndStatus) {
  std::string out, err;
  int status = run_program({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, &out, &err);
  EXPECT_EQ(status, 3);
  EXPECT_EQ(out, "out\n");
  EXPECT_EQ(err, "err\n");
  // A program that cannot be started gives 127, as in a shell. The null pointers show that output
  // may be left uncollected.
  EXPECT_EQ(run_program({"/nonexistent/program"}, nullptr, nullptr), 127);
  // Death by a signal is reported as 128 plus its number, which keeps it apart from the exit code
  // 3 above.
  EXPECT_EQ(run_program({"/bin/sh", "-c", "kill -9 $$"}, nullptr, nullptr), 128 + 9);
}

TEST(Process, TempDirHasTmpAndGoesAway) {
  // Declared outside the block because it is needed after the TempDir has been destroyed.
  std::string path;
  {
    TempDir dir;
    path = dir.path();
    ASSERT_FALSE(path.empty());
    EXPECT_TRUE(dir.exists("tmp"));
    ASSERT_TRUE(dir.write("tmp/f", "abc"));
    EXPECT_EQ(dir.read("tmp/f"), "abc");
    std::string link = dir.link_program("/bin/sh", "sh");
    std::string out;
    // The last argument is the working directory of the child; pwd then reports it.
    EXPECT_EQ(run_program({link, "-c", "pwd"}, &out, nullptr, dir.path()), 0);
    EXPECT_EQ(out, path + "\n");
  }
  // read_file() gives an empty string for a file that is gone, and this file held "abc" before.
  EXPECT_EQ(read_file(path + "/tmp/f"), "");
  EXPECT_FALSE(TempDir().path() == path);
}

}  // namespace
}  // namespace fixture
