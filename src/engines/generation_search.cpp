// The generation dictionary's search: at the end of a rule chain, every
// entry that matches the frame's node variables becomes a frame of its own
// (a template row to generate from). The frames are saved one above the
// other from the calling frame's record on, and the engine resumes the last
// one first.
#include "engines/dictionary_search.h"
#include "engines/dictionary_walk.h"
#include "engines/variable_store.h"
#include "units/dictionary_units.h"

namespace korv {

namespace {

// Handle of the node variables (area 1, m = 0).
constexpr int32_t kNodeVariablesHandle = GENERATION_AREA_NODE << 8;

void push_generation_frame(Search&, int32_t template_row) {
  variable_store.frame_context.template_row = template_row;
  save_frame_record();
  variable_store.frame_depth += 1;
}

}  // namespace

void lookup_generation_dictionary() {
  Search s;
  s.member = SEARCH_GENERATION;
  s.out_of_memory_message = kProgramVariableStoreConfig.out_of_memory_message;
  s.view = &dictionary_units.generation;
  s.key_handle = kNodeVariablesHandle;
  s.get_set = get_var_set_a;
  s.read_text = read_var_text_a;
  // The conditions run on a frame of the search's own: the engine's frame
  // (and top_frame) keep what the rule chain left in them.
  s.condition_ops = &generation_entry_condition_ops;
  s.condition_desc[0] = VarDesc{kNodeVariablesHandle, 0, 0};
  s.all_matches = true;
  s.emit = push_generation_frame;
  if (enter_search(SEARCH_GENERATION, kNodeVariablesHandle)) {
    run_decision_walk(s);
    leave_search();
  }
}

}  // namespace korv
