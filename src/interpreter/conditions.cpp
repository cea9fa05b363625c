// The condition family: comparisons of whole cells, of strings, of 256-bit
// sets, of int32, float and double numbers, the operators on truth bytes,
// and the equality of two trees of the read sequence.
//
// Each instruction is a relation evaluated to an outcome, a result index r
// and a truth byte v, which one of three forms then settles:
//   push           vm_sp := r, byte 0 of cell r := v
//   jump if false  v = 0: the jump (below) with 0x00; otherwise as push
//   jump if true   v != 0: the jump with 0xFF; otherwise as push
// The jump drops every cell above (int16)(r - w2), leaves its truth value
// in byte 0 of that cell (the place of the enclosing expression's result)
// and continues at code_base + w1. Only byte 0 of the result cell is
// written; its other bytes keep a's bytes, or are zero in a new cell.
//
// Operands: a is the cell below the top and b the top cell (strings: the
// string below the top and the top string). r is a's index for the value
// comparisons and AND / OR, the top cell for NOT, and a newly pushed cell
// for the string comparisons and the tree equalities.
//
// No relation checks what the cells hold (a set relation on numbers
// compares their bytes as sets), and none allocates.
#include <cstdint>
#include <cstring>
#include <limits>

#include "forest/relayout.h"
#include "interpreter/conditions.h"
#include "interpreter/opcodes.h"
#include "interpreter/operands.h"

namespace korv {

static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559,
              "the float and double relations assume IEEE single and double");

