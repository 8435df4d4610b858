/*
 * Run as /init: VLAN devices on dummy0 as a program sees them. It loads
 * dummy.ko with one device, creates dummy0.5 with the VLAN ioctl, reads its
 * VID and real device back, sets flags and priority maps (and has the
 * errors: VIDs -1 and 4095, unknown and non-VLAN devices, a bad flag, a
 * caller without network administration), reads /proc/net/vlan/dummy0.5,
 * sends through it from packet sockets and finds the tag with the PCP that
 * SO_PRIORITY gives through the egress map on dummy0 (reorder header on
 * and off, and the tag a datagram's header carries), creates an 802.1ad device with routing netlink (protocol,
 * flags and both maps) and reads it back from the dump, and deletes both.
 * TAP on the console.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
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
#include <sys/wait.h>
#include <unistd.h>

#include "orvek/if_vlan_abi.h"
#include "orvek/netlink_abi.h"
#include "orvek/packet_abi.h"
#include "orvek/rtnetlink_abi.h"
#include "tap.h"

/* Both numbers take the same argument struct; vlan_call picks the first for the two commands that
   only read and the second for everything that changes a device. */
#define VLAN_GET 0x8982
#define VLAN_SET 0x8983

/* The socket behind every interface and VLAN ioctl here. main opens it before the first set_up or
   vlan_call, and the forked child inherits it. */
static int ctl;
static char text[8192];

/* Returns the shared buffer, so the text lasts only until the next call. A file that cannot be
   opened reads as an empty string, which then fails the caller's comparisons. */
static const char *slurp(const char *path)
{
    int fd = open(path, O_RDONLY);
    text[0] = '\0';
    if (fd < 0)
        return text;
    size_t len = 0;
    ssize_t n;
    /* Reads on until end of file, an error or a full buffer, since one read of a proc file need
       not return all of it. The last byte is kept for the terminator. */
    while (len < sizeof text - 1 && (n = read(fd, text + len, sizeof text - 1 - len)) > 0)
        len += (size_t)n;
    text[len] = '\0';
    close(fd);
    return text;
}

static int exists(const char *path) { return access(path, F_OK) == 0; }

/* Returns 0, or -1 with errno set, whether the open or the load failed. The descriptor is needed
   only during the system call. */
static long finit(const char *path, const char *args)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    long ret = syscall(SYS_finit_module, fd, args, 0);
    close(fd);
    return ret;
}

static int set_up(const char *name)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, name);
    if (ioctl(ctl, SIOCGIFFLAGS, &ifr) < 0)
        return -1;
    /* SIOCSIFFLAGS replaces the whole flag word, so the current flags are read first and IFF_UP is
       added to them. */
    ifr.ifr_flags |= IFF_UP;
    return ioctl(ctl, SIOCSIFFLAGS, &ifr);
}

/* ---- the VLAN ioctl ---- */

static struct vlan_ioctl_args va(int cmd, const char *dev)
{
    struct vlan_ioctl_args a;
    /* Clears the fields a command does not use, and leaves the zero byte that ends device1 when
       strncpy fills all the space it is given. */
    memset(&a, 0, sizeof a);
    a.cmd = cmd;
    strncpy(a.device1, dev, sizeof a.device1 - 1);
    return a;
}

/* 0 or -errno. */
static int vlan_call(struct vlan_ioctl_args *a)
{
    /* Folding errno into the result lets a check compare with -ERANGE or -EPERM in one expression.
       What a getter reads comes back in the caller's struct, in the union u. */
    return ioctl(ctl, a->cmd == GET_VLAN_VID_CMD || a->cmd == GET_VLAN_REALDEV_NAME_CMD ? VLAN_GET : VLAN_SET, a) < 0
               ? -errno
               : 0;
}

/* vid is a signed int so that main can hand -1 to the kernel and see it refused. */
static int vlan_add(const char *dev, int vid)
{
    struct vlan_ioctl_args a = va(ADD_VLAN_CMD, dev);
    a.u.VID = vid;
    return vlan_call(&a);
}

/* For this command vlan_qos carries the new state, 1 for on and 0 for off, and mask names the flag
   it applies to. */
