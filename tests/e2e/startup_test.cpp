// korvexec run as a program: start-up checks, the command loop's ends and
// messages, and the exit sequence, observed through the exit status,
// standard error and the listing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/elapsed.h"
#include "support/app_builder.h"
#include "support/process.h"

namespace {

using fixture::AppBuilder;
using fixture::Script;
using fixture::TempDir;

// The elapsed-time line as run() hands it back: steady_elapsed() puts a fixed text in place of the
// measured time, so tests can compare standard error exactly however long the program ran.
const char kElapsed[] = "time 0m0s\n";

struct Outcome {
  int status = 0;
  std::string err;
};

// Member order matters here. app_ is initialised from dir_ and through a pointer to paths_, so
// both must be declared before it; otherwise they would be used before they are constructed.
class StartupTest : public ::testing::Test {
 protected:
  StartupTest() : app_(fixture::standard_application(dir_.path(), &paths_)) {
    program_ = dir_.link_program(KORVEXEC_PATH);
    dir_.write("input.txt", "some input\n");
  }

  void set_script(const Script& s) { app_.scripts = {s.text()}; }

  // Writes app_ again on each call, so changes made to it between two calls take effect. An empty
  // input stands for input.txt. Extra arguments follow the input path, where a script entry number
  // goes.
  Outcome run(std::vector<std::string> extra = {}, const std::string& input = "") {
    EXPECT_TRUE(app_.write(dir_.file("app.kvx")));
    std::vector<std::string> args = {program_, dir_.file("app.kvx"),
                                     input.empty() ? dir_.file("input.txt") : input};
    args.insert(args.end(), extra.begin(), extra.end());
    Outcome r;
    r.status = fixture::run_program(args, nullptr, &r.err, dir_.path());
    r.err = e2e::steady_elapsed(r.err);
    return r;
  }

  TempDir dir_;
  fixture::StandardPaths paths_;
  AppBuilder app_;
  std::string program_;
};

TEST_F(StartupTest, EmptyScriptEndsWithStatusZeroAndTheElapsedTime) {
  set_script(Script().end());
  Outcome r = run();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kElapsed);
}

TEST_F(StartupTest, SilentExitsBeforeTheTablesAreLoaded) {
  set_script(Script().end());
  ASSERT_TRUE(app_.write(dir_.file("app.kvx")));
  // Each bad file is a copy of the good application with a single patch, so nothing else in it can
  // cause the exit.
  AppBuilder bad_magic = app_;
  bad_magic.patches[1] = "X";
  ASSERT_TRUE(bad_magic.write(dir_.file("bad-magic.kvx")));
  AppBuilder bad_section = app_;
  bad_section.section_patches[0] = "9";
  ASSERT_TRUE(bad_section.write(dir_.file("bad-section.kvx")));

  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"one argument", {program_, dir_.file("app.kvx")}},
      {"missing application", {program_, dir_.file("none.kvx"), dir_.file("input.txt")}},
      {"wrong header magic", {program_, dir_.file("bad-magic.kvx"), dir_.file("input.txt")}},
      {"wrong table magic", {program_, dir_.file("bad-section.kvx"), dir_.file("input.txt")}},
  };
  // run() is not used, since it always passes app.kvx and an input path. Unlike the failures in
  // the tests below, these print nothing at all on standard error.
  for (const Case& c : cases) {
    std::string err;
    EXPECT_EQ(fixture::run_program(c.args, nullptr, &err, dir_.path()), 255) << c.name;
    EXPECT_EQ(err, "") << c.name;
  }
}

TEST_F(StartupTest, RelativeProgramPathIsRefused) {
  set_script(Script().end());
  ASSERT_TRUE(app_.write(dir_.file("app.kvx")));
  std::string err;
  int status = fixture::run_program({"./korvexec", dir_.file("app.kvx"), dir_.file("input.txt")},
                                    nullptr, &err, dir_.path());
  EXPECT_EQ(status, 255);
  EXPECT_EQ(err, "[190]\n");
}

TEST_F(StartupTest, ScriptEntryArgument) {
  app_.scripts = {Script().end().text(), Script().word("FIRST").end().text(),
                  Script().end().text()};
  // The values are indexes into scripts, and entry numbers count from 1: entry 1 runs scripts[1],
  // the word FIRST, and entry 2 runs scripts[2].
  app_.script_entries = {1, 2};  // entry 1: unknown keyword; entry 2: empty script
  struct Case {
    const char* entry;
    int status;
    std::string err;
  };
  // 4294967297 is 2^32 + 1. Cut to 32 bits it would become 1 and give the result of entry 1, so
  // this row shows that the number is checked at full width.
  const Case cases[] = {
      {"2", 0, kElapsed},
      {"1", 255, std::string("[118] line 1\n") + kElapsed},
      {"0", 255, "[116]\n[172]\n"},
      {"3", 255, "[116]\n[172]\n"},
      {"x", 255, "[116]\n[172]\n"},
      {"4294967297", 255, "[116]\n[172]\n"},
  };
  for (const Case& c : cases) {
    Outcome r = run({c.entry});
    EXPECT_EQ(r.status, c.status) << c.entry;
    EXPECT_EQ(r.err, c.err) << c.entry;
  }
}

