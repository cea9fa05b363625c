#include "engines/tree_grammar/trace.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engines/tree_grammar/match_selection.h"
#include "engines/tree_grammar/search_store.h"
#include "forest/printer_fixture.h"
#include "forest/printers.h"
#include "runtime/listing.h"
#include "units/tree_grammar_unit.h"

namespace korv {
namespace {

using printer_test::lines_of;

// Selects which of the three entry-switched trace points a table row runs; point() maps each value
// to its function.
enum Point { PASS, CHANGE, LEVEL };

// The unit's names: entries 5 and 7 are named (5 twice, the first wins),
// rule items 1 and 2 have labels, rule item 3 has none.
struct UnitNames {
  std::string pool;
  std::vector<GrammarNamedValue> parameters;
  std::vector<GrammarEntryLabel> labels;
  std::vector<RuleItem> items;
  std::vector<GrammarRule> rules;

  // Names lie end to end in the pool with no separator, so each record needs both the offset
  // returned here and its length. FIVE starts at 0, SEVEN at 4, OTHER at 9 and RULE-A at 14.
  int32_t add(const std::string& name) {
    const auto at = static_cast<int32_t>(pool.size());
    pool += name;
    return at;
  }
  void parameter(const std::string& name, int32_t value) {
    parameters.push_back({add(name), static_cast<int16_t>(name.size()), value});
  }
  void label(const std::string& name, int32_t first_key, int32_t second_key) {
    labels.push_back({add(name), static_cast<int16_t>(name.size()), first_key, second_key});
  }
  // The unit receives raw pointers into this object's string and vectors. Growing any of them may
  // move the storage, so a test that adds a name has to call install() again before tracing.
  void install() {
    TreeGrammarUnitState& u = tree_grammar_unit;
    u.loaded = true;
    u.name_pool = {pool.data(), static_cast<int32_t>(pool.size())};
    u.parameter_names = {parameters.data(), static_cast<int32_t>(parameters.size())};
    u.entry_labels = {labels.data(), static_cast<int32_t>(labels.size())};
    u.rule_items = {items.data(), static_cast<int32_t>(items.size())};
    u.rules = {rules.data(), static_cast<int32_t>(rules.size())};
  }
};

class TreeTraceTest : public printer_test::ForestTest {
 protected:
  UnitNames names;
  // Each span holds three first and last pairs: base, working and output version. For tree 1 these
  // are 1-6, 10-14 and an output starting at 20 whose end is still 0. The ranges differ so that
  // the printed numbers tell which version a trace point chose.
  TreeSpan spans[2] = {{1, 6, 10, 14, 20, 0}, {7, 8, 15, 16, 30, 33}};

  void SetUp() override {
    fixture::AppBuilder app = printer_test::printer_application(env.dir());
    // Each keyword prints as its own number, so the expected strings show exactly which keyword
    // was written. The keywords have to be in place before start() takes the application.
    for (int k = 91; k <= 105; ++k) app.keywords[k] = "<" + std::to_string(k) + ">";
    app.keywords[134] = "<134>";
    ASSERT_TRUE(start(app));
    names.parameters.push_back({});  // records are numbered from 1
    names.parameter("FIVE", 5);
    names.parameter("SEVEN", 7);
    names.parameter("OTHER", 5);
    // Record 0 is a filler here too, which makes RULE-A label 1 and RULE-B label 2.
    names.labels.push_back({});
    names.label("RULE-A", 10, 3);
    names.label("RULE-B", 11, 4);
    names.items = {{}, {1, 3, 0}, {2, 4, 0}, {1, 9, 0}};
    // A label is found through two keys: the first comes from the rule an item belongs to, the
    // second from the item itself. Item 1 names rule 1, whose key is 10, and carries 3, which
    // gives RULE-A. Item 3 also names rule 1 but carries 9, and no label has the pair 10, 9.
    names.rules = {{}, {10, 1, 0, 0}, {11, 2, 0, 0}};
    names.install();
    result_hook = record_forest;
  }
  void TearDown() override {
    // The unit still points into names, which dies with the fixture, so the views are dropped
    // before the next test can read them.
    tree_grammar_unit = TreeGrammarUnitState{};
    reset_tree_trace();
    ForestTest::TearDown();
  }

