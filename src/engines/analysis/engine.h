// The analysis rule engine: analyses one segment of the input text with the
// current analysis rules unit and writes every analysis the rules accept
// into the forest, as children of the input node the driver made for the
// segment.
//
// An analysis is a chain of rule applications. A rule's condition code
// decides whether it applies, its action code sets variables and its edit
// records rewrite the window text; when a rule chain ends with text left,
// the text dictionary splits pieces off it. The search is depth first over
// the MatcherState records of the matcher store: every rule tried, every
// rule chain that the selectors reach and every dictionary reading is a
// choice point, and after each complete analysis the engine goes back to
// the newest choice point outside a rule chain for the next one.
//
// Results in the forest: an analysis is one leaf node (the word's
// attributes), or with MS_COMPOSITE a group node (the group attributes)
// whose leaves are the word and the saved segment rows. Nodes go into the
// tree's sequence at the read cursor, which the driver leaves just after
// the input node; the run ends with the input node's closer.
//
// Conventions of this engine:
// - The tree's last position handed back is the position of the input
//   node's closer, the entry that ends the tree.
// - A split is handed back only when its new length N lies in 0 < N < L
//   (L the segment length) and a retry only when the remaining text is
//   shorter than the segment and not empty; any other outcome backtracks
//   (a split) or goes on as if the rule had no such flag (a retry), so
//   that the driver always makes progress.
// - AR_CUT_LONGER keeps the choice points that have at most as much text
//   left as the current state and drops those with more.
// - Every exit puts the caller's top_frame back, and the exits that leave
//   nothing in the tree (-2, -4, -5, -6) put the sequence cursor back just
//   after the input node and keep the input node's own writes.
// - A chain entry of 0 or less reached as a next chain or as the end chain
//   ends that path (backtrack), as it does inside a chain.
#pragma once

#include <cstdint>

#include "engines/sorted_sets.h"
#include "runtime/forest_header.h"

namespace korv {

// Rule flags.
inline constexpr uint16_t AR_RETRY_REMAINING = 0x0002;
inline constexpr uint16_t AR_LAST_ANALYSIS = 0x0004;
inline constexpr uint16_t AR_SPLIT_AT_BAR = 0x0008;
inline constexpr uint16_t AR_SPLIT_AT_PIECE = 0x0010;
inline constexpr uint16_t AR_SPLIT_BEFORE_PIECE = 0x0020;
inline constexpr uint16_t AR_CUT_CHAIN = 0x0040;
inline constexpr uint16_t AR_REJECT = 0x0080;
inline constexpr uint16_t AR_PUSH_ROW = 0x0100;
inline constexpr uint16_t AR_COMPOSITE = 0x0200;
inline constexpr uint16_t AR_SPLIT_REMAINING = 0x0400;
inline constexpr uint16_t AR_PUSH_ROW_IF_REMAINING = 0x0800;
inline constexpr uint16_t AR_ACCEPT_NOW = 0x1000;
inline constexpr uint16_t AR_CUT_LONGER = 0x2000;
inline constexpr uint16_t AR_CUT_TO_ENTRY = 0x4000;

// Results of run_analysis_rules besides 1 (analyses emitted) and -1 (none).
inline constexpr int ANALYSIS_SPLIT = -2;
inline constexpr int ANALYSIS_REJECTED = -4;
inline constexpr int ANALYSIS_DELIMITERS = -5;
inline constexpr int ANALYSIS_RETRY_SHORTER = -6;

// Selector kinds of the analysis rules (engines/sorted_sets.h).
inline constexpr int16_t AS_EQUAL_SELECTOR = SELECTOR_EXACT;
inline constexpr int16_t AS_EQUAL_CHAIN = SELECTOR_EXACT_CHAIN;
inline constexpr int kAnalysisSelectionStack = kSelectorStackSize;

// State that lives across the runs of one driver run.
struct AnalysisEngineState {
  // Set by the first run; the driver clears it when it starts a step. The
  // first segment starts with the chain at position 2, later ones with the
  // chain named at position 1 (0: selection from selector 1).
  uint8_t first_segment_done = 0;
  // Of the last run: analyses emitted (counted; an accepted one replaces
  // them) and the number of the first emitted node.
  int16_t result_count = 0;
  int32_t input_node = 0;
};
extern AnalysisEngineState analysis_engine;

// Analyses the *segment_length bytes of text at *segment_start. The input
// node is the forest header's node top (its records and its number in the
// sequence of the tree whose sequence_table entry is tree_index written by
// the driver, the read cursor just after it); end_chain is the rule-chain position of the chain run once when a
// word's text is used up (0: none). Results:
//   1  analyses emitted, then the input node's closer; the header's node,
//      set and chunk tops and the tree's last position updated
//  -1  none: only the closer; tops and last position updated
//  -2  split: *segment_length is the length of one part
//  -4  the segment is rejected
//  -5  the delimiters were declared
//  -6  *segment_length is the remaining length, whose edited text has been
//      written back at text + *segment_start
// On -2, -4, -5 and -6 nothing is emitted and the header's node top and
// the tree's last position stay; the input node keeps what the rules wrote
// to its own attributes, and the header's set and chunk tops move past
// those sets and chunks (they do not move when the rules wrote none).
// The caller sets analysis_context.pieces_at_start and the auxiliary text,
// and keeps the matcher store initialised.
int run_analysis_rules(int16_t* segment_start, int16_t* segment_length, ForestHeader* forest,
                       char* text, int16_t end_chain, int16_t tree_index);

// Test reset.
void reset_analysis_engine();

}  // namespace korv
