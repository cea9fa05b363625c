/*
 * Checks how input is cut into segments, how each segment is handed to the rules, and how the
 * results shape the tree. Most tests put a scripted function in the place of the rules engine: it
 * records what it was given and returns a chosen result, and the test compares the recorded calls
 * and the finished tree with what is expected. The reanalysis tests start from the text of an
 * existing node instead of a file descriptor, and the last group runs the whole step on units
 * built for the test. Nearly all state is global, so each fixture resets it before and after a
 * test, and loops over cases call SetUp again before setting up a case.
 */
#include "engines/analysis/driver.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engines/analysis/analysis_variables.h"
#include "engines/analysis/edits.h"
#include "engines/analysis/matcher_store.h"
#include "engines/analysis/trace.h"
#include "forest/dump_fixture.h"
#include "forest/nodes.h"
#include "forest/tree_store.h"
#include "interpreter/loads_stores.h"
#include "runtime/app_file.h"
#include "runtime/listing.h"
#include "runtime/run_state.h"
#include "support/grammar_builder.h"
#include "support/unit_builder.h"
#include "units/dictionary_units.h"
#include "units/rules_units.h"

namespace korv {
namespace {

// A node takes one record for itself and one for each attribute, so with one column node numbers
// go up by 2: 341, 343, 345.
constexpr int16_t kColumns = 1;
constexpr int32_t kNodeBase = 341;

// What the rules saw on one call.
struct Call {
  std::string text;
  std::string aux;
  // Offset of the segment's first character in the input, after the breaks before it: 2 for the
  // "3.5" of "  3.5".
  int32_t byte_offset;
  int32_t char_position;
  // The forest's node top at the time of the call, which is the number of the node being analysed.
  int32_t input_node;
  // Position where the next tree value is to be written. It is 3 for the first input node, since
  // the root is at 1 and the node itself at 2.
  int32_t cursor;
  int32_t heap_size;  // of the text heap
  // Compares all fields, the heap size included, so two readings are equal only if they had also
  // read the same amount of input at each call.
  bool operator==(const Call&) const = default;
};

// A scripted rules engine: returns the scripted results in turn (1 once
// the script is used up). On 1 and -1 it does what the engine does: the
// input node's closer at the cursor, and the node top past the node.
struct Script {
  struct Step {
    int result;
    int16_t length;   // returned for -2 and -6
    bool declare;     // declare the delimiters "<" and ">" before returning
  };
  std::vector<Step> steps;
  // Counted from 0: reading the input writes index 0, and the reanalysis fixture sets 1 for tree
  // 2.
  int16_t tree_index = 0;  // the tree the rules are to write
  size_t next = 0;
  std::vector<Call> calls;
};
Script script;

// Records the call before it changes anything, so the cursor and node number are those the driver
// prepared. The length goes in as the size of the segment and comes back changed only for -2 and
// -6.
int scripted_rules(int16_t* start, int16_t* length, ForestHeader* forest, char* text,
                   int16_t /*end_chain*/, int16_t tree_index) {
  EXPECT_EQ(tree_index, script.tree_index);
  int32_t cursor = 0;
  get_sequence_read_cursor(&cursor);
  script.calls.push_back({std::string(text + *start, static_cast<size_t>(*length)),
                          std::string(analysis_context.auxiliary_text,
                                      static_cast<size_t>(analysis_context.auxiliary_length)),
                          input_position.input_byte_offset, input_position.input_char_position,
                          forest->base_tops[0], cursor, tree_state.text_heap_size});
  Script::Step s{1, 0, false};
  if (script.next < script.steps.size()) s = script.steps[script.next++];
  // Sets the delimiters during the call, as rules that declare them would, so the driver meets
  // them only after it has already cut the current segment.
  if (s.declare) {
    analysis_delimiters.delimiters_declared = 1;
    analysis_delimiters.opening_delimiter[0] = '<';
    analysis_delimiters.opening_length = 1;
    analysis_delimiters.closing_delimiter[0] = '>';
    analysis_delimiters.closing_length = 1;
  }
  // Only these two results write the closer and use up the node number. After other results the
  // cursor and the node top stay put, so a closer found in the tree then was written by the
  // driver.
  if (s.result == 1 || s.result == -1) {
    tree_state.value_register = -1;
    write_sequence_value();
    forest->base_tops[0] += kColumns + 1;
  }
  if (s.result == -2 || s.result == -6) *length = s.length;
  return s.result;
}

class AnalysisDriverTest : public ::testing::Test {
 protected:
  // Also called by hand at the start of a case inside a test, so it has to rebuild the whole
  // state, the script and the keywords included. Anything a case changes must be set after this
  // call.
  void SetUp() override {
    reset_analysis_driver();
    reset_analysis_delimiters();
    reset_analysis_variables();
    reset_matcher_store();
    reset_tree_store();
    reset_node_state();
    reset_input_position();
    tables.char_width = 1;
    tables.text_is_unicode = 0;
    tables.max_text_length = 4096;
    // Blank and full stop break; the full stop not after a digit; a
    // delimiter only after a blank or a 'b'.
    set_keywords({{117, " ."}, {118, ""}, {119, "0123456789"}, {135, " b"}});
    run.step = StepValues{};
    run.step.attribute_count = kColumns;
    run.forest = ForestHeader{};
    run.forest.sequence_count = 1;
    run.forest.base_tops[0] = kNodeBase;
    output_.assign(3 * 4096, '\0');
    run.buffers.output_text = output_.data();
    ASSERT_EQ(init_tree_store(), 1);
    ASSERT_EQ(init_matcher_store(), 1);
    script = Script{};
    analysis_driver.rules_runner = scripted_rules;
  }
  // The keyword table and the output buffer point into strings of this fixture, so the globals
  // must let go of them before the fixture is destroyed. One test also calls this itself, so
  // running it twice must do no harm.
  void TearDown() override {
    reset_analysis_driver();
    reset_analysis_delimiters();
    reset_analysis_variables();
    reset_matcher_store();
    reset_tree_store();
    reset_node_state();
    reset_input_position();
    tables.keyword_table = TextTable{};
    tables.char_width = 1;
    tables.max_text_length = 0;
    run.step = StepValues{};
    run.forest = ForestHeader{};
    run.buffers.output_text = nullptr;
  }

