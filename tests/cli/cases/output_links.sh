# The output is never written through a link: a symbolic link (dangling or
# not) at the output name is refused without -f; with -f the link itself is
# replaced and its target is left alone.  A hard link at the output name is
# replaced, never written into.  A folder there cannot be replaced.
. "$CLI_DIR/lib.sh"
corpus monkey m
echo "victim" > victim
ln -s victim m.vo2
expect 1 "$VO" m
ln -s victim2 dangling.vo2
cp m dangling
expect 1 "$VO" dangling
assert_missing victim2
expect 0 "$VO" -kf m dangling
[ ! -L m.vo2 ] && [ ! -L dangling.vo2 ] || fail "output is still a link"
assert_missing victim2
[ "$(cat victim)" = victim ] || fail "link target written"
expect 0 "$VO" -t m.vo2 dangling.vo2

# Decompressing onto a hard link of another file replaces the name only.
cp m.vo2 h.vo2
cp victim h.target && ln h.target h
expect 0 "$VO" -df h.vo2
[ "$(cat h.target)" = victim ] || fail "hard-linked file written"
assert_same m h

cp m d
mkdir d.vo2
expect 1 "$VO" -f d
assert_same m d
assert_files m m.vo2 victim dangling dangling.vo2 h h.target d d.vo2
