/*
 * Run as /init under a deterministic instruction count: what System V IPC
 * costs in guest instructions against a pipe, in the same run (the
 * timebase advances 0.4 ticks per instruction under the count). Each
 * figure is the least of several runs of many iterations, loop included,
 * printed after all runs; the figures are shown, not checked:
 * - an 8-byte msgsnd and msgrcv on one queue, nobody waiting;
 * - an uncontended semop of one operation;
 * - an 8-byte pipe write and read, nobody waiting.
 * The calls go straight to the direct system calls (semop as semtimedop
 * without a time-out). init exits with 0, or with the number of the
 * failed step.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/syscall.h>
#include <unistd.h>

#define RUNS 8
#define ITERATIONS 500

enum { NR_SEMGET = 393, NR_MSGGET = 399, NR_MSGSND = 400, NR_MSGRCV = 401, NR_SEMTIMEDOP = 420 };

static unsigned long timebase(void)
{
    unsigned long tb;
    __asm__ __volatile__("mfspr %0, 268" : "=r"(tb));
    return tb;
}

static void report(int fd, const char *what, unsigned long ticks)
{
    /* Ticks to hundredths of an instruction: 2.5 instructions a tick. */
    unsigned long long insns = (unsigned long long)ticks * 250 / ITERATIONS;
    char text[160];
    int len = snprintf(text, sizeof text, "ipc_bench: %s: %llu.%02llu instructions\n", what, insns / 100,
                       insns % 100);
    (void)!write(fd, text, (size_t)len);
}

int main(void)
{
    int con = open("/dev/console", O_WRONLY | O_NOCTTY);
    if (con < 0)
        _exit(1);
    int q = (int)syscall(NR_MSGGET, IPC_PRIVATE, 0600);
    int s = (int)syscall(NR_SEMGET, IPC_PRIVATE, 1, 0600);
    int p[2];
    if (q < 0 || s < 0 || pipe(p))
        _exit(2);
    struct {
        long type;
        char text[8];
    } m = {1, "payload"};
    struct sembuf up = {0, 1, 0};
    char buf[8];
    unsigned long msg_best = ~0ul, sem_best = ~0ul, pipe_best = ~0ul;
    for (int run = 0; run < RUNS; run++) {
        unsigned long t0 = timebase();
        for (int i = 0; i < ITERATIONS; i++)
            if (syscall(NR_MSGSND, q, &m, 8, IPC_NOWAIT) || syscall(NR_MSGRCV, q, &m, 8, 0, IPC_NOWAIT) != 8)
                _exit(3);
        unsigned long t = timebase() - t0;
        msg_best = t < msg_best ? t : msg_best;
        t0 = timebase();
        for (int i = 0; i < ITERATIONS; i++)
            if (syscall(NR_SEMTIMEDOP, s, &up, 1, NULL))
                _exit(4);
        t = timebase() - t0;
        sem_best = t < sem_best ? t : sem_best;
        t0 = timebase();
        for (int i = 0; i < ITERATIONS; i++)
            if (write(p[1], "payload", 8) != 8 || read(p[0], buf, 8) != 8)
                _exit(5);
        t = timebase() - t0;
        pipe_best = t < pipe_best ? t : pipe_best;
    }
    report(con, "msgsnd and msgrcv of 8 bytes", msg_best);
    report(con, "semop of one operation", sem_best);
    report(con, "pipe write and read of 8 bytes", pipe_best);
    (void)!write(con, "ipc_bench: done\n", 16);
    _exit(0);
}
