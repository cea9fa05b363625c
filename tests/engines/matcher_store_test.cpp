/*
 * Drives the paged store that backs the analysis engine's variables, and the operations that rule
 * code uses to read and write them. The fixture builds a word in cells 1 to 3, saves it as record
 * 1 and enters a frame; the tests then write through that frame, commit it with rule_applied or
 * drop it with backtrack_to. What they check is mostly sharing: a write may change what its own
 * frame owns, while values reachable from an earlier record must stay as they were. The matcher,
 * the tables, the tree store and the run values are globals, so setup and teardown put them back
 * around each test.
 */
#include "engines/analysis/matcher_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engines/analysis/analysis_variables.h"
#include "forest/nodes.h"
#include "forest/tree_store.h"
#include "runtime/app_file.h"
#include "runtime/memory.h"
#include "runtime/run_state.h"
#include "units/dictionary_units.h"
#include "units/rules_units.h"

namespace korv {
namespace {

constexpr int16_t kColumns = 3;
constexpr int32_t kMaxText = 64;
// A handle carries its class in bits 8 to 11 and, for results and rows, a position counted from 1
// in the low byte. kRow | 2 is 0x602, the second newest saved row; for kText the column picks the
// text instead.
constexpr int kNone = 0x000, kWord = 0x100, kFrame = 0x200, kInput = 0x300, kGroup = 0x400,
              kResult = 0x500, kRow = 0x600, kText = 0x700;

// The other words stay zero, so comparing words[0] is enough to tell the sets made here apart.
ValueSet set_of(uint32_t word) {
  ValueSet s{};
  s.words[0] = word;
  return s;
}

// The letters repeat after 26 bytes, because the step 5 shares no factor with 26. A 16-byte chunk
// shifts the sequence by 2 letters and 1024 bytes shift it by 24, so text read from a neighbouring
// chunk or page does not match by accident.
std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>('a' + (i * 5 + static_cast<size_t>(seed)) % 26);
  return s;
}

// The keyword table with entry 2 (a blank) and entry 68 (a plus sign), the
// separators of the window's pieces.
void install_keywords() {
  // The global table keeps raw pointers into these vectors, so they must outlive the call, hence
  // static. The texts are filled in completely before their c_str pointers are taken: a later
  // change to a string, or a regrown vector, could leave a pointer dangling.
  static std::vector<std::string> texts;
  static std::vector<const char*> pointers;
  static std::vector<int32_t> lengths;
  texts.assign(70, "");
  texts[2] = " ";
  texts[68] = "+";
  pointers.clear();
  lengths.clear();
  for (const std::string& t : texts) {
    pointers.push_back(t.c_str());
    lengths.push_back(static_cast<int32_t>(t.size()));
  }
  tables.keyword_table.count = static_cast<int32_t>(texts.size());
  tables.keyword_table.texts = pointers.data();
  tables.keyword_table.lengths = lengths.data();
}

void install_messages() {
  static std::vector<std::string> texts;
  static std::vector<const char*> pointers;
  static std::vector<int32_t> lengths;
  texts.clear();
  // Message n reads "Mn" and a newline, so the output itself tells which number was printed:
  // message 181 shows up as M181. The loop ends before the pointers are collected, since push_back
  // may move the strings.
  for (int n = 0; n < 200; ++n) texts.push_back("M" + std::to_string(n) + "\n");
  pointers.clear();
  lengths.clear();
  for (const std::string& t : texts) {
    pointers.push_back(t.c_str());
    lengths.push_back(static_cast<int32_t>(t.size()));
  }
  tables.message_char_width = 1;
  tables.message_table.count = static_cast<int32_t>(texts.size());
  tables.message_table.texts = pointers.data();
  tables.message_table.lengths = lengths.data();
}

// Most helpers are static because they work on the globals; the members hold just what belongs to
// one test, the text buffer and the counters for tree sets and chunks. GoogleTest makes a new
// fixture object for each test, so those counters start at zero again.
class MatcherStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_matcher_store();
    reset_analysis_variables();
    reset_tree_store();
    reset_node_state();
    dictionary_units.text = TextDictionaryView{};
    tables.char_width = 1;
    tables.text_is_unicode = 0;
    tables.max_text_length = kMaxText;
    install_keywords();
    run.step = StepValues{};
    run.step.attribute_count = kColumns;
    // The buffer has exactly the length given as max_text_length above. The two must change
    // together, or a text cut to the limit could still run past the buffer.
    work_text_.assign(kMaxText, '\0');
    run.buffers.work_text = work_text_.data();
    ASSERT_EQ(init_tree_store(), 1);
    ASSERT_EQ(init_matcher_store(), 1);
  }
  void TearDown() override {
    reset_matcher_store();
    reset_analysis_variables();
    reset_tree_store();
    reset_node_state();
    dictionary_units.text = TextDictionaryView{};
    tables.text_is_unicode = 0;
    tables.max_text_length = 0;
    tables.keyword_table = TextTable{};
    run.step = StepValues{};
    // work_text_ is freed with the fixture object right after this, so the global pointer must not
    // survive it.
    run.buffers.work_text = nullptr;
  }

  // This is the working state, not a saved record. An assignment through it reaches a record when
  // save_matcher_state or leave_matcher_frame stores it under the current depth.
  static MatcherState& state() { return matcher.state; }

  // A variable cell of the store holding a set (none for 0) and a text
  // (none when empty), numbered from the state's tops, which advance.
  static AttributeCell make_cell(uint32_t word, const std::string& text) {
    MatcherState& s = state();
    // The cell's fields are set number, chunk number and length in bytes. Number 0 means no value,
    // which is why the numbering starts at top + 1.
    AttributeCell cell{0, 0, 0};
    if (word != 0) {
      cell.set_ref = ++s.var_set_top;
      put_matcher_store_set(cell.set_ref, set_of(word));
    }
    if (!text.empty()) {
      cell.chunk_ref = s.var_chunk_top + 1;
      cell.length = static_cast<int32_t>(text.size());
      write_matcher_store_chunks(cell.chunk_ref, cell.length, text.data());
      // A string takes one chunk more than its full sixteens: 5 bytes take 1 chunk, 16 take 2 and
      // 20 take 2. The top must advance by the same rule that the engine's own writes follow, or
      // the next string would overlap this one.
      s.var_chunk_top += 1 + cell.length / 16;
    }
    return cell;
  }

  // The start of a run as the engine makes it: the word's cells 1 ..
  // kColumns, saved as record 1, then a frame entered on it.
  static void start_word(const std::vector<std::pair<uint32_t, std::string>>& word) {
    // The cell top is set before the cells are built, while the set and chunk tops grow inside
    // make_cell. Saving has to come after the loop so that record 1 holds the final tops, and
    // before the frame is entered so that it holds nothing of the frame. With three columns the
    // word is cells 1 to 3 and the frame is cells 4 to 6.
    state() = MatcherState{};
    state().word_base = 1;
    state().var_cell_top = kColumns;
    for (int16_t a = 0; a < kColumns; ++a) {
      // Columns past the end of the list get word 0 and no text, which make_cell turns into an
      // all-zero cell. The conditional yields a temporary pair, and binding it to a const
      // reference keeps it alive for the loop body.
      const auto& [w, t] =
          a < static_cast<int16_t>(word.size()) ? word[a] : std::pair<uint32_t, std::string>{};
      put_matcher_store_cell(1 + a, make_cell(w, t));
    }
    matcher.analysis_depth = 1;
    save_matcher_state();
    enter_matcher_frame();
  }

  // Back to record `depth` and into a new frame on it.
  static void backtrack_to(int32_t depth) {
    // The depth selects the record to load, so it is set first. A new frame is needed afterwards
    // because the old one was derived from the state that the load has just replaced.
    matcher.analysis_depth = depth;
    load_matcher_state();
    enter_matcher_frame();
  }

  // A rule that applied: its frame is committed as the next record.
  static void rule_applied() {
    // Leaving the frame stores the state under the current depth. Raising the depth first makes
    // that the next record; the other way round the commit would overwrite the record to which a
    // failing rule has to return.
    matcher.analysis_depth += 1;
    leave_matcher_frame();
  }

  static const CodeOps& ops() { return analysis_action_ops; }

  static std::string text(int handle, int16_t column) {
    // The reader is given no buffer size, so this relies on it cutting the text to
    // max_text_length. The count starts at -1, and a reader that leaves it alone or reports zero
    // gives an empty string here, whereas length() below returns the raw value.
    std::vector<char> out(kMaxText, '#');
    int n = -1;
    ops().read_text(handle, column, &n, out.data());
    return std::string(out.data(), static_cast<size_t>(n > 0 ? n : 0));
  }
  static int length(int handle, int16_t column) {
    int n = -1;
    ops().text_length(handle, column, &n);
    return n;
  }
  static uint32_t set_word(int handle, int16_t column) {
    return ops().get_set(handle, column)->words[0];
  }
  static void put_text(int handle, int16_t column, const std::string& t) {
    ops().write_text(handle, column, static_cast<int>(t.size()), t.data());
  }
  static void put_set(int handle, int16_t column, uint32_t word) {
    *ops().get_set_for_write(handle, column) = set_of(word);
  }
  // The element as its bytes (type 1 gives four: the element and two more).
  static std::vector<uint8_t> element(int handle, int16_t column, int16_t index, int16_t type) {
    ValueCell cell;
    // The fill makes a byte that the reader did not touch differ from one it set to zero. Without
    // it, the zeros expected past the end of a text could be mere leftovers.
    std::memset(cell.bytes, 0xEE, sizeof cell.bytes);
    ops().read_element(handle, &cell, column, index, type);
    const size_t n = type == NUM_TYPE_INT16 ? 4 : type == NUM_TYPE_DOUBLE ? 8 : 4;
    return std::vector<uint8_t>(cell.bytes, cell.bytes + n);
  }
  static void put_element(int handle, int16_t column, int16_t index, int16_t type,
                          const std::string& bytes) {
    // The cell starts zeroed and takes as many bytes as the string has, so the caller must pass no
    // more than a cell holds. The longest string used here has four bytes.
    ValueCell cell{};
    std::memcpy(cell.bytes, bytes.data(), bytes.size());
    ops().write_element(handle, &cell, column, index, type);
  }

  // Node `node` of the tree store with attribute a holding (word, text),
  // its sets and chunks numbered from the fixture's own tops.
  void put_node_attr(int32_t node, int16_t a, uint32_t word, const std::string& t) {
    // Attribute a of a node lies in tree cell node + 1 + a, so attribute 1 of node 10 is cell 12.
    // Callers must space their nodes widely enough: with three columns a node reaches up to cell
    // node + 3.
    AttributeCell cell{0, 0, 0};
    if (word != 0) {
      cell.set_ref = ++tree_sets_;
      *get_tree_set_for_write(cell.set_ref) = set_of(word);
    }
    if (!t.empty()) {
      cell.chunk_ref = tree_chunks_ + 1;
      cell.length = static_cast<int32_t>(t.size());
      write_tree_chunks(cell.chunk_ref, cell.length, t.data());
      tree_chunks_ += 1 + cell.length / 16;
    }
    *get_attribute_cell(node + 1 + a) = cell;
  }

  std::string work_text_;
  int32_t tree_sets_ = 0;
  int32_t tree_chunks_ = 0;
};

