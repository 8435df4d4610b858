/*
 * Processes: fork, vfork and clone3, exec of static programs and "#!"
 * scripts, exit codes and signals in the wait status, orphans re-parented to
 * init, zombies and their reaping, waitid with pidfds. The program is also
 * its own helper: run with a first argument naming a role it plays that role
 * (an exit code to return, a script interpreter to check its arguments).
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <pthread.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/utsname.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "conf.h"

/* The installed path of this very program. It is pasted into the "#!" lines by literal
   concatenation and compared with argv[0] in helper, and check_execveat spells it again as
   "conf-processes" relative to "/bin", so a new location has to be changed in both places. */
#define SELF "/bin/conf-processes"

/* The argument record of clone3, as the call reads it (64 bytes in its
 * first version, every field 64 bits wide). */
struct clone3_args {
    /* Eight fields of 8 bytes give exactly 64, with no padding. Pointers are stored through
       uintptr_t, so on a machine with 32-bit addresses the upper half of the field is zero. */
    uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls;
};

/* Returns twice on success, like fork: 0 in the child, the child's PID in the parent, or -1 with
   errno set. The size is a parameter of its own so that check_clone3 can claim a record shorter
   than the one it passes. */
static long clone3_call(struct clone3_args *a, size_t size)
{
    return syscall(SYS_clone3, a, size);
}

/* main comes here whenever a first argument is present, and the value returned becomes the exit
   status that a check reads with WEXITSTATUS. An unknown role gives 99, while the children that
   exec use 100 when the exec itself fails, so the two cases stay apart in a diagnostic. */
static int helper(int argc, char **argv)
{
    /* The 1500 ms must stay well above the 1000 ms limit in check_vfork_exec_and_shared: a parent
       held until the exit rather than until the exec would then measure at least 1500 and be told
       apart. */
    if (strcmp(argv[1], "sleep-exit") == 0) {
        conf_sleep_ms(1500);
        return 4;
    }
    if (strcmp(argv[1], "exit-with") == 0 && argc == 3)
        return atoi(argv[2]);
    /* A "#!" interpreter: the script's path follows the line's argument,
     * then the arguments the script was executed with. */
    if (strcmp(argv[1], "interp-arg") == 0)
        return argc == 5 && strcmp(argv[2], "/tmp/conf-script") == 0 && strcmp(argv[3], "first") == 0 &&
                       strcmp(argv[4], "second") == 0
                   ? 0
                   : 1;
    /* The rest of a "#!" line, spaces and all, is one argument; the blanks
     * around it are dropped. */
    if (strncmp(argv[1], "one-arg ", 8) == 0)
        return argc == 3 && strcmp(argv[0], SELF) == 0 && strcmp(argv[1], "one-arg with  spaces") == 0 &&
                       strcmp(argv[2], "/tmp/conf-script2") == 0
                   ? 0
                   : 1;
    /* An exec'd program with a descriptor that was marked close-on-exec. */
    if (strcmp(argv[1], "fd-closed") == 0 && argc == 4) {
        /* F_GETFD answers -1 only for a number that is not open, so this tests that the descriptor
           survived the exec without using it. */
        int kept = fcntl(atoi(argv[2]), F_GETFD) != -1;
        /* errno is looked at only when fcntl has just returned -1, so a value left over from an
           earlier call cannot count as EBADF. */
        int gone = fcntl(atoi(argv[3]), F_GETFD) == -1 && errno == EBADF;
        return kept && gone ? 0 : 1;
    }
    return 99;
}

/* The child shares the parent's memory but needs a stack of its own. One static area is enough
   because CLONE_VFORK holds the caller back until the child has left it by exec or exit. */
static char sleeper_stack[16384] __attribute__((aligned(16)));

/* execl returns only on failure. The way out is then _exit and not exit, because exit would flush
   stdio buffers and run exit handlers in memory that belongs to the parent as well. */
static int exec_sleeper(void *arg)
{
    (void)arg;
    execl(SELF, SELF, "sleep-exit", (char *)NULL);
    _exit(100);
}

/* A vfork child (the call's own flags) that executes a program sleeping
 * 1.5 s, then exiting with 4. */
static pid_t vfork_exec_sleeper(void)
{
    /* The stack grows downwards, so clone gets the address just past the array: sleeper_stack +
       16384, which is 16-byte aligned like the array itself. */
    return clone(exec_sleeper, sleeper_stack + sizeof sleeper_stack, CLONE_VM | CLONE_VFORK | SIGCHLD, NULL);
}

static void check_fork_exit_codes(void)
{
    static const int codes[] = {0, 1, 42, 255};
    for (unsigned i = 0; i < sizeof codes / sizeof codes[0]; ++i) {
        /* Taken before the fork, so the child can compare it with getppid(). A wrong parent shows
           up as exit code 200, which is none of the expected codes. */
        pid_t parent = getpid();
        pid_t pid = fork();
        if (pid == 0)
            _exit(getppid() == parent ? codes[i] : 200);
        int st = 0;
        /* The PID returned is compared too, so a status that came from some other child would not
           pass. */
        pid_t got = conf_wait(pid, &st, 0);
        if (!tap_ok(got == pid && WIFEXITED(st) && WEXITSTATUS(st) == codes[i],
                    "fork: the child's exit code %d is in the wait status", codes[i]))
            tap_diag("waitpid %d, status %#x", (int)got, (unsigned)st);
    }
    /* The low eight bits only. */
    pid_t pid = fork();
    /* 0x1234 & 0xff is 0x34, or 52, and the upper byte 0x12 has to vanish from the status. */
    if (pid == 0)
        _exit(0x1234);
    int st = 0;
    conf_wait(pid, &st, 0);
    tap_ok(WIFEXITED(st) && WEXITSTATUS(st) == 0x34, "exit keeps the low eight bits of the code");
}

