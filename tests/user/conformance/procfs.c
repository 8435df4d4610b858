/*
 * procfs and sysfs as programs read them: /proc/self/status, stat, maps,
 * fd/ and mountinfo, /proc/sys reads and writes with their limits, and the
 * device directories and uevent files of /sys/devices.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "conf.h"

/* One buffer shared by nearly all the checks, and each read overwrites it. Whatever is needed from
   one /proc file must be compared or copied out before the next is read. */
static char buf[65536];

/* The value of "Key:\t..." in a status text, up to the line's end. */
static const char *field(const char *text, const char *key, char *out, size_t size)
{
    /* The leading newline ties the key to the start of a line, so "Pid" does not match inside
       "PPid:". It also means that the first line of a text cannot be found this way, and "Name" is
       compared directly instead. */
    char want[64];
    snprintf(want, sizeof want, "\n%s:", key);
    const char *at = strstr(text, want);
    if (!at)
        return NULL;
    at += strlen(want);
    while (*at == '\t' || *at == ' ')
        ++at;
    size_t n = strcspn(at, "\n");
    /* A value too long for out is cut to size - 1 characters and still terminated, so a caller may
       pass a small array. */
    if (n >= size)
        n = size - 1;
    memcpy(out, at, n);
    out[n] = 0;
    return out;
}

/* Exists only to be counted. It sleeps in pause and is not joined, so the process keeps this
   second thread for the checks that follow. */
static void *idle_thread(void *arg)
{
    (void)arg;
    pause();
    return NULL;
}

/* Must run before the other checks: it expects exactly two threads and the original command name,
   while check_threads_and_access starts another thread and check_more_process_files changes the
   name for a while. */
static void check_status_and_stat(void)
{
    pthread_t t;
    pthread_create(&t, NULL, idle_thread, NULL);
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR2);
    /* Blocked before status is read, and after the second thread was created, so the mask shown is
       that of the thread doing the reading. */
    sigprocmask(SIG_BLOCK, &set, &old);
    ssize_t n = conf_read_file("/proc/self/status", buf, sizeof buf);
    char v[128], want[32];
    tap_ok(n > 0 && strncmp(buf, "Name:\tconf-procfs\n", 18) == 0, "status starts with the command name");
    snprintf(want, sizeof want, "%d", (int)getpid());
    tap_ok(field(buf, "Pid", v, sizeof v) && strcmp(v, want) == 0, "status: Pid");
    snprintf(want, sizeof want, "%d", (int)getppid());
    tap_ok(field(buf, "PPid", v, sizeof v) && strcmp(v, want) == 0, "status: PPid");
    tap_ok(field(buf, "Uid", v, sizeof v) && strcmp(v, "0\t0\t0\t0") == 0, "status: Uid, real, effective, saved, file");
    tap_ok(field(buf, "Threads", v, sizeof v) && strcmp(v, "2") == 0, "status: Threads counts the second thread");
    /* SIGUSR2 is signal 12: bit 11 of the mask, in the last hex digits. */
    tap_ok(field(buf, "SigBlk", v, sizeof v) && strlen(v) == 16 && strcmp(v + 13, "800") == 0,
           "status: SigBlk shows the blocked SIGUSR2");
    tap_ok(field(buf, "State", v, sizeof v) && strcmp(v, "R (running)") == 0, "status: State of the reader is R");
    tap_ok(field(buf, "VmRSS", v, sizeof v) && strstr(v, " kB") != NULL, "status: VmRSS in kB");
    sigprocmask(SIG_SETMASK, &old, NULL);

    n = conf_read_file("/proc/self/stat", buf, sizeof buf);
    /* Suppressed conversions do not count in sscanf's result, so a full match gives 5. Four fields
       are read, 15 are skipped, and the thread count is the 20th. */
    int pid = 0, ppid = 0, threads = 0;
    char comm[32] = {0}, state = 0;
    /* pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt
     * majflt cmajflt utime stime cutime cstime priority nice threads */
    int got = sscanf(buf, "%d (%31[^)]) %c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %d", &pid,
                     comm, &state, &ppid, &threads);
    tap_ok(got == 5 && pid == getpid() && strcmp(comm, "conf-procfs") == 0 && state == 'R' && ppid == getppid() &&
               threads == 2,
           "stat: pid, command, state, parent and thread count");
    /* Counting starts at the last ')', so a blank in the command name would not matter. Fields 3
       to 52 have one blank before each, which makes 50. */
    int fields = 0;
    for (char *p = strrchr(buf, ')'); p && *p; ++p)
        fields += *p == ' ';
    tap_ok(fields == 50 && buf[n - 1] == '\n', "stat has its 52 fields on one line");
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task", (int)getpid());
    DIR *d = opendir(path);
    int tasks = 0;
    struct dirent *e;
    /* Names that start with '.' are the directory's own two entries, and what is left is one entry
       per thread. */
    while (d && (e = readdir(d)))
        tasks += e->d_name[0] != '.';
    if (d)
        closedir(d);
    tap_ok(tasks == 2, "/proc/<pid>/task lists both threads");
}

