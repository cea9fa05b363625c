// The tree lookup cache: the tree-dictionary lookup results of the last
// nodes looked up during a tree-grammar step, emptied when the step starts
// and when the tree store is initialised. Rule code reads a list variable
// element by element and slot by slot; the cache spares it a search (which
// may run procedure code for every candidate entry) per request.
//
// Entries 0 ... tree_lookup_cache_fill are findable. Entry kDetachedLookupSlot
// is not: it holds a result that serves the request that made it and later
// requests with handle -2, but that no search may find (a lookup made while
// new nodes are made, or for the node the rewrite is building).
#pragma once

#include <cstdint>

namespace korv {

inline constexpr int16_t kTreeLookupCacheEntries = 16;
inline constexpr int16_t kDetachedLookupSlot = kTreeLookupCacheEntries;

struct TreeLookupCacheState {
  int32_t tree_lookup_cache[kTreeLookupCacheEntries + 1] = {};  // node of each entry
  int32_t tree_lookup_first[kTreeLookupCacheEntries + 1] = {};  // result; -1 none
  int32_t tree_lookup_count[kTreeLookupCacheEntries + 1] = {};
  int16_t tree_lookup_cache_fill = -1;      // last used entry; -1: empty
  int16_t tree_lookup_cache_rotation = -1;  // last entry replaced once the cache is full
  int16_t tree_lookup_slot = -1;            // entry serving the current list request
  int16_t tree_lookup_previous_slot = -1;   // entry of the previous list request; -1 none
  // The node the tree rewrite is building (set by the tree grammar): its
  // lookups are never served from the cache; -1 while new nodes are made,
  // when no lookup result stays findable.
  int32_t rewrite_target_node = -1;
};
inline TreeLookupCacheState tree_lookup;

// Empties the cache: fill, rotation and previous slot := -1.
inline void reset_tree_lookup_cache() {
  tree_lookup.tree_lookup_cache_fill = -1;
  tree_lookup.tree_lookup_cache_rotation = -1;
  tree_lookup.tree_lookup_previous_slot = -1;
}

// Makes the cached lookup result of node `from` serve node `to` instead:
// the first entry among 0 ... tree_lookup_cache_fill that names `from` is
// given to `to`. make_node calls it when it pins a node into a fixed slot,
// so that the result cached for the live node serves its snapshot.
inline void redirect_tree_lookup_entry(int32_t from, int32_t to) {
  for (int16_t e = 0; e <= tree_lookup.tree_lookup_cache_fill && e < kTreeLookupCacheEntries;
       ++e) {
    if (tree_lookup.tree_lookup_cache[e] == from) {
      tree_lookup.tree_lookup_cache[e] = to;
      return;
    }
  }
}

}  // namespace korv
