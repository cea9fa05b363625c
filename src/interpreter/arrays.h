// What the array instructions (arrays.cpp) share with the matrix
// instructions: the parts of a packed instruction word, the element views of
// a numeric array, the reads of array operands, the evaluation of a second
// array operand and the array destinations.
//
// A numeric array is a text of packed little-endian elements of one type
// (ARRAY_ELEM_INT16 ... ARRAY_ELEM_DOUBLE, interpreter.h); its element count
// is its byte length divided by the element size, rounded down. Every array
// lives in one of the work buffers of max_text_length characters, so no
// array, index array or result is longer than text_buffer_bytes(); counts
// that would make one longer are cut to what the buffer holds.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "interpreter/arithmetic.h"
#include "interpreter/interpreter.h"
#include "interpreter/vm.h"
#include "runtime/run_state.h"

namespace korv {

// Where an array is read from, by two words (p, q): the text of variable p
// (mapped) column q, the string of template cell (row p, attribute q) of
// the current step, or the text of element q of list object p (a negative
// p is itself the handle). Any other kind reads an empty array.
inline constexpr int32_t ARRAY_SOURCE_VARIABLE = 0;
inline constexpr int32_t ARRAY_SOURCE_TEMPLATE = 1;
inline constexpr int32_t ARRAY_SOURCE_LIST = 2;
// Not kinds of any instruction word: the text of column q, or of list
// element q, of the object whose handle is p itself (the default object -1,
// a referenced node).
inline constexpr int32_t ARRAY_READ_HANDLE_TEXT = INT32_MIN;
inline constexpr int32_t ARRAY_READ_HANDLE_LIST = INT32_MIN + 1;

// Forms of an array operand (descriptor word / 16).
inline constexpr int32_t ARRAY_FORM_BROADCAST_CONST = 3;
inline constexpr int32_t ARRAY_FORM_BROADCAST_SET = 4;       // 4-6
inline constexpr int32_t ARRAY_FORM_SCATTER = 7;             // 7-18
inline constexpr int32_t ARRAY_FORM_WEIGHTED_SCATTER = 19;   // 19-27
inline constexpr int32_t ARRAY_FORM_END = 28;

// The parts of a packed descriptor word kind x 16 + middle x 4 + type.
// Kind and middle are signed divisions and remainders truncating toward
// zero, so a negative word has a negative kind (which names nothing); the
// type is always one of the four element types.
inline int32_t word_kind(int32_t w) { return w / 16; }
inline int32_t word_middle(int32_t w) { return (w % 16) / 4; }
inline int32_t word_type(int32_t w) { return w & 3; }

// Bytes of one element of type t (t & 3).
inline int32_t element_size(int32_t t) { return number_bytes_width(t); }

// Element i of a packed array, read and written through memcpy.
template <typename T>
inline T array_get(const char* base, int64_t i) {
  T v;
  std::memcpy(&v, base + i * static_cast<int64_t>(sizeof(T)), sizeof v);
  return v;
}
template <typename T>
inline void array_put(char* base, int64_t i, T v) {
  std::memcpy(base + i * static_cast<int64_t>(sizeof(T)), &v, sizeof v);
}

// Calls f with a value of the element type t (int16_t, int32_t, float or
// double), so that one generic body serves the four types.
template <typename F>
inline decltype(auto) with_element_type(int32_t t, F&& f) {
  switch (t & 3) {
    case ARRAY_ELEM_INT16: return f(int16_t{});
    case ARRAY_ELEM_INT32: return f(int32_t{});
    case ARRAY_ELEM_FLOAT: return f(float{});
    default: return f(double{});
  }
}

// Float and double to integer, as the arithmetic family converts: truncated
// toward zero; NaN and values whose truncation lies outside the int32 range
// give the most negative int32. An int16 takes the low 16 bits of that.
int32_t array_truncate_to_int32(double x);
inline int16_t array_truncate_to_int16(double x) {
  return static_cast<int16_t>(array_truncate_to_int32(x));
}
// A double rounded to a float; beyond the float range an infinity.
float array_double_to_float(double x);

// Sums and products of the element type: integers wrap around, reals are
// IEEE arithmetic.
template <typename T>
inline T wrap_add(T a, T b) {
  if constexpr (std::is_same_v<T, int16_t>) {
    return static_cast<int16_t>(static_cast<int32_t>(a) + b);
  } else if constexpr (std::is_same_v<T, int32_t>) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
  } else {
    return a + b;
  }
}
template <typename T>
inline T wrap_sub(T a, T b) {
  if constexpr (std::is_same_v<T, int16_t>) {
    return static_cast<int16_t>(static_cast<int32_t>(a) - b);
  } else if constexpr (std::is_same_v<T, int32_t>) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
  } else {
    return a - b;
  }
}
template <typename T>
inline T wrap_mul(T a, T b) {
  if constexpr (std::is_same_v<T, int16_t>) {
    return static_cast<int16_t>(static_cast<int32_t>(a) * b);
  } else if constexpr (std::is_same_v<T, int32_t>) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
  } else {
    return a * b;
  }
}

