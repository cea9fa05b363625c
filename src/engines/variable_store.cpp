/*
 * Keeps the generation variables in one paged store, as cells that refer to value sets and chunk
 * strings by number, next to two byte streams for word text and output. Allocation just moves a
 * top upwards; entering a frame puts the tops back to the frame's own and so drops what lies above
 * them. Marks taken at that moment tell the writers which items are older and may be shared, and
 * those are copied before a change. The accessors at the end split a handle into area and number
 * and then go to a store cell, a segment's tree node or a text buffer. Page slots are reused, so
 * values are copied out before another page is mapped.
 */
#include "engines/variable_store.h"

#include <cstring>

#include "engines/chunk_strings.h"
#include "engines/generation/segments.h"
#include "engines/in_place_attributes.h"
#include "engines/text_copy.h"
#include "forest/nodes.h"
#include "forest/tree_store.h"
#include "interpreter/operands.h"
#include "runtime/app_file.h"
#include "runtime/run_end.h"
#include "runtime/run_state.h"
#include "units/dictionary_units.h"
#include "units/rules_units.h"

namespace korv {

PagedStore program_variable_store{kProgramVariableStoreConfig};
VariableStoreState variable_store;

// The first values have the form area * 256 + m that area_of and m_of take apart: 0x403 is area 4
// with m = 3, which segment_node resolves to the node of the segment three back.
VarDesc generation_variable_table[kGenerationVariableCount] = {
    {0x600, 0, 0}, {0x100, 0, 0}, {0x200, 0, 0}, {0x300, 0, 0}, {0x401, 0, 0}, {0x402, 0, 0},
    {0x403, 0, 0}, {0x404, 0, 0}, {0x405, 0, 0}, {0x406, 0, 0}, {0x407, 0, 0}, {0x408, 0, 0},
    {0x409, 0, 0}, {0x40A, 0, 0}, {0x501, 0, 0}, {0x502, 0, 0}, {0x503, 0, 0}, {0x504, 0, 0},
    {0x505, 0, 0}, {0x506, 0, 0}, {0x507, 0, 0}, {0x508, 0, 0}, {0x509, 0, 0}, {0x50A, 0, 0}};

// Cells lie in the pages as raw bytes and get_variable_store_cell reinterprets them in place, so
// the size is pinned here.
static_assert(sizeof(VariableCell) == 12);
// item_address gives a pointer into a single page, and the records are copied or used through it
// in one piece. A page therefore has to hold its full number of items without one running over the
// end.
static_assert(kFrameRecordLayout.per_page * kFrameRecordLayout.item_size <=
              kProgramVariableStoreConfig.page_size);
static_assert(kVariableCellLayout.per_page * kVariableCellLayout.item_size <=
              kProgramVariableStoreConfig.page_size);

namespace {

VariableStoreState& vs = variable_store;
constexpr int64_t kPageBytes = kProgramVariableStoreConfig.page_size;

int32_t attribute_count() { return run.step.attribute_count > 0 ? run.step.attribute_count : 0; }

[[noreturn]] void store_exhausted() { end_run_variable_store_exhausted(); }

// A top that would leave int32 cannot be addressed: the store is full.
int32_t advanced_top(int32_t top, int64_t by) {
  const int64_t v = static_cast<int64_t>(top) + by;
  if (v < 0 || v > INT32_MAX) store_exhausted();
  return static_cast<int32_t>(v);
}

// ---- Byte streams (kinds 1 and 5): page p of kind k in slot 2k + p mod 2 ----------

uint8_t* stream_page(int16_t kind, int64_t page) {
  // Neighbouring pages of a stream fall into different slots: for kind 5, page 6 goes to slot 10
  // and page 7 to slot 11. The kind is part of the slot number, so the two streams do not push out
  // each other's pages.
  if (page > INT32_MAX) store_exhausted();
  const auto p = static_cast<int32_t>(page);
  return program_variable_store.page_address(p, static_cast<int16_t>(2 * kind + p % 2), kind);
}

// Copies piece by piece, because only one page is addressable through a pointer. With offset
// kPageBytes - 3 and n = 10, the first turn takes 3 bytes and the second takes 7 from the start of
// the next page. A negative offset gives n zero bytes.
void stream_read(int16_t kind, int64_t offset, int64_t n, char* dst) {
  if (n <= 0) return;
  if (offset < 0) {
    std::memset(dst, 0, static_cast<size_t>(n));
    return;
  }
  while (n > 0) {
    const int64_t at = offset % kPageBytes;
    const int64_t piece = n < kPageBytes - at ? n : kPageBytes - at;
    std::memcpy(dst, stream_page(kind, offset / kPageBytes) + at, static_cast<size_t>(piece));
    dst += piece;
    offset += piece;
    n -= piece;
  }
}

// Splits at page ends as stream_read does. A negative offset drops the whole write without a
// message.
void stream_write(int16_t kind, int64_t offset, int64_t n, const char* src) {
  if (n <= 0 || offset < 0) return;
  while (n > 0) {
    const int64_t at = offset % kPageBytes;
    const int64_t piece = n < kPageBytes - at ? n : kPageBytes - at;
    std::memcpy(stream_page(kind, offset / kPageBytes) + at, src, static_cast<size_t>(piece));
    src += piece;
    offset += piece;
    n -= piece;
  }
}

// ---- Chunk strings -------------------------------------------------------------------

uint8_t* chunk_address(int64_t c) {
  if (c > INT32_MAX) c = -1;  // past the store: the scratch page
  return program_variable_store.item_address(kVariableChunkLayout, static_cast<int32_t>(c));
}

static_assert(kVariableChunkBytes == kChunkStringBytes);

// Bytes from .. from + n - 1 of the string that starts at chunk `first`.
void chunk_bytes_out(int32_t first, int64_t from, int64_t n, char* dst) {
  read_chunk_range(chunk_address, first, from, n, dst);
}

void chunk_bytes_in(int32_t first, int64_t from, int64_t n, const char* src) {
  write_chunk_range(chunk_address, first, from, n, src);
}

// A new string holding the n bytes that `read_piece` gives, 16 at a time
// (piece i: bytes 16 i .. 16 i + count - 1 of the source, into buf).
template <typename ReadPiece>
int32_t allocate_string_from(int32_t n, ReadPiece read_piece) {
  // The chunks are reserved before the first piece is read, so read_piece must not allocate
  // strings in this store. Each piece passes through buf, since mapping the target chunk's page
  // may replace the page the source was read from.
  const int32_t first = allocate_variable_string(n, nullptr);
  copy_chunk_string(n, read_piece, [first](int32_t i, int32_t count, const char* buf) {
    std::memcpy(chunk_address(static_cast<int64_t>(first) + i), buf, static_cast<size_t>(count));
  });
  return first;
}

// A copy of the store's own string (the source lies below the new chunks).
int32_t copy_variable_string(int32_t from, int32_t n) {
  return allocate_string_from(n, [from](int32_t i, int32_t count, char* buf) {
    std::memcpy(buf, chunk_address(static_cast<int64_t>(from) + i), static_cast<size_t>(count));
  });
}

// A top is the number of the last item in use, so it is moved first and then used. Starting from
// 0, the first item gets number 1, which leaves 0 free to mean "no set" in set_ref.
int32_t allocate_cell(const VariableCell& cell) {
  vs.variable_cell_top = advanced_top(vs.variable_cell_top, 1);
  put_variable_store_cell(vs.variable_cell_top, cell);
  return vs.variable_cell_top;
}

// A cell's copy with its own set and string.
VariableCell deep_copy(VariableCell cell) {
  if (cell.set_ref != 0) {
    // The set is taken by value: the pointer leads into a mapped page, and the allocation below
    // may map another page into that slot.
    const ValueSet s = *get_variable_store_set(cell.set_ref);
    cell.set_ref = allocate_variable_set(s);
  }
  if (cell.length > 0) {
    cell.chunk_ref = copy_variable_string(cell.chunk_ref, cell.length);
  } else {
    cell.chunk_ref = 0;
    cell.length = 0;
  }
  return cell;
}

// The frame's own frame variables from a generation-dictionary row: entry
// cell row + j, its set from the entry sets, its string from the entry
// chunks (cut where the unit's chunk table ends). Returns the first cell.
int32_t build_from_template(int32_t row) {
  const DecisionTreeView& unit = dictionary_units.generation;
  // This only computes the number the first allocate_cell will give; the top itself does not move
  // yet. Sets and strings count on tops of their own, so the cells of one row stay consecutive and
  // column j is cell first + j.
  const int32_t first = advanced_top(vs.variable_cell_top, 1);
  for (int32_t j = 0; j < attribute_count(); ++j) {
    VariableCell cell{0, 0, 0};
    const DictionaryEntryCell* e = unit.entry_cells.at(static_cast<int64_t>(row) + j);
    if (e != nullptr) {
      const ValueSet* s = e->set >= 1 ? unit.entry_sets.at(e->set) : nullptr;
      if (s != nullptr) cell.set_ref = allocate_variable_set(*s);
      // The bytes from the entry's first chunk to the end of the chunk table. With 100 chunks and
      // first_chunk 98, held is 32, so an entry length of 40 is cut to 32. A negative first_chunk
      // gives no text.
      const int64_t held =
          e->first_chunk >= 0
              ? (static_cast<int64_t>(unit.entry_chunks.count) - e->first_chunk) * 16
              : 0;
      const int64_t length = e->length < held ? e->length : held;
      if (length > 0) {
        const int32_t from = e->first_chunk;
        cell.chunk_ref = allocate_string_from(
            static_cast<int32_t>(length), [from](int32_t i, int32_t count, char* buf) {
              read_generation_dictionary_chunks(from + i, count, buf, count);
            });
        cell.length = static_cast<int32_t>(length);
      }
    }
    allocate_cell(cell);
  }
  return first;
}

// ---- Text sources of the variables ---------------------------------------------------

enum class Where : int8_t { kNone, kChunks, kWord, kOutputText };
struct TextRef {
  Where where = Where::kNone;
  int32_t start = 0;
  int32_t length = 0;
};

// Does no range check of its own: the caller keeps from + n within t.length. For output text the
// memcpy relies on segment_text having cut the length to the buffer's capacity.
void text_bytes(const TextRef& t, int64_t from, int64_t n, char* dst) {
  switch (t.where) {
    case Where::kChunks:
      chunk_bytes_out(t.start, from, n, dst);
      break;
    case Where::kWord:
      stream_read(kWordTextKind, t.start + from, n, dst);
      break;
    case Where::kOutputText:
      std::memcpy(dst, run.buffers.output_text + t.start + from, static_cast<size_t>(n));
      break;
    case Where::kNone:
      std::memset(dst, 0, static_cast<size_t>(n));
      break;
  }
}

// The variable's text, cut to what a copy may hold.
int32_t copy_variable_text(const TextRef& t, char* dst) {
  return copy_text_cut(
      t.length, [&t](int64_t from, int64_t n, char* to) { text_bytes(t, from, n, to); }, dst);
}

// ---- Segments and handles ----------------------------------------------------------

int32_t area_of(int handle) { return handle >= 0 ? handle >> 8 : -1; }
int32_t m_of(int handle) { return handle & 0xFF; }

int32_t current_segment() { return vs.frame_context.segment_index; }

bool segment_exists(int64_t i) { return i >= 0 && i < kSegmentTableSize; }

// Segment c - n; -1 when c < n.
int32_t segment_back(int32_t n) {
  // n = 0 gives the current segment itself. With c = 2, n = 3 would be segment -1, so the result
  // is -1, which the callers take as no node or empty text.
  const int64_t i = static_cast<int64_t>(current_segment()) - n;
  return n >= 0 && segment_exists(i) ? static_cast<int32_t>(i) : -1;
}

// The k-th segment of non-zero length counting back from c - 1; the
// segment being generated never counts. -1 when there is none.
int32_t nonempty_back(int32_t k) {
  if (k < 1) return -1;
  int32_t i = current_segment();
  // The current index may lie past the table, so the scan is made to start at the last table entry
  // at most.
  if (i > kSegmentTableSize) i = kSegmentTableSize;
  for (--i; i >= 0; --i) {
    // The && lets k count down only at segments that have a length. With c = 3 and lengths 5, 0, 4
    // in segments 0 to 2, k = 1 gives 2, k = 2 gives 0 and k = 3 gives -1.
    if (segments.segment_table[i].length > 0 && --k == 0) return i;
  }
  return -1;
}

// The node of areas 3 to 5; 0 when there is none.
int32_t segment_node(int handle) {
  int32_t i = -1;
  switch (area_of(handle)) {
    case GENERATION_AREA_SEGMENT_NODE:
      i = segment_exists(current_segment()) ? current_segment() : -1;
      break;
    case GENERATION_AREA_PREVIOUS:
      i = segment_back(m_of(handle));
      break;
    case GENERATION_AREA_PREVIOUS_NONEMPTY:
      i = nonempty_back(m_of(handle));
      break;
    default:
      break;
  }
  return i >= 0 ? segments.segment_table[i].node : 0;
}

bool is_node_area(int handle) {
  const int32_t a = area_of(handle);
  return a >= GENERATION_AREA_SEGMENT_NODE && a <= GENERATION_AREA_PREVIOUS_NONEMPTY;
}

bool column_exists(int16_t column) { return column >= 0 && column < attribute_count(); }

// The store cell of an area-1 or area-2 variable; -1 for any other.
int64_t store_cell_of(int handle, int16_t column) {
  if (!column_exists(column)) return -1;
  const FrameContext& f = vs.frame_context;
  switch (area_of(handle)) {
    case GENERATION_AREA_NODE:
      return static_cast<int64_t>(f.area1_base) + column;
    case GENERATION_AREA_FRAME:
      return static_cast<int64_t>(f.area2_base) + column;
    default:
      return -1;
  }
}

// Returns a copy, which stays valid when a later access replaces the page. A number outside the
// range, such as the -1 of store_cell_of, reads as a cell without set or text.
VariableCell read_cell(int64_t c) {
  if (c < 0 || c > INT32_MAX) return VariableCell{0, 0, 0};
  return *get_variable_store_cell(static_cast<int32_t>(c));
}

TextRef segment_text(int32_t i) {
  if (i < 0) return {};
  const TextSegment& s = segments.segment_table[i];
  // Without a buffer the capacity is 0, so the test below turns every segment into empty text.
  // Otherwise the length is cut at the end of the buffer: capacity 100, offset 90 and length 20
  // give 10 bytes.
  const int64_t cap = run.buffers.output_text != nullptr ? run.buffers.output_text_capacity : 0;
  if (s.offset < 0 || s.offset >= cap || s.length <= 0) return {};
  const int64_t length = s.length < cap - s.offset ? s.length : cap - s.offset;
  return {Where::kOutputText, s.offset, static_cast<int32_t>(length)};
}

// The text of an area-1, area-2 or area-6 variable.
TextRef text_of(int handle, int16_t column) {
  if (area_of(handle) == GENERATION_AREA_TEXT) {
    if (column == 0)
      return {Where::kWord, vs.frame_context.word_offset, vs.frame_context.word_length};
    if (column >= 1 && column <= 10) return segment_text(segment_back(column));
    // Columns from 11 on count back over non-empty segments: column 14 is the fourth of them.
    // These column numbers select a text and are not measured against the attribute count.
    if (column >= 11) return segment_text(nonempty_back(column - 10));
    return {};
  }
  const int64_t c = store_cell_of(handle, column);
  if (c < 0) return {};
  const VariableCell cell = read_cell(c);
  return cell.length > 0 ? TextRef{Where::kChunks, cell.chunk_ref, cell.length} : TextRef{};
}


// ---- Copy-on-write of the node variables ---------------------------------------------

// The first write to a node variable in a frame whose node-variable cells
// are not newer than the frame copies all of them (sharing their sets and
// strings); the copies are then the frame's own.
void own_node_cells() {
  FrameContext& f = vs.frame_context;
  // A base above the mark means that this attempt already made its copies. With mark 40, base 31,
  // top 44 and 4 attributes, the first write copies cells 31 to 34 to 45 to 48 and sets the base
  // to 45; the next write finds 45 > 40 and returns.
  if (f.area1_base > vs.variable_cell_mark) return;
  const int32_t old_base = f.area1_base;
  const int32_t first = advanced_top(vs.variable_cell_top, 1);
  for (int32_t j = 0; j < attribute_count(); ++j)
    allocate_cell(read_cell(static_cast<int64_t>(old_base) + j));
  f.area1_base = first;
}

// The cell a writer of area 1 or 2 changes (after the copy-on-write); -1
// when the variable takes no write.
int64_t writable_cell_of(int handle, int16_t column) {
  // The column is tested before the copy-on-write, so that a write to a column that does not exist
  // leaves the frame's cells as they are.
  if (!column_exists(column)) return -1;
  // This has to come before store_cell_of, because it may move area1_base. A cell number computed
  // earlier would name the shared old cell.
  if (area_of(handle) == GENERATION_AREA_NODE) own_node_cells();
  const int64_t c = store_cell_of(handle, column);
  return c >= 0 && c <= INT32_MAX ? c : -1;
}

// ---- The node being generated (area 3), written in place --------------------------
//
// Its new sets and strings are numbered from the working area's tops in the
// forest header: nothing else allocates tree storage while a generation
// command runs.

int64_t segment_node_cell(int16_t column) {
  const int32_t node = segment_node(GENERATION_AREA_SEGMENT_NODE << 8);
  if (node <= 0 || !column_exists(column)) return -1;
  // A node's attribute cells follow the node's own number directly: node 50 has column 0 in cell
  // 51 and column 2 in cell 53. copy_node_into_frame uses the same rule.
  const int64_t c = static_cast<int64_t>(node) + 1 + column;
  return c <= INT32_MAX ? c : -1;
}

ValueSet* segment_node_set_for_write(int16_t column) {
  return in_place_set_for_write(segment_node_cell(column), &run.forest.base_tops[1]);
}

void write_segment_node_text(int16_t column, int len, const char* src) {
  write_in_place_text(segment_node_cell(column), len, src, &run.forest.base_tops[2]);
}

void write_segment_node_element(const ValueCell* src, int16_t column, int64_t offset,
                                int32_t size) {
  write_in_place_element(segment_node_cell(column), src, offset, size);
}

}  // namespace

// ---- Store operations -------------------------------------------------------------------

void end_run_variable_store_exhausted() {
  // store_exhausted is declared noreturn and ends in this function, so abort_run must not come
  // back.
  print_message(kProgramVariableStoreConfig.out_of_memory_message);
  abort_run(-1);
}

int16_t init_variable_store() {
  init_paged_store(program_variable_store);
  // With tops and marks at 0 the next items are numbered 1. frame_context and frame_depth are not
  // touched here; reset_variable_store is what returns them to their defaults.
  vs.variable_cell_top = vs.variable_set_top = vs.variable_chunk_top = 0;
  vs.variable_cell_mark = vs.variable_set_mark = vs.variable_chunk_mark = 0;
  vs.variable_empty_set = ValueSet{};
  vs.output_stream_length = 0;
  return 1;
}

uint8_t* map_variable_store_page(int32_t page, int16_t slot, int16_t kind) {
  return program_variable_store.map_page(page, slot, kind);
}

void free_variable_store_pages() { free_paged_store(program_variable_store); }
void free_variable_store() { free_paged_store(program_variable_store); }

void reset_variable_store() {
  free_variable_store();
  variable_store = VariableStoreState{};
}

// Fills the working copy from the record that frame_depth selects, so the depth has to be set
// first. Later changes to frame_context reach the store only through save_frame_record.
void load_frame_record() {
  std::memcpy(&vs.frame_context,
              program_variable_store.item_address(kFrameRecordLayout, vs.frame_depth),
              sizeof(FrameContext));
}

void save_frame_record() {
  std::memcpy(program_variable_store.item_address(kFrameRecordLayout, vs.frame_depth),
              &vs.frame_context, sizeof(FrameContext));
}

void read_variable_store_bytes(int32_t offset, int16_t n, char* buffer) {
  stream_read(kWordTextKind, offset, n, buffer);
}

void write_variable_store_bytes(int32_t offset, int16_t n, const char* buffer) {
  stream_write(kWordTextKind, offset, n, buffer);
}

// The pointer leads into a mapped page and holds only until another page takes that slot. Code
// that allocates or reads further store items in between has to work on a copy, as read_cell does.
VariableCell* get_variable_store_cell(int32_t n) {
  return reinterpret_cast<VariableCell*>(
      program_variable_store.item_address(kVariableCellLayout, n));
}

void put_variable_store_cell(int32_t n, const VariableCell& cell) {
  const VariableCell copy = cell;  // the source may lie on a page of the same slot
  *get_variable_store_cell(n) = copy;
}

ValueSet* get_variable_store_set(int32_t n) {
  return reinterpret_cast<ValueSet*>(program_variable_store.item_address(kVariableSetLayout, n));
}

void put_variable_store_set(int32_t n, const ValueSet& set) {
  const ValueSet copy = set;
  *get_variable_store_set(n) = copy;
}

void read_variable_store_chunks(int32_t first, int32_t n, char* buffer) {
  chunk_bytes_out(first, 0, n, buffer);
}

void write_variable_store_chunks(int32_t first, int32_t n, const char* buffer) {
  chunk_bytes_in(first, 0, n, buffer);
}

int32_t allocate_variable_set(const ValueSet& set) {
  const ValueSet copy = set;
  vs.variable_set_top = advanced_top(vs.variable_set_top, 1);
  put_variable_store_set(vs.variable_set_top, copy);
  return vs.variable_set_top;
}

int32_t allocate_variable_string(int32_t n, const char* bytes) {
  const int32_t first = advanced_top(vs.variable_chunk_top, 1);
  // A string takes n / 16 + 1 chunks. With the top at 7 and n = 20, it gets chunks 8 and 9. A
  // length of 16 also takes two chunks, and a length of 0 still takes one.
  vs.variable_chunk_top = advanced_top(first, n / kVariableChunkBytes);
  if (bytes != nullptr) write_variable_store_chunks(first, n, bytes);
  return first;
}

// ---- Frames --------------------------------------------------------------------------------

void enter_variable_frame() {
  FrameContext& f = vs.frame_context;
  // Putting the tops back gives up everything an earlier attempt allocated above them. The marks
  // stay at this height while the tops grow, so a number above its mark was made in this attempt;
  // own_node_cells and the writers compare against exactly that.
  vs.variable_cell_top = vs.variable_cell_mark = f.cell_top;
  vs.variable_set_top = vs.variable_set_mark = f.set_top;
  vs.variable_chunk_top = vs.variable_chunk_mark = f.chunk_top;
  const int32_t count = attribute_count();
  if ((f.flags & FRAME_COPY_VARIABLES) == 0) {
    if (f.template_row < 0) {
      // With no template and nothing to copy, the frame variables start as empty cells above the
      // mark, renewed at each such entry.
      f.area2_base = advanced_top(vs.variable_cell_top, 1);
      for (int32_t j = 0; j < count; ++j) allocate_cell(VariableCell{0, 0, 0});
      return;
    }
    // The row's values become the frame's own, below its tops, so that no
    // attempt in the frame changes them.
    f.area2_source = build_from_template(f.template_row);
    // Raising the frame's tops and the marks over the template keeps it as an unchanged source.
    // With cell_top 10 and 3 attributes, the template is cells 11 to 13, the mark becomes 13 and
    // the working copy below gets 14 to 16. The flag makes a later entry with this context skip
    // the build and copy from area2_source.
    f.cell_top = vs.variable_cell_top;
    f.set_top = vs.variable_set_top;
    f.chunk_top = vs.variable_chunk_top;
    vs.variable_cell_mark = f.cell_top;
    vs.variable_set_mark = f.set_top;
    vs.variable_chunk_mark = f.chunk_top;
    f.flags = static_cast<int16_t>(f.flags | FRAME_COPY_VARIABLES);
  }
  // This attempt's working copy: the source lies below the tops, so the
  // copies never land on a cell, set or chunk still to be read.
  const int32_t source = f.area2_source;
  // The copies get sets of their own, which is why get_var_set_for_write_a may change a frame
  // variable's set without comparing it with the mark.
  f.area2_base = advanced_top(vs.variable_cell_top, 1);
  for (int32_t j = 0; j < count; ++j)
    allocate_cell(deep_copy(read_cell(static_cast<int64_t>(source) + j)));
}

// Keeps the attempt's results: its tops become the frame's tops, so a later entry allocates above
// them, and its working cells become the source that an entry with FRAME_COPY_VARIABLES copies
// from.
void leave_variable_frame() {
  FrameContext& f = vs.frame_context;
  f.cell_top = vs.variable_cell_top;
  f.set_top = vs.variable_set_top;
  f.chunk_top = vs.variable_chunk_top;
  f.area2_source = f.area2_base;
  save_frame_record();
}

void copy_node_into_frame(int32_t node) {
  FrameContext& f = vs.frame_context;
  // Allocation restarts at the frame's own tops, so this belongs before enter_variable_frame: run
  // afterwards, it would write over the attempt's working cells. The marks are left alone; the
  // next entry raises them over the node's copy, and the first write to a node variable then makes
  // new cells.
  vs.variable_cell_top = f.cell_top;
  vs.variable_set_top = f.set_top;
  vs.variable_chunk_top = f.chunk_top;
  const int32_t first = advanced_top(vs.variable_cell_top, 1);
  for (int32_t a = 0; a < attribute_count(); ++a) {
    VariableCell cell{0, 0, 0};
    const int64_t c = static_cast<int64_t>(node) + 1 + a;
    // Without a node the frame still gets its full row of cells, just empty ones, so that
    // area1_base + column names a cell of its own for each column.
    if (node > 0 && c <= INT32_MAX) {
      const AttributeCell from = *get_attribute_cell(static_cast<int32_t>(c));
      if (from.set_ref != 0) cell.set_ref = allocate_variable_set(*get_tree_set(from.set_ref));
      if (from.length > 0) {
        const int32_t chunk = from.chunk_ref;
        cell.chunk_ref =
            allocate_string_from(from.length, [chunk](int32_t i, int32_t count, char* buf) {
              read_tree_chunks(chunk + i, count, buf);
            });
        cell.length = from.length;
      }
    }
    allocate_cell(cell);
  }
  f.area1_base = first;
  f.cell_top = vs.variable_cell_top;
  f.set_top = vs.variable_set_top;
  f.chunk_top = vs.variable_chunk_top;
}

// ---- Output stream ------------------------------------------------------------------------

void append_output_stream(const char* bytes, int32_t n) {
  if (n <= 0) return;
  // Computed before the write, so that a stream that would outgrow int32 ends the run with nothing
  // appended.
  const int32_t end = advanced_top(vs.output_stream_length, n);
  stream_write(kOutputStreamKind, vs.output_stream_length, n, bytes);
  vs.output_stream_length = end;
}

void read_output_stream(int32_t offset, int32_t n, char* buffer) {
  if (n <= 0) return;
  // Positions outside the stream come back as zeros. With a stream of 10 bytes, offset 8 and n = 5
  // give bytes 8 and 9 and three zeros; offset -2 and n = 5 give two zeros and then bytes 0 to 2.
  std::memset(buffer, 0, static_cast<size_t>(n));
  const int64_t from = offset > 0 ? offset : 0;
  const int64_t to = static_cast<int64_t>(offset) + n < vs.output_stream_length
                         ? static_cast<int64_t>(offset) + n
                         : vs.output_stream_length;
  if (to > from) stream_read(kOutputStreamKind, from, to - from, buffer + (from - offset));
}

// ---- Class A ------------------------------------------------------------------------------

const ValueSet* get_var_set_a(int handle, int16_t column) {
  if (is_node_area(handle)) {
    const int32_t node = segment_node(handle);
    return node > 0 ? get_node_attr_set(node, column) : &vs.variable_empty_set;
  }
  const int64_t c = store_cell_of(handle, column);
  const VariableCell cell = read_cell(c);
  // Variables without a set share one empty set, so the result is for reading only. Otherwise the
  // pointer leads into a store page and is subject to that page staying mapped.
  if (c < 0 || cell.set_ref == 0) return &vs.variable_empty_set;
  return get_variable_store_set(cell.set_ref);
}

void read_var_text_a(int handle, int16_t column, int* len_out, char* dst) {
  if (is_node_area(handle)) {
    const int32_t node = segment_node(handle);
    *len_out = 0;
    if (node > 0) read_node_attr_text(node, column, len_out, dst);
    return;
  }
  *len_out = copy_variable_text(text_of(handle, column), dst);
}

void get_var_text_length_a(int handle, int16_t column, int* len_out) {
  if (is_node_area(handle)) {
    const int32_t node = segment_node(handle);
    *len_out = 0;
    if (node > 0) get_node_attr_text_length(node, column, len_out);
    return;
  }
  // This is the full stored length, while read_var_text_a may deliver fewer bytes because its copy
  // is cut.
  const TextRef t = text_of(handle, column);
  *len_out = t.length > 0 ? t.length : 0;
}

void get_var_text_char_count_a(int handle, int16_t column, int* len_out) {
  int n = 0;
  // Uses the shared work_text buffer as scratch space, so text a caller still keeps there is
  // overwritten. The count covers the text as cut by the copy.
  read_var_text_a(handle, column, &n, run.buffers.work_text);
  *len_out = n > 0 ? count_text_chars(run.buffers.work_text, n) : 0;
}

void read_var_element_a(int handle, ValueCell* dst, int16_t column, int16_t index, int16_t type) {
  const int32_t size = number_type_size(type);
  if (size == 0) return;
  // A 2-byte number clears 4 bytes, so the two bytes after the value are zero as well. Cases that
  // find no element return with these zeros; an unknown type leaves dst untouched.
  std::memset(dst->bytes, 0, static_cast<size_t>(size == 2 ? 4 : size));
  if (index < 0) return;
  if (is_node_area(handle)) {
    const int32_t node = segment_node(handle);
    if (node > 0) read_node_attr_element(node, dst->bytes, column, index, type);
    return;
  }
  if (area_of(handle) == GENERATION_AREA_TEXT) return;
  const TextRef t = text_of(handle, column);
  const int64_t offset = static_cast<int64_t>(index) * size;
  // The element has to fit completely: index 3 of a 4-byte type starts at byte 12 and needs a
  // length of at least 16.
  if (t.length >= offset + size) text_bytes(t, offset, size, reinterpret_cast<char*>(dst->bytes));
}

ValueSet* get_var_set_for_write_a(int handle, int16_t column) {
  const int32_t area = area_of(handle);
  ValueSet* set = nullptr;
  if (area == GENERATION_AREA_SEGMENT_NODE) {
    set = segment_node_set_for_write(column);
  } else if (area == GENERATION_AREA_NODE || area == GENERATION_AREA_FRAME) {
    const int64_t c = writable_cell_of(handle, column);
    if (c >= 0) {
      VariableCell cell = read_cell(c);
      // A node variable's set older than the frame is shared with older
      // frames: the frame gets its own copy. A frame variable's set belongs
      // to this attempt's working copy.
      const bool own = cell.set_ref != 0 &&
                       (area == GENERATION_AREA_FRAME || cell.set_ref > vs.variable_set_mark);
      if (!own) {
        const ValueSet value =
            cell.set_ref != 0 ? *get_variable_store_set(cell.set_ref) : ValueSet{};
        // With a set mark of 20, a node variable's set 17 is copied to a new number above 20, and
        // the next write finds it to be the frame's own. The local cell must be stored again, or
        // the variable would still refer to the old set.
        cell.set_ref = allocate_variable_set(value);
        put_variable_store_cell(static_cast<int32_t>(c), cell);
      }
      set = get_variable_store_set(cell.set_ref);
    }
  }
  if (set != nullptr) return set;
  // A variable that takes no write still gets a usable set, emptied at each request so that
  // nothing from an earlier discarded write shows up in it.
  vs.discard_set = ValueSet{};
  return &vs.discard_set;
}

void write_var_text_a(int handle, int16_t column, int len, const char* src) {
  const int32_t area = area_of(handle);
  if (area == GENERATION_AREA_SEGMENT_NODE) {
    write_segment_node_text(column, len, src);
    return;
  }
  if (area != GENERATION_AREA_NODE && area != GENERATION_AREA_FRAME) return;
  const int64_t c = writable_cell_of(handle, column);
  if (c < 0) return;
  VariableCell cell = read_cell(c);
  if (len > 0) {
    // New text goes into new chunks instead of over the old ones, which other frames' cells may
    // still refer to. The old chunks are not given back singly; space returns when the tops are
    // put back.
    cell.chunk_ref = allocate_variable_string(len, src);
    cell.length = len;
  } else {
    cell.chunk_ref = 0;
    cell.length = 0;
  }
  put_variable_store_cell(static_cast<int32_t>(c), cell);
}

void write_var_element_a(int handle, const ValueCell* src, int16_t column, int16_t index,
                         int16_t type) {
  const int32_t size = number_type_size(type);
  if (size == 0 || index < 0) return;
  const int64_t offset = static_cast<int64_t>(index) * size;
  const int32_t area = area_of(handle);
  if (area == GENERATION_AREA_SEGMENT_NODE) {
    write_segment_node_element(src, column, offset, size);
    return;
  }
  if (area != GENERATION_AREA_NODE && area != GENERATION_AREA_FRAME) return;
  // Tested on the present cell, before writable_cell_of, so that an element beyond the text causes
  // no copy-on-write. Writing an element does not lengthen a string.
  if (read_cell(store_cell_of(handle, column)).length < offset + size) return;
  const int64_t c = writable_cell_of(handle, column);
  if (c < 0) return;
  VariableCell cell = read_cell(c);
  // A string not made in this attempt may be shared with older frames (the
  // node variables' copies share their strings): the change goes to a copy.
  if (cell.chunk_ref <= vs.variable_chunk_mark) {
    // The whole string is copied although one element changes, since the cell can refer to just
    // one string. With a chunk mark of 30, a string at chunk 28 moves above 30, and further
    // element writes in this attempt go straight into that copy.
    cell.chunk_ref = copy_variable_string(cell.chunk_ref, cell.length);
    put_variable_store_cell(static_cast<int32_t>(c), cell);
  }
  chunk_bytes_in(cell.chunk_ref, offset, size, reinterpret_cast<const char*>(src->bytes));
}

// Generation rule conditions and actions, and the conditions of generation-
// dictionary entries, read and write generation variables.
const CodeOps generation_condition_ops =
    make_code_ops(generation_condition_reader, generation_variable_class);
// The three tables share generation_variable_class and differ in their readers, so a change to how
// variables are reached affects conditions, actions and entry conditions alike.
const CodeOps generation_action_ops =
    make_code_ops(generation_action_reader, generation_variable_class);
const CodeOps generation_entry_condition_ops =
    make_code_ops(generation_entry_condition_reader, generation_variable_class);

}  // namespace korv
