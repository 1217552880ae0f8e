# Unknown short and long flags print the message and the help text and end
# with status 1 before any file is touched; -c with -t is refused too, also
# for vocat given file names.
. "$CLI_DIR/lib.sh"
corpus monkey m
expect 1 "$VO" -x m
expect 1 "$VO" -0 m 2> /dev/null
expect 1 "$VO" m --frobnicate 2> err
grep -q "^vorp2: Bad flag \`--frobnicate'\$" err || fail "long bad flag message"
expect 1 "$VO" -kq9Z m 2> err
head -1 err | grep -q "^vorp2: Bad flag \`-kq9Z'\$" || fail "grouped bad flag message"
cp m m2 && "$VO" -c m > m.vo2
expect 1 "$VO" -c -t m.vo2
expect 1 "$VO" --stdout --test m.vo2
expect 1 "$VOCAT" -t m.vo2
assert_files m m2 m.vo2 err