  // Fills a table of 140 keywords, numbers 0 to 139. Keyword 117 lists the break characters; the
  // character at place k of it has its no-break list in keyword 118 + k, so for " ." the blank
  // uses 118 and the full stop 119. Keyword 135 lists the characters a delimiter may follow.
  void set_keywords(const std::vector<std::pair<int, std::string>>& entries) {
    texts_.assign(140, "");
    for (const auto& [n, t] : entries) texts_[n] = t;
    pointers_.clear();
    lengths_.clear();
    // The pointers are taken only once all texts are in place, because changing a string can move
    // its bytes. The table stays valid until the next call or the end of the fixture.
    for (const std::string& t : texts_) {
      pointers_.push_back(t.data());
      lengths_.push_back(static_cast<int32_t>(t.size()));
    }
    tables.keyword_table.count = static_cast<int32_t>(texts_.size());
    tables.keyword_table.texts = pointers_.data();
    tables.keyword_table.lengths = lengths_.data();
  }

  // Runs the step's reading over `input` through a pipe fed beforehand.
  int analyse(const std::string& input) {
    // Everything is written before anything is read, on one thread, so an input has to fit in the
    // pipe's buffer or the write would block.
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    // Without this the reader would wait for more data instead of seeing the end of the input.
    close(fds[1]);
    return analyse_input(fds[0]);
  }

  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const Call& c : script.calls) out.push_back(c.text);
    return out;
  }

  // Sequence 0 from position 1 to the tree's last position.
  std::vector<int32_t> tree1() const {
    std::vector<int32_t> out;
    // Moves the global sequence cursor although the method is const, so call it only when the
    // analysis is done.
    select_sequence(0, 1);
    for (int32_t pos = 1; pos <= run.forest.sequence_table[0].last; ++pos) {
      read_sequence_value();
      out.push_back(tree_state.value_register);
    }
    return out;
  }

  std::string output_;
  std::vector<std::string> texts_;
  std::vector<const char*> pointers_;
  std::vector<int32_t> lengths_;
};

constexpr int32_t kNode1 = kNodeBase + kColumns + 1;  // the first input node
constexpr int32_t kNode2 = kNode1 + kColumns + 1;

// A break character does not break after a character of its own no-break list, nor straight after
// another break character. At a segment's start, with no previous character, it does break.
TEST_F(AnalysisDriverTest, BreakTestFollowsTheNoBreakListOfTheBreakCharacter) {
  struct Case {
    const char* name;
    char c;
    const char* previous;
    bool breaks;
  } cases[] = {
      {"not a break character", 'a', "b", false},
      {"break character at a segment's start", ' ', nullptr, true},
      {"blank after a letter", ' ', "a", true},
      {"full stop after a digit", '.', "5", false},
      {"full stop after a letter", '.', "a", true},
      {"blank after a break character", ' ', ".", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_segment_break(&c.c, c.previous), c.breaks) << c.name;
  }
  set_keywords({});
  const char blank = ' ';
  EXPECT_FALSE(is_segment_break(&blank, nullptr)) << "no break characters";
}

