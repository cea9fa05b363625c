/*
 * Exercises a paged store of node records, value sets, 16-byte string chunks, a text heap and
 * numbered integer sequences, which the tests address by item number while pages are mapped behind
 * the calls. The sequence calls pass data through shared globals: a value goes in and out through
 * tree_state.value_register, and separate read and write cursors select positions. Because of that
 * shared state, the fixture resets the store before and after a test, and a sequence must be
 * selected before it is read or written. Parameterized suites run the sequence copies and the page
 * movers through tables of overlapping, page-crossing and empty ranges. The last test checks how
 * the process ends when a page cannot be allocated.
 */
#include "forest/tree_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "forest/key_table.h"
#include "forest/tree_lookup_cache.h"
#include "runtime/app_file.h"
#include "runtime/forest_header.h"
#include "runtime/memory.h"

namespace korv {
namespace {

class TreeStoreTest : public ::testing::Test {
 protected:
  // The area bases are set two pages up so that the mover tests have pages 0 and 1 below the
  // destination. If init_tree_store does not return 1, the ASSERT is a fatal failure and the test
  // body is not run.
  void SetUp() override {
    reset_tree_store();
    tables.char_width = 1;
    tables.text_is_unicode = 0;
    tree_state.node_area_base = 2 * kNodeRecordsPerPage;
    tree_state.set_area_base = 2 * kTreeSetsPerPage;
    tree_state.chunk_area_base = 2 * kStringChunksPerPage;
    ASSERT_EQ(init_tree_store(), 1);
  }
  // Undoes the globals that single tests change, so that a Unicode setting or a forced allocation
  // failure does not leak into the next test.
  void TearDown() override {
    reset_tree_store();
    tables.text_is_unicode = 0;
    set_allocation_failure(0);
  }

