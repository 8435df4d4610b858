/*
 * Pipes and readiness: PIPE_BUF atomicity with several writers, EPIPE and
 * SIGPIPE, non-blocking EAGAIN, poll, select and epoll (level and edge
 * triggered, one-shot), eventfd, timerfd, signalfd, and splice between a
 * pipe and a file.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <sys/eventfd.h>
#include <sys/select.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "conf.h"

/* Byte 0 of a message carries its number, so MESSAGES can't go above 256: a 257th message would
   carry 0 again where the reader expects 256, and count as out of order. */
enum { WRITERS = 4, MESSAGES = 64 };

/* Each writer sends whole PIPE_BUF blocks, byte 0 holding the message number and the rest its own
   letter. The parent cuts the stream back into blocks of that size, so an interleaved write shows
   up as a block with mixed letters. */
static void check_atomic_writes(void)
{
    int p[2];
    pipe(p);
    pid_t kids[WRITERS];
    for (int w = 0; w < WRITERS; ++w) {
        kids[w] = fork();
        if (kids[w] == 0) {
            /* A writer that kept the read end open would count as a reader itself, and would block
               on a full pipe instead of getting SIGPIPE if the parent died. */
            close(p[0]);
            static unsigned char msg[PIPE_BUF];
            for (int m = 0; m < MESSAGES; ++m) {
                memset(msg, 'A' + w, sizeof msg);
                msg[0] = (unsigned char)m;
                if (write(p[1], msg, sizeof msg) != (ssize_t)sizeof msg)
                    _exit(1);
            }
            _exit(0);
        }
    }
    /* The parent's own write end has to go before the loop below: while it is open, read never
       returns 0 and the loop would hang once the writers are done. */
    close(p[1]);
    static unsigned char buf[PIPE_BUF];
    int next[WRITERS] = {0}, torn = 0, order = 0, total = 0;
    size_t have = 0;
    ssize_t n;
    /* A read may return less than a block, so `have` gathers the pieces until the buffer holds
       exactly one message. */
    while ((n = read(p[0], buf + have, sizeof buf - have)) > 0) {
        have += (size_t)n;
        if (have < sizeof buf)
            continue;
        have = 0;
        ++total;
        /* Byte 1 is the first one with the writer's letter: 'C' gives writer 2. A letter outside
           the range must be skipped, since w indexes next[]. */
        int w = buf[1] - 'A';
        if (w < 0 || w >= WRITERS) {
            ++torn;
            continue;
        }
        /* This adds one for each differing byte, so a single mixed block can raise torn by
           thousands. */
        for (size_t i = 1; i < sizeof buf; ++i)
            torn += buf[i] != buf[1];
        order += buf[0] != next[w];
        /* Expecting the number after the one just seen counts a gap once: 5 followed by 7 adds one
           to order, and 8 is expected next. */
        next[w] = buf[0] + 1;
    }
    close(p[0]);
    int ok = 1;
    /* The children are reaped only after the pipe is drained. The 4 * 64 messages are far more
       than the pipe holds, so waiting first would leave the writers blocked and the parent stuck. */
    for (int w = 0; w < WRITERS; ++w) {
        int st;
        conf_wait(kids[w], &st, 0);
        ok = ok && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    }
    /* `have` must be 0 as well, or the stream ended inside a message. */
    if (!tap_ok(ok && torn == 0 && order == 0 && total == WRITERS * MESSAGES && have == 0,
                "writes of PIPE_BUF bytes from %d writers arrive whole and in each writer's order", WRITERS))
        tap_diag("torn %d, out of order %d, messages %d, left %zu", torn, order, total, have);
}

/* Runs in a child because the default action of SIGPIPE ends the process. The return is reached
   only if the write did not kill it, and then the case fails. */
static int write_to_closed_pipe(void *arg)
{
    (void)arg;
    int p[2];
    pipe(p);
    close(p[0]);
    write(p[1], "x", 1);
    return 0;
}

static void check_broken_pipe(void)
{
    tap_child("a write with no reader raises SIGPIPE", write_to_closed_pipe, NULL, TAP_CHILD_KILLED, SIGPIPE);
    /* The disposition holds for the whole process, so it is set back to the default at the end for
       the checks that follow. */
    signal(SIGPIPE, SIG_IGN);
    int p[2];
    pipe(p);
    close(p[0]);
    tap_syscall_fails(write(p[1], "x", 1), EPIPE, "with SIGPIPE ignored the write fails with EPIPE");
    close(p[1]);
    signal(SIGPIPE, SIG_DFL);
}

