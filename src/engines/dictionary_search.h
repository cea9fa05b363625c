// Searches of the three decision-tree dictionaries (generation, analysis and
// tree dictionary units), the list variables that read their results, and
// the entry variables of the tree dictionary's condition and procedure code.
//
// One walk serves four members:
// - lookup_analysis_dictionary: the analysis rules' list variables (class B);
// - lookup_tree_dictionary: the list variables of node attributes (class D)
//   and of entry variables (class C), its results kept per node in the tree
//   lookup cache (tree_lookup_cache.h); number nodes rank the matching
//   entries by running their procedure code;
// - lookup_generation_dictionary: every entry that matches becomes a frame
//   of the generation engine;
// - run_index_query: every entry that matches becomes a new node of the
//   forest, ranked best-first under number nodes.
//
// Re-entrancy. Condition and procedure code that a search runs may read list
// variables and so start nested searches. Every search keeps its walk (node,
// key, pending scans, ranking) on its own stack frame and records its result
// under the node it was started for; a list request made while a search is
// under way gives back lookup_node, current_entry_row and the analysis
// result as it found them. A nested request for the node (or analysis
// handle) that an enclosing search is looking up answers absent, and
// searches nest at most kMaxNestedSearches deep (deeper requests answer
// absent), so no dictionary can recurse without end.
//
// Bounds. Node numbers, key-entry ranges, text keys, cells and code
// positions come from the unit and are checked against its tables: what
// lies outside reads as nothing there (a node outside the table backtracks,
// a range is cut to the table). A walk takes at most kMaxWalkSteps node
// visits, so a tree whose links loop ends its search.
#pragma once

#include <cstdint>

#include "forest/tree_lookup_cache.h"
#include "interpreter/interpreter.h"
#include "runtime/text.h"

