// Dispatch cost of the rule-code interpreter: one loop of rule code (variable
// loads and stores, int32 arithmetic, int32 and set comparisons with jumps,
// set union and intersection) assembled with the fixture assembler and run
// with run_code through a code reader and a variable class of this file.
// BM_DispatchLoop/decoded:1 runs it from the code decoded once, as the
// reader offers it; decoded:0 fetches every instruction through the
// reader's slot 1. Counters: ns per executed instruction (every
// instruction counts, OP_END too; the count comes from a run through slot
// 1), ns per loop iteration, instructions per loop iteration.
//
// The second benchmark runs the same loop from the decoded code and written
// in Lua 5.4 (lua5.4 -e, timed inside the script with os.clock) and reports
// both loops' ns per iteration side by side with their ratio. It is
// registered only when lua5.4 is found on PATH; otherwise a line on stderr
// says the comparison is skipped. Both sides time process CPU time
// (std::clock, which os.clock also reads), so a busy machine distorts them
// alike.
//
// Every measurement first checks the loop's result against its closed form,
// through both fetch paths, and checks that a run allocates nothing.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "interpreter/interpreter.h"
#include "interpreter/vm.h"
#include "runtime/area_table.h"
#include "runtime/dictionary.h"
#include "runtime/memory.h"
#include "runtime/text.h"
#include "support/assembler.h"
#include "support/process.h"

// ---- Allocation count ----------------------------------------------------------
//
// Every operator new of the process is counted, so that a run of the loop can
// be shown to make none (the system's own allocations, through
// allocate_array, are counted by allocations_since_hook).

namespace {
int64_t new_calls = 0;
}  // namespace

