/*
 * The BLAKE2s compression function on the e500's SPE unit: each 64-bit
 * register holds two of the sixteen working words, so that one instruction
 * does the work of two G functions. The columns run as the pairs (0, 1) and
 * (2, 3); the diagonals as the same pairs once rows b, c and d are turned
 * left by one, two and three words (the turn of row c is a swap of its two
 * registers, done by naming them the other way round).
 *
 * The entry and exit are those of spe_asm.h: every register used is saved
 * whole and put back, with interrupts off and SPE on meanwhile.
 *
 * spe_blake2s_compress(r3 = state, r4 = block, r5 = blocks (at least one),
 * r6 = counter increment): the block must be word aligned.
 *
 * spe_blake2s_block is one block of it for the SPE routines here, which
 * call it with SPE on and their registers saved.
 */
#include <orvek/arch/ppc_asm.h>

#include "spe_asm.h"

#define FRAME       272
#define SAVE_AREA   16
#define STATE       248
#define BLOCK       252
#define BLOCKS      256
#define INC         260
#define MSR_SAVED   264
#define LR_SAVED    (FRAME + 4)

/* The state record: chaining values, counter, finalisation flags. */
#define H(i)        (4 * (i))
#define T0          32
#define T1          36
#define F0          40
#define F1          44

    .section .rodata
    .balign 8
blake2s_spe_iv:
    .long 0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a
    .long 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19

    .text

/* Two G functions at once: a += b + x; d = (d ^ a) >>> 16; c += d;
 * b = (b ^ c) >>> 12; a += b + y; d = (d ^ a) >>> 8; c += d;
 * b = (b ^ c) >>> 7. x pairs the message words x0 and x1, y the words y0
 * and y1. */
.macro GP a, b, c, d, x0, x1, y0, y1
    evmergelo r5, \x0, \x1
    evmergelo r6, \y0, \y1
    evaddw \a, \a, \b
    evaddw \a, \a, r5
    evxor \d, \d, \a
    evrlwi \d, \d, 16
    evaddw \c, \c, \d
    evxor \b, \b, \c
    evrlwi \b, \b, 20
    evaddw \a, \a, \b
    evaddw \a, \a, r6
    evxor \d, \d, \a
    evrlwi \d, \d, 24
    evaddw \c, \c, \d
    evxor \b, \b, \c
    evrlwi \b, \b, 25
.endm

/* One round; s0 to s15 are the registers of the message words in the
 * round's permutation. Rows: a in r14/r15, b in r16/r17, c in r18/r19, d
 * in r20/r21 (words 0-1 and 2-3 of each). */
.macro ROUND s0, s1, s2, s3, s4, s5, s6, s7, s8, s9, s10, s11, s12, s13, s14, s15
    GP r14, r16, r18, r20, \s0, \s2, \s1, \s3
    GP r15, r17, r19, r21, \s4, \s6, \s5, \s7
    evmergelohi r3, r16, r17            /* b: words 5, 6 */
    evmergelohi r4, r17, r16            /* b: words 7, 4 */
    evmergelohi r16, r21, r20           /* d: words 15, 12 */
    evmergelohi r17, r20, r21           /* d: words 13, 14 */
    GP r14, r3, r19, r16, \s8, \s10, \s9, \s11
    GP r15, r4, r18, r17, \s12, \s14, \s13, \s15
    evmergelohi r20, r16, r17           /* d: words 12, 13 */
    evmergelohi r21, r17, r16           /* d: words 14, 15 */
    evmergelohi r16, r4, r3             /* b: words 4, 5 */
    evmergelohi r17, r3, r4             /* b: words 6, 7 */
.endm

/* h[i] and h[i + 1] ^= the pair in v. */
.macro FEED i, v
    lwz r4, H(\i)(r3)
    lwz r5, H(\i + 1)(r3)
    evmergelo r4, r4, r5
    evxor r4, r4, \v
    stw r4, H(\i + 1)(r3)
    evmergehi r4, r4, r4
    stw r4, H(\i)(r3)
.endm

/* One block: r3 = state, r4 = block (word aligned), r6 = counter
 * increment. SPE must be on; r0, r3 to r12 and r14 to r31 change whole,
 * the link register and r1, r2 and r13 do not. */
