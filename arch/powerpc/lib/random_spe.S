/*
 * The random generator's key extraction and the fast key erasure on the
 * extracted key, as one routine on the e500's SPE unit: the generator
 * takes this path for every value it gives out while it has no key of its
 * own, and doing its five blocks under one entry (spe_asm.h: registers
 * saved whole, interrupts off, SPE on) costs one save and restore instead
 * of five, with no copies between the steps.
 *
 * spe_crng_extract(r3 = input pool (a BLAKE2s state whose buffered length
 * is a multiple of four), r4 = the eight seed words (word aligned),
 * r5 = key (32 bytes, word aligned), r6 = ChaCha state (16 words), r7 =
 * rest (32 bytes, word aligned)):
 * 1. seed = the BLAKE2s final of the pool;
 * 2. next key = keyed BLAKE2s-256 (key = seed) of the 36 bytes of the seed
 *    words and the counter 0, and the pool starts again as keyed
 *    BLAKE2s-256 under the next key (its key block buffered);
 * 3. output = the same hash of the seed words and the counter 1;
 * 4. the ChaCha state = the four constants, the output as key, zero
 *    counter and nonce; one 20-round block of it: its first 32 bytes to
 *    key, its last 32 to rest; the state's counter is 1 after.
 * Both keyed hashes share the compression of the seed's key block (whose
 * zero words are not added), and their last blocks, which differ only in the counter, are compressed
 * together, one in each half of the registers (no turning of rows between
 * columns and diagonals, and the zero words are not added). Seed, output
 * and next key go from the registers to where they are used; the keyed
 * state in the frame is wiped.
 */
#include <orvek/arch/ppc_asm.h>

#include "blake2s_spe.h"
#include "spe_asm.h"

#define SAVE_AREA   16
#define P_POOL      248
#define P_BLOCK     252
#define P_KEY       256
#define P_CHACHA    260
#define P_REST      264
#define MSR_SAVED   268
#define KEYED       272                 /* the state after the seed's key block */
#define FRAME       320
#define LR_SAVED    (FRAME + 4)

/* The BLAKE2s state record. */
#define H(i)        (4 * (i))
#define T0          32
#define T1          36
#define F0          40
#define F1          44
#define BUF         48
#define BUFLEN      112
#define OUTLEN      116

    .section .rodata
    .balign 8
/* The working words of keyed BLAKE2s-256's first block, in pairs: its
 * chaining values with a 32-byte key (also the start of a keyed hash), the
 * initial values, and those mixed with the counter 64 and no flag. */
crng_spe_keyblock_start:
crng_spe_keyed_iv:
    .long 0x6b08c647, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a
    .long 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19
    .long 0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a
    .long 0x510e523f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19
/* BLAKE2s's initial values, each in both halves, the seventh with the
 * last-block flag (all ones) mixed in. */
crng_spe_iv_pairs:
    .long 0x6a09e667, 0x6a09e667, 0xbb67ae85, 0xbb67ae85
    .long 0x3c6ef372, 0x3c6ef372, 0xa54ff53a, 0xa54ff53a
    .long 0x510e527f, 0x510e527f, 0x9b05688c, 0x9b05688c
    .long 0xe07c2654, 0xe07c2654, 0x5be0cd19, 0x5be0cd19
/* "expand 32-byte k" */
crng_spe_chacha_consts:
    .long 0x61707865, 0x3320646e, 0x79622d32, 0x6b206574

    .text

/* One G function in each half: a += b + x; d = (d ^ a) >>> 16; c += d;
 * b = (b ^ c) >>> 12; a += b + y; d = (d ^ a) >>> 8; c += d;
 * b = (b ^ c) >>> 7; a message word z is zero and not added. */
.macro GD a, b, c, d, x, y
    evaddw \a, \a, \b
    .ifnc \x, z
    evaddw \a, \a, \x
    .endif
    evxor \d, \d, \a
    evrlwi \d, \d, 16
    evaddw \c, \c, \d
    evxor \b, \b, \c
    evrlwi \b, \b, 20
    evaddw \a, \a, \b
    .ifnc \y, z
    evaddw \a, \a, \y
    .endif
    evxor \d, \d, \a
    evrlwi \d, \d, 24
    evaddw \c, \c, \d
    evxor \b, \b, \c
    evrlwi \b, \b, 25
.endm

/* One round of both hashes: working word i in r14 + i, s0 to s15 the
 * message words in the round's order. */
.macro RD s0, s1, s2, s3, s4, s5, s6, s7, s8, s9, s10, s11, s12, s13, s14, s15
    GD r14, r18, r22, r26, \s0, \s1
    GD r15, r19, r23, r27, \s2, \s3
    GD r16, r20, r24, r28, \s4, \s5
    GD r17, r21, r25, r29, \s6, \s7
    GD r14, r19, r24, r29, \s8, \s9
    GD r15, r20, r25, r26, \s10, \s11
    GD r16, r21, r22, r27, \s12, \s13
    GD r17, r18, r23, r28, \s14, \s15
