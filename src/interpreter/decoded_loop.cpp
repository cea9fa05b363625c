// The dispatch loop over a decoded code (interpreter.h, DecodedCode): the
// run's position and value-stack top are kept in registers, a fetch is one
// load of the position's entry, and one indirect jump on the entry's form
// (vm.h, DecodedForm) goes to the instruction; each form ends with its own
// fetch and jump. The instructions that rule code runs most (set and
// constant loads, set stores, int32 and set arithmetic, int32 and set
// comparisons in their three forms, the truth operators) are done here in
// place, alone or as a pair with the instruction that follows; every other
// opcode goes to its handler in opcode_table, exactly as the fetching loop
// does.
//
// Each instruction done here does what its handler does, step for step:
// the same clamps of the stack index, the same variable-class and reader
// calls in the same order, the same truth bytes and jumps. A pair does
// what its two instructions do one after the other, cell for cell.
// vm.vm_insn, the reader's position and vm.vm_sp are written before every
// handler call, so whatever a handler looks at is as it would be there.
// The set slots of a variable class (4 and 10) look at none of them
// (interpreter.h), so the loads and stores call them with the registers
// as they are. A handler may move the position, the stack and the code
// itself (a nested run loads another unit), so all of them are read again
// after every handler call.
//
// The jumps go through label addresses, the form GCC and clang give for a
// threaded dispatch.
#include <cstdint>
#include <cstring>

#include "interpreter/opcodes.h"
#include "interpreter/operands.h"
#include "interpreter/vm.h"
#include "runtime/dictionary.h"

