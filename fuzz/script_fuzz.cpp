// Fuzz target: the command script text of the application file.
#include "fuzz/harness.h"
#include "fuzz/surfaces.h"

KORV_FUZZ_TARGET("script")
