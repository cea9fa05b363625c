// The dispatch loop, the run entries (top-level, nested, suspended), the
// string-stack pushes, the code-reader fetch, the absent variable class, and
// the handlers that end or redirect a run.
#include "interpreter/vm.h"

#include <cstring>

#include "interpreter/opcodes.h"
#include "interpreter/operands.h"
#include "runtime/memory.h"

namespace korv {

VmState vm;

namespace {
// top_frame at start-up: every field 0 but saved_sp, which is 1 (the
// analysis engine runs on these values).
constexpr RunFrame kStartupTopFrame{0, 0, 0, 0, 1, 0, 0, RUN_STATUS_ENDED, 0, 0};
}  // namespace

void reset_interpreter() {
  std::memset(vm.vm_stack, 0, sizeof vm.vm_stack);
  std::memset(vm.vm_str_desc, 0, sizeof vm.vm_str_desc);
  vm.vm_sp = vm.vm_str_top = vm.vm_str_used = 0;
  vm.vm_insn = nullptr;
  vm.vm_frame = nullptr;
  vm.vm_program = nullptr;
  vm.vm_program_count = 0;
  vm.vm_code_ops = nullptr;
  vm.vm_param_mapped = 0;
  std::memset(vm.param_map, 0, sizeof vm.param_map);
  vm.sub = SubCallRegisters{};
  vm.vm_old_pc = vm.vm_cur_len = 0;
  std::memset(vm.operand_scratch, 0, sizeof vm.operand_scratch);
  vm.top_frame = kStartupTopFrame;
  std::memset(vm.rewrite_request_param, 0, sizeof vm.rewrite_request_param);
  vm.empty_set = ValueSet{};
  vm.discard_set = ValueSet{};
  vm.absent_desc = VarDesc{kAbsentHandle, 0, 0};
}

// ---- Code readers -------------------------------------------------------------

const int32_t off_code_instruction[1] = {OP_INVALID};

int32_t code_instruction_length(const int32_t* code, int32_t count, int32_t pos) {
  if (code == nullptr || pos < 0 || pos >= count) return -1;
  const uint32_t op = static_cast<uint32_t>(code[pos]);
  if (op >= 256u) return 0;
  const int16_t entry = insn_len_table[op];
  const int64_t end_of_fixed = static_cast<int64_t>(pos) + (entry >= 0 ? entry : -entry);
  if (end_of_fixed > count) return -1;
  if (entry >= 0) return entry;
  const int32_t fixed = -entry;
  const int16_t params = static_cast<int16_t>(code[pos + fixed - 1]);
  if (params < 0) return 0;
  return end_of_fixed + params <= count ? fixed + params : -1;
}

const int32_t* fetch_code_instruction(const int32_t* code, int32_t count, int32_t* pos) {
  const int32_t length = code_instruction_length(code, count, *pos);
  if (length < 0) return off_code_instruction;
  const int32_t* insn = code + *pos;
  *pos += length;
  return insn;
}

namespace {
// The form of one instruction on its own.
DecodedForm plain_form(int32_t opcode_word) {
  switch (opcode_word) {
#define KORV_PLAIN_CASE(name) \
  case OP_##name:             \
    return FORM_##name;
    KORV_PLAIN_FORMS(KORV_PLAIN_CASE)
#undef KORV_PLAIN_CASE
    default:
      return FORM_HANDLER;
  }
}
// The pair of a followed by b, or FORM_HANDLER when there is none.
DecodedForm fused_form(DecodedForm a, DecodedForm b) {
#define KORV_FUSED_CASE(x, y) \
  if (a == FORM_##x && b == FORM_##y) return FORM_##x##_THEN_##y;
  KORV_FUSED_FORMS(KORV_FUSED_CASE)
#undef KORV_FUSED_CASE
  return FORM_HANDLER;
}
}  // namespace

int32_t decoded_entry(const int32_t* words, int32_t count, int32_t p) {
  const int32_t length = code_instruction_length(words, count, p);
  if (length < 0) return kOffCodeEntry;
  DecodedForm form = plain_form(words[p]);
  // An in-place form has its opcode's fixed length, at least 1, so the
  // next instruction starts after it.
  if (form != FORM_HANDLER && code_instruction_length(words, count, p + length) > 0) {
    const DecodedForm pair = fused_form(form, plain_form(words[p + length]));
    if (pair != FORM_HANDLER) form = pair;
  }
  return length << 8 | form;
}

bool decode_code(const int32_t* words, int32_t count, int32_t* position, const ValueCell* cells,
                 int32_t cell_count, DecodedCode* out) {
  *out = DecodedCode{};
  out->position = position;
  if (cells != nullptr && cell_count > 0) {
    out->cells = cells;
    out->cell_count = cell_count;
  }
  if (words == nullptr || count <= 0) return true;
  int32_t* entries = allocate_of<int32_t>(static_cast<int64_t>(count) + 1);
  if (entries == nullptr) {
    *out = DecodedCode{};
    out->position = position;
    return false;
  }
  for (int32_t p = 0; p < count; ++p) entries[p] = decoded_entry(words, count, p);
  entries[count] = kOffCodeEntry;
  out->words = words;
  out->entries = entries;
  out->count = count;
  return true;
}

void release_decoded_code(DecodedCode* code) {
  release_memory(const_cast<int32_t*>(code->entries));
  int32_t* const position = code->position;
  *code = DecodedCode{};
  code->position = position;
}

// ---- The absent variable class ---------------------------------------------------

const ValueSet* absent_get_set(int, int16_t) { return &vm.empty_set; }
void absent_read_text(int, int16_t, int* len_out, char*) { *len_out = 0; }
void absent_length(int, int16_t, int* len_out) { *len_out = 0; }
ValueSet* absent_get_set_for_write(int, int16_t) { return &vm.discard_set; }
void absent_write_text(int, int16_t, int, const char*) {}
void absent_read_element(int, ValueCell* dst, int16_t, int16_t, int16_t) {
  std::memset(dst->bytes, 0, 8);
}
void absent_write_element(int, const ValueCell*, int16_t, int16_t, int16_t) {}

// ---- String stack -------------------------------------------------------------------

int32_t cut_text_to_fit(const char* text, int32_t n, int32_t limit) {
  if (n <= limit) return n < 0 ? 0 : n;
  if (limit <= 0) return 0;
  const int32_t width = tables.char_width > 0 ? tables.char_width : 1;
  int32_t cut = limit;
  if (tables.text_is_unicode != 0 && width == 1) {
    // The byte after the cut must not continue the character before it.
    while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
  } else if (tables.text_is_unicode != 0 && width == 2) {
    cut &= ~1;
    if (cut >= 2) {
      const uint32_t unit = static_cast<uint8_t>(text[cut - 2]) |
                            (static_cast<uint32_t>(static_cast<uint8_t>(text[cut - 1])) << 8);
      if (unit >= 0xD800 && unit <= 0xDBFF) cut -= 2;  // a high surrogate left alone
    }
  } else {
    cut -= cut % width;
  }
  return cut;
}

StringDescriptor pop_string() {
  if (vm.vm_str_top <= 0) {
    vm.vm_str_top = 0;
    return StringDescriptor{vm.vm_str_used, 0};
  }
  const StringDescriptor d = vm.vm_str_desc[clamp_string_index(vm.vm_str_top)];
  vm.vm_str_top = clamp_string_index(vm.vm_str_top - 1);
  vm.vm_str_used = d.offset;
  return d;
}

int32_t push_string(const char* src, int32_t n) {
  if (vm.vm_str_top >= kStringStackEntries - 1) pop_string();
  const int32_t length = cut_text_to_fit(src, n, string_room());
  if (length > 0) std::memmove(string_heap() + vm.vm_str_used, src, static_cast<size_t>(length));
  vm.vm_str_top += 1;
  vm.vm_str_desc[vm.vm_str_top] = StringDescriptor{vm.vm_str_used, length};
  vm.vm_str_used += length;
  return length;
}

int32_t commit_string(int32_t n) {
  const int32_t room = string_room();
  return push_string(string_heap() + vm.vm_str_used, n < room ? n : room);
}

// ---- Dispatch and runs ------------------------------------------------------------------

int run_dispatch_loop() {
  RunFrame* frame = vm.vm_frame;
  frame->status = RUN_STATUS_ENDED;
  frame->result = TRUTH_TRUE;
  // The old position is dropped: the return position of a pending sub call
  // (vm_saved_pc) must survive a continuation after a stop inside the sub.
  vm.vm_code_ops->swap_code_position(frame->resume_pos, &vm.vm_old_pc);
  if (const DecodedCode* code = vm.vm_code_ops->decoded_code; code != nullptr && code->entries != nullptr) {
    const int ended = run_decoded_loop(*code);
    if (ended != kFetchThroughReader) return ended;
  }
  const auto fetch = vm.vm_code_ops->fetch_instruction;
  for (;;) {
    const int32_t* insn = fetch();
    vm.vm_insn = insn;
    const uint32_t op = static_cast<uint32_t>(insn[0]);
    const int ended = opcode_table[op < 256u ? op : static_cast<uint32_t>(OP_INVALID)]();
    if (ended != 0) return ended;
  }
}

namespace {
int32_t clamp_heap_fill(int32_t fill) {
  const int32_t bytes = string_heap_bytes();
  return fill < 0 ? 0 : (fill > bytes ? bytes : fill);
}

void install_run(VarDesc* program, int32_t program_count, RunFrame* frame, const CodeOps* ops) {
  vm.vm_program = program;
  vm.vm_program_count = program == nullptr || program_count < 0 ? 0 : program_count;
  vm.vm_frame = frame;
  vm.vm_code_ops = ops;
}

// Reads a reader's position without losing it: the swap moves the reader,
// which is put back where it was when the context is given back.
int32_t take_reader_position(const CodeOps* ops) {
  int pos = 0;
  if (ops != nullptr) ops->swap_code_position(0, &pos);
  return pos;
}
void give_reader_position(const CodeOps* ops, int32_t pos) {
  if (ops != nullptr) ops->swap_code_position(pos, &vm.vm_old_pc);
}
}  // namespace

int run_code(VarDesc* program, int32_t program_count, RunFrame* frame, const CodeOps* ops) {
  install_run(program, program_count, frame, ops);
  set_value_top(frame->saved_sp);
  vm.vm_str_top = clamp_string_index(frame->saved_str_top);
  vm.vm_str_used = clamp_heap_fill(frame->saved_str_used);
  vm.vm_param_mapped = frame->param_mapped;
  run_dispatch_loop();
  return 1;
}

uint8_t run_code_nested(VarDesc* program, int32_t program_count, RunFrame* frame,
                        const CodeOps* ops, int32_t start_pos) {
  // Everything of the running code that the nested run may change.
  VarDesc* const saved_program = vm.vm_program;
  const int32_t saved_program_count = vm.vm_program_count;
  RunFrame* const saved_frame = vm.vm_frame;
  const CodeOps* const saved_ops = vm.vm_code_ops;
  const int32_t* const saved_insn = vm.vm_insn;
  const SubCallRegisters saved_sub = vm.sub;
  const uint8_t saved_mapped = vm.vm_param_mapped;
  int16_t saved_map[kParamMapEntries];
  std::memcpy(saved_map, vm.param_map, sizeof saved_map);
  const int32_t saved_sp = vm.vm_sp, saved_str_top = vm.vm_str_top, saved_str_used = vm.vm_str_used;
  int32_t saved_scratch[kOperandScratchWords];
  std::memcpy(saved_scratch, vm.operand_scratch, sizeof saved_scratch);
  const int32_t saved_reader_pos = take_reader_position(saved_ops);
  // A frame that belongs to a run below this one (the running code's own,
  // or top_frame, which the generation dictionary search is handed) gets its
  // fields back, all but the result the caller reads.
  const bool frame_in_use = frame == saved_frame || frame == &vm.top_frame;
  const RunFrame saved_frame_contents = *frame;

  install_run(program, program_count, frame, ops);
  frame->resume_pos = frame->code_base = start_pos;
  frame->entry_sp = vm.vm_sp;
  vm.sub.call_mode = CALL_MODE_PLAIN;
  vm.sub.call_pending = 0;
  vm.vm_param_mapped = 0;
  run_dispatch_loop();
  const uint8_t result = frame->result;

  if (frame_in_use) {
    *frame = saved_frame_contents;
    frame->result = result;
  }
  install_run(saved_program, saved_program_count, saved_frame, saved_ops);
  give_reader_position(saved_ops, saved_reader_pos);
  vm.vm_insn = saved_insn;
  vm.sub = saved_sub;
  vm.vm_param_mapped = saved_mapped;
  std::memcpy(vm.param_map, saved_map, sizeof saved_map);
  vm.vm_sp = saved_sp;
  vm.vm_str_top = saved_str_top;
  vm.vm_str_used = saved_str_used;
  std::memcpy(vm.operand_scratch, saved_scratch, sizeof saved_scratch);
  return result;
}

void suspend_run(RunContext* save) {
  save->program = vm.vm_program;
  save->program_count = vm.vm_program_count;
  save->frame = vm.vm_frame;
  if (vm.vm_frame != nullptr) save->frame_contents = *vm.vm_frame;
  save->top_frame_contents = vm.top_frame;
  save->ops = vm.vm_code_ops;
  save->insn = vm.vm_insn;
  save->sub = vm.sub;
  save->reader_pos = take_reader_position(vm.vm_code_ops);
  save->param_mapped = vm.vm_param_mapped;
  std::memcpy(save->param_map, vm.param_map, sizeof save->param_map);
  save->sp = vm.vm_sp;
  save->str_top = vm.vm_str_top;
  save->str_used = vm.vm_str_used;
  std::memcpy(save->operand_scratch, vm.operand_scratch, sizeof save->operand_scratch);

  // The runs on top_frame start above the suspended run's cells and
  // strings, with the mapping off, and read a condition result only from
  // cells they pushed themselves.
  vm.vm_param_mapped = 0;
  vm.top_frame.param_mapped = 0;
  vm.top_frame.saved_sp = vm.vm_sp;
  vm.top_frame.saved_str_top = vm.vm_str_top;
  vm.top_frame.saved_str_used = vm.vm_str_used;
  vm.top_frame.entry_sp = vm.vm_sp;
}

void resume_run(const RunContext* save) {
  vm.vm_sp = save->sp;
  vm.vm_str_top = save->str_top;
  vm.vm_str_used = save->str_used;
  vm.top_frame = save->top_frame_contents;
  if (save->frame != nullptr) *save->frame = save->frame_contents;
  install_run(save->program, save->program_count, save->frame, save->ops);
  give_reader_position(save->ops, save->reader_pos);
  vm.vm_insn = save->insn;
  vm.sub = save->sub;
  vm.vm_param_mapped = save->param_mapped;
  std::memcpy(vm.param_map, save->param_map, sizeof vm.param_map);
  std::memcpy(vm.operand_scratch, save->operand_scratch, sizeof vm.operand_scratch);
}

void run_supplied_rule_list(int32_t entry, VarDesc* program, int32_t program_count,
                            const RuleTriple* (*fetch)(int32_t index),
                            const CodeOps* condition_ops, const CodeOps* action_ops) {
  RunContext save;
  suspend_run(&save);
  RunFrame& frame = vm.top_frame;
  int64_t index = entry;
  while (index <= INT32_MAX) {
    const RuleTriple* found = fetch(static_cast<int32_t>(index));
    if (found == nullptr || found->condition == -1) break;
    const RuleTriple t = *found;
    index += 1;
    // Every procedure starts unmapped: a request with parameters in one
    // must not leave its mapping to the next.
    frame.param_mapped = 0;
    frame.code_base = t.condition;
    frame.result = TRUTH_TRUE;
    if (t.condition > 0) {
      frame.resume_pos = t.condition;
      run_code(program, program_count, &frame, condition_ops);
      if (frame.result == TRUTH_FALSE) continue;
    }
    frame.code_base = t.action;
    if (t.action > 0) {
      frame.param_mapped = 0;
      frame.resume_pos = t.action;
      run_code(program, program_count, &frame, action_ops);
    }
    // A negative skip would go back over the list for ever.
    if (t.skip > 0) index += t.skip;
  }
  resume_run(&save);
}

// ---- Handlers that end or redirect a run --------------------------------------------

namespace {
void map_parameters_on() {
  vm.vm_param_mapped = 0xFF;
  vm.vm_frame->param_mapped = 0xFF;
}
void map_parameters_off() {
  vm.vm_param_mapped = 0;
  vm.vm_frame->param_mapped = 0;
}

// Copies the count parameters starting at word `first` into param_map from
// entry `to`; parameters that would lie past the map are not mapped.
void fill_param_map(int32_t to, int32_t first, int16_t count) {
  int32_t n = count;
  if (n > kParamMapEntries - to) n = kParamMapEntries - to;
  for (int32_t i = 0; i < n; ++i) vm.param_map[to + i] = operand16(first + i);
}

// The body of the three sub calls: the count word, then the parameters.
int start_sub_call(uint8_t mode, int32_t target, int count_word) {
  const int16_t count = operand16(count_word);
  if (count < 0) return end_run_as_undefined();
  vm.sub.call_mode = mode;
  vm.sub.call_pending = 1;
  if (count != 0) {
    map_parameters_on();
    fill_param_map(0, count_word + 1, count);
  }
  RunFrame* frame = vm.vm_frame;
  vm.sub.call_return_base = frame->code_base;
  frame->code_base = target;
  vm.vm_code_ops->swap_code_position(target, &vm.sub.vm_saved_pc);
  return 0;
}

int start_conditional_sub_call(uint8_t mode) {
  if (operand16(4) < 0) return end_run_as_undefined();
  vm.sub.call_jump_offset = operand_word(1);
  vm.sub.call_pop_count = operand16(2);
  return start_sub_call(mode, operand_word(3), 4);
}
}  // namespace

// w1 target, w2 count c, c parameters.
int op_call_sub() { return start_sub_call(CALL_MODE_PLAIN, operand_word(1), 2); }
// w1 jump offset, w2 pop count, w3 target, w4 count c, c parameters.
int op_call_sub_jf() { return start_conditional_sub_call(CALL_MODE_JF); }
int op_call_sub_jt() { return start_conditional_sub_call(CALL_MODE_JT); }

int op_return_sub() {
  if (!vm.sub.call_pending) return end_run_as_undefined();
  vm.sub.call_pending = 0;
  map_parameters_off();
  RunFrame* frame = vm.vm_frame;
  vm.vm_code_ops->swap_code_position(vm.sub.vm_saved_pc, &vm.vm_old_pc);
  // The caller's base as it was at the call. It equals the code's start
  // position (resume_pos) until the host continues a run after a stop; from
  // then on only the register is right.
  frame->code_base = vm.sub.call_return_base;
  const uint8_t mode = vm.sub.call_mode;
  vm.sub.call_mode = CALL_MODE_PLAIN;
  if (mode == CALL_MODE_PLAIN) return 0;
  const bool truth = cell_is_true(top_cell());
  const int32_t target = static_cast<int32_t>(static_cast<int64_t>(frame->code_base) +
                                              vm.sub.call_jump_offset);
  if (mode == CALL_MODE_JF && !truth) {
    leave_truth_and_jump(vm.vm_sp, vm.sub.call_pop_count, TRUTH_FALSE, target);
  } else if (mode == CALL_MODE_JT && truth) {
    leave_truth_and_jump(vm.vm_sp, vm.sub.call_pop_count, TRUTH_TRUE, target);
  }
  return 0;
}

// w1 request code, w2 count c, c parameters.
int op_host_request() {
  const int16_t count = operand16(2);
  if (count < 0) return end_run_as_undefined();
  vm.param_map[0] = 0;
  if (count != 0) {
    map_parameters_on();
    fill_param_map(1, 3, count);
  } else {
    vm.param_map[1] = vm.rewrite_request_param[0];
  }
  RunFrame* frame = vm.vm_frame;
  frame->resume_pos = operand_word(1);
  frame->status = RUN_STATUS_HOST_REQUEST;
  frame->result = TRUTH_FALSE;
  return 1;
}

// w1 rule-list entry, w2 count c, c parameters.
int op_call_list() {
  const int16_t count = operand16(2);
  if (count < 0) return end_run_as_undefined();
  vm.param_map[0] = 0;
  int16_t largest = 0;
  if (count != 0) {
    map_parameters_on();
    fill_param_map(1, 3, count);
    for (int32_t i = 0; i < count; ++i) {
      const int16_t p = operand16(3 + i);
      if (p > largest) largest = p;
    }
  }
  RunFrame* frame = vm.vm_frame;
  frame->saved_sp = vm.vm_sp;
  frame->saved_str_top = vm.vm_str_top;
  frame->saved_str_used = vm.vm_str_used;
  frame->saved_code_base = frame->code_base;
  frame->resume_pos = operand_word(1);
  // 2 + the largest parameter, kept within the 16-bit status.
  frame->status = static_cast<int16_t>(largest > INT16_MAX - RUN_STATUS_LIST_CALL
                                           ? INT16_MAX
                                           : largest + RUN_STATUS_LIST_CALL);
  return 1;
}

int op_restore_base() {
  map_parameters_off();
  RunFrame* frame = vm.vm_frame;
  frame->code_base = frame->saved_code_base;
  frame->resume_pos = frame->saved_code_base;
  return 0;
}

int op_end_condition() {
  RunFrame* frame = vm.vm_frame;
  if (vm.vm_sp > frame->entry_sp) frame->result = top_cell()->bytes[0];
  frame->status = RUN_STATUS_ENDED;
  return 1;
}

int op_end() {
  // The loop set the result to true; a nested run on this frame may have
  // left its own result here since, so it is set again.
  vm.vm_frame->status = RUN_STATUS_ENDED;
  vm.vm_frame->result = TRUTH_TRUE;
  return 1;
}

int op_invalid() { return end_run_as_undefined(); }

}  // namespace korv
