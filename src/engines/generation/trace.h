// The generation trace: what the generation engine writes to the listing
// while it builds the words of a generation command (the node's variables
// when a node starts, each rule tried with the frame's variables, false
// conditions, the node's variables after an action, the word after each
// rule, and each emitted piece). Fixed texts are keywords of the table
// section; variables are listed by print_attributes.
#pragma once

#include <cstdint>

namespace korv {

struct GenerationTraceState {
  int16_t trace_step = 0;       // the step whose attributes are printed
  int16_t rule_name_count = 0;  // rule-name entries 1 ... count are searched
  uint8_t word_trace = 0;       // the command's listing flag
  uint8_t rule_trace = 0;       // listing flag and trace flag together
  int32_t current_rule = 0;     // the rule trace_generation_rule names
};
extern GenerationTraceState generation_trace;

void set_generation_trace(int16_t step, int16_t rule_name_count, uint8_t word_trace,
                          uint8_t rule_trace);

// The writers; each writes only when its flag (word_trace or rule_trace) is
// on, so the engine may call them unconditionally.
void trace_generation_word();
// Names generation_trace.current_rule.
void trace_generation_rule();
void trace_generation_end();
void trace_generation_cond_false();
void trace_generation_action();
void trace_generation_empty();
// The word text is the word_length bytes at word_offset of the program
// variable store's word bytes.
void trace_generation_text(int32_t word_offset, int16_t word_length);
void trace_generation_result(int32_t word_offset, int16_t word_length);

// Test reset.
void reset_generation_trace();

}  // namespace korv
