// The search store: the backtracking memory of a tree-grammar step, one
// paged store with five byte stacks, one stream of search nodes per tree,
// the agenda's candidate records and the condition-cache matrix.
//
//   kind 0   byte stack 0: step states                         slots 0-19
//   kind 1   byte stack 1: closing information, selector states  20-23
//   kind 2   byte stack 2: match records                          24-25
//   kind 3   byte stack 3: agenda blocks and rows, walk counters  26-29
//   kind 4+t search-node stream of tree t (int32 words)  30 + 2t, 31 + 2t
//   kind 20  byte stack 20: search-node records; between cycles
//            also the agenda's candidate records                  62-77
//   kind 21  condition-cache matrix (bytes)                       78-89
//
// A page of a kind is served by slot first + page mod count, so walking a
// stack or a stream maps a page only when it crosses a page boundary.
//
// Search nodes. The recogniser records one search node per sequence
// position on stack 20: its non-empty lists, a 32-byte header of counts and
// a 32-byte record. Word n of the tree's stream holds the stack-20 offset
// just after node n's record, so a node is read backward from there. Node 1
// of every stream is an empty node (64 zero bytes). A node's record names
// its number + 1, which is the stream cursor that loads it again.
//
// Exhausted memory (or a stack offset past int32): message 184, then
// abort_run(-1).
#pragma once

#include <cstdint>

#include "forest/paged_store.h"

