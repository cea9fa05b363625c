/*
 * Tests moving a forest from one step's node layout to the same or another step's, along with the
 * numbering pass and the tree comparison. The fixture loads a small application of five steps, and
 * ForestWriter fills the tree store through global state (run.forest, tree_state, node_state,
 * key_table), which the code under test reads and changes in place. A test writes nodes, values,
 * trees and keys, calls finish() to record the tops, runs the call, and compares the result with
 * positions computed from the new step's width. Because that state is global, SetUp and TearDown
 * reset it around each test, and the table-driven tests that change the forest rebuild it for each
 * case.
 */
#include "forest/relayout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "forest/dump_fixture.h"
#include "forest/key_table.h"
#include "forest/nodes.h"
#include "forest/tree_store.h"
#include "runtime/app_file.h"
#include "runtime/dictionary.h"
#include "runtime/dictionary_fixture.h"
#include "runtime/forest_header.h"
#include "runtime/run_state.h"
#include "runtime/template_table.h"
#include "support/app_builder.h"

namespace korv {
namespace {

using Words = std::vector<int32_t>;

// Steps of the test application. Attribute definitions 1 A, 2 B, 3 C, 4 D,
// 5 E; the number after an attribute is its reference capacity.
//   1 FIRST   A 0, B 2, C 0          (templates: entries 1 and 2, both row 1)
//   2 SECOND  D 0, C 0, B 1, E 3     (A dropped, D and E new)
//   3 THIRD   B 3, C 1               (more reference words than FIRST keeps)
//   4 WIDE    B 9                    (a capacity beyond the 8 words of a set)
//   5 BROKEN  two attributes whose slots lie outside the slot table
enum Step : int16_t { FIRST = 1, SECOND, THIRD, WIDE, BROKEN };
// Entry 0 of the step list is an empty placeholder and is not counted, so valid steps are 1 to 5
// and kStepCount + 1 is the first number beyond the table.
constexpr int16_t kStepCount = 5;

// Template sets of FIRST's row 1: set 1 is B's (reference words), set 2 A's.
constexpr int32_t kTemplateRefSet = 1;
constexpr int32_t kTemplateDataSet = 2;

// Extends the standard application with the dictionary and templates that the tests rely on. Entry
// 0 of the steps, slots and attribute definitions is left empty, so a position in each list is
// also the number the others refer to it by.
fixture::AppBuilder relayout_application(const std::string& dir) {
  fixture::AppBuilder app = fixture::standard_application(dir);
  fixture::DictionarySpec d;
  auto step = [](const char* name, int16_t first, int16_t count) {
    fixture::StepSpec s;
    s.name = name;
    s.first_slot = first;
    // The last slot is inclusive: THIRD starts at slot 8 with 2 attributes and so ends at slot 9.
    s.last_slot = static_cast<int16_t>(first + count - 1);
    s.attribute_count = count;
    return s;
  };
  fixture::StepSpec first = step("FIRST", 1, 3);
  first.first_template = 1;
  first.last_template = 2;
  // BROKEN names slots 50 and 51 while the slot list ends at 10. SetUp still expects the
  // dictionary to load, so it is the relayout that has to reject this step.
  d.steps = {{}, first, step("SECOND", 4, 4), step("THIRD", 8, 2), step("WIDE", 10, 1),
             step("BROKEN", 50, 2)};
  // Each pair is an attribute definition and its reference capacity, and a step's attributes are
  // numbered from 0 in slot order. SECOND covers slots 4 to 7, so its B, the pair {2, 1}, is
  // attribute 2, whereas in FIRST B is attribute 1.
  d.slots = {{}, {1, 0}, {2, 2}, {3, 0}, {4, 0}, {3, 0}, {2, 1}, {5, 3}, {2, 3}, {3, 1}, {2, 9}};
  d.attribute_defs = {{}, {"A", 0, 0}, {"B", 0, 0}, {"C", 0, 0}, {"D", 0, 0}, {"E", 0, 0}};
  app.dictionary = d;

  fixture::TemplateSpec t;
  // Entries 1 and 2 share row 1, so code that walks the entries meets the same cells and sets
  // twice.
  t.index_rows = {0, 1, 1};
  t.cells.resize(6);      // row 0 (cells 0-2) is no template; row 1 is cells 3-5
  // A row has one cell for each attribute of FIRST: cell 3 is A, cell 4 is B and cell 5, which
  // stays empty, is C.
  t.cells[3].set_index = kTemplateDataSet;
  t.cells[4].set_index = kTemplateRefSet;
  t.sets.resize(3);
  t.sets[kTemplateDataSet][0] = 0x55;
  t.chunks.resize(1);
  app.templates = t;
  return app;
}

// All three areas start on a page boundary. The test with late values depends on this: kSetBase
// plus one page of sets is exactly the first set of the following page.
constexpr int32_t kNodeBase = 2 * kNodeRecordsPerPage;
constexpr int32_t kSetBase = 2 * kTreeSetsPerPage;
constexpr int32_t kChunkBase = 2 * kStringChunksPerPage;

// Writes a forest straight into the tree store, the way the engines leave
// one: nodes from the working-area base on, each set and string of its own.
class ForestWriter {
 public:
  // The width is the attribute count of the step whose layout is written; a node takes one record
  // for itself and one cell for each attribute. FIRST has 3 attributes, so its nodes lie 4 records
  // apart.
  explicit ForestWriter(int32_t width) : width_(width) {}

