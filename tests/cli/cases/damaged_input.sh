# A damaged block or a truncated file ends decompression with status 2: the
# partial output is deleted, the input kept, and files not yet reached are
# counted.  Testing reports the damage and goes on with the next file.
. "$CLI_DIR/lib.sh"
corpus alice29.txt a
"$VO" -c a > good.z
python3 - <<'PY'
data = bytearray(open('good.z', 'rb').read())
data[20000] ^= 0x10
open('bad.vo2', 'wb').write(data)
open('cut.vo2', 'wb').write(data[:20000])
PY
cp bad.vo2 bad.orig
cp cut.vo2 cut.orig
cp good.z one.vo2 && cp good.z three.vo2 && cp good.z four.vo2 && cp good.z five.vo2

expect 2 "$VO" -d one.vo2 bad.vo2 three.vo2 four.vo2 five.vo2
assert_same a one
assert_missing bad
assert_same bad.orig bad.vo2
assert_exists three.vo2 four.vo2 five.vo2
expect 2 "$VO" -d cut.vo2 three.vo2
assert_missing cut three
assert_same cut.orig cut.vo2
# Quiet: only the status tells.
expect 2 "$VO" -dq cut.vo2 three.vo2
expect 2 "$VO" -dcq bad.vo2 > /dev/null
expect 2 "$VO" -tq bad.vo2 three.vo2
expect 2 "$VO" -tv bad.vo2 three.vo2
assert_files a good.z bad.vo2 bad.orig cut.vo2 cut.orig one three.vo2 four.vo2 five.vo2
