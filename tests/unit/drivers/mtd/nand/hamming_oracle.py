#!/usr/bin/python3
"""The 3-byte Hamming code of one 256- or 512-byte step, computed straight
from its definition: line parities over the bytes whose index has an address
bit clear or set, column parities over the XOR of all bytes, each parity
inverted (1 for an even number of ones).

Input: one request per line, "<step size> <sm order 0|1> <data hex>".
Output: one line per request, the 3 code bytes in hex."""
import sys


def inv_parity(v):
    return 0 if bin(v).count("1") % 2 else 1


def code(step, data, sm_order):
    n = 256 if step == 256 else 512
    addr_bits = 8 if n == 256 else 9
    rp = [0] * 18
    for k in range(addr_bits):
        low = high = 0
        for i in range(n):
            if i & (1 << k):
                high ^= data[i]
            else:
                low ^= data[i]
        rp[2 * k] = inv_parity(low)
        rp[2 * k + 1] = inv_parity(high)
    x = 0
    for b in data[:n]:
        x ^= b
    cp = [inv_parity(x & m) for m in (0x55, 0xAA, 0x33, 0xCC, 0x0F, 0xF0)]
    lo = sum(rp[j] << j for j in range(8))
    hi = sum(rp[8 + j] << j for j in range(8))
    col = cp[5] << 7 | cp[4] << 6 | cp[3] << 5 | cp[2] << 4 | cp[1] << 3 | cp[0] << 2
    col |= 0x03 if n == 256 else (rp[17] << 1 | rp[16])
    return bytes([lo, hi, col]) if sm_order else bytes([hi, lo, col])


def main():
    with open(sys.argv[1]) as f:
        for line in f:
            step, sm, hexdata = line.split()
            print(code(int(step), bytes.fromhex(hexdata), sm == "1").hex())


if __name__ == "__main__":
    main()
