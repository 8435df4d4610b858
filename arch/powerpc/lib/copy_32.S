/*
 * Block copy and fill. Both start in their plain forms: memcpy's first
 * instruction branches to the plain copy loop and memset branches over its
 * cache-line zeroing loop. machine_init patches both sites once the data cache
 * is usable (a no-op for memcpy; "bne" for memset, so that only zero fills take
 * the dcbz loop). The site records hold each site as an offset from the record.
 */
#include <orvek/arch/ppc_asm.h>

#define L1_CACHE_BYTES 32

/* Copies ctr bytes from r4 to r6, advancing both. */
.macro COPY_CTR_BYTES
0:  lbz r8, 0(r4)
    addi r4, r4, 1
    stb r8, 0(r6)
    addi r6, r6, 1
    bdnz 0b
.endm

/* Copies ctr words from r4 to r6, advancing both. */
.macro COPY_CTR_WORDS
0:  lwz r8, 0(r4)
    addi r4, r4, 4
    stw r8, 0(r6)
    addi r6, r6, 4
    bdnz 0b
.endm

    .text

_GLOBAL(memcpy)
1:  b generic_memcpy                /* patch site: becomes a no-op */
    /* Cache-line copy: dcbz each whole destination line before filling it, so
     * the line is never read from memory. */
    cmplwi cr0, r5, 2 * L1_CACHE_BYTES
    blt generic_memcpy
    xor r7, r3, r4
    andi. r7, r7, 3
    bne generic_memcpy
    mr r6, r3
    /* Source and destination share their place in a word: bytes up to the
     * destination's next word, then words up to its next line (nothing when
     * it starts a line). At least 33 bytes remain after both, so a whole
     * line is always left. */
    andi. r7, r6, L1_CACHE_BYTES - 1
    beq 3f
    neg r7, r6
    andi. r7, r7, 3
    beq 2f
    mtctr r7
    subf r5, r7, r5
    COPY_CTR_BYTES
2:  neg r7, r6
    andi. r7, r7, L1_CACHE_BYTES - 1
    beq 3f
    subf r5, r7, r5
    srwi r7, r7, 2
    mtctr r7
    COPY_CTR_WORDS
3:  srwi r7, r5, 5
    mtctr r7
4:  dcbz 0, r6
    lwz r8, 0(r4)
    lwz r9, 4(r4)
    lwz r10, 8(r4)
    lwz r11, 12(r4)
    stw r8, 0(r6)
    stw r9, 4(r6)
    stw r10, 8(r6)
    stw r11, 12(r6)
    lwz r8, 16(r4)
    lwz r9, 20(r4)
    lwz r10, 24(r4)
    lwz r11, 28(r4)
    stw r8, 16(r6)
    stw r9, 20(r6)
    stw r10, 24(r6)
    stw r11, 28(r6)
    addi r4, r4, L1_CACHE_BYTES
    addi r6, r6, L1_CACHE_BYTES
    bdnz 4b
    /* The tail: whole words, then bytes. */
    andi. r5, r5, L1_CACHE_BYTES - 1
    beqlr
    srwi. r7, r5, 2
    beq 5f
    mtctr r7
    COPY_CTR_WORDS
    andi. r5, r5, 3
    beqlr
5:  mtctr r5
    COPY_CTR_BYTES
    blr

/* The plain forward copy: words when both ends are word-aligned, then bytes. */
generic_memcpy:
    mr r6, r3
    cmplwi cr0, r5, 0
    beqlr
    or r7, r3, r4
    andi. r7, r7, 3
    bne 7f
    srwi. r7, r5, 2
    beq 7f
    mtctr r7
6:  lwz r8, 0(r4)
    addi r4, r4, 4
    stw r8, 0(r6)
    addi r6, r6, 4
    bdnz 6b
    andi. r5, r5, 3
    beqlr
7:  mtctr r5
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
 * (never the cache-line form, whose dcbz could clear unread source bytes);
 * otherwise copy backwards. */
_GLOBAL(memmove)
    cmplw cr0, r3, r4
    ble generic_memcpy
    cmplwi cr0, r5, 0
    beqlr
    add r4, r4, r5
    add r6, r3, r5
    mtctr r5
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
    /* Bytes up to the next word, then words up to the next line (nothing
     * when the destination starts a line). At least 33 bytes remain after
     * both, so a whole line is always left. */
    andi. r7, r6, L1_CACHE_BYTES - 1
    beq 1f
    neg r7, r6
    andi. r7, r7, 3
    beq 10f
    mtctr r7
    subf r5, r7, r5
0:  stb r4, 0(r6)
    addi r6, r6, 1
    bdnz 0b
10: neg r7, r6
    andi. r7, r7, L1_CACHE_BYTES - 1
    beq 1f
    subf r5, r7, r5
    srwi r7, r7, 2
    mtctr r7
0:  stw r4, 0(r6)
    addi r6, r6, 4
    bdnz 0b
1:  srwi r7, r5, 5
    mtctr r7
    andi. r5, r5, L1_CACHE_BYTES - 1
    cmplwi cr0, r4, 0
2:  b 4f                            /* patch site: becomes "bne 4f" */
3:  dcbz 0, r6
    addi r6, r6, L1_CACHE_BYTES
    bdnz 3b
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
    mtctr r7
    andi. r5, r5, 3
9:  stw r4, 0(r6)
    addi r6, r6, 4
    bdnz 9b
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
