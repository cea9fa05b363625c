// Start-up of korvexec on an application whose dictionary holds 20,000
// value names and 20,000 sorted names: the time of a whole run of an empty
// script (start-up, table, dictionary and template loads, exit) and the
// peak resident memory of the process.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/app_builder.h"
#include "support/process.h"

namespace {

// Must stay within 32767, because it is also stored as the 16-bit value_count of the enumeration.
constexpr int kValues = 20000;

fixture::AppBuilder large_dictionary_application(const std::string& dir) {
  fixture::AppBuilder app = fixture::standard_application(dir);
  fixture::DictionarySpec& d = app.dictionary;
  // One enumeration over 20,000 names and one sorted list of 20,000 names.
  const auto first_name = static_cast<int16_t>(d.value_names.size());
  for (int i = 0; i < kValues; ++i) {
    fixture::ValueNameSpec v;
    // Starting at 100000 keeps every number six digits long, up to VALUE119999, so text order and
    // number order agree.
    v.name = "VALUE" + std::to_string(100000 + i);
    v.position = 0;
    v.value = i + 1;
    d.value_names.push_back(v);
  }
  fixture::DescriptorSpec e;
  e.name = "BIGENUM";
  e.bit_width = 16;
  // Taken before the loop added its names, so the enumeration starts at VALUE100000 and leaves out
  // the names of the standard application.
  e.first_value_name = first_name;
  e.value_count = static_cast<int16_t>(kValues);
  e.kind = 1024;
  d.descriptors.push_back(e);
  const auto first_sorted = static_cast<int32_t>(d.sorted_names.size());
  for (int i = 0; i < kValues; ++i) {
    fixture::SortedNameSpec s;
    s.name = "NAME" + std::to_string(100000 + i);  // value order = name order
    s.value = i + 1;
    // Ranks go on from the entries already in the list, whose count is first_sorted.
    s.rank = first_sorted + i;
    d.sorted_names.push_back(s);
  }
  app.scripts = {fixture::Script().end().text()};
  return app;
}

struct RunResult {
  double seconds = 0;
  long max_rss_kb = 0;
  // Stays -1 unless the process exits by itself; death by a signal also gives -1.
  int status = -1;
};

RunResult run_once(const std::string& program, const std::string& app, const std::string& input) {
  RunResult r;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null_fd = open("/dev/null", O_WRONLY);
    // The program's messages on standard error are dropped.
    dup2(null_fd, 2);
    execl(program.c_str(), program.c_str(), app.c_str(), input.c_str(), nullptr);
    // Reached only when execl fails. _exit leaves the output buffers copied from the parent
    // unflushed, and 127 makes the caller report an error.
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  // wait4 gives the usage of this one child, so the peak is not mixed with that of earlier runs.
  wait4(pid, &status, 0, &usage);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.max_rss_kb = usage.ru_maxrss;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

void BM_StartupLargeDictionary(benchmark::State& state) {
  fixture::TempDir dir;
  const std::string program = dir.link_program(KORVEXEC_PATH);
  fixture::AppBuilder app = large_dictionary_application(dir.path());
  if (!app.write(dir.file("app.kvx")) || !dir.write("input.txt", "x\n")) {
    state.SkipWithError("cannot write the application");
    return;
  }
  long peak = 0;
  for (auto _ : state) {
    RunResult r = run_once(program, dir.file("app.kvx"), dir.file("input.txt"));
    if (r.status != 0) {
      state.SkipWithError("korvexec did not end with status 0");
      return;
    }
    // Only the span from before the fork to after the wait counts; the loop's own overhead stays
    // out because of UseManualTime.
    state.SetIterationTime(r.seconds);
    if (r.max_rss_kb > peak) peak = r.max_rss_kb;
  }
  state.counters["peak_rss_kB"] = static_cast<double>(peak);
  state.counters["file_kB"] = static_cast<double>(fixture::read_file(dir.file("app.kvx")).size()) / 1024.0;
}
BENCHMARK(BM_StartupLargeDictionary)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
