// The vDSO: the code every process finds mapped below its data page, which
// answers time queries from that page without a system call and holds the
// signal return trampolines. Linked at 0 as a shared object with no
// relocations; every entry point sits at a fixed offset of the image.
//
// Calling convention: that of a system call. Success returns r3 (and r4 for
// a 64-bit value) with CR0[SO] clear; a failure returns the positive error
// number with CR0[SO] set, as the fallback system calls do.

// The text starts this far into the image (vdso32.lds places it there).
        .set    TEXT_OFFSET, 0x3c0
// The data page lies this far below the image.
        .set    DATA_BELOW, 8192

// The data page.
        .set    DP_TB_TICKS_PER_SEC, 0
        .set    DP_SYSCALL_MAP, 8
        .set    DP_RECORD0, 72
        .set    DP_RECORD1, 312
// A time-data record.
        .set    TD_SEQ, 0
        .set    TD_CYCLE_LAST, 8
        .set    TD_MULT, 24
        .set    TD_SHIFT, 28
        .set    TD_BASETIME, 32
        .set    TD_TZ_MINUTESWEST, 224
        .set    TD_TZ_DSTTIME, 228
        .set    TD_HRTIMER_RES, 232

// Clock ids read with the timebase, and those kept as plain base times.
        .set    HRES_CLOCKS, (1 << 0) | (1 << 1) | (1 << 4) | (1 << 7) | (1 << 11)
        .set    COARSE_CLOCKS, (1 << 5) | (1 << 6)
        .set    CLOCK_MONOTONIC_RAW, 4
        .set    LOW_RES_NSEC, 10000000
        .set    NSEC_PER_SEC, 1000000000

        .set    NR_SYSCALLS, 453
        .set    NR_SIGRETURN, 119
        .set    NR_RT_SIGRETURN, 172
        .set    NR_CLOCK_GETTIME, 246
        .set    NR_CLOCK_GETRES, 247
        .set    NR_CLOCK_GETTIME64, 403

// The CPU feature bit of a coherent instruction cache.
        .set    CPU_FTR_COHERENT_ICACHE, 0x1
        .set    L1_CACHE_BYTES, 32
        .set    SPRN_TBRL, 268
        .set    SPRN_TBRU, 269

// An exported entry point at its fixed offset in the image; .org fails the
// build when the code before it has grown into its place.
.macro  ENTRY name, offset
        .org    \offset - TEXT_OFFSET
        .globl  \name
        .type   \name, @function
\name:
.endm

.macro  END name
        .size   \name, . - \name
.endm

// Loads the data page's address into \reg; clobbers r0 and LR. Its label
// is its own, so that numbered labels around a use keep their meaning.
.macro  GET_DATAPAGE reg
        mflr    r0
        bcl     20, 31, .Lhere\@
.Lhere\@:
        mflr    \reg
        mtlr    r0
        addi    \reg, \reg, -((.Lhere\@ - vdso_text_start) + TEXT_OFFSET + DATA_BELOW)
.endm

// A frame of 32 bytes that keeps LR and the two arguments (at 8 and 12).
.macro  FRAME_ENTER
        stwu    r1, -32(r1)
        mflr    r0
        stw     r0, 36(r1)
        stw     r3, 8(r1)
        stw     r4, 12(r1)
.endm

.macro  FRAME_LEAVE
        lwz     r0, 36(r1)
        mtlr    r0
        addi    r1, r1, 32
.endm

        .set    r0, 0
        .set    r1, 1
        .set    r3, 3
        .set    r4, 4
        .set    r5, 5
        .set    r6, 6
        .set    r7, 7
        .set    r8, 8
        .set    r9, 9
        .set    r10, 10
        .set    r11, 11
        .set    r12, 12

        .text
        .balign 4
vdso_text_start:
        // The instruction before a signal trampoline is never executed;
        // unwinders look one instruction back from a return address.
        nop

ENTRY   __kernel_sigtramp32, 0x3c4
        li      r0, NR_SIGRETURN
        sc
END     __kernel_sigtramp32
        nop

ENTRY   __kernel_sigtramp_rt32, 0x3d0
        li      r0, NR_RT_SIGRETURN
        sc
END     __kernel_sigtramp_rt32

// (struct timeval *tv, struct timezone *tz)
ENTRY   __kernel_gettimeofday, 0x3d8
        b       gettimeofday_body
END     __kernel_gettimeofday

// (clockid_t clock, struct old_timespec32 *ts)
ENTRY   __kernel_clock_gettime, 0x424
        b       clock_gettime32_body
END     __kernel_clock_gettime

// (clockid_t clock, struct __kernel_timespec *ts)
ENTRY   __kernel_clock_gettime64, 0x470
        b       clock_gettime64_body
