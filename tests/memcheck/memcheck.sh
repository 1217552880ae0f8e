#!/usr/bin/env bash
# Memory check of the programs under valgrind: compress, decompress (both
# layouts, and on worker threads), test, a damaged file through test,
# decompression and the recovery tool.  Every run must end with its usual exit status and without
# any valgrind error or leak (valgrind turns either into status 1, which no
# run here expects).  Needs a build without sanitizers.
#
# usage: memcheck.sh BUILD_DIR CORPUS_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
corpus=$2
vorp2=$build/cli/vorp2
recover=$build/recover/vorp2recover
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vo2-memcheck-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

failed=0
# check EXPECTED_STATUS DESCRIPTION COMMAND...
check() {
  local want=$1 what=$2
  shift 2
  local got=0
  valgrind -q --error-exitcode=1 --leak-check=full --show-leak-kinds=definite,indirect,possible \
    --errors-for-leak-kinds=definite,indirect,possible --log-file="$tmp/valgrind.log" "$@" \
    > "$tmp/out" 2> "$tmp/err" || got=$?
  if [ "$got" != "$want" ] || [ -s "$tmp/valgrind.log" ]; then
    echo "FAIL: $what: status $got, expected $want"
    cat "$tmp/valgrind.log" "$tmp/err"
    failed=1
  else
    echo "ok: $what"
  fi
}

head -c 150000 "$corpus/alice29.txt" > orig
cp orig text
check 0 "compress two blocks, file to file" "$vorp2" -1 -k text
cp text.vo2 saved.vo2
rm text
check 0 "decompress, file to file" "$vorp2" -d text.vo2
cmp orig text
check 0 "decompress with the small layout, to standard output" "$vorp2" -dcs saved.vo2
cmp orig "$tmp/out"
check 0 "test" "$vorp2" -tv saved.vo2
# On worker threads, over two streams back to back: the threads kept for the
# next stream end with the process.
check 0 "compress on 3 threads" "$vorp2" -1c --threads=3 orig
cat "$tmp/out" "$tmp/out" > twice.vo2
check 0 "decompress two streams on 3 threads" "$vorp2" -dc --threads=3 twice.vo2
cat orig orig | cmp - "$tmp/out"

# A byte in the second block changed: the first block comes out, then the
# CRC check fails.
cp saved.vo2 damaged.vo2
size=$(stat -c %s damaged.vo2)
printf '\x55' | dd of=damaged.vo2 bs=1 seek=$((size - 2000)) conv=notrunc status=none
check 2 "test of a damaged file" "$vorp2" -t damaged.vo2
check 2 "decompression of a damaged file" "$vorp2" -dk damaged.vo2
check 0 "recovery of a damaged file" "$recover" damaged.vo2
check 0 "test of a recovered block" "$vorp2" -t rec00001damaged.vo2
check 2 "test of the damaged recovered block" "$vorp2" -t rec00002damaged.vo2

exit $failed
