/* A small ps for the board's shell: one line per process found in /proc,
 * in PID order: the PID, the state letter, the processor time used (user
 * and system, minutes:seconds) and the command line from
 * /proc/<pid>/cmdline, or the name in brackets for a kernel thread, which
 * has none. */
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tool.h"

/* Reads at most size - 1 bytes of path into buf and terminates them; the
 * length, or -1 (errno set). */
static ssize_t read_file(const char *path, char *buf, size_t size)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    size_t len = 0;
    while (len < size - 1) {
        ssize_t n = read(fd, buf + len, size - 1 - len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int err = errno;
            close(fd);
            errno = err;
            return -1;
        }
        if (n == 0)
            break;
        len += (size_t)n;
    }
    close(fd);
    buf[len] = '\0';
    return (ssize_t)len;
}

static int vanished(int err)
{
    return err == ENOENT || err == ESRCH;
}

/* Prints the line of process pid; 0, or 1 on an error other than the
 * process having gone. */
static int show(long pid, long ticks_per_second)
{
    char path[64], stat[1024], cmd[4096];
    snprintf(path, sizeof(path), "/proc/%ld/stat", pid);
    if (read_file(path, stat, sizeof(stat)) < 0) {
        if (vanished(errno))
            return 0;
        tool_error(path);
        return 1;
    }
    /* "pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt
     * majflt cmajflt utime stime ...": the name may hold spaces and
     * parentheses, so it ends at the last ')'. */
    char *open_paren = strchr(stat, '(');
    char *close_paren = strrchr(stat, ')');
    char state;
    unsigned long utime, stime;
    if (!open_paren || !close_paren || close_paren < open_paren ||
        sscanf(close_paren + 1, " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &state, &utime,
            &stime) != 3) {
        fprintf(stderr, "%s: %s: unexpected contents\n", tool_name, path);
        return 1;
    }
    *close_paren = '\0';
    const char *comm = open_paren + 1;

    snprintf(path, sizeof(path), "/proc/%ld/cmdline", pid);
    ssize_t len = read_file(path, cmd, sizeof(cmd));
    if (len < 0) {
        if (vanished(errno))
            return 0;
        tool_error(path);
        return 1;
    }
    while (len > 0 && cmd[len - 1] == '\0')
        len--;
    for (ssize_t i = 0; i < len; i++)
        if (cmd[i] == '\0' || cmd[i] == '\n')
            cmd[i] = ' ';
    cmd[len] = '\0';

    unsigned long seconds = (utime + stime) / (unsigned long)ticks_per_second;
    char time_text[32];
    snprintf(time_text, sizeof(time_text), "%lu:%02lu", seconds / 60, seconds % 60);
    if (len > 0)
        printf("%5ld %-4c %6s %s\n", pid, state, time_text, cmd);
    else
        printf("%5ld %-4c %6s [%s]\n", pid, state, time_text, comm);
    return 0;
}

static int by_value(const void *a, const void *b)
{
    long x = *(const long *)a, y = *(const long *)b;
    return (x > y) - (x < y);
}

int main(int argc, char **argv)
{
    tool_start(argv, "ps");
    if (getopt(argc, argv, "") != -1)
        tool_bad_option("", "", 2);
    if (optind < argc)
        tool_usage("", 2);
    long ticks = sysconf(_SC_CLK_TCK);
    if (ticks <= 0)
        ticks = 100;
    DIR *d = opendir("/proc");
    if (!d) {
        tool_error("/proc");
        return 1;
    }
    long *pids = NULL;
    size_t n = 0, cap = 0;
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
        char *end;
        if (!isdigit((unsigned char)e->d_name[0]))
            continue;
        long pid = strtol(e->d_name, &end, 10);
        if (*end)
            continue;
        if (n == cap) {
            cap = cap ? cap * 2 : 64;
            long *grown = realloc(pids, cap * sizeof(*pids));
            if (!grown) {
                tool_error("memory");
                return 1;
            }
            pids = grown;
        }
        pids[n++] = pid;
    }
    closedir(d);
    qsort(pids, n, sizeof(*pids), by_value);
    printf("%5s %-4s %6s %s\n", "PID", "STAT", "TIME", "COMMAND");
    int status = 0;
    for (size_t i = 0; i < n; i++)
        status |= show(pids[i], ticks);
    free(pids);
    return tool_finish(status);
}
