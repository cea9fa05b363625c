/*
 * Resolves a variable handle and a column to the place that holds the value, then reads or writes
 * its set, text or number there. Readers go through locate, which yields a matcher cell, a row
 * cell, a tree node or one of the area texts, and the text helpers then hide how the bytes are
 * stored. Writers reach the input node in place; for the matcher areas they first need an open
 * frame and make shared cells, sets and strings private to it. Both sides depend on the matcher's
 * state and frame, on analysis_context and on the current step's attribute count.
 */
#include "engines/analysis/analysis_variables.h"

#include <cstring>

#include "engines/chunk_strings.h"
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

// The first number of each entry is a handle: the area in the high part, the variable's number in
// the low byte. So 0x50A is number 10 of area 5. Areas 5 and 6 hold numbered variables counted
// from 1; the other areas have a single variable, numbered 0.
VarDesc analysis_variable_table[kAnalysisVariableCount] = {
    {0x700, 0, 0}, {0x100, 0, 0}, {0x200, 0, 0}, {0x300, 0, 0}, {0x400, 0, 0}, {0x501, 0, 0},
    {0x502, 0, 0}, {0x503, 0, 0}, {0x504, 0, 0}, {0x505, 0, 0}, {0x506, 0, 0}, {0x507, 0, 0},
    {0x508, 0, 0}, {0x509, 0, 0}, {0x50A, 0, 0}, {0x601, 0, 0}, {0x602, 0, 0}, {0x603, 0, 0},
    {0x604, 0, 0}, {0x605, 0, 0}, {0x606, 0, 0}, {0x607, 0, 0}, {0x608, 0, 0}, {0x609, 0, 0}};

AnalysisVariableContext analysis_context;

// Replaces the whole context at once, so no node, result count, text pointer or tree top is
// carried over from earlier use.
void reset_analysis_variables() { analysis_context = AnalysisVariableContext{}; }

