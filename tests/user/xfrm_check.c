/*
 * Run as /init: IPsec over the loopback device with the test module
 * xfrm_test (a null-cipher ESP type, a key manager and the command device
 * /dev/xfrm_test, minor 243). Before the module is loaded, ESP in UDP to a
 * socket with UDP_ENCAP has no ESP handler to go to and is answered with
 * port unreachable, which reaches the sender's error queue. With the module
 * and lo's disable_xfrm and disable_policy at 0, a transport association
 * pair between 127.0.0.1 and 127.0.0.2 carries UDP both ways, and leaves
 * a payload MTU of the plain route's less the ESP header (the type keeps no
 * crypto transform in its states); a packet
 * socket on lo sees only ESP while the receivers get the plaintext; one
 * captured ESP frame sent again from the packet socket (with lo's
 * route_localnet and accept_local at 1, so that a frame without the
 * stack's own route, from and to loopback addresses of ours, is routed) is
 * dropped as a replay and counted once; a policy without its association
 * asks the key manager, which declines, and nothing leaves in the clear;
 * an outbound block policy makes a UDP and a raw socket's sends fail with
 * EPERM and an inbound one keeps datagrams from their receiver, until the
 * policies are flushed; a socket's own block policy (IP_XFRM_POLICY,
 * compiled by the module's key manager) stops only that socket; a new
 * network namespace, which has no policy, carries UDP; over TCP through an
 * association pair, a listener's own inbound block policy refuses
 * connections and a connection's keeps data from it alone, and an accepted
 * connection keeps its own copy of its listener's policy (ESP wanted
 * inbound), which refuses data in clear and goes when it closes; an AH state asks /sbin/modprobe (module-modprobe, which logs to
 * /tmp/modprobe.log) for "xfrm-type-2-51" and fails with EPROTONOSUPPORT.
 * TAP on the console.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "orvek/errqueue_abi.h"
#include "tap.h"

enum { ETHERTYPE_ALL = 0x0003, ETHERTYPE_IP = 0x0800, PROTO_UDP = 17, PROTO_ESP = 50, SPI_OUT = 0x1001, SPI_BACK = 0x1002 };

static const char *slurp(const char *path)
{
    static char buf[1024];
    buf[0] = '\0';
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "(missing)";
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    buf[n > 0 ? n : 0] = '\0';
    return buf;
}

static int write_text(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = write(fd, text, strlen(text));
    int saved = errno;
    close(fd);
    errno = saved;
    return n == (ssize_t)strlen(text) ? 0 : -1;
}

static int command(const char *text)
{
    if (write_text("/dev/xfrm_test", text) == 0)
        return 0;
    tap_diag("\"%s\": %s", text, strerror(errno));
    return -1;
}

/* The counter `name` of the state with `spi` in the device's read-back, or -1. */
static long state_counter(unsigned spi, const char *name)
{
    const char *text = slurp("/dev/xfrm_test");
    char key[32];
    snprintf(key, sizeof key, "spi=0x%x ", spi);
    const char *line = strstr(text, key);
    if (!line)
        return -1;
    const char *end = strchr(line, '\n');
    char field[32];
    snprintf(field, sizeof field, " %s=", name);
    const char *f = strstr(line, field);
    if (!f || (end && f > end))
        return -1;
    return strtol(f + strlen(field), NULL, 10);
}

static struct sockaddr_in loop_addr(const char *ip, unsigned short port)
{
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port)};
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

static int udp_bound(const char *ip, unsigned short port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = loop_addr(ip, port);
    if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof a) != 0) {
        tap_diag("udp %s:%u: %s", ip, port, strerror(errno));
        return -1;
    }
    return fd;
}

static int wait_for(int fd, short events, int ms)
{
    struct pollfd p = {.fd = fd, .events = events};
    return poll(&p, 1, ms) == 1 && (p.revents & events);
}

/* Sends `text` from `from` to ip:port and reads it at `to`; 1 when it came whole. */
static int round_trip(int from, int to, const char *ip, unsigned short port, const char *text)
{
    struct sockaddr_in dst = loop_addr(ip, port);
    if (sendto(from, text, strlen(text), 0, (struct sockaddr *)&dst, sizeof dst) != (ssize_t)strlen(text)) {
        tap_diag("sendto %s:%u: %s", ip, port, strerror(errno));
        return 0;
    }
    char buf[256];
    if (!wait_for(to, POLLIN, 2000)) {
        tap_diag("nothing arrived at %s:%u", ip, port);
        return 0;
    }
    ssize_t n = recv(to, buf, sizeof buf, MSG_DONTWAIT);
    if (n != (ssize_t)strlen(text) || memcmp(buf, text, (size_t)n) != 0) {
        tap_diag("received %zd bytes, not \"%s\"", n, text);
        return 0;
    }
    return 1;
}

