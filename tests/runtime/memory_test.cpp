#include "runtime/memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace {

class MemoryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    korv::set_allocation_failure(0);
    korv::set_allocation_ceiling(0);
  }
};

// The padding adds the remainder and does not round up to a multiple of 8: 3 becomes 6, 9 becomes
// 10 and 12 becomes 16, while 8, 16 and 32 stay as they are.
struct PaddingCase {
  int64_t count;
  int64_t size;
  int64_t bytes;  // count x (size + size mod 8)
};

// Writing every byte of the block shows a short block under the address
// sanitizer; the live count shows it in a plain build.
TEST_F(MemoryTest, BlockHoldsCountTimesPaddedSize) {
  const PaddingCase cases[] = {
      {3, 1, 6},  {3, 2, 12},  {3, 4, 24},  {2, 8, 16}, {1, 16, 16},
      {2, 32, 64}, {1, 3, 6},  {2, 12, 32}, {4, 6, 48}, {1, 9, 10},
  };
  for (const PaddingCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "count " << c.count << " size " << c.size);
    const int64_t before = korv::live_allocated_bytes();
    void* block = korv::allocate_array(c.count, c.size);
    ASSERT_NE(block, nullptr);
    EXPECT_GE(korv::live_allocated_bytes() - before, c.bytes);
    std::memset(block, 0xA5, static_cast<size_t>(c.bytes));
    korv::release_memory(block);
    EXPECT_EQ(korv::live_allocated_bytes(), before);
  }
}

// malloc(0) is allowed to return null, which a caller would take for a failed allocation, so an
// empty request has to yield a block that can be released.
TEST_F(MemoryTest, EmptyRequestStillGivesABlock) {
  const int64_t requests[][2] = {{0, 4}, {0, 0}, {5, 0}};
  for (const auto& r : requests) {
    void* block = korv::allocate_array(r[0], r[1]);
    EXPECT_NE(block, nullptr) << "count " << r[0] << " size " << r[1];
    korv::release_memory(block);
  }
}

TEST_F(MemoryTest, RequestsThatDoNotFitGiveNull) {
  // Count and size must each be checked for sign, since -3 and -3 multiply to a positive number.
  // INT64_MAX / 8 + 1 is 2^60, and 8 times that is 2^63, one more than INT64_MAX.
  const int64_t requests[][2] = {
      {-1, 4},
      {1, -1},
      {-3, -3},
      {INT64_MAX, 8},
      {INT64_MAX / 8 + 1, 8},
      {INT64_MAX / 2, 4},  // 4 is padded to 8, so the product overflows
  };
  for (const auto& r : requests) {
    EXPECT_EQ(korv::allocate_array(r[0], r[1]), nullptr) << "count " << r[0] << " size " << r[1];
  }
}

TEST_F(MemoryTest, ReleasingNullIsAllowed) { korv::release_memory(nullptr); }

TEST_F(MemoryTest, FailureHookFailsOnlyTheNthAllocation) {
  korv::set_allocation_failure(3);
  void* first = korv::allocate_array(1, 8);
  void* second = korv::allocate_array(1, 8);
  void* third = korv::allocate_array(1, 8);
  void* fourth = korv::allocate_array(1, 8);
  EXPECT_NE(first, nullptr);
  EXPECT_NE(second, nullptr);
  EXPECT_EQ(third, nullptr);
  EXPECT_NE(fourth, nullptr);
  // The refused third request is counted too, so the total is 4 although only three blocks exist.
  EXPECT_EQ(korv::allocations_since_hook(), 4);
  korv::release_memory(first);
  korv::release_memory(second);
  korv::release_memory(fourth);
}

TEST_F(MemoryTest, FailureHookCountsFromItsLastSetting) {
  korv::set_allocation_failure(2);
  void* a = korv::allocate_array(1, 1);
  ASSERT_NE(a, nullptr);
  // Setting the hook again restarts the count: the next allocation is the
  // first one, so it succeeds, and the one after it fails.
  korv::set_allocation_failure(2);
  EXPECT_EQ(korv::allocations_since_hook(), 0);
  // Had the earlier allocation still counted, this one would be the second and fail.
  void* b = korv::allocate_array(1, 1);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(korv::allocate_array(1, 1), nullptr);
  korv::release_memory(a);
  korv::release_memory(b);
}

TEST_F(MemoryTest, FailureHookOffLetsEveryAllocationThrough) {
  korv::set_allocation_failure(1);
  EXPECT_EQ(korv::allocate_array(2, 4), nullptr);
  korv::set_allocation_failure(0);
  for (int i = 0; i < 5; ++i) {
    void* block = korv::allocate_array(2, 4);
    EXPECT_NE(block, nullptr) << "allocation " << i + 1;
    korv::release_memory(block);
  }
  // Setting 0 also restarts the count, so the refused request before it is left out, and counting
  // goes on while no failure is planned.
  EXPECT_EQ(korv::allocations_since_hook(), 5);
}

TEST_F(MemoryTest, TypedFormPadsItsElementSize) {
  const int64_t before = korv::live_allocated_bytes();
  auto* words = korv::allocate_of<uint16_t>(5);  // 5 x (2 + 2) bytes
  ASSERT_NE(words, nullptr);
  EXPECT_GE(korv::live_allocated_bytes() - before, 20);
  std::memset(words, 0, 20);
  korv::release_memory(words);
}

