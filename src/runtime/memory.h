// Every allocation and release of korvexec goes through these two functions,
// so that a test can make the n-th allocation fail and reach each
// out-of-memory path of the system.
#pragma once

#include <cstdint>

namespace korv {

// Obtains count x (size + size mod 8) bytes, not zeroed; null when the heap
// is exhausted, when the request does not fit in memory arithmetic, or when
// the failure hook says so. A request of zero bytes still returns a block,
// so that an empty table is never taken for exhausted memory.
void* allocate_array(int64_t count, int64_t size);

// Returns a block obtained from allocate_array; null is allowed.
void release_memory(void* block);

// Typed form for the common case.
template <typename T>
T* allocate_of(int64_t count) {
  return static_cast<T*>(allocate_array(count, static_cast<int64_t>(sizeof(T))));
}

// Test hook: the n-th allocation from now on fails (n >= 1); 0 turns the
// hook off. Counting restarts on every call.
void set_allocation_failure(int64_t nth);
// Number of allocations since the last set_allocation_failure call.
int64_t allocations_since_hook();

}  // namespace korv
