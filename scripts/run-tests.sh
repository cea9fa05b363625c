#!/usr/bin/env bash
# Builds korvexec and its test suite, then runs every test with ctest.
# KORV_BUILD_DIR and KORV_CMAKE_FLAGS select another build (the CI uses them
# for the sanitizer build).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${KORV_BUILD_DIR:-build}"
jobs="$(nproc 2>/dev/null || echo 8)"
# shellcheck disable=SC2086
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORV_TESTS=ON ${KORV_CMAKE_FLAGS:-}
cmake --build "$build_dir" -j "$jobs"
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs"
