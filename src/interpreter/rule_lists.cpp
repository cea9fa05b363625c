// The rule-list runners: a state machine over the triples of one list and
// the lists it calls, on top_frame.
#include "interpreter/rule_lists.h"

#include <cstring>

#include "forest/nodes.h"
#include "interpreter/vm.h"

namespace korv {

namespace {

enum class CallKind : uint8_t {
  kCondition,      // a condition's call, either stop: bindings shifted
  kShiftedAction,  // an action's OP_CALL_LIST stop (status 2 or more): bindings shifted
  kPlainAction,    // an action's request stop naming a list (status 1): bindings untouched
};

// What OP_CALL_LIST set up in the frame for the called list: its stack
// level, the base that OP_RESTORE_BASE gives back and the parameter map.
// Only a list call writes the stack fields and the base, so between the
// call and its return they change only when code of the called list makes a
// call of its own; the runners put them back then.
struct CalledFrame {
  int32_t saved_sp;
  int32_t saved_str_top;
  int32_t saved_str_used;
  int32_t saved_code_base;
  uint8_t param_mapped;
  int16_t param_map[kParamMapEntries];
};

void take_called_frame(const RunFrame& f, CalledFrame* c) {
  c->saved_sp = f.saved_sp;
  c->saved_str_top = f.saved_str_top;
  c->saved_str_used = f.saved_str_used;
  c->saved_code_base = f.saved_code_base;
  c->param_mapped = f.param_mapped;
  std::memcpy(c->param_map, vm.param_map, sizeof c->param_map);
}

// The stack level and base only: what the calling code's continuation needs.
void give_back_stack_level(const CalledFrame& c, RunFrame* f) {
  f->saved_sp = c.saved_sp;
  f->saved_str_top = c.saved_str_top;
  f->saved_str_used = c.saved_str_used;
  f->saved_code_base = c.saved_code_base;
}

// Everything, for a fresh run of the called list after a call made from it.
void give_back_called_frame(const CalledFrame& c, RunFrame* f) {
  give_back_stack_level(c, f);
  f->param_mapped = c.param_mapped;
  std::memcpy(vm.param_map, c.param_map, sizeof c.param_map);
}

// One list call waiting for its called list to end.
struct PendingCall {
  CallKind kind;
  int64_t return_index;  // the triple after the calling one
  RuleTriple working;    // the calling triple, the continuation in place of the stopped code
  int32_t shift;         // bindings 0 ... shift were moved up (shifted kinds)
  int32_t put_aside_handle;
  int32_t put_aside_aux;
  int32_t code_base;
  int32_t entry_sp;
  CalledFrame called;
  bool frame_taken;  // code of the called list made a call since its last fresh run
};

// Between rules: empty stacks, mapping off.
void reset_frame_stacks(RunFrame* f) {
  f->saved_str_used = 1;
  f->saved_str_top = 0;
  f->saved_sp = 0;
  f->entry_sp = 0;
  f->param_mapped = 0;
}

const RuleTriple* triple_at(const RuleListHost& host, int64_t index) {
  if (index < 0 || index > INT32_MAX) return nullptr;
  return host.triple(static_cast<int32_t>(index));
}

int64_t after_skip(int64_t index, int32_t skip) {
  // A negative skip would go back over the list for ever.
  return skip > 0 ? index + skip : index;
}

// The stopped code's continuation: the position after its stop instruction.
int32_t continuation(const CodeOps* ops) {
  int p = 0;
  ops->swap_code_position(0, &p);
  return p;
}

bool is_io_stop(const RunFrame& f) { return f.resume_pos <= HOST_IO_REQUEST_MAX; }

// Serves request f->resume_pos and sets the code to continue after it. A
// code of 0 or less is not a request (there is no entry for it to name).
void serve_io_request(const RuleListHost& host, RunFrame* f, const CodeOps* ops) {
  const int32_t code = f->resume_pos;
  const int32_t p = continuation(ops);
  if (code >= 1 && code <= HOST_IO_REQUEST_MAX && host.serve_request != nullptr) {
    const RuleTriple* e = host.triple(code);
    if (e != nullptr) {
      host.serve_request(e->skip, static_cast<int16_t>(e->condition),
                         static_cast<int16_t>(e->action));
    }
  }
  f->resume_pos = p;
}

// The shift of a call with largest parameter k (-1: binding 0 only) over
// bindings[0 ... count - 1]: bindings 0 ... k move up by one, binding k + 1
// is put aside, binding 0 gets the handle -1. A k that would reach past the
// array is cut to count - 2: the bindings beyond it cannot be named by the
// called list anyway. Returns the k used.
int32_t shift_bindings_up(VarDesc* b, int32_t count, int32_t k, int32_t* handle_out,
                          int32_t* aux_out) {
  if (k > count - 2) k = count - 2;
  *handle_out = 0;
  *aux_out = 0;
  if (k + 1 >= 0) {
    *handle_out = b[k + 1].handle;
    *aux_out = b[k + 1].aux;
  }
  for (int32_t j = k; j >= 0; --j) {
    b[j + 1].handle = b[j].handle;
    b[j + 1].aux = b[j].aux;
  }
  if (count > 0) b[0].handle = -1;
  return k;
}

void shift_bindings_back(VarDesc* b, int32_t k, int32_t handle, int32_t aux) {
  for (int32_t j = 0; j <= k; ++j) {
    b[j].handle = b[j + 1].handle;
    b[j].aux = b[j + 1].aux;
  }
  if (k + 1 >= 0) {
    b[k + 1].handle = handle;
    b[k + 1].aux = aux;
  }
}

// The largest parameter of a list call by its status; -1 for a stop
// without parameters.
int32_t largest_parameter(const RunFrame& f) {
  return f.status == RUN_STATUS_HOST_REQUEST ? -1 : f.status - RUN_STATUS_LIST_CALL;
}

// ---- run_rule_list -------------------------------------------------------------------

enum class Step : uint8_t { kNextTriple, kRunCondition, kStartAction, kRunAction, kAdvance };

class ListRun {
 public:
  ListRun(const RuleListHost& host, VarDesc* bindings, int32_t count)
      : host_(host), bindings_(bindings), count_(count), f_(vm.top_frame) {}

