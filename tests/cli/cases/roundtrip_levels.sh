# Every level compresses, tests and decompresses back to the same bytes, and
# the level shows in the stream header; the input goes unless -k.
. "$CLI_DIR/lib.sh"
corpus alice29.txt orig
for level in 1 2 3 4 5 6 7 8 9; do
  cp orig f$level
  expect 0 "$VO" -$level f$level
  assert_missing f$level
  assert_header f$level.vo2 $level
  expect 0 "$VO" -t f$level.vo2
  expect 0 "$VO" -d f$level.vo2
  assert_missing f$level.vo2
  assert_same orig f$level
  rm f$level
done

# --fast and --best are -1 and -9; -k keeps the input.
cp orig g
expect 0 "$VO" --fast -k g
assert_header g.vo2 1
assert_same orig g
expect 0 "$VO" --best -kf g
assert_header g.vo2 9
expect 0 "$UNVO" -k g.vo2 -f
assert_same orig g
assert_files orig g g.vo2
