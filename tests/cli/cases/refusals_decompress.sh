# Refusals of decompression, in one run, with status 1; then a file that is
# not compressed data: its output is deleted, its input kept, the run goes
# on and ends with status 2.
. "$CLI_DIR/lib.sh"
corpus monkey m
"$VO" -c m > z
cp z good.vo2
cp z taken.vo2 && echo "keep me" > taken
cp z linked.vo2 && ln linked.vo2 other.vo2
mkdir dir.vo2
ln -s z symlink.vo2
mkfifo fifo.vo2
expect 1 "$VO" -d missing.vo2 dir.vo2 symlink.vo2 fifo.vo2 taken.vo2 linked.vo2 good.vo2
assert_files m z good taken.vo2 taken linked.vo2 other.vo2 dir.vo2 symlink.vo2 fifo.vo2
[ "$(cat taken)" = "keep me" ] || fail "existing output changed"
assert_same m good

cp m plain.vo2
cp z good2.vo2
expect 2 "$VO" -d plain.vo2 missing2.vo2 good2.vo2
assert_same m plain.vo2
assert_missing plain
assert_same m good2
expect 2 "$VO" -dv plain.vo2
assert_missing plain
