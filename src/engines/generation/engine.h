// The generation rule engine: turns one node of the tree being generated
// into one piece of output text. The word (a byte string in application
// characters) is built by the rules of the current generation rules unit
// and by the entries of the generation dictionary. Each rule has condition
// code, action code and a run of edit records; alternatives are explored
// depth first over the frames of the program variable store: every rule
// that applies, every rule set that the selectors choose and every matching
// dictionary entry is a frame, and when a line of rules runs out the engine
// goes back to the newest frame that still has an alternative. A finished
// word becomes the node's TextSegment (segments.h).
#pragma once

#include <cstdint>

#include "engines/sorted_sets.h"

namespace korv {

// Rule flags.
inline constexpr uint16_t GR_EMIT_WORD = 0x4000;    // the word is finished and emitted
inline constexpr uint16_t GR_EMIT_EMPTY = 0x2000;   // an empty piece is emitted
inline constexpr uint16_t GR_JOIN_ON = 0x1000;      // set SEGMENT_NO_SEPARATOR
inline constexpr uint16_t GR_UNPAGED_ON = 0x0800;   // set SEGMENT_UNPAGED, also as default
inline constexpr uint16_t GR_UNPAGED_OFF = 0x0400;  // clear it, also as default
inline constexpr uint16_t GR_JOIN_OFF = 0x0200;     // clear SEGMENT_NO_SEPARATOR

// Selector kinds of the generation rules (engines/sorted_sets.h).
inline constexpr int16_t RS_EXACT_SELECTOR = SELECTOR_EXACT;
inline constexpr int16_t RS_EXACT_RULE_SET = SELECTOR_EXACT_CHAIN;
inline constexpr int kSelectionStackSize = kSelectorStackSize;

// Generates the word of `node` (the newest version of a node of the current
// step) as entry segment_count of the segment table. 1: a segment was
// emitted (segment_count has grown by one); 0: every alternative failed
// without emitting (also when the table has no free entry); -1: the texts
// do not fit in the output text. Before the first call of a generation
// command the driver initialises the program variable store, sets
// segment_count to 0 and output_text_fill to 1 and calls
// set_generation_trace (trace.h).
int16_t run_generation_rules(int32_t node);

// The frame loop alone, from the frame saved as record frame_depth of the
// program variable store (run_generation_rules after it has started the
// node); the same results. For frames built elsewhere, as tests do.
int16_t run_generation_frames();

}  // namespace korv
