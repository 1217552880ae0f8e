# -s caps the compression level at 2 and decompresses with the small layout.
. "$CLI_DIR/lib.sh"
corpus plrabn12.txt p
expect 0 "$VO" -k -s -9 p
assert_header p.vo2 2
expect 0 "$VO" -c -8 -s p > p8.vo2
assert_header p8.vo2 2
expect 0 "$VO" -c -s1 p > p1.vo2
assert_header p1.vo2 1
"$VO" -c -9 p > big.vo2
expect 0 "$VO" -dcs big.vo2 > out
assert_same p out
expect 0 "$VO" --small -t big.vo2
expect 0 "$VO" -d --small < p.vo2 > out2
assert_same p out2