namespace {

// ---- Outcomes and forms ------------------------------------------------------------

struct Outcome {
  int32_t r;  // the result cell
  uint8_t v;  // its truth byte
};

inline uint8_t truth(bool b) { return b ? TRUTH_TRUE : TRUTH_FALSE; }

enum class Form { push, jump_if_false, jump_if_true };

// The jump forms take the target offset from w1 and the pop count from w2.
template <Form F>
int settle(Outcome o) {
  if constexpr (F != Form::push) {
    const bool jumps = F == Form::jump_if_false ? o.v == 0 : o.v != 0;
    if (jumps) {
      const int32_t target = code_base_target(operand_word(1));
      leave_truth_and_jump(o.r, operand16(2), F == Form::jump_if_false ? TRUTH_FALSE : TRUTH_TRUE,
                           target);
      return 0;
    }
  }
  set_value_top(o.r);
  set_cell_truth(top_cell(), o.v);
  return 0;
}

// ---- Relations on two cells ----------------------------------------------------------

using CellRelation = bool (*)(const ValueCell* a, const ValueCell* b);

// a = the cell below the top, b = the top cell; the result goes to a's cell.
template <CellRelation Rel>
Outcome two_cells() {
  const int32_t r = clamp_stack_index(vm.vm_sp - 1);
  return Outcome{r, truth(Rel(cell_at(r), top_cell()))};
}

bool cells_equal(const ValueCell* a, const ValueCell* b) {
  return std::memcmp(a->bytes, b->bytes, sizeof a->bytes) == 0;
}
bool cells_differ(const ValueCell* a, const ValueCell* b) { return !cells_equal(a, b); }

// Sets, word by word, each test stopping at the first word that decides it.
bool set_has(const ValueSet& x, const ValueSet& y) {  // every bit of y is set in x
  for (int w = 0; w < 8; ++w) {
    if ((y.words[w] & ~x.words[w]) != 0) return false;
  }
  return true;
}
bool set_same(const ValueSet& x, const ValueSet& y) {
  for (int w = 0; w < 8; ++w) {
    if (x.words[w] != y.words[w]) return false;
  }
  return true;
}
bool set_empty(const ValueSet& x) {
  for (int w = 0; w < 8; ++w) {
    if (x.words[w] != 0) return false;
  }
  return true;
}

enum class Inclusion { sup, sub, supeq, subeq };
// Which operand being empty makes a relation false outright.
enum class UnlessEmpty { none, a, b };

template <Inclusion I, bool Negated, UnlessEmpty Z>
bool set_relation(const ValueCell* ca, const ValueCell* cb) {
  const ValueSet a = cell_set(ca);
  const ValueSet b = cell_set(cb);
  if (Z == UnlessEmpty::a && set_empty(a)) return false;
  if (Z == UnlessEmpty::b && set_empty(b)) return false;
  bool holds = false;
  switch (I) {
    case Inclusion::sup: holds = set_has(a, b) && !set_same(a, b); break;
    case Inclusion::sub: holds = set_has(b, a) && !set_same(a, b); break;
    case Inclusion::supeq: holds = set_has(a, b); break;
    case Inclusion::subeq: holds = set_has(b, a); break;
  }
  return holds != Negated;
}

constexpr CellRelation set_sup_nz = set_relation<Inclusion::sup, false, UnlessEmpty::b>;
constexpr CellRelation set_sub_nz = set_relation<Inclusion::sub, false, UnlessEmpty::a>;
constexpr CellRelation set_supeq_nz = set_relation<Inclusion::supeq, false, UnlessEmpty::b>;
constexpr CellRelation set_subeq_nz = set_relation<Inclusion::subeq, false, UnlessEmpty::a>;
constexpr CellRelation set_not_sup_nz = set_relation<Inclusion::sup, true, UnlessEmpty::a>;
constexpr CellRelation set_not_sub_nz = set_relation<Inclusion::sub, true, UnlessEmpty::b>;
constexpr CellRelation set_not_supeq_nz = set_relation<Inclusion::supeq, true, UnlessEmpty::a>;
constexpr CellRelation set_not_subeq_nz = set_relation<Inclusion::subeq, true, UnlessEmpty::b>;
constexpr CellRelation set_sup = set_relation<Inclusion::sup, false, UnlessEmpty::none>;
constexpr CellRelation set_sub = set_relation<Inclusion::sub, false, UnlessEmpty::none>;
constexpr CellRelation set_supeq = set_relation<Inclusion::supeq, false, UnlessEmpty::none>;
constexpr CellRelation set_subeq = set_relation<Inclusion::subeq, false, UnlessEmpty::none>;
constexpr CellRelation set_not_sup = set_relation<Inclusion::sup, true, UnlessEmpty::none>;
constexpr CellRelation set_not_sub = set_relation<Inclusion::sub, true, UnlessEmpty::none>;
constexpr CellRelation set_not_supeq = set_relation<Inclusion::supeq, true, UnlessEmpty::none>;
constexpr CellRelation set_not_subeq = set_relation<Inclusion::subeq, true, UnlessEmpty::none>;

// Numbers. The order relations are exact (a NaN makes each of them false);
// equality allows a difference within the type's epsilon.
enum class Order { gt, lt, ge, le };

template <Order O, typename T>
bool ordered(T a, T b) {
  switch (O) {
    case Order::gt: return a > b;
    case Order::lt: return a < b;
    case Order::ge: return a >= b;
    case Order::le: return a <= b;
  }
  return false;
}

template <Order O>
bool int_order(const ValueCell* a, const ValueCell* b) {
  return ordered<O>(cell_int32(a), cell_int32(b));
}
template <Order O>
bool float_order(const ValueCell* a, const ValueCell* b) {
  return ordered<O>(cell_float(a), cell_float(b));
}
template <Order O>
bool double_order(const ValueCell* a, const ValueCell* b) {
  return ordered<O>(cell_double(a), cell_double(b));
}

// The float difference is rounded to a float before it is widened: the
// bounds then see the difference the float arithmetic gives (1e-38 is a
// subnormal float and must not be flushed to zero).
double float_difference(const ValueCell* a, const ValueCell* b) {
  const float d = cell_float(a) - cell_float(b);
  return static_cast<double>(d);
}
double double_difference(const ValueCell* a, const ValueCell* b) {
  return cell_double(a) - cell_double(b);
}
bool within(double d, const EpsilonPair& e) { return e.low < d && d < e.high; }
bool beyond(double d, const EpsilonPair& e) { return d < e.low || d > e.high; }

bool float_equal(const ValueCell* a, const ValueCell* b) {
  return within(float_difference(a, b), FLOAT_EPSILON);
}
bool float_unequal(const ValueCell* a, const ValueCell* b) {
  return beyond(float_difference(a, b), FLOAT_EPSILON);
}
bool double_equal(const ValueCell* a, const ValueCell* b) {
  return within(double_difference(a, b), DOUBLE_EPSILON);
}
bool double_unequal(const ValueCell* a, const ValueCell* b) {
  return beyond(double_difference(a, b), DOUBLE_EPSILON);
}

constexpr CellRelation int_gt = int_order<Order::gt>;
constexpr CellRelation int_lt = int_order<Order::lt>;
constexpr CellRelation int_ge = int_order<Order::ge>;
constexpr CellRelation int_le = int_order<Order::le>;
constexpr CellRelation float_gt = float_order<Order::gt>;
constexpr CellRelation float_lt = float_order<Order::lt>;
constexpr CellRelation float_ge = float_order<Order::ge>;
constexpr CellRelation float_le = float_order<Order::le>;
constexpr CellRelation double_gt = double_order<Order::gt>;
constexpr CellRelation double_lt = double_order<Order::lt>;
constexpr CellRelation double_ge = double_order<Order::ge>;
constexpr CellRelation double_le = double_order<Order::le>;

// ---- Relations on two strings --------------------------------------------------------

// A string's bytes, kept inside the heap whatever its descriptor says.
struct HeapBytes {
  const unsigned char* bytes;
  int32_t length;
};
HeapBytes heap_bytes(const StringDescriptor& d) {
  const int32_t heap = string_heap_bytes();
  if (heap == 0) return HeapBytes{nullptr, 0};
  const int32_t offset = d.offset < 0 ? 0 : (d.offset > heap ? heap : d.offset);
  int32_t length = d.length < 0 ? 0 : d.length;
  if (length > heap - offset) length = heap - offset;
  return HeapBytes{reinterpret_cast<const unsigned char*>(string_heap()) + offset, length};
}

// Unsigned bytes over the shorter length, the first differing byte deciding;
// when they are all equal the shorter string is the smaller.
int string_order(const HeapBytes& a, const HeapBytes& b) {
  const int32_t n = a.length < b.length ? a.length : b.length;
  if (n > 0) {
    const int c = std::memcmp(a.bytes, b.bytes, static_cast<size_t>(n));
    if (c != 0) return c < 0 ? -1 : 1;
  }
  return a.length < b.length ? -1 : (a.length > b.length ? 1 : 0);
}

using StringRelation = bool (*)(const HeapBytes& a, const HeapBytes& b);

bool strings_equal(const HeapBytes& a, const HeapBytes& b) {
  if (a.length != b.length) return false;
  return a.length == 0 || std::memcmp(a.bytes, b.bytes, static_cast<size_t>(a.length)) == 0;
}
bool strings_differ(const HeapBytes& a, const HeapBytes& b) { return !strings_equal(a, b); }
template <Order O>
bool string_ordered(const HeapBytes& a, const HeapBytes& b) {
  return ordered<O>(string_order(a, b), 0);
}
constexpr StringRelation string_gt = string_ordered<Order::gt>;
constexpr StringRelation string_lt = string_ordered<Order::lt>;
constexpr StringRelation string_ge = string_ordered<Order::ge>;
constexpr StringRelation string_le = string_ordered<Order::le>;

// Pops both strings (the heap fill goes back to a's offset) and pushes the
// result cell. The popped bytes stay where they are until the next push of
// a string, so they are compared after the pops.
template <StringRelation Rel>
Outcome two_strings() {
  const StringDescriptor b = pop_string();
  const StringDescriptor a = pop_string();
  const uint8_t v = truth(Rel(heap_bytes(a), heap_bytes(b)));
  push_cell();
  return Outcome{vm.vm_sp, v};
}

// ---- Truth bytes ----------------------------------------------------------------------

// The operators work bitwise on byte 0 and do not normalise it: NOT of 0x0F
// is 0xF0 (still true), AND of 0x0F and 0xF0 is 0x00 (false).
Outcome truth_not() { return Outcome{vm.vm_sp, static_cast<uint8_t>(~top_cell()->bytes[0])}; }
Outcome truth_and() {
  const int32_t r = clamp_stack_index(vm.vm_sp - 1);
  return Outcome{r, static_cast<uint8_t>(cell_at(r)->bytes[0] & top_cell()->bytes[0])};
}
Outcome truth_or() {
  const int32_t r = clamp_stack_index(vm.vm_sp - 1);
  return Outcome{r, static_cast<uint8_t>(cell_at(r)->bytes[0] | top_cell()->bytes[0])};
}

// ---- Trees of the read sequence --------------------------------------------------------

// The trees that start at the sequence positions of the descriptors named
// by words i and i + 1 (never mapped), compared into a new cell.
Outcome sequence_trees(int i) {
  const int32_t a = unmapped_variable(operand_word(i))->sequence_pos;
  const int32_t b = unmapped_variable(operand_word(i + 1))->sequence_pos;
  const uint8_t v = truth(compare_sequence_trees(a, b) != 0);
  push_cell();
  return Outcome{vm.vm_sp, v};
}

}  // namespace

