# The output gets the input's permission bits (set-user-ID included), its
# access and modification times and, where allowed, its owner and group;
# with -c nothing is copied.
. "$CLI_DIR/lib.sh"
corpus alice29.txt a
chmod 4640 a
touch -m -d '2001-02-03 04:05:06' a
touch -a -d '2002-03-04 05:06:07' a
mode_times() { stat -c '%a %X %Y' "$1"; }
want=$(mode_times a)
expect 0 "$VO" a
[ "$(mode_times a.vo2)" = "$want" ] || fail "compressed: $(mode_times a.vo2), expected $want"
expect 0 "$VO" -d a.vo2
[ "$(mode_times a)" = "$want" ] || fail "decompressed: $(mode_times a), expected $want"

chmod 0444 a
expect 0 "$VO" a
[ "$(stat -c %a a.vo2)" = 444 ] || fail "read-only mode not copied"
expect 0 "$VO" -d a.vo2
[ "$(stat -c %a a)" = 444 ] || fail "read-only mode not copied back"

# -c copies nothing: the output is a plain new file.
expect 0 "$VO" -c a > c.vo2
[ "$(stat -c %Y c.vo2)" != "$(stat -c %Y a)" ] || fail "-c copied the time"

if [ "$(id -u)" = 0 ]; then
  chmod 0640 a
  chown 65534:65534 a
  expect 0 "$VO" a
  [ "$(stat -c '%u:%g %a' a.vo2)" = "65534:65534 640" ] || fail "owner not copied: $(stat -c '%u:%g %a' a.vo2)"
  expect 0 "$VO" -d a.vo2
  [ "$(stat -c '%u:%g %a' a)" = "65534:65534 640" ] || fail "owner not copied back"
fi
