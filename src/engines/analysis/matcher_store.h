// The matcher store: the paged store of the analysis engine. It keeps the
// engine's choice points (MatcherState records, kind 0), the window texts
// (kind 1, a byte stream), the cells, value sets and string chunks of the
// analysis variables (kinds 2, 3 and 4), the result stack (kind 5) and the
// cells, sets and chunks of the saved segment rows (kinds 6, 7 and 8). This
// module gives the store's accessors, the choice-point record in use, and
// the frames of variables in which a rule runs.
//
// Cells, sets and chunks are numbered from 1; number 0 exists as storage but
// stands for no item. A string of n bytes from chunk c fills chunks c, c + 1,
// ... 16 bytes each and takes n / 16 + 1 chunk numbers.
//
// Frames. enter_matcher_frame starts a frame on the loaded state: its tops
// start at the state's variable tops, and everything at or below those entry
// tops belongs to earlier frames and may be shared with other choice points,
// so it is never written in place. The frame's new cells, its bases (frame,
// word and group cells) and its copy flag live in the frame state until
// leave_matcher_frame commits them into the state: a choice point saved
// while the frame is open keeps its parent's frame, and a frame whose rule
// does not apply leaves no trace.
//
// Failure: exhausted memory (or a top past int32) prints message 181 and
// ends the run with abort_run(-1).
#pragma once

#include <cstdint>
#include <cstring>

#include "forest/paged_store.h"
#include "forest/tree_store.h"
#include "runtime/text.h"

