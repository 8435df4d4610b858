#!/usr/bin/env python3
"""The whole-stretch count of tools/trace-insns (--profile) against a QEMU
log written here: instructions, entries and callers per function, the image
run at its physical address, marks, buckets, the count by initcall, and lines
that are no trace.

    trace_insns_test.py TRACE_INSNS
"""
import contextlib
import importlib.machinery
import io
import os
import sys
import tempfile
import types

KERNELBASE = 0xC0000000
# A symbol table: start_kernel, helper and leaf, each 0x100 bytes.
ADDRS = [KERNELBASE + 0x1000, KERNELBASE + 0x1100, KERNELBASE + 0x1200]
NAMES = ["start_kernel", "helper", "leaf"]


def trace(pc):
    return "Trace 0: 0x7f0000001000 [00000000/%08x/00000000/ff020000] \n" % pc


def load(path):
    module = types.ModuleType("trace_insns")
    module.__file__ = path
    importlib.machinery.SourceFileLoader("trace_insns", path).exec_module(module)
    return module


def run(module, pcs, bucket=1000, marks=(), extra="", initcalls=None, runner=None):
    prof = module.Profile(ADDRS, NAMES, bucket, list(marks), initcalls, runner)
    with tempfile.NamedTemporaryFile("w", delete=False) as f:
        f.write("IN: start_kernel\n" + extra)
        for pc in pcs:
            f.write(trace(pc))
        f.write("some other log line\n")
    try:
        prof.read(f.name)
    finally:
        os.unlink(f.name)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        prof.report(10)
    return prof, out.getvalue()


def main():
    module = load(sys.argv[1])
    failures = []
    checks = [0]

    def check(what, cond):
        checks[0] += 1
        if not cond:
            failures.append(what)

    sk, helper, leaf = ADDRS
    # start_kernel calls helper twice; helper calls leaf once each time;
    # the first two instructions run at the image's physical address.
    pcs = [sk - KERNELBASE, sk + 4 - KERNELBASE, sk + 8,
           helper, helper + 4, leaf, leaf + 4, helper + 8,
           sk + 12,
           helper, leaf, helper + 4,
           sk + 16]
    prof, out = run(module, pcs, bucket=4, marks=[helper, leaf + 4])
    check("total", prof.total == len(pcs))
    check("instructions per function",
          prof.counts == {"start_kernel": 5, "helper": 5, "leaf": 3})
    check("runs count entries at the first instruction only",
          prof.runs == {"start_kernel": 1, "helper": 2, "leaf": 2})
    check("first instruction of each", prof.first == {"start_kernel": 0, "helper": 3, "leaf": 5})
    check("callers", prof.pairs == {(None, "start_kernel"): 5, ("start_kernel", "helper"): 5,
                                    ("helper", "leaf"): 3})
    check("marks", prof.marks == {helper: [3, 9], leaf + 4: [6]})
    check("buckets of 4", [sum(b.values()) for b in prof.buckets] == [4, 4, 4, 1])
    check("the first bucket", prof.buckets[0] == {"start_kernel": 3, "helper": 1})
    check("the report's total line", out.startswith("13 instructions (0.000 ms of guest time)"))
    check("the report names the callers", "helper  [start_kernel: 5]" in out)
    check("the report's marks", "mark 0x%08x (helper): 2 runs, at 3 9" % helper in out)

    # By initcall: start_kernel stands for the runner, helper is the
    # initcall; what helper calls counts for it, until the runner runs.
    prof, out = run(module, pcs, initcalls={helper: "helper"}, runner=(sk, sk + 0x100))
    check("instructions by initcall", prof.per_initcall == {"helper": {"helper": 5, "leaf": 3}})
    check("the report's initcall lines", "initcalls: 1 ran, 8 instructions" in out and
          "initcall helper  [most: helper 5]" in out)

    # An address below the symbols and outside the image's physical
    # range is shown as itself.
    prof, _ = run(module, [0x10000000, sk], extra="Trace garbled line without a bracket\n")
    check("unknown addresses", prof.counts == {"0x10000000": 1, "start_kernel": 1})

    # The board's flash chip: without --pflash a fresh erased 8 MiB image,
    # as run-qemu gives every boot; with it, the image given.
    args = types.SimpleNamespace(dtb="board.dtb", image="kestrum", port=1234, initramfs=None, initramfs_addr=None,
                                 pflash=None)
    cmd = module.qemu_command(args)
    drives = [d for a, d in zip(cmd, cmd[1:]) if a == "-drive"]
    check("one flash chip without --pflash", len(drives) == 1 and drives[0].startswith("if=pflash,file=")
          and drives[0].endswith(",format=raw"))
    if len(drives) == 1:
        path = drives[0][len("if=pflash,file="):-len(",format=raw")]
        with open(path, "rb") as f:
            data = f.read()
        check("an erased 8 MiB chip", len(data) == 8 << 20 and data.count(b"\xff") == len(data))
    args.pflash = "saved.flash"
    cmd = module.qemu_command(args)
    check("the image given with --pflash",
          [d for a, d in zip(cmd, cmd[1:]) if a == "-drive"] == ["if=pflash,file=saved.flash,format=raw"])

    for f in failures:
        print("FAIL: " + f)
    print("%d of %d checks failed" % (len(failures), checks[0]) if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
