// Reference-following loads: a set-valued attribute or variable holds a
// node reference (a node number in word 0, or in a higher word that a shift
// brings down to word 0); the reference step reads it, follows the node's
// version chain to its newest version, and the load then reads a set, a
// text, a substring, a number element or a text length of that node
// through the running code's variable operations.
//
// What counts as a node: a number of 1 or more below node_top, the records
// in use. Anything else (0, a negative number such as the scratch row or a
// fresh binding, a number at or beyond node_top) is no node: the reference
// step gives 0, so the load reads what node 0 reads (the empty set, an
// empty text), and the in-place resolutions leave the number as it is. A
// version chain is followed only while each link climbs and stays below
// node_top, so a broken chain (a link that turns back, a stale link above
// the top) ends at the last record reached and never loops.
#pragma once

#include <cstdint>

#include "runtime/text.h"

namespace korv {

// Where the set holding a reference comes from.
enum class ReferenceSource {
  variable,        // get_set(handle of variable operand `first`, column `second`)
  template_cell,   // get_template_set(row `first`, attribute `second`) of the current step
  default_object,  // get_set(-1, column `second`); `first` is not read
};

struct ReferenceState {
  // The reference register: the source set as the last reference step
  // shifted it, with the node it resolved to in word 0. Written by every
  // reference step and read only by the instruction that made it.
  ValueSet ref_register = {};
};
extern ReferenceState reference_state;

// Test reset: the register emptied.
void reset_reference_state();

// The newest version of node n among the records in use; n itself when n is
// no node (see above).
int32_t newest_version_in_use(int32_t n);

// The reference step: reads the source set into ref_register, shifts it by
// `shift` when that is not 0 (toward bit 0, so a reference in word k is
// reached with 32 x k; 256 or more empties it), resolves word 0 to the
// newest version of its node, or to 0 when it names no node, stores the
// result in word 0 of ref_register and returns it. `first` is a variable
// operand (mapped through the parameter map while mapping is on) or a
// template row (its low 16 bits); `second` is a column or attribute. Makes
// no list-element access, so it runs no nested code.
int32_t follow_node_reference(ReferenceSource source, int32_t first, int16_t second, int16_t shift);

}  // namespace korv
