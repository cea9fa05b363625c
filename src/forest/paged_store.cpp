#include "forest/paged_store.h"

#include <bit>
#include <cstring>

#include "runtime/app_file.h"
#include "runtime/memory.h"
#include "runtime/run_end.h"

namespace korv {
namespace {

// The slot arrays and the scratch page are sized by the two maxima, so a configuration beyond them
// would write past their ends.
static_assert(kTreeStoreConfig.slot_count <= kMaxPagedStoreSlots);
static_assert(kSearchStoreConfig.slot_count <= kMaxPagedStoreSlots);
static_assert(kProgramVariableStoreConfig.slot_count <= kMaxPagedStoreSlots);
static_assert(kMatcherStoreConfig.slot_count <= kMaxPagedStoreSlots);
static_assert(kTreeStoreConfig.page_size <= kMaxPagedStorePage && kTreeStoreConfig.page_size % 8 == 0);
static_assert(kSearchStoreConfig.page_size <= kMaxPagedStorePage && kSearchStoreConfig.page_size % 8 == 0);
static_assert(kProgramVariableStoreConfig.page_size <= kMaxPagedStorePage &&
              kProgramVariableStoreConfig.page_size % 8 == 0);
static_assert(kMatcherStoreConfig.page_size <= kMaxPagedStorePage && kMatcherStoreConfig.page_size % 8 == 0);

// Served for negative pages and kinds outside the store: zeroed each time it
// is handed out, so such items read as zeros and writes to them are lost.
alignas(16) uint8_t scratch_page[kMaxPagedStorePage];

constexpr int64_t kLinkBytes = static_cast<int64_t>(sizeof(void*));

// map_page enters the page number in the slot before it allocates, so the slot is emptied here;
// otherwise a later access would hit on a page that was never made.
[[noreturn]] void out_of_memory(PagedStore& store, int16_t slot) {
  store.slot_pages[slot] = kEmptySlot;
  print_message(store.config->out_of_memory_message);
  abort_run(-1);
}

// A zeroed block of `bytes` payload after its link word, pushed on the
// chain; null when memory runs out. Zeroed by the allocator, so a page run
// large enough to come straight from the system is never written here, and
// its pages stay out of the process's memory until they are touched.
uint8_t* try_chained_block(PagedStore& store, int64_t bytes) {
  // One element of a multiple-of-8 size, so the allocator adds no padding.
  auto* block = static_cast<uint8_t*>(allocate_zeroed_array(1, kLinkBytes + bytes));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &store.chain, sizeof(void*));
  store.chain = block;
  return block + kLinkBytes;
}

uint8_t* allocate_chained_block(PagedStore& store, int64_t bytes, int16_t slot) {
  uint8_t* payload = try_chained_block(store, bytes);
  if (payload == nullptr) out_of_memory(store, slot);
  return payload;
}

// A zeroed array of pointers from the chain: every entry null, no table or
// page yet (a null pointer is all zero bits on the machines this runs on).
uint8_t** allocate_pointer_block(PagedStore& store, int64_t entries, int16_t slot) {
  static_assert(sizeof(uint8_t*) == sizeof(void*));
  return reinterpret_cast<uint8_t**>(allocate_chained_block(store, entries * kLinkBytes, slot));
}

// The next page of the current run, a new run when it is used up. A run
// of several pages that does not fit gives way to a run of one, so the
// store runs out of memory only where a single page does not fit.
uint8_t* next_run_page(PagedStore& store, int16_t slot) {
  const int64_t p = store.config->page_size;
  if (store.run_left == 0) {
    int32_t pages = store.next_run_pages;
    uint8_t* run = pages > 1 ? try_chained_block(store, pages * p) : nullptr;
    if (run == nullptr) {
      pages = 1;
      run = allocate_chained_block(store, p, slot);
    }
    store.run_next = run;
    store.run_left = pages;
    const int32_t max = store.config->max_run_pages > 1 ? store.config->max_run_pages : 1;
    store.next_run_pages = store.next_run_pages < max / 2 ? 2 * store.next_run_pages : max;
  }
  uint8_t* page = store.run_next;
  store.run_next += p;
  store.run_left -= 1;
  return page;
}

void forget_runs(PagedStore& store) {
  store.run_next = nullptr;
  store.run_left = 0;
  store.next_run_pages = 1;
  store.held = 0;
}

// Directory of `size` entries, all without table; null when memory runs out.
void** allocate_directory(int64_t size) {
  auto** directory = static_cast<void**>(allocate_array(size, kLinkBytes));
  if (directory != nullptr) {
    for (int64_t i = 0; i < size; ++i) directory[i] = nullptr;
  }
  return directory;
}

void release_blocks(PagedStore& store) {
  void* block = store.chain;
  while (block != nullptr) {
    void* older;
    std::memcpy(&older, block, sizeof(void*));
    release_memory(block);
    block = older;
  }
  store.chain = nullptr;
  forget_runs(store);
  release_memory(store.directory);
  store.directory = nullptr;
  store.directory_size = 0;
}

// Whether every page of bytes offset .. offset + n - 1 has an int32 number.
bool stream_range_fits(int64_t page_size, int64_t offset, int64_t n) {
  // The first test keeps offset + n from overflowing in the second. Callers have already ruled out
  // n <= 0 and a negative offset.
  return offset <= INT64_MAX - n && (offset + n - 1) / page_size <= INT32_MAX;
}

// The shift that divides by a page size that is a power of two; -1 for
// other sizes, which are divided.
int page_shift(int64_t page_size) {
  const auto p = static_cast<uint64_t>(page_size);
  return std::has_single_bit(p) ? std::countr_zero(p) : -1;
}

}  // namespace

