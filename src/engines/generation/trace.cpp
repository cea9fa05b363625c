// Listing lines of the generation trace.
#include "engines/generation/trace.h"

#include <cstring>

#include "engines/text_copy.h"
#include "engines/variable_store.h"
#include "forest/printers.h"
#include "runtime/app_file.h"
#include "runtime/listing.h"
#include "runtime/listing_line.h"
#include "runtime/run_state.h"
#include "runtime/text_numbers.h"
#include "units/rules_units.h"

namespace korv {

// Writes the listing lines that follow a word through its generation; each trace writer tests one
// of two flags in generation_trace and returns before touching the listing when that flag is 0.
// set_generation_trace fills in the step, the name count and both flags, but not current_rule,
// which must be set before trace_generation_rule looks up that rule's name in the rules unit.
// Variables are listed from the node's or the frame's area, and word text is read back from the
// variable store through the shared work buffer, overwriting what it held.
GenerationTraceState generation_trace;

namespace {

// The area number sits above the low eight bits of the handle, which stay 0 here.
constexpr int32_t kNodeVariables = GENERATION_AREA_NODE << 8;
constexpr int32_t kFrameVariables = GENERATION_AREA_FRAME << 8;

using Line = ListingLine;

void write_keyword_line(int k) {
  Line line;
  line.append_keyword(k);
  line.write();
}

void print_variables(int32_t area_handle, int prefix_keyword) {
  print_attributes(area_handle, generation_trace.trace_step, keyword_text(prefix_keyword),
                   static_cast<int16_t>(keyword_length(prefix_keyword)), get_var_set_a,
                   read_var_text_a, nullptr);
}

// Keyword k followed by the word text, read from the store in pieces of at
// most one work buffer; a line longer than 120 characters is written and
// the text goes on on a line indented by 14 copies of keyword 2.
void write_word_line(int k, int32_t word_offset, int16_t word_length) {
  Line line;
  line.append_keyword(k);
  // The limit counts bytes, including the keyword or the indent. The test below comes before the
  // append, so with a character width of 1 a line is written once it holds 121 bytes and another
  // one follows.
  const int32_t wrap = 120 * text_char_width();
  int32_t piece_capacity = text_capacity_bytes();
  // Without a work buffer the loop is skipped and the line goes out with its keyword alone.
  if (run.buffers.work_text == nullptr) piece_capacity = 0;
  int32_t done = 0;
  while (done < word_length && piece_capacity > 0) {
    int32_t piece = word_length - done;
    if (piece > piece_capacity) piece = piece_capacity;
    // The cast loses nothing, since a piece is never longer than word_length. With 700 bytes and a
    // capacity of 256 the pieces are 256, 256 and 188.
    read_variable_store_bytes(word_offset + done, static_cast<int16_t>(piece),
                              run.buffers.work_text);
    for (int32_t i = 0; i < piece; ++i) {
      if (line.length > wrap) {
        line.write();
        for (int c = 0; c < 14; ++c) line.append_keyword(KW_BLANK);
      }
      line.append(run.buffers.work_text + i, 1);
    }
    done += piece;
  }
  line.write();
}

}  // namespace

void set_generation_trace(int16_t step, int16_t rule_name_count, uint8_t word_trace,
                          uint8_t rule_trace) {
  generation_trace.trace_step = step;
  generation_trace.rule_name_count = rule_name_count;
  generation_trace.word_trace = word_trace;
  generation_trace.rule_trace = rule_trace;
}

void trace_generation_word() {
  if (generation_trace.word_trace == 0) return;
  write_listing_blank_lines(2);
  write_keyword_line(KW_GEN_TRACE_NODE);
  print_variables(kNodeVariables, KW_BLANK);
}

void trace_generation_rule() {
  if (generation_trace.rule_trace == 0) return;
  write_listing_blank_lines(2);
  Line line;
  line.append_keyword(KW_GEN_TRACE_RULE);
  const GenerationRulesView& unit = rules_units.generation;
  bool named = false;
  for (int32_t e = 1; e <= generation_trace.rule_name_count && !named; ++e) {
    const RuleNameEntry* entry = unit.rule_names.at(e);
    if (entry == nullptr) break;
    if (entry->rule != generation_trace.current_rule) continue;
    // Set before the range is checked: an entry that matches but has no bytes in the pool prints
    // neither a name nor the no-name keyword.
    named = true;
    // A name that does not lie inside the pool is shown as far as it does.
    int64_t first = entry->name_offset;
    // Taken from the offset before it is raised to 0, and in 64 bits so the sum cannot overflow.
    // Offset -3 with length 10 shows bytes 0 to 6; offset 45 with length 10 in a pool of 50 shows
    // five bytes.
    int64_t end = first + (entry->name_length > 0 ? entry->name_length : 0);
    if (first < 0) first = 0;
    if (end > unit.name_pool.count) end = unit.name_pool.count;
    if (end > first) line.append(unit.name_pool.items + first, static_cast<int32_t>(end - first));
  }
  if (!named) line.append_keyword(KW_GEN_TRACE_NO_NAME);
  line.write();
  write_listing_blank_lines(1);
  print_variables(kFrameVariables, KW_GEN_TRACE_FRAME_PREFIX);
}

void trace_generation_end() {
  if (generation_trace.rule_trace == 0) return;
  write_listing_blank_lines(2);
  print_variables(kFrameVariables, KW_GEN_TRACE_FRAME_PREFIX);
  write_keyword_line(KW_GEN_TRACE_NO_RULE_SET);
}

void trace_generation_cond_false() {
  if (generation_trace.rule_trace == 0) return;
  write_keyword_line(KW_GEN_TRACE_CONDITION_FALSE);
}

void trace_generation_action() {
  if (generation_trace.rule_trace == 0) return;
  write_listing_blank_lines(1);
  print_variables(kNodeVariables, KW_GEN_TRACE_ACTION_PREFIX);
}

void trace_generation_empty() {
  if (generation_trace.word_trace == 0) return;
  write_keyword_line(KW_GEN_TRACE_EMPTY);
}

void trace_generation_text(int32_t word_offset, int16_t word_length) {
  if (generation_trace.rule_trace == 0) return;
  write_listing_blank_lines(1);
  write_word_line(KW_GEN_TRACE_WORD, word_offset, word_length);
}

// Depends on word_trace, unlike trace_generation_text: with rule_trace off, results are still
// listed without the intermediate words.
void trace_generation_result(int32_t word_offset, int16_t word_length) {
  if (generation_trace.word_trace == 0) return;
  write_listing_blank_lines(1);
  write_word_line(KW_GEN_TRACE_RESULT, word_offset, word_length);
}

// Clears both flags too, so the writers stay silent until set_generation_trace is called again.
void reset_generation_trace() { generation_trace = GenerationTraceState{}; }

}  // namespace korv
