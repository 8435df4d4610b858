#!/usr/bin/env python3
"""Random inputs to the dirty-limit arithmetic with the results a separate
model of its formulas gives, for a 32-bit machine (unsigned long is 32 bits,
the products the formulas form in 64 bits stay exact here).

Usage: gen_dirty_cases.py SEED COUNT

Output, one case per line, fields separated by spaces; the first field is
the kind:
  limits avail ratio bytes bg_ratio bg_bytes rt dirty_limit -> thresh bg_thresh
  pos thresh bg_thresh dirty dirty_limit wb_dirty wb_thresh wb_bg_thresh
      avg_bw strict -> pos_ratio
  pause avg_bw wb_dirty task_ratelimit dirty_ratelimit dirty thresh
      -> max_pause min_pause nr_dirtied_pause poll
  step thresh bg_thresh dirty dirty_limit wb_dirty wb_thresh wb_bg_thresh
      strict avg_bw dirty_ratelimit balanced_prev pos_ratio dirtied_stamp
      dirtied elapsed -> dirty_ratelimit balanced
(the arrow is not printed: the outputs follow the inputs).
"""
import random
import sys

M32 = 0xFFFFFFFF
HZ = 100
PAGE = 4096


def u(x):
    return x & M32


def s32(x):
    x &= M32
    return x - (1 << 32) if x >> 31 else x


def ilog2(n):
    return n.bit_length() - 1  # -1 for 0


