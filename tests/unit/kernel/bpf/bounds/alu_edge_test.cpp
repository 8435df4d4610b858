// check_alu_op on register states: reserved fields and their messages,
// pointer rules, ids on moves and the edge cases of the operation bounds.
#include <gtest/gtest.h>

#include <orvek/errno.h>
#include <orvek/kernel.h>

#include "verifier_env.h"
#include "verifier_internal.h"

namespace {

using namespace bounds_test;
using namespace orvek;

TEST(AluCheck, RefusedEncodings)
{
    // The arguments of insn() are code, destination, source, offset and immediate, with those left
    // out being zero. A row therefore shows which reserved field it fills in.
    struct row {
        bpf_insn i;
        int err;
        const char* msg;
    } rows[] = {
        {insn(A64 | BPF_NEG | BPF_X, 1), -EINVAL, "BPF_NEG uses reserved fields\n"},
        {insn(A64 | BPF_NEG, 1, 0, 0, 1), -EINVAL, "BPF_NEG uses reserved fields\n"},
        {insn(A64 | BPF_END, 1, 0, 0, 8), -EINVAL, "BPF_END uses reserved fields\n"},
        {insn(A64 | BPF_END | BPF_TO_BE, 1, 0, 0, 16), -EINVAL, "BPF_END uses reserved fields\n"},
        {insn(A32 | BPF_END, 1, 2, 0, 16), -EINVAL, "BPF_END uses reserved fields\n"},
        {insn(A64 | BPF_MOV | BPF_X, 1, 2, 0, 1), -EINVAL, "BPF_MOV uses reserved fields\n"},
        {insn(A64 | BPF_MOV | BPF_X, 1, 2, 24), -EINVAL, "BPF_MOV uses reserved fields\n"},
        {insn(A32 | BPF_MOV | BPF_X, 1, 2, 32), -EINVAL, "BPF_MOV uses reserved fields\n"},
        {insn(A64 | BPF_MOV | BPF_K, 1, 2), -EINVAL, "BPF_MOV uses reserved fields\n"},
        {insn(A64 | BPF_MOV | BPF_K, 1, 0, 8), -EINVAL, "BPF_MOV uses reserved fields\n"},
        {insn(A64 | 0xe0, 1), -EINVAL, "invalid BPF_ALU opcode e0\n"},
        {insn(A64 | BPF_ADD | BPF_X, 1, 2, 0, 1), -EINVAL, "BPF_ALU uses reserved fields\n"},
        {insn(A64 | BPF_ADD | BPF_X, 1, 2, 1), -EINVAL, "BPF_ALU uses reserved fields\n"},
        {insn(A64 | BPF_ADD | BPF_K, 1, 2), -EINVAL, "BPF_ALU uses reserved fields\n"},
        {insn(A64 | BPF_DIV | BPF_K, 1, 0, 2, 3), -EINVAL, "BPF_ALU uses reserved fields\n"},
        {insn(A64 | BPF_DIV | BPF_K, 1, 0, 0, 0), -EINVAL, "div by zero\n"},
        {insn(A32 | BPF_MOD | BPF_K, 1, 0, 1, 0), -EINVAL, "div by zero\n"},
        {insn(A64 | BPF_LSH | BPF_K, 1, 0, 0, 64), -EINVAL, "invalid shift 64\n"},
        {insn(A32 | BPF_RSH | BPF_K, 1, 0, 0, 32), -EINVAL, "invalid shift 32\n"},
        {insn(A64 | BPF_ARSH | BPF_K, 1, 0, 0, -1), -EINVAL, "invalid shift -1\n"},
        {insn(A64 | BPF_ADD | BPF_X, 1, 3), -EACCES, "R3 !read_ok\n"},
        {insn(A64 | BPF_ADD | BPF_K, 10, 0, 0, 1), -EACCES, "frame pointer is read only\n"},
    };
    for (auto& w : rows) {
        // A fresh environment for each row gives values to R1 and R2 only, which is why the row
        // that reads R3 is refused as unreadable.
        test_env t({w.i});
        t.scalar(1, 0, 10);
        t.scalar(2, 0, 10);
        EXPECT_EQ(t.alu(0), w.err) << w.msg;
        // The whole text is compared, so the check must stop at its first complaint and add no
        // second message.
        EXPECT_EQ(verifier_log(), w.msg);
    }
    // A signed divide is a divide with off 1.
    test_env t({insn(A64 | BPF_DIV | BPF_K, 1, 0, 1, 3)});
    t.scalar(1, 0, 10);
    // Offset 1 is accepted here, whereas the row above with offset 2 is refused as a reserved
    // field.
    EXPECT_EQ(t.alu(0), 0);
    EXPECT_TRUE(tnum_is_unknown(t.r(1).var_off));
}

TEST(AluCheck, NegateAndByteSwapGiveUnknownScalars)
{
    struct row {
        bpf_insn i;
        // A 32-bit definition is stored as the instruction's index plus one, so index 0 gives 1.
        // For byte swaps the immediate decides and not the class: a swap of 64 bits defines the
        // whole register even in the 32-bit class.
        s32 subreg_def;  // of the destination after the check at index 0
    } rows[] = {
        {insn(A64 | BPF_NEG, 1), DEF_NOT_SUBREG},
        {insn(A32 | BPF_NEG, 1), 1},
        {insn(A64 | BPF_END, 1, 0, 0, 32), 1},
        {insn(A64 | BPF_END, 1, 0, 0, 64), DEF_NOT_SUBREG},
        {insn(A32 | BPF_END | BPF_TO_BE, 1, 0, 0, 64), DEF_NOT_SUBREG},
        {insn(A32 | BPF_END | BPF_TO_LE, 1, 0, 0, 16), 1},
    };
    for (auto& w : rows) {
        test_env t({w.i});
        // The input is a constant on purpose: even the negation of a known 5 must come out
        // unknown, as these operations do not track values.
        t.known(1, 5);
        ASSERT_EQ(t.alu(0), 0) << std::hex << int(w.i.code) << " " << w.i.imm;
        EXPECT_EQ(t.r(1).type, SCALAR_VALUE);
        EXPECT_TRUE(tnum_is_unknown(t.r(1).var_off)) << std::hex << int(w.i.code) << " " << w.i.imm;
        EXPECT_EQ(t.r(1).subreg_def, w.subreg_def) << std::hex << int(w.i.code) << " " << w.i.imm;
    }
}

TEST(AluCheck, PointersWithoutLeaks)
{
    struct row {
        bpf_insn i;
        const char* msg;
    } rows[] = {
        {insn(A64 | BPF_NEG, 1), "R1 pointer arithmetic prohibited\n"},
        {insn(A64 | BPF_END, 1, 0, 0, 16), "R1 pointer arithmetic prohibited\n"},
        {insn(A32 | BPF_MOV | BPF_X, 2, 1), "R1 partial copy of pointer\n"},
        {insn(A64 | BPF_MOV | BPF_X, 2, 1, 8), "R1 sign-extension part of pointer\n"},
        {insn(A64 | BPF_ADD | BPF_X, 1, 3), "R1 pointer += pointer prohibited\n"},
        {insn(A64 | BPF_SUB | BPF_X, 1, 3), "R1 pointer -= pointer prohibited\n"},
    };
    for (auto& w : rows) {
        // The second argument says whether pointers may leak into scalars; with false, each row
        // must be refused and must name the register at fault.
        test_env t({w.i}, false);
        t.r(1).type = PTR_TO_MAP_VALUE;
        t.r(3).type = PTR_TO_MAP_VALUE;
        EXPECT_EQ(t.alu(0), -EACCES) << w.msg;
        EXPECT_EQ(verifier_log(), w.msg);
    }
    // With leaks allowed each of these gives an unknown scalar instead.
    for (auto& w : rows) {
        // The sum of two pointers is not covered by this rule, so its row is passed over; the
        // difference of two pointers is kept.
        if (BPF_OP(w.i.code) == BPF_ADD)
            continue;
        test_env t({w.i}, true);
        t.r(1).type = PTR_TO_MAP_VALUE;
        t.r(3).type = PTR_TO_MAP_VALUE;
        EXPECT_EQ(t.alu(0), 0) << w.msg;
        // The destination is taken from the instruction because the moves write R2 and the other
        // rows write R1.
        EXPECT_EQ(t.r(w.i.dst_reg).type, SCALAR_VALUE) << w.msg;
        // Only the low 32 bits are compared, since a 32-bit move clears the upper half and so
        // leaves those bits known.
        EXPECT_EQ(t.r(w.i.dst_reg).var_off.mask & 0xffffffff, 0xffffffffu) << w.msg;
    }
}

TEST(AluCheck, MovesAndIds)
{
    // The range belongs to the source R1, and an id is shared only if the move cannot change any
    // value in it. Sign extension from 8 bits keeps [0, 127], but 200 would become -56, so [0,
    // 200] is not linked. Likewise a 32-bit move keeps 0xffffffff but cuts 0x100000000 to 0.
    struct row {
        u8 cls;
        short off;
        u64 umin, umax;
        bool shares_id;
        s64 smin, smax;  // of the destination
    } rows[] = {
        {A64, 0, 5, 1ull << 40, true, 5, s64(1ull << 40)},
        {A32, 0, 0, 0xffffffff, true, 0, 0xffffffff},
        {A32, 0, 0, 0x100000000, false, 0, 0xffffffff},
        {A64, 8, 0, 127, true, 0, 127},
        {A64, 8, 0, 200, false, -128, 127},
        {A64, 32, 0, 0x7fffffff, true, 0, 0x7fffffff},
        {A32, 8, 0, 127, true, 0, 127},
        {A32, 16, 0, 0x8000, false, 0, 0xffffffff},
    };
    // In the last row 0x8000 extends from 16 bits to 0xffff8000, and the 32-bit move then clears
    // the upper half. The 64-bit result is therefore not negative, and its bounds are [0,
    // 0xffffffff].
    for (auto& w : rows) {
        test_env t({insn(w.cls | BPF_MOV | BPF_X, 2, 1, w.off)});
        t.scalar(1, w.umin, w.umax);
        EXPECT_EQ(t.alu(0), 0);
        // Linked registers share a fresh id; an unlinked copy has none.
        if (w.shares_id) {
            EXPECT_NE(t.r(1).id, 0u) << w.umax;
            EXPECT_EQ(t.r(2).id, t.r(1).id) << int(w.cls) << " " << w.off << " " << w.umax;
        } else {
            EXPECT_EQ(t.r(2).id, 0u) << int(w.cls) << " " << w.off << " " << w.umax;
        }
        EXPECT_EQ(t.r(2).smin_value, w.smin) << int(w.cls) << " " << w.off << " " << w.umax;
        EXPECT_EQ(t.r(2).smax_value, w.smax) << int(w.cls) << " " << w.off << " " << w.umax;
        // The move stands at index 0, so a 32-bit one records 1 as its definition.
        EXPECT_EQ(t.r(2).subreg_def, w.cls == A32 ? 1 : DEF_NOT_SUBREG);
        EXPECT_TRUE(t.r(2).live & REG_LIVE_WRITTEN);
    }
    // A constant source needs no id; immediates are sign- or zero-extended.
    test_env t({insn(A64 | BPF_MOV | BPF_X, 2, 1), insn(A64 | BPF_MOV | BPF_K, 3, 0, 0, -2),
                insn(A32 | BPF_MOV | BPF_K, 4, 0, 0, -2)});
    t.known(1, 7);
    EXPECT_EQ(t.alu(0), 0);
    // Equal constants are already known to be equal, so linking them would add nothing and the
    // source keeps id 0.
    EXPECT_EQ(t.r(1).id, 0u);
    EXPECT_TRUE(tnum_equals_const(t.r(2).var_off, 7));
    EXPECT_EQ(t.alu(1), 0);
    EXPECT_TRUE(tnum_equals_const(t.r(3).var_off, ~u64(1)));
    EXPECT_EQ(t.alu(2), 0);
    EXPECT_TRUE(tnum_equals_const(t.r(4).var_off, 0xfffffffe));
    // The signed 64-bit maximum is the positive 0xfffffffe, because the 32-bit move clears the
    // upper half; the 64-bit move of the same -2 gives ~1.
    EXPECT_EQ(t.r(4).smax_value, 0xfffffffe);
}

TEST(AluCheck, OperationEdges)
{
    // 0x7fffffff + 1 in 32 bits: one value, 0x80000000, in every bound.
    {
        test_env t({insn(A32 | BPF_ADD | BPF_K, 1, 0, 0, 1)});
        t.known(1, 0x7fffffff);
        ASSERT_EQ(t.alu(0), 0);
        // The sum passes the largest signed 32-bit value, and 0x80000000 read as signed is
        // S32_MIN. Both ends wrap alike, so the result is still exact.
        EXPECT_EQ(t.r(1).s32_min_value, S32_MIN);
        EXPECT_EQ(t.r(1).s32_max_value, S32_MIN);
        EXPECT_EQ(t.r(1).u32_min_value, 0x80000000u);
        EXPECT_EQ(t.r(1).u32_max_value, 0x80000000u);
        EXPECT_TRUE(tnum_equals_const(t.r(1).var_off, 0x80000000));
        EXPECT_EQ(t.r(1).umax_value, 0x80000000u);
    }
    // [0, 0x10000] * 2: the 64-bit bounds from the factors, the 32-bit ones
    // only from the tracked number.
    {
        test_env t({insn(A64 | BPF_MUL | BPF_K, 1, 0, 0, 2)});
        t.scalar(1, 0, 0x10000);
        ASSERT_EQ(t.alu(0), 0);
        EXPECT_EQ(t.r(1).umax_value, 0x20000u);
        // Holding 0x10000 takes 17 unknown bits, mask 0x1ffff, and doubling that gives 0x3fffe.
        // This is looser than the 0x20000 of the 64-bit bounds.
        EXPECT_EQ(t.r(1).u32_max_value, 0x3fffeu);
    }
    // A 64-bit shift left by 32 of s32 [-1, 1].
    {
        test_env t({insn(A64 | BPF_LSH | BPF_K, 1, 0, 0, 32)});
        t.scalar(1, 0, ~u64(0));
        t.r(1).s32_min_value = -1;
        t.r(1).s32_max_value = 1;
        // The 32-bit bounds were written by hand, so the other views of the register must be
        // brought into line before the check uses them.
        reg_bounds_sync(&t.r(1));
        ASSERT_EQ(t.alu(0), 0);
        // Shifting by 32 moves the low word into the upper half, so its signed range [-1, 1]
        // becomes [-2^32, 2^32], although nothing was known of the 64-bit value.
        EXPECT_EQ(t.r(1).smin_value, -(s64(1) << 32));
        EXPECT_EQ(t.r(1).smax_value, s64(1) << 32);
    }
    // Which register sources keep bounds: add, subtract and and do.
    struct row {
        u8 code;
        bool unknown;
    } rows[] = {
        {A64 | BPF_ADD | BPF_X, false}, {A64 | BPF_SUB | BPF_X, false}, {A64 | BPF_AND | BPF_X, false},
        {A64 | BPF_MUL | BPF_X, true},  {A64 | BPF_OR | BPF_X, true},   {A64 | BPF_XOR | BPF_X, true},
        {A64 | BPF_LSH | BPF_X, true},  {A32 | BPF_RSH | BPF_X, true},  {A64 | BPF_ARSH | BPF_X, true},
    };
    for (auto& w : rows) {
        test_env t({insn(w.code, 1, 2)});
        // With [10, 100] and [0, 3] an add gives [10, 103], so an operation that keeps bounds
        // cannot end at the full 64-bit maximum by chance.
        t.scalar(1, 10, 100);
        t.scalar(2, 0, 3);
        ASSERT_EQ(t.alu(0), 0);
        // Even a 32-bit operation leaves all 64 bits unknown here.
        EXPECT_EQ(tnum_is_unknown(t.r(1).var_off), w.unknown) << std::hex << int(w.code);
        EXPECT_EQ(t.r(1).umax_value == ~u64(0), w.unknown) << std::hex << int(w.code);
    }
    // Shifts by a known register at or past the width, divide and modulo of
    // constants, and a source whose bounds cross: unknown.
    struct src {
        u8 code;
        u64 src_value;
    } srcs[] = {
        {A64 | BPF_LSH | BPF_X, 64},
        {A32 | BPF_LSH | BPF_X, 32},
        {A32 | BPF_RSH | BPF_X, 0x100000003},
        {A64 | BPF_DIV | BPF_X, 3},
        {A64 | BPF_MOD | BPF_X, 3},
    };
    // The source 0x100000003 has 3 in its low half, but the full value is compared with the width,
    // so the 32-bit shift is not treated as a shift by 3. The divide would give exactly 4, yet
    // constants are not folded for it.
    for (auto& w : srcs) {
        test_env t({insn(w.code, 1, 2)});
        t.known(1, 12);
        t.known(2, w.src_value);
        ASSERT_EQ(t.alu(0), 0);
        EXPECT_FALSE(tnum_is_const(t.r(1).var_off)) << std::hex << int(w.code);
        // Only the low half is tested, which suits both the 64-bit rows and the 32-bit ones, whose
        // upper half may be known to be zero.
        EXPECT_EQ(t.r(1).var_off.mask & 0xffffffff, 0xffffffffu) << std::hex << int(w.code);
    }
    test_env t({insn(A64 | BPF_ADD | BPF_X, 1, 2)});
    t.known(1, 12);
    t.scalar(2, 0, 3);
    // A minimum of 5 over a maximum of 4 admits no value. The operation must still succeed, and
    // give an unknown result rather than compute with such bounds.
    t.r(2).smin_value = 5;
    t.r(2).smax_value = 4;
    ASSERT_EQ(t.alu(0), 0);
    EXPECT_TRUE(tnum_is_unknown(t.r(1).var_off));
}

TEST(AluCheck, PreciseDestinationMarksTheSource)
{
    // The source's value reaches back into the checkpoint above, which set it.
    test_env t({insn(A64 | BPF_MOV | BPF_K, 2, 0, 0, 5), insn(A64 | BPF_ADD | BPF_X, 1, 2)});
    t.scalar(1, 0, 10);
    t.scalar(2, 0, 10);
    t.checkpoint(0, 0, 1);
    // Set before the add, because the sum depends on both operands: if the destination has to be
    // exact, the source must be exact too, or states with different sources could be taken as
    // equal.
    t.r(1).precise = true;
    ASSERT_EQ(t.alu(1), 0);
    EXPECT_TRUE(t.parent_frames[0].regs[2].precise);
    // The request is for the source alone, so R1 in the checkpoint stays unmarked.
    EXPECT_FALSE(t.parent_frames[0].regs[1].precise);
    // The add itself still tracks ranges as usual: 10 + 10 = 20.
    EXPECT_EQ(t.r(1).umax_value, 20u);
    // A destination that is not precise asks nothing of the source.
    test_env u({insn(A64 | BPF_ADD | BPF_X, 1, 2)});
    u.scalar(1, 0, 10);
    u.scalar(2, 0, 10);
    u.checkpoint(0, 0, 0);
    ASSERT_EQ(u.alu(0), 0);
    EXPECT_FALSE(u.parent_frames[0].regs[2].precise);
}

TEST(AluCheck, ValueArithmeticIsRecordedForSanitising)
{
    test_env t({insn(A64 | BPF_ADD | BPF_X, 1, 2), insn(A64 | BPF_ADD | BPF_K, 1, 0, 0, 2)}, false);
    t.scalar(1, 0, 10);
    t.scalar(2, 0, 10);
    ASSERT_EQ(t.alu(0), 0);
    // Arithmetic between two plain values is noted with its own state and a limit of 0, so that
    // another path using the same instruction on a pointer can be noticed.
    EXPECT_EQ(t.aux[0].alu_state, BPF_ALU_NON_POINTER);
    EXPECT_EQ(t.aux[0].alu_limit, 0u);
    ASSERT_EQ(t.alu(1), 0);
    // With an immediate operand nothing is recorded.
    EXPECT_EQ(t.aux[1].alu_state, 0);
    // A path that recorded pointer masking before conflicts.
    t.aux[0].alu_state = BPF_ALU_SANITIZE_DST;
    EXPECT_EQ(t.alu(0), -EACCES);
    EXPECT_EQ(verifier_log(), "R1 tried to add from different maps, paths or scalars, pointer arithmetic with it "
                              "prohibited for !root\n");
}

}  // namespace
