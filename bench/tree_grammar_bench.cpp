// One tree-grammar step of a unit of 200 rules over forests of 10,000 and
// 100,000 nodes in 16 trees, in the process as korvexec runs it: every
// tree is a root over pairs of a group node and a leaf, each leaf labelled
// one of L0 ... L199 (its NOTE text); rule k looks at tree k mod 16 and
// relabels Lk to Mk there. The step
// runs two recognition cycles (the second finds nothing) and commits.
// Conditions and rewrite lists are served by hooks that compare and write
// the NOTE text, so the figure is the driver's, the recogniser's, the
// selection's and the rewrite's, not the interpreter's.
// With the second argument 1 every rule also has an operand program that
// excludes its output from the next cycle.
// Counters: nodes per second, peak_rss_kB (the process's peak so far, which
// includes the fixture's own copy of the forest: run one size per process
// to read it for that size), and the tables and pages that the search store
// and the tree store hold at the end of the first step (each a block of
// about 4 kB), the step's own memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engines/condition_cache.h"
#include "engines/tree_grammar/driver.h"
#include "engines/tree_grammar/match_selection.h"
#include "engines/tree_grammar/recogniser.h"
#include "engines/tree_grammar/rewrite.h"
#include "engines/tree_grammar/search_store.h"
#include "engines/tree_grammar/trace.h"
#include "forest/forest_dump.h"
#include "forest/nodes.h"
#include "forest/tree_store.h"
#include "program/command_loop.h"
#include "runtime/app_file.h"
#include "runtime/dictionary.h"
#include "runtime/run_state.h"
#include "runtime/template_table.h"
#include "support/app_builder.h"
#include "support/forest_builder.h"
#include "support/grammar_builder.h"
#include "support/process.h"
#include "units/tree_grammar_unit.h"
#include "units/unit_cache.h"

