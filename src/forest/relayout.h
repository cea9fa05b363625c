// Forest relayout and tree comparison.
//
// Between processing steps the forest moves from one step's attribute
// layout to the next and is compacted: every node that the forest can still
// reach (from its trees, from node references inside attribute values, from
// the key table and, within one step, from the step's attribute templates)
// is numbered 1, 2, 3 ..., copied in number order to the working-area bases
// with the target step's attributes, and the trees, key entries and
// references are rewritten to the new record numbers. The node numbered k
// ends at record node_area_base + (k - 1) x (w + 1), w being the target
// step's attribute count.
//
// Node references: attribute i of a step keeps up to c node numbers in its
// value set as the int32 words 0 ... c - 1 (c = the slot's
// reference_capacity, at most 8 words); a word <= 0 is no reference.
//
// Every walk of the relayout and of the numbering is bounded: a tree is read
// only between the first and last position of its span and must close
// there, a node number must lie inside the records in use (0 < n < the
// numbering base), and a version chain must lead to strictly higher records
// (every creator of a version places it above the old one), so a cycle or a
// link out of the forest is found instead of followed. Anything else is a
// status, and the forest is then left as it was.
#pragma once

#include <cstdint>

namespace korv {

enum RelayoutStatus : int32_t {
  RELAYOUT_OK = 0,
  // A from or to step that is not a step of the step table (0 included:
  // entry 0 is not a step, so there is no forest layout to leave), or one
  // whose attributes do not fit: a negative attribute count, a slot outside
  // step_attribute_slots, or a reference capacity above 8 words.
  RELAYOUT_BAD_STEP = -1,
  // A tree count (new or current) outside 0 ... 16.
  RELAYOUT_BAD_TREE_COUNT = -2,
  // The forest does not hold together: a tree entry that is neither a node
  // nor a closer, a tree that does not close within its span, a node
  // reference, key node or template reference word at or beyond the records
  // in use, a version chain that does not climb, a text longer than a work
  // buffer, or a compacted forest that no longer fits 32-bit numbers.
  RELAYOUT_BAD_FOREST = -3,
};

// Relayouts the forest of run.forest from from_step's layout to to_step's
// (indices into dictionary.step_table) and sets the tree count to
// new_tree_count. With copy set, the reachable nodes are kept; with copy
// clear (the forest loader emptying the forest, same step as from and to),
// no node is kept: every tree becomes empty, every key entry's node 0, and
// the template reference words of the step 0.
//
// The temporary copies lie above the forest: above base_tops[0 ... 2], or
// above node_top, set_top and chunk_top when those lie higher (values
// written since the tops were taken are kept, not overwritten).
//
// Afterwards: every kept tree starts at position 1; base_tops[0 ... 2] are
// the tops of the compacted nodes, sets and chunks (base_tops[3] is kept);
// node_state.node_top = scratch_row_end = base_tops[0]; every kept node's
// number, condition_row and next_version are 0. Values: to-attribute j takes
// the value of the first from-attribute with the same attribute definition
// (the same attribute when the steps are the same), an empty value when the
// from step has none; a reference word the to step keeps is renumbered to
// its node's new record, and one the from step did not keep as a reference,
// or one the to step does not keep, becomes 0. Growing the tree count fills
// the new trees with copies of trees 0, 1, ... in turn (empty trees when
// there is no tree to copy); shrinking drops the trees beyond it.
//
// Any status but RELAYOUT_OK leaves the forest, the key table and the
// templates as they were; the caller reports it and ends the run.
int32_t relayout_forest(int16_t from_step, int16_t to_step, int32_t new_tree_count, uint8_t copy);

// The numbering of a forest's nodes, shared by the relayout and the forest
// dump writer.
struct ForestNumbering {
  int32_t base = 0;   // B: the numbering list starts at record B
  int32_t count = 0;  // nodes numbered 1 ... count
  // A forest fresh from compact_forest_in_step: node k is the record
  // node_area_base + (k - 1) x (w + 1) itself, with no list and no marks.
  bool compacted = false;
  int32_t width = 0;  // w, for a compacted numbering
  // How far a numbering that grows as the dump is written has come (see
  // start_forest_numbering): listed nodes whose references are numbered,
  // and the stage; a whole numbering has stage NUMBERING_WHOLE.
  int32_t processed = 0;
  int8_t stage = 0;
};
enum NumberingStage : int8_t { NUMBERING_WHOLE = 0, NUMBERING_REFERENCES = 1, NUMBERING_KEY_REFERENCES = 2 };

// Keyword 15 into the step the forest is in: the same forest, key table and
// templates as relayout_forest(step, step, sequence_count, 1), and the same
// statuses, without a copy of the forest when it can be compacted where it
// lies (every kept node on a node boundary of the working area, every set
// and string held by one value only); otherwise through the copy. On
// RELAYOUT_OK *dumped is the numbering a dump of the compacted forest
// makes (its first `count` nodes, marked compacted); else count 0.
int32_t compact_forest_in_step(int16_t step, ForestNumbering* dumped);

// Numbers the nodes of the forest of run.forest in `step`'s layout (its
// attribute count and reference capacities; the forest's nodes have that
// step's width): first the tree nodes of trees 0 ... sequence_count - 1 in
// prefix order, then the nodes referenced from the numbered nodes breadth
// first, then the key table's nodes in table order followed by their
// references breadth first. Templates are not numbered. A node reached
// twice is numbered once; an older version in a tree or a reference stands
// for its newest version, which is the record numbered. Key entries whose
// node is 0 or negative have no node and are passed over.
//
// B is the first record above the forest: base_tops[0], or node_top when
// that lies higher. For the node J numbered k: record B + k - 1 =
// {number k, condition_row J, next_version 0} (the numbering list),
// J.number = k and J.next_version = B + k - 1, so following next_version
// from any version of the node while it is positive ends at its list
// record, whose number is k. The list records lie above the forest and are
// not cleaned up.
//
// Returns RELAYOUT_OK, RELAYOUT_BAD_STEP (a step that is not a step or does
// not fit, as for relayout_forest), RELAYOUT_BAD_TREE_COUNT or
// RELAYOUT_BAD_FOREST; on any failure the nodes are unmarked again (as by
// release_forest_numbering) and *numbering holds count 0.
int32_t number_forest_nodes(int16_t step, ForestNumbering* numbering);

// The numbering of number_forest_nodes made a piece at a time, for a
// writer that takes the nodes in number order and needs each node's
// references numbered only when it writes the node.
// start_forest_numbering numbers the tree nodes; each
// extend_forest_numbering(numbering, k) then numbers the references of the
// listed nodes up to k, and, once every listed node has had its references
// numbered, the key table's nodes. After extend(k), node k's references
// are numbered, and count > k unless the numbering is whole (stage
// NUMBERING_WHOLE, count final). The nodes, their numbers and the statuses
// are those of number_forest_nodes: on a failure (of either call) the
// nodes are unmarked, count is 0 and the stage is whole.
int32_t start_forest_numbering(int16_t step, ForestNumbering* numbering);
int32_t extend_forest_numbering(ForestNumbering* numbering, int32_t k);

// Undoes the marks of number_forest_nodes: every numbered node J gets
// number 0 and next_version 0 (its condition_row is left as it is). The
// list records above the forest are left as they are.
void release_forest_numbering(const ForestNumbering& numbering);

// The number (1 ... count) of node n under a numbering in force, following
// n's versions (under a compacted numbering, n must be the node's record);
// 0 when n is no node (n <= 0, at or above the base, in the
// fixed-slot area off the start of a slot of the current step's width, a
// chain that does not climb) or was not numbered.
int32_t numbered_node(const ForestNumbering& numbering, int32_t n);

// Compares the two trees that start at positions a and b of the read
// sequence, node by node, each node taken at its newest version: -1 when
// they have the same shape and every pair of nodes agrees on every
// attribute of the current step (the same set presence and bits, the same
// text length and bytes), 0 when they differ or a or b is not above 0. The
// read cursor, value_register and position_register are left as they were.
int32_t compare_sequence_trees(int32_t a, int32_t b);

// Test reset: the relayout keeps no state between calls; present for the
// module convention.
void reset_relayout();

}  // namespace korv
