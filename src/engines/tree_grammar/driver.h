// The tree-grammar step driver: one tree-grammar step (script keyword 14)
// over the forest, run by the control program of the current unit.
//
// From the start entry the driver runs passes of a control entry: its
// decision list chooses a rule group, whose rules are the candidates of a
// recognition cycle (recogniser.h) over every tree; the selection
// (match_selection.h) keeps consistent matches, the rewrite (rewrite.h)
// writes new versions of the trees, and the operand program of every
// applied match steers what follows: it narrows the candidates, excludes
// nodes, runs sub-passes and trials over the match's output, or asks for a
// jump to another entry. When the entry's passes end, its continuation list
// chooses the next entry, commits the step, returns from a sub-computation
// or abandons it.
//
// Sub-computations (a pass over one subtree of a focus tree, a sub-pass or a
// trial over a match's output, a continuation pass, a nested trial) run on
// a stack of saved step states on stack 0 of the search store, so that they
// can be returned from, with their results spliced into the parent's trees,
// or abandoned, with the forest rolled back to where the state began.
//
//   state  started by                                   ends
//   1      the start entry, a continuation, a nested trial  continuation list
//   2      a trial (operations 6, 7)                     its continuation chain, then a return
//   3      a negative sibling entry                      continuation chain, return, next sibling
//   4      a focus entry with a negative next entry      continuation chain, return, next sibling
//   5      a sub-pass (operations 4, 5, 8, 9)            the end of its passes, then a return
//   6      a positive sibling entry                      the end of its passes, next sibling
//   7      a focus entry with a positive next entry      the end of its passes, next sibling
//
// Numbering: control entries, continuation entries, decision entries, rule
// items and rules are numbered from 1 (element n of a table is entry n,
// element 0 is not used); rule lists name rule triples from 0. A
// continuation target of 0 commits the step (outside any trial), a
// `continuation` of 0 means the entry has no continuation list, whose end
// abandons the entry's state.
//
// Bad units. A unit whose entry numbers, targets, operand positions, list
// lengths or capacities point outside its tables, or whose decision or
// continuation chains never end (more entry starts than the limit below,
// step states nested more than 65536 deep), stops the run: message
// MSG_UNIT_MISSING, then abort_run(-1).
//
// Rollback. Every state keeps the store's tops and its base spans as they
// were when it began; abandoning it sets the store marks back to those
// tops and cuts, in every version chain that starts at a node of those
// spans (and of the parent's base spans), the first link into the records
// given back.
#pragma once

#include <cstdint>

#include "engines/tree_grammar/tree_span.h"
#include "interpreter/interpreter.h"

namespace korv {

// Capacities of the driver's lists.
inline constexpr int32_t kSavedRuleListCapacity = 24576;  // candidate, test and tested rules
inline constexpr int32_t kLocalListCapacity = 32000;      // rule group, operation rules, excluded nodes, start states
inline constexpr int32_t kGrammarBindings = 17;           // node being built, the roots of trees 0 ... 15

// Pass limits of 8192 and above run the passes until no candidate is left
// (each applied rule leaves the candidates); a negative limit counts
// |limit| cycles per started block of 80 sequence positions, at most 8191.
inline constexpr int32_t kUnlimitedPasses = 8192;
inline constexpr int32_t kPassLimitCap = 8191;
inline constexpr int32_t kPassBlockPositions = 80;

// Limits that stop a control program that would never end. The defaults
// (0) are worked out per step: entry starts by continuation or jump,
// 65536 plus 16 per sequence position of the forest; recognition cycles
// of one entry's passes run until no candidate is left, 32768.
struct TreeDriverConfig {
  int64_t max_entry_starts = 0;
  int64_t max_unlimited_cycles = 0;
};
extern TreeDriverConfig tree_driver_config;

// Runs the step from the control entry *start_entry (read, never written).
// A start entry outside the unit's control entries leaves the forest as it
// is. When the step ends normally the forest's sequence table holds each
// tree's new version and its base tops the store's tops; when the bottom
// state is abandoned the forest is as it was. The key table's
// create_missing_keys is cleared on return.
void run_tree_grammar_step(const int32_t* start_entry);

// From the read cursor of the selected sequence, counting every node +1
// and every closing -1 from `count`: the position of the closing that
// brings the count to 0 or below (count 1 after the node at the cursor is
// read: the end of its subtree), or, with a count of 0 from a node
// position, the closing that takes it below 0 (the end of the level that
// holds the node). Never reads past `limit`: a sequence that does not close
// before it gives `limit`; so does a value that is no node.
int32_t skip_open_groups(int16_t count, int32_t limit);

// bindings[t] := {newest version of the root of tree t (0: an empty tree),
// 1, 0} for the forest's trees, read at each span's work_first.
void collect_tree_roots(VarDesc* bindings, const TreeSpan* spans, int16_t tree_count);

// Test reset: the driver's state and configuration back to start-up.
void reset_tree_driver();

}  // namespace korv
