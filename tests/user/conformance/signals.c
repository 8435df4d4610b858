/*
 * Signals: handlers with and without SA_RESTART around a blocking read,
 * SA_SIGINFO fields, masks across fork and exec, recovery from a stack
 * overflow on an alternate stack, real-time signal queueing order,
 * sigsuspend, kill, killpg and tgkill, SIGCHLD with SA_NOCLDWAIT, and a
 * child stopped and continued. Run with "exec-check" it is its own helper,
 * checking what an exec kept of its caller's signal state.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <ucontext.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "conf.h"

/* Runs its checks one after another from main, provoking signals in the process itself, in forked
   children and in threads, and reports what was seen through the tap helpers. Handlers leave their
   evidence in file-level variables, so a check clears these before it sends and reads them once
   the call has returned or a wait has ended. The checks share one set of dispositions and one
   signal mask, so whatever one changes it puts back before the next starts. Cases that would wreck
   the process, such as a stack overflow, a lowered limit or a bad stack pointer, run in a child
   whose wait status carries the verdict. */
#define SELF "/bin/conf-signals"

static volatile sig_atomic_t hits;
static volatile int last_value;
static volatile int order[8];
static volatile int order_len;
/* Checks zero this before each signal, so that fields left from an earlier one cannot satisfy the
   next test. */
static siginfo_t last_info;

static void count(int sig)
{
    (void)sig;
    ++hits;
}

static void record(int sig, siginfo_t *si, void *uc)
{
    (void)uc;
    last_info = *si;
    if (order_len < 8)
        order[order_len++] = (sig << 8) | (si->si_value.sival_int & 0xff);
}

/* Serves both to install a handler and, with SIG_DFL or SIG_IGN, to change or restore a
   disposition. The handler mask is empty, so while a handler runs only its own signal is blocked
   in addition, and not even that with SA_NODEFER. */
static void on(int sig, void (*fn)(int), int flags)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = fn;
    sa.sa_flags = flags;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, NULL);
}

static void on_info(int sig, int flags) { conf_handle_info(sig, record, flags); }

/* A child that signals its parent after 50 ms, then (optionally) writes. */
static pid_t signal_later(int sig, int wfd) { return conf_signal_later(sig, 50, wfd); }

static void check_restart(void)
{
    int p[2], st;
    char c;
    /* This process keeps the write end open as well, so the read on the empty pipe blocks instead
       of seeing end of file. */
    pipe(p);
    on(SIGUSR1, count, 0);
    hits = 0;
    pid_t pid = signal_later(SIGUSR1, -1);
    ssize_t n = read(p[0], &c, 1);
    /* errno is saved at once, since the wait for the child may change it. */
    int err = errno;
    conf_wait(pid, &st, 0);
    tap_ok(n == -1 && err == EINTR && hits == 1, "without SA_RESTART a handled signal ends a blocking read: EINTR");
    on(SIGUSR1, count, SA_RESTART);
    hits = 0;
    /* This time the child gets the write end. Its signal comes before its byte, so the read can
       only return 1 if it survived the handler. */
    pid = signal_later(SIGUSR1, p[1]);
    n = read(p[0], &c, 1);
    conf_wait(pid, &st, 0);
    tap_ok(n == 1 && c == 'z' && hits == 1, "with SA_RESTART the read goes on after the handler and gets the data");
    close(p[0]);
    close(p[1]);
    on(SIGUSR1, SIG_DFL, 0);
}

static void check_siginfo(void)
{
    on_info(SIGUSR1, 0);
    memset(&last_info, 0, sizeof last_info);
    /* An unblocked signal that a single-threaded process sends itself is delivered before the call
       returns, so last_info can be tested on the next line without waiting. */
    sigqueue(getpid(), SIGUSR1, (union sigval){.sival_int = 1234});
    tap_ok(last_info.si_signo == SIGUSR1 && last_info.si_code == SI_QUEUE && last_info.si_pid == getpid() &&
               last_info.si_uid == getuid() && last_info.si_value.sival_int == 1234,
           "SA_SIGINFO: sigqueue gives SI_QUEUE, the sender and the value");
    memset(&last_info, 0, sizeof last_info);
    kill(getpid(), SIGUSR1);
    tap_ok(last_info.si_signo == SIGUSR1 && last_info.si_code == SI_USER && last_info.si_pid == getpid(),
           "SA_SIGINFO: kill gives SI_USER and the sender");
    memset(&last_info, 0, sizeof last_info);
    syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), SIGUSR1);
    tap_ok(last_info.si_code == SI_TKILL, "SA_SIGINFO: tgkill gives SI_TKILL");
    /* A child's end, as SIGCHLD reports it. */
    on_info(SIGCHLD, 0);
    memset(&last_info, 0, sizeof last_info);
    pid_t pid = fork();
    if (pid == 0)
        _exit(6);
    int st;
    /* SIGCHLD comes whenever the child happens to end, so this polls for the handler's copy. The
       child is reaped only afterwards. */
    while (last_info.si_signo != SIGCHLD)
        conf_sleep_ms(5);
    conf_wait(pid, &st, 0);
    /* si_status holds the plain exit code, 6, not the encoded wait status, in which the same exit
       would be 0x600. */
    tap_ok(last_info.si_code == CLD_EXITED && last_info.si_pid == pid && last_info.si_status == 6,
           "SIGCHLD carries CLD_EXITED, the child and its status");
    on(SIGCHLD, SIG_DFL, 0);
    on(SIGUSR1, SIG_DFL, 0);
    /* A negative queue value from another user is not checked here; a bad
     * signal number is. */
    tap_syscall_fails(sigqueue(getpid(), 0x41, (union sigval){0}), EINVAL, "sigqueue of signal 65: EINVAL");
    tap_syscall_fails(kill(getpid(), -1), EINVAL, "kill with a negative signal: EINVAL");
    tap_syscall_fails(kill(0x3ffffff0, SIGTERM), ESRCH, "kill of a process that does not exist: ESRCH");
}

