// Exhausted memory through the engines: a run that analyses a text, runs
// two tree-grammar steps (the second compacts the forest through tmp/),
// saves the forest and its key table and generates, with each of its allocations
// failing in turn. Every such run ends with a message and status -1, or it
// gets past the failure and writes exactly what the run without failures
// writes; never a crash, a hang, or a file left half written under status 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "program/korvexec.h"
#include "runtime/memory.h"
#include "support/app_builder.h"
#include "support/engine_units.h"
#include "support/pipeline_units.h"
#include "support/process.h"

namespace {

using fixture::Script;

// The files the run writes, compared with those of the run without failures.
const char* const kOutputs[] = {"analysed.forest", "keys.txt", "input.gen", "records-out.dat",
                                "text-out.txt"};

struct Outcome {
  bool exited = false;  // false: killed (a crash, or the alarm of a hang)
  int status = 0;       // exit status 0 .. 255, or the signal
  int64_t allocations = 0;  // counted up to the end of the run
  std::string err;
  std::map<std::string, std::string> files;
};

class ExhaustedMemoryTest : public ::testing::Test {
 protected:
  ExhaustedMemoryTest() {
    fixture::AppBuilder app = fixture::standard_application(dir_.path());
    fixture::add_engine_units(&app);
    fixture::add_wrap_grammar(&app);
    Script s;
    s.command(12).c("AR").c("TD").c("").c("ANALYSE").b(true).b(true).b(true).b(false);
    fixture::wrap_step(s, true);
    fixture::wrap_step(s, false);
    s.command(15).f(dir_.file("analysed.forest")).c("TREES");
    s.command(20).c("").f("keys.txt");
    s.command(18).f("%D%B.gen");
    s.command(16).c("FILES").c("GDICT").c("OUTPUT").l(1).b(true).b(true).b(true);
    app.scripts = {s.end().text()};
    EXPECT_TRUE(app.write(dir_.file("app.kvx")));
    EXPECT_TRUE(dir_.write("input.txt", "some words, and more words.\nA second line.\n"));
    EXPECT_TRUE(dir_.write("records-in.dat", ""));
    EXPECT_TRUE(dir_.write("text-in.txt", "a line\n"));
  }

  // Runs korvexec in a child process with the n-th allocation failing (0:
  // none); the child reports its allocation count as it exits.
  Outcome run(int64_t fail_at, const std::string& input_name = "input.txt") {
    for (const char* f : kOutputs) unlink(dir_.file(f).c_str());
    int report[2];
    if (pipe(report) != 0) return {};
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      close(report[0]);
      const int err = open(dir_.file("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(err, 2);
      child_report_fd = report[1];
      std::atexit([] {
        const int64_t n = korv::allocations_since_hook();
        if (write(child_report_fd, &n, sizeof n) != sizeof n) _exit(99);
      });
      alarm(20);
      const std::string program = dir_.file("korvexec"), app = dir_.file("app.kvx"),
                        input = input_name.empty() ? std::string() : dir_.file(input_name);
      std::vector<char*> argv = {const_cast<char*>(program.c_str()),
                                 const_cast<char*>(app.c_str()),
                                 const_cast<char*>(input.c_str()), nullptr};
      korv::set_allocation_failure(fail_at);
      korv::korvexec_main(3, argv.data());
    }
    close(report[1]);
    Outcome o;
    int64_t n = 0;
    if (read(report[0], &n, sizeof n) == sizeof n) o.allocations = n;
    close(report[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    o.exited = WIFEXITED(status);
    o.status = o.exited ? WEXITSTATUS(status) : WTERMSIG(status);
    o.err = dir_.read("stderr.txt");
    for (const char* f : kOutputs) o.files[f] = dir_.read(f);
    return o;
  }

  static int child_report_fd;
  fixture::TempDir dir_;
};

int ExhaustedMemoryTest::child_report_fd = -1;

// The numbered messages of `err` ("[n]") that `reference` does not hold.
std::vector<std::string> new_messages(const std::string& err, const std::string& reference) {
  static const std::regex numbered("\\[[0-9]+\\]");
  std::vector<std::string> found;
  for (auto it = std::sregex_iterator(err.begin(), err.end(), numbered); it != std::sregex_iterator();
       ++it) {
    if (reference.find(it->str()) == std::string::npos) found.push_back(it->str());
  }
  return found;
}

TEST_F(ExhaustedMemoryTest, EveryAllocationOfTheRunFailsInTurn) {
  const Outcome whole = run(0);
  ASSERT_TRUE(whole.exited);
  ASSERT_EQ(whole.status, 0) << whole.err;
  // The grammar steps wrapped nodes in nodes made from the template row.
  ASSERT_NE(whole.files.at("analysed.forest").find("TEMPLATE-TEXT-STEP-2"), std::string::npos)
      << whole.files.at("analysed.forest");
  ASSERT_FALSE(whole.files.at("input.gen").empty());
  ASSERT_GT(whole.allocations, 0);
  // Until the application's message table is loaded there is no message to
  // write: a run with an empty input argument is refused with a message
  // right after it, so its allocations are those that end the run silently.
  const Outcome refused = run(0, "");
  ASSERT_EQ(refused.status, 255);
  ASSERT_TRUE(std::regex_search(refused.err, std::regex("\\[[0-9]+\\]"))) << refused.err;
  int failed_runs = 0;
  for (int64_t n = 1; n <= whole.allocations; ++n) {
    const Outcome o = run(n);
    ASSERT_TRUE(o.exited) << "allocation " << n << ": killed by signal " << o.status;
    if (o.status == 255) {
      ++failed_runs;
      if (n > refused.allocations) {
        EXPECT_FALSE(new_messages(o.err, whole.err).empty())
            << "allocation " << n << ": no message of its own in\n" << o.err;
      }
      continue;
    }
    ASSERT_EQ(o.status, 0) << "allocation " << n;
    for (const char* f : kOutputs) {
      EXPECT_EQ(o.files.at(f), whole.files.at(f))
          << "allocation " << n << " ended the run with status 0 and a different " << f;
    }
  }
  // Most allocations are stores and tables that the run cannot do without.
  EXPECT_GT(failed_runs, 0);
}

}  // namespace
