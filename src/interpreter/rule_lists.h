// The rule-list runners of the tree grammar: run_rule_list runs a whole
// rule list on top_frame and serves every stop of its code, and
// eval_rule_condition runs one condition code, whose called lists run
// inline. (Lists whose triples a caller supplies run through
// run_supplied_rule_list, interpreter.h.)
//
// A rule list is a run of RuleTriples {condition, action, skip} ending at a
// triple whose condition is -1. A true (or absent) condition runs the
// action, after which `skip` further triples are passed over; a false one
// goes to the very next triple.
//
// Stops. Rule code stops its run for the host in two ways:
// - request codes 1 ... HOST_IO_REQUEST_MAX (whatever the status): an I/O
//   request on the external record and text files, described by triple
//   number `code` of the same table read as {template row (low 16 bits of
//   the condition word), column (low 16 bits of the action word), request
//   type (the skip word)}. The request is served and the code continues
//   after the request instruction. A code of 0 or less names no request:
//   the code continues without one being served.
// - larger codes: a list call; the code is the called list's entry. The
//   called list runs with the caller's stacks (entry_sp at the level
//   OP_CALL_LIST stored; a request stop stores none) and without frame
//   resets, and then the calling code continues after its stop
//   instruction. An OP_CALL_LIST stop (status 2 + k, k the largest
//   parameter, 0 without parameters) shifts the bindings for the called
//   list: bindings 0 ... k move up to 1 ... k + 1, binding k + 1 is put
//   aside, and binding 0 gets the handle -1 (its node is the scratch row,
//   emptied at the call). A condition's request stop (status 1) only puts
//   binding 0 aside that way; an action's leaves the bindings alone. Only
//   fields handle and aux move; sequence_pos never does.
//
// Calls nest: a called list may make list calls of its own, up to
// kListCallDepthMax pending at once, and each returns to its own caller,
// innermost first. A call beyond that depth is taken as the call of an
// empty list: the calling code continues at once. The shift never reaches
// past the binding array (a parameter beyond it moves nothing: the called
// list cannot name such a binding anyway).
//
// The frame. Between triples without a pending call run_rule_list resets
// top_frame's stack fields (saved_sp 0, saved_str_top 0, saved_str_used 1,
// entry_sp 0, mapping off), so every rule starts on empty stacks, after a
// false condition too. While a call is pending the frame is not reset. A
// run's value, when its caller wants one, is what it left in vm_stack
// cell 1.
//
// The scratch row (node -1) is emptied before each code starts (a
// condition or an action from its first instruction) and at every list
// call; a code that continues after a stop keeps what it wrote there.
#pragma once

#include <cstdint>

#include "interpreter/interpreter.h"

namespace korv {

// Where a runner finds its lists, code and files. The tree grammar's host
// reads the current unit's triples, runs with tree_condition_ops and
// tree_action_ops and serves requests through serve_record_file_request.
struct RuleListHost {
  // Triple `index` of the unit's table, from 0; null outside the table (an
  // entry outside it reads as an ended list).
  const RuleTriple* (*triple)(int32_t index);
  const CodeOps* condition_ops;
  const CodeOps* action_ops;
  // Serves one I/O request (type, template row, column).
  void (*serve_request)(int32_t type, int16_t row, int16_t column);
};

// List calls that may be pending at once in one run_rule_list.
inline constexpr int32_t kListCallDepthMax = 8;

// Runs the list that starts at triple `entry` on top_frame with the binding
// array bindings[0 ... binding_count - 1], serving every stop. The binding
// array is shifted in place during list calls and is as before afterwards.
void run_rule_list(const RuleListHost& host, int32_t entry, VarDesc* bindings,
                   int32_t binding_count);

// Runs the condition code at code_pos on top_frame from empty stacks and
// returns its result byte (0xFF true, 0x00 false); a code_pos of 0 or less
// runs nothing and gives 0xFF. Its I/O requests are served; a list call runs
// the called list inline, whose own stops are not served (a stop just ends
// that code's run), and then the condition continues.
uint8_t eval_rule_condition(const RuleListHost& host, int32_t code_pos, VarDesc* bindings,
                            int32_t binding_count);

}  // namespace korv