/* IP_MTU of a UDP socket from 127.0.0.1 connected to ip, or -1. */
static int connected_mtu(const char *ip)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in from = loop_addr("127.0.0.1", 0), to = loop_addr(ip, 5000);
    int mtu = -1;
    socklen_t len = sizeof mtu;
    if (fd < 0 || bind(fd, (struct sockaddr *)&from, sizeof from) != 0 ||
        connect(fd, (struct sockaddr *)&to, sizeof to) != 0 || getsockopt(fd, IPPROTO_IP, IP_MTU, &mtu, &len) != 0) {
        tap_diag("IP_MTU towards %s: %s", ip, strerror(errno));
        mtu = -1;
    }
    if (fd >= 0)
        close(fd);
    return mtu;
}

static int lo_up(void)
{
    int ctl = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, "lo");
    int ret = ioctl(ctl, SIOCGIFFLAGS, &ifr);
    if (ret == 0 && !(ifr.ifr_flags & IFF_UP)) {
        ifr.ifr_flags |= IFF_UP;
        ret = ioctl(ctl, SIOCSIFFLAGS, &ifr);
    }
    close(ctl);
    return ret;
}

/* ESP in UDP to a UDP_ENCAP socket while no ESP handler is registered. */
static void encap_without_handler(void)
{
    int rx = udp_bound("127.0.0.1", 4500);
    int type = UDP_ENCAP_ESPINUDP;
    tap_syscall_ok(setsockopt(rx, IPPROTO_UDP, UDP_ENCAP, &type, sizeof type), "UDP_ENCAP ESP-in-UDP on port 4500");
    int tx = udp_bound("127.0.0.1", 4501);
    int on = 1;
    struct sockaddr_in dst = loop_addr("127.0.0.1", 4500);
    if (setsockopt(tx, IPPROTO_IP, IP_RECVERR, &on, sizeof on) != 0 ||
        connect(tx, (struct sockaddr *)&dst, sizeof dst) != 0)
        tap_diag("sender: %s", strerror(errno));
    /* SPI, sequence number 1, then bytes that no handler reads. */
    unsigned char esp[24] = {0, 0, 0x10, 0x01, 0, 0, 0, 1};
    if (send(tx, esp, sizeof esp, 0) != (ssize_t)sizeof esp)
        tap_diag("send: %s", strerror(errno));

    int got = wait_for(tx, POLLERR, 2000);
    char data[64], control[256];
    struct iovec iov = {.iov_base = data, .iov_len = sizeof data};
    struct msghdr mh = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = control, .msg_controllen = sizeof control};
    ssize_t n = got ? recvmsg(tx, &mh, MSG_ERRQUEUE | MSG_DONTWAIT) : -1;
    const struct sock_extended_err *ee = NULL;
    for (struct cmsghdr *c = n >= 0 ? CMSG_FIRSTHDR(&mh) : NULL; c; c = CMSG_NXTHDR(&mh, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR)
            ee = (const struct sock_extended_err *)CMSG_DATA(c);
    tap_ok(ee && ee->ext_origin == SO_EE_ORIGIN_ICMP && ee->ext_type == 3 && ee->ext_code == 3 &&
               ee->ext_errno == ECONNREFUSED,
           "ESP in UDP without an ESP handler puts port unreachable in the sender's error queue (%s, origin %d, "
           "%d/%d, errno %u)",
           n >= 0 ? "read" : strerror(errno), ee ? ee->ext_origin : -1, ee ? ee->ext_type : -1,
           ee ? ee->ext_code : -1, ee ? ee->ext_errno : 0);
    tap_ok(recv(rx, data, sizeof data, MSG_DONTWAIT) < 0 && errno == EAGAIN,
           "the encapsulating socket is given nothing");
    close(tx);
    close(rx);
}

static int conf_set(const char *name, const char *value)
{
    char path[96];
    snprintf(path, sizeof path, "/proc/sys/net/ipv4/conf/lo/%s", name);
    if (write_text(path, value) != 0) {
        tap_diag("%s: %s", path, strerror(errno));
        return 0;
    }
    return strcmp(slurp(path), value) == 0;
}

