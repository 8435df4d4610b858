/*
 * Network group "errqueue", run as /init: what a UDP socket's error queue
 * reports over lo. MSG_ZEROCOPY sends go as plain copies before SO_ZEROCOPY
 * and are then completed, their notifications counting the sends in one range;
 * software transmit stamps come back with the datagram and the stamp;
 * with SOF_TIMESTAMPING_OPT_TSONLY only the stamp returns, and with
 * OPT_ID each carries the next id; the error queue is empty afterwards.
 * A TCP sender asking for acknowledgement stamps with OPT_STATS gets the
 * connection's statistics beside the stamp (SCM_TIMESTAMPING_OPT_STATS).
 * Reported in TAP.
 */
#include "orvek/tcp_abi.h"

#include <poll.h>
#include <time.h>

#include "netcheck.h"
#include "orvek/errqueue_abi.h"

enum { RX_PORT = 5100, TCP_PORT = 5101 };

/* The time-stamping flags (SO_TIMESTAMPING) the group asks for. */
enum {
    TS_TX_SOFTWARE = 0x2,
    TS_SOFTWARE = 0x10,
    TS_OPT_ID = 0x80,
    TS_TX_ACK = 0x200,
    TS_OPT_TSONLY = 0x800,
    TS_OPT_STATS = 0x1000,
};

/* The control-message types of a report's stamps and statistics. */
enum { CM_TIMESTAMPING_OLD = 37, CM_TIMESTAMPING_NEW = 65, CM_OPT_STATS = 54 };
/* Where a report's time was taken: on acknowledgement. */
enum { TSTAMP_ACK = 2 };

static int udp_on(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = {AF_INET, htons(port), {htonl(INADDR_LOOPBACK)}, {0}};
    if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof a) != 0)
        return -1;
    return fd;
}

static ssize_t send_to(int fd, const void *p, size_t n, int flags, uint16_t port)
{
    struct sockaddr_in to = {AF_INET, htons(port), {htonl(INADDR_LOOPBACK)}, {0}};
    return sendto(fd, p, n, flags, (struct sockaddr *)&to, sizeof to);
}

/* One error-queue entry: its data length, the extended error of its
 * IP_RECVERR message, whether it carried SCM_TIMESTAMPING with a software
 * time. -errno when the queue is empty. */
struct entry {
    ssize_t len;
    int has_ee, has_stamp;
    struct sock_extended_err ee;
    unsigned char data[512];
    /* The statistics message, when one came, and whether it followed the
       stamp. */
    size_t stats_len;
    int stats_after_stamp;
    unsigned char stats[512];
};

static int read_entry(int fd, struct entry *e)
{
    char control[1024];
    struct iovec iov = {e->data, sizeof e->data};
    struct msghdr msg = {0};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    memset(e, 0, sizeof *e);
    ssize_t n = recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (n < 0)
        return -errno;
    e->len = n;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) {
            memcpy(&e->ee, CMSG_DATA(c), sizeof e->ee);
            e->has_ee = 1;
        }
        /* Three times, the software one first: 32-bit seconds and
           nanoseconds in the old layout (37), 64-bit in the new (65). */
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == CM_OPT_STATS) {
            size_t n = c->cmsg_len - CMSG_LEN(0);
            e->stats_len = n < sizeof e->stats ? n : sizeof e->stats;
            memcpy(e->stats, CMSG_DATA(c), e->stats_len);
            e->stats_after_stamp = e->has_stamp;
        }
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == CM_TIMESTAMPING_OLD) {
            int32_t t[6];
            memcpy(t, CMSG_DATA(c), sizeof t);
            e->has_stamp = t[0] > 0 || t[1] > 0;
        }
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == CM_TIMESTAMPING_NEW) {
            int64_t t[6];
            memcpy(t, CMSG_DATA(c), sizeof t);
            e->has_stamp = t[0] > 0 || t[1] > 0;
        }
    }
    return 0;
}

