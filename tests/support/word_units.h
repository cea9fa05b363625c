// A small pair of generation units for end-to-end runs: a generation rules
// unit "WORDS" whose one rule makes every leaf's text attribute its word,
// and a generation dictionary "GDICT" with an empty decision tree, both for
// one step of the standard application.
#pragma once

#include <cstdint>

#include "support/app_builder.h"

namespace fixture {

void add_word_generation_units(AppBuilder* app, int16_t step, int16_t text_attribute);

}  // namespace fixture