/* Runs in the image started by check_masks_fork_exec, which must have left SIGUSR1 blocked and
   pending, SIGUSR2 ignored and SIGINT handled. The exit status is a set of bits, one for each
   property lost: 0 means all were kept, and 9 (1 + 8) that SIGUSR1 is neither blocked nor pending. */
static int exec_check(void)
{
    sigset_t cur;
    /* With no new set the first argument has no effect and the call only reads the current mask. */
    sigprocmask(SIG_BLOCK, NULL, &cur);
    struct sigaction ign, handled;
    sigaction(SIGUSR2, NULL, &ign);
    sigaction(SIGINT, NULL, &handled);
    int r = 0;
    if (!sigismember(&cur, SIGUSR1))
        r |= 1;
    if (ign.sa_handler != SIG_IGN)
        r |= 2;
    if (handled.sa_handler != SIG_DFL)
        r |= 4;
    sigset_t pend;
    sigpending(&pend);
    if (!sigismember(&pend, SIGUSR1))
        r |= 8;
    return r;
}

static int mask_in_child(void *arg)
{
    (void)arg;
    sigset_t cur;
    sigprocmask(SIG_BLOCK, NULL, &cur);
    sigset_t pend;
    sigpending(&pend);
    /* Pending signals are the parent's own: the child starts with none. */
    return sigismember(&cur, SIGUSR1) && !sigismember(&pend, SIGUSR1) ? 0 : 1;
}

static void check_masks_fork_exec(void)
{
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    /* Blocked before it is sent, SIGUSR1 stays pending in the parent; unblocked, its default
       action would end the program. */
    sigprocmask(SIG_BLOCK, &set, &old);
    kill(getpid(), SIGUSR1);
    tap_child("fork: the child has the parent's mask and none of its pending signals", mask_in_child, NULL,
              TAP_CHILD_EXITS, 0);
    on(SIGUSR2, SIG_IGN, 0);
    on(SIGINT, count, 0);
    pid_t pid = fork();
    if (pid == 0) {
        /* The fork cleared the pending set, so the child needs a SIGUSR1 of its own for the exec
           to carry over. */
        kill(getpid(), SIGUSR1);
        execl(SELF, SELF, "exec-check", (char *)NULL);
        /* Reached only when the exec fails; 100 lies outside the 0 to 15 that exec_check can
           return. */
        _exit(100);
    }
    int st = 0;
    conf_wait(pid, &st, 0);
    if (!tap_ok(WIFEXITED(st) && WEXITSTATUS(st) == 0,
                "exec keeps the mask, ignored signals and pending signals, and resets handlers"))
        tap_diag("status %#x", (unsigned)st);
    on(SIGUSR2, SIG_DFL, 0);
    on(SIGINT, SIG_DFL, 0);
    /* Drop the pending SIGUSR1 before unblocking it. */
    on(SIGUSR1, SIG_IGN, 0);
    sigprocmask(SIG_SETMASK, &old, NULL);
    on(SIGUSR1, SIG_DFL, 0);
}

/* Filled by overflow_child before it overflows its stack; on_segv leaves through it. */
static sigjmp_buf overflow_jump;
static volatile int on_alt_stack;

/* Leaves by a jump, because a plain return would run the faulting instruction again on the same
   exhausted stack. on_alt_stack ends up as 1 only if the kernel reports the alternate stack in use
   and also refuses to replace it. */
static void on_segv(int sig)
{
    (void)sig;
    stack_t cur;
    sigaltstack(NULL, &cur);
    on_alt_stack = (cur.ss_flags & SS_ONSTACK) != 0;
    /* Changing the stack while running on it is refused. */
    stack_t other = {.ss_sp = malloc(65536), .ss_size = 65536, .ss_flags = 0};
    if (sigaltstack(&other, NULL) != -1 || errno != EPERM)
        on_alt_stack = 0;
    siglongjmp(overflow_jump, 1);
}

/* Being volatile, the limit is unknown to the compiler, which therefore cannot treat the recursion
   as endless or work out its result. */
static volatile int recursion_limit = 1 << 30;

/* The volatile pad makes each level take at least 1 KiB of stack, and adding pad[0] after the
   inner call keeps that call from becoming a jump that reuses the frame. With overflow_child's
   limit of 256 KiB the stack runs out after some 256 levels at most, long before recursion_limit. */
