#include "engines/tree_grammar/recogniser.h"

#include <algorithm>

#include "engines/condition_cache.h"
#include "engines/tree_grammar/search_store.h"
#include "engines/tree_grammar/tree_rule_lists.h"
#include "forest/nodes.h"
#include "forest/tree_store.h"
#include "interpreter/rule_lists.h"
#include "runtime/app_file.h"
#include "runtime/run_end.h"
#include "runtime/text_numbers.h"
#include "units/tree_grammar_unit.h"

namespace korv {

RecogniserConfig recogniser_config;

namespace {

constexpr uint16_t kEntersSubNetwork = 0x20;
constexpr uint16_t kStaysAtClosing = 0x40;
constexpr uint16_t kOneNode = 0x80;
constexpr uint16_t kTargetIsList = 0x4000;
constexpr uint16_t kTargetIsFinal = 0x8000;
constexpr uint16_t kKeptWaiting = 0x4800;  // state_flags2

// A network that needs more states or list words at one position than the
// recogniser holds cannot be recognised faithfully: the run stops, as for
// any unit the step cannot run.
[[noreturn]] void network_too_large() {
  print_message(MSG_UNIT_MISSING);
  abort_run(-1);
}

// A counted list of words with a fixed capacity.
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
    if (count >= N) network_too_large();
    w[count++] = v;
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

// Area entries e > 0 are states; e <= 0 names the continuation list at
// word -e of the matching list area: {state, count of value lists, length
// of the entry in words, value lists {n, n values}...}.
struct StateSet {
  Area plain;
  Area lists;
  Area one_node;
  Area waiting;
  Area waiting_lists;
  void clear() {
    plain.clear();
    lists.clear();
    one_node.clear();
    waiting.clear();
    waiting_lists.clear();
  }
};

// The closing information of a node, pushed on stack 1 after its lists
// (each list's words, then nothing: the counts travel here).
struct ClosingCounts {
  int32_t plain = 0;
  int32_t lists = 0;
  int32_t odd_waiting = 0;
  int32_t odd_lists = 0;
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
  WorkList merge_pairs;    // (state, value) words of state lists merged into the plain area
  WorkList waiting_pairs;  // the same for the waiting area
  WorkList scratch;
  Words<2 * kRecogniserAreaWords> node_states;  // a set's plain and one-node states
  WorkList values;
  WorkList with_list;
  WorkList consumed;
  Area tmp_states;
  Area tmp_lists;
  Area odd_lists;
  WorkList inner;        // the closed level's accumulated finals
  // The excluded nodes and their newest versions: two words per entry of
  // the caller's list, whose count is an int16.
  int32_t excluded[2 * 32768];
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

// ---- Continuation lists ----------------------------------------------------------

// Whether the entry at word off of the list area is whole: length >= 3 and
// inside the area.
bool entry_ok(const Area& lists, int32_t off) {
  if (off < 0 || off + 3 > lists.count) return false;
  const int32_t length = lists.w[off + 2];
  return length >= 3 && length <= lists.count - off;
}

// The state of area entry e.
int32_t entry_state(const Area& lists, int32_t e) {
  if (e > 0) return e;
  return e > INT32_MIN && entry_ok(lists, -e) ? lists.w[-e] : 0;
}

int32_t entry_count(const Area& lists, int32_t e) { return e <= 0 && entry_ok(lists, -e) ? lists.w[-e + 1] : 0; }

int32_t max_count(int32_t s) { return table_value(unit().state_max_counts, s); }

// Copies the entry at word off of `from` to the end of `to`; *ref := its
// reference there. False when it is not whole or does not fit.
bool copy_entry(const Area& from, int32_t off, Area& to, int32_t* ref) {
  if (!entry_ok(from, off)) return false;
  const int32_t length = from.w[off + 2];
  if (length > kRecogniserAreaWords - to.count) network_too_large();
  *ref = -to.count;
  for (int32_t i = 0; i < length; ++i) to.w[to.count++] = from.w[off + i];
  return true;
}

// Adds the value list (n values) to the entry at word off of the list area,
// which is its last entry, unless an equal value list is there already.
void merge_match_lists(Area& lists, int32_t off, const int32_t* values, int32_t n) {
  if (!entry_ok(lists, off) || off + lists.w[off + 2] != lists.count || n < 0) return;
  const int32_t end = off + lists.w[off + 2];
  for (int32_t at = off + 3; at < end; at += 1 + lists.w[at]) {
    const int32_t k = lists.w[at];
    if (k < 0 || at + 1 + k > end) break;
    bool equal = k == n;
    for (int32_t i = 0; equal && i < n; ++i) equal = lists.w[at + 1 + i] == values[i];
    if (equal) return;
  }
  if (n + 1 > kRecogniserAreaWords - lists.count) network_too_large();
  lists.w[lists.count++] = n;
  for (int32_t i = 0; i < n; ++i) lists.w[lists.count++] = values[i];
  lists.w[off + 1] += 1;
  lists.w[off + 2] += n + 1;
}


// The values of the pairs for state st, without duplicates, in rec.values.
void gather_values(const WorkList& pairs, int32_t st) {
  rec.values.clear();
  for (int32_t i = 0; i + 1 < pairs.count; i += 2) {
    if (pairs.w[i] == st) rec.values.add_unique(pairs.w[i + 1]);
  }
}

// Rebuilds the continuation lists of an area after merges: every list kept
// gets the values of its state's pairs as a new value list while its count
// is below the state's maximum; a state with pairs and no list gets one,
// which takes the place of the plain state.
void collect_state_lists(Area& states, Area& lists, WorkList& pairs) {
  Area& out = rec.tmp_lists;
  out.clear();
  rec.with_list.clear();
  int32_t kept = 0;
  for (int32_t i = 0; i < states.count; ++i) {
    const int32_t e = states.w[i];
    if (e > 0) {
      states.w[kept++] = e;
      continue;
    }
    int32_t ref = 0;
    if (e == INT32_MIN || !copy_entry(lists, -e, out, &ref)) continue;  // a list that cannot be kept
    states.w[kept++] = ref;
    const int32_t st = out.w[-ref];
    rec.with_list.add_unique(st);
    if (out.w[-ref + 1] < max_count(st)) {
      gather_values(pairs, st);
      if (rec.values.count > 0) merge_match_lists(out, -ref, rec.values.w, rec.values.count);
    }
  }
  states.count = kept;
  for (int32_t i = 0; i + 1 < pairs.count; i += 2) {
    const int32_t st = pairs.w[i];
    if (st <= 0 || rec.with_list.contains(st)) continue;
    rec.with_list.push(st);
    gather_values(pairs, st);
    const int32_t n = rec.values.count;
    if (n + 4 > kRecogniserAreaWords - out.count) network_too_large();
    const int32_t ref = -out.count;
    out.w[out.count++] = st;
    out.w[out.count++] = n > 0 ? 1 : 0;
    out.w[out.count++] = n + 4;
    out.w[out.count++] = n;
    for (int32_t k = 0; k < n; ++k) out.w[out.count++] = rec.values.w[k];
    int32_t at = 0;
    while (at < states.count && states.w[at] != st) ++at;
    if (at < states.count) {
      states.w[at] = ref;
    } else {
      states.push(ref);
    }
  }
  lists.assign(out);
  pairs.clear();
}

// Puts target t of state s (flags f) into the next set; `unique` keeps
// plain states absent before (and records them in added_list).
void put_target(int32_t t, uint16_t f, bool unique) {
  StateSet& n = *rec.next;
  if (f & kTargetIsList) {
    Area& into = (f & kEntersSubNetwork) ? n.waiting : n.plain;
    WorkList& pairs = (f & kEntersSubNetwork) ? rec.waiting_pairs : rec.merge_pairs;
    int32_t set_count = into.count;
    int32_t pair_count = pairs.count;
    if (!merge_grammar_state_list(t, &set_count, &pair_count, into.w, pairs.w, kRecogniserAreaWords,
                                  kRecogniserListWords) &&
        (set_count >= kRecogniserAreaWords || pair_count >= kRecogniserListWords)) {
      network_too_large();
    }
    if (!(f & kEntersSubNetwork)) {
      for (int32_t i = into.count; i < set_count; ++i) rec.added_list.add_unique(into.w[i]);
    }
    into.count = set_count;
    pairs.count = pair_count & ~1;  // whole pairs only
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
  if (t <= 0) return;  // no state is numbered 0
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
  auto& states = rec.node_states;
  states.clear();
  for (int32_t i = 0; i < set.plain.count; ++i) states.push(set.plain.w[i]);
  for (int32_t i = 0; i < set.one_node.count; ++i) states.push(set.one_node.w[i]);
  SearchNodeContent c;
  c.lists[NODE_STATES] = states.w;
  c.counts[NODE_STATES] = states.count;
  c.lists[NODE_CONTINUATIONS] = set.lists.w;
  c.counts[NODE_CONTINUATIONS] = set.lists.count;
  c.lists[NODE_WAITING] = set.waiting.w;
  c.counts[NODE_WAITING] = set.waiting.count;
  c.lists[NODE_WAITING_LISTS] = set.waiting_lists.w;
  c.counts[NODE_WAITING_LISTS] = set.waiting_lists.count;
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
// the node are dropped (list references with their lists).
void prune_current() {
  StateSet& c = *rec.current;
  int32_t kept = 0;
  for (int32_t i = 0; i < c.plain.count; ++i) {
    const int32_t e = c.plain.w[i];
    if (cached_condition(table_value(unit().state_conditions, entry_state(c.lists, e)))) c.plain.w[kept++] = e;
  }
  c.plain.count = kept;
  kept = 0;
  for (int32_t i = 0; i < c.waiting.count; ++i) {
    const int32_t e = c.waiting.w[i];
    const int32_t s = entry_state(c.waiting_lists, e);
    if (e > 0 && (s & 1) != 0 && (table_value(unit().state_flags2, s) & kKeptWaiting) == 0) {
      const int32_t back = table_value(unit().state_back_links, s);
      if (back > 0 && (flags_of(back) & kOneNode)) continue;
    }
    if (!cached_condition(table_value(unit().state_conditions, s))) {
      const int32_t d = (s & 1) != 0 ? s : table_value(unit().state_close_states, s);
      if (!rec.added_list.contains(d)) rec.dropped_list.add_unique(d);
      continue;
    }
    c.waiting.w[kept++] = e;
  }
  c.waiting.count = kept;
}

// Whether area entry e moves on: a state, or a list whose count reached
// its state's maximum.
bool ready(const Area& lists, int32_t e) {
  return e > 0 || entry_count(lists, e) >= max_count(entry_state(lists, e));
}

// Appends entry e of (area, lists) to (to, to_lists); plain states only when
// absent.
void carry_entry(int32_t e, const Area& lists, Area& to, Area& to_lists) {
  if (e > 0) {
    to.add_unique(e);
    return;
  }
  int32_t ref = 0;
  if (e > INT32_MIN && copy_entry(lists, -e, to_lists, &ref)) to.push(ref);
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
    const int32_t e = c.plain.w[i];
    const int32_t s = entry_state(c.lists, e);
    if (s > 0 && (s & 1) == 0 && ready(c.lists, e)) add_state_checked(s);
  }
  int32_t kept = 0;
  for (int32_t i = 0; i < c.waiting.count; ++i) {
    const int32_t e = c.waiting.w[i];
    const int32_t s = entry_state(c.waiting_lists, e);
    if (s > 0 && (s & 1) == 0) {
      if (e > 0 && rec.dropped_list.contains(s) && !rec.added_list.contains(s)) continue;
      if (ready(c.waiting_lists, e)) add_state_checked(s);
    }
    c.waiting.w[kept++] = e;
  }
  c.waiting.count = kept;
  rec.dropped_list.clear();
  collect_state_lists(n.plain, n.lists, rec.merge_pairs);
  collect_state_lists(n.waiting, n.waiting_lists, rec.waiting_pairs);

  prune_current();

  rec.added_list.clear();
  save_node(node, position, c, 0, 0, nullptr, nullptr);

  // Closing information: the plain states and their lists, the odd waiting
  // states (taken out of the waiting area, with their lists), the
  // sub-network lists and the level.
  Area& odd = rec.tmp_states;
  odd.clear();
  rec.odd_lists.clear();
  kept = 0;
  for (int32_t i = 0; i < c.waiting.count; ++i) {
    const int32_t e = c.waiting.w[i];
    if (entry_state(c.waiting_lists, e) & 1) {
      carry_entry(e, c.waiting_lists, odd, rec.odd_lists);
    } else {
      c.waiting.w[kept++] = e;
    }
  }
  c.waiting.count = kept;
  ClosingCounts counts{c.plain.count,          c.lists.count,         odd.count,
                       rec.odd_lists.count,    subtargets_before.count, rec.substate_list.count,
                       rec.dropped_list.count, rec.accumulated.count};
  push_words(c.plain);
  push_words(c.lists);
  push_words(odd);
  push_words(rec.odd_lists);
  push_words(subtargets_before);
  push_words(rec.substate_list);
  push_words(rec.dropped_list);
  push_words(rec.accumulated);
  save_recogniser_state(&counts, static_cast<int32_t>(sizeof counts));
  rec.substate_list.clear();
  rec.accumulated.clear();
  search_state.node_links[0] = 0;  // the children's level has no closing yet

  for (int32_t i = 0; i < c.waiting.count; ++i) carry_entry(c.waiting.w[i], c.waiting_lists, n.waiting, n.waiting_lists);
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
  pop_words(rec.odd_lists, counts.odd_lists);
  pop_words(rec.tmp_states, counts.odd_waiting);
  pop_words(n.lists, counts.lists);
  pop_words(n.plain, counts.plain);
  for (int32_t i = 0; i < rec.tmp_states.count; ++i) {
    carry_entry(rec.tmp_states.w[i], rec.odd_lists, n.waiting, n.waiting_lists);
  }

  for (int32_t i = 0; i < c.plain.count; ++i) {
    const int32_t e = c.plain.w[i];
    const int32_t s = entry_state(c.lists, e);
    if (s > 0 && (s & 1) && ready(c.lists, e)) add_state(s);
  }
  for (int32_t i = 0; i < c.one_node.count; ++i) {
    if (c.one_node.w[i] & 1) add_state(c.one_node.w[i]);
  }
  int32_t kept = 0;
  for (int32_t i = 0; i < c.waiting.count; ++i) {
    const int32_t e = c.waiting.w[i];
    const int32_t s = entry_state(c.waiting_lists, e);
    if (s & 1) {
      if (rec.dropped_list.contains(s)) continue;
      if (rec.substate_list.contains(table_value(unit().state_elements, s)) && ready(c.waiting_lists, e)) {
        add_state(s);
      }
    }
    c.waiting.w[kept++] = e;
  }
  c.waiting.count = kept;
  collect_state_lists(n.plain, n.lists, rec.merge_pairs);
  collect_state_lists(n.waiting, n.waiting_lists, rec.waiting_pairs);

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
  // A list of the next set takes over the value lists of the current set's
  // list for the same state, up to the state's maximum.
  Area& states = rec.tmp_states;
  Area& lists = rec.odd_lists;
  states.clear();
  lists.clear();
  rec.consumed.clear();
  const auto entered = [](int32_t s) { return rec.subtarget_list.contains(table_value(unit().state_partners, s)); };
  for (int32_t i = 0; i < n.waiting.count; ++i) {
    const int32_t e = n.waiting.w[i];
    const int32_t s = entry_state(n.waiting_lists, e);
    if (s <= 0 || !entered(s)) continue;
    const int32_t before = states.count;
    carry_entry(e, n.waiting_lists, states, lists);
    if (e > 0 || states.count == before) continue;
    const int32_t off = -states.w[states.count - 1];
    for (int32_t j = 0; j < c.waiting.count; ++j) {
      const int32_t o = c.waiting.w[j];
      if (o > 0 || rec.consumed.contains(j) || entry_state(c.waiting_lists, o) != s) continue;
      rec.consumed.push(j);
      const int32_t end = -o + c.waiting_lists.w[-o + 2];
      for (int32_t at = -o + 3; at < end && lists.w[off + 1] < max_count(s); at += 1 + c.waiting_lists.w[at]) {
        const int32_t k = c.waiting_lists.w[at];
        if (k < 0 || at + 1 + k > end) break;
        merge_match_lists(lists, off, c.waiting_lists.w + at + 1, k);
      }
    }
  }
  for (int32_t j = 0; j < c.waiting.count; ++j) {
    const int32_t e = c.waiting.w[j];
    const int32_t s = entry_state(c.waiting_lists, e);
    if (s <= 0 || rec.consumed.contains(j) || !entered(s)) continue;
    if (e > 0 && (s & 1) == 0) {
      const int32_t back = table_value(unit().state_back_links, s);
      if (back > 0 && (flags_of(back) & kOneNode)) continue;
    }
    carry_entry(e, c.waiting_lists, states, lists);
  }
  n.waiting.assign(states);
  n.waiting_lists.assign(lists);

  std::swap(rec.current, rec.next);
  rec.next->clear();
  rec.final_list.clear();
  rec.merge_pairs.clear();
  rec.waiting_pairs.clear();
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
                      &rec.dropped_list, &rec.added_list, &rec.merge_pairs, &rec.waiting_pairs, &rec.scratch,
                      &rec.inner}) {
    l->clear();
  }
  rec.excluded_count = 0;
  for (int16_t i = 0; i < excluded_count && excluded != nullptr; ++i) {
    rec.excluded[rec.excluded_count++] = excluded[i];
    const int32_t newest = newest_node_version(excluded[i]);
    if (newest != excluded[i]) rec.excluded[rec.excluded_count++] = newest;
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
    const int64_t words = static_cast<int64_t>(counts.plain) + counts.lists + counts.odd_waiting +
                          counts.odd_lists + counts.subtargets + counts.substates + counts.dropped +
                          counts.accumulated;
    int32_t cursor = 0;
    get_search_stream_cursor(kSearchStackKind1, &cursor);
    set_search_stream_cursor(kSearchStackKind1, static_cast<int32_t>(cursor - words * 4 > 0 ? cursor - words * 4 : 0));
    --depth;
  }
  if (condition_cache.row_high < condition_cache.row_counter) condition_cache.row_high = condition_cache.row_counter;
}

void reset_recogniser() { recogniser_config = RecogniserConfig{}; }

}  // namespace korv
