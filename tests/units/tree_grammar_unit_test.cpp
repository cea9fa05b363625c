// The tree-grammar unit: its area (format version, 0-based directory of
// two entries a block, names in their own blocks), the status that carries
// the entry number, the 31 tables and the unit information, the stamps, the
// cache, refusal of corrupted areas, and the unit's readers: code, operand
// stream, state lists and path lists.
#include "units/tree_grammar_unit.h"

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interpreter/interpreter.h"
#include "support/app_builder.h"
#include "support/grammar_builder.h"
#include "units/unit_fixture.h"

namespace {

using fixture::Bytes;
using fixture::GrammarAreaLayout;
using fixture::TreeGrammarUnitSpec;
using korv::tree_grammar_unit;
using korv::UnitInfo;
using unit_test::OP_CALL_SUB;
using unit_test::OP_END;
using unit_test::OP_END_CONDITION;
using unit_test::OP_PUSH_CONST;
using unit_test::OP_RETURN_SUB;

// The tree grammar is checked against both stamps, so a unit has to reach 2002 as well as 1002.
// The default stamp of 5000 does, and keeps tests on other subjects clear of the check.
constexpr uint64_t kStepStamp = 1002, kStepStamp2 = 2002;

// A unit whose operand stream starts with `marker`, so a test can tell
// which unit is current.
TreeGrammarUnitSpec unit(const std::string& name, int16_t step, int32_t marker,
                         uint64_t stamp = 5000) {
  // Builds the smallest unit that loads. The code tables start with a zero word and their code
  // begins at position 1; the operand stream has no such filler, so the marker is its word 0.
  TreeGrammarUnitSpec u;
  u.name = name;
  u.step = step;
  u.stamp = stamp;
  u.operand_stream = {marker, 0};
  u.condition_code = {0, OP_END_CONDITION};
  u.action_code = {0, OP_END};
  return u;
}

// Wraps the shared unit fixture for a single kind of unit. Its open_app, patch_area and load hide
// the base versions and fill in the tree grammar's field and loader.
class TreeGrammarUnitTest : public unit_test::UnitAreaTest {
 protected:
  TreeGrammarUnitTest() : UnitAreaTest(kStepStamp, kStepStamp2) {}
  void release_kinds() override { korv::free_tree_grammar_cache(); }

