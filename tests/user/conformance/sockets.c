/*
 * Local sockets between processes: the stream, datagram and sequenced-packet
 * types, names on tmpfs and in the abstract space, descriptors and
 * credentials passed in control messages, the peer's pidfd, out-of-band
 * data with SIGURG, datagram back-pressure seen by poll, and a cycle of
 * sockets in flight collected once closed.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "conf.h"

#ifndef SO_PEERPIDFD
/* Used only where the system headers lack the option; check_peer_pidfd passes the number straight
   to getsockopt. */
#define SO_PEERPIDFD 77
#endif

/* The child echoes each message it reads on fd until one ends in 'q' or the
 * stream ends (a datagram peer's close is not seen by its reader). */
static pid_t echo_child(int fd, int other)
{
    /* The child drops its copy of the parent's end. If it kept it, the parent's close would not
       end a stream, and the recv below would wait for ever. */
    pid_t pid = fork();
    if (pid == 0) {
        close(other);
        char buf[256];
        ssize_t n;
        /* n > 0 is tested first, so buf[n - 1] is never indexed with 0 or -1. The message ending
           in 'q' stops the loop before the send and is not echoed. */
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0 && buf[n - 1] != 'q')
            if (send(fd, buf, (size_t)n, 0) != n)
                _exit(1);
        /* n is 0 at end of stream and positive after a 'q', both a normal end; a failed recv
           leaves -1 and gives status 2, a short echo status 1. */
        _exit(n >= 0 ? 0 : 2);
    }
    return pid;
}

/* Reaps the child, so it can be asked once for each pid. The pid > 0 test keeps the -1 of a failed
   fork from reaching the wait, where it would mean any child. */
