// Compiled-unit areas of the tree grammar and of the four dictionary kinds,
// for the fixture builder, written from the documented area formats and
// independently of the loaders in src/. Every table is written on fresh
// blocks, elements packed floor(1024 / element size) to a block; an empty
// table is one zeroed block with last index -1; a table of whole blocks
// (name pool, entry texts) keeps its byte length in the third range word.
//
// Tree-grammar area (header field +72):
// - block 0: int32 entry count at +0, int32 format version at +32;
// - directory from block 1: 432-byte entries numbered 0 ... count - 1, entry
//   i in block 1 + i / 2 at position i mod 2; an entry is {int32 name block,
//   int32 name offset in that block, int16 name length, int16 step, 4 unused
//   bytes, uint64 stamp at +16, 24 unused bytes, 31 table ranges from +48,
//   int32 condition-cache row bytes at +420, second dimension at +424, first
//   dimension at +428};
// - then the name blocks (a name never crosses a block), then the tables.
//
// Dictionary areas (decision-tree kinds at +16 generation, +32 analysis,
// +56 tree; text dictionary at +24):
// - block 0: int32 entry count at +0, int32 first directory block at +16;
// - name blocks from block 1, names at offsets counted from block 1's first byte;
// - directory: entries numbered 1 ... count, entry i in block (first + i / E)
//   at position i mod E (position 0 of the first block holds no entry).
//   Decision-tree entry (184 bytes, E = 5): {int32 name offset, int16 name
//   length, int16 step, uint64 stamp, 12 unused bytes, 13 ranges from +28}.
//   Text-dictionary entry (136 bytes, E = 7): {int32 name offset, int16 name
//   length, int16 step, int16 direction word, 6 unused bytes, uint64 stamp at
//   +16, 12 unused bytes, 8 ranges from +36, 4 unused bytes}.
//
//   app.unit_areas[kTreeGrammarField] = tree_grammar_area({unit});
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/app_builder.h"

namespace fixture {

inline constexpr int kGenerationDictionaryField = 16;
inline constexpr int kTextDictionaryField = 24;
inline constexpr int kAnalysisDictionaryField = 32;
inline constexpr int kTreeDictionaryField = 56;
inline constexpr int kTreeGrammarField = 72;

using Row16 = std::array<uint8_t, 16>;
using Row32 = std::array<uint8_t, 32>;
using Range3 = std::array<int32_t, 3>;  // {first block, last block, last index}

// Appends a string constant to 16-byte rows: the first holds the int16
// length in bytes 0-1 and 14 bytes of text in bytes 2-15, each further row
// 14 more in bytes 2-15. Returns (segment, row) of its first row.
std::pair<int16_t, int16_t> append_string_constant(std::vector<Row16>& rows, const Bytes& text);

// ---- Tree grammar ---------------------------------------------------------------

// Tables in the order of the entry's ranges.
enum GrammarTableNumber {
  kControlTable = 0, kContinuationTable = 1, kDecisionTable = 2, kRuleItemTable = 3,
  kStateTargetTable = 4,  // 4 ... 10: int32 state tables
  kStateFlagsTable = 11, kStateFlags2Table = 12, kStateListTable = 13, kPathListTable = 14,
  kStateElementTable = 15, kBindingSlotTable = 16, kGrammarRuleTable = 17,
  kStartStateTable = 18, kConditionPositionTable = 19, kRewriteOutputTable = 20,
  kOperandStreamTable = 21, kRuleTripleTable = 22, kGrammarConditionCodeTable = 23,
  kGrammarActionCodeTable = 24, kGrammarConstantTable = 25, kGrammarStringTable = 26,
  kStartEntryTable = 27, kParameterTable = 28, kEntryLabelTable = 29, kGrammarNamePoolTable = 30,
  kGrammarTableCount = 31,
};

struct GrammarRuleSpec {  // 16 bytes, the last two zero
  int32_t name_key = 0, item = 0, condition = 0;
  int16_t binding_count = 0;
};

struct RewriteOutputSpec {  // 12 bytes
  uint16_t flags = 0;
  int16_t element = 0, binding = 0, element_to = 0;
  int32_t list = 0;
};

struct NamedValueSpec {  // 12 bytes: offset, length, 2 zero bytes, value
  int32_t name_offset = 0;
  int16_t name_length = 0;
  int32_t value = 0;
};

struct EntryLabelSpec {  // 16 bytes: offset, length, 2 zero bytes, two keys
  int32_t name_offset = 0;
  int16_t name_length = 0;
  int32_t first_key = 0, second_key = 0;
};

struct TreeGrammarUnitSpec {
  Bytes name;
  int16_t step = 0;
  uint64_t stamp = 0;
  std::vector<std::array<int32_t, 7>> control_entries;  // 28 bytes
  std::vector<std::array<int32_t, 4>> continuations;    // 16 bytes
  std::vector<std::array<int32_t, 2>> decisions;        // 8 bytes
  std::vector<std::array<int32_t, 3>> rule_items;       // 12 bytes
  std::array<std::vector<int32_t>, 7> state_words;      // tables 4 ... 10
  std::vector<uint16_t> state_flags, state_flags2;
  std::vector<int32_t> state_lists, path_lists, state_elements;
  std::vector<int16_t> binding_slots;
  std::vector<GrammarRuleSpec> rules;
  std::vector<std::array<int32_t, 16>> rule_start_states;  // 64 bytes
  std::vector<int32_t> condition_positions;
  std::vector<RewriteOutputSpec> rewrite_outputs;
  std::vector<int32_t> operand_stream;
  std::vector<std::array<int32_t, 3>> rule_triples;  // {condition, action, skip}
  std::vector<int32_t> condition_code, action_code;
  std::vector<Row32> constant_cells;
  std::vector<Row16> string_rows;
  std::vector<NamedValueSpec> start_entries, parameter_names;
  std::vector<EntryLabelSpec> entry_labels;
  Bytes name_pool;
  int32_t cond_cache_row_bytes = 0, cond_cache_dim_b = 0, cond_cache_dim_a = 0;
  std::map<int, Range3> range_overrides;  // by table number, relative to the area

