// Compiled units: the rules, the tree grammar and the dictionaries of an
// application, seven kinds, each in its own area of the application file.
// A unit is found in its area's directory by name, name length and step,
// checked against the current step's stamps, and its tables are read into
// memory; they become the kind's current unit. Each kind keeps the last
// sixteen units it loaded in a round-robin cache, so that a unit named again
// is swapped in without reading its tables.
//
// The mechanism exists once and is driven by a UnitKindDescription: where the
// kind's area is, how its directory entries are laid out and numbered, how
// its names are addressed, which stamps are compared, what "no area" means,
// and the layout of every table. The kinds' own modules (rules_units.h, ...)
// hold the descriptions, typed views of the current tables and the code readers.
//
// Every count, offset and range taken from the file is checked before it is
// followed: a directory or name that does not fit its block matches nothing,
// and a table range that does not fit the file refuses the unit (status 0).
#pragma once

#include "runtime/text_numbers.h"

#include <cstdint>

#include "runtime/app_file.h"
#include "runtime/area_table.h"
#include "runtime/byte_reader.h"

namespace korv {

inline constexpr int kUnitCacheSlots = 16;
inline constexpr int kMaxUnitTables = 31;            // the tree grammar has the most
inline constexpr int kMaxDirectoryEntryBytes = 432;  // likewise

// Kind numbers, in the order of the kinds' cache state.
enum UnitKind : int {
  UNIT_GENERATION_RULES = 0,
  UNIT_ANALYSIS_RULES = 1,
  UNIT_TREE_GRAMMAR = 2,
  UNIT_GENERATION_DICTIONARY = 3,
  UNIT_TEXT_DICTIONARY = 4,
  UNIT_ANALYSIS_DICTIONARY = 5,
  UNIT_TREE_DICTIONARY = 6,
  kUnitKindCount = 7,
};

// Loader statuses. A kind whose status carries the entry number (the tree
// grammar) reports entry number + 1 in place of UNIT_LOADED.
enum UnitStatus : int16_t {
  UNIT_LOADED = 1,     // the unit is current (loaded, or found in the cache)
  UNIT_NOT_FOUND = 0,  // no entry matches, or the unit was refused
  UNIT_NO_MEMORY = -1, // message 94 written
  UNIT_NO_AREA = -2,   // no application file, or the kind has no area
};

// What a loader tells its caller about the matched unit, filled before the
// stamp checks (so also for a refused unit).
struct UnitInfo {
  // Third word of each table's range: the last index of an element table,
  // whatever the whole-block tables keep there. Tables past the kind's
  // count are not written.
  int32_t last_index[kMaxUnitTables] = {};
  uint64_t stamp = 0;
  int16_t direction_word = 0;                // text dictionary
  int32_t condition_cache_words[3] = {};     // tree grammar
};

// One table of a kind: its layout in the file and its records in memory.
struct UnitTableLayout {
  int32_t element_size = 0;  // bytes of an element in the file; 0: whole blocks
  int32_t record_size = 0;   // bytes of a decoded record in memory
  int32_t max_elements = kMaxLongTableElements;
  // Decodes one element into its record (zeroed beforehand); null copies
  // the element's bytes as they stand (record_size must equal element_size).
  void (*decode)(const ByteReader& element, void* record) = nullptr;
};

// The tables of one unit: record pointers by table number and their counts
// (records; bytes for a table of whole blocks).
struct UnitTables {
  void* table[kMaxUnitTables] = {};
  int32_t count[kMaxUnitTables] = {};
};

// Everything that makes one kind differ from another.
struct UnitKindDescription {
  UnitKind kind = UNIT_GENERATION_RULES;
  int64_t ApplicationAreas::*area_offset = nullptr;

  // Directory: entries of entry_size bytes, entries_per_block to a block.
  // Entry i (i = first_entry ... first_entry + count - 1) lies in block
  // directory start + i / entries_per_block at position i mod entries_per_block.
  int32_t entry_size = 0;
  int32_t entries_per_block = 1;
  int32_t first_entry = 1;
  int32_t directory_block_field = 16;   // header field of the directory start; -1: fixed
  int32_t fixed_directory_block = 1;
  // A header field that must hold required_version (-1: none); another
  // value prints version_message, reports UNIT_NO_AREA on that call and
  // leaves the area without entries until the cache is released.
  int32_t version_field = -1;
  int32_t required_version = 0;
  int16_t version_message = 0;
  // True: the directory block and the name block read by one call are kept
  // for the next, so that asking for the same unit again reads nothing.
  bool keep_directory_block = true;
  bool keep_name_block = true;

