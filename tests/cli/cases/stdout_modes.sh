# -c writes to standard output and never deletes or creates files; several
# files give back-to-back streams; vocat decompresses them to standard
# output; no file names means standard input to standard output.
. "$CLI_DIR/lib.sh"
corpus alice29.txt a
corpus asyoulik.txt b
cat a b > ab
expect 0 "$VO" -c a b > ab.vo2
assert_files a b ab ab.vo2
expect 0 "$VO" -dc ab.vo2 > out1
assert_same ab out1
expect 0 "$VOCAT" ab.vo2 > out2
assert_same ab out2
expect 0 "$VO" --stdout --decompress ab.vo2 > out3
assert_same ab out3

# vocat with two files decompresses both, in order.
"$VO" -c b > b.vo2
expect 0 "$VOCAT" b.vo2 ab.vo2 > out4
cat b ab | cmp -s - out4 || fail "vocat of two files"

expect 0 "$VO" < a > a.vo2
expect 0 "$VO" -d < a.vo2 > out5
assert_same a out5
expect 0 "$VOCAT" < a.vo2 > out6
assert_same a out6
expect 0 "$UNVO" < ab.vo2 > out7
assert_same ab out7
expect 0 "$VO" -t < ab.vo2
# A compressed stream of nothing decompresses to nothing.
: > empty
expect 0 "$VO" -c empty > empty.vo2
assert_header empty.vo2 9
expect 0 "$VO" -dc empty.vo2 > out8
assert_empty out8
assert_files a b ab ab.vo2 b.vo2 a.vo2 empty empty.vo2 out1 out2 out3 out4 out5 out6 out7 out8
