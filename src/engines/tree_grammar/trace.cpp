// Listing lines of the tree-grammar trace and its two entry-driven switches.
#include "engines/tree_grammar/trace.h"

#include <cstring>

#include "engines/tree_grammar/match_selection.h"
#include "engines/tree_grammar/search_store.h"
#include "forest/printers.h"
#include "forest/tree_store.h"
#include "runtime/app_file.h"
#include "runtime/forest_header.h"
#include "runtime/listing.h"
#include "runtime/listing_line.h"
#include "runtime/run_state.h"
#include "units/tree_grammar_unit.h"

namespace korv {

TreeTraceState tree_trace;

namespace {

constexpr int KW_TRACE_RULE = 91;
constexpr int KW_TRACE_RULE_END = 93;
constexpr int KW_TRACE_TREE = 94;
constexpr int KW_TRACE_TREE_END = 95;
constexpr int KW_TRACE_AFTER_REWRITE = 96;
constexpr int KW_TRACE_PASS_START = 97;
constexpr int KW_TRACE_FOREST = 98;
constexpr int KW_TRACE_ENTRY_CHANGE = 99;
constexpr int KW_TRACE_APPLIED_RULE = 100;
constexpr int KW_TRACE_ENTRY = 101;
constexpr int KW_TRACE_AFTER_SPLICE = 102;
constexpr int KW_TRACE_NO_NAME = 92;
constexpr int KW_TRACE_NODE_NEXT = 103;
constexpr int KW_TRACE_GROUP_END = 104;
constexpr int KW_TRACE_NODE_AFTER = 105;
constexpr int KW_TRACE_LEVEL_END = 134;

int32_t char_bytes() { return tables.char_width > 0 ? tables.char_width : 1; }

using Line = ListingLine;

void write_keyword_line(int k) {
  Line line;
  line.append_keyword(k);
  line.write();
}

// The name of a control entry: the first parameter name whose value is the
// entry. Null when none is, or when its name does not lie in the pool.
const char* entry_name(int32_t entry, int16_t* length) {
  for (int32_t i = 1; i <= tree_trace.parameter_name_count; ++i) {
    const GrammarNamedValue* p = tree_grammar_unit.parameter_names.at(i);
    if (p == nullptr) break;
    if (p->value != entry) continue;
    *length = p->name_length;
    return grammar_pool_name(p->name_offset, p->name_length);
  }
  return nullptr;
}

// The name of the rule of a rule item: the first entry label whose keys are
// the rule's name key and the item's first output record.
const char* rule_item_name(int32_t item, int16_t* length) {
  const RuleItem* ri = tree_grammar_unit.rule_items.at(item);
  if (ri == nullptr) return nullptr;
  const GrammarRule* rule = tree_grammar_unit.rules.at(ri->rule);
  if (rule == nullptr) return nullptr;
  for (int32_t i = 1; i <= tree_trace.entry_label_count; ++i) {
    const GrammarEntryLabel* label = tree_grammar_unit.entry_labels.at(i);
    if (label == nullptr) break;
    if (label->first_key != rule->name_key || label->second_key != ri->output_start) continue;
    *length = label->name_length;
    return grammar_pool_name(label->name_offset, label->name_length);
  }
  return nullptr;
}

// A line of keyword k and the entry's name (keyword 92 for an entry without
// one), copied while the line is shorter than limit_chars characters.
void write_entry_line(int k, int32_t entry, int32_t limit_chars) {
  Line line;
  line.append_keyword(k);
  int16_t length = 0;
  const char* name = entry_name(entry, &length);
  if (name != nullptr) {
    line.append_name_within(name, length, limit_chars);
  } else {
    line.append_keyword(KW_TRACE_NO_NAME);
  }
  line.write();
}

enum class SpanChoice { kBase, kWorking, kRewritten };

// Prints the forest of spans[0 ... tree_count - 1] through the result hook.
void print_spans(int16_t tree_count, const TreeSpan* spans, SpanChoice choice) {
  ForestHeader forest;
  if (tree_count < 0) tree_count = 0;
  if (tree_count > kMaxTrees) tree_count = kMaxTrees;
  forest.sequence_count = tree_count;
  for (int i = 0; i < 4; ++i) forest.base_tops[i] = run.forest.base_tops[i];
  for (int16_t t = 0; t < tree_count; ++t) {
    const TreeSpan& s = spans[t];
    SequenceSpan& out = forest.sequence_table[t];
    if (choice == SpanChoice::kBase) {
      out = {s.first, s.last};
    } else if (choice == SpanChoice::kRewritten && s.output_end > 0 && s.output_end >= s.free) {
      out = {s.free, s.output_end};
    } else {
      out = {s.work_first, s.work_last};
    }
  }
  int16_t pair_a[2] = {tree_trace.pair_a[0], tree_trace.pair_a[1]};
  int16_t pair_b[2] = {tree_trace.pair_b[0], tree_trace.pair_b[1]};
  call_result_hook(tree_trace.step, pair_a, pair_b, &forest);
}

// The three entry-driven variants differ only in whether switching the
// forest trace off forgets the pending stop.
enum class SwitchPoint { kPassStart, kEntryChange, kLevelEnd };

// Switches both traces for a trace point at `entry`; true when the point
// writes (the forest trace is on afterwards).
bool switch_traces(SwitchPoint point, int32_t entry) {
  TreeTraceState& t = tree_trace;
  if (t.listing_requested == 0) return false;
  const bool forgets_stop = point != SwitchPoint::kPassStart;
  if (t.trace_on == 0) {
    if (t.forest_start == 0 || t.forest_start == entry) {
      t.trace_on = 1;
      if (point == SwitchPoint::kPassStart) t.stop_pending = 0;
      set_forest_print_options(1, t.detail_on);
      if (t.stop_pending != 0) {
        t.trace_on = 0;
        set_forest_print_options(0, t.detail_on);
        if (forgets_stop) t.stop_pending = 0;
      }
    } else if (t.stop_pending != 0) {
      set_forest_print_options(0, t.detail_on);
      if (forgets_stop) t.stop_pending = 0;
    }
    if (t.trace_on == 0) return false;
  } else if (t.stop_pending != 0) {
    t.trace_on = 0;
    set_forest_print_options(0, t.detail_on);
    if (forgets_stop) t.stop_pending = 0;
    return false;
  }
  if (t.forest_stop != 0 && entry == t.forest_stop) t.stop_pending = 1;

  if (t.trace_requested != 0) {
    if (t.detail_on == 0) {
      if (t.detail_start == 0 || t.detail_start == entry) {
        t.detail_on = 1;
        set_forest_print_options(t.trace_on, 1);
        if (t.detail_stop_pending != 0) {
          t.detail_on = 0;
          t.detail_stop_pending = 0;
          set_forest_print_options(t.trace_on, 0);
        }
      } else if (t.detail_stop_pending != 0) {
        t.detail_stop_pending = 0;
        set_forest_print_options(t.trace_on, 0);
      }
    } else if (t.detail_stop_pending != 0) {
      t.detail_on = 0;
      t.detail_stop_pending = 0;
      set_forest_print_options(t.trace_on, 0);
    }
    if (t.detail_on != 0 && t.detail_stop != 0 && entry == t.detail_stop) t.detail_stop_pending = 1;
  }
  return true;
}

// A match line longer than 120 characters is written and goes on on a
// line of blanks to 40 characters.
void flush_match_list_line(Line* line) {
  if (line->length <= 120 * char_bytes()) return;
  line->write();
  line->pad_to(40);
}

// One tree of a match: the prefix number of each element's node in the
// tree's working version. An element is open while the elements after it
// lie inside its subtree (up to the closing its row names). An element
// right inside the one before it follows keyword 103, any other keyword
// 105 (the one before it was closed without elements inside); an element
// with elements inside is closed by keyword 104 once the listing passes its
// subtree.
void list_match_tree(Line* line, int16_t tree, const TreeSpan& span, const MatchRow* rows,
                     int32_t row_count) {
  struct Open {
    int32_t element;
    int32_t start;
    int32_t end;
    bool has_inner;
  };
  Open open[kMatchRowsPerTree];
  int32_t depth = 0;
  if (row_count > kMatchRowsPerTree) row_count = kMatchRowsPerTree;
  // Closes the open elements whose subtree does not hold `position`.
  auto close_until = [&](int32_t position) {
    while (depth > 0 && (position < open[depth - 1].start || position > open[depth - 1].end)) {
      --depth;
      if (open[depth].has_inner) {
        line->append_keyword(KW_TRACE_GROUP_END);
        flush_match_list_line(line);
      }
    }
  };
  // The sequence is read forward once; a row before the read position
  // (elements out of positional order) reads it again from the start.
  int32_t read_at = span.work_first;  // next position to read
  int32_t counted = 0;                // nodes among the positions read
  select_sequence(tree, span.work_first);
  for (int32_t k = 0; k < row_count; ++k) {
    const int32_t start = rows[k].start;
    int32_t number = 0;
    if (start >= span.work_first && start <= span.work_last) {
      if (start < read_at) {
        read_at = span.work_first;
        counted = 0;
        select_sequence(tree, span.work_first);
      }
      while (read_at <= start) {
        read_sequence_value();
        if (tree_state.value_register != -1) ++counted;
        ++read_at;
      }
      number = counted;
    }
    close_until(start);
    if (k > 0) {
      const bool previous_open = depth > 0 && open[depth - 1].element == k - 1;
      line->append_keyword(previous_open ? KW_TRACE_NODE_NEXT : KW_TRACE_NODE_AFTER);
    }
    if (depth > 0) open[depth - 1].has_inner = true;
    open[depth++] = {k, start, rows[k].end, false};
    line->append_number(number);
    flush_match_list_line(line);
  }
  while (depth > 0) {
    --depth;
    if (open[depth].has_inner) {
      line->append_keyword(KW_TRACE_GROUP_END);
      flush_match_list_line(line);
    }
  }
}

bool writing() { return tree_trace.listing_requested != 0 && tree_trace.trace_on != 0; }

}  // namespace

void set_tree_trace_context(int16_t step, const int16_t pair_a[2], const int16_t pair_b[2],
                            int32_t entry_label_count, int32_t parameter_name_count,
                            const int32_t parameters[4], uint8_t listing, uint8_t trace) {
  TreeTraceState& t = tree_trace;
  t.step = step;
  for (int i = 0; i < 2; ++i) {
    t.pair_a[i] = pair_a[i];
    t.pair_b[i] = pair_b[i];
  }
  t.entry_label_count = entry_label_count;
  t.parameter_name_count = parameter_name_count;
  t.forest_start = parameters[0];
  t.forest_stop = parameters[1];
  t.detail_start = parameters[2];
  t.detail_stop = parameters[3];
  t.listing_requested = listing;
  t.trace_requested = trace;
  t.trace_on = 0;
  t.stop_pending = 0;
  t.detail_on = 0;
  t.detail_stop_pending = 0;
}

void get_tree_trace_flags(uint8_t flags[kTreeTraceFlagBytes]) {
  flags[TREE_TRACE_ON] = tree_trace.trace_on;
  flags[TREE_TRACE_LISTING] = tree_trace.listing_requested;
  flags[TREE_TRACE_REQUESTED] = tree_trace.trace_requested;
  flags[TREE_TRACE_STOP_PENDING] = tree_trace.stop_pending;
  flags[TREE_TRACE_DETAIL_PENDING] = tree_trace.detail_stop_pending;
}

void set_tree_trace_flags(const uint8_t flags[kTreeTraceFlagBytes]) {
  tree_trace.trace_on = flags[TREE_TRACE_ON];
  tree_trace.listing_requested = flags[TREE_TRACE_LISTING];
  tree_trace.trace_requested = flags[TREE_TRACE_REQUESTED];
  tree_trace.stop_pending = flags[TREE_TRACE_STOP_PENDING];
  tree_trace.detail_stop_pending = flags[TREE_TRACE_DETAIL_PENDING];
  if (tree_trace.trace_on != 0) set_forest_print_options(1, tree_trace.detail_on);
}

void trace_forest_at_pass_start(int16_t tree_count, const TreeSpan* spans, int32_t entry) {
  if (!switch_traces(SwitchPoint::kPassStart, entry)) return;
  write_listing_blank_lines(3);
  write_entry_line(KW_TRACE_PASS_START, entry, 130);
  write_listing_blank_lines(2);
  write_keyword_line(KW_TRACE_FOREST);
  write_listing_blank_lines(1);
  print_spans(tree_count, spans, SpanChoice::kBase);
}

void trace_forest_at_entry_change(int16_t tree_count, const TreeSpan* spans, int32_t entry) {
  if (!switch_traces(SwitchPoint::kEntryChange, entry)) return;
  write_listing_blank_lines(1);
  write_entry_line(KW_TRACE_ENTRY_CHANGE, entry, 128);
  write_listing_blank_lines(2);
  write_keyword_line(KW_TRACE_FOREST);
  write_listing_blank_lines(1);
  print_spans(tree_count, spans, SpanChoice::kBase);
}

void trace_forest_at_level_end(int16_t tree_count, const TreeSpan* spans, int32_t entry) {
  if (!switch_traces(SwitchPoint::kLevelEnd, entry)) return;
  write_entry_line(KW_TRACE_LEVEL_END, entry, 128);
  write_keyword_line(KW_TRACE_FOREST);
  write_listing_blank_lines(1);
  print_spans(tree_count, spans, SpanChoice::kWorking);
}

void trace_forest_with_entry(int16_t tree_count, const TreeSpan* spans, int32_t rule_item,
                             int32_t entry) {
  if (!writing()) return;
  write_listing_blank_lines(1);
  Line line;
  line.append_keyword(KW_TRACE_APPLIED_RULE);
  int16_t length = 0;
  const char* name = rule_item_name(rule_item, &length);
  if (name != nullptr) {
    line.append(name, length);
  } else {
    line.append_keyword(KW_TRACE_NO_NAME);
  }
  line.write();
  write_listing_blank_lines(1);
  line.append_keyword(KW_TRACE_ENTRY);
  name = entry_name(entry, &length);
  if (name != nullptr) {
    line.append(name, length);
  } else {
    line.append_keyword(KW_TRACE_NO_NAME);
  }
  line.write();
  write_listing_blank_lines(2);
  write_keyword_line(KW_TRACE_FOREST);
  write_listing_blank_lines(1);
  print_spans(tree_count, spans, SpanChoice::kBase);
}

void trace_forest_after_rewrite(int16_t tree_count, const TreeSpan* spans) {
  if (!writing()) return;
  write_listing_blank_lines(1);
  write_keyword_line(KW_TRACE_AFTER_REWRITE);
  write_listing_blank_lines(1);
  print_spans(tree_count, spans, SpanChoice::kRewritten);
}

void trace_forest_after_splice(int16_t tree_count, const TreeSpan* spans) {
  if (!writing()) return;
  write_listing_blank_lines(1);
  write_keyword_line(KW_TRACE_AFTER_SPLICE);
  write_listing_blank_lines(1);
  print_spans(tree_count, spans, SpanChoice::kWorking);
}

void list_selected_matches(int16_t tree_count, const TreeSpan* spans) {
  if (!writing()) return;
  if (tree_count < 0) tree_count = 0;
  if (tree_count > kMatchTrees) tree_count = kMatchTrees;
  write_listing_blank_lines(1);
  int32_t cursor = 0;
  get_search_stream_cursor(kSearchStackKind2, &cursor);
  const MatchCopy& match = selection.rewrite;
  for (;;) {
    int32_t at = 0;
    get_search_stream_cursor(kSearchStackKind2, &at);
    if (at <= 0) break;
    const int32_t item = restore_tree_match_rows();
    if (item == 0) break;
    Line line;
    int16_t length = 0;
    const char* name = rule_item_name(item, &length);
    for (int i = 0; i < (name != nullptr ? 12 : 20); ++i) line.append_keyword(KW_BLANK);
    line.append_keyword(KW_TRACE_RULE);
    if (name != nullptr) {
      line.append(name, length);
    } else {
      line.append_keyword(KW_TRACE_NO_NAME);
    }
    line.append_keyword(KW_TRACE_RULE_END);
    line.pad_to(38);
    for (int16_t t = 0; t < tree_count; ++t) {
      if (t > 0) line.pad_to(38);
      line.append_keyword(KW_TRACE_TREE);
      line.append_number(t + 1);
      line.append_keyword(KW_TRACE_TREE_END);
      const int32_t rows = match.header.row_count[t];
      if (rows > 0) list_match_tree(&line, t, spans[t], match.rows[t], rows);
      line.write();
    }
  }
  set_search_stream_cursor(kSearchStackKind2, cursor);
}

void reset_tree_trace() { tree_trace = TreeTraceState{}; }

}  // namespace korv
