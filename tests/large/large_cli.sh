#!/usr/bin/env bash
# More than 4 GiB through vorp2: generated data piped into `vorp2 -v -c`,
# whose statistics line must give both byte counts exactly, then the result
# through `vorp2 -dc` into the checker.  Only the compressed file touches the
# disk.
#
# usage: large_cli.sh VORP2 STREAM_GEN SANITIZED(0|1)
set -euo pipefail
vorp2=$1
gen=$2
if [ "$3" = 1 ]; then
  echo "skipped: too slow under the sanitizers"
  exit 77
fi
n=$("$gen" size)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vo2-large-XXXXXX")
trap 'rm -rf "$tmp"' EXIT

"$gen" gen "$n" | "$vorp2" -v -c > "$tmp/big.vo2" 2> "$tmp/compress.err"
m=$(stat -c %s "$tmp/big.vo2")
if ! grep -q " $n in, $m out\.\$" "$tmp/compress.err"; then
  echo "vorp2 -v did not report $n in, $m out; it printed:"
  cat "$tmp/compress.err"
  exit 1
fi
"$vorp2" -dc "$tmp/big.vo2" | "$gen" check "$n"
echo "$n bytes in, $m bytes compressed: counts exact, data intact"