static int recurse(int depth)
{
    volatile char pad[1024];
    pad[0] = (char)depth;
    return depth >= recursion_limit ? 0 : recurse(depth + 1) + pad[0];
}

static int overflow_child(void *arg)
{
    (void)arg;
    /* Linux consults this limit when the main stack has to grow, so lowering it works on the
       running process. Only this child is affected. */
    struct rlimit small = {256 * 1024, 256 * 1024};
    setrlimit(RLIMIT_STACK, &small);
    stack_t ss = {.ss_sp = malloc(65536), .ss_size = 65536, .ss_flags = 0};
    if (sigaltstack(&ss, NULL) != 0)
        return 10;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_segv;
    /* Without SA_ONSTACK the kernel would have to write the signal frame to the stack that has
       just run out, and the child would die of SIGSEGV instead of entering the handler. */
    sa.sa_flags = SA_ONSTACK;
    sigaction(SIGSEGV, &sa, NULL);
    /* The nonzero second argument saves the signal mask too, so the jump out of on_segv unblocks
       SIGSEGV again. The jump makes sigsetjmp return 1, which skips the recursion. */
    if (sigsetjmp(overflow_jump, 1) == 0)
        recurse(0);
    if (!on_alt_stack)
        return 11;
    /* Recovered: the program goes on normally. */
    return 42;
}

static void check_sigaltstack(void)
{
    tap_child("a stack overflow is caught on the alternate stack and the program recovers", overflow_child, NULL,
              TAP_CHILD_EXITS, 42);
    stack_t ss = {.ss_sp = malloc(1024), .ss_size = 1024, .ss_flags = 0};
    tap_syscall_fails(sigaltstack(&ss, NULL), ENOMEM, "sigaltstack smaller than the minimum: ENOMEM");
    /* The size is raised above the minimum so that the flags alone are left as the reason for a
       refusal. */
    ss.ss_size = 65536;
    ss.ss_flags = 0x7;
    tap_syscall_fails(sigaltstack(&ss, NULL), EINVAL, "sigaltstack with unknown flags: EINVAL");
    free(ss.ss_sp);
}

static stack_t seen_inside;
static volatile uintptr_t handler_sp;

/* Records two independent views from inside the handler: the address of a local, which shows the
   stack really in use, and the alternate stack the kernel reports at that moment. */
static void look_at_stack(int sig, siginfo_t *si, void *uc)
{
    (void)sig;
    (void)si;
    (void)uc;
    char here;
    handler_sp = (uintptr_t)&here;
    sigaltstack(NULL, &seen_inside);
}

static void *thread_stack_state(void *arg)
{
    stack_t *out = arg;
    sigaltstack(NULL, out);
    return NULL;
}

static void check_autodisarm(void)
{
    /* The flag is the top bit of a 32-bit word. The cast makes it a negative int, the type of
       ss_flags, so it can be compared directly with what sigaltstack returns. */
    enum { SIZE = 65536, SS_AUTODISARM_FLAG = (int)0x80000000u };
    char *mem = malloc(SIZE);
    stack_t ss = {.ss_sp = mem, .ss_size = SIZE, .ss_flags = SS_AUTODISARM_FLAG}, after, old;
    int set = sigaltstack(&ss, &old);
    int set_err = errno;
    /* The real-time frame, whose return restores the alternate stack from
     * the frame (the plain frame has no record of it). */
    conf_handle_info(SIGUSR2, look_at_stack, SA_ONSTACK);
    memset(&seen_inside, 0, sizeof seen_inside);
    raise(SIGUSR2);
    sigaltstack(NULL, &after);
    /* Both halves are needed: the local's address must lie within mem's 65536 bytes, yet the
       kernel must report no alternate stack. An ordinary alternate stack would pass the first and
       show SS_ONSTACK in the second. */
    if (!tap_ok(set == 0 && handler_sp > (uintptr_t)mem && handler_sp <= (uintptr_t)mem + SIZE &&
                    seen_inside.ss_flags == SS_DISABLE && seen_inside.ss_size == 0,
                "SS_AUTODISARM: the handler runs on the alternate stack, which is disarmed meanwhile"))
        tap_diag("set %d (errno %d), stack %p+%d, handler sp %#lx, inside: %p size %lu flags %#x", set, set_err,
                 (void *)mem, SIZE, (unsigned long)handler_sp, seen_inside.ss_sp, (unsigned long)seen_inside.ss_size,
                 (unsigned)seen_inside.ss_flags);
    if (!tap_ok(after.ss_sp == mem && after.ss_size == SIZE && after.ss_flags == SS_AUTODISARM_FLAG,
                "and the return from the handler restores it"))
        tap_diag("after: %p size %lu flags %#x", after.ss_sp, (unsigned long)after.ss_size, (unsigned)after.ss_flags);
    /* The thread starts while this one still has its alternate stack set, so a disabled state in
       the thread shows that the setting was not inherited. */
    stack_t in_thread = {0};
    pthread_t t;
    pthread_create(&t, NULL, thread_stack_state, &in_thread);
    pthread_join(t, NULL);
    tap_ok(in_thread.ss_flags == SS_DISABLE && in_thread.ss_size == 0, "a new thread starts without an alternate stack");
    /* The kernel must let go of the block before it is freed, or a later SA_ONSTACK handler would
       run on freed memory. */
    stack_t off = {.ss_flags = SS_DISABLE};
    sigaltstack(&off, NULL);
    signal(SIGUSR2, SIG_DFL);
    free(mem);
}

