/*
 * Drives the tree rewrite on small labelled forests and compares the pictured result with an
 * expected string. A test starts from a loaded forest, builds an output program from the record
 * helpers, pushes match records on stack 2 and calls rewrite(), then reads output(), changed_ and
 * the calls recorded by the fake rule lists. The order matters: start() wipes lists, calls, rules
 * and triples, so whatever a case sets up has to follow it, and node numbers have to be read from
 * the forest it has just loaded. The producer tests reuse this path, with a text attribute as the
 * input for material built from outside the forest.
 */
#include "engines/tree_grammar/rewrite.h"

#include <sys/stat.h>

#include <cstring>

#include "engines/rewrite_fixture.h"
#include "support/grammar_builder.h"
#include "units/dictionary_units.h"

namespace korv {
namespace {

using rewrite_test::Labelled;

// Output records by kind.
RewriteOutputRecord section(int16_t tree, uint16_t extra = 0) {
  // The second field holds the index of the tree the section is for, counted from 0. In the other
  // kinds of record the same field holds an element.
  return {static_cast<uint16_t>(OUT_SECTION | extra), tree, -1, -1, 0};
}
// The list comes before element_to in the arguments but after it in the record, because more cases
// need a list than an upper element. With OUT_IF_BOUND, element_to is the binding that is tested,
// so node(1, 1, OUT_IF_BOUND, 0, 7) writes binding 1 only while binding 7 holds a node.
RewriteOutputRecord node(int16_t element, int16_t binding, uint16_t flags = 0, int32_t list = 0,
                         int16_t element_to = -1) {
  return {flags, element, binding, element_to, list};
}
// Ends the level opened by the nearest node record still open; the section's outermost close also
// ends the section unless OUT_KEEP_OPEN is added.
RewriteOutputRecord close(uint16_t extra = 0) { return {static_cast<uint16_t>(OUT_CLOSE | extra), 0, -1, -1, 0}; }
// Copies a matched stretch by its number, children and closings included, so it needs no close
// record of its own.
RewriteOutputRecord stretch(int16_t binding, uint16_t extra = 0) {
  return {static_cast<uint16_t>(OUT_STRETCH | extra), 0, binding, -1, 0};
}
// Changes a node inside a stretch that has already been copied, so it must follow that copy. After
// stretch(0) has written A(B C), placed(1, 1, 1, OUT_MAKE_NODE) turns it into A(B' C).
RewriteOutputRecord placed(int16_t element, int16_t binding, int16_t match_element, uint16_t extra = 0) {
  return {static_cast<uint16_t>(OUT_STRETCH | OUT_IF_BOUND | extra), element, binding, match_element, 0};
}
// Reuses the fields of a node record for bounds: the container element, the element to start
// after, the element to stop before, and in the list field the tree to read from. A bound of -1 is
// open, so material(0, 1, -1) runs from after element 1 to the end of element 0.
RewriteOutputRecord material(int16_t inside_of, int16_t after, int16_t before, uint16_t extra = 0,
                             int32_t tree = 0) {
  return {static_cast<uint16_t>(OUT_MATERIAL | extra), inside_of, after, before, tree};
}
RewriteOutputRecord creation(int32_t list) { return {OUT_CREATE, 0, -1, -1, list}; }

// The forest of most tests: R(A(B C) D) at positions
//   R 1, A 2, B 3, -1 4, C 5, -1 6, -1 7, D 8, -1 9, -1 10.
const std::vector<Labelled> kForest = {{"R", {{"A", {{"B"}, {"C"}}}, {"D"}}}};
// Both ends are inclusive, and a row runs from a node's entry to the -1 that closes it. Row A is
// therefore 2 to 7 and takes in the rows of B and C.
const MatchRow kRowA{2, 7}, kRowB{3, 4}, kRowC{5, 6}, kRowD{8, 9};

// Gives each test a freshly loaded forest and lets table-driven tests call start() again, so that
// no case sees the matches, rules or recorded calls of the one before.
class RewriteTest : public rewrite_test::RewriteFixture {
 protected:
  void SetUp() override {
    RewriteFixture::SetUp();
    start();
  }
  // The steps depend on each other: reset_all() clears lists_, so the standard lists are installed
  // last; load_forest() appends to originals_, so that is emptied first; and the end marker has to
  // be on stack 2 before the first match is pushed. The 64 triples start with -1 in their first
  // word, and a test overwrites the ones its lists look up.
  void start(const std::vector<Labelled>& forest = kForest) {
    reset_all();
    items_.clear();
    outputs_.clear();
    operands_.clear();
    triples_.assign(64, RuleTriple{-1, 0, 0});
    originals_.clear();
    load_forest(forest);
    push_end_marker();
    // List 10 names the node it is given X; list 20 makes a node N and
    // leaves it in value-stack cell 1; list 23 names the node it is given S.
    lists_[10] = [this](VarDesc* b, int32_t) { set_text(b[0].handle, "X"); };
    // The node travels back through value-stack cell 1 rather than through the bindings. List 23
    // is then the one that names it, since the rewrite looks three triples past the creation list:
    // 20 + 3.
    lists_[20] = [this](VarDesc*, int32_t) {
      int32_t n = 0, none = 0;
      make_node(&n, 0, &none);
      set_text(n, "N");
      std::memcpy(vm.vm_stack[1].bytes, &n, sizeof n);
    };
    lists_[23] = [this](VarDesc* b, int32_t) { set_text(b[0].handle, "S"); };
  }
  // The bound nodes A, B, C, D of kForest.
  std::vector<int32_t> bound_abcd() { return {node_at(0, 2), node_at(0, 3), node_at(0, 5), node_at(0, 8)}; }
};

// Rows A, B and C lie within positions 2 to 7, so R and D are copied from outside the match and
// appear unchanged around the section's output. In the first case the records open A, write and
// close B, write and close C, then close A, giving R(A(B C) D). Where row D is matched too, D is
// no longer outside: unless a record writes it, it is gone, which is why the section that ends
// early yields R(A(B C)). Binding 9 is past the four bound nodes and so counts as empty.
TEST_F(RewriteTest, SectionRecordsWriteTheMatchedStretchAnew) {
  struct Case {
    const char* name;
    std::vector<MatchRow> rows;  // of the match on tree 0; bindings A, B, C, D
    std::vector<RewriteOutputRecord> records;
    const char* expected;
  } cases[] = {
      {"bound nodes without list or flags are written as they are",
       {kRowA, kRowB, kRowC},
       {node(0, 0), node(1, 1), close(), node(2, 2), close(), close()},
       "R(A(B C) D)"},
      {"nodes in another order",
       {kRowA, kRowB, kRowC},
       {node(0, 0), node(2, 2), close(), node(1, 1), close(), close()},
       "R(A(C B) D)"},
      {"0x2000 gives the bound node a new version",
       {kRowA, kRowB, kRowC},
       {node(0, 0, OUT_MAKE_NODE), stretch(1), stretch(2), close()},
       "R(A'(B C) D)"},
      {"0x0080 gives a fresh node with the bound node's values",
       {kRowA, kRowB, kRowC},
       {node(0, 0, OUT_FRESH), stretch(1), stretch(2), close()},
       "R(A*(B C) D)"},
      {"a negative binding gives an empty node",
       {kRowA, kRowB, kRowC},
       {node(0, -1), stretch(1), stretch(2), close()},
       "R(_*(B C) D)"},
      {"a binding that holds no node gives an empty node",
       {kRowA, kRowB, kRowC},
       {node(0, 9), stretch(1), stretch(2), close()},
       "R(_*(B C) D)"},
      {"0x1000 fills a new node from the template row (row 1 holds nothing)",
       {kRowA, kRowB, kRowC},
       {node(0, 1, OUT_TEMPLATE), stretch(1), stretch(2), close()},
       "R(_*(B C) D)"},
      {"a list on a bound node runs on a new version of it",
       {kRowA, kRowB, kRowC},
       {node(0, 0, 0, 10), stretch(1), stretch(2), close()},
       "R(X'(B C) D)"},
      {"0x4000 takes the node a node-creation list made, and the list three triples on sets it",
       {kRowA, kRowB, kRowC},
       {node(0, -1, OUT_CREATED_NODE, 20), stretch(1), stretch(2), close()},
       "R(S*(B C) D)"},
      {"0x0040 skips a record and its nested records while the binding is empty",
       {kRowA, kRowB, kRowC},
       {node(0, 0), node(1, 1, OUT_IF_BOUND, 0, 7), node(3, -1), close(), close(), stretch(2), close()},
       "R(A(C) D)"},
      {"0x0040 keeps the record while the binding holds a node",
       {kRowA, kRowB, kRowC},
       {node(0, 0), node(1, 1, OUT_IF_BOUND, 0, 2), close(), stretch(2), close()},
       "R(A(B C) D)"},
      {"a stretch copy of an element's inside",
       {kRowA, kRowB, kRowC},
       {node(0, -1), stretch(0, OUT_INSIDE), close()},
       "R(_*(B C) D)"},
      {"a stretch copy of the whole match from its start",
       {kRowA, kRowB, kRowC},
       {node(0, -1), stretch(-1, OUT_TEMPLATE), close()},
       "R(_*(A(B C)) D)"},
      {"a placed element takes the place of its copied node",
       {kRowA, kRowB, kRowC},
       {stretch(0), placed(1, 1, 1, OUT_MAKE_NODE)},
       "R(A(B' C) D)"},
      {"material between two elements, the other elements left out",
       {kRowA, kRowB, kRowC},
       {node(0, 0), node(1, 1), close(), material(0, 1, -1), close()},
       "R(A(B) D)"},
      {"material after an element up to the end of its container",
       {kRowA, kRowB},
       {node(0, 0), node(1, 1), close(), material(0, 1, -1), close()},
       "R(A(B C) D)"},
      {"0x0080 material is copied as fresh nodes",
       {kRowA, kRowB},
       {node(0, 0), node(1, 1), close(), material(0, 1, -1, OUT_FRESH), close()},
       "R(A(B C*) D)"},
      {"0x0020 material keeps its levels",
       {kRowA, kRowC},
       {node(0, -1), material(-1, -1, 1, OUT_INSIDE), close()},
       "R(_*(A(B)) D)"},
      {"0x0020 with 0x0200: the material's open node is a level of its own",
       {kRowA, kRowC},
       {node(0, -1), material(-1, -1, 1, OUT_INSIDE | OUT_OWN_LEVEL), node(1, 2), close(), close(), close()},
       "R(_*(A(B C)) D)"},
      {"0x0020 without 0x0200: the material's open node is closed after it",
       {kRowA, kRowC},
       {node(0, -1), material(-1, -1, 1, OUT_INSIDE), node(1, 2), close(), close()},
       "R(_*(A(B) C) D)"},
      {"0x0800 material reads another tree (not a tree: nothing)",
       {kRowA, kRowB},
       {node(0, 0), material(0, -1, -1, OUT_OTHER_TREE, 5), close()},
       "R(A D)"},
      {"0x0008 keeps the section open after its outermost level",
       {kRowA, kRowB, kRowC, kRowD},
       {node(0, 0), stretch(1), stretch(2), close(OUT_KEEP_OPEN), node(3, 3), close()},
       "R(A(B C) D)"},
      {"without 0x0008 the section ends with its outermost level",
       {kRowA, kRowB, kRowC, kRowD},
       {node(0, 0), stretch(1), stretch(2), close(), node(3, 3), close()},
       "R(A(B C))"},
      {"levels left open are closed at the end of the section",
       {kRowA, kRowB, kRowC},
       {node(0, 0), node(1, 1)},
       "R(A(B) D)"},
  };
  for (const Case& c : cases) {
    start();
    // The section record comes first, and add_rule() appends the end record, so the table rows
    // hold only what stands between them.
    std::vector<RewriteOutputRecord> program = {section(0)};
    program.insert(program.end(), c.records.begin(), c.records.end());
    push_match(add_rule(program), {{0, c.rows}}, bound_abcd());
    rewrite();
    EXPECT_EQ(output(0), c.expected) << c.name;
    EXPECT_EQ(changed_[0], 1) << c.name;
  }
}

// A section record carrying OUT_CLOSE with nothing after it writes nothing for the match. Removing
// 2 to 7 leaves R(D), but removing 1 to 10 would leave no tree at all, so one empty node takes its
// place.
TEST_F(RewriteTest, DeletionLeavesOutTheStretchOrLeavesOneEmptyNode) {
  struct Case {
    const char* name;
    std::vector<MatchRow> rows;
    const char* expected;
  } cases[] = {
      {"part of the tree", {kRowA}, "R(D)"},
      {"the whole working tree", {{1, 10}}, "_*"},
  };
  for (const Case& c : cases) {
    start();
    push_match(add_rule({section(0, OUT_CLOSE)}), {{0, c.rows}}, bound_abcd());
    rewrite();
    EXPECT_EQ(output(0), c.expected) << c.name;
  }
}

TEST_F(RewriteTest, MatchesAreAppliedInStartOrderAndAtEqualStartsTheLastFoundWins) {
  struct Case {
    const char* name;
    MatchRow p, q;  // P is found (pushed) before Q
    const char* expected;
    std::vector<int32_t> lists;  // the lists run, in order
  } cases[] = {
      {"found after a later match", kRowA, kRowD, "R(P'(B C) Q')", {31, 32}},
      {"found before a later match", kRowD, kRowA, "R(Q'(B C) P')", {32, 31}},
      {"equal starts: the match found last comes first, the other overlaps it", kRowA, kRowA,
       "R(Q'(B C) D)", {32}},
  };
  // P and Q have the same program and differ only in the list that names the node, so the label in
  // the picture tells which match was applied.
  for (const Case& c : cases) {
    start();
    lists_[31] = [this](VarDesc* b, int32_t) { set_text(b[0].handle, "P"); };
    lists_[32] = [this](VarDesc* b, int32_t) { set_text(b[0].handle, "Q"); };
    const int32_t p = add_rule({section(0), node(0, 0, 0, 31), stretch(0, OUT_INSIDE), close()});
    const int32_t q = add_rule({section(0), node(0, 0, 0, 32), stretch(0, OUT_INSIDE), close()});
    // The entry at a row's start is the node itself, so each match binds the node its own row
    // begins with.
    const int32_t a = node_at(0, c.p.start), b = node_at(0, c.q.start);
    push_match(p, {{0, {c.p}}}, {a});
    push_match(q, {{0, {c.q}}}, {b});
    rewrite();
    EXPECT_EQ(output(0), c.expected) << c.name;
    // This local hides the global run until the end of the loop body. Comparing the order of calls
    // also shows that the overlapped match is dropped before its list runs: with equal starts only
    // 32 is called.
    std::vector<int32_t> run;
    for (const Call& call : calls_) run.push_back(call.entry);
    EXPECT_EQ(run, c.lists) << c.name;
  }
}

TEST_F(RewriteTest, MatchWithoutASectionForATreeLeavesItsStretchThere) {
  start({{"R", {{"A", {{"B"}, {"C"}}}, {"D"}}}, {"S", {{"E"}, {"F"}}}});
  // M has rows on both trees and a section for tree 0 only; N rewrites F.
  const int32_t m = add_rule({section(0), node(0, 0, OUT_MAKE_NODE), stretch(0, OUT_INSIDE), close()});
  const int32_t n = add_rule({section(1), node(0, 0, OUT_MAKE_NODE), close()});
  // Tree 1 is S 1, E 2, -1 3, F 4, -1 5, -1 6, so E's row is 2 to 3 and F's is 4 to 5.
  const int32_t e = node_at(1, 2), f = node_at(1, 4);
  push_match(m, {{0, {kRowA}}, {1, {{2, 3}}}}, {node_at(0, 2), e});
  push_match(n, {{1, {{4, 5}}}}, {f});
  // E keeps its plain label although M bound it and covered its row, while N still gets its new
  // version of F written after it.
  rewrite();
  EXPECT_EQ(output(0), "R(A'(B C) D)");
  EXPECT_EQ(output(1), "S(E F')");
  EXPECT_EQ(changed_[1], 1);
}

TEST_F(RewriteTest, MaterialOfAnotherTreeIsTheMatchedStretchThere) {
  start({{"R", {{"A", {{"B"}, {"C"}}}, {"D"}}}, {"S", {{"E", {{"H"}}}, {"F"}}}});
  // The inside of element 0 of the match on tree 1 (its root S).
  const int32_t m = add_rule({section(0), node(0, 0), material(0, -1, -1, OUT_OTHER_TREE | OUT_INSIDE, 1), close()});
  push_match(m, {{0, {kRowA}}, {1, {{1, 8}}}}, {node_at(0, 2), node_at(1, 1)});
  rewrite();
  EXPECT_EQ(output(0), "R(A(E(H) F) D)");
  EXPECT_EQ(output(1), "S(E(H) F)");  // no section there: as it was
}

TEST_F(RewriteTest, MatchOverThreeTreesKeepsItsOutputElementsForItsEndList) {
  // M: element 0 on tree 0, element 1 on tree 1, element 2 on tree 2. With
  // a second match on tree 0 the later trees sort copies of the heap; alone
  // M is updated in place.
  for (const bool second : {true, false}) {
    start({{"R", {{"A"}, {"B"}}}, {"S", {{"E"}}}, {"U", {{"G"}}}});
    // Has to follow start(), which sets the triples back to -1. The end record names triple 40,
    // and that triple's first word names the list to run, 41.
    triples_[40] = RuleTriple{41, 0, 0};  // the end record's triple names list 41
    const int32_t m = add_rule({section(0), node(0, 0, OUT_MAKE_NODE), close(), section(1),
                                node(1, 1, OUT_MAKE_NODE), close(), section(2), node(2, 2, OUT_MAKE_NODE), close()},
                               40);
    const int32_t other = add_rule({section(0), node(0, 0, OUT_MAKE_NODE), close()});
    const int32_t a = node_at(0, 2), b = node_at(0, 4), e = node_at(1, 2), g = node_at(2, 2);
    push_match(m, {{0, {{2, 3}}}, {1, {{2, 3}}}, {2, {{2, 3}}}}, {a, e, g});
    if (second) push_match(other, {{0, {{4, 5}}}}, {b});
    rewrite();
    EXPECT_EQ(output(0), second ? "R(A' B')" : "R(A' B)");
    EXPECT_EQ(output(1), "S(E')");
    EXPECT_EQ(output(2), "U(G')");
    // The nodes are made by flag and not by a list, so the end list is the only call expected,
    // once for the match and not once per tree.
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].entry, 41);
    // Handle i is the node written for element i, the new version and not the bound original. That
    // holds only if the elements written on trees 0 and 1 are still known when tree 2 is done.
    EXPECT_EQ(calls_[0].handles,
              (std::vector<int32_t>{newest_node_version(a), newest_node_version(e), newest_node_version(g)}))
        << (second ? "two candidates" : "one candidate");
  }
}

