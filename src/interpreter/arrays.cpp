// The array family: building an array from a scalar or by scattering a
// scalar into chosen positions, element-wise arithmetic, dot product and
// distance, element-type conversion, reduction to one number, gathering by
// an index array, and pruning to the largest or smallest elements.
//
// Every handler first copies its instruction words, then does all its reads
// (perform_array_reads), then computes in the work buffers:
//   aux_text_buffer      the first operand, or the one array an instruction reads
//   array_result_buffer  the second operand or the array being built; gather's indexes
//   text_buffer          a scatter's index array, then the element-wise results
//   bulk_work_buffer     a weighted scatter's weights
// Nothing here reports anything: an index outside an array is skipped or
// gives 0, an integer division by zero gives a fixed value, and counts that
// a buffer cannot hold are cut to it.
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "interpreter/arrays.h"
#include "interpreter/conditions.h"
#include "interpreter/opcodes.h"
#include "interpreter/operands.h"
#include "runtime/dictionary.h"
#include "runtime/run_state.h"
#include "runtime/template_table.h"

namespace korv {

static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559,
              "array elements are IEEE single and double numbers");

int32_t array_truncate_to_int32(double x) {
  if (x > -2147483649.0 && x < 2147483648.0) return static_cast<int32_t>(x);
  return std::numeric_limits<int32_t>::min();
}

// IEEE rounding; a value beyond the float range becomes an infinity.
float array_double_to_float(double x) { return static_cast<float>(x); }

namespace {

const CodeOps& ops() { return *vm.vm_code_ops; }

inline int32_t buffer_bytes() { return text_buffer_bytes(); }

// Elements of type t in n bytes.
inline int32_t elements_in(int32_t n, int32_t t) { return n > 0 ? n / element_size(t) : 0; }

// count elements of type t, cut to what a work buffer holds, in bytes.
inline int32_t capped_bytes(int64_t count, int32_t t) {
  if (count <= 0) return 0;
  const int64_t most = buffer_bytes() / element_size(t);
  return static_cast<int32_t>((count < most ? count : most) * element_size(t));
}

const ValueSet* set_constant(int16_t i) {
  const ValueSet* s = dictionary.set_constants.at(i);
  return s != nullptr ? s : &vm.empty_set;
}
inline const ValueSet* or_empty(const ValueSet* s) { return s != nullptr ? s : &vm.empty_set; }

// ---- Reads ---------------------------------------------------------------------

bool is_list_read(const ArrayRead& r) {
  return r.kind == ARRAY_SOURCE_LIST || r.kind == ARRAY_READ_HANDLE_LIST;
}

void read_array_now(ArrayRead* r) {
  int len = 0;
  if (r->dst != nullptr) {
    const int16_t q = static_cast<int16_t>(r->q);
    switch (r->kind) {
      case ARRAY_SOURCE_VARIABLE: {
        const int32_t handle = mapped_variable(r->p)->handle;
        if (handle != kAbsentHandle) ops().read_text(handle, q, &len, r->dst);
        break;
      }
      case ARRAY_READ_HANDLE_TEXT:
        ops().read_text(r->p, q, &len, r->dst);
        break;
      case ARRAY_READ_HANDLE_LIST:
        ops().list_element_text(r->p, q, &len, r->dst);
        break;
      case ARRAY_SOURCE_TEMPLATE:
        read_template_string(static_cast<int16_t>(r->p), q, &len, r->dst);
        break;
      case ARRAY_SOURCE_LIST: {
        const int32_t handle = list_object_handle(r->p);
        if (handle != kAbsentHandle) ops().list_element_text(handle, q, &len, r->dst);
        break;
      }
      default:
        break;
    }
  }
  const int32_t most = buffer_bytes();
  r->length = len < 0 ? 0 : (len > most ? most : len);
}

void read_set_now(ScalarSetRead* s) {
  const int16_t q = static_cast<int16_t>(s->q);
  const ValueSet* set = &vm.empty_set;
  switch (s->kind) {
    case 0: {
      const int32_t handle = mapped_variable(s->p)->handle;
      if (handle != kAbsentHandle) set = or_empty(ops().get_set(handle, q));
      break;
    }
    case 1:
      set = get_template_set(static_cast<int16_t>(s->p), q);
      break;
    case 2: {
      const int32_t handle = list_object_handle(s->p);
      if (handle != kAbsentHandle) set = or_empty(ops().list_element_set(handle, q));
      break;
    }
    default:
      break;
  }
  // A copy: the class may hand out a slot that its next operation reuses.
  s->value = *set;
}

// Runs `read` (a list-element access) with the bytes of the list reads done
// so far kept above the heap fill, where nested code does not write: its
// strings go above the fill, and it gives the fill back when it returns.
// False when the heap has no room for them; the read is then not made.
template <typename Read>
bool guarded_list_read(ArrayReads* reads, Read read) {
  constexpr int32_t kMost = sizeof reads->arrays / sizeof reads->arrays[0];
  int32_t kept[kMost] = {};
  int64_t total = 0;
  for (int32_t i = 0; i < reads->count; ++i) {
    if (is_list_read(reads->arrays[i])) kept[i] = reads->arrays[i].length;
    total += kept[i];
  }
  if (total > string_room()) return false;
  const int32_t saved_fill = vm.vm_str_used;
  char* at = string_heap() + saved_fill;
  for (int32_t i = 0; i < reads->count; ++i) {
    if (kept[i] <= 0) continue;
    std::memcpy(at, reads->arrays[i].dst, static_cast<size_t>(kept[i]));
    at += kept[i];
  }
  vm.vm_str_used = saved_fill + static_cast<int32_t>(total);
  read();
  vm.vm_str_used = saved_fill;
  at = string_heap() + saved_fill;
  for (int32_t i = 0; i < reads->count; ++i) {
    if (kept[i] <= 0) continue;
    std::memcpy(reads->arrays[i].dst, at, static_cast<size_t>(kept[i]));
    at += kept[i];
  }
  return true;
}

}  // namespace

