/*
 * Run as /init: the bridge as the legacy control programs see it. It loads
 * dummy.ko with four devices, creates br0 and adds dummy1..dummy3 as ports
 * through the socket ioctls, reads the bridge and port records of the
 * device-private commands (big-endian, as the processor lays them out),
 * checks that an unprivileged caller (uid 65534) can read but not change
 * anything, adds a static FDB entry with RTM_NEWNEIGH and finds it in an
 * RTM_GETNEIGH dump, counts a broadcast sent from a packet socket on br0
 * on every port and a unicast to the static entry on its port only, then
 * turns STP on: without /sbin/bridge-stp the kernel runs it and dummy1
 * sends a BPDU every hello time with the bridge's identifier; with a
 * /sbin/bridge-stp that exits 0 the program takes over, no BPDU is sent
 * and the bridge's stp_state file reads 2. TAP on the console.
 */
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "orvek/if_bridge.h"
#include "orvek/netlink_abi.h"
#include "orvek/packet_abi.h"
#include "orvek/rtnetlink_abi.h"
#include "tap.h"

#define SIOCBRADDBR 0x89a0
#define SIOCBRADDIF 0x89a2

/* Control socket shared by the ioctl helpers; main opens it before calling any of them, and the
   child in check_unprivileged inherits it. */
static int ctl;
/* Holds the last file slurp read. The next call overwrites it, so a returned string must be used
   before then. */
static char text[4096];

/* Returns an empty string when the file can't be opened or read, never NULL. One read is made, so
   at most 4095 bytes are kept. */
static const char *slurp(const char *path)
{
    int fd = open(path, O_RDONLY);
    text[0] = '\0';
    if (fd < 0)
        return text;
    ssize_t n = read(fd, text, sizeof text - 1);
    text[n > 0 ? n : 0] = '\0';
    close(fd);
    return text;
}

/* A missing file reads as 0, because atol of an empty string is 0. */
static long counter(const char *dev, const char *name)
{
    char path[96];
    snprintf(path, sizeof path, "/sys/class/net/%s/statistics/%s", dev, name);
    return atol(slurp(path));
}

static int set_up(const char *name)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, name);
    if (ioctl(ctl, SIOCGIFFLAGS, &ifr) < 0)
        return -1;
    ifr.ifr_flags |= IFF_UP;
    return ioctl(ctl, SIOCSIFFLAGS, &ifr);
}

/* Returns 0 or a negative errno, so that callers can tell -ELOOP from -EPERM. */
static int add_port(const char *br, const char *port)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, br);
    ifr.ifr_ifindex = (int)if_nametoindex(port);
    return ioctl(ctl, SIOCBRADDIF, &ifr) < 0 ? -errno : 0;
}

/* A device-private command on br0. */
static int brctl(unsigned cmd, unsigned long a1, unsigned long a2, unsigned long a3)
{
    /* The command and its arguments travel as four 32-bit words, so a buffer address passed in a1
       has to fit in 32 bits. */
    uint32_t args[4] = {cmd, (uint32_t)a1, (uint32_t)a2, (uint32_t)a3};
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, "br0");
    ifr.ifr_data = (void *)args;
    int r = ioctl(ctl, SIOCDEVPRIVATE, &ifr);
    /* A result that is not negative is passed on, because some commands return a count: the port
       list call gives 256. */
    return r < 0 ? -errno : r;
}

/* The first byte is widened before the shift, since 0x80 or more shifted by 24 would overflow a
   signed int. Bytes 00 00 07 d0 give 2000. */
