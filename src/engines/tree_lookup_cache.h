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

// Makes the cached lookup result of node `from` serve node `to` instead:
// the first entry among 0 ... tree_lookup_cache_fill that names `from` is
// given to `to`. make_node calls it when it pins a node into a fixed slot,
// so that the result cached for the live node serves its snapshot. The
// cache holds no node entries yet, so there is nothing to redirect.
inline void redirect_tree_lookup_entry(int32_t from, int32_t to) {
  (void)from;
  (void)to;
}

}  // namespace korv
