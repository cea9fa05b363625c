// Units whose rules run code, for runs through the analysis and generation
// engines of the standard application (fuzz targets, exhausted-memory runs):
// - AR, an analysis rules unit for step ANALYSE (1) whose rules mark the
//   words and edit the remaining text, with TD, a text dictionary of
//   one-byte pieces;
// - FILES, a generation rules unit for step OUTPUT (3) whose one rule reads
//   a record of the input record file and appends it to the output record
//   file, reads a line and then one read of the input text file and appends
//   each to the output text file, and emits the leaf's TEXT as its word,
//   with GDICT, a generation dictionary with an empty decision tree.
#pragma once

#include "support/app_builder.h"

namespace fixture {

// Puts the four units into the application's unit areas (analysis rules,
// text dictionary, generation rules, generation dictionary).
void add_engine_units(AppBuilder* app);

// Puts in place of TD a text dictionary TD that splits a segment into
// pieces of several lengths: words of two to eight bytes and every
// one-byte piece of the first TD, and the line end, the semicolon and the
// hyphen as one-byte pieces too, so that every text of those bytes
// splits, the longest piece first. In place of AR goes the same unit whose
// selector, after each piece, selects the marking chain again, so that the
// dictionary splits the whole segment piece after piece. Chained, each
// word also gives the readings of the shorter words that end it (or begin
// it, with pieces split off the start): a text then splits in a number of
// ways that grows exponentially with its length.
void add_word_piece_dictionary(AppBuilder* app, bool pieces_at_start, bool chained = false);

}  // namespace fixture