namespace {

// The separators that stand before a piece in the window: keyword 68
// between the remaining text and a piece, keyword 2 before a piece that
// took the whole remaining text.
constexpr int kPieceSeparatorKeyword = 68;
constexpr int kLastPieceSeparatorKeyword = 2;

// A negative count becomes 0, which makes column_exists refuse every column and leaves the copy
// loop in own_cells with nothing to do.
int32_t attribute_count() { return run.step.attribute_count > 0 ? run.step.attribute_count : 0; }
// A handle of 0x203 gives area 2 here and number 3 in n_of. Negative handles give -1, so they
// match no area that a handle can encode.
int32_t area_of(int handle) { return handle >= 0 ? handle >> 8 : -1; }
int32_t n_of(int handle) { return handle & 0xFF; }
bool column_exists(int16_t column) { return column >= 0 && column < attribute_count(); }
// Limits a length to what a 16-bit signed number can hold: -5 becomes 0 and 40000 becomes 32767.
int32_t clamp16(int64_t n) {
  return n < 0 ? 0 : n > INT16_MAX ? INT16_MAX : static_cast<int32_t>(n);
}

const MatcherState& state() { return matcher.state; }
MatcherFrame& frame() { return matcher.frame; }

// The bases of areas 1, 2 and 4: the open frame's working ones once a frame
// has been entered, else the state's.
int32_t word_base() { return frame().active ? frame().word_base : state().word_base; }
int32_t frame_base() { return frame().active ? frame().frame_base : state().frame_base; }
int32_t group_base() { return frame().active ? frame().group_base : state().group_base; }

// ---- Where a variable lives ------------------------------------------------------------

enum class Where : int8_t { kNone, kStoreCell, kRowCell, kNode, kText };
// A default Variable, with kNone, means that the handle and column name nothing. Readers turn it
// into an empty set, an empty text or a zero element instead of failing.
struct Variable {
  Where where = Where::kNone;
  int64_t index = 0;  // a cell of kind 2 or 6, or a node
};

// A base of 0 or less means the area has no cells. The sum is made in 64 bits, so a base close to
// INT32_MAX gives no variable instead of a wrapped cell number.
Variable cell_at(Where where, int32_t base, int16_t column) {
  if (base <= 0) return {};
  const int64_t c = static_cast<int64_t>(base) + column;
  return c <= INT32_MAX ? Variable{where, c} : Variable{};
}

Variable locate(int handle, int16_t column) {
  const int32_t area = area_of(handle);
  // For this area the column chooses which text is meant and is no attribute column, so it must be
  // taken before the column_exists test below.
  if (area == ANALYSIS_AREA_TEXT) return {Where::kText, column};
  if (!column_exists(column)) return {};
  const int32_t n = n_of(handle);
  switch (area) {
    case ANALYSIS_AREA_WORD:
      return cell_at(Where::kStoreCell, word_base(), column);
    case ANALYSIS_AREA_FRAME:
      return cell_at(Where::kStoreCell, frame_base(), column);
    case ANALYSIS_AREA_GROUP:
      return cell_at(Where::kStoreCell, group_base(), column);
    case ANALYSIS_AREA_INPUT_NODE:
      return analysis_context.input_node > 0 ? Variable{Where::kNode, analysis_context.input_node}
                                             : Variable{};
    case ANALYSIS_AREA_RESULT: {
      // Results are numbered back from the last one. With a result_count of 3, number 1 reads
      // stack entry 3 and number 3 reads entry 1; the range test keeps the entry between 1 and
      // result_count.
      if (n < 1 || n > analysis_context.result_count) return {};
      const int32_t node =
          get_matcher_stack_entry(static_cast<int16_t>(analysis_context.result_count - n + 1))
              ->first_node;
      return node > 0 ? Variable{Where::kNode, node} : Variable{};
    }
    case ANALYSIS_AREA_ROW: {
      // Rows are also numbered back from the last, and row cells are counted from 1. With 3 rows
      // of 4 attributes, number 1 and column 2 give (3 - 1) * 4 + 1 + 2 = cell 11, while number 3
      // gives cell 3.
      if (n < 1 || n > state().row_count) return {};
      const int64_t c =
          static_cast<int64_t>(state().row_count - n) * attribute_count() + 1 + column;
      return c <= INT32_MAX ? Variable{Where::kRowCell, c} : Variable{};
    }
    default:
      return {};
  }
}

// Returns a copy of the cell, so changing it has no effect on the store. Places that are not cells
// give a cell with no set and no text.
AttributeCell cell_of(const Variable& v) {
  switch (v.where) {
    case Where::kStoreCell:
      return *get_matcher_store_cell(static_cast<int32_t>(v.index));
    case Where::kRowCell:
      return *get_segment_row_cell(static_cast<int32_t>(v.index));
    default:
      return AttributeCell{0, 0, 0};
  }
}

// ---- Texts -----------------------------------------------------------------------------

enum class Source : int8_t { kNone, kChunks, kRowChunks, kWindow, kAuxiliary };
// How start is counted depends on source: a chunk number for the two chunk sources, a byte offset
// into the matcher store for kWindow, and an offset into the auxiliary text for kAuxiliary.
struct TextRef {
  Source source = Source::kNone;
  int64_t start = 0;  // first chunk, or a byte offset
  int32_t length = 0;
};

void text_bytes(const TextRef& t, int64_t from, int64_t n, char* dst) {
  if (n <= 0) return;
  switch (t.source) {
    case Source::kChunks:
    case Source::kRowChunks: {
      // The string continues in the chunks after its first one; each read
      // takes the part of one chunk that the range covers.
      auto chunk = static_cast<int32_t>(t.start + from / kMatcherChunkBytes);
      auto at = static_cast<int32_t>(from % kMatcherChunkBytes);
      char buf[kMatcherChunkBytes];
      // Only the first chunk is entered part way; at returns to 0 for the later ones. If chunks
      // had 8 bytes, from 6 and n 5 would copy 2 bytes from the first chunk and 3 from the next.
      // Each read starts at the chunk's beginning, hence the length at + piece and the copy from
      // buf + at.
      for (int64_t done = 0; done < n; at = 0, ++chunk) {
        const int64_t piece =
            n - done < kMatcherChunkBytes - at ? n - done : kMatcherChunkBytes - at;
        if (t.source == Source::kChunks)
          read_matcher_store_chunks(chunk, static_cast<int32_t>(at + piece), buf);
        else
          read_segment_row_chunks(chunk, static_cast<int32_t>(at + piece), buf);
        std::memcpy(dst + done, buf + at, static_cast<size_t>(piece));
        done += piece;
      }
      break;
    }
    case Source::kWindow:
      read_matcher_store_bytes(static_cast<int32_t>(t.start + from), static_cast<int32_t>(n), dst);
      break;
    case Source::kAuxiliary:
      std::memcpy(dst, analysis_context.auxiliary_text + t.start + from, static_cast<size_t>(n));
      break;
    case Source::kNone:
      std::memset(dst, 0, static_cast<size_t>(n));
      break;
  }
}

// The bytes [from, from + n) of the window, kept inside it.
TextRef window_text(int64_t from, int64_t n) {
  const int64_t w = state().window_length > 0 ? state().window_length : 0;
  // The end is worked out before from is raised to 0, so a range that starts too early loses its
  // front and does not slide forward. In a window of 10 bytes, from -2 and n 5 leave bytes 0 to 2.
  int64_t end = from + n;
  if (from < 0) from = 0;
  if (end > w) end = w;
  if (end <= from) return {};
  return {Source::kWindow, state().window_offset + from, static_cast<int32_t>(end - from)};
}

// The piece lies on the far side of a separator from the remaining text, and pieces_at_start tells
// which of the two comes first. Take a window of 20, a remaining text of 8, a piece of 5 and a
// separator of 1. With the flag set, the piece starts at 20 - 13 - 1 = 6 and the remaining text at
// 12; without it, the remaining text starts at 0 and the piece at 9.
TextRef area_text(int16_t which) {
  const MatcherState& s = state();
  const int64_t w = s.window_length;
  const int64_t r = s.remaining_length > 0 ? s.remaining_length : 0;
  const int64_t p = s.piece_length > 0 ? s.piece_length : 0;
  const bool at_start = analysis_context.pieces_at_start != 0;
  switch (which) {
    case ANALYSIS_TEXT_SEGMENT:
      // This text has a fixed offset in the store, so it bypasses window_text and does not move
      // with window_offset.
      return analysis_context.segment_length > 0
                 ? TextRef{Source::kWindow, kSegmentTextOffset, analysis_context.segment_length}
                 : TextRef{};
    case ANALYSIS_TEXT_REMAINING:
      return window_text(at_start ? w - r : 0, r);
    case ANALYSIS_TEXT_PIECE: {
      if (p == 0) return {};
      const int64_t sep =
          keyword_length(r > 0 ? kPieceSeparatorKeyword : kLastPieceSeparatorKeyword);
      return window_text(at_start ? w - (p + r) - sep : r + sep, p);
    }
    case ANALYSIS_TEXT_AUXILIARY:
      return analysis_context.auxiliary_text != nullptr && analysis_context.auxiliary_length > 0
                 ? TextRef{Source::kAuxiliary, 0, analysis_context.auxiliary_length}
                 : TextRef{};
    default:
      return {};
  }
}

// The text of a variable outside the tree store.
TextRef text_of(const Variable& v) {
  // Here index holds the text selector that locate took from the column. Nodes fall through to an
  // empty text, so callers must handle kNode themselves before they come here.
  if (v.where == Where::kText) return area_text(static_cast<int16_t>(v.index));
  if (v.where != Where::kStoreCell && v.where != Where::kRowCell) return {};
  const AttributeCell cell = cell_of(v);
  if (cell.length <= 0) return {};
  return {v.where == Where::kStoreCell ? Source::kChunks : Source::kRowChunks, cell.chunk_ref,
          cell.length};
}

// The variable's text, cut to what a copy may hold.
int32_t copy_variable_text(const TextRef& t, char* dst) {
  // The callback fetches byte ranges on request, so one cutting routine serves chunked strings,
  // the window and the auxiliary text alike.
  return copy_text_cut(
      t.length, [&t](int64_t from, int64_t n, char* to) { text_bytes(t, from, n, to); }, dst);
}


// ---- Copy-on-write -----------------------------------------------------------------------

// The area's cells become the open frame's own: cells at or below the entry
// cell top belong to earlier frames and are copied (sharing their sets and
// strings, which are made private on their own writes); with no cells yet
// the area gets empty ones.
void own_cells(int32_t& base) {
  MatcherFrame& f = frame();
  // Cells above the entry top already belong to this frame, so repeated writes copy once. With an
  // entry top of 40, base 33 is copied and base 45 is kept.
  if (base > f.entry_cell_top) return;
  const int32_t old = base;
  const int32_t first = advance_matcher_top(f.cell_top, 1);
  for (int32_t i = 0; i < attribute_count(); ++i) {
    const AttributeCell cell = old > 0 ? *get_matcher_store_cell(old + i) : AttributeCell{0, 0, 0};
    allocate_frame_cell(cell);
  }
  // The base moves only after the loop, once all columns have been carried over. Columns that are
  // not being written must come along too, since the area is read through this one base from now
  // on.
  base = first;
}

// The matcher cell that a writer of area 1, 2 or 4 changes, after the
// copy-on-write; -1 when the variable takes no write (no open frame).
int64_t writable_cell(int handle, int16_t column) {
  // The frame test comes first because own_cells allocates in the frame. A refused write therefore
  // leaves bases and tops as they were.
  if (!frame().active || !column_exists(column)) return -1;
  MatcherFrame& f = frame();
  int32_t base = 0;
  switch (area_of(handle)) {
    case ANALYSIS_AREA_WORD:
      own_cells(f.word_base);
      base = f.word_base;
      break;
    case ANALYSIS_AREA_FRAME:
      base = f.frame_base;
      break;
    case ANALYSIS_AREA_GROUP:
      own_cells(f.group_base);
      base = f.group_base;
      break;
    default:
      return -1;
  }
  const int64_t c = static_cast<int64_t>(base) + column;
  return base > 0 && c <= INT32_MAX ? c : -1;
}

// The cell's set, replaced by a private copy first when it is none or lies
// at or below the entry set top.
ValueSet* private_set(int32_t c) {
  AttributeCell cell = *get_matcher_store_cell(c);
  if (cell.set_ref == 0 || cell.set_ref <= frame().entry_set_top) {
    const ValueSet value = cell.set_ref != 0 ? *get_matcher_store_set(cell.set_ref) : ValueSet{};
    cell.set_ref = allocate_frame_set(value);
    // The cell must be stored with its new reference; otherwise readers would still find the old
    // set and the next write would start from a fresh copy again. The cell itself has to be the
    // frame's own by now, which writable_cell sees to.
    put_matcher_store_cell(c, cell);
  }
  return get_matcher_store_set(cell.set_ref);
}

// The cell's string, moved to private chunks first when it starts at or
// below the entry chunk top (shared with other choice points).
AttributeCell private_string(int32_t c) {
  AttributeCell cell = *get_matcher_store_cell(c);
  if (cell.length <= 0 || cell.chunk_ref > frame().entry_chunk_top) return cell;
  const int32_t from = cell.chunk_ref;
  // With no source given, this call only provides the chunks; the old bytes are brought over by
  // copy_chunk_string below. The copy is needed because an element write changes part of the
  // string and must keep the rest.
  const int32_t to = allocate_frame_string(cell.length, nullptr);
  cell.chunk_ref = to;
  copy_chunk_string(
      cell.length,
      [from](int32_t i, int32_t count, char* buf) { read_matcher_store_chunks(from + i, count, buf); },
      [to](int32_t i, int32_t count, const char* buf) {
        write_matcher_store_chunks(to + i, count, buf);
      });
  put_matcher_store_cell(c, cell);
  return cell;
}

// ---- The input node (area 3), written in place -----------------------------------------

int64_t input_node_cell(int16_t column) {
  const int32_t node = analysis_context.input_node;
  if (node <= 0 || !column_exists(column)) return -1;
  // A node's attribute cells follow the node itself: node 100 has column 0 in cell 101 and column
  // 2 in cell 103.
  const int64_t c = static_cast<int64_t>(node) + 1 + column;
  return c <= INT32_MAX ? c : -1;
}

ValueSet* input_node_set_for_write(int16_t column) {
  return in_place_set_for_write(input_node_cell(column), &analysis_context.tree_set_top);
}

void write_input_node_text(int16_t column, int len, const char* src) {
  write_in_place_text(input_node_cell(column), len, src, &analysis_context.tree_chunk_top);
}

void write_input_node_element(const ValueCell* src, int16_t column, int64_t offset, int32_t size) {
  write_in_place_element(input_node_cell(column), src, offset, size);
}

}  // namespace

