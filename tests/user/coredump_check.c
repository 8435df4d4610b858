/*
 * Run as /init (TAP): with the core pattern pointing into a tmpfs and the
 * core-size limit unlimited, a child dies of SIGSEGV. Init checks that the
 * wait status reports the core and that the core file is a big-endian
 * 32-bit PowerPC ELF core of mode 0600.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tap.h"

static int write_text(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -1;
    ssize_t n = write(fd, text, strlen(text));
    close(fd);
    return n == (ssize_t)strlen(text) ? 0 : -1;
}

static unsigned be16_at(const unsigned char *p) { return (unsigned)p[0] << 8 | p[1]; }
static unsigned be32_at(const unsigned char *p)
{
    return (unsigned)p[0] << 24 | (unsigned)p[1] << 16 | (unsigned)p[2] << 8 | p[3];
}

int main(void)
{
    tap_plan(10);
    mkdir("/proc", 0555);
    TAP_SYSCALL_OK(mount("proc", "/proc", "proc", 0, 0));
    mkdir("/cores", 0755);
    TAP_SYSCALL_OK(mount("tmpfs", "/cores", "tmpfs", 0, 0));
    tap_ok(write_text("/proc/sys/kernel/core_pattern", "/cores/core.%p\n") == 0, "core_pattern set");
    struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
    TAP_SYSCALL_OK(setrlimit(RLIMIT_CORE, &unlimited));

    pid_t child = fork();
    if (child == 0) {
        /* A store through a null pointer faults. */
        static volatile int *volatile nowhere;
        *nowhere = 1;
        _exit(1);
    }
    int status = 0;
    TAP_SYSCALL_OK(waitpid(child, &status, 0));
    tap_ok(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV, "the child died of SIGSEGV (status 0x%x)", status);
    tap_ok(WCOREDUMP(status), "the wait status reports a core");

    char name[64];
    snprintf(name, sizeof name, "/cores/core.%d", (int)child);
    struct stat st;
    tap_ok(stat(name, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0600,
           "%s is a regular file of mode 0600", name);
    unsigned char h[52] = {0};
    int fd = open(name, O_RDONLY);
    ssize_t n = fd >= 0 ? read(fd, h, sizeof h) : -1;
    if (fd >= 0)
        close(fd);
    tap_ok(n == (ssize_t)sizeof h && memcmp(h, "\177ELF\1\2\1", 7) == 0,
           "the core starts with a 32-bit big-endian ELF identification");
    tap_ok(be16_at(h + 16) == 4 && be16_at(h + 18) == 20 && be32_at(h + 28) == 52 && be16_at(h + 42) == 32 &&
               be16_at(h + 44) >= 2,
           "type core, machine PowerPC, program headers at 52 (type %u, machine %u, %u headers)", be16_at(h + 16),
           be16_at(h + 18), be16_at(h + 44));
    return tap_done();
}
