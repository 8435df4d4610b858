/*
 * Run as /init (TAP): pidfd_send_signal with each kind of descriptor.
 *
 * A pidfd and an open /proc/<pid> directory of a child stand for the child:
 * signal 0 probes it, SIGSTOP and SIGCONT stop and continue it, a queued
 * record reaches its handler as sent, SIGKILL kills it, and once it is
 * reaped neither finds anyone. /proc/self stands for init itself. The
 * directories of a thread that leads no group (/proc/<tid> and
 * /proc/self/task/<tid>), the leader's own thread directory, another /proc
 * directory, regular files and a closed descriptor are refused with EBADF; a
 * record naming another signal and flags 1 with EINVAL; a record that claims
 * a kill origin towards another process with EPERM; and a process outside
 * the caller's PID namespace with EINVAL.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tap.h"

static long send_signal(int fd, int sig, siginfo_t *info, unsigned flags)
{
    return syscall(SYS_pidfd_send_signal, fd, sig, info, flags);
}

/* What a handler of SIGUSR1 saw, written to report_fd. */
struct report {
    int signo, code, value, pid;
};

static int report_fd = -1;

static void on_usr1(int sig, siginfo_t *si, void *uc)
{
    (void)uc;
    struct report r = {sig, si->si_code, si->si_value.sival_int, (int)si->si_pid};
    (void)!write(report_fd, &r, sizeof r);
}

/* The next report, or one of signal 0 when none comes. */
static struct report next_report(int fd)
{
    struct report r = {0, 0, 0, 0};
    if (read(fd, &r, sizeof r) != (ssize_t)sizeof r)
        r.signo = 0;
    return r;
}

static siginfo_t record_of(int signo, int code, int value)
{
    siginfo_t si;
    memset(&si, 0, sizeof si);
    si.si_signo = signo;
    si.si_code = code;
    si.si_pid = getpid();
    si.si_uid = getuid();
    si.si_value.sival_int = value;
    return si;
}

static int wait_status(pid_t pid, int options)
{
    int status = 0;
    pid_t got;
    do
        got = waitpid(pid, &status, options);
    while (got == -1 && errno == EINTR);
    return got == pid ? status : -1;
}

static int open_pidfd(pid_t pid) { return (int)syscall(SYS_pidfd_open, pid, 0); }

