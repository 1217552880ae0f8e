# Started with standard input, output or error closed, the program neither
# lets a file it opens take their place (where messages would land in it)
# nor pretends that reading or writing a closed one worked.
. "$CLI_DIR/lib.sh"
corpus alice29.txt a
"$VO" -ck a > a.z
{ cat a.z; echo garbage; } > g.vo2
expect 0 "$VO" -d g.vo2 <&- 2>&-
assert_same a g
expect 0 "$VO" -v a <&- 2>&-
expect 0 "$VO" -t a.vo2
expect 1 "$VO" -c g >&-
expect 1 "$VO" -d <&- > out
assert_empty out
