// ALU bounds of the 8-bit machine against brute force: every operation of
// both classes with a constant and with a register source, and the moves
// (plain, 32-bit and sign-extending), hold every concrete outcome of every
// pair of members.
#include <gtest/gtest.h>

#include "abstract8.h"
#include "bounds_pipeline.h"
#include "concrete_ops.h"

namespace {

using namespace bounds_test;
namespace b = orvek::bounds;
using orvek::u8;

void check_pair(const reg8& d, const reg8& s, bool src_is_k)
{
    auto xs = reg8_members(d), ys = reg8_members(s);
    if (xs.empty() || ys.empty())
        return;
    for (u8 op : alu_ops)
        for (bool alu32 : {false, true}) {
            reg8 r = alu_result(d, s, op, alu32);
            ASSERT_TRUE(tnum8_valid(r.var_off));
            for (unsigned x : xs)
                for (unsigned y : ys) {
                    unsigned want = unsigned(concrete_alu(op, alu32, x, y, 8));
                    ASSERT_TRUE(reg8_holds(r, want))
                        << "op " << std::hex << int(op) << (alu32 ? " alu32" : " alu64") << (src_is_k ? " K" : " X")
                        << std::dec << ": " << x << ", " << y << " -> " << want << " not in " << reg8_str(r)
                        << " from " << reg8_str(d) << " and " << reg8_str(s);
                }
        }
}

TEST(AluBounds, RandomPairsAndEveryConstant)
{
    edge_rng g(0x112);
    for (uint64_t i = 0, n = bounds_iters(2000); i < n; i++) {
        reg8 d = synced(random_reg8(g));
        check_pair(d, synced(random_reg8(g)), false);
        if (HasFatalFailure())
            return;
        // A K source is the immediate as a known register.
        if (i % 16 == 0)
            for (unsigned k = 0; k < 256; k++) {
                check_pair(d, reg8_known(k), true);
                if (HasFatalFailure())
                    return;
            }
    }
}

TEST(AluBounds, Moves)
{
    edge_rng g(0xb0);
    for (uint64_t i = 0, n = bounds_iters(20000); i < n; i++) {
        reg8 s = synced(random_reg8(g));
        auto xs = reg8_members(s);
        struct mv {
            const char* name;
            reg8 r;
            int from, to;  // sign extension of the low `from` bits into `to` bits
        };
        std::vector<mv> mvs;
        for (int nb : {1, 2, 4}) {
            reg8 r = s;
            b::coerce_reg_to_size_sx_w(&r, nb);
            mvs.push_back({"movsx64", r, nb, 8});
        }
        {
            reg8 r = s;
            b::zext_32_to_64_w(&r);
            b::reg_bounds_sync_w(&r);
            mvs.push_back({"mov32", r, 4, 4});
        }
        for (int nb : {1, 2}) {
            reg8 r = s;
            b::coerce_subreg_to_size_sx_w(&r, nb);
            b::zext_32_to_64_w(&r);
            b::reg_bounds_sync_w(&r);
            mvs.push_back({"movsx32", r, nb, 4});
        }
        for (auto& m : mvs) {
            ASSERT_TRUE(tnum8_valid(m.r.var_off));
            for (unsigned x : xs)
                ASSERT_TRUE(reg8_holds(m.r, unsigned(sext_bits(x, m.from, m.to))))
                    << m.name << " " << m.from << ": " << x << " from " << reg8_str(s) << " became " << reg8_str(m.r);
        }
    }
}

}  // namespace
