// The decoded code beside the code reader: every case runs one code twice
// from the same state, once fetching through slot 1 and once from the
// decoded entries, and the two runs must leave the same machine (stacks,
// frame, position, sub-call registers, the variables) and make the same
// variable-class calls in the same order. The cases cover the instructions
// the decoded loop does in place, their stack and operand edges, and bad
// code: undefined opcodes, instructions cut short by the end of the code,
// jumps and starts outside the code.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "code_harness.h"
#include "interpreter/interpreter.h"
#include "interpreter/opcodes.h"
#include "interpreter/vm.h"
#include "runtime/area_table.h"
#include "runtime/dictionary.h"
#include "runtime/memory.h"
#include "support/assembler.h"

namespace {

using namespace codetest;
using fixture::int_cell;
using fixture::Set;
using fixture::to;
using fixture::truth_cell;

// ---- A variable class that logs its calls ---------------------------------------------

std::vector<std::string> class_calls;

std::string call_text(const char* slot, int handle, int16_t column) {
  std::ostringstream s;
  s << slot << "(" << handle << "," << column << ")";
  return s.str();
}
// The call is logged before it is forwarded, and machine_after prints the log in order. A loop
// that looks a variable up twice, skips a lookup or swaps two of them therefore differs in the
// text even when the stacks end up equal.
const ValueSet* logged_get_set(int handle, int16_t column) {
  class_calls.push_back(call_text("get_set", handle, column));
  return var_get_set(handle, column);
}
ValueSet* logged_get_set_for_write(int handle, int16_t column) {
  class_calls.push_back(call_text("get_set_for_write", handle, column));
  return var_get_set_for_write(handle, column);
}

// A copy of the memory class with two slots replaced; its remaining slots are the originals, so
// calls through those leave no trace in class_calls.
constexpr VariableClassSlots logged_class = [] {
  VariableClassSlots v = memory_variable_class;
  v.get_set = logged_get_set;
  v.get_set_for_write = logged_get_set_for_write;
  return v;
}();

// The harness's reader, once as it is and once with its code decoded.
DecodedCode decoded;
// decode_code is handed this vector's data pointer, so the vector is filled completely before
// decoding and left alone until both runs are over; a push_back in between could move the cells.
std::vector<ValueCell> decoded_cells;

constexpr CodeOps fetching_ops =
    make_code_ops({code_swap, code_fetch, code_constant_cell, code_string_constant}, logged_class);
// The two operation tables differ in the last reader argument alone. The address of a static
// object is a constant expression, so this table can be constexpr while the entries behind the
// pointer are rebuilt for each case.
constexpr CodeOps decoded_ops = make_code_ops(
    {code_swap, code_fetch, code_constant_cell, code_string_constant, &decoded}, logged_class);

// ---- Cases -------------------------------------------------------------------------------

Set bits(std::initializer_list<int> on) {
  // Bit b goes to word b / 32 at place b % 32: for 100 that is word 3, bit 4. Members have to lie
  // in 0-255, since the index into the set's eight words is not checked.
  Set s{};
  for (int b : on) s[static_cast<size_t>(b / 32)] |= 1u << (b % 32);
  return s;
}

// One program with its starting state. The code is a function and not a word list, so each run of
// a test can assemble it afresh; entries that stop after the seed start at position 1 with the
// stack top at the last seeded cell.
struct Case {
  const char* name;
  std::function<void(fixture::Assembler&)> code;
  std::vector<fixture::Cell> seed;  // cells 1 ... n
  int32_t start = 1;                // resume position and code base
  int32_t seed_sp = -1;             // the stack top the run starts with; -1: seed.size()
};

// Variables 100-103 are descriptors 0-3 of the harness's program.
const Case kCases[] = {
    {"loop of loads, stores, arithmetic and comparisons",
     [](fixture::Assembler& a) {
       a.begin_code("top");
       // Constant 0 is the mask and the sum is the value of the masked store. The counter,
       // variable 100, starts at 1 and is 2, 3, 4 and 5 after the four passes: the first pass
       // leaves for "skip" because 2 > 2 fails, and the last one ends the loop because 5 < 5
       // fails.
       a.op("OP_PUSH_CONST", {0});
       a.op("OP_PUSH_SET", {0, 0, 0});
       a.push_literal(int_cell(1));
       a.op("OP_ADD_INT");
       a.op("OP_STORE_SET_MASKED", {0, 0});
       a.op("OP_PUSH_CONST", {1});
       a.op("OP_PUSH_SET", {1, 0, 0});
       a.op("OP_PUSH_SET", {2, 0, 0});
       a.op("OP_SET_UNION");
       a.op("OP_PUSH_SET", {3, 0, 1});
       a.op("OP_SET_INTERSECT");
       a.op("OP_STORE_SET_MASKED", {1, 0});
       a.op("OP_PUSH_SET", {0, 0, 0});
       a.push_literal(int_cell(2));
       a.jump("OP_GT_INT_JF", "skip", 0);
       a.op("OP_PUSH_SET", {1, 0, 0});
       a.op("OP_PUSH_SET", {2, 0, 0});
       a.jump("OP_SET_SUPEQ_JF", "skip", 1);
       a.op("OP_AND");
       a.op("OP_PUSH_CONST", {0});
       a.op("OP_PUSH_SET", {0, 0, 0});
       a.push_literal(int_cell(3));
       a.op("OP_MUL_INT");
       a.push_literal(int_cell(1));
       a.op("OP_SUB_INT");
       a.op("OP_STORE_SET_MASKED", {2, 0});
       a.label("skip");
       a.op("OP_PUSH_SET", {0, 0, 0});
       a.push_literal(int_cell(5));
       a.jump("OP_LT_INT_JT", "top", 2);
       a.op("OP_END");
     },
     {}},
    {"int32 arithmetic wraps and leaves a's other bytes",
     [](fixture::Assembler& a) {
       a.begin_code();
       // INT32_MAX + 1 wraps to INT32_MIN, and taking INT32_MIN away again gives 0. The seeds
       // carry different filler behind their four value bytes, so the result cell shows whose
       // remaining bytes were kept.
       a.op("OP_ADD_INT");
       a.push_literal(int_cell(INT32_MIN));
       a.op("OP_SUB_INT");
       a.push_literal(int_cell(0x10001));
       a.op("OP_MUL_INT");
       a.op("OP_END");
     },
     {filled(int_cell(INT32_MAX), 4), filled(int_cell(1), 4, 0x3C)}},
    {"every int32 order in its three forms, taken and not",
     [](fixture::Assembler& a) {
       a.begin_code();
       for (const char* rel : {"GT", "LT", "GE", "LE"}) {
         const std::string r = std::string("OP_") + rel + "_INT";
         a.push_literal(int_cell(4));
         a.push_literal(int_cell(7));
         a.op(r);
         a.push_literal(int_cell(7));
         a.push_literal(int_cell(7));
         // The label is the very next instruction, so a taken and an untaken jump go on at the
         // same place and the code reaches all four orders. With 7 and 7, GT and LT fail and their
         // JF jumps; GE and LE hold and theirs does not.
         a.jump(r + "_JF", std::string("f") + rel, 1);
         a.label(std::string("f") + rel);
         a.push_literal(int_cell(-3));
         a.push_literal(int_cell(9));
         // With -3 and 9, LT and LE hold and their JT jumps, while GT and GE fail. The negative
         // operand would compare the other way round if the loop read the cells as unsigned.
         a.jump(r + "_JT", std::string("t") + rel, 0);
         a.label(std::string("t") + rel);
       }
       a.op("OP_END");
     },
     {}},
    {"set inclusions and the truth operators on odd truth bytes",
     [](fixture::Assembler& a) {
       a.begin_code();
       // Variable 102, {5, 100}, lies inside variable 101, {0, 5, 9, 100, 255}, so both of these
       // plain inclusions hold. Variable 103 shares no member with 101, so the three jump forms
       // further down see an inclusion that fails.
       a.op("OP_PUSH_SET", {1, 0, 0});
       a.op("OP_PUSH_SET", {2, 0, 0});
       a.op("OP_SET_SUPEQ");
       a.op("OP_PUSH_SET", {2, 0, 0});
       a.op("OP_PUSH_SET", {1, 0, 0});
       a.op("OP_SET_SUBEQ");
       a.op("OP_PUSH_SET", {1, 0, 0});
       a.op("OP_PUSH_SET", {3, 0, 0});
       a.jump("OP_SET_SUPEQ_JT", "one", 0);
       a.label("one");
       a.op("OP_PUSH_SET", {3, 0, 0});
       a.op("OP_PUSH_SET", {1, 0, 0});
       a.jump("OP_SET_SUBEQ_JF", "two", 2);
       a.label("two");
       a.op("OP_PUSH_SET", {1, 0, 0});
       a.op("OP_PUSH_SET", {3, 0, 0});
       a.jump("OP_SET_SUBEQ_JT", "three", 1);
       a.label("three");
       // The filler differs from operand to operand, and machine_after compares all 32 bytes of a
       // cell. A loop that wrote a wider or narrower truth result than the other would show here
       // even with the same truth value.
       a.push_literal(filled(truth_cell(true), 1, 0x0F));
       a.push_literal(filled(truth_cell(false), 1, 0xF0));
       a.op("OP_OR");
       a.op("OP_NOT");
       a.push_literal(filled(truth_cell(false), 1, 0x0F));
       a.op("OP_AND");
       a.op("OP_END");
     },
     {}},
    {"operators on an empty stack stay at cell 0",
     [](fixture::Assembler& a) {
       a.begin_code();
       // Seven operators in a row with nothing pushed or seeded. A top that moved down at each of
       // them would soon be below the stack, and the sp that machine_after prints shows where each
       // loop holds it.
       for (const char* op : {"OP_ADD_INT", "OP_SET_UNION", "OP_SET_INTERSECT", "OP_AND", "OP_NOT",
                              "OP_LT_INT", "OP_SET_SUPEQ"}) {
         a.op(op);
       }
       a.op("OP_STORE_SET_MASKED", {0, 0});
       a.op("OP_END");
     },
     {}},
    {"pushes on a full stack reuse the top cell",
     [](fixture::Assembler& a) {
       a.begin_code();
       // The run starts with its top at the last cell of the stack, so none of the three pushes
       // has room above it. What the addition then finds depends on where each push wrote.
       a.op("OP_PUSH_CONST", {1});
       a.op("OP_PUSH_SET", {2, 0, 0});
       a.push_literal(int_cell(77));
       a.op("OP_ADD_INT");
       a.op("OP_END");
     },
     {int_cell(5)},
     1,
     kValueStackCells - 1},
    {"absent variables, mapped parameters and masks and constants outside their tables",
     [](fixture::Assembler& a) {
       a.begin_code();
       a.op("OP_PUSH_SET", {9, 0, 0});             // outside the program
       a.op("OP_PUSH_SET", {-1, 0, 0});
       a.op("OP_PUSH_SET", {1, 0, 5});             // mask outside the set constants
       a.op("OP_PUSH_SET", {1, 0, -1});
       a.op("OP_PUSH_SET", {1, 7, 0});             // a column the class does not hold
       a.op("OP_PUSH_CONST", {40000});
       a.op("OP_PUSH_CONST", {-2});
       a.op("OP_PUSH_LITERAL", {0, 900});         // a literal outside the cells
       a.op("OP_PUSH_LITERAL", {-1, 0});
       a.op("OP_PUSH_LITERAL", {1, 0});
       a.op("OP_STORE_SET_MASKED", {9, 0});       // a store outside the program
       // The parameter list 2, 1 becomes the sub's map: inside it, a load of handle 0 reads
       // descriptor 2. The loads before this call use the same kind of instruction with no map in
       // force.
       a.op_var("OP_CALL_SUB", {to("sub")}, {2, 1});
       a.op("OP_END");
       a.begin_code("sub");
       a.op("OP_PUSH_SET", {0, 0, 0});            // mapped to descriptor 2
       a.op("OP_PUSH_SET", {1, 0, 0});            // mapped to descriptor 1
       a.op("OP_PUSH_SET", {300, 0, 0});          // outside the parameter map
       a.op("OP_STORE_SET_MASKED", {3, 0});       // stores are never mapped
       a.op("OP_RETURN_SUB");
     },
     {int_cell(1), int_cell(2)}},
    {"a conditional sub call returns into the decoded code and jumps",
     [](fixture::Assembler& a) {
       a.begin_code();
       // The sub returns false, so the call acts as a taken jump to "done" and the push of 11 is
       // skipped. The decoded loop has to pick up the entry for the position that the return sets,
       // not the one after the call.
       a.op_var("OP_CALL_SUB_JF", {to("done"), 0, to("sub")}, {});
       a.push_literal(int_cell(11));
       a.label("done");
       a.push_literal(int_cell(12));
       a.op("OP_END");
       a.begin_code("sub");
       a.push_literal(truth_cell(false));
       a.op("OP_RETURN_SUB");
     },
     {}},
    {"an undefined opcode ends the run",
     [](fixture::Assembler& a) {
       a.begin_code();
       a.push_literal(int_cell(1));
       a.raw({95});
       a.push_literal(int_cell(2));
       a.op("OP_END");
     },
     {}},
    {"an opcode word outside 0-255 ends the run",
     [](fixture::Assembler& a) {
       a.begin_code();
       a.push_literal(int_cell(1));
       // The low byte of this word is a valid OP_PUSH_CONST. A decoder that looked at that byte
       // alone would make it a push, where the reader ends the run.
       a.raw({256 + OP_PUSH_CONST, 0});
       a.op("OP_END");
     },
     {}},
    {"a variable-length instruction with a negative count ends the run",
     [](fixture::Assembler& a) {
       a.begin_code();
       a.push_literal(int_cell(1));
       // The third word is the parameter count. Taken at face value, -1 would make the instruction
       // shorter than its fixed part, so its length cannot be used to step on.
       a.raw({OP_CALL_SUB, 1, -1});
       a.op("OP_END");
     },
     {}},
    {"an instruction cut short by the end of the code ends the run",
     [](fixture::Assembler& a) {
       a.begin_code();
       a.op("OP_PUSH_CONST", {0});
       // OP_PUSH_SET takes three operands and the code ends after two, so a decoder that trusted
       // the opcode's usual length would read a word beyond the array.
       a.raw({OP_PUSH_SET, 1, 0});
     },
     {}},
    {"a variable-length instruction whose parameters run past the end",
     [](fixture::Assembler& a) {
       a.begin_code();
       a.op("OP_PUSH_CONST", {0});
       // The count promises four parameters and one is there. The fixed part fits inside the code,
       // so the cut shows only once the count is added to the length.
       a.raw({OP_CALL_SUB, 1, 4, 0});
     },
     {}},
    {"code that runs off its end with no OP_END",
     [](fixture::Assembler& a) {
       a.begin_code();
       a.push_literal(int_cell(3));
       a.op("OP_NOT");
     },
     {}},
    {"a jump's pop count is the low 16 bits of its word",
     [](fixture::Assembler& a) {
       a.begin_code();
       a.push_literal(int_cell(1));
       a.push_literal(int_cell(2));
       a.push_literal(int_cell(3));
       // Jump offsets count from the code base, which is 1: offset 15 leads to word 16, the push
       // of 5, since the literal pushes take three words each and the push of 4 stands at 13.
       a.raw({OP_LT_INT_JT, 15, 0x10001});  // pop count 1, past the push of 4
       a.push_literal(int_cell(4));
       a.push_literal(int_cell(5));
       a.raw({OP_GT_INT_JF, 21, -32768});  // r + 32768 wraps below the stack
       a.op("OP_END");
     },
     {int_cell(8), int_cell(9)}},
    {"a jump past the end of the code",
     [](fixture::Assembler& a) {
       a.begin_code();
       a.push_literal(int_cell(1));
       a.push_literal(int_cell(2));
       // 1 < 2 holds, so the jump is taken and leads to 5001, far behind the last word. The
       // entries cover the code alone, so the target has to be checked before it is used as an
       // index.
       a.raw({OP_LT_INT_JT, 5000, 0});
       a.op("OP_END");
     },
     {}},
    {"a jump to a negative position",
     [](fixture::Assembler& a) {
       a.begin_code();
       a.push_literal(int_cell(1));
       a.push_literal(int_cell(2));
       // 1 > 2 fails, so the JF form jumps, to 1 - 40 = -39. A check against the upper end only
       // would let this index through.
       a.raw({OP_GT_INT_JF, -40, 1});
       a.op("OP_END");
     },
     {}},
    {"a jump into the middle of an instruction runs its operand words",
     [](fixture::Assembler& a) {
       a.begin_code();
       a.push_literal(int_cell(1));
       a.push_literal(int_cell(2));
       // Offset 10 from base 1 is word 11. The instruction read there takes the 0 and the OP_END
       // word as its two operands, so no OP_END is left to run and the position after it is 14.
       a.raw({OP_LT_INT_JT, 10, 0});  // to word 1 (OP_PUSH_LITERAL) of the push below
       a.op("OP_PUSH_LITERAL", {OP_PUSH_LITERAL, 0});
       a.op("OP_END");
     },
     {}},
    {"a run that starts outside the code", [](fixture::Assembler& a) { a.op("OP_END"); }, {}, 9999},
    {"every pair, from an empty stack and on a full one",
     [](fixture::Assembler& a) {
       a.begin_code();
       // Nothing lies under the 6, so the first literal-and-operator pair runs with one operand
       // present.
       a.push_literal(int_cell(6));
       a.op("OP_ADD_INT");
       a.push_literal(int_cell(7));
       a.op("OP_SUB_INT");
       a.push_literal(int_cell(-9));
       a.op("OP_MUL_INT");
       a.op("OP_PUSH_SET", {1, 0, 2});
       a.op("OP_SET_UNION");
       a.op("OP_PUSH_SET", {3, 0, 1});
       a.op("OP_SET_INTERSECT");
       a.op("OP_PUSH_SET", {0, 0, 0});
       a.op("OP_PUSH_SET", {2, 0, 1});
       a.op("OP_PUSH_SET", {1, 0, 0});
       a.push_literal(int_cell(3));
       a.op("OP_PUSH_CONST", {2});
       a.op("OP_PUSH_SET", {3, 0, 0});
       a.op("OP_STORE_SET_MASKED", {0, 0});
       a.op("OP_END");
     },
     {}},
    {"every pair on a full stack",
     [](fixture::Assembler& a) {
       a.begin_code();
       a.op("OP_PUSH_CONST", {1});
       a.op("OP_PUSH_SET", {3, 0, 0});
       a.op("OP_PUSH_SET", {1, 0, 0});
       a.op("OP_PUSH_SET", {2, 0, 2});
       // Loads in a row, and loads followed by their operators, meet here with the top already at
       // the last cell. Two single steps overwrite that cell one after the other, and a pair that
       // handles both at once has to leave the same bytes there and in the cell below.
       a.op("OP_PUSH_SET", {1, 0, 0});
       a.op("OP_SET_UNION");
       a.op("OP_PUSH_SET", {2, 0, 0});
       a.op("OP_SET_INTERSECT");
       a.op("OP_PUSH_SET", {0, 0, 0});
       a.push_literal(int_cell(-5));
       a.push_literal(int_cell(2));
       a.op("OP_MUL_INT");
       a.push_literal(int_cell(2));
       a.op("OP_SUB_INT");
       a.push_literal(int_cell(2));
       a.op("OP_ADD_INT");
       a.op("OP_END");
     },
     {int_cell(5)},
     1,
     kValueStackCells - 1},
    {"a jump to the second instruction of a pair runs it alone",
     [](fixture::Assembler& a) {
       a.begin_code();
       a.push_literal(int_cell(1));
       a.push_literal(int_cell(2));
       a.jump("OP_LT_INT_JT", "value", 0);
       // This push and the load at "value" form a pair when reached in sequence. The jump above
       // lands on the load itself, whose entry must still describe the load and not something
       // already done by the pair.
       a.op("OP_PUSH_CONST", {2});
       a.label("value");
       a.op("OP_PUSH_SET", {2, 0, 0});
       a.push_literal(int_cell(1));
       a.push_literal(int_cell(2));
       a.jump("OP_LT_INT_JT", "literal", 1);
       a.op("OP_PUSH_SET", {1, 0, 0});
       a.label("literal");
       a.push_literal(int_cell(40));
       a.op("OP_ADD_INT");
       a.op("OP_END");
     },
     {int_cell(3)}},
    {"a jump into the operand words of a pair runs them",
     [](fixture::Assembler& a) {
       a.begin_code();
       a.push_literal(int_cell(1));
       a.push_literal(int_cell(2));
       a.raw({OP_LT_INT_JT, 10, 0});  // to word 1 of the pair below: OP_PUSH_LITERAL 0 1
       a.op("OP_PUSH_SET", {OP_PUSH_LITERAL, 0, 1});
       a.op("OP_SET_UNION");
       a.op("OP_END");
     },
     {}},
    {"a pair whose second instruction is cut short by the end of the code",
     [](fixture::Assembler& a) {
       a.begin_code();
       a.op("OP_PUSH_SET", {1, 0, 0});
       // The load before this is complete and would pair with a whole literal push, but this one
       // lacks its second operand. The load therefore has to run alone, with its variable-class
       // call, before the run ends.
       a.raw({OP_PUSH_LITERAL, 0});
     },
     {}},
    {"a host request stops the run at its continuation",
     [](fixture::Assembler& a) {
       a.begin_code();
       a.push_literal(int_cell(4));
       // The request ends the run before OP_END, so the comparison covers the status and resume
       // position left in the frame, from which a later run would go on.
       a.op_var("OP_HOST_REQUEST", {6}, {3});
       a.op("OP_END");
     },
     {}},
};

// Everything a run leaves that the two loops must agree on, as text.
std::string machine_after(const RunFrame& frame) {
  std::ostringstream s;
  s << "sp " << vm.vm_sp << " strings " << vm.vm_str_top << "/" << vm.vm_str_used << "\n";
  for (int32_t i = 0; i < kValueStackCells; ++i) {
    static const uint8_t zero[32] = {};
    // All-zero cells are left out to keep the text short. Nothing is lost by that: where one run
    // leaves a zero cell and the other does not, a line is present in one text and missing in the
    // other.
    if (std::memcmp(vm.vm_stack[i].bytes, zero, 32) != 0) s << "cell " << i << " " << cell_hex(vm.vm_stack[i].bytes) << "\n";
  }
  s << "frame resume " << frame.resume_pos << " base " << frame.code_base << " saved_base "
    << frame.saved_code_base << " saved " << frame.saved_sp << "/" << frame.saved_str_top << "/"
    << frame.saved_str_used << " status " << frame.status << " mapped " << int(frame.param_mapped)
    << " result " << int(frame.result) << "\n";
  s << "position " << code_state.pos << " old " << vm.vm_old_pc << " insn ";
  // The off-code instruction is its own array and not part of the code, so it is named here
  // instead of being subtracted from the code's start. For an instruction inside the code the word
  // offset is printed, and a null pointer prints nothing.
  if (vm.vm_insn == off_code_instruction) {
    s << "off the code";
  } else if (vm.vm_insn != nullptr) {
    s << vm.vm_insn - code_state.code.data();
  }
  s << "\nsub " << vm.sub.vm_saved_pc << " " << vm.sub.call_return_base << " " << int(vm.sub.call_mode)
    << " " << vm.sub.call_jump_offset << " " << vm.sub.call_pop_count << " " << int(vm.sub.call_pending)
    << " mapped " << int(vm.vm_param_mapped) << " map " << vm.param_map[0] << " " << vm.param_map[1]
    << "\n";
  for (const auto& [key, set] : variables.sets) {
    // A ValueSet is eight 32-bit words, the same 32 bytes as a cell, so the cell formatter can
    // print it.
    s << "var " << key.first << "," << key.second << " " << cell_hex(reinterpret_cast<const uint8_t*>(&set))
      << "\n";
  }
  for (const std::string& c : class_calls) s << c << "\n";
  return s.str();
}

class DecodedCodeTest : public CodeTest {
 protected:
  void SetUp() override {
    CodeTest::SetUp();
    constants_[0] = to_value_set(bits({}));
    // With all 256 bits on, masking with constant 0 leaves a set unchanged. The cases use it
    // wherever the mask itself is not of interest.
    for (uint32_t& w : constants_[0].words) w = ~0u;
    // Members 31 and 32 sit on both sides of a word boundary, and 0 and 255 are the ends of the
    // set, so a mask applied to too few words or to the wrong ones changes the result.
    constants_[1] = to_value_set(bits({0, 5, 31, 32, 100, 200, 255}));
    constants_[2] = to_value_set(bits({1, 2, 3}));
    // The table is given a pointer to this fixture's array and the count 3, which is what puts
    // mask index 5 outside the table in the cases.
    dictionary.set_constants = AreaTable<ValueSet>{constants_, 3, false};
  }
  void TearDown() override {
    // decoded outlives the fixture, so its entries are released here; otherwise the next test
    // would begin with entries made from this test's code.
    release_decoded_code(&decoded);
    // constants_ goes away with the fixture object, so the global dictionary must not keep
    // pointing at it.
    dictionary.set_constants = {};
    class_calls.clear();
    CodeTest::TearDown();
  }
  ValueSet constants_[3] = {};
  static ValueSet to_value_set(const Set& s) {
    ValueSet v{};
    for (int i = 0; i < 8; ++i) v.words[i] = s[static_cast<size_t>(i)];
    return v;
  }