// ---- Class B -------------------------------------------------------------------------------

const ValueSet* get_var_set_b(int handle, int16_t column) {
  const Variable v = locate(handle, column);
  switch (v.where) {
    case Where::kNode:
      return get_node_attr_set(static_cast<int32_t>(v.index), column);
    case Where::kStoreCell:
    case Where::kRowCell: {
      const AttributeCell cell = cell_of(v);
      // A set reference of 0 means that the cell has no set. The shared empty set stands in for
      // it, so this function itself supplies no null pointer for a missing variable.
      if (cell.set_ref == 0) return &matcher.empty_set;
      return v.where == Where::kStoreCell ? get_matcher_store_set(cell.set_ref)
                                          : get_segment_row_set(cell.set_ref);
    }
    default:
      return &matcher.empty_set;
  }
}

void read_var_text_b(int handle, int16_t column, int* len_out, char* dst) {
  const Variable v = locate(handle, column);
  if (v.where == Where::kNode) {
    *len_out = 0;
    read_node_attr_text(static_cast<int32_t>(v.index), column, len_out, dst);
    return;
  }
  *len_out = copy_variable_text(text_of(v), dst);
}

// Reports the stored length up to 32767 without copying the text. It can exceed the length from
// read_var_text_b, which cuts the text to what a copy may hold.
void get_var_text_length_b(int handle, int16_t column, int* len_out) {
  const Variable v = locate(handle, column);
  if (v.where == Where::kNode) {
    int n = 0;
    get_node_attr_text_length(static_cast<int32_t>(v.index), column, &n);
    *len_out = clamp16(n);
    return;
  }
  *len_out = clamp16(text_of(v).length);
}

