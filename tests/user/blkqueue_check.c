/*
 * Run as /init with "testdisk=4": the I/O priority system calls (a table,
 * process groups, a child sharing its I/O context through CLONE_IO and a
 * forked one inheriting it), the "queue" and "mq/0" directories of
 * testdisk0 (each file read, each writable one written and read back), the
 * "bsg" class in /proc/devices, and eight threads of direct and buffered
 * I/O whose data is checked afterwards, with "inflight" and "stat" around
 * them. Reported in TAP.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "orvek/ioprio_abi.h"
#include "file_text.h"
#include "tap.h"

#define PRIO(cls, level) (((cls) << IOPRIO_CLASS_SHIFT) | (level))
#define QUEUE "/sys/block/testdisk0/queue/"


/* The write's result: 0, or the errno it failed with. */
static int write_text(const char *path, const char *value)
{
    /* errno is copied before close(), which could overwrite it. A failed open is reported the same
       way, and any write that does not return a negative count gives 0. */
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return errno;
    ssize_t n = write(fd, value, strlen(value));
    int err = n < 0 ? errno : 0;
    close(fd);
    return err;
}

static int ioprio_set(int which, int who, int prio) { return (int)syscall(SYS_ioprio_set, which, who, prio); }
static int ioprio_get(int which, int who) { return (int)syscall(SYS_ioprio_get, which, who); }

/* The major number registered for a block driver, or -1 when it is not listed. The search starts
   at the "Block devices:" heading so that a character device of the same name is not taken, and
   the space and newline around the name keep it from matching part of a longer one. */
static int block_major(const char *name)
{
    const char *t = read_text("/proc/devices");
    const char *b = strstr(t, "Block devices:");
    char key[40];
    snprintf(key, sizeof key, " %s\n", name);
    const char *p = b ? strstr(b, key) : NULL;
    if (!p)
        return -1;
    /* p stands on the blank before the name; stepping back to the line's start puts the number
       first. From "252 testdisk" atoi gives 252. */
    while (p > b && p[-1] != '\n')
        p--;
    return atoi(p);
}

/* ---- I/O priorities ---- */

static void check_ioprio_table(void)
{
    /* The order of the rows matters: a refused value must leave the priority of the row before it,
       so both EINVAL rows expect real time 0. The last row brings the task back to 0. */
    static const struct {
        int prio, err, stored;
        const char *what;
    } rows[] = {
        {PRIO(IOPRIO_CLASS_BE, 4), 0, PRIO(IOPRIO_CLASS_BE, 4), "best effort 4"},
        {PRIO(IOPRIO_CLASS_IDLE, 0), 0, PRIO(IOPRIO_CLASS_IDLE, 0), "idle"},
        {PRIO(IOPRIO_CLASS_RT, 0), 0, PRIO(IOPRIO_CLASS_RT, 0), "real time 0 with CAP_SYS_ADMIN"},
        {PRIO(4, 0), EINVAL, PRIO(IOPRIO_CLASS_RT, 0), "class 4"},
        {PRIO(IOPRIO_CLASS_NONE, 3), EINVAL, PRIO(IOPRIO_CLASS_RT, 0), "class none, level 3"},
        {PRIO(IOPRIO_CLASS_NONE, 0), 0, 0, "class none, level 0"},
    };
    /* Has to run before any ioprio_set in this process, as must the whole function, or the task
       would no longer read 0. */
    tap_ok(ioprio_get(IOPRIO_WHO_PROCESS, 0) == 0, "a task that never set a priority reads 0");
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        errno = 0;
        int ret = ioprio_set(IOPRIO_WHO_PROCESS, 0, rows[i].prio);
        int got = ioprio_get(IOPRIO_WHO_PROCESS, 0);
        /* A refused row needs both the -1 return and the exact errno; the value read back is
           compared in either case. */
        int ok = rows[i].err ? ret == -1 && errno == rows[i].err : ret == 0;
        if (!tap_ok(ok && got == rows[i].stored, "ioprio_set %s (0x%x)", rows[i].what, rows[i].prio))
            tap_diag("returned %d errno %d, reads 0x%x", ret, errno, got);
    }
    tap_syscall_fails(ioprio_set(9, 0, PRIO(IOPRIO_CLASS_BE, 0)), EINVAL, "ioprio_set with an unknown which");
    tap_syscall_fails(ioprio_get(9, 0), EINVAL, "ioprio_get with an unknown which");
    tap_syscall_fails(ioprio_set(IOPRIO_WHO_PROCESS, 99999, PRIO(IOPRIO_CLASS_BE, 0)), ESRCH,
                      "ioprio_set of a missing thread");
    tap_syscall_fails(ioprio_get(IOPRIO_WHO_PGRP, 99999), ESRCH, "ioprio_get of a missing group");
}