  // Entry fields (byte offsets in the entry). A name lies in one block: at
  // the offset counted from the first byte of block 1 (name_block_field
  // -1), or at the offset within the block named by name_block_field.
  int32_t name_block_field = -1;
  int32_t name_offset_field = 0;    // int32
  int32_t name_length_field = 4;    // int16
  int32_t step_field = 6;           // int16
  int32_t stamp_field = 8;          // uint64
  int32_t ranges_field = 28;        // TableRange of table k at ranges_field + 12 k
  void (*fill_info)(const ByteReader& entry, UnitInfo* info) = nullptr;  // the kind's own fields
  bool status_is_entry_number = false;  // status = entry number + 1

  // Stamp checks, in order: entry stamp < step_stamp, then < step_stamp_2.
  int32_t stamp_count = 2;
  int16_t stamp_labels[2] = {LABEL_UNIT_OLDER_THAN_STEP, LABEL_UNIT_OLDER_THAN_STEP_2};

  // No application file or no area: this status, after on_no_area (null: nothing).
  int16_t no_area_status = UNIT_NO_AREA;
  void (*on_no_area)() = nullptr;

  int32_t table_count = 0;
  const UnitTableLayout* tables = nullptr;

  // Called when a unit becomes current (loaded or found in the cache), with
  // its tables, and with null when the kind no longer has a current unit
  // (its tables were released). The kind publishes its typed view here.
  void (*on_current)(const UnitTables* tables) = nullptr;
};

struct UnitCacheSlot {
  UnitTables tables;
  char* name = nullptr;  // owned copy of the unit's name
  int16_t name_length = 0;
  int16_t step = 0;
  bool used = false;
};

// The state of one kind: its cache, its current unit and its area.
struct UnitKindState {
  const UnitKindDescription* desc = nullptr;  // recorded by the first load
  UnitCacheSlot slots[kUnitCacheSlots];
  int16_t unit_cache_last = -1;  // slot filled last; -1: empty cache
  bool full = false;             // all sixteen slots have been used
  int16_t current_slot = -1;     // slot of the current unit; -1: none

  bool area_header_read = false;
  int32_t entry_count = 0;
  int32_t first_directory_block = 0;
  uint8_t directory_block[kAreaBlockBytes] = {};
  int32_t directory_block_held = -1;
  uint8_t name_block[kAreaBlockBytes] = {};
  int32_t name_block_held = -1;
  uint8_t matched_entry[kMaxDirectoryEntryBytes] = {};

  int32_t units_read = 0;  // units read from the file since the last release
};

struct UnitCacheState {
  UnitKindState kinds[kUnitKindCount];
};
extern UnitCacheState unit_caches;

// Finds, checks and makes current the unit (name, name_length, step) of the
// kind: from the cache when it holds it, else read from the file. Returns
// the status (UnitStatus, or entry number + 1 for kinds that report it).
// With a status below 1 the kind's current unit stays what it was, unless
// making room for the unit released it (then the kind has none).
int16_t load_unit(const UnitKindDescription& desc, const char* name, int16_t name_length,
                  int16_t step, UnitInfo* info);

// load_unit for the kinds' loaders, which give the status through *status
// (left alone when status is null).
void load_unit_with_status(const UnitKindDescription& desc, const char* name,
                           int16_t name_length, int16_t step, int16_t* status, UnitInfo* info);

// Releases every cached unit of the kind and brings its state back to the
// start: empty cache, no current unit, area header to be read again.
void release_unit_cache(const UnitKindDescription& desc);

// Releases the caches of every kind that has loaded (or tried to load) a
// unit: the end of the run and abort_run call this.
void free_unit_caches();

// The text-buffer size in bytes (max_text_length characters of char_width
// bytes each), which bounds every text a unit's reader copies out.
int32_t unit_text_capacity();

}  // namespace korv
