/*
 * Run as /init: the bridge's VLAN database over routing netlink on the
 * board. It loads dummy.ko with three devices, creates br0 with
 * dummy0..dummy2 as ports through the socket ioctls, adds VIDs 10-20
 * untagged to dummy1 and VID 30 tagged to dummy2 with RTM_NEWVLAN ranges,
 * refuses a PVID in a range, reads an RTM_GETVLAN dump of dummy1 in
 * compressed ranges (the 4-byte VLAN records in the processor's order),
 * receives the RTNLGRP_BRVLAN notice of a change, sets per-VLAN state on
 * a range and reads it back, and sets the MSTI of a bridge VLAN through
 * the global options and reads it in a global dump. TAP on the console.
 */
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "orvek/if_bridge.h"
#include "orvek/netlink_abi.h"
#include "orvek/rtnetlink_abi.h"
#include "tap.h"

#define SIOCBRADDBR 0x89a0
#define SIOCBRADDIF 0x89a2
#define SOL_NETLINK_LEVEL 270
#define NETLINK_ADD_MEMBERSHIP_OPT 1
#define GRP_BRVLAN 33
/* Marks an attribute that contains others. list_attrs masks it off again before comparing types. */
#define NESTED_FLAG 0x8000

static int ctl;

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

static int add_port(const char *br, const char *port)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, br);
    ifr.ifr_ifindex = (int)if_nametoindex(port);
    return ioctl(ctl, SIOCBRADDIF, &ifr) < 0 ? -errno : 0;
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

/* ---- messages ---- */

static unsigned char msg[512] __attribute__((aligned(4)));
static unsigned char rbuf[16384] __attribute__((aligned(4)));
/* Bytes of msg in use. start resets it, the builders below advance it, and ask or dump writes it
   into the header, so every request follows that order and must fit in msg's 512 bytes. */
static size_t len;

static void start(unsigned type, unsigned flags, int ifindex)
{
    struct nlmsghdr h = {0, (uint16_t)type, (uint16_t)(NLM_F_REQUEST | flags), 1, 0};
    memcpy(msg, &h, 16);
    /* The fixed part after the 16-byte header has the family in byte 0 and the interface index in
       bytes 4 to 7, so attributes begin at 24. */
    unsigned char hdr[8] = {7, 0, 0, 0};
    memcpy(hdr + 4, &ifindex, 4);
    memcpy(msg + 16, hdr, 8);
    len = 24;
}

static size_t nest_open(unsigned type)
{
    /* The length is unknown until the contents are written, so the offset is handed back for
       nest_close to patch. */
    size_t at = len;
    struct nl_attr_hdr a = {0, (uint16_t)(type | NESTED_FLAG)};
    memcpy(msg + len, &a, 4);
    len += 4;
    return at;
}

static void nest_close(size_t at)
{
    /* The length includes the nest's own header. A record and an end VID opened at 24 take 4 + 8 +
       8 bytes, so len is 44 and the length 20. */
    uint16_t l = (uint16_t)(len - at);
    memcpy(msg + at, &l, 2);
}

static void put(unsigned type, const void *p, unsigned n)
{
    /* nla_len leaves out the padding: a 2-byte value is recorded as 6 and takes 8 bytes in the
       message. */
    struct nl_attr_hdr a = {(uint16_t)(4 + n), (uint16_t)type};
    memcpy(msg + len, &a, 4);
    memcpy(msg + len + 4, p, n);
    len += 4 + n;
    while (len % 4)
        msg[len++] = 0;
}

/* One entry: a VLAN record, an end VID (0: none) and a state (-1: none). */
static void entry(unsigned flags, unsigned vid, unsigned end, int state)
{
    size_t e = nest_open(1);
    struct bridge_vlan_info vi = {(unsigned short)flags, (unsigned short)vid};
    put(1, &vi, 4);
    if (end) {
        uint16_t v = (uint16_t)end;
        put(2, &v, 2);
    }
    if (state >= 0) {
        uint8_t s = (uint8_t)state;
        put(3, &s, 1);
    }
    nest_close(e);
}

/* Sends the message; the acknowledgement's error. */
static int ask(int fd)
{
    ((struct nlmsghdr *)msg)->nlmsg_len = (uint32_t)len;
    if (send(fd, msg, len, 0) < 0)
        return -1000;
    /* Waits for one reply, so the request must have been started with NLM_F_ACK. */
    int n = (int)recv(fd, rbuf, sizeof rbuf, 0);
    /* Neither 0 nor a negative errno, so a reply of another kind fails both sorts of test in main. */
    int err = 1;
    if (n >= 20 && ((struct nlmsghdr *)rbuf)->nlmsg_type == NLMSG_ERROR)
        memcpy(&err, rbuf + 16, 4);
    return err;
}

