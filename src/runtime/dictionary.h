// The dictionary: the application's processing steps, the attributes every
// node carries in each step, how an attribute's value set is cut into named
// fields, the names of the values of those fields, the constant sets and
// one pool of name bytes. Loaded once at start-up from the dictionary area
// of the application file and read-only afterwards; every subsystem reads
// the tables of `dictionary` directly.
#pragma once

#include <cstdint>

#include "runtime/area_table.h"
#include "runtime/text.h"

namespace korv {

// Entries 1 ... step count of the step table are the steps; entry 0 is not one.
struct StepDescriptor {
  int32_t name_offset = 0;
  int16_t name_length = 0;
  uint64_t stamp = 0;          // units older than it are refused
  int16_t first_slot = 0;      // attribute i of the step is slot first_slot + i
  int16_t last_slot = 0;
  uint64_t stamp_2 = 0;        // rule and grammar units older than it are refused
  int16_t attribute_count = 0; // attributes per node in this step
  int16_t first_template = 0;  // template_index entries of the step
  int16_t last_template = 0;
  int16_t template_cell_base = 0;
  int32_t template_set_base = 0;
  int32_t template_chunk_base = 0;
};

struct StepAttributeSlot {
  int32_t definition = 0;          // attribute_defs index; readers use its low 16 bits
  int16_t reference_capacity = 0;  // node numbers kept as words 0 ... capacity - 1 of the set
};

struct AttributeDef {
  int32_t name_offset = 0;
  int16_t name_length = 0;
  int16_t first_descriptor = 0;  // also selects the attribute's value_range_table entries
  int16_t last_descriptor = 0;
};

// What a named field of an attribute's set holds.
enum AttributeKind : int16_t {
  AK_HEX_TEXT = 32,        // the attribute's text, dumped in hexadecimal
  AK_NODE_REF = 128,       // a node number
  AK_SORTED_VALUE = 256,   // a value named through sorted_names
  AK_FLAGS = 512,          // independent flags, one value name each
  AK_ENUM = 1024,          // one value out of value_count names
  AK_INTEGER = 2048,
  AK_DOUBLE = 4096,
  AK_FLOAT = 8192,
  AK_TEXT = 16384,         // the attribute's text
};

struct AttributeDescriptor {
  int32_t name_offset = 0;
  int16_t name_length = 0;
  int16_t group = 0;        // field tree the descriptor belongs to
  int16_t bit_position = 0; // first bit of the field (bit 0 = bit 0 of word 0)
  int16_t bit_width = 0;
  int16_t mask_index = 0;   // set_constants entry of the field's mask
  int16_t first_value_name = 0;
  int16_t value_count = 0;  // for AK_SORTED_VALUE: another descriptor's names, 0 = own
  int16_t kind = 0;         // an AttributeKind
};

// For AK_SORTED_VALUE the descriptor's first two value names are not names:
// their values are the first sorted_names entry of the list and its length.
struct ValueName {
  int32_t name_offset = 0;
  int16_t name_length = 0;
  int16_t position = 0;  // byte of the set (AK_ENUM) or 32-bit word (AK_FLAGS)
  int32_t value = 0;     // the value's four bytes, or a 32-bit mask
};

struct ValueRange {
  int16_t low_bit = 0;
  int16_t high_bit = 0;
  int16_t group = 0;
  int16_t head = 0;  // descriptor that starts the field tree
};

struct SortedName {
  int32_t name_offset = 0;
  int16_t name_length = 0;
  int32_t value = 0;  // what the search by name returns
  int32_t rank = 0;   // position 1 ... n in name order
};

// Table counts for the caller of the loaders. Counts are last indexes as
// stored: element 0 of every table is included, and since entry 0 of the
// step table and of the attribute definitions is not a real entry, the last
// index is also the number of steps and of attribute definitions.
struct DictionaryCounts {
  int16_t reserved = 0;  // not written
  int16_t step_count = 0;
  int16_t last_step_attribute_slot = 0;
  int16_t attribute_def_count = 0;
  int16_t last_attribute_descriptor = 0;
  int16_t last_value_name = 0;
  int16_t last_set_constant = 0;
  int16_t last_value_range = 0;
  int32_t name_pool_bytes = 0;
  int32_t last_sorted_name = 0;
  // Filled by load_template_table.
  int16_t last_template_index = 0;
  int16_t last_template_cell = 0;  // held at most 32767; the table itself may be longer
  int32_t last_template_set = 0;
  int32_t last_template_chunk = 0;
  int32_t unused_template_count = 0;
};

struct DictionaryState {
  AreaTable<StepDescriptor> step_table;
  AreaTable<StepAttributeSlot> step_attribute_slots;
  AreaTable<AttributeDef> attribute_defs;
  AreaTable<AttributeDescriptor> attribute_descriptors;
  AreaTable<ValueName> value_names;
  AreaTable<ValueSet> set_constants;
  AreaTable<ValueRange> value_range_table;
  AreaTable<SortedName> sorted_names;
  // Whole blocks; names lie in the first name_pool_bytes of them.
  char* name_pool = nullptr;
  int32_t name_pool_bytes = 0;
  bool name_pool_loaded = false;
  // rank_index[r] = the sorted_names entry of rank r (0: none); built by
  // the first search by name, entries 0 ... sorted_names last index.
  int32_t* rank_index = nullptr;
  bool rank_index_built = false;
};
extern DictionaryState dictionary;

// Loads the dictionary area (areas.dictionary_area_offset of
// areas.app_file_fd). 0 loaded; -1 otherwise, with counts zeroed and nothing
// left loaded: no file or no area (no message), a range or name pool the
// file cannot hold or a failed read (no message; start-up reports the
// dictionary missing), or exhausted memory (message 94 printed). Names whose
// offset and length do not fit inside the pool's byte count are loaded as
// empty names (offset 0, length 0).
int load_dictionary(DictionaryCounts* counts);

// Releases every loaded table and the rank index; safe at any time.
void free_dictionary();

// Searches rank positions lo ... hi (clamped to 1 ... last index of
// sorted_names) for the name; the entry's value, or 0 when none matches.
// Names order by unsigned bytes, a proper prefix first. Builds the rank
// index on the first call (message 94 and abort_run(-1) when it cannot be
// allocated), also when lo > hi.
int32_t lookup_sorted_name(int32_t lo, int32_t hi, const char* name, int16_t length);

// The bytes of the name (offset, length) in the pool. False, with *bytes
// pointing at an empty text, when it does not lie inside the pool.
bool dictionary_name(int32_t offset, int16_t length, const char** bytes);

// Step 1 ... step count whose name equals (name, length) byte for byte, the
// first one in table order; 0 when none does.
int16_t find_step_by_name(const char* name, int16_t length);

}  // namespace korv