int32_t add_array_read(ArrayReads* reads, int32_t kind, int32_t p, int32_t q, char* dst) {
  if (reads->count >= static_cast<int32_t>(sizeof reads->arrays / sizeof reads->arrays[0])) return -1;
  ArrayRead& r = reads->arrays[reads->count];
  r = ArrayRead{kind, p, q, dst, 0};
  return reads->count++;
}

void perform_array_reads(ArrayReads* reads) {
  // Lengths of reads not yet made count as 0 for the guard.
  for (int32_t i = 0; i < reads->count; ++i) reads->arrays[i].length = 0;
  if (reads->set.kind == 2) {
    ScalarSetRead* s = &reads->set;
    if (!guarded_list_read(reads, [s] { read_set_now(s); })) s->value = ValueSet{};
  }
  for (int32_t i = 0; i < reads->count; ++i) {
    ArrayRead* r = &reads->arrays[i];
    if (!is_list_read(*r)) continue;
    if (!guarded_list_read(reads, [r] { read_array_now(r); })) r->length = 0;
  }
  if (reads->set.kind == 0 || reads->set.kind == 1) read_set_now(&reads->set);
  for (int32_t i = 0; i < reads->count; ++i) {
    if (!is_list_read(reads->arrays[i])) read_array_now(&reads->arrays[i]);
  }
}

// ---- Building arrays ---------------------------------------------------------------

