/*
 * The Internet checksum (the 32-bit one's-complement sum of big-endian
 * 16-bit words, carries added back), alone and fused with a copy. Every
 * addition takes in the carry of the previous one; nothing between them
 * touches XER[CA].
 */
#include <orvek/arch/ppc_asm.h>

#define L1_CACHE_BYTES 32

    .text

/* __csum_partial(r3 = buffer, r4 = length, r5 = sum): the partial sum, not
 * folded. Kernel memory only. */
_GLOBAL(__csum_partial)
    addic r5, r5, 0                     /* carry clear */
    addi r6, r3, -4
    srwi. r7, r4, 2
    beq 3f
    andi. r0, r3, 2
    beq 1f
    lhz r0, 4(r6)                       /* a buffer at 2 mod 4 starts with a halfword */
    addi r4, r4, -2
    addi r6, r6, 2
    adde r5, r5, r0
    srwi. r7, r4, 2
    beq 3f
1:  andi. r0, r7, 3                     /* single words up to a multiple of four */
    beq 2f
    mtctr r0
11: lwzu r0, 4(r6)
    adde r5, r5, r0
    bdnz 11b
2:  srwi. r7, r4, 4
    beq 3f
    mtctr r7
21: lwz r0, 4(r6)
    lwz r8, 8(r6)
    lwz r9, 12(r6)
    lwzu r10, 16(r6)
    adde r5, r5, r0
    adde r5, r5, r8
    adde r5, r5, r9
    adde r5, r5, r10
    bdnz 21b
3:  andi. r0, r4, 2
    beq 4f
    lhz r0, 4(r6)
    addi r6, r6, 2
    adde r5, r5, r0
4:  andi. r0, r4, 1
    beq 5f
    lbz r0, 4(r6)
    slwi r0, r0, 8
    adde r5, r5, r0
5:  addze r3, r5
    blr
_ASM_END(__csum_partial)

/*
 * csum_partial_copy_generic(r3 = source, r4 = destination, r5 = length):
 * copies and returns the partial sum of the copied bytes seeded with
 * 0xffffffff, or 0 when an access faulted. The sum is taken in the
 * destination's 16-bit lanes; for an odd destination the seed and the result
 * are rotated by 8 bits, which turns that into the sum of the data's own
 * lanes.
 *
 * The copy has the structure of __copy_tofrom_user (destination lines
 * allocated with dcbz, source lines prefetched). r12 is the sum, r11 the
 * destination's oddness, r3 the constant 4; r4 and r6 point 4 bytes below
 * the next source and destination byte.
 */
_GLOBAL(csum_partial_copy_generic)
    li r12, -1
    andi. r11, r4, 1
    beq 1f
    rotlwi r12, r12, 8
1:  addic r12, r12, 0                   /* carry clear */
    neg r0, r4
    andi. r0, r0, L1_CACHE_BYTES - 1    /* bytes to the next destination line */
    addi r6, r4, -4
    addi r4, r3, -4
    li r3, 4
    cmplw cr1, r5, r0
    blt cr1, .Lc_short
    subf r5, r0, r5
    /* The head bytes, gathered into one word at their destination places. */
    li r10, 0
    andi. r7, r0, 3
    beq 3f
    mtctr r7
2:  addi r9, r6, 4
    rlwinm r9, r9, 3, 27, 28            /* (destination & 3) * 8 */
    xori r9, r9, 24                     /* its shift in a big-endian word */
70: lbz r8, 4(r4)
    addi r4, r4, 1
71: stb r8, 4(r6)
    addi r6, r6, 1
    slw r8, r8, r9
    or r10, r10, r8
    bdnz 2b
3:  adde r12, r12, r10
    srwi. r7, r0, 2
    beq .Lc_lines
    mtctr r7
4:
72: lwzu r8, 4(r4)
73: stwu r8, 4(r6)
    adde r12, r12, r8
    bdnz 4b
.Lc_lines:
    srwi. r7, r5, 5
    beq .Lc_words
    clrlwi r5, r5, 27
    /* Prefetch distance: none for one line, one for up to four, else four. */
    li r0, 0
    cmplwi r7, 1
    ble 12f
    li r0, 1
    cmplwi r7, 4
    ble 12f
    li r0, 4
12: cmpwi r0, 0
    beq 14f
    mtctr r0
    li r10, 4
13: dcbt r10, r4
    addi r10, r10, L1_CACHE_BYTES
    bdnz 13b
