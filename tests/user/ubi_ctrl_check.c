/*
 * Run as /init on the reference board whose "firmware" partition holds UBI
 * (make-firmware's ubi-board.bin) attached by "ubi.mtd=firmware": the UBI
 * device nodes as a program drives them. The nodes are made with mknod from
 * the "dev" files in sysfs, there being no devtmpfs.
 *
 * First boot: detach and re-attach through the control node, shrink the
 * auto-resized volume, create a static and a dynamic volume, update the
 * static one and read it back, change, erase and map LEBs of the dynamic
 * one, write to it directly after setting the property, rename it, read and
 * set a debugfs switch, read the static volume through its block device,
 * and create and remove a scratch volume. Second boot ("ubicheck=again" on
 * the command line) on the same flash: the volumes, their names, sizes and
 * data are found again. Reported in TAP.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "orvek/mtd/ubi-user.h"
#include "tap.h"

enum {
    LEB = 65408,          /* 64 KiB eraseblocks less the two 64-byte headers */
    ROOTFS_DATA = 1,      /* the auto-resized dynamic volume */
    ROOTFS_DATA_LEBS = 20,
    STATIC_BYTES = 3 * LEB + LEB / 2 + 123,
    DYNAMIC_ID = 5,
    DYNAMIC_LEBS = 4,
    CHANGE_BYTES = 1000,
    DIRECT_OFFSET = 3 * LEB + 512,
    DIRECT_BYTES = 4096,
};

static const char STATIC_NAME[] = "svol";
static const char DYNAMIC_NAME[] = "dvol";
static const char RENAMED[] = "dvol-renamed";

/* The bytes of the static volume and of the direct write: a fixed sequence
 * from a seed, so that the second boot knows them too. */
static void fill(uint8_t *buf, size_t len, uint32_t seed)
{
    uint32_t x = seed;
    for (size_t i = 0; i < len; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        buf[i] = (uint8_t)(x >> 24);
    }
}

/* The text of a file, NUL-terminated, without its trailing newline; "" when
 * it cannot be read. */
static const char *read_line(const char *path)
{
    static char text[256];
    text[0] = '\0';
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return text;
    ssize_t n = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (n < 0)
        n = 0;
    text[n] = '\0';
    if (n > 0 && text[n - 1] == '\n')
        text[n - 1] = '\0';
    return text;
}

static long read_number(const char *path)
{
    const char *t = read_line(path);
    char *end;
    long v = strtol(t, &end, 10);
    return end != t && *end == '\0' ? v : -1;
}

static long volume_attr(int vol_id, const char *attr)
{
    char path[96];
    snprintf(path, sizeof(path), "/sys/class/ubi/ubi0_%d/%s", vol_id, attr);
    return read_number(path);
}

static const char *volume_text(int vol_id, const char *attr)
{
    char path[96];
    snprintf(path, sizeof(path), "/sys/class/ubi/ubi0_%d/%s", vol_id, attr);
    return read_line(path);
}

/* A character or block node at path for the "major:minor" in the sysfs file
 * dev_file; 0 or -1. */
static int make_node(const char *path, const char *dev_file, mode_t type)
{
    unsigned major, minor;
    if (sscanf(read_line(dev_file), "%u:%u", &major, &minor) != 2)
        return -1;
    unlink(path);
    return mknod(path, type | 0600, makedev(major, minor));
}

static int volume_node(int vol_id, char *path, size_t len)
{
    char dev_file[96];
    snprintf(path, len, "/dev/ubi0_%d", vol_id);
    snprintf(dev_file, sizeof(dev_file), "/sys/class/ubi/ubi0_%d/dev", vol_id);
    return make_node(path, dev_file, S_IFCHR);
}

static int open_volume(int vol_id, int flags)
{
    char path[32];
    if (volume_node(vol_id, path, sizeof(path)) != 0)
        return -1;
    return open(path, flags);
}

/* The vol_id of the volume named name, or -1. */
static int find_volume(const char *name)
{
    for (int id = 0; id < 128; ++id) {
        char path[96];
        snprintf(path, sizeof(path), "/sys/class/ubi/ubi0_%d/name", id);
        if (access(path, F_OK) == 0 && strcmp(read_line(path), name) == 0)
            return id;
    }
    return -1;
}

