/*
 * Time: clock_gettime and clock_getres on every clock id, the monotonic
 * clock never going back, the vDSO and the system call agreeing, nanosleep
 * and clock_nanosleep (relative, absolute, interrupted), POSIX timers with
 * signal and thread notification, interval timers and alarm.
 */
#define _GNU_SOURCE
#include <elf.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <sys/timex.h>
#include <sys/times.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "conf.h"

/* Seconds are widened before the multiplication, which would overflow 32 bits from 3 s on. A time
   of 2 s and 5 ns gives 2000000005. */
static int64_t ns_of(const struct timespec *t) { return (int64_t)t->tv_sec * 1000000000 + t->tv_nsec; }

/* Goes through the C library, unlike sys_gettime, which always makes the system call. */
static int64_t now_ns(clockid_t id)
{
    struct timespec t;
    clock_gettime(id, &t);
    return ns_of(&t);
}

/* The 64-bit forms of the calls, as the C library's timespec has them. */
static long sys_gettime(clockid_t id, struct timespec *t) { return syscall(SYS_clock_gettime64, id, t); }
static long sys_getres(clockid_t id, struct timespec *t) { return syscall(SYS_clock_getres_time64, id, t); }

static void check_clocks(void)
{
    /* A res of 0 accepts any resolution from 1 ns to 10 ms; any other value must be matched
       exactly, as for the two coarse clocks at 10 ms. */
    static const struct {
        clockid_t id;
        const char *name;
        long res;
    } clocks[] = {
        {CLOCK_REALTIME, "CLOCK_REALTIME", 0},
        {CLOCK_MONOTONIC, "CLOCK_MONOTONIC", 0},
        {CLOCK_PROCESS_CPUTIME_ID, "CLOCK_PROCESS_CPUTIME_ID", 0},
        {CLOCK_THREAD_CPUTIME_ID, "CLOCK_THREAD_CPUTIME_ID", 0},
        {CLOCK_MONOTONIC_RAW, "CLOCK_MONOTONIC_RAW", 0},
        {CLOCK_REALTIME_COARSE, "CLOCK_REALTIME_COARSE", 10000000},
        {CLOCK_MONOTONIC_COARSE, "CLOCK_MONOTONIC_COARSE", 10000000},
        {CLOCK_BOOTTIME, "CLOCK_BOOTTIME", 0},
        {CLOCK_TAI, "CLOCK_TAI", 0},
    };
    for (unsigned i = 0; i < sizeof clocks / sizeof clocks[0]; ++i) {
        /* Filled with values that no clock gives, so that a call returning 0 without writing its
           result is caught. */
        struct timespec t = {-1, -1}, r = {-1, -1};
        long g = sys_gettime(clocks[i].id, &t);
        long s = sys_getres(clocks[i].id, &r);
        int res_ok = clocks[i].res ? r.tv_sec == 0 && r.tv_nsec == clocks[i].res
                                   : r.tv_sec == 0 && r.tv_nsec >= 1 && r.tv_nsec <= 10000000;
        if (!tap_ok(g == 0 && s == 0 && t.tv_sec >= 0 && t.tv_nsec >= 0 && t.tv_nsec < 1000000000 && res_ok,
                    "%s reads a valid time and its resolution", clocks[i].name))
            tap_diag("get %ld (%lld.%09ld), res %ld (%lld.%09ld)", g, (long long)t.tv_sec, t.tv_nsec, s,
                     (long long)r.tv_sec, r.tv_nsec);
    }
    struct timespec t;
    tap_syscall_fails(sys_gettime(10, &t), EINVAL, "clock id 10 has no clock: EINVAL");
    tap_syscall_fails(sys_gettime(12, &t), EINVAL, "clock id 12 is invalid: EINVAL");
    tap_syscall_fails(syscall(SYS_clock_settime64, CLOCK_MONOTONIC, &t), EINVAL, "the monotonic clock cannot be set: EINVAL");
    tap_ok(sys_getres(CLOCK_MONOTONIC, NULL) == 0, "clock_getres with no buffer succeeds");
    /* The CPU clock of another process, by its clock id. */
    pid_t child = fork();
    if (child == 0) {
        /* The child stays alive, asleep, while the parent reads its clock, and ends only by the
           SIGKILL below. */
        pause();
        _exit(0);
    }
    clockid_t cid;
    /* Builds a clock ID from the process ID, so the ID stays a plain number after the child is
       gone; the check after the wait relies on this. */
    int r = clock_getcpuclockid(child, &cid);
    tap_ok(r == 0 && sys_gettime(cid, &t) == 0, "a child's CPU-time clock can be read by its clock id");
    kill(child, SIGKILL);
    int st;
    /* The child has to be reaped first, since a process that has ended but has not been waited for
       still exists. */
    conf_wait(child, &st, 0);
    tap_syscall_fails(sys_gettime(cid, &t), EINVAL, "the CPU-time clock of a reaped process: EINVAL");

    /* The boot clock also counts time spent suspended and is read second, so it cannot be the
       smaller of the two. */
    int64_t mono = now_ns(CLOCK_MONOTONIC), boot = now_ns(CLOCK_BOOTTIME);
    tap_ok(boot >= mono, "boot time runs at least as far as monotonic time");
    int64_t last = now_ns(CLOCK_MONOTONIC), back = 0;
    for (int i = 0; i < 20000; ++i) {
        int64_t n = now_ns(CLOCK_MONOTONIC);
        /* Equal readings are fine; only a smaller one counts as going back. */
        if (n < last)
            ++back;
        last = n;
    }
    tap_ok(back == 0, "the monotonic clock never goes back over 20000 reads");
}

