// Start-up, the exit sequence and what a fatal end of the run releases. The
// command loop itself is in command_loop.cpp.
#include "program/korvexec.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "engines/analysis/matcher_store.h"
#include "engines/condition_cache.h"
#include "engines/tree_grammar/search_store.h"
#include "engines/variable_store.h"
#include "forest/record_files.h"
#include "forest/tree_store.h"
#include "program/command_loop.h"
#include "program/command_state.h"
#include "program/script_reader.h"
#include "program/temp_dump.h"
#include "runtime/app_file.h"
#include "runtime/byte_reader.h"
#include "runtime/dictionary.h"
#include "runtime/listing.h"
#include "runtime/memory.h"
#include "runtime/run_end.h"
#include "runtime/run_state.h"
#include "runtime/template_table.h"
#include "runtime/text.h"
#include "runtime/text_numbers.h"
#include "units/unit_cache.h"

namespace korv {

DictionaryCounts dictionary_counts;
CommandState command;

namespace {

[[noreturn]] void exit_now(int code) { std::exit(code); }

// True when the message text `msg` (bytes) begins at p, with `avail` bytes
// left. An empty text never begins anywhere, so a separator the application
// left empty can neither match nor stall a scan.
bool text_begins(const char* p, int64_t avail, const char* msg, int32_t msg_bytes) {
  return msg_bytes > 0 && msg_bytes <= avail && std::memcmp(p, msg, msg_bytes) == 0;
}

// The second argument becomes input_path followed by the terminator text.
// The copy stops where the terminator text begins, where the argument ends,
// or when the path would not fit; a cell is part of the argument only when
// none of its bytes is the argument's closing NUL.
bool copy_input_path(const char* argument) {
  InputPath& in = run.input;
  const int w = tables.message_char_width;
  const int32_t term_chars = message_length(MSG_TERMINATOR);
  const char* term = message_text(MSG_TERMINATOR);
  const int64_t arg_bytes = static_cast<int64_t>(std::strlen(argument));
  const int32_t room = kInputPathCapacity - term_chars;  // characters that may be copied
  int32_t copied = 0;
  int64_t pos = 0;
  while (pos + w <= arg_bytes) {
    if (text_begins(argument + pos, arg_bytes - pos, term, term_chars * w)) break;
    if (copied >= room) return false;  // longer than the path can hold
    std::memcpy(in.input_path + static_cast<int64_t>(copied) * w, argument + pos, w);
    copied += 1;
    pos += w;
  }
  if (copied == 0) return false;
  std::memcpy(in.input_path + static_cast<int64_t>(copied) * w, term,
              static_cast<size_t>(term_chars) * w);
  in.input_path_len = static_cast<int16_t>(copied + term_chars);
  return in.input_path_len <= kInputPathCapacity;
}

// The script entry of a third argument: its characters before the
// terminator text as a decimal number 1..K. More than 9 digits is refused,
// since the parser's 32-bit accumulation would wrap them onto a small entry.
bool select_script_entry(const char* argument, int64_t* offset) {
  const int16_t chars = get_message_text_length(argument);
  if (chars > 9) return false;
  int32_t n = 0;
  if (!parse_message_int(argument, static_cast<int16_t>(chars * tables.message_char_width), &n))
    return false;
  if (n < 1 || n > areas.script_entry_count || n > kMaxScriptEntries) return false;
  *offset = areas.script_entries[n];
  return true;
}

// Splits input_path into directory, name and base name (message
// characters). The base name is the name before the start of its last
// extension separator, so a separator of several characters does not leak
// into it; a name whose only separator is its first character keeps the
// whole name as base name.
void split_input_path() {
  InputPath& in = run.input;
  const int w = tables.message_char_width;
  const char* term = message_text(MSG_TERMINATOR);
  const int32_t term_bytes = message_bytes(MSG_TERMINATOR);
  const char* dir_sep = message_text(MSG_DIRECTORY_SEPARATOR);
  const int32_t dir_sep_chars = message_length(MSG_DIRECTORY_SEPARATOR);
  const char* ext_sep = message_text(MSG_EXTENSION_SEPARATOR);
  const int32_t ext_sep_chars = message_length(MSG_EXTENSION_SEPARATOR);
  const int64_t total = static_cast<int64_t>(in.input_path_len) * w;

  int32_t dir_len = 0, name_len = 0, name_start = 0;
  int32_t last_ext = -1;  // characters of the name before its last extension separator
  int32_t pos = 0;        // characters
  while (static_cast<int64_t>(pos) * w < total) {
    const char* p = in.input_path + static_cast<int64_t>(pos) * w;
    const int64_t avail = total - static_cast<int64_t>(pos) * w;
    if (text_begins(p, avail, term, term_bytes)) break;
    if (text_begins(p, avail, dir_sep, dir_sep_chars * w)) {
      dir_len += name_len + dir_sep_chars;
      pos += dir_sep_chars;
      name_start = pos;
      name_len = 0;
      last_ext = -1;
      continue;
    }
    if (text_begins(p, avail, ext_sep, ext_sep_chars * w)) {
      if (name_len > 0) last_ext = name_len;
      name_len += ext_sep_chars;
      pos += ext_sep_chars;
      continue;
    }
    name_len += 1;
    pos += 1;
  }
  in.input_dir_len = static_cast<int16_t>(dir_len);
  in.input_name_start = static_cast<int16_t>(name_start);
  in.input_base_len = static_cast<int16_t>(last_ext >= 0 ? last_ext : name_len);
  in.input_name_len = static_cast<int16_t>(name_len + message_length(MSG_TERMINATOR));
}

bool allocate_work_buffers() {
  WorkBuffers& b = run.buffers;
  const int64_t cw = tables.char_width;
  const int64_t m = tables.max_text_length;
  // The analysis driver assembles up to 2048 characters of output text
  // whatever the application's longest text is.
  const int64_t output_chars = 3 * m > 2048 ? 3 * m : 2048;
  b.output_line_buffer = static_cast<char*>(allocate_array(kOutputLineBufferChars, cw));
  b.work_text = static_cast<char*>(allocate_array(m, cw));
  b.word_buffer = static_cast<char*>(allocate_array(3 * m, cw));
  b.output_text = static_cast<char*>(allocate_array(output_chars, cw));
  b.vm_str_heap = static_cast<char*>(allocate_array(3 * m, cw));
  b.text_buffer = static_cast<char*>(allocate_array(m, cw));
  b.aux_text_buffer = static_cast<char*>(allocate_array(m, cw));
  b.array_result_buffer = static_cast<char*>(allocate_array(m, cw));
  b.bulk_work_buffer = static_cast<char*>(allocate_array(m, cw));
  b.str_heap_capacity = static_cast<int32_t>(3 * m);
  b.output_text_capacity = static_cast<int32_t>(cw * output_chars);
  return b.output_line_buffer && b.work_text && b.word_buffer && b.output_text && b.vm_str_heap &&
         b.text_buffer && b.aux_text_buffer && b.array_result_buffer && b.bulk_work_buffer;
}

void release_work_buffers() {
  WorkBuffers& b = run.buffers;
  char** order[] = {&b.bulk_work_buffer, &b.array_result_buffer, &b.aux_text_buffer,
                    &b.text_buffer,      &b.vm_str_heap,         &b.output_text,
                    &b.word_buffer,      &b.work_text,           &b.output_line_buffer};
  for (char** p : order) {
    release_memory(*p);
    *p = nullptr;
  }
}

}  // namespace

// Bases of the fixed-slot areas below the forest's working area, from the
// attribute-definition count A (the last index as stored) and the longest
// text M. Computed in 64 bits; false when a base does not fit an int32 item
// number, which would otherwise wrap into negative page numbers.
bool size_fixed_slot_areas(int64_t attribute_defs, int64_t max_text_length, int32_t* node_base,
                           int32_t* set_base, int32_t* chunk_base) {
  const int64_t w = attribute_defs * 32000;
  const int64_t x = (max_text_length / 16) * w / 2;
  const int64_t chunk = x + 256 - (x % 256);
  const int64_t node = w + 341 - (w % 341);
  const int64_t set = w + 128 - (w % 128);
  if (w < 0 || x < 0 || chunk > INT32_MAX || node > INT32_MAX || set > INT32_MAX) return false;
  *node_base = static_cast<int32_t>(node);
  *set_base = static_cast<int32_t>(set);
  *chunk_base = static_cast<int32_t>(chunk);
  return true;
}

void release_run_resources() {
  remove_temp_dump();
  if (command.script_fd >= 0) close(command.script_fd);
  command.script_fd = -1;
  if (areas.app_file_fd >= 0) close(areas.app_file_fd);
  areas.app_file_fd = -1;
  free_unit_caches();
  free_template_table();
  free_dictionary();
  free_tree_store();
}

[[noreturn]] void run_exit_sequence() {
  report_elapsed_time();
  close_record_files(5);
  free_listing_title();
  release_work_buffers();
  exit_now(run.exit_code);
}

// What abort_run releases before it exits: every store, cache and table, and
// the external files (the output record file gets its end marker).
void release_for_abort() {
  remove_temp_dump();
  free_unit_caches();
  free_tree_store();
  free_template_table();
  free_dictionary();
  free_variable_store();
  free_matcher_store_pages();
  free_search_store_blocks();
  close_record_files(5);
  free_listing_title();
}

void install_run_hooks() {
  run_release_hook = release_for_abort;
  forget_condition_row = clear_condition_cache_row;
}

void korvexec_main(int argc, char** argv) {
  install_run_hooks();
  if (argc < 3 || argv == nullptr || argv[0] == nullptr) exit_now(-1);
  const char first_char = argv[0][0];

  areas.app_file_fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (areas.app_file_fd < 0) exit_now(-1);
  uint8_t header[kApplicationHeaderSize];
  if (!read_file_exact(areas.app_file_fd, 0, header, kApplicationHeaderSize)) exit_now(-1);
  if (header[0] != 'F' || !decode_application_header(header, &areas)) exit_now(-1);
  int64_t script_offset = areas.default_script_offset;

  // The program's directory holds tmp/, where the forest waits between two
  // tree-grammar steps.
  const char* slash = std::strrchr(argv[0] + 1, '/');
  if (slash == nullptr) exit_now(-1);
  const size_t dir_len = static_cast<size_t>(slash - argv[0]);
  if (!set_temp_dump_directory(argv[0], static_cast<int64_t>(dir_len))) exit_now(-1);

  int16_t title_len = 0;
  if (load_application_tables(argv[1], tables.title_text, &title_len) != 1) exit_now(-1);
  tables.title_text_len = title_len;
  if (first_char != '/') {
    print_message(MSG_NOT_ABSOLUTE);
    exit_now(-1);
  }

  run.exit_code = 0;
  run.input = InputPath{};
  reset_record_files();

  if (!copy_input_path(argv[2])) {
    print_message(MSG_BAD_ARGUMENT);
    print_message(MSG_BAD_ARGUMENT_2);
    exit_now(-1);
  }
  if (argc >= 4) {
    if (!select_script_entry(argv[3], &script_offset)) script_offset = 0;
  }
  if (script_offset == 0) {
    print_message(MSG_BAD_ARGUMENT);
    print_message(MSG_BAD_ARGUMENT_2);
    exit_now(-1);
  }

  split_input_path();
  if (run.input.input_name_len <= message_length(MSG_TERMINATOR)) {
    print_message(MSG_INPUT_FILE);
    run.exit_code = -1;
    release_run_resources();
    run_exit_sequence();
  }
  // The name part as application text, for listings and rule code.
  run.input.input_name_text_len = convert_message_to_app_text(
      run.input.input_path + static_cast<int64_t>(run.input.input_name_start) *
                                 tables.message_char_width,
      run.input.input_name_text);
  if (expand_output_path(message_text(MSG_OUTPUT_TEMPLATE),
                         static_cast<int16_t>(message_length(MSG_OUTPUT_TEMPLATE))) != 1) {
    run.input.expanded_output_path_len = 0;
  }

  if (!allocate_work_buffers()) {
    print_message(MSG_NO_MEMORY);
    run.exit_code = -1;
    release_run_resources();
    run_exit_sequence();
  }
  command.forest_dump_pending = false;

  if (init_tree_store() < 0) {
    print_message(MSG_NO_TREE_STORE);
    run.exit_code = -1;
    release_run_resources();
    run_exit_sequence();
  }
  if (load_dictionary(&dictionary_counts) != 0 || dictionary_counts.step_count <= 0) {
    print_message(MSG_NO_DICTIONARY);
    run.exit_code = -1;
    release_run_resources();
    run_exit_sequence();
  }
  int32_t node_base = 0, set_base = 0, chunk_base = 0;
  if (!size_fixed_slot_areas(dictionary_counts.attribute_def_count, tables.max_text_length,
                             &node_base, &set_base, &chunk_base)) {
    print_message(MSG_NO_TREE_STORE);
    run.exit_code = -1;
    release_run_resources();
    run_exit_sequence();
  }
  tree_state.node_area_base = node_base;
  tree_state.set_area_base = set_base;
  tree_state.chunk_area_base = chunk_base;
  run.forest.base_tops[0] = node_base;
  run.forest.base_tops[1] = set_base;
  run.forest.base_tops[2] = chunk_base;
  run.forest.base_tops[3] = 0;
  run.current_step = 0;

  if (load_template_table(&dictionary_counts) != 0) {
    run.exit_code = -1;
    release_run_resources();
    run_exit_sequence();
  }

  command.script_fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (command.script_fd < 0 || lseek(command.script_fd, script_offset, SEEK_SET) < 0) {
    print_message(MSG_SCRIPT_NOT_OPENED);
    run.exit_code = -1;
    release_run_resources();
    run_exit_sequence();
  }
  command.script_line = 1;
  for (SequenceSpan& span : run.forest.sequence_table) span = SequenceSpan{};
  reset_script_reader();

  run.exit_code = run_command_loop();
  release_run_resources();
  run_exit_sequence();
}

}  // namespace korv
