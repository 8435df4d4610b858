/*
 * Run as /init on a command line with "sysctl.kernel.panic=7": mounts "proc"
 * at /proc, reads /proc/sys/kernel/panic and ends with the value it shows as
 * its exit status. A failed step ends with 100 plus the step's number.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

int main(void)
{
    char buf[16];
    if (mount("proc", "/proc", "proc", 0, 0) != 0)
        _exit(101);
    int fd = open("/proc/sys/kernel/panic", O_RDONLY);
    if (fd < 0)
        _exit(102);
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    if (n <= 0)
        _exit(103);
    buf[n] = 0;
    if (buf[n - 1] != '\n')
        _exit(104);
    _exit(atoi(buf));
}
