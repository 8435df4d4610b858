/*
 * Run as /init: talks to the generic-netlink controller with its own
 * message builder and reports in TAP the families "nlctrl" and "handshake"
 * with their groups, the unknown-name error, the family dump, a decoded
 * policy dump, extended and capped acknowledgements, user sockets of
 * protocol 2 between two processes, a uevent listener on protocol 15
 * that tells the kernel's events from ones a process forged by the
 * sender's credentials, and the socket-diagnostics protocol refusing
 * family requests for which no handler exists.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "orvek/netlink_abi.h"
#include "tap.h"

static unsigned char msg[4096] __attribute__((aligned(4)));
static unsigned char rbuf[65536] __attribute__((aligned(4)));
static size_t msg_len;
static unsigned seq = 100;

static void put_hdr(uint16_t type, uint16_t flags, uint8_t cmd)
{
    struct nlmsghdr h = {0, type, flags, ++seq, 0};
    struct genlmsghdr g = {cmd, 1, 0};
    memcpy(msg, &h, sizeof h);
    memcpy(msg + 16, &g, sizeof g);
    msg_len = 20;
}

static void put_attr(uint16_t type, const void *data, uint16_t len)
{
    struct nl_attr_hdr a = {(uint16_t)(4 + len), type};
    memcpy(msg + msg_len, &a, 4);
    memcpy(msg + msg_len + 4, data, len);
    msg_len += (4u + len + 3u) & ~3u;
    ((struct nlmsghdr *)msg)->nlmsg_len = (uint32_t)msg_len;
}

static int send_msg(int fd)
{
    struct netlink_sockaddr to = {AF_NETLINK, 0, 0, 0};
    ((struct nlmsghdr *)msg)->nlmsg_len = (uint32_t)msg_len;
    return (int)sendto(fd, msg, msg_len, 0, (struct sockaddr *)&to, sizeof to);
}

/* The attribute of the given type in [p, p + n), or null. */
static const struct nl_attr_hdr *find(const unsigned char *p, size_t n, uint16_t type)
{
    size_t at = 0;
    while (at + 4 <= n) {
        const struct nl_attr_hdr *a = (const struct nl_attr_hdr *)(p + at);
        if (a->nla_len < 4 || at + a->nla_len > n)
            return 0;
        if ((a->nla_type & 0x3fff) == type)
            return a;
        at += (a->nla_len + 3u) & ~3u;
    }
    return 0;
}
#define DATA(a) ((const unsigned char *)(a) + 4)
#define LEN(a) ((size_t)(a)->nla_len - 4)

/* A 16- or 32-bit attribute's value, in the machine's byte order. */
static uint32_t u32_of(const struct nl_attr_hdr *a)
{
    if (LEN(a) == 2) {
        uint16_t v16;
        memcpy(&v16, DATA(a), 2);
        return v16;
    }
    uint32_t v = 0;
    memcpy(&v, DATA(a), LEN(a) < 4 ? LEN(a) : 4);
    return v;
}

/* One answer: its length, or -1. */
static int recv_msg(int fd)
{
    return (int)recv(fd, rbuf, sizeof rbuf, 0);
}

static int get_family(int fd, const char *name)
{
    put_hdr(GENL_ID_CTRL, NLM_F_REQUEST, CTRL_CMD_GETFAMILY);
    put_attr(CTRL_ATTR_FAMILY_NAME, name, (uint16_t)(strlen(name) + 1));
    if (send_msg(fd) < 0)
        return -1;
    return recv_msg(fd);
}

/* The group id named name in a family message's group list, or 0. */
static uint32_t group_id(const unsigned char *attrs, size_t n, const char *name)
{
    const struct nl_attr_hdr *grps = find(attrs, n, CTRL_ATTR_MCAST_GROUPS);
    if (!grps)
        return 0;
    for (uint16_t i = 1; i < 8; i++) {
        const struct nl_attr_hdr *g = find(DATA(grps), LEN(grps), i);
        if (!g)
            break;
        const struct nl_attr_hdr *gn = find(DATA(g), LEN(g), CTRL_ATTR_MCAST_GRP_NAME);
        const struct nl_attr_hdr *gi = find(DATA(g), LEN(g), CTRL_ATTR_MCAST_GRP_ID);
        if (gn && gi && !strcmp((const char *)DATA(gn), name))
            return u32_of(gi);
    }
    return 0;
}

