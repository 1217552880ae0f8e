#!/usr/bin/env bash
# The 40 MB tar of the benchmark through vorp2 --threads=N for N = 1, 2, 3
# and 8, level 9: every thread count writes the bytes of the ordinary
# one-thread path (no --threads), and every thread count decompresses that
# file back to the tar.  The tar is made from this machine's /usr/include by
# bench/make_inputs.sh, once, into the build folder.
#
# usage: parallel_tar.sh VORP2 MAKE_INPUTS DATA_FOLDER SANITIZED(0|1)
set -euo pipefail
vorp2=$1
make_inputs=$2
data=$3
if [ "$4" = 1 ]; then
  echo "skipped: too slow under the sanitizers"
  exit 77
fi
tar=$data/include.tar
[ -s "$tar" ] || "$make_inputs" "$data" > /dev/null
if [ ! -s "$tar" ]; then
  echo "skipped: no /usr/include to make the tar from"
  exit 77
fi
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vo2-tar-XXXXXX")
trap 'rm -rf "$tmp"' EXIT

"$vorp2" -9 -c "$tar" > "$tmp/ref.vo2"
for n in 1 2 3 8; do
  "$vorp2" -9 -c --threads=$n "$tar" > "$tmp/out.vo2"
  cmp "$tmp/out.vo2" "$tmp/ref.vo2" || { echo "--threads=$n: compressed bytes differ"; exit 1; }
  "$vorp2" -dc --threads=$n "$tmp/ref.vo2" | cmp - "$tar" ||
    { echo "--threads=$n: decompression differs from the tar"; exit 1; }
done
echo "$(stat -c %s "$tar") bytes, $(stat -c %s "$tmp/ref.vo2") compressed: the same at 1, 2, 3 and 8 threads"
