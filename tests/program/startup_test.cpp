// Start-up inside the test process: every out-of-memory path of start-up
// and of the exit sequence ends the run with a message and status -1, never
// a crash; and the sizing of the fixed-slot areas.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "program/command_loop.h"
#include "program/korvexec.h"
#include "runtime/memory.h"
#include "support/app_builder.h"
#include "support/process.h"

namespace {

TEST(FixedSlotAreas, Sizing) {
  struct Case {
    int64_t attribute_defs, max_text_length;
    bool fits;
    int32_t node, set, chunk;
  };
  const Case cases[] = {
      // w = 32000: node base w + 341 - w mod 341, set base w + 128 - w mod 128.
      {1, 32, true, 32054, 32128, 32000 + 256},
      {0, 1024, true, 341, 128, 256},  // exact multiples still gain a full step
      {2, 1024, true, 64108, 64128, 2048000 + 256},
      {300, 8192, false, 0, 0, 0},  // the chunk base would pass 2^31
  };
  for (const Case& c : cases) {
    int32_t node = 0, set = 0, chunk = 0;
    EXPECT_EQ(korv::size_fixed_slot_areas(c.attribute_defs, c.max_text_length, &node, &set, &chunk),
              c.fits)
        << c.attribute_defs << " x " << c.max_text_length;
    if (!c.fits) continue;
    EXPECT_EQ(node, c.node);
    EXPECT_EQ(set, c.set);
    EXPECT_EQ(chunk, c.chunk);
  }
}

constexpr int kAllocationsChecked = 120;

bool exited_cleanly(int status) {
  return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 255);
}

TEST(StartupDeathTest, EveryAllocationFailureEndsTheRunCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  fixture::TempDir dir;
  fixture::AppBuilder app = fixture::standard_application(dir.path());
  app.scripts = {fixture::Script().command(19).f("records.out").end().text()};
  ASSERT_TRUE(app.write(dir.file("app.kvx")));
  ASSERT_TRUE(dir.write("input.txt", "x\n"));
  const std::string program = dir.file("korvexec");
  const std::string app_path = dir.file("app.kvx");
  const std::string input = dir.file("input.txt");
  auto run_with_failure = [&](int n) {
    std::vector<char*> argv = {const_cast<char*>(program.c_str()),
                               const_cast<char*>(app_path.c_str()),
                               const_cast<char*>(input.c_str()), nullptr};
    korv::set_allocation_failure(n);
    korv::korvexec_main(3, argv.data());
  };
  // With the hook beyond the run's last allocation the run ends normally,
  // so the failures below reach every allocation of start-up and exit.
  EXPECT_EXIT(run_with_failure(kAllocationsChecked + 1), ::testing::ExitedWithCode(0), "");
  for (int n = 1; n <= kAllocationsChecked; ++n) {
    EXPECT_EXIT(run_with_failure(n), exited_cleanly, "")
        << "allocation " << n;
  }
}

}  // namespace
