// The rule-code interpreter: one stack machine that runs every rule
// condition, rule action, dictionary entry condition and entry procedure of
// an application. This header is its contract with the rest of korvexec:
// the instruction format, the value cell and string descriptor, the
// variable descriptor, the run frame and the ways a run ends, the CodeOps
// table through which a run reads its code and its variables, and the run
// entry points.
//
// The interpreter holds no code and no variables of its own. A run is given
// an array of variable descriptors, a frame and one CodeOps table; it reports
// back only through the frame (status, result, resume position) and through
// the value stack (cell 1 holds a top-level run's first pushed value). The
// machine's state (stacks, registers, top_frame) is in interpreter/vm.h, the
// opcode table in interpreter/opcodes.h, the operand and push helpers of the
// handler families in interpreter/operands.h.
//
// Re-entry. A run is re-entered only through run_code_nested (a dictionary
// search reached from a list-element operation of a running instruction) and
// through suspend_run / resume_run around the runs of a supplied rule list.
// Both give back everything of the running code: its frame pointer and the
// frame's fields, its descriptors and table, the sub-call registers, its
// reader's position, the parameter mapping (flag and entries), the stack and
// heap tops, vm_insn and operand_scratch. They do not give back text_buffer,
// aux_text_buffer, vm_cur_len or pattern_text: a handler that calls a list
// slot (7, 8, 9, 13, 16) keeps nothing it still needs in those, and takes
// its remaining operand words from copies made before the call.
#pragma once

#include <cstdint>

#include "runtime/text.h"

