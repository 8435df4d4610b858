/*
 * Run as /init on the reference board with QEMU's CFI flash: the board's NOR
 * partitions as a program sees them. It makes the nodes itself (by mknod)
 * and works on the "config" partition (mtd1). The flash file carries its
 * stage from one boot to the next:
 *   - erased: /proc/mtd, sysfs, MTDIOC_GET_INFO, erase and 0xff check,
 *     write and read back, the refused writers, mtdblock against mtd, the
 *     lock requests; then the stage mark, and reboot(2);
 *   - "NOR-STAGE1": the data of the first boot is there; the mark becomes
 *     "NOR-STAGE2"; init exits;
 *   - "NOR-STAGE2" (a read-only flash): the data is there, a write and an
 *     erase fail; init exits.
 * Reported in TAP.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "tap.h"

/* The MTD character device's records and requests. */
struct mtd_info_rec {
    uint8_t type;
    uint8_t pad[3];
    uint32_t flags;
    uint32_t size;
    uint32_t erasesize;
    uint32_t writesize;
    uint32_t oobsize;
    uint64_t padding;
};
struct mtd_range {
    uint32_t start;
    uint32_t length;
};
#define MTDIOC_GET_INFO 0x40204d01u
#define MTDIOC_ERASE 0x80084d02u
#define MTDIOC_LOCK 0x80084d05u
#define MTDIOC_UNLOCK 0x80084d06u
#define MTDIOC_IS_LOCKED 0x40084d17u

#define ERASESIZE 0x10000
#define MARK_OFS 0x10000
#define DATA_OFS 0x100
#define DATA_LEN 0x200
#define SECTOR_OFS 0x1000

static char text[8192];
static unsigned char buf[ERASESIZE], buf2[ERASESIZE];

static const char *read_text(const char *path)
{
    int fd = open(path, O_RDONLY);
    ssize_t n = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
    if (fd >= 0)
        close(fd);
    text[n > 0 ? n : 0] = '\0';
    return text;
}

static void pattern(unsigned char *p, unsigned len, unsigned seed)
{
    for (unsigned i = 0; i < len; i++)
        p[i] = (unsigned char)(i * 13 + seed);
}

static int pread_all(int fd, void *p, size_t len, off_t ofs) { return pread(fd, p, len, ofs) == (ssize_t)len; }

static int stage_of(int fd)
{
    char mark[11] = {0};
    if (!pread_all(fd, mark, 10, MARK_OFS))
        return -1;
    if (!memcmp(mark, "NOR-STAGE1", 10))
        return 1;
    if (!memcmp(mark, "NOR-STAGE2", 10))
        return 2;
    return 0;
}

static int erase(int fd, uint32_t start, uint32_t len)
{
    struct mtd_range r = {start, len};
    return ioctl(fd, MTDIOC_ERASE, &r);
}

static int all_ff(const unsigned char *p, unsigned len)
{
    for (unsigned i = 0; i < len; i++)
        if (p[i] != 0xff)
            return 0;
    return 1;
}