TEST_F(StartupTest, DefaultScriptOffsetZeroIsRefused) {
  set_script(Script().end());
  // With no entry argument the default script is used; without one the run ends as it does for a
  // bad entry number.
  app_.default_script = -1;
  Outcome r = run();
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "[116]\n[172]\n");
}

TEST_F(StartupTest, InputPathLimits) {
  set_script(Script().end());
  // 2047 characters including the one-character terminator are the most a
  // path may hold.
  const std::string longest = "/" + std::string(2045, 'a');
  // The longest path is 1 + 2045 = 2046 characters, 2047 with its terminator; one more letter
  // makes 2048. No such file needs to exist for status 0, because the empty script has no command
  // that reads it.
  const std::string too_long = longest + "a";
  struct Case {
    std::string input;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {longest, 0, kElapsed},
      {too_long, 255, "[116]\n[172]\n"},
      {dir_.path() + "/", 255, std::string("[101]\n") + kElapsed},
  };
  for (const Case& c : cases) {
    Outcome r = run({}, c.input);
    EXPECT_EQ(r.status, c.status) << c.input.size();
    EXPECT_EQ(r.err, c.err) << c.input.size();
  }
}

TEST_F(StartupTest, NoDictionaryOrNoStep) {
  set_script(Script().end());
  // Copied before has_dictionary is cleared, so the second half tests a dictionary that is present
  // but has no usable step.
  AppBuilder no_steps = app_;
  app_.has_dictionary = false;
  Outcome r = run();
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, std::string("[83]\n") + kElapsed);

  no_steps.dictionary.steps.resize(1);  // entry 0 only
  app_ = no_steps;
  r = run();
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, std::string("[83]\n") + kElapsed);
}

TEST_F(StartupTest, CommandLoopErrors) {
  struct Case {
    const char* name;
    Script script;
    std::string err;
  };
  const Case cases[] = {
      {"unknown keyword", Script().line().word("NOPE").end(), "[118] line 2\n"},
      {"transform in phase 1", Script().command(14).end(), "[118] line 1\n"},
      {"save in phase 1", Script().command(15).f("x").c("TREES").end(), "[118] line 1\n"},
      {"script text ends in phase 1", Script().command(19).f("x"), "[118] line 1\n"},
      {"keyword field never closed", Script().raw("'LOAD"), "[118] line 1\n"},
      {"bad file field", Script().command(19).raw(" x"), "[125] line 1\n"},
      {"bad mode word", Script().command(128).c("SOMETIMES").f("x").end(), "[125] line 1\n"},
      {"bad analysis flag", Script().command(12).c("a").c("b").c("c").c("ANALYSE").raw(" 'Q'"),
       "[119] line 1\n"},
      {"analysis step not found",
       Script().command(12).c("a").c("b").c("c").c("NOSTEP").b(false).b(false).b(false).b(false)
           .end(),
       "[152]\n"},
  };
  for (const Case& c : cases) {
    app_.scripts = {c.script.text()};
    Outcome r = run();
    EXPECT_EQ(r.status, 255) << c.name;
    EXPECT_EQ(r.err, c.err + kElapsed) << c.name;
  }
}

TEST_F(StartupTest, FileCommandsAcceptedInPhase1) {
  set_script(Script()
                 .command(19)
                 .f("records.out")
                 .command(127)
                 .f("records.in")
                 .command(128)
                 .c("REPLACE")
                 .f("%D%B.txt")
                 .command(129)
                 .f("text.in")
                 .end());
  // Status 0 although the test creates neither records.in nor text.in: naming the files in phase 1
  // does not need them to exist.
  Outcome r = run();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kElapsed);
}

TEST_F(StartupTest, EndMarkerInsideACommandEndsTheScript) {
  // The end marker where the mode word is expected: the command is not run
  // with the fields of an earlier one, and the run ends normally.
  set_script(Script().command(19).f("records.out").command(128).raw(" $"));
  Outcome r = run();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kElapsed);
}

TEST_F(StartupTest, StepNotFoundWritesALabelledListingLine) {
  set_script(Script()
                 .command(12)
                 .c("rules")
                 .c("b")
                 .c("c")
                 .c("NOSTEP")
                 .b(true)
                 .b(false)
                 .b(false)
                 .b(false)
                 .end());
  // Just the first line of this file is expected at the top of the listing; the second must not
  // appear.
  dir_.write("title.txt", "The title\nsecond line\n");
  Outcome r = run();
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, std::string("[152]\n") + kElapsed);
  const std::string listing = fixture::read_file(paths_.listing);
  // The heading ends with the first field of command 12, rules, and the input is shown by its file
  // name although run() passed the full path.
  EXPECT_EQ(listing,
            "The title\n"
            "HEADING-16-1rules\nInput: input.txt\n\n"
            "NOSTEP:  LABEL-17-14\n");
}

}  // namespace