  // The harness's state before a run: variables, stacks and frame.
  void prepare(const Case& c) {
    reset_interpreter();
    class_calls.clear();
    variables = Variables{};
    // Bit 0 alone makes word 0 equal to 1, so this variable also serves as an integer, the counter
    // in the loop case.
    variables.sets[{100, 0}] = to_value_set(bits({0}));
    variables.sets[{101, 0}] = to_value_set(bits({0, 5, 9, 100, 255}));
    variables.sets[{102, 0}] = to_value_set(bits({5, 100}));
    variables.sets[{103, 0}] = to_value_set(bits({1, 2, 3, 64}));
    std::memset(heap_.data(), 0, heap_.size());
    // Seeding comes after the heap is cleared, so the clearing cannot wipe the seeded cells.
    seed(c.seed);
    // This has to follow seed(), because it replaces the stack top that belongs to the number of
    // seeded cells. The full-stack cases seed one cell yet start at the last one.
    if (c.seed_sp >= 0) frame_.saved_sp = c.seed_sp;
    code_state.pos = 0;
    // Resume position and code base are the same, so jump offsets count from the first instruction
    // run. With a start of 9999 the very first fetch is already outside the code.
    frame_.resume_pos = frame_.code_base = c.start;
  }

  // prepare() runs before each of the two loops, so the second run sees neither the variables nor
  // the logged calls of the first, and the returned texts can be compared directly.
  std::string run_with(const Case& c, const CodeOps* ops) {
    prepare(c);
    run_code(program_.data(), static_cast<int32_t>(program_.size()), &frame_, ops);
    return machine_after(frame_);
  }
};

TEST_F(DecodedCodeTest, BothLoopsLeaveTheSameMachine) {
  for (const Case& c : kCases) {
    fixture::Assembler a;
    c.code(a);
    load(a);
    decoded_cells.clear();
    for (const fixture::Cell& cell : code_state.cells) {
      ValueCell v;
      std::memcpy(v.bytes, cell.data(), 32);
      decoded_cells.push_back(v);
    }
    // The entries of the previous case belong to other code. They are released before decode_code
    // fills the structure again; on the first case there are none.
    release_decoded_code(&decoded);
    // Decoding gets the address of the reader's own position, so the decoded loop and any handler
    // that goes through the reader work on one shared position.
    ASSERT_TRUE(decode_code(code_state.code.data(), static_cast<int32_t>(code_state.code.size()),
                            &code_state.pos, decoded_cells.data(),
                            static_cast<int32_t>(decoded_cells.size()), &decoded));
    const std::string fetched = run_with(c, &fetching_ops);
    const std::string from_entries = run_with(c, &decoded_ops);
    EXPECT_EQ(fetched, from_entries) << c.name << "\n" << listing_;
  }
}

// The entries say, for every position, how far the reader's fetch moves
// there, or that it gives the off-code instruction.
TEST_F(DecodedCodeTest, EntriesGiveTheReadersLengths) {
  fixture::Assembler a;
  a.begin_code();
  a.op("OP_PUSH_SET", {1, 0, 0});
  a.op_var("OP_CALL_LIST", {7}, {1, 2});
  // These words stand for bad code of several kinds: opcode words in and outside 0-255 with no
  // instruction before them to claim them, a variable-length instruction with count -1, and a set
  // load that the end of the code cuts off.
  a.raw({95, 300, -5, OP_CALL_SUB, 0, -1, OP_PUSH_SET, 1});
  const std::vector<int32_t> words = a.words();
  const int32_t count = static_cast<int32_t>(words.size());
  int32_t pos = 0;
  DecodedCode d;
  ASSERT_TRUE(decode_code(words.data(), count, &pos, nullptr, 0, &d));
  // The loop includes p == count: there is one entry more than there are words, and it must be the
  // off-code entry, so a run that falls off the end finds it without a separate check. Operand
  // words are visited too, because a jump can land on them.
  for (int32_t p = 0; p <= count; ++p) {
    const int32_t length = p < count ? code_instruction_length(words.data(), count, p) : -1;
    if (length < 0) {
      EXPECT_EQ(d.entries[p], kOffCodeEntry) << "position " << p << "\n" << a.listing();
    } else {
      // An entry holds the instruction's length above its low byte and the form in the low byte.
      // The set load at position 1 has four words, so its entry shifted right by 8 is 4.
      EXPECT_EQ(d.entries[p] >> 8, length) << "position " << p << "\n" << a.listing();
      EXPECT_NE(d.entries[p] & 0xFF, FORM_OFF_CODE) << "position " << p << "\n" << a.listing();
    }
  }
  release_decoded_code(&d);
  EXPECT_EQ(d.entries, nullptr);
  // Releasing drops the entries but keeps the position pointer, so the structure can still stand
  // in a CodeOps whose runs go through the reader.
  EXPECT_EQ(d.position, &pos);
}

// Where two instructions that run as a pair follow each other, the first
// one's entry takes the pair's form and the second keeps its own; a pair
// whose second instruction does not end inside the code is not formed,
// and neither is one with an opcode word outside 0-255.
TEST_F(DecodedCodeTest, PairsTakeTheFirstInstructionsEntryOnly) {
  struct Row {
    const char* name;
    std::function<void(fixture::Assembler&)> code;
    std::vector<std::pair<int32_t, int32_t>> forms;  // position (the code starts at 1), form
  };
  const Row rows[] = {
      {"a masked store's mask and value, and an operator with its literal",
       [](fixture::Assembler& a) {
         a.begin_code();
         a.op("OP_PUSH_CONST", {0});
         // This load is the second half of the pair at 1 and the first half of the pair at 3. Run
         // from 1, the pair covers words 1 to 6 and the next entry used is 7; a jump to 3 starts
         // with the load's own pair.
         a.op("OP_PUSH_SET", {1, 0, 0});
         a.push_literal(int_cell(1));
         a.op("OP_ADD_INT");
         a.op("OP_STORE_SET_MASKED", {1, 0});
       },
       {{1, FORM_PUSH_CONST_THEN_PUSH_SET}, {3, FORM_PUSH_SET_THEN_PUSH_LITERAL},
        {7, FORM_PUSH_LITERAL_THEN_ADD_INT}, {10, FORM_ADD_INT}, {11, FORM_STORE_SET_MASKED}}},
      {"set loads with their operators",
       [](fixture::Assembler& a) {
         a.begin_code();
         a.op("OP_PUSH_SET", {1, 0, 0});
         a.op("OP_PUSH_SET", {2, 0, 0});
         a.op("OP_SET_UNION");
         a.op("OP_PUSH_SET", {3, 0, 0});
         a.op("OP_SET_INTERSECT");
         a.op("OP_SET_SUPEQ");
       },
       {{1, FORM_PUSH_SET_THEN_PUSH_SET}, {5, FORM_PUSH_SET_THEN_SET_UNION}, {9, FORM_SET_UNION},
        {10, FORM_PUSH_SET_THEN_SET_INTERSECT}, {14, FORM_SET_INTERSECT}, {15, FORM_SET_SUPEQ}}},
      {"a second instruction cut short by the end of the code",
       [](fixture::Assembler& a) {
         a.begin_code();
         a.op("OP_PUSH_CONST", {0});
         a.raw({OP_PUSH_SET, 1, 0});
       },
       {{1, FORM_PUSH_CONST}, {3, FORM_OFF_CODE}}},
      {"an opcode word outside 0-255 after a load",
       [](fixture::Assembler& a) {
         a.begin_code();
         a.push_literal(int_cell(1));
         // The low byte is OP_ADD_INT, which would pair with the literal push before it. The whole
         // word is no such opcode, so the push keeps its single form and the word itself goes to a
         // handler.
         a.raw({256 + OP_ADD_INT});
         a.op("OP_SUB_INT");
       },
       {{1, FORM_PUSH_LITERAL}, {4, FORM_HANDLER}, {5, FORM_SUB_INT}}},
  };
  for (const Row& row : rows) {
    fixture::Assembler a;
    row.code(a);
    const std::vector<int32_t> words = a.words();
    int32_t pos = 0;
    DecodedCode d;
    ASSERT_TRUE(decode_code(words.data(), static_cast<int32_t>(words.size()), &pos, nullptr, 0, &d));
    for (const auto& [p, form] : row.forms) {
      // Only the form byte is compared; the length part of the entries belongs to the test above.
      EXPECT_EQ(d.entries[p] & 0xFF, form) << row.name << ": position " << p << "\n" << a.listing();
    }
    release_decoded_code(&d);
  }
}

// Without entries (none allocated, or an empty code) a run fetches through
// slot 1 and ends as the reader's run does.
TEST_F(DecodedCodeTest, ARunWithoutEntriesFetchesThroughTheReader) {
  const Case c = {"no entries",
                  [](fixture::Assembler& a) {
                    a.begin_code();
                    a.op("OP_PUSH_SET", {1, 0, 0});
                    a.op("OP_PUSH_SET", {2, 0, 0});
                    a.op("OP_SET_UNION");
                    a.op("OP_END");
                  },
                  {}};
  fixture::Assembler a;
  c.code(a);
  load(a);
  // With the allocation made to fail, decode_code returns false and leaves null entries, but it
  // still records the position, as the checks below show. The failure is switched off again before
  // the runs.
  set_allocation_failure(1);
  EXPECT_FALSE(decode_code(code_state.code.data(), static_cast<int32_t>(code_state.code.size()),
                           &code_state.pos, nullptr, 0, &decoded));
  set_allocation_failure(0);
  EXPECT_EQ(decoded.entries, nullptr);
  EXPECT_EQ(decoded.position, &code_state.pos);
  const std::string fetched = run_with(c, &fetching_ops);
  EXPECT_EQ(fetched, run_with(c, &decoded_ops)) << listing_;
  // Equal texts would also come from two runs that did nothing. No cell is seeded here, so a
  // non-zero cell 1 shows that the union was really computed.
  EXPECT_NE(fetched.find("cell 1 "), std::string::npos) << fetched;
}

// A reader whose code loses its entries while a run is on (as when a
// handler makes another unit current that cannot be decoded): its string
// constants slot drops them. The run goes on through slot 1 and ends as
// the fetching run does.
void dropping_string_constant(int16_t segment, int16_t index, int* len_out, char* dst) {
  // The entries are freed in the middle of an instruction, so the loop cannot go on using a
  // pointer to them that it took before the call. The string itself is then fetched as usual.
  release_decoded_code(&decoded);
  code_string_constant(segment, index, len_out, dst);
}
constexpr CodeOps dropping_ops = make_code_ops(
    {code_swap, code_fetch, code_constant_cell, dropping_string_constant, &decoded}, logged_class);

TEST_F(DecodedCodeTest, ARunWhoseEntriesGoAwayGoesOnThroughTheReader) {
  const Case c = {"entries dropped",
                  [](fixture::Assembler& a) {
                    a.begin_code("top");
                    a.op("OP_PUSH_SET", {1, 0, 0});
                    a.push_string(fixture::Bytes{'a', 'b'});
                    // This load and the union are a pair in the decoded code. They come after the
                    // string push, so they run once the entries are gone and have to be fetched
                    // one by one.
                    a.op("OP_PUSH_SET", {2, 0, 0});
                    a.op("OP_SET_UNION");
                    a.op("OP_END");
                  },
                  {}};
  fixture::Assembler a;
  c.code(a);
  load(a);
  std::vector<char> text(256);
  run.buffers.text_buffer = text.data();
  const std::string fetched = run_with(c, &fetching_ops);
  // The fetching run comes first and does not use decoded; the entries are made just before the
  // run that is going to drop them.
  ASSERT_TRUE(decode_code(code_state.code.data(), static_cast<int32_t>(code_state.code.size()),
                          &code_state.pos, nullptr, 0, &decoded));
  EXPECT_EQ(fetched, run_with(c, &dropping_ops)) << listing_;
  // This shows that the string slot was called during the run. Without it, a run that kept its
  // entries to the end would pass the comparison as well.
  EXPECT_EQ(decoded.entries, nullptr);
  // text is local to this test, so the global buffer pointer is cleared before the vector is
  // destroyed.
  run.buffers.text_buffer = nullptr;
}

}  // namespace
