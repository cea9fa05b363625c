/*
 * Runs the dump scanner over short text files and checks its return values, the values it reads,
 * its position, its messages on standard error and whether its file is still open. Each test
 * writes its input to a file, opens it through the fixture and then calls the scan functions in
 * the order in which the tokens stand. They share the global dump_scanner, and read text, keys and
 * hex values come back in the application's work_text with a length. An application must be loaded
 * before a scan, because keywords, names, character width and the text limit come from it.
 */
#include "forest/dump_scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "forest/dump_fixture.h"
#include "runtime/run_state.h"

namespace korv {
namespace {

// Keyword numbers of the standard application's dump punctuation.
constexpr int16_t kOpen = 50, kClose = 51, kComma = 52, kNodes = 58, kBracketClose = 49;

// The scanner is global, so the fixture resets it before each load and again after each test;
// otherwise one test's file and settings could reach the next.
class DumpScannerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(load(dump_test::dump_application(app_.dir()))); }
  void TearDown() override { reset_dump_scanner(); }

  // Also called inside tests that need a changed application, such as another text limit or
  // character width; the text must be scanned after that.
  bool load(const fixture::AppBuilder& app) {
    reset_dump_scanner();
    return app_.load(app);
  }
  // Writes the text to a file and opens it for scanning, errors reported.
  void scan(const std::string& text) {
    // Set on every scan, so a test that wants silence must clear the flag after calling scan(),
    // not before.
    dump_scanner.scan_report_errors = 1;
    ASSERT_EQ(open_scan_file(app_.write("scan.txt", text).c_str(), 1), 0) << text;
  }
  // n counts bytes. The length is passed explicitly so that values containing zero bytes are
  // compared whole.
  std::string work(int16_t n) const { return std::string(app_.work_text().data(), n); }

  dump_test::LoadedApplication app_;
};

// A keyword placed at every interesting place of the window: inside the
// first half, across the halves, at the start of the second half, at the end
// of a full window, in the third block, which only a refill brings in, and
// across the edges of the file's 64 KiB reads.
TEST_F(DumpScannerTest, KeywordFoundWhereverTheWindowHoldsIt) {
  // The window is two halves of 512 bytes. At 509 the word covers bytes 509 to 513 and crosses the
  // halves; at 1019 it ends exactly with the window; at kScanReadBytes - 3 three letters come from
  // one read and two from the next.
  for (int at : {0, 300, 509, 510, 511, 512, 700, 1019, 1024, 1500, 2045, kScanReadBytes - 1024,
                 kScanReadBytes - 3, kScanReadBytes, kScanReadBytes + 509, 2 * kScanReadBytes - 2}) {
    scan(std::string(static_cast<size_t>(at), ' ') + "NODES");
    EXPECT_EQ(expect_scan_keyword(kNodes, 128, 0), 0) << "at " << at;
    // The blanks count too: a word at 509 leaves the position at 514.
    EXPECT_EQ(scan_byte_position(), at + 5) << "at " << at;
    EXPECT_EQ(peek_scan_keyword(kNodes), -1) << "at " << at;  // nothing after it
  }
}

// Bytes past the end of the input are never read, whatever the window
// still holds from an earlier block or an earlier scan.
TEST_F(DumpScannerTest, EndOfInputNeverReadsStaleBytes) {
  const struct {
    std::string text;
    int good;  // keywords 50 that must be found
  } cases[] = {{"", 0}, {"(", 1}, {"   ", 0}, {std::string(511, ' ') + "(", 1},
               {std::string(512, ' ') + "(", 1}, {"(((", 3}};
  for (const auto& c : cases) {
    // A leftover byte taken for input would be an open keyword, so the extra search below would
    // succeed instead of returning -1.
    scan(std::string(1100, '('));  // fills the whole window with the keyword
    close_scan_file();
    scan(c.text);
    // Capturing starts before the successful searches, so these must write nothing either.
    testing::internal::CaptureStderr();
    for (int i = 0; i < c.good; ++i) EXPECT_EQ(expect_scan_keyword(kOpen, 128, 0), 0);
    EXPECT_EQ(expect_scan_keyword(kOpen, 128, 0), -1) << "length " << c.text.size();
    // The end is reported once, as the expected token's message.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[128]\n0\n");
    // The failed search has closed the file; later calls must then fail instead of serving bytes
    // from the window.
    EXPECT_EQ(dump_scanner.fd, -1);
    EXPECT_EQ(peek_scan_keyword(kOpen), -1);
    char byte = 0;
    EXPECT_EQ(read_scan_bytes(&byte, 1), -1);
  }
}

