/*
 * Checks how command scripts are split into typed fields, how numbered fields are looked up in a
 * file, how path templates are expanded and how the output mode word is parsed. The code under
 * test works on globals (tables, run, command, script_reader, record_files), so the fixture saves
 * tables and run and points them at strings it owns. A test edits the text maps first, then calls
 * apply() to install them at a character width, and only then script() or input_path(), which
 * encode with that width. Reading a field also leaves state behind: template expansion and mode
 * parsing take their text from the last fields read.
 */
#include "program/script_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "support/app_builder.h"
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "forest/record_files.h"
#include "program/command_state.h"
#include "runtime/app_file.h"
#include "runtime/run_state.h"
#include "runtime/text_numbers.h"

namespace {

using namespace korv;

// ASCII codes to little-endian cells of `width` bytes.
std::string cells(const std::string& ascii, int width) {
  return fixture::encode_text(ascii, width);
}

// Cells of `width` bytes back to their codes (codes above 255 show as '#').
std::string decode(const char* bytes, int count, int width) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    uint32_t code = 0;
    // Starts at the highest byte because cells are little-endian: 61 00 at width 2 gives 0x0061,
    // 'a', and 61 01 gives 0x0161, shown as '#'. Without the unsigned cast a byte such as C8 could
    // be sign-extended and spoil the code.
    for (int b = width - 1; b >= 0; --b) code = code << 8 | static_cast<unsigned char>(bytes[i * width + b]);
    out.push_back(code < 256 ? static_cast<char>(code) : '#');
  }
  return out;
}