  // Clears the node record and its cells, so a fresh node has no set, no text and no newer
  // version. top_ is the first free record, not the last used one.
  int32_t node() {
    const int32_t n = top_;
    for (int32_t r = 0; r <= width_; ++r) put_node_record(n + r, 0, 0, 0);
    top_ += width_ + 1;
    return n;
  }
  // Gives the cell a new set instead of changing the one it has, so a version that shares the old
  // set is not affected. Words not given are zero, and the list must not be longer than the words
  // of a ValueSet.
  void set(int32_t node, int32_t a, const Words& words) {
    ValueSet v{};
    for (size_t w = 0; w < words.size(); ++w) v.words[w] = static_cast<uint32_t>(words[w]);
    // Unlike top_, set_top_ and chunk_top_ name the last entry in use, so they are raised before
    // writing.
    set_top_ += 1;
    *get_tree_set_for_write(set_top_) = v;
    get_attribute_cell(node + 1 + a)->set_ref = set_top_;
  }
  // The length is kept in bytes beside the chunk reference, because the chunks alone do not tell
  // where the text ends.
  void text(int32_t node, int32_t a, const std::string& text) {
    chunk_top_ += 1;
    write_tree_chunks(chunk_top_, static_cast<int32_t>(text.size()), text.data());
    AttributeCell* cell = get_attribute_cell(node + 1 + a);
    cell->chunk_ref = chunk_top_;
    cell->length = static_cast<int32_t>(text.size());
    // Together with the step above, a text of n bytes takes n / kStringChunkBytes + 1 chunks. A
    // text that exactly fills its chunks therefore leaves one unused chunk behind it.
    chunk_top_ += static_cast<int32_t>(text.size()) / kStringChunkBytes;
  }
  // A new version of `old`, sharing its cells, as make_node makes one.
  int32_t version(int32_t old) {
    // The cells are copied by value, so both versions point at the same sets and chunks until
    // set() or text() gives one of them its own. The old node stays in place and only gains the
    // link to the new one.
    const int32_t n = node();
    for (int32_t a = 0; a < width_; ++a) *get_attribute_cell(n + 1 + a) = *get_attribute_cell(old + 1 + a);
    get_node_record(old)->next_version = n;
    return n;
  }
  // Writes the entries from position `first` on, where a node's record number opens the node and
  // -1 closes it. It moves the selected sequence and value_register, so a test that checks those
  // has to set them afterwards. It uses none of the writer's own tops and can run after finish().
  void tree(int16_t i, const Words& entries, int32_t first = 1) {
    select_sequence(i, first);
    for (int32_t v : entries) {
      tree_state.value_register = v;
      write_sequence_value();
    }
    // Both ends of the span are inclusive: seven entries from position 4 give 4 to 10.
    run.forest.sequence_table[i] = {first, first + static_cast<int32_t>(entries.size()) - 1};
    // The count only grows here, so rewriting tree 0 of a larger forest does not drop the other
    // trees.
    if (run.forest.sequence_count <= i) run.forest.sequence_count = static_cast<int16_t>(i + 1);
  }
  // Keys have to be added before finish(), which takes the key count into base_tops[3].
  void key(const std::string& key, int32_t node) {
    const char* stored = nullptr;
    KeyEntry* entry = intern_key(key.data(), static_cast<int32_t>(key.size()), &stored);
    ASSERT_NE(entry, nullptr);
    entry->node = node;
  }
  // The tops as an analysis or a load leaves them.
  void finish() {
    // base_tops describe the stored forest and node_state what is in use now. They start out
    // equal, and a test that wants them to differ adds nodes after this call.
    run.forest.base_tops[0] = top_;
    run.forest.base_tops[1] = set_top_;
    run.forest.base_tops[2] = chunk_top_;
    run.forest.base_tops[3] = key_table.key_count;
    node_state.node_top = top_;
    node_state.scratch_row_end = top_;
    node_state.set_top = set_top_;
    node_state.chunk_top = chunk_top_;
  }
  int32_t top() const { return top_; }

 private:
  int32_t width_;
  int32_t top_ = kNodeBase;
  int32_t set_top_ = kSetBase;
  int32_t chunk_top_ = kChunkBase;
};

class RelayoutTest : public ::testing::Test {
 protected:
  // The order matters: load_template_table takes the counts that load_dictionary filled, and the
  // area bases are set before init_tree_store runs.
  void SetUp() override {
    reset_tree_store();
    reset_node_state();
    reset_key_table();
    run.forest = ForestHeader{};
    ASSERT_TRUE(file_.open(relayout_application(file_.dir())));
    DictionaryCounts counts;
    ASSERT_EQ(load_dictionary(&counts), 0);
    ASSERT_EQ(counts.step_count, kStepCount);
    ASSERT_EQ(load_template_table(&counts), 0);
    tree_state.node_area_base = kNodeBase;
    tree_state.set_area_base = kSetBase;
    tree_state.chunk_area_base = kChunkBase;
    ASSERT_EQ(init_tree_store(), 1);
    select_step_values(FIRST);
  }
  void TearDown() override {
    free_template_table();
    free_dictionary();
    reset_tree_store();
    reset_node_state();
    reset_key_table();
    run.forest = ForestHeader{};
    run.step = StepValues{};
  }

  // A new application, store and forest, for one case of a table.
  void fresh() {
    TearDown();
    SetUp();
  }

  // Reads the width from the loaded dictionary, so the expected positions follow the step
  // definitions above.
  static int32_t width(int16_t step) { return dictionary.step_table.at(step)->attribute_count; }
  // Final record of the node numbered k in a step's layout.
  static int32_t placed(int32_t k, int16_t step) { return kNodeBase + (k - 1) * (width(step) + 1); }

