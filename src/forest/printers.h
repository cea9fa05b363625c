// The forest and attribute printers: the listing writers that show a
// forest and the attribute values of nodes. print_forest lists the trees
// of a forest, one line per tree with every node's numbers and up to two
// selected attribute values, then optionally a node section with all
// attributes of every listed node and, after a tree-grammar step, the key
// table. print_attributes writes the attribute lines of one object of any
// variable class through a pair of accessors; the engines' traces use it
// for their variables. Every fixed text is a keyword of the table section;
// all output goes to the listing (write_listing_line), whose lines are
// counted and wrapped in characters of char_width bytes.
#pragma once

#include <cstdint>

#include "runtime/forest_header.h"
#include "runtime/text.h"

namespace korv {

struct PrinterState {
  // The two switches of set_forest_print_options; only print_forest reads them.
  uint8_t forest_print_enabled = 0;
  uint8_t node_section_enabled = 0;
  // Set by the command loop around the result listing of a tree-grammar
  // step: print_forest then adds the key section to the node section.
  uint8_t forest_print_mode = 0;
  // Set by print_forest in its key section for keys whose node is already
  // listed: print_attributes then writes its prefix only.
  uint8_t attributes_suppressed = 0;
  // While print_forest runs: record reference_base + j is the numbering
  // record {number, node, 0} of the node numbered j.
  int32_t reference_base = 0;
};
extern PrinterState printers;

// The result listing of a step: print_forest unless a test replaces it.
using ResultHook = void (*)(int16_t step, int16_t pair_a[2], int16_t pair_b[2],
                            ForestHeader* forest);
extern ResultHook result_hook;

// Hands a step's result to result_hook: the step, the two attribute
// selections and the forest header.
void call_result_hook(int16_t step, int16_t pair_a[2], int16_t pair_b[2], ForestHeader* forest);

// Stores the two switches: print enables print_forest, node_section adds
// the node section to its tree lines.
void set_forest_print_options(uint8_t print, uint8_t node_section);

// Prints trees 1 ... forest->sequence_count of the forest (tree i is the
// sequence of sequence_table[i - 1]) when printing is enabled.
// attributes[i] is an attribute index of the step and descriptors[i] an
// attribute_descriptors index (0: no selection) of the values shown on the
// tree lines. The listed nodes are numbered through records above the
// forest (above both the store's node top and forest->base_tops[0]); the
// version chains are restored before it returns.
void print_forest(int16_t step, int16_t attributes[2], int16_t descriptors[2],
                  ForestHeader* forest);

// Accessors of the object whose attributes print_attributes writes.
using AttributeSetReader = const ValueSet* (*)(int32_t object, int16_t attribute);
using AttributeTextReader = void (*)(int32_t object, int16_t attribute, int* length, char* dst);

// Writes one line block per attribute of the step: the prefix, the
// attribute's name, its text item and its set items. read_text writes at
// most max_text_length x char_width bytes. With a counter (print_forest's),
// node references not yet numbered get the next negative number and are
// listed later in the node section; without one (the engines' traces) they
// print as keyword 80 alone.
void print_attributes(int32_t object, int16_t step, const char* prefix, int16_t prefix_length,
                      AttributeSetReader get_set, AttributeTextReader read_text,
                      int32_t* reference_counter);

// Turns the two attribute names of a transform command into the selections
// of print_forest. On entry attributes[0] holds the byte length of name1
// and descriptors[0] that of name2; on return attributes[i] and
// descriptors[i] are selection i (all 0 when the first is not found; the
// second 0 when it is not found or not given).
void resolve_print_attributes(const char* name1, const char* name2, int16_t step,
                              int16_t attributes[2], int16_t descriptors[2]);

// Test reset: switches, mode and hook back to their start-up values.
void reset_printers();

}  // namespace korv
