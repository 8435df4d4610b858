/*
 * Threads as the C library makes them: pthread_create (clone with the
 * thread, TLS and child-clear-TID flags) and pthread_join, thread-local
 * storage, mutexes and condition variables under contention (futexes), the
 * futex calls' own results, and a robust mutex whose owner dies.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <limits.h>
#include "orvek/futex_ops.h"
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "conf.h"

/* The 64-bit time-out form of the call, matching the C library's timespec. */
static long futex(volatile int *addr, int op, int val, const struct timespec *ts)
{
    /* Returns what syscall does: the call's result, or -1 with the reason in errno. The second
       address and the last value are unused by plain waits and wakes, so they are passed as NULL
       and 0. */
    return syscall(SYS_futex_time64, addr, op, val, ts, NULL, 0);
}

/* Each new thread gets a fresh copy holding 5, whatever the creating thread has stored in its own
   copy by then. */
static __thread int tls_value = 5;

struct ident {
    pid_t pid, tid;
    int tls_before, tls_after;
};

/* Fills in the creator's struct ident through arg. That struct lives on the creator's stack, so
   the creator has to join this thread before it reads the fields or returns. */
static void *report_ident(void *arg)
{
    struct ident *id = arg;
    id->pid = getpid();
    id->tid = (pid_t)syscall(SYS_gettid);
    id->tls_before = tls_value;
    tls_value = 100;
    id->tls_after = tls_value;
    return (void *)(intptr_t)0x5a5a;
}

static void check_create_join(void)
{
    struct ident id;
    memset(&id, 0, sizeof id);
    /* Changed before the thread exists: a thread that wrongly copied its creator's storage would
       then report 7 rather than 5 in tls_before. */
    tls_value = 7;
    pthread_t t;
    void *ret = NULL;
    int rc = pthread_create(&t, NULL, report_ident, &id);
    /* Joins only when the creation worked, since t is not set otherwise; the -1 then makes the
       check below fail. */
    int jc = rc == 0 ? pthread_join(t, &ret) : -1;
    tap_ok(rc == 0 && jc == 0 && ret == (void *)(intptr_t)0x5a5a, "pthread_join returns the thread's value");
    /* The caller is the main thread, whose thread ID equals the process ID, so the new thread's ID
       must differ from getpid(). */
    tap_ok(id.pid == getpid() && id.tid != getpid() && id.tid > 0,
           "a thread shares the process ID and has a thread ID of its own");
    tap_ok(id.tls_before == 5 && id.tls_after == 100 && tls_value == 7,
           "thread-local storage starts from its image and is the thread's own");
    /* The joined thread's ID is released: signalling it finds nobody. */
    tap_syscall_fails(syscall(SYS_tgkill, getpid(), id.tid, 0), ESRCH, "tgkill of a joined thread: ESRCH");
}

/* Four workers of 20000 rounds each must leave the counter at 80000. */
enum { WORKERS = 4, ROUNDS = 20000 };
static pthread_mutex_t counter_lock = PTHREAD_MUTEX_INITIALIZER;
static long counter;

static void *bump(void *arg)
{
    (void)arg;
    for (int i = 0; i < ROUNDS; ++i) {
        pthread_mutex_lock(&counter_lock);
        /* The increment is split into a load and a store with a yield between them in every 256th
           round. If the lock let a second worker in, both would load the same value and one
           increment would be lost, leaving the total below 80000. */
        long v = counter;
        if ((i & 255) == 0)
            sched_yield();
        counter = v + 1;
        pthread_mutex_unlock(&counter_lock);
    }
    return NULL;
}

static void check_mutex_contention(void)
{
    pthread_t t[WORKERS];
    counter = 0;
    for (int i = 0; i < WORKERS; ++i)
        pthread_create(&t[i], NULL, bump, NULL);
    for (int i = 0; i < WORKERS; ++i)
        pthread_join(t[i], NULL);
    /* Read without the lock, which is fine once every worker has been joined. */
    if (!tap_ok(counter == (long)WORKERS * ROUNDS, "a mutex under contention loses no increment"))
        tap_diag("counter %ld", counter);
}

