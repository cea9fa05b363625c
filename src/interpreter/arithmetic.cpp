// The arithmetic family: int32, float and double arithmetic, conversions
// between the number types, the bytes of a number as a string and back,
// intersection, union and complement of value sets, concatenation of the
// two top strings, and OP_MATH.
//
// Two-operand instructions take a from the cell below the top and b from
// the top cell, pop b and leave the result in a's cell; one-operand
// instructions work in place on the top cell. An instruction writes only the
// bytes of its result's view (an int32 or a float: bytes 0-3; a double:
// bytes 0-7; a set: all 32), so the other bytes of the cell keep what they
// held.
//
// No instruction here can fault the process. A zero divisor leaves a (for
// floats and doubles a divisor too close to zero, or NaN, does as well), the
// one int32 quotient that does not fit wraps, and a number outside the int32
// range converts to a fixed value.
#include <math.h>  // j0 and j1 are POSIX, outside std::

#include <cmath>
#include <cstring>
#include <limits>

#include "interpreter/arithmetic.h"
#include "interpreter/opcodes.h"
#include "interpreter/operands.h"

namespace korv {

static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559,
              "the number views and their conversions assume IEEE single and double");

namespace {

// A divisor strictly between these (compared as doubles) leaves the dividend
// as it is; so does a NaN divisor, which no comparison admits.
constexpr double kFloatEpsilonLow = -1e-37;
constexpr double kFloatEpsilonHigh = 1e-37;
constexpr double kDoubleEpsilonLow = -1e-307;
constexpr double kDoubleEpsilonHigh = 1e-307;

bool divisor_admitted(double b, double low, double high) { return b < low || b > high; }

// The int32 that truncation toward zero gives, for every x: NaN and values
// whose truncation lies outside the int32 range give the most negative
// int32, which is also the result for -2147483648 itself.
int32_t truncate_to_int32(double x) {
  if (x > -2147483649.0 && x < 2147483648.0) return static_cast<int32_t>(x);
  return std::numeric_limits<int32_t>::min();
}

// Two's-complement wrapping, done in unsigned arithmetic where it is defined.
int32_t wrap(uint32_t v) { return static_cast<int32_t>(v); }

// a := f(a, b) in a's cell, b popped.
template <typename F>
int binary(F f) {
  ValueCell* b = top_cell();
  ValueCell* a = cell_below_top();
  f(a, b);
  pop_cells(1);
  return 0;
}

}  // namespace

// ---- int32 ----------------------------------------------------------------------

int op_add_int() {
  return binary([](ValueCell* a, const ValueCell* b) {
    set_cell_int32(a, wrap(static_cast<uint32_t>(cell_int32(a)) + static_cast<uint32_t>(cell_int32(b))));
  });
}

int op_sub_int() {
  return binary([](ValueCell* a, const ValueCell* b) {
    set_cell_int32(a, wrap(static_cast<uint32_t>(cell_int32(a)) - static_cast<uint32_t>(cell_int32(b))));
  });
}

int op_mul_int() {
  return binary([](ValueCell* a, const ValueCell* b) {
    set_cell_int32(a, wrap(static_cast<uint32_t>(cell_int32(a)) * static_cast<uint32_t>(cell_int32(b))));
  });
}

// Truncates toward zero. A zero divisor leaves a; the most negative int32
// divided by -1 wraps to itself, as its negation does.
int op_div_int() {
  return binary([](ValueCell* a, const ValueCell* b) {
    const int32_t x = cell_int32(a);
    const int32_t y = cell_int32(b);
    if (y == 0) return;
    if (y == -1) {
      set_cell_int32(a, wrap(0u - static_cast<uint32_t>(x)));
      return;
    }
    set_cell_int32(a, x / y);
  });
}

int op_neg_int() {
  ValueCell* c = top_cell();
  set_cell_int32(c, wrap(0u - static_cast<uint32_t>(cell_int32(c))));
  return 0;
}

