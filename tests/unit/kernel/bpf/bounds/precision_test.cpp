// Precision backtracking on hand-built paths: the level-2 "mark_precise"
// lines and the precise marks of the checkpoint above for copies, spills,
// callees, helper calls, linked registers and the fall-back.
#include <gtest/gtest.h>

#include <orvek/errno.h>

#include "verifier_env.h"
#include "verifier_internal.h"

namespace {

using namespace bounds_test;
using namespace orvek;

// Runs mark_chain_precision over short programs whose path is made up by hand, then compares the
// log and the precise flags with what the backward walk should leave. A test fills the registers,
// takes a checkpoint, adds history entries where the path needs them, and calls mark(). The
// checkpoint comes after the registers because its parent state shows their values. Current state
// and checkpoint are kept apart: flags are looked up in parent_frames. call_env adds a program
// with one subprogram for the walks that cross a call.
bpf_insn ldx(u8 dst, u8 src, short off) { return insn(BPF_LDX | BPF_MEM | BPF_DW, dst, src, off); }
bpf_insn stx(u8 dst, u8 src, short off) { return insn(BPF_STX | BPF_MEM | BPF_DW, dst, src, off); }
// The offset counts from the next instruction: call_sub(2) at 1 lands on 1 + 1 + 2 = 4.
// BPF_PSEUDO_CALL in the source field tells it from a helper call.
bpf_insn call_sub(int imm) { return insn(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_CALL, 0, imm); }

struct precision_env : test_env {
    using test_env::test_env;
    // Gives r0 to r9 the range 0 to 100 and leaves r10, the frame pointer, alone. Must run before
    // checkpoint() for the parent state to hold these values.
    void scalars()
    {
        for (int n = 0; n < 10; n++)
            scalar(n, 0, 100);
        // Only the type changes, so r4 keeps its range in the log. As a pointer it serves as the
        // target of additions that need a precise scalar, and it can't be marked itself.
        r(4).type = PTR_TO_MAP_VALUE;
    }
    // Asks for regno to be precise just before the instruction at idx runs, so the walk starts
    // with the instruction that came before it. Returns 0 or a negative errno.
    int mark(u32 idx, int regno)
    {
        env.insn_idx = idx;
        // The expected lines are level-2 output, and the log is cleared so that it holds this one
        // walk only.
        env.log.level = BPF_LOG_LEVEL2;
        verifier_log().clear();
        return mark_chain_precision(&env, regno);
    }
    // Lists the precise registers of a checkpoint frame, each name followed by a space, so one
    // register reads "r3 " and none reads "".
    std::string precise_regs(int frame = 0)
    {
        std::string s;
        for (int n = 0; n < 10; n++)
            if (parent_frames[frame].regs[n].precise)
                s += "r" + std::to_string(n) + " ";
        return s;
    }
};

TEST(Precision, CopiesAndArithmetic)
{
    // Going back from 4 with r2: the addition at 3 needs r2 and r3, the copy at 2 trades r2 for
    // r1, and the constant at 1 settles r1. Only r3 is still open at the checkpoint, and the load
    // at 0 ends it.
    precision_env t({ldx(3, 6, 0), insn(A64 | BPF_MOV | BPF_K, 1, 0, 0, 5), insn(A64 | BPF_MOV | BPF_X, 2, 1),
                     insn(A64 | BPF_ADD | BPF_X, 2, 3), insn(A64 | BPF_ADD | BPF_X, 4, 2)});
    t.scalars();
    // The last argument is the first instruction of the current state: 1 to 4 belong to it and 0
    // lies before the checkpoint.
    t.checkpoint(0, 0, 1);
    ASSERT_EQ(t.mark(4, 2), 0);
    // The first stretch has subseq_idx -1 since nothing was walked after it; the second names 1,
    // where the later stretch began. The P in Pscalar shows the mark just set in the parent.
    EXPECT_EQ(verifier_log(), "mark_precise: frame0: last_idx 4 first_idx 1 subseq_idx -1 \n"
                              "mark_precise: frame0: regs=r2 stack= before 3: (0f) r2 += r3\n"
                              "mark_precise: frame0: regs=r2,r3 stack= before 2: (bf) r2 = r1\n"
                              "mark_precise: frame0: regs=r1,r3 stack= before 1: (b7) r1 = 5\n"
                              "mark_precise: frame0: parent state regs=r3 stack=:  "
                              "R0=scalar(umax=100,var_off=(0x0; 0x7f),s32_max=127,u32_max=127) "
                              "R1=scalar(umax=100,var_off=(0x0; 0x7f),s32_max=127,u32_max=127) "
                              "R2=scalar(umax=100,var_off=(0x0; 0x7f),s32_max=127,u32_max=127) "
                              "R3=Pscalar(umax=100,var_off=(0x0; 0x7f),s32_max=127,u32_max=127) "
                              "R4=map_value(off=0,ks=0,vs=0,umax=100,var_off=(0x0; 0x7f),s32_max=127,u32_max=127) "
                              "R5=scalar(umax=100,var_off=(0x0; 0x7f),s32_max=127,u32_max=127) "
                              "R6=scalar(umax=100,var_off=(0x0; 0x7f),s32_max=127,u32_max=127) "
                              "R7=scalar(umax=100,var_off=(0x0; 0x7f),s32_max=127,u32_max=127) "
                              "R8=scalar(umax=100,var_off=(0x0; 0x7f),s32_max=127,u32_max=127) "
                              "R9=scalar(umax=100,var_off=(0x0; 0x7f),s32_max=127,u32_max=127) R10=fp(off=0)\n"
                              "mark_precise: frame0: last_idx 0 first_idx 0 subseq_idx 1 \n"
                              "mark_precise: frame0: regs=r3 stack= before 0: (79) r3 = *(u64 *)(r6 +0)\n");
    EXPECT_EQ(t.precise_regs(), "r3 ");
    // The current state itself is not marked.
    EXPECT_FALSE(t.r(2).precise);
}

TEST(Precision, FillAndSpill)
{
    // The request moves from r2 to the stack slot at the fill, from the slot to r1 at the spill,
    // and ends at r1 = 7 beyond the checkpoint.
    precision_env t({insn(A64 | BPF_MOV | BPF_K, 1, 0, 0, 7), stx(10, 1, -8), ldx(2, 10, -8),
                     insn(A64 | BPF_ADD | BPF_X, 4, 2)});
    t.scalars();
    t.checkpoint(0, 0, 1);
    // Both stack accesses name slot 0 of frame 0.
    t.history(1, 0, INSN_F_STACK_ACCESS);
    // A history entry names an instruction and the one run before it. Entries are added in the
    // order of execution, the reverse of the walk.
    t.history(2, 1, INSN_F_STACK_ACCESS);
    ASSERT_EQ(t.mark(3, 2), 0);
    EXPECT_EQ(verifier_log(), "mark_precise: frame0: last_idx 3 first_idx 1 subseq_idx -1 \n"
                              "mark_precise: frame0: regs=r2 stack= before 2: (79) r2 = *(u64 *)(r10 -8)\n"
                              "mark_precise: frame0: regs= stack=-8 before 1: (7b) *(u64 *)(r10 -8) = r1\n"
                              "mark_precise: frame0: parent state regs=r1 stack=:  "
                              "R0=scalar(umax=100,var_off=(0x0; 0x7f),s32_max=127,u32_max=127) "
                              "R1=Pscalar(umax=100,var_off=(0x0; 0x7f),s32_max=127,u32_max=127) "
                              "R2=scalar(umax=100,var_off=(0x0; 0x7f),s32_max=127,u32_max=127) "
                              "R3=scalar(umax=100,var_off=(0x0; 0x7f),s32_max=127,u32_max=127) "
                              "R4=map_value(off=0,ks=0,vs=0,umax=100,var_off=(0x0; 0x7f),s32_max=127,u32_max=127) "
                              "R5=scalar(umax=100,var_off=(0x0; 0x7f),s32_max=127,u32_max=127) "
                              "R6=scalar(umax=100,var_off=(0x0; 0x7f),s32_max=127,u32_max=127) "
                              "R7=scalar(umax=100,var_off=(0x0; 0x7f),s32_max=127,u32_max=127) "
                              "R8=scalar(umax=100,var_off=(0x0; 0x7f),s32_max=127,u32_max=127) "
                              "R9=scalar(umax=100,var_off=(0x0; 0x7f),s32_max=127,u32_max=127) R10=fp(off=0)\n"
                              "mark_precise: frame0: last_idx 0 first_idx 0 subseq_idx 1 \n"
                              "mark_precise: frame0: regs=r1 stack= before 0: (b7) r1 = 7\n");
    EXPECT_EQ(t.precise_regs(), "r1 ");
}

TEST(Precision, SpilledSlotInTheCheckpoint)
{
    // The fill's slot was spilled before the checkpoint: its spilled scalar
    // there becomes precise.
    precision_env t({ldx(2, 10, -16), insn(A64 | BPF_ADD | BPF_X, 4, 2)});
    t.scalars();
    bpf_stack_state slots[2]{};
    t.frame.stack = slots;
    t.frame.allocated_stack = 16;
    t.checkpoint(0, 0, 0);
    // The parent gets slots of its own, so that the mark is seen in the checkpoint and not in the
    // current frame's array.
    bpf_stack_state parent_slots[2]{};
    // Setting the type of the last byte is enough here for the slot to be taken as a spilled
    // register.
    parent_slots[1].slot_type[BPF_REG_SIZE - 1] = STACK_SPILL;
    parent_slots[1].spilled_ptr = t.r(9);
    t.parent_frames[0].stack = parent_slots;
    // The slot number sits above INSN_F_SPI_SHIFT. Slot 1 is at -(1 + 1) * 8 = -16, the offset the
    // fill reads.
    t.history(0, 0, INSN_F_STACK_ACCESS | (1 << INSN_F_SPI_SHIFT));
    t.st.first_insn_idx = 0;
    ASSERT_EQ(t.mark(1, 2), 0);
    EXPECT_NE(verifier_log().find("mark_precise: frame0: parent state regs= stack=-16: "), std::string::npos)
        << verifier_log();
    EXPECT_TRUE(parent_slots[1].spilled_ptr.precise);
}

TEST(Precision, StoreThroughRequestedScalarFallsBack)
{
    // The store uses r2 as its address while r2 is being followed as a scalar. The walk can't
    // resolve that, so it marks all scalars of the checkpoint and still returns 0.
    precision_env t({stx(2, 1, 0), insn(A64 | BPF_ADD | BPF_X, 4, 2)});
    t.scalars();
    t.checkpoint(0, 0, 0);
    ASSERT_EQ(t.mark(1, 2), 0);
    EXPECT_NE(verifier_log().find("mark_precise: frame0: falling back to forcing all scalars precise\n"),
              std::string::npos);
    EXPECT_NE(verifier_log().find("force_precise: frame0: forcing r9 to be precise\n"), std::string::npos);
    // r4 is missing because it is a pointer.
    EXPECT_EQ(t.precise_regs(), "r0 r1 r2 r3 r5 r6 r7 r8 r9 ");
    // The fall-back must also drop the open request, or it would leak into the next walk.
    EXPECT_EQ(t.env.bt.reg_masks[0], 0u);
}

// Two frames: the main program calls the subprogram at 4.
//   0: r1 = 7; 1: call 4; 2: r4 += r0; 3: exit; 4: callee; 5: exit
struct call_env : precision_env {
    // The subprogram table must match the instructions: main covers 0 to 3 and the callee 4 to 5.
    // The checkpoint lies between r1 = 7 and the call, so a followed argument has to cross both
    // the call and the checkpoint.
    explicit call_env(bpf_insn callee_insn)
        : precision_env({insn(A64 | BPF_MOV | BPF_K, 1, 0, 0, 7), call_sub(2), insn(A64 | BPF_ADD | BPF_X, 4, 0),
                         insn(BPF_JMP | BPF_EXIT), callee_insn, insn(BPF_JMP | BPF_EXIT)})
    {
        env.subprog_info[0].start = 0;
        env.subprog_info[1].start = 4;
        env.subprog_cnt = 2;
        scalars();
        checkpoint(0, 0, 1);
    }
    // Puts the current state inside the callee, as a copy of the caller's frame with callsite 1,
    // the index of the call. The checkpoint already taken keeps a single frame. Call it before
    // mark(); tests that start back in main leave it out.
    void enter_callee()
    {
        callee = frame;
        callee.frameno = 1;
        callee.subprogno = 1;
        callee.callsite = 1;
        st.frame[1] = &callee;
        st.curframe = 1;
    }
};

TEST(Precision, ArgumentsLeaveAStaticCallee)
{
    call_env t(insn(A64 | BPF_ADD | BPF_X, 4, 1));
    t.enter_callee();
    // Instruction 4 was reached from the call at 1; without this entry the step back from 4 would
    // go to 3.
    t.history(4, 1);
    ASSERT_EQ(t.mark(4, 1), 0);
    EXPECT_EQ(verifier_log(), "mark_precise: frame1: last_idx 4 first_idx 1 subseq_idx -1 \n"
                              "mark_precise: frame1: regs=r1 stack= before 1: (85) call pc+2\n"
                              "mark_precise: frame0: parent state regs=r1 stack=:  "
                              "R0=scalar(umax=100,var_off=(0x0; 0x7f),s32_max=127,u32_max=127) "
                              "R1=Pscalar(umax=100,var_off=(0x0; 0x7f),s32_max=127,u32_max=127) "
                              "R2=scalar(umax=100,var_off=(0x0; 0x7f),s32_max=127,u32_max=127) "
                              "R3=scalar(umax=100,var_off=(0x0; 0x7f),s32_max=127,u32_max=127) "
                              "R4=map_value(off=0,ks=0,vs=0,umax=100,var_off=(0x0; 0x7f),s32_max=127,u32_max=127) "
                              "R5=scalar(umax=100,var_off=(0x0; 0x7f),s32_max=127,u32_max=127) "
                              "R6=scalar(umax=100,var_off=(0x0; 0x7f),s32_max=127,u32_max=127) "
                              "R7=scalar(umax=100,var_off=(0x0; 0x7f),s32_max=127,u32_max=127) "
                              "R8=scalar(umax=100,var_off=(0x0; 0x7f),s32_max=127,u32_max=127) "
                              "R9=scalar(umax=100,var_off=(0x0; 0x7f),s32_max=127,u32_max=127) R10=fp(off=0)\n"
                              "mark_precise: frame0: last_idx 0 first_idx 0 subseq_idx 1 \n"
                              "mark_precise: frame0: regs=r1 stack= before 0: (b7) r1 = 7\n");
    EXPECT_EQ(t.precise_regs(), "r1 ");

    // A callee-saved register asked for at the callee's entry is a bug.
    call_env u(insn(A64 | BPF_ADD | BPF_X, 4, 6));
    u.enter_callee();
    u.history(4, 1);
    // Only r1 to r5 carry arguments, so r6 can't be passed on to the caller. The log prints the
    // mask in hex: bit 6 is 40.
    ASSERT_EQ(u.mark(4, 6), -EFAULT);
    EXPECT_NE(verifier_log().find("BUG regs 40\n"), std::string::npos) << verifier_log();

    // A call met in the outermost frame has no caller to hand R1 to.
    call_env w(insn(A64 | BPF_ADD | BPF_X, 4, 1));
    // With no history the walk steps from 2 straight to the call at 1 while still in frame 0.
    ASSERT_EQ(w.mark(2, 1), -EFAULT);
    EXPECT_NE(verifier_log().find("BUG subprog exit from frame 0\n"), std::string::npos) << verifier_log();
    // The refused walk must not have left a request in the mask of a frame this program never
    // enters.
    EXPECT_EQ(w.env.bt.reg_masks[7], 0u);
}

TEST(Precision, ReturnValueIsFollowedIntoTheCallee)
{
    call_env t(insn(A64 | BPF_MOV | BPF_X, 0, 1));
    t.history(4, 1);
    // Instruction 2 follows the exit at 5, which takes the walk into the callee with r0 as the
    // request. There r0 = r1 turns it into r1, and the call at 1 gives r1 back to frame 0.
    t.history(2, 5);
    ASSERT_EQ(t.mark(2, 0), 0);
    EXPECT_EQ(verifier_log(), "mark_precise: frame0: last_idx 2 first_idx 1 subseq_idx -1 \n"
                              "mark_precise: frame0: regs=r0 stack= before 5: (95) exit\n"
                              "mark_precise: frame1: regs=r0 stack= before 4: (bf) r0 = r1\n"
                              "mark_precise: frame1: regs=r1 stack= before 1: (85) call pc+2\n"
                              "mark_precise: frame0: parent state regs=r1 stack=:  "
                              "R0=scalar(umax=100,var_off=(0x0; 0x7f),s32_max=127,u32_max=127) "
                              "R1=Pscalar(umax=100,var_off=(0x0; 0x7f),s32_max=127,u32_max=127) "
                              "R2=scalar(umax=100,var_off=(0x0; 0x7f),s32_max=127,u32_max=127) "
                              "R3=scalar(umax=100,var_off=(0x0; 0x7f),s32_max=127,u32_max=127) "
                              "R4=map_value(off=0,ks=0,vs=0,umax=100,var_off=(0x0; 0x7f),s32_max=127,u32_max=127) "
                              "R5=scalar(umax=100,var_off=(0x0; 0x7f),s32_max=127,u32_max=127) "
                              "R6=scalar(umax=100,var_off=(0x0; 0x7f),s32_max=127,u32_max=127) "
                              "R7=scalar(umax=100,var_off=(0x0; 0x7f),s32_max=127,u32_max=127) "
                              "R8=scalar(umax=100,var_off=(0x0; 0x7f),s32_max=127,u32_max=127) "
                              "R9=scalar(umax=100,var_off=(0x0; 0x7f),s32_max=127,u32_max=127) R10=fp(off=0)\n"
                              "mark_precise: frame0: last_idx 0 first_idx 0 subseq_idx 1 \n"
                              "mark_precise: frame0: regs=r1 stack= before 0: (b7) r1 = 7\n");
    EXPECT_EQ(t.precise_regs(), "r1 ");

    // After a helper call, R0 ends the chain there.
    precision_env h({insn(BPF_JMP | BPF_CALL, 0, 0, 0, 1), insn(A64 | BPF_ADD | BPF_X, 4, 0)});
    h.scalars();
    h.checkpoint(0, 0, 0);
    ASSERT_EQ(h.mark(1, 0), 0);
    EXPECT_EQ(verifier_log(), "mark_precise: frame0: last_idx 1 first_idx 0 subseq_idx -1 \n"
                              "mark_precise: frame0: regs=r0 stack= before 0: (85) call bpf_map_lookup_elem#1\n");
    // The request was settled within the current state, so the checkpoint was never reached and
    // stays unmarked.
    EXPECT_EQ(h.precise_regs(), "");
}

TEST(Precision, GlobalCalleeWasCheckedOnItsOwn)
{
    // The same program with a global subprogram: the walk never enters it.
    call_env t(insn(A64 | BPF_MOV | BPF_K, 0, 0, 0, 1));
    bpf_prog_aux aux{};
    // One entry for each subprogram, in order: main is static, and the callee at 4 is global.
    bpf_func_info_aux info[2] = {{BTF_FUNC_STATIC, false}, {BTF_FUNC_GLOBAL, false}};
    aux.func_info_aux = info;
    t.env.prog->aux = &aux;
    // No history is added, so the step back from 2 is the call at 1, which settles r0 without a
    // visit to frame 1.
    ASSERT_EQ(t.mark(2, 0), 0);
    EXPECT_EQ(verifier_log(), "mark_precise: frame0: last_idx 2 first_idx 1 subseq_idx -1 \n"
                              "mark_precise: frame0: regs=r0 stack= before 1: (85) call pc+2\n");
    EXPECT_EQ(t.precise_regs(), "");
    // Its arguments were checked against its own types, not followed.
    ASSERT_EQ(t.mark(2, 1), -EFAULT);
    // Bit 1, printed as 2, is r1: an argument register still requested at a global call is an
    // error.
    EXPECT_NE(verifier_log().find("BUG regs 2\n"), std::string::npos) << verifier_log();
    // aux was declared after t and is destroyed before it, so the program must not keep the
    // pointer.
    t.env.prog->aux = nullptr;
}

TEST(Precision, LinkedRegistersTogether)
{
    precision_env t({insn(BPF_JMP | BPF_JGT | BPF_K, 1, 0, 0, 10), insn(A64 | BPF_ADD | BPF_X, 4, 1)});
    t.scalars();
    t.checkpoint(0, 0, 0);
    linked_regs set{};
    set.cnt = 2;
    // An entry holds the frame, the register number and true for a register.
    set.entries[0] = {0, {1}, true};
    set.entries[1] = {0, {2}, true};
    // The entry sits on the jump at 0, which tested r1 while r2 was linked to it. Stepping back
    // over it with r1 requested adds r2, so both reach the checkpoint.
    t.history(0, 0, 0, linked_regs_pack(&set));
    ASSERT_EQ(t.mark(1, 1), 0);
    EXPECT_NE(verifier_log().find("mark_precise: frame0: parent state regs=r1,r2 stack=: "), std::string::npos)
        << verifier_log();
    EXPECT_TRUE(t.parent_frames[0].regs[1].precise);
    EXPECT_TRUE(t.parent_frames[0].regs[2].precise);
}

TEST(Precision, LoadersWithoutCapBpfNeverBacktrack)
{
    precision_env t({insn(A64 | BPF_MOV | BPF_X, 2, 3), insn(A64 | BPF_ADD | BPF_X, 4, 2)});
    t.scalars();
    t.checkpoint(0, 0, 1);
    // Without the capability the request succeeds at once and logs nothing, even though mark()
    // turns on level 2.
    t.env.bpf_capable = false;
    ASSERT_EQ(t.mark(1, 2), 0);
    EXPECT_EQ(verifier_log(), "");
    // A pointer is no scalar to backtrack from.
    t.env.bpf_capable = true;
    EXPECT_EQ(t.mark(1, 4), -EFAULT);
}

TEST(Precision, MaskTexts)
{
    // A stack mask with all 64 slots needs 306 characters and the terminator, so it fits.
    char buf[320];
    // 0x42 has bits 1 and 6 set, and each bit number is a register number.
    fmt_reg_mask(buf, sizeof(buf), 0x42);
    EXPECT_STREQ(buf, "r1,r6");
    fmt_reg_mask(buf, sizeof(buf), 0);
    EXPECT_STREQ(buf, "");
    // Bit n stands for the slot at -(n + 1) * 8: bits 0 and 2 give -8 and -24, and bit 63 gives
    // -512.
    fmt_stack_mask(buf, sizeof(buf), 0x5);
    EXPECT_STREQ(buf, "-8,-24");
    fmt_stack_mask(buf, sizeof(buf), u64(1) << 63);
    EXPECT_STREQ(buf, "-512");
    // A short buffer is filled and ends.
    fmt_reg_mask(buf, 6, 0x7fe);
    // The mask names r1 to r10, but six bytes hold just the five characters of "r1,r2" and the
    // terminator.
    EXPECT_STREQ(buf, "r1,r2");
}

}  // namespace
