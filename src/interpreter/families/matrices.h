// Switch of the matrix handler family (opcodes.h, "How a family lands"):
// 0 while opcodes.cpp stands in for the family's handlers, 1 once the
// family's own files define every one of them. Owned by the family.
//
// The family (interpreter/matrices.cpp) also names the keywords of the
// text that OP_ARRAY_TO_TEXT writes.
#pragma once

#include <cstdint>

#define KORV_FAMILY_MATRIX 1

namespace korv {

// Keywords of an array's text "j<mark><blank>value<separator><blank>...".
inline constexpr int16_t KW_ARRAY_INDEX_MARK = 82;
inline constexpr int16_t KW_ARRAY_ITEM_SEPARATOR = 85;

// The longest text OP_ARRAY_TO_TEXT pushes: text lengths handed between
// variable operations are 16-bit.
inline constexpr int32_t kArrayTextLimit = 32767;

}  // namespace korv
