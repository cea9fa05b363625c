// The tree-grammar recogniser: runs the state network of the current unit
// over one subtree of one tree and records, per sequence position, a search
// node on the search store, from which the match selection extracts match
// paths (match_selection.h).
//
// The tree's sequence is read in prefix order, every node followed after its
// children by a closing -1. Even states consume nodes, odd states act at
// closings. Per position the recogniser keeps two state sets (current and
// next, swapped at every position), each with an area of plain states, one
// of one-node states (active for the next node only) and one of waiting
// states (sub-networks entered: they wait while the node's children are
// read).
//
// What is recorded:
// - at a node: the state set before the node's arcs (its plain and one-node
//   states, its waiting states), value = the node, position, previous =
//   the search node saved before it;
// - at a closing: the set at the end of the closed node's children, the
//   final states reached there and, when the closing holds finals or the
//   closed subtree held some, its inner link (the last such closing inside
//   the subtree) with the finals reachable through it, and its level link
//   (the previous such closing on the same level) with the finals reachable
//   through that.
// The closing information of each node (the states to restore, the
// sub-network lists and the level's accumulated finals and link) is pushed
// on stack 1 at the node and popped at its closing, so stack 1 balances over
// the subtree.
//
// Continuation lists: a state-list target (flag 0x4000) merges its members
// into the plain (or, with 0x20, the waiting) area, and its trailing words,
// read two by two as (state, value) pairs, give those states continuation
// lists: an area entry e <= 0 names the list at word -e of the area's list
// words, {state, count of value lists, length in words, value lists {n,
// n values}...}. Such a state moves on only once its count reaches
// state_max_counts; until then each merge adds its values as a new value
// list (an equal one is not added twice).
//
// Conditions: an arc condition (state_arc_conditions) is checked when the
// state consumes a node, a pending condition (state_conditions) on every
// node a state passes while active; both go through the condition cache,
// so each runs at most once per node while the node keeps its row.
//
// Capacities: each area of a set holds kRecogniserAreaWords words and each
// work list kRecogniserListWords. A network that needs more at one position
// stops the run (message 110, abort_run(-1)): dropping states would lose
// matches without a word.
#pragma once

#include <cstdint>

#include "interpreter/interpreter.h"

namespace korv {

inline constexpr int32_t kRecogniserAreaWords = 49152;
inline constexpr int32_t kRecogniserListWords = 24576;

struct RecogniserConfig {
  // Runs the condition code at code_pos with the one binding; non-zero:
  // true. Null: eval_rule_condition with the tree grammar's rule lists.
  uint8_t (*eval_condition)(int32_t code_pos, VarDesc* bindings, int32_t binding_count) = nullptr;
};
extern RecogniserConfig recogniser_config;

// Scans the subtree that starts at start_pos of the selected (read)
// sequence: *end_pos := the position of its closing -1; *found := 1 when a
// final state was reached, else 0. Start states s are tried on every node
// of the subtree when (s & 3) = 0, else only on its top node. A node in the
// excluded list (also through its newest version) is passed over with its
// subtree. The caller has opened the tree's search-node stream
// (open_search_node_stream); the condition cache's dimensions are set
// (set_condition_cache_dimensions). After the scan row_high is raised to
// row_counter. A subtree that does not end inside the sequence ends the
// scan at the first position past int32 or at a value that is no node.
void recognise_tree_patterns(int32_t start_pos, int32_t* end_pos, int16_t start_count, int16_t* found,
                             const int32_t* start_states, const int32_t* excluded, int16_t excluded_count);

// Test reset: the configuration back to start-up.
void reset_recogniser();

}  // namespace korv