static int child_ok(pid_t pid)
{
    int status;
    return pid > 0 && conf_wait(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

static void check_types(void)
{
    static const struct {
        int type;
        const char *name;
    } types[] = {{SOCK_STREAM, "stream"}, {SOCK_DGRAM, "datagram"}, {SOCK_SEQPACKET, "sequenced-packet"}};
    for (unsigned i = 0; i < sizeof types / sizeof types[0]; ++i) {
        int sv[2];
        /* A type that cannot be made still reports one result, so each turn of the loop gives
           exactly one and the plan in main holds. */
        if (socketpair(AF_UNIX, types[i].type, 0, sv)) {
            tap_ok(0, "socketpair of the %s type", types[i].name);
            continue;
        }
        pid_t pid = echo_child(sv[1], sv[0]);
        close(sv[1]);
        /* Two messages: the record types keep their boundaries. */
        int ok = send(sv[0], "hello", 5, 0) == 5 && send(sv[0], "world!", 6, 0) == 6;
        char buf[64];
        if (types[i].type == SOCK_STREAM) {
            /* A byte stream: the echo may come back in any pieces. */
            ssize_t got = 0, more;
            /* 11 is 5 + 6, both messages together. The echo may come as 5 then 6 or as 11 at once;
               each piece is put after the last, and a closed or failed stream ends the loop short
               of 11. */
            while (got < 11 && (more = recv(sv[0], buf + got, sizeof buf - (size_t)got, 0)) > 0)
                got += more;
            ok = ok && got == 11 && !memcmp(buf, "helloworld!", 11);
        } else {
            /* The buffer is larger than both messages together, so records run into one would show
               as a == 11 and not as 5. */
            ssize_t a = recv(sv[0], buf, sizeof buf, 0);
            ok = ok && a == 5 && !memcmp(buf, "hello", 5);
            ssize_t b = recv(sv[0], buf, sizeof buf, 0);
            ok = ok && b == 6 && !memcmp(buf, "world!", 6);
        }
        /* Sent before the close because the datagram child has no other sign that it should stop;
           child_ok would otherwise wait on it without end. */
        ok = ok && send(sv[0], "q", 1, 0) == 1;
        close(sv[0]);
        tap_ok(ok && child_ok(pid), "a %s pair carries data to a child and back", types[i].name);
    }
}

/* Fills *a and returns the exact length to hand to bind or connect. With sun_path at offset 2, the
   14 characters of "/tmp/conf.sock" give 2 + 14 + 1 = 17. The one extra byte, the terminator or
   the leading zero, comes from the memset, so the name must leave room for it in sun_path. */
static socklen_t path_address(struct sockaddr_un *a, const char *path, int abstract)
{
    memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    size_t len = strlen(path);
    memcpy(a->sun_path + (abstract ? 1 : 0), path, len);
    /* A path with its terminating byte; an abstract name after its leading
     * zero, with no terminator. */
    return (socklen_t)(offsetof(struct sockaddr_un, sun_path) + len + 1);
}

/* A listener bound at the address; a child connects and echoes one message. */
static int named_round_trip(const struct sockaddr_un *a, socklen_t len)
{
    int l = socket(AF_UNIX, SOCK_STREAM, 0);
    /* The socket listens before the fork, so the child's connect cannot come too early: it is
       queued until the accept below takes it. */
    if (l < 0 || bind(l, (const struct sockaddr *)a, len) || listen(l, 4))
        return 0;
    pid_t pid = fork();
    if (pid == 0) {
        close(l);
        int c = socket(AF_UNIX, SOCK_STREAM, 0);
        char buf[16];
        if (c < 0 || connect(c, (const struct sockaddr *)a, len) || recv(c, buf, sizeof buf, 0) != 4 ||
            send(c, buf, 4, 0) != 4)
            _exit(1);
        _exit(0);
    }
    int s = accept(l, NULL, NULL);
    char buf[16];
    /* MSG_WAITALL holds the recv until all four bytes are in, since a stream may deliver the echo
       in pieces. */
    int ok = s >= 0 && send(s, "ping", 4, 0) == 4 && recv(s, buf, sizeof buf, MSG_WAITALL) == 4 &&
             !memcmp(buf, "ping", 4);
    struct sockaddr_un got;
    socklen_t got_len = sizeof got;
    /* got_len goes in as the size of the buffer and comes back as the length of the address. It
       must equal len, because every byte within the length is part of an abstract name. */
    ok = ok && getsockname(l, (struct sockaddr *)&got, &got_len) == 0 && got_len == len &&
         !memcmp(&got, a, len);
    if (s >= 0)
        close(s);
    close(l);
    /* child_ok stands on the left so that the child is reaped even when the parent's own checks
       have failed. */
    return child_ok(pid) && ok;
}

static void check_names(void)
{
    struct sockaddr_un a;
    socklen_t len = path_address(&a, "/tmp/conf.sock", 0);
    tap_ok(named_round_trip(&a, len), "a listener on a tmpfs name accepts a child's connection");
    struct stat st;
    /* The listener is closed by now, but its node stays until it is unlinked. The EADDRINUSE check
       below depends on that. */
    tap_ok(stat("/tmp/conf.sock", &st) == 0 && S_ISSOCK(st.st_mode), "the name is a socket node");
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    tap_syscall_fails(bind(s, (struct sockaddr *)&a, len), EADDRINUSE, "binding the same name again: EADDRINUSE");
    close(s);
    /* With the node gone the connect finds no name at all. Were it left in place with no listener
       behind it, the error would be ECONNREFUSED. */
    unlink("/tmp/conf.sock");
    s = socket(AF_UNIX, SOCK_STREAM, 0);
    tap_syscall_fails(connect(s, (struct sockaddr *)&a, len), ENOENT, "connecting to a removed name: ENOENT");
    close(s);
    /* An abstract name goes away with its socket, so nothing has to be unlinked afterwards. */
    len = path_address(&a, "orvek-conformance", 1);
    tap_ok(named_round_trip(&a, len), "an abstract name works the same, with its exact length");
}

/* Sends fds[0..n) in one SCM_RIGHTS message with one data byte. */
static int send_fds(int sock, const int *fds, int n)
{
    /* A stream socket carries control data only along with real data, hence the one byte. */
    char data = 'f';
    struct iovec iov = {&data, 1};
    /* Room for four descriptors, so n must be from 1 to 4. CMSG_SPACE counts the padding after the
       data and sizes the buffer; CMSG_LEN leaves it out and goes in the header. On a 64-bit system
       one descriptor gives 24 and 20. */
    char ctl[CMSG_SPACE(4 * sizeof(int))];
    memset(ctl, 0, sizeof ctl);
    struct msghdr m = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = ctl, .msg_controllen = CMSG_SPACE(n * sizeof(int))};
    struct cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(n * sizeof(int));
    memcpy(CMSG_DATA(c), fds, n * sizeof(int));
    return sendmsg(sock, &m, 0) == 1 ? 0 : -1;
}

/* Receives up to max descriptors: their count, or -1. */
static int recv_fds(int sock, int *fds, int max)
{
    char data;
    struct iovec iov = {&data, 1};
    char ctl[CMSG_SPACE(4 * sizeof(int))];
    struct msghdr m = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = ctl, .msg_controllen = sizeof ctl};
    /* A result of 0 is the end of the stream and counts as failure too, so a sender that closed
       early is not taken for an empty message. */
    if (recvmsg(sock, &m, 0) != 1)
        return -1;
    struct cmsghdr *c = CMSG_FIRSTHDR(&m);
    if (!c || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
        return -1;
    /* The count is worked out from the length: for two descriptors on a 64-bit system, (24 - 16) /
       4 = 2. */
    int n = (int)((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
    if (n > max)
        return -1;
    memcpy(fds, CMSG_DATA(c), n * sizeof(int));
    return n;
}

static void check_rights(void)
{
    int carrier[2], p[2], work[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, carrier) || pipe(p) || socketpair(AF_UNIX, SOCK_DGRAM, 0, work)) {
        tap_ok(0, "SCM_RIGHTS set-up");
        tap_ok(0, "SCM_RIGHTS use");
        return;
    }
    pid_t pid = fork();
    if (pid == 0) {
        /* The child gives up every inherited copy of the pipe and the datagram pair, so what it
           writes to below can only have come through the message. */
        close(carrier[0]);
        close(p[0]);
        close(p[1]);
        close(work[0]);
        close(work[1]);
        int fds[4];
        if (recv_fds(carrier[1], fds, 4) != 2)
            _exit(1);
        /* The pipe's write end and a datagram socket, used as received. */
        if (write(fds[0], "via pipe", 8) != 8 || send(fds[1], "via socket", 10, 0) != 10)
            _exit(2);
        _exit(0);
    }
    close(carrier[1]);
    /* The order is an agreement with the child, which writes to the first as a pipe and sends on
       the second as a socket. */
    int fds[2] = {p[1], work[1]};
    tap_ok(send_fds(carrier[0], fds, 2) == 0, "a pipe end and a socket sent with SCM_RIGHTS");
    /* Closing right after the send is sound even if the child has not received yet: the message in
       flight holds its own references. It also lets the read below return 0, not block, if the
       child exits without writing. */
    close(p[1]);
    close(work[1]);
    char buf[32];
    ssize_t a = read(p[0], buf, sizeof buf);
    int ok = a == 8 && !memcmp(buf, "via pipe", 8);
    ssize_t b = recv(work[0], buf, sizeof buf, 0);
    ok = ok && b == 10 && !memcmp(buf, "via socket", 10);
    tap_ok(ok && child_ok(pid), "the receiver writes into both");
    close(p[0]);
    close(work[0]);
    close(carrier[0]);
}

static int send_creds(int sock, pid_t pid, uid_t uid, gid_t gid)
{
    char data = 'c';
    struct iovec iov = {&data, 1};
    char ctl[CMSG_SPACE(sizeof(struct ucred))];
    memset(ctl, 0, sizeof ctl);
    struct msghdr m = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = ctl, .msg_controllen = sizeof ctl};
    struct cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_CREDENTIALS;
    c->cmsg_len = CMSG_LEN(sizeof(struct ucred));
    struct ucred cr = {pid, uid, gid};
    memcpy(CMSG_DATA(c), &cr, sizeof cr);
    /* Returns -errno and not just -1, so that the caller can tell the EPERM it expects from
       another failure. */
    return sendmsg(sock, &m, 0) == 1 ? 0 : -errno;
}

static int recv_creds(int sock, struct ucred *out)
{
    char data;
    struct iovec iov = {&data, 1};
    char ctl[CMSG_SPACE(sizeof(struct ucred))];
    struct msghdr m = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = ctl, .msg_controllen = sizeof ctl};
    if (recvmsg(sock, &m, 0) != 1)
        return -1;
    struct cmsghdr *c = CMSG_FIRSTHDR(&m);
    if (!c || c->cmsg_type != SCM_CREDENTIALS)
        return -1;
    /* Copied out, not read through a cast pointer, as CMSG_DATA is not guaranteed to be aligned
       for the structure. */
    memcpy(out, CMSG_DATA(c), sizeof *out);
    return 0;
}