static int make_volume(int dev, int vol_id, const char *name, int type, int64_t bytes)
{
    struct ubi_mkvol_record r;
    memset(&r, 0, sizeof(r));
    r.vol_id = vol_id;
    r.alignment = 1;
    r.bytes = bytes;
    r.vol_type = (int8_t)type;
    r.name_len = (int16_t)strlen(name);
    strcpy(r.name, name);
    if (ioctl(dev, UBI_CMD_MKVOL, &r) != 0)
        return -1;
    return r.vol_id;
}

/* Reads len bytes at off of an open node into buf; 0 when all came. */
static int read_all(int fd, off_t off, uint8_t *buf, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = pread(fd, buf + done, len - done, off + (off_t)done);
        if (n <= 0)
            return -1;
        done += (size_t)n;
    }
    return 0;
}

static int all_bytes(const uint8_t *buf, size_t len, uint8_t v)
{
    for (size_t i = 0; i < len; ++i)
        if (buf[i] != v)
            return 0;
    return 1;
}

static uint8_t static_data[STATIC_BYTES];
static uint8_t readback[STATIC_BYTES + 512];

static void check_static_data(int vol_id, const char *when)
{
    int fd = open_volume(vol_id, O_RDONLY);
    memset(readback, 0, sizeof(readback));
    ssize_t n = fd < 0 ? -1 : read(fd, readback, sizeof(readback));
    ssize_t more = fd < 0 ? -1 : read(fd, readback, 1);
    tap_ok(n == STATIC_BYTES && more == 0 && memcmp(readback, static_data, STATIC_BYTES) == 0,
           "%s: the static volume reads back its %d bytes and then ends", when, STATIC_BYTES);
    if (fd >= 0)
        close(fd);
}