/* The vDSO's clock entry, found through its dynamic symbol table. */
typedef int (*vdso_gettime_fn)(clockid_t, struct timespec *);

/* Walks the 32-bit ELF image that the kernel maps into the process: the program headers give the
   load offset and the dynamic section, which in turn gives the symbol table. Returns NULL when
   there is no vDSO, when a table is missing or when the name is not defined. */
static void *vdso_symbol(const char *want)
{
    const unsigned char *base = (const unsigned char *)getauxval(AT_SYSINFO_EHDR);
    if (!base)
        return NULL;
    const Elf32_Ehdr *eh = (const Elf32_Ehdr *)base;
    const Elf32_Phdr *ph = (const Elf32_Phdr *)(base + eh->e_phoff);
    uintptr_t load = 0;
    const Elf32_Dyn *dyn = NULL;
    for (int i = 0; i < eh->e_phnum; ++i) {
        /* The difference between where the image is mapped and the addresses it was linked at,
           taken from a loadable segment. Mapped at 0xf7fc0000 with a segment of offset 0 and
           address 0x100000, it is 0xf7ec0000, and a symbol at 0x100500 is then found at
           0xf7fc0500. */
        if (ph[i].p_type == PT_LOAD && !load)
            load = (uintptr_t)base + ph[i].p_offset - ph[i].p_vaddr;
        if (ph[i].p_type == PT_DYNAMIC)
            dyn = (const Elf32_Dyn *)(base + ph[i].p_offset);
    }
    if (!dyn)
        return NULL;
    const Elf32_Sym *syms = NULL;
    const char *strs = NULL;
    const Elf32_Word *hash = NULL;
    for (; dyn->d_tag != DT_NULL; ++dyn) {
        /* The addresses in the dynamic section are the linked ones, so each needs the load offset
           added. */
        if (dyn->d_tag == DT_SYMTAB)
            syms = (const Elf32_Sym *)(load + dyn->d_un.d_ptr);
        else if (dyn->d_tag == DT_STRTAB)
            strs = (const char *)(load + dyn->d_un.d_ptr);
        else if (dyn->d_tag == DT_HASH)
            hash = (const Elf32_Word *)(load + dyn->d_un.d_ptr);
    }
    if (!syms || !strs || !hash)
        return NULL;
    /* The second word of the hash table is its chain count, which equals the number of symbols;
       the symbol table does not carry its own length. */
    for (Elf32_Word i = 0; i < hash[1]; ++i) {
        /* Undefined entries are skipped, as they name a symbol without giving it an address. */
        if (syms[i].st_shndx != SHN_UNDEF && strcmp(strs + syms[i].st_name, want) == 0)
            return (void *)(load + syms[i].st_value);
    }
    return NULL;
}

static void check_vdso(void)
{
    vdso_gettime_fn fn = (vdso_gettime_fn)vdso_symbol("__kernel_clock_gettime64");
    /* Without the entry point the two comparisons are skipped by name, so three results are given
       either way. */
    if (!tap_ok(fn != NULL, "the vDSO exports __kernel_clock_gettime64")) {
        tap_skip("no vDSO entry", "the vDSO and the system call agree on the monotonic clock");
        tap_skip("no vDSO entry", "the vDSO and the system call agree on the real-time clock");
        return;
    }
    static const clockid_t ids[] = {CLOCK_MONOTONIC, CLOCK_REALTIME};
    for (int k = 0; k < 2; ++k) {
        int ordered = 1, ret = 0;
        /* Each vDSO reading is taken between two system calls and must not lie outside them. This
           catches a vDSO that runs ahead or behind without needing a tolerance. */
        for (int i = 0; i < 200; ++i) {
            struct timespec a, b, c;
            sys_gettime(ids[k], &a);
            /* The entry returns 0 on success; the OR keeps any failure out of the 200 calls. */
            ret |= fn(ids[k], &b);
            sys_gettime(ids[k], &c);
            ordered = ordered && ns_of(&a) <= ns_of(&b) && ns_of(&b) <= ns_of(&c);
        }
        tap_ok(ret == 0 && ordered, "the vDSO and the system call agree on the %s clock",
               k == 0 ? "monotonic" : "real-time");
    }
}

