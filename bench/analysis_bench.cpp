// The analysis command run as korvexec runs it, as a child process, on a
// text of 1 MB and of 4 MB made of the words of a 50,000-word text
// dictionary (one word per segment, blanks and line ends between them),
// without and with the forest saved after it (keyword 15 into the step
// analysed); and, beside it on the same words and texts, the finite-state
// analyser lt-proc with a dictionary of the same forms compiled by lt-comp.
// Each run is timed from start to exit; the child's peak resident memory
// comes from wait4.
//
// Set-up of the peer (Debian): apt-get install -y lttoolbox lttoolbox-dev;
// scripts/run-analysis-bench.sh does it when they are missing, then builds
// and runs this benchmark.
// Without lt-proc or lt-comp on the PATH the comparison is skipped with a
// line that says so.
//
// All runs are made before the figures are reported, in five rounds: each
// round runs korvexec alone, korvexec with the save and lt-proc once on the
// empty text, the 1 MB and the 4 MB text, so a change of the machine's load
// falls on all of them alike. Every figure is the best of its five rounds.
//
// Counters: words_per_second (from start to exit), words_per_cpu_second
// (the child's user and system time, steadier on a busy machine),
// peak_rss_MB, and bytes_per_word: the peak over the same program's peak
// on the empty text (the program, the units, the buffers), per word of the
// text. The summary at the end gives, per text size, the words per second
// of each run, the ratios to lt-proc, and the bytes per word at both sizes
// with the growth from the smaller to the larger text per added word.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/app_builder.h"
#include "support/process.h"
#include "support/word_units.h"

extern char** environ;

namespace {

constexpr int kWords = 50000;
constexpr int16_t kStepAnalyse = 1;
const int kSizes[] = {0, 1, 4};  // MB of text; 0: the empty text, the fixed memory of a run

// The dictionary's forms: lower-case words of 3 to 10 letters, distinct,
// always the same ones.
std::vector<std::string> dictionary_words() {
  std::mt19937 random(11);
  std::set<std::string> seen;
  std::vector<std::string> words;
  while (static_cast<int>(words.size()) < kWords) {
    const int length = 3 + static_cast<int>(random() % 8);
    std::string w;
    for (int i = 0; i < length; ++i) w += static_cast<char>('a' + random() % 26);
    if (seen.insert(w).second) words.push_back(w);
  }
  return words;
}

// Words of the dictionary drawn at random, twelve to a line, up to `bytes`.
std::string text_of(const std::vector<std::string>& words, size_t bytes, int64_t* count) {
  std::mt19937 random(7);
  std::string text;
  text.reserve(bytes + 16);
  *count = 0;
  for (;;) {
    const std::string& w = words[random() % words.size()];
    if (text.size() + w.size() + 1 > bytes) break;
    text += w;
    ++*count;
    text += *count % 12 == 0 ? '\n' : ' ';
  }
  return text;
}

// The same forms as a dictionary of the peer: each word its own lemma with
// one tag.
std::string peer_dictionary(const std::vector<std::string>& words) {
  std::string dix =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dictionary>\n"
      "<alphabet>abcdefghijklmnopqrstuvwxyz</alphabet>\n<sdefs><sdef n=\"w\"/></sdefs>\n"
      "<section id=\"main\" type=\"standard\">\n";
  for (const std::string& w : words) {
    dix += "<e><p><l>" + w + "</l><r>" + w + "<s n=\"w\"/></r></p></e>\n";
  }
  dix += "</section>\n</dictionary>\n";
  return dix;
}

struct Outcome {
  int status = -1;
  double seconds = 0;      // from start to exit
  double cpu_seconds = 0;  // user and system time of the child
  long peak_rss_kb = 0;
};

// Runs args (args[0] an absolute path) in `cwd` with standard input from
// `in` and standard output to `out` (empty: /dev/null), timing it.
Outcome spawn_and_wait(const std::vector<std::string>& args, const std::string& cwd,
                  const std::string& in, const std::string& out) {
  Outcome o;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.empty() ? "/dev/null" : in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.empty() ? "/dev/null" : out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char here[4096];
  const bool moved = getcwd(here, sizeof here) != nullptr && chdir(cwd.c_str()) == 0;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  if (moved && chdir(here) != 0) std::perror("chdir");
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return o;
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid) return o;
  o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  o.peak_rss_kb = usage.ru_maxrss;
  o.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return o;
}

