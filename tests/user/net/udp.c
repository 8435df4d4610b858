/*
 * Network group "udp", run as /init: datagrams over lo at 127.0.0.1.
 * Sizes from 0 to the largest UDP payload both ways and one byte more
 * refused; the source address of an automatic port; a peek, peeks that
 * advance with SO_PEEK_OFF, MSG_TRUNC, recvmmsg, FIONREAD and SIOCOUTQ;
 * how each ending of a recvmmsg batch shows in the next call, poll and
 * SO_ERROR;
 * datagrams joined by UDP_CORK and MSG_MORE and split by UDP_SEGMENT;
 * ECONNREFUSED and the IP_RECVERR record after a datagram to a closed port;
 * poll; UDP-Lite checksum coverage; the /proc/net/udp and udplite lines
 * with the address word as the board reads it; over IPv6, a datagram over
 * ::1 with its sender's name, a dual-stack socket hearing an IPv4 sender
 * as a mapped address and an IPv6-only one not, and the /proc/net/udp6
 * lines. Reported in TAP.
 */
#include <netinet/udp.h>
#include <poll.h>
#include <sys/mman.h>
#include <time.h>

#include "netcheck.h"
#include <netinet/in.h>
#include "orvek/errqueue_abi.h"
#include "orvek/udp_abi.h"

enum { RX_PORT = 5000, LITE_PORT = 5002, MM_PORT = 5003, CLOSED_PORT = 5999, MAX_PAYLOAD = 65507 };

static unsigned char big_out[MAX_PAYLOAD + 1], big_in[MAX_PAYLOAD + 1];

static int udp_socket(int proto, uint16_t port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, proto);
    struct timeval tv = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (port) {
        struct sockaddr_in a = {AF_INET, htons(port), {htonl(INADDR_LOOPBACK)}, {0}};
        if (bind(fd, (struct sockaddr *)&a, sizeof a) != 0)
            return -1;
    }
    return fd;
}

static struct sockaddr_in lo_addr(uint16_t port)
{
    struct sockaddr_in a = {AF_INET, htons(port), {htonl(INADDR_LOOPBACK)}, {0}};
    return a;
}

static ssize_t send_to(int fd, const void *p, size_t n, int flags, uint16_t port)
{
    struct sockaddr_in to = lo_addr(port);
    return sendto(fd, p, n, flags, (struct sockaddr *)&to, sizeof to);
}

/* Every size both ways: what arrives is what was sent. */
static int sizes_round_trip(int rx, int tx)
{
    static const size_t sizes[] = {0, 1, 1472, 1473, 8192, 32768, MAX_PAYLOAD};
    for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; i++) {
        size_t n = sizes[i];
        for (size_t j = 0; j < n; j++)
            big_out[j] = (unsigned char)(j * 7 + n);
        if (send_to(tx, big_out, n, 0, RX_PORT) != (ssize_t)n) {
            tap_diag("send of %zu bytes: errno %d", n, errno);
            return -1;
        }
        ssize_t got = recv(rx, big_in, sizeof big_in, 0);
        if (got != (ssize_t)n || memcmp(big_in, big_out, n)) {
            tap_diag("%zu bytes sent, %zd read", n, got);
            return -1;
        }
    }
    return 0;
}

/* The one control message of IP_RECVERR on the error queue. */
static int read_error_queue(int fd, struct sock_extended_err *ee, struct sockaddr_in *offender_port)
{
    char data[64], control[128];
    struct iovec iov = {data, sizeof data};
    struct msghdr msg = {0};
    msg.msg_name = offender_port;
    msg.msg_namelen = sizeof *offender_port;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0)
        return -errno;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) {
            memcpy(ee, CMSG_DATA(c), sizeof *ee);
            return 0;
        }
    return -ENOMSG;
}

static int wait_for(int fd, short events)
{
    struct pollfd p = {fd, events, 0};
    return poll(&p, 1, 2000) == 1 ? p.revents : 0;
}

/* ---- UDP over IPv6 -------------------------------------------------- */

static struct sockaddr_in6 lo6_addr(const char *text, uint16_t port)
{
    struct sockaddr_in6 a;
    memset(&a, 0, sizeof a);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, text, &a.sin6_addr);
    return a;
}

/* An AF_INET6 datagram socket bound to [text]:port (IPv6-only as asked):
   the descriptor, or -1. ::1 appears on lo once its address work has run,
   so a bind to it is retried for a second. */
