/*
 * Run as /init: the console is ttyS0 behind the serial core, the 8250
 * driver and the default line discipline. It reports in TAP that
 * /dev/console opens as a terminal whose settings come from the console
 * options (115200 baud, 8 bits, receiver on), with output processing and
 * canonical input on, that a speed change reaches the line and reads back,
 * and that output drains.
 */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "tap.h"

int main(void)
{
    tap_plan(8);
    tap_timeout(30);
    int fd = open("/dev/console", O_RDWR | O_NOCTTY);
    if (!tap_syscall_ok(fd, "open /dev/console"))
        return tap_done();
    tap_ok(isatty(fd) == 1, "the console is a terminal");

    struct termios t;
    if (!tap_ok(tcgetattr(fd, &t) == 0, "tcgetattr"))
        tap_diag("errno %d", errno);
    if (!tap_ok(cfgetospeed(&t) == B115200 && cfgetispeed(&t) == B115200, "115200 baud from the console options"))
        tap_diag("output speed %#o, input speed %#o", (unsigned)cfgetospeed(&t), (unsigned)cfgetispeed(&t));
    if (!tap_ok((t.c_cflag & CSIZE) == CS8 && (t.c_cflag & CREAD), "8 bits, receiver on"))
        tap_diag("c_cflag %#o", (unsigned)t.c_cflag);
    if (!tap_ok((t.c_oflag & (OPOST | ONLCR)) == (OPOST | ONLCR) && (t.c_lflag & ICANON),
                "output processing and canonical input"))
        tap_diag("c_oflag %#o, c_lflag %#o", (unsigned)t.c_oflag, (unsigned)t.c_lflag);

    struct termios slow = t, back;
    cfsetospeed(&slow, B9600);
    cfsetispeed(&slow, B9600);
    int set = tcsetattr(fd, TCSADRAIN, &slow);
    int got = tcgetattr(fd, &back);
    int restored = tcsetattr(fd, TCSADRAIN, &t);
    if (!tap_ok(set == 0 && got == 0 && restored == 0 && cfgetospeed(&back) == B9600, "a speed change reads back"))
        tap_diag("set %d, get %d, restore %d, speed %#o", set, got, restored, (unsigned)cfgetospeed(&back));

    static const char text[] = "# console_check: drained\n";
    ssize_t n = write(fd, text, strlen(text));
    if (!tap_ok(n == (ssize_t)strlen(text) && tcdrain(fd) == 0, "write and tcdrain"))
        tap_diag("write returned %ld, errno %d", (long)n, errno);
    close(fd);
    return tap_done();
}
