// The paged store: a virtual store of fixed-size pages addressed by
// (page number, kind), where a kind is one typed array of records, words or
// bytes that grows without a fixed limit. Pages are created zeroed the first
// time they are touched, are never released one by one, and are all released
// together by one free-all. Every bulk store of the system (the forest's tree
// store, the tree grammar's search store, the generation's program variable
// store, the analysis matcher store) is this one piece of code with its own
// configuration.
//
// Addressing: key = page x K + kind; the directory entry key / E names a
// second-level table of E page pointers, whose entry key mod E names the
// page. The directory doubles when a key lies beyond it. A table keeps its
// entries grouped by kind, each group made when its kind first needs it. A
// store keeps S slots, each remembering one mapped page number and its
// address; an access that finds its page in its slot costs one comparison.
//
// Negative item numbers and negative pages never reach the directory: they
// are served by a zeroed scratch page, so they read as zeros and what is
// written there is lost.
#pragma once

#include <bit>
#include <cstdint>

namespace korv {

struct PagedStoreConfig {
  int32_t kinds;                  // K
  int32_t table_entries;          // E: page pointers per second-level table
  int32_t initial_directory;      // D: directory entries after init
  int32_t page_size;              // P: bytes per page, a multiple of 8
  int32_t slot_count;             // S
  int16_t out_of_memory_message;  // M
  // Growth: pages are taken from runs allocated as one block, the first
  // of one page, each next one twice the last, up to this many pages. A
  // store that grows page by page (the forest while a dump loads) then
  // asks the allocator once per run instead of once per page.
  int32_t max_run_pages = 1;
};

inline constexpr PagedStoreConfig kTreeStoreConfig{22, 512, 512, 4096, 219, 94, 256};
inline constexpr PagedStoreConfig kSearchStoreConfig{22, 512, 512, 4096, 90, 184};
inline constexpr PagedStoreConfig kProgramVariableStoreConfig{6, 128, 256, 1024, 12, 187};
inline constexpr PagedStoreConfig kMatcherStoreConfig{9, 128, 128, 1024, 20, 181};

inline constexpr int32_t kMaxPagedStoreSlots = 219;
inline constexpr int32_t kMaxPagedStorePage = 4096;

// Page number of a slot that holds no page. Pages computed from item numbers
// (non-negative, or negative with the sign bit forced as in item_address) are
// never equal to it, so an empty slot never hits.
inline constexpr int32_t kEmptySlot = INT32_MIN;

// Where one kind lives: its items, how many fit on a page, and the range of
// slots that serve it (the slot of page p is first_slot + p mod slot_count).
struct KindLayout {
  int16_t kind;
  int16_t first_slot;
  int16_t slot_count;
  int32_t item_size;  // bytes
  int32_t per_page;   // whole items per page; records never straddle pages
};

struct PagedStore {
  const PagedStoreConfig* config;
  void** directory = nullptr;  // null entry: no table yet
  int32_t directory_size = 0;  // entries; 0 before init and after free-all
  void* chain = nullptr;       // newest table or page block; each begins with a link word
  // The run pages are taken from: the next page, the pages left, and the
  // size of the next run.
  uint8_t* run_next = nullptr;
  int32_t run_left = 0;
  int32_t next_run_pages = 1;
  int64_t held = 0;  // tables and pages handed out since init
  int32_t slot_pages[kMaxPagedStoreSlots];
  uint8_t* slot_addresses[kMaxPagedStoreSlots];

  constexpr explicit PagedStore(const PagedStoreConfig& c) : config(&c), slot_pages{}, slot_addresses{} {
    for (int32_t& p : slot_pages) p = kEmptySlot;
  }

  // Address of page `page` of `kind`, served through `slot`.
  uint8_t* page_address(int32_t page, int16_t slot, int16_t kind) {
    if (slot_pages[slot] != page) [[unlikely]] return map_page(page, slot, kind);
    return slot_addresses[slot];
  }

  // Address of item n of a kind (or of the sequence `kind` for layouts shared
  // by several kinds). A negative n gets a negative page (the sign bit is
  // forced on), which the mapper serves from the scratch page; the unsigned
  // remainder keeps its index inside that page.
  uint8_t* item_address(const KindLayout& layout, int16_t kind, int32_t n) {
    const uint32_t u = static_cast<uint32_t>(n);
    const auto per_page = static_cast<uint32_t>(layout.per_page);
    const int32_t page = static_cast<int32_t>(quotient(u, per_page)) | (n & INT32_MIN);
    const int16_t slot = static_cast<int16_t>(
        layout.first_slot +
        remainder(static_cast<uint32_t>(page), static_cast<uint32_t>(layout.slot_count)));
    return page_address(page, slot, kind) +
           static_cast<int64_t>(remainder(u, per_page)) * layout.item_size;
  }

  // u / d and u mod d (d > 0) by a shift and a mask when d is a power of
  // two, as the page geometry of sets, chunks, sequences, byte streams and
  // most slot ranges is; a division only for the others.
  static uint32_t quotient(uint32_t u, uint32_t d) {
    return std::has_single_bit(d) ? u >> std::countr_zero(d) : u / d;
  }
  static uint32_t remainder(uint32_t u, uint32_t d) {
    return std::has_single_bit(d) ? u & (d - 1) : u % d;
  }
  uint8_t* item_address(const KindLayout& layout, int32_t n) { return item_address(layout, layout.kind, n); }

  // The mapper: records page as the slot's page, finds or creates the page
  // (growing the directory and creating the table as needed) and stores its
  // address in the slot. Out of memory: message M, then abort_run(-1).
  uint8_t* map_page(int32_t page, int16_t slot, int16_t kind);
};

// Entries of one kind's group in a second-level table: the most pages of one
// kind whose keys fall into one table of E keys.
constexpr int64_t paged_store_group_entries(const PagedStoreConfig& c) {
  return (c.table_entries + c.kinds - 2) / c.kinds + 1;
}

// Creates the D-entry directory and empties the slots. A store that still
// holds blocks is freed first, so calling it twice loses nothing to a leak.
void init_paged_store(PagedStore& store);

// Free-all: releases every table and page block and the directory, and
// empties the slots, so that no slot keeps the address of a released page.
// A store used after free-all starts again with a D-entry directory.
void free_paged_store(PagedStore& store);

// Empties slots first .. first + count - 1.
void empty_paged_store_slots(PagedStore& store, int32_t first, int32_t count);

// Byte streams: copy n bytes to or from offset `offset` of a byte kind whose
// pages are all served by `slot`, continuing on the next page at each page
// end. n <= 0 copies nothing; a negative offset reads zeros and drops writes.
void write_byte_stream(PagedStore& store, int16_t kind, int16_t slot, int64_t offset, int64_t n,
                       const char* src);
void read_byte_stream(PagedStore& store, int16_t kind, int16_t slot, int64_t offset, int64_t n, char* dst);

// Test hook: number of tables and pages the store holds (a table counts once
// with its groups; a run counts the pages handed out from it).
int64_t paged_store_chain_length(const PagedStore& store);

}  // namespace korv