uint8_t* PagedStore::map_page(int32_t page, int16_t slot, int16_t kind) {
  const PagedStoreConfig& c = *config;
  if (page < 0 || kind < 0 || kind >= c.kinds) {
    slot_pages[slot] = kEmptySlot;
    std::memset(scratch_page, 0, static_cast<size_t>(c.page_size));
    slot_addresses[slot] = scratch_page;
    return scratch_page;
  }
  slot_pages[slot] = page;
  const int64_t key = static_cast<int64_t>(page) * c.kinds + kind;
  const int64_t d = key / c.table_entries;
  if (d >= directory_size) {
    int64_t size = directory_size > 0 ? directory_size : c.initial_directory;
    while (size <= d) size *= 2;
    void** grown = size <= INT32_MAX ? allocate_directory(size) : nullptr;
    if (grown == nullptr) out_of_memory(*this, slot);
    for (int32_t i = 0; i < directory_size; ++i) grown[i] = directory[i];
    release_memory(directory);
    directory = grown;
    directory_size = static_cast<int32_t>(size);
  }
  // The table of directory entry d holds its E entries in K groups, one
  // per kind (key mod K), each made when its kind first needs a page there:
  // keys of one kind lie K apart, so a table that one kind fills would
  // otherwise be mostly empty entries. Entry t of the table is key d x E + t,
  // held in group key mod K at place key / K - (d x E) / K.
  auto** table = static_cast<uint8_t***>(directory[d]);
  if (table == nullptr) {
    table = reinterpret_cast<uint8_t***>(allocate_pointer_block(*this, c.kinds, slot));
    directory[d] = table;
    held += 1;
  }
  uint8_t** group = table[kind];
  if (group == nullptr) {
    group = allocate_pointer_block(*this, paged_store_group_entries(c), slot);
    table[kind] = group;
  }
  const int64_t place = static_cast<int64_t>(page) - d * c.table_entries / c.kinds;
  if (group[place] == nullptr) {
    // Pages come zeroed from their run and are handed out once.
    group[place] = next_run_page(*this, slot);
    held += 1;
  }
  slot_addresses[slot] = group[place];
  return group[place];
}

void init_paged_store(PagedStore& store) {
  release_blocks(store);
  empty_paged_store_slots(store, 0, store.config->slot_count);
  store.directory = allocate_directory(store.config->initial_directory);
  if (store.directory == nullptr) {
    print_message(store.config->out_of_memory_message);
    abort_run(-1);
  }
  store.directory_size = store.config->initial_directory;
}

void free_paged_store(PagedStore& store) {
  release_blocks(store);
  empty_paged_store_slots(store, 0, store.config->slot_count);
}

// A slot remembers its page number but not the kind, so a slot that is to serve another kind has
// to be emptied first, or an equal page number would hit on the old kind's page.
void empty_paged_store_slots(PagedStore& store, int32_t first, int32_t count) {
  for (int32_t s = first; s < first + count; ++s) {
    store.slot_pages[s] = kEmptySlot;
    store.slot_addresses[s] = nullptr;
  }
}

void write_byte_stream(PagedStore& store, int16_t kind, int16_t slot, int64_t offset, int64_t n,
                       const char* src) {
  if (n <= 0 || offset < 0) return;
  const int64_t p = store.config->page_size;
  if (!stream_range_fits(p, offset, n)) return;
  const int shift = page_shift(p);
  while (n > 0) {
    const int64_t at = shift >= 0 ? offset & (p - 1) : offset % p;
    const int64_t piece = n < p - at ? n : p - at;
    const int64_t number = shift >= 0 ? offset >> shift : offset / p;
    uint8_t* page = store.page_address(static_cast<int32_t>(number), slot, kind);
    std::memcpy(page + at, src, static_cast<size_t>(piece));
    src += piece;
    offset += piece;
    n -= piece;
  }
}

void read_byte_stream(PagedStore& store, int16_t kind, int16_t slot, int64_t offset, int64_t n, char* dst) {
  if (n <= 0) return;
  const int64_t p = store.config->page_size;
  if (offset < 0 || !stream_range_fits(p, offset, n)) {
    std::memset(dst, 0, static_cast<size_t>(n));
    return;
  }
  const int shift = page_shift(p);
  while (n > 0) {
    const int64_t at = shift >= 0 ? offset & (p - 1) : offset % p;
    const int64_t piece = n < p - at ? n : p - at;
    const int64_t number = shift >= 0 ? offset >> shift : offset / p;
    const uint8_t* page = store.page_address(static_cast<int32_t>(number), slot, kind);
    std::memcpy(dst, page + at, static_cast<size_t>(piece));
    dst += piece;
    offset += piece;
    n -= piece;
  }
}

int64_t paged_store_chain_length(const PagedStore& store) { return store.held; }

}  // namespace korv
