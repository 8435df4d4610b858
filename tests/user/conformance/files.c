/*
 * Files on a tmpfs: open flags, seeking with holes, positioned and vector
 * I/O, rename rules, unlink of an open file, link counts, symlink loops, a
 * directory of thousands of entries read while it changes, permission checks
 * for an unprivileged user, statx, utimensat and extended attributes.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include "conf.h"

/* Being a string literal, D joins onto the path that follows it at compile time, so D "/a" is
   "/tmp/files/a". The tree is shared and not cleared between checks: /l1 and /p come from
   check_unlink_and_links and are used by check_more_calls and check_edges, and /secret and /public
   come from check_permissions and are used by check_ownership. */
#define D "/tmp/files"

static void check_open_flags(void)
{
    int fd = open(D "/a", O_CREAT | O_EXCL | O_WRONLY, 0644);
    tap_syscall_ok(fd, "O_CREAT|O_EXCL makes a new file");
    write(fd, "0123456789", 10);
    close(fd);
    tap_syscall_fails(open(D "/a", O_CREAT | O_EXCL | O_WRONLY, 0644), EEXIST, "O_CREAT|O_EXCL on an existing file: EEXIST");
    /* The target does not exist, so an open that followed the link would create /nowhere. Both the
       error and the absence of that file are checked. */
    symlink(D "/nowhere", D "/dangling");
    tap_syscall_fails(open(D "/dangling", O_CREAT | O_EXCL | O_WRONLY, 0644), EEXIST,
                      "O_CREAT|O_EXCL on a dangling symlink: EEXIST, the link is not followed");
    tap_ok(access(D "/nowhere", F_OK) != 0, "and nothing was made at the link's target");

    fd = open(D "/a", O_WRONLY | O_APPEND);
    /* Moving to 0 first makes the test mean something: without O_APPEND "ab" would overwrite "01".
       With it the write lands at 10 and the position becomes 10 + 2 = 12. */
    lseek(fd, 0, SEEK_SET);
    write(fd, "ab", 2);
    off_t at = lseek(fd, 0, SEEK_CUR);
    close(fd);
    char buf[64];
    ssize_t n = conf_read_file(D "/a", buf, sizeof buf);
    tap_ok(n == 12 && strcmp(buf, "0123456789ab") == 0 && at == 12, "O_APPEND writes at the end whatever the position");

    fd = open(D "/a", O_WRONLY | O_TRUNC);
    struct stat st;
    fstat(fd, &st);
    close(fd);
    tap_ok(st.st_size == 0, "O_TRUNC empties the file");

    tap_syscall_fails(open(D "/a", O_RDONLY | O_DIRECTORY), ENOTDIR, "O_DIRECTORY on a file: ENOTDIR");
    symlink(D "/a", D "/link-a");
    tap_syscall_fails(open(D "/link-a", O_RDONLY | O_NOFOLLOW), ELOOP, "O_NOFOLLOW on a symlink: ELOOP");
    /* O_NOFOLLOW alone gave ELOOP just above. Together with O_PATH the open succeeds and refers to
       the symlink, which fstat confirms by its type. */
    fd = open(D "/link-a", O_RDONLY | O_NOFOLLOW | O_PATH);
    tap_ok(fd >= 0 && fstat(fd, &st) == 0 && S_ISLNK(st.st_mode), "O_PATH|O_NOFOLLOW opens the link itself");
    close(fd);
    tap_syscall_fails(open(D "/a/x", O_RDONLY), ENOTDIR, "a path through a file: ENOTDIR");
    tap_syscall_fails(open(D, O_WRONLY), EISDIR, "a directory opened for writing: EISDIR");
    tap_syscall_fails(open(D "/missing", O_RDONLY), ENOENT, "a missing file without O_CREAT: ENOENT");
}

static void check_seek_holes(void)
{
    int fd = open(D "/sparse", O_CREAT | O_RDWR, 0644);
    /* One page of data at 1 MiB, a hole before it, the file ends 100 bytes on. */
    static char page[4096];
    memset(page, 'd', sizeof page);
    pwrite(fd, page, sizeof page, 1 << 20);
    /* Only the size changes here, no data is written. The layout is a hole from 0 to 1048576, data
       up to 1052672, then a second hole up to the size, 1056768. */
    ftruncate(fd, (1 << 20) + 8192);
    char z[16];
    /* Filling the buffer with ones first means that the zeros found below must have come from the
       read. */
    memset(z, 1, sizeof z);
    ssize_t n = pread(fd, z, sizeof z, 4096);
    int zeros = n == (ssize_t)sizeof z;
    for (size_t i = 0; i < sizeof z; ++i)
        zeros = zeros && z[i] == 0;
    tap_ok(zeros, "a hole reads as zeros");
    CONF_EQ(lseek(fd, 0, SEEK_DATA), 1 << 20, "SEEK_DATA from 0 finds the data at 1 MiB");
    /* Offset 0 already lies in a hole, so SEEK_HOLE returns the offset it was given. */
    CONF_EQ(lseek(fd, 0, SEEK_HOLE), 0, "SEEK_HOLE from 0 is 0");
    CONF_EQ(lseek(fd, 1 << 20, SEEK_HOLE), (1 << 20) + 4096, "SEEK_HOLE inside the data finds its end");
    /* This offset is still inside the file, but only the trailing hole follows, so there is no
       data to find. The next check uses the size itself, where no hole can be reported either. */
    tap_syscall_fails(lseek(fd, (1 << 20) + 4096, SEEK_DATA), ENXIO, "SEEK_DATA after the last data: ENXIO");
    tap_syscall_fails(lseek(fd, (1 << 20) + 8192, SEEK_HOLE), ENXIO, "SEEK_HOLE at the end of the file: ENXIO");
    tap_syscall_fails(lseek(fd, -1, SEEK_SET), EINVAL, "a negative position: EINVAL");
    tap_syscall_fails(lseek(fd, 0, 5), EINVAL, "an unknown whence: EINVAL");
    CONF_EQ(lseek(fd, -100, SEEK_END), (1 << 20) + 8192 - 100, "SEEK_END counts from the size");
    close(fd);
}

/* One descriptor is used throughout, so the position left by one step matters to the next: the
   first write leaves it at 8, and pread and pwrite must keep it there. */
