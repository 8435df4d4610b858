/*
 * Checks the board's user-copy, user-clear and checksum routines
 * (arch/powerpc/lib/copy_tofrom_user.S and checksum_32.S) on paths that do
 * not fault: every source and destination alignment within a cache line and
 * sizes across the head, line and tail phases. Runs as a user program under
 * qemu-ppc (user-mode emulation) and prints one TAP line per routine; the
 * exit status is the number of failed routines. Faults and their fix-ups are
 * checked by the kernel's start-up self-test.
 */
#include "user_program.h"

unsigned long __copy_tofrom_user(void *to, const void *from, unsigned long n);
unsigned long __arch_clear_user(void *addr, unsigned long n);
unsigned __csum_partial(const void *buf, int len, unsigned sum);
unsigned csum_partial_copy_generic(const void *src, void *dst, int len);

/* The user window is the kernel's business; here it is always open. */
void uaccess_window_open(void) {}
void uaccess_window_close(void) {}

static unsigned char src_buf[BUF] PAGE_ALIGNED;
static unsigned char dst_buf[BUF] PAGE_ALIGNED;
static unsigned char want[BUF] PAGE_ALIGNED;

/* The one's-complement sum folded to 16 bits, from a 64-bit total. */
static unsigned fold(unsigned long long s)
{
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return (unsigned)s;
}

/* The checksum of n bytes: big-endian halfwords, a last odd byte high. */
static unsigned long long sum_plain(const unsigned char *p, int n)
{
    unsigned long long s = 0;
    for (int i = 0; i < n; ++i)
        s += (i & 1) ? p[i] : (unsigned)p[i] << 8;
    return s;
}

#define SIZES(n) for (int n = 0; n < 300; n += n < 100 ? 1 : 7)

static int check_copy(void)
{
    int failures = 0;
    for (int so = 0; so < 8; ++so)
        for (int d = 0; d < 36; ++d)
            SIZES(n) {
                fill_random(src_buf);
                fill_random(dst_buf);
                copy_plain(want, dst_buf, BUF);
                copy_plain(want + 40 + d, src_buf + so, n);
                failures += __copy_tofrom_user(dst_buf + 40 + d, src_buf + so, n) != 0 || !same(dst_buf, want);
            }
    return failures;
}

static int check_clear(void)
{
    int failures = 0;
    for (int d = 0; d < 36; ++d)
        SIZES(n) {
            fill_random(dst_buf);
            copy_plain(want, dst_buf, BUF);
            for (int i = 0; i < n; ++i)
                want[40 + d + i] = 0;
            failures += __arch_clear_user(dst_buf + 40 + d, n) != 0 || !same(dst_buf, want);
        }
    fill_random(dst_buf);
    failures += __arch_clear_user(dst_buf, 4096 > BUF ? BUF : 4096) != 0;
    for (int i = 0; i < BUF; ++i)
        failures += dst_buf[i] != 0;
    return failures;
}

static int check_csum(void)
{
    static const unsigned char three[3] = {0x01, 0x02, 0x03};
    int failures = __csum_partial(three, 3, 0) != 0x0402;
    for (int so = 0; so < 8; ++so)
        SIZES(n) {
            fill_random(src_buf);
            unsigned seed_sum = next_random();
            unsigned got = __csum_partial(src_buf + so, n, seed_sum);
            failures += fold(got) != fold(seed_sum + sum_plain(src_buf + so, n));
        }
    /* All ones: every addition carries. */
    for (int i = 0; i < 64; ++i)
        src_buf[i] = 0xff;
    failures += fold(__csum_partial(src_buf, 64, 0xffffffff)) != 0xffff;
    return failures;
}

static int check_csum_copy(void)
{
    int failures = 0;
    for (int so = 0; so < 8; ++so)
        for (int d = 0; d < 36; ++d)
            SIZES(n) {
                fill_random(src_buf);
                fill_random(dst_buf);
                copy_plain(want, dst_buf, BUF);
                copy_plain(want + 40 + d, src_buf + so, n);
                unsigned got = csum_partial_copy_generic(src_buf + so, dst_buf + 40 + d, n);
                failures += got == 0 || !same(dst_buf, want);
                failures += fold(got) != fold(0xffffffffull + sum_plain(src_buf + so, n));
            }
    return failures;
}

void _start(void)
{
    static const struct {
        int (*check)(void);
        const char *ok, *not_ok;
    } checks[] = {
        {check_copy, "ok 1 - user copy\n", "not ok 1 - user copy\n"},
        {check_clear, "ok 2 - user clear\n", "not ok 2 - user clear\n"},
        {check_csum, "ok 3 - checksum\n", "not ok 3 - checksum\n"},
        {check_csum_copy, "ok 4 - checksum and copy\n", "not ok 4 - checksum and copy\n"},
    };
    int failed = 0;
    put("1..4\n");
    for (unsigned i = 0; i < sizeof checks / sizeof checks[0]; ++i) {
        if (checks[i].check()) {
            put(checks[i].not_ok);
            ++failed;
        } else {
            put(checks[i].ok);
        }
    }
    sys_call3(1, failed, 0, 0);
    for (;;)
        ;
}