// In-memory keyword and message tables with the script punctuation of a small
// application, a script in a temporary file on command.script_fd, and the input
// path values of the command loop; everything is restored afterwards.
class ScriptReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before anything is changed, since apply() overwrites pointers and lengths inside these
    // globals.
    saved_tables_ = std::make_unique<TableSection>(tables);
    saved_run_ = std::make_unique<RunState>(run);
    reset_script_reader();
    std::string test_name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Names of parameterised tests contain a slash, as in ReadsEachCase/0, which would otherwise
    // turn the directory name into a nested path.
    for (char& ch : test_name) {
      if (ch == '/') ch = '_';
    }
    dir_ = std::filesystem::temp_directory_path() /
           ("script_reader_" + std::to_string(getpid()) + "_" + test_name);
    // A leftover directory of an earlier process with the same process id would bring old files
    // into this test.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    lookup_path_ = (dir_ / "lookup.txt").string();
    default_texts();
  }

  // The script punctuation and the messages of the reader.
  void default_texts() {
    // Entry 9 holds two closers, the quote and the line end; 3 is the end marker, 8 the blanks,
    // and 10 and 11 the false and true letters of a B field.
    keywords_ = {{0, "\n"}, {3, "$"},  {7, "'"},       {8, " \t\n"},
                 {9, "'\n"}, {10, "N"}, {11, "Y"},      {22, "ADD"},
                 {23, "REPLACE"}};
    // Message 0 is built with a count because the literal "\0" alone would become an empty string.
    // 1 is the default directory, 45 to 47 are the placeholders for directory, name and base name,
    // 48 stands in for an empty name, and 74 to 76 describe the lines of the lookup file.
    messages_ = {{0, std::string(1, '\0')}, {1, "/def/"}, {45, "%D"}, {46, "%N"},
                 {47, "%B"}, {48, "noname"}, {74, "\n"}, {75, "0123456789-"},
                 {76, ":"}, {140, "[140]\n"}};
  }

  void TearDown() override {
    if (command.script_fd >= 0) close(command.script_fd);
    // The global tables still point into strings of this fixture, which are destroyed right after
    // the test, so the old pointers must be back by then.
    tables = *saved_tables_;
    run = *saved_run_;
    reset_script_reader();
    std::filesystem::remove_all(dir_);
  }

  // Installs the tables at widths cw (application) and mcw (message).
  void apply(int cw, int mcw) {
    // May be called repeatedly within a test; edits to the text maps have no effect on the reader
    // until the next call. The widths are kept because script() and input_path() encode with them.
    cw_ = cw;
    mcw_ = mcw;
    // Numbers that no map lists become empty texts of length 0, so a lookup of them still finds a
    // valid entry.
    kw_.assign(kTableSize, "");
    msg_.assign(kTableSize, "");
    for (const auto& [n, text] : keywords_) kw_[n] = cells(text, cw);
    for (const auto& [n, text] : messages_) msg_[n] = cells(text, mcw);
    // The lookup path stays in plain bytes instead of cells. It gets one 0 byte and is then padded
    // to whole characters, because message lengths are counted in characters: at width 2, 30 path
    // bytes become 31, then 32, with length 16.
    std::string path = lookup_path_;
    path.push_back('\0');
    while (path.size() % mcw != 0) path.push_back('\0');
    msg_[MSG_LOOKUP_FILE] = path;
    for (const auto& [n, bytes] : messages_raw_) msg_[n] = bytes;
    kw_texts_.clear();
    msg_texts_.clear();
    kw_lengths_.clear();
    msg_lengths_.clear();
    // Pointers are collected only now that the strings are final, since a later assignment could
    // move their bytes. Keyword lengths count bytes while message lengths count characters: at
    // width 2 "REPLACE" has length 14 but "noname" has length 6.
    for (const auto& t : kw_) {
      kw_texts_.push_back(t.data());
      kw_lengths_.push_back(static_cast<int32_t>(t.size()));
    }
    for (const auto& t : msg_) {
      msg_texts_.push_back(t.data());
      msg_lengths_.push_back(static_cast<int32_t>(t.size() / mcw));
    }
    tables.keyword_table.count = kTableSize;
    tables.keyword_table.texts = kw_texts_.data();
    tables.keyword_table.lengths = kw_lengths_.data();
    tables.message_table.count = kTableSize;
    tables.message_table.texts = msg_texts_.data();
    tables.message_table.lengths = msg_lengths_.data();
    tables.char_width = static_cast<int16_t>(cw);
    tables.message_char_width = static_cast<int16_t>(mcw);
    ascii_table_.clear();
    // One cell per code, so the cell of code c starts at byte c * cw.
    for (int c = 0; c < 256; ++c) ascii_table_ += cells(std::string(1, static_cast<char>(c)), cw);
    message_table_.clear();
    for (int c = 0; c < 128; ++c) {
      // An override must be exactly mcw bytes long, or the cells of all later codes would shift.
      // The table ends at code 127.
      message_table_ += message_cells_.count(c) ? message_cells_[c]
                                                : cells(std::string(1, static_cast<char>(c)), mcw);
    }
    // Set after both strings have stopped growing, as appending may move their storage.
    tables.ascii_char_table = ascii_table_.data();
    tables.message_char_table = message_table_.data();
  }

  // The script text (ASCII, encoded at the application width) on command.script_fd.
  void script(const std::string& ascii) { script_bytes(cells(ascii, cw_)); }
  // Replaces the current script and restarts the line count, but does not reset script_reader, so
  // what earlier reads left there stays visible to the test. Bytes are taken as they are, which
  // allows a script that ends within a character.
  void script_bytes(const std::string& bytes) {
    if (command.script_fd >= 0) close(command.script_fd);
    std::string path = (dir_ / "script").string();
    write_file(path, bytes);
    command.script_fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(command.script_fd, 0);
    command.script_line = 1;
  }

  static void write_file(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }

  // The input file's path split as the command loop splits it: directory
  // with its last '/', name, base name before the last '.'; message 0 ends it.
  void input_path(const std::string& path) {
    // Lengths are in characters. The path and name lengths include the terminator, the directory
    // and base lengths do not: "/in/dir/name.ext" with a one-character terminator gives path 17,
    // directory 8, name start 8, name 9 and base 4. The copy has no bounds check, so the path has
    // to fit the buffer.
    InputPath& in = run.input;
    std::string full = cells(path, mcw_) + msg_[MSG_TERMINATOR];
    std::memcpy(in.input_path, full.data(), full.size());
    size_t slash = path.rfind('/');
    size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    std::string name = path.substr(name_start);
    size_t dot = name.rfind('.');
    int terminator = static_cast<int>(msg_[MSG_TERMINATOR].size() / mcw_);
    in.input_path_len = static_cast<int16_t>(path.size() + terminator);
    in.input_dir_len = static_cast<int16_t>(name_start);
    in.input_name_start = static_cast<int16_t>(name_start);
    in.input_name_len = static_cast<int16_t>(name.size() + terminator);
    // A dot in first place does not start an extension: ".hidden" keeps all 7 characters as its
    // base name, while "a.b.c" is cut at the last dot to "a.b".
    in.input_base_len =
        static_cast<int16_t>(dot == std::string::npos || dot == 0 ? name.size() : dot);
  }

  // Has to stay above the highest number used in the maps, because apply() indexes with those
  // numbers unchecked.
  static constexpr int kTableSize = 200;
  int cw_ = 1, mcw_ = 1;
  // Changed by tests before apply(); default_texts() replaces both maps as a whole and so drops
  // such changes.
  std::map<int, std::string> keywords_, messages_;
  std::map<int, std::string> messages_raw_;   // bytes as they stand
  std::map<int, std::string> message_cells_;  // message_char_table overrides
  std::filesystem::path dir_;
  std::string lookup_path_;

 private:
  std::unique_ptr<TableSection> saved_tables_;
  std::unique_ptr<RunState> saved_run_;
  // These own the bytes that the global tables point to between apply() and TearDown().
  std::vector<std::string> kw_, msg_;
  std::vector<const char*> kw_texts_, msg_texts_;
  std::vector<int32_t> kw_lengths_, msg_lengths_;
  std::string ascii_table_, message_table_;
};

