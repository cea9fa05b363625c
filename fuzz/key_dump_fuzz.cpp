// Fuzz target: a key-table dump, text or binary, loaded by replacing or adding.
#include "fuzz/harness.h"
#include "fuzz/surfaces.h"

KORV_FUZZ_TARGET("key_dump")
