#include "forest/dump_scanner.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "runtime/app_file.h"
#include "runtime/dictionary.h"
#include "runtime/run_state.h"
#include "runtime/text.h"

namespace korv {

DumpScannerState dump_scanner;

namespace {

// Numbers of entries in the keyword table. Entries 8, 5 and 6 serve as sets of characters, the
// others as literal strings to match.
constexpr int16_t kKeywordBlanks = 8;
constexpr int16_t kKeywordIntegerChars = 5;
constexpr int16_t kKeywordRealChars = 6;
constexpr int16_t kKeywordBracketOpen = 48;
constexpr int16_t kKeywordListOpen = 50;
constexpr int16_t kKeywordListClose = 51;
constexpr int16_t kKeywordHexPrefix = 59;

constexpr int16_t kMessageOpenFailedFlagged = 106;
constexpr int16_t kMessageOpenFailed = 155;
constexpr int16_t kMessageBadKey = 146;
constexpr int16_t kMessageBadText = 160;

DumpScannerState& s = dump_scanner;

// The fallback of 1 keeps the division in char_of_keyword defined and makes the loops that step by
// a character advance.
int32_t width() { return tables.char_width > 0 ? tables.char_width : 1; }

// End of the bytes the window holds: the first half is always full when
// the second half holds anything, so the valid bytes are [0, end).
int32_t valid_end() { return s.first_half_length + s.second_half_count; }

// Bytes of work_text: max_text_length characters.
int32_t work_capacity() {
  // A capacity of 0 makes the collectors fail their room test before they write through a null
  // work_text. 1000 characters of 2 bytes give 2000.
  if (run.buffers.work_text == nullptr || tables.max_text_length <= 0) return 0;
  const int64_t bytes = static_cast<int64_t>(tables.max_text_length) * width();
  return bytes > INT32_MAX ? INT32_MAX : static_cast<int32_t>(bytes);
}

// Reads up to n bytes into dst, retrying short reads, until n bytes, the
// end of the file or a read error (*failed set); the bytes read.
int32_t read_block(char* dst, int32_t n, bool* failed) {
  int32_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(s.fd, dst + got, static_cast<size_t>(n - got));
    if (r < 0) {
      if (errno == EINTR) continue;
      *failed = true;
      break;
    }
    if (r == 0) break;
    got += static_cast<int32_t>(r);
  }
  return got;
}

// Makes the block store hold the file's bytes up to offset `until` when the
// file has them. The window's bytes from file_offset on are kept at the
// front of the store (fewer than 1024), the next block is read after them.
// A read that fails ends the bytes at the 512-byte read it fell in: the
// bytes of that read are dropped and that read fails, as when the file is
// read 512 bytes at a time.
void read_ahead(int64_t until) {
  if (s.file_done || s.block_offset + s.block_fill >= until) return;
  const int32_t kept = static_cast<int32_t>(s.block_offset + s.block_fill - s.file_offset);
  std::memmove(s.block, s.block + (s.file_offset - s.block_offset), static_cast<size_t>(kept));
  s.block_offset = s.file_offset;
  s.block_fill = kept;
  bool failed = false;
  const int32_t got = read_block(s.block + kept, kScanReadBytes, &failed);
  s.block_fill += got;
  if (failed) {
    const int64_t end = s.block_offset + s.block_fill;
    s.read_error_at = end - end % kScanHalfBytes;
    s.block_fill = static_cast<int32_t>(s.read_error_at - s.block_offset);
  }
  s.file_done = failed || got < kScanReadBytes;
}

// The 512-byte read of the file at offset `at` (a multiple of 512, at or
// after file_offset): the bytes it gives, 0 at the end of the file, -1 for
// the read that fails. The window then points at file_offset again.
int32_t read_window_half(int64_t at) {
  read_ahead(at + kScanHalfBytes);
  s.buffer = s.block + (s.file_offset - s.block_offset);
  if (s.read_error_at >= 0 && at >= s.read_error_at) return -1;
  const int64_t have = s.block_offset + s.block_fill - at;
  return have <= 0 ? 0 : have < kScanHalfBytes ? static_cast<int32_t>(have) : kScanHalfBytes;
}

// The class bits of every byte, when characters are one byte wide.
void build_classes() {
  s.classes_ready = false;
  if (!s.use_class_tables || width() != 1 || tables.ascii_char_table == nullptr) return;
  std::memset(s.classes, 0, sizeof s.classes);
  const struct {
    int16_t keyword;
    uint8_t bit;
  } kClasses[] = {{kKeywordBlanks, kScanBlankClass},
                  {kKeywordIntegerChars, kScanIntegerClass},
                  {kKeywordRealChars, kScanRealClass}};
  for (const auto& c : kClasses) {
    const char* text = keyword_text(c.keyword);
    for (int32_t i = 0; i < keyword_length(c.keyword); ++i) {
      s.classes[static_cast<unsigned char>(text[i])] |= c.bit;
    }
  }
  // The number parser takes the first of 0-9, '+', '-' whose cell is the
  // character: filled from the last, so the first wins.
  static const char kNumberChars[] = "0123456789+-";
  std::memset(s.digit_values, 0xFF, sizeof s.digit_values);
  for (int k = 11; k >= 0; --k) {
    s.digit_values[static_cast<unsigned char>(*ascii_cell(static_cast<unsigned char>(kNumberChars[k])))] =
        static_cast<uint8_t>(k);
  }
  s.backslash = *ascii_cell('\\');
  s.classes[static_cast<unsigned char>(s.backslash)] |= kScanBackslashClass;
  if (keyword_length(kKeywordListClose) > 0) {
    s.classes[static_cast<unsigned char>(*keyword_text(kKeywordListClose))] |= kScanCloseStartClass;
  }
  s.classes_ready = true;
}

void empty_window() {
  s.position = 0;
  s.first_half_length = 0;
  s.second_half_count = 0;
}

void report(int16_t message, int32_t value) {
  if (s.scan_report_errors != 0) print_message_with_int(message, value);
}

void fail(int16_t message, int32_t value) { abort_scan_file(message, value); }

// A dump that cannot be opened or read is reported by its message alone:
// there is no position in it to name.
void report_unopenable(int16_t message) {
  if (s.scan_report_errors != 0) print_message(message);
}

// True when the n bytes at p equal the window from position at (in bytes
// the window holds).
bool window_holds(int32_t at, const char* p, int32_t n) {
  if (n <= 0 || at < 0 || at > valid_end() - n) return false;
  const char* b = s.buffer + at;
  if (b[0] != p[0]) return false;
  if (n > 16) return std::memcmp(b + 1, p + 1, static_cast<size_t>(n - 1)) == 0;
  for (int32_t i = 1; i < n; ++i) {  // names and keywords are short
    if (b[i] != p[i]) return false;
  }
  return true;
}

bool keyword_at(int32_t at, int16_t k) {
  return window_holds(at, keyword_text(k), keyword_length(k));
}

// One whole character at `at`.
bool char_in_window(int32_t at) { return at >= 0 && at <= valid_end() - width(); }

// Takes the keyword as a set and compares whole characters: at width 2 a 6-byte keyword is three
// candidates.
bool char_of_keyword(const char* ch, int16_t k) {
  const int32_t w = width();
  const char* text = keyword_text(k);
  const int32_t cells = keyword_length(k) / w;
  for (int32_t i = 0; i < cells; ++i) {
    if (std::memcmp(text + i * w, ch, static_cast<size_t>(w)) == 0) return true;
  }
  return false;
}

// Whether the character at ch is of the class of keyword k (bit: its class
// bit in the table of one-byte characters).
bool char_of_class(const char* ch, uint8_t bit, int16_t k) {
  if (s.classes_ready) return (s.classes[static_cast<unsigned char>(*ch)] & bit) != 0;
  return char_of_keyword(ch, k);
}

bool blank_at(int32_t at) {
  return char_in_window(at) && char_of_class(s.buffer + at, kScanBlankClass, kKeywordBlanks);
}

// The input ended where a token is looked for: the token's message, once
// (the scan file is closed by then, so later reads return at once).
void report_end_of_input() {
  if (s.end_message != 0) report(s.end_message, s.end_value);
}

// Brings the position inside the first half before a character is read.
// -1 at the end of the input (reported as the expected token's message).
int32_t ensure_char() {
  if (s.fd < 0) return -1;
  if (s.position < s.first_half_length && char_in_window(s.position)) [[likely]] return 0;
  while (s.position >= s.first_half_length) {
    if (refill_scan_buffer() < 0) {
      report_end_of_input();
      return -1;
    }
  }
  if (!char_in_window(s.position)) {  // a cut last character
    close_scan_file();
    report_end_of_input();
    return -1;
  }
  return 0;
}

// A reader that names the message of its token expects that token: the end
// of the input reports it too. The loader's section message comes back
// after the read.
class ExpectedToken {
 public:
  ExpectedToken(int16_t message, int32_t value)
      : message_(s.end_message), value_(s.end_value) {
    s.end_message = message;
    s.end_value = value;
  }
  ~ExpectedToken() {
    s.end_message = message_;
    s.end_value = value_;
  }
  ExpectedToken(const ExpectedToken&) = delete;
  ExpectedToken& operator=(const ExpectedToken&) = delete;

