// The bounds within which the condition instructions (conditions.cpp)
// count two floats or two doubles as equal.
#pragma once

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
