// The output stream's appends and the line writer of the generation output
// file.
#include "engines/generation/output_writer.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engines/variable_store.h"
#include "forest/dump_scanner.h"
#include "runtime/app_file.h"
#include "runtime/run_state.h"
#include "runtime/text_numbers.h"

namespace korv {

OutputWriterState output_writer;

namespace {

// The bytes of a piece's text that lie inside output_text.
bool segment_bytes(const TextSegment& s, const char** bytes, int32_t* length) {
  const int32_t capacity = run.buffers.output_text_capacity;
  if (run.buffers.output_text == nullptr || s.length <= 0 || s.offset < 0 ||
      s.offset >= capacity) {
    return false;
  }
  *bytes = run.buffers.output_text + s.offset;
  *length = s.length < capacity - s.offset ? s.length : capacity - s.offset;
  return true;
}

// The stream is not empty and its last character is not a blank.
bool stream_needs_separator() {
  const int32_t length = variable_store.output_stream_length;
  if (length <= 0) return false;
  char last[4] = {};
  const int32_t width = tables.char_width >= 1 && tables.char_width <= 4 ? tables.char_width : 1;
  read_output_stream(length - width, width, last);
  return is_blank_char(last) != 0;
}

bool ends_with(const char* line, int32_t fill, const char* text, int32_t length) {
  return length > 0 && fill >= length && std::memcmp(line + fill - length, text, length) == 0;
}

// Writes all n bytes, going on after a partial write or an interruption.
bool write_all(int fd, const char* bytes, int32_t n) {
  while (n > 0) {
    const ssize_t done = ::write(fd, bytes, static_cast<size_t>(n));
    if (done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (done == 0) return false;
    bytes += done;
    n -= static_cast<int32_t>(done);
  }
  return true;
}

// The line-break rules over the bytes of the stream, applied on every
// character boundary: a line that ends in a line end is written as it
// stands; otherwise a line grown past 128 bytes since its last line end is
// ended after a blank (unless the last piece is unpaged); and a buffer of
// more than 256 bytes is written out whatever it holds, the line going on.
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}

  bool put(const char* bytes, int32_t n) {
    const char* line_end = keyword_text(KW_LINE_END);
    const int32_t line_end_length = keyword_length(KW_LINE_END);
    const char* blank = keyword_text(KW_BLANK);
    const int32_t blank_length = keyword_length(KW_BLANK);
    const bool paged = (output_writer.last_segment_flags & SEGMENT_UNPAGED) == 0;
    char* line = output_writer.output_line;
    for (int32_t i = 0; i < n; ++i) {
      line[fill_++] = bytes[i];
      ++since_line_end_;
      if (++copied_ % width_ != 0) continue;
      if (fill_ > line_end_length && ends_with(line, fill_, line_end, line_end_length)) {
        if (!flush()) return false;
        since_line_end_ = 0;
      } else if (since_line_end_ > kOutputBreakAfterBytes && paged &&
                 ends_with(line, fill_, blank, blank_length)) {
        if (!flush() || !write_all(fd_, line_end, line_end_length)) return false;
        since_line_end_ = 0;
      }
      if (fill_ > kOutputFlushAfterBytes && !flush()) return false;
    }
    return true;
  }

  // The rest of the line, then the closing line end of a paged stream.
  bool finish() {
    if (!flush()) return false;
    if ((output_writer.last_segment_flags & SEGMENT_UNPAGED) != 0) return true;
    return write_all(fd_, keyword_text(KW_LINE_END), keyword_length(KW_LINE_END));
  }

 private:
  bool flush() {
    const bool ok = write_all(fd_, output_writer.output_line, fill_);
    fill_ = 0;
    return ok;
  }

  int fd_;
  int32_t width_ = tables.char_width >= 1 && tables.char_width <= 4 ? tables.char_width : 1;
  int32_t fill_ = 0;            // bytes in the line buffer
  int32_t since_line_end_ = 0;  // bytes since the last line end
  int64_t copied_ = 0;          // bytes of the stream so far
};

// The output file's path: the expanded output path when it holds more than
// its terminator, else message 29. False when message 29 is no path either.
bool output_path(char* fallback, int32_t capacity, const char** path) {
  InputPath& input = run.input;
  if (input.expanded_output_path_len > message_length(MSG_TERMINATOR) &&
      input.expanded_output_path[0] != '\0') {
    if (input.output_file_fresh) {
      input.output_file_fresh = false;
      output_writer.output_created = 0;
    }
    *path = input.expanded_output_path;
    return true;
  }
  *path = fallback;
  return message_as_path(MSG_OUTPUT_PATH, fallback, capacity) && fallback[0] != '\0';
}

// The first write of a run (or after a new output path) creates the file
// (mode 0666 less the user's umask); the later ones append to it.
int open_output_file(const char* path) {
  if (output_writer.output_created != 0) return ::open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  output_writer.output_created = 1;
  return fd;
}

int16_t fail_output(int fd) {
  if (fd >= 0) ::close(fd);
  print_message(MSG_OUTPUT_OPEN_FAILED);
  free_variable_store_pages();
  return -1;
}

}  // namespace

void append_segment_to_stream(const TextSegment& segment) {
  const char* bytes = nullptr;
  int32_t length = 0;
  if (!segment_bytes(segment, &bytes, &length)) return;
  output_writer.last_segment_flags = segment.flags;
  if ((segment.flags & SEGMENT_NO_SEPARATOR) == 0 && stream_needs_separator()) {
    append_output_stream(keyword_text(KW_BLANK), keyword_length(KW_BLANK));
  }
  append_output_stream(bytes, length);
}

void emit_first_segment() {
  TextSegment* table = segments.segment_table;
  append_segment_to_stream(table[0]);
  for (int k = 1; k < kSegmentTableSize; ++k) table[k - 1] = table[k];
  int16_t count = segments.segment_count;
  if (count > kSegmentTableSize) count = kSegmentTableSize;
  segments.segment_count = static_cast<int16_t>(count > 0 ? count - 1 : 0);
  // The moved texts may lie in any order: the compaction lays them out in
  // entry order without overwriting one that is still to be moved.
  compact_output_segments();
}

int16_t write_output_stream() {
  int16_t count = segments.segment_count;
  if (count > kSegmentTableSize) count = kSegmentTableSize;
  for (int k = 0; k < count; ++k) {
    const TextSegment& s = segments.segment_table[k];
    output_writer.last_segment_flags = s.flags;
    append_segment_to_stream(s);
  }

  char fallback[4096];
  const char* path = nullptr;
  if (!output_path(fallback, sizeof fallback, &path)) return fail_output(-1);
  const int fd = open_output_file(path);
  if (fd < 0) return fail_output(-1);

  LineWriter writer(fd);
  char chunk[4096];
  const int32_t length = variable_store.output_stream_length;
  for (int32_t offset = 0; offset < length;) {
    const int32_t n = length - offset < static_cast<int32_t>(sizeof chunk)
                          ? length - offset
                          : static_cast<int32_t>(sizeof chunk);
    read_output_stream(offset, n, chunk);
    if (!writer.put(chunk, n)) return fail_output(fd);
    offset += n;
  }
  if (!writer.finish()) return fail_output(fd);
  if (::close(fd) != 0) return fail_output(-1);
  free_variable_store_pages();
  return 1;
}

void reset_output_writer() { output_writer = OutputWriterState{}; }

}  // namespace korv
