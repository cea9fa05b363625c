// The two rules kinds of compiled unit: generation rules (read by the
// generation engine) and analysis rules (read by the analysis engine). Both
// have the same eleven tables and differ only in their area, in the record
// of table 4 (the edit records) and in the engine that reads them.
//
// The current unit of each kind is published in `rules_units` as typed,
// bounded views of its tables, valid until the unit's cache slot is reused
// or the kind's cache is released; the interpreter reads its code through
// the kind's code readers (CodeOps slots 0-3).
#pragma once

#include <cstdint>

#include "interpreter/interpreter.h"
#include "runtime/text.h"
#include "units/unit_cache.h"
#include "units/unit_records.h"

namespace korv {

// Table numbers of both rules kinds (the order of the directory's ranges).
enum RulesTable : int {
  RULES_SELECTORS = 0,       // RuleSelector
  RULES_SORTED_SETS = 1,     // SortedSetEntry
  RULES_RULE_LIST = 2,       // int16 rule-chain positions
  RULES_RULES = 3,           // GenerationRule / AnalysisRule
  RULES_EDITS = 4,           // EditRecord / AnalysisEditRecord
  RULES_RULE_NAMES = 5,      // RuleNameEntry (trace only)
  RULES_CONDITION_CODE = 6,  // int32 code array 1
  RULES_ACTION_CODE = 7,     // int32 code array 2
  RULES_CONSTANT_CELLS = 8,  // ValueCell
  RULES_STRING_ROWS = 9,     // StringConstantRow
  RULES_NAME_POOL = 10,      // bytes of the rule names (whole blocks)
  kRulesTableCount = 11,
};

// Records of the tables (decoded field by field from the file).
struct RuleSelector {
  int16_t variable = 0;  // a frame variable of the engine
  int16_t mask = 0;      // set_constants index of the mask
  int16_t shift = 0;     // 0: none
  int16_t lo = 0;        // range of the sorted set table
  int16_t hi = 0;
  int16_t kind = 0;
};

struct GenerationRule {
  int32_t condition_pc = 0;  // 0 or less: no condition
  int32_t action_pc = 0;     // 0 or less: no action
  int16_t first_edit = 0;
  int16_t next_position = 0;
  int16_t last_edit = 0;
  int16_t flags = 0;
};

struct AnalysisRule {
  int32_t condition_pc = 0;
  int32_t action_pc = 0;
  int16_t first_edit = 0;
  int16_t next_position = 0;
  int16_t last_edit = 0;
  uint16_t flags = 0;
};

// Seven int16 words; where an operand is not a substring, its start and
// start_aux words name a string constant (segment, row).
struct SubstringOperand {
  int16_t variable = 0;
  int16_t column = 0;
  int16_t mode = 0;
  int16_t start = 0;
  int16_t start_aux = 0;
  int16_t length = 0;
  int16_t length_aux = 0;
};

// Generation edit record (44 bytes).
struct EditRecord {
  SubstringOperand replacement;  // +0
  SubstringOperand match;        // +14
  int16_t source = 0;            // +28
  int16_t start_count = 0;       // +30
  int16_t backward_count = 0;    // +32
  int16_t start_constant_segment = 0, start_constant_row = 0;  // +34, +36
  int16_t end_constant_segment = 0, end_constant_row = 0;      // +38, +40
  int16_t flags = 0;             // +42
};

// Analysis edit record (42 bytes).
struct AnalysisEditRecord {
  SubstringOperand replacement;  // +0, operand A
  SubstringOperand match;        // +14, operand B
  int16_t start_count = 0;       // +28
  int16_t length_count = 0;      // +30
  int16_t start_pattern_segment = 0, start_pattern_index = 0;  // +32, +34
  int16_t end_pattern_segment = 0, end_pattern_index = 0;      // +36, +38
  uint16_t flags = 0;            // +40
};

struct RuleNameEntry {
  int32_t name_offset = 0;  // in the unit's name pool
  int16_t name_length = 0;
  int16_t rule = 0;
};

template <typename Rule, typename Edit>
struct RulesUnitView {
  bool loaded = false;  // a unit is current
  UnitSpan<RuleSelector> selectors;
  UnitSpan<SortedSetEntry> sorted_sets;
  UnitSpan<int16_t> rule_list;
  UnitSpan<Rule> rules;
  UnitSpan<Edit> edits;
  UnitSpan<RuleNameEntry> rule_names;
  UnitSpan<int32_t> condition_code;
  UnitSpan<int32_t> action_code;
  UnitSpan<ValueCell> constant_cells;
  UnitSpan<StringConstantRow> string_rows;
  UnitSpan<char> name_pool;  // bytes
  // Code positions (word indexes) of the two code readers; both are set to
  // 1 whenever a unit becomes current.
  int32_t condition_pc = 0;
  int32_t action_pc = 0;
  // The two codes decoded for the dispatch loop, made when the unit becomes
  // current and given back when the kind has no current unit any more.
  DecodedCode condition_decoded;
  DecodedCode action_decoded;
};
using GenerationRulesView = RulesUnitView<GenerationRule, EditRecord>;
using AnalysisRulesView = RulesUnitView<AnalysisRule, AnalysisEditRecord>;

struct RulesUnitsState {
  GenerationRulesView generation;
  AnalysisRulesView analysis;
};
extern RulesUnitsState rules_units;

// The kinds' descriptions for the unit cache.
extern const UnitKindDescription generation_rules_kind;
extern const UnitKindDescription analysis_rules_kind;

// Finds, checks and makes current the unit (name, name_length, step).
// *status: 1 current (loaded or cached), 0 not found or refused (a stamp
// refusal writes listing line (17, 10) or (17, 11)), -1 out of memory
// (message 94 written), -2 no area. `info` gets the matched entry's table
// last indexes and stamp (RULES_RULE_NAMES: the number of rule names).
void load_generation_rules(const char* name, int16_t name_length, int16_t step,
                           int16_t* status, UnitInfo* info);
void load_analysis_rules(const char* name, int16_t name_length, int16_t step, int16_t* status,
                         UnitInfo* info);

// Release every cached unit of the kind and reset its cache and view.
void free_generation_rules_cache();
void free_analysis_rules_cache();

// ---- Code readers (CodeOps slots 0-3) ---------------------------------------
//
// fetch_* return the instruction at the reader's position and move past it;
// a position outside the code, or an instruction that does not end inside
// it, gives the interpreter's off-code instruction (the run ends there).
// get_*_const_cell gives constant cell segment x 32768 + index, or an empty
// cell outside the table. read_*_const_string copies exactly the constant's
// length (cut to the rows that the table holds and to the text-buffer size;
// a negative length reads as 0); the engines also call it for literal texts.

void swap_generation_condition_pc(int new_pos, int* old_pos_out);
void swap_generation_action_pc(int new_pos, int* old_pos_out);
const int32_t* fetch_generation_condition_insn();
const int32_t* fetch_generation_action_insn();
const ValueCell* get_generation_const_cell(int16_t segment, int16_t index);
void read_generation_const_string(int16_t segment, int16_t row, int* len_out, char* dst);

void swap_analysis_condition_pc(int new_pos, int* old_pos_out);
void swap_analysis_action_pc(int new_pos, int* old_pos_out);
const int32_t* fetch_analysis_condition_insn();
const int32_t* fetch_analysis_action_insn();
const ValueCell* get_analysis_const_cell(int16_t segment, int16_t index);
void read_analysis_const_string(int16_t segment, int16_t row, int* len_out, char* dst);

// The reader halves of generation_condition_ops, generation_action_ops,
// analysis_condition_ops and analysis_action_ops (make_code_ops pairs them
// with a variable class), each with its decoded code.
inline constexpr CodeReaderSlots generation_condition_reader = {
    swap_generation_condition_pc, fetch_generation_condition_insn, get_generation_const_cell,
    read_generation_const_string, &rules_units.generation.condition_decoded};
inline constexpr CodeReaderSlots generation_action_reader = {
    swap_generation_action_pc, fetch_generation_action_insn, get_generation_const_cell,
    read_generation_const_string, &rules_units.generation.action_decoded};
inline constexpr CodeReaderSlots analysis_condition_reader = {
    swap_analysis_condition_pc, fetch_analysis_condition_insn, get_analysis_const_cell,
    read_analysis_const_string, &rules_units.analysis.condition_decoded};
inline constexpr CodeReaderSlots analysis_action_reader = {
    swap_analysis_action_pc, fetch_analysis_action_insn, get_analysis_const_cell,
    read_analysis_const_string, &rules_units.analysis.action_decoded};

}  // namespace korv
