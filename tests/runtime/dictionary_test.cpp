/*
 * Writes small application files, loads their dictionary area with korv::load_dictionary and
 * checks the decoded tables, counts and name searches. Builder specs, byte patches and cut lengths
 * pass through OpenedApplication, which fills korv::areas; the loader reads from there and fills
 * the global korv::dictionary that the tests inspect. Opening another file does not release that
 * global, so a test calls free_dictionary after a successful load before it loads again. Damaged
 * files must either give -1 with nothing left loaded or give tables whose names and searches stay
 * in bounds.
 */
#include "runtime/dictionary.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/memory.h"
#include "runtime/dictionary_fixture.h"
#include "support/app_builder.h"

namespace {

using fixture::AppBuilder;
using fixture::Bytes;
using fixture::DictionarySpec;
using fixture::Layout;
using korv::dictionary;

// Offsets in block 0 of the dictionary area.
constexpr int64_t kRangeOffset = 8;  // TableRange of table t at 8 + 12 t
// The eight 12-byte ranges end at 8 + 12 * 8 = 104, where the pool's first block, last block and
// byte count follow.
constexpr int64_t kPoolFirst = 104, kPoolLast = 108, kPoolBytes = 112;
// The order is that of the ranges in block 0, and it also indexes Layout::dictionary_tables, so
// the enumerators cannot be rearranged.
enum Table { STEPS, SLOTS, DEFS, DESCRIPTORS, VALUE_NAMES, SETS, VALUE_RANGES, SORTED };

// Field 0 is the first block, 1 the last block and 2 the last element index. The last index of
// SLOTS, for example, is at 8 + 12 * 1 + 4 * 2 = 28.
int64_t range_field(Table t, int field) { return kRangeOffset + 12 * t + 4 * field; }

// A refused name gives a marker text instead of an empty string, so a comparison can tell a bad
// range from a name of length 0.
std::string bytes_of(int32_t offset, int16_t length) {
  const char* p = nullptr;
  if (!korv::dictionary_name(offset, length, &p)) return "<outside>";
  return std::string(p, static_cast<size_t>(length));
}

// Covers the eight tables, the name pool and the rank index, which the first search builds
// separately from the load.
bool nothing_loaded() {
  const auto& d = dictionary;
  return !d.step_table.loaded && !d.step_attribute_slots.loaded && !d.attribute_defs.loaded &&
         !d.attribute_descriptors.loaded && !d.value_names.loaded && !d.set_constants.loaded &&
         !d.value_range_table.loaded && !d.sorted_names.loaded && !d.name_pool_loaded &&
         !d.rank_index_built;
}

// The reserved count is left out because the loader never writes it: it still holds its 0x7777
// pattern after a load.
bool dictionary_counts_zero(const korv::DictionaryCounts& c) {
  return c.step_count == 0 && c.last_step_attribute_slot == 0 && c.attribute_def_count == 0 &&
         c.last_attribute_descriptor == 0 && c.last_value_name == 0 && c.last_set_constant == 0 &&
         c.last_value_range == 0 && c.name_pool_bytes == 0 && c.last_sorted_name == 0;
}

using dictionary_test::garbage_counts;

// Keeps the file open for the length of a test and leaves the dictionary, a process-wide global,
// unloaded for the next one.
class DictionaryTest : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, so a test may return early without releasing. close_file
  // also switches off a pending allocation failure.
  void TearDown() override {
    korv::free_dictionary();
    file.close_file();
  }

  // Opens the file and loads; stderr of the load goes to `errors`.
  int load(const AppBuilder& app, Layout* layout = nullptr) {
    // 99 is neither 0 nor -1, so a file that could not be written or opened is not mistaken for a
    // dictionary the loader refused.
    if (!file.open(app, layout)) return 99;
    // Refilled before the load, so a zero found afterwards was written by this load and not left
    // by an earlier one.
    counts = garbage_counts();
    ::testing::internal::CaptureStderr();
    const int rc = korv::load_dictionary(&counts);
    errors = ::testing::internal::GetCapturedStderr();
    return rc;
  }

  // Returns a fresh builder each time, so patches made for one case do not carry over to the next.
  AppBuilder standard() { return fixture::standard_application(file.dir()); }

  dictionary_test::OpenedApplication file;
  korv::DictionaryCounts counts;
  std::string errors;
};