.endm

/* Chaining value i of both hashes from the working words v and w and the
 * keyed state at r3: the output's word to ChaCha key word i at r6, the
 * next key's bytes to the pool's buffer at r7. */
.macro FEED2 i, v, w
    evxor \v, \v, \w
    lwz r0, H(\i)(r3)
    evmergelo r0, r0, r0
    evxor \v, \v, r0
    stw \v, 16 + 4 * \i(r6)
    evmergehi \v, \v, \v
    li r0, BUF + 4 * \i
    stwbrx \v, r7, r0
.endm

/* The pool's last block when its message words 8 to 15 are zero (a pool
 * that took nothing since its last extraction holds the next key and the
 * zeros after it): spe_blake2s_block (r3 = state, r4 = block, r6 = counter
 * increment) without the loads and additions of the zero words. */
spe_crng_half_block:
    mr r0, r3
    lwz r7, T0(r3)
    lwz r8, T1(r3)
    addc r7, r7, r6                     /* the 64-bit byte counter */
    addze r8, r8
    stw r7, T0(r3)
    stw r8, T1(r3)
    lwz r9, F0(r3)
    lwz r10, F1(r3)
    lis r5, crng_spe_keyed_iv@ha        /* its rows hold the initial values */
    addi r5, r5, crng_spe_keyed_iv@l
    evldd r18, 32(r5)
    evldd r19, 40(r5)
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

    /* Message words 0-7 in r22-r29, little-endian; r30 zero. */
    .irp m, r22, r23, r24, r25, r26, r27, r28, r29
    lwbrx \m, 0, r4
    addi r4, r4, 4
    .endr
    li r30, 0

    ROUND r22, r23, r24, r25, r26, r27, r28, r29, z, z, z, z, z, z, z, z
    ROUND z, z, r26, z, z, z, z, r28, r23, z, r22, r24, z, r29, r27, r25
    ROUND z, z, z, r22, r27, r24, z, z, z, z, r25, r28, r29, r23, z, r26
    ROUND r29, z, r25, r23, z, z, z, z, r24, r28, r27, z, r26, r22, z, z
    ROUND z, r22, r27, r29, r24, r26, z, z, z, r23, z, z, r28, z, r25, z
    ROUND r24, z, r28, z, r22, z, z, r25, r26, z, r29, r27, z, z, r23, z
    ROUND z, r27, r23, z, z, z, r26, z, r22, r29, r28, r25, z, r24, z, z
    ROUND z, z, r29, z, z, r23, r25, z, r27, r22, z, r26, z, r28, r24, z
    ROUND r28, z, z, z, z, r25, r22, z, z, r24, z, r29, r23, r26, z, r27
    ROUND z, r24, z, r26, r29, r28, r23, r27, z, z, z, z, r25, z, z, r22

    /* h[i] ^= v[i] ^ v[8 + i], a pair of words at a time. */
    mr r3, r0
    evxor r14, r14, r18
    evxor r15, r15, r19
    evxor r16, r16, r20
    evxor r17, r17, r21
    .irp i, 0, 2, 4, 6
    lwz r4, H(\i)(r3)
    lwz r5, H(\i + 1)(r3)
    evmergelo r4, r4, r5
    .if \i == 0
    evxor r4, r4, r14
    .elseif \i == 2
    evxor r4, r4, r15
    .elseif \i == 4
    evxor r4, r4, r16
    .else
    evxor r4, r4, r17
    .endif
    stw r4, H(\i + 1)(r3)
    evmergehi r4, r4, r4
    stw r4, H(\i)(r3)
    .endr
    blr

_GLOBAL(spe_crng_extract)
    stwu r1, -FRAME(r1)
    stw r3, P_POOL(r1)
    stw r4, P_BLOCK(r1)
    stw r5, P_KEY(r1)
    stw r6, P_CHACHA(r1)
    stw r7, P_REST(r1)
    SPE_ON MSR_SAVED, r8
    SPE_SAVE SAVE_AREA, r0, r3, r4, r5, r6, r7, r8, r9, r10, r11, r12, r14, r15, r16, r17, r18, r19, r20, r21, r22, r23, r24, r25, r26, r27, r28, r29, r30, r31
    mflr r0
    stw r0, LR_SAVED(r1)

    /* 1. The pool's last block: zeros after the buffered bytes, the
     * last-block flag, the counter raised by the buffered length. */
    lwz r3, P_POOL(r1)
    lwz r6, BUFLEN(r3)
    li r0, -1
    stw r0, F0(r3)
    addi r4, r3, BUF
    add r5, r4, r6
    addi r7, r4, 64
    li r0, 0
