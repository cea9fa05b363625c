#include "engines/dictionary_walk.h"

#include <cstring>

#include "engines/text_copy.h"
#include "forest/nodes.h"
#include "interpreter/interpreter.h"
#include "runtime/app_file.h"
#include "runtime/dictionary.h"
#include "runtime/memory.h"
#include "runtime/run_end.h"

namespace korv {

namespace {

const ValueSet kNoSet = {};

// ---- Tables -------------------------------------------------------------------------

// Node numbers start at 1; node 0 is the table's unused first element.
const DecisionNode* node_at(const Search& s, int64_t n) {
  return n >= 1 ? s.view->nodes.at(n) : nullptr;
}

// The node's key-entry range cut to the table.
void entry_range(const Search& s, const DecisionNode& n, int64_t* lo, int64_t* hi) {
  *lo = n.lo < 0 ? 0 : n.lo;
  *hi = n.hi < s.view->key_entries.count - 1 ? n.hi : s.view->key_entries.count - 1;
}

// The low 16 bits of word 1, signed: the child node of a child kind.
int32_t child_of(const DictionaryKeyEntry& e) {
  return static_cast<int16_t>(static_cast<uint32_t>(e.word1) & 0xFFFFu);
}

bool is_number_kind(uint16_t kind) {
  return kind == 64 || kind == 65 || kind == DN_NUMBER_FLOAT || kind == DN_NUMBER_DOUBLE;
}

// The 256-bit set of a set key: key unit `unit`, four little-endian 64-bit
// words, word 0 holding bits 0-63. A unit outside the table is empty.
struct Key256 {
  uint64_t w[4];
};

Key256 key_of_set(const ValueSet& v) {
  Key256 k;
  for (int i = 0; i < 4; ++i) {
    k.w[i] = static_cast<uint64_t>(v.words[2 * i]) |
             (static_cast<uint64_t>(v.words[2 * i + 1]) << 32);
  }
  return k;
}

Key256 key_of_unit(const Search& s, int32_t unit) {
  Key256 k = {};
  const DictionaryKeyUnit* u = s.view->key_units.at(unit);
  if (u == nullptr) return k;
  for (int i = 0; i < 4; ++i) {
    uint64_t w = 0;
    for (int b = 7; b >= 0; --b) w = (w << 8) | u->bytes[8 * i + b];
    k.w[i] = w;
  }
  return k;
}

int compare_keys(const Key256& a, const Key256& b) {
  for (int i = 0; i < 4; ++i) {
    if (a.w[i] != b.w[i]) return a.w[i] < b.w[i] ? -1 : 1;
  }
  return 0;
}

// ---- Keys -----------------------------------------------------------------------------

bool is_text_kind(const Search& s, uint16_t kind) {
  return kind == DN_TEXT || kind == DN_TEXT_CHILD || (kind == DN_TEXT_CONDITION && s.text_conditions);
}

// V := the key variable's set AND the node's mask (a mask outside the set
// constants masks everything away, as the interpreter's masks do).
Key256 set_key(const Search& s, const DecisionNode& n) {
  const ValueSet* v = s.get_set(s.key_handle, n.variable);
  const ValueSet* m = dictionary.set_constants.at(n.mask);
  ValueSet key = {};
  if (v != nullptr && m != nullptr) {
    for (int i = 0; i < 8; ++i) key.words[i] = v->words[i] & m->words[i];
  }
  return key_of_set(key);
}

// Reads the key variable's text into the search's key buffer. False when
// the buffer cannot be had.
bool read_key_text(Search& s, const DecisionNode& n) {
  if (s.key_text == nullptr) {
    const int64_t capacity = static_cast<int64_t>(text_capacity_bytes()) + 64;
    s.key_text = allocate_of<char>(capacity);
    if (s.key_text == nullptr) return false;
    s.key_capacity = static_cast<int32_t>(capacity);
  }
  int length = 0;
  s.read_text(s.key_handle, n.variable, &length, s.key_text);
  s.key_length = length < 0 ? 0 : (length > s.key_capacity ? s.key_capacity : length);
  return true;
}

// ---- Comparisons ----------------------------------------------------------------------

// Byte j of the text that starts at key unit `first_unit`.
uint8_t text_byte(const Search& s, int32_t first_unit, int64_t j) {
  const DictionaryKeyUnit* u = s.view->key_units.at(static_cast<int64_t>(first_unit) + j / 32);
  return u != nullptr ? u->bytes[j % 32] : 0;
}

// Entry text E against the key text K: < 0 when E orders before K, 0 when
// E matches (equal, or begun by K under DN_PREFIX), > 0 after. The text is
// cut where the key units end.
int compare_text(const Search& s, const DictionaryKeyEntry& e, bool prefix) {
  const DictionaryTextKey* t = s.view->text_keys.at(e.key);
  int64_t length = 0;
  int32_t first_unit = 0;
  if (t != nullptr && t->length > 0 && t->first_unit >= 0) {
    first_unit = t->first_unit;
    const int64_t held = (static_cast<int64_t>(s.view->key_units.count) - first_unit) * 32;
    length = t->length < held ? t->length : (held > 0 ? held : 0);
  }
  const int64_t k = s.key_length;
  const int64_t common = length < k ? length : k;
  for (int64_t j = 0; j < common; ++j) {
    const uint8_t eb = text_byte(s, first_unit, j);
    const uint8_t kb = static_cast<uint8_t>(s.key_text[j]);
    if (eb != kb) return eb < kb ? -1 : 1;
  }
  if (length == k || (prefix && k < length)) return 0;
  return length < k ? -1 : 1;
}

enum class Compare { kText, kMaskedSet, kExactSet };

struct Comparison {
  Compare how;
  bool prefix = false;
  Key256 key = {};
  Key256 mask = {};
};

int compare_entry(const Search& s, const Comparison& c, const DictionaryKeyEntry& e) {
  if (c.how == Compare::kText) return compare_text(s, e, c.prefix);
  Key256 t = key_of_unit(s, e.key);
  if (c.how == Compare::kMaskedSet) {
    for (int i = 0; i < 4; ++i) t.w[i] &= c.mask.w[i];
  }
  return compare_keys(t, c.key);
}

Comparison comparison_for(Search& s, const DecisionNode& n, bool* usable) {
  Comparison c;
  *usable = true;
  if (is_text_kind(s, n.kind)) {
    c.how = Compare::kText;
    c.prefix = n.mask == DN_PREFIX;
    *usable = read_key_text(s, n);
    return c;
  }
  c.how = n.kind == DN_SET_EXACT ? Compare::kExactSet : Compare::kMaskedSet;
  c.key = set_key(s, n);
  const ValueSet* m = dictionary.set_constants.at(n.mask);
  c.mask = key_of_set(m != nullptr ? *m : kNoSet);
  return c;
}

// Binary search of the node's range. True on a match: *first is the first
// matching entry, and with want_last *last the last one, both within the
// bounds the search had narrowed to when it matched.
bool find_matches(const Search& s, const DecisionNode& n, const Comparison& c, bool want_last,
                  int64_t* first, int64_t* last) {
  int64_t lo, hi;
  entry_range(s, n, &lo, &hi);
  auto cmp = [&](int64_t i) { return compare_entry(s, c, *s.view->key_entries.at(i)); };
  while (lo <= hi) {
    const int64_t mid = (lo + hi) / 2;
    const int r = cmp(mid);
    if (r == 0) {
      int64_t f = mid;
      while (f - 1 >= lo && cmp(f - 1) == 0) --f;
      int64_t l = f;
      if (want_last) {
        while (l + 1 <= hi && cmp(l + 1) == 0) ++l;
      }
      *first = f;
      *last = l;
      return true;
    }
    if (r < 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return false;
}

// The first entry from `from` to the node's hi whose set shares a bit with
// V; -1 when none does.
int64_t scan_from(const Search& s, const DecisionNode& n, const Key256& v, int64_t from) {
  int64_t lo, hi;
  entry_range(s, n, &lo, &hi);
  if (from < lo) from = lo;
  for (int64_t i = from; i <= hi; ++i) {
    const Key256 t = key_of_unit(s, s.view->key_entries.at(i)->key);
    for (int w = 0; w < 4; ++w) {
      if ((t.w[w] & v.w[w]) != 0) return i;
    }
  }
  return -1;
}

// ---- Results ----------------------------------------------------------------------------

void single_result(Search& s, int32_t first, int32_t count) {
  s.has_result = true;
  s.first = first;
  s.count = count;
  s.done = true;
}

bool run_condition(Search& s, int32_t pc) {
  RunFrame frame;
  return run_code_nested(s.condition_desc, 1, &frame, s.condition_ops, pc) != 0;
}

// Runs the condition list from entry c. Single-result members and the
// generation search: the first true condition's (first, count), or the
// terminator's own with code 0, is the list's result. The index query: every
// condition that holds gives a result, the terminator none.
void run_condition_list(Search& s, int64_t c) {
  for (;; ++c) {
    if (++s.steps > kMaxWalkSteps) return;
    const DictionaryResultEntry* e = s.view->result_entries.at(c);
    if (e == nullptr) return;
    if (e->condition_pc < 1) {
      if (e->condition_pc != 0 || s.member == SEARCH_QUERY) return;
      if (s.all_matches) {
        s.emit(s, e->word1);
      } else {
        single_result(s, e->word1, e->word2);
      }
      return;
    }
    if (!run_condition(s, e->condition_pc)) continue;
    if (s.member == SEARCH_QUERY) {
      s.emit(s, e->word1);
      continue;
    }
    if (s.all_matches) {
      s.emit(s, e->word1);
    } else {
      single_result(s, e->word1, e->word2);
    }
    return;
  }
}

// ---- Ranking ----------------------------------------------------------------------------

// The ranked value of the entry: its procedure list runs with the entry
// variables, then dictionary variable rank_variable is read as the number
// node's kind says.
double rank_value(Search& s, const DictionaryKeyEntry& e) {
  dictionary_search.current_entry_row = e.word1;
  if (s.rank_procedures >= 1) {
    run_supplied_rule_list(s.rank_procedures, entry_variable_table, kEntryVariableCount,
                           get_tree_dictionary_entry, &entry_condition_ops, &entry_action_ops);
  }
  ValueSet v = {};
  const ValueSet* held = s.view->entry_sets.at(static_cast<int64_t>(s.rank_variable) + 1);
  if (held != nullptr) v = *held;
  if (s.rank_shift != 0) shift_value_set(v.words, s.rank_shift);
  uint8_t bytes[32];
  std::memcpy(bytes, v.words, sizeof bytes);
  if (s.rank_kind == DN_NUMBER_FLOAT) {
    float f;
    std::memcpy(&f, bytes, sizeof f);
    return f;
  }
  if (s.rank_kind == DN_NUMBER_DOUBLE) {
    double d;
    std::memcpy(&d, bytes, sizeof d);
    return d;
  }
  int32_t i;
  std::memcpy(&i, bytes, sizeof i);
  return i;
}

// The tree lookup keeps the first best entry: a later one replaces it only
// when strictly better in the node's order (any order but 0 and 1 keeps the
// first).
void rank_for_lookup(Search& s, int64_t lo, int64_t hi) {
  const DictionaryKeyEntry* best = nullptr;
  double best_value = 0;
  for (int64_t i = lo; i <= hi; ++i) {
    const DictionaryKeyEntry* e = s.view->key_entries.at(i);
    if (e == nullptr) continue;
    const DictionaryKeyEntry entry = *e;
    const double v = rank_value(s, entry);
    if (best == nullptr || (s.rank_order == 0 && v < best_value) ||
        (s.rank_order == 1 && v > best_value)) {
      best = e;
      best_value = v;
    }
  }
  if (best != nullptr) single_result(s, best->word1, best->word2);
}

struct RankedEntry {
  double value;
  int32_t row;
};

// The index query keeps the best max(best_count, 1) entries in order, each
// new one placed before the entries of equal value.
void rank_for_query(Search& s, int64_t lo, int64_t hi) {
  if (lo > hi) return;
  int32_t capacity = s.best_count > 1 ? s.best_count : 1;
  if (capacity > kRankingListCapacity) capacity = kRankingListCapacity;
  RankedEntry* list = allocate_of<RankedEntry>(capacity);
  if (list == nullptr) return;
  int32_t size = 0;
  const bool ascending = s.rank_order == 0;
  for (int64_t i = lo; i <= hi; ++i) {
    const DictionaryKeyEntry* e = s.view->key_entries.at(i);
    if (e == nullptr) continue;
    const DictionaryKeyEntry entry = *e;
    const double v = rank_value(s, entry);
    int32_t a = 0, b = size;  // first place whose value is not better than v
    while (a < b) {
      const int32_t m = a + (b - a) / 2;
      const bool before = ascending ? list[m].value < v : list[m].value > v;
      if (before) {
        a = m + 1;
      } else {
        b = m;
      }
    }
    if (size == capacity) {
      if (a >= size) continue;
      --size;
    }
    std::memmove(&list[a + 1], &list[a], static_cast<size_t>(size - a) * sizeof(RankedEntry));
    list[a] = RankedEntry{v, entry.word1};
    ++size;
  }
  for (int32_t i = 0; i < size; ++i) s.emit(s, list[i].row);
  release_memory(list);
}

void rank_range(Search& s, int64_t lo, int64_t hi) {
  if (s.member == SEARCH_QUERY) {
    rank_for_query(s, lo, hi);
  } else {
    rank_for_lookup(s, lo, hi);
  }
}

// ---- Node visits --------------------------------------------------------------------------

enum class Visit { kGo, kBack };

// The leaf after a number node.
void apply_leaf_rule(Search& s, const DecisionNode& leaf) {
  switch (s.member) {
    case SEARCH_ANALYSIS: {
      const DictionaryKeyEntry* e = leaf.lo >= 0 ? s.view->key_entries.at(leaf.lo) : nullptr;
      if (e != nullptr) single_result(s, e->word1, e->word2);
      break;
    }
    case SEARCH_TREE:
    case SEARCH_QUERY: {
      int64_t lo, hi;
      entry_range(s, leaf, &lo, &hi);
      rank_range(s, lo, hi);
      break;
    }
    default:
      break;
  }
}

Visit visit_number_node(Search& s, const DecisionNode& n, int32_t* next) {
  if (s.member == SEARCH_ANALYSIS) s.forwarded = true;
  if (s.member == SEARCH_TREE || s.member == SEARCH_QUERY) {
    s.ranking = true;
    s.rank_variable = n.variable;
    s.rank_shift = n.shift;
    s.rank_order = n.lo;
    s.rank_procedures = n.first;
    s.rank_kind = n.kind;
  }
  const DecisionNode* after = node_at(s, n.next);
  if (after == nullptr) return Visit::kBack;
  if (after->kind == DN_END) {
    apply_leaf_rule(s, *after);
    return Visit::kBack;
  }
  *next = n.next;
  return Visit::kGo;
}

// DN_TEXT, DN_SET and the condition kinds.
Visit visit_result_node(Search& s, const DecisionNode& n, bool condition) {
  bool usable = false;
  const Comparison c = comparison_for(s, n, &usable);
  if (!usable) return Visit::kBack;
  if (c.how == Compare::kText && s.empty_key_backtracks && s.key_length == 0) return Visit::kBack;
  const bool rank = s.ranking;
  int64_t first = 0, last = 0;
  if (find_matches(s, n, c, s.all_matches || rank, &first, &last)) {
    if (rank) {
      rank_range(s, first, last);
      return Visit::kBack;
    }
    if (!s.all_matches) last = first;
    for (int64_t i = first; i <= last && !s.done; ++i) {
      const DictionaryKeyEntry e = *s.view->key_entries.at(i);
      if (condition && s.forwarded) {
        single_result(s, e.word1, e.word2);
      } else if (condition) {
        run_condition_list(s, e.word1);
        if (!s.all_matches) s.done = true;  // a condition list ends a single search
      } else if (s.all_matches) {
        s.emit(s, e.word1);
      } else {
        single_result(s, e.word1, e.word2);
      }
    }
    return Visit::kBack;
  }
  if (n.first >= 1) {
    if (condition) {
      run_condition_list(s, n.first);
      if (!s.all_matches) s.done = true;
    } else if (s.all_matches) {
      s.emit(s, n.first);
    } else {
      single_result(s, n.first, n.count);
    }
  }
  return Visit::kBack;
}

// DN_TEXT_CHILD, DN_SET_EXACT.
Visit visit_child_node(Search& s, const DecisionNode& n, int32_t* next) {
  bool usable = false;
  const Comparison c = comparison_for(s, n, &usable);
  int64_t first = 0, last = 0;
  if (usable && find_matches(s, n, c, false, &first, &last)) {
    *next = child_of(*s.view->key_entries.at(first));
    return Visit::kGo;
  }
  if (n.next > 0) {
    *next = n.next;
    return Visit::kGo;
  }
  return Visit::kBack;
}

Visit visit_scan_node(Search& s, const DecisionNode& n, int32_t number, int32_t* next) {
  const Key256 v = set_key(s, n);
  const int64_t chosen = scan_from(s, n, v, n.lo);
  if (chosen >= 0) {
    if (!s.pending.push(PendingScan{number, static_cast<int32_t>(chosen)})) {
      print_message(s.out_of_memory_message);
      abort_run(-1);
    }
    *next = child_of(*s.view->key_entries.at(chosen));
    return Visit::kGo;
  }
  if (n.next > 0) {
    *next = n.next;
    return Visit::kGo;
  }
  return Visit::kBack;
}

Visit visit(Search& s, const DecisionNode& n, int32_t number, int32_t* next) {
  if (is_number_kind(n.kind)) return visit_number_node(s, n, next);
  switch (n.kind) {
    case DN_TEXT:
    case DN_SET:
      return visit_result_node(s, n, false);
    case DN_SET_CONDITION:
      return visit_result_node(s, n, true);
    case DN_TEXT_CHILD:
    case DN_SET_EXACT:
      return visit_child_node(s, n, next);
    case DN_TEXT_CONDITION:
      if (s.text_conditions) return visit_result_node(s, n, true);
      return visit_scan_node(s, n, number, next);
    default:
      return visit_scan_node(s, n, number, next);
  }
}

// Takes the next choice of the innermost pending scan, or goes on at its
// next node, unwinding scans that have no choice left. False when nothing
// is left to try.
bool backtrack(Search& s, int32_t* current) {
  while (!s.pending.empty()) {
    if (++s.steps > kMaxWalkSteps) return false;
    PendingScan& top = s.pending.top();
    const DecisionNode* n = node_at(s, top.node);
    if (n == nullptr) {
      s.pending.pop();
      continue;
    }
    const int64_t p = static_cast<int64_t>(top.position) + 1;
    if (p <= n->hi) {
      const int64_t chosen = scan_from(s, *n, set_key(s, *n), p);
      if (chosen >= 0) {
        top.position = static_cast<int32_t>(chosen);
        *current = child_of(*s.view->key_entries.at(chosen));
        return true;
      }
    }
    s.pending.pop();
    if (n->next > 0) {
      *current = n->next;
      return true;
    }
  }
  return false;
}

}  // namespace

void run_decision_walk(Search& s) {
  const DecisionNode* root = node_at(s, 1);
  if (root != nullptr && root->kind != DN_END) {
    int32_t current = 1;
    while (!s.done) {
      const DecisionNode* n = node_at(s, current);
      bool go = n != nullptr && ++s.steps <= kMaxWalkSteps;
      if (go) {
        const DecisionNode node = *n;
        go = visit(s, node, current, &current) == Visit::kGo;
      }
      if (s.done || s.steps > kMaxWalkSteps) break;
      if (!go && !backtrack(s, &current)) break;
    }
  }
  release_memory(s.key_text);
  s.key_text = nullptr;
  s.pending.release();
}

bool search_allowed(int16_t member, int32_t key) {
  const DictionarySearchState& d = dictionary_search;
  if (d.depth >= kMaxNestedSearches) return false;
  for (int i = 0; i < d.depth; ++i) {
    if (d.active_member[i] == member && d.active_key[i] == key) return false;
  }
  return true;
}

bool enter_search(int16_t member, int32_t key) {
  DictionarySearchState& d = dictionary_search;
  if (d.depth < 0) d.depth = 0;
  if (!search_allowed(member, key)) return false;
  d.active_member[d.depth] = member;
  d.active_key[d.depth] = key;
  ++d.depth;
  return true;
}

void leave_search() {
  if (dictionary_search.depth > 0) --dictionary_search.depth;
}

}  // namespace korv
