#include "forest/record_files.h"
#include "runtime/run_end.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dump_fixture.h"
#include "runtime/dictionary.h"
#include "runtime/template_table.h"
#include "support/record_builder.h"

namespace korv {
namespace {

using fixture::Bytes;
using fixture::ExternalRecord;
using fixture::Set;

// Attributes of every step of the standard application: 0 FLAGS, 1 CAT,
// 2 COUNT, 3 TEXT (the only cell with room for a text: 48 bytes), 4 REF (a
// node reference in word 0), 5 WORD.
constexpr int kAttributes = 6;
constexpr int16_t kTextAttribute = 3;
constexpr int16_t kRefAttribute = 4;
constexpr int kTextCapacity = 48;
constexpr int kMaxText = 8192;  // max_text_length of the standard application

std::string show(const ExternalRecord& r) {
  std::string out = "{tag " + std::to_string(r.tag);
  for (size_t a = 0; a < r.sets.size(); ++a) {
    out += " [" + std::to_string(r.sets[a][0]) + " " + std::to_string(r.sets[a][1]) + " '" +
           (a < r.strings.size() ? r.strings[a] : "?") + "']";
  }
  return out + "}";
}

void expect_same(const ExternalRecord& want, const ExternalRecord& got) {
  EXPECT_EQ(want.tag, got.tag) << show(got);
  EXPECT_EQ(want.sets, got.sets) << "want " << show(want) << "\n got " << show(got);
  EXPECT_EQ(want.strings, got.strings) << "want " << show(want) << "\n got " << show(got);
}

// A record of `tag` with distinct sets and a text in the TEXT attribute.
ExternalRecord sample_record(int16_t tag, uint32_t seed, const std::string& text) {
  ExternalRecord r;
  r.tag = tag;
  for (int a = 0; a < kAttributes; ++a) {
    Set s{};
    // Word 0 of REF is its node reference, which a record file never brings.
    s[0] = a == kRefAttribute ? 0 : seed * 100 + static_cast<uint32_t>(a);
    s[7] = 0x80000000u | seed;
    r.sets.push_back(s);
    r.strings.push_back(a == kTextAttribute ? text : "");
  }
  return r;
}

ExternalRecord empty_record(int16_t tag) {
  ExternalRecord r;
  r.tag = tag;
  r.sets.assign(kAttributes, Set{});
  r.strings.assign(kAttributes, "");
  return r;
}

class RecordFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_record_files();
    // In a run the program installs this release (with the others) for
    // abort_run; a fatal record error must leave the output record file ended.
    run_release_hook = [] { close_record_files(5); };
    saved_run_ = {run.step, run.target_step, run.current_step, run.exit_code};
    ASSERT_TRUE(env_.load(fixture::standard_application(env_.dir(), &paths_)));
    for (const std::string* p : {&paths_.records_in, &paths_.records_out, &paths_.text_in,
                                 &paths_.text_out}) {
      env_.scratch(p->substr(env_.dir().size() + 1));
    }
    select_step(2, 2);
  }
  void TearDown() override {
    reset_record_files();
    run_release_hook = nullptr;
    run.step = saved_run_.step;
    run.target_step = saved_run_.target_step;
    run.current_step = saved_run_.current_step;
    run.exit_code = saved_run_.exit_code;
  }

  // The template rows get the layout of `layout` (the step a command has
  // selected); records are tagged with `target`.
  void select_step(int16_t layout, int16_t target) {
    const StepDescriptor* s = dictionary.step_table.at(layout);
    ASSERT_NE(s, nullptr);
    run.step.attribute_count = s->attribute_count;
    run.step.template_cell_base = s->template_cell_base;
    run.step.template_set_base = s->template_set_base;
    run.step.template_chunk_base = s->template_chunk_base;
    run.current_step = layout;
    run.target_step = target;
  }

  static void seed_row(int16_t row, const ExternalRecord& r) {
    for (int16_t a = 0; a < kAttributes; ++a) {
      ValueSet* set = get_template_set_writable(row, a);
      for (int w = 0; w < 8; ++w) set->words[w] = r.sets[a][w];
      write_template_string(row, a, static_cast<int>(r.strings[a].size()), r.strings[a].data());
    }
  }
  static ExternalRecord row_record(int16_t row) {
    ExternalRecord r;
    r.tag = run.target_step;
    for (int16_t a = 0; a < kAttributes; ++a) {
      const ValueSet* set = get_template_set(row, a);
      Set s{};
      for (int w = 0; w < 8; ++w) s[w] = set->words[w];
      r.sets.push_back(s);
      char text[kTextCapacity + 1];
      int length = 0;
      read_template_string(row, a, &length, text, kTextCapacity);
      r.strings.emplace_back(text, static_cast<size_t>(length));
    }
    return r;
  }
  static std::string cell_text(int16_t row, int16_t a) { return row_record(row).strings[a]; }