static int vlan_flag(const char *dev, unsigned mask, short on)
{
    struct vlan_ioctl_args a = va(SET_VLAN_FLAG_CMD, dev);
    a.u.flag = mask;
    a.vlan_qos = on;
    return vlan_call(&a);
}

/* Runs in a forked child, because the user change cannot be undone. The result becomes the exit
   status: 10 for a failed user change, 11 for the read, 12 for the add, 13 for the flag. */
static int unprivileged_add(void)
{
    if (setresuid(1000, 1000, 1000) < 0)
        return 10;
    struct vlan_ioctl_args a = va(GET_VLAN_VID_CMD, "dummy0.5");
    /* Reading the VID must still work without privilege. The calls go through ctl, opened earlier
       as root, so the EPERM expected below depends on who calls, not on who opened the socket. */
    if (vlan_call(&a) != 0 || a.u.VID != 5)
        return 11;
    if (vlan_add("dummy0", 6) != -EPERM)
        return 12;
    if (vlan_flag("dummy0.5", VLAN_FLAG_GVRP, 1) != -EPERM)
        return 13;
    return 0;
}

/* ---- packet sockets ---- */

static int packet_socket(int type, const char *dev)
{
    /* 0x0003 is ETH_P_ALL. The socket on dummy0 needs it to see outgoing frames, which a socket
       for one protocol is not given. */
    int fd = socket(AF_PACKET, type, htons(0x0003));
    if (fd < 0)
        return -1;
    struct sockaddr_ll sll;
    memset(&sll, 0, sizeof sll);
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(0x0003);
    sll.sll_ifindex = (int)if_nametoindex(dev);
    if (bind(fd, (struct sockaddr *)&sll, sizeof sll) < 0)
        return -1;
    return fd;
}

/* A locally administered unicast address, used as the destination of the test frames. */
static const unsigned char peer[6] = {0x02, 0, 0, 0, 0, 0x99};

/* Sends a small frame of type 0x88b5 on the VLAN device at the priority,
 * from a raw socket (whole frame) or a datagram socket (the device builds
 * the header), and returns the TCI of the frame seen on dummy0, or -1. */
static int tci_on_wire(int tap_fd, int type, unsigned prio)
{
    int fd = packet_socket(type, "dummy0.5");
    if (fd < 0)
        return -1;
    int p = (int)prio;
    /* This is the priority the egress map translates: 17 becomes PCP 5 once main has set that
       mapping, while 1 has no entry and gives PCP 0. Values above 6 need CAP_NET_ADMIN, which this
       program has as root. */
    setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &p, sizeof p);
    unsigned char frame[60] = {0};
    size_t off = 0;
    /* A raw socket sends the bytes as given, so the 14-byte Ethernet header is written here, with
       the source left zero. For a datagram off stays 0 and the header is made from the address and
       protocol in to. */
    if (type == SOCK_RAW) {
        memcpy(frame, peer, 6);
        frame[12] = 0x88;
        frame[13] = 0xb5;
        off = 14;
    }
    memset(frame + off, 0x5a, 32);
    struct sockaddr_ll to;
    memset(&to, 0, sizeof to);
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(0x88b5);
    to.sll_ifindex = (int)if_nametoindex("dummy0.5");
    to.sll_halen = 6;
    memcpy(to.sll_addr, peer, 6);
    ssize_t n = sendto(fd, frame, off + 32, 0, (struct sockaddr *)&to, sizeof to);
    close(fd);
    if (n < 0)
        return -1;
    unsigned char got[128];
    /* Each try takes one frame, so a frame that does not match uses up a try. Only an empty queue
       waits, 10 ms at a time, so a missing frame costs about 40 ms at most. */
    for (int tries = 0; tries < 4; tries++) {
        ssize_t r = recv(tap_fd, got, sizeof got, MSG_DONTWAIT);
        /* A tagged frame has 0x8100 at bytes 12-13, the TCI at 14-15 and the inner type at 16-17,
           hence the minimum of 18. Requiring 0x88b5 skips unrelated traffic. The TCI is
           big-endian: bytes a0 05 give 0xa005. */
        if (r >= 18 && got[12] == 0x81 && got[13] == 0x00 && got[16] == 0x88 && got[17] == 0xb5)
            return got[14] << 8 | got[15];
        if (r < 0)
            usleep(10000);
    }
    return -1;
}

