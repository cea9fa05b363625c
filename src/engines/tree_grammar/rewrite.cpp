#include "engines/tree_grammar/rewrite.h"

namespace korv {

void apply_tree_rewrite(TreeSpan* spans, int32_t tree_count, uint8_t changed[16]) {
  for (int32_t t = 0; t < 16; ++t) changed[t] = 0;
  for (int32_t t = 0; t < tree_count && t < 16; ++t) spans[t].output_end = 0;
}
int32_t create_rewrite_node() { return 0; }
void reset_tree_rewrite() {}

}  // namespace korv
