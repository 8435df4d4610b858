/*
 * Exception prologues of the e500 core, for the vectors in head_85xx.S.
 * Every prologue builds a 256-byte frame (a 16-byte stack-frame header and
 * pt_regs) and leaves r1 at the frame, r2 at the current task and r3 at the
 * pt_regs for the handler.
 */
#pragma once

#define GPR(n) (GPR0 + 4 * (n))

/* Code between the two marks stays when the MMU has every feature of msk
 * and becomes no-ops at boot otherwise (the MMU feature fix-ups). */
#define BEGIN_MMU_FTR_SECTION 97:
#define END_MMU_FTR_SECTION_IFSET(msk)                     \
    98:;                                                   \
    .pushsection __mmu_ftr_fixup, "a";                     \
    .balign 4;                                             \
    99: .long msk, msk;                                    \
    .long 97b - 99b, 98b - 99b, 98b - 99b, 98b - 99b;      \
    .popsection
#define MSR_PR_BIT 0x4000

#define SAVE_ARGUMENT_GPRS(base) \
    stw r3, GPR(3)(base);        \
    stw r4, GPR(4)(base);        \
    stw r5, GPR(5)(base);        \
    stw r6, GPR(6)(base);        \
    stw r7, GPR(7)(base);        \
    stw r8, GPR(8)(base)

#define FLUSH_BTB(scratch)                  \
    lis scratch, BUCSR_INIT@h;              \
    ori scratch, scratch, BUCSR_INIT@l;     \
    mtspr SPRN_BUCSR, scratch;              \
    isync

/* The frame's common words once r1 points at it. */
#define SAVE_FRAME_REST(trapno)                         \
    stw r0, GPR(0)(r1);                                 \
    lis r10, STACK_FRAME_REGS_MARKER@ha;                \
    addi r10, r10, STACK_FRAME_REGS_MARKER@l;           \
    stw r10, STACK_INT_FRAME_MARKER(r1);                \
    li r10, trapno;                                     \
    stw r10, _TRAP(r1);                                 \
    stmw r13, GPR(13)(r1);                              \
    stw r2, GPR(2)(r1);                                 \
    mfctr r10;                                          \
    stw r10, _CTR(r1);                                  \
    mfxer r10;                                          \
    stw r10, _XER(r1);                                  \
    mfspr r2, SPRN_SPRG3;                               \
    addi r2, r2, -TASK_THREAD

/*
 * Normal level: SPRG0 and the task's scratch words hold r10, r11 and r13
 * while the frame is found: the top of the task's kernel stack from user
 * mode, below the current stack pointer from kernel mode.
 */
#define NORMAL_EXCEPTION_PROLOG(trapno)                 \
    NORMAL_EXCEPTION_SAVE;                              \
    NORMAL_EXCEPTION_FRAME(trapno)

#define NORMAL_EXCEPTION_SAVE                           \
    mtspr SPRN_SPRG0, r10;                              \
    mfspr r10, SPRN_SPRG3;                              \
    stw r11, THREAD_SCRATCH + 0(r10);                   \
    stw r13, THREAD_SCRATCH + 8(r10);                   \
    mfcr r13

/* The frame part. It expects what the save part leaves: r10 at the thread
 * (SPRG3), the interrupted r10 in SPRG0, r11 and r13 in the thread's
 * scratch words, the interrupted CR in r13 and r12 untouched. A TLB miss
 * that finds no usable entry enters here with the same state. */
#define NORMAL_EXCEPTION_FRAME(trapno)                  \
    mfspr r11, SPRN_SRR1;                               \
    andi. r11, r11, MSR_PR_BIT;                         \
    lis r11, MSR_EXC_PROLOG@h;                          \
    ori r11, r11, MSR_EXC_PROLOG@l;                     \
    mtmsr r11;                                          \
    mr r11, r1;                                         \
    beq 1f;                                             \
    FLUSH_BTB(r11);                                     \
    lwz r11, TASK_STACK - TASK_THREAD(r10);             \
    addi r11, r11, THREAD_SIZE;                         \
1:  addi r11, r11, -INT_FRAME_SIZE;                     \
    stw r13, _CCR(r11);                                 \
    stw r12, GPR(12)(r11);                              \
    stw r9, GPR(9)(r11);                                \
    mfspr r13, SPRN_SPRG0;                              \
    stw r13, GPR(10)(r11);                              \
    lwz r12, THREAD_SCRATCH + 0(r10);                   \
    stw r12, GPR(11)(r11);                              \
    lwz r13, THREAD_SCRATCH + 8(r10);                   \
    mflr r10;                                           \
    stw r10, _LINK(r11);                                \
    mfspr r12, SPRN_SRR0;                               \
    stw r12, _NIP(r11);                                 \
    mfspr r9, SPRN_SRR1;                                \
    stw r1, GPR(1)(r11);                                \
    stw r1, 0(r11);                                     \
    mr r1, r11;                                         \
    rlwinm r9, r9, 0, 14, 12; /* clear MSR[WE] */       \
    stw r9, _MSR(r1);                                   \
    SAVE_ARGUMENT_GPRS(r1);                             \
    SAVE_FRAME_REST(trapno);                            \
    addi r3, r1, STACK_INT_FRAME_REGS

/*
 * From user mode a critical or machine-check frame goes at the top of the
 * task's kernel stack, where every user frame lives (ptrace and signal
 * delivery read it there), and its exit takes the normal way back to user
 * mode with the task's pending work: r9-r11 and CR, saved at the level's
 * stack (r8), are copied there and r8 moves to it. Uses r9, r10 and cr0.
 */
