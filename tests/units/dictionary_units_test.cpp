// The four dictionary kinds of compiled unit: their areas and directory
// entries, every table and the unit information, the single stamp check,
// the empty decision tree of the analysis and tree dictionaries, the bounded
// key, chunk and string copies, the tree dictionary's in-place writes, the
// code readers, and refusal of corrupted or unloadable units.
#include "units/dictionary_units.h"

#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interpreter/interpreter.h"
#include "support/app_builder.h"
#include "support/grammar_builder.h"
#include "units/unit_fixture.h"

namespace {

using fixture::Bytes;
using fixture::DictionaryAreaLayout;
using fixture::DictionaryUnitSpec;
using fixture::TextDictionaryUnitSpec;
using korv::dictionary_units;
using korv::DecisionTreeView;
using korv::UnitInfo;
using unit_test::Loader;
using unit_test::OP_CALL_SUB;
using unit_test::OP_END;
using unit_test::OP_END_CONDITION;
using unit_test::OP_PUSH_CONST;

// Stamps the fixture hands to its base class as those of the running step. Units built here
// default to stamp 5000, above both, so a test that is not about stamps gets past the check. A
// unit is refused when its stamp is below kStepStamp: 1000 fails, 1001 passes.
constexpr uint64_t kStepStamp = 1001, kStepStamp2 = 2001;

// One row for each dictionary kind that is seen through a DecisionTreeView, so one test body can
// loop over the three. The text dictionary has its own view and spec types and is handled beside
// the loop.
struct DecisionKind {
  const char* what;
  // Key under which open_app files the unit's area. decision_dictionary_area builds the bytes for
  // all three kinds, so only this key decides which loader finds them.
  int field;
  Loader load;
  void (*release)();
  // Points into the global dictionary_units, so it shows whichever unit is current when it is read
  // and need not be fetched again after a load or release.
  DecisionTreeView* view;
  korv::UnitKind kind;
  // Status of a load that can't reach the area. It also selects the checks: 0 goes with the empty
  // tree being put in place, -2 with the current unit staying in view.
  int16_t no_area_status;
};

// Row order matters. The code reader test pairs row i with its own readers[i], and the cache test
// numbers its markers 1 to 3 down this table.
const DecisionKind kDecisionKinds[] = {
    {"generation", fixture::kGenerationDictionaryField, korv::load_generation_dictionary,
     korv::free_generation_dictionary_cache, &dictionary_units.generation,
     korv::UNIT_GENERATION_DICTIONARY, -2},
    {"analysis", fixture::kAnalysisDictionaryField, korv::load_analysis_dictionary,
     korv::free_analysis_dictionary_cache, &dictionary_units.analysis,
     korv::UNIT_ANALYSIS_DICTIONARY, 0},
    {"tree", fixture::kTreeDictionaryField, korv::load_tree_dictionary,
     korv::free_tree_dictionary_cache, &dictionary_units.tree, korv::UNIT_TREE_DICTIONARY, 0},
};

// A unit whose node 1 has `marker` as its variable, so a test can tell
// which unit is current.
DictionaryUnitSpec dict_unit(const std::string& name, int16_t step, int16_t marker,
                             uint64_t stamp = 5000) {
  // Builds the smallest unit the tests can tell apart. Element 0 of the node table is a zeroed
  // filler and the root is node 1; both code tables likewise start with a zero word, so their code
  // begins at position 1.
  DictionaryUnitSpec u;
  u.name = name;
  u.step = step;
  u.stamp = stamp;
  fixture::DecisionNodeSpec root;
  root.variable = marker;
  // Not zero, because holds_empty_tree takes kind 0 at node 1 as a sign of the empty tree.
  root.kind = 128;
  u.nodes = {{}, root};
  u.condition_code = {0, OP_END_CONDITION};
  u.procedure_code = {0, OP_END};
  return u;
}

// Counterpart of dict_unit for the text dictionary: the marker is again the variable of node 1,
// but there is no code to fill in.
TextDictionaryUnitSpec text_unit(const std::string& name, int16_t step, int16_t marker,
                                 uint64_t stamp = 5000) {
  TextDictionaryUnitSpec u;
  u.name = name;
  u.step = step;
  u.stamp = stamp;
  fixture::MatcherNodeSpec root;
  root.variable = marker;
  u.nodes = {{}, root};
  return u;
}

// Gives -1 when no unit is loaded, which can't be mistaken for a marker since the tests use
// positive ones. The root is fetched before the checks but dereferenced only after both have
// passed.
int marker_of(const DecisionTreeView& v) {
  const korv::DecisionNode* root = v.nodes.at(1);
  return v.loaded && root != nullptr ? root->variable : -1;
}

// Compares the address, not just the contents: the view must point at the shared
// korv::empty_decision_tree. The count of 2 is tested before node 1 is read, so at(1) has an
// element to return.
bool holds_empty_tree(const DecisionTreeView& v) {
  return v.nodes.items == korv::empty_decision_tree && v.nodes.count == 2 &&
         v.nodes.at(1)->kind == 0;
}

// Adds the release of the four dictionary kinds to the shared unit fixture. The caches and views
// are globals, so a unit left over from one case would otherwise still be current in the next.
class DictionaryUnitsTest : public unit_test::UnitAreaTest {
 protected:
  DictionaryUnitsTest() : UnitAreaTest(kStepStamp, kStepStamp2) {}
  void release_kinds() override { release_all(); }
  // Static and separate from the override so that tests can also call it between two cases of the
  // same test.
  static void release_all() {
    korv::free_generation_dictionary_cache();
    korv::free_text_dictionary_cache();
    korv::free_analysis_dictionary_cache();
    korv::free_tree_dictionary_cache();
  }