// ---- The store -----------------------------------------------------------------------

// Every item kind keeps what is written into it, on the first and last item
// of a page, on the next page and on pages that share a slot, and a kind
// never sees another kind's items of the same number.
TEST_F(MatcherStoreTest, ItemsOfEveryKindSurviveAcrossPagesAndSlots) {
  struct Kind {
    const char* name;
    int32_t per_page;
    std::function<void(int32_t, uint32_t)> put;
    std::function<uint32_t(int32_t)> get;
  };
  const std::vector<Kind> kinds = {
      {"state", 14,
       [](int32_t n, uint32_t v) {
         matcher.analysis_depth = n;
         state() = MatcherState{};
         state().window_offset = static_cast<int32_t>(v);
         save_matcher_state();
       },
       [](int32_t n) {
         matcher.analysis_depth = n;
         load_matcher_state();
         return static_cast<uint32_t>(state().window_offset);
       }},
      {"cell", 85,
       [](int32_t n, uint32_t v) {
         put_matcher_store_cell(n, {static_cast<int32_t>(v), 0, 0});
       },
       [](int32_t n) { return static_cast<uint32_t>(get_matcher_store_cell(n)->set_ref); }},
      {"set", 32, [](int32_t n, uint32_t v) { put_matcher_store_set(n, set_of(v)); },
       [](int32_t n) { return get_matcher_store_set(n)->words[0]; }},
      {"chunk", 64,
       [](int32_t n, uint32_t v) {
         write_matcher_store_chunks(n, 4, reinterpret_cast<const char*>(&v));
       },
       [](int32_t n) {
         uint32_t v = 0;
         read_matcher_store_chunks(n, 4, reinterpret_cast<char*>(&v));
         return v;
       }},
      {"result", 128,
       [](int32_t n, uint32_t v) {
         put_matcher_stack_entry(static_cast<int16_t>(n), {static_cast<int32_t>(v), 7, 0});
       },
       [](int32_t n) {
         return static_cast<uint32_t>(get_matcher_stack_entry(static_cast<int16_t>(n))->first_node);
       }},
      {"row cell", 85,
       [](int32_t n, uint32_t v) {
         put_segment_row_cell(n, {static_cast<int32_t>(v), 0, 0});
       },
       [](int32_t n) { return static_cast<uint32_t>(get_segment_row_cell(n)->set_ref); }},
      {"row set", 32, [](int32_t n, uint32_t v) { put_segment_row_set(n, set_of(v)); },
       [](int32_t n) { return get_segment_row_set(n)->words[0]; }},
      {"row chunk", 64,
       [](int32_t n, uint32_t v) {
         write_segment_row_chunks(n, 4, reinterpret_cast<const char*>(&v));
       },
       [](int32_t n) {
         uint32_t v = 0;
         read_segment_row_chunks(n, 4, reinterpret_cast<char*>(&v));
         return v;
       }},
  };
  // The kinds run one after another in the same store, so each one starts with the earlier kinds'
  // items still present. Values for one item number differ by 1000 from kind to kind, so an item
  // that turns up under the wrong kind is seen.
  for (size_t k = 0; k < kinds.size(); ++k) {
    const Kind& kind = kinds[k];
    const int32_t p = kind.per_page;
    // With p items a page these fall on pages 0, 0, 1, 1, 2, 3, 4, 5 and 9. Given 4 slots, pages
    // 1, 5 and 9 share a slot and so do 0 and 4; given 2 slots, more of them collide.
    const std::vector<int32_t> items = {1,         p - 1, p,         p + 1, 2 * p,
                                        3 * p + 2, 4 * p, 5 * p + 3, 9 * p};
    // Item 2p + 5 is not in the list for any page size used here, and it is read before this kind
    // writes anything.
    EXPECT_EQ(kind.get(2 * p + 5), 0u) << kind.name << ": an item never written reads as zero";
    // The writes are finished before the first read. Pages that share a slot have then displaced
    // one another, and a value must have survived that to be found again.
    for (int32_t n : items) kind.put(n, static_cast<uint32_t>(1000 * (k + 1) + n));
    for (int32_t n : items)
      EXPECT_EQ(kind.get(n), static_cast<uint32_t>(1000 * (k + 1) + n))
          << kind.name << " item " << n;
  }
}