END     __kernel_clock_gettime64

// (clockid_t clock, struct old_timespec32 *res)
ENTRY   __kernel_clock_getres, 0x4bc
        b       clock_getres_body
END     __kernel_clock_getres

// (time_t *t): the realtime base seconds, without a sequence check.
ENTRY   __kernel_time, 0x508
        mr      r4, r3
        GET_DATAPAGE r5
        lwz     r3, DP_RECORD0 + TD_BASETIME + 4(r5)
        cmplwi  r4, 0
        beq     1f
        stw     r3, 0(r4)
1:      crclr   so
        blr
END     __kernel_time

// (unsigned int *count): the address of the system-call map.
ENTRY   __kernel_get_syscall_map, 0x558
        mr      r4, r3
        GET_DATAPAGE r3
        addi    r3, r3, DP_SYSCALL_MAP
        cmplwi  r4, 0
        beq     1f
        li      r0, NR_SYSCALLS
        stw     r0, 0(r4)
1:      crclr   so
        blr
END     __kernel_get_syscall_map

// (): the timebase frequency as a 64-bit value in r3:r4.
ENTRY   __kernel_get_tbfreq, 0x58c
        GET_DATAPAGE r5
        lwz     r3, DP_TB_TICKS_PER_SEC(r5)
        lwz     r4, DP_TB_TICKS_PER_SEC + 4(r5)
        crclr   so
        blr
END     __kernel_get_tbfreq

// (unsigned long start, unsigned long end): makes the instruction cache see
// what was written to the range.
ENTRY   __kernel_sync_dicache, 0x5b4
97:     b       3f
98:
        .pushsection __ftr_fixup, "a"
        .balign 4
99:     .long   CPU_FTR_COHERENT_ICACHE, CPU_FTR_COHERENT_ICACHE
        .long   97b - 99b, 98b - 99b, 98b - 99b, 98b - 99b
        .popsection
        li      r5, L1_CACHE_BYTES - 1
        andc    r6, r3, r5              // first line
        cmplw   r4, r6
        ble     4f                      // an empty range
        subf    r8, r6, r4              // bytes from it to the end
        add     r8, r8, r5
        srwi    r8, r8, 5               // lines
        mtctr   r8
        mr      r7, r6
1:      dcbst   0, r7
        addi    r7, r7, L1_CACHE_BYTES
        bdnz    1b
        sync
        mtctr   r8
2:      icbi    0, r6
        addi    r6, r6, L1_CACHE_BYTES
        bdnz    2b
        isync
4:      li      r3, 0
        crclr   so
        blr
        // A coherent instruction cache needs one invalidation to drop
        // prefetched instructions.
3:      sync
        icbi    0, r3
        isync
        b       4b
END     __kernel_sync_dicache

// (unsigned *cpu, unsigned *node): one CPU, one node.
ENTRY   __kernel_getcpu, 0x620
        li      r0, 0
        cmplwi  r3, 0
        beq     1f
        stw     r0, 0(r3)
1:      cmplwi  r4, 0
        beq     2f
        stw     r0, 0(r4)
2:      li      r3, 0
        crclr   so
        blr
END     __kernel_getcpu

// ---- Bodies of the time entry points ----

// Sets CR1[EQ] when r3 names a clock this image answers (r3 unchanged);
// clobbers r0.
check_clock:
        cmplwi  cr1, r3, 15
        bgt     cr1, 1f
        li      r0, 1
        slw     r0, r0, r3
        andi.   r0, r0, HRES_CLOCKS | COARSE_CLOCKS
        crnot   4*cr1+eq, eq
        blr
1:      crclr   4*cr1+eq
        blr

clock_gettime32_body:
        mflr    r12
        bl      check_clock
        mtlr    r12
        bne     cr1, 9f
        FRAME_ENTER
        bl      do_clock
        FRAME_LEAVE
        stw     r6, 0(r4)
        stw     r8, 4(r4)
        li      r3, 0
        crclr   so
        blr
9:      li      r0, NR_CLOCK_GETTIME
        sc
        blr

clock_gettime64_body:
        mflr    r12
        bl      check_clock
        mtlr    r12
        bne     cr1, 9f
        FRAME_ENTER
        bl      do_clock
        FRAME_LEAVE
        stw     r5, 0(r4)
        stw     r6, 4(r4)
        li      r0, 0
        stw     r0, 8(r4)
        stw     r8, 12(r4)
        li      r3, 0
        crclr   so
        blr
9:      li      r0, NR_CLOCK_GETTIME64
        sc
        blr