TEST_F(DumpScannerTest, UnopenableFileReportsByFlag) {
  // Set here directly because this test opens its files without scan().
  dump_scanner.scan_report_errors = 1;
  struct Case {
    std::string path;
    uint8_t flag;
    std::string err;
  } cases[] = {{app_.file("missing"), 1, "[106]\n"},
               {app_.file("missing"), 0, "[155]\n"},
               {app_.dir(), 1, "[106]\n"}};  // a directory opens but cannot be read
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(open_scan_file(c.path.c_str(), c.flag), -1) << c.path;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.path;
    EXPECT_EQ(dump_scanner.fd, -1);
  }
  // With reporting off, even flag 1 writes nothing, though the open still fails.
  dump_scanner.scan_report_errors = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(open_scan_file(app_.file("missing").c_str(), 1), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(DumpScannerTest, MissingKeywordIsReportedOnlyWhenAsked) {
  for (uint8_t report : {1, 0}) {
    // An open does follow, but the comma comes first: expect_scan_keyword looks only at the next
    // token and does not search ahead.
    scan("  , (");
    dump_scanner.scan_report_errors = report;
    testing::internal::CaptureStderr();
    EXPECT_EQ(expect_scan_keyword(kOpen, 131, 7), -1);
    // The second and third arguments, 131 and 7, come back as the two lines of the message.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), report != 0 ? "[131]\n7\n" : "");
    EXPECT_EQ(dump_scanner.fd, -1);  // a failure closes the file
  }
}

TEST_F(DumpScannerTest, PeekAndSkipLeaveTheRightPosition) {
  scan("  ( NODESX NODES( ab ] ,");
  EXPECT_EQ(peek_scan_keyword(kOpen), 0);
  EXPECT_EQ(peek_scan_keyword(kOpen), 0);  // not consumed
  skip_scan_keyword(kOpen);
  EXPECT_EQ(peek_scan_name(kOpen, 0, 5, "NODES"), 1);  // a prefix of a longer word
  // Six bytes are exactly NODESX. This works only because the peek has already stepped over the
  // blank before the word, though it leaves the word itself unread.
  skip_scan_bytes(6);
  EXPECT_EQ(peek_scan_name(kOpen, 0, 5, "NODES"), 0);  // followed by keyword a
  EXPECT_EQ(peek_scan_name(kOpen, 0, 0, ""), 1);       // an empty name never matches
  skip_scan_bytes(5);
  EXPECT_EQ(expect_scan_keyword(kOpen, 128, 0), 0);
  // Unlike expect_scan_keyword, this passes over other text, here the key-like "ab", and consumes
  // the bracket, so the comma is next.
  EXPECT_EQ(skip_past_scan_keyword(kBracketClose), 0);
  EXPECT_EQ(expect_scan_keyword(kComma, 128, 0), 0);
  EXPECT_EQ(skip_past_scan_keyword(kBracketClose), -1);  // none before the end
}

TEST_F(DumpScannerTest, NameFollowedByBlankOrEitherKeyword) {
  const struct {
    std::string text;
    // Second keyword that may end the name; 0 means there is none, so "CAT,F-A" matches only when
    // the comma is given here.
    int16_t b;
    // 0 is a match and 1 is none. A name that runs into the end of the input, as in "CAT", does
    // not match, since nothing ends it.
    int32_t result;
  } cases[] = {{"CAT NOUN", 0, 0}, {"CAT(NOUN", 0, 0}, {"CAT,F-A", 0, 1}, {"CAT,F-A", kComma, 0},
               {"CAT)", kClose, 0}, {"CATS(", 0, 1}, {"CA", 0, 1}, {"CAT", 0, 1}};
  for (const auto& c : cases) {
    scan(c.text);
    EXPECT_EQ(peek_scan_name(kOpen, c.b, 3, "CAT"), c.result) << c.text;
  }
}

TEST_F(DumpScannerTest, Numbers) {
  scan(" 12)-5 ,) 0.5e1 -2.25 ) 99999999999999");
  int32_t n = -1;
  EXPECT_EQ(read_scan_count(&n, 132, 0), 0);
  EXPECT_EQ(n, 12);
  // The number readers leave the character that ended the number unread, so the close must be
  // skipped separately.
  skip_scan_keyword(kClose);
  EXPECT_EQ(read_scan_integer(&n, 134, 3), 0);
  EXPECT_EQ(n, -5);
  EXPECT_EQ(read_scan_count(&n, 132, 0), 0);  // no digit: a count of 0
  EXPECT_EQ(n, 0);
  skip_scan_keyword(kComma);
  testing::internal::CaptureStderr();
  // The next character is the close. A count would accept that as 0, but an integer needs a digit.
  EXPECT_EQ(read_scan_integer(&n, 134, 3), -1);  // no digit at all
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[134]\n3\n");

  scan("0.5e1 -2.25 ) - ");
  float f = 0;
  double d = 0;
  EXPECT_EQ(read_scan_float(&f, 134, 1), 0);
  EXPECT_FLOAT_EQ(f, 5.0f);
  EXPECT_EQ(read_scan_double(&d, 134, 1), 0);
  EXPECT_DOUBLE_EQ(d, -2.25);
  testing::internal::CaptureStderr();
  EXPECT_EQ(read_scan_double(&d, 134, 1), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[134]\n1\n");
}

TEST_F(DumpScannerTest, KeysStopAtBlankBracketOrOpenAndKeepEscapes) {
  // A backslash makes the next character part of the key and is itself dropped. A close or a comma
  // needs none, so "q)r,s(" gives the key "q)r,s".
  const struct {
    std::string text;
    std::string key;
  } cases[] = {{"  abc(7", "abc"}, {"a\\ b(", "a b"}, {"x\\(y[", "x(y"}, {"k\\\\ ", "k\\"},
               {"one two", "one"}, {"q)r,s(", "q)r,s"}};
  for (const auto& c : cases) {
    scan(c.text);
    int16_t n = 0;
    ASSERT_EQ(read_scan_key_word(&n), 0) << c.text;
    EXPECT_EQ(work(n), c.key) << c.text;
  }
  // An empty key is refused. The 2 in the message is the byte position after the two blanks, where
  // the key should have begun.
  scan("  (");
  testing::internal::CaptureStderr();
  int16_t n = 0;
  EXPECT_EQ(read_scan_key_word(&n), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[146]\n2\n");
}

// max_text_length 8: texts and keys of exactly eight characters fit
// work_text; nine do not, and nothing is written past it.
TEST_F(DumpScannerTest, LengthLimitIsWorkText) {
  fixture::AppBuilder app = dump_test::dump_application(app_.dir());
  app.max_text_length = 8;
  ASSERT_TRUE(load(app));
  int16_t n = 0;
  scan("abcdefgh) abcdefgh(");
  ASSERT_EQ(read_scan_text_value(&n, kClose), 0);
  EXPECT_EQ(work(n), "abcdefgh");
  skip_scan_keyword(kClose);
  ASSERT_EQ(read_scan_key_word(&n), 0);
  EXPECT_EQ(n, 8);
  scan("abcdefghi)");
  testing::internal::CaptureStderr();
  EXPECT_EQ(read_scan_text_value(&n, kClose), -1);
  // The position is that of the first character that does not fit: "abcdefgh" takes bytes 0 to 7,
  // and the ninth letter stands at 8.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[160]\n8\n");
  scan("abcdefghi(");
  testing::internal::CaptureStderr();
  EXPECT_EQ(read_scan_key_word(&n), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[146]\n8\n");
  // The limit applies to decoded bytes, not digits: 16 digits make 8 bytes and just fit.
  scan("\\v" + std::string(16, 'A') + ")");
  ASSERT_EQ(read_scan_hex_value(&n, kClose), 0);
  EXPECT_EQ(n, 8);
  scan("\\v" + std::string(18, 'A') + ")");
  testing::internal::CaptureStderr();
  EXPECT_EQ(read_scan_hex_value(&n, kClose), -1);
  // Two bytes of prefix and 16 accepted digits put the first digit too many at 18.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[160]\n18\n");
}

TEST_F(DumpScannerTest, TextValues) {
  // The value ends at a blank or at the keyword asked for, so the comma in "x,y)" is ordinary
  // text. A backslash keeps the next character, while \x with two digits gives a byte.
  const struct {
    std::string text;
    int32_t result;
    std::string value;
  } cases[] = {{" abc)", 0, "abc"},       {"a\\)b\\,c\\ d)", 0, "a)b,c d"},
               {"\\x41\\x0A)", 0, "A\n"},  {"x,y)", 0, "x,y"},
               {"tail end", 0, "tail"},   {")", -1, ""},
               {" ", -1, ""}};
  for (const auto& c : cases) {
    scan(c.text);
    int16_t n = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_scan_text_value(&n, kClose), c.result) << c.text;
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.result == 0) {
      EXPECT_EQ(work(n), c.value) << c.text;
    }
    // An empty text is refused; the end of the input is nobody's message.
    EXPECT_EQ(err.empty(), c.text != ")") << c.text << " " << err;
  }
}

TEST_F(DumpScannerTest, HexValues) {
  // Refused are an odd number of digits, a character that is no hex digit, a blank between digits,
  // a missing prefix and an empty value.
  const struct {
    std::string text;
    int32_t result;
    std::string value;
  } cases[] = {{"\\v4142)", 0, "AB"},     {" \\v00FF)", 0, std::string("\0\xFF", 2)},
               {"\\v414)", -1, ""},       {"\\v4G)", -1, ""},
               {"\\v4 1)", -1, ""},       {"4142)", -1, ""},
               {"\\v)", -1, ""},          {"\\v41", -1, ""}};
  for (const auto& c : cases) {
    scan(c.text);
    int16_t n = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_scan_hex_value(&n, kClose), c.result) << c.text;
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.result == 0) {
      EXPECT_EQ(work(n), c.value) << c.text;
    } else if (c.text != "\\v41") {  // a cut file ends without a message
      // Only the first line is compared, because the position on the second differs from case to
      // case.
      EXPECT_EQ(err.substr(0, 6), "[160]\n") << c.text;
    }
    // The file stays open exactly when the value was read; the cut input closes it too, although
    // it gives no message.
    EXPECT_EQ(dump_scanner.fd >= 0, c.result == 0);
  }
}