 private:
  int16_t message_;
  int32_t value_;
};

// Skips blanks; -1 when the input ends meanwhile.
int32_t skip_blanks_slowly();
inline int32_t skip_blanks() {
  // Most tokens follow without a blank: one table load says so.
  if (s.classes_ready && s.fd >= 0 && s.position < s.first_half_length &&
      (s.classes[static_cast<unsigned char>(s.buffer[s.position])] & kScanBlankClass) == 0) [[likely]] {
    return 0;
  }
  return skip_blanks_slowly();
}

int32_t skip_blanks_slowly() {
  if (s.classes_ready) {
    // One-byte characters: the blanks of the first half by the table, a
    // refill where the first half ends.
    for (;;) {
      if (s.fd < 0) return -1;
      const char* buffer = s.buffer;
      int32_t at = s.position;
      const int32_t end = s.first_half_length;
      while (at < end && (s.classes[static_cast<unsigned char>(buffer[at])] & kScanBlankClass) != 0) ++at;
      s.position = at;
      if (at < end) return 0;
      if (ensure_char() < 0) return -1;
    }
  }
  for (;;) {
    if (ensure_char() < 0) return -1;
    if (!blank_at(s.position)) return 0;
    s.position += width();
  }
}

// Length in bytes of the run of characters of keyword `cls` at the
// position, without refilling; -1 when the run does not end inside the
// window (longer than a token may be).
int32_t number_run(int16_t cls, uint8_t bit) {
  const int32_t w = width();
  int32_t at = s.position;
  while (char_in_window(at) && char_of_class(s.buffer + at, bit, cls)) at += w;
  const int32_t n = at - s.position;
  if (n > kScanHalfBytes || (at >= valid_end() && s.second_half_count == kScanHalfBytes)) return -1;
  return n;
}

// Collects an escaped text into work_text up to a blank or keyword `end`.
// 0 done, -1 at the end of the input, -2 longer than work_text.
int32_t collect_escaped(int16_t* length, int16_t end) {
  char* dst = run.buffers.work_text;
  const int32_t cap = work_capacity();
  const int32_t w = width();
  int32_t n = 0;
  const int32_t end_length = keyword_length(end);
  const char end_first = end_length > 0 ? *keyword_text(end) : 0;
  const int32_t limit = cap < INT16_MAX ? cap : INT16_MAX;
  for (;;) {
    if (s.classes_ready) {
      // One-byte characters: the run of plain characters in the first half
      // at once. It stops before a blank, a backslash, a byte that may begin
      // the end keyword and the end of the first half, which the full step
      // below then takes.
      const char* buffer = s.buffer;
      int32_t at = s.position;
      const int32_t half = s.first_half_length;
      if (end == kKeywordListClose) {
        // The usual end: every stop is one class bit.
        constexpr uint8_t kStop = kScanBlankClass | kScanBackslashClass | kScanCloseStartClass;
        while (at < half && n < limit && (s.classes[static_cast<unsigned char>(buffer[at])] & kStop) == 0) {
          dst[n++] = buffer[at++];
        }
      } else {
        while (at < half && n < limit) {
          const char c = buffer[at];
          if ((s.classes[static_cast<unsigned char>(c)] & (kScanBlankClass | kScanBackslashClass)) != 0 ||
              (end_length > 0 && c == end_first)) {
            break;
          }
          dst[n++] = c;
          ++at;
        }
      }
      s.position = at;
    }
    if (ensure_char() < 0) return -1;
    if (blank_at(s.position) || keyword_at(s.position, end)) break;
    if (n + w > cap || n + w > INT16_MAX) return -2;
    // One-byte characters without a backslash are taken as they are.
    const char c = s.buffer[s.position];
    const int16_t used = s.classes_ready && c != s.backslash
                             ? (dst[n] = c, static_cast<int16_t>(1))
                             : parse_escaped_char(dst + n, s.buffer + s.position, valid_end() - s.position);
    if (used <= 0) return -1;
    s.position += used;
    n += w;
  }
  *length = static_cast<int16_t>(n);
  return 0;
}

// Each digit is compared at the current character width; lower-case a to f do not count.
bool hex_digit_at(int32_t at) {
  if (!char_in_window(at)) return false;
  static const char kDigits[] = "0123456789ABCDEF";
  for (int i = 0; kDigits[i] != 0; ++i) {
    if (std::memcmp(s.buffer + at, ascii_cell(static_cast<unsigned char>(kDigits[i])),
                    static_cast<size_t>(width())) == 0) {
      return true;
    }
  }
  return false;
}

// parse_app_int over one-byte characters by the digit table: the same
// value and the same refusals (a sign anywhere but first, a character that
// is no digit); the value wraps as there.
int parse_int_by_table(const char* text, int16_t nbytes, int32_t* out) {
  uint32_t value = 0;
  bool negative = false;
  for (int at = 0; at < nbytes; ++at) {
    const uint8_t k = s.digit_values[static_cast<unsigned char>(text[at])];
    if (k > 11) return 0;
    if (k >= 10) {
      if (at != 0) return 0;
      negative = k == 11;
      continue;
    }
    value = value * 10u + k;
  }
  if (negative) value = 0u - value;
  *out = static_cast<int32_t>(value);
  return 1;
}

int parse_scan_int(const char* text, int16_t nbytes, int32_t* out) {
  return s.classes_ready ? parse_int_by_table(text, nbytes, out) : parse_app_int(text, nbytes, out);
}

}  // namespace