static void check_positioned_and_vector_io(void)
{
    int fd = open(D "/v", O_CREAT | O_RDWR | O_TRUNC, 0644);
    write(fd, "abcdefgh", 8);
    char b[8] = {0};
    ssize_t n = pread(fd, b, 3, 2);
    tap_ok(n == 3 && memcmp(b, "cde", 3) == 0 && lseek(fd, 0, SEEK_CUR) == 8,
           "pread reads at its offset and leaves the position alone");
    /* Two bytes at offset 1 turn "abcdefgh" into "aXYdefgh". The length stays 8. */
    n = pwrite(fd, "XY", 2, 1);
    conf_read_file(D "/v", b, sizeof b);
    tap_ok(n == 2 && memcmp(b, "aXYdefg", 7) == 0 && lseek(fd, 0, SEEK_CUR) == 8,
           "pwrite writes at its offset and leaves the position alone");
    tap_syscall_fails(pread(fd, b, 1, -1), EINVAL, "pread at a negative offset: EINVAL");

    /* The empty vector in the middle must be passed over without ending the transfer, so the total
       is 3 + 0 + 4 = 7. */
    struct iovec w[3] = {{"one", 3}, {"", 0}, {"-two", 4}};
    /* The rewind is needed as well as the truncation. ftruncate leaves the position at 8, and
       writing from there would put a hole of eight zeros before the text. */
    lseek(fd, 0, SEEK_SET);
    ftruncate(fd, 0);
    n = writev(fd, w, 3);
    char x[4] = {0}, y[8] = {0};
    /* The split differs from the one used for writing: "one-two" gives "on" to x and the remaining
       five bytes, "e-two", to y, whose last three bytes stay unused. */
    struct iovec r[2] = {{x, 2}, {y, sizeof y}};
    lseek(fd, 0, SEEK_SET);
    ssize_t m = readv(fd, r, 2);
    tap_ok(n == 7 && m == 7 && memcmp(x, "on", 2) == 0 && memcmp(y, "e-two", 5) == 0,
           "writev gathers and readv scatters in order");
    /* With a 64-bit size_t, (size_t)-1 / 2 is 2^63 - 1, the largest value a read can return.
       Adding 2 takes this length past it, so the total cannot be expressed as a result. */
    struct iovec bad[2] = {{x, 1}, {y, (size_t)-1 / 2 + 2}};
    tap_syscall_fails(readv(fd, bad, 2), EINVAL, "readv whose lengths overflow: EINVAL");
    tap_syscall_fails(readv(fd, r, -1), EINVAL, "readv with a negative count: EINVAL");
    close(fd);
    int p[2];
    pipe(p);
    tap_syscall_fails(pread(p[0], b, 1, 0), ESPIPE, "pread on a pipe: ESPIPE");
    close(p[0]);
    close(p[1]);
}

/* The flags of renameat2, which the C library does not wrap. */
enum { RENAME_NOREPLACE = 1, RENAME_EXCHANGE = 2 };

/* Goes through syscall(), so a failure comes back as -1 with the reason in errno, the form the
   checks expect. */
static long renameat2(int olddir, const char *old, int newdir, const char *new, unsigned flags)
{
    return syscall(SYS_renameat2, olddir, old, newdir, new, flags);
}

/* The steps build on each other. What a rename leaves behind, or leaves alone when it fails, is
   the starting point of the next, so their order matters. */
static void check_rename(void)
{
    conf_write_file(D "/r1", "first", 0644);
    conf_write_file(D "/r2", "second", 0644);
    char buf[32];
    struct stat before, after;
    /* The inode number has to be noted before the rename, since /r1 is gone afterwards. The length
       tells the contents apart: "first" has 5 bytes and "second" has 6. */
    stat(D "/r1", &before);
    tap_ok(rename(D "/r1", D "/r2") == 0 && conf_read_file(D "/r2", buf, sizeof buf) == 5 &&
               stat(D "/r2", &after) == 0 && after.st_ino == before.st_ino && access(D "/r1", F_OK) != 0,
           "rename over a file replaces it with the same inode");
    mkdir(D "/d1", 0755);
    mkdir(D "/d2", 0755);
    mkdir(D "/d3", 0755);
    conf_write_file(D "/d3/f", "x", 0644);
    /* Afterwards /d1 is gone and /d2 is the moved directory, still empty. /d3 holds the file f,
       which is why the next rename must be refused. */
    tap_syscall_ok(rename(D "/d1", D "/d2"), "rename of a directory over an empty directory");
    tap_syscall_fails(rename(D "/d2", D "/d3"), ENOTEMPTY, "rename over a non-empty directory: ENOTEMPTY");
    tap_syscall_fails(rename(D "/d2", D "/d2/sub"), EINVAL, "rename of a directory into itself: EINVAL");
    tap_syscall_fails(rename(D "/r2", D "/d2"), EISDIR, "rename of a file over a directory: EISDIR");
    tap_syscall_fails(rename(D "/d2", D "/r2"), ENOTDIR, "rename of a directory over a file: ENOTDIR");
    tap_syscall_ok(rename(D "/r2", D "/r2"), "rename of a file onto itself succeeds and does nothing");
    tap_ok(access(D "/r2", F_OK) == 0, "the file is still there");
    tap_syscall_fails(rename(D "/missing", D "/r3"), ENOENT, "rename of a missing file: ENOENT");
    /* The refusal must leave both names as they were, because the exchange below relies on /d3/f
       holding "x" and /r2 holding "first". */
    tap_syscall_fails(renameat2(AT_FDCWD, D "/d3/f", AT_FDCWD, D "/r2", RENAME_NOREPLACE), EEXIST,
                      "renameat2 RENAME_NOREPLACE onto an existing name: EEXIST");
    /* After the swap /r2 reads 1 byte and /d3/f reads 5. An ordinary rename would have removed the
       name /d3/f, and its read would not give 5. */
    tap_ok(renameat2(AT_FDCWD, D "/d3/f", AT_FDCWD, D "/r2", RENAME_EXCHANGE) == 0 &&
               conf_read_file(D "/r2", buf, sizeof buf) == 1 && conf_read_file(D "/d3/f", buf, sizeof buf) == 5,
           "renameat2 RENAME_EXCHANGE swaps the two names");
}

static void check_unlink_and_links(void)
{
    conf_write_file(D "/open", "still here", 0644);
    int fd = open(D "/open", O_RDONLY);
    tap_syscall_ok(unlink(D "/open"), "unlink of an open file");
    char buf[32] = {0};
    struct stat st;
    /* The open descriptor keeps the inode alive after its last name is gone. buf starts zeroed, so
       the 10 bytes read are followed by the terminator strcmp needs. */
    tap_ok(pread(fd, buf, sizeof buf, 0) == 10 && strcmp(buf, "still here") == 0 && fstat(fd, &st) == 0 &&
               st.st_nlink == 0,
           "its data stays readable through the descriptor, with no links left");
    close(fd);

    /* /l1 outlives this check: later ones use it wherever they need an existing regular file. */
    conf_write_file(D "/l1", "x", 0644);
    link(D "/l1", D "/l2");
    link(D "/l1", D "/l3");
    stat(D "/l1", &st);
    CONF_EQ(st.st_nlink, 3, "two hard links make a link count of 3");
    /* Removing one name and asking through another shows that the count belongs to the inode, not
       to the name. */
    unlink(D "/l2");
    stat(D "/l3", &st);
    CONF_EQ(st.st_nlink, 2, "an unlink lowers it to 2");
    mkdir(D "/p", 0755);
    mkdir(D "/p/c1", 0755);
    mkdir(D "/p/c2", 0755);
    stat(D "/p", &st);
    /* The count is the entry "p" in its parent, its own ".", and the ".." of c1 and of c2: 1 + 1 +
       2 = 4. */
    CONF_EQ(st.st_nlink, 4, "a directory counts itself, its entry and each subdirectory");
    tap_syscall_fails(link(D "/p", D "/plink"), EPERM, "a hard link to a directory: EPERM");
    tap_syscall_fails(link(D "/l1", D "/l3"), EEXIST, "a hard link onto an existing name: EEXIST");
    tap_syscall_fails(rmdir(D "/p"), ENOTEMPTY, "rmdir of a non-empty directory: ENOTEMPTY");
    tap_syscall_fails(unlink(D "/p"), EISDIR, "unlink of a directory: EISDIR");

    /* Relative targets are resolved from the directory holding the link, so loop1 leads to loop2
       and back within /tmp/files. */
    symlink("loop2", D "/loop1");
    symlink("loop1", D "/loop2");
    tap_syscall_fails(open(D "/loop1", O_RDONLY), ELOOP, "a symlink loop: ELOOP");
    symlink("self", D "/self");
    tap_syscall_fails(stat(D "/self", &st), ELOOP, "a symlink to itself: ELOOP");
    char target[32] = {0};
    ssize_t n = readlink(D "/loop1", target, sizeof target);
    tap_ok(n == 5 && memcmp(target, "loop2", 5) == 0, "readlink returns the target without a terminator");
    tap_syscall_fails(readlink(D "/l1", target, sizeof target), EINVAL, "readlink of a file: EINVAL");
}

