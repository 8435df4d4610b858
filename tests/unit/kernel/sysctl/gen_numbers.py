#!/usr/bin/env python3
"""Random texts written to the numeric sysctl handlers, with the outcome the
number syntax gives for each: an int vector of three elements, an unsigned
long vector of two and a single unsigned int.

Output, one case per line, fields separated by spaces:
  <text as hex> <int ret> <int consumed> <i0>,<i1>,<i2>
      <ulong ret> <ulong consumed> <u0>,<u1> <uint ret> <uint value>
"""
import random
import sys

EINVAL = -22
SPACE = set([9, 10, 11, 12, 13, 32, 160])
SEPARATORS = set(b' \t\n')
INT_START = [7, 8, 9]
ULONG_START = [5, 6]
UINT_START = 42
MAX_LOOK = 21


def digit(c, base):
    if 48 <= c <= 57:
        v = c - 48
    elif 97 <= c <= 102:
        v = c - 87
    elif 65 <= c <= 70:
        v = c - 55
    else:
        return None
    return v if v < base else None


def get_number(buf, i, end):
    """-> (err, value, negative, next index)"""
    size = end - i
    if size == 0:
        return EINVAL, 0, False, i
    look = buf[i:i + min(size, MAX_LOOK)]
    p = 0
    neg = False
    if look[0] == ord('-') and size > 1:
        neg = True
        p = 1
    if p >= len(look) or not (48 <= look[p] <= 57):
        return EINVAL, 0, False, i
    base = 10
    if look[p] == ord('0'):
        base = 8
        if p + 2 < len(look) and look[p + 1] in b'xX' and digit(look[p + 2], 16) is not None:
            base = 16
            p += 2
    value = 0
    while p < len(look) and digit(look[p], base) is not None:
        value = value * base + digit(look[p], base)
        p += 1
    if value > 0xffffffff:
        return EINVAL, 0, False, i
    if p == MAX_LOOK:
        return EINVAL, 0, False, i
    if p < size and buf[i + p] not in SEPARATORS:
        return EINVAL, 0, False, i
    return 0, value, neg, i + p


def skip_spaces(buf, i, end):
    while i < end and buf[i] in SPACE:
        i += 1
    return i


def vector(buf, start, signed):
    vals = list(start)
    end = min(len(buf), 4095)
    i = 0
    err = 0
    stored = 0
    while i < end and stored < len(vals):
        i = skip_spaces(buf, i, end)
        if i == end:
            break
        err, v, neg, i = get_number(buf, i, end)
        if err:
            break
        # A number that parsed is used up even when its value is refused.
        if signed:
            if (neg and v > 2**31) or (not neg and v > 2**31 - 1):
                err = EINVAL
                break
            v = -v if neg else v
        elif neg:
            err = EINVAL
            break
        vals[stored] = v
        stored += 1
    if not err and i < end:
        i = skip_spaces(buf, i, end)
    if stored == 0:
        return (err or EINVAL), len(buf), list(start)
    return err, len(buf) - (end - i), vals


def single(buf):
    end = min(len(buf), 4095)
    i = skip_spaces(buf, 0, end)
    if i == end:
        return EINVAL, UINT_START
    err, v, neg, _ = get_number(buf, i, end)
    if err or neg:
        return EINVAL, UINT_START
    return 0, v


# Numbers every handler of its sign takes, and texts at or past the edges.
GOOD = ['0', '1', '7', '9', '10', '42', '077', '0x1f', '0XfF', '-0', '-5', '2147483647',
        '-2147483648', '4294967295', '0xffffffff', '00000000000000000001']
EDGES = ['08', '0x', '0xg', 'ff', '-', '+1', '2147483648', '-2147483649', '4294967296',
         '0x100000000', '000000000000000000001', '-0000000000000000001',
         '12345678901234567890123', '3a', '1,2']
GOOD_SEPARATORS = [' ', ' ', '\t', '\n', '  ', '\x0b', '\xa0', ' \n']
BAD_SEPARATORS = ['', ',', '\x00', 'x']


def random_text(rng):
    parts = [rng.choice(['', '', ' ', '\n', '\xa0'])]
    for _ in range(rng.randint(1, 4)):
        parts.append(rng.choice(GOOD if rng.random() < 0.85 else EDGES))
        parts.append(rng.choice(GOOD_SEPARATORS if rng.random() < 0.9 else BAD_SEPARATORS))
    return ''.join(parts)


def main():
    seed = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    rng = random.Random(seed)
    for _ in range(count):
        buf = random_text(rng).encode('latin-1')
        iret, icons, ivals = vector(buf, INT_START, True)
        uret, ucons, uvals = vector(buf, ULONG_START, False)
        sret, sval = single(buf)
        print(buf.hex() or '-', iret, icons, ','.join(map(str, ivals)),
              uret, ucons, ','.join(map(str, uvals)), sret, sval)


main()
