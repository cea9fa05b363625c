/*
 * Fills two unit specs in memory, packs each into an area and assigns it to the caller's
 * AppBuilder, replacing what that field held. The rule reaches its code and its edit by index, and
 * index 0 holds a blank entry. Call it before the application is written, or the file will lack
 * both units.
 */
#include "support/word_units.h"

#include "support/assembler.h"
#include "support/grammar_builder.h"
#include "support/unit_builder.h"

namespace fixture {

void add_word_generation_units(AppBuilder* app, int16_t step, int16_t text_attribute) {
  const int32_t push_const = opcode_number("OP_PUSH_CONST");
  const int32_t end_condition = opcode_number("OP_END_CONDITION");
  const int32_t end = opcode_number("OP_END");
  RulesUnitSpec u;
  u.name = "WORDS";
  u.step = step;
  u.stamp = 5000;
  // Position 1: a false condition (constant cell 0); position 4: true.
  u.condition_code = {0, push_const, 0, end_condition, end_condition};
  u.action_code = {0, end};
  u.constant_cells = {std::array<uint8_t, 32>{}};
  u.selectors = {RuleSelectorSpec{}};
  u.rule_names = {RuleNameSpec{}, RuleNameSpec{0, 0, 1}};
  GenerationEditSpec whole;
  whole.flags = 0x2000 | 0x0100;  // the whole word, replaced by the operand
  whole.replacement = {1, text_attribute, TEXT_POS_TO_END, 0, 0, 0, 0};  // node variable
  u.generation_edits = {GenerationEditSpec{}, whole};
  RuleSpec rule;
  // Entry at 4 skips the push at 1 and its operand at 2, so no false constant is loaded.
  rule.condition_pc = 4;
  // Position 1 is OP_END, so the action does no work and the word comes from the edit.
  rule.action_pc = 1;
  rule.flags = 0x4000;  // the word is finished and emitted
  // Equal bounds pick out just the edit at index 1, `whole`.
  rule.first_edit = 1;
  rule.last_edit = 1;
  u.rules = {RuleSpec{}, rule};
  u.rule_list = {0, 1, 0};
  app->unit_areas[rules_area_field(RulesKind::Generation)] =
      rules_unit_area(RulesKind::Generation, {u});
  DictionaryUnitSpec d;
  d.name = "GDICT";
  d.step = step;
  d.stamp = 5000;
  d.nodes = {{}};
  // Like the procedure code below, this holds just an end opcode after the filler at 0.
  d.condition_code = {0, end_condition};
  d.procedure_code = {0, end};
  app->unit_areas[kGenerationDictionaryField] = decision_dictionary_area({d});
}

}  // namespace fixture