/* Layout of one record as getdents64 writes it. The name starts at byte 19 and ends with a zero
   byte. Records vary in length, so a reader steps by d_reclen and never by sizeof, and the buffers
   are aligned to 8 for the 64-bit fields. */
struct dirent64_record {
    uint64_t d_ino;
    /* Directory position just after this entry. It is an opaque value meant for lseek, as
       check_edges does, not a byte count. */
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

/* Names are written with four digits, so the largest, e2999, fits the pattern; the number also
   sizes the seen table. */
enum { ENTRIES = 3000 };

/* Each original file is marked in seen[] by the number in its name when it is returned. A second
   sighting counts as twice, and a file never returned counts as missing. Removing and adding
   entries during the walk tests whether the directory position survives such changes. */
static void check_big_directory(void)
{
    mkdir(D "/big", 0755);
    char name[64];
    int made = 1;
    /* Creation stops at the first failure, and made carries that result to the check after the
       loop. */
    for (int i = 0; i < ENTRIES && made; ++i) {
        snprintf(name, sizeof name, D "/big/e%04d", i);
        int fd = open(name, O_CREAT | O_WRONLY, 0644);
        made = fd >= 0;
        close(fd);
    }
    tap_ok(made, "%d files made in one directory", ENTRIES);

    /* Read it in small batches while removing entries already read and adding
     * new ones: every entry present throughout is seen exactly once. */
    static unsigned char seen[ENTRIES];
    memset(seen, 0, sizeof seen);
    int fd = open(D "/big", O_RDONLY | O_DIRECTORY);
    /* The small buffer forces many calls. A record for "e0000" takes 19 + 6 = 25 bytes, rounded up
       to 32, so about 16 fit in 512 bytes and 3000 files need nearly 190 batches. */
    static char buf[512] __attribute__((aligned(8)));
    int dots = 0, twice = 0, strange = 0, added = 0, batches = 0;
    for (;;) {
        long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
        /* Both the end of the directory (0) and an error (-1) leave the loop. An early error then
           shows up as missing entries. */
        if (n <= 0)
            break;
        ++batches;
        for (long at = 0; at < n;) {
            struct dirent64_record *d = (struct dirent64_record *)(buf + at);
            /* The step is taken before the record is examined, so each continue below still moves
               on to the next record. */
            at += d->d_reclen;
            if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) {
                ++dots;
                continue;
            }
            /* Files added during the walk may or may not be returned, so either outcome is
               accepted and they are not counted. */
            if (d->d_name[0] == 'n')
                continue;
            /* The first letter is skipped to get the number, "e0042" giving 42. The prefix and the
               range are tested before i is used as an index. */
            int i = atoi(d->d_name + 1);
            if (d->d_name[0] != 'e' || i < 0 || i >= ENTRIES || d->d_type != DT_REG) {
                ++strange;
                continue;
            }
            /* The old value is tested and then raised: the first sighting reads 0 and counts
               nothing, a second reads 1 and counts as twice. */
            if (seen[i]++)
                ++twice;
            /* The entry is removed only after it was returned, so it cannot become missing by
               this. Other entries of the same batch are still read from buf, which the unlink does
               not touch. */
            snprintf(name, sizeof name, D "/big/%s", d->d_name);
            unlink(name);
        }
        /* One new file per batch, made while the descriptor is in the middle of the directory. The
           "n" prefix keeps it apart from the counted files. */
        snprintf(name, sizeof name, D "/big/n%04d", added++);
        close(open(name, O_CREAT | O_WRONLY, 0644));
    }
    int missing = 0;
    for (int i = 0; i < ENTRIES; ++i)
        missing += !seen[i];
    if (!tap_ok(dots == 2 && twice == 0 && missing == 0 && strange == 0 && batches > 10,
                "getdents64 over a changing directory returns each lasting entry once"))
        tap_diag("dots %d, twice %d, missing %d, strange %d, batches %d", dots, twice, missing, strange, batches);
    /* Back to the start, so that there is an entry to return. At the end of the directory the call
       could return 0 whatever the buffer size. Eight bytes cannot hold even the 19-byte head of a
       record. */
    lseek(fd, 0, SEEK_SET);
    tap_syscall_fails(syscall(SYS_getdents64, fd, buf, 8), EINVAL, "getdents64 with a buffer too small: EINVAL");
    close(fd);
    int file = open(D "/l1", O_RDONLY);
    tap_syscall_fails(syscall(SYS_getdents64, file, buf, sizeof buf), ENOTDIR, "getdents64 on a file: ENOTDIR");
    close(file);
}

/* Runs in a child and returns 0 when everything was refused as expected; any other number
   identifies the step that went wrong, with 90 for a failed change of identity. Each test first
   requires the call to fail and only then looks at errno. */
static int as_user(void *arg)
{
    (void)arg;
    /* The group goes first, because once the user ID is no longer 0 the process may not change to
       an arbitrary group. */
    if (setgid(1000) != 0 || setuid(1000) != 0)
        return 90;
    if (open(D "/secret", O_RDONLY) != -1 || errno != EACCES)
        return 1;
    if (open(D "/ro/new", O_CREAT | O_WRONLY, 0644) != -1 || errno != EACCES)
        return 2;
    /* Sticky /tmp: another user's file may not be removed. */
    if (unlink("/tmp/root-owned") != -1 || errno != EPERM)
        return 3;
    if (chmod(D "/secret", 0777) != -1 || errno != EPERM)
        return 4;
    /* setuid called by root replaces the real, effective and saved IDs together, so there is no
       saved 0 to return to. */
    if (setuid(0) != -1 || errno != EPERM)
        return 5;
    if (mount("tmpfs", D "/ro", "tmpfs", 0, NULL) != -1 || errno != EPERM)
        return 6;
    if (chdir(D "/closed") != -1 || errno != EACCES)
        return 7;
    /* The counterpart to the refusals: a file readable by others must still open, or a kernel that
       refused everything would pass. */
    int fd = open(D "/public", O_RDONLY);
    if (fd < 0)
        return 8;
    close(fd);
    return 0;
}

/* Prepares, as root, one object for each refusal in as_user. The user ID is changed in a child
   because the change cannot be undone and later checks still need root. */
static void check_permissions(void)
{
    conf_write_file(D "/secret", "s", 0600);
    conf_write_file(D "/public", "p", 0644);
    /* Mode 0666 lets anyone write the file, so a refused unlink comes from the rules of the
       directory and not from the file's own mode. */
    conf_write_file("/tmp/root-owned", "r", 0666);
    mkdir(D "/ro", 0755);
    mkdir(D "/closed", 0700);
    /* Others need search permission on the tree itself. Without it the opens in the child would
       fail at this directory, and the one of /public could not succeed. */
    chmod(D, 0755);
    tap_child("after setuid to an unprivileged user, permission checks refuse (EACCES, EPERM)", as_user, NULL,
              TAP_CHILD_EXITS, 0);
}

