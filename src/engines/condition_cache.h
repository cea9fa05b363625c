// The tree grammar's condition cache: per node row, the outcomes of the rule
// conditions already evaluated on that node.
#pragma once

#include <cstdint>

namespace korv {

// Forgets what the cache holds for `row`, whose node's attributes may have
// changed. Row 0 is no row.
void clear_condition_cache_row(int32_t row);

}  // namespace korv
