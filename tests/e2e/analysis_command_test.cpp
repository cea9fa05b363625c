// The analysis command run as a program: the record files that analysis
// rules read and append during the command are those of the step being
// analysed; an analysis step that cannot read its input, or whose rules
// split a segment into more parts than can wait, ends the run with the
// command's message; segments that are words of a text dictionary get one
// leaf each.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/elapsed.h"
#include "support/app_builder.h"
#include "support/grammar_builder.h"
#include "support/process.h"
#include "support/record_builder.h"
#include "support/unit_builder.h"
#include "support/word_units.h"

namespace {

using fixture::Script;

const char kElapsed[] = "time 0m0s\n";

// The standard application's step 1 ANALYSE: six attributes, TEXT is 3.
constexpr int16_t kStepAnalyse = 1;
constexpr int kAttributes = 6;
constexpr int16_t kTextAttribute = 3;

// Edit flags of the file requests (an analysis rule's edit records).
constexpr uint16_t kReadRecord = 0x0004, kAppendRecord = 0x0010;

class AnalysisCommandTest : public ::testing::Test {
 protected:
  AnalysisCommandTest() : app_(fixture::standard_application(dir_.path(), &paths_)) {
    program_ = dir_.link_program(KORVEXEC_PATH);
    dir_.write("input.txt", "x");
  }

  // A rules unit "AR" for step ANALYSE with the tables' unused element 0:
  // no code, no selectors, no rules.
  static fixture::RulesUnitSpec rules_unit() {
    fixture::RulesUnitSpec rules;
    rules.name = "AR";
    rules.step = kStepAnalyse;
    rules.stamp = 5000;
    rules.condition_code = {0};
    rules.action_code = {0};
    rules.constant_cells = {std::array<uint8_t, 32>{}};
    rules.selectors = {fixture::RuleSelectorSpec{}};
    rules.rule_names = {fixture::RuleNameSpec{}};
    rules.sorted_sets = {fixture::SortedSetSpec{}};
    rules.analysis_edits = {fixture::AnalysisEditSpec{}};
    rules.rules = {fixture::RuleSpec{}};
    rules.rule_list = {0, 0};
    return rules;
  }

  // A text dictionary "TD" whose one leaf holds the one-byte entries of
  // `letters` (sorted): each is a piece split off the end of the text.
  static fixture::TextDictionaryUnitSpec text_dictionary(const std::string& letters) {
    fixture::TextDictionaryUnitSpec text;
    text.name = "TD";
    text.step = kStepAnalyse;
    text.stamp = 5000;
    fixture::MatcherNodeSpec leaf;
    leaf.kind = 0x4000;
    leaf.lo = 1;
    leaf.hi = letters.empty() ? 0 : 1;
    text.nodes = {fixture::MatcherNodeSpec{}, leaf};
    text.set_entries = {{}};
    text.length_groups = {{}, {static_cast<int32_t>(letters.size()), 1, 1}};
    text.text_entries = {{}};
    text.entry_texts = "#";
    for (char c : letters) {
      text.text_entries.push_back({static_cast<int32_t>(text.entry_texts.size()), 0, 0, 0, 0});
      text.entry_texts += c;
    }
    text.entry_cells = {{}};
    text.entry_sets = {{}};
    text.entry_chunks = {{}};
    return text;
  }

  void install(const fixture::RulesUnitSpec& rules, const fixture::TextDictionaryUnitSpec& text) {
    app_.unit_areas[fixture::rules_area_field(fixture::RulesKind::Analysis)] =
        fixture::rules_unit_area(fixture::RulesKind::Analysis, {rules});
    app_.unit_areas[fixture::kTextDictionaryField] = fixture::text_dictionary_area({text});
  }

  // One rule, the first segment's chain, carrying the edits of `flags` in
  // order, each on template row 1.
  void add_units(const std::vector<uint16_t>& flags) {
    fixture::RulesUnitSpec rules = rules_unit();
    for (uint16_t f : flags) {
      fixture::AnalysisEditSpec e;
      e.flags = f;
      e.replacement.variable = 1;  // the template row
      e.match.column = kTextAttribute;
      rules.analysis_edits.push_back(e);
    }
    fixture::RuleSpec rule;
    rule.first_edit = 1;
    rule.last_edit = static_cast<int16_t>(flags.size());
    rules.rules.push_back(rule);
    rules.rule_list = {0, 0, 1, 0};
    install(rules, text_dictionary(""));
  }

  struct Outcome {
    int status = 0;
    std::string err;
  };

  Outcome run(const std::string& input) {
    Script s;
    s.command(12).c("AR").c("TD").c("").c("ANALYSE").b(false).b(false).b(false).b(false).end();
    app_.scripts = {s.text()};
    EXPECT_TRUE(app_.write(dir_.file("app.kvx")));
    Outcome r;
    r.status = fixture::run_program({program_, dir_.file("app.kvx"), input}, nullptr, &r.err,
                                    dir_.path());
    r.err = e2e::steady_elapsed(r.err);
    return r;
  }