void get_var_text_char_count_b(int handle, int16_t column, int* len_out) {
  *len_out = 0;
  if (run.buffers.work_text == nullptr) return;
  int n = 0;
  // The text is read into the run's work buffer to be counted, so whatever the buffer held is
  // overwritten. Characters beyond the cut made by read_var_text_b are not counted.
  read_var_text_b(handle, column, &n, run.buffers.work_text);
  *len_out = n > 0 ? count_text_chars(run.buffers.work_text, n) : 0;
}

void read_var_element_b(int handle, ValueCell* dst, int16_t column, int16_t index, int16_t type) {
  const int32_t size = number_type_size(type);
  if (size == 0) return;
  // A 2-byte type clears 4 bytes, so the two bytes after the value are zero as well. An unknown
  // type has returned already and leaves dst untouched, while a negative index or a missing
  // element leaves zeros.
  std::memset(dst->bytes, 0, static_cast<size_t>(size == 2 ? 4 : size));
  if (index < 0) return;
  const Variable v = locate(handle, column);
  if (v.where == Where::kNode) {
    read_node_attr_element(static_cast<int32_t>(v.index), dst->bytes, column, index, type);
    return;
  }
  if (v.where != Where::kStoreCell && v.where != Where::kRowCell) return;
  const TextRef t = text_of(v);
  const int64_t offset = static_cast<int64_t>(index) * size;
  // Elements count from 0 and must fit completely. Index 3 of a 4-byte type covers bytes 12 to 15,
  // so a text of 15 bytes gives 0 and one of 16 gives the element.
  if (t.length >= offset + size) text_bytes(t, offset, size, reinterpret_cast<char*>(dst->bytes));
}