void reset_dump_scanner() {
  close_scan_file();
  s = DumpScannerState{};
  s.buffer = s.block;
}

void set_scan_end_message(int16_t message, int32_t value) {
  s.end_message = message;
  s.end_value = value;
}

int32_t open_scan_file(const char* path, uint8_t flag) {
  close_scan_file();
  set_scan_end_message(0, 0);
  const int16_t message = flag != 0 ? kMessageOpenFailedFlagged : kMessageOpenFailed;
  s.fd = path != nullptr ? ::open(path, O_RDONLY | O_CLOEXEC) : -1;
  if (s.fd < 0) {
    s.fd = -1;
    report_unopenable(message);
    return -1;
  }
  s.file_offset = 0;
  s.block_offset = 0;
  s.block_fill = 0;
  s.file_done = false;
  s.read_error_at = -1;
  empty_window();
  const int32_t first = read_window_half(0);
  int32_t second = 0;
  if (first == kScanHalfBytes) second = read_window_half(kScanHalfBytes);
  if (first < 0 || second < 0) {  // for instance a directory: nothing to scan
    close_scan_file();
    report_unopenable(message);
    return -1;
  }
  s.first_half_length = first;
  s.second_half_count = second;
  build_classes();
  return 0;
}

void close_scan_file() {
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
  s.classes_ready = false;
  s.buffer = s.block;
  empty_window();
}

