// Fuzz target: a forest dump loaded, relaid into another step and saved, with its key table.
#include "fuzz/harness.h"
#include "fuzz/surfaces.h"

KORV_FUZZ_TARGET("forest_dump")
