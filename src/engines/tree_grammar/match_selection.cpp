#include "engines/tree_grammar/match_selection.h"

#include <cstring>

#include "engines/condition_cache.h"
#include "engines/tree_grammar/search_store.h"
#include "engines/tree_grammar/tree_rule_lists.h"
#include "forest/nodes.h"
#include "forest/tree_store.h"
#include "interpreter/rule_lists.h"
#include "runtime/run_state.h"
#include "units/tree_grammar_unit.h"

namespace korv {

SelectionState selection;

namespace {

constexpr int32_t kMaxPathNodes = kMatchRowsPerTree + 1;

// One tree's part of a join: its walk over the closings and the path the
// extraction last found on it.
struct TreeWalk {
  int32_t final_state = 0;
  int32_t stack3_base = 0;     // stack-3 cursor when the walk started
  int32_t stack1_base = 0;     // stack-1 cursor below the walk's choice points
  int32_t record = 0;          // closing the walk is at; 0: the walk is over
  int32_t depth = 0;           // closings pending on stack 3
  bool own_tried = false;      // the record's own final list was looked at
  bool path_taken = false;     // the extraction gave the record's path already
  int32_t bound_slots[kMatchRowsPerTree] = {};  // binding slots this tree's path bound
  int32_t bound_count = 0;
  int32_t path_nodes[kMaxPathNodes] = {};       // the closing, then the path's nodes
  int32_t path_count = 0;
  int32_t resume_node = 0;
  // What the enumeration of a rule needs to go on from this walk's last
  // occurrence instead of walking again from the stream's end: the
  // conditions run when the occurrence was found, and whether the walk met
  // a record that is not a closing.
  int64_t conditions_before = 0;
  bool left_closings = false;
};

struct JoinState {
  int16_t mode = 0;
  int32_t binding_count = 0;
  int16_t tree = 0;  // the tree the extraction works on
  int32_t stack1_start = 0;  // stack-1 cursor when the selection began
  TreeWalk walks[kMatchTrees];
  bool bound[kMatchBindings] = {};
  int64_t conditions_run = 0;  // condition codes run by the selection so far
};
JoinState join;

SelectionState& sel = selection;

template <typename T>
bool table_value(const UnitSpan<T>& span, int64_t i, T* out) {
  const T* p = span.at(i);
  if (p == nullptr) return false;
  *out = *p;
  return true;
}

uint8_t default_eval(int32_t code_pos, VarDesc* bindings, int32_t binding_count) {
  return eval_rule_condition(tree_grammar_rule_lists, code_pos, bindings, binding_count);
}

bool condition_holds(int32_t code_pos) {
  if (code_pos <= 0) return true;
  auto* eval = sel.config.eval_condition != nullptr ? sel.config.eval_condition : default_eval;
  ++join.conditions_run;
  return eval(code_pos, sel.working.bindings, join.binding_count) != 0;
}

// Whether the cached outcome of condition c on node is true (1). The cache
// is the recogniser's, with the geometry the step took from its unit.
bool arc_condition_true(int32_t node, int32_t c) {
  if (node <= 0) return false;
  return get_condition_cache_cell(get_node_record(node)->condition_row, c) == kConditionTrue;
}

// Whether the loaded search node holds state s among its plain or waiting
// states, directly or through a list reference (an entry e <= 0 names the
// list at word -e of the states' lists, whose first word is its state).
bool node_holds_state(int32_t s, bool waiting_only = false) {
  if (s <= 0) return false;
  const SearchNodeList sets[2] = {NODE_STATES, NODE_WAITING};
  const SearchNodeList lists[2] = {NODE_CONTINUATIONS, NODE_WAITING_LISTS};
  for (int k = waiting_only ? 1 : 0; k < 2; ++k) {
    const int32_t count = search_state.loaded.header.counts[sets[k]];
    for (int32_t i = 0; i < count; ++i) {
      const int32_t e = search_node_list_word(sets[k], i);
      if (e > 0 ? e == s : (e > INT32_MIN && search_node_list_word(lists[k], -e) == s)) return true;
    }
  }
  return false;
}

void unbind_tree(TreeWalk& w) {
  for (int32_t i = 0; i < w.bound_count; ++i) {
    join.bound[w.bound_slots[i]] = false;
    sel.working.bindings[w.bound_slots[i]] = VarDesc{0, 0, 0};
  }
  w.bound_count = 0;
  w.path_count = 0;
}

// Binds `node` (its newest version) at `slot` for the walk's tree; false
// when the slot is bound to another node or lies outside the rule's.
bool bind(TreeWalk& w, int32_t slot, int32_t node, int32_t depth, int32_t position) {
  if (slot < 0) return true;  // the state binds nothing
  if (slot >= join.binding_count) return false;
  const int32_t newest = newest_node_version(node);
  if (join.bound[slot]) return sel.working.bindings[slot].handle == newest;
  if (w.bound_count >= kMatchRowsPerTree) return false;
  join.bound[slot] = true;
  sel.working.bindings[slot] = VarDesc{newest, depth, position};
  w.bound_slots[w.bound_count++] = slot;
  return true;
}

// Levels below the closed node that a sub-network path may reach.
constexpr int32_t kWalkLevels = 64;

// Where a backward walk stands: the search node it is at, the state the
// next path node must hold, and what it has bound so far.
struct WalkPoint {
  int32_t number = 0;       // search node last visited
  int32_t depth = 0;        // 1: among the closed node's children, 2: their children ...
  int32_t expected = 0;     // the highest element the next path node may have
  int32_t state = 0;        // the state the next path node must hold
  int32_t started = 0;      // a child of the closed node has been bound
  int32_t bound_count = 0;  // the tree's bound slots and path nodes so far
  int32_t path_count = 0;
  // ends[d]: position of the closing that ends the subtree of the node at
  // level d being walked through (read before its node, walking backward).
  int32_t ends[kWalkLevels + 1] = {};
};

// A choice point on stack 1: the walk before a predecessor of `from` was
// chosen, and the alternative to take next.
struct ChoicePoint {
  WalkPoint point;
  int32_t from = 0;
  int32_t next = 0;
};

// Alternative k of the predecessors of state q: its back link; with flag
// 0x4000 of state_flags2 the states of the path-list entry its back link
// names ({L, L - 1 states}, tried in order); with flag 0x800 the states of
// the chain in the path-list table that starts at its back link: links
// {state, next link}, the chain ending at a next link of 0. A chain is
// followed for at most as many links as the table has words, so one that
// loops back still comes to an end.
bool predecessor(int32_t q, int32_t k, int32_t* p, bool* more) {
  const TreeGrammarUnitState& u = tree_grammar_unit;
  uint16_t flags2 = 0;
  int32_t link = 0;
  table_value(u.state_flags2, q, &flags2);
  if (!table_value(u.state_back_links, q, &link)) return false;
  if ((flags2 & 0x4000) != 0) {
    int32_t length = 0;
    if (!table_value(u.path_lists, link, &length) || k + 1 >= length) return false;
    *more = k + 2 < length;
    return table_value(u.path_lists, static_cast<int64_t>(link) + 1 + k, p);
  }
  if ((flags2 & 0x800) != 0) {
    if (k >= u.path_lists.count) return false;
    for (int32_t i = 0; i < k; ++i) {
      if (!table_value(u.path_lists, static_cast<int64_t>(link) + 1, &link) || link <= 0) return false;
    }
    int32_t next = 0;
    if (link <= 0 || !table_value(u.path_lists, link, p)) return false;
    *more = table_value(u.path_lists, static_cast<int64_t>(link) + 1, &next) && next > 0 &&
            k + 1 < u.path_lists.count;
    return true;
  }
  *more = false;
  *p = link;
  return k == 0;
}

// Takes alternative k of from's predecessors as the state the walk looks
// for next, leaving a choice point when more alternatives follow.
bool choose(WalkPoint& point, int32_t from, int32_t k) {
  int32_t p = 0;
  bool more = false;
  if (!predecessor(from, k, &p, &more)) return false;
  if (more) {
    ChoicePoint c;
    c.point = point;
    c.from = from;
    c.next = k + 1;
    push_search_stream1(&c, static_cast<int32_t>(sizeof c));
  }
  point.state = p;
  return true;
}

void truncate_path(TreeWalk& w, const WalkPoint& point) {
  while (w.bound_count > point.bound_count) {
    const int32_t slot = w.bound_slots[--w.bound_count];
    join.bound[slot] = false;
    sel.working.bindings[slot] = VarDesc{0, 0, 0};
  }
  w.path_count = point.path_count;
  for (int32_t e = 0; e <= point.expected && e < kMatchRowsPerTree; ++e) sel.working.rows[join.tree][e] = MatchRow{};
}

// Walks on from `p` to element 0 and checks the final state's condition.
//
// The path's nodes are children of the closed node, one after the other,
// except where a state waits in a sub-network (flag 0x20 on the state whose
// arc led into it): such a state is held in the waiting states of every
// node below the node that entered the sub-network, and the node that
// consumed it is the nearest one, at any level below the closed node, whose
// arc condition holds. Bindings get the node's level below the closed node
// (depth - 1: its children 0, their children 1 ...).
bool continue_walk(TreeWalk& w, WalkPoint p, int32_t* resume_node) {
  const TreeGrammarUnitState& u = tree_grammar_unit;
  for (;;) {
    if (load_search_node(p.number) != 1) return false;
    const int32_t previous = search_state.loaded.record.previous;
    if (previous <= 1 || previous >= p.number || load_search_node(previous) != 1) return false;
    p.number = previous;
    const SearchNodeRecord& r = search_state.loaded.record;
    if (r.value == -1) {
      if (p.depth >= kWalkLevels) return false;  // deeper than a path is followed
      p.ends[p.depth] = r.position;
      ++p.depth;
      continue;
    }
    --p.depth;
    if (p.depth == 0) return false;  // left the closed node's children
    const int32_t s = p.state;
    int32_t element = 0, arc = 0;
    int16_t slot = -1;
    if (!table_value(u.state_elements, s, &element) || element < 0 || element > p.expected) return false;
    table_value(u.state_arc_conditions, s, &arc);
    table_value(u.state_binding_slots, s, &slot);
    const bool plain = p.depth == 1 && node_holds_state(s) && !node_holds_state(s, true);
    if (plain) {
      p.started = 1;
    } else if (node_holds_state(s, true)) {
      // A sub-network's state: the node whose arc condition holds consumed it.
      if (arc > 0 && !arc_condition_true(r.value, arc)) continue;
    } else if (p.started && p.depth == 1) {
      return false;  // the children of a path follow one another
    } else {
      continue;  // a node after the path's last element, or inside a child
    }
    if (join.mode == 1 && r.marks[0] != 0) return false;
    if (arc > 0 && !arc_condition_true(r.value, arc)) return false;
    if (!bind(w, slot, r.value, p.depth - 1, r.position)) return false;
    sel.working.rows[join.tree][element] = MatchRow{r.position, p.ends[p.depth]};
    w.path_nodes[w.path_count++] = p.number;
    if (element == 0) {
      *resume_node = p.number;
      break;
    }
    p.expected = element - 1;
    p.bound_count = w.bound_count;
    p.path_count = w.path_count;
    if (!choose(p, s, 0)) return false;
  }
  int32_t arc = 0, code_pos = 0;
  if (table_value(u.state_arc_conditions, w.final_state, &arc) && arc > 0) {
    if (!table_value(u.condition_code_positions, arc, &code_pos)) return false;
    if (!condition_holds(code_pos)) return false;
  }
  int32_t elements = 0;
  table_value(u.state_elements, w.final_state, &elements);
  sel.working.header.row_count[join.tree] = static_cast<int16_t>(elements);
  return true;
}

// The first path from the walk's closing (first) or the next one, taking
// the choice points that the tree left on stack 1 in turn.
bool walk_path(TreeWalk& w, bool first, int32_t* resume_node) {
  const TreeGrammarUnitState& u = tree_grammar_unit;
  WalkPoint p;
  bool have = false;
  if (first) {
    int32_t elements = 0;
    if (!table_value(u.state_elements, w.final_state, &elements) || elements < 1 ||
        elements > kMatchRowsPerTree) {
      return false;
    }
    if (load_search_node(w.record) != 1 || search_state.loaded.record.value != -1) return false;
    // Elements a path passes over keep no row of an earlier path or match.
    for (int32_t e = 0; e < elements; ++e) sel.working.rows[join.tree][e] = MatchRow{};
    w.path_nodes[w.path_count++] = w.record;
    p.number = w.record;
    p.depth = 1;
    p.expected = elements - 1;
    p.bound_count = w.bound_count;
    p.path_count = w.path_count;
    have = choose(p, w.final_state, 0);
  }
  for (;;) {
    if (have && continue_walk(w, p, resume_node)) return true;
    int32_t top = 0;
    get_search_stream_cursor(kSearchStackKind1, &top);
    if (top - static_cast<int32_t>(sizeof(ChoicePoint)) < w.stack1_base) return false;
    ChoicePoint c;
    pop_search_stream1(&c + 1, static_cast<int32_t>(sizeof c));
    truncate_path(w, c.point);
    p = c.point;
    have = choose(p, c.from, c.next);
  }
}

void start_walk(int16_t tree, int32_t final_state, int32_t end_cursor) {
  TreeWalk& w = join.walks[tree];
  unbind_tree(w);
  w.final_state = final_state;
  get_search_stream_cursor(kSearchStackKind3, &w.stack3_base);
  get_search_stream_cursor(kSearchStackKind1, &w.stack1_base);
  w.depth = 0;
  w.own_tried = false;
  w.path_taken = false;
  w.conditions_before = join.conditions_run;
  w.left_closings = false;
  reset_search_stream(tree, end_cursor);
  w.record = end_cursor - 1;
}

// Puts a walk just started back at `record`, the closing of the rule's
// last accepted match, with the `depth` closings it had pending still on
// stack 3 above the walk's base (nothing has written there since). The
// closing carries the match's mark, so the walk passes over it as a walk
// from the stream's end would on arriving there. False (the walk left as
// it is) when the closing is not marked.
bool resume_walk(int16_t tree, int32_t record, int32_t depth) {
  TreeWalk& w = join.walks[tree];
  reset_search_stream(tree, 0);
  if (load_search_node(record) != 1 || search_state.loaded.record.marks[0] == 0) return false;
  w.record = record;
  w.depth = depth;
  w.own_tried = false;
  w.path_taken = false;
  set_search_stream_cursor(kSearchStackKind3, w.stack3_base + 4 * depth);
  return true;
}

// Whether the loaded record's link is one the walk may follow to f.
bool link_leads_to(int32_t link, SearchNodeList list, int32_t record, int32_t f) {
  return link > 1 && link < record && search_node_list_contains(list, f);
}

// The next closing of the tree whose final list holds the walk's final
// state; 0 when there is none.
int32_t next_occurrence(int16_t tree) {
  TreeWalk& w = join.walks[tree];
  const int32_t f = w.final_state;
  reset_search_stream(tree, 0);
  while (w.record > 0) {
    if (load_search_node(w.record) != 1) {
      w.record = 0;
      break;
    }
    const SearchNodeRecord r = search_state.loaded.record;
    const bool marked = join.mode == 1 && r.marks[0] != 0;
    if (r.value != -1) w.left_closings = true;
    if (!w.own_tried) {
      w.own_tried = true;
      w.path_taken = false;
      if (!marked && search_node_list_contains(NODE_FINALS, f)) {
        w.conditions_before = join.conditions_run;
        return w.record;
      }
    }
    w.own_tried = false;
    if (!marked && link_leads_to(r.inner_link, NODE_INNER_FINALS, w.record, f)) {
      push_search_node_counter(w.record);
      ++w.depth;
      w.record = r.inner_link;
      continue;
    }
    int32_t from = w.record;
    for (;;) {
      if (link_leads_to(search_state.loaded.record.level_link, NODE_LEVEL_FINALS, from, f)) {
        w.record = search_state.loaded.record.level_link;
        break;
      }
      if (w.depth == 0) {
        w.record = 0;
        break;
      }
      seek_next_search_node(&from);
      --w.depth;
      if (search_state.loaded.number == 0) {
        w.record = 0;
        break;
      }
    }
  }
  return 0;
}

// The next joined path on `tree`: the next path of its occurrence, or of
// the occurrences after it.
bool advance_tree(int16_t tree) {
  TreeWalk& w = join.walks[tree];
  join.tree = tree;
  reset_search_stream(tree, 0);  // another tree's walk may have had the stream
  for (;;) {
    int32_t resume = 0;
    if (w.record > 0 && w.own_tried && extract_match_path(&resume, join.mode) == 1) return true;
    if (next_occurrence(tree) == 0) return false;
  }
}

void clear_working_copy(int32_t item, int16_t binding_count) {
  sel.working.header = MatchHeader{};
  sel.working.header.item = item;
  sel.working.header.binding_count = binding_count;
  for (int32_t i = 0; i < binding_count; ++i) {
    sel.working.bindings[i] = VarDesc{0, 0, 0};
    join.bound[i] = false;
  }
  for (TreeWalk& w : join.walks) w.bound_count = w.path_count = 0;
}

void mark_match(const int16_t* trees, int32_t tree_count) {
  for (int32_t i = 0; i < tree_count; ++i) {
    TreeWalk& w = join.walks[trees[i]];
    reset_search_stream(trees[i], 0);
    for (int32_t k = 0; k < w.path_count; ++k) {
      restore_recogniser_node(w.path_nodes[k], k == 0 ? 2 : 1, w.resume_node);
    }
  }
}

// Every match of one rule (mode 1) or its first (mode 0); the matches found.
int32_t select_rule(int32_t rule, const int16_t found[16], const int32_t cursors[16]) {
  const TreeGrammarUnitState& u = tree_grammar_unit;
  GrammarRule r;
  RuleStartStates starts;
  if (!table_value(u.rules, rule, &r) || !table_value(u.rule_start_states, rule, &starts)) return 0;
  if (r.binding_count < 0 || r.item == 0) return 0;
  int16_t trees[kMatchTrees];
  int32_t finals[kMatchTrees];
  int32_t tree_count = 0;
  for (int16_t t = 0; t < kMatchTrees; ++t) {
    const int32_t s = starts.state[t];
    if (s == 0) continue;
    if (found[t] == 0 || !table_value(u.state_partners, s, &finals[tree_count])) return 0;
    trees[tree_count++] = t;
  }
  if (tree_count == 0) return 0;
  join.binding_count = r.binding_count;
  int32_t matches = 0;
  int32_t c0 = 0;
  get_search_stream_cursor(kSearchStackKind2, &c0);
  // Where the walk on the first tree goes on after an accepted match (0:
  // from the stream's end). Every match of mode 1 starts the enumeration
  // again from the stream's end; such a walk comes back to the last match's
  // closing, in the same walk state, when everything it meets before it is
  // passed over or fails as it did before. That holds when the walk there
  // met closings only (the marks the match put on its nodes then change
  // nothing on the way) and no condition code ran before the closing was
  // reached (an occurrence that failed without running code fails again,
  // since marks only take paths away; one whose conditions ran must have
  // them run again). Then the walk resumes at the closing instead, so the
  // rule's matches on a tree cost one walk over it rather than one each.
  int32_t resume_record = 0;
  int32_t resume_depth = 0;
  for (;;) {
    set_search_stream_cursor(kSearchStackKind2, c0);
    set_search_stream_cursor(kSearchStackKind1, join.stack1_start);
    clear_working_copy(r.item, r.binding_count);
    int32_t i = 0;
    const int64_t conditions_at_start = join.conditions_run;
    start_walk(trees[0], finals[0], cursors[trees[0]]);
    if (resume_record > 0) resume_walk(trees[0], resume_record, resume_depth);
    bool joined = false;
    while (i >= 0) {
      if (!advance_tree(trees[i])) {
        unbind_tree(join.walks[trees[i]]);
        set_search_stream_cursor(kSearchStackKind3, join.walks[trees[i]].stack3_base);
        set_search_stream_cursor(kSearchStackKind1, join.walks[trees[i]].stack1_base);
        --i;
        continue;
      }
      if (i + 1 < tree_count) {
        ++i;
        start_walk(trees[i], finals[i], cursors[trees[i]]);
        continue;
      }
      int32_t code_pos = 0;
      if (r.condition > 0 && !(table_value(u.condition_code_positions, r.condition, &code_pos) &&
                               condition_holds(code_pos))) {
        continue;  // the last tree's next path
      }
      joined = true;
      break;
    }
    set_search_stream_cursor(kSearchStackKind3, join.walks[trees[0]].stack3_base);
    set_search_stream_cursor(kSearchStackKind1, join.stack1_start);
    if (!joined) break;
    ++matches;
    if (join.mode == 0) break;
    const TreeWalk& first = join.walks[trees[0]];
    const bool passed_over = !first.left_closings && first.conditions_before == conditions_at_start;
    resume_record = passed_over ? first.record : 0;
    resume_depth = first.depth;
    mark_match(trees, tree_count);
    save_tree_match_rows();
    get_search_stream_cursor(kSearchStackKind2, &c0);
  }
  set_search_stream_cursor(kSearchStackKind2, c0);
  return matches;
}

void push_copy(const MatchCopy& m) {
  for (int32_t t = 0; t < kMatchTrees; ++t) {
    const int32_t rows = m.header.row_count[t];
    if (rows > 0) push_search_stream2(m.rows[t], (rows < kMatchRowsPerTree ? rows : kMatchRowsPerTree) * 8);
  }
  if (m.header.binding_count > 0) push_search_stream2(m.bindings, m.header.binding_count * 12);
  push_search_stream2(&m.header, static_cast<int32_t>(sizeof(MatchHeader)));
}

}  // namespace

void reset_match_selection() {
  sel.config = SelectionConfig{};
  sel.working = MatchCopy{};
  sel.rewrite = MatchCopy{};
  join = JoinState{};
}

void save_tree_match_rows() { push_copy(sel.working); }

int32_t restore_tree_match_rows() {
  MatchHeader h;
  pop_search_stream2(&h + 1, static_cast<int32_t>(sizeof h));
  sel.rewrite.header = h;
  if (h.binding_count < 0) return 0;
  for (int16_t rows : h.row_count) {
    if (rows < 0 || rows > kMatchRowsPerTree) return 0;
  }
  if (h.binding_count > 0) pop_search_stream2(sel.rewrite.bindings + h.binding_count, h.binding_count * 12);
  for (int32_t t = kMatchTrees - 1; t >= 0; --t) {
    const int32_t rows = h.row_count[t];
    if (rows > 0) pop_search_stream2(sel.rewrite.rows[t] + rows, rows * 8);
  }
  return h.item;
}

void save_tree_match_rows_keep_cursor() {
  int32_t c = 0;
  get_search_stream_cursor(kSearchStackKind2, &c);
  push_copy(sel.rewrite);
  set_search_stream_cursor(kSearchStackKind2, c);
}

int32_t extract_match_path(int32_t* resume_node, int16_t mode) {
  TreeWalk& w = join.walks[join.tree];
  if (w.record <= 0) return 0;
  join.mode = mode;
  const bool first = !w.path_taken;
  if (first) {
    unbind_tree(w);
    set_search_stream_cursor(kSearchStackKind1, w.stack1_base);
  }
  w.path_taken = true;
  int32_t resume = 0;
  if (!walk_path(w, first, &resume)) {
    unbind_tree(w);
    set_search_stream_cursor(kSearchStackKind1, w.stack1_base);
    return 0;
  }
  w.resume_node = resume;
  *resume_node = resume;
  return 1;
}

void select_rule_matches(const int32_t* candidates, int32_t* out, int32_t candidate_count,
                         int32_t* match_count, const int16_t found[16], const int32_t cursors[16],
                         int16_t mode) {
  *match_count = 0;
  join.mode = mode == 1 ? 1 : 0;
  int32_t stack3 = 0;
  get_search_stream_cursor(kSearchStackKind3, &stack3);
  get_search_stream_cursor(kSearchStackKind1, &join.stack1_start);
  set_search_stream_cursor(kSearchStackKind2, 0);
  sel.working.header = MatchHeader{};
  push_search_stream2(&sel.working.header, static_cast<int32_t>(sizeof(MatchHeader)));
  // While any tree of the forest is empty, no rule is joined.
  int32_t trees = run.forest.sequence_count;
  if (trees > kMatchTrees) trees = kMatchTrees;
  for (int32_t t = 0; t < trees; ++t) {
    if (cursors[t] <= 0) candidate_count = 0;
  }
  for (int32_t i = 0; i < candidate_count; ++i) {
    const int32_t found_here = select_rule(candidates[i], found, cursors);
    if (found_here == 0) continue;
    if (join.mode == 0) {
      out[*match_count] = candidates[i];
      ++*match_count;
    } else {
      *match_count += found_here;
    }
  }
  set_search_stream_cursor(kSearchStackKind3, stack3);
  set_search_stream_cursor(kSearchStackKind1, join.stack1_start);
}

}  // namespace korv
