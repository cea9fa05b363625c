#include "runtime/memory.h"

#include <cstdlib>

namespace korv {
namespace {

struct AllocationHook {
  int64_t fail_at = 0;  // 0: off
  int64_t count = 0;
};
AllocationHook hook;

}  // namespace

void* allocate_array(int64_t count, int64_t size) {
  hook.count += 1;
  if (hook.fail_at > 0 && hook.count == hook.fail_at) return nullptr;
  if (count < 0 || size < 0) return nullptr;
  // Sizes that are not multiples of 8 are padded by their own remainder
  // (1, 2 and 4 are doubled); 8, 16 and 32 stay as they are.
  const int64_t element = size + size % 8;
  if (element != 0 && count > INT64_MAX / element) return nullptr;
  int64_t bytes = count * element;
  if (bytes == 0) bytes = 1;
  return std::malloc(static_cast<size_t>(bytes));
}

void release_memory(void* block) { std::free(block); }

void set_allocation_failure(int64_t nth) {
  hook.fail_at = nth;
  hook.count = 0;
}

int64_t allocations_since_hook() { return hook.count; }

}  // namespace korv
