#include "engines/analysis/text_matcher.h"

#include <cstdint>
#include <cstring>

#include "engines/analysis/analysis_variables.h"
#include "engines/analysis/matcher_store.h"
#include "engines/growing_stack.h"
#include "engines/sorted_sets.h"
#include "runtime/app_file.h"
#include "runtime/dictionary.h"
#include "runtime/memory.h"
#include "runtime/run_end.h"
#include "runtime/run_state.h"
#include "units/dictionary_units.h"

namespace korv {

namespace {

struct Alternative {
  int32_t node;
  int32_t entry;  // the set entry taken
  int32_t depth;  // nodes on the path down to `node`
};

struct MatchElement {
  int32_t entry;
  int32_t length;
};

// The stacks of a call, kept from call to call so that their first rooms
// are not made anew each time; every call starts and ends them empty.
struct CallStacks {
  GrowingStack<Alternative, kMatcherAlternatives> stack;
  GrowingStack<MatchElement, kMatcherMatchList> list;  // the found entry, then its chain
  // The window and key buffers, kept as large as the largest call asked
  // for until the matcher store is freed.
  char* window = nullptr;
  int64_t window_room = 0;
  char* key = nullptr;
  int64_t key_room = 0;
};
CallStacks call_stacks;

// A buffer of at least `bytes`, grown (contents not kept) when smaller.
char* buffer_of(char** buffer, int64_t* room, int64_t bytes) {
  if (*buffer == nullptr || *room < bytes) {
    release_memory(*buffer);
    *buffer = allocate_of<char>(bytes);
    *room = *buffer != nullptr ? bytes : 0;
  }
  return *buffer;
}

// One call's working state.
struct Call {
  MatcherState kept;
  int32_t w0 = 0;
  int32_t r0 = 0;
  bool at_start = false;
  bool empty_pieces_allowed = true;
  bool indexed = false;  // the search index serves the current dictionary
  char* window = nullptr;  // w0 + the longer separator
  char* key = nullptr;     // r0 bytes
  int32_t key_length = 0;
  int32_t offset = 0;      // where the next reading's window goes
  uint16_t flags = 0;      // of the next record saved
  int32_t saved = 0;
  MatcherState last;
  GrowingStack<Alternative, kMatcherAlternatives>& stack = call_stacks.stack;
  GrowingStack<MatchElement, kMatcherMatchList>& list = call_stacks.list;
};

[[noreturn]] void no_memory() {
  print_message(kMatcherStoreConfig.out_of_memory_message);
  abort_run(-1);
}

const TextDictionaryView& dict() { return dictionary_units.text; }

// A stack that cannot grow any more: memory is exhausted.
template <typename T, int32_t kInitial>
void push_or_end(GrowingStack<T, kInitial>& stack, const T& item) {
  if (!stack.push(item)) no_memory();
}

int32_t separator_length(int kw) { return keyword_length(kw) > 0 ? keyword_length(kw) : 0; }

// ---- Decision nodes ---------------------------------------------------------------

// The word's set of attribute `variable` masked by set constant `mask`.
ValueSet tested_set(int16_t variable, int16_t mask) {
  ValueSet v = matcher.empty_set;
  if (variable >= 0 && variable < run.step.attribute_count) {
    const AttributeCell* cell = get_matcher_store_cell(matcher.state.word_base + variable);
    if (cell != nullptr && cell->set_ref != 0) {
      const ValueSet* s = get_matcher_store_set(cell->set_ref);
      if (s != nullptr) v = *s;
    }
  }
  const ValueSet* m = dictionary.set_constants.at(mask);
  for (int w = 0; w < 8; ++w) v.words[w] &= m != nullptr ? m->words[w] : 0u;
  return v;
}

// The set entry equal to v among lo .. hi, or -1.
int32_t find_equal_set(const ValueSet& v, int32_t lo, int32_t hi) {
  return find_equal_sorted_set(dict().set_entries, lo, hi, v);
}

// The first set entry from `from` to hi sharing a bit with v, or -1.
int32_t find_intersecting_set(const ValueSet& v, int32_t from, int32_t hi) {
  for (int32_t j = from; j <= hi; ++j) {
    const SortedSetEntry* e = dict().set_entries.at(j);
    if (e == nullptr) return -1;
    if (value_sets_intersect(e->set, v)) return j;
  }
  return -1;
}

// ---- Length groups ----------------------------------------------------------------

// <0, 0, >0 as the entry's first n text bytes are below, equal to or above
// the key's (unsigned); 2 when the text is not in the entry texts.
int compare_entry(const TextEntry& e, int32_t n, const char* key) {
  const int64_t end = static_cast<int64_t>(e.text_offset) + n;
  if (e.text_offset < 0 || end > dict().entry_texts.count) return 2;
  const auto* text = reinterpret_cast<const unsigned char*>(dict().entry_texts.items) +
                     e.text_offset;
  const auto* k = reinterpret_cast<const unsigned char*>(key);
  for (int32_t i = 0; i < n; ++i) {
    if (text[i] != k[i]) return text[i] < k[i] ? -1 : 1;
  }
  return 0;
}

// ---- The search index ----------------------------------------------------------------

// The first bytes of an entry text (at most eight) as one integer whose
// order is the order of those bytes read as unsigned values.
uint64_t packed_prefix(const char* bytes, int32_t n) {
  const int32_t m = n < kIndexedPrefixBytes ? n : kIndexedPrefixBytes;
  uint64_t v = 0;
  for (int32_t i = 0; i < m; ++i) v = v << 8 | static_cast<uint8_t>(bytes[i]);
  return m > 0 ? v << (8 * (kIndexedPrefixBytes - m)) : 0;
}

// A slot of a group's table: the entry's number within the group (-1: an
// empty slot) beside its packed prefix, so that a probe reads one slot.
struct ExactSlot {
  uint64_t prefix;
  int32_t entry;
  int32_t unused;
};

struct SearchIndex {
  // The tables the index was made from: it serves only while they are
  // the current dictionary's.
  const TextEntry* entries = nullptr;
  int32_t entry_count = 0;
  const char* texts = nullptr;
  int32_t text_count = 0;
  const LengthGroup* groups = nullptr;
  int32_t group_count = 0;
  // Per length group, where its entries' prefixes start; -1: not indexed.
  int64_t* group_start = nullptr;
  uint64_t* prefixes = nullptr;
  // Per indexed group, 1 when its texts are strictly increasing: a search
  // of it then ends where any search ends, at the one equal entry or at
  // the key's place, whatever entries it probes on the way.
  uint8_t* strictly_sorted = nullptr;
  // Per strictly sorted group, an open-addressed table of its entries by
  // their text: table_start[g] where its slots start (-1: none),
  // table_mask[g] its slot count less one.
  int64_t* table_start = nullptr;
  int32_t* table_mask = nullptr;
  ExactSlot* table_slots = nullptr;
};

SearchIndex search_index;
bool exact_lookup_enabled = true;

bool index_serves() {
  const SearchIndex& x = search_index;
  const TextDictionaryView& d = dict();
  return x.group_start != nullptr && x.entries == d.text_entries.items &&
         x.entry_count == d.text_entries.count && x.texts == d.entry_texts.items &&
         x.text_count == d.entry_texts.count && x.groups == d.length_groups.items &&
         x.group_count == d.length_groups.count;
}

// A group is indexed when its entries are all in the entry table and all
// their texts of the group's length in the entry texts.
bool group_indexable(const LengthGroup& g) {
  const TextDictionaryView& d = dict();
  if (g.length < 0 || g.first_entry < 0 || g.entry_count < 0 ||
      static_cast<int64_t>(g.first_entry) + g.entry_count > d.text_entries.count) {
    return false;
  }
  for (int32_t i = 0; i < g.entry_count; ++i) {
    const TextEntry& e = d.text_entries.items[g.first_entry + i];
    if (e.text_offset < 0 || static_cast<int64_t>(e.text_offset) + g.length > d.entry_texts.count)
      return false;
  }
  return true;
}

// Entry `mid` of an indexed group of length n against the key, whose
// prefix for this length is key_prefix: as compare_entry.
int compare_indexed(uint64_t prefix, int64_t mid, int32_t n, const char* key, uint64_t key_prefix) {
  if (prefix != key_prefix) return prefix < key_prefix ? -1 : 1;
  if (n <= kIndexedPrefixBytes) return 0;
  const auto* text = reinterpret_cast<const unsigned char*>(search_index.texts) +
                     search_index.entries[mid].text_offset;
  const auto* k = reinterpret_cast<const unsigned char*>(key);
  for (int32_t i = kIndexedPrefixBytes; i < n; ++i) {
    if (text[i] != k[i]) return text[i] < k[i] ? -1 : 1;
  }
  return 0;
}

// The slot of a text of n bytes whose packed prefix is `prefix`: the bytes
// past the prefix are mixed in, then the product's high bits are taken.
uint32_t text_slot_hash(uint64_t prefix, const char* bytes, int32_t n) {
  uint64_t h = prefix;
  for (int32_t i = kIndexedPrefixBytes; i < n; ++i) {
    h = (h ^ static_cast<uint8_t>(bytes[i])) * 0x100000001B3ull;
  }
  h ^= h >> 29;
  h *= 0x9E3779B97F4A7C15ull;
  return static_cast<uint32_t>(h >> 32);
}

// The entry of strictly sorted group g (first entry `first`, length n)
// whose text is the key, by its table; -1 when none is.
int64_t look_up_exact(int32_t g, int64_t first, int32_t n, const char* key, uint64_t key_prefix) {
  const SearchIndex& x = search_index;
  if (x.table_start == nullptr) return -1;
  const int64_t start = x.table_start[g];
  if (start < 0) return -1;
  const uint32_t mask = static_cast<uint32_t>(x.table_mask[g]);
  const ExactSlot* slots = x.table_slots + start;
  for (uint32_t at = text_slot_hash(key_prefix, key, n) & mask;; at = (at + 1) & mask) {
    const ExactSlot& slot = slots[at];
    if (slot.entry < 0) return -1;
    if (slot.prefix == key_prefix &&
        compare_indexed(key_prefix, first + slot.entry, n, key, key_prefix) == 0) {
      return first + slot.entry;
    }
  }
}

// The group of the leaf after `after` (up to `last`) holding entry e, or -1.
int32_t group_holding(int32_t e, int32_t after, int32_t last) {
  for (int32_t g = after + 1; g <= last; ++g) {
    const LengthGroup* lg = dict().length_groups.at(g);
    if (lg == nullptr) return -1;
    if (e >= lg->first_entry && static_cast<int64_t>(e) < static_cast<int64_t>(lg->first_entry) +
                                                               lg->entry_count) {
      return g;
    }
  }
  return -1;
}

// ---- Readings ---------------------------------------------------------------------

void save_reading(Call& c, const TextEntry& e, int32_t piece, int32_t template_base) {
  if (piece < 0 || piece > c.r0) return;
  if (piece == 0 && !c.empty_pieces_allowed) return;
  const int kw = piece < c.r0 ? 68 : 2;
  const int32_t s = separator_length(kw);
  if (c.w0 + s > kWindowBytes) return;
  const int32_t split = c.at_start ? (c.w0 - c.r0) + piece : c.r0 - piece;
  const int32_t source = advance_matcher_top(c.offset, c.w0 + s);

  MatcherState& st = matcher.state;
  st = c.kept;
  st.state_flags = c.flags;
  st.template_base = template_base;
  write_matcher_store_bytes(source, c.w0, c.window);
  st.window_offset = c.offset;
  std::memmove(c.window + split + s, c.window + split, static_cast<size_t>(c.w0 - split));
  std::memcpy(c.window + split, keyword_text(kw), static_cast<size_t>(s));
  st.template_row = e.template_row;
  st.remaining_length = static_cast<int16_t>(c.r0 - piece);
  st.split_length = static_cast<int16_t>(c.kept.split_length + piece);
  st.piece_length = static_cast<int16_t>(piece);
  st.window_length = static_cast<int16_t>(c.w0 + s);
  write_matcher_store_bytes(st.window_offset, c.w0 + s, c.window);

  // A corrupted count of extra rows cannot ask for more rows than the
  // template cells could hold.
  const int32_t extra =
      e.extra_rows < 0 ? 0
                       : (e.extra_rows > dict().entry_cells.count ? dict().entry_cells.count
                                                                  : e.extra_rows);
  for (int32_t r = 0; r <= extra; ++r) {
    save_matcher_state();
    c.last = st;
    ++c.saved;
    matcher.analysis_depth = static_cast<int32_t>(advance_matcher_top(matcher.analysis_depth, 1));
    c.flags &= static_cast<uint16_t>(~(MS_INITIAL | MS_DICTIONARY_FIRST));
    st.state_flags = c.flags;
    // The entry's rows end at its last extra row, and at the largest row
    // number: a corrupted row is not counted past it into negative rows.
    if (r == extra || st.template_row == INT32_MAX) break;
    ++st.template_row;
  }

  read_matcher_store_bytes(source, c.w0, c.window);
  c.offset = source;
}

// The found entry in group g of the leaf, and the shorter entries chained
// to it, saved shortest first.
void save_match(Call& c, const MatcherNode& leaf, int32_t found, int32_t g) {
  c.list.release();
  push_or_end(c.list, {found, dict().length_groups.at(g)->length});
  const TextEntry* e = dict().text_entries.at(found);
  int32_t next = e != nullptr ? e->next_entry : 0;
  int32_t at = g;
  // Each chained entry lies in a later group of the leaf: the chain ends
  // within the leaf's groups.
  while (next != 0) {
    at = group_holding(next, at, leaf.hi);
    if (at < 0) break;
    push_or_end(c.list, {next, dict().length_groups.at(at)->length});
    const TextEntry* chained = dict().text_entries.at(next);
    next = chained != nullptr ? chained->next_entry : 0;
  }
  // Shortest first: the list is taken from its end.
  while (!c.list.empty()) {
    const MatchElement m = c.list.top();
    c.list.pop();
    const TextEntry* entry = dict().text_entries.at(m.entry);
    if (entry != nullptr) save_reading(c, *entry, m.length, leaf.template_base);
  }
}

// Searches the leaf's groups, longest first, and saves the readings of the
// first entry found.
void search_leaf(Call& c, const MatcherNode& leaf) {
  int32_t g = leaf.lo;
  for (; g <= leaf.hi; ++g) {
    const LengthGroup* lg = dict().length_groups.at(g);
    if (lg == nullptr) return;
    if (lg->length >= 0 && lg->length <= c.r0) break;
  }
  if (g > leaf.hi) return;
  c.key_length = dict().length_groups.at(g)->length;
  for (int32_t k = 0; k < c.key_length; ++k) {
    c.key[k] = c.at_start ? c.window[c.w0 - c.r0 + k] : c.window[c.r0 - 1 - k];
  }

  const LengthGroup* first_group = dict().length_groups.at(g);
  int64_t lo = first_group->first_entry;
  int64_t hi = static_cast<int64_t>(first_group->first_entry) + first_group->entry_count - 1;
  for (; g <= leaf.hi; ++g) {
    const LengthGroup* lg = dict().length_groups.at(g);
    if (lg == nullptr) return;
    const int64_t first = lg->first_entry;
    const int64_t last = first + lg->entry_count - 1;
    if (lo < first) lo = first;
    if (hi > last) hi = last;
    const int32_t n = lg->length;
    const LengthGroup* after = g < leaf.hi ? dict().length_groups.at(g + 1) : nullptr;
    if (n < 0 || n > c.key_length) {
      // Not a group the key can be compared with: the next one is searched whole.
      if (after == nullptr) return;
      lo = after->first_entry;
      hi = static_cast<int64_t>(after->first_entry) + after->entry_count - 1;
      continue;
    }
    bool unreadable = false;
    const uint64_t* prefixes = nullptr;
    uint64_t key_prefix = 0;
    if (c.indexed && search_index.group_start[g] >= 0) {
      prefixes = search_index.prefixes + search_index.group_start[g];
      key_prefix = packed_prefix(c.key, n);
    }
    // A strictly sorted group: the key's place by halving without a branch
    // on the way (the way is not predictable), then the entry there.
    if (prefixes != nullptr && search_index.strictly_sorted[g] != 0 && lo <= hi) {
      // The key's own entry, when the group holds it within the bounds, is
      // where the halving ends; otherwise the halving finds the key's place.
      if (exact_lookup_enabled) {
        const int64_t e = look_up_exact(g, first, n, c.key, key_prefix);
        if (e >= lo && e <= hi) {
          save_match(c, leaf, static_cast<int32_t>(e), g);
          return;
        }
      }
      auto below_key = [&](int64_t i) {
        const uint64_t prefix = prefixes[i - first];
        if (prefix != key_prefix) return prefix < key_prefix;
        return compare_indexed(prefix, i, n, c.key, key_prefix) < 0;
      };
      int64_t base = lo;
      for (int64_t len = hi - lo + 1; len > 1;) {
        const int64_t half = len / 2;
        base = below_key(base + half - 1) ? base + half : base;
        len -= half;
      }
      const int64_t place = below_key(base) ? base + 1 : base;
      if (place <= hi &&
          compare_indexed(prefixes[place - first], place, n, c.key, key_prefix) == 0) {
        save_match(c, leaf, static_cast<int32_t>(place), g);
        return;
      }
      lo = place;
      hi = place - 1;
      prefixes = nullptr;  // searched
    }
    // With the index: the same probes, the way on taken without a branch
    // (the key's place among the entries is not predictable).
    while (prefixes != nullptr && lo <= hi) {
      const int64_t mid = (lo + hi) / 2;
      const uint64_t prefix = prefixes[mid - first];
      int cmp = prefix < key_prefix ? -1 : 1;
      if (prefix == key_prefix) [[unlikely]] {
        cmp = compare_indexed(prefix, mid, n, c.key, key_prefix);
        if (cmp == 0) {
          save_match(c, leaf, static_cast<int32_t>(mid), g);
          return;
        }
      }
      const bool up = cmp < 0;
      lo = up ? mid + 1 : lo;
      hi = up ? hi : mid - 1;
    }
    while (prefixes == nullptr && lo <= hi) {
      const int64_t mid = (lo + hi) / 2;
      const TextEntry* e = dict().text_entries.at(mid);
      const int cmp = e != nullptr ? compare_entry(*e, n, c.key) : 2;
      if (cmp == 0) {
        save_match(c, leaf, static_cast<int32_t>(mid), g);
        return;
      }
      if (cmp == 2) {
        unreadable = true;
        break;
      }
      if (cmp < 0) {
        lo = mid + 1;
      } else {
        hi = mid - 1;
      }
    }
    if (after == nullptr) return;
    const int64_t next_first = after->first_entry;
    const int64_t next_last = next_first + after->entry_count - 1;
    const TextEntry* below = hi >= first && !unreadable ? dict().text_entries.at(hi) : nullptr;
    const TextEntry* above = lo <= last && !unreadable ? dict().text_entries.at(lo) : nullptr;
    lo = below != nullptr ? below->cascade_position : next_first;
    hi = above != nullptr ? above->cascade_position : next_last;
  }
}

// ---- The decision walk -------------------------------------------------------------

void walk(Call& c) {
  const int32_t node_count = dict().nodes.count;
  int32_t i = 1;
  int32_t depth = 1;
  for (;;) {
    // Down from node i until a leaf or a dead end.
    for (;;) {
      const MatcherNode* node = depth <= node_count ? dict().nodes.at(i) : nullptr;
      if (node == nullptr) break;
      if (node->kind == MATCHER_LEAF) {
        search_leaf(c, *node);
        break;
      }
      const ValueSet v = tested_set(node->variable, node->mask);
      int32_t j;
      if (node->kind == MATCHER_EQUAL_SET) {
        j = find_equal_set(v, node->lo, node->hi);
      } else {
        j = find_intersecting_set(v, node->lo, node->hi);
        if (j >= 0) push_or_end(c.stack, {i, j, depth});
      }
      if (j < 0) break;
      i = dict().set_entries.at(j)->next;
      ++depth;
    }
    // Back to the latest decision with set entries left.
    bool resumed = false;
    while (!resumed && !c.stack.empty()) {
      Alternative& a = c.stack.top();
      const MatcherNode* node = dict().nodes.at(a.node);
      const int32_t j =
          find_intersecting_set(tested_set(node->variable, node->mask), a.entry + 1, node->hi);
      if (j < 0) {
        c.stack.pop();
        continue;
      }
      a.entry = j;
      i = dict().set_entries.at(j)->next;
      depth = a.depth + 1;
      resumed = true;
    }
    if (!resumed) return;
  }
}

}  // namespace

int32_t match_text_dictionary() {
  call_stacks.stack.release();
  call_stacks.list.release();
  Call c;
  c.kept = matcher.state;
  c.w0 = c.kept.window_length;
  c.r0 = c.kept.remaining_length;
  if (c.w0 < 0 || c.r0 < 0 || c.r0 > c.w0) return 0;
  c.at_start = analysis_context.pieces_at_start != 0;
  c.flags = c.kept.state_flags;
  c.offset = c.kept.window_offset;
  c.indexed = index_serves();
  // A state whose last piece was empty gets no further empty piece: with
  // nothing split off, the same text would be matched again and again.
  c.empty_pieces_allowed = !(c.kept.piece_length == 0 && c.w0 > c.r0);
  const int32_t separator = separator_length(2) > separator_length(68) ? separator_length(2)
                                                                       : separator_length(68);
  CallStacks& b = call_stacks;
  c.window = buffer_of(&b.window, &b.window_room, static_cast<int64_t>(c.w0) + separator + 1);
  c.key = buffer_of(&b.key, &b.key_room, static_cast<int64_t>(c.r0) + 1);
  if (c.window == nullptr || c.key == nullptr) no_memory();
  read_matcher_store_bytes(c.kept.window_offset, c.w0, c.window);

  walk(c);

  matcher.state = c.saved > 0 ? c.last : c.kept;
  call_stacks.stack.release();
  call_stacks.list.release();
  return c.saved;
}

bool prepare_text_matcher_index() {
  forget_text_matcher_index();
  const TextDictionaryView& d = dict();
  const int32_t groups = d.length_groups.count;
  if (groups <= 0 || d.length_groups.items == nullptr) return true;
  int64_t* starts = allocate_of<int64_t>(groups);
  if (starts == nullptr) return false;
  // Overlapping groups of a made-up dictionary could ask for more than
  // every entry a few times over: those past that stay unindexed.
  const int64_t most = 4 * static_cast<int64_t>(d.text_entries.count) + 1024;
  int64_t total = 0;
  for (int32_t g = 0; g < groups; ++g) {
    const LengthGroup& lg = d.length_groups.items[g];
    starts[g] = -1;
    if (total + lg.entry_count <= most && group_indexable(lg)) {
      starts[g] = total;
      total += lg.entry_count;
    }
  }
  uint64_t* prefixes = allocate_of<uint64_t>(total > 0 ? total : 1);
  if (prefixes == nullptr) {
    release_memory(starts);
    return false;
  }
  uint8_t* strict = allocate_of<uint8_t>(groups);
  if (strict == nullptr) {
    release_memory(starts);
    release_memory(prefixes);
    return false;
  }
  for (int32_t g = 0; g < groups; ++g) {
    const LengthGroup& lg = d.length_groups.items[g];
    strict[g] = 0;
    if (starts[g] < 0) continue;
    for (int32_t i = 0; i < lg.entry_count; ++i) {
      const TextEntry& e = d.text_entries.items[lg.first_entry + i];
      prefixes[starts[g] + i] = packed_prefix(d.entry_texts.items + e.text_offset, lg.length);
    }
    strict[g] = 1;
    for (int32_t i = 1; i < lg.entry_count && strict[g] != 0; ++i) {
      const TextEntry& a = d.text_entries.items[lg.first_entry + i - 1];
      const TextEntry& b = d.text_entries.items[lg.first_entry + i];
      const auto* x = reinterpret_cast<const unsigned char*>(d.entry_texts.items) + a.text_offset;
      const auto* y = reinterpret_cast<const unsigned char*>(d.entry_texts.items) + b.text_offset;
      int32_t k = 0;
      while (k < lg.length && x[k] == y[k]) ++k;
      if (k == lg.length || x[k] > y[k]) strict[g] = 0;
    }
  }
  // The tables of the strictly sorted groups, each at most half full. When
  // there is no memory for them the groups are searched by halving alone.
  int64_t* table_start = allocate_of<int64_t>(groups);
  int32_t* table_mask = allocate_of<int32_t>(groups);
  int64_t slots_total = 0;
  if (table_start != nullptr && table_mask != nullptr) {
    for (int32_t g = 0; g < groups; ++g) {
      const LengthGroup& lg = d.length_groups.items[g];
      table_start[g] = -1;
      table_mask[g] = 0;
      if (strict[g] == 0 || lg.entry_count <= 0 || lg.entry_count > (1 << 28)) continue;
      int64_t room = 2;
      while (room < static_cast<int64_t>(lg.entry_count) + lg.entry_count / 2) room *= 2;
      table_start[g] = slots_total;
      table_mask[g] = static_cast<int32_t>(room - 1);
      slots_total += room;
    }
  }
  ExactSlot* table_slots = slots_total > 0 ? allocate_of<ExactSlot>(slots_total) : nullptr;
  if (table_slots == nullptr) {
    release_memory(table_start);
    release_memory(table_mask);
    table_start = nullptr;
    table_mask = nullptr;
  } else {
    for (int64_t i = 0; i < slots_total; ++i) table_slots[i] = ExactSlot{0, -1, 0};
    for (int32_t g = 0; g < groups; ++g) {
      if (table_start[g] < 0) continue;
      const LengthGroup& lg = d.length_groups.items[g];
      ExactSlot* slots = table_slots + table_start[g];
      const auto mask = static_cast<uint32_t>(table_mask[g]);
      for (int32_t i = 0; i < lg.entry_count; ++i) {
        const TextEntry& e = d.text_entries.items[lg.first_entry + i];
        const uint64_t prefix = prefixes[starts[g] + i];
        uint32_t at =
            text_slot_hash(prefix, d.entry_texts.items + e.text_offset, lg.length) & mask;
        while (slots[at].entry >= 0) at = (at + 1) & mask;
        slots[at] = ExactSlot{prefix, i, 0};
      }
    }
  }
  SearchIndex& x = search_index;
  x.table_start = table_start;
  x.table_mask = table_mask;
  x.table_slots = table_slots;
  x.entries = d.text_entries.items;
  x.entry_count = d.text_entries.count;
  x.texts = d.entry_texts.items;
  x.text_count = d.entry_texts.count;
  x.groups = d.length_groups.items;
  x.group_count = groups;
  x.group_start = starts;
  x.prefixes = prefixes;
  x.strictly_sorted = strict;
  return true;
}

void set_text_matcher_exact_lookup(bool enabled) { exact_lookup_enabled = enabled; }

int32_t text_matcher_indexed_groups() {
  if (!index_serves()) return 0;
  int32_t n = 0;
  for (int32_t g = 0; g < search_index.group_count; ++g) {
    n += search_index.group_start[g] >= 0 && search_index.groups[g].entry_count > 0;
  }
  return n;
}

void forget_text_matcher_index() {
  release_memory(call_stacks.window);
  release_memory(call_stacks.key);
  call_stacks.window = call_stacks.key = nullptr;
  call_stacks.window_room = call_stacks.key_room = 0;
  release_memory(search_index.group_start);
  release_memory(search_index.prefixes);
  release_memory(search_index.strictly_sorted);
  release_memory(search_index.table_start);
  release_memory(search_index.table_mask);
  release_memory(search_index.table_slots);
  search_index = SearchIndex{};
}

}  // namespace korv
