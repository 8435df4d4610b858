/*
 * Run as /init: one epoll instance watches an eventfd and a periodic timer
 * file (10 ms). The program waits without limit, reads the timer's
 * expirations until at least 20 have been counted, signals the eventfd at
 * every fifth expiration (four times) and takes its count back through the
 * same waits. A slow host may let several periods pass between two reads,
 * so one read can count more than one expiration. It exits with 20 when
 * every check held, or with 100 + the number of the first failed check.
 */
#include <stdint.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

static int failed;

static void check(int n, int ok)
{
    if (!ok && !failed)
        failed = n;
}

int main(void)
{
    int ep = epoll_create1(EPOLL_CLOEXEC);
    int efd = eventfd(0, EFD_NONBLOCK);
    int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
    check(1, ep >= 0 && efd >= 0 && tfd >= 0);
    if (failed)
        _exit(100 + failed);

    struct epoll_event ev = {.events = EPOLLIN, .data.u64 = 1};
    check(2, epoll_ctl(ep, EPOLL_CTL_ADD, efd, &ev) == 0);
    ev.data.u64 = 2;
    check(3, epoll_ctl(ep, EPOLL_CTL_ADD, tfd, &ev) == 0);
    struct itimerspec its = {.it_interval = {0, 10000000}, .it_value = {0, 10000000}};
    check(4, timerfd_settime(tfd, 0, &its, NULL) == 0);

    uint64_t ticks = 0, signalled = 0, taken = 0;
    int wakeups = 0;
    while (!failed && ticks < 20 && wakeups < 200) {
        struct epoll_event out[4];
        int n = epoll_wait(ep, out, 4, -1);
        check(5, n >= 1 && n <= 2);
        wakeups++;
        for (int i = 0; i < n; i++) {
            uint64_t v = 0;
            if (out[i].data.u64 == 2) {
                check(6, read(tfd, &v, sizeof(v)) == sizeof(v) && v >= 1);
                ticks += v;
                while (signalled < 4 && ticks / 5 > signalled) {
                    signalled++;
                    check(7, eventfd_write(efd, 3) == 0);
                }
            } else {
                check(8, out[i].data.u64 == 1 && eventfd_read(efd, &v) == 0);
                taken += v;
            }
            check(9, out[i].events == EPOLLIN);
        }
    }
    /* The last signal may still be waiting to be taken. */
    uint64_t rest = 0;
    if (eventfd_read(efd, &rest) == 0)
        taken += rest;
    check(10, ticks >= 20);
    check(11, taken == 3 * signalled && signalled == 4);
    check(12, wakeups < 200);
    _exit(failed ? 100 + failed : 20);
}
