#!/usr/bin/python3
"""Builds the QE microcode images of the tests: a header, microcode records,
their code and the CRC-32 (reflected, initial value 0, no final inversion)
of everything before it."""
import struct
import sys

import crcmod

crc32 = crcmod.mkCrcFun(0x104C11DB7, initCrc=0, rev=True, xorOut=0)


def record(ident, traps=(), eccr=0, iram=0, words=0, offset=0, version=(0, 0, 0)):
    t = list(traps) + [0] * (16 - len(traps))
    return (ident.encode().ljust(32, b'\0') + struct.pack('>16I', *t) +
            struct.pack('>IIII', eccr, iram, words, offset) + bytes(version) + b'\0' + b'\0' * 4)


def image(records, code, ident='test microcode', split=0, model=0, major=0, minor=0, length=None,
          magic=b'QEF', layout=1, count=None):
    body = (ident.encode().ljust(62, b'\0')[:62] + bytes([split, len(records) if count is None else count]) +
            struct.pack('>HBB', model, major, minor) + b'\0' * 4 + struct.pack('>Q', 0x0102030405060708) +
            struct.pack('>8I', *range(0x100, 0x108)) + b'\0' * 4)
    covered_len = 4 + 3 + 1 + len(body) + sum(len(r) for r in records) + len(code)
    hdr = struct.pack('>I', covered_len + 4 if length is None else length) + magic + bytes([layout])
    covered = hdr + body + b''.join(records) + code
    return covered + struct.pack('>I', crc32(covered))


def words(*w):
    return struct.pack('>%dI' % len(w), *w)


def main(out):
    first = 124 + 120 * 2
    code_a = words(0xdeadbeef, 0x01234567, 0x89abcdef, 0x00000001, 0xfedcba98)
    images = {
        # Two engines sharing one piece of code; the SoC model and versions given.
        'shared.bin': image([record('ucode-a', traps=[0x100, 0, 0, 0x2040], eccr=0x12345678, iram=0x40,
                                    words=5, offset=first, version=(1, 2, 3)),
                             record('ucode-b', traps=[0, 0x300], eccr=0x9abcdef0)],
                            code_a, ident='P1021 Ethernet microcode', model=1021, major=1, minor=0),
        # One engine, split instruction RAM, no model or version.
        'split.bin': image([record('solo', iram=0x100, words=3, offset=124 + 120)],
                           words(0x11111111, 0x22222222, 0x33333333), split=1),
        # Code offset inside the header: a valid CRC, the code range wrong.
        'code_in_header.bin': image([record('bad', words=2, offset=8)], words(1, 2)),
        # Code reaching into the CRC.
        'code_past_end.bin': image([record('bad', words=2, offset=124 + 120 + 4)], words(1, 2)),
        # A code length whose size in bytes wraps to 4 in 32 bits, with the
        # length field 32-bit arithmetic would accept.
        'wrapping_length.bin': image([record('wrap', words=0x40000001, offset=124 + 120)], words(7),
                                     length=124 + 120 + 4 + 4),
        # Identifier without a terminating NUL.
        'long_id.bin': image([record('id', words=1, offset=124 + 120)], words(5), ident='X' * 62),
    }
    for name, data in images.items():
        with open(f'{out}/{name}', 'wb') as f:
            f.write(data)


if __name__ == '__main__':
    main(sys.argv[1])