static void check_rt_queue(void)
{
    /* Taken with sigtimedwait, which dequeues one signal at a time: handlers
     * would each be entered as the kernel delivers, newest frame first. */
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGRTMIN);
    sigaddset(&set, SIGRTMIN + 2);
    sigaddset(&set, SIGUSR1);
    /* All three signals are blocked so that they pile up. The sends are then interleaved, with the
       higher real-time signal first, so that the order of arrival differs from the order expected
       on taking them. */
    sigprocmask(SIG_BLOCK, &set, &old);
    sigqueue(getpid(), SIGRTMIN + 2, (union sigval){.sival_int = 1});
    sigqueue(getpid(), SIGRTMIN, (union sigval){.sival_int = 2});
    sigqueue(getpid(), SIGRTMIN + 2, (union sigval){.sival_int = 3});
    sigqueue(getpid(), SIGRTMIN, (union sigval){.sival_int = 4});
    sigqueue(getpid(), SIGUSR1, (union sigval){.sival_int = 5});
    sigqueue(getpid(), SIGUSR1, (union sigval){.sival_int = 6});
    int got[8], n = 0;
    /* A zero time-out makes sigtimedwait poll: once nothing is pending it fails at once, which
       ends the loop below. */
    struct timespec none = {0, 0};
    siginfo_t si;
    int sig;
    /* Each entry packs the signal number above the low byte of its value: SIGUSR1, 10 on Linux,
       with value 5 gives 0xa05. The bound on n keeps the writes inside got. */
    while (n < 8 && (sig = sigtimedwait(&set, &si, &none)) > 0)
        got[n++] = (sig << 8) | (si.si_value.sival_int & 0xff);
    int lo = SIGRTMIN, hi = SIGRTMIN + 2;
    /* Standard signals come before real-time ones; one SIGUSR1 stays of two. */
    int ok = n == 5 && got[0] == ((SIGUSR1 << 8) | 5) && got[1] == ((lo << 8) | 2) && got[2] == ((lo << 8) | 4) &&
             got[3] == ((hi << 8) | 1) && got[4] == ((hi << 8) | 3);
    if (!tap_ok(ok, "real-time signals queue: lowest number first, each in the order sent"))
        tap_diag("%d taken: %#x %#x %#x %#x %#x", n, got[0], got[1], got[2], got[3], got[4]);
    tap_ok(n == 5 && got[0] >> 8 == SIGUSR1, "a standard signal sent twice while blocked is pending once");
    tap_syscall_fails(sigtimedwait(&set, &si, &none), EAGAIN, "sigtimedwait with nothing pending: EAGAIN");
    /* Everything sent has been taken by now. A signal still pending would be delivered here, and
       its default action would end the program. */
    sigprocmask(SIG_SETMASK, &old, NULL);
}

static void check_sigsuspend(void)
{
    sigset_t set, old, during;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    /* SIGUSR1 is blocked before the child is started. If it arrives early it stays pending until
       sigsuspend swaps in the empty mask, whereas an unblocked one could be handled before the
       wait began and leave sigsuspend waiting for ever. */
    sigprocmask(SIG_BLOCK, &set, &old);
    on(SIGUSR1, count, 0);
    hits = 0;
    pid_t pid = signal_later(SIGUSR1, -1);
    sigemptyset(&during);
    int r = sigsuspend(&during);
    int err = errno;
    sigset_t after;
    sigprocmask(SIG_BLOCK, NULL, &after);
    int st;
    conf_wait(pid, &st, 0);
    /* The mask during the wait was empty, so finding SIGUSR1 blocked afterwards shows that the
       earlier mask came back. */
    tap_ok(r == -1 && err == EINTR && hits == 1 && sigismember(&after, SIGUSR1),
           "sigsuspend waits for the handled signal, returns EINTR and restores the mask");
    sigprocmask(SIG_SETMASK, &old, NULL);
    on(SIGUSR1, SIG_DFL, 0);
}

static volatile pid_t handler_tid;

static void note_tid(int sig)
{
    (void)sig;
    handler_tid = (pid_t)syscall(SYS_gettid);
}

static volatile pid_t worker_tid;
static volatile int worker_stop;

static void *worker(void *arg)
{
    (void)arg;
    worker_tid = (pid_t)syscall(SYS_gettid);
    while (!worker_stop)
        conf_sleep_ms(5);
    return NULL;
}

/* Starts a thread that stores its ID in worker_tid, once it has. */
static pthread_t start_worker(void *(*fn)(void *))
{
    /* Cleared first so that the loop below waits for the new thread's store and not an older one;
       a thread ID is never 0. The variable is shared, so only one worker can be starting at a
       time. */
    worker_tid = 0;
    pthread_t t;
    pthread_create(&t, NULL, fn, NULL);
    while (!worker_tid)
        conf_sleep_ms(1);
    return t;
}

