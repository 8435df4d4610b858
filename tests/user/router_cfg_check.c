/*
 * Run as /init: the router's start-up configuration on the board, with
 * dummy devices in place of the ports (dummy0 the WAN port, dummy1..dummy4
 * the LAN ports lan1..lan4). Through routing netlink, as the router's
 * start-up scripts send it: the bridge br-lan with VLAN filtering over the
 * four LAN devices, its ageing time, spanning tree and multicast querier;
 * the third and fourth LAN devices moved to VLAN 20 (untagged, PVID) and the
 * bridge itself a member of VLAN 20; the VLAN device br-lan.20; IPv4 and
 * IPv6 addresses on br-lan, br-lan.20 and the WAN device; a default route
 * through the upstream router; forwarding on through /proc/sys; fq_codel as
 * the WAN device's root queueing discipline. Then it reads it all back:
 * link, bridge-family link, address and route dumps, the files of
 * /sys/class/net/br-lan/bridge, /proc/net/vlan/br-lan.20 and the qdisc and
 * class dumps. Then the switch, here the test switch of switch_check.ko
 * (user ports lan1 and lan2), through the generic-netlink family "devlink"
 * as the router's devlink tool drives it: its ports listed with their
 * flavours and devices, and its parameter fdb_limit read, set and read
 * back, a value out of range refused with the driver's message. TAP on
 * the console.
 */
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "orvek/if_addr_abi.h"
#include "orvek/netlink_abi.h"
#include "orvek/if_vlan_abi.h"
#include "orvek/pkt_sched_abi.h"
#include "orvek/route_abi.h"
#include "orvek/rtnetlink_abi.h"
#include "rtnl_req.h"
#include "tap.h"

#ifndef NETLINK_ROUTE
/* Used when the included headers leave the netlink protocol number undefined. */
#define NETLINK_ROUTE 0
#endif

#define AF_BRIDGE_FAMILY 7
/* Flag bits that go with a VLAN id: PVID puts untagged frames arriving on the port into this VLAN,
   UNTAGGED sends its frames out without a tag. */
#define VLAN_INFO_PVID 0x2
#define VLAN_INFO_UNTAGGED 0x4
/* fq_codel's options (inside TCA_OPTIONS). */
#define FQ_CODEL_TARGET 1
#define FQ_CODEL_LIMIT 2
#define FQ_CODEL_INTERVAL 3
#define FQ_CODEL_FLOWS 5

/* IPv4 addresses in network order: the board is big-endian. */
#define IP4(a, b, c, d) ((uint32_t)(a) << 24 | (uint32_t)(b) << 16 | (uint32_t)(c) << 8 | (uint32_t)(d))

/* Loads a module from its file, with args as its parameter string. The descriptor is needed just
   for the call, so it is closed whether or not the load worked. */
static long finit(const char *path, const char *args)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    long r = syscall(SYS_finit_module, fd, args, 0);
    close(fd);
    return r;
}

/* The file's text (NUL-terminated): its length, or -1. */
static long read_file_text(const char *path, char *buf, size_t cap)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    /* A single read, so text beyond cap - 1 bytes is cut off; the spare byte is for the
       terminator. A failed read leaves an empty string and returns -1. */
    long n = read(fd, buf, cap - 1);
    close(fd);
    buf[n > 0 ? n : 0] = 0;
    return n;
}

/* Gives 0 for a name no device has, which is why the callers test for an index above 0. */
static int ifindex(const char *name) { return (int)if_nametoindex(name); }

/* ---- the configuration, as the start-up scripts send it ---- */

static void link_start(unsigned short type, unsigned short flags, int index, unsigned up)
{
    /* Begins a link request and leaves it open: the caller appends its attributes and then calls
       transact. NLM_F_ACK is added for every caller, so that success is answered as well as
       failure. */
    struct ifinfomsg ifi;
    memset(&ifi, 0, sizeof ifi);
    ifi.ifi_index = index;
    ifi.ifi_flags = up ? IFF_UP : 0;
    /* ifi_change is the mask of flags to alter. With up 0 both fields are 0, so the request leaves
       the device's up state alone and does not take it down. */
    ifi.ifi_change = up ? IFF_UP : 0;
    start(type, (unsigned short)(NLM_F_ACK | flags), &ifi, sizeof ifi);
}

static int set_up(const char *name)
{
    link_start(RTM_NEWLINK, 0, ifindex(name), 1);
    return transact();
}

static int new_bridge(void)
{
    /* Index 0 lets the kernel choose one, and NLM_F_EXCL makes an existing br-lan an error instead
       of a change to it. */
    link_start(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, 0, 0);
    /* Name attributes carry their terminating NUL: six letters and the NUL make 7, for "br-lan" as
       for "bridge" below. */
    put(IFLA_IFNAME, "br-lan", 7);
    size_t li = nest_start(IFLA_LINKINFO);
    put(IFLA_INFO_KIND, "bridge", 7);
    size_t data = nest_start(IFLA_INFO_DATA);
    put_u8(IFLA_BR_VLAN_FILTERING, 1);
    /* Nests close from the inside out, so that the length of the outer one covers the finished
       inner one. */
    nest_end(data);
    nest_end(li);
    return transact();
}

