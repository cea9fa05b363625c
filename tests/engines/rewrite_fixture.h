// Shared by the rewrite and agenda tests: an application with a text
// attribute (NOTE) loaded as start-up loads it, a forest read from a forest
// dump written by the fixture builder, the unit tables an output program
// needs, match records pushed as the selection pushes them, and a picture
// of a rewritten tree.
//
// A tree is pictured as labels with their children in parentheses, e.g.
// "R(A(B C) D)". A node's label is its NOTE text ("_" when empty), followed
// by ' when the rewrite made it as a new version of a node of the forest
// before the rewrite, by * when the rewrite made it otherwise (fresh,
// empty, created); a marker cell is "M>" and the label of the node it
// stands for.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engines/analysis/driver.h"
#include "engines/dictionary_search.h"
#include "engines/tree_grammar/agenda.h"
#include "engines/tree_grammar/match_selection.h"
#include "engines/tree_grammar/rewrite.h"
#include "engines/tree_grammar/search_store.h"
#include "forest/dump_fixture.h"
#include "forest/dump_scanner.h"
#include "forest/forest_dump.h"
#include "forest/key_table.h"
#include "forest/nodes.h"
#include "forest/tree_store.h"
#include "interpreter/vm.h"
#include "runtime/run_state.h"
#include "support/forest_builder.h"
#include "units/tree_grammar_unit.h"

namespace korv {
namespace rewrite_test {

constexpr int32_t kNodeBase = 2 * kNodeRecordsPerPage;
constexpr int32_t kSetBase = 2 * kTreeSetsPerPage;
constexpr int32_t kChunkBase = 2 * kStringChunksPerPage;

// A tree of labels for the forest builder: {"R", {{"A", {...}}, {"D"}}}.
struct Labelled {
  std::string label;
  std::vector<Labelled> children = {};
};

class RewriteFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture::AppBuilder app = fixture::every_kind_application(app_.dir());
    app.keywords[59] = "\\v";
    app_builder_ = app;
    ASSERT_TRUE(app_.load(app));
    reset_all();
  }
  void TearDown() override {
    reset_all();
    tree_grammar_unit = TreeGrammarUnitState{};
  }

  void reset_all() {
    reset_search_store();
    reset_match_selection();
    reset_agenda_state();
    reset_tree_rewrite();
    reset_dictionary_search();
    analysis_driver = AnalysisDriverState{};
    dump_test::start_empty_forest(kNodeBase, kSetBase, kChunkBase);
    init_search_store();
    vm.rewrite_request_param[0] = 0;
    lists_.clear();
    calls_.clear();
  }

  // ---- The forest --------------------------------------------------------------

  // The dump text of trees of labelled nodes (every label a node of its own).
  std::string dump_of(const std::vector<Labelled>& trees) {
    fixture::ForestSpec f(app_builder_.dictionary, 1);
    std::function<fixture::TreeNode(const Labelled&)> add = [&](const Labelled& l) {
      const fixture::NodeId id = f.add_node();
      if (l.label != "_") f.node(id).text("NOTE", l.label);
      std::vector<fixture::TreeNode> children;
      for (const Labelled& c : l.children) children.push_back(add(c));
      return fixture::tree(id, children);
    };
    for (const Labelled& t : trees) f.trees.push_back(add(t));
    const fixture::Bytes text = fixture::forest_dump_text(f, fixture::DumpFormat::of(app_builder_));
    return std::string(text.begin(), text.end());
  }

  // Loads the trees as the forest, the spans as a pass starts on it.
  void load_forest(const std::vector<Labelled>& trees) {
    const std::string path = app_.write("forest.dump", dump_of(trees));
    testing::internal::CaptureStderr();
    load_forest_text(&run.current_step, path.c_str(), app_.counts());
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(run.current_step, 1) << err;
    note_ = fixture::StepLayout(app_builder_.dictionary, 1).attribute("NOTE");
    for (int t = 0; t < run.forest.sequence_count; ++t) {
      const SequenceSpan s = run.forest.sequence_table[t];
      spans_[t] = TreeSpan{s.first, s.last, s.first, s.last, s.last + 1, 0};
      select_sequence(static_cast<int16_t>(t), s.first);
      for (int32_t p = s.first; p <= s.last; ++p) {
        read_sequence_value();
        if (tree_state.value_register > 0) originals_.push_back(tree_state.value_register);
      }
    }
    top_before_ = node_state.node_top;
  }

  // Node of the working sequence of tree t at position p.
  static int32_t node_at(int16_t t, int32_t p) {
    select_sequence(t, p);
    read_sequence_value();
    return tree_state.value_register;
  }


 public:
  std::string text_of(int32_t node) const {
    char buffer[256] = {};
    int length = 0;
    read_node_attr_text(node, static_cast<int16_t>(note_), &length, buffer);
    return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : "_";
  }
  void set_text(int32_t node, const std::string& text) const {
    write_node_attr_text(node, static_cast<int16_t>(note_), static_cast<int>(text.size()), text.data());
  }


 protected:
  std::string label(int32_t node) const {
    const NodeRecord* r = get_node_record(node);
    if (r != nullptr && r->number != 0) return "M>" + label(r->next_version);
    std::string l = text_of(node);
    if (node >= top_before_) {
      bool version = false;
      for (int32_t o : originals_) version = version || newest_node_version(o) == node;
      l += version ? "'" : "*";
    }
    return l;
  }

