// The key-table dump: the key table of one processing step with the
// attribute values of every key's node, in a text form (values by name, as
// in the forest dump's value lists, node-reference fields written empty) or
// a binary form (per attribute the raw string and the 256-bit set). It
// carries no trees and no node references: only the key nodes' own values.
//
// File: keyword 60, keyword 50, the step name, keyword 50; then one entry per
// key in key-table order, keyword 52 between entries: the key (escaped
// character by character) and the node block, a value list (keyword 50 ...
// keyword 84) or a binary block (keyword 48 ... keyword 49); then keyword
// 51, keyword 51 and a line end.
//
// Binary block, per attribute of the step in slot order: 2 bytes
// little-endian string length L (0: no string), the L bytes, one flag byte
// (0: empty set, 1: a set follows) and the set as 32 little-endian bytes
// with its node-reference words zeroed.
#pragma once

#include <cstdint>

#include "runtime/dictionary.h"

namespace korv {

enum KeyDumpStatus : int32_t {
  KEY_DUMP_OK = 0,
  // The file could not be created, or not written whole (message 144).
  KEY_DUMP_FAILED = -1,
};

// Writes the current key table as a key-table dump of `step` at path (text
// form when binary is 0): every key with the newest version of its node.
// The file is created with mode 0666 less the user's umask (an existing one
// is truncated).
// Returns KEY_DUMP_OK only when the whole file was written and closed.
int32_t dump_key_table_text(int16_t step, const char* path, uint8_t binary);

// Loads a key-table dump into the key table of the current forest. The mode
// word must be keyword 22 (add to the table) or keyword 23 (empty it first,
// at once); any other word: message 157 and *step := -1. A file that cannot
// be opened: message 155, *step and the forest unchanged. Otherwise *step
// becomes the dump's step (the forest is first relayouted to it when it
// differs) or -1 when the load failed (messages printed). New keys get new
// nodes at the node top; keys already in the table keep their nodes: a
// binary string or set replaces the node's, text items are ORed into its
// sets. Afterwards base_tops lie at the store's tops. counts gives the
// step count that the dump's step must lie within.
void load_key_table_text(int16_t* step, const char* path, DictionaryCounts* counts,
                         const char* mode, int16_t mode_length);

}  // namespace korv
