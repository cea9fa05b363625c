/*
 * Builds small application files in a temporary directory, decodes their header into korv::areas,
 * loads their table section into korv::tables, and checks lookups, the title, messages and listing
 * lines against known bytes. Areas and tables are process-wide, so apptest::reset_all has to run
 * between two loads that should both read a file. Damaged input comes from patched fields, raw
 * index entries and cut files. Keywords and messages stay in memory after a load, while texts are
 * fetched from the file on request, which is why some tests delete the file once it is loaded.
 */
#include "runtime/app_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "runtime/listing.h"
#include "runtime/memory.h"
#include "runtime/text_numbers.h"
#include "app_file_support.h"

namespace {

using apptest::read_file;
using apptest::StderrCapture;
using fixture::AppBuilder;
using fixture::encode_text;
using fixture::le16;
using fixture::le32;
using fixture::le64;

// A small application with no dictionary or templates: enough keywords,
// messages and texts for the table-section services.
AppBuilder small_app(const apptest::TempDir& dir, int cw = 1, int mcw = 1) {
  AppBuilder app;
  app.char_width = static_cast<int16_t>(cw);
  app.message_char_width = static_cast<int16_t>(mcw);
  app.has_dictionary = false;
  app.has_templates = false;
  app.max_text_length = 500;
  // Numbers left out below the highest one become empty entries, so this table has 43 entries (0
  // to 42) and the message table below has 119 (0 to 118). Tests that probe the edges or patch the
  // length tables depend on these counts.
  app.keywords = {{0, "\n"}, {2, " "}, {5, "abc"}, {6, "defgh"}, {42, "Input: "}};
  app.messages = {{0, "#"},          {3, "hello\n"},          {49, "Time "},
                  {52, " min "},     {53, " s"},              {74, "\n"},
                  {75, "0123456789-"}, {118, "[118] line "}};
  // A path is read up to its first zero byte, and characters wider than one byte hold zero bytes
  // themselves, so the listing path (31) and the title path (35) are set only for one-byte
  // messages. With other widths no title file is found and no listing can be opened under dir.
  if (mcw == 1) {
    app.messages[31] = apptest::path_message(dir.file("listing.txt"));
    app.messages[35] = apptest::path_message(dir.file("title.txt"));
  }
  app.texts = {{{17, 14}, "STEP NOT FOUND"}, {{17, 15}, "TREE COUNT"},
               {{1, 1}, "FIRST"},            {{1, 2}, "ONE-TWO"},
               {{2, 1}, "TWO-ONE"},          {{20, 22}, "LAST"}};
  app.scripts = {"$"};
  return app;
}

class AppFileTest : public ::testing::Test {
 protected:
  // Runs even when a failed ASSERT has left the test body early, so loaded tables, an open
  // descriptor or an armed allocation failure do not reach the next test.
  void TearDown() override { apptest::reset_all(); }
  apptest::TempDir dir;
  // Must stay declared after dir: members are initialised in declaration order, and this
  // initialiser calls dir.file().
  std::string app_path = dir.file("app.bin");
};

// ---- Header ----------------------------------------------------------------

TEST_F(AppFileTest, HeaderGivesAreasAndAllSixtySevenScriptEntries) {
  AppBuilder app = small_app(dir);
  app.scripts.clear();
  for (int n = 0; n < korv::kMaxScriptEntries; ++n) app.scripts.push_back("S" + std::to_string(n) + "$");
  // The builder takes zero-based positions in scripts, while korv::areas numbers the entries from
  // 1, hence script_entries[1] against layout.scripts[0] below. Entry n lies at header byte 112 +
  // 8 * n, after the 8-byte count at 112, so entry 67 starts at 648.
  for (int n = 0; n < korv::kMaxScriptEntries; ++n) app.script_entries.push_back(n);
  app.has_dictionary = true;
  fixture::Layout layout;
  ASSERT_TRUE(app.write(app_path, &layout));
  ASSERT_TRUE(apptest::decode_header_of(app_path));
  EXPECT_EQ(korv::areas.script_entry_count, 67);
  EXPECT_EQ(korv::areas.script_entries[1], layout.scripts[0]);
  EXPECT_EQ(korv::areas.script_entries[67], layout.scripts[66]);  // header bytes 648-655
  EXPECT_EQ(korv::areas.default_script_offset, layout.scripts[0]);
  EXPECT_EQ(korv::areas.table_section_offset, layout.table_section);
  EXPECT_EQ(korv::areas.dictionary_area_offset, layout.dictionary_area);
  // small_app turns templates off, and an area that is absent has offset 0.
  EXPECT_EQ(korv::areas.template_area_offset, 0);
}

// The magic takes header bytes 0 to 15 with its closing NUL, and the entry count is the 64-bit
// number at byte 112. The accepted range is 0 to 67, so 68 and -1 fall just outside it and 0 is
// its lower end.
TEST_F(AppFileTest, HeaderWithWrongMagicOrEntryCountIsRefused) {
  struct Case {
    const char* name;
    int64_t offset;
    std::string bytes;
    bool accepted;
  } cases[] = {
      {"first magic byte", 0, "G", false},
      {"inner magic byte", 8, "k", false},
      {"magic without its NUL", 15, "X", false},
      {"entry count 68", 112, le64(68), false},
      {"negative entry count", 112, le64(-1), false},
      {"entry count 0", 112, le64(0), true},
  };
  for (const Case& c : cases) {
    AppBuilder app = small_app(dir);
    // Keys of patches are offsets from the start of the file, unlike those of section_patches,
    // which count from the start of the table section.
    app.patches[c.offset] = c.bytes;
    ASSERT_TRUE(app.write(app_path));
    EXPECT_EQ(apptest::decode_header_of(app_path), c.accepted) << c.name;
  }
}

// ---- Table section -----------------------------------------------------------

TEST_F(AppFileTest, TablesAreLoadedForEveryWidth) {
  struct Case {
    int cw, mcw, unicode;
  } cases[] = {{1, 1, 0}, {2, 1, 0}, {4, 2, 0}, {1, 4, 1}, {2, 2, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE("cw " + std::to_string(c.cw) + " mcw " + std::to_string(c.mcw));
    AppBuilder app = small_app(dir, c.cw, c.mcw);
    app.text_is_unicode = static_cast<int16_t>(c.unicode);
    ASSERT_EQ(apptest::load_app(app, app_path), 1);
    const bool u = c.unicode != 0;
    EXPECT_EQ(korv::tables.char_width, c.cw);
    EXPECT_EQ(korv::tables.message_char_width, c.mcw);
    EXPECT_EQ(korv::tables.text_is_unicode, c.unicode);
    EXPECT_EQ(korv::tables.max_text_length, 500);
    // Keyword lengths are held in bytes: 3 characters of width 2 are 6 bytes,
    // and the next keyword starts right after them.
    EXPECT_EQ(korv::keyword_length(5), 3 * c.cw);
    EXPECT_EQ(korv::keyword_text(6) - korv::keyword_text(5), 3 * c.cw);
    EXPECT_EQ(std::string(korv::keyword_text(6), korv::keyword_length(6)),
              encode_text("defgh", c.cw, u));
    // Keyword 1 is a gap below the highest number, so it is present in the table with length 0.
    EXPECT_EQ(korv::keyword_length(1), 0);
    // Message lengths stay in characters.
    EXPECT_EQ(korv::message_length(3), 6);
    EXPECT_EQ(std::string(korv::message_text(3), korv::message_bytes(3)),
              encode_text("hello\n", c.mcw));
    EXPECT_EQ(std::string(korv::ascii_cell(':'), c.cw), encode_text(":", c.cw));
    EXPECT_EQ(std::string(korv::message_cell('A'), c.mcw), encode_text("A", c.mcw));
    // The index is a row-major grid of 20 groups by 22 items, both counted from 1: (17 - 1) * 22 +
    // (15 - 1) = 366. Its lengths are in bytes, so the 10 characters of TREE COUNT give 20 at
    // width 2.
    EXPECT_EQ(korv::tables.text_index[16 * 22 + 14].length, 10 * c.cw);  // (17, 15)
    // Without this the next load would return 1 at once and leave the tables of the previous width
    // in place.
    apptest::reset_all();
  }
}

TEST_F(AppFileTest, NumbersOutsideTheTablesReadAsEmpty) {
  ASSERT_EQ(apptest::load_app(small_app(dir), app_path), 1);
  // 43 is the first number past the last keyword, as 119 is past the last message in the loop
  // below; -1 checks the lower side.
  for (int n : {-1, 43, 137, 30000}) {
    EXPECT_EQ(korv::keyword_length(n), 0) << n;
  }
  for (int n : {-1, 119, 190, 30000}) {
    EXPECT_EQ(korv::message_length(n), 0) << n;
  }
}

TEST_F(AppFileTest, SecondLoadReturnsAtOnce) {
  ASSERT_EQ(apptest::load_app(small_app(dir), app_path), 1);
  const char* keyword = korv::keyword_text(5);
  // With the file gone, a second load that tried to read it would fail. The unchanged keyword
  // pointer shows further that the tables were not built again.
  std::remove(app_path.c_str());
  char title[korv::kTitleMaxBytes];
  int16_t title_len = 0;
  EXPECT_EQ(korv::load_application_tables(app_path.c_str(), title, &title_len), 1);
  EXPECT_EQ(korv::keyword_text(5), keyword);
}

TEST_F(AppFileTest, SectionsThatDoNotFitTheFileAreRefused) {
  // Far beyond the small file yet still positive as a 32-bit number, so it tests the upper limit
  // and not the sign check.
  const int32_t past = 1 << 30;
  // Offsets count from the start of the table section. Some cases are consistent alone but not
  // with other fields: the keywords need 1 + 1 + 3 + 5 + 7 = 17 text bytes, so a declared size of
  // 1 is too small. The text index holds 20 * 22 entries of 8 bytes, 3520 in all; 3528 is one
  // entry too many and 12 is one and a half entries.
  struct Case {
    const char* name;
    int64_t section_offset;  // -1: an absolute patch at the keyword lengths
    std::string bytes;
  } cases[] = {
      {"magic", 0, "0124"},
      {"char width 3", 16, le16(3)},
      {"char width 0", 16, le16(0)},
      {"message char width 8", 18, le16(8)},
      {"max text length 0", 24, le32(0)},
      {"negative max text length", 24, le32(-5)},
      {"negative keyword count", 60, le32(-1)},
      {"huge keyword count", 60, le32(0x7fffffff)},
      {"keyword texts shorter than their lengths", 64, le32(1)},
      {"negative keyword text bytes", 64, le32(-1)},
      {"keyword lengths before the section", 68, le32(-4)},
      {"keyword lengths past the file", 68, le32(past)},
      {"keyword texts past the file", 72, le32(past)},
      {"text index past the file", 104, le32(past)},
      {"text index larger than 3520 bytes", 108, le32(3528)},
      {"text index size not whole entries", 108, le32(12)},
      {"negative text index size", 108, le32(-8)},
      {"character table past the file", 160, le32(past)},
      {"negative message count", 164, le32(-1)},
      {"message texts shorter than their lengths", 168, le32(0)},
      {"message lengths past the file", 172, le32(past)},
      {"message texts past the file", 176, le32(past)},
      {"message character table past the file", 188, le32(past)},
      {"negative keyword length", -1, le16(-1)},
  };
  for (const Case& c : cases) {
    AppBuilder app = small_app(dir);
    fixture::Layout layout;
    // A first build, made only to learn where the keyword lengths land; load_app builds the file
    // again with the patch in it.
    app.build(&layout);
    if (c.section_offset >= 0) {
      app.section_patches[c.section_offset] = c.bytes;
    } else {
      app.patches[layout.keyword_lengths] = c.bytes;
    }
    // load_file leaves the title alone when the header is refused and otherwise assigns it. An
    // empty title therefore shows that the header passed and that the failed load reported no
    // title bytes.
    std::string title = "unset";
    EXPECT_EQ(apptest::load_app(app, app_path, &title), 0) << c.name;
    EXPECT_EQ(title, "") << c.name;
    // No reset runs between these cases, so each load starts from what the refused one before it
    // left. Had loaded stayed true, the next load would return 1 without looking at its file.
    EXPECT_FALSE(korv::tables.loaded) << c.name;
    EXPECT_EQ(korv::keyword_length(5), 0) << c.name;
  }
  // A refused load leaves nothing behind: the sound file loads afterwards.
  EXPECT_EQ(apptest::load_app(small_app(dir), app_path), 1);
}

TEST_F(AppFileTest, TextIndexEntriesOutsideTheFileAreRefused) {
  // Each pair is an offset and a length: a start past the end, a start before the beginning, and a
  // valid start whose length runs past the end.
  for (auto entry : {std::pair<int32_t, int32_t>{1 << 30, 10}, {-20, 10}, {0, 1 << 30}}) {
    AppBuilder app = small_app(dir);
    app.text_index_raw[{5, 7}] = entry;
    EXPECT_EQ(apptest::load_app(app, app_path), 0) << entry.first << " " << entry.second;
    apptest::reset_all();
  }
  AppBuilder app = small_app(dir);
  app.text_index_raw[{5, 7}] = {1 << 30, 0};  // no text: its offset does not matter
  EXPECT_EQ(apptest::load_app(app, app_path), 1);
}

TEST_F(AppFileTest, UnopenableFileFails) {
  char title[korv::kTitleMaxBytes];
  // A value other than 0, so the check below shows that a failed load sets the length itself.
  int16_t title_len = 7;
  EXPECT_EQ(korv::load_application_tables(dir.file("missing").c_str(), title, &title_len), 0);
  EXPECT_EQ(title_len, 0);
}

TEST_F(AppFileTest, EveryFailedAllocationIsRefused) {
  const AppBuilder app = small_app(dir);
  ASSERT_TRUE(app.write(app_path));
  int loaded = 0;
  // Fails the first allocation, then the second, and so on until a load gets through. If a load
  // makes five allocations, tries 1 to 5 must return 0, and try 6 never reaches its failure and
  // must return 1, which ends the loop. If 99 tries are not enough, the last check of the test
  // fails.
  for (int64_t nth = 1; nth < 100 && loaded == 0; ++nth) {
    ASSERT_TRUE(apptest::decode_header_of(app_path));
    korv::set_allocation_failure(nth);
    char title[korv::kTitleMaxBytes];
    int16_t title_len = 0;
    loaded = korv::load_application_tables(app_path.c_str(), title, &title_len);
    const bool failure_reached = korv::allocations_since_hook() >= nth;
    EXPECT_EQ(loaded, failure_reached ? 0 : 1) << "allocation " << nth;
    // Disarms the failure before the next turn decodes the header and sets a new one.
    korv::set_allocation_failure(0);
  }
  EXPECT_EQ(loaded, 1);
}

// Every loaded table is read through, so that an offset the loader let
// through shows up as a read outside its block under the sanitizers.
void touch_all_tables() {
  unsigned sum = 0;
  for (int n = 0; n < korv::tables.keyword_table.count; ++n) {
    for (int i = 0; i < korv::keyword_length(n); ++i) sum += static_cast<uint8_t>(korv::keyword_text(n)[i]);
  }
  for (int n = 0; n < korv::tables.message_table.count; ++n) {
    // message_bytes and not message_length, since message lengths are in characters and would
    // cover just part of a wide message. Keyword lengths are in bytes already.
    for (int i = 0; i < korv::message_bytes(n); ++i) sum += static_cast<uint8_t>(korv::message_text(n)[i]);
  }
  for (int n = 0; n < 256 * korv::tables.char_width; ++n) sum += static_cast<uint8_t>(korv::tables.ascii_char_table[n]);
  for (int n = 0; n < 128 * korv::tables.message_char_width; ++n) sum += static_cast<uint8_t>(korv::tables.message_char_table[n]);
  // One byte more than the largest int16_t, so a count that the reader can report stays inside the
  // buffer.
  static char text[32768];
  for (int16_t g = 1; g <= 20; ++g) {
    for (int16_t i = 1; i <= 22; ++i) {
      int16_t count = -1;
      // Texts come from the file on disk, so this function has to run while the file that was
      // loaded is still in place, before the next one is written.
      korv::read_text_entry(g, i, text, sizeof text, &count);
      EXPECT_GE(count, 0);
    }
  }
  (void)sum;
}

TEST_F(AppFileTest, CutOrCorruptedFilesAreRefusedOrLoadSafely) {
  AppBuilder app = small_app(dir);
  app.messages.erase(35);  // no title file to read
  fixture::Layout layout;
  const std::string whole = app.build(&layout);

  // Steps of one byte cover the header and the early part of the file, and steps of seven shorten
  // the rest. The larger step can jump over the full length, so the whole file is loaded
  // separately after the loop.
  for (size_t length = 0; length <= whole.size(); length += (length < 1400 ? 1 : 7)) {
    apptest::write_file(app_path, whole.substr(0, length));
    const int loaded = apptest::load_file(app_path);
    ASSERT_TRUE(loaded == 0 || loaded == 1 || loaded == -1) << "cut at " << length;
    // The section header is 200 bytes long, so a file that ends inside it must not load. Beyond
    // that point either result is allowed, but a load that succeeds has to survive reading all its
    // tables. A return of -1 comes from cuts that damage the file header.
    if (length < static_cast<size_t>(layout.table_section) + 200) {
      EXPECT_NE(loaded, 1) << "cut at " << length;
    }
    if (loaded == 1) touch_all_tables();
    apptest::reset_all();
  }
  apptest::write_file(app_path, whole);
  EXPECT_EQ(apptest::load_file(app_path), 1);
  apptest::reset_all();

  // Byte changes in the section header, the length tables and the start of
  // the text index.
  std::vector<std::pair<int64_t, int64_t>> ranges = {
      {layout.table_section, 200},
      {layout.keyword_lengths, 2 * 43},
      {layout.message_lengths, 2 * 119},
      {layout.text_index, 64},
  };
  // The first four values replace the byte; 0x01 stands for inverting its lowest bit. In the high
  // byte of a 16-bit length of 3, 0x80 gives -32765 and 0x7F gives 32515, so both the sign and the
  // size checks are reached.
  const int flips[] = {0x00, 0xFF, 0x80, 0x7F, 0x01};
  for (auto [start, size] : ranges) {
    for (int64_t at = start; at < start + size; ++at) {
      for (int flip : flips) {
        std::string bytes = whole;
        bytes[at] = static_cast<char>(flip == 0x01 ? bytes[at] ^ 0x01 : flip);
        apptest::write_file(app_path, bytes);
        const int loaded = apptest::load_file(app_path);
        // Loading may still succeed, for example when 0x00 replaces a byte that was 0 already. -1
        // is not accepted here, because the changed ranges leave the file header intact.
        ASSERT_TRUE(loaded == 0 || loaded == 1) << "byte " << at << " = " << flip;
        if (loaded == 1) touch_all_tables();
        apptest::reset_all();
      }
    }
  }
}

// ---- Title -------------------------------------------------------------------

TEST_F(AppFileTest, TitleIsTheFirstLineCutAtEightyBytes) {
  const std::string x100(100, 'x');
  // Widths matter in the last cases. 39 two-byte characters and one stray byte are 79 bytes, of
  // which 78 are kept. In 41 0A, 00 42, 43 00 the pair 0A 00 starts at byte 1, across two
  // characters, so it is no line end and all six bytes remain.
  struct Case {
    const char* name;
    int cw;
    bool write_file;
    std::string content;   // file bytes
    std::string expected;  // title bytes
  } cases[] = {
      {"first line", 1, true, "Run title\nsecond", "Run title"},
      {"line end at byte 10", 1, true, "0123456789\nabc", "0123456789"},
      {"no line end", 1, true, x100, std::string(80, 'x')},
      {"line end past byte 80", 1, true, x100.substr(0, 90) + "\n", std::string(80, 'x')},
      {"empty file", 1, true, "", ""},
      {"no title file", 1, false, "", ""},
      {"wide characters", 2, true, encode_text("ab\ncd", 2), encode_text("ab", 2)},
      {"partial character dropped", 2, true, encode_text(std::string(39, 'y'), 2) + "z",
       encode_text(std::string(39, 'y'), 2)},
      {"line end bytes across two characters", 2, true, std::string("\x41\x0A\x00\x42\x43\x00", 6),
       std::string("\x41\x0A\x00\x42\x43\x00", 6)},
  };
  for (const Case& c : cases) {
    AppBuilder app = small_app(dir, c.cw, 1);
    // The cases share one directory, so the file of the case before would otherwise be read by the
    // case that has none.
    std::remove(dir.file("title.txt").c_str());
    if (c.write_file) apptest::write_file(dir.file("title.txt"), c.content);
    std::string title = "unset";
    ASSERT_EQ(apptest::load_app(app, app_path, &title), 1) << c.name;
    EXPECT_EQ(title, c.expected) << c.name;
    // The title is delivered twice, through the caller's buffer and in korv::tables, and both
    // copies must agree.
    EXPECT_EQ(std::string(korv::tables.title_text, korv::tables.title_text_len), c.expected) << c.name;
    apptest::reset_all();
  }
}

// ---- Text index --------------------------------------------------------------

TEST_F(AppFileTest, TextEntriesAreReadByGroupAndItem) {
  ASSERT_TRUE(small_app(dir, 2, 1).write(app_path));
  // Capacity is in bytes: 8 bytes hold four two-byte characters, so TREE COUNT is cut to TREE.
  // Group and item need separate range checks, because (1, 23) would compute to index 22, the
  // place of (2, 1), and return TWO-ONE instead of nothing.
  struct Case {
    int16_t group, item;
    int32_t capacity;
    std::string expected;
  } cases[] = {
      {17, 15, 100, "TREE COUNT"}, {1, 1, 100, "FIRST"},     {1, 2, 100, "ONE-TWO"},
      {2, 1, 100, "TWO-ONE"},      {20, 22, 100, "LAST"},     {17, 15, 8, "TREE"},
      {5, 7, 100, ""},             {0, 1, 100, ""},           {21, 1, 100, ""},
      {1, 0, 100, ""},             {1, 23, 100, ""},          {-1, -1, 100, ""},
  };
  // By the kept path and through the descriptor kept open by start-up.
  for (bool through_fd : {false, true}) {
    ASSERT_EQ(apptest::load_file(app_path), 1);
    // Opened after the load and closed by reset_all at the end of this pass.
    if (through_fd) korv::areas.app_file_fd = open(app_path.c_str(), O_RDONLY);
    for (const Case& c : cases) {
      char buf[128];
      std::memset(buf, '?', sizeof buf);
      int16_t count = -1;
      korv::read_text_entry(c.group, c.item, buf, c.capacity, &count);
      const std::string expected = encode_text(c.expected, 2);
      EXPECT_EQ(std::string(buf, count > 0 ? count : 0), expected)
          << "(" << c.group << ", " << c.item << ") fd " << through_fd;
      // The byte after the text keeps its filler, so no NUL is added and, in the case with
      // capacity 8, nothing is written past the limit.
      EXPECT_EQ(buf[expected.size()], '?');
    }
    apptest::reset_all();
  }
}

TEST_F(AppFileTest, TextOfAnUnreadableFileIsEmpty) {
  ASSERT_EQ(apptest::load_app(small_app(dir), app_path), 1);
  // The index is still in memory and gives a valid place, but the bytes can no longer be fetched.
  // read_text_entry reports this as an empty text, while copy_text_entry returns -1.
  std::remove(app_path.c_str());
  char buf[64];
  int16_t count = -1;
  korv::read_text_entry(17, 15, buf, sizeof buf, &count);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(korv::copy_text_entry(17, 15, buf, sizeof buf), -1);
}

// ---- Paths from messages -------------------------------------------------------

TEST_F(AppFileTest, MessageAsPathStopsAtTheFirstZeroByte) {
  struct Case {
    int16_t n;
    int32_t capacity;
    bool fits;
    std::string expected;
  } cases[] = {
      {31, 64, true, "abc"},     // "abc", NUL, then more text
      {32, 64, true, "nonul"},   // no NUL: the whole message, NUL added
      {32, 5, false, ""},        // five bytes and the NUL do not fit in five
      {32, 6, true, "nonul"},
      {33, 64, true, ""},        // empty message
      {400, 64, true, ""},       // no such message
  };
  AppBuilder app = small_app(dir);
  // The explicit length of 7 keeps the bytes after the NUL; a plain literal would end at abc and
  // the case would prove nothing.
  app.messages[31] = std::string("abc\0def", 7);
  app.messages[32] = "nonul";
  app.messages[33] = "";
  ASSERT_EQ(apptest::load_app(app, app_path), 1);
  for (const Case& c : cases) {
    char dst[64];
    // Filler other than zero, so that a missing NUL after the path would show up as trailing Z
    // bytes.
    std::memset(dst, 'Z', sizeof dst);
    EXPECT_EQ(korv::message_as_path(c.n, dst, c.capacity), c.fits) << c.n;
    if (c.fits) {
      EXPECT_EQ(std::string(dst), c.expected) << c.n;
    }
  }
}

// ---- Messages on standard error -----------------------------------------------

TEST_F(AppFileTest, NumberedMessagesUseTheApplicationDigits) {
  struct Case {
    int mcw;
    int16_t n;
    int32_t v;
    std::string expected;  // as ASCII, encoded in message characters
  } cases[] = {
      {1, 118, 12, "[118] line bc\n"},
      {1, 118, -45, "[118] line ~ef\n"},
      {1, 118, 0, "[118] line a\n"},
      {2, 118, 307, "[118] line dah\n"},
      {1, 500, 7, "h\n"},  // no such message: only the number and the line end
  };
  for (const Case& c : cases) {
    AppBuilder app = small_app(dir, 1, c.mcw);
    // Message 75 supplies the digits 0 to 9 and then the minus sign. Here a stands for 0 and j for
    // 9, so 307 becomes dah and -45 becomes ~ef.
    app.messages[75] = "abcdefghij~";
    ASSERT_EQ(apptest::load_app(app, app_path), 1);
    std::memcpy(korv::tables.listing_line, "trace line", 10);
    StderrCapture capture;
    korv::print_message_with_int(c.n, c.v);
    EXPECT_EQ(capture.finish(), encode_text(c.expected, c.mcw)) << c.n << " " << c.v;
    // The number is not formatted where a listing line may be assembling.
    EXPECT_EQ(std::string(korv::tables.listing_line, 10), "trace line");
    apptest::reset_all();
  }
}

TEST_F(AppFileTest, PlainAndShortNumberedMessages) {
  ASSERT_EQ(apptest::load_app(small_app(dir), app_path), 1);
  StderrCapture capture;
  korv::print_message(3);
  // Numbers outside the table print nothing, not even a line end. The line end after hello belongs
  // to message 3 itself, while the numbered message gets its own from message 74.
  korv::print_message(400);
  korv::print_message(-2);
  korv::print_message_with_number(118, 12);
  EXPECT_EQ(capture.finish(), "hello\n[118] line 12\n");
}

TEST_F(AppFileTest, NumberedMessageIsCutAtALineLength) {
  AppBuilder app = small_app(dir);
  app.messages[118] = std::string(1500, 'm');
  ASSERT_EQ(apptest::load_app(app, app_path), 1);
  StderrCapture capture;
  korv::print_message_with_number(118, 12);
  // The message fills the whole line, so neither the number nor the line end finds room after it.
  EXPECT_EQ(capture.finish(), std::string(korv::kListingLineSize, 'm'));
}

TEST_F(AppFileTest, ElapsedTimeInMinutesAndSeconds) {
  struct Case {
    // Minutes are not carried into hours: 3600 seconds are reported as 60 min 0 s, and 125 as 2
    // min 5 s.
    int elapsed;
    std::string minutes, seconds;
  } cases[] = {{125, "2", "5"}, {59, "0", "59"}, {3600, "60", "0"}, {0, "0", "0"}};
  ASSERT_EQ(apptest::load_app(small_app(dir), app_path), 1);
  for (const Case& c : cases) {
    std::string out;
    // The clock may tick between setting the start and reading it: retry.
    for (int attempt = 0; attempt < 3; ++attempt) {
      const time_t before = time(nullptr);
      korv::tables.start_time = before - c.elapsed;
      StderrCapture capture;
      korv::report_elapsed_time();
      out = capture.finish();
      // If the second is unchanged, the report saw the same clock value and the result is exact.
      // Otherwise 59 could have become 1 min 0 s, so the measurement is repeated with a fresh
      // start time and capture.
      if (time(nullptr) == before) break;
    }
    EXPECT_EQ(out, "Time " + c.minutes + " min " + c.seconds + " s\n") << c.elapsed;
  }
}

// ---- Labelled listing lines ----------------------------------------------------

class LabelledLineTest : public AppFileTest {
 protected:
  // The block every opening writes before the lines with no title, heading
  // or input name: the title's line end and the two line ends after the
  // empty header line.
  std::string open_block(int cw) { return encode_text("\n\n\n", cw); }
  void open() { korv::open_listing("", 0, "", 0, "", 0, "", 0); }
  std::string listing() {
    // Closed before reading, so that the file is complete when its bytes are compared.
    korv::close_listing();
    return read_file(dir.file("listing.txt"));
  }
};

TEST_F(LabelledLineTest, DataColonBlanksThenText) {
  // The data part is the data, the separator and two blanks. It is left out altogether when the
  // data is empty, so the first case has the text alone.
  struct Case {
    int cw;
    int16_t group, item;
    std::string data;
    std::string expected;
  } cases[] = {
      {1, 17, 15, "", "TREE COUNT\n"},
      {1, 17, 14, "STEPX", "STEPX=  STEP NOT FOUND\n"},
      {2, 17, 14, "AB", "AB=  STEP NOT FOUND\n"},
      {1, 5, 7, "NAME", "NAME=  \n"},  // no such text: data part only
  };
  for (const Case& c : cases) {
    AppBuilder app = small_app(dir, c.cw, 1);
    app.ascii_cells_raw[':'] = "=";  // the separator comes from the character table
    ASSERT_EQ(apptest::load_app(app, app_path), 1);
    open();
    const std::string data = encode_text(c.data, c.cw);
    // The length is passed in bytes: AB at width 2 is 4.
    korv::list_labelled_text(c.group, c.item, data.data(), static_cast<int16_t>(data.size()));
    EXPECT_EQ(listing(), open_block(c.cw) + encode_text(c.expected, c.cw)) << c.data;
    apptest::reset_all();
  }
}

TEST_F(LabelledLineTest, LongDataIsCutAtALineLength) {
  ASSERT_EQ(apptest::load_app(small_app(dir), app_path), 1);
  open();
  const std::string data(1100, 'd');
  korv::list_labelled_text(17, 14, data.data(), static_cast<int16_t>(data.size()));
  // The data alone uses up the line, so separator, blanks and text are dropped. The line end is
  // still written after the cut, unlike in a numbered message on standard error.
  EXPECT_EQ(listing(), open_block(1) + std::string(korv::kListingLineSize, 'd') + "\n");
}

TEST_F(LabelledLineTest, NothingIsWrittenWhenTheApplicationFileIsGone) {
  ASSERT_EQ(apptest::load_app(small_app(dir), app_path), 1);
  open();
  std::remove(app_path.c_str());
  korv::list_labelled_text(17, 14, "STEPX", 5);
  // Only the opening block remains; STEPX is not listed either. This differs from a text that does
  // not exist, such as (5, 7), where the data part is still written.
  EXPECT_EQ(listing(), open_block(1));
}

}  // namespace
