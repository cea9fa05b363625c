#include "units/tree_grammar_unit.h"

#include <cstring>

#include "runtime/app_file.h"

namespace korv {

TreeGrammarUnitState tree_grammar_unit;

namespace {

// ---- Record decoders ------------------------------------------------------------

void decode_grammar_rule(const ByteReader& e, void* record) {
  auto* r = static_cast<GrammarRule*>(record);
  r->name_key = i32_at(e, 0);
  r->item = i32_at(e, 4);
  r->condition = i32_at(e, 8);
  r->binding_count = i16_at(e, 12);
}

void decode_rewrite_output(const ByteReader& e, void* record) {
  auto* r = static_cast<RewriteOutputRecord*>(record);
  r->flags = static_cast<uint16_t>(i16_at(e, 0));
  r->element = i16_at(e, 2);
  r->binding = i16_at(e, 4);
  r->element_to = i16_at(e, 6);
  r->list = i32_at(e, 8);
}

void decode_named_value(const ByteReader& e, void* record) {
  auto* r = static_cast<GrammarNamedValue*>(record);
  r->name_offset = i32_at(e, 0);
  r->name_length = i16_at(e, 4);
  r->value = i32_at(e, 8);
}

void decode_entry_label(const ByteReader& e, void* record) {
  auto* r = static_cast<GrammarEntryLabel*>(record);
  r->name_offset = i32_at(e, 0);
  r->name_length = i16_at(e, 4);
  r->first_key = i32_at(e, 8);
  r->second_key = i32_at(e, 12);
}

// ---- Table layouts --------------------------------------------------------------

// Every count of this kind is 32-bit (the caller's unit information keeps
// them as int32).
constexpr int32_t kLong = kMaxLongTableElements;

constexpr UnitTableLayout uint16_table = {2, sizeof(uint16_t), kLong, decode_uint16};

const UnitTableLayout grammar_tables[kTreeGrammarTableCount] = {
    {28, sizeof(ControlEntry), kLong, decode_words<ControlEntry, 7>},
    {16, sizeof(ContinuationEntry), kLong, decode_words<ContinuationEntry, 4>},
    {8, sizeof(DecisionEntry), kLong, decode_words<DecisionEntry, 2>},
    {12, sizeof(RuleItem), kLong, decode_words<RuleItem, 3>},
    int32_table_layout,  // 4-10: the state tables
    int32_table_layout,
    int32_table_layout,
    int32_table_layout,
    int32_table_layout,
    int32_table_layout,
    int32_table_layout,
    uint16_table,  // 11-12: flag words
    uint16_table,
    int32_table_layout,  // 13: state lists
    int32_table_layout,  // 14: path lists
    int32_table_layout,  // 15: state elements
    {2, sizeof(int16_t), kLong, decode_int16},
    {16, sizeof(GrammarRule), kLong, decode_grammar_rule},
    {64, sizeof(RuleStartStates), kLong, decode_words<RuleStartStates, 16>},
    int32_table_layout,  // 19: condition code positions
    {12, sizeof(RewriteOutputRecord), kLong, decode_rewrite_output},
    int32_table_layout,  // 21: operand stream
    rule_triple_table_layout,
    int32_table_layout,  // 23: condition code
    int32_table_layout,  // 24: action code
    constant_cell_table_layout,
    string_row_table_layout,
    {12, sizeof(GrammarNamedValue), kLong, decode_named_value},
    {12, sizeof(GrammarNamedValue), kLong, decode_named_value},
    {16, sizeof(GrammarEntryLabel), kLong, decode_entry_label},
    byte_pool_table_layout,  // 30: name pool
};

// ---- Publishing the current unit --------------------------------------------------

void publish(const UnitTables* t) {
  TreeGrammarUnitState& g = tree_grammar_unit;
  if (t == nullptr) {
    drop_unit_code(&g.condition_decoded);
    drop_unit_code(&g.action_decoded);
    g = TreeGrammarUnitState{};
    return;
  }
  // The decoded codes outlive the reset, so that the same unit made current
  // again keeps its entries.
  const DecodedCode condition_decoded = g.condition_decoded;
  const DecodedCode action_decoded = g.action_decoded;
  g = TreeGrammarUnitState{};  // positions and cursor back at 0 with every unit
  g.condition_decoded = condition_decoded;
  g.action_decoded = action_decoded;
  g.loaded = true;
  g.control_entries = span_of<ControlEntry>(t, GRAMMAR_CONTROL_ENTRIES);
  g.continuations = span_of<ContinuationEntry>(t, GRAMMAR_CONTINUATIONS);
  g.decisions = span_of<DecisionEntry>(t, GRAMMAR_DECISIONS);
  g.rule_items = span_of<RuleItem>(t, GRAMMAR_RULE_ITEMS);
  g.state_targets = span_of<int32_t>(t, GRAMMAR_STATE_TARGETS);
  g.state_max_counts = span_of<int32_t>(t, GRAMMAR_STATE_MAX_COUNTS);
  g.state_partners = span_of<int32_t>(t, GRAMMAR_STATE_PARTNERS);
  g.state_arc_conditions = span_of<int32_t>(t, GRAMMAR_STATE_ARC_CONDITIONS);
  g.state_conditions = span_of<int32_t>(t, GRAMMAR_STATE_CONDITIONS);
  g.state_close_states = span_of<int32_t>(t, GRAMMAR_STATE_CLOSE_STATES);
  g.state_back_links = span_of<int32_t>(t, GRAMMAR_STATE_BACK_LINKS);
  g.state_flags = span_of<uint16_t>(t, GRAMMAR_STATE_FLAGS);
  g.state_flags2 = span_of<uint16_t>(t, GRAMMAR_STATE_FLAGS2);
  g.state_lists = span_of<int32_t>(t, GRAMMAR_STATE_LISTS);
  g.path_lists = span_of<int32_t>(t, GRAMMAR_PATH_LISTS);
  g.state_elements = span_of<int32_t>(t, GRAMMAR_STATE_ELEMENTS);
  g.state_binding_slots = span_of<int16_t>(t, GRAMMAR_STATE_BINDING_SLOTS);
  g.rules = span_of<GrammarRule>(t, GRAMMAR_RULES);
  g.rule_start_states = span_of<RuleStartStates>(t, GRAMMAR_RULE_START_STATES);
  g.condition_code_positions = span_of<int32_t>(t, GRAMMAR_CONDITION_POSITIONS);
  g.rewrite_outputs = span_of<RewriteOutputRecord>(t, GRAMMAR_REWRITE_OUTPUTS);
  g.operand_stream = span_of<int32_t>(t, GRAMMAR_OPERAND_STREAM);
  g.rule_triples = span_of<RuleTriple>(t, GRAMMAR_RULE_TRIPLES);
  g.condition_code = span_of<int32_t>(t, GRAMMAR_CONDITION_CODE);
  g.action_code = span_of<int32_t>(t, GRAMMAR_ACTION_CODE);
  g.constant_cells = span_of<ValueCell>(t, GRAMMAR_CONSTANT_CELLS);
  g.string_rows = span_of<StringConstantRow>(t, GRAMMAR_STRING_ROWS);
  g.start_entries = span_of<GrammarNamedValue>(t, GRAMMAR_START_ENTRIES);
  g.parameter_names = span_of<GrammarNamedValue>(t, GRAMMAR_PARAMETER_NAMES);
  g.entry_labels = span_of<GrammarEntryLabel>(t, GRAMMAR_ENTRY_LABELS);
  g.name_pool = span_of<char>(t, GRAMMAR_NAME_POOL);
  follow_unit_code(&g.condition_decoded, g.condition_code, &g.condition_pc, g.constant_cells);
  follow_unit_code(&g.action_decoded, g.action_code, &g.action_pc, g.constant_cells);
}

// The entry's three condition-cache words, for the caller's unit information.
void fill_grammar_info(const ByteReader& entry, UnitInfo* info) {
  for (int w = 0; w < 3; ++w) entry.i32(420 + 4 * w, &info->condition_cache_words[w]);
}

constexpr UnitKindDescription grammar_kind() {
  UnitKindDescription s;
  s.kind = UNIT_TREE_GRAMMAR;
  s.area_offset = &ApplicationAreas::tree_grammar_area_offset;
  s.entry_size = 432;
  s.entries_per_block = 2;
  s.first_entry = 0;
  s.directory_block_field = -1;
  s.fixed_directory_block = 1;
  s.version_field = 32;
  s.required_version = kTreeGrammarFormatVersion;
  s.version_message = MSG_TREE_GRAMMAR_VERSION;
  // Every call reads the directory again from its first block, and every
  // name compared is read from its block.
  s.keep_directory_block = false;
  s.keep_name_block = false;
  s.name_block_field = 0;
  s.name_offset_field = 4;
  s.name_length_field = 8;
  s.step_field = 10;
  s.stamp_field = 16;
  s.ranges_field = 48;
  s.fill_info = fill_grammar_info;
  s.status_is_entry_number = true;
  s.stamp_count = 2;
  s.no_area_status = UNIT_NO_AREA;
  s.table_count = kTreeGrammarTableCount;
  s.tables = grammar_tables;
  s.on_current = publish;
  return s;
}

bool name_equals(const GrammarNamedValue& record, const char* name, int16_t name_length) {
  if (record.name_length != name_length) return false;
  const char* text = grammar_pool_name(record.name_offset, record.name_length);
  return text != nullptr &&
         (name_length == 0 || std::memcmp(text, name, static_cast<size_t>(name_length)) == 0);
}

}  // namespace

const UnitKindDescription tree_grammar_kind = grammar_kind();

void load_tree_grammar(const char* name, int16_t name_length, int16_t step, int16_t* status,
                       UnitInfo* info) {
  load_unit_with_status(tree_grammar_kind, name, name_length, step, status, info);
}

void free_tree_grammar_cache() { release_unit_cache(tree_grammar_kind); }

// ---- Names ------------------------------------------------------------------------

const char* grammar_pool_name(int32_t offset, int16_t length) {
  const UnitSpan<char>& pool = tree_grammar_unit.name_pool;
  if (pool.items == nullptr || offset < 0 || length < 0 ||
      static_cast<int64_t>(offset) + length > pool.count) {
    return nullptr;
  }
  return pool.items + offset;
}

int32_t find_grammar_start_entry(const char* name, int16_t name_length) {
  const UnitSpan<GrammarNamedValue>& entries = tree_grammar_unit.start_entries;
  for (int32_t i = 1; i < entries.count; ++i) {
    if (name_equals(entries.items[i], name, name_length)) return i;
  }
  return 0;
}

int32_t find_grammar_parameter(const char* name, int16_t name_length) {
  const UnitSpan<GrammarNamedValue>& names = tree_grammar_unit.parameter_names;
  int32_t found = 0;
  for (int32_t i = 1; i < names.count; ++i) {
    if (name_equals(names.items[i], name, name_length)) found = i;
  }
  return found;
}

// ---- Code readers -------------------------------------------------------------------

void swap_grammar_condition_pc(int new_pos, int* old_pos_out) {
  swap_unit_position(&tree_grammar_unit.condition_pc, new_pos, old_pos_out);
}
void swap_grammar_action_pc(int new_pos, int* old_pos_out) {
  swap_unit_position(&tree_grammar_unit.action_pc, new_pos, old_pos_out);
}
const int32_t* fetch_grammar_condition_insn() {
  TreeGrammarUnitState& g = tree_grammar_unit;
  return fetch_unit_instruction(g.condition_code, &g.condition_pc);
}
const int32_t* fetch_grammar_action_insn() {
  TreeGrammarUnitState& g = tree_grammar_unit;
  return fetch_unit_instruction(g.action_code, &g.action_pc);
}
const ValueCell* get_grammar_const_cell(int16_t segment, int16_t index) {
  return unit_constant_cell(tree_grammar_unit.constant_cells, segment, index);
}
void read_grammar_const_string(int16_t segment, int16_t row, int* len_out, char* dst) {
  read_unit_string_constant(tree_grammar_unit.string_rows, segment, row, len_out, dst);
}

// ---- Operand stream -------------------------------------------------------------------

int32_t read_grammar_operands(int16_t n, int32_t* out) {
  if (n <= 0) return 0;
  TreeGrammarUnitState& g = tree_grammar_unit;
  int32_t taken = 0;
  for (int32_t k = 0; k < n; ++k) {
    const int32_t* word = g.operand_stream.at(static_cast<int64_t>(g.operand_cursor) + k);
    out[k] = word != nullptr ? *word : 0;
    if (word != nullptr) ++taken;
  }
  const int64_t next = static_cast<int64_t>(g.operand_cursor) + n;
  g.operand_cursor = next > INT32_MAX ? INT32_MAX : static_cast<int32_t>(next);
  return taken;
}

void swap_grammar_operand_cursor(int new_cursor, int* old_cursor_out) {
  swap_unit_position(&tree_grammar_unit.operand_cursor, new_cursor, old_cursor_out);
}

void get_grammar_operand_cursor(int* cursor_out) { *cursor_out = tree_grammar_unit.operand_cursor; }

// ---- State and path lists ---------------------------------------------------------------

bool merge_grammar_state_list(int32_t x, int32_t* set_count, int32_t* list_count, int32_t* set,
                              int32_t* list, int32_t set_capacity, int32_t list_capacity) {
  const UnitSpan<int32_t>& words = tree_grammar_unit.state_lists;
  const int32_t* total_at = words.at(x);
  const int32_t* trailing_at = words.at(static_cast<int64_t>(x) + 1);
  if (total_at == nullptr || trailing_at == nullptr) return false;
  const int64_t total = *total_at, trailing = *trailing_at;
  // The two count words, the members and the trailing words, all inside the table.
  if (trailing < 0 || total - trailing < 2 || x + total > words.count) return false;
  bool whole = true;
  const int64_t first_trailing = x + total - trailing;
  for (int64_t i = static_cast<int64_t>(x) + 2; i < first_trailing; ++i) {
    const int32_t member = words.items[i];
    bool present = false;
    for (int32_t k = 0; k < *set_count && !present; ++k) present = set[k] == member;
    if (present) continue;
    if (*set_count >= set_capacity) {
      whole = false;
      continue;
    }
    set[(*set_count)++] = member;
  }
  for (int64_t i = first_trailing; i < x + total; ++i) {
    if (*list_count >= list_capacity) {
      whole = false;
      break;
    }
    list[(*list_count)++] = words.items[i];
  }
  return whole;
}

bool append_grammar_path_list(int32_t x, int32_t* count, int32_t* out, int32_t capacity) {
  const UnitSpan<int32_t>& words = tree_grammar_unit.path_lists;
  const int32_t* length_at = words.at(x);
  if (length_at == nullptr) return false;
  const int64_t length = *length_at;
  const int64_t taken = length > 1 ? length : 1;  // the length word, then L - 1 words
  if (x + taken > words.count || *count < 0 || *count + taken > capacity) return false;
  for (int64_t i = 0; i < taken; ++i) out[*count + i] = words.items[x + i];
  *count += static_cast<int32_t>(taken);
  return true;
}

}  // namespace korv
