// The output stream of a generation command and the generation output file.
// Finished pieces of text leave the segment table oldest first and are
// appended to the stream (kind 5 of the program variable store), with a
// separator (keyword 2) between two pieces unless the later one is joined
// to the one before or the stream already ends in a blank character. At the
// end of the command the stream is written to the output file in lines: the
// line ends that the text holds are kept, a line longer than 128 bytes is
// broken after the first blank that follows (a line end is added there),
// and a line without a line end is written in pieces of just over 256 bytes.
// A piece that carries SEGMENT_UNPAGED as the last one appended turns the
// breaking off and leaves the file without a closing line end.
//
// The first generation command of a run creates the output file, every
// later one appends to it, until an output-path command names a path
// afresh (run.input.output_file_fresh): the next write then creates the
// file anew.
#pragma once

#include <cstdint>

#include "engines/generation/segments.h"

namespace korv {

// The message printed when the output file cannot be created, opened or
// written in full.
inline constexpr int16_t MSG_OUTPUT_OPEN_FAILED = 104;

inline constexpr int kOutputLineBytes = 1024;
// A line longer than this many bytes is broken after the next blank.
inline constexpr int32_t kOutputBreakAfterBytes = 128;
// A line buffer holding more than this many bytes is written out.
inline constexpr int32_t kOutputFlushAfterBytes = 256;

struct OutputWriterState {
  // The flags of the piece last appended to the stream. Kept across
  // generation commands, like the segments' default flags.
  int32_t last_segment_flags = 0;
  // The output file has been created in this run: later writes append.
  uint8_t output_created = 0;
  char output_line[kOutputLineBytes] = {};
};
extern OutputWriterState output_writer;

// Appends the text of one piece to the output stream, after the separator
// it needs, and makes its flags last_segment_flags. A piece without text
// appends nothing and leaves the flags as they were.
void append_segment_to_stream(const TextSegment& segment);

// Moves entry 0 of the segment table to the output stream. The later
// entries move down by one, their texts laid out again from offset 0 of
// output_text in entry order, and segment_count drops by one;
// output_text_fill becomes the end of the texts kept. The entry after the
// last moved one keeps its old content.
void emit_first_segment();

// Appends the pending entries 0 ... segment_count - 1, writes the stream to
// the output file (the expanded output path, or message 29 when there is
// none) and releases the program variable store. 1 written; -1 the file
// could not be created, opened or written in full (message 104 printed; the
// store is released all the same).
int16_t write_output_stream();

// Test reset: every value back to program start.
void reset_output_writer();

}  // namespace korv