// The runs are started by a helper process forked at the very start of
// main, while the benchmark holds next to no memory: a program started by
// exec reports in its peak resident memory the peak of the process it
// replaced, and the benchmark itself grows by the texts it holds. The
// helper reads requests (strings: args..., cwd, in, out) from one pipe and
// answers each with the Outcome on another.
struct Helper {
  int request = -1;
  int answer = -1;
};
Helper helper;

bool write_all(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t k = ::write(fd, p, n);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}
bool read_all(int fd, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t k = ::read(fd, p, n);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}
bool write_strings(int fd, const std::vector<std::string>& items) {
  const uint32_t count = static_cast<uint32_t>(items.size());
  if (!write_all(fd, &count, sizeof count)) return false;
  for (const std::string& item : items) {
    const uint32_t n = static_cast<uint32_t>(item.size());
    if (!write_all(fd, &n, sizeof n) || !write_all(fd, item.data(), n)) return false;
  }
  return true;
}
bool read_strings(int fd, std::vector<std::string>* items) {
  uint32_t count = 0;
  if (!read_all(fd, &count, sizeof count)) return false;
  items->assign(count, std::string());
  for (std::string& item : *items) {
    uint32_t n = 0;
    if (!read_all(fd, &n, sizeof n)) return false;
    item.resize(n);
    if (n > 0 && !read_all(fd, item.data(), n)) return false;
  }
  return true;
}

// Forks the helper; false when it cannot be made (the runs are then
// started from the benchmark itself).
bool start_helper() {
  int to_helper[2], from_helper[2];
  if (pipe(to_helper) != 0) return false;
  if (pipe(from_helper) != 0) {
    close(to_helper[0]);
    close(to_helper[1]);
    return false;
  }
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    close(to_helper[1]);
    close(from_helper[0]);
    std::vector<std::string> items;
    while (read_strings(to_helper[0], &items) && items.size() >= 4) {
      const std::string out = items.back();
      items.pop_back();
      const std::string in = items.back();
      items.pop_back();
      const std::string cwd = items.back();
      items.pop_back();
      const Outcome o = spawn_and_wait(items, cwd, in, out);
      if (!write_all(from_helper[1], &o, sizeof o)) break;
    }
    _exit(0);
  }
  close(to_helper[0]);
  close(from_helper[1]);
  helper.request = to_helper[1];
  helper.answer = from_helper[0];
  return true;
}

Outcome run_child(const std::vector<std::string>& args, const std::string& cwd,
                  const std::string& in, const std::string& out) {
  if (helper.request < 0) return spawn_and_wait(args, cwd, in, out);
  std::vector<std::string> items = args;
  items.push_back(cwd);
  items.push_back(in);
  items.push_back(out);
  Outcome o;
  if (!write_strings(helper.request, items) || !read_all(helper.answer, &o, sizeof o)) {
    return Outcome{};
  }
  return o;
}

// A program found on the PATH, or empty.
std::string on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t from = 0;
  while (from <= dirs.size()) {
    const size_t colon = dirs.find(':', from);
    const size_t to = colon == std::string::npos ? dirs.size() : colon;
    const std::string candidate = dirs.substr(from, to - from) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    from = to + 1;
  }
  return "";
}

// The application, the texts and the peer's compiled dictionary, made once.
struct Setting {
  fixture::TempDir dir;
  std::string program;
  std::map<int, std::string> text_path;  // by size in MB
  std::map<int, int64_t> text_words;
  std::string lt_proc, peer_binary;
  bool ok = false;