// The caller works out value before the close, so a scan_byte_position passed here still names the
// place of the failure.
void abort_scan_file(int16_t message, int32_t value) {
  report(message, value);
  close_scan_file();
}

// These three tests answer 0 for a member of the class and -1 otherwise, so the result cannot
// serve as a truth value.
int32_t is_blank_char(const char* ch) { return char_of_keyword(ch, kKeywordBlanks) ? 0 : -1; }
int32_t is_integer_char(const char* ch) {
  return char_of_keyword(ch, kKeywordIntegerChars) ? 0 : -1;
}
int32_t is_real_char(const char* ch) { return char_of_keyword(ch, kKeywordRealChars) ? 0 : -1; }

int32_t refill_scan_buffer() {
  if (s.fd < 0) return -1;
  s.position -= s.first_half_length;
  s.file_offset += s.first_half_length;
  if (s.second_half_count <= 0) {
    close_scan_file();
    return -1;
  }
  if (s.second_half_count == kScanHalfBytes) {
    const int32_t got = read_window_half(s.file_offset + kScanHalfBytes);
    s.second_half_count = got < 0 ? 0 : got;  // a read error ends the input here
  } else {
    s.first_half_length = s.second_half_count;
    s.second_half_count = 0;
    s.buffer = s.block + (s.file_offset - s.block_offset);
  }
  return 0;
}

void skip_scan_keyword(int16_t k) { skip_scan_bytes(static_cast<int16_t>(keyword_length(k))); }