/* A bounded queue with one producer and several consumers. */
enum { SLOTS = 4, ITEMS = 2000 };
static pthread_mutex_t q_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t q_not_empty = PTHREAD_COND_INITIALIZER, q_not_full = PTHREAD_COND_INITIALIZER;
/* A ring guarded by q_lock: q_head is the index of the oldest item and q_count the number held, so
   the next free slot is (q_head + q_count) % SLOTS. With q_head 3 and q_count 2, the items sit in
   slots 3 and 0 and the next one goes into slot 1. */
static int q_items[SLOTS], q_head, q_count, q_done;
static long q_sum;

static void *consume(void *arg)
{
    (void)arg;
    for (;;) {
        pthread_mutex_lock(&q_lock);
        /* The condition is tested again after each wake-up, because a wait may return without a
           signal and another consumer may have taken the item first. */
        while (q_count == 0 && !q_done)
            pthread_cond_wait(&q_not_empty, &q_lock);
        /* An empty queue at this point means q_done is set. Items still queued when q_done is set
           are taken first, so none is left behind. */
        if (q_count == 0) {
            pthread_mutex_unlock(&q_lock);
            return NULL;
        }
        int v = q_items[q_head];
        q_head = (q_head + 1) % SLOTS;
        --q_count;
        q_sum += v;
        /* One slot came free and only one thread ever waits for space, so a single signal is
           enough. */
        pthread_cond_signal(&q_not_full);
        pthread_mutex_unlock(&q_lock);
    }
}

static void check_condvar(void)
{
    pthread_t t[WORKERS];
    for (int i = 0; i < WORKERS; ++i)
        pthread_create(&t[i], NULL, consume, NULL);
    for (int v = 1; v <= ITEMS; ++v) {
        pthread_mutex_lock(&q_lock);
        while (q_count == SLOTS)
            pthread_cond_wait(&q_not_full, &q_lock);
        q_items[(q_head + q_count) % SLOTS] = v;
        ++q_count;
        pthread_cond_signal(&q_not_empty);
        pthread_mutex_unlock(&q_lock);
    }
    pthread_mutex_lock(&q_lock);
    /* Set under the lock, so that a consumer cannot test q_done and then fall asleep just after
       missing the broadcast. All the consumers may be asleep here; waking only one would leave the
       joins below waiting for the others. */
    q_done = 1;
    pthread_cond_broadcast(&q_not_empty);
    pthread_mutex_unlock(&q_lock);
    for (int i = 0; i < WORKERS; ++i)
        pthread_join(t[i], NULL);
    /* The items are 1 to 2000, so the sum must be 2000 * 2001 / 2 = 2001000. A lost item lowers it
       and one taken twice raises it. */
    tap_ok(q_sum == (long)ITEMS * (ITEMS + 1) / 2, "condition variables pass every item of a bounded queue once");
}

