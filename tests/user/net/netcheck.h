/*
 * Helpers shared by the network groups (tests/user/net): whole-file reads,
 * interface requests, and a small netlink message builder with request,
 * acknowledgement and dump loops. Each group is a program of its own, run
 * as /init, so every helper is static and the state is per program.
 */
#ifndef ORVEK_TESTS_USER_NET_NETCHECK_H
#define ORVEK_TESTS_USER_NET_NETCHECK_H

#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include "orvek/if_addr_abi.h"
#include "orvek/netlink_abi.h"
#include "orvek/route_abi.h"
#include "orvek/rtnetlink_abi.h"
#include "tap.h"

static char net_text[16384];

/* The whole file at path, NUL-terminated (empty when it cannot be read). */
__attribute__((unused)) static const char *net_slurp(const char *path)
{
    size_t total = 0;
    net_text[0] = 0;
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return net_text;
    ssize_t n;
    while (total < sizeof net_text - 1 && (n = read(fd, net_text + total, sizeof net_text - 1 - total)) > 0)
        total += (size_t)n;
    close(fd);
    net_text[total] = 0;
    return net_text;
}

/* 0, or -errno of opening or writing text to path. */
__attribute__((unused)) static int net_write_file(const char *path, const char *value)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -errno;
    ssize_t n = write(fd, value, strlen(value));
    int err = n < 0 ? -errno : 0;
    close(fd);
    return err;
}

__attribute__((unused)) static void net_mount_views(void)
{
    mount("proc", "/proc", "proc", 0, NULL);
    mount("sysfs", "/sys", "sysfs", 0, NULL);
}

/* An interface request on an AF_INET datagram socket (the family that
   answers the address requests as well as the device ones): 0 or -errno. */
__attribute__((unused)) static int net_ifreq(unsigned long request, const char *name, struct ifreq *ifr)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return -errno;
    snprintf(ifr->ifr_name, IFNAMSIZ, "%s", name);
    int err = ioctl(fd, request, ifr) == 0 ? 0 : -errno;
    close(fd);
    return err;
}

/* The interface flags of name, or -errno. */
__attribute__((unused)) static int net_if_flags(const char *name)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    int err = net_ifreq(SIOCGIFFLAGS, name, &ifr);
    return err ? err : (unsigned short)ifr.ifr_flags;
}

__attribute__((unused)) static int net_if_set_flags(const char *name, int flags)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    ifr.ifr_flags = (short)flags;
    return net_ifreq(SIOCSIFFLAGS, name, &ifr);
}

/* The netlink message being built, and what the last receive brought. */
static unsigned char net_msg[2048] __attribute__((aligned(4)));
static unsigned char net_rbuf[32768] __attribute__((aligned(4)));
static size_t net_msg_len;
static unsigned net_seq = 1;