// Moves within the window and never refills, so n should cover bytes already seen there; a larger
// skip stops at valid_end.
void skip_scan_bytes(int16_t n) {
  if (n <= 0) return;
  s.position += n;
  if (s.position > valid_end()) s.position = valid_end();
}

// Copies raw bytes, blanks included. It tests the halves itself because ensure_char would reject a
// last piece shorter than one character. On -1 dst may hold the bytes read before the end.
int32_t read_scan_bytes(char* dst, int32_t n) {
  if (n < 0) return -1;
  for (int32_t i = 0; i < n; ++i) {
    if (s.fd < 0) return -1;
    while (s.position >= s.first_half_length) {
      if (refill_scan_buffer() < 0) return -1;
    }
    dst[i] = s.buffer[s.position++];
  }
  return 0;
}

int32_t scan_byte_position() {
  const int64_t at = s.file_offset + s.position;
  return at > INT32_MAX ? INT32_MAX : static_cast<int32_t>(at);
}

int32_t expect_scan_keyword_in_full(int16_t k, int16_t message, int32_t value) {
  const ExpectedToken expected(message, value);
  if (skip_blanks() < 0) return -1;
  if (keyword_at(s.position, k)) {
    skip_scan_keyword(k);
    return 0;
  }
  fail(message, value);
  return -1;
}

int32_t peek_scan_keyword_in_full(int16_t k) {
  if (skip_blanks() < 0) return -1;
  return keyword_at(s.position, k) ? 0 : 1;
}

int32_t skip_past_scan_keyword(int16_t k) {
  // An empty keyword would never match, and the loop would use up the whole input looking for it.
  if (keyword_length(k) <= 0) return -1;
  for (;;) {
    if (ensure_char() < 0) return -1;
    if (keyword_at(s.position, k)) break;
    s.position += width();
  }
  skip_scan_keyword(k);
  return 0;
}

int32_t peek_scan_name_in_full(int16_t a, int16_t b, int16_t n, const char* name) {
  if (skip_blanks() < 0) return -1;
  if (n <= 0 || !window_holds(s.position, name, n)) return 1;
  const int32_t after = s.position + n;
  if (blank_at(after) || keyword_at(after, a) || (b != 0 && keyword_at(after, b))) return 0;
  return 1;
}

namespace {

// The common path of the number readers: skip blanks, take the run of
// characters of the class, hand it to parse. `need_digit`: an empty run
// fails.
template <typename T, typename Parse>
int32_t read_number(T* out, int16_t cls, uint8_t bit, bool need_digit, Parse parse, int16_t message,
                    int32_t value) {
  const ExpectedToken expected(message, value);
  if (skip_blanks() < 0) return -1;
  const int32_t n = number_run(cls, bit);
  if (n < 0 || (need_digit && n == 0) ||
      parse(s.buffer + s.position, static_cast<int16_t>(n), out) != 1) {
    fail(message, value);
    return -1;
  }
  s.position += n;
  return 0;
}

}  // namespace

int32_t read_scan_count_in_full(int32_t* number, int16_t message, int32_t value) {
  return read_number(number, kKeywordIntegerChars, kScanIntegerClass, false, parse_scan_int, message, value);
}

int32_t read_scan_integer_in_full(int32_t* number, int16_t message, int32_t value) {
  return read_number(number, kKeywordIntegerChars, kScanIntegerClass, true, parse_scan_int, message, value);
}

int32_t read_scan_float(float* number, int16_t message, int32_t value) {
  return read_number(number, kKeywordRealChars, kScanRealClass, true, parse_app_float, message, value);
}

int32_t read_scan_double(double* number, int16_t message, int32_t value) {
  return read_number(number, kKeywordRealChars, kScanRealClass, true, parse_app_double, message, value);
}

int32_t read_scan_key_word(int16_t* length) {
  if (skip_blanks() < 0) return -1;
  char* dst = run.buffers.work_text;
  const int32_t cap = work_capacity();
  const int32_t w = width();
  int32_t n = 0;
  for (;;) {
    if (ensure_char() < 0) return -1;
    if (blank_at(s.position) || keyword_at(s.position, kKeywordBracketOpen) ||
        keyword_at(s.position, kKeywordListOpen)) {
      break;
    }
    // The backslash is dropped and the next character stored without a test for an end, so a\\b
    // gives the three characters a\b. The backslash may be the last character of the first half,
    // hence the second ensure_char.
    if (std::memcmp(s.buffer + s.position, ascii_cell('\\'), static_cast<size_t>(w)) == 0) {
      s.position += w;
      if (ensure_char() < 0) return -1;
    }
    if (n + w > cap || n + w > INT16_MAX) {
      fail(kMessageBadKey, scan_byte_position());
      return -1;
    }
    std::memcpy(dst + n, s.buffer + s.position, static_cast<size_t>(w));
    s.position += w;
    n += w;
  }
  if (n == 0) {
    fail(kMessageBadKey, scan_byte_position());
    return -1;
  }
  *length = static_cast<int16_t>(n);
  return 0;
}

