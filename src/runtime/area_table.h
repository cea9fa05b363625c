// Tables of an area of the application file. An area is a run of 1024-byte
// blocks (block k at area offset + 1024 x k, block 0 its header); the header
// describes each table by a TableRange: last index + 1 fixed-size elements
// numbered from 0, packed whole at the start of the blocks first ... last,
// 1024 / element size to a block. This reader serves the dictionary, the
// template table and the compiled-unit areas: it checks a range against the
// file before following it, reads the blocks it needs with few large reads
// and hands each element to a decoder that fills one in-memory record.
#pragma once

#include <cstdint>

#include "runtime/byte_reader.h"
#include "runtime/memory.h"

namespace korv {

inline constexpr int32_t kAreaBlockBytes = 1024;
inline constexpr int32_t kTableRangeBytes = 12;
// Tables whose counts are held in 16 bits hold at most 32767 elements (last
// index 0 ... 32766), so that last index + 1 never wraps.
inline constexpr int32_t kMaxShortTableElements = 32767;
inline constexpr int32_t kMaxLongTableElements = INT32_MAX;

struct TableRange {
  int32_t first_block = 0;
  int32_t last_block = 0;
  int32_t last_index = 0;  // elements 0 ... last_index
};

// The 12 bytes at `offset` of a header block: first block, last block,
// last index. False when they do not fit the block.
bool decode_table_range(const ByteReader& block, int64_t offset, TableRange* out);

// How a table's elements lie in its blocks and how many it may have.
struct AreaTableLayout {
  int32_t element_size = 1;   // bytes of one element in the file
  int32_t per_block = 1024;   // elements at the start of each block
  int32_t min_elements = 1;   // 0 for tables that may be empty
  int32_t max_elements = kMaxShortTableElements;
  // A range whose blocks hold fewer elements than its count: true, the
  // rest of the table is zeroed; false, the range is refused. Tables with
  // 32-bit counts refuse it, so that a count in the file can never ask for
  // more memory than the file's own blocks justify.
  bool zero_missing_elements = true;
};
constexpr AreaTableLayout table_layout(int32_t element_size, int32_t min_elements,
                                       int32_t max_elements) {
  return AreaTableLayout{element_size, kAreaBlockBytes / element_size, min_elements, max_elements,
                         max_elements <= kMaxShortTableElements};
}

// An open area: the application file, where the area starts and how long
// the file is, so that every range can be checked before it is read.
struct AreaSource {
  int fd = -1;
  int64_t area_offset = 0;
  int64_t file_size = 0;
};

// Fills `source` for the area at `area_offset` of `fd`. False when the
// descriptor cannot be examined or block 0 does not lie inside the file.
bool open_area_source(int fd, int64_t area_offset, AreaSource* source);

// Reads block 0 of the area (1024 bytes). False on a short read.
bool read_area_header(const AreaSource& source, uint8_t header[kAreaBlockBytes]);

// Element count of a range (last index + 1, computed in 32 bits), or -1
// when the range is refused: a count outside min ... max elements, a first
// block above the last or below 0, a block past the end of the file, or
// (unless the layout zeroes missing elements) a count above what the blocks
// hold. An empty table (count 0) reads no block, so its block numbers are
// not looked at.
int32_t checked_element_count(const AreaSource& source, const TableRange& range,
                              const AreaTableLayout& layout);

// True when blocks first ... last lie inside the file (first <= last, first >= 0).
bool blocks_inside_file(const AreaSource& source, int32_t first_block, int32_t last_block);

// Calls decode(element bytes, index, context) for elements 0 ... count - 1
// of a range already checked by checked_element_count. Each block gives its
// leading min(remaining, per block) elements; blocks after the count is
// reached are not read. Elements that the range's blocks cannot hold are not
// decoded (the caller's records stay as initialised). False on a failed read.
using ElementDecoder = void (*)(const ByteReader& element, int32_t index, void* context);
bool read_area_elements(const AreaSource& source, const TableRange& range,
                        const AreaTableLayout& layout, int32_t count, ElementDecoder decode,
                        void* context);

// Reads blocks first ... last whole into `destination` (last - first + 1
// blocks of 1024 bytes), for tables of whole blocks such as name pools.
// The blocks must have been checked with blocks_inside_file.
bool read_area_blocks(const AreaSource& source, int32_t first_block, int32_t last_block,
                      void* destination);

// A heap table of decoded records. `count` is last index + 1; `loaded`
// says whether `items` must be released.
template <typename T>
struct AreaTable {
  T* items = nullptr;
  int32_t count = 0;
  bool loaded = false;

  // Element i, or null when i lies outside the table.
  T* at(int64_t i) const { return i >= 0 && i < count ? &items[i] : nullptr; }
};

template <typename T>
void release_area_table(AreaTable<T>* table) {
  if (table->loaded) release_memory(table->items);
  *table = AreaTable<T>{};
}

enum AreaTableStatus : int {
  AREA_TABLE_OK = 0,
  AREA_TABLE_NO_MEMORY = -1,
  AREA_TABLE_REFUSED = -2,  // range refused or a read failed
};

// Checks the range, allocates count records (value-initialised, so that a
// range whose blocks hold fewer elements than its count leaves zeroed
// records, never uninitialised ones), decodes the elements into them and
// marks the table loaded. On failure the table is left unloaded.
template <typename T>
AreaTableStatus load_area_table(const AreaSource& source, const TableRange& range,
                                const AreaTableLayout& layout,
                                void (*decode)(const ByteReader& element, T* record),
                                AreaTable<T>* table) {
  *table = AreaTable<T>{};
  const int32_t count = checked_element_count(source, range, layout);
  if (count < 0) return AREA_TABLE_REFUSED;
  T* items = allocate_of<T>(count);
  if (items == nullptr) return AREA_TABLE_NO_MEMORY;
  for (int32_t i = 0; i < count; ++i) items[i] = T{};
  struct Context {
    void (*decode)(const ByteReader&, T*);
    T* items;
  } context{decode, items};
  auto thunk = [](const ByteReader& element, int32_t index, void* c) {
    auto* ctx = static_cast<Context*>(c);
    ctx->decode(element, &ctx->items[index]);
  };
  if (!read_area_elements(source, range, layout, count, thunk, &context)) {
    release_memory(items);
    return AREA_TABLE_REFUSED;
  }
  table->items = items;
  table->count = count;
  table->loaded = true;
  return AREA_TABLE_OK;
}

}  // namespace korv
