// Fuzz target: the external record and text files that generation rules read.
#include "fuzz/harness.h"
#include "fuzz/surfaces.h"

KORV_FUZZ_TARGET("record_files")
