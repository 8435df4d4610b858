# The shell's language on the board: run by dash (built for the board) under
# user-mode emulation, with builtins only, reporting in TAP.
n=0
check() {
  n=$((n + 1))
  if [ "$2" = "$3" ]; then
    echo "ok $n - $1"
  else
    echo "not ok $n - $1"
    echo "# got '$2', expected '$3'"
  fi
}

echo "1..10"
check "arithmetic expansion" "$((6 * 7 - 1 + 10 % 4 + (1 << 4)))" "59"
check "command substitution (a forked subshell)" "$(echo inner)" "inner"
check "nested substitution" "$(echo "$(echo a)b")" "ab"
f() { return 3; }
f
check "a function's return status" "$?" "3"
case "board-1" in b*-[0-9]) m=yes ;; *) m=no ;; esac
check "case patterns" "$m" "yes"
s=""
for i in 1 2 3; do s="$s$i"; done
check "for loops" "$s" "123"
check "a pipe into a subshell" "$(printf 'x\ny\n' | while read -r l; do printf '%s.' "$l"; done)" "x.y."
read -r v <<END
here $s
END
check "here-documents" "$v" "here 123"
(exit 7)
check "a subshell's exit status" "$?" "7"
x=abcdef
check "parameter expansion" "${x#ab}${x%ef}${#x}" "cdefabcd6"