  Setting() {
    const std::vector<std::string> words = dictionary_words();
    fixture::StandardPaths paths;
    fixture::AppBuilder app = fixture::standard_application(dir.path(), &paths);
    app.keywords[117] = " \n";  // blanks and line ends break segments
    app.keywords[118] = "";
    app.keywords[119] = "";
    app.keywords[135] = "";
    app.keywords[136] = "";
    app.keywords[137] = "";
    fixture::add_word_analysis_units(&app, kStepAnalyse, words);
    app.scripts.clear();
    for (const bool save : {false, true}) {
      fixture::Script s;
      s.command(12).c("AR").c("TD").c("").c("ANALYSE").b(false).b(false).b(false).b(false);
      if (save) s.command(15).f("out.forest").c("ANALYSE");  // in the run's directory
      s.end();
      app.scripts.push_back(s.text());
    }
    app.script_entries = {0, 1};
    if (!app.write(dir.file("app.kvx"))) return;
    program = dir.link_program(KORVEXEC_PATH);
    for (const int mb : kSizes) {
      int64_t count = 0;
      const std::string name = "text-" + std::to_string(mb) + ".txt";
      if (!dir.write(name, text_of(words, static_cast<size_t>(mb) << 20, &count))) return;
      text_path[mb] = dir.file(name);
      text_words[mb] = count;
    }
    lt_proc = on_path("lt-proc");
    const std::string lt_comp = on_path("lt-comp");
    if (!lt_proc.empty() && !lt_comp.empty() && dir.write("words.dix", peer_dictionary(words))) {
      peer_binary = dir.file("words.bin");
      const Outcome c =
          run_child({lt_comp, "lr", dir.file("words.dix"), peer_binary}, dir.path(), "", "");
      if (c.status != 0) peer_binary.clear();
    }
    ok = true;
  }
};

Setting& setting() {
  static Setting s;
  return s;
}

enum Run { kAnalysis = 0, kAnalysisSaved = 1, kPeer = 2 };
constexpr int kRuns = 3;
const char* const kRunNames[] = {"korvexec analysis", "korvexec analysis and save", "lt-proc"};
constexpr int kRounds = 5;

struct Figure {
  double best_seconds = 0;      // fastest of the rounds, from start to exit
  double best_cpu_seconds = 0;  // least user and system time of the rounds
  long peak_rss_kb = 0;         // least peak of the rounds
  bool ok = false;
};
std::map<std::pair<int, int>, Figure> figures;  // (run, MB)
bool measured = false;
std::string failure;

Outcome run_once(Setting& s, Run run, int mb) {
  if (run == kPeer) {
    return run_child({s.lt_proc, s.peer_binary}, s.dir.path(), s.text_path[mb],
                     s.dir.file("peer.out"));
  }
  const char* entry = run == kAnalysis ? "1" : "2";
  return run_child({s.program, s.dir.file("app.kvx"), s.text_path[mb], entry}, s.dir.path(), "",
                   "");
}

// Every run at every size once per round, the rounds one after the other,
// so that a change of the machine's load falls on korvexec and the peer
// alike; each figure is the best of its rounds.
void measure_all() {
  if (measured) return;
  measured = true;
  Setting& s = setting();
  if (!s.ok) {
    failure = "cannot build the application or the texts";
    return;
  }
  for (int round = 0; round < kRounds; ++round) {
    for (const int mb : kSizes) {
      for (int r = kAnalysis; r < kRuns; ++r) {
        const auto run = static_cast<Run>(r);
        if (run == kPeer && s.peer_binary.empty()) continue;
        const Outcome o = run_once(s, run, mb);
        Figure& f = figures[{r, mb}];
        if (o.status != 0) {
          failure = std::string(kRunNames[r]) + " failed on the " + std::to_string(mb) +
                    " MB text";
          return;
        }
        if (!f.ok || o.seconds < f.best_seconds) f.best_seconds = o.seconds;
        if (!f.ok || o.cpu_seconds < f.best_cpu_seconds) f.best_cpu_seconds = o.cpu_seconds;
        if (!f.ok || o.peak_rss_kb < f.peak_rss_kb) f.peak_rss_kb = o.peak_rss_kb;
        f.ok = true;
      }
    }
  }
}

// Memory per word of a run: its peak over the empty text's peak (the
// program, the application's units and buffers), per word of the text.
double bytes_per_word(int run, int mb) {
  const Setting& s = setting();
  const Figure& f = figures[{run, mb}];
  const Figure& empty = figures[{run, 0}];
  return static_cast<double>(f.peak_rss_kb - empty.peak_rss_kb) * 1024.0 /
         static_cast<double>(s.text_words.at(mb));
}

