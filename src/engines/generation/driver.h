// The generation command: loads the step's generation rules unit and
// generation dictionary unit, walks one tree of the forest and has the
// generation engine turn its nodes into pieces of text, moves finished
// pieces into the output stream and writes the stream to the generation
// output file (output_writer.h).
//
// The walk reads the tree's node sequence (a node number opens a node, -1
// closes the newest open one) between the first and last position of the
// tree's span. Without the every-node flag only leaves are generated; with
// it every node is generated when it is reached and again when its subtree
// closes (a leaf too, right after its first call). A node that no rule
// turns into a word contributes keyword 116's text.
#pragma once

#include <cstdint>

#include "runtime/text_numbers.h"

namespace korv {

// The text-index lines of a generation unit that cannot be loaded.
inline constexpr int16_t TEXT_GROUP_GENERATION_UNITS = 5;
inline constexpr int16_t LABEL_GENERATION_RULES_MISSING = 7;
inline constexpr int16_t LABEL_GENERATION_DICTIONARY_MISSING = 8;
// The piece of a node that no rule can turn into a word: KW_UNGENERATED_NODE
// (runtime/text_numbers.h).

enum GenerationStepStatus : int16_t {
  GENERATION_STEP_DONE = 1,
  // A unit was not loaded (a listing line for each; a loader that ran out of
  // memory has printed its message).
  GENERATION_UNIT_MISSING = -1,
  // The output file could not be created, opened or written in full
  // (message 104 printed).
  GENERATION_OUTPUT_FAILED = -2,
  // The output text could not hold a piece, or the walk's stack could not
  // be allocated (message 94): the pieces generated before are in the output
  // file, the rest of the tree is missing.
  GENERATION_OUTPUT_INCOMPLETE = -3,
};

// Carries out one generation command on tree `tree` (1 ... sequence_count)
// of the forest, which the caller has laid out in `step`'s layout and whose
// step values (run.step, stamps included) it has selected. The command's
// listing, when it lists, is open. 1 done; a negative GenerationStepStatus
// otherwise.
int16_t run_generation_step(const char* rules_name, int16_t rules_name_length,
                            const char* dictionary_name, int16_t dictionary_name_length,
                            int16_t step, int32_t tree, uint8_t every_node, uint8_t listing_on,
                            uint8_t trace_on);

}  // namespace korv