static void check_nonblocking(void)
{
    int p[2];
    pipe2(p, O_NONBLOCK);
    char c;
    tap_syscall_fails(read(p[0], &c, 1), EAGAIN, "a read of an empty non-blocking pipe: EAGAIN");
    CONF_EQ(fcntl(p[1], F_GETPIPE_SZ), 65536, "a pipe holds 64 KiB");
    static char block[4096];
    long total = 0;
    ssize_t n;
    while ((n = write(p[1], block, sizeof block)) > 0)
        total += n;
    /* errno is kept at once, before a later call can change it. */
    int err = errno;
    tap_ok(n == -1 && err == EAGAIN && total == 65536, "writes fill it to 64 KiB, then EAGAIN");
    /* A PIPE_BUF write into a pipe with fewer free bytes is not split. */
    read(p[0], block, 100);
    /* Only 100 bytes were taken from a full pipe, so 200 can't fit. Writing the part that does fit
       would break the rule that a write of up to PIPE_BUF bytes is all or nothing. */
    tap_syscall_fails(write(p[1], block, 200), EAGAIN, "a small write that does not fit whole: EAGAIN");
    /* With the write end closed first, the drained pipe gives 0 and not EAGAIN, which is what the
       check after the loop relies on. */
    close(p[1]);
    while (read(p[0], block, sizeof block) > 0)
        ;
    CONF_EQ(read(p[0], &c, 1), 0, "an empty pipe with no writer reads end of file");
    close(p[0]);
    /* p[0] still holds the number just closed. Nothing may open a descriptor in between, or the
       number would be valid again. */
    tap_syscall_fails(lseek(p[0], 0, SEEK_SET), EBADF, "a closed descriptor: EBADF");
    pipe(p);
    tap_syscall_fails(lseek(p[0], 0, SEEK_SET), ESPIPE, "lseek on a pipe: ESPIPE");
    tap_syscall_fails(write(p[0], "x", 1), EBADF, "a write to the read end: EBADF");
    /* 5000 bytes need two pages of 4096, hence 8192. A request for three pages would give four. */
    CONF_EQ(fcntl(p[0], F_SETPIPE_SZ, 5000), 8192, "F_SETPIPE_SZ rounds up to a power-of-two page count");
    close(p[0]);
    close(p[1]);
}

static void check_poll_select(void)
{
    int p[2];
    pipe(p);
    struct pollfd f[2] = {{p[0], POLLIN, 0}, {p[1], POLLOUT, 0}};
    int r = poll(f, 2, 0);
    tap_ok(r == 1 && f[0].revents == 0 && f[1].revents == POLLOUT, "poll: an empty pipe is writable, not readable");
    write(p[1], "x", 1);
    r = poll(f, 1, 0);
    tap_ok(r == 1 && f[0].revents == POLLIN, "poll: written data makes the read end readable");
    close(p[1]);
    /* The byte written above is still unread, so POLLIN stays set beside POLLHUP. */
    r = poll(f, 1, 0);
    tap_ok(r == 1 && f[0].revents == (POLLIN | POLLHUP), "poll: the writer's close adds POLLHUP");
    close(p[0]);
    pipe(p);
    close(p[0]);
    f[0] = (struct pollfd){p[1], POLLOUT, 0};
    r = poll(f, 1, 0);
    /* Only the POLLERR bit is tested, because POLLOUT may be reported along with it. */
    tap_ok(r == 1 && (f[0].revents & POLLERR), "poll: the reader's close gives POLLERR on the write end");
    close(p[1]);
    f[0] = (struct pollfd){p[1], POLLIN, 0};
    r = poll(f, 1, 0);
    tap_ok(r == 1 && f[0].revents == POLLNVAL, "poll: a closed descriptor is POLLNVAL");
    pipe(p);
    f[0] = (struct pollfd){p[0], POLLIN, 0};
    CONF_EQ(poll(f, 1, 30), 0, "poll with nothing ready returns 0 after its time-out");
    /* revents starts as 7, so the 0 found afterwards must have been written by poll. */
    f[1] = (struct pollfd){-1, POLLIN, 7};
    r = poll(f, 2, 0);
    tap_ok(r == 0 && f[1].revents == 0, "poll ignores a negative descriptor and clears its events");

    fd_set rd, wr;
    /* select overwrites its sets with the result and may change the time as well, so both are
       filled in anew before a call that depends on them. */
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    FD_SET(p[0], &rd);
    FD_SET(p[1], &wr);
    struct timeval tv = {0, 0};
    /* The first argument is one more than the highest descriptor in either set. The result counts
       set bits over all sets, here just the write end. */
    r = select(p[1] + 1, &rd, &wr, NULL, &tv);
    tap_ok(r == 1 && !FD_ISSET(p[0], &rd) && FD_ISSET(p[1], &wr), "select: writable but not readable");
    write(p[1], "y", 1);
    FD_ZERO(&rd);
    FD_SET(p[0], &rd);
    tv = (struct timeval){1, 0};
    r = select(p[0] + 1, &rd, NULL, NULL, &tv);
    tap_ok(r == 1 && FD_ISSET(p[0], &rd), "select: readable once written");
    /* dup followed by close yields a number that is small enough for the set and known to be
       closed. */
    int closed = dup(p[0]);
    close(closed);
    FD_ZERO(&rd);
    FD_SET(closed, &rd);
    tv = (struct timeval){0, 0};
    tap_syscall_fails(select(closed + 1, &rd, NULL, NULL, &tv), EBADF, "select on a closed descriptor: EBADF");
    tv = (struct timeval){0, -1};
    tap_syscall_fails(select(1, NULL, NULL, NULL, &tv), EINVAL, "select with a negative time: EINVAL");
    tap_syscall_fails(select(-1, NULL, NULL, NULL, NULL), EINVAL, "select with a negative count: EINVAL");
    close(p[0]);
    close(p[1]);
}

