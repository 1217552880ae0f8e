# With -f, the output name is cleared only once the input is open, and never
# when it is the input itself, reached through a link: then nothing is
# touched and the status is 1.
. "$CLI_DIR/lib.sh"
corpus alice29.txt blob
cp blob orig
ln -s blob blob.vo2
expect 1 "$UNVO" -f blob.vo2
assert_same orig blob
[ -L blob.vo2 ] || fail "link removed"
rm blob.vo2
ln blob blob.vo2
expect 1 "$UNVO" -f blob.vo2
assert_same orig blob
rm blob.vo2
# Compressing: the output name is a link to the input.
ln -s blob blob.vo2
expect 1 "$VO" -f blob
assert_same orig blob
rm blob.vo2
