/*
 * The first code of the image. The boot loader enters `_start` on an e500v2
 * core with the MMU on, from whatever TLB entry it happened to use, with the
 * effective address of the flattened device tree in r3. The entry code takes
 * the MMU over: it keeps only the entry it runs from, moves itself through a
 * temporary 4 KB mapping in the other address space, and maps the kernel's
 * 64 MB at KERNELBASE with one protected TLB1 entry. Then it installs the
 * vectors, the initial task and its stack, runs the early C++ start-up and
 * enters start_kernel through an interrupt return.
 *
 * Registers kept across the entry sequence:
 *   r31 device-tree effective address   r30 its physical address
 *   r29 the boot loader's TLB1 entry     r28 the temporary entry
 *   r27 physical address of the image    r26 kernel virtual start
 *   r25 high half of the physical start  r24 CPU number
 *   r23 MSR[IS] at entry (0 or 1)
 */
#include <orvek/arch/ppc_asm.h>
#include <orvek/arch/reg_booke.h>
#include <generated/asm-offsets.h>

#include "head_booke.h"

/* MAS0 value selecting TLB1 entry `idx` (register) into `dst`. */
#define TLB1_MAS0(dst, idx) \
    rlwinm dst, idx, 16, 4, 15; \
    oris dst, dst, MAS0_TLBSEL1@h

/* Page size in bytes minus one of the entry in MAS1 (scratch `t`). */
#define MAS1_PAGE_MASK(dst, t) \
    mfspr t, SPRN_MAS1; \
    rlwinm t, t, 32 - MAS1_TSIZE_SHIFT, 27, 31; \
    addi t, t, 10; \
    li dst, 1; \
    slw dst, dst, t; \
    addi dst, dst, -1

/* Looks the running address (r7) up with the process ID in `pid` and the
 * address space of entry (r23). */
#define SEARCH_WITH_PID(pid) \
    mfspr r8, pid; \
    slwi r8, r8, 16; \
    or r8, r8, r23; \
    mtspr SPRN_MAS6, r8; \
    tlbsx 0, r7

    .section ".head.text", "ax"
    .globl _start
    .globl _stext
    .globl _text
_start:
_stext:
_text:
    /* The first word: a no-op, overwritten with the debugger pointer block
     * just before start_kernel. */
    nop

    /* 1. Keep the device-tree pointer and its physical address. */
    bl get_phys_addr
    mr r31, r3
    mr r30, r4

    /* 2. Physical-start high half and CPU number; the kernel virtual start,
     * read position-independently. */
    li r25, 0
    li r24, 0
    bl 0f
0:  mflr r8
    addis r8, r8, (kernstart_virt_addr - 0b)@ha
    lwz r26, (kernstart_virt_addr - 0b)@l(r8)

    /* 3. Find the entry we execute in. */
    mfmsr r23
    rlwinm r23, r23, 32 - 5, 31, 31 /* MSR[IS] */
    bl 1f
1:  mflr r7
    SEARCH_WITH_PID(SPRN_PID0)
    mfspr r9, SPRN_MAS1
    andis. r9, r9, MAS1_VALID@h
    bne 2f
    mfspr r9, SPRN_MMUCFG
    rlwinm r9, r9, 32 - 11, 28, 31 /* NPIDS */
    cmpwi r9, 3
    bne 2f
    SEARCH_WITH_PID(SPRN_PID1)
    mfspr r9, SPRN_MAS1
    andis. r9, r9, MAS1_VALID@h
    bne 2f
    SEARCH_WITH_PID(SPRN_PID2)

    /* 4. Protect the current entry. */
2:  mfspr r8, SPRN_MAS0
    rlwinm r29, r8, 16, 20, 31 /* ESEL */
    mfspr r9, SPRN_MAS1
    oris r9, r9, MAS1_IPROT@h
    mtspr SPRN_MAS1, r9
    tlbwe

    /* 5. Clear V and IPROT of every other TLB1 entry. */
    mfspr r10, SPRN_TLB1CFG
    andi. r10, r10, 0xfff /* NENTRY */
    li r9, 0
