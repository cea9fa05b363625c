// The command loop: reads the commands of the script one at a time and runs
// them. Phase 1 accepts the file-path commands and the two commands that
// create a forest (analysis, forest load); either of these opens phase 2,
// which accepts every command but the analysis.
#pragma once

#include <cstdint>

#include "forest/forest_header.h"
#include "runtime/dictionary.h"

namespace korv {

// The counts of the dictionary and template tables, filled at start-up.
extern DictionaryCounts dictionary_counts;

// Runs the script from run.script_fd to its end; returns the exit status
// (0 at the end marker or at the end of the script text in phase 2, -1 after
// an error).
int32_t run_command_loop();

// Hands a step's result to result_hook (the forest printer): the step, the
// two attribute selections and the forest header.
void call_result_hook(int16_t step, int16_t pair_a[2], int16_t pair_b[2], ForestHeader* forest);

// Copies step s's layout values into run.step.
void select_step_values(int16_t step);

// Start-up helpers shared with tests.
bool size_fixed_slot_areas(int64_t attribute_defs, int64_t max_text_length, int32_t* node_base,
                           int32_t* set_base, int32_t* chunk_base);
void release_run_resources();
[[noreturn]] void run_exit_sequence();

}  // namespace korv