static void first_boot(void)
{
    tap_ok(make_node("/dev/ubi_ctrl", "/sys/class/misc/ubi_ctrl/dev", S_IFCHR) == 0, "mknod /dev/ubi_ctrl");
    int ctrl = open("/dev/ubi_ctrl", O_RDONLY);
    tap_ok(ctrl >= 0, "open the control node");

    int32_t num = 0;
    TAP_SYSCALL_OK(ioctl(ctrl, UBI_CMD_DETACH, &num));
    tap_ok(access("/sys/class/ubi/ubi0", F_OK) != 0, "ubi0 is gone after the detach");
    struct ubi_attach_record at;
    memset(&at, 0, sizeof(at));
    at.ubi_num = -2;
    TAP_SYSCALL_FAILS(ioctl(ctrl, UBI_CMD_ATTACH, &at), EINVAL);
    at.ubi_num = UBI_USER_DEV_NUM_AUTO;
    at.mtd_num = 0;
    TAP_SYSCALL_OK(ioctl(ctrl, UBI_CMD_ATTACH, &at));
    tap_ok(at.ubi_num == 0, "the attach writes back device number 0 (got %d)", at.ubi_num);
    tap_ok(read_number("/sys/class/ubi/ubi0/volumes_count") == 2, "the re-attached device has its 2 volumes");
    close(ctrl);

    tap_ok(make_node("/dev/ubi0", "/sys/class/ubi/ubi0/dev", S_IFCHR) == 0, "mknod /dev/ubi0");
    int dev = open("/dev/ubi0", O_RDONLY);
    tap_ok(dev >= 0, "open the UBI device node");

    long avail = read_number("/sys/class/ubi/ubi0/avail_eraseblocks");
    struct ubi_rsvol_record rs = {.bytes = (int64_t)ROOTFS_DATA_LEBS * LEB, .vol_id = ROOTFS_DATA};
    TAP_SYSCALL_OK(ioctl(dev, UBI_CMD_RSVOL, &rs));
    long freed = read_number("/sys/class/ubi/ubi0/avail_eraseblocks") - avail;
    tap_ok(volume_attr(ROOTFS_DATA, "reserved_ebs") == ROOTFS_DATA_LEBS && freed == 118 - ROOTFS_DATA_LEBS,
           "shrinking rootfs_data to %d LEBs frees %d PEBs (freed %ld)", ROOTFS_DATA_LEBS, 118 - ROOTFS_DATA_LEBS,
           freed);

    int sid = make_volume(dev, UBI_USER_VOL_NUM_AUTO, STATIC_NAME, UBI_USER_STATIC_VOLUME, STATIC_BYTES);
    tap_ok(sid == 2, "a static volume takes the lowest free id, 2 (got %d)", sid);
    int did = make_volume(dev, DYNAMIC_ID, DYNAMIC_NAME, UBI_USER_DYNAMIC_VOLUME, (int64_t)DYNAMIC_LEBS * LEB);
    tap_ok(did == DYNAMIC_ID, "a dynamic volume is made with id %d", DYNAMIC_ID);
    {
        struct ubi_mkvol_record bad;
        memset(&bad, 0, sizeof(bad));
        bad.vol_id = UBI_USER_VOL_NUM_AUTO;
        bad.alignment = 1;
        bad.bytes = LEB;
        bad.vol_type = UBI_USER_DYNAMIC_VOLUME;
        bad.flags = UBI_VOL_SKIP_CRC_CHECK_FLG;
        bad.name_len = 3;
        strcpy(bad.name, "bad");
        TAP_SYSCALL_FAILS(ioctl(dev, UBI_CMD_MKVOL, &bad), EINVAL);
    }
    tap_ok(strcmp(volume_text(sid, "type"), "static") == 0 && strcmp(volume_text(did, "type"), "dynamic") == 0 &&
               strcmp(volume_text(sid, "name"), STATIC_NAME) == 0 && volume_attr(did, "reserved_ebs") == DYNAMIC_LEBS &&
               volume_attr(sid, "usable_eb_size") == LEB,
           "the new volumes' type, name, size and usable LEB size attributes");

    /* The static volume: an update written in pieces of varying sizes. */
    fill(static_data, sizeof(static_data), 0x5eed1234u);
    int sv = open_volume(sid, O_RDWR);
    int64_t bytes = STATIC_BYTES;
    int second = open_volume(sid, O_RDONLY);
    TAP_SYSCALL_FAILS(ioctl(sv, UBI_CMD_VOLUP, &bytes), EBUSY);
    close(second);
    TAP_SYSCALL_OK(ioctl(sv, UBI_CMD_VOLUP, &bytes));
    size_t done = 0, piece = 1;
    int wrote = 1;
    while (done < STATIC_BYTES) {
        size_t n = piece < STATIC_BYTES - done ? piece : STATIC_BYTES - done;
        if (write(sv, static_data + done, n) != (ssize_t)n)
            wrote = 0;
        done += n;
        piece = piece * 7 + 3;
        if (piece > 100000)
            piece = 17;
    }
    tap_ok(wrote, "the update takes its %d bytes in pieces", STATIC_BYTES);
    close(sv);
    tap_ok(volume_attr(sid, "data_bytes") == STATIC_BYTES && volume_attr(sid, "corrupted") == 0,
           "the static volume holds %d data bytes, not corrupted", STATIC_BYTES);
    check_static_data(sid, "first boot");

    /* The dynamic volume: a LEB change, map, is-mapped, erase. */
    int dv = open_volume(did, O_RDWR);
    uint8_t change[CHANGE_BYTES];
    fill(change, sizeof(change), 77);
    int32_t lnum = 1;
    tap_ok(ioctl(dv, UBI_CMD_LEB_ISMAP, &lnum) == 0, "LEB 1 of the new volume is not mapped");
    struct ubi_leb_change_record ch = {.lnum = 1, .bytes = CHANGE_BYTES};
    TAP_SYSCALL_OK(ioctl(dv, UBI_CMD_LEB_CHANGE, &ch));
    tap_ok(write(dv, change, sizeof(change)) == CHANGE_BYTES, "the LEB change takes its %d bytes", CHANGE_BYTES);
    uint8_t got[CHANGE_BYTES + 16];
    tap_ok(read_all(dv, LEB, got, sizeof(got)) == 0 && memcmp(got, change, CHANGE_BYTES) == 0 &&
               all_bytes(got + CHANGE_BYTES, 16, 0xff),
           "LEB 1 reads the changed bytes, then erased flash");
    tap_ok(ioctl(dv, UBI_CMD_LEB_ISMAP, &lnum) == 1, "LEB 1 is mapped after the change");
    struct ubi_map_record map = {.lnum = 2};
    TAP_SYSCALL_OK(ioctl(dv, UBI_CMD_LEB_MAP, &map));
    lnum = 2;
    tap_ok(ioctl(dv, UBI_CMD_LEB_ISMAP, &lnum) == 1, "LEB 2 is mapped after the map request");
    lnum = 1;
    TAP_SYSCALL_OK(ioctl(dv, UBI_CMD_LEB_ERASE, &lnum));
    tap_ok(ioctl(dv, UBI_CMD_LEB_ISMAP, &lnum) == 0 && read_all(dv, LEB, got, sizeof(got)) == 0 &&
               all_bytes(got, sizeof(got), 0xff),
           "an erased LEB is unmapped and reads as erased flash");
    lnum = DYNAMIC_LEBS;
    TAP_SYSCALL_FAILS(ioctl(dv, UBI_CMD_LEB_ERASE, &lnum), EINVAL);

    /* Direct writes: refused until the property is set. */
    uint8_t direct[DIRECT_BYTES];
    fill(direct, sizeof(direct), 99);
    TAP_SYSCALL_FAILS(pwrite(dv, direct, sizeof(direct), DIRECT_OFFSET), EPERM);
    struct ubi_volprop_record prop = {.property = UBI_VOL_PROP_DIRECT_WRITE, .value = 1};
    TAP_SYSCALL_OK(ioctl(dv, UBI_CMD_SETVOLPROP, &prop));
    tap_ok(pwrite(dv, direct, sizeof(direct), DIRECT_OFFSET) == DIRECT_BYTES, "a direct write of %d bytes",
           DIRECT_BYTES);
    uint8_t direct_got[DIRECT_BYTES];
    tap_ok(read_all(dv, DIRECT_OFFSET, direct_got, sizeof(direct_got)) == 0 &&
               memcmp(direct_got, direct, DIRECT_BYTES) == 0,
           "the directly written bytes read back");
    close(dv);

    /* Rename the dynamic volume. */
    struct ubi_rnvol_record rn;
    memset(&rn, 0, sizeof(rn));
    rn.count = 1;
    rn.ents[0].vol_id = did;
    rn.ents[0].name_len = (int16_t)strlen(RENAMED);
    strcpy(rn.ents[0].name, RENAMED);
    TAP_SYSCALL_OK(ioctl(dev, UBI_CMD_RNVOL, &rn));
    tap_ok(strcmp(volume_text(did, "name"), RENAMED) == 0, "the dynamic volume is renamed \"%s\"", RENAMED);

    /* A debugfs switch of the device. */
    const char *knob = "/sys/kernel/debug/ubi/ubi0/chk_gen";
    long before = read_number(knob);
    int kfd = open(knob, O_WRONLY);
    ssize_t kw = kfd < 0 ? -1 : write(kfd, "1\n", 2);
    if (kfd >= 0)
        close(kfd);
    long after = read_number(knob);
    kfd = open(knob, O_WRONLY);
    if (kfd >= 0) {
        if (write(kfd, "0\n", 2) != 2)
            after = -1;
        close(kfd);
    }
    tap_ok(before == 0 && kw == 2 && after == 1, "debugfs chk_gen reads 0, takes 1 and reads 1 (%ld, %ld)", before,
           after);

    /* The static volume's block device. */
    sv = open_volume(sid, O_RDONLY);
    char blkrec[128];
    memset(blkrec, 0, sizeof(blkrec));
    TAP_SYSCALL_OK(ioctl(sv, UBI_CMD_BLK_CREATE, blkrec));
    int bnode = make_node("/dev/ubiblock0_2", "/sys/class/block/ubiblock0_2/dev", S_IFBLK);
    int blk = bnode == 0 ? open("/dev/ubiblock0_2", O_RDONLY) : -1;
    size_t sectors = STATIC_BYTES / 512 * 512;
    memset(readback, 0, sizeof(readback));
    tap_ok(blk >= 0 && read_all(blk, 0, readback, sectors) == 0 && memcmp(readback, static_data, sectors) == 0,
           "/dev/ubiblock0_2 reads the static volume's %zu whole sectors", sectors);
    TAP_SYSCALL_FAILS(ioctl(sv, UBI_CMD_BLK_REMOVE, 0), EBUSY);
    if (blk >= 0)
        close(blk);
    TAP_SYSCALL_OK(ioctl(sv, UBI_CMD_BLK_REMOVE, 0));
    tap_ok(access("/sys/class/block/ubiblock0_2", F_OK) != 0, "the block device is gone after its removal");
    close(sv);

    /* A scratch volume made and removed. */
    int tid = make_volume(dev, UBI_USER_VOL_NUM_AUTO, "scratch", UBI_USER_DYNAMIC_VOLUME, LEB);
    int32_t rid = tid;
    tap_ok(tid == 3 && ioctl(dev, UBI_CMD_RMVOL, &rid) == 0 && access("/sys/class/ubi/ubi0_3", F_OK) != 0 &&
               read_number("/sys/class/ubi/ubi0/volumes_count") == 4,
           "a scratch volume is made (id 3) and removed");
    close(dev);
    sync();
}