static uint32_t be32_at(const unsigned char *p) { return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

/* Returns -1 and leaves out untouched unless six hexadecimal numbers were parsed, which covers a
   missing device too. */
static int mac_of(const char *dev, unsigned char out[6])
{
    char path[64];
    snprintf(path, sizeof path, "/sys/class/net/%s/address", dev);
    unsigned v[6];
    if (sscanf(slurp(path), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
        return -1;
    for (int i = 0; i < 6; i++)
        out[i] = (unsigned char)v[i];
    return 0;
}

static long finit(const char *path, const char *args)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    long ret = syscall(SYS_finit_module, fd, args, 0);
    close(fd);
    return ret;
}

/* ---- records ---- */

static unsigned char info[72];

/* Leaves the bridge record in info, whose bytes 8 to 15, the bridge identifier, bpdus_seen later
   compares with received frames. The ports must already be up, or port 1 would not be forwarding. */
static void check_records(void)
{
    tap_ok(brctl(BRCTL_GET_BRIDGE_INFO, (unsigned long)info, 0, 0) == 0, "bridge information read");
    /* Starts at the highest possible address, so the first port address read replaces it and the
       loop ends with the minimum. */
    unsigned char lowest[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, m[6];
    const char *ports[] = {"dummy1", "dummy2", "dummy3"};
    for (int i = 0; i < 3; i++)
        if (mac_of(ports[i], m) == 0 && memcmp(m, lowest, 6) < 0)
            memcpy(lowest, m, 6);
    /* Bytes 0 to 7 are the root's identifier and 8 to 15 the bridge's own, each two priority bytes
       and a MAC address. Equal identifiers mean that the bridge takes itself for the root. */
    tap_ok(info[8] == 0x80 && info[9] == 0x00 && !memcmp(info + 10, lowest, 6) && !memcmp(info, info + 8, 8),
           "priority 0x8000 and the lowest port address, root itself");
    /* Times are in hundredths of a second, so 2000 is 20 s and 30000 is 300 s. Byte 47 is the STP
       state. */
    tap_ok(be32_at(info + 20) == 2000 && be32_at(info + 24) == 200 && be32_at(info + 28) == 1500 &&
               be32_at(info + 48) == 30000 && info[47] == 0,
           "max age 20 s, hello 2 s, forward delay 15 s, ageing 300 s, STP off, big-endian");
    unsigned char port[48];
    /* The port is chosen by its number in the bridge, not by its interface index. The identifier
       0x8001 is priority 0x80 followed by number 1, and state 3 is forwarding. */
    tap_ok(brctl(BRCTL_GET_PORT_INFO, (unsigned long)port, 1, 0) == 0 && port[16] == 0x80 && port[17] == 0x01 &&
               be32_at(port + 20) == 100 && port[28] == 3,
           "port 1: identifier 0x8001, cost 100, forwarding");
    /* Slots are indexed by port number and hold interface indexes, 0 where there is no port. The
       256 returned is the number of slots, not of ports. */
    int list[256];
    int n = brctl(BRCTL_GET_PORT_LIST, (unsigned long)list, 0, 0);
    tap_ok(n == 256 && list[1] == (int)if_nametoindex("dummy1") && list[2] == (int)if_nametoindex("dummy2") &&
               list[3] == (int)if_nametoindex("dummy3") && list[4] == 0,
           "the port list holds dummy1..dummy3 at numbers 1..3");
}

/* Runs the calls in a child, so that the parent stays root for the later checks. The inherited
   socket was opened by root, but the kernel judges these ioctls by the ids of the calling process. */
static void check_unprivileged(void)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (setuid(65534))
            _exit(10);
        struct ifreq ifr;
        memset(&ifr, 0, sizeof ifr);
        /* The kernel copies a full 16-byte interface name, so the buffer has that size even for a
           short name. */
        char name[16] = "br9";
        /* One bit per failed expectation, handed over as the exit status: 5 would mean that
           creating a bridge (1) and adding a port (4) did not give EPERM. */
        int bad = 0;
        if (ioctl(ctl, SIOCBRADDBR, name) == 0 || errno != EPERM)
            bad |= 1;
        if (brctl(BRCTL_SET_AGEING_TIME, 100, 0, 0) != -EPERM)
            bad |= 2;
        /* dummy0 belongs to no bridge, so the refusal can't come from its being a port already. */
        if (add_port("br0", "dummy0") != -EPERM)
            bad |= 4;
        unsigned char rec[72];
        if (brctl(BRCTL_GET_BRIDGE_INFO, (unsigned long)rec, 0, 0) != 0)
            bad |= 8;
        _exit(bad);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    tap_ok(WIFEXITED(status) && WEXITSTATUS(status) == 0, "uid 65534 reads but gets EPERM for changes (%d)",
           WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

/* ---- neighbour messages ---- */

static unsigned char msg[512] __attribute__((aligned(4)));
/* Received messages are read in place through struct pointers, hence the 4-byte alignment. */
static unsigned char rbuf[16384] __attribute__((aligned(4)));
/* The first byte, 0x02, makes it a locally administered unicast address. check_delivery sends to
   it later. */
static const unsigned char static_mac[6] = {0x02, 0x12, 0x34, 0x56, 0x78, 0x9a};

/* Returns the kernel's answer, 0 or a negative errno; -1000 means that the send failed and 1 that
   no acknowledgement was received. */
static int neigh_add(int fd)
{
    struct neigh_msghdr ndm = {0};
    ndm.ndm_family = 7;
    ndm.ndm_ifindex = (int)if_nametoindex("dummy2");
    ndm.ndm_state = NUD_NO_RESOLVE;
    /* The length is still 0 here and is filled in once the attribute has been added. */
    struct nlmsghdr h = {0, RTM_NEWNEIGH, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE, 1, 0};
    size_t len = 16 + sizeof ndm;
    memcpy(msg + 16, &ndm, sizeof ndm);
    /* Length 10 is the 4-byte header and the 6-byte address. The two padding bytes are not counted
       in it but do count in the message: 16 + 12 + 12 = 40. */
    struct nl_attr_hdr a = {10, NDA_LLADDR};
    memcpy(msg + len, &a, 4);
    memcpy(msg + len + 4, static_mac, 6);
    memset(msg + len + 10, 0, 2);
    len += 12;
    h.nlmsg_len = (uint32_t)len;
    memcpy(msg, &h, 16);
    if (send(fd, msg, len, 0) < 0)
        return -1000;
    int n = (int)recv(fd, rbuf, sizeof rbuf, 0);
    int err = 1;
    /* An acknowledgement is an error message with code 0: a 16-byte header, the 4-byte code and
       the 16-byte header of the request, 36 bytes at least. */
    if (n >= 36 && ((struct nlmsghdr *)rbuf)->nlmsg_type == NLMSG_ERROR)
        memcpy(&err, rbuf + 16, 4);
    return err;
}

/* Whether a bridge-family dump lists the static entry on dummy2 under br0. */
static int dump_has_static(int fd)
{
    struct neigh_msghdr ndm = {0};
    ndm.ndm_family = 7;
    struct nlmsghdr h = {16 + sizeof ndm, RTM_GETNEIGH, NLM_F_REQUEST | NLM_F_DUMP, 2, 0};
    memcpy(msg, &h, 16);
    memcpy(msg + 16, &ndm, sizeof ndm);
    if (send(fd, msg, h.nlmsg_len, 0) < 0)
        return 0;
    int found = 0, done = 0;
    const int port = (int)if_nametoindex("dummy2"), master = (int)if_nametoindex("br0");
    /* A dump can take several receives, each with several messages, so reading goes on to the end
       marker even after a match. Nothing is then left queued on the socket. */
    while (!done) {
        int n = (int)recv(fd, rbuf, sizeof rbuf, 0);
        if (n <= 0)
            break;
        for (int off = 0; off + 16 <= n;) {
            struct nlmsghdr *m = (struct nlmsghdr *)(rbuf + off);
            if (m->nlmsg_len < 16)
                break;
            if (m->nlmsg_type == NLMSG_DONE || m->nlmsg_type == NLMSG_ERROR)
                done = 1;
            if (m->nlmsg_type == RTM_NEWNEIGH) {
                struct neigh_msghdr *d = (struct neigh_msghdr *)(rbuf + off + 16);
                /* Reset for each message, so that an address from one entry can't combine with the
                   master of another. */
                int got_mac = 0, got_master = 0;
                /* Attributes begin after the 16-byte netlink header and the 12-byte neighbour
                   header. */
                for (unsigned a = 16 + 12; a + 4 <= m->nlmsg_len;) {
                    struct nl_attr_hdr *at = (struct nl_attr_hdr *)(rbuf + off + a);
                    if (at->nla_len < 4)
                        break;
                    if (at->nla_type == NDA_LLADDR && !memcmp(rbuf + off + a + 4, static_mac, 6))
                        got_mac = 1;
                    if (at->nla_type == NDA_MASTER) {
                        int v;
                        memcpy(&v, rbuf + off + a + 4, 4);
                        got_master = v == master;
                    }
                    a += (at->nla_len + 3u) & ~3u;
                }
                if (got_mac && got_master && d->ndm_ifindex == port && d->ndm_state == NUD_NO_RESOLVE)
                    found = 1;
            }
            /* Messages are aligned to 4 bytes, so the length is rounded up to reach the next one. */
            off += (int)((m->nlmsg_len + 3) & ~3u);
        }
    }
    return found;
}

/* ---- frames ---- */

static int packet_socket(const char *dev)
{
    int fd = socket(AF_PACKET, SOCK_RAW, 0x0300); /* every protocol, network order */
    struct sockaddr_ll sll;
    memset(&sll, 0, sizeof sll);
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = 0x0003;
    sll.sll_ifindex = (int)if_nametoindex(dev);
    if (fd < 0 || sll.sll_ifindex <= 0 || bind(fd, (struct sockaddr *)&sll, sizeof sll) < 0)
        return -1;
    return fd;
}

/* Sends the frame on fd and returns the ports' transmit counts it added in
 * delta. The ports also send frames of their own now and then (address
 * configuration, group reports), so a caller looking for an exact count
 * tries again a few times: a stray frame spoils one try, not five. */
static void send_counted(int fd, const unsigned char *frame, size_t len, long delta[4])
{
    /* Position i is dummy<i>, so delta[1] to delta[3] belong to the ports and delta[0] to the
       device outside the bridge. */
    static const char *devs[] = {"dummy0", "dummy1", "dummy2", "dummy3"};
    long before[4];
    for (int i = 0; i < 4; i++)
        before[i] = counter(devs[i], "tx_packets");
    /* Makes delta[0] come out at 1000 or more, which the broadcast check rejects because it wants
       0 there. */
    if (send(fd, frame, len, 0) != (ssize_t)len)
        before[0] = -1000; /* no exact count without the frame */
    for (int i = 0; i < 4; i++)
        delta[i] = counter(devs[i], "tx_packets") - before[i];
}

static void check_delivery(void)
{
    int fd = packet_socket("br0");
    /* A minimum-size Ethernet frame of 60 bytes without checksum: broadcast destination, a local
       source address and EtherType 0x88b5, which is set aside for local experiments. The rest is
       zero. */
    unsigned char frame[60] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0x00, 0x5e, 0x10, 0x00, 0x01, 0x88, 0xb5};
    long d[4] = {0, 0, 0, 0};
    int sent = fd >= 0 && send(fd, frame, sizeof frame, 0) == (ssize_t)sizeof frame;
    tap_ok(sent, "a broadcast sent on br0");
    int once = 0;
    for (int t = 0; t < 5 && sent && !once; t++) {
        send_counted(fd, frame, sizeof frame, d);
        once = d[0] == 0 && d[1] == 1 && d[2] == 1 && d[3] == 1;
    }
    tap_ok(once, "counted once on each port, not on dummy0");
    if (!once)
        tap_diag("transmit counts added: %ld %ld %ld %ld", d[0], d[1], d[2], d[3]);
    /* Changes the destination alone. Without the entry that neigh_add made, the bridge would not
       know this address and would flood the frame to the three ports. */
    memcpy(frame, static_mac, 6);
    int only = 0;
    for (int t = 0; t < 5 && fd >= 0 && !only; t++) {
        send_counted(fd, frame, sizeof frame, d);
        only = d[1] == 0 && d[2] == 1 && d[3] == 0;
    }
    tap_ok(only, "a unicast to the static entry leaves through dummy2 only");
    if (!only)
        tap_diag("transmit counts added: %ld %ld %ld %ld", d[0], d[1], d[2], d[3]);
    close(fd);
}

/* BPDUs dummy1 sends within the given seconds; those with the bridge's
 * identifier as root and as sender counted in *ours. */
static int bpdus_seen(int seconds, int *ours)
{
    int fd = packet_socket("dummy1");
    int n = 0;
    *ours = 0;
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        /* Milliseconds left on the monotonic clock. With a start at 10.9 s, a window of 5 s and
           now 12.1 s, this is 3000 + 800 = 3800. */
        long left = (long)(start.tv_sec + seconds - now.tv_sec) * 1000 + (start.tv_nsec - now.tv_nsec) / 1000000;
        if (left <= 0)
            break;
        struct pollfd p = {fd, POLLIN, 0};
        /* On a timeout or an interrupted call the loop goes back to the clock, which decides when
           the window ends. */
        if (poll(&p, 1, (int)left) <= 0)
            continue;
        unsigned char f[128];
        ssize_t len = recv(fd, f, sizeof f, 0);
        /* Accepts a configuration BPDU: 14 bytes of Ethernet header, 3 of LLC and 35 of BPDU make
           52. The destination begins 01:80:c2, 0x42 is the LLC address of spanning tree, and
           protocol and type are 0. */
        if (len >= 52 && f[0] == 0x01 && f[1] == 0x80 && f[2] == 0xc2 && f[5] == 0 && f[14] == 0x42 &&
            f[17] == 0 && f[18] == 0 && f[20] == 0) {
            n++;
            /* The BPDU starts at 17. Five bytes of fixed fields put the root identifier at 22; its
               8 bytes and the 4-byte path cost put the sender's at 34. */
            if (!memcmp(f + 22, info + 8, 8) && !memcmp(f + 34, info + 8, 8))
                (*ours)++;
        }
    }
    close(fd);
    return n;
}

int main(void)
{
    tap_plan(21);
    tap_timeout(120);
    mount("proc", "/proc", "proc", 0, NULL);
    mount("sysfs", "/sys", "sysfs", 0, NULL);
    ctl = socket(AF_UNIX, SOCK_DGRAM, 0);

    tap_syscall_ok(finit("/lib/modules/dummy.ko", "numdummies=4"), "finit_module dummy.ko numdummies=4");
    char name[16] = "br0";
    tap_ok(ioctl(ctl, SIOCBRADDBR, name) == 0 && if_nametoindex("br0") > 0, "SIOCBRADDBR br0");
    tap_ok(add_port("br0", "dummy1") == 0 && add_port("br0", "dummy2") == 0 && add_port("br0", "dummy3") == 0,
           "SIOCBRADDIF dummy1..dummy3");
    tap_ok(add_port("br0", "br0") == -ELOOP, "a bridge cannot be its own port");
    /* dummy0 goes up too, though it is no port, so that its count of 0 in check_delivery doesn't
       just come from its being down. */
    tap_ok(set_up("dummy1") == 0 && set_up("dummy2") == 0 && set_up("dummy3") == 0 && set_up("br0") == 0 &&
               set_up("dummy0") == 0,
           "the devices brought up");
    check_records();
    check_unprivileged();

    int nl = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    tap_ok(nl >= 0 && neigh_add(nl) == 0, "RTM_NEWNEIGH adds a static entry on dummy2");
    tap_ok(dump_has_static(nl), "RTM_GETNEIGH lists it on dummy2 under br0");
    check_delivery();

    int ours = 0;
    /* Reads the record again after the change, so info holds the current state and identifier when
       bpdus_seen uses it. */
    tap_ok(brctl(BRCTL_SET_BRIDGE_STP_STATE, 1, 0, 0) == 0 && brctl(BRCTL_GET_BRIDGE_INFO, (unsigned long)info, 0, 0) == 0 &&
               info[47] == 1,
           "STP on in the kernel without /sbin/bridge-stp");
    /* With a hello time of 2 s, a 5 s window catches two or three: 0.5, 2.5 and 4.5 s, or 1.5 and
       3.5 s. */
    int n = bpdus_seen(5, &ours);
    tap_ok(n >= 2 && n <= 3 && ours == n, "dummy1 sends a BPDU every 2 s with br0's identifier (%d, %d)", n, ours);
    /* STP has to go off first, because the kernel chooses between its own and the user-space mode
       when STP is switched on. */
    brctl(BRCTL_SET_BRIDGE_STP_STATE, 0, 0, 0);
    /* The rename puts the program in place before STP goes on, which is when the kernel runs it;
       exit status 0 hands the protocol over. */
    tap_ok(rename("/sbin/bridge-stp.off", "/sbin/bridge-stp") == 0 &&
               brctl(BRCTL_SET_BRIDGE_STP_STATE, 1, 0, 0) == 0,
           "STP on with a /sbin/bridge-stp that exits 0");
    n = bpdus_seen(5, &ours);
    tap_ok(n == 0, "the program took over: no BPDU from the kernel (%d)", n);
    const char *state = slurp("/sys/class/net/br0/bridge/stp_state");
    tap_ok(!strcmp(state, "2\n"), "br0's stp_state reads 2, the user-space mode (%s)", state);
    return 0;
}
