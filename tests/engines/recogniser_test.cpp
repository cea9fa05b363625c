// The tree grammar's condition cache (cells, rows, clearing, dimensions
// and row hand-out) and the recogniser over small trees.
#include <gtest/gtest.h>

#include <vector>

#include <map>
#include <set>

#include "engines/condition_cache.h"
#include "engines/tree_grammar/match_selection.h"
#include "engines/tree_grammar/recogniser.h"
#include "engines/tree_grammar/search_store.h"
#include <cstring>
#include <string>

#include "forest/tree_store.h"
#include "interpreter/vm.h"
#include "runtime/app_file.h"
#include "runtime/run_state.h"
#include "support/assembler.h"
#include "units/tree_grammar_unit.h"

namespace korv {
namespace {

UnitInfo cache_info(int32_t row_bytes, int32_t dim_b, int32_t dim_a) {
  UnitInfo info;
  info.condition_cache_words[COND_CACHE_ROW_BYTES] = row_bytes;
  info.condition_cache_words[COND_CACHE_DIM_B] = dim_b;
  info.condition_cache_words[COND_CACHE_DIM_A] = dim_a;
  return info;
}

class ConditionCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_search_store();
    reset_tree_store();
    reset_condition_cache();
    ASSERT_EQ(init_search_store(), 1);
    ASSERT_EQ(init_tree_store(), 1);
  }
  void TearDown() override {
    reset_search_store();
    reset_tree_store();
    reset_condition_cache();
  }
  // Rows 1 ... n handed out and not yet cleared.
  static void hand_out(int32_t n) { condition_cache.row_counter = condition_cache.row_cleared_high = n; }
};

TEST_F(ConditionCacheTest, CellsOfOneByteKeepTheirOwnBitsAndRowsDoNotOverlap) {
  ASSERT_TRUE(set_condition_cache_dimensions(cache_info(3, 0, 0)));
  hand_out(5000);
  // Columns 0-3 share a byte; 4095 and 4096 lie in different blocks.
  const int32_t rows[] = {1, 2, 4095, 4096, 4097};
  for (int32_t r : rows) {
    for (int32_t c = 0; c < 12; ++c) set_condition_cache_cell(r, c, 1 + (r + c) % 2);
  }
  for (int32_t r : rows) {
    for (int32_t c = 0; c < 12; ++c) EXPECT_EQ(get_condition_cache_cell(r, c), 1 + (r + c) % 2) << r << "," << c;
  }
  set_condition_cache_cell(2, 5, 0);
  EXPECT_EQ(get_condition_cache_cell(2, 5), 0);
  EXPECT_EQ(get_condition_cache_cell(2, 4), 1 + 6 % 2);
  EXPECT_EQ(get_condition_cache_cell(2, 6), 1 + 8 % 2);
  // The bit layout: column 0 in bits 7-6 ... column 3 in bits 1-0 of byte
  // row x row_bytes, as the match selection reads it.
  set_condition_cache_cell(7, 0, 2);
  set_condition_cache_cell(7, 1, 1);
  set_condition_cache_cell(7, 2, 0);
  set_condition_cache_cell(7, 3, 2);
  EXPECT_EQ(*condition_cache_byte(7 * 3), 0x80 | 0x10 | 0x02);
  set_condition_cache_cell(4096, 4, 1);
  EXPECT_EQ(*condition_cache_byte(4096 * 3 + 1) >> 6, 1);
  EXPECT_EQ(get_condition_cache_cell(9, 0), 0) << "a row never used reads as not yet known";
}

TEST_F(ConditionCacheTest, CellsOutsideTheMatrixReadUnknownAndAreNotWritten) {
  ASSERT_TRUE(set_condition_cache_dimensions(cache_info(1, 0, 0)));
  hand_out(10);
  set_condition_cache_cell(2, 0, 1);
  set_condition_cache_cell(2, 4, 2);   // past the row's one byte: would be row 3's
  set_condition_cache_cell(0, 1, 2);   // row 0 is no row
  set_condition_cache_cell(2, -1, 2);
  set_condition_cache_cell(2, 1, 3);   // not a cell value
  EXPECT_EQ(get_condition_cache_cell(3, 0), 0);
  EXPECT_EQ(get_condition_cache_cell(2, 4), 0);
  EXPECT_EQ(get_condition_cache_cell(0, 1), 0);
  EXPECT_EQ(get_condition_cache_cell(2, 1), 0);
  EXPECT_EQ(get_condition_cache_cell(2, 0), 1);
  ASSERT_TRUE(set_condition_cache_dimensions(cache_info(0, 0, 0)));
  set_condition_cache_cell(2, 0, 2);
  EXPECT_EQ(get_condition_cache_cell(2, 0), 0) << "a unit without a cache keeps nothing";
}

