#include "engines/tree_grammar/match_selection.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "engines/condition_cache.h"
#include "engines/tree_grammar/search_store.h"
#include "forest/tree_store.h"
#include "runtime/run_state.h"
#include "units/tree_grammar_unit.h"

namespace korv {
namespace {

// One recorded position: a node (value > 0) or a closing (value -1), the
// states recorded there and, for a closing, its finals and links.
struct Entry {
  int32_t value;
  int32_t position;
  std::vector<int32_t> states = {};
  std::vector<int32_t> finals = {};
  int32_t inner_link = 0;
  int32_t level_link = 0;
  std::vector<int32_t> inner_finals = {};
  std::vector<int32_t> level_finals = {};
  std::vector<int32_t> continuations = {};
  std::vector<int32_t> waiting = {};
  std::vector<int32_t> waiting_lists = {};
};

// The network of the tests. Pattern "a b" (states 11, 12, final 10) and
// pattern "a" (state 21, final 20); start states 30 and 31 lead to them.
//   state  element  back link  binding slot
//   10     2        12         -
//   11     0        -          0
//   12     1        11         1
//   20     1        21         -
//   21     0        -          0
struct Network {
  static constexpr int32_t kStates = 40;
  std::vector<int32_t> elements = std::vector<int32_t>(kStates, 0);
  std::vector<int32_t> back_links = std::vector<int32_t>(kStates, 0);
  std::vector<int32_t> partners = std::vector<int32_t>(kStates, 0);
  std::vector<int32_t> arcs = std::vector<int32_t>(kStates, 0);
  std::vector<int16_t> slots = std::vector<int16_t>(kStates, -1);
  std::vector<uint16_t> flags = std::vector<uint16_t>(kStates, 0);
  std::vector<uint16_t> flags2 = std::vector<uint16_t>(kStates, 0);
  std::vector<int32_t> path_lists = {0};
  std::vector<int32_t> code_positions = std::vector<int32_t>(10, 0);
  std::vector<GrammarRule> rules;
  std::vector<RuleStartStates> starts;

  Network() {
    elements[10] = 2;
    back_links[10] = 12;
    elements[12] = 1;
    back_links[12] = 11;
    slots[11] = 0;
    slots[12] = 1;
    elements[20] = 1;
    back_links[20] = 21;
    slots[21] = 0;
    partners[30] = 10;
    partners[31] = 20;
    for (int i = 1; i < 10; ++i) code_positions[i] = 100 * i;
    rules.resize(4);
    starts.resize(4);
  }
  // Rule r uses start state s on each of the trees given.
  void rule(int32_t r, int32_t item, int16_t bindings, int32_t s, std::vector<int> trees, int32_t condition = 0) {
    rules[r] = GrammarRule{0, item, condition, bindings};
    for (int t : trees) starts[r].state[t] = s;
  }
  void install() {
    TreeGrammarUnitState& u = tree_grammar_unit;
    u = TreeGrammarUnitState{};
    u.loaded = true;
    u.state_elements = {elements.data(), kStates};
    u.state_back_links = {back_links.data(), kStates};
    u.state_partners = {partners.data(), kStates};
    u.state_arc_conditions = {arcs.data(), kStates};
    u.state_binding_slots = {slots.data(), kStates};
    u.state_flags = {flags.data(), kStates};
    u.state_flags2 = {flags2.data(), kStates};
    u.path_lists = {path_lists.data(), static_cast<int32_t>(path_lists.size())};
    u.condition_code_positions = {code_positions.data(), static_cast<int32_t>(code_positions.size())};
    u.rules = {rules.data(), static_cast<int32_t>(rules.size())};
    u.rule_start_states = {starts.data(), static_cast<int32_t>(starts.size())};
  }
};

// Conditions of the tests: code position 100 x c is true unless listed.
std::map<int32_t, bool> condition_outcomes;
std::vector<std::vector<int32_t>> condition_bindings;
uint8_t fake_condition(int32_t code_pos, VarDesc* bindings, int32_t count) {
  std::vector<int32_t> handles;
  for (int32_t i = 0; i < count; ++i) handles.push_back(bindings[i].handle);
  condition_bindings.push_back(handles);
  auto it = condition_outcomes.find(code_pos);
  return it == condition_outcomes.end() || it->second ? 0xFF : 0;
}

// P(a b) on a tree: nodes first + 0 ... first + 2 at positions base ...
std::vector<Entry> group(int32_t first, int32_t base, int32_t final_state, int32_t level_link = 0) {
  std::vector<Entry> e = {
      {first, base},
      {first + 1, base + 1, {11, 21}},
      {-1, base + 2},
      {first + 2, base + 3, {12}},
      {-1, base + 4},
      {-1, base + 5, {}, {final_state}},
  };
  if (level_link != 0) {
    e.back().level_link = level_link;
    e.back().level_finals = {final_state};
  }
  return e;
}

class MatchSelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_search_store();
    reset_match_selection();
    reset_tree_store();
    ASSERT_EQ(init_tree_store(), 1);
    ASSERT_EQ(init_search_store(), 1);
    selection.config.eval_condition = fake_condition;
    condition_outcomes.clear();
    condition_bindings.clear();
    run.forest = ForestHeader{};
    run.forest.sequence_count = 1;
    for (int t = 0; t < 16; ++t) found_[t] = 1;
  }
  void TearDown() override {
    reset_search_store();
    reset_match_selection();
    reset_tree_store();
    reset_condition_cache();
    tree_grammar_unit = TreeGrammarUnitState{};
    run.forest = ForestHeader{};
  }