// Storage for the fields of one type string, prefilled so that an untouched
// field shows as "?".
struct Fields {
  // Upper limit for the length of a type string; the constructor writes one slot per letter
  // without checking it.
  static constexpr int kMax = 8;
  char c[kMax][kScriptCTextBytes];
  char f[kMax][kScriptFTextBytes];
  int16_t len[kMax];
  uint8_t flag[kMax];
  int32_t number[kMax];
  // Holds pointers into the arrays above, so the object must be used where it was built: the list
  // in a copy would still write into the original.
  std::vector<ScriptField> list;
  std::string types;

  explicit Fields(const std::string& t) : types(t) {
    // The fill values of len, flag and number double as "not written" marks for shown(), so no
    // case may expect -99, 77 or -12345 as a real result.
    std::memset(c, 0x7e, sizeof c);
    std::memset(f, 0x7e, sizeof f);
    for (int i = 0; i < kMax; ++i) {
      len[i] = -99;
      flag[i] = 77;
      number[i] = -12345;
    }
    for (size_t i = 0; i < types.size(); ++i) {
      switch (types[i]) {
        case 'B': list.push_back(ScriptField::b(&flag[i])); break;
        case 'C': list.push_back(ScriptField::c(c[i], &len[i])); break;
        case 'F': list.push_back(ScriptField::f(f[i], &len[i])); break;
        case 'L': list.push_back(ScriptField::l(&number[i])); break;
        // An unknown letter still gets a valid text destination, which leaves the refusal to the
        // type string alone.
        default: list.push_back(ScriptField::c(c[i], &len[i])); break;
      }
    }
  }
  int16_t read() { return read_script_fields(static_cast<int16_t>(types.size()), list.data(), types.c_str()); }

  // Each field as text: C in application cells, F in message cells.
  std::vector<std::string> shown(int cw, int mcw) const {
    std::vector<std::string> out;
    for (size_t i = 0; i < types.size(); ++i) {
      switch (types[i]) {
        case 'B': out.push_back(flag[i] == 77 ? "?" : std::to_string(flag[i])); break;
        case 'L': out.push_back(number[i] == -12345 ? "?" : std::to_string(number[i])); break;
        case 'F': out.push_back(len[i] == -99 ? "?" : decode(f[i], len[i], mcw)); break;
        // C lengths count bytes and F lengths count characters: "abc" at width 2 has length 6 as C
        // but 3 as F, so only the C length is divided.
        default: out.push_back(len[i] == -99 ? "?" : decode(c[i], len[i] / cw, cw)); break;
      }
    }
    return out;
  }
};

// The result is 1 when all fields were read, 0 when the end marker came where a field was due, and
// -1 on failure. Fields shown as "?" were not written; line and started are the reader's line
// count and started flag after the call.
struct FieldCase {
  const char* name;
  std::string script;
  std::string types;
  int result;
  std::vector<std::string> fields;
  int line;
  int started;
};