#define LEVEL_FRAME_FROM_USER(srr1)                     \
    mfspr r9, srr1;                                     \
    andi. r9, r9, MSR_PR_BIT;                           \
    beq 1f;                                             \
    mfspr r10, SPRN_SPRG3;                              \
    lwz r10, TASK_STACK - TASK_THREAD(r10);             \
    addi r10, r10, THREAD_SIZE - INT_FRAME_SIZE;        \
    lwz r9, GPR(9)(r8);                                 \
    stw r9, GPR(9)(r10);                                \
    lwz r9, GPR(10)(r8);                                \
    stw r9, GPR(10)(r10);                               \
    lwz r9, GPR(11)(r8);                                \
    stw r9, GPR(11)(r10);                               \
    lwz r9, _CCR(r8);                                   \
    stw r9, _CCR(r10);                                  \
    mr r8, r10;                                         \
1:

/*
 * Critical and machine-check levels: the level's scratch SPRG holds r8 and
 * the frame is built at the top of the level's own stack, whose base the
 * pointer `stack` holds, or from user mode at the top of the task's kernel
 * stack. The MMU assist and save/restore registers that a normal-level
 * prologue may be using are saved too.
 */
#define LEVEL_EXCEPTION_PROLOG(trapno, sprg, stack, srr0, srr1) \
    mtspr sprg, r8;                                     \
    lis r8, stack@ha;                                   \
    lwz r8, stack@l(r8);                                \
    addi r8, r8, THREAD_SIZE - INT_FRAME_SIZE;          \
    stw r9, GPR(9)(r8);                                 \
    stw r10, GPR(10)(r8);                               \
    stw r11, GPR(11)(r8);                               \
    mfcr r9;                                            \
    stw r9, _CCR(r8);                                   \
    FLUSH_BTB(r9);                                      \
    li r9, 2; /* MSR[RI] only */                        \
    mtmsr r9;                                           \
    LEVEL_FRAME_FROM_USER(srr1);                        \
    stw r12, GPR(12)(r8);                               \
    mflr r10;                                           \
    stw r10, _LINK(r8);                                 \
    mfspr r10, srr0;                                    \
    stw r10, _NIP(r8);                                  \
    mfspr r9, srr1;                                     \
    rlwinm r9, r9, 0, 14, 12;                           \
    stw r9, _MSR(r8);                                   \
    stw r1, GPR(1)(r8);                                 \
    stw r1, 0(r8);                                      \
    mr r1, r8;                                          \
    mfspr r8, sprg;                                     \
    stw r8, GPR(8)(r1);                                 \
    stw r3, GPR(3)(r1);                                 \
    stw r4, GPR(4)(r1);                                 \
    stw r5, GPR(5)(r1);                                 \
    stw r6, GPR(6)(r1);                                 \
    stw r7, GPR(7)(r1);                                 \
    SAVE_FRAME_REST(trapno);                            \
    mfspr r10, SPRN_DEAR;                               \
    stw r10, _DAR(r1);                                  \
    mfspr r10, SPRN_ESR;                                \
    stw r10, _DSISR(r1);                                \
    mfspr r10, SPRN_MAS0;                               \
    stw r10, MAS0(r1);                                  \
    mfspr r10, SPRN_MAS1;                               \
    stw r10, MAS1(r1);                                  \
    mfspr r10, SPRN_MAS2;                               \
    stw r10, MAS2(r1);                                  \
    mfspr r10, SPRN_MAS3;                               \
    stw r10, MAS3(r1);                                  \
    mfspr r10, SPRN_MAS6;                               \
    stw r10, MAS6(r1);                                  \
    mfspr r10, SPRN_SRR0;                               \
    stw r10, _SRR0(r1);                                 \
    mfspr r10, SPRN_SRR1;                               \
    stw r10, _SRR1(r1);                                 \
    addi r3, r1, STACK_INT_FRAME_REGS

#define CRITICAL_EXCEPTION_PROLOG(trapno) \
    LEVEL_EXCEPTION_PROLOG(trapno, SPRN_SPRG2, critirq_ctx, SPRN_CSRR0, SPRN_CSRR1)

#define MCHECK_EXCEPTION_PROLOG(trapno)                                             \
    LEVEL_EXCEPTION_PROLOG(trapno, SPRN_SPRG1, mcheckirq_ctx, SPRN_MCSRR0, SPRN_MCSRR1); \
    mfspr r10, SPRN_CSRR0;                                                          \
    stw r10, _CSRR0(r1);                                                            \
    mfspr r10, SPRN_CSRR1;                                                          \
    stw r10, _CSRR1(r1);                                                            \
    mfspr r10, SPRN_DSRR0;                                                          \
    stw r10, _DSRR0(r1);                                                            \
    mfspr r10, SPRN_DSRR1;                                                          \
    stw r10, _DSRR1(r1)

/* An entry from kernel mode first checks whether it woke the idle code
 * (prepare_transfer_to_handler, entry_32.S). */
#define KERNEL_ENTRY_CHECK          \
    lwz r12, _MSR(r1);              \
    andi. r12, r12, MSR_PR_BIT;     \
    bne 9f;                         \
    bl prepare_transfer_to_handler; \
9:

/* Calls the handler with the frame and leaves through the exit path. */
#define EXC_XFER(handler) \
    KERNEL_ENTRY_CHECK    \
    bl handler;           \
    b interrupt_return

/* The same for handlers that may rewrite r13-r31 in the frame. */
#define EXC_XFER_NV(handler) \
    KERNEL_ENTRY_CHECK       \
    bl handler;              \
    lmw r13, GPR(13)(r1);    \
    b interrupt_return

#define NORMAL_EXCEPTION(trapno, handler) \
    NORMAL_EXCEPTION_PROLOG(trapno);      \
    EXC_XFER(handler)