static void check_futex_calls(void)
{
    volatile int word = 1;
    /* The word holds 1 and the call expects 2, so it returns at once; with no time-out given, a
       wait that ignored the mismatch would never end. */
    tap_syscall_fails(futex(&word, (FUTEX_WAIT | FUTEX_PRIVATE_FLAG), 2, NULL), EAGAIN,
                      "FUTEX_WAIT on a changed value: EAGAIN");
    /* 20 ms, counted from the call. The word matches this time, and nobody wakes it, so only the
       time-out can end the wait. */
    struct timespec ts = {0, 20 * 1000 * 1000};
    tap_syscall_fails(futex(&word, (FUTEX_WAIT | FUTEX_PRIVATE_FLAG), 1, &ts), ETIMEDOUT,
                      "FUTEX_WAIT with a relative time-out: ETIMEDOUT");
    CONF_EQ(futex(&word, (FUTEX_WAKE | FUTEX_PRIVATE_FLAG), INT_MAX, NULL), 0, "FUTEX_WAKE with no waiter wakes 0");
    /* Nanoseconds must lie between 0 and 999999999; this is the first value past the range. The
       word still matches, so a time-out accepted by mistake would show up as ETIMEDOUT. */
    struct timespec bad = {0, 1000000000L};
    tap_syscall_fails(futex(&word, (FUTEX_WAIT | FUTEX_PRIVATE_FLAG), 1, &bad), EINVAL,
                      "FUTEX_WAIT with a time-out of 10^9 ns: EINVAL");
    /* One byte into the word is an address that is not a multiple of four, which a futex word must
       be. */
    tap_syscall_fails(syscall(SYS_futex_time64, (char *)&word + 1, (FUTEX_WAIT | FUTEX_PRIVATE_FLAG), 1, NULL, NULL, 0), EINVAL,
                      "FUTEX_WAIT on an unaligned word: EINVAL");
}

static volatile int wake_word;

/* The thread's return value is the number of waiters its wake found, which the joining side checks
   together with the result of its own wait. */
static void *wake_later(void *arg)
{
    (void)arg;
    /* Gives the main thread time to fall asleep on the word, so that the usual path is a real
       wake-up. */
    conf_sleep_ms(30);
    /* The store comes before the wake. A waiter that has not yet slept then finds 1 where it
       expects 0 and gets EAGAIN, rather than sleeping through a wake that has already happened. */
    wake_word = 1;
    return (void *)futex(&wake_word, (FUTEX_WAKE | FUTEX_PRIVATE_FLAG), 1, NULL);
}

static void check_futex_wake(void)
{
    wake_word = 0;
    pthread_t t;
    pthread_create(&t, NULL, wake_later, NULL);
    struct timespec ts = {5, 0};
    long r;
    /* A signal may end the wait early, in which case it starts again with the full five seconds. */
    do
        r = futex(&wake_word, (FUTEX_WAIT | FUTEX_PRIVATE_FLAG), 0, &ts);
    while (r == -1 && errno == EINTR);
    void *woken = NULL;
    pthread_join(t, &woken);
    /* Woken (0) or, when the store came first, the value had changed. */
    int err = errno;
    /* A wait that returned 0 must pair with a wake that counted exactly one waiter; a wait refused
       with EAGAIN accepts any count. */
    if (!tap_ok((r == 0 && (long)woken == 1) || (r == -1 && err == EAGAIN),
                "FUTEX_WAKE wakes the thread waiting on the word"))
        tap_diag("wait returned %ld (errno %d), wake returned %ld", r, err, (long)woken);
}

static pthread_mutex_t robust;

/* The kernel goes through a dying thread's list of held robust mutexes and marks each one's owner
   as dead. That is what the next locker is told about. */
static void *lock_and_die(void *arg)
{
    (void)arg;
    pthread_mutex_lock(&robust);
    return NULL; /* exits holding the lock */
}

static void check_robust_mutex(void)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&robust, &attr);
    pthread_t t;
    pthread_create(&t, NULL, lock_and_die, NULL);
    pthread_join(t, NULL);
    /* EOWNERDEAD still means that the lock was taken: the caller now owns the mutex and has to
       repair it and unlock it. */
    int r = pthread_mutex_lock(&robust);
    CONF_EQ(r, EOWNERDEAD, "a robust mutex whose owner died locks with EOWNERDEAD");
    if (r == EOWNERDEAD) {
        /* The order matters: unlocking before pthread_mutex_consistent would make the mutex
           unusable for good, with later locks failing with ENOTRECOVERABLE. */
        tap_ok(pthread_mutex_consistent(&robust) == 0 && pthread_mutex_unlock(&robust) == 0,
               "the new owner marks it consistent and unlocks it");
        r = pthread_mutex_lock(&robust);
        tap_ok(r == 0 && pthread_mutex_unlock(&robust) == 0, "the mutex is then usable as before");
    } else {
        /* Two skips stand in for the two checks above, so the number of results stays at what main
           plans. */
        tap_skip("no EOWNERDEAD", "the new owner marks it consistent and unlocks it");
        tap_skip("no EOWNERDEAD", "the mutex is then usable as before");
    }
}