namespace korv {

// ---- Decision nodes --------------------------------------------------------------

inline constexpr uint16_t DN_END = 0;
inline constexpr uint16_t DN_TEXT = 4;
inline constexpr uint16_t DN_SET_CONDITION = 8;
inline constexpr uint16_t DN_TEXT_CONDITION = 12;
inline constexpr uint16_t DN_TEXT_CHILD = 32;
inline constexpr uint16_t DN_NUMBER_INT = 64;  // also 65
inline constexpr uint16_t DN_NUMBER_FLOAT = 66;
inline constexpr uint16_t DN_NUMBER_DOUBLE = 68;
inline constexpr uint16_t DN_SET = 128;
inline constexpr uint16_t DN_SET_EXACT = 1024;
// Mask of a text node whose key also matches the entry texts it begins.
inline constexpr int16_t DN_PREFIX = 0x4000;

inline constexpr int kPendingScanCapacity = 63;     // (scan node, position) pairs kept in a search itself
inline constexpr int kRankingListCapacity = 8191;   // best entries an index query keeps
inline constexpr int kMaxNestedSearches = 8;
inline constexpr int32_t kMaxWalkSteps = 1 << 20;

// ---- Search state ------------------------------------------------------------------

struct DictionarySearchState {
  int32_t analysis_lookup_first = -1;  // the last analysis lookup's result; -1 none
  int32_t analysis_lookup_count = 0;
  int32_t lookup_node = 0;        // the node whose attributes a tree lookup reads (class C handle 2)
  int32_t current_entry_row = 0;  // first entry cell of the ranked entry (class C handle 1)
  // The searches under way, outermost first: what each one looks up (a
  // node, or an analysis handle) and which dictionary it walks.
  int16_t depth = 0;
  int32_t active_key[kMaxNestedSearches] = {};
  int16_t active_member[kMaxNestedSearches] = {};
  // The analysis lookup's table (null: analysis_entry_condition_ops).
  const CodeOps* analysis_entry_ops = nullptr;
};
extern DictionarySearchState dictionary_search;

// Test reset: the search state and the tree lookup cache back to start-up
// (rewrite_target_node -1).
void reset_dictionary_search();

// ---- The four searches ---------------------------------------------------------------

// Searches the current analysis dictionary with the keys of class B handle
// `handle`; the result goes to
// analysis_lookup_first / analysis_lookup_count (first -1: none; the count
// then keeps its value).
void lookup_analysis_dictionary(int32_t handle);

// Searches the current tree dictionary for dictionary_search.lookup_node;
// the result goes into a new cache entry, which becomes tree_lookup_slot.
void lookup_tree_dictionary();

// Searches the current generation dictionary with the node variables of
// variable_store.frame_context (class A handle 0x100); every match sets the
// frame's template row, saves it as record frame_depth and adds 1 to
// frame_depth, so the first match overwrites the calling frame's record.
void lookup_generation_dictionary();

// Searches the current tree dictionary for `node`; per match, makes a node
// filled from the entry's cells, appends it and then -1 at the write
// cursor of the write sequence and adds 2 to *written_count. Under a number
// node the best max(best_count, 1) entries (at most kRankingListCapacity)
// are made, best first. lookup_node names `node` while the query runs and
// is given back afterwards.
void run_index_query(int32_t node, int32_t* written_count, int16_t best_count);

// The table of the analysis lookup: its slots 4 and 5 give the keys, and
// the entry conditions run with it. Null, the start-up value, is
// analysis_entry_condition_ops (class B); a test may hand another class.
void set_analysis_entry_condition_ops(const CodeOps* ops);

// ---- List slots (CodeOps 7, 8, 9, 13, 16; handle a, element b) ------------------------
//
// Class B: every request searches the analysis dictionary again for a;
// classes C and D: the tree lookup cache serves node a (a = -2: the result of
// the previous request). Element b is entry cell first + b of the result;
// b < 0, b >= count, no result, or a row outside the cells is absent (the
// empty set, length 0, zero bytes). Slot 13 reads an element only when it
// ends before the element text's last byte.

const ValueSet* get_list_element_set_b(int handle, int16_t element);
void read_list_element_text_b(int handle, int16_t element, int* len_out, char* dst);
void get_list_element_number_b(int handle, int16_t element, int* len_out);
void read_list_element_cell_b(int handle, ValueCell* dst, int16_t element, int16_t index,
                              int16_t type);
void get_list_element_char_count_b(int handle, int16_t element, int* len_out);

const ValueSet* get_list_element_set_cd(int handle, int16_t element);
void read_list_element_text_cd(int handle, int16_t element, int* len_out, char* dst);
void get_list_element_number_cd(int handle, int16_t element, int* len_out);
void read_list_element_cell_cd(int handle, ValueCell* dst, int16_t element, int16_t index,
                               int16_t type);
void get_list_element_char_count_cd(int handle, int16_t element, int* len_out);

// A variable class with the list slots of class B / of classes C and D.
constexpr VariableClassSlots with_analysis_list_slots(VariableClassSlots v) {
  v.list_element_set = get_list_element_set_b;
  v.list_element_text = read_list_element_text_b;
  v.list_element_text_length = get_list_element_number_b;
  v.list_element_cell = read_list_element_cell_b;
  v.list_element_char_count = get_list_element_char_count_b;
  return v;
}
constexpr VariableClassSlots with_tree_list_slots(VariableClassSlots v) {
  v.list_element_set = get_list_element_set_cd;
  v.list_element_text = read_list_element_text_cd;
  v.list_element_text_length = get_list_element_number_cd;
  v.list_element_cell = read_list_element_cell_cd;
  v.list_element_char_count = get_list_element_char_count_cd;
  return v;
}

// ---- Entry variables (class C) ------------------------------------------------------
//
// Handle 0: dictionary variable n, entry cell n + 1 and entry set n + 1 of
// the tree dictionary, written in place in the loaded unit; handle 1: field
// n of the ranked entry, entry cell current_entry_row + n (read-only);
// handle 2: attribute n of lookup_node (class D). Other handles have no
// variables.

inline constexpr int32_t ENTRY_HANDLE_DICTIONARY = 0;
inline constexpr int32_t ENTRY_HANDLE_ENTRY = 1;
inline constexpr int32_t ENTRY_HANDLE_NODE = 2;
inline constexpr int32_t kEntryVariableCount = 3;
extern VarDesc entry_variable_table[kEntryVariableCount];  // handles 0, 1, 2

const ValueSet* get_var_set_c(int handle, int16_t n);
void read_var_text_c(int handle, int16_t n, int* len_out, char* dst);
void get_var_text_length_c(int handle, int16_t n, int* len_out);
void get_var_text_char_count_c(int handle, int16_t n, int* len_out);
// Handle 0: the entry set itself; other handles a scratch set nobody reads.
ValueSet* get_var_set_for_write_c(int handle, int16_t n);
// Handle 0 only. The text is written in place from the variable's first
// chunk and cut to the room it has there: up to the next chunk that another
// entry cell starts at (or the end of the chunk table). A variable without
// a first chunk takes no text.
// Handle 0: the text is stored whole from the variable's first chunk, up to
// the next entry cell's text; a text that cannot be (no chunk, no room)
// prints message 94 and ends the run.
void write_var_text_c(int handle, int16_t n, int len, const char* src);
// Releases the list of entry-cell chunks by which text rooms are found
// (made again for the next unit that is written).
void release_entry_text_rooms();
// Handles 0 and 1: the element when it lies wholly inside the text, else
// zero bytes; handle 2 as class D; other handles zero bytes.
void read_var_element_c(int handle, ValueCell* dst, int16_t n, int16_t index, int16_t type);
// Handle 0 only, an element wholly inside the text; else nothing.
void write_var_element_c(int handle, const ValueCell* src, int16_t n, int16_t index,
                         int16_t type);

inline constexpr VariableClassSlots entry_variable_class = with_tree_list_slots(VariableClassSlots{
    get_var_set_c, read_var_text_c, get_var_text_length_c, nullptr, nullptr, nullptr,
    get_var_set_for_write_c, write_var_text_c, read_var_element_c, nullptr, write_var_element_c,
    get_var_text_char_count_c, nullptr});

// Defined here: entry_condition_ops, entry_action_ops (class C over the tree
// dictionary's code arrays 1 and 2) and query_entry_condition_ops (class D
// with the tree list slots, over array 1).

}  // namespace korv