  void run(int32_t entry) {
    index_ = entry;
    reset_frame_stacks(&f_);
    Step step = Step::kNextTriple;
    for (;;) {
      switch (step) {
        case Step::kNextTriple:
          if (!next_triple(&step)) return;
          break;
        case Step::kRunCondition:
          step = run_condition();
          break;
        case Step::kStartAction:
          f_.code_base = w_.action;
          if (w_.action <= 0) {
            step = Step::kAdvance;
            break;
          }
          f_.resume_pos = w_.action;
          start_code();
          step = Step::kRunAction;
          break;
        case Step::kRunAction:
          step = run_action();
          break;
        case Step::kAdvance:
          index_ = after_skip(index_, w_.skip);
          if (depth_ == 0) reset_frame_stacks(&f_);
          step = Step::kNextTriple;
          break;
      }
    }
  }

 private:
  // Takes the next triple, or ends a list: false when the run is over.
  bool next_triple(Step* step) {
    const RuleTriple* t = triple_at(host_, index_);
    if (t == nullptr || t->condition == -1) {
      if (depth_ == 0) return false;
      *step = return_from_call();
      return true;
    }
    index_ += 1;
    w_ = *t;
    f_.code_base = w_.condition;
    f_.result = TRUTH_TRUE;
    if (w_.condition > 0) {
      f_.resume_pos = w_.condition;
      start_code();
      *step = Step::kRunCondition;
    } else {
      *step = Step::kStartAction;
    }
    return true;
  }

  // Before a code runs from its start.
  void start_code() {
    remove_scratch_row();
    if (depth_ > 0 && calls_[depth_ - 1].frame_taken) {
      give_back_called_frame(calls_[depth_ - 1].called, &f_);
      calls_[depth_ - 1].frame_taken = false;
    }
  }

  Step run_condition() {
    run_code(bindings_, count_, &f_, host_.condition_ops);
    if (f_.status <= RUN_STATUS_ENDED) {
      if (f_.result != TRUTH_FALSE) return Step::kStartAction;
      // The next rule starts on empty stacks, whatever this condition left
      // in the frame (a call's stack level, a request's mapping).
      if (depth_ == 0) reset_frame_stacks(&f_);
      return Step::kNextTriple;
    }
    if (is_io_stop(f_)) {
      serve_io_request(host_, &f_, host_.condition_ops);
      return Step::kRunCondition;
    }
    return call_list(CallKind::kCondition, host_.condition_ops) ? Step::kNextTriple
                                                                 : Step::kRunCondition;
  }

  Step run_action() {
    run_code(bindings_, count_, &f_, host_.action_ops);
    if (f_.status <= RUN_STATUS_ENDED) return Step::kAdvance;
    if (is_io_stop(f_)) {
      serve_io_request(host_, &f_, host_.action_ops);
      return Step::kRunAction;
    }
    const CallKind kind =
        f_.status == RUN_STATUS_HOST_REQUEST ? CallKind::kPlainAction : CallKind::kShiftedAction;
    return call_list(kind, host_.action_ops) ? Step::kNextTriple : Step::kRunAction;
  }

  // Starts the called list f_.resume_pos for the stopped code; false when
  // the call is refused (too many pending) and the code is to continue.
  bool call_list(CallKind kind, const CodeOps* ops) {
    const int32_t p = continuation(ops);
    const bool shifts = kind != CallKind::kPlainAction;
    if (depth_ == kListCallDepthMax) {
      // As the call of an empty list: the code continues at once. The
      // refused call has written the frame, which the called list's next
      // run must not inherit.
      if (shifts) remove_scratch_row();
      f_.resume_pos = p;
      calls_[depth_ - 1].frame_taken = true;
      return false;
    }
    if (depth_ > 0) calls_[depth_ - 1].frame_taken = true;
    PendingCall& c = calls_[depth_++];
    c.kind = kind;
    c.working = w_;
    if (kind == CallKind::kCondition) {
      c.working.condition = p;
    } else {
      c.working.action = p;
    }
    c.shift = -2;
    c.put_aside_handle = c.put_aside_aux = 0;
    if (shifts) {
      c.shift = shift_bindings_up(bindings_, count_, largest_parameter(f_), &c.put_aside_handle,
                                  &c.put_aside_aux);
    }
    c.code_base = f_.code_base;
    c.entry_sp = f_.entry_sp;
    take_called_frame(f_, &c.called);
    c.frame_taken = false;
    f_.entry_sp = f_.saved_sp;
    if (shifts) remove_scratch_row();
    c.return_index = index_;
    index_ = f_.resume_pos;
    return true;
  }

