#include "program/command_loop.h"

#include <cstring>

#include "engines/analysis/driver.h"
#include "engines/condition_cache.h"
#include "engines/generation/driver.h"
#include "engines/tree_grammar/driver.h"
#include "engines/tree_grammar/search_store.h"
#include "engines/tree_grammar/trace.h"
#include "forest/forest_dump.h"
#include "forest/key_dump.h"
#include "forest/printers.h"
#include "forest/record_files.h"
#include "forest/relayout.h"
#include "program/command_state.h"
#include "program/script_reader.h"
#include "program/temp_dump.h"
#include "runtime/app_file.h"
#include "runtime/listing.h"
#include "runtime/run_state.h"
#include "runtime/text_numbers.h"
#include "units/dictionary_units.h"
#include "units/tree_grammar_unit.h"

namespace korv {
namespace {

// What a command's action reports to the loop.
enum CommandResult {
  COMMAND_DONE,      // go on with the next command
  COMMAND_FAILED,    // end the run with exit_code (already set)
  COMMAND_SCRIPT_END // the end marker met inside the command's fields
};

struct CText {
  char text[kScriptCTextBytes] = {};
  int16_t len = 0;
};

// Field storage of the commands. The keyword has its own buffer; every F
// field goes into one shared buffer; each command keeps its own C fields.
struct CommandFields {
  CText keyword;
  char f_text[kScriptFTextBytes] = {};
  int16_t f_len = 0;
  char dump_path[kExpansionCapacity + 4] = {};
  int16_t dump_path_len = 0;
  CText analyse[4];
  CText transform[10];
  CText reanalysis[3];
  CText save_step;
  CText generate[3];
  CText save_keys_form;
  CText load_keys_mode;
  CText text_output_mode;
  char heading[kListingLineSize] = {};
  int16_t heading_len = 0;
};
CommandFields fields;

bool is_keyword(const CText& word, int keyword) {
  return word.len == keyword_length(keyword) &&
         std::memcmp(word.text, keyword_text(keyword), static_cast<size_t>(word.len)) == 0;
}

CommandResult fail(int16_t message) {
  if (message >= 0) print_message(message);
  run.exit_code = -1;
  return COMMAND_FAILED;
}

CommandResult fail_with_line(int16_t message) {
  print_message_with_number(message, command.script_line);
  run.exit_code = -1;
  return COMMAND_FAILED;
}

// Reads a command's fields. A read error reports the command's message with
// the script line. The end marker in place of one of the command's C fields
// ends the script: the command is not run, since its other fields would
// still hold what an earlier command left there.
bool read_fields(int16_t n, ScriptField* list, const char* types, int16_t error_message,
                 CommandResult* result) {
  const int16_t status = read_script_fields(n, list, types);
  if (status > 0) return true;
  if (status == 0) {
    *result = COMMAND_SCRIPT_END;
  } else {
    *result = fail_with_line(error_message);
  }
  return false;
}

ScriptField c_field(CText* c) { return ScriptField::c(c->text, &c->len); }
ScriptField f_field() { return ScriptField::f(fields.f_text, &fields.f_len); }

// Opens the listing for a command with the heading (16, item), the command's
// first unit name as subtitle, the run's title and the input name.
void open_command_listing(int16_t item, const CText& subtitle) {
  read_text_entry(TEXT_GROUP_HEADINGS, item, fields.heading, sizeof(fields.heading),
                  &fields.heading_len);
  open_listing_with_line(fields.heading, fields.heading_len, subtitle.text, subtitle.len,
                         tables.title_text, tables.title_text_len,
                         run.input.input_path +
                             static_cast<int64_t>(run.input.input_name_start) *
                                 tables.message_char_width);
}

// The heading of the command that runs, for the labelled lines that it and
// its engine write while the listing is closed (labelled_line_opener).
struct CommandHeading {
  int16_t item = 0;
  const CText* subtitle = nullptr;
};
CommandHeading command_heading;

void open_command_heading_listing() {
  if (command_heading.subtitle != nullptr) {
    open_command_listing(command_heading.item, *command_heading.subtitle);
  }
}

// From here on until the command ends, a labelled line opens the listing
// with this heading when the command does not list.
void set_command_heading(int16_t item, const CText* subtitle) {
  command_heading = {item, subtitle};
  labelled_line_opener = open_command_heading_listing;
}

// A labelled line about a step or unit that was not found.
void list_missing(int16_t label, const char* data, int16_t len) {
  list_labelled_text(TEXT_GROUP_LABELS, label, data, len);
}

// Relayouts the forest from the current step into `step` with `trees`
// trees; a forest that does not hold together ends the run.
bool relayout_into(int16_t step, int32_t trees, CommandResult* result) {
  const int32_t status = relayout_forest(run.current_step, step, trees, 1);
  if (status == RELAYOUT_OK) return true;
  *result = fail(status == RELAYOUT_BAD_TREE_COUNT ? MSG_BAD_TREE_COUNT : MSG_NO_TREE_LOADED);
  return false;
}

// The result listing of a step whose print-after flag is set: the forest
// printed under the heading (16, item); mode 1 adds the key section.
void print_step_result(int16_t heading_item, const CText& subtitle, uint8_t mode) {
  open_command_listing(heading_item, subtitle);
  printers.forest_print_mode = mode;
  set_forest_print_options(command.print_after, command.print_shared);
  call_result_hook(run.current_step, command.print_pair_a, command.print_pair_b, &run.forest);
  printers.forest_print_mode = 0;
  close_listing();
}

// --- File-path commands ------------------------------------------------------

CommandResult expand_into(char* path, int16_t* len, uint8_t flag, int16_t error_message) {
  if (expand_file_name(path, len, flag) != 1) return fail_with_line(error_message);
  return COMMAND_DONE;
}

// The four file-path commands: the file is closed before its new path is
// read; the output text file's path is preceded by its mode word.
struct FilePathCommand {
  int close_which;     // close_record_files argument
  char* path;
  int16_t* path_len;
  uint8_t expand_flag;  // 0: under the default directory; 1: input-relative
  int slot;             // record_file_path_set entry
  bool has_mode_word;
};

CommandResult run_file_path_command(const FilePathCommand& c) {
  close_record_files(c.close_which);
  CommandResult r = COMMAND_DONE;
  ScriptField with_mode[] = {c_field(&fields.text_output_mode), f_field()};
  ScriptField path_only[] = {f_field()};
  if (c.has_mode_word) {
    if (!read_fields(2, with_mode, "CF", MSG_BAD_FILE_COMMAND, &r)) return r;
    if (parse_output_mode() != 0) return fail_with_line(MSG_BAD_FILE_COMMAND);
  } else if (!read_fields(1, path_only, "F", MSG_BAD_FILE_COMMAND, &r)) {
    return r;
  }
  r = expand_into(c.path, c.path_len, c.expand_flag, MSG_BAD_FILE_COMMAND);
  if (r == COMMAND_DONE) record_files.record_file_path_set[c.slot] = 1;
  return r;
}

CommandResult command_record_output() {
  return run_file_path_command({3, record_files.record_output_path,
                                &record_files.record_output_path_len, 0, RECORD_OUTPUT_FILE,
                                false});
}

CommandResult command_record_input() {
  return run_file_path_command({1, record_files.record_input_path,
                                &record_files.record_input_path_len, 0, RECORD_INPUT_FILE, false});
}

CommandResult command_text_output() {
  return run_file_path_command({4, record_files.text_output_path,
                                &record_files.text_output_path_len, 1, TEXT_OUTPUT_FILE, true});
}

CommandResult command_text_input() {
  return run_file_path_command({2, record_files.text_input_path,
                                &record_files.text_input_path_len, 1, TEXT_INPUT_FILE, false});
}

CommandResult command_output_path() {
  CommandResult r = COMMAND_DONE;
  ScriptField list[] = {f_field()};
  if (!read_fields(1, list, "F", MSG_BAD_OUTPUT_PATH_FIELD, &r)) return r;
  if (expand_output_path(fields.f_text, fields.f_len) != 1)
    return fail_with_line(MSG_BAD_OUTPUT_PATH_FIELD);
  run.input.output_file_fresh = true;
  return COMMAND_DONE;
}

// --- Forest commands -----------------------------------------------------------
//
// Each command reads and checks its fields (a bad field ends the run with the
// command's read-error message and the script line), selects its step and
// hands the work to its engine or to the forest's loaders and dumps.

CommandResult command_analyse() {
  CommandResult r = COMMAND_DONE;
  ScriptField list[] = {c_field(&fields.analyse[0]), c_field(&fields.analyse[1]),
                        c_field(&fields.analyse[2]), c_field(&fields.analyse[3]),
                        ScriptField::b(&command.listing_on), ScriptField::b(&command.trace_on),
                        ScriptField::b(&command.print_after), ScriptField::b(&command.print_shared)};
  if (!read_fields(8, list, "CCCCBBBB", MSG_BAD_ANALYSIS_FIELDS, &r)) return r;
  set_command_heading(HEADING_ANALYSE, &fields.analyse[0]);
  if (command.listing_on) open_command_listing(HEADING_ANALYSE, fields.analyse[0]);
  const CText& step_name = fields.analyse[3];
  const int16_t step = find_step_by_name(step_name.text, step_name.len);
  if (step <= 0) {
    list_missing(LABEL_STEP_NOT_FOUND, step_name.text, step_name.len);
    return fail(MSG_ANALYSIS_STEP_NOT_FOUND);
  }
  run.current_step = step;
  select_step_values(step);
  run.forest.sequence_count = 1;
  const CText* c = fields.analyse;
  const int status = run_analysis_step(c[0].text, c[0].len, c[1].text, c[1].len, c[2].text,
                                       c[2].len, step, command.listing_on, command.trace_on);
  if (status <= 0) return fail(MSG_ANALYSIS_FAILED);
  close_listing();
  if (command.print_after) {
    command.print_pair_a[0] = command.print_pair_a[1] = 0;
    command.print_pair_b[0] = command.print_pair_b[1] = 0;
    print_step_result(HEADING_ANALYSE_PRINT, c[0], 0);
  }
  return COMMAND_DONE;
}

CommandResult command_load_forest() {
  CommandResult r = COMMAND_DONE;
  ScriptField list[] = {f_field()};
  if (!read_fields(1, list, "F", MSG_BAD_LOAD_FIELDS, &r)) return r;
  r = expand_into(fields.dump_path, &fields.dump_path_len, 1, MSG_BAD_LOAD_FIELDS);
  if (r != COMMAND_DONE) return r;
  load_forest_text(&run.current_step, fields.dump_path, &dictionary_counts);
  if (run.current_step < 0) {
    run.exit_code = run.current_step;
    return COMMAND_FAILED;
  }
  if (run.forest.sequence_count == 0) return fail(MSG_NO_TREE_LOADED);
  return COMMAND_DONE;
}

// Runs the grammar of the loaded unit from the start entry found: the
// search store, the trace context, the re-analysis units and the condition
// cache are set up around the step and taken down after it. A start entry
// whose value names no control entry (0 or negative) runs nothing; the
// forest stays relaid (the closing steps report a negative value).
CommandResult run_grammar(int16_t step, const UnitInfo& info) {
  if (init_search_store() <= 0) return fail(MSG_NO_SEARCH_STORE);
  set_tree_trace_context(step, command.print_pair_a, command.print_pair_b,
                         info.last_index[GRAMMAR_ENTRY_LABELS],
                         info.last_index[GRAMMAR_PARAMETER_NAMES], command.tree_parameter_values,
                         command.listing_on, command.trace_on);
  char names[3][256] = {};
  int16_t lengths[3] = {};
  for (int i = 0; i < 3; ++i) {
    const CText& unit = fields.reanalysis[i];
    lengths[i] = unit.len < 0 ? 0 : unit.len > 255 ? 255 : unit.len;
    std::memcpy(names[i], unit.text, static_cast<size_t>(lengths[i]));
  }
  load_reanalysis_units(names, lengths, step, command.reanalysis_flags);
  if (command.start_value >= 1) {
    run_tree_grammar_step(&command.start_value);
    command.forest_dump_pending = true;
  }
  release_reanalysis_units();
  free_search_store_blocks();
  return COMMAND_DONE;
}

// Loads the step's tree-grammar unit and tree dictionary, finds its
// parameters and start entry and runs the grammar. COMMAND_DONE goes on to
// the closing steps, also when a unit or the start entry is missing (message
// 110); a loader's negative status ends the run.
CommandResult run_transform_units(CText* c, int16_t step) {
  int16_t status = 0;
  UnitInfo grammar_info;
  load_tree_grammar(c[0].text, c[0].len, step, &status, &grammar_info);
  if (status <= 0) {
    list_missing(LABEL_GRAMMAR_MISSING, c[0].text, c[0].len);
    print_message(MSG_UNIT_MISSING);
    return status < 0 ? fail(-1) : COMMAND_DONE;
  }
  UnitInfo dictionary_info;
  load_tree_dictionary(c[1].text, c[1].len, step, &status, &dictionary_info);
  if (status < 0 || (status == 0 && c[1].len != 0)) {
    list_missing(LABEL_TREE_DICTIONARY_MISSING, c[1].text, c[1].len);
    print_message(MSG_UNIT_MISSING);
    return status < 0 ? fail(-1) : COMMAND_DONE;
  }
  // The four named parameters: C7, C8, C9, C10; the last equal entry wins.
  const CText* parameters[4] = {&c[6], &c[7], &c[8], &c[9]};
  for (int i = 0; i < 4; ++i) {
    if (parameters[i]->len == 0) continue;
    const int32_t p = find_grammar_parameter(parameters[i]->text, parameters[i]->len);
    if (const GrammarNamedValue* v = tree_grammar_unit.parameter_names.at(p); p > 0 && v)
      command.tree_parameter_values[i] = v->value;
  }
  const int32_t entry = c[3].len != 0 ? find_grammar_start_entry(c[3].text, c[3].len) : 0;
  const GrammarNamedValue* start = tree_grammar_unit.start_entries.at(entry);
  if (entry <= 0 || start == nullptr) {
    list_missing(LABEL_START_ENTRY_MISSING, c[3].text, c[3].len);
    print_message(MSG_UNIT_MISSING);
    return COMMAND_DONE;
  }
  command.start_value = start->value;
  // A unit whose condition cache cannot hold its network's conditions would
  // lose every match that needs one: it counts as missing.
  if (!start_condition_cache(grammar_info)) {
    list_missing(LABEL_GRAMMAR_MISSING, c[0].text, c[0].len);
    print_message(MSG_UNIT_MISSING);
    return COMMAND_DONE;
  }
  return run_grammar(step, grammar_info);
}

CommandResult command_transform() {
  CommandResult r = COMMAND_DONE;
  CText* c = fields.transform;
  ScriptField first[] = {c_field(&c[0]),     c_field(&c[1]),
                         c_field(&c[2]),     c_field(&c[3]),
                         c_field(&c[4]),     c_field(&c[5]),
                         ScriptField::l(&command.number_field),
                         ScriptField::b(&command.listing_on),
                         c_field(&c[6]),     c_field(&c[7]),
                         ScriptField::b(&command.trace_on),
                         c_field(&c[8]),     c_field(&c[9]),
                         ScriptField::b(&command.print_after),
                         ScriptField::b(&command.print_shared)};
  if (!read_fields(15, first, "CCCCCCLBCCBCCBB", MSG_BAD_TRANSFORM_FIELDS, &r)) return r;
  set_command_heading(HEADING_TRANSFORM, &c[0]);
  if (command.listing_on) open_command_listing(HEADING_TRANSFORM, c[0]);
  if (command.number_field < 1 || command.number_field > kMaxTrees) {
    list_missing(LABEL_BAD_TREE_COUNT, nullptr, 0);
    return fail(MSG_BAD_TREE_COUNT);
  }
  const int16_t step = find_step_by_name(c[2].text, c[2].len);
  if (step <= 0) {
    list_missing(LABEL_STEP_NOT_FOUND, c[2].text, c[2].len);
    return fail(MSG_TRANSFORM_STEP_NOT_FOUND);
  }
  run.target_step = step;
  ScriptField second[] = {c_field(&fields.reanalysis[0]), c_field(&fields.reanalysis[1]),
                          c_field(&fields.reanalysis[2]), ScriptField::b(&command.reanalysis_flags[0]),
                          ScriptField::b(&command.reanalysis_flags[1])};
  if (!read_fields(5, second, "CCCBB", MSG_BAD_ANALYSIS_FIELDS, &r)) return r;
  if (!command.listing_on) command.reanalysis_flags[0] = 0;
  if (!relayout_into(step, command.number_field, &r)) return r;
  command.print_pair_a[0] = c[4].len;
  command.print_pair_b[0] = c[5].len;
  resolve_print_attributes(c[4].text, c[5].text, step, command.print_pair_a, command.print_pair_b);
  select_step_values(step);
  if (!command.listing_on) command.trace_on = 0;
  for (int32_t& v : command.tree_parameter_values) v = 0;
  // After a step whose grammar ran, the forest is compacted: only what its
  // dump holds survives. A compaction that fails ends the run.
  if (command.forest_dump_pending) {
    int16_t reloaded = step;
    if (compact_forest_through_temp_dump(&reloaded, &dictionary_counts) != 1) return fail(-1);
    command.forest_dump_pending = false;
  }
  const CommandResult unit_result = run_transform_units(c, step);
  if (unit_result != COMMAND_DONE) return unit_result;
  // Closing steps, also after a unit or start entry that was not found. The
  // listing is closed even when only a labelled line opened it, so that the
  // result listing gets its own heading.
  close_listing();
  if (command.start_value < 0) print_message(MSG_NEGATIVE_START_ENTRY);
  run.current_step = step;
  if (command.print_after) print_step_result(HEADING_TRANSFORM_PRINT, c[0], 1);
  return COMMAND_DONE;
}

CommandResult command_save_forest() {
  CommandResult r = COMMAND_DONE;
  ScriptField list[] = {f_field(), c_field(&fields.save_step)};
  if (!read_fields(2, list, "FC", MSG_BAD_SAVE_FIELDS, &r)) return r;
  r = expand_into(fields.dump_path, &fields.dump_path_len, 1, MSG_BAD_SAVE_FIELDS);
  if (r != COMMAND_DONE) return r;
  const int16_t step = find_step_by_name(fields.save_step.text, fields.save_step.len);
  if (step <= 0) return fail_with_line(MSG_BAD_SAVE_FIELDS);
  run.target_step = step;
  // Into the step the forest is in, the forest is compacted where it lies
  // and the dump takes the compaction's numbering.
  ForestNumbering compacted;
  if (step == run.current_step) {
    const int32_t status = compact_forest_in_step(step, &compacted);
    if (status != RELAYOUT_OK)
      return fail(status == RELAYOUT_BAD_TREE_COUNT ? MSG_BAD_TREE_COUNT : MSG_NO_TREE_LOADED);
  } else if (!relayout_into(step, run.forest.sequence_count, &r)) {
    return r;
  }
  command.print_pair_a[0] = command.print_pair_a[1] = 0;
  command.print_pair_b[0] = command.print_pair_b[1] = 0;
  select_step_values(step);
  run.current_step = step;
  // A dump that could not be written whole has printed its message.
  const int32_t written = compacted.compacted ? dump_compacted_forest_text(step, fields.dump_path, compacted)
                                              : dump_forest_text(step, fields.dump_path);
  if (written != 1) return fail(-1);
  return COMMAND_DONE;
}

CommandResult command_save_keys() {
  CommandResult r = COMMAND_DONE;
  ScriptField list[] = {c_field(&fields.save_keys_form), f_field()};
  if (!read_fields(2, list, "CF", MSG_BAD_SAVE_KEYS_FIELDS, &r)) return r;
  const bool binary = is_keyword(fields.save_keys_form, KW_BINARY);
  if (!binary && fields.save_keys_form.len != 0) return fail_with_line(MSG_BAD_SAVE_KEYS_FIELDS);
  r = expand_into(fields.dump_path, &fields.dump_path_len, 0, MSG_BAD_SAVE_KEYS_FIELDS);
  if (r != COMMAND_DONE) return r;
  if (dump_key_table_text(run.current_step, fields.dump_path, binary ? 1 : 0) != KEY_DUMP_OK)
    return fail(-1);
  return COMMAND_DONE;
}

CommandResult command_load_keys() {
  CommandResult r = COMMAND_DONE;
  ScriptField list[] = {c_field(&fields.load_keys_mode), f_field()};
  if (!read_fields(2, list, "CF", MSG_BAD_LOAD_KEYS_FIELDS, &r)) return r;
  r = expand_into(fields.dump_path, &fields.dump_path_len, 0, MSG_BAD_LOAD_KEYS_FIELDS);
  if (r != COMMAND_DONE) return r;
  load_key_table_text(&run.current_step, fields.dump_path, &dictionary_counts,
                      fields.load_keys_mode.text, fields.load_keys_mode.len);
  if (run.current_step < 0) {
    run.exit_code = run.current_step;
    return COMMAND_FAILED;
  }
  return COMMAND_DONE;
}

CommandResult command_generate() {
  CommandResult r = COMMAND_DONE;
  CText* c = fields.generate;
  ScriptField list[] = {c_field(&c[0]),
                        c_field(&c[1]),
                        c_field(&c[2]),
                        ScriptField::l(&command.number_field),
                        ScriptField::b(&command.generate_every_node),
                        ScriptField::b(&command.listing_on),
                        ScriptField::b(&command.trace_on)};
  if (!read_fields(7, list, "CCCLBBB", MSG_BAD_GENERATE_FIELDS, &r)) return r;
  set_command_heading(HEADING_GENERATE, &c[0]);
  if (command.listing_on) open_command_listing(HEADING_GENERATE, c[0]);
  const int16_t step = find_step_by_name(c[2].text, c[2].len);
  if (step <= 0) {
    list_missing(LABEL_STEP_NOT_FOUND, c[2].text, c[2].len);
    return fail(MSG_GENERATE_STEP_NOT_FOUND);
  }
  run.target_step = step;
  if (!relayout_into(step, run.forest.sequence_count, &r)) return r;
  select_step_values(step);
  run.current_step = step;
  if (command.number_field < 1 || command.number_field > run.forest.sequence_count)
    return fail(MSG_BAD_TREE_NUMBER);
  const int16_t status =
      run_generation_step(c[0].text, c[0].len, c[1].text, c[1].len, step, command.number_field,
                          command.generate_every_node, command.listing_on, command.trace_on);
  close_listing();
  if (status < 0) return fail(MSG_GENERATION_FAILED);
  return COMMAND_DONE;
}

// --- Dispatch ------------------------------------------------------------------

using Command = CommandResult (*)();
struct CommandEntry {
  int keyword;
  Command action;
  bool opens_phase_2;
};

// The phase tables, in the order the keyword is tested against them, so
// that when two command words share a text the earlier entry wins.
constexpr CommandEntry kPhase1[] = {
    {KW_CMD_RECORD_OUTPUT, command_record_output, false},
    {KW_CMD_RECORD_INPUT, command_record_input, false},
    {KW_CMD_TEXT_OUTPUT, command_text_output, false},
    {KW_CMD_TEXT_INPUT, command_text_input, false},
    {KW_CMD_ANALYSE, command_analyse, true},
    {KW_CMD_LOAD_FOREST, command_load_forest, true},
};
constexpr CommandEntry kPhase2[] = {
    {KW_CMD_TRANSFORM, command_transform, false},
    {KW_CMD_SAVE_FOREST, command_save_forest, false},
    {KW_CMD_LOAD_FOREST, command_load_forest, false},
    {KW_CMD_OUTPUT_PATH, command_output_path, false},
    {KW_CMD_RECORD_OUTPUT, command_record_output, false},
    {KW_CMD_RECORD_INPUT, command_record_input, false},
    {KW_CMD_TEXT_OUTPUT, command_text_output, false},
    {KW_CMD_TEXT_INPUT, command_text_input, false},
    {KW_CMD_SAVE_KEYS, command_save_keys, false},
    {KW_CMD_LOAD_KEYS, command_load_keys, false},
    {KW_CMD_GENERATE, command_generate, false},
};

template <size_t N>
const CommandEntry* find_command(const CommandEntry (&table)[N], const CText& word) {
  for (const CommandEntry& entry : table) {
    if (is_keyword(word, entry.keyword)) return &entry;
  }
  return nullptr;
}

}  // namespace

int32_t run_command_loop() {
  bool phase_2 = false;
  for (;;) {
    ScriptField keyword[] = {c_field(&fields.keyword)};
    const int16_t status = read_script_fields(1, keyword, "C");
    if (status == 0) return 0;
    if (status < 0) {
      // In phase 2 the script text may simply end between commands; inside
      // a keyword field, or after a failed read, it is an error.
      if (phase_2 && !script_reader.script_field_started && !script_reader.script_read_error)
        return 0;
      print_message_with_number(MSG_BAD_KEYWORD, command.script_line);
      return -1;
    }
    const CommandEntry* entry =
        phase_2 ? find_command(kPhase2, fields.keyword) : find_command(kPhase1, fields.keyword);
    if (entry == nullptr) {
      print_message_with_number(MSG_BAD_KEYWORD, command.script_line);
      return -1;
    }
    const CommandResult result = entry->action();
    // A listing that a command opened only for a labelled line is closed
    // with the command, so the next command's listing gets its own heading.
    labelled_line_opener = nullptr;
    command_heading = CommandHeading{};
    close_listing();
    if (result == COMMAND_SCRIPT_END) return 0;
    if (result == COMMAND_FAILED) return run.exit_code != 0 ? run.exit_code : -1;
    if (entry->opens_phase_2) phase_2 = true;
  }
}

}  // namespace korv