// One element converted: integers widen with their sign or keep their low
// 16 bits, integers become reals by value, reals become integers truncated
// toward zero (array_truncate_to_int32), reals convert into each other.
template <typename To, typename From>
inline To convert_array_element(From v) {
  if constexpr (std::is_integral_v<To> && std::is_integral_v<From>) {
    return static_cast<To>(v);
  } else if constexpr (std::is_integral_v<To>) {
    return static_cast<To>(array_truncate_to_int32(static_cast<double>(v)));
  } else if constexpr (std::is_same_v<To, float> && std::is_same_v<From, double>) {
    return array_double_to_float(v);
  } else {
    return static_cast<To>(v);
  }
}

// The N words of the current instruction, copied when a handler starts:
// a list-element read may run nested code, after which the handler still
// needs its operands.
template <int N>
struct InstructionWords {
  int32_t w[N];
  InstructionWords() { std::memcpy(w, vm.vm_insn, sizeof w); }
  int32_t operator[](int i) const { return w[i]; }
};

// Whether start-up gave the four work buffers; without them an instruction
// reads nothing and builds nothing.
inline bool work_buffers_ready() {
  return run.buffers.text_buffer != nullptr && run.buffers.aux_text_buffer != nullptr &&
         run.buffers.array_result_buffer != nullptr && run.buffers.bulk_work_buffer != nullptr;
}

// ---- Reads ---------------------------------------------------------------------

// One array an instruction reads: source kind and words, the work buffer it
// goes to, and (after the reads) the byte length it got.
struct ArrayRead {
  int32_t kind = -1;
  int32_t p = 0;
  int32_t q = 0;
  char* dst = nullptr;
  int32_t length = 0;
};

// The set a broadcast or scatter operand takes its scalar from: 0 the set
// of variable p (mapped) column q, 1 of template cell (p, q), 2 of list
// element q of object p; -1 none.
struct ScalarSetRead {
  int32_t kind = -1;
  int32_t p = 0;
  int32_t q = 0;
  ValueSet value = {};
};

// Everything one instruction reads before it computes.
struct ArrayReads {
  ArrayRead arrays[4];
  int32_t count = 0;
  ScalarSetRead set;
};

// Appends a read; returns its number in reads->arrays.
int32_t add_array_read(ArrayReads* reads, int32_t kind, int32_t p, int32_t q, char* dst);

// Performs the reads. List-element reads come first: they may run nested
// code, which may use every work buffer, so while one runs what the earlier
// list reads got is kept above the string-heap fill and copied back after
// it (a list read for which the heap has no room reads empty). The reads
// that run no code come last, so nothing a nested run leaves in a buffer
// reaches them.
void perform_array_reads(ArrayReads* reads);

// ---- Operands --------------------------------------------------------------------

// A second array operand: the descriptor word d and the six words X Y Z U M
// S after it (seven words of the instruction, copied before any read).
struct ArrayOperandPlan {
  int32_t words[7] = {};
  int32_t form = -1;
  int32_t array_read = -1;   // forms 0-2: into array_result_buffer
  int32_t index_read = -1;   // scatter forms: the index array, into text_buffer
  int32_t weight_read = -1;  // weighted scatter: the weights, into bulk_work_buffer
};

// Decodes the operand and adds the reads it needs.
void plan_array_operand(const int32_t* seven_words, ArrayReads* reads, ArrayOperandPlan* plan);

// After perform_array_reads: leaves the operand in array_result_buffer and
// returns its byte length (second_length). first_length is the byte length
// a broadcast or scatter builds (first_length / size(type) elements of
// `type`); a form outside 0-27 gives an empty operand.
int32_t eval_array_operand(const ArrayOperandPlan& plan, const ArrayReads& reads, int32_t type,
                            int32_t first_length);

// A first operand (descriptor form 0-3 and two words), into aux_text_buffer:
// forms 0-2 read the array of that source kind at (x, y); form 3 is a zero
// array of x elements of `type`; another form is empty.
struct FirstOperandPlan {
  int32_t form = -1;
  int32_t x = 0;
  int32_t read = -1;
};
void plan_first_operand(int32_t form, int32_t x, int32_t y, ArrayReads* reads,
                        FirstOperandPlan* plan);
// After the reads: the first operand's byte length (first_length).
int32_t build_first_operand(const FirstOperandPlan& plan, const ArrayReads& reads, int32_t type);

// ---- Destinations ------------------------------------------------------------------

// Writes n bytes to destination kind 0 (the text of variable p, column q;
// p names the run's descriptor directly, as the stores' operands do) or 1
// (the string of template cell (p, q)); any other kind writes nothing.
void write_array_destination(int32_t kind, int32_t p, int32_t q, const char* bytes, int32_t n);

}  // namespace korv
