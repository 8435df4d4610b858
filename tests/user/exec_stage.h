/*
 * Shared by the stages of the exec chain booted as init: reading the
 * auxiliary vector from the initial stack, the expected values the build
 * took from each program's ELF headers (the file /exec-expect), and the
 * first failed check, which every stage hands to the next as argv[1] and
 * the last returns as its exit status (0 when every check held).
 */
#ifndef EXEC_STAGE_H
#define EXEC_STAGE_H

#include <elf.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int stage_failed;

/* Records check number n as failed unless an earlier one already did. */
static inline void check(int n, int ok)
{
    if (!ok && !stage_failed)
        stage_failed = n;
}

/* The auxiliary vector follows the environment's null pointer. */
static inline unsigned long *stage_auxv(char **envp)
{
    while (*envp)
        envp++;
    return (unsigned long *)(envp + 1);
}

/* The value of type t, and whether it is present. */
static inline int aux_get(unsigned long *auxv, unsigned long t, unsigned long *val)
{
    for (; auxv[0] != AT_NULL; auxv += 2) {
        if (auxv[0] == t) {
            *val = auxv[1];
            return 1;
        }
    }
    return 0;
}

static inline unsigned long aux_or(unsigned long *auxv, unsigned long t, unsigned long dflt)
{
    unsigned long v;
    return aux_get(auxv, t, &v) ? v : dflt;
}

struct expect {
    unsigned long entry, phdr, phnum, type;
};

/*
 * Reads the line "NAME type entry phdr phnum align" (numbers in hexadecimal) of
 * /exec-expect; returns 0 when the file or the line is missing.
 */
static inline int expect_for(const char *name, struct expect *e)
{
    static char buf[4096];
    int fd = open("/exec-expect", O_RDONLY);
    if (fd < 0)
        return 0;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return 0;
    buf[n] = 0;
    size_t len = strlen(name);
    for (char *line = buf; line && *line; line = strchr(line, '\n') ? strchr(line, '\n') + 1 : 0) {
        if (strncmp(line, name, len) || line[len] != ' ')
            continue;
        char *p = line + len;
        e->type = strtoul(p, &p, 16);
        e->entry = strtoul(p, &p, 16);
        e->phdr = strtoul(p, &p, 16);
        e->phnum = strtoul(p, &p, 16);
        return 1;
    }
    return 0;
}

/* The first failure handed on by the previous stage. */
static inline void stage_take(int argc, char **argv, int n)
{
    check(n, argc >= 2);
    if (argc >= 2 && atoi(argv[1]))
        stage_failed = atoi(argv[1]);
}

/* argv[1] for the next stage. */
static inline char *stage_pass(char *buf)
{
    int v = stage_failed, i = 0;
    char tmp[12];
    do {
        tmp[i++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    for (int j = 0; j < i; j++)
        buf[j] = tmp[i - 1 - j];
    buf[i] = 0;
    return buf;
}

#endif
