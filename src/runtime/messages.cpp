// Numbered messages on standard error, the elapsed-time message and the
// labelled listing line: every text they show comes from the application's
// tables.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "runtime/app_file.h"
#include "runtime/byte_reader.h"
#include "runtime/listing.h"
#include "runtime/text.h"
#include "runtime/text_numbers.h"

namespace korv {
namespace {

// Room for a formatted number in message characters of up to 4 bytes.
constexpr int kNumberBytes = kMaxNumberTextChars * 4;

// Appends at most what is left of a line of `capacity` bytes.
void append_cut(char* line, int32_t* len, int32_t capacity, const char* text, int64_t n) {
  if (n <= 0) return;
  const int64_t room = capacity - *len;
  if (n > room) n = room;
  if (n <= 0) return;
  std::memcpy(line + *len, text, static_cast<size_t>(n));
  *len += static_cast<int32_t>(n);
}

}  // namespace

// Write errors on standard error are ignored.
void print_message(int16_t n) { write_file_all(2, message_text(n), message_bytes(n)); }

void print_message_with_number(int16_t n, int16_t v) { print_message_with_int(n, v); }

// Three writes: message n, the number in message digits, message 74. The
// whole is cut at the length of a listing line; the number is formatted in a
// buffer of its own so that a line being assembled in listing_line survives.
void print_message_with_int(int16_t n, int32_t v) {
  char number[kNumberBytes];
  const int16_t number_len = format_message_int(number, v);
  int64_t budget = kListingLineSize;
  const struct {
    const char* text;
    int64_t len;
  } pieces[] = {
      {message_text(n), message_bytes(n)},
      {number, number_len},
      {message_text(MSG_LINE_END), message_bytes(MSG_LINE_END)},
  };
  for (const auto& piece : pieces) {
    const int64_t len = piece.len < budget ? piece.len : budget;
    write_file_all(2, piece.text, len);
    budget -= len;
  }
}

// One write: message 49, minutes, message 52, seconds, message 53, message 74.
void report_elapsed_time() {
  double elapsed = difftime(time(nullptr), tables.start_time);
  if (elapsed < 0) elapsed = 0;
  if (elapsed > INT32_MAX) elapsed = INT32_MAX;
  const int32_t seconds = static_cast<int32_t>(elapsed);

  char line[kListingLineSize];
  int32_t len = 0;
  char number[kNumberBytes];
  auto message = [&](int16_t m) {
    append_cut(line, &len, sizeof line, message_text(m), message_bytes(m));
  };
  auto value = [&](int32_t v) {
    append_cut(line, &len, sizeof line, number, format_message_int(number, v));
  };
  message(MSG_ELAPSED_BEFORE_MINUTES);
  value(seconds / 60);
  message(MSG_ELAPSED_AFTER_MINUTES);
  value(seconds % 60);
  message(MSG_ELAPSED_AFTER_SECONDS);
  message(MSG_LINE_END);
  write_file_all(2, line, len);
}

// data, ':' and two blanks (when len > 0), then text (group, item), as one
// listing line assembled in listing_line and cut at its end. Nothing is
// written when the application file cannot be read.
void list_labelled_text(int16_t group, int16_t item, const char* data, int16_t len) {
  if (tables.ascii_char_table == nullptr) return;  // no table section loaded
  // The opener writes its heading through listing_line too: it runs before
  // the line is built there.
  if (!listing.listing_open && labelled_line_opener != nullptr) labelled_line_opener();
  char* line = tables.listing_line;
  int32_t line_len = 0;
  if (len > 0) {
    const int width = tables.char_width;
    append_cut(line, &line_len, kListingLineSize, data, len);
    append_cut(line, &line_len, kListingLineSize, ascii_cell(':'), width);
    append_cut(line, &line_len, kListingLineSize, ascii_cell(' '), width);
    append_cut(line, &line_len, kListingLineSize, ascii_cell(' '), width);
  }
  const int32_t copied =
      copy_text_entry(group, item, line + line_len, kListingLineSize - line_len);
  if (copied < 0) return;
  line_len += copied;
  write_listing_line(line, static_cast<int16_t>(line_len));
}

}  // namespace korv
