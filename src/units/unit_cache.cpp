#include "units/unit_cache.h"

#include <cstring>

#include "runtime/run_state.h"
#include "runtime/text_numbers.h"

namespace korv {

UnitCacheState unit_caches;

namespace {

UnitKindState& state_of(const UnitKindDescription& desc) { return unit_caches.kinds[desc.kind]; }

// Reads block `block` of the area into `buffer`; false when the block does
// not lie inside the file or the read comes back short.
bool read_block(const AreaSource& source, int64_t block, uint8_t* buffer) {
  if (block < 0 || block > INT32_MAX) return false;
  const int32_t b = static_cast<int32_t>(block);
  return blocks_inside_file(source, b, b) && read_area_blocks(source, b, b, buffer);
}

void release_tables(const UnitKindDescription& desc, UnitTables* tables) {
  for (int32_t k = 0; k < desc.table_count; ++k) release_memory(tables->table[k]);
  *tables = UnitTables{};
}

void release_slot(const UnitKindDescription& desc, UnitCacheSlot* slot) {
  release_tables(desc, &slot->tables);
  release_memory(slot->name);
  *slot = UnitCacheSlot{};
}

// Forgets the current unit when its tables are about to be released.
void drop_current_if(const UnitKindDescription& desc, UnitKindState& st, int slot) {
  if (st.current_slot != slot) return;
  st.current_slot = -1;
  if (desc.on_current != nullptr) desc.on_current(nullptr);
}

void make_current(const UnitKindDescription& desc, UnitKindState& st, int slot) {
  st.current_slot = static_cast<int16_t>(slot);
  if (desc.on_current != nullptr) desc.on_current(&st.slots[slot].tables);
}

bool other_slot_used(const UnitKindState& st, int slot) {
  for (int s = 0; s < kUnitCacheSlots; ++s) {
    if (s != slot && st.slots[s].used) return true;
  }
  return false;
}

// ---- Area header and directory ----------------------------------------------

// Reads block 0 on the first call after a release. False: no area.
bool read_area_state(const UnitKindDescription& desc, UnitKindState& st, const AreaSource& source,
                     int16_t* status) {
  if (st.area_header_read) return true;
  uint8_t block[kAreaBlockBytes];
  if (!read_area_header(source, block)) {
    // Block 0 cannot be read: the kind has no area, as when it has no offset.
    if (desc.on_no_area != nullptr) desc.on_no_area();
    *status = desc.no_area_status;
    return false;
  }
  const ByteReader header(block, sizeof block);
  st.area_header_read = true;
  st.directory_block_held = -1;
  st.name_block_held = -1;
  st.entry_count = 0;
  if (desc.version_field >= 0) {
    int32_t version = 0;
    header.i32(desc.version_field, &version);
    if (version != desc.required_version) {
      print_message(desc.version_message);
      *status = UNIT_NO_AREA;
      return false;
    }
  }
  int32_t count = 0, first = desc.fixed_directory_block;
  header.i32(0, &count);
  if (desc.directory_block_field >= 0) header.i32(desc.directory_block_field, &first);
  // Block 0 is the header: a directory that would start there (or before)
  // is not one, and the area is taken to hold no entry.
  st.entry_count = count > 0 && first >= 1 ? count : 0;
  st.first_directory_block = first;
  return true;
}

struct EntryFields {
  int64_t name_block = 0;   // block of the area holding the name
  int32_t name_pos = 0;     // byte offset in that block
  int16_t name_length = 0;
  int16_t step = 0;
};

// The name's block and position, or false when the entry's name does not
// lie inside one block.
bool decode_entry(const UnitKindDescription& desc, const ByteReader& entry, EntryFields* f) {
  int32_t offset = 0;
  if (!entry.i32(desc.name_offset_field, &offset) ||
      !entry.i16(desc.name_length_field, &f->name_length) ||
      !entry.i16(desc.step_field, &f->step)) {
    return false;
  }
  if (desc.name_block_field < 0) {
    if (offset < 0) return false;
    f->name_block = 1 + static_cast<int64_t>(offset / kAreaBlockBytes);
    f->name_pos = offset % kAreaBlockBytes;
  } else {
    int32_t block = 0;
    if (!entry.i32(desc.name_block_field, &block)) return false;
    if (block < 0 || offset < 0 || offset >= kAreaBlockBytes) return false;
    f->name_block = block;
    f->name_pos = offset;
  }
  return f->name_length >= 0 && f->name_pos + f->name_length <= kAreaBlockBytes;
}

bool name_matches(UnitKindState& st, const AreaSource& source, const EntryFields& f,
                  const char* name, int16_t name_length) {
  if (f.name_length != name_length) return false;
  if (name_length == 0) return true;
  if (f.name_block != st.name_block_held) {
    st.name_block_held = -1;
    if (!read_block(source, f.name_block, st.name_block)) return false;
    st.name_block_held = static_cast<int32_t>(f.name_block);
  }
  return std::memcmp(st.name_block + f.name_pos, name, static_cast<size_t>(name_length)) == 0;
}

// Walks the directory from its first entry. The entry number of the match,
// or first_entry - 1 when none matches (or a directory block is unreadable).
int64_t search_directory(const UnitKindDescription& desc, UnitKindState& st,
                         const AreaSource& source, const char* name, int16_t name_length,
                         int16_t step) {
  const int32_t per_block = desc.entries_per_block;
  if (per_block <= 0 || desc.entry_size <= 0 || desc.entry_size > kMaxDirectoryEntryBytes ||
      per_block * desc.entry_size > kAreaBlockBytes) {
    return desc.first_entry - 1;  // a description whose entries do not fit a block
  }
  for (int64_t n = 0; n < st.entry_count; ++n) {
    const int64_t i = desc.first_entry + n;
    const int64_t block = st.first_directory_block + i / per_block;
    if (block != st.directory_block_held) {
      st.directory_block_held = -1;
      if (!read_block(source, block, st.directory_block)) break;
      st.directory_block_held = static_cast<int32_t>(block);
    }
    const ByteReader entry(st.directory_block + (i % per_block) * desc.entry_size,
                           static_cast<size_t>(desc.entry_size));
    EntryFields f;
    if (!decode_entry(desc, entry, &f)) continue;
    if (!name_matches(st, source, f, name, name_length)) continue;
    if (f.step != step) continue;
    std::memcpy(st.matched_entry, entry.data(), static_cast<size_t>(desc.entry_size));
    return i;
  }
  return desc.first_entry - 1;
}

void fill_unit_info(const UnitKindDescription& desc, const ByteReader& entry, UnitInfo* info) {
  for (int32_t k = 0; k < desc.table_count; ++k) {
    entry.i32(desc.ranges_field + kTableRangeBytes * k + 8, &info->last_index[k]);
  }
  entry.u64(desc.stamp_field, &info->stamp);
  if (desc.fill_info != nullptr) desc.fill_info(entry, info);
}

// 0 when the unit is accepted, else the label of the stamp that refuses it.
int16_t refusing_stamp_label(const UnitKindDescription& desc, const ByteReader& entry) {
  uint64_t stamp = 0;
  entry.u64(desc.stamp_field, &stamp);
  const uint64_t step_stamps[2] = {run.step.step_stamp, run.step.step_stamp_2};
  for (int32_t s = 0; s < desc.stamp_count && s < 2; ++s) {
    if (stamp < step_stamps[s]) return desc.stamp_labels[s];
  }
  return 0;
}

// ---- Tables -------------------------------------------------------------------

struct DecodeContext {
  const UnitTableLayout* table;
  uint8_t* records;
};

void decode_element(const ByteReader& element, int32_t index, void* c) {
  auto* ctx = static_cast<DecodeContext*>(c);
  uint8_t* record = ctx->records + static_cast<int64_t>(index) * ctx->table->record_size;
  if (ctx->table->decode != nullptr) {
    ctx->table->decode(element, record);
  } else {
    element.bytes(0, ctx->table->record_size, record);
  }
}

// Loads one table of the unit into *out (count into *count).
AreaTableStatus load_table(const AreaSource& source, const UnitTableLayout& table,
                           const TableRange& range, void** out, int32_t* count) {
  *out = nullptr;
  *count = 0;
  if (table.element_size == 0) {
    // Whole blocks first ... last; an empty table is given as last = first - 1.
    if (range.first_block < 0) return AREA_TABLE_REFUSED;
    const int64_t blocks = static_cast<int64_t>(range.last_block) - range.first_block + 1;
    if (blocks < 0 || (blocks > 0 && !blocks_inside_file(source, range.first_block,
                                                          range.last_block))) {
      return AREA_TABLE_REFUSED;
    }
    if (blocks * kAreaBlockBytes > INT32_MAX) return AREA_TABLE_REFUSED;
    void* bytes = allocate_array(blocks * kAreaBlockBytes, 1);
    if (bytes == nullptr) return AREA_TABLE_NO_MEMORY;
    if (blocks > 0 && !read_area_blocks(source, range.first_block, range.last_block, bytes)) {
      release_memory(bytes);
      return AREA_TABLE_REFUSED;
    }
    *out = bytes;
    *count = static_cast<int32_t>(blocks * kAreaBlockBytes);
    return AREA_TABLE_OK;
  }
  const AreaTableLayout layout = table_layout(table.element_size, 0, table.max_elements);
  const int32_t n = checked_element_count(source, range, layout);
  if (n < 0) return AREA_TABLE_REFUSED;
  auto* records = static_cast<uint8_t*>(allocate_array(n, table.record_size));
  if (records == nullptr) return AREA_TABLE_NO_MEMORY;
  std::memset(records, 0, static_cast<size_t>(n) * static_cast<size_t>(table.record_size));
  DecodeContext context{&table, records};
  if (!read_area_elements(source, range, layout, n, decode_element, &context)) {
    release_memory(records);
    return AREA_TABLE_REFUSED;
  }
  *out = records;
  *count = n;
  return AREA_TABLE_OK;
}

// Reads every table of the matched entry into the slot. On failure the
// tables read so far stay in the slot (released by the caller).
AreaTableStatus load_slot_tables(const UnitKindDescription& desc, const UnitKindState& st,
                                 const AreaSource& source, UnitCacheSlot* slot) {
  const ByteReader entry(st.matched_entry, static_cast<size_t>(desc.entry_size));
  for (int32_t k = 0; k < desc.table_count; ++k) {
    TableRange range;
    if (!decode_table_range(entry, desc.ranges_field + kTableRangeBytes * k, &range)) {
      return AREA_TABLE_REFUSED;
    }
    const AreaTableStatus status =
        load_table(source, desc.tables[k], range, &slot->tables.table[k], &slot->tables.count[k]);
    if (status != AREA_TABLE_OK) return status;
  }
  return AREA_TABLE_OK;
}

// Empties the cache but for the unit being loaded, which moves to slot 0
// with its name; the next load attempt starts there.
void keep_only(const UnitKindDescription& desc, UnitKindState& st, int slot) {
  UnitCacheSlot kept = st.slots[slot];
  st.slots[slot] = UnitCacheSlot{};
  for (int s = 0; s < kUnitCacheSlots; ++s) {
    if (!st.slots[s].used) continue;
    drop_current_if(desc, st, s);
    release_slot(desc, &st.slots[s]);
  }
  st.slots[0] = kept;
  st.unit_cache_last = 0;
  st.full = false;
}

// Loads the matched unit into a fresh slot. The status: 1 loaded, 0 refused
// (a range outside the file), -1 out of memory with nothing left to free.
int16_t load_into_cache(const UnitKindDescription& desc, UnitKindState& st,
                        const AreaSource& source, const char* name, int16_t name_length,
                        int16_t step) {
  const int16_t last_before = st.unit_cache_last;
  const bool full_before = st.full;
  int slot = st.unit_cache_last + 1;
  if (slot >= kUnitCacheSlots) {
    slot = 0;
    st.full = true;
  }
  st.unit_cache_last = static_cast<int16_t>(slot);
  if (st.slots[slot].used) {
    drop_current_if(desc, st, slot);
    release_slot(desc, &st.slots[slot]);
  }
  UnitCacheSlot* s = &st.slots[slot];
  s->name_length = name_length;
  s->step = step;
  s->name = allocate_of<char>(name_length);
  bool retried = false;
  for (;;) {
    AreaTableStatus status = AREA_TABLE_NO_MEMORY;
    if (s->name != nullptr) {
      if (name_length > 0) std::memcpy(s->name, name, static_cast<size_t>(name_length));
      status = load_slot_tables(desc, st, source, s);
    }
    if (status == AREA_TABLE_OK) break;
    release_tables(desc, &s->tables);
    if (status == AREA_TABLE_NO_MEMORY && !retried && other_slot_used(st, slot)) {
      // Make room: this unit alone in slot 0, and start again.
      retried = true;
      keep_only(desc, st, slot);
      slot = 0;
      s = &st.slots[0];
      if (s->name == nullptr) s->name = allocate_of<char>(name_length);
      continue;
    }
    release_slot(desc, s);
    if (!other_slot_used(st, slot)) {
      st.unit_cache_last = -1;
      st.full = false;
    } else if (!full_before) {
      st.unit_cache_last = last_before;
      st.full = false;
    }
    if (status == AREA_TABLE_NO_MEMORY) {
      print_message(MSG_NO_MEMORY);
      return UNIT_NO_MEMORY;
    }
    return UNIT_NOT_FOUND;
  }
  s->used = true;
  st.units_read += 1;
  make_current(desc, st, slot);
  return UNIT_LOADED;
}

int find_cached(const UnitKindState& st, const char* name, int16_t name_length, int16_t step) {
  if (st.unit_cache_last < 0 && !st.full) return -1;
  for (int s = st.full ? kUnitCacheSlots - 1 : st.unit_cache_last; s >= 0; --s) {
    const UnitCacheSlot& slot = st.slots[s];
    if (slot.used && slot.name_length == name_length && slot.step == step &&
        (name_length == 0 ||
         std::memcmp(slot.name, name, static_cast<size_t>(name_length)) == 0)) {
      return s;
    }
  }
  return -1;
}

}  // namespace

int16_t load_unit(const UnitKindDescription& desc, const char* name, int16_t name_length,
                  int16_t step, UnitInfo* info) {
  UnitKindState& st = state_of(desc);
  st.desc = &desc;
  const int64_t area_offset = areas.*desc.area_offset;
  AreaSource source;
  if (areas.app_file_fd < 0 || area_offset == 0 ||
      !open_area_source(areas.app_file_fd, area_offset, &source)) {
    if (desc.on_no_area != nullptr) desc.on_no_area();
    return desc.no_area_status;
  }
  int16_t status = UNIT_NOT_FOUND;
  if (!read_area_state(desc, st, source, &status)) return status;
  if (name_length < 0 || (name_length > 0 && name == nullptr)) return UNIT_NOT_FOUND;
  if (!desc.keep_directory_block) st.directory_block_held = -1;
  if (!desc.keep_name_block) st.name_block_held = -1;

  const int64_t entry = search_directory(desc, st, source, name, name_length, step);
  if (entry < desc.first_entry) return UNIT_NOT_FOUND;
  const ByteReader matched(st.matched_entry, static_cast<size_t>(desc.entry_size));
  if (info != nullptr) fill_unit_info(desc, matched, info);
  int16_t found = UNIT_LOADED;
  if (desc.status_is_entry_number) {
    if (entry + 1 > INT16_MAX) return UNIT_NOT_FOUND;
    found = static_cast<int16_t>(entry + 1);
  }
  const int16_t label = refusing_stamp_label(desc, matched);
  if (label != 0) {
    list_labelled_text(TEXT_GROUP_LABELS, label, name, name_length);
    return UNIT_NOT_FOUND;
  }

  const int cached = find_cached(st, name, name_length, step);
  if (cached >= 0) {
    make_current(desc, st, cached);
    return found;
  }
  const int16_t loaded = load_into_cache(desc, st, source, name, name_length, step);
  return loaded == UNIT_LOADED ? found : loaded;
}

void release_unit_cache(const UnitKindDescription& desc) {
  UnitKindState& st = state_of(desc);
  for (int s = 0; s < kUnitCacheSlots; ++s) {
    if (st.slots[s].used) release_slot(desc, &st.slots[s]);
  }
  st = UnitKindState{};
  if (desc.on_current != nullptr) desc.on_current(nullptr);
}

void free_unit_caches() {
  for (UnitKindState& st : unit_caches.kinds) {
    if (st.desc != nullptr) release_unit_cache(*st.desc);
  }
}

void load_unit_with_status(const UnitKindDescription& desc, const char* name,
                           int16_t name_length, int16_t step, int16_t* status, UnitInfo* info) {
  const int16_t s = load_unit(desc, name, name_length, step, info);
  if (status != nullptr) *status = s;
}

int32_t unit_text_capacity() {
  const int64_t bytes = static_cast<int64_t>(tables.max_text_length) * tables.char_width;
  return bytes < 0 ? 0 : bytes > INT32_MAX ? INT32_MAX : static_cast<int32_t>(bytes);
}

}  // namespace korv
