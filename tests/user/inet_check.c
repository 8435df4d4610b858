/*
 * AF_INET sockets from a program run as /init, in TAP. Group "inet": the
 * family's numbers agree with the C library's; socket() for each type and
 * protocol; a UDP socket over lo bound, named, connected, shut down; an
 * automatic port inside ip_local_port_range; lo's address set and read
 * back with SIOCSIFADDR and SIOCGIFADDR; SOCK_STREAM made as TCP.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tap.h"

/* The C library's numbers, kept before this system's header declares the
   same names. */
enum {
    /* The values are fixed here, while the names still mean the C library's. After the #undef
       block the same names come from orvek/in_abi.h, so a new entry also needs its #undef and its
       assertion below. */
    LIBC_IPPROTO_ICMP = IPPROTO_ICMP,
    LIBC_IPPROTO_UDP = IPPROTO_UDP,
    LIBC_IPPROTO_TCP = IPPROTO_TCP,
    LIBC_IPPROTO_RAW = IPPROTO_RAW,
    LIBC_IPPROTO_UDPLITE = IPPROTO_UDPLITE,
    LIBC_IPPROTO_MPTCP = IPPROTO_MPTCP,
    LIBC_IPPROTO_MAX = IPPROTO_MAX,
    LIBC_INADDR_LOOPBACK = INADDR_LOOPBACK,
    LIBC_SIOCGIFADDR = SIOCGIFADDR,
    LIBC_SIOCSIFADDR = SIOCSIFADDR,
    LIBC_SIOCGIFNETMASK = SIOCGIFNETMASK,
    LIBC_SIOCADDRT = SIOCADDRT,
    LIBC_SIOCDARP = SIOCDARP,
    LIBC_SIOCGIFPFLAGS = SIOCGIFPFLAGS,
    LIBC_SOCKADDR_IN = sizeof(struct sockaddr_in),
};
#undef IPPROTO_IP
#undef IPPROTO_ICMP
#undef IPPROTO_IGMP
#undef IPPROTO_IPIP
#undef IPPROTO_TCP
#undef IPPROTO_EGP
#undef IPPROTO_PUP
#undef IPPROTO_UDP
#undef IPPROTO_IDP
#undef IPPROTO_TP
#undef IPPROTO_DCCP
#undef IPPROTO_IPV6
#undef IPPROTO_RSVP
#undef IPPROTO_GRE
#undef IPPROTO_ESP
#undef IPPROTO_AH
#undef IPPROTO_MTP
#undef IPPROTO_BEETPH
#undef IPPROTO_ENCAP
#undef IPPROTO_PIM
#undef IPPROTO_COMP
#undef IPPROTO_L2TP
#undef IPPROTO_SCTP
#undef IPPROTO_UDPLITE
#undef IPPROTO_MPLS
#undef IPPROTO_ETHERNET
#undef IPPROTO_RAW
#undef IPPROTO_MPTCP
#undef IPPROTO_MAX
#undef INADDR_ANY
#undef INADDR_LOOPBACK
#undef SIOCADDRT
#undef SIOCDELRT
#undef SIOCRTMSG
#undef SIOCGIFADDR
#undef SIOCSIFADDR
#undef SIOCGIFDSTADDR
#undef SIOCSIFDSTADDR
#undef SIOCGIFBRDADDR
#undef SIOCSIFBRDADDR
#undef SIOCGIFNETMASK
#undef SIOCSIFNETMASK
#undef SIOCSIFPFLAGS
#undef SIOCGIFPFLAGS
#undef SIOCDARP
#undef SIOCGARP
#undef SIOCSARP
#include "orvek/in_abi.h"

/* A disagreement stops the build, so these comparisons take no TAP line. The casts bring both
   sides to int; the largest address compared, 0x7f000001, still fits. */
