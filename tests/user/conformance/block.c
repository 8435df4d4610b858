/*
 * Block-layer services seen from user space: the I/O priority calls by
 * process, process group and user, with the checks on a new value, what
 * fork hands on (shared with CLONE_IO, copied otherwise), and the bsg
 * character-device region in /proc/devices.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "conf.h"

/* Drives the raw I/O priority calls and reports each outcome as a TAP check. The checks share one
   state, the priority of the main process, so their order matters: the value table ends by storing
   0, the group check forks children that must start without a priority, and the fork check sets
   its own values and then clears them. Work that needs another process runs in children that
   report through exit status, zero for success and a distinct number for each failed step. */
enum {
    NR_IOPRIO_SET = 273,
    NR_IOPRIO_GET = 274,
    WHO_PROCESS = 1,
    WHO_PGRP = 2,
    WHO_USER = 3,
    CLASS_NONE = 0,
    CLASS_RT = 1,
    CLASS_BE = 2,
    CLASS_IDLE = 3,
    SHARE_IO = 0x80000000, /* CLONE_IO */
};

/* The class sits above bit 13 and the level below it, so best effort at level 4 is 2 << 13 | 4 =
   0x4004. Nothing is range-checked here. */
static int prio(int cls, int level) { return cls << 13 | level; }
static long ioprio_set(int which, int who, int value) { return syscall(NR_IOPRIO_SET, which, who, value); }
static long ioprio_get(int which, int who) { return syscall(NR_IOPRIO_GET, which, who); }

/* A rejected value must leave the old one in place, so the rows depend on their order: the three
   EINVAL rows expect 0x6000, left by the idle row before them. */
static void check_values(void)
{
    static const struct {
        int value;
        int err; /* 0: accepted */
        int reads;
        const char *what;
    } cases[] = {
        {2 << 13 | 7, 0, 2 << 13 | 7, "best effort, level 7"},
        {1 << 13 | 0, 0, 1 << 13 | 0, "real time, level 0, as root"},
        {3 << 13 | 0, 0, 3 << 13 | 0, "idle"},
        {4 << 13 | 0, EINVAL, 3 << 13 | 0, "class 4"},
        {7 << 13 | 0, EINVAL, 3 << 13 | 0, "class 7"},
        {0 << 13 | 3, EINVAL, 3 << 13 | 0, "class none, level 3"},
        {0 << 13 | 0, 0, 0, "class none, level 0 (stored as 0)"},
    };
    /* Has to come before the first set, since it tests the untouched state. */
    tap_ok(ioprio_get(WHO_PROCESS, 0) == 0, "a process that never set a priority reads 0");
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        long r = ioprio_set(WHO_PROCESS, 0, cases[i].value);
        if (cases[i].err)
            tap_syscall_fails(r, cases[i].err, cases[i].what);
        else
            tap_syscall_ok(r, cases[i].what);
        long got = ioprio_get(WHO_PROCESS, 0);
        if (!tap_ok(got == cases[i].reads, "%s: reads back 0x%x", cases[i].what, cases[i].reads))
            tap_diag("got 0x%lx", got);
    }
    tap_syscall_fails(ioprio_set(0, 0, prio(CLASS_BE, 0)), EINVAL, "which 0");
    tap_syscall_fails(ioprio_get(4, 0), EINVAL, "which 4");
    tap_syscall_fails(ioprio_set(WHO_PROCESS, 99999, prio(CLASS_BE, 0)), ESRCH, "no such process");
    tap_syscall_fails(ioprio_get(WHO_USER, 4242), ESRCH, "no such user");
}

static int unprivileged_child(void *arg)
{
    (void)arg;
    /* Root is given up first, because the EPERM results below depend on it. */
    if (setuid(1000) != 0)
        return 10;
    if (ioprio_set(WHO_PROCESS, 0, prio(CLASS_RT, 0)) != -1 || errno != EPERM)
        return 1;
    if (ioprio_set(WHO_PROCESS, 1, prio(CLASS_BE, 0)) != -1 || errno != EPERM)
        return 2; /* init belongs to root */
    return ioprio_set(WHO_PROCESS, 0, prio(CLASS_BE, 1)) == 0 ? 0 : 3;
}

/* A child that waits on a pipe, then exits. */
static pid_t parked_child(int *release_fd)
{
    int p[2];
    if (pipe(p) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        char c;
        /* With its own copy of the write end open, the child would never see end of file and would
           not exit. */
        close(p[1]);
        (void)!read(p[0], &c, 1);
        _exit(0);
    }
    close(p[0]);
    *release_fd = p[1];
    return pid;
}