/* The statx record as the call writes it (256 bytes) and its mask bits. */
struct statx_ts {
    int64_t tv_sec;
    uint32_t tv_nsec;
    /* Fills the timestamp out to 16 bytes, so four of them take 64 bytes of the record. */
    int32_t reserved;
};
/* The fields are ordered so that each falls on its natural alignment without hidden padding: the
   timestamps start at byte 64, the device numbers at 128, and the spare words run from 160 to 256.
   Moving or resizing a field shifts all those after it. */
struct statx_rec {
    uint32_t stx_mask, stx_blksize;
    uint64_t stx_attributes;
    uint32_t stx_nlink, stx_uid, stx_gid;
    uint16_t stx_mode, spare0;
    uint64_t stx_ino, stx_size, stx_blocks, stx_attributes_mask;
    struct statx_ts stx_atime, stx_btime, stx_ctime, stx_mtime;
    uint32_t stx_rdev_major, stx_rdev_minor, stx_dev_major, stx_dev_minor;
    uint64_t stx_mnt_id;
    uint32_t stx_dio_mem_align, stx_dio_offset_align;
    uint64_t spare3[12];
};
/* Stops the build if the layout drifts. The kernel writes the full 256 bytes, so a shorter struct
   would be overrun. */
_Static_assert(sizeof(struct statx_rec) == 256, "statx record size");
enum { STATX_BASIC = 0x7ff };

static void check_statx_and_times(void)
{
    conf_write_file(D "/sx", "12345", 0640);
    struct statx_rec sx;
    /* A nonzero pattern makes a field the kernel leaves untouched visible. The check that the
       spare words are zero depends on it. */
    memset(&sx, 0xa5, sizeof sx);
    struct stat st;
    stat(D "/sx", &st);
    long r = syscall(SYS_statx, AT_FDCWD, D "/sx", 0, STATX_BASIC, &sx);
    tap_ok(r == 0 && (sx.stx_mask & STATX_BASIC) == STATX_BASIC && sx.stx_size == 5 &&
               sx.stx_mode == (S_IFREG | 0640) && sx.stx_nlink == 1 && sx.stx_ino == st.st_ino &&
               sx.stx_uid == 0 && sx.stx_blksize == 4096 && sx.stx_mtime.tv_sec == st.st_mtim.tv_sec &&
               sx.stx_mtime.tv_nsec == (uint32_t)st.st_mtim.tv_nsec,
           "statx fills the basic fields as stat has them");
    tap_ok(r == 0 && sx.spare3[0] == 0 && sx.spare3[11] == 0, "statx clears the record's spare space");
    tap_syscall_fails(syscall(SYS_statx, AT_FDCWD, D "/sx", 0, 0x80000000u, &sx), EINVAL,
                      "statx with the reserved mask bit: EINVAL");
    /* 0x6000 is 0x2000 and 0x4000 together, two flags asking for opposite ways of synchronising,
       so the call has to reject the pair. */
    tap_syscall_fails(syscall(SYS_statx, AT_FDCWD, D "/sx", 0x6000, STATX_BASIC, &sx), EINVAL,
                      "statx with both sync flags: EINVAL");
    int fd = open(D "/sx", O_RDONLY);
    r = syscall(SYS_statx, fd, "", AT_EMPTY_PATH, STATX_BASIC, &sx);
    tap_ok(r == 0 && sx.stx_ino == st.st_ino, "statx with AT_EMPTY_PATH describes the descriptor");
    close(fd);

    /* The first element is the access time and the second the modification time. Different values
       in each show up a swap. */
    struct timespec ts[2] = {{1000000000, 123456789}, {1200000000, 987654321}};
    tap_syscall_ok(utimensat(AT_FDCWD, D "/sx", ts, 0), "utimensat sets both times");
    stat(D "/sx", &st);
    tap_ok(st.st_atim.tv_sec == 1000000000 && st.st_atim.tv_nsec == 123456789 && st.st_mtim.tv_sec == 1200000000 &&
               st.st_mtim.tv_nsec == 987654321,
           "stat shows them to the nanosecond");
    /* With these special nanosecond values the seconds are ignored, so the 0 in tv_sec must not
       reach the file. */
    struct timespec keep[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}}, before, after;
    clock_gettime(CLOCK_REALTIME, &before);
    utimensat(AT_FDCWD, D "/sx", keep, 0);
    clock_gettime(CLOCK_REALTIME, &after);
    stat(D "/sx", &st);
    /* The two clock readings bracket the call. One second of slack is allowed below, since file
       times can come from a coarser clock that lags the one read here. */
    if (!tap_ok(st.st_atim.tv_sec == 1000000000 && st.st_mtim.tv_sec >= before.tv_sec - 1 &&
                    st.st_mtim.tv_sec <= after.tv_sec,
                "UTIME_OMIT keeps the access time, UTIME_NOW sets the modification time"))
        tap_diag("atime %lld, mtime %lld, now %lld", (long long)st.st_atim.tv_sec, (long long)st.st_mtim.tv_sec,
                 (long long)after.tv_sec);
    /* Nanoseconds run from 0 to 999999999, so 1000000000 is the first value out of range. */
    struct timespec bad[2] = {{0, 1000000000}, {0, 0}};
    tap_syscall_fails(utimensat(AT_FDCWD, D "/sx", bad, 0), EINVAL, "utimensat with 10^9 ns: EINVAL");
    symlink("sx", D "/sxl");
    /* This works as a test because the UTIME_NOW step above left /sx with a current modification
       time. If the call followed the link, /sx would show 1200000000 again. */
    utimensat(AT_FDCWD, D "/sxl", ts, AT_SYMLINK_NOFOLLOW);
    struct stat lst;
    lstat(D "/sxl", &lst);
    stat(D "/sx", &st);
    tap_ok(lst.st_mtim.tv_sec == 1200000000 && st.st_mtim.tv_sec != 1200000000,
           "AT_SYMLINK_NOFOLLOW sets the link's own times");
}

static void check_xattrs(void)
{
    conf_write_file(D "/xa", "", 0644);
    tap_syscall_ok(setxattr(D "/xa", "user.colour", "blue", 4, 0), "setxattr of a user attribute on tmpfs");
    char v[16] = {0};
    ssize_t n = getxattr(D "/xa", "user.colour", v, sizeof v);
    tap_ok(n == 4 && memcmp(v, "blue", 4) == 0, "getxattr reads it back");
    /* A size of 0 asks for the length only, so a caller can allocate a buffer and call again. */
    CONF_EQ(getxattr(D "/xa", "user.colour", NULL, 0), 4, "getxattr with no buffer returns the size");
    tap_syscall_fails(getxattr(D "/xa", "user.colour", v, 2), ERANGE, "getxattr into a short buffer: ERANGE");
    tap_syscall_fails(getxattr(D "/xa", "user.none", v, sizeof v), ENODATA, "getxattr of a missing name: ENODATA");
    tap_syscall_fails(setxattr(D "/xa", "user.colour", "red", 3, XATTR_CREATE), EEXIST,
                      "XATTR_CREATE on an existing name: EEXIST");
    tap_syscall_fails(setxattr(D "/xa", "user.shape", "x", 1, XATTR_REPLACE), ENODATA,
                      "XATTR_REPLACE on a missing name: ENODATA");
    /* Adds a second name under a prefix that needs privilege to set, so the list below has two
       entries to put in order. */
    setxattr(D "/xa", "trusted.t", "1", 1, 0);
    char list[64];
    n = listxattr(D "/xa", list, sizeof list);
    /* The names are packed one after another with their terminators: "user.colour" takes 11 + 1 =
       12 bytes and "trusted.t" 9 + 1 = 10, making 22, with the second starting at byte 12. */
    if (!tap_ok(n == 22 && strcmp(list, "user.colour") == 0 && strcmp(list + 12, "trusted.t") == 0,
                "listxattr lists the names, greatest first, each terminated"))
        tap_diag("listxattr returned %ld: \"%.*s\" (errno %d)", (long)n, n > 0 ? (int)n : 0, list, errno);
    tap_syscall_fails(listxattr(D "/xa", list, 3), ERANGE, "listxattr into a short buffer: ERANGE");
    tap_syscall_ok(removexattr(D "/xa", "user.colour"), "removexattr");
    tap_syscall_fails(removexattr(D "/xa", "user.colour"), ENODATA, "removexattr of a removed name: ENODATA");
    tap_syscall_fails(setxattr(D "/xa", "other.x", "1", 1, 0), EOPNOTSUPP, "an unknown prefix: EOPNOTSUPP");
}

