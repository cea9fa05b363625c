// The program variable store: the paged store of the generation engine. It
// keeps the engine's frames (kind 0), the word texts of the frames (kind 1,
// a byte stream), the cells, value sets and string chunks of the generation
// variables (kinds 2, 3 and 4) and the output stream of a generation command
// (kind 5, a byte stream). This module gives the store's accessors, the
// frame operations, the output stream's append and read, and the
// generation variables (class A) as rule code and generation-dictionary
// conditions see them.
//
// Cells, sets and chunks are numbered from 1; a set reference of 0 is the
// empty set and a length of 0 no string. Allocation is always top + 1; a
// string of n bytes takes chunk top + 1 and then moves the chunk top a
// further n / 16, so the top stays at or past the string's last chunk.
//
// Frames. A frame's tops (cell, set, chunk) are what the frame owns: every
// allocation of an attempt in the frame lies above them and is dropped when
// the frame is entered again. Node variables (area 1) are copied on the
// first write in a frame (their cells are then newer than the cell mark),
// and a string that an element write changes is copied first unless it is
// newer than the chunk mark, so backtracking to an older frame shows the
// older values. Frame variables
// (area 2) are rebuilt on each entry as a working copy of the frame's own
// values, which lie below its tops and which no attempt changes: a rule that
// fails, or that is backtracked over, leaves no trace in them, and the next
// rule that applies in the frame starts from its frame's values.
//
// Failure: exhausted memory (or a top past int32) prints message 187 and
// ends the run with abort_run(-1).
#pragma once

#include <cstdint>

#include "forest/paged_store.h"
#include "interpreter/interpreter.h"
#include "runtime/text.h"

