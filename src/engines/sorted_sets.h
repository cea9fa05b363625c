// The order of value sets in the sorted-set tables of rules units and text
// dictionaries, by which rules and dictionary nodes are selected: sets
// compare as four 64-bit words, word 0 deciding first.
#pragma once

#include <cstdint>

#include "runtime/text.h"
#include "runtime/unit_records.h"

namespace korv {

// -1, 0, 1 as a is below, equal to or above b.
int compare_value_sets(const ValueSet& a, const ValueSet& b);

// True when a and b share a bit.
bool value_sets_intersect(const ValueSet& a, const ValueSet& b);

// The entry of `sets` equal to v among lo ... hi (a range sorted in this
// order), or -1; an entry outside the table ends the search.
int32_t find_equal_sorted_set(const UnitSpan<SortedSetEntry>& sets, int32_t lo, int32_t hi,
                              const ValueSet& v);

}  // namespace korv
