#include "runtime/app_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/byte_reader.h"
#include "runtime/memory.h"
#include "runtime/text_numbers.h"

namespace korv {

ApplicationAreas areas;
TableSection tables;

namespace {

constexpr char kApplicationMagic[16] = {'F', 'i', 'c', 'h', 'i', 'e', 'r', ' ',
                                        'K', 'O', 'R', 'V', 'A', 'N', 'E', '\0'};
constexpr char kTableSectionMagic[4] = {'0', '1', '2', '3'};

// Where the fields of the 200-byte table-section header lie.
constexpr int kFieldCharWidth = 16;
constexpr int kFieldMessageCharWidth = 18;
constexpr int kFieldTextIsUnicode = 20;
constexpr int kFieldMaxTextLength = 24;
constexpr int kFieldKeywordTable = 60;  // count, text bytes, lengths offset, texts offset
constexpr int kFieldTextIndexOffset = 104;
constexpr int kFieldTextIndexSize = 108;
constexpr int kFieldAsciiTable = 160;
constexpr int kFieldMessageTable = 164;  // count, text bytes, lengths offset, texts offset
constexpr int kFieldMessageCharTable = 188;

// The work buffers of a run hold 3 x max_text_length characters of up to 4
// bytes in 32-bit sizes; a longer text could not be held by any of them.
constexpr int32_t kMaxTextLengthLimit = INT32_MAX / 12;

constexpr int32_t kTextIndexBytes = kTextIndexEntries * 8;

bool valid_width(int16_t width) { return width == 1 || width == 2 || width == 4; }

// The open application file during loading: every region read from it is
// first checked against the file's size, so that no count or offset from the
// file can make the loader allocate or read beyond what the file holds.
struct SectionFile {
  int fd = -1;
  int64_t file_size = 0;
  int64_t base = 0;  // table_section_offset

