/*
 * Run as /init: routing netlink from a board program with its own message
 * builder, reported in TAP: link dumps in the initial namespace and in a
 * new one made by unshare(CLONE_NEWNET) (which holds at most a loopback
 * device), namespace ids given and read between the two, a new link of an
 * unregistered kind refused as "Unknown device type", statistics of every
 * device, a set request refused for uid 65534, a link change heard by a
 * second socket on the link group, and setns back into the initial
 * namespace through a saved /proc/self/ns/net descriptor.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include "orvek/netlink_abi.h"
#include "orvek/rtnetlink_abi.h"
#include "tap.h"

static unsigned char msg[4096] __attribute__((aligned(4)));
static unsigned char rbuf[65536] __attribute__((aligned(4)));
static size_t msg_len;
static unsigned seq = 1;

static void put_hdr(uint16_t type, uint16_t flags, const void *hdr, size_t hdr_len)
{
    struct nlmsghdr h = {0, type, flags, ++seq, 0};
    memcpy(msg, &h, sizeof h);
    memset(msg + 16, 0, (hdr_len + 3) & ~3u);
    memcpy(msg + 16, hdr, hdr_len);
    msg_len = 16 + ((hdr_len + 3) & ~3u);
}

static void put_attr(uint16_t type, const void *data, uint16_t len)
{
    struct nl_attr_hdr a = {(uint16_t)(4 + len), type};
    memcpy(msg + msg_len, &a, 4);
    memset(msg + msg_len + 4, 0, (len + 3u) & ~3u);
    memcpy(msg + msg_len + 4, data, len);
    msg_len += (4u + len + 3u) & ~3u;
}

static int send_msg(int fd)
{
    struct netlink_sockaddr to = {AF_NETLINK, 0, 0, 0};
    ((struct nlmsghdr *)msg)->nlmsg_len = (uint32_t)msg_len;
    return (int)sendto(fd, msg, msg_len, 0, (struct sockaddr *)&to, sizeof to);
}

static int route_socket(unsigned groups)
{
    int fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    if (fd < 0)
        return fd;
    struct netlink_sockaddr a = {AF_NETLINK, 0, 0, groups};
    int one = 1;
    bind(fd, (struct sockaddr *)&a, sizeof a);
    setsockopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof one);
    return fd;
}

/* The acknowledgement's error of the request just sent, and its message. */
static int ack_error(int fd, char *text, size_t text_len)
{
    if (text_len)
        text[0] = 0;
    int n = (int)recv(fd, rbuf, sizeof rbuf, 0);
    if (n < 36 || ((struct nlmsghdr *)rbuf)->nlmsg_type != NLMSG_ERROR)
        return 1;
    int err;
    memcpy(&err, rbuf + 16, 4);
    struct nlmsghdr *orig = (struct nlmsghdr *)(rbuf + 20);
    size_t at = 20 + ((((struct nlmsghdr *)rbuf)->nlmsg_flags & NLM_F_CAPPED) ? 16 : ((orig->nlmsg_len + 3) & ~3u));
    while (at + 4 <= (size_t)n) {
        struct nl_attr_hdr *a = (struct nl_attr_hdr *)(rbuf + at);
        if (a->nla_len < 4)
            break;
        if (a->nla_type == NLMSGERR_ATTR_MSG && text_len)
            snprintf(text, text_len, "%s", (const char *)(a + 1));
        at += (a->nla_len + 3u) & ~3u;
    }
    return err;
}