static void check_kill_family(void)
{
    /* killpg: two children in a group of their own end by one call. */
    pid_t a = fork();
    if (a == 0) {
        setpgid(0, 0);
        pause();
        _exit(1);
    }
    /* Parent and child both make this call, so the group exists whichever runs first. It has to
       exist before the second child can join it. */
    setpgid(a, a);
    pid_t b = fork();
    if (b == 0) {
        setpgid(0, a);
        pause();
        _exit(1);
    }
    setpgid(b, a);
    conf_sleep_ms(20);
    int r = killpg(a, SIGTERM);
    int sa = 0, sb = 0;
    conf_wait(a, &sa, 0);
    conf_wait(b, &sb, 0);
    tap_ok(r == 0 && WIFSIGNALED(sa) && WTERMSIG(sa) == SIGTERM && WIFSIGNALED(sb) && WTERMSIG(sb) == SIGTERM,
           "killpg signals every member of the group");
    /* Both children have been reaped by now, which matters because a zombie still counts as a
       member of its group. */
    tap_syscall_fails(killpg(a, SIGTERM), ESRCH, "killpg of an empty group: ESRCH");

    on(SIGUSR2, note_tid, 0);
    worker_stop = 0;
    pthread_t t = start_worker(worker);
    handler_tid = 0;
    r = (int)syscall(SYS_tgkill, getpid(), worker_tid, SIGUSR2);
    /* Waits about 2 seconds at most (1000 times 2 ms), so a signal that never arrives gives a
       failed result instead of a hang. */
    for (int i = 0; i < 1000 && !handler_tid; ++i)
        conf_sleep_ms(2);
    tap_ok(r == 0 && handler_tid == worker_tid, "tgkill runs the handler in the thread named");
    tap_syscall_fails(syscall(SYS_tgkill, getpid() + 1, worker_tid, SIGUSR2), ESRCH,
                      "tgkill with the wrong thread group: ESRCH");
    tap_syscall_fails(syscall(SYS_tgkill, getpid(), 0, SIGUSR2), EINVAL, "tgkill of thread 0: EINVAL");
    /* The worker loops until this is set, so joining first would block for ever. */
    worker_stop = 1;
    pthread_join(t, NULL);
    on(SIGUSR2, SIG_DFL, 0);

    pid_t pid = fork();
    if (pid == 0) {
        /* Only the child changes its user ID. The parent keeps its own, since queue_limit's child
           has to be able to call setuid later. */
        setuid(1000);
        _exit(kill(1, SIGTERM) == -1 && errno == EPERM ? 0 : 1);
    }
    int st;
    conf_wait(pid, &st, 0);
    tap_ok(WIFEXITED(st) && WEXITSTATUS(st) == 0, "an unprivileged user may not signal init: EPERM");
}

static void check_nocldwait(void)
{
    struct sigaction sa, old;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sa.sa_flags = SA_NOCLDWAIT;
    sigaction(SIGCHLD, &sa, &old);
    pid_t a = fork();
    if (a == 0)
        _exit(0);
    /* This child outlives the first by about 30 ms, so the wait below has something to block on. */
    pid_t b = fork();
    if (b == 0) {
        conf_sleep_ms(30);
        _exit(0);
    }
    int st;
    /* The wait blocks until the last child has gone, then has none to report. */
    pid_t r = waitpid(-1, &st, 0);
    int err = errno;
    tap_ok(r == -1 && err == ECHILD, "SA_NOCLDWAIT: children leave no zombies and wait gives ECHILD");
    /* Signal 0 only tests whether the process exists. A zombie would still be found, so a failure
       shows that the child is entirely gone. */
    tap_ok(kill(a, 0) == -1 && kill(b, 0) == -1, "and both children are gone");
    sigaction(SIGCHLD, &old, NULL);
}

static void check_stop_continue(void)
{
    /* In a process group of its own, whose parent is outside it: a group with
     * no such parent is orphaned, and SIGTSTP would not stop it. */
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        for (;;)
            pause();
    }
    setpgid(pid, pid);
    kill(pid, SIGSTOP);
    int st = 0;
    pid_t r = conf_wait(pid, &st, WUNTRACED);
    tap_ok(r == pid && WIFSTOPPED(st) && WSTOPSIG(st) == SIGSTOP, "a stopped child is reported by WUNTRACED");
    /* Sent only after the stop has been reported, because SIGCONT discards a stop signal that is
       still pending. */
    kill(pid, SIGCONT);
    st = 0;
    r = conf_wait(pid, &st, WCONTINUED);
    tap_ok(r == pid && WIFCONTINUED(st), "its continuation is reported by WCONTINUED");
    kill(pid, SIGTSTP);
    siginfo_t si;
    memset(&si, 0, sizeof si);
    int w = waitid(P_PID, (id_t)pid, &si, WSTOPPED);
    tap_ok(w == 0 && si.si_code == CLD_STOPPED && si.si_status == SIGTSTP, "waitid reports CLD_STOPPED by SIGTSTP");
    /* No SIGCONT is needed first, since SIGKILL also acts on a stopped process. */
    kill(pid, SIGKILL);
    conf_wait(pid, &st, 0);
    tap_ok(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL, "SIGKILL ends a stopped child");
}

/* entries counts runs of nest, nested_depth the runs active at the moment, and max_depth the most
   active at once. All three are cleared before each use. */
static volatile int nested_depth, max_depth, entries;

