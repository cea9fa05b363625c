/*
 * Describes the two rules kinds to the unit cache and keeps typed views of whichever unit of each
 * kind is current. A load hands the kind's description to the cache, whose table layouts name the
 * decoders that turn file bytes into records. The description's callback then publishes the
 * finished tables in rules_units, or empties the view when it is given no tables. The code readers
 * work on that shared state, so a unit must be current before they have code to return, and each
 * load can change what they read.
 */
#include "units/rules_units.h"

#include "runtime/app_file.h"

namespace korv {

// The reader slots in the header hold the addresses of this object's decoded codes, so a view must
// be refilled in place and never moved elsewhere.
RulesUnitsState rules_units;

namespace {

// ---- Record decoders ------------------------------------------------------------

void decode_selector(const ByteReader& e, void* record) {
  // The record arrives as untyped memory. The cast holds only because the layout row that names
  // this decoder also gives sizeof(RuleSelector).
  auto* r = static_cast<RuleSelector*>(record);
  r->variable = i16_at(e, 0);
  r->mask = i16_at(e, 2);
  r->shift = i16_at(e, 4);
  r->lo = i16_at(e, 6);
  r->hi = i16_at(e, 8);
  r->kind = i16_at(e, 10);
}

template <typename Rule>
void decode_rule(const ByteReader& e, void* record) {
  auto* r = static_cast<Rule*>(record);
  r->condition_pc = i32_at(e, 0);
  r->action_pc = i32_at(e, 4);
  r->first_edit = i16_at(e, 8);
  r->next_position = i16_at(e, 10);
  r->last_edit = i16_at(e, 12);
  // The flags are signed in GenerationRule and unsigned in AnalysisRule, so the cast follows the
  // field's own type. A word with all 16 bits set becomes -1 in the first and 65535 in the second.
  r->flags = static_cast<decltype(r->flags)>(i16_at(e, 14));
}

// Reads seven consecutive words, 14 bytes, starting at byte `at`. Both edit records begin with two
// operands, at 0 and 14, so their own fields start at byte 28.
SubstringOperand decode_operand(const ByteReader& e, int64_t at) {
  SubstringOperand o;
  o.variable = i16_at(e, at);
  o.column = i16_at(e, at + 2);
  o.mode = i16_at(e, at + 4);
  o.start = i16_at(e, at + 6);
  o.start_aux = i16_at(e, at + 8);
  o.length = i16_at(e, at + 10);
  o.length_aux = i16_at(e, at + 12);
  return o;
}

void decode_generation_edit(const ByteReader& e, void* record) {
  auto* r = static_cast<EditRecord*>(record);
  r->replacement = decode_operand(e, 0);
  r->match = decode_operand(e, 14);
  // Only the generation record has this word. It pushes the later fields two bytes further than in
  // the analysis record, so start_count is at 30 here and at 28 there.
  r->source = i16_at(e, 28);
  r->start_count = i16_at(e, 30);
  r->backward_count = i16_at(e, 32);
  r->start_constant_segment = i16_at(e, 34);
  r->start_constant_row = i16_at(e, 36);
  r->end_constant_segment = i16_at(e, 38);
  r->end_constant_row = i16_at(e, 40);
  r->flags = i16_at(e, 42);
}

void decode_analysis_edit(const ByteReader& e, void* record) {
  auto* r = static_cast<AnalysisEditRecord*>(record);
  r->replacement = decode_operand(e, 0);
  r->match = decode_operand(e, 14);
  r->start_count = i16_at(e, 28);
  r->length_count = i16_at(e, 30);
  r->start_pattern_segment = i16_at(e, 32);
  r->start_pattern_index = i16_at(e, 34);
  r->end_pattern_segment = i16_at(e, 36);
  r->end_pattern_index = i16_at(e, 38);
  // The last word covers bytes 40 and 41, which gives the 42 bytes stated in the analysis table
  // layout. A field added here must change that size too.
  r->flags = static_cast<uint16_t>(i16_at(e, 40));
}

void decode_rule_name(const ByteReader& e, void* record) {
  auto* r = static_cast<RuleNameEntry*>(record);
  r->name_offset = i32_at(e, 0);
  r->name_length = i16_at(e, 4);
  r->rule = i16_at(e, 6);
}

// ---- Table layouts --------------------------------------------------------------

// Tables 0-5 are numbered by int16 fields of the rules and the engines, so
// they hold at most 32767 elements; the code, the constant cells and the
// string rows have 32-bit counts.
constexpr int32_t kShort = kMaxShortTableElements;

// Both kinds have the same tables but for the rule records (their flags)
// and the edit records of table 4.
template <typename Rule, typename Edit, int32_t edit_bytes,
          void (*decode_edit)(const ByteReader&, void*)>
constexpr UnitTableLayout rules_tables[kRulesTableCount] = {
    {12, sizeof(RuleSelector), kShort, decode_selector},
    sorted_set_table_layout,
    {2, sizeof(int16_t), kShort, decode_int16},
    {16, sizeof(Rule), kShort, decode_rule<Rule>},
    {edit_bytes, sizeof(Edit), kShort, decode_edit},
    {8, sizeof(RuleNameEntry), kShort, decode_rule_name},
    int32_table_layout,  // condition code
    int32_table_layout,  // action code
    constant_cell_table_layout,
    string_row_table_layout,
    byte_pool_table_layout,  // name pool
};
// Each row gives the element's size in the file, its size in memory, its element limit and its
// decoder. The rows must stay in RulesTable order, because publish fetches the tables by those
// numbers. The 44 must agree with decode_generation_edit, whose last word starts at byte 42.
constexpr const UnitTableLayout* generation_tables =
    rules_tables<GenerationRule, EditRecord, 44, decode_generation_edit>;
constexpr const UnitTableLayout* analysis_tables =
    rules_tables<AnalysisRule, AnalysisEditRecord, 42, decode_analysis_edit>;

// ---- Publishing the current unit --------------------------------------------------

template <typename View, typename Rule, typename Edit>
void publish(View* view, const UnitTables* t) {
  if (t == nullptr) {
    // Both decoded codes are given back before the view is reset, since the assignment overwrites
    // the very members that drop_unit_code works on.
    drop_unit_code(&view->condition_decoded);
    drop_unit_code(&view->action_decoded);
    *view = View{};
    return;
  }
  // The fields are set one by one instead of assigning a fresh view, so the decoded codes of the
  // previous unit are still there for follow_unit_code to replace.
  view->loaded = true;
  view->selectors = span_of<RuleSelector>(t, RULES_SELECTORS);
  view->sorted_sets = span_of<SortedSetEntry>(t, RULES_SORTED_SETS);
  view->rule_list = span_of<int16_t>(t, RULES_RULE_LIST);
  view->rules = span_of<Rule>(t, RULES_RULES);
  view->edits = span_of<Edit>(t, RULES_EDITS);
  view->rule_names = span_of<RuleNameEntry>(t, RULES_RULE_NAMES);
  view->condition_code = span_of<int32_t>(t, RULES_CONDITION_CODE);
  view->action_code = span_of<int32_t>(t, RULES_ACTION_CODE);
  view->constant_cells = span_of<ValueCell>(t, RULES_CONSTANT_CELLS);
  view->string_rows = span_of<StringConstantRow>(t, RULES_STRING_ROWS);
  view->name_pool = span_of<char>(t, RULES_NAME_POOL);
  // Code positions count from 1, as a rule's pc of 0 or less means that it has no code. A position
  // saved under the previous unit does not carry over.
  view->condition_pc = 1;
  view->action_pc = 1;
  // This must follow the span assignments above, because it takes the new code and constant cells
  // from the view. The position is passed by address, so it stays shared with the fetch functions.
  follow_unit_code(&view->condition_decoded, view->condition_code, &view->condition_pc,
                   view->constant_cells);
  follow_unit_code(&view->action_decoded, view->action_code, &view->action_pc,
                   view->constant_cells);
}

// The callback slot takes a plain function with the tables as its only argument, so this wrapper
// fixes the view and the record types.
void publish_generation(const UnitTables* t) {
  publish<GenerationRulesView, GenerationRule, EditRecord>(&rules_units.generation, t);
}
void publish_analysis(const UnitTables* t) {
  publish<AnalysisRulesView, AnalysisRule, AnalysisEditRecord>(&rules_units.analysis, t);
}

// The area is chosen by a pointer to a member of ApplicationAreas, so one function serves both
// kinds. The table ranges start at byte 28 of a 160-byte entry, which leaves 132 bytes, or 12 for
// each of the eleven tables.
constexpr UnitKindDescription rules_kind(UnitKind kind, int64_t ApplicationAreas::*area,
                                         const UnitTableLayout* tables,
                                         void (*on_current)(const UnitTables*)) {
  UnitKindDescription s;
  s.kind = kind;
  s.area_offset = area;
  s.entry_size = 160;
  s.entries_per_block = 6;
  s.first_entry = 1;
  s.directory_block_field = 16;
  s.name_block_field = -1;
  s.name_offset_field = 0;
  s.name_length_field = 4;
  s.step_field = 6;
  s.stamp_field = 8;
  s.ranges_field = 28;
  s.stamp_count = 2;
  s.no_area_status = UNIT_NO_AREA;
  s.table_count = kRulesTableCount;
  s.tables = tables;
  s.on_current = on_current;
  return s;
}

}  // namespace

const UnitKindDescription generation_rules_kind =
    rules_kind(UNIT_GENERATION_RULES, &ApplicationAreas::generation_rules_area_offset,
               generation_tables, publish_generation);
const UnitKindDescription analysis_rules_kind =
    rules_kind(UNIT_ANALYSIS_RULES, &ApplicationAreas::analysis_rules_area_offset,
               analysis_tables, publish_analysis);

// The views change through the description's callback, so a caller should take its spans and set
// its code position after this call, not before.
void load_generation_rules(const char* name, int16_t name_length, int16_t step,
                           int16_t* status, UnitInfo* info) {
  load_unit_with_status(generation_rules_kind, name, name_length, step, status, info);
}
void load_analysis_rules(const char* name, int16_t name_length, int16_t step, int16_t* status,
                         UnitInfo* info) {
  load_unit_with_status(analysis_rules_kind, name, name_length, step, status, info);
}

void free_generation_rules_cache() { release_unit_cache(generation_rules_kind); }
void free_analysis_rules_cache() { release_unit_cache(analysis_rules_kind); }

// ---- Code readers ---------------------------------------------------------------------

void swap_generation_condition_pc(int new_pos, int* old_pos_out) {
  // Condition and action code have separate positions, so moving one reader leaves the other where
  // it was.
  swap_unit_position(&rules_units.generation.condition_pc, new_pos, old_pos_out);
}
void swap_generation_action_pc(int new_pos, int* old_pos_out) {
  swap_unit_position(&rules_units.generation.action_pc, new_pos, old_pos_out);
}
const int32_t* fetch_generation_condition_insn() {
  GenerationRulesView& v = rules_units.generation;
  return fetch_unit_instruction(v.condition_code, &v.condition_pc);
}
const int32_t* fetch_generation_action_insn() {
  GenerationRulesView& v = rules_units.generation;
  return fetch_unit_instruction(v.action_code, &v.action_pc);
}
const ValueCell* get_generation_const_cell(int16_t segment, int16_t index) {
  // Condition and action code share this table. Segment 1 with index 5 is cell 32773.
  return unit_constant_cell(rules_units.generation.constant_cells, segment, index);
}
void read_generation_const_string(int16_t segment, int16_t row, int* len_out, char* dst) {
  // No capacity is passed, so dst must have room for a full text buffer.
  read_unit_string_constant(rules_units.generation.string_rows, segment, row, len_out, dst);
}

// The analysis readers mirror the generation ones on their own view, so a run of one kind does not
// move the other's positions.
void swap_analysis_condition_pc(int new_pos, int* old_pos_out) {
  swap_unit_position(&rules_units.analysis.condition_pc, new_pos, old_pos_out);
}
void swap_analysis_action_pc(int new_pos, int* old_pos_out) {
  swap_unit_position(&rules_units.analysis.action_pc, new_pos, old_pos_out);
}
const int32_t* fetch_analysis_condition_insn() {
  AnalysisRulesView& v = rules_units.analysis;
  return fetch_unit_instruction(v.condition_code, &v.condition_pc);
}
const int32_t* fetch_analysis_action_insn() {
  AnalysisRulesView& v = rules_units.analysis;
  return fetch_unit_instruction(v.action_code, &v.action_pc);
}
const ValueCell* get_analysis_const_cell(int16_t segment, int16_t index) {
  return unit_constant_cell(rules_units.analysis.constant_cells, segment, index);
}
void read_analysis_const_string(int16_t segment, int16_t row, int* len_out, char* dst) {
  read_unit_string_constant(rules_units.analysis.string_rows, segment, row, len_out, dst);
}

}  // namespace korv