// ---- The handlers ----------------------------------------------------------------------

#define KORV_PUSH_FORM(name, outcome) \
  int op_##name() { return settle<Form::push>(outcome); }
#define KORV_JF_FORM(name, outcome) \
  int op_##name##_jf() { return settle<Form::jump_if_false>(outcome); }
#define KORV_JT_FORM(name, outcome) \
  int op_##name##_jt() { return settle<Form::jump_if_true>(outcome); }
#define KORV_THREE_FORMS(name, outcome) \
  KORV_PUSH_FORM(name, outcome)         \
  KORV_JF_FORM(name, outcome)           \
  KORV_JT_FORM(name, outcome)

KORV_THREE_FORMS(eq_cell, two_cells<cells_equal>())
KORV_THREE_FORMS(ne_cell, two_cells<cells_differ>())

KORV_THREE_FORMS(eq_str, two_strings<strings_equal>())
KORV_THREE_FORMS(ne_str, two_strings<strings_differ>())
KORV_THREE_FORMS(gt_str, two_strings<string_gt>())
KORV_THREE_FORMS(lt_str, two_strings<string_lt>())
KORV_THREE_FORMS(ge_str, two_strings<string_ge>())
KORV_THREE_FORMS(le_str, two_strings<string_le>())

KORV_THREE_FORMS(set_sup_nz, two_cells<set_sup_nz>())
KORV_THREE_FORMS(set_sub_nz, two_cells<set_sub_nz>())
KORV_THREE_FORMS(set_supeq_nz, two_cells<set_supeq_nz>())
KORV_THREE_FORMS(set_subeq_nz, two_cells<set_subeq_nz>())
KORV_THREE_FORMS(set_not_sup_nz, two_cells<set_not_sup_nz>())
KORV_THREE_FORMS(set_not_sub_nz, two_cells<set_not_sub_nz>())
KORV_THREE_FORMS(set_not_supeq_nz, two_cells<set_not_supeq_nz>())
KORV_THREE_FORMS(set_not_subeq_nz, two_cells<set_not_subeq_nz>())
KORV_THREE_FORMS(set_sup, two_cells<set_sup>())
KORV_THREE_FORMS(set_sub, two_cells<set_sub>())
KORV_THREE_FORMS(set_supeq, two_cells<set_supeq>())
KORV_THREE_FORMS(set_subeq, two_cells<set_subeq>())
KORV_THREE_FORMS(set_not_sup, two_cells<set_not_sup>())
KORV_THREE_FORMS(set_not_sub, two_cells<set_not_sub>())
KORV_THREE_FORMS(set_not_supeq, two_cells<set_not_supeq>())
KORV_THREE_FORMS(set_not_subeq, two_cells<set_not_subeq>())

