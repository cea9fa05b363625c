// The edit records of analysis rules: text edits of the window in each
// encoding, substring operands, delimiter declarations and file requests.
#include "engines/analysis/edits.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "engines/analysis/analysis_variables.h"
#include "engines/analysis/matcher_store.h"
#include "forest/dump_fixture.h"
#include "forest/record_files.h"
#include "interpreter/text_positions.h"
#include "runtime/app_file.h"
#include "runtime/dictionary.h"
#include "runtime/run_state.h"
#include "runtime/template_table.h"
#include "support/record_builder.h"
#include "units/rules_units.h"

namespace korv {
namespace {

using namespace std::string_literals;

// Serves as a template column in two places: as the column word of substring operands that read a
// template row, and as the column of the file requests at the end.
constexpr int16_t kTextAttribute = 3;  // the standard steps' TEXT cell (48 bytes)
constexpr int16_t kSegmentVariable = 0;  // analysis_variable_table[0]: the texts of area 7

// Keeps printable ASCII and writes any other byte as \x and two hex digits, so failed comparisons
// of UTF-8 and UTF-16 windows stay readable: the bytes 61 00 come out as a\x00. The loop variable
// is unsigned because a negative char shifted right by 4 would index before the hex table.
std::string shown(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The edit table and string constants of a rules unit, installed as the
// current analysis rules unit's tables.
struct EditUnit {
  // install() hands out pointers into these two vectors, so a unit must take its last constant and
  // edit before install() and must stay alive while the edits run.
  std::vector<AnalysisEditRecord> edits;
  std::vector<StringConstantRow> rows;

  // Appends a string constant (a length row, 14 bytes a row); its
  // (segment, index).
  std::pair<int16_t, int16_t> constant(const std::string& text) {
    const size_t first = rows.size();
    // Rounds up to whole rows: 14 bytes take (14 + 13) / 14 = 1 row, 15 bytes take 2 and 600 bytes
    // take 43. An empty text still takes one row, because its zero length has to be stored
    // somewhere.
    const size_t count = text.empty() ? 1 : (text.size() + 13) / 14;
    for (size_t r = 0; r < count; ++r) {
      StringConstantRow row{};
      // Only the first row carries the length, low byte first: 600 is stored as 0x58, 0x02. In the
      // rows that follow, these two bytes stay zero and the text continues at byte 2.
      if (r == 0) {
        row.bytes[0] = static_cast<uint8_t>(text.size() & 0xff);
        row.bytes[1] = static_cast<uint8_t>(text.size() >> 8);
      }
      for (size_t i = 0; i < 14 && r * 14 + i < text.size(); ++i) {
        row.bytes[2 + i] = static_cast<uint8_t>(text[r * 14 + i]);
      }
      rows.push_back(row);
    }
    // A row number is split at 32768 so that both halves fit an int16_t: row 40000 would be
    // segment 1, index 7232.
    return {static_cast<int16_t>(first / 32768), static_cast<int16_t>(first % 32768)};
  }

  // The returned position is the edit number that apply_analysis_edit takes.
  int16_t add(const AnalysisEditRecord& e) {
    edits.push_back(e);
    return static_cast<int16_t>(edits.size() - 1);
  }

  void install() {
    // Starts from an empty view, so nothing of a previously installed unit stays visible beside
    // the new tables.
    rules_units.analysis = AnalysisRulesView{};
    rules_units.analysis.loaded = true;
    rules_units.analysis.edits = {edits.data(), static_cast<int32_t>(edits.size())};
    rules_units.analysis.string_rows = {rows.data(), static_cast<int32_t>(rows.size())};
  }
};

// Sets an operand's start words to a string constant.
void use_constant(SubstringOperand* op, std::pair<int16_t, int16_t> c) {
  // Writes only the two start words. The operand's length word is left alone, which lets a test
  // keep a character count there beside a constant.
  op->start = c.first;
  op->start_aux = c.second;
}

// Width and the unicode flag are needed together: fixed 1 and UTF-8 share width 1, and fixed 2 and
// UTF-16 share width 2. The name only labels failure messages.
struct Encoding {
  const char* name;
  int16_t width;
  int16_t unicode;
};
constexpr Encoding kFixed1{"fixed 1", 1, 0};
constexpr Encoding kFixed2{"fixed 2", 2, 0};
constexpr Encoding kUtf8{"UTF-8", 1, 1};
constexpr Encoding kUtf16{"UTF-16", 2, 1};

// UTF-16 units of ASCII letters; "\x3d\xd8\x00\xde" is one surrogate pair.
std::string u16(const std::string& ascii) {
  // Each letter becomes its own byte followed by a zero byte, the little-endian form: "ab" gives
  // 61 00 62 00.
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}
// The s suffix keeps the zero byte inside the literal; built from a plain char pointer the string
// would end after two bytes. It must stay above kCharCases, whose initializer concatenates it,
// since globals of one source file are initialized in order of definition.
const std::string kPair = "\x3d\xd8\x00\xde"s;

// Runs each test on a freshly loaded standard application with step 1 made current, work buffers
// owned by the fixture and cleared analysis stores. The run state is global, so the values changed
// here are kept in saved_ and put back afterwards.
class AnalysisEditsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_record_files();
    // Taken before the load and the assertions: when an ASSERT ends SetUp early, TearDown still
    // runs and needs valid values to restore.
    saved_ = {run.step, run.target_step, run.current_step, run.exit_code, run.buffers};
    ASSERT_TRUE(env_.load(fixture::standard_application(env_.dir(), &paths_)));
    for (const std::string* p : {&paths_.records_in, &paths_.records_out, &paths_.text_in,
                                 &paths_.text_out}) {
      // substr drops the directory and the separator after it, leaving the name relative to the
      // environment's directory.
      env_.scratch(p->substr(env_.dir().size() + 1));
    }
    const StepDescriptor* s = dictionary.step_table.at(1);
    ASSERT_NE(s, nullptr);
    // Copies the step's template layout into the run state, so that template row 1 in the operands
    // and file requests below means a row of step 1.
    run.step.attribute_count = s->attribute_count;
    run.step.template_cell_base = s->template_cell_base;
    run.step.template_set_base = s->template_set_base;
    run.step.template_chunk_base = s->template_chunk_base;
    run.current_step = 1;
    run.target_step = 1;
    // Room for the widest encoding of the tests.
    const size_t triple = 3 * static_cast<size_t>(tables.max_text_length) * 2;
    word_buffer_.assign(triple, '\0');
    str_heap_.assign(triple, '\0');
    aux_text_.assign(triple / 3, '\0');
    // These are raw pointers into the vectors, so a test that resizes a vector has to set the
    // matching pointer again.
    run.buffers.word_buffer = word_buffer_.data();
    run.buffers.vm_str_heap = str_heap_.data();
    run.buffers.aux_text_buffer = aux_text_.data();
    // The stores are global and may hold what an earlier test left, so they are cleared before the
    // matcher store is set up anew.
    reset_matcher_store();
    reset_analysis_variables();
    reset_analysis_delimiters();
    ASSERT_EQ(init_matcher_store(), 1);
    // Tests that never call use() therefore run at one byte a character, not in whatever encoding
    // the test before them chose.
    use(kFixed1);
  }
  void TearDown() override {
    reset_matcher_store();
    reset_analysis_variables();
    reset_analysis_delimiters();
    reset_record_files();
    // The view points into an EditUnit that is about to be destroyed, or already was if a test
    // kept the unit in a loop, so it is dropped here.
    rules_units.analysis = AnalysisRulesView{};
    run.step = saved_.step;
    run.target_step = saved_.target_step;
    run.current_step = saved_.current_step;
    run.exit_code = saved_.exit_code;
    // Only the three buffer pointers that SetUp redirected are put back; the vectors behind the
    // current ones die with the fixture.
    run.buffers.word_buffer = saved_.buffers.word_buffer;
    run.buffers.vm_str_heap = saved_.buffers.vm_str_heap;
    run.buffers.aux_text_buffer = saved_.buffers.aux_text_buffer;
  }