  static fixture::ExternalRecord record(int16_t tag, const std::string& text) {
    fixture::ExternalRecord r;
    r.tag = tag;
    r.sets.assign(kAttributes, fixture::Set{});
    r.strings.assign(kAttributes, fixture::Bytes{});
    r.strings[kTextAttribute] = text;
    return r;
  }

  fixture::TempDir dir_;
  fixture::StandardPaths paths_;
  fixture::AppBuilder app_;
  std::string program_;
};

// An analysis rule reads a record tagged with the analysed step into its
// template row and appends the row again: the record is accepted, and the
// record written carries the analysed step as its tag.
TEST_F(AnalysisCommandTest, RecordFilesOfAnalysisRulesAreTaggedWithTheAnalysedStep) {
  add_units({kReadRecord, kAppendRecord});
  ASSERT_TRUE(dir_.write("records-in.dat",
                         fixture::input_record_file({record(kStepAnalyse, "from the file")})));
  const Outcome r = run(dir_.file("input.txt"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kElapsed);
  std::vector<fixture::OutputItem> items;
  std::string error;
  ASSERT_TRUE(fixture::parse_output_record_file(dir_.read("records-out.dat"), kAttributes, &items,
                                                &error))
      << error;
  ASSERT_FALSE(items.empty());
  ASSERT_FALSE(items[0].end_marker);
  EXPECT_EQ(items[0].record.tag, kStepAnalyse);
  EXPECT_EQ(items[0].record.strings.at(kTextAttribute), "from the file");
}

// An input that cannot be opened: its message, then the analysis command's.
TEST_F(AnalysisCommandTest, InputThatCannotBeOpenedEndsTheRun) {
  add_units({});
  const Outcome r = run(dir_.file("no-such-input.txt"));
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, std::string("[101]\n[109]\n") + kElapsed);
}

// Every part split off the end of a segment leaves its front part to be
// analysed first: a segment of n bytes is split n - 1 times, one pending
// part more each time. 63 parts pending above the segment are the most;
// the split that would need a 64th ends the run.
TEST_F(AnalysisCommandTest, SplitWithEveryPendingPartInUseEndsTheRun) {
  fixture::RulesUnitSpec rules = rules_unit();
  // Every segment and part starts with a plain rule; after the dictionary
  // split off a piece, selection reaches the rule that splits the part
  // between the remaining text and that piece.
  rules.rules.push_back(fixture::RuleSpec{});
  fixture::RuleSpec split;
  split.flags = 0x0400;  // AR_SPLIT_REMAINING
  rules.rules.push_back(split);
  rules.rule_list = {0, 2, 1, 0, 2, 0};  // later parts start with the chain at 2
  rules.selectors.push_back(fixture::RuleSelectorSpec{0, 0, 0, 1, 1, 0x0040});
  rules.sorted_sets.push_back(fixture::SortedSetSpec{{}, 4});
  install(rules, text_dictionary("a"));
  const struct {
    size_t bytes;
    int status;
    std::string err;
  } cases[] = {{64, 0, kElapsed}, {65, 255, std::string("[109]\n") + kElapsed}};
  for (const auto& c : cases) {
    ASSERT_TRUE(dir_.write("input.txt", std::string(c.bytes, 'a')));
    const Outcome r = run(dir_.file("input.txt"));
    EXPECT_EQ(r.status, c.status) << c.bytes;
    EXPECT_EQ(r.err, c.err) << c.bytes;
  }
}

// Words of a text dictionary of several lengths, some past eight bytes:
// every segment that is one of its words gets one analysis, a leaf under
// its input node; a segment that is none of them keeps its input node
// alone.
TEST_F(AnalysisCommandTest, EverySegmentThatIsADictionaryWordGetsOneLeaf) {
  fixture::add_word_analysis_units(&app_, kStepAnalyse,
                                   {"cat", "dog", "horse", "elephantine", "elephant", "ant"});
  ASSERT_TRUE(dir_.write("input.txt", "cat dog\nzebra elephantine  ant\nelephants horse"));
  app_.keywords[117] = " \n";
  app_.keywords[118] = "";
  app_.keywords[119] = "";
  Script s;
  s.command(12).c("AR").c("TD").c("").c("ANALYSE").b(false).b(false).b(false).b(false);
  s.command(15).f(dir_.file("out.forest")).c("ANALYSE").end();
  app_.scripts = {s.text()};
  ASSERT_TRUE(app_.write(dir_.file("app.kvx")));
  std::string err;
  EXPECT_EQ(fixture::run_program({program_, dir_.file("app.kvx"), dir_.file("input.txt")}, nullptr,
                                 &err, dir_.path()),
            0);
  EXPECT_EQ(e2e::steady_elapsed(err), kElapsed);
  // Input nodes 2, 4, 6, 7, 9, 11 and 12 for the seven segments; zebra (6)
  // and elephants (11: none of its endings of 8, 5 or 3 bytes is a word)
  // have no analysis.
  const std::string dump = dir_.read("out.forest");
  EXPECT_EQ(dump.substr(0, dump.find('\n')),
            "FOREST(ANALYSE,ROOTS([1]( 1 ( 2 ( 3 ), 4 ( 5 ), 6 , 7 ( 8 ), 9 ( 10 ), 11 , 12 ( 13 )))),");
}

}  // namespace