// The reading's break table answers as the keyword comparison for every
// byte after every byte (and at a segment's start), whatever the keywords
// hold: repeated break characters, NUL and high bytes, break characters
// whose no-break list lies past the keyword table, none at all.
TEST_F(AnalysisDriverTest, BreakTableAnswersAsTheKeywordComparison) {
  // The 40 characters run from 'A' to 'h' and would need lists 118 to 157. The table ends at 139,
  // so 'V' is the last one that has a list.
  std::string many;
  for (int i = 0; i < 40; ++i) many += static_cast<char>('A' + i);
  const struct {
    const char* name;
    std::vector<std::pair<int, std::string>> keywords;
  } cases[] = {
      {"blank and full stop", {{117, " ."}, {118, ""}, {119, "0123456789"}}},
      {"a repeated break character", {{117, " . "}, {118, "a"}, {119, "b"}, {120, "c"}}},
      {"NUL and high bytes",
       {{117, std::string("\0\xff", 2)}, {118, "\xff"}, {119, std::string("\0a", 2)}}},
      {"break characters past the keyword table", {{117, many}, {118, "x"}, {139, "y"}}},
      {"no break characters", {}},
  };
  for (const auto& c : cases) {
    set_keywords(c.keywords);
    // The break table is built from the keywords, so it must be prepared again after each change
    // to them.
    prepare_segment_breaks();
    // Mismatches are counted, not reported one by one: a keyword set takes 256 comparisons without
    // a previous character and 65536 with one.
    int differ = 0;
    for (int b = 0; b < 256; ++b) {
      const char at = static_cast<char>(b);
      differ += is_segment_break_by_table(&at, nullptr) != is_segment_break(&at, nullptr);
      for (int a = 0; a < 256; ++a) {
        const char before = static_cast<char>(a);
        differ += is_segment_break_by_table(&at, &before) != is_segment_break(&at, &before);
      }
    }
    EXPECT_EQ(differ, 0) << c.name;
  }
  // Two-byte characters keep the comparison.
  tables.char_width = 2;
  // The lengths are given explicitly because the strings contain NUL bytes, at which a plain
  // literal would end.
  set_keywords({{117, std::string(" \0.\0", 4)}, {119, std::string("5\0", 2)}});
  prepare_segment_breaks();
  // The last of these shares its first byte with the full stop but is another character, so a test
  // of one byte would wrongly break there.
  const char dot[2] = {'.', 0}, five[2] = {'5', 0}, letter[2] = {'a', 0}, dot_high[2] = {'.', 1};
  EXPECT_FALSE(is_segment_break_by_table(dot, five));
  EXPECT_TRUE(is_segment_break_by_table(dot, letter));
  EXPECT_FALSE(is_segment_break_by_table(dot_high, nullptr));
}