/* Raises its own signal from inside until it has run three times. */
static void nest(int sig)
{
    ++entries;
    ++nested_depth;
    if (nested_depth > max_depth)
        max_depth = nested_depth;
    /* With SA_NODEFER the raise enters nest again at once, so the depth goes 1, 2, 3. Without it
       the signal stays pending until this run returns with the depth back at 0, so each of the
       three runs sees a depth of 1. */
    if (entries < 3)
        raise(sig);
    --nested_depth;
}

static void check_action_flags(void)
{
    on(SIGUSR1, count, SA_RESETHAND);
    hits = 0;
    raise(SIGUSR1);
    struct sigaction now;
    sigaction(SIGUSR1, NULL, &now);
    tap_ok(hits == 1 && now.sa_handler == SIG_DFL, "SA_RESETHAND: the handler runs once and the action resets");
    on(SIGUSR1, nest, SA_NODEFER);
    nested_depth = max_depth = entries = 0;
    raise(SIGUSR1);
    tap_ok(entries == 3 && max_depth == 3, "SA_NODEFER: the signal nests inside its own handler");
    on(SIGUSR1, nest, 0);
    nested_depth = max_depth = entries = 0;
    raise(SIGUSR1);
    tap_ok(entries == 3 && max_depth == 1, "without it the signal waits until the handler returns");
    on(SIGUSR1, SIG_DFL, 0);

    sigset_t all, cur, old;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &old);
    /* The kernel drops SIGKILL and SIGSTOP from the set without an error, so the mask has to be
       read back. SIGTERM is tested too, to show that the rest of the full set did take effect. */
    sigprocmask(SIG_SETMASK, NULL, &cur);
    tap_ok(!sigismember(&cur, SIGKILL) && !sigismember(&cur, SIGSTOP) && sigismember(&cur, SIGTERM),
           "SIGKILL and SIGSTOP cannot be blocked");
    sigprocmask(SIG_SETMASK, &old, NULL);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = count;
    tap_syscall_fails(sigaction(SIGKILL, &sa, NULL), EINVAL, "a handler for SIGKILL: EINVAL");
    /* The raw system call is used because the C library rejects signal 0 itself and supplies the
       set size on its own. The size the kernel expects is 8 bytes, one bit for each of 64 signals. */
    tap_syscall_fails(syscall(SYS_rt_sigaction, 0, NULL, NULL, 8), EINVAL, "sigaction of signal 0: EINVAL");
    tap_syscall_fails(syscall(SYS_rt_sigaction, SIGUSR1, NULL, NULL, 4), EINVAL,
                      "rt_sigaction with a signal-set size other than 8: EINVAL");
    tap_syscall_fails(syscall(SYS_rt_sigprocmask, 3, &all, NULL, 8), EINVAL, "sigprocmask with an unknown how: EINVAL");

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR2);
    sigprocmask(SIG_BLOCK, &set, &old);
    struct timespec wait = {0, 30 * 1000 * 1000};
    siginfo_t si;
    tap_syscall_fails(sigtimedwait(&set, &si, &wait), EAGAIN, "sigtimedwait ends at its time-out: EAGAIN");
    sigprocmask(SIG_SETMASK, &old, NULL);

    /* SIGCHLD ignored: children are reaped by themselves. */
    on(SIGCHLD, SIG_IGN, 0);
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    int st;
    /* No zombie is left to collect, so the wait blocks until the child has ended and then fails. */
    pid_t r = waitpid(pid, &st, 0);
    int err = errno;
    tap_ok(r == -1 && err == ECHILD, "with SIGCHLD ignored a child leaves no zombie: ECHILD");
    on(SIGCHLD, SIG_DFL, 0);
}

/* Runs in a child because neither the lowered limit nor the changed user ID could be relied on to
   be undone. The exit status names the step: 90 for setuid, 1 to 4 for a send that should have
   fitted, 10 when the fifth was not refused with EAGAIN. */
static int queue_limit(void *arg)
{
    (void)arg;
    struct rlimit four = {4, 4};
    setrlimit(RLIMIT_SIGPENDING, &four);
    /* Queued signals are counted per real user ID, so the change keeps those of the original user
       out of the count. */
    if (setuid(1000) != 0)
        return 90;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGRTMIN);
    /* Blocked, the signals stay queued and use up the limit of 4. */
    sigprocmask(SIG_BLOCK, &set, NULL);
    for (int i = 0; i < 4; ++i) {
        if (sigqueue(getpid(), SIGRTMIN, (union sigval){.sival_int = i}) != 0)
            return 1 + i;
    }
    if (sigqueue(getpid(), SIGRTMIN, (union sigval){.sival_int = 9}) != -1 || errno != EAGAIN)
        return 10;
    return 0;
}

static volatile pid_t got_tid;

static void where(int sig)
{
    (void)sig;
    got_tid = (pid_t)syscall(SYS_gettid);
}

/* Starts with SIGUSR1 blocked, as a new thread inherits its creator's mask. It unblocks the signal
   before publishing its ID, so once start_worker returns this thread is ready to take it. */
