/*
 * /init of the conformance suite. It mounts /proc, /sys, a tmpfs on /tmp and
 * the message-queue file system on /dev/mqueue,
 * then runs each topic group's program (/bin/conf-<group>) in turn as its
 * child, with the program's standard output and error on a pipe. The
 * group's own TAP stream is copied to the console indented by four spaces
 * (a subtest), and the group is one check of init's stream: it passes when
 * the program exits with status 0. Orphans that the groups leave behind
 * are reaped here, as init reaps them. A group that runs past its time is
 * killed and fails.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "tap.h"

static const char *const groups[] = {
    "processes", "threads", "files", "pipes", "signals", "memory", "time", "terminals", "procfs", "namespaces",
    "keys", "ipc", "block", "sockets",
};
enum { GROUP_COUNT = sizeof groups / sizeof groups[0], GROUP_SECONDS = 60 };

/* The line being gathered, after its indentation. */
static char line[4 + 1024];
static size_t line_len = 4;

/* Copies the group's bytes to the console a whole line at a time, indented,
 * each line in one write so that no kernel message splits it. */
static void end_line(void)
{
    if (line[line_len - 1] != '\n')
        line[line_len++] = '\n';
    tap_write_all(line, line_len);
    line_len = 4;
}

static void relay(const char *data, size_t len, int flush)
{
    for (size_t i = 0; i < len; ++i) {
        line[line_len++] = data[i];
        if (data[i] == '\n' || line_len == sizeof line - 1)
            end_line();
    }
    if (flush && line_len > 4)
        end_line();
}

static long now_seconds(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec;
}

/* Runs one group; its wait status, or -1 when it could not be started. */
static int run_group(const char *name, int *timed_out)
{
    char path[64];
    snprintf(path, sizeof path, "/bin/conf-%s", name);
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        dup2(p[1], 1);
        dup2(p[1], 2);
        execl(path, path, (char *)NULL);
        dprintf(1, "Bail out! exec %s: errno %d (%s)\n", path, errno, strerror(errno));
        _exit(127);
    }
    close(p[1]);
    long deadline = now_seconds() + GROUP_SECONDS;
    int status = -1, open_pipe = 1;
    *timed_out = 0;
    for (;;) {
        if (open_pipe) {
            struct pollfd pf = {p[0], POLLIN, 0};
            if (poll(&pf, 1, 100) > 0) {
                char buf[512];
                ssize_t n = read(p[0], buf, sizeof buf);
                if (n > 0)
                    relay(buf, (size_t)n, 0);
                else if (n == 0)
                    open_pipe = 0;
            }
        } else {
            struct timespec ts = {0, 50 * 1000 * 1000};
            nanosleep(&ts, NULL);
        }
        /* Init reaps whatever ends: the group, and orphans it left. */
        int st;
        pid_t got;
        while ((got = waitpid(-1, &st, WNOHANG)) > 0) {
            if (got == pid)
                status = st;
        }
        if (status != -1)
            break;
        if (now_seconds() > deadline) {
            *timed_out = 1;
            kill(pid, SIGKILL);
            deadline = now_seconds() + 5;
        }
    }
    /* What the group wrote before it ended; a descendant that still holds
     * the pipe does not keep init waiting. */
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    char buf[512];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        relay(buf, (size_t)n, 0);
    relay("", 0, 1);
    close(p[0]);
    return status;
}

int main(void)
{
    memset(line, ' ', 4);
    tap_plan(GROUP_COUNT);
    mount("proc", "/proc", "proc", 0, NULL);
    mount("sysfs", "/sys", "sysfs", 0, NULL);
    mount("tmpfs", "/tmp", "tmpfs", 0, "size=16m");
    mkdir("/dev/mqueue", 01777);
    mount("mqueue", "/dev/mqueue", "mqueue", 0, NULL);
    struct stat st;
    if (stat("/dev/null", &st) != 0)
        mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3));
    for (int i = 0; i < GROUP_COUNT; ++i) {
        int timed_out = 0;
        long started = now_seconds();
        int status = run_group(groups[i], &timed_out);
        int pass = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        tap_ok(pass, "%s", groups[i]);
        if (timed_out)
            tap_diag("%s: killed after %d s", groups[i], GROUP_SECONDS);
        else if (status == -1)
            tap_diag("%s: could not be started", groups[i]);
        else if (WIFSIGNALED(status))
            tap_diag("%s: killed by signal %d", groups[i], WTERMSIG(status));
        else if (!pass)
            tap_diag("%s: exited with status %d", groups[i], WEXITSTATUS(status));
        tap_diag("%s: %ld s", groups[i], now_seconds() - started);
    }
    return tap_done();
}
