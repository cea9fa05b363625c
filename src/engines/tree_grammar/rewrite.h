// The tree rewrite of a tree-grammar cycle: the matches the selection left
// on stack 2 become new versions of the trees.
//
// Per tree that a match has rows on, the working sequence is copied to the
// tree's free area; where a match lies, its rule's output program for the
// tree is written instead. An output program (table 20 of the unit, from
// the rule item's output_start) is a section per tree, each opened by a
// header record (flag 0x02, the tree in `element`), and one end record
// (flags exactly 1) whose `list`, when > 0, names a rule triple whose first
// word is a rule list run once per match after its last section.
//
// Section records, by flags:
//   0x8000 close: the current output level's pending closings are written;
//          leaving the outermost level ends the section unless 0x0008;
//          on a header: the matched stretch is deleted (a match over the
//          whole working tree leaves one empty node)
//   0x0004 stretch copy of match element `binding` (0x0020: its inside,
//          0x1000: the whole match so far); with 0x0040 a placed element:
//          the node of element `element` made over the copied node of
//          match element `element_to`
//   0x0400 material between elements; with 0x0100 a producer on the node
//          of match binding `element`: 0x1000 index query, 0x0800 graft of
//          a tree of a forest dump file, else re-analysis of a node text
//   0x0010 node-creation record, run when the section's levels are closed
//   other  node record: output element `element`, its node as the flags
//          0x1000, 0x0080, 0x4000, 0x2000 and `binding` say, then `list`
//          run on it; opens a level with one pending closing
//
// Numbering. Output records and rule items are numbered from 1 (element n
// of their tables is entry n); rule lists name rule triples from 0. A
// record's `binding` k names match binding k, output binding k + 1; output
// binding 0 is the node being built and n + 1 (n the match's binding
// count) the node a node-creation list made.
//
// Soundness. A match that has no section for a tree it has rows on leaves
// its stretch there as it was. A match that starts before the end of an
// earlier match on the same tree, or has an element before its element 0,
// is not applied there. A node record whose list leaves no node in output
// binding 0 writes an empty new node. Copied stretches
// keep their trees whole: a closing that would leave the copied material
// is dropped and open nodes are closed. Element numbers outside 0 ... 255
// are written but not recorded as output elements.
#pragma once

#include <cstdint>

#include "engines/tree_grammar/tree_span.h"
#include "interpreter/interpreter.h"

namespace korv {

inline constexpr uint16_t OUT_CLOSE = 0x8000;
inline constexpr uint16_t OUT_END = 0x0001;  // the whole flags word
inline constexpr uint16_t OUT_SECTION = 0x0002;
inline constexpr uint16_t OUT_STRETCH = 0x0004;
inline constexpr uint16_t OUT_KEEP_OPEN = 0x0008;
inline constexpr uint16_t OUT_CREATE = 0x0010;
inline constexpr uint16_t OUT_INSIDE = 0x0020;
inline constexpr uint16_t OUT_IF_BOUND = 0x0040;
inline constexpr uint16_t OUT_FRESH = 0x0080;
inline constexpr uint16_t OUT_PRODUCER = 0x0100;
inline constexpr uint16_t OUT_OWN_LEVEL = 0x0200;
inline constexpr uint16_t OUT_MATERIAL = 0x0400;
inline constexpr uint16_t OUT_OTHER_TREE = 0x0800;  // with 0x0100: forest dump file
inline constexpr uint16_t OUT_TEMPLATE = 0x1000;    // with 0x0100: index query; with 0x0004: from the match start
inline constexpr uint16_t OUT_MAKE_NODE = 0x2000;
inline constexpr uint16_t OUT_CREATED_NODE = 0x4000;

// What the rewrite takes from its caller besides its arguments.
struct RewriteConfig {
  // Runs rule list `entry` with the bindings given. Null: run_rule_list
  // with the tree grammar's rule lists.
  void (*run_list)(int32_t entry, VarDesc* bindings, int32_t count) = nullptr;
};
extern RewriteConfig rewrite_config;

// Rewrites every tree that a match of the cycle has rows on: changed[t] is
// set for a tree a match section was applied to, and spans[t].output_end
// is the last position written on each rewritten tree (0 for the others).
// tree_count: the forest's trees (at most 16).
void apply_tree_rewrite(TreeSpan* spans, int32_t tree_count, uint8_t changed[16]);

// Runs the node-creation list of the current output record with the output
// bindings and returns the node it made: the node in value-stack cell 1
// after the run (0 when the list pushed none), shifted first by the count
// in the first word of the triple two places after the list; the record's
// list then moves three triples on. The node's newest version is returned
// and its record cleared (number, condition row, next version 0).
int32_t create_rewrite_node();

// Test reset: the rewrite's state back to start-up.
void reset_tree_rewrite();

}  // namespace korv
