// The four dictionary kinds of compiled unit: entries found by a key (a
// masked set or a text) through a decision tree, each entry carrying
// attribute values (a row of entry cells with their sets and text chunks)
// and, for three kinds, condition code that decides whether it applies.
//
// - generation dictionary (area +16): read at the end of a generation rule chain;
// - analysis dictionary (area +32): read by the analysis engine's list variables;
// - tree dictionary (area +56): read by the tree grammar's node lookups and
//   index queries; its entry procedures run, and its entry variables write
//   into the cached unit's cells, sets and chunks in place (never into the file);
// - text dictionary (area +24, another format): splits words off the text.
//
// The first three share one directory entry (184 bytes) and thirteen tables;
// the text dictionary has a 136-byte entry and eight tables. All four use the
// unit cache (unit_cache.h) with one stamp check (step_stamp, listing line
// (17, 12)). With no application file or no area, the generation and text
// dictionaries report -2; the analysis and tree dictionaries report 0 and
// their current decision tree becomes the empty tree (two zeroed nodes: node
// 1, the root, has kind 0, which the searches take as an empty dictionary).
// The empty tree is also what these three kinds hold before any unit has
// loaded and after their cache is released, so a search always has a tree.
#pragma once

#include <cstdint>

#include "interpreter/interpreter.h"
#include "runtime/text.h"
#include "units/unit_cache.h"
#include "units/unit_records.h"

