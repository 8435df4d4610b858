/*
 * The e500 idle routine: doze, or nap after flushing the L1 data cache when
 * powersave_nap is set. Entered with external interrupts off; the wait and
 * the interrupt enable are set together, so no interrupt is missed. The
 * routine never continues past the wait: the interrupt's entry sees the
 * napping flag and returns to this routine's caller instead, so the link
 * register must hold the caller's return address at the wait.
 */
#include <orvek/arch/ppc_asm.h>
#include <generated/asm-offsets.h>

#define SPRN_HID0 1008
#define HID0_DOZE_HI 0x0080 /* 0x00800000 */
#define HID0_NAP_HI 0x0040  /* 0x00400000 */
#define MSR_WE_HI 0x0004    /* 0x00040000 */
#define MSR_EE 0x8000

    .section ".text", "ax"
_GLOBAL(e500_idle)
    lwz     r4, TI_LOCAL_FLAGS(r2)
    ori     r4, r4, 0x1             /* napping */
    stw     r4, TI_LOCAL_FLAGS(r2)

    lis     r3, HID0_DOZE_HI
    lis     r4, powersave_nap@ha
    lwz     r4, powersave_nap@l(r4)
    cmpwi   r4, 0
    beq     1f
    mflr    r0
    stw     r0, 4(r1)
    stwu    r1, -16(r1)
    bl      flush_dcache_L1
    addi    r1, r1, 16
    lwz     r0, 4(r1)
    mtlr    r0
    lis     r3, HID0_NAP_HI

1:  mfspr   r4, SPRN_HID0
    rlwinm  r4, r4, 0, 11, 7        /* clear doze, nap and sleep */
    or      r4, r4, r3
    isync
    mtspr   SPRN_HID0, r4
    isync

    mfmsr   r7
    oris    r7, r7, MSR_WE_HI
    ori     r7, r7, MSR_EE
    msync
    mtmsr   r7
    isync
2:  b       2b
_ASM_END(e500_idle)

    .section .note.GNU-stack, "", @progbits
