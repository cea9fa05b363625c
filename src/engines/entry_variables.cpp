// Variable class C: what the condition and procedure code of tree-dictionary
// entries reads and writes. Handle 0 is the dictionary's own variables
// (entry cell n + 1 and entry set n + 1, changed in place in the loaded
// unit, so later entries, lookups and nodes see what a procedure left
// there), handle 1 the fields of the entry being ranked, handle 2 the
// attributes of the node being looked up.
#include <algorithm>
#include <cstring>

#include "engines/dictionary_search.h"
#include "engines/node_attribute_class.h"
#include "engines/text_copy.h"
#include "forest/nodes.h"
#include "runtime/app_file.h"
#include "runtime/memory.h"
#include "runtime/run_end.h"
#include "runtime/text_numbers.h"
#include "runtime/run_state.h"
#include "units/dictionary_units.h"

namespace korv {

VarDesc entry_variable_table[kEntryVariableCount] = {
    {ENTRY_HANDLE_DICTIONARY, 0, 0}, {ENTRY_HANDLE_ENTRY, 0, 0}, {ENTRY_HANDLE_NODE, 0, 0}};

const CodeOps entry_condition_ops = make_code_ops(tree_entry_condition_reader, entry_variable_class);
const CodeOps entry_action_ops = make_code_ops(tree_entry_action_reader, entry_variable_class);
const CodeOps query_entry_condition_ops =
    make_code_ops(tree_entry_condition_reader, with_tree_list_slots(node_attribute_class));

namespace {

const ValueSet kEmptySet = {};
ValueSet scratch_set = {};

// The entry cell of handle 0 or 1; null for other handles and outside the
// table.
const DictionaryEntryCell* entry_cell(int handle, int16_t n) {
  int64_t row;
  if (handle == ENTRY_HANDLE_DICTIONARY) {
    row = static_cast<int64_t>(n) + 1;
  } else if (handle == ENTRY_HANDLE_ENTRY) {
    row = static_cast<int64_t>(dictionary_search.current_entry_row) + n;
  } else {
    return nullptr;
  }
  return dictionary_units.tree.entry_cells.at(row);
}

int32_t text_capacity() { return text_capacity_bytes(); }


int16_t cell_length(const DictionaryEntryCell& c) {
  const int16_t length = static_cast<int16_t>(c.length);
  return length > 0 ? length : 0;
}

// The first chunks of the current tree dictionary's entry cells, sorted and
// without repeats, made once per unit: the room of a variable's text is
// then found by one binary search. Writes change lengths only, never first
// chunks, so the list stays true while the unit is current. The unit is
// known by its tables' places and sizes; a list that does not hold the
// first chunk of the variable written is made again, so that a unit loaded
// where another one was is never measured by the other's list.
struct EntryTextRooms {
  const DictionaryEntryCell* cells = nullptr;  // the unit the list was made for
  int32_t cell_count = 0;
  const TextChunk* chunks = nullptr;
  int32_t chunk_count = 0;
  const DecisionNode* nodes = nullptr;
  int32_t node_count = 0;
  int32_t key_count = 0;
  int32_t* starts = nullptr;
  int32_t start_count = 0;
};
EntryTextRooms rooms;

void release_rooms() {
  release_memory(rooms.starts);
  rooms = EntryTextRooms{};
}

bool rooms_current() {
  const DecisionTreeView& unit = dictionary_units.tree;
  return rooms.starts != nullptr && rooms.cells == unit.entry_cells.items &&
         rooms.cell_count == unit.entry_cells.count && rooms.chunks == unit.entry_chunks.items &&
         rooms.chunk_count == unit.entry_chunks.count && rooms.nodes == unit.nodes.items &&
         rooms.node_count == unit.nodes.count && rooms.key_count == unit.key_entries.count;
}

[[noreturn]] void text_not_stored() {
  print_message(MSG_NO_MEMORY);
  abort_run(-1);
}

void make_rooms() {
  release_rooms();
  const DecisionTreeView& unit = dictionary_units.tree;
  const int32_t n = unit.entry_cells.count > 0 ? unit.entry_cells.count : 0;
  int32_t* starts = allocate_of<int32_t>(n);
  if (starts == nullptr) text_not_stored();
  int32_t count = 0;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t c = unit.entry_cells.items[i].first_chunk;
    if (c >= 1 && c < unit.entry_chunks.count) starts[count++] = c;
  }
  std::sort(starts, starts + count);
  count = static_cast<int32_t>(std::unique(starts, starts + count) - starts);
  rooms.cells = unit.entry_cells.items;
  rooms.cell_count = unit.entry_cells.count;
  rooms.chunks = unit.entry_chunks.items;
  rooms.chunk_count = unit.entry_chunks.count;
  rooms.nodes = unit.nodes.items;
  rooms.node_count = unit.nodes.count;
  rooms.key_count = unit.key_entries.count;
  rooms.starts = starts;
  rooms.start_count = count;
}

// The bytes a dictionary variable's text may take from its first chunk: up
// to the nearest chunk that another entry cell starts at, or to the end of
// the chunk table. The unit keeps no room of its own, and a longer text
// would run into the texts of other variables and entries.
int64_t text_room(int32_t first_chunk) {
  if (!rooms_current() || (first_chunk < rooms.chunk_count &&
                           !std::binary_search(rooms.starts, rooms.starts + rooms.start_count,
                                               first_chunk))) {
    make_rooms();
  }
  const int32_t* begin = rooms.starts;
  const int32_t* end = begin + rooms.start_count;
  const int32_t* next = std::upper_bound(begin, end, first_chunk);
  const int64_t limit = next != end ? *next : rooms.chunk_count;
  return limit > first_chunk ? (limit - first_chunk) * 16 : 0;
}

}  // namespace