_GLOBAL(spe_blake2s_block)
    mr r0, r3
    lwz r7, T0(r3)
    lwz r8, T1(r3)
    addc r7, r7, r6                     /* the 64-bit byte counter */
    addze r8, r8
    stw r7, T0(r3)
    stw r8, T1(r3)
    lwz r9, F0(r3)
    lwz r10, F1(r3)
    lis r5, blake2s_spe_iv@ha
    addi r5, r5, blake2s_spe_iv@l
    evldd r18, 0(r5)
    evldd r19, 8(r5)
    evldd r20, 16(r5)
    evldd r21, 24(r5)
    evmergelo r6, r7, r8
    evxor r20, r20, r6
    evmergelo r6, r9, r10
    evxor r21, r21, r6
    lwz r22, H(0)(r3)
    lwz r23, H(1)(r3)
    lwz r24, H(2)(r3)
    lwz r25, H(3)(r3)
    lwz r26, H(4)(r3)
    lwz r27, H(5)(r3)
    lwz r28, H(6)(r3)
    lwz r29, H(7)(r3)
    evmergelo r14, r22, r23
    evmergelo r15, r24, r25
    evmergelo r16, r26, r27
    evmergelo r17, r28, r29

    /* Message words 0-9 in r22-r31, 10-15 in r7-r12, little-endian. */
    .irp m, r22, r23, r24, r25, r26, r27, r28, r29, r30, r31, r7, r8, r9, r10, r11, r12
    lwbrx \m, 0, r4
    addi r4, r4, 4
    .endr

    ROUND r22, r23, r24, r25, r26, r27, r28, r29, r30, r31, r7, r8, r9, r10, r11, r12
    ROUND r11, r7, r26, r30, r31, r12, r10, r28, r23, r9, r22, r24, r8, r29, r27, r25
    ROUND r8, r30, r9, r22, r27, r24, r12, r10, r7, r11, r25, r28, r29, r23, r31, r26
    ROUND r29, r31, r25, r23, r10, r9, r8, r11, r24, r28, r27, r7, r26, r22, r12, r30
    ROUND r31, r22, r27, r29, r24, r26, r7, r12, r11, r23, r8, r9, r28, r30, r25, r10
    ROUND r24, r9, r28, r7, r22, r8, r30, r25, r26, r10, r29, r27, r12, r11, r23, r31
    ROUND r9, r27, r23, r12, r11, r10, r26, r7, r22, r29, r28, r25, r31, r24, r30, r8
    ROUND r10, r8, r29, r11, r9, r23, r25, r31, r27, r22, r12, r26, r30, r28, r24, r7
    ROUND r28, r12, r11, r31, r8, r25, r22, r30, r9, r24, r10, r29, r23, r26, r7, r27
    ROUND r7, r24, r30, r26, r29, r28, r23, r27, r12, r8, r31, r11, r25, r9, r10, r22

    /* h[i] ^= v[i] ^ v[8 + i], a pair of words at a time. */
    mr r3, r0
    evxor r14, r14, r18
    evxor r15, r15, r19
    evxor r16, r16, r20
    evxor r17, r17, r21
    FEED 0, r14
    FEED 2, r15
    FEED 4, r16
    FEED 6, r17
    blr
_ASM_END(spe_blake2s_block)

_GLOBAL(spe_blake2s_compress)
    stwu r1, -FRAME(r1)
    stw r3, STATE(r1)
    stw r4, BLOCK(r1)
    stw r5, BLOCKS(r1)
    stw r6, INC(r1)
    SPE_ON MSR_SAVED, r3
    SPE_SAVE SAVE_AREA, r0, r3, r4, r5, r6, r7, r8, r9, r10, r11, r12, r14, r15, r16, r17, r18, r19, r20, r21, r22, r23, r24, r25, r26, r27, r28, r29, r30, r31
    mflr r0
    stw r0, LR_SAVED(r1)

1:  lwz r3, STATE(r1)
    lwz r4, BLOCK(r1)
    lwz r6, INC(r1)
    bl spe_blake2s_block
    lwz r4, BLOCK(r1)
    addi r4, r4, 64
    stw r4, BLOCK(r1)
    lwz r5, BLOCKS(r1)
    addic. r5, r5, -1
    stw r5, BLOCKS(r1)
    bne 1b

    lwz r0, LR_SAVED(r1)
    mtlr r0
    SPE_RESTORE SAVE_AREA, r0, r3, r4, r5, r6, r7, r8, r9, r10, r11, r12, r14, r15, r16, r17, r18, r19, r20, r21, r22, r23, r24, r25, r26, r27, r28, r29, r30, r31
    SPE_OFF MSR_SAVED
    addi r1, r1, FRAME
    blr
_ASM_END(spe_blake2s_compress)

    .section .note.GNU-stack, "", @progbits
