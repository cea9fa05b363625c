// The analysis step: loads the step's analysis rules, text dictionary and
// analysis dictionary, reads the input text in blocks of 512 bytes (each
// appended to the text heap), cuts it into segments at break characters or
// around delimited stretches, and has the analysis rules analyse each
// segment under an input node of its own below the root of tree 1.
//
// Segmentation keywords: entry 117 lists the break characters; for the k-th
// of them (k from 0) entry 118 + k lists the characters after which it does
// not break; entry 135 lists the characters that may stand before a
// delimiter. Characters are compared as char_width bytes.
//
// Results of the rules on a part, and what the driver does:
//   1, -1  the part is consumed (its input node stays, with or without
//          analyses);
//   -4     the part is rejected: its input node is dropped and the next one
//          takes its place and number;
//   -2     split by the returned length N (the back part when pieces are at
//          the end, the front part when they are at the start); the front
//          part is analysed first and takes the auxiliary text;
//   -5     the rules declared the delimiters: the segment is rescanned for
//          them and read on (a pending part of a split segment is analysed
//          again instead);
//   -6     analysed again under the same input node, shortened to the
//          returned length; the node keeps what the rules wrote to it.
// The engine hands back a split only with 0 < N < the part's length and a
// retry only with a shorter, non-empty length, so every split and retry
// makes progress.
#pragma once

#include <cstdint>

#include "runtime/forest_header.h"

