# Every refusal of compression, in one run: each prints its message, raises
# the status to 1 and leaves the file alone; the run goes on and the good
# file at the end is still compressed.
. "$CLI_DIR/lib.sh"
corpus monkey m
cp m good
cp m taken && echo "keep me" > taken.vo2
cp m linked1 && ln linked1 linked2
cp m tri1 && ln tri1 tri2 && ln tri1 tri3
mkdir dir
ln -s m symlink
ln -s nowhere dangling
mkfifo fifo
expect 1 "$VO" missing dir symlink dangling fifo taken linked1 tri1 good
assert_files m good.vo2 taken taken.vo2 linked1 linked2 tri1 tri2 tri3 dir symlink dangling fifo
[ "$(cat taken.vo2)" = "keep me" ] || fail "existing output changed"
for f in taken linked1 tri1; do assert_same m $f; done
expect 0 "$VO" -t good.vo2

# -f compresses through links and replaces the existing output.  The other
# hard link keeps the data; the link itself goes, its target stays.
expect 0 "$VO" -f symlink taken linked1
assert_files m good.vo2 taken.vo2 symlink.vo2 linked1.vo2 linked2 tri1 tri2 tri3 dir dangling fifo
assert_same m linked2
expect 0 "$VO" -d linked1.vo2 symlink.vo2 taken.vo2
assert_same m linked1
assert_same m symlink
assert_same m taken
[ ! -L symlink ] || fail "decompressed symlink should be a regular file"