static volatile sig_atomic_t hits;
static siginfo_t last_info, first_info;

static void on_info(int sig, siginfo_t *si, void *uc)
{
    (void)sig;
    (void)uc;
    /* The first signal after hits is set to 0 is kept apart from the latest one, so resetting hits
       is also what makes first_info be written again. */
    if (!hits)
        first_info = *si;
    last_info = *si;
    /* Raised last, so code that sees hits change finds the signal's information already stored. */
    ++hits;
}

static void handle(int sig) { conf_handle_info(sig, on_info, 0); }

static pid_t signal_later(int sig, int ms) { return conf_signal_later(sig, ms, -1); }

static void check_sleeps(void)
{
    int64_t t0 = now_ns(CLOCK_MONOTONIC);
    struct timespec req = {0, 30 * 1000 * 1000}, rem = {-1, -1};
    int r = nanosleep(&req, &rem);
    int64_t slept = now_ns(CLOCK_MONOTONIC) - t0;
    tap_ok(r == 0 && slept >= 30 * 1000 * 1000, "nanosleep sleeps at least the time asked");
    /* One past the largest nanosecond value allowed. */
    req.tv_nsec = 1000000000;
    tap_syscall_fails(nanosleep(&req, NULL), EINVAL, "nanosleep with 10^9 ns: EINVAL");
    req = (struct timespec){-1, 0};
    tap_syscall_fails(nanosleep(&req, NULL), EINVAL, "nanosleep with negative seconds: EINVAL");

    handle(SIGUSR1);
    hits = 0;
    pid_t pid = signal_later(SIGUSR1, 30);
    /* The signal arrives after about 30 ms of a five-second sleep, so some 4.97 s should be left. */
    req = (struct timespec){5, 0};
    rem = (struct timespec){0, 0};
    r = nanosleep(&req, &rem);
    /* Saved before conf_wait and the checks can change errno. */
    int err = errno;
    int st;
    conf_wait(pid, &st, 0);
    if (!tap_ok(r == -1 && err == EINTR && hits == 1 && rem.tv_sec >= 4 && rem.tv_sec <= 5,
                "a handled signal ends nanosleep with EINTR and the time left"))
        tap_diag("returned %d errno %d, left %lld.%09ld", r, err, (long long)rem.tv_sec, rem.tv_nsec);

    struct timespec target;
    clock_gettime(CLOCK_MONOTONIC, &target);
    target.tv_nsec += 40 * 1000 * 1000;
    /* Carries into the seconds, as tv_nsec must stay below 10^9: 980000000 plus 40000000 becomes
       one second more and 20000000 ns. */
    if (target.tv_nsec >= 1000000000) {
        target.tv_nsec -= 1000000000;
        ++target.tv_sec;
    }
    r = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &target, NULL);
    tap_ok(r == 0 && now_ns(CLOCK_MONOTONIC) >= ns_of(&target), "clock_nanosleep TIMER_ABSTIME wakes at the time given");
    /* One nanosecond after the monotonic clock's zero, which has long passed. */
    struct timespec past = {0, 1};
    t0 = now_ns(CLOCK_MONOTONIC);
    r = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &past, NULL);
    tap_ok(r == 0 && now_ns(CLOCK_MONOTONIC) - t0 < 1000 * 1000 * 1000, "an absolute time in the past returns at once");
    clock_gettime(CLOCK_REALTIME, &target);
    target.tv_nsec += 20 * 1000 * 1000;
    if (target.tv_nsec >= 1000000000) {
        target.tv_nsec -= 1000000000;
        ++target.tv_sec;
    }
    r = clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &target, NULL);
    tap_ok(r == 0 && now_ns(CLOCK_REALTIME) >= ns_of(&target), "clock_nanosleep on the real-time clock, absolute");
    req = (struct timespec){0, 1000};
    /* clock_nanosleep returns the error number itself and does not use errno, so its result is
       compared directly. */
    CONF_EQ(clock_nanosleep(CLOCK_THREAD_CPUTIME_ID, 0, &req, NULL), EINVAL,
            "clock_nanosleep on the thread CPU clock returns EINVAL");
    CONF_EQ(clock_nanosleep(12, 0, &req, NULL), EINVAL, "clock_nanosleep on an invalid clock returns EINVAL");
    CONF_EQ(clock_nanosleep(CLOCK_MONOTONIC_RAW, 0, &req, NULL), EOPNOTSUPP,
            "clock_nanosleep on the raw clock returns EOPNOTSUPP");

    hits = 0;
    pid = signal_later(SIGUSR1, 30);
    req = (struct timespec){5, 0};
    /* Cleared so that a remainder written by the call would show: with nearly five seconds left,
       it could not be zero. An absolute sleep has no use for a remainder, since it can be repeated
       with the same target. */
    rem = (struct timespec){0, 0};
    clock_gettime(CLOCK_MONOTONIC, &target);
    target.tv_sec += 5;
    r = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &target, &rem);
    conf_wait(pid, &st, 0);
    tap_ok(r == EINTR && rem.tv_sec == 0 && rem.tv_nsec == 0,
           "an interrupted absolute clock_nanosleep returns EINTR and leaves the remainder alone");
    signal(SIGUSR1, SIG_DFL);
}