  static Words tree(int16_t i) { return dump_test::tree_entries(i); }
  // The set of the node's attribute as words, or {} when the cell has none.
  static Words set_of(int32_t node, int32_t a, int count = 4) {
    // A missing set gives an empty list and a set of zeros gives four zeros, so a test can tell
    // the two apart.
    const int32_t ref = get_attribute_cell(node + 1 + a)->set_ref;
    if (ref == 0) return {};
    const ValueSet v = *get_tree_set(ref);
    Words out;
    for (int w = 0; w < count; ++w) out.push_back(static_cast<int32_t>(v.words[w]));
    return out;
  }
  static std::string text_of(int32_t node, int32_t a) {
    const AttributeCell cell = *get_attribute_cell(node + 1 + a);
    // A length of zero or less gives an empty string, which is how the tests recognize an
    // attribute without a text.
    std::string s(static_cast<size_t>(cell.length > 0 ? cell.length : 0), '\0');
    read_tree_chunks(cell.chunk_ref, cell.length, s.data());
    return s;
  }
  static ValueSet& template_set(int32_t i) { return *template_table.template_sets.at(i); }
  static int32_t key_node(int32_t i) { return get_key_entry(i)->node; }

  // Every node record of the final layout is clean.
  static void expect_clean_nodes(int32_t count, int16_t step) {
    for (int32_t k = 1; k <= count; ++k) {
      // Numbering marks nodes in these same records, so a value left here would look like a number
      // or a version link to the next pass.
      const NodeRecord r = *get_node_record(placed(k, step));
      EXPECT_EQ(r.number, 0) << "node " << k;
      EXPECT_EQ(r.condition_row, 0) << "node " << k;
      EXPECT_EQ(r.next_version, 0) << "node " << k;
    }
  }