  // Records a tree's positions after its empty node 1: entry i is search
  // node i + 2. Returns the stream's end.
  int32_t record_tree(int16_t tree, const std::vector<Entry>& entries) {
    int16_t kind = 0;
    open_search_node_stream(tree, &kind);
    for (const Entry& e : entries) {
      SearchNodeContent c;
      const std::vector<int32_t>* lists[kSearchNodeLists] = {};
      lists[NODE_STATES] = &e.states;
      lists[NODE_FINALS] = &e.finals;
      lists[NODE_INNER_FINALS] = &e.inner_finals;
      lists[NODE_LEVEL_FINALS] = &e.level_finals;
      lists[NODE_CONTINUATIONS] = &e.continuations;
      lists[NODE_WAITING] = &e.waiting;
      lists[NODE_WAITING_LISTS] = &e.waiting_lists;
      for (int k = 0; k < kSearchNodeLists; ++k) {
        if (lists[k] == nullptr) continue;
        c.lists[k] = lists[k]->data();
        c.counts[k] = static_cast<int32_t>(lists[k]->size());
      }
      c.record.value = e.value;
      c.record.position = e.position;
      c.record.previous = search_state.node_cursor - 1;
      c.record.inner_link = e.inner_link;
      c.record.level_link = e.level_link;
      save_recogniser_node(c);
    }
    cursors_[tree] = search_state.node_cursor;
    return cursors_[tree];
  }

  int32_t select(std::vector<int32_t> candidates, int16_t mode) {
    out_.assign(candidates.size() + 1, -1);
    int32_t count = -1;
    select_rule_matches(candidates.data(), out_.data(), static_cast<int32_t>(candidates.size()), &count, found_,
                        cursors_, mode);
    return count;
  }

  // The match records below the stack-2 cursor, newest first, up to the end marker.
  std::vector<MatchCopy*> pop_records() {
    std::vector<MatchCopy*> records;
    records_.clear();
    for (int guard = 0; guard < 20; ++guard) {
      if (restore_tree_match_rows() == 0) break;
      records_.push_back(std::make_unique<MatchCopy>(selection.rewrite));
      records.push_back(records_.back().get());
    }
    return records;
  }

