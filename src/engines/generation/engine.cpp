// The generation rule engine: node start, the frame loop, rule-set
// selection, rule tries and finishes, and the edits' sources and results.
#include "engines/generation/engine.h"

#include <cstring>

#include "engines/dictionary_search.h"
#include "engines/generation/edits.h"
#include "engines/generation/segments.h"
#include "engines/generation/trace.h"
#include "engines/sorted_sets.h"
#include "engines/text_copy.h"
#include "engines/variable_store.h"
#include "forest/record_files.h"
#include "forest/tree_store.h"
#include "interpreter/interpreter.h"
#include "interpreter/operands.h"
#include "interpreter/text_positions.h"
#include "interpreter/vm.h"
#include "runtime/app_file.h"
#include "runtime/dictionary.h"
#include "runtime/run_state.h"
#include "runtime/template_table.h"
#include "runtime/text.h"
#include "units/rules_units.h"

namespace korv {

namespace {

// What a step of the frame loop leads to.
enum class Next { Continue, Emitted, Exhausted, Failed };

FrameContext& fc() { return variable_store.frame_context; }
int32_t& depth() { return variable_store.frame_depth; }

// Bytes the word buffer holds (3 x max_text_length characters); texts are
// also kept within a 16-bit length.
int32_t word_capacity() {
  const int64_t bytes = 3LL * text_capacity_bytes();
  return static_cast<int32_t>(bytes < INT16_MAX ? bytes : INT16_MAX);
}

// ---- The word ------------------------------------------------------------------

// The frame's word length is the one length of the word: word_buffer holds
// that many bytes of it after read_word and before an edit of a segment.
void read_word() {
  int16_t n = fc().word_length;
  if (n < 0) n = 0;
  if (n > word_capacity()) n = static_cast<int16_t>(word_capacity());
  fc().word_length = n;
  if (n > 0) read_variable_store_bytes(fc().word_offset, n, run.buffers.word_buffer);
}

// The word gets a new place after the frame's copy: older frames keep theirs.
void write_word(int32_t length) {
  fc().word_offset += fc().word_length;
  fc().word_length = static_cast<int16_t>(length);
  if (length > 0) {
    write_variable_store_bytes(fc().word_offset, static_cast<int16_t>(length),
                               run.buffers.word_buffer);
  }
}

// Goes back to the newest frame below the current one. False when none is
// left.
bool resume_frame() {
  if (depth() < 1) return false;
  load_frame_record();
  read_word();
  return true;
}

bool backtrack() {
  depth() -= 1;
  return resume_frame();
}

// ---- Starting a node -------------------------------------------------------------

void start_node(int32_t node) {
  depth() = 1;
  fc() = FrameContext{};
  fc().cell_top = 0;
  fc().set_top = 0;
  fc().chunk_top = 0;
  fc().area1_base = 1;
  fc().template_row = -1;
  fc().word_offset = 0;
  fc().word_length = 0;
  fc().segment_index = segments.segment_count;
  fc().rule_position = 1;
  fc().flags = 0;

  TextSegment& entry = segments.segment_table[segments.segment_count];
  entry.node = node;
  entry.flags = segments.default_segment_flags;

  copy_node_into_frame(node);
  save_frame_record();
  enter_variable_frame();
  trace_generation_word();
}

// ---- Selecting rule sets -----------------------------------------------------------

// Every rule set the selectors reach becomes a frame record from d0 on;
// then the newest of them is resumed, or the frame before the selecting
// one when none was found. A selector chain that does not end (a selector
// reached again and again without a scan) is cut after a bound.
Next select_rule_sets() {
  const GenerationRulesView& unit = rules_units.generation;
  const int32_t d0 = depth();
  const bool complete = walk_rule_selectors(
      unit.selectors, unit.sorted_sets,
      [](const RuleSelector& sel) {
        return masked_selector_value(*get_var_set_a(GENERATION_AREA_FRAME << 8, sel.variable), sel);
      },
      [](int32_t position) {
        fc().rule_position = position;
        save_frame_record();
        depth() += 1;
      });
  if (!complete) end_run_variable_store_exhausted();
  depth() -= 1;
  if (depth() < d0) trace_generation_end();
  return resume_frame() ? Next::Continue : Next::Exhausted;
}

// ---- Edits -------------------------------------------------------------------------

// Applies edit record e of the rule. -1 when a segment text does not fit.
int16_t apply_edit(int32_t e) {
  const EditRecord* found = rules_units.generation.edits.at(e);
  if (found == nullptr) return 1;
  const EditRecord record = *found;
  const uint16_t flags = static_cast<uint16_t>(record.flags);
  if ((flags & EDIT_FILE_REQUEST) != 0) {
    const int type = file_request_type(flags);
    if (type != 0) serve_record_file_request(type, record.replacement.variable, record.match.column);
    return 1;
  }
  char* text = run.buffers.word_buffer;
  const int32_t capacity = word_capacity();
  const int32_t out_capacity = run.buffers.output_text_capacity;
  int32_t length = 0;
  int16_t target = -1;  // -1: the word; else the segment edited
  const int16_t count = segments.segment_count;
  if (record.source == 0) {
    read_word();
    length = fc().word_length;
  } else {
    if (record.source >= 1 && record.source <= 10) {
      if (count < record.source) return 1;
      target = static_cast<int16_t>(count - record.source);
    } else if (record.source >= 11 && record.source <= 21) {
      const int16_t n = static_cast<int16_t>(record.source - 10);
      if (count < n) return 1;
      int16_t seen = 0;
      for (int16_t i = static_cast<int16_t>(count - 1); i >= 0; --i) {
        if (segments.segment_table[i].length != 0 && ++seen == n) {
          target = i;
          break;
        }
      }
      if (target < 0) return 1;
    } else {
      return 1;
    }
    TextSegment& seg = segments.segment_table[target];
    if (seg.offset < 0 || seg.offset > out_capacity) return 1;
    if (static_cast<int64_t>(seg.offset) + seg.length > out_capacity) {
      seg.length = out_capacity - seg.offset;
    }
    length = seg.length < 0 ? 0 : seg.length;
    if (length > capacity) return 1;  // longer than an edit may work on
    if (length > 0) memcpy(text, run.buffers.output_text + seg.offset, static_cast<size_t>(length));
  }
  if (edit_text(record, text, &length, capacity, run.buffers.vm_str_heap, string_heap_bytes()) == 0) {
    return 1;
  }
  if (target < 0) {
    write_word(length);
    save_frame_record();
    return 1;
  }
  return place_segment_text(target, text, length);
}

// ---- Trying and finishing rules --------------------------------------------------

// Runs code from pc on top_frame; the result byte of a condition.
uint8_t run_rule_code(int32_t pc, const CodeOps* ops) {
  RunFrame& top = vm.top_frame;
  top.resume_pos = pc;
  top.code_base = pc;
  // Every run starts on empty stacks, unmapped, and reads its own result,
  // whatever a run before it (or a dictionary search) left in the frame.
  top.entry_sp = 0;
  top.saved_sp = 0;
  top.saved_str_top = 0;
  top.saved_str_used = 1;
  top.param_mapped = 0;
  run_code(generation_variable_table, kGenerationVariableCount, &top, ops);
  return top.result;
}

void apply_rule_flags(uint16_t flags) {
  TextSegment& seg = segments.segment_table[segments.segment_count];
  if ((flags & GR_JOIN_ON) != 0) seg.flags |= SEGMENT_NO_SEPARATOR;
  if ((flags & GR_JOIN_OFF) != 0) seg.flags &= ~SEGMENT_NO_SEPARATOR;
  if ((flags & GR_UNPAGED_ON) != 0) {
    segments.default_segment_flags = SEGMENT_UNPAGED;
    seg.flags |= SEGMENT_UNPAGED;
  }
  if ((flags & GR_UNPAGED_OFF) != 0) {
    segments.default_segment_flags = 0;
    seg.flags &= ~SEGMENT_UNPAGED;
  }
}

Next finish_rule(const GenerationRule& rule) {
  const uint16_t flags = static_cast<uint16_t>(rule.flags);
  apply_rule_flags(flags);
  const int16_t i = segments.segment_count;
  if ((flags & GR_EMIT_WORD) != 0) {
    if (place_segment_text(i, run.buffers.word_buffer, fc().word_length) < 0) {
      return Next::Failed;
    }
    trace_generation_result(fc().word_offset, fc().word_length);
    segments.segment_count += 1;
    return Next::Emitted;
  }
  if ((flags & GR_EMIT_EMPTY) != 0) {
    trace_generation_empty();
    segments.segment_table[i].offset = segments.output_text_fill;
    segments.segment_table[i].length = 0;
    segments.segment_count += 1;
    return Next::Emitted;
  }
  trace_generation_text(fc().word_offset, fc().word_length);
  if (rule.next_position > 0) {
    // The chain goes on in the same frame with the rules of the next set;
    // an empty set ends it like a set whose rules are used up.
    fc().rule_position = rule.next_position;
    save_frame_record();
    return Next::Continue;
  }
  fc().rule_position = 0;
  fc().flags = static_cast<int16_t>(fc().flags & ~FRAME_COPY_VARIABLES);
  lookup_generation_dictionary();
  return backtrack() ? Next::Continue : Next::Exhausted;
}

Next try_rules() {
  const GenerationRulesView& unit = rules_units.generation;
  const int16_t p = fc().rule_position;
  const int16_t* listed = unit.rule_list.at(p);
  const int16_t r = listed != nullptr ? *listed : 0;
  if (r <= 0) return backtrack() ? Next::Continue : Next::Exhausted;
  fc().rule_position = static_cast<int16_t>(p + 1);
  save_frame_record();
  const GenerationRule* found = unit.rules.at(r);
  if (found == nullptr) return Next::Continue;  // no such rule: the next one is tried
  const GenerationRule rule = *found;
  generation_trace.current_rule = r;
  trace_generation_rule();
  if (rule.condition_pc > 0 &&
      run_rule_code(rule.condition_pc, &generation_condition_ops) == TRUTH_FALSE) {
    trace_generation_cond_false();
    load_frame_record();
    return Next::Continue;
  }
  if (rule.action_pc > 0) run_rule_code(rule.action_pc, &generation_action_ops);
  trace_generation_action();
  depth() += 1;
  leave_variable_frame();
  write_word(fc().word_length);
  save_frame_record();
  if (rule.first_edit > 0) {
    for (int32_t e = rule.first_edit; e <= rule.last_edit; ++e) {
      if (apply_edit(e) < 0) return Next::Failed;
    }
  }
  read_word();
  return finish_rule(rule);
}

}  // namespace

void eval_generation_substring(SubstringOperand* op, char* destination, bool from_template) {
  char* source = run.buffers.work_text;
  int len = 0;
  if (from_template) {
    read_template_string(op->variable, op->column, &len, source);
  } else if (op->variable >= 0 && op->variable < kGenerationVariableCount) {
    read_var_text_a(generation_variable_table[op->variable].handle, op->column, &len, source);
  }
  const int32_t text_capacity = text_capacity_bytes();
  if (len < 0) len = 0;
  if (len > text_capacity) len = text_capacity;
  PositionedText text;
  text.bytes = source;
  text.length = len;
  text.read_literal = read_generation_const_string;
  text.pattern = run.buffers.aux_text_buffer;
  text.pattern_capacity = text_capacity;
  int32_t start = op->start, length = op->length;
  resolve_text_positions(text, op->mode, &start, &length, op->start_aux, op->length_aux);
  op->start = static_cast<int16_t>(start);
  op->length = static_cast<int16_t>(length);
  if (length > 0) memcpy(destination, source + start, static_cast<size_t>(length));
}

int16_t run_generation_rules(int32_t node) {
  if (segments.segment_count < 0 || segments.segment_count >= kSegmentTableSize) return 0;
  start_node(node);
  return run_generation_frames();
}

int16_t run_generation_frames() {
  if (segments.segment_count < 0 || segments.segment_count >= kSegmentTableSize) return 0;
  if (!resume_frame()) return 0;
  for (;;) {
    enter_variable_frame();
    const Next next = fc().rule_position == 0 ? select_rule_sets() : try_rules();
    switch (next) {
      case Next::Continue:
        break;
      case Next::Emitted:
        return 1;
      case Next::Exhausted:
        return 0;
      case Next::Failed:
        return -1;
    }
  }
}

}  // namespace korv
