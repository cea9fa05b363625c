// Rule code writing the attributes of a forest node in place: the node
// being generated (area 3 of the generation variables) and the input node
// of the analysis (area 3 of the analysis variables). Both take new sets
// and strings from tops of the tree store that their engine keeps; nothing
// else allocates tree storage while they run.
//
// `cell` is the node's attribute cell (node + 1 + column), or -1 for a
// variable that takes no write. A top that would leave int32 prints the
// tree store's out-of-memory message and ends the run.
#pragma once

#include <cstdint>

#include "interpreter/interpreter.h"
#include "runtime/text.h"

namespace korv {

// The cell's set, made at *set_top + 1 (the top advances) when the cell has
// none; null for cell -1.
ValueSet* in_place_set_for_write(int64_t cell, int32_t* set_top);

// The cell's text := the len bytes at src, in new chunks from *chunk_top + 1
// on (the top moves past the string's last chunk); len <= 0 empties it.
void write_in_place_text(int64_t cell, int len, const char* src, int32_t* chunk_top);

// The size bytes at `offset` of the cell's text := src's, when they lie
// inside the text.
void write_in_place_element(int64_t cell, const ValueCell* src, int64_t offset, int32_t size);

}  // namespace korv