TEST_F(RewriteTest, BindingsBeyondSixteenReachTheOutput) {
  // Zero handles stand for empty bindings; only 0 and 18 hold nodes. Binding 18 is D, so the
  // result R(X' D) has a new version of D where A stood, and the original D with its text
  // unchanged.
  std::vector<int32_t> bound(20, 0);
  bound[0] = node_at(0, 2);
  bound[18] = node_at(0, 8);
  push_match(add_rule({section(0), node(0, 18, 0, 10), close()}), {{0, {kRowA}}}, bound);
  rewrite();
  EXPECT_EQ(output(0), "R(X' D)");
  ASSERT_EQ(calls_.size(), 1u);
  // The node built comes first and shifts the bindings by one, so binding 18 is found at handle
  // 19. The total is 1 + 20 + 1.
  ASSERT_EQ(calls_[0].handles.size(), 22u);  // node built, 20 bindings, created node
  EXPECT_EQ(calls_[0].handles[0], newest_node_version(bound[18]));
  EXPECT_EQ(calls_[0].handles[19], bound[18]);
  EXPECT_EQ(vm.rewrite_request_param[0], 21);
  // The node built and the created-node entry carry the output depth (the
  // first binding's depth, no level open yet); the latter also the write
  // position, just after the root's copy.
  EXPECT_EQ(calls_[0].first.aux, 1);
  EXPECT_EQ(calls_[0].last.aux, 1);
  EXPECT_EQ(calls_[0].last.sequence_pos, spans_[0].free + 1);
}