  // Opens an application whose one unit area is the tree dictionary's, for tests that need no
  // other kind.
  void open_tree(const std::vector<DictionaryUnitSpec>& units) {
    open_app({{fixture::kTreeDictionaryField, fixture::decision_dictionary_area(units)}});
  }
};

// ---- Real units --------------------------------------------------------------------

DictionaryUnitSpec full_unit() {
  // A unit with more than the filler element in each table. Values differ from field to field, so
  // a reader that mixes up two fields or two tables shows a wrong number.
  DictionaryUnitSpec u = dict_unit("DICT-1", 1, 7);
  // The eight bytes all differ, so a wrong byte order or swapped halves changes the value.
  u.stamp = 0x0102030405060708ull;
  fixture::DecisionNodeSpec node;
  node.variable = -2;
  node.mask = 0x4000;
  node.shift = -3;
  // The top bit of a 16-bit word is set: the test expects 0x8004 back, where a signed field would
  // give a negative number.
  node.kind = 0x8004;
  node.next = 11;
  node.lo = -12;
  node.hi = 13;
  node.first = 14;
  node.count = 15;
  u.nodes.push_back(node);                       // node 2
  u.key_entries = {{}, {1, -16, 17}};
  // Key texts lie in 32-byte units. The 34 bytes added below fill unit 1 and put two bytes in unit
  // 2, so the table's last index becomes 2.
  u.key_units = {{}};
  u.text_keys = {{}};
  u.add_text_key("A-KEY-TEXT-OF-THIRTY-FIVE-BYTES-XY");  // text key 1, units 1-2
  u.result_entries = {{}, {18, 19, -20}};
  u.procedures = {{}, {21, 22, 23}, {-1, 0, 0}};
  // From position 1: a push of two words at 1, a sub call with one argument at 3 (3 + 1 words),
  // and the end at 7. The table has eight words, so position 8 is off the code.
  u.condition_code = {0, OP_PUSH_CONST, 4, OP_CALL_SUB, 9, 1, 5, OP_END_CONDITION};
  // This call has argument count 0 and so takes three words, which puts OP_END at position 4.
  u.procedure_code = {0, OP_CALL_SUB, 9, 0, OP_END};
  u.entry_chunks = {{}};
  const int32_t chunk = u.add_entry_text("AN-ENTRY-TEXT-OF-21-B");  // chunks 1-2
  // Cell 1 ties the tables together: set 1, the chunk index add_entry_text returned, and the
  // text's length. The 21 bytes take one full 16-byte chunk and five bytes of the next. The zeroed
  // cell 2 only lengthens the table.
  u.entry_cells = {{}, {1, chunk, 21}, {0, 0, 0}};
  fixture::Set set{};
  // Sets the lowest and the highest bit of the first word; with set[7] filled as well, both ends
  // of the 8-word set are checked.
  set[0] = 0x80000001u;
  set[7] = 0xFEDCBA98u;
  u.entry_sets = {{}, set};
  fixture::Row32 cell{};
  // Bytes run from 0xA0 to 0xBF, so byte 31 proves that the whole cell was read.
  for (int b = 0; b < 32; ++b) cell[b] = static_cast<uint8_t>(0xA0 + b);
  u.constant_cells = {{}, cell};
  u.string_rows = {{}};
  fixture::append_string_constant(u.string_rows, "CONSTANT-TEXT");
  return u;
}

// The same area bytes are filed under each kind's field in turn. DICT-1 is the second directory
// entry, so the search has to pass over OTHER first.
TEST_F(DictionaryUnitsTest, DecisionTreeUnitsAreReadWithEveryTable) {
  for (const DecisionKind& k : kDecisionKinds) {
    SCOPED_TRACE(k.what);
    open_app({{k.field,
               fixture::decision_dictionary_area({dict_unit("OTHER", 1, 1), full_unit()})}});
    UnitInfo info;
    ASSERT_EQ(load(k.load, "DICT-1", 1, &info), 1);
    // Last index of each table, which is its element count less one: the eight condition words
    // give 7, the three nodes give 2.
    const int32_t expected_last[korv::kDecisionTreeTableCount] = {2, 1, 1, 2, 1, 2, 7,
                                                                  4, 2, 1, 2, 1, 1};
    for (int t = 0; t < korv::kDecisionTreeTableCount; ++t) {
      EXPECT_EQ(info.last_index[t], expected_last[t]) << "table " << t;
    }
    EXPECT_EQ(info.stamp, 0x0102030405060708ull);

    const DecisionTreeView& v = *k.view;
    ASSERT_TRUE(v.loaded);
    EXPECT_EQ(marker_of(v), 7);
    const korv::DecisionNode& n = *v.nodes.at(2);
    EXPECT_EQ(n.variable, -2);
    EXPECT_EQ(n.mask, 0x4000);
    EXPECT_EQ(n.shift, -3);
    EXPECT_EQ(n.kind, 0x8004);
    EXPECT_EQ(n.next, 11);
    EXPECT_EQ(n.lo, -12);
    EXPECT_EQ(n.hi, 13);
    EXPECT_EQ(n.first, 14);
    EXPECT_EQ(n.count, 15);
    EXPECT_EQ(v.key_entries.at(1)->word1, -16);
    EXPECT_EQ(v.key_entries.at(1)->word2, 17);
    EXPECT_EQ(v.text_keys.at(1)->first_unit, 1);
    EXPECT_EQ(v.text_keys.at(1)->length, 34);
    EXPECT_EQ(v.result_entries.at(1)->condition_pc, 18);
    EXPECT_EQ(v.result_entries.at(1)->word2, -20);
    EXPECT_EQ(v.procedures.at(1)->action, 22);
    EXPECT_EQ(v.procedures.at(2)->condition, -1);
    EXPECT_EQ(v.entry_cells.at(1)->set, 1);
    EXPECT_EQ(v.entry_cells.at(1)->first_chunk, 1);
    EXPECT_EQ(v.entry_cells.at(1)->length, 21);
    EXPECT_EQ(v.entry_sets.at(1)->words[0], 0x80000001u);
    EXPECT_EQ(v.entry_sets.at(1)->words[7], 0xFEDCBA98u);
    EXPECT_EQ(v.constant_cells.at(1)->bytes[31], 0xBF);

    // The chunk reader looks at the tree dictionary alone. In the first two rounds no tree unit
    // has been loaded and it returns 0; in the tree round it returns the 21 bytes asked for.
    char text[80];
    EXPECT_EQ(korv::read_tree_dictionary_chunks(1, 21, text, sizeof text),
              k.kind == korv::UNIT_TREE_DICTIONARY ? 21 : 0);
  }
}

// Also checks the direction word, which this test reads from the unit information and not from the
// view.
TEST_F(DictionaryUnitsTest, TextDictionaryIsReadWithEveryTableAndItsDirectionWord) {
  TextDictionaryUnitSpec u = text_unit("WORDS", 1, 3);
  u.stamp = 0xF00000000000000Full;
  u.direction_word = 0x0101;
  // The template base 800000 does not fit 16 bits, so reading it as a short would lose its upper
  // part.
  u.nodes.push_back({4, 0x4000, -5, 6, 7, 800000});
  fixture::Set set{};
  set[3] = 0x12345678u;
  u.set_entries = {{}, {set, -9}};
  u.length_groups = {{}, {2, 1, 5}, {1, 3, 3}};
  u.text_entries = {{}, {0, 1, 2, -3, 4}};
  u.entry_texts = "ELPPASEOT";
  u.entry_cells = {{}, {1, 1, 17}};
  u.entry_sets = {{}, set};
  u.entry_chunks = {{}};
  fixture::Row16 chunk{};
  // Exactly 16 bytes are copied, without the terminator, so the row is full and the text has to go
  // on in the next one.
  std::memcpy(chunk.data(), "SIXTEEN-BYTES-OF", 16);
  u.entry_chunks.push_back(chunk);
  fixture::Row16 last{};
  last[0] = '!';
  u.entry_chunks.push_back(last);
  open_app({{fixture::kTextDictionaryField,
             fixture::text_dictionary_area({text_unit("OTHER", 1, 1), u})}});
  UnitInfo info;
  ASSERT_EQ(load(korv::load_text_dictionary, "WORDS", 1, &info), 1);
  // The fifth value breaks the pattern: entry texts are plain bytes with no filler element, and
  // the information gives their length, 9, where the other tables give a last index.
  const int32_t expected_last[] = {2, 1, 2, 1, 9, 1, 1, 2};
  for (int t = 0; t < korv::kTextDictionaryTableCount; ++t) {
    EXPECT_EQ(info.last_index[t], expected_last[t]) << "table " << t;
  }
  EXPECT_EQ(info.stamp, 0xF00000000000000Full);
  EXPECT_EQ(info.direction_word, 0x0101);

  const korv::TextDictionaryView& v = dictionary_units.text;
  ASSERT_TRUE(v.loaded);
  EXPECT_EQ(v.nodes.at(1)->variable, 3);
  const korv::MatcherNode& n = *v.nodes.at(2);
  EXPECT_EQ(n.variable, 4);
  EXPECT_EQ(n.kind, 0x4000);
  EXPECT_EQ(n.mask, -5);
  EXPECT_EQ(n.lo, 6);
  EXPECT_EQ(n.hi, 7);
  EXPECT_EQ(n.template_base, 800000);
  EXPECT_EQ(v.set_entries.at(1)->set.words[3], 0x12345678u);
  EXPECT_EQ(v.set_entries.at(1)->next, -9);
  EXPECT_EQ(v.length_groups.at(2)->first_entry, 3);
  EXPECT_EQ(v.length_groups.at(1)->length, 5);
  EXPECT_EQ(v.text_entries.at(1)->next_entry, -3);
  EXPECT_EQ(v.text_entries.at(1)->cascade_position, 4);
  // The bytes have no terminator to rely on, so the string is built with an explicit length.
  EXPECT_EQ(std::string(v.entry_texts.items, 9), "ELPPASEOT");
  EXPECT_EQ(v.entry_texts.count, 1024);  // whole blocks
  EXPECT_EQ(v.entry_sets.at(1)->words[3], 0x12345678u);
  char text[32];
  // Reads across the row boundary: 16 bytes from chunk 1, then the single '!' from chunk 2.
  ASSERT_EQ(korv::read_text_dictionary_chunks(1, 17, text, sizeof text), 17);
  EXPECT_EQ(std::string(text, 17), "SIXTEEN-BYTES-OF!");
}

// ---- Directory, stamps and areas ------------------------------------------------------

TEST_F(DictionaryUnitsTest, DirectorySearchAcrossBlocksMatchesNameAndStep) {
  // Twelve units: entries 5 to 9 in the second directory block, 10 to 12 in the third.
  std::vector<DictionaryUnitSpec> units;
  // Both kinds get the same names, steps and markers, so one list of cases serves the two
  // directories.
  std::vector<TextDictionaryUnitSpec> texts;
  for (int n = 1; n <= 12; ++n) {
    // For n = 1 to 5 this gives D1 to D5 in step 1, for n = 6 to 11 D0 to D5 in step 2, and for n
    // = 12 D0 in step 3. A name alone is therefore not unique: D1 is unit 1 or unit 7 depending on
    // the step.
    units.push_back(dict_unit("D" + std::to_string(n % 6), static_cast<int16_t>(n / 6 + 1), n));
    texts.push_back(text_unit("D" + std::to_string(n % 6), static_cast<int16_t>(n / 6 + 1), n));
  }
  open_app({{fixture::kTreeDictionaryField, fixture::decision_dictionary_area(units)},
            {fixture::kTextDictionaryField, fixture::text_dictionary_area(texts)}});
  // Marker -1 stands for not found. D0 exists but not in step 1, D6 doesn't exist at all, and D is
  // just a prefix of real names.
  const struct {
    std::string name;
    int16_t step;
    int marker;
  } cases[] = {{"D1", 1, 1}, {"D5", 1, 5}, {"D0", 2, 6}, {"D1", 2, 7}, {"D0", 3, 12},
               {"D5", 2, 11}, {"D0", 1, -1}, {"D6", 2, -1}, {"D", 2, -1}};
  for (const auto& c : cases) {
    // Needed because a name that is not found leaves the current unit in place; without the
    // release the -1 cases would still see the previous case's marker.
    release_all();
    EXPECT_EQ(load(korv::load_tree_dictionary, c.name, c.step), c.marker > 0 ? 1 : 0)
        << c.name << "/" << c.step;
    EXPECT_EQ(marker_of(dictionary_units.tree), c.marker) << c.name << "/" << c.step;
    EXPECT_EQ(load(korv::load_text_dictionary, c.name, c.step), c.marker > 0 ? 1 : 0)
        << c.name << "/" << c.step;
    const korv::MatcherNode* root = dictionary_units.text.nodes.at(1);
    EXPECT_EQ(root != nullptr ? root->variable : -1, c.marker) << c.name << "/" << c.step;
  }
}

// One stamp check, against step_stamp only, with listing line (17, 12).
TEST_F(DictionaryUnitsTest, OnlyTheStepStampIsCheckedForEveryKind) {
  // 1000 is below the first stamp and is refused; 1001 equals it and is accepted; 2000 is below
  // the second stamp but is accepted, which shows that the second one plays no part here.
  const struct {
    uint64_t stamp;
    int16_t status;
  } cases[] = {{kStepStamp - 1, 0}, {kStepStamp, 1}, {kStepStamp2 - 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stamp);
    std::map<int, Bytes> areas;
    for (const DecisionKind& k : kDecisionKinds) {
      areas[k.field] = fixture::decision_dictionary_area({dict_unit("OLD", 1, 1, c.stamp)});
    }
    areas[fixture::kTextDictionaryField] =
        fixture::text_dictionary_area({text_unit("OLD", 1, 1, c.stamp)});
    open_app(areas);
    for (const DecisionKind& k : kDecisionKinds) {
      EXPECT_EQ(load(k.load, "OLD", 1), c.status) << k.what;
    }
    EXPECT_EQ(load(korv::load_text_dictionary, "OLD", 1), c.status);
    const std::string text = listing();
    size_t lines = 0;
    // Counts the refusal lines. Starting again one character past the last match lets the search
    // reach the next one.
    for (size_t at = text.find("OLD:  LABEL-17-12\n"); at != std::string::npos;
         at = text.find("OLD:  LABEL-17-12\n", at + 1)) {
      ++lines;
    }
    // Four refused loads, one for each dictionary kind, must leave four lines; an accepted stamp
    // must leave none.
    EXPECT_EQ(lines, c.status == 0 ? 4u : 0u) << text;
    // The tree-grammar unit reports its second stamp check under 17-11, so that label here would
    // mean a check these dictionaries must not make.
    EXPECT_EQ(text.find("LABEL-17-11"), std::string::npos) << text;
  }
}

// Without an area the generation and text dictionaries report -2; the
// analysis and tree dictionaries report 0 and put the empty tree in place of
// the current decision tree alone, reading nothing.
TEST_F(DictionaryUnitsTest, MissingAreasGiveMinusTwoOrTheEmptyTree) {
  std::map<int, Bytes> areas;
  for (const DecisionKind& k : kDecisionKinds) {
    areas[k.field] = fixture::decision_dictionary_area({full_unit()});
  }
  open_app(areas);
  // Kept so that the descriptor can be put back after the round that runs without a file.
  const int fd = korv::areas.app_file_fd;
  for (const DecisionKind& k : kDecisionKinds) {
    SCOPED_TRACE(k.what);
    ASSERT_EQ(load(k.load, "DICT-1", 1), 1);
    // Remembers where the entry cells lie. The same address after the failed load proves that only
    // the nodes were exchanged for the empty tree.
    const korv::DictionaryEntryCell* cells = k.view->entry_cells.items;
    // Two ways to have no area: no open file with the offset intact, then an open file with offset
    // 0. Both must give the same status.
    for (const bool no_file : {true, false}) {
      korv::areas.app_file_fd = no_file ? -1 : fd;
      int64_t* offset = k.kind == korv::UNIT_GENERATION_DICTIONARY
                            ? &korv::areas.generation_dictionary_area_offset
                        : k.kind == korv::UNIT_ANALYSIS_DICTIONARY
                            ? &korv::areas.analysis_dictionary_area_offset
                            : &korv::areas.tree_dictionary_area_offset;
      const int64_t saved = *offset;
      if (!no_file) *offset = 0;
      // The unit is already cached here and the load still reports the missing area, so a cache
      // hit can't hide it.
      EXPECT_EQ(load(k.load, "DICT-1", 1), k.no_area_status);
      *offset = saved;
      korv::areas.app_file_fd = fd;
      if (k.no_area_status == 0) {
        EXPECT_TRUE(holds_empty_tree(*k.view));
        EXPECT_EQ(k.view->entry_cells.items, cells);  // the other tables stay
      } else {
        // The generation dictionary returns -2 and leaves its current unit, marker 7, in view.
        EXPECT_EQ(marker_of(*k.view), 7);
      }
      // The area is there again: the cached unit comes back whole.
      ASSERT_EQ(load(k.load, "DICT-1", 1), 1);
      EXPECT_EQ(marker_of(*k.view), 7);
    }
    // One read from the file in spite of the repeated loads: the reloads after each failure were
    // served by the cache.
    EXPECT_EQ(korv::unit_caches.kinds[k.kind].units_read, 1);
  }
  // The text dictionary has no area in this application.
  EXPECT_EQ(load(korv::load_text_dictionary, "DICT-1", 1), -2);
}

// The analysis and tree dictionaries always have a tree to search: before
// any unit has loaded, after a name that is not found, and after a release.
TEST_F(DictionaryUnitsTest, TheEmptyTreeStandsInWheneverNoUnitIsCurrent) {
  // The generation dictionary runs through the same checks as the other two: with the area
  // present, its view also holds the empty tree before a load and after a release.
  for (const DecisionKind& k : kDecisionKinds) {
    SCOPED_TRACE(k.what);
    open_app({{k.field, fixture::decision_dictionary_area({dict_unit("D", 1, 4)})}});
    EXPECT_TRUE(holds_empty_tree(*k.view));
    EXPECT_EQ(load(k.load, "", 1), 0);
    EXPECT_TRUE(holds_empty_tree(*k.view));
    EXPECT_FALSE(k.view->loaded);
    ASSERT_EQ(load(k.load, "D", 1), 1);
    EXPECT_EQ(marker_of(*k.view), 4);
    EXPECT_EQ(load(k.load, "E", 1), 0);
    EXPECT_EQ(marker_of(*k.view), 4);  // a name not found leaves the current unit
    k.release();
    EXPECT_TRUE(holds_empty_tree(*k.view));
    EXPECT_EQ(k.view->entry_cells.items, nullptr);
  }
}

// ---- Bounded copies and in-place writes -----------------------------------------------

TEST_F(DictionaryUnitsTest, KeyTextsAreCopiedAtTheirLengthWithinTheTable) {
  DictionaryUnitSpec u = dict_unit("KEYS", 1, 1);
  u.key_units = {{}};
  std::string all;
  // Printable characters from '0' upwards. '#' comes before them in ASCII, so it can serve as the
  // mark for bytes that were not written.
  for (int b = 0; b < 96; ++b) all += static_cast<char>('0' + b % 64);
  u.add_text_key(all);  // units 1-3, the last unit of the table
  open_tree({u});
  ASSERT_EQ(load(korv::load_tree_dictionary, "KEYS", 1), 1);
  // The copied length is the smallest of n, the capacity and the bytes left in the table. From
  // unit 3, 40 bytes are cut to the 32 that remain; 96 bytes from unit 1 are cut to the capacity
  // of 80. A zero or negative length, or a unit outside the table, copies nothing.
  const struct {
    int32_t first, n, capacity;
    int32_t copied;
    int32_t from;  // byte of `all` the copy starts at
  } cases[] = {
      {1, 33, 80, 33, 0},  {1, 32, 80, 32, 0},  {2, 1, 80, 1, 32}, {1, 96, 80, 80, 0},
      {3, 40, 80, 32, 64}, {1, 0, 80, 0, 0},    {1, -5, 80, 0, 0}, {4, 1, 80, 0, 0},
      {-1, 8, 80, 0, 0},
  };
  for (const auto& c : cases) {
    // Larger than the biggest copy of 80 bytes, so out[c.copied] is inside the buffer for every
    // case.
    char out[100];
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(korv::copy_tree_dictionary_sets(c.first, c.n, out, c.capacity), c.copied)
        << c.first << "," << c.n;
    EXPECT_EQ(std::string(out, c.copied), all.substr(c.from, c.copied)) << c.first << "," << c.n;
    EXPECT_EQ(out[c.copied], '#') << "written past the copy " << c.first << "," << c.n;
  }
}

TEST_F(DictionaryUnitsTest, ChunksAreReadAndWrittenWholeThenTheRestOfTheLast) {
  DictionaryUnitSpec u = dict_unit("CHUNKS", 1, 1);
  u.entry_chunks = {{}};
  const std::string text = "0123456789ABCDEFghijklmnopqrstuvWXYZ";  // 36 bytes, chunks 1-3
  u.add_entry_text(text);
  // Cells and sets hold just element 0, which makes index 0 valid and index 1 the first one out of
  // range for the write checks below.
  u.entry_cells = {{}};
  u.entry_sets = {{}};
  open_tree({u});
  ASSERT_EQ(load(korv::load_tree_dictionary, "CHUNKS", 1), 1);
  // The table ends after chunk 3, 48 bytes from chunk 1. Asking for 60 bytes gives 48, and a
  // capacity of 20 cuts 30 to 20. The limit is the table's end, not the end of the 36-byte text.
  const struct {
    int32_t first, n, capacity, copied;
    int32_t from;
  } reads[] = {
      {1, 16, 64, 16, 0}, {1, 17, 64, 17, 0}, {2, 5, 64, 5, 16}, {1, 48, 64, 48, 0},
      {1, 60, 64, 48, 0}, {1, 30, 20, 20, 0}, {1, 0, 64, 0, 0},  {4, 1, 64, 0, 0},
      {-2, 4, 64, 0, 0},
  };
  for (const auto& c : reads) {
    char out[80];
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(korv::read_tree_dictionary_chunks(c.first, c.n, out, c.capacity), c.copied)
        << c.first << "," << c.n;
    Bytes expected = text.substr(c.from, c.copied);
    // substr stops at the end of the text, so a 48-byte read gets 36 characters and 12 zero bytes
    // as its expected value.
    expected.resize(c.copied, '\0');  // the zeroed end of the last chunk
    EXPECT_EQ(std::string(out, c.copied), expected) << c.first << "," << c.n;
    EXPECT_EQ(out[c.copied], '#') << c.first << "," << c.n;
  }

  // Writes: the rest of the last chunk stays; nothing passes the table's end.
  EXPECT_EQ(korv::write_tree_dictionary_chunks(1, 18, "abcdefghijklmnopqr"), 18);
  char out[64];
  ASSERT_EQ(korv::read_tree_dictionary_chunks(1, 36, out, sizeof out), 36);
  // The 18 bytes written cover chunk 1 and two bytes of chunk 2; bytes 18 to 31 of the old text
  // must still be there.
  EXPECT_EQ(std::string(out, 36), "abcdefghijklmnopqrijklmnopqrstuvWXYZ");
  // Chunk 3 is the last one, so 16 of the 20 bytes are written and the count returned says so.
  EXPECT_EQ(korv::write_tree_dictionary_chunks(3, 20, "++++++++++++++++++++"), 16);
  EXPECT_EQ(korv::write_tree_dictionary_chunks(4, 1, "x"), 0);
  EXPECT_EQ(korv::write_tree_dictionary_chunks(-1, 1, "x"), 0);
  EXPECT_EQ(korv::write_tree_dictionary_chunks(1, 0, "x"), 0);

  // Cells and sets are writable in place too.
  korv::tree_dictionary_set_for_write(0)->words[2] = 77;
  // The write went through the pointer just obtained; seeing it in the current view shows that
  // both refer to the same memory.
  EXPECT_EQ(dictionary_units.tree.entry_sets.at(0)->words[2], 77u);
  korv::tree_dictionary_cell_for_write(0)->length = 5;
  EXPECT_EQ(dictionary_units.tree.entry_cells.at(0)->length, 5);
  EXPECT_EQ(korv::tree_dictionary_set_for_write(1), nullptr);
  EXPECT_EQ(korv::tree_dictionary_cell_for_write(-1), nullptr);

  // The writes live in the cached unit until it is released; a load from
  // the file starts from the file's values.
  ASSERT_EQ(load(korv::load_tree_dictionary, "CHUNKS", 1), 1);
  ASSERT_EQ(korv::read_tree_dictionary_chunks(1, 4, out, sizeof out), 4);
  // A cache hit gives back the same tables, with the bytes written above still in them.
  EXPECT_EQ(std::string(out, 4), "abcd");
  korv::free_tree_dictionary_cache();
  ASSERT_EQ(load(korv::load_tree_dictionary, "CHUNKS", 1), 1);
  ASSERT_EQ(korv::read_tree_dictionary_chunks(1, 4, out, sizeof out), 4);
  // The writes changed memory and not the file, so a fresh read brings the first text back.
  EXPECT_EQ(std::string(out, 4), "0123");
}

// ---- Code readers and procedures ----------------------------------------------------------

TEST_F(DictionaryUnitsTest, CodeReadersKeepTheirPositionsAcrossLoads) {
  std::map<int, Bytes> areas;
  for (const DecisionKind& k : kDecisionKinds) {
    areas[k.field] = fixture::decision_dictionary_area({full_unit(), dict_unit("B", 1, 2)});
  }
  open_app(areas);
  // Must stay in the order of kDecisionKinds, because the loop picks both by the same index.
  const korv::CodeReaderSlots readers[] = {korv::generation_entry_condition_reader,
                                           korv::analysis_entry_condition_reader,
                                           korv::tree_entry_condition_reader};
  for (int i = 0; i < 3; ++i) {
    const DecisionKind& k = kDecisionKinds[i];
    const korv::CodeReaderSlots& r = readers[i];
    SCOPED_TRACE(k.what);
    ASSERT_EQ(load(k.load, "DICT-1", 1), 1);
    int old = -1;
    // Sets the new position and hands back the old one. Code starts at position 1, after the zero
    // word, so the test moves there before it fetches.
    r.swap_code_position(1, &old);
    EXPECT_EQ(old, 0);
    EXPECT_EQ(r.fetch_instruction()[0], OP_PUSH_CONST);
    const int32_t* call = r.fetch_instruction();
    EXPECT_EQ(call[0], OP_CALL_SUB);
    EXPECT_EQ(call[3], 5);  // 3 + 1 words
    EXPECT_EQ(r.fetch_instruction()[0], OP_END_CONDITION);
    // Past the last word the reader returns a fixed instruction instead of a pointer beyond the
    // table.
    EXPECT_EQ(r.fetch_instruction(), korv::off_code_instruction);
    // Neither a load nor a cache hit moves the position.
    ASSERT_EQ(load(k.load, "B", 1), 1);
    ASSERT_EQ(load(k.load, "DICT-1", 1), 1);
    r.swap_code_position(1, &old);
    // 1 + 2 + 4 + 1 = 8: the push, the call and the end moved the position, while the fetch off
    // the code and the two loads did not.
    EXPECT_EQ(old, 8);

    EXPECT_EQ(r.constant_cell(0, 1)->bytes[0], 0xA0);
    // A cell index past the table, or a first argument other than 0 as in the next check, gives a
    // zeroed cell and not null, so the result can be read without a test.
    EXPECT_EQ(r.constant_cell(0, 2)->bytes[0], 0);
    EXPECT_EQ(r.constant_cell(1, 1)->bytes[0], 0);
    char text[32];
    std::memset(text, '#', sizeof text);
    int len = -1;
    r.string_constant(0, 1, &len, text);
    // The guard keeps a length still at -1 from turning into a huge size.
    EXPECT_EQ(std::string(text, len > 0 ? len : 0), "CONSTANT-TEXT");
    // The 13 bytes are copied without a terminator, so the caller has to use the length.
    EXPECT_EQ(text[13], '#');
  }
  // The tree dictionary's procedure code has its own reader and position.
  int old = -1;
  korv::tree_entry_action_reader.swap_code_position(1, &old);
  // Still 0 although the condition reader has been moving, since the two positions are separate.
  EXPECT_EQ(old, 0);
  const int32_t* call = korv::tree_entry_action_reader.fetch_instruction();
  EXPECT_EQ(call[0], OP_CALL_SUB);
  EXPECT_EQ(korv::tree_entry_action_reader.fetch_instruction()[0], OP_END);
  korv::tree_entry_condition_reader.swap_code_position(1, &old);
  // 1 is what the loop's last swap left; fetching procedure code did not touch it.
  EXPECT_EQ(old, 1);

  EXPECT_EQ(korv::get_tree_dictionary_entry(1)->skip, 23);
  EXPECT_EQ(korv::get_tree_dictionary_entry(2)->condition, -1);
  // Entries run from 0 to 2 in this unit, so 3 and -1 lie just outside on either side and give
  // null.
  EXPECT_EQ(korv::get_tree_dictionary_entry(3), nullptr);
  EXPECT_EQ(korv::get_tree_dictionary_entry(-1), nullptr);
}

// ---- Refusals, memory and release ------------------------------------------------------------

TEST_F(DictionaryUnitsTest, CorruptedUnitsAreRefusedAndTheCurrentUnitStays) {
  // The range is first block, last block, last index. One 1024-byte block holds 256 four-byte
  // words, numbered 0 to 255, so index 256 is one too many. With INT32_MAX, adding one in 32 bits
  // to get a count would overflow.
  const struct {
    const char* what;
    int table;
    fixture::Range3 range;
  } cases[] = {
      {"range past the end of the file", fixture::kEntryChunkTable, {9000, 9000, 0}},
      {"count beyond its blocks", fixture::kDictConditionCodeTable, {3, 3, 256}},
      {"count at the int32 limit", fixture::kEntrySetTable, {3, 3, INT32_MAX}},
      {"negative count", fixture::kNodeTable, {3, 3, -3}},
  };
  for (const auto& c : cases) {
    // Marker 9 would show up in the view if any part of the refused unit became current.
    DictionaryUnitSpec bad = dict_unit("BAD", 1, 9);
    bad.range_overrides[c.table] = c.range;
    open_tree({dict_unit("GOOD", 1, 1), bad});
    ASSERT_EQ(load(korv::load_tree_dictionary, "GOOD", 1), 1) << c.what;
    EXPECT_EQ(load(korv::load_tree_dictionary, "BAD", 1), 0) << c.what;
    EXPECT_EQ(marker_of(dictionary_units.tree), 1) << c.what;
  }
  // The text dictionary's 16-bit tables and its entry texts.
  const struct {
    const char* what;
    int table;
    fixture::Range3 range;
  } text_cases[] = {
      {"matcher nodes above 32767", fixture::kMatcherNodeTable, {3, 3, 40000}},
      {"entry texts past the end of the file", fixture::kEntryTextTable, {3, 90000, 0}},
      {"entry texts ending before they start", fixture::kEntryTextTable, {5, 3, 0}},
  };
  for (const auto& c : text_cases) {
    TextDictionaryUnitSpec bad = text_unit("BAD", 1, 9);
    bad.range_overrides[c.table] = c.range;
    // GOOD is loaded first so that there is a current unit that the refused load could damage.
    open_app({{fixture::kTextDictionaryField,
               fixture::text_dictionary_area({text_unit("GOOD", 1, 1), bad})}});
    ASSERT_EQ(load(korv::load_text_dictionary, "GOOD", 1), 1) << c.what;
    EXPECT_EQ(load(korv::load_text_dictionary, "BAD", 1), 0) << c.what;
    EXPECT_EQ(dictionary_units.text.nodes.at(1)->variable, 1) << c.what;
  }
}

// Out of memory at any allocation of a load (the name copy, then each
// table): with nothing else cached, -1 and message 94, and the kind holds no
// unit (the decision-tree kinds: the empty tree), never released tables;
// with another unit cached, the retry loads the unit alone.
TEST_F(DictionaryUnitsTest, OutOfMemoryLeavesNoReleasedTablesInView) {
  const struct {
    const char* what;
    int field;
    Bytes area;
    Loader load;
    // One for the name copy and one for each table. A number that is too high would be noticed,
    // since the load would then succeed where -1 is expected.
    int allocations;
    // Null for the text dictionary, which has no DecisionTreeView; the checks below branch on it.
    const DecisionTreeView* view;
  } kinds[] = {
      {"tree", fixture::kTreeDictionaryField,
       fixture::decision_dictionary_area({dict_unit("A", 1, 1), dict_unit("B", 1, 2)}),
       korv::load_tree_dictionary, 1 + korv::kDecisionTreeTableCount, &dictionary_units.tree},
      {"text", fixture::kTextDictionaryField,
       fixture::text_dictionary_area({text_unit("A", 1, 1), text_unit("B", 1, 2)}),
       korv::load_text_dictionary, 1 + korv::kTextDictionaryTableCount, nullptr},
  };
  for (const auto& k : kinds) {
    open_app({{k.field, k.area}});
    for (int nth = 1; nth <= k.allocations; ++nth) {
      SCOPED_TRACE(testing::Message() << k.what << ", failure " << nth);
      // The first half of a round needs empty caches: with another unit to give up, the load would
      // retry and succeed instead of returning -1.
      release_all();
      apptest::StderrCapture errors;
      // Makes the nth allocation from here on fail; 0 switches this off again, so that later steps
      // run normally.
      korv::set_allocation_failure(nth);
      EXPECT_EQ(load(k.load, "B", 1), -1);
      korv::set_allocation_failure(0);
      EXPECT_EQ(errors.finish(), "[94]\n");
      if (k.view != nullptr) {
        EXPECT_TRUE(holds_empty_tree(*k.view));
        EXPECT_EQ(k.view->entry_chunks.items, nullptr);
      } else {
        EXPECT_EQ(dictionary_units.text.nodes.items, nullptr);
      }

      release_all();
      ASSERT_EQ(load(k.load, "A", 1), 1);
      korv::set_allocation_failure(nth);
      // The failure strikes once. Unit A is then released and the second attempt gets its memory,
      // so the caller sees a plain success.
      EXPECT_EQ(load(k.load, "B", 1), 1);
      korv::set_allocation_failure(0);
      if (k.view != nullptr) {
        EXPECT_EQ(marker_of(*k.view), 2);
      } else {
        EXPECT_EQ(dictionary_units.text.nodes.at(1)->variable, 2);
      }
    }
  }
}

TEST_F(DictionaryUnitsTest, EachKindKeepsItsOwnCacheAndReleasesIt) {
  std::map<int, Bytes> areas;
  int16_t marker = 1;
  for (const DecisionKind& k : kDecisionKinds) {
    // Same name and step for each kind; the markers 1, 2 and 3 are the one thing that tells their
    // units apart.
    areas[k.field] = fixture::decision_dictionary_area({dict_unit("SAME", 1, marker++)});
  }
  areas[fixture::kTextDictionaryField] =
      fixture::text_dictionary_area({text_unit("SAME", 1, marker)});
  open_app(areas);
  for (const DecisionKind& k : kDecisionKinds) ASSERT_EQ(load(k.load, "SAME", 1), 1);
  ASSERT_EQ(load(korv::load_text_dictionary, "SAME", 1), 1);
  EXPECT_EQ(marker_of(dictionary_units.generation), 1);
  EXPECT_EQ(marker_of(dictionary_units.analysis), 2);
  EXPECT_EQ(marker_of(dictionary_units.tree), 3);
  EXPECT_EQ(dictionary_units.text.nodes.at(1)->variable, 4);

  korv::free_analysis_dictionary_cache();
  EXPECT_TRUE(holds_empty_tree(dictionary_units.analysis));
  // Releasing the analysis dictionary must not reach into the tree dictionary, though both use the
  // same kind of view.
  EXPECT_EQ(marker_of(dictionary_units.tree), 3);
  korv::free_text_dictionary_cache();
  EXPECT_FALSE(dictionary_units.text.loaded);
  EXPECT_EQ(dictionary_units.text.nodes.items, nullptr);
  // The end of the run releases every kind that loaded.
  korv::free_unit_caches();
  EXPECT_TRUE(holds_empty_tree(dictionary_units.generation));
  EXPECT_TRUE(holds_empty_tree(dictionary_units.tree));
  // -1 is the index of the last cached unit when the cache is empty.
  EXPECT_EQ(korv::unit_caches.kinds[korv::UNIT_TREE_DICTIONARY].unit_cache_last, -1);
}

}  // namespace