gettimeofday_body:
        FRAME_ENTER
        GET_DATAPAGE r9
        lwz     r3, 8(r1)
        cmplwi  r3, 0
        beq     1f
        li      r3, 0                   // realtime
        bl      do_clock
        lwz     r3, 8(r1)
        li      r0, 1000
        divwu   r8, r8, r0
        stw     r6, 0(r3)
        stw     r8, 4(r3)
        GET_DATAPAGE r9
1:      lwz     r4, 12(r1)
        cmplwi  r4, 0
        beq     2f
        lwz     r0, DP_RECORD0 + TD_TZ_MINUTESWEST(r9)
        stw     r0, 0(r4)
        lwz     r0, DP_RECORD0 + TD_TZ_DSTTIME(r9)
        stw     r0, 4(r4)
2:      FRAME_LEAVE
        li      r3, 0
        crclr   so
        blr

clock_getres_body:
        mflr    r12
        bl      check_clock
        mtlr    r12
        bne     cr1, 9f
        li      r0, 1
        slw     r0, r0, r3
        andi.   r0, r0, COARSE_CLOCKS
        lis     r5, LOW_RES_NSEC@h
        ori     r5, r5, LOW_RES_NSEC@l
        bne     1f
        GET_DATAPAGE r9
        lwz     r5, DP_RECORD0 + TD_HRTIMER_RES(r9)
1:      cmplwi  r4, 0
        beq     2f
        li      r0, 0
        stw     r0, 0(r4)
        stw     r5, 4(r4)
2:      li      r3, 0
        crclr   so
        blr
9:      li      r0, NR_CLOCK_GETRES
        sc
        blr

// The time of clock r3 (a clock check_clock accepts) from the data page:
// seconds in r5:r6, nanoseconds below 10^9 in r8. Keeps r4 and the stack;
// clobbers r0, r3, r7, r9-r12, CR0, CR1 and LR.
//
// Readers retry while the record's sequence count is odd or changes. The
// board has one CPU, on which an update runs in an interrupt between two of
// these instructions, so program order is all the ordering the reads need.
do_clock:
        mflr    r12
        GET_DATAPAGE r9
        mtlr    r12
        cmpwi   r3, CLOCK_MONOTONIC_RAW
        addi    r9, r9, DP_RECORD0
        bne     1f
        addi    r9, r9, DP_RECORD1 - DP_RECORD0
1:      slwi    r11, r3, 4
        add     r11, r11, r9            // r11 + TD_BASETIME: the clock's base time
        li      r0, 1
        slw     r0, r0, r3
        andi.   r0, r0, COARSE_CLOCKS
        mcrf    cr1, cr0                // cr1 ne: a coarse clock
2:      lwz     r10, TD_SEQ(r9)
        andi.   r0, r10, 1
        bne-    2b
        lwz     r5, TD_BASETIME(r11)
        lwz     r6, TD_BASETIME + 4(r11)
        lwz     r7, TD_BASETIME + 8(r11)
        lwz     r8, TD_BASETIME + 12(r11)
        bne     cr1, 4f
        // The timebase, upper half read again until it is stable.
3:      mfspr   r3, SPRN_TBRU
        mfspr   r12, SPRN_TBRL
        mfspr   r0, SPRN_TBRU
        cmpw    r0, r3
        bne-    3b
        lwz     r0, TD_CYCLE_LAST + 4(r9)
        subfc   r12, r0, r12
        lwz     r0, TD_CYCLE_LAST(r9)
        subfe   r3, r0, r3              // r3:r12 = timebase - cycle_last
        lwz     r0, TD_MULT(r9)
        mulhwu  r7, r12, r0
        mullw   r12, r12, r0
        mullw   r3, r3, r0
        add     r3, r3, r7              // r3:r12 = delta * mult (low 64 bits)
        lwz     r7, TD_BASETIME + 8(r11)
        addc    r8, r8, r12
        adde    r7, r7, r3              // + base nanoseconds (shifted)
        lwz     r0, TD_SHIFT(r9)
        // r7:r8 >>= r0; shift counts of 32 to 63 give 0 in srw and slw.
        subfic  r3, r0, 32
        srw     r8, r8, r0
        slw     r12, r7, r3
        or      r8, r8, r12
        addi    r3, r0, -32
        srw     r12, r7, r3
        or      r8, r8, r12
        srw     r7, r7, r0
4:      lwz     r0, TD_SEQ(r9)
        cmpw    r0, r10
        bne-    2b
        // Whole seconds out of the nanoseconds.
        lis     r0, NSEC_PER_SEC@h
        ori     r0, r0, NSEC_PER_SEC@l
5:      cmpwi   r7, 0
        bne     6f
        cmplw   r8, r0
        bltlr
6:      subfc   r8, r0, r8
        addme   r7, r7
        addic   r6, r6, 1
        addze   r5, r5
        b       5b
