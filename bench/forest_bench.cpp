// Forest dump, load and relayout throughput: forests of 10,000 and 100,000
// nodes with 20 attributes each (flags, enumerations, integers, texts, node
// references, sorted values), in the process as korvexec runs them.
// Counters: bytes_per_second (the dump's bytes read or written per second),
// nodes per second, bytes per node; store_MB is what the run's allocations
// hold after the last load or dump (the forest's store); peak_rss_kB is the
// process's peak so far, building the fixture included, so run one
// benchmark per process (--benchmark_filter) to read the peak of one size.
// The read-and-scan run gives the figure the loader is measured against.
// KORV_BENCH_OUT=dir writes the dumps there instead of the fixture's
// directory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "forest/forest_dump.h"
#include "forest/nodes.h"
#include "forest/relayout.h"
#include "forest/tree_store.h"
#include "runtime/app_file.h"
#include "program/command_loop.h"
#include "runtime/dictionary.h"
#include "runtime/memory.h"
#include "runtime/run_state.h"
#include "runtime/template_table.h"
#include "support/app_builder.h"
#include "support/forest_builder.h"
#include "support/process.h"

namespace {

// With six kinds dealt out in turn, 20 attributes give flags and enumerations four attributes each
// and the other four kinds three each.
constexpr int kAttributes = 20;

// Steps A and B hold the same 20 attributes in opposite orders, so a
// relayout between them moves every value.
fixture::DictionarySpec twenty_attribute_dictionary() {
  fixture::DictionarySpec d;
  // Entry 0 of each table is a filler, so steps, slots, attributes, descriptors and value ranges
  // count from 1.
  d.steps.push_back({});
  for (int s = 1; s <= 2; ++s) {
    fixture::StepSpec step;
    step.name = s == 1 ? "A" : "B";
    step.stamp = 1000 + s;
    step.stamp_2 = 2000 + s;
    // Step A takes slots 1 to 20 and step B slots 21 to 40; the slot loop below fills them in that
    // same order.
    step.first_slot = static_cast<int16_t>(kAttributes * (s - 1) + 1);
    step.last_slot = static_cast<int16_t>(kAttributes * s);
    step.attribute_count = kAttributes;
    d.steps.push_back(step);
  }
  d.slots.push_back({});
  for (int s = 1; s <= 2; ++s) {
    for (int i = 1; i <= kAttributes; ++i) {
      // Slot i of step A holds attribute i, slot i of step B attribute 21 - i: slot 21 holds X20
      // and slot 40 holds X1. Since the count is even, no attribute keeps its place; an odd count
      // would leave the middle one unmoved. The second field is 1 for attributes 5, 11 and 17, the
      // node references.
      const int a = s == 1 ? i : kAttributes + 1 - i;
      d.slots.push_back({a, static_cast<int16_t>(a % 6 == 5 ? 1 : 0)});
    }
  }
  d.attribute_defs.push_back({});
  d.descriptors.push_back({});
  d.value_ranges.push_back({});
  // The six kinds of the standard application, in turn.
  const fixture::DescriptorSpec kinds[6] = {{"", 0, 0, 8, 1, 1, 3, 512},  {"", 0, 0, 8, 1, 4, 3, 1024},
                                            {"", 0, 0, 16, 2, 0, 0, 2048}, {"", 0, 0, 0, 0, 0, 0, 16384},
                                            {"", 0, 0, 32, 3, 0, 0, 128},  {"", 0, 0, 8, 1, 7, 0, 256}};
  for (int a = 1; a <= kAttributes; ++a) {
    const std::string name = "X" + std::to_string(a);
    const auto k = static_cast<int16_t>(a);
    d.attribute_defs.push_back({name, k, k});
    // Attribute a gets kind (a - 1) % 6, so X8 is an enumeration. The switch in large_forest uses
    // the same formula and must keep the same order of kinds, or values would be written in the
    // wrong form.
    fixture::DescriptorSpec desc = kinds[(a - 1) % 6];
    desc.name = name;
    desc.group = k;
    d.descriptors.push_back(desc);
    // Only the text kind, 16384, gets 0 here; the other five kinds get 256.
    d.value_ranges.push_back({0, static_cast<int16_t>(desc.kind == 16384 ? 0 : 256), k, k});
  }
  d.value_names = {{"", 0, 0},    {"F-A", 0, 1}, {"F-B", 0, 2}, {"F-C", 0, 4}, {"NOUN", 0, 1},
                   {"VERB", 0, 2}, {"ADJ", 0, 3}, {"", 0, 1},    {"", 0, 3}};
  // The last number follows the alphabet, not the order of the entries: APPLE 1, MANGO 2, ZEBRA 3.
  d.sorted_names = {{"", 0, 0}, {"APPLE", 1, 1}, {"ZEBRA", 2, 3}, {"MANGO", 3, 2}};
  fixture::Set byte{}, half{}, word{}, all{};
  byte[0] = 0xFF;
  half[0] = 0xFFFF;
  word[0] = 0xFFFFFFFFu;
  all.fill(0xFFFFFFFFu);
  // The position counts: masks 1, 2 and 3 cover 8, 16 and 32 bits, which agrees with the pairs 8
  // and 1, 16 and 2, 32 and 3 in the kinds above.
  d.set_constants = {fixture::Set{}, byte, half, word, all};
  return d;
}

// 16 trees of roots over groups of leaves; every node carries a value in
// every attribute, references point at the node before.
fixture::ForestSpec large_forest(const fixture::DictionarySpec& d, int nodes) {
  // The forest is built for step 1, which is why the benchmarks take 1 from load() as success.
  fixture::ForestSpec f(d, 1);
  const char* cats[] = {"NOUN", "VERB", "ADJ"};
  const char* words[] = {"APPLE", "ZEBRA", "MANGO"};
  for (int i = 0; i < nodes; ++i) {
    // The tree loop below names nodes by the numbers 0 to nodes - 1, so it relies on ids being
    // handed out in that order.
    const auto id = f.add_node();
    fixture::NodeValues& v = f.node(id);
    for (int a = 1; a <= kAttributes; ++a) {
      const std::string x = "X" + std::to_string(a);
      switch ((a - 1) % 6) {
        case 0: v.flags(x, x, {i % 2 ? "F-A" : "F-B", "F-C"}); break;
        case 1: v.enumerated(x, x, cats[(i + a) % 3]); break;
        // The result stays within -15000 to 14999, which fits a signed 16-bit integer; node 0 has
        // -14997 in X3.
        case 2: v.integer(x, x, (i * 7 + a) % 30000 - 15000); break;
        // Node and attribute number both go into the text, so no two texts are alike: node 12 has
        // "word12-4" in X4.
        case 3: v.text(x, "word" + std::to_string(i) + "-" + std::to_string(a)); break;
        // Node 0 has no node before it and so gets no reference.
        case 4: if (i > 0) v.ref(x, x, id - 1); break;
        case 5: v.sorted(x, x, words[(i + a) % 3]); break;
      }
    }
  }
  const int trees = 16;
  // The division is exact for both sizes used, 625 and 6,250 nodes a tree; for other sizes the
  // last tree takes the remainder.
  const int per_tree = nodes / trees;
  for (int t = 0; t < trees; ++t) {
    const int first = t * per_tree;
    const int end = t == trees - 1 ? nodes : first + per_tree;
    fixture::TreeNode root = fixture::tree(first);
    fixture::TreeNode* group = nullptr;
    for (int n = first + 1; n < end; ++n) {
      // Every 64th node after the root opens a group and the next 63 become its leaves. A tree of
      // 625 nodes has 624 below its root: nine full groups and a tenth with 47 leaves. The first
      // node after the root always opens a group, so the pointer is set before a leaf needs it.
      if ((n - first - 1) % 64 == 0) {
        root.children.push_back(fixture::tree(n));
        // The pointer is taken again after each push, because growing the vector of children may
        // move the groups already in it.
        group = &root.children.back();
      } else {
        group->children.push_back(fixture::tree(n));
      }
    }
    f.trees.push_back(root);
  }
  return f;
}

// The application loaded as start-up loads it, and one forest dump.
struct LoadedForest {
  fixture::TempDir dir;
  korv::DictionaryCounts counts;
  // Owns the memory that korv::run.buffers points to, so this object must live as long as anything
  // uses those buffers.
  std::vector<std::vector<char>> buffers;
  std::string dump_path;
  // Stays false on every early return of the constructor; the benchmarks test it before they use
  // the forest.
  bool ok = false;

