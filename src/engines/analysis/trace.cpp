// Listing lines of the analysis trace.
#include "engines/analysis/trace.h"

#include <cstring>

#include "engines/analysis/analysis_variables.h"
#include "engines/analysis/matcher_store.h"
#include "forest/printers.h"
#include "runtime/app_file.h"
#include "runtime/listing.h"
#include "runtime/listing_line.h"
#include "runtime/text.h"
#include "runtime/text_numbers.h"
#include "units/rules_units.h"

namespace korv {

AnalysisTraceState analysis_trace;

namespace {

constexpr int32_t kWordVariables = ANALYSIS_AREA_WORD << 8;
constexpr int32_t kRowVariables = ANALYSIS_AREA_ROW << 8;
constexpr int32_t kLastRowHandle = 0xFF;  // rows past it have no handle of area 6

constexpr int32_t kLineLimit = 132;      // a wrapped line takes text while shorter
constexpr int32_t kPieceLineLimit = 112;  // pieces of rule and backtrack lines end here
constexpr int32_t kRuleNameLimit = 130;  // a rule name is shown while the line is shorter
constexpr int32_t kRuleNameColumn = 43;  // KW_ANA_TRACE_RULE_NAME stands at or after it
constexpr int32_t kWordEndIndent = 24;

constexpr int kSeparator = KW_BLANK;        // blank text; also the separator of a whole-text piece
constexpr int kPieceSeparator = KW_ANA_TRACE_PIECE_SEPARATOR;  // between the remaining text and a piece

// An escaped character takes at most 2 + 2 x char_width characters (40
// bytes at width 4). The window is read in chunks through a buffer of the
// trace's own, so that the engine's work_text stays as it is.
constexpr int32_t kEscapeBytes = 64;
constexpr int32_t kReadChunk = 256;

int32_t width() { return tables.char_width > 0 && tables.char_width <= 8 ? tables.char_width : 1; }
int32_t keyword_bytes(int k) { return keyword_length(k) > 0 ? keyword_length(k) : 0; }

// Nothing is read or formatted while the listing is closed.
bool step_on() { return listing.listing_open && analysis_trace.step_trace != 0; }
bool detail_on() { return step_on() && analysis_trace.detail_trace != 0; }

using Line = ListingLine;

void write_keyword_line(int k) {
  Line line;
  line.append_keyword(k);
  line.write();
}

void print_variables(int32_t object, int prefix_keyword) {
  print_attributes(object, analysis_trace.trace_step, keyword_text(prefix_keyword),
                   static_cast<int16_t>(keyword_bytes(prefix_keyword)), get_var_set_b,
                   read_var_text_b, nullptr);
}

// ---- Window texts --------------------------------------------------------------

const MatcherState& state() { return matcher.state; }
int64_t window_length() { return state().window_length > 0 ? state().window_length : 0; }
int64_t remaining_length() {
  return state().remaining_length > 0 ? state().remaining_length : 0;
}
bool pieces_at_start() { return analysis_context.pieces_at_start != 0; }

// Bytes [from, from + n) of the window, kept inside it.
struct WindowRange {
  int64_t from = 0;
  int64_t n = 0;
};
WindowRange window_range(int64_t from, int64_t n) {
  int64_t end = from + n;
  if (from < 0) from = 0;
  if (end > window_length()) end = window_length();
  return end > from ? WindowRange{from, end - from} : WindowRange{};
}

WindowRange remaining_text() {
  const int64_t r = remaining_length();
  return window_range(pieces_at_start() ? window_length() - r : 0, r);
}

// The last piece, behind the separator that the matcher put before it.
WindowRange last_piece() {
  const int64_t p = state().piece_length > 0 ? state().piece_length : 0;
  const int64_t r = remaining_length();
  const int64_t s = keyword_bytes(r > 0 ? kPieceSeparator : kSeparator);
  return window_range(pieces_at_start() ? window_length() - r - p - s : r + s, p);
}

// Calls each(ch) for every whole character of the range, in order, until it
// returns false. The bytes are read in chunks of whole characters.
template <typename Each>
void for_each_char(WindowRange range, Each each) {
  const int32_t w = width();
  const int32_t chunk = (kReadChunk / w) * w;
  char buf[kReadChunk];
  const int64_t whole = range.n - range.n % w;
  for (int64_t done = 0; done < whole;) {
    const int32_t n = static_cast<int32_t>(whole - done < chunk ? whole - done : chunk);
    read_matcher_store_bytes(static_cast<int32_t>(state().window_offset + range.from + done), n,
                             buf);
    for (int32_t i = 0; i < n; i += w) {
      if (!each(buf + i)) return;
    }
    done += n;
  }
}

// Whether the range begins (at_end: ends) with keyword k's text.
bool window_has_keyword(WindowRange range, int k, bool at_end) {
  const int32_t n = keyword_bytes(k);
  if (n <= 0 || n > range.n || n > kReadChunk) return false;
  char buf[kReadChunk];
  read_matcher_store_bytes(
      static_cast<int32_t>(state().window_offset + range.from + (at_end ? range.n - n : 0)), n,
      buf);
  return std::memcmp(buf, keyword_text(k), static_cast<size_t>(n)) == 0;
}

// Appends the character escaped; false when it does not fit the buffer.
bool append_escaped(Line& line, const char* ch) {
  char escaped[kEscapeBytes];
  const int32_t n = format_char_escaped(escaped, ch);
  if (!line.fits(n)) return false;
  line.append(escaped, n);
  return true;
}

// Keyword k and the range's characters, wrapped: a line takes characters
// while it holds fewer than per_line of them, is shorter than kLineLimit
// and has room in the buffer; each continuation line starts with indent.
void write_wrapped(int k, WindowRange range, int32_t per_line, void (*indent)(Line&)) {
  Line line;
  line.append_keyword(k);
  int32_t on_line = 0;
  for_each_char(range, [&](const char* ch) {
    const bool room = on_line == 0 || (on_line < per_line && line.chars() < kLineLimit);
    if (!room || !append_escaped(line, ch)) {
      line.write();
      indent(line);
      // An indent that leaves no room for one character is dropped.
      if (!append_escaped(line, ch)) {
        line.length = 0;
        append_escaped(line, ch);
      }
      on_line = 0;
    }
    ++on_line;
    return true;
  });
  line.write();
}

// The range's characters while the line is shorter than `limit`.
void append_cut(Line& line, WindowRange range, int32_t limit) {
  for_each_char(range, [&](const char* ch) {
    return line.chars() < limit && append_escaped(line, ch);
  });
}

// Appends copies of keyword 2 while the line stays within `chars` (up to)
// or until it reaches them (at_least).
void pad_with_separator(Line& line, int32_t chars, bool at_least) {
  const int32_t n = keyword_bytes(kSeparator) / width();
  if (n <= 0) return;
  while (at_least ? line.chars() < chars : line.chars() + n <= chars) {
    if (line.append_keyword(kSeparator) == 0) return;
  }
}

void sixteen_separators(Line& line) {
  for (int i = 0; i < 16; ++i) line.append_keyword(kSeparator);
}
void thirteen_separators(Line& line) {
  for (int i = 0; i < 13; ++i) line.append_keyword(kSeparator);
}
void separators_to_word_end_indent(Line& line) {
  pad_with_separator(line, kWordEndIndent, false);
}

// The name of the rule being run: the rule at the chain position before
// rule_position; whole characters while the line is shorter than the limit.
// Returns false when the rule has no name entry.
bool append_rule_name(Line& line) {
  const AnalysisRulesView& unit = rules_units.analysis;
  const int16_t* listed = unit.rule_list.at(static_cast<int64_t>(state().rule_position) - 1);
  if (listed == nullptr || *listed <= 0) return false;
  for (int32_t e = 1; e <= analysis_trace.rule_name_count; ++e) {
    const RuleNameEntry* entry = unit.rule_names.at(e);
    if (entry == nullptr) return false;
    if (entry->rule != *listed) continue;
    // A name that does not lie inside the pool is shown as far as it does.
    int64_t at = entry->name_offset;
    int64_t end = at + (entry->name_length > 0 ? entry->name_length : 0);
    if (at < 0) at = 0;
    if (end > unit.name_pool.count) end = unit.name_pool.count;
    const int32_t w = width();
    for (; at + w <= end && line.chars() < kRuleNameLimit && line.fits(w); at += w) {
      line.append(unit.name_pool.items + at, w);
    }
    return true;
  }
  return false;
}

}  // namespace

void set_analysis_trace(int16_t step, int16_t rule_name_count, uint8_t step_trace,
                        uint8_t detail_trace) {
  analysis_trace.trace_step = step;
  analysis_trace.rule_name_count = rule_name_count;
  analysis_trace.step_trace = step_trace;
  analysis_trace.detail_trace = detail_trace;
}

void trace_analysis_start() {
  if (!step_on()) return;
  write_listing_blank_lines(1);
  write_wrapped(KW_ANA_TRACE_START, window_range(0, window_length()), 112, sixteen_separators);
  write_listing_blank_lines(1);
}

void trace_analysis_rule() {
  if (!detail_on()) return;
  Line line;
  line.append_keyword(KW_ANA_TRACE_RULE);
  line.append_keyword(kSeparator);
  append_cut(line, last_piece(), kPieceLineLimit);
  pad_with_separator(line, kRuleNameColumn, true);
  line.append_keyword(KW_ANA_TRACE_RULE_NAME);
  if (!append_rule_name(line)) line.append_keyword(KW_ANA_TRACE_NO_NAME);
  line.write();
}

void trace_analysis_backtrack() {
  if (!detail_on()) return;
  Line line;
  line.append_keyword(KW_ANA_TRACE_RULE);
  append_cut(line, last_piece(), kPieceLineLimit);
  line.write();
  write_keyword_line(KW_ANA_TRACE_NO_NAME);
}

void trace_analysis_cond_false() {
  if (!detail_on()) return;
  write_keyword_line(KW_ANA_TRACE_CONDITION_FALSE);
}

void trace_analysis_abort() {
  if (!step_on()) return;
  write_keyword_line(KW_ANA_TRACE_ABORT);
}

void trace_analysis_action() {
  if (!detail_on()) return;
  print_variables(kWordVariables, KW_ANA_TRACE_ACTION_PREFIX);
}

void trace_analysis_results() {
  if (!step_on()) return;
  write_listing_blank_lines(1);
  WindowRange window = window_range(0, window_length());
  const bool at_start = pieces_at_start();
  // The separator before the first piece of the text, when there is one.
  if (window_has_keyword(window, kSeparator, at_start)) {
    const int64_t s = keyword_bytes(kSeparator);
    window = window_range(at_start ? window.from : window.from + s, window.n - s);
  }
  write_wrapped(KW_ANA_TRACE_RESULTS, window, 116, thirteen_separators);

  const int32_t rows = state().row_count < kLastRowHandle ? state().row_count : kLastRowHandle;
  if (!at_start) print_variables(kWordVariables, KW_ANA_TRACE_RESULT_PREFIX);
  for (int32_t i = 1; i <= rows; ++i) {
    print_variables(kRowVariables + (at_start ? rows + 1 - i : i), KW_ANA_TRACE_RESULT_PREFIX);
  }
  if (at_start) print_variables(kWordVariables, KW_ANA_TRACE_RESULT_PREFIX);
}

void trace_analysis_word_end() {
  if (!detail_on()) return;
  write_listing_blank_lines(1);
  write_wrapped(KW_ANA_TRACE_WORD_END, remaining_text(), 108, separators_to_word_end_indent);
}

void reset_analysis_trace() { analysis_trace = AnalysisTraceState{}; }

}  // namespace korv
