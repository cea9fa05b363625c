#include "support/engine_units.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "support/assembler.h"
#include "support/grammar_builder.h"
#include "support/unit_builder.h"

namespace fixture {
namespace {

// The standard application's steps and its TEXT attribute (the fourth of
// every step).
constexpr int16_t kStepAnalyse = 1;
constexpr int16_t kStepOutput = 3;
constexpr int16_t kTextAttribute = 3;

// Edit flags of generation rules: a file request of one kind, and the whole
// word replaced by the replacement operand.
constexpr uint16_t kReadRecord = 0x0004, kReadText = 0x0008, kReadLine = 0x0048,
                   kAppendRecord = 0x0010, kAppendText = 0x0020;
constexpr uint16_t kWholeWordReplaced = 0x2000 | 0x0100;
constexpr uint16_t kWordEmitted = 0x4000;
// Analysis edits: a count of characters, or the rest of the text.
constexpr uint16_t kEditLength = 0x1000;
constexpr int16_t kMatcherLeaf = 0x4000;
constexpr int16_t kSelectEqualChain = 2;
// Text position mode of an operand: from the start to the end of the text.
constexpr int16_t kToEnd = TEXT_POS_TO_END;

int32_t op(const char* name) { return opcode_number(name); }

// Condition code shared by the rules units: position 1 is false (the empty
// constant cell 0), position 4 true.
constexpr int32_t kTrue = 4;
void add_conditions(RulesUnitSpec* u) {
  u->condition_code = {0, op("OP_PUSH_CONST"), 0, op("OP_END_CONDITION"), op("OP_END_CONDITION")};
}

// An analysis rule whose action stores 0xFF >> mark into attribute 1 of
// analysis variable `variable` (1 the word, 3 the input node).
int16_t add_marking_rule(RulesUnitSpec* u, int16_t mark, int32_t variable) {
  RuleSpec r;
  r.condition_pc = kTrue;
  r.action_pc = static_cast<int32_t>(u->action_code.size());
  for (int32_t w : {op("OP_PUSH_CONST"), 4, op("OP_PUSH_CONST"), 1,
                    op("OP_STORE_SET_MASKED_SHIFTED"), variable, 1, static_cast<int32_t>(mark),
                    op("OP_END")}) {
    u->action_code.push_back(w);
  }
  u->rules.push_back(r);
  return static_cast<int16_t>(u->rules.size() - 1);
}

int16_t add_chain(RulesUnitSpec* u, const std::vector<int16_t>& rules) {
  const auto at = static_cast<int16_t>(u->rule_list.size());
  for (int16_t r : rules) u->rule_list.push_back(r);
  u->rule_list.push_back(0);
  return at;
}

// The selector that runs after a piece is split off masks variable 0 with
// set constant `selector_mask` and is of kind `selector_kind`. By default
// it scans for a set that meets the value (none does, so the path ends
// after one piece); with mask 0 (the empty set) and an exact chain
// selector it always selects the marking chain, whose end with text left
// has the dictionary split the rest, piece after piece.
constexpr int16_t kSelectExactChain = 0x0040;
RulesUnitSpec analysis_rules(int16_t selector_mask = 4, int16_t selector_kind = kSelectEqualChain) {
  RulesUnitSpec u;
  u.name = "AR";
  u.step = kStepAnalyse;
  u.stamp = 5000;
  add_conditions(&u);
  u.action_code = {0};
  u.constant_cells = {std::array<uint8_t, 32>{}};
  u.rules = {RuleSpec{}};
  u.analysis_edits = {AnalysisEditSpec{}};
  u.selectors = {RuleSelectorSpec{}};
  u.rule_names = {RuleNameSpec{}};
  u.rule_list = {0, 0};
  const int16_t first = add_marking_rule(&u, 1, 1);
  const int16_t later = add_marking_rule(&u, 2, 3);
  // A rule that replaces the first character of the remaining text by "x".
  const int16_t editing = add_marking_rule(&u, 3, 1);
  AnalysisEditSpec e;
  e.flags = kEditLength;
  e.start_count = 0;
  e.match.length = 1;
  const auto none = u.add_string_constant("");
  e.match.start = none.first;
  e.match.start_aux = none.second;
  const auto x = u.add_string_constant("x");
  e.replacement.start = x.first;
  e.replacement.start_aux = x.second;
  u.analysis_edits.push_back(e);
  u.rules[editing].first_edit = u.rules[editing].last_edit =
      static_cast<int16_t>(u.analysis_edits.size() - 1);
  u.rule_list = {0, 0, first, 0};
  u.rule_list[1] = add_chain(&u, {later, editing});
  const int16_t selected = add_chain(&u, {add_marking_rule(&u, 4, 1)});
  u.selectors.push_back(RuleSelectorSpec{0, selector_mask, 0, 1, 1, selector_kind});
  u.sorted_sets = {SortedSetSpec{}, SortedSetSpec{{}, selected}};
  u.add_rule_name("MARK", first);
  return u;
}

// Every byte of `letters` (sorted) is a piece of its own.
TextDictionaryUnitSpec one_byte_pieces(std::string letters) {
  TextDictionaryUnitSpec d;
  d.name = "TD";
  d.step = kStepAnalyse;
  d.stamp = 5000;
  d.direction_word = 0;
  std::sort(letters.begin(), letters.end());
  MatcherNodeSpec leaf;
  leaf.kind = kMatcherLeaf;
  leaf.lo = 1;
  leaf.hi = 1;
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

// Pieces of several lengths: every word of `words` and every byte of
// `letters`, one length group per length, longest first. Each text is
// stored as the matcher reads its key: reversed when pieces are split off
// the end. Entries of a group are in strictly increasing byte order; its
// cascade position is where its text cut to the next group's length lies
// in that group. When chained, an entry's chain names the longest shorter
// entry that is the start of its stored text, so the shorter readings
// match too (and a text splits in many ways: every piece that ends a
// word is a choice).
TextDictionaryUnitSpec word_pieces(const std::vector<std::string>& words, const std::string& letters,
                                   bool pieces_at_start, bool chained) {
  TextDictionaryUnitSpec d;
  d.name = "TD";
  d.step = kStepAnalyse;
  d.stamp = 5000;
  d.direction_word = pieces_at_start ? 0x0101 : 0;
  std::vector<std::string> texts(words.begin(), words.end());
  for (char c : letters) texts.emplace_back(1, c);
  for (std::string& t : texts) {
    if (!pieces_at_start) std::reverse(t.begin(), t.end());
  }
  std::sort(texts.begin(), texts.end(), [](const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() > b.size();
    return a < b;  // std::string compares bytes as unsigned
  });
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  d.set_entries = {{}};
  d.length_groups = {{}};
  d.text_entries = {{}};
  d.entry_texts = "#";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i == 0 || texts[i].size() != texts[i - 1].size()) {
      d.length_groups.push_back({0, static_cast<int32_t>(i + 1), static_cast<int16_t>(texts[i].size())});
    }
    d.length_groups.back().entry_count += 1;
    d.text_entries.push_back({static_cast<int32_t>(d.entry_texts.size()), 0, 0, 0, 0});
    d.entry_texts += texts[i];
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string& t = texts[i];
    std::array<int32_t, 5>& e = d.text_entries[i + 1];
    // The chain: the longest shorter text that starts this one.
    for (size_t j = i + 1; chained && j < texts.size() && e[3] == 0; ++j) {
      if (texts[j].size() < t.size() && t.compare(0, texts[j].size(), texts[j]) == 0) {
        e[3] = static_cast<int32_t>(j + 1);
      }
    }
    // The cascade position in the next group.
    size_t g = 1;
    while (g < d.length_groups.size() &&
           d.length_groups[g].first_entry + d.length_groups[g].entry_count <= static_cast<int32_t>(i + 1)) {
      ++g;
    }
    if (g + 1 < d.length_groups.size()) {
      const LengthGroupSpec& next = d.length_groups[g + 1];
      const std::string cut = t.substr(0, static_cast<size_t>(next.length));
      int32_t at = next.first_entry;
      while (at < next.first_entry + next.entry_count && texts[at - 1] < cut) ++at;
      e[4] = at;
    }
  }
  MatcherNodeSpec leaf;
  leaf.kind = kMatcherLeaf;
  leaf.lo = 1;
  leaf.hi = static_cast<int16_t>(d.length_groups.size() - 1);
  d.nodes = {{}, leaf};
  d.entry_cells = {{}};
  d.entry_sets = {{}};
  d.entry_chunks = {{}};
  return d;
}

GenerationEditSpec file_request(uint16_t flags) {
  GenerationEditSpec e;
  e.flags = flags;
  e.replacement.variable = 1;      // template row 1
  e.match.column = kTextAttribute;  // the text requests' attribute
  return e;
}

RulesUnitSpec generation_rules() {
  RulesUnitSpec u;
  u.name = "FILES";
  u.step = kStepOutput;
  u.stamp = 5000;
  add_conditions(&u);
  u.action_code = {0, op("OP_END")};
  u.constant_cells = {std::array<uint8_t, 32>{}};
  u.selectors = {RuleSelectorSpec{}};
  u.rule_names = {RuleNameSpec{}};
  u.add_rule_name("EMIT", 1);
  GenerationEditSpec whole;
  whole.flags = kWholeWordReplaced;
  whole.replacement = {1, kTextAttribute, kToEnd, 0, 0, 0, 0};  // the node's text
  // A line, then the rest of the text file (one read), each appended to the
  // output text file; the record read is appended whole.
  u.generation_edits = {GenerationEditSpec{},
                        file_request(kReadRecord),
                        file_request(kAppendRecord),
                        file_request(kReadLine),
                        file_request(kAppendText),
                        file_request(kReadText),
                        file_request(kAppendText),
                        whole};
  RuleSpec rule;
  rule.condition_pc = kTrue;
  rule.action_pc = 1;
  rule.flags = kWordEmitted;
  rule.first_edit = 1;
  rule.last_edit = 7;
  u.rules = {RuleSpec{}, rule};
  u.rule_list = {0, 1, 0};
  return u;
}

}  // namespace

