// The output stream and the generation output file: separators between
// pieces, the line breaking of the writer, creating and appending, the path
// of the file, and the failures of the file.
#include "engines/generation/output_writer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engines/generation/segments.h"
#include "engines/variable_store.h"
#include "forest/dump_fixture.h"
#include "runtime/app_file.h"
#include "runtime/run_state.h"

namespace korv {
namespace {

struct Piece {
  std::string text;
  // Zero is the plain piece: set off from the text before it by a blank, and followed by a line
  // end when it is the last one.
  int32_t flags = 0;
};

class OutputWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { start(1); }

  // Takes the character width because it has to be in the application image before loading. The
  // reset of the writer also clears what a test set in it, so tests change output_writer only
  // after SetUp has run.
  void start(int16_t char_width) {
    fixture::AppBuilder app = fixture::standard_application(loaded_.dir(), &paths_);
    app.char_width = char_width;
    ASSERT_TRUE(loaded_.load(app));
    output_.assign(4096, '\0');
    // The pointer is taken after assign, which may move the vector's storage. Resizing output_
    // later would leave run.buffers pointing at freed memory.
    run.buffers.output_text = output_.data();
    run.buffers.output_text_capacity = static_cast<int32_t>(output_.size());
    reset_generation_segments();
    reset_output_writer();
    run.input = InputPath{};
    ASSERT_EQ(init_variable_store(), 1);
  }

  void TearDown() override {
    reset_variable_store();
    reset_generation_segments();
    reset_output_writer();
    run.input = InputPath{};
    // The buffer pointer refers into output_, which dies with the fixture, so the global must let
    // go of it here.
    run.buffers = WorkBuffers{};
    unlink(paths_.output.c_str());
    // Opening a file that already exists leaves its mode as it was, so a leftover named.txt would
    // upset the test of the umask.
    unlink(loaded_.file("named.txt").c_str());
  }

  // Entry i of the segment table holds `piece`, its text at `offset`.
  void set_entry(int i, const Piece& piece, int32_t offset) {
    TextSegment& s = segments.segment_table[i];
    s.offset = offset;
    s.length = static_cast<int32_t>(piece.text.size());
    s.flags = piece.flags;
    s.node = 100 + i;
    piece.text.copy(output_.data() + offset, piece.text.size());
  }

  // The pieces as the pending entries of the table, texts end to end.
  void set_pending(const std::vector<Piece>& pieces) {
    // Texts start at byte 1, and the fill mark ends one past the last text: {"ab"}, {"cd"} lie at
    // offsets 1 and 3 with a fill of 5.
    int32_t offset = 1;
    for (size_t i = 0; i < pieces.size(); ++i) {
      set_entry(static_cast<int>(i), pieces[i], offset);
      offset += static_cast<int32_t>(pieces[i].text.size());
    }
    segments.segment_count = static_cast<int16_t>(pieces.size());
    segments.output_text_fill = offset;
  }

  // The output path as an output-path command leaves it.
  void name_output(const std::string& path, bool fresh) {
    // The zero byte is counted in the stored length, so a path of 9 characters is stored with
    // length 10.
    const std::string expanded = path + std::string(1, '\0');
    expanded.copy(run.input.expanded_output_path, expanded.size());
    run.input.expanded_output_path_len = static_cast<int16_t>(expanded.size());
    run.input.output_file_fresh = fresh;
  }

  // Reads the bytes from the variable store, not from the file, so it shows what
  // emit_first_segment has added before anything is written out.
  std::string stream() {
    std::string s(static_cast<size_t>(variable_store.output_stream_length), '\0');
    read_output_stream(0, variable_store.output_stream_length, s.data());
    return s;
  }

  // A file that cannot be opened gives an empty string, so an expected "" does not tell a missing
  // file from an empty one.
  static std::string file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

  // Runs one whole command and returns the full content of the default output file, earlier output
  // included. The status is checked with EXPECT because a fatal ASSERT cannot be used in a
  // function that returns a value.
  std::string write(const std::vector<Piece>& pieces) {
    set_pending(pieces);
    EXPECT_EQ(write_output_stream(), 1);
    return file(paths_.output);
  }

