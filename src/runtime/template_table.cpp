#include "runtime/template_table.h"

#include <cstring>

#include "runtime/app_file.h"
#include "runtime/run_state.h"
#include "runtime/text_numbers.h"

namespace korv {

TemplateTableState template_table;

namespace {

// Block 0 of the template area: five TableRanges from +0; the fifth is not
// used beyond its last index, which the counts keep.
constexpr int kTemplateRanges = 5;

// The index is numbered by the steps' int16 first/last template; the other
// tables are numbered in 32 bits. Any of them may be empty.
constexpr AreaTableLayout kIndexLayout = table_layout(12, 0, kMaxShortTableElements);
constexpr AreaTableLayout kCellLayout = table_layout(16, 0, kMaxLongTableElements);
constexpr AreaTableLayout kSetLayout = table_layout(32, 0, kMaxLongTableElements);
constexpr AreaTableLayout kChunkLayout = table_layout(16, 0, kMaxLongTableElements);

void decode_index_entry(const ByteReader& e, TemplateIndexEntry* d) { e.i16(6, &d->row); }

void decode_cell(const ByteReader& e, TemplateCell* d) {
  e.i32(0, &d->set_index);
  e.i32(4, &d->chunk_index);
  e.i32(8, &d->length);
  e.i32(12, &d->capacity);
}

void decode_set(const ByteReader& e, ValueSet* d) {
  for (int w = 0; w < 8; ++w) e.u32(4 * w, &d->words[w]);
}

void decode_chunk(const ByteReader& e, TemplateChunk* d) {
  e.bytes(0, kTemplateChunkBytes, d->bytes);
}

void zero_template_counts(DictionaryCounts* counts) {
  counts->last_template_index = 0;
  counts->last_template_cell = 0;
  counts->last_template_set = 0;
  counts->last_template_chunk = 0;
  counts->unused_template_count = 0;
}

bool load_tables(DictionaryCounts* counts) {
  AreaSource source;
  if (!open_area_source(areas.app_file_fd, areas.template_area_offset, &source)) return false;
  uint8_t block[kAreaBlockBytes];
  if (!read_area_header(source, block)) return false;
  const ByteReader header(block, sizeof block);
  TableRange ranges[kTemplateRanges];
  for (int i = 0; i < kTemplateRanges; ++i) {
    if (!decode_table_range(header, kTableRangeBytes * i, &ranges[i])) return false;
  }
  TemplateTableState& t = template_table;
  if (load_area_table(source, ranges[0], kIndexLayout, decode_index_entry, &t.template_index) !=
          AREA_TABLE_OK ||
      load_area_table(source, ranges[1], kCellLayout, decode_cell, &t.template_cells) !=
          AREA_TABLE_OK ||
      load_area_table(source, ranges[2], kSetLayout, decode_set, &t.template_sets) !=
          AREA_TABLE_OK ||
      load_area_table(source, ranges[3], kChunkLayout, decode_chunk, &t.template_chunks) !=
          AREA_TABLE_OK) {
    return false;
  }
  counts->last_template_index = static_cast<int16_t>(t.template_index.count - 1);
  const int32_t last_cell = t.template_cells.count - 1;
  counts->last_template_cell = static_cast<int16_t>(last_cell > INT16_MAX ? INT16_MAX : last_cell);
  counts->last_template_set = t.template_sets.count - 1;
  counts->last_template_chunk = t.template_chunks.count - 1;
  counts->unused_template_count = ranges[4].last_index;
  return true;
}

// Bytes of a work buffer: the default bound of a text read.
int32_t work_buffer_bytes() {
  const int64_t bytes = static_cast<int64_t>(tables.max_text_length) * tables.char_width;
  if (bytes <= 0) return 0;
  return bytes > INT32_MAX ? INT32_MAX : static_cast<int32_t>(bytes);
}

// The bytes of a text that starts at absolute chunk `first`: the rest of the
// chunk table is contiguous, so a text is one run of bytes.
uint8_t* chunk_bytes(int64_t first) {
  return reinterpret_cast<uint8_t*>(template_table.template_chunks.items) +
         first * kTemplateChunkBytes;
}

// Bytes the chunk table holds from absolute chunk `first` on; 0 when the
// chunk lies outside it.
int64_t bytes_from_chunk(int64_t first) {
  const int32_t chunks = template_table.template_chunks.count;
  if (first < 0 || first >= chunks) return 0;
  return (chunks - first) * kTemplateChunkBytes;
}

int64_t cell_first_chunk(const TemplateCell& cell) {
  return static_cast<int64_t>(run.step.template_chunk_base) + cell.chunk_index;
}

// The largest n' <= n at which `text` (n bytes kept of a longer text) can
// be cut without splitting a character: whole cells of char_width bytes,
// and in Unicode mode whole UTF-8 sequences or UTF-16 surrogate pairs.
int32_t cut_at_character(const uint8_t* text, int32_t n) {
  const int width = tables.char_width > 0 ? tables.char_width : 1;
  n -= n % width;
  if (!tables.text_is_unicode || n == 0) return n;
  if (width == 1) {
    int32_t start = n - 1;  // the lead byte of the last character kept
    while (start > 0 && n - start < 4 && (text[start] & 0xC0) == 0x80) --start;
    const uint8_t lead = text[start];
    const int32_t size = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3
                                            : (lead & 0xF8) == 0xF0 ? 4 : 1;
    return start + size > n ? start : n;
  }
  if (width == 2) {
    const uint16_t last = static_cast<uint16_t>(text[n - 2] | text[n - 1] << 8);
    return last >= 0xD800 && last <= 0xDBFF ? n - 2 : n;  // a high surrogate without its pair
  }
  return n;
}

// Text bytes of a cell that lie inside the chunk table.
int64_t stored_length(const TemplateCell& cell) {
  if (cell.length <= 0) return 0;
  const int64_t available = bytes_from_chunk(cell_first_chunk(cell));
  return cell.length < available ? cell.length : available;
}

// Text bytes of a cell that a read may give: its length, not below 0, cut
// to the chunks the table holds and to `capacity`, at a character boundary.
int32_t readable_length(const TemplateCell& cell, int32_t capacity) {
  int64_t n = stored_length(cell);
  if (n > capacity) n = capacity;
  if (n <= 0) return 0;
  if (n == cell.length) return cell.length;
  return cut_at_character(chunk_bytes(cell_first_chunk(cell)), static_cast<int32_t>(n));
}

// Bytes a write may fill: the capacity, not below 0, cut to the table.
int64_t writable_bytes(const TemplateCell& cell) {
  if (cell.capacity <= 0) return 0;
  const int64_t available = bytes_from_chunk(cell_first_chunk(cell));
  return cell.capacity < available ? cell.capacity : available;
}


ValueSet* cell_set(int16_t row, int16_t attribute) {
  const TemplateCell* cell = template_cell(row, attribute);
  if (cell == nullptr) return nullptr;
  return template_table.template_sets.at(static_cast<int64_t>(run.step.template_set_base) +
                                         cell->set_index);
}

struct TemplateScratch {
  ValueSet empty_set = {};
  ValueSet dropped_set = {};  // target of writes to a set that does not exist
};
TemplateScratch scratch;

}  // namespace

int load_template_table(DictionaryCounts* counts) {
  free_template_table();
  zero_template_counts(counts);
  if (areas.app_file_fd < 0 || areas.template_area_offset == 0) return 0;
  if (!load_tables(counts)) {
    // Start-up ends the run on -1; the tables go at once rather than wait.
    print_message(MSG_TEMPLATE_NO_MEMORY);
    free_template_table();
    zero_template_counts(counts);
    return -1;
  }
  return 0;
}

void free_template_table() {
  TemplateTableState& t = template_table;
  release_area_table(&t.template_index);
  release_area_table(&t.template_cells);
  release_area_table(&t.template_sets);
  release_area_table(&t.template_chunks);
}

TemplateCell* template_cell(int16_t row, int16_t attribute) {
  if (attribute < 0 || attribute >= run.step.attribute_count) return nullptr;
  const int64_t i = static_cast<int64_t>(run.step.attribute_count) * row +
                    run.step.template_cell_base + attribute;
  return template_table.template_cells.at(i);
}

const ValueSet* get_template_set(int16_t row, int16_t attribute) {
  const ValueSet* set = cell_set(row, attribute);
  return set != nullptr ? set : &scratch.empty_set;
}

ValueSet* get_template_set_writable(int16_t row, int16_t attribute) {
  ValueSet* set = cell_set(row, attribute);
  if (set != nullptr) return set;
  scratch.dropped_set = ValueSet{};
  return &scratch.dropped_set;
}

void read_template_string(int16_t row, int16_t attribute, int* length, char* out,
                          int32_t capacity) {
  if (capacity == kWorkBufferCapacity) capacity = work_buffer_bytes();
  *length = 0;
  const TemplateCell* cell = template_cell(row, attribute);
  if (cell == nullptr || capacity <= 0) return;
  const int32_t n = readable_length(*cell, capacity);
  if (n > 0) std::memcpy(out, chunk_bytes(cell_first_chunk(*cell)), static_cast<size_t>(n));
  *length = n;
}

void get_template_string_length(int16_t row, int16_t attribute, int* length) {
  const TemplateCell* cell = template_cell(row, attribute);
  *length = cell != nullptr ? readable_length(*cell, work_buffer_bytes()) : 0;
}

void count_template_string_chars(int16_t row, int16_t attribute, int* length) {
  *length = 0;
  char* text = run.buffers.work_text;
  if (text == nullptr) return;
  int bytes = 0;
  read_template_string(row, attribute, &bytes, text);
  *length = bytes > 0 ? count_text_chars(text, bytes) : 0;
}

void read_template_number(void* out, int16_t row, int16_t attribute, int16_t index,
                          int16_t type) {
  const int32_t size = number_type_size(type);
  auto* bytes = static_cast<uint8_t*>(out);
  if (size == 0) return;
  const TemplateCell* cell = template_cell(row, attribute);
  const int32_t offset = size * index;
  if (cell == nullptr || index < 0 || stored_length(*cell) < offset + size) {
    std::memset(bytes, 0, static_cast<size_t>(size));
    return;
  }
  std::memcpy(bytes, chunk_bytes(cell_first_chunk(*cell)) + offset, static_cast<size_t>(size));
  if (type == 1) bytes[2] = bytes[3] = 0;
}

void write_template_number(const void* in, int16_t row, int16_t attribute, int16_t index,
                           int16_t type) {
  const int32_t size = number_type_size(type);
  TemplateCell* cell = template_cell(row, attribute);
  if (size == 0 || cell == nullptr || index < 0) return;
  const int32_t offset = size * index;
  if (writable_bytes(*cell) < offset + size) return;
  std::memcpy(chunk_bytes(cell_first_chunk(*cell)) + offset, in, static_cast<size_t>(size));
}

void write_template_string(int16_t row, int16_t attribute, int length, const char* in) {
  TemplateCell* cell = template_cell(row, attribute);
  if (cell == nullptr) return;
  int64_t n = length > 0 ? length : 0;
  const int64_t room = writable_bytes(*cell);
  if (n > room) n = cut_at_character(reinterpret_cast<const uint8_t*>(in), static_cast<int32_t>(room));
  if (n > 0) std::memcpy(chunk_bytes(cell_first_chunk(*cell)), in, static_cast<size_t>(n));
  cell->length = static_cast<int32_t>(n);
}

void read_template_chunks(int32_t first_chunk, int32_t n, char* out) {
  if (n <= 0) return;
  int64_t copied = bytes_from_chunk(first_chunk);
  if (copied > n) copied = n;
  if (copied > 0) std::memcpy(out, chunk_bytes(first_chunk), static_cast<size_t>(copied));
  std::memset(out + copied, 0, static_cast<size_t>(n - copied));
}

}  // namespace korv
