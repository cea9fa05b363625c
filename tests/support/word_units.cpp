/*
 * Builds small unit specifications in memory, has the area writers turn them into bytes, and
 * stores the results in the AppBuilder under the header field of each area. The generation and
 * analysis functions assign whole areas, so a second call, say for another step, replaces the
 * earlier units instead of adding to them. The text dictionary builder only returns a
 * specification; the analysis function passes it on. Tables start with a filler element 0, so the
 * numbers that link rules, code positions, groups and entries count from 1.
 */
#include "support/word_units.h"

#include "support/assembler.h"
#include "support/grammar_builder.h"
#include "support/unit_builder.h"

#include <algorithm>
#include <functional>
#include <map>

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
  // Position 4 is the second end_condition, past the push of constant cell 0, so nothing is pushed
  // before the condition ends.
  rule.condition_pc = 4;
  rule.action_pc = 1;
  rule.flags = 0x4000;  // the word is finished and emitted
  rule.first_edit = 1;
  rule.last_edit = 1;
  u.rules = {RuleSpec{}, rule};
  // Position 1 holds rule 1, with zeros on both sides.
  u.rule_list = {0, 1, 0};
  app->unit_areas[rules_area_field(RulesKind::Generation)] =
      rules_unit_area(RulesKind::Generation, {u});
  DictionaryUnitSpec d;
  d.name = "GDICT";
  d.step = step;
  d.stamp = 5000;
  d.nodes = {{}};
  d.condition_code = {0, end_condition};
  d.procedure_code = {0, end};
  app->unit_areas[kGenerationDictionaryField] = decision_dictionary_area({d});
}

}  // namespace fixture

namespace fixture {

TextDictionaryUnitSpec word_text_dictionary(const std::string& name, int16_t step,
                                            const std::vector<std::string>& words,
                                            bool pieces_at_start) {
  TextDictionaryUnitSpec d;
  d.name = name;
  d.step = step;
  d.stamp = 5000;
  d.direction_word = pieces_at_start ? 0x0101 : 0;
  // Stored texts by length, longest first; each group sorted as unsigned bytes.
  std::map<size_t, std::vector<std::string>, std::greater<>> by_length;
  for (const std::string& w : words) {
    // Reversal keeps the length, so a word lands in the same group either way: "cat" is stored as
    // "tac" in group 3.
    by_length[w.size()].push_back(pieces_at_start ? w : std::string(w.rbegin(), w.rend()));
  }
  std::vector<std::vector<std::string>> groups;
  for (auto& [length, texts] : by_length) {
    // The cascade search below relies on this same unsigned byte order; change both comparisons
    // together.
    std::sort(texts.begin(), texts.end(), [](const std::string& a, const std::string& b) {
      return std::lexicographical_compare(
          a.begin(), a.end(), b.begin(), b.end(),
          [](char x, char y) { return static_cast<uint8_t>(x) < static_cast<uint8_t>(y); });
    });
    // Sorting has made duplicates adjacent, so a word given twice yields one entry and the counts
    // below stay right.
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    groups.push_back(texts);
  }
  MatcherNodeSpec leaf;
  leaf.kind = 0x4000;
  leaf.lo = 1;
  // Groups are numbered from 1; with no words the range is 1 to 0, which is empty.
  leaf.hi = static_cast<int16_t>(groups.size());
  d.nodes = {MatcherNodeSpec{}, leaf};
  d.set_entries = {{}};
  d.length_groups = {{}};
  d.text_entries = {{}};
  // One filler byte, so the first real text starts at offset 1.
  d.entry_texts = "#";
  int32_t first = 1;
  for (size_t g = 0; g < groups.size(); ++g) {
    const auto& texts = groups[g];
    // Count, number of the first entry, text length. A group exists only once a word was put in
    // it, so front() is valid.
    d.length_groups.push_back({static_cast<int32_t>(texts.size()), first,
                               static_cast<int16_t>(texts.front().size())});
    const int32_t next_first = first + static_cast<int32_t>(texts.size());
    for (const std::string& t : texts) {
      // Where the text's first bytes would go in the next group (clamped to
      // its last entry): the bounds of the next search after a failure here.
      int32_t cascade = 0;
      // With pieces_at_start and the words cat, dog, an, do, the entries are cat 1, dog 2, an 3,
      // do 4. For cat the prefix "ca" sorts after "an" and before "do", giving 3 + 1 = 4. Entries
      // of the last group keep 0.
      if (g + 1 < groups.size()) {
        const auto& next = groups[g + 1];
        const std::string prefix = t.substr(0, next.front().size());
        auto at = std::lower_bound(next.begin(), next.end(), prefix,
                                   [](const std::string& a, const std::string& b) {
                                     return std::lexicographical_compare(
                                         a.begin(), a.end(), b.begin(), b.end(),
                                         [](char x, char y) {
                                           return static_cast<uint8_t>(x) < static_cast<uint8_t>(y);
                                         });
                                   });
        // Groups are never empty, so stepping back from the end reaches a real entry: "zoo" would
        // get 4 as well.
        if (at == next.end()) --at;
        cascade = next_first + static_cast<int32_t>(at - next.begin());
      }
      // The offset is the pool size before the text is appended, so this must come before the
      // append.
      d.text_entries.push_back({static_cast<int32_t>(d.entry_texts.size()), 0, 0, 0, cascade});
      d.entry_texts += t;
    }
    first = next_first;
  }
  d.entry_cells = {{}};
  d.entry_sets = {{}};
  d.entry_chunks = {{}};
  return d;
}

void add_word_analysis_units(AppBuilder* app, int16_t step, const std::vector<std::string>& words) {
  RulesUnitSpec rules;
  rules.name = "AR";
  rules.step = step;
  rules.stamp = 5000;
  rules.condition_code = {0};
  rules.action_code = {0};
  rules.constant_cells = {std::array<uint8_t, 32>{}};
  rules.selectors = {RuleSelectorSpec{}, RuleSelectorSpec{0, 0, 0, 1, 1, 0x0040}};
  // The second sorted set's next, 0, is the end chain position: none.
  Set one{};
  one[0] = 1;
  // Set 1 is empty and leads to position 2 of the rule list, which holds rule 1; selector 1 has 1
  // as both its bounds.
  rules.sorted_sets = {SortedSetSpec{}, SortedSetSpec{{}, 2}, SortedSetSpec{one, 0}};
  rules.rule_names = {RuleNameSpec{}};
  rules.analysis_edits = {AnalysisEditSpec{}};
  rules.rules = {RuleSpec{}, RuleSpec{}};
  rules.rule_list = {0, 2, 1, 0};
  app->unit_areas[rules_area_field(RulesKind::Analysis)] =
      rules_unit_area(RulesKind::Analysis, {rules});
  app->unit_areas[kTextDictionaryField] =
      text_dictionary_area({word_text_dictionary("TD", step, words)});
}

}  // namespace fixture
