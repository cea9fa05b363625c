// The analysis command run as a program: the record files that analysis
// rules read and append during the command are those of the step being
// analysed, and an analysis step that cannot read its input ends the run
// with its message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/elapsed.h"
#include "support/app_builder.h"
#include "support/grammar_builder.h"
#include "support/process.h"
#include "support/record_builder.h"
#include "support/unit_builder.h"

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

  // A rules unit "AR" whose one rule (the first segment's chain) carries the
  // edits of `flags`, in order, each on template row 1; a text dictionary
  // "TD" that splits nothing off.
  void add_units(const std::vector<uint16_t>& flags) {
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
    rules.rules = {fixture::RuleSpec{}, rule};
    rules.rule_list = {0, 0, 1, 0};
    app_.unit_areas[fixture::rules_area_field(fixture::RulesKind::Analysis)] =
        fixture::rules_unit_area(fixture::RulesKind::Analysis, {rules});
    fixture::TextDictionaryUnitSpec text;
    text.name = "TD";
    text.step = kStepAnalyse;
    text.stamp = 5000;
    fixture::MatcherNodeSpec leaf;
    leaf.kind = 0x4000;
    leaf.lo = 1;
    text.nodes = {fixture::MatcherNodeSpec{}, leaf};
    app_.unit_areas[fixture::kTextDictionaryField] = fixture::text_dictionary_area({text});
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

}  // namespace
