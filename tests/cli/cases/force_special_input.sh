# With -f an input that is not a regular file (here a FIFO) is converted,
# but never deleted afterwards: only regular files are.
. "$CLI_DIR/lib.sh"
printf 'through a pipe\n' > data
mkfifo p
cat data > p &
expect 0 "$VO" -f p
wait
[ -p p ] || fail "FIFO input deleted"
"$VO" -dc p.vo2 | cmp -s - data || fail "FIFO data"
mkfifo r.vo2
cat p.vo2 > r.vo2 &
expect 0 "$UNVO" -f r.vo2
wait
[ -p r.vo2 ] || fail "FIFO input deleted when decompressing"
assert_same data r