TEST_F(DumpScannerTest, NamedValuesAreLookedUp) {
  scan("MANGO) ZEBRA APPLE) PEAR) )");
  int32_t v = 0;
  EXPECT_EQ(read_scan_named_value(1, 3, &v, 134, 2), 0);
  // The result is the value's number, not its alphabetical rank: MANGO is 3 and ZEBRA is 2.
  EXPECT_EQ(v, 3);
  skip_scan_keyword(kClose);
  EXPECT_EQ(read_scan_named_value(1, 3, &v, 134, 2), 0);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(read_scan_named_value(1, 1, &v, 134, 2), 0);
  EXPECT_EQ(v, 1);
  skip_scan_keyword(kClose);
  testing::internal::CaptureStderr();
  EXPECT_EQ(read_scan_named_value(1, 3, &v, 134, 2), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[134]\n2\n");
  scan(")");
  testing::internal::CaptureStderr();
  EXPECT_EQ(read_scan_named_value(1, 3, &v, 134, 4), -1);  // empty name
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[134]\n4\n");
}

TEST_F(DumpScannerTest, RawBytesCrossTheHalves) {
  std::string text;
  // 26 does not divide 512 (19 * 26 + 18), so a half that was repeated, skipped or swapped would
  // shift the letters and show in the comparison.
  for (int i = 0; i < 1300; ++i) text += static_cast<char>('a' + i % 26);
  scan(text);
  std::string got(1300, '\0');
  EXPECT_EQ(read_scan_bytes(got.data(), 1300), 0);
  EXPECT_EQ(got, text);
  EXPECT_EQ(read_scan_bytes(got.data(), 1), -1);
  // Opened afresh so that the -1 below comes from the negative count and not from the end of the
  // input.
  scan(text);
  EXPECT_EQ(read_scan_bytes(got.data(), -1), -1);
}

TEST_F(DumpScannerTest, ClassTestsAndKeyEscape) {
  // The class tests return 0 for a member and -1 otherwise, so their results must not be used as
  // booleans.
  EXPECT_EQ(is_blank_char("\t"), 0);
  EXPECT_EQ(is_blank_char("x"), -1);
  EXPECT_EQ(is_integer_char("-"), 0);
  EXPECT_EQ(is_integer_char("."), -1);
  EXPECT_EQ(is_real_char("e"), 0);
  // Escaped are the characters that would end a key, and the backslash itself; a close and a comma
  // pass unchanged because the key reader takes them as text.
  const struct {
    char c;
    std::string out;
  } cases[] = {{'a', "a"},    {' ', "\\ "}, {'\n', "\\\n"}, {'(', "\\("},
               {'[', "\\["},  {'\\', "\\\\"}, {')', ")"},    {',', ","}};
  for (const auto& c : cases) {
    char out[8] = {};
    const int16_t n = append_escaped_char(out, &c.c);
    EXPECT_EQ(std::string(out, n), c.out) << c.c;
  }
}

// Two-byte characters: the classes and keywords compare whole cells.
TEST_F(DumpScannerTest, WideCharacters) {
  fixture::AppBuilder app = dump_test::dump_application(app_.dir());
  app.char_width = 2;
  ASSERT_TRUE(load(app));
  const std::string text = fixture::encode_text("  NODES( ab\\ c( 42 \\v4142)", 2);
  scan(text);
  EXPECT_EQ(expect_scan_keyword(kNodes, 128, 0), 0);
  EXPECT_EQ(expect_scan_keyword(kOpen, 128, 0), 0);
  int16_t n = 0;
  ASSERT_EQ(read_scan_key_word(&n), 0);
  // The length is in bytes: four characters of two bytes give 8.
  EXPECT_EQ(work(n), fixture::encode_text("ab c", 2));
  skip_scan_keyword(kOpen);
  int32_t v = 0;
  EXPECT_EQ(read_scan_count(&v, 132, 0), 0);
  EXPECT_EQ(v, 42);
  ASSERT_EQ(read_scan_hex_value(&n, kClose), 0);
  // Hex digits name bytes, not characters, so the value is two bytes even though each digit took
  // two in the file.
  EXPECT_EQ(work(n), "AB");
}

}  // namespace
}  // namespace korv
