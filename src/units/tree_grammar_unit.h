// The tree-grammar kind of compiled unit: one compiled tree-grammar module
// with its control entries and rule groups, the recognition network of its
// patterns, its rule lists with their condition and action code, the output
// records of its rewrites, the operand stream of its control program and the
// names by which a script addresses its start entries and parameters.
//
// Its area differs from the other kinds': block 0 carries a format version
// (4), the directory starts at block 1 with two 432-byte entries to a block
// numbered from 0, a name lies in the block its entry names, and the loader's
// status is the entry number + 1. The unit cache (unit_cache.h) does the
// finding, checking, caching and loading; this module holds the kind's
// description, the typed view of the current unit and its readers.
#pragma once

#include "runtime/text_numbers.h"

#include <cstdint>

#include "interpreter/interpreter.h"
#include "units/unit_cache.h"
#include "units/unit_records.h"

namespace korv {

// Table numbers, in the order of the directory entry's ranges.
enum TreeGrammarTable : int {
  GRAMMAR_CONTROL_ENTRIES = 0,        // ControlEntry
  GRAMMAR_CONTINUATIONS = 1,          // ContinuationEntry
  GRAMMAR_DECISIONS = 2,              // DecisionEntry
  GRAMMAR_RULE_ITEMS = 3,             // RuleItem
  GRAMMAR_STATE_TARGETS = 4,          // int32 (4-10)
  GRAMMAR_STATE_MAX_COUNTS = 5,
  GRAMMAR_STATE_PARTNERS = 6,
  GRAMMAR_STATE_ARC_CONDITIONS = 7,
  GRAMMAR_STATE_CONDITIONS = 8,
  GRAMMAR_STATE_CLOSE_STATES = 9,
  GRAMMAR_STATE_BACK_LINKS = 10,
  GRAMMAR_STATE_FLAGS = 11,           // 16-bit flag words (bit 15 is a flag)
  GRAMMAR_STATE_FLAGS2 = 12,
  GRAMMAR_STATE_LISTS = 13,           // int32 words, read by merge_grammar_state_list
  GRAMMAR_PATH_LISTS = 14,            // int32 words, read by append_grammar_path_list
  GRAMMAR_STATE_ELEMENTS = 15,        // int32
  GRAMMAR_STATE_BINDING_SLOTS = 16,   // int16
  GRAMMAR_RULES = 17,                 // GrammarRule
  GRAMMAR_RULE_START_STATES = 18,     // RuleStartStates
  GRAMMAR_CONDITION_POSITIONS = 19,   // int32
  GRAMMAR_REWRITE_OUTPUTS = 20,       // RewriteOutputRecord
  GRAMMAR_OPERAND_STREAM = 21,        // int32, read through the operand cursor
  GRAMMAR_RULE_TRIPLES = 22,          // RuleTriple
  GRAMMAR_CONDITION_CODE = 23,        // int32 code array 1
  GRAMMAR_ACTION_CODE = 24,           // int32 code array 2
  GRAMMAR_CONSTANT_CELLS = 25,        // ValueCell
  GRAMMAR_STRING_ROWS = 26,           // StringConstantRow
  GRAMMAR_START_ENTRIES = 27,         // GrammarNamedValue, entries 1 ... last index
  GRAMMAR_PARAMETER_NAMES = 28,       // GrammarNamedValue, entries 1 ... last index
  GRAMMAR_ENTRY_LABELS = 29,          // GrammarEntryLabel, entries 1 ... last index
  GRAMMAR_NAME_POOL = 30,             // bytes of the names of tables 27-29 (whole blocks)
  kTreeGrammarTableCount = 31,
};

// Required value of the area header's format version (+32); another one
// gets message MSG_TREE_GRAMMAR_VERSION.
inline constexpr int32_t kTreeGrammarFormatVersion = 4;

// The three condition-cache words of a directory entry, in the order of
// UnitInfo::condition_cache_words (and of the entry: +420, +424, +428).
enum ConditionCacheWord : int {
  COND_CACHE_ROW_BYTES = 0,  // bytes of a row
  COND_CACHE_DIM_B = 1,      // first byte of a row's partial area
  COND_CACHE_DIM_A = 2,      // bytes of a row's partial area
};

// ---- Records ----------------------------------------------------------------------

struct ControlEntry {
  int32_t decision_list = 0;  // 0: a tree-operation entry
  int32_t rule_base = 0;      // (tree a of a tree operation)
  int32_t pass_limit = 0;     // (tree b)
  int32_t continuation = 0;   // (the operation)
  int32_t focus_list = 0;
  int32_t sibling_entry = 0;
  int32_t tree_lists = 0;
};

struct ContinuationEntry {
  int32_t test_rule = 0;
  int32_t target = 0;
  int32_t nested = 0;
  int32_t sense = 0;
};

struct DecisionEntry {
  int32_t condition = 0;
  int32_t target = 0;
};

struct RuleItem {
  int32_t rule = 0;
  int32_t output_start = 0;
  int32_t operand_program = 0;
};

struct GrammarRule {  // 16 bytes in the file, the last two not read
  int32_t name_key = 0;
  int32_t item = 0;
  int32_t condition = 0;
  int16_t binding_count = 0;
};

// The start state of a rule's pattern for each of the 16 trees (0: the rule
// does not look at that tree).
struct RuleStartStates {
  int32_t state[16] = {};
};

struct RewriteOutputRecord {
  uint16_t flags = 0;
  int16_t element = 0;
  int16_t binding = 0;
  int16_t element_to = 0;
  int32_t list = 0;
};

// A start entry or a parameter: a name of the unit's name pool and a value
// (the control entry a step starts at, or the parameter's value).
struct GrammarNamedValue {  // 12 bytes: offset, length, two bytes not read, value
  int32_t name_offset = 0;
  int16_t name_length = 0;
  int32_t value = 0;
};

// The name the trace prints for a pair of keys (a rule's name key and the
// first output record of its rule item).
struct GrammarEntryLabel {  // 16 bytes: offset, length, two bytes not read, two keys
  int32_t name_offset = 0;
  int16_t name_length = 0;
  int32_t first_key = 0;
  int32_t second_key = 0;
};

// ---- The current unit -------------------------------------------------------------

// Typed, bounded views of the current unit's tables, valid until the unit's
// cache slot is reused or the cache is released.
struct TreeGrammarUnitState {
  bool loaded = false;  // a unit is current
  UnitSpan<ControlEntry> control_entries;
  UnitSpan<ContinuationEntry> continuations;
  UnitSpan<DecisionEntry> decisions;
  UnitSpan<RuleItem> rule_items;
  UnitSpan<int32_t> state_targets;
  UnitSpan<int32_t> state_max_counts;
  UnitSpan<int32_t> state_partners;
  UnitSpan<int32_t> state_arc_conditions;
  UnitSpan<int32_t> state_conditions;
  UnitSpan<int32_t> state_close_states;
  UnitSpan<int32_t> state_back_links;
  UnitSpan<uint16_t> state_flags;
  UnitSpan<uint16_t> state_flags2;
  UnitSpan<int32_t> state_lists;
  UnitSpan<int32_t> path_lists;
  UnitSpan<int32_t> state_elements;
  UnitSpan<int16_t> state_binding_slots;
  UnitSpan<GrammarRule> rules;
  UnitSpan<RuleStartStates> rule_start_states;
  UnitSpan<int32_t> condition_code_positions;
  UnitSpan<RewriteOutputRecord> rewrite_outputs;
  UnitSpan<int32_t> operand_stream;
  UnitSpan<RuleTriple> rule_triples;
  UnitSpan<int32_t> condition_code;
  UnitSpan<int32_t> action_code;
  UnitSpan<ValueCell> constant_cells;
  UnitSpan<StringConstantRow> string_rows;
  UnitSpan<GrammarNamedValue> start_entries;
  UnitSpan<GrammarNamedValue> parameter_names;
  UnitSpan<GrammarEntryLabel> entry_labels;
  UnitSpan<char> name_pool;  // bytes
  // Word indexes of the two code readers and of the operand cursor; all
  // three are set to 0 whenever a unit becomes current.
  int32_t condition_pc = 0;
  int32_t action_pc = 0;
  int32_t operand_cursor = 0;
  // The two codes decoded for the dispatch loop, made when the unit becomes
  // current and given back when the kind has no current unit any more.
  DecodedCode condition_decoded;
  DecodedCode action_decoded;
};
extern TreeGrammarUnitState tree_grammar_unit;

extern const UnitKindDescription tree_grammar_kind;

// Finds, checks and makes current the unit (name, name_length, step).
// *status: entry number + 1 (1 or more) when the unit is current (loaded or
// found in the cache); 0 not found, refused (a stamp refusal writes listing
// line (17, 10) or (17, 11)), or an area without entries; -1 out of memory
// (message 94 written); -2 no application file or no area, or an area whose
// format version is not 4 (message 79 written; later calls report 0 until
// the cache is released). `info` gets the matched entry's table last
// indexes (last_index[k] for table k; the name pool's third range word),
// its stamp and its three condition-cache words.
void load_tree_grammar(const char* name, int16_t name_length, int16_t step, int16_t* status,
                       UnitInfo* info);

// Releases every cached unit and resets the kind's cache and view.
void free_tree_grammar_cache();

// ---- Names --------------------------------------------------------------------------

// The bytes of the name (offset, length) of the name pool; null when the
// name does not lie inside the pool (or no unit is current).
const char* grammar_pool_name(int32_t offset, int16_t length);

// The start entry (1 ... last index of table 27) whose name equals the bytes
// given, the first one in order; 0 when none does.
int32_t find_grammar_start_entry(const char* name, int16_t name_length);
// The parameter (1 ... last index of table 28) whose name equals the bytes
// given, the last one in order; 0 when none does.
int32_t find_grammar_parameter(const char* name, int16_t name_length);

// ---- Code readers (CodeOps slots 0-3) ---------------------------------------------
//
// fetch_* return the instruction at the reader's position and move past it
// (a variable-length instruction by its fixed words and its count of extra
// words); a position outside the code, or an instruction that does not end
// inside it, gives the off-code instruction. get_grammar_const_cell gives
// constant cell segment x 32768 + index (an empty cell outside the table);
// read_grammar_const_string copies exactly the constant's length, cut to
// the rows the table holds and to the text-buffer size.

void swap_grammar_condition_pc(int new_pos, int* old_pos_out);
void swap_grammar_action_pc(int new_pos, int* old_pos_out);
const int32_t* fetch_grammar_condition_insn();
const int32_t* fetch_grammar_action_insn();
const ValueCell* get_grammar_const_cell(int16_t segment, int16_t index);
void read_grammar_const_string(int16_t segment, int16_t row, int* len_out, char* dst);

// The reader halves of tree_condition_ops and tree_action_ops, each with
// its decoded code.
inline constexpr CodeReaderSlots tree_condition_reader = {
    swap_grammar_condition_pc, fetch_grammar_condition_insn, get_grammar_const_cell,
    read_grammar_const_string, &tree_grammar_unit.condition_decoded};
inline constexpr CodeReaderSlots tree_action_reader = {
    swap_grammar_action_pc, fetch_grammar_action_insn, get_grammar_const_cell,
    read_grammar_const_string, &tree_grammar_unit.action_decoded};

// ---- Operand stream ------------------------------------------------------------------

// Copies the next n words of the operand stream from the cursor into out
// and advances the cursor by n; words that lie outside the stream are
// given as 0. n <= 0 copies nothing and leaves the cursor. Returns the
// number of words taken from the stream.
int32_t read_grammar_operands(int16_t n, int32_t* out);
void swap_grammar_operand_cursor(int new_cursor, int* old_cursor_out);
void get_grammar_operand_cursor(int* cursor_out);

// ---- State and path lists ------------------------------------------------------------

// Merges the state-list entry at word x: {total, trailing count t,
// total - t - 2 member words, t trailing words}. Each member not yet in
// set[0 ... *set_count - 1] is appended to the set; then the t trailing
// words are appended to the list, whether or not there were members. An
// entry that does not lie inside the table (or whose counts do not form
// one) adds nothing; the arrays never grow past their capacities (a word
// that does not fit is dropped). False when the entry was refused or cut.
bool merge_grammar_state_list(int32_t x, int32_t* set_count, int32_t* list_count, int32_t* set,
                              int32_t* list, int32_t set_capacity, int32_t list_capacity);

// Appends the path-list entry at word x, {length L including this word,
// L - 1 words}, to out from *count on: L, then the words (an entry with
// L <= 1 gives its length word only). An entry that does not lie inside
// the table, or does not fit the capacity, appends nothing; false then.
bool append_grammar_path_list(int32_t x, int32_t* count, int32_t* out, int32_t capacity);

}  // namespace korv
