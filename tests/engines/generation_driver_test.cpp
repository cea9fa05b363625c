// The generation command on small built units and trees made in the tree
// store: which nodes are generated, the pieces of nodes that no rule turns
// into a word, the segment table's overflow into the output stream, the
// ends of the walk, missing units and the statuses.
#include "engines/generation/driver.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engines/generation/edits.h"
#include "engines/generation/engine.h"
#include "engines/generation/output_writer.h"
#include "engines/generation/segments.h"
#include "engines/generation/trace.h"
#include "engines/variable_store.h"
#include "forest/dump_fixture.h"
#include "forest/nodes.h"
#include "forest/tree_store.h"
#include "interpreter/text_positions.h"
#include "interpreter/vm.h"
#include "runtime/app_file.h"
#include "runtime/listing.h"
#include "runtime/run_state.h"
#include "support/grammar_builder.h"
#include "support/unit_builder.h"
#include "units/dictionary_units.h"
#include "units/rules_units.h"

namespace korv {
namespace {

// Built units carry this step, select_step_values picks it and every run passes it, so the three
// must stay equal.
constexpr int16_t kStep = 3;
// Base size of the text buffers; the word buffer, output text and string heap take three times as
// much, 24576 bytes.
constexpr int32_t kMaxText = 8192;
constexpr int32_t OP_PUSH_CONST = 0;
constexpr int32_t OP_END_CONDITION = 162;
constexpr int32_t OP_END = 163;

// A generation rules unit whose one rule makes the node's attribute 0 the
// word (condition true), or fails on every node (condition false).
fixture::RulesUnitSpec rules_unit(const std::string& name, bool condition) {
  fixture::RulesUnitSpec u;
  u.name = name;
  u.step = kStep;
  u.stamp = 5000;
  // Position 1: push constant cell 0 (false) and end; position 4: end (true).
  u.condition_code = {0, OP_PUSH_CONST, 0, OP_END_CONDITION, OP_END_CONDITION};
  // Entry 0 is filler, so code starts at 1. The action ends at once, which leaves the word to come
  // from the edit below.
  u.action_code = {0, OP_END};
  u.constant_cells = {std::array<uint8_t, 32>{}};
  u.selectors = {fixture::RuleSelectorSpec{}};
  // The first entry is a placeholder, so a unit with these two entries counts as one named rule;
  // the trace test expects that 1.
  u.rule_names = {fixture::RuleNameSpec{}, fixture::RuleNameSpec{0, 0, 1}};
  fixture::GenerationEditSpec whole;
  whole.flags = EDIT_WHOLE_END | EDIT_REPLACE_OPERAND;
  whole.replacement = {1, 0, TEXT_POS_TO_END, 0, 0, 0, 0};  // node variable 0, all of it
  // The edit sits at index 1 behind a blank entry, the index that first_edit and last_edit both
  // give, so the rule's range covers exactly this edit.
  u.generation_edits = {fixture::GenerationEditSpec{}, whole};
  fixture::RuleSpec rule;
  // Starting at 4 skips the push at 1 and 2 and meets an end at once, so the condition holds;
  // starting at 1 pushes the false cell and ends at 3.
  rule.condition_pc = condition ? 4 : 1;
  rule.action_pc = 1;
  rule.flags = GR_EMIT_WORD;
  rule.first_edit = 1;
  rule.last_edit = 1;
  u.rules = {fixture::RuleSpec{}, rule};
  u.rule_list = {0, 1, 0};
  return u;
}

// A generation dictionary unit with an empty decision tree.
fixture::DictionaryUnitSpec dictionary_unit(const std::string& name) {
  fixture::DictionaryUnitSpec u;
  u.name = name;
  u.step = kStep;
  u.stamp = 5000;
  u.nodes = {{}};
  u.condition_code = {0, OP_END_CONDITION};
  u.procedure_code = {0, OP_END};
  return u;
}

// A tree as its node sequence: a text is a node with that text as its
// attribute 0, ")" closes the newest open node, "#0" is an entry 0.
using TreeText = std::vector<std::string>;

// The engine works on process-wide state such as run and tree_state. SetUp points that state at
// this object's buffers and builds a fresh store; TearDown clears it again before the vectors are
// destroyed.
class GenerationDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture::AppBuilder app = fixture::standard_application(loaded_.dir(), &paths_);
    // Both rules units live in one area and tests choose by name: GEN turns a node into its text,
    // FAIL leaves every node without a word.
    app.unit_areas[fixture::rules_area_field(fixture::RulesKind::Generation)] =
        fixture::rules_unit_area(fixture::RulesKind::Generation,
                                 {rules_unit("GEN", true), rules_unit("FAIL", false)});
    app.unit_areas[fixture::kGenerationDictionaryField] =
        fixture::decision_dictionary_area({dictionary_unit("GDICT")});
    // A fatal failure here skips the test body, but TearDown still runs, so its resets must cope
    // with a partly finished SetUp.
    ASSERT_TRUE(loaded_.load(app));
    select_step_values(kStep);

