# Permission refusals.  Root is never refused, so as root the program runs as
# the unprivileged user 65534 (through setpriv); the case is skipped where
# that is not possible.
. "$CLI_DIR/lib.sh"
if [ "$(id -u)" = 0 ]; then
  command -v setpriv > /dev/null || { echo "setpriv missing"; exit 77; }
  as_user() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
  as_user test -x "$VO" || { echo "program not reachable for user 65534"; exit 77; }
  as_user test -r "$CORPUS/monkey" || { echo "corpus not reachable for user 65534"; exit 77; }
else
  as_user() { "$@"; }
fi
mkdir work && chmod 0777 work && cd work
as_user cp "$CORPUS/monkey" m
as_user cp m secret
chmod 0 secret
as_user mkdir ro
as_user cp m ro/f
chmod 0555 ro
expect 1 as_user "$VO" secret ro/f
expect 1 as_user "$VO" -t secret
assert_same m ro/f
assert_files m secret ro
