// The host of the tree grammar's rule lists.
#include "engines/tree_grammar/tree_rule_lists.h"

#include "forest/record_files.h"
#include "units/tree_grammar_unit.h"

namespace korv {

const RuleTriple* tree_rule_triple(int32_t index) {
  return tree_grammar_unit.loaded ? tree_grammar_unit.rule_triples.at(index) : nullptr;
}

const RuleListHost tree_grammar_rule_lists = {tree_rule_triple, &tree_condition_ops,
                                              &tree_action_ops, serve_record_file_request};

}  // namespace korv
