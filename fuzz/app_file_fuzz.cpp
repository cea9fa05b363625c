// Fuzz target: the application file (header, tables, dictionary, templates, units, scripts).
#include "fuzz/harness.h"
#include "fuzz/surfaces.h"

KORV_FUZZ_TARGET("app_file")