3:  cmpw r9, r29
    beq 4f
    TLB1_MAS0(r8, r9)
    mtspr SPRN_MAS0, r8
    tlbre
    mfspr r8, SPRN_MAS1
    rlwinm r8, r8, 0, 2, 31 /* clear V and IPROT */
    mtspr SPRN_MAS1, r8
    tlbwe
    isync
4:  addi r9, r9, 1
    cmpw r9, r10
    blt 3b

    /* 6. Invalidate TLB0, then every unprotected TLB1 entry. */
    li r9, 0x4
    tlbivax 0, r9
    li r9, 0xc
    tlbivax 0, r9

    /* 7. A temporary 4 KB mapping of the page we run in, at effective
     * address 0 of the other address space, in entry (current & 1) + 1. */
    andi. r28, r29, 1
    addi r28, r28, 1
    TLB1_MAS0(r8, r29)
    mtspr SPRN_MAS0, r8
    tlbre
    MAS1_PAGE_MASK(r10, r9)          /* r10 = page size - 1 */
    mfspr r11, SPRN_MAS3
    andc r11, r11, r10               /* MAS3 & page mask */
    bl 5f
5:  mflr r12
    and r12, r12, r10
    rlwinm r12, r12, 0, 0, 19        /* & ~0xfff */
    or r27, r11, r12                 /* physical base of our 4 KB page */
    mfspr r9, SPRN_MAS2
    rlwinm r9, r9, 0, 20, 31         /* EPN 0, the current attributes */
    xori r10, r23, 1                 /* the other address space */
    slwi r11, r10, 12                /* TS */
    oris r11, r11, (MAS1_VALID | MAS1_IPROT)@h
    ori r11, r11, (BOOK3E_PAGESZ_4K << MAS1_TSIZE_SHIFT)
    TLB1_MAS0(r8, r28)
    mtspr SPRN_MAS0, r8
    mtspr SPRN_MAS1, r11
    mtspr SPRN_MAS2, r9
    ori r8, r27, MAS3_SRWX
    mtspr SPRN_MAS3, r8
    tlbwe

    /* 8. Continue in the temporary mapping, with MSR[IS] of the other space. */
    slwi r10, r10, 5
    bl 6f
6:  mflr r9
    rlwinm r9, r9, 0, 20, 31
    addi r9, r9, 7f - 6b
    mtspr SPRN_SRR0, r9
    mtspr SPRN_SRR1, r10
    rfi

    /* 9. Clear the search and process IDs. */
7:  li r9, 0
    mtspr SPRN_MAS6, r9
    mtspr SPRN_PID0, r9
    mfspr r9, SPRN_MMUCFG
    rlwinm r9, r9, 32 - 11, 28, 31
    cmpwi r9, 3
    bne 8f
    li r9, 0
    mtspr SPRN_PID1, r9
    mtspr SPRN_PID2, r9

    /* 10. Drop the boot loader's entry. */
8:  TLB1_MAS0(r8, r29)
    mtspr SPRN_MAS0, r8
    tlbre
    mfspr r9, SPRN_MAS1
    rlwinm r9, r9, 0, 2, 0           /* clear IPROT */
    mtspr SPRN_MAS1, r9
    tlbwe
    li r9, 0xc
    tlbivax 0, r9

    /* 11. The kernel mapping: TLB1 entry 0, 64 MB at the virtual start. */
    lis r8, MAS0_TLBSEL1@h
    mtspr SPRN_MAS0, r8
    lis r8, (MAS1_VALID | MAS1_IPROT)@h
    ori r8, r8, (BOOK3E_PAGESZ_64M << MAS1_TSIZE_SHIFT)
    mtspr SPRN_MAS1, r8
    rlwinm r8, r26, 0, 0, 5          /* & 0xfc000000, attributes 0 */
    mtspr SPRN_MAS2, r8
    ori r8, r27, MAS3_SRWX
    mtspr SPRN_MAS3, r8
    tlbwe

    /* 12. Continue at the kernel's virtual address. */
    bl 9f