namespace {

// The fixed quotients of a division whose divisor is zero (integers) or too
// close to zero (reals). The real ones are fixed bit patterns a little
// below the largest finite numbers, not those numbers themselves.
constexpr uint32_t ARRAY_DIV_FLOAT_OVERFLOW = 0x7F7FFFEEu;
constexpr uint64_t ARRAY_DIV_DOUBLE_OVERFLOW = 0x7FEFFFFC57CA82AEull;
constexpr double ARRAY_DIV_FLOAT_GUARD = 1e-32;

template <typename T>
T array_divide(T a, T b) {
  if constexpr (std::is_same_v<T, int16_t>) {
    if (b == 0) return INT16_MAX;
    return static_cast<int16_t>(static_cast<int32_t>(a) / b);  // -32768 / -1 wraps
  } else if constexpr (std::is_same_v<T, int32_t>) {
    if (b == 0) return INT32_MAX;
    if (a == INT32_MIN && b == -1) return INT32_MIN;  // the one quotient that does not fit wraps
    return a / b;
  } else if constexpr (std::is_same_v<T, float>) {
    const double d = b;
    if (d < -ARRAY_DIV_FLOAT_GUARD || d > ARRAY_DIV_FLOAT_GUARD) return a / b;
    float v;
    std::memcpy(&v, &ARRAY_DIV_FLOAT_OVERFLOW, sizeof v);
    return v;
  } else {
    if (b < DOUBLE_EPSILON.low || b > DOUBLE_EPSILON.high) return a / b;
    double v;
    std::memcpy(&v, &ARRAY_DIV_DOUBLE_OVERFLOW, sizeof v);
    return v;
  }
}

// The scalar of a broadcast or scatter: the first bytes of a cell taken as a
// value of the element type, bits as they are.
template <typename T>
T scalar_of(const ValueCell& cell) {
  T v;
  std::memcpy(&v, cell.bytes, sizeof v);
  return v;
}

ValueCell constant_scalar(int32_t segment_word, int32_t index_word) {
  ValueCell cell;
  std::memset(cell.bytes, 0, sizeof cell.bytes);
  const ValueCell* c =
      ops().constant_cell(static_cast<int16_t>(segment_word), static_cast<int16_t>(index_word));
  if (c != nullptr) cell = *c;
  return cell;
}

// The set ANDed with set_constants[mask], then shifted when shift is not 0.
ValueCell masked_set_scalar(ValueSet v, int32_t mask_word, int32_t shift_word) {
  const ValueSet* m = set_constant(static_cast<int16_t>(mask_word));
  for (int w = 0; w < 8; ++w) v.words[w] &= m->words[w];
  const int16_t shift = static_cast<int16_t>(shift_word);
  if (shift != 0) shift_value_set(v.words, shift);
  ValueCell cell;
  set_cell_set(&cell, v);
  return cell;
}

// Every element of the first E := first_length / size elements of out is
// the scalar; the bytes after them, up to first_length, are zero.
template <typename T>
void fill_number_array(char* out, int32_t first_length, const ValueCell& scalar) {
  const int32_t e = first_length / static_cast<int32_t>(sizeof(T));
  const T v = scalar_of<T>(scalar);
  for (int32_t i = 0; i < e; ++i) array_put<T>(out, i, v);
  std::memset(out + e * static_cast<int32_t>(sizeof(T)), 0,
              static_cast<size_t>(first_length - e * static_cast<int32_t>(sizeof(T))));
}

// E zero elements; then the scalar added at each index of the index array
// that lies in 0 ... E - 1 (an index may come more than once).
template <typename T>
void scatter_add_number(char* out, int32_t first_length, const char* indexes, int32_t index_bytes,
                        const ValueCell& scalar) {
  std::memset(out, 0, static_cast<size_t>(first_length));
  const int32_t e = first_length / static_cast<int32_t>(sizeof(T));
  const T v = scalar_of<T>(scalar);
  for (int32_t k = 0; k < index_bytes / 2; ++k) {
    const int16_t i = array_get<int16_t>(indexes, k);
    if (i >= 0 && i < e) array_put<T>(out, i, wrap_add(array_get<T>(out, i), v));
  }
}

// The same with weight[k] x scalar added at index[k], for the positions k
// that both arrays have. Integer products and sums are in the element
// type's width; a real weight is the int16 converted.
template <typename T>
void scatter_add_weighted(char* out, int32_t first_length, const char* indexes, int32_t index_bytes,
                          const char* weights, int32_t weight_bytes, const ValueCell& scalar) {
  std::memset(out, 0, static_cast<size_t>(first_length));
  const int32_t e = first_length / static_cast<int32_t>(sizeof(T));
  const T v = scalar_of<T>(scalar);
  const int32_t weight_count = weight_bytes / 2;
  for (int32_t k = 0; k < index_bytes / 2 && k < weight_count; ++k) {
    const int16_t i = array_get<int16_t>(indexes, k);
    if (i < 0 || i >= e) continue;
    const T w = static_cast<T>(array_get<int16_t>(weights, k));
    array_put<T>(out, i, wrap_add(array_get<T>(out, i), wrap_mul(w, v)));
  }
}

}  // namespace

