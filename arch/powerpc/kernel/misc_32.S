/*
 * Page copy and the caller's stack frame.
 */
#include <orvek/arch/ppc_asm.h>

    .section ".text", "ax"

/* Zero-establishes the destination line at r3, copies the 32 bytes at r4 into
 * it and moves both pointers on by a line. */
.macro COPY_LINE
    dcbz    0, r3
    lwz     r5, 0(r4)
    lwz     r6, 4(r4)
    lwz     r7, 8(r4)
    lwz     r8, 12(r4)
    stw     r5, 0(r3)
    stw     r6, 4(r3)
    stw     r7, 8(r3)
    stw     r8, 12(r3)
    lwz     r5, 16(r4)
    lwz     r6, 20(r4)
    lwz     r7, 24(r4)
    lwz     r8, 28(r4)
    stw     r5, 16(r3)
    stw     r6, 20(r3)
    stw     r7, 24(r3)
    stw     r8, 28(r3)
    addi    r3, r3, 32
    addi    r4, r4, 32
.endm

/*
 * copy_page(to, from): 128 lines of 32 bytes. The destination line is
 * established as zeroes in the cache (dcbz), so it is never read from
 * memory; the source is prefetched four lines ahead. A destination that is
 * not 32-byte aligned traps before anything is written.
 */
_GLOBAL(copy_page)
    andi.   r0, r3, 31
    twnei   r0, 0
    li      r11, 32
    li      r0, 0
    dcbt    r0, r4
    dcbt    r11, r4
    li      r12, 64
    dcbt    r12, r4
    li      r12, 96
    dcbt    r12, r4
    li      r12, 128            /* prefetch distance: four lines */
    li      r0, 124
    mtctr   r0
1:  dcbt    r12, r4
    COPY_LINE
    bdnz    1b
    li      r0, 4               /* the last four lines: nothing left to prefetch */
    mtctr   r0
2:  COPY_LINE
    bdnz    2b
    blr
_ASM_END(copy_page)

/* current_stack_frame(): the back-chain word of this leaf's caller frame. */
_GLOBAL(current_stack_frame)
    lwz     r3, 0(r1)
    blr
_ASM_END(current_stack_frame)

    .section .note.GNU-stack, "", @progbits
