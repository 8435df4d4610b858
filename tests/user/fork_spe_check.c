/*
 * Run as /init (TAP): a child made by fork starts with the SPE state its
 * parent had at the fork, although that state was still live in the unit
 * and not yet saved: the upper halves of the 64-bit registers, the
 * accumulator and SPEFSCR.
 *
 * Setting the state, the fork and reading the state back are one block of
 * instructions, so no library code and no other system call comes between.
 */
#include <stdint.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tap.h"

#define UPPER_R14 0x5a5a0014u
#define UPPER_R16 0x5a5a0016u
#define ACC_HIGH 0x0acc0001u
#define ACC_LOW 0x0acc0002u
#define SPEFSCR_ROUND_TO_ZERO 0x1u /* FRMC = 01 */

struct spe_state {
    uint32_t upper_r14, upper_r16, acc_high, acc_low, spefscr;
};

/* Bits of the child's exit status: which part it found changed. */
enum { BAD_UPPERS = 1, BAD_ACC = 2, BAD_SPEFSCR = 4 };

static long fork_with_live_spe_state(struct spe_state *after)
{
    register long nr __asm__("r0") = 2; /* fork */
    register long ret __asm__("r3");
    uint32_t u14, u16, ah, al, fscr;
    __asm__ volatile("evmergelo 14, %[s14], 14\n\t"
                     "evmergelo 16, %[s16], 16\n\t"
                     "mtspr 512, %[sf]\n\t"
                     "evmergelo 15, %[sah], %[sal]\n\t"
                     "evmra 15, 15\n\t"
                     "sc\n\t"
                     "evmergehi %[u14], 14, 14\n\t"
                     "evmergehi %[u16], 16, 16\n\t"
                     "mfspr %[fscr], 512\n\t"
                     /* A multiply-accumulate of zero reads the accumulator. */
                     "evxor 15, 15, 15\n\t"
                     "evmwumiaa 15, 15, 15\n\t"
                     "evmergehi %[ah], 15, 15\n\t"
                     "mr %[al], 15\n\t"
                     : "+r"(nr), "=r"(ret), [u14] "=&r"(u14), [u16] "=&r"(u16), [fscr] "=&r"(fscr),
                       [ah] "=&r"(ah), [al] "=&r"(al)
                     : [s14] "r"(UPPER_R14), [s16] "r"(UPPER_R16), [sf] "r"(SPEFSCR_ROUND_TO_ZERO),
                       [sah] "r"(ACC_HIGH), [sal] "r"(ACC_LOW)
                     : "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12", "r14", "r15", "r16", "cr0", "ctr",
                       "xer", "memory");
    after->upper_r14 = u14;
    after->upper_r16 = u16;
    after->acc_high = ah;
    after->acc_low = al;
    after->spefscr = fscr;
    return ret;
}

static int changed(const struct spe_state *s)
{
    int bad = 0;
    if (s->upper_r14 != UPPER_R14 || s->upper_r16 != UPPER_R16)
        bad |= BAD_UPPERS;
    if (s->acc_high != ACC_HIGH || s->acc_low != ACC_LOW)
        bad |= BAD_ACC;
    if (s->spefscr != SPEFSCR_ROUND_TO_ZERO)
        bad |= BAD_SPEFSCR;
    return bad;
}

int main(void)
{
    tap_plan(5);
    tap_timeout(30);
    struct spe_state seen;
    long child = fork_with_live_spe_state(&seen);
    if (child == 0)
        _exit(changed(&seen));
    if (!tap_ok(child > 0, "fork"))
        tap_diag("fork returned %ld", child);
    if (!tap_ok(changed(&seen) == 0, "the parent keeps its SPE state across the fork"))
        tap_diag("upper halves 0x%08x 0x%08x, accumulator 0x%08x%08x, SPEFSCR 0x%x", seen.upper_r14,
                 seen.upper_r16, seen.acc_high, seen.acc_low, seen.spefscr);
    int status = -1;
    if (child > 0 && waitpid((pid_t)child, &status, 0) != child)
        status = -1;
    int exited = status != -1 && WIFEXITED(status);
    int bad = exited ? WEXITSTATUS(status) : 0xff;
    if (!tap_ok(exited && !(bad & BAD_UPPERS), "the child starts with the parent's SPE upper halves"))
        tap_diag("child status 0x%x", (unsigned)status);
    tap_ok(exited && !(bad & BAD_ACC), "the child starts with the parent's accumulator");
    tap_ok(exited && !(bad & BAD_SPEFSCR), "the child starts with the parent's SPEFSCR");
    return tap_done();
}
