// The pieces of output text that the generation engine produces: one
// TextSegment per generated node, the bytes of their texts in output_text
// (run.buffers.output_text, output_text_capacity bytes). Finished segments
// (entries 0 ... segment_count - 1, oldest first) wait there until the
// generation driver moves them to the output stream; entry segment_count is
// the piece of the node being generated. Their texts may lie in any order
// with gaps between them: a text that is replaced is written anew at the
// fill and the old bytes stay until the next compaction.
#pragma once

#include <cstdint>

namespace korv {

inline constexpr int32_t SEGMENT_NO_SEPARATOR = 0x1000;  // no separator before this text
inline constexpr int32_t SEGMENT_UNPAGED = 0x0800;       // read by the output writer

inline constexpr int kSegmentTableSize = 10;

struct TextSegment {
  int32_t offset = 0;  // first byte in output_text
  int32_t length = 0;  // bytes
  int32_t node = 0;    // the node whose word this is
  int32_t flags = 0;
};

// Lives for the program's run. The driver sets segment_count to 0 and
// output_text_fill to 1 at the start of each generation command; the
// entries themselves and default_segment_flags are never reset.
struct SegmentState {
  TextSegment segment_table[kSegmentTableSize];
  int16_t segment_count = 0;
  int32_t output_text_fill = 0;       // first free byte of output_text
  int32_t default_segment_flags = 0;  // the flags every new segment starts with
};
extern SegmentState segments;

// Lays the texts of entries 0 ... segment_count - 1 out again from offset 0
// in entry order, texts unchanged, and sets output_text_fill to their total.
// Entry `omit` (when it is a finished entry) is about to get a new text: its
// old bytes are left out and its length becomes 0. Returns 1: every text
// lies inside output_text and no two overlap, so laid end to end they fit
// (-1, the texts passing output_text, would take overlapping entries).
int16_t compact_output_segments(int16_t omit = -1);

// Makes the n bytes at text the text of entry i (0 ... kSegmentTableSize -
// 1): written at the fill, compacting first when they do not fit there.
// 1, or -1 when they do not fit even after a compaction (entry i is then
// left without a text: the run cannot go on).
int16_t place_segment_text(int16_t i, const char* text, int32_t n);

// Test reset: every entry, the count, the fill and the default flags to 0.
void reset_generation_segments();

}  // namespace korv
