// The edit records of analysis rules, carried out in order after a rule's
// action code. Special edits declare the delimiters of the input text for
// the driver or make a request to the external record and text files; text
// edits find a range in the window text of the loaded choice point, check
// what it holds and replace it, which is how rules rewrite the word they
// analyse.
//
// The window is the current MatcherState's text, held in matcher.window
// (kWindowBytes, engines/analysis/matcher_store.h): W = window_length bytes, of which the remaining
// text is [0, R) when analysis_context.pieces_at_start is clear and
// [W - R, W) when it is set (R = remaining_length). A text edit never looks
// outside the remaining text: its start, its range and every pattern
// search lie within it, so the pieces split off and their separators stay
// as they are.
//
// Character counts are walked in the application's encoding: fixed width
// char_width, UTF-8 (text_is_unicode, width 1) or UTF-16 (text_is_unicode,
// width 2, units little-endian). Texts of edits are string constants of the
// current analysis rules unit or substring operands, resolved on a copy of
// the record: the loaded unit is never written.
#pragma once

#include <cstdint>

#include "units/rules_units.h"

namespace korv {

// Edit flags (the record's +40 word). Bits 0x0001 and 0x8000 are not used.
inline constexpr uint16_t AE_DELIMITERS = 0x0002;
inline constexpr uint16_t AE_READ_RECORD = 0x0004;
inline constexpr uint16_t AE_READ_TEXT = 0x0008;
inline constexpr uint16_t AE_APPEND_RECORD = 0x0010;
inline constexpr uint16_t AE_APPEND_TEXT = 0x0020;
inline constexpr uint16_t AE_REPLACEMENT_FROM_TEMPLATE = 0x0040;
inline constexpr uint16_t AE_MATCH_FROM_TEMPLATE = 0x0080;
inline constexpr uint16_t AE_REPLACEMENT_SUBSTRING = 0x0100;
inline constexpr uint16_t AE_MATCH_SUBSTRING = 0x0200;
inline constexpr uint16_t AE_END_PATTERN = 0x0400;
inline constexpr uint16_t AE_START_PATTERN = 0x0800;
inline constexpr uint16_t AE_LENGTH_COUNT = 0x1000;
inline constexpr uint16_t AE_TO_END = 0x2000;
inline constexpr uint16_t AE_FROM_END = 0x4000;
// Any of these bits makes the edit special (delimiters or a file request).
inline constexpr uint16_t AE_SPECIAL = 0x003E;

inline constexpr int32_t kDelimiterCapacity = 512;  // bytes kept of each delimiter

// The delimiters the rules declared in the analysis step. The driver clears
// delimiters_declared at the start of every analysis step and reads the two
// texts while it cuts the input into segments; the delimiter edit writes
// them.
struct AnalysisDelimiters {
  uint8_t delimiters_declared = 0;
  char opening_delimiter[kDelimiterCapacity] = {};
  int16_t opening_length = 0;  // bytes
  char closing_delimiter[kDelimiterCapacity] = {};
  int16_t closing_length = 0;
};
extern AnalysisDelimiters analysis_delimiters;

// Test reset: no delimiters declared, both texts empty.
void reset_analysis_delimiters();

enum AnalysisEditResult : int {
  ANALYSIS_EDIT_CONTINUE = 0,
  ANALYSIS_EDIT_DELIMITERS = 1,  // delimiters declared: the engine returns -5 at once
};

// Carries out edit record `edit` of the current analysis rules unit on
// matcher.state and the window in matcher.window. segment_start is
// the engine's segment start: delimiters are declared only in a segment
// that starts at offset 0 of the driver's text, and only once per analysis
// step, when both texts are non-empty (each cut to its first 512 bytes).
// A file request goes to serve_record_file_request with row = operand A's
// variable word and column = operand B's column word. A text edit whose
// start or range is not found, whose count runs out of text or whose
// compared bytes differ is skipped; so is one whose result would not fit in
// a 16-bit window length.
// After a text edit, R and W have grown by k - n (k replacement bytes over
// a range of n) and first_edit_position is the lowest range start of the
// edits so far (-1: none yet). An edit number outside the unit's edit table
// does nothing.
int apply_analysis_edit(int16_t edit, int32_t segment_start);

// Resolves the operand against its text: with from_template 0 the text of
// analysis_variable_table[variable] at attribute `column` (class B), with 1
// the template string of row `variable` (rows below 1 are no template: an
// empty text) at attribute `column`. The mode, start, start-aux, length and
// length-aux words are resolved as text positions, literals read from the
// analysis rules unit's string constants. The bytes go to dst (room for
// max_text_length characters); the operand's start and length words get
// their byte start and byte length (both 0 when the range is empty or out
// of the text). Uses work_text and aux_text_buffer.
void eval_analysis_substring(SubstringOperand* operand, char* dst, int from_template);

}  // namespace korv