/* Options of the existing bridge, changed as "ip link set type bridge" does. */
static int bridge_options(int br)
{
    link_start(RTM_NEWLINK, 0, br, 0);
    size_t li = nest_start(IFLA_LINKINFO);
    /* The kind is sent again for an existing bridge, because it tells the kernel how to parse the
       option numbers inside IFLA_INFO_DATA. */
    put(IFLA_INFO_KIND, "bridge", 7);
    size_t data = nest_start(IFLA_INFO_DATA);
    /* main expects the bridge's ageing_time file to read back this same number. */
    put_u32(IFLA_BR_AGEING_TIME, 1000);
    put_u32(IFLA_BR_STP_STATE, 1);
    put_u8(IFLA_BR_MCAST_QUERIER, 1);
    nest_end(data);
    nest_end(li);
    return transact();
}

/* Makes port a member of the bridge whose index is master. The port's up state is untouched; main
   raises it with set_up afterwards. */
static int enslave(int port, int master)
{
    link_start(RTM_NEWLINK, 0, port, 0);
    put_u32(IFLA_MASTER, (uint32_t)master);
    return transact();
}

/* A VLAN of a port (or, self, of the bridge device) added or removed. */
static int port_vlan(unsigned short type, int index, uint16_t vid, uint16_t flags, int self)
{
    struct ifinfomsg ifi;
    memset(&ifi, 0, sizeof ifi);
    /* With the bridge family, RTM_SETLINK adds a VLAN to the port and RTM_DELLINK removes one;
       RTM_DELLINK in the ordinary family would delete the device itself. */
    ifi.ifi_family = AF_BRIDGE_FAMILY;
    ifi.ifi_index = index;
    start(type, NLM_F_ACK, &ifi, sizeof ifi);
    /* Within this nest BRIDGE_FLAGS_SELF directs the change at the bridge device itself; without
       it index names a port and the change goes to that port's bridge. */
    size_t af = nest_start(IFLA_AF_SPEC);
    if (self)
        put_u16(IFLA_BRIDGE_FLAGS, BRIDGE_FLAGS_SELF);
    /* Laid out as the kernel's VLAN info record: two 16-bit fields, the flags first and then the
       id, 4 bytes in all. read_vlans takes them apart in the same order. */
    uint16_t vi[2] = {flags, vid};
    put(IFLA_BRIDGE_VLAN_INFO, vi, 4);
    nest_end(af);
    return transact();
}

/* Creates a VLAN device on top of the device with index link. IFLA_LINK names that lower device,
   which must exist already, and the VLAN id goes into the data of the kind "vlan". */
static int new_vlan_device(const char *name, int link, uint16_t vid)
{
    link_start(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, 0, 0);
    put(IFLA_IFNAME, name, strlen(name) + 1);
    put_u32(IFLA_LINK, (uint32_t)link);
    size_t li = nest_start(IFLA_LINKINFO);
    put(IFLA_INFO_KIND, "vlan", 5);
    size_t data = nest_start(IFLA_INFO_DATA);
    put_u16(IFLA_VLAN_ID, vid);
    nest_end(data);
    nest_end(li);
    return transact();
}

static int new_addr(int index, int family, const void *addr, unsigned char plen)
{
    struct ifaddrmsg ifa;
    memset(&ifa, 0, sizeof ifa);
    ifa.ifa_family = (unsigned char)family;
    ifa.ifa_prefixlen = plen;
    ifa.ifa_index = (unsigned)index;
    start(RTM_NEWADDR, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, &ifa, sizeof ifa);
    /* The address length follows the family. Local address and prefix address are the same here,
       as on an ordinary subnet; they differ on a point-to-point link. */
    size_t n = family == AF_INET ? 4 : 16;
    put(IFA_LOCAL, addr, n);
    put(IFA_ADDRESS, addr, n);
    return transact();
}

/* Passes the address of a itself: on a big-endian board IP4(192, 168, 1, 1) is 0xc0a80101 and lies
   in memory as c0 a8 01 01, the order netlink wants. */
static int new_addr4(int index, uint32_t a, unsigned char plen) { return new_addr(index, AF_INET, &a, plen); }

static int default_route(int oif, uint32_t gw)
{
    /* Zeroing leaves rtm_dst_len at 0 and no RTA_DST is sent, which together mean the default
       route. The gateway has to be reachable through oif, so the device must be up and have its
       address first. */
    struct rtmsg rt;
    memset(&rt, 0, sizeof rt);
    rt.rtm_family = AF_INET;
    rt.rtm_table = RT_TABLE_MAIN;
    rt.rtm_protocol = RTPROT_BOOT;
    rt.rtm_scope = RT_SCOPE_UNIVERSE;
    rt.rtm_type = RTN_UNICAST;
    start(RTM_NEWROUTE, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, &rt, sizeof rt);
    put_u32(RTA_GATEWAY, gw);
    put_u32(RTA_OIF, (uint32_t)oif);
    return transact();
}

static int fq_codel(int index)
{
    struct tcmsg t;
    memset(&t, 0, sizeof t);
    t.tcm_ifindex = index;
    /* A handle holds the major number in its upper 16 bits and the minor in its lower 16: 0x10000
       is major 1, minor 0. */
    t.tcm_handle = 0x10000; /* 1: */
    t.tcm_parent = TC_H_ROOT;
    start(RTM_NEWQDISC, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, &t, sizeof t);
    put(TCA_KIND, "fq_codel", 9);
    size_t o = nest_start(TCA_OPTIONS);
    /* Target and interval are in microseconds, so 5 ms and 100 ms; the limit counts packets. The
       number of flows is not sent, and read_qdisc expects the default of 1024. */
    put_u32(FQ_CODEL_TARGET, 5000);
    put_u32(FQ_CODEL_INTERVAL, 100000);
    put_u32(FQ_CODEL_LIMIT, 1024);
    nest_end(o);
    return transact();
}

