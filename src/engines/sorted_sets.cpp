/*
 * Ranks eight-word value sets and finds one by bisection, which is reliable only on a range sorted
 * by this same comparison.
 */
#include "engines/sorted_sets.h"

namespace korv {
namespace {

// The odd word is the high half: words[0] = 5 and words[1] = 1 give 0x100000005, so words[1]
// outweighs words[0].
uint64_t word64(const ValueSet& v, int k) {
  return static_cast<uint64_t>(v.words[2 * k]) | static_cast<uint64_t>(v.words[2 * k + 1]) << 32;
}

}  // namespace

int compare_value_sets(const ValueSet& a, const ValueSet& b) {
  for (int k = 0; k < 4; ++k) {
    const uint64_t x = word64(a, k), y = word64(b, k);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool value_sets_intersect(const ValueSet& a, const ValueSet& b) {
  for (int w = 0; w < 8; ++w) {
    if ((a.words[w] & b.words[w]) != 0) return true;
  }
  return false;
}

// Among duplicates the one bisection meets first is returned, not the lowest: three equal entries
// at 1 ... 3 give 2.
int32_t find_equal_sorted_set(const UnitSpan<SortedSetEntry>& sets, int32_t lo, int32_t hi,
                              const ValueSet& v) {
  while (lo <= hi) {
    // The midpoint in 64 bits, so that no range gives a negative index.
    const int32_t mid = static_cast<int32_t>((static_cast<int64_t>(lo) + hi) / 2);
    const SortedSetEntry* entry = sets.at(mid);
    if (entry == nullptr) return -1;
    const int c = compare_value_sets(entry->set, v);
    if (c == 0) return mid;
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return -1;
}

}  // namespace korv
