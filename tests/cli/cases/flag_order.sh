# Long flags are applied after short ones, whatever the order; a lone "-"
# is neither flag nor file; after "--" every word is a file name, so a file
# named -d can be handled; obsolete flags only print a note.
. "$CLI_DIR/lib.sh"
corpus monkey m
expect 0 "$VO" -d --compress -k m
assert_exists m.vo2
mv m m.orig
expect 0 "$VO" --decompress -z -k m.vo2
assert_same m.orig m

expect 0 "$VO" - < m > stdin.vo2
expect 0 "$VO" -d - - < stdin.vo2 > stdin.out
assert_same m stdin.out

cp m ./-d
expect 0 "$VO" -k -- -d
assert_exists ./-d ./-d.vo2
rm ./-d
expect 0 "$VO" -d ./-d.vo2 -k
assert_same m ./-d
rm ./-d
# "-k" after "--" is a file name too, and a missing one.
expect 1 "$VO" -d -- -d.vo2 -k
assert_same m ./-d
assert_missing ./-d.vo2

expect 0 "$VO" --repetitive-best --repetitive-fast -c m > r.vo2
corpus zeros
expect 0 "$VO" --exponential -c zeros > zeros.vo2
expect 0 "$VO" -dc zeros.vo2 | cmp -s - zeros || fail "--exponential round trip"