9:  mflr r9
    rlwinm r9, r9, 0, 20, 31
    add r9, r9, r26
    addi r9, r9, 10f - 9b
    mtspr SPRN_SRR0, r9
    LOAD_REG_IMMEDIATE(r8, MSR_KERNEL)
    mtspr SPRN_SRR1, r8
    rfi

    /* 13. Drop the temporary entry. */
10: TLB1_MAS0(r8, r28)
    mtspr SPRN_MAS0, r8
    tlbre
    mfspr r9, SPRN_MAS1
    rlwinm r9, r9, 0, 2, 0
    mtspr SPRN_MAS1, r9
    tlbwe
    li r9, 0xc
    tlbivax 0, r9
    b start_here

    /* The sequence up to here runs from the temporary 4 KB page. */
    .if (. - _start) > 0x3e0
    .error "the entry sequence overlaps the first vector"
    .endif

/*
 * The exception vectors, at IVPR + their offsets. Each builds the register
 * frame (head_booke.h), calls its handler with the frame and leaves through
 * the exit path of its level (entry_32.S).
 */
#define VECTOR(label, offset)   \
    .org _start + offset;       \
    .globl label;               \
    .type label, @function;     \
label:

    .globl interrupt_base
interrupt_base:

VECTOR(CriticalInput, IVOR_OFF_CRITICAL_INPUT)
    CRITICAL_EXCEPTION_PROLOG(0x102)
    KERNEL_ENTRY_CHECK
    bl unknown_exception
    b ret_from_crit_exc

VECTOR(MachineCheck, IVOR_OFF_MACHINE_CHECK)
    MCHECK_EXCEPTION_PROLOG(0x204)
    KERNEL_ENTRY_CHECK
    bl machine_check_exception
    b ret_from_mcheck_exc

VECTOR(DataStorage, IVOR_OFF_DATA_STORAGE)
    NORMAL_EXCEPTION_SAVE
    /* A data TLB miss without a usable entry continues here
     * (tlb_miss_walk): its scratch words already hold r11 and r13. */
    .globl DataStorage_frame
DataStorage_frame:
    NORMAL_EXCEPTION_FRAME(0x300)
    mfspr r4, SPRN_DEAR
    stw r4, _DAR(r1)
    mfspr r5, SPRN_ESR
    stw r5, _DSISR(r1)
    andis. r0, r5, 0x0030 /* a cache-locking exception */
    beq 1f
    EXC_XFER(CacheLockingException)
1:  EXC_XFER(do_page_fault)

VECTOR(InstructionStorage, IVOR_OFF_INSTRUCTION_STORAGE)
    NORMAL_EXCEPTION_PROLOG(0x400)
    lwz r4, _NIP(r1)
    stw r4, _DAR(r1)
    li r5, 0
    stw r5, _DSISR(r1)
    EXC_XFER(do_page_fault)

VECTOR(ExternalInput, IVOR_OFF_EXTERNAL_INPUT)
    NORMAL_EXCEPTION(0x500, do_IRQ)

VECTOR(Alignment, IVOR_OFF_ALIGNMENT)
    NORMAL_EXCEPTION_PROLOG(0x600)
    mfspr r4, SPRN_DEAR
    stw r4, _DAR(r1)
    EXC_XFER_NV(alignment_exception)

VECTOR(Program, IVOR_OFF_PROGRAM)
    NORMAL_EXCEPTION_PROLOG(0x700)
    mfspr r4, SPRN_ESR
    stw r4, _DSISR(r1)
    EXC_XFER_NV(program_check_exception)

VECTOR(FloatingPointUnavailable, IVOR_OFF_FP_UNAVAILABLE)
    NORMAL_EXCEPTION_PROLOG(0x800)
    EXC_XFER_NV(emulation_assist_interrupt)