/* A series of mostly independent groups, each with its own files. They still rely on /l1, /p and
   /p/c1 from check_unlink_and_links. */
static void check_more_calls(void)
{
    /* An unnamed file in a directory, given a name later. */
    int fd = open(D, O_TMPFILE | O_RDWR, 0600);
    /* Both branches report a result for the second test, so the number of results is the same with
       or without O_TMPFILE. */
    if (tap_syscall_ok(fd, "O_TMPFILE makes an unnamed file")) {
        struct stat st;
        fstat(fd, &st);
        write(fd, "tmp", 3);
        char path[64];
        snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        /* The path under /proc is itself a symlink. AT_SYMLINK_FOLLOW makes linkat name the open
           file behind it, instead of trying to link the /proc entry. */
        int linked = linkat(AT_FDCWD, path, AT_FDCWD, D "/was-tmp", AT_SYMLINK_FOLLOW);
        char buf[8] = {0};
        /* st was filled before linkat, so a link count of 0 describes the file while it was still
           unnamed. */
        tap_ok(st.st_nlink == 0 && linked == 0 && conf_read_file(D "/was-tmp", buf, sizeof buf) == 3,
               "it has no link until linkat names it");
        close(fd);
    } else {
        tap_skip("no O_TMPFILE", "it has no link until linkat names it");
    }
    tap_syscall_fails(open(D, O_TMPFILE | O_RDONLY, 0600), EINVAL, "O_TMPFILE without write access: EINVAL");
    tap_syscall_fails(open(D "/cd", O_CREAT | O_DIRECTORY | O_RDWR, 0644), EINVAL, "O_CREAT with O_DIRECTORY: EINVAL");

    fd = open(D "/punch", O_CREAT | O_RDWR | O_TRUNC, 0644);
    static char data[3 * 4096];
    memset(data, 'p', sizeof data);
    write(fd, data, sizeof data);
    /* The file is three pages of 'p', bytes 0 to 12287. The punch removes the middle one, 4096 to
       8191, which contains the byte at 5000 read next; c starts as 1 so that a zero must come from
       the file. */
    int r = fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 4096, 4096);
    char c = 1;
    pread(fd, &c, 1, 5000);
    struct stat st;
    fstat(fd, &st);
    tap_ok(r == 0 && c == 0 && st.st_size == 3 * 4096, "a punched hole reads as zeros and keeps the size");
    /* Data fills the first page, so the hole is found at 4096. Searching for data from there gives
       8192, the start of the third page. */
    CONF_EQ(lseek(fd, 0, SEEK_HOLE), 4096, "SEEK_HOLE finds the punched hole");
    CONF_EQ(lseek(fd, 4096, SEEK_DATA), 8192, "SEEK_DATA finds the data after it");
    tap_syscall_fails(fallocate(fd, FALLOC_FL_PUNCH_HOLE, 0, 4096), EOPNOTSUPP,
                      "a punch without FALLOC_FL_KEEP_SIZE: EOPNOTSUPP");
    r = fallocate(fd, 0, 0, 64 * 4096);
    fstat(fd, &st);
    tap_ok(r == 0 && st.st_size == 64 * 4096, "fallocate beyond the end grows the file");
    /* Byte 100 held 'p' until this cut to 10 bytes. When the file grows again it must read as
       zero, so the rest of the old page may not reappear. */
    tap_syscall_ok(ftruncate(fd, 10), "ftruncate shrinks it");
    ftruncate(fd, 4096);
    pread(fd, &c, 1, 100);
    tap_ok(c == 0, "growing it again reads zeros past the old end");
    int ro = open(D "/punch", O_RDONLY);
    tap_syscall_fails(write(ro, "x", 1), EBADF, "a write to a read-only descriptor: EBADF");
    tap_syscall_fails(ftruncate(ro, 0), EINVAL, "ftruncate of a read-only descriptor: EINVAL");

    int out = open(D "/copy", O_CREAT | O_RDWR | O_TRUNC, 0644);
    off_t in_off = 0;
    /* Given an offset pointer, sendfile reads from that offset and advances it, and leaves the
       position of ro at 0. The output has no offset argument, so its own position is used. */
    ssize_t n = sendfile(out, ro, &in_off, 4096);
    tap_ok(n == 4096 && in_off == 4096 && lseek(ro, 0, SEEK_CUR) == 0, "sendfile copies from an offset it advances");
    loff_t a = 0, b = 100;
    /* Bytes 0 to 49 go to 100 to 149, so both offsets advance by 50. The target range lies inside
       the 4096 bytes already there, so the size does not change. */
    n = copy_file_range(ro, &a, out, &b, 50, 0);
    fstat(out, &st);
    tap_ok(n == 50 && a == 50 && b == 150 && st.st_size == 4096, "copy_file_range copies between offsets");
    tap_syscall_fails(copy_file_range(ro, &a, out, &b, 50, 1), EINVAL, "copy_file_range with a flag: EINVAL");
    close(out);
    close(ro);
    close(fd);

    /* Here dup3 differs from dup2, which returns the descriptor unchanged when both numbers are
       equal and valid. */
    tap_syscall_fails(dup3(1, 1, 0), EINVAL, "dup3 onto the same descriptor: EINVAL");
    /* The call itself: the C library drops flags it does not know. */
    tap_syscall_fails(syscall(SYS_dup3, 1, 20, 0x4), EINVAL, "dup3 with an unknown flag: EINVAL");
    int hi = fcntl(1, F_DUPFD_CLOEXEC, 40);
    tap_ok(hi >= 40 && fcntl(hi, F_GETFD) == FD_CLOEXEC, "F_DUPFD_CLOEXEC takes the lowest free descriptor from its argument");
    close(hi);
    char longname[300];
    memset(longname, 'n', sizeof longname);
    /* The prefix is 11 bytes, which leaves 288 letters before the terminator: more than the 255
       bytes allowed for one name, while the whole path stays far below the path limit. */
    memcpy(longname, D "/", strlen(D "/"));
    longname[sizeof longname - 1] = 0;
    tap_syscall_fails(open(longname, O_CREAT | O_WRONLY, 0644), ENAMETOOLONG, "a 256-byte name: ENAMETOOLONG");
    tap_syscall_fails(mkdir(D, 0755), EEXIST, "mkdir of an existing name: EEXIST");
    /* The refusal also keeps /p/c1 in place, and the openat test below needs it. */
    tap_syscall_fails(rmdir(D "/p/c1/."), EINVAL, "rmdir of \".\": EINVAL");
    tap_syscall_fails(rmdir(D "/l1"), ENOTDIR, "rmdir of a file: ENOTDIR");
    int file = open(D "/l1", O_RDONLY);
    tap_syscall_fails(openat(file, "x", O_RDONLY), ENOTDIR, "openat relative to a file: ENOTDIR");
    close(file);
    int dir = open(D "/p", O_RDONLY | O_DIRECTORY);
    /* Going down into c1 and back up ends at /p itself, so the two inode numbers must match. */
    fd = openat(dir, "c1/..", O_RDONLY | O_DIRECTORY);
    struct stat s1, s2;
    fstat(fd, &s1);
    fstat(dir, &s2);
    tap_ok(fd >= 0 && s1.st_ino == s2.st_ino, "openat resolves a relative path from its directory");
    close(fd);
    close(dir);

    /* 0666 without the bits of 027 is 0640, and 0777 without them is 0750. The mask belongs to the
       whole process, so it is put back at once, before other files are made. */
    mode_t old = umask(027);
    fd = open(D "/masked", O_CREAT | O_WRONLY, 0666);
    mkdir(D "/maskdir", 0777);
    umask(old);
    fstat(fd, &st);
    struct stat ds;
    stat(D "/maskdir", &ds);
    tap_ok((st.st_mode & 07777) == 0640 && (ds.st_mode & 07777) == 0750, "the umask clears bits of new files and directories");
    close(fd);

    /* The working directory follows a rename. */
    char cwd[128];
    mkdir(D "/wd", 0755);
    chdir(D "/wd");
    rename(D "/wd", D "/wd-moved");
    tap_ok(getcwd(cwd, sizeof cwd) && strcmp(cwd, D "/wd-moved") == 0, "getcwd follows a rename of the directory");
    /* An empty directory can be removed while it is the working directory. The process then stands
       in a place without a path, which is the case getcwd has to report. */
    rmdir(D "/wd-moved");
    char *gone = getcwd(cwd, sizeof cwd);
    int err = errno;
    tap_ok(!gone && err == ENOENT, "getcwd of a removed directory: ENOENT");
    /* Leaves the removed directory, so that later checks and the children they start have an
       existing working directory. */
    chdir("/");
    tap_syscall_fails(chdir(D "/l1"), ENOTDIR, "chdir to a file: ENOTDIR");
}

