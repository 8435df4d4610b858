/*
 * Copies between kernel and user memory, and clearing user memory. Every
 * load and store that may touch a user buffer has an exception-table record;
 * its fix-up works out how much was not done, so that a fault on a user
 * page ends the routine with that count instead of an oops.
 *
 * The destination is aligned to 32-byte cache lines so that whole lines are
 * allocated with dcbz instead of being read from memory, and up to four
 * source lines are touched ahead with dcbt. Where the source is then word
 * aligned too, each line moves with one load multiple and one store
 * multiple (eight registers) instead of sixteen single loads and stores:
 * the same accesses in a third of the instructions. A load multiple from
 * an address that is not word aligned would take an alignment interrupt,
 * so other sources keep the word loop.
 */
#include <orvek/arch/ppc_asm.h>

#define L1_CACHE_BYTES 32

    .text

/*
 * __copy_tofrom_user(r3 = destination, r4 = source, r5 = length): the bytes
 * not copied. The caller has checked the range and opened the user window.
 *
 * Through the loops r4 and r6 point 4 bytes below the next source and
 * destination byte (for the update forms), r5 holds the bytes after the
 * current phase and r3 the bytes of later phases already taken off r5, so
 * that a fault leaves r5 + r3 + ctr * unit bytes not copied.
 */
_GLOBAL(__copy_tofrom_user)
    /* One to three bytes: a byte loop with no alignment work. */
    addi r0, r5, -1
    cmplwi r0, 3
    bge .Lgeneral                       /* none, or four and more */
    mtctr r5
    addi r4, r4, -1
    addi r6, r3, -1
1:
18: lbzu r9, 1(r4)
19: stbu r9, 1(r6)
    bdnz 1b
    li r3, 0
    blr

.Lgeneral:
    neg r0, r3
    andi. r0, r0, L1_CACHE_BYTES - 1    /* bytes to the next destination line */
    addi r4, r4, -4
    addi r6, r3, -4
    li r3, 0
    cmplw cr1, r5, r0
    blt cr1, .Lwords                    /* shorter than that: words, then bytes */
    beq .Llines
    subf r5, r0, r5
    andi. r7, r0, 3
    rlwinm r3, r0, 0, 0, 29             /* the head's words are still to do */
    beq 2f
    mtctr r7
1:
10: lbz r9, 4(r4)
    addi r4, r4, 1
11: stb r9, 4(r6)
    addi r6, r6, 1
    bdnz 1b
2:  srwi. r7, r3, 2
    li r3, 0
    beq .Llines
    mtctr r7
3:
12: lwzu r9, 4(r4)
13: stwu r9, 4(r6)
    bdnz 3b

.Llines:
    srwi. r7, r5, 5
    beq .Lwords
    clrlwi r5, r5, 27                   /* the bytes after the lines */
    /* Prefetch distance: none for one line, one for up to four, else four. */
    li r12, 0
    cmplwi r7, 1
    ble 5f
    li r12, 1
    cmplwi r7, 4
    ble 5f
    li r12, 4
5:  li r11, 4
    cmpwi r12, 0
    beq 7f
    mtctr r12
    li r10, 4
6:  dcbt r10, r4
    addi r10, r10, L1_CACHE_BYTES
    bdnz 6b
7:  subf r7, r12, r7                    /* the first pass prefetches ahead */
    slwi r3, r12, 5                     /* the last lines run in a second pass */
    slwi r12, r12, 5
    addi r12, r12, 4
    mtctr r7
    andi. r0, r4, 3                     /* a word-aligned source line */
    beq .Lmultiple
8:  dcbt r12, r4
20: dcbz r11, r6
21: lwz r7, 4(r4)
22: lwz r8, 8(r4)
23: lwz r9, 12(r4)
24: lwzu r10, 16(r4)
25: stw r7, 4(r6)
26: stw r8, 8(r6)
27: stw r9, 12(r6)
28: stwu r10, 16(r6)
30: lwz r7, 4(r4)
31: lwz r8, 8(r4)
32: lwz r9, 12(r4)
33: lwzu r10, 16(r4)
34: stw r7, 4(r6)
35: stw r8, 8(r6)
36: stw r9, 12(r6)
37: stwu r10, 16(r6)
    bdnz 8b
    /* The second pass touches only the line it copies. */
    srwi. r7, r3, 5
    li r3, 0
    li r12, 4
    beq .Lwords
    mtctr r7
    b 8b

