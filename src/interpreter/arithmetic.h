// What the arithmetic instructions (arithmetic.cpp) name beyond their
// handlers: the selectors of OP_MATH and the type codes of
// OP_VALUE_TO_BYTES / OP_BYTES_TO_VALUE.
#pragma once

#include <cstdint>

namespace korv {

// The function OP_MATH applies to the double of the top cell, by w1 (its
// low 16 bits taken as unsigned). Any other selector leaves the value.
enum MathSelector : uint16_t {
  MATH_NONE = 0,
  MATH_CEIL = 1,
  MATH_EXP = 2,
  MATH_FABS = 3,
  MATH_FLOOR = 4,
  MATH_LOG = 5,    // natural logarithm
  MATH_LOG10 = 6,
  MATH_SQRT = 7,
  MATH_ACOS = 8,
  MATH_ASIN = 9,
  MATH_ATAN = 10,
  MATH_COS = 11,
  MATH_COSH = 12,
  MATH_SIN = 13,
  MATH_SINH = 14,
  MATH_TAN = 15,
  MATH_TANH = 16,
  MATH_J0 = 17,    // Bessel function of the first kind, order 0
  MATH_J1 = 18,    // order 1
};

// f(x) of OP_MATH for one selector; x itself for a selector above MATH_J1.
double apply_math_function(uint16_t selector, double x);

// The byte width of a number of type code w (w1 of OP_VALUE_TO_BYTES and
// OP_BYTES_TO_VALUE, the ARRAY_ELEM_ numbering): 2 int16, 4 int32, 4 float,
// 8 double. Only the two low bits count, so every word names one of them.
inline int32_t number_bytes_width(int32_t w) {
  static constexpr int32_t kWidths[4] = {2, 4, 4, 8};
  return kWidths[w & 3];
}

}  // namespace korv
