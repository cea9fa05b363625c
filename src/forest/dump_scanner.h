// The dump scanner: reads the text files of the forest and key-table dumps
// (application text whose punctuation comes from the keyword table) through
// a fixed window of two 512-byte halves, and offers the token operations the
// dump readers are built from: expect or peek a keyword, peek a name, skip to
// a keyword, and read numbers, keys, texts, hex values and named values. The
// tree rewrite parses forest text kept in a node attribute with the same
// operations. One file is open at a time.
//
// Every reading operation that fails closes the scan file; its caller gives
// up the whole load. Once the file is closed (a failure, or the end of the
// file met by a refill) every further operation fails without reading, so a
// caller that goes on never sees bytes of an earlier block or an earlier scan.
// Tokens that are compared in place (keywords, names, numbers) are compared
// only against bytes that the window really holds.
#pragma once

#include <cstdint>

#include "runtime/app_file.h"

namespace korv {

inline constexpr int32_t kScanHalfBytes = 512;
inline constexpr int32_t kScanBufferBytes = 2 * kScanHalfBytes;
// The file is read in blocks of this size; the window of two halves slides
// through the bytes read. A refill moves the window, not the bytes.
inline constexpr int32_t kScanReadBytes = 64 * 1024;
// The block store: the bytes read, after the part of the window kept when
// the next block is read.
inline constexpr int32_t kScanBlockBytes = kScanReadBytes + kScanBufferBytes;

// The character classes of a one-byte character set, from keywords 8, 5
// and 6 (bits of DumpScannerState::classes).
inline constexpr uint8_t kScanBlankClass = 1;
inline constexpr uint8_t kScanIntegerClass = 2;
inline constexpr uint8_t kScanRealClass = 4;
// Bytes that end a run of plain text characters besides the blanks: the
// backslash, and the first byte of keyword 51 (the close that ends texts
// and named values).
inline constexpr uint8_t kScanBackslashClass = 8;
inline constexpr uint8_t kScanCloseStartClass = 16;

struct DumpScannerState {
  int fd = -1;
  // The window: the 1024 bytes from window_start of the block store. Its
  // byte i is file byte file_offset + i; its valid bytes are those the
  // 512-byte reads of the file would have put there, so every token, every
  // end of the input and every byte position is what those reads give.
  char* buffer = nullptr;
  int32_t position = 0;           // next unread byte of the window
  int32_t first_half_length = 0;  // valid bytes in the first half
  int32_t second_half_count = 0;  // valid bytes in the second half
  int64_t file_offset = 0;        // file offset of window byte 0
  // The bytes read: file bytes block_offset ... block_offset + block_fill - 1.
  char block[kScanBlockBytes] = {};
  int64_t block_offset = 0;
  int32_t block_fill = 0;
  // The file gave all it has: at its end, or at a read that failed. A
  // failed read ends the input at the 512-byte read it fell in, which
  // fails (read_error_at: its file offset; -1: no read failed).
  bool file_done = false;
  int64_t read_error_at = -1;
  // Set at open from the keyword table when characters are one byte wide:
  // the class bits of every byte, so a class test is one load.
  bool classes_ready = false;
  uint8_t classes[256] = {};
  // With the classes: the ASCII character each byte is among the digits
  // 0-9, '+' and '-' (0 ... 11; 0xFF: none), and the backslash's byte.
  uint8_t digit_values[256] = {};
  char backslash = 0;
  // Test hook: clear, the classes are never built and every character is
  // compared with the keyword and character tables byte for byte.
  bool use_class_tables = true;
  // Set: failures are reported through numbered messages; clear: silent.
  // The dump loaders set it; the tree rewrite clears it for forest text of
  // its own.
  uint8_t scan_report_errors = 0;
  // What is reported when the input ends where a token is looked for: the
  // message (0: none) and value of the token the scan expects. A reader
  // that takes a message (expect_scan_keyword, the number and named-value
  // readers) expects its own; elsewhere the loader names the section it is
  // in (set_scan_end_message). open_scan_file clears it.
  int16_t end_message = 0;
  int32_t end_value = 0;
};
extern DumpScannerState dump_scanner;

// The message and value reported when the input ends inside the section
// that the loader reads now (0: none).
void set_scan_end_message(int16_t message, int32_t value);

// Test reset: closes the scan file and brings the state back to start-up.
void reset_dump_scanner();

// Opens the file read-only and fills the window. On failure (the file
// cannot be opened or read): message 106 (flag set) or 155 (flag clear)
// when errors are reported, and -1. 0 when open.
int32_t open_scan_file(const char* path, uint8_t flag);
// Closes the scan file; nothing when none is open.
void close_scan_file();
// Reports message with value (when errors are reported), then closes.
void abort_scan_file(int16_t message, int32_t value);

// Class tests of one character (char_width bytes at ch): 0 when it is of
// the class (a character of keyword 8, 5 or 6), -1 when it is not.
int32_t is_blank_char(const char* ch);
int32_t is_integer_char(const char* ch);
int32_t is_real_char(const char* ch);

// Slides the window by its first half. 0, or -1 at the end of the input
// (the file is then closed and the window empty).
int32_t refill_scan_buffer();
// Advances past keyword k or n bytes (clamped to the bytes the window holds).
void skip_scan_keyword(int16_t k);
void skip_scan_bytes(int16_t n);
// skip_scan_bytes where the n bytes lie in the first half.
inline void skip_scan_bytes_at_once(int16_t n) {
  DumpScannerState& s = dump_scanner;
  if (n > 0 && n <= s.first_half_length - s.position) {
    s.position += n;
    return;
  }
  skip_scan_bytes(n);
}
// Copies n raw bytes to dst. 0, or -1 when the input ends first (n < 0
// copies nothing and fails).
int32_t read_scan_bytes(char* dst, int32_t n);
// The byte position of the scan in the file, as the messages report it.
int32_t scan_byte_position();

// expect_scan_keyword: skips blanks; keyword k must follow and is skipped. -1 when it does not
// (message with value reported) or the input ends (nothing reported).
int32_t expect_scan_keyword_in_full(int16_t k, int16_t message, int32_t value);
// peek_scan_keyword: skips blanks; 0 when keyword k follows (not
// consumed), 1 when it does not, -1 at the end of the input.
int32_t peek_scan_keyword_in_full(int16_t k);
// Advances to just after the next occurrence of keyword k; blanks are
// ordinary characters here. -1 when the input ends first.
int32_t skip_past_scan_keyword(int16_t k);
// peek_scan_name: skips blanks; 0 when the n bytes of name follow and after them a blank,
// keyword a or (b != 0) keyword b; 1 when not (also for an empty name), -1
// at the end of the input. The name is not consumed: skip_scan_bytes(n).
int32_t peek_scan_name_in_full(int16_t a, int16_t b, int16_t n, const char* name);

// The three operations are called for every token of a dump. Where the
// answer can be told from bytes of the first half (one-byte characters:
// the next byte for a keyword, the name and the byte after it for a name)
// they give it here, as the full operation would; everything else goes to
// the full operation. Each of them begins by skipping blanks, so
// scan_token_at_once skips the blanks of the first half by the class table
// as the full operation skips them, and gives the token's first byte when
// it lies in the first half too.
inline const char* scan_token_at_once() {
  DumpScannerState& s = dump_scanner;
  if (!s.classes_ready || s.fd < 0) return nullptr;
  const int32_t end = s.first_half_length;
  int32_t at = s.position;
  while (at < end && (s.classes[static_cast<unsigned char>(s.buffer[at])] & kScanBlankClass) != 0) ++at;
  s.position = at;
  return at < end ? s.buffer + at : nullptr;
}
inline int32_t expect_scan_keyword(int16_t k, int16_t message, int32_t value) {
  const char* at = scan_token_at_once();
  if (at != nullptr && keyword_length(k) == 1 && *at == *keyword_text(k)) {
    dump_scanner.position += 1;
    return 0;
  }
  return expect_scan_keyword_in_full(k, message, value);
}
inline int32_t peek_scan_keyword(int16_t k) {
  const char* at = scan_token_at_once();
  if (at != nullptr && keyword_length(k) >= 1) {
    if (*at != *keyword_text(k)) return 1;
    if (keyword_length(k) == 1) return 0;
  }
  return peek_scan_keyword_in_full(k);
}
// A name and the character after it that lie wholly inside the first half
// are compared here; after a whole name, the character ends it when it is a
// blank or the one-byte keyword a or b (longer keywords: the full operation).
inline int32_t peek_scan_name(int16_t a, int16_t b, int16_t n, const char* name) {
  const char* at = scan_token_at_once();
  if (at == nullptr || n <= 0) return peek_scan_name_in_full(a, b, n, name);
  if (*at != *name) return 1;
  const DumpScannerState& s = dump_scanner;
  if (n >= s.first_half_length - s.position) return peek_scan_name_in_full(a, b, n, name);
  for (int16_t i = 1; i < n; ++i) {
    if (at[i] != name[i]) return 1;
  }
  const char after = at[n];
  if ((s.classes[static_cast<unsigned char>(after)] & kScanBlankClass) != 0) return 0;
  if (keyword_length(a) != 1 || (b != 0 && keyword_length(b) != 1)) return peek_scan_name_in_full(a, b, n, name);
  return after == *keyword_text(a) || (b != 0 && after == *keyword_text(b)) ? 0 : 1;
}

// Numbers: skip blanks, collect the characters of the class, parse them.
// read_scan_count accepts no digits at all (value 0); the others need at
// least one character. 0, or -1 with (message, value) reported.
int32_t read_scan_count_in_full(int32_t* number, int16_t message, int32_t value);
int32_t read_scan_integer_in_full(int32_t* number, int16_t message, int32_t value);
// The integer readers' common case: one-byte characters, the number and
// the character that ends it inside the first half, digits that parse.
// Then the number is read as the full reader reads it and true; else
// nothing is consumed but blanks, and false (the full reader decides).
inline bool read_scan_int_at_once(int32_t* number, bool need_digit) {
  if (scan_token_at_once() == nullptr) return false;
  DumpScannerState& s = dump_scanner;
  const int32_t start = s.position;
  const int32_t end = s.first_half_length;
  int32_t at = start;
  while (at < end && (s.classes[static_cast<unsigned char>(s.buffer[at])] & kScanIntegerClass) != 0) ++at;
  if (at >= end || (need_digit && at == start)) return false;
  // As parse_int_by_table: a sign only first, 32-bit wrapping.
  uint32_t v = 0;
  bool negative = false;
  for (int32_t i = start; i < at; ++i) {
    const uint8_t k = s.digit_values[static_cast<unsigned char>(s.buffer[i])];
    if (k > 11) return false;
    if (k >= 10) {
      if (i != start) return false;
      negative = k == 11;
      continue;
    }
    v = v * 10u + k;
  }
  *number = static_cast<int32_t>(negative ? 0u - v : v);
  s.position = at;
  return true;
}
inline int32_t read_scan_count(int32_t* number, int16_t message, int32_t value) {
  if (read_scan_int_at_once(number, false)) return 0;
  return read_scan_count_in_full(number, message, value);
}
inline int32_t read_scan_integer(int32_t* number, int16_t message, int32_t value) {
  if (read_scan_int_at_once(number, true)) return 0;
  return read_scan_integer_in_full(number, message, value);
}
int32_t read_scan_float(float* number, int16_t message, int32_t value);
int32_t read_scan_double(double* number, int16_t message, int32_t value);

// A key into work_text up to a blank, keyword 48 or keyword 50; a backslash
// takes the next character whatever it is. Empty or longer than work_text:
// message 146 with the byte position, -1.
int32_t read_scan_key_word(int16_t* length);
// An escaped text into work_text up to a blank or keyword k. Empty, longer
// than work_text or cut: message 160 with the byte position, -1.
int32_t read_scan_text_value(int16_t* length, int16_t k);
// Keyword 59, then pairs of hex digits into work_text up to keyword k.
// Missing prefix, a character that is no hex digit, an odd number of digits,
// empty or too long: message 160 with the byte position, -1.
int32_t read_scan_hex_value(int16_t* length, int16_t k);
// An escaped name up to a blank or keyword 51, looked up among the sorted
// names of ranks lo ... hi. Empty, too long or not found: (message, v), -1.
int32_t read_scan_named_value(int32_t lo, int32_t hi, int32_t* value, int16_t message,
                              int32_t v);

// Writes the character at c to dst, preceded by a backslash when it is a
// blank, '(', '[' or '\'; the bytes written. The writers of keys use it.
int16_t append_escaped_char(char* dst, const char* c);

}  // namespace korv