_Static_assert((int)LIBC_IPPROTO_ICMP == (int)IPPROTO_ICMP, "IPPROTO_ICMP");
_Static_assert((int)LIBC_IPPROTO_UDP == (int)IPPROTO_UDP, "IPPROTO_UDP");
_Static_assert((int)LIBC_IPPROTO_TCP == (int)IPPROTO_TCP, "IPPROTO_TCP");
_Static_assert((int)LIBC_IPPROTO_RAW == (int)IPPROTO_RAW, "IPPROTO_RAW");
_Static_assert((int)LIBC_IPPROTO_UDPLITE == (int)IPPROTO_UDPLITE, "IPPROTO_UDPLITE");
_Static_assert((int)LIBC_IPPROTO_MPTCP == (int)IPPROTO_MPTCP, "IPPROTO_MPTCP");
_Static_assert((int)LIBC_IPPROTO_MAX == (int)IPPROTO_MAX, "IPPROTO_MAX");
_Static_assert((int)LIBC_INADDR_LOOPBACK == (int)INADDR_LOOPBACK, "INADDR_LOOPBACK");
_Static_assert((int)LIBC_SIOCGIFADDR == (int)SIOCGIFADDR, "SIOCGIFADDR");
_Static_assert((int)LIBC_SIOCSIFADDR == (int)SIOCSIFADDR, "SIOCSIFADDR");
_Static_assert((int)LIBC_SIOCGIFNETMASK == (int)SIOCGIFNETMASK, "SIOCGIFNETMASK");
_Static_assert((int)LIBC_SIOCADDRT == (int)SIOCADDRT, "SIOCADDRT");
_Static_assert((int)LIBC_SIOCDARP == (int)SIOCDARP, "SIOCDARP");
_Static_assert((int)LIBC_SIOCGIFPFLAGS == (int)SIOCGIFPFLAGS, "SIOCGIFPFLAGS");
_Static_assert((int)LIBC_SOCKADDR_IN == (int)SOCKADDR_IN_SIZE, "sockaddr_in");

/* Returns 0, or -1 with errno set for main() to print. The flag requests work on a socket of any
   family, so an AF_UNIX one keeps this step independent of the AF_INET code under test. */
static int lo_up(void)
{
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strcpy(ifr.ifr_name, "lo");
    if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) < 0)
        return -1;
    /* SIOCSIFFLAGS replaces the whole flag word, so the flags just read are kept and IFF_UP is
       added to them. */
    ifr.ifr_flags |= IFF_UP;
    int r = ioctl(s, SIOCSIFFLAGS, &ifr);
    close(s);
    return r;
}

/* Takes address and port in host order and stores them in network order: 0x7f000001 becomes the
   bytes 7f 00 00 01, port 9 the bytes 00 09. */
static struct sockaddr_in sin_of(unsigned addr, unsigned port)
{
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(addr);
    a.sin_port = htons(port);
    return a;
}

struct creation {
    /* err is the errno socket() must fail with; 0 means that it must succeed. */
    int type, protocol, err;
    const char *what;
};

static void socket_table(void)
{
    static const struct creation cases[] = {
        {SOCK_DGRAM, 0, 0, "(SOCK_DGRAM, 0) is UDP"},
        {SOCK_DGRAM, IPPROTO_UDP, 0, "(SOCK_DGRAM, IPPROTO_UDP)"},
        {SOCK_RAW, IPPROTO_UDP, 0, "(SOCK_RAW, IPPROTO_UDP) for a privileged caller"},
        {SOCK_RAW, 0, EPROTONOSUPPORT, "(SOCK_RAW, 0) has no protocol"},
        {SOCK_SEQPACKET, 0, ESOCKTNOSUPPORT, "SOCK_SEQPACKET has no entry"},
        {SOCK_DGRAM, IPPROTO_MAX, EINVAL, "protocol 263 is refused"},
        {SOCK_DGRAM, -1, EINVAL, "a negative protocol is refused"},
        {SOCK_STREAM, 0, 0, "(SOCK_STREAM, 0) is TCP"},
    };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        errno = 0;
        int fd = socket(AF_INET, cases[i].type, cases[i].protocol);
        /* errno is saved before tap_ok() prints, and counts as 0 when a descriptor was returned,
           so one comparison serves both kinds of row. */
        int err = fd < 0 ? errno : 0;
        tap_ok(err == cases[i].err, "socket %s (errno %d)", cases[i].what, err);
        if (fd >= 0)
            close(fd);
    }
}

