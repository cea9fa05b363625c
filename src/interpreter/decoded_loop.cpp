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

// The set constants as the loads take them: set_constants[i], the empty
// set outside the table. Held for the loop, since nothing it calls out to
// between two handlers (a variable class's set slots) changes the table.
struct SetConstants {
  const ValueSet* items;
  uint32_t count;
  void load() {
    items = dictionary.set_constants.items;
    count = dictionary.set_constants.count > 0 ? static_cast<uint32_t>(dictionary.set_constants.count) : 0u;
  }
  const ValueSet* at(int32_t i) const {
    return static_cast<uint32_t>(i) < count ? &items[i] : &vm.empty_set;
  }
};

inline int32_t read_int32(const ValueCell& c) { return cell_int32(&c); }
inline void write_int32(ValueCell& c, int32_t v) { set_cell_int32(&c, v); }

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

enum class Form { push, jump_if_false, jump_if_true };

}  // namespace

int run_decoded_loop(const DecodedCode& code) {
  ValueCell* const stack = vm.vm_stack;
  const int32_t* words = code.words;
  const int32_t* entries = code.entries;
  // Sequential steps keep the position within 0 ... count (an entry's
  // length never reaches past the code, and entry count ends the run), so
  // only a position from elsewhere, a jump's or a handler's, is checked;
  // one outside the code goes to off_code below.
  auto outside = [&](int32_t pos) {
    return static_cast<uint32_t>(pos) > static_cast<uint32_t>(code.count > 0 ? code.count : 0);
  };
  SetConstants set_constants;
  set_constants.load();
  int32_t pc = *code.position;
  // vm_sp is kept within 0 ... 511 by every helper, so sp - n (n >= 0) only
  // needs its lower bound.
  int32_t sp = vm.vm_sp;

  // The value-stack moves of operands.h on the register copy of vm_sp.
  // The stack top is the one value every instruction both reads and
  // writes, so its moves are branches on the rare bound rather than
  // selects, and the common step is a single add on the top's chain. The
  // rare side writes the machine's copy of the top (which nothing reads
  // before the next sync, so it changes nothing), which keeps the
  // compiler from turning the branch back into a select.
  auto below = [&](int32_t n) {
    if (sp >= n) [[likely]] return sp - n;
    vm.vm_sp = sp;
    return 0;
  };
  auto drop = [&](int32_t n) { sp = below(n); };
  auto push_slot = [&]() -> ValueCell& {
    if (sp < kValueStackCells - 1) [[likely]] {
      ++sp;
    } else {
      vm.vm_sp = sp;
    }
    return stack[sp];
  };
  // What the fetching loop and the handlers keep in the machine, written
  // before anything outside this loop (a variable class, a handler) runs:
  // the current instruction, the position after it and the stack top.
  // Nothing else reads them while the loop runs.
  const int32_t* insn = nullptr;
  auto sync = [&]() {
    vm.vm_insn = insn;
    *code.position = pc;
    vm.vm_sp = sp;
  };
  // After a handler: the code (a nested run may have made another unit
  // current), the position and the stack top as it left them.
  auto reload = [&]() {
    set_constants.load();
    words = code.words;
    entries = code.entries;
    pc = *code.position;
    sp = vm.vm_sp;
  };
  // The settling of a condition (conditions.cpp): result cell r, truth v.
  // True when the jump leaves the code.
  auto settle = [&](Form form, int32_t r, uint8_t v) {
    const bool jumps = form == Form::jump_if_false ? v == 0 : form == Form::jump_if_true && v != 0;
    if (jumps) {
      const int32_t target =
          static_cast<int32_t>(static_cast<int64_t>(vm.vm_frame->code_base) + insn[1]);
      const int32_t top = static_cast<int16_t>(r - static_cast<int16_t>(insn[2]));
      if (static_cast<uint32_t>(top) < static_cast<uint32_t>(kValueStackCells)) [[likely]] {
        sp = top;
      } else {
        vm.vm_sp = sp;
        sp = clamp_stack_index(top);
      }
      stack[sp].bytes[0] = form == Form::jump_if_false ? TRUTH_FALSE : TRUTH_TRUE;
      // The jump as slot 0 does it: the old position to vm_old_pc.
      vm.vm_old_pc = pc;
      pc = target;
      return outside(pc);
    }
    sp = r;
    stack[sp].bytes[0] = v;
    return false;
  };
  auto truth = [](bool b) { return b ? TRUTH_TRUE : TRUTH_FALSE; };

#define KORV_SETTLE(form, r, v)         \
  if (settle(form, r, v)) goto off_code; \
  continue;

#define KORV_INT_ORDER(OP, len, rel, form)      \
  case OP: {                                    \
    pc += len;                                  \
    const int32_t r = below(1);                 \
    const int32_t a = read_int32(stack[r]);     \
    const int32_t b = read_int32(stack[sp]);    \
    KORV_SETTLE(form, r, truth(a rel b))        \
  }
#define KORV_INT_ORDER_ALL(NAME, rel)                            \
  KORV_INT_ORDER(OP_##NAME, 1, rel, Form::push)                  \
  KORV_INT_ORDER(OP_##NAME##_JF, 3, rel, Form::jump_if_false)    \
  KORV_INT_ORDER(OP_##NAME##_JT, 3, rel, Form::jump_if_true)

// Inclusions: SUPEQ a has every bit of b, SUBEQ b has every bit of a.
#define KORV_SET_INCLUSION(OP, len, form, x, y)    \
  case OP: {                                       \
    pc += len;                                     \
    const int32_t r = below(1);                    \
    const ValueCell& a = stack[r];                 \
    const ValueCell& b = stack[sp];                \
    KORV_SETTLE(form, r, truth(set_has(x, y)))     \
  }

#define KORV_INT_ARITH(OP, expr)                                      \
  case OP: {                                                          \
    pc += 1;                                                          \
    ValueCell& a = stack[below(1)];                                   \
    const uint32_t x = static_cast<uint32_t>(read_int32(a));          \
    const uint32_t y = static_cast<uint32_t>(read_int32(stack[sp]));  \
    write_int32(a, static_cast<int32_t>(expr));                       \
    drop(1);                                                          \
    continue;                                                         \
  }
#define KORV_SET_ARITH(OP, opr)                                       \
  case OP: {                                                          \
    pc += 1;                                                          \
    ValueCell& a = stack[below(1)];                                   \
    const ValueCell& b = stack[sp];                                   \
    for (int i = 0; i < 32; ++i) a.bytes[i] opr b.bytes[i];           \
    drop(1);                                                          \
    continue;                                                         \
  }

  if (outside(pc)) goto off_code;
  for (;;) {
    {
      const int32_t entry = entries[pc];
      insn = words + pc;
      switch (static_cast<uint8_t>(entry)) {
        case OP_PUSH_CONST: {
          pc += 2;
          const ValueSet* set = set_constants.at(insn[1]);
          copy_cell_into(push_slot().bytes, set);
          continue;
        }
        case OP_PUSH_LITERAL: {
          pc += 3;
          const ValueCell* c = decoded_constant_cell(code, static_cast<int16_t>(insn[1]),
                                                     static_cast<int16_t>(insn[2]));
          copy_cell_into(push_slot().bytes, c->bytes);
          continue;
        }
        case OP_PUSH_SET: {
          pc += 4;
          sync();
          const int32_t handle = mapped_variable(insn[1])->handle;
          const ValueSet* v = nullptr;
          if (handle != kAbsentHandle) {
            v = vm.vm_code_ops->get_set(handle, static_cast<int16_t>(insn[2]));
          }
          if (v == nullptr) v = &vm.empty_set;
          and_sets_into(push_slot().bytes, v, set_constants.at(static_cast<int16_t>(insn[3])));
          continue;
        }
        case OP_STORE_SET_MASKED: {
          pc += 3;
          sync();
          const int32_t handle = unmapped_variable(insn[1])->handle;
          ValueSet* target =
              handle == kAbsentHandle
                  ? nullptr
                  : vm.vm_code_ops->get_set_for_write(handle, static_cast<int16_t>(insn[2]));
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
          pc += 1;
          const int32_t r = below(1);
          KORV_SETTLE(Form::push, r, static_cast<uint8_t>(stack[r].bytes[0] & stack[sp].bytes[0]))
        }
        case OP_OR: {
          pc += 1;
          const int32_t r = below(1);
          KORV_SETTLE(Form::push, r, static_cast<uint8_t>(stack[r].bytes[0] | stack[sp].bytes[0]))
        }
        case OP_NOT: {
          pc += 1;
          KORV_SETTLE(Form::push, sp, static_cast<uint8_t>(~stack[sp].bytes[0]))
        }
        case OP_INVALID:
        default: {
          // Every other opcode, an undefined one and an instruction that
          // does not end inside the code, as the fetching loop runs them.
          if (entry == kOffCodeEntry) {
            insn = off_code_instruction;
          } else {
            pc += entry >> 8;
          }
          sync();
          const int ended = opcode_table[static_cast<uint8_t>(entry)]();
          if (ended != 0) return ended;
          if (code.entries == nullptr) return kFetchThroughReader;
          reload();
          if (outside(pc)) goto off_code;
          continue;
        }
      }
    }
  off_code:
    // The position lies outside the code: the fetch gives the off-code
    // instruction and leaves the position where it is.
    insn = off_code_instruction;
    sync();
    if (const int ended = opcode_table[OP_INVALID](); ended != 0) return ended;
    if (code.entries == nullptr) return kFetchThroughReader;
    reload();
    if (outside(pc)) goto off_code;
  }
#undef KORV_SETTLE
#undef KORV_INT_ORDER
#undef KORV_INT_ORDER_ALL
#undef KORV_SET_INCLUSION
#undef KORV_INT_ARITH
#undef KORV_SET_ARITH
}

}  // namespace korv
