// The tree-grammar step driver over whole units written by the fixture
// builder: a forest before (loaded from a forest dump), a grammar, and the
// forest after, pictured as labels (the NOTE texts) with their children.
// A ' after a label marks a new version of a node of the forest before, a
// * a node made otherwise (see rewrite_fixture.h).
//
// Patterns are runs of sibling nodes picked by their labels; a rule's
// output relabels its first element through a rewrite list, keeping the
// element's children.
#include "engines/tree_grammar/driver.h"

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engines/condition_cache.h"
#include "engines/rewrite_fixture.h"
#include "engines/tree_grammar/recogniser.h"
#include "engines/tree_grammar/trace.h"
#include "forest/key_table.h"
#include "interpreter/vm.h"
#include "runtime/app_file.h"
#include "support/assembler.h"
#include "support/grammar_builder.h"

namespace korv {
namespace {

using rewrite_test::Labelled;

// Operand-program codes.
enum : int32_t {
  END = 0, KEEP_APPLIED = 1, GROUPS = 2, KEEP_LISTED = 3, SUB_CYCLE = 4, SUB_CYCLE_LISTED = 5, TRIAL = 6,
  TRIAL_LISTED = 7, SUB_PASSES = 8, SUB_PASSES_LISTED = 9, DROP_LISTED = 10, DROP_ALL = 11, JUMP_IF_UNSET = 12,
  JUMP = 13, JUMP_EARLIER = 14, JUMP_LATER = 15, JUMP_SMALLER = 16, JUMP_LARGER = 17, JUMP_NOW = 18,
};

// Arc conditions by label: condition c holds on a node whose NOTE text is
// the label; its code position is 1000 + c.
std::map<int32_t, std::string> label_of_position;
std::string (*node_text)(int32_t) = nullptr;
uint8_t label_condition(int32_t code_pos, VarDesc* bindings, int32_t) {
  auto it = label_of_position.find(code_pos);
  return it != label_of_position.end() && node_text(bindings[0].handle) == it->second ? 0xFF : 0;
}

// One rule: a pattern of sibling labels on tree `tree`, relabelling its
// first element to `to` (empty: the output is the match as it was), with
// an operand program.
struct RuleSpec {
  std::vector<std::string> labels;
  std::string to;
  std::vector<int32_t> program = {};
  int16_t tree = 0;
};

class TreeDriverTest : public rewrite_test::RewriteFixture {
 public:
  void SetUp() override {
    RewriteFixture::SetUp();
    current_driver_ = this;
    node_text = [](int32_t n) { return current_driver_->text_of(n); };
    new_unit();
  }
  // Starts a new unit: every table with its element 0 (entries are
  // numbered from 1), rule triple 0 an ended list.
  void new_unit() {
    unit_ = fixture::TreeGrammarUnitSpec{};
    unit_.name = "G";
    unit_.step = 1;
    unit_.stamp = UINT64_MAX;  // never older than the step
    unit_.control_entries.push_back({});
    unit_.continuations.push_back({});
    unit_.decisions.push_back({});
    unit_.rule_items.push_back({});
    unit_.rules.push_back({});
    unit_.rule_start_states.push_back({});
    unit_.condition_positions.push_back(0);
    unit_.rewrite_outputs.push_back({});
    unit_.operand_stream.push_back(0);
    unit_.rule_triples.push_back({-1, 0, 0});
    unit_.cond_cache_row_bytes = 8;
    condition_ = fixture::Assembler(1);
    action_ = fixture::Assembler(1, condition_.pools());
    label_of_position.clear();
    conditions_.clear();
    relabels_.clear();
    next_list_ = 100;
  }
  void TearDown() override {
    reset_tree_driver();
    reset_recogniser();
    reset_condition_cache();
    reset_tree_trace();
    free_tree_grammar_cache();
    rewrite_config = RewriteConfig{};
    forget_condition_row = nullptr;
    key_table.create_missing_keys = 0;
    run.buffers.vm_str_heap = nullptr;
    run.buffers.str_heap_capacity = 0;
    RewriteFixture::TearDown();
  }

