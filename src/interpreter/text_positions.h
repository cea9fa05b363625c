// Text positions: the five-word group (mode, start, start-aux, length,
// length-aux) of every substring and part instruction, turned into a byte
// range of a text of application characters. The text is UTF-8 when
// text_is_unicode is set and char_width is 1, UTF-16 (little-endian units)
// when it is set and char_width is 2, and of fixed width char_width
// otherwise.
//
// Mode 0 takes start and length as character counts from the beginning. A
// non-zero mode settles the start first (a literal searched forward or
// backward, or a count from the beginning or from the end), then the length
// (a literal searched from the start, everything to one end, or a count).
// Literals are string constants of the running code, (segment, index) =
// (start, start-aux) for the start and (length, length-aux) for the length.
//
// The routine reads only the text and the literals it is handed, so the
// engines resolve the substring operands of their own texts with it, with
// their own unit's string constants, outside any run.
#pragma once

#include <cstdint>

namespace korv {

inline constexpr int32_t TEXT_POS_FROM_END = 0x01;
inline constexpr int32_t TEXT_POS_FIND_START = 0x02;
inline constexpr int32_t TEXT_POS_TO_END = 0x10;
inline constexpr int32_t TEXT_POS_FIND_END = 0x20;

// Copies string constant (segment, index) to dst and sets *len_out to its
// bytes; the signature of a code reader's string-constant slot.
using LiteralReader = void (*)(int16_t segment, int16_t index, int* len_out, char* dst);

// The text whose positions are resolved and where its literals come from.
// `pattern` receives each literal: it must hold what `read_literal` may
// write (a code reader writes at most a work buffer, max_text_length
// characters); a literal said to be longer than pattern_capacity is cut to
// it.
struct PositionedText {
  const char* bytes = nullptr;
  int32_t length = 0;  // bytes (L)
  LiteralReader read_literal = nullptr;
  char* pattern = nullptr;
  int32_t pattern_capacity = 0;
};

// In: the mode and the start and length words of a group (character counts,
// or the segments of the literals whose indexes are the aux words). Out:
// *start and *length as a byte offset and a byte count in the text, with
// 0 <= start <= L and 0 <= length <= L - start; both 0 when the range is
// not found or lies outside the text. Counts are taken in 32 bits: a
// negative count counts as 0 and a count beyond the text ends at the text's
// end, so no range ever reaches outside the text.
void resolve_text_positions(const PositionedText& text, int32_t mode, int32_t* start,
                            int32_t* length, int16_t start_aux, int16_t length_aux);

// The same on the text of the running instruction: text_buffer with
// vm_cur_len bytes, the literals from the running code's string constants
// through aux_text_buffer. For handlers that keep nothing of their own in
// aux_text_buffer.
void resolve_text_positions(int32_t mode, int32_t* start, int32_t* length, int16_t start_aux,
                            int16_t length_aux);

}  // namespace korv