/* A datagram from fd to ip:port: 0 when sent, else the errno. */
static int send_error(int fd, const char *ip, unsigned short port)
{
    struct sockaddr_in to = loop_addr(ip, port);
    return sendto(fd, "b", 1, 0, (struct sockaddr *)&to, sizeof to) == 1 ? 0 : errno;
}

static int got_one(int fd)
{
    char buf[16];
    return wait_for(fd, POLLIN, 300) && recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0;
}

/* In a new network namespace, with its own lo up: UDP over 127.0.0.1. */
static int fresh_namespace(void)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNET) || lo_up())
            _exit(2);
        int rx = udp_bound("127.0.0.1", 6000), tx = udp_bound("127.0.0.1", 6001);
        _exit(rx >= 0 && tx >= 0 && round_trip(tx, rx, "127.0.0.1", 6000, "namespace") ? 0 : 3);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

static void block_policies(void)
{
    int tx = udp_bound("127.0.0.1", 4100);
    int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, 253);
    struct sockaddr_in here = loop_addr("127.0.0.1", 0);
    if (raw < 0 || bind(raw, (struct sockaddr *)&here, sizeof here))
        tap_diag("raw socket: %s", strerror(errno));
    int rx5 = udp_bound("127.0.0.5", 5200);
    int made = command("policy block-out 127.0.0.1 127.0.0.4") == 0 &&
               command("policy block-in 127.0.0.1 127.0.0.5") == 0;
    int udp_err = send_error(tx, "127.0.0.4", 5100), raw_err = send_error(raw, "127.0.0.4", 0);
    tap_ok(made && udp_err == EPERM, "an outbound block policy makes UDP sendto fail with EPERM (%d)", udp_err);
    tap_ok(made && raw_err == EPERM, "and a raw socket's send (%d)", raw_err);
    int in_err = send_error(tx, "127.0.0.5", 5200);
    tap_ok(made && in_err == 0 && !got_one(rx5), "an inbound block policy keeps the datagram from its receiver");

    int rx4 = udp_bound("127.0.0.4", 5100);
    int flushed = command("flush") == 0;
    tap_ok(flushed && send_error(tx, "127.0.0.4", 5100) == 0 && got_one(rx4) &&
               send_error(tx, "127.0.0.5", 5200) == 0 && got_one(rx5),
           "once the policies are flushed both datagrams arrive");

    int own = udp_bound("127.0.0.1", 4101);
    int set = setsockopt(own, IPPROTO_IP, IP_XFRM_POLICY, "block-out", 9);
    if (set)
        tap_diag("IP_XFRM_POLICY: %s", strerror(errno));
    int own_err = send_error(own, "127.0.0.4", 5100);
    int other_ok = send_error(tx, "127.0.0.4", 5100) == 0 && got_one(rx4);
    tap_ok(set == 0 && own_err == EPERM && other_ok,
           "a socket's own block policy stops only that socket (%d)", own_err);
    tap_ok(fresh_namespace(), "a new network namespace carries UDP");
    close(own);
    close(rx4);
    close(rx5);
    if (raw >= 0)
        close(raw);
    close(tx);
}

/* Closes a TCP socket with a reset: nothing of it stays behind to hold
   the associations its route went through. */
static void tcp_abort(int fd)
{
    struct linger now = {1, 0};
    if (fd < 0)
        return;
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    close(fd);
}

/* A non-blocking TCP socket from 127.0.0.1 connecting to 127.0.0.2:port:
   the descriptor once the handshake ended within the wait, or -1. */
static int tcp_connected(unsigned short port, int ms)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    struct sockaddr_in here = loop_addr("127.0.0.1", 0), there = loop_addr("127.0.0.2", port);
    if (fd < 0 || bind(fd, (struct sockaddr *)&here, sizeof here) != 0) {
        tap_diag("tcp client: %s", strerror(errno));
        return -1;
    }
    if (connect(fd, (struct sockaddr *)&there, sizeof there) != 0 && errno != EINPROGRESS) {
        tap_diag("connect to port %u: %s", port, strerror(errno));
        tcp_abort(fd);
        return -1;
    }
    int err = -1;
    socklen_t len = sizeof err;
    if (!wait_for(fd, POLLOUT, ms) || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        tcp_abort(fd);
        return -1;
    }
    return fd;
}

