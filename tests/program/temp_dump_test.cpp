// The temporary forest dump between two tree-grammar steps, inside the test
// process: the forest survives the round trip, each compaction uses a fresh
// file of this run that is gone afterwards, a link planted under the run's
// own name is neither followed nor removed, a tmp/ that cannot take the file
// fails the compaction, and abort_run removes a file still in use.
#include "program/temp_dump.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "forest/dump_fixture.h"
#include "forest/dump_scanner.h"
#include "forest/forest_dump.h"
#include "forest/key_table.h"
#include "forest/nodes.h"
#include "forest/tree_store.h"
#include "program/korvexec.h"
#include "runtime/run_end.h"
#include "runtime/run_state.h"
#include "support/forest_builder.h"

namespace korv {
namespace {

constexpr int kStepTrees = 2;

// The names in a directory, without "." and "..".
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

class TempDumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app_.load(dump_test::dump_application(app_.dir())));
    program_dir_ = app_.dir() + "/prog";
    tmp_ = program_dir_ + "/tmp";
    ASSERT_EQ(mkdir(program_dir_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(tmp_.c_str(), 0755), 0);
    reset_temp_dump();
    ASSERT_TRUE(set_temp_dump_directory(program_dir_.c_str(), static_cast<int64_t>(program_dir_.size())));
    reset_store();
    fixture::ForestSpec f(dump_test::dump_application(app_.dir()).dictionary, kStepTrees);
    const auto root = f.add_node();
    const auto child = f.add_node();
    f.node(root).text("TEXT", "root text");
    f.node(child).integer("COUNT", "COUNT", 5);
    f.trees = {fixture::tree(root, {fixture::tree(child)})};
    original_ = fixture::forest_dump_text(f);
    const std::string in = app_.write("in.dump", original_);
    load_forest_text(&run.current_step, in.c_str(), app_.counts());
    ASSERT_EQ(run.current_step, kStepTrees);
  }
  void TearDown() override {
    reset_temp_dump();
    chmod(tmp_.c_str(), 0755);
    for (const std::string& n : names_in(tmp_)) unlink((tmp_ + "/" + n).c_str());
    unlink(tmp_.c_str());
    rmdir(tmp_.c_str());
    rmdir(program_dir_.c_str());
    reset_dump_scanner();
    reset_tree_store();
    reset_node_state();
    reset_key_table();
  }
  void reset_store() {
    reset_dump_scanner();
    reset_tree_store();
    reset_node_state();
    reset_key_table();
    tree_state.node_area_base = 2 * kNodeRecordsPerPage;
    tree_state.set_area_base = 2 * kTreeSetsPerPage;
    tree_state.chunk_area_base = 2 * kStringChunksPerPage;
    init_tree_store();
    run.forest = ForestHeader{};
    run.forest.base_tops[0] = tree_state.node_area_base;
    run.forest.base_tops[1] = tree_state.set_area_base;
    run.forest.base_tops[2] = tree_state.chunk_area_base;
    run.current_step = 0;
    run.step = StepValues{};
  }
  // One compaction; *err gets what it wrote on standard error.
  int32_t compact(std::string* err) {
    int16_t step = kStepTrees;
    testing::internal::CaptureStderr();
    const int32_t status = compact_forest_through_temp_dump(&step, app_.counts());
    *err = testing::internal::GetCapturedStderr();
    return status;
  }
  // The forest as a dump text.
  std::string dumped() {
    const std::string path = app_.scratch("out.dump");
    EXPECT_EQ(dump_forest_text(kStepTrees, path.c_str()), 1);
    return app_.read("out.dump");
  }
  std::string own_name(int n) const { return ".forest-" + std::to_string(getpid()) + "-" + std::to_string(n); }

  dump_test::LoadedApplication app_;
  std::string program_dir_, tmp_, original_;
};

TEST_F(TempDumpTest, TheForestComesBackAndNoFileStays) {
  std::string err;
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(compact(&err), 1) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(dumped(), original_);
    EXPECT_TRUE(names_in(tmp_).empty());
  }
  EXPECT_EQ(temp_dump.counter, 2) << "each compaction takes a fresh name";
}