// The creation list is 40, the shift is read from triple 42 and the node goes to list 43. List 43
// is not in lists_, but fake_list() records its call all the same, which is enough to see the
// handle it was given.
TEST_F(RewriteTest, NodeCreationListGivesTheNodeItLeftInCellOneOrNone) {
  struct Case {
    const char* name;
    int32_t shift;  // first word of the triple two after the list
    std::function<int32_t(RewriteTest*)> pushed;  // what the list leaves in cell 1 (-1: nothing)
    bool made;  // the node made is the one given to the next list
  } cases[] = {
      {"a node in word 0", 0, [](RewriteTest*) { return 0; }, true},
      {"a node in word 1, shifted down by 32", 32, [](RewriteTest*) { return 1; }, true},
      {"nothing pushed: a value of an earlier run is not taken", 0, [](RewriteTest*) { return -1; }, false},
      {"a shift of 256 or more gives no node", 300, [](RewriteTest*) { return 0; }, false},
  };
  for (const Case& c : cases) {
    start();
    int32_t made = 0;
    triples_[42] = RuleTriple{c.shift, 0, 0};
    const int word = c.pushed(this);
    // Clearing the cell first leaves the node in one word only. With the node in word 1, at bytes
    // 4 to 7, a shift of 32 bits brings it down to word 0.
    lists_[40] = [&, word](VarDesc*, int32_t) {
      if (word < 0) return;
      int32_t n = 0, none = 0;
      make_node(&n, 0, &none);
      made = n;
      std::memset(vm.vm_stack[1].bytes, 0, sizeof vm.vm_stack[1].bytes);
      std::memcpy(vm.vm_stack[1].bytes + 4 * word, &n, sizeof n);
    };
    // An earlier run's value: node A.
    const int32_t a = node_at(0, 2);
    // Put there before the rewrite so that a stale read would show: if cell 1 were taken although
    // the list left nothing, list 43 would get A instead of 0.
    std::memcpy(vm.vm_stack[1].bytes, &a, sizeof a);
    push_match(add_rule({section(0), node(0, 0), close(), creation(40)}), {{0, {kRowA}}}, bound_abcd());
    rewrite();
    // Starting at -1 keeps a list that never ran apart from one that ran with no node, which gets
    // handle 0. The cases without a node expect the latter.
    int32_t given = -1;
    for (const Call& call : calls_) {
      if (call.entry == 43) given = call.handles[0];
    }
    EXPECT_EQ(given, c.made ? made : 0) << c.name;
  }
}