// ---- float and double ---------------------------------------------------------------

int op_add_float() {
  return binary([](ValueCell* a, const ValueCell* b) { set_cell_float(a, cell_float(a) + cell_float(b)); });
}

int op_sub_float() {
  return binary([](ValueCell* a, const ValueCell* b) { set_cell_float(a, cell_float(a) - cell_float(b)); });
}

int op_mul_float() {
  return binary([](ValueCell* a, const ValueCell* b) { set_cell_float(a, cell_float(a) * cell_float(b)); });
}

int op_div_float() {
  return binary([](ValueCell* a, const ValueCell* b) {
    const float y = cell_float(b);
    if (divisor_admitted(static_cast<double>(y), kFloatEpsilonLow, kFloatEpsilonHigh)) {
      set_cell_float(a, cell_float(a) / y);
    }
  });
}

// Negations flip the sign bit itself, so that 0.0 and NaN change sign too.
int op_neg_float() {
  top_cell()->bytes[3] ^= 0x80;
  return 0;
}

int op_add_double() {
  return binary([](ValueCell* a, const ValueCell* b) { set_cell_double(a, cell_double(a) + cell_double(b)); });
}

int op_sub_double() {
  return binary([](ValueCell* a, const ValueCell* b) { set_cell_double(a, cell_double(a) - cell_double(b)); });
}

int op_mul_double() {
  return binary([](ValueCell* a, const ValueCell* b) { set_cell_double(a, cell_double(a) * cell_double(b)); });
}

int op_div_double() {
  return binary([](ValueCell* a, const ValueCell* b) {
    const double y = cell_double(b);
    if (divisor_admitted(y, kDoubleEpsilonLow, kDoubleEpsilonHigh)) set_cell_double(a, cell_double(a) / y);
  });
}

int op_neg_double() {
  top_cell()->bytes[7] ^= 0x80;
  return 0;
}

// ---- Conversions ------------------------------------------------------------------------

int op_float_to_int() {
  ValueCell* c = top_cell();
  set_cell_int32(c, truncate_to_int32(static_cast<double>(cell_float(c))));
  return 0;
}

int op_double_to_int() {
  ValueCell* c = top_cell();
  set_cell_int32(c, truncate_to_int32(cell_double(c)));
  return 0;
}

int op_float_to_double() {
  ValueCell* c = top_cell();
  set_cell_double(c, static_cast<double>(cell_float(c)));
  return 0;
}

// IEEE narrowing, rounded to nearest: a double beyond the float range
// becomes an infinity. Bytes 4-7 keep the upper half of the double.
int op_double_to_float() {
  ValueCell* c = top_cell();
  set_cell_float(c, static_cast<float>(cell_double(c)));
  return 0;
}

int op_int_to_float() {
  ValueCell* c = top_cell();
  set_cell_float(c, static_cast<float>(cell_int32(c)));
  return 0;
}

int op_int_to_double() {
  ValueCell* c = top_cell();
  set_cell_double(c, static_cast<double>(cell_int32(c)));
  return 0;
}

// Number reads of type int16 fill only bytes 0-1; this widens them.
int op_short_to_int() {
  ValueCell* c = top_cell();
  set_cell_int32(c, cell_int16(c));
  return 0;
}

// ---- Numbers as bytes ---------------------------------------------------------------------

// A new string of the first 2, 4 or 8 bytes of the top cell, in memory
// order, then the cell popped. The push is the string stack's own, so a
// string heap without room for the bytes gets what fits.
int op_value_to_bytes() {
  const int32_t n = number_bytes_width(operand16(1));
  push_string(reinterpret_cast<const char*>(top_cell()->bytes), n);
  pop_cells(1);
  return 0;
}

