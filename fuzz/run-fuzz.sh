#!/usr/bin/env bash
# Builds the fuzz targets with clang in build-fuzz, writes their seed corpus
# with the fixture builder and runs each target for a fixed time on it,
# under AddressSanitizer and UndefinedBehaviorSanitizer. A crash, a
# sanitizer report, a leak or a timeout of any target fails the script;
# the target's log and the reproducer it wrote are shown.
#
#   KORV_FUZZ_SECONDS   time per target (60)
#   KORV_FUZZ_BUILD_DIR build directory (build-fuzz)
#   KORV_FUZZ_TARGETS   surfaces to run (all)
#   KORV_FUZZ_SEED      the fuzzers' random seed (1), so that a run on the
#                       same tree takes the same first steps again
#   KORV_FUZZ_ROOT      where the targets' work directories are (default:
#                       /dev/shm/korv-fuzz-root, else /tmp/korv-fuzz-root,
#                       made anew and removed at the end)
# Reproducers kept in fuzz/corpus/<surface>/ run first, with the seeds.
# Before the targets run, fuzz/repeat_check runs every seed twice with
# other runs between them and fails the script if a result differs.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${KORV_FUZZ_SECONDS:-60}"
build="${KORV_FUZZ_BUILD_DIR:-build-fuzz}"
targets="${KORV_FUZZ_TARGETS:-app_file script forest_dump key_dump analysis_input record_files tree_grammar graft_dump}"
seed="${KORV_FUZZ_SEED:-1}"

if ! command -v clang++ >/dev/null; then
  apt-get update -qq && apt-get install -y -qq clang libclang-rt-dev >/dev/null
fi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORV_TESTS=OFF -DKORV_FUZZ=ON \
  -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

# The work directories: every run writes its case file, dumps and listing
# again, which costs far less in memory than on a disk's file system.
if [ -z "${KORV_FUZZ_ROOT:-}" ]; then
  scratch=/tmp
  if [ -d /dev/shm ] && [ -w /dev/shm ]; then scratch=/dev/shm; fi
  # A fixed name: the seeds and so the reproducers of app_file and script
  # name files in it.
  KORV_FUZZ_ROOT="$scratch/korv-fuzz-root"
  rm -rf "$KORV_FUZZ_ROOT"
  mkdir -p "$KORV_FUZZ_ROOT"
  trap 'rm -rf "$KORV_FUZZ_ROOT"' EXIT
fi
export KORV_FUZZ_ROOT

corpus="$build/corpus"
rm -rf "$corpus" "$build/found" "$build/artifacts"
mkdir -p "$build/artifacts"
"$build/fuzz/make_corpus" "$corpus" >/dev/null

failed=0
# Every seed gives the same result again after other runs in the same
# process: a state left from one run to the next would make a finding
# impossible to reproduce from its test case.
if "$build/fuzz/repeat_check" $targets >"$build/artifacts/repeat_check.log" 2>&1; then
  grep '^repeat_check' "$build/artifacts/repeat_check.log"
else
  echo "fuzz repeat_check: FAILED"
  grep -a -A4 '^repeat_check' "$build/artifacts/repeat_check.log" | tail -n 80
  failed=1
fi
for surface in $targets; do
  found="$build/found/$surface"  # units the run adds; the seeds stay as written
  mkdir -p "$found"
  dirs=("$found" "$corpus/$surface")
  if [ -d "fuzz/corpus/$surface" ]; then dirs+=("fuzz/corpus/$surface"); fi
  log="$build/artifacts/$surface.log"
  # A run that never ends is a finding; one that grows a store until the
  # run's 64 MiB ceiling ends it (a rule chain that leads back to itself)
  # is not, and under the sanitizers it may take several seconds.
  if "$build/fuzz/${surface}_fuzz" -max_total_time="$seconds" -timeout=25 -seed="$seed" -close_fd_mask=3 \
      -dict="fuzz/dicts/$surface.dict" -artifact_prefix="$build/artifacts/$surface-" \
      -print_final_stats=1 "${dirs[@]}" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    echo "fuzz $surface: ${runs:-?} runs, ${speed:-?} per second, nothing found"
  else
    echo "fuzz $surface: FAILED"
    tail -n 80 "$log"
    ls "$build/artifacts/$surface-"* 2>/dev/null || true
    failed=1
  fi
done
exit "$failed"