/* System calls continue in transfer_to_syscall (entry_32.S); r9-r12 are
 * not preserved by the call. */
VECTOR(SystemCall, IVOR_OFF_SYSTEM_CALL)
    mfspr r10, SPRN_SPRG3
    mfcr r12
    mfspr r9, SPRN_SRR1
    FLUSH_BTB(r11)
    b transfer_to_syscall

VECTOR(AuxillaryProcessorUnavailable, IVOR_OFF_AP_UNAVAILABLE)
    NORMAL_EXCEPTION(0x2900, unknown_exception)

VECTOR(Decrementer, IVOR_OFF_DECREMENTER)
    NORMAL_EXCEPTION_PROLOG(0x900)
    lis r0, TSR_DIS@h
    mtspr SPRN_TSR, r0
    EXC_XFER(timer_interrupt)

VECTOR(FixedIntervalTimer, IVOR_OFF_FIT)
    NORMAL_EXCEPTION(0x3100, unknown_exception)

VECTOR(WatchdogTimer, IVOR_OFF_WATCHDOG)
    CRITICAL_EXCEPTION_PROLOG(0x3202)
    KERNEL_ENTRY_CHECK
    bl WatchdogException
    b ret_from_crit_exc

/* TLB misses reload TLB0 from the page tables without a frame
 * (tlb_miss_walk in entry_32.S): r11 = the address, r13 = the kind of
 * access times 64, the row of the permission table. */
#define TLB_MISS_PROLOG                         \
    mtspr SPRN_SPRG0, r10;                      \
    mfspr r10, SPRN_SPRG3;                      \
    stw r11, THREAD_SCRATCH + 0(r10);           \
    stw r12, THREAD_SCRATCH + 4(r10);           \
    stw r13, THREAD_SCRATCH + 8(r10);           \
    mfcr r11;                                   \
    stw r11, THREAD_SCRATCH + 12(r10);          \
    mfspr r11, SPRN_SRR1;                       \
    andi. r11, r11, MSR_PR_BIT;                 \
    beq 1f;                                     \
    FLUSH_BTB(r11);                             \
1:

VECTOR(DataTLBError, IVOR_OFF_DATA_TLB_ERROR)
    TLB_MISS_PROLOG
    /* The row: 64 for a store (ESR[ST], 0x00800000, rotated to 0x40), 0 for
     * a load. */
    mfspr r12, SPRN_ESR
    rlwinm r13, r12, 15, 25, 25
    mfspr r11, SPRN_DEAR
    b tlb_miss_walk

VECTOR(InstructionTLBError, IVOR_OFF_INSTRUCTION_TLB_ERROR)
    TLB_MISS_PROLOG
    li r13, 128 /* an instruction fetch */
    mfspr r11, SPRN_SRR0
    b tlb_miss_walk

VECTOR(SPEUnavailable, IVOR_OFF_SPE_UNAVAILABLE)
    NORMAL_EXCEPTION_PROLOG(0x2010)
    EXC_XFER(spe_unavailable_exception)

VECTOR(SPEFloatingPointData, IVOR_OFF_SPE_FP_DATA)
    NORMAL_EXCEPTION_PROLOG(0x2030)
    EXC_XFER_NV(SPEFloatingPointException)

VECTOR(SPEFloatingPointRound, IVOR_OFF_SPE_FP_ROUND)
    NORMAL_EXCEPTION_PROLOG(0x2050)
    EXC_XFER_NV(SPEFloatingPointRoundException)

VECTOR(PerformanceMonitor, IVOR_OFF_PERFORMANCE_MONITOR)
    NORMAL_EXCEPTION(0x2060, performance_monitor_exception)

