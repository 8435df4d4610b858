/* A small nc for the board's shell:
 *
 *   nc [-46u] HOST PORT      connect, then copy standard input to the peer
 *                            and what the peer sends to standard output
 *   nc -l [-46u] [HOST] PORT wait for one peer on PORT (on HOST's address),
 *                            then the same
 *
 * Over TCP the end of standard input is sent as a half-close and nc ends
 * when both directions have ended. Over UDP each read of standard input is
 * one datagram; the listener answers the first sender; nc ends at the end
 * of standard input. Errors say "nc: what: reason" with exit status 1; a
 * wrong command line gives the usage line and status 2. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tool.h"

static const char usage_args[] = "[-46lu] [HOST] PORT";

union address {
    struct sockaddr sa;
    struct sockaddr_in in;
    struct sockaddr_in6 in6;
};

static socklen_t address_len(const union address* a)
{
    return a->sa.sa_family == AF_INET6 ? sizeof a->in6 : sizeof a->in;
}

/* HOST (NULL: the wildcard of the family) and PORT as a socket address. */
static void parse_address(union address* a, int family, const char* host, const char* port)
{
    char* end;
    long p = port[0] >= '0' && port[0] <= '9' ? strtol(port, &end, 10) : -1;
    if (p < 0 || p > 65535 || *end) {
        fprintf(stderr, "%s: invalid port: '%s'\n", tool_name, port);
        tool_usage(usage_args, 2);
    }
    memset(a, 0, sizeof *a);
    if (!host) {
        a->sa.sa_family = (sa_family_t)(family == AF_INET6 ? AF_INET6 : AF_INET);
    } else if (family != AF_INET6 && inet_pton(AF_INET, host, &a->in.sin_addr) == 1) {
        a->sa.sa_family = AF_INET;
    } else if (family != AF_INET && inet_pton(AF_INET6, host, &a->in6.sin6_addr) == 1) {
        a->sa.sa_family = AF_INET6;
    } else {
        fprintf(stderr, "%s: %s: not an IPv%s address\n", tool_name, host, family == AF_INET6 ? "6" : "4");
        exit(2);
    }
    if (a->sa.sa_family == AF_INET6)
        a->in6.sin6_port = htons((unsigned short)p);
    else
        a->in.sin_port = htons((unsigned short)p);
}

static int write_all(int fd, const char* buf, size_t len)
{
    while (len) {
        ssize_t n = write(fd, buf, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        buf += n;
        len -= (size_t)n;
    }
    return 0;
}

/* Copies both ways between standard input/output and the connected s. */
static int relay(int s, int datagram)
{
    int in_open = 1, peer_open = 1;
    static char buf[16384];
    while (datagram ? in_open : (in_open || peer_open)) {
        struct pollfd p[2] = {{in_open ? 0 : -1, POLLIN, 0}, {peer_open ? s : -1, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            tool_error("poll");
            return 1;
        }
        if (p[0].revents) {
            ssize_t n = read(0, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                tool_error("standard input");
                return 1;
            }
            if (n == 0) {
                in_open = 0;
                if (!datagram)
                    shutdown(s, SHUT_WR);
            } else if (datagram ? send(s, buf, (size_t)n, 0) < 0 : write_all(s, buf, (size_t)n) < 0) {
                tool_error("send");
                return 1;
            }
        }
        if (p[1].revents) {
            ssize_t n = recv(s, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                tool_error("receive");
                return 1;
            }
            if (n == 0 && !datagram) {
                peer_open = 0;
            } else if (write_all(1, buf, (size_t)n) < 0) {
                tool_error("standard output");
                return 1;
            }
        }
    }
    return 0;
}

int main(int argc, char** argv)
{
    tool_start(argv, "nc");
    int family = AF_UNSPEC, listen_mode = 0, udp = 0, opt;
    while ((opt = getopt(argc, argv, "46lu")) != -1) {
        if (opt == '4')
            family = AF_INET;
        else if (opt == '6')
            family = AF_INET6;
        else if (opt == 'l')
            listen_mode = 1;
        else if (opt == 'u')
            udp = 1;
        else
            tool_bad_option("", usage_args, 2);
    }
    int operands = argc - optind;
    if (operands < (listen_mode ? 1 : 2) || operands > 2)
        tool_usage(usage_args, 2);
    const char* host = operands == 2 ? argv[optind] : NULL;
    union address addr;
    parse_address(&addr, family, host, argv[argc - 1]);

    int type = (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC;
    int s = socket(addr.sa.sa_family, type, 0);
    if (s < 0) {
        tool_error("socket");
        return 1;
    }
    if (!listen_mode) {
        if (connect(s, &addr.sa, address_len(&addr)) < 0) {
            tool_error("connect");
            return 1;
        }
        return tool_finish(relay(s, udp));
    }
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(s, &addr.sa, address_len(&addr)) < 0) {
        tool_error("bind");
        return 1;
    }
    if (udp) {
        /* The first datagram names the peer to answer. */
        static char first[65536];
        union address peer;
        socklen_t plen = sizeof peer;
        ssize_t n = recvfrom(s, first, sizeof first, 0, &peer.sa, &plen);
        if (n < 0 || connect(s, &peer.sa, plen) < 0) {
            tool_error("receive");
            return 1;
        }
        if (write_all(1, first, (size_t)n) < 0) {
            tool_error("standard output");
            return 1;
        }
        return tool_finish(relay(s, 1));
    }
    if (listen(s, 1) < 0) {
        tool_error("listen");
        return 1;
    }
    int c;
    while ((c = accept4(s, NULL, NULL, SOCK_CLOEXEC)) < 0 && errno == EINTR)
        ;
    if (c < 0) {
        tool_error("accept");
        return 1;
    }
    close(s);
    return tool_finish(relay(c, 0));
}
