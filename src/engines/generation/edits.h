// The edit records of generation rules: each cuts a part out of a text (the
// word being built, or the text of an earlier segment) and splices a
// replacement in. A part is found by a start position (a character count
// from either end, or the first or last occurrence of a constant) and an
// end (an end constant, a match operand, a character count, the rest of the
// text, or a constant that must stand at the start); an edit whose part is
// not found is skipped. Character counts are walked in the application's
// encoding: fixed width, UTF-8 (text_is_unicode, char_width 1) or UTF-16
// (text_is_unicode, char_width 2, units little-endian); a unicode text of
// any other width is walked as fixed width.
#pragma once

#include <cstdint>

#include "units/rules_units.h"

namespace korv {

// Edit flags (the record's +42 word).
inline constexpr uint16_t EDIT_BACKWARD = 0x4000;
inline constexpr uint16_t EDIT_WHOLE_END = 0x2000;
inline constexpr uint16_t EDIT_COUNT_END = 0x1000;
inline constexpr uint16_t EDIT_FIND_START = 0x0800;
inline constexpr uint16_t EDIT_FIND_END = 0x0400;
inline constexpr uint16_t EDIT_MATCH_OPERAND = 0x0200;
inline constexpr uint16_t EDIT_REPLACE_OPERAND = 0x0100;
inline constexpr uint16_t EDIT_MATCH_FROM_TEMPLATE = 0x0080;
inline constexpr uint16_t EDIT_REPLACE_FROM_TEMPLATE = 0x0040;
inline constexpr uint16_t EDIT_FILE_REQUEST = 0x003e;

// The request type of a file-request record (1-5), or 0 when its flags
// request nothing.
int file_request_type(uint16_t flags);

// Byte position after walking n characters forward from `from` in a text of
// `length` bytes. Fixed width: from + n x char_width, not stopped at the
// end; UTF-8 and UTF-16 stop at the end. A negative n walks nothing.
int32_t walk_chars_forward(const char* text, int32_t length, int32_t from, int32_t n);

// Byte position n characters before `from`, or -1 when fewer than n
// characters lie before it (fixed width: when from - n x char_width is
// negative). With stop_at_start a UTF-16 walk that runs out stops at 0
// instead.
int32_t walk_chars_backward(const char* text, int32_t from, int32_t n, bool stop_at_start);

// Evaluates a substring operand (defined with the generation variables it
// reads, in engine.cpp): the selected bytes go to destination, op->start and
// op->length get their byte start and length.
void eval_generation_substring(SubstringOperand* op, char* destination, bool from_template);

// Applies the record's part search and replacement to bytes [0, *length)
// of text, a buffer of `capacity` bytes. Constants and operand texts are
// read into `scratch` (scratch_capacity bytes, the string heap). 1: the
// text was edited and *length is its new length; 0: the edit is skipped
// (part not found, comparison failed, or the result would not fit).
int edit_text(const EditRecord& record, char* text, int32_t* length, int32_t capacity,
              char* scratch, int32_t scratch_capacity);

}  // namespace korv
