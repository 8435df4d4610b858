#!/usr/bin/env python3
"""Derives the platform devices a board's bus probe creates from the source
form of its blob (dtc -I dtb -O dts): one line per device in creation
order, "<device name> <node path>".

The bus table is read from TABLE: one entry a line, "name=X", "type=X" or
"compatible=X" (an entry matches a node when each field it gives matches).
A node gets a device when it is available and is not an operating-points
table; its children are visited when it matches the table. The name is the
first translatable "reg" address met walking up from the node, in lower-case
hex, a dot and the node name without unit address, preceded by the names of
the levels below it joined with ':'.

Usage: bus_probe_names.py DTC BLOB TABLE OUTPUT
"""
import re
import subprocess
import sys


class Node:
    def __init__(self, name, parent):
        self.name = name
        self.parent = parent
        self.props = {}
        self.children = []

    def path(self):
        if self.parent is None:
            return "/"
        up = self.parent.path()
        return (up if up != "/" else "") + "/" + self.name

    def cells(self, prop):
        v = self.props.get(prop)
        return v if isinstance(v, list) else None

    def strings(self, prop):
        v = self.props.get(prop)
        return v if isinstance(v, tuple) else ()


TOKEN = re.compile(r'\s*(?:(/dts-v1/;)|(\{)|(\};)|("(?:[^"\\]|\\.)*")|(<[^>]*>)|(\[[^\]]*\])|(=)|(,)|(;)|([^\s{};=,<>"\[\]]+))')


def parse(text):
    text = re.sub(r"//[^\n]*", "", text)
    pos, stack, root, pending = 0, [], None, []
    while True:
        m = TOKEN.match(text, pos)
        if not m or m.end() == pos:
            break
        pos = m.end()
        dtsv1, lbrace, rbrace, string, cells, bytes_, eq, comma, semi, word = m.groups()
        if dtsv1:
            continue
        if word is not None:
            pending.append(("word", word))
        elif lbrace:
            name = pending[-1][1] if pending else ""
            node = Node("" if name == "/" else name, stack[-1] if stack else None)
            if stack:
                stack[-1].children.append(node)
            else:
                root = node
            stack.append(node)
            pending = []
        elif rbrace:
            stack.pop()
            pending = []
        elif eq or comma or string or cells or bytes_:
            if string:
                pending.append(("str", bytes(string[1:-1], "utf-8").decode("unicode_escape")))
            elif cells:
                pending.append(("cells", [int(c, 0) for c in cells[1:-1].split()]))
            elif bytes_:
                pending.append(("bytes", bytes_))
        elif semi:
            name = pending[0][1]
            values = pending[1:]
            if values and all(k == "str" for k, _ in values):
                stack[-1].props[name] = tuple(v for _, v in values)
            elif values and values[0][0] == "cells":
                stack[-1].props[name] = [c for k, v in values if k == "cells" for c in v]
            else:
                stack[-1].props[name] = True
            pending = []
    return root


def base_name(node):
    return node.name.split("@")[0]


def match(table, node):
    for entry in table:
        ok = True
        for field, want in entry:
            if field == "name" and base_name(node) != want:
                ok = False
            if field == "type" and node.strings("device_type")[:1] != (want,):
                ok = False
            if field == "compatible" and want not in node.strings("compatible"):
                ok = False
        if ok:
            return True
    return False


def n_cells(node, prop):
    while node is not None:
        v = node.cells(prop)
        if v:
            return v[0]
        node = node.parent
    return 1


def number(cells):
    n = 0
    for c in cells:
        n = (n << 32) | c
    return n


def translate(node):
    """The CPU address of node's first "reg" entry, or None."""
    reg = node.cells("reg")
    parent = node.parent
    if reg is None or parent is None:
        return None
    na = n_cells(parent, "#address-cells")
    if len(reg) < na:
        return None
    addr = number(reg[:na])
    bus = parent
    while bus.parent is not None:
        if bus.strings("device_type")[:1] == ("pci",):
            raise SystemExit("PCI children are not translated by this script")
        ranges = bus.props.get("ranges")
        if ranges is None:
            return None
        ca = n_cells(bus, "#address-cells")
        pa = n_cells(bus.parent, "#address-cells")
        cs = n_cells(bus, "#size-cells")
        if ranges is not True:
            step = ca + pa + cs
            for i in range(0, len(ranges) - step + 1, step):
                child = number(ranges[i:i + ca])
                par = number(ranges[i + ca:i + ca + pa])
                size = number(ranges[i + ca + pa:i + step])
                if child <= addr < child + size:
                    addr = addr - child + par
                    break
            else:
                return None
        bus = bus.parent
    return addr


def bus_id(node):
    name = None
    while node.parent is not None:
        addr = translate(node)
        if addr is not None:
            mask = node.cells("mask")
            if mask:
                bit = (mask[0] & -mask[0]).bit_length() - 1
                own = "%x.%x.%s" % (addr, bit, base_name(node))
            else:
                own = "%x.%s" % (addr, base_name(node))
            return own + (":" + name if name else "")
        last = node.name.split("/")[-1]
        name = last + (":" + name if name else "")
        node = node.parent
    return name


def available(node):
    status = node.strings("status")
    return not status or status[0] in ("okay", "ok")


def create(node, table, out):
    if "operating-points-v2" in node.strings("compatible"):
        return
    if not available(node):
        return
    out.append("%s %s" % (bus_id(node), node.path()))
    if not match(table, node):
        return
    for child in node.children:
        create(child, table, out)


def main(argv):
    if len(argv) != 5:
        sys.stderr.write(__doc__)
        return 2
    dtc, blob, table_file, output = argv[1:]
    text = subprocess.run([dtc, "-q", "-I", "dtb", "-O", "dts", blob], check=True, capture_output=True,
                          text=True).stdout
    root = parse(text)
    table = []
    for line in open(table_file):
        line = line.strip()
        if line and not line.startswith("#"):
            table.append([tuple(f.split("=", 1)) for f in line.split()])
    out = []
    if match(table, root):
        create(root, table, out)
    else:
        for child in root.children:
            if match(table, child):
                create(child, table, out)
    with open(output, "w") as f:
        f.write("".join(line + "\n" for line in out))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