// ---- Producers -----------------------------------------------------------------------

class ProducerTest : public RewriteTest {
 protected:
  // A node outside the forest whose NOTE text is `text`, bound as binding 1
  // of a match on A whose output is A with what the producer makes.
  void produce(const std::string& text, uint16_t flags, int16_t element_to) {
    // The holder only carries the producer's input text and is not part of any tree. top_before_
    // is taken again after it is made, so that * in the picture still means made by the rewrite.
    int32_t holder = 0, none = 0;
    make_node(&holder, 0, &none);
    set_text(holder, text);
    top_before_ = node_state.node_top;
    // For a producer the material fields read differently: the binding whose text is used, the
    // attribute that holds the text, and for a graft the number of the tree in the dump.
    push_match(add_rule({section(0), node(0, 0), material(1, static_cast<int16_t>(note_), element_to, flags), close()}),
               {{0, {kRowA}}}, {node_at(0, 2), holder});
    rewrite();
  }
  // The flag beside OUT_PRODUCER picks the producer: OUT_OTHER_TREE grafts from a dump file,
  // OUT_TEMPLATE queries the tree dictionary, and neither of them re-analyses the text.
  static constexpr uint16_t kGraft = OUT_PRODUCER | OUT_OTHER_TREE;
};

TEST_F(ProducerTest, GraftTakesOneTreeOfADumpFileOfTheSameStep) {
  const std::string two_trees = dump_of({{"G", {{"H"}, {"I"}}}, {"K", {{"L"}}}});
  const std::string dump = app_.write("graft.dump", two_trees);
  std::string negative = two_trees, huge = two_trees;
  // Only the first " 3 " is changed. If the dump text ever stops containing one, find() gives npos
  // and replace() throws, so the test fails instead of quietly grafting an unaltered dump.
  negative.replace(negative.find(" 3 "), 3, " -7 ");
  huge.replace(huge.find(" 3 "), 3, " 99999999 ");
  const std::string bad_number = app_.write("negative.dump", negative);
  const std::string big_number = app_.write("huge.dump", huge);
  const std::string other_step = app_.write("other.dump", [&] {
    std::string t = two_trees;
    t.replace(t.find("KINDS"), 5, "REORDERED");
    return t;
  }());
  const std::string not_a_dump = app_.write("plain.txt", "just some words\n");
  struct Case {
    const char* name;
    std::string path;
    int16_t tree;
    const char* expected;
  } cases[] = {
      {"the first tree", dump, 1, "R(A(G*(H* I*)) D)"},
      {"the second tree", dump, 2, "R(A(K*(L*)) D)"},
      {"a tree the dump does not have", dump, 3, "R(A D)"},
      {"a dump of another step", other_step, 1, "R(A D)"},
      {"a file that is no dump", not_a_dump, 1, "R(A D)"},
      {"a directory", app_.dir(), 1, "R(A D)"},
      {"a file that does not exist", app_.file("missing.dump"), 1, "R(A D)"},
      {"an empty name", "", 1, "R(A D)"},
      {"a name too long for a path", std::string(5000, 'x'), 1, "R(A D)"},
      // The graft ends before the node section: the nodes made stay empty.
      {"a negative dump number ends the graft with its nodes closed", bad_number, 1, "R(A(_*(_*)) D)"},
      {"a dump number above the file's size ends the graft", big_number, 1, "R(A(_*(_*)) D)"},
  };
  for (const Case& c : cases) {
    start();
    // Trees of the dump count from 1 here, unlike the section's tree index. A refused graft still
    // leaves A written, only without children, since B and C have no record of their own.
    produce(c.path, kGraft, c.tree);
    EXPECT_EQ(output(0), c.expected) << c.name;
  }
}

