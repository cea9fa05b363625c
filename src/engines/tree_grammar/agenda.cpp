#include "engines/tree_grammar/agenda.h"

namespace korv {

AgendaState agenda;

void reset_agenda_state() { agenda = AgendaState{}; }
void reset_agenda() {}
void sort_level_candidates(int16_t) {}
void sift_down_candidate_heap(int32_t, int32_t, int32_t) {}
void update_agenda_node(int16_t) {}
void note_agenda_output(int16_t) {}
void mark_agenda() {}
void advance_agenda() {}
void save_agenda() {}
int32_t restore_agenda() { return 0; }
void discard_agenda_blocks() {}

}  // namespace korv
