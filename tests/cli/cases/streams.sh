# Back-to-back streams decompress to the concatenation and test intact.
# Bytes after the last stream are reported (unless -q) and ignored: the
# data stand, the output is finished normally and the run succeeds, but the
# input stays, since the bytes would be lost with it.  With
# -f, input that is not compressed data, or too short to be, is copied
# unchanged, also from a pipe and also when larger than one read; garbage
# after a stream is never copied under -f.
. "$CLI_DIR/lib.sh"
corpus alice29.txt a
corpus html b
"$VO" -c a > a.z
"$VO" -c b > b.z
cat a.z b.z a.z > aba.vo2
expect 0 "$VO" -tv aba.vo2
expect 0 "$VO" -dk aba.vo2
cat a b a | cmp -s - aba || fail "back-to-back streams"

{ cat a.z; printf 'garbage after the stream'; } > g.vo2
chmod 0640 g.vo2
expect 0 "$VO" -d g.vo2
assert_same a g
assert_exists g.vo2
[ "$(stat -c %a g)" = 640 ] || fail "output after trailing garbage not finished normally"
{ cat a.z; printf 'garbage'; } > g2.vo2
expect 0 "$VO" -dq g2.vo2
assert_same a g2
{ cat a.z; printf 'garbage'; } > g3.vo2
expect 0 "$VO" -t g3.vo2
expect 0 "$VO" -tq g3.vo2
expect 0 "$VO" -dcf g3.vo2 > g3
assert_same a g3

# -f copies a file that is not compressed data.
cp b plain.vo2
expect 0 "$VO" -df plain.vo2
assert_same b plain
cat b | "$VO" -dcf > piped || fail "-dcf from a pipe"
assert_same b piped
printf 'x' | "$VO" -dcf > one || fail "-dcf of one byte"
[ "$(cat one)" = x ] || fail "-dcf of one byte"
# Input that ends before a complete stream header is plain data too; a
# complete header with nothing after it is a truncated stream.
for short in '' V VO VOh; do
  printf '%s' "$short" > short.vo2
  expect 0 "$VOCAT" -f short.vo2 > short.out
  [ "$(cat short.out)" = "$short" ] || fail "-f of '$short'"
  expect 0 "$VO" -df short.vo2
  [ "$(cat short)" = "$short" ] || fail "-df of '$short'"
  assert_missing short.vo2
  rm short short.out
done
printf 'VOh9' > header.vo2
expect 2 "$VOCAT" -fq header.vo2
# The first stream decides: a compressed file after plain data is copied
# as it is.
cat b a.z > mixed
expect 0 "$VO" -dcf mixed > mixed.out
assert_same mixed mixed.out
echo end >&2