TEST_F(ConditionCacheTest, DimensionsThatDoNotFormARowAreRefused) {
  struct Case {
    int32_t row_bytes, dim_b, dim_a;
    bool accepted;
  } cases[] = {
      {4, 1, 2, true}, {4, 0, 4, true}, {0, 0, 0, true}, {4, 3, 2, false},
      {4, -1, 1, false}, {4, 1, -1, false}, {-4, 0, 0, false}, {1 << 21, 0, 0, false},
      {4, 0x7FFFFFFF, 0x7FFFFFFF, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(set_condition_cache_dimensions(cache_info(c.row_bytes, c.dim_b, c.dim_a)), c.accepted)
        << c.row_bytes << " " << c.dim_b << " " << c.dim_a;
    EXPECT_EQ(condition_cache.row_bytes, c.accepted ? c.row_bytes : 0);
    EXPECT_EQ(condition_cache.dim_a, c.accepted ? c.dim_a : 0);
  }
}

// A step starts its cache only when a row holds the cell of every arc and
// pending condition of the unit's network; the row counters start again.
TEST_F(ConditionCacheTest, AStepStartsTheCacheOnlyWhenItsRowsHoldEveryCondition) {
  const struct {
    const char* what;
    std::vector<int32_t> arcs, pending;
    int32_t row_bytes;
    bool started;
  } cases[] = {
      {"no conditions, no cache", {0, 0}, {0}, 0, true},
      {"arc condition 7 in a row of 2 bytes", {0, 7}, {0}, 2, true},
      {"arc condition 8 past a row of 2 bytes", {0, 8}, {0}, 2, false},
      {"pending condition past the row", {0, 3}, {0, 0, 12}, 3, false},
      {"a condition without a cache", {0, 1}, {0}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tree_grammar_unit.state_arc_conditions = {c.arcs.data(), static_cast<int32_t>(c.arcs.size())};
    tree_grammar_unit.state_conditions = {c.pending.data(), static_cast<int32_t>(c.pending.size())};
    hand_out(9);
    EXPECT_EQ(start_condition_cache(cache_info(c.row_bytes, 0, 0)), c.started);
    EXPECT_EQ(condition_cache.row_bytes, c.started ? c.row_bytes : 0);
    EXPECT_EQ(condition_cache.row_counter, 0);
    EXPECT_EQ(condition_cache.row_cleared_high, 0);
  }
  tree_grammar_unit = TreeGrammarUnitState{};
}

TEST_F(ConditionCacheTest, ClearingARowOrItsPartialAreaLeavesTheOthers) {
  ASSERT_TRUE(set_condition_cache_dimensions(cache_info(3, 1, 1)));  // columns 4-7 are partial
  hand_out(4);
  for (int32_t r = 1; r <= 3; ++r) {
    for (int32_t c = 0; c < 12; ++c) set_condition_cache_cell(r, c, 2);
  }
  clear_condition_cache_row_part(1);
  clear_condition_cache_row(2);
  for (int32_t c = 0; c < 12; ++c) {
    EXPECT_EQ(get_condition_cache_cell(1, c), c >= 4 && c < 8 ? 0 : 2) << c;
    EXPECT_EQ(get_condition_cache_cell(2, c), 0) << c;
    EXPECT_EQ(get_condition_cache_cell(3, c), 2) << c;
  }
  clear_condition_cache_row(0);  // no row: nothing
  EXPECT_EQ(get_condition_cache_cell(3, 0), 2);
}

TEST_F(ConditionCacheTest, ClearingTouchesNoPageWhenNothingCanBeThere) {
  ASSERT_TRUE(set_condition_cache_dimensions(cache_info(8, 0, 0)));
  hand_out(3);
  const int64_t blocks = paged_store_chain_length(search_store);
  clear_condition_cache_row(4000);  // above every row handed out: still zero
  EXPECT_EQ(paged_store_chain_length(search_store), blocks);
  reset_search_store();              // the nodes' stores outlive the search store
  clear_condition_cache_row(2);
  EXPECT_EQ(search_store.directory_size, 0);
}

TEST_F(ConditionCacheTest, NodesGetFreshRowsAndKeepUsableOnes) {
  ASSERT_TRUE(set_condition_cache_dimensions(cache_info(1, 0, 0)));
  // Rows 1-4 were handed out in earlier cycles; a restored step state took
  // the counters back to 2, so rows 3-4 belonged to nodes since given back.
  condition_cache.row_counter = 2;
  condition_cache.row_high = 2;
  condition_cache.row_cleared_high = 4;
  put_node_record(10, 0, 1, 0);   // keeps row 1
  put_node_record(14, 0, 2, 0);   // keeps row 2, the last one before the mark
  put_node_record(11, 0, 0, 0);   // no row yet
  put_node_record(12, 0, 3, 0);   // row 3: may be another node's
  for (int32_t r = 1; r <= 4; ++r) set_condition_cache_cell(r, 0, r <= 2 ? 1 : 2);
  EXPECT_EQ(prepare_condition_row(10), 1);
  EXPECT_EQ(prepare_condition_row(14), 2);
  EXPECT_EQ(get_condition_cache_cell(1, 0), 1);
  EXPECT_EQ(get_condition_cache_cell(2, 0), 1);
  EXPECT_EQ(prepare_condition_row(11), 3);
  EXPECT_EQ(get_condition_cache_cell(3, 0), 0) << "a reused row is cleared";
  EXPECT_EQ(prepare_condition_row(12), 4);
  EXPECT_EQ(get_condition_cache_cell(4, 0), 0);
  put_node_record(13, 0, 0, 0);
  EXPECT_EQ(prepare_condition_row(13), 5);
  EXPECT_EQ(condition_cache.row_cleared_high, 5);
  EXPECT_EQ(get_node_record(13)->condition_row, 5);
  EXPECT_EQ(get_node_record(12)->condition_row, 4);
}

TEST_F(ConditionCacheTest, APreparedRowLosesOnlyItsPartialArea) {
  ASSERT_TRUE(set_condition_cache_dimensions(cache_info(2, 1, 1)));
  condition_cache.row_counter = condition_cache.row_cleared_high = 1;
  condition_cache.row_high = 2;
  put_node_record(10, 0, 1, 0);
  set_condition_cache_cell(1, 0, 1);
  set_condition_cache_cell(1, 4, 2);
  EXPECT_EQ(prepare_condition_row(10), 1);
  EXPECT_EQ(get_condition_cache_cell(1, 0), 1);
  EXPECT_EQ(get_condition_cache_cell(1, 4), 0);
}


// ---- The recogniser ---------------------------------------------------------------

// Pattern "a b" over consecutive children of a node (even states consume
// nodes, odd ones move at closings):
//   start 30 (top level only) and 28 (any depth) -> 12
//   12 consumes an 'a' (arc condition 1) -> 13, which at the closing -> 14
//   14 consumes a 'b' (arc condition 2) -> 15, which at the closing -> 17
//   17 at the parent's closing reaches the final state 10.
// Elements: 12 is element 0 (slot 0), 14 element 1 (slot 1), 10 has 2.
struct Network {
  static constexpr int32_t kStates = 40;
  std::vector<int32_t> targets = std::vector<int32_t>(kStates, 0);
  std::vector<int32_t> elements = std::vector<int32_t>(kStates, 0);
  std::vector<int32_t> back_links = std::vector<int32_t>(kStates, 0);
  std::vector<int32_t> partners = std::vector<int32_t>(kStates, 0);
  std::vector<int32_t> arcs = std::vector<int32_t>(kStates, 0);
  std::vector<int32_t> pending = std::vector<int32_t>(kStates, 0);
  std::vector<int32_t> zeros = std::vector<int32_t>(kStates, 0);
  std::vector<int32_t> max_counts = std::vector<int32_t>(kStates, 0);
  std::vector<int16_t> slots = std::vector<int16_t>(kStates, -1);
  std::vector<uint16_t> flags = std::vector<uint16_t>(kStates, 0);
  std::vector<uint16_t> flags2 = std::vector<uint16_t>(kStates, 0);
  std::vector<int32_t> code_positions = {0, 100, 200, 300};
  std::vector<GrammarRule> rules = {GrammarRule{}, GrammarRule{0, 7, 0, 2}};
  std::vector<RuleStartStates> starts = std::vector<RuleStartStates>(2);

  Network() {
    targets[30] = targets[28] = 12;
    targets[12] = 13;
    targets[13] = 14;
    targets[14] = 15;
    targets[15] = 17;
    targets[17] = 10;
    flags[17] = 0x8000;
    arcs[12] = 1;
    arcs[14] = 2;
    elements[12] = 0;
    elements[14] = 1;
    elements[10] = 2;
    back_links[14] = 12;
    back_links[10] = 14;
    slots[12] = 0;
    slots[14] = 1;
    partners[30] = partners[28] = 10;
    starts[1].state[0] = 30;
  }
  void install() {
    TreeGrammarUnitState& u = tree_grammar_unit;
    u = TreeGrammarUnitState{};
    u.loaded = true;
    u.state_targets = {targets.data(), kStates};
    u.state_elements = {elements.data(), kStates};
    u.state_back_links = {back_links.data(), kStates};
    u.state_partners = {partners.data(), kStates};
    u.state_arc_conditions = {arcs.data(), kStates};
    u.state_conditions = {pending.data(), kStates};
    u.state_close_states = {zeros.data(), kStates};
    u.state_max_counts = {max_counts.data(), kStates};
    u.state_binding_slots = {slots.data(), kStates};
    u.state_flags = {flags.data(), kStates};
    u.state_flags2 = {flags2.data(), kStates};
    u.condition_code_positions = {code_positions.data(), static_cast<int32_t>(code_positions.size())};
    u.rules = {rules.data(), static_cast<int32_t>(rules.size())};
    u.rule_start_states = {starts.data(), static_cast<int32_t>(starts.size())};
  }
};

// Nodes of the tests: 'a' nodes 400-409, 'b' nodes 410-419, others 420 on.
// Condition code 100 is "an a", 200 "a b", 300 is always false, 400 "the Q".
std::vector<std::pair<int32_t, int32_t>> condition_runs;  // (node, code position)
uint8_t node_condition(int32_t code_pos, VarDesc* bindings, int32_t count) {
  EXPECT_EQ(count, 1);
  const int32_t n = bindings[0].handle;
  condition_runs.push_back({n, code_pos});
  if (code_pos == 100) return n >= 400 && n < 410 ? 0xFF : 0;
  if (code_pos == 200) return n >= 410 && n < 420 ? 0xFF : 0;
  if (code_pos == 400) return n == 421 ? 0xFF : 0;
  return 0;
}

constexpr int32_t P = 420, Q = 421, X = 422, Y = 423;
constexpr int32_t A = 400, A2 = 401, B = 410, B2 = 411;

class RecogniserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_search_store();
    reset_tree_store();
    reset_condition_cache();
    reset_recogniser();
    reset_match_selection();
    ASSERT_EQ(init_search_store(), 1);
    ASSERT_EQ(init_tree_store(), 1);
    ASSERT_TRUE(set_condition_cache_dimensions(cache_info(1, 0, 0)));
    recogniser_config.eval_condition = node_condition;
    selection.config.eval_condition = node_condition;
    run.forest = ForestHeader{};
    run.forest.sequence_count = 1;
    condition_runs.clear();
    net_.install();
  }
  void TearDown() override {
    reset_search_store();
    reset_tree_store();
    reset_condition_cache();
    reset_recogniser();
    reset_match_selection();
    tree_grammar_unit = TreeGrammarUnitState{};
    run.forest = ForestHeader{};
  }

  // Writes the values into tree 0's sequence from position 0 and makes
  // every node a record without a row.
  void tree(const std::vector<int32_t>& values) {
    select_sequence(0, 0);
    begin_sequence_rewrite(0);
    for (int32_t v : values) {
      tree_state.value_register = v;
      append_sequence_value();
      if (v > 0) put_node_record(v, 0, 0, 0);
    }
    tree_state.value_register = 0;
    append_sequence_value();
    resync_sequence_read_slots();
    select_sequence(0, 0);
  }
  // One scan of the tree from position `start`; the stream is opened first.
  int32_t scan(std::vector<int32_t> start_states, std::vector<int32_t> excluded = {}, int32_t start = 0) {
    int16_t kind = 0;
    open_search_node_stream(0, &kind);
    found_ = -1;
    int32_t end = -5;
    get_search_stream_cursor(kSearchStackKind1, &stack1_before_);
    recognise_tree_patterns(start, &end, static_cast<int16_t>(start_states.size()), &found_,
                            start_states.data(), excluded.data(), static_cast<int16_t>(excluded.size()));
    int32_t stack1 = 0;
    get_search_stream_cursor(kSearchStackKind1, &stack1);
    EXPECT_EQ(stack1, stack1_before_) << "closing information is popped at every closing";
    cursor_ = search_state.node_cursor;
    return end;
  }
  // The recorded search nodes after the empty node 1: value and states.
  struct Recorded {
    int32_t value;
    std::vector<int32_t> states, finals, waiting = {};
    bool operator==(const Recorded& o) const {
      return value == o.value && states == o.states && finals == o.finals;
    }
    friend void PrintTo(const Recorded& r, std::ostream* os) {
      *os << r.value << " {";
      for (int32_t s : r.states) *os << " " << s;
      *os << " } finals {";
      for (int32_t s : r.finals) *os << " " << s;
      *os << " }";
    }
  };
  std::vector<int32_t> waiting_at(int32_t number) {
    std::vector<int32_t> out;
    if (load_search_node(number) != 1) return out;
    for (int32_t i = 0; i < search_state.loaded.header.counts[NODE_WAITING]; ++i) {
      out.push_back(search_node_list_word(NODE_WAITING, i));
    }
    return out;
  }
  std::vector<Recorded> recorded() {
    std::vector<Recorded> out;
    for (int32_t n = 2; n < cursor_; ++n) {
      EXPECT_EQ(load_search_node(n), 1);
      Recorded r{search_state.loaded.record.value, {}, {}};
      for (int32_t i = 0; i < search_state.loaded.header.counts[NODE_STATES]; ++i) {
        r.states.push_back(search_node_list_word(NODE_STATES, i));
      }
      for (int32_t i = 0; i < search_state.loaded.header.counts[NODE_FINALS]; ++i) {
        r.finals.push_back(search_node_list_word(NODE_FINALS, i));
      }
      for (int32_t i = 0; i < search_state.loaded.header.counts[NODE_WAITING]; ++i) {
        r.waiting.push_back(search_node_list_word(NODE_WAITING, i));
      }
      EXPECT_EQ(search_state.loaded.record.previous, n - 1);
      out.push_back(r);
    }
    return out;
  }
  // The matches of rule 1 on tree 0: per match its two bound nodes and rows.
  std::vector<std::vector<int32_t>> matches() {
    int16_t found[16] = {};
    int32_t cursors[16] = {};
    found[0] = found_;
    cursors[0] = cursor_;
    const int32_t candidates[1] = {1};
    int32_t out[1] = {};
    int32_t count = 0;
    select_rule_matches(candidates, out, 1, &count, found, cursors, 1);
    std::vector<std::vector<int32_t>> result;
    for (int32_t i = 0; i < count; ++i) {
      if (restore_tree_match_rows() == 0) break;
      const MatchCopy& m = selection.rewrite;
      result.push_back({m.bindings[0].handle, m.bindings[1].handle, m.rows[0][0].start, m.rows[0][0].end,
                        m.rows[0][1].start, m.rows[0][1].end});
    }
    return result;
  }

  Network net_;
  int16_t found_ = 0;
  int32_t cursor_ = 0;
  int32_t stack1_before_ = 0;
};

