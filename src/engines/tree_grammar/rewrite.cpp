#include "engines/tree_grammar/rewrite.h"

#include <climits>
#include <cstring>

#include "engines/analysis/driver.h"
#include "engines/dictionary_search.h"
#include "engines/tree_grammar/agenda.h"
#include "engines/tree_grammar/match_selection.h"
#include "engines/tree_grammar/search_store.h"
#include "engines/tree_grammar/tree_rule_lists.h"
#include "forest/forest_graft.h"
#include "forest/key_table.h"
#include "forest/nodes.h"
#include "forest/tree_lookup_cache.h"
#include "forest/tree_store.h"
#include "interpreter/vm.h"
#include "runtime/run_state.h"
#include "units/tree_grammar_unit.h"

namespace korv {

RewriteConfig rewrite_config;

namespace {

// Output levels open at once; a deeper level is merged into the one below
// it (its closing is written with that level's), which keeps the tree whole.
constexpr int32_t kMaxOutputLevels = 4096;

struct LastCopy {
  bool exact = false;  // every entry of the stretch was copied as it stood
  int32_t from = 0;    // source positions from ... to
  int32_t to = 0;
  int32_t out = 0;     // output position of `from`
};

struct RewriteState {
  VarDesc bindings[kMatchBindings + 2] = {};
  int32_t n = 0;  // the match's binding count: output bindings 1 ... n
  RewriteOutputRecord record;  // the record being run (create_rewrite_node moves its list)
  int32_t pending[kMaxOutputLevels] = {};
  int32_t levels = 0;
  int32_t base_depth = 0;
  int16_t tree = 0;
  int32_t tree_count = 0;
  const TreeSpan* spans = nullptr;
  int32_t out_start = 0;
  int32_t written_count = 0;  // values the index queries wrote
  LastCopy copy;
};
RewriteState rs;

// ---- Small helpers -------------------------------------------------------------------

const RewriteOutputRecord* output_record(int32_t k) { return tree_grammar_unit.rewrite_outputs.at(k); }

int32_t attribute_count() { return run.step.attribute_count > 0 ? run.step.attribute_count : 0; }

void run_list(int32_t entry, VarDesc* bindings, int32_t count) {
  if (rewrite_config.run_list != nullptr) {
    rewrite_config.run_list(entry, bindings, count);
    return;
  }
  run_rule_list(tree_grammar_rule_lists, entry, bindings, count);
}

// The node of match binding k (output binding k + 1); 0 when there is none.
int32_t bound_node(int32_t k) {
  if (k < 0 || k >= rs.n) return 0;
  const int32_t h = rs.bindings[k + 1].handle;
  return h > 0 ? h : 0;
}

int32_t output_depth() { return rs.base_depth + rs.levels; }

// The sequence sides as the rewrite left them; rule code and producers may
// move them, so they are put back after every run.
struct Sides {
  int16_t read_kind, write_kind;
  int32_t read_cursor, write_cursor;
};
Sides save_sides() {
  return Sides{tree_state.read_kind, tree_state.write_kind, tree_state.read_cursor, tree_state.write_cursor};
}
void restore_sides(const Sides& s) {
  if (tree_state.write_kind != s.write_kind || tree_state.write_cursor != s.write_cursor) {
    select_sequence(s.write_kind, s.write_cursor);
    begin_sequence_rewrite(s.write_cursor);
  }
  select_sequence(s.read_kind, s.read_cursor);
}

// Runs list `entry` with the output bindings, entries 0 and n + 1 carrying
// the output depth and entry n + 1 the write position.
void run_output_list(int32_t entry) {
  const int32_t depth = output_depth();
  rs.bindings[0].aux = depth;
  rs.bindings[rs.n + 1].aux = depth;
  rs.bindings[rs.n + 1].sequence_pos = get_sequence_write_cursor();
  const Sides sides = save_sides();
  run_list(entry, rs.bindings, rs.n + 2);
  restore_sides(sides);
}

void emit(int32_t value) {
  tree_state.value_register = value;
  append_sequence_value();
}

int32_t new_empty_node() {
  int32_t node = 0, none = 0;
  make_node(&node, 0, &none);
  return node;
}

// Copies every attribute's value set and text of `from` into `to`.
void copy_attribute_values(int32_t from, int32_t to) {
  char* buffer = run.buffers.work_text;
  for (int32_t a = 0; a < attribute_count(); ++a) {
    const auto attr = static_cast<int16_t>(a);
    const ValueSet set = *get_node_attr_set(from, attr);
    bool empty = true;
    for (uint32_t w : set.words) empty = empty && w == 0;
    if (!empty) *get_node_attr_set_for_write(to, attr) = set;
    if (buffer != nullptr) {
      int length = 0;
      read_node_attr_text(from, attr, &length, buffer);
      if (length > 0) write_node_attr_text(to, attr, length, buffer);
    }
  }
}

int32_t fresh_copy_of(int32_t node) {
  const int32_t fresh = new_empty_node();
  copy_attribute_values(newest_node_version(node), fresh);
  return fresh;
}

// ---- Output elements and levels -------------------------------------------------------

void register_element(int32_t e, int32_t node, int32_t position) {
  if (e < 0 || e >= kAgendaRows) return;
  agenda.elements[e] = VarDesc{node, output_depth(), 0};
  if (e > agenda.highest_element) agenda.highest_element = e;
  agenda.rows[rs.tree][e] = position - rs.out_start;
  if (e + 1 > agenda.block.row_counts[rs.tree]) agenda.block.row_counts[rs.tree] = static_cast<int16_t>(e + 1);
}

void open_level(int32_t pending) {
  if (rs.levels < kMaxOutputLevels) {
    rs.pending[rs.levels++] = pending;
  } else {
    rs.pending[rs.levels - 1] += pending;
  }
}

// Writes the current level's pending closings and leaves it.
void close_level() {
  if (rs.levels <= 0) return;
  const int32_t pending = rs.pending[--rs.levels];
  for (int32_t i = 0; i < pending; ++i) emit(-1);
}

// ---- Copies from the read side -------------------------------------------------------

struct CopyOptions {
  int16_t kind = 0;       // the sequence read
  bool fresh = false;     // every copied node becomes a fresh node with its values
  bool flat = false;      // every node is closed at once (the levels are not kept)
  const MatchRow* skip = nullptr;  // spans left out
  int32_t skip_count = 0;
};

// Copies entries from ... to of the read side. A closing that would leave
// the copied material is dropped; the function returns the number of nodes
// still open at the end, which the caller closes or keeps as a level.
int32_t copy_entries(int32_t from, int32_t to, const CopyOptions& o, bool* exact) {
  int32_t open = 0;
  bool all = true;
  if (from > to) {
    if (exact != nullptr) *exact = true;
    return 0;
  }
  select_sequence(o.kind, from);
  for (int32_t p = from; p <= to; ++p) {
    bool skipped = false;
    for (int32_t s = 0; s < o.skip_count && !skipped; ++s) {
      if (p >= o.skip[s].start && p <= o.skip[s].end) {
        skipped = true;
        p = o.skip[s].end;
      }
    }
    if (skipped) {
      all = false;
      set_sequence_read_cursor(p + 1);
      continue;
    }
    read_sequence_value();
    const int32_t v = tree_state.value_register;
    if (v == -1) {
      if (o.flat) continue;
      if (open == 0) {
        all = false;
        continue;
      }
      --open;
      emit(-1);
    } else if (v > 0) {
      emit(o.fresh ? fresh_copy_of(v) : v);
      if (o.fresh) {
        all = false;
        select_sequence(o.kind, p + 1);
      }
      if (o.flat) {
        emit(-1);
      } else {
        ++open;
      }
    } else {
      all = false;  // an entry that is neither a node nor a closing
    }
  }
  if (exact != nullptr) *exact = all;
  return open;
}

// The unchanged stretch from ... to of the working sequence, as stored.
void copy_unchanged(int32_t from, int32_t to) {
  if (from > to) return;
  copy_sequence_values(from, get_sequence_write_cursor(), to - from + 1);
}

// ---- Node records -------------------------------------------------------------------

// Makes the node of a node record or placed element (the flags, binding
// and list of rec) and runs its list. Returns the node recorded.
int32_t make_record_node(const RewriteOutputRecord& rec) {
  rs.record = rec;
  const uint16_t f = rec.flags;
  const int32_t b = rec.binding;
  const int32_t bound = bound_node(b);
  if (rec.list <= 0 && (f & (OUT_TEMPLATE | OUT_CREATED_NODE | OUT_MAKE_NODE)) == 0 && b >= 0 &&
      !((f & OUT_FRESH) != 0 && bound > 0)) {
    if (bound > 0) return bound < tree_state.node_area_base ? newest_node_version(bound) : bound;
    return new_empty_node();
  }
  int32_t created = 0;
  if ((f & OUT_CREATED_NODE) != 0 && (f & OUT_FRESH) == 0) created = create_rewrite_node();
  int32_t none = 0;
  int32_t* out = &rs.bindings[0].handle;
  *out = 0;
  if ((f & OUT_TEMPLATE) != 0) {
    make_node(out, static_cast<int16_t>(b), &none);
  } else if ((f & OUT_FRESH) != 0) {
    make_node(out, 0, &none);
  } else if ((f & OUT_CREATED_NODE) != 0) {
    int32_t reference = created;
    make_node(out, 0, &reference);
  } else if (b < 0 || b >= rs.n) {
    make_node(out, 0, &none);
  } else {
    // A bound node of an older generation gets a new version; one of the
    // current generation is pinned into fixed slot b + 1, which the binding
    // then names.
    make_node(out, static_cast<int16_t>(bound > 0 ? b + 1 : 0), &rs.bindings[b + 1].handle);
  }
  rs.bindings[rs.n + 1] = VarDesc{created, 0, 0};
  if ((f & OUT_FRESH) != 0 && bound > 0) copy_attribute_values(bound, *out);
  if (rs.record.list > 0) {
    tree_lookup.rewrite_target_node = *out;
    run_output_list(rs.record.list);
    tree_lookup.rewrite_target_node = -1;
  }
  return rs.bindings[0].handle;
}

// The node a node record writes: a list that leaves no node in output
// binding 0 gets an empty one, so the tree never holds a bad entry.
int32_t output_node(const RewriteOutputRecord& rec) {
  const int32_t node = make_record_node(rec);
  return node > 0 ? node : new_empty_node();
}

// Index of the record after the nested records of the node record at k
// (after the close record that ends its level).
int32_t skip_nested(int32_t k) {
  int32_t depth = 1;
  for (int32_t i = k + 1;; ++i) {
    const RewriteOutputRecord* r = output_record(i);
    if (r == nullptr || r->flags == OUT_END || (r->flags & OUT_SECTION) != 0) return i;
    const uint16_t f = r->flags;
    if ((f & OUT_CLOSE) != 0) {
      if (--depth == 0) return i + 1;
    } else if ((f & OUT_CREATE) != 0 || (f & OUT_STRETCH) != 0) {
    } else if ((f & OUT_MATERIAL) != 0) {
      if ((f & OUT_PRODUCER) == 0 && (f & OUT_INSIDE) != 0 && (f & OUT_OWN_LEVEL) != 0) ++depth;
    } else {
      ++depth;
    }
  }
}

// ---- Stretches, placed elements, material -------------------------------------------

const MatchCopy& match() { return selection.rewrite; }

int32_t match_rows(int32_t t) {
  const int32_t n = match().header.row_count[t];
  return n < 0 ? 0 : (n > kMatchRowsPerTree ? kMatchRowsPerTree : n);
}

bool element_row(int32_t t, int32_t e, MatchRow* row) {
  if (t < 0 || t >= kMatchTrees || e < 0 || e >= match_rows(t)) return false;
  *row = match().rows[t][e];
  return row->start <= row->end;
}

int32_t match_end_on(int32_t t) {
  int32_t end = match().rows[t][0].end;
  for (int32_t i = 1; i < match_rows(t); ++i) end = match().rows[t][i].end > end ? match().rows[t][i].end : end;
  return end;
}

void stretch_copy(const RewriteOutputRecord& rec, int32_t read_cursor) {
  const int32_t t = rs.tree;
  int32_t from = 0, to = 0;
  if ((rec.flags & OUT_TEMPLATE) != 0) {
    from = match().rows[t][0].start;
    to = read_cursor - 1;
  } else {
    MatchRow row;
    if (!element_row(t, rec.binding, &row)) return;
    from = row.start;
    to = row.end;
    if ((rec.flags & OUT_INSIDE) != 0) {
      ++from;
      --to;
    }
  }
  CopyOptions o;
  o.kind = rs.tree;
  const int32_t out = get_sequence_write_cursor();
  bool exact = false;
  const int32_t open = copy_entries(from, to, o, &exact);
  for (int32_t i = 0; i < open; ++i) emit(-1);
  rs.copy = LastCopy{exact && open == 0, from, to, out};
}

void placed_element(const RewriteOutputRecord& rec) {
  if (bound_node(rec.element_to) <= 0) return;
  MatchRow row;
  if (!rs.copy.exact || !element_row(rs.tree, rec.element_to, &row)) return;
  if (row.start < rs.copy.from || row.start > rs.copy.to) return;
  const int32_t position = rs.copy.out + (row.start - rs.copy.from);
  const int32_t node = output_node(rec);
  tree_state.value_register = node;
  put_sequence_value(position);
  register_element(rec.element, node, position);
}

void material(const RewriteOutputRecord& rec) {
  int32_t t = rs.tree;
  if ((rec.flags & OUT_OTHER_TREE) != 0) {
    if (rec.list < 0 || rec.list >= rs.tree_count || rec.list >= kMatchTrees) return;
    t = rec.list;
  }
  if (match_rows(t) <= 0) return;
  // The container: element `element` (its inside) or the whole match.
  int32_t first = 0, last = 0;
  MatchRow row;
  if (rec.element >= 0) {
    if (!element_row(t, rec.element, &row)) return;
    first = row.start + 1;
    last = row.end - 1;
  } else {
    first = match().rows[t][0].start;
    last = match_end_on(t);
  }
  int32_t from = first, to = last;
  if (rec.binding >= 0) {
    if (!element_row(t, rec.binding, &row)) return;
    from = row.end + 1;
  }
  if (rec.element_to >= 0) {
    if (!element_row(t, rec.element_to, &row)) return;
    to = row.start - 1;
  }
  from = from < first ? first : from;
  to = to > last ? last : to;
  // The match's other elements inside the stretch are left out.
  MatchRow skip[kMatchRowsPerTree];
  int32_t skips = 0;
  for (int32_t e = 0; e < match_rows(t); ++e) {
    if (e == rec.element || e == rec.binding || e == rec.element_to) continue;
    const MatchRow r = match().rows[t][e];
    if (r.start >= from && r.end <= to && r.start <= r.end) skip[skips++] = r;
  }
  CopyOptions o;
  o.kind = static_cast<int16_t>(t);
  o.fresh = (rec.flags & OUT_FRESH) != 0;
  o.flat = (rec.flags & OUT_INSIDE) == 0;
  o.skip = skip;
  o.skip_count = skips;
  const int32_t open = copy_entries(from, to, o, nullptr);
  if ((rec.flags & OUT_INSIDE) != 0 && (rec.flags & OUT_OWN_LEVEL) != 0) {
    open_level(open);
  } else {
    for (int32_t i = 0; i < open; ++i) emit(-1);
  }
  rs.copy = LastCopy{};
}

// ---- Producers ----------------------------------------------------------------------

void reanalyse(int32_t source, int16_t attribute) {
  const int16_t t = rs.tree;
  const Sides sides = save_sides();
  const int32_t p = get_sequence_write_cursor();
  emit(new_empty_node());
  ForestHeader local;
  local.sequence_count = run.forest.sequence_count;
  get_tree_store_tops(&local.base_tops[0], &local.base_tops[1], &local.base_tops[2], &local.base_tops[3]);
  local.sequence_table[t] = SequenceSpan{p + 1, p};
  resync_sequence_read_slots();
  select_sequence(t, p + 1);
  reanalyse_node_text(source, attribute, &local, t);
  int32_t last = local.sequence_table[t].last;
  if (last < p + 1) {
    // Nothing written after the node, not even its closing.
    select_sequence(t, p + 1);
    tree_state.value_register = -1;
    write_sequence_value();
    last = p + 1;
  }
  // The tops the re-analysis left: its nodes lie below them.
  restore_tree_store_tops(local.base_tops[0], local.base_tops[1], local.base_tops[2], local.base_tops[3]);
  select_sequence(t, last + 1);
  begin_sequence_rewrite(last + 1);
  select_sequence(sides.read_kind, sides.read_cursor);
}

void producer(const RewriteOutputRecord& rec) {
  const int32_t node = bound_node(rec.element);
  if (node <= 0) return;
  const Sides sides = save_sides();
  if ((rec.flags & OUT_TEMPLATE) != 0) {
    run_index_query(node, &rs.written_count, rec.binding);
    const int32_t at = get_sequence_write_cursor();
    restore_sides(Sides{sides.read_kind, sides.write_kind, sides.read_cursor, at});
  } else if ((rec.flags & OUT_OTHER_TREE) != 0) {
    char* buffer = run.buffers.work_text;
    if (buffer == nullptr) return;
    int length = 0;
    read_node_attr_text(node, rec.binding, &length, buffer);
    char path_text[kGraftTextMax];
    if (length <= 0 || length > kGraftTextMax) return;
    std::memcpy(path_text, buffer, static_cast<size_t>(length));
    parse_forest_text(length, path_text, rec.element_to);
    const int32_t at = get_sequence_write_cursor();
    restore_sides(Sides{sides.read_kind, sides.write_kind, sides.read_cursor, at});
  } else {
    reanalyse(node, rec.binding);
  }
  rs.copy = LastCopy{};
}

// ---- Sections -----------------------------------------------------------------------

// Runs the records of a section from k on until its levels are closed;
// returns the index of the first record after them.
int32_t run_section(int32_t k, int32_t read_cursor) {
  for (;; ++k) {
    const RewriteOutputRecord* r = output_record(k);
    if (r == nullptr || r->flags == OUT_END || (r->flags & OUT_SECTION) != 0) break;
    const RewriteOutputRecord rec = *r;
    const uint16_t f = rec.flags;
    if ((f & OUT_CLOSE) != 0) {
      close_level();
      if (rs.levels == 0 && (f & OUT_KEEP_OPEN) == 0) return k + 1;
      continue;
    }
    if ((f & OUT_CREATE) != 0 && (f & (OUT_MATERIAL | OUT_STRETCH)) == 0) {
      // Node-creation records run after the levels are closed.
      if (rs.levels == 0) return k;
      continue;
    }
    if ((f & OUT_MATERIAL) != 0) {
      if ((f & OUT_PRODUCER) != 0) {
        producer(rec);
      } else {
        material(rec);
      }
    } else if ((f & OUT_STRETCH) != 0) {
      if ((f & OUT_IF_BOUND) != 0) {
        placed_element(rec);
      } else {
        stretch_copy(rec, read_cursor);
      }
    } else {
      if ((f & OUT_IF_BOUND) != 0 && bound_node(rec.element_to) <= 0) {
        k = skip_nested(k) - 1;
        continue;
      }
      const int32_t node = output_node(rec);
      const int32_t position = get_sequence_write_cursor();
      emit(node);
      register_element(rec.element, node, position);
      open_level(1);
      rs.copy = LastCopy{};
    }
  }
  while (rs.levels > 0) close_level();
  return k;
}

// The node-creation records from k on, up to the next section or the end.
void run_creation_records(int32_t k) {
  for (;; ++k) {
    const RewriteOutputRecord* r = output_record(k);
    if (r == nullptr || r->flags == OUT_END || (r->flags & OUT_SECTION) != 0) return;
    if ((r->flags & OUT_CREATE) == 0 || (r->flags & (OUT_MATERIAL | OUT_STRETCH)) != 0) continue;
    rs.record = *r;
    const int32_t node = create_rewrite_node();
    rs.bindings[0].handle = node;
    tree_lookup.rewrite_target_node = -1;
    if (rs.record.list > 0) run_output_list(rs.record.list);
  }
}

struct ProgramShape {
  int32_t section = 0;       // the header of the current tree's section (0: none)
  int32_t end = 0;           // the end record (0: none)
  bool later_section = false;  // a later tree that the match has rows on has a section
};

ProgramShape find_sections(int32_t output_start, int16_t t) {
  ProgramShape s;
  const int32_t limit = tree_grammar_unit.rewrite_outputs.count;
  for (int32_t k = output_start; k >= 1 && k < limit; ++k) {
    const RewriteOutputRecord* r = output_record(k);
    if (r->flags == OUT_END) {
      s.end = k;
      break;
    }
    if ((r->flags & OUT_SECTION) == 0) continue;
    const int32_t tree = r->element;
    if (tree == t && s.section == 0) s.section = k;
    if (tree > t && tree < rs.tree_count && tree < kMatchTrees && match_rows(tree) > 0) s.later_section = true;
  }
  return s;
}

// Whether the operand program of the block will look for the output's
// start: only a program whose first code is 1 or more does.
bool program_reads_marker() {
  if (agenda.block.operand_program <= 0) return false;
  const int32_t* code = tree_grammar_unit.operand_stream.at(agenda.block.operand_program);
  return code != nullptr && *code >= 1;
}

void place_marker() {
  const int32_t end = get_sequence_write_cursor();
  if (end <= rs.out_start) return;
  const Sides sides = save_sides();
  select_sequence(rs.tree, rs.out_start);
  read_sequence_value();
  restore_sides(sides);
  int32_t cell = tree_state.value_register;
  if (cell <= 0) return;
  push_list_record(&cell, agenda.block.mark);
  tree_state.value_register = cell;
  put_sequence_value(rs.out_start);
}

void run_end_list(int32_t end) {
  const RewriteOutputRecord* r = output_record(end);
  if (r == nullptr || r->list <= 0) return;
  const RuleTriple* triple = tree_rule_triple(r->list);
  if (triple == nullptr) return;
  const int32_t entry = triple->condition;
  const int32_t count = agenda.highest_element >= 0 ? agenda.highest_element + 1 : 1;
  const Sides sides = save_sides();
  run_list(entry, agenda.elements, count);
  restore_sides(sides);
}

// Applies the current candidate on tree t; *read_cursor is the next
// working position not yet copied.
void apply_candidate(const TreeSpan& span, int32_t* read_cursor, uint8_t changed[16]) {
  const int16_t t = rs.tree;
  agenda.block.row_counts[t] = 0;
  for (int32_t& row : agenda.rows[t]) row = -1;
  const MatchCopy& m = match();
  const RuleItem* item = tree_grammar_unit.rule_items.at(agenda.block.item);
  if (match_rows(t) <= 0 || item == nullptr) return;
  const ProgramShape shape = find_sections(item->output_start, t);
  if (shape.section == 0) return;  // the stretch stays as it is
  const int32_t start = m.rows[t][0].start;
  const int32_t end = match_end_on(t);
  if (start < *read_cursor || start > end || start < span.work_first || end > span.work_last) return;
  for (int32_t i = 1; i < match_rows(t); ++i) {
    if (m.rows[t][i].start < start) return;  // an element before the match's start
  }

  copy_unchanged(*read_cursor, start - 1);
  *read_cursor = end + 1;
  rs.n = m.header.binding_count > 0 ? m.header.binding_count : 0;
  rs.bindings[0] = VarDesc{0, 0, 0};
  for (int32_t i = 0; i < rs.n; ++i) rs.bindings[i + 1] = m.bindings[i];
  rs.bindings[rs.n + 1] = VarDesc{0, 0, 0};
  vm.rewrite_request_param[0] = static_cast<int16_t>(rs.n + 1 > INT16_MAX ? INT16_MAX : rs.n + 1);
  rs.base_depth = rs.n > 0 ? rs.bindings[1].aux : 0;
  rs.levels = 0;
  rs.copy = LastCopy{};
  changed[t] = 1;
  note_agenda_output(t);
  rs.out_start = get_sequence_write_cursor();

  const RewriteOutputRecord header = *output_record(shape.section);
  if ((header.flags & OUT_CLOSE) != 0) {
    if (start == span.work_first && end == span.work_last) {
      emit(new_empty_node());
      emit(-1);
    }
  } else {
    const int32_t next = run_section(shape.section + 1, *read_cursor);
    run_creation_records(next);
  }
  if (program_reads_marker()) place_marker();
  if (shape.end > 0 && !shape.later_section) run_end_list(shape.end);
}

// Does any match record on stack 2 have rows on tree t?
bool tree_has_rows(int16_t t) {
  int32_t saved = 0;
  get_search_stream_cursor(kSearchStackKind2, &saved);
  bool rows = false;
  for (;;) {
    int32_t c = 0;
    get_search_stream_cursor(kSearchStackKind2, &c);
    if (c <= 0 || restore_tree_match_rows() == 0) break;
    if (selection.rewrite.header.row_count[t] > 0) rows = true;
  }
  set_search_stream_cursor(kSearchStackKind2, saved);
  return rows;
}

}  // namespace

void apply_tree_rewrite(TreeSpan* spans, int32_t tree_count, uint8_t changed[16]) {
  const int32_t trees = tree_count < 0 ? 0 : (tree_count > kMatchTrees ? kMatchTrees : tree_count);
  for (int32_t t = 0; t < kMatchTrees; ++t) changed[t] = 0;
  for (int32_t t = 0; t < trees; ++t) spans[t].output_end = 0;
  agenda.block = AgendaBlock{};
  key_table.create_missing_keys = 1;
  reset_agenda();
  save_agenda();
  rs.spans = spans;
  rs.tree_count = trees;
  rs.written_count = 0;
  for (int16_t t = 0; t < trees; ++t) {
    if (!tree_has_rows(t)) continue;
    TreeSpan& span = spans[t];
    rs.tree = t;
    select_sequence(t, span.work_first);
    begin_sequence_rewrite(span.free);
    int32_t read_cursor = span.work_first;
    sort_level_candidates(t);
    while (agenda.has_item) {
      select_sequence(t, read_cursor);
      apply_candidate(span, &read_cursor, changed);
      update_agenda_node(t);
    }
    select_sequence(t, read_cursor);
    copy_unchanged(read_cursor, span.work_last);
    span.output_end = get_sequence_write_cursor() - 1;
    resync_sequence_read_slots();
  }
  mark_agenda();
  advance_agenda();
  key_table.create_missing_keys = 0;
  tree_lookup.rewrite_target_node = -1;
}

int32_t create_rewrite_node() {
  rs.bindings[0].handle = 0;
  std::memset(vm.vm_stack[1].bytes, 0, sizeof vm.vm_stack[1].bytes);
  const int32_t list = rs.record.list;
  if (list > 0) run_output_list(list);
  ValueSet value;
  std::memcpy(value.words, vm.vm_stack[1].bytes, sizeof value.words);
  // A list number at the end of int32 names no triple beyond it.
  const bool room = list <= INT32_MAX - 3;
  const RuleTriple* shift = room ? tree_rule_triple(list + 2) : nullptr;
  const int32_t n = shift != nullptr ? shift->condition : 0;
  if (n >= 256 || n <= -256) {
    value = ValueSet{};
  } else if (n != 0) {
    shift_value_set(value.words, static_cast<int16_t>(n));
  }
  rs.record.list = room ? list + 3 : 0;
  const auto node = static_cast<int32_t>(value.words[0]);
  if (node <= 0 || node >= node_state.node_top) return 0;
  const int32_t h = newest_node_version(node);
  if (h <= 0 || h >= node_state.node_top) return 0;
  put_node_record(h, 0, 0, 0);
  return h;
}

void reset_tree_rewrite() {
  rewrite_config = RewriteConfig{};
  rs.n = 0;
  rs.levels = 0;
  rs.record = RewriteOutputRecord{};
  rs.copy = LastCopy{};
  rs.written_count = 0;
}

}  // namespace korv