  // ---- The unit -------------------------------------------------------------------

  int32_t condition_for(const std::string& label) {
    auto it = conditions_.find(label);
    if (it != conditions_.end()) return it->second;
    const auto c = static_cast<int32_t>(unit_.condition_positions.size());
    unit_.condition_positions.push_back(1000 + c);
    label_of_position[1000 + c] = label;
    conditions_[label] = c;
    return c;
  }

  // A rewrite list that relabels the node being built.
  int32_t relabel_list(const std::string& to) {
    const int32_t entry = next_list_++;
    relabels_[entry] = to;
    return entry;
  }

  int32_t add_operands(const std::vector<int32_t>& words) {
    if (words.empty()) return 0;
    const auto at = static_cast<int32_t>(unit_.operand_stream.size());
    unit_.operand_stream.insert(unit_.operand_stream.end(), words.begin(), words.end());
    return at;
  }

  // A rule group; returns its first rule item. Rule numbers follow the
  // order the rules are added in.
  int32_t group(const std::vector<RuleSpec>& rules) {
    const auto first = static_cast<int32_t>(unit_.rule_items.size());
    for (const RuleSpec& r : rules) {
      std::vector<int32_t> conditions;
      for (const std::string& l : r.labels) conditions.push_back(condition_for(l));
      const int32_t start = fixture::add_sibling_pattern(unit_, conditions);
      const auto rule = static_cast<int32_t>(unit_.rules.size());
      const auto item = static_cast<int32_t>(unit_.rule_items.size());
      const auto output = static_cast<int32_t>(unit_.rewrite_outputs.size());
      const int16_t t = r.tree;
      unit_.rewrite_outputs.push_back({OUT_SECTION, t, -1, -1, 0});
      if (r.to.empty()) {
        unit_.rewrite_outputs.push_back({0, 0, 0, -1, 0});
      } else {
        unit_.rewrite_outputs.push_back({0, 0, 0, -1, relabel_list(r.to)});
      }
      unit_.rewrite_outputs.push_back({OUT_STRETCH | OUT_INSIDE, 0, 0, -1, 0});
      unit_.rewrite_outputs.push_back({OUT_CLOSE, 0, -1, -1, 0});
      for (size_t e = 1; e < r.labels.size(); ++e) {
        unit_.rewrite_outputs.push_back({OUT_STRETCH, 0, static_cast<int16_t>(e), -1, 0});
      }
      unit_.rewrite_outputs.push_back({OUT_END, 0, -1, -1, 0});
      unit_.rules.push_back({0, item, 0, static_cast<int16_t>(r.labels.size())});
      std::array<int32_t, 16> starts{};
      starts[static_cast<size_t>(t)] = start;
      unit_.rule_start_states.push_back(starts);
      unit_.rule_items.push_back({rule, output, add_operands(r.program)});
    }
    unit_.rule_items.push_back({0, 0, 0});
    return first;
  }

  // The rule of rule item `item`.
  int32_t rule_of(int32_t item) const { return unit_.rule_items[static_cast<size_t>(item)][0]; }

  // A condition code that is constantly true or false; its position.
  int32_t constant_condition(bool value) {
    const int32_t at = condition_.begin_code();
    condition_.push_literal(fixture::truth_cell(value));
    condition_.op("OP_END_CONDITION");
    return at;
  }
  // A rule list of one rule without condition whose action does nothing;
  // its first triple.
  int32_t idle_list() {
    const int32_t action = action_.begin_code();
    action_.op("OP_END");
    const auto at = static_cast<int32_t>(unit_.rule_triples.size());
    unit_.rule_triples.push_back({0, action, 0});
    unit_.rule_triples.push_back({-1, 0, 0});
    return at;
  }