const FieldCase kFieldCases[] = {
    {"c text", "'abc'", "C", 1, {"abc"}, 1, 1},
    {"empty c", "''", "C", 1, {""}, 1, 1},
    {"c blank inside", "'a b\tc'", "C", 1, {"a b\tc"}, 1, 1},
    {"end marker as keyword", " \n\t$", "C", 0, {"?"}, 2, 0},
    {"end marker after a field", "'a'\n$'b'", "CC", 0, {"a", "?"}, 2, 1},
    {"end marker only first char", "$'", "CC", 0, {"?", "?"}, 1, 0},
    {"line ends among blanks", "\n\n 'a'\n 'b' ", "CC", 1, {"a", "b"}, 4, 1},
    {"line end inside c is an error", "'a\nb'", "C", -1, {"?"}, 1, 1},
    {"c without delimiter", "abc'", "C", -1, {"?"}, 1, 1},
    {"c cut by end of script", "'abc", "C", -1, {"?"}, 1, 1},
    {"nothing but blanks", " \n ", "C", -1, {"?"}, 2, 0},
    {"empty script", "", "B", -1, {"?"}, 1, 0},
    {"b true and false", "'Y' \n'N'", "BB", 1, {"1", "0"}, 2, 0},
    {"b other value", "'X'", "B", -1, {"?"}, 1, 0},
    {"b without closer", "'YY", "B", -1, {"?"}, 1, 0},
    {"b without opener", "Y'", "B", -1, {"?"}, 1, 0},
    {"c then bad b", "'a' 'Q'", "CB", -1, {"a", "?"}, 1, 1},
    {"l ended by blank", "42 ", "L", 1, {"42"}, 1, 0},
    {"l ended by line end", "\n-7\n'x'", "LC", 1, {"-7", "x"}, 3, 1},
    {"l of nine digits", "123456789 ", "LL", 1, {"12345678", "9"}, 1, 0},
    {"l of eight digits then a field", "12345678'x'", "LC", 1, {"12345678", "x"}, 1, 1},
    {"l not a number", "12a ", "L", -1, {"?"}, 1, 0},
    {"l cut by end of script", "42", "L", -1, {"?"}, 1, 0},
    {"f inline", " 'dir/file.txt'", "F", 1, {"dir/file.txt"}, 1, 1},
    {"f without delimiter", "x'", "F", -1, {"?"}, 1, 1},
    {"f closed by line end", "'ab\n", "F", -1, {"?"}, 1, 1},
    {"a command's fields", "'ADD' 'out.txt'\n'U1' 'Y' 16 ", "CFCBL", 1,
     {"ADD", "out.txt", "U1", "1", "16"}, 2, 1},
    {"unknown type letter", "'a'", "X", -1, {"?"}, 1, 0},
};

// The parameter is the character width, used for both the application and the message side, so F
// texts need no conversion here.
class ScriptFieldTable : public ScriptReaderTest, public ::testing::WithParamInterface<int> {};

TEST_P(ScriptFieldTable, ReadsEachCase) {
  int width = GetParam();
  apply(width, width);
  for (const FieldCase& c : kFieldCases) {
    SCOPED_TRACE(std::string(c.name) + " at width " + std::to_string(width));
    script(c.script);
    Fields fields(c.types);
    EXPECT_EQ(fields.read(), c.result);
    EXPECT_EQ(fields.shown(width, width), c.fields);
    EXPECT_EQ(command.script_line, c.line);
    EXPECT_EQ(script_reader.script_field_started, c.started);
    // Holds for the failing cases as well: bad syntax and a script that ends too early are not
    // read errors.
    EXPECT_EQ(script_reader.script_read_error, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, ScriptFieldTable, ::testing::Values(1, 2));

TEST_F(ScriptReaderTest, NoFieldsReadsNothingAndClearsTheStartedFlag) {
  apply(1, 1);
  // The unclosed text leaves the started flag at 1, so the 0 at the end can only come from the
  // call with no fields.
  script("'a");
  Fields open_field("C");
  EXPECT_EQ(open_field.read(), -1);
  EXPECT_EQ(script_reader.script_field_started, 1);
  EXPECT_EQ(read_script_fields(0, nullptr, ""), 1);
  EXPECT_EQ(script_reader.script_field_started, 0);
}

TEST_F(ScriptReaderTest, LineEndInsideATextIsPartOfItWhenItDoesNotCloseIt) {
  keywords_[KW_TEXT_CLOSERS] = "'";
  apply(1, 1);
  script("\n'a\nb' 'c\n'");
  Fields fields("CF");
  ASSERT_EQ(fields.read(), 1);
  EXPECT_EQ(fields.shown(1, 1), (std::vector<std::string>{"a\nb", "c\n"}));
  // Only the line end before the first field is counted. The two inside the texts are content, so
  // the count stays at 2.
  EXPECT_EQ(command.script_line, 2);
}

// The C limit is 255 bytes, so at width 2 127 characters (254 bytes) fit and 128 (256 bytes) do
// not. The F limit is 2047 characters at either width. Longer texts fail instead of being cut.
TEST_F(ScriptReaderTest, TextLimitsCountBytesForCAndCharactersForF) {
  struct Case {
    int width;
    char type;
    int chars;
    int result;
  } cases[] = {
      {1, 'C', 255, 1}, {1, 'C', 256, -1}, {2, 'C', 127, 1}, {2, 'C', 128, -1},
      {1, 'F', 2047, 1}, {1, 'F', 2048, -1}, {2, 'F', 2047, 1}, {2, 'F', 2048, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.type) + " of " + std::to_string(c.chars) + " at width " +
                 std::to_string(c.width));
    apply(c.width, c.width);
    std::string text(static_cast<size_t>(c.chars), 'x');
    script("'" + text + "' ");
    Fields fields(std::string(1, c.type));
    ASSERT_EQ(fields.read(), c.result);
    if (c.result == 1) {
      EXPECT_EQ(fields.shown(c.width, c.width)[0], text);
    }
  }
}

TEST_F(ScriptReaderTest, ReadFailureIsToldApartFromTheEndOfTheScript) {
  apply(1, 1);
  script("'a' ");
  Fields two("CC");
  EXPECT_EQ(two.read(), -1);
  EXPECT_EQ(script_reader.script_read_error, 0);

  // The old descriptor is closed here because it is about to be overwritten; TearDown() closes the
  // directory's.
  close(command.script_fd);
  command.script_fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);  // reading a directory fails
  ASSERT_GE(command.script_fd, 0);
  Fields one("C");
  EXPECT_EQ(one.read(), -1);
  EXPECT_EQ(script_reader.script_read_error, 1);
  EXPECT_EQ(script_reader.script_field_started, 0);
}