  // Writes values[i] at position first + i of sequence kind.
  static void fill_sequence(int16_t kind, int32_t first, const std::vector<int32_t>& values) {
    // One select is enough for the whole run, because each write moves the cursor on by one. The
    // call leaves the shared selection in this sequence and the last value in value_register, so
    // callers select again before they test cursors.
    select_sequence(kind, first);
    for (int32_t v : values) {
      tree_state.value_register = v;
      write_sequence_value();
    }
  }
  // Returns count entries starting at first, collecting value_register after each read. It moves
  // the read cursor and overwrites value_register, so a test has to check those before it calls
  // this.
  static std::vector<int32_t> read_sequence(int16_t kind, int32_t first, int32_t count) {
    select_sequence(kind, first);
    std::vector<int32_t> out;
    for (int32_t i = 0; i < count; ++i) {
      read_sequence_value();
      out.push_back(tree_state.value_register);
    }
    return out;
  }
  // c is a chunk number while n is a length in bytes, so 20 bytes starting at chunk c span chunks
  // c and c + 1.
  static std::string read_chunks(int32_t c, int32_t n) {
    std::string s(static_cast<size_t>(n), '\0');
    read_tree_chunks(c, n, s.data());
    return s;
  }
};

TEST_F(TreeStoreTest, FreshItemsReadZero) {
  const NodeRecord* r = get_node_record(1000);
  EXPECT_EQ(r->number, 0);
  EXPECT_EQ(r->condition_row, 0);
  EXPECT_EQ(r->next_version, 0);
  const ValueSet* s = get_tree_set(300);
  for (uint32_t w : s->words) EXPECT_EQ(w, 0u);
  EXPECT_EQ(read_chunks(77 * 16, 16), std::string(16, '\0'));
  EXPECT_EQ(read_sequence(3, 5000, 1), std::vector<int32_t>{0});
  for (uint32_t w : tree_state.tree_empty_set.words) EXPECT_EQ(w, 0u);
}

TEST_F(TreeStoreTest, RecordsAndCellsShareKind16) {
  put_node_record(340, 1, 2, 3);
  put_node_record(341, 4, 5, 6);
  EXPECT_EQ(get_node_record(340)->next_version, 3);
  // The cell is a second view of the same record: set_ref lies where number does, chunk_ref where
  // condition_row does, and length where next_version does.
  const AttributeCell* cell = get_attribute_cell(341);
  EXPECT_EQ(cell->set_ref, 4);
  EXPECT_EQ(cell->chunk_ref, 5);
  EXPECT_EQ(cell->length, 6);
  // Records 340 and 341 lie on different pages.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(get_node_record(341)), map_tree_store_page(1, 89, kNodeRecordKind));
}

// Clearing a row of records, as the loader clears a node and its cells:
// exactly the records asked for, across a page end, and none for a count
// of 0.
TEST_F(TreeStoreTest, ClearNodeRecordsClearsExactlyTheRow) {
  const struct {
    int32_t first;
    int32_t count;
  } cases[] = {{339, 4}, {0, 1}, {341, 341}, {700, 0}, {-2, 3}};
  for (const auto& c : cases) {
    // Refilled for each case so that an earlier clear cannot hide a wrong one. The puts to -3, -2
    // and -1 are dropped by the store.
    for (int32_t n = -3; n < 1100; ++n) put_node_record(n, n, -n, 7);
    clear_node_records(c.first, c.count);
    for (int32_t n = 0; n < 1100; ++n) {
      const NodeRecord r = *get_node_record(n);
      const bool cleared = n >= c.first && n < c.first + c.count;
      EXPECT_EQ(r.number, cleared ? 0 : n) << c.first << "+" << c.count << " at " << n;
      // Record 0 has number 0 whether cleared or not, so for it the 7 in next_version is what
      // tells the two apart.
      EXPECT_EQ(r.next_version, cleared ? 0 : 7) << c.first << "+" << c.count << " at " << n;
    }
  }
}

TEST_F(TreeStoreTest, SetsAreWrittenInPlace) {
  // Set 127 is the last on page 0 and set 128 the first on page 1, since a page holds 128 sets.
  // Bits written through the returned pointer must show up in later reads without a separate store
  // call.
  get_tree_set_for_write(127)->words[7] = 0x80000000u;
  get_tree_set_for_write(128)->words[0] = 1;
  EXPECT_EQ(get_tree_set(127)->words[7], 0x80000000u);
  EXPECT_EQ(get_tree_set(127)->words[0], 0u);
  EXPECT_EQ(get_tree_set(128)->words[0], 1u);
}

TEST_F(TreeStoreTest, NegativeItemsReadZeroAndDropWrites) {
  // Item 0 gets nonzero contents first, so a negative number that was wrongly mapped onto it would
  // show in the checks after the loop.
  put_node_record(0, 9, 9, 9);
  get_tree_set_for_write(0)->words[0] = 9;
  for (int32_t n : {-1, -99999, INT32_MIN}) {
    SCOPED_TRACE(n);
    put_node_record(n, 1, 2, 3);
    EXPECT_EQ(get_node_record(n)->next_version, 0);
    // Even for a negative number the call returns a pointer that can be written through; the value
    // is just not seen by the next read.
    get_tree_set_for_write(n)->words[3] = 5;
    EXPECT_EQ(get_tree_set(n)->words[3], 0u);
    // Twenty bytes need two chunks, so for n = -1 the second one would be chunk 0. The write is
    // dropped as a whole: the tail "qrst" must not be readable either.
    write_tree_chunks(n, 20, "abcdefghijklmnopqrst");
    EXPECT_EQ(read_chunks(n, 20), std::string(20, '\0'));
  }
  EXPECT_EQ(get_node_record(0)->number, 9);
  EXPECT_EQ(get_tree_set(0)->words[0], 9u);
  // Negative numbers must not make the page directory grow.
  EXPECT_EQ(tree_store.directory_size, 512);
}

TEST_F(TreeStoreTest, StringsTakeWholeChunksAndLeaveTheRestOfTheLast) {
  struct Case {
    int32_t first;
    int32_t length;
  } cases[] = {{10, 0}, {10, 16}, {10, 17}, {250, 100}};  // the last crosses page 0 -> 1
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "chunk " << c.first << ", " << c.length << " bytes");
    // Nine chunks, 144 bytes, are more than the longest case needs. For 17 bytes at chunk 10 the
    // text fills chunk 10 and one byte of chunk 11, and the other 15 bytes of chunk 11 must still
    // be '#'. For 100 bytes at chunk 250 seven chunks are used, 250 to 256, and 256 is the first
    // on page 1.
    const std::string before(16 * 9, '#');
    write_tree_chunks(c.first, static_cast<int32_t>(before.size()), before.data());
    std::string text;
    for (int i = 0; i < c.length; ++i) text += static_cast<char>('A' + i % 26);
    write_tree_chunks(c.first, c.length, text.data());
    EXPECT_EQ(read_chunks(c.first, c.length), text);
    // Everything after the string up to the end of the old bytes is as it was.
    const std::string after = read_chunks(c.first, static_cast<int32_t>(before.size()));
    EXPECT_EQ(after.substr(static_cast<size_t>(c.length)), before.substr(static_cast<size_t>(c.length)));
  }
  char untouched = 'z';
  read_tree_chunks(10, 0, &untouched);
  EXPECT_EQ(untouched, 'z');
}