/* What a dump or notice lists: entries as "vid-end/flags/state" and global
 * options as "g vid-end msti", space separated. */
static char listing[1024];

/* Appends to listing, which read_messages empties first, so the entries of several messages join
   into one line. */
static void list_attrs(const unsigned char *p, unsigned n)
{
    for (unsigned a = 0; a + 4 <= n;) {
        struct nl_attr_hdr at;
        memcpy(&at, p + a, 4);
        /* A length below the header's own 4 bytes would keep the loop from advancing properly, so
           parsing stops. */
        if (at.nla_len < 4)
            break;
        unsigned type = at.nla_type & 0x3fff;
        /* 99 shows that no state attribute came, and an end of 0 that the entry is a single VLAN. */
        unsigned vid = 0, end = 0, flags = 0, state = 99, msti = 0;
        for (unsigned b = a + 4; b + 4 <= a + at.nla_len;) {
            struct nl_attr_hdr in;
            memcpy(&in, p + b, 4);
            if (in.nla_len < 4)
                break;
            const unsigned char *d = p + b + 4;
            /* Inner numbers depend on the outer type: 1 is a 4-byte record inside a VLAN entry but
               a plain VID inside global options. */
            if (type == 1 && in.nla_type == 1) {
                struct bridge_vlan_info vi;
                memcpy(&vi, d, 4);
                vid = vi.vid;
                flags = vi.flags;
            } else if (type == 1 && in.nla_type == 2) {
                uint16_t v;
                memcpy(&v, d, 2);
                end = v;
            } else if (type == 1 && in.nla_type == 3) {
                state = d[0];
            } else if (type == 2 && in.nla_type == 1) {
                uint16_t v;
                memcpy(&v, d, 2);
                vid = v;
            } else if (type == 2 && in.nla_type == 2) {
                uint16_t v;
                memcpy(&v, d, 2);
                end = v;
            } else if (type == 2 && in.nla_type == 18) {
                uint16_t v;
                memcpy(&v, d, 2);
                msti = v;
            }
            /* Steps over the padding: a length of 5 or 6 advances by 8. */
            b += (in.nla_len + 3u) & ~3u;
        }
        char one[48];
        if (type == 1)
            snprintf(one, sizeof one, "%s%u-%u/%u/%u", listing[0] ? " " : "", vid, end ? end : vid, flags, state);
        else
            snprintf(one, sizeof one, "%sg %u-%u %u", listing[0] ? " " : "", vid, end ? end : vid, msti);
        /* The limit leaves room for the terminator, so a long dump is cut and not written past the
           end. */
        strncat(listing, one, sizeof listing - strlen(listing) - 1);
        a += (at.nla_len + 3u) & ~3u;
    }
}

/* A dump is read with blocking calls until its end message or an error. A notice gets one
   non-blocking read, so if none was sent the listing is empty and the run does not hang. */
static void read_messages(int fd, int until_done)
{
    listing[0] = '\0';
    for (;;) {
        int n = (int)recv(fd, rbuf, sizeof rbuf, until_done ? 0 : MSG_DONTWAIT);
        if (n <= 0)
            return;
        int done = 0;
        for (int off = 0; off + 16 <= n;) {
            struct nlmsghdr *m = (struct nlmsghdr *)(rbuf + off);
            if (m->nlmsg_len < 16)
                break;
            if (m->nlmsg_type == NLMSG_DONE || m->nlmsg_type == NLMSG_ERROR)
                done = 1;
            /* The attributes start after the 16-byte header and the 8-byte fixed part that start
               also writes. */
            if (m->nlmsg_type == RTM_NEWVLAN || m->nlmsg_type == RTM_DELVLAN)
                list_attrs(rbuf + off + 24, m->nlmsg_len - 24);
            off += (int)((m->nlmsg_len + 3) & ~3u);
        }
        if (done || !until_done)
            return;
    }
}

/* The result is the shared listing and lasts until the next read. Flags of 0 leave the attribute
   out; main passes 2 to get global options. */
static const char *dump(int fd, int ifindex, uint32_t flags)
{
    start(RTM_GETVLAN, NLM_F_DUMP, ifindex);
    if (flags)
        put(1, &flags, 4);
    ((struct nlmsghdr *)msg)->nlmsg_len = (uint32_t)len;
    if (send(fd, msg, len, 0) < 0)
        return "(send failed)";
    read_messages(fd, 1);
    return listing;
}