    const size_t m = static_cast<size_t>(kMaxText);
    // The buffers get their final size before their addresses are handed to run.buffers; resizing
    // one later would leave a dangling pointer there.
    word_.assign(3 * m, '\0');
    output_.assign(3 * m, '\0');
    heap_.assign(3 * m + 16, '\0');
    text_.assign(m, '\0');
    aux_.assign(m, '\0');
    array_.assign(m, '\0');
    bulk_.assign(m, '\0');
    run.buffers.work_text = text_.data();
    run.buffers.word_buffer = word_.data();
    run.buffers.output_text = output_.data();
    // Capacities are stated apart from the vectors and must not exceed them. This one equals the
    // size of output_, while the heap has 16 bytes beyond its stated capacity.
    run.buffers.output_text_capacity = 3 * kMaxText;
    run.buffers.vm_str_heap = heap_.data();
    run.buffers.str_heap_capacity = 3 * kMaxText;
    // Shares its storage with work_text, so writing through one changes the other.
    run.buffers.text_buffer = text_.data();
    run.buffers.aux_text_buffer = aux_.data();
    run.buffers.array_result_buffer = array_.data();
    run.buffers.bulk_work_buffer = bulk_.data();
    run.input = InputPath{};

    reset_tree_store();
    reset_node_state();
    tree_state.node_area_base = kNodeRecordsPerPage;
    tree_state.set_area_base = kTreeSetsPerPage;
    tree_state.chunk_area_base = kStringChunksPerPage;
    ASSERT_EQ(init_tree_store(), 1);
    // The marks start at the same values as the area bases. The newest-version test moves them up
    // to put existing nodes below them.
    set_tree_store_marks(kNodeRecordsPerPage, kTreeSetsPerPage, kStringChunksPerPage, 0);
    reset_interpreter();
    reset_generation_segments();
    reset_output_writer();
  }

  void TearDown() override {
    free_generation_rules_cache();
    free_generation_dictionary_cache();
    reset_variable_store();
    reset_tree_store();
    reset_node_state();
    reset_generation_segments();
    reset_generation_trace();
    reset_output_writer();
    reset_interpreter();
    reset_listing();
    run.step = StepValues{};
    run.forest = ForestHeader{};
    run.input = InputPath{};
    // Drops the pointers into this fixture's vectors, which are about to be freed.
    run.buffers = WorkBuffers{};
    // Removes the output so that a leftover file cannot pass for the result of a later run on the
    // same path.
    unlink(paths_.output.c_str());
  }

  // Reference 0 asks for a node that is not a new version of another. The text goes in with its
  // length, so no terminator is needed.
  int32_t node(const std::string& text) {
    int32_t n = 0, reference = 0;
    make_node(&n, 0, &reference);
    write_node_attr_text(n, 0, static_cast<int>(text.size()), text.data());
    return n;
  }

  // Makes the tree as tree 1 of the forest, its sequence from position 1;
  // the last `cut` entries lie past the tree's span.
  void make_tree(const TreeText& tree, int cut = 0) {
    std::vector<int32_t> entries;
    // For example {"r", "a", ")", ")"} becomes {r's number, a's number, -1, -1}. All nodes exist
    // before the sequence is rewritten, and ")" and "#0" cannot serve as node texts.
    for (const std::string& t : tree) entries.push_back(t == ")" ? -1 : t == "#0" ? 0 : node(t));
    set_sequence(0, entries, cut);
  }

  // The kind counts from 0 while a run names trees from 1, so kind 1 is tree 2. The count is set
  // to kind + 1, so several trees must be written in rising order or the higher ones drop out.
  void set_sequence(int16_t kind, const std::vector<int32_t>& entries, int cut = 0) {
    select_sequence(kind, 1);
    begin_sequence_rewrite(1);
    for (int32_t v : entries) {
      // The append takes its value from this register, so it must be set before each call.
      tree_state.value_register = v;
      append_sequence_value();
    }
    run.forest.sequence_count = static_cast<int16_t>(kind + 1);
    // The span starts at position 1 and is shortened by the cut: six entries with a cut of 3 give
    // {1, 3}, though all six are stored.
    run.forest.sequence_table[kind] = {1, static_cast<int32_t>(entries.size()) - cut};
  }

  int16_t generate(const std::string& rules, uint8_t every_node, const std::string& dictionary =
                                                                      "GDICT") {
    // Runs tree 1 with the last two arguments, listing and trace, switched off.
    return run_generation_step(rules.data(), static_cast<int16_t>(rules.size()),
                               dictionary.data(), static_cast<int16_t>(dictionary.size()), kStep,
                               1, every_node, 0, 0);
  }

