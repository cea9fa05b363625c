// Fuzz target: the tree-grammar area of the application, run by two
// tree-grammar steps over a loaded forest, then saved and generated.
#include "fuzz/harness.h"
#include "fuzz/surfaces.h"

KORV_FUZZ_TARGET("tree_grammar")
