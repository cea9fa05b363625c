#include "engines/sorted_sets.h"

#include <gtest/gtest.h>

#include <vector>

#include "runtime/memory.h"

namespace korv {
namespace {

// A selector network whose scans nest `depth` deep: scan selector k meets
// two entries, the first leading to scan k + 1 (the last one to a missing
// selector), the second to an exact chain selector that names rule chain k.
// Every chain is reached only by going back to a scan's second entry, so a
// walk that drops kept choices loses chains.
struct NestedScans {
  std::vector<RuleSelector> selectors;
  std::vector<SortedSetEntry> sets;
  explicit NestedScans(int depth) {
    const ValueSet bit0 = {{1, 0, 0, 0, 0, 0, 0, 0}};
    selectors.resize(static_cast<size_t>(2 * depth + 1));
    sets.push_back(SortedSetEntry{});  // entry 0 is not used
    for (int k = 1; k <= depth; ++k) {
      const auto first = static_cast<int16_t>(sets.size());
      sets.push_back({bit0, static_cast<int16_t>(k < depth ? k + 1 : 30000)});
      sets.push_back({bit0, static_cast<int16_t>(depth + k)});
      selectors[static_cast<size_t>(k)] = {0, 0, 0, first, static_cast<int16_t>(first + 1), 0};
    }
    for (int k = 1; k <= depth; ++k) {
      const auto entry = static_cast<int16_t>(sets.size());
      sets.push_back({bit0, static_cast<int16_t>(k)});
      selectors[static_cast<size_t>(depth + k)] = {0, 0, 0, entry, entry, SELECTOR_EXACT_CHAIN};
    }
  }
  std::vector<int32_t> walk(bool* complete) const {
    std::vector<int32_t> found;
    const UnitSpan<RuleSelector> sel{selectors.data(), static_cast<int32_t>(selectors.size())};
    const UnitSpan<SortedSetEntry> set{sets.data(), static_cast<int32_t>(sets.size())};
    *complete = walk_rule_selectors(
        sel, set, [](const RuleSelector&) { return ValueSet{{1, 0, 0, 0, 0, 0, 0, 0}}; },
        [&found](int32_t position) { found.push_back(position); });
    return found;
  }
};

TEST(SelectorWalkTest, EveryChainOfNestedScansIsReachedInTheOrderKept) {
  for (int depth : {3, 65, 66, 300}) {
    SCOPED_TRACE(::testing::Message() << "scans nested " << depth << " deep");
    const NestedScans net(depth);
    bool complete = false;
    const std::vector<int32_t> found = net.walk(&complete);
    EXPECT_TRUE(complete);
    ASSERT_EQ(found.size(), static_cast<size_t>(depth));
    // The innermost scan's choice is taken up first.
    for (int i = 0; i < depth; ++i) EXPECT_EQ(found[static_cast<size_t>(i)], depth - i);
  }
}

TEST(SelectorWalkTest, AStackThatCannotGrowEndsTheWalkAsIncomplete) {
  const NestedScans net(300);
  set_allocation_failure(1);
  bool complete = true;
  net.walk(&complete);
  set_allocation_failure(0);
  EXPECT_FALSE(complete);
}

}  // namespace
}  // namespace korv
