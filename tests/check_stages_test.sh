#!/usr/bin/env bash
# scripts/check-stages against small trees: a wrong-way include is found and
# named, includes down the pipeline pass, and so does this tree.
set -u
check=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

mkdir -p "$tmp/good/core" "$tmp/good/kdtree" "$tmp/good/output"
printf '#include "core/CSG.h"\n' >"$tmp/good/kdtree/a.cpp"
printf '#include "kdtree/kdtree.h"\n#include "facets/PolygonTesselator.h"\n' >"$tmp/good/output/b.cpp"
SOLIMIX_STAGES_ROOT=$tmp/good "$check" >"$tmp/out" 2>&1 || fail "down-the-pipeline includes rejected: $(cat "$tmp/out")"

cases=("core/a.cpp|kdtree/kdtree.h" "facets/b.cpp|output/output.h" "cones/c.h|topology/topology.h"
       "load/d.cpp|api/x.h" "output/e.cpp|driver/pipeline.h")
for c in "${cases[@]}"; do
  file=${c%%|*} header=${c##*|}
  root="$tmp/bad-${file//\//_}"
  mkdir -p "$root/$(dirname "$file")"
  printf '// a comment\n#include <vector>\n  #include "%s"\n' "$header" >"$root/$file"
  if SOLIMIX_STAGES_ROOT=$root "$check" >"$tmp/out" 2>&1; then fail "$file including $header passed"; fi
  grep -q "$file includes ${header%%/*}/" "$tmp/out" || fail "message does not name $file: $(cat "$tmp/out")"
done

"$check" || fail "this tree breaks the order"
echo "check-stages: ok"