  int32_t decision(int32_t condition, int32_t target) {
    unit_.decisions.push_back({condition, target});
    return static_cast<int32_t>(unit_.decisions.size()) - 1;
  }
  // A continuation list; returns its first entry. Entries are {test rule,
  // target, nested, sense}; the list is ended by {-1, ...}.
  int32_t continuations(const std::vector<std::array<int32_t, 4>>& entries) {
    const auto first = static_cast<int32_t>(unit_.continuations.size());
    for (const auto& e : entries) unit_.continuations.push_back(e);
    unit_.continuations.push_back({-1, 0, 0, 0});
    return first;
  }
  // The continuation list that commits the step.
  int32_t commit() { return continuations({{0, 0, 0, 0}}); }

  struct EntrySpec {
    int32_t group = 0;  // first rule item (0: the entry has no decision list)
    int32_t pass_limit = 1;
    int32_t continuation = 0;
    int32_t focus = 0, sibling = 0, tree_lists = 0;
    int32_t rule_base = 0;
  };
  // A rule-pass entry whose decision list always yields its group.
  int32_t entry(const EntrySpec& e) {
    const int32_t list = e.group > 0 ? decision(0, e.group) : 0;
    return raw_entry({list, e.rule_base, e.pass_limit, e.continuation, e.focus, e.sibling, e.tree_lists});
  }
  int32_t raw_entry(const std::array<int32_t, 7>& fields) {
    unit_.control_entries.push_back(fields);
    return static_cast<int32_t>(unit_.control_entries.size()) - 1;
  }
  // Reserves an entry to be filled in later (for chains that loop back).
  int32_t reserve_entry() { return raw_entry({}); }
  void set_entry(int32_t n, const EntrySpec& e) {
    const int32_t list = e.group > 0 ? decision(0, e.group) : 0;
    unit_.control_entries[static_cast<size_t>(n)] = {list,    e.rule_base, e.pass_limit, e.continuation,
                                                     e.focus, e.sibling,   e.tree_lists};
  }

  // ---- The step -------------------------------------------------------------------

  // Loads the application with the unit, the forest, and runs the step from
  // `start`. Returns the committed forest, one picture per tree.
  std::vector<std::string> run_step(const std::vector<Labelled>& forest, int32_t start) {
    unit_.condition_code = condition_.words();
    unit_.action_code = action_.words();
    for (const fixture::Cell& c : condition_.constant_cells()) unit_.constant_cells.push_back(c);
    fixture::AppBuilder app = app_builder_;
    app.unit_areas[fixture::kTreeGrammarField] = fixture::tree_grammar_area({unit_});
    free_tree_grammar_cache();
    EXPECT_TRUE(app_.load(app));
    reset_all();
    reset_tree_driver();
    reset_recogniser();
    reset_tree_trace();
    for (const auto& [entry, to] : relabels_) {
      lists_[entry] = [this, to = to](VarDesc* b, int32_t) { set_text(b[0].handle, to); };
    }
    load_forest(forest);
    int16_t status = 0;
    UnitInfo info;
    load_tree_grammar("G", 1, 1, &status, &info);
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(start_condition_cache(info));
    const int16_t pair[2] = {0, 0};
    const int32_t entries[4] = {0, 0, 0, 0};
    set_tree_trace_context(1, pair, pair, 0, 0, entries, 0, 0);
    reset_interpreter();
    heap_.assign(4096, '\0');
    run.buffers.vm_str_heap = heap_.data();
    run.buffers.str_heap_capacity = 512;
    recogniser_config.eval_condition = label_condition;
    selection.config.eval_condition = label_condition;
    forget_condition_row = clear_condition_cache_row;  // as the program installs it
    rewrite_config.run_list = &RewriteFixture::fake_list;
    current_ = this;
    before_ = snapshot();
    run_tree_grammar_step(&start);
    return committed();
  }