  Network net_;
  int16_t found_[16] = {};
  int32_t cursors_[16] = {};
  std::vector<int32_t> out_;
  std::vector<std::unique_ptr<MatchCopy>> records_;
};

TEST_F(MatchSelectionTest, OneMatchGivesItsRowsAndBindings) {
  net_.rule(1, 77, 2, 30, {0});
  net_.install();
  // Q(x) P(a b c): the pattern ends before the last child c.
  std::vector<Entry> tree = {{200, 0}, {201, 1, {11}}, {-1, 2}, {-1, 3},
                             {101, 4}, {102, 5, {11}}, {-1, 6}, {103, 7, {12}}, {-1, 8},
                             {104, 9}, {-1, 10}, {-1, 11, {}, {10}}};
  record_tree(0, tree);
  put_node_record(103, 0, 0, 150);  // b has a newer version
  EXPECT_EQ(select({1}, 0), 1);
  EXPECT_EQ(out_[0], 1);
  EXPECT_EQ(search_state.stack_cursors[2], 40);  // only the end marker

  EXPECT_EQ(select({1}, 1), 1);
  const auto records = pop_records();
  ASSERT_EQ(records.size(), 1u);
  const MatchCopy& m = *records[0];
  EXPECT_EQ(m.header.item, 77);
  EXPECT_EQ(m.header.binding_count, 2);
  EXPECT_EQ(m.header.row_count[0], 2);
  EXPECT_EQ(m.rows[0][0].start, 5);
  EXPECT_EQ(m.rows[0][0].end, 6);
  EXPECT_EQ(m.rows[0][1].start, 7);
  EXPECT_EQ(m.rows[0][1].end, 8);
  EXPECT_EQ(m.bindings[0].handle, 102);
  EXPECT_EQ(m.bindings[1].handle, 150);
  EXPECT_EQ(m.bindings[1].sequence_pos, 7);
  EXPECT_EQ(search_state.stack_cursors[2], 0);
}

// The ways a node's search node holds the state of b (12).
TEST_F(MatchSelectionTest, ANodeHoldsAStateDirectlyOrThroughAListReference) {
  struct Case {
    const char* what;
    void (*set)(Entry&);
    int32_t matches;
  };
  const Case cases[] = {
      {"list reference", [](Entry& e) { e.states = {7, -2}; e.continuations = {5, 0, 12, 1, 1}; }, 1},
      {"waiting state", [](Entry& e) { e.states = {}; e.waiting = {12}; }, 1},
      {"waiting-list reference", [](Entry& e) { e.states = {}; e.waiting = {0}; e.waiting_lists = {12, 0}; }, 1},
      {"reference to another state", [](Entry& e) { e.states = {-1}; e.continuations = {5, 11, 12}; }, 0},
      {"reference past the lists", [](Entry& e) { e.states = {-9}; e.continuations = {12}; }, 0},
  };
  net_.rule(1, 77, 2, 30, {0});
  net_.install();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(init_search_store(), 1);
    std::vector<Entry> tree = group(101, 0, 10);
    c.set(tree[3]);
    record_tree(0, tree);
    EXPECT_EQ(select({1}, 0), c.matches);
  }
}

TEST_F(MatchSelectionTest, RulesThatAreNeverJoined) {
  net_.rule(1, 77, 2, 30, {0});
  net_.rule(2, 78, 2, 30, {1});  // tree 1 reached no final state
  net_.install();
  record_tree(0, group(101, 0, 10));
  record_tree(1, group(301, 0, 10));
  run.forest.sequence_count = 2;
  found_[1] = 0;
  EXPECT_EQ(select({2}, 1), 0);
  EXPECT_EQ(select({1, 2}, 0), 1);
  EXPECT_EQ(out_[0], 1);
  // No candidate: only the end marker.
  EXPECT_EQ(select({}, 1), 0);
  EXPECT_EQ(search_state.stack_cursors[2], 40);
  EXPECT_TRUE(pop_records().empty());
  // An empty tree in the forest stops every rule, whatever trees it uses.
  run.forest.sequence_count = 3;
  cursors_[2] = 0;
  EXPECT_EQ(select({1}, 1), 0);
  EXPECT_EQ(select({1}, 0), 0);
}