/* The lines by load and store multiple, r24-r31 saved in a frame of their
 * own while they carry the line. */
.Lmultiple:
    stwu r1, -48(r1)
    stmw r24, 16(r1)
60: dcbt r12, r4
61: dcbz r11, r6
62: lmw r24, 4(r4)
63: stmw r24, 4(r6)
    addi r4, r4, L1_CACHE_BYTES
    addi r6, r6, L1_CACHE_BYTES
    bdnz 60b
    srwi. r7, r3, 5
    li r3, 0
    li r12, 4
    beq 64f
    mtctr r7
    b 60b
64: lmw r24, 16(r1)
    addi r1, r1, 48
    b .Lwords

.Lwords:
    srwi. r7, r5, 2
    clrlwi r5, r5, 30
    beq 41f
    mtctr r7
40:
14: lwzu r9, 4(r4)
15: stwu r9, 4(r6)
    bdnz 40b
41: cmpwi r5, 0
    mtctr r5
    li r5, 0
    beq 43f
42:
16: lbz r9, 4(r4)
    addi r4, r4, 1
17: stb r9, 4(r6)
    addi r6, r6, 1
    bdnz 42b
43: li r3, 0
    blr

    .section .text.fixup, "ax"
/* A read fault: count what is left, then go on byte by byte from the
 * faulting position and return what that could not copy. */
.Lread_bytes:
    li r0, 0
    b .Lread
.Lread_words:
    li r0, 2
    b .Lread
.Lread_line_second:
    addi r5, r5, -16
.Lread_line:
    li r0, 5
.Lread:
    mfctr r9
    slw r9, r9, r0
    add r5, r5, r9
    add r5, r5, r3
    mtctr r5
50: lbz r9, 4(r4)
    addi r4, r4, 1
51: stb r9, 4(r6)
    addi r6, r6, 1
    bdnz 50b
    li r3, 0
    blr
/* A fault in the load and store multiple loop: the registers back, then
 * as in the word loop (the line is at r4 + 4 and r6 + 4 either way). */
.Lread_line_multiple:
    lmw r24, 16(r1)
    addi r1, r1, 48
    b .Lread_line
.Lwrite_line_multiple:
    lmw r24, 16(r1)
    addi r1, r1, 48
    b .Lwrite_line
/* A fault in a byte loop: the faulting byte and those after it are left. */
.Lretry_fault:
    mfctr r3
    blr
/* A write fault: what is left. */
.Lwrite_bytes:
    li r0, 0
    b .Lwrite
.Lwrite_words:
    li r0, 2
    b .Lwrite
.Lwrite_line_second:
    addi r5, r5, -16
.Lwrite_line:
    li r0, 5
.Lwrite:
    mfctr r9
    slw r9, r9, r0
    add r3, r3, r9
    add r3, r3, r5
    blr
    .previous

    EX_TABLE(18b, .Lretry_fault)
    EX_TABLE(19b, .Lretry_fault)
    EX_TABLE(10b, .Lread_bytes)
    EX_TABLE(11b, .Lwrite_bytes)
    EX_TABLE(12b, .Lread_words)
    EX_TABLE(13b, .Lwrite_words)
    EX_TABLE(14b, .Lread_words)
    EX_TABLE(15b, .Lwrite_words)
    EX_TABLE(16b, .Lread_bytes)
    EX_TABLE(17b, .Lwrite_bytes)
    EX_TABLE(20b, .Lwrite_line)
    EX_TABLE(21b, .Lread_line)
    EX_TABLE(22b, .Lread_line)
    EX_TABLE(23b, .Lread_line)
    EX_TABLE(24b, .Lread_line)
    EX_TABLE(25b, .Lwrite_line)
    EX_TABLE(26b, .Lwrite_line)
    EX_TABLE(27b, .Lwrite_line)
    EX_TABLE(28b, .Lwrite_line)
    EX_TABLE(30b, .Lread_line_second)
    EX_TABLE(31b, .Lread_line_second)
    EX_TABLE(32b, .Lread_line_second)
    EX_TABLE(33b, .Lread_line_second)
    EX_TABLE(34b, .Lwrite_line_second)
    EX_TABLE(35b, .Lwrite_line_second)
    EX_TABLE(36b, .Lwrite_line_second)
    EX_TABLE(37b, .Lwrite_line_second)
    EX_TABLE(61b, .Lwrite_line_multiple)
    EX_TABLE(62b, .Lread_line_multiple)
    EX_TABLE(63b, .Lwrite_line_multiple)
    EX_TABLE(50b, .Lretry_fault)
    EX_TABLE(51b, .Lretry_fault)