TEST_F(RecogniserTest, ChildrenInPatternOrderReachTheFinalAtTheParentsClosing) {
  //    0  1  2  3  4  5
  tree({P, A, -1, B, -1, -1});
  EXPECT_EQ(scan({30}), 5);
  EXPECT_EQ(found_, 1);
  const std::vector<Recorded> expected = {
      {P, {}, {}}, {A, {12}, {}}, {-1, {13}, {}}, {B, {12, 14}, {}}, {-1, {15}, {}}, {-1, {12, 14, 17}, {10}},
  };
  EXPECT_EQ(recorded(), expected);
  // What the match selection makes of the records: a and b bound, their
  // rows running from the node to its closing.
  EXPECT_EQ(matches(), (std::vector<std::vector<int32_t>>{{A, B, 1, 2, 3, 4}}));
}

TEST_F(RecogniserTest, WhatTheTreeHoldsDecidesWhetherAFinalIsReached) {
  struct Case {
    const char* what;
    std::vector<int32_t> values;
    std::vector<int32_t> starts;
    int32_t end;
    int16_t found;
    size_t matches;
  } cases[] = {
      {"b before a", {P, B, -1, A, -1, -1}, {30}, 5, 0, 0},
      {"a alone", {P, A, -1, -1}, {30}, 3, 0, 0},
      {"a sibling before the pattern", {P, X, -1, A, -1, B, -1, -1}, {30}, 7, 1, 1},
      {"a sibling between a and b: reached, but not a match", {P, A, -1, X, -1, B, -1, -1}, {30}, 7, 1, 0},
      {"a b one level down, start state of the top level only", {P, Q, A, -1, B, -1, -1, -1}, {30}, 7, 0, 0},
      {"a b one level down, start state of any depth", {P, Q, A, -1, B, -1, -1, -1}, {28}, 7, 1, 1},
      {"a b with children of their own", {P, A, X, -1, -1, B, Y, -1, -1, -1}, {30}, 9, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_search_store();
    ASSERT_EQ(init_search_store(), 1);
    reset_tree_store();
    ASSERT_EQ(init_tree_store(), 1);
    reset_match_selection();
    reset_condition_cache();
    ASSERT_TRUE(set_condition_cache_dimensions(cache_info(1, 0, 0)));
    selection.config.eval_condition = node_condition;
    net_.starts[1].state[0] = c.starts[0];
    net_.install();
    tree(c.values);
    EXPECT_EQ(scan(c.starts), c.end);
    EXPECT_EQ(found_, c.found);
    EXPECT_EQ(matches().size(), c.matches);
  }
}

TEST_F(RecogniserTest, ClosingsWithFinalsAreLinkedSoTheSelectionFindsEveryOccurrence) {
  // Two occurrences in sibling subtrees under a root, found by the start
  // state of any depth.
  //    0  1  2  3   4  5   6   7  8   9  10  11  12  13
  tree({P, Q, A, -1, B, -1, -1, X, A2, -1, B2, -1, -1, -1});
  net_.starts[1].state[0] = 28;
  net_.install();
  EXPECT_EQ(scan({28}), 13);
  EXPECT_EQ(found_, 1);
  // Search nodes: position p is node p + 2.
  struct Link {
    int32_t number, inner, level;
    std::vector<int32_t> inner_finals, level_finals;
  } links[] = {{8, 0, 0, {}, {}}, {14, 0, 8, {}, {10}}, {15, 14, 0, {10}, {}}};
  for (const Link& l : links) {
    ASSERT_EQ(load_search_node(l.number), 1);
    EXPECT_EQ(search_state.loaded.record.inner_link, l.inner) << l.number;
    EXPECT_EQ(search_state.loaded.record.level_link, l.level) << l.number;
    std::vector<int32_t> inner, level;
    for (int32_t i = 0; i < search_state.loaded.header.counts[NODE_INNER_FINALS]; ++i) {
      inner.push_back(search_node_list_word(NODE_INNER_FINALS, i));
    }
    for (int32_t i = 0; i < search_state.loaded.header.counts[NODE_LEVEL_FINALS]; ++i) {
      level.push_back(search_node_list_word(NODE_LEVEL_FINALS, i));
    }
    EXPECT_EQ(inner, l.inner_finals) << l.number;
    EXPECT_EQ(level, l.level_finals) << l.number;
  }
  // Newest record first: the walk meets the later occurrence first.
  EXPECT_EQ(matches(), (std::vector<std::vector<int32_t>>{{A, B, 2, 3, 4, 5}, {A2, B2, 8, 9, 10, 11}}));
}

TEST_F(RecogniserTest, ExcludedNodesArePassedOverWithTheirSubtrees) {
  //    0  1  2   3  4  5   6  7  8
  tree({P, A, -1, X, Y, -1, -1, B, -1, -1});
  EXPECT_EQ(scan({30}, {X}), 9);
  EXPECT_EQ(found_, 1);
  std::vector<int32_t> values;
  for (const Recorded& r : recorded()) values.push_back(r.value);
  EXPECT_EQ(values, (std::vector<int32_t>{P, A, -1, B, -1, -1}));
  EXPECT_EQ(matches(), (std::vector<std::vector<int32_t>>{{A, B, 1, 2, 7, 8}}));
  for (const auto& run : condition_runs) EXPECT_NE(run.first, X);

  // An excluded start node: an empty scan ending at its closing.
  reset_search_store();
  ASSERT_EQ(init_search_store(), 1);
  EXPECT_EQ(scan({30}, {P}), 9);
  EXPECT_EQ(found_, 0);
  EXPECT_EQ(cursor_, 2) << "nothing recorded after the empty node";
}

// The driver hands over up to 32767 excluded nodes; with their newest
// versions the recogniser keeps twice as many.
TEST_F(RecogniserTest, EveryExcludedNodeCountsAlsoWhenEachHasANewerVersion) {
  std::vector<int32_t> excluded;
  for (int32_t i = 0; i < 32767; ++i) {
    const int32_t old_version = 1000 + 2 * i;
    excluded.push_back(old_version);
    put_node_record(old_version, 0, 0, old_version + 1);
    put_node_record(old_version + 1, 0, 0, 0);
  }
  const int32_t last_newest = excluded.back() + 1;
  //    0  1  2  3            4   5  6
  tree({P, A, -1, last_newest, -1, B, -1, -1});
  EXPECT_EQ(scan({30}, excluded), 7);
  EXPECT_EQ(found_, 1) << "the last excluded node is passed over, so a b follow one another";
  EXPECT_EQ(matches(), (std::vector<std::vector<int32_t>>{{A, B, 1, 2, 5, 6}}));
}

TEST_F(RecogniserTest, ScanStartsAtTheGivenPositionAndEndsAtItsSubtreesClosing) {
  //    0  1  2  3   4  5  6
  tree({P, Q, A, -1, B, -1, -1, -1});
  EXPECT_EQ(scan({30}, {}, 1), 6);
  EXPECT_EQ(found_, 1) << "the scanned subtree's top is Q";
}

TEST_F(RecogniserTest, EachConditionRunsOncePerNodeWhileTheNodeKeepsItsRow) {
  tree({P, A, -1, X, -1, B, -1, -1});
  scan({30});
  const auto runs_of = [](int32_t node) {
    std::multiset<int32_t> positions;
    for (const auto& r : condition_runs) {
      if (r.first == node) positions.insert(r.second);
    }
    return positions;
  };
  // 12 tries all three children, 14 tries X and B, 30 has no arc
  // condition: each (node, condition) once.
  EXPECT_EQ(runs_of(X), (std::multiset<int32_t>{100, 200}));
  EXPECT_EQ(runs_of(B), (std::multiset<int32_t>{100, 200}));
  EXPECT_EQ(runs_of(A), (std::multiset<int32_t>{100}));
  const int32_t row_x = get_node_record(X)->condition_row;
  EXPECT_GT(row_x, 0);
  EXPECT_EQ(get_condition_cache_cell(row_x, 1), kConditionFalse);
  EXPECT_EQ(get_condition_cache_cell(get_node_record(A)->condition_row, 1), kConditionTrue);
  EXPECT_EQ(condition_cache.row_high, condition_cache.row_counter);

  // The next cycle of the step reuses every outcome; a node whose row was
  // cleared (it got a new version) runs its conditions again.
  condition_runs.clear();
  clear_condition_cache_row(get_node_record(B)->condition_row);
  scan({30});
  EXPECT_EQ(found_, 1);
  EXPECT_EQ(runs_of(X).size(), 0u);
  EXPECT_EQ(runs_of(A).size(), 0u);
  EXPECT_EQ(runs_of(B), (std::multiset<int32_t>{100, 200}));
  EXPECT_EQ(get_node_record(X)->condition_row, row_x);
}

TEST_F(RecogniserTest, ConditionsOfThePartialAreaRunAgainEveryScan) {
  // Conditions 4-7 lie in byte 1, the partial area: the pattern's 'a' test
  // becomes condition 4.
  ASSERT_TRUE(set_condition_cache_dimensions(cache_info(2, 1, 1)));
  net_.code_positions = {0, 100, 200, 300, 100};
  net_.arcs[12] = 4;
  net_.install();
  tree({P, A, -1, B, -1, -1});
  scan({30});
  EXPECT_EQ(found_, 1);
  condition_runs.clear();
  scan({30});
  EXPECT_EQ(found_, 1);
  std::multiset<int32_t> runs;
  for (const auto& r : condition_runs) runs.insert(r.second);
  EXPECT_EQ(runs, (std::multiset<int32_t>{100, 100})) << "condition 4 on a and b; condition 2 is kept";
}

TEST_F(RecogniserTest, APendingConditionThatFailsDropsTheState) {
  // 14 may not pass a node other than its b: always false, so it is dropped
  // on X (after X's own arcs) and is not restored after X's closing.
  net_.pending[14] = 3;
  net_.install();
  //    0  1  2   3  4   5  6   7
  tree({P, A, -1, X, -1, B, -1, -1});
  scan({30});
  EXPECT_EQ(found_, 0);
  const std::vector<Recorded> r = recorded();
  ASSERT_EQ(r.size(), 8u);
  EXPECT_EQ(r[3].states, (std::vector<int32_t>{12})) << "pruned before the node is recorded";
  EXPECT_EQ(r[5].states, (std::vector<int32_t>{12}));
  // Without it the same tree reaches the final.
  net_.pending[14] = 0;
  net_.install();
  scan({30});
  EXPECT_EQ(found_, 1);
}

TEST_F(RecogniserTest, TargetsThatNameNoStateAreNotTaken) {
  // A state 0 in a set would read as a reference to the first list.
  const struct {
    const char* what;
    void (*spoil)(Network&);
  } cases[] = {
      {"node arcs to -3 and 0", [](Network& n) { n.targets[12] = -3; n.targets[30] = 0; }},
      {"closing arc to 0 for the next node only", [](Network& n) {
         n.targets[13] = 0;
         n.flags[13] = 0x80;
       }},
      {"closing arc to the final 0", [](Network& n) { n.targets[17] = 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Network net;
    c.spoil(net);
    net.install();
    reset_search_store();
    ASSERT_EQ(init_search_store(), 1);
    tree({P, A, -1, B, -1, -1});
    scan({28, 30});
    EXPECT_EQ(found_, 0);
    for (const Recorded& r : recorded()) {
      for (int32_t s : r.states) EXPECT_GT(s, 0);
    }
  }
  net_.install();
}

TEST_F(RecogniserTest, OneNodeTargetsAreActiveForTheNextNodeOnly) {
  // 28 (flag 0x80) puts 12 in the one-node area: it may consume P's first
  // child only.
  net_.flags[28] = 0x80;
  net_.install();
  const std::pair<std::vector<int32_t>, int16_t> cases[] = {
      {{P, A, -1, B, -1, -1}, 1},
      {{P, X, -1, A, -1, B, -1, -1}, 0},
  };
  for (const auto& [values, found] : cases) {
    reset_search_store();
    ASSERT_EQ(init_search_store(), 1);
    tree(values);
    scan({28});
    EXPECT_EQ(found_, found);
  }
}

TEST_F(RecogniserTest, AStateListTargetGivesItsMembersContinuationLists) {
  // 28's target is the state list at word 1: {total 5, 2 trailing words,
  // member 12, the pair (12, 77)}: 12 joins the plain states through a
  // continuation list {12, one value list, 5 words, (1: 77)}.
  net_.flags[28] = 0x4000;
  net_.targets[28] = 1;
  const std::vector<int32_t> lists = {0, 5, 2, 12, 12, 77};
  const struct {
    int32_t max_count;
    int16_t found;
  } cases[] = {{0, 1}, {1, 1}, {2, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_count);
    net_.max_counts[12] = c.max_count;
    net_.install();
    tree_grammar_unit.state_lists = {lists.data(), static_cast<int32_t>(lists.size())};
    reset_search_store();
    ASSERT_EQ(init_search_store(), 1);
    reset_match_selection();
    selection.config.eval_condition = node_condition;
    net_.starts[1].state[0] = 28;
    tree_grammar_unit.rule_start_states = {net_.starts.data(), 2};
    tree({P, A, -1, B, -1, -1});
    scan({28});
    EXPECT_EQ(found_, c.found);
    ASSERT_EQ(load_search_node(3), 1);  // the a
    EXPECT_EQ(search_state.loaded.header.counts[NODE_STATES], 1);
    EXPECT_EQ(search_node_list_word(NODE_STATES, 0), 0);
    std::vector<int32_t> words;
    for (int32_t i = 0; i < search_state.loaded.header.counts[NODE_CONTINUATIONS]; ++i) {
      words.push_back(search_node_list_word(NODE_CONTINUATIONS, i));
    }
    EXPECT_EQ(words, (std::vector<int32_t>{12, 1, 5, 1, 77}));
    // The selection finds the state through the list reference.
    EXPECT_EQ(matches().size(), static_cast<size_t>(c.found));
  }
}

TEST_F(RecogniserTest, SubNetworkStatesWaitWhileTheNodesChildrenAreRead) {
  // 20 (0x20, condition 4) enters the sub-network 22 on a Q; 22 (0x20)
  // consumes an 'a' into the closing state 23 owned by 22, whose move at the
  // a's closing leads to 25, which reaches the final 10 at the closing of Q.
  net_.code_positions = {0, 100, 200, 300, 400};
  net_.flags[20] = net_.flags[22] = 0x20;
  net_.targets[20] = 22;
  net_.arcs[20] = 4;
  net_.targets[22] = 23;
  net_.arcs[22] = 1;
  net_.elements[23] = 22;
  net_.partners[22] = net_.partners[23] = 22;
  net_.targets[23] = 25;
  net_.targets[25] = 10;
  net_.flags[25] = 0x8000;
  net_.install();
  struct Case {
    const char* what;
    std::vector<int32_t> values;
    int16_t found;
  } cases[] = {
      {"an a below Q", {P, Q, A, -1, -1, -1}, 1},
      {"no a below Q", {P, Q, X, -1, -1, -1}, 0},
      {"an a below a child of Q", {P, Q, X, A, -1, -1, -1, -1}, 1},
      {"an a after Q's closing: the sub-network is left", {P, Q, X, -1, -1, A, -1, -1}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_search_store();
    ASSERT_EQ(init_search_store(), 1);
    tree(c.values);
    EXPECT_EQ(scan({20}), static_cast<int32_t>(c.values.size()) - 1);
    EXPECT_EQ(found_, c.found);
    EXPECT_EQ(waiting_at(4), (std::vector<int32_t>{22})) << "waiting at Q's first child";
  }
}

// The match selection follows a sub-network path down to the node that
// consumed the waiting state, at whatever level below Q it lies, and binds
// it with its level below the closed node Q (Q's children 0).
TEST_F(RecogniserTest, SubNetworkPathsBindTheNodeAtItsLevelBelowTheClosedNode) {
  net_.code_positions = {0, 100, 200, 300, 400};
  net_.flags[20] = net_.flags[22] = 0x20;
  net_.targets[20] = 22;
  net_.arcs[20] = 4;
  net_.targets[22] = 23;
  net_.arcs[22] = 1;
  net_.elements[23] = 22;
  net_.partners[22] = net_.partners[23] = 22;
  net_.targets[23] = 25;
  net_.targets[25] = 10;
  net_.flags[25] = 0x8000;
  // After the a, 25 waits in the sub-network too, until Q's closing.
  net_.flags[23] = 0x20;
  net_.elements[25] = 20;
  net_.partners[25] = 22;
  // Rule 1: one element, the a (22, slot 0); its final 10 back-links to 22.
  net_.elements[22] = 0;
  net_.slots[22] = 0;
  net_.elements[10] = 1;
  net_.back_links[10] = 22;
  net_.partners[20] = 10;
  net_.starts[1].state[0] = 20;
  net_.rules[1].binding_count = 1;
  net_.install();
  const struct {
    const char* what;
    std::vector<int32_t> values;
    int32_t start, end, level;
  } cases[] = {
      //                       0  1  2  3   4   5   6   7
      {"a child of Q", {P, Q, A, -1, -1, -1}, 2, 3, 0},
      {"below a child of Q", {P, Q, X, A, -1, -1, -1, -1}, 3, 4, 1},
      {"after a child of Q", {P, Q, X, -1, A, -1, -1, -1}, 4, 5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_search_store();
    ASSERT_EQ(init_search_store(), 1);
    tree(c.values);
    scan({20});
    ASSERT_EQ(found_, 1);
    int16_t found[16] = {1};
    int32_t cursors[16] = {cursor_};
    const int32_t candidates[1] = {1};
    int32_t out[1] = {}, count = 0;
    select_rule_matches(candidates, out, 1, &count, found, cursors, 1);
    ASSERT_EQ(count, 1);
    ASSERT_EQ(restore_tree_match_rows(), 7);
    const MatchCopy& m = selection.rewrite;
    EXPECT_EQ(m.bindings[0].handle, A);
    EXPECT_EQ(m.bindings[0].aux, c.level);
    EXPECT_EQ(m.rows[0][0].start, c.start);
    EXPECT_EQ(m.rows[0][0].end, c.end);
  }
}

TEST_F(RecogniserTest, ConditionsRunAsTheUnitsConditionCode) {
  // Without a hook the conditions run the unit's code through the tree
  // grammar's rule lists: condition 1 is constantly true, condition 2
  // constantly false.
  fixture::Assembler cond(1);
  const int32_t truth = cond.begin_code();
  cond.push_literal(fixture::truth_cell(true));
  cond.op("OP_END_CONDITION");
  const int32_t falsity = cond.begin_code();
  cond.push_literal(fixture::truth_cell(false));
  cond.op("OP_END_CONDITION");
  const std::vector<int32_t> code = cond.words();
  std::vector<ValueCell> cells(cond.constant_cells().size());
  for (size_t i = 0; i < cells.size(); ++i) std::memcpy(cells[i].bytes, cond.constant_cells()[i].data(), 32);
  reset_interpreter();
  const auto char_width = tables.char_width;
  const auto max_text_length = tables.max_text_length;
  tables.char_width = 1;
  tables.max_text_length = 64;
  std::string heap(512, '\0');
  run.buffers.vm_str_heap = heap.data();
  run.buffers.str_heap_capacity = 64;
  recogniser_config.eval_condition = nullptr;
  net_.code_positions = {0, truth, falsity, 0};
  const struct {
    int32_t b_arc;
    int16_t found;
  } cases[] = {{1, 1}, {2, 0}};
  for (const auto& c : cases) {
    net_.arcs[14] = c.b_arc;
    net_.install();
    tree_grammar_unit.condition_code = {code.data(), static_cast<int32_t>(code.size())};
    tree_grammar_unit.constant_cells = {cells.data(), static_cast<int32_t>(cells.size())};
    reset_condition_cache();
    ASSERT_TRUE(set_condition_cache_dimensions(cache_info(1, 0, 0)));
    tree({P, A, -1, B, -1, -1});
    scan({30});
    EXPECT_EQ(found_, c.found);
    EXPECT_EQ(get_condition_cache_cell(get_node_record(B)->condition_row, c.b_arc),
              c.b_arc == 1 ? kConditionTrue : kConditionFalse);
  }
  run.buffers.vm_str_heap = nullptr;
  run.buffers.str_heap_capacity = 0;
  tables.char_width = char_width;
  tables.max_text_length = max_text_length;
  reset_interpreter();
}

// A message table in which message n reads "M<n>\n".
void install_messages() {
  static std::vector<std::string> texts;
  static std::vector<const char*> pointers;
  static std::vector<int32_t> lengths;
  texts.clear();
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

using RecogniserDeathTest = RecogniserTest;

// 24577 start states each lead to a state that reaches a final at the
// closing of the node: one more final than the recogniser's list holds at a
// position. Dropping one would lose a match unseen; the run stops instead.
TEST_F(RecogniserDeathTest, ANetworkBeyondTheRecognisersCapacityStopsTheRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr int32_t kStarts = kRecogniserListWords + 1;
  constexpr int32_t kStates = 100 + 2 * kStarts + 2;
  std::vector<int32_t> targets(kStates, 0), zeros(kStates, 0);
  std::vector<uint16_t> flags(kStates, 0);
  std::vector<int32_t> starts;
  for (int32_t i = 0; i < kStarts; ++i) {
    const int32_t s = 100 + 2 * i;  // even: consumes the node
    starts.push_back(s);
    targets[s] = s + 1;
    targets[s + 1] = 10;
    flags[s + 1] = 0x8000;  // at the closing: the final 10
  }
  auto run_scan = [&]() {
    install_messages();
    TreeGrammarUnitState& u = tree_grammar_unit;
    u.state_targets = {targets.data(), kStates};
    u.state_flags = {flags.data(), kStates};
    u.state_flags2 = {flags.data(), 0};
    for (UnitSpan<int32_t>* t : {&u.state_arc_conditions, &u.state_conditions, &u.state_max_counts,
                                 &u.state_elements, &u.state_back_links, &u.state_partners,
                                 &u.state_close_states}) {
      *t = {zeros.data(), kStates};
    }
    tree({P, -1});
    scan(starts);
  };
  EXPECT_EXIT(
      {
        run_scan();
        std::exit(0);
      },
      ::testing::ExitedWithCode(255), "M110");
}

}  // namespace
}  // namespace korv
