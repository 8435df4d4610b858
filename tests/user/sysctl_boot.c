/*
 * Run as /init on a command line with "sysctl.kernel.panic=7" and
 * "sysctl.kernel.powersave-nap=1": mounts "proc" at /proc, checks that
 * /proc/sys/kernel/powersave-nap shows 1, reads /proc/sys/kernel/panic and
 * ends with the value it shows as its exit status. A failed step ends with
 * 100 plus the step's number.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

/* Reads the file's one line into buf; 0, or the failed step (1 to 3) */
static int read_line(const char* path, char* buf, size_t size)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return 1;
    ssize_t n = read(fd, buf, size - 1);
    close(fd);
    if (n <= 0)
        return 2;
    buf[n] = 0;
    if (buf[n - 1] != '\n')
        return 3;
    return 0;
}

int main(void)
{
    char buf[16];
    if (mount("proc", "/proc", "proc", 0, 0) != 0)
        _exit(101);
    int step = read_line("/proc/sys/kernel/powersave-nap", buf, sizeof(buf));
    if (step)
        _exit(104 + step);
    if (strcmp(buf, "1\n") != 0)
        _exit(108);
    step = read_line("/proc/sys/kernel/panic", buf, sizeof(buf));
    if (step)
        _exit(101 + step);
    _exit(atoi(buf));
}