/* Each child sends itself the signal under its default action. An unblocked signal a process sends
   itself is delivered before kill returns, so _exit(1) is reached only if the signal did not end
   the child, and WIFSIGNALED is then false. None of the three signals dumps core by default, hence
   the !WCOREDUMP. */
static void check_signal_status(void)
{
    static const int sigs[] = {SIGTERM, SIGKILL, SIGUSR1};
    for (unsigned i = 0; i < sizeof sigs / sizeof sigs[0]; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            kill(getpid(), sigs[i]);
            _exit(1);
        }
        int st = 0;
        conf_wait(pid, &st, 0);
        if (!tap_ok(WIFSIGNALED(st) && WTERMSIG(st) == sigs[i] && !WCOREDUMP(st),
                    "a child killed by signal %d shows it in the wait status", sigs[i]))
            tap_diag("status %#x", (unsigned)st);
    }
}

/* Written by the child while the parent is inside clone, which the compiler cannot see. volatile
   makes the parent load the value again afterwards instead of reusing the 0 it has just stored. */
static volatile int vfork_shared;
static char vfork_stack[16384] __attribute__((aligned(16)));

/* The 20 ms pause is what gives the test its force: a parent that was not suspended would read
   vfork_shared while it is still 0. The returned 3 becomes the child's exit status, as clone ends
   the child with its function's result. */
static int vfork_child(void *arg)
{
    (void)arg;
    conf_sleep_ms(20);
    vfork_shared = 77;
    return 3;
}

static void check_vfork(void)
{
    /* The C library's vfork is a plain fork on this machine; the call's own
     * flags are CLONE_VM and CLONE_VFORK. */
    vfork_shared = 0;
    pid_t pid = clone(vfork_child, vfork_stack + sizeof vfork_stack, CLONE_VM | CLONE_VFORK | SIGCHLD, NULL);
    /* The parent resumes only once the child has exited (or exec'd), and the
     * child ran in the parent's memory. */
    int seen = vfork_shared;
    /* The shared value was sampled before this wait on purpose. After the wait the child is
       finished in any case, and 77 would be visible even if the parent had never been suspended. */
    int st = 0;
    conf_wait(pid, &st, 0);
    if (!tap_ok(pid > 0 && seen == 77 && WIFEXITED(st) && WEXITSTATUS(st) == 3,
                "vfork: the child runs in the parent's memory before the parent resumes"))
        tap_diag("clone %d, seen %d, status %#x", (int)pid, seen, (unsigned)st);
}

static void check_clone3(void)
{
    /* Starts as -1 so that a call which returns a child but does not store a descriptor fails the
       pidfd >= 0 test. */
    int pidfd = -1;
    struct clone3_args a;
    /* Every field left at zero means "not used". With no stack given, the child goes on from this
       call on its own copy of the parent's stack, as after fork. */
    memset(&a, 0, sizeof a);
    a.flags = CLONE_PIDFD;
    a.pidfd = (uintptr_t)&pidfd;
    a.exit_signal = SIGCHLD;
    long pid = clone3_call(&a, sizeof a);
    if (pid == 0)
        _exit(9);
    if (!tap_ok(pid > 0 && pidfd >= 0, "clone3 with CLONE_PIDFD returns the child and a pidfd")) {
        tap_diag("clone3 returned %ld, errno %d, pidfd %d", pid, errno, pidfd);
        return;
    }
    int fdflags = fcntl(pidfd, F_GETFD);
    tap_ok(fdflags == FD_CLOEXEC, "a pidfd is close-on-exec");
    /* Cleared first so that the fields compared below can only come from waitid. For CLD_EXITED,
       si_status holds the plain exit code 9 and not an encoded wait status. */
    siginfo_t si;
    memset(&si, 0, sizeof si);
    int r = waitid(P_PIDFD, (id_t)pidfd, &si, WEXITED);
    if (!tap_ok(r == 0 && si.si_pid == pid && si.si_code == CLD_EXITED && si.si_status == 9 &&
                    si.si_signo == SIGCHLD,
                "waitid(P_PIDFD) reports the child's exit"))
        tap_diag("waitid %d errno %d: pid %d code %d status %d", r, errno, (int)si.si_pid, si.si_code,
                 si.si_status);
    /* The child is reaped: its pidfd has no one left to wait for. */
    tap_syscall_fails(waitid(P_PIDFD, (id_t)pidfd, &si, WEXITED), ECHILD,
                      "waitid on the pidfd of a reaped child fails with ECHILD");
    close(pidfd);

    /* The record is rebuilt between the refusals so that each call has one thing wrong. Here the
       contents are valid and only the size, 63 instead of 64, is bad. */
    memset(&a, 0, sizeof a);
    a.exit_signal = SIGCHLD;
    tap_syscall_fails(clone3_call(&a, 63), EINVAL, "clone3 with a record shorter than 64 bytes: EINVAL");
    /* The size is right again, so the signal number alone must be what is refused. */
    a.exit_signal = 65;
    tap_syscall_fails(clone3_call(&a, sizeof a), EINVAL, "clone3 with an exit signal beyond the last: EINVAL");
    /* Both flags make the kernel store a number in the parent's memory, one a descriptor and the
       other a TID. With one address for both, the second would overwrite the first. */
    memset(&a, 0, sizeof a);
    a.flags = CLONE_PIDFD | CLONE_PARENT_SETTID;
    a.pidfd = (uintptr_t)&pidfd;
    a.parent_tid = (uintptr_t)&pidfd;
    a.exit_signal = SIGCHLD;
    tap_syscall_fails(clone3_call(&a, sizeof a), EINVAL,
                      "clone3 with the pidfd and the parent TID in one place: EINVAL");
    memset(&a, 0, sizeof a);
    /* exit_signal stays 0 here because clone3 also refuses a thread that has an exit signal.
       Setting it would give the same EINVAL for a different reason. */
    a.flags = CLONE_THREAD;
    tap_syscall_fails(clone3_call(&a, sizeof a), EINVAL, "clone3 of a thread without CLONE_SIGHAND: EINVAL");
}

