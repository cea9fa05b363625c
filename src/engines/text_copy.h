// Copies of variable texts into the interpreter's buffers: a text is cut to
// max_text_length characters, on a character boundary, whatever store it
// lives in.
#pragma once

#include <cstdint>
#include <cstring>

#include "interpreter/operands.h"
#include "runtime/app_file.h"

namespace korv {

// What a text copy may hold: max_text_length characters.
inline int64_t text_copy_capacity() {
  const int64_t width = tables.char_width > 0 ? tables.char_width : 1;
  return (tables.max_text_length > 0 ? tables.max_text_length : 0) * width;
}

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
  const int64_t width = tables.char_width > 0 ? tables.char_width : 1;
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
