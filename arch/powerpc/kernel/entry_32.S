/*
 * The system-call path, the exit paths of the three exception levels, the
 * context switch and its first-return stubs, the interrupt-stack switches
 * and the SPE register save and load.
 */
#include <orvek/arch/ppc_asm.h>
#include <orvek/arch/reg_booke.h>
#include <generated/asm-offsets.h>

#include "head_booke.h"

/* The speculation barrier of <orvek/arch/barrier_nospec.h>: two words that
 * boot-time patching fills in, recorded in the same patch-site table. */
#define BARRIER_NOSPEC                          \
99: nop;                                        \
    nop;                                        \
    .pushsection __barrier_nospec_fixup, "a";   \
    .balign 4;                                  \
    .long 99b - .;                              \
    .popsection

/* Clears the bits of a saved MSR that are never restored: wait enable
 * (0x00040000) and 0x00080000, which the emulator adds on program
 * interrupts. */
#define CLEAR_MSR_RESTORE_BITS(r) rlwinm r, r, 0, 14, 11

/* A system call's way back, both exits: r4-r7 = the saved LR, NIP, MSR and
 * CR, LR and SRR0 set; the task's address space comes back last, with
 * interrupts disabled, and the rfi synchronises the context before the
 * first user access. Uses r0. */
#define SYSCALL_EXIT_CONTEXT                                \
    lwz r4, _LINK(r1);                                      \
    lwz r5, _NIP(r1);                                       \
    lwz r6, _MSR(r1);                                       \
    lwz r7, _CCR(r1);                                       \
    mtlr r4;                                                \
    mtspr SPRN_SRR0, r5;                                    \
BEGIN_MMU_FTR_SECTION                                       \
    lwz r0, TASK_THREAD + THREAD_USER_PID(r2);              \
    mtspr SPRN_PID0, r0;                                    \
END_MMU_FTR_SECTION_IFSET(ASM_MMU_FTR_KUAP)

    .section ".text", "ax"

/*
 * System call, from the vector: r10 = the thread state, r12 = CR,
 * r9 = SRR1. The frame goes at the top of the task's kernel stack.
 */
_GLOBAL(transfer_to_syscall)
    lwz r11, TASK_STACK - TASK_THREAD(r10)
    addi r11, r11, THREAD_SIZE - INT_FRAME_SIZE
    rlwinm r12, r12, 0, 4, 2 /* clear CR0[SO] */
    stw r12, _CCR(r11)
    mfspr r12, SPRN_SRR0
    stw r12, _NIP(r11)
    stw r3, ORIG_GPR3(r11)
    stw r1, GPR(1)(r11)
    stw r1, 0(r11)
    mflr r12
    stw r12, _LINK(r11)
    CLEAR_MSR_RESTORE_BITS(r9) /* wait enable; sc never sets the other */
    stw r9, _MSR(r11)
    stw r2, GPR(2)(r11)
    mr r1, r11
    lis r12, STACK_FRAME_REGS_MARKER@ha
    addi r12, r12, STACK_FRAME_REGS_MARKER@l
    stw r12, STACK_INT_FRAME_MARKER(r1)
    li r12, 0xc00
    stw r12, _TRAP(r1)
    stw r0, GPR(0)(r1)
    SAVE_ARGUMENT_GPRS(r1)
    stmw r13, GPR(13)(r1)
    addi r2, r10, -TASK_THREAD
    lis r12, MSR_EXC_PROLOG@h
    ori r12, r12, MSR_EXC_PROLOG@l
    mtmsr r12
    /* User-access protection: the user address space is closed (PID 0)
     * while the kernel runs. */
BEGIN_MMU_FTR_SECTION
    li r12, 0
    mtspr SPRN_PID0, r12
    isync
