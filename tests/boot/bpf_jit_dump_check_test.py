#!/usr/bin/env python3
"""The JIT dump check of the boot harness (bpf-jit-dump-check) against the
console of a "bpf_jit_selftest" boot and copies of it with one fault each,
each checked for its verdict and the reason it gives.

    bpf_jit_dump_check_test.py BPF_JIT_DUMP_CHECK OBJDUMP
"""
import os
import subprocess
import sys
import tempfile

# The dumps of a boot of the reference board, as its console showed them.
CONSOLE = """\
[    0.295826] bpf_jit_selftest: dump of no frame
[    0.296436] Pass 1: shrink = 0, seen = 0x180000
[    0.296524] Pass 2: shrink = 0, seen = 0x180000
[    0.296612] flen=2 proglen=28 pass=3 image=c3124e07 from=swapper pid=1
[    0.297022] JIT code: 00000000: 60 00 00 00 7c 64 1b 78 38 60 00 00 39 80 00 01
[    0.297155] JIT code: 00000010: 39 60 00 00 7d 83 63 78 4e 80 00 20
[    0.297373] bpf_jit_selftest: dump of a one-byte stack
[    0.297584] Pass 1: shrink = 0, seen = 0x186000
[    0.297667] Pass 2: shrink = 0, seen = 0x186000
[    0.297747] flen=3 proglen=68 pass=3 image=b92c47c9 from=swapper pid=1
[    0.297866] JIT code: 00000000: 60 00 00 00 94 21 ff a0 7c 64 1b 78 38 60 00 00
[    0.297990] JIT code: 00000010: 92 21 00 24 92 41 00 28 3a 20 00 00 3a 41 00 20
[    0.298115] JIT code: 00000020: 38 00 00 07 98 12 ff ff 89 92 ff ff 39 60 00 00
[    0.298239] JIT code: 00000030: 7d 83 63 78 82 21 00 24 82 41 00 28 38 21 00 60
[    0.298363] JIT code: 00000040: 4e 80 00 20
[    0.298493] bpf_jit_selftest: dump of a helper call
[    0.298751] Pass 1: shrink = 0, seen = 0x3ff80600
[    0.298841] Pass 2: shrink = 0, seen = 0x3ff80600
[    0.298924] flen=7 proglen=132 pass=3 image=81b99e10 from=swapper pid=1
[    0.299043] JIT code: 00000000: 60 00 00 00 94 21 ff b0 7c 64 1b 78 38 60 00 00
[    0.299168] JIT code: 00000010: 7c 08 02 a6 92 a1 00 24 92 c1 00 28 90 01 00 54
[    0.299292] JIT code: 00000020: 38 80 00 01 38 60 00 00 38 c0 00 02 38 a0 00 00
[    0.299415] JIT code: 00000030: 39 00 00 03 38 e0 00 00 39 40 00 04 39 20 00 00
[    0.299539] JIT code: 00000040: 3a c0 00 09 3a a0 00 00 92 a1 00 08 92 c1 00 0c
[    0.299662] JIT code: 00000050: 3c 00 c0 25 60 00 8f 78 7c 09 03 a6 4e 80 04 21
[    0.299785] JIT code: 00000060: 7c 6b 1b 78 7c 8c 23 78 7d 83 63 78 82 a1 00 24
[    0.299908] JIT code: 00000070: 82 c1 00 28 80 01 00 54 38 21 00 50 7c 08 03 a6
[    0.300031] JIT code: 00000080: 4e 80 00 20
[    0.300169] bpf_jit_selftest: dump of a tail call
[    0.300405] Pass 1: shrink = 4, seen = 0x5f980000
[    0.300490] Pass 2: shrink = 4, seen = 0x5f980000
[    0.300572] flen=6 proglen=140 pass=3 image=00e1f4a9 from=swapper pid=1
[    0.300690] JIT code: 00000000: 38 80 00 00 94 21 ff b0 90 81 00 10 7c 64 1b 78
[    0.300816] JIT code: 00000010: 38 60 00 00 38 a0 00 00 3c c0 c1 35 60 c6 db 00
[    0.300940] JIT code: 00000020: 39 00 00 00 38 e0 00 00 80 06 00 14 7c 08 00 40
[    0.301065] JIT code: 00000030: 80 01 00 10 40 80 00 40 28 00 00 21 30 00 00 01
[    0.301189] JIT code: 00000040: 40 80 00 34 55 03 10 3a 7c 63 32 14 80 63 00 e0
[    0.301326] JIT code: 00000050: 28 03 00 00 41 82 00 20 80 63 00 24 30 63 00 04
[    0.301485] JIT code: 00000060: 7c 69 03 a6 7c 83 23 78 7c 04 03 78 38 21 00 50
[    0.301610] JIT code: 00000070: 4e 80 04 20 39 80 00 05 39 60 00 00 7d 83 63 78
[    0.301733] JIT code: 00000080: 38 21 00 50 4e 80 00 20 7f e0 00 08
[    0.301904] ok 12 - bpf_jit_selftest: at bpf_jit_enable 2 the compilations are dumped
"""

# (name, the console's change, expected exit status, a text the report must hold)
CASES = [
    ("the board's console", lambda c: c, 0, "4 dumps disassemble to their frames"),
    ("a frame of 112 bytes instead of 96",
     lambda c: c.replace("60 00 00 00 94 21 ff a0", "60 00 00 00 94 21 ff 90"), 1, "a one-byte stack"),
    ("a dump missing", lambda c: c.replace("dump of a helper call", "dump of nothing"), 1,
     "a helper call: dumped 0 times"),
    ("a pass line missing", lambda c: c.replace("[    0.296524] Pass 2: shrink = 0, seen = 0x180000\n", ""), 1,
     "no frame: pass lines [1]"),
    ("code in the bytes the passes left over", lambda c: c.replace("4e 80 00 20 7f e0 00 08", "4e 80 00 20 60 00 00 00"),
     1, "not trap fill"),
    ("a dump line lost", lambda c: "\n".join(l for l in c.split("\n") if "JIT code: 00000020: 38 00 00 07" not in l),
     1, "offset 00000030, expected 00000020"),
    ("the tail call's count not checked",
     lambda c: c.replace("28 00 00 21 30 00 00 01", "60 00 00 00 30 00 00 01"), 1, "a tail call"),
    ("the helper call's link register not saved",
     lambda c: c.replace("92 c1 00 28 90 01 00 54", "92 c1 00 28 60 00 00 00"), 1, "a helper call"),
]


def main():
    check, objdump = sys.argv[1:3]
    failed = 0
    for name, change, status, text in CASES:
        with tempfile.NamedTemporaryFile("w", suffix=".log", delete=False) as f:
            f.write(change(CONSOLE))
            path = f.name
        try:
            r = subprocess.run([check, path, objdump], capture_output=True, text=True)
        finally:
            os.unlink(path)
        out = r.stdout + r.stderr
        if r.returncode != status or text not in out:
            failed += 1
            print("FAIL %s: status %d (expected %d), report:\n%s" % (name, r.returncode, status, out))
        else:
            print("ok %s" % name)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
