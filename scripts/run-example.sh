#!/usr/bin/env bash
# Builds korvexec, writes the example application with the fixture builder
# into build/example, and runs korvexec on it by absolute path: the input
# text is analysed, rewritten by two tree-grammar steps and generated; the
# listing shows the forest after each step.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
jobs="$(nproc 2>/dev/null || echo 8)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORV_TESTS=ON >/dev/null
cmake --build build -j "$jobs" --target korvexec make_example_app
example="$root/build/example"
rm -rf "$example"
"$root/build/make_example_app" "$example"
echo "== input text $example/input.txt:"
cat "$example/input.txt"
echo "== korvexec $example/app.kvx $example/input.txt"
set +e
(cd "$example" && "$example/bin/korvexec" "$example/app.kvx" "$example/input.txt")
status=$?
set -e
echo "== exit status: $status"
if [ -f "$example/listing.txt" ]; then
  echo "== listing:"
  cat "$example/listing.txt"
fi
for f in "$example"/out/*; do
  [ -f "$f" ] || continue
  echo "== $f:"
  cat "$f"
done
