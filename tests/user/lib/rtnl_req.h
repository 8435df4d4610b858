/*
 * Routing-netlink requests for the board's check programs: one request
 * built at a time in a static buffer (header, attributes, nests), sent on
 * the program's socket `nl`, its acknowledgement or its reply messages read
 * back, and attributes found in a reply. A program includes it once.
 */
#pragma once

#include <stdint.h>
#include <string.h>
#include <sys/socket.h>

#include "orvek/netlink_abi.h"
#include "tap.h"

static unsigned char msg[2048] __attribute__((aligned(4)));
static unsigned char rbuf[32768] __attribute__((aligned(4)));
static size_t len;
static unsigned seq = 100;
static int nl; /* the program's routing socket */

/* ---- building requests ---- */

static inline void start(unsigned short type, unsigned short flags, const void *hdr, size_t hlen)
{
    memset(msg, 0, sizeof msg);
    struct nlmsghdr h = {0, type, (unsigned short)(NLM_F_REQUEST | flags), ++seq, 0};
    memcpy(msg, &h, sizeof h);
    memcpy(msg + 16, hdr, hlen);
    len = 16 + ((hlen + 3) & ~(size_t)3);
}

static inline void put(unsigned short type, const void *data, size_t n)
{
    struct nl_attr_hdr a = {(unsigned short)(4 + n), type};
    memcpy(msg + len, &a, 4);
    memcpy(msg + len + 4, data, n);
    len += (4 + n + 3) & ~(size_t)3;
}

static inline void put_u32(unsigned short type, uint32_t v) { put(type, &v, 4); }
static inline void put_u16(unsigned short type, uint16_t v) { put(type, &v, 2); }
static inline void put_u8(unsigned short type, uint8_t v) { put(type, &v, 1); }

static inline size_t nest_start(unsigned short type)
{
    size_t at = len;
    struct nl_attr_hdr a = {4, (unsigned short)(type | 0x8000)};
    memcpy(msg + len, &a, 4);
    len += 4;
    return at;
}

static inline void nest_end(size_t at)
{
    unsigned short n = (unsigned short)(len - at);
    memcpy(msg + at, &n, 2);
}

/* ---- reading replies ---- */

struct attr {
    const unsigned char *data;
    unsigned len;
};

/* The attribute of the type among those in [p, p + n), or none. */
static inline struct attr find(const unsigned char *p, unsigned n, unsigned short type)
{
    struct attr none = {0, 0};
    for (unsigned off = 0; off + 4 <= n;) {
        struct nl_attr_hdr a;
        memcpy(&a, p + off, 4);
        if (a.nla_len < 4 || off + a.nla_len > n)
            break;
        if ((a.nla_type & 0x3fff) == type) {
            struct attr r = {p + off + 4, a.nla_len - 4u};
            return r;
        }
        off += (a.nla_len + 3u) & ~3u;
    }
    return none;
}

/* The extended-ack message of the last acknowledgement transact() read ("" without one;
   the socket must have asked for them with NETLINK_EXT_ACK). */
static char ack_msg[128];

static inline void read_ack_msg(const struct nlmsghdr *m)
{
    ack_msg[0] = 0;
    if (!(m->nlmsg_flags & NLM_F_ACK_TLVS) || m->nlmsg_len < 36)
        return;
    /* The error and the request's header; all of the request unless capped. */
    const struct nlmsgerr *e = (const struct nlmsgerr *)((const unsigned char *)m + 16);
    unsigned off = 16 + 4 + ((m->nlmsg_flags & NLM_F_CAPPED) ? 16 : ((e->msg.nlmsg_len + 3) & ~3u));
    if (off >= m->nlmsg_len)
        return;
    struct attr a = find((const unsigned char *)m + off, m->nlmsg_len - off, NLMSGERR_ATTR_MSG);
    size_t n = a.len < sizeof ack_msg ? a.len : sizeof ack_msg - 1;
    memcpy(ack_msg, a.data, n);
    ack_msg[n] = 0;
}

/* Sends the request; the acknowledgement's error (0), or -1000. */
static inline int transact(void)
{
    ((struct nlmsghdr *)msg)->nlmsg_len = (uint32_t)len;
    if (send(nl, msg, len, 0) < 0)
        return -1000;
    for (;;) {
        int n = (int)recv(nl, rbuf, sizeof rbuf, 0);
        if (n < 16)
            return -1000;
        struct nlmsghdr *m = (struct nlmsghdr *)rbuf;
        if (m->nlmsg_seq != seq)
            continue;
        if (m->nlmsg_type == NLMSG_ERROR) {
            int err;
            memcpy(&err, rbuf + 16, 4);
            read_ack_msg(m);
            return err;
        }
        return 0;
    }
}

static inline uint32_t u32_of(struct attr a)
{
    uint32_t v = 0;
    if (a.len >= 4)
        memcpy(&v, a.data, 4);
    return v;
}

static inline uint16_t u16_of(struct attr a)
{
    uint16_t v = 0;
    if (a.len >= 2)
        memcpy(&v, a.data, 2);
    return v;
}

/* Runs a request and calls fn on each reply message. */
static inline int dump(int (*fn)(const struct nlmsghdr *, void *), void *arg)
{
    ((struct nlmsghdr *)msg)->nlmsg_len = (uint32_t)len;
    if (send(nl, msg, len, 0) < 0)
        return 0;
    /* A request for one object gets one message and no end marker. */
    const int one = !(((struct nlmsghdr *)msg)->nlmsg_flags & NLM_F_DUMP);
    int found = 0;
    for (;;) {
        int n = (int)recv(nl, rbuf, sizeof rbuf, 0);
        if (n <= 0)
            return found;
        for (int off = 0; off + 16 <= n;) {
            struct nlmsghdr *m = (struct nlmsghdr *)(rbuf + off);
            if (m->nlmsg_len < 16)
                return found;
            if (m->nlmsg_type == NLMSG_DONE || m->nlmsg_type == NLMSG_ERROR) {
                if (m->nlmsg_type == NLMSG_ERROR) {
                    int err;
                    memcpy(&err, (const unsigned char *)m + 16, 4);
                    tap_diag("the request failed: %d", err);
                }
                return found;
            }
            found |= fn(m, arg);
            off += (int)((m->nlmsg_len + 3) & ~3u);
        }
        if (one)
            return found;
    }
}