TEST_F(ProducerTest, GraftedReferencesNameTheNodesTheGraftMade) {
  // Tree 1 G(H): G refers to H, H to K, which only tree 2 holds.
  fixture::ForestSpec f(app_builder_.dictionary, 1);
  const fixture::NodeId g = f.add_node(), h = f.add_node(), k = f.add_node();
  f.node(g).text("NOTE", "G").ref("REF", "", h);
  f.node(h).text("NOTE", "H").ref("REF", "", k);
  f.node(k).text("NOTE", "K");
  f.trees = {fixture::tree(g, {fixture::tree(h)}), fixture::tree(k)};
  const fixture::Bytes text = fixture::forest_dump_text(f, fixture::DumpFormat::of(app_builder_));
  produce(app_.write("refs.dump", std::string(text.begin(), text.end())), kGraft, 1);
  // The positions read next rely on this shape: R is at free, A at free + 1, G at free + 2 and H
  // at free + 3.
  ASSERT_EQ(output(0), "R(A(G*(H*)) D)");
  const int32_t made_g = node_at(0, spans_[0].free + 2), made_h = node_at(0, spans_[0].free + 3);
  const auto ref = static_cast<int16_t>(fixture::StepLayout(app_builder_.dictionary, 1).attribute("REF"));
  // The reference has to hold the number of the new H, not the number H had in the dump. K was not
  // grafted, so the reference to it becomes 0 rather than pointing at some unrelated node.
  EXPECT_EQ(static_cast<int32_t>(get_node_attr_set(made_g, ref)->words[0]), made_h);
  EXPECT_EQ(get_node_attr_set(made_h, ref)->words[0], 0u);
}