static void check_epoll(void)
{
    int ep = epoll_create1(EPOLL_CLOEXEC);
    int p[2];
    pipe(p);
    struct epoll_event ev = {.events = EPOLLIN, .data.u32 = 11}, out[4];
    tap_syscall_ok(epoll_ctl(ep, EPOLL_CTL_ADD, p[0], &ev), "epoll_ctl ADD");
    tap_syscall_fails(epoll_ctl(ep, EPOLL_CTL_ADD, p[0], &ev), EEXIST, "a second ADD: EEXIST");
    tap_syscall_fails(epoll_ctl(ep, EPOLL_CTL_MOD, p[1], &ev), ENOENT, "MOD of a descriptor not added: ENOENT");
    tap_syscall_fails(epoll_ctl(ep, EPOLL_CTL_ADD, ep, &ev), EINVAL, "an epoll instance in itself: EINVAL");
    /* A directory has no poll support, which epoll answers with EPERM, whereas poll and select
       would treat such a file as ready. */
    int file = open("/tmp", O_RDONLY | O_DIRECTORY);
    tap_syscall_fails(epoll_ctl(ep, EPOLL_CTL_ADD, file, &ev), EPERM, "a descriptor that cannot be polled: EPERM");
    close(file);
    CONF_EQ(epoll_wait(ep, out, 4, 0), 0, "nothing ready: epoll_wait returns 0");
    write(p[1], "ab", 2);
    /* Nothing is read between the two waits, so the second report comes from the data still being
       there. */
    int a = epoll_wait(ep, out, 4, 0), b = epoll_wait(ep, out, 4, 0);
    tap_ok(a == 1 && b == 1 && out[0].events == EPOLLIN && out[0].data.u32 == 11,
           "level-triggered: ready data is reported on every wait");
    char c[2];
    /* The pipe is emptied before the switch to edge triggering. Bytes left over would make the MOD
       itself produce a report, and the counts below would no longer match the writes. */
    read(p[0], c, 2);
    ev.events = EPOLLIN | EPOLLET;
    epoll_ctl(ep, EPOLL_CTL_MOD, p[0], &ev);
    write(p[1], "a", 1);
    a = epoll_wait(ep, out, 4, 0);
    /* The byte is still unread, yet nothing new has arrived since the last report, so this wait
       must find nothing. */
    b = epoll_wait(ep, out, 4, 0);
    write(p[1], "b", 1);
    int c2 = epoll_wait(ep, out, 4, 0);
    tap_ok(a == 1 && b == 0 && c2 == 1, "edge-triggered: reported once per new arrival");
    read(p[0], c, 2);
    ev.events = EPOLLIN | EPOLLONESHOT;
    epoll_ctl(ep, EPOLL_CTL_MOD, p[0], &ev);
    write(p[1], "a", 1);
    a = epoll_wait(ep, out, 4, 0);
    /* This byte arrives while the entry is disabled. It is not lost: the MOD below looks at the
       present state and reports it. */
    write(p[1], "b", 1);
    b = epoll_wait(ep, out, 4, 0);
    epoll_ctl(ep, EPOLL_CTL_MOD, p[0], &ev);
    c2 = epoll_wait(ep, out, 4, 0);
    tap_ok(a == 1 && b == 0 && c2 == 1, "one-shot: disabled after one report until MOD re-arms it");
    close(p[1]);
    ev.events = EPOLLIN;
    /* The last one-shot report disabled the entry again, so it needs another MOD before it can
       report anything. Reading the two bytes then leaves the hang-up as the only event, and
       EPOLLHUP comes without being asked for. */
    epoll_ctl(ep, EPOLL_CTL_MOD, p[0], &ev);
    read(p[0], c, 2);
    a = epoll_wait(ep, out, 4, 0);
    tap_ok(a == 1 && (out[0].events & EPOLLHUP), "the writer's close is EPOLLHUP");
    tap_syscall_ok(epoll_ctl(ep, EPOLL_CTL_DEL, p[0], NULL), "epoll_ctl DEL");
    tap_syscall_fails(epoll_wait(ep, out, 0, 0), EINVAL, "epoll_wait for no events: EINVAL");
    close(p[0]);
    close(ep);
}

