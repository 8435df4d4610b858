/*
 * Run as /init: mounts the BPF file system on its mount point under sysfs
 * with a mode option and reports in TAP that the root takes the mode, the
 * mount listing shows it, directories and symbolic links can be made but
 * names with dots cannot, pinning refuses what is no BPF object, opening a
 * path refuses what is no pin, and the file system unmounts.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
    tap_plan(11);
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
    return tap_done();
}