namespace {

constexpr int kRules = 200;
constexpr int kTrees = 16;

int16_t note_attribute = 0;
std::map<int32_t, std::string> label_of_position;  // condition code position -> label
std::map<int32_t, std::string> relabel_of_list;    // rewrite list -> new label

std::string note_of(int32_t node) {
  char buffer[256];
  int length = 0;
  korv::read_node_attr_text(node, note_attribute, &length, buffer);
  return std::string(buffer, length > 0 ? static_cast<size_t>(length) : 0);
}

uint8_t label_condition(int32_t code_pos, korv::VarDesc* bindings, int32_t) {
  auto it = label_of_position.find(code_pos);
  return it != label_of_position.end() && note_of(bindings[0].handle) == it->second ? 0xFF : 0;
}

void relabel_list(int32_t entry, korv::VarDesc* bindings, int32_t) {
  auto it = relabel_of_list.find(entry);
  if (it == relabel_of_list.end()) return;
  korv::write_node_attr_text(bindings[0].handle, note_attribute, static_cast<int>(it->second.size()),
                             it->second.data());
}

// The unit: one entry whose group holds the 200 rules, pass limit 2, a
// continuation list that commits.
fixture::TreeGrammarUnitSpec grammar_unit(bool programs) {
  fixture::TreeGrammarUnitSpec u;
  u.name = "G";
  u.step = 1;
  u.stamp = UINT64_MAX;
  u.control_entries = {{}};
  u.continuations = {{}, {0, 0, 0, 0}, {-1, 0, 0, 0}};
  u.decisions = {{}};
  u.rule_items = {{}};
  u.rules = {{}};
  u.rule_start_states = {{}};
  u.condition_positions = {0};
  u.rewrite_outputs = {{}};
  u.operand_stream = {0};
  u.rule_triples = {{-1, 0, 0}};
  u.cond_cache_row_bytes = kRules / 4 + 2;
  const auto first_item = static_cast<int32_t>(u.rule_items.size());
  for (int k = 0; k < kRules; ++k) {
    const auto c = static_cast<int32_t>(u.condition_positions.size());
    u.condition_positions.push_back(1000 + c);
    label_of_position[1000 + c] = "L" + std::to_string(k);
    const int32_t start = fixture::add_sibling_pattern(u, {c});
    const int32_t list = 100 + k;
    relabel_of_list[list] = "M" + std::to_string(k);
    const auto output = static_cast<int32_t>(u.rewrite_outputs.size());
    const int16_t tree = static_cast<int16_t>(k % kTrees);
    u.rewrite_outputs.push_back({korv::OUT_SECTION, tree, -1, -1, 0});
    u.rewrite_outputs.push_back({0, 0, 0, -1, list});
    u.rewrite_outputs.push_back({korv::OUT_STRETCH | korv::OUT_INSIDE, 0, 0, -1, 0});
    u.rewrite_outputs.push_back({korv::OUT_CLOSE, 0, -1, -1, 0});
    u.rewrite_outputs.push_back({korv::OUT_END, 0, -1, -1, 0});
    const auto rule = static_cast<int32_t>(u.rules.size());
    const auto item = static_cast<int32_t>(u.rule_items.size());
    u.rules.push_back({0, item, 0, 1});
    std::array<int32_t, 16> starts{};
    starts[static_cast<size_t>(tree)] = start;
    u.rule_start_states.push_back(starts);
    int32_t program = 0;
    if (programs) {
      // Node groups: the output's element 0 is excluded from the next cycle.
      program = static_cast<int32_t>(u.operand_stream.size());
      for (int32_t w : {2, static_cast<int32_t>(tree), 1, 0, -1, -1, 0}) u.operand_stream.push_back(w);
    }
    u.rule_items.push_back({rule, output, program});
  }
  u.rule_items.push_back({0, 0, 0});
  u.decisions.push_back({0, first_item});
  u.control_entries.push_back({1, 0, 2, 1, 0, 0, 0});
  return u;
}

fixture::ForestSpec grammar_forest(const fixture::DictionarySpec& d, int nodes) {
  fixture::ForestSpec f(d, 1);
  const int per_tree = nodes / kTrees;
  for (int t = 0; t < kTrees; ++t) {
    // The labels of the rules that look at tree t: Lt, Lt+16, ...
    const int labels = (kRules - t + kTrees - 1) / kTrees;
    int label = 0;
    const fixture::NodeId root = f.add_node();
    f.node(root).text("NOTE", "R");
    fixture::TreeNode tree = fixture::tree(root);
    for (int n = 1; n + 1 < per_tree; n += 2) {
      const fixture::NodeId group = f.add_node();
      f.node(group).text("NOTE", "P");
      const fixture::NodeId leaf = f.add_node();
      f.node(leaf).text("NOTE", "L" + std::to_string(t + kTrees * (label++ % labels)));
      tree.children.push_back(fixture::tree(group, {fixture::tree(leaf)}));
    }
    f.trees.push_back(tree);
  }
  return f;
}

struct LoadedGrammar {
  fixture::TempDir dir;
  korv::DictionaryCounts counts;
  std::vector<std::vector<char>> buffers;
  std::string dump_path;
  korv::UnitInfo info;
  bool ok = false;

  LoadedGrammar(int nodes, bool programs) {
    fixture::AppBuilder app = fixture::every_kind_application(dir.path());
    fixture::TreeGrammarUnitSpec unit = grammar_unit(programs);
    app.unit_areas[fixture::kTreeGrammarField] = fixture::tree_grammar_area({unit});
    const std::string path = dir.file("app.kvx");
    dump_path = dir.file("input.forest");
    const fixture::Bytes dump =
        fixture::forest_dump_text(grammar_forest(app.dictionary, nodes), fixture::DumpFormat::of(app));
    if (!app.write(path) || !dir.write("input.forest", std::string(dump.begin(), dump.end()))) return;
    const int fd = open(path.c_str(), O_RDONLY);
    uint8_t header[korv::kApplicationHeaderSize];
    if (fd < 0 || pread(fd, header, sizeof header, 0) != sizeof header ||
        !korv::decode_application_header(header, &korv::areas))
      return;
    if (korv::load_application_tables(path.c_str(), nullptr, nullptr) != 1) return;
    korv::areas.app_file_fd = fd;
    if (korv::load_dictionary(&counts) != 0 || korv::load_template_table(&counts) != 0) return;
    const size_t m = static_cast<size_t>(korv::tables.max_text_length) * korv::tables.char_width;
    korv::WorkBuffers& b = korv::run.buffers;
    for (char** p : {&b.work_text, &b.text_buffer, &b.aux_text_buffer, &b.array_result_buffer,
                     &b.bulk_work_buffer, &b.word_buffer, &b.output_text, &b.vm_str_heap}) {
      buffers.emplace_back(3 * m);
      *p = buffers.back().data();
    }
    b.str_heap_capacity = static_cast<int32_t>(m);
    ok = korv::size_fixed_slot_areas(counts.attribute_def_count, korv::tables.max_text_length,
                                     &korv::tree_state.node_area_base, &korv::tree_state.set_area_base,
                                     &korv::tree_state.chunk_area_base);
    note_attribute = static_cast<int16_t>(fixture::StepLayout(app.dictionary, 1).attribute("NOTE"));
  }

