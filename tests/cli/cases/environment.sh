# Words of $VORP2 and then $VORP come before the command line: the later
# word wins, flags there act as flags, and other words are file names.
. "$CLI_DIR/lib.sh"
corpus monkey m
VORP2="-9 -v" VORP=-1 expect 0 "$VO" -k m
assert_header m.vo2 1
rm m.vo2
VORP2="	-k
-2 " expect 0 "$VO" m
assert_header m.vo2 2
assert_exists m
rm m.vo2
VORP=-3 expect 0 "$VO" -k -7 m
assert_header m.vo2 7
rm m.vo2
# The command line comes last, so its long flags and its -z still win.
VORP2=--decompress VORP=-d expect 0 "$VO" -c --compress m > c.vo2
assert_header c.vo2 9
# A file name in the environment is processed like one on the command line.
VORP="m -k" expect 0 "$VO"
assert_exists m m.vo2
rm m.vo2
VORP2="-x" expect 1 "$VO" m 2> err
head -1 err | grep -q "^vorp2: Bad flag \`-x'\$" || fail "bad flag from the environment"
# A word over 1024 characters is refused before anything is done, as a long
# name on the command line is: cut, it could name another file.
d=$(printf 'd%.0s' $(seq 250))
mkdir -p "$d/$d/$d/$d"
cut="$d/$d/$d/$d/$(printf 'f%.0s' $(seq 20))"
cp m "$cut"
VORP="${cut}nnn" expect 1 "$VO" m 2> err
grep -q "^is suspiciously (more than 1024 chars) long.\$" err || fail "long environment word"
assert_exists "$cut"
assert_missing "$cut.vo2" m.vo2
rm -r "$d"
# A "--" there ends the flags among the words of that variable only.
cp m ./-v
VORP2="-- -v" expect 0 "$VO" -k m
assert_exists m ./-v ./-v.vo2 m.vo2
assert_files m c.vo2 m.vo2 err -v -v.vo2
