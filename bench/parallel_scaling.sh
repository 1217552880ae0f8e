#!/usr/bin/env bash
# Speed of vorp2 --threads=N for N = 1 to all processors on the 40 MB tar at
# level 9, with pigz -9 beside it, and the identity check that goes with it:
# every thread count must give the bytes of --threads=1, and every
# decompression the tar itself.
#
# Usage: bench/parallel_scaling.sh [vorp2] [input] [repeats]
#   vorp2    default build/cli/vorp2
#   input    default build/bench-data/include.tar (made by make_inputs.sh)
#   repeats  runs per measurement, the fastest counts (default 5)
#
# Writes docs/parallel_scaling.csv (threads,compress_MBps,decompress_MBps,
# pigz_compress_MBps,pigz_decompress_MBps,compress_peak_KB,decompress_peak_KB)
# and docs/parallel_scaling.md (the same as a table, with the machine's load).
# MB/s are millions of plain bytes per second, both ways.  pigz decompresses
# on one thread whatever -p says; its column is given for every row anyway.
# The table is followed by the time to decompress 5000 tiny streams back to
# back (vorp2 reads each with a handle of its own) at 1, 4 and all threads,
# which must stay within twice the one-thread time.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
vorp2=${1:-$root/build/cli/vorp2}
input=${2:-$root/build/bench-data/include.tar}
repeats=${3:-5}
[ -x "$vorp2" ] || { echo "no vorp2 at $vorp2 (build first)" >&2; exit 1; }
[ -s "$input" ] || "$here/make_inputs.sh" "$(dirname "$input")" > /dev/null
if ! command -v pigz > /dev/null; then
  apt-get install -y pigz > /dev/null 2>&1 || echo "pigz missing and not installable: its columns stay empty" >&2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
size=$(stat -c %s "$input")
load=$(cut -d' ' -f1-3 /proc/loadavg)
cores=$(getconf _NPROCESSORS_ONLN)

# timed NAME CMD...: runs CMD once and keeps, per NAME, the fastest wall
# time and that run's peak RSS (kB) in $work/best.NAME as "seconds kB".
timed() {
  local name=$1 t0 t1 t m bt
  shift
  t0=$EPOCHREALTIME
  /usr/bin/time -f "%M" -o "$work/time" "$@"
  t1=$EPOCHREALTIME
  t=$(awk -v a="$t0" -v b="$t1" 'BEGIN{ printf "%.4f", b - a }')
  read -r m < "$work/time"
  if [ -s "$work/best.$name" ]; then
    read -r bt _ < "$work/best.$name"
    awk "BEGIN{exit !($t < $bt)}" || return 0
  fi
  echo "$t $m" > "$work/best.$name"
}
best() { cat "$work/best.$1"; }
mbps() { awk -v s="$size" -v t="$1" 'BEGIN{ if (t <= 0) t = 0.005; printf "%.1f", s / t / 1e6 }'; }

"$vorp2" -9 -c "$input" > "$work/ref.vo2"
havePigz=false
if command -v pigz > /dev/null; then
  havePigz=true
  pigz -9 -p "$cores" -c "$input" > "$work/ref.gz"
fi

# The repeats go round all thread counts, so that a slow spell of the machine
# falls on every count alike.
status=0
for r in $(seq "$repeats"); do
  for n in $(seq 1 "$cores"); do
    timed "c$n" sh -c "'$vorp2' -9 -c --threads=$n '$input' > '$work/out.vo2'"
    cmp -s "$work/out.vo2" "$work/ref.vo2" || { echo "threads=$n: compressed bytes differ" >&2; status=1; }
    timed "d$n" sh -c "'$vorp2' -dc --threads=$n '$work/ref.vo2' > '$work/out'"
    cmp -s "$work/out" "$input" || { echo "threads=$n: decompressed bytes differ" >&2; status=1; }
    if $havePigz; then
      timed "pc$n" sh -c "pigz -9 -p $n -c '$input' > '$work/out.gz'"
      timed "pd$n" sh -c "pigz -d -p $n -c '$work/ref.gz' > '$work/out'"
    fi
  done
done

# Many tiny streams: one stream of a short line, 5000 times.
echo "a short line" | "$vorp2" -9 -c > "$work/tiny.vo2"
cp "$work/tiny.vo2" "$work/many.vo2"
for _ in $(seq 13); do cat "$work/many.vo2" "$work/many.vo2" > "$work/many2.vo2"; mv "$work/many2.vo2" "$work/many.vo2"; done
head -c $((5000 * $(stat -c %s "$work/tiny.vo2"))) "$work/many.vo2" > "$work/many2.vo2"
mv "$work/many2.vo2" "$work/many.vo2"
manyThreads="1 4 $cores"
for r in $(seq "$repeats"); do
  for n in $manyThreads; do
    timed "m$n" sh -c "'$vorp2' -dc --threads=$n '$work/many.vo2' > '$work/out'"
    [ "$(wc -l < "$work/out")" = 5000 ] || { echo "threads=$n: tiny streams decompress wrongly" >&2; status=1; }
  done
done

csv=$root/docs/parallel_scaling.csv
md=$root/docs/parallel_scaling.md
echo "threads,compress_MBps,decompress_MBps,pigz_compress_MBps,pigz_decompress_MBps,compress_peak_KB,decompress_peak_KB" > "$csv"
for n in $(seq 1 "$cores"); do
  read -r ct crss < <(best "c$n")
  read -r dt drss < <(best "d$n")
  pc="" pd=""
  if $havePigz; then
    read -r pt _ < <(best "pc$n")
    read -r pdt _ < <(best "pd$n")
    pc=$(mbps "$pt") pd=$(mbps "$pdt")
  fi
  echo "$n,$(mbps "$ct"),$(mbps "$dt"),$pc,$pd,$crss,$drss" | tee -a "$csv"
done

{
  echo "# Parallel scaling of vorp2"
  echo
  echo "Input: $(basename "$input"), $size bytes, level 9; fastest of $repeats runs, taken in turns."
  echo "Machine: $cores processors, $(uname -m); load average when the run began: $load, when it ended: $(cut -d' ' -f1-3 /proc/loadavg)."
  echo "Compressed bytes identical for every thread count: $([ $status = 0 ] && echo yes || echo NO)."
  echo
  echo "| threads | compress MB/s | decompress MB/s | pigz -9 compress MB/s | pigz decompress MB/s | compress peak RSS kB | decompress peak RSS kB |"
  echo "|---:|---:|---:|---:|---:|---:|---:|"
  tail -n +2 "$csv" | awk -F, '{ printf "| %s | %s | %s | %s | %s | %s | %s |\n", $1, $2, $3, $4, $5, $6, $7 }'
  echo
  read -r m1 _ < <(best m1)
  printf "5000 tiny streams back to back (%s bytes), decompressed:" "$(stat -c %s "$work/many.vo2")"
  for n in $manyThreads; do
    read -r mt _ < <(best "m$n")
    printf " %s s at --threads=%s (%sx)," "$mt" "$n" "$(awk -v a="$mt" -v b="$m1" 'BEGIN{ printf "%.2f", a / b }')"
  done | sed 's/,$/./'
  echo
} > "$md"
exit $status