  // Serves one request; returns what it wrote on standard error.
  static std::string serve(int type, int16_t row = 1, int16_t column = kTextAttribute) {
    testing::internal::CaptureStderr();
    serve_record_file_request(type, row, column);
    return testing::internal::GetCapturedStderr();
  }

  std::vector<fixture::OutputItem> output_records() {
    std::vector<fixture::OutputItem> items;
    std::string error;
    EXPECT_TRUE(fixture::parse_output_record_file(env_.read("records-out.dat"), kAttributes,
                                                  &items, &error))
        << error;
    return items;
  }

  // A path given by a file command of the script, as the command loop stores it.
  void script_path(RecordFileSlot slot, const std::string& path) {
    char* dst = slot == TEXT_OUTPUT_FILE     ? record_files.text_output_path
                : slot == TEXT_INPUT_FILE    ? record_files.text_input_path
                : slot == RECORD_OUTPUT_FILE ? record_files.record_output_path
                                             : record_files.record_input_path;
    int16_t* len = slot == TEXT_OUTPUT_FILE     ? &record_files.text_output_path_len
                   : slot == TEXT_INPUT_FILE    ? &record_files.text_input_path_len
                   : slot == RECORD_OUTPUT_FILE ? &record_files.record_output_path_len
                                                : &record_files.record_input_path_len;
    std::memcpy(dst, path.c_str(), path.size() + 1);
    *len = static_cast<int16_t>(path.size() + 1);  // the terminator is counted
    record_files.record_file_path_set[slot] = 1;
  }

  dump_test::LoadedApplication env_;
  fixture::StandardPaths paths_;
  struct {
    StepValues step;
    int16_t target_step, current_step;
    int32_t exit_code;
  } saved_run_;
};

// ---- Records ------------------------------------------------------------

TEST_F(RecordFilesTest, WrittenRecordsReadBackIntoTheRow) {
  const ExternalRecord first = sample_record(2, 1, "first text");
  const ExternalRecord second = sample_record(2, 2, std::string(kTextCapacity, 'x'));
  seed_row(1, first);
  EXPECT_EQ(serve(REQUEST_APPEND_RECORD), "");
  seed_row(1, second);
  EXPECT_EQ(serve(REQUEST_APPEND_RECORD), "");
  close_record_files(3);

  const std::vector<fixture::OutputItem> items = output_records();
  ASSERT_EQ(items.size(), 3u);
  expect_same(first, items[0].record);
  expect_same(second, items[1].record);
  EXPECT_TRUE(items[2].end_marker);

  // The same records in the input form come back into the row one by one.
  env_.write("records-in.dat", fixture::input_record_file({first, second}, true));
  seed_row(1, empty_record(2));
  EXPECT_EQ(serve(REQUEST_READ_RECORD), "");
  expect_same(first, row_record(1));
  EXPECT_EQ(serve(REQUEST_READ_RECORD), "");
  expect_same(second, row_record(1));
}

TEST_F(RecordFilesTest, StringsLongerThanTheCellAreCut) {
  ExternalRecord r = sample_record(2, 3, std::string(kMaxText, 'L'));
  env_.write("records-in.dat", fixture::input_record(r));
  EXPECT_EQ(serve(REQUEST_READ_RECORD), "");
  EXPECT_EQ(cell_text(1, kTextAttribute), std::string(kTextCapacity, 'L'));
  EXPECT_EQ(row_record(1).sets, r.sets);
}

