/*
 * Run as /init: the bridge as routing netlink configures it. It loads
 * dummy.ko, makes br1 with RTM_NEWLINK of kind "bridge" and settings in
 * its kind data, reads them back with RTM_GETLINK, refuses a bridge with
 * an unknown VLAN protocol, makes dummy1 a port with IFLA_MASTER, finds the
 * port in a bridge-family RTM_GETLINK dump with its VLAN list (filtering
 * on: VLAN 1 as PVID, untagged), adds a permanent group with RTM_NEWMDB and
 * finds it in an RTM_GETMDB dump, reads the bridge's statistics block
 * through RTM_GETSTATS, and is refused as user 65534. TAP on the console.
 */
#include <errno.h>
#include <net/if.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include "orvek/rtnetlink_abi.h"
#include "rtnl_req.h"
#include "tap.h"

#ifndef NETLINK_ROUTE
#define NETLINK_ROUTE 0
#endif

/* ---- the checks ---- */

static long finit(const char *path, const char *args)
{
    /* A failed open gives -1 like a failed syscall. The args string holds the module's parameters
       in name=value form. */
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    long r = syscall(SYS_finit_module, fd, args, 0);
    close(fd);
    return r;
}

/* Reads the flags first and adds IFF_UP to them, because SIOCSIFFLAGS writes the whole flag word
   and would otherwise clear flags already set. A failed read is returned without trying the write. */
static int set_up(const char *name)
{
    int ctl = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    /* The copy stops at IFNAMSIZ - 1 bytes and the structure was zeroed, so the name stays
       terminated. */
    strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    int r = ioctl(ctl, SIOCGIFFLAGS, &ifr);
    if (!r) {
        ifr.ifr_flags |= IFF_UP;
        r = ioctl(ctl, SIOCSIFFLAGS, &ifr);
    }
    close(ctl);
    return r;
}

/* Builds one RTM_NEWLINK request with the settings nested two deep, IFLA_LINKINFO around
   IFLA_INFO_DATA, and returns the kernel's answer: 0 or a negative errno, which the callers
   compare with -EPROTONOSUPPORT and -EPERM. A vlan_proto of 0 leaves that attribute out. */
static int new_bridge(const char *name, uint16_t vlan_proto)
{
    struct ifinfomsg ifi;
    memset(&ifi, 0, sizeof ifi);
    /* NLM_F_EXCL makes an existing device of this name an error; without it the request could
       change that device instead of creating one. */
    start(RTM_NEWLINK, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, &ifi, sizeof ifi);
    put(IFLA_IFNAME, name, strlen(name) + 1);
    size_t li = nest_start(IFLA_LINKINFO);
    /* Seven bytes are the six letters and the terminating NUL; read_bridge expects the same seven
       back. */
    put(IFLA_INFO_KIND, "bridge", 7);
    size_t data = nest_start(IFLA_INFO_DATA);
    /* Times are in hundredths of a second: 800 is 8 s and 12000 is 120 s. The values differ from a
       fresh bridge's 1500, 30000 and priority 0x8000, so reading them back shows that they were
       applied. read_bridge repeats these numbers and must change with them. */
    put_u32(IFLA_BR_FORWARD_DELAY, 800);
    put_u32(IFLA_BR_AGEING_TIME, 12000);
    put_u16(IFLA_BR_PRIORITY, 0x1000);
    put_u8(IFLA_BR_VLAN_FILTERING, 1);
    if (vlan_proto)
        put_u16(IFLA_BR_VLAN_PROTOCOL, vlan_proto);
    /* The inner nest is closed before the outer one, so that the outer length covers the finished
       inner block. */
    nest_end(data);
    nest_end(li);
    return transact();
}

/* Argument of two callbacks that use ifindex differently: in read_bridge it is the device the
   message must describe, in read_master the master the port must name. The callback sets ok, so it
   starts at 0. */
struct want_link {
    int ifindex;
    int ok;
};

/* Returns 1 for a message it has judged, whether or not the settings matched, and 0 for one it
   passes over; the verdict itself goes to w->ok. */
