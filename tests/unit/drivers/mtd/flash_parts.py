#!/usr/bin/env python3
"""Lists the fixed partitions of every flash node of a device-tree blob as
fdtget reads them: one line per partition, "<flash path> <name> <offset>
<size> <ro|rw>", in node order, offsets and sizes in hexadecimal."""
import subprocess
import sys

fdtget, blob, out = sys.argv[1:4]


def run(*args):
    r = subprocess.run([fdtget, *args], capture_output=True, text=True)
    return r.stdout.split() if r.returncode == 0 else None


def children(path):
    return run("-l", blob, path) or []


def props(path):
    return run("-p", blob, path) or []


def walk(path):
    yield path
    for c in children(path):
        yield from walk((path.rstrip("/") + "/" + c))


def cells(path, name, default):
    v = run("-t", "u", blob, path, name)
    return int(v[0]) if v else default


lines = []
for node in walk("/"):
    if "partitions" not in children(node):
        continue
    container = node.rstrip("/") + "/partitions"
    compat = run("-t", "s", blob, container, "compatible") or []
    if "fixed-partitions" not in compat:
        continue
    ac = cells(container, "#address-cells", 1)
    sc = cells(container, "#size-cells", 1)
    for child in children(container):
        path = container + "/" + child
        p = props(path)
        reg = [int(x, 16) for x in run("-t", "x", blob, path, "reg")]
        offset = 0
        for c in reg[:ac]:
            offset = (offset << 32) | c
        size = 0
        for c in reg[ac:ac + sc]:
            size = (size << 32) | c
        if "label" in p:
            name = " ".join(run("-t", "s", blob, path, "label"))
        else:
            name = child.split("@")[0]
        lines.append("%s %s %x %x %s" % (node, name, offset, size, "ro" if "read-only" in p else "rw"))

with open(out, "w") as f:
    f.write("".join(l + "\n" for l in lines))