void BM_Analysis(benchmark::State& state) {
  const auto run = static_cast<Run>(state.range(0));
  const int mb = static_cast<int>(state.range(1));
  Setting& s = setting();
  measure_all();
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  if (run == kPeer && s.peer_binary.empty()) {
    state.SkipWithError(
        "lt-proc or lt-comp not found (packages lttoolbox, lttoolbox-dev): no comparison");
    return;
  }
  const Figure& f = figures[{run, mb}];
  for (auto _ : state) state.SetIterationTime(f.best_seconds);
  const double words = static_cast<double>(s.text_words[mb]);
  state.counters["words_per_second"] = words / f.best_seconds;
  state.counters["words_per_cpu_second"] = words / f.best_cpu_seconds;
  state.counters["peak_rss_MB"] = static_cast<double>(f.peak_rss_kb) / 1024.0;
  state.counters["bytes_per_word"] = bytes_per_word(run, mb);
  state.SetLabel(std::string(kRunNames[run]) + ", " + std::to_string(mb) + " MB, " +
                 std::to_string(s.text_words[mb]) + " words");
}
BENCHMARK(BM_Analysis)
    ->ArgsProduct({{kAnalysis, kAnalysisSaved, kPeer}, {1, 4}})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void print_summary() {
  Setting& s = setting();
  if (!s.ok || !failure.empty() || !measured) return;
  std::printf("\nSummary (best of %d interleaved rounds; memory: peak over the empty text's "
              "peak, per word):\n", kRounds);
  for (int run = kAnalysis; run < kRuns; ++run) {
    auto empty = figures.find({run, 0});
    if (empty == figures.end()) continue;
    std::printf("  empty text  %-28s %7.1f MB peak\n", kRunNames[run],
                static_cast<double>(empty->second.peak_rss_kb) / 1024.0);
  }
  for (const int mb : {1, 4}) {
    const double words = static_cast<double>(s.text_words[mb]);
    for (int run = kAnalysis; run < kRuns; ++run) {
      auto it = figures.find({run, mb});
      if (it == figures.end() || !it->second.ok) continue;
      std::printf("  %d MB  %-28s %8.3f M words/s (%.3f per CPU second)  %7.1f MB peak  "
                  "%6.1f bytes/word\n",
                  mb, kRunNames[run], words / it->second.best_seconds / 1e6,
                  words / it->second.best_cpu_seconds / 1e6,
                  static_cast<double>(it->second.peak_rss_kb) / 1024.0, bytes_per_word(run, mb));
    }
    auto alone = figures.find({kAnalysis, mb});
    auto saved = figures.find({kAnalysisSaved, mb});
    auto peer = figures.find({kPeer, mb});
    if (s.peer_binary.empty()) {
      std::printf("  %d MB  lt-proc or lt-comp not found (packages lttoolbox, lttoolbox-dev): "
                  "comparison skipped\n", mb);
    } else if (saved != figures.end() && peer != figures.end() && alone != figures.end()) {
      std::printf("  %d MB  analysis / lt-proc: %.2f; analysis and save / lt-proc: %.2f times "
                  "its words per second (%.2f per CPU second)\n",
                  mb, peer->second.best_seconds / alone->second.best_seconds,
                  peer->second.best_seconds / saved->second.best_seconds,
                  peer->second.best_cpu_seconds / saved->second.best_cpu_seconds);
    }
  }
  for (int run = kAnalysis; run <= kAnalysisSaved; ++run) {
    auto small = figures.find({run, 1});
    auto large = figures.find({run, 4});
    if (small == figures.end() || large == figures.end()) continue;
    const double added = static_cast<double>(s.text_words[4] - s.text_words[1]);
    std::printf("  %-28s grows by %.1f bytes per added word from 1 MB to 4 MB\n", kRunNames[run],
                static_cast<double>(large->second.peak_rss_kb - small->second.peak_rss_kb) *
                    1024.0 / added);
  }
}

}  // namespace

int main(int argc, char** argv) {
  start_helper();
  // --copy_to=DIR: copy the application, the texts and the peer's
  // dictionary there (to profile one run by hand) and stop.
  const std::string copy_flag = "--copy_to=";
  if (argc == 2 && std::string(argv[1]).rfind(copy_flag, 0) == 0) {
    const std::string to = std::string(argv[1]).substr(copy_flag.size());
    Setting& s = setting();
    if (!s.ok || (mkdir(to.c_str(), 0777) != 0 && errno != EEXIST)) return 1;
    for (const char* name : {"app.kvx", "text-1.txt", "text-4.txt", "words.dix", "words.bin"}) {
      const std::string bytes = s.dir.read(name);
      FILE* f = std::fopen((to + "/" + name).c_str(), "wb");
      if (f == nullptr) return 1;
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
    if (mkdir((to + "/tmp").c_str(), 0777) != 0 && errno != EEXIST) return 1;
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_summary();
  return 0;
}
