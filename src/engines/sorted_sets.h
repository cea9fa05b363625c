// The order of value sets in the sorted-set tables of rules units and text
// dictionaries, by which rules and dictionary nodes are selected: sets
// compare as four 64-bit words, word 0 deciding first.
#pragma once

#include <cstdint>

#include "engines/growing_stack.h"
#include "runtime/dictionary.h"
#include "runtime/text.h"
#include "units/rules_units.h"
#include "units/unit_records.h"

namespace korv {

// -1, 0, 1 as a is below, equal to or above b.
int compare_value_sets(const ValueSet& a, const ValueSet& b);

// True when a and b share a bit.
bool value_sets_intersect(const ValueSet& a, const ValueSet& b);

// The entry of `sets` equal to v among lo ... hi (a range sorted in this
// order), or -1; an entry outside the table ends the search.
int32_t find_equal_sorted_set(const UnitSpan<SortedSetEntry>& sets, int32_t lo, int32_t hi,
                              const ValueSet& v);

// Selector kinds of a rules unit: an exact selector follows its equal
// entry to the next selector; an exact chain selector names the rule chain
// of its equal entry; any other kind scans its range for every entry that
// meets the value.
inline constexpr int16_t SELECTOR_EXACT = 0x0400;
inline constexpr int16_t SELECTOR_EXACT_CHAIN = 0x0040;
// Scan choices kept in the walk itself; deeper nestings grow the stack.
inline constexpr int kSelectorStackSize = 65;
// A selector chain that never ends (a selector reached again and again
// without a scan) is cut after this many steps.
inline constexpr int64_t kSelectorStepLimit = int64_t{1} << 22;

// The selector's value: the engine's frame variable masked with its
// set constant, then shifted.
inline ValueSet masked_selector_value(const ValueSet& variable, const RuleSelector& s) {
  ValueSet value = variable;
  const ValueSet* mask = dictionary.set_constants.at(s.mask);
  for (int w = 0; w < 8; ++w) value.words[w] &= mask != nullptr ? mask->words[w] : 0u;
  if (s.shift != 0) shift_value_set(value.words, s.shift);
  return value;
}

// Walks the selector network of a rules unit from selector 1. Every rule
// chain it reaches is handed to found(position) in the order reached;
// value_of(selector) gives a selector's value. An entry naming chain 0 is
// not handed on, since it would be selection again, for ever. Every scan
// choice is kept however deep the scans nest; false when the stack of kept
// choices could not grow (memory is exhausted: the caller ends the run with
// its store's message), true when the walk is complete.
template <typename ValueOf, typename Found>
bool walk_rule_selectors(const UnitSpan<RuleSelector>& selectors,
                         const UnitSpan<SortedSetEntry>& sets, ValueOf value_of, Found found) {
  struct Pending {
    int16_t selector;
    int32_t position;
  };
  GrowingStack<Pending, kSelectorStackSize> stack;
  int16_t s = 1;
  int32_t scan_from = -1;  // >= 0: continue selector s's scan from here
  int64_t steps = 0;
  for (;;) {
    const RuleSelector* sel = selectors.at(s);
    bool found_next = false;
    if (sel != nullptr && ++steps <= kSelectorStepLimit) {
      const ValueSet value = value_of(*sel);
      if (sel->kind == SELECTOR_EXACT || sel->kind == SELECTOR_EXACT_CHAIN) {
        const SortedSetEntry* entry = sets.at(find_equal_sorted_set(sets, sel->lo, sel->hi, value));
        if (entry != nullptr && sel->kind == SELECTOR_EXACT) {
          s = entry->next;
          scan_from = -1;
          continue;
        }
        if (entry != nullptr && entry->next > 0) found(entry->next);
      } else {
        const int32_t first = scan_from >= 0 ? scan_from : sel->lo;
        for (int32_t i = first; i <= sel->hi; ++i) {
          const SortedSetEntry* entry = sets.at(i);
          if (entry == nullptr) break;
          if (!value_sets_intersect(entry->set, value)) continue;
          if (!stack.push(Pending{s, i + 1})) return false;
          s = entry->next;
          found_next = true;
          break;
        }
      }
    }
    scan_from = -1;
    if (found_next) continue;
    if (stack.empty()) return true;
    s = stack.top().selector;
    scan_from = stack.top().position;
    stack.pop();
  }
}

}  // namespace korv