static int udp6_bound(const char *text, uint16_t port, int v6only)
{
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    struct timeval tv = {2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    struct sockaddr_in6 a = lo6_addr(text, port);
    for (int i = 0; i < 50; i++) {
        if (bind(fd, (struct sockaddr *)&a, sizeof a) == 0)
            return fd;
        if (errno != EADDRNOTAVAIL)
            break;
        usleep(20000);
    }
    close(fd);
    return -1;
}

/* The /proc/net/udp6 line whose local address and port are the given
   text (32 hex digits, ':', 4 hex digits), or NULL. */
static const char *udp6_line(const char *text, const char *local)
{
    for (const char *p = strchr(text, '\n'); p && p[1]; p = strchr(p + 1, '\n'))
        if (strlen(p + 1) > 7 + 37 && !strncmp(p + 1 + 7, local, 37))
            return p + 1;
    return NULL;
}

static void check_udp6(void)
{
    enum { V6_PORT = 5010, DUAL_PORT = 5011, V6ONLY_PORT = 5012 };
    int rx = udp6_bound("::1", V6_PORT, 1);
    int tx = socket(AF_INET6, SOCK_DGRAM, 0);
    struct sockaddr_in6 to = lo6_addr("::1", V6_PORT), from;
    static const char hello[] = "datagram over ::1";
    ssize_t n = sendto(tx, hello, sizeof hello, 0, (struct sockaddr *)&to, sizeof to);
    struct sockaddr_in6 txname;
    socklen_t txlen = sizeof txname, flen = sizeof from;
    getsockname(tx, (struct sockaddr *)&txname, &txlen);
    /* Left queued for the /proc line, then read. */
    usleep(20000);
    const char *text = net_slurp("/proc/net/udp6");
    static const char header[] = "  sl  local_address                         remote_address                        st "
                                 "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n";
    const char *line = udp6_line(text, "00000000000000000000000000000001:1392");
    unsigned txq = 1, rxq = 0;
    int fields = line ? sscanf(line + 7 + 37 + 39, "07 %8X:%8X", &txq, &rxq) : 0;
    tap_ok(!strncmp(text, header, sizeof header - 1) && line &&
               !strncmp(line + 7 + 37, " 00000000000000000000000000000000:0000 07 ", 42) && fields == 2 && txq == 0 &&
               rxq > 0,
           "/proc/net/udp6: its header, and [::1]:5010 unconnected with its datagram queued (rx_queue %u)", rxq);
    char buf[64] = {0};
    ssize_t m = recvfrom(rx, buf, sizeof buf, 0, (struct sockaddr *)&from, &flen);
    tap_ok(rx >= 0 && n == (ssize_t)sizeof hello && m == (ssize_t)sizeof hello && !strcmp(buf, hello) &&
               flen == sizeof from && from.sin6_family == AF_INET6 &&
               IN6_IS_ADDR_LOOPBACK(&from.sin6_addr) && from.sin6_port == txname.sin6_port,
           "a datagram over ::1 arrives with its sender's ::1 and automatic port (%zd, %zd)", n, m);

    /* A dual-stack socket hears IPv4 senders as mapped addresses; an
       IPv6-only one does not hear them. */
    int dual = udp6_bound("::", DUAL_PORT, 0);
    int only = udp6_bound("::", V6ONLY_PORT, 1);
    int tx4 = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in to_dual = lo_addr(DUAL_PORT), to_only = lo_addr(V6ONLY_PORT);
    sendto(tx4, "v4", 2, 0, (struct sockaddr *)&to_dual, sizeof to_dual);
    sendto(tx4, "v4", 2, 0, (struct sockaddr *)&to_only, sizeof to_only);
    flen = sizeof from;
    memset(&from, 0, sizeof from);
    m = recvfrom(dual, buf, sizeof buf, 0, (struct sockaddr *)&from, &flen);
    struct in6_addr mapped;
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped);
    usleep(50000);
    ssize_t none = recv(only, buf, sizeof buf, MSG_DONTWAIT);
    int nerr = errno;
    text = net_slurp("/proc/net/udp6");
    int listed = udp6_line(text, "00000000000000000000000000000000:1393") != NULL &&
                 strstr(net_slurp("/proc/net/udp"), ":1393 ") == NULL;
    tap_ok(dual >= 0 && only >= 0 && m == 2 && !memcmp(&from.sin6_addr, &mapped, 16) && none < 0 && nerr == EAGAIN &&
               listed,
           "[::]:5011 gets an IPv4 datagram from ::ffff:127.0.0.1 and is listed in udp6 only; the IPv6-only [::]:5012 "
           "gets none (%zd, %zd)",
           m, none);
    close(tx4);
    close(only);
    close(dual);
    close(tx);
    close(rx);
}