/* ---- routing netlink ---- */

static unsigned char msg[1024] __attribute__((aligned(4)));
static unsigned char rbuf[16384] __attribute__((aligned(4)));
/* Bytes of msg built so far. put_hdr restarts it, and it stays a multiple of 4, so the next
   attribute is aligned. */
static size_t msg_len;
static unsigned seq = 1;

/* Starts a new message over the old one. The length field stays 0 until the sender fills it in, as
   attributes are still to come. */
static void put_hdr(uint16_t type, uint16_t flags, const void *hdr, size_t hdr_len)
{
    struct nlmsghdr h = {0, type, flags, ++seq, 0};
    memcpy(msg, &h, sizeof h);
    memset(msg + 16, 0, (hdr_len + 3) & ~3u);
    memcpy(msg + 16, hdr, hdr_len);
    msg_len = 16 + ((hdr_len + 3) & ~3u);
}

/* The attribute's own length leaves out the padding, but msg_len advances past it: the 9 bytes of
   "svlan100" with its terminator give a length of 13 and an advance of 16. The caller must keep
   the whole message within msg. */
static void put_attr(uint16_t type, const void *data, uint16_t len)
{
    struct nl_attr_hdr a = {(uint16_t)(4 + len), type};
    memcpy(msg + msg_len, &a, 4);
    memset(msg + msg_len + 4, 0, (len + 3u) & ~3u);
    memcpy(msg + msg_len + 4, data, len);
    msg_len += (4u + len + 3u) & ~3u;
}

/* Opens a nest; nest_end closes it. */
static size_t nest_start(uint16_t type)
{
    /* The offset is kept because the nest's length is unknown until its children are in. 0x8000 is
       the flag that marks a nested attribute. */
    size_t at = msg_len;
    put_attr((uint16_t)(type | 0x8000), NULL, 0);
    return at;
}

/* The length covers the nest's header and all that was appended since, so call it after the last
   child and before any attribute that belongs outside. */
static void nest_end(size_t at) { ((struct nl_attr_hdr *)(msg + at))->nla_len = (uint16_t)(msg_len - at); }

/* Returns 0 for an acknowledgement, the kernel's negative errno for a refusal, -1000 - errno when
   sending fails, and 1 for any other reply. */
static int request(int fd)
{
    struct netlink_sockaddr to = {AF_NETLINK, 0, 0, 0};
    ((struct nlmsghdr *)msg)->nlmsg_len = (uint32_t)msg_len;
    if (sendto(fd, msg, msg_len, 0, (struct sockaddr *)&to, sizeof to) < 0)
        return -1000 - errno;
    int n = (int)recv(fd, rbuf, sizeof rbuf, 0);
    /* An acknowledgement is an NLMSG_ERROR message with error 0. The 36 bytes are the 16-byte
       header, the 4-byte error and the 16-byte header of the request echoed back. */
    if (n < 36 || ((struct nlmsghdr *)rbuf)->nlmsg_type != NLMSG_ERROR)
        return 1;
    int err;
    memcpy(&err, rbuf + 16, 4);
    return err;
}