static volatile int thread_notified;
static volatile union sigval thread_value;

static void on_timer_thread(union sigval v)
{
    /* The value is stored before the flag, as the waiting thread reads it once it sees the flag. */
    thread_value = v;
    thread_notified = 1;
}

static void check_posix_timers(void)
{
    handle(SIGRTMIN);
    hits = 0;
    memset(&last_info, 0, sizeof last_info);
    struct sigevent sev;
    memset(&sev, 0, sizeof sev);
    sev.sigev_notify = SIGEV_SIGNAL;
    sev.sigev_signo = SIGRTMIN;
    sev.sigev_value.sival_int = 4321;
    timer_t t;
    int r = timer_create(CLOCK_MONOTONIC, &sev, &t);
    tap_syscall_ok(r, "timer_create with signal notification");
    /* A zero interval makes the timer fire once, after 5 s. */
    struct itimerspec its = {{0, 0}, {5, 0}}, cur;
    timer_settime(t, 0, &its, NULL);
    timer_gettime(t, &cur);
    /* Some time has passed since arming, so the seconds left must have dropped to 4 or less while
       the timer still runs. */
    tap_ok(cur.it_value.tv_sec <= 4 && (cur.it_value.tv_sec > 0 || cur.it_value.tv_nsec > 0),
           "timer_gettime shows the time left");
    its = (struct itimerspec){{0, 0}, {0, 20 * 1000 * 1000}};
    /* Setting an armed timer replaces its old expiry, so the five-second one never happens. */
    timer_settime(t, 0, &its, NULL);
    /* Polls for at least two seconds before giving up, so a missing signal fails the check rather
       than hanging the test. */
    for (int i = 0; i < 400 && !hits; ++i)
        conf_sleep_ms(5);
    if (!tap_ok(hits == 1 && last_info.si_signo == SIGRTMIN && last_info.si_code == SI_TIMER &&
                    last_info.si_value.sival_int == 4321,
                "its expiry sends the signal with SI_TIMER and the value"))
        tap_diag("hits %d, signal %d, code %d, value %d", (int)hits, last_info.si_signo, last_info.si_code,
                 last_info.si_value.sival_int);
    timer_gettime(t, &cur);
    tap_ok(cur.it_value.tv_sec == 0 && cur.it_value.tv_nsec == 0, "a one-shot timer is disarmed after it expires");

    /* A periodic timer whose signal stays blocked: its overruns are counted. */
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGRTMIN);
    /* While blocked, the signal can be pending only once for this timer; further expiries add to
       its overrun count. */
    sigprocmask(SIG_BLOCK, &set, &old);
    its = (struct itimerspec){{0, 10 * 1000 * 1000}, {0, 10 * 1000 * 1000}};
    int64_t armed = now_ns(CLOCK_MONOTONIC);
    timer_settime(t, 0, &its, NULL);
    int64_t armed_by = now_ns(CLOCK_MONOTONIC);
    /* Room for about six periods: the expiry at 10 ms queues the signal, and those at 20 to 60 ms
       make about five overruns. The check asks for three or more, and for no more than the periods
       that have passed. */
    conf_sleep_ms(65);
    /* Reset while the signal is still blocked, so the pending one is the first that the handler
       counts and keeps in first_info. */
    hits = 0;
    memset(&first_info, 0, sizeof first_info);
    int64_t unblocked = now_ns(CLOCK_MONOTONIC);
    /* The pending signal is delivered before this call returns, so the handler has run by the next
       line. */
    sigprocmask(SIG_SETMASK, &old, NULL);
    int over = timer_getoverrun(t);
    int64_t after = now_ns(CLOCK_MONOTONIC);
    int taken = hits;
    long periods = (long)((after - armed) / (10 * 1000 * 1000));
    /* The first expiry is the signal; the ones after it until the signal is
     * taken are its overruns, in the signal's information and from
     * timer_getoverrun. The taking rearms the timer on its first period
     * boundary after it, which may come before the call: each boundary
     * that passed between the unblocking and the call may bring a signal of
     * its own (with no overrun), and only those are allowed (the timer
     * was armed between armed and armed_by: a boundary counts if it may
     * have fallen in that stretch). */
    long late = (long)((after - armed) / (10 * 1000 * 1000)) - (long)((unblocked - armed_by) / (10 * 1000 * 1000));
    int first_over = first_info.si_overrun;
    /* With arming at 0, unblocking at 66 ms and the last reading at 67 ms, late is 6 - 6 = 0 and
       exactly one signal is allowed. With the last reading at 71 ms it is 7 - 6 = 1 and two are.
       After a second signal the call reports that one's overruns, so the two counts are compared
       only when a single signal came. */
    if (!tap_ok(taken >= 1 && taken <= 1 + late && first_over >= 3 && first_over <= periods &&
                    (taken > 1 || over == first_over),
                "a blocked periodic timer signal comes once, counting overruns"))
        tap_diag("hits %d (%ld boundaries passed), overrun %d in the signal, %d from the call, in %ld periods", taken, late,
                 first_over, over, periods);
    tap_syscall_ok(timer_delete(t), "timer_delete");
    /* The call itself: the C library passes its result back as it is. */
    tap_syscall_fails(syscall(SYS_timer_delete, t), EINVAL, "timer_delete of a deleted timer: EINVAL");
    signal(SIGRTMIN, SIG_DFL);

    memset(&sev, 0, sizeof sev);
    sev.sigev_notify = SIGEV_THREAD;
    sev.sigev_notify_function = on_timer_thread;
    sev.sigev_value.sival_int = 99;
    thread_notified = 0;
    r = timer_create(CLOCK_REALTIME, &sev, &t);
    its = (struct itimerspec){{0, 0}, {0, 10 * 1000 * 1000}};
    timer_settime(t, 0, &its, NULL);
    /* The function runs in a thread of its own at an unknown moment, so the flag is polled, for at
       least two seconds. */
    for (int i = 0; i < 400 && !thread_notified; ++i)
        conf_sleep_ms(5);
    tap_ok(r == 0 && thread_notified && thread_value.sival_int == 99, "a timer with thread notification runs its function");
    timer_delete(t);

    memset(&sev, 0, sizeof sev);
    sev.sigev_notify = SIGEV_SIGNAL;
    sev.sigev_signo = 0x50;
    tap_syscall_fails(timer_create(CLOCK_MONOTONIC, &sev, &t), EINVAL, "timer_create with signal 80: EINVAL");
    sev.sigev_signo = SIGUSR1;
    tap_syscall_fails(timer_create(CLOCK_MONOTONIC_RAW, &sev, &t), EOPNOTSUPP,
                      "timer_create on the raw clock: EOPNOTSUPP");
}

