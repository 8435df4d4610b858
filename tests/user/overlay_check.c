/*
 * Run as /init: mounts overlays of tmpfs directories with mount(2) and with
 * the descriptor-based calls ("lowerdir+", "datadir+"), finds them in
 * /proc/mounts, checks statfs, hides and refuses the overlay's own
 * attributes, copies a file up, removes one (a 0:0 whiteout in the upper),
 * renames a merged directory (EXDEV without redirects), reads a refused
 * option set back from the context's log, and writes the obsolete
 * check_copy_up parameter. Reports in TAP.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "orvek/mount_api.h"
#include "tap.h"

/* Shared by slurp and the read of the context's log, so each check on its text has to finish
   before the next slurp replaces it. */
static char buf[16384];

/* Reads until end of file, an error or a full buffer, then terminates the text for the string
   checks. If the open fails it returns -1 and buf keeps its earlier text. */
static long slurp(const char *path)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    long total = 0;
    for (;;) {
        /* One byte is held back for the terminator. Once the buffer is full the requested length
           is 0, read returns 0 and the loop ends. */
        ssize_t n = read(fd, buf + total, sizeof(buf) - 1 - (size_t)total);
        if (n <= 0)
            break;
        total += n;
    }
    close(fd);
    buf[total] = 0;
    return total;
}

/* The caller's flags pick the effect: O_CREAT makes the file, O_APPEND adds to its end, and 0
   needs an existing file. A short write counts as failure. */
static int put(const char *path, const char *text, int flags)
{
    int fd = open(path, O_WRONLY | flags, 0644);
    if (fd < 0)
        return -1;
    ssize_t n = write(fd, text, strlen(text));
    close(fd);
    return n == (ssize_t)strlen(text) ? 0 : -1;
}