TEST_F(ScriptReaderTest, HalfACharacterAtTheEndIsTheEndOfTheScript) {
  apply(2, 2);
  // The lone byte is half a cell at width 2. Taken as the end marker it would give result 0; the
  // expected -1 shows that it counts as the end of the script.
  script_bytes(cells("'a'", 2) + "$");
  Fields fields("CC");
  EXPECT_EQ(fields.read(), -1);
  EXPECT_EQ(fields.shown(2, 2)[0], "a");
  EXPECT_EQ(script_reader.script_read_error, 0);
}

TEST_F(ScriptReaderTest, ConvertedFTextTakesTheMessageCells) {
  // Message cell of 'a' is changed so the conversion is seen to use the table.
  message_cells_[int('a')] = std::string("A\x01", 2);
  struct Case {
    const char* name;
    int cw, mcw;
    bool switch_on;  // message 39 as long as message 0
    std::string script;
    int result;
    // The expected literals are split after \x01 because the 'b' that follows is a hex digit and
    // would join the escape. Their sizes are given because they contain 0 bytes.
    std::string bytes;
  } cases[] = {
      {"converted", 1, 2, true, "'ab/c'", 1, std::string("A\x01" "b\0/\0c\0", 8)},
      {"converted at equal widths", 2, 2, true, "'ab'", 1, std::string("A\x01" "b\0", 4)},
      {"inline at other widths is converted", 1, 2, false, "'ab'", 1,
       std::string("A\x01" "b\0", 4)},
      {"inline at equal widths is kept", 2, 2, false, "'ab'", 1, cells("ab", 2)},
      {"control character refused", 1, 2, true, "'a\tb'", -1, ""},
      {"character above 127 refused", 1, 2, true, "'a\xc8'", -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the switch that an earlier case may have set, since the maps last through the whole
    // loop.
    messages_.erase(MSG_LOOKUP_SWITCH);
    // One character, as long as message 0, selects conversion through the message cell table; the
    // lookup tests below set three characters to select numbered fields. With no switch text,
    // conversion still happens when the two widths differ.
    if (c.switch_on) messages_[MSG_LOOKUP_SWITCH] = "x";
    apply(c.cw, c.mcw);
    script(c.script);
    Fields fields("F");
    ASSERT_EQ(fields.read(), c.result);
    if (c.result != 1) continue;
    EXPECT_EQ(fields.len[0], static_cast<int16_t>(c.bytes.size() / c.mcw));
    EXPECT_EQ(std::string(fields.f[0], c.bytes.size()), c.bytes);
  }
}

// Numbered F fields take their text from the lookup file.
class NumberedFieldTest : public ScriptReaderTest {
 protected:
  // The application width stays 1 while the message width varies, because the lookup file is
  // stored in message cells and the script in application cells.
  void use(int mcw, const std::string& lookup_ascii) {
    messages_[MSG_LOOKUP_SWITCH] = "NUM";
    apply(1, mcw);
    write_file(lookup_path_, cells(lookup_ascii, mcw));
  }
  // Reads one numbered field "'<number> " and returns its text, or "-1".
  std::string lookup(const std::string& number) {
    // The number is closed by a blank, not by a quote. A failed read comes back as "-1", so no
    // lookup text in these tests may be "-1" itself.
    script("'" + number + " ");
    Fields fields("F");
    if (fields.read() != 1) return "-1";
    EXPECT_EQ(std::memcmp(fields.f[0] + fields.len[0] * mcw_, "\0", 1), 0);  // message 0 follows
    return decode(fields.f[0], fields.len[0], mcw_);
  }
};

TEST_F(NumberedFieldTest, FindsTheLineOfTheNumberAndTakesTheTextAfterItsKey) {
  // The keys 1, 17 and 170 begin alike, so matching only a prefix would return the wrong line.
  // Keys compare by value, which is why 017 finds 17, and the empty text of key 2 is a success,
  // distinct from a number that is not found.
  const std::string file = "1:one\n17:seventeen\n170:x\n-4:minus\n2:\n3:three";
  struct Case {
    std::string number;
    std::string text;
  } cases[] = {
      {"17", "seventeen"}, {"1", "one"}, {"170", "x"}, {"-4", "minus"}, {"2", ""},
      {"017", "seventeen"}, {"5", "-1"},
      {"3", "-1"},   // the last line has no line end
      {"x1", "-1"},  // not a number
  };
  for (int mcw : {1, 2}) {
    use(mcw, file);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.number + " at message width " + std::to_string(mcw));
      EXPECT_EQ(lookup(c.number), c.text);
    }
  }
}