ValueSet* get_var_set_for_write_b(int handle, int16_t column) {
  ValueSet* set = nullptr;
  if (area_of(handle) == ANALYSIS_AREA_INPUT_NODE) {
    set = input_node_set_for_write(column);
  } else {
    const int64_t c = writable_cell(handle, column);
    if (c >= 0) set = private_set(static_cast<int32_t>(c));
  }
  if (set != nullptr) return set;
  // Callers get a set to write to even when the variable takes no write. It is emptied on each
  // such call, so values from an earlier discarded write do not show up in it.
  matcher.discard_set = ValueSet{};
  return &matcher.discard_set;
}

void write_var_text_b(int handle, int16_t column, int len, const char* src) {
  if (area_of(handle) == ANALYSIS_AREA_INPUT_NODE) {
    write_input_node_text(column, len, src);
    return;
  }
  const int64_t c = writable_cell(handle, column);
  if (c < 0) return;
  // Starting from the existing cell keeps its set reference; only the text fields change below. A
  // len of 0 or less empties the text in the frame's own cell.
  AttributeCell cell = *get_matcher_store_cell(static_cast<int32_t>(c));
  if (len > 0) {
    // Always new chunks: the old ones may be shared with other choice points.
    cell.chunk_ref = allocate_frame_string(len, src);
    cell.length = len;
  } else {
    cell.chunk_ref = 0;
    cell.length = 0;
  }
  put_matcher_store_cell(static_cast<int32_t>(c), cell);
}

