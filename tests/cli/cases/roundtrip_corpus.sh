# Every corpus file survives compress and decompress through pipes, and the
# files-to-files path gives the same compressed bytes as the pipe.
. "$CLI_DIR/lib.sh"
for f in "$CORPUS"/*; do
  name=$(basename "$f")
  "$VO" < "$f" > "$name.vo2" || fail "compress $name"
  "$VO" -d < "$name.vo2" > "$name.out" || fail "decompress $name"
  assert_same "$f" "$name.out"
  "$VO" -t < "$name.vo2" || fail "test $name"
  rm "$name.out"
done
mkdir files && cd files
corpus lcet10.txt
expect 0 "$VO" lcet10.txt
"$VO" -c "$CORPUS/lcet10.txt" | cmp -s - lcet10.txt.vo2 || fail "-c and file output differ"
assert_files lcet10.txt.vo2