/* The child blocks in pause, so it is certainly alive when the pidfd is opened and SIGTERM is the
   only thing that ends it. The waitid through the pidfd also reaps it, which the ESRCH check
   further down depends on. */
static void check_pidfd_open(void)
{
    pid_t pid = fork();
    if (pid == 0) {
        pause();
        _exit(1);
    }
    int fd = (int)syscall(SYS_pidfd_open, pid, 0);
    if (!tap_syscall_ok(fd, "pidfd_open of a child"))
        return;
    tap_syscall_ok(syscall(SYS_pidfd_send_signal, fd, SIGTERM, NULL, 0), "pidfd_send_signal SIGTERM");
    siginfo_t si;
    memset(&si, 0, sizeof si);
    /* For a child killed by a signal, si_code is CLD_KILLED and si_status holds the signal number
       instead of an exit code. */
    int r = waitid(P_PIDFD, (id_t)fd, &si, WEXITED);
    tap_ok(r == 0 && si.si_pid == pid && si.si_code == CLD_KILLED && si.si_status == SIGTERM,
           "waitid(P_PIDFD) reports the kill by SIGTERM");
    close(fd);
    tap_syscall_fails(syscall(SYS_pidfd_open, pid, 0), ESRCH, "pidfd_open of a reaped process: ESRCH");
    /* The PID is the caller's own, certainly a live process, so only the flag can be the cause of
       the error. */
    tap_syscall_fails(syscall(SYS_pidfd_open, getpid(), 1), EINVAL, "pidfd_open with an unknown flag: EINVAL");
}

/* The children exec this same program in a helper role and pass the verdict back as an exit
   status. The checks for refused files run in the parent without a fork, because a failing execv
   simply returns. */
static void check_exec(void)
{
    pid_t pid = fork();
    if (pid == 0) {
        execl(SELF, SELF, "exit-with", "23", (char *)NULL);
        _exit(100);
    }
    int st = 0;
    conf_wait(pid, &st, 0);
    tap_ok(WIFEXITED(st) && WEXITSTATUS(st) == 23, "exec of a static program with arguments");

    /* The second line of the script is never looked at, as only the "#!" line matters to exec. The
       file stays in place: check_execveat and check_pidfd_getfd_and_kill_all open it later, so
       this check has to run before them. */
    int ok = conf_write_file("/tmp/conf-script", "#!" SELF " interp-arg\nignored\n", 0755) == 0;
    pid = fork();
    if (pid == 0) {
        /* The interpreter sees {SELF, "interp-arg", "/tmp/conf-script", "first", "second"}, hence
           argc 5 in helper. The argv[0] given here, "conf-script", is replaced by the script's
           path and does not arrive. */
        execl("/tmp/conf-script", "conf-script", "first", "second", (char *)NULL);
        _exit(100);
    }
    conf_wait(pid, &st, 0);
    if (!tap_ok(ok && WIFEXITED(st) && WEXITSTATUS(st) == 0,
                "exec of a \"#!\" script hands the interpreter its argument, the path and the arguments"))
        tap_diag("status %#x", (unsigned)st);

    /* Blanks before the interpreter are skipped, its name ends at the next blank, and what remains
       is trimmed at both ends. The argument becomes "one-arg with  spaces", its inner double space
       kept, so helper expects argc 3 and not 5. */
    conf_write_file("/tmp/conf-script2", "#! \t" SELF "  one-arg with  spaces \t\n", 0755);
    pid = fork();
    if (pid == 0) {
        execl("/tmp/conf-script2", "conf-script2", (char *)NULL);
        _exit(100);
    }
    conf_wait(pid, &st, 0);
    tap_ok(WIFEXITED(st) && WEXITSTATUS(st) == 0,
           "a \"#!\" line's argument is the rest of the line as one word, without the blanks around it");

    /* O_CLOEXEC across exec: one descriptor kept, one closed. */
    int kept = open("/", O_RDONLY | O_DIRECTORY);
    int gone = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    pid = fork();
    if (pid == 0) {
        /* The descriptor numbers have to travel as text, since the new program keeps open
           descriptors but none of the old one's variables. Sixteen bytes hold any 32-bit int with
           its sign and terminator. */
        char a[16], b[16];
        snprintf(a, sizeof a, "%d", kept);
        snprintf(b, sizeof b, "%d", gone);
        execl(SELF, SELF, "fd-closed", a, b, (char *)NULL);
        _exit(100);
    }
    conf_wait(pid, &st, 0);
    tap_ok(WIFEXITED(st) && WEXITSTATUS(st) == 0, "exec closes O_CLOEXEC descriptors and keeps the others");
    close(kept);
    close(gone);

    char *const args[] = {"x", NULL};
    tap_syscall_fails(execv("/tmp/conf-missing", args), ENOENT, "exec of a missing file: ENOENT");
    /* The "#!" line is a valid one, so only the mode 0644 stands in the way. Even root needs at
       least one execute bit to run a file. */
    conf_write_file("/tmp/conf-noexec", "#!" SELF "\n", 0644);
    tap_syscall_fails(execv("/tmp/conf-noexec", args), EACCES, "exec of a file without execute permission: EACCES");
    /* Mode 0755 lets the file pass the permission check, so the refusal comes from its format.
       execv reports ENOEXEC as it is, whereas execvp would try a shell. */
    conf_write_file("/tmp/conf-garbage", "neither a program nor a script\n", 0755);
    tap_syscall_fails(execv("/tmp/conf-garbage", args), ENOEXEC, "exec of an unknown format: ENOEXEC");
    tap_syscall_fails(execv("/tmp", args), EACCES, "exec of a directory: EACCES");
}