void plan_array_operand(const int32_t* seven_words, ArrayReads* reads, ArrayOperandPlan* plan) {
  *plan = ArrayOperandPlan{};
  std::memcpy(plan->words, seven_words, sizeof plan->words);
  const int32_t* w = plan->words;
  const int32_t form = word_kind(w[0]);
  plan->form = form;
  const int32_t x = w[1], y = w[2], z = w[3], u = w[4], m = w[5], s = w[6];
  if (form >= 0 && form <= 2) {
    plan->array_read = add_array_read(reads, form, x, y, run.buffers.array_result_buffer);
  } else if (form >= ARRAY_FORM_BROADCAST_SET && form < ARRAY_FORM_SCATTER) {
    reads->set = ScalarSetRead{form - ARRAY_FORM_BROADCAST_SET, x, y, {}};
  } else if (form >= ARRAY_FORM_SCATTER && form < ARRAY_FORM_WEIGHTED_SCATTER) {
    const int32_t k = form - ARRAY_FORM_SCATTER;
    plan->index_read = add_array_read(reads, k % 3, x, y, run.buffers.text_buffer);
    const int32_t scalar_kind = k / 3;  // 0 constant, 1-3 a set
    if (scalar_kind > 0) reads->set = ScalarSetRead{scalar_kind - 1, z, u, {}};
  } else if (form >= ARRAY_FORM_WEIGHTED_SCATTER && form < ARRAY_FORM_END) {
    const int32_t k = form - ARRAY_FORM_WEIGHTED_SCATTER;
    plan->index_read = add_array_read(reads, k % 3, x, y, run.buffers.text_buffer);
    plan->weight_read = add_array_read(reads, k / 3, m, s, run.buffers.bulk_work_buffer);
  }
}

int32_t eval_array_operand(const ArrayOperandPlan& plan, const ArrayReads& reads, int32_t type,
                            int32_t first_length) {
  const int32_t* w = plan.words;
  const int32_t form = plan.form;
  char* out = run.buffers.array_result_buffer;
  if (out == nullptr) return 0;
  if (form >= 0 && form <= 2) return plan.array_read >= 0 ? reads.arrays[plan.array_read].length : 0;
  if (form < ARRAY_FORM_BROADCAST_CONST || form >= ARRAY_FORM_END) return 0;
  if (first_length < 0) first_length = 0;
  if (first_length > buffer_bytes()) first_length = buffer_bytes();

  const int32_t z = w[3], u = w[4], m = w[5], s = w[6];
  if (form == ARRAY_FORM_BROADCAST_CONST || form < ARRAY_FORM_SCATTER) {
    const ValueCell scalar = form == ARRAY_FORM_BROADCAST_CONST
                                 ? constant_scalar(z, u)
                                 : masked_set_scalar(reads.set.value, m, s);
    with_element_type(type, [&](auto tag) {
      fill_number_array<decltype(tag)>(out, first_length, scalar);
    });
    return first_length;
  }
  const ArrayRead& index = reads.arrays[plan.index_read];
  if (form < ARRAY_FORM_WEIGHTED_SCATTER) {
    const ValueCell scalar = (form - ARRAY_FORM_SCATTER) / 3 == 0
                                 ? constant_scalar(z, u)
                                 : masked_set_scalar(reads.set.value, m, s);
    with_element_type(type, [&](auto tag) {
      scatter_add_number<decltype(tag)>(out, first_length, index.dst, index.length, scalar);
    });
    return first_length;
  }
  const ArrayRead& weights = reads.arrays[plan.weight_read];
  const ValueCell scalar = constant_scalar(z, u);
  with_element_type(type, [&](auto tag) {
    scatter_add_weighted<decltype(tag)>(out, first_length, index.dst, index.length, weights.dst,
                                        weights.length, scalar);
  });
  return first_length;
}

void plan_first_operand(int32_t form, int32_t x, int32_t y, ArrayReads* reads,
                        FirstOperandPlan* plan) {
  *plan = FirstOperandPlan{form, x, -1};
  if (form >= 0 && form <= 2) {
    plan->read = add_array_read(reads, form, x, y, run.buffers.aux_text_buffer);
  }
}

int32_t build_first_operand(const FirstOperandPlan& plan, const ArrayReads& reads, int32_t type) {
  if (plan.read >= 0) return reads.arrays[plan.read].length;
  if (plan.form != ARRAY_FORM_BROADCAST_CONST || run.buffers.aux_text_buffer == nullptr) return 0;
  const int32_t n = capped_bytes(plan.x, type);
  std::memset(run.buffers.aux_text_buffer, 0, static_cast<size_t>(n));
  return n;
}

void write_array_destination(int32_t kind, int32_t p, int32_t q, const char* bytes, int32_t n) {
  if (n < 0) n = 0;
  if (kind == 0) {
    const int32_t handle = unmapped_variable(p)->handle;
    if (handle != kAbsentHandle) ops().write_text(handle, static_cast<int16_t>(q), n, bytes);
  } else if (kind == 1) {
    write_template_string(static_cast<int16_t>(p), static_cast<int16_t>(q), n, bytes);
  }
}

