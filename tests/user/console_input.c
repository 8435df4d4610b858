/*
 * Run as /init with a peer typing on the serial line (tests/boot/serial-peer):
 * init makes itself a session, takes the console's terminal (ttyS0) as its
 * controlling terminal (opening /dev/console never does that by itself, so
 * through TIOCSCTTY) and reports in TAP the line it reads in canonical mode, typed
 * with a mistake and an erase, and then that the interrupt character
 * typed next ends its wait for input with SIGINT.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "tap.h"

static volatile sig_atomic_t interrupted;

static void on_sigint(int sig)
{
    (void)sig;
    interrupted = 1;
}

int main(void)
{
    tap_plan(6);
    tap_timeout(30);
    pid_t sid = setsid();
    int fd = open("/dev/console", O_RDWR);
    if (!tap_syscall_ok(fd, "open /dev/console"))
        return tap_done();
    int set = ioctl(fd, TIOCSCTTY, 0);
    if (!tap_ok(sid == getpid() && set == 0 && tcgetpgrp(fd) == getpgrp(),
                "the console is init's controlling terminal"))
        tap_diag("setsid %d, TIOCSCTTY %d (errno %d), foreground group %d, own group %d", (int)sid, set, errno,
                 (int)tcgetpgrp(fd), (int)getpgrp());

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_sigint;
    sigaction(SIGINT, &sa, 0);

    static const char ready_line[] = "# console_input: type a line\n";
    (void)!write(fd, ready_line, strlen(ready_line));
    char line[128];
    ssize_t n = read(fd, line, sizeof line - 1);
    if (n < 0)
        n = 0;
    line[n] = 0;
    if (!tap_ok(strcmp(line, "hello world\n") == 0, "the line read has the erase applied"))
        tap_diag("read %ld bytes: \"%s\"", (long)n, line);

    // SIGINT stays blocked until the wait, so that the interrupt character
    // typed as soon as the prompt shows cannot come before it.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigprocmask(SIG_BLOCK, &block, &old);
    static const char intr_line[] = "# console_input: type the interrupt character\n";
    (void)!write(fd, intr_line, strlen(intr_line));
    struct pollfd pfd = {.fd = fd, .events = POLLIN};
    errno = 0;
    int got = ppoll(&pfd, 1, 0, &old);
    int err = errno;
    sigprocmask(SIG_SETMASK, &old, 0);
    (void)!write(fd, "\n", 1);  // the echoed "^C" ends its own line
    tap_ok(interrupted, "SIGINT from the interrupt character");
    if (!tap_ok(got < 0 && err == EINTR, "the wait for input ends with EINTR"))
        tap_diag("ppoll returned %d, errno %d", got, err);
    tap_ok(1, "done");
    close(fd);
    return tap_done();
}
