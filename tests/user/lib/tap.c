/*
 * The TAP test library of board user programs (see tap.h).
 */
#include "tap.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

/* Stays at -1 until tap_plan() runs; since checks is never negative, tap_done() cannot succeed
   without a plan. */
static int planned = -1;
/* Numbers the result lines and is compared with the plan at the end; on_timeout() also reads it to
   number the check that hung. */
static int checks;
static int failures;
static unsigned timeout_seconds;

/* One line, one write: a line is never split by another writer's output. */
void tap_write_all(const char *text, size_t len)
{
    /* write() may take only part of the line, so the loop goes on from the first byte not yet
       written. */
    while (len > 0) {
        ssize_t n = write(1, text, len);
        if (n < 0 && errno == EINTR)
            continue;
        /* Any other error drops the rest of the line silently; the counters, and so the result of
           tap_done(), are unaffected. */
        if (n <= 0)
            return;
        text += n;
        len -= (size_t)n;
    }
}

static void vprint_line(const char *prefix, const char *fmt, va_list ap, const char *suffix)
{
    char line[512];
    /* snprintf() returns the length it wanted, not what it stored, so at can pass the end of the
       buffer; each append below tests it first. */
    size_t at = (size_t)snprintf(line, sizeof line, "%s", prefix);
    if (at < sizeof line) {
        int n = vsnprintf(line + at, sizeof line - at, fmt, ap);
        if (n > 0)
            at += (size_t)n;
    }
    if (at < sizeof line) {
        int n = snprintf(line + at, sizeof line - at, "%s", suffix);
        if (n > 0)
            at += (size_t)n;
    }
    /* A line cut at the buffer's end still ends the line. */
    if (at >= sizeof line - 1)
        at = sizeof line - 2;
    /* A name with a line break would start a line the reader misreads. */
    for (size_t i = 0; i < at; ++i) {
        if (line[i] == '\n' || line[i] == '\r')
            line[i] = ' ';
    }
    /* The newline replaces the terminating null, as the length is passed on. Text of 600
       characters has at cut to 510, so 511 bytes are written. */
    line[at++] = '\n';
    tap_write_all(line, at);
}

