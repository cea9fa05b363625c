#include "runtime/listing.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/app_file.h"
#include "runtime/byte_reader.h"
#include "runtime/memory.h"
#include "runtime/text.h"
#include "runtime/text_numbers.h"

namespace korv {

ListingState listing;
LabelledLineOpener labelled_line_opener = nullptr;

namespace {

// The input name is converted in pieces of this many message characters, so
// that the scratch buffer stays small however long the name is: conversion
// stops once more than the header line can show has been converted.
constexpr int kConvertPieceChars = 64;
constexpr int kConvertedCapacity = (kListingHeaderLineChars + kConvertPieceChars) * 4;


// Bytes of the application character at p (at most `available`): a UTF-8
// sequence or a UTF-16 surrogate pair is one character, so that a cut never
// splits one.
int32_t char_size_at(const char* p, int32_t available) {
  const int width = tables.char_width;
  int32_t size = width;
  if (tables.text_is_unicode != 0 && width == 1) {
    size = 1;
    if (static_cast<uint8_t>(p[0]) >= 0xC0) {
      while (size < 4 && size < available && (static_cast<uint8_t>(p[size]) & 0xC0) == 0x80) {
        ++size;
      }
    }
  } else if (tables.text_is_unicode != 0 && width == 2 && available >= 4) {
    const unsigned unit = static_cast<uint8_t>(p[0]) | static_cast<uint8_t>(p[1]) << 8;
    const unsigned next = static_cast<uint8_t>(p[2]) | static_cast<uint8_t>(p[3]) << 8;
    if ((unit & 0xFC00) == 0xD800 && (next & 0xFC00) == 0xDC00) size = 4;
  }
  return size;
}

// Appends whole characters of the n bytes at text to the header line while
// it stays within `limit` bytes (and within its buffer).
void append_header(const char* text, int32_t n, int32_t limit) {
  if (limit > listing.listing_header_capacity) limit = listing.listing_header_capacity;
  int32_t at = 0;
  while (at < n) {
    const int32_t size = char_size_at(text + at, n - at);
    if (size > n - at || listing.listing_header_len + size > limit) break;
    std::memcpy(listing.listing_header + listing.listing_header_len, text + at,
                static_cast<size_t>(size));
    listing.listing_header_len += size;
    at += size;
  }
}

void release_header() {
  release_memory(listing.listing_header);
  listing.listing_header = nullptr;
  listing.listing_header_capacity = 0;
  listing.listing_header_len = 0;
}

// The listing file: created (emptied) at the first opening of the run,
// appended to afterwards. Like every file the system writes, it is created
// with mode 0666 and the user's umask decides what others may do with it.
// -1 when it cannot be created or opened.
int open_listing_file() {
  char path[4096];
  if (!message_as_path(MSG_LISTING_PATH, path, sizeof path)) return -1;
  int fd;
  if (!listing.listing_created) {
    fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    listing.listing_created = true;
  } else {
    fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    lseek(fd, 0, SEEK_END);
  }
  return fd;
}

}  // namespace

void open_listing_with_line(const char* heading, int16_t heading_len, const char* subtitle,
                            int16_t subtitle_len, const char* title, int16_t title_len,
                            const char* extra) {
  const int mcw = tables.message_char_width;
  const int32_t shown = kListingHeaderLineChars * tables.char_width;
  // The name ends at the first character of message 0, or at a zero
  // character (the end of a command-line argument).
  char end[4] = {0, 0, 0, 0};
  if (message_length(MSG_TERMINATOR) > 0) {
    std::memcpy(end, message_text(MSG_TERMINATOR), static_cast<size_t>(mcw));
  }
  const char zero[4] = {0, 0, 0, 0};
  char converted[kConvertedCapacity];
  int32_t converted_len = 0;
  // Each piece is handed to the conversion ended by that character.
  char piece[(kConvertPieceChars + 1) * 4];
  const char* at = extra;
  bool ended = false;
  while (!ended && converted_len < shown) {
    int32_t piece_len = 0;
    for (int n = 0; n < kConvertPieceChars; ++n, at += mcw) {
      if (std::memcmp(at, end, static_cast<size_t>(mcw)) == 0 ||
          std::memcmp(at, zero, static_cast<size_t>(mcw)) == 0) {
        ended = true;
        break;
      }
      std::memcpy(piece + piece_len, at, static_cast<size_t>(mcw));
      piece_len += mcw;
    }
    std::memcpy(piece + piece_len, end, static_cast<size_t>(mcw));
    converted_len += convert_message_to_app_text(piece, converted + converted_len);
  }
  open_listing(heading, heading_len, subtitle, subtitle_len, title, title_len, converted,
               static_cast<int16_t>(converted_len));
}

void open_listing(const char* heading, int16_t heading_len, const char* subtitle,
                  int16_t subtitle_len, const char* title, int16_t title_len, const char* extra,
                  int16_t extra_len) {
  if (listing.listing_open) return;
  const int width = tables.char_width;
  const int32_t line_end_len = keyword_length(KW_LINE_END);
  const int32_t label_len = keyword_length(KW_INPUT_NAME_LABEL);
  const int32_t blank_len = keyword_length(KW_BLANK);
  // Heading and subtitle share the room of 256 blanks; the line end, the
  // label and the shown part of the input name have room of their own.
  const int32_t heading_room = kListingHeadingChars * (blank_len > width ? blank_len : width);
  const int32_t capacity =
      heading_room + line_end_len + label_len + kListingHeaderLineChars * width;
  listing.listing_header = static_cast<char*>(allocate_array(capacity, 1));
  if (listing.listing_header == nullptr) return;
  listing.listing_header_capacity = capacity;
  listing.listing_header_len = 0;

  set_listing_title(title, title_len);

  append_header(heading, heading_len, heading_room);
  append_header(subtitle, subtitle_len, heading_room);
  if (extra_len > 0) {
    append_header(keyword_text(KW_LINE_END), line_end_len, capacity);
    append_header(keyword_text(KW_INPUT_NAME_LABEL), label_len, capacity);
    // The input name only while the line holds fewer than 90 characters.
    append_header(extra, extra_len, kListingHeaderLineChars * width);
  }

  const int fd = open_listing_file();
  if (fd < 0) {
    release_header();
    return;
  }
  listing.listing_fd = fd;
  if (listing.listing_title_set && listing.listing_title_len > 0) {
    write_file_all(fd, listing.listing_title, listing.listing_title_len);
  }
  write_file_all(fd, listing.listing_header, listing.listing_header_len);
  write_file_all(fd, keyword_text(KW_LINE_END), line_end_len);
  write_file_all(fd, keyword_text(KW_LINE_END), line_end_len);
  listing.listing_open = true;
}

void write_listing_line(const char* text, int16_t len) {
  if (!listing.listing_open) return;
  if (len > 0) write_file_all(listing.listing_fd, text, len);
  write_file_all(listing.listing_fd, keyword_text(KW_LINE_END), keyword_length(KW_LINE_END));
}

void write_listing_blank_lines(int16_t n) {
  if (!listing.listing_open) return;
  for (int16_t i = 0; i < n; ++i) {
    write_file_all(listing.listing_fd, keyword_text(KW_LINE_END), keyword_length(KW_LINE_END));
  }
}

void close_listing() {
  if (!listing.listing_open) return;
  close(listing.listing_fd);
  listing.listing_fd = -1;
  listing.listing_open = false;
  release_header();
}

void set_listing_title(const char* text, int16_t len) {
  if (listing.listing_title_set) return;
  int32_t line_end_len = keyword_length(KW_LINE_END);
  if (line_end_len > INT16_MAX) line_end_len = INT16_MAX;
  int32_t text_len = len > 0 ? len : 0;
  if (text_len > INT16_MAX - line_end_len) text_len = INT16_MAX - line_end_len;
  const int32_t total = text_len + line_end_len;
  char* block = static_cast<char*>(allocate_array(total, 1));
  if (block == nullptr) return;
  if (text_len > 0) std::memcpy(block, text, static_cast<size_t>(text_len));
  std::memcpy(block + text_len, keyword_text(KW_LINE_END), static_cast<size_t>(line_end_len));
  listing.listing_title = block;
  listing.listing_title_len = static_cast<int16_t>(total);
  listing.listing_title_set = true;
}

void free_listing_title() {
  if (!listing.listing_title_set) return;
  release_memory(listing.listing_title);
  listing.listing_title = nullptr;
  listing.listing_title_len = 0;
  listing.listing_title_set = false;
}

void reset_listing() {
  close_listing();
  release_header();
  free_listing_title();
  listing = ListingState{};
}

}  // namespace korv