  // A file that cannot be opened reads as an empty string, which differs from the single newline
  // that an empty tree writes.
  static std::string file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

  std::string output() const { return file(paths_.output); }

  dump_test::LoadedApplication loaded_;
  fixture::StandardPaths paths_;
  // Backing storage for run.buffers. output_ is the raw text buffer, whereas output() reads the
  // written file.
  std::vector<char> word_, output_, heap_, text_, aux_, array_, bulk_;
};

// ---- The walk ---------------------------------------------------------------------------

struct WalkCase {
  // Becomes part of the test's name, so it must be unique in the suite and use letters, digits or
  // underscores.
  const char* name;
  TreeText tree;
  std::string rules;
  // With 0 just the leaves are generated; with 1 a node is generated when reached and again when
  // closed.
  uint8_t every_node;
  std::string expected;
  int cut = 0;
};

class WalkTest : public GenerationDriverTest, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(WalkTest, GeneratesTheTree) {
  const WalkCase& c = GetParam();
  make_tree(c.tree, c.cut);
  EXPECT_EQ(generate(c.rules, c.every_node), GENERATION_STEP_DONE);
  EXPECT_EQ(output(), c.expected);
}

// The root r has the children a and b, and b has the child c, so the leaves are a and c.
const TreeText kTree = {"r", "a", ")", "b", "c", ")", ")", ")"};