VECTOR(DebugCrit, IVOR_OFF_DEBUG_CRIT)
    CRITICAL_EXCEPTION_PROLOG(0x7d2)
    mfspr r4, SPRN_DBSR
    /* A step or branch event raised on the first instruction of a vector
     * (single-stepping into an exception): drop it and leave MSR[DE] off
     * for the rest of that exception. */
    andis. r0, r4, 0x0c00
    beq 1f
    lwz r5, _NIP(r1)
    lis r6, interrupt_base@h
    ori r6, r6, interrupt_base@l
    cmplw r5, r6
    blt 1f
    lis r6, interrupt_end@h
    ori r6, r6, interrupt_end@l
    cmplw r5, r6
    bge 1f
    lwz r5, _MSR(r1)
    rlwinm r5, r5, 0, 23, 21 /* clear MSR[DE] */
    stw r5, _MSR(r1)
    lis r5, 0x0c00
    mtspr SPRN_DBSR, r5
    b ret_from_crit_exc
1:  stw r4, _DSISR(r1)
    KERNEL_ENTRY_CHECK
    bl DebugException
    b ret_from_crit_exc

    .globl interrupt_end
interrupt_end:

/* The rest of the entry sequence runs at the kernel's virtual address. */
start_here:
    /* 14. Vector offsets and prefix. */
#define SET_IVOR(n, offset) \
    li r8, offset;          \
    mtspr SPRN_IVOR##n, r8; \
    sync
    SET_IVOR(0, IVOR_OFF_CRITICAL_INPUT)
    SET_IVOR(1, IVOR_OFF_MACHINE_CHECK)
    SET_IVOR(2, IVOR_OFF_DATA_STORAGE)
    SET_IVOR(3, IVOR_OFF_INSTRUCTION_STORAGE)
    SET_IVOR(4, IVOR_OFF_EXTERNAL_INPUT)
    SET_IVOR(5, IVOR_OFF_ALIGNMENT)
    SET_IVOR(6, IVOR_OFF_PROGRAM)
    SET_IVOR(7, IVOR_OFF_FP_UNAVAILABLE)
    SET_IVOR(8, IVOR_OFF_SYSTEM_CALL)
    SET_IVOR(9, IVOR_OFF_AP_UNAVAILABLE)
    SET_IVOR(10, IVOR_OFF_DECREMENTER)
    SET_IVOR(11, IVOR_OFF_FIT)
    SET_IVOR(12, IVOR_OFF_WATCHDOG)
    SET_IVOR(13, IVOR_OFF_DATA_TLB_ERROR)
    SET_IVOR(14, IVOR_OFF_INSTRUCTION_TLB_ERROR)
    SET_IVOR(15, IVOR_OFF_DEBUG_CRIT)
    lis r8, KERNELBASE@h
    mtspr SPRN_IVPR, r8

    /* 15. TLB-miss defaults; internal debug mode; no pending debug events. */
    li r8, 0x100
    mtspr SPRN_MAS4, r8
    lis r8, DBCR0_IDM@h
    mtspr SPRN_DBCR0, r8
    isync
    li r8, -1
    mtspr SPRN_DBSR, r8

    /* 16. The running task and its thread state. */
    lis r2, init_task@ha
    addi r2, r2, init_task@l
    addi r8, r2, TASK_THREAD
    mtspr SPRN_SPRG3W, r8

    /* 17. The initial task's stack, with a zero back chain. */
    lis r1, init_thread_union@ha
    addi r1, r1, init_thread_union@l
    li r0, 0
    stwu r0, THREAD_SIZE - 16(r1)

    /* 18. Early C++ start-up. */
    mr r3, r31
    mr r4, r30
    bl early_init
    mr r3, r31
    mr r4, r30
    bl machine_init
    bl MMU_init

    /* 19. The debugger pointers, then start_kernel. */
    lis r6, swapper_pg_dir@ha
    addi r6, r6, swapper_pg_dir@l
    lis r5, abatron_pteptrs@ha
    addi r5, r5, abatron_pteptrs@l
    stw r6, 0(r5)
    lis r4, kernstart_virt_addr@ha
    lwz r4, kernstart_virt_addr@l(r4)
    stw r5, 0(r4)
    lis r4, start_kernel@h
    ori r4, r4, start_kernel@l
    mtspr SPRN_SRR0, r4
    LOAD_REG_IMMEDIATE(r3, MSR_KERNEL)
    mtspr SPRN_SRR1, r3
    rfi

