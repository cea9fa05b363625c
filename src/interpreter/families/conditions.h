// Switch of the condition handler family (opcodes.h, "How a family lands"):
// 0 while opcodes.cpp stands in for the family's handlers, 1 once the
// family's own files define every one of them. Owned by the family.
//
// The family (interpreter/conditions.cpp) also gives the bounds within which
// two floats or two doubles count as equal.
#pragma once

#define KORV_FAMILY_COND 1

namespace korv {

// Two numbers are equal when their difference d (computed in the numbers'
// own type, then taken as a double) lies strictly between low and high, and
// unequal when it lies below low or above high; a NaN difference is neither.
struct EpsilonPair {
  double low;
  double high;
};
inline constexpr EpsilonPair FLOAT_EPSILON = {-1e-37, 1e-37};
inline constexpr EpsilonPair DOUBLE_EPSILON = {-1e-307, 1e-307};

}  // namespace korv
