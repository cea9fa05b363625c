// A command whose unit is misnamed ends the run with its message, and the
// listing names the unit under the command's heading even when the command
// does not list.
#include <gtest/gtest.h>

#include <string>

#include "e2e/elapsed.h"
#include "support/app_builder.h"
#include "support/forest_builder.h"
#include "support/process.h"

namespace {

using fixture::ForestSpec;
using fixture::Script;
using fixture::tree;

// The standard application's steps: 1 ANALYSE, 2 TREES, 3 OUTPUT.
constexpr int kStepAnalyse = 1;

struct MissingUnitCase {
  const char* name;
  bool generate;       // keyword 16 after a forest load; else keyword 12
  const char* err;     // standard error before the elapsed-time line
  const char* listing;  // the empty dictionary name is listed as missing too
};

class MissingUnitTest : public ::testing::TestWithParam<MissingUnitCase> {
 protected:
  MissingUnitTest() : app_(fixture::standard_application(dir_.path(), &paths_)) {
    program_ = dir_.link_program(KORVEXEC_PATH);
    dir_.write("input.txt", "some input\n");
  }

  Script script(const MissingUnitCase& c) {
    Script s;
    if (!c.generate) {
      // Rules, text dictionary, analysis dictionary, step; listing, trace,
      // print after, shared: all off.
      return s.command(12)
          .c("nosuch")
          .c("")
          .c("")
          .c("ANALYSE")
          .b(false)
          .b(false)
          .b(false)
          .b(false)
          .end();
    }
    ForestSpec f(app_.dictionary, kStepAnalyse);
    const auto root = f.add_node();
    f.trees = {tree(root)};
    EXPECT_TRUE(dir_.write("in.forest", fixture::forest_dump_text(f)));
    // Rules, dictionary, step, tree, every node, listing, trace.
    return s.command(13)
        .f(dir_.file("in.forest"))
        .command(16)
        .c("nosuch")
        .c("")
        .c("OUTPUT")
        .l(1)
        .b(false)
        .b(false)
        .b(false)
        .end();
  }

  fixture::TempDir dir_;
  fixture::StandardPaths paths_;
  fixture::AppBuilder app_;
  std::string program_;
};

TEST_P(MissingUnitTest, TheListingNamesTheUnitUnderTheCommandsHeading) {
  const MissingUnitCase& c = GetParam();
  app_.scripts = {script(c).text()};
  ASSERT_TRUE(app_.write(dir_.file("app.kvx")));
  std::string err;
  const int status = fixture::run_program({program_, dir_.file("app.kvx"), dir_.file("input.txt")},
                                          nullptr, &err, dir_.path());
  EXPECT_EQ(status, 255);
  EXPECT_EQ(e2e::steady_elapsed(err), std::string(c.err) + "time 0m0s\n");
  EXPECT_EQ(fixture::read_file(paths_.listing), c.listing);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, MissingUnitTest,
    ::testing::Values(
        MissingUnitCase{"analysis", false, "[109]\n",
                        "\nHEADING-16-1nosuch\nInput: input.txt\n\nnosuch:  LABEL-17-1\nLABEL-17-2\n"},
        MissingUnitCase{"generation", true, "[111]\n",
                        "\nHEADING-16-6nosuch\nInput: input.txt\n\nnosuch:  LABEL-5-7\nLABEL-5-8\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
