# Bytes after a stream that hold a block or end-of-stream marker at any bit
# position are a stream with a damaged header, not trailing garbage: status
# 2, the input kept, the partial output deleted, at one thread and several.
# Zero padding after the last stream is reported and the input then goes;
# other garbage is reported and the input stays.
. "$CLI_DIR/lib.sh"
printf 'first stream\n' > a
printf 'second stream\n' > b
"$VO" -c a > a.z
"$VO" -c b > b.z
python3 - <<'PY'
a = open('a.z', 'rb').read()
b = bytearray(open('b.z', 'rb').read())
b[1] ^= 0x01                      # one damaged header byte
open('header.vo2', 'wb').write(a + bytes(b))
# Garbage holding a block marker three bits off a byte boundary.
shifted = (0x314159265359 << 3).to_bytes(7, 'big')
open('shifted.vo2', 'wb').write(a + b'garbage' + shifted + b'more')
# The end-of-stream marker alone, five bits off.
eos = (0x177245385090 << 5).to_bytes(7, 'big')
open('eos.vo2', 'wb').write(a + eos)
open('zeros.vo2', 'wb').write(a + bytes(300))
open('plain.vo2', 'wb').write(a + b'no marker in here')
PY
cp header.vo2 header.orig
for threads in 1 3; do
  for name in header shifted eos; do
    expect 2 "$VO" -dq --threads=$threads $name.vo2
    assert_exists $name.vo2
    assert_missing $name
    expect 2 "$VO" -tq --threads=$threads $name.vo2
  done
done
assert_same header.orig header.vo2
expect 2 "$VO" -d header.vo2
expect 2 "$VO" -t header.vo2
expect 0 "$VO" -d zeros.vo2
assert_same a zeros
assert_missing zeros.vo2
expect 0 "$VO" -dq plain.vo2
assert_same a plain
assert_exists plain.vo2