static void check_credentials(void)
{
    int sv[2], one = 1;
    socketpair(AF_UNIX, SOCK_DGRAM, 0, sv);
    /* Set before the fork, so the receiver already asks for credentials when the child sends;
       without the option recv_creds would find no control message. */
    setsockopt(sv[1], SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
    pid_t pid = fork();
    if (pid == 0) {
        close(sv[1]);
        /* Its own identity is accepted; as an unprivileged user a forged
         * pid is refused. */
        if (send_creds(sv[0], getpid(), getuid(), getgid()))
            _exit(1);
        /* The group goes first: once setuid has given up root, the process may no longer change
           its group. */
        if (setgid(65534) || setuid(65534))
            _exit(2);
        /* The user and group claimed are the ones it now has, so the pid of 1 is the only false
           part and the only cause for EPERM. */
        _exit(send_creds(sv[0], 1, 65534, 65534) == -EPERM ? 0 : 3);
    }
    close(sv[0]);
    struct ucred cr;
    int got = recv_creds(sv[1], &cr);
    tap_ok(got == 0 && cr.pid == pid && cr.uid == 0 && cr.gid == 0, "SCM_CREDENTIALS carries the sender's pid and ids");
    tap_ok(child_ok(pid), "a forged pid after setuid: EPERM");
    close(sv[1]);
}

static void check_peer_pidfd(void)
{
    struct sockaddr_un a;
    socklen_t len = path_address(&a, "orvek-pidfd", 1);
    int l = socket(AF_UNIX, SOCK_STREAM, 0);
    if (l < 0 || bind(l, (struct sockaddr *)&a, len) || listen(l, 1)) {
        tap_ok(0, "SO_PEERPIDFD set-up");
        return;
    }
    pid_t pid = fork();
    if (pid == 0) {
        /* Connects, then holds its end open until the parent is done. */
        close(l);
        /* The read blocks until the parent writes its byte, which keeps this process alive while
           the parent looks at its pidfd. */
        int c = socket(AF_UNIX, SOCK_STREAM, 0);
        char ch;
        if (c < 0 || connect(c, (struct sockaddr *)&a, len) || read(c, &ch, 1) != 1)
            _exit(1);
        _exit(0);
    }
    int s = accept(l, NULL, NULL);
    int pidfd = -1;
    socklen_t plen = sizeof pidfd;
    /* The call opens a new descriptor in this process, which has to be closed below. Starting from
       -1 shows whether one was given. */
    int ok = s >= 0 && getsockopt(s, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &plen) == 0 && plen == sizeof pidfd &&
             pidfd >= 0;
    char path[64], text[512], want[32];
    snprintf(path, sizeof path, "/proc/self/fdinfo/%d", pidfd);
    /* For pid 42 this is "Pid:", a tab, "42" and a newline; the newline keeps it from matching
       421. */
    snprintf(want, sizeof want, "Pid:\t%d\n", pid);
    ok = ok && conf_read_file(path, text, sizeof text) > 0 && strstr(text, want);
    if (pidfd >= 0)
        close(pidfd);
    /* Releases the child, so it must come after the fdinfo has been read and before child_ok
       waits. */
    ok = ok && write(s, "x", 1) == 1;
    tap_ok(ok && child_ok(pid), "SO_PEERPIDFD of an accepted connection gives a pidfd of the connecting process");
    if (s >= 0)
        close(s);
    close(l);
}

/* Set by the handler and polled by check_oob, hence a type that a signal may write at any point
   and that is read afresh each time. */
static volatile sig_atomic_t urgent;
static void on_urg(int sig)
{
    (void)sig;
    urgent = 1;
}

static void check_oob(void)
{
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    /* The handler and the owner are both set before anything is sent. SIGURG is ignored by default
       and goes to no one without an owner, so a late set-up would lose it. */
    signal(SIGURG, on_urg);
    urgent = 0;
    fcntl(sv[1], F_SETOWN, getpid());
    int ok = send(sv[0], "ab", 2, 0) == 2 && send(sv[0], "!", 1, MSG_OOB) == 1;
    for (int i = 0; i < 100 && !urgent; ++i)
        conf_sleep_ms(10);
    tap_ok(ok && urgent, "MSG_OOB raises SIGURG at the owner");
    char c = 0, buf[8];
    ssize_t n = recv(sv[1], &c, 1, MSG_OOB);
    /* Three bytes were sent but only "ab" may come back here. MSG_DONTWAIT turns missing data into
       a failed check and not a hang. */
    ssize_t m = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT);
    tap_ok(n == 1 && c == '!' && m == 2 && !memcmp(buf, "ab", 2), "the urgent byte is read apart from the stream");
    signal(SIGURG, SIG_DFL);
    close(sv[0]);
    close(sv[1]);
}