/* Writes the text in one call, as a setting under /proc/sys expects. A short write counts as a
   failure like an error does. */
static int write_setting(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    long n = write(fd, text, strlen(text));
    close(fd);
    return n == (long)strlen(text) ? 0 : -1;
}

/* ---- reading it back ---- */

static const unsigned char *attrs_of(const struct nlmsghdr *m, size_t hdr, unsigned *n)
{
    *n = m->nlmsg_len - 16 - (unsigned)hdr;
    /* The attributes follow the 16-byte netlink header and the family's own header. A 100-byte
       link message with its 16-byte ifinfomsg has them from offset 32 on, 68 bytes. The headers
       used here are multiples of 4 long, so no padding lies between. */
    return (const unsigned char *)m + 16 + hdr;
}

/* What check_link expects of one link. Fields are filled in by position in main, so their order
   matters there. */
struct want_link {
    int index;
    const char *kind;
    int master, link, vid; /* 0: not checked */
    /* Needs -1 for "not checked" because 0, filtering off, is a value one could ask for. */
    int vlan_filtering;     /* -1: not checked */
    int ok;
};

/* Judges the message of the wanted link and skips others by returning 0. Returning 1 reports that
   the link was seen; whether it matched is in w->ok. */
static int read_link(const struct nlmsghdr *m, void *arg)
{
    struct want_link *w = arg;
    if (m->nlmsg_type != RTM_NEWLINK)
        return 0;
    const struct ifinfomsg *ifi = (const void *)((const unsigned char *)m + 16);
    if (ifi->ifi_index != w->index)
        return 0;
    unsigned n;
    const unsigned char *a = attrs_of(m, sizeof *ifi, &n);
    struct attr li = find(a, n, IFLA_LINKINFO);
    struct attr kind = find(li.data, li.len, IFLA_INFO_KIND);
    struct attr data = find(li.data, li.len, IFLA_INFO_DATA);
    int ok = 1;
    /* The length is compared before the bytes and includes the NUL, so a longer kind that merely
       starts with the wanted name does not match. */
    if (w->kind)
        ok &= kind.len == strlen(w->kind) + 1 && !memcmp(kind.data, w->kind, kind.len);
    if (w->master)
        ok &= (int)u32_of(find(a, n, IFLA_MASTER)) == w->master;
    if (w->link)
        ok &= (int)u32_of(find(a, n, IFLA_LINK)) == w->link;
    if (w->vid)
        ok &= u16_of(find(data.data, data.len, IFLA_VLAN_ID)) == w->vid;
    if (w->vlan_filtering >= 0) {
        struct attr vf = find(data.data, data.len, IFLA_BR_VLAN_FILTERING);
        ok &= vf.len == 1 && vf.data[0] == w->vlan_filtering;
    }
    /* Not optional like the tests above: every link checked must be up. */
    ok &= (ifi->ifi_flags & IFF_UP) != 0;
    if (!ok)
        tap_diag("link %d: kind %.*s, master %u, link %u, flags 0x%x", w->index, (int)kind.len,
                 kind.len ? (const char *)kind.data : "", u32_of(find(a, n, IFLA_MASTER)),
                 u32_of(find(a, n, IFLA_LINK)), ifi->ifi_flags);
    w->ok = ok;
    return 1;
}

static int check_link(struct want_link *w)
{
    struct ifinfomsg ifi;
    memset(&ifi, 0, sizeof ifi);
    ifi.ifi_index = w->index;
    /* Without NLM_F_DUMP this asks for the one link with that index, not for the list of all. */
    start(RTM_GETLINK, 0, &ifi, sizeof ifi);
    w->ok = 0;
    /* Needs both: a reply for this link and every wanted property in it. */
    return dump(read_link, w) && w->ok;
}

/* A port's VLAN list in the bridge-family dump: exactly one VLAN. */
struct want_vlans {
    int index;
    uint16_t vid, flags;
    int ok;
};

/* Walks the port's VLAN entries by hand, since each VLAN is a separate attribute of the same type
   and all of them have to be counted. */
static int read_vlans(const struct nlmsghdr *m, void *arg)
{
    struct want_vlans *w = arg;
    if (m->nlmsg_type != RTM_NEWLINK)
        return 0;
    const struct ifinfomsg *ifi = (const void *)((const unsigned char *)m + 16);
    if (ifi->ifi_family != AF_BRIDGE_FAMILY || ifi->ifi_index != w->index)
        return 0;
    unsigned n;
    const unsigned char *a = attrs_of(m, sizeof *ifi, &n);
    struct attr af = find(a, n, IFLA_AF_SPEC);
    unsigned count = 0;
    int match = 0;
    for (unsigned off = 0; off + 4 <= af.len;) {
        struct nl_attr_hdr h;
        memcpy(&h, af.data + off, 4);
        /* A length below the 4-byte header is malformed; a length of 0 would also keep off from
           moving and the loop from ending. */
        if (h.nla_len < 4)
            break;
        /* The mask removes the two flag bits at the top of an attribute type. A length of 8 is the
           4-byte header plus the flags and the id. */
        if ((h.nla_type & 0x3fff) == IFLA_BRIDGE_VLAN_INFO && h.nla_len == 8) {
            uint16_t vi[2];
            memcpy(vi, af.data + off + 4, 4);
            count++;
            /* Compares just the PVID and untagged bits, so other flags the kernel may report do
               not matter. */
            match |= vi[1] == w->vid && (vi[0] & (VLAN_INFO_PVID | VLAN_INFO_UNTAGGED)) == w->flags;
            if (vi[1] != w->vid)
                tap_diag("port %d: VLAN %u flags 0x%x", w->index, vi[1], vi[0]);
        }
        /* Attributes start on 4-byte boundaries: a length of 8 advances by 8, a length of 9 would
           advance by 12. */
        off += (h.nla_len + 3u) & ~3u;
    }
    /* Had dummy4 kept VLAN 1 beside VLAN 20, match would be 1 but count 2, and the check would
       fail. */
    w->ok = count == 1 && match;
    return 1;
}

