// The operand programs of a cycle's applied matches: after the rewrite,
// each applied match (restored from stack 3, newest first) runs its rule's
// program from the unit's operand stream. An operation is a code word and
// its operands; two operand forms recur: a rule list (rule numbers relative
// to the entry's rule base, ended by a negative word) and a node-group list
// ({tree index, element offset k, element numbers..., a negative word}...,
// ended by a negative tree index).
//
//   0      end of the program
//   1, 2   node groups (1 also keeps only the applied rule as a candidate)
//   3      rule list, node groups: the listed candidates stay, in list order
//   4, 5   sub-pass of one cycle over the match's output (5: listed rules)
//   6, 7   trial of an entry over the output, with its continuation chain
//   8, 9   sub-pass with the entry's full passes
//   10     rule list: the listed rules leave the candidates
//   11     no candidates are left
//   12-17  a jump entry, kept by the rules of 12-17 (see set_jump)
//   other  a jump at once to the jump entry
#include "engines/tree_grammar/agenda.h"
#include "engines/tree_grammar/driver_state.h"
#include "engines/tree_grammar/search_store.h"
#include "engines/tree_grammar/trace.h"
#include "forest/nodes.h"
#include "forest/tree_store.h"

namespace korv {

namespace {

TreeDriverState& d = tree_driver;
GrammarStepState& cur = tree_driver.cur;

int32_t operand_cursor() {
  int c = 0;
  get_grammar_operand_cursor(&c);
  return c;
}

void set_operand_cursor(int32_t c) {
  int old = 0;
  swap_grammar_operand_cursor(c, &old);
}

// Reads a rule list into out (capacity kLocalListCapacity); with out null
// it is only passed over. Returns its length.
int32_t read_rule_list(int32_t* out) {
  int32_t n = 0;
  for (;;) {
    const int32_t w = next_operand();
    if (w < 0) return n;
    if (out != nullptr) {
      if (n >= kLocalListCapacity) refuse_grammar_unit();
      out[n] = w;
    }
    ++n;
  }
}

// The rule of relative number `relative` of the current entry.
int32_t listed_rule(int32_t relative) {
  const int64_t item = static_cast<int64_t>(d.entry->rule_base) + relative;
  if (item < 1 || item > INT32_MAX) refuse_grammar_unit();
  return rule_item(static_cast<int32_t>(item)).rule;
}

int32_t agenda_row(int16_t t, int32_t element) {
  if (element < 0 || element >= kAgendaRows || element >= agenda.block.row_counts[t]) return -1;
  return agenda.rows[t][element];
}

// Where the applied match's output starts on tree t: found once through
// its marker cell (which is replaced by the node it stands for), then
// kept as an offset from work_first. -1 when the match wrote nothing there
// or its output has no marker.
int32_t output_start(int16_t t) {
  if (t < 0 || t >= d.tree_count || agenda.block.row_counts[t] <= 0) return -1;
  if (cur.output_offsets[t] >= 0) return cur.spans[t].work_first + cur.output_offsets[t];
  const int32_t p0 = replace_output_marker(t, agenda.block.mark);
  if (p0 >= 0) cur.output_offsets[t] = p0 - cur.spans[t].work_first;
  return p0;
}

void replace_markers() {
  for (int16_t t = 0; t < d.tree_count; ++t) output_start(t);
}

// Reads one node-group list. With `spans` given, each named tree's span
// gets its start position (the output start, or work_first when k < 1,
// plus the offset of output element k - 1 when k > 1); every tree without
// one gets work_first. The named elements' nodes (newest versions) are
// added to the excluded nodes. With `apply` false the list is only passed
// over.
void read_node_groups(TreeSpan* spans, bool apply) {
  bool has_first[kTreeSpanCount] = {};
  for (;;) {
    const int32_t t = next_operand();
    if (t < 0) break;
    const int32_t k = next_operand();
    const int16_t tree = static_cast<int16_t>(t < kTreeSpanCount ? t : 0);
    const int32_t p0 = apply && t < d.tree_count ? output_start(tree) : -1;
    if (p0 >= 0 && spans != nullptr) {
      int32_t first = k < 1 ? spans[tree].work_first : p0;
      if (k > 1) {
        const int32_t offset = agenda_row(tree, k - 1);
        if (offset > 0) first = p0 + offset;
      }
      spans[tree].first = first;
      has_first[tree] = true;
    }
    for (;;) {
      const int32_t e = next_operand();
      if (e < 0) break;
      if (p0 < 0) continue;
      const int32_t offset = e == 0 ? 0 : agenda_row(tree, e);
      if (offset < 0) continue;
      const int32_t node = sequence_value(tree, p0 + offset);
      if (node <= 0) continue;
      if (cur.excluded_count >= kLocalListCapacity) refuse_grammar_unit();
      d.excluded[cur.excluded_count++] = newest_node_version(node);
    }
  }
  if (!apply) return;
  for (int16_t t = 0; t < d.tree_count; ++t) {
    if (!has_first[t] && spans != nullptr) spans[t].first = spans[t].work_first;
    output_start(t);
  }
}

// Passes over the operands of the operation whose code was just read.
void skip_operands(int32_t code) {
  switch (code) {
    case 1:
    case 2:
      read_node_groups(nullptr, false);
      break;
    case 3:
      read_rule_list(nullptr);
      read_node_groups(nullptr, false);
      break;
    case 4:
    case 6:
    case 8:
      next_operand();
      read_node_groups(nullptr, false);
      break;
    case 5:
    case 7:
    case 9:
      next_operand();
      read_rule_list(nullptr);
      read_node_groups(nullptr, false);
      break;
    case 10:
      read_rule_list(nullptr);
      break;
    case 12:
    case 13:
    case 14:
    case 15:
    case 16:
    case 17:
      next_operand();
      break;
    default:
      break;
  }
}

bool is_candidate(int32_t rule) {
  for (int32_t i = 0; i < cur.candidate_count; ++i) {
    if (d.candidate_rules[i] == rule) return true;
  }
  return false;
}

void remove_candidate(int32_t rule) {
  int32_t n = 0;
  bool removed = false;
  for (int32_t i = 0; i < cur.candidate_count; ++i) {
    if (!removed && d.candidate_rules[i] == rule) {
      removed = true;
      continue;
    }
    d.candidate_rules[n++] = d.candidate_rules[i];
  }
  cur.candidate_count = static_cast<int16_t>(n);
}

// The rule of the applied match: the candidate, else the rule of the
// group, whose item is the match's item; 0 when there is none.
int32_t applied_rule() {
  const int32_t item = agenda.block.item;
  for (int32_t i = 0; i < cur.candidate_count; ++i) {
    const GrammarRule* r = tree_grammar_unit.rules.at(d.candidate_rules[i]);
    if (r != nullptr && r->item == item) return d.candidate_rules[i];
  }
  for (int32_t i = 0; i < d.group_count; ++i) {
    const GrammarRule* r = tree_grammar_unit.rules.at(d.group[i]);
    if (r != nullptr && r->item == item) return d.group[i];
  }
  return 0;
}

// Operations 12-17: whether the new entry replaces the jump entry. The
// rank of a rule is its place in the entry's rule group; a rule outside
// the group never wins against one inside it.
void set_jump(int32_t code, int32_t target) {
  const int32_t rank = group_rank(applied_rule());
  const bool unset = cur.jump_entry < 1;
  bool take = false;
  switch (code) {
    case 12: take = unset; break;
    case 13: take = true; break;
    case 14: take = unset || (rank >= 0 && (cur.selection_rank < 0 || rank < cur.selection_rank)); break;
    case 15: take = unset || (rank >= 0 && (cur.selection_rank < 0 || rank > cur.selection_rank)); break;
    case 16: take = unset || target < cur.jump_entry; break;
    case 17: take = unset || target > cur.jump_entry; break;
    default: break;
  }
  if (!take) return;
  cur.jump_entry = target;
  cur.selection_rank = static_cast<int16_t>(rank);
}

enum class OperationEnd { next_code, program_end, passes };

// Operations 4-9: a sub-pass or trial of `target` over the match's output.
// *end tells the caller what follows when the operation started one.
OperationEnd start_sub_pass(int32_t code, ProgramsEnd* end) {
  const int32_t target = next_operand();
  const bool listed = code == 5 || code == 7 || code == 9;
  d.operation_rule_count = 0;
  if (listed) {
    const int32_t n = read_rule_list(d.operation_rules);
    for (int32_t i = 0; i < n; ++i) d.operation_rules[i] = listed_rule(d.operation_rules[i]);
    d.operation_rule_count = n;
  }
  if (code == 5 && d.operation_rule_count == 0) {
    read_node_groups(nullptr, false);
    return OperationEnd::next_code;
  }
  cur.saved_candidate_count = cur.candidate_count;
  push_state();
  if (code == 6 || code == 7) {
    get_tree_store_tops(&cur.saved_tops[0], &cur.saved_tops[1], &cur.saved_tops[2], &cur.saved_tops[3]);
    cur.returns = 1;
    cur.state = 2;
  } else {
    cur.state = 5;
  }
  cur.jump_entry = 0;
  cur.selection_rank = -1;
  read_node_groups(cur.spans, true);
  // Every tree has its start position now (trees the groups do not name
  // start at work_first).
  select_entry(target);
  cur.pass_limit = entry_pass_limit(*d.entry);
  const int32_t r = d.entry->decision_list != 0 ? walk_decision_list(d.entry->decision_list) : 0;
  if (r < 1 && cur.state != 2) {
    pop_state();
    build_rule_group(cur.rule_item_start);
    set_operand_cursor(cur.operand_cursor);
    skip_operands(next_operand());
    return OperationEnd::next_code;
  }
  save_agenda();
  for (int16_t t = 0; t < d.tree_count; ++t) {
    TreeSpan& s = cur.spans[t];
    const int32_t start = s.first;
    int32_t end = s.work_last;
    if (start >= s.work_first && start <= s.work_last) {
      select_sequence(t, start);
      end = skip_open_groups(0, s.work_last);
    }
    s.first = s.work_first = start;
    s.last = s.work_last = end;
  }
  for (int t = 0; t < kTreeSpanCount; ++t) cur.output_offsets[t] = -1;
  int32_t tops[4];
  get_tree_store_tops(&tops[0], &tops[1], &tops[2], &tops[3]);
  for (int i = 0; i < 4; ++i) cur.start_tops[i] = tops[i];
  for (int t = 0; t < kTreeSpanCount; ++t) cur.start_spans[t] = SequenceSpan{cur.spans[t].first, cur.spans[t].last};
  trace_forest_with_entry(d.tree_count, cur.spans, agenda.block.item, target);
  cur.rule_item_start = r;
  build_rule_group(r);
  int32_t n = 0;
  for (int32_t i = 0; i < d.group_count; ++i) {
    bool keep = !listed;
    for (int32_t j = 0; listed && j < d.operation_rule_count && !keep; ++j) keep = d.operation_rules[j] == d.group[i];
    if (!keep) continue;
    if (n >= kSavedRuleListCapacity) refuse_grammar_unit();
    d.candidate_rules[n++] = d.group[i];
  }
  cur.candidate_count = static_cast<int16_t>(n);
  if (code == 4 || code == 5) {
    cur.pass_limit = 1;
    cur.cycles = 0;
    cur.excluded_at_loop = cur.excluded_count;
    *end = n > 0 ? ProgramsEnd::sub_cycle : ProgramsEnd::passes_end;
  } else {
    *end = ProgramsEnd::sub_pass;
  }
  return OperationEnd::passes;
}

}  // namespace

ProgramsEnd run_operand_programs(bool resume) {
  int32_t code = 0;
  if (resume) {
    // The parent's program goes on after the operation that started the
    // sub-pass: its agenda and rule group back, the operation passed over
    // with exactly the operands it has.
    restore_agenda();
    build_rule_group(cur.rule_item_start);
    cur.candidate_count = cur.saved_candidate_count;
    set_operand_cursor(cur.operand_cursor);
    skip_operands(next_operand());
  }
  for (;;) {
    if (!resume) {
      const int32_t item = restore_agenda();
      if (item == 0) {
        if (cur.candidate_count <= 0) return ProgramsEnd::passes_end;
        if (cur.pass_limit < kUnlimitedPasses) --cur.pass_limit;
        return cur.pass_limit > 0 ? ProgramsEnd::next_cycle : ProgramsEnd::passes_end;
      }
      if (cur.pass_limit >= kUnlimitedPasses && cur.candidate_count > 0) {
        for (int32_t i = 0; i < cur.candidate_count; ++i) {
          const GrammarRule* r = tree_grammar_unit.rules.at(d.candidate_rules[i]);
          if (r != nullptr && r->item == item) {
            remove_candidate(d.candidate_rules[i]);
            break;
          }
        }
      }
      const int32_t program = agenda.block.operand_program;
      if (program <= 0) continue;
      for (int t = 0; t < kTreeSpanCount; ++t) cur.output_offsets[t] = -1;
      set_operand_cursor(program);
      cur.operand_cursor = program;
      code = next_operand();
      // Every marker the rewrite left for this match is replaced before
      // anything reads the trees, whatever the program does.
      replace_markers();
    } else {
      resume = false;
      cur.operand_cursor = operand_cursor();
      code = next_operand();
    }
    // One program, operation by operation; cur.operand_cursor is the
    // position of the operation being run.
    for (;;) {
      OperationEnd end = OperationEnd::next_code;
      ProgramsEnd programs_end = ProgramsEnd::passes_end;
      switch (code) {
        case 0:
          end = OperationEnd::program_end;
          break;
        case 1: {
          const int32_t rule = applied_rule();
          const bool keep = rule > 0 && is_candidate(rule);
          cur.candidate_count = 0;
          if (keep) {
            d.candidate_rules[0] = rule;
            cur.candidate_count = 1;
          }
          TreeSpan scratch[kTreeSpanCount];
          for (int t = 0; t < kTreeSpanCount; ++t) scratch[t] = cur.spans[t];
          read_node_groups(scratch, true);
          break;
        }
        case 2: {
          TreeSpan scratch[kTreeSpanCount];
          for (int t = 0; t < kTreeSpanCount; ++t) scratch[t] = cur.spans[t];
          read_node_groups(scratch, true);
          break;
        }
        case 3: {
          const int32_t n = read_rule_list(d.operation_rules);
          int32_t kept = 0;
          for (int32_t i = 0; i < n; ++i) {
            const int32_t rule = listed_rule(d.operation_rules[i]);
            bool seen = false;
            for (int32_t j = 0; j < kept && !seen; ++j) seen = d.scratch_rules[j] == rule;
            if (!seen && kept < kSavedRuleListCapacity && is_candidate(rule)) d.scratch_rules[kept++] = rule;
          }
          for (int32_t i = 0; i < kept; ++i) d.candidate_rules[i] = d.scratch_rules[i];
          cur.candidate_count = static_cast<int16_t>(kept);
          TreeSpan scratch[kTreeSpanCount];
          for (int t = 0; t < kTreeSpanCount; ++t) scratch[t] = cur.spans[t];
          read_node_groups(scratch, true);
          break;
        }
        case 4:
        case 5:
        case 6:
        case 7:
        case 8:
        case 9:
          end = start_sub_pass(code, &programs_end);
          break;
        case 10: {
          const int32_t n = read_rule_list(d.operation_rules);
          for (int32_t i = 0; i < n; ++i) remove_candidate(listed_rule(d.operation_rules[i]));
          break;
        }
        case 11:
          cur.candidate_count = 0;
          break;
        case 12:
        case 13:
        case 14:
        case 15:
        case 16:
        case 17:
          set_jump(code, next_operand());
          end = OperationEnd::program_end;
          break;
        default:
          // A jump at once; without a jump entry the program just ends.
          if (cur.jump_entry < 1) {
            end = OperationEnd::program_end;
            break;
          }
          // The other applied matches of the cycle are dropped with their
          // programs, not with their markers.
          while (restore_agenda() != 0) {
            for (int t = 0; t < kTreeSpanCount; ++t) cur.output_offsets[t] = -1;
            replace_markers();
          }
          return ProgramsEnd::jump;
      }
      if (end == OperationEnd::passes) return programs_end;
      if (end == OperationEnd::program_end) break;
      cur.operand_cursor = operand_cursor();
      code = next_operand();
    }
  }
}

}  // namespace korv
