// Text and value conversions of rule code: substring replacement and
// character translation of a text, strings of one repeated character,
// numbers to text and back, the values of a set to the text of their
// dictionary names and a value name back to its bits, and a text to the
// node of that key in the key table.
//
// Every length and index that comes from the code or from a string is
// bounded by the buffer it is used in: a rewritten text that would not fit
// text_buffer or the string heap leaves the text as it was, a pushed string
// is cut to the heap's room, a value name or sorted name that the dictionary
// does not hold is not written, and a stored value writes only the bytes
// that fall inside its cell.
#pragma once

#include <cstdint>

namespace korv {

// The second half of OP_VALUE_NAMES and OP_REF_VALUE_NAMES: the reference
// register (the masked set) is shifted by the int16 in operand_scratch word
// `shift_word` when that is not 0, and the names of the values it holds
// under the attribute descriptor in scratch word `descriptor_word` are
// pushed as one new string:
//   flags   every name whose mask meets word 0, in order, joined by the
//           application's character 124 (ascii_char_table cell 124);
//   enum    the name of value (word 0 - 1);
//   sorted  the sorted name of value v = word 0, from the list of the
//           descriptor whose names the field uses (its own, or those of the
//           descriptor its value_count names), when 1 <= v <= the list's
//           length;
//   other kinds, or a descriptor outside the table: an empty string.
// A name that does not fit the heap's room ends the string before it.
void format_value_names(int shift_word, int descriptor_word);

}  // namespace korv