  dictionary_test::OpenedApplication file_;
};

TEST_F(RelayoutTest, TreeNodesAreRenumberedInPrefixOrderFromPositionOne) {
  ForestWriter f(width(FIRST));
  // This node takes the first four records, so every kept node has to move down: p from kNodeBase
  // + 4 to kNodeBase, c1 from + 8 to + 4 and c2 from + 12 to + 8.
  f.node();  // a node nothing reaches: dropped
  const int32_t p = f.node(), c1 = f.node(), c2 = f.node();
  f.text(p, 0, "PARENT TEXT LONGER THAN ONE CHUNK");
  f.set(c1, 2, {7});
  f.text(c2, 2, "LEAF");
  // The tree starts at position 4 and its span runs past the root's closer.
  f.tree(0, {p, c1, -1, c2, -1, -1, 12345}, 4);
  f.finish();

  ASSERT_EQ(relayout_forest(FIRST, FIRST, 1, 1), RELAYOUT_OK);

  const int32_t np = placed(1, FIRST), nc1 = placed(2, FIRST), nc2 = placed(3, FIRST);
  EXPECT_EQ(np, kNodeBase);
  EXPECT_EQ(nc1, kNodeBase + 4);
  // The six entries up to the root's closer now start at position 1, and 12345, which came after
  // that closer, is gone.
  EXPECT_EQ(tree(0), (Words{np, nc1, -1, nc2, -1, -1}));
  EXPECT_EQ(text_of(np, 0), "PARENT TEXT LONGER THAN ONE CHUNK");
  EXPECT_EQ(set_of(nc1, 2), (Words{7, 0, 0, 0}));
  EXPECT_EQ(text_of(nc2, 2), "LEAF");
  EXPECT_EQ(set_of(np, 0), Words{});
  EXPECT_EQ(run.forest.base_tops[0], placed(4, FIRST));
  EXPECT_EQ(run.forest.base_tops[1], kSetBase + 1);
  // The parent's 33 bytes take three chunks and "LEAF" takes one. The top is the last chunk in
  // use, so it is the base plus four.
  EXPECT_EQ(run.forest.base_tops[2], kChunkBase + 3 + 1);
  EXPECT_EQ(node_state.node_top, run.forest.base_tops[0]);
  EXPECT_EQ(node_state.scratch_row_end, run.forest.base_tops[0]);
  expect_clean_nodes(3, FIRST);
}

TEST_F(RelayoutTest, AnOlderVersionInATreeStandsForItsNewestVersion) {
  ForestWriter f(width(FIRST));
  const int32_t old_root = f.node(), leaf = f.node();
  f.text(old_root, 0, "OLD");
  const int32_t newest = f.version(old_root);
  f.text(newest, 0, "NEW");
  // Tree 0 names the old version and tree 1 the newest. Both have to end at the same new node, or
  // the relayout would keep two copies of it.
  f.tree(0, {old_root, leaf, -1, -1});
  f.tree(1, {newest, -1});
  f.finish();

  ASSERT_EQ(relayout_forest(FIRST, FIRST, 2, 1), RELAYOUT_OK);

  EXPECT_EQ(tree(0), (Words{placed(1, FIRST), placed(2, FIRST), -1, -1}));
  EXPECT_EQ(tree(1), (Words{placed(1, FIRST), -1}));
  EXPECT_EQ(text_of(placed(1, FIRST), 0), "NEW");
  // Two nodes remain, the newest root and the leaf; the old version takes no place in the new
  // layout.
  EXPECT_EQ(run.forest.base_tops[0], placed(3, FIRST));
}

// A generation step writes node values and may make nodes without moving
// base_tops; the relayout's temporary copies must not land on them.
TEST_F(RelayoutTest, NodesSetsAndTextsMadeAfterTheTopsWereTakenAreKept) {
  ForestWriter f(width(FIRST));
  const int32_t root = f.node();
  f.set(root, 0, {0x1});
  f.text(root, 0, "FIRST");
  // base_tops now cover the root only. What follows raises just the node_state tops, so a relayout
  // that trusted base_tops alone would take the later node's records for free space.
  f.finish();
  // Made later: a node at the old top, whose set and text lie where the
  // copies would start if they started at the page after base_tops.
  const int32_t later = f.node();
  const int32_t late_set = kSetBase + kTreeSetsPerPage;
  const int32_t late_chunk = kChunkBase + kStringChunksPerPage;
  ValueSet v{};
  v.words[0] = 0x2;
  *get_tree_set_for_write(late_set) = v;
  write_tree_chunks(late_chunk, 6, "SECOND");
  // A cell is a record of the same three fields, so this gives attribute 0 of the later node its
  // set, its chunk and a text length of 6.
  put_node_record(later + 1, late_set, late_chunk, 6);
  node_state.node_top = f.top();
  node_state.set_top = late_set;
  node_state.chunk_top = late_chunk;
  f.tree(0, {root, later, -1, -1});

  ASSERT_EQ(relayout_forest(FIRST, FIRST, 1, 1), RELAYOUT_OK);

  EXPECT_EQ(tree(0), (Words{placed(1, FIRST), placed(2, FIRST), -1, -1}));
  EXPECT_EQ(set_of(placed(1, FIRST), 0), (Words{0x1, 0, 0, 0}));
  EXPECT_EQ(text_of(placed(1, FIRST), 0), "FIRST");
  EXPECT_EQ(set_of(placed(2, FIRST), 0), (Words{0x2, 0, 0, 0}));
  EXPECT_EQ(text_of(placed(2, FIRST), 0), "SECOND");
}

TEST_F(RelayoutTest, ReferencedAndKeyNodesAreKeptAfterTheTreeNodes) {
  ForestWriter f(width(FIRST));
  const int32_t root = f.node(), leaf = f.node();
  const int32_t only_referenced = f.node(), referenced_twice = f.node(), by_reference_of_key = f.node();
  const int32_t only_keyed = f.node();
  f.text(only_referenced, 2, "REFERENCED");
  // B keeps two reference words: a node outside the trees and a tree node.
  f.set(root, 1, {only_referenced, leaf, 99, 0});
  // A negative reference names no node and has to come through unchanged, unlike a negative key
  // node, which becomes 0.
  f.set(leaf, 1, {root, -5, 0, 0});
  f.set(only_keyed, 1, {by_reference_of_key, 0, 0, 0});
  // A node that refers to itself must be numbered once and then refer to its own new place;
  // following references without checking for an existing number would not end.
  f.set(referenced_twice, 1, {referenced_twice, 0, 0, 0});
  f.set(only_referenced, 1, {referenced_twice, 0, 0, 0});
  f.tree(0, {root, leaf, -1, -1});
  f.key("KEYED", only_keyed);
  f.key("NONE", 0);
  f.key("LOST", -700000);  // what a dump gives for a key without a node
  f.finish();

  ASSERT_EQ(relayout_forest(FIRST, FIRST, 1, 1), RELAYOUT_OK);

  // Numbers: 1 root, 2 leaf, 3 only_referenced, 4 referenced_twice,
  // 5 only_keyed, 6 by_reference_of_key.
  auto at = [](int32_t k) { return placed(k, FIRST); };
  EXPECT_EQ(tree(0), (Words{at(1), at(2), -1, -1}));
  // Only the first two words are references in FIRST, so 99 in word 2 stays as data.
  EXPECT_EQ(set_of(at(1), 1), (Words{at(3), at(2), 99, 0}));
  EXPECT_EQ(set_of(at(2), 1), (Words{at(1), -5, 0, 0}));
  EXPECT_EQ(set_of(at(3), 1), (Words{at(4), 0, 0, 0}));
  EXPECT_EQ(text_of(at(3), 2), "REFERENCED");
  EXPECT_EQ(set_of(at(4), 1), (Words{at(4), 0, 0, 0}));
  EXPECT_EQ(set_of(at(5), 1), (Words{at(6), 0, 0, 0}));
  // All six nodes are kept, so the top stays where it was. Only the last two change places:
  // only_keyed was made last but gets number 5, ahead of the node it refers to.
  EXPECT_EQ(run.forest.base_tops[0], at(7));
  // Keys in table order: KEYED, LOST, NONE.
  EXPECT_EQ(key_node(0), at(5));
  EXPECT_EQ(key_node(1), 0);
  EXPECT_EQ(key_node(2), 0);
  EXPECT_EQ(run.forest.base_tops[3], 3);
  expect_clean_nodes(6, FIRST);
}

TEST_F(RelayoutTest, AnotherStepTakesEveryValueBothStepsHaveAndClearsTheRest) {
  // A word that is a reference in both steps is renumbered, one that is a reference in only one of
  // them becomes 0, and one that is data in both is copied. B has 2 reference words in FIRST, so
  // going to SECOND (1) clears word 1 and going to THIRD (3) clears word 2.
  struct Case {
    int16_t to;
    int32_t b, c;                 // to-attribute of B and C
    std::vector<int32_t> empty;   // to-attributes without a value
    // Expected words: n1 / n2 stand for the new root / target, -1 / -2 for
    // the old root / target kept as data.
    Words b_words, c_words;
  };
  const int32_t n1 = -1001, n2 = -1002;
  const Case cases[] = {
      // B keeps one reference word: the root's self reference is no longer one.
      {SECOND, 2, 1, {0, 3}, {n2, 0, -2, 0}, {-1, 0x33, 0, 0}},
      // B keeps three words, but word 2 was data in FIRST; C's word 0 turns
      // into a reference word that FIRST never numbered.
      {THIRD, 0, 1, {}, {n2, n1, 0, 0}, {0, 0x33, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    fresh();
    ForestWriter g(width(FIRST));
    const int32_t r = g.node(), t = g.node();
    g.set(r, 0, {0x11});
    g.text(r, 0, "ATEXT");
    // Data words that happen to hold record numbers of the forest.
    g.set(r, 1, {t, r, t, 0});
    g.text(r, 1, "BTEXT");
    g.set(r, 2, {r, 0x33});
    g.text(r, 2, "CTEXT");
    g.text(t, 2, "TARGET");
    // The target is not in the tree; word 0 of the root's B keeps it. It moves from kNodeBase + 4
    // to + 5 in SECOND and to + 3 in THIRD, so a reference that was not renumbered shows up.
    g.tree(0, {r, -1});
    template_set(kTemplateRefSet).words[0] = static_cast<uint32_t>(t);
    g.finish();

    ASSERT_EQ(relayout_forest(FIRST, c.to, 1, 1), RELAYOUT_OK);

    const int32_t new_root = placed(1, c.to), new_target = placed(2, c.to);
    auto real = [&](Words w) {
      for (int32_t& x : w) x = x == n1 ? new_root : x == n2 ? new_target : x == -1 ? r : x == -2 ? t : x;
      return w;
    };
    EXPECT_EQ(tree(0), (Words{new_root, -1}));
    EXPECT_EQ(set_of(new_root, c.b), real(c.b_words));
    EXPECT_EQ(text_of(new_root, c.b), "BTEXT");
    EXPECT_EQ(set_of(new_root, c.c), real(c.c_words));
    EXPECT_EQ(text_of(new_root, c.c), "CTEXT");
    EXPECT_EQ(text_of(new_target, c.c), "TARGET");
    EXPECT_EQ(set_of(new_target, c.b), Words{});
    for (int32_t e : c.empty) {
      EXPECT_EQ(set_of(new_root, e), Words{}) << "attribute " << e;
      EXPECT_EQ(text_of(new_root, e), "") << "attribute " << e;
    }
    EXPECT_EQ(run.forest.base_tops[0], placed(3, c.to));
    // FIRST's template references are cleared; its other words stay.
    EXPECT_EQ(template_set(kTemplateRefSet).words[0], 0u);
    EXPECT_EQ(template_set(kTemplateDataSet).words[0], 0x55u);
    expect_clean_nodes(2, c.to);
  }
}

TEST_F(RelayoutTest, TemplateReferencesOfTheSameStepKeepTheirNodes) {
  ForestWriter f(width(FIRST));
  f.node();  // dropped, so that every kept node moves
  const int32_t root = f.node(), only_in_template = f.node(), its_reference = f.node();
  f.set(only_in_template, 1, {its_reference, 0, 0, 0});
  f.text(its_reference, 0, "KEPT THROUGH A TEMPLATE");
  f.tree(0, {root, -1});
  f.finish();
  // Both template entries of FIRST name row 1, so its sets are met twice.
  template_set(kTemplateRefSet).words[0] = static_cast<uint32_t>(only_in_template);
  template_set(kTemplateRefSet).words[1] = static_cast<uint32_t>(root);

  ASSERT_EQ(relayout_forest(FIRST, FIRST, 1, 1), RELAYOUT_OK);

  // Each word must be translated once although the set is met twice. only_in_template moves from
  // kNodeBase + 8 to + 4, which was the root's old place, so a second translation would turn this
  // word into a reference to the root.
  EXPECT_EQ(template_set(kTemplateRefSet).words[0], static_cast<uint32_t>(placed(2, FIRST)));
  EXPECT_EQ(template_set(kTemplateRefSet).words[1], static_cast<uint32_t>(placed(1, FIRST)));
  EXPECT_EQ(template_set(kTemplateDataSet).words[0], 0x55u);
  EXPECT_EQ(set_of(placed(2, FIRST), 1), (Words{placed(3, FIRST), 0, 0, 0}));
  EXPECT_EQ(text_of(placed(3, FIRST), 0), "KEPT THROUGH A TEMPLATE");
  EXPECT_EQ(run.forest.base_tops[0], placed(4, FIRST));
}

TEST_F(RelayoutTest, WithoutATemplateAreaTheTemplatesArePassedOver) {
  free_template_table();
  ForestWriter f(width(FIRST));
  const int32_t root = f.node();
  f.tree(0, {root, -1});
  f.finish();
  EXPECT_EQ(relayout_forest(FIRST, FIRST, 1, 1), RELAYOUT_OK);
  // Each call works on what the one before it left. After this one the nodes have SECOND's five
  // records, so the next call has to name SECOND as its source step.
  EXPECT_EQ(relayout_forest(FIRST, SECOND, 1, 1), RELAYOUT_OK);
  EXPECT_EQ(tree(0), (Words{placed(1, SECOND), -1}));
  EXPECT_EQ(relayout_forest(SECOND, SECOND, 1, 0), RELAYOUT_OK);
}

TEST_F(RelayoutTest, TheTreeCountGrowsByCopiesInTurnAndShrinksByDropping) {
  struct Case {
    int trees;
    int32_t count;
    // New trees repeat the old ones in turn, so tree s comes from tree s % trees: with 2 trees
    // grown to 5, tree 4 comes from tree 0. With no tree to copy from, the added trees are empty.
    std::vector<int> copied_from;  // for each tree afterwards: its source, -1 empty
  };
  const Case cases[] = {
      {2, 5, {0, 1, 0, 1, 0}},
      {3, 1, {0}},
      {0, 2, {-1, -1}},
      {1, 1, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.trees << " trees to " << c.count);
    fresh();
    ForestWriter f(width(FIRST));
    std::vector<Words> expected;
    for (int i = 0; i < c.trees; ++i) {
      const int32_t root = f.node();
      Words entries{root, -1};
      if (i == 1) entries = {root, f.node(), -1, -1};
      f.tree(static_cast<int16_t>(i), entries);
    }
    f.finish();
    ASSERT_EQ(relayout_forest(FIRST, FIRST, c.count, 1), RELAYOUT_OK);
    // Tree 0 holds node 1; tree 1 nodes 2 and 3; tree 2 node 4.
    const std::vector<Words> renumbered = {{placed(1, FIRST), -1},
                                           {placed(2, FIRST), placed(3, FIRST), -1, -1},
                                           {placed(4, FIRST), -1}};
    EXPECT_EQ(run.forest.sequence_count, c.count);
    for (int32_t s = 0; s < c.count; ++s) {
      const int source = c.copied_from[s];
      // A copied tree lists the same nodes as its source, because only the entries are repeated
      // and not the nodes.
      EXPECT_EQ(tree(static_cast<int16_t>(s)), source < 0 ? Words{} : renumbered[source]) << "tree " << s;
    }
    // Spans beyond the new count have to be cleared, or a dropped tree would still seem to have
    // entries.
    for (int32_t s = c.count; s < kMaxTrees; ++s) {
      EXPECT_EQ(run.forest.sequence_table[s].first, 0) << "tree " << s;
      EXPECT_EQ(run.forest.sequence_table[s].last, 0) << "tree " << s;
    }
  }
}

TEST_F(RelayoutTest, WithCopyingOffNoNodeIsKept) {
  ForestWriter f(width(FIRST));
  const int32_t root = f.node(), keyed = f.node();
  // The keyed node can be reached by a reference, a tree, a key and a template, so this shows that
  // none of these keeps a node once copying is off.
  f.set(root, 1, {keyed, 0, 0, 0});
  f.tree(0, {root, -1});
  f.tree(1, {keyed, -1});
  f.key("K", keyed);
  template_set(kTemplateRefSet).words[0] = static_cast<uint32_t>(keyed);
  f.finish();

  ASSERT_EQ(relayout_forest(FIRST, FIRST, 0, 0), RELAYOUT_OK);

  EXPECT_EQ(run.forest.sequence_count, 0);
  for (const SequenceSpan& span : run.forest.sequence_table) EXPECT_EQ(span.first, 0);
  // The key itself stays in the table and only loses its node, which is why base_tops[3] is 1
  // below while the other tops fall back to their bases.
  EXPECT_EQ(key_table.key_count, 1);
  EXPECT_EQ(key_node(0), 0);
  EXPECT_EQ(template_set(kTemplateRefSet).words[0], 0u);
  EXPECT_EQ(template_set(kTemplateDataSet).words[0], 0x55u);
  EXPECT_EQ(run.forest.base_tops[0], kNodeBase);
  EXPECT_EQ(run.forest.base_tops[1], kSetBase);
  EXPECT_EQ(run.forest.base_tops[2], kChunkBase);
  EXPECT_EQ(run.forest.base_tops[3], 1);
  EXPECT_EQ(node_state.node_top, kNodeBase);
}

// A forest that a broken store or file could leave: each case breaks one
// thing in a small valid forest. The relayout must report it and leave the
// forest as it was, never loop or read outside the store.
TEST_F(RelayoutTest, BrokenForestsAndStepsAreReportedAndLeftAsTheyWere) {
  struct Case {
    const char* what;
    int16_t from, to;
    int32_t count;
    int32_t status;
    // Breaks the forest of nodes r (root), l (leaf), o (outside the trees).
    std::function<void(int32_t r, int32_t l, int32_t o)> fault;
  };
  // Rewrites tree 0 from position 1 and resets its span to the entries given. Width 0 will do,
  // because tree() does not use it.
  auto tree0 = [](const Words& w) { ForestWriter(0).tree(0, w); };
  // node + 2 is the cell of attribute 1, which is B. The words are changed in the set that the
  // cell already has, so the node must have one.
  auto set_b = [](int32_t node, const Words& w) {
    ValueSet* v = get_tree_set_for_write(get_attribute_cell(node + 2)->set_ref);
    for (size_t i = 0; i < w.size(); ++i) v->words[i] = static_cast<uint32_t>(w[i]);
  };
  // The faults run after finish(), so base_tops[0] is the top of the case's own three nodes,
  // kNodeBase + 12. That is the first record outside the forest, which makes it the smallest entry
  // that is too high.
  const Case cases[] = {
      {"a tree that does not close within its span", FIRST, FIRST, 1, RELAYOUT_BAD_FOREST,
       [&](int32_t r, int32_t l, int32_t) { tree0({r, l, -1}); }},
      {"a tree that starts with a closer", FIRST, FIRST, 1, RELAYOUT_BAD_FOREST,
       [&](int32_t r, int32_t, int32_t) { tree0({-1, r, -1}); }},
      {"a zero entry in a tree", FIRST, FIRST, 1, RELAYOUT_BAD_FOREST,
       [&](int32_t r, int32_t, int32_t) { tree0({r, 0, -1, -1}); }},
      {"a negative entry in a tree", FIRST, FIRST, 1, RELAYOUT_BAD_FOREST,
       [&](int32_t r, int32_t, int32_t) { tree0({r, -7, -1, -1}); }},
      {"a tree entry above the forest", FIRST, FIRST, 1, RELAYOUT_BAD_FOREST,
       [&](int32_t r, int32_t, int32_t) { tree0({r, run.forest.base_tops[0], -1, -1}); }},
      {"a reference above the forest", FIRST, SECOND, 1, RELAYOUT_BAD_FOREST,
       [&](int32_t, int32_t l, int32_t) { set_b(l, {run.forest.base_tops[0] + 4}); }},
      {"a reference into the fixed slots off a slot", FIRST, FIRST, 1, RELAYOUT_BAD_FOREST,
       [&](int32_t, int32_t l, int32_t) { set_b(l, {0, 5}); }},
      {"a version that links to itself", FIRST, FIRST, 1, RELAYOUT_BAD_FOREST,
       [&](int32_t, int32_t, int32_t o) { get_node_record(o)->next_version = o; }},
      {"two versions that link to each other", FIRST, FIRST, 1, RELAYOUT_BAD_FOREST,
       [&](int32_t r, int32_t, int32_t o) {
         get_node_record(r)->next_version = o;
         get_node_record(o)->next_version = r;
       }},
      {"a version chain that leaves the forest", FIRST, FIRST, 1, RELAYOUT_BAD_FOREST,
       [&](int32_t, int32_t, int32_t o) { get_node_record(o)->next_version = run.forest.base_tops[0] + 1; }},
      {"a key node above the forest", FIRST, FIRST, 1, RELAYOUT_BAD_FOREST,
       [&](int32_t, int32_t, int32_t) { get_key_entry(0)->node = run.forest.base_tops[0]; }},
      {"a template reference above the forest", FIRST, FIRST, 1, RELAYOUT_BAD_FOREST,
       [&](int32_t, int32_t, int32_t) {
         template_set(kTemplateRefSet).words[1] = static_cast<uint32_t>(run.forest.base_tops[0] + 8);
       }},
      {"a text longer than a work buffer", FIRST, SECOND, 1, RELAYOUT_BAD_FOREST,
       [&](int32_t, int32_t, int32_t o) {
         // o + 3 is the cell of C, and its length is counted in bytes. The value is one byte more
         // than max_text_length characters take.
         get_attribute_cell(o + 3)->length = tables.max_text_length * tables.char_width + 1;
       }},
      {"a tree count above 16", FIRST, FIRST, 17, RELAYOUT_BAD_TREE_COUNT, nullptr},
      {"a negative tree count", FIRST, FIRST, -1, RELAYOUT_BAD_TREE_COUNT, nullptr},
      {"a forest of more than 16 trees", FIRST, FIRST, 1, RELAYOUT_BAD_TREE_COUNT,
       [&](int32_t, int32_t, int32_t) { run.forest.sequence_count = 17; }},
      {"from step 0", 0, SECOND, 1, RELAYOUT_BAD_STEP, nullptr},
      {"to step 0", FIRST, 0, 1, RELAYOUT_BAD_STEP, nullptr},
      {"a step beyond the step table", FIRST, kStepCount + 1, 1, RELAYOUT_BAD_STEP, nullptr},
      {"a negative step", -3, FIRST, 1, RELAYOUT_BAD_STEP, nullptr},
      {"a reference capacity above 8 words", FIRST, WIDE, 1, RELAYOUT_BAD_STEP, nullptr},
      {"slots outside the slot table", BROKEN, FIRST, 1, RELAYOUT_BAD_STEP, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    ForestWriter f(width(FIRST));
    const int32_t r = f.node(), l = f.node(), o = f.node();
    f.set(r, 1, {o, 0, 0, 0});
    // The leaf gets a set of zeros so that set_b has one to write into.
    f.set(l, 1, {0, 0, 0, 0});
    f.text(o, 2, "OUTSIDE");
    f.tree(0, {r, l, -1, -1});
    f.key("K", o);
    template_set(kTemplateRefSet).words[0] = static_cast<uint32_t>(l);
    f.finish();
    if (c.fault) c.fault(r, l, o);
    // The state is recorded after the fault was made, so the checks below compare with the broken
    // forest and not with the valid one.
    const ForestHeader before = run.forest;
    const Words tree_before = tree(0);
    const ValueSet template_before = template_set(kTemplateRefSet);
    const int32_t key_before = key_node(0);
    std::vector<NodeRecord> records_before;
    for (int32_t n : {r, l, o}) records_before.push_back(*get_node_record(n));

    EXPECT_EQ(relayout_forest(c.from, c.to, c.count, 1), c.status);

    EXPECT_EQ(std::memcmp(&run.forest, &before, sizeof before), 0);
    EXPECT_EQ(tree(0), tree_before);
    EXPECT_EQ(key_node(0), key_before);
    EXPECT_EQ(std::memcmp(&template_set(kTemplateRefSet), &template_before, sizeof template_before), 0);
    int i = 0;
    for (int32_t n : {r, l, o}) {
      const NodeRecord& was = records_before[i++];
      EXPECT_EQ(get_node_record(n)->number, was.number) << "node " << n;
      EXPECT_EQ(get_node_record(n)->next_version, was.next_version) << "node " << n;
    }
  }
}

TEST_F(RelayoutTest, NumberingListsTreeThenReferencedThenKeyNodes) {
  ForestWriter f(width(FIRST));
  const int32_t keyed = f.node(), root = f.node(), leaf = f.node(), referenced = f.node();
  const int32_t old_leaf = leaf;
  const int32_t new_leaf = f.version(old_leaf);
  f.set(new_leaf, 1, {referenced, 0, 0, 0});
  f.tree(0, {root, old_leaf, -1, -1});
  f.key("K", keyed);
  f.finish();

  // The keyed node was made first but comes last, because tree nodes are numbered first, then the
  // nodes they refer to, then key nodes. The old leaf gets no number of its own, which leaves
  // four: root, new_leaf, referenced, keyed.
  ForestNumbering m;
  ASSERT_EQ(number_forest_nodes(FIRST, &m), RELAYOUT_OK);
  EXPECT_EQ(m.base, f.top());
  ASSERT_EQ(m.count, 4);
  const int32_t expected[] = {root, new_leaf, referenced, keyed};
  for (int32_t k = 1; k <= m.count; ++k) {
    // The list starts at the first free record after the forest. Entry k holds its own number and,
    // in condition_row, the record of the node it stands for; that node carries k in return, so
    // both directions can be looked up.
    const NodeRecord list = *get_node_record(m.base + k - 1);
    EXPECT_EQ(list.number, k);
    EXPECT_EQ(list.condition_row, expected[k - 1]) << "node " << k;
    EXPECT_EQ(list.next_version, 0);
    EXPECT_EQ(get_node_record(expected[k - 1])->number, k);
    EXPECT_EQ(numbered_node(m, expected[k - 1]), k);
  }
  // An older version answers with the number of its newest one, while 0 and a record of the list
  // itself have none.
  EXPECT_EQ(numbered_node(m, old_leaf), 2);
  EXPECT_EQ(numbered_node(m, 0), 0);
  EXPECT_EQ(numbered_node(m, m.base), 0);

  release_forest_numbering(m);
  for (int32_t n : expected) {
    EXPECT_EQ(get_node_record(n)->number, 0);
    EXPECT_EQ(get_node_record(n)->next_version, 0);
  }
  // Releasing takes away the marks only; the link from the old version belongs to the forest and
  // has to survive.
  EXPECT_EQ(get_node_record(old_leaf)->next_version, new_leaf);

  // A broken forest numbers nothing and leaves no mark.
  get_node_record(referenced)->next_version = referenced;
  ASSERT_EQ(number_forest_nodes(FIRST, &m), RELAYOUT_BAD_FOREST);
  EXPECT_EQ(m.count, 0);
  // The root is numbered ahead of the broken node, so a failed pass must not leave its mark on
  // nodes that come earlier.
  EXPECT_EQ(get_node_record(root)->number, 0);
  EXPECT_EQ(get_node_record(root)->next_version, 0);
  EXPECT_EQ(number_forest_nodes(0, &m), RELAYOUT_BAD_STEP);
}

TEST_F(RelayoutTest, CompareSequenceTreesNodeByNode) {
  ForestWriter f(width(FIRST));
  auto node = [&](const Words& b, const std::string& text) {
    const int32_t n = f.node();
    // An empty list leaves the cell without a set, which is not the same as {0}; the comparison
    // has to treat the two as different.
    if (!b.empty()) f.set(n, 1, b);
    if (!text.empty()) f.text(n, 2, text);
    return n;
  };
  const int32_t p1 = node({1}, "PARENT"), c1 = node({}, "CHILD");
  const int32_t p2 = node({1}, "PARENT"), c2 = node({}, "CHILD");
  const int32_t other_set = node({2}, "PARENT"), empty_set = node({0}, "PARENT");
  const int32_t no_set = node({}, "PARENT"), other_text = node({1}, "PARENX");
  const int32_t short_text = node({1}, "PAREN");
  // The same string whose last chunk holds other bytes after it.
  const int32_t trailing = node({1}, "PARENTXYZ");
  // Cuts the text to "PARENT" while the chunk still holds "XYZ" behind it, so only a comparison
  // that stops at the length finds it equal.
  get_attribute_cell(trailing + 3)->length = 6;
  // The old version differs from p1 in both values, and its newest version shares p1's set and
  // text. The trees are equal only if the comparison follows the version link.
  const int32_t old_version = node({9}, "OLD");
  const int32_t newer = f.version(old_version);
  *get_attribute_cell(newer + 3) = *get_attribute_cell(p1 + 3);
  *get_attribute_cell(newer + 2) = *get_attribute_cell(p1 + 2);
  f.finish();

  // Sequence 0 holds every tree one after the other; each case compares two
  // of them by their first positions.
  Words entries;
  auto add = [&](const Words& t) {
    // Positions count from 1, so the first tree starts at 1, the second at 5 and the one with the
    // extra child at 9. This holds only while tree() writes the entries from position 1.
    const int32_t at = static_cast<int32_t>(entries.size()) + 1;
    entries.insert(entries.end(), t.begin(), t.end());
    return at;
  };
  const int32_t t1 = add({p1, c1, -1, -1});
  const int32_t t2 = add({p2, c2, -1, -1});
  const int32_t extra_child = add({p2, c2, -1, c1, -1, -1});
  const int32_t flat = add({p2, -1});
  const int32_t other_set_tree = add({other_set, c1, -1, -1});
  const int32_t empty_set_tree = add({empty_set, c1, -1, -1});
  const int32_t no_set_tree = add({no_set, c1, -1, -1});
  const int32_t other_text_tree = add({other_text, c1, -1, -1});
  const int32_t short_text_tree = add({short_text, c1, -1, -1});
  const int32_t trailing_tree = add({trailing, c1, -1, -1});
  const int32_t old_version_tree = add({old_version, c2, -1, -1});
  const int32_t broken = add({p1, 0, -1});
  f.tree(0, entries);

  struct Case {
    const char* what;
    int32_t a, b;
    // -1 means that the trees are equal and 0 that they are not, including when a position or an
    // entry cannot be compared.
    int32_t result;
  };
  const Case cases[] = {
      {"the same tree", t1, t1, -1},
      {"distinct nodes with equal values and shape", t1, t2, -1},
      {"one extra child", t1, extra_child, 0},
      {"a missing child", flat, t1, 0},
      {"a set with other bits", t1, other_set_tree, 0},
      {"a cell without a set against an empty set", no_set_tree, empty_set_tree, 0},
      {"a text with another byte", t1, other_text_tree, 0},
      {"a shorter text", t1, short_text_tree, 0},
      {"equal texts with other bytes after them", short_text_tree, trailing_tree, 0},
      {"equal text, other bytes after it in the chunk", t1, trailing_tree, -1},
      {"an older version compared by its newest one", t1, old_version_tree, -1},
      {"an entry that is no node", t1, broken, 0},
      {"position 0", 0, t1, 0},
      {"a negative position", t1, -4, 0},
  };
  // The cursor and both registers get values that are easy to recognize. The comparison reads
  // through the same sequence, so after all the cases they must be back as they were.
  select_sequence(0, 7);
  tree_state.value_register = 4444;
  tree_state.position_register = 5555;
  for (const Case& c : cases) {
    EXPECT_EQ(compare_sequence_trees(c.a, c.b), c.result) << c.what;
    // Swapping the trees must not change the answer; a walk that stopped at the end of the first
    // tree could miss an extra child in the second.
    EXPECT_EQ(compare_sequence_trees(c.b, c.a), c.result) << c.what << " (swapped)";
  }
  int32_t cursor = 0;
  get_sequence_read_cursor(&cursor);
  EXPECT_EQ(cursor, 7);
  EXPECT_EQ(tree_state.value_register, 4444);
  EXPECT_EQ(tree_state.position_register, 5555);
}

}  // namespace
}  // namespace korv
