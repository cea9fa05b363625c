// Fuzz target: the forest dump file that a tree-grammar step grafts one
// tree of (the rewrite's graft producer), named by a node of the forest.
#include "fuzz/harness.h"
#include "fuzz/surfaces.h"

KORV_FUZZ_TARGET("graft_dump")