// Reading runs of characters up to the next break with the table gives
// what reading one character at a time with the keyword comparison gives:
// the same parts with their auxiliary texts and offsets, each analysed
// with the same part of the input read into the text heap, and the same
// counters at the end; around the 512-byte reads, the segment limit, no-
// break characters and UTF-8 characters.
TEST_F(AnalysisDriverTest, RunsOfCharactersReadAsOneCharacterAtATime) {
  // Builds words of 1 to 7 letters, each followed by the gap ("a", "bb", "ccc" and so on), and
  // cuts the result to exactly the given size, so breaks fall at many places in the 512-byte
  // reads.
  auto words = [](size_t bytes, const std::string& gap) {
    std::string t;
    for (size_t k = 0; t.size() < bytes; ++k) t += std::string(1 + k % 7, 'a' + k % 26) + gap;
    return t.substr(0, bytes);
  };
  const struct {
    const char* name;
    std::string input;
    bool unicode;
  } cases[] = {
      {"empty", "", false},
      {"breaks only", "  . .  ", false},
      {"words and blanks", words(3000, " "), false},
      {"a break at byte 511", std::string(511, 'x') + " y", false},
      {"a break at byte 512", std::string(512, 'x') + " y", false},
      {"a break at byte 513", std::string(513, 'x') + " y", false},
      {"segments of 2047, 2048 and 2049 characters",
       std::string(2047, 'a') + " " + std::string(2048, 'b') + " " + std::string(2049, 'c'), false},
      {"no text breaks", std::string(5000, 'a'), false},
      {"full stops after digits", words(1500, "5.") + "1.2.3 .x. 7.", false},
      {"UTF-8 words", words(1200, "\xc3\xa9 ") + "\xe2\x82\xac", true},
      {"ends in a break", words(700, " ") + " ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<Call>> calls;
    std::vector<std::vector<int32_t>> counters;
    // The keyword comparison runs first, so calls[0] and counters[0] are the reference and index 1
    // holds the reading by table.
    for (const uint8_t by_keyword : {1, 0}) {
      SetUp();
      tables.text_is_unicode = c.unicode ? 1 : 0;
      analysis_driver.breaks_by_keyword = by_keyword;
      EXPECT_EQ(analyse(c.input), 1);
      calls.push_back(script.calls);
      // Read before TearDown, which resets the counters.
      counters.push_back({input_position.input_byte_offset, input_position.input_char_position,
                          tree_state.text_heap_size, tree_state.text_heap_chars});
      TearDown();
    }
    // Two empty lists would compare equal, so an input with anything besides blanks and full stops
    // must have given at least one call.
    if (c.input.find_first_not_of(" .") != std::string::npos) {
      EXPECT_FALSE(calls[0].empty());
    }
    EXPECT_TRUE(calls[0] == calls[1]);
    EXPECT_EQ(counters[0], counters[1]);
  }
}

TEST_F(AnalysisDriverTest, DelimiterTestsNeedTheWholeTextAndAnAllowedPreviousCharacter) {
  // Only the opening delimiter is set; the closing one keeps length 0, which the check after the
  // loop relies on.
  std::memcpy(analysis_delimiters.opening_delimiter, "<<", 2);
  analysis_delimiters.opening_length = 2;
  struct Case {
    const char* name;
    const char* at;
    int32_t available;
    const char* previous;
    bool matches;
  } cases[] = {
      {"at a segment's start", "<<x", 3, nullptr, true},
      {"after a blank", "<<x", 3, " ", true},
      {"after a character outside keyword 135", "<<x", 3, "a", false},
      {"only half of it", "<x", 2, nullptr, false},
      {"fewer valid bytes than the delimiter", "<<", 1, nullptr, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(match_open_delimiter(c.at, c.available, c.previous), c.matches) << c.name;
  }
  EXPECT_FALSE(match_close_delimiter(">", 1, nullptr)) << "an empty delimiter never matches";
  // The same text matched after a blank above; without keyword 135 there is no character it may
  // follow.
  set_keywords({{117, " ."}});
  EXPECT_FALSE(match_open_delimiter("<<", 2, " ")) << "empty keyword 135 with a previous char";
}

TEST_F(AnalysisDriverTest, SegmentsEndAtBreaksAndKeepTheBreaksBeforeThemAsAuxiliaryText) {
  ASSERT_EQ(analyse("  3.5 ab.c 5. x"), 1);
  // "5. x" stays whole: the full stop follows a digit, which is in its no-break list, and the
  // blank follows a break character. "ab.c" is cut because 'b' is not in that list.
  EXPECT_EQ(texts(), (std::vector<std::string>{"3.5", "ab", "c", "5. x"}));
  const std::vector<std::string> aux{"  ", " ", ".", " "};
  const std::vector<int32_t> offsets{2, 6, 9, 11};
  ASSERT_EQ(script.calls.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(script.calls[i].aux, aux[i]) << i;
    EXPECT_EQ(script.calls[i].byte_offset, offsets[i]) << i;
    EXPECT_EQ(script.calls[i].char_position, offsets[i]) << i;
  }
  // The position and the heap cover all 15 bytes of the input, breaks included, not just the
  // segments' text.
  EXPECT_EQ(input_position.input_byte_offset, 15);
  EXPECT_EQ(tree_state.text_heap_size, 15);
}

TEST_F(AnalysisDriverTest, LongTextWithoutBreaksIsCutAtTheSegmentLimit) {
  ASSERT_EQ(analyse(std::string(5000, 'a')), 1);
  // 5000 = 2048 + 2048 + 904, so the third part starts at byte 4096.
  ASSERT_EQ(script.calls.size(), 3u);
  EXPECT_EQ(script.calls[0].text.size(), 2048u);
  EXPECT_EQ(script.calls[1].text.size(), 2048u);
  EXPECT_EQ(script.calls[2].text.size(), 904u);
  EXPECT_EQ(script.calls[2].byte_offset, 4096);
  EXPECT_EQ(tree_state.text_heap_size, 5000);
}

TEST_F(AnalysisDriverTest, TreeOneHoldsTheRootTheKeptInputNodesAndTheClosers) {
  // Rejected, kept without analyses, analysed.
  script.steps = {{-4, 0, false}, {-1, 0, false}, {1, 0, false}};
  ASSERT_EQ(analyse("a b c"), 1);
  ASSERT_EQ(script.calls.size(), 3u);
  // The rejected node's position and number go to the next one.
  EXPECT_EQ(script.calls[0].input_node, kNode1);
  EXPECT_EQ(script.calls[1].input_node, kNode1);
  EXPECT_EQ(script.calls[0].cursor, 3);
  EXPECT_EQ(script.calls[1].cursor, 3);
  EXPECT_EQ(script.calls[2].input_node, kNode2);
  // Positions 1 to 6 hold the root, two input nodes each with its closer, and the root's closer.
  // The rejected "a" has left no trace, although its text was analysed first.
  EXPECT_EQ(tree1(), (std::vector<int32_t>{kNodeBase, kNode1, -1, kNode2, -1, -1}));
  EXPECT_EQ(run.forest.sequence_table[0].first, 1);
  EXPECT_EQ(run.forest.sequence_table[0].last, 6);
}

TEST_F(AnalysisDriverTest, EmptyInputGivesTheRootAlone) {
  ASSERT_EQ(analyse(""), 1);
  EXPECT_TRUE(script.calls.empty());
  EXPECT_EQ(tree1(), (std::vector<int32_t>{kNodeBase, -1}));
  // The root alone has used its two records, so the next free number is 343.
  EXPECT_EQ(run.forest.base_tops[0], kNode1);
}

TEST_F(AnalysisDriverTest, SplitAnalysesTheFrontPartFirstWithTheAuxiliaryText) {
  struct Case {
    uint8_t pieces_at_start;
    std::vector<std::string> texts;
  } cases[] = {
      {0, {"abcdef", "abcd", "ef"}},  // N counts the back part
      {1, {"abcdef", "ab", "cdef"}},  // N counts the front part
  };
  for (const Case& c : cases) {
    SetUp();
    analysis_driver.pieces_at_start = c.pieces_at_start;
    // With N = 2, "abcdef" is cut after 4 characters if N counts the back part and after 2 if it
    // counts the front part. The script then runs out, so both parts get result 1.
    script.steps = {{-2, 2, false}};
    ASSERT_EQ(analyse(" abcdef"), 1);
    EXPECT_EQ(texts(), c.texts) << int{c.pieces_at_start};
    ASSERT_EQ(script.calls.size(), 3u);
    EXPECT_EQ(script.calls[1].aux, " ");
    EXPECT_EQ(script.calls[2].aux, "");
    // Each part is analysed at its own position in the input, under the
    // split node's position.
    EXPECT_EQ(script.calls[1].byte_offset, 1);
    // The leading blank puts the front part at 1, so the back part starts at 5 for "abcd" and at 3
    // for "ab".
    EXPECT_EQ(script.calls[2].byte_offset, 1 + static_cast<int32_t>(c.texts[1].size()));
    EXPECT_EQ(script.calls[1].cursor, 3);
    EXPECT_EQ(input_position.input_byte_offset, 7);
    EXPECT_EQ(tree1(), (std::vector<int32_t>{kNodeBase, kNode1, -1, kNode2, -1, -1}));
  }
}

TEST_F(AnalysisDriverTest, SplitLengthThatMakesNoProgressKeepsTheNodeWithoutAnalyses) {
  // A part must be shorter than the whole and not empty: 0 and -3 take nothing off, and 6 would
  // leave nothing of "abcdef". The node is kept, closed by the driver itself, and reading goes on
  // with "x".
  for (int16_t n : {0, 6, -3}) {
    SetUp();
    script.steps = {{-2, n, false}};
    ASSERT_EQ(analyse("abcdef x"), 1) << n;
    EXPECT_EQ(texts(), (std::vector<std::string>{"abcdef", "x"})) << n;
    EXPECT_EQ(tree1(), (std::vector<int32_t>{kNodeBase, kNode1, -1, kNode2, -1, -1})) << n;
  }
}

TEST_F(AnalysisDriverTest, SplitWithAllPendingPartsInUseEndsTheStep) {
  // Every scripted result splits again, so a further part is set aside each time before any is
  // finished. The 64th call finds no room left and ends the step with -1, well before the 100
  // results are used up.
  script.steps.assign(100, {-2, 1, false});
  EXPECT_EQ(analyse(std::string(100, 'a')), -1);
  EXPECT_EQ(script.calls.size(), 64u);
}

TEST_F(AnalysisDriverTest, RetryAnalysesTheShortenedPartUnderTheSameNode) {
  script.steps = {{-6, 2, false}};
  ASSERT_EQ(analyse("abcd"), 1);
  // The "cd" that the retry cut off is not analysed as a part of its own.
  EXPECT_EQ(texts(), (std::vector<std::string>{"abcd", "ab"}));
  EXPECT_EQ(script.calls[1].input_node, kNode1);
  EXPECT_EQ(script.calls[1].cursor, 3);
  EXPECT_EQ(tree1(), (std::vector<int32_t>{kNodeBase, kNode1, -1, -1}));

  SetUp();  // a length that does not shorten the part is not retried
  script.steps = {{-6, 9, false}};
  ASSERT_EQ(analyse("abcd"), 1);
  EXPECT_EQ(texts(), (std::vector<std::string>{"abcd"}));
  EXPECT_EQ(tree1(), (std::vector<int32_t>{kNodeBase, kNode1, -1, -1}));
}

TEST_F(AnalysisDriverTest, DeclaredDelimitersKeepADelimitedStretchInOneSegment) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> texts;
  } cases[] = {
      // The stretch grows past the blank up to the closing delimiter after
      // 'b', which keyword 135 allows; the rest is read as usual.
      {"closed", "<a b> c", {"<a", "<a b>", "c"}},
      // 'z' is outside keyword 135: the closing delimiter is not seen.
      {"not closed", "<a bz> c", {"<a", "<a bz> c"}},
      // Nothing opens: the segment ends again at once and is analysed again.
      {"none opened", "xa b", {"xa", "xa", "b"}},
  };
  for (const Case& c : cases) {
    SetUp();
    // The result -5 comes with the first segment only; the driver then extends or repeats that
    // segment with the delimiters known, and later calls get result 1.
    script.steps = {{-5, 0, true}};
    ASSERT_EQ(analyse(c.input), 1) << c.name;
    EXPECT_EQ(texts(), c.texts) << c.name;
    ASSERT_GE(script.calls.size(), 2u);
    // The repeated analysis reuses the node and the position of the first one, so a declaration
    // leaves no extra node in the tree.
    EXPECT_EQ(script.calls[1].input_node, kNode1) << c.name;
    EXPECT_EQ(script.calls[1].cursor, 3) << c.name;
  }
}