/* Runs in a child as user 1000; the returned number identifies the failing step, as in as_user.
   The file it makes stays behind for check_ownership to examine. */
static int chown_as_user(void *arg)
{
    (void)arg;
    if (setgid(1000) != 0 || setuid(1000) != 0)
        return 90;
    int fd = open(D "/mine/f", O_CREAT | O_WRONLY, 0644);
    if (fd < 0)
        return 1;
    /* An argument of -1 leaves that ID alone, so this asks for a new owner only and the next call
       for a new group only. */
    if (fchown(fd, 0, -1) != -1 || errno != EPERM)
        return 2;
    if (fchown(fd, -1, 0) != -1 || errno != EPERM)
        return 3;
    /* Setting the set-user-ID bit on one's own file is allowed. The parent later checks that it is
       there and that chown removes it. */
    if (fchmod(fd, 04755) != 0)
        return 4;
    close(fd);
    if (access(D "/secret", R_OK) != -1 || errno != EACCES)
        return 5;
    /* A NULL pointer means "set to now", which write permission would be enough for, so the lack
       of it gives EACCES. Chosen times, as below, are reserved to the owner, so that refusal is
       EPERM. */
    if (utimensat(AT_FDCWD, D "/public", NULL, 0) != -1 || errno != EACCES)
        return 6;
    struct timespec ts[2] = {{1, 0}, {1, 0}};
    if (utimensat(AT_FDCWD, D "/public", ts, 0) != -1 || errno != EPERM)
        return 7;
    return 0;
}

static void check_ownership(void)
{
    mkdir(D "/mine", 0777);
    /* The mode given to mkdir is reduced by the umask, for example from 0777 to 0755 with 022.
       chmod is not, and user 1000 needs the write bit for others to create its file here. */
    chmod(D "/mine", 0777);
    tap_child("an unprivileged owner cannot give a file away or change times it does not own (EPERM, EACCES)",
              chown_as_user, NULL, TAP_CHILD_EXITS, 0);
    struct stat st;
    stat(D "/mine/f", &st);
    tap_ok(st.st_uid == 1000 && (st.st_mode & 07777) == 04755, "the user's file is its own, set-user-ID as it asked");
    /* The file already has these IDs. The call clears the set-user-ID bit all the same, taking
       04755 to 0755. */
    chown(D "/mine/f", 1000, 1000);
    stat(D "/mine/f", &st);
    tap_ok((st.st_mode & 07777) == 0755, "a change of owner clears the set-user-ID bit");
}

/* Lowers the limit for the whole process and restores it before the table is grown. It also closes
   descriptors from 3 up, so none can be carried across this check. */
static void check_descriptor_limits(void)
{
    struct rlimit old, lim;
    getrlimit(RLIMIT_NOFILE, &old);
    lim.rlim_cur = 64;
    /* Only the soft limit is lowered. Keeping the hard limit is what allows the old value to be
       restored without privilege. */
    lim.rlim_max = old.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    int fds[80], n = 0, fd;
    /* Descriptors are given out lowest first, so under a limit of 64 the last one opened is 63.
       The bound of 80 protects the array if the limit is not enforced. */
    while (n < 80 && (fd = open("/", O_RDONLY | O_DIRECTORY)) >= 0)
        fds[n++] = fd;
    /* errno is saved before the reporting calls can change it. */
    int err = errno;
    tap_ok(fd == -1 && err == EMFILE && fds[n - 1] == 63, "opens stop at RLIMIT_NOFILE with EMFILE");
    tap_syscall_fails(dup2(0, 64), EBADF, "dup2 onto a descriptor past the limit: EBADF");
    tap_syscall_fails(fcntl(0, F_DUPFD, 64), EINVAL, "F_DUPFD from past the limit: EINVAL");
    for (int i = 0; i < n; ++i)
        close(fds[i]);
    /* This must come before the dup2 to 900, which a limit of 64 would refuse with EBADF. */
    setrlimit(RLIMIT_NOFILE, &old);
    /* A descriptor table grown well past its first size. */
    fd = dup2(1, 900);
    tap_ok(fd == 900 && fcntl(900, F_GETFD) == 0, "dup2 to descriptor 900 grows the table");
    close(900);
    /* Starts at 3 to spare the standard descriptors, which are still needed. */
    tap_syscall_ok(syscall(SYS_close_range, 3, ~0U, 0), "close_range of every descriptor from 3");

    static struct iovec iov[1025];
    static char one[1025];
    /* Each vector covers one byte, so the byte count returned equals the number of vectors used.
       1024 is the most that one call accepts, and the array has one more to go past it. */
    for (int i = 0; i < 1025; ++i)
        iov[i] = (struct iovec){one + i, 1};
    fd = open(D "/iov", O_CREAT | O_RDWR | O_TRUNC, 0644);
    CONF_EQ(writev(fd, iov, 1024), 1024, "writev of 1024 vectors");
    tap_syscall_fails(writev(fd, iov, 1025), EINVAL, "writev of 1025 vectors: EINVAL");
    CONF_EQ(write(fd, one, 0), 0, "a write of 0 bytes returns 0");
    close(fd);
}

