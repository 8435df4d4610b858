/*
 * Run as /init: mounts the BPF file system on its mount point under sysfs
 * with a mode option and reports in TAP that the root takes the mode, the
 * mount listing shows it, directories and symbolic links can be made but
 * names with dots cannot, pinning refuses what is no BPF object, opening a
 * path refuses what is no pin, and the file system unmounts. Mounted
 * again, a map and a program are pinned (the program's own descriptor
 * closed, so the pin alone holds it) and a forked child opens both pins:
 * it reads the value the parent stored, stores another that the parent
 * reads back, and runs the program. Another user is refused a pin of mode
 * 0600, and of mode 0644 gets a read-only map descriptor only. After the
 * pins are unlinked they cannot be opened, and the descriptors the parent
 * holds still work.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "orvek/bpf_abi.h"
#include "tap.h"

#define ROOT "/sys/fs/bpf"

static long bpf_obj(int cmd, unsigned int fd, const char *path)
{
    union bpf_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.obj.bpf_fd = fd;
    attr.obj.pathname = (uintptr_t)path;
    return syscall(361, cmd, &attr, sizeof attr);
}

static int fails_with(long ret, int err, const char *what);

static long sys_bpf(int cmd, union bpf_attr *attr)
{
    return syscall(361, cmd, attr, sizeof *attr);
}

static long obj_get(const char *path, unsigned flags)
{
    union bpf_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.obj.pathname = (uintptr_t)path;
    attr.obj.file_flags = flags;
    return sys_bpf(BPF_OBJ_GET, &attr);
}

static long elem(int cmd, long fd, uint32_t key, uint64_t *value)
{
    union bpf_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.map_elem.map_fd = (unsigned)fd;
    attr.map_elem.key = (uintptr_t)&key;
    attr.map_elem.value = (uintptr_t)value;
    return sys_bpf(cmd, &attr);
}

/* A one-entry array of 64-bit values. */
static long array_map(void)
{
    union bpf_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.map_create.map_type = BPF_MAP_TYPE_ARRAY;
    attr.map_create.key_size = 4;
    attr.map_create.value_size = 8;
    attr.map_create.max_entries = 1;
    return sys_bpf(BPF_MAP_CREATE, &attr);
}

/* A socket filter that returns 77. */
static long filter_prog(void)
{
    static struct bpf_insn insns[2];
    memset(insns, 0, sizeof insns);
    insns[0].code = BPF_ALU64 | BPF_MOV | BPF_K;
    insns[0].imm = 77;
    insns[1].code = BPF_JMP | BPF_EXIT;
    union bpf_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.prog_load.prog_type = BPF_PROG_TYPE_SOCKET_FILTER;
    attr.prog_load.insns = (uintptr_t)insns;
    attr.prog_load.insn_cnt = 2;
    return sys_bpf(BPF_PROG_LOAD, &attr);
}

/* The program's identifier, or 0. */
static uint32_t prog_id(long fd)
{
    struct bpf_prog_info info;
    memset(&info, 0, sizeof info);
    union bpf_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.info.bpf_fd = (unsigned)fd;
    attr.info.info_len = sizeof info;
    attr.info.info = (uintptr_t)&info;
    return sys_bpf(BPF_OBJ_GET_INFO_BY_FD, &attr) == 0 ? info.id : 0;
}

static uint32_t pinned_prog_id;

/* In a child of the same user: 0 when both pins open, the map holds the
 * parent's value and takes 42, and the program runs and returns 77. */
static int child_reads_pins(void *arg)
{
    (void)arg;
    long map = obj_get(ROOT "/map", 0), prog = obj_get(ROOT "/prog", 0);
    if (map < 0 || prog < 0)
        return 1;
    uint64_t v = 0;
    if (elem(BPF_MAP_LOOKUP_ELEM, map, 0, &v) != 0 || v != 0x1122334455667788ull)
        return 2;
    v = 42;
    if (elem(BPF_MAP_UPDATE_ELEM, map, 0, &v) != 0)
        return 3;
    if (prog_id(prog) != pinned_prog_id)
        return 4;
    unsigned char pkt[64];
    memset(pkt, 0, sizeof pkt);
    union bpf_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.test.prog_fd = (unsigned)prog;
    attr.test.data_in = (uintptr_t)pkt;
    attr.test.data_size_in = sizeof pkt;
    if (sys_bpf(BPF_PROG_TEST_RUN, &attr) != 0 || attr.test.retval != 77)
        return 5;
    return 0;
}

/* As nobody: how each open of the pins ends, in bits (see below). */
static int child_as_nobody(void *arg)
{
    int want_readable = *(int *)arg;
    if (setgid(65534) || setuid(65534))
        return 100;
    int bits = 0;
    long rw = obj_get(ROOT "/map", 0);
    if (rw < 0 && errno == EACCES)
        bits |= 1; /* read-write refused */
    long ro = obj_get(ROOT "/map", BPF_F_RDONLY);
    if (ro >= 0) {
        uint64_t v = 0;
        if (elem(BPF_MAP_LOOKUP_ELEM, ro, 0, &v) == 0 && v == 42)
            bits |= 2; /* read-only open reads the value */
        v = 1;
        if (elem(BPF_MAP_UPDATE_ELEM, ro, 0, &v) != 0 && errno == EPERM)
            bits |= 4; /* and cannot write */
    } else if (errno == EACCES) {
        bits |= 8; /* read-only refused */
    }
    long prog = obj_get(ROOT "/prog", 0);
    if (prog < 0 && errno == EACCES)
        bits |= 16;
    /* A pin of mode 0600: everything refused; of 0644: read-only only. */
    return want_readable ? bits != (1 | 2 | 4 | 16) : bits != (1 | 8 | 16);
}