static void *exit_whole_process(void *arg)
{
    (void)arg;
    /* _exit ends the whole process and not just the calling thread. */
    _exit(17);
    return NULL;
}

static void check_exit_group_from_thread(void)
{
    /* Done in a child, since the exit would otherwise end the test program itself. */
    pid_t pid = fork();
    if (pid == 0) {
        pthread_t t;
        pthread_create(&t, NULL, exit_whole_process, NULL);
        /* The child's main thread never leaves this loop, so a status of 17 can only come from the
           other thread. */
        for (;;)
            pause();
    }
    int st = 0;
    conf_wait(pid, &st, 0);
    tap_ok(WIFEXITED(st) && WEXITSTATUS(st) == 17, "exit from a thread ends every thread of the process");
}

/* For the requeue and wake-op commands the kernel reads the time-out argument as a second count,
   so val2 goes in that place as a plain number. */
static long futex6(volatile int *a, int op, int val, long val2, volatile int *b, int val3)
{
    return syscall(SYS_futex_time64, a, op, val, val2, b, val3);
}

static volatile int rq_word, rq_target, rq_waiting;

static void *wait_on_word(void *arg)
{
    (void)arg;
    /* Three threads add to this at the same time, so the addition has to be atomic. It counts
       threads about to wait, not threads already asleep. */
    __atomic_add_fetch(&rq_waiting, 1, __ATOMIC_SEQ_CST);
    long r;
    do
        r = futex(&rq_word, FUTEX_WAIT | FUTEX_PRIVATE_FLAG, 0, NULL);
    while (r == -1 && errno == EINTR);
    return (void *)r;
}

static void check_requeue_and_wake_op(void)
{
    const int P = FUTEX_PRIVATE_FLAG;
    rq_word = 0;
    rq_target = 0;
    rq_waiting = 0;
    /* The last argument is the value expected in the first word. It holds 0, not 5, so the call
       fails before it touches any waiter. */
    tap_syscall_fails(futex6(&rq_word, FUTEX_CMP_REQUEUE | P, 1, 1, &rq_target, 5), EAGAIN,
                      "FUTEX_CMP_REQUEUE with a value that does not match: EAGAIN");
    pthread_t t[3];
    for (int i = 0; i < 3; ++i)
        pthread_create(&t[i], NULL, wait_on_word, NULL);
    while (rq_waiting < 3)
        conf_sleep_ms(5);
    /* rq_waiting is raised before the futex call, so this pause lets all three threads actually
       fall asleep. One that came late would be missing from the count of 3 below. */
    conf_sleep_ms(30);
    /* Wake one, move the other two to the second word. */
    long moved = futex6(&rq_word, FUTEX_CMP_REQUEUE | P, 1, 2, &rq_target, 0);
    CONF_EQ(moved, 3, "FUTEX_CMP_REQUEUE wakes one waiter and moves two, returning 3");
    conf_sleep_ms(20);
    CONF_EQ(futex(&rq_word, FUTEX_WAKE | P, 10, NULL), 0, "no waiter is left on the first word");
    /* FUTEX_WAKE_OP: set the second word to 1, wake one on each word when its
     * old value was 0 (op SET 1, compare EQ 0). */
    int wake_op = (0 << 28) | (0 << 24) | (1 << 12) | 0;
    /* The first word has no waiters left, so it adds 0. The second word held 0, which meets the
       comparison, so one of its two waiters wakes and the total is 1. */
    long woken = futex6(&rq_word, FUTEX_WAKE_OP | P, 1, 1, &rq_target, wake_op);
    tap_ok(woken == 1 && rq_target == 1, "FUTEX_WAKE_OP changes the second word and wakes one of its waiters");
    /* One waiter was woken by the requeue, one by the wake-op and the last one here. All three
       have to be awake before the joins below can finish. */
    CONF_EQ(futex(&rq_target, FUTEX_WAKE | P, 10, NULL), 1, "FUTEX_WAKE then wakes the last requeued waiter");
    for (int i = 0; i < 3; ++i)
        pthread_join(t[i], NULL);
    struct timespec ts = {0, 1000};
    tap_syscall_fails(futex(&rq_word, FUTEX_WAIT | P | FUTEX_CLOCK_REALTIME, 0, &ts), ENOSYS,
                      "FUTEX_CLOCK_REALTIME with a plain wait: ENOSYS");
    tap_syscall_fails(futex(&rq_word, 14 | P, 0, NULL), ENOSYS, "an unknown futex command: ENOSYS");
}

