/*
 * Page copy and the caller's stack frame.
 */
#include <orvek/arch/ppc_asm.h>

    .section ".text", "ax"

/* Two lines: each destination line zero-established (dcbz, r11 = 32) before
 * it is filled with the source line's eight words, each source line's
 * fourth successor prefetched first when "prefetch" is 1 (r12 = 128,
 * r9 = 160); both pointers then move on by the two lines. */
.macro COPY_TWO_LINES prefetch
    .if \prefetch
    dcbt    r12, r4
    .endif
    dcbz    0, r3
    COPY_LINE 0, r3, r4
    .if \prefetch
    dcbt    r9, r4
    .endif
    dcbz    r11, r3
    COPY_LINE 32, r3, r4
    addi    r3, r3, 64
    addi    r4, r4, 64
.endm

/*
 * copy_page(to, from): 128 lines of 32 bytes, four a step. The destination
 * line is established as zeroes in the cache (dcbz), so it is never read from
 * memory; the source is prefetched four lines ahead. Each line moves by a
 * load and a store multiple (r24-r31, saved meanwhile). A destination that
 * is not 32-byte aligned traps before anything is written.
 */
_GLOBAL(copy_page)
    andi.   r0, r3, 31
    twnei   r0, 0
    SAVE_LINE_REGS
    li      r11, 32
    li      r0, 0
    dcbt    r0, r4
    dcbt    r11, r4
    li      r12, 64
    dcbt    r12, r4
    li      r12, 96
    dcbt    r12, r4
    li      r12, 128            /* prefetch distance: four lines */
    li      r9, 160
    li      r0, 31
    mtctr   r0
1:  COPY_TWO_LINES 1
    COPY_TWO_LINES 1
    bdnz    1b
    /* The last four lines: nothing left to prefetch. */
    COPY_TWO_LINES 0
    COPY_TWO_LINES 0
    RESTORE_LINE_REGS
    blr
_ASM_END(copy_page)

/* current_stack_frame(): the back-chain word of this leaf's caller frame. */
_GLOBAL(current_stack_frame)
    lwz     r3, 0(r1)
    blr
_ASM_END(current_stack_frame)

    .section .note.GNU-stack, "", @progbits