TEST_F(ProducerTest, GraftNameIsConvertedByTheAsciiTableWhenMessage39IsNotEmpty) {
  // The name's characters up to the first one outside 32 ... 127 of the
  // ASCII character table; as it stands, the name names no file.
  struct Case {
    const char* name;
    const char* message_39;
    const char* expected;
  } cases[] = {
      {"converted", "x", "R(A(G*) D)"},
      {"taken as it stands", "", "R(A D)"},
  };
  for (const Case& c : cases) {
    fixture::AppBuilder app = app_builder_;
    app.messages[39] = c.message_39;
    // Loading comes before start(), which reads the forest under the application just loaded.
    // app_builder_ itself is left alone, so the next case starts from the same base.
    ASSERT_TRUE(app_.load(app));
    start();
    const std::string dump = app_.write("graft.dump", dump_of({{"G"}}));
    // The escape ends before the t, which is no hexadecimal digit, so one byte 0x80 follows the
    // path. Conversion stops at that byte and leaves exactly the dump's path.
    produce(dump + "\x80tail", kGraft, 1);
    EXPECT_EQ(output(0), c.expected) << c.name;
  }
}

TEST_F(ProducerTest, GraftNameWithANulByteIsRefused) {
  const std::string dump = app_.write("graft.dump", dump_of({{"G"}}));
  std::string name = dump;
  // The length is passed along with the text, so the NUL reaches the attribute. If it were merely
  // dropped, the name would be that of the existing dump and G* would appear under A.
  name.insert(name.size() - 2, 1, '\0');
  produce(name, kGraft, 1);
  EXPECT_EQ(output(0), "R(A D)");
}