// Every case expects the done status, even where the walk stops early: words generated before the
// stop are kept, and the newline is written even when there are none.
INSTANTIATE_TEST_SUITE_P(
    Trees, WalkTest,
    ::testing::Values(
        WalkCase{"OneNode", {"a", ")"}, "GEN", 0, "a\n"},
        WalkCase{"OneNodeEveryNode", {"a", ")"}, "GEN", 1, "a a\n"},
        WalkCase{"LeavesOnly", kTree, "GEN", 0, "a c\n"},
        WalkCase{"EveryNodeReachedAndClosed", kTree, "GEN", 1, "r a a b c c b r\n"},
        WalkCase{"UngeneratedLeaves", {"r", "a", ")", "b", ")", ")"}, "FAIL", 0,
                 "{116} {116}\n"},
        // The root and the leaf get keyword 116 when reached; the leaf's
        // second call fails and ends the tree there.
        WalkCase{"SecondCallFailureEndsTheTree", kTree, "FAIL", 1, "{116} {116}\n"},
        // The span ends before the tree closes: the walk ends with it.
        WalkCase{"UnclosedTreeEndsAtItsSpan", {"r", "a", ")", "b", ")", ")"}, "GEN", 0, "a\n", 3},
        WalkCase{"EntryZeroEndsTheWalk", {"r", "a", ")", "#0", "b", ")", ")"}, "GEN", 0, "a\n"},
        WalkCase{"CloserAtTheStartEndsTheWalk", {")", "a", ")"}, "GEN", 1, "\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GenerationDriverTest, PiecesPastTheTableFlowIntoTheStreamInOrder) {
  // Leaves of growing length, so that every text moves when the table
  // drops its first entry.
  TreeText tree = {"root"};
  std::string expected;
  for (int i = 0; i < 25; ++i) {
    // Lengths run from 1 to 7 and start over, each leaf with its own letter: "a", "bb", up to
    // "ggggggg", then "h". A lost, swapped or badly moved piece therefore shows. The leaves total
    // 94 characters, far below the buffer's capacity, so it is the number of pieces that
    // overflows.
    const std::string leaf = std::string(static_cast<size_t>(i % 7 + 1), static_cast<char>('a' + i));
    tree.push_back(leaf);
    tree.push_back(")");
    expected += (i ? " " : "") + leaf;
  }
  tree.push_back(")");
  make_tree(tree);
  EXPECT_EQ(generate("GEN", 0), GENERATION_STEP_DONE);
  EXPECT_EQ(output(), expected + "\n");
}

TEST_F(GenerationDriverTest, GeneratesTheNewestVersionOfANode) {
  const int32_t old_leaf = node("old");
  set_sequence(0, {node("r"), old_leaf, -1, -1});
  int32_t node_top = 0, set_top = 0, chunk_top = 0, keys = 0;
  get_tree_store_tops(&node_top, &set_top, &chunk_top, &keys);
  // Raising the marks to the current tops puts old_leaf below them, so making a node with it as
  // reference yields a new number instead of reusing the old one.
  set_tree_store_marks(node_top, set_top, chunk_top, keys);
  int32_t newer = 0, reference = old_leaf;
  make_node(&newer, 0, &reference);
  ASSERT_NE(newer, old_leaf);
  write_node_attr_text(newer, 0, 3, "new");
  // The sequence still holds old_leaf's number, so "new" can only come from the walk looking up
  // the newer version.
  EXPECT_EQ(generate("GEN", 0), GENERATION_STEP_DONE);
  EXPECT_EQ(output(), "new\n");
}

TEST_F(GenerationDriverTest, WalksOnlyTheTreeAsked) {
  set_sequence(0, {node("one"), -1});
  set_sequence(1, {node("two"), -1});
  ASSERT_EQ(run_generation_step("GEN", 3, "GDICT", 5, kStep, 2, 0, 0, 0), GENERATION_STEP_DONE);
  EXPECT_EQ(output(), "two\n");
}

TEST_F(GenerationDriverTest, TreeWithoutASequenceWritesAnEmptyOutput) {
  run.forest.sequence_count = 1;
  // Tree 1 is within the count but its span is {0, 0}, which stands for no sequence.
  run.forest.sequence_table[0] = {0, 0};
  EXPECT_EQ(generate("GEN", 1), GENERATION_STEP_DONE);
  EXPECT_EQ(output(), "\n");
}

// ---- Failures ---------------------------------------------------------------------------

struct MissingCase {
  const char* name;
  std::string rules, dictionary;
  std::string lines;  // the end of the listing
};

class MissingUnitTest : public GenerationDriverTest,
                        public ::testing::WithParamInterface<MissingCase> {};

TEST_P(MissingUnitTest, ListsEachMissingUnit) {
  const MissingCase& c = GetParam();
  make_tree({"a", ")"});
  // The listing must be open before the run and closed before it is read back, so that the lines
  // have reached the file.
  open_listing("", 0, "", 0, "", 0, "", 0);
  EXPECT_EQ(generate(c.rules, 0, c.dictionary), GENERATION_UNIT_MISSING);
  close_listing();
  const std::string listed = file(paths_.listing);
  EXPECT_TRUE(listed.ends_with(c.lines)) << listed;
  EXPECT_EQ(access(paths_.output.c_str(), F_OK), -1);  // nothing written
}

// The last case shows that a missing rules unit does not stop the dictionary lookup: both lines
// appear, rules first.
INSTANTIATE_TEST_SUITE_P(
    Units, MissingUnitTest,
    ::testing::Values(MissingCase{"Rules", "NOPE", "GDICT", "NOPE:  LABEL-5-7\n"},
                      MissingCase{"Dictionary", "GEN", "NODICT", "NODICT:  LABEL-5-8\n"},
                      MissingCase{"Both", "NOPE", "NODICT",
                                  "NOPE:  LABEL-5-7\nNODICT:  LABEL-5-8\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GenerationDriverTest, OutputTextTooSmallWritesWhatWasGenerated) {
  make_tree({"r", "ab", ")", "cdefgh", ")", ")"});
  // Lowers the stated capacity alone; the vector behind it keeps its full size.
  run.buffers.output_text_capacity = 5;  // "ab" fits after offset 1, "cdefgh" never
  EXPECT_EQ(generate("GEN", 0), GENERATION_OUTPUT_INCOMPLETE);
  EXPECT_EQ(output(), "ab\n");
}

TEST_F(GenerationDriverTest, UnwritableOutputIsAFailure) {
  make_tree({"a", ")"});
  // Creating a file in a directory that does not exist fails whatever the user's rights, unlike a
  // test built on permissions.
  const std::string path = "/nonexistent-dir/out.txt";
  path.copy(run.input.expanded_output_path, path.size());
  // The length is one more than the characters copied, 25 for this 24-character path. copy() adds
  // no terminator, so the last byte counted is the one SetUp's InputPath{} left.
  run.input.expanded_output_path_len = static_cast<int16_t>(path.size() + 1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(generate("GEN", 0), GENERATION_OUTPUT_FAILED);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[104]\n");
}

// ---- Trace ----------------------------------------------------------------------------

TEST_F(GenerationDriverTest, RuleTraceNeedsTheListingToo) {
  struct Case {
    uint8_t listing_on, trace_on, word_trace, rule_trace;
  };
  make_tree({"a", ")"});
  // Trace without listing gives neither trace, listing alone gives the word trace, and both
  // together add the rule trace. The same tree serves all three runs, so the flags must be set
  // anew by each run.
  for (const Case& c : {Case{0, 1, 0, 0}, Case{1, 0, 1, 0}, Case{1, 1, 1, 1}}) {
    ASSERT_EQ(run_generation_step("GEN", 3, "GDICT", 5, kStep, 1, 0, c.listing_on, c.trace_on),
              GENERATION_STEP_DONE);
    EXPECT_EQ(generation_trace.word_trace, c.word_trace);
    EXPECT_EQ(generation_trace.rule_trace, c.rule_trace);
    EXPECT_EQ(generation_trace.trace_step, kStep);
    EXPECT_EQ(generation_trace.rule_name_count, 1);
  }
}

}  // namespace
}  // namespace korv