TEST_F(TreeStoreTest, TextHeapCrossesPagesAndReadsAreCut) {
  std::string text;
  for (int i = 0; i < 4090; ++i) text += static_cast<char>('a' + i % 26);
  append_text_heap(static_cast<int32_t>(text.size()), text.data());
  append_text_heap(10, "0123456789");  // 6 bytes on page 0, 4 on page 1
  text += "0123456789";
  EXPECT_EQ(tree_state.text_heap_size, 4100);
  EXPECT_EQ(tree_state.text_heap_chars, 4100);
  struct Case {
    int32_t offset;
    int32_t n;
    int32_t copied;
  } cases[] = {
      {4086, 10, 10},           // across the page boundary
      {4095, 20, 5},            // runs past the end: cut
      {0, 4100, 4100},          // the whole heap
      {4100, 1, 0},             // at the end
      {5000, 3, 0},             // beyond it
      {-5, 10, 0},              // before it
      {10, 0, 0},               // nothing asked
      {10, -3, 0},              // a negative length copies nothing
      {INT32_MAX, INT32_MAX, 0},  // offset + n would wrap
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << ", n " << c.n);
    std::string out(4200, '?');
    // The length is passed by pointer: it goes in as the bytes wanted and comes back as the bytes
    // copied. At offset 4095 of a 4100-byte heap, 20 comes back as 5.
    int32_t n = c.n;
    read_text_heap(c.offset, &n, out.data());
    ASSERT_EQ(n, c.copied);
    if (n > 0) {
      EXPECT_EQ(out.substr(0, static_cast<size_t>(n)), text.substr(static_cast<size_t>(c.offset), n));
    }
    // The byte just after the copied part keeps its filler, which shows that a cut read does not
    // write past the length it reports.
    EXPECT_EQ(out[static_cast<size_t>(n)], '?');
  }
}

TEST_F(TreeStoreTest, TextHeapCountsCharacters) {
  tables.text_is_unicode = 1;
  // The two bytes C3 A9 are one UTF-8 character, so six bytes count as five characters. The heap
  // size stays in bytes.
  append_text_heap(6, "h\xC3\xA9llo");
  EXPECT_EQ(tree_state.text_heap_size, 6);
  EXPECT_EQ(tree_state.text_heap_chars, 5);
}

TEST_F(TreeStoreTest, InitResetsHeapKeyTableAndLookupCacheButNoCursor) {
  append_text_heap(3, "abc");
  // Puts nonzero values into the state that init must reset, including the shared empty set, which
  // would otherwise hand stray bits to its readers.
  key_table = {40, 3, 2};
  tree_lookup.tree_lookup_cache_fill = 4;
  tree_lookup.tree_lookup_cache_rotation = 2;
  tree_state.tree_empty_set.words[0] = 1;
  select_sequence(5, 70);
  free_tree_store();
  init_tree_store();
  EXPECT_EQ(tree_state.text_heap_size, 0);
  EXPECT_EQ(tree_state.text_heap_chars, 0);
  EXPECT_EQ(key_table.key_byte_top, 0);
  EXPECT_EQ(key_table.key_count, 0);
  EXPECT_EQ(key_table.key_cursor, 0);
  EXPECT_EQ(tree_lookup.tree_lookup_cache_fill, -1);
  EXPECT_EQ(tree_lookup.tree_lookup_cache_rotation, -1);
  EXPECT_EQ(tree_state.tree_empty_set.words[0], 0u);
  // The selected kind goes back to 0 while the cursor keeps its 70, so after an init a caller must
  // select a sequence again rather than rely on the old position.
  EXPECT_EQ(tree_state.read_kind, 0);
  EXPECT_EQ(tree_state.read_cursor, 70);
}

