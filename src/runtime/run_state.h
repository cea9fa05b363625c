// The run state that the commands of a script share: the current step and
// its layout, the input path and its parts, the output path, and the work
// buffers allocated at start-up. Owned by the command loop; read by the
// other subsystems.
#pragma once

#include <cstdint>

#include "forest/forest_header.h"

namespace korv {

inline constexpr int kInputPathCapacity = 2047;     // message characters
inline constexpr int kExpansionCapacity = 16384;    // bytes of an expanded path
inline constexpr int kOutputLineBufferChars = 132;

// Layout of the step whose attributes the forest currently has.
struct StepValues {
  int16_t attribute_count = 0;
  int16_t template_cell_base = 0;
  int32_t template_set_base = 0;
  int32_t template_chunk_base = 0;
  uint64_t step_stamp = 0;
  uint64_t step_stamp_2 = 0;
};

// The input path and its parts, all in message characters.
struct InputPath {
  char input_path[(kInputPathCapacity + 1) * 4] = {};
  int16_t input_path_len = 0;   // including the terminator text
  int16_t input_dir_len = 0;    // up to and including the last separator
  int16_t input_name_start = 0; // character position after it
  int16_t input_name_len = 0;   // name part including the terminator text
  int16_t input_base_len = 0;   // name before its last extension separator
  char input_name_text[(kInputPathCapacity + 1) * 4] = {};  // name as application text
  int32_t input_name_text_len = 0;                          // bytes
  char expanded_output_path[kExpansionCapacity + 4] = {};
  int16_t expanded_output_path_len = 0;                     // message characters
  bool output_file_fresh = false;
};

// Work buffers, sizes in characters of char_width bytes (M = max_text_length).
struct WorkBuffers {
  char* work_text = nullptr;            // M
  char* word_buffer = nullptr;          // 3 M
  char* output_text = nullptr;          // 3 M
  char* vm_str_heap = nullptr;          // 3 M
  char* text_buffer = nullptr;          // M
  char* aux_text_buffer = nullptr;      // M
  char* array_result_buffer = nullptr;  // M
  char* bulk_work_buffer = nullptr;     // M
  char* output_line_buffer = nullptr;   // 132
  int32_t str_heap_capacity = 0;        // characters: 3 M
  int32_t output_text_capacity = 0;     // bytes: char_width x 3 M
};

struct RunState {
  int32_t exit_code = 0;
  int script_fd = -1;
  int16_t script_line = 1;
  int16_t current_step = 0;
  int16_t target_step = 0;
  bool forest_dump_pending = false;
  int32_t start_value = 0;
  int32_t tree_parameter_values[4] = {};
  int16_t print_pair_a[2] = {};
  int16_t print_pair_b[2] = {};
  int32_t number_field = 0;
  uint8_t listing_on = 0, trace_on = 0, print_after = 0, print_shared = 0, generate_every_node = 0;
  uint8_t reanalysis_flags[2] = {};
  ForestHeader forest;
  StepValues step;
  InputPath input;
  WorkBuffers buffers;
  char temp_dump_path[4096] = {};
};
extern RunState run;

}  // namespace korv