  // The end of a called list: the calling code continues.
  Step return_from_call() {
    const PendingCall& c = calls_[--depth_];
    w_ = c.working;
    if (c.kind != CallKind::kPlainAction) {
      shift_bindings_back(bindings_, c.shift, c.put_aside_handle, c.put_aside_aux);
    }
    f_.code_base = c.code_base;
    f_.entry_sp = c.entry_sp;
    give_back_stack_level(c.called, &f_);
    index_ = c.return_index;
    if (c.kind == CallKind::kCondition) {
      f_.result = TRUTH_TRUE;
      f_.resume_pos = w_.condition;
      return Step::kRunCondition;
    }
    f_.resume_pos = w_.action;
    return Step::kRunAction;
  }

  const RuleListHost& host_;
  VarDesc* bindings_;
  int32_t count_;
  RunFrame& f_;
  int64_t index_ = 0;
  RuleTriple w_{};  // the working copy of the current triple
  PendingCall calls_[kListCallDepthMax];
  int32_t depth_ = 0;
};

bool usable(const RuleListHost& host) {
  return host.triple != nullptr && host.condition_ops != nullptr && host.action_ops != nullptr;
}

// ---- eval_rule_condition ---------------------------------------------------------------

// The called list of a condition's list call, run inline with the shifted
// bindings; stops of its codes end those runs unserved.
void run_called_list_inline(const RuleListHost& host, RunFrame* f, VarDesc* bindings,
                            int32_t count) {
  int32_t handle = 0, aux = 0;
  const int32_t k = shift_bindings_up(bindings, count, largest_parameter(*f), &handle, &aux);
  const int32_t p = continuation(host.condition_ops);
  const int32_t kept_base = f->code_base;
  const int32_t kept_entry_sp = f->entry_sp;
  CalledFrame called;
  take_called_frame(*f, &called);
  f->entry_sp = f->saved_sp;
  remove_scratch_row();
  bool frame_taken = false;
  // Before each run: a call made by the previous one wrote the frame.
  auto start = [&](int32_t pos) {
    if (frame_taken) give_back_called_frame(called, f);
    frame_taken = false;
    f->resume_pos = f->code_base = pos;
    remove_scratch_row();
  };
  auto note_stop = [&] {
    if (f->status > RUN_STATUS_ENDED && !is_io_stop(*f)) frame_taken = true;
  };
  int64_t e = f->resume_pos;
  for (;;) {
    const RuleTriple* found = triple_at(host, e);
    if (found == nullptr || found->condition == -1) break;
    const RuleTriple t = *found;
    e += 1;
    f->result = TRUTH_TRUE;
    if (t.condition > 0) {
      start(t.condition);
      run_code(bindings, count, f, host.condition_ops);
      note_stop();
      if (f->result == TRUTH_FALSE) continue;
    }
    if (t.action > 0) {
      start(t.action);
      run_code(bindings, count, f, host.action_ops);
      note_stop();
    }
    e = after_skip(e, t.skip);
  }
  f->code_base = kept_base;
  f->resume_pos = p;
  f->entry_sp = kept_entry_sp;
  give_back_stack_level(called, f);
  shift_bindings_back(bindings, k, handle, aux);
}

}  // namespace

void run_rule_list(const RuleListHost& host, int32_t entry, VarDesc* bindings,
                   int32_t binding_count) {
  if (!usable(host)) return;
  if (bindings == nullptr || binding_count < 0) binding_count = 0;
  ListRun(host, bindings, binding_count).run(entry);
}

uint8_t eval_rule_condition(const RuleListHost& host, int32_t code_pos, VarDesc* bindings,
                            int32_t binding_count) {
  RunFrame& f = vm.top_frame;
  f.result = TRUTH_TRUE;
  f.param_mapped = 0;
  f.resume_pos = f.code_base = code_pos;
  f.saved_str_top = 0;
  f.saved_sp = 0;
  f.entry_sp = 0;
  f.saved_str_used = 1;
  if (code_pos <= 0 || !usable(host)) return TRUTH_TRUE;
  if (bindings == nullptr || binding_count < 0) binding_count = 0;
  remove_scratch_row();
  for (;;) {
    run_code(bindings, binding_count, &f, host.condition_ops);
    if (f.status <= RUN_STATUS_ENDED) return f.result;
    if (is_io_stop(f)) {
      serve_io_request(host, &f, host.condition_ops);
    } else {
      run_called_list_inline(host, &f, bindings, binding_count);
    }
  }
}

}  // namespace korv