static void check_maps(void)
{
    char *anon = mmap(NULL, 3 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    /* This file is left in place, and check_fd_directory opens it again, so this function has to
       run first. */
    conf_write_file("/tmp/procfs-mapped", "mapped file\n", 0644);
    int fd = open("/tmp/procfs-mapped", O_RDONLY);
    char *file = mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, 0);
    /* A mapping keeps its own hold on the file, so it stays valid, and listed with its path, after
       the close. */
    close(fd);
    conf_read_file("/proc/self/maps", buf, sizeof buf);
    char want[256];
    snprintf(want, sizeof want, "%08lx-%08lx rw-p 00000000 00:00 0", (unsigned long)anon,
             (unsigned long)anon + 3 * 4096);
    tap_ok(strstr(buf, want) != NULL, "maps shows an anonymous mapping with its range and rights");
    /* The text stops after the offset because the device and inode numbers that follow are not
       known in advance. The path is compared separately, at the end of the line. */
    snprintf(want, sizeof want, "%08lx-%08lx r--s 00000000 ", (unsigned long)file, (unsigned long)file + 4096);
    char *line = strstr(buf, want);
    char *eol = line ? strchr(line, '\n') : NULL;
    /* "/tmp/procfs-mapped" has 18 characters, so the comparison starts 18 before the newline. The
       length test in front keeps that start within the same line. */
    int named = eol && eol - line > 20 && strncmp(eol - 18, "/tmp/procfs-mapped", 18) == 0;
    tap_ok(named, "maps shows a shared file mapping with its path");
    tap_ok(strstr(buf, "[stack]\n") != NULL && strstr(buf, "/bin/conf-procfs\n") != NULL,
           "maps names the stack and the program");
    /* Changes the middle one of three pages. For a mapping at 30000000 the text expected below is
       30000000-30001000 rw-p, 30001000-30002000 r--p and 30002000-30003000 rw-p, on three
       consecutive lines. */
    mprotect(anon + 4096, 4096, PROT_READ);
    conf_read_file("/proc/self/maps", buf, sizeof buf);
    snprintf(want, sizeof want, "%08lx-%08lx rw-p 00000000 00:00 0 \n%08lx-%08lx r--p 00000000 00:00 0 \n"
             "%08lx-%08lx rw-p 00000000 00:00 0 \n", (unsigned long)anon, (unsigned long)anon + 4096,
             (unsigned long)anon + 4096, (unsigned long)anon + 2 * 4096, (unsigned long)anon + 2 * 4096,
             (unsigned long)anon + 3 * 4096);
    if (!tap_ok(strstr(buf, want) != NULL, "an mprotect of the middle page splits the mapping in three"))
        tap_diag("%s", buf);
    munmap(anon, 3 * 4096);
    munmap(file, 4096);
}

