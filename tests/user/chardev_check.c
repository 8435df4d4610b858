/*
 * Run as /init: the random generator and the memory devices as a program
 * sees them. It makes the device nodes itself (the initramfs has only the
 * console), then checks getrandom, /dev/urandom, /dev/null, /dev/zero,
 * /dev/full, an empty minor of major 1 and the end of /dev/port. No console
 * is needed: init exits with 0 when every check holds, else with the number
 * of the first that does not, and start-up ends in the panic that reports
 * init's exit status.
 */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

static int all_bytes(const unsigned char *buf, size_t len, unsigned char value)
{
    for (size_t i = 0; i < len; i++)
        if (buf[i] != value)
            return 0;
    return 1;
}

static int node(const char *path, unsigned minor)
{
    return mknod(path, S_IFCHR | 0666, makedev(1, minor)) == 0;
}

static int check(void)
{
    unsigned char buf[4096], other[4096];
    int fd;

    /* 1-3: getrandom without waiting, and its contradictory flags. */
    memset(buf, 0, sizeof buf);
    if (getrandom(buf, 16, GRND_INSECURE) != 16 || all_bytes(buf, 16, 0))
        return 1;
    memset(other, 0, sizeof other);
    if (getrandom(other, 100, GRND_INSECURE) != 100 || !memcmp(buf, other, 16))
        return 2;
    if (getrandom(buf, 16, GRND_RANDOM | GRND_INSECURE) != -1 || errno != EINVAL)
        return 3;

    /* 4-6: the nodes and /dev/urandom, which never waits. */
    if (!node("/dev/null", 3) || !node("/dev/zero", 5) || !node("/dev/full", 7) || !node("/dev/urandom", 9) ||
        !node("/dev/mem6", 6))
        return 4;
    fd = open("/dev/urandom", O_RDWR);
    if (fd < 0)
        return 5;
    memset(buf, 0, sizeof buf);
    if (read(fd, buf, 64) != 64 || all_bytes(buf, 64, 0) || write(fd, other, 100) != 100)
        return 6;
    close(fd);

    /* 7-8: the sink. */
    fd = open("/dev/null", O_RDWR);
    if (fd < 0)
        return 7;
    if (write(fd, buf, 100) != 100 || read(fd, buf, 100) != 0)
        return 8;
    close(fd);

    /* 9-10: the zero source. */
    fd = open("/dev/zero", O_RDONLY);
    if (fd < 0)
        return 9;
    memset(buf, 0xff, sizeof buf);
    if (read(fd, buf, sizeof buf) != (ssize_t)sizeof buf || !all_bytes(buf, sizeof buf, 0))
        return 10;
    close(fd);

    /* 11-12: the full device. */
    fd = open("/dev/full", O_RDWR);
    if (fd < 0)
        return 11;
    memset(buf, 0xff, sizeof buf);
    if (write(fd, buf, 10) != -1 || errno != ENOSPC || read(fd, buf, 10) != 10 || !all_bytes(buf, 10, 0))
        return 12;
    close(fd);

    /* 13: a minor without a device. */
    if (open("/dev/mem6", O_RDONLY) != -1 || errno != ENXIO)
        return 13;

    /* 14-15: the port space, to its end: a port that does not answer reads
     * as 0xff, so a read always gets its bytes. */
    if (!node("/dev/port", 4))
        return 14;
    fd = open("/dev/port", O_RDWR);
    if (fd < 0 || lseek(fd, 65534, SEEK_SET) != 65534 || read(fd, buf, 4) != 2 ||
        lseek(fd, 0, SEEK_CUR) != 65536 || read(fd, buf, 4) != 0)
        return 15;
    close(fd);
    return 0;
}

int main(void)
{
    _exit(check());
}
