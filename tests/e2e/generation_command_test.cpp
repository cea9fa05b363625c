// The generation command run as a program: edits whose operands are texts
// of the step's template row shape the words written to the output file,
// and a generation command that cannot run or cannot write its output ends
// the run with its message.
#include <gtest/gtest.h>

#include <string>

#include "e2e/standard_program.h"
#include "support/app_builder.h"
#include "support/assembler.h"
#include "support/forest_builder.h"
#include "support/grammar_builder.h"
#include "support/process.h"
#include "support/unit_builder.h"

namespace {

using fixture::ForestSpec;
using fixture::GenerationEditSpec;
using fixture::Script;
using fixture::tree;

const char kElapsed[] = "time 0m0s\n";

// The standard application's steps: 1 ANALYSE, 3 OUTPUT; TEXT is attribute
// 3, and template row 1 of step 3 holds the text "TEMPLATE-TEXT-STEP-3".
constexpr int kStepAnalyse = 1;
constexpr int16_t kStepOutput = 3;
constexpr int16_t kTextAttribute = 3;
constexpr int16_t kTemplateRow = 1;

// Edit flags (a generation rule's edit records).
constexpr uint16_t kBackward = 0x4000, kWholeEnd = 0x2000, kCountEnd = 0x1000;
constexpr uint16_t kMatchOperand = 0x0200, kReplaceOperand = 0x0100;
constexpr uint16_t kMatchFromTemplate = 0x0080, kReplaceFromTemplate = 0x0040;

class GenerationCommandTest : public e2e::StandardProgramTest {
 protected:
  // A generation rules unit "TPL" whose one rule makes each leaf's word from
  // three edits: the leaf's text; a leading "TEMP" (the template text's
  // first four characters, compared as the match operand) replaced by "<";
  // the template text from its fifteenth character on ("STEP-3") appended.
  // And an empty generation dictionary "GDICT".
  void add_template_units() {
    fixture::RulesUnitSpec u;
    u.name = "TPL";
    u.step = kStepOutput;
    u.stamp = 5000;
    u.condition_code = {0, fixture::opcode_number("OP_END_CONDITION")};
    u.action_code = {0, fixture::opcode_number("OP_END")};
    u.constant_cells = {std::array<uint8_t, 32>{}};
    u.selectors = {fixture::RuleSelectorSpec{}};
    u.rule_names = {fixture::RuleNameSpec{}};

    GenerationEditSpec leaf_text;
    leaf_text.flags = kWholeEnd | kReplaceOperand;
    leaf_text.replacement = {1, kTextAttribute, fixture::TEXT_POS_TO_END, 0, 0, 0, 0};

    GenerationEditSpec template_prefix;
    template_prefix.flags = kMatchOperand | kMatchFromTemplate;
    template_prefix.match = {kTemplateRow, kTextAttribute, 0, 0, 0, 4, 0};
    const auto mark = u.add_string_constant("<");
    template_prefix.replacement.start = mark.first;
    template_prefix.replacement.start_aux = mark.second;

    GenerationEditSpec template_suffix;
    template_suffix.flags = kBackward | kCountEnd | kReplaceOperand | kReplaceFromTemplate;
    template_suffix.replacement = {kTemplateRow, kTextAttribute, fixture::TEXT_POS_TO_END,
                                   14, 0, 0, 0};

    u.generation_edits = {GenerationEditSpec{}, leaf_text, template_prefix, template_suffix};
    fixture::RuleSpec rule;
    rule.condition_pc = 1;
    rule.action_pc = 1;
    rule.flags = 0x4000;  // the word is finished and emitted
    rule.first_edit = 1;
    rule.last_edit = 3;
    u.rules = {fixture::RuleSpec{}, rule};
    u.rule_list = {0, 1, 0};
    app_.unit_areas[fixture::rules_area_field(fixture::RulesKind::Generation)] =
        fixture::rules_unit_area(fixture::RulesKind::Generation, {u});

    fixture::DictionaryUnitSpec d;
    d.name = "GDICT";
    d.step = kStepOutput;
    d.stamp = 5000;
    d.nodes = {{}};
    d.condition_code = {0, fixture::opcode_number("OP_END_CONDITION")};
    d.procedure_code = {0, fixture::opcode_number("OP_END")};
    app_.unit_areas[fixture::kGenerationDictionaryField] = fixture::decision_dictionary_area({d});
  }

  // A forest of one tree: a root whose leaves carry these texts.
  void write_forest(const std::vector<std::string>& leaves) {
    ForestSpec f(app_.dictionary, kStepAnalyse);
    const auto root = f.add_node();
    f.node(root).text("TEXT", "root");
    std::vector<fixture::TreeNode> children;
    for (const std::string& text : leaves) {
      const auto leaf = f.add_node();
      f.node(leaf).text("TEXT", text);
      children.push_back(tree(leaf));
    }
    f.trees = {tree(root, children)};
    ASSERT_TRUE(dir_.write("in.forest", fixture::forest_dump_text(f)));
  }

  // Load the forest, name the output file, generate tree 1 of step `step`.
  Script generate(const std::string& output, const std::string& step) {
    return Script()
        .command(13)
        .f(dir_.file("in.forest"))
        .command(18)
        .f(output)
        .command(16)
        .c("TPL")
        .c("GDICT")
        .c(step)
        .l(1)
        .b(false)
        .b(false)
        .b(false)
        .end();
  }


};

TEST_F(GenerationCommandTest, EditOperandsComeFromTheTemplateRow) {
  add_template_units();
  write_forest({"TEMPO", "word"});
  const Outcome r = run(generate(dir_.file("words.out"), "OUTPUT"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kElapsed);
  // "TEMPO" begins with the template's "TEMP"; "word" does not.
  EXPECT_EQ(dir_.read("words.out"), "<OSTEP-3 wordSTEP-3\n");
}

TEST_F(GenerationCommandTest, ACommandThatCannotRunOrWriteEndsTheRun) {
  add_template_units();
  write_forest({"word"});
  struct Case {
    const char* what;
    std::string output, step;
    std::string err;
  };
  const Case cases[] = {
      {"a step the dictionary does not have", dir_.file("words.out"), "NOSTEP", "[153]\n"},
      {"an output file that cannot be created", dir_.file("no/such/dir/words.out"), "OUTPUT",
       "[104]\n[111]\n"},
  };
  for (const Case& c : cases) {
    const Outcome r = run(generate(c.output, c.step));
    EXPECT_EQ(r.status, 255) << c.what;
    EXPECT_EQ(r.err, c.err + kElapsed) << c.what;
  }
}

}  // namespace
