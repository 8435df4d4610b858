/*
 * Run as /init: VLAN devices on switch user ports. It loads the test switch
 * driver switch_check.ko with cable=1 (a cable between lan1 and lan2, both on
 * the conduit swc0), makes lan1.100, lan1.200 and lan2.100 with the VLAN
 * ioctl, and sends frames from packet sockets: one sent on lan1.100 leaves
 * lan1 tagged, comes back on lan2 with VID 100 (seen in the auxiliary data of
 * a socket on lan2) and reaches lan2.100 untagged and unchanged; one sent on
 * lan1.200 reaches lan2 with VID 200 but never lan2.100; and the cable
 * carries lan2.100 to lan1.100 the other way. TAP on the console.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "orvek/if_vlan_abi.h"
#include "orvek/packet_abi.h"
#include "tap.h"

#define VLAN_SET 0x8983
#define ETH_P_ALL 0x0003
#define TEST_TYPE 0x88b5 /* local experimental EtherType */
#define PAYLOAD 46

static int ctl;

static long finit(const char *path, const char *args)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    long ret = syscall(SYS_finit_module, fd, args, 0);
    close(fd);
    return ret;
}

static int get_flags(const char *name)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, name);
    if (ioctl(ctl, SIOCGIFFLAGS, &ifr) < 0)
        return -1;
    return (unsigned short)ifr.ifr_flags;
}

static int set_up(const char *name)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, name);
    if (ioctl(ctl, SIOCGIFFLAGS, &ifr) < 0)
        return -errno;
    ifr.ifr_flags |= IFF_UP;
    return ioctl(ctl, SIOCSIFFLAGS, &ifr) < 0 ? -errno : 0;
}

static void sleep_ms(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

/* Waits up to ms for the device to have its carrier. */
static int wait_running(const char *name, long ms)
{
    for (long t = 0; t <= ms; t += 50) {
        int f = get_flags(name);
        if (f >= 0 && (f & IFF_RUNNING))
            return 1;
        sleep_ms(50);
    }
    return 0;
}

static int vlan_add(const char *dev, int vid)
{
    struct vlan_ioctl_args a;
    memset(&a, 0, sizeof a);
    a.cmd = ADD_VLAN_CMD;
    strncpy(a.device1, dev, sizeof a.device1 - 1);
    a.u.VID = vid;
    return ioctl(ctl, VLAN_SET, &a) < 0 ? -errno : 0;
}

/* A raw packet socket bound to the device for every protocol, with the
 * auxiliary data on. */
static int packet_socket(const char *dev)
{
    int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    if (fd < 0)
        return -1;
    struct sockaddr_ll sll;
    memset(&sll, 0, sizeof sll);
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = (int)if_nametoindex(dev);
    int on = 1;
    if (!sll.sll_ifindex || bind(fd, (struct sockaddr *)&sll, sizeof sll) < 0 ||
        setsockopt(fd, SOL_PACKET, PACKET_OPT_AUXDATA, &on, sizeof on) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* The test frame: broadcast, the test EtherType, then a payload that names
 * its VID and its direction. */
static void make_frame(unsigned char *f, int vid, char dir)
{
    memset(f, 0xff, 6);
    const unsigned char src[6] = {0x02, 0x5c, 0x77, 0, 0, (unsigned char)dir};
    memcpy(f + 6, src, 6);
    f[12] = TEST_TYPE >> 8;
    f[13] = TEST_TYPE & 0xff;
    memset(f + 14, 0x5a, PAYLOAD);
    snprintf((char *)f + 14, PAYLOAD, "vid %d %c", vid, dir);
}

static int send_on(const char *dev, const unsigned char *frame)
{
    int fd = socket(AF_PACKET, SOCK_RAW, 0);
    if (fd < 0)
        return -errno;
    struct sockaddr_ll to;
    memset(&to, 0, sizeof to);
    to.sll_family = AF_PACKET;
    to.sll_ifindex = (int)if_nametoindex(dev);
    to.sll_halen = 6;
    ssize_t n = sendto(fd, frame, 14 + PAYLOAD, 0, (struct sockaddr *)&to, sizeof to);
    int err = n == 14 + PAYLOAD ? 0 : -errno;
    close(fd);
    return err;
}

/* One received frame of the test EtherType and its auxiliary data. */
struct got {
    unsigned char data[256];
    ssize_t len;
    struct packet_auxdata aux;
    int has_aux;
};

/* Reads frames from fd for up to ms and keeps the first of the test
 * EtherType whose payload begins with want (NULL: any of that type).
 * Returns 1 when one was found. */
static int receive(int fd, const char *want, long ms, struct got *g)
{
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        long left = ms - ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000);
        if (left <= 0)
            return 0;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, (int)left) <= 0)
            continue;
        char cbuf[128] __attribute__((aligned(8)));
        struct iovec iov = {g->data, sizeof g->data};
        struct msghdr mh;
        memset(&mh, 0, sizeof mh);
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = cbuf;
        mh.msg_controllen = sizeof cbuf;
        g->len = recvmsg(fd, &mh, MSG_DONTWAIT);
        if (g->len < 14 || g->data[12] != (TEST_TYPE >> 8) || g->data[13] != (TEST_TYPE & 0xff))
            continue;
        if (want && strncmp((char *)g->data + 14, want, strlen(want)))
            continue;
        g->has_aux = 0;
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
            if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_CMSG_AUXDATA &&
                c->cmsg_len >= CMSG_LEN(sizeof g->aux)) {
                memcpy(&g->aux, CMSG_DATA(c), sizeof g->aux);
                g->has_aux = 1;
            }
        }
        return 1;
    }
}

