/*
 * Terminals on pseudo-terminal pairs from openpty: canonical and raw input,
 * echo, output processing, the interrupt character signalling the
 * foreground process group, job control (SIGTTOU for a background writer
 * with TOSTOP, SIGTTIN for a background reader) and the hang-up that
 * closing the master sends the session.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "conf.h"

static int readable(int fd, int ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1 && (p.revents & POLLIN);
}

/* Reads what arrives within ms milliseconds of quiet into buf (terminated). */
static ssize_t drain(int fd, char *buf, size_t size, int ms)
{
    size_t got = 0;
    while (got + 1 < size && readable(fd, ms)) {
        ssize_t n = read(fd, buf + got, size - 1 - got);
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    buf[got] = 0;
    return (ssize_t)got;
}

static void check_line_discipline(void)
{
    int m, s;
    char name[64];
    int r = openpty(&m, &s, name, NULL, NULL);
    if (!tap_ok(r == 0, "openpty gives a master and a slave")) {
        tap_diag("openpty: errno %d (%s)", errno, strerror(errno));
        return;
    }
    const char *tn = ttyname(s);
    tap_ok(isatty(s) && tn && strcmp(tn, name) == 0 && strncmp(name, "/dev/pts/", 9) == 0,
           "the slave is a terminal named under /dev/pts");

    char buf[256];
    write(m, "ab", 2);
    tap_ok(!readable(s, 50), "canonical mode: a partial line is not readable");
    write(m, "c\x7f" "d\n", 4);
    ssize_t n = read(s, buf, sizeof buf);
    tap_ok(n == 4 && memcmp(buf, "abd\n", 4) == 0, "canonical mode: the line arrives whole, edited by the erase");
    n = drain(m, buf, sizeof buf, 50);
    if (!tap_ok(n > 0 && strstr(buf, "ab") == buf && strstr(buf, "d\r\n") != NULL, "echo: typed input comes back"))
        tap_diag("echoed \"%s\"", buf);

    struct termios t;
    tcgetattr(s, &t);
    t.c_lflag &= ~(tcflag_t)ECHO;
    tcsetattr(s, TCSANOW, &t);
    write(m, "q\n", 2);
    n = read(s, buf, sizeof buf);
    tap_ok(n == 2 && !readable(m, 50), "with ECHO off nothing comes back");

    write(s, "out\n", 4);
    n = drain(m, buf, sizeof buf, 50);
    tap_ok(n == 5 && strcmp(buf, "out\r\n") == 0, "output processing turns a newline into CR LF");

    cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(s, TCSANOW, &t);
    write(m, "x\x03", 2);
    n = drain(s, buf, sizeof buf, 50);
    tap_ok(n == 2 && buf[0] == 'x' && buf[1] == 3, "raw mode: bytes arrive at once, the interrupt character as data");
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 1;
    tcsetattr(s, TCSANOW, &t);
    n = read(s, buf, sizeof buf);
    tap_ok(n == 0, "raw mode with VMIN 0 and VTIME 1: a read with nothing typed returns 0");

    struct winsize ws = {24, 80, 0, 0}, got = {0, 0, 0, 0};
    ioctl(m, TIOCSWINSZ, &ws);
    ioctl(s, TIOCGWINSZ, &got);
    tap_ok(got.ws_row == 24 && got.ws_col == 80, "a window size set on the master is read on the slave");
    tap_syscall_fails(ioctl(s, TCSETS + 0x1000, &t), ENOTTY, "an unknown terminal request: ENOTTY");
    close(s);
    close(m);
}

/* A session on the slave named: its leader gets it as controlling terminal. */
static int take_terminal(const char *name)
{
    setsid();
    int fd = open(name, O_RDWR);
    return fd;
}

static void check_interrupt(void)
{
    int m, s;
    char name[64];
    openpty(&m, &s, name, NULL, NULL);
    int ready[2];
    pipe(ready);
    pid_t pid = fork();
    if (pid == 0) {
        close(m);
        int fd = take_terminal(name);
        if (fd < 0 || tcgetpgrp(fd) != getpid())
            _exit(1);
        write(ready[1], "r", 1);
        for (;;)
            pause();
    }
    close(s);
    char c;
    read(ready[0], &c, 1);
    write(m, "\x03", 1);
    int st = 0;
    conf_wait(pid, &st, 0);
    if (!tap_ok(WIFSIGNALED(st) && WTERMSIG(st) == SIGINT,
                "the interrupt character sends SIGINT to the foreground process group"))
        tap_diag("status %#x", (unsigned)st);
    close(m);
    close(ready[0]);
    close(ready[1]);
}

static int job_control(void *arg)
{
    const char *name = arg;
    int fd = take_terminal(name);
    if (fd < 0)
        return 10;
    struct termios t;
    tcgetattr(fd, &t);
    t.c_lflag |= TOSTOP;
    tcsetattr(fd, TCSANOW, &t);
    /* A background job writes, then another reads. */
    int result = 0;
    for (int k = 0; k < 2; ++k) {
        pid_t bg = fork();
        if (bg == 0) {
            setpgid(0, 0);
            char c;
            if (k == 0)
                write(fd, "bg\n", 3);
            else
                read(fd, &c, 1);
            _exit(0);
        }
        setpgid(bg, bg);
        int st = 0;
        conf_wait(bg, &st, WUNTRACED);
        int want = k == 0 ? SIGTTOU : SIGTTIN;
        if (!WIFSTOPPED(st) || WSTOPSIG(st) != want)
            result |= 1 << k;
        /* Brought to the foreground, it goes on. */
        signal(SIGTTOU, SIG_IGN);
        tcsetpgrp(fd, bg);
        kill(bg, SIGCONT);
        if (k == 1)
            write(fd, "", 0);
        st = 0;
        if (k == 0) {
            conf_wait(bg, &st, 0);
            if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
                result |= 4;
        } else {
            kill(bg, SIGKILL);
            conf_wait(bg, &st, 0);
        }
        tcsetpgrp(fd, getpid());
        signal(SIGTTOU, SIG_DFL);
    }
    return result;
}

static void check_job_control(void)
{
    int m, s;
    char name[64];
    openpty(&m, &s, name, NULL, NULL);
    close(s);
    tap_child("job control: a background write with TOSTOP stops on SIGTTOU, a background read on SIGTTIN",
              job_control, name, TAP_CHILD_EXITS, 0);
    close(m);
}

static volatile sig_atomic_t hung_up;

static void on_hup(int sig)
{
    (void)sig;
    hung_up = 1;
}

static void check_hangup(void)
{
    int m, s;
    char name[64];
    openpty(&m, &s, name, NULL, NULL);
    int ready[2];
    pipe(ready);
    pid_t pid = fork();
    if (pid == 0) {
        close(m);
        signal(SIGHUP, on_hup);
        int fd = take_terminal(name);
        close(s);
        write(ready[1], "r", 1);
        char c;
        ssize_t n;
        do
            n = read(fd, &c, 1);
        while (n == -1 && errno == EINTR && !hung_up);
        for (int i = 0; i < 100 && !hung_up; ++i)
            conf_sleep_ms(5);
        /* After the hang-up a read is end of file and a write fails. */
        int eof = read(fd, &c, 1) == 0;
        int eio = write(fd, "x", 1) == -1 && errno == EIO;
        _exit((hung_up ? 0 : 1) | (eof ? 0 : 2) | (eio ? 0 : 4));
    }
    close(s);
    char c;
    read(ready[0], &c, 1);
    conf_sleep_ms(20);
    close(m);
    int st = 0;
    conf_wait(pid, &st, 0);
    if (!tap_ok(WIFEXITED(st) && WEXITSTATUS(st) == 0,
                "closing the master hangs up: SIGHUP to the session, then end of file and EIO"))
        tap_diag("status %#x", (unsigned)st);
    close(ready[0]);
    close(ready[1]);
}

int main(void)
{
    tap_plan(14);
    tap_timeout(40);
    mkdir("/dev/pts", 0755);
    mount("devpts", "/dev/pts", "devpts", 0, "ptmxmode=0666,mode=0620");
    struct stat st;
    if (stat("/dev/ptmx", &st) != 0)
        mknod("/dev/ptmx", S_IFCHR | 0666, makedev(5, 2));
    check_line_discipline();
    check_interrupt();
    check_job_control();
    check_hangup();
    return tap_done();
}
