// Units whose rules run code, for runs through the analysis and generation
// engines of the standard application (fuzz targets, exhausted-memory runs):
// - AR, an analysis rules unit for step ANALYSE (1) whose rules mark the
//   words and edit the remaining text, with TD, a text dictionary of
//   one-byte pieces;
// - FILES, a generation rules unit for step OUTPUT (3) whose one rule reads
//   a record, a text and a line of the external input files, appends a
//   record and a text to the output files and emits the leaf's TEXT as its
//   word, with GDICT, a generation dictionary with an empty decision tree.
#pragma once

#include "support/app_builder.h"

namespace fixture {

// Puts the four units into the application's unit areas (analysis rules,
// text dictionary, generation rules, generation dictionary).
void add_engine_units(AppBuilder* app);

}  // namespace fixture
