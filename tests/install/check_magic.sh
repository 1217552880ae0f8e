#!/usr/bin/env bash
# The file(1) magic entry names vorp2's output at every level, the empty
# stream too, and nothing that only starts like a stream header. Skipped
# (status 77) where file(1) is missing.
set -euo pipefail
magic=$1 vorp2=$2 scratch=$3
command -v file > /dev/null || { echo "file(1) is not installed"; exit 77; }
rm -rf "$scratch"
mkdir -p "$scratch"

expect() {  # expect FILE DESCRIPTION
  local got
  got=$(file -b -m "$magic" "$1")
  [ "$got" = "$2" ] || { echo "$1: got '$got', expected '$2'"; exit 1; }
}

seq 1 20000 > "$scratch/plain"
for level in 1 2 3 4 5 6 7 8 9; do
  "$vorp2" -"$level" -c < "$scratch/plain" > "$scratch/l$level.vo2"
  expect "$scratch/l$level.vo2" "vorp2 compressed data, level $level"
done
"$vorp2" -c < /dev/null > "$scratch/empty.vo2"
expect "$scratch/empty.vo2" "vorp2 compressed data, level 9, empty"

# A wrong level digit, or no marker after the header, is not a stream.
for bad in 'VOh0\x31\x41\x59\x26\x53\x59' 'VOh:\x31\x41\x59\x26\x53\x59' 'VOh9\x31\x41\x59\x26\x53\x58'; do
  printf "$bad" > "$scratch/bad"
  if file -b -m "$magic" "$scratch/bad" | grep -q vorp2; then
    echo "'$bad' is taken for vorp2 data"
    exit 1
  fi
done
echo "the magic entry names all nine levels and the empty stream"