static int new_vlan_link(int fd)
{
    struct ifinfomsg ifm = {0};
    /* With NLM_F_EXCL an existing svlan100 is an error instead of being changed, and NLM_F_ACK
       provides the reply that request waits for. */
    put_hdr(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, &ifm, sizeof ifm);
    put_attr(IFLA_IFNAME, "svlan100", 9);
    uint32_t link = if_nametoindex("dummy0");
    put_attr(IFLA_LINK, &link, 4);
    size_t li = nest_start(IFLA_LINKINFO);
    put_attr(IFLA_INFO_KIND, "vlan", 5);
    size_t data = nest_start(IFLA_INFO_DATA);
    /* The protocol travels in network byte order, the VID in host order. */
    uint16_t proto = htons(0x88a8), vid = 100;
    put_attr(IFLA_VLAN_PROTOCOL, &proto, 2);
    put_attr(IFLA_VLAN_ID, &vid, 2);
    /* The mask selects the flags to change: those in 0x1f but not in the first field are cleared.
       The two set here make 5, the value dump_shows_vlan expects. */
    struct ifla_vlan_flags fl = {VLAN_FLAG_REORDER_HDR | VLAN_FLAG_LOOSE_BINDING, 0x1f};
    put_attr(IFLA_VLAN_FLAGS, &fl, sizeof fl);
    size_t in = nest_start(IFLA_VLAN_INGRESS_QOS);
    /* Ingress maps PCP 4 to priority 40; the egress entry below goes the other way, from priority
       9 to PCP 3. */
    struct ifla_vlan_qos_mapping m1 = {4, 40};
    put_attr(IFLA_VLAN_QOS_MAPPING, &m1, sizeof m1);
    nest_end(in);
    size_t eg = nest_start(IFLA_VLAN_EGRESS_QOS);
    struct ifla_vlan_qos_mapping m2 = {9, 3};
    put_attr(IFLA_VLAN_QOS_MAPPING, &m2, sizeof m2);
    nest_end(eg);
    nest_end(data);
    nest_end(li);
    return request(fd);
}

/* The attribute of type type in [p, p + len), or NULL. */
static const struct nl_attr_hdr *find(const unsigned char *p, size_t len, uint16_t type)
{
    while (len >= 4) {
        const struct nl_attr_hdr *a = (const void *)p;
        /* A length under 4 would keep the walk from advancing, and one beyond len would leave the
           range. */
        if (a->nla_len < 4 || a->nla_len > len)
            return NULL;
        /* The mask drops the nested and byte-order flag bits, so a nest is found whether or not it
           is marked as one. */
        if ((a->nla_type & 0x3fff) == type)
            return a;
        size_t step = (a->nla_len + 3u) & ~3u;
        /* The last attribute may come without its padding: with 13 bytes left, the step is 16.
           Stopping here keeps len from wrapping below zero. */
        if (step >= len)
            return NULL;
        p += step;
        len -= step;
    }
    return NULL;
}

/* Reads svlan100 back from a link dump: 1 when its VLAN data are as made. */
static int dump_shows_vlan(int fd)
{
    struct ifinfomsg ifm = {0};
    put_hdr(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, &ifm, sizeof ifm);
    struct netlink_sockaddr to = {AF_NETLINK, 0, 0, 0};
    ((struct nlmsghdr *)msg)->nlmsg_len = (uint32_t)msg_len;
    if (sendto(fd, msg, msg_len, 0, (struct sockaddr *)&to, sizeof to) < 0)
        return 0;
    int found = 0;
    /* A dump may span several datagrams, each with several messages, so reading goes on until the
       closing message even after svlan100 was found. Otherwise the rest would be taken for the
       reply to the next request on this socket. */
    for (;;) {
        int n = (int)recv(fd, rbuf, sizeof rbuf, 0);
        if (n <= 0)
            return 0;
        for (int off = 0; off + 16 <= n;) {
            const struct nlmsghdr *h = (const void *)(rbuf + off);
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR)
                return found;
            const unsigned char *attrs = rbuf + off + 16 + sizeof(struct ifinfomsg);
            size_t alen = h->nlmsg_len - 16 - sizeof(struct ifinfomsg);
            const struct nl_attr_hdr *name = find(attrs, alen, IFLA_IFNAME);
            if (name && !strcmp((const char *)(name + 1), "svlan100")) {
                const struct nl_attr_hdr *li = find(attrs, alen, IFLA_LINKINFO);
                const struct nl_attr_hdr *kind = li ? find((const void *)(li + 1), li->nla_len - 4u, IFLA_INFO_KIND) : NULL;
                const struct nl_attr_hdr *data = li ? find((const void *)(li + 1), li->nla_len - 4u, IFLA_INFO_DATA) : NULL;
                if (kind && data && !strcmp((const char *)(kind + 1), "vlan")) {
                    const unsigned char *d = (const void *)(data + 1);
                    size_t dl = data->nla_len - 4u;
                    const struct nl_attr_hdr *vid = find(d, dl, IFLA_VLAN_ID);
                    const struct nl_attr_hdr *proto = find(d, dl, IFLA_VLAN_PROTOCOL);
                    const struct nl_attr_hdr *fl = find(d, dl, IFLA_VLAN_FLAGS);
                    const struct nl_attr_hdr *in = find(d, dl, IFLA_VLAN_INGRESS_QOS);
                    const struct nl_attr_hdr *eg = find(d, dl, IFLA_VLAN_EGRESS_QOS);
                    uint16_t v, p;
                    struct ifla_vlan_flags f;
                    struct ifla_vlan_qos_mapping mi, me;
                    /* Unless all five attributes are present nothing is copied and found stays 0. */
                    if (vid && proto && fl && in && eg) {
                        memcpy(&v, vid + 1, 2);
                        memcpy(&p, proto + 1, 2);
                        memcpy(&f, fl + 1, sizeof f);
                        /* in + 1 is past the nest's header, and 4 more bytes skip the header of
                           the mapping inside. Only the first mapping is read, as new_vlan_link
                           makes one in each direction. */
                        memcpy(&mi, (const unsigned char *)(in + 1) + 4, sizeof mi);
                        memcpy(&me, (const unsigned char *)(eg + 1) + 4, sizeof me);
                        /* The flags come back with a mask of all ones, not the 0x1f that was sent. */
                        found = v == 100 && p == htons(0x88a8) && f.flags == 5 && f.mask == 0xffffffffu &&
                                mi.from == 4 && mi.to == 40 && me.from == 9 && me.to == 3;
                    }
                }
            }
            off += (int)((h->nlmsg_len + 3u) & ~3u);
        }
    }
}

