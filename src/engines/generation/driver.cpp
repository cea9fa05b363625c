// The generation command: unit loads, the walk of the tree, the segment
// table's overflow into the output stream, and the final write.
#include "engines/generation/driver.h"

#include "engines/generation/engine.h"
#include "engines/generation/output_writer.h"
#include "engines/generation/segments.h"
#include "engines/generation/trace.h"
#include "engines/variable_store.h"
#include "forest/nodes.h"
#include "forest/tree_store.h"
#include "runtime/app_file.h"
#include "runtime/dictionary.h"
#include "runtime/memory.h"
#include "runtime/run_state.h"
#include "runtime/text_numbers.h"
#include "units/dictionary_units.h"
#include "units/rules_units.h"
#include "units/unit_cache.h"

namespace korv {

namespace {

// The walk stops at the first of these.
enum class WalkEnd { Finished, Stopped, OutOfText };

// Keeps at most nine finished pieces in the table, so that the engine
// always has a free entry for the next node.
void check_segment_table() {
  if (segments.segment_count > kSegmentTableSize - 1) emit_first_segment();
}

// Runs the engine on `node`. A node that no rule turns into a word gets
// keyword 116's text as its piece. False when the walk has to stop.
bool generate_node(int32_t node, bool second_call, WalkEnd* end) {
  const int16_t result = run_generation_rules(node);
  if (result < 0) {
    *end = WalkEnd::OutOfText;
    return false;
  }
  if (result == 0) {
    // A node whose subtree closes and which cannot be generated ends the
    // tree there.
    if (second_call) {
      *end = WalkEnd::Stopped;
      return false;
    }
    if (place_segment_text(segments.segment_count, keyword_text(KW_UNGENERATED_NODE),
                           keyword_length(KW_UNGENERATED_NODE)) < 0) {
      *end = WalkEnd::OutOfText;
      return false;
    }
    ++segments.segment_count;
  }
  return true;
}

// The walk of the tree's node sequence between positions first and last.
// stack[d] is the node of depth d on the path to the node being read (entry
// 0 a sentinel). An entry that is neither a node nor a closer, a closer
// with no node open, or the end of the span ends the walk.
WalkEnd walk_tree(int16_t kind, int32_t first, int32_t last, bool every_node) {
  if (first <= 0 || last < first) return WalkEnd::Finished;
  int32_t* stack = allocate_of<int32_t>(static_cast<int64_t>(last) - first + 2);
  if (stack == nullptr) {
    print_message(MSG_NO_MEMORY);
    return WalkEnd::OutOfText;
  }
  select_sequence(kind, first);
  int32_t position = first;
  auto read_entry = [&](int32_t* value) {
    if (position > last) return false;
    read_sequence_value();
    ++position;
    *value = tree_state.value_register;
    return true;
  };

  WalkEnd end = WalkEnd::Finished;
  int32_t depth = 0;
  stack[0] = 0;
  int32_t value = 0;
  bool more = read_entry(&value);
  while (more) {
    if (value > 0) {
      stack[depth + 1] = value;
      int32_t next = 0;
      const bool has_next = read_entry(&next);
      if ((has_next && next == -1) || every_node) {
        const int32_t node = newest_node_version(value);
        stack[depth + 1] = node;
        if (!generate_node(node, false, &end)) break;
      }
      check_segment_table();
      ++depth;
      value = next;
      more = has_next;
    } else if (value == -1 && depth > 0) {
      if (every_node && !generate_node(stack[depth], true, &end)) break;
      check_segment_table();
      if (--depth <= 0) break;
      more = read_entry(&value);
    } else {
      break;
    }
  }
  release_memory(stack);
  return end;
}

}  // namespace

int16_t run_generation_step(const char* rules_name, int16_t rules_name_length,
                            const char* dictionary_name, int16_t dictionary_name_length,
                            int16_t step, int32_t tree, uint8_t every_node, uint8_t listing_on,
                            uint8_t trace_on) {
  // The step becomes current for the engine.
  if (const StepDescriptor* d = dictionary.step_table.at(step)) {
    run.step.attribute_count = d->attribute_count;
    run.step.template_cell_base = d->template_cell_base;
    run.step.template_set_base = d->template_set_base;
    run.step.template_chunk_base = d->template_chunk_base;
  }

  int16_t rules_status = 0, dictionary_status = 0;
  UnitInfo rules_info, dictionary_info;
  load_generation_rules(rules_name, rules_name_length, step, &rules_status, &rules_info);
  if (rules_status < 1) {
    list_labelled_text(TEXT_GROUP_GENERATION_UNITS, LABEL_GENERATION_RULES_MISSING, rules_name,
                       rules_name_length);
  }
  load_generation_dictionary(dictionary_name, dictionary_name_length, step, &dictionary_status,
                             &dictionary_info);
  if (dictionary_status < 1) {
    list_labelled_text(TEXT_GROUP_GENERATION_UNITS, LABEL_GENERATION_DICTIONARY_MISSING,
                       dictionary_name, dictionary_name_length);
  }
  if (rules_status < 1 || dictionary_status < 1) return GENERATION_UNIT_MISSING;

  init_variable_store();
  segments.output_text_fill = 1;
  segments.segment_count = 0;

  const int32_t rule_names = rules_info.last_index[RULES_RULE_NAMES];
  set_generation_trace(step, static_cast<int16_t>(rule_names > 0 && rule_names <= INT16_MAX
                                                       ? rule_names
                                                       : 0),
                       listing_on, listing_on && trace_on ? 1 : 0);

  WalkEnd end = WalkEnd::Finished;
  if (tree >= 1 && tree <= run.forest.sequence_count && tree <= kMaxTrees) {
    const SequenceSpan& span = run.forest.sequence_table[tree - 1];
    end = walk_tree(static_cast<int16_t>(tree - 1), span.first, span.last, every_node != 0);
  }

  if (write_output_stream() < 0) return GENERATION_OUTPUT_FAILED;
  return end == WalkEnd::OutOfText ? GENERATION_OUTPUT_INCOMPLETE : GENERATION_STEP_DONE;
}

}  // namespace korv