namespace korv {

extern PagedStore search_store;

inline constexpr int16_t kSearchStackKind0 = 0;
inline constexpr int16_t kSearchStackKind1 = 1;
inline constexpr int16_t kSearchStackKind2 = 2;
inline constexpr int16_t kSearchStackKind3 = 3;
inline constexpr int16_t kSearchNodeStreamKind = 4;  // + tree
inline constexpr int16_t kSearchNodeStackKind = 20;
inline constexpr int16_t kConditionCacheKind = 21;
inline constexpr int16_t kSearchTrees = 16;
inline constexpr int16_t kAgendaCursorKind = -1;  // cursor kind of the agenda position

inline constexpr int32_t kSearchStorePageBytes = kSearchStoreConfig.page_size;
inline constexpr int32_t kSearchNodeWordsPerPage = 1024;
inline constexpr int32_t kAgendaCandidateBytes = 132;
inline constexpr int32_t kAgendaCandidatesPerPage = 31;
inline constexpr KindLayout kAgendaCandidateLayout{kSearchNodeStackKind, 62, 16, kAgendaCandidateBytes,
                                                   kAgendaCandidatesPerPage};

// ---- Search nodes ------------------------------------------------------------------

// The lists of a search node, in their order on stack 20.
enum SearchNodeList : int {
  NODE_STATES = 0,         // plain and one-node states of the recorded set
  NODE_CONTINUATIONS = 1,  // the plain states' continuation lists (words)
  NODE_WAITING = 2,        // waiting states
  NODE_WAITING_LISTS = 3,  // their lists (words)
  NODE_FINALS = 4,         // final states reached here
  NODE_INNER_FINALS = 5,   // final states reachable through the inner link
  NODE_LEVEL_FINALS = 6,   // final states reachable through the level link
  kSearchNodeLists = 7,
};

// The header: the word count of each list, then one word 0.
struct SearchNodeHeader {
  int32_t counts[kSearchNodeLists] = {};
  int32_t zero = 0;
};

struct SearchNodeRecord {
  int32_t value = 0;         // the node; -1 for a closing
  int32_t position = 0;      // sequence position
  int32_t previous = 0;      // number of the previous search node
  int32_t own_plus_one = 0;  // own number + 1
  // Only on a closing that holds final states or accumulated final lists:
  // the last such closing inside the closed node's subtree, and the
  // previous such closing on the same level; 0 when there is none.
  int32_t inner_link = 0;
  int32_t level_link = 0;
  int32_t marks[2] = {};  // set by the match selection
};

inline constexpr int32_t kSearchNodeHeaderBytes = 32;
inline constexpr int32_t kSearchNodeRecordBytes = 32;
static_assert(sizeof(SearchNodeHeader) == kSearchNodeHeaderBytes);
static_assert(sizeof(SearchNodeRecord) == kSearchNodeRecordBytes);

// What the recogniser hands over for one position: each list (null with a
// count of 0 when empty) and the record's fields; the record's own number
// and marks are filled in when it is saved.
struct SearchNodeContent {
  const int32_t* lists[kSearchNodeLists] = {};
  int32_t counts[kSearchNodeLists] = {};
  SearchNodeRecord record;
};

// The search node last loaded (number 0: none).
struct LoadedSearchNode {
  int32_t number = 0;
  int32_t end = 0;  // stack-20 offset just after its record
  SearchNodeHeader header;
  SearchNodeRecord record;
  int32_t list_offsets[kSearchNodeLists] = {};  // stack-20 offset of each list
};

struct SearchStoreState {
  int32_t stack_cursors[5] = {};  // kinds 0, 1, 2, 3, 20 (bytes)
  int32_t agenda_position = 0;
  int16_t node_kind = kSearchNodeStreamKind;  // current search-node stream
  int32_t node_cursor = 0;                    // its next word
  int32_t node_links[2] = {};                 // the recogniser's two search-node links
  LoadedSearchNode loaded;
};
extern SearchStoreState search_state;

// ---- The store ---------------------------------------------------------------------

uint8_t* map_search_store_page(int32_t page, int16_t slot, int16_t kind);
// A fresh directory, every slot empty, every stack cursor 0, the search-node
// links cleared and stream kind 4 (tree 0) current at word 0. Returns 1.
int32_t init_search_store();
// Releases every table, page and the directory (after a step, abort_run).
void free_search_store_blocks();
// Test reset: free_search_store_blocks and search_state back to start-up.
void reset_search_store();

// ---- Byte stacks -------------------------------------------------------------------
//
// push copies n bytes from src at the cursor and advances it; pop copies the
// n bytes below the cursor to end - n ... end - 1 and moves the cursor down.
// A pop of more bytes than the stack holds gives zeros for the missing
// lower bytes and leaves the cursor at 0. n <= 0 does nothing.

void push_search_stream0(const void* src, int32_t n);
void pop_search_stream0(void* end, int32_t n);
void push_search_stream1(const void* src, int32_t n);
void pop_search_stream1(void* end, int32_t n);
void push_search_stream2(const void* src, int32_t n);
void pop_search_stream2(void* end, int32_t n);
void push_search_stream3(const void* src, int32_t n);
void pop_search_stream3(void* end, int32_t n);
void push_search_stream20(const void* src, int32_t n);
void pop_search_stream20(void* end, int32_t n);

// Random access to stack bytes, below or above the cursor (the cursor does
// not move): kind 0, 1, 2, 3 or 20. A negative offset reads zeros and
// drops writes; another kind does nothing.
void read_search_stack(int16_t kind, int32_t offset, int32_t n, void* dst);
void write_search_stack(int16_t kind, int32_t offset, int32_t n, const void* src);

// Kinds 0, 1, 2, 3, 20: the stack cursor (a negative value is set as 0);
// kind -1: the agenda position; the current search-node kind: the stream
// cursor. Setting another kind does nothing; getting it gives 0.
void set_search_stream_cursor(int16_t kind, int32_t value);
void get_search_stream_cursor(int16_t kind, int32_t* value);

// ---- Search-node streams -----------------------------------------------------------

// Makes tree's stream current at word `cursor` and empties its two slots.
// A tree outside 0-15 is taken as tree 0.
void reset_search_stream(int16_t tree, int32_t cursor);
// reset_search_stream(tree, 1); *kind := tree + 4; then node 1, the empty
// search node, is saved. Opening tree 0 first empties stack 20.
void open_search_node_stream(int16_t tree, int16_t* kind);
// Word n of the current stream (negative n reads 0 and drops writes).
int32_t get_search_node_word(int32_t n);
void put_search_node_word(int32_t n, int32_t value);

// Saves a search node at the stream cursor: its lists, header and record on
// stack 20 (own number = the cursor), the stream word of its number, and
// the cursor one further on. Returns the node's number.
int32_t save_recogniser_node(const SearchNodeContent& content);
// Loads node n - 1 of the current stream and puts the stream cursor at n.
// Returns 1, or 0 when there is no such node (nothing is loaded then and
// the loaded node is cleared).
int32_t seek_search_node(int32_t n);
// Loads the node before the loaded one (its record's `previous`); the
// stream cursor does not move. Returns 1, or 0 when there is none.
int32_t restore_search_node_groups();
// Loads node `number` of the current stream without moving the cursor.
int32_t load_search_node(int32_t number);

// Word i of list `list` of the loaded node (0 outside the list).
int32_t search_node_list_word(SearchNodeList list, int32_t i);
// Whether `value` is one of the words of list `list` of the loaded node.
bool search_node_list_contains(SearchNodeList list, int32_t value);
// Copies list `list` of the loaded node, at most capacity words; returns
// the number copied.
int32_t copy_search_node_list(SearchNodeList list, int32_t* out, int32_t capacity);

// Marks node `number` of the current stream: mark word 0 := mark, mark
// word 1 := path_start. The loaded copy follows when it is that node.
void restore_recogniser_node(int32_t number, int32_t mark, int32_t path_start);

// The walk counters of stack 3: push a search-node number; pop one and load
// that node (1), or 0 when the popped number names no node.
void push_search_node_counter(int32_t number);
int32_t seek_next_search_node(int32_t* number);

// ---- Group savers -------------------------------------------------------------------
//
// Each restore pops exactly what its save pushed. A list is pushed only when
// its count is above 0, and its count is pushed after it, so a restore
// learns the count before it pops the words. A restored list longer than
// its capacity keeps its first `capacity` words (the rest is popped and
// dropped) and gets count = capacity.

// Stack 0: the step's candidate, test and tested rules and the step-state
// block (block_bytes bytes).
void save_search_state(const int32_t* candidate_rules, int32_t candidate_count, const int32_t* test_rules,
                       int32_t test_count, const int32_t* tested_rules, int32_t tested_count, const void* block,
                       int32_t block_bytes);
void restore_search_state(int32_t* candidate_rules, int32_t* candidate_count, int32_t* test_rules,
                          int32_t* test_count, int32_t* tested_rules, int32_t* tested_count, int32_t capacity,
                          void* block, int32_t block_bytes);
// Stack 1: the recogniser's closing information (info_bytes bytes) and the
// two search-node links of search_state.
void save_recogniser_state(const void* info, int32_t info_bytes);
void restore_recogniser_state(void* info, int32_t info_bytes);
// Stack 3: the agenda's rows and its block.
void save_agenda(const int32_t* rows, int32_t row_count, const void* block, int32_t block_bytes);
void restore_agenda(int32_t* rows, int32_t* row_count, int32_t capacity, void* block, int32_t block_bytes);

// ---- Agenda records and condition cache --------------------------------------------

// Candidate record i on the pages of kind 20 (record i on page i / 31).
inline uint8_t* agenda_candidate_address(int32_t i) {
  return search_store.item_address(kAgendaCandidateLayout, i);
}
// Byte `offset` of the condition-cache matrix (a negative offset, or one
// past the store's pages, gives a scratch byte that reads 0).
uint8_t* condition_cache_byte(int64_t offset);

}  // namespace korv
