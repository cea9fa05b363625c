#!/usr/bin/env bash
# Checks that every file of src/ includes
# headers only from its own floor and the floors below it:
#   runtime < forest < interpreter < units < engines < program
# Prints each include that reaches up and exits 1 when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."
floors=(runtime forest interpreter units engines program)
rank() {
  local i
  for i in "${!floors[@]}"; do
    [ "${floors[$i]}" = "$1" ] && { echo "$i"; return; }
  done
  echo -1
}
bad=0
while IFS= read -r file; do
  own=$(echo "$file" | cut -d/ -f2)
  own_rank=$(rank "$own")
  [ "$own_rank" -ge 0 ] || continue
  while IFS= read -r line; do
    inc=$(echo "$line" | sed -E 's/^[0-9]+:[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/')
    num=${line%%:*}
    floor=${inc%%/*}
    [ "$floor" != "$inc" ] || continue
    inc_rank=$(rank "$floor")
    if [ "$inc_rank" -gt "$own_rank" ]; then
      echo "$file:$num: includes $inc, a floor above $own"
      bad=1
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
done < <(find src -name '*.h' -o -name '*.cpp' | grep -E '^src/(runtime|forest|interpreter|units|engines|program)/' | sort)
if [ "$bad" -ne 0 ]; then
  echo "check-floors: a file includes a header of a higher floor" >&2
  exit 1
fi
echo "check-floors: every include looks down"
