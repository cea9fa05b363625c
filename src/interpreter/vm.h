// The machine's state: the value stack, the string stack over the string
// heap, the current run's frame, program and table, the parameter map, the
// sub-call registers, the operand scratch words and top_frame. One static
// instance, `vm`, shared by every run; re-entry saves and restores around
// itself (interpreter.h). Handler families reach it through the helpers of
// operands.h rather than indexing it themselves.
#pragma once

#include <cstdint>

#include "interpreter/interpreter.h"

namespace korv {

inline constexpr int32_t kValueStackCells = 512;   // cell 0 is never pushed into
inline constexpr int32_t kStringStackEntries = 32; // descriptor 0 is never pushed into
inline constexpr int32_t kParamMapEntries = 258;
inline constexpr int32_t kOperandScratchWords = 40;
inline constexpr int32_t kRewriteRequestParams = 16;

// Sub-call modes: how OP_RETURN_SUB ends the call.
inline constexpr uint8_t CALL_MODE_PLAIN = 0;
inline constexpr uint8_t CALL_MODE_JF = 1;  // jump when the sub's result is false
inline constexpr uint8_t CALL_MODE_JT = 2;  // jump when it is true

// The registers of the one pending sub call of a run level.
struct SubCallRegisters {
  int32_t vm_saved_pc = 0;       // the return position
  int32_t call_return_base = 0;  // the caller's code base, given back at the return
  uint8_t call_mode = CALL_MODE_PLAIN;
  int32_t call_jump_offset = 0;  // from the caller's code base; a whole word
  int16_t call_pop_count = 0;
  // A call is pending: set by the call, cleared by its return. A return
  // with none pending would go back to a position no call saved (at worst
  // the return itself, for ever), so it ends the run as an undefined
  // opcode does.
  uint8_t call_pending = 0;
};

struct VmState {
  // Value stack: vm_sp is the index of the top cell (0: empty); a push
  // increments it first. Every helper keeps it within 0 ... 511.
  ValueCell vm_stack[kValueStackCells];
  int32_t vm_sp = 0;
  // String stack: vm_str_top is the index of the top descriptor (0: empty);
  // vm_str_used is the fill of the heap in bytes. Strings lie in the heap in
  // stack order, each directly after the one below it.
  StringDescriptor vm_str_desc[kStringStackEntries];
  int32_t vm_str_top = 0;
  int32_t vm_str_used = 0;

  const int32_t* vm_insn = nullptr;  // the current instruction (set by the dispatch loop)
  RunFrame* vm_frame = nullptr;
  VarDesc* vm_program = nullptr;
  int32_t vm_program_count = 0;
  const CodeOps* vm_code_ops = nullptr;

  // Parameter mapping: while vm_param_mapped is set, the variable operand w
  // of a load names descriptor param_map[w].
  uint8_t vm_param_mapped = 0;
  int16_t param_map[kParamMapEntries] = {};

  SubCallRegisters sub;
  int32_t vm_old_pc = 0;   // receives the discarded position of a jump or run start
  int32_t vm_cur_len = 0;  // byte length of the text last read into text_buffer
  int32_t operand_scratch[kOperandScratchWords] = {};

  // The frame of top-level runs (analysis and generation engines, the
  // generation dictionary search, the rule-list runners). At start-up every
  // field is 0 except saved_sp, which is 1.
  RunFrame top_frame{0, 0, 0, 0, 1};
  // Written by the tree rewrite; entry 0 is the default parameter of
  // OP_HOST_REQUEST.
  int16_t rewrite_request_param[kRewriteRequestParams] = {};