/* Each part must reap what it forks. The last check waits for PID -1 and expects ECHILD, so a
   child left over from here or from an earlier check would make it fail. */
static void check_orphans_and_zombies(void)
{
    /* The grandchild outlives its parent and is handed to init. */
    int p[2];
    pipe(p);
    pid_t pid = fork();
    if (pid == 0) {
        if (fork() == 0) {
            close(p[0]);
            /* The grandchild may run before its parent has exited, so it polls for the change: at
               most 200 rounds of 10 ms, or 2 seconds. After that it reports whatever parent it
               has, and the test shows the wrong number instead of hanging. */
            for (int i = 0; i < 200 && getppid() != 1; ++i)
                conf_sleep_ms(10);
            pid_t ppid = getppid();
            write(p[1], &ppid, sizeof ppid);
            _exit(0);
        }
        _exit(0);
    }
    /* Without this close the parent would hold a write end itself, and the read below could not
       see end of file if the grandchild ended without writing. */
    close(p[1]);
    int st;
    conf_wait(pid, &st, 0);
    pid_t ppid = 0;
    ssize_t n = read(p[0], &ppid, sizeof ppid);
    close(p[0]);
    if (!tap_ok(n == sizeof ppid && ppid == 1, "an orphan is re-parented to init"))
        tap_diag("read %ld, parent %d", (long)n, (int)ppid);

    /* A child that has exited stays a zombie until it is waited for. */
    pid = fork();
    if (pid == 0)
        _exit(5);
    siginfo_t si;
    memset(&si, 0, sizeof si);
    /* WNOWAIT blocks until the child has exited but leaves it unreaped. From here on it is
       certainly a zombie, with no sleep needed before its /proc entry is read. */
    int r = waitid(P_PID, (id_t)pid, &si, WEXITED | WNOWAIT);
    tap_ok(r == 0 && si.si_pid == pid && si.si_status == 5, "waitid with WNOWAIT reports the exit");
    char path[64], buf[256];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    ssize_t len = conf_read_file(path, buf, sizeof buf);
    /* The search is for the last ')' because a command name may contain one itself. In "57
       (conf-processes) Z 1 ..." the state letter is two characters after it. */
    char *state = len > 0 ? strrchr(buf, ')') : NULL;
    if (!tap_ok(state && state[1] == ' ' && state[2] == 'Z', "the unwaited child is a zombie (state Z)"))
        tap_diag("%s: %s", path, len > 0 ? buf : "unreadable");
    /* Signal 0 sends nothing. kill only checks that the PID exists and may be signalled, which is
       still true before the reaping and gives ESRCH after it. */
    tap_ok(kill(pid, 0) == 0, "a zombie can still be named by kill");
    st = 0;
    tap_ok(conf_wait(pid, &st, 0) == pid && WEXITSTATUS(st) == 5, "the zombie is reaped by waitpid");
    tap_syscall_fails(kill(pid, 0), ESRCH, "a reaped child is gone: kill gives ESRCH");
    tap_syscall_fails(waitpid(pid, &st, 0), ECHILD, "a second waitpid gives ECHILD");
    tap_ok(access(path, F_OK) != 0, "its /proc directory is gone");

    /* No child has exited yet: WNOHANG returns 0, waitid a cleared si_pid. */
    pid = fork();
    if (pid == 0) {
        pause();
        _exit(0);
    }
    tap_ok(waitpid(pid, &st, WNOHANG) == 0, "waitpid WNOHANG on a running child returns 0");
    /* Filled with 0xff so that si_pid is -1 beforehand. A zero found afterwards must have been
       written by waitid, which returns 0 both for "nothing yet" and for success. */
    memset(&si, 0xff, sizeof si);
    r = waitid(P_PID, (id_t)pid, &si, WEXITED | WNOHANG);
    tap_ok(r == 0 && si.si_pid == 0, "waitid WNOHANG on a running child leaves si_pid 0");
    kill(pid, SIGKILL);
    conf_wait(pid, &st, 0);
    tap_syscall_fails(waitid(P_PID, (id_t)pid, &si, 0), EINVAL, "waitid without a state to wait for: EINVAL");
    tap_syscall_fails(waitpid(-1, &st, WNOHANG), ECHILD, "waitpid with no children at all: ECHILD");
}

/* exit, unlike pthread_exit, ends the whole process from whichever thread calls it, so the value
   passed as arg becomes the process's status. The return only satisfies the function's type. */
static void *exit_later(void *arg)
{
    conf_sleep_ms(30);
    exit((int)(intptr_t)arg);
    return NULL;
}

/* Signal handlers get no argument of the caller's choosing, so the descriptor goes through this
   variable. It is set only in the grandchild of check_subreaper_and_groups, before the handler is
   installed. */
static int death_pipe = -1;

/* Uses only write and _exit, both of which may be called from a signal handler. */
static void on_parent_death(int sig)
{
    (void)sig;
    write(death_pipe, "d", 1);
    _exit(0);
}

/* pthread_exit ends the calling thread only. About 30 ms later exit_later calls exit(12), and that
   is the status tap_child is told to expect. The return is not reached. */
static int leader_leaves_first(void *arg)
{
    (void)arg;
    pthread_t t;
    pthread_create(&t, NULL, exit_later, (void *)(intptr_t)12);
    pthread_exit(NULL);
    return 1;
}