static void check_groups(void)
{
    int ra = -1, rb = -1, status;
    pid_t a = parked_child(&ra), b = parked_child(&rb);
    tap_ok(a > 0 && b > 0 && setpgid(a, a) == 0 && setpgid(b, a) == 0, "two children in a process group of their own");
    /* Neither child has set a priority. Read by group, that gives a best-effort value, whereas the
       process read in check_values gives 0. */
    tap_ok(ioprio_get(WHO_PGRP, a) == prio(CLASS_BE, 4), "the group reads its nice-derived priority 0x4004");
    tap_syscall_ok(ioprio_set(WHO_PROCESS, b, prio(CLASS_RT, 7)), "one member gets 0x2007");
    /* The numerically lower value is the higher priority, so the group read returns the best among
       its members. */
    tap_ok(ioprio_get(WHO_PGRP, a) == prio(CLASS_RT, 7), "0x4004 and 0x2007 read as 0x2007");
    tap_syscall_ok(ioprio_set(WHO_PGRP, a, prio(CLASS_IDLE, 5)), "set by group");
    tap_ok(ioprio_get(WHO_PROCESS, a) == prio(CLASS_IDLE, 5) && ioprio_get(WHO_PROCESS, b) == prio(CLASS_IDLE, 5),
           "every member has it");
    tap_syscall_fails(ioprio_get(WHO_PGRP, 99999), ESRCH, "no such group");
    /* Both ends are closed before either wait: b was forked while ra was open and holds a copy of
       it, so a sees end of file only once b has exited. */
    close(ra);
    close(rb);
    conf_wait(a, &status, 0);
    conf_wait(b, &status, 0);
}

static char clone_stack[16384] __attribute__((aligned(16)));

static int shared_child(void *arg)
{
    (void)arg;
    return ioprio_set(WHO_PROCESS, 0, prio(CLASS_IDLE, 2)) == 0 ? 0 : 1;
}

/* Exits with 1 if the inherited value differs from *arg, and with 2 if its own set fails. The set
   lets the parent check afterwards that its value did not move. */
static int forked_child(void *arg)
{
    int want = *(int *)arg;
    if (ioprio_get(WHO_PROCESS, 0) != want)
        return 1;
    return ioprio_set(WHO_PROCESS, 0, prio(CLASS_BE, 0)) == 0 ? 0 : 2;
}

static void check_fork(void)
{
    int status = -1;
    tap_syscall_ok(ioprio_set(WHO_PROCESS, 0, prio(CLASS_BE, 3)), "the parent takes 0x4003");
    int want = prio(CLASS_BE, 3);
    tap_child("a forked child inherits it and changes only its own", forked_child, &want, TAP_CHILD_EXITS, 0);
    tap_ok(ioprio_get(WHO_PROCESS, 0) == prio(CLASS_BE, 3), "the parent kept 0x4003");
    /* The stack grows down, so clone gets the end of the array. SIGCHLD lets the ordinary wait
       collect the child. */
    pid_t pid = clone(shared_child, clone_stack + sizeof clone_stack, SHARE_IO | SIGCHLD, NULL);
    tap_ok(pid > 0 && conf_wait(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0,
           "a CLONE_IO child sets 0x6002");
    tap_ok(ioprio_get(WHO_PROCESS, 0) == prio(CLASS_IDLE, 2), "the parent shares it");
    /* Without this the next child would inherit 0x6002 and fail its comparison with 0. */
    tap_syscall_ok(ioprio_set(WHO_PROCESS, 0, 0), "back to none");
    tap_child("a child of a parent without a priority reads 0", forked_child, &(int){0}, TAP_CHILD_EXITS, 0);
}

static void check_bsg_region(void)
{
    static char buf[4096];
    tap_ok(conf_read_file("/proc/devices", buf, sizeof buf) > 0, "/proc/devices is readable");
    char *blocks = strstr(buf, "Block devices:");
    char *line = strstr(buf, " bsg\n");
    /* Character devices are listed before the block heading, so the position tells which kind the
       entry is. A list without that heading is accepted too. */
    tap_ok(line && (!blocks || line < blocks), "the bsg region is a character-device line");
}

int main(void)
{
    /* 19 from check_values (1 + 7 rows * 2 + 4), 1 unprivileged child, 7 for groups, 7 for fork
       and 2 for bsg. A new table row adds two. */
    tap_plan(36);
    tap_timeout(30);
    check_values();
    tap_child("an unprivileged process may not take real time nor touch root's", unprivileged_child, NULL,
              TAP_CHILD_EXITS, 0);
    check_groups();
    check_fork();
    check_bsg_region();
    return tap_done();
}
