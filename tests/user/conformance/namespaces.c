/*
 * Network namespaces as programs use them: unshare(CLONE_NEWNET) gives the
 * caller a namespace of its own, /proc/<pid>/ns/net names it, a saved
 * descriptor of the old namespace file takes the caller back with setns, a
 * namespace file keeps its namespace alive after its last process, and an
 * unprivileged caller can neither make nor join one. The first child in a
 * new PID namespace is its PID 1, and a signal it sends itself names PID 1
 * as its sender.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "conf.h"

/* The link text of a namespace entry ("net:[N]"), or "" when unreadable. */
static const char *ns_link(const char *path, char *out, size_t size)
{
    ssize_t n = readlink(path, out, size - 1);
    out[n < 0 ? 0 : n] = '\0';
    return out;
}

static int is_net_link(const char *text)
{
    unsigned long ino;
    char end;
    return sscanf(text, "net:[%lu%c", &ino, &end) == 2 && end == ']';
}

static unsigned long fd_inode(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? (unsigned long)st.st_ino : 0;
}

static void check_unshare_and_setns_back(int home)
{
    char before[64], after[64], back[64];
    ns_link("/proc/self/ns/net", before, sizeof before);
    tap_ok(is_net_link(before), "/proc/self/ns/net reads net:[inode] (%s)", before);
    unsigned long home_ino = fd_inode(home);
    char expect[64];
    snprintf(expect, sizeof expect, "net:[%lu]", home_ino);
    tap_ok(strcmp(before, expect) == 0, "the opened file's inode is the one the link names");

    TAP_SYSCALL_OK(unshare(CLONE_NEWNET));
    ns_link("/proc/self/ns/net", after, sizeof after);
    tap_ok(is_net_link(after) && strcmp(after, before) != 0, "after unshare the caller is in another namespace (%s)",
           after);

    TAP_SYSCALL_FAILS(setns(home, CLONE_NEWUTS), EINVAL);
    TAP_SYSCALL_OK(setns(home, CLONE_NEWNET));
    ns_link("/proc/self/ns/net", back, sizeof back);
    tap_ok(strcmp(back, before) == 0, "setns through the saved descriptor goes back (%s)", back);
    /* The namespace left behind had no other user; unsharing again makes
     * another one, and the saved descriptor still takes the caller back. */
    TAP_SYSCALL_OK(unshare(CLONE_NEWNET));
    TAP_SYSCALL_OK(setns(home, 0));
}

/* A child in a namespace of its own, alive until its pipe closes. */
struct holder {
    pid_t pid;
    int release;
};

static int start_holder(struct holder *h)
{
    int ready[2], release[2];
    h->pid = -1;
    h->release = -1;
    if (pipe(ready) || pipe(release))
        return -1;
    h->pid = fork();
    if (h->pid == 0) {
        close(ready[0]);
        close(release[1]);
        char c = unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
        write(ready[1], &c, 1);
        read(release[0], &c, 1);
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char c = 0;
    read(ready[0], &c, 1);
    close(ready[0]);
    h->release = release[1];
    return c == 'y' ? 0 : -1;
}

static void check_two_side_by_side(int home)
{
    char mine[64], theirs[64], joined[64], path[64];
    struct holder h = {-1, -1};
    int started = start_holder(&h) == 0;
    tap_ok(started, "a child unshares a namespace of its own");
    snprintf(path, sizeof path, "/proc/%d/ns/net", (int)h.pid);
    ns_link("/proc/self/ns/net", mine, sizeof mine);
    ns_link(path, theirs, sizeof theirs);
    tap_ok(is_net_link(theirs) && strcmp(mine, theirs) != 0, "/proc/<pid>/ns/net shows the child's namespace (%s)",
           theirs);

    int fd = open(path, O_RDONLY | O_CLOEXEC);
    tap_ok(fd >= 0, "the child's namespace file opens");
    if (h.pid > 0) {
        int status = 0;
        close(h.release);
        conf_wait(h.pid, &status, 0);
    }
    /* The file outlives the process: setns into it still works. */
    TAP_SYSCALL_OK(setns(fd, CLONE_NEWNET));
    ns_link("/proc/self/ns/net", joined, sizeof joined);
    tap_ok(strcmp(joined, theirs) == 0, "joined the dead child's namespace through its file");
    TAP_SYSCALL_OK(setns(home, CLONE_NEWNET));
    ns_link("/proc/self/ns/net", joined, sizeof joined);
    tap_ok(strcmp(joined, mine) == 0, "and went back");
    close(fd);
}

static int unprivileged(void *arg)
{
    int home = *(int *)arg;
    if (setresgid(65534, 65534, 65534) || setresuid(65534, 65534, 65534))
        return 10;
    if (unshare(CLONE_NEWNET) != -1 || errno != EPERM)
        return 11;
    if (setns(home, CLONE_NEWNET) != -1 || errno != EPERM)
        return 12;
    return 0;
}

/* The sender and code of the last SIGUSR1 the handler saw. */
static volatile sig_atomic_t usr1_pid = -1, usr1_code = -1;

static void on_usr1(int sig, siginfo_t *si, void *ctx)
{
    (void)sig;
    (void)ctx;
    usr1_pid = si->si_pid;
    usr1_code = si->si_code;
}

/* PID 1 of the new namespace: kill(1) reaches itself, caught by a handler
 * and, blocked, taken by sigwaitinfo; both records name the caller as PID
 * 1 (exit status 0). */
static int pidns_init(void)
{
    if (getpid() != 1)
        return 1;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_usr1;
    sa.sa_flags = SA_SIGINFO;
    if (sigaction(SIGUSR1, &sa, NULL))
        return 2;
    if (kill(1, SIGUSR1))
        return 3;
    if (usr1_code != SI_USER)
        return 4;
    if (usr1_pid != 1)
        return 10 + (usr1_pid & 0x7f);
    /* Blocked and taken by sigwaitinfo, the same record. */
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR2);
    sigprocmask(SIG_BLOCK, &set, NULL);
    if (kill(1, SIGUSR2))
        return 5;
    siginfo_t si;
    if (sigwaitinfo(&set, &si) != SIGUSR2 || si.si_code != SI_USER)
        return 6;
    return si.si_pid == 1 ? 0 : 40 + (si.si_pid & 0x7f);
}

/* A child cloned into a new PID namespace, which is its PID 1. */
static int pidns_self_kill(void *arg)
{
    (void)arg;
    pid_t child = (pid_t)syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, 0, 0, 0, 0);
    if (child < 0)
        return 101;
    if (child == 0)
        _exit(pidns_init());
    int status;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return 102;
    return WEXITSTATUS(status);
}

int main(void)
{
    tap_plan(19);
    tap_timeout(30);
    int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    tap_ok(home >= 0, "/proc/self/ns/net opens");
    check_unshare_and_setns_back(home);
    check_two_side_by_side(home);
    tap_child("uid 65534 gets EPERM from unshare and setns", unprivileged, &home, TAP_CHILD_EXITS, 0);
    close(home);
    tap_child("PID 1 of a new PID namespace signals itself and sees si_pid 1", pidns_self_kill, NULL, TAP_CHILD_EXITS,
              0);
    return tap_done();
}
