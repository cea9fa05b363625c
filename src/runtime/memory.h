// Every allocation and release of korvexec goes through these two functions,
// so that a test can make the n-th allocation fail and reach each
// out-of-memory path of the system, and so that a run never takes more
// memory than the machine can give it: a rule chain that never stops ends
// with its store's exhaustion message instead of being killed by the system.
#pragma once

#include <cstdint>

namespace korv {

// Obtains count x (size + size mod 8) bytes, not zeroed; null when the heap
// is exhausted, when the request does not fit in memory arithmetic, when it
// would take the run's live bytes past the allocation ceiling, or when the
// failure hook says so. A request of zero bytes still returns a block, so
// that an empty table is never taken for exhausted memory.
void* allocate_array(int64_t count, int64_t size);

// The same with every byte zero. It is counted by the failure hook and held
// under the ceiling exactly as allocate_array is. A large block comes zeroed
// from the system, so pages that are never touched are never written.
void* allocate_zeroed_array(int64_t count, int64_t size);

// Returns a block obtained from allocate_array or allocate_zeroed_array;
// null is allowed.
void release_memory(void* block);

// Typed form for the common case.
template <typename T>
T* allocate_of(int64_t count) {
  return static_cast<T*>(allocate_array(count, static_cast<int64_t>(sizeof(T))));
}

// Bytes held by blocks not yet released, each counted with the small header
// that records its size.
int64_t live_allocated_bytes();

// The most live bytes the run may hold. By default three quarters of the
// smaller of the machine's physical memory and the process's address-space
// limit: the rest of the address space holds the program, its stacks and
// the heap's own bookkeeping.
int64_t allocation_ceiling();

// Test hook: sets the ceiling to bytes; 0 or less goes back to the default.
void set_allocation_ceiling(int64_t bytes);

// Test hook: the n-th allocation from now on fails (n >= 1); 0 turns the
// hook off. Counting restarts on every call.
void set_allocation_failure(int64_t nth);
// Number of allocations since the last set_allocation_failure call.
int64_t allocations_since_hook();

}  // namespace korv
