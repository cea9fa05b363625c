/*
 * Answers list-variable requests and index queries by walking the dictionary trees. A list request
 * goes through element_of, which gets a result range from tree_list_result or analysis_list_result
 * and turns it into one entry cell, from which the slot functions read. The two lookups fill a
 * Search, walk between enter_search and leave_search, and store their outcome only afterwards, so
 * nested searches cannot overwrite it. Tree results are kept in tree_lookup and the analysis
 * result in dictionary_search; lookup_node must be set before lookup_tree_dictionary is called.
 */
#include "engines/dictionary_search.h"

#include <cstring>

#include "engines/dictionary_walk.h"
#include "engines/text_copy.h"
#include "forest/nodes.h"
#include "forest/paged_store.h"
#include "forest/tree_store.h"
#include "runtime/app_file.h"
#include "runtime/run_state.h"
#include "units/dictionary_units.h"

namespace korv {

DictionarySearchState dictionary_search;

namespace {

const ValueSet kEmptySet = {};

// Gives back, when a list request is made while a search is under way, what
// the request's own search changes of the shared state.
class SharedSearchState {
 public:
  // Whether a search is under way is decided on construction. Outside one the destructor restores
  // nothing, so lookup_node and the analysis result stay as the request left them.
  SharedSearchState() : nested_(dictionary_search.depth > 0), saved_(dictionary_search) {}
  ~SharedSearchState() {
    if (!nested_) return;
    dictionary_search.lookup_node = saved_.lookup_node;
    dictionary_search.current_entry_row = saved_.current_entry_row;
    dictionary_search.analysis_lookup_first = saved_.analysis_lookup_first;
    dictionary_search.analysis_lookup_count = saved_.analysis_lookup_count;
  }
  SharedSearchState(const SharedSearchState&) = delete;
  SharedSearchState& operator=(const SharedSearchState&) = delete;

