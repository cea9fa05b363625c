// The tree store: the paged store that holds the forest. Its 22 kinds are
// the 16 node sequences (one per tree), the node records and attribute
// cells, the value sets, the string chunks, the text heap, and the key
// table's entries and bytes. This module gives the accessors of records,
// sets, chunks and the text heap, the read and write sides through which the
// engines walk and rewrite node sequences, the page movers of the relayout,
// and the store's initialisation and release.
//
// Item number 0 of records, sets and chunks exists as storage but means none
// to its users. Negative item numbers read as zeros and writes to them are
// lost. An address that an accessor returns is to be used before the next
// tree-store call that may map another page into the same slot: code that
// copies between two items of one kind reads the source into a local first.
#pragma once

#include <cstdint>

#include "forest/paged_store.h"
#include "runtime/text.h"

namespace korv {

// Record n of kind 16 read as a node's first record.
struct NodeRecord {
  int32_t number;         // transient mark of the relayout, dump and printer; 0 otherwise
  int32_t condition_row;  // row in the tree-grammar condition cache; 0: none
  int32_t next_version;   // next newer version of the node; 0: this is the newest
};

// Record n + 1 + a of kind 16: the value of attribute a of node n.
struct AttributeCell {
  int32_t set_ref;    // value set in kind 17; 0: the empty set
  int32_t chunk_ref;  // first string chunk in kind 18
  int32_t length;     // string bytes; 0: no string
};

static_assert(sizeof(NodeRecord) == 12 && sizeof(AttributeCell) == 12);
static_assert(sizeof(ValueSet) == 32);

inline constexpr int16_t kSequenceKinds = 16;  // kinds 0-15: tree i's node sequence
inline constexpr int16_t kNodeRecordKind = 16;
inline constexpr int16_t kTreeSetKind = 17;
inline constexpr int16_t kStringChunkKind = 18;
inline constexpr int16_t kTextHeapKind = 19;
inline constexpr int16_t kKeyEntryKind = 20;
inline constexpr int16_t kKeyBytesKind = 21;

inline constexpr int32_t kSequencePerPage = 1024;
inline constexpr int32_t kNodeRecordsPerPage = 341;
inline constexpr int32_t kTreeSetsPerPage = 128;
inline constexpr int32_t kStringChunksPerPage = 256;
inline constexpr int32_t kStringChunkBytes = 16;
inline constexpr int32_t kTreeStorePageBytes = kTreeStoreConfig.page_size;

// The sequence layouts name kind 0; the accessors pass the side's kind.
inline constexpr KindLayout kSequenceReadLayout{0, 0, 64, 4, kSequencePerPage};
inline constexpr KindLayout kSequenceWriteLayout{0, 64, 24, 4, kSequencePerPage};
inline constexpr KindLayout kNodeRecordLayout{kNodeRecordKind, 88, 80, 12, kNodeRecordsPerPage};
inline constexpr KindLayout kTreeSetLayout{kTreeSetKind, 168, 32, 32, kTreeSetsPerPage};
inline constexpr KindLayout kStringChunkLayout{kStringChunkKind, 200, 16, kStringChunkBytes,
                                               kStringChunksPerPage};
inline constexpr int16_t kTextHeapSlot = 216;
inline constexpr KindLayout kKeyEntryLayout{kKeyEntryKind, 217, 1, 12, kNodeRecordsPerPage};
inline constexpr int16_t kKeyBytesSlot = 218;

extern PagedStore tree_store;

struct TreeStoreState {
  // Working-area bases, set at start-up to multiples of 341, 128 and 256:
  // below them lie the fixed slots, above them the forest's working area.
  int32_t node_area_base = 0;
  int32_t set_area_base = 0;
  int32_t chunk_area_base = 0;
  int32_t text_heap_size = 0;   // bytes
  int32_t text_heap_chars = 0;  // characters
  // The entry last read or to be written next, and the position of the
  // last single read or write; the engines read and set both.
  int32_t value_register = 0;
  int32_t position_register = 0;
  // A kind outside 0-15 is held as -1, which reads zeros and drops writes.
  int16_t read_kind = 0;
  int32_t read_cursor = 0;
  int16_t write_kind = 0;
  int32_t write_cursor = 0;
  ValueSet tree_empty_set = {};  // read-only empty set for absent values
};
extern TreeStoreState tree_state;

// The tree grammar keeps, per condition row (NodeRecord::condition_row), what
// rule conditions gave on the node; a node whose attributes change or whose
// record goes back to the store must lose it. The program installs the
// condition cache's row clearing here at start-up; null: nothing is kept.
using ConditionRowHook = void (*)(int32_t row);
extern ConditionRowHook forget_condition_row;

// The mapper of the tree store.
uint8_t* map_tree_store_page(int32_t page, int16_t slot, int16_t kind);
// Creates the directory, empties the slots, sets the read kind to 0 and
// clears the text heap, the key-table counters and the tree lookup cache.
// Sets no top, mark or cursor. Returns 1.
int32_t init_tree_store();
// Releases every table, page and the directory, and empties the slots.
void free_tree_store();
// Test reset: free_tree_store and every value of tree_state back to start-up.
void reset_tree_store();

inline NodeRecord* get_node_record(int32_t n) {
  return reinterpret_cast<NodeRecord*>(tree_store.item_address(kNodeRecordLayout, n));
}
inline AttributeCell* get_attribute_cell(int32_t n) {
  return reinterpret_cast<AttributeCell*>(tree_store.item_address(kNodeRecordLayout, n));
}
// Cells first ... first + count - 1 as one array where they lie, when they
// all lie on one page (records never straddle pages, and a page's records
// are contiguous); null when they do not, or when first < 0 or count < 1.
inline AttributeCell* attribute_cells_on_page(int32_t first, int32_t count) {
  if (first < 0 || count < 1 || first % kNodeRecordsPerPage + int64_t{count} > kNodeRecordsPerPage) return nullptr;
  return get_attribute_cell(first);
}
inline void put_node_record(int32_t n, int32_t a, int32_t b, int32_t c) {
  NodeRecord* r = get_node_record(n);
  r->number = a;
  r->condition_row = b;
  r->next_version = c;
}
// Records first ... first + count - 1 := {0, 0, 0}, as put_node_record
// does for each, a page piece at a time.
void clear_node_records(int32_t first, int32_t count);
inline ValueSet* get_tree_set(int32_t n) {
  return reinterpret_cast<ValueSet*>(tree_store.item_address(kTreeSetLayout, n));
}
inline ValueSet* get_tree_set_for_write(int32_t n) { return get_tree_set(n); }

// A string of n bytes from chunk c on: chunks c .. c + (n - 1) / 16, the last
// holding ((n - 1) mod 16) + 1 of its bytes; the rest of the last chunk is
// never written. n <= 0 copies nothing; a negative c reads n zero bytes and
// writes nothing.
void read_tree_chunks(int32_t c, int32_t n, char* dst);
void write_tree_chunks(int32_t c, int32_t n, const char* src);
// The n bytes of that string where they lie, when all its chunks lie on
// one page (so the bytes are contiguous); null when they do not, or when
// n <= 0 or c < 0.
inline const char* tree_chunk_bytes(int32_t c, int32_t n) {
  if (n <= 0 || c < 0) return nullptr;
  const int64_t chunks = (int64_t{n} - 1) / kStringChunkBytes + 1;
  if (c % kStringChunksPerPage + chunks > kStringChunksPerPage) return nullptr;
  return reinterpret_cast<const char*>(tree_store.item_address(kStringChunkLayout, c));
}

// Appends n bytes of input text and counts their characters.
void append_text_heap(int32_t n, const char* bytes);
// Copies *n bytes from offset, cut to the bytes that exist; *n becomes the
// count copied (0 for a negative offset, an offset at or past the end, or
// *n <= 0).
void read_text_heap(int32_t offset, int32_t* n, char* dst);

// Sequence sides. Entry q of a sequence lies on page q / 1024.
void select_sequence(int16_t kind, int32_t pos);
// value_register := entry at read cursor; advance.
inline void read_sequence_value() {
  const int32_t q = tree_state.read_cursor;
  tree_state.position_register = q;
  tree_state.value_register =
      *reinterpret_cast<const int32_t*>(tree_store.item_address(kSequenceReadLayout, tree_state.read_kind, q));
  tree_state.read_cursor = static_cast<int32_t>(static_cast<uint32_t>(q) + 1u);
}
// Entry at read cursor := value_register; advance.
inline void write_sequence_value() {
  const int32_t q = tree_state.read_cursor;
  tree_state.position_register = q;
  *reinterpret_cast<int32_t*>(tree_store.item_address(kSequenceReadLayout, tree_state.read_kind, q)) =
      tree_state.value_register;
  tree_state.read_cursor = static_cast<int32_t>(static_cast<uint32_t>(q) + 1u);
}
// The entry at q of the read sequence (q >= 0, on a page the sequence
// holds), leaving the cursor and the registers as they are.
inline int32_t peek_sequence_value(int32_t q) {
  return *reinterpret_cast<const int32_t*>(tree_store.item_address(kSequenceReadLayout, tree_state.read_kind, q));
}
// Asks the processor for the record of the node that entry q of the read
// sequence names (as peek_sequence_value reads it), when that is a node
// below `limit`, so that a pass along the tree finds it at hand.
inline void prefetch_sequence_node(int32_t q, int32_t limit) {
  const int32_t v = peek_sequence_value(q);
  if (v > 0 && v < limit) __builtin_prefetch(get_node_record(v));
}
void get_sequence_read_cursor(int32_t* pos);
void set_sequence_read_cursor(int32_t pos);
void begin_sequence_rewrite(int32_t pos);  // write side := read sequence at pos
// Entry at write cursor := value_register; advance.
inline void append_sequence_value() {
  const int32_t q = tree_state.write_cursor;
  tree_state.position_register = q;
  *reinterpret_cast<int32_t*>(tree_store.item_address(kSequenceWriteLayout, tree_state.write_kind, q)) =
      tree_state.value_register;
  tree_state.write_cursor = static_cast<int32_t>(static_cast<uint32_t>(q) + 1u);
}
void put_sequence_value(int32_t pos);      // entry pos of write sequence := value_register
int32_t get_sequence_write_cursor();
// Copies count entries from the read sequence at `from` to the write
// sequence at `to`; both cursors end count further on.
void copy_sequence_values(int32_t from, int32_t to, int32_t count);
// Copies count entries of the read sequence from `from` to `to`; the read
// cursor ends at to + count, the write side at from + count of the read
// sequence.
void copy_within_sequence(int32_t to, int32_t from, int32_t count);
// Nothing when kind is the read kind; otherwise the write side becomes
// sequence kind at `from` and count entries are copied from it into the read
// sequence at the read cursor; both cursors advance by count.
void copy_sequence_from_kind(int32_t from, int16_t kind, int32_t count);
// Lets the read side reuse the pages that the write side has mapped.
void resync_sequence_read_slots();

// For every node entry of sequence kind between first and last: its
// condition-cache row is released, and its next_version becomes 0 when it
// leads at or above node_mark (into records the generation gives back).
void reset_sequence_range(int16_t kind, int32_t first, int32_t last);
// The same for trees 0 .. count - 1 (at most 16), ranges[i] giving tree i's
// first and last position (any record type with int32 `first` and `last`).
template <typename Span>
void reset_sequence_nodes(int32_t count, const Span* ranges) {
  for (int16_t i = 0; i < count && i < kSequenceKinds; ++i) {
    reset_sequence_range(i, ranges[i].first, ranges[i].last);
  }
}

// Relayout page movers: copy the pages from / per-page .. to / per-page + 1
// down to the kind's working-area base. The set mover then zeroes the pages
// after the moved ones up to to / 128 + 1.
void move_node_record_pages(int32_t from, int32_t to);
void move_tree_set_pages(int32_t from, int32_t to);
void move_tree_chunk_pages(int32_t from, int32_t to);
// Advances each value to the next page boundary of its kind (a full page
// when it is already on one).
void round_tree_store_tops(int32_t* node, int32_t* set, int32_t* chunk);

}  // namespace korv