// Items are found by shifts and masks where the page geometry is a power
// of two and by division elsewhere: for every kind of the store (14 and 85
// items a page, 32, 64 and 128; 4 and 2 slots), at page edges, far out
// and for negative numbers, the item lies where the division puts it.
TEST_F(MatcherStoreTest, ItemsLieWhereTheDivisionPutsThem) {
  ASSERT_EQ(init_matcher_store(), 1);
  const KindLayout layouts[] = {kMatcherStateLayout, kMatcherCellLayout, kMatcherSetLayout,
                                kMatcherChunkLayout, kResultStackLayout, kRowCellLayout};
  const int32_t numbers[] = {0, 1, 13, 14, 15, 31, 32, 63, 64, 84, 85, 127, 128, 170, 100000,
                             -1, -14, -85, INT32_MIN};
  for (const KindLayout& l : layouts) {
    for (const int32_t n : numbers) {
      const uint32_t u = static_cast<uint32_t>(n);
      const auto per_page = static_cast<uint32_t>(l.per_page);
      // The division is unsigned, so the sign bit is put back to keep a negative item's page
      // negative. Item -1 at 14 a page divides to 306783378, which without the bit would look like
      // an ordinary page far out.
      const int32_t page = static_cast<int32_t>(u / per_page) | (n & INT32_MIN);
      const auto slot = static_cast<int16_t>(
          l.first_slot + static_cast<uint32_t>(page) % static_cast<uint32_t>(l.slot_count));
      uint8_t* found = matcher_store.item_address(l, n);
      // The expected address is the start of the page plus the remainder times the item size. At
      // 85 a page, item 84 is the last one of page 0 and item 170 is the first one of page 2.
      uint8_t* expected = matcher_store.page_address(page, slot, l.kind) +
                          static_cast<int64_t>(u % per_page) * l.item_size;
      if (n >= 0) {
        // Addresses are compared for numbers from 0 up. For a negative number the check below is
        // that the slot stays marked empty, so no page was taken in for it.
        EXPECT_EQ(found, expected) << "kind " << l.kind << " item " << n;
      }
      EXPECT_EQ(matcher_store.slot_pages[slot], n >= 0 ? page : kEmptySlot)
          << "kind " << l.kind << " item " << n;
    }
  }
  // The divisors include powers of two and others such as 14, 85 and 341. The dividends lie on
  // both sides of the divisor and reach 0xFFFFFFFF, where signed arithmetic would give a different
  // quotient.
  for (const uint32_t d : {1u, 2u, 14u, 64u, 85u, 341u, 1024u, 4096u}) {
    for (const uint32_t u : {0u, 1u, d - 1, d, d + 1, 1000003u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
      EXPECT_EQ(PagedStore::quotient(u, d), u / d) << u << " / " << d;
      EXPECT_EQ(PagedStore::remainder(u, d), u % d) << u << " mod " << d;
    }
  }
}

// Depths 13, 14 and 15 straddle the first page end, at 14 records a page. Depth 25494 is 14 x
// 1821, the first record of page 1821: 1821 x 9 is 16389 and passes 16384, while page 1820 gives
// 16380 and still fits.
TEST_F(MatcherStoreTest, ChoicePointsAreWholeRecordsAndAFarRecordGrowsTheDirectory) {
  // 25494 records lie past the first directory (key page x 9 >= 128 x 128).
  for (int32_t depth : {1, 2, 13, 14, 15, 25494}) {
    matcher.analysis_depth = depth;
    state() = MatcherState{};
    state().group_base = depth;
    state().window_offset = -depth;
    // The narrower fields get reduced values that still depend on the depth. For 25494 these are
    // 94 here, 6 in the low flag bits and 150 in the carried byte, so a record that is mixed up or
    // copied in part shows.
    state().first_edit_position = static_cast<int16_t>(depth % 100);
    state().state_flags = static_cast<uint16_t>(MS_IN_CHAIN | (depth & 0xF));
    state().carried[7] = static_cast<uint8_t>(depth);
    save_matcher_state();
  }
  // The records are read in the opposite order to the writes, from the deepest down, the way
  // backtracking meets them.
  for (int32_t depth : {25494, 15, 14, 13, 2, 1}) {
    matcher.analysis_depth = depth;
    load_matcher_state();
    EXPECT_EQ(state().group_base, depth);
    EXPECT_EQ(state().window_offset, -depth);
    EXPECT_EQ(state().first_edit_position, depth % 100);
    EXPECT_EQ(state().state_flags, MS_IN_CHAIN | (depth & 0xF));
    EXPECT_EQ(state().carried[7], static_cast<uint8_t>(depth));
  }
  EXPECT_GT(matcher_store.directory_size, kMatcherStoreConfig.initial_directory);
}

TEST_F(MatcherStoreTest, WindowBytesAndChunkRunsCrossPages) {
  const std::string bytes = pattern(2100, 1);
  struct Case {
    int32_t offset;
    int32_t n;
  };
  // The runs are laid around multiples of 1024. The first crosses one such boundary, the second
  // covers offsets 1 to 2048 and so touches three stretches, and the third runs from 3000 to 5099.
  for (const Case& c : {Case{1020, 10}, Case{1, 2048}, Case{3000, 2100}}) {
    write_matcher_store_bytes(c.offset, c.n, bytes.data());
    std::string out(static_cast<size_t>(c.n), '#');
    read_matcher_store_bytes(c.offset, c.n, out.data());
    EXPECT_EQ(out, bytes.substr(0, static_cast<size_t>(c.n))) << "offset " << c.offset;
  }
  std::string zeros(4, '#');
  // A negative offset has no stored bytes, but the reader still fills the output with zeros and
  // does not leave it as it was.
  read_matcher_store_bytes(-8, 4, zeros.data());
  EXPECT_EQ(zeros, std::string(4, '\0'));

  // A string of 1100 bytes from chunk 60 runs over two chunk pages.
  const std::string long_text = pattern(1100, 2);
  // Chunks 60 to 63 take the first 64 bytes, chunks 64 to 127 the next 1024 and chunk 128 the last
  // 12. The run thus starts in the middle of one page, fills a whole one and ends on a third.
  write_matcher_store_chunks(60, 1100, long_text.data());
  write_segment_row_chunks(60, 1100, long_text.data());
  std::string a(1100, '#'), b(1100, '#');
  read_matcher_store_chunks(60, 1100, a.data());
  read_segment_row_chunks(60, 1100, b.data());
  EXPECT_EQ(a, long_text);
  EXPECT_EQ(b, long_text);
}

// Bytes on one page are copied in place, other runs page by page: both
// forms read and write the same bytes, on a page, at its ends, across
// pages, and with no bytes or a negative offset.
TEST_F(MatcherStoreTest, WindowBytesOnOnePageAsAcrossPages) {
  struct Case {
    int32_t offset;
    int32_t n;
  } cases[] = {{0, 1},    {5, 7},     {1017, 7}, {1020, 4}, {1020, 5}, {1023, 1},
               {1023, 2}, {2047, 3},  {3000, 1}, {0, 1024}, {1, 1024}, {4090, 700},
               {77, 0},   {77, -3},   {-8, 4},   {-1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE("offset " + std::to_string(c.offset) + ", " + std::to_string(c.n) + " bytes");
    // Counts of zero and below still need one byte of room, so that the buffers exist and an
    // unwanted write into them can be noticed.
    const size_t room = c.n > 0 ? static_cast<size_t>(c.n) : 1;
    const std::string bytes = pattern(room, c.offset & 15);
    // Written by one form and read by both, then the other way round.
    for (const bool in_place : {true, false}) {
      // The filler wipes out what the previous pass stored at this offset. Without it the second
      // form could write nothing and still read back the right bytes; the pattern consists of
      // letters, so it cannot equal the filler.
      const std::string before(room, '=');
      write_matcher_store_bytes_across_pages(c.offset, static_cast<int32_t>(room), before.data());
      if (in_place) {
        write_matcher_store_bytes(c.offset, c.n, bytes.data());
      } else {
        write_matcher_store_bytes_across_pages(c.offset, c.n, bytes.data());
      }
      std::string a(room, '#'), b(room, '#');
      read_matcher_store_bytes(c.offset, c.n, a.data());
      read_matcher_store_bytes_across_pages(c.offset, c.n, b.data());
      EXPECT_EQ(a, b);
      // A write at a negative offset is dropped and the read gives zeros, in both forms. With a
      // count of zero or less the output keeps its '#' marks.
      if (c.offset < 0 && c.n > 0) {
        EXPECT_EQ(a, std::string(room, '\0'));
      } else if (c.n > 0) {
        EXPECT_EQ(a, bytes);
      } else {
        EXPECT_EQ(a, std::string(room, '#')) << "nothing is copied";
      }
    }
  }
}

// A frame's cells are written a page's run at a time: a frame whose cells
// run over the end of a cell page (85 cells a page) gets every cell, empty
// or from the template row, as a frame within one page does.
TEST_F(MatcherStoreTest, FrameCellsOverAPageEnd) {
  std::vector<DictionaryEntryCell> cells(8);
  std::vector<ValueSet> sets = {ValueSet{}, set_of(0x30), set_of(0x50), set_of(0x70)};
  std::vector<TextChunk> chunks(2);
  std::memcpy(chunks[1].bytes, "abc", 3);
  // With base 1 and three columns, row 1 begins at entry cell 1 + 1 x 3 = 4. Columns 1 and 2 refer
  // to sets 3 and 2, against the order of the set table, so a copy that counted sets instead of
  // following the references would fail.
  cells[4] = {1, 1, 3};
  cells[5] = {3, 0, 0};
  cells[6] = {2, 0, 0};
  // The views point into the vectors of this test and do not own them. TearDown clears the views,
  // so they are not used once the vectors are gone.
  dictionary_units.text.entry_cells = {cells.data(), static_cast<int32_t>(cells.size())};
  dictionary_units.text.entry_sets = {sets.data(), static_cast<int32_t>(sets.size())};
  dictionary_units.text.entry_chunks = {chunks.data(), static_cast<int32_t>(chunks.size())};
  // A frame takes the three cells after the top. Top 81 gives cells 82 to 84, the last of page 0;
  // top 82 gives 83 to 85, split two and one; top 83 gives 84 to 86, split one and two. Top 84
  // starts exactly on page 1 and top 169 on page 2.
  for (const int32_t top : {3, 81, 82, 83, 84, 85, 169}) {
    for (const bool from_template : {false, true}) {
      SCOPED_TRACE("cells from " + std::to_string(top + 1) +
                   (from_template ? ", template row" : ", empty"));
      start_word({});
      // start_word has already entered a frame, with the ordinary top. This moves the top in the
      // working state, and the second enter_matcher_frame below places a new frame from there.
      state().var_cell_top = top;
      // Cells left over from before, which the frame must overwrite.
      for (int32_t n = top + 1; n <= top + kColumns; ++n) {
        // The leftovers carry nonzero references and lengths, so a cell that the frame skips
        // cannot pass for an empty one.
        put_matcher_store_cell(n, AttributeCell{9, 9, 9});
      }
      state().template_row = from_template ? 1 : -1;
      state().template_base = 1;
      enter_matcher_frame();
      EXPECT_EQ(matcher.frame.frame_base, top + 1);
      EXPECT_EQ(matcher.frame.cell_top, top + kColumns);
      for (int16_t a = 0; a < kColumns; ++a) {
        const AttributeCell c = *get_matcher_store_cell(top + 1 + a);
        if (!from_template) {
          EXPECT_EQ(c.set_ref, 0);
          EXPECT_EQ(c.chunk_ref, 0);
          EXPECT_EQ(c.length, 0);
        }
      }
      if (from_template) {
        EXPECT_EQ(set_word(kFrame, 0), 0x30u);
        EXPECT_EQ(text(kFrame, 0), "abc");
        EXPECT_EQ(set_word(kFrame, 1), 0x70u);
        EXPECT_EQ(set_word(kFrame, 2), 0x50u);
      }
    }
  }
}

TEST_F(MatcherStoreTest, FreeingReleasesEveryBlockAndTheStoreStartsAgain) {
  put_matcher_store_cell(500, {4, 5, 6});
  write_matcher_store_bytes(5000, 3, "abc");
  // Makes sure that there were blocks to free; otherwise the zero length checked after the release
  // would prove nothing.
  ASSERT_GT(paged_store_chain_length(matcher_store), 0);
  free_matcher_store_pages();
  EXPECT_EQ(paged_store_chain_length(matcher_store), 0);
  EXPECT_EQ(matcher_store.directory, nullptr);
  // The slot addresses point into the freed blocks. They must be cleared with them, or the next
  // access through a slot would use released memory.
  for (int32_t s = 0; s < kMatcherStoreConfig.slot_count; ++s)
    EXPECT_EQ(matcher_store.slot_addresses[s], nullptr);
  ASSERT_EQ(init_matcher_store(), 1);
  EXPECT_EQ(get_matcher_store_cell(500)->set_ref, 0) << "a new store starts zeroed";
}

// ---- Frames ----------------------------------------------------------------------------

TEST_F(MatcherStoreTest, AFrameReachesTheStateOnlyWhenLeft) {
  start_word({{0x1, "word"}});
  // This refers to the live frame and follows each change made to it; further down, a copy is
  // taken where the values from before the commit are needed.
  const MatcherFrame& f = matcher.frame;
  EXPECT_EQ(f.frame_base, kColumns + 1);
  EXPECT_EQ(f.cell_top, 2 * kColumns);
  put_text(kFrame, 0, "x");
  put_set(kWord, 1, 0x4);
  EXPECT_EQ(state().var_cell_top, kColumns) << "nothing reaches the state inside the frame";
  EXPECT_EQ(state().frame_base, 0);
  EXPECT_EQ(state().word_base, 1);

  // The rule fails: a new frame on the same state leaves no trace of it.
  enter_matcher_frame();
  // Both writes are gone although nothing was undone: the new frame takes its tops and bases from
  // the state, which the old frame had not touched, and so numbers its cells from the same place
  // again.
  EXPECT_EQ(text(kFrame, 0), "");
  EXPECT_EQ(set_word(kWord, 1), 0u);
  EXPECT_EQ(set_word(kWord, 0), 0x1u);

  put_text(kFrame, 0, "kept");
  put_set(kWord, 1, 0x8);
  // Copied before the commit, so that the comparisons below do not depend on what leaving does to
  // the live frame.
  const MatcherFrame open = f;
  rule_applied();
  EXPECT_EQ(state().var_cell_top, open.cell_top);
  EXPECT_EQ(state().var_set_top, open.set_top);
  EXPECT_EQ(state().var_chunk_top, open.chunk_top);
  EXPECT_EQ(state().frame_base, open.frame_base);
  EXPECT_EQ(state().word_base, open.word_base);
  // Writing a set of the word gave the frame its own copy of the word's cells, and the commit
  // passes that new base on. Record 1 still points to cell 1, which is why both versions can be
  // read below.
  EXPECT_NE(state().word_base, 1);
  // The committed state is record 2; record 1 is the word as it started.
  backtrack_to(2);
  EXPECT_EQ(set_word(kWord, 1), 0x8u);
  backtrack_to(1);
  EXPECT_EQ(set_word(kWord, 1), 0u);
  EXPECT_EQ(set_word(kWord, 0), 0x1u);
  EXPECT_EQ(text(kWord, 0), "word");
}

TEST_F(MatcherStoreTest, FramesFromATemplateRowAndCopiesOfThePreviousFrame) {
  // Template rows of kColumns entry cells from entry cell 1 (template_base
  // 1): row 1 is cells 4-6.
  std::vector<DictionaryEntryCell> cells(8);
  std::vector<ValueSet> sets = {ValueSet{}, set_of(0x30), set_of(0x50)};
  std::vector<TextChunk> chunks(4);
  const std::string entry_text = "a template text!!";  // 17 bytes: two chunks
  std::memcpy(chunks[1].bytes, entry_text.data(), 16);
  std::memcpy(chunks[2].bytes, entry_text.data() + 16, 1);
  // The 17 bytes take chunks 1 and 2, one byte in the second. Entry cell 5 stays zero, so column 1
  // of the row must come out empty.
  cells[4] = {1, 1, 17};
  cells[6] = {2, 0, 0};
  dictionary_units.text.entry_cells = {cells.data(), static_cast<int32_t>(cells.size())};
  dictionary_units.text.entry_sets = {sets.data(), static_cast<int32_t>(sets.size())};
  dictionary_units.text.entry_chunks = {chunks.data(), static_cast<int32_t>(chunks.size())};

  start_word({});
  state().template_row = 1;
  state().template_base = 1;
  enter_matcher_frame();
  EXPECT_EQ(set_word(kFrame, 0), 0x30u);
  EXPECT_EQ(text(kFrame, 0), entry_text);
  EXPECT_EQ(text(kFrame, 1), "");
  EXPECT_EQ(set_word(kFrame, 2), 0x50u);
  EXPECT_EQ(state().state_flags & MS_COPY_FRAME, 0) << "the flag is committed with the frame";
  put_set(kFrame, 2, 0x51);
  rule_applied();
  EXPECT_NE(state().state_flags & MS_COPY_FRAME, 0);

  // The next frame is a copy of the one left, with its own set and string.
  const int32_t previous = state().frame_base;
  enter_matcher_frame();
  EXPECT_EQ(matcher.frame.frame_base, state().var_cell_top + 1);
  // 0x51 was written after the template was copied, while the template's own set still holds 0x50.
  // The value therefore shows that the frame just left is the source and not the template row.
  EXPECT_EQ(set_word(kFrame, 2), 0x51u);
  EXPECT_EQ(text(kFrame, 0), entry_text);
  const AttributeCell copy = *get_matcher_store_cell(matcher.frame.frame_base);
  const AttributeCell source = *get_matcher_store_cell(previous);
  // Numbers above the state's tops belong to the new frame alone, so a write there cannot change
  // the frame it was copied from.
  EXPECT_GT(copy.set_ref, state().var_set_top);
  EXPECT_GT(copy.chunk_ref, state().var_chunk_top);
  EXPECT_NE(copy.chunk_ref, source.chunk_ref);
}

// A choice point saved after its frame was entered (as the engine does
// before running the rule) keeps its parent's frame: the next alternative
// copies the parent's values, not what the tried rule wrote.
TEST_F(MatcherStoreTest, AnAlternativeDoesNotSeeTheTriedRulesFrameWrites) {
  start_word({});
  put_set(kFrame, 0, 0x11);
  put_text(kFrame, 1, "parent");
  // The flag is set by hand on the working state, since no template row sets it here. It must be
  // there before the commit, so that record 2 carries it and later frames copy this one.
  state().state_flags = static_cast<uint16_t>(state().state_flags | MS_COPY_FRAME);
  rule_applied();  // record 2: the parent frame, copied by the frames after it
  ASSERT_NE(state().state_flags & MS_COPY_FRAME, 0);

  enter_matcher_frame();
  state().rule_position = 5;
  // The save stores the state but not the open frame, so rule_position is kept in record 2 while
  // the frame's tops and bases are not. That is what lets the writes after it vanish on
  // backtracking.
  save_matcher_state();  // the choice point: try rule 5 next
  put_set(kFrame, 0, 0x22);
  put_text(kFrame, 1, "tried");
  put_set(kFrame, 2, 0x33);

  backtrack_to(2);
  EXPECT_EQ(state().rule_position, 5);
  EXPECT_EQ(set_word(kFrame, 0), 0x11u);
  EXPECT_EQ(text(kFrame, 1), "parent");
  // The parent left this column empty, so 0 shows that the copy was made afresh and that 0x33 from
  // the tried rule is gone.
  EXPECT_EQ(set_word(kFrame, 2), 0u);
}

// ---- Class B ---------------------------------------------------------------------------

TEST_F(MatcherStoreTest, StringsTakeOneChunkMoreThanTheirSixteens) {
  // The 20 bytes take chunks first and first + 1, the 5 bytes take first + 2, and the 16 bytes
  // take first + 3 and first + 4. A text that fills its sixteen exactly still gets the extra
  // chunk, which is why the top ends at first + 4.
  start_word({});
  put_text(kFrame, 0, std::string(20, 'x'));
  put_text(kFrame, 1, "fives");
  put_text(kFrame, 2, std::string(16, 'y'));
  const int32_t base = matcher.frame.frame_base;
  const int32_t first = get_matcher_store_cell(base)->chunk_ref;
  EXPECT_EQ(get_matcher_store_cell(base + 1)->chunk_ref, first + 2);
  EXPECT_EQ(get_matcher_store_cell(base + 2)->chunk_ref, first + 3);
  EXPECT_EQ(matcher.frame.chunk_top, first + 4);
  EXPECT_EQ(text(kFrame, 0), std::string(20, 'x'));
  EXPECT_EQ(text(kFrame, 1), "fives");
  put_text(kFrame, 1, "");
  EXPECT_EQ(length(kFrame, 1), 0);
}

TEST_F(MatcherStoreTest, WritingTheWordCopiesAllItsCellsAndKeepsTheStartForBacktracking) {
  start_word({{0x1, "abc"}, {0x2, ""}, {0, "ghi"}});
  put_set(kWord, 1, 0x20);
  const int32_t copied = matcher.frame.word_base;
  // The word is cells 1 to 3 and the frame cells 4 to 6, so the copies are cells 7 to 9. The whole
  // row is copied for a write to one column because the word is found through a single base.
  EXPECT_EQ(copied, matcher.frame.frame_base + kColumns) << "copies follow the frame's cells";
  for (int16_t a = 0; a < kColumns; ++a) {
    const AttributeCell was = *get_matcher_store_cell(1 + a);
    const AttributeCell now = *get_matcher_store_cell(copied + a);
    EXPECT_EQ(now.chunk_ref, was.chunk_ref) << "strings stay shared until written";
    if (a != 1) {
      EXPECT_EQ(now.set_ref, was.set_ref);
    }
  }
  EXPECT_EQ(set_word(kWord, 1), 0x20u);
  // A second write in the frame changes the frame's own set in place.
  const int32_t set_top = matcher.frame.set_top;
  // Column 1 already has a set made by this frame, so 0x40 overwrites it. Column 0 still shares
  // set 1 with the saved word and must get a new one first, which accounts for the single step of
  // the set top.
  put_set(kWord, 1, 0x40);
  put_set(kWord, 0, 0x41);
  EXPECT_EQ(matcher.frame.set_top, set_top + 1) << "only the shared set of column 0 is copied";
  EXPECT_EQ(matcher.frame.word_base, copied) << "the cells are copied once per frame";

  backtrack_to(1);
  EXPECT_EQ(state().word_base, 1);
  EXPECT_EQ(set_word(kWord, 0), 0x1u);
  EXPECT_EQ(set_word(kWord, 1), 0x2u);
  EXPECT_EQ(text(kWord, 2), "ghi");
}

// The group cells are made the frame's own like the word's: appended empty
// when there are none, copied when an earlier frame made them, also when
// they end exactly at the frame's entry cell top.
TEST_F(MatcherStoreTest, GroupCellsAreCreatedThenCopiedOnWrite) {
  // One column per row makes the edge case possible: the word keeps cells 1 to 3, the frame is
  // cell 4 and the group cell is 5, which is also the committed top. If a base equal to the entry
  // top counted as the new frame's own, the second write would change record 2 and its 0x7 would
  // be lost.
  run.step.attribute_count = 1;
  start_word({});
  EXPECT_EQ(set_word(kGroup, 0), 0u);
  put_set(kGroup, 0, 0x7);
  const int32_t first_group = matcher.frame.group_base;
  EXPECT_GT(first_group, 0);
  rule_applied();  // record 2
  ASSERT_EQ(state().group_base, state().var_cell_top) << "the group cell is the frame's last";

  enter_matcher_frame();
  EXPECT_EQ(set_word(kGroup, 0), 0x7u);
  put_set(kGroup, 0, 0x9);
  EXPECT_NE(matcher.frame.group_base, first_group);
  backtrack_to(2);
  EXPECT_EQ(set_word(kGroup, 0), 0x7u);
}

TEST_F(MatcherStoreTest, ElementsReadWithinTheTextAndZerosBeyond) {
  // An element starts at index times its size and has to lie wholly inside the 12 bytes. Double 1
  // would need bytes 8 to 15 and reads as zeros, not as the four bytes that exist. Index -32768
  // times 8 is -262144, more than 16 bits hold, so the offset needs a wider type.
  start_word({{0, "0123456789AB"}});
  using Bytes = std::vector<uint8_t>;
  struct Case {
    int16_t index;
    int16_t type;
    Bytes expected;
  };
  const std::vector<Case> cases = {
      {1, NUM_TYPE_DOUBLE, Bytes(8, 0)},  // bytes 8-15 of a 12-byte text
      {0, NUM_TYPE_DOUBLE, Bytes{'0', '1', '2', '3', '4', '5', '6', '7'}},
      {5, NUM_TYPE_INT16, Bytes{'A', 'B', 0, 0}},  // bytes 10-11, then two zeros
      {6, NUM_TYPE_INT16, Bytes(4, 0)},
      {2, NUM_TYPE_INT32, Bytes{'8', '9', 'A', 'B'}},
      {2, NUM_TYPE_FLOAT, Bytes{'8', '9', 'A', 'B'}},
      {-1, NUM_TYPE_INT32, Bytes(4, 0)},
      {-32768, NUM_TYPE_DOUBLE, Bytes(8, 0)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(element(kWord, 0, c.index, c.type), c.expected)
        << "index " << c.index << " type " << c.type;
  ValueCell untouched;
  std::memset(untouched.bytes, 0xEE, sizeof untouched.bytes);
  ops().read_element(kWord, &untouched, 0, 0, 9);
  EXPECT_EQ(untouched.bytes[0], 0xEE) << "a type without a size reads nothing";
}

// An element write changes the frame's own copy of the string: the word's
// first string, shared with the start of the run, keeps its bytes.
TEST_F(MatcherStoreTest, ElementWritesLeaveSharedStringsAlone) {
  start_word({{0, "0123456789AB"}});
  // Index 1 of a two-byte type covers bytes 2 and 3, so "23" becomes "xy". The next two writes, at
  // a negative index and at bytes 12 to 15 of a 12-byte text, are dropped and do not lengthen the
  // string.
  put_element(kWord, 0, 1, NUM_TYPE_INT16, "xy");
  put_element(kWord, 0, -1, NUM_TYPE_INT16, "zz");
  put_element(kWord, 0, 3, NUM_TYPE_INT32, "none");  // past the end
  EXPECT_EQ(text(kWord, 0), "01xy456789AB");
  const int32_t own = get_matcher_store_cell(matcher.frame.word_base)->chunk_ref;
  put_element(kWord, 0, 2, NUM_TYPE_INT32, "wxyz");
  EXPECT_EQ(get_matcher_store_cell(matcher.frame.word_base)->chunk_ref, own)
      << "its own string is patched in place";
  EXPECT_EQ(text(kWord, 0), "01xy4567wxyz");

  // The text is 16 bytes long, and element 7 is bytes 14 and 15, the last two of its first chunk.
  put_text(kFrame, 1, std::string(14, '-') + "ab");
  put_element(kFrame, 1, 7, NUM_TYPE_INT16, "AB");
  EXPECT_EQ(text(kFrame, 1), std::string(14, '-') + "AB");

  backtrack_to(1);
  EXPECT_EQ(text(kWord, 0), "0123456789AB");
}

TEST_F(MatcherStoreTest, RowsAndResultsAreReadNewestFirst) {
  // Two saved rows of kColumns cells each, and two completed analyses.
  start_word({});
  for (int16_t row = 0; row < 2; ++row) {
    // Row 0 starts at row cell 1 and row 1 at cell 4. The values go into column 2, cells 3 and 6,
    // so a reader that ignores the column finds an empty cell.
    const int32_t c = row * kColumns + 1;
    put_segment_row_set(row + 1, set_of(0x100u + static_cast<uint32_t>(row)));
    const std::string t = "row" + std::to_string(row);
    write_segment_row_chunks(row + 1, static_cast<int32_t>(t.size()), t.data());
    put_segment_row_cell(c + 2, {row + 1, row + 1, static_cast<int32_t>(t.size())});
  }
  state().row_count = 2;
  put_node_attr(40, 0, 0xA, "first analysis");
  put_node_attr(50, 0, 0xB, "second");
  // Entries are stacked oldest first while handles count from the newest: with two results,
  // kResult | 1 reads entry 2 and kResult | 2 reads entry 1. Position 3 is past the count and
  // reads empty, as the third row does.
  put_matcher_stack_entry(1, {40, 0, 0});
  put_matcher_stack_entry(2, {50, 1, 0});
  analysis_context.result_count = 2;

  struct Case {
    int handle;
    uint32_t set;
    std::string text;
  };
  const std::vector<Case> cases = {
      {kRow | 1, 0x101, "row1"},
      {kRow | 2, 0x100, "row0"},
      {kRow | 3, 0, ""},
      {kResult | 1, 0xB, "second"},
      {kResult | 2, 0xA, "first analysis"},
      {kResult | 3, 0, ""},
  };
  for (const Case& c : cases) {
    const int16_t column = (c.handle & 0xF00) == kRow ? 2 : 0;
    EXPECT_EQ(set_word(c.handle, column), c.set) << std::hex << c.handle;
    EXPECT_EQ(text(c.handle, column), c.text) << std::hex << c.handle;
    EXPECT_EQ(length(c.handle, column), static_cast<int>(c.text.size())) << std::hex << c.handle;
  }
  EXPECT_EQ(element(kResult | 2, 0, 1, NUM_TYPE_INT16), (std::vector<uint8_t>{'r', 's', 0, 0}));
  EXPECT_EQ(element(kResult | 3, 0, 0, NUM_TYPE_INT16), std::vector<uint8_t>(4, 0));
}

TEST_F(MatcherStoreTest, TheInputNodeIsWrittenInPlaceFromTheRunsTreeTops) {
  start_word({});
  put_node_attr(10, 1, 0x5, "input");
  analysis_context.input_node = 10;
  // These tops stand well above the numbers that put_node_attr handed out, so a value allocated by
  // the write can be told from one reused in place: 101 is new, while 1 is the set the node
  // already had.
  analysis_context.tree_set_top = 100;
  analysis_context.tree_chunk_top = 200;
  EXPECT_EQ(set_word(kInput, 1), 0x5u);
  EXPECT_EQ(text(kInput, 1), "input");

  put_set(kInput, 1, 0x6);
  EXPECT_EQ(get_attribute_cell(12)->set_ref, 1) << "an existing set is written in place";
  put_set(kInput, 0, 0x7);
  EXPECT_EQ(get_attribute_cell(11)->set_ref, 101);
  EXPECT_EQ(analysis_context.tree_set_top, 101);
  // Seventeen bytes take chunks 201 and 202, so the run's chunk top moves by two.
  put_text(kInput, 2, std::string(17, 'q'));
  EXPECT_EQ(get_attribute_cell(13)->chunk_ref, 201);
  EXPECT_EQ(analysis_context.tree_chunk_top, 202);
  put_element(kInput, 1, 1, NUM_TYPE_INT16, "PU");
  EXPECT_EQ(text(kInput, 1), "inPUt");
  EXPECT_EQ(set_word(kInput, 0), 0x7u);
  EXPECT_EQ(set_word(kInput, 1), 0x6u);

  // Node 0 means that there is no input node: reads give an empty text and writes are dropped.
  // Node 10's cell is checked for its old length 5, because the dropped text would have made it 7.
  analysis_context.input_node = 0;
  EXPECT_EQ(text(kInput, 1), "");
  put_text(kInput, 1, "dropped");
  EXPECT_EQ(get_attribute_cell(12)->length, 5);
}

TEST_F(MatcherStoreTest, TextsOfTheSegmentTheWindowAndTheDriver) {
  // The segment at offset 1; a window of remaining text "abcd", the
  // separator and the piece "xyz" (pieces at the end), stored at 100.
  const std::string segment = "abcdxyz";
  write_matcher_store_bytes(kSegmentTextOffset, 7, segment.data());
  const char auxiliary[] = "..";
  analysis_context.segment_length = 7;
  analysis_context.auxiliary_text = auxiliary;
  analysis_context.auxiliary_length = 2;
  struct Case {
    const char* name;
    uint8_t pieces_at_start;
    std::string window;
    int16_t remaining, piece;
    std::string texts[4];
  };
  // Lengths alone locate the parts, with one byte for a separator. In "abcd+xyz" the remaining
  // text is bytes 0 to 3 and the piece starts at 4 + 1 = 5. With pieces at the start the count
  // runs from the end: in "ab+xyz+cd", 9 bytes long, the remaining text starts at 9 - 2 = 7 and
  // the piece at 7 - 1 - 3 = 3.
  const std::vector<Case> cases = {
      {"no piece", 0, "abcdxyz", 7, 0, {"abcdxyz", "abcdxyz", "", ".."}},
      {"piece at the end", 0, "abcd+xyz", 4, 3, {"abcdxyz", "abcd", "xyz", ".."}},
      {"whole text as piece", 0, " abcdxyz", 0, 7, {"abcdxyz", "", "abcdxyz", ".."}},
      {"piece at the start", 1, "xyz+abcd", 4, 3, {"abcdxyz", "abcd", "xyz", ".."}},
      {"two pieces at the start", 1, "ab+xyz+cd", 2, 3, {"abcdxyz", "cd", "xyz", ".."}},
  };
  for (const Case& c : cases) {
    analysis_context.pieces_at_start = c.pieces_at_start;
    state().window_offset = 100;
    state().window_length = static_cast<int16_t>(c.window.size());
    state().remaining_length = c.remaining;
    state().piece_length = c.piece;
    write_matcher_store_bytes(100, state().window_length, c.window.data());
    for (int16_t n = 0; n < 4; ++n) {
      EXPECT_EQ(text(kText, n), c.texts[n]) << c.name << ", text " << n;
      EXPECT_EQ(length(kText, n), static_cast<int>(c.texts[n].size())) << c.name << ", text " << n;
    }
    // Column 4 names no text and reads empty, and a handle of the text class has no sets, so its
    // set reads as zero.
    EXPECT_EQ(text(kText, 4), "") << c.name;
    EXPECT_EQ(set_word(kText, 0), 0u);
  }
}

TEST_F(MatcherStoreTest, TextsAreCutToTheTextBufferAndCountedInCharacters) {
  const std::string segment = pattern(100, 3);
  write_matcher_store_bytes(kSegmentTextOffset, 100, segment.data());
  analysis_context.segment_length = 100;
  // The length is that of the stored text, 100, while a read returns at most 64 bytes. A caller
  // must not take the reported length for the number of bytes it received.
  EXPECT_EQ(length(kText, 0), 100);
  EXPECT_EQ(text(kText, 0), segment.substr(0, kMaxText));

  // UTF-8: the cut does not split a character, and characters are counted.
  tables.text_is_unicode = 1;
  // The first text has 65 bytes, and a plain cut at 64 would keep half of the two-byte last
  // character, so the read stops at 63. The character count follows the cut text, 63 and not 64.
  // The second text has 6 bytes but 5 characters.
  start_word({{0, std::string(63, 'a') + "\xC3\xA9"}, {0, "h\xC3\xA9llo"}});
  EXPECT_EQ(text(kWord, 0), std::string(63, 'a'));
  int chars = -1;
  ops().text_char_count(kWord, 1, &chars);
  EXPECT_EQ(chars, 5);
  ops().text_char_count(kWord, 0, &chars);
  EXPECT_EQ(chars, 63);
}

TEST_F(MatcherStoreTest, VariablesWithoutValuesReadEmptyAndTakeNoWrites) {
  start_word({{0x1, "w"}});
  const int32_t cell_top = matcher.frame.cell_top;
  const int32_t chunk_top = matcher.frame.chunk_top;
  const ValueSet* empty = ops().get_set(kNone, 0);
  for (int handle : {kNone, kResult | 1, kRow | 1, kText, 0x800, -2, kAbsentHandle}) {
    // A writer without a variable still gets a set it can write to. It must not be the shared
    // empty set, or the 0xFF stored here would show up in later reads of variables that have no
    // value.
    ValueSet* discard = ops().get_set_for_write(handle, 0);
    EXPECT_NE(discard, empty) << std::hex << handle;
    *discard = set_of(0xFF);
    EXPECT_EQ(ops().get_set(handle, 0)->words[0], 0u) << std::hex << handle;
    put_text(handle, 0, "lost");
    EXPECT_EQ(text(handle, 0), "") << std::hex << handle;
    put_element(handle, 0, 0, NUM_TYPE_INT16, "zz");
  }
  // These are the columns just outside the valid range. Without a check, column -1 of the frame
  // would be cell 3, the word's last, and column 3 of the word would be cell 4, the frame's first.
  for (int16_t column : {static_cast<int16_t>(-1), kColumns}) {
    put_text(kFrame, column, "lost");
    put_set(kWord, column, 0x2);
    EXPECT_EQ(text(kFrame, column), "");
    EXPECT_EQ(set_word(kWord, column), 0u);
  }
  // The dropped writes must not use up cells or chunks either; a bad column of the word does not
  // even cause its cells to be copied.
  EXPECT_EQ(matcher.frame.cell_top, cell_top);
  EXPECT_EQ(matcher.frame.chunk_top, chunk_top);
  EXPECT_EQ(text(kWord, 0), "w");
  EXPECT_EQ(empty->words[0], 0u);
}

TEST_F(MatcherStoreTest, TheThreeTablesPairTheirReadersWithClassB) {
  for (const CodeOps* t :
       {&analysis_condition_ops, &analysis_action_ops, &analysis_entry_condition_ops}) {
    EXPECT_EQ(t->get_set, &get_var_set_b);
    EXPECT_EQ(t->write_element, &write_var_element_b);
    EXPECT_EQ(t->text_char_count, &get_var_text_char_count_b);
    EXPECT_EQ(t->list_element_set, &get_list_element_set_b);
    EXPECT_EQ(t->list_element_char_count, &get_list_element_char_count_b);
  }
  EXPECT_EQ(analysis_condition_ops.fetch_instruction, analysis_condition_reader.fetch_instruction);
  EXPECT_EQ(analysis_action_ops.fetch_instruction, analysis_action_reader.fetch_instruction);
  EXPECT_EQ(analysis_entry_condition_ops.fetch_instruction,
            analysis_entry_condition_reader.fetch_instruction);
  // An entry's place in this table is part of what is checked, so a reordering fails even if the
  // same handles remain. After the text, word, frame, input and group come ten results, 0x501 to
  // 0x50A, and nine rows, 0x601 to 0x609.
  const int expected[kAnalysisVariableCount] = {
      0x700, 0x100, 0x200, 0x300, 0x400, 0x501, 0x502, 0x503, 0x504, 0x505, 0x506, 0x507,
      0x508, 0x509, 0x50A, 0x601, 0x602, 0x603, 0x604, 0x605, 0x606, 0x607, 0x608, 0x609};
  for (int i = 0; i < kAnalysisVariableCount; ++i)
    EXPECT_EQ(analysis_variable_table[i].handle, expected[i]);
}

// ---- Out of memory ---------------------------------------------------------------------

using MatcherStoreDeathTest = MatcherStoreTest;

TEST_F(MatcherStoreDeathTest, ExhaustedMemoryPrintsMessage181AndEndsTheRun) {
  // In this style the child process runs the test binary again, up to the statement under test, so
  // each block below prepares what it needs itself. The exit with code 0 is reached when the store
  // carries on, and then fails the expected code 255.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        install_messages();
        set_allocation_failure(1);
        put_matcher_store_cell(1, {1, 2, 3});
        std::exit(0);
      },
      ::testing::ExitedWithCode(255), "M181");
  // The fixture has already set up the store, so its pages are released first and the start-up has
  // to ask for memory again.
  EXPECT_EXIT(
      {
        install_messages();
        free_matcher_store_pages();
        set_allocation_failure(1);
        init_matcher_store();
        std::exit(0);
      },
      ::testing::ExitedWithCode(255), "M181");
  // No allocation is made to fail here; the chunk numbers run out instead. Forty bytes take 1 + 40
  // / 16 = 3 chunks, and three more than INT32_MAX - 1 does not fit, which must end the run with
  // the same message and not wrap to a negative number.
  EXPECT_EXIT(
      {
        install_messages();
        start_word({});
        matcher.frame.chunk_top = INT32_MAX - 1;
        put_text(kFrame, 0, std::string(40, 'x'));
        std::exit(0);
      },
      ::testing::ExitedWithCode(255), "M181");
}

}  // namespace
}  // namespace korv