static void check_fd_directory(void)
{
    int fd = open("/tmp/procfs-mapped", O_RDONLY);
    int p[2];
    pipe(p);
    char path[64], target[128];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    /* readlink does not terminate its result, hence the byte kept free here. The next line adds
       the terminator, or makes the string empty when the call failed. */
    ssize_t n = readlink(path, target, sizeof target - 1);
    target[n > 0 ? n : 0] = 0;
    tap_ok(n > 0 && strcmp(target, "/tmp/procfs-mapped") == 0, "fd/N of a file links to its path");
    snprintf(path, sizeof path, "/proc/self/fd/%d", p[0]);
    n = readlink(path, target, sizeof target - 1);
    target[n > 0 ? n : 0] = 0;
    struct stat st;
    /* The inode number reported by fstat is the one that the link text has to carry in its
       brackets. */
    fstat(p[0], &st);
    char want[64];
    snprintf(want, sizeof want, "pipe:[%lu]", (unsigned long)st.st_ino);
    tap_ok(n > 0 && strcmp(target, want) == 0, "fd/N of a pipe reads pipe:[inode]");
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    /* This is a new open file with a position of its own. Reading six bytes from it does not move
       fd, whose position is set to 3 further down for the fdinfo check. */
    int again = open(path, O_RDONLY);
    char c[6] = {0};
    tap_ok(again >= 0 && read(again, c, 6) == 6 && memcmp(c, "mapped", 6) == 0, "opening fd/N opens the file anew");
    close(again);
    snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
    lseek(fd, 3, SEEK_SET);
    conf_read_file(path, buf, sizeof buf);
    tap_ok(strncmp(buf, "pos:\t3\nflags:\t", 14) == 0, "fdinfo/N shows the position and flags");
    close(fd);
    /* path held the fdinfo name, so the link's name is built again. Nothing is opened between the
       close and the readlink, so the number is still unused. */
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    tap_syscall_fails(readlink(path, target, sizeof target), ENOENT, "fd/N of a closed descriptor: ENOENT");
    close(p[0]);
    close(p[1]);
}

static void check_mountinfo(void)
{
    conf_read_file("/proc/self/mountinfo", buf, sizeof buf);
    /* The blanks on both sides make this match the mount point as a whole field. The hit is in the
       middle of a line, so the loop below walks back to the line's first character. */
    char *line = strstr(buf, " /tmp ");
    char *eol = line ? strchr(line, '\n') : NULL;
    int ok = 0;
    if (line && eol) {
        while (line > buf && line[-1] != '\n')
            --line;
        *eol = 0;
        int id, parent;
        unsigned maj, min;
        char root[16], point[16], opts[64];
        /* The line has been cut at its newline, so the search for the tmpfs text cannot run on
           into another mount's entry. The widths in the format are one less than the arrays, which
           leaves room for the terminator. */
        ok = sscanf(line, "%d %d %u:%u %15s %15s %63s", &id, &parent, &maj, &min, root, point, opts) == 7 &&
             strcmp(root, "/") == 0 && strcmp(point, "/tmp") == 0 && strncmp(opts, "rw", 2) == 0 &&
             strstr(line, " - tmpfs tmpfs rw") != NULL;
        if (!ok)
            tap_diag("%s", line);
    }
    tap_ok(ok, "mountinfo describes the tmpfs on /tmp");
    /* Read afresh because the buffer now has a terminator where the /tmp line ended, which would
       hide every mount listed after it. */
    conf_read_file("/proc/self/mountinfo", buf, sizeof buf);
    tap_ok(strstr(buf, " /proc rw") != NULL && strstr(buf, " - proc proc rw") != NULL, "and procfs on /proc");
}

/* Passes the whole text in one write and returns 0 only if all of it was taken. The file is opened
   without O_CREAT, so a missing entry gives ENOENT instead of a new file. */