namespace korv {

// ---- Instruction format -----------------------------------------------------
//
// A unit's code is an array of 32-bit words; a code position is a word index
// into it. An instruction is a run of words: word 0 the opcode (0-255), then
// its operands w1, w2, ... Unless a family says otherwise an operand is used
// as its low 16 bits, signed (columns, attributes, elements, segments,
// indexes, masks, shifts, selectors, pop counts); variable operands, jump
// targets, code positions and the constant index of OP_PUSH_CONST are whole
// signed words. The parameter count of a variable-length instruction and its
// parameter words are used as their low 16 bits, signed, by both the reader
// and the handler.
//
// The length of an instruction comes from insn_len_table (opcodes.h): n > 0
// words; 0 for an undefined opcode (a fetch does not move the position);
// -k for a variable-length instruction of k fixed words whose word k - 1
// holds the count c of parameter words that follow (k + c words).

// ---- Value cells and strings ------------------------------------------------

// One value-stack cell: 32 bytes seen as a ValueSet (bytes 0-31, word 0
// least significant), an int16 (bytes 0-1), an int32 or a float (bytes 0-3),
// a double (bytes 0-7) or a truth value (byte 0: 0xFF true, 0x00 false; any
// non-zero byte 0 counts as true). The views are read and written through
// the helpers of operands.h (memcpy), never by casting the bytes.
struct ValueCell {
  alignas(8) uint8_t bytes[32];
};
static_assert(sizeof(ValueCell) == 32);

inline constexpr uint8_t TRUTH_TRUE = 0xFF;
inline constexpr uint8_t TRUTH_FALSE = 0x00;

// One string-stack entry: the string's first byte in the string heap
// (run.buffers.vm_str_heap) and its length in bytes.
struct StringDescriptor {
  int32_t offset;
  int32_t length;
};

// ---- Variables ----------------------------------------------------------------

// A variable of the generation, analysis and entry classes is named by
// area << 8 | variable number.
using VariableRef = int32_t;

// One variable descriptor; each engine owns an array of them (the run's
// program).
struct VarDesc {
  // The object handle given to the variable operations of CodeOps: a
  // VariableRef in the generation, analysis and entry tables; the bound node
  // in the tree grammar's binding arrays (-1 for the fresh binding of a
  // called rule list).
  int32_t handle;
  int32_t aux;           // the owning engine's own number (OP_PUSH_VAR_FIELD1)
  int32_t sequence_pos;  // a node-sequence position (sequence-equality conditions)
};

// The handle of a variable operand that names no descriptor (outside the
// run's array, or a mapped operand outside the parameter map). Handlers see
// it through is_absent_variable() (operands.h) and then load the empty value
// and store nothing; a variable class that is handed it anyway answers as
// for any unknown handle.
inline constexpr int32_t kAbsentHandle = INT32_MIN;

// Number types of the element operations (read_element, write_element,
// list_element_cell) and of the part instructions.
inline constexpr int16_t NUM_TYPE_INT16 = 1;   // 2 bytes
inline constexpr int16_t NUM_TYPE_INT32 = 2;   // 4 bytes
inline constexpr int16_t NUM_TYPE_FLOAT = 3;   // 4 bytes
inline constexpr int16_t NUM_TYPE_DOUBLE = 4;  // 8 bytes

// Element types of numeric arrays (a type word modulo 4).
inline constexpr int16_t ARRAY_ELEM_INT16 = 0;
inline constexpr int16_t ARRAY_ELEM_INT32 = 1;
inline constexpr int16_t ARRAY_ELEM_FLOAT = 2;
inline constexpr int16_t ARRAY_ELEM_DOUBLE = 3;

// ---- The run frame ------------------------------------------------------------

// Ways a run ends, as RunFrame::status.
inline constexpr int16_t RUN_STATUS_ENDED = 0;         // read result
inline constexpr int16_t RUN_STATUS_HOST_REQUEST = 1;  // resume_pos: the request code
inline constexpr int16_t RUN_STATUS_LIST_CALL = 2;     // 2 + the largest parameter; resume_pos: the list entry

// Request codes 1 to HOST_IO_REQUEST_MAX of OP_HOST_REQUEST are I/O
// requests; larger ones name a rule-list entry.
inline constexpr int32_t HOST_IO_REQUEST_MAX = 4;

// The state of one run that outlives the run.
struct RunFrame {
  // The position at which the run starts; after a stop, the request code or
  // the rule-list entry.
  int32_t resume_pos = 0;
  int32_t code_base = 0;        // jump targets are added to it
  int32_t saved_code_base = 0;  // code_base at OP_CALL_LIST; OP_RESTORE_BASE brings it back
  int32_t entry_sp = 0;         // OP_END_CONDITION reads a result only above this cell
  // The stack and heap tops a run starts with; OP_CALL_LIST stores the
  // current ones here.
  int32_t saved_sp = 0;
  int32_t saved_str_top = 0;
  int32_t saved_str_used = 0;
  int16_t status = RUN_STATUS_ENDED;
  uint8_t param_mapped = 0;  // 0xFF while variable operands go through the parameter map
  uint8_t result = 0;        // the condition result: 0xFF true, 0x00 false
};

// ---- CodeOps --------------------------------------------------------------------
//
// The 17 operations through which a run reads its code (slots 0-3, the code
// reader of one unit's code array) and its variables (slots 4-16, one
// variable class). Handles: a descriptor's handle; in the list forms a
// negative operand passed unchanged (-2 is the most recent lookup result);
// -1 in the default forms (the class's default object). Every length out-
// value is a count of bytes, except slots 15 and 16 (characters). Texts
// copied to dst are at most max_text_length characters (char_width bytes
// each), which is the size of text_buffer.

struct DecodedCode;  // a reader's code decoded once (below)

struct CodeOps {
  // 0: stores the reader's position in *old_pos_out, then moves it to new_pos.
  void (*swap_code_position)(int new_pos, int* old_pos_out);
  // 1: the instruction at the position, which then advances by its length.
  // A position outside the code, or an instruction that does not end inside
  // it, gives off_code_instruction (below). fetch_code_instruction does all
  // of this for a reader.
  const int32_t* (*fetch_instruction)();
  // 2: the unit's constant cell number segment x 32768 + index.
  const ValueCell* (*constant_cell)(int16_t segment, int16_t index);
  // 3: copies the string constant (segment, index) to dst, exactly *len_out
  // bytes, cut to the text-buffer size.
  void (*string_constant)(int16_t segment, int16_t index, int* len_out, char* dst);