/*
 * get_phys_addr(ea) -> (ea, physical address) in r3:r4. The search must hit
 * an entry of the current translation context.
 */
_GLOBAL(get_phys_addr)
    mfmsr r8
    andi. r8, r8, MSR_DS
    srwi r8, r8, 4
    mfspr r9, SPRN_PID0
    slwi r9, r9, 16
    rlwinm r9, r9, 0, 2, 15          /* & 0x3fff0000 */
    or r9, r9, r8
    mtspr SPRN_MAS6, r9
    tlbsx 0, r3
    MAS1_PAGE_MASK(r9, r8)
    mfspr r7, SPRN_MAS3
    andc r7, r7, r9
    and r8, r3, r9
    or r4, r7, r8
    blr
_ASM_END(get_phys_addr)

/*
 * switch_to_as1() -> index of the new entry. Copies the TLB1 entry that maps
 * this code into the highest free TLB1 entry with TS = 1 and returns in
 * address space 1.
 */
_GLOBAL(switch_to_as1)
    mflr r5
    mfspr r3, SPRN_TLB1CFG
    andi. r3, r3, 0xfff
    mfspr r4, SPRN_PID0
    slwi r4, r4, 16
    mtspr SPRN_MAS6, r4
1:  addi r3, r3, -1
    TLB1_MAS0(r4, r3)
    mtspr SPRN_MAS0, r4
    tlbre
    mfspr r4, SPRN_MAS1
    andis. r4, r4, MAS1_VALID@h
    bne 1b
    /* r3 is free: copy the entry that maps us. */
    bl 2f
2:  mflr r4
    tlbsx 0, r4
    mfspr r4, SPRN_MAS1
    ori r4, r4, MAS1_TS
    mtspr SPRN_MAS1, r4
    TLB1_MAS0(r4, r3)
    mtspr SPRN_MAS0, r4
    tlbwe
    mfmsr r4
    ori r4, r4, MSR_IS | MSR_DS
    mtspr SPRN_SRR0, r5
    mtspr SPRN_SRR1, r4
    sync
    rfi
_ASM_END(switch_to_as1)

/*
 * restore_to_as0(entry, offset, device-tree address, boot-CPU flag): back to
 * address space 0 at the continuation plus offset, then drops the entry that
 * switch_to_as1 made. With a non-zero offset on the boot CPU the kernel base
 * now maps elsewhere and the entry sequence restarts.
 */
_GLOBAL(restore_to_as0)
    mflr r0
    bl 0f
0:  mflr r9
    addi r9, r9, 1f - 0b
    add r9, r9, r4
    add r5, r5, r4
    add r0, r0, r4
    mfmsr r7
    li r8, MSR_IS | MSR_DS
    andc r7, r7, r8
    mtspr SPRN_SRR0, r9
    mtspr SPRN_SRR1, r7
    sync
    rfi
1:  TLB1_MAS0(r9, r3)
    mtspr SPRN_MAS0, r9
    tlbre
    mfspr r9, SPRN_MAS1
    rlwinm r9, r9, 0, 2, 31          /* clear V and IPROT */
    mtspr SPRN_MAS1, r9
    tlbwe
    isync
    cmpwi r4, 0
    cmpwi cr1, r6, 0
    cror 4 * cr1 + 2, 4 * cr0 + 2, 4 * cr1 + 2
    mtlr r0
    beqlr cr1
    mr r3, r5
    b _start
_ASM_END(restore_to_as0)

