/*
 * Defines the shared run state and switches its layout values between steps, which moves the cells
 * that template_cell addresses.
 */
#include "runtime/run_state.h"

#include "runtime/dictionary.h"

namespace korv {

RunState run;

void select_step_values(int16_t step) {
  const StepDescriptor* d = dictionary.step_table.at(step);
  // With no descriptor, the previously selected layout stays in force whole.
  if (d == nullptr) return;
  run.step.attribute_count = d->attribute_count;
  run.step.template_cell_base = d->template_cell_base;
  run.step.template_set_base = d->template_set_base;
  run.step.template_chunk_base = d->template_chunk_base;
  run.step.step_stamp = d->stamp;
  run.step.step_stamp_2 = d->stamp_2;
}

}  // namespace korv