  // A region given relative to the table section; false when it leaves the file.
  bool locate(int64_t offset, int64_t length, int64_t* file_offset) const {
    if (offset < 0 || length < 0 || base < 0 || base > file_size) return false;
    const int64_t at = base + offset;
    if (at > file_size || length > file_size - at) return false;
    *file_offset = at;
    return true;
  }
  // Allocates `length` bytes and reads the region into them; null on failure.
  char* read_region(int64_t offset, int64_t length) const {
    int64_t at;
    if (!locate(offset, length, &at)) return nullptr;
    char* block = static_cast<char*>(allocate_array(length, 1));
    if (block == nullptr) return nullptr;
    if (!read_file_exact(fd, at, block, length)) {
      release_memory(block);
      return nullptr;
    }
    return block;
  }
};

// A text table: `count` int16 lengths in characters of `width` bytes and one
// block of texts laid end to end. The lengths are held in bytes when
// `lengths_in_bytes` (keywords), in characters otherwise (messages). A
// negative length, or lengths that run past the text bytes, refuse the table.
bool load_text_table(const SectionFile& file, const ByteReader& header, int field, int16_t width,
                     bool lengths_in_bytes, TextTable* table) {
  int32_t count, text_bytes, lengths_offset, texts_offset;
  if (!header.i32(field, &count) || !header.i32(field + 4, &text_bytes) ||
      !header.i32(field + 8, &lengths_offset) || !header.i32(field + 12, &texts_offset)) {
    return false;
  }
  if (count < 0 || text_bytes < 0) return false;

  char* raw_lengths = file.read_region(lengths_offset, int64_t{count} * 2);
  if (raw_lengths == nullptr) return false;
  table->block = file.read_region(texts_offset, text_bytes);
  table->lengths = allocate_of<int32_t>(count);
  table->texts = allocate_of<const char*>(count);
  bool ok = table->block != nullptr && table->lengths != nullptr && table->texts != nullptr;

  const ByteReader lengths(raw_lengths, static_cast<size_t>(count) * 2);
  int64_t running = 0;
  for (int32_t i = 0; ok && i < count; ++i) {
    int16_t chars = 0;
    lengths.i16(int64_t{i} * 2, &chars);
    const int64_t bytes = int64_t{chars} * width;
    if (chars < 0 || bytes > text_bytes - running) {
      ok = false;
      break;
    }
    table->texts[i] = table->block + running;
    table->lengths[i] = lengths_in_bytes ? static_cast<int32_t>(bytes) : chars;
    running += bytes;
  }
  release_memory(raw_lengths);
  if (ok) table->count = count;
  return ok;
}

// A character table of `cells` cells of `width` bytes at the offset in `field`.
char* load_cell_table(const SectionFile& file, const ByteReader& header, int field, int cells,
                      int16_t width) {
  int32_t offset;
  if (!header.i32(field, &offset)) return nullptr;
  return file.read_region(offset, int64_t{cells} * width);
}

// The text index: up to 440 entries {offset, length}. An entry with a text
// must lie inside the file; the entries past the stored size have none.
bool load_text_index(const SectionFile& file, const ByteReader& header) {
  int32_t offset, size;
  if (!header.i32(kFieldTextIndexOffset, &offset) || !header.i32(kFieldTextIndexSize, &size)) {
    return false;
  }
  if (size < 0 || size > kTextIndexBytes || size % 8 != 0) return false;
  char* raw = file.read_region(offset, size);
  if (raw == nullptr) return false;
  const ByteReader index(raw, static_cast<size_t>(size));
  bool ok = true;
  for (int i = 0; i < kTextIndexEntries; ++i) tables.text_index[i] = TextIndexEntry{};
  for (int i = 0; ok && i < size / 8; ++i) {
    TextIndexEntry entry;
    index.i32(int64_t{i} * 8, &entry.offset);
    index.i32(int64_t{i} * 8 + 4, &entry.length);
    int64_t at;
    if (entry.length > 0 && !file.locate(entry.offset, entry.length, &at)) ok = false;
    tables.text_index[i] = entry;
  }
  release_memory(raw);
  return ok;
}

bool load_section(const SectionFile& file) {
  uint8_t raw[kTableSectionHeaderSize];
  int64_t at;
  if (!file.locate(0, kTableSectionHeaderSize, &at)) return false;
  if (!read_file_exact(file.fd, at, raw, kTableSectionHeaderSize)) return false;
  if (std::memcmp(raw, kTableSectionMagic, sizeof kTableSectionMagic) != 0) return false;
  const ByteReader header(raw, sizeof raw);

  header.i16(kFieldCharWidth, &tables.char_width);
  header.i16(kFieldMessageCharWidth, &tables.message_char_width);
  header.i16(kFieldTextIsUnicode, &tables.text_is_unicode);
  header.i32(kFieldMaxTextLength, &tables.max_text_length);
  if (!valid_width(tables.char_width) || !valid_width(tables.message_char_width)) return false;
  if (tables.max_text_length <= 0 || tables.max_text_length > kMaxTextLengthLimit) return false;

  if (!load_text_table(file, header, kFieldKeywordTable, tables.char_width, true,
                       &tables.keyword_table)) {
    return false;
  }
  tables.ascii_char_table = load_cell_table(file, header, kFieldAsciiTable, 256, tables.char_width);
  if (tables.ascii_char_table == nullptr) return false;
  if (!load_text_index(file, header)) return false;
  if (!load_text_table(file, header, kFieldMessageTable, tables.message_char_width, false,
                       &tables.message_table)) {
    return false;
  }
  tables.message_char_table =
      load_cell_table(file, header, kFieldMessageCharTable, 128, tables.message_char_width);
  return tables.message_char_table != nullptr;
}

// The title: the first 80 bytes at most of the file named by message 35, cut
// before the first line end (keyword 0, looked for at character positions).
// A partial character at the end of what was read is dropped.
void load_title() {
  tables.title_text_len = 0;
  char path[4096];
  if (!message_as_path(MSG_TITLE_FILE_2, path, sizeof path)) return;
  const int fd = open(path, O_RDONLY);
  if (fd < 0) return;
  int got = 0;
  while (got < kTitleMaxBytes) {
    const ssize_t n = read(fd, tables.title_text + got, static_cast<size_t>(kTitleMaxBytes - got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<int>(n);
  }
  close(fd);

  const int width = tables.char_width;
  int length = got - got % width;
  const char* line_end = keyword_text(KW_LINE_END);
  const int32_t line_end_len = keyword_length(KW_LINE_END);
  if (line_end_len > 0) {
    for (int at = 0; at + line_end_len <= length; at += width) {
      if (std::memcmp(tables.title_text + at, line_end, static_cast<size_t>(line_end_len)) == 0) {
        length = at;
        break;
      }
    }
  }
  tables.title_text_len = static_cast<int16_t>(length);
}

void release_text_table(TextTable* table) {
  release_memory(table->texts);
  release_memory(table->lengths);
  release_memory(table->block);
  *table = TextTable{};
}

}  // namespace

bool decode_application_header(const uint8_t* header, ApplicationAreas* out) {
  if (header[0] != 'F' || std::memcmp(header + 1, kApplicationMagic + 1, 15) != 0) return false;
  const ByteReader reader(header, kApplicationHeaderSize);
  int64_t count = 0;
  reader.i64(112, &count);
  if (count < 0 || count > kMaxScriptEntries) return false;

  int64_t* const area_fields[] = {
      &out->generation_dictionary_area_offset, &out->text_dictionary_area_offset,
      &out->analysis_dictionary_area_offset,   &out->generation_rules_area_offset,
      &out->template_area_offset,              &out->tree_dictionary_area_offset,
      &out->analysis_rules_area_offset,        &out->tree_grammar_area_offset,
      &out->dictionary_area_offset,            &out->default_script_offset,
      &out->table_section_offset,
  };
  int64_t at = 16;
  for (int64_t* field : area_fields) {
    reader.i64(at, field);
    at += 8;
  }
  out->script_entry_count = count;
  for (int n = 0; n <= kMaxScriptEntries; ++n) {
    out->script_entries[n] = 0;
    if (n >= 1 && n <= count) reader.i64(112 + 8 * int64_t{n}, &out->script_entries[n]);
  }
  return true;
}

int load_application_tables(const char* path, char* title, int16_t* title_len) {
  if (tables.loaded) return 1;
  tables.start_time = time(nullptr);
  if (title_len != nullptr) *title_len = 0;

  const size_t path_len = std::strlen(path);
  if (path_len >= sizeof tables.app_path) return 0;
  SectionFile file;
  file.fd = open(path, O_RDONLY);
  if (file.fd < 0) return 0;
  struct stat info;
  bool ok = fstat(file.fd, &info) == 0;
  file.file_size = ok ? static_cast<int64_t>(info.st_size) : 0;
  file.base = areas.table_section_offset;
  ok = ok && load_section(file);
  close(file.fd);
  if (!ok) {
    const time_t start = tables.start_time;
    free_application_tables();
    tables.start_time = start;
    return 0;
  }
  std::memcpy(tables.app_path, path, path_len + 1);
  tables.loaded = true;

  load_title();
  if (title != nullptr && title != tables.title_text) {
    std::memcpy(title, tables.title_text, static_cast<size_t>(tables.title_text_len));
  }
  if (title_len != nullptr) *title_len = tables.title_text_len;
  return 1;
}

void free_application_tables() {
  release_text_table(&tables.keyword_table);
  release_text_table(&tables.message_table);
  release_memory(tables.ascii_char_table);
  release_memory(tables.message_char_table);
  tables = TableSection{};
}

int32_t copy_text_entry(int16_t group, int16_t item, char* buf, int32_t capacity) {
  int fd = areas.app_file_fd;
  const bool reopened = fd < 0;
  if (reopened) {
    if (!tables.loaded) return -1;
    fd = open(tables.app_path, O_RDONLY);
    if (fd < 0) return -1;
  }
  int32_t copied = 0;
  if (group >= 1 && group <= kTextIndexGroups && item >= 1 && item <= kTextIndexItems) {
    const TextIndexEntry& entry = tables.text_index[(group - 1) * kTextIndexItems + (item - 1)];
    int32_t length = entry.length;
    if (length > capacity) length = capacity;
    if (length > INT16_MAX) length = INT16_MAX;
    if (length > 0) {
      if (read_file_exact(fd, areas.table_section_offset + entry.offset, buf, length)) {
        copied = length;
      } else {
        copied = -1;
      }
    }
  }
  if (reopened) close(fd);
  return copied;
}

void read_text_entry(int16_t group, int16_t item, char* buf, int32_t capacity, int16_t* count) {
  const int32_t copied = copy_text_entry(group, item, buf, capacity);
  *count = static_cast<int16_t>(copied > 0 ? copied : 0);
}

bool message_as_path(int16_t n, char* dst, int32_t capacity) {
  if (capacity <= 0) return false;
  const char* text = message_text(n);
  const int32_t bytes = message_bytes(n);
  int32_t length = 0;
  while (length < bytes && text[length] != '\0') ++length;
  if (length >= capacity) {
    dst[0] = '\0';
    return false;
  }
  std::memcpy(dst, text, static_cast<size_t>(length));
  dst[length] = '\0';
  return true;
}

}  // namespace korv
