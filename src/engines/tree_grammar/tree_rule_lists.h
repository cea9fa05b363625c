// The host of the tree grammar's rule lists: the current tree-grammar unit's
// triples and code, read with the node-attribute variable class, and the
// external record and text files for the lists' requests.
#pragma once

#include <cstdint>

#include "interpreter/rule_lists.h"

namespace korv {

// Triple `index` of the current tree-grammar unit's rule lists; null
// outside them (or when no unit is current).
const RuleTriple* tree_rule_triple(int32_t index);

// The tree grammar's host: tree_rule_triple, tree_condition_ops,
// tree_action_ops and serve_record_file_request.
extern const RuleListHost tree_grammar_rule_lists;

}  // namespace korv