static int tcp_listener(unsigned short port, const char *own_policy)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = loop_addr("127.0.0.2", port);
    if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof a) != 0 || listen(fd, 4) != 0 ||
        (own_policy && setsockopt(fd, IPPROTO_IP, IP_XFRM_POLICY, own_policy, (socklen_t)strlen(own_policy)) != 0)) {
        tap_diag("tcp listener on port %u: %s", port, strerror(errno));
        return -1;
    }
    return fd;
}

/* The child of a connection to the listener, or -1. */
static int tcp_child(int l)
{
    if (!wait_for(l, POLLIN, 1000))
        return -1;
    return accept4(l, NULL, NULL, SOCK_CLOEXEC);
}

/* Whether `text` written on `from` arrives at `to` within the wait. */
static int tcp_carries(int from, int to, const char *text, int ms)
{
    char buf[64];
    if (write(from, text, strlen(text)) != (ssize_t)strlen(text)) {
        tap_diag("write: %s", strerror(errno));
        return 0;
    }
    return wait_for(to, POLLIN, ms) && recv(to, buf, sizeof buf, MSG_DONTWAIT) == (ssize_t)strlen(text) &&
           memcmp(buf, text, strlen(text)) == 0;
}

/* TCP between 127.0.0.1 and 127.0.0.2 through an ESP pair that the
   policies of both directions ask for: a socket's own inbound policy
   judges what reaches it, the listener's the connection attempts. */
static void tcp_socket_policies(void)
{
    int made = command("state esp 0x1003 127.0.0.1 127.0.0.2") == 0 &&
               command("state esp 0x1004 127.0.0.2 127.0.0.1") == 0 &&
               command("policy out 127.0.0.1 127.0.0.2") == 0 && command("policy in 127.0.0.1 127.0.0.2") == 0 &&
               command("policy out 127.0.0.2 127.0.0.1") == 0 && command("policy in 127.0.0.2 127.0.0.1") == 0;
    int open_l = tcp_listener(7000, NULL);
    int c = made && open_l >= 0 ? tcp_connected(7000, 2000) : -1;
    int child = c >= 0 ? tcp_child(open_l) : -1;
    tap_ok(child >= 0 && tcp_carries(c, child, "over esp", 1000),
           "TCP 127.0.0.1 -> 127.0.0.2 connects through the associations and carries data");

    int blocked_l = tcp_listener(7001, "block-in");
    int refused = blocked_l >= 0 ? tcp_connected(7001, 500) : 0;
    tap_ok(blocked_l >= 0 && refused < 0, "a listener's own inbound block policy refuses the connection");
    tcp_abort(refused);

    int set = child >= 0 ? setsockopt(child, IPPROTO_IP, IP_XFRM_POLICY, "block-in", 8) : -1;
    tap_ok(set == 0 && !tcp_carries(c, child, "refused", 500),
           "a connection's own inbound block policy keeps the data from it");
    int c2 = tcp_connected(7000, 2000);
    int child2 = c2 >= 0 ? tcp_child(open_l) : -1;
    tap_ok(child2 >= 0 && tcp_carries(c2, child2, "still taken", 1000),
           "and only from it: another connection to the listener carries data");
    tcp_abort(child2);
    tcp_abort(c2);
    tcp_abort(child);
    tcp_abort(c);
    close(blocked_l);
    close(open_l);
    command("flush");
}

/* The module's count of the namespace's socket policies of a direction
   ("in" or "out"), or -1. */
static long socket_policies(const char *dir)
{
    char key[16];
    snprintf(key, sizeof key, "socket_%s=", dir);
    const char *f = strstr(slurp("/dev/xfrm_test"), key);
    return f ? strtol(f + strlen(key), NULL, 10) : -1;
}

/* An accepted connection carries copies of its listener's policies: its
   own, in force once the listener's are not, and deleted when it closes. */