  // 4: the variable's set, read-only; an empty set when it has none.
  // Slots 4 and 10 neither look at the machine (its stack top, current
  // instruction, the reader's position) nor run code or change the unit
  // whose code runs: the dispatch loop over decoded code calls them
  // without first writing back the registers it keeps those in.
  const ValueSet* (*get_set)(int handle, int16_t column);
  // 5: copies the variable's text to dst.
  void (*read_text)(int handle, int16_t column, int* len_out, char* dst);
  // 6: the text's byte length.
  void (*text_length)(int handle, int16_t column, int* len_out);
  // 7-9: the set, text and text length of element `element` of a list
  // object (a dictionary lookup result). May run nested code.
  const ValueSet* (*list_element_set)(int handle, int16_t element);
  void (*list_element_text)(int handle, int16_t element, int* len_out, char* dst);
  void (*list_element_text_length)(int handle, int16_t element, int* len_out);
  // 10: a writable set of the variable (the class does its own copy-on-write).
  ValueSet* (*get_set_for_write)(int handle, int16_t column);
  // 11: stores len bytes as the variable's text.
  void (*write_text)(int handle, int16_t column, int len, const char* src);
  // 12: element `index` of the variable's text read as packed numbers of
  // NUM_TYPE `type`, into the first bytes of dst.
  void (*read_element)(int handle, ValueCell* dst, int16_t column, int16_t index, int16_t type);
  // 13: the same on the text of a list element. May run nested code.
  void (*list_element_cell)(int handle, ValueCell* dst, int16_t element, int16_t index,
                            int16_t type);
  // 14: writes the number in the first bytes of src as element `index`.
  void (*write_element)(int handle, const ValueCell* src, int16_t column, int16_t index,
                        int16_t type);
  // 15: the text's length in characters.
  void (*text_char_count)(int handle, int16_t column, int* len_out);
  // 16: the element text's length in characters. May run nested code.
  void (*list_element_char_count)(int handle, int16_t element, int* len_out);

