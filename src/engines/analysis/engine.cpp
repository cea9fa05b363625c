// The analysis rule engine: run start, the search loop with its
// backtracking, selection by selectors, rule tries, the rule flags and
// cuts, and writing the analyses into the forest.
#include "engines/analysis/engine.h"

#include <cstring>

#include "engines/analysis/analysis_variables.h"
#include "engines/analysis/edits.h"
#include "engines/analysis/matcher_store.h"
#include "engines/analysis/splits.h"
#include "engines/analysis/text_matcher.h"
#include "engines/analysis/trace.h"
#include "engines/chunk_strings.h"
#include "engines/sorted_sets.h"
#include "forest/tree_store.h"
#include "interpreter/interpreter.h"
#include "interpreter/vm.h"
#include "runtime/app_file.h"
#include "runtime/dictionary.h"
#include "runtime/run_end.h"
#include "runtime/run_state.h"
#include "runtime/text.h"
#include "units/rules_units.h"

namespace korv {

// Runs one text segment through the rules as a depth-first search whose saved states form a stack
// of records indexed by depth(). start_run builds record 1, then search() switches on the Next
// value that each step returns, passing between rule selection, rule application and backtracking.
// Window text, cells and sets live in the matcher store beside the records, so loading a record
// and its window undoes later work. Finished analyses go into the forest at once through
// write_node. A run leaves through one of the finish functions, which restore the caller's frame;
// rc and exit_result hold what the steps share.
AnalysisEngineState analysis_engine;

namespace {

// The state of one run.
struct EngineRun {
  ForestHeader* forest = nullptr;
  char* text = nullptr;
  int16_t* segment_start = nullptr;
  int16_t* segment_length = nullptr;
  // Keeps the length the run began with. Split arithmetic and the exits work from this copy,
  // because *segment_length is overwritten when a split or a retry is handed back.
  int16_t length = 0;  // L
  int16_t end_chain = 0;
  int16_t tree = 0;
  int32_t first_position = 0;  // just after the input node
  // A node takes its own number plus one number for each attribute cell, so the next node starts
  // at node_top + 1.
  int32_t node_top = 0;        // last node record in use
  // Carries MS_ANALYSIS_FOUND from an abandoned state down to the record that is resumed; zero
  // between backtracks.
  uint16_t backtrack_flags = 0;
  // Rule code runs in vm.top_frame, so the caller's frame is kept here until an exit copies it
  // back.
  RunFrame caller_frame{};
};
EngineRun rc;

MatcherState& st() { return matcher.state; }
int32_t& depth() { return matcher.analysis_depth; }
char* buffer() { return matcher.window; }
int32_t attributes() { return run.step.attribute_count > 0 ? run.step.attribute_count : 0; }

int32_t word_capacity() { return kWindowBytes; }

// What a step of the search leads to.
enum class Next { Frame, Rule, Backtrack, Done, Exit };
// Meaningful only after a step has returned Next::Exit or apply_split has returned 2; search()
// then hands it to the caller.
int exit_result = 0;

// ---- The window ----------------------------------------------------------------

void reload_window() {
  // The length is limited to 0 .. word_capacity() before use, so a length outside that range
  // cannot make the copy run past the buffer's capacity. The state's own window_length is left as
  // it is.
  int32_t w = st().window_length;
  if (w < 0) w = 0;
  if (w > word_capacity()) w = word_capacity();
  read_matcher_store_bytes(st().window_offset, w, buffer());
}

// Writes the buffer to the place the state names. The window must be stored before a step that
// reloads it, or changes made only in the buffer are lost.
void store_window() {
  int32_t w = st().window_length;
  if (w < 0) w = 0;
  if (w > word_capacity()) w = word_capacity();
  write_matcher_store_bytes(st().window_offset, w, buffer());
}

// ---- Copies of cells -------------------------------------------------------------

// Where a copied cell's values come from and go to.
struct CellSource {
  // The set comes back by value, so the copy stays intact while the target's storage is written.
  ValueSet (*set)(int32_t n);
  void (*chunk)(int32_t c, int32_t n, char* dst);
};

ValueSet matcher_set(int32_t n) { return *get_matcher_store_set(n); }
ValueSet row_set(int32_t n) { return *get_segment_row_set(n); }
ValueSet tree_set(int32_t n) { return *get_tree_set(n); }
constexpr CellSource kMatcherSource{matcher_set, read_matcher_store_chunks};
constexpr CellSource kRowSource{row_set, read_segment_row_chunks};
constexpr CellSource kTreeSource{tree_set, read_tree_chunks};

bool empty_set(const ValueSet& s) {
  for (uint32_t w : s.words) {
    if (w != 0) return false;
  }
  return true;
}

// A length that exactly fills its chunks reserves one more. If a chunk held 8 bytes, 7 bytes would
// take 1 chunk and 8 bytes would take 2. Allocation here and the end calculation in
// pack_row_storage must use this same count, or strings would overlap.
int32_t chunks_of(int32_t n) { return n / kMatcherChunkBytes + 1; }

// Copies a string of n bytes chunk by chunk.
void copy_chunks(const CellSource& from, int32_t src, int32_t n,
                 void (*write)(int32_t c, int32_t n, const char* src), int32_t dst) {
  copy_chunk_string(
      n, [&from, src](int32_t k, int32_t take, char* piece) { from.chunk(src + k, take, piece); },
      [write, dst](int32_t k, int32_t take, const char* piece) { write(dst + k, take, piece); });
}

// The cell copied with its own set and string into cell n of the target
// (`target` gives its place once the set and string are copied); set_top
// and chunk_top are the targets' last numbers in use and advance. The
// fields are written one by one into their place: a cell made up here and
// handed back whole would be stored and read back in other widths.
// The values of the copied cell: its own set and string, or none.
struct CopiedCell {
  int32_t set_ref, chunk_ref, length;
};
CopiedCell copy_cell_values(AttributeCell cell, const CellSource& from,
                            void (*put_set)(int32_t n, const ValueSet& set),
                            void (*write)(int32_t c, int32_t n, const char* src),
                            int32_t* set_top, int32_t* chunk_top) {
  int32_t set_ref = 0, chunk_ref = 0, length = 0;
  if (cell.set_ref > 0) {
    const ValueSet set = from.set(cell.set_ref);
    if (!empty_set(set)) {
      *set_top = advance_matcher_top(*set_top, 1);
      put_set(*set_top, set);
      set_ref = *set_top;
    }
  }
  if (cell.length > 0 && cell.chunk_ref > 0) {
    const int32_t first = advance_matcher_top(*chunk_top, 1);
    copy_chunks(from, cell.chunk_ref, cell.length, write, first);
    *chunk_top = advance_matcher_top(*chunk_top, chunks_of(cell.length));
    chunk_ref = first;
    length = cell.length;
  }
  return CopiedCell{set_ref, chunk_ref, length};
}

void copy_cell(AttributeCell cell, const CellSource& from,
               void (*put_set)(int32_t n, const ValueSet& set),
               void (*write)(int32_t c, int32_t n, const char* src), int32_t* set_top,
               int32_t* chunk_top, AttributeCell* (*target)(int32_t n), int32_t n) {
  const CopiedCell c = copy_cell_values(cell, from, put_set, write, set_top, chunk_top);
  AttributeCell* t = target(n);
  if (t == nullptr) return;
  t->set_ref = c.set_ref;
  t->chunk_ref = c.chunk_ref;
  t->length = c.length;
}

// How many of `count` records from record n (>= 0) lie on n's page.
int32_t records_on_page(int32_t n, int32_t count) {
  const int32_t room = kNodeRecordsPerPage - n % kNodeRecordsPerPage;
  return count < room ? count : room;
}

void put_tree_set(int32_t n, const ValueSet& set) {
  ValueSet* target = get_tree_set_for_write(n);
  if (target != nullptr) *target = set;
}

// ---- Run start ---------------------------------------------------------------------

void prepare_top_frame() {
  // Sets the stack fields to an empty starting position before each piece of rule code, so nothing
  // is carried over from the code that ran before.
  RunFrame& top = vm.top_frame;
  top.saved_sp = 1;
  top.saved_str_top = 0;
  top.saved_str_used = 0;
  top.param_mapped = 0;
  top.entry_sp = top.saved_sp;
}

void start_run() {
  const int32_t ac = attributes();
  const int32_t input = rc.forest->base_tops[0];
  analysis_engine.input_node = input;
  analysis_engine.result_count = 0;
  rc.node_top = input + ac;  // the node records in use end with the input node's cells
  analysis_context.input_node = input;
  analysis_context.tree_set_top = rc.forest->base_tops[1];
  analysis_context.tree_chunk_top = rc.forest->base_tops[2];
  analysis_context.result_count = 0;
  analysis_context.segment_length = rc.length;
  depth() = 1;
  rc.backtrack_flags = 0;
  get_sequence_read_cursor(&rc.first_position);
  clear_node_records(rc.node_top + 1, ac + 1);

  if (rc.length > 0) memcpy(buffer(), rc.text + *rc.segment_start, static_cast<size_t>(rc.length));
  // Built in place: a record put together field by field and then copied
  // whole would be read back in other widths.
  MatcherState& s = st();
  s = MatcherState{};
  s.remaining_length = rc.length;
  s.window_length = rc.length;
  s.piece_length = 0;
  s.split_length = 0;
  s.first_edit_position = -1;
  s.window_offset = kSegmentTextOffset;
  s.template_row = -1;
  s.template_base = 0;
  if (analysis_engine.first_segment_done == 0) {
    s.rule_position = 2;
    analysis_engine.first_segment_done = 1;
  } else {
    const int16_t* named = rules_units.analysis.rule_list.at(1);
    s.rule_position = named != nullptr ? *named : 0;
  }
  s.state_flags = MS_INITIAL;
  if (rc.end_chain != 0) s.state_flags |= MS_END_CHAIN_PENDING;
  s.word_base = 1;
  s.group_base = 0;
  // The input node's attributes become the word's cells 1 ..., read a tree
  // page's run at a time (copying sets and strings maps no record page).
  int32_t cell_top = 0, set_top = 0, chunk_top = 0;
  for (int32_t a = 0; a < ac;) {
    const int32_t n = input + 1 + a;
    const int32_t run_length = n >= 0 ? records_on_page(n, ac - a) : 1;
    const AttributeCell* sources = get_attribute_cell(n);
    for (int32_t k = 0; k < run_length; ++k, ++a) {
      const AttributeCell source = sources[k];
      cell_top = advance_matcher_top(cell_top, 1);
      const CopiedCell c = copy_cell_values(source, kTreeSource, put_matcher_store_set,
                                            write_matcher_store_chunks, &set_top, &chunk_top);
      AttributeCell* t = get_matcher_store_cell(cell_top);
      t->set_ref = c.set_ref;
      t->chunk_ref = c.chunk_ref;
      t->length = c.length;
    }
  }
  s.var_cell_top = cell_top;
  s.var_set_top = set_top;
  s.var_chunk_top = chunk_top;
  store_window();
  save_matcher_state();
  if (analysis_trace.step_trace != 0) trace_analysis_start();
}

// ---- Writing into the forest ---------------------------------------------------------

void write_sequence(int32_t v) {
  tree_state.value_register = v;
  write_sequence_value();
}

// A node from `ac` source cells from `first` (0: empty cells); the node
// number goes into the sequence, with a closer for a leaf.
void write_node(int32_t first, AttributeCell (*cell)(int32_t n), const CellSource& from,
                bool leaf) {
  const int32_t ac = attributes();
  const int32_t n = rc.node_top + 1;
  write_sequence(n);
  if (leaf) write_sequence(-1);
  put_node_record(n, 0, 0, 0);
  // The node's cells are written a tree page's run at a time: copying sets
  // and strings maps no record page.
  for (int32_t a = 0; a < ac;) {
    const int32_t at = n + 1 + a;
    const int32_t run_length = at >= 0 ? records_on_page(at, ac - a) : 1;
    AttributeCell* targets = get_attribute_cell(at);
    for (int32_t k = 0; k < run_length; ++k, ++a) {
      if (first > 0) {
        const CopiedCell c =
            copy_cell_values(cell(first + a), from, put_tree_set, write_tree_chunks,
                             &analysis_context.tree_set_top, &analysis_context.tree_chunk_top);
        targets[k].set_ref = c.set_ref;
        targets[k].chunk_ref = c.chunk_ref;
        targets[k].length = c.length;
      } else {
        targets[k] = AttributeCell{0, 0, 0};
      }
    }
  }
  rc.node_top = n + ac;
}

AttributeCell matcher_cell(int32_t n) { return *get_matcher_store_cell(n); }
AttributeCell row_cell(int32_t n) { return *get_segment_row_cell(n); }

void emit_analysis_segments() {
  if (analysis_trace.step_trace != 0) trace_analysis_results();
  // Works from a copy of the state.
  const MatcherState s = st();
  const int32_t ac = attributes();
  if ((s.state_flags & MS_COMPOSITE) == 0) {
    write_node(s.word_base, matcher_cell, kMatcherSource, true);
    return;
  }
  write_node(s.group_base, matcher_cell, kMatcherSource, false);
  // Row cells are numbered from 1 and each row takes one cell per attribute. With 3 attributes,
  // row 2 starts at cell 7.
  const auto row = [&](int32_t r) { write_node(r * ac + 1, row_cell, kRowSource, true); };
  // Decides the order of the leaves. With three saved rows the order is word, row 2, row 1, row 0
  // when pieces_at_start is 0, and otherwise row 0, row 1, row 2, word.
  if (analysis_context.pieces_at_start == 0) {
    write_node(s.word_base, matcher_cell, kMatcherSource, true);
    for (int32_t r = s.row_count - 1; r >= 0; --r) row(r);
  } else {
    for (int32_t r = 0; r < s.row_count; ++r) row(r);
    write_node(s.word_base, matcher_cell, kMatcherSource, true);
  }
  write_sequence(-1);
}

// The input node's sets and strings made during the run (by writes to its
// attributes) move down to just above the header's tops, in attribute
// order; everything above them is given back.
void pack_row_storage() {
  const int32_t ac = attributes();
  const int32_t input = analysis_engine.input_node;
  const int32_t set_base = rc.forest->base_tops[1];
  const int32_t chunk_base = rc.forest->base_tops[2];
  rc.node_top = input + ac;
  // First above every number in use, then down: no copy overlaps its source.
  int32_t set_high = analysis_context.tree_set_top;
  // The high marks also cover references found in the input node's cells, in case these lie above
  // the context's tops.
  int32_t chunk_high = analysis_context.tree_chunk_top;
  for (int32_t a = 0; a < ac; ++a) {
    const AttributeCell c = *get_attribute_cell(input + 1 + a);
    if (c.set_ref > set_high) set_high = c.set_ref;
    if (c.length > 0 && c.chunk_ref > 0) {
      const int32_t end = c.chunk_ref + chunks_of(c.length) - 1;
      if (end > chunk_high) chunk_high = end;
    }
  }
  int32_t set_top = set_base, chunk_top = chunk_base;
  bool moved = false;
  // Two passes are needed because attribute order may differ from storage order. With a base of 10
  // and references 12 then 11, moving straight down would write set 12 over 11 before 11 was read.
  // Pass 0 copies them to 13 and 14, and pass 1 brings them to 11 and 12.
  for (int pass = 0; pass < 2; ++pass) {
    int32_t sets = pass == 0 ? set_high : set_base;
    int32_t chunks = pass == 0 ? chunk_high : chunk_base;
    for (int32_t a = 0; a < ac; ++a) {
      AttributeCell* cell = get_attribute_cell(input + 1 + a);
      if (cell == nullptr) continue;
      AttributeCell c = *cell;
      // References at or below the base were there before the run and keep their place.
      if (c.set_ref > set_base) {
        const ValueSet set = *get_tree_set(c.set_ref);
        sets = advance_matcher_top(sets, 1);
        put_tree_set(sets, set);
        c.set_ref = sets;
        moved = true;
      }
      if (c.length > 0 && c.chunk_ref > chunk_base) {
        const int32_t first = advance_matcher_top(chunks, 1);
        copy_chunks(kTreeSource, c.chunk_ref, c.length, write_tree_chunks, first);
        chunks = advance_matcher_top(chunks, chunks_of(c.length));
        c.chunk_ref = first;
        moved = true;
      }
      cell = get_attribute_cell(input + 1 + a);
      if (cell != nullptr && moved) *cell = c;
    }
    // When pass 0 finds nothing above the bases, the second pass is skipped and the tops fall back
    // to the bases.
    if (!moved) break;
    set_top = sets;
    chunk_top = chunks;
  }
  analysis_context.tree_set_top = set_top;
  analysis_context.tree_chunk_top = chunk_top;
}

// ---- Exits --------------------------------------------------------------------------

void put_back_frame() { vm.top_frame = rc.caller_frame; }

// Must follow the write of the closing -1, because the tree's last position is taken from the
// position register. The node top stored is one past the last number in use, which is where
// start_run looks for the next input node.
void set_tops_and_last() {
  rc.forest->base_tops[0] = rc.node_top + 1;
  rc.forest->base_tops[1] = analysis_context.tree_set_top;
  rc.forest->base_tops[2] = analysis_context.tree_chunk_top;
  if (rc.tree >= 0 && rc.tree < kMaxTrees) {
    rc.forest->sequence_table[rc.tree].last = tree_state.position_register;
  }
}

// The closer ends the input node; the emitted analyses stay between it and the input node.
int finish_with_results() {
  write_sequence(-1);
  put_back_frame();
  set_tops_and_last();
  return 1;
}

// Puts the cursor back before writing, so the closer directly follows the input node.
int finish_empty() {
  set_sequence_read_cursor(rc.first_position);
  pack_row_storage();
  write_sequence(-1);
  put_back_frame();
  set_tops_and_last();
  return -1;
}

// Exits that leave nothing in the tree (-2, -4, -5, -6): the cursor goes
// back after the input node and the header's node top stays. The input
// node itself stays in place for the caller, which analyses it again (a
// retry, a split in a re-analysis) or keeps it without analyses: it keeps
// exactly what the rules wrote to its attributes. Those sets and chunks are
// packed just above the header's set and chunk tops and the header's tops
// move past them, so that nothing allocated later reuses them.
int finish_without_tree(int result) {
  set_sequence_read_cursor(rc.first_position);
  pack_row_storage();
  rc.forest->base_tops[1] = analysis_context.tree_set_top;
  rc.forest->base_tops[2] = analysis_context.tree_chunk_top;
  put_back_frame();
  return result;
}

// ---- Backtracking ------------------------------------------------------------------

// B3 and B4: back to the newest choice point; Frame to go on with it (B1),
// Rule to go on with record 1's rule, Done when the search is over.
Next backtrack() {
  // The working state sits one level above the newest saved record, so each turn first steps down.
  // Once an analysis has been found, records inside a rule chain are passed over: their
  // alternatives belong to a chain that has already succeeded. The record finally resumed inherits
  // the flag.
  for (;;) {
    depth() -= 1;
    if (depth() <= 1) break;
    rc.backtrack_flags |= static_cast<uint16_t>(st().state_flags & MS_ANALYSIS_FOUND);
    load_matcher_state();
    if (rc.backtrack_flags != 0 && (st().state_flags & MS_IN_CHAIN) != 0) continue;
    st().state_flags |= rc.backtrack_flags;
    rc.backtrack_flags = 0;
    reload_window();
    if ((st().state_flags & MS_SELECTED) != 0) st().state_flags &= ~MS_COPY_FRAME;
    return Next::Frame;
  }
  // Record 1 is resumed at depth 1. If the search was already there, depth has become 0 and
  // nothing is left to try.
  if (depth() < 1) return Next::Done;
  load_matcher_state();
  reload_window();
  enter_matcher_frame();
  rc.backtrack_flags = 0;
  return Next::Rule;
}

// ---- Selection ---------------------------------------------------------------------

// Step C: every rule chain the selectors reach becomes a choice point from
// the current depth on; the one reached last goes on first.
Next select_rules() {
  const AnalysisRulesView& unit = rules_units.analysis;
  const int32_t d0 = depth();
  const uint16_t f0 = st().state_flags;
  st().state_flags |= MS_SELECTED;
  const bool complete = walk_rule_selectors(
      unit.selectors, unit.sorted_sets,
      [](const RuleSelector& sel) {
        return masked_selector_value(*get_var_set_b(ANALYSIS_AREA_FRAME << 8, sel.variable), sel);
      },
      [](int32_t position) {
        st().rule_position = position;
        save_matcher_state();
        depth() += 1;
      });
  if (!complete) {
    // The stack of scan choices could not grow: memory is exhausted.
    print_message(kMatcherStoreConfig.out_of_memory_message);
    abort_run(-1);
  }
  depth() -= 1;
  if (depth() < d0) {
    depth() = d0;
    load_matcher_state();
    if (analysis_trace.detail_trace != 0) trace_analysis_backtrack();
    st().state_flags |= static_cast<uint16_t>(f0 & MS_ANALYSIS_FOUND);
    return Next::Backtrack;
  }
  if (depth() <= 1) {
    load_matcher_state();
    reload_window();
    enter_matcher_frame();
    rc.backtrack_flags = 0;
    return Next::Rule;
  }
  load_matcher_state();
  if (st().rule_position != 0) return Next::Rule;
  reload_window();
  return Next::Frame;
}

// ---- Rule code -----------------------------------------------------------------------

uint8_t run_rule_code(int32_t pc, const CodeOps* ops) {
  RunFrame& top = vm.top_frame;
  prepare_top_frame();
  top.resume_pos = pc;
  top.code_base = pc;
  run_code(analysis_variable_table, kAnalysisVariableCount, &top, ops);
  return top.result;
}

// ---- Rows, cuts and splits ----------------------------------------------------------

void save_row() {
  const int32_t ac = attributes();
  MatcherState& s = st();
  s.state_flags |= MS_COMPOSITE;
  for (int32_t a = 0; a < ac; ++a) {
    const AttributeCell source = *get_matcher_store_cell(s.word_base + a);
    s.row_cell_top = advance_matcher_top(s.row_cell_top, 1);
    copy_cell(source, kMatcherSource, put_segment_row_set, write_segment_row_chunks,
              &s.row_set_top, &s.row_chunk_top, get_segment_row_cell, s.row_cell_top);
  }
  s.row_count = static_cast<int16_t>(s.row_count + 1);
}

// Keeps, of records f .. depth, those with at most the current state's
// remaining text, moved down from f; the first kept gets mark m.
void compact(int32_t f, uint16_t mark) {
  save_matcher_state();
  const int32_t d = depth();
  const int16_t current = st().remaining_length;
  int32_t out = f;
  for (int32_t k = f; k <= d; ++k) {
    depth() = k;
    load_matcher_state();
    if (st().remaining_length > current) continue;
    if (out == f) st().state_flags |= mark;
    depth() = out;
    save_matcher_state();
    ++out;
  }
  depth() = out - 1;
  load_matcher_state();
  reload_window();
}

// Loading a record replaces the working state, so state and depth are kept aside and put back. The
// window buffer is not reloaded.
uint16_t record_flags(int32_t k) {
  const int32_t keep = depth();
  const MatcherState s = st();
  depth() = k;
  load_matcher_state();
  const uint16_t flags = st().state_flags;
  st() = s;
  depth() = keep;
  return flags;
}

// Falls back to the current depth when all older records are initial, so a cut from there keeps
// only the current state.
int32_t first_not_initial() {
  for (int32_t k = 1; k < depth(); ++k) {
    if ((record_flags(k) & MS_INITIAL) == 0) return k;
  }
  return depth();
}

// The flags are tested in a fixed order and only the first one set takes effect, so a rule with
// both AR_CUT_LONGER and AR_LAST_ANALYSIS does not set MS_LAST_ANALYSIS.
void apply_cut(uint16_t flags) {
  const uint16_t sf = st().state_flags;
  if ((flags & AR_CUT_LONGER) != 0) {
    if ((sf & MS_INITIAL) == 0) compact(first_not_initial(), 0);
  } else if ((flags & AR_CUT_TO_ENTRY) != 0) {
    if ((sf & (MS_INITIAL | MS_DICTIONARY_FIRST)) != 0) return;
    save_matcher_state();
    int32_t f = 0;
    // Looks downward for the start of the current stretch. An initial record lies before it, so
    // the cut begins one above; a dictionary record is itself the start. With records 1 and 2
    // initial and 3 and 4 unmarked, the cut begins at 3.
    for (int32_t k = depth(); k >= 2 && f == 0; --k) {
      const uint16_t rf = record_flags(k);
      if ((rf & MS_INITIAL) != 0) {
        f = k + 1;
      } else if ((rf & MS_DICTIONARY_FIRST) != 0) {
        f = k;
      }
    }
    if (f == 0) f = first_not_initial();
    if (f > depth()) f = depth();
    compact(f, MS_DICTIONARY_FIRST);
  } else if ((flags & AR_CUT_CHAIN) != 0) {
    if ((sf & MS_IN_CHAIN) == 0) return;
    int32_t f = 0;
    // Finds the newest record outside the chain and moves the current state to the level just
    // above it, which drops the chain's other choice points. At depth 6 with record 3 outside and
    // 4 and 5 inside, the state moves to 4.
    for (int32_t k = depth() - 1; k >= 1; --k) {
      if ((record_flags(k) & MS_IN_CHAIN) == 0) {
        f = k + 1;
        break;
      }
    }
    if (f > 0 && f < depth()) {
      depth() = f;
      save_matcher_state();
    }
  } else if ((flags & AR_LAST_ANALYSIS) != 0) {
    st().state_flags |= MS_LAST_ANALYSIS;
  }
}

// The split or retry of the rule: 0 to go on, 1 to backtrack, or the run's
// result in exit_result (2).
int apply_split(uint16_t flags) {
  const MatcherState& m = st();
  SplitState state;
  state.L = rc.length;
  state.R = m.remaining_length;
  state.W = m.window_length;
  state.P = m.piece_length;
  state.C = m.split_length;
  state.E = m.first_edit_position;
  state.window = buffer();
  state.segment = rc.text + *rc.segment_start;
  const SplitOutcome out = decide_split(flags, state);
  switch (out.action) {
    case SplitAction::kGoOn:
      return 0;
    case SplitAction::kBacktrack:
      return 1;
    case SplitAction::kRetry:
      // It fits in the segment's place: it is shorter than the segment.
      memcpy(rc.text + *rc.segment_start, buffer(), static_cast<size_t>(out.length));
      *rc.segment_length = static_cast<int16_t>(out.length);
      exit_result = finish_without_tree(ANALYSIS_RETRY_SHORTER);
      return 2;
    case SplitAction::kSplit:
      *rc.segment_length = static_cast<int16_t>(out.length);
      exit_result = finish_without_tree(ANALYSIS_SPLIT);
      return 2;
  }
  return 0;
}

// ---- Rules --------------------------------------------------------------------------

Next complete_analysis();

// Steps D, X, R and N for the rule at the state's rule_position.
Next run_rule() {
  const AnalysisRulesView& unit = rules_units.analysis;
  for (;;) {
    const int16_t p = st().rule_position;
    const int16_t* listed = unit.rule_list.at(p);
    const int16_t r = listed != nullptr ? *listed : 0;
    if (r <= 0) return Next::Backtrack;
    reload_window();
    st().rule_position = static_cast<int16_t>(p + 1);
    save_matcher_state();
    st().state_flags &= ~MS_SELECTED;
    if (analysis_trace.detail_trace != 0) trace_analysis_rule();
    const AnalysisRule* found = unit.rules.at(r);
    if (found == nullptr) return Next::Frame;  // no such rule: the next one is tried
    const AnalysisRule rule = *found;
    if (rule.condition_pc > 0 &&
        run_rule_code(rule.condition_pc, &analysis_condition_ops) == TRUTH_FALSE) {
      if (analysis_trace.detail_trace != 0) trace_analysis_cond_false();
      load_matcher_state();
      return Next::Frame;
    }
    if (rule.action_pc > 0) run_rule_code(rule.action_pc, &analysis_action_ops);
    if (analysis_trace.detail_trace != 0) trace_analysis_action();
    depth() += 1;
    leave_matcher_frame();
    st().window_offset += st().window_length;
    store_window();
    if (rule.first_edit > 0) {
      for (int32_t e = rule.first_edit; e <= rule.last_edit; ++e) {
        if (apply_analysis_edit(static_cast<int16_t>(e), *rc.segment_start) ==
            ANALYSIS_EDIT_DELIMITERS) {
          if (analysis_trace.step_trace != 0) trace_analysis_abort();
          exit_result = finish_without_tree(ANALYSIS_DELIMITERS);
          return Next::Exit;
        }
      }
      // What the edits made of the window; a rule without edits left it as
      // just stored.
      store_window();
    }

    // Step R.
    const uint16_t flags = rule.flags;
    if ((flags & AR_REJECT) != 0) {
      if (analysis_trace.step_trace != 0) trace_analysis_abort();
      exit_result = finish_without_tree(ANALYSIS_REJECTED);
      return Next::Exit;
    }
    if ((flags & AR_PUSH_ROW_IF_REMAINING) != 0) {
      if (st().remaining_length != 0) save_row();
    } else if ((flags & AR_PUSH_ROW) != 0) {
      save_row();
    }
    if ((flags & AR_ACCEPT_NOW) != 0) st().state_flags |= MS_ACCEPT_NOW;
    if ((flags & AR_COMPOSITE) != 0) st().state_flags |= MS_COMPOSITE;
    apply_cut(flags);
    const int split = apply_split(flags);
    if (split == 1) return Next::Backtrack;
    if (split == 2) return Next::Exit;

    // Step N.
    if (rule.next_position > 0) {
      st().rule_position = rule.next_position;
      st().state_flags &= ~MS_ANALYSIS_FOUND;
      st().state_flags |= MS_IN_CHAIN;
      save_matcher_state();
      enter_matcher_frame();
      continue;
    }
    if (st().remaining_length != 0) {
      st().state_flags &= ~(MS_IN_CHAIN | MS_INITIAL | MS_COPY_FRAME);
      st().state_flags |= MS_DICTIONARY_FIRST;
      st().rule_position = 0;
      if (analysis_trace.detail_trace != 0) trace_analysis_word_end();
      match_text_dictionary();
      return Next::Backtrack;
    }
    if ((st().state_flags & MS_END_CHAIN_PENDING) != 0) {
      st().rule_position = rc.end_chain;
      st().piece_length = 0;
      st().state_flags &= ~MS_END_CHAIN_PENDING;
      save_matcher_state();
      enter_matcher_frame();
      continue;
    }
    return complete_analysis();
  }
}

// Step Q.
Next complete_analysis() {
  if ((st().state_flags & MS_ACCEPT_NOW) != 0) {
    // An accepted analysis replaces those written before: cursor and node top go back, and the
    // nodes are written again from just after the input node.
    set_sequence_read_cursor(rc.first_position);
    pack_row_storage();
    emit_analysis_segments();
    exit_result = finish_with_results();
    return Next::Exit;
  }
  analysis_engine.result_count = static_cast<int16_t>(analysis_engine.result_count + 1);
  analysis_context.result_count = analysis_engine.result_count;
  // The entry holds the number of the first node about to be written, so it must be made before
  // write_node moves node_top.
  put_matcher_stack_entry(analysis_engine.result_count,
                          MatcherResultEntry{rc.node_top + 1, st().row_count, 0});
  emit_analysis_segments();
  if ((st().state_flags & MS_LAST_ANALYSIS) != 0) {
    // Depth 0 gives up all remaining choice points.
    depth() = 0;
    return Next::Done;
  }
  for (;;) {
    depth() -= 1;
    // Depth is raised again because backtrack() lowers it first. From 1 it goes to 2 and back to
    // record 1; from 0 it goes to 1 and then to 0, which ends the search.
    if (depth() <= 1) {
      // Back to record 1 (B4), or the end when none is left.
      depth() += 1;
      return Next::Backtrack;
    }
    load_matcher_state();
    if ((st().state_flags & MS_IN_CHAIN) == 0) break;
  }
  // The resumed record learns that an analysis exists, so a later backtrack from it passes over
  // chain records.
  st().state_flags |= MS_ANALYSIS_FOUND;
  reload_window();
  return Next::Frame;
}

// Next::Frame enters the matcher frame before going on, while Next::Rule goes straight to the rule
// at the state's position. Done chooses between results and an empty finish by the count of
// emitted analyses.
int search() {
  Next next = Next::Frame;
  for (;;) {
    switch (next) {
      case Next::Frame:
        enter_matcher_frame();
        next = st().rule_position == 0 ? select_rules() : run_rule();
        break;
      case Next::Rule:
        next = run_rule();
        break;
      case Next::Backtrack:
        next = backtrack();
        break;
      case Next::Done:
        return analysis_engine.result_count > 0 ? finish_with_results() : finish_empty();
      case Next::Exit:
        return exit_result;
    }
  }
}

}  // namespace

int run_analysis_rules(int16_t* segment_start, int16_t* segment_length, ForestHeader* forest,
                       char* text, int16_t end_chain, int16_t tree_index) {
  rc = EngineRun{};
  rc.forest = forest;
  rc.text = text;
  rc.segment_start = segment_start;
  rc.segment_length = segment_length;
  rc.length = *segment_length;
  rc.end_chain = end_chain;
  rc.tree = tree_index;
  // Taken before any rule code runs, since that code works in the same frame.
  rc.caller_frame = vm.top_frame;
  if (rc.length < 0 || rc.length > word_capacity() || *segment_start < 0) {
    // Not a segment the window can hold: the input node stays empty.
    rc.length = 0;
    // The run is still started with length 0, because finish_empty needs the saved cursor, the
    // node top and the context tops that start_run sets.
    start_run();
    return finish_empty();
  }
  start_run();
  return search();
}

// Also clears first_segment_done, so the next run starts with the chain at position 2 again.
void reset_analysis_engine() {
  analysis_engine = AnalysisEngineState{};
  rc = EngineRun{};
  exit_result = 0;
}

}  // namespace korv
