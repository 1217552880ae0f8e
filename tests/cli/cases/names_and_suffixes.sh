# Compression refuses names with a compressed suffix; decompression maps
# .vo2/.vo to nothing, .tvo2/.tvo to .tar, and anything else to NAME.out
# with a notice.  A name that is only a suffix maps to an empty name, which
# cannot be created.
. "$CLI_DIR/lib.sh"
corpus monkey m
for suffix in .vo2 .vo .tvo2 .tvo; do
  cp m "m$suffix"
  expect 1 "$VO" "m$suffix"
  assert_same m "m$suffix"
  rm "m$suffix"
done

"$VO" -c m > z
for pair in x.vo2:x x.vo:x y.tvo2:y.tar y.tvo:y.tar w.tar.vo2:w.tar w.bin:w.bin.out \
            w.vo2x:w.vo2x.out; do
  in=${pair%%:*}
  out=${pair#*:}
  cp z "$in"
  expect 0 "$VO" -d "$in"
  assert_missing "$in"
  assert_same m "$out"
  rm "$out"
done

cp z .vo2
expect 1 "$VO" -d .vo2
assert_same z .vo2
assert_files m z .vo2
