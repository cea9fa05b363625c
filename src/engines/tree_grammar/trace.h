// The tree-grammar trace: what a tree-grammar step writes to the listing
// when its command asks for one. At the control entries the command names,
// the whole forest is printed through the result hook (the forest printer);
// after each selection the selected matches are listed with the prefix
// numbers of the nodes they cover. Two switches are driven by entry
// numbers: the forest trace and the printer's node section (the detail
// option); each starts at one entry (0: at once) and stops after another
// (0: never). Fixed texts are keywords of the table section; entries are
// named through the unit's parameter names, rules through its entry labels.
// The writers read node sequences: the tree store's read side and its
// value and position registers are not kept across a trace call.
#pragma once

#include <cstdint>

#include "engines/tree_grammar/tree_span.h"

namespace korv {

// The trace flag record that travels with a step's saved states, so that
// returning from a sub-computation also restores whether the forest trace
// was on. The detail switch is not part of it.
enum TreeTraceFlag : int {
  TREE_TRACE_ON = 0,              // the forest trace is on
  TREE_TRACE_LISTING = 1,         // the command asked for a listing
  TREE_TRACE_REQUESTED = 2,       // the command asked for a trace
  TREE_TRACE_STOP_PENDING = 3,    // the forest trace stops at the next trace point
  TREE_TRACE_DETAIL_PENDING = 4,  // the detail option stops at the next trace point
  kTreeTraceFlagBytes = 5,
};

struct TreeTraceState {
  int16_t step = 0;  // the step whose forest is printed
  int16_t pair_a[2] = {};  // print selections handed to the result hook
  int16_t pair_b[2] = {};
  int32_t entry_label_count = 0;     // entry labels 1 ... count are searched
  int32_t parameter_name_count = 0;  // parameter names 1 ... count are searched
  int32_t forest_start = 0;  // 0: from the first trace point
  int32_t forest_stop = 0;   // 0: never
  int32_t detail_start = 0;
  int32_t detail_stop = 0;
  uint8_t listing_requested = 0;
  uint8_t trace_requested = 0;
  uint8_t trace_on = 0;  // the forest trace
  uint8_t stop_pending = 0;
  uint8_t detail_on = 0;
  uint8_t detail_stop_pending = 0;
};
extern TreeTraceState tree_trace;

// Sets the context of one step and clears the four switches. parameters
// holds the forest start, forest stop, detail start and detail stop entries.
void set_tree_trace_context(int16_t step, const int16_t pair_a[2], const int16_t pair_b[2],
                            int32_t entry_label_count, int32_t parameter_name_count,
                            const int32_t parameters[4], uint8_t listing, uint8_t trace);

// Saves and restores the flag record (indexes TreeTraceFlag). Restoring with
// the forest trace on also sets the printer options (1, detail on).
void get_tree_trace_flags(uint8_t flags[kTreeTraceFlagBytes]);
void set_tree_trace_flags(const uint8_t flags[kTreeTraceFlagBytes]);

// Forest trace points. The first three switch the traces by the entry
// number before they write; all of them write only while a listing was
// asked for and the forest trace is on. Each ends with the forest printed
// through call_result_hook over spans[0 ... tree_count - 1]: the base spans
// (first, last) or the working spans (work_first, work_last) as named.
void trace_forest_at_pass_start(int16_t tree_count, const TreeSpan* spans, int32_t entry);
void trace_forest_at_entry_change(int16_t tree_count, const TreeSpan* spans, int32_t entry);
void trace_forest_at_level_end(int16_t tree_count, const TreeSpan* spans, int32_t entry);
// The applied rule item names the rule by the unit's entry labels.
void trace_forest_with_entry(int16_t tree_count, const TreeSpan* spans, int32_t rule_item,
                             int32_t entry);
// Per tree the version the rewrite just wrote (free ... output_end) when it
// wrote one, else the working span.
void trace_forest_after_rewrite(int16_t tree_count, const TreeSpan* spans);
void trace_forest_after_splice(int16_t tree_count, const TreeSpan* spans);

// Lists the match records on stack 2 of the search store, newest first,
// down to the end marker: per match the rule's name, then per tree of
// spans[0 ... tree_count - 1] the prefix numbers (from 1, in the tree's
// working version) of the nodes its elements cover, grouped as the
// elements nest. The records stay on the stack (its cursor is put back);
// the rewrite's copy of the selection is overwritten, so this runs before
// the rewrite reads its records. Writes only while the forest trace is on.
void list_selected_matches(int16_t tree_count, const TreeSpan* spans);

// Test reset: the start-up state.
void reset_tree_trace();

}  // namespace korv
