// The analysis rule engine on small built analysis rules units and text
// dictionaries: where a run starts, the backtracking that collects every
// analysis, the rules that stop it, the text dictionary's pieces, selection
// by selectors, splits and rejection, and the nodes written into the tree.
#include "engines/analysis/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "engines/analysis/analysis_variables.h"
#include "engines/analysis/driver.h"
#include "engines/analysis/edits.h"
#include "engines/analysis/matcher_store.h"
#include "engines/analysis/text_matcher.h"
#include "engines/analysis/trace.h"
#include "forest/nodes.h"
#include "forest/tree_store.h"
#include "interpreter/vm.h"
#include "runtime/app_file.h"
#include "runtime/dictionary.h"
#include "runtime/memory.h"
#include "runtime/run_state.h"
#include "support/grammar_builder.h"
#include "support/unit_builder.h"
#include "units/dictionary_units.h"
#include "units/rules_units.h"
#include "units/unit_fixture.h"

namespace {

using fixture::RuleSelectorSpec;
using fixture::RuleSpec;
using fixture::RulesUnitSpec;
using fixture::SortedSetSpec;

constexpr int16_t kStep = 1;
constexpr uint64_t kStepStamp = 1001, kStepStamp2 = 2001;
constexpr int16_t kAttributes = 2;
constexpr int32_t kMaxText = 8192;
constexpr int32_t kInputNode = 400;  // the header's tops at entry
constexpr int32_t kSetTop = 200, kChunkTop = 300;

constexpr int32_t OP_PUSH_CONST = 0;
constexpr int32_t OP_STORE_SET_MASKED_SHIFTED = 145;
constexpr int32_t OP_END_CONDITION = 162;
constexpr int32_t OP_END = 163;
// Condition code: position 1 is false (pushes the empty set constant 0),
// position 4 true.
constexpr int32_t kFalse = 1, kTrue = 4;

// A unit whose tables hold their dummy element 0.
RulesUnitSpec base_unit() {
  RulesUnitSpec u;
  u.name = "RULES";
  u.step = kStep;
  u.stamp = 5000;
  u.condition_code = {0, OP_PUSH_CONST, 0, OP_END_CONDITION, OP_END_CONDITION};
  u.action_code = {0};
  u.constant_cells = {std::array<uint8_t, 32>{}};
  u.rules = {RuleSpec{}};
  u.analysis_edits = {fixture::AnalysisEditSpec{}};
  u.selectors = {RuleSelectorSpec{}};
  u.rule_names = {fixture::RuleNameSpec{}};
  u.rule_list = {0, 0};  // position 1: later segments select; position 2 follows
  return u;
}

// A rule whose action marks the word: attribute 1 := 0xFF >> mark (0: no
// action). Returns its number.
// `variable` is the analysis variable written: 1 the word, 3 the input node.
int16_t add_rule(RulesUnitSpec* u, int32_t condition, uint16_t flags, int16_t mark = 0,
                 int16_t next_position = 0, int32_t variable = 1) {
  RuleSpec r;
  r.condition_pc = condition;
  r.flags = flags;
  r.next_position = next_position;
  if (mark > 0) {
    r.action_pc = static_cast<int32_t>(u->action_code.size());
    // mask: every bit (constant 4); value: bits 0-7 (constant 1) shifted.
    for (int32_t w : {OP_PUSH_CONST, 4, OP_PUSH_CONST, 1, OP_STORE_SET_MASKED_SHIFTED, variable,
                      1, static_cast<int32_t>(mark), OP_END}) {
      u->action_code.push_back(w);
    }
  }
  u->rules.push_back(r);
  return static_cast<int16_t>(u->rules.size() - 1);
}

// Appends a chain of rules (ended by 0); returns its first position.
int16_t add_chain(RulesUnitSpec* u, const std::vector<int16_t>& rules) {
  const auto at = static_cast<int16_t>(u->rule_list.size());
  for (int16_t r : rules) u->rule_list.push_back(r);
  u->rule_list.push_back(0);
  return at;
}

// A text dictionary of one-byte entries in one group: each is a piece.
fixture::TextDictionaryUnitSpec one_byte_words(std::string letters) {
  fixture::TextDictionaryUnitSpec d;
  d.name = "WORDS";
  d.step = kStep;
  d.stamp = 5000;
  d.direction_word = 0;
  std::sort(letters.begin(), letters.end());
  fixture::MatcherNodeSpec leaf;
  leaf.kind = korv::MATCHER_LEAF;
  leaf.lo = 1;
  leaf.hi = letters.empty() ? 0 : 1;
  d.nodes = {{}, leaf};
  d.set_entries = {{}};
  d.length_groups = {{}, {static_cast<int32_t>(letters.size()), 1, 1}};
  d.text_entries = {{}};
  d.entry_texts = "#";
  for (char c : letters) {
    d.text_entries.push_back({static_cast<int32_t>(d.entry_texts.size()), 0, 0, 0, 0});
    d.entry_texts += c;
  }
  d.entry_cells = {{}};
  d.entry_sets = {{}};
  d.entry_chunks = {{}};
  return d;
}

// The rule's edits: one each, in order.
void add_edits(RulesUnitSpec* u, int16_t rule, const std::vector<fixture::AnalysisEditSpec>& edits) {
  u->rules[rule].first_edit = static_cast<int16_t>(u->analysis_edits.size());
  for (const auto& e : edits) u->analysis_edits.push_back(e);
  u->rules[rule].last_edit = static_cast<int16_t>(u->analysis_edits.size() - 1);
}

// A text edit of the remaining text: characters [start, start + length)
// (to its end with length -1) replaced by `text`.
fixture::AnalysisEditSpec replace(RulesUnitSpec* u, int16_t start, int16_t length,
                                  const std::string& text) {
  fixture::AnalysisEditSpec e;
  e.flags = length < 0 ? korv::AE_TO_END : korv::AE_LENGTH_COUNT;
  e.start_count = start;
  e.match.length = length < 0 ? 0 : length;
  const auto none = u->add_string_constant("");
  e.match.start = none.first;
  e.match.start_aux = none.second;
  const auto c = u->add_string_constant(text);
  e.replacement.start = c.first;
  e.replacement.start_aux = c.second;
  return e;
}

// A delimiter declaration.
fixture::AnalysisEditSpec delimiters(RulesUnitSpec* u) {
  fixture::AnalysisEditSpec e;
  e.flags = korv::AE_DELIMITERS;
  const auto open = u->add_string_constant("<<"), close = u->add_string_constant(">>");
  e.match.start = open.first;
  e.match.start_aux = open.second;
  e.replacement.start = close.first;
  e.replacement.start_aux = close.second;
  return e;
}

// The text dictionary {"ab", "a", "b"} with pieces split off the end: the
// remaining text "ab" has the readings "ab" (nothing left) and "b" ("a"
// left, then read as "a").
fixture::TextDictionaryUnitSpec ab_and_b() {
  fixture::TextDictionaryUnitSpec d = one_byte_words("");
  d.nodes[1].hi = 2;
  d.length_groups = {{}, {1, 1, 2}, {2, 2, 1}};
  d.entry_texts = "#baab";  // stored reversed
  d.text_entries = {{}, {1, 0, 0, 3, 3}, {3, 0, 0, 0, 0}, {4, 0, 0, 0, 0}};
  return d;
}

// A node as read back from the tree: its attribute-1 set word 0 (the
// rules' mark) and attribute-0 set word 0 (copied from the input node).
struct Leaf {
  uint32_t mark;
  uint32_t inherited;
  bool operator==(const Leaf&) const = default;
};

class AnalysisEngineTest : public unit_test::UnitAreaTest {
 protected:
  AnalysisEngineTest() : UnitAreaTest(kStepStamp, kStepStamp2) {}
  void release_kinds() override {
    korv::free_analysis_rules_cache();
    korv::free_text_dictionary_cache();
    korv::free_dictionary();
    korv::reset_matcher_store();
    korv::reset_analysis_variables();
    korv::reset_analysis_engine();
    korv::reset_analysis_trace();
    korv::reset_analysis_delimiters();
    korv::reset_tree_store();
    korv::reset_node_state();
    korv::reset_interpreter();
    korv::run.buffers = korv::WorkBuffers{};
  }