  // Stands for the forest printer: one line with the printer options and
  // the spans handed over.
  static void record_forest(int16_t step, int16_t pair_a[2], int16_t pair_b[2],
                            ForestHeader* forest) {
    // The two digits after "print" are the forest and node section options at the moment of the
    // call; shown() cuts out exactly these two.
    std::string line = "[forest " + std::to_string(step) + " " + std::to_string(pair_a[0]) + "," +
                       std::to_string(pair_a[1]) + "," + std::to_string(pair_b[0]) + "," +
                       std::to_string(pair_b[1]) + " print " +
                       std::to_string(printers.forest_print_enabled) +
                       std::to_string(printers.node_section_enabled);
    for (int t = 0; t < forest->sequence_count; ++t)
      line += " (" + std::to_string(forest->sequence_table[t].first) + "," +
              std::to_string(forest->sequence_table[t].last) + ")";
    line += "]";
    write_listing_line(line.data(), static_cast<int16_t>(line.size()));
  }

  static void context(int32_t forest_start, int32_t forest_stop, int32_t detail_start,
                      int32_t detail_stop, uint8_t listing = 1, uint8_t trace = 1) {
    // The pairs hold four different values, so a swapped pair or element would change the recorded
    // line.
    const int16_t a[2] = {1, 2}, b[2] = {3, 4};
    const int32_t entries[4] = {forest_start, forest_stop, detail_start, detail_stop};
    // The counts 2 and 3 are those of the labels and names SetUp installs, without the filler
    // records. A test that adds a record has to raise the matching count after this call, because
    // the call sets it again.
    set_tree_trace_context(1, a, b, 2, 3, entries, listing, trace);
  }
  // With the default of one tree, the second span is left out of the output even though it is
  // passed along.
  void point(Point p, int32_t entry, int16_t trees = 1) {
    if (p == PASS) trace_forest_at_pass_start(trees, spans, entry);
    if (p == CHANGE) trace_forest_at_entry_change(trees, spans, entry);
    if (p == LEVEL) trace_forest_at_level_end(trees, spans, entry);
  }
  // The printer options of the forest a trace point printed, or "-" when it
  // wrote nothing at all.
  std::string shown(Point p, int32_t entry) {
    // Running the point also moves the trace switches, so the order of calls to shown() is part of
    // what a test checks.
    const std::string text = listed([&] { point(p, entry); });
    if (text.empty()) return "-";
    const size_t at = text.find(" print ");
    // The marker " print " is 7 characters long, so the options start at at + 7. A "?" means text
    // was written but no forest line was among it.
    return at == std::string::npos ? "?" : text.substr(at + 7, 2);
  }
};

TEST_F(TreeTraceTest, ContextClearsTheSwitchesAndFlagsTravelWithoutDetail) {
  // All four switches start at 1, so the zero sum below can come only from the context call
  // clearing them.
  tree_trace.trace_on = tree_trace.stop_pending = 1;
  tree_trace.detail_on = tree_trace.detail_stop_pending = 1;
  context(5, 7, 6, 8, 1, 0);
  EXPECT_EQ(tree_trace.step, 1);
  EXPECT_EQ(tree_trace.pair_a[1], 2);
  EXPECT_EQ(tree_trace.pair_b[0], 3);
  EXPECT_EQ(tree_trace.entry_label_count, 2);
  EXPECT_EQ(tree_trace.parameter_name_count, 3);
  EXPECT_EQ(tree_trace.forest_start, 5);
  EXPECT_EQ(tree_trace.forest_stop, 7);
  EXPECT_EQ(tree_trace.detail_start, 6);
  EXPECT_EQ(tree_trace.detail_stop, 8);
  EXPECT_EQ(tree_trace.trace_on + tree_trace.stop_pending + tree_trace.detail_on +
                tree_trace.detail_stop_pending,
            0);

  tree_trace.trace_on = 1;
  tree_trace.detail_stop_pending = 1;
  // The saved bytes carry the trace switch, the two requests and the two pending stops. The detail
  // switch is not among them, which is why it is set by hand before the restore below and keeps
  // that value.
  uint8_t saved[kTreeTraceFlagBytes] = {};
  get_tree_trace_flags(saved);
  EXPECT_EQ(std::vector<uint8_t>(saved, saved + 5), (std::vector<uint8_t>{1, 1, 0, 0, 1}));

  // Restoring a state whose trace was on sets the printer options again,
  // with the detail switch as it is now.
  context(0, 0, 0, 0, 0, 1);
  tree_trace.detail_on = 1;
  // Both options are cleared first, so the ones found after the restore must have been set by the
  // restore itself.
  set_forest_print_options(0, 0);
  set_tree_trace_flags(saved);
  EXPECT_EQ(tree_trace.trace_on, 1);
  EXPECT_EQ(tree_trace.listing_requested, 1);
  EXPECT_EQ(tree_trace.trace_requested, 0);
  EXPECT_EQ(tree_trace.stop_pending, 0);
  EXPECT_EQ(tree_trace.detail_stop_pending, 1);
  EXPECT_EQ(tree_trace.detail_on, 1);
  EXPECT_EQ(printers.forest_print_enabled, 1);
  EXPECT_EQ(printers.node_section_enabled, 1);

  // A state whose trace was off leaves the printer alone.
  const uint8_t off[kTreeTraceFlagBytes] = {0, 1, 1, 1, 0};
  // With the options at 0 beforehand, a restore that wrongly switched the printer on would be
  // seen.
  set_forest_print_options(0, 0);
  set_tree_trace_flags(off);
  EXPECT_EQ(tree_trace.trace_on, 0);
  EXPECT_EQ(tree_trace.stop_pending, 1);
  EXPECT_EQ(printers.forest_print_enabled, 0);
}

// Each case runs its trace points in order; "-" means the point wrote
// nothing, otherwise the printer options (print, node section) with which
// the forest was printed.
TEST_F(TreeTraceTest, TracePointsSwitchOnAndOffByEntry) {
  struct Step {
    Point p;
    int32_t entry;
    const char* expected;
  };
  // Reaching a stop entry only marks the stop as pending, and a later point acts on it. With start
  // 5 and stop 7, the change to 5 switches on, the change to 7 still prints and marks the stop,
  // and the level end at 6 finds the mark and writes nothing.
  struct Case {
    const char* what;
    // A start of 0 matches whatever entry comes first, for the forest trace and, when a trace is
    // requested, for detail. With detail entries 6 and 7, entry 5 prints "10", entries 6 and 7
    // print "11", and entry 8 is back to "10".
    int32_t start, stop, detail_start, detail_stop;
    uint8_t listing, trace;
    std::vector<Step> steps;
  } cases[] = {
      {"start 0 prints from the first pass start", 0, 0, 0, 0, 1, 0,
       {{PASS, 3, "10"}, {CHANGE, 4, "10"}, {LEVEL, 9, "10"}}},
      {"no listing: nothing whatever the entries say", 0, 0, 0, 0, 0, 1,
       {{PASS, 3, "-"}, {CHANGE, 3, "-"}, {LEVEL, 3, "-"}}},
      {"start and stop at one entry: only its pass start", 5, 5, 0, 0, 1, 0,
       {{PASS, 3, "-"}, {PASS, 5, "10"}, {CHANGE, 7, "-"}, {LEVEL, 8, "-"}}},
      {"the stop entry's point still prints", 5, 7, 0, 0, 1, 0,
       {{CHANGE, 5, "10"}, {LEVEL, 6, "10"}, {CHANGE, 7, "10"}, {LEVEL, 6, "-"}, {PASS, 6, "-"}}},
      {"a pass start that switches on forgets a pending stop", 5, 5, 0, 0, 1, 0,
       {{PASS, 5, "10"}, {PASS, 6, "-"}, {PASS, 5, "10"}}},
      // Switched off by a pass start, the stop stays pending: the next
      // entry change at the start entry switches on and off at once and
      // forgets it, so the one after prints.
      {"only entry change and level end forget a stop when off", 5, 5, 0, 0, 1, 0,
       {{PASS, 5, "10"}, {PASS, 6, "-"}, {CHANGE, 5, "-"}, {CHANGE, 5, "10"}, {LEVEL, 6, "-"},
        {LEVEL, 5, "10"}}},
      {"detail follows its own entries", 0, 0, 6, 7, 1, 1,
       {{PASS, 5, "10"}, {CHANGE, 6, "11"}, {LEVEL, 7, "11"}, {CHANGE, 8, "10"}, {PASS, 6, "11"}}},
      {"detail start 0 with a trace requested", 0, 0, 0, 0, 1, 1, {{PASS, 5, "11"}}},
      {"no detail without a trace requested", 0, 0, 0, 0, 1, 0, {{PASS, 5, "10"}}},
      {"detail switches only while the forest trace is on", 5, 0, 3, 0, 1, 1,
       {{PASS, 3, "-"}, {PASS, 5, "10"}, {CHANGE, 3, "11"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Printer options left by the previous case must not reach this one. The recorder is installed
    // after the reset so that it is surely in place.
    reset_printers();
    result_hook = record_forest;
    // Clears the switches as well, so each case starts with the trace off.
    context(c.start, c.stop, c.detail_start, c.detail_stop, c.listing, c.trace);
    // The steps share one trace state, so a step's expectation depends on those before it and the
    // rows cannot be reordered.
    for (size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(shown(c.steps[i].p, c.steps[i].entry), c.steps[i].expected) << "point " << i;
    }
  }
}

TEST_F(TreeTraceTest, EntrySwitchedPointsNameTheEntryAndShowTheirSpans) {
  // Pass start and entry change show the base spans, whereas level end shows the working spans of
  // forest_work.
  const std::string forest_base = "[forest 1 1,2,3,4 print 10 (1,6) (7,8)]";
  const std::string forest_work = "[forest 1 1,2,3,4 print 10 (10,14) (15,16)]";
  struct Case {
    Point p;
    int32_t entry;
    std::string expected;
  } cases[] = {
      {PASS, 5, "\n\n\n<97>FIVE\n\n\n<98>\n\n" + forest_base + "\n"},
      {PASS, 9, "\n\n\n<97><92>\n\n\n<98>\n\n" + forest_base + "\n"},
      {CHANGE, 7, "\n<99>SEVEN\n\n\n<98>\n\n" + forest_base + "\n"},
      {LEVEL, 7, "<134>SEVEN\n<98>\n\n" + forest_work + "\n"},
      {LEVEL, 2, "<134><92>\n<98>\n\n" + forest_work + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    // A fresh context with start 0 lets the single point of each case switch the trace on by
    // itself, whichever kind it is.
    context(0, 0, 0, 0, 1, 0);
    EXPECT_EQ(listed([&] { point(c.p, c.entry, 2); }), c.expected);
  }
}

TEST_F(TreeTraceTest, EntryNamesAreCutAtTheirLineWidths) {
  // Entry 12's name is 200 characters long; entry 13's name lies partly
  // outside the pool and counts as no name.
  names.parameter("A" + std::string(199, 'x'), 12);
  // The name begins 2 characters before the end of the pool and claims 5, so 3 of them would lie
  // beyond it. Such a record is treated like a missing name and keyword 92 is written instead.
  names.parameters.push_back({static_cast<int32_t>(names.pool.size()) - 2, 5, 13});
  names.install();
  context(0, 0, 0, 0, 1, 0);
  // The two new records are numbers 4 and 5, past the count of 3 that context() has just set;
  // without this line they would not be searched.
  tree_trace.parameter_name_count = 5;
  // The widths include the keyword. An entry change has 4 + 1 + 123 = 128 characters and a level
  // end 5 + 1 + 122 = 128, so the longer keyword <134> costs the name one character. A pass start
  // has room for 130.
  struct Case {
    Point p;
    int32_t entry;
    size_t line;  // index of the entry line
    std::string expected;
  } cases[] = {
      {PASS, 12, 3, "<97>A" + std::string(125, 'x')},  // 130 characters
      {CHANGE, 12, 1, "<99>A" + std::string(123, 'x')},
      {LEVEL, 12, 0, "<134>A" + std::string(122, 'x')},
      {CHANGE, 13, 1, "<99><92>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.substr(0, 5));
    const std::vector<std::string> lines = lines_of(listed([&] { point(c.p, c.entry); }));
    ASSERT_GT(lines.size(), c.line);
    EXPECT_EQ(lines[c.line], c.expected);
  }
}

TEST_F(TreeTraceTest, PointsOfTheRunningTraceWriteOnlyWhileItIsOn) {
  spans[1].output_end = 0;  // tree 2 took no part in the rewrite
  // Tree 1 has a complete output version, 20-25, and is shown with it. Tree 2 has an output start
  // of 30 but an end of 0, which counts as not written, so its working span 15-16 is shown.
  TreeSpan rewritten[2] = {{1, 6, 10, 14, 20, 25}, {7, 8, 15, 16, 30, 0}};
  const std::string base = "[forest 1 1,2,3,4 print 10 (1,6) (7,8)]\n";
  struct Case {
    const char* what;
    // The same closure runs twice per case, once with the trace off and once with it on; the spans
    // it captures by reference outlive both runs.
    std::function<void()> run;
    std::string expected;
  } cases[] = {
      {"applied rule with its entry", [&] { trace_forest_with_entry(2, spans, 1, 7); },
       "\n<100>RULE-A\n\n<101>SEVEN\n\n\n<98>\n\n" + base},
      {"rule item without label, entry without name",
       [&] { trace_forest_with_entry(2, spans, 3, 4); },
       "\n<100><92>\n\n<101><92>\n\n\n<98>\n\n" + base},
      {"rule item outside the unit", [&] { trace_forest_with_entry(2, spans, 40, 5); },
       "\n<100><92>\n\n<101>FIVE\n\n\n<98>\n\n" + base},
      {"after a rewrite: the new version where one was written",
       [&] { trace_forest_after_rewrite(2, rewritten); },
       "\n<96>\n\n[forest 1 1,2,3,4 print 10 (20,25) (15,16)]\n"},
      {"after a splice: the working spans", [&] { trace_forest_after_splice(2, spans); },
       "\n<102>\n\n[forest 1 1,2,3,4 print 10 (10,14) (15,16)]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    context(0, 0, 0, 0, 1, 0);
    EXPECT_EQ(listed(c.run), "");  // the trace is not on yet
    // Only switches the trace on; its own output is caught and thrown away so that it does not mix
    // with the text under test.
    listed([&] { point(PASS, 1); });
    EXPECT_EQ(listed(c.run), c.expected);
  }
}

TEST_F(TreeTraceTest, LongRuleNamesAreCutAtTheLineBuffer) {
  // The keys 10 and 9 are the pair that item 3 leads to, so the item that had no label so far now
  // finds this one.
  names.label(std::string(1100, 'n'), 10, 9);  // rule item 3
  names.install();
  context(0, 0, 0, 0, 1, 0);
  // Brings label record 3 into the searched range, since context() has set the count to 2.
  tree_trace.entry_label_count = 3;
  listed([&] { point(PASS, 1); });
  const std::vector<std::string> lines =
      lines_of(listed([&] { trace_forest_with_entry(1, spans, 3, 5); }));
  ASSERT_GT(lines.size(), 1u);
  EXPECT_EQ(lines[1], "<100>" + std::string(kListingLineSize - 5, 'n'));
}

TEST_F(TreeTraceTest, PassStartPrintsTheForestThroughThePrinter) {
  // Puts the real printer in place of the recorder, to show that the options and spans a trace
  // point hands over are enough to print a tree.
  result_hook = print_forest;
  const int32_t p = new_node(), c = new_node();
  set_word(p, printer_test::CAT, 1);
  set_word(c, printer_test::CAT, 2);
  // A tree is a sequence in prefix order in which -1 closes the latest open node: p opens, c opens
  // inside it, then c and p close. That makes 4 positions, the span 1-4 used below.
  tree(0, {p, c, -1, -1});
  const int16_t a[2] = {0, 0}, b[2] = {0, 0};
  const int32_t entries[4] = {0, 0, 0, 0};
  set_tree_trace_context(1, a, b, 0, 0, entries, 1, 0);
  const TreeSpan one[1] = {{1, 4, 1, 4, 5, 0}};
  const std::vector<std::string> lines =
      lines_of(listed([&] { trace_forest_at_pass_start(1, one, 9); }));
  ASSERT_GE(lines.size(), 8u);
  EXPECT_EQ(lines[6], "<98>");
  EXPECT_EQ(lines[8], printer_test::blanks(20) + "T1:  <1=1>(<2=2>)");
}

// Match records on stack 2 over two trees:
//   tree 1: p(a(x), b, c)  at positions 1 p, 2 a, 3 x, 6 b, 8 c; closing 10
//   tree 2: q              at position 1; closing 2
// Prefix numbers: p 1, a 2, x 3, b 4, c 5; q 1.
class MatchListTest : public TreeTraceTest {
 protected:
  using Rows = std::vector<MatchRow>;

  void SetUp() override {
    TreeTraceTest::SetUp();
    const int32_t p = new_node(), a = new_node(), x = new_node(), b = new_node(), c = new_node();
    // The closings are x at 4, a at 5, b at 7 and c at 9. A match row is a node's position with
    // that of its closing, so {2, 5} stands for a and {3, 4} for the x inside it.
    tree(0, {p, a, x, -1, -1, b, -1, c, -1, -1});
    tree(1, {new_node(), -1});
    // Base and working version are the same range here, so node numbers do not depend on which of
    // the two is read.
    spans[0] = {1, 10, 1, 10, 11, 0};
    spans[1] = {1, 2, 1, 2, 3, 0};
    // The match records live in the search store, so it has to be ready before the end marker is
    // pushed.
    ASSERT_EQ(init_search_store(), 1);
    reset_match_selection();
    push_match(0, {});  // the end marker
  }
  void TearDown() override {
    reset_match_selection();
    reset_search_store();
    TreeTraceTest::TearDown();
  }
  static void push_match(int32_t item, const std::vector<Rows>& trees) {
    MatchCopy& m = selection.working;
    // A fresh header leaves the row counts of trees not given at 0. Rows of an earlier push may
    // remain in the buffer, but the counts keep them out of the new record.
    m.header = MatchHeader{};
    m.header.item = item;
    for (size_t t = 0; t < trees.size(); ++t) {
      m.header.row_count[t] = static_cast<int16_t>(trees[t].size());
      for (size_t k = 0; k < trees[t].size(); ++k) m.rows[t][k] = trees[t][k];
    }
    // Saves the working copy as a new record on top of stack 2, so the matches are listed in
    // reverse order of the pushes.
    save_tree_match_rows();
  }
  std::string listing_of_matches(int16_t trees = 2) {
    // list_selected_matches writes only while the forest trace is on, hence the new context and
    // the pass start whose output is discarded.
    context(0, 0, 0, 0, 1, 0);
    listed([&] { point(PASS, 1); });
    return listed([&] { list_selected_matches(trees, spans); });
  }
};

TEST_F(MatchListTest, MatchesListTheirRuleAndTheNodesOfEachTree) {
  push_match(1, {{{2, 5}, {3, 4}, {6, 7}}});            // RULE-A: a(x), b
  push_match(3, {{{1, 10}, {8, 9}}, {{1, 2}}});         // no label: p(c); q
  push_match(2, {{{6, 7}, {8, 9}}, {}});                // RULE-B: b, c
  int32_t cursor = 0;
  // The stream position is noted before the listing, so that reading the records can be told apart
  // from taking them off the stack.
  get_search_stream_cursor(kSearchStackKind2, &cursor);
  // Node lists start after 38 characters whatever the rule name. For RULE-B that is 12 blanks, 14
  // characters and 12 blanks; for the rule without a label 20, 12 and 6. Further trees of a match
  // have just the blanks.
  const std::string pad38 = std::string(38, ' ');
  EXPECT_EQ(listing_of_matches(),
            "\n" + std::string(12, ' ') + "<91>RULE-B<93>" + std::string(12, ' ') +
                "<94>1<95>4<105>5\n" + pad38 + "<94>2<95>\n" +
                std::string(20, ' ') + "<91><92><93>" + std::string(6, ' ') +
                "<94>1<95>1<103>5<104>\n" + pad38 + "<94>2<95>1\n" +
                std::string(12, ' ') + "<91>RULE-A<93>" + std::string(12, ' ') +
                "<94>1<95>2<103>3<104><105>4\n" + pad38 + "<94>2<95>\n");
  // The records stay for the rewrite.
  int32_t after = 0;
  get_search_stream_cursor(kSearchStackKind2, &after);
  EXPECT_EQ(after, cursor);
  EXPECT_EQ(restore_tree_match_rows(), 2);
}

TEST_F(MatchListTest, NestedGroupsCloseInnermostFirst) {
  // p(a(x)) and then c: x closes silently, a and p with keyword 104.
  push_match(1, {{{1, 10}, {2, 5}, {3, 4}}});
  // Pushed last and so listed first. Node c at 8 lies past a's closing at 5 but inside p, so a's
  // group ends with <104> before the separator <105> and number 5, and p's group ends after it.
  push_match(1, {{{1, 10}, {2, 5}, {3, 4}, {8, 9}}});
  const std::vector<std::string> lines = lines_of(listing_of_matches(1));
  // One empty line comes first, then one line for each of the two matches, as a single tree is
  // listed.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].substr(38), "<94>1<95>1<103>2<103>3<104><105>5<104>");
  EXPECT_EQ(lines[2].substr(38), "<94>1<95>1<103>2<103>3<104><104>");
}

TEST_F(MatchListTest, ElementsOutOfPositionalOrderAndOutsideTheSpan) {
  // b before a: the sequence is read again from the start for a. A row
  // outside the working version has no node number.
  push_match(1, {{{6, 7}, {2, 5}, {3, 4}}});
  // Positions 40 and 41 lie beyond the span's end at 10, so the row is listed with number 0 rather
  // than left out.
  push_match(1, {{{2, 5}, {40, 41}}});
  const std::vector<std::string> lines = lines_of(listing_of_matches(1));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].substr(38), "<94>1<95>2<105>0");
  // Prefix numbers are counted while moving through the sequence. After b, number 4 at position 6,
  // a at position 2 lies behind, and only a new count from the start gives it number 2.
  EXPECT_EQ(lines[2].substr(38), "<94>1<95>4<105>2<103>3<104>");
}

TEST_F(MatchListTest, LongLinesGoOnAfterFortyBlanks) {
  // 60 leaves under one root: far more than one line of 120 characters.
  std::vector<int32_t> values = {new_node()};
  Rows rows;
  for (int i = 0; i < 60; ++i) {
    values.push_back(new_node());
    values.push_back(-1);
    // Leaf i opens at 2 + 2i and closes right after, so the last one, i = 59, takes 120 and 121
    // and the root closes at 122, the span's end. The root has no row, which makes the leaves
    // siblings without a group.
    rows.push_back({2 + 2 * i, 3 + 2 * i});
  }
  values.push_back(-1);
  tree(0, values);
  spans[0] = {1, 122, 1, 122, 123, 0};
  push_match(2, {rows});
  std::string unwrapped = "<94>1<95>2";
  // The root has prefix number 1, so leaf i has number i + 2, running from 2 to 61.
  for (int i = 1; i < 60; ++i) unwrapped += "<105>" + std::to_string(i + 2);
  const std::vector<std::string> lines = lines_of(listing_of_matches(1));
  ASSERT_GT(lines.size(), 3u);
  std::string joined = lines[1].substr(38);
  for (size_t i = 2; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].substr(0, 40), std::string(40, ' ')) << i;
    // With the 40 blanks of each continuation removed, the pieces must join to the unwrapped text,
    // which shows that no node was lost or repeated at a line break.
    joined += lines[i].substr(40);
  }
  // The last line is left out because it may be short. The others pass 120 by at most one piece:
  // the longest, such as <105>61, has 7 characters, which gives the upper limit of 127.
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    EXPECT_GT(lines[i].size(), 120u) << i;
    EXPECT_LE(lines[i].size(), 127u) << i;
  }
  EXPECT_EQ(joined, unwrapped);
}

TEST_F(MatchListTest, NothingWhileTheForestTraceIsOff) {
  push_match(1, {{{2, 5}}});
  // The start entry is 5 and no trace point has run since the context, so the trace is still off
  // although a record is waiting on the stack.
  context(5, 0, 0, 0, 1, 0);
  EXPECT_EQ(listed([&] { list_selected_matches(2, spans); }), "");
}

}  // namespace
}  // namespace korv