static int read_bridge(const struct nlmsghdr *m, void *arg)
{
    struct want_link *w = arg;
    if (m->nlmsg_type != RTM_NEWLINK)
        return 0;
    const struct ifinfomsg *ifi = (const void *)((const unsigned char *)m + 16);
    if (ifi->ifi_index != w->ifindex)
        return 0;
    const unsigned char *attrs = (const unsigned char *)m + 16 + sizeof *ifi;
    /* nlmsg_len counts the 16-byte netlink header and the link header too, so both come off to
       leave the length of the attributes. */
    unsigned n = m->nlmsg_len - 16 - (unsigned)sizeof *ifi;
    struct attr li = find(attrs, n, IFLA_LINKINFO);
    struct attr kind = find(li.data, li.len, IFLA_INFO_KIND);
    struct attr data = find(li.data, li.len, IFLA_INFO_DATA);
    /* The length test on the filtering attribute stands before the dereference, so the byte is
       read only when exactly one is present. */
    w->ok = kind.len == 7 && !memcmp(kind.data, "bridge", 7) &&
            u32_of(find(data.data, data.len, IFLA_BR_FORWARD_DELAY)) == 800 &&
            u32_of(find(data.data, data.len, IFLA_BR_AGEING_TIME)) == 12000 &&
            u16_of(find(data.data, data.len, IFLA_BR_PRIORITY)) == 0x1000 &&
            find(data.data, data.len, IFLA_BR_VLAN_FILTERING).len == 1 &&
            *find(data.data, data.len, IFLA_BR_VLAN_FILTERING).data == 1;
    if (!w->ok)
        tap_diag("kind %u bytes, data %u bytes, forward delay %u", kind.len, data.len,
                 u32_of(find(data.data, data.len, IFLA_BR_FORWARD_DELAY)));
    return 1;
}

/* A nonzero ifindex asks for that one link; 0 turns the request into a dump of the family. If a
   name lookup failed and gave 0, read_bridge finds no message with index 0 and its check fails. */
static int get_link(int family, int ifindex, int (*fn)(const struct nlmsghdr *, void *), void *arg, uint32_t ext)
{
    struct ifinfomsg ifi;
    memset(&ifi, 0, sizeof ifi);
    ifi.ifi_family = (unsigned char)family;
    ifi.ifi_index = ifindex;
    start(RTM_GETLINK, ifindex ? 0 : NLM_F_DUMP, &ifi, sizeof ifi);
    /* The mask selects optional parts of the reply. With RTEXT_FILTER_BRVLAN the bridge adds the
       VLAN list that read_port needs. */
    if (ext)
        put_u32(IFLA_EXT_MASK, ext);
    return dump(fn, arg);
}

/* Does not compare the message's own index, so it must be used with a request for a single link,
   as main does with the port's index. */
static int read_master(const struct nlmsghdr *m, void *arg)
{
    struct want_link *w = arg;
    if (m->nlmsg_type != RTM_NEWLINK)
        return 0;
    const struct ifinfomsg *ifi = (const void *)((const unsigned char *)m + 16);
    const unsigned char *attrs = (const unsigned char *)m + 16 + sizeof *ifi;
    unsigned n = m->nlmsg_len - 16 - (unsigned)sizeof *ifi;
    w->ok = (int)u32_of(find(attrs, n, IFLA_MASTER)) == w->ifindex;
    return 1;
}

struct want_port {
    int port, master;
    int ok;
};

/* A bridge-family link message of the port with its VLAN list. */
static int read_port(const struct nlmsghdr *m, void *arg)
{
    struct want_port *w = arg;
    if (m->nlmsg_type != RTM_NEWLINK)
        return 0;
    const struct ifinfomsg *ifi = (const void *)((const unsigned char *)m + 16);
    /* Family 7 is AF_BRIDGE. Messages for devices other than the wanted port are passed over. */
    if (ifi->ifi_family != 7 || ifi->ifi_index != w->port)
        return 0;
    const unsigned char *attrs = (const unsigned char *)m + 16 + sizeof *ifi;
    unsigned n = m->nlmsg_len - 16 - (unsigned)sizeof *ifi;
    struct attr af = find(attrs, n, IFLA_AF_SPEC);
    struct attr vi = find(af.data, af.len, IFLA_BRIDGE_VLAN_INFO);
    /* A VLAN record is four bytes, a 16-bit flags word followed by the 16-bit VLAN number. A
       shorter attribute leaves vid at 0, which fails the test below. */
    uint16_t flags = u16_of(vi), vid = 0;
    if (vi.len >= 4)
        memcpy(&vid, vi.data + 2, 2);
    /* 0x2 marks the PVID and 0x4 untagged egress, so both must be set to give 0x6; other flag bits
       are ignored. */
    w->ok = (int)u32_of(find(attrs, n, IFLA_MASTER)) == w->master && vi.len == 4 && vid == 1 &&
            (flags & 0x6) == 0x6; /* PVID and untagged */
    if (!w->ok)
        tap_diag("port message: AF_SPEC %u bytes, VLAN info %u bytes, vid %u flags 0x%x", af.len, vi.len, vid,
                 flags);
    return 1;
}