static pthread_mutex_t pi_lock;
static long pi_counter;

static void *pi_bump(void *arg)
{
    (void)arg;
    for (int i = 0; i < 2000; ++i) {
        pthread_mutex_lock(&pi_lock);
        /* The same split increment as in bump, yielding every 64 rounds while the lock is held. */
        long v = pi_counter;
        if ((i & 63) == 0)
            sched_yield();
        pi_counter = v + 1;
        pthread_mutex_unlock(&pi_lock);
    }
    return NULL;
}

static void check_pi_mutex(void)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    /* The result is kept for the check below: if the protocol were refused, an ordinary mutex
       would also count to 6000 and the test would pass without having used priority inheritance. */
    int r = pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    pthread_mutex_init(&pi_lock, &attr);
    pthread_t t[3];
    pi_counter = 0;
    for (int i = 0; i < 3; ++i)
        pthread_create(&t[i], NULL, pi_bump, NULL);
    for (int i = 0; i < 3; ++i)
        pthread_join(t[i], NULL);
    if (!tap_ok(r == 0 && pi_counter == 6000, "a priority-inheritance mutex under contention loses no increment"))
        tap_diag("setprotocol %d, counter %ld", r, pi_counter);
    pthread_mutex_lock(&pi_lock);
    /* The mutex is held by this same thread, so a trylock must report EBUSY without blocking. */
    CONF_EQ(pthread_mutex_trylock(&pi_lock), EBUSY, "trylock of a held PI mutex: EBUSY");
    pthread_mutex_unlock(&pi_lock);
    /* The kernel's own check: a PI lock of a word the caller owns. */
    volatile int word = (int)syscall(SYS_gettid);
    /* A PI futex word holds its owner's thread ID, and the word was set to the caller's own, so
       waiting for it could never end. */
    tap_syscall_fails(futex(&word, FUTEX_LOCK_PI | FUTEX_PRIVATE_FLAG, 0, NULL), EDEADLK,
                      "FUTEX_LOCK_PI of a word the caller owns: EDEADLK");
    /* Zero means that nobody owns the word, so the caller is not its owner and may not unlock it. */
    word = 0;
    tap_syscall_fails(futex(&word, FUTEX_UNLOCK_PI | FUTEX_PRIVATE_FLAG, 0, NULL), EPERM,
                      "FUTEX_UNLOCK_PI of a word the caller does not own: EPERM");
}

static void check_robust_across_processes(void)
{
    /* The mapping is shared, so after fork both processes use the same mutex. With a private one
       the child would lock only its own copy. */
    pthread_mutex_t *m = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(m, &attr);
    pid_t pid = fork();
    if (pid == 0) {
        pthread_mutex_lock(m);
        /* The child ends while holding the mutex, and the kernel marks the owner as dead. */
        _exit(0);
    }
    int st;
    conf_wait(pid, &st, 0);
    CONF_EQ(pthread_mutex_lock(m), EOWNERDEAD, "a shared robust mutex whose owning process died: EOWNERDEAD");
    /* The lock above was granted despite its error, so it is repaired and released before its page
       is unmapped. */
    pthread_mutex_consistent(m);
    pthread_mutex_unlock(m);
    munmap(m, 4096);
}