TEST_F(NumberedFieldTest, WithoutKeySuffixAKeyIsNotThePrefixOfALongerNumber) {
  messages_[MSG_LOOKUP_KEY_SUFFIX] = "";
  // The longer key comes first on purpose: a prefix match for 1 would return "7seventeen". With no
  // suffix to skip, the blank after the key 1 belongs to the text.
  use(1, "17seventeen\n1 one\n");
  EXPECT_EQ(lookup("1"), " one");
  EXPECT_EQ(lookup("17"), "seventeen");
}

TEST_F(NumberedFieldTest, ConsumesTheNumberAndItsBlankOnly) {
  use(1, "4:four\n");
  script("'4\n'next'");
  Fields fields("FC");
  ASSERT_EQ(fields.read(), 1);
  EXPECT_EQ(fields.shown(1, 1), (std::vector<std::string>{"four", "next"}));
  EXPECT_EQ(command.script_line, 2);
}

TEST_F(NumberedFieldTest, LinesAcrossTheHalvesOfTheWindow) {
  // Filler lines put the key line at every offset around the two boundaries
  // of the first window, and past one full window.
  for (int offset : {250, 253, 254, 255, 256, 257, 258, 260, 505, 508, 510, 511, 512, 513, 700, 1030}) {
    SCOPED_TRACE("key line at byte " + std::to_string(offset));
    // The filler is 2 bytes of key, offset - 3 letters and a line end, exactly offset bytes, so
    // the line of key 42 starts at that byte.
    std::string filler = "9:" + std::string(static_cast<size_t>(offset - 3), 'f') + "\n";
    use(1, filler + "42:found\n");
    EXPECT_EQ(lookup("42"), "found");
  }
  // A long text crossing several halves, after a line longer than the window.
  std::string text(1500, 't');
  text[0] = 'a';
  text[1499] = 'z';
  use(1, "8:" + std::string(900, 'x') + "\n7:" + text + "\n");
  EXPECT_EQ(lookup("7"), text);
  // The key of a line may itself lie across a boundary.
  use(1, "8:" + std::string(252, 'y') + "\n12345:k\n");
  // The filler line is 255 bytes long, so the '1' of the key is byte 255 and "2345:" starts at
  // byte 256, in the next half.
  EXPECT_EQ(lookup("12345"), "k");
}

TEST_F(NumberedFieldTest, TextLimitOfTheLookupLine) {
  for (int length : {2047, 2048}) {
    SCOPED_TRACE(length);
    std::string text(static_cast<size_t>(length), 'p');
    use(1, "6:" + text + "\n");
    // A text one character over the limit makes the read fail; it is not shortened to fit.
    EXPECT_EQ(lookup("6"), length == 2047 ? text : "-1");
  }
}