static void check_backpressure(void)
{
    struct sockaddr_un a;
    socklen_t len = path_address(&a, "/tmp/conf.dgram", 0);
    int r = socket(AF_UNIX, SOCK_DGRAM, 0);
    /* Only the sender is non-blocking; the receiver stays blocking for the child that reads from
       it below. */
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (r < 0 || s < 0 || bind(r, (struct sockaddr *)&a, len) || connect(s, (struct sockaddr *)&a, len)) {
        tap_ok(0, "datagram back-pressure set-up");
        tap_ok(0, "datagram back-pressure released");
        return;
    }
    int sent = 0;
    while (sent < 1000 && send(s, "d", 1, 0) == 1)
        sent++;
    /* Saved at once, before poll can change it. It means something only if a send failed, which
       sent < 1000 makes sure of. */
    int err = errno;
    struct pollfd pf = {s, POLLOUT, 0};
    int ready = poll(&pf, 1, 0);
    tap_ok(sent > 0 && sent < 1000 && err == EAGAIN && ready == 0,
           "a full receiver stops the sender: EAGAIN after %d datagrams, poll not writable", sent);
    char c;
    /* The child inherits r and shares its queue with the parent, so one datagram read there makes
       room for the parent's sender. */
    pid_t pid = fork();
    if (pid == 0) {
        /* The reader drains one datagram a moment later. */
        conf_sleep_ms(50);
        _exit(recv(r, &c, 1, 0) == 1 ? 0 : 1);
    }
    pf.revents = 0;
    ready = poll(&pf, 1, 5000);
    tap_ok(ready == 1 && (pf.revents & POLLOUT) && child_ok(pid) && send(s, "d", 1, 0) == 1,
           "poll wakes when the receiver reads, and the next send goes");
    close(s);
    close(r);
    unlink("/tmp/conf.dgram");
}