static void tcp_child_policies(void)
{
    int made = command("state esp 0x1005 127.0.0.1 127.0.0.2") == 0 &&
               command("state esp 0x1006 127.0.0.2 127.0.0.1") == 0 &&
               command("policy out 127.0.0.1 127.0.0.2") == 0 && command("policy in 127.0.0.1 127.0.0.2") == 0 &&
               command("policy out 127.0.0.2 127.0.0.1") == 0 && command("policy in 127.0.0.2 127.0.0.1") == 0;
    int l = tcp_listener(7002, "esp-in");
    int c = made && l >= 0 ? tcp_connected(7002, 2000) : -1;
    int child = c >= 0 ? tcp_child(l) : -1;
    long with_child = socket_policies("in");
    tap_ok(child >= 0 && with_child == 2 && tcp_carries(c, child, "over esp", 1000),
           "a child of a listener that wants ESP inbound has its own copy of that policy (%ld inbound socket "
           "policies) and takes ESP",
           with_child);
    /* Without the associations and their policies the client sends in
       clear, which the child's own policy refuses. */
    tap_ok(command("flush") == 0 && !tcp_carries(c, child, "in clear", 500),
           "the child's copy refuses what comes in clear");
    tcp_abort(child);
    long after_child = socket_policies("in");
    close(l);
    long after_listener = socket_policies("in");
    tap_ok(after_child == 1 && after_listener == 0,
           "closing the child deletes its copy, closing the listener its own (%ld, then %ld)", after_child,
           after_listener);
    tcp_abort(c);
}

