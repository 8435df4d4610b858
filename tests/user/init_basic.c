/*
 * The first init program: run as /init from the initramfs, it reports in
 * TAP on the console that it is PID 1 with no parent, that it can write to
 * the console device, and exits with status 0 (which the kernel reports as
 * init's end).
 */
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "tap.h"

int main(void)
{
    tap_plan(4);
    tap_timeout(30);
    pid_t pid = getpid();
    if (!tap_ok(pid == 1, "getpid() is 1"))
        tap_diag("getpid() returned %d", (int)pid);
    pid_t parent = getppid();
    if (!tap_ok(parent == 0, "getppid() is 0"))
        tap_diag("getppid() returned %d", (int)parent);
    int fd = open("/dev/console", O_WRONLY | O_NOCTTY);
    if (tap_syscall_ok(fd, "open /dev/console")) {
        static const char text[] = "# init: written to /dev/console\n";
        ssize_t n = write(fd, text, strlen(text));
        if (!tap_ok(n == (ssize_t)strlen(text), "write to /dev/console"))
            tap_diag("write returned %ld", (long)n);
        close(fd);
    } else {
        tap_skip("no console device", "write to /dev/console");
    }
    return tap_done();
}