TEST_F(MatchSelectionTest, BrokenNetworkEntriesDropThePath) {
  struct Case {
    const char* what;
    void (*spoil)(Network&);
  };
  const Case cases[] = {
      {"binding slot past the rule's", [](Network& n) { n.slots[12] = 2; }},
      {"element past the rows", [](Network& n) { n.elements[10] = 300; }},
      {"element out of order", [](Network& n) { n.elements[11] = 1; }},
      {"back link outside the table", [](Network& n) { n.back_links[12] = 5000; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Network net;
    net.rule(1, 77, 2, 30, {0});
    c.spoil(net);
    net.install();
    ASSERT_EQ(init_search_store(), 1);
    record_tree(0, group(101, 0, 10));
    EXPECT_EQ(select({1}, 1), 0);
  }
}

// Rule 2's pattern has three elements and its path passes over element 1
// (35 back-links to 11 directly). Its record must not carry the row that
// rule 1's match, selected just before, left for element 1.
TEST_F(MatchSelectionTest, AnElementThePathPassesOverHasNoRow) {
  net_.rule(1, 77, 2, 30, {0});
  net_.rule(2, 78, 2, 33, {0});
  net_.partners[33] = 36;
  net_.elements[36] = 3;
  net_.back_links[36] = 35;
  net_.elements[35] = 2;
  net_.slots[35] = 1;
  net_.back_links[35] = 11;
  net_.install();
  record_tree(0, {{101, 0}, {102, 1, {11}}, {-1, 2}, {103, 3, {12}}, {-1, 4}, {-1, 5, {}, {10}},
                  {105, 6}, {106, 7, {11}}, {-1, 8}, {107, 9, {35}}, {-1, 10},
                  {-1, 11, {}, {36}, 0, 7, {}, {10}}});
  EXPECT_EQ(select({1, 2}, 1), 2);
  const auto records = pop_records();
  ASSERT_EQ(records.size(), 2u);
  const MatchCopy& m = *records[0];
  EXPECT_EQ(m.header.item, 78);
  EXPECT_EQ(m.header.row_count[0], 3);
  EXPECT_EQ(m.rows[0][0].start, 7);
  EXPECT_EQ(m.rows[0][1].start, 0);
  EXPECT_EQ(m.rows[0][1].end, 0);
  EXPECT_EQ(m.rows[0][2].start, 9);
  EXPECT_EQ(m.rows[0][2].end, 10);
  EXPECT_EQ(records[1]->rows[0][1].start, 3) << "rule 1's own rows";
}

TEST_F(MatchSelectionTest, ConditionsDecideTheJoin) {
  net_.rule(1, 77, 2, 30, {0}, 3);
  net_.arcs[10] = 4;  // the final state's own condition
  net_.install();
  record_tree(0, group(101, 0, 10));
  EXPECT_EQ(select({1}, 0), 1);
  ASSERT_EQ(condition_bindings.size(), 2u);  // the final state's, then the rule's
  EXPECT_EQ(condition_bindings[1], (std::vector<int32_t>{102, 103}));
  condition_outcomes[300] = false;
  EXPECT_EQ(select({1}, 0), 0);
  condition_outcomes[300] = true;
  condition_outcomes[400] = false;
  EXPECT_EQ(select({1}, 1), 0);
}

TEST_F(MatchSelectionTest, ArcConditionsAreReadFromTheConditionCache) {
  net_.rule(1, 77, 2, 30, {0});
  net_.arcs[12] = 5;  // column 5: byte 1, bits 5-4
  net_.install();
  record_tree(0, group(101, 0, 10));
  put_node_record(103, 0, 3, 0);  // b's cache row 3
  UnitInfo info;
  info.condition_cache_words[COND_CACHE_ROW_BYTES] = 4;
  ASSERT_TRUE(start_condition_cache(info));
  EXPECT_EQ(select({1}, 0), 0);  // unknown is not true
  *condition_cache_byte(3 * 4 + 1) = 0x10;
  EXPECT_EQ(select({1}, 0), 1);
  *condition_cache_byte(3 * 4 + 1) = 0x20;  // false
  EXPECT_EQ(select({1}, 0), 0);
}

// Tree 0 holds two occurrences, the first of which binds slot 0 to a node
// that tree 1 cannot agree with: the join goes back to tree 0's next one.
TEST_F(MatchSelectionTest, TheJoinBacktracksToThePreviousTreesNextOccurrence) {
  net_.rule(1, 77, 1, 31, {0, 1});
  net_.install();
  std::vector<Entry> t0 = group(101, 0, 20);  // a = 102: search nodes 2-7
  std::vector<Entry> later = group(105, 6, 20, 7);
  t0.insert(t0.end(), later.begin(), later.end());  // a = 106, linked to the first
  record_tree(0, t0);
  // The walk meets the later occurrence first.
  std::vector<Entry> t1 = {{300, 4}, {102, 5, {21}}, {-1, 6}, {-1, 7, {}, {20}}};
  record_tree(1, t1);
  run.forest.sequence_count = 2;
  EXPECT_EQ(select({1}, 1), 1);
  const auto records = pop_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]->bindings[0].handle, 102);
  EXPECT_EQ(records[0]->rows[0][0].start, 1);
  EXPECT_EQ(records[0]->rows[1][0].start, 5);
  EXPECT_EQ(records[0]->rows[1][0].end, 6);
  EXPECT_EQ(records[0]->header.row_count[1], 1);
}