TEST_F(TreeStoreTest, SelectSequenceKeepsSlotsOfItsKindOnly) {
  // Both sequences have a value at position 3, on their own page 0. A slot records the page number
  // without the kind, so a slot kept across a change of kind would return 100 where 111 is
  // expected.
  fill_sequence(1, 3, {111});
  fill_sequence(0, 3, {100});
  select_sequence(0, 3);
  read_sequence_value();
  EXPECT_EQ(tree_store.slot_pages[0], 0);
  select_sequence(0, 3);  // same kind: the slot stays
  EXPECT_EQ(tree_store.slot_pages[0], 0);
  select_sequence(1, 3);  // another kind: emptied, and kind 1's page serves
  EXPECT_EQ(tree_store.slot_pages[0], kEmptySlot);
  read_sequence_value();
  EXPECT_EQ(tree_state.value_register, 111);
  // position_register holds the position just read, while the read cursor has already moved to the
  // next one.
  EXPECT_EQ(tree_state.position_register, 3);
  int32_t cursor = 0;
  get_sequence_read_cursor(&cursor);
  EXPECT_EQ(cursor, 4);
}

TEST_F(TreeStoreTest, KindsOutsideTheSequencesNeverReachTheRecords) {
  put_node_record(0, 7, 7, 7);
  // Kind 16 belongs to the node records, so a sequence write to it at position 0 would overwrite
  // record 0 if it were let through. Such writes are dropped and reads give 0.
  for (int16_t kind : {16, 21, -1}) {
    SCOPED_TRACE(kind);
    tree_state.value_register = 99;
    select_sequence(kind, 0);
    write_sequence_value();
    EXPECT_EQ(read_sequence(kind, 0, 1), std::vector<int32_t>{0});
  }
  EXPECT_EQ(get_node_record(0)->number, 7);
}

TEST_F(TreeStoreTest, RewriteOverwritesAheadOfTheReader) {
  // The six values occupy 1020 to 1025. A page holds 1024 values, so the first four are on page 0
  // and the last two on page 1.
  fill_sequence(2, 1020, {1, 2, 3, 4, 5, 6});
  select_sequence(2, 1020);
  read_sequence_value();  // maps the read page of 1020
  begin_sequence_rewrite(1021);
  EXPECT_EQ(tree_store.slot_pages[64 + 0], 0);  // the read side's page entered in the write slot
  tree_state.value_register = 20;
  append_sequence_value();
  tree_state.value_register = 30;
  append_sequence_value();
  tree_state.value_register = 40;
  append_sequence_value();  // position 1023
  tree_state.value_register = 50;
  append_sequence_value();  // position 1024, on the next page
  EXPECT_EQ(tree_state.position_register, 1024);
  EXPECT_EQ(get_sequence_write_cursor(), 1025);
  // The reader stood at 1021 and gets the new 20 instead of the old 2, because both sides share
  // the page. A rewrite that runs ahead of the reader therefore destroys entries not yet read.
  read_sequence_value();
  EXPECT_EQ(tree_state.value_register, 20);
  tree_state.value_register = 77;
  // Writes at a given position and sets position_register, but leaves the write cursor at 1025, so
  // appending could go on where it stopped.
  put_sequence_value(1020);
  EXPECT_EQ(tree_state.position_register, 1020);
  EXPECT_EQ(get_sequence_write_cursor(), 1025);
  EXPECT_EQ(read_sequence(2, 1020, 6), (std::vector<int32_t>{77, 20, 30, 40, 50, 6}));
}