static int write_knob(const char *path, const char *value)
{
    int fd = open(path, O_WRONLY);
    int ok = fd >= 0 && write(fd, value, strlen(value)) == (ssize_t)strlen(value);
    if (fd >= 0)
        close(fd);
    return ok;
}

static void check_pins(void)
{
    tap_syscall_ok(mount("bpf", ROOT, "bpf", 0, 0), "mount again, without options");
    long map = array_map(), prog = filter_prog();
    uint64_t v = 0x1122334455667788ull;
    tap_ok(map >= 0 && prog >= 0 && elem(BPF_MAP_UPDATE_ELEM, map, 0, &v) == 0,
           "a map holding a value, and a program");
    pinned_prog_id = prog_id(prog);
    int pinned = bpf_obj(BPF_OBJ_PIN, (unsigned)map, ROOT "/map") == 0 &&
                 bpf_obj(BPF_OBJ_PIN, (unsigned)prog, ROOT "/prog") == 0;
    close((int)prog);
    struct stat st;
    tap_ok(pinned && stat(ROOT "/map", &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0600,
           "the map and the program are pinned, mode 0600");
    tap_child("a child opens both pins: it reads the parent's value, stores its own and runs the program",
              child_reads_pins, 0, TAP_CHILD_EXITS, 0);
    v = 0;
    tap_ok(elem(BPF_MAP_LOOKUP_ELEM, map, 0, &v) == 0 && v == 42, "the parent reads the child's value");

    if (!tap_ok(write_knob("/proc/sys/kernel/unprivileged_bpf_disabled", "0\n"),
                "kernel.unprivileged_bpf_disabled set to 0"))
        tap_diag("errno %d", errno);
    int readable = 0;
    tap_child("another user is refused the pins of mode 0600", child_as_nobody, &readable, TAP_CHILD_EXITS, 0);
    readable = 1;
    tap_ok(chmod(ROOT "/map", 0644) == 0, "the map's pin made mode 0644");
    tap_child("another user opens the 0644 pin read-only, reads the value, cannot write it, nor open it to write",
              child_as_nobody, &readable, TAP_CHILD_EXITS, 0);

    tap_ok(unlink(ROOT "/map") == 0 && unlink(ROOT "/prog") == 0, "unpinning unlinks both");
    fails_with(obj_get(ROOT "/map", 0), ENOENT, "an unpinned map cannot be opened: ENOENT");
    fails_with(obj_get(ROOT "/prog", 0), ENOENT, "an unpinned program cannot be opened: ENOENT");
    v = 0;
    tap_ok(elem(BPF_MAP_LOOKUP_ELEM, map, 0, &v) == 0 && v == 42, "the parent's map descriptor still works");
    close((int)map);
    tap_syscall_ok(umount(ROOT), "unmount again");
}

/* Whether the call failed with the error. */
static int fails_with(long ret, int err, const char *what)
{
    int ok = ret == -1 && errno == err;
    if (!ok)
        tap_diag("%s: returned %ld, errno %d; wanted errno %d", what, ret, errno, err);
    return tap_ok(ok, what);
}

/* The line of the mount listing for the mount point, or an empty text. */
static void mount_line(char *out, size_t size)
{
    static char buf[8192];
    out[0] = 0;
    int fd = open("/proc/self/mounts", O_RDONLY);
    if (fd < 0)
        return;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return;
    buf[n] = 0;
    for (char *line = strtok(buf, "\n"); line; line = strtok(0, "\n")) {
        if (strstr(line, " " ROOT " bpf ")) {
            snprintf(out, size, "%s", line);
            return;
        }
    }
}

int main(void)
{
    tap_plan(11 + 14);
    tap_timeout(30);
    mkdir("/sys", 0755);
    mkdir("/proc", 0555);
    if (!TAP_SYSCALL_OK(mount("sysfs", "/sys", "sysfs", 0, 0)) || mount("proc", "/proc", "proc", 0, 0))
        return tap_done();
    struct stat st;
    tap_ok(stat(ROOT, &st) == 0 && S_ISDIR(st.st_mode), "sysfs offers " ROOT);

    tap_syscall_ok(mount("bpf", ROOT, "bpf", 0, "mode=700"), "mount with mode=700");
    if (!tap_ok(stat(ROOT, &st) == 0 && (st.st_mode & 07777) == 01700, "the root's mode is 1700"))
        tap_diag("mode %o", (unsigned)st.st_mode);
    char line[256];
    mount_line(line, sizeof line);
    if (!tap_ok(strstr(line, ",mode=700") != 0, "the mount listing shows mode=700"))
        tap_diag("listing: \"%s\"", line);

    tap_ok(mkdir(ROOT "/dir", 0755) == 0 && symlink(ROOT "/dir", ROOT "/link") == 0,
           "a directory and a symbolic link");
    fails_with(mkdir(ROOT "/a.b", 0755), EPERM, "a name with a dot is refused");

    int p[2];
    if (pipe(p))
        p[0] = p[1] = -1;
    fails_with(bpf_obj(BPF_OBJ_PIN, (unsigned)p[0], ROOT "/pipe"), EINVAL, "pinning a pipe: EINVAL");
    fails_with(bpf_obj(BPF_OBJ_GET, 0, ROOT "/link"), EACCES, "opening a directory through a link: EACCES");
    fails_with(bpf_obj(BPF_OBJ_GET, 0, ROOT "/none"), ENOENT, "opening a missing pin: ENOENT");

    rmdir(ROOT "/dir");
    unlink(ROOT "/link");
    tap_syscall_ok(umount(ROOT), "unmount");
    check_pins();
    return tap_done();
}