KORV_THREE_FORMS(gt_int, two_cells<int_gt>())
KORV_THREE_FORMS(lt_int, two_cells<int_lt>())
KORV_THREE_FORMS(ge_int, two_cells<int_ge>())
KORV_THREE_FORMS(le_int, two_cells<int_le>())

KORV_THREE_FORMS(eq_float, two_cells<float_equal>())
KORV_THREE_FORMS(ne_float, two_cells<float_unequal>())
KORV_THREE_FORMS(gt_float, two_cells<float_gt>())
KORV_THREE_FORMS(lt_float, two_cells<float_lt>())
KORV_THREE_FORMS(ge_float, two_cells<float_ge>())
KORV_THREE_FORMS(le_float, two_cells<float_le>())

KORV_THREE_FORMS(eq_double, two_cells<double_equal>())
KORV_THREE_FORMS(ne_double, two_cells<double_unequal>())
KORV_THREE_FORMS(gt_double, two_cells<double_gt>())
KORV_THREE_FORMS(lt_double, two_cells<double_lt>())
KORV_THREE_FORMS(ge_double, two_cells<double_ge>())
KORV_THREE_FORMS(le_double, two_cells<double_le>())

// (not, and, or are operator words to the preprocessor, so these are
// spelled out.) AND has no jump-if-false form and OR no jump-if-true form.
int op_not() { return settle<Form::push>(truth_not()); }
int op_not_jf() { return settle<Form::jump_if_false>(truth_not()); }
int op_not_jt() { return settle<Form::jump_if_true>(truth_not()); }
int op_and() { return settle<Form::push>(truth_and()); }
int op_and_jt() { return settle<Form::jump_if_true>(truth_and()); }
int op_or() { return settle<Form::push>(truth_or()); }
int op_or_jf() { return settle<Form::jump_if_false>(truth_or()); }

// The push form names its variables in w1 and w2; the jump forms take w1
// and w2 for the jump and name the variables in w3 and w4.
KORV_PUSH_FORM(seq_eq, sequence_trees(1))
KORV_JF_FORM(seq_eq, sequence_trees(3))
KORV_JT_FORM(seq_eq, sequence_trees(3))

#undef KORV_THREE_FORMS
#undef KORV_JT_FORM
#undef KORV_JF_FORM
#undef KORV_PUSH_FORM

}  // namespace korv
