# The name the program is run under chooses its default operation: any name
# containing unvorp/UNVORP decompresses, any containing ocat/OCAT/o2cat/
# O2CAT decompresses to standard output.  Messages carry that name.
. "$CLI_DIR/lib.sh"
corpus monkey m
"$VO" -c m > z
mkdir bin
for name in my-unvorp2-old UNVORP xocat VO2CAT ; do ln -s "$VO" "bin/$name"; done

cp z a.vo2
expect 0 "$UNVO" a.vo2
assert_same m a
cp z b.vo2
expect 0 bin/my-unvorp2-old b.vo2
assert_same m b
cp z c.vo2
expect 0 bin/UNVORP c.vo2
assert_same m c

expect 0 "$VOCAT" z > out1
assert_same m out1
expect 0 bin/xocat z z > out2
cat m m | cmp -s - out2 || fail "xocat of two files"
expect 0 bin/VO2CAT < z > out3
assert_same m out3
assert_exists z

# Flags still override the name.
expect 0 "$UNVO" -z -k m
assert_header m.vo2 9
expect 0 "$VOCAT" -z < m > out4.vo2
assert_header out4.vo2 9
expect 1 bin/xocat missing
expect 1 "$UNVO" missing.vo2