// Neighbouring fields get different values, so a decoder that reads a wrong offset or swaps two
// fields fails on the exact field.
TEST_F(DictionaryTest, DecodesEveryFieldOfEveryRecord) {
  AppBuilder app = standard();
  DictionarySpec d;
  fixture::StepSpec step;
  step.name = "STEP";
  // The eight bytes differ from each other and the second stamp holds them in reverse, which
  // exposes a wrong byte order or a swap of the 32-bit halves.
  step.stamp = 0x1122334455667788ull;
  step.stamp_2 = 0x8877665544332211ull;
  step.first_slot = 3;
  step.last_slot = 4;
  step.attribute_count = 5;
  step.first_template = 6;
  step.last_template = 7;
  // Negative numbers check sign extension; 70000 and -80000 do not fit in 16 bits, so they also
  // check that the full 32 bits are read.
  step.template_cell_base = -8;
  step.template_set_base = 70000;
  step.template_chunk_base = -80000;
  // The leading empty record is element 0, which exists in the file but is not used as an entry;
  // the record under test is element 1.
  d.steps = {{}, step};
  d.slots = {{}, {0x12345, -2}};
  d.attribute_defs = {{}, {"ATTR", 9, 10}};
  d.descriptors = {{}, {"FIELD", 11, 12, 13, 14, 15, -16, 1024}};
  d.value_names = {{}, {"VAL", 17, -70000}};
  fixture::Set set;
  // The top bit is set in all eight words and the words differ: word 0 is 0x80000001 and word 3 is
  // 0x83030304.
  for (int w = 0; w < 8; ++w) set[w] = 0x80000001u + 0x01010101u * w;
  d.set_constants = {{}, set};
  d.value_ranges = {{}, {18, 19, -20, 21}};
  d.sorted_names = {{}, {"SORTED", -22, 1}};
  app.dictionary = d;
  ASSERT_EQ(load(app), 0);

  const korv::StepDescriptor& s = dictionary.step_table.items[1];
  EXPECT_EQ(bytes_of(s.name_offset, s.name_length), "STEP");
  EXPECT_EQ(s.stamp, 0x1122334455667788ull);
  EXPECT_EQ(s.stamp_2, 0x8877665544332211ull);
  EXPECT_EQ(s.first_slot, 3);
  EXPECT_EQ(s.last_slot, 4);
  EXPECT_EQ(s.attribute_count, 5);
  EXPECT_EQ(s.first_template, 6);
  EXPECT_EQ(s.last_template, 7);
  EXPECT_EQ(s.template_cell_base, -8);
  EXPECT_EQ(s.template_set_base, 70000);
  EXPECT_EQ(s.template_chunk_base, -80000);

  EXPECT_EQ(dictionary.step_attribute_slots.items[1].definition, 0x12345);
  EXPECT_EQ(dictionary.step_attribute_slots.items[1].reference_capacity, -2);

  const korv::AttributeDef& a = dictionary.attribute_defs.items[1];
  EXPECT_EQ(bytes_of(a.name_offset, a.name_length), "ATTR");
  EXPECT_EQ(a.first_descriptor, 9);
  EXPECT_EQ(a.last_descriptor, 10);

  const korv::AttributeDescriptor& f = dictionary.attribute_descriptors.items[1];
  EXPECT_EQ(bytes_of(f.name_offset, f.name_length), "FIELD");
  EXPECT_EQ(f.group, 11);
  EXPECT_EQ(f.bit_position, 12);
  EXPECT_EQ(f.bit_width, 13);
  EXPECT_EQ(f.mask_index, 14);
  EXPECT_EQ(f.first_value_name, 15);
  EXPECT_EQ(f.value_count, -16);
  EXPECT_EQ(f.kind, korv::AK_ENUM);

  const korv::ValueName& v = dictionary.value_names.items[1];
  EXPECT_EQ(bytes_of(v.name_offset, v.name_length), "VAL");
  EXPECT_EQ(v.position, 17);
  EXPECT_EQ(v.value, -70000);

  for (int w = 0; w < 8; ++w) EXPECT_EQ(dictionary.set_constants.items[1].words[w], set[w]) << w;

  const korv::ValueRange& r = dictionary.value_range_table.items[1];
  EXPECT_EQ(r.low_bit, 18);
  EXPECT_EQ(r.high_bit, 19);
  EXPECT_EQ(r.group, -20);
  EXPECT_EQ(r.head, 21);

  const korv::SortedName& n = dictionary.sorted_names.items[1];
  EXPECT_EQ(bytes_of(n.name_offset, n.name_length), "SORTED");
  EXPECT_EQ(n.value, -22);
  EXPECT_EQ(n.rank, 1);
}

