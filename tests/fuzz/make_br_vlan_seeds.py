#!/usr/bin/python3
"""Seeds of the VLAN bridge target: the bridge tests' scapy frames, each
with an 802.1Q tag added by scapy, behind VLAN database records that add
VLANs 10-20 to port 1 and 10 to port 2 (netlink headers and the 4-byte
VLAN records in the order of the processor the target runs on); and a
seed of multicast database requests (a (*, G) exclude group with a source
list, a plain group and its deletion) and bridge-family set-link messages
(a port cost and a VLAN range) for the interface indexes the bridge and
its ports may have."""
import os
import struct
import sys

from scapy.layers.l2 import Dot1Q, Ether

frames_file, out = sys.argv[1], sys.argv[2]
os.makedirs(out, exist_ok=True)


def attr(t, payload):
    a = struct.pack("=HH", 4 + len(payload), t) + payload
    return a + b"\0" * (-len(a) % 4)


def entry(flags, vid, end=None):
    body = attr(1, struct.pack("=HH", flags, vid))
    if end is not None:
        body += attr(2, struct.pack("=H", end))
    return attr(1 | 0x8000, body)


def record(ctl, data):
    return bytes([ctl, len(data)]) + data


db = record(0x80 | (1 << 1), entry(0x4, 10, 20)) + record(0x80 | (2 << 1), entry(0, 10))
for line in open(frames_file):
    name, hexbytes = line.split()
    raw = bytes.fromhex(hexbytes)
    if len(raw) > 240:
        continue
    f = Ether(raw)
    tagged = bytes(Ether(dst=f.dst, src=f.src) / Dot1Q(vlan=10) / f.payload) if f.haslayer(Ether) else raw
    for i, fr in enumerate((raw, tagged[:255])):
        with open(os.path.join(out, "%s.%d" % (name, i)), "wb") as seed:
            seed.write(db + record(i, fr) + record(0x40, fr))


def mdb_entry(ifindex, group):
    return struct.pack("=IBBH", ifindex, 0, 0, 0) + bytes(group) + b"\0" * 12 + struct.pack(">H", 0x0800) + b"\0\0"


requests = b""
for ifindex in range(2, 9):
    e = attr(1, mdb_entry(ifindex, [239, 1, 1, 1]))
    sources = attr(2 | 0x8000, attr(1 | 0x8000, attr(1, bytes([10, 0, 0, 1]))))
    requests += record(0x88, e + attr(2 | 0x8000, attr(3, b"\0") + sources))
    requests += record(0x88, attr(1, mdb_entry(ifindex, [239, 1, 1, 2])))
    requests += record(0x89, attr(1, mdb_entry(ifindex, [239, 1, 1, 2])))
requests += record(0x92, attr(12 | 0x8000, attr(3, struct.pack("=I", 100))) +
                   attr(26, attr(2, struct.pack("=HH", 0x8, 30)) + attr(2, struct.pack("=HH", 0x10, 40))))
with open(os.path.join(out, "mdb_setlink"), "wb") as seed:
    seed.write(requests)