  // Append the name to the pool and a record naming it (record 0 is not
  // added: give the table its element 0 first when it matters).
  void add_start_entry(const Bytes& text, int32_t value);
  void add_parameter(const Bytes& text, int32_t value);
  void add_entry_label(const Bytes& text, int32_t first_key, int32_t second_key);
};

struct GrammarAreaLayout {
  std::vector<int64_t> entry_offsets;  // entry i (from 0) at entry_offsets[i], area bytes
  std::vector<int32_t> name_blocks;    // unit u's name block
  std::vector<std::array<TableRange, kGrammarTableCount>> ranges;  // per unit, as built
};

// The area of the given units, entries 0 ... n - 1 in the order given; the
// entry count written is `entry_count` unless it is -1.
Bytes tree_grammar_area(const std::vector<TreeGrammarUnitSpec>& units,
                        GrammarAreaLayout* layout = nullptr, int32_t entry_count = -1,
                        int32_t version = 4);

// ---- Tree-grammar patterns ------------------------------------------------------
//
// A pattern of consecutive sibling nodes e0 ... ek-1 under any parent,
// ek-1 its parent's last child (the final state is reached at the parent's
// closing, and the selection's path ends at the child before it), written
// into the unit's state tables (4-16) as the recogniser and the match
// selection read them. Even states consume nodes, odd states move at
// closings; states of one pattern lie in a block of their own:
//   S = base (start state, any depth: S & 3 = 0)  -> E0
//   Ei = base + 4 + 4i (element i, slot i, arc condition ci) -> Oi
//   Oi = Ei + 1 (at ei's closing) -> Ei+1, or L after the last element
//   L = base + 4 + 4k + 1 (flag 0x8000: at the parent's closing) -> F
//   F = base + 2 (the final state: k elements, back link Ek-1)
// state_partners[S] = F. Returns S, the rule's start state for the tree.
// Element i binds slot first_slot + i (a rule's patterns on several trees
// bind slots of their own).
int32_t add_sibling_pattern(TreeGrammarUnitSpec& unit, const std::vector<int32_t>& arc_conditions,
                            int16_t first_slot = 0);

// ---- Dictionary units --------------------------------------------------------------

enum DictionaryTableNumber {
  kNodeTable = 0, kKeyEntryTable = 1, kTextKeyTable = 2, kKeyUnitTable = 3,
  kResultEntryTable = 4, kProcedureTable = 5, kDictConditionCodeTable = 6,
  kProcedureCodeTable = 7, kEntryCellTable = 8, kEntrySetTable = 9, kEntryChunkTable = 10,
  kDictConstantTable = 11, kDictStringTable = 12, kDictionaryTableCount = 13,
};

enum TextDictionaryTableNumber {
  kMatcherNodeTable = 0, kSetEntryTable = 1, kLengthGroupTable = 2, kTextEntryTable = 3,
  kEntryTextTable = 4, kTextCellTable = 5, kTextSetTable = 6, kTextChunkTable = 7,
  kTextDictionaryTableCount = 8,
};

struct DecisionNodeSpec {  // 28 bytes
  int16_t variable = 0, mask = 0, shift = 0;
  uint16_t kind = 0;
  int32_t next = 0, lo = 0, hi = 0, first = 0, count = 0;
};

// One unit of a decision-tree kind (generation, analysis or tree dictionary).
struct DictionaryUnitSpec {
  Bytes name;
  int16_t step = 0;
  uint64_t stamp = 0;
  std::vector<DecisionNodeSpec> nodes;
  std::vector<std::array<int32_t, 3>> key_entries;
  std::vector<std::array<int32_t, 2>> text_keys;  // {first key unit, byte length}
  std::vector<Row32> key_units;
  std::vector<std::array<int32_t, 3>> result_entries;
  std::vector<std::array<int32_t, 3>> procedures;  // rule triples
  std::vector<int32_t> condition_code, procedure_code;
  std::vector<std::array<int32_t, 3>> entry_cells;  // {set, first chunk, byte length}
  std::vector<Set> entry_sets;
  std::vector<Row16> entry_chunks;
  std::vector<Row32> constant_cells;
  std::vector<Row16> string_rows;
  std::map<int, Range3> range_overrides;