END_MMU_FTR_SECTION_IFSET(ASM_MMU_FTR_KUAP)
    /*
     * The common call, inline: entered from user mode with interrupts
     * enabled there, no random stack offset, no internal-debug mode, then
     * with interrupts on, no system-call work. Any other call goes through
     * system_call_exception, which makes the same tests in the same order
     * and so takes the same way from there.
     */
    andi. r12, r9, ASM_MSR_PR_EE
    cmplwi r12, ASM_MSR_PR_EE
    bne- .Lsyscall_full
    lis r12, (randomize_kstack_offset + STATIC_KEY_ENABLED)@ha
    lwz r12, (randomize_kstack_offset + STATIC_KEY_ENABLED)@l(r12)
    cmpwi r12, 0
    bgt- .Lsyscall_full
    lwz r12, TASK_THREAD + THREAD_DBCR0(r2)
    andis. r12, r12, DBCR0_IDM@h
    bne- .Lsyscall_full
    wrteei 1
    lwz r12, TI_FLAGS(r2)
    andi. r12, r12, ASM_SYSCALL_WORK_MASK
    bne- .Lsyscall_full
    cmplwi r0, ASM_NR_SYSCALLS
    bge- .Lsyscall_unknown
    BARRIER_NOSPEC
    slwi r12, r0, 2
    addis r12, r12, sys_call_table@ha
    lwz r12, sys_call_table@l(r12)
    mtctr r12
    addi r3, r1, STACK_INT_FRAME_REGS
    bctrl

/*
 * r3 = the handler's result. The exit's common case, inline: with
 * interrupts disabled, no thread flag of SYSCALL_EXIT_SLOW_MASK and no
 * internal-debug mode; the result is converted as syscall_exit_prepare
 * does. A flag of the mask goes to syscall_exit_work, as from
 * syscall_exit_prepare; the debug mode to syscall_exit_prepare.
 */
    .globl ret_from_syscall
ret_from_syscall:
    stw r3, RESULT(r1)
    wrteei 0
    lwz r5, TI_FLAGS(r2)
    andi. r12, r5, ASM_SYSCALL_EXIT_SLOW_MASK
    bne- .Lsyscall_exit_work
    lwz r12, TASK_THREAD + THREAD_DBCR0(r2)
    andis. r12, r12, DBCR0_IDM@h
    bne- .Lsyscall_exit_full
    /* r12 stays zero from here: the test above found no bit. */
    li r0, -4096
    cmplw r3, r0
    bgt- .Lsyscall_error
.Lsyscall_result:
    stw r3, GPR(3)(r1)
    SYSCALL_EXIT_CONTEXT
    stw r12, STACK_INT_FRAME_MARKER(r1)
    /* The saved MSR is the entry's, whose never-restored bits are clear. */
    mtspr SPRN_SRR1, r6
    mtcr r7
    lwz r2, GPR(2)(r1)
    lwz r1, GPR(1)(r1)
    rfi

/* An error number comes back positive, with CR0[SO] set. */
.Lsyscall_error:
    neg r3, r3
    lwz r4, _CCR(r1)
    oris r4, r4, ASM_CR0_SO@h
    stw r4, _CCR(r1)
    b .Lsyscall_result

/* A number the table does not have. */
.Lsyscall_unknown:
    li r3, -ASM_ENOSYS
    b ret_from_syscall

/* The handler returns to ret_from_syscall, as from the inline call. */
.Lsyscall_full:
    mr r4, r0
    addi r3, r1, STACK_INT_FRAME_REGS
    lis r12, ret_from_syscall@ha
    addi r12, r12, ret_from_syscall@l
    mtlr r12
    b system_call_exception

/* Every other exit: syscall_exit_prepare makes the tests again; it and
 * syscall_exit_work return non-zero when the whole frame must come back. */
.Lsyscall_exit_full:
    addi r4, r1, STACK_INT_FRAME_REGS
    li r5, 0
    bl syscall_exit_prepare
    b .Lsyscall_exit_restore
/* A thread flag of SYSCALL_EXIT_SLOW_MASK: the work, with the flags read
 * above in r5 (syscall_exit_prepare would read and test them again). */
