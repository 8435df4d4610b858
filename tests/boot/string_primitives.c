/*
 * Checks the board's block copy, fill and move routines (arch/powerpc/lib/
 * copy_32.S) in both their forms: first as linked (plain loops), then after
 * patching the two recorded sites as start-up does (cache-line copy, dcbz for
 * zero fills). Runs as a user program under qemu-ppc (user-mode emulation)
 * and prints one TAP line per form; the exit status is the number of failed
 * forms.
 *
 * Linked with -N so that its text can be patched in place; the buffers sit on
 * pages of their own so that writing them never touches a page of code.
 */
#include "user_program.h"

void *memcpy(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);
void *memmove(void *dst, const void *src, size_t n);
extern const int patch__memcpy_nocache, patch__memset_nocache;

static unsigned char src_buf[BUF] PAGE_ALIGNED;
static unsigned char dst_buf[BUF] PAGE_ALIGNED;
static unsigned char want[BUF] PAGE_ALIGNED;
static unsigned char scratch[BUF] PAGE_ALIGNED;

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
    put("1..2\n");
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
    sys_call3(1, failed, 0, 0);
    for (;;)
        ;
}