/* Two indexes are involved: the message header names the bridge, the entry names the port the
   group is joined on. */
static int mdb_add(int br, int port, uint32_t group)
{
    struct br_port_msg bpm;
    memset(&bpm, 0, sizeof bpm);
    bpm.family = 7;
    bpm.ifindex = (unsigned)br;
    start(RTM_NEWMDB, NLM_F_ACK | NLM_F_CREATE, &bpm, sizeof bpm);
    struct br_mdb_entry e;
    /* Clearing the entry also leaves its VLAN number at 0, so none is named. */
    memset(&e, 0, sizeof e);
    e.ifindex = (unsigned)port;
    e.state = MDB_PERMANENT;
    e.addr.u.ip4 = group;
    e.addr.proto = 0x0800; /* big-endian board: network order */
    put(MDBA_SET_ENTRY, &e, sizeof e);
    return transact();
}

struct want_group {
    int br, port;
    uint32_t group;
    int ok;
};

/* Walks down MDBA_MDB and MDBA_MDB_ENTRY to the entry records. ok is raised by a match and not
   lowered by later entries; those that differ are printed as diagnostics. */
static int read_mdb(const struct nlmsghdr *m, void *arg)
{
    struct want_group *w = arg;
    /* Dump replies are of the request's type (notices are RTM_NEWMDB). */
    if (m->nlmsg_type != RTM_GETMDB)
        return 0;
    const struct br_port_msg *bpm = (const void *)((const unsigned char *)m + 16);
    /* The request names no bridge, so the dump can also cover others. */
    if ((int)bpm->ifindex != w->br)
        return 0;
    const unsigned char *attrs = (const unsigned char *)m + 16 + sizeof *bpm;
    unsigned n = m->nlmsg_len - 16 - (unsigned)sizeof *bpm;
    struct attr mdb = find(attrs, n, MDBA_MDB);
    struct attr entry = find(mdb.data, mdb.len, MDBA_MDB_ENTRY);
    for (unsigned off = 0; off + 4 <= entry.len;) {
        struct nl_attr_hdr a;
        memcpy(&a, entry.data + off, 4);
        /* A length below the header size would keep the offset from advancing properly; with 0 the
           loop would never end. */
        if (a.nla_len < 4)
            break;
        /* The mask strips the two flag bits at the top of the type. Longer attributes are
           accepted, since more data may follow the fixed record. */
        if ((a.nla_type & 0x3fff) == MDBA_MDB_ENTRY_INFO && a.nla_len >= 4 + sizeof(struct br_mdb_entry)) {
            struct br_mdb_entry e;
            memcpy(&e, entry.data + off + 4, sizeof e);
            if ((int)e.ifindex == w->port && e.addr.u.ip4 == w->group && e.state == MDB_PERMANENT)
                w->ok = 1;
            else
                tap_diag("entry: port %u group 0x%08x state %u proto 0x%04x vid %u", e.ifindex, e.addr.u.ip4, e.state,
                         e.addr.proto, e.vid);
        }
        /* Attributes start on 4-byte boundaries: a length of 10 advances the offset by 12. */
        off += (a.nla_len + 3u) & ~3u;
    }
    return w->ok;
}

/* Tests that the multicast block is present inside the bridge's extended statistics; its counters
   are not examined. */
static int read_stats(const struct nlmsghdr *m, void *arg)
{
    int *ok = arg;
    if (m->nlmsg_type != RTM_NEWSTATS)
        return 0;
    const unsigned char *attrs = (const unsigned char *)m + 16 + sizeof(struct if_stats_msg);
    unsigned n = m->nlmsg_len - 16 - (unsigned)sizeof(struct if_stats_msg);
    struct attr x = find(attrs, n, IFLA_STATS_LINK_XSTATS);
    struct attr br = find(x.data, x.len, LINK_XSTATS_TYPE_BRIDGE);
    *ok = br.len > 0 && find(br.data, br.len, BRIDGE_XSTATS_MCAST).len > 0;
    if (!*ok)
        tap_diag("statistics: xstats %u bytes, bridge %u bytes", x.len, br.len);
    return 1;
}

