#!/usr/bin/env bash
# Assembles the two large real inputs of the benchmark from this machine:
#   include.tar  40 MB tar of /usr/include (source text)
#   libs.tar     30 MB tar of shared libraries from /usr/lib (binaries)
# Usage: bench/make_inputs.sh [output folder]   (default: build/bench-data)
set -euo pipefail
out=${1:-$(dirname "$0")/../build/bench-data}
mkdir -p "$out"
if [ ! -s "$out/include.tar" ]; then
  tar cf - -C / usr/include 2>/dev/null | head -c 40000000 > "$out/include.tar" || true
fi
if [ ! -s "$out/libs.tar" ]; then
  find /usr/lib -name '*.so*' -type f -size -4M 2>/dev/null | sort | head -n 2000 > "$out/libs.list"
  tar cf - -T "$out/libs.list" 2>/dev/null | head -c 30000000 > "$out/libs.tar" || true
fi
ls -l "$out"/include.tar "$out"/libs.tar