TEST_F(TreeStoreTest, ResyncEntersTheWriteSidesPagesForTheReader) {
  fill_sequence(4, 0, {1});
  select_sequence(4, 0);
  begin_sequence_rewrite(0);
  for (int32_t q = 0; q < 3000; ++q) {
    tree_state.value_register = q;
    append_sequence_value();  // pages 0, 1 and 2
  }
  resync_sequence_read_slots();
  for (int32_t page : {0, 1, 2}) EXPECT_EQ(tree_store.slot_pages[page], page);
  // Positions 2047 and 2048 are the last on page 1 and the first on page 2, so this read uses two
  // of the slots just entered.
  EXPECT_EQ(read_sequence(4, 2047, 2), (std::vector<int32_t>{2047, 2048}));
  // With the write side in another sequence the reader keeps nothing of it.
  copy_sequence_from_kind(0, 5, 1);
  resync_sequence_read_slots();
  for (int32_t page : {0, 1, 2}) EXPECT_EQ(tree_store.slot_pages[page], kEmptySlot);
}

// The three sequence copies, against a model in which every copy reads all
// its source entries before it writes (so overlap never smears entries).
enum class Copy { kValues, kWithin, kFromKind };
struct CopyCase {
  const char* name;
  Copy copy;
  int32_t from;
  int32_t to;
  int32_t count;
};
void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

// TreeStoreTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class SequenceCopyTest : public TreeStoreTest, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(SequenceCopyTest, CopiesLikeAModel) {
  const CopyCase& c = GetParam();
  constexpr int32_t kSpan = 4000;
  std::vector<int32_t> seq(kSpan), other(kSpan);
  for (int32_t q = 0; q < kSpan; ++q) {
    seq[q] = 10000 + q;
    other[q] = 50000 + q;
  }
  fill_sequence(6, 0, seq);
  fill_sequence(7, 0, other);
  std::vector<int32_t> expected = seq;
  const std::vector<int32_t>& source = c.copy == Copy::kFromKind ? other : seq;
  // The model reads from seq or other and writes into the separate vector expected, so an overlap
  // cannot affect it.
  std::copy(source.begin() + c.from, source.begin() + c.from + c.count, expected.begin() + c.to);

  switch (c.copy) {
    case Copy::kValues:
      select_sequence(6, 0);
      begin_sequence_rewrite(0);
      // Here the read side walks the source and the write side the destination, as the two cursor
      // checks show. With a count of 0 they end at from and to themselves.
      copy_sequence_values(c.from, c.to, c.count);
      EXPECT_EQ(tree_state.read_cursor, c.from + c.count);
      EXPECT_EQ(get_sequence_write_cursor(), c.to + c.count);
      break;
    case Copy::kWithin:
      select_sequence(6, 0);
      // The destination comes first in this call, and the cursors swap roles: the read side ends
      // behind the destination and the write side behind the source.
      copy_within_sequence(c.to, c.from, c.count);
      EXPECT_EQ(tree_state.read_cursor, c.to + c.count);
      EXPECT_EQ(get_sequence_write_cursor(), c.from + c.count);
      break;
    case Copy::kFromKind:
      select_sequence(6, c.to);
      // The destination is the selected sequence at its read cursor, which is why the select above
      // uses c.to. The write side is used to walk the source kind.
      copy_sequence_from_kind(c.from, 7, c.count);
      EXPECT_EQ(tree_state.read_cursor, c.to + c.count);
      EXPECT_EQ(get_sequence_write_cursor(), c.from + c.count);
      break;
  }
  EXPECT_EQ(read_sequence(6, 0, kSpan), expected);
  EXPECT_EQ(read_sequence(7, 0, kSpan), other);
}