int main(void)
{
    tap_plan(37);
    tap_timeout(90);
    mount("proc", "/proc", "proc", 0, 0);
    mount("sysfs", "/sys", "sysfs", 0, 0);
    tap_syscall_ok(lo_up(), "lo is up");

    encap_without_handler();

    int mfd = open("/lib/xfrm_test.ko", O_RDONLY | O_CLOEXEC);
    tap_syscall_ok(syscall(SYS_finit_module, mfd, "", 0), "finit_module xfrm_test");
    close(mfd);
    mknod("/dev/xfrm_test", S_IFCHR | 0600, makedev(10, 243));
    tap_ok(conf_set("disable_xfrm", "0\n") && conf_set("disable_policy", "0\n"),
           "lo's disable_xfrm and disable_policy are 0");

    int made = command("state esp 0x1001 127.0.0.1 127.0.0.2") == 0 &&
               command("state esp 0x1002 127.0.0.2 127.0.0.1") == 0 &&
               command("policy out 127.0.0.1 127.0.0.2") == 0 && command("policy in 127.0.0.1 127.0.0.2") == 0 &&
               command("policy out 127.0.0.2 127.0.0.1") == 0 && command("policy in 127.0.0.2 127.0.0.1") == 0;
    tap_ok(made, "a transport association pair and its policies are added");
    tap_ok(command("state esp 0x1001 127.0.0.1 127.0.0.2") != 0 && errno == EEXIST,
           "the same association again is refused with EEXIST");
    tap_ok(command("policy sideways 127.0.0.1 127.0.0.2") != 0 && errno == EINVAL,
           "a malformed command is refused with EINVAL");

    int pfd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETHERTYPE_ALL));
    struct sockaddr_ll sll = {.sll_family = AF_PACKET, .sll_protocol = htons(ETHERTYPE_ALL),
                              .sll_ifindex = (int)if_nametoindex("lo")};
    tap_syscall_ok(pfd >= 0 ? bind(pfd, (struct sockaddr *)&sll, sizeof sll) : -1, "a packet socket on lo");

    int a = udp_bound("127.0.0.1", 4000);
    int b = udp_bound("127.0.0.2", 5000);
    tap_ok(round_trip(a, b, "127.0.0.2", 5000, "plaintext one way"), "UDP 127.0.0.1 -> 127.0.0.2 arrives in clear");
    tap_ok(round_trip(b, a, "127.0.0.1", 4000, "and the other way"), "UDP 127.0.0.2 -> 127.0.0.1 arrives in clear");

    /* The module's type keeps no crypto transform in its states: the
     * payload MTU of a route through one is the plain route's less the ESP
     * header. */
    int plain_mtu = connected_mtu("127.0.0.3"), esp_mtu = connected_mtu("127.0.0.2");
    tap_ok(plain_mtu > 8 && esp_mtu == plain_mtu - 8,
           "the payload MTU through the association is the plain route's %d less its 8-byte header (%d)", plain_mtu,
           esp_mtu);

    /* Everything lo carried since: only ESP, with the two SPIs. */
    unsigned char frame[2048], captured[2048];
    size_t captured_len = 0;
    int esp = 0, other = 0, spi_out = 0, spi_back = 0;
    for (;;) {
        ssize_t n = recv(pfd, frame, sizeof frame, MSG_DONTWAIT);
        if (n < 0)
            break;
        if (n < 14 + 20 || frame[12] != ETHERTYPE_IP >> 8 || frame[13] != (ETHERTYPE_IP & 0xff))
            continue;
        const unsigned char *ip = frame + 14;
        if (ip[9] != PROTO_ESP) {
            other++;
            char hex[3 * 48 + 1] = "";
            for (int i = 0; i < 48 && i < n; i++)
                snprintf(hex + 3 * i, 4, " %02x", frame[i]);
            tap_diag("an IPv4 frame of protocol %u (%zd bytes:%s)", ip[9], n, hex);
            continue;
        }
        esp++;
        const unsigned char *h = ip + (ip[0] & 0xf) * 4;
        unsigned spi = (unsigned)h[0] << 24 | h[1] << 16 | h[2] << 8 | h[3];
        if (spi == SPI_OUT) {
            spi_out++;
            if (!captured_len) {
                memcpy(captured, frame, (size_t)n);
                captured_len = (size_t)n;
            }
        }
        spi_back += spi == SPI_BACK;
    }
    tap_ok(esp > 0 && other == 0, "the packet socket on lo sees only protocol 50 (%d ESP, %d other)", esp, other);
    tap_ok(spi_out > 0 && spi_back > 0, "both SPIs are on the wire (%d, %d)", spi_out, spi_back);

    tap_ok(state_counter(SPI_OUT, "replay") == 0, "no replay counted before");
    /* A frame sent on lo from a packet socket comes without the route the
     * stack's own carry: routing it takes loopback addresses and a source
     * that is one of ours. */
    tap_ok(conf_set("route_localnet", "1\n") && conf_set("accept_local", "1\n"),
           "lo's route_localnet and accept_local are 1");
    struct sockaddr_ll to = {.sll_family = AF_PACKET, .sll_protocol = htons(ETHERTYPE_IP),
                             .sll_ifindex = sll.sll_ifindex, .sll_halen = 6};
    ssize_t sent = captured_len ? sendto(pfd, captured, captured_len, 0, (struct sockaddr *)&to, sizeof to) : -1;
    if (sent != (ssize_t)captured_len)
        tap_diag("resending the captured frame: %s", strerror(errno));
    char buf[64];
    tap_ok(!wait_for(b, POLLIN, 500) && recv(b, buf, sizeof buf, MSG_DONTWAIT) < 0,
           "the captured frame sent again delivers nothing");
    long replay = state_counter(SPI_OUT, "replay");
    if (replay != 1)
        tap_diag("sent %zd of %zu bytes; the device reads: %s", sent, captured_len, slurp("/dev/xfrm_test"));
    tap_ok(replay == 1 && state_counter(SPI_OUT, "integrity") == 0,
           "it counts one replay drop on its state (%ld)", replay);
    tap_ok(round_trip(a, b, "127.0.0.2", 5000, "after the replay"), "the next datagram is still taken");

    /* A policy with no association for it: the key manager is asked and
     * declines, and nothing goes out in the clear. */
    int c = udp_bound("127.0.0.3", 5000);
    struct sockaddr_in lonely = loop_addr("127.0.0.3", 5000);
    int queued = command("policy out 127.0.0.1 127.0.0.3") == 0 &&
                 sendto(a, "x", 1, 0, (struct sockaddr *)&lonely, sizeof lonely) >= 0;
    if (!queued)
        tap_diag("policy or send: %s", strerror(errno));
    const char *km = strstr(slurp("/dev/xfrm_test"), "acquires=");
    long acquires = km ? strtol(km + 9, NULL, 10) : -1;
    tap_ok(queued && acquires >= 1 && !wait_for(c, POLLIN, 300),
           "a policy without its association asks the key manager (%ld) and delivers nothing", acquires);
    close(c);

    block_policies();
    tcp_socket_policies();
    tcp_child_policies();

    unlink("/tmp/modprobe.log");
    tap_ok(command("state ah 0x2001 127.0.0.1 127.0.0.2") != 0 && errno == EPROTONOSUPPORT,
           "an AH state fails with EPROTONOSUPPORT");
    const char *log = slurp("/tmp/modprobe.log");
    tap_ok(strcmp(log, "-q -- xfrm-type-2-51\n") == 0, "the AH type was asked for as xfrm-type-2-51 (\"%s\")", log);

    close(a);
    close(b);
    close(pfd);
    tap_ok(command("flush") == 0 && syscall(SYS_delete_module, "xfrm_test", O_NONBLOCK) == 0,
           "the states and policies are flushed and the module unloads");
    return tap_done();
}