static void check_subreaper_and_groups(void)
{
    /* The leader thread may leave first: the process lives on in its other
     * thread, whose exit code is the process's. */
    tap_child("the main thread's pthread_exit leaves the process to its other thread", leader_leaves_first, NULL,
              TAP_CHILD_EXITS, 12);

    /* A sub-reaper gets its orphaned descendants instead of init. */
    pid_t reaper = fork();
    if (reaper == 0) {
        /* Set before the fork below, so the grandchild already has this sub-reaper among its
           ancestors when its parent exits. The exit codes 10, 11 and 12 tell which step failed. */
        if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
            _exit(10);
        int p[2];
        pipe(p);
        pid_t mid = fork();
        if (mid == 0) {
            /* Recorded by the middle process before it forks. If it is gone before the
               grandchild's first getppid, the numbers differ at once and the polling loop ends
               without sleeping. */
            pid_t first_parent = getpid();
            if (fork() == 0) {
                for (int i = 0; i < 400 && getppid() == first_parent; ++i)
                    conf_sleep_ms(5);
                pid_t ppid = getppid();
                write(p[1], &ppid, sizeof ppid);
                _exit(7);
            }
            _exit(0);
        }
        int st;
        /* The middle child has to be reaped first. The later wait for -1 takes any child, and only
           the adopted one exits with 7. */
        conf_wait(mid, &st, 0);
        pid_t seen = 0;
        read(p[0], &seen, sizeof seen);
        if (seen != getpid())
            _exit(11);
        /* And it reaps it. */
        pid_t got = conf_wait(-1, &st, 0);
        _exit(got > 0 && WIFEXITED(st) && WEXITSTATUS(st) == 7 ? 0 : 12);
    }
    int st = 0;
    conf_wait(reaper, &st, 0);
    if (!tap_ok(WIFEXITED(st) && WEXITSTATUS(st) == 0, "an orphan goes to the nearest sub-reaper, which reaps it"))
        tap_diag("status %#x", (unsigned)st);

    /* The parent-death signal: the grandchild reports it through a pipe. */
    int dead[2], ready[2];
    pipe(dead);
    pipe(ready);
    pid_t mid = fork();
    if (mid == 0) {
        pid_t kid = fork();
        if (kid == 0) {
            /* The order matters: the descriptor is stored, the handler installed and the death
               signal requested before the "r" is written. The middle process exits only after
               reading that byte, so its death cannot come before the request. */
            death_pipe = dead[1];
            signal(SIGUSR1, on_parent_death);
            prctl(PR_SET_PDEATHSIG, SIGUSR1, 0, 0, 0);
            write(ready[1], "r", 1);
            for (;;)
                pause();
        }
        char c;
        read(ready[0], &c, 1);
        _exit(0);
    }
    /* With the parent's write end closed, a grandchild that ends silently causes a hang-up. poll
       then returns at once, read gives 0 and the check fails without waiting the full 2 seconds. */
    close(dead[1]);
    conf_wait(mid, &st, 0);
    struct pollfd pf = {dead[0], POLLIN, 0};
    char c = 0;
    int got = poll(&pf, 1, 2000) == 1 && read(dead[0], &c, 1) == 1;
    tap_ok(got && c == 'd', "a child with a parent-death signal gets it when its parent exits");
    close(dead[0]);
    close(ready[0]);
    close(ready[1]);

    /* Process groups and sessions. */
    pid_t kid = fork();
    if (kid == 0) {
        pause();
        _exit(0);
    }
    /* Naming the child's own PID as the group makes it the leader of a new group. The wait for
       -kid further down relies on this, because the group's number is then the child's PID. */
    tap_ok(setpgid(kid, kid) == 0 && getpgid(kid) == kid, "setpgid puts a child in a group of its own");
    tap_syscall_fails(setpgid(1, 0), ESRCH, "setpgid of a process that is not a child: ESRCH");
    tap_syscall_fails(setpgid(kid, 0x7fff0000), EPERM, "setpgid to a group in no session of ours: EPERM");
    tap_syscall_fails(setpgid(0, -1), EINVAL, "setpgid to a negative group: EINVAL");
    /* waitpid(-pgid) waits for that group only. */
    kill(kid, SIGTERM);
    tap_ok(conf_wait(-kid, &st, 0) == kid && WIFSIGNALED(st), "waitpid of a negative group waits for its members");
    pid_t leader = fork();
    if (leader == 0) {
        /* A forked child starts in its parent's group and leads none, so the first setsid can
           succeed. From then on it leads both a session and a group, which is what the two EPERM
           results depend on. */
        pid_t sid = setsid();
        int again = setsid() == -1 && errno == EPERM;
        int pg = setpgid(0, 0) == -1 && errno == EPERM;
        _exit(sid == getpid() && getsid(0) == getpid() && again && pg ? 0 : 1);
    }
    conf_wait(leader, &st, 0);
    tap_ok(WIFEXITED(st) && WEXITSTATUS(st) == 0,
           "setsid makes a session; a leader's second setsid and setpgid fail with EPERM");
}

