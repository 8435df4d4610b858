/*
 * Helpers of the freestanding test programs that run under qemu-ppc: raw
 * system calls, console output, a repeatable random fill and plain byte
 * loops for the expected results.
 */
#ifndef ORVEK_TESTS_BOOT_USER_PROGRAM_H
#define ORVEK_TESTS_BOOT_USER_PROGRAM_H

typedef unsigned long size_t;

#define BUF 1024
#define PAGE_ALIGNED __attribute__((aligned(4096)))

static unsigned seed PAGE_ALIGNED = 1;

static long sys_call3(long nr, long a, long b, long c)
{
    register long r0 __asm__("r0") = nr;
    register long r3 __asm__("r3") = a;
    register long r4 __asm__("r4") = b;
    register long r5 __asm__("r5") = c;
    __asm__ __volatile__("sc" : "+r"(r3), "+r"(r0), "+r"(r4), "+r"(r5)::"memory", "cr0", "ctr", "r6", "r7",
                         "r8", "r9", "r10", "r11", "r12");
    return r3;
}

static void put(const char *s)
{
    size_t n = 0;
    while (s[n])
        ++n;
    sys_call3(4, 1, (long)s, (long)n);
}

static unsigned next_random(void)
{
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
}

static void fill_random(unsigned char *p)
{
    for (int i = 0; i < BUF; ++i)
        p[i] = (unsigned char)next_random();
}

static void copy_plain(unsigned char *d, const unsigned char *s, int n)
{
    for (int i = 0; i < n; ++i)
        d[i] = s[i];
}

static int same(const unsigned char *a, const unsigned char *b)
{
    for (int i = 0; i < BUF; ++i)
        if (a[i] != b[i])
            return 0;
    return 1;
}

#endif
