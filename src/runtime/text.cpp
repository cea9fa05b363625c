#include "runtime/text.h"

#include <cmath>
#include <cstring>

#include "runtime/app_file.h"
#include "runtime/text_numbers.h"

namespace korv {
namespace {

// One character set as the helpers see it: the cell table that gives the
// character of each ASCII code, and the width of its characters.
struct CharSet {
  const char* cells;
  int width;

  const char* cell(int ascii) const { return cells + ascii * width; }
  bool is(const char* ch, int ascii) const {
    return std::memcmp(ch, cell(ascii), static_cast<size_t>(width)) == 0;
  }
  // Index in `chars` of the ASCII character that ch is, or -1.
  int find(const char* ch, const char* chars) const {
    for (int i = 0; chars[i] != 0; ++i) {
      if (is(ch, static_cast<unsigned char>(chars[i]))) return i;
    }
    return -1;
  }
};

CharSet app_set() { return {tables.ascii_char_table, tables.char_width}; }
CharSet message_set() { return {tables.message_char_table, tables.message_char_width}; }

char* put(char* dst, const char* src, int n) {
  std::memcpy(dst, src, static_cast<size_t>(n));
  return dst + n;
}

// Where a number writer takes its digits and minus from: a text of at least
// eleven characters (digits 0-9, then for messages the minus). A table text
// too short to hold a digit falls back to the character table's own cell, so
// a short keyword 4 or message 75 is never read past its end.
struct NumberChars {
  CharSet set;
  const char* digits;
  int32_t digits_bytes;
  bool minus_in_digits;