__attribute__((unused)) static int net_nl_socket(int protocol)
{
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
    if (fd >= 0) {
        struct timeval tv = {5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    return fd;
}

__attribute__((unused)) static void net_put_hdr(uint16_t type, uint16_t flags, const void *hdr, size_t hdr_len)
{
    struct nlmsghdr h = {0, type, flags, ++net_seq, 0};
    memcpy(net_msg, &h, sizeof h);
    memset(net_msg + 16, 0, (hdr_len + 3) & ~3u);
    memcpy(net_msg + 16, hdr, hdr_len);
    net_msg_len = 16 + ((hdr_len + 3) & ~3u);
}

__attribute__((unused)) static void net_put_attr(uint16_t type, const void *data, uint16_t len)
{
    struct nl_attr_hdr a = {(uint16_t)(4 + len), type};
    memcpy(net_msg + net_msg_len, &a, 4);
    memset(net_msg + net_msg_len + 4, 0, (len + 3u) & ~3u);
    memcpy(net_msg + net_msg_len + 4, data, len);
    net_msg_len += (4u + len + 3u) & ~3u;
}

__attribute__((unused)) static int net_send(int fd)
{
    struct netlink_sockaddr to = {AF_NETLINK, 0, 0, 0};
    ((struct nlmsghdr *)net_msg)->nlmsg_len = (uint32_t)net_msg_len;
    return sendto(fd, net_msg, net_msg_len, 0, (struct sockaddr *)&to, sizeof to) == (ssize_t)net_msg_len ? 0
                                                                                                        : -errno;
}

/* The extended-acknowledgement text of an error message h with error err
   (the request echoed after the error unless the answer says it was capped,
   flag 0x100; the attributes follow), into text (empty when there is none). */
__attribute__((unused)) static void net_ack_text(const struct nlmsghdr *h, int err, char *text, size_t size)
{
    const unsigned char *m = (const unsigned char *)h;
    size_t at = 20 + 16;
    text[0] = 0;
    if (err && !(h->nlmsg_flags & 0x100)) {
        uint32_t orig_len;
        memcpy(&orig_len, m + 20, 4);
        at = 20 + ((orig_len + 3u) & ~3u);
    }
    while (at + 4 <= h->nlmsg_len) {
        struct nl_attr_hdr a;
        memcpy(&a, m + at, 4);
        if (a.nla_len < 4 || at + a.nla_len > h->nlmsg_len)
            return;
        if ((a.nla_type & 0x3fff) == NLMSGERR_ATTR_MSG) {
            snprintf(text, size, "%.*s", (int)(a.nla_len - 4u), (const char *)m + at + 4);
            return;
        }
        at += (a.nla_len + 3u) & ~3u;
    }
}

/* Sends the message with an acknowledgement asked for: the acknowledged
   error (0 or negative), or 1 when no acknowledgement came. With keep, a
   reply that comes before the acknowledgement is copied there (up to
   keep_size bytes) and the wait goes on; without it such a reply ends the
   wait (1). With text, the acknowledgement's extended text is put there. */
__attribute__((unused)) static int net_request_ext(int fd, unsigned char *keep, size_t keep_size, char *text,
                                                   size_t text_size)
{
    if (text)
        text[0] = 0;
    ((struct nlmsghdr *)net_msg)->nlmsg_flags |= NLM_F_ACK;
    int err = net_send(fd);
    if (err)
        return err;
    for (;;) {
        ssize_t n = recv(fd, net_rbuf, sizeof net_rbuf, 0);
        if (n < 16)
            return 1;
        struct nlmsghdr *h = (struct nlmsghdr *)net_rbuf;
        if (h->nlmsg_seq != net_seq)
            continue;
        if (h->nlmsg_type != NLMSG_ERROR && keep) {
            memcpy(keep, net_rbuf, (size_t)n < keep_size ? (size_t)n : keep_size);
            continue;
        }
        if (h->nlmsg_type != NLMSG_ERROR || n < 20)
            return 1;
        memcpy(&err, net_rbuf + 16, 4);
        if (text && n >= 36)
            net_ack_text(h, err, text, text_size);
        return err;
    }
}

__attribute__((unused)) static int net_request(int fd) { return net_request_ext(fd, NULL, 0, NULL, 0); }

/* Sends the request built in net_msg and waits for its answer: the reply
   message (of type type and at least min_len bytes) in *reply and 0, or
   the acknowledged error (-EPROTO for an acknowledgement of 0 or an answer
   of another type or length). */
__attribute__((unused)) static int net_get(int fd, uint16_t type, size_t min_len, struct nlmsghdr **reply)
{
    int err = net_send(fd);
    if (err)
        return err;
    for (;;) {
        ssize_t n = recv(fd, net_rbuf, sizeof net_rbuf, 0);
        if (n < 20)
            return n < 0 ? -errno : -EPROTO;
        struct nlmsghdr *h = (struct nlmsghdr *)net_rbuf;
        if (h->nlmsg_seq != net_seq)
            continue;
        if (h->nlmsg_type == NLMSG_ERROR) {
            memcpy(&err, net_rbuf + 16, 4);
            return err ? err : -EPROTO;
        }
        if (h->nlmsg_type != type || (size_t)n < min_len)
            return -EPROTO;
        *reply = h;
        return 0;
    }
}

/* Walks the attributes from data for len bytes: fn(type, payload, payload
   length, arg) for each. */
typedef void (*net_attr_fn)(uint16_t type, const unsigned char *data, size_t len, void *arg);
__attribute__((unused)) static void net_walk_attrs(const unsigned char *data, size_t len, net_attr_fn fn, void *arg)
{
    size_t at = 0;
    while (at + 4 <= len) {
        struct nl_attr_hdr a;
        memcpy(&a, data + at, 4);
        if (a.nla_len < 4 || at + a.nla_len > len)
            break;
        fn((uint16_t)(a.nla_type & 0x3fff), data + at + 4, a.nla_len - 4u, arg);
        at += (a.nla_len + 3u) & ~3u;
    }
}

/* Sends the dump request built in net_msg and calls fn(message, arg) for
   each reply message until NLMSG_DONE: the number of messages, or a
   negative error (a dump refused or failed, reported in an error message
   or as the result in the done message, or one with no end). */
typedef void (*net_msg_fn)(const struct nlmsghdr *h, void *arg);
__attribute__((unused)) static int net_dump(int fd, net_msg_fn fn, void *arg)
{
    ((struct nlmsghdr *)net_msg)->nlmsg_flags |= NLM_F_DUMP;
    int err = net_send(fd);
    if (err)
        return err;
    int count = 0;
    for (;;) {
        ssize_t n = recv(fd, net_rbuf, sizeof net_rbuf, 0);
        if (n <= 0)
            return n < 0 ? -errno : -EPIPE;
        size_t at = 0;
        while (at + 16 <= (size_t)n) {
            struct nlmsghdr *h = (struct nlmsghdr *)(net_rbuf + at);
            if (h->nlmsg_len < 16 || at + h->nlmsg_len > (size_t)n)
                return -EPROTO;
            if (h->nlmsg_seq == net_seq) {
                if (h->nlmsg_type == NLMSG_DONE) {
                    /* The done message carries the dump's result. */
                    err = 0;
                    if (h->nlmsg_len >= 20)
                        memcpy(&err, net_rbuf + at + 16, 4);
                    return err < 0 ? err : count;
                }
                if (h->nlmsg_type == NLMSG_ERROR) {
                    memcpy(&err, net_rbuf + at + 16, 4);
                    return err ? err : -EPROTO;
                }
                count++;
                fn(h, arg);
            }
            at += (h->nlmsg_len + 3u) & ~3u;
        }
    }
}

/* Loads /lib/modules/dummy.ko with one device, dummy0: 0 or -errno. The
   groups that use it count the IPv4 frames they send, so IPv6 is disabled
   on dummy0 where /proc is mounted: no MLD report or router solicitation
   joins their frames. */
__attribute__((unused)) static int net_load_dummy(void)
{
    int fd = open("/lib/modules/dummy.ko", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    long ret = syscall(SYS_finit_module, fd, "numdummies=1", 0);
    int err = ret < 0 ? -errno : 0;
    close(fd);
    if (!err)
        net_write_file("/proc/sys/net/ipv6/conf/dummy0/disable_ipv6", "1");
    return err;
}

/* A routing-netlink socket that listens to the multicast group (1 to 32):
   the descriptor, or -1. Receives time out after timeout_ms. */
__attribute__((unused)) static int net_nl_listener(unsigned group, int timeout_ms)
{
    int fd = net_nl_socket(NETLINK_ROUTE);
    if (fd < 0)
        return -1;
    struct netlink_sockaddr me = {AF_NETLINK, 0, 0, 1u << (group - 1)};
    struct timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    if (bind(fd, (struct sockaddr *)&me, sizeof me) < 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* Brings lo up, which gives it 127.0.0.1/8, and makes sure of the address:
   0, or the first error. */
__attribute__((unused)) static int net_lo_ready(void)
{
    int err = net_if_set_flags("lo", IFF_UP);
    if (err)
        return err;
    int fd = net_nl_socket(NETLINK_ROUTE);
    if (fd < 0)
        return -errno;
    struct ifaddrmsg ifa = {AF_INET, 8, 0, 0, 1};
    uint32_t addr = htonl(INADDR_LOOPBACK);
    net_put_hdr(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_CREATE, &ifa, sizeof ifa);
    net_put_attr(IFA_LOCAL, &addr, 4);
    net_put_attr(IFA_ADDRESS, &addr, 4);
    err = net_request(fd);
    close(fd);
    return err == -EEXIST ? 0 : err;
}

#endif