// ---- Handlers ----------------------------------------------------------------------

namespace {

// Reads one array of source kind `kind` at (p, q) into aux_text_buffer and
// gives its byte length.
int32_t read_single_array(int32_t kind, int32_t p, int32_t q) {
  ArrayReads reads;
  add_array_read(&reads, kind, p, q, run.buffers.aux_text_buffer);
  perform_array_reads(&reads);
  return reads.arrays[0].length;
}

}  // namespace

int op_array_make() {
  const InstructionWords<10> w;
  if (!work_buffers_ready()) {
    push_string("", 0);
    return 0;
  }
  const int32_t type = word_type(w[1]);
  const int32_t first_length = capped_bytes(w[2], type);
  // The array forms 0-2 are not operands of this instruction: they leave
  // the zero array and read nothing.
  ArrayReads reads;
  ArrayOperandPlan plan;
  const bool built = word_kind(w[3]) >= ARRAY_FORM_BROADCAST_CONST;
  if (built) plan_array_operand(&w.w[3], &reads, &plan);
  perform_array_reads(&reads);
  std::memset(run.buffers.array_result_buffer, 0, static_cast<size_t>(first_length));
  if (built) eval_array_operand(plan, reads, type, first_length);
  push_string(run.buffers.array_result_buffer, first_length);
  return 0;
}

int op_array_arith() {
  const InstructionWords<14> w;
  if (!work_buffers_ready()) return 0;
  const int32_t dest_kind = word_kind(w[1]);
  const int32_t operation = word_middle(w[1]);
  const int32_t type = word_type(w[1]);
  ArrayReads reads;
  FirstOperandPlan first;
  ArrayOperandPlan second;
  plan_first_operand(word_kind(w[4]), w[5], w[6], &reads, &first);
  plan_array_operand(&w.w[7], &reads, &second);
  perform_array_reads(&reads);
  const int32_t first_length = build_first_operand(first, reads, type);
  const int32_t second_length = eval_array_operand(second, reads, type, first_length);
  const int32_t count =
      (first_length < second_length ? first_length : second_length) / element_size(type);
  const char* a = run.buffers.aux_text_buffer;
  const char* b = run.buffers.array_result_buffer;
  char* out = run.buffers.text_buffer;
  with_element_type(type, [&](auto tag) {
    using T = decltype(tag);
    for (int32_t i = 0; i < count; ++i) {
      const T x = array_get<T>(a, i);
      const T y = array_get<T>(b, i);
      T r = x;
      switch (operation) {
        case 0: r = wrap_add(x, y); break;
        case 1: r = wrap_sub(x, y); break;
        case 2: r = wrap_mul(x, y); break;
        case 3: r = array_divide(x, y); break;
        default: break;  // a negative descriptor word: the first operand as it is
      }
      array_put<T>(out, i, r);
    }
  });
  const int32_t n = count * element_size(type);
  vm.vm_cur_len = n;
  write_array_destination(dest_kind, w[2], w[3], out, n);
  return 0;
}

int op_array_dot() {
  const InstructionWords<11> w;
  double result = 0.0;
  if (work_buffers_ready()) {
    const int32_t variant = word_middle(w[1]);
    const int32_t type = word_type(w[1]);
    ArrayReads reads;
    FirstOperandPlan first;
    ArrayOperandPlan second;
    plan_first_operand(word_kind(w[1]), w[2], w[3], &reads, &first);
    plan_array_operand(&w.w[4], &reads, &second);
    perform_array_reads(&reads);
    const int32_t first_length = build_first_operand(first, reads, type);
    const int32_t second_length = eval_array_operand(second, reads, type, first_length);
    const int32_t count =
        (first_length < second_length ? first_length : second_length) / element_size(type);
    const char* a = run.buffers.aux_text_buffer;
    const char* b = run.buffers.array_result_buffer;
    with_element_type(type, [&](auto tag) {
      using T = decltype(tag);
      double sum = 0.0;
      for (int32_t i = 0; i < count; ++i) {
        const double x = static_cast<double>(array_get<T>(a, i));
        const double y = static_cast<double>(array_get<T>(b, i));
        sum += variant == 0 ? x * y : (x - y) * (x - y);
      }
      if (variant == 0) result = sum;
      if (variant == 1) result = std::sqrt(sum);
    });
  }
  set_cell_double(push_cell(), result);
  return 0;
}