14: subf r7, r0, r7                    /* the first pass prefetches ahead */
    slwi r0, r0, 5
    or r5, r5, r0                       /* the last lines wait in r5 for a second pass */
    addi r0, r0, 4
    mtctr r7
5:  dcbt r4, r0
74: dcbz r3, r6
75: lwz r7, 4(r4)
76: lwz r8, 8(r4)
77: lwz r9, 12(r4)
78: lwzu r10, 16(r4)
    adde r12, r12, r7
    adde r12, r12, r8
    adde r12, r12, r9
    adde r12, r12, r10
79: stw r7, 4(r6)
80: stw r8, 8(r6)
81: stw r9, 12(r6)
82: stwu r10, 16(r6)
83: lwz r7, 4(r4)
84: lwz r8, 8(r4)
85: lwz r9, 12(r4)
86: lwzu r10, 16(r4)
    adde r12, r12, r7
    adde r12, r12, r8
    adde r12, r12, r9
    adde r12, r12, r10
87: stw r7, 4(r6)
88: stw r8, 8(r6)
89: stw r9, 12(r6)
90: stwu r10, 16(r6)
    bdnz 5b
    /* The second pass touches only the line it copies. */
    srwi. r7, r5, 5
    clrlwi r5, r5, 27
    li r0, 4
    beq .Lc_words
    mtctr r7
    b 5b
.Lc_words:
    srwi. r7, r5, 2
    beq 7f
    mtctr r7
6:
91: lwzu r8, 4(r4)
92: stwu r8, 4(r6)
    adde r12, r12, r8
    bdnz 6b
7:  andi. r0, r5, 2
    beq 8f
93: lhz r8, 4(r4)
    addi r4, r4, 2
94: sth r8, 4(r6)
    addi r6, r6, 2
    adde r12, r12, r8
8:  andi. r0, r5, 1
    beq .Lc_done
95: lbz r8, 4(r4)
96: stb r8, 4(r6)
    slwi r8, r8, 8
    adde r12, r12, r8
    b .Lc_done

/* Shorter than the way to a line: byte by byte, each in its lane (the high
 * byte of a halfword at an even destination address). */
.Lc_short:
    cmpwi r5, 0
    beq .Lc_done
    mtctr r5
9:  addi r9, r6, 4
    andi. r9, r9, 1
97: lbz r8, 4(r4)
    addi r4, r4, 1
98: stb r8, 4(r6)
    addi r6, r6, 1
    bne 10f
    slwi r8, r8, 8
10: adde r12, r12, r8
    bdnz 9b

.Lc_done:
    addze r3, r12
    andi. r0, r11, 1
    beqlr
    rotlwi r3, r3, 8
    blr

    .section .text.fixup, "ax"
.Lc_fault:
    li r3, 0
    blr
    .previous

    EX_TABLE(70b, .Lc_fault)
    EX_TABLE(71b, .Lc_fault)
    EX_TABLE(72b, .Lc_fault)
    EX_TABLE(73b, .Lc_fault)
    EX_TABLE(74b, .Lc_fault)
    EX_TABLE(75b, .Lc_fault)
    EX_TABLE(76b, .Lc_fault)
    EX_TABLE(77b, .Lc_fault)
    EX_TABLE(78b, .Lc_fault)
    EX_TABLE(79b, .Lc_fault)
    EX_TABLE(80b, .Lc_fault)
    EX_TABLE(81b, .Lc_fault)
    EX_TABLE(82b, .Lc_fault)
    EX_TABLE(83b, .Lc_fault)
    EX_TABLE(84b, .Lc_fault)
    EX_TABLE(85b, .Lc_fault)
    EX_TABLE(86b, .Lc_fault)
    EX_TABLE(87b, .Lc_fault)
    EX_TABLE(88b, .Lc_fault)
    EX_TABLE(89b, .Lc_fault)
    EX_TABLE(90b, .Lc_fault)
    EX_TABLE(91b, .Lc_fault)
    EX_TABLE(92b, .Lc_fault)
    EX_TABLE(93b, .Lc_fault)
    EX_TABLE(94b, .Lc_fault)
    EX_TABLE(95b, .Lc_fault)
    EX_TABLE(96b, .Lc_fault)
    EX_TABLE(97b, .Lc_fault)
    EX_TABLE(98b, .Lc_fault)
_ASM_END(csum_partial_copy_generic)

    .section .note.GNU-stack, "", @progbits