static void *unblocked_worker(void *arg)
{
    (void)arg;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_UNBLOCK, &set, NULL);
    worker_tid = (pid_t)syscall(SYS_gettid);
    while (!got_tid)
        conf_sleep_ms(2);
    return NULL;
}

static void check_process_signal_to_threads(void)
{
    tap_child("real-time signals past RLIMIT_SIGPENDING are refused: EAGAIN", queue_limit, NULL, TAP_CHILD_EXITS, 0);
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    on(SIGUSR1, where, 0);
    /* Blocked here before the worker is created, so that the main thread is not a candidate for
       the signal sent to the process. */
    pthread_sigmask(SIG_BLOCK, &set, &old);
    got_tid = 0;
    pthread_t t = start_worker(unblocked_worker);
    kill(getpid(), SIGUSR1);
    /* The worker leaves its loop only once the handler has stored an ID, so the join also waits
       for the delivery. */
    pthread_join(t, NULL);
    tap_ok(got_tid == worker_tid, "a process signal goes to the thread that does not block it");
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    on(SIGUSR1, SIG_DFL, 0);
}

/* A child that sleeps in the call named, stopped and continued partway:
 * the call restarts by itself and takes its whole time. */
static int sleeps_through_stop(void *arg)
{
    int which = (int)(intptr_t)arg;
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    long r = 0;
    if (which == 0) {
        struct timespec req = {0, 300 * 1000 * 1000};
        r = nanosleep(&req, NULL);
    } else if (which == 1) {
        int p[2];
        pipe(p);
        /* The write end stays open and nothing is written, so poll can end normally only by its
           time-out, returning 0. */
        struct pollfd pf = {p[0], POLLIN, 0};
        r = poll(&pf, 1, 300);
    } else {
        static volatile int word;
        struct timespec ts = {0, 300 * 1000 * 1000};
        /* The word holds 0, the value expected, so the wait really sleeps. Its normal end is an
           ETIMEDOUT error, mapped to 0 below so that all three calls share one success value. */
        r = syscall(SYS_futex_time64, &word, 0x80, 0, &ts, NULL, 0);
        r = r == -1 && errno == ETIMEDOUT ? 0 : -2;
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    /* The nanosecond part may be negative and still adds up: from 1.900 s to 2.205 s gives 1000 -
       695 = 305 ms. */
    long ms = (long)(t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000;
    if (r != 0)
        return 1;
    return ms >= 300 ? 0 : 2;
}

static void check_restart_after_stop(void)
{
    static const char *const names[] = {"nanosleep", "poll", "a futex wait"};
    for (int which = 0; which < 3; ++which) {
        pid_t pid = fork();
        if (pid == 0)
            _exit(sleeps_through_stop((void *)(intptr_t)which));
        /* Gives the child time to enter its call of 300 ms. Stopped at about 50 ms and continued
           some 20 ms later, a call that did not restart would end far too early and yield status 1
           or 2. */
        conf_sleep_ms(50);
        kill(pid, SIGSTOP);
        int st = 0;
        conf_wait(pid, &st, WUNTRACED);
        conf_sleep_ms(20);
        kill(pid, SIGCONT);
        conf_wait(pid, &st, 0);
        if (!tap_ok(WIFEXITED(st) && WEXITSTATUS(st) == 0,
                    "%s stopped and continued restarts by itself and keeps its time-out", names[which]))
            tap_diag("status %#x", (unsigned)st);
    }
}

static volatile sig_atomic_t io_hits;
static volatile int io_fd;

static void on_io(int sig, siginfo_t *si, void *uc)
{
    (void)sig;
    (void)uc;
    /* Stored before the count goes up, so the loop that waits on io_hits finds the descriptor
       already set. */
    io_fd = si->si_fd;
    ++io_hits;
}

static void check_async_io_signal(void)
{
    int p[2];
    pipe(p);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_io;
    sa.sa_flags = SA_SIGINFO;
    /* The handler goes in before the pipe is armed, since the default action of a real-time signal
       ends the process. */
    sigaction(SIGRTMIN + 1, &sa, NULL);
    fcntl(p[0], F_SETOWN, getpid());
    /* Choosing a signal this way also makes the kernel fill in si_fd, which the handler reads.
       O_ASYNC is switched on last, when owner and signal are both set. */
    fcntl(p[0], F_SETSIG, SIGRTMIN + 1);
    fcntl(p[0], F_SETFL, O_ASYNC | O_NONBLOCK);
    io_hits = 0;
    io_fd = -1;
    write(p[1], "a", 1);
    for (int i = 0; i < 1000 && !io_hits; ++i)
        conf_sleep_ms(2);
    tap_ok(io_hits == 1 && io_fd == p[0], "O_ASYNC with F_SETSIG: data on a pipe sends the signal naming the descriptor");
    CONF_EQ(fcntl(p[0], F_GETOWN), getpid(), "F_GETOWN returns the owner");
    close(p[0]);
    close(p[1]);
    signal(SIGRTMIN + 1, SIG_DFL);
}

static volatile uintptr_t fault_nip;

/* Steps over the faulting store (one instruction) and blocks SIGUSR2 in the
 * mask the return restores: both through the frame's saved context. */
static void skip_store(int sig, siginfo_t *si, void *ctx)
{
    (void)sig;
    (void)si;
    ucontext_t *uc = ctx;
    fault_nip = uc->uc_regs->gregs[32];
    /* PowerPC instructions are 4 bytes long. Left unchanged, the address would lead back to the
       same store, which would fault again without end. */
    uc->uc_regs->gregs[32] += 4;
    sigaddset(&uc->uc_sigmask, SIGUSR2);
}

static void check_frame_context(void)
{
    /* The page can be read but not written, so the store below raises SIGSEGV. */
    volatile int *ro = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    struct sigaction sa, old;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = skip_store;
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &sa, &old);
    sigset_t before, after;
    sigprocmask(SIG_SETMASK, NULL, &before);
    fault_nip = 0;
    uintptr_t at;
    int after_value = 5;
    /* The bl leaves the address of label 1 in the link register, and mflr, which sits at that
       label, copies it out. The store is the next instruction, hence at + 4: if at is 0x1000, the
       store is at 0x1004 and the program resumes at 0x1008. There li turns 5 into 7, showing that
       execution went on just after the store. */
    __asm__ volatile("bl 1f\n"
                     "1: mflr %0\n"
                     "stw %2,0(%1)\n"
                     "li %2,7\n"
                     : "=&r"(at), "+b"(ro), "+r"(after_value)
                     :
                     : "lr", "memory");
    sigprocmask(SIG_SETMASK, NULL, &after);
    sigaction(SIGSEGV, &old, NULL);
    tap_ok(fault_nip == at + 4 && after_value == 7,
           "the frame's saved instruction address is the faulting store, and a changed one is where the program resumes");
    tap_ok(!sigismember(&before, SIGUSR2) && sigismember(&after, SIGUSR2),
           "a mask changed in the frame is the mask after the handler returns");
    /* SIGUSR2 was left blocked by the handler's change and has to be unblocked again for the rest
       of the program. */
    sigprocmask(SIG_SETMASK, &before, NULL);
    munmap((void *)ro, 4096);
}

/* The child's stack pointer moves to a page with nothing mapped, then it
 * makes one system call: kill of itself with SIGUSR1 (handled, classic
 * frame) or sigreturn. The call never comes back. */
static void call_on_unmapped_stack(long nr, long a, long b, uintptr_t sp)
{
    /* The number and arguments are bound to the registers the PowerPC system call reads, so they
       are in place before the stack pointer moves. After that nothing may touch the stack, which
       is why the move, the call and the closing loop form one assembly block. */
    register long r0 __asm__("r0") = nr;
    register long r3 __asm__("r3") = a;
    register long r4 __asm__("r4") = b;
    __asm__ volatile("mr 1,%3\n"
                     "sc\n"
                     "1: b 1b\n"
                     : "+r"(r0), "+r"(r3), "+r"(r4)
                     : "r"(sp)
                     : "memory");
}

static int child_signal_status(long nr, int with_handler)
{
    /* Mapping and unmapping a block finds a range of addresses that is free. The child inherits
       the same hole through fork. */
    void *hole = mmap(NULL, 65536, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (hole == MAP_FAILED)
        return -1;
    munmap(hole, 65536);
    pid_t pid = fork();
    if (pid == 0) {
        /* Without a handler SIGUSR1 would end the child by its default action and no frame would
           be written at all. */
        if (with_handler) {
            struct sigaction sa;
            memset(&sa, 0, sizeof sa);
            sa.sa_handler = count;
            sigaction(SIGUSR1, &sa, NULL);
        }
        /* Points to the middle of the hole, which leaves 32 KiB of unmapped addresses below it for
           a frame that grows downwards, and as much above. */
        call_on_unmapped_stack(nr, getpid(), SIGUSR1, (uintptr_t)hole + 32768);
        _exit(1);
    }
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid)
        return -1;
    return st;
}

static void check_unwritable_frames(void)
{
    int st = child_signal_status(SYS_kill, 1);
    /* A status above 0 rules out the -1 that child_signal_status returns when the mapping, the
       fork or the wait fails. */
    tap_ok(st > 0 && WIFSIGNALED(st) && WTERMSIG(st) == SIGSEGV,
           "a handled signal whose frame cannot be written ends the process with SIGSEGV");
    st = child_signal_status(SYS_sigreturn, 0);
    tap_ok(st > 0 && WIFSIGNALED(st) && WTERMSIG(st) == SIGSEGV,
           "sigreturn from a stack with no frame on it ends the process with SIGSEGV");
}

int main(int argc, char **argv)
{
    /* Handled before the plan is announced, because this run reports to its parent through the
       exit status alone. */
    if (argc > 1 && strcmp(argv[1], "exec-check") == 0)
        return exec_check();
    /* Must equal the number of results reported below. check_restart_after_stop counts as three,
       one for each pass of its loop. */
    tap_plan(54);
    tap_timeout(40);
    check_restart();
    check_siginfo();
    check_masks_fork_exec();
    check_sigaltstack();
    check_autodisarm();
    check_rt_queue();
    check_sigsuspend();
    check_kill_family();
    check_nocldwait();
    check_stop_continue();
    check_action_flags();
    check_process_signal_to_threads();
    check_restart_after_stop();
    check_async_io_signal();
    check_frame_context();
    check_unwritable_frames();
    return tap_done();
}
