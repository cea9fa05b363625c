#include "forest/record_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/app_file.h"
#include "runtime/byte_reader.h"
#include "runtime/dictionary.h"
#include "runtime/run_end.h"
#include "runtime/template_table.h"
#include "runtime/text_numbers.h"

namespace korv {

RecordFileState record_files;

namespace {

// Files by closing type - 1.
enum ExternalFileIndex : int {
  INPUT_RECORDS = 0,
  INPUT_TEXT = 1,
  OUTPUT_RECORDS = 2,
  OUTPUT_TEXT = 3,
};

constexpr int32_t kSetBytes = 32;
constexpr int32_t kMaxReferenceWords = 8;
constexpr int kDefaultPathBytes = 4096;
constexpr int kWriteStaging = 4096;
constexpr uint8_t kRecordEndMarker[2] = {0xFF, 0xFF};

// Where each file's path comes from: the script's path when its entry of
// record_file_path_set is set, else the default message.
struct FilePlace {
  int slot;
  char* path;
  const int16_t* length;  // message characters, the terminator included
  int16_t default_message;
  bool output;
};

FilePlace place_of(int f) {
  RecordFileState& s = record_files;
  switch (f) {
    case INPUT_RECORDS:
      return {RECORD_INPUT_FILE, s.record_input_path, &s.record_input_path_len,
              MSG_RECORD_INPUT_DEFAULT, false};
    case INPUT_TEXT:
      return {TEXT_INPUT_FILE, s.text_input_path, &s.text_input_path_len, MSG_TEXT_INPUT_DEFAULT,
              false};
    case OUTPUT_RECORDS:
      return {RECORD_OUTPUT_FILE, s.record_output_path, &s.record_output_path_len,
              MSG_RECORD_OUTPUT_DEFAULT, true};
    default:
      return {TEXT_OUTPUT_FILE, s.text_output_path, &s.text_output_path_len,
              MSG_TEXT_OUTPUT_DEFAULT, true};
  }
}

// A file the system creates gets mode 0666 less the user's umask.
int open_path(const char* path, int flags) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opened for writing at its end, and created when it cannot be opened.
int open_for_append(const char* path) {
  const int fd = open_path(path, O_WRONLY | O_APPEND);
  if (fd >= 0) return fd;
  return open_path(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL);
}

void drop_descriptor(ExternalFile* x) {
  if (x->fd >= 0) ::close(x->fd);
  x->fd = -1;
  x->open = 0;
}

void fail_file(int f) {
  ExternalFile& x = record_files.files[f];
  drop_descriptor(&x);
  x.failed = 1;
  if (f == INPUT_RECORDS) record_files.read_ahead_fill = record_files.read_ahead_pos = 0;
}

// Opens the file on its first use. False when it is failed or cannot be
// opened now (it is then failed).
bool use_file(int f) {
  ExternalFile& x = record_files.files[f];
  if (x.open) return true;
  if (x.failed) return false;
  const FilePlace place = place_of(f);
  const bool from_script = record_files.record_file_path_set[place.slot] != 0;
  char default_path[kDefaultPathBytes];
  const char* path = place.path;
  // A script path holds at least the terminator text; nothing more is no path.
  if (from_script && *place.length <= message_length(MSG_TERMINATOR)) path = nullptr;
  if (!from_script) {
    path = message_as_path(place.default_message, default_path, sizeof default_path)
               ? default_path
               : nullptr;
  }
  int fd = -1;
  if (path != nullptr && path[0] != '\0') {
    if (!place.output) {
      fd = open_path(path, O_RDONLY);
    } else if (f == OUTPUT_TEXT && from_script && record_files.text_output_replace) {
      fd = open_path(path, O_WRONLY | O_APPEND | O_CREAT | O_TRUNC);
    } else {
      fd = open_for_append(path);
    }
  }
  if (fd < 0) {
    fail_file(f);
    return false;
  }
  x.fd = fd;
  x.open = 1;
  if (f == INPUT_RECORDS) record_files.read_ahead_fill = record_files.read_ahead_pos = 0;
  return true;
}

// An output file whose write failed has lost output the application
// counted on: once the run is ending the exit status tells it, otherwise
// the run ends here.
void output_lost(int f) {
  fail_file(f);
  if (record_files.closing_all) {
    run.exit_code = -1;
    return;
  }
  abort_run(-1);
}

void close_file(int f) {
  ExternalFile& x = record_files.files[f];
  if (x.open && f == OUTPUT_RECORDS &&
      !write_file_all(x.fd, kRecordEndMarker, sizeof kRecordEndMarker)) {
    output_lost(f);
  }
  drop_descriptor(&x);
  x.failed = 0;
  if (f == INPUT_RECORDS) record_files.read_ahead_fill = record_files.read_ahead_pos = 0;
}

// Exactly n bytes of the input record file; false at its end or on an error.
bool read_record_bytes(void* dst, int64_t n) {
  RecordFileState& s = record_files;
  auto* out = static_cast<uint8_t*>(dst);
  while (n > 0) {
    if (s.read_ahead_pos < s.read_ahead_fill) {
      int64_t take = s.read_ahead_fill - s.read_ahead_pos;
      if (take > n) take = n;
      std::memcpy(out, s.read_ahead + s.read_ahead_pos, static_cast<size_t>(take));
      s.read_ahead_pos += static_cast<int32_t>(take);
      out += take;
      n -= take;
      continue;
    }
    ssize_t got;
    do {
      got = ::read(s.files[INPUT_RECORDS].fd, s.read_ahead, sizeof s.read_ahead);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return false;
    s.read_ahead_fill = static_cast<int32_t>(got);
    s.read_ahead_pos = 0;
  }
  return true;
}

// One read of the input text file; -1 on an error.
ssize_t read_text_once(void* dst, int64_t n) {
  ssize_t got;
  do {
    got = ::read(record_files.files[INPUT_TEXT].fd, dst, static_cast<size_t>(n));
  } while (got < 0 && errno == EINTR);
  return got;
}

int16_t attribute_count() { return run.step.attribute_count > 0 ? run.step.attribute_count : 0; }

int32_t max_text_bytes() { return tables.max_text_length > 0 ? tables.max_text_length : 0; }

bool work_text_ready() { return run.buffers.work_text != nullptr && max_text_bytes() > 0; }

// The step whose layout the template rows have now: the target of the
// command that runs (transform, save, generate), or the current step during
// an analysis, which names no target.
const StepDescriptor* layout_step() {
  const int16_t s = run.target_step > 0 ? run.target_step : run.current_step;
  if (s < 1) return nullptr;
  return dictionary.step_table.at(s);
}

// Words of attribute a's set that hold node numbers.
int32_t reference_words(const StepDescriptor* step, int16_t a) {
  if (step == nullptr || static_cast<int32_t>(step->first_slot) + a > step->last_slot) return 0;
  const StepAttributeSlot* slot =
      dictionary.step_attribute_slots.at(static_cast<int32_t>(step->first_slot) + a);
  if (slot == nullptr || slot->reference_capacity <= 0) return 0;
  return slot->reference_capacity < kMaxReferenceWords ? slot->reference_capacity
                                                       : kMaxReferenceWords;
}

void empty_row(int16_t row) {
  const int16_t n = attribute_count();
  for (int16_t a = 0; a < n; ++a) {
    *get_template_set_writable(row, a) = ValueSet{};
    write_template_string(row, a, 0, nullptr);
  }
}

[[noreturn]] void text_too_long() {
  print_message(MSG_EXTERNAL_TEXT_TOO_LONG);
  abort_run(-1);
}

// A record that ends before its last string: nothing of it is kept.
void record_cut_short(int16_t row) {
  print_message(MSG_RECORD_NOT_OF_STEP);
  fail_file(INPUT_RECORDS);
  empty_row(row);
}

void read_record(int16_t row) {
  if (!use_file(INPUT_RECORDS)) {
    empty_row(row);
    return;
  }
  uint8_t bytes[kSetBytes];
  int16_t tag = 0;
  if (!read_record_bytes(bytes, 2) || !ByteReader(bytes, 2).i16(0, &tag) ||
      tag != run.target_step) {
    print_message(MSG_RECORD_NOT_OF_STEP);
    fail_file(INPUT_RECORDS);
    return;
  }
  const int16_t n = attribute_count();
  const StepDescriptor* step = layout_step();
  for (int16_t a = 0; a < n; ++a) {
    if (!read_record_bytes(bytes, kSetBytes)) {
      record_cut_short(row);
      return;
    }
    ValueSet set;
    const ByteReader in(bytes, kSetBytes);
    for (int w = 0; w < 8; ++w) in.u32(4 * w, &set.words[w]);
    // Node numbers of another run would be taken for records of this forest.
    const int32_t references = reference_words(step, a);
    for (int32_t w = 0; w < references; ++w) set.words[w] = 0;
    *get_template_set_writable(row, a) = set;
  }
  char* text = run.buffers.work_text;
  for (int16_t a = 0; a < n; ++a) {
    int16_t length = 0;
    if (!read_record_bytes(bytes, 2) || !ByteReader(bytes, 2).i16(0, &length)) {
      record_cut_short(row);
      return;
    }
    if (length < 0) length = 0;
    if (length > max_text_bytes()) text_too_long();
    if (length > 0 && !read_record_bytes(text, length)) {
      record_cut_short(row);
      return;
    }
    write_template_string(row, a, length, text);
  }
}

void read_text(int16_t row, int16_t column) {
  if (!use_file(INPUT_TEXT)) {
    write_template_string(row, column, 0, nullptr);
    return;
  }
  const int32_t limit = max_text_bytes();
  ssize_t got = read_text_once(run.buffers.work_text, limit);
  if (got >= limit) text_too_long();
  if (got < 0) {
    fail_file(INPUT_TEXT);
    got = 0;
  }
  write_template_string(row, column, static_cast<int>(got), run.buffers.work_text);
}

void read_line(int16_t row, int16_t column) {
  if (!use_file(INPUT_TEXT)) {
    write_template_string(row, column, 0, nullptr);
    return;
  }
  const int32_t limit = max_text_bytes();
  const int width = tables.char_width > 0 ? tables.char_width : 1;
  const char* line_end = keyword_text(KW_LINE_END);
  const int32_t end_bytes = keyword_length(KW_LINE_END);
  char* text = run.buffers.work_text;
  int32_t length = 0;
  for (;;) {
    if (length >= limit) text_too_long();
    // One character at a time, so that nothing past the line is taken from
    // the file; a character cut by the end of the file is dropped.
    int32_t have = 0;
    while (have < width) {
      const ssize_t got = read_text_once(text + length + have, width - have);
      if (got < 0) {
        fail_file(INPUT_TEXT);
        write_template_string(row, column, 0, nullptr);
        return;
      }
      if (got == 0) break;
      have += static_cast<int32_t>(got);
    }
    if (have < width) break;
    length += width;
    if (end_bytes > 0 && length >= end_bytes &&
        std::memcmp(text + length - end_bytes, line_end, static_cast<size_t>(end_bytes)) == 0) {
      length -= end_bytes;
      break;
    }
  }
  write_template_string(row, column, length, text);
}

// Staged writes to one output file; the first failure is kept.
struct OutputWriter {
  int fd;
  bool ok = true;
  int32_t fill = 0;
  uint8_t staging[kWriteStaging];

  explicit OutputWriter(int descriptor) : fd(descriptor) {}
  void flush() {
    if (ok && fill > 0) ok = write_file_all(fd, staging, fill);
    fill = 0;
  }
  void put(const void* data, int64_t n) {
    if (fill + n > kWriteStaging) flush();
    if (n > kWriteStaging) {
      if (ok) ok = write_file_all(fd, data, n);
      return;
    }
    std::memcpy(staging + fill, data, static_cast<size_t>(n));
    fill += static_cast<int32_t>(n);
  }
};

void append_record(int16_t row) {
  if (!use_file(OUTPUT_RECORDS)) return;
  OutputWriter out(record_files.files[OUTPUT_RECORDS].fd);
  uint8_t bytes[kSetBytes];
  store_le16(bytes, static_cast<uint16_t>(run.target_step));
  out.put(bytes, 2);
  const int16_t n = attribute_count();
  for (int16_t a = 0; a < n; ++a) {
    const ValueSet* set = get_template_set(row, a);
    for (int w = 0; w < 8; ++w) store_le32(bytes + 4 * w, set->words[w]);
    out.put(bytes, kSetBytes);
  }
  char* text = run.buffers.work_text;
  for (int16_t a = 0; a < n; ++a) {
    int length = 0;
    read_template_string(row, a, &length, text);
    store_le32(bytes, static_cast<uint32_t>(length));
    out.put(bytes, 4);
    if (length > 0) out.put(text, length);
  }
  out.flush();
  if (!out.ok) output_lost(OUTPUT_RECORDS);
}

void append_text(int16_t row, int16_t column) {
  if (!use_file(OUTPUT_TEXT)) return;
  int length = 0;
  read_template_string(row, column, &length, run.buffers.work_text);
  if (length > 0 &&
      !write_file_all(record_files.files[OUTPUT_TEXT].fd, run.buffers.work_text, length)) {
    output_lost(OUTPUT_TEXT);
  }
}

}  // namespace

void serve_record_file_request(int type, int16_t row, int16_t column) {
  if (type < REQUEST_READ_RECORD || type > REQUEST_READ_LINE) return;
  if (row < 1 || !work_text_ready()) return;
  const bool whole_row = type == REQUEST_READ_RECORD || type == REQUEST_APPEND_RECORD;
  if (!whole_row && (column < 0 || column >= attribute_count())) return;
  switch (type) {
    case REQUEST_READ_RECORD: read_record(row); break;
    case REQUEST_READ_TEXT: read_text(row, column); break;
    case REQUEST_APPEND_RECORD: append_record(row); break;
    case REQUEST_APPEND_TEXT: append_text(row, column); break;
    default: read_line(row, column); break;
  }
}

void close_record_files(int which) {
  if (which >= 1 && which <= 4) {
    close_file(which - 1);
    return;
  }
  if (which != 5) return;
  const bool nested = record_files.closing_all;
  record_files.closing_all = true;
  for (int f = INPUT_RECORDS; f <= OUTPUT_TEXT; ++f) close_file(f);
  record_files.closing_all = nested;
}

void reset_record_files() {
  for (ExternalFile& x : record_files.files) drop_descriptor(&x);
  record_files = RecordFileState{};
}

}  // namespace korv
