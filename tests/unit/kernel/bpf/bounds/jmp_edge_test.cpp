// check_cond_jmp_op on register states: refusals, predicted branches and
// their speculative paths, both narrowed states, linked registers and the
// packet-end rule.
#include <gtest/gtest.h>

#include <orvek/errno.h>
#include <orvek/kernel.h>

#include "verifier_env.h"
#include "verifier_internal.h"

namespace {

using namespace bounds_test;
using namespace orvek;

constexpr u8 J64 = BPF_JMP, J32 = BPF_JMP32;

// Whatever branch was pushed last is read here, which is the taken side when both ways are open
// but the fall-through when a predicted jump pushes a speculative path. At least one branch must
// have been pushed, since back() on an empty list is undefined.
bpf_reg_state& taken_reg(int n) { return pushed_branches().back()->frame.regs[n]; }

TEST(JmpCheck, Refusals)
{
    // Each row is one jump run at index 0. R4 is the only register used here that the loop leaves
    // unset, hence its unreadable row. The last two rows need an unprivileged loader, because
    // comparing a pointer is refused only there.
    struct row {
        bpf_insn i;
        bool capable;
        int err;
        const char* msg;
    } rows[] = {
        {insn(J64 | BPF_JA, 1), true, -EINVAL, "invalid BPF_JMP/JMP32 opcode 0\n"},
        {insn(J32 | 0xe0, 1), true, -EINVAL, "invalid BPF_JMP/JMP32 opcode e0\n"},
        {insn(J64 | BPF_JEQ | BPF_X, 1, 2, 0, 1), true, -EINVAL, "BPF_JMP/JMP32 uses reserved fields\n"},
        {insn(J64 | BPF_JEQ | BPF_K, 1, 2), true, -EINVAL, "BPF_JMP/JMP32 uses reserved fields\n"},
        {insn(J64 | BPF_JEQ | BPF_K, 4), true, -EACCES, "R4 !read_ok\n"},
        {insn(J64 | BPF_JGT | BPF_X, 1, 3), false, -EACCES, "R3 pointer comparison prohibited\n"},
        {insn(J64 | BPF_JGT | BPF_K, 3, 0, 0, 7), false, -EACCES, "R3 pointer comparison prohibited\n"},
    };
    for (auto& w : rows) {
        test_env t({w.i, insn(J64 | BPF_EXIT)}, w.capable);
        t.scalar(1, 0, 10);
        t.scalar(2, 0, 10);
        t.r(3).type = PTR_TO_CTX;
        EXPECT_EQ(t.jmp(0), w.err) << w.msg;
        // The whole log is compared, so a row also fails on extra text or on messages left from
        // the row before.
        EXPECT_EQ(verifier_log(), w.msg);
    }
    // A privileged loader may compare pointers; a branch that cannot be
    // pushed fails the check.
    test_env t({insn(J64 | BPF_JGT | BPF_K, 3, 0, 0, 7)});
    t.r(3).type = PTR_TO_CTX;
    EXPECT_EQ(t.jmp(0), 0);
    // Set only after the same jump has passed, so the failed push is the one thing that differs
    // between the two calls.
    fail_push = true;
    EXPECT_EQ(t.jmp(0), -EFAULT);
}

TEST(JmpCheck, NonNullPointerAgainstZeroIsPredicted)
{
    for (bool capable : {true, false}) {
        test_env t({insn(J64 | BPF_JNE | BPF_K, 1, 0, 5, 0)}, capable);
        t.r(1).type = PTR_TO_MAP_VALUE;
        // The result is one less than the instruction to walk next: a jump at 0 with offset 5
        // targets 6 and reports 5, while a fall-through reports 0.
        int next = 0;
        ASSERT_EQ(t.jmp(0, &next), 0);
        EXPECT_EQ(next, 5);  // the walk goes on at the target (after the +1)
        if (capable) {
            EXPECT_TRUE(pushed_branches().empty());
        } else {
            // The fall-through is walked speculatively, knowing nothing of R1.
            ASSERT_EQ(pushed_branches().size(), 1u);
            EXPECT_TRUE(pushed_branches()[0]->speculative);
            EXPECT_EQ(pushed_branches()[0]->insn_idx, 1);
            EXPECT_EQ(taken_reg(1).type, SCALAR_VALUE);
        }
    }
    // jne is the expected prediction of "pointer != 0": 1 for a type that cannot be null, -1 when
    // the type does not settle it. The PTR_TO_BTF_ID rows show that the base type is not enough: a
    // reference id or PTR_TRUSTED decides it, and adding MEM_RCU makes it open again.
    struct row {
        u32 type;
        u32 ref_obj_id;
        int jne;
    } rows[] = {
        {PTR_TO_MAP_VALUE, 0, 1},
        {PTR_TO_MAP_VALUE | PTR_MAYBE_NULL, 0, -1},
        {PTR_TO_SOCKET, 0, 1},
        {PTR_TO_MEM | MEM_RDONLY, 0, 1},
        {PTR_TO_CTX, 0, -1},
        {PTR_TO_STACK, 0, -1},
        {PTR_TO_BTF_ID, 0, -1},
        {PTR_TO_BTF_ID, 3, 1},
        {PTR_TO_BTF_ID | PTR_TRUSTED, 0, 1},
        {PTR_TO_BTF_ID | MEM_ALLOC | NON_OWN_REF, 0, 1},
        {PTR_TO_BTF_ID | PTR_TRUSTED | MEM_RCU, 0, -1},
    };
    for (auto& w : rows) {
        bpf_reg_state r{};
        r.type = w.type;
        r.ref_obj_id = w.ref_obj_id;
        EXPECT_EQ(is_branch_taken(&r, 0, BPF_JNE, false), w.jne) << std::hex << w.type;
        // Equality is the complement, so a known 1 turns into 0, but an undecided -1 stays -1.
        EXPECT_EQ(is_branch_taken(&r, 0, BPF_JEQ, false), w.jne < 0 ? -1 : 0) << std::hex << w.type;
        // Being non-null says nothing about equality with 1, so even the decided types give no
        // prediction here.
        EXPECT_EQ(is_branch_taken(&r, 1, BPF_JNE, false), -1) << std::hex << w.type;
    }
}

TEST(JmpCheck, ScalarConstantPredictionMarksPrecise)
{
    test_env t({insn(J64 | BPF_JGT | BPF_X, 1, 2, 3)});
    t.scalar(1, 20, 30);
    t.known(2, 10);
    // Precision marks are carried back into the parent state, so one has to exist before the jump
    // runs. Without the marks, a state with other values could later be pruned as equivalent
    // although it would take the other branch.
    t.checkpoint(0, 0, 0);
    int next = 0;
    ASSERT_EQ(t.jmp(0, &next), 0);
    EXPECT_EQ(next, 3);
    EXPECT_TRUE(t.parent_frames[0].regs[1].precise);
    EXPECT_TRUE(t.parent_frames[0].regs[2].precise);
    EXPECT_TRUE(pushed_branches().empty());
    // Constant destination, unknown source: the flipped test on the source.
    test_env u({insn(J64 | BPF_JGT | BPF_X, 2, 1, 3)});
    u.scalar(1, 20, 30);
    u.known(2, 10);
    ASSERT_EQ(u.jmp(0, &next), 0);
    // 10 > R1 is tested as R1 < 10, which is false for all of 20..30. The earlier call left 3 in
    // next, so 0 proves that the fall-through was reported.
    EXPECT_EQ(next, 0);
}

TEST(JmpCheck, NarrowingEdges)
{
    {
        test_env t({insn(J32 | BPF_JGT | BPF_K, 1, 0, 2, 5)});
        t.scalar(1, 0, ~u64(0));
        t.r(1).u32_max_value = 10;
        // Writing one bound by hand leaves the others stale; the sync brings them into agreement
        // before the jump reads them.
        reg_bounds_sync(&t.r(1));
        ASSERT_EQ(t.jmp(0), 0);
        ASSERT_EQ(pushed_branches().size(), 1u);
        EXPECT_EQ(pushed_branches()[0]->insn_idx, 3);
        EXPECT_EQ(taken_reg(1).u32_min_value, 6u);
        EXPECT_EQ(taken_reg(1).u32_max_value, 10u);
        EXPECT_EQ(t.r(1).u32_min_value, 0u);
        EXPECT_EQ(t.r(1).u32_max_value, 5u);
        // The unknown upper half keeps the 64-bit bounds wide.
        EXPECT_EQ(t.r(1).smin_value, INT64_MIN);
        EXPECT_EQ(taken_reg(1).smin_value, INT64_MIN);
        EXPECT_GT(taken_reg(1).umax_value, u64(U32_MAX));
    }
    {
        // The range -5..10 crosses zero, so as unsigned numbers it reaches both ends of the word
        // and only the signed bounds can show the split into 0..10 and -5..-1.
        test_env t({insn(J64 | BPF_JSGT | BPF_K, 1, 0, 0, -1)});
        t.scalar(1, 0, ~u64(0));
        t.r(1).smin_value = -5;
        t.r(1).smax_value = 10;
        reg_bounds_sync(&t.r(1));
        ASSERT_EQ(t.jmp(0), 0);
        EXPECT_EQ(taken_reg(1).smin_value, 0);
        EXPECT_EQ(taken_reg(1).smax_value, 10);
        EXPECT_EQ(t.r(1).smin_value, -5);
        EXPECT_EQ(t.r(1).smax_value, -1);
    }
    {
        // Equal registers must lie in both ranges, so 0..100 and 50..200 meet in 50..100 for each.
        // Inequality of two ranges rules out no single value, so the fall-through keeps 200.
        test_env t({insn(J64 | BPF_JEQ | BPF_X, 1, 2)});
        t.scalar(1, 0, 100);
        t.scalar(2, 50, 200);
        ASSERT_EQ(t.jmp(0), 0);
        for (int n : {1, 2}) {
            EXPECT_EQ(taken_reg(n).umin_value, 50u);
            EXPECT_EQ(taken_reg(n).umax_value, 100u);
        }
        EXPECT_EQ(t.r(2).umax_value, 200u);
    }
}

TEST(JmpCheck, LinkedRegisters)
{
    test_env t({insn(BPF_ALU64 | BPF_MOV | BPF_X, 2, 1), insn(J64 | BPF_JGT | BPF_K, 1, 0, 0, 10)});
    t.scalar(1, 0, 100);
    ASSERT_EQ(t.alu(0), 0);
    ASSERT_NE(t.r(1).id, 0u);
    ASSERT_EQ(t.jmp(1), 0);
    EXPECT_EQ(t.r(2).umax_value, 10u);
    EXPECT_EQ(taken_reg(2).umin_value, 11u);
    EXPECT_EQ(taken_reg(2).umax_value, 100u);
    // The set went into the jump history of the state before the branch.
    ASSERT_EQ(t.st.jmp_history_cnt, 1u);
    EXPECT_EQ(t.st.jmp_history[0].idx, 1u);
    linked_regs set{};
    linked_regs_unpack(t.st.jmp_history[0].linked_regs, &set);
    ASSERT_EQ(set.cnt, 2);
    EXPECT_TRUE(set.entries[0].is_reg);
    // The sum accepts R1 and R2 in either order.
    EXPECT_EQ(set.entries[0].regno + set.entries[1].regno, 3);

    // A seventh register with the id loses it; a spilled copy is linked.
    test_env u({insn(J64 | BPF_JGT | BPF_K, 1, 0, 0, 10)});
    bpf_stack_state slots[2]{};
    u.frame.stack = slots;
    u.frame.allocated_stack = 16;
    for (int n = 0; n < 8; n++) {
        u.scalar(n, 0, 100);
        u.r(n).id = 9;
    }
    // Copied after the ids are set, so the spill carries id 9 too and makes nine holders.
    slots[1].spilled_ptr = u.r(0);
    slots[1].slot_type[BPF_REG_SIZE - 1] = STACK_SPILL;
    linked_regs all{};
    // Registers are collected before stack slots: R0 to R5 fill the set, then R6, R7 and the spill
    // have their ids cleared, so nothing stays linked without being recorded.
    collect_linked_regs(&u.st, 9, &all);
    EXPECT_EQ(all.cnt, LINKED_REGS_MAX);
    EXPECT_EQ(u.r(5).id, 9u);
    EXPECT_EQ(u.r(6).id, 0u);
    EXPECT_EQ(slots[1].spilled_ptr.id, 0u);
    linked_regs some{};
    u.r(2).id = u.r(3).id = u.r(4).id = u.r(5).id = u.r(0).id = 0;
    u.r(1).id = 9;
    // The first collection cleared this id, so it is put back to leave R1 and the slot as the only
    // pair.
    slots[1].spilled_ptr.id = 9;
    collect_linked_regs(&u.st, 9, &some);
    ASSERT_EQ(some.cnt, 2);
    EXPECT_FALSE(some.entries[1].is_reg);
    EXPECT_EQ(some.entries[1].spi, 1);
    ASSERT_EQ(u.jmp(0), 0);
    EXPECT_EQ(slots[1].spilled_ptr.umax_value, 10u);
    // The pushed state has its own copy of the stack, so its slot holds the taken range while the
    // local one holds 0..10.
    EXPECT_EQ(pushed_branches().back()->stack[1].spilled_ptr.umin_value, 11u);
}

TEST(JmpCheck, LinkedSetPacking)
{
    linked_regs s{};
    s.cnt = 3;
    s.entries[0] = {1, {5}, true};
    s.entries[1] = {0, {63}, false};
    s.entries[2] = {7, {9}, true};
    u64 v = linked_regs_pack(&s);
    // The low four bits hold the count and each entry takes ten: three for the frame, six for the
    // number, one for the kind. With three entries the first starts at bit 4 + 2 * 10 = 24.
    EXPECT_EQ(v & 0xf, 3u);
    // The first entry sits highest: frame 1, number 5, a register.
    EXPECT_EQ((v >> 24) & 0x3ff, u64(1 | (5 << 3) | (1 << 9)));
    linked_regs back{};
    linked_regs_unpack(v, &back);
    ASSERT_EQ(back.cnt, 3);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(back.entries[i].frameno, s.entries[i].frameno);
        EXPECT_EQ(back.entries[i].regno, s.entries[i].regno);
        EXPECT_EQ(back.entries[i].is_reg, s.entries[i].is_reg);
    }
}