static int del_link(int fd, const char *name)
{
    struct ifinfomsg ifm = {0};
    /* The interface index stays 0, so the name attribute selects the device. */
    put_hdr(RTM_DELLINK, NLM_F_REQUEST | NLM_F_ACK, &ifm, sizeof ifm);
    put_attr(IFLA_IFNAME, name, (uint16_t)(strlen(name) + 1));
    return request(fd);
}

/* The checks build on each other: dummy0.5, its flags and its maps, once made, serve the later
   checks until the end. The plan must match the number of checks. */
int main(void)
{
    tap_plan(21);
    tap_timeout(120);
    mount("proc", "/proc", "proc", 0, NULL);
    mount("sysfs", "/sys", "sysfs", 0, NULL);
    ctl = socket(AF_UNIX, SOCK_DGRAM, 0);

    tap_syscall_ok(finit("/lib/modules/dummy.ko", "numdummies=1"), "finit_module dummy.ko numdummies=1");
    tap_ok(set_up("dummy0") == 0, "dummy0 up");

    int err = vlan_add("dummy0", 5);
    tap_ok(err == 0 && exists("/sys/class/net/dummy0.5"), "ioctl add: dummy0.5 (%d)", err);
    /* Usable VIDs end at 4094, so these lie just past either end of the range. */
    tap_ok(vlan_add("dummy0", 4095) == -ERANGE && vlan_add("dummy0", -1) == -ERANGE, "VIDs 4095 and -1: ERANGE");
    tap_ok(vlan_add("nosuch0", 5) == -ENODEV, "add on a missing device: ENODEV");
    struct vlan_ioctl_args a = va(DEL_VLAN_CMD, "dummy0");
    tap_ok(vlan_call(&a) == -EINVAL, "delete of a device that is no VLAN device: EINVAL");

    a = va(GET_VLAN_VID_CMD, "dummy0.5");
    tap_ok(vlan_call(&a) == 0 && a.u.VID == 5, "get VID: 5");
    a = va(GET_VLAN_REALDEV_NAME_CMD, "dummy0.5");
    tap_ok(vlan_call(&a) == 0 && !strcmp(a.u.device2, "dummy0"), "get real device: dummy0");
    tap_ok(vlan_flag("dummy0.5", VLAN_FLAG_GVRP, 1) == 0 && vlan_flag("dummy0.5", 0x20, 1) == -EINVAL,
           "set flag GVRP; flag 0x20: EINVAL");
    /* skb_priority is the key and vlan_qos the resulting PCP here; for ingress the roles swap, and
       PCP 2 gives priority 30. */
    a = va(SET_VLAN_EGRESS_PRIORITY_CMD, "dummy0.5");
    a.u.skb_priority = 17;
    a.vlan_qos = 5;
    int e1 = vlan_call(&a);
    a = va(SET_VLAN_INGRESS_PRIORITY_CMD, "dummy0.5");
    a.u.skb_priority = 30;
    a.vlan_qos = 2;
    tap_ok(e1 == 0 && vlan_call(&a) == 0, "egress 17 -> PCP 5, ingress PCP 2 -> 30");

    const char *st = slurp("/proc/net/vlan/dummy0.5");
    /* The 51 characters end just before the value of priv_flags, which is not compared.
       REORDER_HDR is 1 although nothing here has set it: the device starts with it on. */
    if (!tap_ok(!strncmp(st, "dummy0.5  VID: 5\t REORDER_HDR: 1  dev->priv_flags: ", 51) &&
                    strstr(st, "\nDevice: dummy0\nINGRESS priority mappings: 0:0  1:0  2:30  3:0") &&
                    strstr(st, " EGRESS priority mappings: 17:5 \n"),
                "/proc/net/vlan/dummy0.5"))
        tap_diag("%s", st);
    tap_ok(!exists("/proc/dummy0.5"), "no status file at the top of /proc");

    pid_t pid = fork();
    if (pid == 0)
        _exit(unprivileged_add());
    int status = -1;
    /* If no child could be waited for, status stays -1, which does not count as a normal exit, so
       the check fails. */
    waitpid(pid, &status, 0);
    tap_ok(WIFEXITED(status) && WEXITSTATUS(status) == 0, "without network administration: reads only (%d)",
           WIFEXITED(status) ? WEXITSTATUS(status) : -1);

    tap_ok(set_up("dummy0.5") == 0, "dummy0.5 up");
    /* Opened before the first send, so that it sees every test frame; tci_on_wire reads from it
       each time. */
    int tap_fd = packet_socket(SOCK_RAW, "dummy0");
    int tci = tci_on_wire(tap_fd, SOCK_RAW, 17);
    /* PCP 5 in the top three bits is 0xa000, and VID 5 makes it 0xa005. */
    tap_ok(tci == 0xa005, "raw frame at priority 17, reorder header: tag 0x%04x on dummy0", (unsigned)tci);
    tci = tci_on_wire(tap_fd, SOCK_RAW, 1);
    tap_ok(tci == 0x0005, "priority 1 has no mapping: tag 0x%04x", (unsigned)tci);
    tap_ok(vlan_flag("dummy0.5", VLAN_FLAG_REORDER_HDR, 0) == 0, "reorder header off");
    tci = tci_on_wire(tap_fd, SOCK_RAW, 17);
    tap_ok(tci == 0xa005, "raw frame at priority 17, reorder header off: tag 0x%04x", (unsigned)tci);
    /* A datagram's header is built before the socket's priority is given
     * to the buffer, so the tag in it has the PCP of priority 0. */
    tci = tci_on_wire(tap_fd, SOCK_DGRAM, 17);
    tap_ok(tci == 0x0005, "datagram, reorder header off: the header the device built carries the tag (0x%04x)",
           (unsigned)tci);
    close(tap_fd);

    int nl = socket(AF_NETLINK, SOCK_RAW, 0);
    err = new_vlan_link(nl);
    /* The dump runs only after an acknowledged creation. */
    tap_ok(err == 0 && dump_shows_vlan(nl), "netlink: svlan100, 802.1ad with flags and maps, read back (%d)", err);
    a = va(DEL_VLAN_CMD, "dummy0.5");
    /* dummy0.5 goes through the ioctl and svlan100 through netlink, so both ways of deleting are
       covered. */
    int e2 = vlan_call(&a);
    tap_ok(e2 == 0 && del_link(nl, "svlan100") == 0 && !exists("/sys/class/net/dummy0.5") &&
               !exists("/sys/class/net/svlan100") && !exists("/proc/net/vlan/dummy0.5"),
           "both deleted, with their status files");
    close(nl);
    return tap_done();
}
