// The tree-grammar step driver over whole units written by the fixture
// builder: a forest before (loaded from a forest dump), a grammar, and the
// forest after, pictured as labels (the NOTE texts) with their children.
// A ' after a label marks a new version of a node of the forest before, a
// * a node made otherwise (see rewrite_fixture.h).
//
// Patterns are runs of sibling nodes picked by their labels, which end
// with their parent's last child (fixture::add_sibling_pattern); a rule's
// output relabels its first element through a rewrite list, keeping the
// element's children (or deletes the match). Arc conditions and rewrite
// lists are served by hooks; decision conditions and tree lists run the
// unit's own code.
#include "engines/tree_grammar/driver.h"

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engines/condition_cache.h"
#include "engines/rewrite_fixture.h"
#include "engines/tree_grammar/recogniser.h"
#include "engines/tree_grammar/trace.h"
#include "forest/key_table.h"
#include "forest/printers.h"
#include "runtime/listing.h"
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
  uint16_t flags = 0;  // of the output record of the first element (OUT_FRESH: a fresh node)
  bool deletes = false;  // the output deletes the matched nodes
  // A second pattern of the same rule on tree 1, relabelling its first
  // element (output element labels.size()) to `other_to`.
  std::vector<std::string> other_labels = {};
  std::string other_to = {};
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
    if (traced_) close_listing();
    result_hook = nullptr;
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
      if (r.deletes) {
        unit_.rewrite_outputs.push_back({OUT_SECTION | OUT_CLOSE, t, -1, -1, 0});
      } else {
        unit_.rewrite_outputs.push_back({OUT_SECTION, t, -1, -1, 0});
      }
      if (r.deletes) {
      } else if (r.to.empty()) {
        unit_.rewrite_outputs.push_back({0, 0, 0, -1, 0});
      } else {
        unit_.rewrite_outputs.push_back({r.flags, 0, 0, -1, relabel_list(r.to)});
      }
      if (!r.deletes) {
        unit_.rewrite_outputs.push_back({OUT_STRETCH | OUT_INSIDE, 0, 0, -1, 0});
        unit_.rewrite_outputs.push_back({OUT_CLOSE, 0, -1, -1, 0});
      }
      for (size_t e = 1; e < r.labels.size() && !r.deletes; ++e) {
        unit_.rewrite_outputs.push_back({OUT_STRETCH, 0, static_cast<int16_t>(e), -1, 0});
      }
      std::array<int32_t, 16> starts{};
      starts[static_cast<size_t>(t)] = start;
      const auto first_other = static_cast<int16_t>(r.labels.size());
      if (!r.other_labels.empty()) {
        std::vector<int32_t> others;
        for (const std::string& l : r.other_labels) others.push_back(condition_for(l));
        starts[1] = fixture::add_sibling_pattern(unit_, others, first_other);
        unit_.rewrite_outputs.push_back({OUT_SECTION, 1, -1, -1, 0});
        unit_.rewrite_outputs.push_back({0, first_other, first_other, -1, relabel_list(r.other_to)});
        unit_.rewrite_outputs.push_back({OUT_STRETCH | OUT_INSIDE, 0, first_other, -1, 0});
        unit_.rewrite_outputs.push_back({OUT_CLOSE, 0, -1, -1, 0});
      }
      unit_.rewrite_outputs.push_back({OUT_END, 0, -1, -1, 0});
      unit_.rules.push_back(
          {0, item, 0, static_cast<int16_t>(r.labels.size() + r.other_labels.size())});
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
    tree_driver_config = config_;
    reset_recogniser();
    reset_tree_trace();
    for (const auto& [entry, to] : relabels_) {
      lists_[entry] = [this, to = to](VarDesc* b, int32_t) { set_text(b[0].handle, to); };
    }
    load_trees(forest);
    int16_t status = 0;
    UnitInfo info;
    load_tree_grammar("G", 1, 1, &status, &info);
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(start_condition_cache(info));
    const int16_t pair[2] = {0, 0};
    const int32_t entries[4] = {0, 0, 0, 0};
    set_tree_trace_context(1, pair, pair, 0, 0, entries, traced_ ? 1 : 0, traced_ ? 1 : 0);
    if (traced_) {
      open_listing("", 0, "", 0, "", 0, "", 0);
      result_hook = record_forest;
    }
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

  // As load_forest, but a tree labelled "" is an empty tree.
  void load_trees(const std::vector<Labelled>& trees) {
    bool any_empty = false;
    for (const Labelled& t : trees) any_empty = any_empty || t.label.empty();
    if (!any_empty) {
      load_forest(trees);
      return;
    }
    fixture::ForestSpec f(app_builder_.dictionary, 1);
    std::function<fixture::TreeNode(const Labelled&)> add = [&](const Labelled& l) {
      const fixture::NodeId id = f.add_node();
      f.node(id).text("NOTE", l.label);
      std::vector<fixture::TreeNode> children;
      for (const Labelled& c : l.children) children.push_back(add(c));
      return fixture::tree(id, children);
    };
    for (const Labelled& t : trees) f.trees.push_back(t.label.empty() ? fixture::TreeNode{} : add(t));
    const fixture::Bytes text = fixture::forest_dump_text(f, fixture::DumpFormat::of(app_builder_));
    const std::string path = app_.write("forest.dump", std::string(text.begin(), text.end()));
    load_forest_text(&run.current_step, path.c_str(), app_.counts());
    ASSERT_EQ(run.current_step, 1);
    note_ = fixture::StepLayout(app_builder_.dictionary, 1).attribute("NOTE");
    for (int16_t t = 0; t < run.forest.sequence_count; ++t) {
      const SequenceSpan s = run.forest.sequence_table[t];
      for (int32_t p = s.first; s.first > 0 && p <= s.last; ++p) {
        if (node_at(t, p) > 0) originals_.push_back(node_at(t, p));
      }
    }
    top_before_ = node_state.node_top;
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
  TreeDriverConfig config_;
  bool traced_ = false;

  // Stands for the forest printer in the listing: the spans it is given.
  static void record_forest(int16_t, int16_t*, int16_t*, ForestHeader* forest) {
    std::string line = "[forest";
    for (int t = 0; t < forest->sequence_count; ++t) {
      line += " " + std::to_string(forest->sequence_table[t].first) + "," +
              std::to_string(forest->sequence_table[t].last);
    }
    line += "]";
    write_listing_line(line.data(), static_cast<int16_t>(line.size()));
  }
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
  // A program that lists the rule again does not bring it back: only
  // candidates are kept.
  struct Limit {
    int32_t limit;
    std::vector<int32_t> program;
    int32_t versions;
  } limits[] = {{8192, {}, 1}, {INT32_MAX, {}, 1}, {8192, {KEEP_LISTED, 1, -1, -1, END}, 1}, {3, {}, 3}};
  for (const Limit& l : limits) {
    new_unit();
    const int32_t g = group({relabel("A", "A", l.program)});
    const int32_t start = entry({g, l.limit, commit(), 0, 0, 0, g - 1});
    EXPECT_EQ(run_step(kChain, start), (std::vector<std::string>{"R(P(A'))"})) << l.limit;
    // Every version of A takes one record per attribute and one of its own;
    // a program's marker cell one record.
    const int32_t width = run.step.attribute_count + 1;
    EXPECT_EQ(run.forest.base_tops[0] - before_[1], l.versions * width + (l.program.empty() ? 0 : 1))
        << l.limit;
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
      {"a pushed target that gives up, then the list commits: its work is undone", kChain,
       [](TreeDriverTest& f) {
         const int32_t next = relabel_entry(f, "B", "C", f.continuations({{0, -1, 0, 0}}));
         return relabel_entry(f, "A", "B", f.continuations({{0, next, 0, 0}, {0, 0, 0, 0}}));
       },
       {"R(P(B'))"}},
      {"a pushed target that gives up after versioning a fresh node of the entry before", kChain,
       [](TreeDriverTest& f) {
         const int32_t next = relabel_entry(f, "B", "C", f.continuations({{0, -1, 0, 0}}));
         RuleSpec fresh = relabel("A", "B");
         fresh.flags = OUT_FRESH;
         const int32_t g = f.group({fresh});
         return f.entry({g, 1, f.continuations({{0, next, 0, 0}, {0, 0, 0, 0}})});
       },
       {"R(P(B*))"}},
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
      {"a tree-operation entry as the start entry: no passes and no list",
       [](TreeDriverTest& f) { return f.raw_entry({0, 0, 0, 1, 0, 0, 0}); }},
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

// R(P(A(E))): a rule relabels A to B with E kept as its child, whose
// operand program then works on its output.
const std::vector<Labelled> kNested = {{"R", {{"P", {{"A", {{"E"}}}}}}}};
// R(P(A) Q(E)): A and E are matched in the same cycle.
const std::vector<Labelled> kSide = {{"R", {{"P", {{"A"}}}, {"Q", {{"E"}}}}}};

// The entry of the tests of operand programs: group {A -> B with
// `program`, B -> C, E -> F} (rule base: relative rule 1 is A -> B) with
// the pass limit given.
int32_t program_entry(TreeDriverTest& f, int32_t limit, const std::vector<int32_t>& program) {
  const int32_t g = f.group({relabel("A", "B", program), relabel("B", "C"), relabel("E", "F")});
  return f.entry({g, limit, f.commit(), 0, 0, 0, g - 1});
}

TEST_F(TreeDriverTest, OperandProgramsSteerTheNextCycles) {
  auto with = [](int32_t limit, std::vector<int32_t> program) {
    return [limit, program](TreeDriverTest& f) { return program_entry(f, limit, program); };
  };
  run_cases(*this, {
      {"no program: the next cycle takes every candidate", kSide, with(2, {}), {"R(P(C') Q(F'))"}},
      {"0 ends the program", kSide, with(2, {END}), {"R(P(C') Q(F'))"}},
      {"1 keeps only the applied rule", kSide, with(2, {KEEP_APPLIED, -1, END}), {"R(P(B') Q(F'))"}},
      {"2 excludes element 0's node from the passes", kSide, with(2, {GROUPS, 0, 1, 0, -1, -1, END}),
       {"R(P(B') Q(F'))"}},
      {"2 naming another tree or no element excludes nothing", kSide,
       with(2, {GROUPS, 5, 1, 0, -1, 0, 1, -1, -1, END}), {"R(P(C') Q(F'))"}},
      {"3 keeps the listed candidates", kSide, with(2, {KEEP_LISTED, 2, -1, -1, END}), {"R(P(C') Q(F'))"}},
      {"3 drops the candidates it does not list", kSide, with(2, {KEEP_LISTED, 1, 3, -1, -1, END}),
       {"R(P(B') Q(F'))"}},
      {"3 keeps a listed rule only when it is a candidate", kSide,
       with(2, {DROP_LISTED, 2, -1, KEEP_LISTED, 2, -1, -1, END}), {"R(P(B') Q(F'))"}},
      {"10 drops the listed rules", kSide, with(2, {DROP_LISTED, 2, -1, END}), {"R(P(B') Q(F'))"}},
      {"11 drops every candidate", kSide, with(5, {DROP_ALL, END}), {"R(P(B') Q(F'))"}},
      {"excluded nodes are excluded only until the entry's passes end", kSide,
       [](TreeDriverTest& f) {
         const int32_t next = f.entry({f.group({relabel("B", "C")}), 1, f.commit()});
         const int32_t g = f.group({relabel("A", "B", {GROUPS, 0, 1, 0, -1, -1, END}), relabel("B", "C")});
         return f.entry({g, 2, f.continuations({{0, next, 0, 0}})});
       },
       {"R(P(C') Q(E))"}},
  });
}

TEST_F(TreeDriverTest, ARuleOverTwoTreesRewritesBothAndItsProgramNamesEither) {
  // Rule 1 matches A on tree 0 and E on tree 1 together; its program's
  // node groups exclude its output on the tree named (element 0 on tree 0,
  // element 1 on tree 1); the next cycle relabels B and F again.
  const std::vector<Labelled> forest = {{"R", {{"P", {{"A"}}}}}, {"S", {{"Q", {{"E"}}}}}};
  struct Case {
    const char* name;
    std::vector<int32_t> program;
    std::vector<std::string> expected;
  } cases[] = {
      {"no program", {}, {"R(P(C'))", "S(Q(G'))"}},
      {"tree 0's output excluded", {GROUPS, 0, 1, 0, -1, -1, END}, {"R(P(B'))", "S(Q(G'))"}},
      {"tree 1's output excluded", {GROUPS, 1, 1, 1, -1, -1, END}, {"R(P(C'))", "S(Q(F'))"}},
      {"both", {GROUPS, 0, 1, 0, -1, 1, 1, 1, -1, -1, END}, {"R(P(B'))", "S(Q(F'))"}},
  };
  for (const Case& c : cases) {
    new_unit();
    RuleSpec both = relabel("A", "B", c.program);
    both.other_labels = {"E"};
    both.other_to = "F";
    RuleSpec again = relabel("F", "G");
    again.tree = 1;
    const int32_t g = group({both, relabel("B", "C"), again});
    EXPECT_EQ(run_step(forest, entry({g, 2, commit()})), c.expected) << c.name;
    EXPECT_EQ(stale_nodes(), std::vector<int32_t>{}) << c.name;
  }
}

// The entries a sub-pass or trial runs: {E -> F} alone, or {E -> F, F -> G}.
// Listed rules of operations 5, 7 and 9 count from the rule base of the
// entry whose program runs (here 0), not from the sub-pass entry's (a base
// that names no rule item).
int32_t sub_entry(TreeDriverTest& f, int32_t limit, int32_t continuation = 0) {
  const int32_t g = f.group({relabel("E", "F"), relabel("F", "G")});
  return f.entry({g, limit, continuation, 0, 0, 0, 5000});
}

TEST_F(TreeDriverTest, SubPassesAndTrialsRunOverTheMatchsOutput) {
  // The start entry relabels A only; the sub-computations reach E through
  // the output B'(E).
  auto start_with = [](std::function<std::vector<int32_t>(TreeDriverTest&)> program) {
    return [program](TreeDriverTest& f) {
      const std::vector<int32_t> words = program(f);
      return f.entry({f.group({relabel("A", "B", words)}), 1, f.commit()});
    };
  };
  run_cases(*this, {
      {"4: one cycle of the entry's group", kNested,
       start_with([](TreeDriverTest& f) { return std::vector<int32_t>{SUB_CYCLE, sub_entry(f, 5), -1, END}; }),
       {"R(P(B'(F')))"}},
      {"5: one cycle of the listed rules", kNested,
       start_with([](TreeDriverTest& f) {
         const int32_t e = sub_entry(f, 5);
         return std::vector<int32_t>{SUB_CYCLE_LISTED, e, 2, -1, -1, END};
       }),
       {"R(P(B'(E)))"}},
      {"5 with an empty list does nothing", kNested,
       start_with([](TreeDriverTest& f) {
         return std::vector<int32_t>{SUB_CYCLE_LISTED, sub_entry(f, 5), -1, -1, END};
       }),
       {"R(P(B'(E)))"}},
      {"8: the entry's full passes", kNested,
       start_with([](TreeDriverTest& f) { return std::vector<int32_t>{SUB_PASSES, sub_entry(f, 5), -1, END}; }),
       {"R(P(B'(G')))"}},
      {"9: full passes of the listed rules", kNested,
       start_with([](TreeDriverTest& f) {
         const int32_t e = sub_entry(f, 5);
         return std::vector<int32_t>{SUB_PASSES_LISTED, e, 1, -1, -1, END};
       }),
       {"R(P(B'(F')))"}},
      {"a sub-pass entry without a rule group does nothing", kNested,
       start_with([](TreeDriverTest& f) {
         const int32_t none = f.raw_entry({f.decision(0, 0), 0, 1, 0, 0, 0, 0});
         return std::vector<int32_t>{SUB_PASSES, none, -1, END};
       }),
       {"R(P(B'(E)))"}},
      {"6: a trial whose chain commits returns its result", kNested,
       start_with([](TreeDriverTest& f) { return std::vector<int32_t>{TRIAL, sub_entry(f, 1, f.commit()), -1, END}; }),
       {"R(P(B'(F')))"}},
      {"6: a trial whose chain gives up leaves the output as it was", kNested,
       start_with([](TreeDriverTest& f) {
         return std::vector<int32_t>{TRIAL, sub_entry(f, 1, f.continuations({{0, -1, 0, 0}})), -1, END};
       }),
       {"R(P(B'(E)))"}},
      {"a trial's continuation passes return with it", kNested,
       start_with([](TreeDriverTest& f) {
         const int32_t second = relabel_entry(f, "F", "G", f.commit());
         const int32_t other = relabel_entry(f, "F", "H", f.commit());
         const int32_t e = sub_entry(f, 1, f.continuations({{0, second, 0, 0}, {0, other, 0, 0}}));
         return std::vector<int32_t>{TRIAL, e, -1, END};
       }),
       {"R(P(B'(G')))"}},
      {"a trial's continuation pass that gives up: the trial's walk goes on", kNested,
       start_with([](TreeDriverTest& f) {
         const int32_t second = relabel_entry(f, "F", "G", f.continuations({{0, -1, 0, 0}}));
         const int32_t other = relabel_entry(f, "F", "H", f.commit());
         const int32_t e = sub_entry(f, 1, f.continuations({{0, second, 0, 0}, {0, other, 0, 0}}));
         return std::vector<int32_t>{TRIAL, e, -1, END};
       }),
       {"R(P(B'(H')))"}},
      {"7: a trial of the listed rules", kNested,
       start_with([](TreeDriverTest& f) {
         const int32_t e = sub_entry(f, 3, f.commit());
         return std::vector<int32_t>{TRIAL_LISTED, e, 1, -1, -1, END};
       }),
       {"R(P(B'(F')))"}},
      {"the program goes on after a sub-pass: its later operations run", kNested,
       start_with([](TreeDriverTest& f) {
         const int32_t e = sub_entry(f, 1);
         const int32_t next = relabel_entry(f, "B", "C", f.commit());
         return std::vector<int32_t>{SUB_PASSES_LISTED, e, 1, -1, 0, 1, -1, -1, JUMP, next};
       }),
       {"R(P(C'(F')))"}},
      {"the program goes on after an empty node-group list", kNested,
       start_with([](TreeDriverTest& f) {
         const int32_t e = sub_entry(f, 1);
         const int32_t next = relabel_entry(f, "B", "C", f.commit());
         return std::vector<int32_t>{SUB_CYCLE, e, -1, JUMP, next};
       }),
       {"R(P(C'(F')))"}},
  });
}

TEST_F(TreeDriverTest, JumpsAreArbitratedBetweenTheAppliedMatches) {
  // Two matches in one cycle: rule 1 (A -> B) and rule 2 (D -> E), each
  // program naming an entry that relabels what it wrote: X (from B) or Y
  // (from E). Which jump wins shows in the forest.
  const std::vector<Labelled> forest = {{"R", {{"P", {{"A"}}}, {"Q", {{"D"}}}}}};
  struct Jump {
    const char* name;
    int32_t code_a, code_d;  // codes of the programs of rules 1 and 2
    bool x_first;            // the entry of rule 1 has the smaller number
    const char* expected;
  } jumps[] = {
      {"12: the first jump set stays (the later match's program runs first)", JUMP_IF_UNSET, JUMP_IF_UNSET, true,
       "R(P(B') Q(Y'))"},
      {"13: the last jump set wins", JUMP, JUMP, true, "R(P(X') Q(E'))"},
      {"14: the rule earlier in the group wins", JUMP_EARLIER, JUMP_EARLIER, true, "R(P(X') Q(E'))"},
      {"15: the rule later in the group wins", JUMP_LATER, JUMP_LATER, true, "R(P(B') Q(Y'))"},
      {"16: the smaller entry number wins", JUMP_SMALLER, JUMP_SMALLER, false, "R(P(B') Q(Y'))"},
      {"17: the larger entry number wins", JUMP_LARGER, JUMP_LARGER, false, "R(P(X') Q(E'))"},
  };
  for (const Jump& j : jumps) {
    new_unit();
    int32_t x = 0, y = 0;
    if (j.x_first) {
      x = relabel_entry(*this, "B", "X", commit());
      y = relabel_entry(*this, "E", "Y", commit());
    } else {
      y = relabel_entry(*this, "E", "Y", commit());
      x = relabel_entry(*this, "B", "X", commit());
    }
    const int32_t g = group({relabel("A", "B", {j.code_a, x}), relabel("D", "E", {j.code_d, y})});
    const int32_t start = entry({g, 1, commit()});
    EXPECT_EQ(run_step(forest, start), (std::vector<std::string>{j.expected})) << j.name;
  }
}

TEST_F(TreeDriverTest, AJumpAtOnceLeavesTheOtherMatchesProgramsUnrun) {
  // Three matches; their programs run from the last match back: G's, D's,
  // then A's, which would set the jump to X if it ran.
  const std::vector<Labelled> forest = {{"R", {{"P", {{"A"}}}, {"Q", {{"D"}}}, {"S", {{"G"}}}}}};
  struct Case {
    const char* name;
    bool g_sets_jump;
    const char* expected;
  } cases[] = {
      {"a jump entry set: the jump is taken at once", true, "R(P(B') Q(E') S(Y'))"},
      {"no jump entry: the program just ends", false, "R(P(X') Q(E') S(H'))"},
  };
  for (const Case& c : cases) {
    new_unit();
    const int32_t x = relabel_entry(*this, "B", "X", commit());
    const int32_t y = relabel_entry(*this, "H", "Y", commit());
    std::vector<int32_t> program_g;
    if (c.g_sets_jump) program_g = {JUMP, y};
    const int32_t g = group({relabel("A", "B", {JUMP, x}), relabel("D", "E", {JUMP_NOW}), relabel("G", "H", program_g)});
    EXPECT_EQ(run_step(forest, entry({g, 1, commit()})), (std::vector<std::string>{c.expected})) << c.name;
  }
}

// R(P(A) Q(A) S): the focus tree's root has three children.
const std::vector<Labelled> kLevel = {{"R", {{"P", {{"A"}}}, {"Q", {{"A"}}}, {"S"}}}};

TEST_F(TreeDriverTest, AJumpInsideASubPassLeavesTheParentProgramItsOwnMatch) {
  // The sub-pass over B'(X(E) Y(G) Z(K)) applies three matches; K's
  // program sets the jump, G's jumps at once and E's is dropped. The
  // sub-pass then runs the jump entry (F -> M) and returns; the parent's
  // program goes on after the sub-pass with its own match and jumps on.
  new_unit();
  const int32_t j = relabel_entry(*this, "F", "M", commit());
  const int32_t k = relabel_entry(*this, "B", "C", commit());
  const int32_t sub_group = group({relabel("E", "F", {JUMP, k}), relabel("G", "H", {JUMP_NOW}), relabel("K", "L", {JUMP, j})});
  const int32_t sub = entry({sub_group, 1, 0});
  const int32_t start = relabel_entry(*this, "A", "B", commit(), {SUB_PASSES, sub, -1, JUMP, k});
  const std::vector<Labelled> forest = {{"R", {{"P", {{"A", {{"X", {{"E"}}}, {"Y", {{"G"}}}, {"Z", {{"K"}}}}}}}}}};
  EXPECT_EQ(run_step(forest, start), (std::vector<std::string>{"R(P(C'(X(M') Y(H') Z(L'))))"}));
  EXPECT_EQ(stale_nodes(), std::vector<int32_t>{});
}

TEST_F(TreeDriverTest, TracePointsFollowTheStepWhenAListingIsAsked) {
  // Keyword k is written "<k>"; the forest printer writes the spans.
  fixture::StandardPaths paths;
  app_builder_ = fixture::every_kind_application(app_.dir(), &paths);
  app_builder_.keywords[59] = "\\v";
  for (int k = 91; k <= 105; ++k) app_builder_.keywords[k] = "<" + std::to_string(k) + ">";
  app_builder_.keywords[134] = "<134>";
  traced_ = true;
  // A focus pass over each child of R (A -> B, whose program runs a
  // sub-pass E -> F over its output), then the outer entry's own pass.
  const int32_t sub = entry({group({relabel("E", "F")}), 1, 0});
  const int32_t child = reserve_entry();
  set_entry(child, {group({relabel("A", "B", {SUB_CYCLE, sub, -1, END})}), 1, commit(), 0, child});
  const int32_t start = raw_entry({decision(0, group({relabel("S", "T")})), 0, 1, commit(), decision(0, child), 0, 0});
  const std::vector<Labelled> forest = {{"R", {{"P", {{"A", {{"E"}}}}}, {"S"}}}};
  EXPECT_EQ(run_step(forest, start), (std::vector<std::string>{"R(P(B'(F')) T')"}));
  close_listing();
  traced_ = false;
  std::ifstream in(paths.listing, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The labels in the order the listing has them.
  std::vector<std::string> labels;
  for (size_t at = text.find('<'); at != std::string::npos; at = text.find('<', at + 1)) {
    labels.push_back(text.substr(at, text.find('>', at) - at + 1));
  }
  // Entries and rules have no names here: <92> stands for each name.
  const std::vector<std::string> expected = {
      "<97>", "<92>", "<98>",                  // pass start of the outer entry
      "<99>", "<92>", "<98>",                  // entry change: the first child's pass
      "<91>", "<92>", "<93>", "<94>", "<95>",  // the match of A listed
      "<96>",                                  // the forest after the rewrite
      "<100>", "<92>", "<101>", "<92>", "<98>",  // the sub-pass with the rule and entry
      "<91>", "<92>", "<93>", "<94>", "<95>", "<96>",
      "<102>",                                 // its result spliced back
      "<99>", "<92>", "<98>",                  // the sibling's pass (S: no match)
      "<134>", "<92>", "<98>",                 // the end of the level
      "<91>", "<92>", "<93>", "<94>", "<95>", "<96>",  // the outer pass: S -> T
  };
  EXPECT_EQ(labels, expected) << text;
}

TEST_F(TreeDriverTest, FocusEntriesPassOverEachChildSubtreeInTurn) {
  // The focus entry relabels A to B (C on the siblings); the outer entry
  // then relabels B to D over the whole tree.
  auto focus = [](int32_t next_sign, int32_t sibling_sign, bool own_passes) {
    return [=](TreeDriverTest& f) {
      const int32_t sub = f.reserve_entry();
      const int32_t sibling = f.entry({f.group({relabel("A", "C")}), 1, f.commit()});
      f.set_entry(sub, {f.group({relabel("A", "B")}), 1, f.commit(), 0, sibling_sign * sibling});
      const int32_t list = f.decision(0, next_sign * sub);
      const int32_t g = own_passes ? f.group({relabel("B", "D")}) : 0;
      const int32_t outer_list = f.decision(0, g);
      return f.raw_entry({outer_list, 0, 1, f.commit(), list, 0, 0});
    };
  };
  run_cases(*this, {
      {"the first child only, then the outer entry's passes", kLevel, focus(1, 0, true), {"R(P(D') Q(A) S)"}},
      {"then each sibling with the sibling entry", kLevel, focus(1, 1, false), {"R(P(B') Q(C') S)"}},
      {"negative entries run their continuation lists and return", kLevel, focus(-1, -1, false),
       {"R(P(B') Q(C') S)"}},
      {"then the outer passes over the whole tree", kLevel, focus(1, 1, true), {"R(P(D') Q(C') S)"}},
      {"a root without children: the outer entry's passes", {{"R"}}, focus(1, 1, true), {"R"}},
      {"a subtree that shrinks: the sibling is found after it", {{"R", {{"P", {{"X"}, {"A"}}}, {"Q", {{"A"}}}, {"S"}}}},
       [](TreeDriverTest& f) {
         const int32_t sub = f.reserve_entry();
         const int32_t sibling = f.entry({f.group({relabel("A", "C")}), 1, f.commit()});
         RuleSpec drop = relabel("A", "");
         drop.deletes = true;
         f.set_entry(sub, {f.group({drop}), 1, f.commit(), 0, sibling});
         return f.raw_entry({f.decision(0, 0), 0, 1, f.commit(), f.decision(0, sub), 0, 0});
       },
       {"R(P(X) Q(C') S)"}},
      {"the other trees' versions go to the parent", {{"R", {{"P", {{"A"}}}, {"Q", {{"A"}}}}}, {"T", {{"U"}}}},
       [](TreeDriverTest& f) {
         const int32_t sub = f.reserve_entry();
         RuleSpec other = relabel("U", "V");
         other.tree = 1;
         RuleSpec again = relabel("V", "W");
         again.tree = 1;
         const int32_t sibling = f.entry({f.group({relabel("A", "C"), again}), 1, f.commit()});
         f.set_entry(sub, {f.group({relabel("A", "B"), other}), 1, f.commit(), 0, sibling});
         return f.raw_entry({f.decision(0, 0), 0, 1, f.commit(), f.decision(0, sub), 0, 0});
       },
       {"R(P(B') Q(C'))", "T(W')"}},
      {"a focus tree beyond the forest's trees is no focus", kLevel,
       [](TreeDriverTest& f) {
         const int32_t sub = relabel_entry(f, "A", "B", f.commit());
         const int32_t list = f.decision(3, sub);
         return f.raw_entry({f.decision(0, f.group({relabel("A", "D")})), 0, 1, f.commit(), list, 0, 0});
       },
       {"R(P(D') Q(D') S)"}},
      {"a negative focus tree is no focus", kLevel,
       [](TreeDriverTest& f) {
         const int32_t sub = relabel_entry(f, "A", "B", f.commit());
         const int32_t list = f.decision(-1, sub);
         return f.raw_entry({f.decision(0, f.group({relabel("A", "D")})), 0, 1, f.commit(), list, 0, 0});
       },
       {"R(P(D') Q(D') S)"}},
  });
}

TEST_F(TreeDriverTest, AReturningSubtreePassThatGivesUpLeavesItsSubtree) {
  // The first subtree's pass gives up; the sibling's pass is still made.
  new_unit();
  const int32_t sub = reserve_entry();
  const int32_t sibling = entry({group({relabel("A", "C")}), 1, commit()});
  set_entry(sub, {group({relabel("A", "B")}), 1, continuations({{0, -1, 0, 0}}), 0, -sibling});
  const int32_t list = decision(0, -sub);
  const int32_t start = raw_entry({decision(0, 0), 0, 1, commit(), list, 0, 0});
  EXPECT_EQ(run_step(kLevel, start), (std::vector<std::string>{"R(P(A) Q(C') S)"}));
  EXPECT_EQ(stale_nodes(), std::vector<int32_t>{});
}

TEST_F(TreeDriverTest, TreeListsRunOnANewVersionOfEachNamedRoot) {
  run_cases(*this, {
      {"trees 1 and 2 of two", kTwoTrees,
       [](TreeDriverTest& f) {
         const int32_t list = f.idle_list();
         const int32_t lists = f.decision(1, list);
         f.decision(2, list);
         f.decision(0, 0);
         return f.raw_entry({f.decision(0, 0), 0, 1, f.commit(), 0, 0, lists});
       },
       {"R'(P(A))", "S'(Q)"}},
      {"a tree number beyond the trees and a list 0 are passed over", kTwoTrees,
       [](TreeDriverTest& f) {
         const int32_t lists = f.decision(3, f.idle_list());
         f.decision(2, 0);
         f.decision(1, f.idle_list());
         f.decision(0, 0);
         return f.raw_entry({f.decision(0, 0), 0, 1, f.commit(), 0, 0, lists});
       },
       {"R'(P(A))", "S(Q)"}},
      {"the rules then see the new root", kTwoTrees,
       [](TreeDriverTest& f) {
         const int32_t lists = f.decision(1, f.idle_list());
         f.decision(0, 0);
         const int32_t g = f.group({relabel("A", "B")});
         return f.raw_entry({f.decision(0, g), 0, 1, f.commit(), 0, 0, lists});
       },
       {"R'(P(B'))", "S(Q)"}},
  });
}

TEST_F(TreeDriverTest, TreeOperationsExchangeAndCopyWorkingSequences) {
  auto operation = [](int32_t a, int32_t b, int32_t op) {
    return [=](TreeDriverTest& f) {
      const int32_t tree_op = f.raw_entry({0, a, b, op, 0, 0, 0});
      return relabel_entry(f, "A", "B", f.continuations({{0, tree_op, 0, 0}, {0, 0, 0, 0}}));
    };
  };
  run_cases(*this, {
      {"0 exchanges trees a and b", kTwoTrees, operation(0, 1, 0), {"S(Q)", "R(P(B'))"}},
      {"1 copies tree a into tree b with the same nodes", kTwoTrees, operation(0, 1, 1),
       {"R(P(B'))", "R(P(B'))"}},
      {"2 copies tree a into tree b with fresh nodes", kTwoTrees, operation(0, 1, 2), {"R(P(B'))", "R*(P*(B*))"}},
      {"a tree beyond the trees: nothing", kTwoTrees, operation(0, 2, 0), {"R(P(B'))", "S(Q)"}},
      {"a negative tree: nothing", kTwoTrees, operation(-1, 1, 1), {"R(P(B'))", "S(Q)"}},
      {"an empty tree is exchanged as an empty tree (while one is empty, no rule matches)",
       {{"R", {{"P", {{"A"}}}}}, {""}}, operation(0, 1, 0), {"", "R(P(A))"}},
      {"an empty tree is copied as an empty tree", {{"R", {{"P", {{"A"}}}}}, {""}}, operation(1, 0, 2), {"", ""}},
      {"an operation other than 0-2: nothing", kTwoTrees, operation(0, 1, 3), {"R(P(B'))", "S(Q)"}},
  });
}

TEST_F(TreeDriverTest, TreeOperationCopiesWithFreshNodesShareNoNode) {
  new_unit();
  const int32_t tree_op = raw_entry({0, 0, 1, 2, 0, 0, 0});
  const int32_t start = relabel_entry(*this, "A", "B", continuations({{0, tree_op, 0, 0}, {0, 0, 0, 0}}));
  run_step(kTwoTrees, start);
  std::vector<int32_t> first, second;
  for (int32_t p = run.forest.sequence_table[0].first; p <= run.forest.sequence_table[0].last; ++p) {
    first.push_back(node_at(0, p));
  }
  for (int32_t p = run.forest.sequence_table[1].first; p <= run.forest.sequence_table[1].last; ++p) {
    second.push_back(node_at(1, p));
  }
  ASSERT_EQ(first.size(), second.size());
  for (size_t i = 0; i < first.size(); ++i) {
    if (first[i] <= 0) continue;
    EXPECT_NE(first[i], second[i]) << i;
    EXPECT_EQ(text_of(first[i]), text_of(second[i])) << i;
  }
}

TEST_F(TreeDriverTest, NestedTrialsLookAheadBeforeTheirTargetIsTaken) {
  run_cases(*this, {
      {"a trial that succeeds is taken for real", kChain,
       [](TreeDriverTest& f) {
         const int32_t t = relabel_entry(f, "B", "C", f.commit());
         const int32_t other = relabel_entry(f, "B", "D", f.commit());
         return relabel_entry(f, "A", "B", f.continuations({{0, t, 1, 0}, {0, other, 0, 0}}));
       },
       {"R(P(C'))"}},
      {"a trial that gives up: the next entry is taken, the trial's work undone", kChain,
       [](TreeDriverTest& f) {
         const int32_t t = relabel_entry(f, "B", "C", f.continuations({{0, -1, 0, 0}}));
         const int32_t other = relabel_entry(f, "B", "D", f.commit());
         return relabel_entry(f, "A", "B", f.continuations({{0, t, 1, 0}, {0, other, 0, 0}}));
       },
       {"R(P(D'))"}},
      {"a trial inside a trial that gives up keeps the outer trial's flag", kChain,
       [](TreeDriverTest& f) {
         const int32_t inner = relabel_entry(f, "C", "X", f.continuations({{0, -1, 0, 0}}));
         const int32_t outer = relabel_entry(f, "B", "C", f.continuations({{0, inner, 1, 0}, {0, 0, 0, 0}}));
         const int32_t other = relabel_entry(f, "B", "D", f.commit());
         return relabel_entry(f, "A", "B", f.continuations({{0, outer, 1, 0}, {0, other, 0, 0}}));
       },
       {"R(P(C'))"}},
      {"the last entry of a list is no trial", kChain,
       [](TreeDriverTest& f) {
         const int32_t t = relabel_entry(f, "B", "C", f.commit());
         return relabel_entry(f, "A", "B", f.continuations({{0, t, 1, 0}}));
       },
       {"R(P(C'))"}},
  });
}

TEST_F(TreeDriverTest, WhatIsGivenUpLeavesTheForestAsWithoutIt) {
  // The same grammar with and without a computation that gives up: the two
  // committed forests are the same byte for byte.
  struct Variant {
    const char* name;
    // Builds the start entry; `trying` adds the computation given up.
    std::function<int32_t(TreeDriverTest&, bool trying)> grammar;
  } variants[] = {
      {"a trial",
       [](TreeDriverTest& f, bool trying) {
         std::vector<int32_t> program = {GROUPS, -1, END};  // a marker either way
         if (trying) program = {TRIAL, relabel_entry(f, "E", "F", f.continuations({{0, -1, 0, 0}})), -1, END};
         return relabel_entry(f, "A", "B", f.commit(), program);
       }},
      {"a nested trial",
       [](TreeDriverTest& f, bool trying) {
         std::vector<std::array<int32_t, 4>> list = {{0, 0, 0, 0}};
         if (trying) {
           const int32_t t = relabel_entry(f, "B", "C", f.continuations({{0, -1, 0, 0}}));
           list.insert(list.begin(), {0, t, 1, 0});
         }
         return relabel_entry(f, "A", "B", f.continuations(list));
       }},
      {"a pushed continuation pass",
       [](TreeDriverTest& f, bool trying) {
         std::vector<std::array<int32_t, 4>> list = {{0, 0, 0, 0}};
         if (trying) {
           const int32_t t = relabel_entry(f, "E", "F", f.continuations({{0, -1, 0, 0}}));
           list.insert(list.begin(), {0, t, 0, 0});
         }
         return relabel_entry(f, "A", "B", f.continuations(list));
       }},
  };
  for (const Variant& v : variants) {
    new_unit();
    run_step(kNested, v.grammar(*this, false));
    const std::vector<int32_t> without = snapshot();
    new_unit();
    EXPECT_EQ(run_step(kNested, v.grammar(*this, true)), (std::vector<std::string>{"R(P(B'(E)))"})) << v.name;
    EXPECT_EQ(snapshot(), without) << v.name;
    EXPECT_EQ(stale_nodes(), std::vector<int32_t>{}) << v.name;
  }
}

TEST_F(TreeDriverTest, AStartEntryOutsideTheControlEntriesLeavesTheForest) {
  for (const int32_t start : {0, -3, 99}) {
    new_unit();
    relabel_entry(*this, "A", "B", commit());
    key_table.create_missing_keys = 1;
    EXPECT_EQ(run_step(kChain, start), (std::vector<std::string>{"R(P(A))"})) << start;
    EXPECT_EQ(snapshot(), before_) << start;
    EXPECT_EQ(key_table.create_missing_keys, 0) << start;
  }
}

// Units that point outside their tables or never end: message 110 and
// exit status -1.
using TreeDriverDeathTest = TreeDriverTest;

TEST_F(TreeDriverDeathTest, BadUnitsStopTheRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Bad {
    const char* name;
    std::function<int32_t(TreeDriverTest&)> grammar;
  } bad[] = {
      {"a continuation target outside the entries",
       [](TreeDriverTest& f) { return relabel_entry(f, "A", "B", f.continuations({{0, 77, 0, 0}})); }},
      {"a continuation list running off its table",
       [](TreeDriverTest& f) {
         const int32_t e = relabel_entry(f, "A", "B", 0);
         f.unit_.control_entries[static_cast<size_t>(e)][3] = 50;
         return e;
       }},
      {"a decision list that loops",
       [](TreeDriverTest& f) {
         const int32_t list = f.decision(f.constant_condition(false), 0);
         f.unit_.decisions[static_cast<size_t>(list)][1] = list;
         return f.raw_entry({list, 0, 1, f.commit(), 0, 0, 0});
       }},
      {"a decision list running off its table",
       [](TreeDriverTest& f) { return f.raw_entry({f.decision(-1, 0), 0, 1, f.commit(), 0, 0, 0}); }},
      {"a continuation chain that loops",
       [](TreeDriverTest& f) {
         const int32_t a = f.reserve_entry();
         const int32_t b = f.reserve_entry();
         const int32_t g = f.group({relabel("Q", "Q")});
         f.set_entry(a, {g, 1, f.continuations({{0, b, 0, 0}})});
         f.set_entry(b, {g, 1, f.continuations({{0, a, 0, 0}})});
         return a;
       }},
      {"an operand program running off the stream",
       [](TreeDriverTest& f) { return relabel_entry(f, "A", "B", f.commit(), {GROUPS, 0, 1, 0}); }},
      {"a rule list naming an item outside the table",
       [](TreeDriverTest& f) { return relabel_entry(f, "A", "B", f.commit(), {DROP_LISTED, 999, -1, END}); }},
      {"a sub-pass entry outside the entries",
       [](TreeDriverTest& f) { return relabel_entry(f, "A", "B", f.commit(), {SUB_PASSES, 500, -1, END}); }},
  };
  for (const Bad& b : bad) {
    new_unit();
    const int32_t start = b.grammar(*this);
    EXPECT_EXIT(
        {
          config_.max_entry_starts = 200;
          run_step(kChain, start);
          std::exit(0);
        },
        ::testing::ExitedWithCode(255), "")
        << b.name;
  }
}

TEST_F(TreeDriverTest, SkipOpenGroupsEndsASubtreeOrTheLevelThatHoldsANode) {
  // R(A B(C)) at positions 1 ... 8, then a 0 at 9.
  //   1 R, 2 A, 3 -1, 4 B, 5 C, 6 -1, 7 -1, 8 -1
  const std::vector<int32_t> values = {0, 900, 901, -1, 902, 903, -1, -1, -1, 0};
  select_sequence(0, 0);
  begin_sequence_rewrite(0);
  for (int32_t v : values) {
    tree_state.value_register = v;
    append_sequence_value();
  }
  resync_sequence_read_slots();
  struct Case {
    const char* name;
    int32_t from;  // read cursor
    int16_t count;
    int32_t limit;
    int32_t expected;
  } cases[] = {
      {"count 1 after A: the end of A's subtree", 3, 1, 8, 3},
      {"count 1 after B: the end of B's subtree", 5, 1, 8, 7},
      {"count 0 from A: the end of R's children", 2, 0, 8, 8},
      {"count 0 from C: the end of B's children", 5, 0, 8, 7},
      {"a level that does not end before the limit", 2, 0, 6, 6},
      {"a value that is no node", 9, 0, 20, 20},
  };
  for (const Case& c : cases) {
    select_sequence(0, c.from);
    EXPECT_EQ(skip_open_groups(c.count, c.limit), c.expected) << c.name;
  }
}

TEST_F(TreeDriverTest, APassRelabelsEveryMatchAndTheContinuationCommits) {
  const int32_t g = group({{{"A"}, "X"}});
  const int32_t start = entry({g, 1, commit()});
  EXPECT_EQ(run_step(kOneTree, start), (std::vector<std::string>{"R(B(X') C(D X'))"}));
}

}  // namespace
}  // namespace korv
