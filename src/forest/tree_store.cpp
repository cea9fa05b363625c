#include "forest/tree_store.h"

#include <cstring>

#include "forest/key_table.h"
#include "forest/nodes.h"
#include "forest/tree_lookup_cache.h"

namespace korv {

ConditionRowHook forget_condition_row = nullptr;

PagedStore tree_store{kTreeStoreConfig};
TreeStoreState tree_state;

namespace {

static_assert(kSequenceWriteLayout.first_slot + kSequenceWriteLayout.slot_count == kNodeRecordLayout.first_slot);
static_assert(kNodeRecordLayout.first_slot + kNodeRecordLayout.slot_count == kTreeSetLayout.first_slot);
static_assert(kTreeSetLayout.first_slot + kTreeSetLayout.slot_count == kStringChunkLayout.first_slot);
static_assert(kStringChunkLayout.first_slot + kStringChunkLayout.slot_count == kTextHeapSlot);
static_assert(kKeyBytesSlot + 1 == kTreeStoreConfig.slot_count);

// The one page buffer through which the relayout's movers copy.
alignas(16) uint8_t move_buffer[kTreeStorePageBytes];

int32_t advanced(int32_t position, int64_t by) {
  return static_cast<int32_t>(static_cast<int64_t>(position) + by);
}

// Sequence kinds are 0-15; any other kind is held as -1, which the mapper
// serves from its scratch page, so it can never alias a record kind.
int16_t sequence_kind(int16_t kind) { return kind >= 0 && kind < kSequenceKinds ? kind : -1; }

int32_t* write_entry(int32_t q) {
  return reinterpret_cast<int32_t*>(tree_store.item_address(kSequenceWriteLayout, tree_state.write_kind, q));
}

void empty_slots_of(const KindLayout& layout) {
  empty_paged_store_slots(tree_store, layout.first_slot, layout.slot_count);
}

// Page number of sequence entry q as the accessors compute it (negative for
// a negative q).
int32_t sequence_page(int32_t q) {
  return static_cast<int32_t>(static_cast<uint32_t>(q) / kSequencePerPage) | (q & INT32_MIN);
}

// Copies count entries between two sequence sides a page piece at a time
// (each piece ends where the source or the destination page ends). When
// both sides are the same sequence and the destination overlaps the source
// from above, the pieces go from the top down, so no entry is overwritten
// before it is read; a copy towards lower positions goes upwards.
void copy_entries(const KindLayout& src_layout, int16_t src_kind, int32_t from, const KindLayout& dst_layout,
                  int16_t dst_kind, int32_t to, int32_t count) {
  if (count <= 0) return;
  const bool downwards = src_kind == dst_kind && src_kind >= 0 && to > from &&
                         static_cast<int64_t>(to) < static_cast<int64_t>(from) + count;
  int64_t remaining = count;
  while (remaining > 0) {
    int32_t s, d;
    int64_t piece;
    if (downwards) {
      const int32_t s_last = advanced(from, remaining - 1);
      const int32_t d_last = advanced(to, remaining - 1);
      const int64_t s_room = static_cast<uint32_t>(s_last) % kSequencePerPage + 1;
      const int64_t d_room = static_cast<uint32_t>(d_last) % kSequencePerPage + 1;
      piece = remaining < s_room ? remaining : s_room;
      if (d_room < piece) piece = d_room;
      s = advanced(s_last, 1 - piece);
      d = advanced(d_last, 1 - piece);
    } else {
      s = advanced(from, count - remaining);
      d = advanced(to, count - remaining);
      const int64_t s_room = kSequencePerPage - static_cast<uint32_t>(s) % kSequencePerPage;
      const int64_t d_room = kSequencePerPage - static_cast<uint32_t>(d) % kSequencePerPage;
      piece = remaining < s_room ? remaining : s_room;
      if (d_room < piece) piece = d_room;
    }
    // The two sides use different slot ranges, so both addresses hold.
    const uint8_t* src = tree_store.item_address(src_layout, src_kind, s);
    uint8_t* dst = tree_store.item_address(dst_layout, dst_kind, d);
    std::memmove(dst, src, static_cast<size_t>(piece) * sizeof(int32_t));
    remaining -= piece;
  }
}

// Address of whole page `page` of a kind; pages outside int32 are served
// from the scratch page like negative ones.
uint8_t* kind_page(const KindLayout& layout, int64_t page) {
  const int32_t p = page >= 0 && page <= INT32_MAX ? static_cast<int32_t>(page) : -1;
  const auto slot = static_cast<int16_t>(layout.first_slot + static_cast<uint32_t>(p) % layout.slot_count);
  return tree_store.page_address(p, slot, layout.kind);
}

// Copies pages from / per-page .. to / per-page + 1 to the pages from
// base / per-page on. A destination that overlaps the source from above is
// copied from the last page down; otherwise pages go upwards, which is right
// for the usual move towards lower pages.
void move_pages(const KindLayout& layout, int32_t from, int32_t to, int32_t base, bool zero_after) {
  const int64_t first = from / layout.per_page;
  const int64_t last = to / layout.per_page + 1;
  const int64_t target = base / layout.per_page;
  if (last < first) return;
  const int64_t count = last - first + 1;
  const bool downwards = target > first && target <= last;
  for (int64_t k = 0; k < count; ++k) {
    const int64_t i = downwards ? count - 1 - k : k;
    if (first + i == target + i) continue;
    std::memcpy(move_buffer, kind_page(layout, first + i), sizeof move_buffer);
    std::memcpy(kind_page(layout, target + i), move_buffer, sizeof move_buffer);
  }
  if (zero_after) {
    for (int64_t p = target + count; p <= last; ++p) std::memset(kind_page(layout, p), 0, sizeof move_buffer);
  }
}

}  // namespace

uint8_t* map_tree_store_page(int32_t page, int16_t slot, int16_t kind) { return tree_store.map_page(page, slot, kind); }

int32_t init_tree_store() {
  init_paged_store(tree_store);
  tree_state.read_kind = 0;
  tree_lookup.tree_lookup_cache_fill = -1;
  tree_lookup.tree_lookup_cache_rotation = -1;
  // The text heap starts empty, also when the forest is reloaded from its
  // dump, which does not carry the input text.
  tree_state.text_heap_size = 0;
  tree_state.text_heap_chars = 0;
  key_table.key_byte_top = 0;
  key_table.key_count = 0;
  key_table.key_cursor = 0;
  tree_state.tree_empty_set = ValueSet{};
  return 1;
}

void free_tree_store() { free_paged_store(tree_store); }

void reset_tree_store() {
  free_tree_store();
  tree_state = TreeStoreState{};
}

void clear_node_records(int32_t first, int32_t count) {
  static_assert(sizeof(NodeRecord) == kNodeRecordLayout.item_size);
  int64_t n = first;
  const int64_t end = static_cast<int64_t>(first) + (count > 0 ? count : 0);
  while (n < end) {
    if (n < 0) {  // served by the scratch page, one by one
      put_node_record(static_cast<int32_t>(n), 0, 0, 0);
      ++n;
      continue;
    }
    const int64_t room = kNodeRecordsPerPage - n % kNodeRecordsPerPage;
    const int64_t piece = end - n < room ? end - n : room;
    std::memset(get_node_record(static_cast<int32_t>(n)), 0, static_cast<size_t>(piece) * sizeof(NodeRecord));
    n += piece;
  }
}

void read_tree_chunks(int32_t c, int32_t n, char* dst) {
  if (n <= 0) return;
  if (c < 0) {
    std::memset(dst, 0, static_cast<size_t>(n));
    return;
  }
  int64_t chunk = c;
  for (int64_t done = 0; done < n; done += kStringChunkBytes, ++chunk) {
    const int64_t piece = n - done < kStringChunkBytes ? n - done : kStringChunkBytes;
    const uint8_t* page = kind_page(kStringChunkLayout, chunk / kStringChunksPerPage);
    std::memcpy(dst + done, page + (chunk % kStringChunksPerPage) * kStringChunkBytes, static_cast<size_t>(piece));
  }
}

void write_tree_chunks(int32_t c, int32_t n, const char* src) {
  if (n <= 0 || c < 0) return;
  int64_t chunk = c;
  for (int64_t done = 0; done < n; done += kStringChunkBytes, ++chunk) {
    const int64_t piece = n - done < kStringChunkBytes ? n - done : kStringChunkBytes;
    uint8_t* page = kind_page(kStringChunkLayout, chunk / kStringChunksPerPage);
    std::memcpy(page + (chunk % kStringChunksPerPage) * kStringChunkBytes, src + done, static_cast<size_t>(piece));
  }
}

void append_text_heap(int32_t n, const char* bytes) {
  if (n <= 0) return;
  const int32_t room = INT32_MAX - tree_state.text_heap_size;
  if (n > room) n = room;
  if (n == 0) return;
  tree_state.text_heap_chars += count_text_chars(bytes, n);
  write_byte_stream(tree_store, kTextHeapKind, kTextHeapSlot, tree_state.text_heap_size, n, bytes);
  tree_state.text_heap_size += n;
}

void read_text_heap(int32_t offset, int32_t* n, char* dst) {
  // In 64 bits: offset + n must not wrap, and a negative offset or length
  // must not turn into a read before the heap or a huge copy.
  int64_t wanted = *n;
  const int64_t available = static_cast<int64_t>(tree_state.text_heap_size) - offset;
  if (offset < 0 || wanted <= 0) wanted = 0;
  if (wanted > available) wanted = available;
  if (wanted < 0) wanted = 0;
  *n = static_cast<int32_t>(wanted);
  read_byte_stream(tree_store, kTextHeapKind, kTextHeapSlot, offset, wanted, dst);
}

void select_sequence(int16_t kind, int32_t pos) {
  const int16_t k = sequence_kind(kind);
  if (k != tree_state.read_kind) {
    // A slot remembers only its page number: pages of the previous kind
    // must not serve the new one.
    tree_state.read_kind = k;
    empty_slots_of(kSequenceReadLayout);
  }
  tree_state.read_cursor = pos;
}

void get_sequence_read_cursor(int32_t* pos) { *pos = tree_state.read_cursor; }

void set_sequence_read_cursor(int32_t pos) { tree_state.read_cursor = pos; }

void begin_sequence_rewrite(int32_t pos) {
  empty_slots_of(kSequenceWriteLayout);
  const int32_t page = sequence_page(pos);
  if (page >= 0) {
    const int r = kSequenceReadLayout.first_slot + page % kSequenceReadLayout.slot_count;
    if (tree_store.slot_pages[r] == page) {
      const int w = kSequenceWriteLayout.first_slot + page % kSequenceWriteLayout.slot_count;
      tree_store.slot_pages[w] = page;
      tree_store.slot_addresses[w] = tree_store.slot_addresses[r];
    }
  }
  tree_state.write_cursor = pos;
  tree_state.write_kind = tree_state.read_kind;
}

void put_sequence_value(int32_t pos) {
  tree_state.position_register = pos;
  *write_entry(pos) = tree_state.value_register;
}

int32_t get_sequence_write_cursor() { return tree_state.write_cursor; }

void copy_sequence_values(int32_t from, int32_t to, int32_t count) {
  copy_entries(kSequenceReadLayout, tree_state.read_kind, from, kSequenceWriteLayout, tree_state.write_kind, to,
               count);
  const int32_t moved = count > 0 ? count : 0;
  tree_state.read_cursor = advanced(from, moved);
  tree_state.write_cursor = advanced(to, moved);
}

void copy_within_sequence(int32_t to, int32_t from, int32_t count) {
  // The write side becomes the source cursor in the read sequence.
  if (tree_state.write_kind != tree_state.read_kind) {
    tree_state.write_kind = tree_state.read_kind;
    empty_slots_of(kSequenceWriteLayout);
  }
  copy_entries(kSequenceWriteLayout, tree_state.read_kind, from, kSequenceReadLayout, tree_state.read_kind, to,
               count);
  const int32_t moved = count > 0 ? count : 0;
  tree_state.write_cursor = advanced(from, moved);
  tree_state.read_cursor = advanced(to, moved);
}

void copy_sequence_from_kind(int32_t from, int16_t kind, int32_t count) {
  const int16_t k = sequence_kind(kind);
  if (k == tree_state.read_kind) return;
  tree_state.write_kind = k;
  tree_state.write_cursor = from;
  empty_slots_of(kSequenceWriteLayout);
  copy_entries(kSequenceWriteLayout, k, from, kSequenceReadLayout, tree_state.read_kind, tree_state.read_cursor,
               count);
  const int32_t moved = count > 0 ? count : 0;
  tree_state.write_cursor = advanced(from, moved);
  tree_state.read_cursor = advanced(tree_state.read_cursor, moved);
}

void resync_sequence_read_slots() {
  empty_slots_of(kSequenceReadLayout);
  // Write slots of another sequence would alias its pages into the read side.
  if (tree_state.write_kind != tree_state.read_kind || tree_state.read_kind < 0) return;
  for (int w = kSequenceWriteLayout.first_slot; w < kSequenceWriteLayout.first_slot + kSequenceWriteLayout.slot_count;
       ++w) {
    const int32_t page = tree_store.slot_pages[w];
    if (page == kEmptySlot) continue;
    const int r = kSequenceReadLayout.first_slot + page % kSequenceReadLayout.slot_count;
    tree_store.slot_pages[r] = page;
    tree_store.slot_addresses[r] = tree_store.slot_addresses[w];
  }
}

void reset_sequence_range(int16_t kind, int32_t first, int32_t last) {
  select_sequence(kind, first);
  for (int64_t q = first; q <= last; ++q) {
    read_sequence_value();
    const int32_t node = tree_state.value_register;
    if (node == -1) continue;
    const int32_t row = get_node_record(node)->condition_row;
    if (row != 0 && forget_condition_row != nullptr) forget_condition_row(row);
    // Only a link into the records given back to the store is cut: a link
    // below node_mark leads to a version committed before, which stays.
    NodeRecord* record = get_node_record(node);
    if (record->next_version >= node_state.node_mark) record->next_version = 0;
  }
}

void move_node_record_pages(int32_t from, int32_t to) {
  move_pages(kNodeRecordLayout, from, to, tree_state.node_area_base, false);
}

void move_tree_set_pages(int32_t from, int32_t to) {
  move_pages(kTreeSetLayout, from, to, tree_state.set_area_base, true);
}

void move_tree_chunk_pages(int32_t from, int32_t to) {
  move_pages(kStringChunkLayout, from, to, tree_state.chunk_area_base, false);
}

void round_tree_store_tops(int32_t* node, int32_t* set, int32_t* chunk) {
  const int64_t n = *node, s = *set, c = *chunk;
  *node = static_cast<int32_t>((n / kNodeRecordsPerPage + 1) * kNodeRecordsPerPage);
  *set = static_cast<int32_t>(s - s % kTreeSetsPerPage + kTreeSetsPerPage);
  *chunk = static_cast<int32_t>(c - c % kStringChunksPerPage + kStringChunksPerPage);
}

}  // namespace korv
