// The step driver's own state, shared by its files: the step state that is
// saved and restored as one block, the driver's work lists, and the
// helpers one file of the driver offers the others. Not for use outside
// the driver.
#pragma once

#include <cstdint>

#include "engines/tree_grammar/driver.h"
#include "engines/tree_grammar/trace.h"
#include "engines/tree_grammar/tree_span.h"
#include "interpreter/interpreter.h"
#include "runtime/forest_header.h"
#include "units/tree_grammar_unit.h"

namespace korv {

// The block saved on stack 0 for every state change (with the candidate,
// test and tested rules, each with its count).
struct GrammarStepState {
  int32_t saved_tops[4] = {};  // the last committed generation: node, set, chunk, key count
  // The tops and the base spans when the state began: abandoning the state
  // rolls the forest back to them.
  int32_t start_tops[4] = {};
  SequenceSpan start_spans[kTreeSpanCount] = {};
  int32_t current_entry = 0;
  int32_t pass_limit = 0;
  int32_t continuation_index = 0;  // the continuation entry the walk is at
  int32_t jump_entry = 0;
  int32_t rule_item_start = 0;  // the rule group of the current entry
  int32_t operand_cursor = 0;   // the operation a sub-pass was started by; -1: the bottom state
  int32_t saved_row_counter = 0;
  int64_t cycles = 0;           // recognition cycles of the current passes
  TreeSpan spans[kTreeSpanCount] = {};
  // Where the output of the applied match starts on each tree, as an
  // offset from the tree's work_first; -1 until its marker is found.
  int32_t output_offsets[kTreeSpanCount] = {};
  int16_t excluded_count = 0;
  int16_t excluded_at_loop = 0;
  int16_t candidate_count = 0;  // -1: the rule group is still to be chosen
  int16_t state = 0;
  int16_t test_count = 0;
  int16_t tested_count = 0;
  int16_t test_index = 0;
  int16_t selection_rank = -1;  // rank of the rule that set jump_entry; -1 none
  int16_t saved_candidate_count = 0;
  int16_t nested = 0;
  int16_t returns = 0;
  int16_t focus_tree = 0;
  // A state that started a nested trial keeps its own nested flag here
  // (+ 1; 0: it started none) while the trial runs, and gets it back
  // whenever it is restored.
  int16_t nested_stash = 0;
  uint8_t trace_flags[kTreeTraceFlagBytes] = {};
};

struct TreeDriverState {
  GrammarStepState cur;
  const ControlEntry* entry = nullptr;  // the current control entry
  int16_t tree_count = 0;
  int32_t depth = 0;  // states saved on stack 0
  bool stash_restored = false;  // the state last restored had started a nested trial
  int64_t entry_starts = 0;
  int64_t max_entry_starts = 0;
  int64_t max_unlimited_cycles = 0;
  int32_t candidate_rules[kSavedRuleListCapacity] = {};
  int32_t test_rules[kSavedRuleListCapacity] = {};
  int32_t tested_rules[kSavedRuleListCapacity] = {};
  int32_t scratch_rules[kSavedRuleListCapacity] = {};  // a list being put together
  int32_t group[kLocalListCapacity] = {};  // the current entry's whole rule group
  int32_t group_count = 0;
  int32_t operation_rules[kLocalListCapacity] = {};
  int32_t operation_rule_count = 0;
  int32_t excluded[kLocalListCapacity] = {};
  int32_t start_states[kLocalListCapacity] = {};
  VarDesc bindings[kGrammarBindings] = {};
  int16_t found[kTreeSpanCount] = {};
  int32_t cursors[kTreeSpanCount] = {};
  uint8_t active[kTreeSpanCount] = {};
  uint8_t changed[kTreeSpanCount] = {};
  int32_t marker_hints[kTreeSpanCount] = {};  // where the last marker of each tree was found
};
extern TreeDriverState tree_driver;

// ---- Unit access (driver.cpp) --------------------------------------------------
//
// Every reader checks the number against its table: one outside it is a
// bad unit and stops the run.

[[noreturn]] void refuse_grammar_unit();
const ControlEntry& control_entry(int32_t n);
const DecisionEntry& decision_entry(int32_t n);
const ContinuationEntry& continuation_entry(int32_t n);
const RuleItem& rule_item(int32_t n);
const GrammarRule& grammar_rule(int32_t n);

// The next operand word; a cursor outside the operand stream stops the run.
int32_t next_operand();

// Makes entry n current: its record, continuation_index at its
// continuation list (0 for a tree-operation entry, which has none).
void select_entry(int32_t n);
// The entry's pass limit for the current spans.
int32_t entry_pass_limit(const ControlEntry& e);
// Binds the roots (entries 1 ... n) and walks decision list `first`;
// returns its result (the first rule item of a group; < 1: none).
int32_t walk_decision_list(int32_t first);
// group := the rules of the group that starts at item `first`.
void build_rule_group(int32_t first);
// The index of `rule` in the current group; -1 when it is not there.
int32_t group_rank(int32_t rule);
// Saves the state on stack 0 (row counter and trace flags with it).
void push_state();
// Restores the state below: row counters and trace flags with it, the
// current entry's record, and a stashed nested flag.
void pop_state();

// ---- Operand programs (operand_programs.cpp) -------------------------------------

// What happens after the operand programs of a cycle's applied matches.
enum class ProgramsEnd {
  next_cycle,  // a new recognition cycle of the same passes
  passes_end,  // the entry's passes are over
  jump,        // a jump at once to jump_entry (the continuation step)
  sub_pass,    // a sub-pass or trial was started: go on at loop top
  sub_cycle,   // a sub-pass of one cycle was started: go on at the cycle
};

// Runs the operand programs of the applied matches that are still on stack
// 3, from the first one (resume false) or from the operation after the
// sub-pass whose parent state was just restored (resume true).
ProgramsEnd run_operand_programs(bool resume);

// ---- Sequences (tree_sequences.cpp) ----------------------------------------------

// Value at position pos of tree t's sequence (the read side is moved).
int32_t sequence_value(int16_t t, int32_t pos);
void put_sequence_value_at(int16_t t, int32_t pos, int32_t value);
// The child's version of tree t put into the parent's: the parent's
// working part before the child's base span, the child's working version,
// the parent's part after the base span, written at the child's free
// position and moved to the parent's free position (target 4) or to its
// working start (target 2). The parent's working span and free position
// follow. Returns the length of the part up to the end of the child's
// version.
int32_t splice_tree_sequence(int16_t t, TreeSpan& parent, const TreeSpan& child, int16_t target);
// The child's working version becomes the parent's base and working span.
void take_over_tree(int16_t t, TreeSpan& parent, const TreeSpan& child);
// Performs the tree-operation entry e.
void perform_tree_operation(const ControlEntry& e);
// Rolls the forest back to where `abandoned` began: the store marks at its
// start tops, and every next_version link that leads into the records
// given back is cut, from the nodes of its start spans and of `parent`'s
// base spans.
void roll_back_state(const GrammarStepState& abandoned, const GrammarStepState& parent);
// Replaces the marker cell {mark, ...} in tree t's working span by the
// node it stands for; returns its position, or -1 when there is none.
int32_t replace_output_marker(int16_t t, int32_t mark);

}  // namespace korv