static int user_child(void *arg)
{
    (void)arg;
    int fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_USERSOCK);
    struct netlink_sockaddr to = {AF_NETLINK, 0, 7001, 0};
    return sendto(fd, "ping", 4, 0, (struct sockaddr *)&to, sizeof to) == 4 ? 0 : 1;
}

/* One message of a uevent listener: its text, the sender's port and, when
 * they came, the sender's credentials. */
struct uevent_msg {
    char text[128];
    uint32_t port;
    int has_creds;
    struct ucred creds;
};

static int recv_uevent(int fd, struct uevent_msg *m)
{
    struct netlink_sockaddr from = {0};
    struct iovec iov = {rbuf, sizeof rbuf - 1};
    unsigned char ctl[CMSG_SPACE(sizeof(struct ucred))] __attribute__((aligned(4)));
    struct msghdr h = {&from, sizeof from, &iov, 1, ctl, sizeof ctl, 0};
    int n = (int)recvmsg(fd, &h, MSG_DONTWAIT);
    if (n <= 0)
        return n;
    rbuf[n] = 0;
    snprintf(m->text, sizeof m->text, "%.*s", (int)sizeof m->text - 1, (char *)rbuf);
    m->port = from.nl_pid;
    m->has_creds = 0;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len == CMSG_LEN(sizeof(struct ucred))) {
            memcpy(&m->creds, CMSG_DATA(c), sizeof m->creds);
            m->has_creds = 1;
        }
    return n;
}

/* The forger: an event sent to group 1 itself, and one handed to the
 * kernel's uevent socket to be broadcast; 0 when both were sent. */
static int forge_uevents(void)
{
    static const char fake[] = "add@/devices/forged\0ACTION=add\0DEVPATH=/devices/forged";
    int f = socket(AF_NETLINK, SOCK_RAW, NETLINK_KOBJECT_UEVENT);
    struct netlink_sockaddr grp = {AF_NETLINK, 0, 0, 1};
    if (sendto(f, fake, sizeof fake, 0, (struct sockaddr *)&grp, sizeof grp) != (ssize_t)sizeof fake)
        return 1;
    static unsigned char m[16 + sizeof fake] __attribute__((aligned(4)));
    struct nlmsghdr h = {sizeof m, 20, NLM_F_REQUEST, 1, 0};
    memcpy(m, &h, sizeof h);
    memcpy(m + 16, fake, sizeof fake);
    struct netlink_sockaddr kernel = {AF_NETLINK, 0, 0, 0};
    if (sendto(f, m, sizeof m, 0, (struct sockaddr *)&kernel, sizeof kernel) != (ssize_t)sizeof m)
        return 2;
    return 0;
}