  const char* char_at(int index, int fallback_ascii) const {
    const int64_t at = static_cast<int64_t>(index) * set.width;
    if (at + set.width <= digits_bytes) return digits + at;
    return set.cell(fallback_ascii);
  }
  const char* digit(int d) const { return char_at(d, '0' + d); }
  const char* minus() const { return minus_in_digits ? char_at(10, '-') : set.cell('-'); }
};

NumberChars app_number_chars() {
  return {app_set(), keyword_text(KW_DIGITS), keyword_length(KW_DIGITS), false};
}

NumberChars message_number_chars() {
  return {message_set(), message_text(MSG_DIGITS), message_bytes(MSG_DIGITS), true};
}

// Digits of a magnitude, most significant first.
char* put_magnitude(char* dst, uint32_t magnitude, const NumberChars& nc) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>(magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  while (n > 0) dst = put(dst, nc.digit(digits[--n]), nc.set.width);
  return dst;
}

// The smallest int32 has no int32 magnitude; the unsigned one is exact.
int16_t format_int(char* dst, int32_t v, const NumberChars& nc) {
  char* p = dst;
  uint32_t magnitude = static_cast<uint32_t>(v);
  if (v < 0) {
    p = put(p, nc.minus(), nc.set.width);
    magnitude = 0u - magnitude;
  }
  p = put_magnitude(p, magnitude, nc);
  return static_cast<int16_t>(p - dst);
}

// Decimal integer with an optional first sign; accumulation wraps at 32 bits.
int parse_int(const char* text, int16_t nbytes, int32_t* out, const CharSet& set) {
  static const char kChars[] = "0123456789+-";
  const int w = set.width;
  if (nbytes > 0 && nbytes % w != 0) return 0;  // a cut character is no digit
  uint32_t value = 0;
  bool negative = false;
  for (int at = 0; at < nbytes; at += w) {
    const int k = set.find(text + at, kChars);
    if (k < 0) return 0;
    if (k >= 10) {
      if (at != 0) return 0;
      negative = k == 11;
      continue;
    }
    value = value * 10u + static_cast<uint32_t>(k);
  }
  if (negative) value = 0u - value;
  *out = static_cast<int32_t>(value);
  return 1;
}

// 10^k in the target precision by repeated multiplication, so that the
// powers up to 10^9 are exact in both precisions.
template <typename T>
T power_of_ten(int64_t k) {
  T p = 1;
  for (int64_t i = 0; i < k && !std::isinf(p); ++i) p *= 10;
  return p;
}

// x multiplied (e > 0) or divided (e < 0) by 10, |e| times, one step at a
// time in the target precision; stops once the value is infinite or 0, so a
// huge exponent costs a few hundred steps, not billions.
template <typename T>
T scale_by_ten(T x, int64_t e) {
  for (; e > 0 && !std::isinf(x); --e) x *= 10;
  for (; e < 0 && x != 0; ++e) x /= 10;
  return x;
}

// Decimal real: [sign] digits ['.' digits] [e|E|f|F [sign] digits].
// The value is p x (I + F / 10^k), p being 10^exponent built step by step in
// the target precision. I and F hold at most 18 significant digits in 64
// bits; integer digits beyond them scale the value, fraction digits beyond
// them are below any precision and ignored, so long digit strings give a
// close value instead of a wrapped one.
template <typename T>
int parse_real(const char* text, int16_t nbytes, T* out) {
  static const char kChars[] = "0123456789+-.eEfF";
  constexpr uint64_t kDigitLimit = 100000000000000000ull;  // 10^17
  constexpr uint32_t kExponentLimit = 100000;              // far past any range
  const CharSet set = app_set();
  const int w = set.width;
  if (nbytes <= 0 || nbytes % w != 0) return 0;

  enum Part { kInteger, kFraction, kExponent } part = kInteger;
  uint64_t integer = 0, fraction = 0;
  int64_t integer_scale = 0, fraction_digits = 0;
  uint32_t exponent = 0;
  bool negative = false, exponent_negative = false;
  bool mantissa_digits = false, any_digit = false;
  int after_letter = -1;  // byte position right after the exponent letter

  for (int at = 0; at < nbytes; at += w) {
    const int k = set.find(text + at, kChars);
    if (k < 0) return 0;
    if (k <= 9) {
      any_digit = true;
      if (part == kInteger) {
        mantissa_digits = true;
        if (integer < kDigitLimit) {
          integer = integer * 10 + static_cast<uint64_t>(k);
        } else {
          ++integer_scale;
        }
      } else if (part == kFraction) {
        mantissa_digits = true;
        if (integer < kDigitLimit && fraction < kDigitLimit) {
          fraction = fraction * 10 + static_cast<uint64_t>(k);
          ++fraction_digits;
        }
      } else if (exponent < kExponentLimit) {
        exponent = exponent * 10 + static_cast<uint32_t>(k);
      }
    } else if (k <= 11) {  // '+' or '-'
      if (at == 0) {
        negative = k == 11;
      } else if (at == after_letter) {
        exponent_negative = k == 11;
      } else {
        return 0;
      }
    } else if (k == 12) {  // '.': one, and never in the exponent
      if (part != kInteger) return 0;
      part = kFraction;
    } else {  // exponent letter
      if (part == kExponent) return 0;
      part = kExponent;
      after_letter = at + w;
    }
  }
  if (!any_digit) return 0;

  const int64_t e = (exponent_negative ? -static_cast<int64_t>(exponent) : exponent) +
                    integer_scale;
  const T p = scale_by_ten<T>(T(1), e);
  T value = p;
  if (mantissa_digits) {
    const T mantissa = static_cast<T>(integer) +
                       static_cast<T>(fraction) / power_of_ten<T>(fraction_digits);
    if (mantissa == 0) {
      value = 0;  // 0 with any exponent, even one whose power is infinite
    } else {
      value = p * mantissa;
      // When the power alone overflows or underflows, scale the mantissa
      // itself: 0.001e40 is in range although 10^40 is not.
      if ((std::isinf(value) || value == 0) && !std::isinf(mantissa)) {
        value = scale_by_ten<T>(mantissa, e);
      }
    }
  }
  *out = negative ? -value : value;
  return 1;
}

// Bounds of a real writer: values inside the zero band write the digit 0;
// values beyond the limits write the number-overflow keyword; digits stop
// once the remainder falls below `remainder_floor`.
template <typename T>
struct RealBounds;

template <>
struct RealBounds<float> {
  static constexpr float kZeroBelow = -1e-37f;  // the band is not symmetric
  static constexpr float kZeroAbove = 1e-38f;
  static constexpr float kLimit = 1e38f;
  static constexpr float kRemainderFloor = 1e-38f;
};

template <>
struct RealBounds<double> {
  static constexpr double kZeroBelow = -1e-307;
  static constexpr double kZeroAbove = 1e-307;
  static constexpr double kLimit = 1e308;
  static constexpr double kRemainderFloor = 1e-307;
};

int16_t put_number_overflow(char* dst) {
  const int32_t max_bytes = kMaxNumberTextChars * tables.char_width;
  int32_t n = keyword_length(KW_NUMBER_OVERFLOW);
  if (n > max_bytes) n = max_bytes;
  if (n < 0) n = 0;
  put(dst, keyword_text(KW_NUMBER_OVERFLOW), n);
  return static_cast<int16_t>(n);
}

template <typename T>
int16_t format_real(char* dst, T v) {
  using B = RealBounds<T>;
  const NumberChars nc = app_number_chars();
  const int w = nc.set.width;
  if (std::isnan(v) || v > B::kLimit || v < -B::kLimit) return put_number_overflow(dst);
  char* p = dst;
  if (v > B::kZeroBelow && v < B::kZeroAbove) {
    p = put(p, nc.digit(0), w);
    return static_cast<int16_t>(p - dst);
  }
  const bool negative = v < 0;
  T m = negative ? -v : v;
  int e = 0;
  while (m >= 1) {
    m /= 10;
    ++e;
  }
  while (m * 10 < 1) {
    m *= 10;
    --e;
  }
  if (negative) p = put(p, nc.set.cell('-'), w);
  p = put(p, nc.digit(0), w);
  p = put(p, nc.set.cell('.'), w);
  T r = m * 10;
  for (int i = 0; i < 9; ++i) {
    int digit = static_cast<int>(r);
    if (digit > 9) digit = 9;  // m just below 1 may round up to r = 10
    p = put(p, nc.digit(digit), w);
    r = (r - static_cast<T>(digit)) * 10;
    if (r < B::kRemainderFloor) break;
  }
  if (e != 0) {
    p = put(p, nc.set.cell('e'), w);
    p = put(p, nc.set.cell(e > 0 ? '+' : '-'), w);
    p = put_magnitude(p, static_cast<uint32_t>(e > 0 ? e : -e), nc);
  }
  return static_cast<int16_t>(p - dst);
}

// Whether the width bytes at ch hold a 0 byte; bytes are read in order and
// none after the first 0, so a NUL-ended string is never read past its end.
bool cell_holds_zero(const char* ch, int width) {
  for (int i = 0; i < width; ++i) {
    if (ch[i] == 0) return true;
  }
  return false;
}

// Whether text begins with the n bytes of pattern; stops at the first byte
// that differs or is 0 in the text.
bool begins_with_in_string(const char* text, const char* pattern, int32_t n) {
  if (n <= 0) return false;
  for (int32_t i = 0; i < n; ++i) {
    if (text[i] == 0 || text[i] != pattern[i]) return false;
  }
  return true;
}

// Whether the character at ch sorts below the first character of keyword 43
// (the first differing byte decides, unsigned).
bool below_escape_limit(const char* ch) {
  const int w = tables.char_width;
  int32_t n = keyword_length(KW_ESCAPE_LIMIT);
  if (n > w) n = w;
  const unsigned char* a = reinterpret_cast<const unsigned char*>(ch);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(keyword_text(KW_ESCAPE_LIMIT));
  for (int32_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return false;
}

const char kHexDigits[] = "0123456789ABCDEF";

char* put_hex(char* dst, const char* ch) {
  const CharSet set = app_set();
  for (int i = 0; i < set.width; ++i) {
    const unsigned char byte = static_cast<unsigned char>(ch[i]);
    dst = put(dst, set.cell(kHexDigits[byte >> 4]), set.width);
    dst = put(dst, set.cell(kHexDigits[byte & 15]), set.width);
  }
  return dst;
}

// `quoted` lists the characters that take a '\' before them.
int16_t format_escaped(char* dst, const char* ch, const char* quoted) {
  const CharSet set = app_set();
  const int w = set.width;
  char* p = dst;
  if (below_escape_limit(ch)) {
    p = put(p, set.cell('\\'), w);
    p = put(p, set.cell('x'), w);
    p = put_hex(p, ch);
  } else {
    if (set.find(ch, quoted) >= 0) p = put(p, set.cell('\\'), w);
    p = put(p, ch, w);
  }
  return static_cast<int16_t>(p - dst);
}

}  // namespace

int count_text_chars(const char* text, int nbytes) {
  if (nbytes <= 0) return 0;
  const int w = tables.char_width;
  if (tables.text_is_unicode != 0 && w == 1) {
    int n = 0;
    for (int i = 0; i < nbytes; ++i) {
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++n;
    }
    return n;
  }
  if (tables.text_is_unicode != 0 && w == 2) {
    int n = 0;
    for (int i = 0; i + 1 < nbytes; i += 2) {
      const unsigned unit = static_cast<unsigned char>(text[i]) |
                            static_cast<unsigned>(static_cast<unsigned char>(text[i + 1])) << 8;
      if ((unit & 0xFC00) != 0xDC00) ++n;
    }
    return n;
  }
  return w > 0 ? nbytes / w : 0;
}

int parse_app_int(const char* text, int16_t nbytes, int32_t* out) {
  return parse_int(text, nbytes, out, app_set());
}

int parse_message_int(const char* text, int16_t nbytes, int32_t* out) {
  return parse_int(text, nbytes, out, message_set());
}

int parse_app_float(const char* text, int16_t nbytes, float* out) {
  return parse_real<float>(text, nbytes, out);
}

int parse_app_double(const char* text, int16_t nbytes, double* out) {
  return parse_real<double>(text, nbytes, out);
}

int16_t get_message_text_length(const char* text) {
  const int w = tables.message_char_width;
  const char* terminator = message_text(MSG_TERMINATOR);
  const int32_t terminator_bytes = message_bytes(MSG_TERMINATOR);
  int16_t count = 0;
  for (const char* at = text; count < INT16_MAX; at += w, ++count) {
    if (begins_with_in_string(at, terminator, terminator_bytes)) break;
    if (cell_holds_zero(at, w)) break;
  }
  return count;
}

int16_t format_app_int(char* dst, int32_t v) { return format_int(dst, v, app_number_chars()); }

int16_t format_message_int(char* dst, int32_t v) {
  return format_int(dst, v, message_number_chars());
}

int16_t format_app_float(char* dst, float v) { return format_real<float>(dst, v); }

int16_t format_app_double(char* dst, double v) { return format_real<double>(dst, v); }

int convert_message_to_app_text(const char* src, char* dst) {
  const CharSet from = message_set();
  const CharSet to = app_set();
  // The text ends at the first character of message 0; an application whose
  // message 0 is empty ends it at the NUL character instead.
  char nul[4] = {0, 0, 0, 0};
  const char* end = message_length(MSG_TERMINATOR) > 0 ? message_text(MSG_TERMINATOR) : nul;
  char* p = dst;
  for (const char* at = src; std::memcmp(at, end, static_cast<size_t>(from.width)) != 0;
       at += from.width) {
    for (int n = 0; n < 128; ++n) {
      if (from.is(at, n)) {
        p = put(p, to.cell(n), to.width);
        break;
      }
    }
  }
  return static_cast<int>(p - dst);
}

int16_t format_char_hex(char* dst, const char* ch) {
  return static_cast<int16_t>(put_hex(dst, ch) - dst);
}

int16_t format_char_escaped(char* dst, const char* ch) { return format_escaped(dst, ch, "(), \\"); }

int16_t format_char_escaped_paren(char* dst, const char* ch) {
  return format_escaped(dst, ch, ")\\");
}

int parse_hex_byte(uint8_t* out, const char* two_chars) {
  const CharSet set = app_set();
  int high = set.find(two_chars, kHexDigits);
  int low = set.find(two_chars + set.width, kHexDigits);
  if (high < 0) high = 0;
  if (low < 0) low = 0;
  *out = static_cast<uint8_t>(high << 4 | low);
  return 2 * set.width;
}

int16_t parse_escaped_char(char* dst, const char* src, int32_t available) {
  const CharSet set = app_set();
  const int w = set.width;
  if (available < w) return 0;
  if (set.is(src, '\\') && available >= 2 * w) {
    const int hex_bytes = 2 * w * w;
    if (set.is(src + w, 'x') && available >= 2 * w + hex_bytes) {
      const char* hex = src + 2 * w;
      for (int i = 0; i < w; ++i) {
        uint8_t byte = 0;
        parse_hex_byte(&byte, hex + i * 2 * w);
        dst[i] = static_cast<char>(byte);
      }
      return static_cast<int16_t>(2 * w + hex_bytes);
    }
    put(dst, src + w, w);
    return static_cast<int16_t>(2 * w);
  }
  put(dst, src, w);
  return static_cast<int16_t>(w);
}

void shift_value_set(uint32_t set[8], int16_t n) {
  const int distance = n < 0 ? -static_cast<int>(n) : n;
  uint32_t result[8] = {};
  if (distance < 256) {
    const int words = distance / 32;
    const int bits = distance % 32;
    auto word = [&](int i) -> uint64_t { return i >= 0 && i < 8 ? set[i] : 0; };
    for (int i = 0; i < 8; ++i) {
      if (n >= 0) {  // toward bit 0: word i takes words i + words and the one above it
        const uint64_t pair = word(i + words + 1) << 32 | word(i + words);
        result[i] = static_cast<uint32_t>(pair >> bits);
      } else {  // toward bit 255: word i takes words i - words and the one below it
        const uint64_t pair = word(i - words) << 32 | word(i - words - 1);
        result[i] = static_cast<uint32_t>((pair << bits) >> 32);
      }
    }
  }
  std::memcpy(set, result, sizeof(result));
}

}  // namespace korv