void write_var_element_b(int handle, const ValueCell* src, int16_t column, int16_t index,
                         int16_t type) {
  const int32_t size = number_type_size(type);
  if (size == 0 || index < 0) return;
  const int64_t offset = static_cast<int64_t>(index) * size;
  const int32_t area = area_of(handle);
  if (area == ANALYSIS_AREA_INPUT_NODE) {
    write_input_node_element(src, column, offset, size);
    return;
  }
  // Rows, results and area texts can be read but not written, so they must be turned away before
  // the length test, which some of them could pass.
  if (area != ANALYSIS_AREA_WORD && area != ANALYSIS_AREA_FRAME && area != ANALYSIS_AREA_GROUP)
    return;
  // An element outside the text changes nothing, not even who owns the cells.
  if (text_of(locate(handle, column)).length < offset + size) return;
  const int64_t c = writable_cell(handle, column);
  if (c < 0) return;
  // This must follow writable_cell: private_string stores a changed chunk reference in the cell,
  // which would otherwise reach cells shared with earlier frames.
  const AttributeCell cell = private_string(static_cast<int32_t>(c));
  const int64_t first = static_cast<int64_t>(cell.chunk_ref) + offset / kMatcherChunkBytes;
  if (first > INT32_MAX) return;
  const auto at = static_cast<int32_t>(offset % kMatcherChunkBytes);
  // An element may begin in one chunk and end in the next, hence room for two. The chunks are read
  // first so that the bytes before at go back unchanged. With 8-byte chunks, offset 12 and size 4
  // would mean the second chunk, at 4, and 8 bytes read and written.
  char bytes[2 * kMatcherChunkBytes];
  read_matcher_store_chunks(static_cast<int32_t>(first), at + size, bytes);
  std::memcpy(bytes + at, src->bytes, static_cast<size_t>(size));
  write_matcher_store_chunks(static_cast<int32_t>(first), at + size, bytes);
}

// The analysis rules' conditions and actions, and the conditions of
// analysis-dictionary entries, read and write the analysis variables.
const CodeOps analysis_condition_ops =
    make_code_ops(analysis_condition_reader, analysis_variable_class);
// The three operation sets differ in their reader and share analysis_variable_class, so a change
// to that class affects conditions, actions and entry conditions together.
const CodeOps analysis_action_ops = make_code_ops(analysis_action_reader, analysis_variable_class);
const CodeOps analysis_entry_condition_ops =
    make_code_ops(analysis_entry_condition_reader, analysis_variable_class);

}  // namespace korv
