// The analysis variables (variable class B) as the analysis rules' code and
// the analysis dictionary's entry conditions see them.
//
// A handle is area << 8 | n, the column an attribute index from 0:
//   0     always empty
//   1     the word's attributes: matcher cells word_base + column
//   2     the current frame's variables: cells frame_base + column
//   3     the input node's own attributes in the tree store
//   4     the group attributes: cells group_base + column (none while 0)
//   5     the n-th most recent analysis of the run (n = 1 the latest): its
//         node's attributes in the tree store; empty when n > result_count
//   6     the n-th most recent segment row (n = 1 the latest), in kinds 6-8;
//         empty when n > row_count
//   7     texts, chosen by the column: 0 the whole segment, 1 the remaining
//         text, 2 the last piece, 3 the driver's auxiliary text; no sets
// A column outside 0 .. attribute_count - 1 is absent in areas 1-6.
//
// Writes. Areas 1, 2 and 4 are written only inside a frame (matcher_store.h).
// The word's and the group's cells are made the frame's own before their
// first write when they are not newer than the frame (the word's cells then
// move to copies, the group gets empty cells when it had none); a set or a
// string at or below the frame's entry tops is copied before it is changed,
// so other choice points keep their values. Area 3 is written in place, its
// new sets and strings numbered from the run's tree tops. Areas 0, 5, 6 and
// 7 take no writes.
//
// Texts copied to dst are cut, at a character boundary, to max_text_length
// characters (the text buffer's size); lengths are byte counts, clamped to
// 0 .. 32767.
#pragma once

#include <cstdint>

#include "engines/analysis/matcher_store.h"
#include "engines/dictionary_search.h"
#include "interpreter/interpreter.h"
#include "runtime/text.h"

namespace korv {

inline constexpr int32_t ANALYSIS_AREA_NONE = 0;
inline constexpr int32_t ANALYSIS_AREA_WORD = 1;
inline constexpr int32_t ANALYSIS_AREA_FRAME = 2;
inline constexpr int32_t ANALYSIS_AREA_INPUT_NODE = 3;
inline constexpr int32_t ANALYSIS_AREA_GROUP = 4;
inline constexpr int32_t ANALYSIS_AREA_RESULT = 5;
inline constexpr int32_t ANALYSIS_AREA_ROW = 6;
inline constexpr int32_t ANALYSIS_AREA_TEXT = 7;

inline constexpr int16_t ANALYSIS_TEXT_SEGMENT = 0;
inline constexpr int16_t ANALYSIS_TEXT_REMAINING = 1;
inline constexpr int16_t ANALYSIS_TEXT_PIECE = 2;
inline constexpr int16_t ANALYSIS_TEXT_AUXILIARY = 3;

// The segment as it came in is stored at this offset of kind 1.
inline constexpr int32_t kSegmentTextOffset = 1;

// 0x700, 0x100, 0x200, 0x300, 0x400, 0x501-0x50A, 0x601-0x609 (aux and
// position 0).
inline constexpr int32_t kAnalysisVariableCount = 24;
extern VarDesc analysis_variable_table[kAnalysisVariableCount];

// What class B reads of the analysis run outside the matcher store. The
// driver and the engine keep these current while rule code runs; class B
// is meant to be used only inside a run of the analysis rules. The tree tops
// are the run's own: area 3 writes advance them, so the engine allocates
// its emitted nodes' sets and chunks from these same counters (or takes
// them back after each code run).
struct AnalysisVariableContext {
  int32_t input_node = 0;    // the node the driver made for the segment (area 3)
  int32_t tree_set_top = 0;  // the run's tree tops: area 3 allocates at top + 1
  int32_t tree_chunk_top = 0;
  int16_t result_count = 0;              // analyses completed (area 5)
  int16_t segment_length = 0;            // bytes of the segment (area 7 text 0)
  uint8_t pieces_at_start = 0;           // the remaining text is at the window's end
  const char* auxiliary_text = nullptr;  // the break characters before the segment
  int16_t auxiliary_length = 0;
};
extern AnalysisVariableContext analysis_context;

// Test reset: analysis_context back to start-up.
void reset_analysis_variables();

// ---- Class B (CodeOps slots 4-6, 10-12, 14, 15) ------------------------------------

const ValueSet* get_var_set_b(int handle, int16_t column);
void read_var_text_b(int handle, int16_t column, int* len_out, char* dst);
void get_var_text_length_b(int handle, int16_t column, int* len_out);
// A set that the caller may change. Areas without sets get
// matcher.discard_set, emptied on each call and never read.
ValueSet* get_var_set_for_write_b(int handle, int16_t column);
void write_var_text_b(int handle, int16_t column, int len, const char* src);
// Element `index` of the text as packed numbers of NUM_TYPE `type` (2, 4, 4
// or 8 bytes; other types size 0). An element that does not lie wholly
// inside the text (also a negative index) reads as zeros and takes no
// write; an int16 is followed by two zero bytes in dst.
void read_var_element_b(int handle, ValueCell* dst, int16_t column, int16_t index, int16_t type);
void write_var_element_b(int handle, const ValueCell* src, int16_t column, int16_t index,
                         int16_t type);
// The text's length in characters (read through work_text).
void get_var_text_char_count_b(int handle, int16_t column, int* len_out);

// Slots 7, 8, 9, 13 and 16 are the analysis dictionary's list slots: a list
// request searches the analysis dictionary with the keys of its handle.
inline constexpr VariableClassSlots analysis_variable_class = with_analysis_list_slots(
    VariableClassSlots{get_var_set_b, read_var_text_b, get_var_text_length_b, nullptr, nullptr,
                       nullptr, get_var_set_for_write_b, write_var_text_b, read_var_element_b,
                       nullptr, write_var_element_b, get_var_text_char_count_b, nullptr});

// Defined here: analysis_condition_ops, analysis_action_ops (over the
// analysis rules' code) and analysis_entry_condition_ops (over the analysis
// dictionary's condition code).

}  // namespace korv
