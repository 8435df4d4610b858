/*
 * The board's 64-bit timebase for the board's measuring programs,
 * read again when its upper half moved between the reads.
 */
#ifndef ORVEK_TESTS_USER_TIMEBASE_H
#define ORVEK_TESTS_USER_TIMEBASE_H

static inline unsigned long long timebase(void)
{
    unsigned hi, lo, again;
    do {
        __asm__ __volatile__("mftbu %0\n\tmftb %1\n\tmftbu %2" : "=r"(hi), "=r"(lo), "=r"(again));
    } while (hi != again);
    return (unsigned long long)hi << 32 | lo;
}

#endif