// Not inlined, so that the compiler does not pair a new expression with the
// malloc() and free() inside and warn of a mismatch.
__attribute__((noinline)) void* operator new(std::size_t n) {
  ++new_calls;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using korv::ValueCell;
using korv::ValueSet;

// ---- The loop ---------------------------------------------------------------------
//
// Variables (descriptor n has handle n, each one set in column 0): 0 the
// counter i and 1 the sum, both as the int32 of word 0; 2 the set s; 3 and 4
// the sets a and b. One run, with i = sum = 0 and s = kS0:
//
//   do {
//     i := i + 1
//     s := (s | a) & b
//     if (i > half and s >= a) sum := sum + i * 3 - 1
//   } while (i < n)
//
// Each store masks with set constant 0 (every bit). Both parts of the
// condition are jump-if-false forms with the pop counts a compiler gives a
// conjunction, so every path reaches `skip` with one truth cell, which the
// loop's jump-if-true back to the top drops (pop count 2 from the result
// cell 2: the stack is empty at the top of every iteration).

constexpr int32_t kLoopCount = 1000;
constexpr int32_t kHalf = kLoopCount / 2;

enum : int32_t { kVarI = 0, kVarSum = 1, kVarS = 2, kVarA = 3, kVarB = 4, kVarCount = 5 };

// a is a subset of b, so s >= a holds from the first iteration on.
constexpr uint32_t kS0[8] = {0x00000001, 0x80000000, 0, 0x12345678, 0, 0, 0xFFFF0000, 0x1};
constexpr uint32_t kA[8] = {0x0000F0F0, 0, 0x00FF0000, 0, 0x1, 0, 0, 0x80000000};
constexpr uint32_t kB[8] = {0x0FFFF0F1, 0x80000000, 0x0FFF0000, 0x00005678, 0x3, 0, 0xF0000000, 0x80000001};

ValueSet make_set(const uint32_t (&w)[8]) {
  ValueSet s{};
  for (int i = 0; i < 8; ++i) s.words[i] = w[i];
  return s;
}

// The loop's results in closed form.
int32_t expected_sum() {
  int64_t sum = 0;
  for (int64_t i = kHalf + 1; i <= kLoopCount; ++i) sum += i * 3 - 1;
  return static_cast<int32_t>(sum);
}
ValueSet expected_s() {
  ValueSet s{};
  for (int i = 0; i < 8; ++i) s.words[i] = (kS0[i] | kA[i]) & kB[i];
  return s;
}

fixture::Assembler loop_code() {
  using fixture::int_cell;
  fixture::Assembler a(1);
  a.begin_code("top");
  // i := i + 1
  a.op("OP_PUSH_CONST", {0});
  a.op("OP_PUSH_SET", {kVarI, 0, 0});
  a.push_literal(int_cell(1));
  a.op("OP_ADD_INT");
  a.op("OP_STORE_SET_MASKED", {kVarI, 0});
  // s := (s | a) & b
  a.op("OP_PUSH_CONST", {0});
  a.op("OP_PUSH_SET", {kVarS, 0, 0});
  a.op("OP_PUSH_SET", {kVarA, 0, 0});
  a.op("OP_SET_UNION");
  a.op("OP_PUSH_SET", {kVarB, 0, 0});
  a.op("OP_SET_INTERSECT");
  a.op("OP_STORE_SET_MASKED", {kVarS, 0});
  // if (i > half and s >= a)
  a.op("OP_PUSH_SET", {kVarI, 0, 0});
  a.push_literal(int_cell(kHalf));
  a.jump("OP_GT_INT_JF", "skip", 0);
  a.op("OP_PUSH_SET", {kVarS, 0, 0});
  a.op("OP_PUSH_SET", {kVarA, 0, 0});
  a.jump("OP_SET_SUPEQ_JF", "skip", 1);
  a.op("OP_AND");
  //   sum := sum + i * 3 - 1
  a.op("OP_PUSH_CONST", {0});
  a.op("OP_PUSH_SET", {kVarSum, 0, 0});
  a.op("OP_PUSH_SET", {kVarI, 0, 0});
  a.push_literal(int_cell(3));
  a.op("OP_MUL_INT");
  a.op("OP_ADD_INT");
  a.push_literal(int_cell(1));
  a.op("OP_SUB_INT");
  a.op("OP_STORE_SET_MASKED", {kVarSum, 0});
  a.label("skip");
  // while (i < n)
  a.op("OP_PUSH_SET", {kVarI, 0, 0});
  a.push_literal(int_cell(kLoopCount));
  a.jump("OP_LT_INT_JT", "top", 2);
  a.op("OP_END");
  return a;
}

// ---- Code reader and variable class ---------------------------------------------

struct BenchMachine {
  std::vector<int32_t> code;
  std::vector<ValueCell> cells;
  int32_t pos = 0;
  int64_t fetched = 0;  // instructions fetched since the last reset
  ValueSet sets[kVarCount] = {};
  ValueSet set_constants[1] = {};
  korv::VarDesc program[kVarCount] = {};
  korv::RunFrame frame;
};
BenchMachine machine;

void code_swap(int new_pos, int* old_pos) {
  *old_pos = machine.pos;
  machine.pos = new_pos;
}
const int32_t* code_fetch() {
  ++machine.fetched;
  return korv::fetch_code_instruction(machine.code.data(), static_cast<int32_t>(machine.code.size()),
                                      &machine.pos);
}
const ValueCell* code_constant_cell(int16_t segment, int16_t index) {
  const int64_t n = static_cast<int64_t>(segment) * 32768 + index;
  static const ValueCell zero{};
  return n >= 0 && n < static_cast<int64_t>(machine.cells.size()) ? &machine.cells[static_cast<size_t>(n)]
                                                                  : &zero;
}
void code_string_constant(int16_t, int16_t, int* len_out, char*) { *len_out = 0; }

const ValueSet* var_get_set(int handle, int16_t column) {
  if (handle < 0 || handle >= kVarCount || column != 0) return &korv::vm.empty_set;
  return &machine.sets[handle];
}
ValueSet* var_get_set_for_write(int handle, int16_t column) {
  if (handle < 0 || handle >= kVarCount || column != 0) return &korv::vm.discard_set;
  return &machine.sets[handle];
}

constexpr korv::VariableClassSlots kSetVariables = [] {
  korv::VariableClassSlots v = korv::absent_variable_class;
  v.get_set = var_get_set;
  v.get_set_for_write = var_get_set_for_write;
  return v;
}();
// The reader that fetches through slot 1 (counting the fetches), and the
// same reader with its code decoded once, which the dispatch loop reads in
// place: the form every unit's reader has.
korv::DecodedCode machine_decoded;
constexpr korv::CodeOps kBenchOps =
    korv::make_code_ops({code_swap, code_fetch, code_constant_cell, code_string_constant}, kSetVariables);
constexpr korv::CodeOps kDecodedBenchOps = korv::make_code_ops(
    {code_swap, code_fetch, code_constant_cell, code_string_constant, &machine_decoded}, kSetVariables);

// Loads the loop's code and constants and installs set constant 0.
void prepare_machine() {
  korv::reset_interpreter();
  const fixture::Assembler a = loop_code();
  machine.code = a.words();
  machine.cells.clear();
  for (const fixture::Cell& c : a.constant_cells()) {
    ValueCell v{};
    std::memcpy(v.bytes, c.data(), sizeof v.bytes);
    machine.cells.push_back(v);
  }
  for (int i = 0; i < kVarCount; ++i) machine.program[i] = korv::VarDesc{i, 0, 0};
  for (uint32_t& w : machine.set_constants[0].words) w = ~0u;
  korv::dictionary.set_constants = korv::AreaTable<ValueSet>{machine.set_constants, 1, false};
  korv::decode_code(machine.code.data(), static_cast<int32_t>(machine.code.size()), &machine.pos,
                    machine.cells.data(), static_cast<int32_t>(machine.cells.size()), &machine_decoded);
}

void release_machine() {
  korv::release_decoded_code(&machine_decoded);
  korv::dictionary.set_constants = {};
  korv::reset_interpreter();
}

// One run of the whole loop from fresh variables, through the decoded code
// or through the reader's fetch slot.
inline void run_loop(const korv::CodeOps* ops = &kDecodedBenchOps) {
  machine.sets[kVarI] = ValueSet{};
  machine.sets[kVarSum] = ValueSet{};
  machine.sets[kVarS] = make_set(kS0);
  machine.sets[kVarA] = make_set(kA);
  machine.sets[kVarB] = make_set(kB);
  machine.frame = korv::RunFrame{};
  machine.frame.resume_pos = machine.frame.code_base = 1;
  korv::run_code(machine.program, kVarCount, &machine.frame, ops);
}

// Empty when the run just made left the loop's results; otherwise what is wrong.
std::string check_loop_results() {
  const ValueSet s = expected_s();
  if (machine.frame.status != korv::RUN_STATUS_ENDED) return "the run stopped before OP_END";
  if (static_cast<int32_t>(machine.sets[kVarI].words[0]) != kLoopCount) return "the counter is wrong";
  if (static_cast<int32_t>(machine.sets[kVarSum].words[0]) != expected_sum()) return "the sum is wrong";
  if (std::memcmp(&machine.sets[kVarS], &s, sizeof s) != 0) return "the set s is wrong";
  return "";
}

// Runs the loop once through the fetch slot, which counts the instructions
// of one run, and once through the decoded code; checks both and counts the
// allocations the decoded run made.
struct LoopCheck {
  std::string error;
  int64_t instructions = 0;
  int64_t allocations = 0;
};
LoopCheck check_one_run() {
  LoopCheck c;
  machine.fetched = 0;
  run_loop(&kBenchOps);
  c.instructions = machine.fetched;
  c.error = check_loop_results();
  if (!c.error.empty()) {
    c.error = "through the fetch slot: " + c.error;
    return c;
  }
  korv::set_allocation_failure(0);
  const int64_t news_before = new_calls;
  run_loop();
  c.allocations = (new_calls - news_before) + korv::allocations_since_hook();
  c.error = check_loop_results();
  if (!c.error.empty()) c.error = "through the decoded code: " + c.error;
  if (c.error.empty() && c.allocations != 0) c.error = "a run of the loop allocated";
  return c;
}

double cpu_ns_since(std::clock_t start) {
  return static_cast<double>(std::clock() - start) * 1e9 / CLOCKS_PER_SEC;
}

void BM_DispatchLoop(benchmark::State& state) {
  prepare_machine();
  const LoopCheck check = check_one_run();
  if (!check.error.empty()) {
    state.SkipWithError(check.error.c_str());
    release_machine();
    return;
  }
  const korv::CodeOps* ops = state.range(0) != 0 ? &kDecodedBenchOps : &kBenchOps;
  const std::clock_t start = std::clock();
  for (auto _ : state) {
    run_loop(ops);
    benchmark::DoNotOptimize(machine.sets[kVarSum]);
  }
  const double ns = cpu_ns_since(start);
  const double loops = static_cast<double>(state.iterations()) * kLoopCount;
  state.counters["ns_per_insn"] = ns / (static_cast<double>(state.iterations()) * check.instructions);
  state.counters["ns_per_loop_iter"] = ns / loops;
  state.counters["insn_per_loop_iter"] = static_cast<double>(check.instructions) / kLoopCount;
  state.counters["allocs_per_run"] = static_cast<double>(check.allocations);
  release_machine();
}

// ---- The same loop in Lua ---------------------------------------------------------

// lua5.4 on PATH, as an absolute path; empty when there is none.
std::string find_lua() {
  const char* dirs = std::getenv("PATH");
  if (dirs == nullptr) dirs = "/usr/local/bin:/usr/bin:/bin";
  for (const char* from = dirs;;) {
    const char* to = std::strchr(from, ':');
    const size_t n = to != nullptr ? static_cast<size_t>(to - from) : std::strlen(from);
    if (n > 0 && from[0] == '/') {
      const std::string candidate = std::string(from, n) + "/lua5.4";
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (to == nullptr) return "";
    from = to + 1;
  }
}

// A 256-bit set as four Lua integers of 64 bits (words 2k and 2k + 1).
std::string lua_set(const char* name, const uint32_t (&w)[8]) {
  std::string out;
  char buf[64];
  for (int k = 0; k < 4; ++k) {
    std::snprintf(buf, sizeof buf, "local %s%d = 0x%08X%08X\n", name, k + 1, w[2 * k + 1], w[2 * k]);
    out += buf;
  }
  return out;
}

// The loop of loop_code() run `runs` times; prints the ns per loop
// iteration, the last run's sum and whether its s came out as expected.
std::string lua_script(int64_t runs) {
  const ValueSet s = expected_s();
  uint32_t expected[8];
  for (int i = 0; i < 8; ++i) expected[i] = s.words[i];
  std::string script = lua_set("a", kA) + lua_set("b", kB) + lua_set("s0_", kS0) + lua_set("e", expected);
  script +=
      "local function run(n, half)\n"
      "  local i, sum = 0, 0\n"
      "  local s1, s2, s3, s4 = s0_1, s0_2, s0_3, s0_4\n"
      "  repeat\n"
      "    i = i + 1\n"
      "    s1 = (s1 | a1) & b1\n"
      "    s2 = (s2 | a2) & b2\n"
      "    s3 = (s3 | a3) & b3\n"
      "    s4 = (s4 | a4) & b4\n"
      "    if i > half and s1 & a1 == a1 and s2 & a2 == a2 and s3 & a3 == a3 and s4 & a4 == a4 then\n"
      "      sum = sum + i * 3 - 1\n"
      "    end\n"
      "  until not (i < n)\n"
      "  return sum, s1 == e1 and s2 == e2 and s3 == e3 and s4 == e4\n"
      "end\n";
  script += "local runs, n, half = " + std::to_string(runs) + ", " + std::to_string(kLoopCount) + ", " +
            std::to_string(kHalf) + "\n";
  script +=
      "local sum, same = 0, false\n"
      "local t0 = os.clock()\n"
      "for r = 1, runs do sum, same = run(n, half) end\n"
      "local t1 = os.clock()\n"
      "print(string.format('%.4f %d %s', (t1 - t0) * 1e9 / (runs * n), sum, tostring(same)))\n";
  return script;
}

// Runs the script; fills *ns_per_iter, or says what went wrong.
std::string run_lua(const std::string& lua, int64_t runs, double* ns_per_iter) {
  std::string out, err;
  const int status = fixture::run_program({lua, "-e", lua_script(runs)}, &out, &err);
  if (status != 0) return "lua5.4 failed: " + err;
  double ns = 0;
  long long sum = 0;
  char same[8] = {};
  if (std::sscanf(out.c_str(), "%lf %lld %7s", &ns, &sum, same) != 3) return "unreadable lua5.4 output: " + out;
  if (sum != expected_sum() || std::strcmp(same, "true") != 0) return "the Lua loop gave other results: " + out;
  *ns_per_iter = ns;
  return "";
}

// Both loops, each run kComparisonRuns times (10^7 loop iterations).
constexpr int64_t kComparisonRuns = 10000;

void BM_DispatchVersusLua(benchmark::State& state, const std::string& lua) {
  prepare_machine();
  const LoopCheck check = check_one_run();
  if (!check.error.empty()) {
    state.SkipWithError(check.error.c_str());
    release_machine();
    return;
  }
  double korv_ns = 0;
  double lua_ns = 0;
  std::string error;
  for (auto _ : state) {
    const std::clock_t start = std::clock();
    for (int64_t r = 0; r < kComparisonRuns; ++r) run_loop();
    korv_ns = cpu_ns_since(start) / (static_cast<double>(kComparisonRuns) * kLoopCount);
    error = run_lua(lua, kComparisonRuns, &lua_ns);
  }
  release_machine();
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  state.counters["korv_ns_per_loop_iter"] = korv_ns;
  state.counters["lua_ns_per_loop_iter"] = lua_ns;
  state.counters["korv_over_lua"] = lua_ns > 0 ? korv_ns / lua_ns : 0;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Argument 1: the decoded code; 0: every instruction through the fetch slot.
  benchmark::RegisterBenchmark("BM_DispatchLoop", BM_DispatchLoop)->ArgName("decoded")->Arg(1)->Arg(0);
  const std::string lua = find_lua();
  if (lua.empty()) {
    std::fprintf(stderr, "lua5.4 is not on PATH: the comparison with Lua is skipped\n");
  } else {
    benchmark::RegisterBenchmark("BM_DispatchVersusLua", BM_DispatchVersusLua, lua)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
