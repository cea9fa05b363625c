// The units of a whole run of the standard application for end-to-end tests
// and the README's example: the input text analysed into tree 1, two
// tree-grammar steps that rewrite it, and generation of its words.
//
// - Analysis (step ANALYSE): rules "AR" without rules and text dictionary
//   "TD" with one leaf: every segment of the input becomes an input node
//   under the root of tree 1.
// - Tree grammar "WRAP" (step TREES), start entry "wrap": one pass in
//   which every node that is the last child of its parent is wrapped in a
//   new node made from template row 1 (whose text is the template's,
//   "TEMPLATE-TEXT-STEP-2"); the step then commits.
// - Generation "WORDS" with "GDICT" (step OUTPUT): every node's text
//   becomes a word (with the command's every-node flag).
//
//   add_pipeline_units(&app);
//   app.scripts = {pipeline_script(dir + "/out.txt").text()};
#pragma once

#include <string>

#include "support/app_builder.h"

namespace fixture {

void add_pipeline_units(AppBuilder* app);

// Only the tree grammar "WRAP" of step TREES, for runs with other analysis
// and generation units.
void add_wrap_grammar(AppBuilder* app);

// A keyword-14 command that runs WRAP from its start entry "wrap" over one
// tree, listing and printing the forest after it when listing_on is set.
Script& wrap_step(Script& s, bool listing_on);

// Only a tree grammar "GRAFT" of step TREES, start entry "graft": WRAP's
// pass, with the new node holding first the tree `tree` of the forest dump
// that the wrapped node's TEXT names (the graft producer), then the node:
// x becomes W(G x). The dump is read as one of the forest's current step
// (the step it was loaded or analysed in); a node whose text names no such
// dump gets W(x).
void add_graft_grammar(AppBuilder* app, int16_t tree = 1);

// A keyword-14 command that runs GRAFT from its start entry "graft", as
// wrap_step runs WRAP.
Script& graft_step(Script& s, bool listing_on);

// Analyse, two WRAP steps, generate into output_path (empty: the default
// output path, the input's directory and base name with ".out"). With
// listing_on the steps list and print the forest after each of them.
Script pipeline_script(const std::string& output_path, bool listing_on = true);

}  // namespace fixture
