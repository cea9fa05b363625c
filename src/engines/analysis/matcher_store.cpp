#include "engines/analysis/matcher_store.h"

#include <cstring>

#include "engines/analysis/text_matcher.h"
#include "engines/chunk_strings.h"
#include "runtime/app_file.h"
#include "runtime/memory.h"
#include "runtime/run_end.h"
#include "runtime/run_state.h"
#include "units/dictionary_units.h"

namespace korv {

PagedStore matcher_store{kMatcherStoreConfig};
MatcherStoreState matcher;

// A full page of items has to fit the page size: 14 states of 72 bytes take 1008 bytes, 85 cells
// of 12 bytes take 1020.
static_assert(kMatcherStateLayout.per_page * kMatcherStateLayout.item_size <=
              kMatcherStoreConfig.page_size);
static_assert(kMatcherCellLayout.per_page * kMatcherCellLayout.item_size <=
              kMatcherStoreConfig.page_size);
// Slot ranges of neighbouring kinds must meet without overlap: chunks hold slots 10 and 11, the
// result stack starts at 12. The row chunks, 18 and 19, must end exactly at the store's slot
// count.
static_assert(kMatcherChunkLayout.first_slot + kMatcherChunkLayout.slot_count ==
              kResultStackLayout.first_slot);
static_assert(kRowChunkLayout.first_slot + kRowChunkLayout.slot_count ==
              kMatcherStoreConfig.slot_count);

namespace {

constexpr int64_t kPageBytes = kMatcherStoreConfig.page_size;

// A negative count reads as 0, so a frame then gets no cells and the template row offset is not
// pulled below its base.
int32_t attribute_count() { return run.step.attribute_count > 0 ? run.step.attribute_count : 0; }

[[noreturn]] void store_exhausted() {
  print_message(kMatcherStoreConfig.out_of_memory_message);
  abort_run(-1);
}

// ---- Kind 1: page p in slot 4 + p mod 2 ------------------------------------------------

uint8_t* window_page(int64_t page) {
  if (page > INT32_MAX) store_exhausted();
  const auto p = static_cast<int32_t>(page);
  // Consecutive pages alternate between the two slots (page 6 in slot 4, page 7 in slot 5), so
  // stepping over a page boundary does not displace the page just used.
  return matcher_store.page_address(p, static_cast<int16_t>(kWindowTextFirstSlot + p % 2),
                                    kWindowTextKind);
}

// ---- Chunk strings of kinds 4 and 8 ----------------------------------------------------

uint8_t* chunk_address(const KindLayout& layout, int64_t c) {
  if (c > INT32_MAX) c = -1;  // past the store: the scratch page
  return matcher_store.item_address(layout, static_cast<int32_t>(c));
}

static_assert(kMatcherChunkBytes == kChunkStringBytes);

// Bytes from .. from + n - 1 of the string that starts at chunk `first`.
void chunks_out(const KindLayout& layout, int32_t first, int64_t from, int64_t n, char* dst) {
  read_chunk_range([&layout](int64_t c) { return chunk_address(layout, c); }, first, from, n, dst);
}

void chunks_in(const KindLayout& layout, int32_t first, int64_t from, int64_t n, const char* src) {
  write_chunk_range([&layout](int64_t c) { return chunk_address(layout, c); }, first, from, n,
                    src);
}

// ---- Frame allocation ------------------------------------------------------------------

MatcherFrame& frame() { return matcher.frame; }

// The frame's next cell, copied field by field: a cell that was just made
// up field by field is not read back whole, in another width.
void append_frame_cell(const AttributeCell& cell) {
  const int32_t set_ref = cell.set_ref, chunk_ref = cell.chunk_ref, length = cell.length;
  frame().cell_top = advance_matcher_top(frame().cell_top, 1);
  AttributeCell* at = get_matcher_store_cell(frame().cell_top);
  at->set_ref = set_ref;
  at->chunk_ref = chunk_ref;
  at->length = length;
}
// The frame's next `count` cells, cell i made by make(i), written a page's
// run at a time: cells on one page lie side by side. make must not map a
// page of the cell kind (it may allocate sets and strings).
template <typename Make>
void append_frame_cells(int32_t count, Make make) {
  constexpr int32_t per_page = kMatcherCellLayout.per_page;
  int32_t i = 0;
  while (i < count) {
    const int32_t n = advance_matcher_top(frame().cell_top, 1);
    const int32_t room = per_page - n % per_page;
    const int32_t run = count - i < room ? count - i : room;
    frame().cell_top = advance_matcher_top(frame().cell_top, run);
    AttributeCell* at = get_matcher_store_cell(n);
    for (int32_t k = 0; k < run; ++k, ++i) {
      const AttributeCell cell = make(i);
      at[k].set_ref = cell.set_ref;
      at[k].chunk_ref = cell.chunk_ref;
      at[k].length = cell.length;
    }
  }
}
int32_t new_frame_set(const ValueSet& set) { return allocate_frame_set(set); }
int32_t new_frame_string(int32_t n) { return allocate_frame_string(n, nullptr); }

// A copy of variable cell `source` with its own set and string. The source
// is read whole before anything is allocated, so a copy never reads what
// it has just written.
AttributeCell own_copy(int32_t source) {
  AttributeCell cell = *get_matcher_store_cell(source);
  if (cell.set_ref != 0) cell.set_ref = new_frame_set(*get_matcher_store_set(cell.set_ref));
  if (cell.length > 0) {
    const int32_t from = cell.chunk_ref;
    const int32_t to = new_frame_string(cell.length);
    cell.chunk_ref = to;
    copy_chunk_string(
        cell.length,
        [from](int32_t i, int32_t count, char* buf) {
          chunks_out(kMatcherChunkLayout, from + i, 0, count, buf);
        },
        [to](int32_t i, int32_t count, const char* buf) {
          chunks_in(kMatcherChunkLayout, to + i, 0, count, buf);
        });
  } else {
    cell.chunk_ref = 0;
    cell.length = 0;
  }
  return cell;
}

// Entry cell `e` of the text dictionary as a variable cell: its set from the
// entry sets, its string from the entry chunks (cut where the unit's chunk
// table ends).
AttributeCell from_template(int64_t e) {
  const TextDictionaryView& unit = dictionary_units.text;
  AttributeCell cell{0, 0, 0};
  const DictionaryEntryCell* entry = unit.entry_cells.at(e);
  if (entry == nullptr) return cell;
  const ValueSet* s = entry->set >= 1 ? unit.entry_sets.at(entry->set) : nullptr;
  if (s != nullptr) cell.set_ref = new_frame_set(*s);
  const int64_t held = entry->first_chunk >= 0
                           ? (static_cast<int64_t>(unit.entry_chunks.count) - entry->first_chunk) *
                                 kMatcherChunkBytes
                           : 0;
  const int64_t length = entry->length < held ? entry->length : held;
  if (length > 0) {
    cell.length = static_cast<int32_t>(length);
    const int32_t from = entry->first_chunk;
    const int32_t to = new_frame_string(cell.length);
    cell.chunk_ref = to;
    copy_chunk_string(
        length,
        [from](int32_t i, int32_t count, char* buf) {
          read_text_dictionary_chunks(from + i, count, buf, count);
        },
        [to](int32_t i, int32_t count, const char* buf) {
          chunks_in(kMatcherChunkLayout, to + i, 0, count, buf);
        });
  }
  return cell;
}

}  // namespace

int32_t advance_matcher_top(int32_t top, int64_t by) {
  // The sum is formed in 64 bits, so a top of INT32_MAX advanced by 1 is caught here instead of
  // wrapping to a negative number.
  const int64_t v = static_cast<int64_t>(top) + by;
  if (v < 0 || v > INT32_MAX) store_exhausted();
  return static_cast<int32_t>(v);
}

// ---- Store operations ------------------------------------------------------------------

uint8_t* map_matcher_store_page(int32_t page, int16_t slot, int16_t kind) {
  return matcher_store.map_page(page, slot, kind);
}

int16_t init_matcher_store() {
  init_paged_store(matcher_store);
  matcher.frame = MatcherFrame{};
  matcher.empty_set = ValueSet{};
  if (matcher.window == nullptr) {
    matcher.window = allocate_of<char>(kWindowBytes);
    if (matcher.window == nullptr) store_exhausted();
  }
  return 1;
}

void free_matcher_store_pages() {
  free_paged_store(matcher_store);
  forget_text_matcher_index();
  release_memory(matcher.window);
  matcher.window = nullptr;
}

void reset_matcher_store() {
  free_matcher_store_pages();
  matcher = MatcherStoreState{};
}


void read_matcher_store_bytes_across_pages(int32_t offset, int32_t n, char* dst) {
  if (n <= 0) return;
  if (offset < 0) {
    std::memset(dst, 0, static_cast<size_t>(n));
    return;
  }
  int64_t at = offset;
  int64_t left = n;
  if (at % kPageBytes + left <= kPageBytes) {  // on one page, as most windows are
    std::memcpy(dst, window_page(at / kPageBytes) + at % kPageBytes, static_cast<size_t>(left));
    return;
  }
  while (left > 0) {
    const int64_t in_page = at % kPageBytes;
    const int64_t piece = left < kPageBytes - in_page ? left : kPageBytes - in_page;
    std::memcpy(dst, window_page(at / kPageBytes) + in_page, static_cast<size_t>(piece));
    dst += piece;
    at += piece;
    left -= piece;
  }
}

void write_matcher_store_bytes_across_pages(int32_t offset, int32_t n, const char* src) {
  if (n <= 0 || offset < 0) return;
  int64_t at = offset;
  int64_t left = n;
  if (at % kPageBytes + left <= kPageBytes) {  // on one page, as most windows are
    std::memcpy(window_page(at / kPageBytes) + at % kPageBytes, src, static_cast<size_t>(left));
    return;
  }
  while (left > 0) {
    const int64_t in_page = at % kPageBytes;
    const int64_t piece = left < kPageBytes - in_page ? left : kPageBytes - in_page;
    std::memcpy(window_page(at / kPageBytes) + in_page, src, static_cast<size_t>(piece));
    src += piece;
    at += piece;
    left -= piece;
  }
}

// Cells are put by value, copied before the store is touched: the source
// may lie on another page of the same slot, which the store's mapping
// would replace.
void put_matcher_store_cell(int32_t n, AttributeCell cell) { *get_matcher_store_cell(n) = cell; }
void put_matcher_store_set(int32_t n, const ValueSet& set) {
  const ValueSet copy = set;
  *get_matcher_store_set(n) = copy;
}
void read_matcher_store_chunks(int32_t chunk, int32_t n, char* dst) {
  chunks_out(kMatcherChunkLayout, chunk, 0, n, dst);
}
void write_matcher_store_chunks(int32_t chunk, int32_t n, const char* src) {
  chunks_in(kMatcherChunkLayout, chunk, 0, n, src);
}

AttributeCell* get_segment_row_cell(int32_t n) {
  return reinterpret_cast<AttributeCell*>(matcher_store.item_address(kRowCellLayout, n));
}
void put_segment_row_cell(int32_t n, AttributeCell cell) { *get_segment_row_cell(n) = cell; }
ValueSet* get_segment_row_set(int32_t n) {
  return reinterpret_cast<ValueSet*>(matcher_store.item_address(kRowSetLayout, n));
}
void put_segment_row_set(int32_t n, const ValueSet& set) {
  const ValueSet copy = set;
  *get_segment_row_set(n) = copy;
}
void read_segment_row_chunks(int32_t chunk, int32_t n, char* dst) {
  chunks_out(kRowChunkLayout, chunk, 0, n, dst);
}
void write_segment_row_chunks(int32_t chunk, int32_t n, const char* src) {
  chunks_in(kRowChunkLayout, chunk, 0, n, src);
}

MatcherResultEntry* get_matcher_stack_entry(int16_t n) {
  return reinterpret_cast<MatcherResultEntry*>(matcher_store.item_address(kResultStackLayout, n));
}
void put_matcher_stack_entry(int16_t n, const MatcherResultEntry& entry) {
  const MatcherResultEntry copy = entry;
  *get_matcher_stack_entry(n) = copy;
}

// ---- Frames ------------------------------------------------------------------------------

int32_t allocate_frame_cell(AttributeCell cell) {
  frame().cell_top = advance_matcher_top(frame().cell_top, 1);
  put_matcher_store_cell(frame().cell_top, cell);
  return frame().cell_top;
}

int32_t allocate_frame_set(const ValueSet& set) {
  const ValueSet copy = set;
  frame().set_top = advance_matcher_top(frame().set_top, 1);
  put_matcher_store_set(frame().set_top, copy);
  return frame().set_top;
}

// The string takes n / 16 + 1 chunks from the top on, so the next one
// starts past its last chunk.
int32_t allocate_frame_string(int32_t n, const char* bytes) {
  // With chunk_top 7 and n = 40, first is 8 and the top becomes 10. With n = 16 the top becomes 9:
  // a second chunk is taken although the bytes fill just one.
  const int32_t first = advance_matcher_top(frame().chunk_top, 1);
  frame().chunk_top = advance_matcher_top(first, n / kMatcherChunkBytes);
  if (bytes != nullptr) write_matcher_store_chunks(first, n, bytes);
  return first;
}

void enter_matcher_frame() {
  const MatcherState& s = matcher.state;
  MatcherFrame& f = frame();
  f.active = true;
  f.cell_top = f.entry_cell_top = s.var_cell_top;
  f.set_top = f.entry_set_top = s.var_set_top;
  f.chunk_top = f.entry_chunk_top = s.var_chunk_top;
  f.word_base = s.word_base;
  f.group_base = s.group_base;
  const int32_t previous = s.frame_base;
  const int32_t count = attribute_count();
  f.frame_base = advance_matcher_top(f.cell_top, 1);
  // A copy needs a frame to copy from: the state names one only after a
  // frame has been left.
  f.copy_frame = (s.state_flags & MS_COPY_FRAME) != 0 && previous > 0;
  if (f.copy_frame) {
    // The previous frame lies at or below the entry cell top, so the copies
    // (above it) never land on a cell still to be read.
    for (int32_t i = 0; i < count; ++i) append_frame_cell(own_copy(previous + i));
    return;
  }
  if (s.template_row >= 0) {
    f.copy_frame = true;
    const int64_t row = static_cast<int64_t>(count) * s.template_row + s.template_base;
    append_frame_cells(count, [row](int32_t i) { return from_template(row + i); });
    return;
  }
  append_frame_cells(count, [](int32_t) { return AttributeCell{0, 0, 0}; });
}

void leave_matcher_frame() {
  MatcherState& s = matcher.state;
  const MatcherFrame& f = frame();
  if (f.active) {
    // The committed tops become the entry tops of the next frame, which from then on treats this
    // frame's items as shared.
    s.var_cell_top = f.cell_top;
    s.var_set_top = f.set_top;
    s.var_chunk_top = f.chunk_top;
    s.frame_base = f.frame_base;
    s.word_base = f.word_base;
    s.group_base = f.group_base;
    // The flag is only ever added here; one already set in the state stays set even if this frame
    // was not a copy.
    if (f.copy_frame) s.state_flags = static_cast<uint16_t>(s.state_flags | MS_COPY_FRAME);
  }
  // Runs without an active frame too, storing the state as it stands. analysis_depth must
  // therefore already name the record meant to receive it.
  save_matcher_state();
}

}  // namespace korv
