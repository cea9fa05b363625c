// The step driver's state machine: passes, recognition cycles, the
// continuation walk, returns and abandons. Operand programs are in
// operand_programs.cpp, the sequence work (splices, tree operations,
// rollback) in tree_sequences.cpp.
#include "engines/tree_grammar/driver.h"

#include <cstdlib>

#include "engines/condition_cache.h"
#include "engines/tree_grammar/agenda.h"
#include "engines/tree_grammar/driver_state.h"
#include "engines/tree_grammar/match_selection.h"
#include "engines/tree_grammar/recogniser.h"
#include "engines/tree_grammar/rewrite.h"
#include "engines/tree_grammar/search_store.h"
#include "engines/tree_grammar/trace.h"
#include "engines/tree_grammar/tree_rule_lists.h"
#include "forest/key_table.h"
#include "forest/nodes.h"
#include "forest/tree_lookup_cache.h"
#include "forest/tree_store.h"
#include "runtime/app_file.h"
#include "runtime/run_end.h"
#include "runtime/run_state.h"

namespace korv {

TreeDriverConfig tree_driver_config;
TreeDriverState tree_driver;

namespace {

constexpr int64_t kEntryStartsBase = 65536;
constexpr int64_t kEntryStartsPerPosition = 16;
constexpr int64_t kUnlimitedCyclesDefault = 32768;
constexpr int32_t kMaxStateDepth = 65536;

TreeDriverState& d = tree_driver;
GrammarStepState& cur = tree_driver.cur;

// Where the state machine goes next (the steps of one tree-grammar step).
enum class Step {
  pass_start,        // store marks, trace, working spans := base spans
  loop_top,          // the entry's limit, then its focus tree or its tree lists
  tree_lists,        // the entry's tree lists, then its candidates
  candidates,        // the rule group of the entry
  cycle,             // one recognition cycle over every tree
  select,            // selection and rewrite of the cycle
  programs,          // the operand programs of the applied matches
  resume,            // the parent program after a sub-pass or trial
  passes_end,        // by state: continuation, return or subtree end
  continuation,      // jump or the continuation list's tests
  walk,              // the continuation walk from continuation_index
  reevaluate,        // the target of the entry that started a nested trial, again
  subtree_end,       // a focus or sibling pass ended
  return_to_parent,  // a sub-computation returns
  abandon,           // the state is abandoned
  done,
};

int16_t tree_count() { return d.tree_count; }

// |n| as an entry number (INT32_MIN names none).
int32_t magnitude(int32_t n) { return n >= 0 ? n : n == INT32_MIN ? 0 : -n; }

void read_store_tops(int32_t tops[4]) { get_tree_store_tops(&tops[0], &tops[1], &tops[2], &tops[3]); }

// The state that begins now rolls back to the store's tops and to its base
// spans as they are.
void begin_state() {
  read_store_tops(cur.start_tops);
  for (int t = 0; t < kTreeSpanCount; ++t) cur.start_spans[t] = SequenceSpan{cur.spans[t].first, cur.spans[t].last};
}

void base_spans_from_working() {
  for (int t = 0; t < kTreeSpanCount; ++t) {
    cur.spans[t].first = cur.spans[t].work_first;
    cur.spans[t].last = cur.spans[t].work_last;
  }
}

void count_entry_start() {
  if (++d.entry_starts > d.max_entry_starts) refuse_grammar_unit();
}

bool in_tested_rules(int32_t rule) {
  for (int32_t i = 0; i < cur.tested_count; ++i) {
    if (d.tested_rules[i] == rule) return true;
  }
  return false;
}

// Start states of `rules` for tree t, in rule order.
int32_t collect_start_states(const int32_t* rules, int32_t count, int16_t t) {
  int32_t n = 0;
  for (int32_t i = 0; i < count; ++i) {
    const RuleStartStates* s = tree_grammar_unit.rule_start_states.at(rules[i]);
    if (s == nullptr || s->state[t] <= 0) continue;
    if (n >= kLocalListCapacity) refuse_grammar_unit();
    d.start_states[n++] = s->state[t];
  }
  return n;
}

// One recognition cycle of `rules` over every tree. With `spans_follow`
// each active tree's working span ends where its scan ended. Returns
// whether some tree was active.
bool recognise_trees(const int32_t* rules, int32_t count, bool spans_follow, const int32_t* excluded,
                     int16_t excluded_count) {
  bool any = false;
  for (int16_t t = 0; t < tree_count(); ++t) {
    TreeSpan& s = cur.spans[t];
    int16_t kind = 0;
    open_search_node_stream(t, &kind);
    d.found[t] = 0;
    d.active[t] = 0;
    const int32_t root = sequence_value(t, s.work_first);
    if (root <= 0) {
      d.cursors[t] = 0;  // an empty tree has no search-node stream
      continue;
    }
    const int32_t starts = collect_start_states(rules, count, t);
    if (starts > 0) {
      d.active[t] = 1;
      any = true;
      int32_t end = s.work_last;
      select_sequence(t, s.work_first);
      recognise_tree_patterns(s.work_first, &end, static_cast<int16_t>(starts), &d.found[t], d.start_states,
                              excluded, excluded_count);
      if (spans_follow) s.work_last = end;
    }
    get_search_stream_cursor(static_cast<int16_t>(kSearchNodeStreamKind + t), &d.cursors[t]);
  }
  return any;
}

// A start of the entry in the same state, without a push: the base spans
// stay, the tops are committed as they are.
Step direct_start(int32_t entry) {
  select_entry(entry);
  cur.jump_entry = 0;
  cur.candidate_count = -1;
  read_store_tops(cur.saved_tops);
  count_entry_start();
  TreeSpan shown[kTreeSpanCount];
  for (int t = 0; t < kTreeSpanCount; ++t) {
    shown[t] = cur.spans[t];
    shown[t].first = cur.spans[t].work_first;
    shown[t].last = cur.spans[t].work_last;
  }
  trace_forest_at_pass_start(tree_count(), shown, cur.current_entry);
  return Step::loop_top;
}

// A new state 1 for the entry over the working spans.
Step pushed_start(int32_t entry, bool nested_trial) {
  if (nested_trial) {
    cur.nested_stash = static_cast<int16_t>(cur.nested + 1);
    cur.nested = 0;
  }
  push_state();
  cur.nested_stash = 0;
  if (nested_trial) cur.nested = 1;
  base_spans_from_working();
  cur.state = 1;
  cur.candidate_count = -1;
  cur.jump_entry = 0;
  select_entry(entry);
  read_store_tops(cur.saved_tops);
  begin_state();
  return Step::pass_start;
}

// Whether the continuation entries after `index` reach the end of the list
// before another rule-pass target, a nested-trial entry or a target below
// 1 (tree operations are looked past, tests are not evaluated).
bool list_ends_after(int32_t index) {
  const int32_t limit = tree_grammar_unit.continuations.count;
  for (int32_t j = index + 1; j <= limit; ++j) {
    const ContinuationEntry& c = continuation_entry(j);
    if (c.test_rule < 0) return true;
    if (c.nested > 0 || c.target < 1) return false;
    if (control_entry(c.target).decision_list != 0) return false;
  }
  return true;
}

// The target of an applying continuation entry (its nested flag already
// dealt with).
Step apply_target(const ContinuationEntry& c) {
  if (c.target == -1) return Step::abandon;
  if (c.target < 1) {
    if (cur.returns == 1) return Step::return_to_parent;
    if (cur.nested == 0) {
      read_store_tops(run.forest.base_tops);
      for (int16_t t = 0; t < tree_count(); ++t) {
        run.forest.sequence_table[t] = SequenceSpan{cur.spans[t].work_first, cur.spans[t].work_last};
      }
      return Step::done;
    }
    // The nested trial succeeded: back to the state that started it, with
    // the forest as it was there, and its entry's target taken for real.
    GrammarStepState lowest = cur;
    for (;;) {
      lowest = cur;
      if (d.depth <= 1) refuse_grammar_unit();
      pop_state();
      if (d.stash_restored) break;
    }
    roll_back_state(lowest, cur);
    return Step::reevaluate;
  }
  const ControlEntry& target = control_entry(c.target);
  if (target.decision_list == 0) {
    perform_tree_operation(target);
    ++cur.continuation_index;
    return Step::walk;
  }
  const bool direct = d.entry->sibling_entry == 0 && target.focus_list <= 0 && target.sibling_entry == 0 &&
                      list_ends_after(cur.continuation_index);
  if (direct) return direct_start(c.target);
  return pushed_start(c.target, false);
}

// The walk of the current entry's continuation list from
// continuation_index.
Step walk_continuations(bool reevaluate) {
  for (;;) {
    if (cur.continuation_index < 1) return Step::abandon;
    const ContinuationEntry& c = continuation_entry(cur.continuation_index);
    if (reevaluate) return apply_target(c);
    if (c.test_rule < 0) return Step::abandon;
    bool applies = true;
    if (c.test_rule > 0) {
      ++cur.test_index;
      applies = in_tested_rules(c.test_rule) == (c.sense >= 0);
    }
    if (!applies) {
      ++cur.continuation_index;
      continue;
    }
    if (c.nested > 0 && c.target >= 1 && control_entry(c.target).decision_list != 0 &&
        !list_ends_after(cur.continuation_index)) {
      return pushed_start(c.target, true);
    }
    return apply_target(c);
  }
}

// The tests of the continuation list: a recognition cycle of its test
// rules, whose matching rules become tested_rules.
void run_continuation_tests() {
  cur.test_count = 0;
  cur.tested_count = 0;
  cur.test_index = 0;
  if (cur.continuation_index < 1) return;
  for (int32_t i = cur.continuation_index;; ++i) {
    const ContinuationEntry& c = continuation_entry(i);
    if (c.test_rule < 0) break;
    if (c.test_rule == 0) continue;
    if (cur.test_count >= kSavedRuleListCapacity) refuse_grammar_unit();
    d.test_rules[cur.test_count++] = c.test_rule;
  }
  if (cur.test_count == 0) return;
  recognise_trees(d.test_rules, cur.test_count, false, nullptr, 0);
  int32_t matched = 0;
  select_rule_matches(d.test_rules, d.tested_rules, cur.test_count, &matched, d.found, d.cursors, 0);
  cur.tested_count = static_cast<int16_t>(matched < 0 ? 0 : matched);
}

// The focus tree of the entry: its root's first child becomes the base
// span of a pass of the focus entry. False when there is none.
bool start_focus_pass() {
  const DecisionEntry& f = decision_entry(d.entry->focus_list);
  const int32_t t = f.condition, next = f.target;
  if (t < 0 || t >= tree_count() || next == 0) return false;
  push_state();
  base_spans_from_working();
  TreeSpan& s = cur.spans[t];
  select_sequence(static_cast<int16_t>(t), s.work_first);
  read_sequence_value();
  const int32_t root = tree_state.value_register;
  int32_t child_pos = 0;
  get_sequence_read_cursor(&child_pos);
  read_sequence_value();
  const int32_t child = tree_state.value_register;
  if (root <= 0 || child <= 0 || child_pos > s.work_last) {
    pop_state();
    return false;
  }
  const int32_t end = skip_open_groups(1, s.work_last);
  s.first = s.work_first = child_pos;
  s.last = s.work_last = end;
  cur.focus_tree = static_cast<int16_t>(t);
  if (next < 0) cur.returns = 1;
  cur.state = next > 0 ? 7 : 4;
  cur.candidate_count = -1;
  cur.jump_entry = 0;
  select_entry(magnitude(next));
  begin_state();
  trace_forest_at_entry_change(tree_count(), cur.spans, cur.current_entry);
  return true;
}

// After a focus or sibling pass whose parent state is current again: the
// next sibling subtree of the focus tree, or the parent entry's own passes.
Step next_sibling(int32_t finished_entry, int16_t t, int32_t after) {
  const ControlEntry& finished = control_entry(finished_entry);
  const TreeSpan& s = cur.spans[t];
  if (finished.sibling_entry != 0 && after >= s.work_first && after <= s.work_last &&
      sequence_value(t, after) > 0) {
    const int32_t sibling = finished.sibling_entry;
    push_state();
    base_spans_from_working();
    TreeSpan& f = cur.spans[t];
    select_sequence(t, after);
    read_sequence_value();
    const int32_t end = skip_open_groups(1, f.work_last);
    f.first = f.work_first = after;
    f.last = f.work_last = end;
    cur.focus_tree = t;
    if (sibling < 0) cur.returns = 1;
    cur.state = sibling > 0 ? 6 : 3;
    cur.candidate_count = -1;
    cur.jump_entry = 0;
    select_entry(magnitude(sibling));
    begin_state();
    trace_forest_at_entry_change(tree_count(), cur.spans, cur.current_entry);
    return Step::loop_top;
  }
  trace_forest_at_level_end(tree_count(), cur.spans, cur.current_entry);
  return Step::tree_lists;
}

bool tree_changed(const GrammarStepState& child, int16_t t) {
  return child.spans[t].work_first != child.spans[t].first;
}

// The parent of a focus or sibling pass takes over its results: the
// other trees as they are, the focus tree spliced into its level. Returns
// the position after the subtree in the parent's version.
int32_t merge_subtree_pass(const GrammarStepState& child) {
  const int16_t focus = child.focus_tree;
  for (int16_t t = 0; t < tree_count(); ++t) {
    if (t != focus && child.spans[t].work_first != cur.spans[t].work_first) {
      take_over_tree(t, cur.spans[t], child.spans[t]);
    }
  }
  TreeSpan& p = cur.spans[focus];
  const TreeSpan& c = child.spans[focus];
  if (!tree_changed(child, focus)) return c.last + 1;
  const bool first_child = child.state == 7 || child.state == 4;
  const int16_t target = first_child || p.first == p.work_first ? 4 : 2;
  const int32_t offset = splice_tree_sequence(focus, p, c, target);
  return p.work_first + offset;
}

Step finish_subtree_pass(const GrammarStepState& child) {
  const int32_t after = merge_subtree_pass(child);
  return next_sibling(child.current_entry, child.focus_tree, after);
}

// A sub-computation returns: states 1 on the way are taken over as they
// are, until a trial, sub-pass or returning subtree pass is popped.
Step return_to_parent() {
  for (;;) {
    if (d.depth <= 1) refuse_grammar_unit();
    const GrammarStepState child = cur;
    pop_state();
    if (child.state == 1) {
      for (int16_t t = 0; t < tree_count(); ++t) {
        if (child.spans[t].work_first != cur.spans[t].work_first ||
            child.spans[t].work_last != cur.spans[t].work_last) {
          take_over_tree(t, cur.spans[t], child.spans[t]);
        }
      }
      continue;
    }
    if (child.state == 2 || child.state == 5) {
      for (int16_t t = 0; t < tree_count(); ++t) {
        if (!tree_changed(child, t)) continue;
        TreeSpan& p = cur.spans[t];
        splice_tree_sequence(t, p, child.spans[t], p.first == p.work_first ? 4 : 2);
      }
      trace_forest_after_splice(tree_count(), cur.spans);
      return Step::resume;
    }
    return finish_subtree_pass(child);
  }
}

Step abandon_state() {
  if (d.depth < 1) return Step::done;
  const GrammarStepState abandoned = cur;
  pop_state();
  roll_back_state(abandoned, cur);
  if (cur.operand_cursor < 0) return Step::done;
  switch (abandoned.state) {
    case 1:
      ++cur.continuation_index;
      return Step::walk;
    case 3:
    case 4:
    case 6:
    case 7: {
      // A subtree pass that gave up leaves its subtree as it was; the
      // parent goes on with the next sibling.
      const int16_t t = abandoned.focus_tree;
      return next_sibling(abandoned.current_entry, t, abandoned.start_spans[t].last + 1);
    }
    default:
      trace_forest_after_splice(tree_count(), cur.spans);
      return Step::resume;
  }
}

void run_tree_lists() {
  if (d.entry->decision_list == 0 || d.entry->tree_lists <= 0) return;
  collect_tree_roots(&d.bindings[1], cur.spans, tree_count());
  d.bindings[0] = VarDesc{0, 0, 0};
  key_table.create_missing_keys = 1;
  for (int32_t i = d.entry->tree_lists;; ++i) {
    const DecisionEntry r = decision_entry(i);
    if (r.condition < 1) break;
    if (r.target <= 0 || r.condition > tree_count()) continue;
    const int16_t t = static_cast<int16_t>(r.condition - 1);
    TreeSpan& s = cur.spans[t];
    if (sequence_value(t, s.work_first) <= 0) continue;  // an empty tree
    if (s.first == s.work_first) {
      const int32_t length = s.last - s.first + 1;
      if (length < 1) continue;
      select_sequence(t, s.free);
      copy_within_sequence(s.free, s.first, length);
      s.work_first = s.free;
      s.work_last = s.free + length - 1;
      s.free += length;
    }
    int32_t root = sequence_value(t, s.work_first);
    int32_t node = 0;
    make_node(&node, 0, &root);
    put_sequence_value_at(t, s.work_first, node);
    d.bindings[0] = VarDesc{node, 0, 0};
    tree_lookup.rewrite_target_node = node;
    run_rule_list(tree_grammar_rule_lists, r.target, d.bindings, kGrammarBindings);
  }
  read_store_tops(cur.saved_tops);
}

Step choose_candidates() {
  if (cur.candidate_count != -1) return Step::cycle;
  const int32_t r = d.entry->decision_list != 0 ? walk_decision_list(d.entry->decision_list) : 0;
  cur.rule_item_start = r;
  build_rule_group(r);
  if (r < 1 || d.group_count == 0) {
    cur.candidate_count = 0;
    return Step::passes_end;
  }
  if (d.group_count > kSavedRuleListCapacity) refuse_grammar_unit();
  for (int32_t i = 0; i < d.group_count; ++i) d.candidate_rules[i] = d.group[i];
  cur.candidate_count = static_cast<int16_t>(d.group_count);
  return Step::cycle;
}

Step select_and_rewrite() {
  int32_t matches = 0;
  select_rule_matches(d.candidate_rules, d.scratch_rules, cur.candidate_count, &matches, d.found, d.cursors, 1);
  if (matches < 1) return Step::passes_end;
  list_selected_matches(tree_count(), cur.spans);
  apply_tree_rewrite(cur.spans, tree_count(), d.changed);
  bool any = false;
  for (int16_t t = 0; t < tree_count(); ++t) any = any || d.changed[t] != 0;
  if (any) {
    read_store_tops(cur.saved_tops);
    set_tree_store_marks(cur.saved_tops[0], cur.saved_tops[1], cur.saved_tops[2], cur.saved_tops[3]);
  }
  trace_forest_after_rewrite(tree_count(), cur.spans);
  for (int16_t t = 0; t < tree_count(); ++t) {
    if (d.changed[t] == 0) continue;
    TreeSpan& s = cur.spans[t];
    const int32_t length = s.output_end - s.free + 1;
    if (length < 1) continue;
    if (s.first == s.work_first) {
      s.last = s.work_last;
      s.work_first = s.free;
      s.work_last = s.output_end;
      s.free = s.output_end + 1;
    } else {
      select_sequence(t, s.work_first);
      copy_within_sequence(s.work_first, s.free, length);
      s.work_last = s.work_first + length - 1;
      s.free = s.work_last + 1;
    }
  }
  for (int16_t t = 0; t < tree_count(); ++t) d.marker_hints[t] = cur.spans[t].work_last;
  return Step::programs;
}

Step after_programs(ProgramsEnd end) {
  switch (end) {
    case ProgramsEnd::next_cycle:
    case ProgramsEnd::sub_cycle:
      return Step::cycle;
    case ProgramsEnd::jump:
      return Step::continuation;
    case ProgramsEnd::sub_pass:
      return Step::loop_top;
    case ProgramsEnd::passes_end:
      break;
  }
  return Step::passes_end;
}

void run_steps() {
  Step step = Step::pass_start;
  while (step != Step::done) {
    switch (step) {
      case Step::pass_start:
        set_tree_store_marks(cur.saved_tops[0], cur.saved_tops[1], cur.saved_tops[2], cur.saved_tops[3]);
        count_entry_start();
        trace_forest_at_pass_start(tree_count(), cur.spans, cur.current_entry);
        for (int t = 0; t < kTreeSpanCount; ++t) {
          cur.spans[t].work_first = cur.spans[t].first;
          cur.spans[t].work_last = cur.spans[t].last;
        }
        step = Step::loop_top;
        break;
      case Step::loop_top:
        cur.excluded_at_loop = cur.excluded_count;
        cur.pass_limit = entry_pass_limit(*d.entry);
        cur.cycles = 0;
        step = Step::tree_lists;
        if (d.entry->decision_list != 0 && d.entry->focus_list > 0 && start_focus_pass()) step = Step::loop_top;
        break;
      case Step::tree_lists:
        run_tree_lists();
        step = Step::candidates;
        break;
      case Step::candidates:
        step = choose_candidates();
        break;
      case Step::cycle:
        if (cur.pass_limit >= kUnlimitedPasses && ++cur.cycles > d.max_unlimited_cycles) refuse_grammar_unit();
        step = recognise_trees(d.candidate_rules, cur.candidate_count, true, d.excluded, cur.excluded_count)
                   ? Step::select
                   : Step::passes_end;
        break;
      case Step::select:
        step = select_and_rewrite();
        break;
      case Step::programs:
        step = after_programs(run_operand_programs(false));
        break;
      case Step::resume:
        step = after_programs(run_operand_programs(true));
        break;
      case Step::passes_end:
        step = cur.state == 6 || cur.state == 7 ? Step::subtree_end
               : cur.state == 5                 ? Step::return_to_parent
                                                : Step::continuation;
        break;
      case Step::continuation:
        cur.excluded_count = cur.excluded_at_loop;
        if (cur.jump_entry >= 1) {
          step = direct_start(cur.jump_entry);
          break;
        }
        run_continuation_tests();
        step = Step::walk;
        break;
      case Step::walk:
        step = walk_continuations(false);
        break;
      case Step::reevaluate:
        step = walk_continuations(true);
        break;
      case Step::subtree_end: {
        if (d.depth <= 1) refuse_grammar_unit();
        const GrammarStepState child = cur;
        pop_state();
        step = finish_subtree_pass(child);
        break;
      }
      case Step::return_to_parent:
        step = return_to_parent();
        break;
      case Step::abandon:
        step = abandon_state();
        break;
      case Step::done:
        break;
    }
  }
}

}  // namespace

// ---- Unit access ----------------------------------------------------------------

void refuse_grammar_unit() {
  print_message(MSG_UNIT_MISSING);
  abort_run(-1);
}

const ControlEntry& control_entry(int32_t n) {
  const ControlEntry* e = n >= 1 ? tree_grammar_unit.control_entries.at(n) : nullptr;
  if (e == nullptr) refuse_grammar_unit();
  return *e;
}

const DecisionEntry& decision_entry(int32_t n) {
  const DecisionEntry* e = n >= 1 ? tree_grammar_unit.decisions.at(n) : nullptr;
  if (e == nullptr) refuse_grammar_unit();
  return *e;
}

const ContinuationEntry& continuation_entry(int32_t n) {
  const ContinuationEntry* e = n >= 1 ? tree_grammar_unit.continuations.at(n) : nullptr;
  if (e == nullptr) refuse_grammar_unit();
  return *e;
}

const RuleItem& rule_item(int32_t n) {
  const RuleItem* e = n >= 1 ? tree_grammar_unit.rule_items.at(n) : nullptr;
  if (e == nullptr) refuse_grammar_unit();
  return *e;
}

const GrammarRule& grammar_rule(int32_t n) {
  const GrammarRule* e = n >= 1 ? tree_grammar_unit.rules.at(n) : nullptr;
  if (e == nullptr) refuse_grammar_unit();
  return *e;
}

int32_t next_operand() {
  int32_t word = 0;
  if (read_grammar_operands(1, &word) != 1) refuse_grammar_unit();
  return word;
}

void select_entry(int32_t n) {
  const ControlEntry& e = control_entry(n);
  d.entry = &e;
  cur.current_entry = n;
  cur.continuation_index = e.decision_list != 0 ? e.continuation : 0;
}

int32_t entry_pass_limit(const ControlEntry& e) {
  const int64_t v = e.pass_limit;
  if (v >= kUnlimitedPasses) return kUnlimitedPasses;
  if (v >= 0) return static_cast<int32_t>(v);
  if (tree_count() == 0) return 0;
  int64_t blocks = 0;
  for (int16_t t = 0; t < tree_count(); ++t) {
    const int64_t extent = static_cast<int64_t>(cur.spans[t].last) - cur.spans[t].first;
    blocks += (extent > 0 ? extent : 0) / kPassBlockPositions + 1;
  }
  const int64_t limit = -v * blocks;
  return static_cast<int32_t>(limit < kPassLimitCap ? limit : kPassLimitCap);
}

int32_t walk_decision_list(int32_t first) {
  collect_tree_roots(&d.bindings[1], cur.spans, tree_count());
  d.bindings[0] = VarDesc{0, 0, 0};
  int32_t i = first;
  // A walk that visits more entries than the list table holds loops.
  for (int64_t steps = 0; steps <= tree_grammar_unit.decisions.count; ++steps) {
    const DecisionEntry e = decision_entry(i);
    if (e.condition == 0) return e.target;
    if (e.condition < 0) {
      ++i;
      continue;
    }
    const uint8_t result = eval_rule_condition(tree_grammar_rule_lists, e.condition, d.bindings, kGrammarBindings);
    i = result != 0 ? i + 1 : e.target;
  }
  refuse_grammar_unit();
}

void build_rule_group(int32_t first) {
  d.group_count = 0;
  if (first < 1) return;
  for (int32_t i = first;; ++i) {
    const RuleItem& item = rule_item(i);
    if (item.rule < 1) break;
    if (d.group_count >= kLocalListCapacity) refuse_grammar_unit();
    d.group[d.group_count++] = item.rule;
  }
}

int32_t group_rank(int32_t rule) {
  for (int32_t i = 0; i < d.group_count; ++i) {
    if (d.group[i] == rule) return i;
  }
  return -1;
}

void push_state() {
  // Sub-computations that start sub-computations without end (a sub-pass
  // whose rules start the same sub-pass again) stop here.
  if (d.depth >= kMaxStateDepth) refuse_grammar_unit();
  cur.saved_row_counter = condition_cache.row_counter;
  get_tree_trace_flags(cur.trace_flags);
  const int32_t candidates = cur.candidate_count > 0 ? cur.candidate_count : 0;
  save_search_state(d.candidate_rules, candidates, d.test_rules, cur.test_count, d.tested_rules, cur.tested_count,
                    &cur, static_cast<int32_t>(sizeof cur));
  ++d.depth;
}

void pop_state() {
  int32_t candidates = 0, tests = 0, tested = 0;
  restore_search_state(d.candidate_rules, &candidates, d.test_rules, &tests, d.tested_rules, &tested,
                       kSavedRuleListCapacity, &cur, static_cast<int32_t>(sizeof cur));
  --d.depth;
  condition_cache.row_counter = cur.saved_row_counter;
  condition_cache.row_high = cur.saved_row_counter;
  set_tree_trace_flags(cur.trace_flags);
  d.stash_restored = cur.nested_stash != 0;
  if (d.stash_restored) {
    cur.nested = static_cast<int16_t>(cur.nested_stash - 1);
    cur.nested_stash = 0;
  }
  d.entry = cur.current_entry >= 1 ? tree_grammar_unit.control_entries.at(cur.current_entry) : nullptr;
  if (d.entry == nullptr) refuse_grammar_unit();
}

// ---- The step ----------------------------------------------------------------------

int32_t skip_open_groups(int16_t count, int32_t limit) {
  int32_t open = count;
  for (;;) {
    int32_t pos = 0;
    get_sequence_read_cursor(&pos);
    if (pos > limit || pos < 0) return limit;
    read_sequence_value();
    const int32_t v = tree_state.value_register;
    if (v > 0) {
      ++open;
    } else if (v == -1) {
      --open;
      if (count > 0 ? open <= 0 : open < 0) return pos;
    } else {
      return limit;
    }
  }
}

void collect_tree_roots(VarDesc* bindings, const TreeSpan* spans, int16_t count) {
  for (int16_t t = 0; t < count && t < kTreeSpanCount; ++t) {
    const int32_t root = sequence_value(t, spans[t].work_first);
    bindings[t] = VarDesc{root > 0 ? newest_node_version(root) : 0, 1, 0};
  }
}

void run_tree_grammar_step(const int32_t* start_entry) {
  const int32_t start = start_entry != nullptr ? *start_entry : 0;
  if (!tree_grammar_unit.loaded || start < 1 || start >= tree_grammar_unit.control_entries.count) {
    key_table.create_missing_keys = 0;
    return;
  }
  int16_t trees = run.forest.sequence_count;
  if (trees < 0) trees = 0;
  if (trees > kTreeSpanCount) trees = kTreeSpanCount;
  d.tree_count = trees;
  d.depth = 0;
  d.entry_starts = 0;
  d.group_count = 0;
  d.operation_rule_count = 0;
  cur = GrammarStepState{};
  for (VarDesc& b : d.bindings) b = VarDesc{0, 0, 0};
  int64_t positions = 0;
  for (int i = 0; i < 4; ++i) cur.saved_tops[i] = run.forest.base_tops[i];
  for (int16_t t = 0; t < trees; ++t) {
    TreeSpan& s = cur.spans[t];
    s.first = s.work_first = run.forest.sequence_table[t].first;
    s.last = s.work_last = run.forest.sequence_table[t].last;
    s.free = s.last + 1;
    if (s.last >= s.first) positions += static_cast<int64_t>(s.last) - s.first + 1;
  }
  d.max_entry_starts = tree_driver_config.max_entry_starts > 0
                           ? tree_driver_config.max_entry_starts
                           : kEntryStartsBase + kEntryStartsPerPosition * positions;
  d.max_unlimited_cycles =
      tree_driver_config.max_unlimited_cycles > 0 ? tree_driver_config.max_unlimited_cycles : kUnlimitedCyclesDefault;
  cur.current_entry = start;
  cur.operand_cursor = -1;
  cur.state = 1;
  cur.candidate_count = -1;
  for (int t = 0; t < kTreeSpanCount; ++t) cur.output_offsets[t] = -1;
  condition_cache.row_counter = condition_cache.row_high = condition_cache.row_cleared_high = 0;
  reset_tree_lookup_cache();
  for (int16_t t = 0; t < trees; ++t) {
    const TreeSpan& s = cur.spans[t];
    select_sequence(t, s.first);
    for (int64_t q = s.first; q <= s.last; ++q) {
      read_sequence_value();
      if (tree_state.value_register > 0) get_node_record(tree_state.value_register)->condition_row = 0;
    }
  }
  for (int i = 0; i < 4; ++i) cur.start_tops[i] = cur.saved_tops[i];
  for (int t = 0; t < kTreeSpanCount; ++t) cur.start_spans[t] = SequenceSpan{cur.spans[t].first, cur.spans[t].last};
  select_entry(start);
  push_state();  // the bottom state: abandoning down to it leaves the forest as it was
  cur.operand_cursor = 0;
  run_steps();
  key_table.create_missing_keys = 0;
  tree_lookup.rewrite_target_node = -1;
}

void reset_tree_driver() {
  tree_driver_config = TreeDriverConfig{};
  cur = GrammarStepState{};
  d.entry = nullptr;
  d.tree_count = 0;
  d.depth = 0;
  d.entry_starts = 0;
  d.group_count = 0;
  d.operation_rule_count = 0;
}

}  // namespace korv
