// The positions a tree-grammar pass works on in one tree's node sequence.
// A step keeps one span per tree; the traces and the rewrite read them.
#pragma once

#include <cstdint>

namespace korv {

inline constexpr int kTreeSpanCount = 16;

struct TreeSpan {
  // The base span of the pass: the tree's first entry and its closing entry.
  int32_t first = 0;
  int32_t last = 0;
  // The current working version of the tree.
  int32_t work_first = 0;
  int32_t work_last = 0;
  int32_t free = 0;        // next free position of the sequence
  int32_t output_end = 0;  // last position the latest rewrite wrote (0: none)
};

}  // namespace korv
