/*
 * Entry and exit of the kernel's routines that run on the SPE unit
 * (blake2s_spe.S, chacha_spe.S, random_spe.S).
 *
 * The upper halves of the general registers may hold a user task's SPE
 * state, and the caller's MSR may have SPE off. A routine saves every
 * register it changes whole, in 8-byte slots of its frame, runs with
 * external interrupts off and SPE on, and puts registers and MSR back as
 * they were. Nothing else in the kernel sees the upper halves.
 */
#pragma once

/* MSR[SPE], the upper half of 0x02000000. */
#define MSR_SPE_HI  0x0200

/* Saves the MSR in the word at msr(r1), turns external interrupts off and
 * SPE on. Changes the low halves of r0 and tmp only; both are saved whole
 * afterwards by SPE_SAVE if the routine uses them. */
.macro SPE_ON msr, tmp
    mfmsr r0
    wrteei 0
    stw r0, \msr(r1)
    oris \tmp, r0, MSR_SPE_HI
    rlwinm \tmp, \tmp, 0, 17, 15        /* external interrupts stay off */
    mtmsr \tmp
    isync
.endm

/* Puts back the MSR saved by SPE_ON: a 32-bit load leaves the upper half
 * of r0 as SPE_RESTORE left it. */
.macro SPE_OFF msr
    lwz r0, \msr(r1)
    mtmsr r0
    isync
.endm

/* Saves the registers whole in consecutive 8-byte slots from first(r1)
 * (8-byte aligned, the last slot at most 248). */
.macro SPE_SAVE first, regs:vararg
    .set .Lspe_slot, \first
    .irp r, \regs
    evstdd \r, .Lspe_slot(r1)
    .set .Lspe_slot, .Lspe_slot + 8
    .endr
.endm

/* Loads them back from the same slots. */
.macro SPE_RESTORE first, regs:vararg
    .set .Lspe_slot, \first
    .irp r, \regs
    evldd \r, .Lspe_slot(r1)
    .set .Lspe_slot, .Lspe_slot + 8
    .endr
.endm
