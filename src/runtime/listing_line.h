// A listing line assembled in the shared listing_line buffer by the trace
// writers: appends are cut at the buffer's end, and write() hands the line
// to the listing.
#pragma once

#include <cstdint>
#include <cstring>

#include "runtime/app_file.h"
#include "runtime/listing.h"
#include "runtime/text.h"
#include "runtime/text_numbers.h"

namespace korv {

struct ListingLine {
  int32_t length = 0;  // bytes

  static int32_t char_bytes() {
    return tables.char_width > 0 && tables.char_width <= 8 ? tables.char_width : 1;
  }
  int32_t chars() const { return length / char_bytes(); }
  bool fits(int32_t n) const { return n <= kListingLineSize - length; }

  // Appends what fits of the n bytes; returns the bytes appended.
  int32_t append(const char* bytes, int32_t n) {
    if (n <= 0 || bytes == nullptr) return 0;
    if (n > kListingLineSize - length) n = kListingLineSize - length;
    std::memcpy(tables.listing_line + length, bytes, static_cast<size_t>(n));
    length += n;
    return n;
  }
  int32_t append_keyword(int k) {
    const int32_t n = keyword_length(k);
    return n > 0 ? append(keyword_text(k), n) : 0;
  }
  void append_number(int32_t v) {
    char digits[kMaxNumberTextChars * 4];
    append(digits, format_app_int(digits, v));
  }
  // Copies a name character by character while the line is shorter than
  // limit_chars characters.
  void append_name_within(const char* name, int16_t name_length, int32_t limit_chars) {
    const int32_t w = char_bytes();
    const int32_t limit = limit_chars * w;
    for (int32_t i = 0; i + w <= name_length && length < limit; i += w) append(name + i, w);
  }
  // Blanks (keyword 2) while the line is shorter than `chars` characters.
  void pad_to(int32_t chars) {
    const int32_t limit = chars * char_bytes();
    if (keyword_length(KW_BLANK) <= 0) return;
    while (length < limit && length < kListingLineSize) append_keyword(KW_BLANK);
  }
  void write() {
    write_listing_line(tables.listing_line, static_cast<int16_t>(length));
    length = 0;
  }
};

}  // namespace korv