/* Runs as a child with its own timers and handlers. Each failed step returns its own number, so
   the exit status tells which one it was; 0 means that all passed. */
static int itimer_child(void *arg)
{
    (void)arg;
    handle(SIGALRM);
    hits = 0;
    struct itimerval it = {{0, 20000}, {0, 20000}}, cur;
    if (setitimer(ITIMER_REAL, &it, NULL) != 0)
        return 1;
    getitimer(ITIMER_REAL, &cur);
    if (cur.it_interval.tv_usec != 20000 || cur.it_value.tv_usec <= 0 || cur.it_value.tv_usec > 20000)
        return 2;
    /* A signal landing between the test and pause does not hang the loop: the timer repeats, and
       the next expiry 20 ms later ends the pause. */
    while (hits < 3)
        pause();
    struct itimerval off = {{0, 0}, {0, 0}};
    /* Disarms the timer and fetches its old setting in the same call, which must still show the 20
       ms interval. */
    setitimer(ITIMER_REAL, &off, &cur);
    if (cur.it_interval.tv_usec != 20000)
        return 3;
    /* CPU time: the virtual and the profiling timers expire while it runs. */
    handle(SIGVTALRM);
    handle(SIGPROF);
    hits = 0;
    /* One expiry each, after 30 ms of CPU time. */
    struct itimerval cpu = {{0, 0}, {0, 30000}};
    setitimer(ITIMER_VIRTUAL, &cpu, NULL);
    setitimer(ITIMER_PROF, &cpu, NULL);
    int64_t t0 = now_ns(CLOCK_MONOTONIC);
    /* The loop has to keep computing, as these timers stand still while the process sleeps. It
       gives up after three seconds. */
    while (hits < 2 && now_ns(CLOCK_MONOTONIC) - t0 < 3000000000LL)
        ;
    if (hits != 2)
        return 4;
    /* Microseconds may be at most 999999. */
    it.it_value.tv_usec = 1000000;
    if (setitimer(ITIMER_REAL, &it, NULL) != -1 || errno != EINVAL)
        return 5;
    if (setitimer(7, &off, NULL) != -1 || errno != EINVAL)
        return 6;
    return 0;
}

