/*
 * Loads four kinds of dictionary unit and gives the rest of the program access to the tables of
 * the current unit of each kind. A kind is described by its directory entry format, its table
 * layouts and a publish function; the load functions hand that description to the shared unit
 * loader. The publish functions point the views in dictionary_units at a unit's tables, and the
 * copy, write and code-reading functions work on those views, so they serve the unit published
 * last. Three kinds share one decision-tree format and one publisher, while the text dictionary
 * has its own. The current code positions live in the views too, beside the tables they refer to.
 */
#include "units/dictionary_units.h"

#include <cstring>

#include "runtime/app_file.h"

namespace korv {

// Static storage, so a span over these two zeroed nodes stays valid whatever happens to the unit
// caches.
const DecisionNode empty_decision_tree[2] = {};

// The views hold spans, which borrow the tables and do not own them. A pointer taken from a view
// should not be kept across a load or a cache release of the same kind.
DictionaryUnitsState dictionary_units;

namespace {

// ---- Record decoders ------------------------------------------------------------

void decode_decision_node(const ByteReader& e, void* record) {
  // Read field by field because the entry mixes widths: four 16-bit fields fill bytes 0 to 7 and
  // five 32-bit fields bytes 8 to 27, 28 bytes in all. Entries made of 32-bit words alone use
  // decode_words instead.
  auto* r = static_cast<DecisionNode*>(record);
  r->variable = i16_at(e, 0);
  r->mask = i16_at(e, 2);
  r->shift = i16_at(e, 4);
  // i16_at gives a signed value; the cast keeps the 16 bits but reads them as unsigned, so a
  // stored 0xFFFF becomes 65535 and not -1.
  r->kind = static_cast<uint16_t>(i16_at(e, 6));
  r->next = i32_at(e, 8);
  r->lo = i32_at(e, 12);
  r->hi = i32_at(e, 16);
  r->first = i32_at(e, 20);
  r->count = i32_at(e, 24);
}

void decode_matcher_node(const ByteReader& e, void* record) {
  // Bytes 6 and 7 of the 16-byte entry are not read: mask ends at byte 5 and lo starts at byte 8.
  auto* r = static_cast<MatcherNode*>(record);
  r->variable = i16_at(e, 0);
  r->kind = i16_at(e, 2);
  r->mask = i16_at(e, 4);
  r->lo = i16_at(e, 8);
  r->hi = i16_at(e, 10);
  r->template_base = i32_at(e, 12);
}

void decode_length_group(const ByteReader& e, void* record) {
  // The fields end at byte 9 of a 12-byte entry; the last two bytes are not read.
  auto* r = static_cast<LengthGroup*>(record);
  r->entry_count = i32_at(e, 0);
  r->first_entry = i32_at(e, 4);
  r->length = i16_at(e, 8);
}

// ---- Table layouts --------------------------------------------------------------

constexpr int32_t kShort = kMaxShortTableElements;
constexpr int32_t kLong = kMaxLongTableElements;

// The first number is the size of an entry as stored, the second the size of the record in memory.
// They are given apart because a decoder may lay the fields out differently. Here 12 stored bytes
// are three 32-bit words.
constexpr UnitTableLayout cell_table = {12, sizeof(DictionaryEntryCell), kLong,
                                        decode_words<DictionaryEntryCell, 3>};
constexpr UnitTableLayout set_table = {32, sizeof(ValueSet), kLong, decode_value_set};
// No decoder: a chunk is 16 raw bytes, which the chunk copies below hand out as they stand.
constexpr UnitTableLayout chunk_table = {16, sizeof(TextChunk), kLong, nullptr};

// Every count of the decision-tree kinds is 32-bit.
const UnitTableLayout decision_tree_tables[kDecisionTreeTableCount] = {
    {28, sizeof(DecisionNode), kLong, decode_decision_node},
    {12, sizeof(DictionaryKeyEntry), kLong, decode_words<DictionaryKeyEntry, 3>},
    {8, sizeof(DictionaryTextKey), kLong, decode_words<DictionaryTextKey, 2>},
    {32, sizeof(DictionaryKeyUnit), kLong, nullptr},
    {12, sizeof(DictionaryResultEntry), kLong, decode_words<DictionaryResultEntry, 3>},
    rule_triple_table_layout,
    int32_table_layout,  // condition code
    int32_table_layout,  // procedure code
    cell_table,
    set_table,
    chunk_table,
    constant_cell_table_layout,
    string_row_table_layout,
};

// The matcher nodes, set entries and length groups are numbered by int16
// fields of the nodes, so they hold at most 32767 elements.
const UnitTableLayout text_dictionary_tables[kTextDictionaryTableCount] = {
    {16, sizeof(MatcherNode), kShort, decode_matcher_node},
    sorted_set_table_layout,
    {12, sizeof(LengthGroup), kShort, decode_length_group},
    {20, sizeof(TextEntry), kLong, decode_words<TextEntry, 5>},
    byte_pool_table_layout,  // entry texts
    cell_table,
    set_table,
    chunk_table,
};

// ---- Publishing the current unit --------------------------------------------------

// Without a unit the view holds the empty tree; the code positions are
// kept when a unit becomes current.
void publish_decision_tree(DecisionTreeView* v, const UnitTables* t, bool runs_procedures) {
  if (t == nullptr) {
    // Both decoded forms are dropped before the view is reset, since the reset overwrites the very
    // fields that refer to them. The reset also discards the code positions.
    drop_unit_code(&v->condition_decoded);
    drop_unit_code(&v->procedure_decoded);
    *v = DecisionTreeView{};
    return;
  }
  // The fields are set one by one, not by assigning a fresh view, because that would lose
  // condition_pc and procedure_pc.
  v->loaded = true;
  // The DICT_ numbers select tables by their place in decision_tree_tables, so a table added or
  // moved there needs the same change in the numbers and here.
  v->nodes = span_of<DecisionNode>(t, DICT_NODES);
  v->key_entries = span_of<DictionaryKeyEntry>(t, DICT_KEY_ENTRIES);
  v->text_keys = span_of<DictionaryTextKey>(t, DICT_TEXT_KEYS);
  v->key_units = span_of<DictionaryKeyUnit>(t, DICT_KEY_UNITS);
  v->result_entries = span_of<DictionaryResultEntry>(t, DICT_RESULT_ENTRIES);
  v->procedures = span_of<RuleTriple>(t, DICT_PROCEDURES);
  v->condition_code = span_of<int32_t>(t, DICT_CONDITION_CODE);
  v->procedure_code = span_of<int32_t>(t, DICT_PROCEDURE_CODE);
  v->entry_cells = span_of<DictionaryEntryCell>(t, DICT_ENTRY_CELLS);
  v->entry_sets = span_of<ValueSet>(t, DICT_ENTRY_SETS);
  v->entry_chunks = span_of<TextChunk>(t, DICT_ENTRY_CHUNKS);
  v->constant_cells = span_of<ValueCell>(t, DICT_CONSTANT_CELLS);
  v->string_rows = span_of<StringConstantRow>(t, DICT_STRING_ROWS);
  // Must come after condition_code and constant_cells are set above, as both spans are passed on
  // here.
  follow_unit_code(&v->condition_decoded, v->condition_code, &v->condition_pc,
                   v->constant_cells);
  // True for the tree dictionary alone, the one kind with a reader for procedure code. The other
  // two still publish the procedure tables but have no decoded form made of them.
  if (runs_procedures) {
    follow_unit_code(&v->procedure_decoded, v->procedure_code, &v->procedure_pc,
                     v->constant_cells);
  }
}

// The on_current callback receives just the tables, so each kind needs a function of its own to
// name the view to fill.
void publish_generation(const UnitTables* t) {
  publish_decision_tree(&dictionary_units.generation, t, false);
}
void publish_analysis(const UnitTables* t) {
  publish_decision_tree(&dictionary_units.analysis, t, false);
}
void publish_tree(const UnitTables* t) { publish_decision_tree(&dictionary_units.tree, t, true); }

void publish_text(const UnitTables* t) {
  TextDictionaryView& v = dictionary_units.text;
  // The whole view is reset first, unlike in publish_decision_tree: there is no code position to
  // keep, and a null t then simply leaves the empty view.
  v = TextDictionaryView{};
  if (t == nullptr) return;
  v.loaded = true;
  v.nodes = span_of<MatcherNode>(t, TEXT_DICT_NODES);
  v.set_entries = span_of<SortedSetEntry>(t, TEXT_DICT_SET_ENTRIES);
  v.length_groups = span_of<LengthGroup>(t, TEXT_DICT_LENGTH_GROUPS);
  v.text_entries = span_of<TextEntry>(t, TEXT_DICT_TEXT_ENTRIES);
  v.entry_texts = span_of<char>(t, TEXT_DICT_ENTRY_TEXTS);
  v.entry_cells = span_of<DictionaryEntryCell>(t, TEXT_DICT_ENTRY_CELLS);
  v.entry_sets = span_of<ValueSet>(t, TEXT_DICT_ENTRY_SETS);
  v.entry_chunks = span_of<TextChunk>(t, TEXT_DICT_ENTRY_CHUNKS);
}

// No area: only the decision tree changes (to the empty one); the other
// current tables and the cache stay as they were.
void analysis_without_area() {
  // `loaded` is not touched, so a true value there does not prove that the nodes belong to a unit.
  dictionary_units.analysis.nodes = UnitSpan<DecisionNode>{empty_decision_tree, 2};
}
void tree_without_area() {
  dictionary_units.tree.nodes = UnitSpan<DecisionNode>{empty_decision_tree, 2};
}

void fill_text_info(const ByteReader& entry, UnitInfo* info) {
  // The text kind's entry holds this word at byte 8, where the decision-tree entries have their
  // stamp; its own stamp is at byte 16.
  entry.i16(8, &info->direction_word);
}

// The three decision-tree kinds differ in nothing but these four arguments. The area is passed as
// a member pointer, so one loader can pick the right offset out of ApplicationAreas.
constexpr UnitKindDescription decision_tree_kind(UnitKind kind,
                                                 int64_t ApplicationAreas::*area,
                                                 void (*on_current)(const UnitTables*),
                                                 void (*on_no_area)()) {
  UnitKindDescription s;
  s.kind = kind;
  s.area_offset = area;
  s.entry_size = 184;
  s.entries_per_block = 5;
  s.first_entry = 1;
  s.directory_block_field = 16;
  // -1 is no byte position: these entries have no block field for the name, only its offset at
  // byte 0 and its length at byte 4.
  s.name_block_field = -1;
  s.name_offset_field = 0;
  s.name_length_field = 4;
  s.step_field = 6;
  s.stamp_field = 8;
  // The table ranges start here. With 184-byte entries that leaves 156 bytes for 13 tables, 12 for
  // each, so a further table would need a larger entry.
  s.ranges_field = 28;
  s.stamp_count = 1;
  s.stamp_labels[0] = LABEL_DICTIONARY_OLDER_THAN_STEP;
  // A kind with a callback falls back to the empty tree and reports a unit not found; one without
  // reports the missing area itself. Analysis and tree thus give UNIT_NOT_FOUND, generation
  // UNIT_NO_AREA.
  s.no_area_status = on_no_area != nullptr ? UNIT_NOT_FOUND : UNIT_NO_AREA;
  s.on_no_area = on_no_area;
  s.table_count = kDecisionTreeTableCount;
  s.tables = decision_tree_tables;
  s.on_current = on_current;
  return s;
}

constexpr UnitKindDescription text_kind() {
  UnitKindDescription s;
  s.kind = UNIT_TEXT_DICTIONARY;
  s.area_offset = &ApplicationAreas::text_dictionary_area_offset;
  s.entry_size = 136;
  s.entries_per_block = 7;
  s.first_entry = 1;
  s.directory_block_field = 16;
  s.name_block_field = -1;
  s.name_offset_field = 0;
  s.name_length_field = 4;
  s.step_field = 6;
  s.stamp_field = 16;
  s.ranges_field = 36;
  s.fill_info = fill_text_info;
  s.stamp_count = 1;
  s.stamp_labels[0] = LABEL_DICTIONARY_OLDER_THAN_STEP;
  s.no_area_status = UNIT_NO_AREA;
  s.table_count = kTextDictionaryTableCount;
  s.tables = text_dictionary_tables;
  s.on_current = publish_text;
  return s;
}

// ---- Bounded copies -------------------------------------------------------------------

// Copies n bytes from consecutive records of `record_bytes` bytes, record
// `first` on, of a table of `count` records: never past the table's end
// nor past `capacity` bytes of out. The bytes copied.
int32_t copy_out(const uint8_t* records, int32_t count, int32_t record_bytes, int32_t first,
                 int32_t n, char* out, int32_t capacity) {
  // `first` counts records but n and capacity count bytes. The test first >= count also turns away
  // an empty table, and it keeps `held` below positive.
  if (records == nullptr || n <= 0 || first < 0 || first >= count || capacity <= 0) return 0;
  int64_t bytes = n;
  // In 64 bits, as count times record_bytes can exceed an int32. With 10 records of 16 bytes,
  // first 8 and n 100, held is 32; a capacity of 20 then cuts the copy to 20 bytes, in the middle
  // of a record.
  const int64_t held = (static_cast<int64_t>(count) - first) * record_bytes;
  if (bytes > held) bytes = held;
  if (bytes > capacity) bytes = capacity;
  std::memcpy(out, records + static_cast<int64_t>(first) * record_bytes,
              static_cast<size_t>(bytes));
  // Fits, because bytes never exceeds n. A result below n is the caller's one sign that the copy
  // was cut short.
  return static_cast<int32_t>(bytes);
}

int32_t copy_key_units(const DecisionTreeView& v, int32_t first, int32_t n, char* out,
                       int32_t capacity) {
  return copy_out(reinterpret_cast<const uint8_t*>(v.key_units.items), v.key_units.count,
                  sizeof(DictionaryKeyUnit), first, n, out, capacity);
}

int32_t copy_chunks(const UnitSpan<TextChunk>& chunks, int32_t first, int32_t n, char* out,
                    int32_t capacity) {
  return copy_out(reinterpret_cast<const uint8_t*>(chunks.items), chunks.count,
                  sizeof(TextChunk), first, n, out, capacity);
}

}  // namespace

const UnitKindDescription generation_dictionary_kind =
    decision_tree_kind(UNIT_GENERATION_DICTIONARY,
                       &ApplicationAreas::generation_dictionary_area_offset, publish_generation,
                       nullptr);
const UnitKindDescription text_dictionary_kind = text_kind();
const UnitKindDescription analysis_dictionary_kind = decision_tree_kind(
    UNIT_ANALYSIS_DICTIONARY, &ApplicationAreas::analysis_dictionary_area_offset,
    publish_analysis, analysis_without_area);
const UnitKindDescription tree_dictionary_kind =
    decision_tree_kind(UNIT_TREE_DICTIONARY, &ApplicationAreas::tree_dictionary_area_offset,
                       publish_tree, tree_without_area);

// The tables are not returned: callers get *status and *info here and reach the tables through the
// generation view.
void load_generation_dictionary(const char* name, int16_t name_length, int16_t step,
                                int16_t* status, UnitInfo* info) {
  load_unit_with_status(generation_dictionary_kind, name, name_length, step, status, info);
}
void load_text_dictionary(const char* name, int16_t name_length, int16_t step, int16_t* status,
                          UnitInfo* info) {
  load_unit_with_status(text_dictionary_kind, name, name_length, step, status, info);
}
void load_analysis_dictionary(const char* name, int16_t name_length, int16_t step,
                              int16_t* status, UnitInfo* info) {
  load_unit_with_status(analysis_dictionary_kind, name, name_length, step, status, info);
}
void load_tree_dictionary(const char* name, int16_t name_length, int16_t step, int16_t* status,
                          UnitInfo* info) {
  load_unit_with_status(tree_dictionary_kind, name, name_length, step, status, info);
}

void free_generation_dictionary_cache() { release_unit_cache(generation_dictionary_kind); }
void free_text_dictionary_cache() { release_unit_cache(text_dictionary_kind); }
void free_analysis_dictionary_cache() { release_unit_cache(analysis_dictionary_kind); }
void free_tree_dictionary_cache() { release_unit_cache(tree_dictionary_kind); }

// ---- Key texts, chunks and procedures -------------------------------------------------

int32_t copy_generation_dictionary_sets(int32_t first_unit, int32_t n, char* out,
                                        int32_t capacity) {
  // The records copied are the 32-byte key units, not the ValueSet records of entry_sets. With
  // first_unit 3 the copy starts at byte 96, while n is still a number of bytes.
  return copy_key_units(dictionary_units.generation, first_unit, n, out, capacity);
}
int32_t copy_analysis_dictionary_sets(int32_t first_unit, int32_t n, char* out,
                                      int32_t capacity) {
  return copy_key_units(dictionary_units.analysis, first_unit, n, out, capacity);
}
int32_t copy_tree_dictionary_sets(int32_t first_unit, int32_t n, char* out, int32_t capacity) {
  return copy_key_units(dictionary_units.tree, first_unit, n, out, capacity);
}

int32_t read_generation_dictionary_chunks(int32_t first_chunk, int32_t n, char* out,
                                          int32_t capacity) {
  return copy_chunks(dictionary_units.generation.entry_chunks, first_chunk, n, out, capacity);
}
int32_t read_analysis_dictionary_chunks(int32_t first_chunk, int32_t n, char* out,
                                        int32_t capacity) {
  return copy_chunks(dictionary_units.analysis.entry_chunks, first_chunk, n, out, capacity);
}
int32_t read_tree_dictionary_chunks(int32_t first_chunk, int32_t n, char* out,
                                    int32_t capacity) {
  return copy_chunks(dictionary_units.tree.entry_chunks, first_chunk, n, out, capacity);
}
int32_t read_text_dictionary_chunks(int32_t first_chunk, int32_t n, char* out,
                                    int32_t capacity) {
  return copy_chunks(dictionary_units.text.entry_chunks, first_chunk, n, out, capacity);
}

// The reverse of the chunk copy, with the same units: first_chunk in chunks, n in bytes. No size
// is given for `in`, so it must hold n bytes or as many as remain in the table, whichever is less.
// With 4 chunks, first_chunk 3 and n 40, 16 bytes are written.
int32_t write_tree_dictionary_chunks(int32_t first_chunk, int32_t n, const char* in) {
  const UnitSpan<TextChunk>& chunks = dictionary_units.tree.entry_chunks;
  if (chunks.items == nullptr || n <= 0 || first_chunk < 0 || first_chunk >= chunks.count) {
    return 0;
  }
  int64_t bytes = n;
  // 16 is the chunk size and must agree with chunk_table.
  const int64_t held = (static_cast<int64_t>(chunks.count) - first_chunk) * 16;
  if (bytes > held) bytes = held;
  // The chunks belong to the cached unit (its slot owns them): written in place.
  auto* at = reinterpret_cast<uint8_t*>(const_cast<TextChunk*>(chunks.items + first_chunk));
  std::memcpy(at, in, static_cast<size_t>(bytes));
  return static_cast<int32_t>(bytes);
}

// The views expose const records, hence the cast. A write through the result changes the cached
// unit itself, so later readers of this cell see it; the tree dictionary is the only kind with
// such write access.
DictionaryEntryCell* tree_dictionary_cell_for_write(int32_t i) {
  return const_cast<DictionaryEntryCell*>(dictionary_units.tree.entry_cells.at(i));
}

ValueSet* tree_dictionary_set_for_write(int32_t i) {
  return const_cast<ValueSet*>(dictionary_units.tree.entry_sets.at(i));
}

// The entry is a row of the procedures table, not one of the entry cells.
const RuleTriple* get_tree_dictionary_entry(int32_t i) {
  return dictionary_units.tree.procedures.at(i);
}

// ---- Code readers -------------------------------------------------------------------------

void swap_generation_dictionary_pc(int new_pos, int* old_pos_out) {
  // The old position is handed back so that a caller can restore it after running other code of
  // the same dictionary.
  swap_unit_position(&dictionary_units.generation.condition_pc, new_pos, old_pos_out);
}
const int32_t* fetch_generation_dictionary_insn() {
  DecisionTreeView& v = dictionary_units.generation;
  // The position is passed by address and belongs to the view. Since publishing a unit keeps it,
  // set it with the swap function before fetching from a newly loaded unit.
  return fetch_unit_instruction(v.condition_code, &v.condition_pc);
}
const ValueCell* get_generation_dictionary_const_cell(int16_t segment, int16_t index) {
  return unit_constant_cell(dictionary_units.generation.constant_cells, segment, index);
}
// No size is passed for dst, so the caller must provide room for the longest string it may ask
// for.
void read_generation_dictionary_const_string(int16_t segment, int16_t row, int* len_out,
                                             char* dst) {
  read_unit_string_constant(dictionary_units.generation.string_rows, segment, row, len_out, dst);
}

// Each dictionary has its own position, so running analysis conditions leaves a generation
// condition where it was.
void swap_analysis_dictionary_pc(int new_pos, int* old_pos_out) {
  swap_unit_position(&dictionary_units.analysis.condition_pc, new_pos, old_pos_out);
}
const int32_t* fetch_analysis_dictionary_insn() {
  DecisionTreeView& v = dictionary_units.analysis;
  return fetch_unit_instruction(v.condition_code, &v.condition_pc);
}
const ValueCell* get_analysis_dictionary_const_cell(int16_t segment, int16_t index) {
  return unit_constant_cell(dictionary_units.analysis.constant_cells, segment, index);
}
void read_analysis_dictionary_const_string(int16_t segment, int16_t row, int* len_out,
                                           char* dst) {
  read_unit_string_constant(dictionary_units.analysis.string_rows, segment, row, len_out, dst);
}

void swap_tree_dictionary_condition_pc(int new_pos, int* old_pos_out) {
  swap_unit_position(&dictionary_units.tree.condition_pc, new_pos, old_pos_out);
}
const int32_t* fetch_tree_dictionary_condition_insn() {
  DecisionTreeView& v = dictionary_units.tree;
  return fetch_unit_instruction(v.condition_code, &v.condition_pc);
}
// Procedure code has a position apart from the condition code's, so an action can run without
// moving the place reached in a condition.
void swap_tree_dictionary_action_pc(int new_pos, int* old_pos_out) {
  swap_unit_position(&dictionary_units.tree.procedure_pc, new_pos, old_pos_out);
}
const int32_t* fetch_tree_dictionary_action_insn() {
  DecisionTreeView& v = dictionary_units.tree;
  return fetch_unit_instruction(v.procedure_code, &v.procedure_pc);
}
// Conditions and procedures share this one constant table; publish_decision_tree passes the same
// cells for both.
const ValueCell* get_tree_dictionary_const_cell(int16_t segment, int16_t index) {
  return unit_constant_cell(dictionary_units.tree.constant_cells, segment, index);
}
void read_tree_dictionary_const_string(int16_t segment, int16_t row, int* len_out, char* dst) {
  read_unit_string_constant(dictionary_units.tree.string_rows, segment, row, len_out, dst);
}

}  // namespace korv