1:  cmplw r5, r7
    bge 2f
    stw r0, 0(r5)
    addi r5, r5, 4
    b 1b
2:  lwz r8, BUF + 32(r3)                /* message words 8-15 all zero? */
    lwz r9, BUF + 36(r3)
    lwz r10, BUF + 40(r3)
    lwz r11, BUF + 44(r3)
    or r8, r8, r9
    lwz r9, BUF + 48(r3)
    or r10, r10, r11
    lwz r11, BUF + 52(r3)
    or r8, r8, r9
    lwz r9, BUF + 56(r3)
    or r10, r10, r11
    lwz r11, BUF + 60(r3)
    or r8, r8, r9
    or r10, r10, r11
    or. r8, r8, r10
    beq 3f
    bl spe_blake2s_block
    b 4f
3:  bl spe_crng_half_block
4:
    /* The keyed state: keyed BLAKE2s-256's start with the seed's key
     * block taken in. Message words 0-7 are the seed (the pool's chaining
     * values), 8-15 zero; the counter is 64, no flag. */
    lwz r3, P_POOL(r1)
    lwz r22, H(0)(r3)
    lwz r23, H(1)(r3)
    lwz r24, H(2)(r3)
    lwz r25, H(3)(r3)
    lwz r26, H(4)(r3)
    lwz r27, H(5)(r3)
    lwz r28, H(6)(r3)
    lwz r29, H(7)(r3)
    li r30, 0
    lis r31, crng_spe_keyblock_start@ha
    addi r31, r31, crng_spe_keyblock_start@l
    evldd r14, 0(r31)
    evldd r15, 8(r31)
    evldd r16, 16(r31)
    evldd r17, 24(r31)
    evldd r18, 32(r31)
    evldd r19, 40(r31)
    evldd r20, 48(r31)
    evldd r21, 56(r31)

    ROUND r22, r23, r24, r25, r26, r27, r28, r29, z, z, z, z, z, z, z, z
    ROUND z, z, r26, z, z, z, z, r28, r23, z, r22, r24, z, r29, r27, r25
    ROUND z, z, z, r22, r27, r24, z, z, z, z, r25, r28, r29, r23, z, r26
    ROUND r29, z, r25, r23, z, z, z, z, r24, r28, r27, z, r26, r22, z, z
    ROUND z, r22, r27, r29, r24, r26, z, z, z, r23, z, z, r28, z, r25, z
    ROUND r24, z, r28, z, r22, z, z, r25, r26, z, r29, r27, z, z, r23, z
    ROUND z, r27, r23, z, z, z, r26, z, r22, r29, r28, r25, z, r24, z, z
    ROUND z, z, r29, z, z, r23, r25, z, r27, r22, z, r26, z, r28, r24, z
    ROUND r28, z, z, z, z, r25, r22, z, z, r24, z, r29, r23, r26, z, r27
    ROUND z, r24, z, r26, r29, r28, r23, r27, z, z, z, z, r25, z, z, r22

    /* h = the start's chaining values ^ v[i] ^ v[8 + i], kept in KEYED. */
    evxor r14, r14, r18
    evxor r15, r15, r19
    evxor r16, r16, r20
    evxor r17, r17, r21
    evldd r22, 0(r31)
    evldd r23, 8(r31)
    evldd r24, 16(r31)
    evldd r25, 24(r31)
    evxor r14, r14, r22
    evxor r15, r15, r23
    evxor r16, r16, r24
    evxor r17, r17, r25
    addi r3, r1, KEYED
    evstdd r14, 0(r3)
    evstdd r15, 8(r3)
    evstdd r16, 16(r3)
    evstdd r17, 24(r3)
    li r5, 64
    evmergelo r5, r5, r30
    evstdd r5, 32(r3)                   /* counter */
    evmergelo r5, r30, r30
    evstdd r5, 40(r3)                   /* flags */

    /* 2 and 3. Both keyed hashes of the block at once: the next key in
     * the upper halves, the output in the lower. Message words 0-7 (the
     * seed words) in r5-r12 in both halves, word 8 (the counter, 0 and 1)
     * in r30; words 9-15 are zero. */
    lwz r4, P_BLOCK(r1)
    .irp m, r5, r6, r7, r8, r9, r10, r11, r12
    lwbrx \m, 0, r4
    addi r4, r4, 4
    evmergelo \m, \m, \m
    .endr
    li r30, 0
    lis r31, 0x0100                     /* 1, little-endian */
    evmergelo r30, r30, r31
    addi r3, r1, KEYED
    evmergelo r21, r17, r17             /* h7 in both halves, then h6 to h0 */
    evmergehi r20, r17, r17
    evmergelo r19, r16, r16
    evmergehi r18, r16, r16
    evmergelo r17, r15, r15
    evmergehi r16, r15, r15
    evmergelo r15, r14, r14
    evmergehi r14, r14, r14
    lis r31, crng_spe_iv_pairs@ha
    addi r31, r31, crng_spe_iv_pairs@l
    evldd r22, 0(r31)
    evldd r23, 8(r31)
    evldd r24, 16(r31)
    evldd r25, 24(r31)
    evldd r26, 32(r31)
    evldd r27, 40(r31)
    evldd r28, 48(r31)
    evldd r29, 56(r31)
    lwz r0, T0(r3)
    lwz r4, T1(r3)
    addic r0, r0, 36                    /* the block's 36 bytes */
    addze r4, r4
    evmergelo r0, r0, r0
    evmergelo r4, r4, r4
    evxor r26, r26, r0
    evxor r27, r27, r4

    RD r5, r6, r7, r8, r9, r10, r11, r12, r30, z, z, z, z, z, z, z
    RD z, z, r9, r30, z, z, z, r11, r6, z, r5, r7, z, r12, r10, r8
    RD z, r30, z, r5, r10, r7, z, z, z, z, r8, r11, r12, r6, z, r9
    RD r12, z, r8, r6, z, z, z, z, r7, r11, r10, z, r9, r5, z, r30
    RD z, r5, r10, r12, r7, r9, z, z, z, r6, z, z, r11, r30, r8, z
    RD r7, z, r11, z, r5, z, r30, r8, r9, z, r12, r10, z, z, r6, z
    RD z, r10, r6, z, z, z, r9, z, r5, r12, r11, r8, z, r7, r30, z
    RD z, z, r12, z, z, r6, r8, z, r10, r5, z, r9, r30, r11, r7, z
    RD r11, z, z, z, z, r8, r5, r30, z, r7, z, r12, r6, r9, z, r10
    RD z, r7, r30, r9, r12, r11, r6, r10, z, z, z, z, r8, z, z, r5

    /* The chaining values: the next key's bytes start the pool's buffer,
     * the output's words are the ChaCha key. */
    lwz r6, P_CHACHA(r1)
    lwz r7, P_POOL(r1)
    FEED2 0, r14, r22
    FEED2 1, r15, r23
    FEED2 2, r16, r24
    FEED2 3, r17, r25
    FEED2 4, r18, r26
    FEED2 5, r19, r27
    FEED2 6, r20, r28
    FEED2 7, r21, r29

    /* The pool: keyed BLAKE2s-256 under the next key, the key block
     * buffered. */
    lis r4, crng_spe_keyed_iv@ha
    addi r4, r4, crng_spe_keyed_iv@l
    .irp i, 0, 1, 2, 3, 4, 5, 6, 7
    lwz r5, 4 * \i(r4)
    stw r5, H(\i)(r7)
    .endr
    li r0, 0
    stw r0, T0(r7)
    stw r0, T1(r7)
    stw r0, F0(r7)
    stw r0, F1(r7)
    .irp i, 8, 9, 10, 11, 12, 13, 14, 15
    stw r0, BUF + 4 * \i(r7)
    .endr
    li r5, 64
    stw r5, BUFLEN(r7)
    li r5, 32
    stw r5, OUTLEN(r7)

    /* 4. The ChaCha state keyed with the output, and its first block. */
    lis r4, crng_spe_chacha_consts@ha
    addi r4, r4, crng_spe_chacha_consts@l
    .irp i, 0, 1, 2, 3
    lwz r5, 4 * \i(r4)
    stw r5, 4 * \i(r6)
    .endr
    stw r0, 48(r6)
    stw r0, 52(r6)
    stw r0, 56(r6)
    stw r0, 60(r6)
    mr r3, r6
    lwz r4, P_KEY(r1)
    lwz r5, P_REST(r1)
    li r6, 10
    bl spe_chacha_rounds

    /* The keyed state is wiped. */
    evxor r5, r5, r5
    addi r3, r1, KEYED
    .irp off, 0, 8, 16, 24, 32, 40
    evstdd r5, \off(r3)
    .endr

    lwz r0, LR_SAVED(r1)
    mtlr r0
    SPE_RESTORE SAVE_AREA, r0, r3, r4, r5, r6, r7, r8, r9, r10, r11, r12, r14, r15, r16, r17, r18, r19, r20, r21, r22, r23, r24, r25, r26, r27, r28, r29, r30, r31
    SPE_OFF MSR_SAVED
    addi r1, r1, FRAME
    blr
_ASM_END(spe_crng_extract)

    .section .note.GNU-stack, "", @progbits
