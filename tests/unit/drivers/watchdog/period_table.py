# For each request line "p tb_freq": the seconds period p lasts on the
# Book-E watchdog, 2^(64-p) // ((tb_freq // 5) * 2).
import sys

with open(sys.argv[1]) as f:
    for line in f:
        p, tb = (int(x) for x in line.split())
        print((1 << (64 - p)) // ((tb // 5) * 2))