TEST_F(NumberedFieldTest, MissingLookupFileWritesItsMessage) {
  use(1, "");
  std::filesystem::remove(lookup_path_);
  // use() has put the path in the tables and created the file, so the removal makes opening it the
  // step that fails. Capturing starts before the lookup so that the message is caught.
  testing::internal::CaptureStderr();
  EXPECT_EQ(lookup("1"), "-1");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[140]\n");
}

// Template expansion of an input file "/in/dir/name.ext".
struct ExpansionCase {
  const char* name;
  std::string input;     // input file path
  std::string source;    // template
  // With 1 the result is relative to nothing but the template, and %D gives the input's directory.
  // With 0 the default directory stands in front once, whether the template has %D ("%D%N" gives
  // "/def/name.ext") or not ("out/file" gives "/def/out/file").
  int flag;              // 2: through expand_output_path
  std::string expected;  // without the terminator
  std::map<int, std::string> messages;
};

const ExpansionCase kExpansionCases[] = {
    {"directory and name, beside the input", "/in/dir/name.ext", "%D%N", 1, "/in/dir/name.ext", {}},
    {"directory and name, default directory", "/in/dir/name.ext", "%D%N", 0, "/def/name.ext", {}},
    {"output path is beside the input", "/in/dir/name.ext", "%D%B.out", 2, "/in/dir/name.out", {}},
    {"base name", "/in/dir/name.ext", "x%B.y", 1, "xname.y", {}},
    {"base name without extension", "/in/dir/name", "%B-%N", 1, "name-name", {}},
    {"base name before the last extension", "/in/a.b.c", "%B", 1, "a.b", {}},
    {"leading dot only", "/in/.hidden", "%B", 1, ".hidden", {}},
    {"input without directory", "name.ext", "%D%N", 1, "name.ext", {}},
    {"empty name", "/in/dir/", "%N|%B", 1, "noname|noname", {}},
    {"plain text", "/in/dir/name.ext", "out/file", 0, "/def/out/file", {}},
    {"placeholder cut at the end", "/in/dir/name.ext", "ab%", 1, "ab%", {}},
    {"empty template", "/in/dir/name.ext", "", 0, "/def/", {}},
    {"empty placeholders never match", "/in/dir/name.ext", "a%Nb", 1, "a%Nb",
     {{45, ""}, {46, ""}, {47, ""}}},
    {"longer terminator", "/in/dir/name.ext", "%N", 1, "name.ext", {{0, std::string("\0;", 2)}}},
    {"terminator without a 0 byte", "/in/dir/name.ext", "%N", 1, "name.ext", {{0, ";"}}},
};

class ExpansionTable : public ScriptReaderTest, public ::testing::WithParamInterface<int> {};