namespace korv {

namespace {

// The set constants as the loads take them: set_constants[i], the empty
// set outside the table. Read from the table at each load rather than
// held in the loop, so that the loop's own registers (the instruction
// pointer and the stack top above all) stay in registers across the
// variable class's calls.
struct SetConstants {
  const ValueSet* at(int32_t i) const {
    const int32_t count = dictionary.set_constants.count;
    return static_cast<uint32_t>(i) < static_cast<uint32_t>(count > 0 ? count : 0)
               ? &dictionary.set_constants.items[i]
               : &vm.empty_set;
  }
};

inline int32_t read_int32(const ValueCell& c) { return cell_int32(&c); }
// v into bytes 0-3, with bytes 4-15 written back as they were: one store
// as wide as the loads a set store or set operator makes of the cell next,
// so that they take the bytes from it instead of waiting for a narrow
// store to reach the cache.
inline void write_int32(ValueCell& c, int32_t v) {
  uint8_t b[16];
  std::memcpy(b, c.bytes, 16);
  std::memcpy(b, &v, 4);
  std::memcpy(c.bytes, b, 16);
}

// The 32 bytes at src into a new cell: read whole, then written, in the
// pieces and_sets_into uses.
inline void copy_cell_into(uint8_t* dst, const void* src) {
  const uint8_t* x = static_cast<const uint8_t*>(src);
  uint64_t x0, x1, x2, x3;
  std::memcpy(&x0, x, 8);
  std::memcpy(&x1, x + 8, 8);
  std::memcpy(&x2, x + 16, 8);
  std::memcpy(&x3, x + 24, 8);
  std::memcpy(dst, &x0, 8);
  std::memcpy(dst + 8, &x1, 8);
  std::memcpy(dst + 16, &x2, 8);
  std::memcpy(dst + 24, &x3, 8);
}

// Every bit of y is set in x.
inline bool set_has(const ValueCell& x, const ValueCell& y) {
  uint64_t missing = 0;
  for (int w = 0; w < 4; ++w) {
    uint64_t a, b;
    std::memcpy(&a, x.bytes + 8 * w, 8);
    std::memcpy(&b, y.bytes + 8 * w, 8);
    missing |= b & ~a;
  }
  return missing == 0;
}

// target := (target AND NOT mask) OR (value AND mask), the three sets read
// whole before the target is written. The words are held in named values,
// not an array, so that none of them goes through memory on the way.
inline uint64_t word_at(const uint8_t* p, int w) {
  uint64_t v;
  std::memcpy(&v, p + 8 * w, 8);
  return v;
}
inline void store_masked(ValueSet* target, const uint8_t* value, const uint8_t* mask) {
  uint8_t* t = reinterpret_cast<uint8_t*>(target);
  const uint64_t t0 = word_at(t, 0), t1 = word_at(t, 1), t2 = word_at(t, 2), t3 = word_at(t, 3);
  const uint64_t v0 = word_at(value, 0), v1 = word_at(value, 1), v2 = word_at(value, 2),
                 v3 = word_at(value, 3);
  const uint64_t m0 = word_at(mask, 0), m1 = word_at(mask, 1), m2 = word_at(mask, 2),
                 m3 = word_at(mask, 3);
  const uint64_t r0 = (t0 & ~m0) | (v0 & m0), r1 = (t1 & ~m1) | (v1 & m1);
  const uint64_t r2 = (t2 & ~m2) | (v2 & m2), r3 = (t3 & ~m3) | (v3 & m3);
  std::memcpy(t, &r0, 8);
  std::memcpy(t + 8, &r1, 8);
  std::memcpy(t + 16, &r2, 8);
  std::memcpy(t + 24, &r3, 8);
}

enum class Form { push, jump_if_false, jump_if_true };

// The value-stack moves of operands.h on the loop's copy of the top cell.
// The stack top is the one value every instruction both reads and writes,
// so its moves are branches on the rare bound rather than selects, and the
// common step is a single add on the top's chain. The rare side writes the
// machine's copy of the top (which nothing reads before the next sync, so
// it changes nothing), which keeps the compiler from turning the branch
// back into a select. They take and give the top by value: a top whose
// address is taken would be kept in memory, not in a register.
inline int32_t index_of(const ValueCell* top) { return static_cast<int32_t>(top - vm.vm_stack); }
// The cell n below the top; vm_sp is kept within 0 ... 511, so only the
// lower bound needs a test.
inline ValueCell* cell_below(ValueCell* top, int32_t n) {
  if (top >= vm.vm_stack + n) [[likely]] return top - n;
  vm.vm_sp = index_of(top);
  return vm.vm_stack;
}
// The top after a push: the next cell, or the top cell itself on a full
// stack.
inline ValueCell* pushed(ValueCell* top) {
  if (top < vm.vm_stack + (kValueStackCells - 1)) [[likely]] return top + 1;
  vm.vm_sp = index_of(top);
  return top;
}

// Sequential steps keep the position within 0 ... count (an entry's length
// never reaches past the code, and entry count ends the run), so only a
// position from elsewhere, a jump's or a handler's, is checked with this.
inline bool outside_code(const DecodedCode& code, int32_t pos) {
  return static_cast<uint32_t>(pos) > static_cast<uint32_t>(code.count > 0 ? code.count : 0);
}

inline uint8_t truth(bool b) { return b ? TRUTH_TRUE : TRUTH_FALSE; }

}  // namespace

int run_decoded_loop(const DecodedCode& code) {
  const int32_t* words = code.words;
  // The run walks the code with ip, the current instruction's first word;
  // its entry lies to_entries bytes further on (the entries are as long as
  // the words), so a fetch is one load from ip. A position outside the
  // code goes to off_code below with the position in off_pos.
  const int32_t* ip = nullptr;
  uintptr_t to_entries = 0;
  int32_t off_pos = 0;
  SetConstants set_constants;
  // The top cell, &vm_stack[vm_sp].
  ValueCell* top = vm.vm_stack + vm.vm_sp;

  // What the fetching loop and the handlers keep in the machine, written
  // before a handler runs: the current instruction, the position after it
  // (len words on) and the stack top. Nothing else reads them while the
  // loop runs.
#define KORV_SYNC(len)                                         \
  do {                                                         \
    vm.vm_insn = ip;                                           \
    *code.position = static_cast<int32_t>(ip - words) + (len); \
    vm.vm_sp = index_of(top);                                  \
  } while (0)
  // After a handler: the code (a nested run may have made another unit
  // current), the position and the stack top as it left them.
#define KORV_RELOAD()                                                                            \
  do {                                                                                           \
    words = code.words;                                                                          \
    to_entries = reinterpret_cast<uintptr_t>(code.entries) - reinterpret_cast<uintptr_t>(words); \
    top = vm.vm_stack + vm.vm_sp;                                                                \
    const int32_t reloaded_pos = *code.position;                                                 \
    if (outside_code(code, reloaded_pos)) {                                                      \
      off_pos = reloaded_pos;                                                                    \
      goto off_code;                                                                             \
    }                                                                                            \
    ip = words + reloaded_pos;                                                                   \
  } while (0)
  // The settling of a condition (conditions.cpp) of len words: result cell
  // r, truth v. Moves ip on, or to the jump's target, which may leave the
  // code.
#define KORV_SETTLE(form, len, r, v)                                                                       \
  do {                                                                                                     \
    ValueCell* const settled = (r);                                                                        \
    const uint8_t settled_truth = (v);                                                                     \
    const bool jumps = (form) == Form::jump_if_false ? settled_truth == 0                                  \
                                                     : (form) == Form::jump_if_true && settled_truth != 0; \
    if (jumps) {                                                                                           \
      const int32_t target =                                                                               \
          static_cast<int32_t>(static_cast<int64_t>(vm.vm_frame->code_base) + ip[1]);                      \
      const int32_t kept =                                                                                 \
          static_cast<int16_t>(index_of(settled) - static_cast<int16_t>(ip[2]));                           \
      if (static_cast<uint32_t>(kept) < static_cast<uint32_t>(kValueStackCells)) [[likely]] {              \
        top = vm.vm_stack + kept;                                                                          \
      } else {                                                                                             \
        vm.vm_sp = index_of(top);                                                                          \
        top = vm.vm_stack + clamp_stack_index(kept);                                                       \
      }                                                                                                    \
      top->bytes[0] = (form) == Form::jump_if_false ? TRUTH_FALSE : TRUTH_TRUE;                            \
      /* The jump as slot 0 does it: the old position to vm_old_pc. */                                     \
      vm.vm_old_pc = static_cast<int32_t>(ip - words) + (len);                                             \
      if (outside_code(code, target)) {                                                                    \
        off_pos = target;                                                                                  \
        goto off_code;                                                                                     \
      }                                                                                                    \
      ip = words + target;                                                                                 \
    } else {                                                                                               \
      top = settled;                                                                                       \
      top->bytes[0] = settled_truth;                                                                       \
      ip += (len);                                                                                         \
    }                                                                                                      \
  } while (0)

  // The cell a push writes: the top moves up first.
#define KORV_PUSHED() (*(top = pushed(top)))

  // The instructions done in place, each as the block of its plain form.
  // A block reads its operands at ip and moves ip past its instruction; a
  // jump form may leave the code, and then goes to off_code.
#define KORV_INT_ORDER(len, rel, form)     \
  ValueCell* const r = cell_below(top, 1); \
  const int32_t a = read_int32(*r);        \
  const int32_t b = read_int32(*top);      \
  KORV_SETTLE(form, len, r, truth(a rel b));
  // Inclusions: SUPEQ a has every bit of b, SUBEQ b has every bit of a.
#define KORV_SET_INCLUSION(len, form, x, y) \
  ValueCell* const r = cell_below(top, 1);  \
  const ValueCell& a = *r;                  \
  const ValueCell& b = *top;                \
  KORV_SETTLE(form, len, r, truth(set_has(x, y)));
#define KORV_INT_ARITH(expr)                                  \
  ValueCell& a = *cell_below(top, 1);                         \
  const uint32_t x = static_cast<uint32_t>(read_int32(a));    \
  const uint32_t y = static_cast<uint32_t>(read_int32(*top)); \
  write_int32(a, static_cast<int32_t>(expr));                 \
  top = cell_below(top, 1);                                   \
  ip += 1;
#define KORV_SET_ARITH(opr)                               \
  ValueCell& a = *cell_below(top, 1);                     \
  const ValueCell& b = *top;                              \
  for (int i = 0; i < 32; ++i) a.bytes[i] opr b.bytes[i]; \
  top = cell_below(top, 1);                               \
  ip += 1;
#define KORV_TRUTH(r, v) KORV_SETTLE(Form::push, 1, r, v);

#define KORV_DO_PUSH_CONST                                      \
  copy_cell_into(KORV_PUSHED().bytes, set_constants.at(ip[1])); \
  ip += 2;
#define KORV_DO_PUSH_LITERAL                                                 \
  copy_cell_into(KORV_PUSHED().bytes,                                        \
                 decoded_constant_cell(code, static_cast<int16_t>(ip[1]),    \
                                       static_cast<int16_t>(ip[2]))->bytes); \
  ip += 3;
#define KORV_DO_PUSH_SET                                                                         \
  const int32_t handle = mapped_variable(ip[1])->handle;                                         \
  const ValueSet* v = nullptr;                                                                   \
  if (handle != kAbsentHandle) v = vm.vm_code_ops->get_set(handle, static_cast<int16_t>(ip[2])); \
  if (v == nullptr) v = &vm.empty_set;                                                           \
  and_sets_into(KORV_PUSHED().bytes, v, set_constants.at(static_cast<int16_t>(ip[3])));          \
  ip += 4;
#define KORV_DO_STORE_SET_MASKED                                                                   \
  const int32_t handle = unmapped_variable(ip[1])->handle;                                         \
  ValueSet* target = handle == kAbsentHandle                                                       \
                         ? nullptr                                                                 \
                         : vm.vm_code_ops->get_set_for_write(handle, static_cast<int16_t>(ip[2])); \
  if (target != nullptr) store_masked(target, top->bytes, cell_below(top, 1)->bytes);              \
  top = cell_below(top, 2);                                                                        \
  ip += 3;
#define KORV_DO_ADD_INT KORV_INT_ARITH(x + y)
#define KORV_DO_SUB_INT KORV_INT_ARITH(x - y)
#define KORV_DO_MUL_INT KORV_INT_ARITH(x * y)
#define KORV_DO_SET_INTERSECT KORV_SET_ARITH(&=)
#define KORV_DO_SET_UNION KORV_SET_ARITH(|=)
#define KORV_DO_GT_INT KORV_INT_ORDER(1, >, Form::push)
#define KORV_DO_GT_INT_JF KORV_INT_ORDER(3, >, Form::jump_if_false)
#define KORV_DO_GT_INT_JT KORV_INT_ORDER(3, >, Form::jump_if_true)
#define KORV_DO_LT_INT KORV_INT_ORDER(1, <, Form::push)
#define KORV_DO_LT_INT_JF KORV_INT_ORDER(3, <, Form::jump_if_false)
#define KORV_DO_LT_INT_JT KORV_INT_ORDER(3, <, Form::jump_if_true)
#define KORV_DO_GE_INT KORV_INT_ORDER(1, >=, Form::push)
#define KORV_DO_GE_INT_JF KORV_INT_ORDER(3, >=, Form::jump_if_false)
#define KORV_DO_GE_INT_JT KORV_INT_ORDER(3, >=, Form::jump_if_true)
#define KORV_DO_LE_INT KORV_INT_ORDER(1, <=, Form::push)
#define KORV_DO_LE_INT_JF KORV_INT_ORDER(3, <=, Form::jump_if_false)
#define KORV_DO_LE_INT_JT KORV_INT_ORDER(3, <=, Form::jump_if_true)
#define KORV_DO_SET_SUPEQ KORV_SET_INCLUSION(1, Form::push, a, b)
#define KORV_DO_SET_SUPEQ_JF KORV_SET_INCLUSION(3, Form::jump_if_false, a, b)
#define KORV_DO_SET_SUPEQ_JT KORV_SET_INCLUSION(3, Form::jump_if_true, a, b)
#define KORV_DO_SET_SUBEQ KORV_SET_INCLUSION(1, Form::push, b, a)
#define KORV_DO_SET_SUBEQ_JF KORV_SET_INCLUSION(3, Form::jump_if_false, b, a)
#define KORV_DO_SET_SUBEQ_JT KORV_SET_INCLUSION(3, Form::jump_if_true, b, a)
#define KORV_DO_AND                        \
  ValueCell* const r = cell_below(top, 1); \
  KORV_TRUTH(r, static_cast<uint8_t>(r->bytes[0] & top->bytes[0]))
#define KORV_DO_OR                         \
  ValueCell* const r = cell_below(top, 1); \
  KORV_TRUTH(r, static_cast<uint8_t>(r->bytes[0] | top->bytes[0]))
#define KORV_DO_NOT \
  KORV_TRUTH(top, static_cast<uint8_t>(~top->bytes[0]))

  // The fetch: the entry of the instruction at ip, and the jump to its form.
  int32_t entry = 0;
#define KORV_NEXT()                                                                                  \
  do {                                                                                               \
    std::memcpy(&entry, reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(ip) + to_entries), \
                sizeof entry);                                                                       \
    goto* kFormTargets[static_cast<uint8_t>(entry)];                                                 \
  } while (0)

