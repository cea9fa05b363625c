#include "runtime/memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>

namespace korv {
namespace {

// Each block starts with a header that keeps its byte count, so that a
// release gives back to the live count exactly what the allocation took.
// Sixteen bytes keep the caller's part as aligned as the heap's own blocks.
constexpr int64_t BLOCK_HEADER = 16;

struct MemoryState {
  int64_t fail_at = 0;  // 0: off
  int64_t count = 0;
  int64_t live_bytes = 0;
  int64_t ceiling = 0;  // 0: not yet worked out
};
MemoryState memory;

int64_t default_ceiling() {
  int64_t limit = INT64_MAX;
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && page_size > 0 && pages <= INT64_MAX / page_size) {
    limit = static_cast<int64_t>(pages) * page_size;
  }
  rlimit address_space{};
  if (getrlimit(RLIMIT_AS, &address_space) == 0 && address_space.rlim_cur != RLIM_INFINITY &&
      address_space.rlim_cur < static_cast<rlim_t>(limit)) {
    limit = static_cast<int64_t>(address_space.rlim_cur);
  }
  return limit / 4 * 3;
}

// Counts the request for the failure hook and works out its block size with
// the header; 0 when the request is refused (hook, arithmetic, ceiling).
int64_t admitted_block_bytes(int64_t count, int64_t size) {
  memory.count += 1;
  if (memory.fail_at > 0 && memory.count == memory.fail_at) return 0;
  if (count < 0 || size < 0) return 0;
  // Sizes that are not multiples of 8 are padded by their own remainder
  // (1, 2 and 4 are doubled); 8, 16 and 32 stay as they are.
  const int64_t element = size + size % 8;
  if (element != 0 && count > (INT64_MAX - BLOCK_HEADER) / element) return 0;
  int64_t bytes = count * element;
  if (bytes == 0) bytes = 1;
  const int64_t total = bytes + BLOCK_HEADER;
  if (total > allocation_ceiling() - memory.live_bytes) return 0;
  return total;
}

void* account_block(unsigned char* block, int64_t total) {
  if (block == nullptr) return nullptr;
  *reinterpret_cast<int64_t*>(block) = total;
  memory.live_bytes += total;
  return block + BLOCK_HEADER;
}

}  // namespace

void* allocate_array(int64_t count, int64_t size) {
  const int64_t total = admitted_block_bytes(count, size);
  if (total == 0) return nullptr;
  return account_block(static_cast<unsigned char*>(std::malloc(static_cast<size_t>(total))), total);
}

void* allocate_zeroed_array(int64_t count, int64_t size) {
  const int64_t total = admitted_block_bytes(count, size);
  if (total == 0) return nullptr;
  return account_block(static_cast<unsigned char*>(std::calloc(1, static_cast<size_t>(total))), total);
}

void release_memory(void* block) {
  if (block == nullptr) return;
  unsigned char* start = static_cast<unsigned char*>(block) - BLOCK_HEADER;
  memory.live_bytes -= *reinterpret_cast<int64_t*>(start);
  std::free(start);
}

int64_t live_allocated_bytes() { return memory.live_bytes; }

int64_t allocation_ceiling() {
  if (memory.ceiling <= 0) memory.ceiling = default_ceiling();
  return memory.ceiling;
}

void set_allocation_ceiling(int64_t bytes) { memory.ceiling = bytes > 0 ? bytes : 0; }

void set_allocation_failure(int64_t nth) {
  memory.fail_at = nth;
  memory.count = 0;
}

int64_t allocations_since_hook() { return memory.count; }

}  // namespace korv
