# -h and --help print the help text with the invocation name and exit 0
# before any file is touched; -V, -L, --version and --license print the
# banner and carry on.
. "$CLI_DIR/lib.sh"
corpus monkey m
expect 0 "$VO" -h m
expect 0 "$UNVO" --help m.vo2
assert_files m
expect 0 "$VO" -V < m > m1.vo2
expect 0 "$VO" -L --license -k m
expect 0 "$VO" --version -d < m.vo2 > out
assert_same m out