// The reported counts are last indexes: three steps give step_count 3 although the table holds
// four elements, element 0 included.
TEST_F(DictionaryTest, CountsAreLastIndexesAndStepsAreFoundByName) {
  ASSERT_EQ(load(standard()), 0);
  EXPECT_EQ(errors, "");
  EXPECT_EQ(counts.reserved, 0x7777) << "the first count is not written";
  EXPECT_EQ(counts.step_count, 3);
  EXPECT_EQ(counts.last_step_attribute_slot, 18);
  EXPECT_EQ(counts.attribute_def_count, 6);
  EXPECT_EQ(counts.last_attribute_descriptor, 6);
  EXPECT_EQ(counts.last_value_name, 8);
  EXPECT_EQ(counts.last_set_constant, 4);
  EXPECT_EQ(counts.last_value_range, 6);
  EXPECT_EQ(counts.last_sorted_name, 3);
  EXPECT_EQ(counts.name_pool_bytes, dictionary.name_pool_bytes);
  EXPECT_GT(counts.name_pool_bytes, 0);

  // The misses try a proper prefix, a longer name, another letter case and the empty name. 0 can
  // mean "not found" because element 0 is not a step.
  const struct {
    const char* name;
    int16_t step;
  } cases[] = {{"ANALYSE", 1}, {"TREES", 2}, {"OUTPUT", 3}, {"TREE", 0},
               {"TREESX", 0},  {"trees", 0}, {"", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(korv::find_step_by_name(c.name, static_cast<int16_t>(std::strlen(c.name))), c.step)
        << c.name;
  }
}

// Elements are packed 1024 / size to a block and a table continues in the
// next block; element 0 counts.
TEST_F(DictionaryTest, TablesSpanningBlocksKeepEveryElementInOrder) {
  AppBuilder app = standard();
  // Keeps the standard steps 0 to 3 and adds empty ones; the stamps set below tell the added ones
  // apart. Element 16 is the first of the second block.
  app.dictionary.steps.resize(17);  // 16 per block: 2 blocks
  for (int i = 4; i < 17; ++i) app.dictionary.steps[i].stamp = 100 + i;
  // A slot takes 6 bytes, so 170 of them leave 4 unused bytes at the end of a block. A loader that
  // ran straight on through the bytes would misread element 170.
  app.dictionary.slots.clear();  // 170 per block: 171 elements take 2 blocks
  for (int i = 0; i < 171; ++i) app.dictionary.slots.push_back({i * 3 + 1, static_cast<int16_t>(i)});
  // 181 elements are 85 + 85 + 11, with 4 unused bytes after each full block of 12-byte records.
  app.dictionary.value_names.clear();  // 85 per block: 3 blocks, the last one partial
  for (int i = 0; i < 181; ++i) app.dictionary.value_names.push_back({"", 0, i * 7 + 2});
  ASSERT_EQ(load(app), 0);

  ASSERT_EQ(dictionary.step_table.count, 17);
  EXPECT_EQ(dictionary.step_table.items[15].stamp, 115u);
  EXPECT_EQ(dictionary.step_table.items[16].stamp, 116u);
  ASSERT_EQ(dictionary.step_attribute_slots.count, 171);
  for (int i : {0, 169, 170}) {
    EXPECT_EQ(dictionary.step_attribute_slots.items[i].definition, i * 3 + 1) << i;
    EXPECT_EQ(dictionary.step_attribute_slots.items[i].reference_capacity, i) << i;
  }
  ASSERT_EQ(dictionary.value_names.count, 181);
  // These are the first and last elements and the pairs on either side of the two block
  // boundaries, 84/85 and 169/170.
  for (int i : {0, 84, 85, 169, 170, 180}) {
    EXPECT_EQ(dictionary.value_names.items[i].value, i * 7 + 2) << i;
  }
  EXPECT_EQ(counts.last_value_name, 180);
}

TEST_F(DictionaryTest, SingleElementTablesAndOneBlockPool) {
  AppBuilder app = standard();
  // With no spec entries beyond the single step, the other tables still have a count of 1, so
  // their last index is 0.
  DictionarySpec d;  // every table empty: the file holds element 0 of each
  d.steps = {{}, {}};
  d.steps[1].name = "S";
  app.dictionary = d;
  Layout layout;
  ASSERT_EQ(load(app, &layout), 0);
  EXPECT_EQ(dictionary.step_table.count, 2);
  EXPECT_EQ(dictionary.step_attribute_slots.count, 1);
  EXPECT_EQ(dictionary.sorted_names.count, 1);
  EXPECT_EQ(counts.step_count, 1);
  EXPECT_EQ(counts.last_sorted_name, 0);
  // The pool holds only the "S" of the one step, since empty names take no bytes.
  EXPECT_EQ(counts.name_pool_bytes, 1);
  EXPECT_EQ(korv::find_step_by_name("S", 1), 1);
  // An empty list of sorted names: every search fails, nothing is read.
  EXPECT_EQ(korv::lookup_sorted_name(-5, 5, "S", 1), 0);
}

// The limit is on the number of elements: 32767 load with last index 32766. One more gives last
// index 32767, which still fits in 16 bits, but a count of 32768, which does not.
TEST_F(DictionaryTest, LargestShortTableLoadsAndOneMoreIsRefused) {
  AppBuilder app = standard();
  app.dictionary.slots.assign(32767, {});
  app.dictionary.slots[32766] = {42, 7};
  ASSERT_EQ(load(app), 0);
  EXPECT_EQ(counts.last_step_attribute_slot, 32766);
  EXPECT_EQ(dictionary.step_attribute_slots.items[32766].definition, 42);
  korv::free_dictionary();

  app.dictionary.slots.push_back({});
  EXPECT_EQ(load(app), -1);
  EXPECT_TRUE(nothing_loaded());
}

// The blocks of a range after the count is reached are not copied; a range
// whose blocks hold fewer elements than its count gives zeroed records.
TEST_F(DictionaryTest, RangeBlocksBeyondTheCountAndShortRanges) {
  Layout layout;
  AppBuilder probe = standard();
  // The first load only serves to learn where the builder put the step table.
  ASSERT_EQ(load(probe, &layout), 0);
  // Ranges in the header count 1024-byte blocks from the start of the dictionary area, not from
  // the start of the file.
  const int32_t step_block =
      static_cast<int32_t>((layout.dictionary_tables[STEPS] - layout.dictionary_area) / 1024);
  korv::free_dictionary();

  AppBuilder longer = standard();
  // Moves only the last block, so the range covers four blocks while the four steps fill a quarter
  // of the first. Copying the further blocks would run past the end of the table.
  longer.dictionary_patches[range_field(STEPS, 1)] = fixture::le32(step_block + 3);
  ASSERT_EQ(load(longer), 0);
  EXPECT_EQ(dictionary.step_table.count, 4);
  EXPECT_EQ(korv::find_step_by_name("OUTPUT", 6), 3);
  EXPECT_EQ(dictionary.step_table.items[3].stamp, 1003u);
  korv::free_dictionary();

  AppBuilder short_range = standard();
  // 41 elements of 64 bytes need three blocks of 16, but the range still ends where it did.
  // Elements without a block must read as zero and not as whatever the allocation held.
  short_range.dictionary_patches[range_field(STEPS, 2)] = fixture::le32(40);  // needs 3 blocks
  ASSERT_EQ(load(short_range), 0);
  ASSERT_EQ(dictionary.step_table.count, 41);
  EXPECT_EQ(counts.step_count, 40);
  EXPECT_EQ(dictionary.step_table.items[3].stamp, 1003u);
  for (int i = 4; i <= 40; ++i) {
    const korv::StepDescriptor& s = dictionary.step_table.items[i];
    EXPECT_TRUE(s.name_length == 0 && s.stamp == 0 && s.attribute_count == 0 &&
                s.template_chunk_base == 0)
        << "step " << i << " is not zeroed";
  }
}

TEST_F(DictionaryTest, HeadersTheFileCannotHoldAreRefusedWithoutMessage) {
  // Each row patches one 32-bit header value. They cover negative, reversed and past-the-file
  // block numbers and counts that are negative or too large.
  const struct {
    const char* what;
    int64_t at;
    int32_t value;
  } cases[] = {
      {"step table last index -1", range_field(STEPS, 2), -1},
      {"step table last index -2", range_field(STEPS, 2), -2},
      {"step table of 32768 elements", range_field(STEPS, 2), 32767},
      {"sorted names last index beyond 16 bits", range_field(SORTED, 2), 40000},
      {"slot range first block after last", range_field(SLOTS, 0), 1000},
      {"value names first block negative", range_field(VALUE_NAMES, 0), -1},
      {"set constants last block past the file", range_field(SETS, 1), 100000},
      {"value ranges last block at INT32_MAX", range_field(VALUE_RANGES, 1), INT32_MAX},
      {"descriptor count needing blocks past the file", range_field(DESCRIPTORS, 2), 30000},
      {"name pool first block after last", kPoolFirst, 1000},
      {"name pool first block negative", kPoolFirst, -3},
      {"name pool last block past the file", kPoolLast, 100000},
      {"name pool bytes above its blocks", kPoolBytes, 1025},
      {"name pool bytes negative", kPoolBytes, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AppBuilder app = standard();
    // The patch position is relative to the dictionary area, as in the offset constants above.
    app.dictionary_patches[c.at] = fixture::le32(c.value);
    // A large count alone would be a short range, which loads with zeroed records. 30001
    // descriptors at 51 to a block need 589 blocks, so the end is moved to block 700 to reach past
    // the file.
    if (c.at == range_field(DESCRIPTORS, 2)) {
      // Make the range long enough for the count but let it run past the file.
      app.dictionary_patches[range_field(DESCRIPTORS, 1)] = fixture::le32(700);
    }
    EXPECT_EQ(load(app), -1);
    EXPECT_TRUE(nothing_loaded());
    EXPECT_TRUE(dictionary_counts_zero(counts));
    // A refused header is silent, unlike an allocation failure, which prints message 94.
    EXPECT_EQ(errors, "");
    korv::free_dictionary();
  }
}

TEST_F(DictionaryTest, NoAreaOrNoFileGivesMinusOneAndZeroCounts) {
  AppBuilder app = standard();
  // First case: the file opens normally but has no dictionary area at all.
  app.has_dictionary = false;
  EXPECT_EQ(load(app), -1);
  EXPECT_TRUE(dictionary_counts_zero(counts));
  EXPECT_EQ(errors, "");

  // Opened directly and not through load(), because the descriptor has to be taken away between
  // opening and loading.
  ASSERT_TRUE(file.open(standard()));
  ::close(korv::areas.app_file_fd);
  // Must be -1 after the close: close_file closes any descriptor that is not negative, and this
  // number may belong to another file by then.
  korv::areas.app_file_fd = -1;
  counts = garbage_counts();
  EXPECT_EQ(korv::load_dictionary(&counts), -1);
  EXPECT_TRUE(dictionary_counts_zero(counts));
  EXPECT_TRUE(nothing_loaded());
}

TEST_F(DictionaryTest, FileCutInsideTheAreaFailsTheLoad) {
  Layout layout;
  ASSERT_EQ(load(standard(), &layout), 0);
  korv::free_dictionary();
  // The standard name pool fills one block and is the last part of the area.
  const int64_t area_end = layout.name_pool + 1024;
  // The end itself is excluded, so every cut removes at least one byte the loader needs. The first
  // cut leaves not even block 0.
  for (int64_t cut = layout.dictionary_area; cut < area_end; cut += 100) {
    SCOPED_TRACE("file cut at " + std::to_string(cut));
    AppBuilder app = standard();
    app.has_templates = false;
    app.truncate_to = cut;
    EXPECT_EQ(load(app), -1);
    EXPECT_TRUE(nothing_loaded());
    korv::free_dictionary();
  }
}

// The loader sets the length of such a name to 0 and keeps the record, so one bad name does not
// cost the rest of the dictionary.
TEST_F(DictionaryTest, NamesOutsideThePoolReadAsEmpty) {
  Layout layout;
  ASSERT_EQ(load(standard(), &layout), 0);
  const int32_t pool_bytes = dictionary.name_pool_bytes;
  // Table positions in the layout count from the start of the file, patches from the start of the
  // area, hence the subtraction.
  const int64_t steps = layout.dictionary_tables[STEPS] - layout.dictionary_area;
  const int64_t descriptors = layout.dictionary_tables[DESCRIPTORS] - layout.dictionary_area;
  const int64_t sorted = layout.dictionary_tables[SORTED] - layout.dictionary_area;
  korv::free_dictionary();

  AppBuilder app = standard();
  // The name offset is the first field of a 64-byte step record. ANALYSE needs 7 bytes and only 2
  // are left in the pool.
  app.dictionary_patches[steps + 64 * 1] = fixture::le32(pool_bytes - 2);  // ANALYSE runs past the end
  app.dictionary_patches[descriptors + 20 * 2 + 4] = fixture::le16(-1);    // CAT: negative length
  app.dictionary_patches[sorted + 20 * 1] = fixture::le32(-4);             // APPLE: negative offset
  ASSERT_EQ(load(app), 0);
  EXPECT_EQ(dictionary.step_table.items[1].name_length, 0);
  EXPECT_EQ(korv::find_step_by_name("ANALYSE", 7), 0);
  EXPECT_EQ(korv::find_step_by_name("TREES", 5), 2);
  EXPECT_EQ(dictionary.attribute_descriptors.items[2].name_length, 0);
  EXPECT_EQ(dictionary.sorted_names.items[1].name_length, 0);
  // Entry 1 now has an empty name and still holds rank 1. An empty name sorts first, so the list
  // remains ordered and ZEBRA is still found.
  EXPECT_EQ(korv::lookup_sorted_name(1, 3, "APPLE", 5), 0);
  EXPECT_EQ(korv::lookup_sorted_name(1, 3, "ZEBRA", 5), 2);

  // A name may end exactly at the pool's end, and an empty one may start there. The last row would
  // overflow if offset and length were added in 32 bits.
  const struct {
    int32_t offset;
    int16_t length;
    bool inside;
  } names[] = {{0, 0, true},
               {pool_bytes, 0, true},
               {pool_bytes - 1, 1, true},
               {pool_bytes - 1, 2, false},
               {-1, 1, false},
               {0, -1, false},
               {INT32_MAX, 1, false}};
  for (const auto& n : names) {
    const char* p = nullptr;
    EXPECT_EQ(korv::dictionary_name(n.offset, n.length, &p), n.inside) << n.offset << "," << n.length;
    // Even a refusal sets the pointer, to an empty string, so a caller can use it without a null
    // check.
    ASSERT_NE(p, nullptr);
    if (!n.inside) {
      EXPECT_STREQ(p, "");
    }
  }
}

// The bounds are inclusive positions in name order, not entry numbers; value is the result
// expected from the search, 0 when nothing is found.
struct SortedCase {
  int32_t lo, hi;
  const char* name;
  int32_t value;
};

// Standard list: entries APPLE 1, ZEBRA 2, MANGO 3 by value, ranks 1, 3, 2.
TEST_F(DictionaryTest, SortedNameSearchOverRankPositions) {
  ASSERT_EQ(load(standard()), 0);
  // By rank, APPLE is at position 1, MANGO at 2 and ZEBRA at 3, so 2..3 misses APPLE. Bounds
  // beyond the list are cut to it, even at the int32 limits, and 3..1 is an empty interval.
  const SortedCase cases[] = {
      {1, 3, "APPLE", 1},   {1, 3, "MANGO", 3},     {1, 3, "ZEBRA", 2}, {1, 3, "APP", 0},
      {1, 3, "APPLEX", 0},  {1, 3, "", 0},          {1, 3, "ZZZ", 0},   {1, 3, "A", 0},
      {-100, 100, "ZEBRA", 2}, {INT32_MIN, INT32_MAX, "APPLE", 1}, {0, 0, "APPLE", 0},
      {2, 3, "APPLE", 0},   {2, 3, "MANGO", 3},     {3, 1, "MANGO", 0}, {4, 9, "ZEBRA", 0},
  };
  for (const SortedCase& c : cases) {
    EXPECT_EQ(korv::lookup_sorted_name(c.lo, c.hi, c.name, static_cast<int16_t>(std::strlen(c.name))),
              c.value)
        << c.name << " in " << c.lo << ".." << c.hi;
  }
  EXPECT_EQ(korv::lookup_sorted_name(1, 3, "APPLE", -1), 0);
}

// A proper prefix sorts first, bytes compare unsigned, the empty name is a
// name like any other, and entries need not be stored in name order.
TEST_F(DictionaryTest, SortedNameOrderIsUnsignedBytesShorterFirst) {
  AppBuilder app = standard();
  // By rank the order is "", AB, ABC, B, \xE9T. As a signed char 0xE9 would be negative and sort
  // before B, so \xE9T would be missed.
  app.dictionary.sorted_names = {
      {"", 0, 0}, {"B", 12, 4}, {"\xE9T", 13, 5}, {"AB", 10, 2}, {"", 9, 1}, {"ABC", 11, 3}};
  ASSERT_EQ(load(app), 0);
  const SortedCase cases[] = {{1, 5, "", 9},   {1, 5, "AB", 10}, {1, 5, "ABC", 11},
                              {1, 5, "B", 12}, {1, 5, "\xE9T", 13}, {1, 5, "ABD", 0},
                              {1, 5, "A", 0},  {1, 5, "\xE9", 0},   {1, 5, "z", 0}};
  for (const SortedCase& c : cases) {
    EXPECT_EQ(korv::lookup_sorted_name(c.lo, c.hi, c.name, static_cast<int16_t>(std::strlen(c.name))),
              c.value)
        << c.name;
  }
}

// Loading leaves the rank index unbuilt. A search builds it before looking at its bounds, so even
// 3..1 has that effect.
TEST_F(DictionaryTest, RankIndexIsBuiltByTheFirstSearchEvenAnEmptyOne) {
  ASSERT_EQ(load(standard()), 0);
  EXPECT_FALSE(dictionary.rank_index_built);
  EXPECT_EQ(korv::lookup_sorted_name(3, 1, "APPLE", 5), 0);
  ASSERT_TRUE(dictionary.rank_index_built);
  // The index maps a rank to its entry. Entries 1, 2 and 3 have ranks 1, 3 and 2, so rank 2 leads
  // to entry 3 and rank 3 to entry 2.
  const int32_t expected[] = {0, 1, 3, 2};
  for (int r = 0; r < 4; ++r) EXPECT_EQ(dictionary.rank_index[r], expected[r]) << r;
  korv::free_dictionary();
  EXPECT_TRUE(nothing_loaded());
}

// Ranks from the file that name no position are left out; a position no
// entry holds ends the search as "not found".
TEST_F(DictionaryTest, RanksOutsideTheListAndHolesAreNoEntries) {
  AppBuilder app = standard();
  // With five elements the valid ranks are 1 to 4. Only A has one; 5, 9, -3 and 0 are dropped,
  // which leaves positions 2 to 4 as holes.
  app.dictionary.sorted_names = {{"", 0, 5}, {"A", 1, 1}, {"B", 2, 9}, {"C", 3, -3}, {"D", 4, 0}};
  ASSERT_EQ(load(app), 0);
  // The interval 1..1 touches no hole, so A is found here. Over 1..4 the same name is missed,
  // because the search meets a hole first.
  EXPECT_EQ(korv::lookup_sorted_name(1, 1, "A", 1), 1);
  ASSERT_TRUE(dictionary.rank_index_built);
  for (int r = 0; r <= 4; ++r) EXPECT_EQ(dictionary.rank_index[r], r == 1 ? 1 : 0) << r;
  for (const char* name : {"A", "B", "C", "D", "E"}) {
    EXPECT_EQ(korv::lookup_sorted_name(1, 4, name, 1), 0) << name;
  }
}

// Every table and the name pool can run out of memory: each gives message
// 94, -1, zero counts and nothing left loaded.
TEST_F(DictionaryTest, EachAllocationFailureReleasesEverything) {
  // Opened once before any failure is set, so the allocations of the table section are not
  // counted.
  ASSERT_TRUE(file.open(standard()));
  int failures = 0;
  // The loop ends at the first load that succeeds; 30 is only a ceiling in case none does.
  for (int64_t nth = 1; nth < 30; ++nth) {
    SCOPED_TRACE("allocation " + std::to_string(nth) + " fails");
    korv::set_allocation_failure(nth);
    counts = garbage_counts();
    ::testing::internal::CaptureStderr();
    const int rc = korv::load_dictionary(&counts);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Switched off at once, so that a failure not yet used up cannot hit a later allocation.
    korv::set_allocation_failure(0);
    if (rc == 0) break;
    ++failures;
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, "[94]\n");
    EXPECT_TRUE(nothing_loaded());
    EXPECT_TRUE(dictionary_counts_zero(counts));
  }
  EXPECT_EQ(failures, 9) << "eight tables and the name pool";
  // These counts come from the load that ended the loop, which shows that nine failed loads do not
  // spoil a tenth.
  EXPECT_EQ(counts.step_count, 3);
}

using DictionaryDeathTest = DictionaryTest;

// The search has no result for an error, since 0 already means "not found"; it prints message 94
// and exits with 255.
TEST_F(DictionaryDeathTest, RankIndexWithoutMemoryEndsTheRun) {
  ASSERT_EQ(load(standard()), 0);
  // The statement runs in a child process, so the allocation failure set there does not remain in
  // this one.
  EXPECT_EXIT(
      {
        korv::set_allocation_failure(1);
        korv::lookup_sorted_name(1, 3, "APPLE", 5);
      },
      ::testing::ExitedWithCode(255), "\\[94\\]");
}

// Releasing with nothing loaded, or twice, changes nothing, and searches on an unloaded dictionary
// answer "not found".
TEST_F(DictionaryTest, FreeIsSafeAtAnyTime) {
  korv::free_dictionary();
  korv::free_dictionary();
  EXPECT_TRUE(nothing_loaded());
  EXPECT_EQ(korv::lookup_sorted_name(1, 3, "APPLE", 5), 0);
  EXPECT_EQ(korv::find_step_by_name("TREES", 5), 0);
  const char* p = nullptr;
  // An empty name at offset 0 is accepted while a pool is loaded, but without a pool even that is
  // refused.
  EXPECT_FALSE(korv::dictionary_name(0, 0, &p));
  ASSERT_EQ(load(standard()), 0);
  korv::free_dictionary();
  EXPECT_TRUE(nothing_loaded());
  EXPECT_EQ(korv::lookup_sorted_name(1, 3, "APPLE", 5), 0);
}

// After a load that succeeds on damaged bytes, every name of every record
// lies inside the pool, and searches stay inside the tables.
void use_loaded_dictionary() {
  const auto& d = dictionary;
  // Repeats the pool check independently of the loader, in 64 bits so that an offset near
  // INT32_MAX cannot wrap round.
  auto inside = [&](int32_t offset, int16_t length) {
    return offset >= 0 && length >= 0 && int64_t{offset} + length <= d.name_pool_bytes;
  };
  // Starts at element 0, whose bytes come from the file as well and can be damaged like the
  // others.
  for (int32_t i = 0; i < d.step_table.count; ++i) {
    const auto& s = d.step_table.items[i];
    ASSERT_TRUE(inside(s.name_offset, s.name_length)) << "step " << i;
    const char* p = nullptr;
    korv::dictionary_name(s.name_offset, s.name_length, &p);
    // The result is ignored, because damaged names may be duplicates or empty; what matters is
    // that the search ends within the table.
    korv::find_step_by_name(p, s.name_length);
  }
  for (int32_t i = 0; i < d.attribute_defs.count; ++i) {
    ASSERT_TRUE(inside(d.attribute_defs.items[i].name_offset, d.attribute_defs.items[i].name_length));
  }
  for (int32_t i = 0; i < d.attribute_descriptors.count; ++i) {
    const auto& x = d.attribute_descriptors.items[i];
    ASSERT_TRUE(inside(x.name_offset, x.name_length));
  }
  for (int32_t i = 0; i < d.value_names.count; ++i) {
    ASSERT_TRUE(inside(d.value_names.items[i].name_offset, d.value_names.items[i].name_length));
  }
  for (int32_t i = 0; i < d.sorted_names.count; ++i) {
    const auto& s = d.sorted_names.items[i];
    ASSERT_TRUE(inside(s.name_offset, s.name_length));
    const char* p = nullptr;
    korv::dictionary_name(s.name_offset, s.name_length, &p);
    // The bounds lie well outside a table of at most 32767 elements, so the search has to cut them
    // itself.
    korv::lookup_sorted_name(-10, 70000, p, s.name_length);
  }
}

TEST_F(DictionaryTest, DamagedAreasFailCleanlyOrLoadUsableTables) {
  Layout layout;
  ASSERT_EQ(load(standard(), &layout), 0);
  korv::free_dictionary();
  const int64_t area = layout.dictionary_area;
  const int64_t area_end = layout.name_pool + 1024;

  // Includes cuts near the end of the area, where either result is accepted. A step of 37 puts the
  // cuts at varying places within records.
  for (int64_t cut = area; cut <= area_end; cut += 37) {
    SCOPED_TRACE("file cut at " + std::to_string(cut));
    AppBuilder app = standard();
    app.truncate_to = cut;
    const int rc = load(app);
    ASSERT_TRUE(rc == 0 || rc == -1);
    if (rc == 0) use_loaded_dictionary();
    korv::free_dictionary();
  }

  std::vector<int64_t> offsets;
  // 116 bytes are the whole header: the pool's byte count starts at 112 and takes four.
  for (int64_t at = 0; at < 116; ++at) offsets.push_back(at);
  // Samples every third byte of the first 64 of each table, which reaches element 0 and, for the
  // smaller records, later ones.
  for (int64_t table : layout.dictionary_tables) {
    for (int64_t at = 0; at < 64; at += 3) offsets.push_back(table - area + at);
  }
  for (int64_t at = 0; at < 40; at += 5) offsets.push_back(layout.name_pool - area + at);
  for (int64_t at : offsets) {
    // The three masks change a value by one, flip the top bit of a byte, which is the sign when it
    // is the highest byte, and invert all bits.
    for (uint8_t flip : {0x01, 0x80, 0xFF}) {
      SCOPED_TRACE("byte " + std::to_string(at) + " of the area xor " + std::to_string(flip));
      AppBuilder app = standard();
      // A patch replaces a byte, so the original has to be read from a built file first: 0x03 with
      // mask 0x80 becomes 0x83.
      const Bytes built = app.build();
      app.dictionary_patches[at] =
          Bytes(1, static_cast<char>(static_cast<uint8_t>(built[area + at]) ^ flip));
      const int rc = load(app);
      ASSERT_TRUE(rc == 0 || rc == -1);
      if (rc == 0) use_loaded_dictionary();
      korv::free_dictionary();
    }
  }
}

}  // namespace
