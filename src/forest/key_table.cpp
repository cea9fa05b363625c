#include "forest/key_table.h"

#include <cstring>

#include "forest/nodes.h"
#include "forest/tree_store.h"
#include "runtime/app_file.h"
#include "runtime/run_end.h"
#include "runtime/run_state.h"

namespace korv {

namespace {

constexpr int32_t kEntriesPerPage = kKeyEntryLayout.per_page;

KeyEntry* entry_at(int64_t i) {
  return reinterpret_cast<KeyEntry*>(tree_store.item_address(kKeyEntryLayout, static_cast<int32_t>(i)));
}

char* key_bytes_at(int32_t offset) {
  const int32_t page = offset >= 0 ? offset / kKeyBytesPerPage : -1;
  uint8_t* base = tree_store.page_address(page, kKeyBytesSlot, kKeyBytesKind);
  return reinterpret_cast<char*>(base) + (offset >= 0 ? offset % kKeyBytesPerPage : 0);
}

// The table cannot grow past int32 counts and offsets: the store is then
// exhausted, which ends the run as the mapper does when memory runs out.
int32_t checked(int64_t v) {
  if (v < 0 || v > INT32_MAX) {
    print_message(kTreeStoreConfig.out_of_memory_message);
    abort_run(-1);
  }
  return static_cast<int32_t>(v);
}

// <0: key sorts before the entry, 0: equal, >0: after.
int compare_key(const char* key, int32_t length, const KeyEntry& e) {
  int32_t common = length < e.length ? length : e.length;
  // Stored keys never cross a page; an entry that claims more (a damaged
  // table) is compared only over the bytes its page holds.
  const int32_t room = e.offset >= 0 ? kKeyBytesPerPage - e.offset % kKeyBytesPerPage : 0;
  if (common > room) common = room;
  const int c = common > 0 ? std::memcmp(key, key_bytes_at(e.offset), static_cast<size_t>(common)) : 0;
  if (c != 0) return c;
  return length < e.length ? -1 : length > e.length ? 1 : 0;
}

// Binary search: the matching entry's index, or -1 with *insert_at the
// position the key belongs at.
int32_t find_key(const char* key, int32_t length, int32_t* insert_at) {
  int64_t lo = 0, hi = static_cast<int64_t>(key_table.key_count) - 1;
  while (lo <= hi) {
    const int64_t mid = (lo + hi) / 2;
    const KeyEntry e = *entry_at(mid);
    const int c = compare_key(key, length, e);
    if (c == 0) return static_cast<int32_t>(mid);
    if (c < 0) {
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  *insert_at = static_cast<int32_t>(lo);
  return -1;
}

// The length a key is stored and compared with; 0 refuses it.
int32_t key_length(int32_t length) {
  if (length <= 0) return 0;
  return length < kMaxKeyLength ? length : kMaxKeyLength;
}

// Stores the key bytes at key_byte_top, starting a new page when they would
// cross the end of the current one; returns their offset.
int32_t store_key_bytes(const char* key, int32_t length) {
  int64_t at = key_table.key_byte_top;
  if (at % kKeyBytesPerPage + length > kKeyBytesPerPage) at += kKeyBytesPerPage - at % kKeyBytesPerPage;
  const int32_t offset = checked(at);
  key_table.key_byte_top = checked(at + length);
  std::memmove(key_bytes_at(offset), key, static_cast<size_t>(length));
  return offset;
}

// Opens position pos by moving entries pos ... key_count - 1 up by one,
// page by page from the top down; the last entry of a page is carried into
// the first place of the next.
void open_entry(int32_t pos) {
  for (int64_t i = static_cast<int64_t>(key_table.key_count) - 1; i >= pos;) {
    const int64_t page_start = i - i % kEntriesPerPage;
    if (i - page_start == kEntriesPerPage - 1) {
      const KeyEntry carried = *entry_at(i);
      *entry_at(i + 1) = carried;
      --i;
      continue;
    }
    const int64_t lo = pos > page_start ? pos : page_start;
    KeyEntry* base = entry_at(lo);
    std::memmove(base + 1, base, static_cast<size_t>(i - lo + 1) * sizeof(KeyEntry));
    i = lo - 1;
  }
}

// Closes position pos by moving the later entries down by one.
void close_entry(int32_t pos) {
  const int64_t last = static_cast<int64_t>(key_table.key_count) - 1;
  for (int64_t i = pos; i < last;) {
    const int64_t page_end = i - i % kEntriesPerPage + kEntriesPerPage - 1;
    if (i == page_end) {
      const KeyEntry carried = *entry_at(i + 1);
      *entry_at(i) = carried;
      ++i;
      continue;
    }
    const int64_t hi = last < page_end ? last : page_end;  // last index moved into this page
    KeyEntry* base = entry_at(i);
    std::memmove(base, base + 1, static_cast<size_t>(hi - i) * sizeof(KeyEntry));
    i = hi;
  }
}

void insert_entry(int32_t pos, const KeyEntry& e) {
  open_entry(pos);
  *entry_at(pos) = e;
  key_table.key_count = checked(static_cast<int64_t>(key_table.key_count) + 1);
}

// A new empty node at node_top. When `keep_scratch_row` is set and the
// scratch row exists, its cells move up by one node so that the row keeps
// its place just beyond the node make_node would create next.
int32_t make_key_node(bool keep_scratch_row) {
  const int64_t ac = run.step.attribute_count > 0 ? run.step.attribute_count : 0;
  const int64_t top = node_state.node_top;
  const int32_t new_top = checked(top + ac + 1);
  if (keep_scratch_row && node_state.scratch_row_end >= top + 2 * ac + 1) {
    for (int64_t a = ac - 1; a >= 0; --a) {
      const AttributeCell c = *get_attribute_cell(static_cast<int32_t>(top + ac + 1 + a));
      *get_attribute_cell(checked(top + 2 * ac + 2 + a)) = c;
    }
    node_state.scratch_row_end = checked(top + 3 * ac + 2);
  }
  const auto n = static_cast<int32_t>(top);
  for (int64_t r = top; r <= top + ac; ++r) put_node_record(static_cast<int32_t>(r), 0, 0, 0);
  node_state.node_top = new_top;
  return n;
}

// A node read from an entry: the dumps can leave entries with no node or
// with a value that names no record, and neither is a node for rule code.
int32_t entry_node(const KeyEntry& e) { return e.node > 0 ? e.node : 0; }

}  // namespace

int32_t intern_key_node(const char* key, int32_t length) {
  const int32_t n = key_length(length);
  if (n == 0) return 0;
  int32_t pos = 0;
  const int32_t found = find_key(key, n, &pos);
  if (found >= 0) return entry_node(*entry_at(found));
  if (!key_table.create_missing_keys) return 0;
  const int32_t node = make_key_node(true);
  const int32_t offset = store_key_bytes(key, n);
  insert_entry(pos, KeyEntry{node, offset, n});
  return node;
}

int32_t intern_key_node_append(const char* key, int32_t length) {
  const int32_t n = key_length(length);
  if (n == 0) return 0;
  if (key_table.key_count > 0) {
    const KeyEntry last = *entry_at(key_table.key_count - 1);
    const int c = compare_key(key, n, last);
    if (c == 0) return entry_node(last);
    if (c < 0) return intern_key_node(key, n);
  }
  if (!key_table.create_missing_keys) return 0;
  const int32_t node = make_key_node(true);
  const int32_t offset = store_key_bytes(key, n);
  insert_entry(key_table.key_count, KeyEntry{node, offset, n});
  return node;
}

KeyEntry* intern_key(const char* key, int32_t length, const char** stored) {
  *stored = nullptr;
  const int32_t n = key_length(length);
  if (n == 0) return nullptr;
  int32_t pos = 0;
  int32_t found = find_key(key, n, &pos);
  if (found < 0) {
    const int32_t offset = store_key_bytes(key, n);
    insert_entry(pos, KeyEntry{0, offset, n});
    found = pos;
  }
  KeyEntry* e = entry_at(found);
  *stored = key_bytes_at(e->offset);
  return e;
}

void rewind_key_table() { key_table.key_cursor = 0; }

KeyEntry* next_key_entry() {
  if (key_table.key_cursor < 0 || key_table.key_cursor >= key_table.key_count) return nullptr;
  return entry_at(key_table.key_cursor++);
}

KeyEntry* get_key_entry(int32_t i) {
  if (i < 0 || i >= key_table.key_count) return nullptr;
  return entry_at(i);
}

const char* get_key_bytes(int32_t offset) { return key_bytes_at(offset); }

void clear_key_table() {
  key_table.key_byte_top = 0;
  key_table.key_count = 0;
  key_table.key_cursor = 0;
}

void trim_key_table(int32_t count) {
  const int32_t keep = count > 0 ? count : 0;
  while (key_table.key_count > keep) {
    // The newest key is the one whose bytes lie highest.
    int32_t newest = 0;
    int32_t offset = INT32_MIN;
    for (int32_t i = 0; i < key_table.key_count; ++i) {
      const int32_t o = entry_at(i)->offset;
      if (o > offset) {
        offset = o;
        newest = i;
      }
    }
    key_table.key_byte_top = offset;
    close_entry(newest);
    key_table.key_count -= 1;
  }
  if (key_table.key_cursor > key_table.key_count) key_table.key_cursor = key_table.key_count;
}

void reset_key_table() {
  clear_key_table();
  key_table.create_missing_keys = 0;
}

}  // namespace korv
