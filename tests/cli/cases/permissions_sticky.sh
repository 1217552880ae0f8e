# A sticky folder where the user may create files but not remove another
# user's input: the complete output stays, the input stays, status 1.  This
# needs two users, so it runs only as root (the program as user 65534).
. "$CLI_DIR/lib.sh"
[ "$(id -u)" = 0 ] || { echo "needs root"; exit 77; }
command -v setpriv > /dev/null || { echo "setpriv missing"; exit 77; }
as_user() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
as_user test -x "$VO" || { echo "program not reachable for user 65534"; exit 77; }
mkdir sticky && chmod 1777 sticky
corpus monkey m
cp m sticky/rootfile
expect 1 as_user "$VO" sticky/rootfile
assert_same m sticky/rootfile
expect 0 as_user "$VO" -t sticky/rootfile.vo2
[ "$(stat -c %u sticky/rootfile.vo2)" = 65534 ] || fail "owner given away without the right"