// Upward overlaps are the hard ones: copying 1000 to 1030 one entry at a time from the front would
// reach 1030 after it had been overwritten and repeat the first 30 entries. The move from 1 to
// 1025 shifts by exactly one page of 1024 entries.
const CopyCase kCopyCases[] = {
    {"values_compact_across_pages", Copy::kValues, 1500, 10, 2000},
    {"values_overlap_upwards", Copy::kValues, 1000, 1030, 2000},
    {"values_same_page_overlap", Copy::kValues, 5, 3, 100},
    {"values_none", Copy::kValues, 100, 50, 0},
    {"within_compact", Copy::kWithin, 1000, 1, 2500},
    {"within_overlap_upwards", Copy::kWithin, 1, 1025, 2000},
    {"within_disjoint", Copy::kWithin, 3000, 0, 500},
    {"from_kind", Copy::kFromKind, 1000, 20, 2500},
};
// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Copies, SequenceCopyTest, ::testing::ValuesIn(kCopyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TreeStoreTest, CopyFromTheReadKindChangesNothing) {
  fill_sequence(3, 0, {1, 2, 3, 4});
  select_sequence(3, 1);
  begin_sequence_rewrite(2);
  // When the source kind is the selected one, the call does nothing: no entry is copied and both
  // cursors stay where they were.
  copy_sequence_from_kind(0, 3, 2);
  EXPECT_EQ(tree_state.read_cursor, 1);
  EXPECT_EQ(get_sequence_write_cursor(), 2);
  EXPECT_EQ(read_sequence(3, 0, 4), (std::vector<int32_t>{1, 2, 3, 4}));
}

TEST_F(TreeStoreTest, ResetSequenceNodesCutsVersionLinksOfListedNodes) {
  const int32_t a = 700, b = 800, c = 900, outside = 1000;
  for (int32_t n : {a, b, c, outside}) put_node_record(n, 0, n / 100, n + 1);
  // Tree 0: a (b) at positions 1-4; tree 1: c at 2-3, outside at 5.
  fill_sequence(0, 1, {a, b, -1, -1});
  fill_sequence(1, 2, {c, -1, 0, outside});
  // Span i applies to sequence i. The outside node is listed in sequence 1 but at position 5,
  // beyond the span, so its link must survive. The -1 and 0 entries among the nodes must be
  // tolerated.
  const SequenceSpan spans[2] = {{1, 4}, {2, 3}};
  reset_sequence_nodes(2, spans);
  for (int32_t n : {a, b, c}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(get_node_record(n)->next_version, 0);
    // Only the version link is cut; the record's other data stays.
    EXPECT_EQ(get_node_record(n)->condition_row, n / 100);
  }
  EXPECT_EQ(get_node_record(outside)->next_version, outside + 1);
}

// The relayout's movers, with the bases two pages up: source pages 5-7
// (from on page 5, to on page 6) go to pages 2-4.
struct MoverCase {
  const char* name;
  void (*move)(int32_t, int32_t);
  int32_t per_page;
  bool zero_fills;
};
void PrintTo(const MoverCase& c, std::ostream* os) { *os << c.name; }

class PageMoverTest : public TreeStoreTest, public ::testing::WithParamInterface<MoverCase> {
 protected:
  // First byte of item i of the mover's kind.
  uint8_t* item(int32_t i) {
    const MoverCase& c = GetParam();
    if (c.per_page == kNodeRecordsPerPage) return reinterpret_cast<uint8_t*>(get_node_record(i));
    if (c.per_page == kTreeSetsPerPage) return reinterpret_cast<uint8_t*>(get_tree_set_for_write(i));
    return tree_store.item_address(kStringChunkLayout, i);
  }
  // Marks the first byte of each item with base plus the page number, so a page can be recognized
  // wherever it ends up.
  void mark_pages(int32_t first, int32_t last, uint8_t base) {
    for (int32_t p = first; p <= last; ++p) {
      for (int32_t i = 0; i < GetParam().per_page; ++i) *item(p * GetParam().per_page + i) = static_cast<uint8_t>(base + p);
    }
  }
  // Returns the mark shared by the page's items, or 0xFF if they differ. The tests use marks from
  // 100 to 108 and 0, so 0xFF cannot be mistaken for a page.
  uint8_t mark_of_page(int32_t p) {
    uint8_t first = *item(p * GetParam().per_page);
    for (int32_t i = 1; i < GetParam().per_page; ++i) {
      if (*item(p * GetParam().per_page + i) != first) return 0xFF;
    }
    return first;
  }
};