/* The value of the 64-bit statistics attribute type in a record of
   netlink attributes (4-byte header: length, type, in host order), or -1. */
static long long stats_u64(const struct entry *e, unsigned type)
{
    for (size_t at = 0; at + 4 <= e->stats_len;) {
        uint16_t len, t;
        memcpy(&len, e->stats + at, 2);
        memcpy(&t, e->stats + at + 2, 2);
        if (len < 4 || at + len > e->stats_len)
            return -1;
        if (t == type && len == 12) {
            uint64_t v;
            memcpy(&v, e->stats + at + 4, 8);
            return (long long)v;
        }
        at += (len + 3u) & ~3u;
    }
    return -1;
}

/* A TCP connection over lo whose sender asks for acknowledgement stamps
   with the connection's statistics in place of the data. */
static void check_tcp_stats(void)
{
    struct sockaddr_in a = {AF_INET, htons(TCP_PORT), {htonl(INADDR_LOOPBACK)}, {0}};
    int l = socket(AF_INET, SOCK_STREAM, 0), c = socket(AF_INET, SOCK_STREAM, 0), s = -1;
    int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(l, (struct sockaddr *)&a, sizeof a) == 0 && listen(l, 1) == 0 &&
        connect(c, (struct sockaddr *)&a, sizeof a) == 0)
        s = accept(l, NULL, NULL);
    int flags = TS_TX_ACK | TS_SOFTWARE | TS_OPT_TSONLY | TS_OPT_STATS | TS_OPT_ID;
    int set = setsockopt(c, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags);
    static const char data[] = "sixteen bytes ..";
    ssize_t sent = send(c, data, sizeof data, 0);
    char buf[64];
    ssize_t got = s >= 0 ? recv(s, buf, sizeof buf, 0) : -1;
    /* The report is queued once the acknowledgement comes back. */
    struct pollfd p = {c, 0, 0};
    poll(&p, 1, 2000);
    struct entry e;
    int r = read_entry(c, &e);
    long long segs = stats_u64(&e, TCP_NLA_DATA_SEGS_OUT);
    /* The report's data is the statistics record itself. */
    int data_is_stats = e.stats_len > 0 && e.len == (ssize_t)e.stats_len && !memcmp(e.data, e.stats, e.stats_len);
    tap_ok(s >= 0 && set == 0 && sent == (ssize_t)sizeof data && got == sent && r == 0 && e.has_ee &&
               e.ee.ext_origin == SO_EE_ORIGIN_TIMESTAMPING && e.ee.ext_info == TSTAMP_ACK && e.has_stamp &&
               e.stats_after_stamp && data_is_stats && segs >= 1,
           "a TCP acknowledgement stamp with OPT_STATS brings the connection's statistics after the stamp (%d, %d, "
           "%zd data bytes, %zu statistics bytes, %lld data segments out)",
           set, r, e.len, e.stats_len, segs);
    close(s);
    close(c);
    close(l);
}

