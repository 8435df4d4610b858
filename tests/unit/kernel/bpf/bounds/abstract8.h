// Abstract values of the 8-bit machine: random registers weighted to the
// edges of both halves, their concrete members, and the check that a result
// holds every concrete outcome.
#pragma once

#include <string>
#include <vector>

#include "bounds_support.h"

namespace bounds_test {

// Reduces x to a byte before reading it as signed, so 0x80 gives -128 and 0x1ff gives -1.
inline int s8v(unsigned x) { return int(int8_t(uint8_t(x))); }
// Reads only the low four bits as signed: 7 stays 7, 8 gives -8 and 15 gives -1.
inline int s4v(unsigned x) { return (x & 8) ? int(x & 15) - 16 : int(x & 15); }

// A value is a member only if the tracked number and all four bound pairs admit it. In this small
// machine the s32 and u32 fields bound the low four bits.
inline bool reg8_holds(const reg8& r, unsigned x)
{
    x &= 0xff;
    unsigned lo = x & 15;
    return tnum8_holds(r.var_off, x) && s8v(x) >= r.smin_value.val() && s8v(x) <= r.smax_value.val() &&
           x >= r.umin_value.raw && x <= r.umax_value.raw && s4v(lo) >= r.s32_min_value.val() &&
           s4v(lo) <= r.s32_max_value.val() && lo >= r.u32_min_value.raw && lo <= r.u32_max_value.raw;
}

// Tries all 256 values, so the list is exact and ascending, and it is empty when the bounds
// contradict each other.
inline std::vector<unsigned> reg8_members(const reg8& r)
{
    std::vector<unsigned> out;
    for (unsigned x = 0; x < 256; x++)
        if (reg8_holds(r, x))
            out.push_back(x);
    return out;
}

inline std::string reg8_str(const reg8& r)
{
    char buf[160];
    snprintf(buf, sizeof(buf), "{var_off %#x/%#x s[%d,%d] u[%u,%u] s32[%d,%d] u32[%u,%u]}", unsigned(r.var_off.value.raw),
             unsigned(r.var_off.mask.raw), int(r.smin_value.val()), int(r.smax_value.val()),
             unsigned(r.umin_value.raw), unsigned(r.umax_value.raw), int(r.s32_min_value.val()),
             int(r.s32_max_value.val()), unsigned(r.u32_min_value.raw), unsigned(r.u32_max_value.raw));
    return buf;
}

inline reg8 reg8_known(unsigned x)
{
    reg8 r;
    orvek::bounds::mark_scalar_known_w(&r, u8w(x));
    return r;
}

// A register whose members include one to three seeds near the edges: its
// tracked number and each bound pair are the seeds' hull, widened at random
// or left unbounded.
inline reg8 random_reg8(edge_rng& g)
{
    unsigned seeds[3];
    int n = 1 + int(g.below(3));
    for (int i = 0; i < n; i++)
        seeds[i] = unsigned(g.edge(8));
    // Each accumulator starts at the value that any seed replaces, so the first seed sets them
    // all.
    unsigned andv = 0xff, orv = 0;
    int smin = 127, smax = -128, s4min = 7, s4max = -8;
    unsigned umin = 255, umax = 0, u4min = 15, u4max = 0;
    for (int i = 0; i < n; i++) {
        unsigned x = seeds[i];
        andv &= x;
        orv |= x;
        smin = std::min(smin, s8v(x));
        smax = std::max(smax, s8v(x));
        umin = std::min(umin, x);
        umax = std::max(umax, x);
        s4min = std::min(s4min, s4v(x));
        s4max = std::max(s4max, s4v(x));
        u4min = std::min(u4min, x & 15);
        u4max = std::max(u4max, x & 15);
    }
    // Bits on which the seeds differ are unknown: 0x0c and 0x0a give 0x08 ^ 0x0e = 0x06. Further
    // random bits may be added, but none removed.
    unsigned mask = (andv ^ orv) | unsigned(g.below(3) ? 0 : g.any() & 0xff);
    if (!g.below(4))
        mask = 0xff;
    reg8 r;
    // Known bits under the mask are cleared, because a tracked number must not have a bit both set
    // and unknown.
    r.var_off = tnum8{u8w(andv & ~mask), u8w(mask)};
    // Only ever moves the ends outwards and never past min or max, so the seeds stay members. The
    // + 1 lets an end reach its limit.
    auto widen = [&](int& lo, int& hi, int min, int max) {
        switch (g.below(4)) {
        case 0:
            lo = min;
            hi = max;
            break;
        case 1:
            lo -= int(g.below(unsigned(lo - min) + 1));
            hi += int(g.below(unsigned(max - hi) + 1));
            break;
        default:
            break;
        }
    };
    // Each pair is widened on its own and not synchronised with the others, so one may be tight
    // while another says nothing.
    int a = smin, b = smax;
    widen(a, b, -128, 127);
    r.smin_value = s8w(a);
    r.smax_value = s8w(b);
    a = int(umin), b = int(umax);
    widen(a, b, 0, 255);
    r.umin_value = u8w(a);
    r.umax_value = u8w(b);
    a = s4min, b = s4max;
    widen(a, b, -8, 7);
    r.s32_min_value = s4w(a);
    r.s32_max_value = s4w(b);
    a = int(u4min), b = int(u4max);
    widen(a, b, 0, 15);
    r.u32_min_value = u4w(a);
    r.u32_max_value = u4w(b);
    return r;
}

}  // namespace bounds_test