  dump_test::LoadedApplication loaded_;
  fixture::StandardPaths paths_;
  std::vector<char> output_;
};

// ---- Pieces into the stream ---------------------------------------------------------

struct SeparatorCase {
  const char* name;
  std::vector<Piece> pieces;
  int32_t flags_before;  // last_segment_flags left by an earlier command
  std::string expected;
};

class SeparatorTest : public OutputWriterTest,
                      public ::testing::WithParamInterface<SeparatorCase> {};

TEST_P(SeparatorTest, WritesThePieces) {
  const SeparatorCase& c = GetParam();
  // Matters where no piece is pending: the flags left before then decide alone whether the file
  // gets its closing line end.
  output_writer.last_segment_flags = c.flags_before;
  EXPECT_EQ(write(c.pieces), c.expected);
}

// A blank goes between two pieces unless the later one is flagged SEGMENT_NO_SEPARATOR or the text
// so far already ends in a blank, tab or line end. The closing line end depends on the last piece:
// {"ab"}, {"cd", SEGMENT_UNPAGED} gives "ab cd", while an unpaged "ab" followed by a plain "cd"
// gives "ab cd\n".
INSTANTIATE_TEST_SUITE_P(
    Pieces, SeparatorTest,
    ::testing::Values(
        SeparatorCase{"OneBlankBetweenTwo", {{"ab"}, {"cd"}}, 0, "ab cd\n"},
        SeparatorCase{"JoinedToThePieceBefore", {{"ab"}, {"cd", SEGMENT_NO_SEPARATOR}}, 0,
                      "abcd\n"},
        SeparatorCase{"FirstJoinedToAnEmptyStream", {{"ab", SEGMENT_NO_SEPARATOR}}, 0, "ab\n"},
        SeparatorCase{"AfterATrailingBlank", {{"ab "}, {"cd"}}, 0, "ab cd\n"},
        SeparatorCase{"AfterATrailingTab", {{"ab\t"}, {"cd"}}, 0, "ab\tcd\n"},
        SeparatorCase{"AfterALineEnd", {{"ab\n"}, {"cd"}}, 0, "ab\ncd\n"},
        SeparatorCase{"AnEmptyPieceAddsNothing", {{"ab"}, {""}, {"cd"}}, 0, "ab cd\n"},
        SeparatorCase{"UnpagedLastPiece", {{"ab"}, {"cd", SEGMENT_UNPAGED}}, 0, "ab cd"},
        SeparatorCase{"UnpagedEmptyLastPiece", {{"ab"}, {"", SEGMENT_UNPAGED}}, 0, "ab"},
        SeparatorCase{"PagedAgainAfterUnpaged", {{"ab", SEGMENT_UNPAGED}, {"cd"}}, 0, "ab cd\n"},
        SeparatorCase{"EmptyStream", {}, 0, "\n"},
        SeparatorCase{"EmptyStreamAfterAnUnpagedCommand", {}, SEGMENT_UNPAGED, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OutputWriterTest, FirstSegmentLeavesTheTableInEntryOrder) {
  // Ten finished pieces whose texts lie in reverse order in the buffer.
  int32_t offset = 200;
  // Entry i holds i + 1 copies of one letter, so "a" lies at 199, "bb" at 197 and the ten letters
  // j at 145. Compacting in buffer order instead of entry order would put the j's at offset 0 and
  // fail the checks below.
  for (int i = 0; i < kSegmentTableSize; ++i) {
    const Piece p{std::string(static_cast<size_t>(i + 1), static_cast<char>('a' + i))};
    offset -= static_cast<int32_t>(p.text.size());
    set_entry(i, p, offset);
  }
  segments.segment_count = kSegmentTableSize;
  segments.output_text_fill = 200;

  emit_first_segment();

  EXPECT_EQ(stream(), "a");
  EXPECT_EQ(segments.segment_count, 9);
  int32_t expected_offset = 0;
  // Every remaining entry has moved down by one: entry 0 is now "bb" with node 101 at offset 0,
  // entry 1 is "ccc" at offset 2, and the fill ends at 2 + 3 + ... + 10 = 54.
  for (int i = 0; i < 9; ++i) {
    const TextSegment& s = segments.segment_table[i];
    EXPECT_EQ(s.offset, expected_offset) << "entry " << i;
    EXPECT_EQ(s.node, 101 + i) << "entry " << i;
    EXPECT_EQ(std::string(output_.data() + s.offset, static_cast<size_t>(s.length)),
              std::string(static_cast<size_t>(i + 2), static_cast<char>('b' + i)))
        << "entry " << i;
    expected_offset += s.length;
  }
  EXPECT_EQ(segments.output_text_fill, expected_offset);
  EXPECT_EQ(segments.segment_table[9].node, 109);  // keeps its old content

  emit_first_segment();
  EXPECT_EQ(stream(), "a bb");
}

TEST_F(OutputWriterTest, EmptyFirstSegmentKeepsTheFlagsOfTheOneBefore) {
  // The second piece has flags 0. If an empty piece stored its flags, the SEGMENT_UNPAGED of "ab"
  // would be lost after the second call.
  set_pending({{"ab", SEGMENT_UNPAGED}, {"", 0}});
  emit_first_segment();
  emit_first_segment();
  EXPECT_EQ(stream(), "ab");
  EXPECT_EQ(output_writer.last_segment_flags, SEGMENT_UNPAGED);
}

// ---- Lines of the file ------------------------------------------------------------------

struct LineCase {
  const char* name;
  std::string text;
  int32_t flags;
  std::string expected;
};

const std::string x100(100, 'x');
// Two characters past the limit of 128, so the first blank after it is where the line breaks; x100
// stays below the limit.
const std::string x130(130, 'x');
const std::string x300(300, 'x');

class LineTest : public OutputWriterTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LineTest, BreaksTheLines) {
  const LineCase& c = GetParam();
  EXPECT_EQ(write({{c.text, c.flags}}), c.expected);
}

// The blank stays at the end of the broken line and the count starts again after it: 130 x's and "
// yy zz" break once, before "yy". A blank before the limit is passed over, as in "a " followed by
// 130 x's, and a text without blanks stays whole even at 600 characters.
INSTANTIATE_TEST_SUITE_P(
    Lines, LineTest,
    ::testing::Values(
        LineCase{"LineEndsKept", "one\ntwo\n", 0, "one\ntwo\n\n"},
        LineCase{"ShortLineUnbroken", x100 + " y", 0, x100 + " y\n"},
        LineCase{"BrokenAfterTheFirstBlankPast128", x130 + " yy zz", 0, x130 + " \nyy zz\n"},
        LineCase{"EarlierBlankDoesNotBreak", "a " + x130 + " b", 0, "a " + x130 + " \nb\n"},
        LineCase{"LineEndRestartsTheCount", x100 + "\n" + x100 + " z", 0,
                 x100 + "\n" + x100 + " z\n"},
        LineCase{"CountGoesOnPastAFlush", x300 + " y", 0, x300 + " \ny\n"},
        LineCase{"LongLineWithoutBlanksUnchanged", x300 + x300, 0, x300 + x300 + "\n"},
        LineCase{"UnpagedNeverBroken", x130 + " yy", SEGMENT_UNPAGED, x130 + " yy"}),
    [](const auto& info) { return std::string(info.param.name); });

// Two-byte characters: separators and breaks look at whole characters only.
std::string wide(const std::string& ascii) {
  std::string s;
  // The braces matter: they build a string of the two characters, whereas parentheses would ask
  // for ch copies of the zero byte.
  for (char ch : ascii) s += std::string{ch, '\0'};
  return s;
}

struct WideCase {
  const char* name;
  std::vector<Piece> pieces;
  std::string expected;
};

class WideCharacterTest : public OutputWriterTest,
                          public ::testing::WithParamInterface<WideCase> {
 protected:
  // Replaces the base SetUp instead of calling it, so the application is loaded just once, with
  // two-byte characters.
  void SetUp() override { start(2); }
};

TEST_P(WideCharacterTest, WritesWholeCharacters) {
  EXPECT_EQ(write(GetParam().pieces), GetParam().expected);
}

// "A" + blank byte, then a zero byte + "A": the bytes 0x20 0x00 across the
// two characters are no blank.
const std::string kStraddle = std::string("A \0A", 4);

// A character made of "A" and a blank byte is not a blank, so the separator is still written after
// it. In the last case the straddling bytes come after 130 x's, past the limit, yet the break
// waits for the whole blank before "y". Separators and line ends are two bytes wide here too.
INSTANTIATE_TEST_SUITE_P(
    Characters, WideCharacterTest,
    ::testing::Values(
        WideCase{"SeparatorAfterALastCharacterEndingInABlankByte",
                 {{wide("a") + std::string("A ", 2)}, {wide("b")}},
                 wide("a") + std::string("A ", 2) + wide(" b\n")},
        WideCase{"NoSeparatorAfterABlankCharacter", {{wide("a ")}, {wide("b")}}, wide("a b\n")},
        WideCase{"BreakOnlyAfterAWholeBlank",
                 {{wide(std::string(130, 'x')) + kStraddle + wide(" y")}},
                 wide(std::string(130, 'x')) + kStraddle + wide(" \ny\n")}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The file ---------------------------------------------------------------------------

TEST_F(OutputWriterTest, LaterCommandsAppendUntilAPathIsNamedAfresh) {
  const std::string named = loaded_.file("named.txt");
  // The path is not marked fresh, yet the first command creates the file, because the writer has
  // just been reset.
  name_output(named, false);
  set_pending({{"one"}});
  ASSERT_EQ(write_output_stream(), 1);
  EXPECT_EQ(file(named), "one\n");

  // Each further command begins with a newly initialised variable store, while output_writer is
  // left alone so that it still knows the file was created.
  ASSERT_EQ(init_variable_store(), 1);
  set_pending({{"two"}});
  ASSERT_EQ(write_output_stream(), 1);
  EXPECT_EQ(file(named), "one\ntwo\n");

  name_output(named, true);
  ASSERT_EQ(init_variable_store(), 1);
  set_pending({{"three"}});
  ASSERT_EQ(write_output_stream(), 1);
  EXPECT_EQ(file(named), "three\n");
  // The mark is used up by the write; if it stayed set, the next command would start the file over
  // instead of appending.
  EXPECT_FALSE(run.input.output_file_fresh);
}

TEST_F(OutputWriterTest, CreatedWithTheModeTheUmaskLeaves) {
  const mode_t old_mask = umask(077);
  name_output(loaded_.file("named.txt"), false);
  set_pending({{"one"}});
  const int16_t status = write_output_stream();
  // The mask belongs to the whole process, so it is put back before the first ASSERT, which could
  // leave the test early and pass 077 on to later tests.
  umask(old_mask);
  ASSERT_EQ(status, 1);
  struct stat st {};
  ASSERT_EQ(stat(loaded_.file("named.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

struct PathCase {
  const char* name;
  std::string expanded;  // the expanded output path with its terminator
};

class FallbackPathTest : public OutputWriterTest,
                         public ::testing::WithParamInterface<PathCase> {};

TEST_P(FallbackPathTest, WritesToTheMessagePath) {
  const std::string& e = GetParam().expanded;
  // Copied directly because name_output adds a terminator to whatever it gets and so could not
  // produce the length 0 of the first case. Lengths 0 and 1 both count as no path.
  e.copy(run.input.expanded_output_path, e.size());
  run.input.expanded_output_path_len = static_cast<int16_t>(e.size());
  EXPECT_EQ(write({{"one"}}), "one\n");
}

INSTANTIATE_TEST_SUITE_P(Paths, FallbackPathTest,
                         ::testing::Values(PathCase{"NoExpansion", ""},
                                           PathCase{"OnlyTheTerminator", std::string(1, '\0')}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
  const char* name;
  std::string path;
  // Chooses how the file is opened: 0 takes the creating branch, 1 the appending one.
  uint8_t created;
};

class OutputFailureTest : public OutputWriterTest,
                          public ::testing::WithParamInterface<FailureCase> {};

TEST_P(OutputFailureTest, ReportsTheFailureAndReleasesTheStore) {
  const FailureCase& c = GetParam();
  name_output(c.path, false);
  output_writer.output_created = c.created;
  set_pending({{"one"}});
  ::testing::internal::CaptureStderr();
  const int16_t status = write_output_stream();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, -1);
  EXPECT_EQ(err, "[104]\n");
  // The store has to be given up on the failing path as well, not only after a successful write.
  EXPECT_EQ(program_variable_store.directory_size, 0);
}

// /dev/full can be opened but refuses written data for lack of space, so the last case gets past
// the open and fails in the write itself.
INSTANTIATE_TEST_SUITE_P(
    Failures, OutputFailureTest,
    ::testing::Values(FailureCase{"CannotCreate", "/nonexistent-dir/out.txt", 0},
                      FailureCase{"CannotOpenForAppending", "/nonexistent-dir/out.txt", 1},
                      FailureCase{"CannotWriteInFull", "/dev/full", 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korv
