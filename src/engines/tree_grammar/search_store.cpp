#include "engines/tree_grammar/search_store.h"

#include <cstring>

#include "runtime/app_file.h"
#include "runtime/run_end.h"

namespace korv {

PagedStore search_store{kSearchStoreConfig};
SearchStoreState search_state;

namespace {

// Another name for the same object, so the assignment to search_state in reset_search_store is
// seen through ss as well.
SearchStoreState& ss = search_state;

struct StackLayout {
  int16_t kind;
  int16_t first_slot;
  int16_t slot_count;
};

// The row number is also the index into stack_cursors, which is why kind 20 sits at index 4. The
// slot ranges must stay apart from each other, from the streams' 30-61 and from the cache's 78-89.
constexpr StackLayout kStacks[5] = {{0, 0, 20}, {1, 20, 4}, {2, 24, 2}, {3, 26, 4}, {20, 62, 16}};
constexpr int kStack20 = 4;
constexpr int16_t kStreamFirstSlot = 30;
constexpr int16_t kCacheFirstSlot = 78;
constexpr int16_t kCacheSlots = 12;
constexpr int32_t kEmptyNodeBytes = kSearchNodeHeaderBytes + kSearchNodeRecordBytes;

// Index in kStacks of a stack kind; -1 for any other kind.
int stack_index(int16_t kind) {
  if (kind >= 0 && kind <= 3) return kind;
  return kind == kSearchNodeStackKind ? kStack20 : -1;
}

// Callers do no clean-up and go straight on to arithmetic that would overflow, so they rely on
// this not returning.
[[noreturn]] void search_store_exhausted() {
  print_message(kSearchStoreConfig.out_of_memory_message);
  abort_run(-1);
}

// Copies between memory and bytes offset ... offset + n - 1 of a stack,
// piece by piece at the page boundaries, each page through its own slot.
template <bool kWrite>
void copy_stack_bytes(const StackLayout& s, int64_t offset, int64_t n, uint8_t* memory) {
  // A 64-bit page size makes the sums and products here 64-bit. With page size p, 10 bytes from
  // offset p - 4 are copied as 4 bytes at the end of page 0 and 6 at the start of page 1.
  const int64_t p = kSearchStorePageBytes;
  while (n > 0) {
    const int64_t at = offset % p;
    const int64_t piece = n < p - at ? n : p - at;
    const int32_t page = static_cast<int32_t>(offset / p);
    const auto slot = static_cast<int16_t>(s.first_slot + page % s.slot_count);
    uint8_t* address = search_store.page_address(page, slot, s.kind) + at;
    if constexpr (kWrite) {
      std::memcpy(address, memory, static_cast<size_t>(piece));
    } else {
      std::memcpy(memory, address, static_cast<size_t>(piece));
    }
    memory += piece;
    offset += piece;
    n -= piece;
  }
}

void push_stack(int index, const void* src, int32_t n) {
  if (n <= 0) return;
  int32_t& cursor = ss.stack_cursors[index];
  // Tested by subtraction, because cursor + n could itself overflow.
  if (cursor > INT32_MAX - n) search_store_exhausted();
  // The const is cast away just to fit the shared signature; the writing form of the copy reads
  // from this memory and does not change it.
  copy_stack_bytes<true>(kStacks[index], cursor, n, static_cast<uint8_t*>(const_cast<void*>(src)));
  cursor += n;
}

void pop_stack(int index, void* end, int32_t n) {
  if (n <= 0) return;
  int32_t& cursor = ss.stack_cursors[index];
  // Callers pass the address just past their buffer, so the bytes keep the order in which they
  // were pushed.
  uint8_t* dst = static_cast<uint8_t*>(end) - n;
  const int32_t held = cursor < n ? cursor : n;
  // A short stack fills the upper part of the destination: popping 12 bytes with 8 held zeroes the
  // first 4 and puts stack bytes 0-7 after them.
  std::memset(dst, 0, static_cast<size_t>(n - held));
  // Lowered before the copy, since the new cursor is the offset at which the popped bytes begin.
  cursor -= held;
  copy_stack_bytes<false>(kStacks[index], cursor, held, dst + (n - held));
}

// Derived from the current node kind at each call, so switching trees redirects stream access at
// once. Tree 3, for instance, has kind 7 and slots 36 and 37.
KindLayout stream_layout() {
  const auto tree = static_cast<int16_t>(ss.node_kind - kSearchNodeStreamKind);
  return KindLayout{ss.node_kind, static_cast<int16_t>(kStreamFirstSlot + 2 * tree), 2, 4,
                    kSearchNodeWordsPerPage};
}

int32_t* stream_word(int32_t n) {
  return reinterpret_cast<int32_t*>(search_store.item_address(stream_layout(), n));
}

}  // namespace

// ---- The store ---------------------------------------------------------------------

uint8_t* map_search_store_page(int32_t page, int16_t slot, int16_t kind) {
  return search_store.map_page(page, slot, kind);
}

int32_t init_search_store() {
  init_paged_store(search_store);
  for (int32_t& c : ss.stack_cursors) c = 0;
  ss.agenda_position = 0;
  ss.node_kind = kSearchNodeStreamKind;
  ss.node_cursor = 0;
  ss.node_links[0] = ss.node_links[1] = 0;
  ss.loaded = LoadedSearchNode{};
  return 1;
}

void free_search_store_blocks() { free_paged_store(search_store); }

void reset_search_store() {
  free_search_store_blocks();
  search_state = SearchStoreState{};
}

// ---- Byte stacks -------------------------------------------------------------------

void push_search_stream0(const void* src, int32_t n) { push_stack(0, src, n); }
void pop_search_stream0(void* end, int32_t n) { pop_stack(0, end, n); }
void push_search_stream1(const void* src, int32_t n) { push_stack(1, src, n); }
void pop_search_stream1(void* end, int32_t n) { pop_stack(1, end, n); }
void push_search_stream2(const void* src, int32_t n) { push_stack(2, src, n); }
void pop_search_stream2(void* end, int32_t n) { pop_stack(2, end, n); }
void push_search_stream3(const void* src, int32_t n) { push_stack(3, src, n); }
void pop_search_stream3(void* end, int32_t n) { pop_stack(3, end, n); }
void push_search_stream20(const void* src, int32_t n) { push_stack(kStack20, src, n); }
void pop_search_stream20(void* end, int32_t n) { pop_stack(kStack20, end, n); }

// The range is not compared with the cursor; callers that need live data check the bounds
// themselves, as load_search_node does.
void read_search_stack(int16_t kind, int32_t offset, int32_t n, void* dst) {
  const int index = stack_index(kind);
  if (index < 0 || n <= 0) return;
  if (offset < 0) {
    std::memset(dst, 0, static_cast<size_t>(n));
    return;
  }
  copy_stack_bytes<false>(kStacks[index], offset, n, static_cast<uint8_t*>(dst));
}

void write_search_stack(int16_t kind, int32_t offset, int32_t n, const void* src) {
  const int index = stack_index(kind);
  if (index < 0 || n <= 0 || offset < 0) return;
  copy_stack_bytes<true>(kStacks[index], offset, n, static_cast<uint8_t*>(const_cast<void*>(src)));
}

void set_search_stream_cursor(int16_t kind, int32_t value) {
  const int index = stack_index(kind);
  // The stacks are tested first, then the agenda, then the stream. Just the stack cursors are
  // clamped at 0; the other two take the value as given.
  if (index >= 0) {
    ss.stack_cursors[index] = value < 0 ? 0 : value;
  } else if (kind == kAgendaCursorKind) {
    ss.agenda_position = value;
  } else if (kind == ss.node_kind) {
    ss.node_cursor = value;
  }
}

void get_search_stream_cursor(int16_t kind, int32_t* value) {
  const int index = stack_index(kind);
  if (index >= 0) {
    *value = ss.stack_cursors[index];
  } else if (kind == kAgendaCursorKind) {
    *value = ss.agenda_position;
  } else if (kind == ss.node_kind) {
    *value = ss.node_cursor;
  } else {
    *value = 0;
  }
}

// ---- Search-node streams -----------------------------------------------------------

void reset_search_stream(int16_t tree, int32_t cursor) {
  if (tree < 0 || tree >= kSearchTrees) tree = 0;
  ss.node_kind = static_cast<int16_t>(kSearchNodeStreamKind + tree);
  ss.node_cursor = cursor;
  empty_paged_store_slots(search_store, kStreamFirstSlot + 2 * tree, 2);
}

void open_search_node_stream(int16_t tree, int16_t* kind) {
  if (tree < 0 || tree >= kSearchTrees) tree = 0;
  if (tree == 0) {
    // Stack 20 is shared by the trees, so this discards the search nodes of all of them. Tree 0
    // therefore has to be opened before the others in a cycle.
    ss.stack_cursors[kStack20] = 0;
    empty_paged_store_slots(search_store, kStacks[kStack20].first_slot, kStacks[kStack20].slot_count);
  }
  reset_search_stream(tree, 1);
  *kind = ss.node_kind;
  // After tree 0 is opened, these 64 bytes make stream word 1 equal 64 and leave the cursor at 2,
  // so the first real node gets number 2. The empty node's previous is 0, which ends a backward
  // walk.
  const uint8_t empty[kEmptyNodeBytes] = {};
  push_search_stream20(empty, kEmptyNodeBytes);
  *stream_word(ss.node_cursor) = ss.stack_cursors[kStack20];
  ++ss.node_cursor;
}

int32_t get_search_node_word(int32_t n) { return *stream_word(n); }
void put_search_node_word(int32_t n, int32_t value) { *stream_word(n) = value; }

// The push order is fixed by the way load_search_node reads backward. With the stack at 64, a node
// with 3 state words and 2 final words takes 20 bytes of lists and 64 of header and record, so its
// stream word becomes 148.
int32_t save_recogniser_node(const SearchNodeContent& content) {
  const int32_t number = ss.node_cursor;
  // INT32_MAX is refused because number + 1 is stored in the record and becomes the next cursor.
  if (number < 0 || number == INT32_MAX) search_store_exhausted();
  SearchNodeHeader header;
  for (int k = 0; k < kSearchNodeLists; ++k) {
    const int32_t count = content.lists[k] != nullptr && content.counts[k] > 0 ? content.counts[k] : 0;
    // Keeps count * 4 within int32 for the push below.
    if (count > INT32_MAX / 4) search_store_exhausted();
    header.counts[k] = count;
    push_search_stream20(content.lists[k], count * 4);
  }
  SearchNodeRecord record = content.record;
  record.own_plus_one = number + 1;
  record.marks[0] = record.marks[1] = 0;
  push_search_stream20(&header, kSearchNodeHeaderBytes);
  push_search_stream20(&record, kSearchNodeRecordBytes);
  *stream_word(number) = ss.stack_cursors[kStack20];
  ss.node_cursor = number + 1;
  return number;
}

int32_t load_search_node(int32_t number) {
  LoadedSearchNode node;
  ss.loaded = LoadedSearchNode{};
  if (number < 1) return 0;
  node.end = *stream_word(number);
  // The offset must leave room for a header and a record below it and lie
  // inside what stack 20 holds; the lists must fit below the header.
  if (node.end < kEmptyNodeBytes || node.end > ss.stack_cursors[kStack20]) return 0;
  // The header and the record lie next to each other: one read takes both.
  uint8_t bytes[kEmptyNodeBytes];
  read_search_stack(kSearchNodeStackKind, node.end - kEmptyNodeBytes, kEmptyNodeBytes, bytes);
  std::memcpy(&node.header, bytes, kSearchNodeHeaderBytes);
  std::memcpy(&node.record, bytes + kSearchNodeHeaderBytes, kSearchNodeRecordBytes);
  int64_t offset = node.end - kEmptyNodeBytes;
  for (int k = kSearchNodeLists - 1; k >= 0; --k) {
    const int32_t count = node.header.counts[k];
    if (count < 0 || count > offset / 4) return 0;
    offset -= static_cast<int64_t>(count) * 4;
    node.list_offsets[k] = static_cast<int32_t>(offset);
  }
  node.number = number;
  ss.loaded = node;
  return 1;
}

int32_t seek_search_node(int32_t n) {
  ss.node_cursor = n;
  // INT32_MIN - 1 would overflow; number 0 gives the same failed load. The cursor has already
  // moved to n even if the load fails.
  return n > INT32_MIN ? load_search_node(n - 1) : load_search_node(0);
}

int32_t restore_search_node_groups() {
  if (ss.loaded.number == 0) return 0;
  // The link is passed by value, so it survives the clearing of ss.loaded at the start of the
  // load.
  return load_search_node(ss.loaded.record.previous);
}

int32_t search_node_list_word(SearchNodeList list, int32_t i) {
  if (list < 0 || list >= kSearchNodeLists || i < 0 || i >= ss.loaded.header.counts[list]) return 0;
  int32_t word = 0;
  read_search_stack(kSearchNodeStackKind, ss.loaded.list_offsets[list] + 4 * i, 4, &word);
  return word;
}

bool search_node_list_contains(SearchNodeList list, int32_t value) {
  if (list < 0 || list >= kSearchNodeLists) return false;
  // The list is read a run of words at a time rather than word by word.
  constexpr int32_t kRun = 64;
  int32_t words[kRun];
  const int32_t count = ss.loaded.header.counts[list];
  for (int32_t i = 0; i < count; i += kRun) {
    const int32_t n = count - i < kRun ? count - i : kRun;
    read_search_stack(kSearchNodeStackKind, ss.loaded.list_offsets[list] + 4 * i, 4 * n, words);
    for (int32_t k = 0; k < n; ++k) {
      if (words[k] == value) return true;
    }
  }
  return false;
}

int32_t copy_search_node_list(SearchNodeList list, int32_t* out, int32_t capacity) {
  if (list < 0 || list >= kSearchNodeLists || capacity <= 0) return 0;
  const int32_t count = ss.loaded.header.counts[list] < capacity ? ss.loaded.header.counts[list] : capacity;
  read_search_stack(kSearchNodeStackKind, ss.loaded.list_offsets[list], count * 4, out);
  return count;
}

// Changes the stored record in place, without loading the node or moving a cursor.
void restore_recogniser_node(int32_t number, int32_t mark, int32_t path_start) {
  if (number < 1) return;
  const int32_t end = *stream_word(number);
  if (end < kEmptyNodeBytes || end > ss.stack_cursors[kStack20]) return;
  const int32_t marks[2] = {mark, path_start};
  // The two marks are the last 8 bytes of the record, which ends at this offset.
  write_search_stack(kSearchNodeStackKind, end - 8, 8, marks);
  if (ss.loaded.number == number) {
    ss.loaded.record.marks[0] = mark;
    ss.loaded.record.marks[1] = path_start;
  }
}

void push_search_node_counter(int32_t number) { push_search_stream3(&number, 4); }

int32_t seek_next_search_node(int32_t* number) {
  int32_t n = 0;
  // &n + 1 is the end address the pop expects. An empty stack gives number 0, which fails to load,
  // so a walk can stop on the result 0.
  pop_search_stream3(&n + 1, 4);
  *number = n;
  return load_search_node(n);
}

// ---- Group savers -------------------------------------------------------------------

namespace {

// A counted list: the words (when there are any), then the count.
void push_list(int index, const int32_t* words, int32_t count) {
  if (count < 0 || words == nullptr) count = 0;
  if (count > INT32_MAX / 4) search_store_exhausted();
  push_stack(index, words, count * 4);
  push_stack(index, &count, 4);
}

void pop_list(int index, int32_t* words, int32_t* count, int32_t capacity) {
  int32_t n = 0;
  pop_stack(index, &n + 1, 4);
  if (n < 0) n = 0;
  // A count larger than the stack holds is cut down, so the cursor cannot drop below 0 in the next
  // steps.
  if (n > ss.stack_cursors[index] / 4) n = ss.stack_cursors[index] / 4;
  if (capacity < 0) capacity = 0;
  const int32_t kept = n < capacity ? n : capacity;
  // With 5 words stored and a capacity of 3, the cursor drops by 8 bytes and the pop then fetches
  // words 0-2.
  ss.stack_cursors[index] -= (n - kept) * 4;  // the words past the capacity lie on top
  pop_stack(index, words + kept, kept * 4);
  *count = kept;
}

}  // namespace

void save_search_state(const int32_t* candidate_rules, int32_t candidate_count, const int32_t* test_rules,
                       int32_t test_count, const int32_t* tested_rules, int32_t tested_count, const void* block,
                       int32_t block_bytes) {
  push_list(0, candidate_rules, candidate_count);
  push_list(0, test_rules, test_count);
  push_list(0, tested_rules, tested_count);
  push_stack(0, block, block_bytes);
}

void restore_search_state(int32_t* candidate_rules, int32_t* candidate_count, int32_t* test_rules,
                          int32_t* test_count, int32_t* tested_rules, int32_t* tested_count, int32_t capacity,
                          void* block, int32_t block_bytes) {
  // The block's size is not stored on the stack, so block_bytes must equal the value given to the
  // save; otherwise the list counts are read from the wrong place. The one capacity applies to
  // each of the three lists.
  pop_stack(0, static_cast<uint8_t*>(block) + (block_bytes > 0 ? block_bytes : 0), block_bytes);
  pop_list(0, tested_rules, tested_count, capacity);
  pop_list(0, test_rules, test_count, capacity);
  pop_list(0, candidate_rules, candidate_count, capacity);
}

void save_recogniser_state(const void* info, int32_t info_bytes) {
  push_stack(1, info, info_bytes);
  push_stack(1, ss.node_links, static_cast<int32_t>(sizeof ss.node_links));
}

void restore_recogniser_state(void* info, int32_t info_bytes) {
  // The links were pushed last, so they come off first; this overwrites the current links in
  // search_state.
  pop_stack(1, ss.node_links + 2, static_cast<int32_t>(sizeof ss.node_links));
  pop_stack(1, static_cast<uint8_t*>(info) + (info_bytes > 0 ? info_bytes : 0), info_bytes);
}

void save_agenda(const int32_t* rows, int32_t row_count, const void* block, int32_t block_bytes) {
  push_list(3, rows, row_count);
  push_stack(3, block, block_bytes);
}

void restore_agenda(int32_t* rows, int32_t* row_count, int32_t capacity, void* block, int32_t block_bytes) {
  // The block lies above the rows and has to be removed before their count can be read.
  pop_stack(3, static_cast<uint8_t*>(block) + (block_bytes > 0 ? block_bytes : 0), block_bytes);
  pop_list(3, rows, row_count, capacity);
}

// ---- Condition cache ---------------------------------------------------------------

uint8_t* condition_cache_byte(int64_t offset) {
  const int64_t page = offset / kSearchStorePageBytes;
  // Page numbers are int32 in the store, so a larger one is sent to page -1 instead of being
  // truncated to some other page by the cast.
  if (offset < 0 || page > INT32_MAX) {
    return search_store.page_address(-1, kCacheFirstSlot, kConditionCacheKind);
  }
  // Page 25, for example, goes through slot 78 + 25 % 12 = 79.
  const auto slot = static_cast<int16_t>(kCacheFirstSlot + page % kCacheSlots);
  return search_store.page_address(static_cast<int32_t>(page), slot, kConditionCacheKind) +
         offset % kSearchStorePageBytes;
}

}  // namespace korv