void add_engine_units(AppBuilder* app) {
  app->unit_areas[rules_area_field(RulesKind::Analysis)] =
      rules_unit_area(RulesKind::Analysis, {analysis_rules()});
  app->unit_areas[kTextDictionaryField] =
      text_dictionary_area({one_byte_pieces("abcdefghijklmnopqrstuvwxyz .,<>|")});
  app->unit_areas[rules_area_field(RulesKind::Generation)] =
      rules_unit_area(RulesKind::Generation, {generation_rules()});
  DictionaryUnitSpec d;
  d.name = "GDICT";
  d.step = kStepOutput;
  d.stamp = 5000;
  d.nodes = {{}};
  d.condition_code = {0, op("OP_END_CONDITION")};
  d.procedure_code = {0, op("OP_END")};
  app->unit_areas[kGenerationDictionaryField] = decision_dictionary_area({d});
}

void add_word_piece_dictionary(AppBuilder* app, bool pieces_at_start, bool chained) {
  app->unit_areas[rules_area_field(RulesKind::Analysis)] =
      rules_unit_area(RulesKind::Analysis, {analysis_rules(0, kSelectExactChain)});
  app->unit_areas[kTextDictionaryField] = text_dictionary_area({word_pieces(
      {"some", "input", "text", "texts", "with", "words", "word", "or", "more", "and", "an",
       "lines", "line", "in", "gaps", "gap", "marks", "mark", "ark", "kept", "together", "get",
       "her", "end", "abc", "ab", "bc", "bytes", "aaaa", "aa"},
      "abcdefghijklmnopqrstuvwxyz .,<>|\n;-", pieces_at_start, chained)});
}

}  // namespace fixture