/* A child that waits until the parent closes the pipe's write end. */
static pid_t sleeper(const int p[2])
{
    /* The child closes its copy of the write end, since a reader that holds one itself would never
       see end of file. It leaves through _exit so that output buffered before the fork is not
       written twice. A failed fork returns -1, which the caller tests. */
    pid_t pid = fork();
    if (pid == 0) {
        char c;
        close(p[1]);
        while (read(p[0], &c, 1) > 0)
            ;
        _exit(0);
    }
    return pid;
}

static void check_ioprio_groups(void)
{
    int p[2];
    if (pipe(p) != 0) {
        tap_ok(0, "pipe for the group members");
        return;
    }
    pid_t a = sleeper(p);
    pid_t b = sleeper(p);
    close(p[0]);
    /* The parent moves both children itself, so the group is complete before the priority is set
       on it. The first child's pid is the group's id. */
    int grouped = a > 0 && b > 0 && setpgid(a, a) == 0 && setpgid(b, a) == 0;
    tap_ok(grouped, "two children in a new process group");
    tap_syscall_ok(ioprio_set(IOPRIO_WHO_PGRP, a, PRIO(IOPRIO_CLASS_IDLE, 7)), "ioprio_set of the group");
    int ga = ioprio_get(IOPRIO_WHO_PROCESS, a), gb = ioprio_get(IOPRIO_WHO_PROCESS, b);
    if (!tap_ok(ga == PRIO(IOPRIO_CLASS_IDLE, 7) && gb == PRIO(IOPRIO_CLASS_IDLE, 7), "both members carry it"))
        tap_diag("0x%x 0x%x", ga, gb);
    /* Now the members differ, one idle 7 and one best effort 2. Best effort ranks above idle, so
       the group must read best effort 2, while the first child still reads idle 7. */
    ioprio_set(IOPRIO_WHO_PROCESS, b, PRIO(IOPRIO_CLASS_BE, 2));
    int g = ioprio_get(IOPRIO_WHO_PGRP, a);
    if (!tap_ok(g == PRIO(IOPRIO_CLASS_BE, 2), "the group reads its highest priority"))
        tap_diag("0x%x", g);
    tap_ok(ioprio_get(IOPRIO_WHO_PROCESS, a) == PRIO(IOPRIO_CLASS_IDLE, 7), "the other member kept its own");
    /* This is the last open write end. Closing it ends the children's reads; waiting first would
       block for good. */
    close(p[1]);
    waitpid(a, NULL, 0);
    waitpid(b, NULL, 0);
}

/* Entry point of the cloned child. Its return value becomes the exit status, 0 when the priority
   was set. */
static int set_in_child(void *arg)
{
    return ioprio_set(IOPRIO_WHO_PROCESS, 0, *(int *)arg) == 0 ? 0 : 1;
}

/* Entry point of the forked child: 1 means the priority was not inherited, 2 that setting its own
   failed, so the exit status tells the two apart. */
static int forked_reads(void *arg)
{
    int want = *(int *)arg;
    if (ioprio_get(IOPRIO_WHO_PROCESS, 0) != want)
        return 1;
    return ioprio_set(IOPRIO_WHO_PROCESS, 0, PRIO(IOPRIO_CLASS_BE, 1)) == 0 ? 0 : 2;
}

