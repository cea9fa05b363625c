// The direct loads and stores of rule code, and what the other text-reading
// instruction families share with them: where a text comes from (a
// variable, a list element, a template cell of the current step), how it is
// read into text_buffer, how a part selector gives the start and length,
// and how a resolved range is pushed.
//
// Every operand from the code is bounded here or by the operation it is
// handed to: a variable operand outside the program, a set constant, a
// template cell or a number element that does not exist reads as the empty
// set, an empty text or zeros, and a store to it is dropped.
#pragma once

#include <cstdint>

#include "interpreter/interpreter.h"

namespace korv {

// Where the analysis engine stands in its input, as rule code reads it
// (OP_PUSH_RUN_INFO selectors 0 and 4). Written by the analysis step.
struct InputPositionState {
  int32_t input_byte_offset = 0;
  int32_t input_char_position = 0;
};
extern InputPositionState input_position;
void reset_input_position();

// A text operand: a variable (or the default object, handle -1) read with
// the variable operations, a list element read with the list-element
// operations, or a template cell (row, attribute) of the current step.
enum class TextSourceKind { variable, list_element, template_cell };
struct TextSource {
  TextSourceKind kind = TextSourceKind::variable;
  int32_t handle = kAbsentHandle;  // variable and list element; kAbsentHandle: nothing there
  int16_t column = 0;              // column, element, or attribute
  int16_t row = 0;                 // template row
};

// The five words of a text-position group as their low 16 bits.
struct TextPositionGroup {
  int32_t mode = 0;
  int32_t start = 0;
  int16_t start_aux = 0;
  int32_t length = 0;
  int16_t length_aux = 0;
};
// The group at word `first` of the current instruction.
TextPositionGroup text_position_group(int first);

// Reads the source's whole text into text_buffer; vm_cur_len := its bytes
// (0 for an absent source). May run nested code (list elements).
void load_source_text(const TextSource& source);

// Resolves the group on text_buffer and pushes the range as a new string.
void push_text_range(const TextPositionGroup& group);

// Takes start and length by sel AND 3 (0 both from the group, 1 start
// popped, 2 length popped, 3 length popped and then start). A popped value
// is the int32 or the int16 of its cell; below 0 it counts as 0, above
// 32767 as 32767.
void take_part_counts(int32_t selector, bool popped_int32, int32_t* start, int32_t* length);

// The number type of a part selector (sel / 4, truncated): 0 a substring,
// NUM_TYPE_INT16 ... NUM_TYPE_DOUBLE an element; any other is not a type.
inline int32_t part_number_type(int32_t selector) { return selector / 4; }
inline bool is_number_type(int32_t t) { return t >= NUM_TYPE_INT16 && t <= NUM_TYPE_DOUBLE; }

// Element `index` of the source's text as a number of type t, into a cell
// whose other bytes are zero; an all-zero cell when there is no such
// element (also for a negative index or a t that is not a type). May run
// nested code (list elements).
ValueCell read_source_number(const TextSource& source, int32_t index, int32_t t);

}  // namespace korv