void release_entry_text_rooms() { release_rooms(); }

const ValueSet* get_var_set_c(int handle, int16_t n) {
  if (handle == ENTRY_HANDLE_NODE) return get_node_attr_set(dictionary_search.lookup_node, n);
  const ValueSet* s = nullptr;
  if (handle == ENTRY_HANDLE_DICTIONARY) {
    s = dictionary_units.tree.entry_sets.at(static_cast<int64_t>(n) + 1);
  } else if (const DictionaryEntryCell* c = entry_cell(handle, n); c != nullptr && c->set >= 1) {
    s = dictionary_units.tree.entry_sets.at(c->set);
  }
  return s != nullptr ? s : &kEmptySet;
}

void read_var_text_c(int handle, int16_t n, int* len_out, char* dst) {
  if (handle == ENTRY_HANDLE_NODE) {
    read_node_attr_text(dictionary_search.lookup_node, n, len_out, dst);
    return;
  }
  const DictionaryEntryCell* c = entry_cell(handle, n);
  const int16_t length = c != nullptr ? cell_length(*c) : 0;
  *len_out = length > 0 ? read_tree_dictionary_chunks(c->first_chunk, length, dst, text_capacity())
                        : 0;
}

void get_var_text_length_c(int handle, int16_t n, int* len_out) {
  if (handle == ENTRY_HANDLE_NODE) {
    get_node_attr_text_length(dictionary_search.lookup_node, n, len_out);
    return;
  }
  const DictionaryEntryCell* c = entry_cell(handle, n);
  *len_out = c != nullptr ? cell_length(*c) : 0;
}

void get_var_text_char_count_c(int handle, int16_t n, int* len_out) {
  char* work = run.buffers.work_text;
  if (work == nullptr) {
    *len_out = 0;
    return;
  }
  int length = 0;
  read_var_text_c(handle, n, &length, work);
  *len_out = count_text_chars(work, length);
}

ValueSet* get_var_set_for_write_c(int handle, int16_t n) {
  if (handle == ENTRY_HANDLE_DICTIONARY) {
    ValueSet* s = tree_dictionary_set_for_write(static_cast<int32_t>(n) + 1);
    if (s != nullptr) return s;
  }
  scratch_set = kEmptySet;
  return &scratch_set;
}

void write_var_text_c(int handle, int16_t n, int len, const char* src) {
  if (handle != ENTRY_HANDLE_DICTIONARY) return;
  DictionaryEntryCell* c = tree_dictionary_cell_for_write(static_cast<int32_t>(n) + 1);
  if (c == nullptr) return;
  if (len <= 0) {
    c->length = 0;
    return;
  }
  // A text is stored whole or not at all: one with no chunk to go to, or
  // longer than the room before the next entry cell's text, ends the run.
  if (c->first_chunk < 1 || len > text_room(c->first_chunk)) text_not_stored();
  const int32_t written = write_tree_dictionary_chunks(c->first_chunk, len, src);
  if (written != len) text_not_stored();
  c->length = written;
}

void read_var_element_c(int handle, ValueCell* dst, int16_t n, int16_t index, int16_t type) {
  std::memset(dst->bytes, 0, 8);
  if (handle == ENTRY_HANDLE_NODE) {
    read_node_attr_element(dictionary_search.lookup_node, dst->bytes, n, index, type);
    return;
  }
  const DictionaryEntryCell* c = entry_cell(handle, n);
  const int16_t z = number_type_size(type);
  if (c == nullptr || z == 0 || index < 0) return;
  const int64_t o = static_cast<int64_t>(index) * z;
  if (o + z > c->length) return;
  char chunk[16];
  const int32_t at = static_cast<int32_t>(o % 16);
  if (read_tree_dictionary_chunks(c->first_chunk + static_cast<int32_t>(o / 16), at + z, chunk,
                                  16) == at + z) {
    std::memcpy(dst->bytes, chunk + at, static_cast<size_t>(z));
  }
}

void write_var_element_c(int handle, const ValueCell* src, int16_t n, int16_t index,
                         int16_t type) {
  if (handle != ENTRY_HANDLE_DICTIONARY) return;
  const DictionaryEntryCell* c = dictionary_units.tree.entry_cells.at(static_cast<int64_t>(n) + 1);
  const int16_t z = number_type_size(type);
  if (c == nullptr || z == 0 || index < 0 || c->first_chunk < 1) return;
  const int64_t o = static_cast<int64_t>(index) * z;
  if (o + z > c->length) return;
  const int32_t chunk_no = c->first_chunk + static_cast<int32_t>(o / 16);
  char chunk[16];
  if (read_tree_dictionary_chunks(chunk_no, 16, chunk, 16) != 16) return;
  std::memcpy(chunk + o % 16, src->bytes, static_cast<size_t>(z));
  write_tree_dictionary_chunks(chunk_no, 16, chunk);
}

}  // namespace korv
