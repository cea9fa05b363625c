// The walk over a decision tree that the four dictionary searches share,
// and the hooks by which each member gives it its own rules. Internal to
// the dictionary searches (dictionary_search.cpp, generation_search.cpp).
//
// A Search lives on the stack of the member function that runs it: a nested
// search started by condition or procedure code has its own, so nothing of
// the outer walk (node, key, pending scans, ranking) can be changed under it.
#pragma once

#include <cstdint>

#include "engines/dictionary_search.h"
#include "engines/growing_stack.h"
#include "units/dictionary_units.h"

namespace korv {

enum SearchMember : int16_t {
  SEARCH_ANALYSIS = 1,
  SEARCH_TREE = 2,
  SEARCH_GENERATION = 3,
  SEARCH_QUERY = 4,
};

struct PendingScan {
  int32_t node;
  int32_t position;  // the key entry chosen there
};

struct Search {
  // ---- What the member sets before the walk
  int16_t member = 0;
  const DecisionTreeView* view = nullptr;
  int32_t key_handle = 0;  // the handle the keys are read with
  const ValueSet* (*get_set)(int, int16_t) = nullptr;
  void (*read_text)(int, int16_t, int*, char*) = nullptr;
  const CodeOps* condition_ops = nullptr;
  VarDesc condition_desc[1] = {{0, 0, 0}};
  bool text_conditions = false;       // kind 12 is a text condition node, not a scan node
  bool empty_key_backtracks = false;  // an empty key text leaves DN_TEXT / DN_TEXT_CONDITION
  bool all_matches = false;           // every match and every path, not the first result
  // All-match members: one result (a template row, an entry-cell row).
  void (*emit)(Search&, int32_t first) = nullptr;
  int32_t* written_count = nullptr;  // index query
  int16_t best_count = 0;            // index query
  // Printed before the run ends when the pending scans cannot grow: the
  // message of the store of the engine that searches.
  int16_t out_of_memory_message = 0;

  // ---- The walk's own state
  // Every scan choice is kept however deep the scans nest.
  GrowingStack<PendingScan, kPendingScanCapacity> pending;
  int32_t steps = 0;
  char* key_text = nullptr;  // allocated at the first text node
  int32_t key_capacity = 0;
  int32_t key_length = 0;
  bool forwarded = false;  // analysis: a number node was passed
  bool ranking = false;    // tree lookup, index query: a number node was passed
  int16_t rank_variable = 0;
  int16_t rank_shift = 0;
  int32_t rank_order = 0;
  int32_t rank_procedures = 0;
  uint16_t rank_kind = 0;

  // ---- Single-result members
  bool done = false;
  bool has_result = false;
  int32_t first = -1;
  int32_t count = 0;
};

// Runs the walk from the root; releases the key buffer at the end.
void run_decision_walk(Search& s);

// True unless a search of the member for the same key is under way or the
// searches nest kMaxNestedSearches deep.
bool search_allowed(int16_t member, int32_t key);
// Enters the member's search for `key` when search_allowed; leave_search
// undoes it.
bool enter_search(int16_t member, int32_t key);
void leave_search();

}  // namespace korv