  void prepare(const RulesUnitSpec& u, const fixture::TextDictionaryUnitSpec& d) {
    fixture::AppBuilder app = fixture::standard_application(dir.path, &paths);
    for (int k = 61; k <= 71; ++k) app.keywords[k] = "<" + std::to_string(k) + ">";
    app.keywords[68] = "+";
    app.keywords[2] = " ";
    for (const auto& [k, text] : keywords_) app.keywords[k] = text;
    app.unit_areas = {
        {fixture::kTextDictionaryField, fixture::text_dictionary_area({d})},
        {fixture::rules_area_field(fixture::RulesKind::Analysis),
         fixture::rules_unit_area(fixture::RulesKind::Analysis, {u})}};
    open_app({}, &app);
    korv::DictionaryCounts counts;
    ASSERT_EQ(korv::load_dictionary(&counts), 0);
    ASSERT_EQ(load(korv::load_analysis_rules, "RULES", kStep), 1);
    ASSERT_EQ(load(korv::load_text_dictionary, "WORDS", kStep), 1);
    korv::run.step.attribute_count = kAttributes;

    const size_t m = static_cast<size_t>(kMaxText);
    word_.assign(3 * m, '\0');
    heap_.assign(3 * m + 16, '\0');
    text_.assign(m, '\0');
    aux_.assign(m, '\0');
    array_.assign(m, '\0');
    bulk_.assign(m, '\0');
    work_.assign(3 * m, '\0');
    korv::run.buffers.word_buffer = word_.data();
    korv::run.buffers.vm_str_heap = heap_.data();
    korv::run.buffers.str_heap_capacity = 3 * kMaxText;
    korv::run.buffers.text_buffer = text_.data();
    korv::run.buffers.aux_text_buffer = aux_.data();
    korv::run.buffers.array_result_buffer = array_.data();
    korv::run.buffers.bulk_work_buffer = bulk_.data();
    korv::run.buffers.work_text = work_.data();

    korv::reset_tree_store();
    korv::reset_node_state();
    korv::tree_state.node_area_base = korv::kNodeRecordsPerPage;
    korv::tree_state.set_area_base = korv::kTreeSetsPerPage;
    korv::tree_state.chunk_area_base = korv::kStringChunksPerPage;
    ASSERT_EQ(korv::init_tree_store(), 1);
    korv::reset_interpreter();
    korv::init_matcher_store();
    new_input_node();
  }

  // The driver's part: the input node at the header's node top with
  // attribute 0 = {bit 2}, its number at position 1 of tree 1 and the
  // cursor after it.
  void new_input_node(int32_t node = kInputNode) {
    forest_ = korv::ForestHeader{};
    forest_.sequence_count = 1;
    forest_.sequence_table[0] = {1, 0};
    forest_.base_tops[0] = node;
    forest_.base_tops[1] = kSetTop + 1;
    forest_.base_tops[2] = kChunkTop;
    korv::put_node_record(node, 0, 0, 0);
    korv::ValueSet s{};
    s.words[0] = 4;
    *korv::get_tree_set_for_write(kSetTop + 1) = s;
    *korv::get_attribute_cell(node + 1) = korv::AttributeCell{kSetTop + 1, 0, 0};
    *korv::get_attribute_cell(node + 2) = korv::AttributeCell{0, 0, 0};
    korv::select_sequence(0, 1);
    korv::tree_state.value_register = node;
    korv::write_sequence_value();
  }

