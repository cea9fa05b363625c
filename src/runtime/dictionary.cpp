#include "runtime/dictionary.h"

#include <cstring>

#include "runtime/app_file.h"
#include "runtime/run_end.h"
#include "runtime/text_numbers.h"

namespace korv {

// Owns the tables, the name pool and the rank index. Even a lookup can write here, because
// lookup_sorted_name builds the index on demand.
DictionaryState dictionary;

namespace {

// Block 0 of the dictionary area: eight TableRanges from +8, then the name
// pool's first block, last block and byte count.
constexpr int64_t kFirstRangeOffset = 8;
// The eight ranges fill bytes 8 to 103, 12 bytes each, so the pool's three numbers start at 8 + 8
// * 12 = 104.
constexpr int64_t kNamePoolOffset = 104;

// The first argument is the record size in the file and must cover the furthest read of the
// matching decoder: decode_step reads 4 bytes at 52 and so ends at 56 of 64.
constexpr AreaTableLayout kStepLayout = table_layout(64, 1, kMaxShortTableElements);
constexpr AreaTableLayout kSlotLayout = table_layout(6, 1, kMaxShortTableElements);
constexpr AreaTableLayout kAttributeDefLayout = table_layout(16, 1, kMaxShortTableElements);
constexpr AreaTableLayout kDescriptorLayout = table_layout(20, 1, kMaxShortTableElements);
constexpr AreaTableLayout kValueNameLayout = table_layout(12, 1, kMaxShortTableElements);
constexpr AreaTableLayout kSetLayout = table_layout(32, 1, kMaxShortTableElements);
constexpr AreaTableLayout kValueRangeLayout = table_layout(8, 1, kMaxShortTableElements);
constexpr AreaTableLayout kSortedNameLayout = table_layout(20, 1, kMaxShortTableElements);

// Element decoders: each reads one record of exactly its file size, so the
// reads cannot fall outside the element.
void decode_step(const ByteReader& e, StepDescriptor* d) {
  // Offsets are positions in the file record, not in the struct. The bytes between the fields read
  // here, such as 6 and 7, are skipped.
  e.i32(0, &d->name_offset);
  e.i16(4, &d->name_length);
  e.u64(8, &d->stamp);
  e.i16(16, &d->first_slot);
  e.i16(18, &d->last_slot);
  e.u64(24, &d->stamp_2);
  e.i16(32, &d->attribute_count);
  e.i16(34, &d->first_template);
  e.i16(38, &d->last_template);
  e.i16(40, &d->template_cell_base);
  e.i32(44, &d->template_set_base);
  e.i32(52, &d->template_chunk_base);
}

void decode_slot(const ByteReader& e, StepAttributeSlot* d) {
  e.i32(0, &d->definition);
  e.i16(4, &d->reference_capacity);
}

void decode_attribute_def(const ByteReader& e, AttributeDef* d) {
  e.i32(0, &d->name_offset);
  e.i16(4, &d->name_length);
  e.i16(6, &d->first_descriptor);
  e.i16(8, &d->last_descriptor);
}

void decode_descriptor(const ByteReader& e, AttributeDescriptor* d) {
  e.i32(0, &d->name_offset);
  e.i16(4, &d->name_length);
  e.i16(6, &d->group);
  e.i16(8, &d->bit_position);
  e.i16(10, &d->bit_width);
  e.i16(12, &d->mask_index);
  e.i16(14, &d->first_value_name);
  e.i16(16, &d->value_count);
  e.i16(18, &d->kind);
}

void decode_value_name(const ByteReader& e, ValueName* d) {
  e.i32(0, &d->name_offset);
  e.i16(4, &d->name_length);
  e.i16(6, &d->position);
  e.i32(8, &d->value);
}

void decode_set(const ByteReader& e, ValueSet* d) {
  for (int w = 0; w < 8; ++w) e.u32(4 * w, &d->words[w]);
}

void decode_value_range(const ByteReader& e, ValueRange* d) {
  e.i16(0, &d->low_bit);
  e.i16(2, &d->high_bit);
  e.i16(4, &d->group);
  e.i16(6, &d->head);
}

void decode_sorted_name(const ByteReader& e, SortedName* d) {
  e.i32(0, &d->name_offset);
  e.i16(4, &d->name_length);
  e.i32(12, &d->value);
  e.i32(16, &d->rank);
}

bool name_inside_pool(int32_t offset, int16_t length) {
  // The sum is formed in 64 bits, so a large offset cannot wrap round and pass. A name may end
  // exactly at the pool's end: with 100 bytes, offset 98 with length 2 passes and with length 3
  // fails.
  return offset >= 0 && length >= 0 &&
         static_cast<int64_t>(offset) + length <= dictionary.name_pool_bytes;
}

// A name that does not lie inside the pool becomes the empty name, so that
// every reader that goes straight at a record stays inside the pool.
template <typename T>
void clear_names_outside_pool(AreaTable<T>* table) {
  for (int32_t i = 0; i < table->count; ++i) {
    T& r = table->items[i];
    if (!name_inside_pool(r.name_offset, r.name_length)) {
      r.name_offset = 0;
      r.name_length = 0;
    }
  }
}

void zero_dictionary_counts(DictionaryCounts* counts) {
  counts->step_count = 0;
  counts->last_step_attribute_slot = 0;
  counts->attribute_def_count = 0;
  counts->last_attribute_descriptor = 0;
  counts->last_value_name = 0;
  counts->last_set_constant = 0;
  counts->last_value_range = 0;
  counts->name_pool_bytes = 0;
  counts->last_sorted_name = 0;
}

// Element 0 is not a real entry, so the last usable index is one below the element count: 5
// elements give 4.
int16_t last_index(int32_t count) { return static_cast<int16_t>(count - 1); }

// Loads one table; false stops the load. Running out of memory is the only
// failure that has its own message.
template <typename T>
bool load_table(const AreaSource& source, const ByteReader& header, int table_number,
                const AreaTableLayout& layout, void (*decode)(const ByteReader&, T*),
                AreaTable<T>* table) {
  TableRange range;
  // A range that cannot be decoded fails without a message; the caller sees only the false.
  if (!decode_table_range(header, kFirstRangeOffset + kTableRangeBytes * table_number, &range)) {
    return false;
  }
  const AreaTableStatus status = load_area_table(source, range, layout, decode, table);
  if (status == AREA_TABLE_NO_MEMORY) print_message(MSG_NO_MEMORY);
  return status == AREA_TABLE_OK;
}

bool load_name_pool(const AreaSource& source, const ByteReader& header) {
  int32_t first = 0, last = 0, bytes = 0;
  if (!header.i32(kNamePoolOffset, &first) || !header.i32(kNamePoolOffset + 4, &last) ||
      !header.i32(kNamePoolOffset + 8, &bytes)) {
    return false;
  }
  // Must come before the size is computed, since the allocation below relies on first and last
  // being a valid pair of block numbers.
  if (!blocks_inside_file(source, first, last)) return false;
  // Both ends are included: blocks 5 to 7 are 3 blocks.
  const int64_t blocks = static_cast<int64_t>(last) - first + 1;
  if (bytes < 0 || bytes > blocks * kAreaBlockBytes) return false;
  // Room is made for whole blocks, although the names may use fewer bytes, because the read below
  // fills whole blocks.
  char* pool = static_cast<char*>(allocate_array(blocks * kAreaBlockBytes, 1));
  if (pool == nullptr) {
    print_message(MSG_NO_MEMORY);
    return false;
  }
  if (!read_area_blocks(source, first, last, pool)) {
    // The pool is not yet entered in the dictionary, so free_dictionary would not find it; it has
    // to be released here.
    release_memory(pool);
    return false;
  }
  dictionary.name_pool = pool;
  dictionary.name_pool_bytes = bytes;
  dictionary.name_pool_loaded = true;
  return true;
}

bool load_all_tables() {
  AreaSource source;
  if (!open_area_source(areas.app_file_fd, areas.dictionary_area_offset, &source)) return false;
  uint8_t block[kAreaBlockBytes];
  if (!read_area_header(source, block)) return false;
  const ByteReader header(block, sizeof block);
  DictionaryState& d = dictionary;
  // The chain stops at the first failure and leaves the tables loaded so far in place;
  // load_dictionary then frees them.
  return load_table(source, header, 0, kStepLayout, decode_step, &d.step_table) &&
         load_table(source, header, 1, kSlotLayout, decode_slot, &d.step_attribute_slots) &&
         load_table(source, header, 2, kAttributeDefLayout, decode_attribute_def,
                    &d.attribute_defs) &&
         load_table(source, header, 3, kDescriptorLayout, decode_descriptor,
                    &d.attribute_descriptors) &&
         load_table(source, header, 4, kValueNameLayout, decode_value_name, &d.value_names) &&
         load_table(source, header, 5, kSetLayout, decode_set, &d.set_constants) &&
         load_table(source, header, 6, kValueRangeLayout, decode_value_range,
                    &d.value_range_table) &&
         load_table(source, header, 7, kSortedNameLayout, decode_sorted_name, &d.sorted_names) &&
         load_name_pool(source, header);
}

// Turns the entry-to-rank numbers round into rank-to-entry. Entries 1, 2, 3 with ranks 3, 1, 2
// give index[1] = 2, index[2] = 3 and index[3] = 1.
void build_rank_index() {
  const int32_t n = dictionary.sorted_names.count - 1;
  int32_t* index = allocate_of<int32_t>(static_cast<int64_t>(n) + 1);
  if (index == nullptr) {
    print_message(MSG_NO_MEMORY);
    abort_run(-1);
  }
  for (int32_t r = 0; r <= n; ++r) index[r] = 0;
  // Ranks come from the file: one outside 1 ... n names no position and is
  // left out; a position that no entry claims stays 0, "no entry".
  for (int32_t i = 1; i <= n; ++i) {
    const int32_t rank = dictionary.sorted_names.items[i].rank;
    // When two entries claim the same rank, the later one stays.
    if (rank >= 1 && rank <= n) index[rank] = i;
  }
  dictionary.rank_index = index;
  dictionary.rank_index_built = true;
}

// Unsigned byte order; at equal common bytes the shorter name comes first.
int compare_names(const char* a, int32_t a_len, const char* b, int32_t b_len) {
  const int32_t common = a_len < b_len ? a_len : b_len;
  for (int32_t i = 0; i < common; ++i) {
    // Plain char may be signed, which would sort bytes from 0x80 up before ASCII. The ranks in the
    // file must follow this same order, or the binary search misses names.
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a_len == b_len ? 0 : (a_len < b_len ? -1 : 1);
}

}  // namespace

// Returns 0, or -1 with all counts zero and the dictionary empty. Name pointers handed out before
// the call are invalid afterwards, because the old pool is freed first.
int load_dictionary(DictionaryCounts* counts) {
  free_dictionary();
  zero_dictionary_counts(counts);
  if (!load_all_tables()) {
    free_dictionary();
    return -1;
  }
  DictionaryState& d = dictionary;
  // Can run only after the whole load: the pool comes last in it, and its byte count is what the
  // names are checked against.
  clear_names_outside_pool(&d.step_table);
  clear_names_outside_pool(&d.attribute_defs);
  clear_names_outside_pool(&d.attribute_descriptors);
  clear_names_outside_pool(&d.value_names);
  clear_names_outside_pool(&d.sorted_names);
  counts->step_count = last_index(d.step_table.count);
  counts->last_step_attribute_slot = last_index(d.step_attribute_slots.count);
  counts->attribute_def_count = last_index(d.attribute_defs.count);
  counts->last_attribute_descriptor = last_index(d.attribute_descriptors.count);
  counts->last_value_name = last_index(d.value_names.count);
  counts->last_set_constant = last_index(d.set_constants.count);
  counts->last_value_range = last_index(d.value_range_table.count);
  counts->name_pool_bytes = d.name_pool_bytes;
  counts->last_sorted_name = d.sorted_names.count - 1;
  return 0;
}

void free_dictionary() {
  DictionaryState& d = dictionary;
  release_area_table(&d.step_table);
  release_area_table(&d.step_attribute_slots);
  release_area_table(&d.attribute_defs);
  release_area_table(&d.attribute_descriptors);
  release_area_table(&d.value_names);
  release_area_table(&d.set_constants);
  release_area_table(&d.value_range_table);
  release_area_table(&d.sorted_names);
  if (d.name_pool_loaded) release_memory(d.name_pool);
  if (d.rank_index_built) release_memory(d.rank_index);
  // Drops the freed pointers together with the flags that mark them as owned, so that a later call
  // does not release them again.
  d = DictionaryState{};
}

// lo and hi are ranks, not entry numbers, and both are included. The result is the entry's value,
// so a stored value of 0 looks the same as a name that was not found.
int32_t lookup_sorted_name(int32_t lo, int32_t hi, const char* name, int16_t length) {
  if (!dictionary.sorted_names.loaded) return 0;
  if (!dictionary.rank_index_built) build_rank_index();
  const int32_t n = dictionary.sorted_names.count - 1;
  // Clamping to 1 ... n keeps mid inside the rank index; a range that is empty afterwards skips
  // the loop and gives 0.
  if (lo < 1) lo = 1;
  if (hi > n) hi = n;
  if (length < 0) return 0;
  while (lo <= hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    const int32_t entry = dictionary.rank_index[mid];
    if (entry < 1 || entry > n) return 0;  // a rank no entry holds: the list is broken here
    const SortedName& s = dictionary.sorted_names.items[entry];
    const char* bytes = nullptr;
    // A name that cannot be fetched is compared as the empty name, which sorts before every other.
    const int32_t entry_length = dictionary_name(s.name_offset, s.name_length, &bytes) ? s.name_length : 0;
    const int c = compare_names(name, length, bytes, entry_length);
    if (c == 0) return s.value;
    // The name sorts before the entry, so the upper half goes: in ranks 1 ... 7 the first mid is
    // 4, and 1 ... 3 remain.
    if (c < 0) {
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  return 0;
}

// Sets *bytes in either case, to an empty string on failure. On success it points into the pool,
// where no terminator is promised, so callers must use the length; it stays valid until
// free_dictionary.
bool dictionary_name(int32_t offset, int16_t length, const char** bytes) {
  if (!dictionary.name_pool_loaded || !name_inside_pool(offset, length)) {
    *bytes = "";
    return false;
  }
  *bytes = dictionary.name_pool + offset;
  return true;
}

// Returns the first step with exactly this name, or 0.
int16_t find_step_by_name(const char* name, int16_t length) {
  if (length < 0) return 0;
  for (int32_t i = 1; i < dictionary.step_table.count; ++i) {
    const StepDescriptor& s = dictionary.step_table.items[i];
    const char* bytes = nullptr;
    if (s.name_length != length || !dictionary_name(s.name_offset, s.name_length, &bytes)) continue;
    // With length 0 memcmp is skipped, so name is not read, and the first step with an empty name
    // matches. That includes a step whose name was cleared at load for lying outside the pool.
    if (length == 0 || std::memcmp(bytes, name, static_cast<size_t>(length)) == 0) {
      return static_cast<int16_t>(i);
    }
  }
  return 0;
}

}  // namespace korv
