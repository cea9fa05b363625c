// Part search and splice of the generation edit records.
#include "engines/generation/edits.h"

#include <cstring>

#include "engines/text_copy.h"
#include "runtime/app_file.h"

namespace korv {

namespace {

enum class Encoding { Fixed, Utf8, Utf16 };

// Worked out from the application tables at each call, so the walks below follow whatever values
// are set at that moment.
Encoding text_encoding() {
  if (tables.text_is_unicode != 0 && tables.char_width == 1) return Encoding::Utf8;
  if (tables.text_is_unicode != 0 && tables.char_width == 2) return Encoding::Utf16;
  return Encoding::Fixed;
}

int32_t char_width() { return text_char_width(); }

// Joins two bytes, low byte first, whatever the host's byte order. The uint8_t casts keep a byte
// of 0x80 or more from sign-extending into the high half. The caller makes sure that pos + 1 lies
// within the text.
uint16_t unit_at(const char* text, int32_t pos) {
  return static_cast<uint16_t>(static_cast<uint8_t>(text[pos]) |
                               (static_cast<uint8_t>(text[pos + 1]) << 8));
}

// Does the constant (clen bytes) stand wholly within the text at q?
bool occurs_at(const char* text, int32_t length, int32_t q, const char* constant, int32_t clen) {
  // The sum is taken in 64 bits so that a large q cannot wrap round and pass the test.
  if (q < 0 || static_cast<int64_t>(q) + clen > length) return false;
  // An empty constant stands at any position up to and including the end of the text.
  return clen == 0 || memcmp(text + q, constant, static_cast<size_t>(clen)) == 0;
}

// Reads the unit's string constant (segment, row) into dst.
int32_t read_constant(int16_t segment, int16_t row, char* dst, int32_t capacity) {
  const GenerationRulesView& unit = rules_units.generation;
  int len = 0;
  copy_string_constant(unit.string_rows.items, unit.string_rows.count, segment, row, capacity,
                       &len, dst);
  return len < 0 ? 0 : len;
}

// The start position of the part, or -1 when it is not found.
int32_t find_start(const EditRecord& r, const char* text, int32_t length, char* scratch,
                   int32_t scratch_capacity) {
  const uint16_t flags = static_cast<uint16_t>(r.flags);
  const int32_t w = char_width();
  const bool backward = (flags & EDIT_BACKWARD) != 0;
  if ((flags & EDIT_FIND_START) != 0) {
    const int32_t clen =
        read_constant(r.start_constant_segment, r.start_constant_row, scratch, scratch_capacity);
    // An empty text has no occurrence, not even of an empty constant.
    if (length <= 0 || length < clen) return -1;
    if (!backward) {
      for (int32_t q = 0; q < length; q += w) {
        if (occurs_at(text, length, q, scratch, clen)) return q;
      }
    } else {
      // Searching down from the last character makes the first hit the last occurrence.
      for (int32_t q = length - w; q >= 0; q -= w) {
        if (occurs_at(text, length, q, scratch, clen)) return q;
      }
    }
    return -1;
  }
  if (!backward) {
    // A fixed-width walk may run past the end: 5 characters of width 1 in a 3-byte text give 5,
    // which is not found. A start equal to length is valid and leaves an empty rest.
    const int32_t start = walk_chars_forward(text, length, 0, r.start_count);
    return start > length ? -1 : start;
  }
  return walk_chars_backward(text, length, r.start_count, true);
}

// The part [*part_start, *part_start + *part_length) from the start; false
// when it is not found or its comparison fails.
bool find_part(EditRecord* r, const char* text, int32_t length, int32_t start, char* scratch,
               int32_t scratch_capacity, int32_t* part_start, int32_t* part_length) {
  const uint16_t flags = static_cast<uint16_t>(r->flags);
  const int32_t w = char_width();
  const bool backward = (flags & EDIT_BACKWARD) != 0;
  int32_t heap_length = -1;  // >= 0: the part must equal scratch[0, heap_length)
  if ((flags & EDIT_FIND_END) != 0) {
    const int32_t clen =
        read_constant(r->end_constant_segment, r->end_constant_row, scratch, scratch_capacity);
    if (!backward) {
      // A start at the end of the text leaves no room for a search, even for an empty constant.
      if (start >= length || static_cast<int64_t>(start) + clen > length) return false;
      for (int32_t q = start; q < length; q += w) {
        // The end constant belongs to the part: in "ab,cd" with start 1 and constant ",", q is 2
        // and the part is the 2 bytes "b,".
        if (occurs_at(text, length, q, scratch, clen)) {
          *part_start = start;
          *part_length = q + clen - start;
          return true;
        }
      }
      return false;
    }
    // Backward, the part runs from the constant up to start: in "ab,cd" with start 5 and constant
    // ",", it is the 3 bytes ",cd" from position 2.
    for (int32_t q = start - w; q >= 0; q -= w) {
      if (occurs_at(text, length, q, scratch, clen)) {
        *part_start = q;
        *part_length = start - q;
        return true;
      }
    }
    return false;
  }
  if ((flags & EDIT_MATCH_OPERAND) != 0) {
    // The evaluation puts the operand's bytes into scratch and overwrites match.start and
    // match.length with byte values, so r must be edit_text's own copy of the record.
    eval_generation_substring(&r->match, scratch, (flags & EDIT_MATCH_FROM_TEMPLATE) != 0);
    heap_length = r->match.length;
    if (heap_length < 0) return false;
    if (!backward) {
      if (static_cast<int64_t>(start) + heap_length > length) return false;
      *part_start = start;
    } else {
      if (start - heap_length < 0) return false;
      *part_start = start - heap_length;
    }
    *part_length = heap_length;
  } else if ((flags & EDIT_COUNT_END) != 0) {
    if (!backward) {
      // Here match.length is a plain character count, while a backward part takes its count from
      // backward_count.
      const int32_t end = walk_chars_forward(text, length, start, r->match.length);
      if (end > length) return false;
      *part_start = start;
      *part_length = end - start;
    } else {
      const int32_t begin = walk_chars_backward(text, start, r->backward_count, false);
      if (begin < 0) return false;
      *part_start = begin;
      *part_length = start - begin;
    }
    // Returns before the final comparison, because heap_length is still -1 and would become a huge
    // size there.
    return true;
  } else if ((flags & EDIT_WHOLE_END) != 0) {
    if (!backward) {
      if (length - start < 0) return false;
      *part_start = start;
      *part_length = length - start;
    } else {
      *part_start = 0;
      *part_length = start;
    }
    return true;
  } else {
    // With no end flag set, match.start and match.start_aux are not positions but the segment and
    // row of a constant.
    heap_length = read_constant(r->match.start, r->match.start_aux, scratch, scratch_capacity);
    if (!backward) {
      if (static_cast<int64_t>(start) + heap_length > length) return false;
      *part_start = start;
    } else {
      if (start - heap_length < 0) return false;
      *part_start = start - heap_length;
    }
    *part_length = heap_length;
  }
  // A zero length compares equal, which gives an empty part at start and turns the edit into a
  // pure insertion.
  return heap_length == 0 ||
         memcmp(text + *part_start, scratch, static_cast<size_t>(heap_length)) == 0;
}

}  // namespace

// The lowest bit set among 0x0004 to 0x0020 decides: 0x000C gives 1, 0x0048 gives 5. 0x0002 alone
// gives 0, and apply_edit then serves nothing.
int file_request_type(uint16_t flags) {
  if ((flags & 0x0004) != 0) return 1;
  if ((flags & 0x0008) != 0) return (flags & 0x0040) != 0 ? 5 : 2;
  if ((flags & 0x0010) != 0) return 3;
  if ((flags & 0x0020) != 0) return 4;
  return 0;
}

int32_t walk_chars_forward(const char* text, int32_t length, int32_t from, int32_t n) {
  if (n <= 0) return from;
  switch (text_encoding()) {
    case Encoding::Fixed:
      // The 64-bit test comes first, so the 32-bit sum is only computed when it fits.
      return static_cast<int32_t>(
          static_cast<int64_t>(from) + static_cast<int64_t>(n) * char_width() > INT32_MAX
              ? INT32_MAX
              : from + n * char_width());
    case Encoding::Utf8: {
      int32_t pos = from;
      for (int32_t k = 0; k < n && pos < length; ++k) {
        // Only the lead byte is examined: 0xE2 means 3 bytes. A stray continuation byte counts as
        // a character of one byte.
        const uint8_t b = static_cast<uint8_t>(text[pos]);
        int32_t step = 1;
        if ((b & 0xE0) == 0xC0) {
          step = 2;
        } else if ((b & 0xF0) == 0xE0) {
          step = 3;
        } else if ((b & 0xF8) == 0xF0) {
          step = 4;
        }
        // A character cut off by the end of the text ends at length.
        pos = pos + step > length ? length : pos + step;
      }
      return pos;
    }
    case Encoding::Utf16: {
      int32_t pos = from;
      // Two bytes must remain for unit_at, so an odd last byte is not counted as a character.
      for (int32_t k = 0; k < n && pos + 1 < length; ++k) {
        // A high surrogate such as 0xD83D opens a pair, which counts as one character of 4 bytes.
        const int32_t step = (unit_at(text, pos) & 0xFC00) == 0xD800 ? 4 : 2;
        pos = pos + step > length ? length : pos + step;
      }
      return pos < length ? pos : length;
    }
  }
  return from;
}

int32_t walk_chars_backward(const char* text, int32_t from, int32_t n, bool stop_at_start) {
  if (n <= 0) return from;
  switch (text_encoding()) {
    case Encoding::Fixed: {
      const int64_t pos = static_cast<int64_t>(from) - static_cast<int64_t>(n) * char_width();
      // Reaching exactly 0 is a valid position; from 4, three characters of width 2 give -2 and so
      // -1.
      return pos < 0 ? -1 : static_cast<int32_t>(pos);
    }
    case Encoding::Utf8: {
      int32_t pos = from;
      for (int32_t k = 0; k < n; ++k) {
        if (pos <= 0) return -1;
        // Steps back over continuation bytes (10xxxxxx) to the lead byte, so the position never
        // splits a well-formed character.
        --pos;
        while (pos > 0 && (static_cast<uint8_t>(text[pos]) & 0xC0) == 0x80) --pos;
      }
      return pos;
    }
    case Encoding::Utf16: {
      int32_t pos = from;
      for (int32_t k = 0; k < n; ++k) {
        if (pos <= 0) return stop_at_start ? 0 : -1;
        pos -= 2;
        // Landing on a low surrogate means the pair's first half lies 2 bytes earlier.
        if (pos >= 2 && (unit_at(text, pos) & 0xFC00) == 0xDC00) pos -= 2;
        if (pos < 0) pos = 0;
      }
      return pos;
    }
  }
  return from;
}

int edit_text(const EditRecord& record, char* text, int32_t* length, int32_t capacity,
              char* scratch, int32_t scratch_capacity) {
  EditRecord r = record;  // the operands write their results into the copy
  const uint16_t flags = static_cast<uint16_t>(r.flags);
  const int32_t L = *length;
  const int32_t start = find_start(r, text, L, scratch, scratch_capacity);
  if (start < 0 || start > L) return 0;
  int32_t part_start = 0, part_length = 0;
  if (!find_part(&r, text, L, start, scratch, scratch_capacity, &part_start, &part_length)) {
    return 0;
  }
  if (part_start < 0 || part_length < 0 || part_start + part_length > L) return 0;

  // The replacement is read only now because it overwrites scratch, which held the constant or
  // operand that find_part compared.
  int32_t rlen = 0;
  if ((flags & EDIT_REPLACE_OPERAND) != 0) {
    eval_generation_substring(&r.replacement, scratch,
                              (flags & EDIT_REPLACE_FROM_TEMPLATE) != 0);
    rlen = r.replacement.length < 0 ? 0 : r.replacement.length;
  } else {
    rlen = read_constant(r.replacement.start, r.replacement.start_aux, scratch, scratch_capacity);
  }
  // A result that would not fit in the work buffer, or not in a 16-bit
  // length, is refused: the edit is skipped and the text stays as it was.
  const int64_t new_length = static_cast<int64_t>(L) + rlen - part_length;
  if (new_length > capacity || new_length > INT16_MAX) return 0;
  const int32_t tail = part_start + part_length;
  // The tail moves before the replacement is copied in, or a longer replacement would overwrite
  // it; the ranges can overlap, hence memmove. Replacing "cd" in "abcdef" by "xyz" moves "ef" from
  // 4 to 5 and gives "abxyzef", length 6 + 3 - 2 = 7.
  memmove(text + part_start + rlen, text + tail, static_cast<size_t>(L - tail));
  if (rlen > 0) memcpy(text + part_start, scratch, static_cast<size_t>(rlen));
  *length = static_cast<int32_t>(new_length);
  return 1;
}

}  // namespace korv