  int analyse(const std::string& segment, int16_t start = 0, int16_t end_chain = 0) {
    input_ = std::string(static_cast<size_t>(start), '.') + segment + "....";
    start_ = start;
    length_ = static_cast<int16_t>(segment.size());
    return korv::run_analysis_rules(&start_, &length_, &forest_, input_.data(), end_chain, 0);
  }

  // Tree 1's entries from position 2 up to and including `last`.
  static std::vector<int32_t> sequence(int32_t last) {
    std::vector<int32_t> out;
    korv::select_sequence(0, 2);
    for (int32_t p = 2; p <= last; ++p) {
      korv::read_sequence_value();
      out.push_back(korv::tree_state.value_register);
    }
    return out;
  }

  static uint32_t set_word(int32_t node, int a) {
    const korv::AttributeCell c = *korv::get_attribute_cell(node + 1 + a);
    return c.set_ref > 0 ? korv::get_tree_set(c.set_ref)->words[0] : 0;
  }
  static Leaf leaf(int32_t node) { return {set_word(node, 1), set_word(node, 0)}; }

  // The leaves of a tree of plain analyses, in order.
  std::vector<Leaf> leaves() {
    std::vector<Leaf> out;
    for (int32_t v : sequence(forest_.sequence_table[0].last)) {
      if (v > 0) out.push_back(leaf(v));
    }
    return out;
  }

