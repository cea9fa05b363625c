#include "engines/analysis/driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engines/analysis/analysis_variables.h"
#include "engines/analysis/edits.h"
#include "engines/analysis/engine.h"
#include "engines/analysis/matcher_store.h"
#include "engines/analysis/text_matcher.h"
#include "engines/analysis/trace.h"
#include "forest/nodes.h"
#include "forest/tree_store.h"
#include "interpreter/loads_stores.h"
#include "runtime/app_file.h"
#include "runtime/run_state.h"
#include "runtime/text.h"
#include "runtime/text_numbers.h"
#include "units/dictionary_units.h"
#include "units/rules_units.h"

namespace korv {

// analysis_driver keeps the settings taken from the loaded units and outlives a single input;
// analysis_read belongs to one input and is set afresh when analyse_input starts.
AnalysisDriverState analysis_driver;
AnalysisReadState analysis_read;

namespace {

// Falls back to 1 because the loops here step by the width; a step of 0 would not end.
int32_t width() { return tables.char_width > 0 ? tables.char_width : 1; }

// Index in characters of the first character of `list` equal to the one at
// c; -1 when none.
int32_t char_index_in(const char* c, const char* list, int32_t bytes) {
  // Steps by whole characters, so a match cannot straddle two of them, and a trailing partial
  // character is ignored. With a width of 2, a match at byte 4 of the list gives index 2.
  const int32_t w = width();
  for (int32_t at = 0, k = 0; at + w <= bytes; at += w, ++k) {
    if (std::memcmp(list + at, c, static_cast<size_t>(w)) == 0) return k;
  }
  return -1;
}

bool in_keyword(const char* c, int16_t keyword) {
  return char_index_in(c, keyword_text(keyword), keyword_length(keyword)) >= 0;
}

// Break tests of one-byte characters by table, worked out from keywords 117
// and 118 + k when the reading of a step starts: for each byte, the index k
// of its first place among the break characters (-1: not one), and the
// bytes after which break character k does not break.
struct SegmentBreakTable {
  bool ready = false;
  int16_t break_index[256] = {};
  uint64_t no_break_after[256][4] = {};  // by the break character's byte
};
SegmentBreakTable break_table;

bool byte_in(const uint64_t (&bits)[4], uint8_t b) { return ((bits[b >> 6] >> (b & 63)) & 1) != 0; }

// The break test of the reading: the table for one-byte characters, the
// keyword comparison otherwise.
bool breaks_segment(const char* p, const char* previous) {
  const SegmentBreakTable& t = break_table;
  if (!t.ready) return is_segment_break(p, previous);
  const auto c = static_cast<uint8_t>(*p);
  if (t.break_index[c] < 0) return false;
  if (previous == nullptr) return true;
  const auto b = static_cast<uint8_t>(*previous);
  return t.break_index[b] < 0 && !byte_in(t.no_break_after[c], b);
}

// The length tests come first, so the comparison stays inside the available bytes and an empty
// delimiter does not match anywhere. At the start of a part there is no previous character, and
// the KW_BEFORE_DELIMITER condition is then waived.
bool match_delimiter(const char* p, int32_t available, const char* previous, const char* text,
                     int16_t length) {
  if (length <= 0 || available < length) return false;
  if (std::memcmp(p, text, static_cast<size_t>(length)) != 0) return false;
  return previous == nullptr || in_keyword(previous, KW_BEFORE_DELIMITER);
}

// ---- Input ---------------------------------------------------------------------------

// Reads up to `room` bytes behind the valid ones, as long as the file gives
// them (a short read is not the end); appends them to the text heap. A read
// that fails ends the input and is remembered.
void read_block(int32_t room) {
  AnalysisReadState& in = analysis_read;
  int32_t got = 0;
  // at_end stays set once the file has ended or failed, so later calls read nothing. Bytes that
  // arrived before a failure are still kept and analysed; finish() reports the failure afterwards.
  while (got < room && !in.at_end) {
    const ssize_t r = ::read(in.fd, in.buffer + in.valid + got, static_cast<size_t>(room - got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) in.read_failed = true;
    if (r <= 0) {
      in.at_end = true;
      break;
    }
    got += static_cast<int32_t>(r);
  }
  // Must come before valid is advanced, since the new bytes start at the old value of valid.
  if (got > 0) append_text_heap(got, in.buffer + in.valid);
  in.valid += got;
}

// Moves the unread rest to the front and reads behind it.
void refill() {
  AnalysisReadState& in = analysis_read;
  // The move invalidates pointers into the buffer, so callers take their character pointer after
  // have_char(), not before.
  const int32_t rest = in.valid > in.read_pos ? in.valid - in.read_pos : 0;
  if (rest > 0 && in.read_pos > 0) std::memmove(in.buffer, in.buffer + in.read_pos, rest);
  in.valid = rest;
  in.read_pos = 0;
  const int32_t room = kInputBufferBytes - rest;
  read_block(room < kInputBlockBytes ? room : kInputBlockBytes);
}

// Bytes wanted after the read position before a character is looked at: a
// whole character, and while delimiters are in force the longer delimiter.
int32_t lookahead() {
  // The result can change in the middle of an input, because rule code may declare the delimiters
  // while a segment is being analysed.
  int32_t want = width();
  if (analysis_delimiters.delimiters_declared != 0) {
    if (analysis_delimiters.opening_length > want) want = analysis_delimiters.opening_length;
    if (analysis_delimiters.closing_length > want) want = analysis_delimiters.closing_length;
  }
  return want;
}

// A whole character at the read position; false at the end of the input
// (a trailing partial character ends it too).
bool have_char() {
  AnalysisReadState& in = analysis_read;
  // Refills when the first block is used up or when too little is left for the longest comparison.
  // At the end of the input no refill is possible, so the return value asks for one whole
  // character and not for the full lookahead; a delimiter longer than the rest then fails its
  // length test.
  if (!in.at_end && (in.read_pos >= kInputBlockBytes || in.valid - in.read_pos < lookahead())) {
    refill();
  }
  return in.valid - in.read_pos >= width();
}

int32_t available() { return analysis_read.valid - analysis_read.read_pos; }

// A runner set in analysis_driver takes the place of run_analysis_rules, for files as well as for
// reanalysis.
AnalysisRulesRunner rules_runner() {
  return analysis_driver.rules_runner != nullptr ? analysis_driver.rules_runner
                                                 : run_analysis_rules;
}

// ---- Segments ------------------------------------------------------------------------

enum class Next { kBetween, kRead, kAnalyse, kFinish, kFailed };

// Break characters before a segment are skipped and kept as its auxiliary
// text (as far as it holds them); the counters count them.
Next between_segments() {
  AnalysisReadState& in = analysis_read;
  const int32_t w = width();
  while (have_char()) {
    const char* c = in.buffer + in.read_pos;
    if (!breaks_segment(c, nullptr)) {
      in.segment_bytes = 0;
      in.segment_chars = 0;
      return Next::kRead;
    }
    PendingPart& e = in.pending_parts[0];
    if (e.auxiliary_length + w <= kAuxiliaryTextBytes - 1) {
      std::memcpy(analysis_driver.auxiliary_text + e.auxiliary_length, c, static_cast<size_t>(w));
      e.auxiliary_length = static_cast<int16_t>(e.auxiliary_length + w);
    }
    input_position.input_byte_offset += w;
    input_position.input_char_position += count_text_chars(c, w);
    in.read_pos += w;
  }
  return Next::kFinish;
}

// Copies one character behind the part and moves the part length, the segment counters and the
// read position together; consume_top relies on these staying in step. The caller checks that the
// part still has room.
void take_char(PendingPart& e, const char* c) {
  AnalysisReadState& in = analysis_read;
  const int32_t w = width();
  std::memcpy(run.buffers.output_text + e.start + e.length, c, static_cast<size_t>(w));
  e.length = static_cast<int16_t>(e.length + w);
  in.segment_bytes += w;
  in.segment_chars += count_text_chars(c, w);
  in.read_pos += w;
}

// One-byte characters with the break table and no delimiters: the
// characters up to the next break are taken in one copy, as far as the
// reading one character at a time would go without looking at the buffer
// again (its refill point) and the segment holds them. True when a break
// character ends the segment.
bool take_run_to_break(PendingPart& e) {
  AnalysisReadState& in = analysis_read;
  const char* b = in.buffer;
  const int32_t p = in.read_pos;
  int32_t end = in.at_end || in.valid < kInputBlockBytes ? in.valid : kInputBlockBytes;
  if (end < p + 1) end = p + 1;  // the character have_char has just made sure of
  const int32_t room = kSegmentChars - e.length;
  if (end > p + room) end = p + room;
  const char* prev = run.buffers.output_text + e.start + e.length - 1;
  int32_t q = p;
  bool broke = false;
  for (; q < end; ++q) {
    if (breaks_segment(b + q, q == p ? prev : b + q - 1)) {
      broke = true;
      break;
    }
  }
  const int32_t n = q - p;
  if (n > 0) {
    std::memcpy(run.buffers.output_text + e.start + e.length, b + p, static_cast<size_t>(n));
    e.length = static_cast<int16_t>(e.length + n);
    in.segment_bytes += n;
    in.segment_chars += count_text_chars(b + p, n);
    in.read_pos = q;
  }
  return broke;
}

// Reads into entry 0 until the segment ends.
void read_segment() {
  AnalysisReadState& in = analysis_read;
  AnalysisDriverState& d = analysis_driver;
  const bool declared = analysis_delimiters.delimiters_declared != 0;
  const int32_t w = width();
  PendingPart& e = in.pending_parts[0];
  while (have_char() && e.length < kSegmentChars * w) {
    const char* c = in.buffer + in.read_pos;
    if (e.length == 0) {
      if (declared && match_open_delimiter(c, available(), nullptr)) d.inside_delimiters = 1;
      take_char(e, c);
      continue;
    }
    const char* prev = run.buffers.output_text + e.start + e.length - w;
    if (!declared && break_table.ready) {
      if (take_run_to_break(e)) return;
      continue;
    }
    if (!declared) {
      if (breaks_segment(c, prev)) return;
    } else if (d.inside_delimiters == 0) {
      if (breaks_segment(c, prev) || match_open_delimiter(c, available(), prev)) return;
    } else if (match_close_delimiter(c, available(), prev)) {
      take_char(e, c);
      d.inside_delimiters = 0;
      return;
    }
    take_char(e, c);
  }
}

// The rules declared the delimiters: which stretch the part read so far
// leaves the reading in.
void rescan_for_delimiters(const PendingPart& part) {
  // Repeats over the stored text the tests that read_segment() could not make while no delimiters
  // were declared. The available length ends with the part, so a delimiter reaching past its end
  // is not matched.
  const int32_t w = width();
  const char* text = run.buffers.output_text + part.start;
  AnalysisDriverState& d = analysis_driver;
  for (int32_t q = 0; q < part.length; q += w) {
    const int32_t avail = part.length - q;
    if (q == 0) {
      if (match_open_delimiter(text, avail, nullptr)) d.inside_delimiters = 1;
      continue;
    }
    const char* prev = text + q - w;
    if (d.inside_delimiters == 0 && match_open_delimiter(text + q, avail, prev))
      d.inside_delimiters = 1;
    if (d.inside_delimiters != 0 && match_close_delimiter(text + q, avail, prev))
      d.inside_delimiters = 0;
  }
}

// Step C: the top part is done with.
Next consume_top() {
  AnalysisReadState& in = analysis_read;
  // A part above entry 0 moves the input position by its own length and takes that length out of
  // the segment counters. If 18 bytes of a 30-byte segment are consumed here, the position moves
  // by 18 and 12 remain in segment_bytes for entry 0. Bytes that a result of -6 cut from a part
  // stay in the counters and are added with entry 0, so the position still covers the whole
  // segment.
  if (in.top > 0) {
    PendingPart& part = in.pending_parts[in.top];
    const int32_t chars = count_text_chars(run.buffers.output_text + part.start, part.length);
    input_position.input_byte_offset += part.length;
    input_position.input_char_position += chars;
    in.segment_bytes -= part.length;
    in.segment_chars -= chars;
    in.top -= 1;
    if (in.top > 0) return Next::kAnalyse;
    PendingPart& e = in.pending_parts[0];
    // What is left in entry 0 moves to the front of the output text, so that read_segment() has
    // the full length limit behind it. The ranges may overlap, hence memmove.
    if (e.start != 0 && e.length > 0)
      std::memmove(run.buffers.output_text, run.buffers.output_text + e.start, e.length);
    e.start = 0;
    return Next::kRead;
  }
  input_position.input_byte_offset += in.segment_bytes;
  input_position.input_char_position += in.segment_chars;
  // Also clears the auxiliary length, so the break characters before the next segment are stored
  // from the beginning again.
  in.pending_parts[0] = PendingPart{};
  return Next::kBetween;
}

void write_node_records(int32_t n) { clear_node_records(n, run.step.attribute_count + 1); }

// A part whose result cannot make progress keeps its input node, without
// analyses: the node's closer is written after it and the node top passes
// its records, as for a part that the rules analysed to nothing.
void keep_empty_node(int32_t p) {
  set_sequence_read_cursor(p + 1);
  tree_state.value_register = -1;
  write_sequence_value();
  // Needed because analyse_top() does not pass the node's records itself; without this step the
  // next input node would take the same number and overwrite them.
  run.forest.base_tops[0] += run.step.attribute_count + 1;
}

// Step A: the top part under an input node of its own.
Next analyse_top() {
  AnalysisReadState& in = analysis_read;
  AnalysisDriverState& d = analysis_driver;
  PendingPart& part = in.pending_parts[in.top];
  const int32_t n = run.forest.base_tops[0];
  tree_state.value_register = n;
  write_sequence_value();
  // The node's place in the sequence, and the point to return to: putting the cursor back to p
  // gives the node up, while p + 1 keeps it and gives up what was written after it.
  const int32_t p = tree_state.position_register;
  write_node_records(n);
  // The runner's sequence starts behind the input node; finish() sets it back to 1 for the whole
  // tree.
  run.forest.sequence_table[0].first = p + 1;
  d.auxiliary_length = part.auxiliary_length;
  analysis_context.auxiliary_text = d.auxiliary_text;
  analysis_context.auxiliary_length = d.auxiliary_length;
  analysis_context.pieces_at_start = d.pieces_at_start;
  for (;;) {
    // The runner gets copies because it answers through them. The part itself changes only in the
    // cases below that accept the returned length.
    int16_t start = part.start;
    int16_t length = part.length;
    const int result = rules_runner()(&start, &length, &run.forest, run.buffers.output_text,
                                      d.end_chain_position, 0);
    switch (result) {
      case 1:
      case -1:
        return consume_top();
      // The rules split the part, and the returned length N is the size of the piece at the end
      // where pieces are taken. For 30 bytes from offset 0 and N = 12, pieces at the end give a
      // front of 18 bytes and a rest of 12 at offset 18; pieces at the start give a front of 12
      // and a rest of 18 at offset 12. The front goes on top, so the parts are analysed in text
      // order, and it alone keeps the auxiliary text. An N of 0 or of the whole part would repeat
      // the same analysis.
      case -2: {
        const int16_t N = length;
        if (N <= 0 || N >= part.length) {
          keep_empty_node(p);
          return consume_top();
        }
        // With no free entry left the split cannot be stored, and the whole step fails.
        if (in.top >= kPendingParts - 1) return Next::kFailed;
        const PendingPart whole = part;
        PendingPart& front = in.pending_parts[in.top + 1];
        if (d.pieces_at_start == 0) {
          front = {whole.start, static_cast<int16_t>(whole.length - N), whole.auxiliary_length};
          part = {static_cast<int16_t>(whole.start + whole.length - N), N, 0};
        } else {
          front = {whole.start, N, whole.auxiliary_length};
          part = {static_cast<int16_t>(whole.start + N), static_cast<int16_t>(whole.length - N), 0};
        }
        in.top += 1;
        // The node for the unsplit part is given up; each of the two parts gets its own.
        set_sequence_read_cursor(p);
        return Next::kAnalyse;
      }
      // The same text is to be tried again under a new node. Entry 0 goes back to reading, because
      // its end was found under the earlier delimiter settings and read_segment() looks at the
      // declaration when it is entered.
      case -5:
        set_sequence_read_cursor(p);
        if (in.top > 0) return Next::kAnalyse;  // a pending part: analysed again
        rescan_for_delimiters(part);
        return Next::kRead;
      // The part is shortened and analysed again under the same node, so the cursor goes to p + 1.
      // The new length must be smaller than the old one, which bounds the number of repeats.
      case -6:
        if (length <= 0 || length >= part.length) {
          keep_empty_node(p);
          return consume_top();
        }
        part.length = length;
        set_sequence_read_cursor(p + 1);
        continue;
      // The node is given up, but consume_top() still counts the text in the input position.
      default:  // -4, and anything the rules do not give: the part is dropped
        set_sequence_read_cursor(p);
        return consume_top();
    }
  }
}

void close_input() {
  if (analysis_read.fd >= 0) ::close(analysis_read.fd);
  // Marks the descriptor as closed, so a second call, as from reset_analysis_driver(), does not
  // close a number that may have been reused.
  analysis_read.fd = -1;
}

// Step F: the root's closer ends tree 1.
int finish() {
  // After a read error the tree is still closed in the normal way with all that was read; the
  // error shows in the message and the return value.
  const bool failed = analysis_read.read_failed;
  close_input();
  tree_state.value_register = -1;
  write_sequence_value();
  run.forest.sequence_table[0].last = tree_state.position_register;
  run.forest.sequence_table[0].first = 1;
  free_matcher_store_pages();
  if (failed) {
    print_message(MSG_INPUT_FILE);
    return ANALYSIS_STEP_INPUT_ERROR;
  }
  return ANALYSIS_STEP_DONE;
}

// The input path as a file-system path: its bytes before the terminator.
bool input_file_path(char* dst, int32_t capacity) {
  const InputPath& in = run.input;
  const int32_t bytes = static_cast<int32_t>(in.input_path_len) * tables.message_char_width;
  int32_t length = 0;
  // Three limits apply: the stated length in bytes, the size of the field and the first zero byte.
  // A stated length of 10 with a character width of 2 allows up to 20 bytes.
  while (length < bytes && length < static_cast<int32_t>(sizeof in.input_path) &&
         in.input_path[length] != '\0')
    ++length;
  // An empty path, or one without room for the terminator, is refused rather than cut; the caller
  // then reports it like a file that does not open.
  if (length == 0 || length >= capacity) return false;
  std::memcpy(dst, in.input_path, static_cast<size_t>(length));
  dst[length] = '\0';
  return true;
}

// The chain position is the next field of the last sorted set, or 0 when the rules have no such
// entry.
int16_t end_chain_of(const UnitInfo& info) {
  const SortedSetEntry* last = rules_units.analysis.sorted_sets.at(info.last_index[RULES_SORTED_SETS]);
  return last != nullptr ? last->next : 0;
}

}  // namespace

bool is_segment_break(const char* p, const char* previous) {
  // The position k in the break list also selects the list of characters after which this break
  // does not count: the third break character has k = 2 and uses keyword KW_NO_BREAK_AFTER + 2.
  const int32_t k = char_index_in(p, keyword_text(KW_BREAK_CHARACTERS),
                                  keyword_length(KW_BREAK_CHARACTERS));
  if (k < 0) return false;
  if (previous == nullptr) return true;
  // After a break character that was kept as text, a following one does not end the segment
  // either.
  if (in_keyword(previous, KW_BREAK_CHARACTERS)) return false;
  // Break characters past what the keyword table holds have no list.
  return !in_keyword(previous, static_cast<int16_t>(KW_NO_BREAK_AFTER + k));
}

void prepare_segment_breaks() {
  SegmentBreakTable& t = break_table;
  t = SegmentBreakTable{};
  if (width() != 1) return;
  for (int16_t& k : t.break_index) k = -1;
  const char* breaks = keyword_text(KW_BREAK_CHARACTERS);
  const int32_t count = keyword_length(KW_BREAK_CHARACTERS);
  for (int32_t k = 0; k < count; ++k) {
    const auto c = static_cast<uint8_t>(breaks[k]);
    if (t.break_index[c] >= 0) continue;  // a later repeat is never the first
    t.break_index[c] = static_cast<int16_t>(k);
    const int kw = KW_NO_BREAK_AFTER + k;
    const char* after = keyword_text(kw);
    for (int32_t i = 0; i < keyword_length(kw); ++i) {
      const auto b = static_cast<uint8_t>(after[i]);
      t.no_break_after[c][b >> 6] |= uint64_t{1} << (b & 63);
    }
  }
  t.ready = true;
}

void forget_segment_breaks() { break_table = SegmentBreakTable{}; }

bool is_segment_break_by_table(const char* p, const char* previous) {
  return breaks_segment(p, previous);
}

bool match_open_delimiter(const char* p, int32_t available, const char* previous) {
  return match_delimiter(p, available, previous, analysis_delimiters.opening_delimiter,
                         analysis_delimiters.opening_length);
}

bool match_close_delimiter(const char* p, int32_t available, const char* previous) {
  return match_delimiter(p, available, previous, analysis_delimiters.closing_delimiter,
                         analysis_delimiters.closing_length);
}

int analyse_input(int fd) {
  AnalysisReadState& in = analysis_read;
  in = AnalysisReadState{};
  in.fd = fd;
  if (analysis_driver.breaks_by_keyword != 0) {
    forget_segment_breaks();
  } else {
    prepare_segment_breaks();
  }
  input_position.input_byte_offset = 0;
  input_position.input_char_position = 0;
  // The root.
  run.forest.sequence_table[0].first = 1;
  select_sequence(0, 1);
  const int32_t root = run.forest.base_tops[0];
  tree_state.value_register = root;
  write_sequence_value();
  write_node_records(root);
  run.forest.base_tops[0] = root + run.step.attribute_count + 1;
  analysis_driver.auxiliary_length = 0;

  read_block(kInputBlockBytes);
  if (in.valid == kInputBlockBytes) read_block(kInputBlockBytes);
  Next next = in.valid == 0 ? Next::kFinish : Next::kBetween;
  for (;;) {
    switch (next) {
      case Next::kBetween:
        next = between_segments();
        break;
      case Next::kRead:
        read_segment();
        next = Next::kAnalyse;
        break;
      case Next::kAnalyse:
        next = analyse_top();
        break;
      case Next::kFinish:
        return finish();
      case Next::kFailed:
        close_input();
        free_matcher_store_pages();
        return ANALYSIS_STEP_FAILED;
    }
  }
}

int run_analysis_step(const char* rules_name, int16_t rules_name_length,
                      const char* text_dictionary_name, int16_t text_dictionary_name_length,
                      const char* analysis_dictionary_name,
                      int16_t analysis_dictionary_name_length, int16_t step, uint8_t listing,
                      uint8_t trace) {
  UnitInfo rules_info, text_info, dictionary_info;
  int16_t rules_status = 0, text_status = 0, dictionary_status = 0;
  load_analysis_rules(rules_name, rules_name_length, step, &rules_status, &rules_info);
  if (rules_status < 1) {
    list_labelled_text(TEXT_GROUP_ANALYSIS_UNITS, LABEL_ANALYSIS_RULES_MISSING, rules_name,
                       rules_name_length);
  }
  load_text_dictionary(text_dictionary_name, text_dictionary_name_length, step, &text_status,
                       &text_info);
  if (text_status < 1) {
    list_labelled_text(TEXT_GROUP_ANALYSIS_UNITS, LABEL_TEXT_DICTIONARY_MISSING,
                       text_dictionary_name, text_dictionary_name_length);
  }
  load_analysis_dictionary(analysis_dictionary_name, analysis_dictionary_name_length, step,
                           &dictionary_status, &dictionary_info);
  const bool dictionary_ok =
      dictionary_status >= 1 || (analysis_dictionary_name_length <= 0 && dictionary_status >= 0);
  if (!dictionary_ok) {
    list_labelled_text(TEXT_GROUP_ANALYSIS_UNITS, LABEL_ANALYSIS_DICTIONARY_MISSING,
                       analysis_dictionary_name, analysis_dictionary_name_length);
  }
  if (rules_status < 1 || text_status < 1 || !dictionary_ok) return ANALYSIS_STEP_FAILED;

  AnalysisDriverState& d = analysis_driver;
  analysis_delimiters.delimiters_declared = 0;
  d.inside_delimiters = 0;
  d.pieces_at_start = (text_info.direction_word & 0xFF) != 0 ? 1 : 0;
  set_analysis_trace(step, static_cast<int16_t>(rules_info.last_index[RULES_RULE_NAMES]), listing,
                     static_cast<uint8_t>(listing != 0 && trace != 0));
  d.end_chain_position = end_chain_of(rules_info);
  analysis_engine.first_segment_done = 0;

  char path[4096];
  const int fd = input_file_path(path, sizeof path) ? ::open(path, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) {
    print_message(MSG_INPUT_FILE);
    return ANALYSIS_STEP_INPUT_ERROR;
  }
  if (init_matcher_store() != 1) {
    ::close(fd);
    return ANALYSIS_STEP_FAILED;
  }
  prepare_text_matcher_index();
  // The record files that the rules read and append during the step hold
  // records of the step being analysed: they are tagged and checked with it.
  const int16_t outer_target = run.target_step;
  run.target_step = step;
  const int result = analyse_input(fd);
  run.target_step = outer_target;
  return result;
}

void load_reanalysis_units(const char names[3][256], const int16_t lengths[3], int16_t step,
                           const uint8_t flags[2]) {
  AnalysisDriverState& d = analysis_driver;
  d.reanalysis_loaded = 0;
  d.auxiliary_length = 0;
  if (lengths[0] <= 0) return;
  UnitInfo rules_info, text_info, dictionary_info;
  int16_t status = 0;
  load_analysis_rules(names[0], lengths[0], step, &status, &rules_info);
  if (status < 1) {
    list_labelled_text(TEXT_GROUP_ANALYSIS_UNITS, LABEL_ANALYSIS_RULES_MISSING, names[0],
                       lengths[0]);
    print_message(MSG_UNIT_MISSING);
    return;
  }
  load_text_dictionary(names[1], lengths[1], step, &status, &text_info);
  const bool text_ok = status >= 1;
  if (!text_ok) {
    list_labelled_text(TEXT_GROUP_ANALYSIS_UNITS, LABEL_TEXT_DICTIONARY_MISSING, names[1],
                       lengths[1]);
    print_message(MSG_UNIT_MISSING);
  } else {
    d.pieces_at_start = (text_info.direction_word & 0xFF) != 0 ? 1 : 0;
  }
  if (lengths[2] > 0) {
    load_analysis_dictionary(names[2], lengths[2], step, &status, &dictionary_info);
    if (status < 1) {
      list_labelled_text(TEXT_GROUP_ANALYSIS_UNITS, LABEL_ANALYSIS_DICTIONARY_MISSING, names[2],
                         lengths[2]);
      print_message(MSG_UNIT_MISSING);
      return;
    }
  }
  if (!text_ok) return;
  set_analysis_trace(step, static_cast<int16_t>(rules_info.last_index[RULES_RULE_NAMES]),
                     flags[0], static_cast<uint8_t>(flags[0] != 0 && flags[1] != 0));
  d.end_chain_position = end_chain_of(rules_info);
  if (init_matcher_store() != 1) return;
  prepare_text_matcher_index();
  d.reanalysis_loaded = 1;
}

void release_reanalysis_units() {
  // Makes a second call, or a call after a failed load, do nothing.
  if (analysis_driver.reanalysis_loaded == 0) return;
  free_matcher_store_pages();
  analysis_driver.reanalysis_loaded = 0;
}

namespace {

// Tree t as the caller's node without analyses: its closer at the tree's
// first position, which is also the tree's last.
void close_empty_tree(ForestHeader* forest, int16_t t) {
  // The cursor goes back to the first position, so the closer replaces whatever an unsuccessful
  // analysis left there.
  set_sequence_read_cursor(forest->sequence_table[t].first);
  tree_state.value_register = -1;
  write_sequence_value();
  forest->sequence_table[t].last = tree_state.position_register;
}

}  // namespace

void reanalyse_node_text(int32_t node, int16_t attribute, ForestHeader* forest,
                         int16_t t) {
  if (t < 0 || t >= kMaxTrees) return;
  AnalysisDriverState& d = analysis_driver;
  if (d.reanalysis_loaded == 0) {
    close_empty_tree(forest, t);
    return;
  }
  int length = 0;
  read_node_attr_text(node, attribute, &length, run.buffers.output_text);
  // Offsets and lengths are passed to the runner as int16_t, so a longer text is analysed up to
  // this length.
  if (length > 32767) length = 32767;
  const int32_t node_records = run.step.attribute_count + 1;
  // Steps back over one node's records, so that the runner finds base_tops[0] at the node itself,
  // as it does in analyse_top(). A successful run returns without undoing this; the unsuccessful
  // way out adds the records again.
  forest->base_tops[0] -= node_records;
  analysis_context.auxiliary_text = d.auxiliary_text;
  analysis_context.auxiliary_length = 0;
  analysis_context.pieces_at_start = d.pieces_at_start;
  int16_t start = 0;
  int16_t remaining = static_cast<int16_t>(length);
  for (;;) {
    int16_t s = start;
    int16_t l = remaining;
    const int result =
        rules_runner()(&s, &l, forest, run.buffers.output_text, d.end_chain_position, t);
    if (result == 1 || result == -1) return;
    bool again = false;
    // Unlike the file path, a split keeps no second part: the piece of l bytes is dropped and the
    // rest is tried. For 30 bytes and l = 12, pieces at the start leave bytes 12 to 29, otherwise
    // bytes 0 to 17. Each accepted retry is shorter than the one before, so the loop ends.
    if (result == -2 && l > 0 && l < remaining) {
      if (d.pieces_at_start != 0) start = static_cast<int16_t>(start + l);
      remaining = static_cast<int16_t>(remaining - l);
      again = true;
    } else if (result == -6 && l > 0 && l < remaining) {
      remaining = l;
      again = true;
    }
    if (!again) break;
    // The retry writes from the tree's first position again, over what the last attempt put there.
    set_sequence_read_cursor(forest->sequence_table[t].first);
  }
  forest->base_tops[0] += node_records;
  close_empty_tree(forest, t);
}

void reset_analysis_driver() {
  close_input();
  analysis_read = AnalysisReadState{};
  analysis_driver = AnalysisDriverState{};
  forget_segment_breaks();
}

}  // namespace korv