/* Tries to create a bridge in a child, so that main keeps its own ids and its own socket. */
static int nobody_new_bridge(void)
{
    pid_t pid = fork();
    if (pid == 0) {
        /* The group goes first, because after setuid the process would no longer have the right to
           change it. */
        if (setgid(65534) || setuid(65534))
            _exit(10);
        /* Opened after the ids change, so the socket belongs to the unprivileged user as well as
           the process. The assignment affects the child's copy alone. */
        nl = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
        _exit(new_bridge("br9", 0) == -EPERM ? 0 : 1);
    }
    /* -1 does not decode as a normal exit, so a failed wait counts as a failed check. */
    int status = -1;
    waitpid(pid, &status, 0);
    return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int main(void)
{
    tap_plan(11);
    tap_timeout(60);
    mount("proc", "/proc", "proc", 0, NULL);
    mount("sysfs", "/sys", "sysfs", 0, NULL);
    tap_syscall_ok(finit("/lib/modules/dummy.ko", "numdummies=2"), "finit_module dummy.ko numdummies=2");
    nl = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);

    int err = new_bridge("br1", 0);
    int br = (int)if_nametoindex("br1");
    tap_ok(err == 0 && br > 0, "RTM_NEWLINK makes br1 of kind bridge with its settings (%d)", err);
    struct want_link wl = {br, 0};
    get_link(0, br, read_bridge, &wl, 0);
    tap_ok(wl.ok, "RTM_GETLINK reads the settings back from the kind data");
    /* Also looks the name up, since a refused request must leave no half-made device behind. */
    err = new_bridge("br2", 0x1234);
    tap_ok(err == -EPROTONOSUPPORT && if_nametoindex("br2") == 0,
           "a bridge with an unknown VLAN protocol is refused and not made (%d)", err);

    int port = (int)if_nametoindex("dummy1");
    struct ifinfomsg ifi;
    memset(&ifi, 0, sizeof ifi);
    ifi.ifi_index = port;
    start(RTM_SETLINK, NLM_F_ACK, &ifi, sizeof ifi);
    put_u32(IFLA_MASTER, (uint32_t)br);
    err = transact();
    struct want_link wm = {br, 0};
    get_link(0, port, read_master, &wm, 0);
    tap_ok(err == 0 && wm.ok, "IFLA_MASTER makes dummy1 a port of br1 (%d)", err);

    struct want_port wp = {port, br, 0};
    int seen = get_link(7, 0, read_port, &wp, RTEXT_FILTER_BRVLAN);
    tap_ok(seen && wp.ok, "a bridge-family dump lists dummy1 with VLAN 1 as its untagged PVID");

    /* Comes before RTM_NEWMDB because a Linux bridge refuses group entries while it is down or the
       port is disabled. */
    tap_ok(set_up("br1") == 0 && set_up("dummy1") == 0, "br1 and dummy1 are up");
    const uint32_t group = 0xef010101; /* 239.1.1.1, network order on the board */
    err = mdb_add(br, port, group);
    tap_ok(err == 0, "RTM_NEWMDB adds 239.1.1.1 on dummy1 (%d)", err);
    struct br_port_msg bpm;
    memset(&bpm, 0, sizeof bpm);
    bpm.family = 7;
    start(RTM_GETMDB, NLM_F_DUMP, &bpm, sizeof bpm);
    struct want_group wg = {br, port, group, 0};
    dump(read_mdb, &wg);
    tap_ok(wg.ok, "RTM_GETMDB lists it as a permanent group of dummy1");

    struct if_stats_msg ism;
    memset(&ism, 0, sizeof ism);
    ism.ifindex = (unsigned)br;
    /* Selects the extended statistics block alone; with an index set and no dump flag, one device
       answers. */
    ism.filter_mask = IFLA_STATS_FILTER_BIT(IFLA_STATS_LINK_XSTATS);
    start(RTM_GETSTATS, 0, &ism, sizeof ism);
    int stats_ok = 0;
    dump(read_stats, &stats_ok);
    tap_ok(stats_ok, "RTM_GETSTATS gives br1's bridge statistics with the multicast block");

    tap_ok(nobody_new_bridge(), "user 65534 may not make a bridge (EPERM)");
    return tap_done();
}
