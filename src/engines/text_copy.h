// Copies of variable texts into the interpreter's buffers: a text is cut to
// max_text_length characters, on a character boundary, whatever store it
// lives in.
#pragma once

#include <cstdint>
#include <cstring>

#include "interpreter/operands.h"
#include "runtime/app_file.h"

namespace korv {

// The engines' one measure of application text: the bytes of a character
// (char_width, 1 while no table section is loaded) and the bytes of a text
// of max_text_length characters, the size of work_text and of the
// interpreter's text buffers.
inline int32_t text_char_width() { return tables.char_width > 0 ? tables.char_width : 1; }
inline int32_t text_capacity_bytes() {
  const int64_t bytes =
      static_cast<int64_t>(tables.max_text_length > 0 ? tables.max_text_length : 0) *
      text_char_width();
  return bytes > INT32_MAX ? INT32_MAX : static_cast<int32_t>(bytes);
}

// What a text copy may hold: max_text_length characters.
inline int64_t text_copy_capacity() { return text_capacity_bytes(); }

// Copies a text of `length` bytes, read through read(from, n, dst), into
// dst; cut at a character boundary to text_copy_capacity(). Returns the
// bytes copied.
template <typename ReadBytes>
int32_t copy_text_cut(int64_t length, ReadBytes read, char* dst) {
  const int64_t cap = text_copy_capacity();
  if (length <= 0 || cap <= 0) return 0;
  if (length <= cap) {
    read(0, length, dst);
    return static_cast<int32_t>(length);
  }
  read(0, cap, dst);
  // The cut is decided on the last bytes kept and the byte after them.
  const int64_t width = text_char_width();
  const int64_t w = cap < 4 * width ? cap : 4 * width;
  char window[4 * 8 + 1];
  if (w + 1 > static_cast<int64_t>(sizeof window)) return static_cast<int32_t>(cap - cap % width);
  std::memcpy(window, dst + cap - w, static_cast<size_t>(w));
  read(cap, 1, window + w);
  const int32_t kept =
      cut_text_to_fit(window, static_cast<int32_t>(w + 1), static_cast<int32_t>(w));
  return static_cast<int32_t>(cap - w + kept);
}

}  // namespace korv
