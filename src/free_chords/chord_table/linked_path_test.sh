#!/usr/bin/env bash
# The chord-table generator run through a linked folder (a checkout reached through a symbolic
# link) and through a folder whose name a URL escapes still writes both outputs.
#   linked_path_test.sh <node> <chord_table folder>
set -euo pipefail
node=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
for name in "linked checkout" linked; do
  ln -s "$src" "$work/$name"
  out="$work/out-$name"
  mkdir -p "$out"
  if "$node" "$work/$name/generate.mjs" --cpp "$out/table_data.cpp" --json "$out/chord_table.json" &&
     [ -s "$out/table_data.cpp" ] && [ -s "$out/chord_table.json" ]; then
    echo "ok: generated through '$work/$name'"
  else
    echo "FAILED: nothing generated through '$work/$name'"
    failed=$((failed + 1))
  fi
done
echo "$((2 - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
