// The keywords of the text that OP_ARRAY_TO_TEXT (matrices.cpp) writes.
#pragma once

#include <cstdint>

namespace korv {

// Keywords of an array's text "j<mark><blank>value<separator><blank>...".
inline constexpr int16_t KW_ARRAY_INDEX_MARK = 82;
inline constexpr int16_t KW_ARRAY_ITEM_SEPARATOR = 85;

// The longest text OP_ARRAY_TO_TEXT pushes: text lengths handed between
// variable operations are 16-bit.
inline constexpr int32_t kArrayTextLimit = 32767;

}  // namespace korv
