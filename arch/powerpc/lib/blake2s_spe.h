/*
 * The rounds of the BLAKE2s compression on the SPE unit, for blake2s_spe.S
 * and random_spe.S: each 64-bit register holds two of the sixteen working
 * words, so that one instruction does the work of two G functions. The
 * columns run as the pairs (0, 1) and (2, 3); the diagonals as the same
 * pairs once rows b, c and d are turned left by one, two and three words
 * (the turn of row c is a swap of its two registers, done by naming them
 * the other way round).
 *
 * A message word is the low half of a register, or z for a word known to
 * be zero: a pair of two such words is not added, and one beside a word
 * that is not takes the low half of r30, which must then be zero. r3 to r6
 * are the rounds' scratch registers.
 */
#pragma once

/* dst = the message words x0 and x1 as a pair (nothing for two zeros). */
.macro MPAIR dst, x0, x1
    .ifc \x0, z
    .ifnc \x1, z
    evmergelo \dst, r30, \x1
    .endif
    .else
    .ifc \x1, z
    evmergelo \dst, \x0, r30
    .else
    evmergelo \dst, \x0, \x1
    .endif
    .endif
.endm

/* a += the pair in p, unless both its words are zero. */
.macro MADD a, p, x0, x1
    .ifc \x0, z
    .ifnc \x1, z
    evaddw \a, \a, \p
    .endif
    .else
    evaddw \a, \a, \p
    .endif
.endm

/* Two G functions at once: a += b + x; d = (d ^ a) >>> 16; c += d;
 * b = (b ^ c) >>> 12; a += b + y; d = (d ^ a) >>> 8; c += d;
 * b = (b ^ c) >>> 7. x pairs the message words x0 and x1, y the words y0
 * and y1. */
.macro GP a, b, c, d, x0, x1, y0, y1
    MPAIR r5, \x0, \x1
    MPAIR r6, \y0, \y1
    evaddw \a, \a, \b
    MADD \a, r5, \x0, \x1
    evxor \d, \d, \a
    evrlwi \d, \d, 16
    evaddw \c, \c, \d
    evxor \b, \b, \c
    evrlwi \b, \b, 20
    evaddw \a, \a, \b
    MADD \a, r6, \y0, \y1
    evxor \d, \d, \a
    evrlwi \d, \d, 24
    evaddw \c, \c, \d
    evxor \b, \b, \c
    evrlwi \b, \b, 25
.endm

/* One round; s0 to s15 are the registers of the message words in the
 * round's permutation. Rows: a in r14/r15, b in r16/r17, c in r18/r19, d
 * in r20/r21 (words 0-1 and 2-3 of each). */
.macro ROUND s0, s1, s2, s3, s4, s5, s6, s7, s8, s9, s10, s11, s12, s13, s14, s15
    GP r14, r16, r18, r20, \s0, \s2, \s1, \s3
    GP r15, r17, r19, r21, \s4, \s6, \s5, \s7
    evmergelohi r3, r16, r17            /* b: words 5, 6 */
    evmergelohi r4, r17, r16            /* b: words 7, 4 */
    evmergelohi r16, r21, r20           /* d: words 15, 12 */
    evmergelohi r17, r20, r21           /* d: words 13, 14 */
    GP r14, r3, r19, r16, \s8, \s10, \s9, \s11
    GP r15, r4, r18, r17, \s12, \s14, \s13, \s15
    evmergelohi r20, r16, r17           /* d: words 12, 13 */
    evmergelohi r21, r17, r16           /* d: words 14, 15 */
    evmergelohi r16, r4, r3             /* b: words 4, 5 */
    evmergelohi r17, r3, r4             /* b: words 6, 7 */
.endm
