// Word units for end-to-end runs and benchmarks:
// - add_word_generation_units: a generation rules unit "WORDS" whose one
//   rule makes every leaf's text attribute its word, and a generation
//   dictionary "GDICT" with an empty decision tree, both for one step of
//   the standard application.
// - word_text_dictionary: a text dictionary of whole words in one leaf,
//   one length group per word length (longest first), the entries of each
//   group sorted and given the cascade positions of the next group.
// - add_word_analysis_units: an analysis rules unit "AR" and a text
//   dictionary "TD" of `words` with which every segment that is one of the
//   words gets one analysis, a leaf, under its input node.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/app_builder.h"
#include "support/grammar_builder.h"

namespace fixture {

void add_word_generation_units(AppBuilder* app, int16_t step, int16_t text_attribute);

// The entry texts are stored last byte first unless pieces_at_start: the
// remaining text is then matched from its end. No entry is chained to a
// shorter one, so a segment gets the reading of its longest dictionary
// ending only.
TextDictionaryUnitSpec word_text_dictionary(const std::string& name, int16_t step,
                                            const std::vector<std::string>& words,
                                            bool pieces_at_start = false);

// Rule 1 (no condition, action or edits) starts every segment at chain
// position 2 and, once a dictionary word was split off, is selected again
// by selector 1 (an equal-set search of the empty set), which completes
// the analysis.
void add_word_analysis_units(AppBuilder* app, int16_t step, const std::vector<std::string>& words);

}  // namespace fixture
