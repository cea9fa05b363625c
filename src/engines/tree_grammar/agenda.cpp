#include "engines/tree_grammar/agenda.h"

#include <climits>
#include <cstring>

#include "engines/tree_grammar/match_selection.h"
#include "engines/tree_grammar/search_store.h"
#include "runtime/app_file.h"
#include "runtime/run_end.h"
#include "units/tree_grammar_unit.h"

namespace korv {

AgendaState agenda;

namespace {

AgendaState& ag = agenda;

constexpr int16_t kMsgSearchStoreExhausted = 184;
constexpr int32_t kElementWords = 3;  // an output element is kept as {node, depth, position}

AgendaCandidate load_candidate(int32_t i) {
  AgendaCandidate c;
  std::memcpy(&c, agenda_candidate_address(i), sizeof c);
  return c;
}

void store_candidate(int32_t i, const AgendaCandidate& c) {
  std::memcpy(agenda_candidate_address(i), &c, sizeof c);
}

// Restores the match record that lies below stack-2 position `position`
// into the selection's rewrite copy; the stack-2 cursor is left as it was.
int32_t restore_match_at(int32_t position) {
  int32_t saved = 0;
  get_search_stream_cursor(kSearchStackKind2, &saved);
  set_search_stream_cursor(kSearchStackKind2, position);
  const int32_t item = position > 0 ? restore_tree_match_rows() : 0;
  set_search_stream_cursor(kSearchStackKind2, saved);
  return item;
}

// Where the restored match starts on tree t; a match without rows there
// sorts behind every match that has some.
int32_t match_start_on(int16_t t) {
  const MatchCopy& m = selection.rewrite;
  if (t < 0 || t >= kAgendaTrees || m.header.row_count[t] <= 0) return INT32_MAX;
  return m.rows[t][0].start;
}

bool less_than(const AgendaCandidate& a, const AgendaCandidate& b) {
  return a.key != b.key ? a.key < b.key : a.creation < b.creation;
}

void heap_sort(int32_t base, int32_t count) {
  for (int32_t p = count / 2; p >= 0; --p) sift_down_candidate_heap(p, count, base);
  for (int32_t n = count - 1; n > 0; --n) {
    const AgendaCandidate root = load_candidate(base);
    store_candidate(base, load_candidate(base + n));
    store_candidate(base + n, root);
    sift_down_candidate_heap(0, n, base);
  }
}

// Words of the candidates above the stack-1 cursor: rows and output elements.
int32_t reserve_words(int32_t n) {
  const int64_t end = static_cast<int64_t>(ag.word_cursor) + n;
  if (end * 4 > INT32_MAX) {
    print_message(kMsgSearchStoreExhausted);
    abort_run(-1);
  }
  const int32_t at = ag.word_cursor;
  ag.word_cursor = static_cast<int32_t>(end);
  return at;
}

void write_words(int32_t at, const int32_t* words, int32_t n) {
  if (n > 0) write_search_stack(kSearchStackKind1, at * 4, n * 4, words);
}

void read_words(int32_t at, int32_t* words, int32_t n) {
  if (n > 0) read_search_stack(kSearchStackKind1, at * 4, n * 4, words);
}

int32_t row_count_of(const AgendaBlock& b, int t) {
  const int32_t n = b.row_counts[t];
  return n < 0 ? 0 : (n > kAgendaRows ? kAgendaRows : n);
}

void clear_elements() {
  for (VarDesc& e : ag.elements) e = VarDesc{0, 0, 0};
  ag.highest_element = -1;
}

// Makes candidate i current: its match record into the rewrite copy and,
// for a match, its block and output elements.
void load_current(int32_t i) {
  ag.current = i;
  const AgendaCandidate c = load_candidate(i);
  const int32_t item = restore_match_at(c.match_position);
  ag.has_item = item != 0 && c.block.item != 0;
  clear_elements();
  if (!ag.has_item) return;
  ag.block = c.block;
  const int32_t highest = c.highest_element < kAgendaRows ? c.highest_element : kAgendaRows - 1;
  if (highest >= 0) {
    int32_t words[kAgendaRows * kElementWords];
    read_words(c.elements_position, words, (highest + 1) * kElementWords);
    for (int32_t e = 0; e <= highest; ++e) {
      ag.elements[e] = VarDesc{words[kElementWords * e], words[kElementWords * e + 1], words[kElementWords * e + 2]};
    }
    ag.highest_element = highest;
  }
}

// The candidates of the rewrite's first tree: one per match record on
// stack 2, newest first, then the end candidate; the records stay on the
// stack.
void build_candidates(int16_t t) {
  ag.built = 1;
  ag.count = 0;
  int32_t stack1 = 0;
  get_search_stream_cursor(kSearchStackKind1, &stack1);
  ag.word_base = (stack1 + 3) / 4;
  ag.word_cursor = ag.word_base;
  int32_t saved = 0, stack3 = 0;
  get_search_stream_cursor(kSearchStackKind2, &saved);
  get_search_stream_cursor(kSearchStackKind3, &stack3);
  for (int32_t i = 0;; ++i) {
    int32_t position = 0;
    get_search_stream_cursor(kSearchStackKind2, &position);
    const int32_t item = position > 0 ? restore_tree_match_rows() : 0;
    AgendaCandidate c;
    c.match_position = position;
    c.creation = i;
    if (item == 0) {
      c.key = INT32_MAX;
      store_candidate(i, c);
      ag.count = i;
      break;
    }
    const RuleItem* ri = tree_grammar_unit.rule_items.at(item);
    c.block.item = item;
    c.block.operand_program = ri != nullptr ? ri->operand_program : 0;
    c.block.mark = static_cast<int32_t>(static_cast<int64_t>(stack3) + i > INT32_MAX ? INT32_MAX : stack3 + i);
    c.key = match_start_on(t);
    store_candidate(i, c);
  }
  set_search_stream_cursor(kSearchStackKind2, saved);
  heap_sort(0, ag.count);
  ag.heap_base = 0;
}

}  // namespace

void reset_agenda_state() { agenda = AgendaState{}; }

void reset_agenda() {
  ag.built = 0;
  ag.lowest_tree = kAgendaTrees;
  ag.heap_base = 0;
  ag.first_for_programs = 0;
  ag.current = 0;
  ag.has_item = false;
}

void sift_down_candidate_heap(int32_t position, int32_t count, int32_t base) {
  int32_t i = position;
  for (;;) {
    const int64_t left = 2 * static_cast<int64_t>(i) + 1;
    if (left >= count) return;
    int32_t child = static_cast<int32_t>(left);
    AgendaCandidate larger = load_candidate(base + child);
    if (left + 1 < count) {
      const AgendaCandidate right = load_candidate(base + child + 1);
      if (!less_than(right, larger)) {
        larger = right;
        ++child;
      }
    }
    const AgendaCandidate here = load_candidate(base + i);
    if (less_than(larger, here)) return;
    store_candidate(base + i, larger);
    store_candidate(base + child, here);
    i = child;
  }
}

void sort_level_candidates(int16_t tree) {
  if (tree == 0 || ag.built == 0) {
    build_candidates(tree);
  } else if (ag.count < 2) {
    ag.heap_base = 0;
  } else {
    // Copies of the first heap, in its current order, linked to their
    // originals; the end candidate's copy stays unlinked.
    const int32_t base = ag.count + 1;
    for (int32_t k = 0; k <= ag.count; ++k) {
      AgendaCandidate c = load_candidate(k);
      if (c.link == -1 && k < ag.count) c.link = k;
      restore_match_at(c.match_position);
      c.key = k < ag.count ? match_start_on(tree) : INT32_MAX;
      store_candidate(base + k, c);
    }
    heap_sort(base, ag.count);
    ag.heap_base = base;
  }
  load_current(ag.heap_base);
}

void note_agenda_output(int16_t tree) {
  if (tree < ag.lowest_tree) {
    ag.lowest_tree = tree;
    ag.first_for_programs = ag.heap_base;
  }
}

void update_agenda_node(int16_t tree) {
  if (ag.has_item && tree >= 0 && tree < kAgendaTrees) {
    AgendaCandidate c = load_candidate(ag.current);
    const int32_t rows = row_count_of(ag.block, tree);
    const int32_t rows_at = reserve_words(rows);
    write_words(rows_at, ag.rows[tree], rows);
    const int32_t elements = ag.highest_element + 1;
    const int32_t elements_at = reserve_words(elements * kElementWords);
    for (int32_t e = 0; e < elements; ++e) {
      const int32_t words[kElementWords] = {ag.elements[e].handle, ag.elements[e].aux, ag.elements[e].sequence_pos};
      write_words(elements_at + kElementWords * e, words, kElementWords);
    }
    c.row_positions[tree] = rows_at;
    c.elements_position = elements_at;
    c.highest_element = ag.highest_element;
    c.block = ag.block;
    store_candidate(ag.current, c);
    // The original of a copy gets everything too: the next tree's copies
    // are made from the originals and must find this tree's output there.
    if (c.link >= 0) {
      AgendaCandidate o = load_candidate(c.link);
      o.row_positions[tree] = rows_at;
      o.elements_position = elements_at;
      o.highest_element = ag.highest_element;
      o.block = ag.block;
      store_candidate(c.link, o);
    }
  }
  load_current(ag.current + 1);
}

void mark_agenda() {
  if (ag.lowest_tree >= kAgendaTrees) ag.first_for_programs = ag.heap_base;
}

void advance_agenda() {
  const int32_t last = 2 * ag.count + 1;
  for (int32_t i = ag.first_for_programs; i <= last; ++i) {
    const AgendaCandidate c = load_candidate(i);
    if (restore_match_at(c.match_position) == 0 || c.block.item == 0) break;
    ag.block = c.block;
    for (int t = 0; t < kAgendaTrees; ++t) {
      const int32_t n = row_count_of(c.block, t);
      read_words(c.row_positions[t], ag.rows[t], n);
      for (int32_t r = n; r < kAgendaRows; ++r) ag.rows[t][r] = -1;
    }
    save_agenda();
  }
}

void save_agenda() {
  for (int t = 0; t < kAgendaTrees; ++t) {
    const int32_t n = row_count_of(ag.block, t);
    if (n > 0) push_search_stream3(ag.rows[t], n * 4);
  }
  AgendaBlock pushed = ag.block;
  for (int t = 0; t < kAgendaTrees; ++t) pushed.row_counts[t] = static_cast<int16_t>(row_count_of(ag.block, t));
  push_search_stream3(&pushed, static_cast<int32_t>(sizeof pushed));
  get_search_stream_cursor(kSearchStackKind3, &ag.block.mark);
}

int32_t restore_agenda() {
  AgendaBlock b;
  int32_t cursor = 0;
  get_search_stream_cursor(kSearchStackKind3, &cursor);
  if (cursor >= static_cast<int32_t>(sizeof b)) {
    pop_search_stream3(&b + 1, static_cast<int32_t>(sizeof b));
  } else {
    set_search_stream_cursor(kSearchStackKind3, 0);
  }
  bool fits = true;
  for (int16_t n : b.row_counts) fits = fits && n >= 0 && n <= kAgendaRows;
  if (!fits) b = AgendaBlock{};
  for (int t = kAgendaTrees - 1; t >= 0; --t) {
    const int32_t n = b.row_counts[t];
    if (n > 0) pop_search_stream3(ag.rows[t] + n, n * 4);
    for (int32_t r = n; r < kAgendaRows; ++r) ag.rows[t][r] = -1;
  }
  ag.block = b;
  return b.item;
}

void discard_agenda_blocks(void (*each)()) {
  for (;;) {
    int32_t cursor = 0;
    get_search_stream_cursor(kSearchStackKind3, &cursor);
    if (cursor <= 0 || restore_agenda() == 0) return;
    if (each != nullptr) each();
  }
}

}  // namespace korv
