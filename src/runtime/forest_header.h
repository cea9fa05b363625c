// The forest header: how many trees the forest has, where each tree's node
// sequence lies, and the tops of the working area.
#pragma once

#include <cstdint>

namespace korv {

inline constexpr int kMaxTrees = 16;

struct SequenceSpan {
  int32_t first = 0;  // position of the tree's first entry; 0: no tree
  int32_t last = 0;
};

struct ForestHeader {
  int16_t sequence_count = 0;  // at most 16 trees
  SequenceSpan sequence_table[kMaxTrees] = {};
  int32_t base_tops[4] = {};  // node, set, chunk and key-count tops of the working area
};

}  // namespace korv
