/*
 * Run as /init (TAP): the C library's inline system calls and the kernel's
 * register convention. sc gives back r0, r4-r12, CTR and XER with kernel
 * values, so the library's system-call header must list them all as
 * clobbered, or the compiler may keep a value in one of them across the
 * call.
 *
 * A loop whose body makes an inline getpid, built at -O2 against the header
 * the library was compiled with, makes exactly the calls it counts, for
 * counts that take each path of GCC's unrolled loop. The same loop built
 * against that header without "ctr" and "xer" among its clobbers, which GCC
 * counts in CTR (the build checks both disassemblies), does not: CTR comes
 * back from sc holding a kernel value, so the loop runs on; a child runs it
 * and is killed once it has gone past its count.
 */
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "syscall_loop.h"
#include "tap.h"

static const unsigned long counts[] = {1, 2, 3, 1000};
#define NCOUNTS (sizeof(counts) / sizeof(counts[0]))

/* The unclobbered loop's count, and how long its child may take. */
#define UNCLOBBERED_CALLS 1000ul
#define POLL_NS 10000000l
#define POLL_ROUNDS 300

static void check_library_loop(unsigned long n)
{
    volatile unsigned long calls = 0;
    unsigned long pid_sum = count_library_calls(n, &calls);
    unsigned long made = calls;
    if (!tap_ok(made == n && pid_sum == n * (unsigned long)getpid(),
                "the library's header: a counted loop of %lu inline system calls makes %lu", n, n))
        tap_diag("made %lu calls, their pids summing to %lu", made, pid_sum);
}

/* Waits for the child running the unclobbered loop to exit or to go past
 * its count, then makes sure it is gone; the calls it made. */
static unsigned long watch_unclobbered_child(pid_t pid, volatile unsigned long *calls)
{
    int status, exited = 0;
    for (int round = 0; round < POLL_ROUNDS && *calls <= UNCLOBBERED_CALLS; round++) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            exited = 1;
            break;
        }
        struct timespec poll = {0, POLL_NS};
        nanosleep(&poll, NULL);
    }
    unsigned long made = *calls;
    if (!exited) {
        kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) == -1 && errno == EINTR)
            ;
    }
    return made;
}

static void check_unclobbered_loop(void)
{
    const char *name = "without \"ctr\" and \"xer\" among the clobbers, the loop GCC counts in CTR "
                       "does not stop after its calls";
    volatile unsigned long *calls =
        mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (calls == MAP_FAILED) {
        tap_ok(0, "%s", name);
        tap_diag("mmap: %s", strerror(errno));
        return;
    }
    pid_t pid = fork();
    if (pid == 0) {
        alarm(0);
        count_unclobbered_calls(UNCLOBBERED_CALLS, calls);
        _exit(0);
    }
    if (pid == -1) {
        tap_ok(0, "%s", name);
        tap_diag("fork: %s", strerror(errno));
        return;
    }
    unsigned long made = watch_unclobbered_child(pid, calls);
    if (tap_ok(made != UNCLOBBERED_CALLS, "%s", name))
        tap_diag("it had made %lu calls, not %lu, when it was stopped", made, UNCLOBBERED_CALLS);
    else
        tap_diag("it made exactly %lu calls: CTR came back from sc as it went in", made);
    munmap((void *)calls, 4096);
}

int main(void)
{
    tap_plan((int)NCOUNTS + 1);
    tap_timeout(30);
    for (unsigned i = 0; i < NCOUNTS; i++)
        check_library_loop(counts[i]);
    check_unclobbered_loop();
    return tap_done();
}