static void check_eventfd(void)
{
    /* The counter starts at 3 and the write adds 4, so the read gives 7 and sets it back to 0. */
    int fd = eventfd(3, EFD_NONBLOCK);
    uint64_t v = 4, got = 0;
    write(fd, &v, sizeof v);
    tap_ok(read(fd, &got, sizeof got) == 8 && got == 7, "eventfd: a read returns the sum and resets it");
    tap_syscall_fails(read(fd, &got, sizeof got), EAGAIN, "eventfd: a read at zero: EAGAIN");
    tap_syscall_fails(read(fd, &got, 4), EINVAL, "eventfd: a read of fewer than 8 bytes: EINVAL");
    v = UINT64_MAX;
    tap_syscall_fails(write(fd, &v, sizeof v), EINVAL, "eventfd: writing 2^64-1: EINVAL");
    /* 2^64-2 is the largest value the counter can hold. It fits because the counter is 0 here, and
       after it even adding 1 must fail. */
    v = UINT64_MAX - 1;
    write(fd, &v, sizeof v);
    v = 1;
    tap_syscall_fails(write(fd, &v, sizeof v), EAGAIN, "eventfd: a write past the maximum: EAGAIN");
    close(fd);
    /* In semaphore mode a read takes 1 however high the counter is: from 2, two reads give 1 each
       and the third finds 0. */
    fd = eventfd(2, EFD_SEMAPHORE | EFD_NONBLOCK);
    uint64_t g1 = 0, g2 = 0;
    read(fd, &g1, 8);
    read(fd, &g2, 8);
    tap_ok(g1 == 1 && g2 == 1 && read(fd, &got, 8) == -1 && errno == EAGAIN, "eventfd semaphore: reads count down by 1");
    close(fd);
}

static void check_timerfd(void)
{
    int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
    uint64_t n = 0;
    /* The first pair is the interval and the second the time to the first expiry. A zero interval
       makes the timer one-shot. */
    struct itimerspec its = {{0, 0}, {5, 0}};
    timerfd_settime(fd, 0, &its, NULL);
    tap_syscall_fails(read(fd, &n, 8), EAGAIN, "timerfd before its expiry: EAGAIN");
    struct itimerspec cur;
    timerfd_gettime(fd, &cur);
    /* Some time has passed since the 5 s were set, so the whole seconds are at most 4, while a
       zero time would mean a disarmed timer. */
    tap_ok(cur.it_value.tv_sec <= 4 && (cur.it_value.tv_sec > 0 || cur.it_value.tv_nsec > 0) &&
               cur.it_interval.tv_sec == 0 && cur.it_interval.tv_nsec == 0,
           "timerfd_gettime shows the time left");
    its = (struct itimerspec){{0, 0}, {0, 50 * 1000 * 1000}};
    timerfd_settime(fd, 0, &its, NULL);
    struct pollfd pf = {fd, POLLIN, 0};
    int r = poll(&pf, 1, 2000);
    tap_ok(r == 1 && read(fd, &n, 8) == 8 && n == 1, "a one-shot timerfd expires once");
    its = (struct itimerspec){{0, 10 * 1000 * 1000}, {0, 10 * 1000 * 1000}};
    struct timespec t0, t1;
    /* t0 is taken before the timer is armed and t1 after the read, so the periods between them
       can't be fewer than the real expirations. */
    clock_gettime(CLOCK_MONOTONIC, &t0);
    timerfd_settime(fd, 0, &its, NULL);
    /* 55 ms cover the expiries at 10, 20, 30, 40 and 50 ms. The check below asks for 4, one fewer,
       and its upper bound grows with the time really slept. */
    conf_sleep_ms(55);
    n = 0;
    read(fd, &n, 8);
    /* The difference is taken in milliseconds across a change of second: from 1.990 s to 2.047 s
       is 1000 - 943 = 57 ms, which makes 5 periods. */
    clock_gettime(CLOCK_MONOTONIC, &t1);
    /* At least the periods slept through, at most those up to the read. */
    long periods = ((t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000) / 10;
    if (!tap_ok(n >= 4 && (long)n <= periods, "a periodic timerfd counts its expirations"))
        tap_diag("%llu expirations in %ld periods of 10 ms", (unsigned long long)n, periods);
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    its = (struct itimerspec){{0, 0}, {now.tv_sec - 1, 0}};
    n = 0;
    r = timerfd_settime(fd, TFD_TIMER_ABSTIME, &its, NULL);
    /* It expires at once, from the timer interrupt programmed for now. */
    pf = (struct pollfd){fd, POLLIN, 0};
    int ready = poll(&pf, 1, 1000);
    ssize_t got = read(fd, &n, 8);
    if (!tap_ok(r == 0 && ready == 1 && got == 8 && n == 1, "an absolute time in the past expires at once"))
        tap_diag("settime %d, poll %d, read %ld (errno %d), %llu expirations", r, ready, (long)got, errno,
                 (unsigned long long)n);
    /* The nanoseconds must stay below 10^9, so this is the smallest value that is refused. */
    its = (struct itimerspec){{0, 0}, {0, 1000000000}};
    tap_syscall_fails(timerfd_settime(fd, 0, &its, NULL), EINVAL, "timerfd_settime with 10^9 ns: EINVAL");
    close(fd);
    tap_syscall_fails(timerfd_create(12345, 0), EINVAL, "timerfd_create on an unknown clock: EINVAL");
}

static void check_signalfd(void)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR2);
    /* The signal must be blocked before it is sent. Otherwise its default action would end the
       process instead of leaving it pending for the descriptor. */
    sigprocmask(SIG_BLOCK, &set, NULL);
    int fd = signalfd(-1, &set, SFD_NONBLOCK);
    struct signalfd_siginfo si;
    tap_syscall_fails(read(fd, &si, sizeof si), EAGAIN, "signalfd with nothing pending: EAGAIN");
    kill(getpid(), SIGUSR2);
    struct pollfd pf = {fd, POLLIN, 0};
    int r = poll(&pf, 1, 0);
    memset(&si, 0, sizeof si);
    ssize_t n = read(fd, &si, sizeof si);
    tap_ok(r == 1 && n == (ssize_t)sizeof si && si.ssi_signo == SIGUSR2 && si.ssi_pid == (uint32_t)getpid() &&
               si.ssi_code == SI_USER,
           "signalfd reports a pending blocked signal with its sender");
    tap_syscall_fails(read(fd, &si, 8), EINVAL, "signalfd read smaller than one record: EINVAL");
    close(fd);
    /* Unblocking comes last, once the read has taken the signal. One still pending would be
       delivered here and end the process. */
    sigprocmask(SIG_UNBLOCK, &set, NULL);
}

