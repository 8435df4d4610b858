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
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "conf.h"

/* The 64-bit time-out form of the call, matching the C library's timespec. */
static long futex(volatile int *addr, int op, int val, const struct timespec *ts)
{
    return syscall(SYS_futex_time64, addr, op, val, ts, NULL, 0);
}

static __thread int tls_value = 5;

struct ident {
    pid_t pid, tid;
    int tls_before, tls_after;
};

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
    tls_value = 7;
    pthread_t t;
    void *ret = NULL;
    int rc = pthread_create(&t, NULL, report_ident, &id);
    int jc = rc == 0 ? pthread_join(t, &ret) : -1;
    tap_ok(rc == 0 && jc == 0 && ret == (void *)(intptr_t)0x5a5a, "pthread_join returns the thread's value");
    tap_ok(id.pid == getpid() && id.tid != getpid() && id.tid > 0,
           "a thread shares the process ID and has a thread ID of its own");
    tap_ok(id.tls_before == 5 && id.tls_after == 100 && tls_value == 7,
           "thread-local storage starts from its image and is the thread's own");
    /* The joined thread's ID is released: signalling it finds nobody. */
    tap_syscall_fails(syscall(SYS_tgkill, getpid(), id.tid, 0), ESRCH, "tgkill of a joined thread: ESRCH");
}

enum { WORKERS = 4, ROUNDS = 20000 };
static pthread_mutex_t counter_lock = PTHREAD_MUTEX_INITIALIZER;
static long counter;

static void *bump(void *arg)
{
    (void)arg;
    for (int i = 0; i < ROUNDS; ++i) {
        pthread_mutex_lock(&counter_lock);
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
    if (!tap_ok(counter == (long)WORKERS * ROUNDS, "a mutex under contention loses no increment"))
        tap_diag("counter %ld", counter);
}

/* A bounded queue with one producer and several consumers. */
enum { SLOTS = 4, ITEMS = 2000 };
static pthread_mutex_t q_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t q_not_empty = PTHREAD_COND_INITIALIZER, q_not_full = PTHREAD_COND_INITIALIZER;
static int q_items[SLOTS], q_head, q_count, q_done;
static long q_sum;

static void *consume(void *arg)
{
    (void)arg;
    for (;;) {
        pthread_mutex_lock(&q_lock);
        while (q_count == 0 && !q_done)
            pthread_cond_wait(&q_not_empty, &q_lock);
        if (q_count == 0) {
            pthread_mutex_unlock(&q_lock);
            return NULL;
        }
        int v = q_items[q_head];
        q_head = (q_head + 1) % SLOTS;
        --q_count;
        q_sum += v;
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
    q_done = 1;
    pthread_cond_broadcast(&q_not_empty);
    pthread_mutex_unlock(&q_lock);
    for (int i = 0; i < WORKERS; ++i)
        pthread_join(t[i], NULL);
    tap_ok(q_sum == (long)ITEMS * (ITEMS + 1) / 2, "condition variables pass every item of a bounded queue once");
}

static void check_futex_calls(void)
{
    volatile int word = 1;
    tap_syscall_fails(futex(&word, (FUTEX_WAIT | FUTEX_PRIVATE_FLAG), 2, NULL), EAGAIN,
                      "FUTEX_WAIT on a changed value: EAGAIN");
    struct timespec ts = {0, 20 * 1000 * 1000};
    tap_syscall_fails(futex(&word, (FUTEX_WAIT | FUTEX_PRIVATE_FLAG), 1, &ts), ETIMEDOUT,
                      "FUTEX_WAIT with a relative time-out: ETIMEDOUT");
    CONF_EQ(futex(&word, (FUTEX_WAKE | FUTEX_PRIVATE_FLAG), INT_MAX, NULL), 0, "FUTEX_WAKE with no waiter wakes 0");
    struct timespec bad = {0, 1000000000L};
    tap_syscall_fails(futex(&word, (FUTEX_WAIT | FUTEX_PRIVATE_FLAG), 1, &bad), EINVAL,
                      "FUTEX_WAIT with a time-out of 10^9 ns: EINVAL");
    tap_syscall_fails(syscall(SYS_futex_time64, (char *)&word + 1, (FUTEX_WAIT | FUTEX_PRIVATE_FLAG), 1, NULL, NULL, 0), EINVAL,
                      "FUTEX_WAIT on an unaligned word: EINVAL");
}

static volatile int wake_word;

static void *wake_later(void *arg)
{
    (void)arg;
    conf_sleep_ms(30);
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
    do
        r = futex(&wake_word, (FUTEX_WAIT | FUTEX_PRIVATE_FLAG), 0, &ts);
    while (r == -1 && errno == EINTR);
    void *woken = NULL;
    pthread_join(t, &woken);
    /* Woken (0) or, when the store came first, the value had changed. */
    int err = errno;
    if (!tap_ok((r == 0 && (long)woken == 1) || (r == -1 && err == EAGAIN),
                "FUTEX_WAKE wakes the thread waiting on the word"))
        tap_diag("wait returned %ld (errno %d), wake returned %ld", r, err, (long)woken);
}

static pthread_mutex_t robust;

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
    int r = pthread_mutex_lock(&robust);
    CONF_EQ(r, EOWNERDEAD, "a robust mutex whose owner died locks with EOWNERDEAD");
    if (r == EOWNERDEAD) {
        tap_ok(pthread_mutex_consistent(&robust) == 0 && pthread_mutex_unlock(&robust) == 0,
               "the new owner marks it consistent and unlocks it");
        r = pthread_mutex_lock(&robust);
        tap_ok(r == 0 && pthread_mutex_unlock(&robust) == 0, "the mutex is then usable as before");
    } else {
        tap_skip("no EOWNERDEAD", "the new owner marks it consistent and unlocks it");
        tap_skip("no EOWNERDEAD", "the mutex is then usable as before");
    }
}

static void *exit_whole_process(void *arg)
{
    (void)arg;
    _exit(17);
    return NULL;
}

static void check_exit_group_from_thread(void)
{
    pid_t pid = fork();
    if (pid == 0) {
        pthread_t t;
        pthread_create(&t, NULL, exit_whole_process, NULL);
        for (;;)
            pause();
    }
    int st = 0;
    conf_wait(pid, &st, 0);
    tap_ok(WIFEXITED(st) && WEXITSTATUS(st) == 17, "exit from a thread ends every thread of the process");
}

int main(void)
{
    tap_plan(16);
    tap_timeout(40);
    check_create_join();
    check_mutex_contention();
    check_condvar();
    check_futex_calls();
    check_futex_wake();
    check_robust_mutex();
    check_exit_group_from_thread();
    return tap_done();
}