.Lsyscall_exit_work:
    addi r4, r1, STACK_INT_FRAME_REGS
    bl syscall_exit_work
.Lsyscall_exit_restore:
    SYSCALL_EXIT_CONTEXT
    li r0, 0
    stw r0, STACK_INT_FRAME_MARKER(r1)
    cmpwi r3, 0
    bne syscall_exit_finish
    /* Whatever rewrites the frame asks for the full restore. */
    mtspr SPRN_SRR1, r6
    mtcr r7
    lwz r3, GPR(3)(r1)
    lwz r2, GPR(2)(r1)
    lwz r1, GPR(1)(r1)
    rfi
syscall_exit_finish:
    CLEAR_MSR_RESTORE_BITS(r6)
    mtspr SPRN_SRR1, r6
    mtcr r7
    lwz r4, _CTR(r1)
    mtctr r4
    lwz r4, _XER(r1)
    mtxer r4
    lwz r0, GPR(0)(r1)
    lwz r2, GPR(2)(r1)
    lmw r3, GPR(3)(r1)
    lwz r1, GPR(1)(r1)
    rfi
_ASM_END(transfer_to_syscall)

/* Restores r0, r2-r12, CR, LR, CTR, XER and the save/restore pair of the
 * frame at r1 (SRR0/1 from nip/msr), then r1. */
#define RESTORE_FRAME_AND_RFI(srr0, srr1, rfi_insn) \
    lwz r9, _NIP(r1);                               \
    lwz r10, _MSR(r1);                              \
    CLEAR_MSR_RESTORE_BITS(r10);                    \
    /* drop any reservation the frame's owner held */ \
    stwcx. r0, 0, r1;                               \
    mtspr srr0, r9;                                 \
    mtspr srr1, r10;                                \
    li r0, 0;                                       \
    stw r0, STACK_INT_FRAME_MARKER(r1);             \
    lwz r9, _CCR(r1);                               \
    mtcr r9;                                        \
    lwz r9, _LINK(r1);                              \
    mtlr r9;                                        \
    lwz r9, _CTR(r1);                               \
    mtctr r9;                                       \
    lwz r9, _XER(r1);                               \
    mtxer r9;                                       \
    lwz r0, GPR(0)(r1);                             \
    lwz r2, GPR(2)(r1);                             \
    lwz r3, GPR(3)(r1);                             \
    lwz r4, GPR(4)(r1);                             \
    lwz r5, GPR(5)(r1);                             \
    lwz r6, GPR(6)(r1);                             \
    lwz r7, GPR(7)(r1);                             \
    lwz r8, GPR(8)(r1);                             \
    lwz r9, GPR(9)(r1);                             \
    lwz r10, GPR(10)(r1);                           \
    lwz r11, GPR(11)(r1);                           \
    lwz r12, GPR(12)(r1);                           \
    lwz r1, GPR(1)(r1);                             \
    rfi_insn

/* The normal exit path, with the frame at r1. */
_GLOBAL(interrupt_return)
    lwz r4, _MSR(r1)
    addi r3, r1, STACK_INT_FRAME_REGS
    andi. r0, r4, MSR_PR_BIT
    beq .Lkernel_return
    bl interrupt_exit_user_prepare
    cmpwi r3, 0
    beq 1f
    lmw r13, GPR(13)(r1)
1:  RESTORE_FRAME_AND_RFI(SPRN_SRR0, SPRN_SRR1, rfi)

.Lkernel_return:
    bl interrupt_exit_kernel_prepare
    cmpwi r3, 0
    bne .Lemulate_stack_store
    RESTORE_FRAME_AND_RFI(SPRN_SRR0, SPRN_SRR1, rfi)

/* An emulated store-with-update of the stack pointer: the word at the
 * interrupted r1 receives the address just above this frame. */