// The final state of "a b" is reached from two states (a path list, or a
// chain of links in the path-list table): the first path binds slot 0 to b,
// which tree 1 refuses; the join takes tree 0's second path, which binds
// slot 0 to a.
TEST_F(MatchSelectionTest, ChoicePointsOfferEveryPredecessorPath) {
  const struct {
    const char* what;
    uint16_t flags2;
    std::vector<int32_t> path_lists;
    int32_t matches;
  } cases[] = {
      {"path list {L, states}", 0x4000, {0, 3, 13, 12}, 1},
      {"chain of {state, next} links", 0x800, {0, 13, 3, 12, 0}, 1},
      {"path list that names no state past its end", 0x4000, {0, 9, 13}, 0},
      {"chain that ends outside the table", 0x800, {0, 13, 9}, 0},
      {"chain that loops back", 0x800, {0, 13, 1}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Network net;
    net.rule(1, 77, 2, 30, {0});
    net.starts[1].state[1] = 31;
    net.flags2[10] = c.flags2;
    net.back_links[10] = 1;
    net.path_lists = c.path_lists;
    net.elements[13] = 1;
    net.back_links[13] = 11;
    net.slots[13] = 1;
    net.install();
    ASSERT_EQ(init_search_store(), 1);
    record_tree(0, {{101, 0}, {102, 1, {11}}, {-1, 2}, {103, 3, {12, 11}}, {-1, 4}, {104, 5, {13}}, {-1, 6},
                    {-1, 7, {}, {10}}});
    record_tree(1, {{300, 0}, {102, 1, {21}}, {-1, 2}, {-1, 3, {}, {20}}});
    run.forest.sequence_count = 2;
    set_search_stream_cursor(1, 12);  // what lies on stack 1 stays
    EXPECT_EQ(select({1}, 1), c.matches);
    int32_t stack1 = 0;
    get_search_stream_cursor(1, &stack1);
    EXPECT_EQ(stack1, 12);
    const auto records = pop_records();
    ASSERT_EQ(records.size(), static_cast<size_t>(c.matches));
    if (c.matches == 0) continue;
    EXPECT_EQ(records[0]->bindings[0].handle, 102);
    EXPECT_EQ(records[0]->bindings[1].handle, 103);
    EXPECT_EQ(records[0]->rows[0][0].start, 1);
    EXPECT_EQ(records[0]->rows[0][1].start, 3);
    EXPECT_EQ(records[0]->rows[1][0].start, 1);
  }
}

TEST_F(MatchSelectionTest, InnerLinksLeadToNestedOccurrences) {
  net_.rule(1, 77, 2, 30, {0});
  net_.install();
  // R(P(a b)): R's closing (node 9) holds the final only through its inner link.
  std::vector<Entry> tree = {{100, 0}};
  for (const Entry& e : group(101, 1, 10)) tree.push_back(e);
  tree.push_back({-1, 7, {}, {}, 8, 0, {10}, {}});
  record_tree(0, tree);
  EXPECT_EQ(select({1}, 1), 1);
  const auto records = pop_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]->rows[0][0].start, 2);
}