  // base lets a test supply an application it has prepared itself, as the truncated-file test
  // does.
  void open_app(const Bytes& area, fixture::AppBuilder* base = nullptr) {
    UnitAreaTest::open_app({{fixture::kTreeGrammarField, area}}, base);
  }
  // area, when given, receives the places of entries, names and tables, which tests use to patch
  // the file. entry_count can make the header claim another number of entries than the list has.
  void open_units(const std::vector<TreeGrammarUnitSpec>& units,
                  GrammarAreaLayout* area = nullptr, int32_t entry_count = -1) {
    open_app(fixture::tree_grammar_area(units, area, entry_count));
  }
  // Rewrites bytes of the grammar area in the file, which stays open.
  void patch_area(int64_t at, const Bytes& bytes) {
    UnitAreaTest::patch_area(fixture::kTreeGrammarField, at, bytes);
  }
  // The status is the directory entry's 0-based number plus one, so 0 is free to mean not found or
  // refused.
  static int16_t load(const std::string& name, int16_t step, UnitInfo* info = nullptr) {
    return UnitAreaTest::load(korv::load_tree_grammar, name, step, info);
  }
  // Gives -1 when no unit is loaded; the markers in use are positive, so the two can't be
  // confused.
  int current_marker() const {
    const int32_t* m = tree_grammar_unit.operand_stream.at(0);
    return tree_grammar_unit.loaded && m != nullptr ? *m : -1;
  }
  // The cache's own record for this kind: how many units were read from the file, the last cached
  // index, and whether the area header has been read.
  const korv::UnitKindState& state() const {
    return korv::unit_caches.kinds[korv::UNIT_TREE_GRAMMAR];
  }
};

// ---- A real unit ---------------------------------------------------------------------

// Every table with element 0 zeroed and element 1 (or more) distinct values,
// sign and high bits included.
TreeGrammarUnitSpec full_unit() {
  TreeGrammarUnitSpec u;
  u.name = "GRAMMAR-1";
  u.step = 2;
  // The eight bytes all differ and the top bit is set, so wrong byte order or a signed conversion
  // would show.
  u.stamp = 0x8877665544332211ull;
  u.control_entries = {{}, {1, 2, -3, 4, 5, -6, 7}};
  u.continuations = {{}, {-1, 9, 10, -11}};
  u.decisions = {{}, {-12, 13}, {0, 14}};
  u.rule_items = {{}, {15, 16, 17}};
  // Seven parallel tables get the values 100 to 106 and their negatives, so two tables read in the
  // wrong order are noticed at once.
  for (int k = 0; k < 7; ++k) u.state_words[k] = {0, 100 + k, -(100 + k)};
  // Both flag words have the top bit of 16 set and are expected back as positive numbers.
  u.state_flags = {0, 0x8001};
  u.state_flags2 = {0, 0xFFFE};
  u.state_lists = {0, 5, 1, 70, 71, 72};
  u.path_lists = {0, 3, 80, 81};
  u.state_elements = {0, 18, 19};
  u.binding_slots = {0, -20};
  u.rules = {{}, {21, 1, 22, -3}};
  // Values 200 to 215, so checking the first and the last shows that all sixteen were read from
  // the right place.
  std::array<int32_t, 16> starts{};
  for (int t = 0; t < 16; ++t) starts[t] = 200 + t;
  u.rule_start_states = {{}, starts};
  u.condition_positions = {0, 23, 24};
  u.rewrite_outputs = {{}, {0x8002, -1, 25, -26, 27}};
  u.operand_stream = {28, 29, 30};
  u.rule_triples = {{-1, 0, 0}, {1, 2, 3}, {-1, 0, 0}};
  // From position 1: a push of two words, a call at 3 with two arguments (3 + 2 words), and the
  // end at 8. The table has nine words.
  u.condition_code = {0, OP_PUSH_CONST, 1, OP_CALL_SUB, 9, 2, 7, 8, OP_END_CONDITION};
  u.action_code = {0, OP_END};
  fixture::Row32 cell{};
  for (int b = 0; b < 32; ++b) cell[b] = static_cast<uint8_t>(b + 1);
  u.constant_cells = {{}, cell};
  u.string_rows = {{}};
  fixture::append_string_constant(u.string_rows, "A-CONSTANT-OF-26-BYTES-XYZ");  // rows 1-2
  // Record 0 of the three name tables is a zeroed filler, so a lookup can return 0 for not found.
  u.start_entries = {{}};
  u.parameter_names = {{}};
  u.entry_labels = {{}};
  u.add_start_entry("START", 31);
  u.add_start_entry("AGAIN", 32);
  u.add_start_entry("START", 33);  // the first equal entry is the one taken
  u.add_parameter("DEPTH", 34);
  u.add_parameter("DEPTH", 35);    // the last equal parameter is the one taken
  u.add_entry_label("RULE-A", 21, 16);
  // Three different numbers, so that the information words can't trade places without a check
  // failing.
  u.cond_cache_row_bytes = 36;
  u.cond_cache_dim_b = 37;
  u.cond_cache_dim_a = 38;
  return u;
}

TEST_F(TreeGrammarUnitTest, UnitIsReadWithEveryTableAndItsInformation) {
  const TreeGrammarUnitSpec u = full_unit();
  open_units({unit("OTHER", 2, 1), u});
  UnitInfo info;
  ASSERT_EQ(load("GRAMMAR-1", 2, &info), 2);  // entry 1

  // Element count less one for each table, so the nine condition words give 8. The name pool is
  // the exception: it is plain bytes without a filler, and its own length is expected.
  const int32_t expected_last[korv::kTreeGrammarTableCount] = {
      1, 1, 2, 1, 2, 2, 2, 2, 2, 2, 2, 1, 1, 5, 3, 2, 1, 1, 1, 2, 1, 2, 2, 8, 1, 1, 2, 3, 2, 1,
      static_cast<int32_t>(u.name_pool.size())};
  for (int k = 0; k < korv::kTreeGrammarTableCount; ++k) {
    EXPECT_EQ(info.last_index[k], expected_last[k]) << "table " << k;
  }
  EXPECT_EQ(info.stamp, 0x8877665544332211ull);
  // These three are checked through the unit information that the load fills, not through the
  // view.
  EXPECT_EQ(info.condition_cache_words[korv::COND_CACHE_ROW_BYTES], 36);
  EXPECT_EQ(info.condition_cache_words[korv::COND_CACHE_DIM_B], 37);
  EXPECT_EQ(info.condition_cache_words[korv::COND_CACHE_DIM_A], 38);

  const korv::TreeGrammarUnitState& g = tree_grammar_unit;
  ASSERT_TRUE(g.loaded);
  const korv::ControlEntry& c = *g.control_entries.at(1);
  EXPECT_EQ(c.decision_list, 1);
  EXPECT_EQ(c.pass_limit, -3);
  EXPECT_EQ(c.sibling_entry, -6);
  EXPECT_EQ(c.tree_lists, 7);
  EXPECT_EQ(g.continuations.at(1)->test_rule, -1);
  EXPECT_EQ(g.continuations.at(1)->sense, -11);
  EXPECT_EQ(g.decisions.at(1)->condition, -12);
  EXPECT_EQ(g.decisions.at(2)->target, 14);
  EXPECT_EQ(g.rule_items.at(1)->output_start, 16);
  EXPECT_EQ(g.rule_items.at(1)->operand_program, 17);
  // Tables 4 to 10, in table order.
  const korv::UnitSpan<int32_t>* state_tables[] = {
      &g.state_targets,    &g.state_max_counts,   &g.state_partners,  &g.state_arc_conditions,
      &g.state_conditions, &g.state_close_states, &g.state_back_links};
  // The pointers above are in table order, so index s must match state_words[s] in full_unit:
  // table 0 holds 100, table 6 holds 106.
  for (int s = 0; s < 7; ++s) {
    EXPECT_EQ(*state_tables[s]->at(1), 100 + s) << s;
    EXPECT_EQ(*state_tables[s]->at(2), -(100 + s)) << s;
  }
  // Compared as an unsigned value; a signed 16-bit field would give a negative number here.
  EXPECT_EQ(*g.state_flags.at(1), 0x8001);
  EXPECT_EQ(*g.state_flags2.at(1), 0xFFFE);
  EXPECT_EQ(*g.state_elements.at(2), 19);
  EXPECT_EQ(*g.state_binding_slots.at(1), -20);
  const korv::GrammarRule& r = *g.rules.at(1);
  EXPECT_EQ(r.name_key, 21);
  EXPECT_EQ(r.item, 1);
  EXPECT_EQ(r.condition, 22);
  EXPECT_EQ(r.binding_count, -3);
  EXPECT_EQ(g.rule_start_states.at(1)->state[0], 200);
  EXPECT_EQ(g.rule_start_states.at(1)->state[15], 215);
  EXPECT_EQ(*g.condition_code_positions.at(2), 24);
  const korv::RewriteOutputRecord& o = *g.rewrite_outputs.at(1);
  EXPECT_EQ(o.flags, 0x8002);
  EXPECT_EQ(o.element, -1);
  EXPECT_EQ(o.binding, 25);
  EXPECT_EQ(o.element_to, -26);
  EXPECT_EQ(o.list, 27);
  EXPECT_EQ(g.rule_triples.at(1)->condition, 1);
  EXPECT_EQ(g.rule_triples.at(1)->skip, 3);
  EXPECT_EQ(g.rule_triples.at(2)->condition, -1);
  EXPECT_EQ(g.constant_cells.at(1)->bytes[31], 32);
  EXPECT_EQ(g.entry_labels.at(1)->first_key, 21);
  EXPECT_EQ(g.entry_labels.at(1)->second_key, 16);
  const korv::GrammarEntryLabel& label = *g.entry_labels.at(1);
  // The name comes back as a pointer into the pool, bounded by the record's own length; there is
  // no terminator, so the string is built with that length.
  const char* label_name = korv::grammar_pool_name(label.name_offset, label.name_length);
  ASSERT_NE(label_name, nullptr);
  EXPECT_EQ(std::string(label_name, label.name_length), "RULE-A");
  EXPECT_EQ(g.name_pool.count, 1024);  // whole blocks

  // Start entries and parameters by name, as the command loop looks them up.
  const int32_t start = korv::find_grammar_start_entry("START", 5);
  // START is in the table twice, with the values 31 and 33. Index 1 shows that the search runs
  // forward and stops at the first match.
  ASSERT_EQ(start, 1);
  EXPECT_EQ(g.start_entries.at(start)->value, 31);
  EXPECT_EQ(korv::find_grammar_start_entry("AGAIN", 5), 2);
  // A shorter text must not match a longer name that starts with it.
  EXPECT_EQ(korv::find_grammar_start_entry("STAR", 4), 0);
  EXPECT_EQ(korv::find_grammar_start_entry("", 0), 0);  // record 0 is not a start entry
  const int32_t depth = korv::find_grammar_parameter("DEPTH", 5);
  // Parameters go the other way: of the two DEPTH records, the second, with value 35, is returned.
  ASSERT_EQ(depth, 2);
  EXPECT_EQ(g.parameter_names.at(depth)->value, 35);
  // START is a start entry and not a parameter: the names share a pool, but each lookup searches
  // its own table.
  EXPECT_EQ(korv::find_grammar_parameter("START", 5), 0);

  // A load leaves the two code positions and the operand cursor at 0.
  EXPECT_EQ(g.condition_pc, 0);
  EXPECT_EQ(g.action_pc, 0);
  EXPECT_EQ(g.operand_cursor, 0);
}

// A name record whose bytes do not lie inside the pool names nothing.
TEST_F(TreeGrammarUnitTest, NamesOutsideThePoolMatchNothing) {
  TreeGrammarUnitSpec u = unit("NAMES", 2, 1);
  // Each record breaks the pool's bounds in one way: 1020 + 5 passes 1024, the offset is negative,
  // the length is negative, or the offset lies beyond the pool although the length is 0.
  u.start_entries = {{}, {1020, 5, 1}, {-1, 5, 2}, {0, -1, 3}, {2000, 0, 4}};
  u.name_pool = "START";
  open_units({u});
  ASSERT_EQ(load("NAMES", 2), 1);
  EXPECT_EQ(korv::find_grammar_start_entry("START", 5), 0);
  // The last record has length 0 but offset 2000, so it must not be taken for an empty name.
  EXPECT_EQ(korv::find_grammar_start_entry("", 0), 0);
  // 1020 + 4 = 1024 ends exactly at the end of the pool and is allowed; one byte more gives null.
  // The limit is the whole block, not the five bytes the name uses.
  EXPECT_EQ(korv::grammar_pool_name(1020, 4), korv::tree_grammar_unit.name_pool.items + 1020);
  EXPECT_EQ(korv::grammar_pool_name(1020, 5), nullptr);
  EXPECT_EQ(korv::grammar_pool_name(-1, 1), nullptr);
}

// ---- Directory ---------------------------------------------------------------------------

TEST_F(TreeGrammarUnitTest, DirectorySearchGivesTheEntryNumberPlusOne) {
  // Entries 0 ... 6 in blocks 1 to 4; the long name does not fit the rest
  // of the first name block, so it and the next lie in the second.
  const std::string long_name(1010, 'L');
  const std::vector<TreeGrammarUnitSpec> units = {
      unit("FIRST", 2, 1), unit("SAME", 2, 2),    unit("SAME", 3, 3),  unit("SAMF", 2, 4),
      unit("", 2, 5),      unit(long_name, 2, 6), unit("LAST", 2, 7),
  };
  GrammarAreaLayout area;
  open_units(units, &area);
  // Checks the set-up itself: if all names lay in one block, the cases below would not test the
  // change of name block.
  ASSERT_NE(area.name_blocks[5], area.name_blocks[0]);
  // SAMF differs from SAME in its last byte only, and SAM and FIRSTX are shorter and longer than
  // real names, so length and bytes both have to match. An empty name is a valid entry in step 2
  // but isn't found in step 3.
  const struct {
    std::string name;
    int16_t step;
    int16_t status;
    int marker;
  } cases[] = {
      {"FIRST", 2, 1, 1}, {"SAME", 2, 2, 2},  {"SAME", 3, 3, 3},     {"SAMF", 2, 4, 4},
      {"", 2, 5, 5},      {long_name, 2, 6, 6}, {"LAST", 2, 7, 7},   {"SAME", 4, 0, -1},
      {"SAM", 2, 0, -1},  {"", 3, 0, -1},     {"FIRSTX", 2, 0, -1},
  };
  for (const auto& c : cases) {
    // A failed lookup keeps the current unit, so without the release the -1 markers would not be
    // seen.
    korv::free_tree_grammar_cache();
    // The name is cut to eight characters so that a failure message does not print the 1010-byte
    // one.
    EXPECT_EQ(load(c.name, c.step), c.status) << c.name.substr(0, 8) << "/" << c.step;
    EXPECT_EQ(current_marker(), c.marker) << c.name.substr(0, 8) << "/" << c.step;
  }
}

// The directory and the names are read again on every call: a change in the
// file shows at once, even for a unit the cache holds.
TEST_F(TreeGrammarUnitTest, EveryCallReadsTheDirectoryAndTheNamesAgain) {
  // Filled by the builder with the offsets the patches below need.
  GrammarAreaLayout area;
  open_units({unit("ALPHA", 2, 1), unit("BETA", 2, 2)}, &area);
  ASSERT_EQ(load("ALPHA", 2), 1);
  ASSERT_EQ(load("BETA", 2), 2);
  // Entry 0's step becomes 3.
  patch_area(area.entry_offsets[0] + 10, fixture::le16(3));
  // The step is at byte 10 of an entry, after the name's block (0), offset (4) and length (8).
  // ALPHA in step 2 is still cached, yet it is no longer found, because the directory is searched
  // before the cache.
  EXPECT_EQ(load("ALPHA", 2), 0);
  // Found in the directory under its new step, but not in the cache, so it is read from the file.
  EXPECT_EQ(load("ALPHA", 3), 1);
  // BETA's name, in the name block, becomes BETB.
  const int64_t name_at = 1024 * area.name_blocks[1] + 5;
  patch_area(name_at, "BETB");
  EXPECT_EQ(load("BETA", 2), 0);
  EXPECT_EQ(load("BETB", 2), 2);
  // ALPHA in step 2, BETA, ALPHA in step 3 and BETB: the cache goes by name and step, not by entry
  // number.
  EXPECT_EQ(state().units_read, 4);  // every name and step seen so far is another unit
}

// ---- Version, area and stamps ------------------------------------------------------------

TEST_F(TreeGrammarUnitTest, AnotherFormatVersionPrintsMessage79AndHidesTheEntries) {
  // Version 4 loads normally. For another version the first call gives -2 with the message, and
  // later calls give 0, since the header is not read again and its entries stay hidden.
  const struct {
    int32_t version;
    int16_t first, later;
    std::string errors;
  } cases[] = {{4, 1, 1, ""}, {3, -2, 0, "[79]\n"}, {5, -2, 0, "[79]\n"}, {0, -2, 0, "[79]\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    open_app(fixture::tree_grammar_area({unit("A", 2, 1)}, nullptr, -1, c.version));
    apptest::StderrCapture errors;
    EXPECT_EQ(load("A", 2), c.first);
    EXPECT_EQ(load("A", 2), c.later);
    EXPECT_EQ(load("A", 2), c.later);
    // Compared after three loads, so it also proves that the message was printed once and not per
    // call.
    EXPECT_EQ(errors.finish(), c.errors);
    EXPECT_EQ(tree_grammar_unit.loaded, c.first == 1);
    // A release reads the header again: the refusal comes back.
    korv::free_tree_grammar_cache();
    // A new capture, because the first one has already been finished and compared.
    apptest::StderrCapture again;
    EXPECT_EQ(load("A", 2), c.first);
    EXPECT_EQ(again.finish(), c.errors);
  }
}

TEST_F(TreeGrammarUnitTest, NoAreaOrNoFileReportsMinusTwoWithoutAMessage) {
  open_units({unit("A", 2, 1)});
  const int fd = korv::areas.app_file_fd;
  const int64_t offset = korv::areas.tree_grammar_area_offset;
  // The last case has a real descriptor and a non-zero offset, so the missing area can be noticed
  // only by the read itself failing.
  const struct {
    int fd;
    int64_t offset;
    const char* what;
  } cases[] = {{-1, offset, "no application file"},
               {fd, 0, "area offset 0"},
               {fd, layout.file_size + 4096, "area past the end of the file"}};
  for (const auto& c : cases) {
    // Forgets that the header was read. Otherwise a later case could rely on what an earlier one
    // had found.
    korv::free_tree_grammar_cache();
    korv::areas.app_file_fd = c.fd;
    korv::areas.tree_grammar_area_offset = c.offset;
    apptest::StderrCapture errors;
    EXPECT_EQ(load("A", 2), -2) << c.what;
    EXPECT_EQ(errors.finish(), "") << c.what;
    // A failed attempt must not count as a header read, so a call made once the area is there can
    // still read it.
    EXPECT_FALSE(state().area_header_read) << c.what;
  }
  // Gives the fixture its real descriptor back, since the first case replaced it with -1.
  korv::areas.app_file_fd = fd;
}

// The area is there and its version is accepted, so the answer is 0, not found, and not the -2 of
// a missing area. The empty name must not match anything either.
TEST_F(TreeGrammarUnitTest, EmptyDirectoryFindsNothing) {
  open_app(fixture::empty_tree_grammar_area());
  EXPECT_EQ(load("A", 2), 0);
  EXPECT_EQ(load("", 2), 0);
  EXPECT_FALSE(tree_grammar_unit.loaded);
}

TEST_F(TreeGrammarUnitTest, BothStampsAreCheckedWithTheirListingLines) {
  // 1001 fails the first check. 2001 passes it but fails the second, under the next label. 2002
  // equals the second stamp and is accepted, with status 2 because OLD is entry 1.
  const struct {
    uint64_t stamp;
    int16_t status;
    std::string line;
  } cases[] = {
      {kStepStamp - 1, 0, "OLD:  LABEL-17-10\n"},
      {kStepStamp2 - 1, 0, "OLD:  LABEL-17-11\n"},
      {kStepStamp2, 2, ""},
  };
  for (const auto& c : cases) {
    open_units({unit("NEW", 2, 1), unit("OLD", 2, 2, c.stamp)});
    UnitInfo info;
    EXPECT_EQ(load("OLD", 2, &info), c.status) << c.stamp;
    // The information carries the unit's stamp even when the unit was refused for it.
    EXPECT_EQ(info.stamp, c.stamp);
    const std::string text = listing();
    if (c.line.empty()) {
      // A prefix of both labels, so neither check may have written a line.
      EXPECT_EQ(text.find("LABEL-17-1"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(c.line), std::string::npos) << text;
    }
  }
}

// ---- Cache ---------------------------------------------------------------------------------

TEST_F(TreeGrammarUnitTest, ACacheHitGivesTheEntryNumberAndResetsThePositions) {
  open_units({unit("A", 2, 1), unit("B", 2, 2), unit("C", 2, 3)});
  ASSERT_EQ(load("C", 2), 3);
  ASSERT_EQ(load("A", 2), 1);
  // Sets values other than 0, or the reset on the cache hit could not be seen.
  tree_grammar_unit.condition_pc = 7;
  tree_grammar_unit.action_pc = 8;
  tree_grammar_unit.operand_cursor = 9;
  ASSERT_EQ(load("C", 2), 3);
  // C and A were read once each; the second load of C came from the cache and still returned its
  // entry number plus one.
  EXPECT_EQ(state().units_read, 2);
  EXPECT_EQ(current_marker(), 3);
  EXPECT_EQ(tree_grammar_unit.condition_pc, 0);
  EXPECT_EQ(tree_grammar_unit.action_pc, 0);
  EXPECT_EQ(tree_grammar_unit.operand_cursor, 0);
  // A unit not found leaves the current one.
  EXPECT_EQ(load("D", 2), 0);
  EXPECT_EQ(current_marker(), 3);

  korv::free_tree_grammar_cache();
  EXPECT_FALSE(tree_grammar_unit.loaded);
  EXPECT_EQ(tree_grammar_unit.operand_stream.items, nullptr);
  // With no unit loaded the code table is empty, and the reader falls back to the off-code
  // instruction.
  EXPECT_EQ(korv::fetch_grammar_condition_insn(), korv::off_code_instruction);
  EXPECT_EQ(state().unit_cache_last, -1);
}

// The load allocates the name copy and the 31 tables; any of them failing
// with nothing else cached gives -1 and message 94 and leaves nothing
// behind; with another unit cached, the cache is emptied and the load
// retried, and the status is still the entry number + 1.
TEST_F(TreeGrammarUnitTest, OutOfMemoryReportsMinusOneOrRetriesAfterEmptyingTheCache) {
  // 1 + 31 = 32 allocations, so the loop makes each of them fail once.
  constexpr int kAllocations = 1 + korv::kTreeGrammarTableCount;
  open_units({unit("A", 2, 1), unit("B", 2, 2)});
  for (int nth = 1; nth <= kAllocations; ++nth) {
    SCOPED_TRACE(nth);
    // With nothing cached there is nothing to give up, so the load must report the failure instead
    // of retrying.
    korv::free_tree_grammar_cache();
    apptest::StderrCapture errors;
    korv::set_allocation_failure(nth);
    EXPECT_EQ(load("B", 2), -1);
    korv::set_allocation_failure(0);
    EXPECT_EQ(errors.finish(), "[94]\n");
    EXPECT_FALSE(tree_grammar_unit.loaded);
    EXPECT_EQ(state().unit_cache_last, -1);
    // The same load works as soon as memory is available, so the failed one left no state that
    // blocks it.
    EXPECT_EQ(load("B", 2), 2);

    korv::free_tree_grammar_cache();
    ASSERT_EQ(load("A", 2), 1);
    // Now A is cached. The failure strikes once, A is released, and the retry finds enough memory.
    korv::set_allocation_failure(nth);
    EXPECT_EQ(load("B", 2), 2);
    korv::set_allocation_failure(0);
    EXPECT_EQ(current_marker(), 2);
    // Index 0 is the last one used: B is alone in the cache, as A was dropped for it.
    EXPECT_EQ(state().unit_cache_last, 0);
  }
}

// ---- Corrupted areas -----------------------------------------------------------------------

TEST_F(TreeGrammarUnitTest, CorruptedUnitsAreRefusedAndTheCurrentUnitStays) {
  // A range is first block, last block, last index. Index 256 needs 257 words, but one 1024-byte
  // block holds 256 four-byte words. The last two cases have a last block before the first, which
  // would give a negative size.
  const struct {
    const char* what;
    int table;
    fixture::Range3 range;
  } cases[] = {
      {"range past the end of the file", fixture::kRuleTripleTable, {9000, 9000, 0}},
      {"count beyond its blocks", fixture::kOperandStreamTable, {3, 3, 256}},
      {"count at the int32 limit", fixture::kStateListTable, {3, 3, INT32_MAX}},
      {"negative count", fixture::kControlTable, {3, 3, -7}},
      {"first block after the last", fixture::kStartEntryTable, {6, 5, 0}},
      {"name pool ending before it starts", fixture::kGrammarNamePoolTable, {6, 4, 0}},
  };
  for (const auto& c : cases) {
    TreeGrammarUnitSpec bad = unit("BAD", 2, 9);
    bad.range_overrides[c.table] = c.range;
    open_units({unit("GOOD", 2, 1), bad});
    // The load of GOOD gives the refused load a current unit that has to survive it.
    ASSERT_EQ(load("GOOD", 2), 1) << c.what;
    EXPECT_EQ(load("BAD", 2), 0) << c.what;
    EXPECT_EQ(current_marker(), 1) << c.what;
    EXPECT_EQ(load("GOOD", 2), 1) << c.what;
    // GOOD was a cache hit the second time, and the refused unit is not counted as read.
    EXPECT_EQ(state().units_read, 1) << c.what;
  }
}

TEST_F(TreeGrammarUnitTest, EntryFieldsOutsideTheirBlocksMatchNothing) {
  struct Case {
    const char* what;
    // In an entry, byte 0 starts the name's block, byte 4 its offset in the block and byte 8 its
    // length.
    int64_t field;  // byte of entry 0
    Bytes value;
    std::string name;
    // -1 means the row patches a field of entry 0. Any other value goes into the header instead,
    // and the row's field and value are not used.
    int32_t entry_count;
  };
  // The offsets probe both sides of the block: 1024 is the first byte outside it, and 1021 + 4 =
  // 1025 runs one byte over. The huge entry count is paired with a name that isn't there, so the
  // search goes on past the real entries and has to end without a match.
  const Case cases[] = {
      {"negative name block", 0, fixture::le32(-1), "NAME", -1},
      {"name block past the end of the file", 0, fixture::le32(1 << 20), "NAME", -1},
      {"negative name offset", 4, fixture::le32(-2), "NAME", -1},
      {"name offset past its block", 4, fixture::le32(1024), "NAME", -1},
      {"name running past its block", 4, fixture::le32(1021), "NAME", -1},
      {"negative name length", 8, fixture::le16(-4), "", -1},
      {"entry count past the directory", 0, fixture::le32(0), "OTHER", 1 << 30},
  };
  for (const Case& c : cases) {
    GrammarAreaLayout area;
    Bytes bytes = fixture::tree_grammar_area({unit("NAME", 2, 1)}, &area, c.entry_count);
    if (c.entry_count < 0) {
      // Replaces as many bytes as the value has, so the area keeps its size and the other offsets
      // stay valid.
      bytes.replace(static_cast<size_t>(area.entry_offsets[0] + c.field), c.value.size(), c.value);
    }
    open_app(bytes);
    EXPECT_EQ(load(c.name, 2), 0) << c.what;
    EXPECT_FALSE(tree_grammar_unit.loaded) << c.what;
  }
}

TEST_F(TreeGrammarUnitTest, TruncatedFileRefusesTheUnitItCuts) {
  GrammarAreaLayout area;
  // Starts from the standard application because the cut needs a builder whose truncate_to can be
  // set after a first build.
  fixture::AppBuilder app = fixture::standard_application(dir.path, &paths);
  app.unit_areas[fixture::kTreeGrammarField] =
      fixture::tree_grammar_area({unit("A", 2, 1), unit("B", 2, 2)}, &area);
  fixture::Layout full;
  // Built once only to learn where the area lands in the file; the cut is worked out from that.
  app.build(&full);
  const int64_t area_at = full.unit_areas.at(fixture::kTreeGrammarField);
  // ranges[1] belongs to B. The file ends four bytes into B's rule triples, so B's range runs past
  // the end.
  app.truncate_to = area_at + 1024 * area.ranges[1][fixture::kRuleTripleTable].first_block + 4;
  open_app("", &app);
  // A can still be read in full, so the cut costs the application just the unit it goes through.
  EXPECT_EQ(load("A", 2), 1);
  EXPECT_EQ(load("B", 2), 0);
  // The refused load of B leaves A current.
  EXPECT_EQ(current_marker(), 1);
}

// ---- Code readers --------------------------------------------------------------------------

TEST_F(TreeGrammarUnitTest, CodeReadersFetchFromPositionZeroWithVariableLengths) {
  open_units({full_unit()});
  ASSERT_EQ(load("GRAMMAR-1", 2), 1);
  const korv::CodeReaderSlots& cond = korv::tree_condition_reader;
  int old = -1;
  // Word 0 of the code is where a load leaves the position.
  EXPECT_EQ(cond.fetch_instruction()[0], 0);  // word 0 is opcode 0, two words
  // This fetch and the one before it advance by 2 and 3 words, which is where the 5 below comes
  // from.
  EXPECT_EQ(cond.fetch_instruction()[0], 1);  // word 2 holds 1: a three-word opcode
  cond.swap_code_position(1, &old);
  EXPECT_EQ(old, 5);
  // From position 1 the real code is read: push at 1, call at 3, end at 8.
  EXPECT_EQ(cond.fetch_instruction()[0], OP_PUSH_CONST);
  const int32_t* call = cond.fetch_instruction();
  EXPECT_EQ(call[0], OP_CALL_SUB);
  EXPECT_EQ(call[4], 8);  // 3 + 2 words
  EXPECT_EQ(cond.fetch_instruction()[0], OP_END_CONDITION);
  EXPECT_EQ(cond.fetch_instruction(), korv::off_code_instruction);
  cond.swap_code_position(0, &old);
  // The end instruction moved the position from 8 to 9; the fetch off the code after it added
  // nothing.
  EXPECT_EQ(old, 9);
  // The action code has its own position.
  korv::tree_action_reader.swap_code_position(1, &old);
  EXPECT_EQ(old, 0);
  EXPECT_EQ(korv::tree_action_reader.fetch_instruction()[0], OP_END);

  EXPECT_EQ(korv::get_grammar_const_cell(0, 1)->bytes[0], 1);
  // An index past the table and a first argument other than 0 both give a zeroed cell instead of
  // null.
  EXPECT_EQ(korv::get_grammar_const_cell(0, 2)->bytes[0], 0);
  EXPECT_EQ(korv::get_grammar_const_cell(-1, 1)->bytes[0], 0);
  char text[64];
  std::memset(text, '#', sizeof text);
  int len = -1;
  korv::read_grammar_const_string(0, 1, &len, text);
  EXPECT_EQ(std::string(text, len > 0 ? len : 0), "A-CONSTANT-OF-26-BYTES-XYZ");
  // The text spans two rows and is copied without a terminator, so the byte after it keeps its
  // mark.
  EXPECT_EQ(text[26], '#');
  korv::read_grammar_const_string(0, 3, &len, text);
  // Row 3 is past the table, and the length is set to 0, not left at its earlier 26.
  EXPECT_EQ(len, 0);
}

// Code of the unit runs in the interpreter: a sub call jumps through
// swap_code_position and returns after the call.
TEST_F(TreeGrammarUnitTest, TheInterpreterRunsGrammarCodeThroughTheReaders) {
  TreeGrammarUnitSpec u = unit("RUN", 2, 1);
  // The call at 1 jumps to OP_RETURN_SUB in word 5, which returns to the word after the three-word
  // call, so OP_END_CONDITION at 4 ends the run.
  u.condition_code = {0, OP_CALL_SUB, 5, 0, OP_END_CONDITION, OP_RETURN_SUB};
  open_units({u});
  ASSERT_EQ(load("RUN", 2), 1);
  // The code reads no variables, so the class for absent variables is enough.
  const korv::CodeOps ops =
      korv::make_code_ops(korv::tree_condition_reader, korv::absent_variable_class);
  korv::RunFrame frame;
  // Code starts at position 1, because word 0 is the filler.
  frame.resume_pos = 1;
  frame.code_base = 1;
  frame.saved_str_used = 1;
  korv::run_code(nullptr, 0, &frame, &ops);
  EXPECT_EQ(frame.status, korv::RUN_STATUS_ENDED);
  // Nothing is tested before the end of the condition, and the result is true.
  EXPECT_EQ(frame.result, korv::TRUTH_TRUE);
  // One past the end instruction at 4. Had the run stopped after the return at 5, the position
  // would be 6.
  EXPECT_EQ(tree_grammar_unit.condition_pc, 5);
}

// ---- Operand stream, state lists and path lists --------------------------------------------

TEST_F(TreeGrammarUnitTest, OperandsAreReadFromTheCursorAndZeroPastTheStream) {
  TreeGrammarUnitSpec u = unit("OPS", 2, 10);
  u.operand_stream = {10, 11, 12, 13, 14};
  open_units({u});
  ASSERT_EQ(load("OPS", 2), 1);
  // The cursor moves by n even outside the stream, while the return value counts only the words
  // really there. Three words from 3 give 13, 14 and a zero: two taken, cursor 6. From -1, the
  // first word is zero and the second is word 0 of the stream. A count of 0 or less does nothing.
  const struct {
    int16_t n;
    int start;
    std::vector<int32_t> words;
    int32_t taken;
    int cursor_after;
  } cases[] = {
      {2, 0, {10, 11}, 2, 2},   {0, 3, {}, 0, 3},      {-1, 3, {}, 0, 3},
      {3, 3, {13, 14, 0}, 2, 6}, {2, 9, {0, 0}, 0, 11}, {2, -1, {0, 10}, 1, 1},
  };
  for (const auto& c : cases) {
    int old = -1;
    korv::swap_grammar_operand_cursor(c.start, &old);
    int32_t out[8];
    std::fill(std::begin(out), std::end(out), -99);
    EXPECT_EQ(korv::read_grammar_operands(c.n, out), c.taken) << c.n << "@" << c.start;
    for (size_t k = 0; k < c.words.size(); ++k) EXPECT_EQ(out[k], c.words[k]) << k;
    // The element after the expected words must keep its fill value.
    EXPECT_EQ(out[c.words.size()], -99) << "written past n";
    int cursor = -1;
    korv::get_grammar_operand_cursor(&cursor);
    EXPECT_EQ(cursor, c.cursor_after) << c.n << "@" << c.start;
  }
}

TEST_F(TreeGrammarUnitTest, StateListsMergeNewMembersAndAppendTheirTrailingWords) {
  TreeGrammarUnitSpec u = unit("LISTS", 2, 1);
  // An entry is its total length in words, the number t of trailing words, the members, then the
  // trailing words. At x 0, total 5 and t 1 leave 5 - 2 - 1 = 2 members.
  u.state_lists = {
      5, 1, 70, 71, 90,      // x 0: members 70, 71; trailing 90
      4, 2, 91, 92,          // x 5: no member; trailing 91, 92
      1, 0,                  // x 9: counts that do not form an entry
      6, -1, 0, 0, 0, 0,     // x 11: negative trailing count
      50, 0,                 // x 17: runs past the table
  };
  open_units({u});
  ASSERT_EQ(load("LISTS", 2), 1);
  // Members join the set unless they are already in it, in list order after what was there. When
  // one target is full, what fits is kept and the call returns false; a full set does not stop the
  // trailing words. An entry with bad counts changes nothing.
  const struct {
    int32_t x;
    std::vector<int32_t> set_before;
    int32_t set_capacity, list_capacity;
    bool whole;
    std::vector<int32_t> set_after, list_after;
  } cases[] = {
      {0, {}, 8, 8, true, {70, 71}, {90}},
      {0, {71}, 8, 8, true, {71, 70}, {90}},        // a member already there is not added
      {5, {3}, 8, 8, true, {3}, {91, 92}},          // total - t = 2
      {0, {}, 1, 8, false, {70}, {90}},             // the set is full
      {5, {}, 8, 1, false, {}, {91}},               // the list is full
      {9, {}, 8, 8, false, {}, {}},
      {11, {}, 8, 8, false, {}, {}},
      {17, {}, 8, 8, false, {}, {}},
      {18, {}, 8, 8, false, {}, {}},                // one word left: no counts
      {-1, {}, 8, 8, false, {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<int32_t> set = c.set_before, list;
    // Sixteen elements, more than the capacities passed in, so a write past a capacity lands in
    // the vector and can be seen.
    set.resize(16, -99);
    list.resize(16, -99);
    // Both counts go in and come back: the set starts with what it holds, the list starts empty.
    int32_t set_count = static_cast<int32_t>(c.set_before.size()), list_count = 0;
    EXPECT_EQ(korv::merge_grammar_state_list(c.x, &set_count, &list_count, set.data(),
                                             list.data(), c.set_capacity, c.list_capacity),
              c.whole)
        << c.x;
    EXPECT_EQ(std::vector<int32_t>(set.begin(), set.begin() + set_count), c.set_after) << c.x;
    EXPECT_EQ(std::vector<int32_t>(list.begin(), list.begin() + list_count), c.list_after) << c.x;
    EXPECT_EQ(set[set_count], -99) << c.x;
    EXPECT_EQ(list[list_count], -99) << c.x;
  }
}

TEST_F(TreeGrammarUnitTest, PathListsAppendTheirLengthAndWords) {
  TreeGrammarUnitSpec u = unit("PATHS", 2, 1);
  // The first word of an entry is its length, itself included: 3, 80, 81. At x 6 the length 9
  // would need words up to index 14, but the table ends at 7.
  u.path_lists = {3, 80, 81, 1, 0, -4, 9, 82};  // x 0, 3, 4, 5; x 6 runs past the table
  open_units({u});
  ASSERT_EQ(load("PATHS", 2), 1);
  // Lengths of 1, 0 and -4 have no words to follow, so just the length word is appended. Unlike a
  // state list, an entry that doesn't fit is left out whole.
  const struct {
    int32_t x;
    int32_t capacity;
    bool ok;
    std::vector<int32_t> appended;
  } cases[] = {
      {0, 16, true, {3, 80, 81}}, {3, 16, true, {1}},   {4, 16, true, {0}},
      {5, 16, true, {-4}},        {6, 16, false, {}},   {8, 16, false, {}},
      {-1, 16, false, {}},        {0, 3, false, {}},    // 1 + 3 words do not fit 3
  };
  for (const auto& c : cases) {
    std::vector<int32_t> out(16, -99);
    // A count of 1 and the 7 already in place show that the call appends and leaves earlier words
    // alone.
    int32_t count = 1;  // appended after what is there
    out[0] = 7;
    EXPECT_EQ(korv::append_grammar_path_list(c.x, &count, out.data(), c.capacity), c.ok) << c.x;
    std::vector<int32_t> expected = {7};
    expected.insert(expected.end(), c.appended.begin(), c.appended.end());
    EXPECT_EQ(std::vector<int32_t>(out.begin(), out.begin() + count), expected) << c.x;
    EXPECT_EQ(out[count], -99) << c.x;
  }
}

}  // namespace
