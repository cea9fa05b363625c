// The analysis trace: what the analysis engine writes to the listing while
// it analyses a segment. Step-trace lines: the window a run starts on, an
// abandoned run and each analysis emitted with its word and rows. Detail
// lines: each rule tried with the last piece and the rule's name, a
// backtrack, a false condition, the word's variables after an action and
// the remaining text before the text dictionary is consulted. Fixed texts
// are keywords of the table section; variables are listed by
// print_attributes through the analysis variables.
//
// Texts come from the loaded choice point (matcher.state): the window is
// window_length bytes at window_offset of the matcher store's window texts.
// The remaining text is its first remaining_length bytes (its last ones
// with analysis_context.pieces_at_start), and the last piece stands next
// to it behind its separator: keyword 68, or keyword 2 when nothing
// remains. Text characters are shown escaped (format_char_escaped), one
// character of char_width bytes at a time; line widths count characters.
//
// Long texts wrap. A wrapped line takes text characters while it holds
// fewer than its width of them (112 for the window a run starts on, 116 for
// an emitted analysis, 108 for the remaining text) and is shorter than 132
// characters; every line takes at least one. Pieces in rule and backtrack
// lines are cut when the line reaches 112 characters. No line passes the
// listing line buffer.
#pragma once

#include <cstdint>

namespace korv {

struct AnalysisTraceState {
  int16_t trace_step = 0;       // the step whose attributes are printed
  int16_t rule_name_count = 0;  // rule-name entries 1 ... count are searched
  uint8_t step_trace = 0;       // starts, aborts and emitted analyses
  uint8_t detail_trace = 0;     // rules, backtracks, conditions, actions, lookups
};
extern AnalysisTraceState analysis_trace;

// Stores the trace context for the runs that follow. The detail lines need
// both switches: with the step trace off nothing is written.
void set_analysis_trace(int16_t step, int16_t rule_name_count, uint8_t step_trace,
                        uint8_t detail_trace);

// Step trace. A blank line, keyword 61 and the window, a blank line.
void trace_analysis_start();
// A line of keyword 66.
void trace_analysis_abort();
// A blank line, keyword 69 and the window without its leading (trailing,
// with pieces at the start) keyword 2, then the word's variables and the
// saved segment rows (keyword 70 before each), in the order of the text.
void trace_analysis_results();

// Detail trace. Keyword 62, keyword 2, the last piece, keyword 2 up to 43
// characters, keyword 63 and the name of the rule being run: the rule at
// the chain position before the state's rule_position, named by the first
// rule-name entry of that rule, else keyword 64.
void trace_analysis_rule();
// Keyword 62 and the last piece, then a line of keyword 64.
void trace_analysis_backtrack();
// A line of keyword 65.
void trace_analysis_cond_false();
// The word's variables (object 0x100) with keyword 67 before them.
void trace_analysis_action();
// A blank line, keyword 71 and the remaining text.
void trace_analysis_word_end();

// Test reset.
void reset_analysis_trace();

}  // namespace korv
