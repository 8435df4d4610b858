/*
 * The BLAKE2s compression function on the e500's SPE unit, two G functions
 * per instruction (the rounds are those of blake2s_spe.h).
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

#include "blake2s_spe.h"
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