// Node numbers in a record are another forest's: the reference words of the
// step's attributes read as no reference; the other words are kept.
TEST_F(RecordFilesTest, ReferenceWordsOfImportedSetsReadAsNone) {
  struct Case {
    const char* name;
    int16_t layout, target;
  };
  const Case cases[] = {{"transform step", 2, 2}, {"analysis, no target step", 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_record_files();
    select_step(c.layout, c.target);
    ExternalRecord r = sample_record(c.target, 4, "refs");
    r.sets[kRefAttribute][0] = 12345;
    r.sets[kRefAttribute][1] = 77;
    env_.write("records-in.dat", fixture::input_record(r));
    EXPECT_EQ(serve(REQUEST_READ_RECORD), "");
    const ExternalRecord got = row_record(1);
    EXPECT_EQ(got.sets[kRefAttribute][0], 0u);
    EXPECT_EQ(got.sets[kRefAttribute][1], 77u);
    EXPECT_EQ(got.sets[0], r.sets[0]);
  }
}

// What the input record file does after its last good record: each case is
// the file's bytes after one good record, and what the next two requests
// leave in the row.
TEST_F(RecordFilesTest, EndsAndDamageOfTheInputRecordFile) {
  const ExternalRecord good = sample_record(2, 5, "good");
  const Bytes next_full = fixture::input_record(sample_record(2, 6, "second"));
  const size_t sets_end = 2 + 32 * kAttributes;
  // The TEXT string's length field lies after the first three strings (empty: 2 bytes each).
  const size_t text_length_at = sets_end + 2 * kTextAttribute;
  enum Row { KEPT, EMPTIED };
  struct Case {
    const char* name;
    Bytes tail;
    Row after_first;
  };
  const Case cases[] = {
      {"end marker", fixture::record_end_marker(), KEPT},
      {"end of the file", "", KEPT},
      {"record of another step", fixture::input_record(sample_record(3, 6, "other")), KEPT},
      {"one byte of a tag", "\x02", KEPT},
      {"cut inside the sets", next_full.substr(0, 2 + 32 * 2 + 5), EMPTIED},
      {"cut inside a string length", next_full.substr(0, text_length_at + 1), EMPTIED},
      {"cut inside the string bytes", next_full.substr(0, text_length_at + 2 + 3), EMPTIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_record_files();
    env_.write("records-in.dat", fixture::input_record(good) + c.tail);
    ASSERT_EQ(serve(REQUEST_READ_RECORD), "");
    // Stale text in the work buffer must not reach the row.
    std::memset(run.buffers.work_text, 'S', kMaxText);
    EXPECT_EQ(serve(REQUEST_READ_RECORD), "[63]\n");
    expect_same(c.after_first == KEPT ? good : empty_record(2), row_record(1));
    seed_row(1, good);
    EXPECT_EQ(serve(REQUEST_READ_RECORD), "") << "the file stays failed";
    expect_same(empty_record(2), row_record(1));
  }
}

TEST_F(RecordFilesTest, NegativeStringLengthReadsAsEmpty) {
  ExternalRecord r = sample_record(2, 7, "");
  Bytes file = fixture::input_record(r);
  const size_t text_length_at = 2 + 32 * kAttributes + 2 * kTextAttribute;
  file.replace(text_length_at, 2, fixture::le16(-5));
  env_.write("records-in.dat", file + fixture::input_record(sample_record(2, 8, "after")));
  seed_row(1, sample_record(2, 9, "old text"));
  EXPECT_EQ(serve(REQUEST_READ_RECORD), "");
  expect_same(r, row_record(1));
  EXPECT_EQ(serve(REQUEST_READ_RECORD), "");
  EXPECT_EQ(cell_text(1, kTextAttribute), "after");
}

TEST_F(RecordFilesTest, StringOfMaxTextLengthIsRead) {
  env_.write("records-in.dat",
             fixture::input_record(sample_record(2, 10, std::string(kMaxText, 'M'))));
  EXPECT_EQ(serve(REQUEST_READ_RECORD), "");
  EXPECT_EQ(cell_text(1, kTextAttribute), std::string(kTextCapacity, 'M'));
}

// A string longer than max_text_length ends the run; the fatal exit still
// closes the output record file with its end marker.
TEST_F(RecordFilesTest, StringLongerThanMaxTextLengthEndsTheRun) {
  env_.write("records-in.dat",
             fixture::input_record(sample_record(2, 11, std::string(kMaxText + 1, 'M'))));
  seed_row(1, sample_record(2, 12, "written before"));
  EXPECT_EXIT(
      {
        serve_record_file_request(REQUEST_APPEND_RECORD, 1, 0);
        serve_record_file_request(REQUEST_READ_RECORD, 1, 0);
      },
      ::testing::ExitedWithCode(255), "\\[176\\]");
  const std::vector<fixture::OutputItem> items = output_records();
  ASSERT_EQ(items.size(), 2u);
  expect_same(sample_record(2, 12, "written before"), items[0].record);
  EXPECT_TRUE(items[1].end_marker);
}

TEST_F(RecordFilesTest, UnopenableInputRecordFileEmptiesTheRowUntilClosed) {
  seed_row(1, sample_record(2, 13, "kept?"));
  EXPECT_EQ(serve(REQUEST_READ_RECORD), "");
  expect_same(empty_record(2), row_record(1));
  // The file appearing later is not tried again until it is closed.
  const ExternalRecord r = sample_record(2, 14, "now there");
  env_.write("records-in.dat", fixture::input_record(r));
  EXPECT_EQ(serve(REQUEST_READ_RECORD), "");
  expect_same(empty_record(2), row_record(1));
  close_record_files(1);
  EXPECT_EQ(serve(REQUEST_READ_RECORD), "");
  expect_same(r, row_record(1));
}

// ---- The output record file ---------------------------------------------

TEST_F(RecordFilesTest, OutputRecordFileIsAppendedWithOneMarkerPerClosing) {
  const ExternalRecord earlier = sample_record(2, 15, "earlier run");
  env_.write("records-out.dat", fixture::output_record(earlier) + fixture::record_end_marker());
  const ExternalRecord now = sample_record(2, 16, "this run");
  seed_row(1, now);
  serve(REQUEST_APPEND_RECORD);
  close_record_files(5);
  close_record_files(5);  // nothing open: no second marker
  close_record_files(3);
  const std::vector<fixture::OutputItem> items = output_records();
  ASSERT_EQ(items.size(), 4u);
  expect_same(earlier, items[0].record);
  EXPECT_TRUE(items[1].end_marker);
  expect_same(now, items[2].record);
  EXPECT_TRUE(items[3].end_marker);
  EXPECT_EQ(run.exit_code, saved_run_.exit_code);
}

TEST_F(RecordFilesTest, CreatedOutputFilesGetTheModeTheUmaskLeaves) {
  const mode_t old_mask = umask(077);
  script_path(TEXT_OUTPUT_FILE, env_.scratch("replaced.txt"));
  record_files.text_output_replace = 1;
  seed_row(1, sample_record(2, 17, "text"));
  serve(REQUEST_APPEND_RECORD);
  serve(REQUEST_APPEND_TEXT);
  umask(old_mask);
  for (const std::string& path : {paths_.records_out, env_.file("replaced.txt")}) {
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
}

// ---- Text files -------------------------------------------------------------

TEST_F(RecordFilesTest, TextReadsTakeTheFileOnceThenNothing) {
  env_.write("text-in.txt", "line one\nline two");
  EXPECT_EQ(serve(REQUEST_READ_TEXT), "");
  EXPECT_EQ(cell_text(1, kTextAttribute), "line one\nline two");
  EXPECT_EQ(serve(REQUEST_READ_TEXT), "");
  EXPECT_EQ(cell_text(1, kTextAttribute), "");
}

TEST_F(RecordFilesTest, TextReadJustBelowMaxTextLengthIsKept) {
  env_.write("text-in.txt", std::string(kMaxText - 1, 't'));
  EXPECT_EQ(serve(REQUEST_READ_TEXT), "");
  EXPECT_EQ(cell_text(1, kTextAttribute), std::string(kTextCapacity, 't'));
}

TEST_F(RecordFilesTest, LongTextsEndTheRun) {
  struct Case {
    const char* name;
    int type;
    Bytes file;
  };
  const Case cases[] = {
      {"text read of max_text_length bytes", REQUEST_READ_TEXT, std::string(kMaxText, 't')},
      {"line of max_text_length bytes", REQUEST_READ_LINE, std::string(kMaxText, 'l') + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_record_files();
    env_.write("text-in.txt", c.file);
    EXPECT_EXIT(serve_record_file_request(c.type, 1, kTextAttribute),
                ::testing::ExitedWithCode(255), "\\[176\\]");
  }
}

TEST_F(RecordFilesTest, LinesAreReadOneByOne) {
  struct Case {
    const char* name;
    Bytes file;
    std::vector<std::string> lines;  // what successive requests store
  };
  const Case cases[] = {
      {"last line without a line end", fixture::text_file({"one", "two"}, "\n", 1, false),
       {"one", "two", "", ""}},
      {"empty lines", fixture::text_file({"", "", "x"}, "\n", 1), {"", "", "x", ""}},
      {"line of max_text_length bytes with its line end",
       std::string(kMaxText - 1, 'm') + "\nz",
       {std::string(kTextCapacity, 'm'), "z", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_record_files();
    env_.write("text-in.txt", c.file);
    for (const std::string& want : c.lines) {
      EXPECT_EQ(serve(REQUEST_READ_LINE), "");
      EXPECT_EQ(cell_text(1, kTextAttribute), want);
    }
  }
}

// With two bytes a character the line end is found only on a character
// boundary, and a character cut by the end of the file is dropped.
TEST_F(RecordFilesTest, LinesOfWideCharacters) {
  fixture::AppBuilder app = fixture::standard_application(env_.dir());
  app.char_width = 2;
  ASSERT_TRUE(env_.load(app));
  select_step(2, 2);
  const Bytes misaligned_end = Bytes("X\n\0Y", 4);  // "\n\0" across two characters
  env_.write("text-in.txt", misaligned_end + fixture::encode_text("\nab", 2) + "c");
  const std::vector<Bytes> lines = {misaligned_end, fixture::encode_text("ab", 2), ""};
  for (const Bytes& want : lines) {
    serve(REQUEST_READ_LINE);
    EXPECT_EQ(cell_text(1, kTextAttribute), want);
  }
}

TEST_F(RecordFilesTest, TextReadGoesOnAfterTheLinesRead) {
  env_.write("text-in.txt", "head\nrest of it");
  serve(REQUEST_READ_LINE);
  EXPECT_EQ(cell_text(1, kTextAttribute), "head");
  serve(REQUEST_READ_TEXT);
  EXPECT_EQ(cell_text(1, kTextAttribute), "rest of it");
}

// The output text file: where the text goes for each way of naming the file,
// when the file already holds "old|". Every case appends the cell's text
// twice, closes the file, and appends once more (the file is opened again).
TEST_F(RecordFilesTest, OutputTextModes) {
  enum Path { DEFAULT, SCRIPT_ADD, SCRIPT_REPLACE, SCRIPT_EMPTY };
  struct Case {
    const char* name;
    Path path;
    std::string want;
  };
  const Case cases[] = {
      {"default path appends", DEFAULT, "old|ababab"},
      {"add word appends", SCRIPT_ADD, "old|ababab"},
      {"replace word empties at each opening", SCRIPT_REPLACE, "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_record_files();
    const std::string path = c.path == DEFAULT ? paths_.text_out : env_.scratch("named.txt");
    const std::string name = c.path == DEFAULT ? "text-out.txt" : "named.txt";
    env_.write(name, "old|");
    if (c.path != DEFAULT) {
      script_path(TEXT_OUTPUT_FILE, path);
      record_files.text_output_replace = c.path == SCRIPT_REPLACE ? 1 : 0;
    }
    write_template_string(1, kTextAttribute, 2, "ab");
    serve(REQUEST_APPEND_TEXT);
    serve(REQUEST_APPEND_TEXT);
    close_record_files(4);
    serve(REQUEST_APPEND_TEXT);
    close_record_files(4);
    EXPECT_EQ(env_.read(name), c.want);
  }
}

// A script path of nothing but the terminator is no file: the writes and
// reads of that file do nothing, and the default file is not used.
TEST_F(RecordFilesTest, EmptyScriptPathsFail) {
  env_.write("text-in.txt", "default input");
  for (RecordFileSlot slot : {TEXT_OUTPUT_FILE, TEXT_INPUT_FILE, RECORD_OUTPUT_FILE}) {
    script_path(slot, "");
  }
  write_template_string(1, kTextAttribute, 4, "text");
  serve(REQUEST_APPEND_TEXT);
  serve(REQUEST_APPEND_RECORD);
  serve(REQUEST_READ_LINE);
  EXPECT_EQ(cell_text(1, kTextAttribute), "");
  close_record_files(5);
  struct stat st;
  EXPECT_NE(stat(paths_.text_out.c_str(), &st), 0);
  EXPECT_NE(stat(paths_.records_out.c_str(), &st), 0);
}

// Each file command's path replaces that file's default and no other: the
// script's slots are ordered unlike the request types. Every case names one
// file by the script and uses all four.
TEST_F(RecordFilesTest, ScriptPathsReplaceTheDefaults) {
  const ExternalRecord default_record = sample_record(2, 19, "default");
  const ExternalRecord named_record = sample_record(2, 20, "named");
  for (RecordFileSlot slot :
       {TEXT_OUTPUT_FILE, TEXT_INPUT_FILE, RECORD_OUTPUT_FILE, RECORD_INPUT_FILE}) {
    SCOPED_TRACE(slot);
    reset_record_files();
    for (const char* out : {"named-out.dat", "named-out.txt", "records-out.dat", "text-out.txt"}) {
      unlink(env_.file(out).c_str());
    }
    env_.write("records-in.dat", fixture::input_record(default_record));
    env_.write("text-in.txt", "default line\n");
    env_.write("named-in.dat", fixture::input_record(named_record));
    env_.write("named-in.txt", "named line\n");
    const char* named[] = {"named-out.txt", "named-in.txt", "named-out.dat", "named-in.dat"};
    script_path(slot, env_.scratch(named[slot]));

    serve(REQUEST_READ_RECORD);
    const ExternalRecord& record = slot == RECORD_INPUT_FILE ? named_record : default_record;
    expect_same(record, row_record(1));
    serve(REQUEST_APPEND_RECORD);
    serve(REQUEST_READ_LINE);
    const std::string line = slot == TEXT_INPUT_FILE ? "named line" : "default line";
    EXPECT_EQ(cell_text(1, kTextAttribute), line);
    serve(REQUEST_APPEND_TEXT);
    close_record_files(5);

    EXPECT_EQ(env_.read(slot == TEXT_OUTPUT_FILE ? "named-out.txt" : "text-out.txt"), line);
    EXPECT_EQ(env_.read(slot == RECORD_OUTPUT_FILE ? "named-out.dat" : "records-out.dat"),
              fixture::output_record(record) + fixture::record_end_marker());
  }
}

// ---- Requests that name nothing -----------------------------------------

TEST_F(RecordFilesTest, RequestsOutsideTheRowOrStepDoNothing) {
  struct Case {
    const char* name;
    int type;
    int16_t row, column;
  };
  const Case cases[] = {
      {"type 0", 0, 1, kTextAttribute},
      {"type 6", 6, 1, kTextAttribute},
      {"record read into row 0", REQUEST_READ_RECORD, 0, 0},
      {"record append of row -1", REQUEST_APPEND_RECORD, -1, 0},
      {"text read into column 6", REQUEST_READ_TEXT, 1, kAttributes},
      {"line read into column -1", REQUEST_READ_LINE, 1, -1},
      {"text append of row 0", REQUEST_APPEND_TEXT, 0, kTextAttribute},
  };
  const ExternalRecord r = sample_record(2, 18, "first");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_record_files();
    env_.write("records-in.dat", fixture::input_record(r));
    env_.write("text-in.txt", "first line\n");
    const ExternalRecord before = row_record(1);
    EXPECT_EQ(serve(c.type, c.row, c.column), "");
    expect_same(before, row_record(1));
    struct stat st;
    EXPECT_NE(stat(paths_.text_out.c_str(), &st), 0);
    EXPECT_NE(stat(paths_.records_out.c_str(), &st), 0);
    // Nothing was taken from the input files.
    serve(REQUEST_READ_LINE);
    EXPECT_EQ(cell_text(1, kTextAttribute), "first line");
    serve(REQUEST_READ_RECORD);
    expect_same(r, row_record(1));
  }
}

// ---- Lost output ---------------------------------------------------------

TEST_F(RecordFilesTest, FailedWriteEndsTheRun) {
  for (RecordFileSlot slot : {RECORD_OUTPUT_FILE, TEXT_OUTPUT_FILE}) {
    SCOPED_TRACE(slot);
    reset_record_files();
    script_path(slot, "/dev/full");
    write_template_string(1, kTextAttribute, 4, "text");
    const int type = slot == RECORD_OUTPUT_FILE ? REQUEST_APPEND_RECORD : REQUEST_APPEND_TEXT;
    EXPECT_EXIT(serve_record_file_request(type, 1, kTextAttribute),
                ::testing::ExitedWithCode(255), "");
  }
}

// An end marker that cannot be written: while the run ends (closing all) the
// exit status tells it; a script command's closing ends the run.
TEST_F(RecordFilesTest, LostEndMarkerIsReported) {
  auto open_on_full_device = [&] {
    reset_record_files();
    serve(REQUEST_APPEND_RECORD);
    const int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    ASSERT_GE(dup2(full, record_files.files[3 - 1].fd), 0);
    ::close(full);
  };
  open_on_full_device();
  run.exit_code = 0;
  close_record_files(5);
  EXPECT_EQ(run.exit_code, -1);
  EXPECT_EQ(record_files.files[3 - 1].fd, -1);

  open_on_full_device();
  EXPECT_EXIT(close_record_files(3), ::testing::ExitedWithCode(255), "");
}

}  // namespace
}  // namespace korv
