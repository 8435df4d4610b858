/*
 * Block copy and fill. Both start in their plain forms: memcpy's first
 * instruction branches to the plain copy loop and memset branches over its
 * cache-line zeroing loop. machine_init patches both sites once the data cache
 * is usable (a no-op for memcpy; "bne" for memset, so that only zero fills take
 * the dcbz loop). The site records hold each site as an offset from the record.
 */
#include <orvek/arch/ppc_asm.h>

#define L1_CACHE_BYTES 32

/* Brings r6 to a cache-line start: bytes up to a word boundary, then whole
 * words up to the line, taken off the count in r5. r4 holds the fill
 * pattern (FILL) or the source, which has r6's alignment within a word
 * (COPY). Needs at least a line's bytes in r5. */
.macro FILL_TO_LINE
    andi. r7, r6, 3
    beq 10f
    subfic r7, r7, 4
    mtctr r7
    subf r5, r7, r5
0:  stb r4, 0(r6)
    addi r6, r6, 1
    bdnz 0b
10: neg r7, r6
    andi. r7, r7, L1_CACHE_BYTES - 1
    beq 12f
    srwi r8, r7, 2
    mtctr r8
    subf r5, r7, r5
11: stw r4, 0(r6)
    addi r6, r6, 4
    bdnz 11b
12:
.endm

.macro COPY_TO_LINE
    andi. r7, r6, 3
    beq 10f
    subfic r7, r7, 4
    mtctr r7
    subf r5, r7, r5
0:  lbz r8, 0(r4)
    addi r4, r4, 1
    stb r8, 0(r6)
    addi r6, r6, 1
    bdnz 0b
10: neg r7, r6
    andi. r7, r7, L1_CACHE_BYTES - 1
    beq 12f
    srwi r8, r7, 2
    mtctr r8
    subf r5, r7, r5
11: lwz r8, 0(r4)
    addi r4, r4, 4
    stw r8, 0(r6)
    addi r6, r6, 4
    bdnz 11b
12:
.endm

/* Copies ctr bytes from r4 to r6, advancing both. */
.macro COPY_CTR_BYTES
0:  lbz r8, 0(r4)
    addi r4, r4, 1
    stb r8, 0(r6)
    addi r6, r6, 1
    bdnz 0b
.endm

    .text

_GLOBAL(memcpy)
1:  b generic_memcpy                /* patch site: becomes a no-op */
    /* A copy onto itself (a structure assigned to itself) leaves the bytes
     * as they are; the line form would clear them before reading them. */
    cmplw cr0, r3, r4
    beqlr
    /* Cache-line copy: dcbz each whole destination line before filling it, so
     * the line is never read from memory. */
    cmplwi cr0, r5, 2 * L1_CACHE_BYTES
    blt generic_memcpy
    xor r7, r3, r4
    andi. r7, r7, 3
    bne generic_memcpy
    mr r6, r3
    COPY_TO_LINE
    /* At least one whole line is left (the count was two lines or more).
     * Two lines a step (r12 indexes the second line's dcbz), then the odd
     * line; each line's eight words move by a load and a store multiple
     * (both ends are word-aligned here), r24-r31 saved meanwhile. */
    SAVE_LINE_REGS
    srwi r7, r5, 5
    srwi. r12, r7, 1
    beq 5f
    mtctr r12
    li r12, L1_CACHE_BYTES
4:  dcbz 0, r6
    COPY_LINE 0, r6, r4
    dcbz r12, r6
    COPY_LINE L1_CACHE_BYTES, r6, r4
    addi r4, r4, 2 * L1_CACHE_BYTES
    addi r6, r6, 2 * L1_CACHE_BYTES
    bdnz 4b
5:  andi. r7, r7, 1
    beq 3f
    dcbz 0, r6
    COPY_LINE 0, r6, r4
    addi r4, r4, L1_CACHE_BYTES
    addi r6, r6, L1_CACHE_BYTES
3:  RESTORE_LINE_REGS
    andi. r5, r5, L1_CACHE_BYTES - 1
    bne generic_memcpy_words
    blr

/* The plain forward copy: words when both ends are word-aligned, then bytes. */
generic_memcpy:
    mr r6, r3
    cmplwi cr0, r5, 0
    beqlr
    or r7, r3, r4
    andi. r7, r7, 3
    bne 7f
    /* The tail of the line copy joins here: r4 and r6 word-aligned, r5 > 0. */
generic_memcpy_words:
    srwi. r7, r5, 2
    beq 7f
    /* Four words a step, all four loaded before any is stored (memmove's
     * forward copy overlaps only source bytes already read), then two and
     * one word as the count's low bits ask. */
    srwi. r12, r7, 2
    beq 60f
    mtctr r12
6:  lwz r8, 0(r4)
    lwz r9, 4(r4)
    lwz r10, 8(r4)
    lwz r11, 12(r4)
    addi r4, r4, 16
    stw r8, 0(r6)
    stw r9, 4(r6)
    stw r10, 8(r6)
    stw r11, 12(r6)
    addi r6, r6, 16
    bdnz 6b
60: andi. r12, r7, 2
    beq 61f
    lwz r8, 0(r4)
    lwz r9, 4(r4)
    addi r4, r4, 8
    stw r8, 0(r6)
    stw r9, 4(r6)
    addi r6, r6, 8
61: andi. r12, r7, 1
    beq 62f
    lwz r8, 0(r4)
    addi r4, r4, 4
    stw r8, 0(r6)
    addi r6, r6, 4
62: andi. r5, r5, 3
    beqlr
    /* Bytes: four a step, all four loaded before any is stored (as for the
     * words above), then the last one to three. */