  // Beneath the slots: the reader's code decoded once (below), or null.
  // When it is there the dispatch loop reads instructions from it instead
  // of calling slot 1, and moves the reader's position in place.
  const DecodedCode* decoded_code = nullptr;
};

// The two halves of a table, so that a unit kind's reader and a variable
// class can each be written once and paired by make_code_ops.
struct CodeReaderSlots {
  void (*swap_code_position)(int, int*);
  const int32_t* (*fetch_instruction)();
  const ValueCell* (*constant_cell)(int16_t, int16_t);
  void (*string_constant)(int16_t, int16_t, int*, char*);
  const DecodedCode* decoded_code = nullptr;  // see CodeOps::decoded_code
};

struct VariableClassSlots {
  const ValueSet* (*get_set)(int, int16_t);
  void (*read_text)(int, int16_t, int*, char*);
  void (*text_length)(int, int16_t, int*);
  const ValueSet* (*list_element_set)(int, int16_t);
  void (*list_element_text)(int, int16_t, int*, char*);
  void (*list_element_text_length)(int, int16_t, int*);
  ValueSet* (*get_set_for_write)(int, int16_t);
  void (*write_text)(int, int16_t, int, const char*);
  void (*read_element)(int, ValueCell*, int16_t, int16_t, int16_t);
  void (*list_element_cell)(int, ValueCell*, int16_t, int16_t, int16_t);
  void (*write_element)(int, const ValueCell*, int16_t, int16_t, int16_t);
  void (*text_char_count)(int, int16_t, int*);
  void (*list_element_char_count)(int, int16_t, int*);
};

constexpr CodeOps make_code_ops(const CodeReaderSlots& r, const VariableClassSlots& v) {
  return CodeOps{r.swap_code_position, r.fetch_instruction, r.constant_cell, r.string_constant,
                 v.get_set, v.read_text, v.text_length, v.list_element_set, v.list_element_text,
                 v.list_element_text_length, v.get_set_for_write, v.write_text, v.read_element,
                 v.list_element_cell, v.write_element, v.text_char_count,
                 v.list_element_char_count, r.decoded_code};
}

// A variable class in which nothing exists: sets read empty, texts have
// length 0, elements read as zeros, writes are dropped (a write of a set
// goes to a scratch set that nobody reads).
const ValueSet* absent_get_set(int handle, int16_t column);
void absent_read_text(int handle, int16_t column, int* len_out, char* dst);
void absent_length(int handle, int16_t column, int* len_out);
ValueSet* absent_get_set_for_write(int handle, int16_t column);
void absent_write_text(int handle, int16_t column, int len, const char* src);
void absent_read_element(int handle, ValueCell* dst, int16_t column, int16_t index, int16_t type);
void absent_write_element(int handle, const ValueCell* src, int16_t column, int16_t index,
                          int16_t type);

inline constexpr VariableClassSlots absent_variable_class = {
    absent_get_set,   absent_read_text,         absent_length,     absent_get_set,
    absent_read_text, absent_length,            absent_get_set_for_write,
    absent_write_text, absent_read_element,     absent_read_element,
    absent_write_element, absent_length,        absent_length};

// A class whose list slots (7, 8, 9, 13, 16) answer empty, as the generation
// variables' do.
constexpr VariableClassSlots with_absent_list_slots(VariableClassSlots v) {
  v.list_element_set = absent_get_set;
  v.list_element_text = absent_read_text;
  v.list_element_text_length = absent_length;
  v.list_element_cell = absent_read_element;
  v.list_element_char_count = absent_length;
  return v;
}

// The twelve tables, each pairing a unit kind's code reader (slots 0-3) with
// a variable class (slots 4-16). Each is defined, with make_code_ops, in the
// file of its variable class, which comes after the reader it pairs with:
//   generation_action_ops, generation_condition_ops    generation rules, class A
//   analysis_action_ops, analysis_condition_ops        analysis rules, class B
//   analysis_entry_condition_ops                       analysis dictionary, class B
//   entry_action_ops, entry_condition_ops              tree dictionary arrays 2 / 1, class C
//   tree_entry_condition_ops, query_entry_condition_ops  tree dictionary array 1, class D
//   generation_entry_condition_ops                     generation dictionary, class A
//   tree_condition_ops, tree_action_ops                tree grammar, class D
// A table is only declared here; it must be defined before code that names
// it can link.
extern const CodeOps generation_action_ops;
extern const CodeOps generation_condition_ops;
extern const CodeOps analysis_action_ops;
extern const CodeOps analysis_condition_ops;
extern const CodeOps analysis_entry_condition_ops;
extern const CodeOps entry_action_ops;
extern const CodeOps entry_condition_ops;
extern const CodeOps tree_entry_condition_ops;
extern const CodeOps generation_entry_condition_ops;
extern const CodeOps query_entry_condition_ops;
extern const CodeOps tree_condition_ops;
extern const CodeOps tree_action_ops;

// ---- Code readers ---------------------------------------------------------------

// The instruction a reader returns for a position outside its code or an
// instruction cut short by the end of the code: one undefined opcode word,
// so the run ends there.
extern const int32_t off_code_instruction[1];

// The length in words of the instruction at code[pos] of a code of `count`
// words, by insn_len_table: 0 when the opcode word is undefined or outside
// 0-255, or when a variable-length count is negative; -1 when pos lies
// outside the code or the instruction does not end inside it.
int32_t code_instruction_length(const int32_t* code, int32_t count, int32_t pos);

// slot 1 for any reader: the instruction at *pos, and *pos advanced past it
// (not moved for an undefined opcode); off_code_instruction, *pos unchanged,
// when code_instruction_length gives -1.
const int32_t* fetch_code_instruction(const int32_t* code, int32_t count, int32_t* pos);

// ---- Decoded code -----------------------------------------------------------------
//
// A reader's code array decoded once, when its code is loaded, so that a
// fetch is a load and an add: entry p holds, for position p, the length
// that code_instruction_length gives and the form in which the dispatch
// loop runs the instruction there (vm.h, DecodedForm), packed as
//   length << 8 | form
// or kOffCodeEntry (vm.h) where the instruction at p does not end inside
// the code. Positions outside 0 ... count - 1 read as kOffCodeEntry; entry
// count is there and holds it, so that a run that goes on past the last
// instruction needs no bound check to find the end.
//
// A reader that offers one keeps its position in *position, its slot 0
// swaps that position and nothing else, its slot 1 gives what
// fetch_code_instruction gives over words and count, and its slot 2 gives
// cell segment x 32768 + index of `cells` (an all-zero cell outside them).
// While entries is null (no code decoded, or the entries could not be
// allocated) runs fetch through slot 1 instead. When the reader's code
// changes (another unit becomes current) it updates the struct in place.
struct DecodedCode {
  const int32_t* words = nullptr;
  const int32_t* entries = nullptr;  // count + 1 entries; null: none (as for count 0)
  int32_t count = 0;
  int32_t* position = nullptr;
  const ValueCell* cells = nullptr;  // the constant cells of slot 2
  int32_t cell_count = 0;
};

// Slot 2 over a decoded code's cells: cell segment x 32768 + index, or an
// all-zero cell outside them.
inline const ValueCell* decoded_constant_cell(const DecodedCode& code, int16_t segment,
                                              int16_t index) {
  static constexpr ValueCell kNoCell = {};
  const int64_t n = static_cast<int64_t>(segment) * 32768 + index;
  return n >= 0 && n < code.cell_count ? &code.cells[n] : &kNoCell;
}

// Decodes count words (allocating the entries); *out keeps words, count,
// position and the cell_count constant cells. Returns false, *out empty
// but for the position, when the entries cannot be allocated; runs then
// fetch through slot 1.
bool decode_code(const int32_t* words, int32_t count, int32_t* position, const ValueCell* cells,
                 int32_t cell_count, DecodedCode* out);
// Gives the entries back; *out is left empty but for the position.
void release_decoded_code(DecodedCode* code);


// ---- Runs -------------------------------------------------------------------------

// A top-level run. Installs the program (count descriptors), frame and ops;
// starts with the stack tops, heap fill and mapping flag of the frame; runs
// from frame->resume_pos until the run ends; returns 1. The caller sets
// resume_pos and code_base (both to the code's start) and the stack fields,
// and reads status, result and resume_pos afterwards. A variable operand
// outside 0 ... program_count - 1 reads as an absent variable.
int run_code(VarDesc* program, int32_t program_count, RunFrame* frame, const CodeOps* ops);

// A run started from inside an instruction of a running code (a dictionary
// search reached through a list-element operation), from start_pos, which
// becomes the frame's resume_pos and code_base. The nested code pushes above
// the running code's cells and strings, and everything of the running code
// is as before when it returns. Returns the run's result byte, which is also
// left in frame->result. When the frame is the running code's own frame (or
// top_frame), all its other fields are given back too: the caller must not
// write that frame itself, or the running code loses its resume position
// and code base.
uint8_t run_code_nested(VarDesc* program, int32_t program_count, RunFrame* frame,
                        const CodeOps* ops, int32_t start_pos);

// The context that suspend_run keeps for resume_run; defined in vm.h. Each
// suspension has its own (on the caller's stack), so suspensions nest.
struct RunContext;

// Brackets runs on top_frame made while the current run is suspended:
// saves the current run's context in *save, switches the mapping off and
// sets top_frame's stack fields to the current tops, so that the runs start
// above the suspended run's contents. resume_run gives everything back,
// top_frame's contents included.
void suspend_run(RunContext* save);
void resume_run(const RunContext* save);

// One triple of a rule list: condition code start (-1 ends the list; 0 or
// less: no condition), action code start (0 or less: no action), and how
// many further triples to pass over after the action.
struct RuleTriple {
  int32_t condition;
  int32_t action;
  int32_t skip;
};

// Runs the triples fetch(entry), fetch(entry + 1), ... on top_frame while
// the current run is suspended: a true (or absent) condition runs the
// action, which is followed by `skip` more triples passed over; a false one
// goes to the next triple. Stops at a triple whose condition is -1, or when
// fetch gives null (an entry outside the caller's table). Statuses are not
// looked at: host requests and list calls of these runs are not served.
void run_supplied_rule_list(int32_t entry, VarDesc* program, int32_t program_count,
                            const RuleTriple* (*fetch)(int32_t index),
                            const CodeOps* condition_ops, const CodeOps* action_ops);

}  // namespace korv