static void check_pidfd_poll_and_limits(void)
{
    pid_t pid = fork();
    if (pid == 0) {
        /* Long enough for the parent's first poll, which does not wait, to find the child still
           running. */
        conf_sleep_ms(40);
        _exit(0);
    }
    int fd = (int)syscall(SYS_pidfd_open, pid, 0);
    struct pollfd pf = {fd, POLLIN, 0};
    int before = poll(&pf, 1, 0);
    /* Readability comes with the exit and not with the reaping: the child is waited for only after
       this poll. */
    int after = poll(&pf, 1, 2000);
    tap_ok(before == 0 && after == 1 && (pf.revents & POLLIN), "a pidfd becomes readable when the process exits");
    int st;
    conf_wait(pid, &st, 0);
    close(fd);
    fd = (int)syscall(SYS_pidfd_open, getpid(), 0);
    siginfo_t si;
    tap_syscall_fails(waitid(P_PIDFD, (id_t)fd, &si, WEXITED | WNOHANG), ECHILD,
                      "waitid on the pidfd of a process that is not a child: ECHILD");
    close(fd);
    tap_syscall_fails(waitid(P_PIDFD, 0x7fff, &si, WEXITED), EBADF, "waitid on a descriptor not open: EBADF");

    pid = fork();
    if (pid == 0) {
        struct rlimit one = {1, 1};
        setrlimit(RLIMIT_NPROC, &one);
        /* RLIMIT_NPROC does not hold root back, so the switch to user 1000 has to come before the
           fork that is meant to fail. */
        setuid(1000);
        /* This process is already the user's one process. */
        pid_t again = fork();
        if (again == 0)
            _exit(0);
        _exit(again == -1 && errno == EAGAIN ? 0 : 1);
    }
    conf_wait(pid, &st, 0);
    tap_ok(WIFEXITED(st) && WEXITSTATUS(st) == 0, "fork past RLIMIT_NPROC of an unprivileged user: EAGAIN");

    /* Static, so that 200000 bytes do not land on the stack, and zeroed, so that the last byte
       stays as the terminator. The string has 199999 characters against a limit of 128 * 1024 =
       131072. */
    static char big[200000];
    memset(big, 'a', sizeof big - 1);
    char *args[] = {"x", big, NULL};
    tap_syscall_fails(execv(SELF, args), E2BIG, "exec with an argument longer than 128 KiB: E2BIG");
}