def tdiv(a, b):
    """Division rounding toward zero."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


def pages_of_bytes(b):
    return -(-b // PAGE)


def limits(avail, ratio, nbytes, bg_ratio, bg_bytes, rt, dirty_limit):
    def one(r, b):
        if b:
            return pages_of_bytes(b)
        return u(u(r * PAGE) // 100 * avail) // PAGE
    thresh = one(ratio, nbytes)
    bg = one(bg_ratio, bg_bytes)
    if rt:
        bg = u(bg + bg // 4 + dirty_limit // 32)
        thresh = u(thresh + thresh // 4 + dirty_limit // 32)
    if bg >= thresh:
        bg = thresh // 2
    return thresh, bg


def polynom(setpoint, dirty, limit):
    x = tdiv((setpoint - dirty) * 1024, u(limit - setpoint) | 1)
    p = x
    p = (p * x) >> 10
    p = (p * x) >> 10
    p += 1024
    return min(max(p, 0), 2048)


def position(thresh, bg, dirty, dirty_limit, wb_dirty, wb_thresh, wb_bg, bw, strict):
    freerun = u(thresh + bg) // 2
    limit = max(thresh, dirty_limit)
    if dirty >= limit:
        return 0
    setpoint = u(freerun + limit) // 2
    pr = polynom(setpoint, dirty, limit)
    if strict:
        if wb_dirty < 8:
            return min(pr * 2, 2048)
        if wb_dirty >= wb_thresh:
            return 0
        wsp = u(wb_thresh + wb_bg) // 2
        if wsp == 0 or wsp == wb_thresh:
            return 0
        return min(pr, polynom(wsp, wb_dirty, wb_thresh))
    t = min(wb_thresh, thresh)
    t = max(t, u(limit - dirty) // 8)
    x = u((t << 16) // (thresh | 1))
    wsp = u((setpoint * x) >> 16)
    span = u((u(thresh - t + 8 * bw) * x) >> 16)
    xi = u(wsp + span)
    ratio = pr
    if wb_dirty < u(xi - span // 4):
        ratio = ratio * u(xi - wb_dirty) // (u(xi - wsp) | 1)
    else:
        ratio //= 4
    xi = t // 2
    if wb_dirty < xi:
        if wb_dirty > xi // 8:
            ratio = ratio * xi // wb_dirty
        else:
            ratio *= 8
    return u(ratio)


def max_pause(bw, wb_dirty):
    return min(wb_dirty // (1 + bw // 16) + 1, 20)


def min_pause(bw, maxp, task_rl, dirty_rl):
    hi, lo = ilog2(bw), ilog2(dirty_rl)
    t = 1
    if hi > lo:
        t += tdiv((hi - lo) * 10 * HZ, 1024)
    t = min(t, 1 + maxp // 2)
    pages = u(dirty_rl * t) // 128
    if pages < 32:
        t = maxp
        pages = u(dirty_rl * t) // 128
        if pages > 32:
            pages = 32
            t = HZ * 32 // dirty_rl
    if HZ * pages // (task_rl + 1) > maxp:
        t = maxp
        pages = u(task_rl * t) // 128
    nr = s32(pages)
    return (1 + t // 2 if pages >= 32 else t), nr


def poll(dirty, thresh):
    if thresh > dirty:
        return 1 << (ilog2(thresh - dirty) >> 1)
    return 1


def step(thresh, bg, dirty, dirty_limit, wb_dirty, wb_thresh, wb_bg, strict, bw, dirty_rl, bal_prev, pos_ratio,
         stamp, dirtied, elapsed):
    freerun = u(thresh + bg) // 2
    limit = max(thresh, dirty_limit)
    setpoint = u(freerun + limit) // 2
    dirty_rate = u(u(dirtied - stamp) * HZ) // elapsed
    task_rl = u(u((dirty_rl * pos_ratio) >> 10) + 1)
    balanced = u(task_rl * bw // (dirty_rate | 1))
    balanced = min(balanced, bw)
    d, s = dirty, setpoint
    if strict:
        d = wb_dirty
        s = u(wb_dirty + 1) if wb_dirty < 8 else u(wb_thresh + wb_bg) // 2
    st = 0
    if d < s:
        x = min(bal_prev, balanced, task_rl)
        if dirty_rl < x:
            st = x - dirty_rl
    else:
        x = max(bal_prev, balanced, task_rl)
        if dirty_rl > x:
            st = dirty_rl - x
    shift = dirty_rl // u(2 * st + 1)
    st = -(-(st >> shift) // 8) if shift < 32 else 0
    dirty_rl = u(dirty_rl + st) if dirty_rl < balanced else u(dirty_rl - st)
    return max(dirty_rl, 1), balanced


def pick(r, *ranges):
    """A value from one of the (lo, hi) ranges, chosen at random."""
    lo, hi = r.choice(ranges)
    return r.randint(lo, hi)


def main():
    r = random.Random(int(sys.argv[1]))
    count = int(sys.argv[2])
    out = []
    kinds = ["limits", "pos", "pause", "step"]
    for i in range(count):
        kind = kinds[i % len(kinds)]
        if kind == "limits":
            avail = pick(r, (1, 1 << 16), (1, 1 << 20), (1, M32))
            ratio, bg_ratio = r.randint(0, 100), r.randint(0, 100)
            nbytes = 0 if r.random() < 0.5 else pick(r, (8192, 1 << 26), (8192, M32))
            bg_bytes = 0 if r.random() < 0.5 else pick(r, (1, 1 << 26), (1, M32))
            rt = int(r.random() < 0.3)
            dl = pick(r, (0, 1 << 16), (0, M32))
            res = limits(avail, ratio, nbytes, bg_ratio, bg_bytes, rt, dl)
            out.append([kind, avail, ratio, nbytes, bg_ratio, bg_bytes, rt, dl, *res])
        elif kind == "pos":
            thresh = pick(r, (0, 64), (0, 1 << 14), (0, 1 << 20))
            bg = r.randint(0, thresh)
            dl = pick(r, (0, thresh), (thresh, 2 * thresh + 1), (0, 1 << 21))
            limit = max(thresh, dl)
            dirty = pick(r, (0, limit + limit // 2 + 1), ((thresh + bg) // 2, limit + 1))
            wb_thresh = pick(r, (0, thresh), (0, thresh + thresh // 4 + 1), (0, 16))
            wb_bg = r.randint(0, wb_thresh)
            wb_dirty = pick(r, (0, 2 * wb_thresh + 16), (0, 12), (0, wb_thresh // 8 + 1))
            bw = pick(r, (1, 1 << 10), (1, 1 << 20), (25600, 25600))
            strict = int(r.random() < 0.3)
            res = position(thresh, bg, dirty, dl, wb_dirty, wb_thresh, wb_bg, bw, strict)
            out.append([kind, thresh, bg, dirty, dl, wb_dirty, wb_thresh, wb_bg, bw, strict, res])
        elif kind == "pause":
            bw = pick(r, (0, 1 << 10), (1, 1 << 20), (25600, 25600))
            wb_dirty = pick(r, (0, 1 << 10), (0, 1 << 22))
            dirty_rl = pick(r, (0, 64), (1, 1 << 12), (1, 1 << 20))
            task_rl = pick(r, (0, 64), (0, 1 << 20), (0, M32))
            thresh = pick(r, (0, 1 << 20))
            dirty = pick(r, (0, thresh + 1), (0, 1 << 20))
            mp = max_pause(bw, wb_dirty)
            mn, nr = min_pause(bw, mp, task_rl, dirty_rl)
            out.append([kind, bw, wb_dirty, task_rl, dirty_rl, dirty, thresh, mp, mn, nr, poll(dirty, thresh)])
        else:
            thresh = pick(r, (0, 1 << 14), (0, 1 << 20))
            bg = r.randint(0, thresh)
            dl = pick(r, (0, thresh), (0, 1 << 21))
            limit = max(thresh, dl)
            dirty = r.randint(0, limit + limit // 4 + 1)
            wb_thresh = r.randint(0, thresh + 1)
            wb_bg = r.randint(0, wb_thresh)
            wb_dirty = pick(r, (0, 2 * wb_thresh + 16), (0, 12))
            strict = int(r.random() < 0.3)
            bw = pick(r, (1, 1 << 12), (1, 1 << 20))
            dirty_rl = pick(r, (1, 1 << 12), (1, 1 << 20), (bw, bw))
            bal_prev = pick(r, (1, 1 << 20), (bw, bw), (dirty_rl // 2 + 1, 2 * dirty_rl))
            pos_ratio = pick(r, (0, 2048), (0, 1 << 14), (1024, 1024), (512, 4096))
            stamp = r.randint(0, M32)
            elapsed = pick(r, (1, 20), (1, 600))
            # Often a dirtying rate near the rate limit, where it moves.
            near = dirty_rl * elapsed // 100
            dirtied = u(stamp + pick(r, (0, 1 << 10), (0, 1 << 16), (near // 2, 2 * near + 1)))
            res = step(thresh, bg, dirty, dl, wb_dirty, wb_thresh, wb_bg, strict, bw, dirty_rl, bal_prev, pos_ratio,
                       stamp, dirtied, elapsed)
            out.append([kind, thresh, bg, dirty, dl, wb_dirty, wb_thresh, wb_bg, strict, bw, dirty_rl, bal_prev,
                        pos_ratio, stamp, dirtied, elapsed, *res])
    for row in out:
        print(" ".join(str(v) for v in row))


if __name__ == "__main__":
    main()
