// The rewrite agenda of a tree-grammar cycle: which matches the rewrite
// applies, in which order on each tree, and what each applied match hands
// to the operand programs of the step driver.
//
// Candidates. When the rewrite starts on its first tree, the match records
// of the selection (stack 2 of the search store) are read one after the
// other, newest first; each record with an item becomes candidate i = 0,
// 1, 2, ... and the end marker the end candidate. The candidates are
// heap-sorted ascending by (start of the match on the tree, i), so matches
// are applied in start order and, for equal starts, the match the
// selection found last comes first. A later tree sorts copies of the first
// heap (at count + 1 ... 2 x count + 1, the same region for every later
// tree), each copy linked to the record it was copied from. Candidate
// records are 132-byte records on the pages of search-store kind 20, which
// the cycle's search nodes no longer need once the selection is over.
//
// Agenda rows. For every match and tree, output element i of the match's
// program gets the offset of its node from the start of the match's output
// on that tree (-1: not produced); the row count of a tree is the highest
// element produced there + 1. The rows and the output elements of a
// candidate are kept as words above the stack-1 cursor of the search store
// while the rewrite runs.
//
// Blocks. After the rewrite every applied match is pushed on stack 3 as its
// agenda block (item, operand program, mark, row counts) over its rows, in
// heap order, on top of an empty block (item 0) pushed when the rewrite
// started; the operand programs pop them newest first with restore_agenda
// and stop at the empty block. The mark of a candidate is the stack-3
// cursor when the candidates were made plus its index, so it differs from
// every mark of an earlier cycle still on stack 3; the rewrite writes a
// marker list cell {mark, 0, node} in place of the first node of a match's
// output when the match's operand program starts with a code of 1 or more
// (a program that ends at once, or jumps at once, never looks for it), and
// the operand program finds the start of the output through it.
#pragma once

#include <cstdint>

#include "interpreter/interpreter.h"

namespace korv {

inline constexpr int32_t kAgendaTrees = 16;
// Agenda rows per tree, and output elements of one match.
inline constexpr int32_t kAgendaRows = 256;

// The 44 bytes pushed on stack 3 with the rows of an applied match.
struct AgendaBlock {
  int32_t item = 0;             // the matched rule's item; 0: the end of a cycle's blocks
  int32_t operand_program = 0;  // the item's operand program (0: none)
  int32_t mark = 0;
  int16_t row_counts[kAgendaTrees] = {};
};
static_assert(sizeof(AgendaBlock) == 44);

// One candidate record (132 bytes on the pages of search-store kind 20).
struct AgendaCandidate {
  AgendaBlock block;
  int32_t row_positions[kAgendaTrees] = {};  // word position of its rows per tree
  int32_t match_position = 0;                // stack-2 cursor above its match record
  int32_t key = 0;                           // start of the match on the tree being rewritten
  int32_t creation = 0;                      // the order it was made in (second key)
  int32_t elements_position = 0;             // word position of its output elements
  int32_t highest_element = -1;              // -1: none
  int32_t link = -1;                         // the record it was copied from (-1: none)
};
static_assert(sizeof(AgendaCandidate) == 132);

struct AgendaState {
  // The current agenda: the block and rows of the candidate being
  // processed during the rewrite, and of the applied match last restored
  // (or about to be saved) for the operand programs.
  AgendaBlock block;
  int32_t rows[kAgendaTrees][kAgendaRows] = {};
  // The output elements of the candidate being processed: {node, output
  // depth, 0} per element number; the end record's list runs with them.
  VarDesc elements[kAgendaRows] = {};
  int32_t highest_element = -1;

  int32_t current = 0;             // candidate being processed
  int32_t heap_base = 0;           // first record of the current tree's heap
  int32_t count = 0;               // candidates (the end candidate not counted)
  int32_t first_for_programs = 0;  // first candidate whose block goes to the operand programs
  int32_t word_base = 0;           // stack-1 byte offset where the candidates' words start
  int32_t word_cursor = 0;         // next free word there
  int16_t lowest_tree = kAgendaTrees;  // lowest tree that received output (16: none)
  uint8_t built = 0;
  bool has_item = false;  // the current candidate is a match (not the end candidate)
};
extern AgendaState agenda;

// Test reset: the whole agenda state back to start-up.
void reset_agenda_state();

// Starts a rewrite's agenda: built flag 0, lowest tree 16, heap bases 0.
void reset_agenda();

// Builds (first call of a rewrite) or re-sorts the candidate heap for tree
// t and makes its first candidate current: its match record is restored
// into the selection's rewrite copy, and for a match its block, output
// elements and highest element are loaded.
void sort_level_candidates(int16_t tree);
// One heap step over the records base ... base + count - 1: record
// `position` changes places with the larger of its children (by key, then
// creation; the right child when they are equal) unless that child is
// smaller, from the child's place on, until it has no child inside.
void sift_down_candidate_heap(int32_t position, int32_t count, int32_t base);
// After the current candidate's output on `tree`: keeps its rows for the
// tree and its output elements, stores them (and the block) in its record
// and in the record it was copied from, and makes the next candidate
// current. Also notes `tree` as the lowest tree with output when the
// candidate wrote there.
void update_agenda_node(int16_t tree);
// Notes that `tree` received output (the first tree that does fixes the
// first candidate for the operand programs).
void note_agenda_output(int16_t tree);

// The rewrite's end: fixes the first candidate for the operand programs
// when no tree received output (mark_agenda), then pushes every applied
// match's block and rows on stack 3 (advance_agenda).
void mark_agenda();
void advance_agenda();

// Pushes the current agenda: the rows of each tree (from tree 0 up) whose
// row count is above 0, then the block; the agenda's mark then becomes the
// stack-3 cursor (the pushed block keeps the old one).
void save_agenda();
// Pops an agenda pushed by save_agenda into the current agenda: the block,
// then the rows of each tree whose row count is above 0, from the last tree
// down. Returns the block's item (0: the end of a cycle's blocks, or a
// block whose row counts do not fit, which is taken as that end). Rows past
// a tree's count read -1.
int32_t restore_agenda();
// Pops and drops applied-match blocks down to and including the next empty
// block: a program that jumps away from a cycle's matches leaves none of
// them on stack 3 for the enclosing program. Each dropped block is restored
// as the current agenda first and `each` (when given) called, so that the
// caller can replace the marker cells of the matches whose programs do not
// run.
void discard_agenda_blocks(void (*each)() = nullptr);

}  // namespace korv