static int check_vlans(struct want_vlans *w)
{
    struct ifinfomsg ifi;
    memset(&ifi, 0, sizeof ifi);
    ifi.ifi_family = AF_BRIDGE_FAMILY;
    start(RTM_GETLINK, NLM_F_DUMP, &ifi, sizeof ifi);
    /* VLAN lists are left out of a bridge-family dump unless this filter bit asks for them. */
    put_u32(IFLA_EXT_MASK, RTEXT_FILTER_BRVLAN);
    w->ok = 0;
    /* The verdict is taken from w->ok, cleared just above, so a dump without the port counts as a
       failure. */
    dump(read_vlans, w);
    return w->ok;
}

struct want_addr {
    int index, family;
    unsigned char addr[16], plen;
    int ok;
};

/* Returns 0 even on a match: a device can have several addresses, such as an IPv6 link-local one,
   and a later message that differs does not undo w->ok. */
static int read_addr(const struct nlmsghdr *m, void *arg)
{
    struct want_addr *w = arg;
    if (m->nlmsg_type != RTM_NEWADDR)
        return 0;
    const struct ifaddrmsg *ifa = (const void *)((const unsigned char *)m + 16);
    if ((int)ifa->ifa_index != w->index || ifa->ifa_family != w->family || ifa->ifa_prefixlen != w->plen)
        return 0;
    unsigned n;
    const unsigned char *a = attrs_of(m, sizeof *ifa, &n);
    /* IPv4 reports the device's own address as IFA_LOCAL; IPv6 reports it as IFA_ADDRESS and adds
       IFA_LOCAL just for an address with a peer. */
    struct attr local = find(a, n, w->family == AF_INET ? IFA_LOCAL : IFA_ADDRESS);
    size_t size = w->family == AF_INET ? 4 : 16;
    if (local.len == size && !memcmp(local.data, w->addr, size))
        w->ok = 1;
    return 0;
}

static int check_addr(int index, int family, const void *addr, unsigned char plen)
{
    struct want_addr w;
    memset(&w, 0, sizeof w);
    w.index = index;
    w.family = family;
    w.plen = plen;
    /* An IPv4 address fills the first 4 bytes; the rest stay zero and are not compared. */
    memcpy(w.addr, addr, family == AF_INET ? 4 : 16);
    struct ifaddrmsg ifa;
    memset(&ifa, 0, sizeof ifa);
    ifa.ifa_family = (unsigned char)family;
    start(RTM_GETADDR, NLM_F_DUMP, &ifa, sizeof ifa);
    dump(read_addr, &w);
    return w.ok;
}

static int check_addr4(int index, uint32_t a, unsigned char plen) { return check_addr(index, AF_INET, &a, plen); }

struct want_route {
    int oif;
    uint32_t gw;
    int ok;
};

static int read_route(const struct nlmsghdr *m, void *arg)
{
    struct want_route *w = arg;
    if (m->nlmsg_type != RTM_NEWROUTE)
        return 0;
    const struct rtmsg *rt = (const void *)((const unsigned char *)m + 16);
    /* A destination length of 0 marks a default route; the table test leaves out routes kept
       elsewhere, such as in the local table. */
    if (rt->rtm_family != AF_INET || rt->rtm_dst_len != 0 || rt->rtm_table != RT_TABLE_MAIN)
        return 0;
    unsigned n;
    const unsigned char *a = attrs_of(m, sizeof *rt, &n);
    if (u32_of(find(a, n, RTA_GATEWAY)) == w->gw && (int)u32_of(find(a, n, RTA_OIF)) == w->oif &&
        rt->rtm_type == RTN_UNICAST)
        w->ok = 1;
    return 0;
}

/* fq_codel keeps its times in 1024-ns units: what it reports back in
 * microseconds may be one less than what it was given. */
static int near(uint32_t got, uint32_t want) { return got == want || got + 1 == want; }

struct want_qdisc {
    int index;
    int ok;
};