  // Builds the application and the dump on disk, then loads header, tables, dictionary and
  // templates in that order. All this runs before the timed loops begin.
  explicit LoadedForest(int nodes) {
    fixture::AppBuilder app = fixture::standard_application(dir.path());
    app.dictionary = twenty_attribute_dictionary();
    app.has_templates = false;
    app.scripts = {fixture::Script().end().text()};
    const std::string path = dir.file("app.kvx");
    dump_path = dir.file("input.forest");
    if (!app.write(path) ||
        !dir.write("input.forest", fixture::forest_dump_text(large_forest(app.dictionary, nodes))))
      return;
    const int fd = open(path.c_str(), O_RDONLY);
    uint8_t header[korv::kApplicationHeaderSize];
    if (fd < 0 || pread(fd, header, sizeof header, 0) != sizeof header ||
        !korv::decode_application_header(header, &korv::areas))
      return;
    if (korv::load_application_tables(path.c_str(), nullptr, nullptr) != 1) return;
    // The descriptor stays open and is handed over here, before the dictionary and the templates
    // are loaded.
    korv::areas.app_file_fd = fd;
    if (korv::load_dictionary(&counts) != 0 || korv::load_template_table(&counts) != 0) return;
    const size_t m = static_cast<size_t>(korv::tables.max_text_length) * korv::tables.char_width;
    korv::WorkBuffers& b = korv::run.buffers;
    for (char** p : {&b.work_text, &b.text_buffer, &b.aux_text_buffer, &b.array_result_buffer,
                     &b.bulk_work_buffer, &b.word_buffer, &b.output_text, &b.vm_str_heap}) {
      // When the outer vector grows, it moves the inner ones without moving their storage, so the
      // pointers already handed out stay valid.
      buffers.emplace_back(3 * m);
      *p = buffers.back().data();
    }
    ok = korv::size_fixed_slot_areas(counts.attribute_def_count, korv::tables.max_text_length,
                                     &korv::tree_state.node_area_base,
                                     &korv::tree_state.set_area_base,
                                     &korv::tree_state.chunk_area_base);
  }

