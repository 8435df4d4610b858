/*
 * A stand-in boot loader for the boot tests of the entry code: QEMU starts it
 * in place of the image (which is loaded at physical 0 beside it). It copies
 * QEMU's boot mapping (TLB1 entry 0) into TLB1 entry ESEL in address space 1
 * and enters the image's first byte from there with MSR[IS] and MSR[DS] set,
 * the device-tree pointer still in r3.
 */
#include <orvek/arch/ppc_asm.h>
#include <orvek/arch/reg_booke.h>

    .text
    .globl _stub
_stub:
    lis r8, MAS0_TLBSEL1@h
    mtspr SPRN_MAS0, r8
    tlbre
    mfspr r9, SPRN_MAS1
    ori r9, r9, MAS1_TS
    mtspr SPRN_MAS1, r9
    lis r8, (MAS0_TLBSEL1 | (ESEL << 16))@h
    mtspr SPRN_MAS0, r8
    tlbwe
    isync
    li r8, 0
    mtspr SPRN_SRR0, r8
    li r8, MSR_IS | MSR_DS
    mtspr SPRN_SRR1, r8
    rfi

    .section .note.GNU-stack, "", @progbits
