#include "runtime/area_table.h"

#include <sys/stat.h>

namespace korv {
namespace {

// Blocks are read in runs of up to this many into one static buffer, so a
// table costs a few large reads and no allocation of its own.
constexpr int32_t kBlocksPerRead = 64;

struct AreaReader {
  uint8_t run[kBlocksPerRead * kAreaBlockBytes];
};
AreaReader reader;

int64_t block_offset(const AreaSource& source, int64_t block) {
  return source.area_offset + block * kAreaBlockBytes;
}

}  // namespace

bool decode_table_range(const ByteReader& block, int64_t offset, TableRange* out) {
  TableRange r;
  if (!block.i32(offset, &r.first_block) || !block.i32(offset + 4, &r.last_block) ||
      !block.i32(offset + 8, &r.last_index)) {
    return false;
  }
  *out = r;
  return true;
}

bool open_area_source(int fd, int64_t area_offset, AreaSource* source) {
  struct stat st;
  if (fd < 0 || area_offset <= 0 || fstat(fd, &st) != 0) return false;
  source->fd = fd;
  source->area_offset = area_offset;
  source->file_size = static_cast<int64_t>(st.st_size);
  return blocks_inside_file(*source, 0, 0);
}

bool read_area_header(const AreaSource& source, uint8_t header[kAreaBlockBytes]) {
  return read_file_exact(source.fd, source.area_offset, header, kAreaBlockBytes);
}

bool blocks_inside_file(const AreaSource& source, int32_t first_block, int32_t last_block) {
  if (first_block < 0 || first_block > last_block) return false;
  // Block numbers are int32, so the end stays far inside int64.
  const int64_t end = block_offset(source, static_cast<int64_t>(last_block) + 1);
  return end <= source.file_size;
}

int32_t checked_element_count(const AreaSource& source, const TableRange& range,
                              const AreaTableLayout& layout) {
  if (layout.element_size <= 0 || layout.per_block <= 0 ||
      static_cast<int64_t>(layout.per_block) * layout.element_size > kAreaBlockBytes) {
    return -1;
  }
  const int64_t count = static_cast<int64_t>(range.last_index) + 1;
  if (count < layout.min_elements || count > layout.max_elements) return -1;
  if (count == 0) return 0;
  if (!blocks_inside_file(source, range.first_block, range.last_block)) return -1;
  // A count that its blocks cannot hold: 16-bit tables are zeroed beyond
  // the blocks (at most 32767 elements); longer ones are refused, since they
  // would only make the loader allocate and clear a table far larger than
  // the file.
  const int64_t blocks = static_cast<int64_t>(range.last_block) - range.first_block + 1;
  if (!layout.zero_missing_elements && count > blocks * layout.per_block) return -1;
  return static_cast<int32_t>(count);
}

bool read_area_elements(const AreaSource& source, const TableRange& range,
                        const AreaTableLayout& layout, int32_t count, ElementDecoder decode,
                        void* context) {
  if (count <= 0) return true;
  const int64_t blocks_in_range = static_cast<int64_t>(range.last_block) - range.first_block + 1;
  const int64_t blocks_needed = (static_cast<int64_t>(count) + layout.per_block - 1) / layout.per_block;
  const int64_t blocks = blocks_needed < blocks_in_range ? blocks_needed : blocks_in_range;
  int64_t done = 0;  // elements decoded
  for (int64_t b = 0; b < blocks; b += kBlocksPerRead) {
    const int64_t run_blocks = blocks - b < kBlocksPerRead ? blocks - b : kBlocksPerRead;
    if (!read_file_exact(source.fd, block_offset(source, range.first_block + b), reader.run,
                         run_blocks * kAreaBlockBytes)) {
      return false;
    }
    for (int64_t k = 0; k < run_blocks && done < count; ++k) {
      const uint8_t* block = reader.run + k * kAreaBlockBytes;
      for (int32_t e = 0; e < layout.per_block && done < count; ++e, ++done) {
        ByteReader element(block + static_cast<int64_t>(e) * layout.element_size,
                           static_cast<size_t>(layout.element_size));
        decode(element, static_cast<int32_t>(done), context);
      }
    }
  }
  return true;
}

bool read_area_blocks(const AreaSource& source, int32_t first_block, int32_t last_block,
                      void* destination) {
  if (first_block < 0 || first_block > last_block) return false;
  const int64_t blocks = static_cast<int64_t>(last_block) - first_block + 1;
  return read_file_exact(source.fd, block_offset(source, first_block), destination,
                         blocks * kAreaBlockBytes);
}

}  // namespace korv