/* reloc_kernel_entry(device-tree address, entry): leaves address space 1. */
_GLOBAL(reloc_kernel_entry)
    mfmsr r7
    li r8, MSR_IS | MSR_DS
    andc r7, r7, r8
    mtspr SPRN_SRR0, r4
    mtspr SPRN_SRR1, r7
    rfi
_ASM_END(reloc_kernel_entry)

/*
 * create_kaslr_tlb_entry(entry, virtual, physical): a protected 64 MB TLB1
 * mapping.
 */
_GLOBAL(create_kaslr_tlb_entry)
    TLB1_MAS0(r7, r3)
    mtspr SPRN_MAS0, r7
    lis r7, (MAS1_VALID | MAS1_IPROT)@h
    ori r7, r7, (BOOK3E_PAGESZ_64M << MAS1_TSIZE_SHIFT)
    mtspr SPRN_MAS1, r7
    rlwinm r7, r4, 0, 0, 5
    mtspr SPRN_MAS2, r7
    rlwinm r7, r5, 0, 0, 5
    ori r7, r7, MAS3_SRWX
    mtspr SPRN_MAS3, r7
    tlbwe
    isync
    sync
    blr
_ASM_END(create_kaslr_tlb_entry)

/* The extra vector offsets of the e500 core, written by its set-up hook. */
_GLOBAL(__setup_e500_ivors)
    li r3, IVOR_OFF_DEBUG_CRIT
    mtspr SPRN_IVOR15, r3
    li r3, IVOR_OFF_SPE_UNAVAILABLE
    mtspr SPRN_IVOR32, r3
    li r3, IVOR_OFF_SPE_FP_DATA
    mtspr SPRN_IVOR33, r3
    li r3, IVOR_OFF_SPE_FP_ROUND
    mtspr SPRN_IVOR34, r3
    li r3, IVOR_OFF_PERFORMANCE_MONITOR
    mtspr SPRN_IVOR35, r3
    sync
    blr
_ASM_END(__setup_e500_ivors)

/*
 * reloc_offset() -> run-time address minus link-time address.
 * add_reloc_offset(p) -> p plus that difference.
 */
_GLOBAL(reloc_offset)
    li r3, 0
_GLOBAL(add_reloc_offset)
    mflr r0
    bl 1f
1:  mflr r5
    addis r4, r5, (reloc_link_addr - 1b)@ha
    lwz r4, (reloc_link_addr - 1b)@l(r4)
    subf r5, r4, r5
    add r3, r3, r5
    mtlr r0
    blr
_ASM_END(add_reloc_offset)

    /* The link-time address of the label above (kept out of the text, where
     * a disassembler would read it as an instruction). */
    .pushsection ".rodata", "a"
    .balign 4
reloc_link_addr:
    .long 1b
    .popsection

/* abort(): resets the chip through the debug control register. */
_GLOBAL(abort)
    li r3, 0
    mtspr SPRN_DBCR0, r3
    isync
    mfmsr r3
    ori r3, r3, MSR_DE
    mtmsr r3
    isync
    lis r3, (DBCR0_IDM | DBCR0_RST_CHIP)@h
    mtspr SPRN_DBCR0, r3
    isync
1:  b 1b
_ASM_END(abort)

/* The kernel's virtual and physical base, exported. */
    .section ".rodata", "a"
    .balign 4
    .globl kernstart_virt_addr
    .type kernstart_virt_addr, @object
kernstart_virt_addr:
    .long KERNELBASE
    .size kernstart_virt_addr, 4

    .section ".data", "aw"
    .balign 8
    .globl kernstart_addr
    .type kernstart_addr, @object
kernstart_addr:
    .long 0, 0 /* 64-bit physical start */
    .size kernstart_addr, 8

/* Where an external debugger finds the kernel page tables. */
    .section ".sbss", "aw", @nobits
    .balign 4
    .globl abatron_pteptrs
    .type abatron_pteptrs, @object
abatron_pteptrs:
    .space 8
    .size abatron_pteptrs, 8

    .section .note.GNU-stack, "", @progbits