TEST_P(PageMoverTest, MovesPagesDownAndZeroFillsOnlySets) {
  const MoverCase& c = GetParam();
  mark_pages(0, 8, 100);
  // The offsets 3 and 10 within the pages must not matter, since whole pages are moved. Page 2
  // then carries mark 105, page 3 carries 106 and page 4 carries 107.
  c.move(5 * c.per_page + 3, 6 * c.per_page + 10);
  for (int32_t p : {2, 3, 4}) EXPECT_EQ(mark_of_page(p), 100 + p + 3) << "page " << p;
  for (int32_t p : {5, 6, 7}) EXPECT_EQ(mark_of_page(p), c.zero_fills ? 0 : 100 + p) << "page " << p;
  for (int32_t p : {0, 1, 8}) EXPECT_EQ(mark_of_page(p), 100 + p) << "page " << p;
}

TEST_P(PageMoverTest, OverlappingRangesMoveWhole) {
  const MoverCase& c = GetParam();
  mark_pages(0, 8, 100);
  // Source pages 3-5 to the base at page 2: overlaps from below.
  c.move(3 * c.per_page, 4 * c.per_page);
  for (int32_t p : {2, 3, 4}) EXPECT_EQ(mark_of_page(p), 100 + p + 1) << "page " << p;
  // Page 5 is the one source page that the destination does not cover, so it alone shows whether
  // the mover zero-fills.
  EXPECT_EQ(mark_of_page(5), c.zero_fills ? 0 : 105);
  // Source pages 1-3 to page 2: overlaps from above.
  mark_pages(0, 8, 100);
  c.move(1 * c.per_page, 2 * c.per_page);
  for (int32_t p : {2, 3, 4}) EXPECT_EQ(mark_of_page(p), 100 + p - 1) << "page " << p;
  // When pages move up, the source page below the destination keeps its mark for sets as well, so
  // the zero fill must not reach it.
  EXPECT_EQ(mark_of_page(1), 101);
}

const MoverCase kMoverCases[] = {
    {"records", move_node_record_pages, kNodeRecordsPerPage, false},
    {"sets", move_tree_set_pages, kTreeSetsPerPage, true},
    {"chunks", move_tree_chunk_pages, kStringChunksPerPage, false},
};
INSTANTIATE_TEST_SUITE_P(Movers, PageMoverTest, ::testing::ValuesIn(kMoverCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TreeStoreTops, RoundToTheNextPageBoundary) {
  struct Case {
    int32_t in[3];
    int32_t out[3];
  } cases[] = {
      {{341, 128, 256}, {682, 256, 512}},
      {{340, 127, 255}, {341, 128, 256}},
      {{0, 0, 0}, {341, 128, 256}},
      {{1000, 300, 600}, {1023, 384, 768}},
  };
  for (const Case& c : cases) {
    int32_t node = c.in[0], set = c.in[1], chunk = c.in[2];
    round_tree_store_tops(&node, &set, &chunk);
    EXPECT_EQ(node, c.out[0]) << c.in[0];
    EXPECT_EQ(set, c.out[1]) << c.in[1];
    EXPECT_EQ(chunk, c.out[2]) << c.in[2];
  }
}

// Message 94 reads "forest store exhausted"; the first allocation fails.
[[noreturn]] void map_a_page_without_memory() {
  // The arrays are static because the message table holds pointers to them. The entries other than
  // 94 point to an empty text rather than null.
  static const char* texts[95] = {};
  static int32_t lengths[95] = {};
  for (const char*& t : texts) t = "";
  texts[94] = "forest store exhausted";
  lengths[94] = 22;
  tables.message_char_width = 1;
  tables.message_table = TextTable{95, texts, lengths, nullptr};
  set_allocation_failure(1);
  get_node_record(5 * kNodeRecordsPerPage);
  // Reached only if the mapping succeeds; exit code 0 then fails the expectation of 255.
  std::exit(0);
}

TEST_F(TreeStoreTest, OutOfMemoryOnAPageEndsTheRunWithMessage94) {
  // In this style the child process starts the test program afresh and runs this test up to the
  // statement, so the failing allocator and the message table are set up there and not in the
  // parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(map_a_page_without_memory(), ::testing::ExitedWithCode(255), "forest store exhausted");
}

}  // namespace
}  // namespace korv
