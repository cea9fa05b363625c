#include "engines/in_place_attributes.h"

#include <cstring>

#include "forest/nodes.h"
#include "forest/paged_store.h"
#include "forest/tree_store.h"
#include "runtime/app_file.h"
#include "runtime/run_end.h"

namespace korv {
namespace {

int32_t advanced_tree_top(int32_t top, int64_t by) {
  const int64_t v = static_cast<int64_t>(top) + by;
  if (v < 0 || v > INT32_MAX) {
    print_message(kTreeStoreConfig.out_of_memory_message);
    abort_run(-1);
  }
  return static_cast<int32_t>(v);
}

}  // namespace

ValueSet* in_place_set_for_write(int64_t cell, int32_t* set_top) {
  if (cell < 0 || cell > INT32_MAX) return nullptr;
  const auto c = static_cast<int32_t>(cell);
  AttributeCell a = *get_attribute_cell(c);
  if (a.set_ref == 0) {
    a.set_ref = advanced_tree_top(*set_top, 1);
    *set_top = a.set_ref;
    *get_tree_set_for_write(a.set_ref) = ValueSet{};
    *get_attribute_cell(c) = a;
  }
  return get_tree_set_for_write(a.set_ref);
}

void write_in_place_text(int64_t cell, int len, const char* src, int32_t* chunk_top) {
  if (cell < 0 || cell > INT32_MAX) return;
  const auto c = static_cast<int32_t>(cell);
  AttributeCell a = *get_attribute_cell(c);
  if (len > 0) {
    // The string takes len / 16 + 1 chunks from the top on, so the next one
    // starts past its last chunk.
    const int32_t first = advanced_tree_top(*chunk_top, 1);
    *chunk_top = advanced_tree_top(first, len / kStringChunkBytes);
    write_tree_chunks(first, len, src);
    a.chunk_ref = first;
    a.length = len;
  } else {
    a.chunk_ref = 0;
    a.length = 0;
  }
  *get_attribute_cell(c) = a;
}

void write_in_place_element(int64_t cell, const ValueCell* src, int64_t offset, int32_t size) {
  if (cell < 0 || cell > INT32_MAX) return;
  const AttributeCell a = *get_attribute_cell(static_cast<int32_t>(cell));
  if (a.length < offset + size) return;
  // The chunks that hold the element are read, patched and written back.
  const int64_t first = static_cast<int64_t>(a.chunk_ref) + offset / kStringChunkBytes;
  if (first > INT32_MAX) return;
  const auto at = static_cast<int32_t>(offset % kStringChunkBytes);
  char bytes[2 * kStringChunkBytes];
  read_tree_chunks(static_cast<int32_t>(first), at + size, bytes);
  std::memcpy(bytes + at, src->bytes, static_cast<size_t>(size));
  write_tree_chunks(static_cast<int32_t>(first), at + size, bytes);
}

}  // namespace korv