  // Changes how later calls count characters. Bytes already in the window or the segment are not
  // converted, so a test supplies them in the matching form.
  static void use(const Encoding& e) {
    tables.char_width = e.width;
    tables.text_is_unicode = e.unicode;
  }

  // The window: `text` with the remaining text its first r bytes (pieces at
  // the end) or its last r bytes (pieces at the start); no edit yet.
  static void set_window(const std::string& text, int r, bool pieces_at_start,
                         int16_t first_edit = -1) {
    std::memcpy(matcher.window, text.data(), text.size());
    MatcherState& st = matcher.state;
    // For "abcd+xy" with r = 4 this gives a window of 7, a remaining text of 4 and a split length
    // of 3 for the pieces. With pieces at the start, "ab+cd" and r = 2 put the remaining text at
    // [3, 5).
    st.window_length = static_cast<int16_t>(text.size());
    st.remaining_length = static_cast<int16_t>(r);
    st.split_length = static_cast<int16_t>(text.size() - static_cast<size_t>(r));
    // -1 stands for a window that no edit has changed; another value lets a test start as if an
    // earlier edit had already been applied there.
    st.first_edit_position = first_edit;
    analysis_context.pieces_at_start = pieces_at_start ? 1 : 0;
  }
  static std::string window() {
    return std::string(matcher.window, static_cast<size_t>(matcher.state.window_length));
  }

  // The segment text, read by operands of analysis variable 0, column 0.
  static void set_segment(const std::string& text) {
    // The bytes go into the matcher store and the length into the analysis context. Both have to
    // be set together, or an operand would read the new text at the old length.
    write_matcher_store_bytes(kSegmentTextOffset, static_cast<int32_t>(text.size()), text.data());
    analysis_context.segment_length = static_cast<int16_t>(text.size());
  }

  static std::string template_text(int16_t row, int16_t column) {
    // 64 bytes hold a full TEXT cell of 48.
    char text[64];
    int length = 0;
    read_template_string(row, column, &length, text, sizeof text);
    return std::string(text, static_cast<size_t>(length));
  }

