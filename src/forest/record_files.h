// External record and text files served to running rule code: an input
// record file, an input text file, an output record file and an output text
// file. Rule code names a request, a template row and a column (an
// attribute of the current step); the data moves between the file and that
// row of the template table. A file is opened by the first request that
// needs it, from the path a file command of the script gave or else from its
// default message, and stays open until the command loop closes it or the
// run ends.
//
// Records (little-endian), N = the current step's attribute count, tagged
// with run.target_step:
//   int16 tag; N sets of 32 bytes (attributes 0 ... N-1); N strings.
// A string of the input record file is {int16 length; bytes}, one of the
// output record file {int32 length; bytes}. Every closing of the output
// record file ends it with the two bytes FF FF.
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

// Request types of serve_record_file_request.
enum RecordFileRequest : int {
  REQUEST_READ_RECORD = 1,    // next input record into the row
  REQUEST_READ_TEXT = 2,      // one read of the input text file into a cell
  REQUEST_APPEND_RECORD = 3,  // the row as a record of the output record file
  REQUEST_APPEND_TEXT = 4,    // a cell's text onto the output text file
  REQUEST_READ_LINE = 5,      // one line of the input text file into a cell
};

// Messages of the external files, and the default paths.
inline constexpr int16_t MSG_RECORD_INPUT_DEFAULT = 14;
inline constexpr int16_t MSG_RECORD_OUTPUT_DEFAULT = 15;
inline constexpr int16_t MSG_TEXT_INPUT_DEFAULT = 43;
inline constexpr int16_t MSG_TEXT_OUTPUT_DEFAULT = 44;
inline constexpr int16_t MSG_RECORD_NOT_OF_STEP = 63;     // another step's record, or no record
inline constexpr int16_t MSG_EXTERNAL_TEXT_TOO_LONG = 176;

inline constexpr int kRecordReadAhead = 4096;

// One external file: closed (fd -1, both flags clear), open, or failed. A
// failed file is not tried again until it is closed.
struct ExternalFile {
  int fd = -1;
  uint8_t open = 0;
  uint8_t failed = 0;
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

  // By closing type - 1: input record, input text, output record, output text.
  ExternalFile files[4];
  // Read-ahead of the input record file (only record requests read it).
  uint8_t read_ahead[kRecordReadAhead] = {};
  int32_t read_ahead_fill = 0;
  int32_t read_ahead_pos = 0;
  bool closing_all = false;  // inside close_record_files(5): the run is ending
  // Mode word of the output text file command: 1 replace, 0 add. A path from
  // the default message always adds.
  uint8_t text_output_replace = 0;
};
extern RecordFileState record_files;

// Serves one request of rule code (types above; any other type does
// nothing) on template row `row` (1 or more; rows below 1 are no template
// and the request does nothing) and, for the text requests, attribute
// `column` of the current step (outside 0 ... N-1: nothing).
// - A record read from a file that cannot be used empties the row. A record
//   of another step, or none (the end marker, the end of the file): message
//   63, the row is kept and the file is closed as failed. A record cut short:
//   message 63, the file fails and the row is emptied. The node numbers of
//   reference attributes are not this run's and are read as none.
// - A text longer than the work text (a record string over max_text_length
//   bytes, a text read or a line of max_text_length bytes): message 176 and
//   abort_run(-1).
// - An output file that cannot be opened swallows the writes. A write that
//   fails loses the file's output: the run ends through abort_run(-1).
void serve_record_file_request(int type, int16_t row, int16_t column);

// Closes external files: 1 the input record file, 2 the input text file,
// 3 the output record file, 4 the output text file, 5 all of them. The open
// and failed flags of each file named are cleared; an open output record
// file gets its end marker first. When the end marker cannot be written,
// the output is lost: inside close_record_files(5) (the run is ending) the
// exit status becomes -1, otherwise the run ends through abort_run(-1).
void close_record_files(int which);

// Back to the start-up state; open descriptors are closed without an end
// marker.
void reset_record_files();

}  // namespace korv