static int write_text(const char *name, const char *text)
{
    int fd = open(name, O_WRONLY);
    if (fd < 0)
        return -1;
    ssize_t n = write(fd, text, strlen(text));
    /* close may change errno, and the callers check the error of the write, so it is put back
       afterwards. */
    int err = errno;
    close(fd);
    errno = err;
    return n == (ssize_t)strlen(text) ? 0 : -1;
}

/* Runs in a child through tap_child, because the switch to user 1000 cannot be undone. The open
   for writing must fail by itself, before any value is written. */
static int sysctl_as_user(void *arg)
{
    (void)arg;
    if (setuid(1000) != 0)
        return 90;
    char v[32];
    if (conf_read_file("/proc/sys/kernel/pid_max", v, sizeof v) <= 0)
        return 1;
    if (open("/proc/sys/kernel/pid_max", O_WRONLY) != -1 || errno != EACCES)
        return 2;
    return 0;
}

static void check_sysctl(void)
{
    char v[64];
    tap_ok(conf_read_file("/proc/sys/kernel/pid_max", v, sizeof v) > 0 && strcmp(v, "32768\n") == 0,
           "/proc/sys/kernel/pid_max reads 32768");
    tap_syscall_ok(write_text("/proc/sys/kernel/pid_max", "20000\n"), "pid_max takes 20000");
    tap_ok(conf_read_file("/proc/sys/kernel/pid_max", v, sizeof v) > 0 && strcmp(v, "20000\n") == 0, "and reads it back");
    /* 300 and 32769 are numbers outside the accepted range, and the others are a negative number,
       no number at all and two numbers. After all five the value must still be the 20000 written
       before. */
    static const char *const refused[] = {"300", "32769", "-1", "abc", "1 2"};
    for (unsigned i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
        char name[64];
        snprintf(name, sizeof name, "pid_max refuses \"%s\": EINVAL", refused[i]);
        tap_syscall_fails(write_text("/proc/sys/kernel/pid_max", refused[i]), EINVAL, name);
    }
    tap_ok(conf_read_file("/proc/sys/kernel/pid_max", v, sizeof v) > 0 && strcmp(v, "20000\n") == 0,
           "a refused write leaves the value");
    /* Puts back the value that was read at the start, since this setting belongs to the whole
       machine and not to the test process. */
    write_text("/proc/sys/kernel/pid_max", "32768");
    /* With pages of 4096 bytes, 70000 needs 18 of them. The next power of two is 32, and 32 * 4096
       is 131072. */
    write_text("/proc/sys/fs/pipe-max-size", "70000");
    tap_ok(conf_read_file("/proc/sys/fs/pipe-max-size", v, sizeof v) > 0 && strcmp(v, "131072\n") == 0,
           "pipe-max-size rounds up to a power of two of pages");
    write_text("/proc/sys/fs/pipe-max-size", "1048576");
    tap_syscall_fails(write_text("/proc/sys/kernel/threads-max", "0"), EINVAL, "threads-max refuses 0: EINVAL");
    tap_child("an unprivileged user reads /proc/sys but may not open it for writing: EACCES", sysctl_as_user, NULL,
              TAP_CHILD_EXITS, 0);
    tap_syscall_fails(open("/proc/sys/kernel/no-such-entry", O_RDONLY), ENOENT, "a missing sysctl: ENOENT");
}