/* How a recvmmsg batch ended, and what the next call and SO_ERROR see: an
 * error is kept for later only when one stopped a batch after some
 * datagrams. Datagram i of a row is 10 + i bytes, so a byte count taken
 * for a message count or an error would show. */
enum mm_end { MM_FULL, MM_WAITFORONE, MM_TIMEOUT, MM_FAULT_AFTER_TWO, MM_FAULT_AT_ONCE };
static const struct mm_row {
    enum mm_end end;
    const char *how;
    int queued;   /* before the first call; one more is sent before the second */
    unsigned vlen;
    int first;    /* the first call's result, -1 for EFAULT */
    int second;   /* the second call's, -1 for EFAULT */
} mm_rows[] = {
    {MM_FULL, "a full batch", 3, 2, 2, 2},
    {MM_WAITFORONE, "MSG_WAITFORONE", 2, 4, 2, 1},
    {MM_TIMEOUT, "the time-out", 3, 4, 1, 3},
    {MM_FAULT_AFTER_TWO, "a fault on the third entry", 3, 4, 2, -1},
    {MM_FAULT_AT_ONCE, "a fault on the first entry", 1, 4, -1, 2},
};
#define MM_ROWS (sizeof(mm_rows) / sizeof(mm_rows[0]))
#define MM_ENTRIES 4

/* Entries for a batch, their buffers set up. */
static void mm_entries(struct mmsghdr *mm, struct iovec *iov, char (*buf)[64])
{
    memset(mm, 0, MM_ENTRIES * sizeof *mm);
    for (int i = 0; i < MM_ENTRIES; i++) {
        iov[i].iov_base = buf[i];
        iov[i].iov_len = sizeof buf[i];
        mm[i].msg_hdr.msg_iov = &iov[i];
        mm[i].msg_hdr.msg_iovlen = 1;
    }
}

/* The row's first call; entries that fault lie on the page after `edge`,
 * which is not mapped. */
static int mm_first_call(const struct mm_row *r, int rx, char *edge)
{
    static char buf[MM_ENTRIES][64];
    static struct iovec iov[MM_ENTRIES];
    struct mmsghdr *mm = (struct mmsghdr *)edge - MM_ENTRIES;
    if (r->end == MM_FAULT_AFTER_TWO)
        mm = (struct mmsghdr *)edge - 2;
    else if (r->end == MM_FAULT_AT_ONCE)
        mm = (struct mmsghdr *)edge;
    unsigned mapped = r->end == MM_FAULT_AFTER_TWO ? 2 : r->end == MM_FAULT_AT_ONCE ? 0 : MM_ENTRIES;
    if (mapped) {
        struct mmsghdr set[MM_ENTRIES];
        mm_entries(set, iov, buf);
        memcpy(mm, set, mapped * sizeof *mm);
    }
    struct timespec none = {0, 0};
    unsigned flags = r->end == MM_WAITFORONE ? MSG_WAITFORONE : 0;
    return recvmmsg(rx, mm, r->vlen, flags, r->end == MM_TIMEOUT ? &none : NULL);
}

static void check_recvmmsg_row(const struct mm_row *r, char *edge)
{
    int rx = udp_socket(0, MM_PORT), tx = udp_socket(0, 0);
    static const char bytes[32] = "0123456789abcdefghijklmnopqrstu";
    int sent = 0;
    for (; sent < r->queued; sent++)
        send_to(tx, bytes, (size_t)(10 + sent), 0, MM_PORT);
    errno = 0;
    int first = mm_first_call(r, rx, edge);
    int first_errno = errno;
    struct pollfd pfd = {rx, POLLIN, 0};
    poll(&pfd, 1, 0);
    send_to(tx, bytes, (size_t)(10 + sent), 0, MM_PORT);
    sent++;

    char buf[MM_ENTRIES][64];
    struct iovec iov[MM_ENTRIES];
    struct mmsghdr mm[MM_ENTRIES];
    mm_entries(mm, iov, buf);
    errno = 0;
    int second = recvmmsg(rx, mm, MM_ENTRIES, MSG_DONTWAIT, NULL);
    int second_errno = errno;
    int so_error = -1;
    socklen_t len = sizeof so_error;
    getsockopt(rx, SOL_SOCKET, SO_ERROR, &so_error, &len);

    int stored = r->end == MM_FAULT_AFTER_TWO;
    int ok = (r->first < 0 ? first == -1 && first_errno == EFAULT : first == r->first) &&
             (r->second < 0 ? second == -1 && second_errno == EFAULT
                            : second == r->second && mm[0].msg_len == (unsigned)(10 + sent - second)) &&
             !!(pfd.revents & POLLERR) == stored && so_error == 0;
    if (!tap_ok(ok, "recvmmsg ended by %s: %d, then the next call %d, POLLERR %s between, SO_ERROR 0", r->how,
                r->first, r->second, stored ? "set" : "clear"))
        tap_diag("first %d (errno %d), revents %#x, second %d (errno %d, first length %u), SO_ERROR %d", first,
                 first_errno, (unsigned)pfd.revents, second, second_errno, mm[0].msg_len, so_error);
    close(tx);
    close(rx);
}