int main(void)
{
    /* Eight rows of socket_table() and nine checks below make 17; a row added to the table raises
       this number too. */
    tap_plan(17);
    tap_diag("group inet");
    socket_table();
    /* A failure is only a diagnostic, so the plan stays the same. */
    if (lo_up() < 0)
        tap_diag("lo cannot be brought up: %d", errno);

    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    /* Port 0 asks bind() to choose a free port. */
    struct sockaddr_in a = sin_of(INADDR_LOOPBACK, 0), got;
    socklen_t len = sizeof(got);
    TAP_SYSCALL_OK(bind(fd, (struct sockaddr *)&a, sizeof(a)));
    memset(&got, 0, sizeof(got));
    getsockname(fd, (struct sockaddr *)&got, &len);
    unsigned port = ntohs(got.sin_port);
    tap_ok(len == sizeof(got) && got.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && port >= INET_DEFAULT_PORT_LOW &&
               port <= INET_DEFAULT_PORT_HIGH,
           "bind to 127.0.0.1 port 0 takes port %u inside ip_local_port_range", port);
    /* The length is both input and output, so it is set to the full size again before each call
       that fills got. */
    len = sizeof(got);
    TAP_SYSCALL_FAILS(getpeername(fd, (struct sockaddr *)&got, &len), ENOTCONN);

    /* This socket is never bound by hand: connect() has to give it both its local address and its
       port. A UDP connect sends nothing, so port 9 needs no listener. */
    int fd2 = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in peer = sin_of(INADDR_LOOPBACK, 9);
    tap_ok(connect(fd2, (struct sockaddr *)&peer, sizeof(peer)) == 0, "connect to 127.0.0.1:9 binds automatically");
    len = sizeof(got);
    getsockname(fd2, (struct sockaddr *)&got, &len);
    port = ntohs(got.sin_port);
    tap_ok(got.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && port >= INET_DEFAULT_PORT_LOW && port <= INET_DEFAULT_PORT_HIGH,
           "the connected socket is named 127.0.0.1:%u", port);
    len = sizeof(got);
    getpeername(fd2, (struct sockaddr *)&got, &len);
    tap_ok(got.sin_port == htons(9) && got.sin_addr.s_addr == htonl(INADDR_LOOPBACK), "its peer is 127.0.0.1:9");
    TAP_SYSCALL_OK(shutdown(fd2, SHUT_RDWR));
    /* The first socket was bound but never connected, so its shutdown must fail where the one on
       fd2 succeeds. */
    TAP_SYSCALL_FAILS(shutdown(fd, SHUT_WR), ENOTCONN);

    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strcpy(ifr.ifr_name, "lo");
    struct sockaddr_in lo_addr = sin_of(INADDR_LOOPBACK, 0);
    /* Both address structures are 16 bytes long, so the copy fills ifr_addr exactly. */
    memcpy(&ifr.ifr_addr, &lo_addr, sizeof(lo_addr));
    int set = ioctl(fd, SIOCSIFADDR, &ifr);
    /* Cleared so that the address checked below must come from SIOCGIFADDR and not from the
       request just sent. The name lies outside this field and still selects lo. */
    memset(&ifr.ifr_addr, 0, sizeof(ifr.ifr_addr));
    int get = ioctl(fd, SIOCGIFADDR, &ifr);
    struct sockaddr_in back;
    memcpy(&back, &ifr.ifr_addr, sizeof(back));
    /* The printed errno has a meaning only when set or get is -1. */
    tap_ok(set == 0 && get == 0 && back.sin_family == AF_INET && back.sin_addr.s_addr == htonl(INADDR_LOOPBACK),
           "SIOCGIFADDR on lo reads back 127.0.0.1 (set %d, get %d, errno %d)", set, get, errno);
    close(fd);
    close(fd2);
    return tap_done();
}
