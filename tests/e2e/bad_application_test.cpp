// A truncated or corrupted application file must end the run with status 0
// or -1 (255), never with a crash or a sanitizer report.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "support/app_builder.h"
#include "support/process.h"

namespace {

using fixture::Script;

// Builds one good application file and lets the tests run the real program on altered copies of
// it. A copy passes if the program ends with one of the two accepted statuses; its messages are
// not compared.
class BadApplicationTest : public ::testing::Test {
 protected:
  BadApplicationTest() : app_(fixture::standard_application(dir_.path())) {
    program_ = dir_.link_program(KORVEXEC_PATH);
    dir_.write("input.txt", "some input\n");
    app_.scripts = {Script().command(19).f("records.out").command(128).c("ADD").f("t.txt").end()
                        .text()};
    // build() also fills layout_ with the section offsets, which the tests use to aim their cuts
    // and byte changes.
    good_ = app_.build(&layout_);
  }

  // Runs the program on `bytes` and returns its exit status.
  int run_on(const std::string& bytes) {
    EXPECT_TRUE(dir_.write("bad.kvx", bytes));
    std::string err;
    return fixture::run_program({program_, dir_.file("bad.kvx"), dir_.file("input.txt")},
                                nullptr, &err, dir_.path());
  }

  // Must stay declared before app_, whose initializer already uses the directory's path.
  fixture::TempDir dir_;
  fixture::AppBuilder app_;
  fixture::Layout layout_;
  std::string good_;
  std::string program_;
};

// The other tests also accept 255, so they would pass if the program refused every file. This one
// shows that the unaltered file is accepted.
TEST_F(BadApplicationTest, TheUncutFileRuns) { EXPECT_EQ(run_on(good_), 0); }

TEST_F(BadApplicationTest, CutAtManyLengths) {
  std::vector<int64_t> cuts = {0, 1, 15, 16, 100, 655, 656, 657};
  for (int64_t at : {layout_.table_section, layout_.keyword_texts, layout_.message_texts,
                     layout_.text_index, layout_.ascii_table, layout_.message_table,
                     layout_.dictionary_area, layout_.template_area}) {
    // Cuts fall just before, at and just after a section's start, and around 1024 bytes into it,
    // where the dictionary and template tables begin.
    for (int64_t d : {-1, 0, 1, 7, 200, 1023, 1024, 1025}) cuts.push_back(at + d);
  }
  // 997 shares no factor with 1024, so successive cuts land at different places within 1024-byte
  // blocks.
  for (int64_t at = 0; at < static_cast<int64_t>(good_.size()); at += 997) cuts.push_back(at);
  for (int64_t at : cuts) {
    // An offset of -1 can come from a section start, and a cut at the full size would leave the
    // file whole.
    if (at < 0 || at >= static_cast<int64_t>(good_.size())) continue;
    const int status = run_on(good_.substr(0, static_cast<size_t>(at)));
    EXPECT_TRUE(status == 0 || status == 255) << "cut at " << at << ": status " << status;
  }
}

TEST_F(BadApplicationTest, FlippedBytesInTheTablesAndAreas) {
  // The fixed seed repeats the same positions and values on each run, so a reported failure can be
  // reproduced.
  std::mt19937 random(12345);
  struct Region {
    const char* name;
    int64_t start, length;
  };
  const Region regions[] = {
      {"header", 0, 656},
      {"table section header", layout_.table_section, 200},
      {"keyword lengths", layout_.keyword_lengths, 280},
      {"message lengths", layout_.message_lengths, 400},
      {"text index", layout_.text_index, 3520},
      {"dictionary block 0", layout_.dictionary_area, 120},
      {"dictionary tables", layout_.dictionary_area + 1024, 8 * 1024},
      {"template block 0", layout_.template_area, 64},
      {"template tables", layout_.template_area + 1024, 4 * 1024},
  };
  for (const Region& region : regions) {
    for (int trial = 0; trial < 40; ++trial) {
      std::string bytes = good_;
      const int64_t at = region.start + static_cast<int64_t>(random() % region.length);
      if (at >= static_cast<int64_t>(bytes.size())) continue;
      // Of 40 trials, ten use 0xFF, ten 0x80 and twenty a random value, which may equal the byte
      // already there.
      const uint8_t value = trial % 4 == 0 ? 0xFF : trial % 4 == 1 ? 0x80 : random() & 0xFF;
      bytes[static_cast<size_t>(at)] = static_cast<char>(value);
      const int status = run_on(bytes);
      EXPECT_TRUE(status == 0 || status == 255)
          << region.name << ": byte " << at << " := " << int(value) << ": status " << status;
    }
  }
}

TEST_F(BadApplicationTest, HeaderOffsetsOutOfRange) {
  // Every byte of the area offsets, the script offsets and K set so that the
  // value turns negative or huge.
  for (int64_t at = 16; at < 128; ++at) {
    // In a field's top byte 0x80 and 0xFF set the sign and 0x7F gives a large positive number. The
    // 112 positions and three values make 336 runs.
    for (uint8_t value : {uint8_t{0x80}, uint8_t{0xFF}, uint8_t{0x7F}}) {
      std::string bytes = good_;
      bytes[static_cast<size_t>(at)] = static_cast<char>(value);
      const int status = run_on(bytes);
      EXPECT_TRUE(status == 0 || status == 255)
          << "header byte " << at << " := " << int(value) << ": status " << status;
    }
  }
}

}  // namespace