namespace korv {

// ---- The choice point ---------------------------------------------------------

inline constexpr uint16_t MS_LAST_ANALYSIS = 0x0020;
inline constexpr uint16_t MS_SELECTED = 0x0040;
inline constexpr uint16_t MS_COPY_FRAME = 0x0080;
inline constexpr uint16_t MS_END_CHAIN_PENDING = 0x0100;
inline constexpr uint16_t MS_ANALYSIS_FOUND = 0x0200;
inline constexpr uint16_t MS_COMPOSITE = 0x0400;
inline constexpr uint16_t MS_ACCEPT_NOW = 0x0800;
inline constexpr uint16_t MS_IN_CHAIN = 0x1000;
inline constexpr uint16_t MS_INITIAL = 0x2000;
inline constexpr uint16_t MS_DICTIONARY_FIRST = 0x4000;

// One choice point of the analysis engine (record n of kind 0, 14 per page).
struct MatcherState {
  int32_t group_base = 0;    // first group cell (area 4); 0: none yet
  int32_t var_cell_top = 0;  // last allocated variable cell, set and chunk
  int32_t var_set_top = 0;
  int32_t var_chunk_top = 0;
  int32_t word_base = 0;      // first cell of the word's attributes (area 1)
  int32_t template_row = -1;  // text-dictionary template row of new frames; -1 none
  int32_t template_base = 0;  // entry-cell offset of the text dictionary's template rows
  int32_t frame_base = 0;     // first cell of the current frame (area 2)
  int32_t row_set_top = 0;    // last allocated segment-row set, chunk and cell
  int32_t row_chunk_top = 0;
  int32_t row_cell_top = 0;
  int32_t window_offset = 0;  // the window text in kind 1
  int16_t row_count = 0;      // segment rows saved
  int16_t rule_position = 0;  // chain position of the next rule; 0: select by selectors
  int16_t remaining_length = 0;
  int16_t window_length = 0;
  int16_t piece_length = 0;          // the piece split off last
  int16_t split_length = 0;          // all pieces split off
  int16_t first_edit_position = -1;  // lowest window position a text edit changed; -1 none
  uint16_t state_flags = 0;
  uint8_t carried[8] = {};  // carried along with the record, never read
};
static_assert(sizeof(MatcherState) == 72);

// Entry n of the result stack (kind 5, entries 1 .. result_count).
struct MatcherResultEntry {
  int32_t first_node = 0;  // the analysis's first node in the tree store
  int16_t row_count = 0;   // segment rows saved when it was completed
  int16_t unused = 0;
};
static_assert(sizeof(MatcherResultEntry) == 8);

// The frame in which a rule runs (valid from enter_matcher_frame to the next
// enter_matcher_frame). Allocation is top + 1.
struct MatcherFrame {
  bool active = false;  // a frame has been entered since the store was made
  int32_t cell_top = 0;
  int32_t set_top = 0;
  int32_t chunk_top = 0;
  // The state's tops when the frame was entered: cells, sets and chunks at
  // or below them are shared.
  int32_t entry_cell_top = 0;
  int32_t entry_set_top = 0;
  int32_t entry_chunk_top = 0;
  // The frame's working bases of areas 2, 1 and 4, and whether its cells
  // came from (or were copied from) a template row, for the next frame.
  int32_t frame_base = 0;
  int32_t word_base = 0;
  int32_t group_base = 0;
  bool copy_frame = false;
};

// ---- Store state --------------------------------------------------------------------

extern PagedStore matcher_store;

// The window text of the state in use (B) has room for the longest window
// that a 16-bit window_length names, whatever the application's longest
// text: a whole segment and every piece and edit it can take always fit.
inline constexpr int32_t kWindowBytes = 32767;

struct MatcherStoreState {
  MatcherState state;          // the record in use
  char* window = nullptr;      // kWindowBytes: B, made by init_matcher_store
  int32_t analysis_depth = 0;  // the record it is loaded from and saved to
  MatcherFrame frame;
  ValueSet empty_set = {};    // returned for absent sets
  ValueSet discard_set = {};  // handed to set writers of variables without sets
};
extern MatcherStoreState matcher;

inline constexpr int16_t kMatcherStateKind = 0;
inline constexpr int16_t kWindowTextKind = 1;
inline constexpr int16_t kMatcherCellKind = 2;
inline constexpr int16_t kMatcherSetKind = 3;
inline constexpr int16_t kMatcherChunkKind = 4;
inline constexpr int16_t kResultStackKind = 5;
inline constexpr int16_t kRowCellKind = 6;
inline constexpr int16_t kRowSetKind = 7;
inline constexpr int16_t kRowChunkKind = 8;
inline constexpr int32_t kMatcherChunkBytes = 16;
inline constexpr int16_t kWindowTextFirstSlot = 4;  // page p in slot 4 + p mod 2

inline constexpr KindLayout kMatcherStateLayout{kMatcherStateKind, 0, 4, 72, 14};
inline constexpr KindLayout kMatcherCellLayout{kMatcherCellKind, 6, 2, 12, 85};
inline constexpr KindLayout kMatcherSetLayout{kMatcherSetKind, 8, 2, 32, 32};
inline constexpr KindLayout kMatcherChunkLayout{kMatcherChunkKind, 10, 2, kMatcherChunkBytes, 64};
inline constexpr KindLayout kResultStackLayout{kResultStackKind, 12, 2, 8, 128};
inline constexpr KindLayout kRowCellLayout{kRowCellKind, 14, 2, 12, 85};
inline constexpr KindLayout kRowSetLayout{kRowSetKind, 16, 2, 32, 32};
inline constexpr KindLayout kRowChunkLayout{kRowChunkKind, 18, 2, kMatcherChunkBytes, 64};

// ---- Store operations -----------------------------------------------------------------

// The mapper: records page in the slot and returns the page's address.
uint8_t* map_matcher_store_page(int32_t page, int16_t slot, int16_t kind);
// Releases what the store held, creates the 128-entry directory, empties
// the slots and the frame state; empty_set := empty; makes the window
// buffer. Returns 1. No memory for the window: message 181, the run ends.
int16_t init_matcher_store();
// Releases every table, page and the directory, empties the slots and
// releases the window buffer (the end of an analysis run, the re-analysis
// release and abort_run).
void free_matcher_store_pages();
// Test reset: free_matcher_store_pages and every value of `matcher` back to
// start-up.
void reset_matcher_store();

// matcher.state := record analysis_depth / record analysis_depth :=
// matcher.state.
inline void load_matcher_state() {
  std::memcpy(&matcher.state,
              matcher_store.item_address(kMatcherStateLayout, matcher.analysis_depth),
              sizeof(MatcherState));
}
inline void save_matcher_state() {
  std::memcpy(matcher_store.item_address(kMatcherStateLayout, matcher.analysis_depth),
              &matcher.state, sizeof(MatcherState));
}

// n bytes between kind 1 at `offset` and the buffer, across pages. n <= 0
// copies nothing; a negative offset reads zeros and drops writes. Bytes on
// one page, as most windows are, are copied here; the rest by the
// *_across_pages forms.
void read_matcher_store_bytes_across_pages(int32_t offset, int32_t n, char* dst);
void write_matcher_store_bytes_across_pages(int32_t offset, int32_t n, const char* src);

inline constexpr int32_t kMatcherPageBytes = kMatcherStoreConfig.page_size;
static_assert(kMatcherPageBytes == 1024);

// The page of kind 1 that holds byte `offset` (>= 0), served by its slot.
inline uint8_t* matcher_window_page(int32_t offset) {
  const int32_t page = offset / kMatcherPageBytes;
  return matcher_store.page_address(page, static_cast<int16_t>(kWindowTextFirstSlot + page % 2),
                                    kWindowTextKind);
}
inline void read_matcher_store_bytes(int32_t offset, int32_t n, char* dst) {
  if (n > 0 && offset >= 0 && offset % kMatcherPageBytes + n <= kMatcherPageBytes) {
    std::memcpy(dst, matcher_window_page(offset) + offset % kMatcherPageBytes,
                static_cast<size_t>(n));
    return;
  }
  read_matcher_store_bytes_across_pages(offset, n, dst);
}
inline void write_matcher_store_bytes(int32_t offset, int32_t n, const char* src) {
  if (n > 0 && offset >= 0 && offset % kMatcherPageBytes + n <= kMatcherPageBytes) {
    std::memcpy(matcher_window_page(offset) + offset % kMatcherPageBytes, src,
                static_cast<size_t>(n));
    return;
  }
  write_matcher_store_bytes_across_pages(offset, n, src);
}

// Items of kinds 2-8. A pointer returned is valid until the next store call
// that may map another page of its kind.
inline AttributeCell* get_matcher_store_cell(int32_t n) {
  return reinterpret_cast<AttributeCell*>(matcher_store.item_address(kMatcherCellLayout, n));
}
void put_matcher_store_cell(int32_t n, AttributeCell cell);
inline ValueSet* get_matcher_store_set(int32_t n) {
  return reinterpret_cast<ValueSet*>(matcher_store.item_address(kMatcherSetLayout, n));
}
void put_matcher_store_set(int32_t n, const ValueSet& set);
// An n-byte string from chunk `chunk` on (n <= 0: nothing).
void read_matcher_store_chunks(int32_t chunk, int32_t n, char* dst);
void write_matcher_store_chunks(int32_t chunk, int32_t n, const char* src);

AttributeCell* get_segment_row_cell(int32_t n);
void put_segment_row_cell(int32_t n, AttributeCell cell);
ValueSet* get_segment_row_set(int32_t n);
void put_segment_row_set(int32_t n, const ValueSet& set);
void read_segment_row_chunks(int32_t chunk, int32_t n, char* dst);
void write_segment_row_chunks(int32_t chunk, int32_t n, const char* src);

MatcherResultEntry* get_matcher_stack_entry(int16_t n);
void put_matcher_stack_entry(int16_t n, const MatcherResultEntry& entry);

// A top advanced by `by`; one that would leave int32 is exhausted memory
// (message 181, abort_run).
int32_t advance_matcher_top(int32_t top, int64_t by);

// ---- Frames -------------------------------------------------------------------------

// New items of the open frame at its tops + 1 (the tops advance): a cell,
// a set, and a string of n > 0 bytes (bytes null: left as the chunks hold
// it) whose first chunk is returned.
int32_t allocate_frame_cell(AttributeCell cell);
int32_t allocate_frame_set(const ValueSet& set);
int32_t allocate_frame_string(int32_t n, const char* bytes);

// Starts a frame on matcher.state: the tops and entry tops from its variable
// tops, and attribute_count new cells (the frame's variables) from cell top
// + 1: with MS_COPY_FRAME copies of the previous frame's cells (at the
// state's frame_base), each with its own set and string; without it, from
// text-dictionary template row template_row when it is 0 or more (the frame
// then counts as copied), else empty cells.
void enter_matcher_frame();
// Commits the frame into the state (variable tops, frame, word and group
// bases, MS_COPY_FRAME when the frame's cells are a copy) and saves it as
// record analysis_depth.
void leave_matcher_frame();

}  // namespace korv