.Lemulate_stack_store:
    lwz r9, _NIP(r1)
    lwz r10, _MSR(r1)
    CLEAR_MSR_RESTORE_BITS(r10)
    mtspr SPRN_SRR0, r9
    mtspr SPRN_SRR1, r10
    li r0, 0
    stw r0, STACK_INT_FRAME_MARKER(r1)
    lwz r9, _CCR(r1)
    mtcr r9
    lwz r9, _LINK(r1)
    mtlr r9
    lwz r9, _CTR(r1)
    mtctr r9
    lwz r9, _XER(r1)
    mtxer r9
    lwz r0, GPR(0)(r1)
    lwz r2, GPR(2)(r1)
    lwz r3, GPR(3)(r1)
    lwz r4, GPR(4)(r1)
    lwz r5, GPR(5)(r1)
    lwz r6, GPR(6)(r1)
    lwz r7, GPR(7)(r1)
    lwz r8, GPR(8)(r1)
    lwz r9, GPR(9)(r1)
    lwz r10, GPR(10)(r1)
    lwz r11, GPR(11)(r1)
    lwz r12, GPR(12)(r1)
    mtspr SPRN_SPRG0, r0
    addi r0, r1, INT_FRAME_SIZE
    lwz r1, GPR(1)(r1)
    stw r0, 0(r1)
    mfspr r0, SPRN_SPRG0
    rfi
_ASM_END(interrupt_return)

/*
 * Kernel-mode entries, before the handler (r1 = the frame, r3 = pt_regs,
 * preserved): an exception that woke the core from its nap returns to the
 * caller of the idle routine; one that ended a sleep returns there at once
 * with external interrupts off, without calling the handler.
 */
_GLOBAL(prepare_transfer_to_handler)
    lwz r12, TI_LOCAL_FLAGS(r2)
    andi. r0, r12, 0x1 /* napping */
    bne 1f
    andi. r0, r12, 0x2 /* sleeping */
    bne 2f
    blr
1:  rlwinm r12, r12, 0, 0, 30
    stw r12, TI_LOCAL_FLAGS(r2)
    lwz r12, _LINK(r1)
    stw r12, _NIP(r1)
    blr
2:  rlwinm r12, r12, 0, 31, 29
    stw r12, TI_LOCAL_FLAGS(r2)
    lwz r12, _LINK(r1)
    stw r12, _NIP(r1)
    lwz r12, _MSR(r1)
    rlwinm r12, r12, 0, 17, 15 /* no MSR[EE] */
    stw r12, _MSR(r1)
    b fast_exception_return
_ASM_END(prepare_transfer_to_handler)

/* Returns to the frame's nip and msr; r13-r31 were never changed. */
_GLOBAL(fast_exception_return)
    RESTORE_FRAME_AND_RFI(SPRN_SRR0, SPRN_SRR1, rfi)
_ASM_END(fast_exception_return)

/*
 * Critical and machine-check exits: the saved save/restore pair and MMU
 * assist registers of the interrupted level come back, then the frame. A
 * frame from user mode (at the top of the task's kernel stack) leaves by the
 * normal exit path instead, which runs the task's pending work (a signal the
 * handler raised, a reschedule) and gives the task its address space and
 * debug settings back.
 */
#define RESTORE_LEVEL_WORDS                 \
    lwz r9, _SRR0(r1);                      \
    mtspr SPRN_SRR0, r9;                    \
    lwz r9, _SRR1(r1);                      \
    mtspr SPRN_SRR1, r9;                    \
    lwz r9, MAS0(r1);                       \
    mtspr SPRN_MAS0, r9;                    \
    lwz r9, MAS1(r1);                       \
    mtspr SPRN_MAS1, r9;                    \
    lwz r9, MAS2(r1);                       \
    mtspr SPRN_MAS2, r9;                    \
    lwz r9, MAS3(r1);                       \
    mtspr SPRN_MAS3, r9;                    \
    lwz r9, MAS6(r1);                       \
    mtspr SPRN_MAS6, r9;                    \
    lwz r9, _DAR(r1);                       \
    mtspr SPRN_DEAR, r9;                    \
    lwz r9, _DSISR(r1);                     \
    mtspr SPRN_ESR, r9;                     \
    lmw r13, GPR(13)(r1)