7:  srwi. r7, r5, 2
    beq 8f
    mtctr r7
71: lbz r8, 0(r4)
    lbz r9, 1(r4)
    lbz r10, 2(r4)
    lbz r11, 3(r4)
    addi r4, r4, 4
    stb r8, 0(r6)
    stb r9, 1(r6)
    stb r10, 2(r6)
    stb r11, 3(r6)
    addi r6, r6, 4
    bdnz 71b
    andi. r5, r5, 3
    beqlr
8:  mtctr r5
    COPY_CTR_BYTES
    blr
_ASM_END(memcpy)

    .section ".rodata", "a"
    .balign 4
    .globl patch__memcpy_nocache
patch__memcpy_nocache:
    .long 1b - .
    .previous

/* memmove: a forward copy is safe when the destination is below the source
 * or past its end (never the cache-line form, whose dcbz could clear unread
 * source bytes); otherwise copy backwards. */
_GLOBAL(memmove)
    cmplw cr0, r3, r4
    ble generic_memcpy
    /* A destination at or past the source's end overlaps nothing. */
    subf r7, r4, r3
    cmplw cr0, r7, r5
    bge generic_memcpy
    cmplwi cr0, r5, 0
    beqlr
    add r4, r4, r5
    add r6, r3, r5
    /* Backwards: whole words while both ends are word-aligned (the two
     * are then a multiple of 4 apart, so a word read is never one that
     * was written), then bytes. */
    or r7, r4, r6
    andi. r7, r7, 3
    bne 2f
    srwi. r7, r5, 2
    beq 2f
    mtctr r7
3:  lwzu r8, -4(r4)
    stwu r8, -4(r6)
    bdnz 3b
    andi. r5, r5, 3
    beqlr
2:  mtctr r5
1:  lbzu r8, -1(r4)
    stbu r8, -1(r6)
    bdnz 1b
    blr
_ASM_END(memmove)

_GLOBAL(memset)
    rlwinm r4, r4, 0, 24, 31
    rlwimi r4, r4, 8, 16, 23
    rlwimi r4, r4, 16, 0, 15
    mr r6, r3
    cmplwi cr1, r5, 2 * L1_CACHE_BYTES
    blt cr1, 6f
    FILL_TO_LINE
    srwi r7, r5, 5
    mtctr r7
    andi. r5, r5, L1_CACHE_BYTES - 1
    cmplwi cr0, r4, 0
2:  b 4f                            /* patch site: becomes "bne 4f" */
    /* Zero fill: eight lines a step, each dcbz indexed from the step's
     * first line, then the one to seven lines left. r4, the fill value, is
     * the last line's index in the loop and zero again after it; r0 is the
     * second operand of its dcbz, where it is read as a register. */
    srwi. r8, r7, 3
    beq 31f
    mtctr r8
    li r9, L1_CACHE_BYTES
    li r10, 2 * L1_CACHE_BYTES
    li r11, 3 * L1_CACHE_BYTES
    li r12, 4 * L1_CACHE_BYTES
    li r0, 5 * L1_CACHE_BYTES
    li r8, 6 * L1_CACHE_BYTES
    li r4, 7 * L1_CACHE_BYTES
3:  dcbz 0, r6
    dcbz r9, r6
    dcbz r10, r6
    dcbz r11, r6
    dcbz r12, r6
    dcbz r6, r0
    dcbz r8, r6
    dcbz r4, r6
    addi r6, r6, 8 * L1_CACHE_BYTES
    bdnz 3b
    li r4, 0
31: andi. r8, r7, 7
    beq 6f
    mtctr r8
32: dcbz 0, r6
    addi r6, r6, L1_CACHE_BYTES
    bdnz 32b
    b 6f
4:  stw r4, 0(r6)
    stw r4, 4(r6)
    stw r4, 8(r6)
    stw r4, 12(r6)
    stw r4, 16(r6)
    stw r4, 20(r6)
    stw r4, 24(r6)
    stw r4, 28(r6)
    addi r6, r6, L1_CACHE_BYTES
    bdnz 4b
    /* What is left, or a fill shorter than two lines: bytes up to a word
     * boundary, whole words, then the last bytes. */
6:  cmplwi cr0, r5, 4
    blt 8f
    neg r7, r6
    andi. r7, r7, 3
    beq 5f
    mtctr r7
    subf r5, r7, r5
0:  stb r4, 0(r6)
    addi r6, r6, 1
    bdnz 0b
5:  srwi. r7, r5, 2
    beq 8f
    andi. r5, r5, 3
    /* Four words a step, then two and one as the count's low bits ask. */
    srwi. r8, r7, 2
    beq 90f
    mtctr r8
9:  stw r4, 0(r6)
    stw r4, 4(r6)
    stw r4, 8(r6)
    stw r4, 12(r6)
    addi r6, r6, 16
    bdnz 9b
90: andi. r8, r7, 2
    beq 91f
    stw r4, 0(r6)
    stw r4, 4(r6)
    addi r6, r6, 8
91: andi. r8, r7, 1
    beq 8f
    stw r4, 0(r6)
    addi r6, r6, 4
8:  cmplwi cr0, r5, 0
    beqlr
    mtctr r5
7:  stb r4, 0(r6)
    addi r6, r6, 1
    bdnz 7b
    blr
_ASM_END(memset)

    .section ".rodata", "a"
    .balign 4
    .globl patch__memset_nocache
patch__memset_nocache:
    .long 2b - .
    .previous

    .section .note.GNU-stack, "", @progbits