TEST_F(AnalysisDriverTest, AnOpeningDelimiterEndsTheSegmentBeforeIt) {
  analysis_delimiters.delimiters_declared = 1;
  analysis_delimiters.opening_delimiter[0] = '<';
  analysis_delimiters.opening_length = 1;
  analysis_delimiters.closing_delimiter[0] = '>';
  analysis_delimiters.closing_length = 1;
  // 'b' allows the delimiters; inside the stretch the full stop does not
  // break, and the closing delimiter ends the segment after it.
  ASSERT_EQ(analyse("ab<c.b>e"), 1);
  EXPECT_EQ(texts(), (std::vector<std::string>{"ab", "<c.b>", "e"}));
}

TEST_F(AnalysisDriverTest, TwoByteTextEndsAtATrailingPartialCharacter) {
  tables.char_width = 2;
  set_keywords({{117, std::string(" \0", 2)}});
  // Seven bytes are three characters and half of a fourth. The blank ends the segment "ab", and
  // the lone last byte is not analysed: the position stops at 6 while the heap has taken in all 7.
  ASSERT_EQ(analyse(std::string("a\0b\0 \0c", 7)), 1);
  EXPECT_EQ(texts(), (std::vector<std::string>{std::string("a\0b\0", 4)}));
  EXPECT_EQ(input_position.input_byte_offset, 6);
  EXPECT_EQ(tree_state.text_heap_size, 7);
}

