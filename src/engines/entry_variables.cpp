// Variable class C: what the condition and procedure code of tree-dictionary
// entries reads and writes. Handle 0 is the dictionary's own variables
// (entry cell n + 1 and entry set n + 1, changed in place in the loaded
// unit, so later entries, lookups and nodes see what a procedure left
// there), handle 1 the fields of the entry being ranked, handle 2 the
// attributes of the node being looked up.
#include <cstring>

#include "engines/dictionary_search.h"
#include "engines/node_attribute_class.h"
#include "forest/nodes.h"
#include "runtime/app_file.h"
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

int32_t text_capacity() {
  const int64_t n = static_cast<int64_t>(tables.max_text_length) *
                    (tables.char_width > 0 ? tables.char_width : 1);
  return n > 0 && n < INT32_MAX ? static_cast<int32_t>(n) : 0;
}


int16_t cell_length(const DictionaryEntryCell& c) {
  const int16_t length = static_cast<int16_t>(c.length);
  return length > 0 ? length : 0;
}

// The bytes a dictionary variable's text may take from its first chunk: up
// to the nearest chunk that another entry cell starts at, or to the end of
// the chunk table. The unit keeps no room of its own, and a longer text
// would run into the texts of other variables and entries.
int64_t text_room(int32_t first_chunk) {
  const UnitSpan<DictionaryEntryCell>& cells = dictionary_units.tree.entry_cells;
  int64_t limit = dictionary_units.tree.entry_chunks.count;
  for (int32_t i = 0; i < cells.count; ++i) {
    const int32_t c = cells.items[i].first_chunk;
    if (c > first_chunk && c < limit) limit = c;
  }
  return limit > first_chunk ? (limit - first_chunk) * 16 : 0;
}

}  // namespace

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
  if (c->first_chunk < 1) return;
  const int64_t room = text_room(c->first_chunk);
  const int32_t n_bytes = static_cast<int32_t>(len < room ? len : room);
  c->length = n_bytes > 0 ? write_tree_dictionary_chunks(c->first_chunk, n_bytes, src) : 0;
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
