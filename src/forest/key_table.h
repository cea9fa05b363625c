// The key table: the sorted index of key strings that name nodes of the
// forest, kept in kinds 20 (entries) and 21 (key bytes) of the tree store.
#pragma once

#include <cstdint>

namespace korv {

struct KeyTableState {
  int32_t key_byte_top = 0;  // next free byte offset in the key bytes
  int32_t key_count = 0;     // entries 0 .. key_count - 1 are in use
  int32_t key_cursor = 0;    // position of the iteration
};
inline KeyTableState key_table;

}  // namespace korv
