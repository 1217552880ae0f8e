# Helpers for the bash cases.  A case runs in a fresh empty folder; the
# programs are $VO, $UNVO and $VOCAT.  The helpers report a broken
# expectation on standard error (which the runner compares) and end the
# case with status 99.
set -u

fail() {
  echo "FAIL: $*" >&2
  exit 99
}

# expect STATUS COMMAND...: runs COMMAND; its standard error passes through.
expect() {
  local want=$1
  shift
  "$@"
  local got=$?
  [ "$got" = "$want" ] || fail "exit status $got, expected $want: $*"
}

assert_exists() { for f; do [ -e "$f" ] || [ -L "$f" ] || fail "missing: $f"; done; }
assert_missing() { for f; do [ ! -e "$f" ] && [ ! -L "$f" ] || fail "should not exist: $f"; done; }
assert_same() { cmp -s "$1" "$2" || fail "contents differ: $1 $2"; }
assert_empty() { [ -f "$1" ] && [ ! -s "$1" ] || fail "not an empty file: $1"; }

# assert_files NAME...: the folder holds exactly these names.
assert_files() {
  local want got
  want=$(printf '%s\n' "$@" | LC_ALL=C sort)
  got=$(ls -A | LC_ALL=C sort)
  [ "$want" = "$got" ] || fail "folder holds [$(echo $got)], expected [$(echo $want)]"
}

# assert_header FILE LEVEL: FILE starts with a stream header of that level.
assert_header() {
  [ "$(head -c 4 "$1")" = "VOh$2" ] || fail "$1 does not start with VOh$2"
}

# corpus NAME [COPY]: copies a corpus file here (writable).
corpus() {
  cp "$CORPUS/$1" "${2:-$1}" && chmod u+w "${2:-$1}"
}
