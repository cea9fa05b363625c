// The tree-grammar command run as a program: a step whose grammar runs, a
// second step that compacts the forest through the temporary dump in the
// program's tmp/ directory (which must be able to take the file, and in
// which nothing of the run stays and no planted link is followed), a start
// entry with a negative value, and a unit that cannot be run.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <dirent.h>

#include <set>
#include <string>
#include <vector>

#include "e2e/standard_program.h"
#include "support/app_builder.h"
#include "support/forest_builder.h"
#include "support/grammar_builder.h"
#include "support/process.h"

namespace {

using fixture::ForestSpec;
using fixture::Script;

const char kElapsed[] = "time 0m0s\n";
constexpr int kStepTrees = 2;

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.insert(n);
  }
  closedir(d);
  return names;
}

// A grammar for step TREES whose start entry "start" names control entry 1,
// whose decision list gives no rule group: the step runs and leaves the
// forest as it is. "negative" names the entry -1. Element 0 of the numbered
// tables is not used.
fixture::TreeGrammarUnitSpec quiet_grammar() {
  fixture::TreeGrammarUnitSpec u;
  u.name = "grammar";
  u.step = kStepTrees;
  u.stamp = 5000;
  u.control_entries = {{}, {1, 0, 0, 0, 0, 0, 0}};
  u.decisions = {{}, {0, 0}};
  u.rule_items = {{}};
  u.rules = {{}};
  u.rule_start_states = {{}};
  u.add_start_entry("", 0);  // entry 0
  u.add_start_entry("start", 1);
  u.add_start_entry("negative", -1);
  return u;
}

class TreeGrammarCommandTest : public e2e::StandardProgramTest {
 protected:
  TreeGrammarCommandTest() {
    app_.unit_areas[fixture::kTreeGrammarField] = fixture::tree_grammar_area({quiet_grammar()});
    ForestSpec f(app_.dictionary, 1);
    const auto root = f.add_node();
    const auto child = f.add_node();
    f.node(root).text("TEXT", "root text");
    f.node(child).integer("COUNT", "COUNT", -7);
    f.trees = {fixture::tree(root, {fixture::tree(child)})};
    dir_.write("in.forest", fixture::forest_dump_text(f));
    ForestSpec g(app_.dictionary, kStepTrees);
    const auto r2 = g.add_node();
    const auto c2 = g.add_node();
    g.node(r2).text("TEXT", "root text");
    g.node(c2).integer("COUNT", "COUNT", -7);
    g.trees = {fixture::tree(r2, {fixture::tree(c2)})};
    expected_ = fixture::forest_dump_text(g);
  }

  static Script& transform(Script& s, const std::string& entry) {
    return s.command(14)
        .c("grammar").c("").c("TREES").c(entry).c("").c("")
        .l(1).b(false).c("").c("").b(false).c("").c("").b(false).b(false)
        .c("").c("").c("").b(false).b(false);
  }
  // Load, `steps` tree-grammar steps from `entry`, save.
  Script steps(int n, const std::string& entry = "start") const {
    Script s;
    s.command(13).f(dir_.file("in.forest"));
    for (int i = 0; i < n; ++i) transform(s, entry);
    s.command(15).f(dir_.file("out.forest")).c("TREES").end();
    return s;
  }

  std::string tmp() const { return dir_.file("tmp"); }

  std::string expected_;
};

TEST_F(TreeGrammarCommandTest, ConsecutiveStepsCompactTheForestAndLeaveNothingInTmp) {
  for (int n : {1, 2, 3}) {
    SCOPED_TRACE(n);
    const Outcome r = run(steps(n));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, kElapsed);
    EXPECT_EQ(dir_.read("out.forest"), expected_);
    EXPECT_TRUE(names_in(tmp()).empty());
  }
}

// Links planted in tmp/ (under the name an earlier version of the program
// used, and under names of the run's form for other processes) are left as
// they are, and what they point to is not touched.
TEST_F(TreeGrammarCommandTest, LinksPlantedInTmpHarmNothing) {
  dir_.write("victim.txt", "keep me");
  const std::vector<std::string> links = {".PROVISOIRE", ".forest-1-1", ".forest-99999-1"};
  for (const std::string& l : links) {
    ASSERT_EQ(symlink(dir_.file("victim.txt").c_str(), (tmp() + "/" + l).c_str()), 0);
  }
  const Outcome r = run(steps(2));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kElapsed);
  EXPECT_EQ(dir_.read("out.forest"), expected_);
  EXPECT_EQ(dir_.read("victim.txt"), "keep me");
  EXPECT_EQ(names_in(tmp()), std::set<std::string>(links.begin(), links.end()));
}

// A second step needs tmp/ for the compaction: when it cannot take the file
// the run ends with message 98 and status -1 before the step's unit is
// loaded; the first step alone does not need it.
TEST_F(TreeGrammarCommandTest, ATmpThatCannotTakeTheDumpEndsTheRun) {
  const struct {
    const char* what;
    void (*spoil)(const std::string& tmp);
    bool needs_permissions;  // a privileged user writes into a read-only directory
  } cases[] = {
      {"missing", [](const std::string& t) { rmdir(t.c_str()); }, false},
      {"a file", [](const std::string& t) {
         rmdir(t.c_str());
         FILE* f = fopen(t.c_str(), "w");
         if (f != nullptr) fclose(f);
       }, false},
      {"read-only", [](const std::string& t) { chmod(t.c_str(), 0555); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_permissions && geteuid() == 0) continue;
    c.spoil(tmp());
    unlink(dir_.file("out.forest").c_str());
    Outcome r = run(steps(1));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, kElapsed);
    unlink(dir_.file("out.forest").c_str());
    r = run(steps(2));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, std::string("[98]\n") + kElapsed);
    EXPECT_FALSE(dir_.exists("out.forest"));
    chmod(tmp().c_str(), 0755);
    unlink(tmp().c_str());
    mkdir(tmp().c_str(), 0755);
  }
}

// A start entry whose value is negative runs nothing: message 113 after the
// step, the run goes on, and since no grammar ran the next step does not
// compact (tmp/ is not needed).
TEST_F(TreeGrammarCommandTest, ANegativeStartValueIsReportedAndTheRunGoesOn) {
  rmdir(tmp().c_str());
  const Outcome r = run(steps(2, "negative"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, std::string("[113]\n[113]\n") + kElapsed);
  EXPECT_EQ(dir_.read("out.forest"), expected_);
}

// A unit whose condition-cache rows cannot hold the conditions of its
// network is not run: message 110, the run goes on.
TEST_F(TreeGrammarCommandTest, AUnitWhoseConditionsDoNotFitItsCacheRowsIsNotRun) {
  fixture::TreeGrammarUnitSpec u = quiet_grammar();
  u.state_words[3] = {0, 0, 9};  // an arc condition in column 9
  u.cond_cache_row_bytes = 2;
  app_.unit_areas[fixture::kTreeGrammarField] = fixture::tree_grammar_area({u});
  const Outcome r = run(steps(1));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, std::string("[110]\n") + kElapsed);
  EXPECT_EQ(dir_.read("out.forest"), expected_);
}

}  // namespace