TEST_F(ProducerTest, IndexQueryAppendsANodePerEntryOfTheTreeDictionary) {
  // A tree dictionary whose root finds no key and gives its default: the
  // entry whose cells start at row 1, NOTE (attribute 3) holding "Z".
  fixture::DictionaryUnitSpec u;
  u.name = "TD";
  u.step = 1;
  u.stamp = 5000;
  fixture::DecisionNodeSpec root;
  root.kind = DN_SET;
  root.lo = 1;
  root.hi = 0;
  root.first = 1;
  root.count = 1;
  // Element 0 is a blank entry, so the root is node 1. Its key range 1 to 0 is empty, which is
  // what forces the default.
  u.nodes = {{}, root};
  u.key_entries = {{}};
  u.key_units = {{}};
  u.text_keys = {{}};
  u.result_entries = {{}};
  u.procedures = {{}};
  u.entry_sets = {{}};
  u.entry_chunks = {{}};
  // The entry's cell for an attribute lies at its first row plus the attribute number: for NOTE, 1
  // + 3 = 4. The table is sized from note_, so it reaches past that cell.
  u.entry_cells.assign(1 + static_cast<size_t>(note_) + 1 + 8, {0, 0, 0});
  u.entry_cells[1 + static_cast<size_t>(note_)] = {0, u.add_entry_text("Z"), 1};
  fixture::AppBuilder app = app_builder_;
  app.unit_areas[fixture::kTreeDictionaryField] = fixture::decision_dictionary_area({u});
  ASSERT_TRUE(app_.load(app));
  // start() writes its forest dump from app_builder_, so the builder has to match the application
  // now loaded.
  app_builder_ = app;
  start();
  int16_t status = 0;
  UnitInfo info;
  load_tree_dictionary("TD", 2, 1, &status, &info);
  ASSERT_EQ(status, 1);
  produce("", OUT_PRODUCER | OUT_TEMPLATE, 0);
  EXPECT_EQ(output(0), "R(A(Z*) D)");
  free_tree_dictionary_cache();
}