  // A fresh tree store holding the dump; the forest's step, -1 on failure.
  int16_t load() {
    // The old store goes first, so repeated loads don't pile up. The new header clears the three
    // tops, so the bases must be set after it and before the load.
    korv::free_tree_store();
    korv::init_tree_store();
    korv::run.forest = korv::ForestHeader{};
    korv::run.forest.base_tops[0] = korv::tree_state.node_area_base;
    korv::run.forest.base_tops[1] = korv::tree_state.set_area_base;
    korv::run.forest.base_tops[2] = korv::tree_state.chunk_area_base;
    int16_t step = 0;
    korv::load_forest_text(&step, dump_path.c_str(), &counts);
    return step;
  }
};

// On Linux ru_maxrss is in kilobytes and never falls, so a run with 10,000 nodes that follows one
// with 100,000 still reports the larger peak.
long peak_rss_kb() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// One forest per size, built once: building the fixture takes longer than
// any of the runs measured on it.
LoadedForest& forest_of(int nodes) {
  static std::map<int, std::unique_ptr<LoadedForest>> forests;
  std::unique_ptr<LoadedForest>& f = forests[nodes];
  if (f == nullptr) f = std::make_unique<LoadedForest>(nodes);
  return *f;
}

// Where the dumps are written: the fixture's directory, or the directory
// KORV_BENCH_OUT names (a memory file system, say, so that the disk's
// write-back does not stand in the writer's time).
std::string output_path(const LoadedForest& f, const std::string& name) {
  const char* dir = std::getenv("KORV_BENCH_OUT");
  return dir != nullptr && *dir != '\0' ? std::string(dir) + "/" + name : f.dir.file(name);
}

int64_t file_bytes(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// Counters of a run over a dump of `bytes`: bytes_per_second is the figure
// to read (MB/s), bytes_per_node the dump's size per node.
void finish(benchmark::State& state, int64_t nodes, int64_t bytes) {
  state.SetItemsProcessed(state.iterations() * nodes);
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["bytes_per_node"] = static_cast<double>(bytes) / static_cast<double>(nodes);
  state.counters["peak_rss_kB"] = static_cast<double>(peak_rss_kb());
  state.counters["store_MB"] = static_cast<double>(korv::live_allocated_bytes()) / 1e6;
}

// What the loader is measured against: the same dump read in 64 KiB blocks
// and every byte looked up in a 256-entry class table, the least work a
// reader of the file can do.
void BM_ReadAndScanDump(benchmark::State& state) {
  LoadedForest& f = forest_of(static_cast<int>(state.range(0)));
  if (!f.ok) return state.SkipWithError("cannot set up the application");
  static std::vector<char> block(64 * 1024);
  uint8_t classes[256] = {};
  classes[static_cast<unsigned char>(' ')] = 1;
  classes[static_cast<unsigned char>('(')] = 2;
  int64_t counted = 0;
  for (auto _ : state) {
    const int fd = open(f.dump_path.c_str(), O_RDONLY);
    if (fd < 0) return state.SkipWithError("cannot open the dump");
    ssize_t r = 0;
    while ((r = read(fd, block.data(), block.size())) > 0) {
      for (ssize_t i = 0; i < r; ++i) counted += classes[static_cast<unsigned char>(block[i])];
    }
    close(fd);
  }
  benchmark::DoNotOptimize(counted);
  finish(state, state.range(0), file_bytes(f.dump_path));
}

void BM_LoadForest(benchmark::State& state) {
  LoadedForest& f = forest_of(static_cast<int>(state.range(0)));
  if (!f.ok) return state.SkipWithError("cannot set up the application");
  for (auto _ : state) {
    if (f.load() != 1) return state.SkipWithError("the dump did not load");
  }
  finish(state, state.range(0), file_bytes(f.dump_path));
}

void BM_DumpForest(benchmark::State& state) {
  LoadedForest& f = forest_of(static_cast<int>(state.range(0)));
  if (!f.ok || f.load() != 1) return state.SkipWithError("cannot set up the forest");
  const std::string out = output_path(f, "out.forest");
  for (auto _ : state) {
    if (korv::dump_forest_text(1, out.c_str()) != 1) return state.SkipWithError("dump failed");
  }
  finish(state, state.range(0), file_bytes(out));
}

void BM_RelayoutForest(benchmark::State& state) {
  LoadedForest& f = forest_of(static_cast<int>(state.range(0)));
  if (!f.ok || f.load() != 1) return state.SkipWithError("cannot set up the forest");
  int16_t from = 1;
  for (auto _ : state) {
    const int16_t to = from == 1 ? 2 : 1;
    korv::select_step_values(from);
    if (korv::relayout_forest(from, to, korv::run.forest.sequence_count, 1) != korv::RELAYOUT_OK)
      return state.SkipWithError("relayout failed");
    korv::select_step_values(to);
    from = to;
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["nodes"] = static_cast<double>(state.range(0));
  state.counters["peak_rss_kB"] = static_cast<double>(peak_rss_kb());
}

// The process's resident memory now and at its peak (VmRSS, VmHWM), in kB.
long status_kb(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  long kb = 0;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, field, n) == 0) kb = std::atol(line + n + 1);
  }
  std::fclose(f);
  return kb;
}

