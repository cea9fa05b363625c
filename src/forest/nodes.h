// Nodes of the forest, their versions and their attributes.
//
// A node is a run of records of the tree store: one NodeRecord at record n
// and one AttributeCell per attribute of the current step at records
// n + 1 ... n + attribute_count (run.step.attribute_count), so every node of
// a forest has the same width. Node 0 is no node; node -1 is the scratch
// row, a temporary node that rule code writes and reads within one code run.
//
// Generations: the tree-grammar step sets marks at the current tops. Records
// at or above node_mark (and at or above the working-area base) belong to
// the current generation; sets above set_mark and chunks above string_mark
// are private to it. A node of an older generation that is to change gets a
// new version (make_node), linked from the old one through next_version,
// which shares the old version's sets and strings until they are written:
// a write to a set or string that is not private to the current generation
// redirects the cell to a fresh copy first, so older versions and fixed-slot
// snapshots keep their values.
//
// Fixed slots (below the working-area bases): slot r is the node at record
// (attribute_count + 1) x r; its private sets are attribute_count x r + 1 ...
// attribute_count x r + attribute_count, and the private string of its cell
// for attribute a - 1 starts at chunk fixed_slot_chunk_stride() x
// (attribute_count x r + a). A pin whose slot does not lie wholly below the
// bases is not made (see make_node).
//
// Allocation: a string of n bytes starts at ++chunk_top, after which
// chunk_top += n / 16, so it reserves n / 16 + 1 chunks.
//
// Every index computed from a node number, attribute, row or element index
// is formed in 64 bits; one that lies outside int32 or in front of the
// store reads as absent and is not written.
#pragma once

#include <cstdint>

#include "forest/tree_store.h"
#include "runtime/text.h"

