/* A small ping for the board's shell: "ping [-4|-6] [-c COUNT] HOST" sends
 * ICMP or ICMPv6 echo requests of 56 data bytes once a second and reports
 * each reply with its sequence number and round-trip time, then the totals.
 * It uses an echo ("ping") socket; where the group range of
 * net.ipv4.ping_group_range leaves the caller out, a raw socket, which needs
 * CAP_NET_RAW. Exit status 0 when a reply came, 1 when none did, 2 on an
 * error. Without -c it runs until interrupted. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "tool.h"

static const char usage_args[] = "[-4|-6] [-c COUNT] HOST";
enum {
    DATA_LEN = 56,
    ECHO_REQUEST4 = 8,
    ECHO_REPLY4 = 0,
    ECHO_REQUEST6 = 128,
    ECHO_REPLY6 = 129
};

static volatile sig_atomic_t interrupted;

static void on_interrupt(int sig)
{
    (void)sig;
    interrupted = 1;
}

static double now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

/* The ones' complement sum of an ICMP message (raw IPv4 sockets only: the
 * kernel sums echo sockets' and ICMPv6 messages itself). */
static uint16_t icmp_sum(const unsigned char* p, size_t len)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < len; i += 2)
        sum += (uint32_t)(p[i] << 8 | p[i + 1]);
    if (len & 1)
        sum += (uint32_t)(p[len - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return (uint16_t)~sum;
}

int main(int argc, char** argv)
{
    tool_start(argv, "ping");
    int family = AF_UNSPEC, opt;
    long count = -1;
    while ((opt = getopt(argc, argv, "46c:")) != -1) {
        if (opt == '4') {
            family = AF_INET;
        } else if (opt == '6') {
            family = AF_INET6;
        } else if (opt == 'c') {
            char* end;
            errno = 0;
            count = optarg[0] >= '0' && optarg[0] <= '9' ? strtol(optarg, &end, 10) : -1;
            if (count < 1 || errno || *end) {
                fprintf(stderr, "%s: invalid count: '%s'\n", tool_name, optarg);
                tool_usage(usage_args, 2);
            }
        } else {
            tool_bad_option("c", usage_args, 2);
        }
    }
    if (optind + 1 != argc)
        tool_usage(usage_args, 2);
    const char* host = argv[optind];

    union {
        struct sockaddr sa;
        struct sockaddr_in in;
        struct sockaddr_in6 in6;
    } to;
    memset(&to, 0, sizeof to);
    if ((family == AF_UNSPEC || family == AF_INET) && inet_pton(AF_INET, host, &to.in.sin_addr) == 1) {
        to.in.sin_family = AF_INET;
    } else if ((family == AF_UNSPEC || family == AF_INET6) && inet_pton(AF_INET6, host, &to.in6.sin6_addr) == 1) {
        to.in6.sin6_family = AF_INET6;
    } else {
        fprintf(stderr, "%s: %s: not an IPv%s address\n", tool_name, host, family == AF_INET6 ? "6" : "4");
        return 2;
    }
    int v6 = to.sa.sa_family == AF_INET6;
    socklen_t tolen = v6 ? sizeof to.in6 : sizeof to.in;
    int proto = v6 ? IPPROTO_ICMPV6 : IPPROTO_ICMP;

    int raw = 0;
    int fd = socket(to.sa.sa_family, SOCK_DGRAM | SOCK_CLOEXEC, proto);
    if (fd < 0 && (errno == EACCES || errno == EPERM)) {
        fd = socket(to.sa.sa_family, SOCK_RAW | SOCK_CLOEXEC, proto);
        raw = 1;
    }
    if (fd < 0) {
        tool_error("socket");
        return 2;
    }
    /* An echo socket's identifier is its port; a raw socket's is ours. */
    uint16_t ident = (uint16_t)getpid();
    if (!raw) {
        union {
            struct sockaddr_in in;
            struct sockaddr_in6 in6;
        } me;
        socklen_t len = sizeof me;
        memset(&me, 0, sizeof me);
        me.in.sin_family = (sa_family_t)to.sa.sa_family;
        if (bind(fd, (struct sockaddr*)&me, v6 ? sizeof me.in6 : sizeof me.in) == 0 &&
            getsockname(fd, (struct sockaddr*)&me, &len) == 0)
            ident = ntohs(v6 ? me.in6.sin6_port : me.in.sin_port);
    }

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_interrupt;
    sigaction(SIGINT, &sa, NULL);

    printf("PING %s: %d data bytes\n", host, DATA_LEN);
    fflush(stdout);
    long sent = 0, received = 0;
    double sent_at[64] = {0};
    while (!interrupted && (count < 0 || sent < count)) {
        unsigned char msg[8 + DATA_LEN];
        uint16_t seq = (uint16_t)(sent + 1);
        memset(msg, 0, sizeof msg);
        msg[0] = v6 ? ECHO_REQUEST6 : ECHO_REQUEST4;
        msg[4] = (unsigned char)(ident >> 8);
        msg[5] = (unsigned char)ident;
        msg[6] = (unsigned char)(seq >> 8);
        msg[7] = (unsigned char)seq;
        for (int i = 0; i < DATA_LEN; i++)
            msg[8 + i] = (unsigned char)i;
        if (raw && !v6) {
            uint16_t sum = icmp_sum(msg, sizeof msg);
            msg[2] = (unsigned char)(sum >> 8);
            msg[3] = (unsigned char)sum;
        }
        sent_at[seq % 64] = now_ms();
        if (sendto(fd, msg, sizeof msg, 0, &to.sa, tolen) < 0) {
            tool_error("sendto");
            return 2;
        }
        sent++;
        /* Replies for up to a second (the wait before the next request). */
        double until = now_ms() + 1000.0;
        for (;;) {
            double left = until - now_ms();
            if (left <= 0 || interrupted)
                break;
            struct pollfd p = {fd, POLLIN, 0};
            int n = poll(&p, 1, (int)left + 1);
            if (n <= 0)
                continue;
            unsigned char in[1500];
            ssize_t got = recv(fd, in, sizeof in, 0);
            if (got < 0)
                continue;
            const unsigned char* icmp = in;
            size_t len = (size_t)got;
            if (raw && !v6) {
                size_t ihl = (size_t)(in[0] & 15) * 4;
                if (len < ihl + 8)
                    continue;
                icmp += ihl;
                len -= ihl;
            }
            if (len < 8 || icmp[0] != (v6 ? ECHO_REPLY6 : ECHO_REPLY4))
                continue;
            if (raw && (uint16_t)(icmp[4] << 8 | icmp[5]) != ident)
                continue;
            uint16_t rseq = (uint16_t)(icmp[6] << 8 | icmp[7]);
            double rtt = now_ms() - sent_at[rseq % 64];
            received++;
            printf("%zu bytes from %s: icmp_seq=%u time=%.3f ms\n", len, host, rseq, rtt);
            fflush(stdout);
            if (count > 0 && sent >= count && received >= sent)
                break;
        }
    }
    printf("--- %s ping statistics ---\n", host);
    printf("%ld packets transmitted, %ld received, %ld%% packet loss\n", sent, received,
           sent ? (sent - received) * 100 / sent : 0);
    return tool_finish(received ? 0 : 1);
}
