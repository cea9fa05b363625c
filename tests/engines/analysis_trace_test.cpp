/*
 * Checks the text each analysis trace writer lists, by setting up matcher state by hand and
 * comparing the captured lines. SetUp starts an application with short labels, initializes the
 * matcher store, installs rule names and turns the trace on; a test then places a window, its
 * lengths and perhaps attribute cells, and runs one writer through traced() or listed(). The
 * writers take no arguments, so everything reaches them through shared globals: matcher,
 * analysis_context, rules_units and the trace settings. TearDown resets those globals before the
 * base fixture is torn down.
 */
#include "engines/analysis/trace.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engines/analysis/analysis_variables.h"
#include "engines/analysis/matcher_store.h"
#include "forest/printer_fixture.h"
#include "runtime/listing.h"
#include "units/rules_units.h"

namespace korv {
namespace {

using printer_test::blanks;
using printer_test::lines_of;

constexpr int32_t kWindowAt = 10;  // where the tests put the window in the store

// The standard application with short trace labels; keyword 2 stays a
// blank and keyword 68 is a plus sign.
fixture::AppBuilder trace_application(const std::string& dir) {
  fixture::AppBuilder app = printer_test::printer_application(dir);
  // The short labels show which writer made a line: S: starts, E: gives results, L: ends a word, A
  // aborts, F marks a false condition, and R: opens both the rule and the backtrack line. V and W
  // are the prefixes of the variable blocks for an action and for results.
  const std::pair<int, const char*> labels[] = {{61, "S:"}, {62, "R:"}, {63, "="}, {64, "?"},
                                                {65, "F"},  {66, "A"},  {67, "V"}, {68, "+"},
                                                {69, "E:"}, {70, "W"},  {71, "L:"}};
  for (const auto& [k, text] : labels) app.keywords[k] = text;
  return app;
}

// The rules unit's chain and rule names: chain positions 1-3 hold rules 4,
// 7 and 9; rules 4 and 7 are named (4 twice, the first entry wins).
struct RuleNames {
  // A rule position points one past the rule that ran, so position 2 reads chain[1], rule 4, and
  // position 3 reads rule 7. Position 4 gives rule 9, which has no name, and position 1 gives the
  // 0 in front.
  std::vector<int16_t> chain = {0, 4, 7, 9};
  std::vector<RuleNameEntry> entries;
  std::string pool;

  // The entry's offset is the pool's size before the text is appended, so the two steps must stay
  // in this order. "RULE-FOUR" gets offset 0 and length 9, and "RULE-SEVEN" then starts at 9.
  void name(const std::string& text, int16_t rule) {
    entries.push_back({static_cast<int32_t>(pool.size()), static_cast<int16_t>(text.size()), rule});
    pool += text;
  }
  // The views hold raw pointers into these containers and their sizes at this moment. Growing the
  // pool or the entries can move the storage, so a test that changes them must install again
  // before it traces.
  void install() {
    AnalysisRulesView& u = rules_units.analysis;
    u.loaded = true;
    u.rule_list = {chain.data(), static_cast<int32_t>(chain.size())};
    u.rule_names = {entries.data(), static_cast<int32_t>(entries.size())};
    u.name_pool = {pool.data(), static_cast<int32_t>(pool.size())};
  }
};

class AnalysisTraceTest : public printer_test::ForestTest {
 protected:
  // A member and not a local of SetUp, because the installed views point into it for the whole
  // test.
  RuleNames names;

  void SetUp() override {
    // The order matters: the application is started first, then the store is reset and
    // initialized, and only after that can a test write windows and cells into it.
    ASSERT_TRUE(start(trace_application(env.dir())));
    reset_matcher_store();
    reset_analysis_variables();
    ASSERT_EQ(init_matcher_store(), 1);
    names.entries.push_back({});  // entries are numbered from 1
    names.name("RULE-FOUR", 4);
    names.name("RULE-SEVEN", 7);
    names.name("SHADOWED", 4);
    names.install();
    // The second argument is the number of name entries that may be searched, here the three real
    // ones. The last two are the step and detail switches, both on, so that every writer produces
    // output unless a test changes them.
    set_analysis_trace(1, 3, 1, 1);
  }
  void TearDown() override {
    // Drops the pointers into names before the fixture object, and names with it, is destroyed.
    rules_units.analysis = AnalysisRulesView{};
    reset_analysis_trace();
    reset_analysis_variables();
    reset_matcher_store();
    ForestTest::TearDown();
  }

