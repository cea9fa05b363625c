#include "engines/tree_grammar/recogniser.h"

#include <algorithm>

#include "engines/condition_cache.h"
#include "engines/tree_grammar/search_store.h"
#include "forest/nodes.h"
#include "forest/tree_store.h"
#include "interpreter/rule_lists.h"
#include "runtime/tree_grammar_unit.h"

namespace korv {

RecogniserConfig recogniser_config;

namespace {

constexpr uint16_t kEntersSubNetwork = 0x20;
constexpr uint16_t kStaysAtClosing = 0x40;
constexpr uint16_t kOneNode = 0x80;
constexpr uint16_t kTargetIsList = 0x4000;
constexpr uint16_t kTargetIsFinal = 0x8000;
constexpr uint16_t kKeptWaiting = 0x4800;  // state_flags2

// A counted list of words with a fixed capacity; words past it are dropped.
template <int32_t N>
struct Words {
  int32_t count = 0;
  int32_t w[N];
  bool contains(int32_t v) const {
    for (int32_t i = 0; i < count; ++i) {
      if (w[i] == v) return true;
    }
    return false;
  }
  void push(int32_t v) {
    if (count < N) w[count++] = v;
  }
  void add_unique(int32_t v) {
    if (!contains(v)) push(v);
  }
  void clear() { count = 0; }
  template <int32_t M>
  void assign(const Words<M>& other) {
    count = 0;
    for (int32_t i = 0; i < other.count; ++i) push(other.w[i]);
  }
};

using Area = Words<kRecogniserAreaWords>;
using WorkList = Words<kRecogniserListWords>;

struct StateSet {
  Area plain;
  Area one_node;
  Area waiting;
  void clear() {
    plain.clear();
    one_node.clear();
    waiting.clear();
  }
};

// The closing information of a node, pushed on stack 1 after its lists
// (each list's words, then nothing: the counts travel here).
struct ClosingCounts {
  int32_t plain = 0;
  int32_t odd_waiting = 0;
  int32_t subtargets = 0;
  int32_t substates = 0;
  int32_t dropped = 0;
  int32_t accumulated = 0;
};

struct Recogniser {
  StateSet sets[2];
  StateSet* current = &sets[0];
  StateSet* next = &sets[1];
  WorkList final_list;
  WorkList accumulated;  // finals of the current level's closings and their subtrees
  WorkList subtarget_list;
  WorkList substate_list;
  WorkList dropped_list;
  WorkList added_list;
  WorkList merge_pairs;  // (state, value) words of merged state lists
  WorkList scratch;
  WorkList inner;        // the closed level's accumulated finals
  int32_t excluded[32768];
  int32_t excluded_count = 0;
  VarDesc binding{0, 0, 0};
  int16_t* found = nullptr;
  int32_t last_saved = 0;  // number of the search node saved last
};
Recogniser rec;

const TreeGrammarUnitState& unit() { return tree_grammar_unit; }

template <typename T>
T table_value(const UnitSpan<T>& span, int64_t i) {
  const T* p = span.at(i);
  return p != nullptr ? *p : T{};
}

uint16_t flags_of(int32_t s) { return table_value(unit().state_flags, s); }

uint8_t default_eval(int32_t code_pos, VarDesc* bindings, int32_t binding_count) {
  return eval_rule_condition(tree_grammar_rule_lists, code_pos, bindings, binding_count);
}

// Condition c on the bound node, through the cache: true only on 1.
bool cached_condition(int32_t c) {
  if (c <= 0) return true;
  const int32_t row = get_node_record(rec.binding.handle)->condition_row;
  int32_t cell = get_condition_cache_cell(row, c);
  if (cell == kConditionUnknown) {
    const int32_t code_pos = table_value(unit().condition_code_positions, c);
    auto* eval = recogniser_config.eval_condition != nullptr ? recogniser_config.eval_condition : default_eval;
    VarDesc binding = rec.binding;
    cell = eval(code_pos, &binding, 1) == 0xFF ? kConditionTrue : kConditionFalse;
    set_condition_cache_cell(row, c, cell);
  }
  return cell == kConditionTrue;
}

// Puts target t of state s (flags f) into the next set; `unique` keeps
// plain states absent before (and records them in added_list).
void put_target(int32_t t, uint16_t f, bool unique) {
  StateSet& n = *rec.next;
  if (f & kTargetIsList) {
    Area& into = (f & kEntersSubNetwork) ? n.waiting : n.plain;
    int32_t set_count = into.count;
    int32_t pair_count = rec.merge_pairs.count;
    merge_grammar_state_list(t, &set_count, &pair_count, into.w, rec.merge_pairs.w, kRecogniserAreaWords,
                             kRecogniserListWords);
    if (!(f & kEntersSubNetwork)) {
      for (int32_t i = into.count; i < set_count; ++i) rec.added_list.add_unique(into.w[i]);
    }
    into.count = set_count;
    rec.merge_pairs.count = pair_count & ~1;  // whole pairs only
    return;
  }
  if (f & kEntersSubNetwork) {
    if (!unique || !n.waiting.contains(t)) n.waiting.push(t);
  } else if (f & kOneNode) {
    n.one_node.push(t);
  } else if (!unique) {
    n.plain.push(t);
  } else if (!n.plain.contains(t)) {
    n.plain.push(t);
    rec.added_list.add_unique(t);
  }
}

// Moves state s along its arc without condition (at closings).
void add_state(int32_t s) {
  const uint16_t f = flags_of(s);
  if (f & kStaysAtClosing) return;
  const int32_t t = table_value(unit().state_targets, s);
  if (t < 0) return;
  if (f & kTargetIsFinal) {
    *rec.found = 1;
    rec.final_list.push(t);
    return;
  }
  put_target(t, f, true);
}

// Moves state s along its arc when its arc condition holds on the bound
// node (node steps). A target that names no state (<= 0) is not taken.
void add_state_checked(int32_t s) {
  if (!cached_condition(table_value(unit().state_arc_conditions, s))) return;
  const uint16_t f = flags_of(s);
  const int32_t t = table_value(unit().state_targets, s);
  if (t <= 0) return;
  put_target(t, f, false);
  if (f & kEntersSubNetwork) {
    rec.substate_list.add_unique(s);
    int32_t first = t;
    if (f & kTargetIsList) {
      const int32_t total = table_value(unit().state_lists, t);
      const int32_t trailing = table_value(unit().state_lists, static_cast<int64_t>(t) + 1);
      first = total - trailing - 2 > 0 ? table_value(unit().state_lists, static_cast<int64_t>(t) + 2) : 0;
    }
    if (first > 0) rec.subtarget_list.add_unique(first);
  }
}

bool is_excluded(int32_t n) {
  const int32_t* begin = rec.excluded;
  return std::binary_search(begin, begin + rec.excluded_count, n);
}

void save_node(int32_t value, int32_t position, const StateSet& set, int32_t inner_link, int32_t level_link,
               const WorkList* inner_finals, const WorkList* level_finals) {
  // Plain and one-node states go together as one list.
  WorkList& states = rec.scratch;
  states.clear();
  for (int32_t i = 0; i < set.plain.count; ++i) states.push(set.plain.w[i]);
  for (int32_t i = 0; i < set.one_node.count; ++i) states.push(set.one_node.w[i]);
  SearchNodeContent c;
  c.lists[NODE_STATES] = states.w;
  c.counts[NODE_STATES] = states.count;
  c.lists[NODE_WAITING] = set.waiting.w;
  c.counts[NODE_WAITING] = set.waiting.count;
  c.lists[NODE_FINALS] = rec.final_list.w;
  c.counts[NODE_FINALS] = rec.final_list.count;
  if (inner_finals != nullptr) {
    c.lists[NODE_INNER_FINALS] = inner_finals->w;
    c.counts[NODE_INNER_FINALS] = inner_finals->count;
  }
  if (level_finals != nullptr) {
    c.lists[NODE_LEVEL_FINALS] = level_finals->w;
    c.counts[NODE_LEVEL_FINALS] = level_finals->count;
  }
  c.record.value = value;
  c.record.position = position;
  c.record.previous = rec.last_saved;
  c.record.inner_link = inner_link;
  c.record.level_link = level_link;
  rec.last_saved = save_recogniser_node(c);
}

template <int32_t N>
void push_words(const Words<N>& list) {
  push_search_stream1(list.w, list.count * 4);
}
template <int32_t N>
void pop_words(Words<N>& list, int32_t count) {
  if (count < 0) count = 0;
  if (count > N) count = N;
  pop_search_stream1(list.w + count, count * 4);
  list.count = count;
}

// Node step 7: the current set's states whose pending condition fails on
// the node are dropped.
void prune_current() {
  StateSet& c = *rec.current;
  int32_t kept = 0;
  for (int32_t i = 0; i < c.plain.count; ++i) {
    const int32_t s = c.plain.w[i];
    if (cached_condition(table_value(unit().state_conditions, s))) c.plain.w[kept++] = s;
  }
  c.plain.count = kept;
  kept = 0;
  for (int32_t i = 0; i < c.waiting.count; ++i) {
    const int32_t s = c.waiting.w[i];
    if ((s & 1) != 0 && (table_value(unit().state_flags2, s) & kKeptWaiting) == 0) {
      const int32_t back = table_value(unit().state_back_links, s);
      if (back > 0 && (flags_of(back) & kOneNode)) continue;
    }
    if (!cached_condition(table_value(unit().state_conditions, s))) {
      const int32_t d = (s & 1) != 0 ? s : table_value(unit().state_close_states, s);
      if (!rec.added_list.contains(d)) rec.dropped_list.add_unique(d);
      continue;
    }
    c.waiting.w[kept++] = s;
  }
  c.waiting.count = kept;
}

void node_step(int32_t node, int32_t position, int32_t depth, const int32_t* start_states, int16_t start_count) {
  StateSet& c = *rec.current;
  StateSet& n = *rec.next;
  prepare_condition_row(node);
  rec.binding = VarDesc{node, depth, 0};
  WorkList& subtargets_before = rec.inner;  // free until the next closing
  subtargets_before.assign(rec.subtarget_list);

  for (int16_t i = 0; i < start_count; ++i) {
    const int32_t s = start_states[i];
    if (depth <= 1 || (s & 3) == 0) add_state_checked(s);
  }
  for (int32_t i = 0; i < c.one_node.count; ++i) {
    if ((c.one_node.w[i] & 1) == 0) add_state_checked(c.one_node.w[i]);
  }
  for (int32_t i = 0; i < c.plain.count; ++i) {
    if ((c.plain.w[i] & 1) == 0) add_state_checked(c.plain.w[i]);
  }
  int32_t kept = 0;
  for (int32_t i = 0; i < c.waiting.count; ++i) {
    const int32_t s = c.waiting.w[i];
    if ((s & 1) == 0) {
      if (rec.dropped_list.contains(s) && !rec.added_list.contains(s)) continue;
      add_state_checked(s);
    }
    c.waiting.w[kept++] = s;
  }
  c.waiting.count = kept;
  rec.dropped_list.clear();
  rec.merge_pairs.clear();

  prune_current();

  rec.added_list.clear();
  save_node(node, position, c, 0, 0, nullptr, nullptr);

  // Closing information: the plain states, the odd waiting states (taken
  // out of the waiting area), the sub-network lists and the level.
  WorkList& odd = rec.scratch;
  odd.clear();
  kept = 0;
  for (int32_t i = 0; i < c.waiting.count; ++i) {
    const int32_t s = c.waiting.w[i];
    if (s & 1) {
      odd.push(s);
    } else {
      c.waiting.w[kept++] = s;
    }
  }
  c.waiting.count = kept;
  ClosingCounts counts{c.plain.count < kRecogniserListWords ? c.plain.count : kRecogniserListWords, odd.count,
                       subtargets_before.count, rec.substate_list.count, rec.dropped_list.count,
                       rec.accumulated.count};
  push_search_stream1(c.plain.w, counts.plain * 4);
  push_words(odd);
  push_words(subtargets_before);
  push_words(rec.substate_list);
  push_words(rec.dropped_list);
  push_words(rec.accumulated);
  save_recogniser_state(&counts, static_cast<int32_t>(sizeof counts));
  rec.substate_list.clear();
  rec.accumulated.clear();
  search_state.node_links[0] = 0;  // the children's level has no closing yet

  for (int32_t i = 0; i < c.waiting.count; ++i) {
    if (!n.waiting.contains(c.waiting.w[i])) n.waiting.push(c.waiting.w[i]);
  }
  std::swap(rec.current, rec.next);
  rec.next->clear();
  rec.final_list.clear();
}

void closing_step(int32_t position) {
  StateSet& c = *rec.current;
  StateSet& n = *rec.next;
  // The closed level: its accumulated finals and its last closing.
  rec.inner.assign(rec.accumulated);
  const int32_t inner_link = search_state.node_links[0];

  ClosingCounts counts;
  restore_recogniser_state(&counts, static_cast<int32_t>(sizeof counts));
  pop_words(rec.accumulated, counts.accumulated);
  pop_words(rec.dropped_list, counts.dropped);
  pop_words(rec.substate_list, counts.substates);
  pop_words(rec.subtarget_list, counts.subtargets);
  if (counts.odd_waiting < 0) counts.odd_waiting = 0;
  if (counts.plain < 0) counts.plain = 0;
  rec.scratch.clear();
  pop_words(rec.scratch, counts.odd_waiting);
  for (int32_t i = 0; i < rec.scratch.count; ++i) n.waiting.add_unique(rec.scratch.w[i]);
  {
    const int32_t k = counts.plain < kRecogniserAreaWords ? counts.plain : kRecogniserAreaWords;
    pop_search_stream1(n.plain.w + k, k * 4);
    n.plain.count = k;
  }

  for (int32_t i = 0; i < c.plain.count; ++i) {
    if (c.plain.w[i] & 1) add_state(c.plain.w[i]);
  }
  for (int32_t i = 0; i < c.one_node.count; ++i) {
    if (c.one_node.w[i] & 1) add_state(c.one_node.w[i]);
  }
  int32_t kept = 0;
  for (int32_t i = 0; i < c.waiting.count; ++i) {
    const int32_t s = c.waiting.w[i];
    if (s & 1) {
      if (rec.dropped_list.contains(s)) continue;
      if (rec.substate_list.contains(table_value(unit().state_elements, s))) add_state(s);
    }
    c.waiting.w[kept++] = s;
  }
  c.waiting.count = kept;

  // The closing is linked when it holds finals or its subtree did.
  const bool linked = rec.final_list.count > 0 || rec.inner.count > 0;
  const int32_t level_link = search_state.node_links[0];
  if (linked) {
    save_node(-1, position, c, inner_link, level_link, &rec.inner, &rec.accumulated);
    search_state.node_links[0] = rec.last_saved;
    for (int32_t i = 0; i < rec.final_list.count; ++i) rec.accumulated.add_unique(rec.final_list.w[i]);
    for (int32_t i = 0; i < rec.inner.count; ++i) rec.accumulated.add_unique(rec.inner.w[i]);
  } else {
    save_node(-1, position, c, 0, 0, nullptr, nullptr);
  }

  // Waiting states go on while the sub-network they belong to is entered.
  WorkList& combined = rec.scratch;
  combined.clear();
  for (int32_t i = 0; i < n.waiting.count; ++i) {
    const int32_t s = n.waiting.w[i];
    if (rec.subtarget_list.contains(table_value(unit().state_partners, s))) combined.add_unique(s);
  }
  for (int32_t i = 0; i < c.waiting.count; ++i) {
    const int32_t s = c.waiting.w[i];
    if (!rec.subtarget_list.contains(table_value(unit().state_partners, s))) continue;
    if ((s & 1) == 0) {
      const int32_t back = table_value(unit().state_back_links, s);
      if (back > 0 && (flags_of(back) & kOneNode)) continue;
    }
    combined.add_unique(s);
  }
  n.waiting.clear();
  for (int32_t i = 0; i < combined.count; ++i) n.waiting.push(combined.w[i]);

  std::swap(rec.current, rec.next);
  rec.next->clear();
  rec.final_list.clear();
  rec.merge_pairs.clear();
}

}  // namespace

void recognise_tree_patterns(int32_t start_pos, int32_t* end_pos, int16_t start_count, int16_t* found,
                             const int32_t* start_states, const int32_t* excluded, int16_t excluded_count) {
  *found = 0;
  rec.found = found;
  rec.sets[0].clear();
  rec.sets[1].clear();
  rec.current = &rec.sets[0];
  rec.next = &rec.sets[1];
  for (WorkList* l : {&rec.final_list, &rec.accumulated, &rec.subtarget_list, &rec.substate_list,
                      &rec.dropped_list, &rec.added_list, &rec.merge_pairs, &rec.scratch, &rec.inner}) {
    l->clear();
  }
  rec.excluded_count = 0;
  for (int16_t i = 0; i < excluded_count && excluded != nullptr; ++i) {
    rec.excluded[rec.excluded_count++] = excluded[i];
    const int32_t newest = newest_node_version(excluded[i]);
    if (newest != excluded[i] && rec.excluded_count < 32768) rec.excluded[rec.excluded_count++] = newest;
  }
  std::sort(rec.excluded, rec.excluded + rec.excluded_count);
  if (start_states == nullptr) start_count = 0;
  search_state.node_links[0] = search_state.node_links[1] = 0;
  rec.last_saved = search_state.node_cursor - 1;

  int32_t position = start_pos;
  int32_t depth = 0;
  set_sequence_read_cursor(start_pos);
  *end_pos = start_pos;
  for (;;) {
    read_sequence_value();
    const int32_t value = tree_state.value_register;
    if (value == -1) {
      if (depth == 0) break;  // a closing before any node: nothing to scan
      --depth;
      closing_step(position);
      if (depth == 0) break;
    } else if (value <= 0) {
      break;  // no node: the sequence ends here
    } else {
      ++depth;
      const int32_t node = newest_node_version(value);
      if (is_excluded(node) || is_excluded(value)) {
        rec.current->one_node.clear();
        int32_t skip = 1;
        while (skip > 0 && position < INT32_MAX) {
          ++position;
          read_sequence_value();
          const int32_t v = tree_state.value_register;
          if (v == -1) {
            --skip;
          } else if (v > 0) {
            ++skip;
          } else {
            break;
          }
        }
        if (skip > 0) break;
        --depth;
        if (depth == 0) break;
      } else {
        node_step(node, position, depth, start_states, start_count);
      }
    }
    if (position == INT32_MAX) break;
    ++position;
  }
  *end_pos = position;
  // Balance stack 1 when the subtree did not close inside the sequence.
  while (depth > 0) {
    ClosingCounts counts;
    restore_recogniser_state(&counts, static_cast<int32_t>(sizeof counts));
    const int32_t words = counts.plain + counts.odd_waiting + counts.subtargets + counts.substates +
                          counts.dropped + counts.accumulated;
    int32_t cursor = 0;
    get_search_stream_cursor(kSearchStackKind1, &cursor);
    set_search_stream_cursor(kSearchStackKind1, cursor - words * 4);
    --depth;
  }
  if (condition_cache.row_high < condition_cache.row_counter) condition_cache.row_high = condition_cache.row_counter;
}

void reset_recogniser() { recogniser_config = RecogniserConfig{}; }

}  // namespace korv