static void print_line(const char *prefix, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void print_line(const char *prefix, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprint_line(prefix, fmt, ap, "");
    va_end(ap);
}

/* init may start with no descriptors: give it the console as 0, 1 and 2. */
static void open_console_if_needed(void)
{
    if (fcntl(1, F_GETFD) != -1)
        return;
    int fd = open("/dev/console", O_RDWR | O_NOCTTY);
    if (fd < 0)
        return;
    /* open() takes the lowest free descriptor: with none open fd is 0, and the loop copies it to 1
       and 2. Descriptors already open are kept. */
    for (int want = 0; want <= 2; ++want) {
        if (fd != want && fcntl(want, F_GETFD) == -1)
            dup2(fd, want);
    }
    if (fd > 2)
        close(fd);
}

void tap_plan(int count)
{
    open_console_if_needed();
    planned = count;
    print_line("", "1..%d", count);
}

void tap_skip_all(const char *reason)
{
    open_console_if_needed();
    print_line("", "1..0 # SKIP %s", reason);
    exit(0);
}

int tap_ok(int pass, const char *name, ...)
{
    char prefix[32];
    ++checks;
    /* A failure is only counted here and the program goes on; tap_done() turns the count into the
       exit status. */
    if (!pass)
        ++failures;
    snprintf(prefix, sizeof prefix, "%sok %d - ", pass ? "" : "not ", checks);
    va_list ap;
    va_start(ap, name);
    vprint_line(prefix, name, ap, "");
    va_end(ap);
    return pass;
}

void tap_skip(const char *reason, const char *name, ...)
{
    char prefix[32], suffix[256];
    /* A skipped check uses up a number of the plan but is never a failure. */
    ++checks;
    snprintf(prefix, sizeof prefix, "ok %d - ", checks);
    snprintf(suffix, sizeof suffix, " # SKIP %s", reason);
    va_list ap;
    va_start(ap, name);
    vprint_line(prefix, name, ap, suffix);
    va_end(ap);
}

void tap_diag(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprint_line("# ", fmt, ap, "");
    va_end(ap);
}

int tap_syscall_ok(long ret, const char *name)
{
    /* Saved first, because the write in tap_ok() can change errno before the diagnostic uses it. */
    int err = errno;
    if (tap_ok(ret != -1, "%s", name))
        return 1;
    tap_diag("%s: returned -1, errno %d (%s)", name, err, strerror(err));
    return 0;
}

int tap_syscall_fails(long ret, int want_errno, const char *name)
{
    int err = errno;
    if (tap_ok(ret == -1 && err == want_errno, "%s", name))
        return 1;
    if (ret != -1)
        tap_diag("%s: returned %ld, expected -1 with errno %d (%s)", name, ret, want_errno,
                 strerror(want_errno));
    else
        tap_diag("%s: errno %d (%s), expected %d (%s)", name, err, strerror(err), want_errno,
                 strerror(want_errno));
    return 0;
}

int tap_child(const char *name, int (*fn)(void *), void *arg, enum tap_child_end end, int code)
{
    pid_t pid = fork();
    if (pid == -1) {
        int err = errno;
        tap_ok(0, "%s", name);
        tap_diag("%s: fork failed, errno %d (%s)", name, err, strerror(err));
        return 0;
    }
    if (pid == 0) {
        /* The child's own time-out is its parent's. */
        alarm(0);
        /* _exit() leaves the stdio buffers and exit handlers copied from the parent alone. Only
           the low 8 bits of the result reach the parent, so 256 is seen as 0. Checks counted
           inside fn are lost with the child. */
        _exit(fn(arg));
    }
    int status = 0;
    pid_t got;
    do
        got = waitpid(pid, &status, 0);
    while (got == -1 && errno == EINTR);
    if (got != pid) {
        int err = errno;
        tap_ok(0, "%s", name);
        tap_diag("%s: waitpid returned %d, errno %d (%s)", name, (int)got, err, strerror(err));
        return 0;
    }
    /* code is an exit status for TAP_CHILD_EXITS and otherwise a signal number; a child that ends
       the other way fails even if the numbers agree. */
    int pass = end == TAP_CHILD_EXITS ? WIFEXITED(status) && WEXITSTATUS(status) == code
                                      : WIFSIGNALED(status) && WTERMSIG(status) == code;
    if (tap_ok(pass, "%s", name))
        return 1;
    if (WIFEXITED(status))
        tap_diag("%s: the child exited with status %d", name, WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        tap_diag("%s: the child was killed by signal %d", name, WTERMSIG(status));
    else
        tap_diag("%s: the child ended with wait status %#x", name, (unsigned)status);
    return 0;
}

/* Async-signal-safe decimal formatting for the time-out handler. */
static size_t put_decimal(char *p, unsigned long v)
{
    char digits[24];
    size_t n = 0;
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    for (size_t i = 0; i < n; ++i)
        p[i] = digits[n - 1 - i];
    return n;
}

static size_t put_text(char *p, const char *s)
{
    size_t n = strlen(s);
    memcpy(p, s, n);
    return n;
}

/* Runs in signal context, so it avoids stdio and exit(). The hung check is not counted yet: after
   4 finished checks it prints "not ok 5". */
static void on_timeout(int sig)
{
    (void)sig;
    char line[128];
    size_t at = put_text(line, "not ok ");
    at += put_decimal(line + at, (unsigned long)checks + 1);
    at += put_text(line + at, " - time-out after ");
    at += put_decimal(line + at, timeout_seconds);
    at += put_text(line + at, " s\nBail out! time-out\n");
    tap_write_all(line, at);
    _exit(3);
}

void tap_timeout(unsigned seconds)
{
    /* Set before the alarm is armed, since the handler prints it. Zero seconds installs no handler
       and cancels a pending alarm. */
    timeout_seconds = seconds;
    if (seconds) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_timeout;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGALRM, &sa, NULL);
    }
    alarm(seconds);
}

int tap_done(void)
{
    alarm(0);
    if (planned < 0)
        tap_diag("no plan was printed");
    else if (checks != planned)
        tap_diag("planned %d checks, ran %d", planned, checks);
    if (failures)
        tap_diag("%d of %d checks failed", failures, checks);
    /* Running too few or too many checks fails the program even when each one passed. */
    return planned == checks && failures == 0 ? 0 : 1;
}
