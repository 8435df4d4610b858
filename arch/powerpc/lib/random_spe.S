/*
 * The random generator's key extraction and the fast key erasure on the
 * extracted key, as one routine on the e500's SPE unit: the generator
 * takes this path for every value it gives out while it has no key of its
 * own, and doing its five blocks under one entry (spe_asm.h: registers
 * saved whole, interrupts off, SPE on) costs one save and restore instead
 * of five, with no copies between the steps.
 *
 * spe_crng_extract(r3 = input pool (a BLAKE2s state whose buffered length
 * is a multiple of four), r4 = block (64 bytes, word aligned: the eight
 * seed words in its first 32), r5 = key (32 bytes, word aligned), r6 =
 * ChaCha state (16 words), r7 = rest (32 bytes, word aligned)):
 * 1. seed = the BLAKE2s final of the pool;
 * 2. with the block's word 8 the counter and zeros after its 36 bytes:
 *    next key = keyed BLAKE2s-256 (key = seed) of the block with counter 0,
 *    and the pool starts again as keyed BLAKE2s-256 under the next key (its
 *    key block buffered);
 * 3. output = keyed BLAKE2s-256 (key = seed) of the block with counter 1;
 * 4. the ChaCha state = the four constants, the output as key, zero
 *    counter and nonce; one 20-round block of it: its first 32 bytes to
 *    key, its last 32 to rest; the state's counter is 1 after.
 * Both keyed hashes share the compression of the seed's key block. Seed,
 * output, next key and the keyed states never leave the frame, which is
 * wiped; the block keeps its seed words and counter 1.
 */
#include <orvek/arch/ppc_asm.h>

#include "spe_asm.h"

#define SAVE_AREA   16
#define P_POOL      248
#define P_BLOCK     252
#define P_KEY       256
#define P_CHACHA    260
#define P_REST      264
#define MSR_SAVED   268
#define KEYED       272                 /* the state after the seed's key block */
#define WORK        320                 /* the state of the hash being made */
#define SEEDBLK     368                 /* the seed's key block */
#define FRAME       432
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
/* BLAKE2s-256's chaining values with a 32-byte key. */
crng_spe_keyed_iv:
    .long 0x6b08c647, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a
    .long 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19
/* "expand 32-byte k" */
crng_spe_chacha_consts:
    .long 0x61707865, 0x3320646e, 0x79622d32, 0x6b206574

    .text

/* WORK = KEYED with the last-block flag: the state from which each keyed
 * hash of the block takes its one remaining block. */
.macro START_FROM_KEYED
    addi r3, r1, KEYED
    addi r4, r1, WORK
    evldd r5, 0(r3)
    evldd r6, 8(r3)
    evldd r7, 16(r3)
    evldd r8, 24(r3)
    evldd r9, 32(r3)
    evstdd r5, 0(r4)
    evstdd r6, 8(r4)
    evstdd r7, 16(r4)
    evstdd r8, 24(r4)
    evstdd r9, 32(r4)
    li r5, -1
    li r6, 0
    stw r5, F0(r4)
    stw r6, F1(r4)
.endm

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
2:  bl spe_blake2s_block

    /* The seed's key block: its bytes, then zeros. */
    lwz r3, P_POOL(r1)
    addi r4, r1, SEEDBLK
    .irp i, 0, 1, 2, 3, 4, 5, 6, 7
    lwz r5, H(\i)(r3)
    li r6, 4 * \i
    stwbrx r5, r4, r6
    .endr
    evxor r5, r5, r5
    evstdd r5, 32(r4)
    evstdd r5, 40(r4)
    evstdd r5, 48(r4)
    evstdd r5, 56(r4)
    /* KEYED: keyed BLAKE2s-256, then the key block taken in. */
    addi r3, r1, KEYED
    lis r6, crng_spe_keyed_iv@ha
    addi r6, r6, crng_spe_keyed_iv@l
    evldd r7, 0(r6)
    evldd r8, 8(r6)
    evldd r9, 16(r6)
    evldd r10, 24(r6)
    evstdd r7, 0(r3)
    evstdd r8, 8(r3)
    evstdd r9, 16(r3)
    evstdd r10, 24(r3)
    evstdd r5, 32(r3)                   /* counter */
    evstdd r5, 40(r3)                   /* flags */
    li r6, 64
    bl spe_blake2s_block

    /* 2. The block: counter 0, then zeros. */
    lwz r4, P_BLOCK(r1)
    li r0, 0
    .irp w, 8, 9, 10, 11, 12, 13, 14, 15
    stw r0, 4 * \w(r4)
    .endr
    START_FROM_KEYED
    addi r3, r1, WORK
    lwz r4, P_BLOCK(r1)
    li r6, 36
    bl spe_blake2s_block

    /* The pool: keyed BLAKE2s-256 under the next key, the key block
     * buffered. */
    lwz r3, P_POOL(r1)
    addi r4, r1, WORK
    lis r6, crng_spe_keyed_iv@ha
    addi r6, r6, crng_spe_keyed_iv@l
    .irp i, 0, 1, 2, 3, 4, 5, 6, 7
    lwz r5, 4 * \i(r6)
    stw r5, H(\i)(r3)
    .endr
    li r0, 0
    stw r0, T0(r3)
    stw r0, T1(r3)
    stw r0, F0(r3)
    stw r0, F1(r3)
    .irp i, 0, 1, 2, 3, 4, 5, 6, 7
    lwz r5, H(\i)(r4)
    li r7, BUF + 4 * \i
    stwbrx r5, r3, r7
    .endr
    .irp i, 8, 9, 10, 11, 12, 13, 14, 15
    stw r0, BUF + 4 * \i(r3)
    .endr
    li r5, 64
    stw r5, BUFLEN(r3)
    li r5, 32
    stw r5, OUTLEN(r3)

    /* 3. The output: counter 1. */
    lwz r4, P_BLOCK(r1)
    li r0, 1
    stw r0, 32(r4)
    START_FROM_KEYED
    addi r3, r1, WORK
    lwz r4, P_BLOCK(r1)
    li r6, 36
    bl spe_blake2s_block

    /* 4. The ChaCha state keyed with the output, and its first block. The
     * output's bytes are little-endian words: the key words are its
     * chaining values as they are. */
    lwz r3, P_CHACHA(r1)
    addi r4, r1, WORK
    lis r6, crng_spe_chacha_consts@ha
    addi r6, r6, crng_spe_chacha_consts@l
    .irp i, 0, 1, 2, 3
    lwz r5, 4 * \i(r6)
    stw r5, 4 * \i(r3)
    .endr
    .irp i, 0, 1, 2, 3, 4, 5, 6, 7
    lwz r5, H(\i)(r4)
    stw r5, 16 + 4 * \i(r3)
    .endr
    li r0, 0
    stw r0, 48(r3)
    stw r0, 52(r3)
    stw r0, 56(r3)
    stw r0, 60(r3)
    lwz r4, P_KEY(r1)
    lwz r5, P_REST(r1)
    li r6, 10
    bl spe_chacha_rounds

    /* The keyed states and the seed's block are wiped. */
    evxor r5, r5, r5
    addi r3, r1, KEYED
    .irp off, 0, 8, 16, 24, 32, 40, 48, 56, 64, 72, 80, 88, 96, 104, 112, 120, 128, 136, 144, 152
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
