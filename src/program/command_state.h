// What only the command loop keeps between and within commands: the script's
// descriptor and line, the start entry and parameters of a tree-grammar step,
// the print selections and flags that a command's fields set, and whether
// the next tree-grammar step compacts the forest (temp_dump.h). Every
// floor below reads run (runtime/run_state.h) instead.
#pragma once

#include <cstdint>

namespace korv {

struct CommandState {
  int script_fd = -1;
  int16_t script_line = 1;
  bool forest_dump_pending = false;  // a tree-grammar step has run: the next one compacts
  int32_t start_value = 0;
  int32_t tree_parameter_values[4] = {};
  int16_t print_pair_a[2] = {};
  int16_t print_pair_b[2] = {};
  int32_t number_field = 0;
  uint8_t listing_on = 0, trace_on = 0, print_after = 0, print_shared = 0, generate_every_node = 0;
  uint8_t reanalysis_flags[2] = {};
};
extern CommandState command;

}  // namespace korv