static int read_qdisc(const struct nlmsghdr *m, void *arg)
{
    struct want_qdisc *w = arg;
    if (m->nlmsg_type != RTM_NEWQDISC)
        return 0;
    const struct tcmsg *t = (const void *)((const unsigned char *)m + 16);
    /* Other devices' disciplines, and any that are not at the root, are passed over. */
    if (t->tcm_ifindex != w->index || t->tcm_parent != TC_H_ROOT)
        return 0;
    unsigned n;
    const unsigned char *a = attrs_of(m, sizeof *t, &n);
    struct attr kind = find(a, n, TCA_KIND);
    struct attr o = find(a, n, TCA_OPTIONS);
    /* The times go through near: 5000 us is 4882 whole units of 1024 ns, which is 4999168 ns and
       reads back as 4999. Limit and flows are plain counts and must match exactly. */
    w->ok = kind.len == 9 && !memcmp(kind.data, "fq_codel", 9) && t->tcm_handle == 0x10000 &&
            near(u32_of(find(o.data, o.len, FQ_CODEL_TARGET)), 5000) &&
            near(u32_of(find(o.data, o.len, FQ_CODEL_INTERVAL)), 100000) &&
            u32_of(find(o.data, o.len, FQ_CODEL_LIMIT)) == 1024 &&
            u32_of(find(o.data, o.len, FQ_CODEL_FLOWS)) == 1024;
    if (!w->ok)
        tap_diag("root qdisc of %d: kind %.*s handle 0x%x target %u interval %u limit %u flows %u", w->index,
                 (int)kind.len, kind.len ? (const char *)kind.data : "", t->tcm_handle,
                 u32_of(find(o.data, o.len, FQ_CODEL_TARGET)), u32_of(find(o.data, o.len, FQ_CODEL_INTERVAL)),
                 u32_of(find(o.data, o.len, FQ_CODEL_LIMIT)), u32_of(find(o.data, o.len, FQ_CODEL_FLOWS)));
    return 1;
}

/* The class dump of a device: counts the classes, and an error reply. */
struct class_count {
    int index;
    int classes;
};

static int read_class(const struct nlmsghdr *m, void *arg)
{
    struct class_count *c = arg;
    if (m->nlmsg_type == RTM_NEWTCLASS) {
        const struct tcmsg *t = (const void *)((const unsigned char *)m + 16);
        /* The device is tested again here, so a class of another device would not be counted. */
        if (t->tcm_ifindex == c->index)
            c->classes++;
    }
    return 1;
}

/* A file's text, without the trailing newline, compared to want. */
/* ---- the switch through devlink ---- */

enum {
    /* Command and attribute numbers of the kernel's devlink interface, written out here, limited
       to those this test sends or reads. */
    DL_CMD_PORT_GET = 5,
    DL_CMD_PARAM_GET = 38,
    DL_CMD_PARAM_SET = 39,
    DL_ATTR_BUS_NAME = 1,
    DL_ATTR_DEV_NAME = 2,
    DL_ATTR_PORT_INDEX = 3,
    DL_ATTR_PORT_NETDEV_NAME = 7,
    DL_ATTR_PORT_FLAVOUR = 77,
    DL_ATTR_PARAM = 80,
    DL_ATTR_PARAM_NAME = 81,
    DL_ATTR_PARAM_TYPE = 83,
    DL_ATTR_PARAM_VALUES_LIST = 84,
    DL_ATTR_PARAM_VALUE = 85,
    DL_ATTR_PARAM_VALUE_DATA = 86,
    DL_ATTR_PARAM_VALUE_CMODE = 87,
    DL_FLAVOUR_PHYSICAL = 0,
    DL_FLAVOUR_CPU = 1,
    DL_PARAM_CMODE_RUNTIME = 0,
    /* The type code sent with a parameter so that the kernel knows its value is a 32-bit number. */
    NLA_TYPE_U32 = 3,
};

/* Generic-netlink families get their ids at run time. This stays 0 until check_switch_devlink has
   asked the controller, which must happen before any devlink request. */
static uint16_t devlink_family;

/* A generic-netlink request of the family with the command. */
static void genl_start(uint16_t family, uint8_t cmd, unsigned short flags)
{
    /* The command, interface version 1 and a reserved zero. The family's id goes out as the
       netlink message type. */
    struct genlmsghdr g = {cmd, 1, 0};
    start(family, flags, &g, sizeof g);
}

static int read_family(const struct nlmsghdr *m, void *arg)
{
    /* The attributes start at byte 20: 16 bytes of netlink header and 4 of generic-netlink header. */
    struct attr id = find((const unsigned char *)m + 20, m->nlmsg_len - 20, CTRL_ATTR_FAMILY_ID);
    /* The id is stored just when it has its two bytes; otherwise devlink_family stays 0, below
       GENL_MIN_ID, and the check on it fails. */
    if (id.len == 2)
        *(uint16_t *)arg = u16_of(id);
    return id.len == 2;
}

/* The ports of the instance that holds lan1: its bus and device names and
   what each port is. */
struct dl_ports {
    char bus[32], dev[32];
    int found;
    int cpu;               /* the CPU port's index, -1: none */
    int lan1, lan2;        /* the indexes of the ports with those devices */
    int lan_physical;      /* both are physical ports */
};

/* A string attribute's text (empty when absent). */
static void copy_name(char *to, size_t cap, struct attr a)
{
    to[0] = 0;
    /* The attribute's length counts its NUL, so one less is printed: "lan1" arrives with length 5
       and gives 4 characters. Longer text is cut to fit cap. */
    if (a.data)
        snprintf(to, cap, "%.*s", a.len ? (int)a.len - 1 : 0, (const char *)a.data);
}

