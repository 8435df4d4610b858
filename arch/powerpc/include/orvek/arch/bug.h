// WARN and BUG sites on the board: each site is an unconditional trap
// instruction, and the program-check handler finds the site's record by the
// trap's address and calls `report_bug`. Included by <orvek/bug.h>.
#pragma once

#define ORVEK_BUG_SITE_ADDR "1: lis %0, 1b@ha\n\taddi %0, %0, 1b@l\n"

// The trap itself is the site; execution resumes after it for a warning.
#define ORVEK_BUG_TRAP(flags)                                                         \
    __asm__ __volatile__("1:\ttwi 31, 0, 0\n"                                          \
                         "\t.pushsection __bug_table, \"aw?\"\n"                      \
                         "\t.balign 4\n"                                               \
                         "2:\t.long 1b - 2b\n"                                         \
                         "\t.long 3f - 2b - 4\n"                                       \
                         "\t.short %c0\n"                                              \
                         "\t.short %c1\n"                                              \
                         "\t.popsection\n"                                             \
                         "\t.pushsection .rodata.bug_file, \"a?\"\n"                  \
                         "3:\t.asciz \"" __FILE__ "\"\n"                               \
                         "\t.popsection\n"                                             \
                         ::"i"(__LINE__), "i"(flags))
#define __WARN_FLAGS(flags) ORVEK_BUG_TRAP(ORVEK_WARN_SITE_FLAGS(flags))

#define BUG()                     \
    do {                          \
        ORVEK_BUG_TRAP(0);        \
        __builtin_unreachable();  \
    } while (0)