static void check_recvmmsg_endings(void)
{
    /* Two pages, the second taken away: the batches that fault reach it. */
    char *map = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED || munmap(map + 4096, 4096) != 0) {
        for (unsigned i = 0; i < MM_ROWS; i++)
            tap_ok(0, "recvmmsg ended by %s: no unmapped page to fault on (errno %d)", mm_rows[i].how, errno);
        return;
    }
    for (unsigned i = 0; i < MM_ROWS; i++)
        check_recvmmsg_row(&mm_rows[i], map + 4096);
    munmap(map, 4096);
}

int main(void)
{
    tap_plan(26 + (int)MM_ROWS);
    tap_timeout(120);
    net_mount_views();
    tap_diag("group udp");

    int err = net_lo_ready();
    tap_ok(err == 0, "lo up with 127.0.0.1/8 (%d)", err);
    int rx = udp_socket(0, RX_PORT), tx = udp_socket(0, 0);
    tap_ok(rx >= 0 && tx >= 0, "a receiver bound to 127.0.0.1:5000 and a sender");

    struct sockaddr_in from, self;
    socklen_t from_len = sizeof from, self_len = sizeof self;
    static const char hello[] = "datagram over lo";
    char buf[128];
    ssize_t sent = send_to(tx, hello, sizeof hello, 0, RX_PORT);
    ssize_t n = recv(rx, buf, sizeof buf, MSG_PEEK);
    ssize_t m = recvfrom(rx, buf, sizeof buf, 0, (struct sockaddr *)&from, &from_len);
    getsockname(tx, (struct sockaddr *)&self, &self_len);
    tap_ok(sent == (ssize_t)sizeof hello && n == sent && m == n && !memcmp(buf, hello, sizeof hello),
           "sendto, a peek, then the datagram itself (%zd, %zd, %zd)", sent, n, m);
    tap_ok(from.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && from.sin_port == self.sin_port && self.sin_port != 0,
           "its source is the sender's automatic port on 127.0.0.1");

    tap_ok(sizes_round_trip(rx, tx) == 0, "0 to 65507 bytes arrive as sent");
    errno = 0;
    tap_ok(send_to(tx, big_out, MAX_PAYLOAD + 1, 0, RX_PORT) < 0 && errno == EMSGSIZE,
           "65508 bytes: EMSGSIZE (%d)", errno);

    static const char longer[] = "a datagram longer than the buffer";
    send_to(tx, longer, sizeof longer, 0, RX_PORT);
    m = recv(rx, buf, 8, MSG_TRUNC);
    tap_ok(m == (ssize_t)sizeof longer && !memcmp(buf, longer, 8), "MSG_TRUNC reports the whole length (%zd)", m);

    /* Two datagrams queued: FIONREAD gives the first one's length. */
    send_to(tx, "first", 5, 0, RX_PORT);
    send_to(tx, "second", 6, 0, RX_PORT);
    int inq = -1, outq = -1;
    int r1 = ioctl(rx, FIONREAD, &inq), r2 = ioctl(tx, TIOCOUTQ, &outq);
    tap_ok(r1 == 0 && inq == 5, "FIONREAD: the next datagram's 5 bytes (%d)", inq);
    tap_ok(r2 == 0 && outq == 0, "SIOCOUTQ: nothing left in flight (%d)", outq);

    int zero = 0;
    char a[16] = {0}, b[16] = {0}, c[16] = {0};
    int ok = setsockopt(rx, SOL_SOCKET, SO_PEEK_OFF, &zero, sizeof zero) == 0;
    ssize_t p1 = recv(rx, a, sizeof a, MSG_PEEK), p2 = recv(rx, b, sizeof b, MSG_PEEK);
    ssize_t r = recv(rx, c, sizeof c, 0);
    tap_ok(ok && p1 == 5 && !memcmp(a, "first", 5) && p2 == 6 && !memcmp(b, "second", 6) && r == 5 &&
               !memcmp(c, "first", 5),
           "with SO_PEEK_OFF peeks advance through the queue, a read takes the head (%zd, %zd, %zd)", p1, p2, r);
    /* The read moved the offset back by 5: "second" stays peeked, so a
       peek finds nothing new until it is read and another arrives. */
    errno = 0;
    r = recv(rx, c, sizeof c, MSG_PEEK | MSG_DONTWAIT);
    int peek_errno = errno;
    ssize_t r3 = recv(rx, c, sizeof c, 0);
    send_to(tx, "third", 5, 0, RX_PORT);
    ssize_t r4 = recv(rx, a, sizeof a, MSG_PEEK);
    recv(rx, b, sizeof b, 0);
    tap_ok(r < 0 && peek_errno == EAGAIN && r3 == 6 && !memcmp(c, "second", 6) && r4 == 5 && !memcmp(a, "third", 5),
           "reads move the peek offset back by what they take (%zd/%d, %zd, %zd)", r, peek_errno, r3, r4);
    int off = -1;
    setsockopt(rx, SOL_SOCKET, SO_PEEK_OFF, &off, sizeof off);

    /* recvmmsg takes several datagrams in one call. */
    for (int i = 0; i < 3; i++)
        send_to(tx, "mm", (size_t)(i + 1), 0, RX_PORT);
    char mbuf[4][8];
    struct iovec iov[4];
    struct mmsghdr mm[4];
    memset(mm, 0, sizeof mm);
    for (int i = 0; i < 4; i++) {
        iov[i].iov_base = mbuf[i];
        iov[i].iov_len = sizeof mbuf[i];
        mm[i].msg_hdr.msg_iov = &iov[i];
        mm[i].msg_hdr.msg_iovlen = 1;
    }
    int got = recvmmsg(rx, mm, 4, MSG_DONTWAIT, NULL);
    tap_ok(got == 3 && mm[0].msg_len == 1 && mm[1].msg_len == 2 && mm[2].msg_len == 3,
           "recvmmsg takes the three queued datagrams (%d)", got);
    check_recvmmsg_endings();

    /* Joined sends: UDP_CORK, then MSG_MORE. */
    int one = 1;
    setsockopt(tx, SOL_UDP, UDP_CORK, &one, sizeof one);
    send_to(tx, "cork", 4, 0, RX_PORT);
    send_to(tx, "ed", 2, 0, RX_PORT);
    errno = 0;
    tap_ok(recv(rx, buf, sizeof buf, MSG_DONTWAIT) < 0 && errno == EAGAIN, "a corked socket sends nothing yet");
    setsockopt(tx, SOL_UDP, UDP_CORK, &zero, sizeof zero);
    n = recv(rx, buf, sizeof buf, 0);
    tap_ok(n == 6 && !memcmp(buf, "corked", 6), "uncorking sends one datagram of both writes (%zd)", n);
    send_to(tx, "more", 4, MSG_MORE, RX_PORT);
    send_to(tx, "!", 1, 0, RX_PORT);
    n = recv(rx, buf, sizeof buf, 0);
    tap_ok(n == 5 && !memcmp(buf, "more!", 5), "MSG_MORE joins a write to the next (%zd)", n);

    /* A segment size: one 2500-byte send arrives as 1000, 1000 and 500. */
    int seg = 1000;
    ok = setsockopt(tx, SOL_UDP, UDP_SEGMENT, &seg, sizeof seg) == 0;
    sent = send_to(tx, big_out, 2500, 0, RX_PORT);
    ssize_t s1 = recv(rx, big_in, sizeof big_in, 0), s2 = recv(rx, big_in, sizeof big_in, 0);
    ssize_t s3 = recv(rx, big_in, sizeof big_in, 0);
    tap_ok(ok && sent == 2500 && s1 == 1000 && s2 == 1000 && s3 == 500 && !memcmp(big_in, big_out + 2000, 500),
           "UDP_SEGMENT 1000: 2500 bytes arrive as three datagrams (%zd: %zd %zd %zd)", sent, s1, s2, s3);
    seg = 0;
    setsockopt(tx, SOL_UDP, UDP_SEGMENT, &seg, sizeof seg);

    /* A closed port: the connected socket reads ECONNREFUSED; with
       IP_RECVERR an unconnected one also queues the ICMP error. */
    int conn = udp_socket(0, 0);
    struct sockaddr_in closed = lo_addr(CLOSED_PORT);
    connect(conn, (struct sockaddr *)&closed, sizeof closed);
    send(conn, "x", 1, 0);
    wait_for(conn, POLLIN);
    errno = 0;
    tap_ok(recv(conn, buf, sizeof buf, MSG_DONTWAIT) < 0 && errno == ECONNREFUSED,
           "a connected socket reads ECONNREFUSED from a closed port (%d)", errno);
    int re = udp_socket(0, 0);
    setsockopt(re, SOL_IP, IP_RECVERR, &one, sizeof one);
    send_to(re, "y", 1, 0, CLOSED_PORT);
    int ev = wait_for(re, 0);
    struct sock_extended_err ee = {0};
    struct sockaddr_in offender = {0};
    err = read_error_queue(re, &ee, &offender);
    tap_ok((ev & POLLERR) && err == 0 && ee.ext_errno == ECONNREFUSED && ee.ext_origin == SO_EE_ORIGIN_ICMP &&
               ee.ext_type == 3 && ee.ext_code == 3 && offender.sin_port == htons(CLOSED_PORT),
           "IP_RECVERR: port unreachable on the error queue (%d: errno %u origin %u type %u code %u)", err,
           ee.ext_errno, ee.ext_origin, ee.ext_type, ee.ext_code);
    close(conn);
    close(re);

    /* poll: readable only with a datagram queued; writable always. */
    struct pollfd pr = {rx, POLLIN | POLLOUT, 0};
    int quiet = poll(&pr, 1, 0) == 1 && pr.revents == POLLOUT;
    send_to(tx, "p", 1, 0, RX_PORT);
    int ready = wait_for(rx, POLLIN) == POLLIN;
    recv(rx, buf, sizeof buf, 0);
    tap_ok(quiet && ready, "poll: POLLIN only once a datagram is queued, POLLOUT throughout");

    /* UDP-Lite: a receiver demanding 20 covered bytes drops a datagram
       covering 12 and takes one covering 20 and a fully covered one. */
    int lrx = udp_socket(IPPROTO_UDPLITE, LITE_PORT), ltx = udp_socket(IPPROTO_UDPLITE, 0);
    int cov = 20;
    ok = lrx >= 0 && ltx >= 0 && setsockopt(lrx, IPPROTO_UDPLITE, UDPLITE_RECV_CSCOV, &cov, sizeof cov) == 0;
    static const char lite[40] = "partly covered UDP-Lite datagram";
    ssize_t cov_got[3];
    static const int cover[] = {12, 20, 0};
    for (int i = 0; i < 3; i++) {
        setsockopt(ltx, IPPROTO_UDPLITE, UDPLITE_SEND_CSCOV, &cover[i], sizeof cover[i]);
        send_to(ltx, lite, sizeof lite, 0, LITE_PORT);
        cov_got[i] = recv(lrx, buf, sizeof buf, MSG_DONTWAIT);
    }
    tap_ok(ok && cov_got[0] < 0 && cov_got[1] == (ssize_t)sizeof lite && cov_got[2] == (ssize_t)sizeof lite &&
               !memcmp(buf, lite, sizeof lite),
           "UDP-Lite RECV_CSCOV 20: coverage 12 dropped, 20 and full taken (%zd %zd %zd)", cov_got[0], cov_got[1],
           cov_got[2]);
    errno = 0;
    tap_ok(setsockopt(tx, IPPROTO_UDPLITE, UDPLITE_SEND_CSCOV, &cov, sizeof cov) < 0 && errno == ENOPROTOOPT,
           "a UDP socket refuses the UDP-Lite options: ENOPROTOOPT (%d)", errno);

    /* The address word as the board reads it: 127.0.0.1 is 7F000001. */
    tap_ok(strstr(net_slurp("/proc/net/udp"), " 7F000001:1388 00000000:0000 07 ") != NULL,
           "/proc/net/udp lists 127.0.0.1:5000, unconnected");
    tap_ok(strstr(net_slurp("/proc/net/udplite"), " 7F000001:138A ") != NULL, "/proc/net/udplite lists port 5002");
    close(lrx);
    close(ltx);
    close(tx);
    close(rx);
    check_udp6();
    return tap_done();
}