TEST(JmpCheck, PacketEndRule)
{
    // AT_PKT_END means the packet pointer is at or past the end, so >= is decided but > is not, as
    // the two may be equal. BEYOND_PKT_END settles both, and an ordinary range such as 8 settles
    // neither.
    struct row {
        u8 op;
        int range;
        bool end_is_dst;
        int pred;  // -1: both ways pushed
    } rows[] = {
        {BPF_JGT, BEYOND_PKT_END, false, 1}, {BPF_JLE, BEYOND_PKT_END, false, 0},
        {BPF_JGE, AT_PKT_END, false, 1},     {BPF_JLT, AT_PKT_END, false, 0},
        {BPF_JGE, BEYOND_PKT_END, false, 1}, {BPF_JGT, AT_PKT_END, false, -1},
        {BPF_JGT, 8, false, -1},             {BPF_JLT, BEYOND_PKT_END, true, 1},
        {BPF_JLE, AT_PKT_END, true, 1},      {BPF_JGT, AT_PKT_END, true, 0},
    };
    for (auto& w : rows) {
        // R1 stays the packet pointer and R2 the end; only the operand order changes, so JLT with
        // the end as destination asks whether end < packet.
        u8 dst = w.end_is_dst ? 2 : 1, src = w.end_is_dst ? 1 : 2;
        test_env t({insn(J64 | w.op | BPF_X, dst, src, 4)});
        t.r(1).type = PTR_TO_PACKET;
        t.r(1).range = w.range;
        t.r(2).type = PTR_TO_PACKET_END;
        int next = 0;
        ASSERT_EQ(t.jmp(0, &next), 0);
        // A pushed branch means undecided; otherwise next tells the way, 4 for the jump's offset
        // and 0 for the fall-through.
        int pred = pushed_branches().empty() ? (next == 4 ? 1 : 0) : -1;
        EXPECT_EQ(pred, w.pred) << int(w.op) << " " << w.range << " " << w.end_is_dst;
    }
}

}  // namespace