namespace korv {

// ---- The frame ----------------------------------------------------------------

inline constexpr int16_t FRAME_COPY_VARIABLES = 0x2000;

// One frame of the generation engine (record frame_depth of kind 0 is its
// saved copy; 14 records per page).
struct FrameContext {
  int32_t cell_top = 0;  // the store's tops that belong to the frame
  int32_t set_top = 0;
  int32_t chunk_top = 0;
  int32_t area1_base = 1;     // cell of node variable 0
  int32_t template_row = -1;  // first entry cell of a generation-dictionary row; -1 none
  int32_t area2_base = 0;     // cell of frame variable 0 in the current attempt
  int32_t word_offset = 0;    // the frame's word text in kind 1
  int16_t rule_position = 0;
  int16_t segment_index = 0;  // entry of segment_table being generated
  int16_t word_length = 0;    // bytes
  int16_t flags = 0;          // FRAME_COPY_VARIABLES
  // With FRAME_COPY_VARIABLES: cell of the frame's own frame variable 0,
  // below the frame's tops, from which each entry makes its working copy.
  // Set by enter_variable_frame and leave_variable_frame; nobody else needs
  // to touch it.
  int32_t area2_source = 0;
};

// ---- Variables ------------------------------------------------------------------

// Areas of a generation variable handle (area << 8 | m) with column n; c is
// the frame's segment index.
//   1 node variable n: cell area1_base + n
//   2 frame variable n: cell area2_base + n
//   3 attribute n of the node of segment c (the node being generated)
//   4 attribute n of the node of segment c - m
//   5 attribute n of the node of the m-th segment of non-zero length before c
//   6 a text: n = 0 the frame's word, 1-10 segment c - n, 11 and more the
//     (n - 10)-th segment of non-zero length before c
inline constexpr int32_t GENERATION_AREA_NODE = 1;
inline constexpr int32_t GENERATION_AREA_FRAME = 2;
inline constexpr int32_t GENERATION_AREA_SEGMENT_NODE = 3;
inline constexpr int32_t GENERATION_AREA_PREVIOUS = 4;
inline constexpr int32_t GENERATION_AREA_PREVIOUS_NONEMPTY = 5;
inline constexpr int32_t GENERATION_AREA_TEXT = 6;

// 0x600, 0x100, 0x200, 0x300, 0x401-0x40A, 0x501-0x50A (aux and position 0).
inline constexpr int32_t kGenerationVariableCount = 24;
extern VarDesc generation_variable_table[kGenerationVariableCount];

// ---- Store state ------------------------------------------------------------------

extern PagedStore program_variable_store;

struct VariableStoreState {
  int32_t variable_cell_top = 0;  // last allocated cell, set and chunk
  int32_t variable_set_top = 0;
  int32_t variable_chunk_top = 0;
  int32_t variable_cell_mark = 0;  // cell, set and chunk top when the current frame was entered
  int32_t variable_set_mark = 0;
  int32_t variable_chunk_mark = 0;
  ValueSet variable_empty_set = {};  // returned for absent values
  ValueSet discard_set = {};         // handed to set writers of areas without sets
  int32_t output_stream_length = 0;  // bytes in kind 5
  FrameContext frame_context;
  int32_t frame_depth = 0;
};
extern VariableStoreState variable_store;

// Item layouts (the slot of page p of kind k is 2k + p mod 2).
inline constexpr int16_t kFrameRecordKind = 0;
inline constexpr int16_t kWordTextKind = 1;
inline constexpr int16_t kVariableCellKind = 2;
inline constexpr int16_t kVariableSetKind = 3;
inline constexpr int16_t kVariableChunkKind = 4;
inline constexpr int16_t kOutputStreamKind = 5;
inline constexpr int32_t kVariableChunkBytes = 16;
inline constexpr KindLayout kFrameRecordLayout{kFrameRecordKind, 0, 2,
                                               static_cast<int32_t>(sizeof(FrameContext)), 14};
inline constexpr KindLayout kVariableCellLayout{kVariableCellKind, 4, 2, 12, 85};
inline constexpr KindLayout kVariableSetLayout{kVariableSetKind, 6, 2, 32, 32};
inline constexpr KindLayout kVariableChunkLayout{kVariableChunkKind, 8, 2, kVariableChunkBytes, 64};

// A cell of kind 2 (the same shape as a node's attribute cell).
struct VariableCell {
  int32_t set_ref;    // 0: the empty set
  int32_t chunk_ref;  // first chunk of the string
  int32_t length;     // bytes; 0: no string
};

// ---- Store operations ---------------------------------------------------------------

// Message 187 and the end of the run: what the store or the generation
// engine's own working stacks do when memory is exhausted.
[[noreturn]] void end_run_variable_store_exhausted();

// Releases what the store held, creates the 256-entry directory, empties the
// slots; output_stream_length, the tops and marks := 0, variable_empty_set
// := empty. Returns 1.
int16_t init_variable_store();
uint8_t* map_variable_store_page(int32_t page, int16_t slot, int16_t kind);
// Releases every table, page and the directory (the end of a generation
// command, and abort_run).
void free_variable_store_pages();
void free_variable_store();
// Test reset: free_variable_store and every value of variable_store back to
// start-up.
void reset_variable_store();

// frame_context := record frame_depth / record frame_depth := frame_context.
void load_frame_record();
void save_frame_record();

// n bytes between kind 1 (the word texts) at `offset` and the buffer, across
// pages. n <= 0 copies nothing; a negative offset reads zeros, drops writes.
void read_variable_store_bytes(int32_t offset, int16_t n, char* buffer);
void write_variable_store_bytes(int32_t offset, int16_t n, const char* buffer);

// Cell, set and chunk access. A pointer returned is valid until the next
// store call that may map another page of its kind.
VariableCell* get_variable_store_cell(int32_t n);
void put_variable_store_cell(int32_t n, const VariableCell& cell);
ValueSet* get_variable_store_set(int32_t n);
void put_variable_store_set(int32_t n, const ValueSet& set);
// An n-byte string from chunk `first` on: every chunk holds 16 bytes, the
// last (n - 1) mod 16 + 1; the rest of a last chunk keeps its bytes. n <= 0
// transfers nothing.
void read_variable_store_chunks(int32_t first, int32_t n, char* buffer);
void write_variable_store_chunks(int32_t first, int32_t n, const char* buffer);

// New items at top + 1 (the tops advance): a set holding `set`; a string of
// n bytes (n > 0) holding `bytes` (null: left as the chunks hold it),
// returning its first chunk.
int32_t allocate_variable_set(const ValueSet& set);
int32_t allocate_variable_string(int32_t n, const char* bytes);

// ---- Frames -------------------------------------------------------------------------

// Sets the store's tops and marks from frame_context and builds the frame
// variables of this attempt: a working copy of the frame's own values (with
// FRAME_COPY_VARIABLES); from the template row, which first become the
// frame's own values below its advanced tops (FRAME_COPY_VARIABLES is then
// set in frame_context, saved with the frame's next save); otherwise
// attribute_count empty variables.
void enter_variable_frame();
// The frame's tops := the store's tops, its frame variables as this attempt
// left them become its own values, then save_frame_record.
void leave_variable_frame();

// The start of a node: attributes 0 .. attribute_count - 1 of the node (the
// tree store's cells, sets and strings) are copied into new cells at
// frame_context's tops, which advance past them; area1_base := the first
// cell. The store's tops follow.
void copy_node_into_frame(int32_t node);

// ---- Output stream (kind 5) ----------------------------------------------------------

// Appends n bytes at output_stream_length, which grows by n (n <= 0: nothing).
void append_output_stream(const char* bytes, int32_t n);
// Copies n bytes from `offset`; bytes outside 0 .. output_stream_length - 1
// read as zeros.
void read_output_stream(int32_t offset, int32_t n, char* buffer);

// ---- Class A (CodeOps slots 4-6, 10-12, 14, 15) ----------------------------------------
//
// A column outside 0 .. attribute_count - 1 is absent: it reads empty and
// takes no write. Texts copied to dst are cut, at a character boundary, to
// max_text_length characters (the text buffer's size).

const ValueSet* get_var_set_a(int handle, int16_t column);
void read_var_text_a(int handle, int16_t column, int* len_out, char* dst);
void get_var_text_length_a(int handle, int16_t column, int* len_out);
void get_var_text_char_count_a(int handle, int16_t column, int* len_out);
void read_var_element_a(int handle, ValueCell* dst, int16_t column, int16_t index, int16_t type);
ValueSet* get_var_set_for_write_a(int handle, int16_t column);
void write_var_text_a(int handle, int16_t column, int len, const char* src);
void write_var_element_a(int handle, const ValueCell* src, int16_t column, int16_t index,
                         int16_t type);

// Generation variables have no lists: slots 7, 8, 9, 13 and 16 answer empty.
inline constexpr VariableClassSlots generation_variable_class = with_absent_list_slots(
    VariableClassSlots{get_var_set_a, read_var_text_a, get_var_text_length_a, nullptr, nullptr,
                       nullptr, get_var_set_for_write_a, write_var_text_a, read_var_element_a,
                       nullptr, write_var_element_a, get_var_text_char_count_a, nullptr});

}  // namespace korv