// Starts the peak over again at the present resident memory.
void reset_peak_rss() {
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return;
  std::fputs("5", f);
  std::fclose(f);
}

// Keyword 15 into the step the forest is in, on a forest fresh from a load,
// by the copying relayout and the ordinary dump (arg 1 = 0) or by the
// compaction in place and the dump with its numbering (arg 1 = 1), each run
// as the command runs it. Counters: bytes_per_second of the dump written;
// save_peak_MB, what the process's resident memory rose by during the
// first save of a fresh store (the relayout's copy, when there is one);
// store_MB, what the run's allocations hold after it.
void BM_SaveSameStep(benchmark::State& state) {
  LoadedForest& f = forest_of(static_cast<int>(state.range(0)));
  const bool in_place = state.range(1) == 1;
  if (!f.ok) return state.SkipWithError("cannot set up the application");
  const std::string out = output_path(f, "save.forest");
  double peak_mb = -1;
  for (auto _ : state) {
    state.PauseTiming();
    if (f.load() != 1) return state.SkipWithError("the dump did not load");
    korv::select_step_values(1);
    korv::run.current_step = 1;
    // Freed memory goes back to the system first, so what the save takes
    // shows as resident memory that rises.
    if (peak_mb < 0) {
      malloc_trim(0);
      reset_peak_rss();
    }
    const long before = status_kb("VmRSS:");
    state.ResumeTiming();
    int32_t written = 0;
    if (in_place) {
      korv::ForestNumbering numbering;
      if (korv::compact_forest_in_step(1, &numbering) != korv::RELAYOUT_OK)
        return state.SkipWithError("compaction failed");
      korv::select_step_values(1);
      written = korv::dump_compacted_forest_text(1, out.c_str(), numbering);
    } else {
      if (korv::relayout_forest(1, 1, korv::run.forest.sequence_count, 1) != korv::RELAYOUT_OK)
        return state.SkipWithError("relayout failed");
      korv::select_step_values(1);
      written = korv::dump_forest_text(1, out.c_str());
    }
    if (written != 1) return state.SkipWithError("dump failed");
    state.PauseTiming();
    if (peak_mb < 0) peak_mb = static_cast<double>(status_kb("VmHWM:") - before) / 1000.0;
    state.ResumeTiming();
  }
  finish(state, state.range(0), file_bytes(out));
  state.counters["save_peak_MB"] = peak_mb;
}

BENCHMARK(BM_ReadAndScanDump)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadForest)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DumpForest)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelayoutForest)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveSameStep)
    ->ArgNames({"nodes", "in_place"})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