int op_array_gather() {
  const InstructionWords<10> w;
  if (!work_buffers_ready()) return 0;
  const int32_t type = word_type(w[1]);
  ArrayReads reads;
  add_array_read(&reads, word_kind(w[4]), w[5], w[6], run.buffers.array_result_buffer);
  add_array_read(&reads, word_kind(w[7]), w[8], w[9], run.buffers.aux_text_buffer);
  perform_array_reads(&reads);
  const int32_t index_count = reads.arrays[0].length / 2;
  const int32_t value_count = elements_in(reads.arrays[1].length, type);
  const int32_t n = capped_bytes(index_count, type) / element_size(type);
  const char* indexes = run.buffers.array_result_buffer;
  const char* values = run.buffers.aux_text_buffer;
  char* out = run.buffers.text_buffer;
  with_element_type(type, [&](auto tag) {
    using T = decltype(tag);
    for (int32_t j = 0; j < n; ++j) {
      const int16_t i = array_get<int16_t>(indexes, j);
      array_put<T>(out, j, i >= 0 && i < value_count ? array_get<T>(values, i) : T{});
    }
  });
  const int32_t bytes = n * element_size(type);
  vm.vm_cur_len = bytes;
  write_array_destination(word_kind(w[1]), w[2], w[3], out, bytes);
  return 0;
}

int op_array_convert() {
  const InstructionWords<7> w;
  if (!work_buffers_ready()) return 0;
  const int32_t target = word_type(w[1]);
  const int32_t source = word_type(w[4]);
  const int32_t length = read_single_array(word_kind(w[4]), w[5], w[6]);
  vm.vm_cur_len = length;
  const int32_t count = capped_bytes(elements_in(length, source), target) / element_size(target);
  const char* in = run.buffers.aux_text_buffer;
  char* out = run.buffers.text_buffer;
  with_element_type(source, [&](auto from_tag) {
    using From = decltype(from_tag);
    with_element_type(target, [&](auto to_tag) {
      using To = decltype(to_tag);
      for (int32_t i = 0; i < count; ++i) {
        array_put<To>(out, i, convert_array_element<To>(array_get<From>(in, i)));
      }
    });
  });
  write_array_destination(word_kind(w[1]), w[2], w[3], out, count * element_size(target));
  return 0;
}

int op_array_reduce() {
  const InstructionWords<4> w;
  const int32_t variant = word_middle(w[1]);
  const int32_t type = word_type(w[1]);
  const int32_t length = work_buffers_ready() ? read_single_array(word_kind(w[1]), w[2], w[3]) : 0;
  const int32_t n = elements_in(length, type);
  const char* a = run.buffers.aux_text_buffer;
  ValueCell* c = push_cell();
  with_element_type(type, [&](auto tag) {
    using T = decltype(tag);
    if (variant == 0 || variant == 1) {
      double sum = 0.0;
      for (int32_t i = 0; i < n; ++i) {
        const double x = static_cast<double>(array_get<T>(a, i));
        sum += variant == 0 ? x * x : x;
      }
      set_cell_double(c, variant == 0 ? std::sqrt(sum) : sum);
      return;
    }
    if (variant != 2 && variant != 3) return;
    // The maximum or minimum of no element is 0.
    T best = n > 0 ? array_get<T>(a, 0) : T{};
    for (int32_t i = 1; i < n; ++i) {
      const T x = array_get<T>(a, i);
      if (variant == 2 ? x > best : x < best) best = x;
    }
    if constexpr (std::is_integral_v<T>) {
      set_cell_int32(c, static_cast<int32_t>(best));
    } else if constexpr (std::is_same_v<T, float>) {
      set_cell_float(c, best);
    } else {
      set_cell_double(c, best);
    }
  });
  return 0;
}

// ---- Pruning -----------------------------------------------------------------------

namespace {

// The index sort of the prune: int16 indexes in text_buffer ordered by the
// keys aux_text_buffer[index] of one element type.
struct IndexSort {
  char* indexes;
  const char* keys;
  int32_t type;
  bool descending;