  // A fresh tree store holding the forest and the unit current; false on
  // failure.
  bool load() {
    korv::free_tree_store();
    korv::init_tree_store();
    korv::run.forest = korv::ForestHeader{};
    korv::run.forest.base_tops[0] = korv::tree_state.node_area_base;
    korv::run.forest.base_tops[1] = korv::tree_state.set_area_base;
    korv::run.forest.base_tops[2] = korv::tree_state.chunk_area_base;
    int16_t step = 0;
    korv::load_forest_text(&step, dump_path.c_str(), &counts);
    if (step != 1) return false;
    // Every variant's unit is named G with the same stamp: without emptying
    // the caches a variant would run the unit cached by the one before.
    korv::free_unit_caches();
    int16_t status = 0;
    korv::load_tree_grammar("G", 1, 1, &status, &info);
    if (status != 1) return false;
    korv::init_search_store();
    if (!korv::start_condition_cache(info)) return false;
    const int16_t pair[2] = {0, 0};
    const int32_t entries[4] = {0, 0, 0, 0};
    korv::set_tree_trace_context(1, pair, pair, 0, 0, entries, 0, 0);
    return true;
  }
};

long peak_rss_kb() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_TreeGrammarStep(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  const bool programs = state.range(1) != 0;
  static std::map<std::pair<int, bool>, std::unique_ptr<LoadedGrammar>> loaded;
  std::unique_ptr<LoadedGrammar>& g = loaded[{nodes, programs}];
  if (g == nullptr) g = std::make_unique<LoadedGrammar>(nodes, programs);
  if (!g->ok) {
    state.SkipWithError("cannot build the application");
    return;
  }
  korv::recogniser_config.eval_condition = label_condition;
  korv::selection.config.eval_condition = label_condition;
  korv::rewrite_config.run_list = relabel_list;
  korv::forget_condition_row = korv::clear_condition_cache_row;
  const int32_t start = 1;
  int64_t search_blocks = 0;
  int64_t tree_blocks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!g->load()) {
      state.SkipWithError("cannot load the forest or the unit");
      return;
    }
    state.ResumeTiming();
    korv::run_tree_grammar_step(&start);
    state.PauseTiming();
    // The first step's, as a fresh run has them (a later step of the same
    // process may find the tree store grown by the steps before).
    if (search_blocks == 0) {
      search_blocks = korv::paged_store_chain_length(korv::search_store);
      tree_blocks = korv::paged_store_chain_length(korv::tree_store);
    }
    korv::free_search_store_blocks();
    state.ResumeTiming();
  }
  // Every leaf relabelled: no node of the committed forest reads L...
  int64_t left = 0;
  for (int16_t t = 0; t < korv::run.forest.sequence_count; ++t) {
    const korv::SequenceSpan span = korv::run.forest.sequence_table[t];
    korv::select_sequence(t, span.first);
    for (int32_t p = span.first; p <= span.last; ++p) {
      korv::read_sequence_value();
      const int32_t v = korv::tree_state.value_register;
      if (v > 0 && note_of(v).rfind('L', 0) == 0) ++left;
    }
  }
  if (left != 0) state.SkipWithError("leaves left unrelabelled");
  state.counters["nodes_per_second"] =
      benchmark::Counter(static_cast<double>(nodes), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_rss_kB"] = static_cast<double>(peak_rss_kb());
  state.counters["search_store_blocks"] = static_cast<double>(search_blocks);
  state.counters["tree_store_blocks"] = static_cast<double>(tree_blocks);
}
// Arguments: nodes; 1 when every rule has an operand program (whose
// output markers the driver then looks up). With programs every leaf is
// excluded from the second cycle, and a step holds at most 32,000 excluded
// nodes (beyond that it refuses the unit and ends the run), so that variant
// stops at 50,000 nodes (25,000 leaves).
BENCHMARK(BM_TreeGrammarStep)->Args({10000, 0})->Args({100000, 0})->Args({10000, 1})->Args({50000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
