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

/* Takes nothing from fd. A hang-up or error without POLLIN counts as not readable, as does a poll
   that times out or fails. */
static int readable(int fd, int ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1 && (p.revents & POLLIN);
}

/* Reads what arrives into buf (terminated): waits up to a second for the
 * first bytes (input reaches the line discipline from a worker), then until
 * ms milliseconds pass with nothing more. */
static ssize_t drain(int fd, char *buf, size_t size, int ms)
{
    size_t got = 0;
    /* One byte is kept back for the terminator, so a buffer of 256 takes at most 255 and size must
       be at least 1. */
    while (got + 1 < size && readable(fd, got ? ms : 1000)) {
        ssize_t n = read(fd, buf + got, size - 1 - got);
        /* An error ends the reading like end of file: what came before it is returned, and the
           result is never negative. */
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
    /* No settings are passed, so the pair starts with the defaults; the checks up to the first
       tcsetattr rely on canonical mode, echo and output processing being on. */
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
    /* The literal is split because \x7fd would be read as one escape. The DEL erases the c, so
       "ab", "c", DEL, "d" and the newline leave the 4 bytes "abd\n". */
    write(m, "c\x7f" "d\n", 4);
    ssize_t n = read(s, buf, sizeof buf);
    tap_ok(n == 4 && memcmp(buf, "abd\n", 4) == 0, "canonical mode: the line arrives whole, edited by the erase");
    /* What is echoed for the erase stands in the middle, so only the start and the end are
       compared. The echo must also be emptied here, or the ECHO check below would find it on the
       master. */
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

    /* This turns off line editing, signal characters and output processing together, which is why
       the \x03 written below arrives as a byte and raises no SIGINT. */
    cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(s, TCSANOW, &t);
    write(m, "x\x03", 2);
    n = drain(s, buf, sizeof buf, 50);
    tap_ok(n == 2 && buf[0] == 'x' && buf[1] == 3, "raw mode: bytes arrive at once, the interrupt character as data");
    t.c_cc[VMIN] = 0;
    /* VTIME counts tenths of a second: with VMIN 0 the read gives up after 100 ms and returns 0. */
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
    /* setsid fails for a process group leader, so this is meant for a freshly forked child. The
       open has no O_NOCTTY, so a session leader without a terminal gets this one as its
       controlling terminal. */
    setsid();
    int fd = open(name, O_RDWR);
    return fd;
}

/* A pair, and a pipe on which a child says when it is ready. */
static void pair_and_pipe(int *m, int *s, char *name, int ready[2])
{
    openpty(m, s, name, NULL, NULL);
    pipe(ready);
}

static void check_interrupt(void)
{
    int m, s, ready[2];
    char name[64];
    pair_and_pipe(&m, &s, name, ready);
    pid_t pid = fork();
    if (pid == 0) {
        close(m);
        int fd = take_terminal(name);
        /* Taking the terminal also puts the leader's group in the foreground. This is checked
           before the parent is told to go on, as the SIGINT goes to that group. */
        if (fd < 0 || tcgetpgrp(fd) != getpid())
            _exit(1);
        write(ready[1], "r", 1);
        for (;;)
            pause();
    }
    close(s);
    char c;
    /* Without this wait the interrupt character could arrive before the terminal has a foreground
       group, and the child would then pause for ever. */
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

/* Returns 0 when all went well, 10 if the terminal could not be opened, else a sum: 1 if the
   writer did not stop on SIGTTOU, 2 if the reader did not stop on SIGTTIN, 4 if the resumed writer
   did not exit with 0. */
static int job_control(void *arg)
{
    const char *name = arg;
    int fd = take_terminal(name);
    if (fd < 0)
        return 10;
    struct termios t;
    tcgetattr(fd, &t);
    /* Without TOSTOP a background write simply goes through and the first job would never stop. */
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
        /* Done here and in the child, whichever runs first, so that the group exists both before
           the child touches the terminal and before tcsetpgrp names it. */
        setpgid(bg, bg);
        int st = 0;
        /* WUNTRACED makes the wait return for a stopped child too, not only for one that has
           ended. */
        conf_wait(bg, &st, WUNTRACED);
        int want = k == 0 ? SIGTTOU : SIGTTIN;
        if (!WIFSTOPPED(st) || WSTOPSIG(st) != want)
            result |= 1 << k;
        /* Brought to the foreground, it goes on. */
        signal(SIGTTOU, SIG_IGN);
        /* The group is moved to the foreground before SIGCONT; a job resumed in the background
           would try again and stop again. */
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
            /* Now in the foreground, the reader would wait for input that nobody types, so it is
               killed and then reaped. */
            kill(bg, SIGKILL);
            conf_wait(bg, &st, 0);
        }
        /* The caller is itself in the background at this point, and tcsetpgrp would stop it with
           SIGTTOU were the signal not ignored. The default comes back only afterwards, as the next
           fork would inherit the ignored state. */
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
    /* The child opens the slave again by name. The master stays open until the child is done,
       since closing it would hang up the terminal. */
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
    int m, s, ready[2];
    char name[64];
    pair_and_pipe(&m, &s, name, ready);
    pid_t pid = fork();
    if (pid == 0) {
        /* The hang-up comes when the last copy of the master closes, so the child must not keep
           one. */
        close(m);
        /* Installed before the terminal is taken, as the default action of SIGHUP would end the
           child before it could check anything. */
        signal(SIGHUP, on_hup);
        int fd = take_terminal(name);
        close(s);
        write(ready[1], "r", 1);
        char c;
        ssize_t n;
        do
            n = read(fd, &c, 1);
        while (n == -1 && errno == EINTR && !hung_up);
        /* The read may return before the handler has run, so the flag gets up to 400 times 5 ms,
           two seconds, to appear. */
        for (int i = 0; i < 400 && !hung_up; ++i)
            conf_sleep_ms(5);
        /* After the hang-up a read is end of file and a write fails. */
        int eof = read(fd, &c, 1) == 0;
        int eio = write(fd, "x", 1) == -1 && errno == EIO;
        /* Each missing effect has its own bit: 6 means that SIGHUP came but neither end of file
           nor EIO did, which the parent prints as the wait status 0x600. */
        _exit((hung_up ? 0 : 1) | (eof ? 0 : 2) | (eio ? 0 : 4));
    }
    close(s);
    char c;
    read(ready[0], &c, 1);
    /* Gives the child time to block in its read, so that the hang-up meets a waiting reader. */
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

static void check_more_line_discipline(void)
{
    int m, s;
    char name[64], buf[128];
    openpty(&m, &s, name, NULL, NULL);
    struct termios t;
    tcgetattr(s, &t);
    /* With echo off the master sees only what is written to the slave, so the IXON and packet
       checks below need not sort out echoes. */
    t.c_lflag &= ~(tcflag_t)ECHO;
    tcsetattr(s, TCSANOW, &t);
    /* End of file: ^D on an empty line reads 0, after text ends the line. */
    write(m, "\x04", 1);
    ssize_t a = read(s, buf, sizeof buf);
    write(m, "ab\x04", 3);
    ssize_t b = read(s, buf, sizeof buf);
    tap_ok(a == 0 && b == 2 && memcmp(buf, "ab", 2) == 0, "VEOF: end of file on an empty line, else the line without it");
    write(m, "junk\x15ok\n", 8);
    a = read(s, buf, sizeof buf);
    tap_ok(a == 3 && memcmp(buf, "ok\n", 3) == 0, "VKILL erases the whole line typed so far");
    /* The erase takes "two" but leaves the space before it: "one " and "three\n" make 10 bytes. */
    write(m, "one two\x17three\n", 14);
    a = read(s, buf, sizeof buf);
    tap_ok(a == 10 && memcmp(buf, "one three\n", 10) == 0, "VWERASE erases the last word");
    t.c_iflag |= ICRNL;
    tcsetattr(s, TCSANOW, &t);
    write(m, "cr\r", 3);
    a = read(s, buf, sizeof buf);
    tap_ok(a == 3 && memcmp(buf, "cr\n", 3) == 0, "ICRNL turns a typed CR into NL");

    /* Output stopped by ^S waits until ^Q. */
    t.c_iflag |= IXON;
    tcsetattr(s, TCSANOW, &t);
    write(m, "\x13", 1);
    conf_sleep_ms(20);
    /* A writer blocks while output is stopped; its write completes after. */
    pid_t writer = fork();
    if (writer == 0)
        _exit(write(s, "held", 4) == 4 ? 0 : 1);
    int held = !readable(m, 50);
    write(m, "\x11", 1);
    a = drain(m, buf, sizeof buf, 50);
    int st = 0;
    /* Waited for only after the ^Q; before it the writer may still be blocked and the wait would
       not end. */
    conf_wait(writer, &st, 0);
    if (!tap_ok(held && a == 4 && memcmp(buf, "held", 4) == 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0,
                "IXON: output stops at VSTOP and resumes at VSTART"))
        tap_diag("held %d, read %ld \"%s\", writer status %#x", held, (long)a, buf, (unsigned)st);

    /* The slave is not this process's controlling terminal. */
    tap_syscall_fails(tcgetsid(s), ENOTTY, "tcgetsid of a terminal that controls no session of ours: ENOTTY");
    tap_syscall_fails(tcsetpgrp(s, getpgrp()), ENOTTY, "tcsetpgrp on a terminal we do not control: ENOTTY");
    tap_syscall_fails(tcgetattr(0x7ff, &t), EBADF, "tcgetattr of a closed descriptor: EBADF");
    int p[2];
    pipe(p);
    tap_syscall_fails(tcgetattr(p[0], &t), ENOTTY, "tcgetattr of a pipe: ENOTTY");
    close(p[0]);
    close(p[1]);
    speed_t sp = cfgetospeed(&t);
    tcgetattr(s, &t);
    cfsetospeed(&t, B9600);
    cfsetispeed(&t, B9600);
    tcsetattr(s, TCSANOW, &t);
    /* Read into a second structure, so the speed compared is the one the terminal kept and not the
       value just set in t. */
    struct termios back;
    tcgetattr(s, &back);
    tap_ok(cfgetospeed(&back) == B9600, "a speed set on the slave reads back");
    (void)sp;
    /* Packet mode on the master reports flushes. */
    int on = 1;
    /* From here on each read of the master begins with a status byte, so "pk" comes back as 3
       bytes, and a flush as the status byte alone. */
    ioctl(m, TIOCPKT, &on);
    write(s, "pk", 2);
    a = read(m, buf, sizeof buf);
    tap_ok(a == 3 && buf[0] == TIOCPKT_DATA && memcmp(buf + 1, "pk", 2) == 0,
           "TIOCPKT: data comes after a zero status byte");
    tcflush(s, TCIFLUSH);
    a = read(m, buf, sizeof buf);
    tap_ok(a == 1 && (buf[0] & TIOCPKT_FLUSHREAD), "TIOCPKT: a flush of the slave's input is reported");
    close(s);
    close(m);
    int ptmx = posix_openpt(O_RDWR | O_NOCTTY);
    char *sn = ptsname(ptmx);
    /* The -2 marks a failed ptsname, so that it is not mistaken for the -1 of the refused open. */
    int locked = sn ? open(sn, O_RDWR | O_NOCTTY) : -2;
    int err = errno;
    tap_ok(locked == -1 && err == EIO, "a slave opened before unlockpt: EIO");
    close(ptmx);
}

int main(void)
{
    /* 11 line discipline checks, one each for interrupt, job control and hang-up, and 13 more on
       the line discipline make 27. */
    tap_plan(27);
    tap_timeout(40);
    /* The file system must be mounted before the first openpty, which takes its slaves from
       /dev/pts. The results are not looked at: a directory that already exists is no obstacle, and
       without a working mount the openpty check fails. */
    mkdir("/dev/pts", 0755);
    mount("devpts", "/dev/pts", "devpts", 0, "ptmxmode=0666,mode=0620");
    struct stat st;
    if (stat("/dev/ptmx", &st) != 0)
        mknod("/dev/ptmx", S_IFCHR | 0666, makedev(5, 2));
    check_line_discipline();
    check_interrupt();
    check_job_control();
    check_hangup();
    check_more_line_discipline();
    return tap_done();
}