#define LEVEL_EXIT_TO_USER          \
    lwz r9, _MSR(r1);               \
    andi. r9, r9, MSR_PR_BIT;       \
    bne interrupt_return

_GLOBAL(ret_from_crit_exc)
    wrteei 0
    RESTORE_LEVEL_WORDS
    LEVEL_EXIT_TO_USER
    RESTORE_FRAME_AND_RFI(SPRN_CSRR0, SPRN_CSRR1, rfci)
_ASM_END(ret_from_crit_exc)

_GLOBAL(ret_from_mcheck_exc)
    wrteei 0
    lwz r9, _CSRR0(r1)
    mtspr SPRN_CSRR0, r9
    lwz r9, _CSRR1(r1)
    mtspr SPRN_CSRR1, r9
    lwz r9, _DSRR0(r1)
    mtspr SPRN_DSRR0, r9
    lwz r9, _DSRR1(r1)
    mtspr SPRN_DSRR1, r9
    RESTORE_LEVEL_WORDS
    LEVEL_EXIT_TO_USER
    RESTORE_FRAME_AND_RFI(SPRN_MCSRR0, SPRN_MCSRR1, rfmci)
_ASM_END(ret_from_mcheck_exc)

/*
 * The TLB0 reload, from the TLB-miss vectors: r11 = the missing address,
 * r13 = the kind of access times 64 (load 0, store 64, fetch 128); r10-r13
 * and CR wait in the task's scratch words and SPRG0. The permissions come
 * from tlb_miss_perm_table, indexed by the kind and the PTE's low six bits
 * (the rule both targets share, <orvek/pte.h>). A kernel address (from KERNELBASE up) is looked up in
 * the kernel page directory and loaded as a global entry (TID 0); a user
 * address in the task's directory, and needs an address-space id. Without
 * a usable entry the miss goes on as a storage exception.
 */
_GLOBAL(tlb_miss_walk)
    lis r12, KERNELBASE@h
    cmplw r11, r12
    mfspr r10, SPRN_MAS1
    bge 1f
    andis. r12, r10, 0x3fff /* MAS1[TID] */
    beq .Ltlb_fail
    mfspr r12, SPRN_SPRG3
    lwz r12, THREAD_PGDIR(r12)
    cmpwi r12, 0
    beq .Ltlb_fail
    b 2f
1:  rlwinm r10, r10, 0, 16, 1 /* TID 0 */
    mtspr SPRN_MAS1, r10
    lis r12, swapper_pg_dir@ha
    addi r12, r12, swapper_pg_dir@l
2:  rlwinm r10, r11, 12, 20, 29 /* directory index (address bits 31-22) * 4 */
    lwzx r12, r12, r10
    rlwinm. r12, r12, 0, 0, 19
    beq .Ltlb_fail
    rlwinm r10, r11, 22, 20, 29 /* table index (address bits 21-12) * 4 */
    lwzx r12, r12, r10          /* the PTE */
    /* MAS3: the permissions the table grants, 0x80 when the PTE lacks a
     * bit the access needs. */
    andi. r10, r12, 0x3f
    add r13, r13, r10
    lis r10, tlb_miss_perm_table@ha
    addi r10, r10, tlb_miss_perm_table@l
    lbzx r10, r10, r13
    cmplwi r10, 0x80
    bge .Ltlb_fail
    rlwimi r10, r12, 0, 0, 19 /* the real page number */
    mtspr SPRN_MAS3, r10
    /* MAS2: the page and its WIMGE attributes (PTE bits 10-6). */
    rlwinm r10, r12, 32 - 6, 27, 31
    rlwimi r10, r11, 0, 0, 19
    mtspr SPRN_MAS2, r10
    li r10, 0
    mtspr SPRN_MAS7, r10
    tlbwe
    isync
    mfspr r10, SPRN_SPRG3
    lwz r11, THREAD_SCRATCH + 12(r10)
    mtcr r11
    lwz r11, THREAD_SCRATCH + 0(r10)
    lwz r12, THREAD_SCRATCH + 4(r10)
    lwz r13, THREAD_SCRATCH + 8(r10)
    mfspr r10, SPRN_SPRG0
    rfi

