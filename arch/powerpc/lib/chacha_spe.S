/*
 * The ChaCha block function on the e500's SPE unit: each 64-bit register
 * holds two of the sixteen state words, so that one instruction does the
 * work of two quarter rounds. The columns run as the pairs (0, 1) and
 * (2, 3); the diagonals as the same pairs once rows b, c and d are turned
 * left by one, two and three words (row c's turn is a swap of its two
 * registers, done by naming them the other way round).
 *
 * The entry and exit are those of spe_asm.h: every register used is saved
 * whole and put back, with interrupts off and SPE on meanwhile.
 *
 * spe_chacha_block(r3 = state, r4 = out (word aligned), r5 = rounds, even):
 * out = the 64 bytes of the block, little-endian words; the block counter
 * (state word 12) goes up by one.
 *
 * spe_chacha_rounds is the same block for the SPE routines here, which
 * call it with SPE on and their registers saved.
 */
#include <orvek/arch/ppc_asm.h>

#include "spe_asm.h"

#define FRAME       224
#define SAVE_AREA   16
#define MSR_SAVED   212

    .text

/* Two quarter rounds at once: a += b; d = (d ^ a) <<< 16; c += d;
 * b = (b ^ c) <<< 12; a += b; d = (d ^ a) <<< 8; c += d;
 * b = (b ^ c) <<< 7. */
.macro QP a, b, c, d
    evaddw \a, \a, \b
    evxor \d, \d, \a
    evrlwi \d, \d, 16
    evaddw \c, \c, \d
    evxor \b, \b, \c
    evrlwi \b, \b, 12
    evaddw \a, \a, \b
    evxor \d, \d, \a
    evrlwi \d, \d, 8
    evaddw \c, \c, \d
    evxor \b, \b, \c
    evrlwi \b, \b, 7
.endm

/* The block: r3 = state, r4 = its first 32 bytes, r5 = its last 32 (both
 * word aligned), r6 = rounds / 2. SPE must be on; r4 to r9 and r14 to r29
 * change whole, and the count register. */
_GLOBAL(spe_chacha_rounds)
    /* The input words in pairs in r22-r29 (rows a, b, c, d: words 0-1
     * and 2-3 of each), the working copy in r14-r21. */
    lwz r8, 0(r3)
    lwz r9, 4(r3)
    evmergelo r22, r8, r9
    lwz r8, 8(r3)
    lwz r9, 12(r3)
    evmergelo r23, r8, r9
    lwz r8, 16(r3)
    lwz r9, 20(r3)
    evmergelo r24, r8, r9
    lwz r8, 24(r3)
    lwz r9, 28(r3)
    evmergelo r25, r8, r9
    lwz r8, 32(r3)
    lwz r9, 36(r3)
    evmergelo r26, r8, r9
    lwz r8, 40(r3)
    lwz r9, 44(r3)
    evmergelo r27, r8, r9
    lwz r8, 48(r3)
    lwz r9, 52(r3)
    evmergelo r28, r8, r9
    lwz r8, 56(r3)
    lwz r9, 60(r3)
    evmergelo r29, r8, r9
    evor r14, r22, r22
    evor r15, r23, r23
    evor r16, r24, r24
    evor r17, r25, r25
    evor r18, r26, r26
    evor r19, r27, r27
    evor r20, r28, r28
    evor r21, r29, r29
    mtctr r6
1:  QP r14, r16, r18, r20
    QP r15, r17, r19, r21
    evmergelohi r6, r16, r17            /* b: words 5, 6 */
    evmergelohi r7, r17, r16            /* b: words 7, 4 */
    evmergelohi r16, r21, r20           /* d: words 15, 12 */
    evmergelohi r17, r20, r21           /* d: words 13, 14 */
    QP r14, r6, r19, r16
    QP r15, r7, r18, r17
    evmergelohi r20, r16, r17           /* d: words 12, 13 */
    evmergelohi r21, r17, r16           /* d: words 14, 15 */
    evmergelohi r16, r7, r6             /* b: words 4, 5 */
    evmergelohi r17, r6, r7             /* b: words 6, 7 */
    bdnz 1b

    evaddw r14, r14, r22
    evaddw r15, r15, r23
    evaddw r16, r16, r24
    evaddw r17, r17, r25
    evaddw r18, r18, r26
    evaddw r19, r19, r27
    evaddw r20, r20, r28
    evaddw r21, r21, r29
    evmergehi r8, r14, r14
    stwbrx r8, 0, r4
    addi r4, r4, 4
    stwbrx r14, 0, r4
    addi r4, r4, 4
    evmergehi r8, r15, r15
    stwbrx r8, 0, r4
    addi r4, r4, 4
    stwbrx r15, 0, r4
    addi r4, r4, 4
    evmergehi r8, r16, r16
    stwbrx r8, 0, r4
    addi r4, r4, 4
    stwbrx r16, 0, r4
    addi r4, r4, 4
    evmergehi r8, r17, r17
    stwbrx r8, 0, r4
    addi r4, r4, 4
    stwbrx r17, 0, r4
    mr r4, r5
    evmergehi r8, r18, r18
    stwbrx r8, 0, r4
    addi r4, r4, 4
    stwbrx r18, 0, r4
    addi r4, r4, 4
    evmergehi r8, r19, r19
    stwbrx r8, 0, r4
    addi r4, r4, 4
    stwbrx r19, 0, r4
    addi r4, r4, 4
    evmergehi r8, r20, r20
    stwbrx r8, 0, r4
    addi r4, r4, 4
    stwbrx r20, 0, r4
    addi r4, r4, 4
    evmergehi r8, r21, r21
    stwbrx r8, 0, r4
    addi r4, r4, 4
    stwbrx r21, 0, r4
    addi r4, r4, 4
    lwz r8, 48(r3)
    addi r8, r8, 1
    stw r8, 48(r3)
    blr
_ASM_END(spe_chacha_rounds)

_GLOBAL(spe_chacha_block)
    stwu r1, -FRAME(r1)
    SPE_ON MSR_SAVED, r6
    SPE_SAVE SAVE_AREA, r0, r3, r4, r5, r6, r7, r8, r9, r14, r15, r16, r17, r18, r19, r20, r21, r22, r23, r24, r25, r26, r27, r28, r29
    mflr r0
    srwi r6, r5, 1
    addi r5, r4, 32
    bl spe_chacha_rounds
    mtlr r0
    SPE_RESTORE SAVE_AREA, r0, r3, r4, r5, r6, r7, r8, r9, r14, r15, r16, r17, r18, r19, r20, r21, r22, r23, r24, r25, r26, r27, r28, r29
    SPE_OFF MSR_SAVED
    addi r1, r1, FRAME
    blr
_ASM_END(spe_chacha_block)

    .section .note.GNU-stack, "", @progbits