 private:
  bool nested_;
  struct Saved {
    int32_t lookup_node, current_entry_row, analysis_lookup_first, analysis_lookup_count;
    explicit Saved(const DictionarySearchState& d)
        : lookup_node(d.lookup_node),
          current_entry_row(d.current_entry_row),
          analysis_lookup_first(d.analysis_lookup_first),
          analysis_lookup_count(d.analysis_lookup_count) {}
  } saved_;
};

// ---- The tree lookup cache ----------------------------------------------------------

void record_tree_lookup(int32_t node, int32_t first, int32_t count) {
  TreeLookupCacheState& c = tree_lookup;
  int16_t e;
  // The fill is the index of the last findable entry, not a count. While it can grow, the new
  // result goes behind it; once the cache is full, the rotation moves on by one per result and
  // wraps to entry 0, overwriting what it meets.
  if (c.tree_lookup_cache_fill < kTreeLookupCacheEntries - 1) {
    e = ++c.tree_lookup_cache_fill;
  } else if (c.tree_lookup_cache_rotation < kTreeLookupCacheEntries - 1) {
    e = ++c.tree_lookup_cache_rotation;
  } else {
    e = 0;
    c.tree_lookup_cache_rotation = 0;
  }
  if (e < 0) e = 0;  // a fill or rotation below -1 (never set so) counts as empty
  c.tree_lookup_slot = e;
  c.tree_lookup_cache[e] = node;
  c.tree_lookup_first[e] = first;
  c.tree_lookup_count[e] = count;
}

// Takes entry e out of the findable entries: the last entry moves into it.
void remove_cache_entry(int16_t e) {
  TreeLookupCacheState& c = tree_lookup;
  // With entries 0 to 4 and e = 1, entry 4 is copied over entry 1 and the fill drops to 3. The
  // order of entries is not kept, which is harmless because they are found by a scan. The next
  // result takes the freed place before the rotation overwrites anything.
  const int16_t last = c.tree_lookup_cache_fill;
  if (e < 0 || e > last) return;
  c.tree_lookup_cache[e] = c.tree_lookup_cache[last];
  c.tree_lookup_first[e] = c.tree_lookup_first[last];
  c.tree_lookup_count[e] = c.tree_lookup_count[last];
  c.tree_lookup_cache_fill = static_cast<int16_t>(last - 1);
  c.tree_lookup_cache_rotation = c.tree_lookup_cache_fill;
}

// The entry just made keeps serving this request and handle -2 from the
// detached slot, and no search finds it.
void detach_cache_entry(int16_t e) {
  TreeLookupCacheState& c = tree_lookup;
  if (e < 0 || e >= kTreeLookupCacheEntries) return;
  // The copy has to come before the removal, which puts the last entry's values into e.
  c.tree_lookup_cache[kDetachedLookupSlot] = c.tree_lookup_cache[e];
  c.tree_lookup_first[kDetachedLookupSlot] = c.tree_lookup_first[e];
  c.tree_lookup_count[kDetachedLookupSlot] = c.tree_lookup_count[e];
  remove_cache_entry(e);
  c.tree_lookup_slot = kDetachedLookupSlot;
}

// The result that serves a class C or D list request for handle a; false
// when the request answers absent.
bool tree_list_result(int handle, int32_t* first, int32_t* count) {
  TreeLookupCacheState& c = tree_lookup;
  // Handle -2 repeats the slot of the previous request without a search, so one list can be read
  // piece by piece. It answers absent when the previous slot is outside the table, the detached
  // slot being the last one accepted.
  if (handle == -2) {
    if (c.tree_lookup_previous_slot < 0 || c.tree_lookup_previous_slot > kDetachedLookupSlot) {
      return false;
    }
    c.tree_lookup_slot = c.tree_lookup_previous_slot;
  } else {
    // A handle that names no variable, and a lookup that would enter one
    // under way for the same node, answer absent without touching the cache.
    if (handle == kAbsentHandle || !search_allowed(SEARCH_TREE, handle)) return false;
    // lookup_tree_dictionary takes its node from here, not from a parameter.
    dictionary_search.lookup_node = handle;
    int16_t found = -1;
    // Handles below node_area_base are never looked for in the cache, so they are searched again
    // at each request.
    if (handle >= tree_state.node_area_base) {
      for (int16_t e = 0; e <= c.tree_lookup_cache_fill && e < kTreeLookupCacheEntries; ++e) {
        if (c.tree_lookup_cache[e] == handle) {
          found = e;
          break;
        }
      }
    }
    bool served = false;
    if (found >= 0) {
      c.tree_lookup_slot = found;
      // A cached result for the node being rewritten is not reused: its entry is dropped and the
      // search made again, so the answer follows the node's present attributes.
      if (handle != c.rewrite_target_node) {
        served = true;
      } else {
        remove_cache_entry(found);
      }
    }
    if (!served) {
      lookup_tree_dictionary();
      // The slot is the one this search recorded, since recording is its last step, after any
      // nested lookups. With the target at -1, or at this node, the result is detached and later
      // requests for the node search anew; only with another node as target does it stay findable.
      if (c.rewrite_target_node == -1 || c.rewrite_target_node == handle) {
        detach_cache_entry(c.tree_lookup_slot);
      }
    }
  }
  c.tree_lookup_previous_slot = c.tree_lookup_slot;
  *first = c.tree_lookup_first[c.tree_lookup_slot];
  *count = c.tree_lookup_count[c.tree_lookup_slot];
  return true;
}

bool analysis_list_result(int handle, int32_t* first, int32_t* count) {
  // A refused handle returns before the lookup, so the stored analysis result is left as it was.
  if (handle == kAbsentHandle || !search_allowed(SEARCH_ANALYSIS, handle)) return false;
  lookup_analysis_dictionary(handle);
  *first = dictionary_search.analysis_lookup_first;
  *count = dictionary_search.analysis_lookup_count;
  return true;
}

// ---- List elements ------------------------------------------------------------------------

struct ListElement {
  const DecisionTreeView* view = nullptr;
  int32_t (*read_chunks)(int32_t, int32_t, char*, int32_t) = nullptr;
  const DictionaryEntryCell* cell = nullptr;  // null: absent
};

ListElement element_of(bool analysis, int handle, int16_t element) {
  // On return the shared state is given back, but the element stays valid: first and count are
  // local copies and the cell has already been found from them.
  SharedSearchState keep;
  ListElement out;
  out.view = analysis ? &dictionary_units.analysis : &dictionary_units.tree;
  out.read_chunks = analysis ? read_analysis_dictionary_chunks : read_tree_dictionary_chunks;
  int32_t first = -1, count = 0;
  const bool found = analysis ? analysis_list_result(handle, &first, &count)
                              : tree_list_result(handle, &first, &count);
  // first is tested before count is relied on, because a failed analysis lookup sets first to -1
  // and leaves the old count. With first 20 and count 3, elements 0 to 2 are cells 20 to 22 and
  // element 3 is absent.
  if (found && first >= 0 && element >= 0 && element < count) {
    out.cell = out.view->entry_cells.at(static_cast<int64_t>(first) + element);
  }
  return out;
}

int32_t text_capacity() { return text_capacity_bytes(); }

const ValueSet* element_set(const ListElement& e) {
  // Set numbers start at 1, so 0 or less means the cell has no set. The result is never null:
  // callers get the shared empty set instead.
  if (e.cell == nullptr || e.cell->set < 1) return &kEmptySet;
  const ValueSet* s = e.view->entry_sets.at(e.cell->set);
  return s != nullptr ? s : &kEmptySet;
}

void element_text(const ListElement& e, int* len_out, char* dst, int32_t capacity) {
  // An absent or empty element gives length 0 and leaves dst untouched, so callers must go by the
  // length.
  const int16_t length = e.cell != nullptr ? static_cast<int16_t>(e.cell->length) : 0;
  *len_out = length > 0 ? e.read_chunks(e.cell->first_chunk, length, dst, capacity) : 0;
}


// Element `index` of the element text, read when it lies wholly inside the
// text (the last element too); zero bytes otherwise.
void element_cell(const ListElement& e, ValueCell* dst, int16_t index, int16_t type) {
  std::memset(dst->bytes, 0, 8);
  const int16_t z = number_type_size(type);
  if (e.cell == nullptr || z == 0 || index < 0) return;
  // With 4-byte elements, index 5 starts at byte 20: the read begins at the second chunk, takes 4
  // + 4 bytes and keeps the last four. In a text of 20 bytes index 4 ends exactly at the end and
  // is read, while index 5 gives zeros.
  const int64_t o = static_cast<int64_t>(index) * z;
  if (o + z > e.cell->length) return;
  char bytes[32];
  const int32_t within = static_cast<int32_t>(o % 16);
  const int32_t got =
      e.read_chunks(e.cell->first_chunk + static_cast<int32_t>(o / 16), within + z, bytes, 32);
  // A short read leaves the zeros set above instead of a partial number.
  if (got == within + z) std::memcpy(dst->bytes, bytes + within, static_cast<size_t>(z));
}

void element_char_count(const ListElement& e, int* len_out) {
  int length = 0;
  // The text is read into the shared work buffer and counted there, so whatever the buffer held is
  // lost. Without a buffer the count is 0.
  char* work = run.buffers.work_text;
  if (work == nullptr) {
    *len_out = 0;
    return;
  }
  element_text(e, &length, work, text_capacity());
  *len_out = count_text_chars(work, length);
}

}  // namespace

void reset_dictionary_search() {
  release_entry_text_rooms();
  dictionary_search = DictionarySearchState{};
  tree_lookup = TreeLookupCacheState{};
}

void set_analysis_entry_condition_ops(const CodeOps* ops) {
  dictionary_search.analysis_entry_ops = ops;
}

// ---- The members ------------------------------------------------------------------------

void lookup_analysis_dictionary(int32_t handle) {
  const CodeOps* ops = dictionary_search.analysis_entry_ops != nullptr
                           ? dictionary_search.analysis_entry_ops
                           : &analysis_entry_condition_ops;
  Search s;
  s.member = SEARCH_ANALYSIS;
  s.out_of_memory_message = kMatcherStoreConfig.out_of_memory_message;
  s.view = &dictionary_units.analysis;
  s.key_handle = handle;
  s.get_set = ops->get_set;
  s.read_text = ops->read_text;
  s.condition_ops = ops;
  s.condition_desc[0] = VarDesc{handle, 0, 0};
  // leave_search is called only when enter_search succeeded. A refused search has no result and so
  // ends like one that found nothing, with first at -1.
  if (enter_search(SEARCH_ANALYSIS, handle)) {
    run_decision_walk(s);
    leave_search();
  }
  if (s.has_result) {
    dictionary_search.analysis_lookup_first = s.first;
    dictionary_search.analysis_lookup_count = s.count;
  } else {
    dictionary_search.analysis_lookup_first = -1;
  }
}

void lookup_tree_dictionary() {
  // The node is copied before the walk, because code run by the walk may start requests that
  // change lookup_node.
  const int32_t node = dictionary_search.lookup_node;
  Search s;
  s.member = SEARCH_TREE;
  s.out_of_memory_message = kSearchStoreConfig.out_of_memory_message;
  s.view = &dictionary_units.tree;
  s.key_handle = node;
  s.get_set = get_node_attr_set;
  s.read_text = read_node_attr_text;
  s.condition_ops = &tree_entry_condition_ops;
  s.condition_desc[0] = VarDesc{node, 0, 0};
  s.text_conditions = true;
  // This flag is set for tree lookups but not for index queries, so the two can end differently on
  // the same node.
  s.empty_key_backtracks = true;
  if (enter_search(SEARCH_TREE, node)) {
    run_decision_walk(s);
    leave_search();
  }
  // Recorded under the node the search was made for, whatever nested
  // requests did to lookup_node meanwhile.
  record_tree_lookup(node, s.has_result ? s.first : -1, s.has_result ? s.count : 0);
}

namespace {

// A new node filled from the entry cells row ... row + attribute_count - 1,
// appended to the write sequence with the -1 that follows it.
void make_query_node(Search& s, int32_t row) {
  int32_t reference = 0;
  make_node(&tree_state.value_register, 0, &reference);
  // The new node's number is kept in a local, since value_register is also used to pass values to
  // the write sequence.
  const int32_t made = tree_state.value_register;
  const int32_t capacity = text_capacity();
  char* work = run.buffers.work_text;
  for (int16_t i = 0; i < run.step.attribute_count; ++i) {
    // Attribute i comes from cell row + i: with row 40 and three attributes, cells 40, 41 and 42.
    // A missing cell, an empty text or a set number of 0 leaves that part of the node as make_node
    // left it.
    const DictionaryEntryCell* cell = s.view->entry_cells.at(static_cast<int64_t>(row) + i);
    if (cell == nullptr) continue;
    if (cell->length > 0 && work != nullptr) {
      const int32_t n = read_tree_dictionary_chunks(cell->first_chunk, cell->length, work, capacity);
      write_node_attr_text(made, i, n, work);
    }
    if (cell->set > 0) {
      const ValueSet* from = s.view->entry_sets.at(cell->set);
      ValueSet* to = get_node_attr_set_for_write(made, i);
      // The set is copied by value, so later changes to the node do not reach the dictionary's own
      // set.
      if (from != nullptr && to != nullptr) *to = *from;
    }
  }
  // append_sequence_value takes no argument: each value is put in value_register first. The
  // register is left at -1.
  tree_state.value_register = made;
  append_sequence_value();
  tree_state.value_register = -1;
  append_sequence_value();
  *s.written_count += 2;
}

}  // namespace

void run_index_query(int32_t node, int32_t* written_count, int16_t best_count) {
  // Stands in for the counter when the caller passes null, so that make_query_node can add to it
  // without a test.
  int32_t ignored = 0;
  const int32_t saved_node = dictionary_search.lookup_node;
  dictionary_search.lookup_node = node;
  Search s;
  s.member = SEARCH_QUERY;
  s.out_of_memory_message = kSearchStoreConfig.out_of_memory_message;
  s.view = &dictionary_units.tree;
  s.key_handle = node;
  s.get_set = get_node_attr_set;
  s.read_text = read_node_attr_text;
  s.condition_ops = &query_entry_condition_ops;
  s.condition_desc[0] = VarDesc{node, 0, 0};
  s.text_conditions = true;
  s.all_matches = true;
  // Matches are handed to make_query_node during the walk, unlike in the lookups, which keep only
  // a range of cells. If enter_search refuses the query, no node is made and the counter does not
  // change.
  s.emit = make_query_node;
  s.written_count = written_count != nullptr ? written_count : &ignored;
  s.best_count = best_count;
  if (enter_search(SEARCH_QUERY, node)) {
    run_decision_walk(s);
    leave_search();
  }
  dictionary_search.lookup_node = saved_node;
}

// ---- List slots ---------------------------------------------------------------------------

const ValueSet* get_list_element_set_b(int handle, int16_t element) {
  // Each class B slot call runs a complete search, so reading the length and then the text of one
  // element searches twice. Handle -2 has no special meaning here.
  return element_set(element_of(true, handle, element));
}
void read_list_element_text_b(int handle, int16_t element, int* len_out, char* dst) {
  // dst must have room for text_capacity_bytes() bytes, the limit handed to the chunk reader.
  element_text(element_of(true, handle, element), len_out, dst, text_capacity());
}
void get_list_element_number_b(int handle, int16_t element, int* len_out) {
  const ListElement e = element_of(true, handle, element);
  *len_out = e.cell != nullptr && e.cell->length > 0 ? e.cell->length : 0;
}
void read_list_element_cell_b(int handle, ValueCell* dst, int16_t element, int16_t index,
                              int16_t type) {
  element_cell(element_of(true, handle, element), dst, index, type);
}
void get_list_element_char_count_b(int handle, int16_t element, int* len_out) {
  element_char_count(element_of(true, handle, element), len_out);
}

const ValueSet* get_list_element_set_cd(int handle, int16_t element) {
  // Passing false selects the tree dictionary and its cache, so a further call for the same node
  // may be served without a search, and handle -2 reuses the previous result.
  return element_set(element_of(false, handle, element));
}
void read_list_element_text_cd(int handle, int16_t element, int* len_out, char* dst) {
  element_text(element_of(false, handle, element), len_out, dst, text_capacity());
}
void get_list_element_number_cd(int handle, int16_t element, int* len_out) {
  const ListElement e = element_of(false, handle, element);
  *len_out = e.cell != nullptr && e.cell->length > 0 ? e.cell->length : 0;
}
void read_list_element_cell_cd(int handle, ValueCell* dst, int16_t element, int16_t index,
                               int16_t type) {
  element_cell(element_of(false, handle, element), dst, index, type);
}
void get_list_element_char_count_cd(int handle, int16_t element, int* len_out) {
  // The element is found completely, nested searches included, before the work buffer is filled,
  // so code run by the search cannot disturb the text being counted.
  element_char_count(element_of(false, handle, element), len_out);
}

}  // namespace korv