static void check_splice(void)
{
    conf_write_file("/tmp/splice-src", "spliced through a pipe", 0644);
    int src = open("/tmp/splice-src", O_RDONLY);
    int dst = open("/tmp/splice-dst", O_CREAT | O_TRUNC | O_WRONLY, 0644);
    int p[2];
    pipe(p);
    /* The text has 22 bytes and "spliced " takes the first 8, so 14 are left to move and the
       offset ends at 22, although 100 were asked for. The file position stays 0 because the offset
       was passed in. */
    loff_t off = 8;
    ssize_t in = splice(src, &off, p[1], NULL, 100, 0);
    tap_ok(in == 14 && off == 22 && lseek(src, 0, SEEK_CUR) == 0,
           "splice from a file at an offset into a pipe moves the offset, not the position");
    ssize_t out = splice(p[0], NULL, dst, NULL, 100, 0);
    char buf[32];
    ssize_t n = conf_read_file("/tmp/splice-dst", buf, sizeof buf);
    tap_ok(out == 14 && n == 14 && strcmp(buf, "through a pipe") == 0,
           "splice from the pipe into a file writes it there");
    tap_syscall_fails(splice(src, NULL, dst, NULL, 10, 0), EINVAL, "splice with no pipe at either end: EINVAL");
    tap_syscall_fails(splice(p[0], &off, dst, NULL, 10, 0), ESPIPE, "splice with an offset for the pipe: ESPIPE");
    close(src);
    close(dst);
    close(p[0]);
    close(p[1]);
}

/* Counts handler runs. It is volatile sig_atomic_t because the handler changes it while the main
   flow reads it. */
static volatile sig_atomic_t usr1_hits;

static void on_usr1(int sig)
{
    (void)sig;
    ++usr1_hits;
}

