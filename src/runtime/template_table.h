// The attribute template table: rows of initial attribute values (a value
// set and a text per attribute) for every processing step. Loaded once at
// start-up from the template area; its cells, sets and texts are written in
// place during the run and never written back to the file.
//
// The cells of the current step are addressed by (row, attribute):
// cell (row, a) = template_cells entry attribute_count x row +
// template_cell_base + a, with the current step's values in run.step. A
// cell's set is template_sets entry template_set_base + set_index (a
// set_index of 0 is the step's base entry like any other); its text starts
// at template_chunks entry template_chunk_base + chunk_index, 16 bytes to a
// chunk. Every accessor is bounded by the loaded tables: a cell, set or text
// outside them reads as the empty set, an empty text or zeros, and writes to
// it are dropped, so a broken application file or a wrong operand cannot
// reach outside the tables (nor is there anything to reach when the
// application has no template area).
#pragma once

#include <cstdint>

#include "runtime/area_table.h"
#include "runtime/dictionary.h"
#include "runtime/text.h"

namespace korv {

inline constexpr int32_t kTemplateChunkBytes = 16;

struct TemplateIndexEntry {
  int16_t row = 0;  // the template row of one template of a step
};

struct TemplateCell {
  int32_t set_index = 0;
  int32_t chunk_index = 0;
  int32_t length = 0;    // text bytes
  int32_t capacity = 0;  // bytes reserved for the text; writes are cut to it
};

struct TemplateChunk {
  uint8_t bytes[kTemplateChunkBytes];
};

struct TemplateTableState {
  AreaTable<TemplateIndexEntry> template_index;
  AreaTable<TemplateCell> template_cells;
  AreaTable<ValueSet> template_sets;
  AreaTable<TemplateChunk> template_chunks;
};
extern TemplateTableState template_table;

// Loads the template area (areas.template_area_offset of areas.app_file_fd)
// and fills the template counts of `counts`. 0 loaded, or no file or no area
// (counts 0, no tables). -1 with message 62 and counts 0, nothing left
// loaded, when memory runs out or when the area is not what its header says
// (a range the file cannot hold, a failed read).
int load_template_table(DictionaryCounts* counts);

// Releases the loaded tables; safe at any time.
void free_template_table();

// Cell (row, attribute) of the current step, or null when the attribute
// lies outside 0 ... attribute_count - 1 or the cell outside the table.
TemplateCell* template_cell(int16_t row, int16_t attribute);

// The cell's set; an empty set when there is none.
const ValueSet* get_template_set(int16_t row, int16_t attribute);
// The same set for writing; when there is none, a scratch set (zeroed on
// every call) whose contents are dropped.
ValueSet* get_template_set_writable(int16_t row, int16_t attribute);

// Capacity meaning "the size of a work buffer": max_text_length x char_width bytes.
inline constexpr int32_t kWorkBufferCapacity = -1;

// Copies the cell's text to `out` and sets *length to its bytes; copies
// nothing when the length is 0. The length is cut to the chunks the table
// holds and to `capacity`, and a cut text ends at a character boundary.
void read_template_string(int16_t row, int16_t attribute, int* length, char* out,
                          int32_t capacity = kWorkBufferCapacity);
// The length read_template_string would give with a work buffer.
void get_template_string_length(int16_t row, int16_t attribute, int* length);
// Reads the text into run.buffers.work_text; *length = its characters.
void count_template_string_chars(int16_t row, int16_t attribute, int* length);

// Number types: 1 int16, 2 int32, 3 float (4 bytes), 4 double; other types
// have size 0 and move nothing.
// Element `index` of the cell's text (bytes size x index ...), as stored.
// An element that does not lie inside the text (also a negative index)
// reads as size zero bytes; an int16 inside it is followed by two zero bytes.
void read_template_number(void* out, int16_t row, int16_t attribute, int16_t index, int16_t type);
// Stores element `index` when it lies inside the cell's capacity; the
// cell's length is not changed.
void write_template_number(const void* in, int16_t row, int16_t attribute, int16_t index,
                           int16_t type);

// Stores the text, cut to the cell's capacity (and to the chunks the table
// holds) at a character boundary; a negative length stores an empty text.
void write_template_string(int16_t row, int16_t attribute, int length, const char* in);

// Copies n bytes from chunk `first_chunk` on (an absolute chunk number, no
// step base); bytes beyond the table read as 0.
void read_template_chunks(int32_t first_chunk, int32_t n, char* out);

}  // namespace korv