/* Lines of /proc/net/unix (the header included). */
static int unix_lines(void)
{
    static char text[65536];
    if (conf_read_file("/proc/net/unix", text, sizeof text) < 0)
        return -1;
    /* The header is counted each time, so only the difference between two calls says anything
       about sockets. */
    int n = 0;
    for (char *p = text; *p; ++p)
        n += *p == '\n';
    return n;
}

static void check_collected_cycle(void)
{
    int before = unix_lines();
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    /* Each end in flight in the other's queue: once both are closed only
     * the collector can free them. */
    int ok = send_fds(sv[0], &sv[0], 1) == 0 && send_fds(sv[1], &sv[1], 1) == 0;
    /* After these closes just the two queued messages refer to the sockets, each kept alive by the
       other's queue. Both should still be listed, hence before + 2. */
    close(sv[0]);
    close(sv[1]);
    int during = unix_lines();
    /* The next close of a socket runs the collector. */
    int gone = 0;
    for (int i = 0; i < 100 && !gone; ++i) {
        /* Made and closed within the turn, so it adds nothing to the count taken after it. The
           wait of up to 100 times 10 ms allows for a collector that finishes later than the close. */
        int t = socket(AF_UNIX, SOCK_DGRAM, 0);
        close(t);
        conf_sleep_ms(10);
        gone = unix_lines() == before;
    }
    tap_ok(ok && during == before + 2 && gone, "a closed cycle in flight leaves /proc/net/unix (%d, %d, then %d lines)",
           before, during, unix_lines());
}

int main(void)
{
    /* 3 types, 5 names, 2 rights, 2 credentials, 1 pidfd, 2 out-of-band, 2 back-pressure and 1
       cycle make 18. A check added or removed must change this number. */
    tap_plan(18);
    tap_timeout(40);
    check_types();
    check_names();
    check_rights();
    check_credentials();
    check_peer_pidfd();
    check_oob();
    check_backpressure();
    check_collected_cycle();
    return tap_done();
}
