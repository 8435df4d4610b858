#!/usr/bin/env python3
"""The LZO library's reference: liblzo2 through its python binding. Reads
requests from the file named on the command line, one per line, and prints
one result per line:

  lzo1x_1 DATAHEX           -> liblzo2's LZO1X-1 stream of the data
  lzo1x_999 DATAHEX         -> liblzo2's LZO1X-999 stream of the data
  decompress SIZE DATAHEX   -> the bytes liblzo2's safe decoder makes of the
                               stream into a SIZE-byte buffer, or "error"

"-" stands for no bytes. Streams are raw, without the binding's own header.
"""
import sys

import lzo


def unhex(s):
    return b"" if s == "-" else bytes.fromhex(s)


def show(b):
    return b.hex() if b else "-"


def main():
    out = []
    with open(sys.argv[1]) as f:
        for line in f:
            w = line.split()
            if not w:
                continue
            if w[0] == "lzo1x_1":
                out.append(show(lzo.compress(unhex(w[1]), 1, False)))
            elif w[0] == "lzo1x_999":
                out.append(show(lzo.compress(unhex(w[1]), 9, False)))
            elif w[0] == "decompress":
                try:
                    out.append(show(lzo.decompress(unhex(w[2]), False, int(w[1]))))
                except lzo.error:
                    out.append("error")
            else:
                raise SystemExit("unknown request " + w[0])
    print("\n".join(out))


main()