  // A test's own unit. Tests that need a separate edit table for each case copy it, which keeps
  // the (segment, index) of constants already added valid in the copy.
  EditUnit unit_;
  dump_test::LoadedApplication env_;
  fixture::StandardPaths paths_;
  std::vector<char> word_buffer_, str_heap_, aux_text_;
  struct {
    StepValues step;
    int16_t target_step, current_step;
    int32_t exit_code;
    WorkBuffers buffers;
  } saved_;
};

// ---- Text edits at width 1 ---------------------------------------------------------

struct TextEditCase {
  // Doubles as the generated test name, so it must be unique and made of letters and digits only.
  const char* name;
  std::string window;
  int remaining;
  bool pieces_at_start;
  uint16_t flags;
  int16_t start_count;
  int16_t length;  // operand B's length word: the characters of a counted range
  std::string start_pattern, end_pattern, match, replacement;
  std::string want;  // the window after the edit (the same: skipped)
  int want_remaining;
  // -1 for a skipped edit. This tells a skip apart from an edit that happens to leave the same
  // bytes.
  int want_first_edit;
};

constexpr uint16_t S = AE_START_PATTERN, EP = AE_END_PATTERN, LC = AE_LENGTH_COUNT,
                   TE = AE_TO_END, FE = AE_FROM_END;

// A forward range starts at the found pattern or count, a backward one (FE) ends there, and TE
// then means back to the start of the remaining text: in FromEndAtWindowEnd, one character back
// from 5 gives 4, the range [3, 4) is "c", and "ab+cd" becomes "ab+XYd". An end pattern belongs to
// the range: in EndPatternForward "d" stands at 3, so [1, 4) is replaced. With neither a count, an
// end pattern nor TE, the match text must stand at the range and gives its length.
const TextEditCase kTextEdits[] = {
    // Replacing 3 bytes by 5 moves the pieces after the remaining text right by 2.
    {"GrowMovesTheRest", "abcd+xy", 4, false, LC, 1, 3, "", "", "", "VWXYZ", "aVWXYZ+xy", 6, 1},
    {"ShrinkMovesTheRest", "abcd+xy", 4, false, LC, 0, 3, "", "", "", "Q", "Qd+xy", 2, 0},
    {"DeleteRange", "abcdef", 6, false, LC, 1, 2, "", "", "", "", "adef", 4, 1},
    {"InsertAtCountedStart", "abc", 3, false, LC, 3, 0, "", "", "", "Z", "abcZ", 4, 3},
    {"StartPastEndSkips", "abcdef", 6, false, TE, 7, 0, "", "", "", "Y", "abcdef", 6, -1},
    {"ToEndForward", "abcdef", 6, false, TE, 2, 0, "", "", "", "X", "abX", 3, 2},
    // Three one-byte characters, pieces at the end: S = 1, the range [0, 1).
    {"FromEndCountToEnd", "abc", 3, false, FE | TE, 2, 0, "", "", "", "X", "Xbc", 3, 0},
    {"FromEndCountBackward", "abcdef", 6, false, FE | LC, 0, 2, "", "", "", "Y", "abcdY", 5, 4},
    {"FromEndCountTooFewSkips", "abcdef", 6, false, FE | LC, 0, 7, "", "", "", "Y", "abcdef", 6,
     -1},
    {"FromEndStartCountTooFewSkips", "abc", 3, false, FE | TE, 4, 0, "", "", "", "Y", "abc", 3,
     -1},
    {"StartPatternForward", "abcabc", 6, false, S | LC, 0, 1, "ca", "", "", "X", "abXabc", 6, 2},
    {"StartPatternMissingSkips", "abcabc", 6, false, S | LC, 0, 1, "cb", "", "", "X", "abcabc", 6,
     -1},
    {"StartPatternBackward", "abab", 4, false, FE | S | TE, 0, 0, "ab", "", "", "X", "Xab", 3, 0},
    // The pattern "a+" stands across the end of the remaining text "xxa".
    {"BackwardPatternStaysInsideRemaining", "xxa+b", 3, false, FE | S | TE, 0, 0, "a+", "", "",
     "Y", "xxa+b", 3, -1},
    {"ForwardPatternStaysInsideRemaining", "xxa+b", 3, false, S | TE, 0, 0, "a+", "", "", "Y",
     "xxa+b", 3, -1},
    // Pieces at the start: the remaining text "ab" is [3, 5); the same
    // bytes in the piece before it are not the remaining text.
    {"PatternSearchedInRemainingAtWindowEnd", "ab+ab", 2, true, S | LC, 0, 1, "ab", "", "", "X",
     "ab+Xb", 2, 3},
    {"CountFromRemainingAtWindowEnd", "ab+cd", 2, true, LC, 1, 1, "", "", "", "X", "ab+cX", 2, 4},
    {"FromEndAtWindowEnd", "ab+cd", 2, true, FE | TE, 1, 0, "", "", "", "XY", "ab+XYd", 3, 3},
    {"EmptyStartPatternAtOnce", "p+abc", 3, true, S | LC, 0, 1, "", "", "", "X", "p+Xbc", 3, 2},
    {"EmptyStartPatternFromEnd", "abc", 3, false, FE | S | LC, 0, 1, "", "", "", "X", "abX", 3,
     2},
    {"EndPatternForward", "abcdef", 6, false, EP, 1, 0, "", "d", "", "X", "aXef", 4, 1},
    {"EndPatternMissingSkips", "abcdef", 6, false, EP, 1, 0, "", "q", "", "X", "abcdef", 6, -1},
    {"EndPatternNotInPieces", "abc+d", 3, false, EP, 0, 0, "", "+", "", "X", "abc+d", 3, -1},
    {"EndPatternBackward", "abcdef", 6, false, FE | EP, 1, 0, "", "b", "", "X", "aXf", 3, 1},
    {"ConstantMatches", "abcdef", 6, false, 0, 1, 0, "", "", "bc", "Y", "aYdef", 5, 1},
    {"ConstantDiffersSkips", "abcdef", 6, false, 0, 1, 0, "", "", "bd", "Y", "abcdef", 6, -1},
    {"ConstantPastRemainingSkips", "ab+c", 2, false, 0, 1, 0, "", "", "b+", "Y", "ab+c", 2, -1},
    {"ConstantBackward", "abcdef", 6, false, FE, 0, 0, "", "", "ef", "Y", "abcdY", 5, 4},
    {"ConstantBeforeStartSkips", "ab", 2, false, FE, 0, 0, "", "", "xab", "Y", "ab", 2, -1},
    {"ForwardCountPastRemainingSkips", "ab+c", 2, false, LC, 1, 2, "", "", "", "Y", "ab+c", 2,
     -1},
    // With no remaining text the reference point is its start.
    {"FromEndOnEmptyRemaining", "+ab", 0, false, FE | TE, 0, 0, "", "", "", "Z", "Z+ab", 1, 0},
};

// googletest finds this overload by argument-dependent lookup and uses it to describe the
// parameter, in place of a dump of the struct's bytes.
void PrintTo(const TextEditCase& c, std::ostream* os) {
  *os << c.name << ": '" << shown(c.window) << "' R " << c.remaining << " flags " << c.flags;
}

class TextEditTest : public AnalysisEditsTest,
                     public ::testing::WithParamInterface<TextEditCase> {};

TEST_P(TextEditTest, EditsTheWindow) {
  const TextEditCase& c = GetParam();
  AnalysisEditRecord e;
  e.flags = c.flags;
  e.start_count = c.start_count;
  // The length word holds the counted range while the same operand's start words name the match
  // constant set below; use_constant does not touch the length, so the two do not collide.
  e.match.length = c.length;
  // All four strings are stored even when empty. An empty one gets its own row with length 0, so
  // the record's words refer to a real constant in any case.
  const auto sp = unit_.constant(c.start_pattern);
  e.start_pattern_segment = sp.first;
  e.start_pattern_index = sp.second;
  const auto ep = unit_.constant(c.end_pattern);
  e.end_pattern_segment = ep.first;
  e.end_pattern_index = ep.second;
  use_constant(&e.match, unit_.constant(c.match));
  use_constant(&e.replacement, unit_.constant(c.replacement));
  const int16_t n = unit_.add(e);
  unit_.install();
  set_window(c.window, c.remaining, c.pieces_at_start);

  // A skipped edit returns the same code as an applied one, so only the window and the two state
  // words below show which of them happened.
  EXPECT_EQ(apply_analysis_edit(n, 0), ANALYSIS_EDIT_CONTINUE);
  EXPECT_EQ(shown(window()), shown(c.want));
  EXPECT_EQ(matcher.state.remaining_length, c.want_remaining);
  EXPECT_EQ(matcher.state.first_edit_position, c.want_first_edit);
}

INSTANTIATE_TEST_SUITE_P(Width1, TextEditTest, ::testing::ValuesIn(kTextEdits),
                         [](const auto& info) { return std::string(info.param.name); });

// first_edit_position is the lowest window position that any edit changed:
// a later edit further right leaves it, one further left lowers it.
TEST_F(AnalysisEditsTest, FirstEditPositionIsTheLowestRangeStart) {
  const auto x = unit_.constant("X");
  // Builds an edit that replaces the one character at start by "X". The window keeps its length of
  // 6, so the positions of the next edits in a case do not shift.
  auto at = [&](int16_t start) {
    AnalysisEditRecord e;
    e.flags = LC;
    e.start_count = start;
    e.match.length = 1;
    use_constant(&e.replacement, x);
    return unit_.add(e);
  };
  const int16_t at3 = at(3), at1 = at(1), at4 = at(4);
  unit_.install();
  const struct {
    // The first edit position the window begins with. With 2, an edit at 4 must leave it at 2 and
    // an edit at 1 must lower it to 1.
    int16_t before;
    std::vector<int16_t> edits;
    int16_t want;
  } cases[] = {
      {-1, {at3}, 3}, {-1, {at3, at1}, 1}, {-1, {at1, at4}, 1}, {2, {at4}, 2}, {2, {at1}, 1},
  };
  for (const auto& c : cases) {
    set_window("abcdef", 6, false, c.before);
    for (int16_t edit : c.edits) apply_analysis_edit(edit, 0);
    EXPECT_EQ(matcher.state.first_edit_position, c.want) << "from " << c.before;
  }
}

// A rule's edits run one after the other: a skipped edit leaves the window
// as it was for the next.
TEST_F(AnalysisEditsTest, SkippedEditLeavesTheWindowToTheNext) {
  // Looks for "q", which "word" does not contain, so its replacement "LOST" must not appear.
  AnalysisEditRecord missing;
  missing.flags = S | TE;
  const auto q = unit_.constant("q");
  missing.start_pattern_segment = q.first;
  missing.start_pattern_index = q.second;
  use_constant(&missing.replacement, unit_.constant("LOST"));
  AnalysisEditRecord tail;
  // Counts one character back from the end and replaces it: the "d" of "word" becomes "s".
  tail.flags = FE | LC;
  tail.match.length = 1;
  use_constant(&tail.replacement, unit_.constant("s"));
  const int16_t a = unit_.add(missing), b = unit_.add(tail);
  unit_.install();
  set_window("word", 4, false);
  EXPECT_EQ(apply_analysis_edit(a, 0), ANALYSIS_EDIT_CONTINUE);
  EXPECT_EQ(apply_analysis_edit(b, 0), ANALYSIS_EDIT_CONTINUE);
  EXPECT_EQ(window(), "wors");
}

TEST_F(AnalysisEditsTest, EditsOutsideTheTableDoNothing) {
  // Installs a unit without edits, so that even edit 0 lies outside the table, along with a
  // negative number and one well past the end.
  unit_.install();
  set_window("abc", 3, false);
  for (int16_t edit : {int16_t{-1}, int16_t{0}, int16_t{5}}) {
    EXPECT_EQ(apply_analysis_edit(edit, 0), ANALYSIS_EDIT_CONTINUE);
  }
  EXPECT_EQ(window(), "abc");
  EXPECT_EQ(matcher.state.first_edit_position, -1);
}

// The window's room does not depend on the application's longest text: a
// window of 3 bytes grows past 3 x max_text_length characters (here 12
// bytes); one that would pass a 16-bit length keeps its text.
TEST_F(AnalysisEditsTest, WindowGrowsUpToA16BitLength) {
  // In both cases the edit replaces the first byte. 3 + 12 - 1 = 14 bytes fit, while 32200 + 600 -
  // 1 = 32799 do not.
  const struct {
    int32_t max_text_length;
    std::string replacement;
    bool fits;
  } cases[] = {
      {4, std::string(12, 'R'), true},        // 3 + 12 - 1 bytes
      {16384, std::string(600, 'R'), false},  // 32 200 + 600 - 1 bytes over 32 767
  };
  for (const auto& c : cases) {
    // A unit of its own for each case, so that edit 0 is the case's edit.
    EditUnit unit;
    AnalysisEditRecord e;
    e.flags = LC;
    e.match.length = 1;
    use_constant(&e.replacement, unit.constant(c.replacement));
    unit.add(e);
    unit.install();
    const int32_t kept = tables.max_text_length;
    // Keeps the rule of SetUp, three longest texts of two bytes a character, for the raised limit:
    // 16384 * 6 = 98304 bytes. The resize may move the storage, so the run state's pointer is
    // renewed.
    if (static_cast<size_t>(c.max_text_length) * 6 > str_heap_.size()) {
      str_heap_.resize(static_cast<size_t>(c.max_text_length) * 6);
      run.buffers.vm_str_heap = str_heap_.data();
    }
    tables.max_text_length = c.max_text_length;
    const std::string text(c.max_text_length == 4 ? 3 : 32200, 'w');
    set_window(text, static_cast<int>(text.size()), false);
    apply_analysis_edit(0, 0);
    // Put back directly after the call, before the expectations, so that the changed limit covers
    // nothing but the edit.
    tables.max_text_length = kept;
    const std::string want = c.fits ? c.replacement + text.substr(1) : text;
    EXPECT_EQ(window(), want) << c.max_text_length;
    EXPECT_EQ(matcher.state.first_edit_position, c.fits ? 0 : -1);
  }
}

// ---- Characters ----------------------------------------------------------------------

struct CharCase {
  // Used as the test name, with the same limits as in TextEditCase.
  const char* name;
  Encoding encoding;
  std::string window;  // all of it the remaining text, pieces at the end
  uint16_t flags;
  int16_t start_count, length;
  std::string replacement;
  std::string want;
};

// In the variable-width encodings a forward start count beyond the text stops at its end, so 5
// over "abc" appends and gives "abcZ"; at fixed width 3 over two characters skips the edit.
// Literals such as "\xc3\xa9" "b" are split because a hex escape takes in as many hex digits as
// follow, and b is one.
const CharCase kCharCases[] = {
    // a, a surrogate pair, b: three characters in 8 bytes.
    {"Utf16ForwardOverPair", kUtf16, u16("a") + kPair + u16("bc"), LC, 0, 3, u16("Z"),
     u16("Zc")},
    {"Utf16StartAfterPair", kUtf16, u16("a") + kPair + u16("bc"), LC, 2, 1, u16("Z"),
     u16("a") + kPair + u16("Zc")},
    {"Utf16BackwardOverPair", kUtf16, u16("a") + kPair + u16("b"), FE | LC, 1, 1, u16("Z"),
     u16("aZb")},
    {"Utf16ForwardCountStopsAtEnd", kUtf16, u16("ab"), TE, 5, 0, u16("Z"), u16("abZ")},
    {"Utf8ForwardOverTwoBytes", kUtf8, "a\xc3\xa9" "b", LC, 1, 1, "e", "aeb"},
    {"Utf8ForwardOverFourBytes", kUtf8, "\xf0\x9f\x98\x80" "b", LC, 0, 1, "x", "xb"},
    {"Utf8BackwardOverContinuations", kUtf8, "ab\xe2\x82\xac", FE | LC, 0, 1, "E", "abE"},
    // A lead byte cut by the end of the text counts to the end, no further.
    {"Utf8CutCharacterEndsAtEnd", kUtf8, "a\xe2\x82", LC, 1, 1, "C", "aC"},
    {"Utf8ForwardCountStopsAtEnd", kUtf8, "abc", TE, 5, 0, "Z", "abcZ"},
    {"Fixed2ForwardCount", kFixed2, "aabbcc", LC, 1, 1, "XX", "aaXXcc"},
    {"Fixed2BackwardCount", kFixed2, "aabbcc", FE | TE, 1, 0, "XX", "XXcc"},
    {"Fixed2StartPastEndSkips", kFixed2, "aabb", TE, 3, 0, "XX", "aabb"},
};

void PrintTo(const CharCase& c, std::ostream* os) {
  *os << c.name << " (" << c.encoding.name << "): '" << shown(c.window) << "'";
}

class CharEditTest : public AnalysisEditsTest, public ::testing::WithParamInterface<CharCase> {};

TEST_P(CharEditTest, CountsCharacters) {
  const CharCase& c = GetParam();
  // Replaces the one-byte encoding that SetUp chose. It has to come before the edit, which counts
  // characters in the current encoding.
  use(c.encoding);
  AnalysisEditRecord e;
  e.flags = c.flags;
  e.start_count = c.start_count;
  e.match.length = c.length;
  use_constant(&e.replacement, unit_.constant(c.replacement));
  unit_.add(e);
  unit_.install();
  // The window holds no pieces, so its size in bytes is also the remaining length, whatever the
  // number of characters.
  set_window(c.window, static_cast<int>(c.window.size()), false);
  apply_analysis_edit(0, 0);
  EXPECT_EQ(shown(window()), shown(c.want)) << c.encoding.name;
}

INSTANTIATE_TEST_SUITE_P(Encodings, CharEditTest, ::testing::ValuesIn(kCharCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Four characters back over a remaining text of three are too many, as a
// start count and as a range, whatever the encoding.
TEST_F(AnalysisEditsTest, BackwardCountPastTheStartSkipsInEveryEncoding) {
  // Each text is three characters long but 3, 6, 4 and 8 bytes, so a count taken in bytes or units
  // would not be refused in the wider encodings.
  const struct {
    Encoding encoding;
    std::string text;
  } cases[] = {
      {kFixed1, "abc"},
      {kFixed2, "aabbcc"},
      {kUtf8, "a\xc3\xa9" "b"},
      {kUtf16, u16("a") + kPair + u16("b")},
  };
  AnalysisEditRecord as_start;
  as_start.flags = FE | TE;
  as_start.start_count = 4;
  AnalysisEditRecord as_range;
  as_range.flags = FE | LC;
  as_range.match.length = 4;
  use_constant(&as_start.replacement, unit_.constant("ZZ"));
  // Copies the operand's constant reference, so both edits share the one stored "ZZ".
  as_range.replacement = as_start.replacement;
  unit_.add(as_start);
  unit_.add(as_range);
  unit_.install();
  for (const auto& c : cases) {
    use(c.encoding);
    for (int16_t edit : {int16_t{0}, int16_t{1}}) {
      // The piece "+p" after the remaining text makes sure that the count starts from the end of
      // the remaining text and not from the end of the window.
      set_window(c.text + "+p", static_cast<int>(c.text.size()), false);
      apply_analysis_edit(edit, 0);
      EXPECT_EQ(shown(window()), shown(c.text + "+p")) << c.encoding.name << " edit " << edit;
    }
  }
}

// ---- Substring operands ------------------------------------------------------------

TEST_F(AnalysisEditsTest, SubstringOperandsGiveBytesAndTheirPlace) {
  // The literal for the search case: found at 6 in "hello world" and taken to the end, it gives
  // "world", 5 bytes.
  const auto wor = unit_.constant("wor");
  unit_.install();
  constexpr int16_t kFindToEnd = TEXT_POS_FIND_START | TEXT_POS_TO_END;
  struct Case {
    const char* name;
    Encoding encoding;
    int from_template;
    SubstringOperand op;
    std::string want;
    int16_t want_start, want_length;
  };
  // In the operands the first two words choose the source, variable and column or template row and
  // column; the third holds the position flags, the next two the start and the sixth the length.
  // In the UTF-8 case, character 1 with a length of 1 becomes byte 1 with a length of 2, since
  // that character takes two bytes.
  const Case cases[] = {
      {"CountsInTheSegment", kFixed1, 0, {kSegmentVariable, 0, 0, 6, 0, 3, 0}, "wor", 6, 3},
      {"LiteralToTheEnd", kFixed1, 0,
       {kSegmentVariable, 0, kFindToEnd, wor.first, wor.second, 0, 0}, "world", 6, 5},
      {"OutOfTheTextIsEmpty", kFixed1, 0, {kSegmentVariable, 0, 0, 20, 0, 3, 0}, "", 0, 0},
      {"VariableOutsideTheTableIsEmpty", kFixed1, 0, {24, 0, 0, 0, 0, 3, 0}, "", 0, 0},
      {"TemplateRow", kFixed1, 1, {1, kTextAttribute, 0, 9, 0, 4, 0}, "TEXT", 9, 4},
      {"TemplateRowZeroIsNoTemplate", kFixed1, 1, {0, kTextAttribute, 0, 0, 0, 4, 0}, "", 0, 0},
      {"Utf8CharactersBecomeBytes", kUtf8, 0, {kSegmentVariable, 0, 0, 1, 0, 1, 0}, "\xc3\xa9", 1,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use(c.encoding);
    set_segment(c.encoding.unicode != 0 ? "a\xc3\xa9" "b" : "hello world");
    // The call writes the byte start and byte length back into the operand it is given, so it
    // works on a copy of the const case.
    SubstringOperand op = c.op;
    char dst[64] = {};
    eval_analysis_substring(&op, dst, c.from_template);
    // A negative length would turn into a huge size_t, so it is read as an empty text here; the
    // check of op.length below still reports it.
    EXPECT_EQ(shown(std::string(dst, static_cast<size_t>(op.length > 0 ? op.length : 0))),
              shown(c.want));
    EXPECT_EQ(op.start, c.want_start);
    EXPECT_EQ(op.length, c.want_length);
  }
}

// The match text and the replacement of a text edit taken as substrings:
// from the segment and from a template row. The stored record keeps its
// text-position words, so the same edit gives the same result every time.
TEST_F(AnalysisEditsTest, SubstringTextEditsLeaveTheRecordAsStored) {
  // The match operand takes "bc" from position 2 of this text. It is compared with the window at
  // start count 1, where "abcd" also has "bc", and the remaining length goes from 4 to 4 - 2 + 4 =
  // 6.
  set_segment("xxbcyy");
  AnalysisEditRecord e;
  e.flags = AE_MATCH_SUBSTRING | AE_REPLACEMENT_SUBSTRING | AE_REPLACEMENT_FROM_TEMPLATE;
  e.start_count = 1;
  e.match = {kSegmentVariable, 0, 0, 2, 0, 2, 0};             // "bc"
  e.replacement = {1, kTextAttribute, 0, 0, 0, 4, 0};        // "TEMP"
  unit_.add(e);
  // Same edit except for the match start, so a mismatch is the only reason for it to be skipped.
  AnalysisEditRecord other = e;
  other.match.start = 3;  // "cy": not at the range
  unit_.add(other);
  unit_.install();
  // The second round would start from changed words if the first had stored its evaluated
  // positions in the table.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    set_window("abcd", 4, false);
    apply_analysis_edit(0, 0);
    EXPECT_EQ(window(), "aTEMPd");
    EXPECT_EQ(matcher.state.remaining_length, 6);
    set_window("abcd", 4, false);
    apply_analysis_edit(1, 0);
    EXPECT_EQ(window(), "abcd");
  }
  // The installed view points at this very vector, so reading it here shows any write to the
  // table.
  const AnalysisEditRecord& stored = unit_.edits[0];
  EXPECT_EQ(stored.match.start, 2);
  EXPECT_EQ(stored.match.length, 2);
  EXPECT_EQ(stored.replacement.start, 0);
  EXPECT_EQ(stored.replacement.length, 4);
}

// A match substring fixes the range's length and is compared at it, from
// the start or before the end.
TEST_F(AnalysisEditsTest, MatchSubstringRanges) {
  // The operand below takes both bytes, so the range is 2 long. Forward from 2 it is [2, 4);
  // backward with a count of 1 it ends at 4 and is the same "cd". Backward from the end it is
  // "de", which differs, and forward from 4 it would end at 6, past the 5 bytes.
  set_segment("cd");
  const auto r = unit_.constant("R");
  const struct {
    const char* name;
    uint16_t flags;
    int16_t start_count;
    std::string want;
  } cases[] = {
      {"Forward", AE_MATCH_SUBSTRING | LC, 2, "abRe"},  // the length count is not used
      {"Backward", AE_MATCH_SUBSTRING | FE, 1, "abRe"},
      {"BackwardDiffers", AE_MATCH_SUBSTRING | FE, 0, "abcde"},
      {"PastTheEnd", AE_MATCH_SUBSTRING, 4, "abcde"},
  };
  for (const auto& c : cases) {
    EditUnit unit = unit_;
    AnalysisEditRecord e;
    e.flags = c.flags;
    e.start_count = c.start_count;
    e.match = {kSegmentVariable, 0, 0, 0, 0, 2, 0};
    use_constant(&e.replacement, r);
    unit.add(e);
    unit.install();
    set_window("abcde", 5, false);
    // The edit just added is the last one in the copied unit.
    apply_analysis_edit(static_cast<int16_t>(unit.edits.size() - 1), 0);
    EXPECT_EQ(window(), c.want) << c.name;
  }
}

// ---- Delimiters ----------------------------------------------------------------------

TEST_F(AnalysisEditsTest, DelimiterDeclarations) {
  // The opening delimiter lies at 0 and the closing one at 3, two bytes each, as the substring
  // cases below address them.
  set_segment("<<x>>");
  const auto open = unit_.constant("<<"), close = unit_.constant(">>"), none = unit_.constant("");
  struct Case {
    const char* name;
    uint16_t flags;
    SubstringOperand opening, closing;  // operands B and A
    // Passed as the second argument of apply_analysis_edit. A declaration is accepted at 0 and
    // ignored at 7.
    int32_t segment_start;
    uint8_t declared_before;
    int want;
    std::string want_opening, want_closing;
  };
  const SubstringOperand b_const{0, 0, 0, open.first, open.second, 0, 0};
  const SubstringOperand a_const{0, 0, 0, close.first, close.second, 0, 0};
  const SubstringOperand empty{0, 0, 0, none.first, none.second, 0, 0};
  // A declaration takes both delimiters or neither: when one operand is empty, the other is not
  // stored either, so both are expected empty.
  const Case cases[] = {
      {"Constants", AE_DELIMITERS, b_const, a_const, 0, 0, ANALYSIS_EDIT_DELIMITERS, "<<", ">>"},
      {"Substrings",
       AE_DELIMITERS | AE_MATCH_SUBSTRING | AE_REPLACEMENT_SUBSTRING,
       {kSegmentVariable, 0, 0, 0, 0, 2, 0},
       {kSegmentVariable, 0, 0, 3, 0, 2, 0},
       0,
       0,
       ANALYSIS_EDIT_DELIMITERS,
       "<<",
       ">>"},
      {"FromTemplates",
       AE_DELIMITERS | AE_MATCH_SUBSTRING | AE_MATCH_FROM_TEMPLATE | AE_REPLACEMENT_SUBSTRING,
       {1, kTextAttribute, 0, 0, 0, 4, 0},
       {kSegmentVariable, 0, 0, 3, 0, 2, 0},
       0,
       0,
       ANALYSIS_EDIT_DELIMITERS,
       "TEMP",
       ">>"},
      {"EmptyOpening", AE_DELIMITERS, empty, a_const, 0, 0, ANALYSIS_EDIT_CONTINUE, "", ""},
      {"EmptyClosing", AE_DELIMITERS, b_const, empty, 0, 0, ANALYSIS_EDIT_CONTINUE, "", ""},
      {"SegmentNotAtStart", AE_DELIMITERS, b_const, a_const, 7, 0, ANALYSIS_EDIT_CONTINUE, "",
       ""},
      {"AlreadyDeclared", AE_DELIMITERS, b_const, a_const, 0, 1, ANALYSIS_EDIT_CONTINUE, "", ""},
      // With a file-request bit as well the edit still declares.
      {"BeforeFileRequests", AE_DELIMITERS | AE_APPEND_TEXT, b_const, a_const, 0, 0,
       ANALYSIS_EDIT_DELIMITERS, "<<", ">>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditUnit unit = unit_;
    AnalysisEditRecord e;
    e.flags = c.flags;
    e.match = c.opening;
    e.replacement = c.closing;
    const int16_t n = unit.add(e);
    unit.install();
    // The order matters: the reset empties both delimiters, then the flag is set by hand. In
    // AlreadyDeclared an ignored declaration therefore still reads back as two empty strings.
    reset_analysis_delimiters();
    analysis_delimiters.delimiters_declared = c.declared_before;
    set_window("abc", 3, false);
    EXPECT_EQ(apply_analysis_edit(n, c.segment_start), c.want);
    const AnalysisDelimiters& d = analysis_delimiters;
    EXPECT_EQ(d.delimiters_declared, c.want == ANALYSIS_EDIT_DELIMITERS ? 1 : c.declared_before);
    EXPECT_EQ(std::string(d.opening_delimiter, static_cast<size_t>(d.opening_length)),
              c.want_opening);
    EXPECT_EQ(std::string(d.closing_delimiter, static_cast<size_t>(d.closing_length)),
              c.want_closing);
    // Declaring delimiters never counts as a text edit, so the window must keep its bytes.
    EXPECT_EQ(window(), "abc");
  }
}

TEST_F(AnalysisEditsTest, LongDelimitersKeepTheirFirst512Bytes) {
  std::string opening, closing;
  // The two alphabets differ in case and in period, 26 and 23, so swapped operands show up.
  // Neither period divides the 14 bytes of a row, so a row taken out of order shows up too.
  for (int i = 0; i < 600; ++i) {
    opening += static_cast<char>('a' + i % 26);
    closing += static_cast<char>('A' + i % 23);
  }
  AnalysisEditRecord e;
  e.flags = AE_DELIMITERS;
  use_constant(&e.match, unit_.constant(opening));
  use_constant(&e.replacement, unit_.constant(closing));
  unit_.add(e);
  unit_.install();
  EXPECT_EQ(apply_analysis_edit(0, 0), ANALYSIS_EDIT_DELIMITERS);
  const AnalysisDelimiters& d = analysis_delimiters;
  // Asserted before the contents are compared, as the strings below are read at a fixed 512 bytes.
  ASSERT_EQ(d.opening_length, 512);
  ASSERT_EQ(d.closing_length, 512);
  EXPECT_EQ(std::string(d.opening_delimiter, 512), opening.substr(0, 512));
  EXPECT_EQ(std::string(d.closing_delimiter, 512), closing.substr(0, 512));
}

// ---- File requests ---------------------------------------------------------------------

// Each request names its template row by operand A's variable word and its
// column by operand B's column word; the other two words are not used.
AnalysisEditRecord file_request(uint16_t flags) {
  AnalysisEditRecord e;
  e.flags = flags;
  e.replacement.variable = 1;  // the row
  e.replacement.column = 0;
  // 7 here and column 0 above are deliberately different from the words that count, so a request
  // that read the wrong operand would miss the expected cell.
  e.match.variable = 7;
  e.match.column = kTextAttribute;
  return e;
}

TEST_F(AnalysisEditsTest, FileRequestsMoveTheRowThroughTheExternalFiles) {
  // Two lines, the second without a line end, so that one request can take a line and the next the
  // rest.
  env_.write("text-in.txt", "first line\nthe rest");
  // Of the two text reads, the one with the extra flag takes a single line and the one without it
  // takes everything that is left.
  const int16_t line = unit_.add(file_request(AE_READ_TEXT | AE_REPLACEMENT_FROM_TEMPLATE));
  const int16_t text = unit_.add(file_request(AE_READ_TEXT));
  const int16_t append_text = unit_.add(file_request(AE_APPEND_TEXT));
  const int16_t append_record = unit_.add(file_request(AE_APPEND_RECORD));
  const int16_t read_record = unit_.add(file_request(AE_READ_RECORD));
  unit_.install();
  set_window("abc", 3, false);

  EXPECT_EQ(apply_analysis_edit(line, 0), ANALYSIS_EDIT_CONTINUE);
  EXPECT_EQ(template_text(1, kTextAttribute), "first line");
  EXPECT_EQ(apply_analysis_edit(append_text, 0), ANALYSIS_EDIT_CONTINUE);
  EXPECT_EQ(apply_analysis_edit(text, 0), ANALYSIS_EDIT_CONTINUE);
  // The new text is shorter than "first line", so the cell must be replaced as a whole, with no
  // tail of the old text.
  EXPECT_EQ(template_text(1, kTextAttribute), "the rest");
  EXPECT_EQ(apply_analysis_edit(append_text, 0), ANALYSIS_EDIT_CONTINUE);
  // The output is closed before it is read back. The line was appended without its line end, so
  // the two texts stand directly together.
  close_record_files(4);
  EXPECT_EQ(env_.read("text-out.txt"), "first linethe rest");

  EXPECT_EQ(apply_analysis_edit(append_record, 0), ANALYSIS_EDIT_CONTINUE);
  close_record_files(3);
  std::vector<fixture::OutputItem> items;
  std::string error;
  // The attribute count of the current step tells the parser how the records are laid out, which
  // is why run.step has to be filled in by SetUp.
  ASSERT_TRUE(fixture::parse_output_record_file(env_.read("records-out.dat"),
                                                run.step.attribute_count, &items, &error))
      << error;
  // Checked before items[0] is used; the first item must be the appended record itself and not an
  // end marker.
  ASSERT_EQ(items.size(), 2u);
  ASSERT_FALSE(items[0].end_marker);
  EXPECT_EQ(items[0].record.tag, 1);
  EXPECT_EQ(items[0].record.strings.at(kTextAttribute), "the rest");

  // The record comes back into the row after the row was changed.
  env_.write("records-in.dat", fixture::input_record_file({items[0].record}, true));
  // Overwrites the cell first; otherwise the row would still hold "the rest" and the read could do
  // nothing and pass.
  write_template_string(1, kTextAttribute, 3, "new");
  EXPECT_EQ(apply_analysis_edit(read_record, 0), ANALYSIS_EDIT_CONTINUE);
  EXPECT_EQ(template_text(1, kTextAttribute), "the rest");

  // File requests work on the template row only, so the window and its first edit position stay as
  // set_window left them.
  EXPECT_EQ(window(), "abc");
  EXPECT_EQ(matcher.state.first_edit_position, -1);
}

}  // namespace
}  // namespace korv