int main(void)
{
    /* Must equal the number of checks below, the TAP_SYSCALL_ ones included; the early returns end
       with fewer than planned. */
    tap_plan(17);
    tap_timeout(30);
    mkdir("/proc", 0555);
    mkdir("/t", 0755);
    if (!TAP_SYSCALL_OK(mount("proc", "/proc", "proc", 0, 0)) || !TAP_SYSCALL_OK(mount("tmpfs", "/t", "tmpfs", 0, 0)))
        return tap_done();
    mkdir("/sys", 0555);
    mount("sysfs", "/sys", "sysfs", 0, 0);
    /* Parents come before children because mkdir makes one level. Each upper shares the tmpfs with
       its workdir, as overlayfs requires. */
    const char *dirs[] = {"/t/l", "/t/l/d", "/t/l2", "/t/u", "/t/w", "/t/u2", "/t/w2", "/m", "/m2"};
    for (size_t i = 0; i < sizeof(dirs) / sizeof(dirs[0]); i++)
        mkdir(dirs[i], 0755);
    put("/t/l/f", "lower", O_CREAT);
    put("/t/l2/g", "second", O_CREAT);

    if (!TAP_SYSCALL_OK(mount("overlay", "/m", "overlay", 0, "lowerdir=/t/l,upperdir=/t/u,workdir=/t/w")))
        return tap_done();
    slurp("/proc/mounts");
    if (!tap_ok(strstr(buf, "overlay /m overlay rw,") != 0 && strstr(buf, ",lowerdir=/t/l,upperdir=/t/u,workdir=/t/w") != 0,
                "/proc/mounts shows the overlay with its options"))
        tap_diag("%s", buf);

    struct statfs sfs;
    tap_ok(statfs("/m", &sfs) == 0 && (unsigned long)sfs.f_type == 0x794c7630UL, "statfs reports the overlay magic");

    tap_ok(setxattr("/m/f", "trusted.overlay.opaque", "y", 1, 0) == -1 && errno == EOPNOTSUPP,
           "setting a trusted.overlay. attribute through the overlay is refused");

    /* 5 bytes of "lower" plus 6 of "+upper" give 11. The strcmp must come before the second slurp,
       which overwrites buf with the lower file. */
    tap_ok(put("/m/f", "+upper", O_APPEND) == 0 && slurp("/t/u/f") == 11 && strcmp(buf, "lower+upper") == 0 &&
               slurp("/t/l/f") == 5,
           "a write copies the file up into the real upper; the lower stays");

    char names[1024];
    ssize_t n = listxattr("/t/u/f", names, sizeof(names));
    int upper_has = 0;
    /* The list is a run of NUL-terminated names, so each step skips one name and its terminator. A
       failed call gives -1 and the loop does not run. */
    for (ssize_t i = 0; i < n; i += (ssize_t)strlen(names + i) + 1)
        upper_has |= strncmp(names + i, "trusted.overlay.", 16) == 0;
    n = listxattr("/m/f", names, sizeof(names));
    int shown = 0;
    for (ssize_t i = 0; n > 0 && i < n; i += (ssize_t)strlen(names + i) + 1)
        shown |= strncmp(names + i, "trusted.overlay.", 16) == 0;
    /* Requiring n >= 0 keeps a failed listxattr from passing as a list with nothing to hide. */
    tap_ok(upper_has && n >= 0 && !shown, "the copy's overlay attributes are hidden from the overlay's list");

    struct stat st;
    /* The lower layer still holds f, so the removal has to be recorded in the upper. */
    tap_ok(unlink("/m/f") == 0 && stat("/t/u/f", &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(0, 0),
           "unlink leaves a 0:0 character device in the upper");

    tap_ok(rename("/m/d", "/m/d2") == -1 && errno == EXDEV, "a merged directory rename gives EXDEV");
    TAP_SYSCALL_OK(umount("/m"));

    /* The same upper and workdir can be used again because the first overlay is unmounted; d is
       still in place since its rename failed. */
    TAP_SYSCALL_OK(
        mount("overlay", "/m", "overlay", 0, "lowerdir=/t/l,upperdir=/t/u,workdir=/t/w,redirect_dir=on"));
    tap_ok(rename("/m/d", "/m/d2") == 0 && stat("/m/d2", &st) == 0 && S_ISDIR(st.st_mode),
           "with redirect_dir=on the rename works");
    umount("/m");

    int fs = (int)syscall(SYS_fsopen, "overlay", FSOPEN_CLOEXEC);
    if (!tap_syscall_ok(fs, "fsopen overlay"))
        return tap_done();
    long r1 = syscall(SYS_fsconfig, fs, FSCONFIG_SET_STRING, "lowerdir+", "/t/l", 0);
    long r2 = syscall(SYS_fsconfig, fs, FSCONFIG_SET_STRING, "datadir+", "/t/l2", 0);
    long r3 = syscall(SYS_fsconfig, fs, FSCONFIG_SET_STRING, "upperdir", "/t/u2", 0);
    long r4 = syscall(SYS_fsconfig, fs, FSCONFIG_SET_STRING, "workdir", "/t/w2", 0);
    long r5 = syscall(SYS_fsconfig, fs, FSCONFIG_SET_STRING, "metacopy", "on", 0);
    long r6 = syscall(SYS_fsconfig, fs, FSCONFIG_CMD_CREATE, 0, 0, 0);
    /* Each step runs only if the one before succeeded, and -1 carries a failure through to the
       check. */
    int mnt = r6 == 0 ? (int)syscall(SYS_fsmount, fs, FSMOUNT_CLOEXEC, 0) : -1;
    /* The empty path with this flag moves the mount that mnt itself refers to. Until then it is
       attached nowhere, so /proc/mounts is read afterwards. */
    long moved = mnt >= 0 ? syscall(SYS_move_mount, mnt, "", AT_FDCWD, "/m2", MOVE_MOUNT_F_EMPTY_PATH) : -1;
    slurp("/proc/mounts");
    if (!tap_ok(!r1 && !r2 && !r3 && !r4 && !r5 && !r6 && moved == 0 &&
                    strstr(buf, "lowerdir+=/t/l,datadir+=/t/l2") != 0,
                "fsopen and fsconfig mount an overlay with lowerdir+ and datadir+"))
        tap_diag("%ld %ld %ld %ld %ld %ld %ld: %s", r1, r2, r3, r4, r5, r6, moved, buf);
    close(fs);

    fs = (int)syscall(SYS_fsopen, "overlay", FSOPEN_CLOEXEC);
    long r = syscall(SYS_fsconfig, fs, FSCONFIG_SET_STRING, "lowerdir", "/t/l", 0);
    long bad = syscall(SYS_fsconfig, fs, FSCONFIG_SET_STRING, "lowerdir+", "/t/l2", 0);
    /* Saved at once, since the read that follows may change errno. */
    int saved = errno;
    ssize_t len = read(fs, buf, sizeof(buf) - 1);
    buf[len > 0 ? len : 0] = 0;
    /* Messages in the context's log start with a level letter; "e " marks an error. */
    if (!tap_ok(r == 0 && bad == -1 && saved == EINVAL &&
                    strncmp(buf, "e ", 2) == 0 && strstr(buf, "lowerdir+ and datadir+ cannot follow lowerdir\n") != 0,
                "a bad option set fails and its message is read from the descriptor"))
        tap_diag("%ld %ld errno %d: %s", r, bad, saved, buf);
    close(fs);

    /* Without O_CREAT this passes only if the parameter file exists, which relies on the sysfs
       mount made earlier. */
    tap_ok(put("/sys/module/overlay/parameters/check_copy_up", "Y", 0) == 0,
           "check_copy_up takes a write");
    return tap_done();
}