  // Appends the text to the key units (ceil(n / 32) units, the last one
  // zero-padded) and a text key for it; returns the text key's number.
  int32_t add_text_key(const Bytes& text);
  // Appends the text as entry chunks; returns the first chunk's number.
  int32_t add_entry_text(const Bytes& text);
};

struct MatcherNodeSpec {  // 16 bytes
  int16_t variable = 0, kind = 0, mask = 0, lo = 0, hi = 0;
  int32_t template_base = 0;
};

struct SetEntrySpec {  // 40 bytes: the set, int16 next, 6 zero bytes
  Set set{};
  int16_t next = 0;
};

struct LengthGroupSpec {  // 12 bytes
  int32_t entry_count = 0, first_entry = 0;
  int16_t length = 0;
};

struct TextDictionaryUnitSpec {
  Bytes name;
  int16_t step = 0;
  uint64_t stamp = 0;
  int16_t direction_word = 0;
  std::vector<MatcherNodeSpec> nodes;
  std::vector<SetEntrySpec> set_entries;
  std::vector<LengthGroupSpec> length_groups;
  std::vector<std::array<int32_t, 5>> text_entries;
  Bytes entry_texts;
  std::vector<std::array<int32_t, 3>> entry_cells;
  std::vector<Set> entry_sets;
  std::vector<Row16> entry_chunks;
  std::map<int, Range3> range_overrides;
};

struct DictionaryAreaLayout {
  int32_t first_directory_block = 0;
  std::vector<int64_t> entry_offsets;  // entry i (from 1) at entry_offsets[i - 1]
  std::vector<std::vector<TableRange>> ranges;  // per unit, as built
};

Bytes decision_dictionary_area(const std::vector<DictionaryUnitSpec>& units,
                               DictionaryAreaLayout* layout = nullptr, int32_t entry_count = -1);
Bytes text_dictionary_area(const std::vector<TextDictionaryUnitSpec>& units,
                           DictionaryAreaLayout* layout = nullptr, int32_t entry_count = -1);

}  // namespace fixture