// In mode 1 each match marks its search nodes: tree 1's single occurrence
// joins only once although tree 0 has two.
TEST_F(MatchSelectionTest, MatchesOfEveryMatchModeShareNoSearchNode) {
  net_.rule(1, 77, 0, 31, {0});
  net_.rule(2, 78, 0, 31, {0, 1});
  net_.slots[21] = -1;  // the trees bind nothing, so no binding keeps them apart
  net_.install();
  std::vector<Entry> t0 = group(101, 0, 20);
  std::vector<Entry> later = group(105, 6, 20, 7);
  t0.insert(t0.end(), later.begin(), later.end());
  record_tree(0, t0);
  record_tree(1, {{300, 0}, {301, 1, {21}}, {-1, 2}, {-1, 3, {}, {20}}});
  run.forest.sequence_count = 2;
  EXPECT_EQ(select({1}, 1), 2);
  auto records = pop_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]->rows[0][0].start, 1);  // the second found, on top
  EXPECT_EQ(records[1]->rows[0][0].start, 7);
  // Marks stay for the cycle: a second selection finds nothing left on tree 0.
  EXPECT_EQ(select({1}, 1), 0);

  ASSERT_EQ(init_search_store(), 1);
  record_tree(0, t0);
  record_tree(1, {{300, 0}, {301, 1, {21}}, {-1, 2}, {-1, 3, {}, {20}}});
  EXPECT_EQ(select({2}, 1), 1);
  EXPECT_EQ(select({2}, 0), 1);  // mode 0 does not look at marks
}

// Pattern "a" inside a group node G: G(a) at positions base ... base + 3,
// its closing holding final 20 (and, with a level link, 20 reachable there).
std::vector<Entry> single(int32_t first, int32_t base, int32_t level_link = 0) {
  std::vector<Entry> e = {{first, base}, {first + 1, base + 1, {21}}, {-1, base + 2}, {-1, base + 3, {}, {20}}};
  if (level_link != 0) {
    e.back().level_link = level_link;
    e.back().level_finals = {20};
  }
  return e;
}

