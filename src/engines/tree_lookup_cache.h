// The tree lookup cache: the tree-dictionary lookup results of the last
// nodes looked up during a tree-grammar step, emptied when the step starts
// and when the tree store is initialised.
#pragma once

#include <cstdint>

namespace korv {

struct TreeLookupCacheState {
  int16_t tree_lookup_cache_fill = -1;      // last used entry; -1: empty
  int16_t tree_lookup_cache_rotation = -1;  // last entry replaced once the cache is full
};
inline TreeLookupCacheState tree_lookup;

}  // namespace korv