  std::vector<std::string> committed() const {
    std::vector<std::string> trees;
    for (int16_t t = 0; t < run.forest.sequence_count; ++t) {
      const SequenceSpan s = run.forest.sequence_table[t];
      trees.push_back(s.first == 0 ? "" : picture(t, s.first, s.last));
    }
    return trees;
  }

  // Nodes of the committed trees that are not their own newest version (a
  // link left into a version that was given back).
  std::vector<int32_t> stale_nodes() const {
    std::vector<int32_t> out;
    for (int16_t t = 0; t < run.forest.sequence_count; ++t) {
      const SequenceSpan s = run.forest.sequence_table[t];
      for (int32_t p = s.first; s.first > 0 && p <= s.last; ++p) {
        const int32_t v = node_at(t, p);
        if (v > 0 && newest_node_version(v) != v) out.push_back(v);
      }
    }
    return out;
  }

  // The forest as stored: the sequence table, the tops, every tree's
  // entries and every record, set and chunk below the tops (a node's
  // condition-cache row left out: it is no part of the forest).
  std::vector<int32_t> snapshot() const {
    std::vector<int32_t> out = {run.forest.sequence_count};
    for (int i = 0; i < 4; ++i) out.push_back(run.forest.base_tops[i]);
    std::vector<bool> heads(static_cast<size_t>(run.forest.base_tops[0]) + 1, false);
    for (int16_t t = 0; t < run.forest.sequence_count; ++t) {
      const SequenceSpan s = run.forest.sequence_table[t];
      out.push_back(s.first);
      out.push_back(s.last);
      for (int32_t p = s.first; s.first > 0 && p <= s.last; ++p) {
        const int32_t v = node_at(t, p);
        out.push_back(v);
        if (v > 0 && v < static_cast<int32_t>(heads.size())) heads[static_cast<size_t>(v)] = true;
      }
    }
    for (int32_t r = rewrite_test::kNodeBase; r < run.forest.base_tops[0]; ++r) {
      const NodeRecord* n = get_node_record(r);
      out.push_back(n->number);
      out.push_back(heads[static_cast<size_t>(r)] ? 0 : n->condition_row);
      out.push_back(n->next_version);
    }
    for (int32_t s = 1; s <= run.forest.base_tops[1]; ++s) {
      const ValueSet* v = get_tree_set(s);
      for (int w = 0; w < 8; ++w) out.push_back(static_cast<int32_t>(v->words[w]));
    }
    for (int32_t c = 1; c <= run.forest.base_tops[2]; ++c) {
      char bytes[16];
      read_tree_chunks(c, 16, bytes);
      for (int i = 0; i < 16; i += 4) {
        int32_t w = 0;
        std::memcpy(&w, bytes + i, 4);
        out.push_back(w);
      }
    }
    return out;
  }