TEST_F(AnalysisDriverTest, AuxiliaryTextKeepsAtMost1023BytesButAllAreCounted) {
  ASSERT_EQ(analyse(std::string(1100, ' ') + "a"), 1);
  ASSERT_EQ(script.calls.size(), 1u);
  EXPECT_EQ(script.calls[0].aux, std::string(1023, ' '));
  // The offset counts all 1100 blanks although only 1023 of them are passed on, so positions in
  // the input stay right.
  EXPECT_EQ(script.calls[0].byte_offset, 1100);
}

TEST_F(AnalysisDriverTest, ReadErrorIsReportedAfterTheTreeIsClosed) {
  // A writable array, because mkdtemp puts the real name over the X characters.
  char dir[] = "/tmp/korv-analysis-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const int fd = open(dir, O_RDONLY);  // reading a directory fails
  ASSERT_GE(fd, 0);
  // The failure shows only in the return value; the tree is still complete, with the root and its
  // closer.
  EXPECT_EQ(analyse_input(fd), -2);
  EXPECT_EQ(tree1(), (std::vector<int32_t>{kNodeBase, -1}));
  rmdir(dir);
}

TEST_F(AnalysisDriverTest, MissingUnitsEndTheStepBeforeAnyInput) {
  // No application is loaded in this fixture, so the units cannot be found.
  EXPECT_EQ(run_analysis_step("R", 1, "T", 1, "", 0, 1, 0, 0), -1);
  EXPECT_TRUE(script.calls.empty());
}

// Re-analysis: the caller's node kNodeBase with "abcdef" as attribute 0,
// tree 2 written from position 10.
class ReanalysisTest : public AnalysisDriverTest {
 protected:
  // Builds on the base set-up, which must come first because it resets the stores and the node
  // top. The node's two records are then created, its text stored, and the top moved past it to
  // 343.
  void SetUp() override {
    AnalysisDriverTest::SetUp();
    for (int32_t r = 0; r <= kColumns; ++r) put_node_record(kNodeBase + r, 0, 0, 0);
    write_node_attr_text(kNodeBase, 0, 6, "abcdef");
    run.forest.base_tops[0] = kNode1;
    // Tree 2 starts at position 10; its last position stays 0 until the node is closed.
    run.forest.sequence_table[1] = {10, 0};
    select_sequence(1, 10);
    analysis_driver.reanalysis_loaded = 1;
    script.tree_index = 1;
  }
  std::vector<int32_t> tree2() const {
    std::vector<int32_t> out;
    select_sequence(1, run.forest.sequence_table[1].first);
    for (int32_t pos = run.forest.sequence_table[1].first;
         pos <= run.forest.sequence_table[1].last; ++pos) {
      read_sequence_value();
      out.push_back(tree_state.value_register);
    }
    return out;
  }
};

