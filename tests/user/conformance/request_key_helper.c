/*
 * The request-key program of the conformance image: started by the kernel
 * for a key that no keyring holds, it checks its arguments and
 * environment, assumes authority over the key, reads the callout and
 * instantiates the key with it, or negates the key when the callout starts
 * with "neg". Each run appends one line to /upcalls.log.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "orvek/keyctl_abi.h"

static void log_line(const char *text)
{
    int fd = open("/upcalls.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
        write(fd, text, strlen(text));
        close(fd);
    }
}

static int is_number(const char *s)
{
    if (*s == '-')
        ++s;
    if (!*s)
        return 0;
    for (; *s; ++s)
        if (*s < '0' || *s > '9')
            return 0;
    return 1;
}

int main(int argc, char **argv)
{
    const char *home = getenv("HOME"), *path = getenv("PATH");
    int ok = argc == 8 && strcmp(argv[1], "create") == 0 && home && strcmp(home, "/") == 0 && path &&
             strcmp(path, "/sbin:/bin:/usr/sbin:/usr/bin") == 0;
    for (int i = 2; ok && i < 8; ++i)
        ok = is_number(argv[i]);
    if (!ok) {
        log_line("bad-arguments\n");
        return 1;
    }
    long serial = strtol(argv[2], NULL, 10);
    if (syscall(SYS_keyctl, KEYCTL_ASSUME_AUTHORITY, serial) < 0) {
        log_line("no-authority\n");
        return 1;
    }
    char callout[256];
    long n = syscall(SYS_keyctl, KEYCTL_READ, KEY_SPEC_REQKEY_AUTH_KEY, callout, sizeof callout - 1);
    if (n < 0 || n >= (long)sizeof callout) {
        log_line("no-callout\n");
        return 1;
    }
    callout[n] = 0;
    char line[300];
    snprintf(line, sizeof line, "%s %s uid=%s gid=%s\n", argv[2], callout, argv[3], argv[4]);
    log_line(line);
    if (strncmp(callout, "neg", 3) == 0)
        return syscall(SYS_keyctl, KEYCTL_NEGATE, serial, 2, 0) < 0;
    if (strncmp(callout, "slow", 4) == 0)
        sleep(1);
    return syscall(SYS_keyctl, KEYCTL_INSTANTIATE, serial, callout, (size_t)n, 0) < 0;
}