namespace korv {

// Node number of the scratch row in rule code.
inline constexpr int32_t kScratchNode = -1;

struct NodeState {
  int32_t node_top = 0;           // next free record
  int32_t set_top = 0;            // last allocated set
  int32_t chunk_top = 0;          // last allocated chunk
  int32_t scratch_chunk_top = 0;  // allocation counter of the scratch row's strings, kept above chunk_top
  // The scratch row's cell for attribute a is record node_top +
  // attribute_count + 1 + a; the row exists while that cell <= scratch_row_end.
  int32_t scratch_row_end = 0;
  int32_t node_mark = 0;    // the tops at the start of the current generation
  int32_t set_mark = 0;
  int32_t string_mark = 0;
  // Handed to writers of node 0; what is written there is never read.
  ValueSet tree_discard_set = {};
};
extern NodeState node_state;

// Test reset: every top and mark back to 0 and the discard set emptied.
void reset_node_state();

// Chunks reserved for one fixed-slot string: enough for a text of
// max_text_length characters of char_width bytes (at least one chunk).
int64_t fixed_slot_chunk_stride();

// The newest version of node n, following next_version (n itself when n <= 0).
int32_t newest_node_version(int32_t n);

// Makes the output node of a rewrite or a graft. r := *reference:
// - r <= 0 (no node; also the scratch row or a fresh binding), or r of an
//   older generation, or row < 1: a record is taken at node_top:
//   r <= 0: a new node, empty when row < 1, else filled from template row
//   `row` (sets copied to new sets, texts to new strings);
//   r's newest version h of the current generation: *out := h, nothing
//   is taken;
//   otherwise a new version of r's newest version h, linked from h, whose
//   cells share h's sets and strings. A taken record also removes the
//   scratch row.
// - r > 0, row >= 1, r current or a fixed slot: pinning. *out := h. A current
//   r is copied into slot `row`: *reference := the slot, the slot's record
//   links to h, and the sets and strings private to this generation get the
//   slot's own copies. A slot that does not fit below the working-area bases
//   is not filled: *out := h and the reference is left as it was. Tops and
//   the scratch row do not move.
// Every node whose attributes may change has its condition-cache row cleared.
void make_node(int32_t* out, int16_t row, int32_t* reference);

// Pushes a list cell {value, 0, *head} at node_top; *head := its record.
void push_list_record(int32_t* head, int32_t value);

// Starts a generation at the given tops: node_mark := node_top :=
// scratch_row_end := node; set_mark := set_top := set; string_mark :=
// chunk_top := scratch_chunk_top := chunk; the key table is trimmed to
// key_count entries.
void set_tree_store_marks(int32_t node, int32_t set, int32_t chunk, int32_t key_count);
void get_tree_store_tops(int32_t* node, int32_t* set, int32_t* chunk, int32_t* key_count);
// Rolls the tops back (the marks keep their values) and trims the key
// table; the scratch row is removed. Records, sets and chunks above the
// restored tops are reused by later allocations without being cleared.
void restore_tree_store_tops(int32_t node, int32_t set, int32_t chunk, int32_t key_count);

// Removes the scratch row (scratch_row_end := node_top); the rule-list
// runners call it before every code run.
void remove_scratch_row();

// Node attributes (variable class D). Readers take the cells of exactly the
// node given, without following next_version, so a fixed slot reads as its
// snapshot; writers follow next_version to the newest version. Node 0 reads
// as empty and writes nothing (set writers get tree_discard_set); an
// attribute outside 0 ... attribute_count - 1 is treated like node 0; the
// scratch row reads as empty until it is first written in a code run.

// The attribute's set, read-only; tree_empty_set when it has none.
const ValueSet* get_node_attr_set(int32_t node, int16_t attribute);
// Copies the text to dst and sets *length to its bytes. The copy is cut, at
// a character boundary, to a work buffer (max_text_length x char_width bytes).
void read_node_attr_text(int32_t node, int16_t attribute, int* length, char* dst);
// Bytes a work buffer holds: max_text_length characters of char_width bytes.
int64_t work_buffer_bytes();
// The text's byte length as stored.
void get_node_attr_text_length(int32_t node, int16_t attribute, int* length);
// A writable set for the attribute, private to the current generation.
ValueSet* get_node_attr_set_for_write(int32_t node, int16_t attribute);
// Stores length bytes as the attribute's text; length <= 0 empties it
// without allocating. A string shared with an older generation is never
// rewritten in place.
void write_node_attr_text(int32_t node, int16_t attribute, int length, const char* src);
// A node that the dump loader has just cleared: its records node ... node +
// attribute_count are zero and node lies at or above node_mark and the
// working-area base. Such a node has no newer version, no condition row and
// no set shared with an older generation, so readers and writers of its
// attribute a meet at record node + 1 + a. These two give what
// get_node_attr_set and get_node_attr_set_for_write (with the set stored
// into it) give for such a node, without finding the version and checking
// the bounds once per value. The caller ensures the node is one and that
// 0 <= attribute < attribute_count.
const ValueSet* get_fresh_node_attr_set(int32_t node, int16_t attribute);
void store_fresh_node_attr_set(int32_t node, int16_t attribute, const ValueSet& value);
// What write_node_attr_text does for such a node.
void write_fresh_node_attr_text(int32_t node, int16_t attribute, int length, const char* src);
// Element `index` of the text read as packed numbers of a type: 1 int16
// (2 bytes), 2 int32 and 3 float (4 bytes), 4 double (8 bytes); other types
// have size 0. An element that does not lie wholly inside the text (also a
// negative index) reads as zeros; an int16 is followed by two zero bytes,
// so the buffer needs 4 bytes for it.
void read_node_attr_element(int32_t node, void* buffer, int16_t attribute, int16_t index, int16_t type);
// Writes the element when it lies wholly inside the text; else nothing. The
// element is written in place, except that a string shared with an older
// generation is first copied for the cell, as a text write would.
void write_node_attr_element(int32_t node, const void* source, int16_t attribute, int16_t index,
                             int16_t type);
// Reads the text into run.buffers.work_text as read_node_attr_text does;
// *length := its characters, which are also the result.
int count_node_attr_text_chars(int32_t node, int16_t attribute, int* length);

}  // namespace korv