  std::map<int, std::string> keywords_;  // set in the application as well
  korv::ForestHeader forest_;
  std::string input_;
  int16_t start_ = 0, length_ = 0;
  std::string word_, heap_, text_, aux_, array_, bulk_, work_;
};

// shift_value_set moves bits down: the mark is 0xFF >> n.
constexpr uint32_t mark(int n) { return 0xFFu >> n; }

// Two rules that each save a row (marks 1 and 2) and lead on to a third
// that marks the word (mark 3).
RulesUnitSpec two_rows_then_the_word() {
  RulesUnitSpec u = base_unit();
  const auto p = static_cast<int16_t>(u.rule_list.size());
  add_chain(&u, {add_rule(&u, kTrue, korv::AR_PUSH_ROW, 1, static_cast<int16_t>(p + 2))});
  add_chain(&u, {add_rule(&u, kTrue, korv::AR_PUSH_ROW, 2, static_cast<int16_t>(p + 4))});
  add_chain(&u, {add_rule(&u, kTrue, 0, 3)});
  return u;
}

// Where a run starts: the first segment with the chain at position 2, later
// segments with the chain named at position 1, or by selection when it is 0.
TEST_F(AnalysisEngineTest, FirstAndLaterSegmentsStartAtTheirChains) {
  RulesUnitSpec u = base_unit();
  const int16_t first = add_rule(&u, kTrue, 0, 1);
  const int16_t later = add_rule(&u, kTrue, 0, 2);
  const int16_t selected = add_rule(&u, kTrue, 0, 3);
  u.rule_list = {0, 0, first, 0};
  const int16_t later_chain = add_chain(&u, {later});
  const int16_t selected_chain = add_chain(&u, {selected});
  // Selector 1: the frame's attribute 0 (empty) masked by every bit equals
  // the empty set of entry 1.
  u.selectors.push_back(RuleSelectorSpec{0, 4, 0, 1, 1, korv::AS_EQUAL_CHAIN});
  u.sorted_sets = {SortedSetSpec{}, SortedSetSpec{{}, selected_chain}};
  for (int16_t at_one : {later_chain, int16_t{0}}) {
    SCOPED_TRACE(at_one);
    u.rule_list[1] = at_one;
    prepare(u, one_byte_words(""));
    EXPECT_EQ(analyse(""), 1);
    EXPECT_EQ(leaves(), (std::vector<Leaf>{{mark(1), 4}}));
    new_input_node();
    EXPECT_EQ(analyse(""), 1);
    EXPECT_EQ(leaves(), (std::vector<Leaf>{{at_one != 0 ? mark(2) : mark(3), 4}}));
    release_kinds();
  }
}

// An empty starting chain, or one whose rules all fail, leaves the input
// node with only its closer, which is the tree's last position; the tops
// move just past the input node.
TEST_F(AnalysisEngineTest, NoAnalysisWritesOnlyTheCloser) {
  for (bool empty : {true, false}) {
    SCOPED_TRACE(empty ? "empty chain" : "false conditions");
    RulesUnitSpec u = base_unit();
    if (!empty) add_chain(&u, {add_rule(&u, kFalse, 0, 1), add_rule(&u, kFalse, 0, 2)});
    if (empty) u.rule_list.push_back(0);
    prepare(u, one_byte_words(""));
    EXPECT_EQ(analyse(""), -1);
    EXPECT_EQ(forest_.sequence_table[0].last, 2);
    EXPECT_EQ(sequence(2), std::vector<int32_t>{-1});
    EXPECT_EQ(forest_.base_tops[0], kInputNode + 1 + kAttributes);
    EXPECT_EQ(forest_.base_tops[1], kSetTop + 1);
    release_kinds();
  }
}

// Backtracking collects every analysis, in the order found; a false
// condition only skips its rule; the last-analysis flag stops the search
// and accept-now keeps only the accepted analysis.
TEST_F(AnalysisEngineTest, BacktrackingCollectsAnalysesUntilARuleStopsIt) {
  struct Case {
    const char* what;
    uint16_t flags2;
    std::vector<Leaf> want;
  } cases[] = {
      {"every analysis", 0, {{mark(1), 4}, {mark(2), 4}, {mark(3), 4}}},
      {"the second is the last", korv::AR_LAST_ANALYSIS, {{mark(1), 4}, {mark(2), 4}}},
      {"the second is accepted", korv::AR_ACCEPT_NOW, {{mark(2), 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RulesUnitSpec u = base_unit();
      add_chain(&u, {add_rule(&u, kTrue, 0, 1), add_rule(&u, kFalse, 0, 5),
                   add_rule(&u, kTrue, c.flags2, 2), add_rule(&u, kTrue, 0, 3)});
    prepare(u, one_byte_words(""));
    korv::vm.top_frame.saved_sp = 7;  // as a called rule list may leave it
    korv::vm.top_frame.param_mapped = 0xFF;
    EXPECT_EQ(analyse(""), 1);
    EXPECT_EQ(leaves(), c.want);
    EXPECT_EQ(korv::vm.top_frame.saved_sp, 7) << "the caller's frame is put back";
    EXPECT_EQ(korv::vm.top_frame.param_mapped, 0xFF);
    const std::vector<int32_t> seq = sequence(forest_.sequence_table[0].last);
    ASSERT_FALSE(seq.empty());
    EXPECT_EQ(seq.back(), -1) << "the input node's closer is the last position";
    EXPECT_EQ(forest_.base_tops[0], kInputNode + static_cast<int32_t>(c.want.size() + 1) * 3);
    EXPECT_EQ(korv::analysis_engine.result_count,
              c.flags2 == korv::AR_ACCEPT_NOW ? 1 : static_cast<int16_t>(c.want.size()));
    release_kinds();
  }
}

// The text dictionary splits pieces off the remaining text until none is
// left; a text that it cannot use up gives no analysis.
TEST_F(AnalysisEngineTest, DictionaryPiecesUseUpTheText) {
  struct Case {
    std::string segment;
    int result;
  } cases[] = {{"ab", 1}, {"ax", -1}, {"xa", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.segment);
    RulesUnitSpec u = base_unit();
      add_chain(&u, {add_rule(&u, kTrue, 0, 1)});
    // After a piece: selection of the empty chain-less state ends it there,
    // so only the first segment's rule runs and the dictionary does the rest.
    u.selectors.push_back(RuleSelectorSpec{0, 4, 0, 1, 1, korv::AS_EQUAL_CHAIN});
    const int16_t plain = add_chain(&u, {add_rule(&u, kTrue, 0, 2)});
    u.sorted_sets = {SortedSetSpec{}, SortedSetSpec{{}, plain}};
    prepare(u, one_byte_words("ab"));
    EXPECT_EQ(analyse(c.segment, 40), c.result);
    if (c.result == 1) {
      EXPECT_EQ(leaves(), (std::vector<Leaf>{{mark(2), 4}}));
    }
    release_kinds();
  }
}

// Splits, each rule of the chain selected after every piece: a split
// whose part would be empty backtracks into the next rule of the chain
// (which reads the next piece); a split with a part hands back the new
// length with nothing emitted and the header unchanged. With an edit at
// the window's start (E = 0) the bar split does not look before the window
// and backtracks on a window whose byte C - 1 is not a bar.
TEST_F(AnalysisEngineTest, SplitsHandBackANonEmptyPart) {
  struct Case {
    const char* what;
    uint16_t flag;
    bool edit_at_start;
    std::string segment, words;
    int16_t length;
  } cases[] = {
      {"remaining text after the first piece", korv::AR_SPLIT_REMAINING, false, "abc", "bc", 1},
      {"after the pieces, from the second piece", korv::AR_SPLIT_AT_PIECE, false, "abc", "bc", 1},
      {"before the last piece, from the second", korv::AR_SPLIT_BEFORE_PIECE, false, "abc", "bc",
       1},
      {"at a bar piece", korv::AR_SPLIT_AT_BAR, false, "a|c", "|ac", 1},
      {"at a bar after an edit at the start", korv::AR_SPLIT_AT_BAR, true, "a|c", "|ac", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RulesUnitSpec u = base_unit();
    add_chain(&u, {add_rule(&u, kTrue, 0)});
    u.selectors.push_back(RuleSelectorSpec{0, 4, 0, 1, 1, korv::AS_EQUAL_CHAIN});
    const int16_t split = add_rule(&u, kTrue, c.flag);
    if (c.edit_at_start) add_edits(&u, split, {replace(&u, 0, 1, "a")});
    const int16_t chain = add_chain(&u, {split, add_rule(&u, kTrue, 0)});
    u.sorted_sets = {SortedSetSpec{}, SortedSetSpec{{}, chain}};
    prepare(u, one_byte_words(c.words));
    const korv::ForestHeader before = forest_;
    EXPECT_EQ(analyse(c.segment), korv::ANALYSIS_SPLIT);
    EXPECT_EQ(length_, c.length);
    EXPECT_EQ(forest_.base_tops[0], before.base_tops[0]);
    EXPECT_EQ(forest_.sequence_table[0].last, before.sequence_table[0].last);
    int32_t cursor = 0;
    korv::get_sequence_read_cursor(&cursor);
    EXPECT_EQ(cursor, 2);
    release_kinds();
  }
}

// A rejecting rule ends the run at once, also after an analysis was
// emitted: the cursor goes back after the input node, the header is kept.
TEST_F(AnalysisEngineTest, RejectionLeavesTheTreeAsTheDriverMadeIt) {
  RulesUnitSpec u = base_unit();
  add_chain(&u, {add_rule(&u, kTrue, 0, 1), add_rule(&u, kTrue, korv::AR_REJECT, 2)});
  prepare(u, one_byte_words(""));
  EXPECT_EQ(analyse(""), korv::ANALYSIS_REJECTED);
  EXPECT_EQ(forest_.base_tops[0], kInputNode);
  EXPECT_EQ(forest_.sequence_table[0].last, 0);
  int32_t cursor = 0;
  korv::get_sequence_read_cursor(&cursor);
  EXPECT_EQ(cursor, 2);
}

// A saved row makes the analysis a group: the group node (no group cells:
// empty attributes), its leaves and the group's closer. With pieces split
// off the end the word comes first and the rows newest first; with pieces
// at the start the rows oldest first and the word last.
TEST_F(AnalysisEngineTest, SavedRowsMakeAGroupOfLeavesInTextOrder) {
  for (bool at_start : {false, true}) {
    SCOPED_TRACE(at_start ? "pieces at the start" : "pieces at the end");
    RulesUnitSpec u = two_rows_then_the_word();
    prepare(u, one_byte_words(""));
    korv::analysis_context.pieces_at_start = at_start ? 1 : 0;
    EXPECT_EQ(analyse(""), 1);
    const std::vector<int32_t> seq = sequence(forest_.sequence_table[0].last);
    ASSERT_EQ(seq.size(), 9u);
    EXPECT_EQ(seq[0], kInputNode + 3);
    EXPECT_EQ(leaf(seq[0]), (Leaf{0, 0}));
    std::vector<Leaf> children;
    for (size_t k = 1; k < 7; k += 2) {
      EXPECT_EQ(seq[k + 1], -1);
      children.push_back(leaf(seq[k]));
    }
    EXPECT_EQ(seq[7], -1);
    EXPECT_EQ(seq[8], -1);
    const std::vector<Leaf> word_first = {{mark(3), 4}, {mark(2), 4}, {mark(1), 4}};
    const std::vector<Leaf> rows_first = {{mark(1), 4}, {mark(2), 4}, {mark(3), 4}};
    EXPECT_EQ(children, at_start ? rows_first : word_first);
    const korv::MatcherResultEntry* entry = korv::get_matcher_stack_entry(1);
    EXPECT_EQ(entry->first_node, kInputNode + 3);
    EXPECT_EQ(entry->row_count, 2);
    release_kinds();
  }
}

// The input node's cells are read, and the analyses' cells written, a tree
// page's run at a time: with the input node and the group's nodes placed
// so that their records run over the end of a record page (341 records a
// page) at every offset, the word and the leaves get the same values.
TEST_F(AnalysisEngineTest, NodesOverARecordPageEndGetEveryCell) {
  RulesUnitSpec u = two_rows_then_the_word();
  prepare(u, one_byte_words(""));
  const int32_t page_end = 2 * korv::kNodeRecordsPerPage;
  for (int32_t input = page_end - 16; input <= page_end; ++input) {
    SCOPED_TRACE("input node " + std::to_string(input));
    korv::analysis_engine.first_segment_done = 0;
    korv::init_matcher_store();
    new_input_node(input);
    EXPECT_EQ(analyse(""), 1);
    const std::vector<int32_t> seq = sequence(forest_.sequence_table[0].last);
    ASSERT_EQ(seq.size(), 9u);
    EXPECT_EQ(seq[0], input + 3);
    EXPECT_EQ(leaf(seq[0]), (Leaf{0, 0}));
    std::vector<Leaf> children;
    for (size_t k = 1; k < 7; k += 2) children.push_back(leaf(seq[k]));
    EXPECT_EQ(children, (std::vector<Leaf>{{mark(3), 4}, {mark(2), 4}, {mark(1), 4}}));
    EXPECT_EQ(forest_.base_tops[0], input + 5 * 3);
  }
  release_kinds();
}

// What ends a run from a rule's edits: a retry with a shorter remaining
// text writes it back at the segment's place (here offset 40) and hands
// back its length; a retry whose text has grown past the segment goes on
// as if it had no retry (the dictionary then finds nothing); a delimiter
// declaration ends the run at once.
TEST_F(AnalysisEngineTest, EditsEndTheRunWithARetryOrADeclaration) {
  struct Case {
    const char* what;
    int kind;  // 0 two characters become one, 1 two inserted, 2 delimiters
    int result;
    int16_t length;
    std::string text_at_start;
  } cases[] = {
      {"shorter", 0, korv::ANALYSIS_RETRY_SHORTER, 3, "Qcdd"},
      {"grown", 1, -1, 4, "abcd"},
      {"delimiters", 2, korv::ANALYSIS_DELIMITERS, 4, "abcd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RulesUnitSpec u = base_unit();
    const int16_t r = add_rule(&u, kTrue, korv::AR_RETRY_REMAINING);
    add_chain(&u, {r});
    const fixture::AnalysisEditSpec e = c.kind == 0   ? replace(&u, 0, 2, "Q")
                                        : c.kind == 1 ? replace(&u, 0, 0, "XY")
                                                      : delimiters(&u);
    add_edits(&u, r, {e});
    prepare(u, one_byte_words(""));
    const korv::ForestHeader before = forest_;
    EXPECT_EQ(analyse("abcd", c.kind == 2 ? 0 : 40), c.result);
    EXPECT_EQ(length_, c.length);
    EXPECT_EQ(input_.substr(static_cast<size_t>(start_), 4), c.text_at_start);
    if (c.result != -1) {
      EXPECT_EQ(forest_.base_tops[0], before.base_tops[0]);
      int32_t cursor = 0;
      korv::get_sequence_read_cursor(&cursor);
      EXPECT_EQ(cursor, 2);
    }
    release_kinds();
  }
}

// The end chain runs once the word's text is used up; a false rule there
// abandons the analysis.
TEST_F(AnalysisEngineTest, TheEndChainRunsWhenTheTextIsUsedUp) {
  for (bool applies : {true, false}) {
    SCOPED_TRACE(applies ? "applies" : "does not apply");
    RulesUnitSpec u = base_unit();
    add_chain(&u, {add_rule(&u, kTrue, 0, 1)});
    const int16_t end = add_chain(&u, {add_rule(&u, applies ? kTrue : kFalse, 0, 3)});
    prepare(u, one_byte_words(""));
    EXPECT_EQ(analyse("", 0, end), applies ? 1 : -1);
    if (applies) {
      EXPECT_EQ(leaves(), (std::vector<Leaf>{{mark(3), 4}}));
    }
    release_kinds();
  }
}

// AR_CUT_LONGER after the reading "ab" drops the choice point of the
// reading "b", which has more text left: one analysis instead of two.
// AR_CUT_TO_ENTRY does the same from the latest dictionary expansion.
TEST_F(AnalysisEngineTest, CutsDropChoicePointsWithMoreTextLeft) {
  struct Case {
    uint16_t flags;
    size_t analyses;
  } cases[] = {{0, 2}, {korv::AR_CUT_LONGER, 1}, {korv::AR_CUT_TO_ENTRY, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    RulesUnitSpec u = base_unit();
    add_chain(&u, {add_rule(&u, kTrue, 0)});
    u.selectors.push_back(RuleSelectorSpec{0, 4, 0, 1, 1, korv::AS_EQUAL_CHAIN});
    const int16_t chain = add_chain(&u, {add_rule(&u, kTrue, c.flags, 1)});
    u.sorted_sets = {SortedSetSpec{}, SortedSetSpec{{}, chain}};
    prepare(u, ab_and_b());
    EXPECT_EQ(analyse("ab"), 1);
    EXPECT_EQ(leaves().size(), c.analyses);
    release_kinds();
  }
}

// AR_CUT_CHAIN drops the alternatives of the chain it runs in: the rule
// after it in that chain is not tried when the path fails, while the
// alternative of the chain before is.
TEST_F(AnalysisEngineTest, ChainCutDropsTheRestOfTheChain) {
  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut" : "no cut");
    RulesUnitSpec u = base_unit();
    const int16_t inner = static_cast<int16_t>(u.rule_list.size() + 3);
    add_chain(&u, {add_rule(&u, kTrue, 0, 1, inner), add_rule(&u, kTrue, 0, 2)});
    // The first inner rule fails its split after the cut.
    const uint16_t flags = korv::AR_SPLIT_BEFORE_PIECE | (cut ? korv::AR_CUT_CHAIN : 0);
    add_chain(&u, {add_rule(&u, kTrue, flags, 5), add_rule(&u, kTrue, 0, 3)});
    prepare(u, one_byte_words(""));
    EXPECT_EQ(analyse(""), 1);
    const std::vector<Leaf> want_cut = {{mark(2), 4}};
    const std::vector<Leaf> want_all = {{mark(3), 4}, {mark(2), 4}};
    EXPECT_EQ(leaves(), cut ? want_cut : want_all);
    release_kinds();
  }
}

// Sets that rule code made for the input node's own attributes move down
// to just above the header's set top when an accepted analysis replaces
// the earlier ones; the accepted analysis's sets follow them.
TEST_F(AnalysisEngineTest, AcceptingPacksTheInputNodesNewSets) {
  RulesUnitSpec u = base_unit();
  add_chain(&u, {add_rule(&u, kTrue, 0, 1),
                 add_rule(&u, kTrue, korv::AR_ACCEPT_NOW, 4, 0, /*input node*/ 3)});
  prepare(u, one_byte_words(""));
  EXPECT_EQ(analyse(""), 1);
  const korv::AttributeCell written = *korv::get_attribute_cell(kInputNode + 2);
  EXPECT_EQ(written.set_ref, kSetTop + 2);
  EXPECT_EQ(set_word(kInputNode, 1), mark(4));
  const std::vector<int32_t> seq = sequence(forest_.sequence_table[0].last);
  ASSERT_EQ(seq.size(), 3u);
  EXPECT_EQ(korv::get_attribute_cell(seq[0] + 1)->set_ref, kSetTop + 3);
  EXPECT_EQ(leaf(seq[0]), (Leaf{0, 4}));
  EXPECT_EQ(forest_.base_tops[1], kSetTop + 3);
}

// The trace lines come where the search is: the start, each rule tried, a
// false condition, the variables after an action, an emitted analysis and
// the abandoned run.
TEST_F(AnalysisEngineTest, TraceLinesFollowTheSearch) {
  RulesUnitSpec u = base_unit();
  add_chain(&u, {add_rule(&u, kFalse, 0), add_rule(&u, kTrue, 0, 1),
                 add_rule(&u, kTrue, korv::AR_REJECT)});
  prepare(u, one_byte_words(""));
  korv::set_analysis_trace(kStep, 0, 1, 1);
  EXPECT_EQ(analyse(""), korv::ANALYSIS_REJECTED);
  const std::string text = listing();
  std::vector<std::string> labels;
  for (size_t at = text.find('<'); at != std::string::npos; at = text.find('<', at + 1)) {
    const std::string label = text.substr(at, 4);
    if (label == "<61>" || label == "<62>" || label == "<65>" || label == "<66>" ||
        label == "<67>" || label == "<69>") {
      labels.push_back(label);
    }
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"<61>", "<62>", "<65>", "<62>", "<67>", "<69>",
                                              "<62>", "<67>", "<66>"}));
}

// Before the last piece, after an edit: with pieces split off the start
// the segment is cut before the last piece only when that piece and the
// remaining text still read as in the segment, byte for byte or after the
// translation of keyword 136 into keyword 137; otherwise the rule
// backtracks.
TEST_F(AnalysisEngineTest, SplitBeforeThePieceComparesUnderTheTranslation) {
  for (bool translated : {false, true}) {
    SCOPED_TRACE(translated ? "C translates to c" : "no translation");
    keywords_ = {{136, translated ? "XC" : ""}, {137, translated ? "xc" : ""}};
    RulesUnitSpec u = base_unit();
    add_chain(&u, {add_rule(&u, kTrue, 0)});
    u.selectors.push_back(RuleSelectorSpec{0, 4, 0, 1, 1, korv::AS_EQUAL_CHAIN});
    const int16_t split = add_rule(&u, kTrue, korv::AR_SPLIT_BEFORE_PIECE);
    add_edits(&u, split, {replace(&u, 0, 1, "C")});
    const int16_t chain = add_chain(&u, {split, add_rule(&u, kTrue, 0)});
    u.sorted_sets = {SortedSetSpec{}, SortedSetSpec{{}, chain}};
    fixture::TextDictionaryUnitSpec d = one_byte_words("ab");
    d.direction_word = 1;
    prepare(u, d);
    korv::analysis_context.pieces_at_start = 1;
    // "a", then "b" split off: the window "a+b+C" after the edit of "c".
    EXPECT_EQ(analyse("abc"), translated ? korv::ANALYSIS_SPLIT : -1);
    if (translated) {
      EXPECT_EQ(length_, 1);
    }
    release_kinds();
  }
}

// Rules that wrote the input node's own attributes and then ask for a
// retry: the node goes on into the next run of the part with exactly what
// they wrote, kept below the header's tops, so that the next run's nodes
// take sets of their own instead of overwriting it.
TEST_F(AnalysisEngineTest, RetryKeepsWhatTheRulesWroteToTheInputNode) {
  RulesUnitSpec u = base_unit();
  const int16_t retry = add_rule(&u, kTrue, korv::AR_RETRY_REMAINING, 4, 0, /*input node*/ 3);
  add_edits(&u, retry, {replace(&u, 0, 2, "Q")});
  const int16_t later = add_rule(&u, kTrue, 0, 1);
  add_edits(&u, later, {replace(&u, 0, -1, "")});
  u.rule_list = {0, 0, retry, 0};
  u.rule_list[1] = add_chain(&u, {later});
  prepare(u, one_byte_words(""));
  ASSERT_EQ(analyse("abcd"), korv::ANALYSIS_RETRY_SHORTER);
  ASSERT_EQ(length_, 3);
  EXPECT_EQ(set_word(kInputNode, 1), mark(4));
  EXPECT_LE(korv::get_attribute_cell(kInputNode + 2)->set_ref, forest_.base_tops[1]);
  // The driver runs the rules again on the shortened part, same node.
  ASSERT_EQ(analyse("Qcd"), 1);
  EXPECT_EQ(leaves(), (std::vector<Leaf>{{mark(1), 4}}));
  EXPECT_EQ(set_word(kInputNode, 1), mark(4)) << "the input node after the second run";
}

// A re-analysis that the rules end without analyses (a rejection, a
// delimiter declaration) leaves the caller's node closed and empty of
// children, holding what the rules wrote to it, with the tops handed back
// past those writes.
TEST_F(AnalysisEngineTest, ReanalysisWithoutAnalysesKeepsTheRulesWritesToTheNode) {
  struct Case {
    const char* what;
    uint16_t flags;
    bool declares;
  } cases[] = {{"rejected", korv::AR_REJECT, false}, {"delimiters declared", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RulesUnitSpec u = base_unit();
    const int16_t r = add_rule(&u, kTrue, c.flags, 4, 0, /*input node*/ 3);
    if (c.declares) add_edits(&u, r, {delimiters(&u)});
    add_chain(&u, {r});
    prepare(u, one_byte_words(""));
    std::string output(4096, '\0');
    korv::run.buffers.output_text = output.data();
    korv::run.buffers.output_text_capacity = static_cast<int32_t>(output.size());
    korv::analysis_driver.reanalysis_loaded = 1;
    // The caller's node is the last one below the node top; its tree
    // starts just after it.
    forest_.base_tops[0] = kInputNode + 1 + kAttributes;
    forest_.sequence_table[0] = {2, 1};
    korv::reanalyse_node_text(kInputNode, 1, &forest_, 0);
    EXPECT_EQ(sequence(forest_.sequence_table[0].last), std::vector<int32_t>{-1});
    EXPECT_EQ(forest_.base_tops[0], kInputNode + 1 + kAttributes);
    EXPECT_EQ(set_word(kInputNode, 1), mark(4));
    EXPECT_LE(korv::get_attribute_cell(kInputNode + 2)->set_ref, forest_.base_tops[1]);
    korv::reset_analysis_driver();
    release_kinds();
  }
}

// The window holds a whole segment and every piece split off it whatever
// the application's longest text (here 20 characters, 60 bytes of three
// texts): a segment of 100 bytes is analysed, and 40 one-byte pieces (a
// window of 80 bytes) show whole in the results trace.
TEST_F(AnalysisEngineTest, WindowHoldsTheSegmentWhateverTheLongestText) {
  struct Case {
    const char* what;
    int32_t length;
    bool pieces;
  } cases[] = {{"a long segment used up by an edit", 100, false},
               {"a window grown by pieces", 40, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RulesUnitSpec u = base_unit();
    const int16_t first = add_rule(&u, kTrue, 0, 1);
    if (!c.pieces) add_edits(&u, first, {replace(&u, 0, -1, "")});
    add_chain(&u, {first});
    // After each piece: a rule of the chain that selection reaches.
    u.selectors.push_back(RuleSelectorSpec{0, 4, 0, 1, 1, korv::AS_EQUAL_CHAIN});
    const int16_t plain = add_chain(&u, {add_rule(&u, kTrue, 0, 2)});
    u.sorted_sets = {SortedSetSpec{}, SortedSetSpec{{}, plain}};
    prepare(u, one_byte_words("a"));
    korv::tables.max_text_length = 20;
    korv::set_analysis_trace(kStep, 0, 1, 0);
    EXPECT_EQ(analyse(std::string(static_cast<size_t>(c.length), 'a')), 1);
    EXPECT_EQ(leaves().size(), 1u);
    if (c.pieces) {
      // Pieces split off the end: "a" first, each later one after "+".
      std::string window = "a";
      for (int32_t k = 1; k < c.length; ++k) window += "+a";
      EXPECT_NE(listing().find("<69>" + window + "\n"), std::string::npos) << listing();
    }
    korv::tables.max_text_length = kMaxText;
    release_kinds();
  }
}

// AR_PUSH_ROW_IF_REMAINING saves a row only while text is left, and
// AR_PUSH_ROW beside it is then not looked at.
TEST_F(AnalysisEngineTest, RowIfRemainingSavesARowOnlyWhileTextIsLeft) {
  struct Case {
    const char* what;
    std::string segment;
    uint16_t flags;
    int16_t rows;
  } cases[] = {
      {"text left", "a", korv::AR_PUSH_ROW_IF_REMAINING, 1},
      {"none left, with AR_PUSH_ROW", "", korv::AR_PUSH_ROW_IF_REMAINING | korv::AR_PUSH_ROW, 0},
      {"AR_PUSH_ROW alone, none left", "", korv::AR_PUSH_ROW, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RulesUnitSpec u = base_unit();
    // The row rule, then a rule of its next chain that uses the text up.
    const auto next = static_cast<int16_t>(u.rule_list.size() + 2);
    add_chain(&u, {add_rule(&u, kTrue, c.flags, 1, next)});
    const int16_t used_up = add_rule(&u, kTrue, 0, 2);
    add_edits(&u, used_up, {replace(&u, 0, -1, "")});
    add_chain(&u, {used_up});
    prepare(u, one_byte_words(""));
    ASSERT_EQ(analyse(c.segment), 1);
    EXPECT_EQ(korv::get_matcher_stack_entry(1)->row_count, c.rows);
    // A group: the group node, the word, the row, the group's closer.
    EXPECT_EQ(sequence(forest_.sequence_table[0].last).size(), c.rows > 0 ? 7u : 3u);
    release_kinds();
  }
}

// Once an analysis was found below a choice point outside any chain, going
// back past that point skips the choice points inside rule chains: the
// other rule of the chain that led to the found analysis is not tried. When
// nothing was found, it is.
TEST_F(AnalysisEngineTest, AnalysisFoundSkipsTheChainAlternativesBelowIt) {
  for (bool found : {true, false}) {
    SCOPED_TRACE(found ? "first path finds an analysis" : "first path finds none");
    RulesUnitSpec u = base_unit();
    // Position 2: a rule whose next chain holds x1 and x2; each leaves the
    // text to the dictionary, whose reading selection takes to a plain rule.
    const auto chain = static_cast<int16_t>(u.rule_list.size() + 2);
    add_chain(&u, {add_rule(&u, kTrue, 0, 0, chain)});
    const int16_t x1 = add_rule(&u, kTrue, 0, 1);
    if (!found) add_edits(&u, x1, {replace(&u, 0, 1, "z")});  // no reading of "z"
    add_chain(&u, {x1, add_rule(&u, kTrue, 0, 2)});
    u.selectors.push_back(RuleSelectorSpec{0, 4, 0, 1, 1, korv::AS_EQUAL_CHAIN});
    const int16_t plain = add_chain(&u, {add_rule(&u, kTrue, 0)});
    u.sorted_sets = {SortedSetSpec{}, SortedSetSpec{{}, plain}};
    prepare(u, one_byte_words("a"));
    ASSERT_EQ(analyse("a"), 1);
    EXPECT_EQ(leaves(), (std::vector<Leaf>{{found ? mark(1) : mark(2), 4}}));
    release_kinds();
  }
}

using AnalysisEngineDeathTest = AnalysisEngineTest;

// A rule whose next chain is its own chain applies for ever, each time with
// a new choice point, window and frame: once the matcher store reaches the
// run's allocation ceiling it reports its exhaustion (message 181) and the
// run ends with -1.
TEST_F(AnalysisEngineDeathTest, SelfChainingRuleEndsWithTheStoresExhaustion) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RulesUnitSpec u = base_unit();
  const auto own_chain = static_cast<int16_t>(u.rule_list.size());
  add_chain(&u, {add_rule(&u, kTrue, 0, 1, own_chain)});
  prepare(u, one_byte_words(""));
  EXPECT_EXIT(
      {
        korv::set_allocation_ceiling(korv::live_allocated_bytes() + (4 << 20));
        analyse("ab");
        std::exit(0);
      },
      ::testing::ExitedWithCode(255), "181");
}

}  // namespace
