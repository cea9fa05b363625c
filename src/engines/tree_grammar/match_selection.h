// The match selection of a tree-grammar cycle: after the recogniser has
// recorded its search nodes, the selection walks them backward to extract,
// per candidate rule, matches that are consistent across the trees, and
// hands them to the rewrite as match records on stack 2 of the search store.
//
// Join. For a rule, every tree on which it has a start state s must hold an
// occurrence of its final state f = state_partners[s]. On each tree a
// depth-first walk over the closings that hold final states finds the
// closings whose final list holds f, following a closing's inner link when
// f is among the finals reachable through it and its level link when f is
// among those reachable through that; stack 3 holds the walk's pending
// closings. A closing found is handed to the path extraction; a tree without
// a further occurrence makes the join go back to the previous tree's next
// occurrence. After the last tree the rule's condition runs with the
// bindings.
//
// Path extraction. From the closing that holds f, the walk goes backward
// over the search nodes of the closed node's subtree (every node's subtree
// ends with a closing, so a closing enters a subtree and a node leaves it).
// The children of the closed node that hold the path's plain states follow
// one another: the child nearest the closing that holds f's predecessor
// state (state_back_links; with flag 0x4000 of state_flags2 the back link
// names a path-list entry {L, L - 1 states}, each of which is a
// predecessor, tried in order; with flag 0x800 it names the first link of a
// chain of {state, next link} pairs in the path-list table, ended by a next
// link of 0, whose states are tried in chain order) starts the path, and every child before it
// must hold the next predecessor, with elements that fall towards 0, until a
// state of element 0 is bound. A state that waits in a sub-network is held
// by every node below the node that entered it: the node that consumed it
// is the nearest one before, at any level below the closed node (down to
// 64 levels), whose arc condition holds. A state whose slot or element lies
// outside the rule's bindings or the 256 rows gives up the path. A node
// holds a state when the state is among its plain or waiting states,
// directly or through a list reference (an entry e <= 0 naming the list at
// word -e of the matching lists, whose first word is the state). A
// predecessor choice that leaves alternatives untried pushes a choice point
// on stack 1; a failed path, or a request for the next path of the same
// closing, takes the newest choice point of the tree. Each state of the
// path binds the node's newest version in its binding slot (a slot bound
// already, by another tree or element, must hold the same node) with the
// node's level below the closed node (its children 0) and its position,
// and its element row gets the node's position and that of the closing
// that ends its subtree; elements the path passes over get no row. An arc
// condition on the way must be true in the condition cache; the final
// state's own condition runs last.
//
// Mode 1 (every match): the closing and the child nodes of an accepted
// match are marked (2 on the closing, 1 on the nodes, with the path's start
// node), marked closings are passed over and marked nodes stop a path, so
// two matches never share a search node; each match is pushed as a match
// record. After a match the rule's enumeration starts again from the
// stream's end; when the walk to the match's closing met closings only and
// ran no condition code, it goes on from that closing instead, which is
// where the walk from the end would come back to. Mode 0: the rules with
// at least one match are listed.
#pragma once

#include <cstdint>

#include "interpreter/interpreter.h"

namespace korv {

inline constexpr int32_t kMatchTrees = 16;
inline constexpr int32_t kMatchRowsPerTree = 256;
inline constexpr int32_t kMatchBindings = 32767;  // the largest binding count of a rule

// An element row: the element's node position and the position of the
// closing that ends its subtree.
struct MatchRow {
  int32_t start = 0;
  int32_t end = 0;
};

// The header of a match record (40 bytes on stack 2).
struct MatchHeader {
  int32_t item = 0;  // the rule's item; 0 marks the end of the records
  int16_t binding_count = 0;
  int16_t zero = 0;
  int16_t row_count[kMatchTrees] = {};
};
static_assert(sizeof(MatchHeader) == 40 && sizeof(MatchRow) == 8 && sizeof(VarDesc) == 12);

// A whole match: the header, each tree's rows (elements from 0) and the
// bindings {node, depth, position}.
struct MatchCopy {
  MatchHeader header;
  MatchRow rows[kMatchTrees][kMatchRowsPerTree];
  VarDesc bindings[kMatchBindings];
};

// What the selection takes from its caller besides its arguments.
// Arc conditions on a path are read from the condition cache
// (condition_cache.h), whose geometry the step sets from its unit.
struct SelectionConfig {
  // Runs the condition code at code_pos with the bindings; non-zero: true.
  // Null: eval_rule_condition with the tree grammar's rule lists.
  uint8_t (*eval_condition)(int32_t code_pos, VarDesc* bindings, int32_t binding_count) = nullptr;
};

struct SelectionState {
  SelectionConfig config;
  MatchCopy working;  // filled by the selection, pushed by save_tree_match_rows
  MatchCopy rewrite;  // filled by restore_tree_match_rows for the rewrite
};
extern SelectionState selection;

// Test reset: config, both copies cleared.
void reset_match_selection();

// Pushes the working copy as a match record on stack 2: the rows of each
// tree that has rows (tree 0 first), the bindings, the header.
void save_tree_match_rows();
// Pops the match record below the stack-2 cursor into the rewrite copy and
// returns its item (0: the end marker, or a record that does not fit).
int32_t restore_tree_match_rows();
// Pushes the rewrite copy again at the stack-2 cursor, which does not move.
void save_tree_match_rows_keep_cursor();

// Selects the matches of the candidate rules (rule numbers of the unit's
// rule table). found[t]: tree t reached a final state; cursors[t]: the end
// of tree t's search-node stream (0: the tree is empty). The trees of the
// forest are run.forest.sequence_count. Mode 1 pushes every selected match
// after an end marker (item 0) and counts them; mode 0 appends each rule
// that matches at least once to out (candidate_count words at most) and
// counts those. The stack-2 records lie below the stack-2 cursor, last
// match on top; stack 3's cursor is as before.
void select_rule_matches(const int32_t* candidates, int32_t* out, int32_t candidate_count,
                         int32_t* match_count, const int16_t found[16], const int32_t cursors[16],
                         int16_t mode);

// The next path of the occurrence the join is looking at (its tree, final
// state and closing); 1 when one was found, its start node in *resume_node,
// 0 when there is none left.
int32_t extract_match_path(int32_t* resume_node, int16_t mode);

}  // namespace korv
