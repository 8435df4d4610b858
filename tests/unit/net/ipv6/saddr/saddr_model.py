#!/usr/bin/env python3
"""Random source-selection cases and the address each must choose.

Each case is written as lines:
  case <destination> <outgoing device 0..3 (0: none)> <preference bits>
  dev <n> <use_tempaddr> <use_oif_addrs_only>
  addr <n> <address> <prefix length> <flags>
  expect <address or "none">
  end
The model follows default address selection (RFC 6724 section 5, rules 1,
2, 3, 5, 6, 7 and 8, with the ORCHID rule before rule 8) over the default
policy table; the devices are walked in order, each device's addresses in
list order, and the first of equal candidates stays chosen.
"""
import ipaddress
import random
import sys

TENTATIVE, OPTIMISTIC, DEPRECATED, TEMPORARY = 0x40, 0x04, 0x20, 0x01
PREFER_TMP, PREFER_PUBLIC = 1, 2

MAPPED, COMPAT, LOOPBACK, MULTICAST, LINKLOCAL, SITELOCAL, UNICAST = 0x1000, 0x80, 0x10, 0x2, 0x20, 0x40, 0x1


def addr_type(a):
    """(type bits, scope) of an address."""
    n = int(ipaddress.IPv6Address(a))
    if n == 0:
        return 0, -1
    if n == 1:
        return LOOPBACK | UNICAST, 2
    if n >> 32 == 0xFFFF:
        return MAPPED, 14
    if n >> 32 == 0:
        return COMPAT | UNICAST, 14
    top = n >> 120
    if top == 0xFF:
        s = (n >> 112) & 0xF
        bits = {1: LOOPBACK, 2: LINKLOCAL, 5: SITELOCAL}.get(s, 0)
        return MULTICAST | bits, s
    if n >> 118 == 0x3FA:
        return LINKLOCAL | UNICAST, 2
    if n >> 118 == 0x3FB:
        return SITELOCAL | UNICAST, 5
    return UNICAST, 14


def in_prefix(a, net):
    return ipaddress.IPv6Address(a) in ipaddress.IPv6Network(net)


# (prefix, label, type restriction), longest prefix first.
POLICY = [
    ("::1/128", 0, LOOPBACK),
    ("::ffff:0:0/96", 4, MAPPED),
    ("::/96", 3, 0),
    ("2001::/32", 6, 0),
    ("2001:10::/28", 7, 0),
    ("3ffe::/16", 12, 0),
    ("2002::/16", 2, 0),
    ("fec0::/10", 11, 0),
    ("fc00::/7", 5, 0),
    ("::/0", 1, 0),
]


def label(a):
    t = addr_type(a)[0] & 0x1090
    for net, lbl, restrict in POLICY:
        if restrict and restrict != t:
            continue
        if in_prefix(a, net):
            return lbl
    return 0xFFFFFFFF


def common_bits(a, b):
    x = int(ipaddress.IPv6Address(a)) ^ int(ipaddress.IPv6Address(b))
    return 128 - x.bit_length()


def choose(dst, oif, prefs, devs, addrs):
    dtype, dscope = addr_type(dst)
    dlabel = label(dst)
    orchid = lambda a: in_prefix(a, "2001:10::/28")

    def key(dev, a, plen, flags):
        t, s = addr_type(a)
        want_tmp = bool(prefs & PREFER_TMP) if prefs & (PREFER_TMP | PREFER_PUBLIC) else dev["tmp"] >= 2
        return [
            1,
            int(a == dst),
            -s if s >= dscope else s - 128,
            int(bool(t & 0x1090) or not flags & (DEPRECATED | OPTIMISTIC)),
            int(oif == 0 or oif == dev["n"]),
            int(label(a) == dlabel),
            int(bool(flags & TEMPORARY) == want_tmp),
            int(orchid(a) == orchid(dst)),
            min(common_bits(a, dst), plen),
        ]

    if oif and (dtype & MULTICAST or dscope <= 2 or devs[oif - 1]["oifonly"]):
        order = [devs[oif - 1]]
    else:
        order = devs
    best, best_key = None, None
    for dev in order:
        for (n, a, plen, flags) in addrs:
            if n != dev["n"]:
                continue
            if flags & TENTATIVE and not flags & OPTIMISTIC:
                continue
            t, _ = addr_type(a)
            if t == 0 or t & MULTICAST:
                continue
            k = key(dev, a, plen, flags)
            if best_key is None or k > best_key:
                best, best_key = a, k
    return best


POOL = [
    ("fe80::{h}", 64), ("2001:db8:a::{h}", 64), ("2001:db8:b::{h}", 48), ("2001:db8:a:1::{h}", 64),
    ("2002:c000:201::{h}", 48), ("fc00:1::{h}", 64), ("fec0::{h}", 64), ("2001:10::{h}", 28),
    ("3ffe:1::{h}", 64), ("::ffff:192.0.2.{d}", 96), ("::1", 128), ("ff02::{h}", 64), ("2001:db8:a::1", 64),
]
DESTS = [
    "2001:db8:a::1", "2001:db8:a::99", "2001:db8:b:1::7", "2001:db8:c::1", "fe80::99", "fe80::1", "ff02::1",
    "ff05::2", "ff0e::1", "2002:c000:201::5", "2002::1", "fc00:2::1", "fec0::5", "2001:10::5", "3ffe:2::1",
    "::ffff:192.0.2.9", "::1", "::", "2001:db8:a::5",
]


def gen(rng):
    ndev = rng.randint(1, 3)
    devs = [{"n": i + 1, "tmp": rng.choice([0, 0, 1, 2]), "oifonly": int(rng.random() < 0.15)} for i in range(ndev)]
    addrs = []
    for _ in range(rng.randint(1, 7)):
        fmt, plen = rng.choice(POOL)
        a = str(ipaddress.IPv6Address(fmt.format(h="%x" % rng.randint(1, 0x30), d=rng.randint(1, 30))))
        flags = 0
        for f, p in ((TENTATIVE, 0.12), (OPTIMISTIC, 0.12), (DEPRECATED, 0.2), (TEMPORARY, 0.2)):
            if rng.random() < p:
                flags |= f
        addrs.append((rng.randint(1, ndev), a, plen, flags))
    dst = rng.choice(DESTS)
    oif = rng.choice([0, 0] + list(range(1, ndev + 1)))
    prefs = rng.choice([0, 0, PREFER_TMP, PREFER_PUBLIC, PREFER_TMP | PREFER_PUBLIC])
    return dst, oif, prefs, devs, addrs


def main():
    seed, count = int(sys.argv[1]), int(sys.argv[2])
    rng = random.Random(seed)
    out = []
    for _ in range(count):
        dst, oif, prefs, devs, addrs = gen(rng)
        out.append("case %s %d %d" % (dst, oif, prefs))
        for d in devs:
            out.append("dev %d %d %d" % (d["n"], d["tmp"], d["oifonly"]))
        for (n, a, plen, flags) in addrs:
            out.append("addr %d %s %d %d" % (n, a, plen, flags))
        best = choose(dst, oif, prefs, devs, addrs)
        out.append("expect %s" % (best or "none"))
        out.append("end")
    print("\n".join(out))


if __name__ == "__main__":
    main()
