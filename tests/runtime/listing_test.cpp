/*
 * Builds small applications, loads them through the real loader and checks the listing file byte
 * for byte after openings, lines and closings. An opening writes the title, then heading and
 * subtitle on one line, then an input-name line when a name is given, then a blank line. The path,
 * line end and input label come from the loaded application, so each test loads before it opens.
 * Loaded tables and listing state are global to the process, which is why they are reset after
 * each test and between the cases of a loop.
 */
#include "runtime/listing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "app_file_support.h"
#include "runtime/app_file.h"
#include "runtime/memory.h"

namespace {

using apptest::read_file;
using fixture::AppBuilder;
using fixture::encode_text;

class ListingTest : public ::testing::Test {
 protected:
  void TearDown() override { apptest::reset_all(); }

  // Line end "\n", blank " ", input-name label "Input: ", message 0 "#".
  AppBuilder app(int cw = 1, int mcw = 1, bool unicode = false) {
    AppBuilder a;
    a.char_width = static_cast<int16_t>(cw);
    a.message_char_width = static_cast<int16_t>(mcw);
    a.text_is_unicode = unicode ? 1 : 0;
    a.has_dictionary = false;
    a.has_templates = false;
    a.keywords = {{0, "\n"}, {2, " "}, {42, "Input: "}};
    a.messages = {{0, "#"}};
    std::string path = apptest::path_message(listing_path);
    // The raw message must fill whole message characters. At width 2 a path of 20 bytes plus its
    // NUL is 21 bytes and grows to 22.
    if (path.size() % mcw != 0) path.resize(path.size() + mcw - path.size() % mcw, '\0');
    a.messages_raw[31] = path;  // a byte string, whatever the message width
    a.scripts = {"$"};
    return a;
  }
  // The assertion ends only this helper, not the calling test. The other results are -2 when the
  // file cannot be written and -1 when its header is refused.
  void load(const AppBuilder& a) { ASSERT_EQ(apptest::load_app(a, app_path), 1); }

  // Opens with heading, subtitle and title given as ASCII, encoded in the
  // application's width.
  void open(const std::string& heading, const std::string& subtitle, const std::string& title,
            const std::string& extra = "") {
    // Width and encoding are read from the loaded tables, so calling this before load would encode
    // for the wrong application.
    const int cw = korv::tables.char_width;
    const bool u = korv::tables.text_is_unicode != 0;
    const std::string h = encode_text(heading, cw, u), s = encode_text(subtitle, cw, u),
                      t = encode_text(title, cw, u), e = encode_text(extra, cw, u);
    // Lengths are counted in bytes, not characters: "HEAD" at width 2 goes in as 8.
    korv::open_listing(h.data(), static_cast<int16_t>(h.size()), s.data(),
                       static_cast<int16_t>(s.size()), t.data(), static_cast<int16_t>(t.size()),
                       e.data(), static_cast<int16_t>(e.size()));
  }
  void line(const std::string& text) {
    const std::string t = encode_text(text, korv::tables.char_width);
    korv::write_listing_line(t.data(), static_cast<int16_t>(t.size()));
  }
  std::string listing() { return read_file(listing_path); }

