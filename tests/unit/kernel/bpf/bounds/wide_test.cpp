// The bounds at full width against brute force, on registers of at most a
// thousand or so members: few unknown bits, or short ranges at 0, 2^31,
// 2^32, 2^63 and 2^64 - 1. The same derivation, ALU and jump rules as the
// 8-bit checks, in the kernel's own 64-bit instance.
#include <gtest/gtest.h>

#include <orvek/bpf_verifier.h>

#include "bounds_pipeline.h"
#include "concrete_ops.h"
#include "wide_regs.h"

namespace {

using namespace bounds_test;
using namespace orvek;
namespace b = orvek::bounds;

// Builds random 64-bit registers and checks the bounds rules on their listed members. A register
// grows from one to three seed values near an anchor, and each constraint set on it admits all the
// seeds, so it is never contradictory. The test pairs two registers, syncs copies of them, then
// runs the ALU and jump rules and compares each with the concrete operation on each pair of
// members. Pairs with too many or no listed members are skipped and do not count towards the final
// floor.
bpf_reg_state random_wide(edge_rng& g)
{
    static const u64 anchors[] = {0, u64(1) << 31, u64(1) << 32, u64(1) << 63, ~u64(0)};
    u64 a = anchors[g.below(5)] - 16 + g.below(32);
    int n = 1 + int(g.below(3));
    u64 seeds[3];
    for (int i = 0; i < n; i++)
        seeds[i] = a + g.below(48) - 24;
    u64 andv = ~u64(0), orv = 0, umin = ~u64(0), umax = 0;
    s64 smin = INT64_MAX, smax = INT64_MIN;
    u32 u32min = ~0u, u32max = 0;
    s32 s32min = INT32_MAX, s32max = INT32_MIN;
    for (int i = 0; i < n; i++) {
        u64 x = seeds[i];
        andv &= x;
        orv |= x;
        umin = std::min(umin, x);
        umax = std::max(umax, x);
        smin = std::min(smin, s64(x));
        smax = std::max(smax, s64(x));
        u32min = std::min(u32min, u32(x));
        u32max = std::max(u32max, u32(x));
        s32min = std::min(s32min, s32(x));
        s32max = std::max(s32max, s32(x));
    }
    bpf_reg_state r{};
    r.type = SCALAR_VALUE;
    u64 mask = (andv ^ orv) | (g.below(3) ? 0 : g.sparse_mask(64, 3));
    r.var_off = {andv & ~mask, mask};
    b::mark_reg_unbounded_w(&r);
    // One of the two 64-bit ranges stays short so the members can be listed.
    bool keep_u = g.below(2);
    if (keep_u || !g.below(3)) {
        r.umin_value = umin - std::min<uint64_t>(umin, g.below(16));
        r.umax_value = umax + std::min<uint64_t>(~umax, g.below(16));
    }
    if (!keep_u || !g.below(3)) {
        r.smin_value = smin - s64(std::min<uint64_t>(u64(smin) - u64(INT64_MIN), g.below(16)));
        r.smax_value = smax + s64(std::min<uint64_t>(u64(INT64_MAX) - u64(smax), g.below(16)));
    }
    if (g.below(2)) {
        r.u32_min_value = u32min;
        r.u32_max_value = u32max;
    }
    if (g.below(2)) {
        r.s32_min_value = s32min;
        r.s32_max_value = s32max;
    }
    b::reg_bounds_sync_w(&r);
    return r;
}

TEST(WideBounds, AluAndJumpsOnShortValues)
{
    edge_rng g(0x64b);
    int checked = 0;
    for (uint64_t i = 0, n = bounds_iters(4000); i < n; i++) {
        bpf_reg_state d = random_wide(g);
        // Shift amounts and small constants are sources too.
        bpf_reg_state s = i % 3 ? random_wide(g) : bpf_reg_state{};
        if (i % 3 == 0) {
            s.type = SCALAR_VALUE;
            b::mark_scalar_known_w(&s, g.below(3) ? g.below(64) : g.edge(64));
        }
        auto xs = wide_members(d), ys = wide_members(s);
        // The pair loops run for each operation at both widths, so the product of the two lists is
        // capped.
        if (xs.empty() || ys.empty() || xs.size() * ys.size() > 8192)
            continue;
        checked++;
        // Syncs a copy once more: deriving bounds from bounds may tighten them but must not drop a
        // member. The copy leaves d and s as they were for the operations below.
        for (bpf_reg_state* r : {&d, &s}) {
            bpf_reg_state c = *r;
            b::reg_bounds_sync_w(&c);
            for (u64 x : (r == &d ? xs : ys))
                ASSERT_TRUE(wide_holds(c, x)) << "sync lost " << x << " of " << wide_str(*r);
        }
        for (u8 op : alu_ops)
            for (bool alu32 : {false, true}) {
                // The abstract result is computed once for each operation and width; each concrete
                // result must then lie within all its bounds at once.
                bpf_reg_state r = alu_result(d, s, op, alu32);
                for (u64 x : xs)
                    for (u64 y : ys)
                        ASSERT_TRUE(wide_holds(r, concrete_alu(op, alu32, x, y, 64)))
                            << "op " << std::hex << int(op) << (alu32 ? " alu32 " : " alu64 ") << x << " " << y
                            << " -> " << concrete_alu(op, alu32, x, y, 64) << " not in " << wide_str(r) << " from " << wide_str(d)
                            << " and " << wide_str(s);
            }
        for (u8 op : jmp_ops)
            for (bool jmp32 : {false, true}) {
                auto j = jump_outcome(d, s, op, jmp32);
                int pred = j.pred;
                // The registers as narrowed on each side: td and ts when the jump is taken, fd and
                // fs when it falls through.
                const bpf_reg_state &td = j.td, &fd = j.fd, &ts = j.ts, &fs = j.fs;
                for (u64 x : xs)
                    for (u64 y : ys) {
                        bool taken = concrete_cmp(op, jmp32, x, y, 64);
                        // A decided jump must agree with each concrete pair, 1 meaning taken; the
                        // narrowed registers are then not looked at.
                        if (pred >= 0) {
                            ASSERT_EQ(taken, pred == 1) << int(op) << " " << wide_str(d) << " vs " << wide_str(s);
                            continue;
                        }
                        // For an undecided jump each pair must survive on the side it really goes
                        // to, in the destination and in the source. With x = 3, y = 5 and a
                        // less-than jump, td must hold 3 and ts must hold 5.
                        ASSERT_TRUE(wide_holds(taken ? td : fd, x) && wide_holds(taken ? ts : fs, y))
                            << "jump " << std::hex << int(op) << (jmp32 ? " jmp32 " : " jmp ") << x << " " << y
                            << (taken ? " taken " : " not taken ") << wide_str(d) << " vs " << wide_str(s);
                    }
            }
    }
    // Guards against a run that passes because nearly all rounds were skipped.
    EXPECT_GT(checked, 1000);
}

}  // namespace