// A new zeroed cell takes the first 2, 4 or 8 bytes of the top string,
// which is popped. A shorter string gives only its own bytes; the rest of
// the cell stays zero rather than taking whatever lies past the string.
int op_bytes_to_value() {
  const int32_t n = number_bytes_width(operand16(1));
  ValueCell* c = push_cell();
  const StringDescriptor d = pop_string();
  const int32_t heap_bytes = string_heap_bytes();
  int32_t count = d.length < n ? d.length : n;
  if (d.offset < 0 || d.offset > heap_bytes) count = 0;
  if (count > heap_bytes - d.offset) count = heap_bytes - d.offset;
  if (count > 0) std::memcpy(c->bytes, string_heap() + d.offset, static_cast<size_t>(count));
  return 0;
}

// ---- Sets --------------------------------------------------------------------------------------

int op_set_intersect() {
  return binary([](ValueCell* a, const ValueCell* b) {
    for (int i = 0; i < 32; ++i) a->bytes[i] &= b->bytes[i];
  });
}

int op_set_union() {
  return binary([](ValueCell* a, const ValueCell* b) {
    for (int i = 0; i < 32; ++i) a->bytes[i] |= b->bytes[i];
  });
}

int op_set_complement() {
  ValueCell* c = top_cell();
  for (int i = 0; i < 32; ++i) c->bytes[i] = static_cast<uint8_t>(~c->bytes[i]);
  return 0;
}

// ---- Strings -----------------------------------------------------------------------------------

// Joins the two top strings into one: the top string is popped and becomes
// the tail of the one below. Strings lie in the heap in stack order, each
// directly after the one below, so the bytes are already in place and the
// heap fill stays; the length is kept whole (a 16-bit sum of two long
// strings would turn negative). A top string that is not directly after
// the one below is moved there first. With fewer than two strings there is
// nothing to join and the stack stays as it is.
int op_concat_strings() {
  if (vm.vm_str_top < 2) return 0;
  const StringDescriptor top = *top_string();
  StringDescriptor* below = string_below_top();
  vm.vm_str_top = clamp_string_index(vm.vm_str_top - 1);
  const int32_t tail_at = below->offset + below->length;
  int32_t tail = top.length > 0 ? top.length : 0;
  if (top.offset != tail_at) {
    const int32_t room = string_heap_bytes() - tail_at;
    tail = cut_text_to_fit(string_heap() + top.offset, tail, room > 0 ? room : 0);
    if (tail > 0) std::memmove(string_heap() + tail_at, string_heap() + top.offset, static_cast<size_t>(tail));
    vm.vm_str_used = tail_at + tail;
  }
  below->length += tail;
  return 0;
}

// ---- OP_MATH -------------------------------------------------------------------------------

double apply_math_function(uint16_t selector, double x) {
  switch (selector) {
    case MATH_CEIL: return std::ceil(x);
    case MATH_EXP: return std::exp(x);
    case MATH_FABS: return std::fabs(x);
    case MATH_FLOOR: return std::floor(x);
    case MATH_LOG: return std::log(x);
    case MATH_LOG10: return std::log10(x);
    case MATH_SQRT: return std::sqrt(x);
    case MATH_ACOS: return std::acos(x);
    case MATH_ASIN: return std::asin(x);
    case MATH_ATAN: return std::atan(x);
    case MATH_COS: return std::cos(x);
    case MATH_COSH: return std::cosh(x);
    case MATH_SIN: return std::sin(x);
    case MATH_SINH: return std::sinh(x);
    case MATH_TAN: return std::tan(x);
    case MATH_TANH: return std::tanh(x);
    case MATH_J0: return ::j0(x);
    case MATH_J1: return ::j1(x);
    default: return x;  // MATH_NONE and every selector above MATH_J1
  }
}

// w1 is a selector, used as its low 16 bits; taken as unsigned, a negative
// selector lies above MATH_J1 and leaves the value. Domain errors and poles
// give what the maths library gives (NaN, infinities).
int op_math() {
  ValueCell* c = top_cell();
  set_cell_double(c, apply_math_function(static_cast<uint16_t>(operand16(1)), cell_double(c)));
  return 0;
}

}  // namespace korv
