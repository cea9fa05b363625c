// Text and number helpers for the two character sets of an application:
// application text (cells of char_width bytes; UTF-8 or UTF-16 when
// text_is_unicode is set) and message text (cells of message_char_width
// bytes). Characters are recognised by comparing them with the cells of the
// application's character tables, so these helpers hold no character of
// their own. Writers return the bytes written and write no terminator.
#pragma once

#include <cstdint>

namespace korv {

// A 256-bit value set: eight 32-bit words, word 0 least significant.
struct ValueSet {
  uint32_t words[8];
};

// The most characters a number writer writes (the number-overflow keyword
// is cut to this many); a caller's buffer needs this many cells of the
// set's width.
inline constexpr int kMaxNumberTextChars = 24;

// Bytes of one number element of a text by its number type (1 int16,
// 2 int32, 3 float, 4 double); 0 for any other type.
inline int32_t number_type_size(int16_t type) {
  switch (type) {
    case 1: return 2;
    case 2: return 4;
    case 3: return 4;
    case 4: return 8;
    default: return 0;
  }
}

// Characters in nbytes bytes of application text. UTF-8: bytes that are not
// continuation bytes; UTF-16: 16-bit units that are not low surrogates (an
// odd last byte is ignored); otherwise nbytes / char_width.
int count_text_chars(const char* text, int nbytes);

// Integers: an optional leading sign, then digits; 32-bit wrapping
// accumulation. 1 ok, 0 bad (out untouched). Empty text or a lone sign: 0.
int parse_app_int(const char* text, int16_t nbytes, int32_t* out);
int parse_message_int(const char* text, int16_t nbytes, int32_t* out);
// Reals: sign, digits, '.', fraction, exponent letter (e E f F), sign, digits.
// 1 ok, 0 bad (out untouched).
int parse_app_float(const char* text, int16_t nbytes, float* out);
int parse_app_double(const char* text, int16_t nbytes, double* out);

// Message characters of a NUL-ended argument before the text of message 0
// begins or the argument ends; a cell holding a 0 byte is the end.
int16_t get_message_text_length(const char* text);

// Decimal integers: digits from keyword 4 (application) or message 75.
int16_t format_app_int(char* dst, int32_t v);
int16_t format_message_int(char* dst, int32_t v);
// Reals as 0.ddddddddd[e(+|-)x]; keyword 25 when out of range or NaN.
int16_t format_app_float(char* dst, float v);
int16_t format_app_double(char* dst, double v);

// Message text up to the first character of message 0, to application text;
// characters with no cell in message_char_table are dropped.
int convert_message_to_app_text(const char* src, char* dst);

// Dump escapes of one application character.
int16_t format_char_hex(char* dst, const char* ch);
int16_t format_char_escaped(char* dst, const char* ch);
int16_t format_char_escaped_paren(char* dst, const char* ch);
int parse_hex_byte(uint8_t* out, const char* two_chars);
// Decodes one character written by format_char_escaped into dst (char_width
// bytes) and returns the bytes consumed. `available` bounds the bytes that
// may be read at src: an escape cut short by it decodes as the characters
// that are there, and fewer than char_width bytes give 0 (nothing decoded).
int16_t parse_escaped_char(char* dst, const char* src, int32_t available);

// Logical shift: n > 0 toward bit 0, n < 0 toward bit 255; |n| >= 256 empties.
void shift_value_set(uint32_t set[8], int16_t n);

}  // namespace korv