  int16_t index_at(int32_t pos) const { return array_get<int16_t>(indexes, pos); }
  double key_at(int32_t pos) const {
    const int16_t i = index_at(pos);
    return with_element_type(type, [&](auto tag) {
      return static_cast<double>(array_get<decltype(tag)>(keys, i));
    });
  }
  // Keys in a strict order in which a NaN comes below every number, so that
  // an array holding NaN still sorts and the partition always ends.
  static bool below(double a, double b) {
    if (std::isnan(a)) return !std::isnan(b);
    if (std::isnan(b)) return false;
    return a < b;
  }
  bool before(double a, double b) const { return descending ? below(b, a) : below(a, b); }
  bool equal(double a, double b) const {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    if (type == ARRAY_ELEM_FLOAT) {
      const double d = static_cast<double>(static_cast<float>(a) - static_cast<float>(b));
      return FLOAT_EPSILON.low < d && d < FLOAT_EPSILON.high;
    }
    if (type == ARRAY_ELEM_DOUBLE) {
      const double d = a - b;
      return DOUBLE_EPSILON.low < d && d < DOUBLE_EPSILON.high;
    }
    return a == b;
  }

  // The partition of positions lo ... hi around the key at their middle:
  // i moves right past keys before the pivot, j left past keys after it; a
  // pair of equal keys moves i on, any other pair is swapped. Ranges of one
  // element or none are sorted as they are.
  void sort_index_array(int32_t lo, int32_t hi) const {
    // The two parts are sorted one after the other; the smaller one by
    // recursion and the larger one in this loop, so the depth stays
    // logarithmic. The parts are disjoint, so the order does not change
    // the result.
    while (lo < hi) {
      const double pivot = key_at(lo + (hi - lo) / 2);
      int32_t i = lo;
      int32_t j = hi;
      while (i < j) {
        while (i < hi && before(key_at(i), pivot)) ++i;
        while (j > lo && before(pivot, key_at(j))) --j;
        if (i == j) break;
        if (equal(key_at(i), key_at(j))) {
          ++i;
        } else {
          const int16_t t = index_at(i);
          array_put<int16_t>(indexes, i, index_at(j));
          array_put<int16_t>(indexes, j, t);
        }
      }
      const bool left = i > lo + 1;
      const bool right = j < hi - 1;
      if (left && right) {
        if (i - 1 - lo < hi - (j + 1)) {
          sort_index_array(lo, i - 1);
          lo = j + 1;
        } else {
          sort_index_array(j + 1, hi);
          hi = i - 1;
        }
      } else if (left) {
        hi = i - 1;
      } else if (right) {
        lo = j + 1;
      } else {
        return;
      }
    }
  }
};

}  // namespace

int op_array_prune() {
  const InstructionWords<4> w;
  const int32_t mode = word_middle(w[1]);
  const int32_t type = word_type(w[1]);
  // The count or threshold is taken before the read, which may run nested code.
  const ValueCell top = *top_cell();
  pop_cells(1);
  if (!work_buffers_ready()) {
    push_string("", 0);
    return 0;
  }
  const int32_t length = read_single_array(word_kind(w[1]), w[2], w[3]);
  int32_t n = elements_in(length, type);
  char* a = run.buffers.aux_text_buffer;
  if (mode == 0 || mode == 1) {
    // Positions are 16-bit numbers: an array of more elements prunes its
    // first 32767 and leaves the rest.
    if (n > INT16_MAX) n = INT16_MAX;
    char* indexes = run.buffers.text_buffer;
    for (int32_t i = 0; i < n; ++i) array_put<int16_t>(indexes, i, static_cast<int16_t>(i));
    const IndexSort sorter{indexes, a, type, mode == 0};
    sorter.sort_index_array(0, n - 1);
    int32_t keep = cell_int32(&top);
    if (keep < 0) keep = 0;
    with_element_type(type, [&](auto tag) {
      using T = decltype(tag);
      for (int32_t pos = keep; pos < n; ++pos) array_put<T>(a, array_get<int16_t>(indexes, pos), T{});
    });
  } else if (mode == 2) {
    with_element_type(type, [&](auto tag) {
      using T = decltype(tag);
      // Integer elements are compared with the int32 of the cell.
      using Key = std::conditional_t<std::is_integral_v<T>, int32_t, T>;
      Key threshold;
      std::memcpy(&threshold, top.bytes, sizeof threshold);
      for (int32_t i = 0; i < n; ++i) {
        if (static_cast<Key>(array_get<T>(a, i)) < threshold) array_put<T>(a, i, T{});
      }
    });
  }
  push_string(a, length);
  return 0;
}

}  // namespace korv