static int alarm_child(void *arg)
{
    (void)arg;
    handle(SIGALRM);
    hits = 0;
    /* No alarm may be pending yet; a new process starts without one. */
    if (alarm(5) != 0)
        return 1;
    /* A new alarm replaces the old one and returns its remaining seconds, 4 or 5 depending on
       rounding. */
    unsigned left = alarm(1);
    if (left < 4 || left > 5)
        return 2;
    int64_t t0 = now_ns(CLOCK_MONOTONIC);
    while (!hits)
        pause();
    int64_t took = now_ns(CLOCK_MONOTONIC) - t0;
    /* The clock is read only after the alarm was set, so slightly under a second may be measured;
       900 ms leaves room for that. */
    if (took < 900 * 1000 * 1000LL || last_info.si_code != SI_KERNEL)
        return 3;
    alarm(10);
    if (alarm(0) < 9)
        return 4;
    return 0;
}

static volatile pid_t target_tid, signalled_tid;
static volatile int target_stop;

static void note_signalled(int sig)
{
    (void)sig;
    /* Handlers are shared by the whole process, so the thread ID recorded here shows which thread
       took the signal. */
    signalled_tid = (pid_t)syscall(SYS_gettid);
}

static void *timer_target(void *arg)
{
    (void)arg;
    target_tid = (pid_t)syscall(SYS_gettid);
    while (!target_stop)
        conf_sleep_ms(2);
    return NULL;
}

/* SIGEV_THREAD_ID: the expiry signals the thread named, not the process. */
static void check_thread_targeted_timer(void)
{
    signal(SIGUSR2, note_signalled);
    target_tid = 0;
    signalled_tid = 0;
    target_stop = 0;
    pthread_t t;
    pthread_create(&t, NULL, timer_target, NULL);
    /* The timer needs the thread's ID, so it cannot be made until the thread has stored it. */
    while (!target_tid)
        conf_sleep_ms(1);
    struct sigevent sev;
    memset(&sev, 0, sizeof sev);
    sev.sigev_notify = SIGEV_THREAD_ID;
    sev.sigev_signo = SIGUSR2;
    sev.sigev_notify_thread_id = target_tid;
    timer_t id;
    int r = timer_create(CLOCK_MONOTONIC, &sev, &id);
    struct itimerspec its = {{0, 0}, {0, 10 * 1000 * 1000}};
    timer_settime(id, 0, &its, NULL);
    for (int i = 0; i < 400 && !signalled_tid; ++i)
        conf_sleep_ms(5);
    /* Both threads could take SIGUSR2, so a signal sent to the process as a whole might be handled
       by the main thread and would give a different ID. */
    tap_ok(r == 0 && signalled_tid == target_tid, "a SIGEV_THREAD_ID timer signals the thread it names");
    timer_delete(id);
    target_stop = 1;
    pthread_join(t, NULL);
    sev.sigev_notify_thread_id = 0x3ffffff0;
    tap_syscall_fails(timer_create(CLOCK_MONOTONIC, &sev, &id), EINVAL, "SIGEV_THREAD_ID naming no thread: EINVAL");
    sev.sigev_notify = 7;
    tap_syscall_fails(timer_create(CLOCK_MONOTONIC, &sev, &id), EINVAL, "an unknown notification: EINVAL");
    signal(SIGUSR2, SIG_DFL);
}

static void check_itimers_and_alarm(void)
{
    tap_child("interval timers: ITIMER_REAL repeats, ITIMER_VIRTUAL and ITIMER_PROF count CPU time", itimer_child,
              NULL, TAP_CHILD_EXITS, 0);
    tap_child("alarm returns the seconds left and delivers SIGALRM", alarm_child, NULL, TAP_CHILD_EXITS, 0);
}

