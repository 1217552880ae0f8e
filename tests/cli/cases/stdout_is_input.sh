# Standard output that is the input file itself is refused (status 1, the
# file untouched): the file would grow while it is read until the disk is
# full.  Another file, or a device, is fine.
. "$CLI_DIR/lib.sh"
corpus monkey f
cp f orig
expect 1 "$VO" -c f >> f
assert_same orig f
expect 1 "$VO" < f >> f
assert_same orig f
"$VO" -k f
cp f.vo2 z.orig
expect 1 "$VOCAT" f.vo2 >> f.vo2
expect 1 "$VO" -d < f.vo2 >> f.vo2
assert_same z.orig f.vo2
expect 0 "$VO" -c f > /dev/null
expect 0 "$VOCAT" f.vo2 > other
assert_same orig other