static void check_ioprio_clone_io(void)
{
    /* clone() is given the end of the array because the stack grows downwards. Without CLONE_VM
       the child runs on its own copy of this memory, so only the I/O context is shared. */
    static char stack[65536] __attribute__((aligned(16)));
    /* The parent starts at level 3, so that reading level 6 later can only be the child's doing. */
    ioprio_set(IOPRIO_WHO_PROCESS, 0, PRIO(IOPRIO_CLASS_BE, 3));
    int value = PRIO(IOPRIO_CLASS_BE, 6);
    pid_t pid = clone(set_in_child, stack + sizeof stack, CLONE_IO | SIGCHLD, &value);
    int status = -1;
    /* Waiting for the child comes before the parent's priority is read, so the child's call has
       finished by then. */
    int ok = pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    int got = ioprio_get(IOPRIO_WHO_PROCESS, 0);
    if (!tap_ok(ok && got == value, "a CLONE_IO child's ioprio_set changes its parent's priority"))
        tap_diag("child status 0x%x, parent reads 0x%x", status, got);
    /* The value the CLONE_IO child left behind. The forked child must find it, then sets level 1
       for itself, and the parent must still read level 6. */
    int inherited = PRIO(IOPRIO_CLASS_BE, 6);
    tap_child("a forked child inherits the priority and sets its own", forked_reads, &inherited, TAP_CHILD_EXITS, 0);
    tap_ok(ioprio_get(IOPRIO_WHO_PROCESS, 0) == PRIO(IOPRIO_CLASS_BE, 6), "without CLONE_IO the parent keeps its own");
    /* Clears the priority so that the later checks do not run with it. */
    ioprio_set(IOPRIO_WHO_PROCESS, 0, 0);
}

/* ---- The queue directory ---- */

struct writable {
    /* The text to write, and the whole text the file must hold afterwards, newline included. The
       two differ where the write is refused or the file shows something else, as io_poll_delay
       does: 10 is accepted and it reads -1. */
    const char *name, *value, *then;
    int err;
};

/* Works in two passes. The first walks the directory, reads each regular file and makes sure each
   writable one has a row; the second writes the rows in order. The order counts: max_sectors_kb is
   set to 64 and then refuses 2, so it must still read 64. */