TEST_F(ReanalysisTest, TextIsAnalysedAgainUntilTheRulesAcceptOrNothingIsLeft) {
  struct Case {
    const char* name;
    uint8_t pieces_at_start;
    std::vector<Script::Step> steps;
    std::vector<std::string> texts;
  } cases[] = {
      {"analysed", 0, {}, {"abcdef"}},
      {"split, pieces at the end: the front is kept", 0, {{-2, 2, false}}, {"abcdef", "abcd"}},
      {"split, pieces at the start: the back is kept", 1, {{-2, 2, false}}, {"abcdef", "cdef"}},
      {"retry shorter", 0, {{-6, 3, false}}, {"abcdef", "abc"}},
  };
  for (const Case& c : cases) {
    SetUp();
    analysis_driver.pieces_at_start = c.pieces_at_start;
    script.steps = c.steps;
    reanalyse_node_text(kNodeBase, 0, &run.forest, 1);
    EXPECT_EQ(texts(), c.texts) << c.name;
    for (const Call& call : script.calls) {
      // During the call the node top is set back to the caller's node, so the rules work on node
      // 341 and not on a new one. Afterwards it must be at 343 again, or the next node would
      // overwrite this one's records.
      EXPECT_EQ(call.input_node, kNodeBase) << c.name;
      EXPECT_EQ(call.cursor, 10) << c.name;
      EXPECT_EQ(call.aux, "") << c.name;
    }
    EXPECT_EQ(run.forest.base_tops[0], kNode1) << c.name;
  }
}

TEST_F(ReanalysisTest, TextWithoutAnalysesLeavesTheNodeClosedAndItsRecordsKept) {
  struct Case {
    const char* name;
    bool loaded;
    std::vector<Script::Step> steps;
    size_t calls;
  } cases[] = {
      {"units not loaded", false, {}, 0},
      {"rejected", true, {{-4, 0, false}}, 1},
      {"delimiters declared", true, {{-5, 0, true}}, 1},
      {"split that makes no progress", true, {{-2, 0, false}}, 1},
      {"retry that does not shorten", true, {{-6, 6, false}}, 1},
  };
  for (const Case& c : cases) {
    SetUp();
    analysis_driver.reanalysis_loaded = c.loaded ? 1 : 0;
    script.steps = c.steps;
    reanalyse_node_text(kNodeBase, 0, &run.forest, 1);
    EXPECT_EQ(script.calls.size(), c.calls) << c.name;
    // The scripted function writes nothing for these results, and is not even called in the first
    // case, so the single closer at position 10 comes from the driver. Without it the caller's
    // node would stay open.
    EXPECT_EQ(tree2(), std::vector<int32_t>{-1}) << c.name;
    EXPECT_EQ(run.forest.sequence_table[1].last, 10) << c.name;
    EXPECT_EQ(run.forest.base_tops[0], kNode1) << c.name;
  }
}

TEST_F(ReanalysisTest, UnitsThatCannotBeLoadedLeaveReanalysesOff) {
  const char names[3][256] = {"R", "T", ""};
  const int16_t lengths[3] = {1, 1, 0};
  const uint8_t flags[2] = {0, 0};
  load_reanalysis_units(names, lengths, 1, flags);
  EXPECT_EQ(analysis_driver.reanalysis_loaded, 0);
  // Set to 1 again so that the second call has to clear it: an empty rules name must turn
  // reanalysis off, not leave the former setting.
  analysis_driver.reanalysis_loaded = 1;
  const int16_t no_rules[3] = {0, 1, 0};
  load_reanalysis_units(names, no_rules, 1, flags);
  EXPECT_EQ(analysis_driver.reanalysis_loaded, 0);
}

// ---- The whole step on built units ----------------------------------------------------

constexpr int16_t kAnalysisStep = 1;

class AnalysisStepTest : public ::testing::Test {
 protected:
  // The application has to be loaded before the step's values are selected from it. The work
  // buffers are then supplied by hand, the tree and node stores set up afresh, and the scripted
  // rules installed last, after the driver's reset.
  void SetUp() override {
    fixture::AppBuilder app = fixture::standard_application(loaded_.dir());
    fixture::RulesUnitSpec rules;
    rules.name = "AR";
    rules.step = kAnalysisStep;
    rules.stamp = 5000;
    // The last sorted-set entry names the chain run when a word is used up.
    rules.sorted_sets = {fixture::SortedSetSpec{{}, 3}, fixture::SortedSetSpec{{}, 7}};
    app.unit_areas[fixture::rules_area_field(fixture::RulesKind::Analysis)] =
        fixture::rules_unit_area(fixture::RulesKind::Analysis, {rules});
    fixture::TextDictionaryUnitSpec text;
    text.name = "TD";
    text.step = kAnalysisStep;
    text.stamp = 5000;
    text.direction_word = 0x0101;
    fixture::MatcherNodeSpec leaf;
    leaf.kind = 0x4000;
    leaf.lo = 1;
    text.nodes = {fixture::MatcherNodeSpec{}, leaf};
    app.unit_areas[fixture::kTextDictionaryField] = fixture::text_dictionary_area({text});
    ASSERT_TRUE(loaded_.load(app));
    select_step_values(kAnalysisStep);
    const size_t m = 8192;
    // These strings are 16 bytes longer than the capacity reported for the output text and the
    // string heap below.
    for (std::string* b : {&output_, &word_, &heap_}) b->assign(3 * m + 16, '\0');
    for (std::string* b : {&work_, &text_, &aux_, &array_, &bulk_}) b->assign(m, '\0');
    run.buffers.output_text = output_.data();
    run.buffers.output_text_capacity = 3 * m;
    run.buffers.word_buffer = word_.data();
    run.buffers.vm_str_heap = heap_.data();
    run.buffers.str_heap_capacity = 3 * m;
    run.buffers.work_text = work_.data();
    run.buffers.text_buffer = text_.data();
    run.buffers.aux_text_buffer = aux_.data();
    run.buffers.array_result_buffer = array_.data();
    run.buffers.bulk_work_buffer = bulk_.data();
    run.forest = ForestHeader{};
    run.forest.sequence_count = 1;
    run.forest.base_tops[0] = kNodeBase;
    reset_tree_store();
    reset_node_state();
    ASSERT_EQ(init_tree_store(), 1);
    reset_analysis_driver();
    reset_analysis_delimiters();
    reset_input_position();
    script = Script{};
    analysis_driver.rules_runner = scripted_rules;
  }
  // Frees the cached units of this test's application, so the next test loads its own, and clears
  // the buffer pointers before the strings behind them are destroyed.
  void TearDown() override {
    free_analysis_rules_cache();
    free_text_dictionary_cache();
    free_analysis_dictionary_cache();
    reset_analysis_driver();
    reset_analysis_delimiters();
    reset_analysis_trace();
    reset_matcher_store();
    reset_tree_store();
    reset_node_state();
    reset_listing();
    run.step = StepValues{};
    run.forest = ForestHeader{};
    run.input = InputPath{};
    run.buffers = WorkBuffers{};
  }

