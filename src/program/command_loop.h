// The command loop: reads the commands of the script one at a time and runs
// them. Phase 1 accepts the file-path commands and the two commands that
// create a forest (analysis, forest load); either of these opens phase 2,
// which accepts every command but the analysis.
#pragma once

#include <cstdint>

#include "runtime/dictionary.h"
#include "runtime/forest_header.h"

namespace korv {

// The counts of the dictionary and template tables, filled at start-up.
extern DictionaryCounts dictionary_counts;

// Runs the script from command.script_fd to its end; returns the exit status
// (0 at the end marker or at the end of the script text in phase 2, -1 after
// an error).
int32_t run_command_loop();

// Start-up helpers shared with tests.
bool size_fixed_slot_areas(int64_t attribute_defs, int64_t max_text_length, int32_t* node_base,
                           int32_t* set_base, int32_t* chunk_base);
void release_run_resources();
[[noreturn]] void run_exit_sequence();

}  // namespace korv