static void second_boot(void)
{
    tap_ok(read_number("/sys/class/ubi/ubi0/volumes_count") == 4, "the next boot finds 4 volumes");
    int sid = find_volume(STATIC_NAME), did = find_volume(RENAMED);
    tap_ok(sid == 2 && did == DYNAMIC_ID && find_volume(DYNAMIC_NAME) < 0,
           "the static volume is id 2, the renamed one id %d", DYNAMIC_ID);
    tap_ok(volume_attr(ROOTFS_DATA, "reserved_ebs") == ROOTFS_DATA_LEBS,
           "rootfs_data kept its %d LEBs and was not grown again", ROOTFS_DATA_LEBS);
    tap_ok(volume_attr(sid, "data_bytes") == STATIC_BYTES, "the static volume still holds %d bytes", STATIC_BYTES);
    fill(static_data, sizeof(static_data), 0x5eed1234u);
    check_static_data(sid, "next boot");
    int dv = open_volume(did, O_RDONLY);
    uint8_t direct[DIRECT_BYTES], got[DIRECT_BYTES];
    fill(direct, sizeof(direct), 99);
    tap_ok(dv >= 0 && read_all(dv, DIRECT_OFFSET, got, sizeof(got)) == 0 && memcmp(got, direct, DIRECT_BYTES) == 0,
           "the directly written bytes are still there");
    int32_t lnum = 2;
    tap_ok(ioctl(dv, UBI_CMD_LEB_ISMAP, &lnum) == 1, "the LEB mapped by request is still mapped");
    lnum = 1;
    tap_ok(ioctl(dv, UBI_CMD_LEB_ISMAP, &lnum) == 0, "the erased LEB is still unmapped");
    if (dv >= 0)
        close(dv);
}

int main(void)
{
    /* Which boot this is comes from the command line, so proc is mounted
     * before the plan is printed; the mounts are checked after it. */
    int sys_ok = mount("sysfs", "/sys", "sysfs", 0, 0) == 0;
    int proc_ok = mount("proc", "/proc", "proc", 0, 0) == 0;
    int again = strstr(read_line("/proc/cmdline"), "ubicheck=again") != NULL;
    tap_plan(again ? 10 : 47);
    tap_ok(sys_ok, "mount sysfs on /sys");
    tap_ok(proc_ok, "mount proc on /proc");
    mkdir("/dev", 0755);
    if (again) {
        second_boot();
    } else {
        tap_ok(mount("debugfs", "/sys/kernel/debug", "debugfs", 0, 0) == 0, "mount debugfs");
        first_boot();
    }
    return tap_done();
}
