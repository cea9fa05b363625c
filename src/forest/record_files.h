// External record and text files served to running rule code: their paths,
// set by the file commands of the script, and their closing.
#pragma once

#include <cstdint>

#include "runtime/run_state.h"

namespace korv {

// record_file_path_set entries, in order.
enum RecordFileSlot : int {
  TEXT_OUTPUT_FILE = 0,
  TEXT_INPUT_FILE = 1,
  RECORD_OUTPUT_FILE = 2,
  RECORD_INPUT_FILE = 3,
};

struct RecordFileState {
  char text_output_path[kExpansionCapacity + 4] = {};
  int16_t text_output_path_len = 0;
  char text_input_path[kExpansionCapacity + 4] = {};
  int16_t text_input_path_len = 0;
  char record_output_path[kExpansionCapacity + 4] = {};
  int16_t record_output_path_len = 0;
  char record_input_path[kExpansionCapacity + 4] = {};
  int16_t record_input_path_len = 0;
  uint8_t record_file_path_set[4] = {};
};
extern RecordFileState record_files;

// Closes external files: 1 the input record file, 2 the input text file,
// 3 the output record file, 4 the output text file, 5 all of them.
void close_record_files(int which);

// Back to the start-up state.
void reset_record_files();

}  // namespace korv