/* The auxiliary data carry the 802.1Q tag with this VID. */
static int aux_tagged(const struct got *g, int vid)
{
    return g->has_aux && (g->aux.tp_status & RING_STATUS_VLAN_VALID) && (g->aux.tp_vlan_tci & 0x0fff) == vid &&
           (g->aux.tp_status & RING_STATUS_VLAN_TPID_VALID) && g->aux.tp_vlan_tpid == 0x8100;
}

int main(void)
{
    tap_plan(9);
    tap_timeout(45);
    mount("proc", "/proc", "proc", 0, NULL);
    mount("sysfs", "/sys", "sysfs", 0, NULL);
    ctl = socket(AF_UNIX, SOCK_DGRAM, 0);
    /* No IPv6 on the new devices: nothing of the host's own crosses the
     * cable while the frames are looked for. */
    int v6 = open("/proc/sys/net/ipv6/conf/default/disable_ipv6", O_WRONLY);
    if (v6 >= 0) {
        (void)!write(v6, "1", 1);
        close(v6);
    }

    long loaded = finit("/lib/switch_check.ko", "cable=1");
    tap_ok(loaded == 0 && if_nametoindex("lan1") && if_nametoindex("lan2") && if_nametoindex("swc0"),
           "switch_check loads with cable=1: lan1 and lan2 on swc0 (%ld)", loaded);
    if (loaded)
        return 0;

    int up = set_up("lan1") | set_up("lan2");
    int running = wait_running("lan1", 5000) && wait_running("lan2", 5000);
    tap_ok(up == 0 && running, "lan1 and lan2 up with their links (%d)", up);

    int a1 = vlan_add("lan1", 100), a2 = vlan_add("lan2", 100), a3 = vlan_add("lan1", 200);
    int u = set_up("lan1.100") | set_up("lan2.100") | set_up("lan1.200");
    tap_ok(a1 == 0 && a2 == 0 && a3 == 0 && u == 0, "lan1.100, lan2.100 and lan1.200 made and up (%d %d %d, %d)", a1,
           a2, a3, u);

    int rx_vlan = packet_socket("lan2.100"), rx_port = packet_socket("lan2"), rx_back = packet_socket("lan1.100");
    unsigned char f200[14 + PAYLOAD], f100[14 + PAYLOAD], fback[14 + PAYLOAD];
    make_frame(f200, 200, 'a');
    make_frame(f100, 100, 'a');
    make_frame(fback, 100, 'b');
    /* VID 200 first: when the VID 100 frame has come through, the other
     * one has crossed before it. */
    int s1 = send_on("lan1.200", f200), s2 = send_on("lan1.100", f100);
    tap_ok(rx_vlan >= 0 && rx_port >= 0 && rx_back >= 0 && s1 == 0 && s2 == 0,
           "frames sent on lan1.200 and lan1.100 (%d, %d)", s1, s2);

    struct got g;
    int port200 = receive(rx_port, "vid 200 a", 2000, &g) && aux_tagged(&g, 200);
    int port100 = receive(rx_port, "vid 100 a", 2000, &g) && aux_tagged(&g, 100);
    tap_ok(port200 && port100, "both reach lan2 tagged, VIDs 200 and 100 in the auxiliary data (%d, %d)", port200,
           port100);

    /* The first frame of the test type on lan2.100 must be the VID 100
     * one: the VID 200 frame, had it leaked, would have come before it. */
    memset(&g, 0, sizeof g);
    int got100 = receive(rx_vlan, NULL, 2000, &g);
    tap_ok(got100 && g.len == (ssize_t)sizeof f100 && !memcmp(g.data, f100, sizeof f100),
           "the first frame on lan2.100 is the lan1.100 one, unchanged and untagged (%zd bytes, \"%.9s\")", g.len,
           got100 ? (char *)g.data + 14 : "");
    tap_ok(got100 && g.has_aux && !(g.aux.tp_status & RING_STATUS_VLAN_VALID),
           "its auxiliary data on lan2.100 carry no tag (status %#x)", g.has_aux ? g.aux.tp_status : 0u);

    /* Nor does it come later. */
    int leaked = receive(rx_vlan, NULL, 300, &g);
    tap_ok(!leaked, "the lan1.200 frame never reaches lan2.100");

    int s3 = send_on("lan2.100", fback);
    memset(&g, 0, sizeof g);
    int back = s3 == 0 && receive(rx_back, "vid 100 b", 2000, &g);
    tap_ok(back && g.len == (ssize_t)sizeof fback && !memcmp(g.data, fback, sizeof fback),
           "the other way: a frame sent on lan2.100 reaches lan1.100 unchanged (%d)", s3);
    return 0;
}