static void check_sysfs(void)
{
    struct stat st;
    tap_ok(stat("/sys/devices/platform", &st) == 0 && S_ISDIR(st.st_mode), "/sys/devices/platform is a directory");
    /* Every device directory under /sys/devices/platform has a uevent file
     * whose lines are KEY=value. */
    DIR *d = opendir("/sys/devices/platform");
    int devices = 0, good = 0;
    struct dirent *e;
    /* bad keeps only the first failing file with the start of its text, for the diagnostic. path
       fits the longest name a directory entry can have, 255 characters, plus the fixed text around
       it. */
    char path[300], bad[512] = "";
    while (d && (e = readdir(d))) {
        if (e->d_name[0] == '.')
            continue;
        snprintf(path, sizeof path, "/sys/devices/platform/%s/uevent", e->d_name);
        /* Entries without a uevent file are not counted, so only devices are judged. */
        if (stat(path, &st) != 0)
            continue;
        ++devices;
        ssize_t n = conf_read_file(path, buf, sizeof buf);
        int lines_ok = n >= 0;
        /* Each line needs a '=' before its own newline and at least one character before that. In
           "DRIVER=serial8250\n" the '=' is at 6 and the newline at 17. An empty file passes, while
           a last line without a newline clears lines_ok and so ends the loop. */
        for (char *line = buf; lines_ok && *line;) {
            char *eol = strchr(line, '\n');
            char *eq = strchr(line, '=');
            lines_ok = eol && eq && eq < eol && eq > line;
            line = eol ? eol + 1 : line;
        }
        if (lines_ok)
            ++good;
        else if (!bad[0])
            snprintf(bad, sizeof bad, "%.300s: %.100s", path, buf);
    }
    if (d)
        closedir(d);
    if (!tap_ok(devices > 0 && good == devices, "platform devices have uevent files of KEY=value lines"))
        tap_diag("%d of %d good; %s", good, devices, bad);
    tap_ok(conf_read_file("/sys/devices/platform/serial8250/uevent", buf, sizeof buf) >= 0 &&
               strstr(buf, "DRIVER=serial8250\n") != NULL,
           "the 8250 platform device's uevent names its driver");
    tap_ok(write_text("/sys/devices/platform/serial8250/uevent", "change") == 0, "writing an action to uevent is accepted");
    tap_syscall_fails(write_text("/sys/devices/platform/serial8250/uevent", "bogus"), EINVAL,
                      "an unknown action: EINVAL");
    tap_syscall_fails(open("/sys/devices/platform/serial8250/uevent", O_RDWR | O_TRUNC | O_CREAT | O_EXCL, 0644), EEXIST,
                      "sysfs files cannot be created: EEXIST");
    tap_syscall_fails(mkdir("/sys/devices/platform/new", 0755), EPERM, "nor directories: EPERM");
}

