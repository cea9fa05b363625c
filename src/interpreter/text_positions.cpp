// Text positions: character stepping in the three encodings, the literal
// search, and the two ways (mode 0, non-zero mode) a group becomes a range.
#include "interpreter/text_positions.h"

#include <cstdint>
#include <cstring>

#include "interpreter/operands.h"
#include "interpreter/vm.h"
#include "runtime/app_file.h"
#include "runtime/run_state.h"

namespace korv {

namespace {

enum class Encoding { utf8, utf16, fixed };

inline int32_t clamp_to(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Walks over one text. Every position it is asked about lies in 0 ... L.
struct TextWalk {
  const uint8_t* t;
  int32_t L;
  Encoding enc;
  int32_t W;

  // Forward counting stops here: a UTF-16 character needs a whole unit.
  int32_t bound() const { return enc == Encoding::utf16 ? L - 1 : L; }

  uint32_t unit_at(int32_t p) const {
    return static_cast<uint32_t>(t[p]) | static_cast<uint32_t>(t[p + 1]) << 8;
  }

  // The position after the character at p (p below the bound). A UTF-8
  // lead byte gives the character's length; a stray continuation byte
  // counts as a character of its own.
  int32_t step_forward(int32_t p) const {
    switch (enc) {
      case Encoding::utf8: {
        const uint8_t b = t[p];
        if (b < 0x80) return p + 1;
        if ((b & 0xE0) == 0xC0) return p + 2;
        if ((b & 0xF0) == 0xE0) return p + 3;
        if ((b & 0xF8) == 0xF0) return p + 4;
        return p + 1;
      }
      case Encoding::utf16: {
        const uint32_t u = unit_at(p);
        return p + (u >= 0xD800 && u <= 0xDBFF ? 4 : 2);
      }
      case Encoding::fixed:
        break;
    }
    return p + W;
  }

  // The start of the character before p (p in 1 ... L); may be below 0.
  int32_t step_backward(int32_t p) const {
    switch (enc) {
      case Encoding::utf8:
        --p;
        while (p > 0 && (t[p] & 0xC0) == 0x80) --p;
        return p;
      case Encoding::utf16:
        if (p >= 2) {
          const uint32_t u = unit_at(p - 2);
          if (u >= 0xDC00 && u <= 0xDFFF) return p - 4;
        }
        return p - 2;
      case Encoding::fixed:
        break;
    }
    return p - W;
  }

  // n characters forward from p, stopping at the bound; at most L.
  int32_t forward(int32_t p, int32_t n) const {
    while (n > 0 && p < bound()) {
      p = step_forward(p);
      --n;
    }
    return p < L ? p : L;
  }

  // n characters backward from p, stopping at 0.
  int32_t backward(int32_t p, int32_t n) const {
    while (n > 0 && p > 0) {
      p = step_backward(p);
      --n;
    }
    return p > 0 ? p : 0;
  }

  bool matches(int32_t p, const char* pattern, int32_t P) const {
    return p >= 0 && static_cast<int64_t>(p) + P <= L &&
           (P == 0 || std::memcmp(t + p, pattern, static_cast<size_t>(P)) == 0);
  }
  // Candidates from, from + W, ... below L; the first match or -1.
  int32_t find_forward(int32_t from, const char* pattern, int32_t P) const {
    for (int32_t p = from < 0 ? 0 : from; p < L; p += W) {
      if (matches(p, pattern, P)) return p;
    }
    return -1;
  }
  // Candidates from, from - W, ... down to 0; the first match or -1.
  int32_t find_backward(int32_t from, const char* pattern, int32_t P) const {
    for (int32_t p = from > L ? L : from; p >= 0; p -= W) {
      if (matches(p, pattern, P)) return p;
    }
    return -1;
  }
};

// The literal (segment, index) in the pattern buffer; its byte length.
int32_t read_literal(const PositionedText& text, int16_t segment, int16_t index) {
  if (text.read_literal == nullptr || text.pattern == nullptr || text.pattern_capacity <= 0) {
    return 0;
  }
  int n = 0;
  text.read_literal(segment, index, &n, text.pattern);
  return clamp_to(n, 0, text.pattern_capacity);
}

}  // namespace

void resolve_text_positions(const PositionedText& text, int32_t mode, int32_t* start,
                            int32_t* length, int16_t start_aux, int16_t length_aux) {
  const int32_t L = text.bytes == nullptr || text.length < 0 ? 0 : text.length;
  const int32_t W = tables.char_width > 0 ? tables.char_width : 1;
  Encoding enc = Encoding::fixed;
  if (tables.text_is_unicode != 0 && W == 1) enc = Encoding::utf8;
  if (tables.text_is_unicode != 0 && W == 2) enc = Encoding::utf16;
  const TextWalk walk{reinterpret_cast<const uint8_t*>(text.bytes), L, enc, W};
  const bool fixed = enc == Encoding::fixed;
  const bool from_end = (mode & TEXT_POS_FROM_END) != 0;

  // The words as counts. A count beyond L characters reaches past the text
  // whatever the width, so counts are brought into 0 ... L + 1; the
  // products of the fixed width are taken in 64 bits and cut to L + 1.
  const int32_t limit = L < INT32_MAX ? L + 1 : L;
  const int32_t start_count = clamp_to(*start, 0, limit);
  const int32_t length_count = clamp_to(*length, 0, limit);
  auto bytes_of = [&](int32_t count) {
    const int64_t b = static_cast<int64_t>(W) * count;
    return b > limit ? limit : static_cast<int32_t>(b);
  };
  int32_t s = 0;
  int32_t n = 0;

  // Leaves the range in the out-values, kept inside the text.
  auto finish = [&](int32_t range_start, int32_t range_length) {
    range_start = clamp_to(range_start, 0, L);
    *start = range_start;
    *length = clamp_to(range_length, 0, L - range_start);
  };

  if (mode == 0) {
    if (fixed) {
      s = bytes_of(start_count);
      n = bytes_of(length_count);
      if (s > L) return finish(0, 0);
      if (static_cast<int64_t>(s) + n > L) n = L - s;
      return finish(s, n);
    }
    s = walk.forward(0, start_count);
    n = s < walk.bound() ? walk.forward(s, length_count) - s : 0;
    return finish(s, n);
  }

  // Step A: the start.
  if ((mode & TEXT_POS_FIND_START) != 0) {
    if (L < 1) return finish(0, 0);
    const int32_t P = read_literal(text, static_cast<int16_t>(*start), start_aux);
    if (from_end) {
      const int32_t p = walk.find_backward(L - P, text.pattern, P);
      if (p < 0) return finish(0, 0);
      // One character after the match's first byte, never past the end.
      s = fixed ? (p + W < L ? p + W : L) : walk.forward(p, 1);
    } else {
      const int32_t p = walk.find_forward(0, text.pattern, P);
      if (p < 0) return finish(0, 0);
      s = p;
    }
  } else if (fixed) {
    s = bytes_of(start_count);
    if (s >= L) return finish(0, 0);
    if (from_end) s = L - s;
  } else {
    s = from_end ? walk.backward(L, start_count) : walk.forward(0, start_count);
  }

  // Step B: the length.
  if ((mode & TEXT_POS_FIND_END) != 0) {
    const int32_t P = read_literal(text, static_cast<int16_t>(*length), length_aux);
    if (!from_end) {
      const int32_t p = walk.find_forward(s, text.pattern, P);
      return p >= 0 ? finish(s, p + P - s) : finish(s, L - s);
    }
    const int32_t p = walk.find_backward(s, text.pattern, P);
    return p >= 0 ? finish(p, s - p) : finish(0, s);
  }
  if ((mode & TEXT_POS_TO_END) != 0) {
    if (from_end) return finish(0, s);
    return s < L ? finish(s, L - s) : finish(0, 0);
  }
  if (fixed) {
    n = bytes_of(length_count);
    if (from_end) {
      const int32_t m = n < s ? n : s;
      return finish(s - m, m);
    }
    if (static_cast<int64_t>(s) + n > L) {
      n = L - s;
      if (n < 1) return finish(0, 0);
    }
    return finish(s, n);
  }
  if (from_end) {
    const int32_t back = walk.backward(s, length_count);
    return finish(back, s - back);
  }
  n = s < walk.bound() ? walk.forward(s, length_count) - s : 0;
  return finish(s, n);
}

void resolve_text_positions(int32_t mode, int32_t* start, int32_t* length, int16_t start_aux,
                            int16_t length_aux) {
  PositionedText text;
  text.bytes = run.buffers.text_buffer;
  text.length = text.bytes == nullptr ? 0 : clamp_to(vm.vm_cur_len, 0, text_buffer_bytes());
  text.read_literal = vm.vm_code_ops != nullptr ? vm.vm_code_ops->string_constant : nullptr;
  text.pattern = run.buffers.aux_text_buffer;
  text.pattern_capacity = text.pattern != nullptr ? text_buffer_bytes() : 0;
  resolve_text_positions(text, mode, start, length, start_aux, length_aux);
}

}  // namespace korv