  static inline TreeDriverTest* current_driver_ = nullptr;
  fixture::TreeGrammarUnitSpec unit_;
  fixture::Assembler condition_{1};
  fixture::Assembler action_{1, condition_.pools()};
  std::map<std::string, int32_t> conditions_;
  int32_t next_list_ = 100;
  std::map<int32_t, std::string> relabels_;
  std::string heap_;
  std::vector<int32_t> before_;
};

// A case: a forest, a grammar (built on the fixture; returns the start
// entry) and the committed forest expected.
struct Case {
  const char* name;
  std::vector<Labelled> forest;
  std::function<int32_t(TreeDriverTest&)> grammar;
  std::vector<std::string> expected;
};

void run_cases(TreeDriverTest& f, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    f.new_unit();
    const int32_t start = c.grammar(f);
    EXPECT_EQ(f.run_step(c.forest, start), c.expected) << c.name;
    EXPECT_EQ(f.stale_nodes(), std::vector<int32_t>{}) << c.name;
    EXPECT_EQ(key_table.create_missing_keys, 0) << c.name;
  }
}

RuleSpec relabel(const std::string& from, const std::string& to, std::vector<int32_t> program = {}) {
  return RuleSpec{{from}, to, std::move(program)};
}

// A pattern's elements are the last children of their parent (the nodes
// after a pattern's last element belong to no match).
const std::vector<Labelled> kChain = {{"R", {{"P", {{"A"}}}}}};
const std::vector<Labelled> kTwoTrees = {{"R", {{"P", {{"A"}}}}}, {"S", {{"Q"}}}};
// 94 positions: two blocks of 80.
std::vector<Labelled> big_tree() {
  Labelled r{"R", {{"P", {{"A"}}}}};
  for (int i = 0; i < 44; ++i) r.children.push_back({"Q"});
  return {r};
}
std::string big_picture(const std::string& p) {
  std::string s = "R(P(" + p + ")";
  for (int i = 0; i < 44; ++i) s += " Q";
  return s + ")";
}

// A -> B -> C -> D, one relabelling per cycle.
int32_t chain_entry(TreeDriverTest& f, int32_t pass_limit) {
  const int32_t g = f.group({relabel("A", "B"), relabel("B", "C"), relabel("C", "D")});
  return f.entry({g, pass_limit, f.commit()});
}

TEST_F(TreeDriverTest, PassLimitsCountCycles) {
  auto limit = [](int32_t l) { return [l](TreeDriverTest& f) { return chain_entry(f, l); }; };
  run_cases(*this, {
      {"0 gives one cycle", kChain, limit(0), {"R(P(B'))"}},
      {"1 gives one cycle", kChain, limit(1), {"R(P(B'))"}},
      {"2 cycles", kChain, limit(2), {"R(P(C'))"}},
      {"the passes end when nothing matches", kChain, limit(7), {"R(P(D'))"}},
      {"-1: one block of 80 positions per tree", kChain, limit(-1), {"R(P(B'))"}},
      {"-1 over two trees", kTwoTrees, limit(-1), {"R(P(C'))", "S(Q)"}},
      {"-1 over a tree of two blocks", big_tree(), limit(-1), {big_picture("C'")}},
      {"the most negative limit is capped", kChain, limit(INT32_MIN), {"R(P(D'))"}},
      {"8192: each rule leaves the candidates once applied", kChain, limit(8192), {"R(P(D'))"}},
  });
}

TEST_F(TreeDriverTest, UnlimitedPassesEndWhenEveryRuleWasApplied) {
  // A rule that always matches again (A -> A) runs once with a limit of
  // 8192 and above; with a limit of 3 it runs three times.
  struct Limit {
    int32_t limit;
    int32_t versions;
  } limits[] = {{8192, 1}, {INT32_MAX, 1}, {3, 3}};
  for (const Limit& l : limits) {
    new_unit();
    const int32_t g = group({relabel("A", "A")});
    const int32_t start = entry({g, l.limit, commit()});
    EXPECT_EQ(run_step(kChain, start), (std::vector<std::string>{"R(P(A'))"})) << l.limit;
    // Every version of A takes one record per attribute and one of its own.
    const int32_t width = run.step.attribute_count + 1;
    EXPECT_EQ(run.forest.base_tops[0] - before_[1], l.versions * width) << l.limit;
  }
}

TEST_F(TreeDriverTest, DecisionListsChooseTheRuleGroup) {
  run_cases(*this, {
      {"a negative condition passes; condition 0 gives the group", kChain,
       [](TreeDriverTest& f) {
         const int32_t g = f.group({relabel("A", "B")});
         const int32_t list = f.decision(-1, 0);
         f.decision(0, g);
         return f.raw_entry({list, 0, 1, f.commit(), 0, 0, 0});
       },
       {"R(P(B'))"}},
      {"a true condition passes to the next entry", kChain,
       [](TreeDriverTest& f) {
         const int32_t g = f.group({relabel("A", "B")});
         const int32_t h = f.group({relabel("A", "C")});
         const int32_t list = f.decision(f.constant_condition(true), 0);
         f.decision(0, g);
         f.unit_.decisions[static_cast<size_t>(list)][1] = f.decision(0, h);
         return f.raw_entry({list, 0, 1, f.commit(), 0, 0, 0});
       },
       {"R(P(B'))"}},
      {"a false condition jumps to its target", kChain,
       [](TreeDriverTest& f) {
         const int32_t g = f.group({relabel("A", "B")});
         const int32_t h = f.group({relabel("A", "C")});
         const int32_t list = f.decision(f.constant_condition(false), 0);
         f.decision(0, g);
         f.unit_.decisions[static_cast<size_t>(list)][1] = f.decision(0, h);
         return f.raw_entry({list, 0, 1, f.commit(), 0, 0, 0});
       },
       {"R(P(C'))"}},
      {"no rule group goes straight to the continuation list", kChain,
       [](TreeDriverTest& f) {
         const int32_t next = f.entry({f.group({relabel("A", "B")}), 1, f.commit()});
         const int32_t list = f.decision(0, 0);
         return f.raw_entry({list, 0, 1, f.continuations({{0, next, 0, 0}}), 0, 0, 0});
       },
       {"R(P(B'))"}},
  });
}

// A pattern's elements are the last children of their parent (the nodes
// after a pattern's last element belong to no match).
const std::vector<Labelled> kOneTree = {{"R", {{"B", {{"A"}}}, {"C", {{"D"}, {"A"}}}}}};

// An entry of one relabelling with the continuation list given.
int32_t relabel_entry(TreeDriverTest& f, const std::string& from, const std::string& to, int32_t continuation,
                      std::vector<int32_t> program = {}) {
  return f.entry({f.group({relabel(from, to, std::move(program))}), 1, continuation});
}

TEST_F(TreeDriverTest, ContinuationListsChooseTheNextEntry) {
  run_cases(*this, {
      {"a target entry gets its passes, then commits", kChain,
       [](TreeDriverTest& f) {
         const int32_t next = relabel_entry(f, "B", "C", f.commit());
         return relabel_entry(f, "A", "B", f.continuations({{0, next, 0, 0}}));
       },
       {"R(P(C'))"}},
      {"a target pushed (an entry follows it in the list), then committed by its own list", kChain,
       [](TreeDriverTest& f) {
         const int32_t next = relabel_entry(f, "B", "C", f.commit());
         const int32_t other = relabel_entry(f, "B", "D", f.commit());
         return relabel_entry(f, "A", "B", f.continuations({{0, next, 0, 0}, {0, other, 0, 0}}));
       },
       {"R(P(C'))"}},
      {"a pushed target that gives up: the walk goes on with the next entry", kChain,
       [](TreeDriverTest& f) {
         const int32_t next = relabel_entry(f, "B", "C", f.continuations({{0, -1, 0, 0}}));
         const int32_t other = relabel_entry(f, "B", "D", f.commit());
         return relabel_entry(f, "A", "B", f.continuations({{0, next, 0, 0}, {0, other, 0, 0}}));
       },
       {"R(P(D'))"}},
      {"a test rule that matches picks its entry", kChain,
       [](TreeDriverTest& f) {
         const int32_t b = f.rule_of(f.group({relabel("B", "")}));
         const int32_t next = relabel_entry(f, "B", "C", f.commit());
         return relabel_entry(f, "A", "B", f.continuations({{b, next, 0, 0}, {0, 0, 0, 0}}));
       },
       {"R(P(C'))"}},
      {"with a negative sense the entry applies when the rule does not match", kChain,
       [](TreeDriverTest& f) {
         const int32_t b = f.rule_of(f.group({relabel("B", "")}));
         const int32_t next = relabel_entry(f, "B", "C", f.commit());
         return relabel_entry(f, "A", "B", f.continuations({{b, next, 0, -1}, {0, 0, 0, 0}}));
       },
       {"R(P(B'))"}},
      {"a test rule that does not match passes to the next entry", kChain,
       [](TreeDriverTest& f) {
         const int32_t q = f.rule_of(f.group({relabel("Q", "")}));
         const int32_t next = relabel_entry(f, "B", "C", f.commit());
         return relabel_entry(f, "A", "B", f.continuations({{q, next, 0, 0}, {0, 0, 0, 0}}));
       },
       {"R(P(B'))"}},
      {"a tree operation target is performed and the walk goes on", kTwoTrees,
       [](TreeDriverTest& f) {
         const int32_t exchange = f.raw_entry({0, 0, 1, 0, 0, 0, 0});
         return relabel_entry(f, "A", "B", f.continuations({{0, exchange, 0, 0}, {0, 0, 0, 0}}));
       },
       {"S(Q)", "R(P(B'))"}},
  });
}

TEST_F(TreeDriverTest, ContinuationThatEndsInTheStartChainLeavesTheForestAsItWas) {
  struct Ending {
    const char* name;
    std::function<int32_t(TreeDriverTest&)> grammar;
  } endings[] = {
      {"target -1", [](TreeDriverTest& f) { return relabel_entry(f, "A", "B", f.continuations({{0, -1, 0, 0}})); }},
      {"the end of the list",
       [](TreeDriverTest& f) { return relabel_entry(f, "A", "B", f.continuations({{9, 0, 0, 0}})); }},
      {"no continuation list", [](TreeDriverTest& f) { return relabel_entry(f, "A", "B", 0); }},
      {"a test rule below 0", [](TreeDriverTest& f) { return relabel_entry(f, "A", "B", f.continuations({})); }},
      {"after a direct start of another entry",
       [](TreeDriverTest& f) {
         const int32_t next = relabel_entry(f, "B", "C", f.continuations({{0, -1, 0, 0}}));
         return relabel_entry(f, "A", "B", f.continuations({{0, next, 0, 0}}));
       }},
      {"after a trial that succeeded",
       [](TreeDriverTest& f) {
         const int32_t trial = relabel_entry(f, "E", "F", f.commit());
         return relabel_entry(f, "A", "B", f.continuations({{0, -1, 0, 0}}), {TRIAL, trial, -1, END});
       }},
      {"after a nested trial that succeeded",
       [](TreeDriverTest& f) {
         const int32_t next = relabel_entry(f, "B", "C", f.continuations({{0, -1, 0, 0}}));
         return relabel_entry(f, "A", "B", f.continuations({{0, next, 1, 0}, {0, -1, 0, 0}}));
       }},
      {"after tree lists",
       [](TreeDriverTest& f) {
         const int32_t lists = f.decision(1, f.idle_list());
         f.decision(0, 0);
         const int32_t g = f.group({relabel("A", "B")});
         const int32_t list = f.decision(0, g);
         return f.raw_entry({list, 0, 1, f.continuations({{0, -1, 0, 0}}), 0, 0, lists});
       }},
  };
  for (const Ending& e : endings) {
    new_unit();
    const int32_t start = e.grammar(*this);
    const std::vector<Labelled> forest = {{"R", {{"P", {{"A", {{"E"}}}}}}}};
    EXPECT_EQ(run_step(forest, start), (std::vector<std::string>{"R(P(A(E)))"})) << e.name;
    EXPECT_EQ(snapshot(), before_) << e.name;
  }
}

TEST_F(TreeDriverTest, APassRelabelsEveryMatchAndTheContinuationCommits) {
  const int32_t g = group({{{"A"}, "X"}});
  const int32_t start = entry({g, 1, commit()});
  EXPECT_EQ(run_step(kOneTree, start), (std::vector<std::string>{"R(B(X') C(D X'))"}));
}

}  // namespace
}  // namespace korv