  // The loaded choice point's window, its remaining text and last piece.
  static void window(const std::string& text, int16_t remaining = 0, int16_t piece = 0,
                     bool pieces_at_start = false) {
    write_matcher_store_bytes(kWindowAt, static_cast<int32_t>(text.size()), text.data());
    matcher.state.window_offset = kWindowAt;
    matcher.state.window_length = static_cast<int16_t>(text.size());
    matcher.state.remaining_length = remaining;
    matcher.state.piece_length = piece;
    analysis_context.pieces_at_start = pieces_at_start ? 1 : 0;
  }

  // Cells of the word (from cell 1) or of a saved segment row (row 1 the
  // oldest): the CAT attribute holds value `cat` (1 NOUN, 2 VERB, 3 ADJ).
  static void word_cat(uint32_t cat) {
    matcher.state.word_base = 1;
    ValueSet s{};
    s.words[0] = cat;
    // The set is stored under number 1 and the cell below refers to it by that number, so both
    // must agree.
    put_matcher_store_set(1, s);
    put_matcher_store_cell(1 + CAT_COLUMN, {1, 0, 0});
  }
  static void row_cat(int16_t row, uint32_t cat) {
    ValueSet s{};
    s.words[0] = cat;
    put_segment_row_set(row, s);
    // Rows take six cells each, counted from 1: row 1 starts at cell 1 and row 2 at cell 7, and
    // the CAT column is added to that. The row number also serves as the set number, so two rows
    // do not share a set.
    put_segment_row_cell((row - 1) * 6 + 1 + CAT_COLUMN, {row, 0, 0});
    // The count only grows, so rows may be filled in any order without hiding one already set.
    if (matcher.state.row_count < row) matcher.state.row_count = row;
  }
  static constexpr int16_t CAT_COLUMN = printer_test::CAT;