static void check_queue_files(void)
{
    /* Every writable file of the directory, what a write does to it. */
    static const struct writable rows[] = {
        {"read_ahead_kb", "64", "64\n", 0},
        {"max_sectors_kb", "64", "64\n", 0},
        {"max_sectors_kb", "2", "64\n", EINVAL},
        {"discard_max_bytes", "0", "0\n", 0},
        {"rotational", "0", "0\n", 0},
        {"nomerges", "2", "2\n", 0},
        {"nomerges", "0", "0\n", 0},
        {"iostats", "1", "1\n", 0},
        {"stable_writes", "0", "0\n", 0},
        {"add_random", "0", "0\n", 0},
        {"io_poll", "1", "0\n", EINVAL},
        {"write_cache", "write through", "write through\n", 0},
        {"io_poll_delay", "10", "-1\n", 0},
        /* Fewer than 4 asks for 4, more than the driver's 2 tags. */
        {"nr_requests", "2", "2\n", EINVAL},
        {"scheduler", "none", "[none] \n", 0},
        {"rq_affinity", "1", "1\n", EINVAL},
    };
    const size_t nrows = sizeof rows / sizeof rows[0];
    tap_ok(!strcmp(read_text(QUEUE "scheduler"), "[none] \n"), "scheduler reads \"[none] \"");
    tap_ok(!strcmp(read_text(QUEUE "zoned"), "none\n"), "zoned reads \"none\"");

    DIR *d = opendir(QUEUE);
    int files = 0, unreadable = 0, unlisted = 0;
    struct dirent *e;
    /* When the directory cannot be opened the loop does not run, files stays 0 and the count below
       fails. */
    while (d && (e = readdir(d))) {
        char path[320];
        struct stat st;
        snprintf(path, sizeof path, QUEUE "%s", e->d_name);
        if (e->d_name[0] == '.' || stat(path, &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        files++;
        int fd = open(path, O_RDONLY);
        /* Only the read's success matters here, so an empty file passes; the contents are not
           compared. */
        if (fd < 0 || read(fd, text, sizeof text) < 0) {
            unreadable++;
            tap_diag("%s cannot be read", e->d_name);
        }
        if (fd >= 0)
            close(fd);
        /* Goes by the owner's write bit in the mode. A file that gains this bit without a row in
           the table fails the check instead of going untested. */
        if (st.st_mode & S_IWUSR) {
            size_t i = 0;
            while (i < nrows && strcmp(rows[i].name, e->d_name))
                i++;
            if (i == nrows) {
                unlisted++;
                tap_diag("%s is writable but not checked", e->d_name);
            }
        }
    }
    if (d)
        closedir(d);
    /* The count is exact, so adding or removing a queue file means changing 38 here. */
    if (!tap_ok(files == 38 && !unreadable, "every file of the queue directory reads (%d files)", files))
        tap_diag("%d unreadable", unreadable);
    tap_ok(!unlisted, "every writable file is among the checked ones");
    tap_ok(access(QUEUE "max_open_zones", F_OK) != 0 && access(QUEUE "io_timeout", F_OK) != 0,
           "no zone limits, and no io_timeout without a time-out handler");

    int bad = 0;
    for (size_t i = 0; i < nrows; i++) {
        char path[128];
        snprintf(path, sizeof path, QUEUE "%s", rows[i].name);
        int err = write_text(path, rows[i].value);
        const char *now = read_text(path);
        /* Both the error and the text read afterwards must match, so a write that fails but still
           changes the value is caught. */
        if (err != rows[i].err || strcmp(now, rows[i].then)) {
            bad++;
            tap_diag("%s <- %s: error %d, reads %s", rows[i].name, rows[i].value, err, now);
        }
    }
    tap_ok(!bad, "the writable files take their values and refuse bad ones");

    tap_ok(!strcmp(read_text("/sys/block/testdisk0/mq/0/nr_tags"), "2\n") &&
               !strcmp(read_text("/sys/block/testdisk0/mq/0/nr_reserved_tags"), "0\n") &&
               !strcmp(read_text("/sys/block/testdisk0/mq/0/cpu_list"), "0\n"),
           "mq/0: two tags, none reserved, CPU 0");
    const char *devs = read_text("/proc/devices");
    /* Character devices are listed ahead of the "Block devices:" heading, so the position of the
       bsg line shows which kind it is. */
    const char *blk = strstr(devs, "Block devices:");
    const char *bsg = strstr(devs, " bsg\n");
    tap_ok(bsg && (!blk || bsg < blk), "bsg is a character device in /proc/devices");
}

/* ---- Threads of direct and buffered I/O ---- */

enum { THREADS = 8, REGION = 256 * 1024, CHUNK = 16384, ROUNDS = 4 };

/* Filled in before its thread starts, changed only by that thread and read after the join, so it
   needs no lock. */
struct worker {
    int index;
    int direct;
    int failed;
    unsigned long long direct_bytes_read;
};

/* The byte expected at an offset of a region after a given round, cut to 8 bits: index 1, round 2,
   offset 3 gives 31 + 14 + 39 = 84. At the same offset, no two pairs of the indexes and rounds
   used here give the same byte, so data from another region or a stale round is noticed. */
static unsigned char fill_of(int index, int round, size_t off) { return (unsigned char)(index * 31 + round * 7 + off * 13); }

static void *worker_main(void *arg)
{
    struct worker *w = arg;
    int fd = open("/dev/testdisk0", O_RDWR | (w->direct ? O_DIRECT : 0));
    unsigned char *buf = NULL, *back = NULL;
    /* Direct I/O needs aligned memory as well as aligned offsets and lengths, hence the 4096-byte
       alignment and whole chunks of 16384. */
    if (fd < 0 || posix_memalign((void **)&buf, 4096, CHUNK) || posix_memalign((void **)&back, 4096, CHUNK)) {
        w->failed = 1;
        return NULL;
    }
    /* Regions do not overlap: worker 7 has bytes 1835008 to 2097151. This is why each thread can
       expect to read back exactly what it wrote. */
    off_t base = (off_t)w->index * REGION;
    for (int round = 0; round < ROUNDS && !w->failed; round++) {
        for (size_t off = 0; off < REGION; off += CHUNK) {
            for (size_t i = 0; i < CHUNK; i++)
                buf[i] = fill_of(w->index, round, off + i);
            if (pwrite(fd, buf, CHUNK, base + off) != CHUNK || pread(fd, back, CHUNK, base + off) != CHUNK ||
                memcmp(buf, back, CHUNK)) {
                w->failed = 1;
                break;
            }
            /* Only direct reads are counted, since a buffered read may be served from the page
               cache and never reach the disk's statistics. */
            if (w->direct)
                w->direct_bytes_read += CHUNK;
        }
    }
    /* Pushes the buffered data to the disk, so that the direct read-back and the written sectors
       in check_threads include it. */
    if (!w->direct && fsync(fd) != 0)
        w->failed = 1;
    close(fd);
    free(buf);
    free(back);
    return NULL;
}

/* Sectors read and written in the disk's statistics line. */
static void disk_sectors(unsigned long long *read_sectors, unsigned long long *written_sectors)
{
    /* Fields that sscanf cannot fill stay 0. The third number is sectors read and the seventh
       sectors written, both in units of 512 bytes. */
    unsigned long long v[11] = {0};
    sscanf(read_text("/sys/block/testdisk0/stat"), "%llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0],
           &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10]);
    *read_sectors = v[2];
    *written_sectors = v[6];
}

static void check_threads(void)
{
    tap_ok(!strcmp(read_text("/sys/block/testdisk0/inflight"), "       0        0\n"), "inflight is 0 at rest");
    unsigned long long r0, w0, r1, w1;
    disk_sectors(&r0, &w0);
    struct worker w[THREADS];
    pthread_t t[THREADS];
    int started = 0;
    for (int i = 0; i < THREADS; i++) {
        /* Even indexes use direct I/O and odd ones buffered, four threads of each. The remaining
           members start at 0. */
        w[i] = (struct worker){.index = i, .direct = i % 2 == 0};
        if (pthread_create(&t[i], NULL, worker_main, &w[i]) == 0)
            started++;
    }
    int failed = 0;
    unsigned long long direct_read = 0;
    for (int i = 0; i < started; i++) {
        /* The results are read only after the join, which also keeps w alive on this stack while
           the threads use it. */
        pthread_join(t[i], NULL);
        failed += w[i].failed;
        direct_read += w[i].direct_bytes_read;
    }
    tap_ok(started == THREADS && !failed, "8 threads of direct and buffered I/O (%d failed)", failed);

    /* The last round of every region, read back directly. */
    int fd = open("/dev/testdisk0", O_RDONLY | O_DIRECT);
    /* Stays NULL when the open fails, because the allocation is then skipped, and free() accepts
       that. */
    unsigned char *buf = NULL;
    int wrong = fd < 0 || posix_memalign((void **)&buf, 4096, CHUNK);
    for (int i = 0; i < THREADS && !wrong; i++)
        for (size_t off = 0; off < REGION && !wrong; off += CHUNK) {
            if (pread(fd, buf, CHUNK, (off_t)i * REGION + off) != CHUNK)
                wrong = 1;
            /* Round 3 is the last one, so its bytes must have replaced those of rounds 0 to 2. The
               first mismatch sets wrong, which ends all three loops. */
            for (size_t k = 0; k < CHUNK && !wrong; k++)
                wrong = buf[k] != fill_of(i, ROUNDS - 1, off + k);
            if (wrong)
                tap_diag("region %d differs at %zu", i, off);
        }
    if (fd >= 0)
        close(fd);
    free(buf);
    tap_ok(!wrong, "the disk holds every thread's last round");

    tap_ok(!strcmp(read_text("/sys/block/testdisk0/inflight"), "       0        0\n"), "inflight is 0 afterwards");
    /* Taken after the read-back above, whose sectors are part of the lower bound below. */
    disk_sectors(&r1, &w1);
    /* Direct writes reach the disk each round, buffered ones at least once. */
    unsigned long long written = ((unsigned long long)THREADS / 2 * REGION * ROUNDS + THREADS / 2 * REGION) / 512;
    /* Lower bounds, as buffered I/O may add more. Reads: four direct threads times four rounds of
       256 KiB are 8192 sectors, plus 4096 for the read-back, 12288 in all. Writes: 8192 direct
       sectors plus one round of the four buffered threads, 2048, make 10240. */
    int counted = r1 - r0 >= direct_read / 512 + THREADS * REGION / 512 && w1 - w0 >= written;
    if (!tap_ok(counted, "stat counts the sectors read and written"))
        tap_diag("read %llu (at least %llu), written %llu (at least %llu)", r1 - r0,
                 direct_read / 512 + THREADS * REGION / 512, w1 - w0, written);
}

int main(void)
{
    /* One result for the device node, 11 for the priority table, 5 for groups, 3 for CLONE_IO and
       fork, 8 for the queue files and 5 for the threads. Adding or dropping a check changes this
       number. */
    tap_plan(33);
    tap_timeout(90);
    /* /proc must be mounted before block_major reads the driver's number, and /sys before the
       queue and statistics files are opened. */
    mount("proc", "/proc", "proc", 0, 0);
    mount("sysfs", "/sys", "sysfs", 0, 0);
    mkdir("/dev", 0755);
    int major = block_major("testdisk");
    /* A major of -1, for a driver that is not listed, fails here without calling mknod. The worker
       threads open this node later. */
    tap_ok(major > 0 && mknod("/dev/testdisk0", S_IFBLK | 0600, makedev(major, 0)) == 0, "the testdisk0 node");

    check_ioprio_table();
    check_ioprio_groups();
    check_ioprio_clone_io();
    check_queue_files();
    check_threads();
    return tap_done();
}