// The blank or keyword k that ends the text is left unread. Blanks were skipped first, so a length
// of 0 means that k stood right at the start.
int32_t read_scan_text_value(int16_t* length, int16_t k) {
  if (skip_blanks() < 0) return -1;
  int16_t n = 0;
  const int32_t r = collect_escaped(&n, k);
  if (r == -1) return -1;
  if (r < 0 || n == 0) {
    fail(kMessageBadText, scan_byte_position());
    return -1;
  }
  *length = n;
  return 0;
}

// Two digits make one byte and *length counts bytes: 4A0F before k gives 2. A blank between digits
// is an error, and k is left unread.
int32_t read_scan_hex_value(int16_t* length, int16_t k) {
  if (skip_blanks() < 0) return -1;
  if (!keyword_at(s.position, kKeywordHexPrefix)) {
    fail(kMessageBadText, scan_byte_position());
    return -1;
  }
  skip_scan_keyword(kKeywordHexPrefix);
  char* dst = run.buffers.work_text;
  const int32_t cap = work_capacity();
  const int32_t w = width();
  int32_t n = 0;
  for (;;) {
    if (ensure_char() < 0) return -1;
    if (keyword_at(s.position, k)) break;
    if (n + 1 > cap || n + 1 > INT16_MAX || !hex_digit_at(s.position)) {
      fail(kMessageBadText, scan_byte_position());
      return -1;
    }
    // Room for two characters of up to 4 bytes. The first is copied out at once because
    // ensure_char may slide the window before the second is read.
    char pair[8];
    std::memcpy(pair, s.buffer + s.position, static_cast<size_t>(w));
    s.position += w;
    if (ensure_char() < 0) return -1;
    if (keyword_at(s.position, k) || !hex_digit_at(s.position)) {  // odd digits or no digit
      fail(kMessageBadText, scan_byte_position());
      return -1;
    }
    std::memcpy(pair + w, s.buffer + s.position, static_cast<size_t>(w));
    s.position += w;
    uint8_t byte = 0;
    parse_hex_byte(&byte, pair);
    dst[n++] = static_cast<char>(byte);
  }
  if (n == 0) {
    fail(kMessageBadText, scan_byte_position());
    return -1;
  }
  *length = static_cast<int16_t>(n);
  return 0;
}

int32_t read_scan_named_value(int32_t lo, int32_t hi, int32_t* value, int16_t message,
                              int32_t v) {
  const ExpectedToken expected(message, v);
  if (skip_blanks() < 0) return -1;
  int16_t n = 0;
  const int32_t r = collect_escaped(&n, kKeywordListClose);
  if (r == -1) return -1;
  const int32_t found = r == 0 && n > 0 ? lookup_sorted_name(lo, hi, run.buffers.work_text, n) : 0;
  if (found == 0) {
    fail(message, v);
    return -1;
  }
  *value = found;
  return 0;
}

// dst needs room for two characters. The result is the bytes written: at width 2, 4 for an escaped
// character and 2 for a plain one. read_scan_key_word drops the backslash again.
int16_t append_escaped_char(char* dst, const char* c) {
  const int32_t w = width();
  int16_t n = 0;
  if (char_of_keyword(c, kKeywordBlanks) || std::memcmp(c, ascii_cell('('), static_cast<size_t>(w)) == 0 ||
      std::memcmp(c, ascii_cell('['), static_cast<size_t>(w)) == 0 ||
      std::memcmp(c, ascii_cell('\\'), static_cast<size_t>(w)) == 0) {
    std::memcpy(dst, ascii_cell('\\'), static_cast<size_t>(w));
    n = static_cast<int16_t>(w);
  }
  std::memcpy(dst + n, c, static_cast<size_t>(w));
  return static_cast<int16_t>(n + w);
}

}  // namespace korv
