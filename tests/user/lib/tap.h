/*
 * The TAP test library of board user programs.
 *
 * A program prints its plan, one line per check and ends with tap_done():
 *
 *     1..3
 *     ok 1 - getpid() is 1
 *     not ok 2 - open /dev/console
 *     # open /dev/console: returned -1, errno 2 (No such file or directory)
 *     ok 3 - fork # SKIP no fork yet
 *
 * Lines go straight to file descriptor 1 with one write each (no stdio
 * buffer that a crash or an exit of init could lose). When the program
 * starts without a standard output, as init may, tap_plan() opens
 * /dev/console for descriptors 0, 1 and 2. The boot harness reads the stream
 * from the console: every "not ok", a missing plan or a plan not reached fails
 * the boot test.
 */
#ifndef ORVEK_TESTS_USER_TAP_H
#define ORVEK_TESTS_USER_TAP_H

#include <stdarg.h>
#include <stddef.h>

/* Writes all of text to file descriptor 1, retrying after signals. */
void tap_write_all(const char *text, size_t len);

/* Prints the plan "1..count". */
void tap_plan(int count);

/* Prints "1..0 # SKIP reason" and exits with status 0. */
_Noreturn void tap_skip_all(const char *reason);

/* "ok N - name" when pass is non-zero, else "not ok N - name"; returns pass. */
int tap_ok(int pass, const char *name, ...) __attribute__((format(printf, 2, 3)));

/* "ok N - name # SKIP reason": a check that cannot run here. */
void tap_skip(const char *reason, const char *name, ...) __attribute__((format(printf, 2, 3)));

/* A diagnostic line, "# text". */
void tap_diag(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/*
 * A system call that must succeed: ret must not be -1. On failure the
 * diagnostic shows errno. Returns the check's result.
 */
int tap_syscall_ok(long ret, const char *name);

/*
 * A system call that must fail with want_errno: ret must be -1 and errno
 * want_errno. The diagnostic shows what happened instead.
 */
int tap_syscall_fails(long ret, int want_errno, const char *name);

/* Evaluates a call once, with its text as the check's name. */
#define TAP_SYSCALL_OK(call) tap_syscall_ok((long)(call), #call)
#define TAP_SYSCALL_FAILS(call, err) tap_syscall_fails((long)(call), (err), #call " fails with " #err)

/* How a child must end for tap_child(). */
enum tap_child_end { TAP_CHILD_EXITS, TAP_CHILD_KILLED };

/*
 * Runs fn(arg) in a forked child, whose result is its exit status, and
 * checks how the child ended: with exit status code (TAP_CHILD_EXITS), or
 * killed by signal code (TAP_CHILD_KILLED). The child must not print TAP
 * lines of its own. A failed fork or wait is a failed check.
 */
int tap_child(const char *name, int (*fn)(void *), void *arg, enum tap_child_end end, int code);

/*
 * Fails the program if it runs longer than seconds from now: the next check
 * is reported as "not ok N - time-out after S s", the harness is told
 * "Bail out!", and the program exits with status 3. 0 cancels it.
 */
void tap_timeout(unsigned seconds);

/*
 * Ends the stream: a diagnostic if the count of checks differs from the
 * plan. Returns the exit status for main: 0 when every planned check ran and
 * passed, else 1.
 */
int tap_done(void);

#endif