/* Relies on /p with its two subdirectories from check_unlink_and_links. The other groups make
   their own files. */
static void check_edges(void)
{
    /* A directory position from getdents64 is one lseek can return to. */
    int fd = open(D "/p", O_RDONLY | O_DIRECTORY);
    /* With ".", "..", c1 and c2 this makes 24 entries, few enough for one 4096-byte read, and
       enough to have an eleventh. */
    for (int i = 0; i < 20; ++i) {
        char name[64];
        snprintf(name, sizeof name, D "/p/f%02d", i);
        close(open(name, O_CREAT | O_WRONLY, 0644));
    }
    static char dbuf[4096] __attribute__((aligned(8)));
    long n = syscall(SYS_getdents64, fd, dbuf, sizeof dbuf);
    struct dirent64_record *tenth = NULL, *eleventh = NULL;
    int k = 0;
    for (long at = 0; at < n; ++k) {
        struct dirent64_record *d = (struct dirent64_record *)(dbuf + at);
        /* k counts from 0, so 9 is the tenth entry. Its d_off is the position to return to, and
           the entry after it is the one expected there. */
        if (k == 9)
            tenth = d;
        if (k == 10)
            eleventh = d;
        at += d->d_reclen;
    }
    char want[64] = "";
    int64_t off = tenth ? tenth->d_off : -1;
    if (eleventh)
        snprintf(want, sizeof want, "%s", eleventh->d_name);
    /* A separate buffer is used because tenth and eleventh point into dbuf, which a second read
       into it would overwrite. */
    static char again[512] __attribute__((aligned(8)));
    lseek(fd, off, SEEK_SET);
    long m = syscall(SYS_getdents64, fd, again, sizeof again);
    struct dirent64_record *first = (struct dirent64_record *)again;
    tap_ok(k > 11 && m > 0 && strcmp(first->d_name, want) == 0, "lseek to an entry's d_off resumes after that entry");
    close(fd);

    /* Link counts follow a directory moved to another parent. */
    mkdir(D "/pa", 0755);
    mkdir(D "/pb", 0755);
    mkdir(D "/pa/kid", 0755);
    struct stat a0, b0, a1, b1, dotdot, pb;
    stat(D "/pa", &a0);
    stat(D "/pb", &b0);
    /* kid's ".." is a link to its parent, so the move takes one link from /pa and gives one to
       /pb. ".." must also lead to the new parent. */
    rename(D "/pa/kid", D "/pb/kid");
    stat(D "/pa", &a1);
    stat(D "/pb", &b1);
    stat(D "/pb/kid/..", &dotdot);
    stat(D "/pb", &pb);
    tap_ok(a1.st_nlink == a0.st_nlink - 1 && b1.st_nlink == b0.st_nlink + 1 && dotdot.st_ino == pb.st_ino,
           "a directory moved to another parent moves its link and its \"..\"");

    fd = open(D "/app", O_CREAT | O_RDWR | O_TRUNC | O_APPEND, 0644);
    write(fd, "12345", 5);
    /* On Linux O_APPEND wins over the offset given to pwrite, so "ab" goes after "12345" even
       though offset 0 was asked for. */
    pwrite(fd, "ab", 2, 0);
    char buf[16] = {0};
    pread(fd, buf, sizeof buf, 0);
    tap_ok(strcmp(buf, "12345ab") == 0, "pwrite on an O_APPEND descriptor appends");
    CONF_EQ(pread(fd, buf, 4, 100), 0, "pread past the end reads nothing");
    tap_ok((fcntl(fd, F_GETFL) & (O_APPEND | O_ACCMODE)) == (O_APPEND | O_RDWR), "F_GETFL shows the access mode and O_APPEND");
    /* F_SETFL replaces the status flags but ignores the access mode bits. Passing O_RDONLY
       therefore drops O_APPEND and does not make the descriptor read-only. */
    fcntl(fd, F_SETFL, O_RDONLY);
    tap_ok((fcntl(fd, F_GETFL) & (O_APPEND | O_ACCMODE)) == O_RDWR, "F_SETFL clears O_APPEND but keeps the access mode");
    close(fd);

    tap_syscall_fails(symlink("", D "/empty-link"), ENOENT, "a symlink with an empty target: ENOENT");
    symlink("abcdefgh", D "/long-link");
    char small[4];
    /* The target has 8 characters and 4 fit. The cut is not reported as an error and no terminator
       is added, so small may not be used as a string. */
    CONF_EQ(readlink(D "/long-link", small, sizeof small), 4, "readlink into a small buffer returns what fits");

    /* Root may execute only files with some execute bit. */
    conf_write_file(D "/noexec", "x", 0644);
    tap_syscall_fails(access(D "/noexec", X_OK), EACCES, "access X_OK of a file with no execute bit, as root: EACCES");
    tap_syscall_ok(access(D "/noexec", R_OK | W_OK), "access R_OK|W_OK of it as root");

    mkfifo(D "/fifo", 0644);
    tap_syscall_fails(open(D "/fifo", O_WRONLY | O_NONBLOCK), ENXIO, "a FIFO opened to write, no reader, non-blocking: ENXIO");
    /* The reader has to come first: a non-blocking open for reading succeeds without a writer,
       while one for writing failed just above for want of a reader. */
    int rd = open(D "/fifo", O_RDONLY | O_NONBLOCK);
    int wr = open(D "/fifo", O_WRONLY | O_NONBLOCK);
    write(wr, "fifo", 4);
    tap_ok(rd >= 0 && wr >= 0 && read(rd, buf, sizeof buf) == 4 && memcmp(buf, "fifo", 4) == 0, "a FIFO carries data");
    close(wr);
    CONF_EQ(read(rd, buf, sizeof buf), 0, "a FIFO whose writer closed reads end of file");
    close(rd);
    /* No descriptor is opened between the close and this call, so the number is still free and
       cannot refer to another file. */
    tap_syscall_fails(fsync(rd), EBADF, "fsync of a closed descriptor: EBADF");
    int p[2];
    pipe(p);
    tap_syscall_fails(fsync(p[0]), EINVAL, "fsync of a pipe: EINVAL");
    close(p[0]);
    close(p[1]);

    struct statfs sf;
    tap_ok(statfs("/tmp", &sf) == 0 && sf.f_type == 0x01021994 && sf.f_bsize == 4096, "statfs of tmpfs gives its magic and block size");

    /* Record locks between processes. */
    fd = open(D "/lock", O_CREAT | O_RDWR, 0644);
    /* Covers bytes 0 to 9. Record locks belong to a process and are not inherited through fork, so
       the child below meets the lock as a stranger would. */
    struct flock fl = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 0, .l_len = 10};
    fcntl(fd, F_SETLK, &fl);
    pid_t pid = fork();
    if (pid == 0) {
        int f = open(D "/lock", O_RDWR);
        struct flock t = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 5, .l_len = 1};
        /* Byte 5 lies inside the parent's range. Either error is accepted, since POSIX allows both
           for a conflicting lock. */
        if (fcntl(f, F_SETLK, &t) != -1 || (errno != EAGAIN && errno != EACCES))
            _exit(1);
        /* F_GETLK overwrites the struct with the lock that is in the way, so a fresh one is used,
           and l_pid must then name the parent. */
        struct flock q = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 5, .l_len = 1};
        if (fcntl(f, F_GETLK, &q) != 0 || q.l_type != F_WRLCK || q.l_pid != getppid())
            _exit(2);
        /* Bytes 10 to 14 begin right after the parent's last byte, 9, which tests the boundary
           between the ranges. */
        struct flock free_range = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 10, .l_len = 5};
        if (fcntl(f, F_SETLK, &free_range) != 0)
            _exit(3);
        /* On a local Linux file system flock locks and record locks do not see each other, so a
           whole-file lock succeeds despite the parent's range. */
        if (flock(f, LOCK_EX | LOCK_NB) != 0)
            _exit(4);
        /* _exit skips the flushing of stdio buffers copied by fork, which could print the parent's
           pending output twice. */
        _exit(0);
    }
    int st;
    conf_wait(pid, &st, 0);
    tap_ok(WIFEXITED(st) && WEXITSTATUS(st) == 0,
           "a record lock held by another process: EAGAIN, F_GETLK names its holder, other ranges lock");
    close(fd);
}

