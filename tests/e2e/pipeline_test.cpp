// A whole run: the input text analysed into tree 1, two tree-grammar steps
// that rewrite it (the second compacting the forest through the temporary
// dump), and the words generated from it; and the same run started many
// times at once from one program directory.
#include <dirent.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "e2e/elapsed.h"
#include "support/app_builder.h"
#include "support/pipeline_units.h"
#include "support/process.h"

namespace {

const char kElapsed[] = "time 0m0s\n";

int entries_in(const std::string& dir) {
  int n = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") ++n;
  }
  closedir(d);
  return n;
}

class PipelineTest : public ::testing::Test {
 protected:
  PipelineTest() : app_(fixture::standard_application(dir_.path(), &paths_)) {
    program_ = dir_.link_program(KORVEXEC_PATH);
    fixture::add_pipeline_units(&app_);
  }
  int run(const std::string& input, std::string* err) {
    const int status = fixture::run_program({program_, dir_.file("app.kvx"), dir_.file(input)}, nullptr,
                                            err, dir_.path());
    *err = e2e::steady_elapsed(*err);
    return status;
  }

  fixture::TempDir dir_;
  fixture::StandardPaths paths_;
  fixture::AppBuilder app_;
  std::string program_;
};

TEST_F(PipelineTest, AnalysisTwoTreeGrammarStepsAndGeneration) {
  app_.scripts = {fixture::pipeline_script(dir_.file("out.txt")).text()};
  ASSERT_TRUE(app_.write(dir_.file("app.kvx")));
  ASSERT_TRUE(dir_.write("input.txt", "abc"));
  std::string err;
  EXPECT_EQ(run("input.txt", &err), 0);
  EXPECT_EQ(err, kElapsed);
  const std::string listing = fixture::read_file(paths_.listing);
  // The input node, wrapped once per step: two nodes with the template's
  // text, each giving its word when it is reached and when it closes.
  EXPECT_EQ(dir_.read("out.txt"),
            "TEMPLATE-TEXT-STEP-2 TEMPLATE-TEXT-STEP-2 TEMPLATE-TEXT-STEP-2 TEMPLATE-TEXT-STEP-2\n");
  // The print-after listing of each step: the root over the input node,
  // then one wrapping node more per tree-grammar step (nodes are printed
  // by their number in the print, {77} n {78} n {79}).
  const size_t analysed = listing.find("HEADING-16-3AR");
  const size_t first = listing.find("HEADING-16-5WRAP");
  ASSERT_NE(first, std::string::npos) << listing;
  const size_t second = listing.find("HEADING-16-5WRAP", first + 1);
  ASSERT_NE(second, std::string::npos) << listing;
  ASSERT_LT(analysed, first) << listing;
  const std::string after_analysis = listing.substr(analysed, listing.find("HEADING", analysed + 1) - analysed);
  const std::string after_first = listing.substr(first, listing.find("HEADING", first + 1) - first);
  const std::string after_second = listing.substr(second);
  const std::string node3 = "{77}3{78}3{79}", node4 = "{77}4{78}4{79}";
  EXPECT_NE(after_analysis.find("{77}2{78}2{79}{75}"), std::string::npos) << listing;
  EXPECT_NE(after_first.find(node3 + "{75}{75}"), std::string::npos) << listing;
  EXPECT_EQ(after_first.find(node4), std::string::npos) << listing;
  EXPECT_NE(after_second.find(node4 + "{75}{75}{75}"), std::string::npos) << listing;
  EXPECT_EQ(entries_in(dir_.file("tmp")), 0);
}

// Runs of one installation at the same time share nothing in tmp/: each
// gives the output of a run alone, and nothing stays behind.
TEST_F(PipelineTest, ThirtyTwoRunsAtOnceGiveTheOutputOfOne) {
  app_.scripts = {fixture::pipeline_script("", false).text()};
  ASSERT_TRUE(app_.write(dir_.file("app.kvx")));
  constexpr int kRuns = 32;
  for (int i = 0; i <= kRuns; ++i) ASSERT_TRUE(dir_.write("in" + std::to_string(i) + ".txt", "abc"));
  std::string err;
  ASSERT_EQ(run("in0.txt", &err), 0) << err;
  const std::string single = dir_.read("in0.out");
  std::vector<int> status(kRuns, -2);
  std::vector<std::string> errs(kRuns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    threads.emplace_back([&, i] { status[i] = run("in" + std::to_string(i + 1) + ".txt", &errs[i]); });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(status[i], 0);
    EXPECT_EQ(errs[i], kElapsed);
    EXPECT_EQ(dir_.read("in" + std::to_string(i + 1) + ".out"), single);
  }
  EXPECT_EQ(entries_in(dir_.file("tmp")), 0);
  // Without listing_on no step lists anything, its trace included.
  EXPECT_FALSE(dir_.exists("listing.txt"));
}

}  // namespace
