/*
 * Helpers shared by the conformance programs: each program is one topic
 * group, reports in TAP through tap.h and is run by conformance_init.c as a
 * child of init with its output on a pipe.
 */
#ifndef ORVEK_TESTS_USER_CONFORMANCE_CONF_H
#define ORVEK_TESTS_USER_CONFORMANCE_CONF_H

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "tap.h"

static inline void conf_sleep_ms(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR)
        ;
}

/* waitpid that retries on EINTR; the wait status in *status. */
static inline pid_t conf_wait(pid_t pid, int *status, int options)
{
    pid_t got;
    do
        got = waitpid(pid, status, options);
    while (got == -1 && errno == EINTR);
    return got;
}

/* Reads a whole (small) file into buf, NUL-terminated: its length or -1. */
static inline ssize_t conf_read_file(const char *name, char *buf, size_t size)
{
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t len = 0;
    ssize_t n;
    while (len + 1 < size && (n = read(fd, buf + len, size - 1 - len)) > 0)
        len += (size_t)n;
    close(fd);
    buf[len] = '\0';
    return (ssize_t)len;
}

/* Writes a whole file (created or truncated with mode): 0 or -1. */
static inline int conf_write_file(const char *name, const char *text, mode_t mode)
{
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return -1;
    size_t len = strlen(text);
    ssize_t n = write(fd, text, len);
    close(fd);
    return n == (ssize_t)len ? 0 : -1;
}

/* Installs fn as an SA_SIGINFO handler of sig, with more flags and an empty mask. */
static inline void conf_handle_info(int sig, void (*fn)(int, siginfo_t *, void *), int flags)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = fn;
    sa.sa_flags = SA_SIGINFO | flags;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, NULL);
}

/* A child that sends sig to its parent after ms milliseconds and, when wfd
 * is not -1, writes the byte 'z' to wfd 50 ms later; the child's PID. */
static inline pid_t conf_signal_later(int sig, int ms, int wfd)
{
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        conf_sleep_ms(ms);
        kill(parent, sig);
        if (wfd >= 0) {
            conf_sleep_ms(50);
            write(wfd, "z", 1);
        }
        _exit(0);
    }
    return pid;
}

/* A result compared with what was expected, with errno shown on a miss. */
#define CONF_EQ(got, want, ...)                                                                  \
    do {                                                                                         \
        long conf_got_ = (long)(got), conf_want_ = (long)(want);                                  \
        int conf_err_ = errno;                                                                   \
        if (!tap_ok(conf_got_ == conf_want_, __VA_ARGS__))                                       \
            tap_diag("got %ld (errno %d, %s), expected %ld", conf_got_, conf_err_,               \
                     strerror(conf_err_), conf_want_);                                           \
    } while (0)

#endif