  // The entries first ... last of tree t pictured.
  std::string picture(int16_t t, int32_t first, int32_t last) const {
    std::vector<int32_t> v;
    select_sequence(t, first);
    for (int32_t p = first; p <= last; ++p) {
      read_sequence_value();
      v.push_back(tree_state.value_register);
    }
    size_t i = 0;
    std::function<std::string()> node = [&]() -> std::string {
      if (i >= v.size() || v[i] <= 0) return "!";
      std::string s = label(v[i++]);
      if (i < v.size() && v[i] != -1) {
        s += "(";
        for (bool first_child = true; i < v.size() && v[i] != -1; first_child = false) {
          if (!first_child) s += " ";
          s += node();
        }
        s += ")";
      }
      if (i >= v.size() || v[i] != -1) return s + "!";
      ++i;
      return s;
    };
    std::string out;
    while (i < v.size()) {
      if (!out.empty()) out += " ";
      out += node();
      if (out.back() == '!') break;
    }
    return out;
  }
  // The version the rewrite wrote for tree t.
  std::string output(int16_t t) const { return picture(t, spans_[t].free, spans_[t].output_end); }

  // ---- The unit and the matches ---------------------------------------------------

  // Installs rule items and output records (element 0 of each table unused),
  // operand words and rule triples.
  void install_unit() {
    TreeGrammarUnitState& u = tree_grammar_unit;
    u = TreeGrammarUnitState{};
    u.loaded = true;
    if (items_.empty()) items_.push_back({});
    if (outputs_.empty()) outputs_.push_back({});
    if (operands_.empty()) operands_.push_back(0);
    u.rule_items = {items_.data(), static_cast<int32_t>(items_.size())};
    u.rewrite_outputs = {outputs_.data(), static_cast<int32_t>(outputs_.size())};
    u.operand_stream = {operands_.data(), static_cast<int32_t>(operands_.size())};
    u.rule_triples = {triples_.data(), static_cast<int32_t>(triples_.size())};
  }

  // Appends a rule item whose output program is the records given (a
  // section per tree: {OUT_SECTION, tree} ... ) followed by an end record
  // with end_list; returns its item number.
  int32_t add_rule(const std::vector<RewriteOutputRecord>& records, int32_t end_list = 0,
                   int32_t operand_program = 0) {
    if (items_.empty()) items_.push_back({});
    if (outputs_.empty()) outputs_.push_back({});
    const auto start = static_cast<int32_t>(outputs_.size());
    for (const RewriteOutputRecord& r : records) outputs_.push_back(r);
    outputs_.push_back({OUT_END, 0, -1, -1, end_list});
    items_.push_back({static_cast<int32_t>(items_.size()), start, operand_program});
    return static_cast<int32_t>(items_.size()) - 1;
  }

  // Pushes the end marker the selection starts stack 2 with.
  static void push_end_marker() {
    set_search_stream_cursor(kSearchStackKind2, 0);
    MatchHeader h;
    push_search_stream2(&h, static_cast<int32_t>(sizeof h));
  }
  // Pushes a match record: rows per tree (tree index, rows), the bindings.
  static void push_match(int32_t item, const std::map<int, std::vector<MatchRow>>& rows,
                         const std::vector<int32_t>& bound) {
    MatchCopy& w = selection.working;
    w.header = MatchHeader{};
    w.header.item = item;
    w.header.binding_count = static_cast<int16_t>(bound.size());
    for (const auto& [t, r] : rows) {
      w.header.row_count[t] = static_cast<int16_t>(r.size());
      for (size_t i = 0; i < r.size(); ++i) w.rows[t][i] = r[i];
    }
    for (size_t i = 0; i < bound.size(); ++i) w.bindings[i] = VarDesc{bound[i], 1, 0};
    save_tree_match_rows();
  }

  void rewrite(int32_t trees = -1) {
    install_unit();
    rewrite_config.run_list = &RewriteFixture::fake_list;
    current_ = this;
    apply_tree_rewrite(spans_, trees < 0 ? run.forest.sequence_count : trees, changed_);
  }

  // ---- Rule lists -------------------------------------------------------------

  struct Call {
    int32_t entry;
    std::vector<int32_t> handles;
    VarDesc first{0, 0, 0}, last{0, 0, 0};  // the first and last binding as given
  };
  // What the rule list with that entry does when it runs.
  std::map<int32_t, std::function<void(VarDesc*, int32_t)>> lists_;
  std::vector<Call> calls_;

  static inline RewriteFixture* current_ = nullptr;
  static void fake_list(int32_t entry, VarDesc* bindings, int32_t count) {
    Call c{entry, {}};
    for (int32_t i = 0; i < count; ++i) c.handles.push_back(bindings[i].handle);
    if (count > 0) {
      c.first = bindings[0];
      c.last = bindings[count - 1];
    }
    current_->calls_.push_back(c);
    auto it = current_->lists_.find(entry);
    if (it != current_->lists_.end()) it->second(bindings, count);
  }

  dump_test::LoadedApplication app_;
  fixture::AppBuilder app_builder_;
  int note_ = 0;
  TreeSpan spans_[16] = {};
  uint8_t changed_[16] = {};
  std::vector<int32_t> originals_;
  int32_t top_before_ = 0;
  std::vector<RuleItem> items_;
  std::vector<RewriteOutputRecord> outputs_;
  std::vector<int32_t> operands_;
  std::vector<RuleTriple> triples_;
};

}  // namespace rewrite_test
}  // namespace korv
