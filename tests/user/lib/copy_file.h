/*
 * The file copy of the board shell's cp and mv: a regular file's bytes and
 * permission bits into a new or truncated file, errors reported as
 * "prog: name: reason" (tool.h).
 */
#ifndef ORVEK_TESTS_USER_COPY_FILE_H
#define ORVEK_TESTS_USER_COPY_FILE_H

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tool.h"

/* Copies the regular file from (whose status is st) to to; 0, or 1 after
 * the error was reported. A destination that is the source itself is
 * refused, since truncating it would lose its bytes. */
static inline int copy_regular(const char *from, const struct stat *st, const char *to)
{
    struct stat dst;
    if (stat(to, &dst) == 0 && dst.st_dev == st->st_dev && dst.st_ino == st->st_ino) {
        fprintf(stderr, "%s: '%s' and '%s' are the same file\n", tool_name, from, to);
        return 1;
    }
    int in = open(from, O_RDONLY);
    if (in < 0) {
        tool_error(from);
        return 1;
    }
    int out = open(to, O_WRONLY | O_CREAT | O_TRUNC, st->st_mode & 07777);
    if (out < 0) {
        tool_error(to);
        close(in);
        return 1;
    }
    static char buf[65536];
    int status = 0;
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            tool_error(from);
            status = 1;
            break;
        }
        if (n == 0)
            break;
        for (ssize_t off = 0; off < n && !status;) {
            ssize_t w = write(out, buf + off, (size_t)(n - off));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                tool_error(to);
                status = 1;
            }
            off += w > 0 ? w : 0;
        }
        if (status)
            break;
    }
    close(in);
    if (close(out) && !status) {
        tool_error(to);
        status = 1;
    }
    return status;
}

/* Where the operand from goes: dir/last-name-of-from when into_dir, else
 * target itself; a string to free, or NULL (the error reported). */
static inline char *copy_destination(const char *from, const char *target, int into_dir)
{
    char *copy = strdup(from);
    char *path = NULL;
    if (copy) {
        size_t len = strlen(target) + strlen(from) + 2;
        path = malloc(len);
        if (path) {
            if (into_dir)
                snprintf(path, len, "%s/%s", target, basename(copy));
            else
                snprintf(path, len, "%s", target);
        }
        free(copy);
    }
    if (!path)
        tool_error(from);
    return path;
}

#endif
