// Delimiter declarations, file requests and text edits of the analysis
// rules, and their substring operands.
#include "engines/analysis/edits.h"

#include <cstring>

#include "engines/analysis/analysis_variables.h"
#include "engines/analysis/matcher_store.h"
#include "engines/generation/edits.h"
#include "forest/record_files.h"
#include "interpreter/text_positions.h"
#include "runtime/app_file.h"
#include "runtime/run_state.h"
#include "runtime/template_table.h"

namespace korv {

AnalysisDelimiters analysis_delimiters;

void reset_analysis_delimiters() { analysis_delimiters = AnalysisDelimiters{}; }

namespace {

int32_t char_width() { return tables.char_width > 0 ? tables.char_width : 1; }

int32_t max_text_bytes() {
  const int64_t n = static_cast<int64_t>(tables.max_text_length > 0 ? tables.max_text_length : 0) *
                    char_width();
  return n > kWindowBytes ? kWindowBytes : static_cast<int32_t>(n);
}

// Bytes of vm_str_heap: 3 x max_text_length characters.
int64_t triple_buffer_bytes() {
  return 3 * static_cast<int64_t>(tables.max_text_length > 0 ? tables.max_text_length : 0) *
         char_width();
}

// The texts of one edit pass through vm_str_heap, one at a time: a
// pattern, the text to compare, then the replacement.
struct Scratch {
  char* bytes = nullptr;
  int32_t capacity = 0;
};

Scratch scratch() {
  const int64_t n = triple_buffer_bytes();
  return {run.buffers.vm_str_heap, static_cast<int32_t>(n > INT32_MAX ? INT32_MAX : n)};
}

// String constant (segment, index) of the analysis rules unit into the
// scratch, cut to its size (a constant never writes past it); its bytes.
int32_t read_constant(int16_t segment, int16_t index, const Scratch& s) {
  const AnalysisRulesView& unit = rules_units.analysis;
  int len = 0;
  copy_string_constant(unit.string_rows.items, unit.string_rows.count, segment, index,
                       s.capacity, &len, s.bytes);
  return len < 0 ? 0 : len;
}

// An operand's text: its substring (`substring`, from a template row with
// `from_template`) or the string constant at its start words. The operand
// is the caller's copy.
int32_t operand_text(SubstringOperand* op, bool substring, bool from_template, const Scratch& s) {
  if (!substring) return read_constant(op->start, op->start_aux, s);
  if (s.capacity < max_text_bytes()) return 0;
  eval_analysis_substring(op, s.bytes, from_template ? 1 : 0);
  return op->length > 0 ? op->length : 0;
}

bool holds_at(const char* b, int32_t q, const char* text, int32_t n) {
  return n == 0 || std::memcmp(b + q, text, static_cast<size_t>(n)) == 0;
}

// ---- Special edits ------------------------------------------------------------------

int declare_delimiters(AnalysisEditRecord* r, int32_t segment_start) {
  AnalysisDelimiters& d = analysis_delimiters;
  if (segment_start != 0 || d.delimiters_declared != 0) return ANALYSIS_EDIT_CONTINUE;
  const Scratch s = scratch();
  if (s.bytes == nullptr) return ANALYSIS_EDIT_CONTINUE;
  // Both texts use the scratch: the opening one is kept aside first.
  char opening[kDelimiterCapacity];
  int32_t opening_length = operand_text(&r->match, (r->flags & AE_MATCH_SUBSTRING) != 0,
                                        (r->flags & AE_MATCH_FROM_TEMPLATE) != 0, s);
  if (opening_length > kDelimiterCapacity) opening_length = kDelimiterCapacity;
  if (opening_length > 0) std::memcpy(opening, s.bytes, static_cast<size_t>(opening_length));
  int32_t closing_length = operand_text(&r->replacement, (r->flags & AE_REPLACEMENT_SUBSTRING) != 0,
                                        (r->flags & AE_REPLACEMENT_FROM_TEMPLATE) != 0, s);
  if (closing_length > kDelimiterCapacity) closing_length = kDelimiterCapacity;
  if (opening_length <= 0 || closing_length <= 0) return ANALYSIS_EDIT_CONTINUE;
  std::memcpy(d.opening_delimiter, opening, static_cast<size_t>(opening_length));
  d.opening_length = static_cast<int16_t>(opening_length);
  std::memcpy(d.closing_delimiter, s.bytes, static_cast<size_t>(closing_length));
  d.closing_length = static_cast<int16_t>(closing_length);
  d.delimiters_declared = 1;
  return ANALYSIS_EDIT_DELIMITERS;
}

// ---- Text edits ---------------------------------------------------------------------

// The remaining text of the window: [lo, hi) of B.
struct Window {
  char* b = nullptr;
  int32_t lo = 0;
  int32_t hi = 0;
};

// The first position of `pattern` (p bytes) at lo, lo + cw, ... that leaves
// room for it below hi, or -1.
int32_t find_forward(const Window& win, int32_t from, const char* pattern, int32_t p) {
  const int32_t cw = char_width();
  for (int32_t q = from; q < win.hi && q <= win.hi - p; q += cw) {
    if (holds_at(win.b, q, pattern, p)) return q;
  }
  return -1;
}

// The last such position at `from`, from - cw, ... down to lo, or -1.
int32_t find_backward(const Window& win, int32_t from, const char* pattern, int32_t p) {
  const int32_t cw = char_width();
  for (int32_t q = from; q >= win.lo; q -= cw) {
    if (q <= win.hi - p && holds_at(win.b, q, pattern, p)) return q;
  }
  return -1;
}

// The range start S, or -1 when the edit is skipped.
int32_t find_start(const AnalysisEditRecord& r, const Window& win, bool from_end,
                   const Scratch& s) {
  if ((r.flags & AE_START_PATTERN) != 0) {
    const int32_t p = read_constant(r.start_pattern_segment, r.start_pattern_index, s);
    // An empty pattern is found at once, at the reference point.
    if (p == 0) return from_end ? win.hi : win.lo;
    return from_end ? find_backward(win, win.hi - char_width(), s.bytes, p)
                    : find_forward(win, win.lo, s.bytes, p);
  }
  const int32_t span = win.hi - win.lo;
  if (from_end) {
    const int32_t q = walk_chars_backward(win.b + win.lo, span, r.start_count, false);
    return q < 0 ? -1 : win.lo + q;
  }
  // Fixed width runs past the end (and is skipped); UTF-8 and UTF-16 stop at it.
  const int64_t q = static_cast<int64_t>(win.lo) +
                    walk_chars_forward(win.b + win.lo, span, 0, r.start_count);
  return q > win.hi ? -1 : static_cast<int32_t>(q);
}

// The characters of a counted range: operand B's length word (operand B is
// then neither a substring nor a constant). The record's length-count word
// is not read.
int16_t range_count(const AnalysisEditRecord& r) { return r.match.length; }

// The text the range must hold: operand B's substring or the string
// constant at its start words, into the scratch; its bytes.
int32_t match_text(AnalysisEditRecord* r, const Scratch& s) {
  return operand_text(&r->match, (r->flags & AE_MATCH_SUBSTRING) != 0,
                      (r->flags & AE_MATCH_FROM_TEMPLATE) != 0, s);
}

// The range [*first, *first + *n) from S, checked against its text where
// the edit says so; false when the edit is skipped.
bool find_range(AnalysisEditRecord* r, const Window& win, int32_t start, bool from_end,
                const Scratch& s, int32_t* first, int32_t* n) {
  const uint16_t flags = r->flags;
  int32_t compare = -1;  // >= 0: the range must equal the scratch's first bytes
  if (!from_end) {
    *first = start;
    if ((flags & AE_END_PATTERN) != 0) {
      const int32_t p = read_constant(r->end_pattern_segment, r->end_pattern_index, s);
      const int32_t q = find_forward(win, start, s.bytes, p);
      if (q < 0) return false;
      *n = q + p - start;
      return true;
    }
    if ((flags & AE_LENGTH_COUNT) != 0 && (flags & AE_MATCH_SUBSTRING) == 0) {
      const int64_t end = static_cast<int64_t>(start) +
                          walk_chars_forward(win.b + start, win.hi - start, 0, range_count(*r));
      if (end > win.hi) return false;
      *n = static_cast<int32_t>(end - start);
      return true;
    }
    if ((flags & (AE_TO_END | AE_MATCH_SUBSTRING)) == AE_TO_END) {
      *n = win.hi - start;
      return true;
    }
    compare = match_text(r, s);
    if (static_cast<int64_t>(start) + compare > win.hi) return false;
    *n = compare;
  } else {
    if ((flags & AE_END_PATTERN) != 0) {
      const int32_t p = read_constant(r->end_pattern_segment, r->end_pattern_index, s);
      const int32_t q = find_backward(win, start - p, s.bytes, p);
      if (q < 0) return false;
      *first = q;
      *n = start - q;
      return true;
    }
    if ((flags & AE_LENGTH_COUNT) != 0 && (flags & AE_MATCH_SUBSTRING) == 0) {
      const int32_t q =
          walk_chars_backward(win.b + win.lo, start - win.lo, range_count(*r), false);
      if (q < 0) return false;
      *first = win.lo + q;
      *n = start - *first;
      return true;
    }
    if ((flags & (AE_TO_END | AE_MATCH_SUBSTRING)) == AE_TO_END) {
      *first = win.lo;
      *n = start - win.lo;
      return true;
    }
    compare = match_text(r, s);
    if (start - compare < win.lo) return false;
    *first = start - compare;
    *n = compare;
  }
  return holds_at(win.b, *first, s.bytes, compare);
}

void apply_text_edit(AnalysisEditRecord* r) {
  MatcherState& st = matcher.state;
  const Scratch s = scratch();
  const int32_t w = st.window_length, rem = st.remaining_length;
  const int64_t capacity = kWindowBytes;
  if (matcher.window == nullptr || s.bytes == nullptr || rem < 0 || w < rem || w > capacity) {
    return;
  }
  Window win;
  win.b = matcher.window;
  // The remaining text, wherever the pieces went: a search or a count from
  // its start never reaches into the pieces split off before it.
  win.lo = analysis_context.pieces_at_start != 0 ? w - rem : 0;
  win.hi = win.lo + rem;
  const bool from_end = (r->flags & AE_FROM_END) != 0 && rem > 0;

  const int32_t start = find_start(*r, win, from_end, s);
  if (start < win.lo || start > win.hi) return;
  int32_t first = 0, n = 0;
  if (!find_range(r, win, start, from_end, s, &first, &n)) return;
  if (first < win.lo || n < 0 || first + n > win.hi) return;

  const int32_t k = operand_text(&r->replacement, (r->flags & AE_REPLACEMENT_SUBSTRING) != 0,
                                 (r->flags & AE_REPLACEMENT_FROM_TEMPLATE) != 0, s);
  const int64_t new_w = static_cast<int64_t>(w) + k - n;
  if (new_w > capacity) return;
  const int32_t tail = first + n;
  std::memmove(win.b + first + k, win.b + tail, static_cast<size_t>(w - tail));
  if (k > 0) std::memcpy(win.b + first, s.bytes, static_cast<size_t>(k));
  st.remaining_length = static_cast<int16_t>(rem + k - n);
  st.window_length = static_cast<int16_t>(new_w);
  // The lowest window position changed so far.
  if (st.first_edit_position < 0 || st.first_edit_position > first) {
    st.first_edit_position = static_cast<int16_t>(first);
  }
}

}  // namespace

int apply_analysis_edit(int16_t edit, int32_t segment_start) {
  const AnalysisEditRecord* stored = rules_units.analysis.edits.at(edit);
  if (stored == nullptr) return ANALYSIS_EDIT_CONTINUE;
  // The operands take their results in a copy: the unit stays as loaded.
  AnalysisEditRecord r = *stored;
  if ((r.flags & AE_SPECIAL) == 0) {
    apply_text_edit(&r);
    return ANALYSIS_EDIT_CONTINUE;
  }
  if ((r.flags & AE_DELIMITERS) != 0) return declare_delimiters(&r, segment_start);
  const int type = file_request_type(r.flags);
  if (type != 0) serve_record_file_request(type, r.replacement.variable, r.match.column);
  return ANALYSIS_EDIT_CONTINUE;
}

void eval_analysis_substring(SubstringOperand* operand, char* dst, int from_template) {
  char* source = run.buffers.work_text;
  int len = 0;
  // Without its buffers the operand is an empty text.
  if (source != nullptr && run.buffers.aux_text_buffer != nullptr) {
    if (from_template != 0) {
      if (operand->variable >= 1) read_template_string(operand->variable, operand->column, &len,
                                                       source);
    } else if (operand->variable >= 0 && operand->variable < kAnalysisVariableCount) {
      read_var_text_b(analysis_variable_table[operand->variable].handle, operand->column, &len,
                      source);
    }
  }
  const int32_t text_capacity = max_text_bytes();
  if (len < 0) len = 0;
  if (len > text_capacity) len = text_capacity;
  PositionedText text;
  text.bytes = source;
  text.length = len;
  text.read_literal = read_analysis_const_string;
  text.pattern = run.buffers.aux_text_buffer;
  text.pattern_capacity = text_capacity;
  int32_t start = operand->start, length = operand->length;
  if (len > 0) {
    resolve_text_positions(text, operand->mode, &start, &length, operand->start_aux,
                           operand->length_aux);
  } else {
    start = length = 0;
  }
  if (length <= 0) start = length = 0;
  operand->start = static_cast<int16_t>(start);
  operand->length = static_cast<int16_t>(length);
  if (length > 0) std::memcpy(dst, source + start, static_cast<size_t>(length));
}

}  // namespace korv