  // Must stay ahead of the two paths, whose initializers call it. It is also destroyed after them,
  // and after TearDown has closed the application's descriptor.
  apptest::TempDir dir;
  std::string app_path = dir.file("app.bin");
  std::string listing_path = dir.file("listing.txt");
};

TEST_F(ListingTest, EachOpeningWritesABlockAndTheFirstEmptiesTheFile) {
  load(app());
  apptest::write_file(listing_path, "left from an earlier run\n");
  // A fixed mask makes the mode check below independent of the environment: 0666 without 022 is
  // 0644.
  const mode_t old_mask = umask(022);
  open("HEAD1", " sub", "Title");
  umask(old_mask);
  line("line one");
  korv::write_listing_blank_lines(2);
  korv::close_listing();
  line("after close");  // the listing is closed: nothing
  // This second opening appends, since only the first one empties the file. Its block still
  // carries "Title", because the title kept from the first opening wins.
  open("HEAD2", "", "Other title", "in.txt");
  line("line two");
  korv::close_listing();
  EXPECT_EQ(listing(),
            "Title\nHEAD1 sub\n\nline one\n\n\n"
            "Title\nHEAD2\nInput: in.txt\n\nline two\n");
  // Created with 0666 less the umask: others may read it, not change it.
  struct stat info;
  ASSERT_EQ(stat(listing_path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(ListingTest, NothingIsWrittenWhileClosed) {
  load(app());
  line("before any opening");
  korv::write_listing_blank_lines(3);
  EXPECT_FALSE(korv::listing.listing_open);
  // Neither loading nor writing while closed may create the file.
  EXPECT_NE(access(listing_path.c_str(), F_OK), 0);
}

TEST_F(ListingTest, OpeningWhileOpenChangesNothing) {
  load(app());
  open("FIRST", "", "T");
  // Nothing of this call may show up, neither its title nor its input name, and the line that
  // follows belongs to the first block.
  open("SECOND", "", "T2", "x");
  line("l");
  korv::close_listing();
  EXPECT_EQ(listing(), "T\nFIRST\n\nl\n");
}

TEST_F(ListingTest, HeaderLineIsCutAtNinetyCharacters) {
  const std::string name(200, 'n');
  struct Case {
    const char* label;
    int cw;
    bool unicode;
    std::string heading, extra;
    std::string expected_header;  // as ASCII / UTF-8
  } cases[] = {
      // 4 + 1 + 7 = 12 characters before the name leave 78 for it.
      {"narrow", 1, false, "HEAD", name, "HEAD\nInput: " + std::string(78, 'n')},
      {"wide", 2, false, "HEAD", name, "HEAD\nInput: " + std::string(78, 'n')},
      // A heading of 90 characters or more leaves no room for the name.
      {"long heading", 1, false, std::string(95, 'h'), "in.txt",
       std::string(95, 'h') + "\nInput: "},
      // UTF-8: 13 bytes before the name, then two-byte characters; the
      // 39th would end at byte 91 and is left out whole.
      {"utf-8", 1, true, "HEADX", [] {
         std::string s;
         for (int i = 0; i < 60; ++i) s += "\xC3\xA9";
         return s;
       }(),
       [] {
         std::string s = "HEADX\nInput: ";
         for (int i = 0; i < 38; ++i) s += "\xC3\xA9";
         return s;
       }()},
      // UTF-16: a surrogate pair is not split.
      {"utf-16", 2, true, "HEAD", "n" + std::string(40, 'x') + [] {
         std::string s;
         for (int i = 0; i < 30; ++i) s += "\xF0\x9F\x98\x80";
         return s;
       }(),
       [] {
         // 4 + 1 + 7 units, then "n" and 40 "x", make 53 of 90. Eighteen pairs bring that to 89; a
         // nineteenth would end at 91, so it is dropped whole.
         std::string s = "HEAD\nInput: n" + std::string(40, 'x');
         for (int i = 0; i < 18; ++i) s += "\xF0\x9F\x98\x80";
         return s;
       }()},
  };
  for (const Case& c : cases) {
    load(app(c.cw, 1, c.unicode));
    // Without this, an opening that wrote nothing could be compared with the previous case's
    // output.
    std::remove(listing_path.c_str());
    open(c.heading, "", "", c.extra);
    korv::close_listing();
    const std::string expected =
        encode_text("\n" + c.expected_header + "\n\n", c.cw, c.unicode);
    // The leading line end in the expected text is the title line: an empty title still gets one.
    EXPECT_EQ(listing(), expected) << c.label;
    apptest::reset_all();
  }
}

// Heading and subtitle share 256 characters, or 256 bytes in UTF-8. A heading of 200 leaves 56 for
// the subtitle. After 255 bytes the two-byte character does not fit, and the cut ends the text
// there, so "tape" is not kept either.
TEST_F(ListingTest, HeadingAndSubtitleAreCutToTheirRoom) {
  struct Case {
    int cw;
    bool unicode;
    std::string heading, subtitle;
    std::string expected;  // heading and subtitle as kept
  } cases[] = {
      {2, false, std::string(200, 'h'), std::string(100, 's'),
       std::string(200, 'h') + std::string(56, 's')},
      // UTF-8: a character that would pass byte 256 is left out whole.
      {1, true, std::string(255, 'h'), "\xC3\xA9tape", std::string(255, 'h')},
  };
  for (const Case& c : cases) {
    load(app(c.cw, 1, c.unicode));
    std::remove(listing_path.c_str());
    open(c.heading, c.subtitle, "", "in");
    korv::close_listing();
    // Both kept headings are longer than 90, so the name "in" finds no room and only its label is
    // written.
    EXPECT_EQ(listing(), encode_text("\n" + c.expected + "\nInput: \n\n", c.cw, c.unicode))
        << c.cw;
    apptest::reset_all();
  }
}

TEST_F(ListingTest, InputNameIsConvertedFromMessageText) {
  struct Case {
    int cw, mcw;
    std::string extra;     // message text, as ASCII
    std::string expected;  // the shown name, as ASCII
  } cases[] = {
      {1, 1, "in.txt#ignored", "in.txt"},
      {2, 1, "dir/in.txt#", "dir/in.txt"},
      {1, 2, "wide.txt#", "wide.txt"},
      {1, 1, std::string(2047, 'p') + "#", std::string(81, 'p')},  // 90 - "H\nInput: "
  };
  for (const Case& c : cases) {
    AppBuilder a = app(c.cw, c.mcw);
    load(a);
    std::remove(listing_path.c_str());
    const std::string heading = encode_text("H", c.cw);
    const std::string extra = encode_text(c.extra, c.mcw) + std::string(4, '\0');
    // No length is passed for the name: it ends at the "#", and what follows is dropped. The cases
    // cross the two widths, so message characters must be widened or narrowed to the listing's
    // width.
    korv::open_listing_with_line(heading.data(), static_cast<int16_t>(heading.size()), "", 0, "",
                                 0, extra.data());
    korv::close_listing();
    EXPECT_EQ(listing(), encode_text("\nH\nInput: " + c.expected + "\n\n", c.cw))
        << c.cw << " " << c.mcw << " " << c.extra.substr(0, 20);
    apptest::reset_all();
  }
}

TEST_F(ListingTest, FirstTitleStaysUntilFreed) {
  load(app());
  open("A", "", "First");
  korv::close_listing();
  open("B", "", "Second");
  korv::close_listing();
  korv::free_listing_title();
  EXPECT_FALSE(korv::listing.listing_title_set);
  open("C", "", "Third");
  korv::close_listing();
  EXPECT_EQ(listing(), "First\nA\n\nFirst\nB\n\nThird\nC\n\n");
}

TEST_F(ListingTest, UncreatableListingIsSilentAndRetried) {
  // Changed before app() runs, because app() copies the path into message 31.
  listing_path = dir.file("sub/listing.txt");
  load(app());
  open("A", "", "T");
  line("lost");
  EXPECT_FALSE(korv::listing.listing_open);
  EXPECT_EQ(korv::listing.listing_header, nullptr);
  // The next opening still creates (and empties) the file.
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
  // The old content shows that the failed opening did not use up the emptying that belongs to the
  // first successful one.
  apptest::write_file(listing_path, "old");
  open("B", "", "T");
  line("kept");
  korv::close_listing();
  EXPECT_EQ(listing(), "T\nB\n\nkept\n");
}

TEST_F(ListingTest, FailedAllocationsLeaveTheListingClosed) {
  load(app());
  // Set after load, so the count starts with the opening's own allocations. Each new setting
  // restarts it, so the 2 below is counted afresh.
  korv::set_allocation_failure(1);  // the header line
  open("A", "", "T");
  EXPECT_FALSE(korv::listing.listing_open);
  korv::set_allocation_failure(2);  // the title
  open("A", "", "T");
  korv::set_allocation_failure(0);
  ASSERT_TRUE(korv::listing.listing_open);
  EXPECT_FALSE(korv::listing.listing_title_set);
  korv::close_listing();
  // A title that could not be stored leaves out its whole line, unlike an empty title, which still
  // writes a line end.
  EXPECT_EQ(listing(), "A\n\n");
}

TEST_F(ListingTest, ListingWithoutItsPathMessageStaysClosed) {
  AppBuilder a = app();
  // The application still loads without message 31; only the opening has no path to use and leaves
  // the listing closed.
  a.messages_raw.erase(31);
  load(a);
  open("A", "", "T");
  EXPECT_FALSE(korv::listing.listing_open);
}

}  // namespace