  std::vector<std::string> traced(const std::function<void()>& writer) {
    return lines_of(listed(writer));
  }
};

// ---- Wrapped texts ---------------------------------------------------------------------

TEST_F(AnalysisTraceTest, StartTraceWrapsTheWindowByCharactersAndLineWidth) {
  // A line ends at 112 window characters or at 132 listed characters, whichever comes first. An
  // escape takes two places: after "S:", 65 escaped brackets fill 2 + 130 = 132, and the other 47
  // go on the next line. A label of 140 characters is already past the limit, yet each line still
  // takes one character, so the writer always moves on.
  struct Case {
    const char* what;
    std::string label;  // keyword 61
    std::string window;
    std::vector<std::string> lines;  // between the two blank lines
  } cases[] = {
      {"112 characters fit one line", "S:", std::string(112, 'a'),
       {"S:" + std::string(112, 'a')}},
      {"the 113th goes on a continuation line", "S:", std::string(112, 'a') + "b",
       {"S:" + std::string(112, 'a'), blanks(16) + "b"}},
      {"a long label ends the line at 132 characters", std::string(30, 'K'),
       std::string(112, 'a'),
       {std::string(30, 'K') + std::string(102, 'a'), blanks(16) + std::string(10, 'a')}},
      {"escapes count on the line", "S:", std::string(112, '('),
       {"S:" + [] {
          std::string s;
          for (int i = 0; i < 65; ++i) s += "\\(";
          return s;
        }(),
        blanks(16) + [] {
          std::string s;
          for (int i = 0; i < 47; ++i) s += "\\(";
          return s;
        }()}},
      {"every line takes one character", std::string(140, 'K'), "ab",
       {std::string(140, 'K') + "a", blanks(16) + "b"}},
      {"an empty window", "S:", "", {"S:"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Labels belong to the application, so each case starts a new one and initializes the store
    // before placing its window. The trace switches are not set again, so the case relies on those
    // from SetUp.
    fixture::AppBuilder app = trace_application(env.dir());
    app.keywords[61] = c.label;
    ASSERT_TRUE(start(app));
    ASSERT_EQ(init_matcher_store(), 1);
    window(c.window);
    std::vector<std::string> expected = {""};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    expected.push_back("");
    EXPECT_EQ(traced(trace_analysis_start), expected);
  }
}

TEST_F(AnalysisTraceTest, WindowLongerThanTheLineBufferWrapsWithoutLoss) {
  std::string text;
  // The running alphabet makes a dropped, repeated or swapped character visible, which a text of
  // one letter would not.
  for (int i = 0; i < 2000; ++i) text += static_cast<char>('a' + i % 26);
  window(text);
  const std::vector<std::string> lines = traced(trace_analysis_start);
  ASSERT_EQ(lines.size(), 2u + 18u);  // 1 + 17 lines of 112 characters, 96 on the last
  std::string shown = lines[1].substr(2);
  for (size_t i = 2; i + 1 < lines.size(); ++i) {
    // Besides checking the indent, this proves that the line has at least 16 characters, without
    // which the substr below would throw.
    ASSERT_EQ(lines[i].substr(0, 16), blanks(16));
    shown += lines[i].substr(16);
  }
  EXPECT_EQ(shown, text);
}

TEST_F(AnalysisTraceTest, ResultsLeaveOutTheSeparatorBeforeTheFirstPiece) {
  // Only one blank is left out, on the side where the first piece was joined: the start of the
  // window when pieces are at the end, and the end when they are at the start. A blank on the
  // other side is text and is listed escaped.
  struct Case {
    const char* what;
    std::string window;
    bool pieces_at_start;
    std::string line;
  } cases[] = {
      {"pieces at the end: the blank at the start", " dog+s", false, "E:dog+s"},
      {"pieces at the start: the blank at the end", "s+dog ", true, "E:s+dog"},
      {"no separator to leave out", "dog+s", false, "E:dog+s"},
      {"a blank at the other end stays", "dog+s ", false, "E:dog+s\\ "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    window(c.window, 0, 0, c.pieces_at_start);
    const std::vector<std::string> lines = traced(trace_analysis_results);
    // Only the first two lines are compared, because the same writer goes on to list variables
    // after the window.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], c.line);
  }
}

TEST_F(AnalysisTraceTest, ResultsWrapAt116CharactersWithThirteenBlanks) {
  // The leading blank is skipped before counting, so 116 x's fill the first line and "yz" is left
  // for the second.
  window(" " + std::string(116, 'x') + "yz");
  const std::vector<std::string> lines = traced(trace_analysis_results);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], "E:" + std::string(116, 'x'));
  EXPECT_EQ(lines[2], blanks(13) + "yz");
}

TEST_F(AnalysisTraceTest, WordEndShowsTheRemainingTextAndWrapsAt108) {
  // The indent is built from whole copies of keyword 2 and stops before passing 24 characters.
  // With five dashes, four copies make 20 and a fifth would make 25, so the text starts after 20.
  struct Case {
    const char* what;
    std::string separator;  // keyword 2
    std::string window;
    int16_t remaining;
    bool pieces_at_start;
    std::vector<std::string> lines;
  } cases[] = {
      {"remaining text at the start", " ", "walk+ed", 4, false, {"", "L:walk"}},
      {"remaining text at the end", " ", "ed+walk", 4, true, {"", "L:walk"}},
      {"nothing remains", " ", " walked", 0, false, {"", "L:"}},
      {"wrapped, indented to 24 characters", " ", std::string(108, 'w') + "ab+c", 110, false,
       {"", "L:" + std::string(108, 'w'), blanks(24) + "ab"}},
      {"a wide separator never passes 24", "-----", std::string(109, 'w'), 109, false,
       {"", "L:" + std::string(108, 'w'), std::string(20, '-') + "w"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fixture::AppBuilder app = trace_application(env.dir());
    app.keywords[2] = c.separator;
    ASSERT_TRUE(start(app));
    ASSERT_EQ(init_matcher_store(), 1);
    window(c.window, c.remaining, 0, c.pieces_at_start);
    EXPECT_EQ(traced(trace_analysis_word_end), c.lines);
  }
}

// ---- Rule and backtrack lines -------------------------------------------------------------

TEST_F(AnalysisTraceTest, RuleLineShowsTheLastPieceAndTheRuleName) {
  // The piece is found from the remaining length plus one separator: in "walk+ed" it starts at 4 +
  // 1 = 5, and in "ed+walk" it ends at 7 - 4 - 1 = 2. With nothing remaining, the separator is
  // keyword 2 instead of 68. Padding brings the equals sign to offset 43 (3 + 2 + 38 for "ed", 3 +
  // 4 + 36 for "walk"); a longer piece gets none.
  struct Case {
    const char* what;
    std::string window;
    int16_t remaining, piece;
    bool pieces_at_start;
    int16_t rule_position;  // the rule run is the chain entry before it
    std::string line;
  } cases[] = {
      {"a piece behind keyword 68", "walk+ed", 4, 2, false, 2,
       "R: ed" + blanks(38) + "=RULE-FOUR"},
      {"a piece behind keyword 2 when nothing remains", " walk+ed", 0, 4, false, 3,
       "R: walk" + blanks(36) + "=RULE-SEVEN"},
      {"pieces at the start", "ed+walk", 4, 2, true, 2, "R: ed" + blanks(38) + "=RULE-FOUR"},
      {"pieces at the start, nothing remains", "ed+walk ", 0, 4, true, 2,
       "R: walk" + blanks(36) + "=RULE-FOUR"},
      {"a rule without a name entry", "walk+ed", 4, 2, false, 4, "R: ed" + blanks(38) + "=?"},
      {"a chain entry that is no rule", "walk+ed", 4, 2, false, 1,
       "R: ed" + blanks(38) + "=?"},
      {"escaped characters of the piece", "x+a,b", 1, 3, false, 2,
       "R: a\\,b" + blanks(36) + "=RULE-FOUR"},
      {"a piece past the padding column", "+" + std::string(50, 'p'), 0, 50, false, 2,
       "R: " + std::string(50, 'p') + "=RULE-FOUR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    window(c.window, c.remaining, c.piece, c.pieces_at_start);
    matcher.state.rule_position = c.rule_position;
    EXPECT_EQ(traced(trace_analysis_rule), std::vector<std::string>{c.line});
  }
}

TEST_F(AnalysisTraceTest, RuleNamesAreSearchedOnlyUpToTheContextsCount) {
  window("walk+ed", 4, 2);
  matcher.state.rule_position = 3;  // rule 7, entry 2
  // With a count of 1 the search ends before entry 2, which names rule 7, so the rule is shown as
  // unknown although the table holds its name.
  set_analysis_trace(1, 1, 1, 1);
  EXPECT_EQ(traced(trace_analysis_rule), std::vector<std::string>{"R: ed" + blanks(38) + "=?"});
  set_analysis_trace(1, 50, 1, 1);  // past the table: the entries it holds
  EXPECT_EQ(traced(trace_analysis_rule),
            std::vector<std::string>{"R: ed" + blanks(38) + "=RULE-SEVEN"});
}

TEST_F(AnalysisTraceTest, LongPiecesAndNamesAreCut) {
  // Entry 2 is the one for rule 7, since entry 0 is a blank. Its new offset is read before the
  // pool grows by the 200 characters it points to.
  names.entries[2] = {static_cast<int32_t>(names.pool.size()), 200, 7};
  names.pool += std::string(200, 'N');
  names.entries[1].name_offset = static_cast<int32_t>(names.pool.size()) - 3;  // past the pool
  names.install();
  // The limits count the whole line, not the piece or name alone. Padding and the equals sign take
  // 44 places, leaving 86 of 130 for the name; a piece cut at 112 (3 + 109) and the equals sign
  // leave 17.
  struct Case {
    const char* what;
    int32_t piece;
    int16_t rule_position;
    std::string line;
  } cases[] = {
      {"a name cut at 130 characters", 4, 3, "R: pppp" + blanks(36) + "=" + std::string(86, 'N')},
      {"a name shown as far as the pool holds it", 4, 2,
       "R: pppp" + blanks(36) + "=" + std::string(3, 'N')},
      // A piece of 2000 characters would pass the line buffer.
      {"a piece cut at 112 characters", 2000, 3, "R: " + std::string(109, 'p') + "=" +
                                                     std::string(17, 'N')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    window("+" + std::string(static_cast<size_t>(c.piece), 'p'), 0,
           static_cast<int16_t>(c.piece));
    matcher.state.rule_position = c.rule_position;
    EXPECT_EQ(traced(trace_analysis_rule), std::vector<std::string>{c.line});
  }
}

TEST_F(AnalysisTraceTest, BacktrackShowsThePieceBehindItsSeparator) {
  // The length of the separator is taken from the keyword, not assumed to be one: in "walk<>ed"
  // the piece starts at 4 + 2 = 6. The long piece is cut so that label and text together make 112
  // characters.
  struct Case {
    const char* what;
    std::string separator;  // keyword 68
    std::string window;
    int16_t remaining, piece;
    bool pieces_at_start;
    std::string piece_line;
  } cases[] = {
      {"pieces at the end", "+", "walk+ed", 4, 2, false, "R:ed"},
      {"pieces at the start", "+", "ed+walk", 4, 2, true, "R:ed"},
      {"nothing remains: behind keyword 2", "+", " walked", 0, 6, false, "R:walked"},
      {"a separator of two characters", "<>", "walk<>ed", 4, 2, false, "R:ed"},
      {"a separator of two characters, pieces at the start", "<>", "ed<>walk", 4, 2, true,
       "R:ed"},
      {"a piece of 2000 characters is cut", "+", "w+" + std::string(2000, 'p'), 1, 2000, false,
       "R:" + std::string(110, 'p')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fixture::AppBuilder app = trace_application(env.dir());
    app.keywords[68] = c.separator;
    ASSERT_TRUE(start(app));
    ASSERT_EQ(init_matcher_store(), 1);
    window(c.window, c.remaining, c.piece, c.pieces_at_start);
    EXPECT_EQ(traced(trace_analysis_backtrack), (std::vector<std::string>{c.piece_line, "?"}));
  }
}

// ---- Variables -------------------------------------------------------------------------

// The CAT line of each attribute block print_attributes wrote, with the
// block's prefix: "W NOUN" for a block of prefix W whose CAT is NOUN.
std::vector<std::string> cat_blocks(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    // A block is recognized by a prefix in the first column and "FLAGS=" at column 24; its CAT
    // value stands on the line after it, which is why the loop stops one line early. The size
    // check must come first, since substr throws past the end.
    if (lines[i].size() < 24 || lines[i][0] == ' ' || lines[i].substr(24, 6) != "FLAGS=") continue;
    const std::string& cat = lines[i + 1];
    const size_t open = cat.find("CAT(");
    out.push_back(lines[i].substr(0, 1) + " " +
                  (open == std::string::npos ? "-" : cat.substr(open + 4, cat.find(')') - open - 4)));
  }
  return out;
}

TEST_F(AnalysisTraceTest, ActionListsTheWordsVariables) {
  word_cat(2);
  row_cat(1, 3);
  EXPECT_EQ(cat_blocks(traced(trace_analysis_action)), std::vector<std::string>{"V VERB"});
}

TEST_F(AnalysisTraceTest, ResultsListTheWordAndTheRowsInTheOrderOfTheText) {
  word_cat(1);
  row_cat(1, 2);  // the older row
  row_cat(2, 3);  // the latest row
  // With pieces at the end, the word comes first and then the rows from latest to oldest, as the
  // piece split off first stood last in the text. With pieces at the start, the order is exactly
  // reversed.
  window(" dog", 0, 3, false);
  EXPECT_EQ(cat_blocks(traced(trace_analysis_results)),
            (std::vector<std::string>{"W NOUN", "W ADJ", "W VERB"}));
  window("dog ", 0, 3, true);
  EXPECT_EQ(cat_blocks(traced(trace_analysis_results)),
            (std::vector<std::string>{"W VERB", "W ADJ", "W NOUN"}));
}

// ---- Switches --------------------------------------------------------------------------

TEST_F(AnalysisTraceTest, WritersWriteOnlyUnderTheirSwitches) {
  // The state gives the rule, piece and variable writers something to show, so an empty listing
  // can only come from the switches.
  word_cat(1);
  window("walk+ed", 4, 2);
  matcher.state.rule_position = 2;
  struct Writer {
    const char* name;
    void (*write)();
    bool detail;
  } writers[] = {
      {"start", trace_analysis_start, false},         {"abort", trace_analysis_abort, false},
      {"results", trace_analysis_results, false},     {"rule", trace_analysis_rule, true},
      {"backtrack", trace_analysis_backtrack, true},  {"cond false", trace_analysis_cond_false, true},
      {"action", trace_analysis_action, true},        {"word end", trace_analysis_word_end, true},
  };
  struct Switches {
    uint8_t step, detail;
  } switches[] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
  for (const Switches& s : switches) {
    set_analysis_trace(1, 3, s.step, s.detail);
    for (const Writer& w : writers) {
      SCOPED_TRACE(std::string(w.name) + " step " + std::to_string(s.step) + " detail " +
                   std::to_string(s.detail));
      // The detail switch has no effect by itself: with step 0 and detail 1 no writer writes, and
      // with step 1 and detail 0 only start, abort and results do.
      const bool on = s.step != 0 && (!w.detail || s.detail != 0);
      EXPECT_EQ(!listed(w.write).empty(), on);
    }
  }
}

TEST_F(AnalysisTraceTest, SingleLineWriters) {
  EXPECT_EQ(traced(trace_analysis_abort), std::vector<std::string>{"A"});
  EXPECT_EQ(traced(trace_analysis_cond_false), std::vector<std::string>{"F"});
}

// ---- Two-byte characters -------------------------------------------------------------

std::string wide(const std::string& ascii) {
  std::string s;
  // The braces matter: they build a string of two bytes, the character and a zero. With
  // parentheses the character would be taken as a repeat count.
  for (char ch : ascii) s += std::string{ch, '\0'};
  return s;
}

// Widths count characters, not bytes, and only whole characters are shown.
TEST_F(AnalysisTraceTest, TwoByteCharactersCountAsOne) {
  fixture::AppBuilder app = trace_application(env.dir());
  app.char_width = 2;
  ASSERT_TRUE(start(app));
  ASSERT_EQ(init_matcher_store(), 1);
  names.entries[2] = {static_cast<int32_t>(names.pool.size()), 401, 7};  // 200 characters and a byte
  names.pool += wide(std::string(200, 'N')) + "N";
  names.install();
  struct Case {
    const char* what;
    void (*write)();
    std::string window;
    int16_t remaining, piece;
    std::string listed;  // ASCII, widened
  } cases[] = {
      {"the window wraps after 112 characters", trace_analysis_start,
       wide(std::string(112, 'a') + "b"), 0, 0,
       "\nS:" + std::string(112, 'a') + "\n" + blanks(16) + "b\n\n"},
      {"a trailing byte is no character", trace_analysis_start, wide("ab") + "c", 0, 0,
       "\nS:ab\n\n"},
      {"the rule name is cut at 130 characters", trace_analysis_rule, wide("walk+ed"), 4, 2,
       "R: ed" + blanks(38) + "=" + std::string(86, 'N') + "\n"},
      {"the piece follows a two-byte separator", trace_analysis_backtrack, wide("walk+ed"), 4, 2,
       "R:ed\n?\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The table gives lengths in characters, and doubling turns them into bytes. For "walk+ed" the
    // remaining text is 8 bytes and the separator 2, so the piece starts at byte 10.
    window(c.window, static_cast<int16_t>(2 * c.remaining), static_cast<int16_t>(2 * c.piece));
    matcher.state.rule_position = 3;
    // The raw listing is compared instead of split lines, because labels, blanks and line ends
    // must all come out as two-byte characters too.
    EXPECT_EQ(listed(c.write), wide(c.listed));
  }
}

}  // namespace
}  // namespace korv
