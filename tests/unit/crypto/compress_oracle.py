#!/usr/bin/env python3
"""Reference streams for the compression algorithms' tests, from Python's
zlib and gzip modules and the zstd tool. Reads requests from the file named
on the command line, one per line, and prints one result per line ("-"
stands for no bytes, "error" for a stream the reference refuses):

  inflate WBITS DATAHEX         -> the bytes of the one whole stream, read
                                   with window bits WBITS (-15..-8 raw,
                                   8..15 zlib); "error" if it is damaged,
                                   cut short or followed by more bytes
  deflate WBITS LEVEL DATAHEX   -> the data as one stream of that framing
  gzip DATAHEX                  -> the data as a gzip member
  zstd LEVEL DATAHEX            -> a frame made by the zstd tool
  unzstd DATAHEX                -> the zstd tool's decoding of the frames
"""
import gzip
import subprocess
import sys
import zlib


def unhex(s):
    return b"" if s == "-" else bytes.fromhex(s)


def show(b):
    return b.hex() if b else "-"


def inflate(wbits, data):
    d = zlib.decompressobj(wbits)
    try:
        out = d.decompress(data) + d.flush()
    except zlib.error:
        return "error"
    if not d.eof or d.unused_data:
        return "error"
    return show(out)


def tool(args, data):
    r = subprocess.run(args, input=data, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return show(r.stdout) if r.returncode == 0 else "error"


def main():
    out = []
    with open(sys.argv[1]) as f:
        for line in f:
            w = line.split()
            if not w:
                continue
            if w[0] == "inflate":
                out.append(inflate(int(w[1]), unhex(w[2])))
            elif w[0] == "deflate":
                c = zlib.compressobj(int(w[2]), zlib.DEFLATED, int(w[1]), 8)
                out.append(show(c.compress(unhex(w[3])) + c.flush()))
            elif w[0] == "gzip":
                out.append(show(gzip.compress(unhex(w[1]), mtime=0)))
            elif w[0] == "zstd":
                out.append(tool(["zstd", "-q", "-c", "-" + w[1]], unhex(w[2])))
            elif w[0] == "unzstd":
                out.append(tool(["zstd", "-q", "-d", "-c"], unhex(w[1])))
            else:
                raise SystemExit("unknown request " + w[0])
    print("\n".join(out))


main()