/* Dumps the links: the count, the names joined by ',' into names. */
static int dump_links(int fd, char *names, size_t names_len)
{
    struct ifinfomsg ifm = {0};
    put_hdr(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, &ifm, sizeof ifm);
    if (send_msg(fd) < 0)
        return -1;
    int count = 0;
    names[0] = 0;
    for (;;) {
        int n = (int)recv(fd, rbuf, sizeof rbuf, 0);
        if (n <= 0)
            return -1;
        size_t at = 0;
        while (at + 16 <= (size_t)n) {
            struct nlmsghdr *h = (struct nlmsghdr *)(rbuf + at);
            if (h->nlmsg_type == NLMSG_DONE)
                return count;
            if (h->nlmsg_type == NLMSG_ERROR)
                return -1;
            if (h->nlmsg_type == RTM_NEWLINK) {
                count++;
                size_t a = at + 16 + sizeof(struct ifinfomsg);
                while (a + 4 <= at + h->nlmsg_len) {
                    struct nl_attr_hdr *x = (struct nl_attr_hdr *)(rbuf + a);
                    if (x->nla_len < 4)
                        break;
                    if (x->nla_type == IFLA_IFNAME) {
                        size_t l = strlen(names);
                        snprintf(names + l, names_len - l, "%s%s", l ? "," : "", (const char *)(x + 1));
                    }
                    a += (x->nla_len + 3u) & ~3u;
                }
            }
            at += (h->nlmsg_len + 3u) & ~3u;
        }
    }
}

/* The first device's index in a dump, or 0. */
static int first_index(int fd)
{
    struct ifinfomsg ifm = {0};
    put_hdr(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, &ifm, sizeof ifm);
    send_msg(fd);
    int idx = 0;
    for (;;) {
        int n = (int)recv(fd, rbuf, sizeof rbuf, 0);
        if (n <= 0)
            return idx;
        size_t at = 0;
        while (at + 16 <= (size_t)n) {
            struct nlmsghdr *h = (struct nlmsghdr *)(rbuf + at);
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR)
                return idx;
            if (h->nlmsg_type == RTM_NEWLINK && !idx)
                idx = ((struct ifinfomsg *)(h + 1))->ifi_index;
            at += (h->nlmsg_len + 3u) & ~3u;
        }
    }
}

static int set_as_nobody(void *arg)
{
    int idx = *(int *)arg;
    if (setuid(65534))
        return 10;
    int fd = route_socket(0);
    struct ifinfomsg ifm = {0};
    ifm.ifi_index = idx;
    put_hdr(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK, &ifm, sizeof ifm);
    put_attr(IFLA_IFALIAS, "x", 1);
    send_msg(fd);
    return ack_error(fd, 0, 0) == -EPERM ? 0 : 11;
}