/* Called for each port of the dump; gathers in p the ports of one switch. */
static int read_port(const struct nlmsghdr *m, void *arg)
{
    struct dl_ports *p = arg;
    const unsigned char *at = (const unsigned char *)m + 20;
    unsigned n = m->nlmsg_len - 20;
    char bus[32], dev[32], netdev[16];
    copy_name(bus, sizeof bus, find(at, n, DL_ATTR_BUS_NAME));
    copy_name(dev, sizeof dev, find(at, n, DL_ATTR_DEV_NAME));
    copy_name(netdev, sizeof netdev, find(at, n, DL_ATTR_PORT_NETDEV_NAME));
    int index = (int)u32_of(find(at, n, DL_ATTR_PORT_INDEX));
    uint16_t flavour = u16_of(find(at, n, DL_ATTR_PORT_FLAVOUR));
    /* The first port with device lan1 settles which instance is meant. Ports seen before it, such
       as the CPU port with index 0, are still recorded, because the instance filter below works
       once found is set. */
    if (!strcmp(netdev, "lan1") && !p->found) {
        snprintf(p->bus, sizeof p->bus, "%s", bus);
        snprintf(p->dev, sizeof p->dev, "%s", dev);
        p->found = 1;
    }
    /* Ports of other instances (none expected) are not counted. */
    if (p->found && (strcmp(bus, p->bus) || strcmp(dev, p->dev)))
        return 1;
    if (flavour == DL_FLAVOUR_CPU)
        p->cpu = index;
    if (!strcmp(netdev, "lan1") || !strcmp(netdev, "lan2")) {
        *(netdev[3] == '1' ? &p->lan1 : &p->lan2) = index;
        /* Can only go from 1 to 0, so it must start at 1; one port of another flavour is enough to
           clear it. */
        p->lan_physical &= flavour == DL_FLAVOUR_PHYSICAL;
    }
    return 1;
}

/* A devlink instance is addressed by bus name plus device name; both parameter requests begin with
   this pair, as read_port stored it. */
static void dl_handle(const struct dl_ports *p)
{
    put(DL_ATTR_BUS_NAME, p->bus, strlen(p->bus) + 1);
    put(DL_ATTR_DEV_NAME, p->dev, strlen(p->dev) + 1);
}

/* Descends four nested levels to the value. When one is absent its empty attribute is handed down
   the chain, so d.len is not 4 and the caller's variable keeps its old content. */
static int read_param(const struct nlmsghdr *m, void *arg)
{
    struct attr a = find((const unsigned char *)m + 20, m->nlmsg_len - 20, DL_ATTR_PARAM);
    struct attr l = a.len ? find(a.data, a.len, DL_ATTR_PARAM_VALUES_LIST) : a;
    struct attr v = l.len ? find(l.data, l.len, DL_ATTR_PARAM_VALUE) : l;
    struct attr d = v.len ? find(v.data, v.len, DL_ATTR_PARAM_VALUE_DATA) : v;
    if (d.len == 4)
        *(uint32_t *)arg = u32_of(d);
    return d.len == 4;
}

/* The run-time value of the instance's u32 parameter, ~0 when none. */
static uint32_t param_u32(const struct dl_ports *p, const char *name)
{
    genl_start(devlink_family, DL_CMD_PARAM_GET, 0);
    dl_handle(p);
    put(DL_ATTR_PARAM_NAME, name, strlen(name) + 1);
    /* Stands for "no answer": the driver takes 1 to 32 for fdb_limit, so it cannot be mistaken for
       a real limit. */
    uint32_t v = ~0u;
    dump(read_param, &v);
    return v;
}

static int set_param_u32(const struct dl_ports *p, const char *name, uint32_t v)
{
    genl_start(devlink_family, DL_CMD_PARAM_SET, NLM_F_ACK);
    dl_handle(p);
    put(DL_ATTR_PARAM_NAME, name, strlen(name) + 1);
    /* The type must agree with the width of the data below, and the mode picks the run-time value,
       which takes effect at once. */
    put_u8(DL_ATTR_PARAM_TYPE, NLA_TYPE_U32);
    put_u8(DL_ATTR_PARAM_VALUE_CMODE, DL_PARAM_CMODE_RUNTIME);
    put_u32(DL_ATTR_PARAM_VALUE_DATA, v);
    return transact();
}

/* The switch's devlink instance: the family found through the controller,
   the ports listed, the parameter read and set. */
static void check_switch_devlink(void)
{
    /* Comes first because the switch's devlink instance and its ports exist once the module is
       loaded. */
    tap_syscall_ok(finit("/lib/modules/switch_check.ko", ""), "finit_module switch_check.ko (the switch, lan1 and lan2)");
    /* The request helpers work on the global socket nl, so the routing socket is set aside while a
       generic-netlink one takes its place, and put back at the end. */
    int route = nl;
    nl = socket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC);
    int one = 1;
    /* Lets the kernel attach a text message to an error reply; the refusal test below compares
       that text. */
    setsockopt(nl, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof one);
    genl_start(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 0);
    put(CTRL_ATTR_FAMILY_NAME, "devlink", 8);
    int found = dump(read_family, &devlink_family);
    tap_ok(nl >= 0 && found && devlink_family >= GENL_MIN_ID, "the generic-netlink family \"devlink\" has id %u",
           devlink_family);

    struct dl_ports p;
    memset(&p, 0, sizeof p);
    /* Port index 0 is valid, being the CPU port's, so "not seen" has to be -1. */
    p.cpu = p.lan1 = p.lan2 = -1;
    p.lan_physical = 1;
    genl_start(devlink_family, DL_CMD_PORT_GET, NLM_F_DUMP);
    dump(read_port, &p);
    tap_ok(p.found && p.cpu == 0 && p.lan1 == 1 && p.lan2 == 2 && p.lan_physical,
           "devlink port dump: %s/%s has the CPU port 0 and the physical ports 1 (lan1) and 2 (lan2) (%d, %d, %d)",
           p.bus, p.dev, p.cpu, p.lan1, p.lan2);

    /* 32 is the limit the driver starts with and also the highest it takes; 16 lies inside the
       range, so the change must be accepted and read back. */
    uint32_t before = param_u32(&p, "fdb_limit");
    int err = set_param_u32(&p, "fdb_limit", 16);
    uint32_t after = param_u32(&p, "fdb_limit");
    tap_ok(before == 32 && err == 0 && after == 16, "devlink parameter fdb_limit: %u, set to 16 at run time: %u (%d)",
           before, after, err);
    err = set_param_u32(&p, "fdb_limit", 0);
    /* The driver module's own message comes back with the refusal. */
    char why[sizeof ack_msg];
    /* Copied before the next request, since param_u32 below runs another exchange through the same
       helpers. That read also shows that the refused 0 left the limit at 16. */
    memcpy(why, ack_msg, sizeof why);
    tap_ok(err == -EINVAL && strcmp(why, "fdb_limit takes 1 to 32 entries") == 0 && param_u32(&p, "fdb_limit") == 16,
           "fdb_limit 0 is refused with EINVAL (%d) and the driver's message \"%s\"", err, why);
    close(nl);
    nl = route;
}