  static const void* const kFormTargets[kDecodedFormCount] = {
      &&form_HANDLER,
#define KORV_PLAIN_TARGET(name) &&form_##name,
      KORV_PLAIN_FORMS(KORV_PLAIN_TARGET)
#undef KORV_PLAIN_TARGET
#define KORV_FUSED_TARGET(a, b) &&form_##a##_THEN_##b,
      KORV_FUSED_FORMS(KORV_FUSED_TARGET)
#undef KORV_FUSED_TARGET
      &&form_OFF_CODE};

  KORV_RELOAD();
  KORV_NEXT();

#define KORV_PLAIN_BLOCK(name) \
  form_##name : {              \
    KORV_DO_##name             \
  }                            \
  KORV_NEXT();
  KORV_PLAIN_FORMS(KORV_PLAIN_BLOCK)
#undef KORV_PLAIN_BLOCK

  // A pair: the first instruction, then the one after it, which begins
  // where the first left ip.
#define KORV_FUSED_BLOCK(a, b) \
  form_##a##_THEN_##b : {      \
    {KORV_DO_##a}              \
    {KORV_DO_##b}              \
  }                            \
  KORV_NEXT();
  KORV_FUSED_FORMS(KORV_FUSED_BLOCK)
#undef KORV_FUSED_BLOCK

form_HANDLER: {
  // Every other opcode, an undefined one and an opcode word outside 0-255,
  // as the fetching loop runs them.
  KORV_SYNC(entry >> 8);
  const uint32_t op = static_cast<uint32_t>(ip[0]);
  const int ended = opcode_table[op < 256u ? op : static_cast<uint32_t>(OP_INVALID)]();
  if (ended != 0) return ended;
  if (code.entries == nullptr) return kFetchThroughReader;
  KORV_RELOAD();
  KORV_NEXT();
}

form_OFF_CODE:
  // The instruction at ip does not end inside the code (or ip is at its
  // end).
  off_pos = static_cast<int32_t>(ip - words);
off_code: {
  // The position lies outside the code, or the instruction there does not
  // end inside it: the fetch gives the off-code instruction and leaves the
  // position where it is.
  vm.vm_insn = off_code_instruction;
  *code.position = off_pos;
  vm.vm_sp = index_of(top);
  if (const int ended = opcode_table[OP_INVALID](); ended != 0) return ended;
  if (code.entries == nullptr) return kFetchThroughReader;
  KORV_RELOAD();
  KORV_NEXT();
}
#undef KORV_NEXT
#undef KORV_SYNC
#undef KORV_RELOAD
#undef KORV_SETTLE
#undef KORV_PUSHED
#undef KORV_INT_ORDER
#undef KORV_SET_INCLUSION
#undef KORV_INT_ARITH
#undef KORV_SET_ARITH
#undef KORV_TRUTH
}

}  // namespace korv
