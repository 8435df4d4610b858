// Conditional-jump bounds of the 8-bit machine against brute force: every
// jump of both classes against a constant and a register, the predicted
// outcome, and both narrowed states holding every pair of members that
// takes their way.
#include <gtest/gtest.h>

#include "abstract8.h"
#include "bounds_pipeline.h"
#include "concrete_ops.h"

namespace {

using namespace bounds_test;
namespace b = orvek::bounds;
using orvek::u8;

// The decision and narrowing of check_cond_jmp_op for two scalars.
void check_jump(const reg8& d, const reg8& s, u8 op, bool jmp32)
{
    auto xs = reg8_members(d), ys = reg8_members(s);
    if (xs.empty() || ys.empty())
        return;
    auto j = jump_outcome(d, s, op, jmp32);
    int pred = j.pred;
    auto where = [&] {
        return "op " + std::to_string(op) + (jmp32 ? " jmp32 " : " jmp ") + reg8_str(d) + " vs " + reg8_str(s);
    };
    if (pred >= 0) {
        for (unsigned x : xs)
            for (unsigned y : ys)
                ASSERT_EQ(concrete_cmp(op, jmp32, x, y, 8), pred == 1) << where() << ": " << x << ", " << y;
        return;
    }
    const reg8 &td = j.td, &fd = j.fd, &ts = j.ts, &fs = j.fs;
    for (const reg8* r : {&td, &fd, &ts, &fs})
        ASSERT_TRUE(tnum8_valid(r->var_off));
    for (unsigned x : xs)
        for (unsigned y : ys) {
            bool taken = concrete_cmp(op, jmp32, x, y, 8);
            const reg8& rd = taken ? td : fd;
            const reg8& rs = taken ? ts : fs;
            ASSERT_TRUE(reg8_holds(rd, x) && reg8_holds(rs, y))
                << where() << ": " << x << ", " << y << (taken ? " taken" : " not taken") << " lost in "
                << reg8_str(rd) << " / " << reg8_str(rs);
        }
}

TEST(JmpBounds, RandomPairsAndEveryConstant)
{
    edge_rng g(0x113);
    for (uint64_t i = 0, n = bounds_iters(2000); i < n; i++) {
        reg8 d = synced(random_reg8(g)), s = synced(random_reg8(g));
        for (u8 op : jmp_ops)
            for (bool jmp32 : {false, true}) {
                check_jump(d, s, op, jmp32);
                if (i % 32 == 0)
                    for (unsigned k = 0; k < 256; k++)
                        check_jump(d, reg8_known(k), op, jmp32);
                if (HasFatalFailure())
                    return;
            }
    }
}

// reg_set_min_max on its own, against any constant, narrows each state to
// where its members go.
TEST(JmpBounds, SetMinMaxAgainstEveryConstant)
{
    edge_rng g(0x1130);
    for (uint64_t i = 0, n = bounds_iters(120); i < n; i++) {
        reg8 d = synced(random_reg8(g));
        auto xs = reg8_members(d);
        for (u8 op : jmp_ops)
            for (bool jmp32 : {false, true})
                for (unsigned k = 0; k < 256; k++) {
                    if (b::scalar_branch_taken_w(d, u8w(k), op, jmp32) >= 0)
                        continue;
                    reg8 t = d, f = d;
                    b::reg_set_min_max_w(&t, &f, u8w(k), u4w(k), op, jmp32);
                    for (unsigned x : xs) {
                        bool taken = concrete_cmp(op, jmp32, x, k, 8);
                        ASSERT_TRUE(reg8_holds(taken ? t : f, x))
                            << int(op) << (jmp32 ? " jmp32 " : " jmp ") << k << ": " << x << " of " << reg8_str(d)
                            << " lost in " << reg8_str(taken ? t : f);
                    }
                }
    }
}

}  // namespace
