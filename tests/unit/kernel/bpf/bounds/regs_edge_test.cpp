// Register state at full width: marking, the derivation's edge cases, the
// sign-extending coercions, operand checks and read marks.
#include <gtest/gtest.h>

#include <orvek/errno.h>
#include <orvek/kernel.h>

#include "verifier_env.h"
#include "verifier_internal.h"

namespace {

using namespace bounds_test;
using namespace orvek;

bpf_reg_state unknown_reg()
{
    bpf_verifier_env env{};
    env.bpf_capable = true;
    bpf_reg_state r{};
    __mark_reg_unknown(&env, &r);
    return r;
}

TEST(RegState, SyncEdges)
{
    bpf_reg_state r = unknown_reg();
    // Both signed bounds are negative, so their order survives the cast to unsigned: -3 becomes
    // 0xfffffffd and -1 becomes 0xffffffff. A range crossing zero would not carry over this way.
    r.s32_min_value = -3;
    r.s32_max_value = -1;
    reg_bounds_sync(&r);
    EXPECT_EQ(r.u32_min_value, 0xfffffffdu);
    EXPECT_EQ(r.u32_max_value, 0xffffffffu);

    r = unknown_reg();
    // A tracked number is {value, mask}, a set mask bit being unknown. Bits 0 to 7 are unknown and
    // the rest known zero, so signed and unsigned bounds agree on [0, 255] at both widths.
    r.var_off = {0, 0xff};
    reg_bounds_sync(&r);
    EXPECT_EQ(r.umin_value, 0u);
    EXPECT_EQ(r.umax_value, 255u);
    EXPECT_EQ(r.smin_value, 0);
    EXPECT_EQ(r.smax_value, 255);
    EXPECT_EQ(r.u32_min_value, 0u);
    EXPECT_EQ(r.u32_max_value, 255u);
    EXPECT_EQ(r.s32_min_value, 0);
    EXPECT_EQ(r.s32_max_value, 255);
}

TEST(RegState, Combine32Into64)
{
    // Upper half unknown: the 64-bit bounds are dropped and learnt back from
    // the tracked number only.
    bpf_reg_state r = unknown_reg();
    // Low mask 0xef leaves bit 4 known one and bits 8 to 31 known zero. [0x10, 0x20] fits in six
    // bits, so bits 6 and 7 become known zero too, leaving 0x10 with mask 0x2f: lowest 0x10,
    // highest 0x3f. The seeded umin of 0x1000 must vanish.
    r.var_off = {0x10, 0xffffffff000000ef};
    r.umin_value = 0x1000;
    r.u32_min_value = 0x10;
    r.u32_max_value = 0x20;
    __reg_combine_32_into_64(&r);
    EXPECT_EQ(r.umin_value, 0x10u);
    EXPECT_EQ(r.umax_value, 0xffffffff0000003fu);  // the low half narrowed by [0x10, 0x20]
    // Upper half known zero and a negative signed minimum: [0, U32_MAX].
    r = unknown_reg();
    r.var_off = {0, 0xffffffff};
    // With the upper half zero, a low half of -1 reads as 4294967295 in 64 bits, so the signed
    // 32-bit minimum cannot be copied up.
    r.s32_min_value = -1;
    r.s32_max_value = 5;
    __reg_combine_32_into_64(&r);
    EXPECT_EQ(r.smin_value, 0);
    EXPECT_EQ(r.smax_value, s64(U32_MAX));
    EXPECT_EQ(r.umax_value, u64(U32_MAX));
}

TEST(RegState, SignExtendingCoercions)
{
    // Bounds are extended end by end when the bits above the size agree and the sign bit is the
    // same: 0x180 and 0x1ff give -128 and -1. From 0x7f to 0x80 the sign flips, 127 then -128, so
    // the result falls back to the full range of the size and var_off is unknown.
    struct row {
        int size;
        u64 lo, hi;  // the register's 64-bit range (a constant when equal)
        s64 smin, smax;
        u32 u32min, u32max;
        bool var_off_unknown;
    } rows[] = {
        {1, 0x80, 0x80, -128, -128, 0xffffff80, 0xffffff80, false},
        {1, 0x7f, 0x80, -128, 127, 0, U32_MAX, true},
        {1, 0x10, 0x20, 0x10, 0x20, 0x10, 0x20, false},
        {1, 0x180, 0x1ff, -128, -1, 0xffffff80, 0xffffffff, false},
        {2, 0x8000, 0x8001, -32768, -32767, 0xffff8000, 0xffff8001, false},
        {4, 0x80000000, 0x80000000, S32_MIN, S32_MIN, 0x80000000, 0x80000000, false},
        {4, 0, 0x100000000, S32_MIN, S32_MAX, 0, U32_MAX, true},
    };
    for (auto& w : rows) {
        bpf_reg_state r = unknown_reg();
        if (w.lo == w.hi)
            __mark_reg_known(&r, w.lo);
        else {
            r.umin_value = w.lo;
            r.umax_value = w.hi;
            reg_bounds_sync(&r);
        }
        coerce_reg_to_size_sx(&r, w.size);
        EXPECT_EQ(r.smin_value, w.smin) << w.size << " " << w.lo;
        EXPECT_EQ(r.smax_value, w.smax) << w.size << " " << w.lo;
        EXPECT_EQ(r.u32_min_value, w.u32min) << w.size << " " << w.lo;
        EXPECT_EQ(r.u32_max_value, w.u32max) << w.size << " " << w.lo;
        EXPECT_EQ(tnum_is_unknown(r.var_off), w.var_off_unknown) << w.size << " " << w.lo;
        if (w.lo == w.hi) {
            EXPECT_EQ(r.umin_value, u64(w.smin));
        }
    }
    // Within the subregister: the constant 0x80 of one byte is -128 in 32 bits.
    bpf_reg_state r = unknown_reg();
    __mark_reg_known(&r, 0x80);
    coerce_subreg_to_size_sx(&r, 1);
    EXPECT_EQ(r.s32_min_value, -128);
    EXPECT_EQ(r.u32_max_value, 0xffffff80u);
}

TEST(RegState, Marking)
{
    test_env t({insn(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 1)}, false);
    // Without the BPF capability every unknown scalar is precise.
    __mark_reg_unknown(&t.env, &t.r(3));
    EXPECT_TRUE(t.r(3).precise);
    EXPECT_EQ(t.r(3).type, SCALAR_VALUE);
    EXPECT_TRUE(tnum_is_unknown(t.r(3).var_off));
    t.env.bpf_capable = true;
    // A register with pointer state left in it: the mark must clear id, off and map_uid, or the
    // scalar would keep ties to a map.
    t.r(4).type = PTR_TO_MAP_VALUE;
    t.r(4).id = 7;
    t.r(4).off = 16;
    t.r(4).map_uid = 9;
    __mark_reg_unknown(&t.env, &t.r(4));
    EXPECT_FALSE(t.r(4).precise);
    EXPECT_EQ(t.r(4).id, 0u);
    EXPECT_EQ(t.r(4).off, 0);
    EXPECT_EQ(t.r(4).map_uid, 0u);
    __mark_reg_known(&t.r(4), 0x1234);
    EXPECT_TRUE(tnum_equals_const(t.r(4).var_off, 0x1234));
    EXPECT_EQ(t.r(4).u32_max_value, 0x1234u);

    // A register number out of range resets the frame.
    t.r(5).type = SCALAR_VALUE;
    // Registers run from R0 to R10, so 11 is the first invalid number. This call spares the frame
    // pointer; mark_reg_known_zero below resets R10 as well.
    mark_reg_unknown(&t.env, t.regs(), 11);
    EXPECT_EQ(verifier_log(), "mark_reg_unknown(regs, 11)\n");
    EXPECT_EQ(t.r(5).type, NOT_INIT);
    EXPECT_EQ(t.r(10).type, PTR_TO_STACK);
    verifier_log().clear();
    mark_reg_known_zero(&t.env, t.regs(), 12);
    EXPECT_EQ(verifier_log(), "mark_reg_known_zero(regs, 12)\n");
    EXPECT_EQ(t.r(10).type, NOT_INIT);
}

TEST(RegState, OperandChecks)
{
    // Instruction 0 writes R1 in 32 bits; instructions 1 and 2 read it in 64. The check learns the
    // width of a read from the instruction at insn_idx, which is therefore moved by hand below.
    test_env t({insn(BPF_ALU | BPF_MOV | BPF_K, 1, 0, 0, 1), insn(BPF_ALU64 | BPF_ADD | BPF_X, 2, 1),
                insn(BPF_ALU64 | BPF_ADD | BPF_X, 3, 1)});
    EXPECT_EQ(__check_reg_arg(&t.env, t.regs(), 11, SRC_OP), -EINVAL);
    EXPECT_EQ(verifier_log(), "R11 is invalid\n");
    verifier_log().clear();
    EXPECT_EQ(__check_reg_arg(&t.env, t.regs(), 10, DST_OP), -EACCES);
    EXPECT_EQ(verifier_log(), "frame pointer is read only\n");
    verifier_log().clear();
    EXPECT_EQ(__check_reg_arg(&t.env, t.regs(), 4, SRC_OP), -EACCES);
    EXPECT_EQ(verifier_log(), "R4 !read_ok\n");
    EXPECT_EQ(__check_reg_arg(&t.env, t.regs(), 10, SRC_OP), 0);

    // A 32-bit write, then a 64-bit read: the writer must zero-extend, once.
    EXPECT_EQ(t.alu(0), 0);
    // The writer's index is stored plus one, 0 as 1, which keeps it apart from DEF_NOT_SUBREG.
    EXPECT_EQ(t.r(1).subreg_def, 1);
    EXPECT_TRUE(t.r(1).live & REG_LIVE_WRITTEN);
    t.env.insn_idx = 1;
    EXPECT_EQ(__check_reg_arg(&t.env, t.regs(), 1, SRC_OP), 0);
    EXPECT_TRUE(t.aux[0].zext_dst);
    EXPECT_EQ(t.r(1).subreg_def, DEF_NOT_SUBREG);
    // Cleared by hand so that a second mark would show. None comes, because the first read already
    // set subreg_def to DEF_NOT_SUBREG.
    t.aux[0].zext_dst = false;
    t.env.insn_idx = 2;
    EXPECT_EQ(__check_reg_arg(&t.env, t.regs(), 1, SRC_OP), 0);
    EXPECT_FALSE(t.aux[0].zext_dst);
    // 0x402 is bits 1 and 10: R1 and R10 were touched.
    EXPECT_EQ(t.env.scratched_regs & 0x402u, 0x402u);
}

TEST(RegState, ReadMarksClimbTheParents)
{
    test_env t({insn(BPF_ALU64 | BPF_ADD | BPF_X, 2, 1)});
    bpf_reg_state chain[4]{};
    // The last element keeps a null parent, which ends the walk. Starting at the parent of
    // chain[0], it marks elements 1, 2 and 3, hence a longest walk of 3.
    for (int i = 0; i < 3; i++)
        chain[i].parent = &chain[i + 1];
    EXPECT_EQ(mark_reg_read(&t.env, &chain[0], chain[0].parent, REG_LIVE_READ32), 0);
    EXPECT_EQ(chain[3].live, REG_LIVE_READ32);
    EXPECT_EQ(t.env.longest_mark_read_walk, 3u);
    EXPECT_EQ(mark_reg_read(&t.env, &chain[0], chain[0].parent, REG_LIVE_READ64), 0);
    // Exact equality: the wider read replaces REG_LIVE_READ32 and is not added to it.
    EXPECT_EQ(chain[1].live, REG_LIVE_READ64);
    EXPECT_EQ(chain[3].live, REG_LIVE_READ64);
    // A write in a state screens the states above it.
    bpf_reg_state top{}, mid{}, low{};
    low.parent = &mid;
    mid.parent = &top;
    // mid still takes the read mark, but the walk stops there: the value was written in mid, so
    // what top held does not matter.
    mid.live = REG_LIVE_WRITTEN;
    EXPECT_EQ(mark_reg_read(&t.env, &low, low.parent, REG_LIVE_READ64), 0);
    EXPECT_EQ(mid.live, REG_LIVE_WRITTEN | REG_LIVE_READ64);
    EXPECT_EQ(top.live, 0u);
    // A finished state must never be reached.
    bpf_reg_state done{}, child{};
    done.live = REG_LIVE_DONE;
    done.type = SCALAR_VALUE;
    done.var_off = {5, 0};
    child.parent = &done;
    EXPECT_EQ(mark_reg_read(&t.env, &child, child.parent, REG_LIVE_READ64), -EFAULT);
    EXPECT_NE(verifier_log().find("verifier BUG type "), std::string::npos);
    EXPECT_NE(verifier_log().find(" var_off 5 off 0\n"), std::string::npos);
}

TEST(RegState, Reg64AndDefinedRegister)
{
    bpf_reg_state scalar{}, ptr{};
    scalar.type = SCALAR_VALUE;
    ptr.type = PTR_TO_MAP_VALUE;
    // Use decides the width, not the access size alone. A load's base address is 64-bit; a
    // four-byte load writes 32 bits unless it sign-extends (BPF_MEMSX); a byte swap goes by its
    // imm, even in the BPF_ALU class; and a pointer counts as 64-bit even in a four-byte store.
    struct row {
        bpf_insn i;
        const bpf_reg_state* reg;
        int t;
        bool want;
    } rows[] = {
        {insn(BPF_JMP | BPF_EXIT), &scalar, SRC_OP, true},
        {insn(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_CALL), &scalar, SRC_OP, false},
        {insn(BPF_JMP | BPF_CALL), &scalar, SRC_OP, true},
        {insn(BPF_JMP | BPF_CALL), &scalar, DST_OP, false},
        {insn(BPF_ALU64 | BPF_END, 1, 0, 0, 16), &scalar, SRC_OP, false},
        {insn(BPF_ALU64 | BPF_END, 1, 0, 0, 64), &scalar, SRC_OP, true},
        {insn(BPF_ALU | BPF_END, 1, 0, 0, 64), &scalar, SRC_OP, true},
        {insn(BPF_ALU | BPF_ADD | BPF_X, 1, 2), &scalar, SRC_OP, false},
        {insn(BPF_JMP32 | BPF_JEQ | BPF_K, 1), &scalar, SRC_OP, false},
        {insn(BPF_LDX | BPF_MEM | BPF_W, 1, 2), &ptr, SRC_OP, true},
        {insn(BPF_LDX | BPF_MEM | BPF_W, 1, 2), &scalar, DST_OP, false},
        {insn(BPF_LDX | BPF_MEM | BPF_DW, 1, 2), &scalar, DST_OP, true},
        {insn(BPF_LDX | BPF_MEMSX | BPF_W, 1, 2), &scalar, DST_OP, true},
        {insn(BPF_STX | BPF_MEM | BPF_W, 1, 2), &ptr, SRC_OP, true},
        {insn(BPF_STX | BPF_MEM | BPF_W, 1, 2), &scalar, SRC_OP, false},
        {insn(BPF_LD | BPF_ABS | BPF_W), &scalar, DST_OP, false},
        {insn(BPF_LD | BPF_IMM | BPF_DW, 1), &scalar, DST_OP, true},
        {insn(BPF_ST | BPF_MEM | BPF_W, 1), &scalar, SRC_OP, true},
    };
    for (auto& w : rows)
        EXPECT_EQ(is_reg64(&w.i, 1, w.reg, w.t), w.want) << std::hex << int(w.i.code) << " " << w.t;

    // -1 means that no register is written. BPF_FETCH returns the old memory value in the source
    // register, 4, while BPF_CMPXCHG uses R0 whatever the operands.
    struct def {
        bpf_insn i;
        int want;
    } defs[] = {
        {insn(BPF_JMP | BPF_JA), -1},
        {insn(BPF_ST | BPF_MEM | BPF_W, 3), -1},
        {insn(BPF_STX | BPF_MEM | BPF_W, 3, 4), -1},
        {insn(BPF_STX | BPF_ATOMIC | BPF_W, 3, 4, 0, BPF_ADD), -1},
        {insn(BPF_STX | BPF_ATOMIC | BPF_W, 3, 4, 0, BPF_ADD | BPF_FETCH), 4},
        {insn(BPF_STX | BPF_ATOMIC | BPF_DW, 3, 4, 0, BPF_CMPXCHG), 0},
        {insn(BPF_ALU64 | BPF_ADD | BPF_K, 6), 6},
    };
    for (auto& d : defs)
        EXPECT_EQ(insn_def_regno(&d.i), d.want) << std::hex << int(d.i.code);
}

TEST(RegState, InvalidScalarMessage)
{
    test_env t({insn(BPF_JMP | BPF_EXIT)});
    // Printed as (value; mask), so (0x0; 0x1) means that bit 0 is unknown: 0 or 1. The constant 2
    // has an empty mask and prints as (0x2; 0x0).
    tnum range = tnum_range(0, 1);
    bpf_reg_state r = unknown_reg();
    verbose_invalid_scalar(&t.env, &r, &range, "callback return", "R0");
    EXPECT_EQ(verifier_log(), "At callback return the register R0 has unknown scalar value should have been in (0x0; 0x1)\n");
    verifier_log().clear();
    __mark_reg_known(&r, 2);
    verbose_invalid_scalar(&t.env, &r, &range, "program exit", "R0");
    EXPECT_EQ(verifier_log(), "At program exit the register R0 has value (0x2; 0x0) should have been in (0x0; 0x1)\n");
}

}  // namespace