static void first_boot(int fd)
{
    tap_ok(strstr(read_text("/proc/mtd"), "mtd0: 007c0000 00010000 \"firmware\"\n"
                                          "mtd1: 00020000 00010000 \"config\"\n"
                                          "mtd2: 00020000 00010000 \"loader\"\n") != NULL,
           "/proc/mtd lists the tree's partitions");
    tap_ok(!strcmp(read_text("/sys/class/mtd/mtd1/name"), "config\n"), "sysfs names mtd1");
    tap_ok(!strcmp(read_text("/sys/class/mtd/mtd1/type"), "nor\n"), "sysfs types mtd1 as NOR");

    struct mtd_info_rec info;
    memset(&info, 0, sizeof info);
    TAP_SYSCALL_OK(ioctl(fd, MTDIOC_GET_INFO, &info));
    tap_ok(info.type == 3 && info.size == 0x20000 && info.erasesize == ERASESIZE && info.writesize == 1,
           "MTDIOC_GET_INFO: NOR, 128 KiB, 64 KiB blocks, byte writes (type %u size %#x erase %#x write %u)",
           info.type, info.size, info.erasesize, info.writesize);

    TAP_SYSCALL_OK(erase(fd, 0, 2 * ERASESIZE));
    tap_ok(pread_all(fd, buf, ERASESIZE, 0) && all_ff(buf, ERASESIZE), "an erased block reads as 0xff");

    pattern(buf, DATA_LEN, 1);
    tap_ok(pwrite(fd, buf, DATA_LEN, DATA_OFS) == DATA_LEN, "write %#x bytes at %#x", DATA_LEN, DATA_OFS);
    tap_ok(pread_all(fd, buf2, DATA_LEN, DATA_OFS) && !memcmp(buf, buf2, DATA_LEN), "the write reads back");

    TAP_SYSCALL_FAILS(open("/dev/mtd1ro", O_RDWR), EACCES);
    TAP_SYSCALL_FAILS(open("/dev/mtd2", O_RDWR), EACCES);
    int ro = open("/dev/mtd2", O_RDONLY);
    tap_ok(ro >= 0, "the read-only partition opens for reading");
    if (ro >= 0)
        close(ro);

    int blk = open("/dev/mtdblock1", O_RDWR);
    tap_ok(blk >= 0, "open /dev/mtdblock1");
    if (blk >= 0) {
        tap_ok(pread_all(blk, buf2, ERASESIZE, 0) && pread_all(fd, buf, ERASESIZE, 0) && !memcmp(buf, buf2, ERASESIZE),
               "mtdblock1 reads what mtd1 holds");
        pattern(buf, 512, 7);
        tap_ok(pwrite(blk, buf, 512, SECTOR_OFS) == 512, "a 512-byte write to mtdblock1");
        tap_ok(fsync(blk) == 0, "fsync of mtdblock1");
        close(blk);
        tap_ok(pread_all(fd, buf2, 512, SECTOR_OFS) && !memcmp(buf, buf2, 512), "the sector reached the flash");
        pattern(buf, DATA_LEN, 1);
        tap_ok(pread_all(fd, buf2, DATA_LEN, DATA_OFS) && !memcmp(buf, buf2, DATA_LEN),
               "the rest of its block is kept");
    }

    /* QEMU's lock bits: measured, and the unlock state asserted. */
    struct mtd_range r = {MARK_OFS, ERASESIZE};
    int lock = ioctl(fd, MTDIOC_LOCK, &r);
    int locked = ioctl(fd, MTDIOC_IS_LOCKED, &r);
    tap_ok(lock == 0 && locked == 0, "QEMU's chip takes the lock command and keeps no lock bit (%d, %d)", lock, locked);
    TAP_SYSCALL_OK(ioctl(fd, MTDIOC_UNLOCK, &r));
    tap_ok(ioctl(fd, MTDIOC_IS_LOCKED, &r) == 0, "an unlocked block reports unlocked");

    tap_ok(pwrite(fd, "NOR-STAGE1", 10, MARK_OFS) == 10, "the first stage's mark");
}

static void second_boot(int fd)
{
    pattern(buf, DATA_LEN, 1);
    tap_ok(pread_all(fd, buf2, DATA_LEN, DATA_OFS) && !memcmp(buf, buf2, DATA_LEN), "the first boot's write is kept");
    pattern(buf, 512, 7);
    tap_ok(pread_all(fd, buf2, 512, SECTOR_OFS) && !memcmp(buf, buf2, 512), "the mtdblock sector is kept");
    TAP_SYSCALL_OK(erase(fd, MARK_OFS, ERASESIZE));
    tap_ok(pwrite(fd, "NOR-STAGE2", 10, MARK_OFS) == 10, "the second stage's mark");
}

/*
 * After a failed operation QEMU's chip clears its ready bit along with the
 * error bits, so every later access of this boot fails once the driver
 * gives up waiting for it.
 */
static void read_only_boot(int fd)
{
    pattern(buf, DATA_LEN, 1);
    tap_ok(pread_all(fd, buf2, DATA_LEN, DATA_OFS) && !memcmp(buf, buf2, DATA_LEN), "the data is there");
    pattern(buf, 16, 99);
    tap_ok(pwrite(fd, buf, 16, DATA_OFS + DATA_LEN) < 0, "write fails on a read-only flash (errno %d)", errno);
    tap_ok(erase(fd, MARK_OFS, ERASESIZE) < 0, "erase fails on a read-only flash (errno %d)", errno);
}

int main(void)
{
    mount("proc", "/proc", "proc", 0, 0);
    mount("sysfs", "/sys", "sysfs", 0, 0);
    mkdir("/dev", 0755);
    mknod("/dev/mtd1", S_IFCHR | 0600, makedev(90, 2));
    mknod("/dev/mtd1ro", S_IFCHR | 0600, makedev(90, 3));
    mknod("/dev/mtd2", S_IFCHR | 0600, makedev(90, 4));
    mknod("/dev/mtdblock1", S_IFBLK | 0600, makedev(31, 1));
    tap_timeout(60);

    int fd = open("/dev/mtd1", O_RDWR);
    int stage = fd >= 0 ? stage_of(fd) : -1;
    tap_diag("stage %d", stage);
    if (stage < 0) {
        tap_plan(1);
        tap_ok(0, "open /dev/mtd1");
        return tap_done();
    }
    if (stage == 0) {
        tap_plan(22);
        first_boot(fd);
        close(fd);
        sync();
        tap_done();
        reboot(RB_AUTOBOOT);
        return 1;
    }
    tap_plan(stage == 1 ? 4 : 3);
    if (stage == 1)
        second_boot(fd);
    else
        read_only_boot(fd);
    close(fd);
    return tap_done();
}