namespace korv {

// Listing lines of the units that could not be loaded.
inline constexpr int16_t TEXT_GROUP_ANALYSIS_UNITS = 17;
inline constexpr int16_t LABEL_ANALYSIS_RULES_MISSING = 1;
inline constexpr int16_t LABEL_TEXT_DICTIONARY_MISSING = 2;
inline constexpr int16_t LABEL_ANALYSIS_DICTIONARY_MISSING = 3;

inline constexpr int16_t KW_BREAK_CHARACTERS = 117;
inline constexpr int16_t KW_NO_BREAK_AFTER = 118;  // + k for break character k
inline constexpr int16_t KW_BEFORE_DELIMITER = 135;

inline constexpr int32_t kInputBlockBytes = 512;
inline constexpr int32_t kInputBufferBytes = 1024;
inline constexpr int32_t kAuxiliaryTextBytes = 1024;  // at most 1023 used
inline constexpr int32_t kSegmentChars = 2048;        // a segment's longest text
inline constexpr int16_t kPendingParts = 64;

enum AnalysisStepResult : int {
  ANALYSIS_STEP_DONE = 1,
  ANALYSIS_STEP_FAILED = -1,      // a unit missing, or all pending parts in use
  ANALYSIS_STEP_INPUT_ERROR = -2, // the input cannot be opened or read (message 101)
};

// The analysis rules on one part: (&start, &length, forest, text, end chain
// position, tree index) -> result as above.
using AnalysisRulesRunner = int (*)(int16_t* start, int16_t* length, ForestHeader* forest,
                                    char* text, int16_t end_chain_position, int16_t tree_index);

// Driver state kept across the rule runs of one step (and into later
// re-analyses). The engine's first-segment flag is cleared at the start of
// every step; pieces_at_start and the auxiliary text reach the engine and
// the analysis variables through analysis_context.
struct AnalysisDriverState {
  uint8_t pieces_at_start = 0;      // the text dictionary's direction word's low byte is not 0
  int16_t end_chain_position = 0;   // next of the last sorted-set entry of the rules unit
  uint8_t inside_delimiters = 0;    // the reading is inside a delimited stretch
  char auxiliary_text[kAuxiliaryTextBytes] = {};  // break characters before the segment
  int16_t auxiliary_length = 0;     // bytes of it that go with the part being analysed
  uint8_t reanalysis_loaded = 0;
  // The rules on a part; null: run_analysis_rules (tests put a script here).
  AnalysisRulesRunner rules_runner = nullptr;
  // Tests: read one character at a time with the keyword comparison, as
  // beside the break table and its runs of characters.
  uint8_t breaks_by_keyword = 0;
};
extern AnalysisDriverState analysis_driver;

// One part of the segment being read: a byte range of output_text.
struct PendingPart {
  int16_t start = 0;
  int16_t length = 0;
  int16_t auxiliary_length = 0;
};

// Read state of one analysis step.
struct AnalysisReadState {
  int fd = -1;
  char buffer[kInputBufferBytes] = {};
  int32_t valid = 0;     // bytes of input in the buffer
  int32_t read_pos = 0;
  bool at_end = false;   // no further bytes come from the file
  bool read_failed = false;
  PendingPart pending_parts[kPendingParts] = {};
  int16_t top = 0;       // entry 0 is the segment being read
  int32_t segment_bytes = 0;  // read into the segment, less what its parts consumed
  int32_t segment_chars = 0;
};
extern AnalysisReadState analysis_read;

// The analysis step of keyword 12 (main sets sequence_count to 1 first).
// The input is run.input.input_path. While the input is analysed,
// run.target_step is `step`, so that the records of the external record
// files that the rules read and append are tagged with the analysed step.
int run_analysis_step(const char* rules_name, int16_t rules_name_length,
                      const char* text_dictionary_name, int16_t text_dictionary_name_length,
                      const char* analysis_dictionary_name,
                      int16_t analysis_dictionary_name_length, int16_t step, uint8_t listing,
                      uint8_t trace);

// Steps of run_analysis_step after the units are loaded: reads the open
// descriptor fd to its end (closing it) into tree 1 of run.forest. Needs
// the matcher store initialised; frees its pages at the end.
int analyse_input(int fd);

// The character at p ends a segment (previous: the character before it in
// the segment, or null at a segment's start).
bool is_segment_break(const char* p, const char* previous);

// The same test by table for one-byte characters: prepare_segment_breaks
// works the table out from the keyword table (nothing for wider
// characters, which keep the comparison); the reading of every step does
// it when it starts. is_segment_break_by_table answers as is_segment_break
// did for the keywords of the last preparation, and falls back on it when
// there is no table.
void prepare_segment_breaks();
void forget_segment_breaks();
bool is_segment_break_by_table(const char* p, const char* previous);
// The opening / closing delimiter begins at p, where `available` bytes of
// text follow; with a previous character, that character must be one of
// keyword 135. An empty delimiter never matches.
bool match_open_delimiter(const char* p, int32_t available, const char* previous);
bool match_close_delimiter(const char* p, int32_t available, const char* previous);

// ---- Re-analysis of node texts (around a tree-grammar step) -------------------------

// Loads the analysis rules, text dictionary and analysis dictionary named
// for re-analyses (an empty rules name loads nothing; an empty analysis
// dictionary name keeps the tables in place). A unit that cannot be loaded
// gets its listing line and message 110, and leaves the re-analyses off,
// so that each of them leaves its tree one empty node. flags: listing and
// trace.
void load_reanalysis_units(const char names[3][256], const int16_t lengths[3], int16_t step,
                           const uint8_t flags[2]);
// Frees the matcher store's pages when the units were loaded.
void release_reanalysis_units();
// Analyses the text of `attribute` of `node` into tree t of `forest`. The
// caller has made the node, as the last node below the header's node top,
// and set tree t's first position and the sequence cursor where the
// analyses go. The tree ends with the node's closer and its last position
// is the closer's: the engine writes it for analyses or none; a rejected
// text, a delimiter declaration, a split or retry that cannot make progress
// and re-analyses that are off write it here, with the node top back past
// the node. A split keeps the remaining side of the text (drops the pieces
// side) and analyses it again; a retry analyses the shortened text again.
void reanalyse_node_text(int32_t node, int16_t attribute, ForestHeader* forest, int16_t t);

// Test reset: driver and read state back to start-up (closes an open input).
void reset_analysis_driver();

}  // namespace korv