int main(void)
{
    tap_plan(18);
    tap_timeout(60);
    mount("sysfs", "/sys", "sysfs", 0, 0);
    int fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC);
    tap_ok(fd >= 0, "a generic netlink socket");

    int n = get_family(fd, "nlctrl");
    const unsigned char *attrs = rbuf + 20;
    size_t alen = n > 20 ? (size_t)n - 20 : 0;
    const struct nl_attr_hdr *id = find(attrs, alen, CTRL_ATTR_FAMILY_ID);
    const struct nl_attr_hdr *ver = find(attrs, alen, CTRL_ATTR_VERSION);
    tap_ok(n > 20 && id && (u32_of(id) & 0xffff) == 16 && ver && u32_of(ver) == 2 &&
               group_id(attrs, alen, "notify") == 16,
           "nlctrl is family 16, version 2, group \"notify\" 16");

    n = get_family(fd, "handshake");
    alen = n > 20 ? (size_t)n - 20 : 0;
    tap_ok(n > 20 && group_id(attrs, alen, "none") && group_id(attrs, alen, "tlshd"),
           "handshake has the groups \"none\" and \"tlshd\"");
    uint16_t hs_id = 0;
    id = find(attrs, alen, CTRL_ATTR_FAMILY_ID);
    if (id)
        hs_id = (uint16_t)u32_of(id);

    n = get_family(fd, "no-such-family");
    struct nlmsgerr *e = (struct nlmsgerr *)(rbuf + 16);
    tap_ok(n >= 36 && ((struct nlmsghdr *)rbuf)->nlmsg_type == NLMSG_ERROR && e->error == -ENOENT,
           "an unknown family name is ENOENT");

    /* The family dump: several families, then the done message. */
    put_hdr(GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_DUMP, CTRL_CMD_GETFAMILY);
    send_msg(fd);
    int families = 0, done = 0;
    while (!done && (n = recv_msg(fd)) > 0) {
        for (int at = 0; at + 16 <= n;) {
            struct nlmsghdr *h = (struct nlmsghdr *)(rbuf + at);
            if (h->nlmsg_len < 16)
                break;
            if (h->nlmsg_type == NLMSG_DONE)
                done = 1;
            else if (h->nlmsg_type == GENL_ID_CTRL && (h->nlmsg_flags & NLM_F_MULTI))
                families++;
            at += (int)((h->nlmsg_len + 3) & ~3u);
        }
    }
    tap_ok(done && families >= 2, "the family dump lists %d families and ends", families);

    /* The policy of get-policy: attribute 2 is a zero-terminated string of at most 15. */
    put_hdr(GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_DUMP, CTRL_CMD_GETPOLICY);
    uint16_t ctrl = GENL_ID_CTRL;
    uint32_t op = CTRL_CMD_GETPOLICY;
    put_attr(CTRL_ATTR_FAMILY_ID, &ctrl, 2);
    put_attr(CTRL_ATTR_OP, &op, 4);
    send_msg(fd);
    int found = 0;
    done = 0;
    while (!done && (n = recv_msg(fd)) > 0) {
        for (int at = 0; at + 16 <= n;) {
            struct nlmsghdr *h = (struct nlmsghdr *)(rbuf + at);
            if (h->nlmsg_len < 16)
                break;
            if (h->nlmsg_type == NLMSG_DONE) {
                done = 1;
            } else if (h->nlmsg_type == GENL_ID_CTRL) {
                const unsigned char *a = rbuf + at + 20;
                size_t l = h->nlmsg_len - 20;
                const struct nl_attr_hdr *pol = find(a, l, CTRL_ATTR_POLICY);
                const struct nl_attr_hdr *outer = pol ? (const struct nl_attr_hdr *)DATA(pol) : 0;
                const struct nl_attr_hdr *entry = outer ? find(DATA(outer), LEN(outer), 2) : 0;
                if (entry) {
                    const struct nl_attr_hdr *t = find(DATA(entry), LEN(entry), NL_POLICY_TYPE_ATTR_TYPE);
                    const struct nl_attr_hdr *mx = find(DATA(entry), LEN(entry), NL_POLICY_TYPE_ATTR_MAX_LENGTH);
                    found = t && u32_of(t) == 12 && mx && u32_of(mx) == 15;
                }
            }
            at += (int)((h->nlmsg_len + 3) & ~3u);
        }
    }
    tap_ok(done && found, "the policy dump shows attribute 2 as type 12 with maximum 15");

    /* Extended acknowledgements. */
    int one = 1;
    tap_ok(setsockopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof one) == 0, "NETLINK_EXT_ACK on");
    put_hdr(GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_DUMP, CTRL_CMD_GETPOLICY);
    op = 99;
    put_attr(CTRL_ATTR_FAMILY_ID, &ctrl, 2);
    put_attr(CTRL_ATTR_OP, &op, 4);
    send_msg(fd);
    n = recv_msg(fd);
    size_t body = 16 + 4 + msg_len;
    const struct nl_attr_hdr *offs = n > (int)body ? find(rbuf + body, (size_t)n - body, NLMSGERR_ATTR_OFFS) : 0;
    tap_ok(e->error == -ENOENT && offs && u32_of(offs) == 28, "command 99 points at attribute 10");

    put_hdr(hs_id, NLM_F_REQUEST | NLM_F_ACK, 2);
    send_msg(fd);
    n = recv_msg(fd);
    body = 16 + 4 + msg_len;
    const struct nl_attr_hdr *miss = n > (int)body ? find(rbuf + body, (size_t)n - body, NLMSGERR_ATTR_MISS_TYPE) : 0;
    tap_ok(e->error == -EINVAL && miss && u32_of(miss) == 2, "accept without a class names attribute 2 as missing");

    /* Capped acknowledgements. */
    setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
    get_family(fd, "no-such-family");
    tap_ok(((struct nlmsghdr *)rbuf)->nlmsg_flags & NLM_F_CAPPED, "NETLINK_CAP_ACK caps the error message");

    /* Protocol 2 between two processes. */
    int u = socket(AF_NETLINK, SOCK_RAW, NETLINK_USERSOCK);
    struct netlink_sockaddr me = {AF_NETLINK, 0, 7001, 0};
    bind(u, (struct sockaddr *)&me, sizeof me);
    tap_child("a child sends on protocol 2", user_child, 0, TAP_CHILD_EXITS, 0);
    n = (int)recv(u, rbuf, sizeof rbuf, 0);
    tap_ok(n == 4 && !memcmp(rbuf, "ping", 4), "the message arrives at port 7001");

    /* A uevent listener that trusts only the kernel: a message counts when
     * its sender's credentials (SO_PASSCRED) are process 0 and user 0 and it
     * comes from port 0. A child forges events on the same group, straight
     * to the group and through the uevent socket, which broadcasts them
     * again from port 0; then a write to a uevent file makes the kernel
     * send one. */
    int ue = socket(AF_NETLINK, SOCK_RAW, NETLINK_KOBJECT_UEVENT);
    struct netlink_sockaddr grp = {AF_NETLINK, 0, 0, 1};
    bind(ue, (struct sockaddr *)&grp, sizeof grp);
    setsockopt(ue, SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
    pid_t forger = fork();
    if (forger == 0)
        _exit(forge_uevents());
    int status = -1;
    waitpid(forger, &status, 0);
    tap_ok(WIFEXITED(status) && WEXITSTATUS(status) == 0, "a child forges two uevents on group 1");
    static const char *files[] = {"/sys/devices/system/cpu/cpu0/uevent", "/sys/class/tty/ttyS0/uevent",
                                  "/sys/class/mem/null/uevent", 0};
    int written = 0;
    for (int i = 0; files[i] && !written; i++) {
        int f = open(files[i], O_WRONLY);
        if (f >= 0) {
            written = write(f, "change", 6) == 6;
            close(f);
        }
    }
    int ignored = 0, ignored_from_child = 0, accepted_forged = 0;
    char heard[64] = "";
    struct uevent_msg um;
    while (written && recv_uevent(ue, &um) > 0) {
        if (um.has_creds && um.creds.pid == 0 && um.creds.uid == 0 && um.port == 0) {
            if (!strncmp(um.text, "change@", 7))
                snprintf(heard, sizeof heard, "%.*s", (int)sizeof heard - 1, um.text);
            accepted_forged += !strcmp(um.text, "add@/devices/forged");
        } else {
            ignored++;
            ignored_from_child += um.has_creds && um.creds.pid == forger;
        }
    }
    tap_ok(ignored == 2 && ignored_from_child == 2, "the listener ignores %d events, sent by process %d", ignored,
           (int)forger);
    tap_ok(!accepted_forged && heard[0], "the listener accepts the kernel's \"%s\" and no forged event", heard);

    /* Socket diagnostics: no family has a handler, so a family request
     * fails with -ENOENT after the module request; a family past the
     * table's 46 entries with -EINVAL. The error comes as the ack. */
    int diag = socket(AF_NETLINK, SOCK_RAW, NETLINK_SOCK_DIAG);
    tap_ok(diag >= 0, "a NETLINK_SOCK_DIAG socket opens");
    static const struct {
        uint8_t family;
        int err;
    } diag_rows[] = {{AF_INET, -ENOENT}, {46, -EINVAL}};
    for (int i = 0; i < 2; i++) {
        /* SOCK_DIAG_BY_FAMILY (20): the family and protocol, then padding. */
        struct nlmsghdr h = {16 + 8, 20, NLM_F_REQUEST | NLM_F_DUMP, ++seq, 0};
        memset(msg, 0, 24);
        memcpy(msg, &h, sizeof h);
        msg[16] = diag_rows[i].family;
        msg[17] = 17;
        msg_len = 24;
        send_msg(diag);
        n = (int)recv(diag, rbuf, sizeof rbuf, 0);
        const struct nlmsghdr *r = (const struct nlmsghdr *)rbuf;
        int32_t err = 0;
        if (n >= 20)
            memcpy(&err, rbuf + 16, 4);
        tap_ok(n >= 20 && r->nlmsg_type == NLMSG_ERROR && err == diag_rows[i].err,
               "SOCK_DIAG_BY_FAMILY for family %d is answered with %d (got %d)", diag_rows[i].family,
               diag_rows[i].err, (int)err);
    }
    return tap_done();
}
