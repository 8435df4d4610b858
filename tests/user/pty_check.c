/*
 * Run as /init: pseudo-terminals, signal files and file locks as programs
 * use them. It mounts devpts on /dev/pts, opens a pair with posix_openpt,
 * grantpt, unlockpt and ptsname, and runs a child on the slave as its
 * controlling terminal: a line typed with an erase arrives edited, and the
 * interrupt character kills the child. A signal file reads a blocked
 * SIGUSR1, sent by the program itself and by a child. Two processes then
 * contend for a flock lock and for a record lock. Reports in TAP.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "tap.h"

static void pause_ms(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, 0);
}

/* Reads from fd into buf (NUL-terminated) until want appears or 5 s pass. */
static int read_until(int fd, char *buf, size_t size, const char *want)
{
    size_t used = 0;
    buf[0] = 0;
    for (int waited = 0; waited < 50 && !strstr(buf, want); waited++) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        ssize_t n = read(fd, buf + used, size - 1 - used);
        if (n <= 0)
            break;
        used += (size_t)n;
        buf[used] = 0;
    }
    return strstr(buf, want) != 0;
}

/* The child on the slave: a session of its own with the slave as its
 * controlling terminal; echoes one line back, then waits for input. */
static _Noreturn void slave_child(const char *name)
{
    setsid();
    int s = open(name, O_RDWR);
    if (s < 0)
        _exit(10);
    char line[64];
    ssize_t n = read(s, line, sizeof line - 1);
    if (n <= 0)
        _exit(11);
    line[n] = 0;
    char out[96];
    int len = snprintf(out, sizeof out, "line: %s", line);
    if (write(s, out, (size_t)len) != len)
        _exit(12);
    /* The interrupt character ends this read by killing the child. */
    n = read(s, line, sizeof line);
    _exit(13);
}

static void check_pty(void)
{
    mkdir("/dev", 0755);
    mkdir("/dev/pts", 0755);
    int mounted = mount("devpts", "/dev/pts", "devpts", 0, "ptmxmode=0666,mode=0620");
    tap_syscall_ok(mounted, "mount devpts on /dev/pts");
    struct stat st;
    if (stat("/dev/ptmx", &st) != 0)
        mknod("/dev/ptmx", S_IFCHR | 0666, makedev(5, 2));

    int m = posix_openpt(O_RDWR | O_NOCTTY);
    if (!tap_syscall_ok(m, "posix_openpt")) {
        for (int i = 0; i < 5; i++)
            tap_skip("no master", "pty check %d", i);
        return;
    }
    int granted = grantpt(m), unlocked = unlockpt(m);
    const char *name = ptsname(m);
    unsigned n = ~0u;
    ioctl(m, TIOCGPTN, &n);
    char want[32];
    snprintf(want, sizeof want, "/dev/pts/%u", n);
    int named = name && !strcmp(name, want) && stat(name, &st) == 0 && S_ISCHR(st.st_mode) &&
                major(st.st_rdev) == 136 && minor(st.st_rdev) == n;
    if (!tap_ok(granted == 0 && unlocked == 0 && named, "grantpt, unlockpt and ptsname give a slave node"))
        tap_diag("grantpt %d, unlockpt %d, ptsname %s, index %u", granted, unlocked, name ? name : "(null)", n);

    pid_t child = fork();
    if (child == 0)
        slave_child(want);
    tap_ok(child > 0, "fork a child for the slave");

    char buf[512];
    ssize_t w = write(m, "hex\x7fllo\r", 8);
    int edited = w == 8 && read_until(m, buf, sizeof buf, "line: hello\r\n");
    if (!tap_ok(edited, "a line typed with an erase reaches the child edited"))
        tap_diag("the master read \"%s\"", buf);

    w = write(m, "\x03", 1);
    int status = 0;
    pid_t waited = child > 0 ? waitpid(child, &status, 0) : -1;
    if (!tap_ok(w == 1 && waited == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGINT,
                "the interrupt character kills the child with SIGINT"))
        tap_diag("write %ld, wait %d, status %#x", (long)w, (int)waited, (unsigned)status);

    /* The master's reads fail once the slave is closed everywhere. */
    char c;
    struct pollfd p = {m, POLLIN, 0};
    poll(&p, 1, 1000);
    while (read(m, buf, sizeof buf) > 0)
        ;
    ssize_t r = read(m, &c, 1);
    if (!tap_ok(r == -1 && errno == EIO, "the master reads EIO after the slave's last close"))
        tap_diag("read %ld, errno %d", (long)r, errno);
    close(m);
}