// R(G1(a) S(G2(a) G3(a)) G4(a)): every match of mode 1 goes on from the
// closing of the one before, at the depth it was found at, so the walk
// still climbs back out of S to reach G1.
TEST_F(MatchSelectionTest, EveryOccurrenceOnEveryLevelIsSelectedOnceInWalkOrder) {
  net_.rule(1, 77, 1, 31, {0});
  net_.install();
  std::vector<Entry> tree = {{100, 0}};
  auto add = [&tree](const std::vector<Entry>& part) { tree.insert(tree.end(), part.begin(), part.end()); };
  add(single(110, 1));             // G1: search nodes 3-6
  tree.push_back({120, 5});        // S: 7
  add(single(130, 6));             // G2: 8-11
  add(single(140, 10, 11));        // G3: 12-15
  tree.push_back({-1, 14, {}, {}, 15, 6, {20}, {20}});  // S's closing: 16
  add(single(150, 15, 16));        // G4: 17-20
  tree.push_back({-1, 19, {}, {}, 20, 0, {20}, {}});    // R's closing: 21
  record_tree(0, tree);
  int32_t stack3 = 0;
  get_search_stream_cursor(3, &stack3);
  EXPECT_EQ(select({1}, 1), 4);
  int32_t after = -1;
  get_search_stream_cursor(3, &after);
  EXPECT_EQ(after, stack3);
  const auto records = pop_records();
  std::vector<int32_t> bound;
  for (const MatchCopy* m : records) bound.push_back(m->bindings[0].handle);
  EXPECT_EQ(bound, (std::vector<int32_t>{111, 131, 141, 151})) << "newest record first";
  EXPECT_EQ(select({1}, 1), 0) << "all four are marked";
}

// The final state's condition is false the first time it runs: the later
// occurrence fails and the earlier one is taken. The next match starts the
// walk again from the stream's end, so the later occurrence is tried again
// with its condition run again, and is taken this time.
TEST_F(MatchSelectionTest, AnOccurrenceWhoseConditionFailedIsTriedAgainAfterTheNextMatch) {
  static int runs = 0;
  runs = 0;
  selection.config.eval_condition = [](int32_t, VarDesc* bindings, int32_t) -> uint8_t {
    condition_bindings.push_back({bindings[0].handle});
    return ++runs == 1 ? 0 : 0xFF;
  };
  net_.rule(1, 77, 1, 31, {0});
  net_.arcs[20] = 4;
  net_.install();
  std::vector<Entry> tree = single(101, 0);
  const std::vector<Entry> later = single(105, 4, 5);
  tree.insert(tree.end(), later.begin(), later.end());
  record_tree(0, tree);
  EXPECT_EQ(select({1}, 1), 2);
  EXPECT_EQ(condition_bindings, (std::vector<std::vector<int32_t>>{{106}, {102}, {106}}));
  const auto records = pop_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]->bindings[0].handle, 106);
  EXPECT_EQ(records[1]->bindings[0].handle, 102);
}

TEST_F(MatchSelectionTest, MatchRecordsKeepTheirRowsWhenPushedAgain) {
  MatchCopy& w = selection.working;
  w.header.item = 5;
  w.header.binding_count = 2;
  w.header.row_count[0] = 3;
  w.header.row_count[15] = 256;
  for (int i = 0; i < 256; ++i) w.rows[15][i] = MatchRow{i, i + 1000};
  w.rows[0][2] = MatchRow{7, 8};
  w.bindings[1] = VarDesc{44, 1, 9};
  save_tree_match_rows();
  const int32_t top = search_state.stack_cursors[2];
  EXPECT_EQ(top, 3 * 8 + 256 * 8 + 24 + 40);
  ASSERT_EQ(restore_tree_match_rows(), 5);
  EXPECT_EQ(search_state.stack_cursors[2], 0);
  MatchCopy& r = selection.rewrite;
  EXPECT_EQ(r.rows[0][2].end, 8);
  EXPECT_EQ(r.rows[15][255].end, 1255);
  EXPECT_EQ(r.bindings[1].sequence_pos, 9);
  r.rows[0][2].end = 99;
  save_tree_match_rows_keep_cursor();
  EXPECT_EQ(search_state.stack_cursors[2], 0);
  set_search_stream_cursor(2, top);
  ASSERT_EQ(restore_tree_match_rows(), 5);
  EXPECT_EQ(selection.rewrite.rows[0][2].end, 99);
  // An empty stack reads as the end marker.
  EXPECT_EQ(restore_tree_match_rows(), 0);
}

}  // namespace
}  // namespace korv