.Ltlb_fail:
    mfspr r10, SPRN_SPRG3
    cmplwi r13, 128 /* an instruction fetch */
    lwz r12, THREAD_SCRATCH + 4(r10)
    bge 4f
    /* A data access: DataStorage's frame part, in the state its save part
     * leaves. r10 is at the thread, the interrupted r10 is in SPRG0, r11
     * and r13 in the scratch words where that part would store them, r12
     * is restored, and r13 takes the interrupted CR. */
    lwz r13, THREAD_SCRATCH + 12(r10)
    b DataStorage_frame
4:  lwz r11, THREAD_SCRATCH + 12(r10)
    lwz r13, THREAD_SCRATCH + 8(r10)
    mtcr r11
    lwz r11, THREAD_SCRATCH + 0(r10)
    mfspr r10, SPRN_SPRG0
    b InstructionStorage
_ASM_END(tlb_miss_walk)

/*
 * _switch(previous thread state, next thread state) -> the previous task.
 * The switch frame keeps r13-r31, CR and the return address (in the nip
 * slot) of the task switched out.
 */
_GLOBAL(_switch)
    stwu r1, -INT_FRAME_SIZE(r1)
    mflr r0
    stw r0, INT_FRAME_SIZE + 4(r1)
    stw r0, _NIP(r1)
    stmw r13, GPR(13)(r1)
    mfcr r10
    stw r10, _CCR(r1)
    stw r1, THREAD_KSP(r3)
    mtspr SPRN_SPRG3, r4
    lwz r1, THREAD_KSP(r4)
    addi r3, r3, -TASK_THREAD
    addi r2, r4, -TASK_THREAD
    lwz r0, _CCR(r1)
    mtcrf 0xff, r0
    lmw r13, GPR(13)(r1)
    lwz r4, _NIP(r1)
    mtlr r4
    addi r1, r1, INT_FRAME_SIZE
    blr
_ASM_END(_switch)

/* First returns of a new task, entered by _switch with r3 = the task that
 * ran before. */
_GLOBAL(ret_from_fork)
    bl schedule_tail
    lmw r13, GPR(13)(r1)
    li r3, 0
    b ret_from_syscall
_ASM_END(ret_from_fork)

_GLOBAL(ret_from_kernel_user_thread)
    bl schedule_tail
    mtctr r14
    mr r3, r15
    bctrl
    li r3, 0
    b ret_from_syscall
_ASM_END(ret_from_kernel_user_thread)

_GLOBAL(start_kernel_thread)
    bl schedule_tail
    mtctr r14
    mr r3, r15
    bctrl
    bl kernel_thread_returned
_ASM_END(start_kernel_thread)

/* call_do_irq(regs, stack top): runs __do_irq(regs, old sp) on another
 * stack, with a back-chain frame at its top. */
_GLOBAL(call_do_irq)
    mflr r0
    stw r0, 4(r1)
    stwu r1, -16(r4)  /* frame at the new top, back chain to the old sp */
    mr r1, r4
    lwz r4, 0(r1)     /* the old stack pointer */
    bl __do_irq
    lwz r1, 0(r1)
    lwz r0, 4(r1)
    mtlr r0
    blr
_ASM_END(call_do_irq)

/* call_do_softirq(stack top): runs __do_softirq on another stack. */
_GLOBAL(call_do_softirq)
    mflr r0
    stw r0, 4(r1)
    stwu r1, -16(r3)
    mr r1, r3
    bl __do_softirq
    lwz r1, 0(r1)
    lwz r0, 4(r1)
    mtlr r0
    blr
_ASM_END(call_do_softirq)

    .machine push
    .machine "e500"

#define SPE_SAVE_HIGH(n) \
    evmergehi r12, r12, n; \
    stw r12, THREAD_SPE_HIGH + 4 * n(r3)