// A link in tmp/ under the name the run would take first (to a file of
// someone else's, or to nowhere) is passed over: the run takes its next
// name, the link and what it points to stay as they were.
TEST_F(TempDumpTest, ALinkUnderTheRunsNameIsNeitherFollowedNorRemoved) {
  const std::string victim = app_.write("victim.txt", "keep me");
  const struct {
    const char* what;
    std::string target;
  } cases[] = {{"link to a file", victim}, {"dangling link", app_.dir() + "/nowhere"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string link = tmp_ + "/" + own_name(temp_dump.counter + 1);
    ASSERT_EQ(symlink(c.target.c_str(), link.c_str()), 0);
    std::string err;
    ASSERT_EQ(compact(&err), 1) << err;
    EXPECT_EQ(dumped(), original_);
    EXPECT_EQ(app_.read("victim.txt"), "keep me");
    EXPECT_EQ(access((app_.dir() + "/nowhere").c_str(), F_OK), -1);
    EXPECT_EQ(names_in(tmp_), std::set<std::string>{link.substr(tmp_.size() + 1)});
    unlink(link.c_str());
  }
}

TEST_F(TempDumpTest, ATmpDirectoryThatCannotTakeTheFileFailsTheCompaction) {
  const struct {
    const char* what;
    void (*spoil)(const std::string& tmp);
    bool needs_permissions;  // a privileged user writes into a read-only directory
  } cases[] = {
      {"missing", [](const std::string& tmp) { rmdir(tmp.c_str()); }, false},
      {"a file", [](const std::string& tmp) {
         rmdir(tmp.c_str());
         FILE* f = fopen(tmp.c_str(), "w");
         if (f != nullptr) fclose(f);
       }, false},
      {"read-only", [](const std::string& tmp) { chmod(tmp.c_str(), 0555); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_permissions && geteuid() == 0) continue;
    c.spoil(tmp_);
    std::string err;
    EXPECT_EQ(compact(&err), 0);
    EXPECT_EQ(err, "[98]\n");
    EXPECT_FALSE(temp_dump.live);
    // Put tmp/ back for the next case.
    chmod(tmp_.c_str(), 0755);
    unlink(tmp_.c_str());
    mkdir(tmp_.c_str(), 0755);
  }
}

// Between the dump and the reload the file is this run's own: a regular
// file in tmp/ under the run's name, readable and writable by its owner only.
TEST_F(TempDumpTest, TheFileWaitsInTmpForItsOwnerOnly) {
  umask(0);
  ASSERT_EQ(write_temp_dump(kStepTrees), 1);
  EXPECT_TRUE(temp_dump.live);
  EXPECT_EQ(names_in(tmp_), std::set<std::string>{own_name(1)});
  struct stat st;
  ASSERT_EQ(lstat(temp_dump.path, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  umask(022);
  // A file put in its place before the reload is not read, nor removed.
  const std::string path = temp_dump.path;
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(symlink((app_.dir() + "/in.dump").c_str(), path.c_str()), 0);
  int16_t step = kStepTrees;
  testing::internal::CaptureStderr();
  EXPECT_EQ(reload_temp_dump(&step, app_.counts()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[108]\n");
  EXPECT_EQ(names_in(tmp_), std::set<std::string>{own_name(1)});
}

using TempDumpDeathTest = TempDumpTest;

// abort_run, with the releases the program installs, removes the file of a
// compaction that has not been read back.
TEST_F(TempDumpDeathTest, AbortRunRemovesAFileStillInUse) {
  // The child is a fork of this process, so it works on this test's tmp/.
  GTEST_FLAG_SET(death_test_style, "fast");
  const std::string tmp = tmp_;
  EXPECT_EXIT(
      {
        install_run_hooks();
        if (write_temp_dump(kStepTrees) != 1 || names_in(tmp).size() != 1) std::_Exit(3);
        abort_run(7);
      },
      ::testing::ExitedWithCode(7), "");
  EXPECT_TRUE(names_in(tmp_).empty());
}

}  // namespace
}  // namespace korv