static void check_vfork_exec_and_shared(void)
{
    /* vfork: the parent goes on as soon as the child has executed. */
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pid_t pid = vfork_exec_sleeper();
    clock_gettime(CLOCK_MONOTONIC, &t1);
    /* The nanosecond part may be negative and is balanced by the seconds: from 5.9 s to 6.1 s this
       is 1 * 1000 + (-800), or 200 ms. */
    long ms = (long)(t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000;
    int st = 0;
    conf_wait(pid, &st, 0);
    if (!tap_ok(pid > 0 && ms < 1000 && WIFEXITED(st) && WEXITSTATUS(st) == 4,
                "vfork: the parent resumes once the child has executed a program"))
        tap_diag("pid %d, %ld ms, status %#x", (int)pid, ms, (unsigned)st);

    /* A futex in shared memory wakes a waiter in another process. */
    volatile int *word = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    *word = 0;
    pid = fork();
    if (pid == 0) {
        struct timespec ts = {5, 0};
        long r;
        do
            r = syscall(SYS_futex_time64, word, 0, 0, &ts, NULL, 0);
        while (r == -1 && errno == EINTR);
        /* A plain wake gives 0. EAGAIN is accepted as well when the word is already 1: the kernel
           refuses to sleep if the value has changed from the expected 0. A timeout after 5 seconds
           ends with 1. */
        _exit(r == 0 && *word == 1 ? 0 : r == -1 && errno == EAGAIN && *word == 1 ? 0 : 1);
    }
    /* Gives the child time to go to sleep on the word. The store must come before the wake, so
       that a child arriving late sees 1 and does not sleep through a wake that has already
       happened. */
    conf_sleep_ms(50);
    *word = 1;
    long woken = syscall(SYS_futex_time64, word, 1, 1, NULL, NULL, 0);
    conf_wait(pid, &st, 0);
    tap_ok(woken == 1 && WIFEXITED(st) && WEXITSTATUS(st) == 0, "a shared futex wakes a waiter in another process");

    /* A shared file mapping made before fork is one memory for both. */
    int fd = open("/tmp/conf-shared", O_CREAT | O_RDWR | O_TRUNC, 0644);
    /* The file was just created or truncated to nothing. A mapped page wholly past the end of a
       file raises SIGBUS when touched, so the file gets its length before the child writes. */
    ftruncate(fd, 4096);
    char *m = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    pid = fork();
    if (pid == 0) {
        memcpy(m, "from the child", 14);
        _exit(0);
    }
    conf_wait(pid, &st, 0);
    char buf[16] = {0};
    /* Reads through the descriptor, not the mapping, so the comparison covers the file's contents
       as well as the shared memory. The 14 bytes are the text without its terminator. */
    pread(fd, buf, 14, 0);
    tap_ok(memcmp(m, "from the child", 14) == 0 && memcmp(buf, "from the child", 14) == 0,
           "a shared file mapping written by the child is seen by the parent and in the file");
    munmap(m, 4096);
    close(fd);
    munmap((void *)word, 4096);
}

/* Runs through tap_child because the IDs it gives up cannot be regained, and the later checks
   still need root. Each step that can fail returns its own number, so the child's status names it. */
static int credentials_child(void *arg)
{
    (void)arg;
    /* Real 0, effective and saved 1000: the effective ID can go back to 0. */
    if (setresuid(0, 1000, 0) != 0)
        return 1;
    /* After the call above the real ID is 0, the effective 1000 and the saved 0. seteuid may
       choose the real or the saved ID, which is why going back to 0 is allowed next. */
    uid_t r, e, sv;
    getresuid(&r, &e, &sv);
    if (r != 0 || e != 1000 || sv != 0 || geteuid() != 1000)
        return 2;
    if (seteuid(0) != 0 || geteuid() != 0)
        return 3;
    /* All three to 1000: no way back. */
    if (setresuid(1000, 1000, 1000) != 0)
        return 4;
    if (seteuid(0) != -1 || errno != EPERM)
        return 5;
    /* -1 leaves an ID as it is, so only the saved one is asked to become 0. None of the three is 0
       any more, and the call must be refused. */
    if (setresuid(-1, -1, 0) != -1 || errno != EPERM)
        return 6;
    if (setpriority(PRIO_PROCESS, 0, -5) != -1 || (errno != EACCES && errno != EPERM))
        return 7;
    if (setpriority(PRIO_PROCESS, 0, 5) != 0 || getpriority(PRIO_PROCESS, 0) != 5)
        return 8;
    struct sched_param sp = {.sched_priority = 10};
    if (syscall(SYS_sched_setscheduler, 0, SCHED_FIFO, &sp) != -1 || errno != EPERM)
        return 9;
    return 0;
}

static int groups_child(void *arg)
{
    (void)arg;
    gid_t extra[2] = {2000, 2001};
    /* The order is forced: setgroups and setgid need root, which setuid gives away for good. */
    if (setgroups(2, extra) != 0 || setgid(3000) != 0 || setuid(1000) != 0)
        return 1;
    /* Room for four groups although two are expected, so that an extra one would show in the count
       instead of giving an error. */
    gid_t got[4];
    if (getgroups(4, got) != 2 || got[0] != 2000 || got[1] != 2001)
        return 2;
    /* Group 2001 may read, others may not. */
    int fd = open("/tmp/group-file", O_RDONLY);
    if (fd < 0)
        return 3;
    close(fd);
    if (setgroups(0, NULL) != -1 || errno != EPERM)
        return 4;
    return 0;
}

static void check_credentials_and_scheduling(void)
{
    tap_child("set-user-ID rules: the saved ID allows a way back, dropping all three does not (EPERM)",
              credentials_child, NULL, TAP_CHILD_EXITS, 0);
    /* Mode 0640 with group 2001 shuts out everyone but the owner and that group. groups_child runs
       as user 1000 and group 3000, so only the supplementary group can open the file. The owner
       and group must be set before that child starts. */
    conf_write_file("/tmp/group-file", "g", 0640);
    chown("/tmp/group-file", 0, 2001);
    tap_child("a supplementary group grants the group's access", groups_child, NULL, TAP_CHILD_EXITS, 0);

    struct utsname u;
    tap_ok(uname(&u) == 0 && strcmp(u.release, "6.6.159") == 0 && strcmp(u.machine, "ppc") == 0,
           "uname gives the release 6.6.159 on machine ppc");
    cpu_set_t set;
    CPU_ZERO(&set);
    tap_ok(sched_getaffinity(0, sizeof set, &set) == 0 && CPU_ISSET(0, &set) && CPU_COUNT(&set) == 1,
           "the affinity mask holds the one processor");
    CPU_ZERO(&set);
    tap_syscall_fails(sched_setaffinity(0, sizeof set, &set), EINVAL, "an empty affinity mask: EINVAL");
    /* The calls themselves: the C library leaves these out. */
    struct sched_param sp = {.sched_priority = 10};
    /* The policy changes are made in a child so that the test program itself stays under its
       ordinary scheduling policy. */
    pid_t pid = fork();
    if (pid == 0) {
        long r = syscall(SYS_sched_setscheduler, 0, SCHED_FIFO, &sp);
        long pol = syscall(SYS_sched_getscheduler, 0);
        struct sched_param got = {0};
        syscall(SYS_sched_getparam, 0, &got);
        _exit(r == 0 && pol == SCHED_FIFO && got.sched_priority == 10 ? 0 : 1);
    }
    int st;
    conf_wait(pid, &st, 0);
    tap_ok(WIFEXITED(st) && WEXITSTATUS(st) == 0, "root may make itself SCHED_FIFO with a priority");
    CONF_EQ(sched_get_priority_max(SCHED_FIFO), 99, "the highest real-time priority is 99");
    /* The round-robin slice in both time records: the 64-bit one holds
       64-bit seconds and 64-bit nanoseconds. */
    pid = fork();
    if (pid == 0) {
        /* Filled with -1 so that a part the kernel leaves unwritten shows. If only 32 bits of a
           64-bit field were stored, the other half would stay all ones and the comparison with 0
           or 100000000 would fail. */
        int64_t rec64[2] = {-1, -1};
        int32_t rec32[2] = {-1, -1};
        if (syscall(SYS_sched_setscheduler, 0, SCHED_RR, &sp) != 0 ||
            syscall(SYS_sched_rr_get_interval_time64, 0, rec64) != 0 ||
            syscall(SYS_sched_rr_get_interval, 0, rec32) != 0)
            _exit(2);
        _exit(rec64[0] == 0 && rec64[1] == 100000000 && rec32[0] == 0 && rec32[1] == 100000000 ? 0 : 1);
    }
    conf_wait(pid, &st, 0);
    tap_ok(WIFEXITED(st) && WEXITSTATUS(st) == 0, "a SCHED_RR task's interval is 100 ms in both time records");
    sp.sched_priority = 100;
    tap_syscall_fails(syscall(SYS_sched_setscheduler, 0, SCHED_FIFO, &sp), EINVAL, "a real-time priority of 100: EINVAL");
    char name[16] = {0};
    prctl(PR_SET_NAME, "renamed-thread", 0, 0, 0);
    prctl(PR_GET_NAME, name, 0, 0, 0);
    tap_ok(strcmp(name, "renamed-thread") == 0, "PR_SET_NAME and PR_GET_NAME");
    /* Restores the thread's own name after the rename test. */
    prctl(PR_SET_NAME, "conf-processes", 0, 0, 0);
}

/* Hands on the current environment. A successful call does not return, so a caller that gets a
   value back has a failure with its reason in errno. */
static long execveat_call(int dirfd, const char *path, char *const argv[], int flags)
{
    extern char **environ;
    return syscall(SYS_execveat, dirfd, path, argv, environ, flags);
}

static void check_execveat(void)
{
    static char *const exit31[] = {SELF, "exit-with", "31", NULL};
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(SELF, O_RDONLY);
        /* With AT_EMPTY_PATH the empty path stands for the descriptor itself. The program still
           gets SELF as argv[0] from exit31, whose helper role returns 31. */
        execveat_call(fd, "", exit31, AT_EMPTY_PATH);
        _exit(100);
    }
    int st = 0;
    conf_wait(pid, &st, 0);
    tap_ok(WIFEXITED(st) && WEXITSTATUS(st) == 31, "execveat of a descriptor with AT_EMPTY_PATH");
    pid = fork();
    if (pid == 0) {
        int dir = open("/bin", O_RDONLY | O_DIRECTORY);
        execveat_call(dir, "conf-processes", exit31, 0);
        _exit(100);
    }
    conf_wait(pid, &st, 0);
    tap_ok(WIFEXITED(st) && WEXITSTATUS(st) == 31, "execveat of a path relative to a directory descriptor");
    /* A script by a close-on-exec descriptor: its interpreter could not
     * open it by the descriptor's name once exec has closed it. */
    int fd = open("/tmp/conf-script", O_RDONLY | O_CLOEXEC);
    tap_syscall_fails(execveat_call(fd, "", exit31, AT_EMPTY_PATH), ENOENT,
                      "execveat of a script by a close-on-exec descriptor: ENOENT");
    close(fd);
    tap_syscall_fails(execveat_call(AT_FDCWD, SELF, exit31, 0x4), EINVAL, "execveat with an unknown flag: EINVAL");
    fd = open("/tmp", O_RDONLY | O_DIRECTORY);
    tap_syscall_fails(execveat_call(fd, "", exit31, AT_EMPTY_PATH), EACCES, "execveat of a directory: EACCES");
    close(fd);
}

