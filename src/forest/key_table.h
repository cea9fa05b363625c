// The key table: the sorted index of key strings that name nodes of the
// forest, kept in kinds 20 (entries) and 21 (key bytes) of the tree store.
//
// Entries are sorted by their key bytes compared as unsigned values, a
// proper prefix before the longer key; keys are unique. Key bytes are
// appended in the order keys are added and never cross a 4096-byte page of
// kind 21 (a key that would is placed at the start of the next page). A key
// is 1 to 2048 bytes: a longer one is cut to its first 2048 bytes, a length
// of 0 or below is refused.
//
// Addresses returned here stay valid until the next key-table call (an
// insertion shifts entries; another page may be mapped into the slot).
#pragma once

#include <cstdint>

namespace korv {

inline constexpr int32_t kMaxKeyLength = 2048;
inline constexpr int32_t kKeyBytesPerPage = 4096;

struct KeyEntry {
  int32_t node;    // the node the key names; 0: none yet
  int32_t offset;  // of the key bytes in kind 21
  int32_t length;  // bytes, 1 ... 2048
};
static_assert(sizeof(KeyEntry) == 12);

struct KeyTableState {
  int32_t key_byte_top = 0;  // next free byte offset in the key bytes
  int32_t key_count = 0;     // entries 0 .. key_count - 1 are in use
  int32_t key_cursor = 0;    // position of the iteration
  // Set while a lookup that misses may create the key's node (the
  // tree-grammar driver, the rewrite and the key-table loader set it).
  uint8_t create_missing_keys = 0;
};
inline KeyTableState key_table;

// The key's node. When the key is absent and create_missing_keys is set, a
// new empty node is made at node_top (the scratch row is moved up so that
// it stays just beyond the next node) and the entry inserted; otherwise 0.
// A found entry without a node gives 0.
int32_t intern_key_node(const char* key, int32_t length);
// The same for keys that arrive in sorted order: a key that sorts after the
// last entry is appended directly.
int32_t intern_key_node_append(const char* key, int32_t length);
// Finds or inserts the key without making a node (node 0 when inserted).
// Returns the entry, and in *stored the address of its stored bytes; null
// (and *stored null) for a refused length.
KeyEntry* intern_key(const char* key, int32_t length, const char** stored);

// Iteration in key order: rewind, then next_key_entry until it gives null.
void rewind_key_table();
KeyEntry* next_key_entry();
// Entry i (0 ... key_count - 1), or null.
KeyEntry* get_key_entry(int32_t i);
// Address of the key bytes at offset (valid for the key's length).
const char* get_key_bytes(int32_t offset);

// Empties the table: key_byte_top, key_count, key_cursor := 0.
void clear_key_table();
// Removes the keys added last until count remain, giving their bytes back.
void trim_key_table(int32_t count);
// Test reset: clear_key_table and create_missing_keys cleared.
void reset_key_table();

}  // namespace korv