namespace korv {

// Table numbers of the three decision-tree kinds.
enum DecisionTreeTable : int {
  DICT_NODES = 0,            // DecisionNode, node 1 the root
  DICT_KEY_ENTRIES = 1,      // DictionaryKeyEntry
  DICT_TEXT_KEYS = 2,        // DictionaryTextKey
  DICT_KEY_UNITS = 3,        // DictionaryKeyUnit: set keys and the bytes of text keys
  DICT_RESULT_ENTRIES = 4,   // DictionaryResultEntry
  DICT_PROCEDURES = 5,       // RuleTriple (run for the tree dictionary only)
  DICT_CONDITION_CODE = 6,   // int32 code array 1
  DICT_PROCEDURE_CODE = 7,   // int32 code array 2 (run for the tree dictionary only)
  DICT_ENTRY_CELLS = 8,      // DictionaryEntryCell
  DICT_ENTRY_SETS = 9,       // ValueSet
  DICT_ENTRY_CHUNKS = 10,    // TextChunk
  DICT_CONSTANT_CELLS = 11,  // ValueCell
  DICT_STRING_ROWS = 12,     // StringConstantRow
  kDecisionTreeTableCount = 13,
};

// Table numbers of the text dictionary.
enum TextDictionaryTable : int {
  TEXT_DICT_NODES = 0,          // MatcherNode, node 1 the root
  TEXT_DICT_SET_ENTRIES = 1,    // SortedSetEntry (a set and the node to go on to)
  TEXT_DICT_LENGTH_GROUPS = 2,  // LengthGroup
  TEXT_DICT_TEXT_ENTRIES = 3,   // TextEntry
  TEXT_DICT_ENTRY_TEXTS = 4,    // bytes, addressed by offset (whole blocks)
  TEXT_DICT_ENTRY_CELLS = 5,    // DictionaryEntryCell
  TEXT_DICT_ENTRY_SETS = 6,     // ValueSet
  TEXT_DICT_ENTRY_CHUNKS = 7,   // TextChunk
  kTextDictionaryTableCount = 8,
};

// ---- Records ----------------------------------------------------------------------

struct DecisionNode {
  int16_t variable = 0;
  int16_t mask = 0;
  int16_t shift = 0;
  uint16_t kind = 0;  // 0 at the root: an empty dictionary
  int32_t next = 0;
  int32_t lo = 0;
  int32_t hi = 0;
  int32_t first = 0;
  int32_t count = 0;
};

struct DictionaryKeyEntry {
  int32_t key = 0;  // a key unit (set kinds) or a text key (text kinds)
  int32_t word1 = 0;
  int32_t word2 = 0;
};

struct DictionaryTextKey {
  int32_t first_unit = 0;  // in the key units; a text of n bytes fills ceil(n / 32) units
  int32_t length = 0;      // bytes
};

struct DictionaryKeyUnit {
  uint8_t bytes[32];
};

struct DictionaryResultEntry {
  int32_t condition_pc = 0;  // below 1 ends a list
  int32_t word1 = 0;
  int32_t word2 = 0;
};

// One attribute value of an entry: a set of the entry sets (0: none), the
// first of the entry chunks holding its text, and the text's byte length.
struct DictionaryEntryCell {
  int32_t set = 0;
  int32_t first_chunk = 0;
  int32_t length = 0;
};

struct TextChunk {
  uint8_t bytes[16];
};

struct MatcherNode {  // 16 bytes; bytes 6-7 not read
  int16_t variable = 0;
  int16_t kind = 0;
  int16_t mask = 0;
  int16_t lo = 0;
  int16_t hi = 0;
  int32_t template_base = 0;
};

struct LengthGroup {  // 12 bytes; the last two not read
  int32_t entry_count = 0;
  int32_t first_entry = 0;
  int16_t length = 0;
};

struct TextEntry {
  int32_t text_offset = 0;  // in the entry texts
  int32_t extra_rows = 0;
  int32_t template_row = 0;
  int32_t next_entry = 0;
  int32_t cascade_position = 0;
};

// ---- The current units ------------------------------------------------------------

// The empty decision tree: two zeroed nodes (node 1 kind 0).
extern const DecisionNode empty_decision_tree[2];

// Typed, bounded views of a decision-tree kind's current tables, valid
// until the unit's cache slot is reused or the kind's cache is released.
// `nodes` is never empty: without a current unit it is the empty tree.
struct DecisionTreeView {
  bool loaded = false;  // a unit is current
  UnitSpan<DecisionNode> nodes{empty_decision_tree, 2};
  UnitSpan<DictionaryKeyEntry> key_entries;
  UnitSpan<DictionaryTextKey> text_keys;
  UnitSpan<DictionaryKeyUnit> key_units;
  UnitSpan<DictionaryResultEntry> result_entries;
  UnitSpan<RuleTriple> procedures;
  UnitSpan<int32_t> condition_code;
  UnitSpan<int32_t> procedure_code;
  UnitSpan<DictionaryEntryCell> entry_cells;
  UnitSpan<ValueSet> entry_sets;   // writable through the tree dictionary's entry variables
  UnitSpan<TextChunk> entry_chunks;
  UnitSpan<ValueCell> constant_cells;
  UnitSpan<StringConstantRow> string_rows;
  // Positions of the code readers (word indexes); a load or a cache hit
  // leaves them where they were.
  int32_t condition_pc = 0;
  int32_t procedure_pc = 0;
  // The codes decoded for the dispatch loop, made when the unit becomes
  // current and given back when the kind has no current unit any more. The
  // procedure code is decoded for the tree dictionary only, the one kind
  // that runs it.
  DecodedCode condition_decoded;
  DecodedCode procedure_decoded;
};

struct TextDictionaryView {
  bool loaded = false;
  UnitSpan<MatcherNode> nodes;
  UnitSpan<SortedSetEntry> set_entries;
  UnitSpan<LengthGroup> length_groups;
  UnitSpan<TextEntry> text_entries;
  UnitSpan<char> entry_texts;  // bytes
  UnitSpan<DictionaryEntryCell> entry_cells;
  UnitSpan<ValueSet> entry_sets;
  UnitSpan<TextChunk> entry_chunks;
};

struct DictionaryUnitsState {
  DecisionTreeView generation;
  DecisionTreeView analysis;
  DecisionTreeView tree;
  TextDictionaryView text;
};
extern DictionaryUnitsState dictionary_units;

extern const UnitKindDescription generation_dictionary_kind;
extern const UnitKindDescription text_dictionary_kind;
extern const UnitKindDescription analysis_dictionary_kind;
extern const UnitKindDescription tree_dictionary_kind;

// Find, check and make current the unit (name, name_length, step).
// *status: 1 current (loaded or cached); 0 not found, or refused (a stamp
// below step_stamp writes listing line (17, 12)); -1 out of memory (message
// 94 written); -2 no application file or no area (generation and text
// dictionaries; the analysis and tree dictionaries report 0 and search the
// empty tree). `info`: last_index[k] of each table (the text dictionary's
// entry texts: the third word of their range), the stamp and, for the text
// dictionary, the direction word.
void load_generation_dictionary(const char* name, int16_t name_length, int16_t step,
                                int16_t* status, UnitInfo* info);
void load_text_dictionary(const char* name, int16_t name_length, int16_t step, int16_t* status,
                          UnitInfo* info);
void load_analysis_dictionary(const char* name, int16_t name_length, int16_t step,
                              int16_t* status, UnitInfo* info);
void load_tree_dictionary(const char* name, int16_t name_length, int16_t step, int16_t* status,
                          UnitInfo* info);

// Release every cached unit of the kind (all its tables and its name) and
// reset its cache and view (the decision-tree kinds back to the empty tree).
void free_generation_dictionary_cache();
void free_text_dictionary_cache();
void free_analysis_dictionary_cache();
void free_tree_dictionary_cache();

// ---- Key texts, chunks and procedures ---------------------------------------------
//
// Every copy is bounded: by the table (units or chunks past its end are not
// there) and by `capacity`, the bytes the destination holds. Each returns
// the bytes copied (0 for n <= 0).

// The n bytes of the key units from first_unit on (a text key's bytes).
int32_t copy_generation_dictionary_sets(int32_t first_unit, int32_t n, char* out,
                                        int32_t capacity);
int32_t copy_analysis_dictionary_sets(int32_t first_unit, int32_t n, char* out,
                                      int32_t capacity);
int32_t copy_tree_dictionary_sets(int32_t first_unit, int32_t n, char* out, int32_t capacity);

// The n bytes of consecutive 16-byte chunks from first_chunk on.
int32_t read_generation_dictionary_chunks(int32_t first_chunk, int32_t n, char* out,
                                          int32_t capacity);
int32_t read_analysis_dictionary_chunks(int32_t first_chunk, int32_t n, char* out,
                                        int32_t capacity);
int32_t read_tree_dictionary_chunks(int32_t first_chunk, int32_t n, char* out,
                                    int32_t capacity);
int32_t read_text_dictionary_chunks(int32_t first_chunk, int32_t n, char* out,
                                    int32_t capacity);

// Stores n bytes into the tree dictionary's chunks from first_chunk on, in
// the cached unit; the rest of the last chunk written is left as it was. A
// text is cut where the chunk table ends. Returns the bytes stored.
int32_t write_tree_dictionary_chunks(int32_t first_chunk, int32_t n, const char* in);

// The tree dictionary's entry cell i and entry set i, writable in the
// cached unit (for its entry variables); null outside the tables.
DictionaryEntryCell* tree_dictionary_cell_for_write(int32_t i);
ValueSet* tree_dictionary_set_for_write(int32_t i);

// Entry i of the tree dictionary's procedure rule lists; null outside the
// table (a rule-list runner stops there).
const RuleTriple* get_tree_dictionary_entry(int32_t i);

// ---- Code readers (CodeOps slots 0-3) ---------------------------------------------
//
// As the other kinds': fetch_* apply the variable-length rule and give the
// off-code instruction outside the code; constant cells outside the table
// read empty; string constants are copied at exactly their length, cut to
// the rows held and to the text-buffer size.

void swap_generation_dictionary_pc(int new_pos, int* old_pos_out);
const int32_t* fetch_generation_dictionary_insn();
const ValueCell* get_generation_dictionary_const_cell(int16_t segment, int16_t index);
void read_generation_dictionary_const_string(int16_t segment, int16_t row, int* len_out,
                                             char* dst);

void swap_analysis_dictionary_pc(int new_pos, int* old_pos_out);
const int32_t* fetch_analysis_dictionary_insn();
const ValueCell* get_analysis_dictionary_const_cell(int16_t segment, int16_t index);
void read_analysis_dictionary_const_string(int16_t segment, int16_t row, int* len_out,
                                           char* dst);

void swap_tree_dictionary_condition_pc(int new_pos, int* old_pos_out);
const int32_t* fetch_tree_dictionary_condition_insn();
void swap_tree_dictionary_action_pc(int new_pos, int* old_pos_out);
const int32_t* fetch_tree_dictionary_action_insn();
const ValueCell* get_tree_dictionary_const_cell(int16_t segment, int16_t index);
void read_tree_dictionary_const_string(int16_t segment, int16_t row, int* len_out, char* dst);

// The reader halves of generation_entry_condition_ops,
// analysis_entry_condition_ops, entry_condition_ops, tree_entry_condition_ops
// and query_entry_condition_ops (condition code), and entry_action_ops
// (procedure code), each with its decoded code.
inline constexpr CodeReaderSlots generation_entry_condition_reader = {
    swap_generation_dictionary_pc, fetch_generation_dictionary_insn,
    get_generation_dictionary_const_cell, read_generation_dictionary_const_string,
    &dictionary_units.generation.condition_decoded};
inline constexpr CodeReaderSlots analysis_entry_condition_reader = {
    swap_analysis_dictionary_pc, fetch_analysis_dictionary_insn,
    get_analysis_dictionary_const_cell, read_analysis_dictionary_const_string,
    &dictionary_units.analysis.condition_decoded};
inline constexpr CodeReaderSlots tree_entry_condition_reader = {
    swap_tree_dictionary_condition_pc, fetch_tree_dictionary_condition_insn,
    get_tree_dictionary_const_cell, read_tree_dictionary_const_string,
    &dictionary_units.tree.condition_decoded};
inline constexpr CodeReaderSlots tree_entry_action_reader = {
    swap_tree_dictionary_action_pc, fetch_tree_dictionary_action_insn,
    get_tree_dictionary_const_cell, read_tree_dictionary_const_string,
    &dictionary_units.tree.procedure_decoded};

}  // namespace korv
