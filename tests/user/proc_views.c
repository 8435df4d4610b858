/*
 * Run as /init: mounts "proc" at /proc and checks the files a process reads
 * about the system and itself. /proc/version starts with the system's
 * banner; after a tmpfs mount, /proc/mounts lists it; /proc/self/maps has
 * a "[stack]" line whose range holds a local variable and a "[vdso]" line;
 * /proc/version spliced into a pipe comes out as it reads; /proc/loadavg
 * read in a new pid namespace names that namespace's last pid (1); a
 * child's status names the thread that traces it, not its process;
 * /proc/self/cmdline is the program's name; /proc/meminfo starts with
 * MemTotal; /proc/irq is an empty directory; and the link count of /proc,
 * which counts the processes, comes back down once forked children are
 * reaped. Ends with 42 when every check held, else with 100 plus the number
 * of the step that failed.
 */
#define _GNU_SOURCE
#include <ctype.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

static char buf[16384];

/* The whole file at path, NUL-terminated, in buf: its length or -1. */
static long slurp(const char* path)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    long total = 0;
    for (;;) {
        ssize_t n = read(fd, buf + total, sizeof(buf) - 1 - (size_t)total);
        if (n < 0) {
            close(fd);
            return -1;
        }
        if (n == 0)
            break;
        total += n;
    }
    close(fd);
    buf[total] = 0;
    return total;
}

/* Whether a "[stack]" line's range holds addr. */
static int stack_holds(unsigned long addr)
{
    for (char* line = buf; line && *line; line = strchr(line, '\n') ? strchr(line, '\n') + 1 : 0) {
        char* end = strchr(line, '\n');
        if (!end)
            return 0;
        *end = 0;
        unsigned long lo, hi;
        int found = strstr(line, "[stack]") && sscanf(line, "%lx-%lx", &lo, &hi) == 2 && lo <= addr && addr < hi;
        *end = '\n';
        if (found)
            return 1;
    }
    return 0;
}

/* The entries of directory path other than "." and "..", or -1; with
 * numeric set, only those named by a number (the processes of /proc). */
static long count_entries(const char* path, int numeric)
{
    DIR* d = opendir(path);
    if (!d)
        return -1;
    long n = 0;
    for (struct dirent* e; (e = readdir(d));) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
            continue;
        if (!numeric || isdigit((unsigned char)e->d_name[0]))
            n++;
    }
    closedir(d);
    return n;
}

/* The link count of /proc less its process directories: the processes are
 * counted into the link count, so this stays put as processes come and go. */
static long proc_links_beside_processes(void)
{
    struct stat st;
    long procs = count_entries("/proc", 1);
    if (stat("/proc", &st) != 0 || procs < 0)
        return -1;
    return (long)st.st_nlink - procs;
}

/* Whether /proc/version spliced into a pipe yields the len bytes of text. */
static int version_splices(const char* text, long len)
{
    static char piped[sizeof(buf)];
    int ends[2];
    if (pipe(ends) != 0)
        return 0;
    int fd = open("/proc/version", O_RDONLY);
    long got = -1;
    if (fd >= 0 && splice(fd, 0, ends[1], 0, sizeof(piped), 0) == len)
        got = read(ends[0], piped, sizeof(piped));
    if (fd >= 0)
        close(fd);
    close(ends[0]);
    close(ends[1]);
    return got == len && memcmp(piped, text, (size_t)len) == 0;
}

/* The last field of /proc/loadavg read by the first process of a new pid
 * namespace, through the mount of the namespace above: 0 when it is 1, the
 * one number handed out there, else 1. Run in a process of its own, which
 * the namespace change leaves unable to fork a second time. */
static int loadavg_in_new_namespace(void)
{
    if (unshare(CLONE_NEWPID) != 0)
        return 1;
    pid_t child = fork();
    if (child == 0) {
        long n = slurp("/proc/loadavg");
        char* last = n > 0 ? strrchr(buf, ' ') : 0;
        _exit(last && atoi(last + 1) == 1 ? 0 : 1);
    }
    int status;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

/* A thread that seizes the child and reads the TracerPid line of its
 * status: 1 when it names the thread itself. */
static pid_t traced;
static void* seize_and_check(void* result)
{
    char path[32];
    *(int*)result = 0;
    if (ptrace(PTRACE_SEIZE, traced, 0, 0) != 0)
        return 0;
    snprintf(path, sizeof(path), "/proc/%d/status", (int)traced);
    char* line = slurp(path) > 0 ? strstr(buf, "\nTracerPid:\t") : 0;
    *(int*)result = line && atoi(line + 12) == (int)syscall(SYS_gettid);
    return 0;
}

static int tracer_is_the_thread(void)
{
    traced = fork();
    if (traced == 0) {
        for (;;)
            pause();
    }
    if (traced < 0)
        return 0;
    pthread_t t;
    int ok = 0;
    if (pthread_create(&t, 0, seize_and_check, &ok) == 0)
        pthread_join(t, 0);
    kill(traced, SIGKILL);
    int status;
    return waitpid(traced, &status, __WALL) == traced && ok;
}

int main(int argc, char** argv)
{
    (void)argc;
    volatile int local = 0;
    if (mount("proc", "/proc", "proc", 0, 0) != 0)
        _exit(101);
    long n = slurp("/proc/version");
    if (n < 20 || strncmp(buf, "Orvek version ", 14) != 0 || buf[n - 1] != '\n' || strchr(buf, '\n') != buf + n - 1)
        _exit(102);
    if (!version_splices(buf, n))
        _exit(113);
    mkdir("/scratch", 0755);
    if (mount("scratch", "/scratch", "tmpfs", 0, 0) != 0)
        _exit(103);
    if (slurp("/proc/mounts") < 0 || !strstr(buf, "proc /proc proc rw") || !strstr(buf, "\nscratch /scratch tmpfs rw"))
        _exit(104);
    if (slurp("/proc/self/maps") < 0 || !strstr(buf, "[vdso]\n"))
        _exit(105);
    if (!stack_holds((unsigned long)&local))
        _exit(106);
    n = slurp("/proc/self/cmdline");
    if (n != (long)strlen(argv[0]) + 1 || strcmp(buf, argv[0]) != 0)
        _exit(107);
    if (slurp("/proc/meminfo") < 0 || strncmp(buf, "MemTotal:", 9) != 0)
        _exit(108);
    struct stat st;
    if (stat("/proc/irq", &st) != 0 || !S_ISDIR(st.st_mode) || count_entries("/proc/irq", 0) != 0)
        _exit(109);
    long links = proc_links_beside_processes();
    if (links < 0)
        _exit(110);
    for (int i = 0; i < 5; i++) {
        pid_t child = fork();
        if (child == 0)
            _exit(0);
        int status;
        if (child < 0 || waitpid(child, &status, 0) != child)
            _exit(111);
    }
    if (proc_links_beside_processes() != links)
        _exit(112);
    pid_t helper = fork();
    if (helper == 0)
        _exit(loadavg_in_new_namespace());
    int status;
    if (helper < 0 || waitpid(helper, &status, 0) != helper || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        _exit(114);
    if (!tracer_is_the_thread())
        _exit(115);
    _exit(42);
}