int main(void)
{
    tap_plan(11);
    tap_timeout(60);
    net_mount_views();
    tap_diag("group errqueue");

    int err = net_lo_ready();
    tap_ok(err == 0, "lo up with 127.0.0.1/8 (%d)", err);
    int rx = udp_on(RX_PORT), tx = udp_on(0);
    tap_ok(rx >= 0 && tx >= 0, "a receiver on 127.0.0.1:%d and a sender", RX_PORT);

    static const char payload[] = "zero-copy datagram";
    ssize_t sent = send_to(tx, payload, sizeof payload, MSG_ZEROCOPY, RX_PORT);
    int send_err = sent < 0 ? errno : 0;
    char buf[64];
    ssize_t got = recv(rx, buf, sizeof buf, MSG_DONTWAIT);
    /* Without SO_ZEROCOPY the flag is ignored: the datagram goes as copied. */
    tap_ok(sent == (ssize_t)sizeof payload && got == sent, "MSG_ZEROCOPY before SO_ZEROCOPY sends a plain copy (%zd, %d)",
           sent, send_err);

    int one = 1;
    TAP_SYSCALL_OK(setsockopt(tx, SOL_SOCKET, SO_ZEROCOPY, &one, sizeof one));
    int sends = 0;
    for (int i = 0; i < 3; i++)
        sends += send_to(tx, payload, sizeof payload, MSG_ZEROCOPY, RX_PORT) == (ssize_t)sizeof payload;
    int arrived = 0;
    for (int i = 0; i < 3; i++)
        arrived += recv(rx, buf, sizeof buf, MSG_DONTWAIT) == (ssize_t)sizeof payload;
    /* The completions of consecutive sends may be merged into one range. */
    unsigned lo = ~0u, hi = 0;
    int notes = 0, all_zerocopy = 1;
    struct entry e;
    while (read_entry(tx, &e) == 0) {
        notes++;
        all_zerocopy &= e.has_ee && e.ee.ext_origin == SO_EE_ORIGIN_ZEROCOPY && e.ee.ext_errno == 0 && e.len == 0;
        if (e.ee.ext_info < lo)
            lo = e.ee.ext_info;
        if (e.ee.ext_data > hi)
            hi = e.ee.ext_data;
    }
    tap_ok(sends == 3 && arrived == 3, "three zero-copy sends arrive (%d, %d)", sends, arrived);
    tap_ok(notes >= 1 && all_zerocopy && lo == 0 && hi == 2,
           "their completions on the error queue cover sends 0 to 2 (%d notes, %u-%u)", notes, lo, hi);

    int stamp_tx = udp_on(0);
    int flags = TS_TX_SOFTWARE | TS_SOFTWARE;
    TAP_SYSCALL_OK(setsockopt(stamp_tx, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags));
    sent = send_to(stamp_tx, payload, sizeof payload, 0, RX_PORT);
    recv(rx, buf, sizeof buf, MSG_DONTWAIT);
    int r = read_entry(stamp_tx, &e);
    /* The looped datagram comes back from its IPv4 header on. */
    tap_ok(sent == (ssize_t)sizeof payload && r == 0 && e.has_stamp && e.has_ee &&
               e.ee.ext_origin == SO_EE_ORIGIN_TIMESTAMPING && e.ee.ext_errno == ENOMSG && e.len > (ssize_t)sizeof payload &&
               !memcmp(e.data + e.len - sizeof payload, payload, sizeof payload),
           "a software transmit stamp returns with the datagram (%d, %zd, %d)", r, e.len, e.has_stamp);

    flags = TS_TX_SOFTWARE | TS_SOFTWARE | TS_OPT_TSONLY | TS_OPT_ID;
    TAP_SYSCALL_OK(setsockopt(stamp_tx, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags));
    /* Each stamped send takes the next id, counted from 0 when OPT_ID was set. */
    int only_stamps = 1;
    unsigned keys[2] = {~0u, ~0u};
    for (int i = 0; i < 2; i++) {
        send_to(stamp_tx, payload, sizeof payload, 0, RX_PORT);
        recv(rx, buf, sizeof buf, MSG_DONTWAIT);
        r = read_entry(stamp_tx, &e);
        only_stamps &= r == 0 && e.len == 0 && e.has_stamp && e.has_ee && e.ee.ext_origin == SO_EE_ORIGIN_TIMESTAMPING;
        keys[i] = e.ee.ext_data;
    }
    int empty = read_entry(stamp_tx, &e) == -EAGAIN;
    tap_ok(only_stamps && keys[0] == 0 && keys[1] == 1 && empty,
           "with OPT_TSONLY and OPT_ID the stamps return alone with ids 0 and 1, then the queue is empty (%d, %u, %u, %d)",
           only_stamps, keys[0], keys[1], empty);

    check_tcp_stats();

    close(stamp_tx);
    close(tx);
    close(rx);
    return tap_done();
}
