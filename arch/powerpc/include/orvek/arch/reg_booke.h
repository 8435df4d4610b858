// Special-purpose registers of the e500v2 core and the bits the kernel uses.
// Shared by assembly and C++ sources of the board layer (plain numbers, so that
// both `mtspr SPRN_MAS0, r3` and inline assembly can use them).
#pragma once

#define SPRN_SRR0 26
#define SPRN_SRR1 27
#define SPRN_PID0 48
#define SPRN_IVPR 63
#define SPRN_SPRG3W 275
#define SPRN_DBSR 304
#define SPRN_DBCR0 308
#define SPRN_IVOR0 400
#define SPRN_IVOR1 401
#define SPRN_IVOR2 402
#define SPRN_IVOR3 403
#define SPRN_IVOR4 404
#define SPRN_IVOR5 405
#define SPRN_IVOR6 406
#define SPRN_IVOR7 407
#define SPRN_IVOR8 408
#define SPRN_IVOR9 409
#define SPRN_IVOR10 410
#define SPRN_IVOR11 411
#define SPRN_IVOR12 412
#define SPRN_IVOR13 413
#define SPRN_IVOR14 414
#define SPRN_IVOR15 415
#define SPRN_IVOR32 528
#define SPRN_IVOR33 529
#define SPRN_IVOR34 530
#define SPRN_IVOR35 531
#define SPRN_MAS0 624
#define SPRN_MAS1 625
#define SPRN_MAS2 626
#define SPRN_MAS3 627
#define SPRN_MAS4 628
#define SPRN_MAS6 630
#define SPRN_PID1 633
#define SPRN_PID2 634
#define SPRN_TLB1CFG 689
#define SPRN_MAS7 944
#define SPRN_L1CSR0 1010
#define SPRN_L1CSR1 1011
#define SPRN_MMUCFG 1015

// MAS0: TLB select and entry index.
#define MAS0_TLBSEL1 0x10000000
#define MAS0_ESEL_MASK 0x0fff0000
// MAS1: valid, protected, address space, page size (1 KB << TSIZE).
#define MAS1_VALID 0x80000000
#define MAS1_IPROT 0x40000000
#define MAS1_TS 0x00001000
#define MAS1_TSIZE_SHIFT 7
#define MAS1_TSIZE_MASK 0x00000f80
#define BOOK3E_PAGESZ_4K 2
#define BOOK3E_PAGESZ_64M 16
// MAS6: the search PID and address space of tlbsx; every other bit of the
// e500v2's MAS6 is reserved.
#define MAS6_SPID_MASK 0x3fff0000
#define MAS6_SAS 0x00000001
// MAS2 storage attributes.
#define MAS2_W 0x10
#define MAS2_I 0x08
#define MAS2_M 0x04
#define MAS2_G 0x02
#define MAS2_E 0x01
// MAS3 permissions.
#define MAS3_SX 0x10
#define MAS3_SW 0x04
#define MAS3_SR 0x01
#define MAS3_SRWX (MAS3_SX | MAS3_SW | MAS3_SR)

// MSR bits used by the start-up code.
#define MSR_IS 0x20
#define MSR_DS 0x10
#define MSR_DE 0x200
#define MSR_ME 0x1000
#define MSR_CE 0x20000
#define MSR_RI 0x2
// The kernel's run value: critical and machine-check interrupts, recoverable.
#define MSR_KERNEL (MSR_CE | MSR_ME | MSR_RI)

#define DBCR0_IDM 0x40000000
#define DBCR0_RST_CHIP 0x20000000
// DBCR0's address-compare events: internal-debug mode stays on past a single
// step while one of them is enabled.
#define DBCR0_EVENTS 0x00ff0000

#define KERNELBASE 0xc0000000

// Offsets of the exception vectors from IVPR.
#define IVOR_OFF_CRITICAL_INPUT 0x3e0
#define IVOR_OFF_MACHINE_CHECK 0x5a0
#define IVOR_OFF_DATA_STORAGE 0x780
#define IVOR_OFF_INSTRUCTION_STORAGE 0x900
#define IVOR_OFF_EXTERNAL_INPUT 0xa60
#define IVOR_OFF_ALIGNMENT 0xbc0
#define IVOR_OFF_PROGRAM 0xd60
#define IVOR_OFF_FP_UNAVAILABLE 0xf00
#define IVOR_OFF_SYSTEM_CALL 0x1060
#define IVOR_OFF_AP_UNAVAILABLE 0x10a0
#define IVOR_OFF_DECREMENTER 0x1200
#define IVOR_OFF_FIT 0x1360
#define IVOR_OFF_WATCHDOG 0x14c0
#define IVOR_OFF_DATA_TLB_ERROR 0x1680
#define IVOR_OFF_INSTRUCTION_TLB_ERROR 0x1760
#define IVOR_OFF_SPE_UNAVAILABLE 0x1820
#define IVOR_OFF_SPE_FP_DATA 0x1980
#define IVOR_OFF_SPE_FP_ROUND 0x1b20
#define IVOR_OFF_PERFORMANCE_MONITOR 0x1cc0
#define IVOR_OFF_DEBUG_CRIT 0x2380

// Registers of the exception entry and exit paths.
#define SPRN_DEAR 61
#define SPRN_ESR 62
#define SPRN_CSRR0 58
#define SPRN_CSRR1 59
#define SPRN_SPRG0 272
#define SPRN_SPRG1 273
#define SPRN_SPRG2 274
#define SPRN_SPRG3 275
#define SPRN_TSR 336
#define SPRN_TCR 340
#define SPRN_DBCR1 309
#define SPRN_DBCR2 310
#define SPRN_IAC1 312
#define SPRN_IAC2 313
#define SPRN_DAC1 316
#define SPRN_DAC2 317
#define SPRN_SPEFSCR 512
#define SPRN_MCSRR0 570
#define SPRN_MCSRR1 571
#define SPRN_MCSR 572
#define SPRN_MCAR 573
#define SPRN_DSRR0 574
#define SPRN_DSRR1 575
#define SPRN_BUCSR 1013
// Flush and re-enable the branch target buffer.
#define BUCSR_INIT 0x01400201
// The MSR of exception prologues: critical and machine-check enable,
// recoverable; external interrupts stay off.
#define MSR_EXC_PROLOG 0x00021002
#define MSR_SPE_BIT 0x02000000
#define TSR_DIS 0x08000000
#define TCR_WIE 0x08000000