static void check_more_pipes(void)
{
    int p[2];
    pipe(p);
    write(p[1], "12345", 5);
    int avail = -1;
    ioctl(p[0], FIONREAD, &avail);
    CONF_EQ(avail, 5, "FIONREAD gives the bytes waiting in a pipe");
    close(p[0]);
    close(p[1]);

    /* Packet mode: each write is read back as one packet. */
    pipe2(p, O_DIRECT);
    write(p[1], "abc", 3);
    write(p[1], "de", 2);
    char buf[16];
    /* Without packet mode the first read would return all five bytes at once, as the buffer has
       room for them. */
    ssize_t a = read(p[0], buf, sizeof buf), b = read(p[0], buf, sizeof buf);
    tap_ok(a == 3 && b == 2, "O_DIRECT: a read returns one write's packet");
    write(p[1], "fghij", 5);
    /* Takes "fg" and discards "hij". The read end is then made non-blocking, since the next read
       finds an empty pipe whose writer is still open and would wait. */
    a = read(p[0], buf, 2);
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    b = read(p[0], buf, sizeof buf);
    tap_ok(a == 2 && b == -1 && errno == EAGAIN, "O_DIRECT: a short read drops the rest of the packet");
    close(p[0]);
    close(p[1]);

    int q[2];
    pipe(p);
    pipe(q);
    write(p[1], "teed", 4);
    /* tee leaves the data in p, so the same four bytes can be read from both pipes. The second
       copy goes to buf + 8 to keep the two apart. */
    ssize_t t = tee(p[0], q[1], 10, 0);
    a = read(q[0], buf, sizeof buf);
    b = read(p[0], buf + 8, 8);
    tap_ok(t == 4 && a == 4 && b == 4 && memcmp(buf, "teed", 4) == 0 && memcmp(buf + 8, "teed", 4) == 0,
           "tee copies a pipe's data to another without consuming it");
    /* The pieces of 2 and 6 bytes come out of the pipe as one run of 8. */
    struct iovec iov[2] = {{"vm", 2}, {"splice", 6}};
    ssize_t v = vmsplice(p[1], iov, 2, 0);
    a = read(p[0], buf, sizeof buf);
    tap_ok(v == 8 && a == 8 && memcmp(buf, "vmsplice", 8) == 0, "vmsplice puts user memory into a pipe");
    tap_syscall_fails(tee(p[0], p[1], 1, 0), EINVAL, "tee of a pipe to itself: EINVAL");
    tap_syscall_fails(tee(p[0], p[0], 1, 0), EBADF, "tee to a read end: EBADF");
    close(q[0]);
    close(q[1]);

    /* ppoll and epoll_pwait replace the mask while they wait. */
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_usr1;
    sigaction(SIGUSR1, &sa, NULL);
    sigset_t set, old, none;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigemptyset(&none);
    /* SIGUSR1 is blocked before it is sent, so it waits as pending and the handler can't run until
       ppoll puts in the empty mask. Sent unblocked, it would be handled too early and ppoll would
       only time out. */
    sigprocmask(SIG_BLOCK, &set, &old);
    usr1_hits = 0;
    kill(getpid(), SIGUSR1);
    struct pollfd pf = {p[0], POLLIN, 0};
    struct timespec ts = {1, 0};
    /* The pipe is empty and its writer open, so the signal is the only thing that can end this
       wait before its second is up. */
    int r = ppoll(&pf, 1, &ts, &none);
    int err = errno;
    tap_ok(r == -1 && err == EINTR && usr1_hits == 1, "ppoll takes a pending signal its mask unblocks: EINTR");
    int ep = epoll_create1(0);
    struct epoll_event ev = {.events = EPOLLIN, .data.u32 = 1}, out[2];
    epoll_ctl(ep, EPOLL_CTL_ADD, p[0], &ev);
    kill(getpid(), SIGUSR1);
    /* The handler has run once already, so a second delivery brings the count to 2. */
    r = epoll_pwait(ep, out, 2, 1000, &none);
    err = errno;
    tap_ok(r == -1 && err == EINTR && usr1_hits == 2, "epoll_pwait does the same");
    sigprocmask(SIG_SETMASK, &old, NULL);
    signal(SIGUSR1, SIG_DFL);

    /* An epoll instance inside another: the outer one sees the inner ready. */
    int outer = epoll_create1(0);
    /* epoll_ctl copies the event, so the same variable can serve again. The value 2 tells the
       inner instance apart from the pipe's 1. */
    ev.data.u32 = 2;
    epoll_ctl(outer, EPOLL_CTL_ADD, ep, &ev);
    CONF_EQ(epoll_wait(outer, out, 2, 0), 0, "an idle inner epoll is not ready in the outer one");
    write(p[1], "x", 1);
    r = epoll_wait(outer, out, 2, 0);
    tap_ok(r == 1 && out[0].data.u32 == 2, "data on the inner one's descriptor makes it ready in the outer one");
    /* outer already watches ep, so adding it to ep would close a loop in which each waits on the
       other. */
    tap_syscall_fails(epoll_ctl(ep, EPOLL_CTL_ADD, outer, &ev), ELOOP, "a cycle of epoll instances: ELOOP");
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    int ex = epoll_create1(0);
    epoll_ctl(ex, EPOLL_CTL_ADD, p[0], &ev);
    /* EPOLLEXCLUSIVE may be given only when an entry is added, and such an entry can't be modified
       later. */
    tap_syscall_fails(epoll_ctl(ex, EPOLL_CTL_MOD, p[0], &ev), EINVAL, "MOD of an EPOLLEXCLUSIVE entry: EINVAL");
    close(ex);
    /* Closing the last descriptor of a file removes it from the set. */
    close(p[0]);
    /* The "x" written above was never read and the write end is still open, so an entry left in
       the set would be reported here. */
    CONF_EQ(epoll_wait(ep, out, 2, 0), 0, "a closed descriptor leaves the set");
    close(outer);
    close(ep);
    close(p[1]);
}

