// The graft of one tree of a forest dump file into a tree being rewritten:
// the tree rewrite's producer record whose node text names a dump file.
//
// The file name is the node text itself when message 39 is empty; else its
// characters turned into bytes by their place (32 ... 127) in the ASCII
// character table, up to the first character that has none. Only a regular
// file is read, and only a dump of the forest's current step; the tree with
// the given number (trees count from 1) is written at the write cursor of
// the write sequence, its nodes made new and empty, closed by -1 entries.
// Dump number k names the k-th node made: a number makes new nodes up to
// it. The node section's values go into the nodes made (node references to
// nodes not made read as none); the key section is not read. The scanner
// reports nothing.
//
// The name and the file are untrusted: an empty name, one with a NUL byte,
// one of kGraftTextMax bytes or more, or a file that cannot be opened or is
// no dump grafts nothing. A syntax error ends the graft where it is, with
// its open nodes closed; so does a dump number below 1 or above the file's
// size in bytes (no readable dump has more nodes than bytes).
#pragma once

#include <cstdint>

namespace korv {

inline constexpr int32_t kGraftTextMax = 4096;

void parse_forest_text(int32_t length, const char* text, int16_t tree);

}  // namespace korv