  // The empty set that absent values read as, and a scratch set that writes
  // to absent variables go to.
  ValueSet empty_set = {};
  ValueSet discard_set = {};
  // The descriptor that a variable operand outside the program names.
  VarDesc absent_desc = {kAbsentHandle, 0, 0};
};
extern VmState vm;

// Brings the machine back to its start-up state (the string heap itself is
// start-up's, in run.buffers).
void reset_interpreter();

// What suspend_run keeps: the suspended run's whole context.
struct RunContext {
  VarDesc* program;
  int32_t program_count;
  RunFrame* frame;
  RunFrame frame_contents;
  RunFrame top_frame_contents;
  const CodeOps* ops;
  const int32_t* insn;
  SubCallRegisters sub;
  int32_t reader_pos;
  uint8_t param_mapped;
  int16_t param_map[kParamMapEntries];
  int32_t sp, str_top, str_used;
  int32_t operand_scratch[kOperandScratchWords];
};

// ---- Forms of decoded entries -------------------------------------------------------
//
// The form of an entry (interpreter.h, DecodedCode) says how the dispatch
// loop over decoded code runs the instruction at its position:
//   FORM_HANDLER        through the opcode's handler in opcode_table, as
//                       the fetching loop does (every opcode not below, an
//                       undefined one, an opcode word outside 0-255);
//   FORM_<opcode>       in place, exactly as the opcode's handler does;
//   FORM_<a>_THEN_<b>   instruction a in place, and then, without a fetch
//                       in between, the instruction b that directly follows
//                       it, also in place: what the two plain forms do one
//                       after the other. Only a's entry has this form; b's
//                       position keeps its own entry, so a jump to it runs
//                       b alone. A pair is formed only where b ends inside
//                       the code;
//   FORM_OFF_CODE       the instruction does not end inside the code (the
//                       off-code instruction, the position left as it is).
// The plain in-place opcodes:
#define KORV_PLAIN_FORMS(F)                                                                     \
  F(PUSH_CONST) F(PUSH_LITERAL) F(PUSH_SET) F(STORE_SET_MASKED) F(ADD_INT) F(SUB_INT) F(MUL_INT) \
  F(SET_INTERSECT) F(SET_UNION) F(GT_INT) F(GT_INT_JF) F(GT_INT_JT) F(LT_INT) F(LT_INT_JF)      \
  F(LT_INT_JT) F(GE_INT) F(GE_INT_JF) F(GE_INT_JT) F(LE_INT) F(LE_INT_JF) F(LE_INT_JT)          \
  F(SET_SUPEQ) F(SET_SUPEQ_JF) F(SET_SUPEQ_JT) F(SET_SUBEQ) F(SET_SUBEQ_JF) F(SET_SUBEQ_JT)     \
  F(AND) F(OR) F(NOT)
// The pairs: the loads that open an expression or a masked store (the
// mask, then the value), and a literal operand with its operator.
#define KORV_FUSED_FORMS(G)                                                               \
  G(PUSH_CONST, PUSH_SET) G(PUSH_SET, PUSH_SET) G(PUSH_SET, PUSH_LITERAL)                 \
  G(PUSH_SET, SET_UNION) G(PUSH_SET, SET_INTERSECT) G(PUSH_LITERAL, ADD_INT)              \
  G(PUSH_LITERAL, SUB_INT) G(PUSH_LITERAL, MUL_INT)

enum DecodedForm : uint8_t {
  FORM_HANDLER,
#define KORV_FORM_NAME(name) FORM_##name,
  KORV_PLAIN_FORMS(KORV_FORM_NAME)
#undef KORV_FORM_NAME
#define KORV_FUSED_NAME(a, b) FORM_##a##_THEN_##b,
  KORV_FUSED_FORMS(KORV_FUSED_NAME)
#undef KORV_FUSED_NAME
  FORM_OFF_CODE,
  kDecodedFormCount
};

// The entry of a position where the instruction does not end inside the
// code; its form is FORM_OFF_CODE.
inline constexpr int32_t kOffCodeEntry = -256 | FORM_OFF_CODE;
static_assert((kOffCodeEntry & 0xFF) == FORM_OFF_CODE && kOffCodeEntry < 0);

// The entry decode_code makes for position p of a code of count words.
int32_t decoded_entry(const int32_t* words, int32_t count, int32_t p);

// The dispatch loop under both run entries: status := ended, result :=
// true, the reader moved to resume_pos, then one instruction after another
// until one ends the run.
int run_dispatch_loop();

// The loop under run_dispatch_loop when the run's table has decoded code
// (decoded_loop.cpp): the same instructions with the same effects, read
// from the decoded entries. Returns what the handler that ended the run
// returned, or kFetchThroughReader when the code lost its entries during
// the run (a handler made a unit current that could not be decoded); the
// run then goes on through slot 1 from the reader's position.
inline constexpr int kFetchThroughReader = -1;
int run_decoded_loop(const DecodedCode& code);

}  // namespace korv