/* The number must be a multiple of 3, since the checks expect exactly MANY_PIPES / 3 ready pipes.
   Two descriptors for each pipe take the numbers past 512, while they have to stay below
   FD_SETSIZE for the fd_set. */
enum { MANY_PIPES = 300 };

/* One pattern of ready pipes is put to poll, select and epoll in turn. Nothing reads the data in
   between, so all three must find the same 100. */
static void check_many_descriptors(void)
{
    static int rd[MANY_PIPES], wr[MANY_PIPES];
    int made = 0;
    for (int i = 0; i < MANY_PIPES; ++i) {
        int p[2];
        if (pipe(p) != 0)
            break;
        rd[i] = p[0];
        wr[i] = p[1];
        ++made;
    }
    if (!tap_ok(made == MANY_PIPES, "%d pipes open at once", MANY_PIPES)) {
        tap_diag("pipe %d: errno %d", made, errno);
        return;
    }
    /* Every third read end gets data. */
    for (int i = 0; i < MANY_PIPES; i += 3)
        write(wr[i], "m", 1);
    static struct pollfd pf[MANY_PIPES];
    for (int i = 0; i < MANY_PIPES; ++i)
        pf[i] = (struct pollfd){rd[i], POLLIN, 0};
    int r = poll(pf, MANY_PIPES, 0);
    /* The total alone could hide one wrong entry making up for another, so each entry is compared
       as well. */
    int right = r == MANY_PIPES / 3;
    for (int i = 0; i < MANY_PIPES; ++i)
        right = right && (pf[i].revents == ((i % 3 == 0) ? POLLIN : 0));
    tap_ok(right, "poll over %d descriptors reports exactly the readable ones", MANY_PIPES);

    fd_set set;
    FD_ZERO(&set);
    int maxfd = 0;
    for (int i = 0; i < MANY_PIPES; ++i) {
        FD_SET(rd[i], &set);
        if (rd[i] > maxfd)
            maxfd = rd[i];
    }
    struct timeval tv = {0, 0};
    r = select(maxfd + 1, &set, NULL, NULL, &tv);
    right = r == MANY_PIPES / 3;
    for (int i = 0; i < MANY_PIPES; ++i)
        right = right && (FD_ISSET(rd[i], &set) != 0) == (i % 3 == 0);
    /* The test on maxfd makes sure the set really reached past 512. With descriptors 0 to 2 in
       use, the last read end would be 3 + 2 * 299 = 601. */
    tap_ok(right && maxfd > 512, "select over descriptors past 512 reports the same");

    int ep = epoll_create1(0);
    for (int i = 0; i < MANY_PIPES; ++i) {
        /* The event carries the pipe's index and not its descriptor, so the results can be checked
           against the every-third pattern. */
        struct epoll_event ev = {.events = EPOLLIN, .data.u32 = (uint32_t)i};
        epoll_ctl(ep, EPOLL_CTL_ADD, rd[i], &ev);
    }
    static struct epoll_event out[MANY_PIPES];
    r = epoll_wait(ep, out, MANY_PIPES, 0);
    int sum = 0;
    right = r == MANY_PIPES / 3;
    for (int i = 0; i < r; ++i) {
        right = right && out[i].data.u32 % 3 == 0;
        /* Ready entries come in no promised order, so they are compared by their sum: 0 + 3 + ...
           + 297 = 14850. A repeated entry in place of another would change it. */
        sum += (int)out[i].data.u32;
    }
    int want = 0;
    for (int i = 0; i < MANY_PIPES; i += 3)
        want += i;
    tap_ok(right && sum == want, "epoll over %d descriptors returns each ready one once", MANY_PIPES);
    /* Fewer slots than ready descriptors: the rest come on the next wait. */
    int first = epoll_wait(ep, out, 7, 0), second = epoll_wait(ep, out, MANY_PIPES, 0);
    /* The entries are level-triggered, so the 7 already reported are still ready and the second
       wait returns all 100, not 93. */
    tap_ok(first == 7 && second == MANY_PIPES / 3, "epoll_wait fills only the slots it is given");
    close(ep);
    for (int i = 0; i < MANY_PIPES; ++i) {
        close(rd[i]);
        close(wr[i]);
    }
}

/* Runs in a child because giving up root can't be undone. 90 means the change of user failed, 1
   that the 2 MiB request was not refused with EPERM, and 2 that 1 MiB was not granted in full. */
static int pipe_size_as_user(void *arg)
{
    (void)arg;
    if (setuid(1000) != 0)
        return 90;
    int p[2];
    pipe(p);
    if (fcntl(p[0], F_SETPIPE_SZ, 2 << 20) != -1 || errno != EPERM)
        return 1;
    if (fcntl(p[0], F_SETPIPE_SZ, 1 << 20) != 1 << 20)
        return 2;
    return 0;
}

