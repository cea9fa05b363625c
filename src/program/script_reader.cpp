#include "program/script_reader.h"

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <fcntl.h>
#include <unistd.h>

#include "forest/record_files.h"
#include "program/command_state.h"
#include "runtime/app_file.h"
#include "runtime/run_state.h"
#include "runtime/text.h"
#include "runtime/text_numbers.h"

namespace korv {

ScriptReaderState script_reader;

void reset_script_reader() { script_reader = ScriptReaderState{}; }

namespace {

constexpr int kMaxCellBytes = 4;
constexpr int kCTextMaxBytes = kScriptCTextBytes - 1;
constexpr int kNumberMaxChars = 8;
constexpr int kLookupTextMaxBytes = 2047;
constexpr int kLookupHalf = 256;
constexpr int kLookupWindow = 2 * kLookupHalf;

enum FieldResult { kFieldOk = 1, kFieldEndMarker = 0, kFieldError = -1 };

bool width_ok(int w) { return w >= 1 && w <= kMaxCellBytes; }

// Reads `count` bytes, also across the short reads of a pipe. The number
// read; -1 on a read failure.
int read_fully(int fd, char* buf, int count) {
  int got = 0;
  while (got < count) {
    ssize_t r = ::read(fd, buf + got, static_cast<size_t>(count - got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<int>(r);
  }
  return got;
}

// One application character of the script. False at the end of the script
// text or on a read failure (which is recorded).
bool read_char(char* ch) {
  int cw = tables.char_width;
  int got = read_fully(command.script_fd, ch, cw);
  if (got < 0) script_reader.script_read_error = 1;
  return got == cw;
}

// The character equals the one-character keyword k.
bool is_keyword(const char* ch, int k) {
  int cw = tables.char_width;
  return keyword_length(k) >= cw && std::memcmp(ch, keyword_text(k), cw) == 0;
}

// The character is one of the characters of keyword k.
bool in_keyword_set(const char* ch, int k) {
  int cw = tables.char_width;
  const char* text = keyword_text(k);
  int32_t len = keyword_length(k);
  for (int32_t i = 0; i + cw <= len; i += cw) {
    if (std::memcmp(ch, text + i, cw) == 0) return true;
  }
  return false;
}

void count_line_end(const char* ch) {
  if (is_keyword(ch, KW_LINE_END)) command.script_line = static_cast<int16_t>(command.script_line + 1);
}

// Skips blanks, counting the line ends among them; ch receives the first
// other character.
bool skip_blanks(char* ch) {
  for (;;) {
    if (!read_char(ch)) return false;
    if (!in_keyword_set(ch, KW_BLANKS)) return true;
    count_line_end(ch);
  }
}

// A number of at most 8 characters starting with `first`, ended by a blank
// (consumed, and counted when it is a line end) or by the 8th character.
bool read_number(const char* first, int32_t* out) {
  int cw = tables.char_width;
  char text[kNumberMaxChars * kMaxCellBytes];
  std::memcpy(text, first, cw);
  int chars = 1;
  while (chars < kNumberMaxChars) {
    char ch[kMaxCellBytes];
    if (!read_char(ch)) return false;
    if (in_keyword_set(ch, KW_BLANKS)) {
      count_line_end(ch);
      break;
    }
    std::memcpy(text + chars * cw, ch, cw);
    ++chars;
  }
  int32_t value = 0;
  if (!parse_app_int(text, static_cast<int16_t>(chars * cw), &value)) return false;
  *out = value;
  return true;
}

// The message cell that stands for an application character of cells 32 to
// 127, or null.
const char* converted_cell(const char* ch) {
  if (tables.ascii_char_table == nullptr || tables.message_char_table == nullptr) return nullptr;
  for (int c = 32; c < 128; ++c) {
    if (std::memcmp(ch, ascii_cell(c), tables.char_width) == 0) return message_cell(c);
  }
  return nullptr;
}

int read_c_field(const ScriptField& field) {
  if (field.c_text == nullptr || field.length == nullptr) return kFieldError;
  int cw = tables.char_width;
  char ch[kMaxCellBytes];
  if (!skip_blanks(ch)) return kFieldError;
  if (is_keyword(ch, KW_SCRIPT_END)) return kFieldEndMarker;
  script_reader.script_field_started = 1;
  if (!is_keyword(ch, KW_FIELD_DELIMITER)) return kFieldError;
  int len = 0;
  for (;;) {
    if (!read_char(ch)) return kFieldError;
    if (in_keyword_set(ch, KW_TEXT_CLOSERS)) {
      if (!is_keyword(ch, KW_FIELD_DELIMITER)) return kFieldError;
      break;
    }
    if (len + cw > kCTextMaxBytes) return kFieldError;
    std::memcpy(field.c_text + len, ch, cw);
    len += cw;
  }
  *field.length = static_cast<int16_t>(len);
  script_reader.last_c_text = field.c_text;
  script_reader.last_c_len = static_cast<int16_t>(len);
  return kFieldOk;
}

int read_b_field(const ScriptField& field) {
  if (field.flag == nullptr) return kFieldError;
  char ch[kMaxCellBytes];
  if (!skip_blanks(ch) || !is_keyword(ch, KW_FIELD_DELIMITER)) return kFieldError;
  if (!read_char(ch)) return kFieldError;
  uint8_t value;
  if (is_keyword(ch, KW_FALSE)) {
    value = 0;
  } else if (is_keyword(ch, KW_TRUE)) {
    value = 1;
  } else {
    return kFieldError;
  }
  if (!read_char(ch) || !is_keyword(ch, KW_FIELD_DELIMITER)) return kFieldError;
  *field.flag = value;
  return kFieldOk;
}

int read_l_field(const ScriptField& field) {
  if (field.number == nullptr) return kFieldError;
  char ch[kMaxCellBytes];
  if (!skip_blanks(ch)) return kFieldError;
  return read_number(ch, field.number) ? kFieldOk : kFieldError;
}

// Inline F text up to its closing delimiter. With `convert`, each character
// is replaced by its message cell.
int read_inline_text(char* dst, int16_t* length, bool convert) {
  int cw = tables.char_width;
  int out_width = convert ? tables.message_char_width : cw;
  int chars = 0;
  for (;;) {
    char ch[kMaxCellBytes];
    if (!read_char(ch)) return kFieldError;
    if (in_keyword_set(ch, KW_TEXT_CLOSERS)) {
      if (!is_keyword(ch, KW_FIELD_DELIMITER)) return kFieldError;
      break;
    }
    if (chars == kScriptFTextChars) return kFieldError;
    const char* cell = ch;
    if (convert) {
      cell = converted_cell(ch);
      if (cell == nullptr) return kFieldError;
    }
    std::memcpy(dst + chars * out_width, cell, out_width);
    ++chars;
  }
  *length = static_cast<int16_t>(chars);
  return kFieldOk;
}

// The lookup file seen through a window of two 256-byte halves. A scan
// position below 256 always has the next 256 bytes in the window (or all
// that the file still holds), which bounds the texts compared at one place.
struct LookupWindow {
  int fd = -1;
  char bytes[kLookupWindow];
  int filled = 0;
  int pos = 0;
  bool failed = false;

  bool open_file(const char* path) {
    fd = ::open(path, O_RDONLY);
    if (fd < 0) return false;
    int got = read_fully(fd, bytes, kLookupWindow);
    if (got < 0) {
      failed = true;
      got = 0;
    }
    filled = got;
    return true;
  }
  void close_file() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Moves the second half down once the scan has passed the first half of a
  // full window.
  void advance(int n) {
    pos += n;
    if (pos >= kLookupHalf && filled == kLookupWindow) {
      std::memmove(bytes, bytes + kLookupHalf, kLookupHalf);
      pos -= kLookupHalf;
      int got = read_fully(fd, bytes + kLookupHalf, kLookupHalf);
      if (got < 0) {
        failed = true;
        got = 0;
      }
      filled = kLookupHalf + got;
    }
  }
  int available() const { return filled - pos; }
  bool starts_with(const char* text, int len) const {
    return available() >= len && std::memcmp(bytes + pos, text, len) == 0;
  }
};

// The first message character is one of the digits of message 75.
bool is_message_digit(const char* ch) {
  int mcw = tables.message_char_width;
  const char* digits = message_text(MSG_DIGITS);
  int count = message_length(MSG_DIGITS) < 10 ? message_length(MSG_DIGITS) : 10;
  for (int d = 0; d < count; ++d) {
    if (std::memcmp(ch, digits + d * mcw, mcw) == 0) return true;
  }
  return false;
}

// Finds the line of the lookup file that starts with the key and copies the
// rest of that line (after the key) into dst. The key must be followed by the
// key suffix, so "1" never takes the line of "17"; without a suffix the
// character after the number must not be a digit.
int lookup_numbered_text(int32_t number, char* dst, int16_t* length) {
  int mcw = tables.message_char_width;
  char key[kLookupHalf];
  char digits[kMaxNumberTextChars * kMaxCellBytes];
  int key_len = format_message_int(digits, number);
  int suffix_len = message_bytes(MSG_LOOKUP_KEY_SUFFIX);
  int end_len = message_bytes(MSG_LINE_END);
  // Key and line end are compared where the window guarantees their bytes.
  if (key_len + suffix_len + mcw > kLookupHalf || end_len < 1 || end_len > kLookupHalf) {
    return kFieldError;
  }
  std::memcpy(key, digits, key_len);
  std::memcpy(key + key_len, message_text(MSG_LOOKUP_KEY_SUFFIX), suffix_len);
  key_len += suffix_len;
  const char* line_end = message_text(MSG_LINE_END);

  char path[4096];
  LookupWindow window;
  if (!message_as_path(MSG_LOOKUP_FILE, path, sizeof path) || !window.open_file(path)) {
    print_message(MSG_LOOKUP_FILE_NOT_OPENED);
    return kFieldError;
  }
  int result = kFieldError;
  while (!window.failed && window.available() > 0) {
    bool match = window.starts_with(key, key_len);
    if (match && suffix_len == 0 && window.available() >= key_len + mcw &&
        is_message_digit(window.bytes + window.pos + key_len)) {
      match = false;
    }
    if (match) window.advance(key_len);
    int text_len = 0;
    bool line_done = false;
    bool too_long = false;
    while (!window.failed && window.available() > 0) {
      if (window.starts_with(line_end, end_len)) {
        window.advance(end_len);
        line_done = true;
        break;
      }
      if (window.available() < mcw) break;  // a cut character at the end of the file
      if (match) {
        if (text_len + mcw > kLookupTextMaxBytes) {
          too_long = true;
          break;
        }
        std::memcpy(dst + text_len, window.bytes + window.pos, mcw);
        text_len += mcw;
      }
      window.advance(mcw);
    }
    if (!line_done || too_long || window.failed) break;
    if (match) {
      if (message_length(MSG_TERMINATOR) > 0) {
        std::memcpy(dst + text_len, message_text(MSG_TERMINATOR), mcw);
      }
      *length = static_cast<int16_t>(text_len / mcw);
      result = kFieldOk;
      break;
    }
  }
  window.close_file();
  return result;
}

int read_f_field(const ScriptField& field) {
  if (field.f_text == nullptr || field.length == nullptr) return kFieldError;
  char ch[kMaxCellBytes];
  if (!skip_blanks(ch)) return kFieldError;
  script_reader.script_field_started = 1;
  if (!is_keyword(ch, KW_FIELD_DELIMITER)) return kFieldError;
  int32_t switch_len = message_length(MSG_LOOKUP_SWITCH);
  int status;
  if (switch_len == 0) {
    // Inline text stays as it is when both character sets have one width;
    // otherwise it is converted so that the expansion reads message text.
    bool convert = tables.char_width != tables.message_char_width;
    status = read_inline_text(field.f_text, field.length, convert);
  } else if (switch_len == message_length(MSG_TERMINATOR)) {
    status = read_inline_text(field.f_text, field.length, true);
  } else {
    if (!read_char(ch)) return kFieldError;
    int32_t number = 0;
    if (!read_number(ch, &number)) return kFieldError;
    status = lookup_numbered_text(number, field.f_text, field.length);
  }
  if (status != kFieldOk) return status;
  script_reader.last_f_text = field.f_text;
  script_reader.last_f_len = *field.length;
  return kFieldOk;
}

// Appends `chars` message characters of text to the expansion; false when the
// result and its final 0 byte would not fit.
struct Expansion {
  char* dst;
  int bytes = 0;
  bool fits = true;

  void append(const char* text, int64_t chars) {
    int64_t n = chars * tables.message_char_width;
    if (!fits || n <= 0) return;
    if (bytes + n + 1 > kExpansionCapacity) {
      fits = false;
      return;
    }
    std::memcpy(dst + bytes, text, static_cast<size_t>(n));
    bytes += static_cast<int>(n);
  }
};

// Message n (not empty) begins at src, within `remaining` characters.
bool placeholder_at(int n, const char* src, int remaining) {
  int32_t len = message_length(n);
  return len > 0 && len <= remaining && std::memcmp(src, message_text(n), message_bytes(n)) == 0;
}

// A part of the input path given in characters lies inside its buffer.
bool input_part_ok(int start, int chars) {
  constexpr int kPathBytes = static_cast<int>(sizeof(run.input.input_path));
  int mcw = tables.message_char_width;
  return start >= 0 && chars >= 0 && (start + chars) * mcw <= kPathBytes;
}

int expand(char* dst, int16_t* len, const char* src, int src_chars, uint8_t flag) {
  int mcw = tables.message_char_width;
  *len = 0;
  dst[0] = 0;
  if (!width_ok(mcw)) return 0;
  const InputPath& in = run.input;
  int terminator_chars = message_length(MSG_TERMINATOR);
  // Flag 0 paths lie in the default directory; the others are placed beside
  // the input file.
  bool in_default_directory = flag == 0;
  Expansion out{dst};
  if (in_default_directory) out.append(message_text(MSG_DEFAULT_DIRECTORY), message_length(MSG_DEFAULT_DIRECTORY));
  int i = 0;
  while (i < src_chars && out.fits) {
    const char* at = src + static_cast<int64_t>(i) * mcw;
    int remaining = src_chars - i;
    if (placeholder_at(MSG_PLACE_DIRECTORY, at, remaining)) {
      if (!in_default_directory && in.input_dir_len > 0) {
        if (!input_part_ok(0, in.input_dir_len)) return 0;
        out.append(in.input_path, in.input_dir_len);
      }
      i += message_length(MSG_PLACE_DIRECTORY);
    } else if (placeholder_at(MSG_PLACE_NAME, at, remaining)) {
      if (in.input_name_len > terminator_chars) {
        int chars = in.input_name_len - terminator_chars;
        if (!input_part_ok(in.input_name_start, chars)) return 0;
        out.append(in.input_path + in.input_name_start * mcw, chars);
      } else {
        out.append(message_text(MSG_EMPTY_NAME), message_length(MSG_EMPTY_NAME));
      }
      i += message_length(MSG_PLACE_NAME);
    } else if (placeholder_at(MSG_PLACE_BASE_NAME, at, remaining)) {
      if (in.input_base_len >= 1) {
        if (!input_part_ok(in.input_name_start, in.input_base_len)) return 0;
        out.append(in.input_path + in.input_name_start * mcw, in.input_base_len);
      } else {
        out.append(message_text(MSG_EMPTY_NAME), message_length(MSG_EMPTY_NAME));
      }
      i += message_length(MSG_PLACE_BASE_NAME);
    } else {
      out.append(at, 1);
      ++i;
    }
  }
  out.append(message_text(MSG_TERMINATOR), terminator_chars);
  if (!out.fits) {
    dst[0] = 0;
    return 0;
  }
  // The path goes to the file system as a NUL-ended string whatever the
  // terminator text holds.
  dst[out.bytes] = 0;
  *len = static_cast<int16_t>(out.bytes / mcw);
  return 1;
}

}  // namespace

int16_t read_script_fields(int16_t n, ScriptField* fields, const char* types) {
  script_reader.script_field_started = 0;
  script_reader.script_read_error = 0;
  if (n < 1) return 1;
  if (!width_ok(tables.char_width) || !width_ok(tables.message_char_width)) return -1;
  for (int i = 0; i < n; ++i) {
    int status;
    switch (types[i]) {
      case 'B': status = read_b_field(fields[i]); break;
      case 'C': status = read_c_field(fields[i]); break;
      case 'F': status = read_f_field(fields[i]); break;
      case 'L': status = read_l_field(fields[i]); break;
      default: status = kFieldError; break;
    }
    if (status != kFieldOk) return static_cast<int16_t>(status);
  }
  return 1;
}

int expand_file_name(char* dst, int16_t* len, uint8_t flag) {
  return expand(dst, len, script_reader.last_f_text, script_reader.last_f_text ? script_reader.last_f_len : 0,
                flag);
}

int expand_output_path(const char* text, int16_t len) {
  return expand(run.input.expanded_output_path, &run.input.expanded_output_path_len, text,
                text ? len : 0, 1);
}

int parse_output_mode() {
  const char* text = script_reader.last_c_text;
  int len = text ? script_reader.last_c_len : 0;
  for (int k : {KW_MODE_ADD, KW_MODE_REPLACE}) {
    if (keyword_length(k) == len && (len == 0 || std::memcmp(text, keyword_text(k), len) == 0)) {
      record_files.text_output_replace = k == KW_MODE_REPLACE ? 1 : 0;
      return 0;
    }
  }
  return -1;
}

}  // namespace korv