// The ceiling bounds the bytes held at once, not the bytes ever asked for:
// a request that would pass it is refused, and what a release gives back
// can be taken again.
TEST_F(MemoryTest, CeilingRefusesWhatWouldPassItAndReleasesMakeRoom) {
  korv::set_allocation_ceiling(korv::live_allocated_bytes() + 4096);
  void* first = korv::allocate_array(2000, 1);  // 4000 bytes and a header
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(korv::allocate_array(100, 1), nullptr);
  void* small = korv::allocate_array(8, 1);
  EXPECT_NE(small, nullptr) << "a request that still fits is given";
  korv::release_memory(small);
  korv::release_memory(first);
  void* again = korv::allocate_array(2000, 1);
  EXPECT_NE(again, nullptr) << "the released block's bytes count no more";
  korv::release_memory(again);
}

TEST_F(MemoryTest, DefaultCeilingIsBelowTheAddressSpaceLimit) {
  korv::set_allocation_ceiling(1000);
  EXPECT_EQ(korv::allocation_ceiling(), 1000);
  korv::set_allocation_ceiling(0);
  const int64_t ceiling = korv::allocation_ceiling();
  EXPECT_GT(ceiling, 0);
  // A request larger than any machine's memory is refused before the heap
  // is asked, so it cannot bring the process's end.
  EXPECT_EQ(korv::allocate_array(ceiling / 8 + 1, 8), nullptr);
}

// Both allocation forms obey the same rules: the failure hook counts them in
// one sequence, the ceiling holds them, and requests that do not fit are
// refused. The zeroed form gives zero bytes also where the heap hands back a
// block that held other bytes.
struct AllocationForm {
  const char* name;
  void* (*allocate)(int64_t count, int64_t size);
  bool zeroed;
};
const AllocationForm kAllocationForms[] = {
    {"allocate_array", korv::allocate_array, false},
    {"allocate_zeroed_array", korv::allocate_zeroed_array, true},
};

class AllocationFormTest : public MemoryTest, public ::testing::WithParamInterface<AllocationForm> {};

TEST_P(AllocationFormTest, SizesHookAndCeilingHoldAsForEveryAllocation) {
  const AllocationForm& form = GetParam();
  const PaddingCase sizes[] = {{3, 1, 6}, {2, 12, 32}, {1, 9, 10}, {512, 8, 4096}, {40000, 8, 320000}};
  for (const PaddingCase& c : sizes) {
    SCOPED_TRACE(::testing::Message() << "count " << c.count << " size " << c.size);
    // A block of the same size filled with other bytes and given back first,
    // so the heap may hand the same memory out again.
    void* dirty = korv::allocate_array(c.count, c.size);
    ASSERT_NE(dirty, nullptr);
    std::memset(dirty, 0xA5, static_cast<size_t>(c.bytes));
    korv::release_memory(dirty);
    const int64_t before = korv::live_allocated_bytes();
    auto* block = static_cast<unsigned char*>(form.allocate(c.count, c.size));
    ASSERT_NE(block, nullptr);
    EXPECT_GE(korv::live_allocated_bytes() - before, c.bytes);
    if (form.zeroed) {
      int64_t nonzero = 0;
      for (int64_t i = 0; i < c.bytes; ++i) nonzero += block[i] != 0;
      EXPECT_EQ(nonzero, 0);
    }
    std::memset(block, 0x5A, static_cast<size_t>(c.bytes));
    korv::release_memory(block);
    EXPECT_EQ(korv::live_allocated_bytes(), before);
  }
  for (const auto& r : {std::pair<int64_t, int64_t>{-1, 4}, {1, -1}, {INT64_MAX / 2, 4}}) {
    EXPECT_EQ(form.allocate(r.first, r.second), nullptr) << "count " << r.first << " size " << r.second;
  }
  void* empty = form.allocate(0, 4);
  EXPECT_NE(empty, nullptr);
  korv::release_memory(empty);

  // The hook counts this form and allocate_array in one sequence.
  korv::set_allocation_failure(2);
  void* first = korv::allocate_array(1, 8);
  EXPECT_EQ(form.allocate(1, 8), nullptr);
  void* third = form.allocate(1, 8);
  EXPECT_NE(third, nullptr);
  EXPECT_EQ(korv::allocations_since_hook(), 3);
  korv::set_allocation_failure(0);
  korv::release_memory(first);
  korv::release_memory(third);

  korv::set_allocation_ceiling(korv::live_allocated_bytes() + 4096);
  void* most = form.allocate(2000, 1);
  ASSERT_NE(most, nullptr);
  EXPECT_EQ(form.allocate(100, 1), nullptr);
  korv::release_memory(most);
  void* again = form.allocate(2000, 1);
  EXPECT_NE(again, nullptr) << "the released block's bytes count no more";
  korv::release_memory(again);
  korv::set_allocation_ceiling(0);
  EXPECT_EQ(form.allocate(korv::allocation_ceiling() / 8 + 1, 8), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Forms, AllocationFormTest, ::testing::ValuesIn(kAllocationForms),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