/* Copies the running program to path with mode and owner. */
static int copy_self(const char *path, mode_t mode, uid_t owner)
{
    static char image[1 << 20];
    ssize_t n = conf_read_file("/proc/self/exe", image, sizeof image);
    int fd = open(path, O_CREAT | O_WRONLY | O_TRUNC, 0700);
    if (n <= 0 || fd < 0)
        return -1;
    ssize_t w = write(fd, image, (size_t)n);
    /* The copy must be closed before it is run, as Linux refuses to execute a file that is open
       for writing. */
    close(fd);
    /* The owner is set before the mode because chown clears the set-user-ID bit. The other way
       round, 04755 would end up as 0755. */
    if (w != n || chown(path, owner, 0) != 0 || chmod(path, mode) != 0)
        return -1;
    return 0;
}

/* Starts the copy with the argument "euid", which makes main exit at once with a code for its
   effective ID: 10 for user 1000, 20 for root, 30 otherwise. A failed exec gives 40 for EACCES or
   50 for another error, and 99 means that the child did not exit normally. */
static int run_for_status(const char *path)
{
    pid_t pid = fork();
    if (pid == 0) {
        execl(path, path, "euid", (char *)NULL);
        _exit(errno == EACCES ? 40 : 50);
    }
    int st = 0;
    conf_wait(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 99;
}

/* Needs root for the mounts. The same program is copied onto mounts with different flags, so a
   difference in the exit codes comes from the mount and not from the file. */
static void check_mount_flags(void)
{
    mkdir("/tmp/mnt-plain", 0755);
    mkdir("/tmp/mnt-nosuid", 0755);
    mkdir("/tmp/mnt-noexec", 0755);
    mkdir("/tmp/mnt-ro", 0755);
    int m1 = mount("tmpfs", "/tmp/mnt-plain", "tmpfs", 0, "size=2m");
    int m2 = mount("tmpfs", "/tmp/mnt-nosuid", "tmpfs", MS_NOSUID, "size=2m");
    int m3 = mount("tmpfs", "/tmp/mnt-noexec", "tmpfs", MS_NOEXEC, "size=2m");
    int m4 = mount("tmpfs", "/tmp/mnt-ro", "tmpfs", MS_RDONLY, "size=1m");
    tap_ok(m1 == 0 && m2 == 0 && m3 == 0 && m4 == 0, "tmpfs mounts, plain, nosuid, noexec and read-only");
    int c1 = copy_self("/tmp/mnt-plain/prog", 04755, 1000);
    int c2 = copy_self("/tmp/mnt-nosuid/prog", 04755, 1000);
    int c3 = copy_self("/tmp/mnt-noexec/prog", 0755, 0);
    tap_ok(c1 == 0 && c2 == 0 && c3 == 0, "copies of this program on them");
    CONF_EQ(run_for_status("/tmp/mnt-plain/prog"), 10, "a set-user-ID program runs with its owner's effective ID");
    /* The file has the same owner and mode as the one before. With the bit ignored, the child
       keeps the effective ID 0 of this process, and main answers 20. */
    CONF_EQ(run_for_status("/tmp/mnt-nosuid/prog"), 20, "on a nosuid mount it keeps the caller's");
    CONF_EQ(run_for_status("/tmp/mnt-noexec/prog"), 40, "on a noexec mount it cannot be executed: EACCES");
    int fd = open("/tmp/mnt-noexec/prog", O_RDONLY);
    /* A failed mmap returns MAP_FAILED, which is -1 as a long and so fits the helper for system
       calls. */
    tap_syscall_fails((long)mmap(NULL, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0), EPERM,
                      "an executable mapping of a file on a noexec mount: EPERM");
    close(fd);
    tap_syscall_fails(open("/tmp/mnt-ro/new", O_CREAT | O_WRONLY, 0644), EROFS, "a file made on a read-only mount: EROFS");
    tap_syscall_fails(mkdir("/tmp/mnt-ro/dir", 0755), EROFS, "a directory made on it: EROFS");
    /* A remount sets the flags anew, so leaving out MS_RDONLY is what makes the mount writable. */
    tap_syscall_ok(mount(NULL, "/tmp/mnt-ro", NULL, MS_REMOUNT, "size=1m"), "a remount makes it writable");
    fd = open("/tmp/mnt-ro/new", O_CREAT | O_WRONLY, 0644);
    tap_ok(fd >= 0, "and files can be made there");
    /* This has to happen while fd is still open for writing, since that descriptor is the reason
       for EBUSY. It is closed only afterwards, so that the mount can be removed at the end. */
    tap_syscall_fails(mount(NULL, "/tmp/mnt-ro", NULL, MS_REMOUNT | MS_RDONLY, "size=1m"), EBUSY,
                      "a remount read-only while a file is open for writing: EBUSY");
    close(fd);
    tap_syscall_fails(umount("/tmp/mnt-plain/prog"), EINVAL, "umount of a path that is no mount point: EINVAL");
    fd = open("/tmp/mnt-plain/prog", O_RDONLY);
    tap_syscall_fails(umount("/tmp/mnt-plain"), EBUSY, "umount of a mount with an open file: EBUSY");
    close(fd);
    /* The bitwise operator makes all four calls run. With || the first failure would leave the
       remaining file systems mounted. */
    int u = umount("/tmp/mnt-plain") | umount("/tmp/mnt-nosuid") | umount("/tmp/mnt-noexec") | umount("/tmp/mnt-ro");
    tap_ok(u == 0, "the mounts come off");
}

int main(int argc, char **argv)
{
    /* Answers for the copies started by run_for_status. It must come before the plan, so that a
       copy prints no test output and does not run the checks again. */
    if (argc > 1 && strcmp(argv[1], "euid") == 0)
        return geteuid() == 1000 ? 10 : geteuid() == 0 ? 20 : 30;
    /* The plan is the total number of results from all the checks, so adding or removing one means
       changing this number. */
    tap_plan(150);
    tap_timeout(50);
    mkdir(D, 0755);
    /* The order is part of the test: later checks use files left by earlier ones, starting with
       the tree made by the mkdir above. */
    check_open_flags();
    check_seek_holes();
    check_positioned_and_vector_io();
    check_rename();
    check_unlink_and_links();
    check_big_directory();
    check_permissions();
    check_statx_and_times();
    check_xattrs();
    check_more_calls();
    check_ownership();
    check_descriptor_limits();
    check_edges();
    check_mount_flags();
    return tap_done();
}
