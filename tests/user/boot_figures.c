/*
 * /init that reports what the boot cost, for tests/boot/boot-figures: the
 * timebase at its own first instruction, the free memory it finds, and a
 * line written to the kernel log between two timebase reads, so that the
 * harness can place the log's time stamps (which count from the kernel's
 * timebase start) in guest time since the board's reset. It then restarts
 * the board.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "timebase.h"

/* The value of a /proc/meminfo line in kB, or -1. */
static long meminfo_kb(const char *buf, const char *name)
{
    const char *p = strstr(buf, name);
    if (!p)
        return -1;
    char *end;
    long kb = strtol(p + strlen(name), &end, 10);
    return end == p + strlen(name) ? -1 : kb;
}

int main(void)
{
    unsigned long long start = timebase();

    if (mount("proc", "/proc", "proc", 0, NULL) != 0 && errno != EBUSY)
        printf("boot_figures: mount /proc: %s\n", strerror(errno));
    char buf[4096];
    long free_kb = -1, total_kb = -1;
    int fd = open("/proc/meminfo", O_RDONLY);
    if (fd >= 0) {
        ssize_t n = read(fd, buf, sizeof buf - 1);
        close(fd);
        if (n > 0) {
            buf[n] = '\0';
            free_kb = meminfo_kb(buf, "MemFree:");
            total_kb = meminfo_kb(buf, "MemTotal:");
        }
    }

    if (mknod("/dev/kmsg", S_IFCHR | 0600, makedev(1, 11)) != 0 && errno != EEXIST)
        printf("boot_figures: mknod /dev/kmsg: %s\n", strerror(errno));
    unsigned long long before = 0, after = 0;
    fd = open("/dev/kmsg", O_WRONLY);
    if (fd >= 0) {
        static const char mark[] = "boot_figures: mark\n";
        before = timebase();
        ssize_t n = write(fd, mark, sizeof mark - 1);
        after = timebase();
        close(fd);
        if (n != (ssize_t)sizeof mark - 1)
            before = after = 0;
    } else {
        printf("boot_figures: open /dev/kmsg: %s\n", strerror(errno));
    }

    printf("boot_figures: timebase at start %llu\n", start);
    printf("boot_figures: timebase around the mark %llu %llu\n", before, after);
    printf("boot_figures: MemTotal %ld kB, MemFree %ld kB\n", total_kb, free_kb);
    /* Where the rest went, for whoever reads the log. */
    if (free_kb >= 0) {
        static const char *const shown[] = {"Cached:", "Shmem:", "Slab:", "SReclaimable:", "SUnreclaim:",
                                            "KernelStack:", "PageTables:", "VmallocUsed:", "Percpu:"};
        for (unsigned i = 0; i < sizeof shown / sizeof shown[0]; ++i)
            printf("boot_figures: %s %ld kB\n", shown[i], meminfo_kb(buf, shown[i]));
    }
    printf("boot_figures: done\n");
    fflush(stdout);
    sync();
    reboot(RB_AUTOBOOT);
    return 1;
}
