# The exit status is the highest met during the run, in any order.
. "$CLI_DIR/lib.sh"
corpus monkey m
"$VO" -c m > good.vo2
cp m plain.vo2
expect 2 "$VO" -dk missing.vo2 plain.vo2
expect 2 "$VO" -dk plain.vo2 missing.vo2 good.vo2
assert_same m good
expect 1 "$VO" -k missing good.vo2 m -q
expect 0 "$VO" -t good.vo2