/* spe_save_state(thread): the upper halves of r0-r31 and the accumulator
 * into the thread state (MSR[SPE] is on). */
_GLOBAL(spe_save_state)
    SPE_SAVE_HIGH(0); SPE_SAVE_HIGH(1); SPE_SAVE_HIGH(2); SPE_SAVE_HIGH(3)
    SPE_SAVE_HIGH(4); SPE_SAVE_HIGH(5); SPE_SAVE_HIGH(6); SPE_SAVE_HIGH(7)
    SPE_SAVE_HIGH(8); SPE_SAVE_HIGH(9); SPE_SAVE_HIGH(10); SPE_SAVE_HIGH(11)
    SPE_SAVE_HIGH(12); SPE_SAVE_HIGH(13); SPE_SAVE_HIGH(14); SPE_SAVE_HIGH(15)
    SPE_SAVE_HIGH(16); SPE_SAVE_HIGH(17); SPE_SAVE_HIGH(18); SPE_SAVE_HIGH(19)
    SPE_SAVE_HIGH(20); SPE_SAVE_HIGH(21); SPE_SAVE_HIGH(22); SPE_SAVE_HIGH(23)
    SPE_SAVE_HIGH(24); SPE_SAVE_HIGH(25); SPE_SAVE_HIGH(26); SPE_SAVE_HIGH(27)
    SPE_SAVE_HIGH(28); SPE_SAVE_HIGH(29); SPE_SAVE_HIGH(30); SPE_SAVE_HIGH(31)
    /* The accumulator: a multiply-accumulate of zero reads it. */
    evxor r12, r12, r12
    evmwumiaa r12, r12, r12
    evstdd r12, THREAD_SPE_ACC(r3)
    blr
_ASM_END(spe_save_state)

#define SPE_LOAD_HIGH(n, t) \
    lwz t, THREAD_SPE_HIGH + 4 * n(r3); \
    evmergelo n, t, n

/* spe_load_state(thread): the accumulator and the upper halves of r0-r31
 * back from the thread state (MSR[SPE] is on). */
_GLOBAL(spe_load_state)
    li r12, THREAD_SPE_ACC
    evlddx r12, r3, r12
    evmra r12, r12
    SPE_LOAD_HIGH(0, r12); SPE_LOAD_HIGH(1, r12); SPE_LOAD_HIGH(2, r12)
    SPE_LOAD_HIGH(4, r12); SPE_LOAD_HIGH(5, r12); SPE_LOAD_HIGH(6, r12); SPE_LOAD_HIGH(7, r12)
    SPE_LOAD_HIGH(8, r12); SPE_LOAD_HIGH(9, r12); SPE_LOAD_HIGH(10, r12); SPE_LOAD_HIGH(11, r12)
    SPE_LOAD_HIGH(13, r12); SPE_LOAD_HIGH(14, r12); SPE_LOAD_HIGH(15, r12)
    SPE_LOAD_HIGH(16, r12); SPE_LOAD_HIGH(17, r12); SPE_LOAD_HIGH(18, r12); SPE_LOAD_HIGH(19, r12)
    SPE_LOAD_HIGH(20, r12); SPE_LOAD_HIGH(21, r12); SPE_LOAD_HIGH(22, r12); SPE_LOAD_HIGH(23, r12)
    SPE_LOAD_HIGH(24, r12); SPE_LOAD_HIGH(25, r12); SPE_LOAD_HIGH(26, r12); SPE_LOAD_HIGH(27, r12)
    SPE_LOAD_HIGH(28, r12); SPE_LOAD_HIGH(29, r12); SPE_LOAD_HIGH(30, r12); SPE_LOAD_HIGH(31, r12)
    SPE_LOAD_HIGH(12, r11)
    SPE_LOAD_HIGH(3, r11)
    blr
_ASM_END(spe_load_state)

    .machine pop

    .section .note.GNU-stack, "", @progbits