static int settime_as_user(void *arg)
{
    (void)arg;
    /* Giving up root cannot be undone, so this runs in a child. The status 90 tells a failed setup
       from a failed check. */
    if (setuid(1000) != 0)
        return 90;
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    if (clock_settime(CLOCK_REALTIME, &t) != -1 || errno != EPERM)
        return 1;
    struct timeval tv = {t.tv_sec, 0};
    if (settimeofday(&tv, NULL) != -1 || errno != EPERM)
        return 2;
    return 0;
}

/* The alarm clocks answer only when an RTC with an alarm was chosen; without
 * one a read is EINVAL and a timer EOPNOTSUPP. */
static void check_alarm_clocks(void)
{
    struct timespec t, r;
    long g = sys_gettime(CLOCK_BOOTTIME_ALARM, &t);
    /* errno is saved after each call, before the next one can overwrite it. */
    int gerr = errno;
    long s = sys_getres(CLOCK_REALTIME_ALARM, &r);
    int serr = errno;
    struct sigevent sev;
    memset(&sev, 0, sizeof sev);
    sev.sigev_notify = SIGEV_NONE;
    timer_t id;
    int c = timer_create(CLOCK_BOOTTIME_ALARM, &sev, &id);
    int cerr = errno;
    if (g == 0) {
        /* The monotonic clock is read later than the alarm clock, so a second's allowance covers
           the time between the two. */
        tap_ok(s == 0 && ns_of(&t) >= now_ns(CLOCK_MONOTONIC) - 1000000000LL, "the alarm clocks read like their bases");
        tap_ok(c == 0, "root may make an alarm-clock timer");
        if (c == 0)
            timer_delete(id);
    } else {
        tap_ok(gerr == EINVAL && s == -1 && serr == EINVAL, "with no RTC chosen the alarm clocks read EINVAL");
        tap_ok(c == -1 && cerr == EOPNOTSUPP, "and an alarm-clock timer is EOPNOTSUPP");
    }
}

static void check_setting_time(void)
{
    /* Non-blocking, so that the read below fails at once rather than waiting an hour if the clock
       change does not cancel the timer. */
    int tfd = timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK);
    struct timespec now;
    /* Kept to put the clock back at the end. The time the checks take is lost from the real-time
       clock. */
    clock_gettime(CLOCK_REALTIME, &now);
    /* An absolute time one hour ahead, so the timer does not expire by itself before the clock is
       changed. */
    struct itimerspec far = {{0, 0}, {now.tv_sec + 3600, 0}};
    timerfd_settime(tfd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &far, NULL);
    int64_t mono0 = now_ns(CLOCK_MONOTONIC);
    /* Starting half a second into a second leaves 500 ms in which the readings below still show
       the same tv_sec. */
    struct timespec set = {1900000000, 500000000};
    int r = clock_settime(CLOCK_REALTIME, &set);
    struct timespec back;
    clock_gettime(CLOCK_REALTIME, &back);
    tap_ok(r == 0 && back.tv_sec == 1900000000 && back.tv_nsec >= 500000000, "clock_settime of the real-time clock as root");
    tap_ok(now_ns(CLOCK_MONOTONIC) - mono0 < 1000000000LL && now_ns(CLOCK_MONOTONIC) >= mono0,
           "setting it leaves the monotonic clock alone");
    uint64_t n;
    tap_syscall_fails(read(tfd, &n, sizeof n), ECANCELED, "a real-time timerfd with TFD_TIMER_CANCEL_ON_SET: ECANCELED");
    close(tfd);
    struct timeval tv;
    gettimeofday(&tv, NULL);
    tap_ok(tv.tv_sec == 1900000000, "gettimeofday agrees with the clock set");
    struct timespec bad = {0, 1000000000};
    tap_syscall_fails(clock_settime(CLOCK_REALTIME, &bad), EINVAL, "clock_settime with 10^9 ns: EINVAL");
    bad = (struct timespec){-1, 0};
    tap_syscall_fails(clock_settime(CLOCK_REALTIME, &bad), EINVAL, "clock_settime before 1970: EINVAL");
    clock_settime(CLOCK_REALTIME, &now);
    tap_child("an unprivileged user may not set the time: EPERM", settime_as_user, NULL, TAP_CHILD_EXITS, 0);
    struct timex tx;
    /* With no mode bits set, adjtimex changes nothing and only reports; its result is a clock
       state from 0 to 5. */
    memset(&tx, 0, sizeof tx);
    r = adjtimex(&tx);
    tap_ok(r >= 0 && r <= 5, "adjtimex with no changes reports the clock state");
}

