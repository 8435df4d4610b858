/*
 * Helpers shared by the small command-line programs of the board's shell
 * (ls, head, grep, ps, ...): the program's name for messages, the
 * "prog: name: reason" error line and the usage line.
 */
#ifndef ORVEK_TESTS_USER_TOOL_H
#define ORVEK_TESTS_USER_TOOL_H

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* The name messages start with; set by tool_start(). */
static const char *tool_name = "tool";

/* Records the program's name (the last part of argv[0]) for messages; the
 * option errors are reported by tool_bad_option(), not by getopt. */
static inline void tool_start(char **argv, const char *fallback)
{
    opterr = 0;
    const char *name = argv[0] && argv[0][0] ? argv[0] : fallback;
    const char *slash = strrchr(name, '/');
    tool_name = slash && slash[1] ? slash + 1 : name;
}

/* "prog: what: strerror(err)" on standard error. */
static inline void tool_error_errno(const char *what, int err)
{
    fflush(stdout);
    fprintf(stderr, "%s: %s: %s\n", tool_name, what, strerror(err));
}

/* The same with the current errno. */
static inline void tool_error(const char *what)
{
    tool_error_errno(what, errno);
}

/* "prog: message" on standard error. */
static inline void tool_message(const char *message)
{
    fflush(stdout);
    fprintf(stderr, "%s: %s\n", tool_name, message);
}

/* The usage line ("usage: prog ARGS", ARGS may be empty) on standard error, then exit(status). */
static inline _Noreturn void tool_usage(const char *args, int status)
{
    fflush(stdout);
    fprintf(stderr, "usage: %s%s%s\n", tool_name, args[0] ? " " : "", args);
    exit(status);
}

/* After getopt returned '?' for optstring: says which option was wrong, then
 * prints the usage line and exits with status. */
static inline _Noreturn void tool_bad_option(const char *optstring, const char *args, int status)
{
    fflush(stdout);
    if (optopt && optopt != ':' && strchr(optstring, optopt))
        fprintf(stderr, "%s: option -%c needs a value\n", tool_name, optopt);
    else
        fprintf(stderr, "%s: unknown option -%c\n", tool_name, optopt ? optopt : '?');
    tool_usage(args, status);
}

/* A number of lines (head, tail): decimal digits only; anything else is
 * said with the usage line ARGS, and exit status 2. */
static inline long tool_line_count(const char *text, const char *args)
{
    char *end;
    errno = 0;
    long n = text[0] >= '0' && text[0] <= '9' ? strtol(text, &end, 10) : -1;
    if (n < 0 || errno || *end) {
        fprintf(stderr, "%s: invalid number of lines: '%s'\n", tool_name, text);
        tool_usage(args, 2);
    }
    return n;
}

/* The old form "-N" as the first argument sets *lines and is removed from
 * the arguments before getopt sees them. */
static inline void tool_old_line_count(int *argc, char ***argv, long *lines, const char *args)
{
    char **v = *argv;
    if (*argc > 1 && v[1][0] == '-' && v[1][1] >= '0' && v[1][1] <= '9') {
        *lines = tool_line_count(v[1] + 1, args);
        v[1] = v[0];
        (*argv)++;
        (*argc)--;
    }
}

/* Flushes standard output; a write error (a full disk, a closed pipe) is
 * reported and makes the exit status non-zero. */
static inline int tool_finish(int status)
{
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "%s: standard output: %s\n", tool_name, strerror(errno));
        return status ? status : 1;
    }
    return status;
}

#endif
