/*
 * Network group "udp", run as /init: datagrams over lo at 127.0.0.1,
 * between a bound receiver and an unbound sender that is given a port on
 * its first send; the payload and the source address read back, a peek
 * that leaves the datagram queued, a connected sender, a zero-length
 * datagram, a datagram cut to a small buffer with MSG_TRUNC, and an empty
 * queue answering EAGAIN. Reported in TAP.
 */
#include "netcheck.h"

static int udp_socket(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct timeval tv = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (port) {
        struct sockaddr_in a = {AF_INET, htons(port), {htonl(INADDR_LOOPBACK)}, {0}};
        if (bind(fd, (struct sockaddr *)&a, sizeof a) != 0)
            return -1;
    }
    return fd;
}

int main(void)
{
    tap_plan(9);
    tap_timeout(60);
    net_mount_views();
    tap_diag("group udp");

    int err = net_lo_ready();
    tap_ok(err == 0, "lo up with 127.0.0.1/8 (%d)", err);
    int rx = udp_socket(5000), tx = udp_socket(0);
    tap_ok(rx >= 0 && tx >= 0, "a receiver bound to 127.0.0.1:5000 and a sender");

    struct sockaddr_in to = {AF_INET, htons(5000), {htonl(INADDR_LOOPBACK)}, {0}}, from;
    socklen_t from_len = sizeof from;
    static const char hello[] = "datagram over lo";
    char buf[128];
    ssize_t sent = sendto(tx, hello, sizeof hello, 0, (struct sockaddr *)&to, sizeof to);
    tap_ok(sent == (ssize_t)sizeof hello, "sendto 127.0.0.1:5000 (%zd, errno %d)", sent, sent < 0 ? errno : 0);

    ssize_t n = recv(rx, buf, sizeof buf, MSG_PEEK);
    ssize_t m = recvfrom(rx, buf, sizeof buf, 0, (struct sockaddr *)&from, &from_len);
    struct sockaddr_in self;
    socklen_t self_len = sizeof self;
    getsockname(tx, (struct sockaddr *)&self, &self_len);
    tap_ok(n == (ssize_t)sizeof hello && m == n && !memcmp(buf, hello, sizeof hello),
           "a peek, then the datagram itself (%zd, %zd)", n, m);
    tap_ok(from.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && from.sin_port == self.sin_port && self.sin_port != 0,
           "its source is the sender's automatic port on 127.0.0.1");

    tap_ok(connect(tx, (struct sockaddr *)&to, sizeof to) == 0 && send(tx, buf, 0, 0) == 0 &&
               recv(rx, buf, sizeof buf, 0) == 0,
           "a zero-length datagram from a connected sender");
    static const char longer[] = "a datagram longer than the buffer";
    n = send(tx, longer, sizeof longer, 0);
    m = recv(rx, buf, 8, MSG_TRUNC);
    tap_ok(n == (ssize_t)sizeof longer && m == (ssize_t)sizeof longer && !memcmp(buf, longer, 8),
           "MSG_TRUNC reports the whole length of a cut datagram (%zd)", m);
    errno = 0;
    tap_ok(recv(rx, buf, sizeof buf, MSG_DONTWAIT) < 0 && errno == EAGAIN, "the queue is empty: EAGAIN (%d)", errno);
    tap_ok(strstr(net_slurp("/proc/net/udp"), ":1388 ") != NULL, "/proc/net/udp lists port 5000");
    close(tx);
    close(rx);
    return tap_done();
}
