/*
 * Network group "unix", run as /init: AF_UNIX ancillary data. A pipe's
 * descriptor passed with SCM_RIGHTS reads what is written to the pipe; a
 * bad descriptor in SCM_RIGHTS is refused with EBADF; SO_PASSCRED brings
 * the sender's credentials with every message, and an explicit
 * SCM_CREDENTIALS is checked: the sender's own are taken, a child without
 * privilege that claims another user is refused with EPERM. Reported in
 * TAP.
 */
#include <sys/uio.h>
#include <sys/wait.h>

#include "netcheck.h"

static int send_fds(int fd, const int *fds, int count)
{
    char byte = 'r';
    struct iovec iov = {&byte, 1};
    union {
        struct cmsghdr h;
        char space[CMSG_SPACE(4 * sizeof(int))];
    } ctl;
    memset(&ctl, 0, sizeof ctl);
    struct msghdr m = {0};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = &ctl;
    m.msg_controllen = CMSG_SPACE(count * sizeof(int));
    struct cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(count * sizeof(int));
    memcpy(CMSG_DATA(c), fds, count * sizeof(int));
    return sendmsg(fd, &m, 0) == 1 ? 0 : -errno;
}

static int send_creds(int fd, const struct ucred *cred)
{
    char byte = 'c';
    struct iovec iov = {&byte, 1};
    union {
        struct cmsghdr h;
        char space[CMSG_SPACE(sizeof(struct ucred))];
    } ctl;
    memset(&ctl, 0, sizeof ctl);
    struct msghdr m = {0};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    if (cred) {
        m.msg_control = &ctl;
        m.msg_controllen = sizeof ctl;
        struct cmsghdr *c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_CREDENTIALS;
        c->cmsg_len = CMSG_LEN(sizeof *cred);
        memcpy(CMSG_DATA(c), cred, sizeof *cred);
    }
    return sendmsg(fd, &m, 0) == 1 ? 0 : -errno;
}

/* Receives one byte with its ancillary data: the first descriptor passed
   in *fd_out (or -1), the credentials in *cred (pid 0 when none). */
static int receive(int fd, int *fd_out, struct ucred *cred)
{
    char byte;
    struct iovec iov = {&byte, 1};
    union {
        struct cmsghdr h;
        char space[256];
    } ctl;
    struct msghdr m = {0};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = &ctl;
    m.msg_controllen = sizeof ctl;
    *fd_out = -1;
    memset(cred, 0, sizeof *cred);
    if (recvmsg(fd, &m, MSG_CMSG_CLOEXEC) != 1)
        return -errno;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
            memcpy(fd_out, CMSG_DATA(c), sizeof(int));
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS)
            memcpy(cred, CMSG_DATA(c), sizeof *cred);
    }
    return 0;
}

/* The child's side: drops to uid 65534 and claims uid 0. */
static int claim_root(void *arg)
{
    int fd = *(int *)arg;
    if (setgid(65534) != 0 || setuid(65534) != 0)
        return 1;
    struct ucred forged = {getpid(), 0, 65534};
    if (send_creds(fd, &forged) != -EPERM)
        return 2;
    struct ucred own = {getpid(), 65534, 65534};
    return send_creds(fd, &own) == 0 ? 0 : 3;
}

int main(void)
{
    tap_plan(8);
    tap_timeout(60);
    net_mount_views();
    tap_diag("group unix");

    int sv[2], p[2];
    tap_ok(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) == 0 && pipe(p) == 0, "a datagram socket pair and a pipe");
    int got, err = send_fds(sv[0], &p[0], 1);
    struct ucred cred;
    int rerr = receive(sv[1], &got, &cred);
    char text[8] = {0};
    tap_ok(err == 0 && rerr == 0 && got >= 0 && got != p[0], "SCM_RIGHTS passes the pipe's read end as a new descriptor");
    tap_ok(write(p[1], "piped", 5) == 5 && read(got, text, sizeof text) == 5 && !strcmp(text, "piped") &&
               (fcntl(got, F_GETFD) & FD_CLOEXEC),
           "which reads what the pipe carries, close-on-exec by MSG_CMSG_CLOEXEC");
    close(got);
    int bad = 999;
    err = send_fds(sv[0], &bad, 1);
    tap_ok(err == -EBADF, "a closed descriptor in SCM_RIGHTS: EBADF (%d)", err);

    int one = 1;
    setsockopt(sv[1], SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
    err = send_creds(sv[0], NULL);
    rerr = receive(sv[1], &got, &cred);
    tap_ok(err == 0 && rerr == 0 && cred.pid == getpid() && cred.uid == 0 && cred.gid == 0,
           "SO_PASSCRED: the sender's credentials come with a plain message (pid %d uid %u)", cred.pid, cred.uid);
    struct ucred own = {getpid(), 0, 0};
    err = send_creds(sv[0], &own);
    rerr = receive(sv[1], &got, &cred);
    tap_ok(err == 0 && rerr == 0 && cred.pid == getpid() && cred.uid == 0, "SCM_CREDENTIALS with the sender's own");

    tap_child("uid 65534 claiming uid 0: EPERM; its own credentials pass", claim_root, &sv[0], TAP_CHILD_EXITS, 0);
    rerr = receive(sv[1], &got, &cred);
    tap_ok(rerr == 0 && cred.uid == 65534 && cred.gid == 65534, "the receiver sees uid 65534 (%u)", cred.uid);
    return tap_done();
}