static void check_signalfd(void)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigprocmask(SIG_BLOCK, &set, 0);
    int fd = signalfd(-1, &set, SFD_NONBLOCK);
    if (!tap_syscall_ok(fd, "signalfd for SIGUSR1"))
        return;
    struct signalfd_siginfo si;
    tap_syscall_fails(read(fd, &si, sizeof si), EAGAIN, "nothing pending reads EAGAIN");

    kill(getpid(), SIGUSR1);
    ssize_t n = read(fd, &si, sizeof si);
    if (!tap_ok(n == (ssize_t)sizeof si && si.ssi_signo == SIGUSR1 && si.ssi_pid == (unsigned)getpid() &&
                    si.ssi_code == SI_USER,
                "a blocked SIGUSR1 sent to itself is read as a record"))
        tap_diag("read %ld, signo %u, pid %u, code %d", (long)n, si.ssi_signo, si.ssi_pid, si.ssi_code);

    /* A blocking read waits for a child's signal. */
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    pid_t child = fork();
    if (child == 0) {
        pause_ms(100);
        kill(getppid(), SIGUSR1);
        _exit(0);
    }
    n = read(fd, &si, sizeof si);
    int status = 0;
    waitpid(child, &status, 0);
    if (!tap_ok(n == (ssize_t)sizeof si && si.ssi_signo == SIGUSR1 && si.ssi_pid == (unsigned)child,
                "a blocking read takes the SIGUSR1 a child sends"))
        tap_diag("read %ld, signo %u, pid %u, child %d", (long)n, si.ssi_signo, si.ssi_pid, (int)child);

    /* An inherited signal file reads the child's own signals. */
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    child = fork();
    if (child == 0) {
        kill(getpid(), SIGUSR1);
        struct signalfd_siginfo mine;
        _exit(read(fd, &mine, sizeof mine) == (ssize_t)sizeof mine && mine.ssi_pid == (unsigned)getpid() ? 0 : 1);
    }
    waitpid(child, &status, 0);
    ssize_t left = read(fd, &si, sizeof si);
    if (!tap_ok(WIFEXITED(status) && WEXITSTATUS(status) == 0 && left == -1 && errno == EAGAIN,
                "a child reads its own signal through the inherited file, not the parent's"))
        tap_diag("child status %#x, parent read %ld", (unsigned)status, (long)left);
    close(fd);
    sigprocmask(SIG_UNBLOCK, &set, 0);
}

/* The child's side of the lock checks: exit 0 when all held. */
static int flock_child(void *arg)
{
    const int *pipes = arg;
    int fd = open("/lockfile", O_RDWR);
    if (fd < 0)
        return 1;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK)
        return 2;
    if (write(pipes[1], "a", 1) != 1)
        return 3;
    if (flock(fd, LOCK_EX) != 0)  /* waits for the parent to unlock */
        return 4;
    if (write(pipes[1], "b", 1) != 1)
        return 5;
    return 0;
}

static int posix_child(void *arg)
{
    const int *pipes = arg;
    int fd = open("/lockfile", O_RDWR);
    if (fd < 0)
        return 1;
    struct flock fl = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 0, .l_len = 10};
    if (fcntl(fd, F_SETLK, &fl) == 0 || (errno != EAGAIN && errno != EACCES))
        return 2;
    struct flock q = fl;
    if (fcntl(fd, F_GETLK, &q) != 0 || q.l_type != F_WRLCK || q.l_pid != getppid())
        return 3;
    struct flock other = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 10, .l_len = 10};
    if (fcntl(fd, F_SETLK, &other) != 0)
        return 4;
    if (write(pipes[1], "a", 1) != 1)
        return 5;
    if (fcntl(fd, F_SETLKW, &fl) != 0)  /* waits for the parent to unlock */
        return 6;
    if (write(pipes[1], "b", 1) != 1)
        return 7;
    return 0;
}

/* The parent holds the lock, sees the child blocked behind it, unlocks and
 * sees the child take it. */
static void contend(const char *name, int fd, int (*child_fn)(void *), void (*unlock)(int))
{
    int pipes[2];
    if (pipe(pipes)) {
        tap_ok(0, "%s: pipe", name);
        return;
    }
    pid_t child = fork();
    if (child == 0)
        _exit(child_fn(pipes));
    char c = 0;
    int first = read(pipes[0], &c, 1) == 1 && c == 'a';
    pause_ms(200);
    struct pollfd p = {pipes[0], POLLIN, 0};
    int blocked = poll(&p, 1, 0) == 0;
    unlock(fd);
    int second = read(pipes[0], &c, 1) == 1 && c == 'b';
    int status = 0;
    waitpid(child, &status, 0);
    if (!tap_ok(first && blocked && second && WIFEXITED(status) && WEXITSTATUS(status) == 0,
                "%s: the second process waits for the first", name))
        tap_diag("first %d, blocked %d, second %d, status %#x", first, blocked, second, (unsigned)status);
    close(pipes[0]);
    close(pipes[1]);
}

static void flock_unlock(int fd) { flock(fd, LOCK_UN); }
static void posix_unlock(int fd)
{
    struct flock fl = {.l_type = F_UNLCK, .l_whence = SEEK_SET, .l_start = 0, .l_len = 0};
    fcntl(fd, F_SETLK, &fl);
}

static void check_locks(void)
{
    int fd = open("/lockfile", O_RDWR | O_CREAT, 0644);
    if (!tap_syscall_ok(fd, "create /lockfile"))
        return;
    if (ftruncate(fd, 64) != 0)
        tap_diag("ftruncate: errno %d", errno);
    TAP_SYSCALL_OK(flock(fd, LOCK_EX));
    contend("flock", fd, flock_child, flock_unlock);
    struct flock fl = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 0, .l_len = 10};
    TAP_SYSCALL_OK(fcntl(fd, F_SETLK, &fl));
    contend("fcntl record lock", fd, posix_child, posix_unlock);
    close(fd);
}

int main(void)
{
    tap_plan(17);
    tap_timeout(60);
    check_pty();
    check_signalfd();
    check_locks();
    return tap_done();
}