  void set_input(const std::string& path) {
    run.input = InputPath{};
    std::memcpy(run.input.input_path, path.c_str(), path.size() + 1);
    // The stored length counts the terminating NUL: "a.txt" gives 6.
    run.input.input_path_len = static_cast<int16_t>(path.size() + 1);
  }

  int step(const char* rules = "AR", const char* text = "TD") {
    return run_analysis_step(rules, static_cast<int16_t>(std::strlen(rules)), text,
                             static_cast<int16_t>(std::strlen(text)), "", 0, kAnalysisStep, 0, 0);
  }

  dump_test::LoadedApplication loaded_;
  std::string output_, word_, heap_, work_, text_, aux_, array_, bulk_;
};

TEST_F(AnalysisStepTest, ReadsTheInputFileIntoTreeOneWithTheUnitsSettings) {
  const std::string input = loaded_.file("input.txt");
  std::ofstream(input, std::ios::binary) << "abc";
  set_input(input);
  // Set on purpose, to show that the step clears what an earlier one declared.
  analysis_delimiters.delimiters_declared = 1;  // left from an earlier step
  ASSERT_EQ(step(), 1);
  // This is the 7 of the last sorted-set entry; the 3 of the first entry is not used for it.
  EXPECT_EQ(analysis_driver.end_chain_position, 7);
  EXPECT_EQ(analysis_driver.pieces_at_start, 1);
  EXPECT_EQ(analysis_delimiters.delimiters_declared, 0);
  ASSERT_EQ(script.calls.size(), 1u);
  EXPECT_EQ(script.calls[0].text, "abc");
  EXPECT_EQ(run.forest.sequence_table[0].first, 1);
  // Root, input node, node closer and root closer make four positions.
  EXPECT_EQ(run.forest.sequence_table[0].last, 4);
  EXPECT_EQ(tree_state.text_heap_size, 3);
  unlink(input.c_str());
}

TEST_F(AnalysisStepTest, TheRulesEngineKeepsAnInputNodePerSegment) {
  const std::string input = loaded_.file("input.txt");
  std::ofstream(input, std::ios::binary) << "abc";
  set_input(input);
  // With no runner set, the driver calls the real rules engine on unit AR.
  analysis_driver.rules_runner = nullptr;
  ASSERT_EQ(step(), 1);
  select_sequence(0, 1);
  std::vector<int32_t> tree;
  for (int32_t pos = 1; pos <= run.forest.sequence_table[0].last; ++pos) {
    read_sequence_value();
    tree.push_back(tree_state.value_register);
  }
  // The engine may write more between the input node and the closers, so only the two ends of the
  // tree are checked. The node number uses the step's own attribute count, which comes from the
  // application and not from kColumns.
  ASSERT_GE(tree.size(), 4u);
  EXPECT_EQ(tree[0], kNodeBase);
  EXPECT_EQ(tree[1], kNodeBase + run.step.attribute_count + 1);
  EXPECT_EQ(tree.back(), -1);
  EXPECT_EQ(tree[tree.size() - 2], -1);
  unlink(input.c_str());
}

TEST_F(AnalysisStepTest, FailuresAreReportedBeforeAnyInputIsRead) {
  set_input(loaded_.file("no-such-input.txt"));
  EXPECT_EQ(step(), -2) << "input that cannot be opened";
  // The input path is still one that cannot be opened, so getting -1 instead of -2 shows that the
  // units are loaded before the input is opened.
  EXPECT_EQ(step("XX"), -1) << "rules unit missing";
  EXPECT_EQ(step("AR", "XX"), -1) << "text dictionary missing";
  EXPECT_TRUE(script.calls.empty());
}

}  // namespace
}  // namespace korv