static void check_cpu_time(void)
{
    int64_t p0 = now_ns(CLOCK_PROCESS_CPUTIME_ID), t0 = now_ns(CLOCK_THREAD_CPUTIME_ID);
    int64_t start = now_ns(CLOCK_MONOTONIC);
    /* Busy for 50 ms of real time, but only 20 ms of CPU time is asked for below, as other tasks
       may take part of it. */
    while (now_ns(CLOCK_MONOTONIC) - start < 50 * 1000 * 1000)
        ;
    int64_t p1 = now_ns(CLOCK_PROCESS_CPUTIME_ID), t1 = now_ns(CLOCK_THREAD_CPUTIME_ID);
    if (!tap_ok(p1 - p0 >= 20 * 1000 * 1000 && t1 - t0 >= 20 * 1000 * 1000 && p1 >= t1,
                "the CPU-time clocks advance while the thread runs"))
        tap_diag("process %lld ns, thread %lld ns", (long long)(p1 - p0), (long long)(t1 - t0));
    struct tms tm;
    clock_t ticks = times(&tm);
    tap_ok(ticks != (clock_t)-1 && tm.tms_utime + tm.tms_stime > 0, "times reports the process's CPU time");
    pid_t pid = fork();
    if (pid == 0) {
        int64_t s = now_ns(CLOCK_MONOTONIC);
        while (now_ns(CLOCK_MONOTONIC) - s < 50 * 1000 * 1000)
            ;
        _exit(0);
    }
    int st;
    struct rusage ru;
    memset(&ru, 0, sizeof ru);
    /* Collects the child together with its resource usage, which is then added up as user plus
       system time in microseconds. */
    wait4(pid, &st, 0, &ru);
    long us = (long)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000 + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
    tap_ok(us >= 20000, "wait4 reports the child's CPU time");
    /* A CPU-time timer of the process. */
    handle(SIGUSR2);
    hits = 0;
    struct sigevent sev;
    memset(&sev, 0, sizeof sev);
    sev.sigev_notify = SIGEV_SIGNAL;
    sev.sigev_signo = SIGUSR2;
    timer_t t;
    timer_create(CLOCK_PROCESS_CPUTIME_ID, &sev, &t);
    struct itimerspec its = {{0, 0}, {0, 20 * 1000 * 1000}};
    timer_settime(t, 0, &its, NULL);
    start = now_ns(CLOCK_MONOTONIC);
    /* The timer's clock advances only while the process runs, so the wait must spin; sleeping
       would keep it from expiring. */
    while (!hits && now_ns(CLOCK_MONOTONIC) - start < 2000000000LL)
        ;
    tap_ok(hits == 1, "a timer on the process CPU-time clock expires after that much CPU time");
    timer_delete(t);
    signal(SIGUSR2, SIG_DFL);
}

static int inherit_child(void *arg)
{
    (void)arg;
    struct itimerval it;
    /* Checked through both calls, since alarm and ITIMER_REAL are two views of the same timer. */
    getitimer(ITIMER_REAL, &it);
    if (it.it_value.tv_sec || it.it_value.tv_usec)
        return 1;
    if (alarm(0) != 0)
        return 2;
    return 0;
}

static void check_inheritance(void)
{
    /* Long enough not to expire here, so a copy inherited by the child would still show time left. */
    struct itimerval it = {{0, 0}, {100, 0}};
    setitimer(ITIMER_REAL, &it, NULL);
    tap_child("fork leaves the child without its parent's interval timer or alarm", inherit_child, NULL,
              TAP_CHILD_EXITS, 0);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(30);
        /* Runs this program again in its other mode, where main returns the seconds left on the
           alarm as the exit status. A failed exec gives 100, outside the 28 to 30 accepted below. */
        execl("/bin/conf-time", "/bin/conf-time", "alarm-left", (char *)NULL);
        _exit(100);
    }
    int st;
    conf_wait(pid, &st, 0);
    tap_ok(WIFEXITED(st) && WEXITSTATUS(st) >= 28 && WEXITSTATUS(st) <= 30, "a pending alarm survives exec");
    it = (struct itimerval){{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &it, NULL);
    /* The ITIMER_REAL calls above replaced whatever alarm was pending in this process, so the
       time-out is set anew. */
    tap_timeout(40);
}

int main(int argc, char **argv)
{
    /* Comes before the plan, so the program run by check_inheritance gives its answer through the
       exit status alone and reports no results of its own. */
    if (argc > 1 && strcmp(argv[1], "alarm-left") == 0)
        return (int)alarm(0);
    /* The number of results the checks give; branches that skip or choose between cases give the
       same number either way. */
    tap_plan(62);
    tap_timeout(40);
    check_clocks();
    check_vdso();
    check_sleeps();
    check_posix_timers();
    check_itimers_and_alarm();
    check_thread_targeted_timer();
    check_alarm_clocks();
    check_setting_time();
    check_cpu_time();
    check_inheritance();
    return tap_done();
}
