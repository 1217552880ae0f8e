# -k keeps the input; an existing output is refused without -f and replaced
# with it, in both directions.
. "$CLI_DIR/lib.sh"
corpus html a
cp a orig
expect 0 "$VO" -k a
assert_files a a.vo2 orig

expect 1 "$VO" a
assert_same a orig
echo "not compressed" > b.vo2
cp a b
expect 1 "$VO" b
[ "$(cat b.vo2)" = "not compressed" ] || fail "refused output was changed"
expect 0 "$VO" -f b
assert_missing b
expect 0 "$VO" -t b.vo2

echo "an older b" > b
expect 1 "$VO" -d b.vo2
[ "$(cat b)" = "an older b" ] || fail "refused output was changed"
expect 0 "$VO" -df b.vo2
assert_same b orig
assert_files a a.vo2 b orig