static int file_is(const char *path, const char *want)
{
    char buf[256];
    long n = read_file_text(path, buf, sizeof buf);
    if (n < 0) {
        tap_diag("%s: errno %d", path, errno);
        return 0;
    }
    /* Strips every trailing newline, so want is written without one; "1\n" compares equal to "1". */
    while (n > 0 && buf[n - 1] == '\n')
        buf[--n] = 0;
    if (strcmp(buf, want)) {
        tap_diag("%s reads \"%s\", not \"%s\"", path, buf, want);
        return 0;
    }
    return 1;
}

int main(void)
{
    /* 12 results for the configuration, 13 for reading it back and 5 from check_switch_devlink
       make 30. */
    tap_plan(30);
    tap_timeout(60);
    mount("proc", "/proc", "proc", 0, NULL);
    mount("sysfs", "/sys", "sysfs", 0, NULL);
    /* Five devices, dummy0 to dummy4: one for the WAN side and four for the LAN side. */
    tap_syscall_ok(finit("/lib/modules/dummy.ko", "numdummies=5"), "finit_module dummy.ko numdummies=5");
    nl = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);

    /* The configuration. */
    int err = new_bridge();
    int br = ifindex("br-lan");
    tap_ok(err == 0 && br > 0, "br-lan of kind bridge with VLAN filtering (%d)", err);
    /* Element 0 stays unused so that lan[i] is the index of dummy i. ok gathers the steps of a
       group into one result. */
    int lan[5] = {0}, ok = 1;
    for (int i = 1; i <= 4; i++) {
        char name[16];
        snprintf(name, sizeof name, "dummy%d", i);
        lan[i] = ifindex(name);
        /* The && chain stops at the first step that fails for this device, while the loop still
           handles the others. */
        ok &= lan[i] > 0 && enslave(lan[i], br) == 0 && set_up(name) == 0;
    }
    tap_ok(ok, "dummy1..dummy4 are ports of br-lan and up");
    err = bridge_options(br);
    tap_ok(err == 0, "ageing time, spanning tree and querier set on br-lan (%d)", err);
    ok = 1;
    for (int i = 3; i <= 4; i++) {
        ok &= port_vlan(RTM_SETLINK, lan[i], 20, VLAN_INFO_PVID | VLAN_INFO_UNTAGGED, 0) == 0;
        /* A new port starts in the bridge's default VLAN 1. Making 20 the PVID does not end that
           membership, so it is removed separately. */
        ok &= port_vlan(RTM_DELLINK, lan[i], 1, 0, 0) == 0;
    }
    /* Flags 0 make the bridge device a tagged member: frames of VLAN 20 reach it with their tag,
       which br-lan.20 needs to pick them out. */
    ok &= port_vlan(RTM_SETLINK, br, 20, 0, 1) == 0;
    tap_ok(ok, "dummy3 and dummy4 moved to VLAN 20, br-lan a member of it");
    tap_ok(set_up("br-lan") == 0, "br-lan is up");
    err = new_vlan_device("br-lan.20", br, 20);
    int v20 = ifindex("br-lan.20");
    tap_ok(err == 0 && v20 > 0 && set_up("br-lan.20") == 0, "the VLAN device br-lan.20 is made and up (%d)", err);
    int wan = ifindex("dummy0");
    tap_ok(wan > 0 && set_up("dummy0") == 0, "the WAN device dummy0 is up");
    /* Bytes not named are zero, so these are fd00:1::1 and fd00:2::1. */
    const unsigned char lan6[16] = {0xfd, 0, 0, 1, [15] = 1}, wan6[16] = {0xfd, 0, 0, 2, [15] = 1};
    ok = new_addr4(br, IP4(192, 168, 1, 1), 24) == 0 && new_addr4(v20, IP4(192, 168, 20, 1), 24) == 0 &&
         new_addr4(wan, IP4(198, 51, 100, 1), 24) == 0 && new_addr(br, AF_INET6, lan6, 64) == 0 &&
         new_addr(wan, AF_INET6, wan6, 64) == 0;
    tap_ok(ok, "IPv4 and IPv6 addresses on br-lan, br-lan.20 and dummy0");
    err = default_route(wan, IP4(198, 51, 100, 2));
    tap_ok(err == 0, "a default route through 198.51.100.2 on dummy0 (%d)", err);
    ok = write_setting("/proc/sys/net/ipv4/ip_forward", "1") == 0 &&
         write_setting("/proc/sys/net/ipv6/conf/all/forwarding", "1") == 0;
    tap_ok(ok, "forwarding on for IPv4 and IPv6");
    err = fq_codel(wan);
    tap_ok(err == 0, "fq_codel is dummy0's root queueing discipline (%d)", err);

    /* Read back through the dumps. */
    struct want_link wl = {br, "bridge", 0, 0, 0, 1, 0};
    tap_ok(check_link(&wl), "RTM_GETLINK: br-lan is a bridge with VLAN filtering, up");
    ok = 1;
    for (int i = 1; i <= 4; i++) {
        /* Checks just the master and the up flag: a null kind, zeros and -1 leave the other
           properties out. */
        struct want_link wp = {lan[i], NULL, br, 0, 0, -1, 0};
        ok &= check_link(&wp);
    }
    tap_ok(ok, "RTM_GETLINK: dummy1..dummy4 have br-lan as their master");
    struct want_link wv = {v20, "vlan", 0, br, 20, -1, 0};
    tap_ok(check_link(&wv), "RTM_GETLINK: br-lan.20 is VLAN 20 on br-lan");
    /* dummy1 was never given a VLAN, so it must still have the bridge's default: VLAN 1, untagged,
       as PVID. */
    struct want_vlans p1 = {lan[1], 1, VLAN_INFO_PVID | VLAN_INFO_UNTAGGED, 0};
    struct want_vlans p4 = {lan[4], 20, VLAN_INFO_PVID | VLAN_INFO_UNTAGGED, 0};
    tap_ok(check_vlans(&p1) && check_vlans(&p4),
           "bridge-family dump: dummy1 on VLAN 1 only, dummy4 on VLAN 20 only, untagged PVIDs");
    ok = check_addr4(br, IP4(192, 168, 1, 1), 24) && check_addr4(v20, IP4(192, 168, 20, 1), 24) &&
         check_addr4(wan, IP4(198, 51, 100, 1), 24);
    tap_ok(ok, "RTM_GETADDR: the IPv4 addresses on their devices");
    ok = check_addr(br, AF_INET6, lan6, 64) && check_addr(wan, AF_INET6, wan6, 64);
    tap_ok(ok, "RTM_GETADDR: fd00:1::1/64 on br-lan, fd00:2::1/64 on dummy0");
    struct rtmsg rt;
    memset(&rt, 0, sizeof rt);
    rt.rtm_family = AF_INET;
    start(RTM_GETROUTE, NLM_F_DUMP, &rt, sizeof rt);
    struct want_route wr = {wan, IP4(198, 51, 100, 2), 0};
    dump(read_route, &wr);
    tap_ok(wr.ok, "RTM_GETROUTE: the default route through 198.51.100.2 on dummy0");

    /* The bridge's files, the VLAN device's status file, forwarding. */
    tap_ok(file_is("/sys/class/net/br-lan/bridge/vlan_filtering", "1") &&
               file_is("/sys/class/net/br-lan/bridge/ageing_time", "1000"),
           "/sys/class/net/br-lan/bridge: vlan_filtering 1, ageing_time 1000");
    /* Nothing above sets multicast_snooping; 1 is the value a new bridge starts with. */
    tap_ok(file_is("/sys/class/net/br-lan/bridge/stp_state", "1") &&
               file_is("/sys/class/net/br-lan/bridge/multicast_querier", "1") &&
               file_is("/sys/class/net/br-lan/bridge/multicast_snooping", "1"),
           "/sys/class/net/br-lan/bridge: stp_state 1, multicast_querier 1, multicast_snooping 1");
    char text[2048];
    long n = read_file_text("/proc/net/vlan/br-lan.20", text, sizeof text);
    tap_ok(n > 0 && strstr(text, "br-lan.20  VID: 20") && strstr(text, "Device: br-lan"),
           "/proc/net/vlan/br-lan.20 shows VID 20 on br-lan");
    if (n <= 0)
        tap_diag("/proc/net/vlan/br-lan.20: %ld, errno %d", n, errno);
    tap_ok(file_is("/proc/sys/net/ipv4/ip_forward", "1"), "/proc/sys/net/ipv4/ip_forward reads 1");

    /* The queueing discipline and its classes. */
    struct tcmsg t;
    memset(&t, 0, sizeof t);
    /* Sent with no device index, so the wanted device is picked out in read_qdisc; the class dump
       below names its device in the request. */
    start(RTM_GETQDISC, NLM_F_DUMP, &t, sizeof t);
    struct want_qdisc wq = {wan, 0};
    dump(read_qdisc, &wq);
    tap_ok(wq.ok, "RTM_GETQDISC: dummy0's root is fq_codel 1: with its target, interval, limit and 1024 flows");
    memset(&t, 0, sizeof t);
    t.tcm_ifindex = wan;
    start(RTM_GETTCLASS, NLM_F_DUMP, &t, sizeof t);
    struct class_count cc = {wan, 0};
    dump(read_class, &cc);
    /* A class of fq_codel is a flow with packets queued: a dummy device
     * queues none. */
    tap_ok(cc.classes == 0, "RTM_GETTCLASS: no fq_codel flow holds packets on dummy0 (%d classes)", cc.classes);

    /* Left to the end, after the last routing request, because it works on a socket of its own in
       nl. */
    check_switch_devlink();
    return tap_done();
}