TEST_P(ExpansionTable, ExpandsEachTemplate) {
  int mcw = GetParam();
  for (const ExpansionCase& c : kExpansionCases) {
    SCOPED_TRACE(std::string(c.name) + " at message width " + std::to_string(mcw));
    // The overrides must be in the map before apply() installs them, and input_path() comes after
    // it because it copies the installed terminator.
    for (const auto& [n, text] : c.messages) messages_[n] = text;
    apply(mcw, mcw);
    input_path(c.input);
    std::string terminator = c.messages.count(0) ? cells(c.messages.at(0), mcw) : cells(std::string(1, '\0'), mcw);
    std::string want = cells(c.expected, mcw) + terminator;
    std::string source = cells(c.source, mcw);
    char dst[kExpansionCapacity];
    // A nonzero fill, so that the 0 byte checked behind the terminator must have been written by
    // the expansion. That byte is not part of the returned length.
    std::memset(dst, 0x7e, sizeof dst);
    int16_t len = -1;
    const char* got = dst;
    if (c.flag == 2) {
      ASSERT_EQ(expand_output_path(source.data(), static_cast<int16_t>(c.source.size())), 1);
      got = run.input.expanded_output_path;
      len = run.input.expanded_output_path_len;
    } else {
      // expand_file_name() has no template argument; it uses the last F field read, so the
      // template has to pass through the script first.
      script(c.source.empty() ? "''" : "'" + c.source + "'");
      Fields fields("F");
      ASSERT_EQ(fields.read(), 1);
      ASSERT_EQ(expand_file_name(dst, &len, static_cast<uint8_t>(c.flag)), 1);
    }
    ASSERT_EQ(len, static_cast<int16_t>(want.size() / mcw));
    EXPECT_EQ(std::string(got, want.size()), want);
    EXPECT_EQ(got[want.size()], '\0');  // always NUL-ended
    // Takes back the case's message overrides; the next apply() then installs the defaults again.
    default_texts();
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, ExpansionTable, ::testing::Values(1, 2));

TEST_F(ScriptReaderTest, ExpansionThatWouldNotFitIsRefused) {
  // 16 names of 1000 characters, p plain characters and the terminator: the
  // path and its 0 byte fill the 16384 bytes exactly at p = 382.
  apply(1, 1);
  input_path("/in/" + std::string(1000, 'n'));
  std::string names;
  for (int i = 0; i < 16; ++i) names += "%N";
  for (int plain : {382, 383}) {
    SCOPED_TRACE(plain);
    std::string source = names + std::string(static_cast<size_t>(plain), 'p');
    int status = expand_output_path(source.data(), static_cast<int16_t>(source.size()));
    EXPECT_EQ(status, plain == 382 ? 1 : 0);
    // A refused expansion leaves an empty path, with length 0 and a 0 in its first byte, and no
    // partial result.
    EXPECT_EQ(run.input.expanded_output_path_len, plain == 382 ? 16383 : 0);
    EXPECT_EQ(run.input.expanded_output_path[plain == 382 ? 16383 : 0], '\0');
  }
  // A thousand name placeholders would reach far beyond the buffer.
  std::string many;
  // The template is 2000 characters, under the F limit of 2047, so the read succeeds and the
  // refusal comes from the expansion, which would need a million characters.
  for (int i = 0; i < 1000; ++i) many += "%N";
  script("'" + many + "'");
  Fields fields("F");
  ASSERT_EQ(fields.read(), 1);
  char dst[kExpansionCapacity];
  int16_t len = -1;
  EXPECT_EQ(expand_file_name(dst, &len, 1), 0);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(dst[0], '\0');
}

TEST_F(ScriptReaderTest, ExpansionAndModeUseTheLastFieldsRead) {
  apply(1, 1);
  input_path("/in/name.ext");
  char dst[kExpansionCapacity];
  int16_t len = -1;
  // Before any F field the template is empty.
  ASSERT_EQ(expand_file_name(dst, &len, 0), 1);
  // The length includes the terminator: 5 characters of "/def/" and the 0 make 6.
  EXPECT_EQ(std::string(dst, len), std::string("/def/\0", 6));
  EXPECT_EQ(parse_output_mode(), -1);

  // An end marker where a C field was expected keeps the earlier fields.
  script("'REPLACE' 'first' $ 'second'");
  // The marker stands where the second C is due, so REPLACE remains the last C text and "first"
  // the last F text; 'second' is not reached.
  Fields fields("CFCF");
  ASSERT_EQ(fields.read(), 0);
  ASSERT_EQ(expand_file_name(dst, &len, 1), 1);
  EXPECT_EQ(std::string(dst, len), std::string("first\0", 6));
  EXPECT_EQ(parse_output_mode(), 0);
  EXPECT_EQ(record_files.text_output_replace, 1);

  // A placeholder is looked for only within the text: the bytes an earlier,
  // longer text left in the buffer are not part of it.
  Fields reused("F");
  script("'x%N'");
  ASSERT_EQ(reused.read(), 1);
  script("'x%'");
  ASSERT_EQ(reused.read(), 1);
  ASSERT_EQ(expand_file_name(dst, &len, 1), 1);
  EXPECT_EQ(std::string(dst, len), std::string("x%\0", 3));
}

// The word must match as a whole and in case: ADDX rules out accepting a longer word and AD a
// shorter one. Both valid words return 0, and the choice between them shows only in
// text_output_replace.
TEST_F(ScriptReaderTest, OutputModeWord) {
  struct Case {
    std::string word;
    int result;
    int replace;  // from 7 before the call
  } cases[] = {
      {"ADD", 0, 0}, {"REPLACE", 0, 1}, {"ADDX", -1, 7}, {"AD", -1, 7}, {"", -1, 7}, {"add", -1, 7},
  };
  for (int width : {1, 2}) {
    apply(width, width);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.word + " at width " + std::to_string(width));
      script("'" + c.word + "'");
      Fields fields("C");
      ASSERT_EQ(fields.read(), 1);
      // 7 is neither of the two values the call can store, so finding it afterwards proves that a
      // refused word leaves the setting alone.
      record_files.text_output_replace = 7;
      EXPECT_EQ(parse_output_mode(), c.result);
      EXPECT_EQ(record_files.text_output_replace, c.replace);
    }
  }
}

}  // namespace
