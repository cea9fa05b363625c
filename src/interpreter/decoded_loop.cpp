// The dispatch loop over a decoded code (interpreter.h, DecodedCode): the
// run's position and value-stack top are kept in registers, a fetch is one
// load of the position's entry, and one switch on the opcode (a single
// indirect jump) goes to the instruction. The instructions that rule code
// runs most (set and constant loads, set stores, int32 and set arithmetic,
// int32 and set comparisons in their three forms, the truth operators) are
// done here in place; every other opcode goes to its handler in
// opcode_table, exactly as the fetching loop does.
//
// Each instruction done here does what its handler does, step for step:
// the same clamps of the stack index, the same variable-class and reader
// calls in the same order, the same truth bytes and jumps. vm.vm_insn, the
// reader's position and vm.vm_sp are written before every call out of the
// loop, so whatever a variable class or a handler called from here looks
// at is as it would be there. A handler may move the
// position, the stack and the code itself (a nested run loads another
// unit), so all of them are read again after every handler call.
#include <cstdint>
#include <cstring>

#include "interpreter/opcodes.h"
#include "interpreter/operands.h"
#include "interpreter/vm.h"
#include "runtime/dictionary.h"

namespace korv {

namespace {

// set_constants[i]; the empty set outside the table (as the loads take it).
inline const ValueSet* loop_set_constant(int64_t i) {
  const AreaTable<ValueSet>& t = dictionary.set_constants;
  return static_cast<uint64_t>(i) < static_cast<uint64_t>(t.count < 0 ? 0 : t.count) ? &t.items[i]
                                                                                      : &vm.empty_set;
}


inline int32_t read_int32(const ValueCell& c) { return cell_int32(&c); }
inline void write_int32(ValueCell& c, int32_t v) { set_cell_int32(&c, v); }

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

enum class Form { push, jump_if_false, jump_if_true };

}  // namespace

int run_decoded_loop(const DecodedCode& code) {
  const CodeOps* const ops = vm.vm_code_ops;
  ValueCell* const stack = vm.vm_stack;  // a fixed address: no register is spent on it
  const int32_t* words;
  const int32_t* entries;
  uint32_t count;
  // Sequential steps keep the position within 0 ... count (an entry's
  // length never reaches past the code, and entry count ends the run), so
  // only a position from elsewhere, a jump's or a handler's, is checked:
  // one outside the code is moved to entry count's place in a local copy
  // of the fetch, while pc keeps it for the reader.
  auto load_code = [&]() {
    words = code.words;
    entries = code.entries;
    count = code.count > 0 ? static_cast<uint32_t>(code.count) : 0u;
  };
  load_code();
  int32_t* const position = code.position;
  int32_t pc = *position;
  // Where the next entry is read: pc, or entry count's place when a jump
  // or a handler left pc outside the code.
  int32_t at = static_cast<uint32_t>(pc) <= count ? pc : static_cast<int32_t>(count);
  // vm_sp is kept within 0 ... 511 by every helper, so sp - n (n >= 0) only
  // needs its lower bound.
  int32_t sp = vm.vm_sp;

  // The value-stack moves of operands.h on the register copy of vm_sp.
  auto clamp = [](int32_t i) { return clamp_stack_index(i); };
  auto below = [&](int32_t n) { return sp - n < 0 ? 0 : sp - n; };
  auto set_top = [&](int32_t i) { sp = clamp(i); };
  auto drop = [&](int32_t n) { sp = below(n); };
  auto push_slot = [&]() -> ValueCell& {
    if (sp < kValueStackCells - 1) ++sp;
    return stack[sp];
  };
  // What the fetching loop and the handlers keep in the machine, written
  // before anything outside this loop (a variable class, a handler) runs:
  // the current instruction, the position after it and the stack top.
  // Nothing else reads them while the loop runs.
  const int32_t* insn = nullptr;
  auto sync = [&]() {
    vm.vm_insn = insn;
    *position = pc;
    vm.vm_sp = sp;
  };
  auto push_and = [&](const ValueSet* v, const ValueSet* m) {
    and_sets_into(push_slot().bytes, v, m);
  };
  // The settling of a condition (conditions.cpp): result cell r, truth v.
  auto settle = [&](Form form, const int32_t* insn, int32_t r, uint8_t v) {
    const bool jumps = form == Form::jump_if_false ? v == 0 : form == Form::jump_if_true && v != 0;
    if (jumps) {
      const int32_t target =
          static_cast<int32_t>(static_cast<int64_t>(vm.vm_frame->code_base) + insn[1]);
      set_top(static_cast<int16_t>(r - static_cast<int16_t>(insn[2])));
      stack[sp].bytes[0] = form == Form::jump_if_false ? TRUTH_FALSE : TRUTH_TRUE;
      // The jump as slot 0 does it: the old position to vm_old_pc.
      vm.vm_old_pc = pc;
      pc = target;
      at = static_cast<uint32_t>(pc) <= count ? pc : static_cast<int32_t>(count);
      return;
    }
    set_top(r);
    stack[sp].bytes[0] = v;
  };
  auto truth = [](bool b) { return b ? TRUTH_TRUE : TRUTH_FALSE; };

#define KORV_INT_ORDER(OP, rel, form)                                                  \
  case OP: {                                                                           \
    at = pc += 3;                                                                           \
    const int32_t r = below(1);                                                   \
    const int32_t a = read_int32(stack[r]);                                            \
    const int32_t b = read_int32(stack[sp]);                                           \
    settle(form, insn, r, truth(a rel b));                                             \
    continue;                                                                          \
  }
#define KORV_INT_ORDER_PUSH(OP, rel)                                                   \
  case OP: {                                                                           \
    at = pc += 1;                                                                           \
    const int32_t r = below(1);                                                   \
    const int32_t a = read_int32(stack[r]);                                            \
    const int32_t b = read_int32(stack[sp]);                                           \
    settle(Form::push, insn, r, truth(a rel b));                                       \
    continue;                                                                          \
  }
#define KORV_INT_ORDER_ALL(NAME, rel)                  \
  KORV_INT_ORDER_PUSH(OP_##NAME, rel)                  \
  KORV_INT_ORDER(OP_##NAME##_JF, rel, Form::jump_if_false) \
  KORV_INT_ORDER(OP_##NAME##_JT, rel, Form::jump_if_true)

// Inclusions: SUPEQ a has every bit of b, SUBEQ b has every bit of a.
#define KORV_SET_INCLUSION(OP, len, form, x, y) \
  case OP: {                                    \
    at = pc += len;                                  \
    const int32_t r = below(1);            \
    const ValueCell& a = stack[r];              \
    const ValueCell& b = stack[sp];             \
    settle(form, insn, r, truth(set_has(x, y))); \
    continue;                                   \
  }

#define KORV_INT_ARITH(OP, expr)                                              \
  case OP: {                                                                  \
    at = pc += 1;                                                                  \
    ValueCell& a = stack[below(1)];                                      \
    const uint32_t x = static_cast<uint32_t>(read_int32(a));                  \
    const uint32_t y = static_cast<uint32_t>(read_int32(stack[sp]));          \
    write_int32(a, static_cast<int32_t>(expr));                               \
    drop(1);                                                          \
    continue;                                                                 \
  }
#define KORV_SET_ARITH(OP, opr)                                               \
  case OP: {                                                                  \
    at = pc += 1;                                                                  \
    ValueCell& a = stack[below(1)];                                      \
    const ValueCell& b = stack[sp];                                           \
    for (int i = 0; i < 32; ++i) a.bytes[i] opr b.bytes[i];                   \
    drop(1);                                                          \
    continue;                                                                 \
  }

  for (;;) {
    const int32_t entry = entries[at];
    insn = words + at;
    switch (static_cast<uint8_t>(entry)) {
      case OP_PUSH_CONST: {
        at = pc += 2;
        uint64_t r[4];
        std::memcpy(r, loop_set_constant(insn[1]), sizeof r);
        std::memcpy(push_slot().bytes, r, sizeof r);
        continue;
      }
      case OP_PUSH_LITERAL: {
        at = pc += 3;
        const ValueCell* c =
            decoded_constant_cell(code, static_cast<int16_t>(insn[1]), static_cast<int16_t>(insn[2]));
        uint64_t r[4];
        std::memcpy(r, c->bytes, sizeof r);
        std::memcpy(push_slot().bytes, r, sizeof r);
        continue;
      }
      case OP_PUSH_SET: {
        at = pc += 4;
        sync();
        const int32_t handle = mapped_variable(insn[1])->handle;
        const ValueSet* v = nullptr;
        if (handle != kAbsentHandle) v = ops->get_set(handle, static_cast<int16_t>(insn[2]));
        if (v == nullptr) v = &vm.empty_set;
        push_and(v, loop_set_constant(static_cast<int16_t>(insn[3])));
        continue;
      }
      case OP_STORE_SET_MASKED: {
        at = pc += 3;
        sync();
        const int32_t handle = unmapped_variable(insn[1])->handle;
        ValueSet* target = handle == kAbsentHandle
                               ? nullptr
                               : ops->get_set_for_write(handle, static_cast<int16_t>(insn[2]));
        if (target != nullptr) {
          const uint8_t* v = stack[sp].bytes;
          const uint8_t* m = stack[below(1)].bytes;
          uint8_t* t = reinterpret_cast<uint8_t*>(target);
          uint64_t r[4];
          for (int i = 0; i < 4; ++i) {
            uint64_t tv, vv, mv;
            std::memcpy(&tv, t + 8 * i, 8);
            std::memcpy(&vv, v + 8 * i, 8);
            std::memcpy(&mv, m + 8 * i, 8);
            r[i] = (tv & ~mv) | (vv & mv);
          }
          std::memcpy(t, r, sizeof r);
        }
        drop(2);
        continue;
      }
      KORV_INT_ARITH(OP_ADD_INT, x + y)
      KORV_INT_ARITH(OP_SUB_INT, x - y)
      KORV_INT_ARITH(OP_MUL_INT, x * y)
      KORV_SET_ARITH(OP_SET_INTERSECT, &=)
      KORV_SET_ARITH(OP_SET_UNION, |=)
      KORV_INT_ORDER_ALL(GT_INT, >)
      KORV_INT_ORDER_ALL(LT_INT, <)
      KORV_INT_ORDER_ALL(GE_INT, >=)
      KORV_INT_ORDER_ALL(LE_INT, <=)
      KORV_SET_INCLUSION(OP_SET_SUPEQ, 1, Form::push, a, b)
      KORV_SET_INCLUSION(OP_SET_SUPEQ_JF, 3, Form::jump_if_false, a, b)
      KORV_SET_INCLUSION(OP_SET_SUPEQ_JT, 3, Form::jump_if_true, a, b)
      KORV_SET_INCLUSION(OP_SET_SUBEQ, 1, Form::push, b, a)
      KORV_SET_INCLUSION(OP_SET_SUBEQ_JF, 3, Form::jump_if_false, b, a)
      KORV_SET_INCLUSION(OP_SET_SUBEQ_JT, 3, Form::jump_if_true, b, a)
      case OP_AND: {
        at = pc += 1;
        const int32_t r = below(1);
        settle(Form::push, insn, r, static_cast<uint8_t>(stack[r].bytes[0] & stack[sp].bytes[0]));
        continue;
      }
      case OP_OR: {
        at = pc += 1;
        const int32_t r = below(1);
        settle(Form::push, insn, r, static_cast<uint8_t>(stack[r].bytes[0] | stack[sp].bytes[0]));
        continue;
      }
      case OP_NOT: {
        at = pc += 1;
        settle(Form::push, insn, sp, static_cast<uint8_t>(~stack[sp].bytes[0]));
        continue;
      }
      case OP_INVALID:
      default: {
        // Every other opcode, an undefined one and the end of the code, as
        // the fetching loop runs them.
        if (entry == kOffCodeEntry) {
          insn = off_code_instruction;
        } else {
          pc += entry >> 8;
        }
        sync();
        const int ended = opcode_table[static_cast<uint8_t>(entry)]();
        if (ended != 0) return ended;
        if (code.entries == nullptr) return kFetchThroughReader;
        load_code();
        pc = *position;
        at = static_cast<uint32_t>(pc) <= count ? pc : static_cast<int32_t>(count);
        sp = vm.vm_sp;
        continue;
      }
    }
  }
#undef KORV_INT_ORDER
#undef KORV_INT_ORDER_PUSH
#undef KORV_INT_ORDER_ALL
#undef KORV_SET_INCLUSION
#undef KORV_INT_ARITH
#undef KORV_SET_ARITH
}

}  // namespace korv
