#include "engines/condition_cache.h"

namespace korv {

// The recogniser keeps no outcomes yet, so there is nothing to forget.
void clear_condition_cache_row(int32_t) {}

}  // namespace korv
