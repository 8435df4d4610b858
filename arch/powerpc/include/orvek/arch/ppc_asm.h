// Register names and helpers for the board's assembly sources only.
#pragma once

#ifndef __ASSEMBLER__
#error "ppc_asm.h is for assembly sources"
#endif

#define r0 0
#define r1 1
#define r2 2
#define r3 3
#define r4 4
#define r5 5
#define r6 6
#define r7 7
#define r8 8
#define r9 9
#define r10 10
#define r11 11
#define r12 12
#define r13 13
#define r14 14
#define r15 15
#define r16 16
#define r17 17
#define r18 18
#define r19 19
#define r20 20
#define r21 21
#define r22 22
#define r23 23
#define r24 24
#define r25 25
#define r26 26
#define r27 27
#define r28 28
#define r29 29
#define r30 30
#define r31 31
#define cr0 0
#define cr1 1
#define cr7 7

// A function with C linkage, in the current section.
#define _GLOBAL(name) \
    .globl name;      \
    .type name, @function; \
    .balign 4;        \
name:

#define _ASM_END(name) .size name, . - name

// Copies the 32-byte line at off(src) to off(dst) as eight 32-bit words:
// one load multiple and one store multiple through r24-r31, which the
// caller has saved (SAVE_LINE_REGS). Both addresses must be word-aligned: a
// load or store multiple anywhere else takes an alignment interrupt.
.macro COPY_LINE off, dst, src
    lmw r24, \off(\src)
    stmw r24, \off(\dst)
.endm

// r24-r31 kept in a frame of their own while they carry lines, and back.
.macro SAVE_LINE_REGS
    stwu r1, -48(r1)
    stmw r24, 16(r1)
.endm
.macro RESTORE_LINE_REGS
    lmw r24, 16(r1)
    addi r1, r1, 48
.endm

// Loads a 32-bit constant.
#define LOAD_REG_IMMEDIATE(reg, expr) \
    lis reg, (expr)@h;                \
    ori reg, reg, (expr)@l

// An exception-table record: a fault at the instruction labelled `insn`
// resumes at `fixup` (both stored relative to the record).
#define EX_TABLE(insn, fixup) \
    .section __ex_table, "a"; \
    .balign 4;                \
    .long (insn) - .;         \
    .long (fixup) - .;        \
    .previous
