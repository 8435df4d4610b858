/*
 * Checks the board's block copy, fill and move routines (arch/powerpc/lib/
 * copy_32.S) in both their forms: first as linked (plain loops), then after
 * patching the two recorded sites as start-up does (cache-line copy, dcbz for
 * zero fills); then that the line copies (the cache-line memcpy and
 * copy_page, arch/powerpc/kernel/misc_32.S) give back the registers a caller
 * keeps, which carry their lines. Runs as a user program under qemu-ppc
 * (user-mode emulation) and prints one TAP line per check; the exit status
 * is the number of failed checks.
 *
 * Linked with -N so that its text can be patched in place; the buffers sit on
 * pages of their own so that writing them never touches a page of code.
 */
#include "user_program.h"

void *memcpy(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void copy_page(void *to, const void *from);
extern const int patch__memcpy_nocache, patch__memset_nocache;

static unsigned char src_buf[BUF] PAGE_ALIGNED;
static unsigned char dst_buf[BUF] PAGE_ALIGNED;
static unsigned char want[BUF] PAGE_ALIGNED;
static unsigned char scratch[BUF] PAGE_ALIGNED;
static unsigned char page_from[4096] PAGE_ALIGNED;
static unsigned char page_to[4096] PAGE_ALIGNED;

/* Every source and destination alignment within a word and a cache line,
 * sizes from 0 to 600 (every size up to 70, where the forms switch; past 256
 * bytes the zero fill's steps of eight lines and its one to seven left). */
static int check_all(void)
{
    int failures = 0;
    for (int so = 0; so < 8; ++so)
        for (int d = 0; d < 40; ++d)
            for (int n = 0; n < 600; n += n < 70 ? 1 : 7) {
                fill_random(src_buf);
                fill_random(dst_buf);
                copy_plain(want, dst_buf, BUF);
                copy_plain(want + d, src_buf + so, n);
                failures += memcpy(dst_buf + d, src_buf + so, n) != dst_buf + d || !same(dst_buf, want);
                if (so == 0) {
                    /* onto itself, as a structure assigned to itself */
                    copy_plain(want, dst_buf, BUF);
                    failures += memcpy(dst_buf + d, dst_buf + d, n) != dst_buf + d || !same(dst_buf, want);
                }

                for (int value = 0; value < 2; ++value) {
                    int c = value ? 0x1a5 : 0; /* only the low byte is stored */
                    copy_plain(want, dst_buf, BUF);
                    for (int i = 0; i < n; ++i)
                        want[d + i] = (unsigned char)c;
                    failures += memset(dst_buf + d, c, n) != dst_buf + d || !same(dst_buf, want);
                }

                /* Overlapping moves, the destination below and above. */
                for (int up = 0; up < 2; ++up) {
                    int from = 300 + so, to = up ? 300 + d : 300 + d - 40;
                    copy_plain(dst_buf, src_buf, BUF);
                    copy_plain(want, src_buf, BUF);
                    copy_plain(scratch, src_buf + from, n);
                    copy_plain(want + to, scratch, n);
                    failures += memmove(dst_buf + to, dst_buf + from, n) != dst_buf + to || !same(dst_buf, want);
                }
            }
    return failures;
}

/* r14-r31 as the routine left them (nonvolatile_call). */
unsigned nonvolatile_seen[18];

/* fn (a0, a1, a2) called with r14-r31 holding 14 to 31: non-zero when it did
 * not give all of them back, as the calling convention asks of it. */
static int nonvolatile_call(void *fn, void *a0, const void *a1, size_t a2)
{
    register void *r3 __asm__("r3") = a0;
    register const void *r4 __asm__("r4") = a1;
    register size_t r5 __asm__("r5") = a2;
    register void *r12 __asm__("r12") = fn;
    __asm__ __volatile__("li 14,14; li 15,15; li 16,16; li 17,17; li 18,18; li 19,19\n"
                         "li 20,20; li 21,21; li 22,22; li 23,23; li 24,24; li 25,25\n"
                         "li 26,26; li 27,27; li 28,28; li 29,29; li 30,30; li 31,31\n"
                         "mtctr 12\n"
                         "bctrl\n"
                         "lis 12,nonvolatile_seen@ha\n"
                         "addi 12,12,nonvolatile_seen@l\n"
                         "stmw 14,0(12)"
                         : "+r"(r3), "+r"(r4), "+r"(r5), "+r"(r12)
                         :
                         : "r0", "r6", "r7", "r8", "r9", "r10", "r11", "r14", "r15", "r16", "r17", "r18",
                           "r19", "r20", "r21", "r22", "r23", "r24", "r25", "r26", "r27", "r28", "r29", "r30", "r31",
                           "lr", "ctr", "cr0", "cr1", "cr5", "cr6", "cr7", "xer", "memory");
    int failures = 0;
    for (int i = 0; i < 18; ++i)
        failures += nonvolatile_seen[i] != (unsigned)(14 + i);
    return failures;
}

/* The line copies, each whole line and with a part line at either end, and
 * a page: the bytes copied and the caller's registers kept. */
static int check_line_copies(void)
{
    int failures = 0;
    static const int cases[][3] = {{0, 0, 64}, {0, 0, 600}, {5, 5, 300}, {12, 44, 97}};
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        int so = cases[i][0], d = cases[i][1], n = cases[i][2];
        fill_random(src_buf);
        fill_random(dst_buf);
        copy_plain(want, dst_buf, BUF);
        copy_plain(want + d, src_buf + so, n);
        failures += nonvolatile_call((void *)memcpy, dst_buf + d, src_buf + so, (size_t)n) || !same(dst_buf, want);
    }
    for (int i = 0; i < 4; ++i) {
        fill_random(page_from + i * BUF);
        fill_random(page_to + i * BUF);
    }
    failures += nonvolatile_call((void *)copy_page, page_to, page_from, 0);
    for (int i = 0; i < 4; ++i)
        failures += !same(page_to + i * BUF, page_from + i * BUF);
    return failures;
}

static unsigned *site_of(const int *record)
{
    return (unsigned *)((char *)record + *record);
}

static void patch(unsigned *site, unsigned insn)
{
    *site = insn;
    __asm__ __volatile__("dcbst 0,%0; sync; icbi 0,%0; sync; isync" ::"r"(site) : "memory");
}

/* The same rewrite as start-up: a no-op over memcpy's branch to its plain
 * loop, and "bne" (BO/BI 0x820000) to memset's old target. */
static void enable_block_forms(void)
{
    patch(site_of(&patch__memcpy_nocache), 0x60000000);
    unsigned *fill = site_of(&patch__memset_nocache);
    long disp = (long)(*fill & 0x03fffffc);
    if (disp & 0x02000000)
        disp -= 0x04000000;
    patch(fill, 0x40000000 | 0x820000 | ((unsigned)disp & 0xfffc));
}

void _start(void)
{
    int failed = 0;
    put("1..3\n");
    if (check_all()) {
        put("not ok 1 - plain copy, fill and move\n");
        ++failed;
    } else {
        put("ok 1 - plain copy, fill and move\n");
    }
    enable_block_forms();
    if (check_all()) {
        put("not ok 2 - cache-line copy and zero fill\n");
        ++failed;
    } else {
        put("ok 2 - cache-line copy and zero fill\n");
    }
    if (check_line_copies()) {
        put("not ok 3 - the line copies keep the caller's registers\n");
        ++failed;
    } else {
        put("ok 3 - the line copies keep the caller's registers\n");
    }
    sys_call3(1, failed, 0, 0);
    for (;;)
        ;
}
