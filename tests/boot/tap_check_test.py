#!/usr/bin/env python3
"""The TAP reader of the boot harness against passing, failing, truncated and
garbled streams, each checked for its verdict and the reason it gives.

    tap_check_test.py TAP_CHECK
"""
import subprocess
import sys

KERNEL = "[    0.040580] Freeing unused kernel image (initmem) memory: 164K\n"

# (name, stream, expected exit status, a text the report must hold)
CASES = [
    ("plan first, all passing", "1..3\nok 1 - a\nok 2 - b\nok 3 - c\n", 0, None),
    ("plan last", "ok 1 - a\nok 2\n1..2\n", 0, None),
    ("kernel lines, time stamps and carriage returns around the stream",
     KERNEL + "[    1.000000] 1..2\r\n" + KERNEL + "[    1.000100] ok 1 - a\r\nok 2 - b # SKIP no device\r\n"
     + KERNEL, 0, None),
    ("diagnostics and a version line", "TAP version 13\n1..1\n# starting\nok 1 - a\n", 0, None),
    ("skipped as a whole", "1..0 # SKIP nothing to test\n", 0, None),
    ("numbers left out", "1..2\nok - a\nok\n", 0, None),
    ("a failing check", "1..3\nok 1 - a\nnot ok 2 - b\nok 3 - c\n", 1, "failed: line 3: not ok 2 - b"),
    ("a failing check marked TODO", "1..1\nnot ok 1 - a # TODO later\n", 1, "failed"),
    ("a time-out reported by the program", "1..2\nok 1 - a\nnot ok 2 - time-out after 5 s\nBail out! time-out\n",
     1, "bailed out"),
    ("no plan", "ok 1 - a\nok 2 - b\n", 1, "no plan"),
    ("no TAP at all", KERNEL, 1, "no plan"),
    ("empty", "", 1, "no plan"),
    ("truncated: plan not reached", "1..4\nok 1 - a\nok 2 - b\n", 1, "plan not reached: 2 of 4"),
    ("truncated in the middle of a line", "1..2\nok 1 - a\nno", 1, "plan not reached"),
    ("plan overrun", "1..1\nok 1 - a\nok 2 - b\n", 1, "plan overrun"),
    ("two plans", "1..1\nok 1 - a\n1..1\n", 1, "a second plan"),
    ("a plan between checks", "ok 1 - a\n1..2\nok 2 - b\n", 1, "a check after the closing plan"),
    ("a number out of sequence", "1..3\nok 1 - a\nok 3 - c\nok 3 - d\n", 1, "check 3 out of sequence (expected 2)"),
    ("a repeated number", "1..2\nok 1 - a\nok 1 - a\n", 1, "out of sequence"),
    ("garbled: number run into the text", "1..1\nok 1x - a\n", 1, "garbled check"),
    ("garbled: no space after ok", "1..1\nok1 - a\n", 1, "garbled check"),
    ("garbled: two spaces in not ok", "1..1\nnot  ok 1 - a\n", 1, "garbled check"),
    ("garbled plan", "1..x\nok 1 - a\n", 1, "garbled plan"),
    ("garbled plan start", "2..3\nok 1 - a\n", 1, "garbled plan"),
]


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    failed = 0
    for name, stream, want_status, want_text in CASES:
        r = subprocess.run([argv[1], "-"], input=stream.encode(), capture_output=True)
        report = r.stderr.decode()
        bad = r.returncode != want_status or (want_text is not None and want_text not in report) \
            or (want_status == 0 and report)
        print("%s - %s" % ("not ok" if bad else "ok", name))
        if bad:
            failed += 1
            print("#   exit status %d (expected %d); report:" % (r.returncode, want_status))
            for line in report.splitlines():
                print("#   " + line)
            if want_text is not None:
                print("#   expected the report to hold: " + want_text)
    print("1..%d" % len(CASES))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