static void check_more_process_files(void)
{
    ssize_t n = conf_read_file("/proc/self/cmdline", buf, sizeof buf);
    /* The path has 16 characters and its terminator makes 17, so the program must have been
       started by its full path and without arguments. memcmp is used because the terminator is
       part of the contents. */
    tap_ok(n == 17 && memcmp(buf, "/bin/conf-procfs\0", 17) == 0, "cmdline holds the arguments, each terminated");
    char target[128];
    n = readlink("/proc/self/exe", target, sizeof target - 1);
    target[n > 0 ? n : 0] = 0;
    tap_ok(strcmp(target, "/bin/conf-procfs") == 0, "exe links to the program");
    chdir("/tmp");
    n = readlink("/proc/self/cwd", target, sizeof target - 1);
    target[n > 0 ? n : 0] = 0;
    /* Goes back to the root directory before the result is judged, so the later checks do not
       depend on the outcome. */
    chdir("/");
    tap_ok(strcmp(target, "/tmp") == 0, "cwd links to the working directory");
    tap_ok(write_text("/proc/self/comm", "renamed") == 0 && conf_read_file("/proc/self/comm", buf, sizeof buf) == 8 &&
               strcmp(buf, "renamed\n") == 0,
           "a write to comm renames the thread");
    conf_read_file("/proc/self/status", buf, sizeof buf);
    tap_ok(strncmp(buf, "Name:\trenamed\n", 14) == 0, "and status shows the new name");
    /* Restores the command name that the rename test changed. */
    write_text("/proc/self/comm", "conf-procfs");
    tap_ok(write_text("/proc/self/oom_score_adj", "-500") == 0 &&
               conf_read_file("/proc/self/oom_score_adj", buf, sizeof buf) > 0 && strcmp(buf, "-500\n") == 0,
           "oom_score_adj takes a value in its range");
    tap_syscall_fails(write_text("/proc/self/oom_score_adj", "1001"), EINVAL, "oom_score_adj refuses 1001: EINVAL");
    write_text("/proc/self/oom_score_adj", "0");
    /* Parsed from the written text by the kernel's number parser. */
    char filter[32] = "0x";
    /* The file shows its mask in hexadecimal without a prefix, but a written number needs "0x" to
       be taken as hexadecimal. Reading behind the two characters already in filter turns
       "00000033" into "0x00000033", ready to be written back. */
    conf_read_file("/proc/self/coredump_filter", filter + 2, sizeof filter - 2);
    tap_ok(write_text("/proc/self/coredump_filter", "0x7f\n") == 0 &&
               conf_read_file("/proc/self/coredump_filter", buf, sizeof buf) > 0 && strcmp(buf, "0000007f\n") == 0,
           "coredump_filter takes a hexadecimal mask");
    write_text("/proc/self/coredump_filter", filter);
    conf_read_file("/proc/self/limits", buf, sizeof buf);
    tap_ok(strncmp(buf, "Limit", 5) == 0 && strstr(buf, "\nMax open files ") != NULL, "limits lists the resource limits");
    unsigned long size = 0, resident = 0;
    conf_read_file("/proc/self/statm", buf, sizeof buf);
    tap_ok(sscanf(buf, "%lu %lu", &size, &resident) == 2 && size >= resident && resident > 0,
           "statm gives the size and the resident pages");

    /* A zombie's files still answer. */
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    siginfo_t si;
    /* Waits for the exit but leaves the child unreaped, so its status file is certain to be that
       of a zombie. The conf_wait below then removes it. */
    waitid(P_PID, (id_t)pid, &si, WEXITED | WNOWAIT);
    char path[64], v[64];
    snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
    n = conf_read_file(path, buf, sizeof buf);
    tap_ok(n > 0 && field(buf, "State", v, sizeof v) && strcmp(v, "Z (zombie)") == 0, "a zombie's status reads Z (zombie)");
    int st;
    conf_wait(pid, &st, 0);
    tap_syscall_fails(open(path, O_RDONLY), ENOENT, "once reaped its directory is gone: ENOENT");
}

static void check_system_files(void)
{
    double up = -1, idle = -1;
    conf_read_file("/proc/uptime", buf, sizeof buf);
    tap_ok(sscanf(buf, "%lf %lf", &up, &idle) == 2 && up > 0 && idle >= 0, "/proc/uptime gives the up and idle times");
    conf_read_file("/proc/loadavg", buf, sizeof buf);
    double l1, l5, l15;
    int running, total;
    /* At least one task is running at that moment, namely the one reading the file. */
    tap_ok(sscanf(buf, "%lf %lf %lf %d/%d", &l1, &l5, &l15, &running, &total) == 5 && running >= 1 && total >= running,
           "/proc/loadavg gives the averages and the task counts");
    conf_read_file("/proc/meminfo", buf, sizeof buf);
    /* The newline in front of the other two keys ties them to the start of a line. MemTotal has
       none before it, as it must be the very first thing in the file. */
    tap_ok(strncmp(buf, "MemTotal:", 9) == 0 && strstr(buf, "\nMemFree:") && strstr(buf, "\nMemAvailable:"),
           "/proc/meminfo starts with MemTotal and has MemFree and MemAvailable");
    conf_read_file("/proc/version", buf, sizeof buf);
    tap_ok(strstr(buf, "6.6.159") != NULL, "/proc/version names the release");
    conf_read_file("/proc/self/mounts", buf, sizeof buf);
    tap_ok(strstr(buf, "tmpfs /tmp tmpfs rw") != NULL, "/proc/self/mounts lists /tmp");
    /* Root may open it for writing; the entry has no write operation. */
    tap_syscall_fails(write_text("/proc/uptime", "1"), EIO, "a write to a /proc file without a writer: EIO");
    /* The lookup of a name /proc does not hold fails before any creation. */
    tap_syscall_fails(mkdir("/proc/new", 0755), ENOENT, "no directory can be made in /proc: ENOENT");
}

