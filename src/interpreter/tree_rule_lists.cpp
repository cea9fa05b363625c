// The host of the tree grammar's rule lists. Apart from rule_lists.cpp
// because it names tree_condition_ops and tree_action_ops, which come with
// the node-attribute variable class.
#include "forest/record_files.h"
#include "interpreter/rule_lists.h"

namespace korv {

const RuleListHost tree_grammar_rule_lists = {tree_rule_triple, &tree_condition_ops,
                                              &tree_action_ops, serve_record_file_request};

}  // namespace korv
