# Testing: missing files and folders are reported and the run goes on; a
# damaged, truncated or foreign file fails the test (status 2, with the hint
# about the recovery tool) and the next file is still tested.  Nothing is
# written or deleted.  With -q the hint goes but the status stays.
. "$CLI_DIR/lib.sh"
corpus alice29.txt a
"$VO" -c a > good.vo2
cp a plain.vo2
head -c 20000 good.vo2 > cut.vo2
: > empty.vo2
mkdir dir.vo2
ln -s good.vo2 link.vo2
expect 1 "$VO" -t missing.vo2 dir.vo2 good.vo2 link.vo2
expect 2 "$VO" -t plain.vo2 cut.vo2 empty.vo2 good.vo2
expect 2 "$VO" -tv plain.vo2 good.vo2
expect 2 "$VO" -tq cut.vo2
expect 2 "$VO" -t missing.vo2 cut.vo2
assert_files a good.vo2 plain.vo2 cut.vo2 empty.vo2 dir.vo2 link.vo2