static int open_proc_dir(pid_t pid)
{
    char name[32];
    snprintf(name, sizeof name, "/proc/%d", (int)pid);
    return open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

/* A handle that stands for a child process, and its name in the checks. */
static const struct {
    const char *name;
    int (*open)(pid_t pid);
} handles[] = {
    {"a pidfd", open_pidfd},
    {"/proc/<pid>", open_proc_dir},
};

/* A child that waits for signals; its reports come out of *reports. */
static pid_t start_child(int *reports)
{
    int p[2];
    if (pipe(p) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        report_fd = p[1];
        for (;;)
            pause();
    }
    close(p[1]);
    *reports = p[0];
    return pid;
}

static void check_child_handle(const char *name, int (*open_handle)(pid_t))
{
    int reports = -1;
    pid_t pid = start_child(&reports);
    int fd = pid > 0 ? open_handle(pid) : -1;
    if (!tap_ok(fd >= 0, "%s of a child opens", name))
        tap_diag("child %d, errno %d", (int)pid, errno);

    tap_ok(send_signal(fd, 0, NULL, 0) == 0, "%s: signal 0 finds the child", name);
    tap_syscall_fails(send_signal(fd, 0, NULL, 1), EINVAL, "flags 1: EINVAL");

    int st1 = send_signal(fd, SIGSTOP, NULL, 0) == 0 ? wait_status(pid, WUNTRACED) : -1;
    tap_ok(st1 != -1 && WIFSTOPPED(st1) && WSTOPSIG(st1) == SIGSTOP, "%s: SIGSTOP stops the child (status 0x%x)",
           name, st1);
    int st2 = send_signal(fd, SIGCONT, NULL, 0) == 0 ? wait_status(pid, WCONTINUED) : -1;
    tap_ok(st2 != -1 && WIFCONTINUED(st2), "%s: SIGCONT continues it (status 0x%x)", name, st2);

    siginfo_t other = record_of(SIGUSR2, SI_QUEUE, 1);
    tap_syscall_fails(send_signal(fd, SIGUSR1, &other, 0), EINVAL, "a record whose si_signo differs: EINVAL");
    siginfo_t kill_origin = record_of(SIGUSR1, SI_USER, 2);
    tap_syscall_fails(send_signal(fd, SIGUSR1, &kill_origin, 0), EPERM,
                      "a record with a kill origin towards another process: EPERM");
    siginfo_t queued = record_of(SIGUSR1, SI_QUEUE, 42);
    long sent = send_signal(fd, SIGUSR1, &queued, 0);
    struct report r = sent == 0 ? next_report(reports) : (struct report){0, 0, 0, 0};
    tap_ok(r.signo == SIGUSR1 && r.code == SI_QUEUE && r.value == 42 && r.pid == getpid(),
           "%s: a queued record reaches the child as sent (signal %d, code %d, value %d, pid %d)", name, r.signo,
           r.code, r.value, r.pid);

    int st3 = send_signal(fd, SIGKILL, NULL, 0) == 0 ? wait_status(pid, 0) : -1;
    tap_ok(st3 != -1 && WIFSIGNALED(st3) && WTERMSIG(st3) == SIGKILL, "%s: SIGKILL kills the child (status 0x%x)",
           name, st3);
    tap_syscall_fails(send_signal(fd, 0, NULL, 0), ESRCH, "signal 0 to a reaped child: ESRCH");
    close(fd);
    close(reports);
}

static void check_self(void)
{
    int p[2];
    if (pipe(p) != 0)
        tap_diag("pipe: errno %d", errno);
    report_fd = p[1];
    int fd = open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    tap_ok(fd >= 0 && send_signal(fd, 0, NULL, 0) == 0, "/proc/self: signal 0 finds the caller");
    long sent = send_signal(fd, SIGUSR1, NULL, 0);
    struct report r = sent == 0 ? next_report(p[0]) : (struct report){0, 0, 0, 0};
    tap_ok(r.signo == SIGUSR1 && r.code == SI_USER && r.pid == getpid(),
           "/proc/self: SIGUSR1 reaches the caller as a kill (signal %d, code %d, pid %d)", r.signo, r.code, r.pid);
    siginfo_t own = record_of(SIGUSR1, SI_USER, 7);
    sent = send_signal(fd, SIGUSR1, &own, 0);
    r = sent == 0 ? next_report(p[0]) : (struct report){0, 0, 0, 0};
    tap_ok(r.signo == SIGUSR1 && r.code == SI_USER && r.value == 7,
           "/proc/self: a record with any code reaches the caller itself (code %d, value %d)", r.code, r.value);
    close(fd);
    close(p[0]);
    close(p[1]);
    report_fd = -1;
}

/* A second thread of init: it says it is ready, then waits to be told to
 * end. */
static int ready_pipe[2], quit_pipe[2];
static volatile pid_t thread_tid;

static void *waiting_thread(void *arg)
{
    (void)arg;
    thread_tid = (pid_t)syscall(SYS_gettid);
    char c;
    (void)!write(ready_pipe[1], "r", 1);
    (void)!read(quit_pipe[0], &c, 1);
    return NULL;
}

/* Every descriptor that is no process handle, with signal 0. */
static void check_refused(void)
{
    pthread_t t;
    char c;
    if (pipe(ready_pipe) != 0 || pipe(quit_pipe) != 0 || pthread_create(&t, NULL, waiting_thread, NULL) != 0 ||
        read(ready_pipe[0], &c, 1) != 1)
        tap_diag("the second thread did not start: errno %d", errno);
    char tid_dir[32], task_dir[48], leader_task_dir[48];
    snprintf(tid_dir, sizeof tid_dir, "/proc/%d", (int)thread_tid);
    snprintf(task_dir, sizeof task_dir, "/proc/self/task/%d", (int)thread_tid);
    snprintf(leader_task_dir, sizeof leader_task_dir, "/proc/self/task/%d", (int)getpid());
    const struct {
        const char *what, *path;
        int flags;
    } refused[] = {
        {"/proc/<tid> of a thread that leads no group", tid_dir, O_DIRECTORY},
        {"/proc/self/task/<tid> of that thread", task_dir, O_DIRECTORY},
        {"the leader's own /proc/self/task/<pid>", leader_task_dir, O_DIRECTORY},
        {"another /proc directory", "/proc", O_DIRECTORY},
        {"a regular file of /proc/self", "/proc/self/status", 0},
        {"a regular file", "/init", 0},
    };
    for (size_t i = 0; i < sizeof refused / sizeof refused[0]; i++) {
        int fd = open(refused[i].path, O_RDONLY | O_CLOEXEC | refused[i].flags);
        long ret = send_signal(fd, 0, NULL, 0);
        int err = errno;
        if (!tap_ok(fd >= 0 && ret == -1 && err == EBADF, "%s (%s): EBADF", refused[i].what, refused[i].path))
            tap_diag("open gave %d, the call %ld with errno %d", fd, ret, err);
        close(fd);
    }
    (void)!write(quit_pipe[1], "q", 1);
    pthread_join(t, NULL);

    int fd = open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    tap_syscall_fails(send_signal(fd, 0, NULL, 0), EBADF, "a closed descriptor: EBADF");
}

/* PID 1 of a new PID namespace holds /proc/1 of the namespace above: a
 * process it cannot see. */
static int outside_namespace(void *arg)
{
    (void)arg;
    pid_t child = (pid_t)syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, 0, 0, 0, 0);
    if (child < 0)
        return 101;
    if (child == 0) {
        int fd = open("/proc/1", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            _exit(102);
        _exit(send_signal(fd, 0, NULL, 0) == -1 && errno == EINVAL ? 0 : 103);
    }
    int status = wait_status(child, 0);
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : 104;
}

int main(void)
{
    tap_plan(1 + 2 * 10 + 3 + 7 + 1);
    tap_timeout(30);
    mkdir("/proc", 0555);
    TAP_SYSCALL_OK(mount("proc", "/proc", "proc", 0, 0));
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_usr1;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, NULL);

    for (size_t i = 0; i < sizeof handles / sizeof handles[0]; i++)
        check_child_handle(handles[i].name, handles[i].open);
    check_self();
    check_refused();
    tap_child("a /proc/<pid> directory of a process outside the caller's PID namespace: EINVAL", outside_namespace,
              NULL, TAP_CHILD_EXITS, 0);
    return tap_done();
}