_ASM_END(__copy_tofrom_user)

/*
 * __arch_clear_user(r3 = address, r4 = length): the bytes not cleared. It
 * opens the user window around the clearing itself.
 */
_GLOBAL(__arch_clear_user)
    mflr r0
    stwu r1, -16(r1)
    stw r0, 20(r1)
    stw r3, 8(r1)
    stw r4, 12(r1)
    bl uaccess_window_open
    lwz r3, 8(r1)
    lwz r4, 12(r1)
    bl __clear_user_body
    stw r3, 8(r1)
    bl uaccess_window_close
    lwz r3, 8(r1)
    lwz r0, 20(r1)
    mtlr r0
    addi r1, r1, 16
    blr
_ASM_END(__arch_clear_user)

/*
 * The clearing with the window open. A fault after the first word leaves
 * (address + length) - the faulting position not cleared; r7 holds the end,
 * and r6 the position (or, in the update-form loops, 4 bytes below it).
 */
_GLOBAL(__clear_user_body)
    li r0, 0
    add r7, r3, r4
    cmplwi r4, 4
    bge 2f
    /* Fewer than four bytes: never a word store. */
    mr r6, r3
    cmpwi r4, 0
    beq 9f
    mtctr r4
1:
60: stb r0, 0(r6)
    addi r6, r6, 1
    bdnz 1b
    b 9f
2:
61: stw r0, 0(r3)                       /* a fault here: nothing cleared */
    beq 9f                              /* exactly one word */
    /* From the word below the address on, counting its bytes in again; the
     * next word store goes to r6 + 4. */
    rlwinm r6, r3, 0, 0, 29
    addi r8, r6, 4 + L1_CACHE_BYTES - 1
    rlwinm r8, r8, 0, 0, 26             /* the first line after that word */
    addi r9, r8, L1_CACHE_BYTES
    cmplw r9, r7
    bgt 5f                              /* no whole line inside */
3:  addi r9, r6, 4
    cmplw r9, r8
    bge 4f
62: stwu r0, 4(r6)
    b 3b
4:  subf r9, r8, r7
    srwi r9, r9, 5
    mtctr r9
    li r10, 4
41:
63: dcbz r10, r6
    addi r6, r6, L1_CACHE_BYTES
    bdnz 41b
5:  subf r9, r6, r7
    addi r9, r9, -4                     /* the bytes from r6 + 4 to the end */
    srwi. r10, r9, 2
    beq 7f
    mtctr r10
6:
64: stwu r0, 4(r6)
    bdnz 6b
7:  andi. r10, r9, 3
    beq 9f
    mtctr r10
    addi r6, r6, 4
8:
65: stb r0, 0(r6)
    addi r6, r6, 1
    bdnz 8b
9:  li r3, 0
    blr

    .section .text.fixup, "ax"
.Lclear_at:
    subf r3, r6, r7
    blr
.Lclear_below:
    subf r3, r6, r7
    addi r3, r3, -4
    blr
.Lclear_first:
    mr r3, r4
    blr
    .previous

    EX_TABLE(60b, .Lclear_at)
    EX_TABLE(61b, .Lclear_first)
    EX_TABLE(62b, .Lclear_below)
    EX_TABLE(63b, .Lclear_below)
    EX_TABLE(64b, .Lclear_below)
    EX_TABLE(65b, .Lclear_at)
_ASM_END(__clear_user_body)

    .section .note.GNU-stack, "", @progbits
