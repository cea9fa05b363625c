// Fuzz target: the input text of an analysis whose rules run code.
#include "fuzz/harness.h"
#include "fuzz/surfaces.h"

KORV_FUZZ_TARGET("analysis_input")