int main(void)
{
    tap_plan(12);
    tap_timeout(60);
    mount("proc", "/proc", "proc", 0, 0);

    int fd = route_socket(0);
    tap_ok(fd >= 0, "a routing netlink socket");
    char first[512], second[512];
    int n_init = dump_links(fd, first, sizeof first);
    tap_ok(n_init >= 0, "the initial namespace's links: %d (%s)", n_init, first);

    /* Statistics of every device, as many messages as links. */
    struct if_stats_msg sm = {0};
    sm.filter_mask = IFLA_STATS_FILTER_BIT(IFLA_STATS_LINK_64);
    put_hdr(RTM_GETSTATS, NLM_F_REQUEST | NLM_F_DUMP, &sm, sizeof sm);
    send_msg(fd);
    int stats = 0, done = 0;
    while (!done) {
        int n = (int)recv(fd, rbuf, sizeof rbuf, 0);
        if (n <= 0)
            break;
        for (size_t at = 0; at + 16 <= (size_t)n;) {
            struct nlmsghdr *h = (struct nlmsghdr *)(rbuf + at);
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                done = h->nlmsg_type == NLMSG_DONE ? 1 : -1;
                break;
            }
            if (h->nlmsg_type == RTM_NEWSTATS && h->nlmsg_len == 16 + 12 + 204)
                stats++;
            at += (h->nlmsg_len + 3u) & ~3u;
        }
    }
    tap_ok(done == 1 && stats == n_init, "a statistics dump: %d messages of 64-bit counters", stats);

    /* A change heard by a second socket on the link group. */
    int idx = first_index(fd);
    if (idx) {
        int listener = route_socket(RTMGRP_LINK);
        struct ifinfomsg ifm = {0};
        ifm.ifi_index = idx;
        /* Changes of a device are announced while it is up: bring it up
         * first (itself announced), then drain the group. */
        ifm.ifi_flags = IFF_UP;
        ifm.ifi_change = IFF_UP;
        put_hdr(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK, &ifm, sizeof ifm);
        send_msg(fd);
        int up_err = ack_error(fd, 0, 0);
        while (recv(listener, rbuf, sizeof rbuf, MSG_DONTWAIT) > 0)
            ;
        ifm.ifi_flags = ifm.ifi_change = 0;
        put_hdr(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK, &ifm, sizeof ifm);
        put_attr(IFLA_IFALIAS, "uplink", 6);
        send_msg(fd);
        int err = ack_error(fd, 0, 0) | up_err;
        int n = (int)recv(listener, rbuf, sizeof rbuf, MSG_DONTWAIT);
        tap_ok(err == 0 && n > 16 && ((struct nlmsghdr *)rbuf)->nlmsg_type == RTM_NEWLINK,
               "setting an alias is heard on the link group");
    } else {
        tap_ok(0, "setting an alias is heard on the link group (the dump listed no device)");
    }
    /* Refused before any device is looked up. */
    tap_child("a set request as uid 65534 is EPERM", set_as_nobody, &idx, TAP_CHILD_EXITS, 0);

    int saved = open("/proc/self/ns/net", O_RDONLY);
    tap_ok(saved >= 0, "the namespace file /proc/self/ns/net opens");
    tap_syscall_ok(unshare(CLONE_NEWNET), "unshare(CLONE_NEWNET)");
    int fd2 = route_socket(0);
    int n_new = dump_links(fd2, second, sizeof second);
    tap_ok(n_new == 0 || (n_new == 1 && !strcmp(second, "lo")), "the new namespace has at most lo: %d (%s)", n_new,
           second);

    /* The initial namespace gets an id here, read back by its file. */
    struct rtgenmsg g = {0};
    int32_t any = -1;
    uint32_t sfd = (uint32_t)saved;
    put_hdr(RTM_NEWNSID, NLM_F_REQUEST | NLM_F_ACK, &g, 1);
    put_attr(NETNSA_NSID, &any, 4);
    put_attr(NETNSA_FD, &sfd, 4);
    send_msg(fd2);
    int err = ack_error(fd2, 0, 0);
    put_hdr(RTM_GETNSID, NLM_F_REQUEST, &g, 1);
    put_attr(NETNSA_FD, &sfd, 4);
    send_msg(fd2);
    int n = (int)recv(fd2, rbuf, sizeof rbuf, 0);
    int32_t got = -2;
    if (n >= 28 && ((struct nlmsghdr *)rbuf)->nlmsg_type == RTM_NEWNSID)
        memcpy(&got, rbuf + 16 + 4 + 4, 4);
    tap_ok(err == 0 && got == 0, "the initial namespace is id 0 here (new: %d, get: %d)", err, got);

    /* A kind nobody registered. */
    char text[128];
    struct ifinfomsg ifm = {0};
    put_hdr(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, &ifm, sizeof ifm);
    unsigned char info[12] = {0};
    struct nl_attr_hdr kind = {10, IFLA_INFO_KIND};
    memcpy(info, &kind, 4);
    memcpy(info + 4, "dummy", 6);
    put_attr(IFLA_LINKINFO, info, 12);
    send_msg(fd2);
    err = ack_error(fd2, text, sizeof text);
    tap_ok(err == -EOPNOTSUPP && !strcmp(text, "Unknown device type"), "a new \"dummy\" link: %d \"%s\"", err, text);

    tap_syscall_ok(setns(saved, CLONE_NEWNET), "setns back through the saved descriptor");
    int fd3 = route_socket(0);
    char again[512];
    int n_back = dump_links(fd3, again, sizeof again);
    tap_ok(n_back == n_init && !strcmp(again, first), "back in the initial namespace: the same links");
    return tap_done();
}