static int kill_everyone_of_mine(void *arg)
{
    (void)arg;
    /* The switch of user must come before the first kill(-1). As root the same call would signal
       nearly every process on the machine, the test program included. */
    if (setuid(1000) != 0)
        return 90;
    /* Alone: every other process refuses this user (EPERM), which counts
     * as success. */
    if (kill(-1, SIGTERM) != 0)
        return 1;
    pid_t kid = fork();
    if (kid == 0) {
        for (;;)
            pause();
    }
    conf_sleep_ms(10);
    /* Now there is a target: the child inherited user 1000 from this process. kill(-1) leaves out
       the caller on Linux, so this function goes on and can confirm that SIGTERM ended the child. */
    if (kill(-1, SIGTERM) != 0)
        return 2;
    int st;
    if (conf_wait(kid, &st, 0) != kid || !WIFSIGNALED(st) || WTERMSIG(st) != SIGTERM)
        return 3;
    return 0;
}

static void check_pidfd_getfd_and_kill_all(void)
{
    int p[2];
    pipe(p);
    pid_t pid = fork();
    if (pid == 0) {
        /* Opened after the fork, so the parent does not have this descriptor. The child sends only
           its number, and the parent's read of it also proves that the open is done. */
        int fd = open("/tmp/conf-script", O_RDONLY);
        write(p[1], &fd, sizeof fd);
        pause();
        _exit(0);
    }
    int remote = -1;
    read(p[0], &remote, sizeof remote);
    int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
    int fd = (int)syscall(SYS_pidfd_getfd, pidfd, remote, 0);
    char buf[3] = {0};
    /* pread leaves the file offset alone, which the copy shares with the child's descriptor. The
       two bytes are the start of the script that check_exec wrote. */
    tap_ok(fd >= 0 && pread(fd, buf, 2, 0) == 2 && memcmp(buf, "#!", 2) == 0 && fcntl(fd, F_GETFD) == FD_CLOEXEC,
           "pidfd_getfd copies a child's descriptor, close-on-exec");
    tap_syscall_fails(syscall(SYS_pidfd_getfd, pidfd, 999, 0), EBADF, "pidfd_getfd of a descriptor it lacks: EBADF");
    tap_syscall_fails(syscall(SYS_pidfd_getfd, pidfd, remote, 1), EINVAL, "pidfd_getfd with a flag: EINVAL");
    close(fd);
    kill(pid, SIGKILL);
    int st;
    conf_wait(pid, &st, 0);
    close(pidfd);
    close(p[0]);
    close(p[1]);
    tap_child("kill(-1) signals every process the user may signal but itself, and succeeds where others refuse",
              kill_everyone_of_mine, NULL, TAP_CHILD_EXITS, 0);
    /* Written as a subtraction because 2147483648 does not fit an int. This PID has no positive
       counterpart, so it cannot be turned into a group number by negation. */
    tap_syscall_fails(kill(-2147483647 - 1, SIGTERM), ESRCH, "kill of the lowest pid value: ESRCH");
}

int main(int argc, char **argv)
{
    /* Any argument at all selects the helper, so the test run itself must be started without
       arguments. */
    if (argc > 1)
        return helper(argc, argv);
    /* The number of results the checks below report together, for example 5 from
       check_fork_exit_codes and 3 from check_signal_status. Adding or removing a check means
       changing it. */
    tap_plan(79);
    tap_timeout(40);
    /* Resource limits are inherited across fork, so a child that crashes writes no core file
       either. */
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    check_fork_exit_codes();
    check_signal_status();
    check_vfork();
    check_clone3();
    check_pidfd_open();
    check_exec();
    check_orphans_and_zombies();
    check_subreaper_and_groups();
    check_pidfd_poll_and_limits();
    check_vfork_exec_and_shared();
    check_credentials_and_scheduling();
    check_execveat();
    check_pidfd_getfd_and_kill_all();
    return tap_done();
}
