# -v prints one aligned line per file with the statistics; -q silences the
# non-critical refusals but not their exit status; five -v work as four.
. "$CLI_DIR/lib.sh"
corpus alice29.txt a
corpus random_org_10k.bin r
: > e
head -c 1000 /dev/zero | tr '\0' 'a' > same1000
expect 0 "$VO" -v -k a r e same1000
expect 0 "$VO" -tv a.vo2 e.vo2
expect 0 "$VO" -dvfk a.vo2

# The level of detail is capped at 4, which the library accepts.
expect 0 "$VO" -vvvvv -c r > r4.vo2 2> detail
grep -q "10000 in" detail || fail "no statistics at -vvvvv"
expect 0 "$VO" -v -v --verbose -v -v -dc r4.vo2 > r4 2> /dev/null
assert_same r r4

# Quiet refusals: no message, status 1, nothing changed.
expect 1 "$VO" -q a.vo2
ln -s a link
expect 1 "$VO" -q link
# Nor is the name guess reported.
cp a.vo2 noext
expect 0 "$VO" -dq noext
assert_same a noext.out
assert_files a a.vo2 r r.vo2 e e.vo2 same1000 same1000.vo2 r4.vo2 r4 detail link noext.out
echo end >&2