static volatile int cancel_reached;

static void *cancellable(void *arg)
{
    (void)arg;
    cancel_reached = 1;
    for (;;)
        pause(); /* a cancellation point */
    return NULL;
}

static pthread_barrier_t barrier;
static volatile int after_barrier;

static void *at_barrier(void *arg)
{
    (void)arg;
    pthread_barrier_wait(&barrier);
    __atomic_add_fetch(&after_barrier, 1, __ATOMIC_SEQ_CST);
    return NULL;
}

static void check_cancel_and_barrier(void)
{
    pthread_t t;
    cancel_reached = 0;
    pthread_create(&t, NULL, cancellable, NULL);
    while (!cancel_reached)
        conf_sleep_ms(2);
    /* Lets the thread get from setting the flag into pause. A request that arrives sooner stays
       pending and takes effect at pause, as cancellation is deferred by default. */
    conf_sleep_ms(10);
    void *ret = NULL;
    int c = pthread_cancel(t);
    int j = pthread_join(t, &ret);
    tap_ok(c == 0 && j == 0 && ret == PTHREAD_CANCELED, "pthread_cancel ends a thread blocked in pause");

    /* Four arrivals: the three threads and the caller. */
    pthread_barrier_init(&barrier, NULL, 4);
    pthread_t ts[3];
    after_barrier = 0;
    for (int i = 0; i < 3; ++i)
        pthread_create(&ts[i], NULL, at_barrier, NULL);
    conf_sleep_ms(30);
    /* Sampled while the caller has not yet arrived, so no thread may have passed the barrier. */
    int early = after_barrier;
    pthread_barrier_wait(&barrier);
    for (int i = 0; i < 3; ++i)
        pthread_join(ts[i], NULL);
    tap_ok(early == 0 && after_barrier == 3, "a barrier holds its threads until the last arrives");
}

/* A thread made with the clone flags the C library uses, by hand: its TLS
 * register, its thread ID stored in both places, and the clear-and-wake of
 * its child TID word when it exits. */
static volatile uintptr_t seen_tls;
/* Written by the kernel: the new thread's ID when it starts, then 0 when it exits. It is volatile
   because the waiting loop has to read it afresh each time. */
static volatile pid_t child_tid_word;
static pid_t parent_tid_word;
static char raw_stack[16384] __attribute__((aligned(16)));
static char fake_tls[64];

/* r2 is the thread pointer on 32-bit PowerPC. Here it points at a made-up area with no C library
   thread data, so the function must avoid anything that reads thread-local storage, stack guards
   included. */
__attribute__((no_stack_protector)) static int raw_thread(void *arg)
{
    (void)arg;
    uintptr_t r2;
    __asm__ volatile("mr %0,2" : "=r"(r2));
    seen_tls = r2;
    return 0;
}

