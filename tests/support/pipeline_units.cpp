#include "support/pipeline_units.h"

#include "support/grammar_builder.h"
#include "support/unit_builder.h"
#include "support/word_units.h"

namespace fixture {

namespace {

constexpr int16_t kAnalyse = 1, kTrees = 2, kOutput = 3;
constexpr int16_t kTextAttribute = 3;  // TEXT in the standard steps

void add_analysis_units(AppBuilder* app) {
  RulesUnitSpec rules;
  rules.name = "AR";
  rules.step = kAnalyse;
  rules.stamp = 5000;
  rules.sorted_sets = {SortedSetSpec{{}, 3}, SortedSetSpec{{}, 7}};
  app->unit_areas[rules_area_field(RulesKind::Analysis)] = rules_unit_area(RulesKind::Analysis, {rules});
  TextDictionaryUnitSpec text;
  text.name = "TD";
  text.step = kAnalyse;
  text.stamp = 5000;
  text.direction_word = 0x0101;
  MatcherNodeSpec leaf;
  leaf.kind = 0x4000;
  leaf.lo = 1;
  text.nodes = {MatcherNodeSpec{}, leaf};
  app->unit_areas[kTextDictionaryField] = text_dictionary_area({text});
}

// Output records of the wrapping rule (flags as the rewrite reads them).
constexpr uint16_t kClose = 0x8000, kEnd = 0x0001, kSection = 0x0002, kStretch = 0x0004,
                   kFromTemplate = 0x1000;
// Material made by a producer: a graft of one tree of the forest dump that
// the node text names.
constexpr uint16_t kGraftProducer = 0x0400 | 0x0100 | 0x0800;

TreeGrammarUnitSpec wrap_grammar() {
  TreeGrammarUnitSpec u;
  u.name = "WRAP";
  u.step = kTrees;
  u.stamp = 5000;
  // Element 0 of the numbered tables is not used.
  u.control_entries = {{}};
  u.continuations = {{}};
  u.decisions = {{}};
  u.rule_items = {{}};
  u.rules = {{}};
  u.rule_start_states = {{}};
  u.condition_positions = {0};
  u.rewrite_outputs = {{}};
  u.operand_stream = {0};
  u.rule_triples = {{-1, 0, 0}};
  u.cond_cache_row_bytes = 1;
  const int32_t start = add_sibling_pattern(u, {0});  // one element, any node
  // Rule 1 (rule item 1): W(x) in place of x, W from template row 1.
  u.rewrite_outputs.push_back({kSection, 0, -1, -1, 0});
  u.rewrite_outputs.push_back({kFromTemplate, 0, 1, -1, 0});
  u.rewrite_outputs.push_back({kStretch, 0, 0, -1, 0});
  u.rewrite_outputs.push_back({kClose, 0, -1, -1, 0});
  u.rewrite_outputs.push_back({kEnd, 0, -1, -1, 0});
  u.rules.push_back({0, 1, 0, 1});
  std::array<int32_t, 16> starts{};
  starts[0] = start;
  u.rule_start_states.push_back(starts);
  u.rule_items.push_back({1, 1, 0});
  u.rule_items.push_back({0, 0, 0});
  // Decision 1 gives the group at rule item 1; continuation 1 commits.
  u.decisions.push_back({0, 1});
  u.continuations.push_back({0, 0, 0, 0});
  u.continuations.push_back({-1, 0, 0, 0});
  // Control entry 1: the group, one cycle, the committing continuation.
  u.control_entries.push_back({1, 0, 1, 1, 0, 0, 0});
  u.add_start_entry("", 0);
  u.add_start_entry("wrap", 1);
  return u;
}

// WRAP's pattern and control under another name, with a graft in the new
// node: W(G x), G the tree `tree` of the dump named by x's TEXT.
TreeGrammarUnitSpec graft_grammar(int16_t tree) {
  TreeGrammarUnitSpec u = wrap_grammar();
  u.name = "GRAFT";
  const RewriteOutputSpec stretch = u.rewrite_outputs[3];
  u.rewrite_outputs.resize(3);
  u.rewrite_outputs.push_back({kGraftProducer, 0, kTextAttribute, tree, 0});
  u.rewrite_outputs.push_back(stretch);
  u.rewrite_outputs.push_back({kClose, 0, -1, -1, 0});
  u.rewrite_outputs.push_back({kEnd, 0, -1, -1, 0});
  u.start_entries.clear();
  u.name_pool.clear();
  u.add_start_entry("", 0);
  u.add_start_entry("graft", 1);
  return u;
}

}  // namespace

void add_graft_grammar(AppBuilder* app, int16_t tree) {
  app->unit_areas[kTreeGrammarField] = tree_grammar_area({graft_grammar(tree)});
}

Script& graft_step(Script& s, bool listing_on) {
  return s.command(14)
      .c("GRAFT").c("").c("TREES").c("graft").c("").c("")
      .l(1).b(listing_on).c("").c("").b(false).c("").c("").b(listing_on).b(false)
      .c("").c("").c("").b(false).b(false);
}

void add_pipeline_units(AppBuilder* app) {
  add_analysis_units(app);
  add_wrap_grammar(app);
  add_word_generation_units(app, kOutput, kTextAttribute);
}

void add_wrap_grammar(AppBuilder* app) {
  app->unit_areas[kTreeGrammarField] = tree_grammar_area({wrap_grammar()});
}

Script& wrap_step(Script& s, bool listing_on) {
  return s.command(14)
      .c("WRAP").c("").c("TREES").c("wrap").c("").c("")
      .l(1).b(listing_on).c("").c("").b(false).c("").c("").b(listing_on).b(false)
      .c("").c("").c("").b(false).b(false);
}

Script pipeline_script(const std::string& output_path, bool listing_on) {
  Script s;
  s.command(12).c("AR").c("TD").c("").c("ANALYSE").b(false).b(false).b(listing_on).b(false);
  for (int i = 0; i < 2; ++i) wrap_step(s, listing_on);
  if (!output_path.empty()) s.command(18).f(output_path);
  s.command(16).c("WORDS").c("GDICT").c("OUTPUT").l(1).b(true).b(false).b(false);
  s.end();
  return s;
}

}  // namespace fixture
