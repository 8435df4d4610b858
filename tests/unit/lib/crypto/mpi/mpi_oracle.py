#!/usr/bin/env python3
"""Reference answers for the multi-precision integer tests, from Python's
integers. Reads requests from the file named on the command line, one per
line: an operation name and its operands as Python integer literals. Prints
one line per request: the result in hexadecimal ("-0x..." for negative
numbers), two results separated by a space for tdiv_qr, or "none" where no
result exists (an inverse of a number that is not coprime).

  add a b, sub a b, mul a b   -> a + b, a - b, a * b
  sub_ui a v                  -> a - v
  tdiv_qr a b                 -> quotient rounded towards zero, remainder
                                 with the sign of a
  fdiv_r a b                  -> remainder with the sign of b
  addm a b m                  -> (a + b) floor-reduced by m
  mulm a b m                  -> a * b truncate-reduced by m
  powm b e m                  -> b^e mod m for m > 0 (0..m-1)
  invm a n                    -> a^-1 mod n (0..n-1), or none
"""
import sys


def tdiv(a, b):
    q = abs(a) // abs(b)
    if (a < 0) != (b < 0):
        q = -q
    return q, a - q * b


def h(x):
    return hex(x)


def main():
    out = []
    with open(sys.argv[1]) as f:
        for line in f:
            w = line.split()
            if not w:
                continue
            op, args = w[0], [int(x, 0) for x in w[1:]]
            if op == "add":
                r = h(args[0] + args[1])
            elif op == "sub" or op == "sub_ui":
                r = h(args[0] - args[1])
            elif op == "mul":
                r = h(args[0] * args[1])
            elif op == "tdiv_qr":
                q, rem = tdiv(args[0], args[1])
                r = h(q) + " " + h(rem)
            elif op == "fdiv_r":
                r = h(args[0] % args[1])
            elif op == "addm":
                r = h((args[0] + args[1]) % args[2])
            elif op == "mulm":
                r = h(tdiv(args[0] * args[1], args[2])[1])
            elif op == "powm":
                r = h(pow(args[0], args[1], args[2]))
            elif op == "invm":
                try:
                    r = h(pow(args[0], -1, args[1]))
                except ValueError:
                    r = "none"
            else:
                raise SystemExit("unknown request " + op)
            out.append(r)
    print("\n".join(out))


main()