static void check_raw_clone(void)
{
    /* CLONE_THREAD needs CLONE_SIGHAND, which in turn needs CLONE_VM; without them the call fails
       with EINVAL. Such a thread cannot be waited for with wait, so its TID word is what tells of
       its end. */
    int flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM | CLONE_SETTLS |
                CLONE_PARENT_SETTID | CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID;
    /* Any value but 0 serves: the loop below takes 0 to mean that the thread has exited, and it
       may look before the thread has stored its ID. */
    child_tid_word = -1;
    parent_tid_word = 0;
    seen_tls = 0;
    uintptr_t tls = (uintptr_t)fake_tls + 0x7000;
    /* The stack grows downwards, so clone is given the address just past its end. */
    int tid = clone(raw_thread, raw_stack + sizeof raw_stack, flags, NULL, &parent_tid_word, (void *)tls,
                    (pid_t *)&child_tid_word);
    /* Wait on the child TID word until the exit clears it. */
    struct timespec ts = {5, 0};
    for (int i = 0; i < 100 && child_tid_word != 0; ++i) {
        /* Read once and tested again, because the exit may clear the word after the loop's own
           test; a wait for the value 0 would then sleep until its time-out. */
        pid_t v = child_tid_word;
        /* No FUTEX_PRIVATE_FLAG here: the kernel's wake at thread exit is a shared one and would
           not find a private waiter. If the word changes from -1 to the thread's ID before the
           wait begins, the call returns at once and the loop tries again. */
        if (v != 0)
            futex(&child_tid_word, FUTEX_WAIT, v, &ts);
    }
    tap_ok(tid > 0 && parent_tid_word == tid, "CLONE_PARENT_SETTID stores the new thread's ID in the parent");
    tap_ok(seen_tls == tls, "CLONE_SETTLS gives the thread its TLS register");
    tap_ok(child_tid_word == 0, "CLONE_CHILD_CLEARTID clears the word at exit and wakes its waiter");
}

static volatile sig_atomic_t usr1_hits;

static void on_usr1(int sig)
{
    (void)sig;
    ++usr1_hits;
}

static volatile int restart_word;

/* Signals the main thread with SIGUSR1 after 30 ms, then wakes the word 30 ms
 * later. */
static void *signal_then_wake(void *arg)
{
    /* arg points to a variable on the stack of interrupted_wait, which joins this thread before it
       returns. */
    pthread_t target = *(pthread_t *)arg;
    conf_sleep_ms(30);
    pthread_kill(target, SIGUSR1);
    conf_sleep_ms(30);
    restart_word = 1;
    /* If the signal has already ended the wait, this wakes nobody, which does no harm. */
    futex(&restart_word, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, NULL);
    return NULL;
}

/* A futex wait interrupted by a handled signal: the wait's result. */
static long interrupted_wait(int sa_flags, const struct timespec *ts)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_usr1;
    sa.sa_flags = sa_flags;
    sigaction(SIGUSR1, &sa, NULL);
    usr1_hits = 0;
    restart_word = 0;
    pthread_t self = pthread_self(), t;
    pthread_create(&t, NULL, signal_then_wake, &self);
    long r = futex(&restart_word, FUTEX_WAIT | FUTEX_PRIVATE_FLAG, 0, ts);
    /* errno is folded into the result at once, before the join and the signal call can change it. */
    if (r == -1)
        r = -errno;
    pthread_join(t, NULL);
    signal(SIGUSR1, SIG_DFL);
    return r;
}

static void check_futex_signals(void)
{
    /* The signal arrives at about 30 ms and the wait resumes after the handler; the wake at about
       60 ms ends it with 0. One handler run shows that the wait really was interrupted. */
    long r = interrupted_wait(SA_RESTART, NULL);
    tap_ok(r == 0 && usr1_hits == 1, "a futex wait without a time-out restarts after an SA_RESTART handler");
    r = interrupted_wait(0, NULL);
    tap_ok(r == -EINTR && usr1_hits == 1, "without SA_RESTART the handler ends it with EINTR");
    struct timespec ts = {5, 0};
    r = interrupted_wait(SA_RESTART, &ts);
    tap_ok(r == -EINTR && usr1_hits == 1, "a futex wait with a time-out ends with EINTR even under SA_RESTART");
}

int main(void)
{
    /* The number of results the checks below give, skipped ones included; it has to change when a
       check is added or removed. */
    tap_plan(36);
    tap_timeout(40);
    check_create_join();
    check_mutex_contention();
    check_condvar();
    check_futex_calls();
    check_futex_wake();
    check_robust_mutex();
    check_exit_group_from_thread();
    check_requeue_and_wake_op();
    check_pi_mutex();
    check_robust_across_processes();
    check_cancel_and_barrier();
    check_raw_clone();
    check_futex_signals();
    return tap_done();
}