/* Reads a file in pieces of chunk bytes; the total length. */
static ssize_t read_in_pieces(const char *name, char *out, size_t size, size_t chunk)
{
    int fd = open(name, O_RDONLY);
    if (fd < 0)
        return -1;
    /* One byte of out is kept for the terminator, and the loop condition ensures that size - 1 -
       got does not wrap below zero. With size 65536, chunk 97 and 65500 bytes read, the next
       request is for 35. A read error ends the loop like end of file, and the bytes so far are
       returned. */
    size_t got = 0;
    ssize_t n;
    while (got + 1 < size && (n = read(fd, out + got, chunk < size - 1 - got ? chunk : size - 1 - got)) > 0)
        got += (size_t)n;
    close(fd);
    out[got] = 0;
    return (ssize_t)got;
}

/* A second buffer, because buf must still hold the text of the whole read when the two are
   compared. */
static char pieces[65536];

static void check_long_listings(void)
{
    /* Enough mappings for several pages of maps: alternate protections keep
     * neighbours from merging. */
    enum { MAPS = 200 };
    char *base = mmap(NULL, MAPS * 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    /* Every other page becomes writable, so no two neighbours have equal rights and the 200 pages
       need 200 lines. Each such line takes 41 bytes, 8200 in all, which is already more than two
       pages of 4096. */
    for (int i = 0; i < MAPS; i += 2)
        mprotect(base + i * 4096, 4096, PROT_READ | PROT_WRITE);
    ssize_t whole = read_in_pieces("/proc/self/maps", buf, sizeof buf, sizeof buf - 1);
    /* Nothing may change the mappings between the two reads, or the texts would differ. Pieces of
       97 bytes end at varying places within the lines, which tests that a read resumes exactly
       where the last one stopped. */
    ssize_t small = read_in_pieces("/proc/self/maps", pieces, sizeof pieces, 97);
    int lines = 0;
    for (ssize_t i = 0; i < whole; ++i)
        lines += buf[i] == '\n';
    if (!tap_ok(whole > 8192 && small == whole && memcmp(buf, pieces, (size_t)whole) == 0 && lines > MAPS,
                "maps read 97 bytes at a time is the same as in one read"))
        tap_diag("whole %ld, in pieces %ld, %d lines", (long)whole, (long)small, lines);
    munmap(base, MAPS * 4096);

    whole = read_in_pieces("/proc/self/mountinfo", buf, sizeof buf, sizeof buf - 1);
    small = read_in_pieces("/proc/self/mountinfo", pieces, sizeof pieces, 1);
    tap_ok(whole > 0 && small == whole && memcmp(buf, pieces, (size_t)whole) == 0,
           "mountinfo read a byte at a time is the same as in one read");

    /* A descriptor directory of a few hundred entries. */
    int fds[300], n = 0;
    /* Stops at the first open that fails. n is then the number of valid entries in fds, and the
       later loops use it as their bound, so they do not touch unset ones. */
    for (; n < 300; ++n) {
        fds[n] = open("/", O_RDONLY | O_DIRECTORY);
        if (fds[n] < 0)
            break;
    }
    DIR *d = opendir("/proc/self/fd");
    struct dirent *e;
    int listed = 0;
    static unsigned char seen[1024];
    memset(seen, 0, sizeof seen);
    int twice = 0;
    while (d && (e = readdir(d))) {
        if (e->d_name[0] == '.')
            continue;
        int fd = atoi(e->d_name);
        /* The count goes up each time a number is listed, and the old value is nonzero from the
           second time on. The range test comes first, so a number beyond the array is not used as
           an index. */
        if (fd >= 0 && fd < 1024 && seen[fd]++)
            ++twice;
        ++listed;
    }
    if (d)
        closedir(d);
    int missing = 0;
    for (int i = 0; i < n; ++i)
        missing += !seen[fds[i]];
    /* 303 is the 300 opened here plus the three standard descriptors. The comparison is >= because
       the directory stream being read has a descriptor of its own. */
    tap_ok(n == 300 && missing == 0 && twice == 0 && listed >= 303, "fd/ lists each of 300 open descriptors once");
    for (int i = 0; i < n; ++i)
        close(fds[i]);
}

/* Written by the new thread and polled by check_threads_and_access. volatile makes the loop there
   read it again each time round. */
static volatile pid_t thread_id;

static void *named_thread(void *arg)
{
    (void)arg;
    thread_id = (pid_t)syscall(SYS_gettid);
    pthread_setname_np(pthread_self(), "second");
    for (;;)
        pause();
    return NULL;
}

/* arg carries the PID of the test program itself, cast to a pointer. After the switch to user 1000
   the child must be refused the descriptor link but still be able to read status, of which 64
   bytes are enough here. */
static int other_user_fd(void *arg)
{
    pid_t target = (pid_t)(intptr_t)arg;
    if (setuid(1000) != 0)
        return 90;
    char path[64], t[64];
    snprintf(path, sizeof path, "/proc/%d/fd/0", (int)target);
    if (readlink(path, t, sizeof t) != -1 || errno != EACCES)
        return 1;
    snprintf(path, sizeof path, "/proc/%d/status", (int)target);
    char b[64];
    if (conf_read_file(path, b, sizeof b) <= 0)
        return 2;
    return 0;
}

static void check_threads_and_access(void)
{
    pthread_t t;
    thread_id = 0;
    pthread_create(&t, NULL, named_thread, NULL);
    while (!thread_id)
        conf_sleep_ms(1);
    /* thread_id is published before the thread sets its name and goes to sleep. The extra 20 ms
       let it do both, since the checks below expect the name "second" and the state S. */
    conf_sleep_ms(20);
    char path[96];
    snprintf(path, sizeof path, "/proc/%d/task/%d/comm", (int)getpid(), (int)thread_id);
    tap_ok(conf_read_file(path, buf, sizeof buf) == 7 && strcmp(buf, "second\n") == 0,
           "task/<tid>/comm shows the thread's own name");
    snprintf(path, sizeof path, "/proc/%d/task/%d/stat", (int)getpid(), (int)thread_id);
    int tid = 0;
    char state = 0;
    tap_ok(conf_read_file(path, buf, sizeof buf) > 0 && sscanf(buf, "%d (second) %c", &tid, &state) == 2 &&
               tid == thread_id && state == 'S',
           "task/<tid>/stat shows the thread sleeping (S)");
    /* Ignored only while status is read, then set back to the default action. */
    signal(SIGUSR1, SIG_IGN);
    conf_read_file("/proc/self/status", buf, sizeof buf);
    char v[64];
    /* SIGUSR1 is signal 10: bit 9, 0x200. */
    tap_ok(field(buf, "SigIgn", v, sizeof v) && strcmp(v + 13, "200") == 0, "status: SigIgn shows an ignored SIGUSR1");
    signal(SIGUSR1, SIG_DFL);
    tap_child("another user's descriptors are not shown (EACCES), its status is", other_user_fd,
              (void *)(intptr_t)getpid(), TAP_CHILD_EXITS, 0);
    tap_ok(write_text("/proc/sys/kernel/hostname", "conformance") == 0, "kernel/hostname takes a new name");
    struct utsname u;
    uname(&u);
    tap_ok(strcmp(u.nodename, "conformance") == 0, "and uname shows it");
}

int main(void)
{
    /* Must equal the number of results the checks report, for example 11 from
       check_status_and_stat and 4 from check_maps. The loop over refused values in check_sysctl
       adds one result for each entry, so a longer list raises this number too. */
    tap_plan(70);
    tap_timeout(40);
    check_status_and_stat();
    check_maps();
    check_fd_directory();
    check_mountinfo();
    check_sysctl();
    check_sysfs();
    check_more_process_files();
    check_system_files();
    check_long_listings();
    check_threads_and_access();
    return tap_done();
}
