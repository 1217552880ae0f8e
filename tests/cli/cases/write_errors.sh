# A failing write ends the run with the I/O error report and status 1 and
# keeps the input: on standard output (/dev/full), and for a file output
# (held to 20 KiB by a file-size limit), whose partial output is deleted.
. "$CLI_DIR/lib.sh"
corpus alice29.txt a
cp a orig
"$VO" -c a > a.z
expect 1 "$VO" -c a > /dev/full
expect 1 "$VO" -dc a.z > /dev/full
expect 1 "$VO" < a > /dev/full
assert_same orig a

cp a.z b.vo2
(
  trap '' XFSZ
  ulimit -f 20
  expect 1 "$VO" -k a
  expect 1 "$VO" -d b.vo2
) || exit $?
assert_missing a.vo2 b
assert_same orig a
assert_same a.z b.vo2
assert_files a orig a.z b.vo2
