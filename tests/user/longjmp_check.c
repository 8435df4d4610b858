/*
 * Run as /init (TAP): longjmp and siglongjmp return the value they were
 * given (0 made 1) to their setjmp and sigsetjmp, when called from plain
 * code, from a signal handler and from a handler on the alternate signal
 * stack, and the jump restores the SPE upper halves of r14-r31 that the
 * setjmp saved, after they were overwritten.
 *
 * The board reports SPE in the hardware capabilities, so the library saves
 * and restores the 64-bit registers; its check of that word must leave the
 * value to return alone.
 */
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>

#include "tap.h"

#define NREGS 18 /* r14-r31 */
#define SAVED 0x5a000000u
#define CLOBBERED 0xc3000000u

/* Sets the upper half of each of r14-r31 to base + its number, leaving the
 * lower halves (the compiler's) as they are. */
#define SET_UPPER(n, base) __asm__ volatile("evmergelo " #n ", %0, " #n : : "r"((base) + (n)))
static inline __attribute__((always_inline)) void set_uppers(uint32_t base)
{
    SET_UPPER(14, base); SET_UPPER(15, base); SET_UPPER(16, base); SET_UPPER(17, base);
    SET_UPPER(18, base); SET_UPPER(19, base); SET_UPPER(20, base); SET_UPPER(21, base);
    SET_UPPER(22, base); SET_UPPER(23, base); SET_UPPER(24, base); SET_UPPER(25, base);
    SET_UPPER(26, base); SET_UPPER(27, base); SET_UPPER(28, base); SET_UPPER(29, base);
    SET_UPPER(30, base); SET_UPPER(31, base);
}

/* The upper halves of r14-r31, each read through r10, which holds none of
 * them, so that no read overwrites a register still to be read. */
#define GET_UPPER(n, out)                                                    \
    do {                                                                     \
        register uint32_t upper_ __asm__("r10");                             \
        __asm__ volatile("evmergehi %0, " #n ", " #n : "=r"(upper_));        \
        (out)[(n) - 14] = upper_;                                            \
    } while (0)
static inline __attribute__((always_inline)) void get_uppers(uint32_t *out)
{
    GET_UPPER(14, out); GET_UPPER(15, out); GET_UPPER(16, out); GET_UPPER(17, out);
    GET_UPPER(18, out); GET_UPPER(19, out); GET_UPPER(20, out); GET_UPPER(21, out);
    GET_UPPER(22, out); GET_UPPER(23, out); GET_UPPER(24, out); GET_UPPER(25, out);
    GET_UPPER(26, out); GET_UPPER(27, out); GET_UPPER(28, out); GET_UPPER(29, out);
    GET_UPPER(30, out); GET_UPPER(31, out);
}

enum from { FROM_CODE, FROM_HANDLER, FROM_ALTSTACK };
static const char *const from_names[] = {"plain code", "a signal handler", "a handler on the alternate stack"};

static const struct {
    int given, want;
} values[] = {{1, 1}, {2, 2}, {-1, -1}, {0x7fffffff, 0x7fffffff}, {0, 1}};

static jmp_buf plain_env;
static sigjmp_buf sig_env;
static volatile int jump_value, jump_with_sig, jumps, on_altstack;
static char altstack[16384] __attribute__((aligned(16)));

static __attribute__((noinline)) void jump(void)
{
    ++jumps;
    set_uppers(CLOBBERED);
    if (jump_with_sig)
        siglongjmp(sig_env, jump_value);
    longjmp(plain_env, jump_value);
}

static void on_usr1(int sig)
{
    (void)sig;
    char here;
    on_altstack = (uintptr_t)&here - (uintptr_t)altstack < sizeof altstack;
    jump();
}

/* One jump: what the setjmp returned the second time, with the upper halves
 * seen right after it. */
static __attribute__((noinline)) int jump_once(int with_sig, enum from from, int value, uint32_t *uppers)
{
    jump_value = value;
    jump_with_sig = with_sig;
    jumps = 0;
    int got;
    set_uppers(SAVED);
    if (with_sig)
        got = sigsetjmp(sig_env, 1);
    else
        got = setjmp(plain_env);
    if (jumps) {
        get_uppers(uppers);
        return got;
    }
    if (from == FROM_CODE)
        jump();
    raise(SIGUSR1);
    return got; /* the handler did not jump: 0 */
}

/* on_usr1 for SIGUSR1, with flags and no other signal blocked. */
static void handle_usr1(int flags)
{
    struct sigaction sa = {.sa_handler = on_usr1, .sa_flags = flags};
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, NULL);
}

static int usr1_blocked(void)
{
    sigset_t now;
    sigprocmask(SIG_SETMASK, NULL, &now);
    return sigismember(&now, SIGUSR1);
}

/* The upper halves hold what they are set to, so that a jump that left
 * them clobbered shows. */
static int uppers_are(uint32_t base, const uint32_t *uppers)
{
    for (int r = 0; r < NREGS; r++)
        if (uppers[r] != base + 14 + (uint32_t)r)
            return 0;
    return 1;
}

int main(void)
{
    size_t nvalues = sizeof values / sizeof values[0];
    tap_plan(2 + (int)(2 * 3 * nvalues) + 1);
    tap_timeout(30);
    uint32_t seen[NREGS];
    set_uppers(CLOBBERED);
    get_uppers(seen);
    tap_ok(uppers_are(CLOBBERED, seen), "the SPE upper halves of r14-r31 hold the values set");
    stack_t ss = {.ss_sp = altstack, .ss_size = sizeof altstack, .ss_flags = 0};
    TAP_SYSCALL_OK(sigaltstack(&ss, NULL));
    sigset_t none;
    sigemptyset(&none);
    int mask_kept = 1;
    for (int with_sig = 0; with_sig < 2; with_sig++) {
        const char *call = with_sig ? "siglongjmp" : "longjmp";
        for (int from = FROM_CODE; from <= FROM_ALTSTACK; from++) {
            handle_usr1(from == FROM_ALTSTACK ? SA_ONSTACK : 0);
            for (size_t i = 0; i < nvalues; i++) {
                uint32_t uppers[NREGS];
                memset(uppers, 0, sizeof uppers);
                on_altstack = 0;
                int got = jump_once(with_sig, (enum from)from, values[i].given, uppers);
                int restored = uppers_are(SAVED, uppers);
                int where = from == FROM_ALTSTACK ? on_altstack : !on_altstack;
                if (!tap_ok(got == values[i].want && restored && where,
                            "%s(env, %d) from %s returns %d with the saved SPE upper halves", call, values[i].given,
                            from_names[from], values[i].want))
                    tap_diag("returned %d (0x%x), r14 upper 0x%08x, r31 upper 0x%08x, on the alternate stack %d",
                             got, (unsigned)got, uppers[0], uppers[NREGS - 1], on_altstack);
                /* A handler left by longjmp leaves its signal blocked;
                 * siglongjmp gives back the mask sigsetjmp saved. */
                if (with_sig && usr1_blocked())
                    mask_kept = 0;
                sigprocmask(SIG_SETMASK, &none, NULL);
            }
        }
    }
    tap_ok(mask_kept, "siglongjmp out of a handler gives back the signal mask sigsetjmp saved");
    return tap_done();
}