TEST_F(ProducerTest, ReanalysisWritesItsAnalysesUnderANewNodeAndKeepsTheirRecords) {
  struct Case {
    const char* name;
    bool loaded;
    const char* expected;
  } cases[] = {
      {"analysed into one node", true, "R(A(_*(Q*)) D)"},
      {"re-analyses off: the node stays empty", false, "R(A(_*) D)"},
  };
  for (const Case& c : cases) {
    start();
    // Set after start(), which resets the whole driver state. With 0 the runner below is not used
    // and the new node keeps no children.
    analysis_driver.reanalysis_loaded = c.loaded ? 1 : 0;
    // The analysis: one node Q after the input node, then the closings,
    // made at the header's node top as the engine makes its nodes.
    static RewriteTest* self = nullptr;
    // A static can be used in the lambda without a capture, and it is assigned anew on each pass
    // so that it points to the running test.
    self = this;
    analysis_driver.rules_runner = [](int16_t*, int16_t*, ForestHeader* forest, char*, int16_t, int16_t t) {
      // A node takes w + 1 records in a row, one for each attribute and one more. With w = 3 and a
      // top of 100, q is 104, its records are 104 to 107 and the new top is 108.
      const int32_t w = run.step.attribute_count;
      const int32_t q = forest->base_tops[0] + w + 1;
      for (int32_t r = 0; r <= w; ++r) put_node_record(q + r, 0, 0, 0);
      self->set_text(q, "Q");
      for (int32_t v : {q, -1, -1}) {
        tree_state.value_register = v;
        write_sequence_value();
      }
      forest->base_tops[0] = q + w + 1;
      int32_t node_top = 0;
      // Only the other three tops are taken from the store; the node top was set by hand just
      // above. It runs after the text and the entries are written, so the tops include the space
      // they used.
      get_tree_store_tops(&node_top, &forest->base_tops[1], &forest->base_tops[2], &forest->base_tops[3]);
      forest->sequence_table[t].last = tree_state.position_register;
      return 1;
    };
    produce("some text", OUT_PRODUCER, 0);
    EXPECT_EQ(output(0), c.expected) << c.name;
    // Nodes made after the rewrite lie above everything it wrote.
    int32_t later = 0, none = 0;
    // A fresh node shows where the node top stands after the rewrite. If the top had not been
    // moved past the analysis's records, the new node could get the number of Q or a lower one,
    // and the comparison below would fail.
    make_node(&later, 0, &none);
    select_sequence(0, spans_[0].free);
    for (int32_t p = spans_[0].free; p <= spans_[0].output_end; ++p) {
      read_sequence_value();
      EXPECT_LT(tree_state.value_register, later) << c.name << " at " << p;
    }
  }
}

}  // namespace
}  // namespace korv