static void check_pipe_rules(void)
{
    /* A FIFO never opened for writing is not hung up. */
    mkfifo("/tmp/poll-fifo", 0644);
    /* Opening the read end of a FIFO normally waits for a writer. O_NONBLOCK makes it return at
       once, which gives a reader that has never had one. */
    int rd = open("/tmp/poll-fifo", O_RDONLY | O_NONBLOCK);
    struct pollfd pf = {rd, POLLIN, 0};
    int before = poll(&pf, 1, 0);
    /* This open is a blocking one, but it returns at once because the reader already exists. */
    int wr = open("/tmp/poll-fifo", O_WRONLY);
    close(wr);
    pf.revents = 0;
    int after = poll(&pf, 1, 0);
    tap_ok(before == 0 && after == 1 && (pf.revents & POLLHUP),
           "a FIFO reader sees POLLHUP only after a writer has come and gone");
    char c;
    CONF_EQ(read(rd, &c, 1), 0, "a non-blocking read with no writer left is end of file, not EAGAIN");
    close(rd);
    unlink("/tmp/poll-fifo");

    int p[2];
    pipe2(p, O_NONBLOCK);
    static char block[65536];
    /* Fills all but one page, so of the 8192 bytes that follow exactly 4096 fit. Being larger than
       PIPE_BUF, that write may be split. */
    write(p[1], block, 65536 - 4096);
    CONF_EQ(write(p[1], block, 8192), 4096, "a non-blocking write larger than PIPE_BUF writes what fits");
    char b[16];
    /* The pipe has to be empty from here on: the splice below expects EAGAIN, and the first select
       has to time out. */
    while (read(p[0], block, sizeof block) > 0)
        ;
    tap_syscall_fails(splice(p[0], NULL, p[1], NULL, 16, SPLICE_F_NONBLOCK), EINVAL, "splice of a pipe into itself: EINVAL");
    int q[2];
    pipe(q);
    tap_syscall_fails(splice(p[0], NULL, q[1], NULL, 16, SPLICE_F_NONBLOCK), EAGAIN,
                      "a non-blocking splice from an empty pipe: EAGAIN");
    (void)b;
    close(q[0]);
    close(q[1]);

    /* The call itself, with its own time value of two longs: the C library
     * hands the kernel a copy and never shows the time left. */
    fd_set rs;
    FD_ZERO(&rs);
    FD_SET(p[0], &rs);
    long tv[2] = {0, 300 * 1000};
    /* The kernel writes the time left back into tv, in seconds and microseconds. Nothing is
       readable, so the full 300 ms pass and both become 0. */
    long r = syscall(SYS__newselect, p[0] + 1, &rs, NULL, NULL, tv);
    if (!tap_ok(r == 0 && tv[0] == 0 && tv[1] == 0, "select that times out leaves the time left at zero"))
        tap_diag("select %ld, left %ld.%06ld", r, tv[0], tv[1]);
    /* The time-out cleared this bit in the set, so it must be set again or the next call would
       watch nothing. */
    FD_SET(p[0], &rs);
    write(p[1], "x", 1);
    tv[0] = 5;
    tv[1] = 0;
    r = syscall(SYS__newselect, p[0] + 1, &rs, NULL, NULL, tv);
    /* The byte is already there, so next to nothing of the 5 s is used: what is left is 4 s and a
       fraction, or exactly 5 s if no time was counted. */
    tap_ok(r == 1 && ((tv[0] == 4 && tv[1] > 0) || (tv[0] == 5 && tv[1] == 0)),
           "select that returns early leaves the time left");
    struct rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    static struct pollfd many[2048];
    /* The count is refused before the entries are looked at, so the array needs no contents. */
    tap_syscall_fails(poll(many, lim.rlim_cur + 1, 0), EINVAL, "poll of more descriptors than RLIMIT_NOFILE: EINVAL");
    close(p[0]);
    close(p[1]);
    tap_child("an unprivileged user sizes a pipe up to pipe-max-size, EPERM beyond", pipe_size_as_user, NULL,
              TAP_CHILD_EXITS, 0);
}

int main(void)
{
    /* The plan is the sum of the results reported by the checks below, a tap_child case counting
       as one, and must change with them. If check_many_descriptors can't open its pipes it returns
       after the first of its five, and four results are missing. */
    tap_plan(84);
    tap_timeout(40);
    check_atomic_writes();
    check_broken_pipe();
    check_nonblocking();
    check_poll_select();
    check_epoll();
    check_eventfd();
    check_timerfd();
    check_signalfd();
    check_splice();
    check_more_pipes();
    check_many_descriptors();
    check_pipe_rules();
    return tap_done();
}
