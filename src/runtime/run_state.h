// The run state that every floor reads: the current step and its layout, the
// forest's header, the input path and its parts, the output path, and the
// work buffers allocated at start-up. The command loop sets it; what only the
// command loop uses is in program/command_state.h.
#pragma once

#include <cstdint>

#include "runtime/forest_header.h"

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

// What every floor reads of the run: the step whose layout the forest has,
// the forest's header, the input path and the work buffers.
struct RunState {
  int32_t exit_code = 0;
  int16_t current_step = 0;  // the step whose attributes the forest has
  int16_t target_step = 0;   // the step being prepared or analysed
  ForestHeader forest;
  StepValues step;
  InputPath input;
  WorkBuffers buffers;
};
extern RunState run;

// Copies step s's layout values (attribute count, template bases, stamps)
// from the dictionary's step table into run.step.
void select_step_values(int16_t step);

}  // namespace korv
