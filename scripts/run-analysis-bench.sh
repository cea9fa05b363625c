#!/bin/bash
# Builds and runs the analysis benchmark (bench/analysis_bench.cpp) with the
# finite-state analyser it is measured against. lt-proc and lt-comp come from
# Debian's packages lttoolbox and lttoolbox-dev: when they are missing they are
# installed here through apt-get (as root); when that cannot be done the
# benchmark runs alone and says that the comparison is skipped.
# Arguments go to the benchmark (e.g. --benchmark_filter=...).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if ! command -v lt-proc >/dev/null || ! command -v lt-comp >/dev/null; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    apt-get update -qq && apt-get install -y -qq lttoolbox lttoolbox-dev ||
      echo "lttoolbox and lttoolbox-dev could not be installed: the comparison is skipped"
  else
    echo "lt-proc or lt-comp missing and apt-get not usable here: the comparison is skipped"
  fi
fi
set -e
cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DKORV_BENCH=ON >/dev/null
cmake --build "$root/build-bench" -j 6 --target analysis_bench korvexec
"$root/build-bench/analysis_bench" "$@"