int main(void)
{
    tap_plan(12);
    tap_timeout(60);
    mount("proc", "/proc", "proc", 0, NULL);
    mount("sysfs", "/sys", "sysfs", 0, NULL);
    ctl = socket(AF_UNIX, SOCK_DGRAM, 0);

    tap_syscall_ok(finit("/lib/modules/dummy.ko", "numdummies=3"), "finit_module dummy.ko numdummies=3");
    char name[16] = "br0";
    tap_ok(ioctl(ctl, SIOCBRADDBR, name) == 0 && add_port("br0", "dummy0") == 0 && add_port("br0", "dummy1") == 0 &&
               add_port("br0", "dummy2") == 0,
           "br0 over dummy0..dummy2");
    set_up("dummy0");
    set_up("dummy1");
    set_up("dummy2");
    set_up("br0");
    const int d1 = (int)if_nametoindex("dummy1"), d2 = (int)if_nametoindex("dummy2"), br = (int)if_nametoindex("br0");

    int nl = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    int ack_on = 1;
    setsockopt(nl, SOL_NETLINK_LEVEL, 11 /* NETLINK_EXT_ACK */, &ack_on, sizeof ack_on);
    start(RTM_NEWVLAN, NLM_F_ACK, d1);
    entry(BRIDGE_VLAN_INFO_UNTAGGED, 10, 20, -1);
    tap_ok(ask(nl) == 0, "RTM_NEWVLAN 10-20 untagged on dummy1");
    start(RTM_NEWVLAN, NLM_F_ACK, d2);
    entry(0, 30, 0, -1);
    tap_ok(ask(nl) == 0, "RTM_NEWVLAN 30 tagged on dummy2");
    start(RTM_NEWVLAN, NLM_F_ACK, d2);
    entry(BRIDGE_VLAN_INFO_PVID, 40, 45, -1);
    tap_ok(ask(nl) == -EINVAL, "a PVID in a range is refused");

    const char *got = dump(nl, d1, 0);
    /* Flags 6 are PVID (2) and untagged (4) together, and state 3 is forwarding. VLAN 1 differs
       from its neighbours in flags and so keeps its own entry. */
    tap_ok(!strcmp(got, "1-1/6/3 10-20/4/3"), "dummy1 dumps PVID 1 and the range 10-20 untagged (%s)", got);
    got = dump(nl, d2, 0);
    /* The missing 40-45 shows that the refused request added nothing. */
    tap_ok(!strcmp(got, "1-1/6/3 30-30/0/3"), "dummy2 dumps 1 and 30 (%s)", got);

    /* A second socket keeps notices apart from the acknowledgements on nl. It joins only now, so
       the earlier additions are not queued on it. */
    int mon = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    int grp = GRP_BRVLAN;
    tap_ok(setsockopt(mon, SOL_NETLINK_LEVEL, NETLINK_ADD_MEMBERSHIP_OPT, &grp, sizeof grp) == 0,
           "joined RTNLGRP_BRVLAN");
    start(RTM_DELVLAN, NLM_F_ACK, d1);
    entry(0, 15, 17, -1);
    int err = ask(nl);
    /* ask has already returned, so the notice of the removal should be waiting. */
    read_messages(mon, 0);
    tap_ok(err == 0 && !strcmp(listing, "15-17/0/99"), "RTM_DELVLAN 15-17: one notice of the run (%s)", listing);

    start(RTM_NEWVLAN, NLM_F_ACK, d1);
    /* Changes the state of VLANs that exist and leaves their flags alone. */
    entry(BRIDGE_VLAN_INFO_ONLY_OPTS, 10, 12, 2);
    err = ask(nl);
    got = dump(nl, d1, 0);
    /* Removing 15-17 left 10-14 and 18-20. State 2 on 10-12 then cuts the first run into 10-12 and
       13-14, as a range holds only VLANs with equal flags and state. */
    tap_ok(err == 0 && !strcmp(got, "1-1/6/3 10-12/4/2 13-14/4/3 18-20/4/3"),
           "state learning on 10-12 splits the ranges (%s)", got);

    /* The MSTI of bridge VLAN 1, in a global dump of br0. */
    start(RTM_NEWVLAN, NLM_F_ACK, br);
    size_t g = nest_open(2);
    uint16_t vid = 1, msti = 3;
    put(1, &vid, 2);
    put(18, &msti, 2);
    nest_close(g);
    err = ask(nl);
    got = dump(nl, br, 2);
    /* Only the first 7 characters are compared, so entries for other VLANs may follow. */
    tap_ok(err == 0 && !strncmp(got, "g 1-1 3", 7), "global options: VLAN 1 of br0 in MSTI 3 (%s)", got);
    got = dump(nl, d1, 2);
    tap_ok(got[0] == '\0', "a port has no global options (%s)", got);
    return 0;
}
