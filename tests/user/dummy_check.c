/*
 * Run as /init: the dummy network device module as a program sees it. It
 * loads /lib/modules/dummy.ko with finit_module and "numdummies=3", finds
 * dummy0..dummy2 in /sys/class/net and /proc/net/dev, the module in
 * /proc/modules and /sys/module, reads the devices' settings, its ethtool
 * driver information, time-stamping report and feature set, counts frames sent from a
 * packet socket in the device's statistics, gets a software transmit
 * stamp, changes MTU, address lists,
 * hardware address and carrier, creates and deletes a link of
 * kind "dummy" through routing netlink (with the address checks), unloads
 * the module while a socket is still bound to a device (a device's users
 * hold no reference on the module: the devices go, the socket sends no
 * more), loads it again with init_module from memory and with no devices
 * (numdummies 0 and negative), and last checks that
 * broken modules are refused and the kernel keeps running: a truncated
 * file, an unknown symbol, an init that fails. A wrong version magic is not
 * compared, so that module loads. TAP on the console.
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
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "orvek/ethtool_abi.h"
#include "orvek/netlink_abi.h"
#include "orvek/packet_abi.h"
#include "orvek/rtnetlink_abi.h"
#include "tap.h"

#define SIOCETHTOOL 0x8946

/* Shared result buffer of slurp: each call refills it, so a returned pointer holds good only until
   the next slurp, including those made inside file_is and modules_line. It takes at most 65535
   bytes of a file plus the terminator. */
static char text[65536];

/* A file that can't be opened reads as the empty string, so callers can pass the result straight
   to strcmp or strstr without a null check; a missing file and an empty one look the same to them. */
static const char *slurp(const char *path)
{
    int fd = open(path, O_RDONLY);
    text[0] = '\0';
    if (fd < 0)
        return text;
    size_t len = 0;
    ssize_t n;
    /* Files in /proc may come in several short reads, so this goes on until end of file, a read
       error or a full buffer; what was read before an error is kept. */
    while (len < sizeof text - 1 && (n = read(fd, text + len, sizeof text - 1 - len)) > 0)
        len += (size_t)n;
    text[len] = '\0';
    close(fd);
    return text;
}

/* The match is exact, so want must include the newline that sysfs puts after a value ("live\n",
   not "live"). Overwrites the text buffer. */
static int file_is(const char *path, const char *want)
{
    const char *got = slurp(path);
    if (strcmp(got, want)) {
        tap_diag("%s: \"%s\", not \"%s\"", path, got, want);
        return 0;
    }
    return 1;
}

static int exists(const char *path) { return access(path, F_OK) == 0; }

static long finit(const char *path, const char *args)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    long ret = syscall(SYS_finit_module, fd, args, 0);
    /* close may change errno, and the failure checks in main compare the errno of the load itself. */
    int saved = errno;
    close(fd);
    errno = saved;
    return ret;
}

/* With O_NONBLOCK the call does not wait for a module that is in use; it fails at once, and the
   check reports it. */
static long unload(const char *name) { return syscall(SYS_delete_module, name, O_NONBLOCK); }

/* The module's /proc/modules line, or "". */
static const char *modules_line(const char *name)
{
    /* A copy apart from slurp's buffer, so the line outlives later file reads, though not the next
       modules_line call. */
    static char line[256];
    const char *all = slurp("/proc/modules");
    size_t n = strlen(name);
    line[0] = '\0';
    for (const char *p = all; *p;) {
        const char *end = strchr(p, '\n');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        /* The space after the name is part of the match: "modcheck" must not find the line of
           "modcheck_user". Testing len > n first keeps p[n] inside the line. */
        if (len > n && !strncmp(p, name, n) && p[n] == ' ') {
            snprintf(line, sizeof line, "%.*s", (int)len, p);
            break;
        }
        /* Steps over the newline too; a last line without one leaves p on the terminator, which
           ends the loop. */
        p += len + (end ? 1 : 0);
    }
    return line;
}

/* Probes the numbers 0 to want_max inclusive: with want_max 3 it looks at four names, so a result
   of 3 means that one of them is missing. Devices with higher numbers are not seen. */
static int count_devices(const char *prefix, int want_max)
{
    char path[64];
    int n = 0;
    for (int i = 0; i <= want_max; i++) {
        snprintf(path, sizeof path, "/sys/class/net/%s%d", prefix, i);
        n += exists(path);
    }
    return n;
}

/* ---- ioctls on a device ---- */

static int ctl;

/* SIOCSIFFLAGS takes the whole flag word, so the current flags are read first and only IFF_UP is
   added. Fails with -1 and errno set, unlike the helpers below that return -errno. */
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

/* rec must start with its ETHTOOL_ command, which selects the operation; the answer is written
   into the same record. */
static int ethtool(const char *name, void *rec)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, name);
    ifr.ifr_data = rec;
    return ioctl(ctl, SIOCETHTOOL, &ifr) < 0 ? -errno : 0;
}

/* ---- routing netlink ---- */

static unsigned char msg[1024] __attribute__((aligned(4)));
static unsigned char rbuf[8192] __attribute__((aligned(4)));
/* Length of the message built so far, kept a multiple of 4: put_hdr sets it, put_attr extends it
   and request sends that many bytes. */
static size_t msg_len;
static unsigned seq = 1;

/* Starts a new message, discarding the previous one, so it must come before any put_attr. The
   length field stays 0 here because the attributes are still to come; request fills it in. */
static void put_hdr(uint16_t type, uint16_t flags, const void *hdr, size_t hdr_len)
{
    struct nlmsghdr h = {0, type, flags, ++seq, 0};
    memcpy(msg, &h, sizeof h);
    /* Clears the padded size first so that the padding holds no bytes of the previous message. */
    memset(msg + 16, 0, (hdr_len + 3) & ~3u);
    memcpy(msg + 16, hdr, hdr_len);
    msg_len = 16 + ((hdr_len + 3) & ~3u);
}

/* The attribute's own length leaves the padding out while msg_len moves past it: a 5-byte address
   is recorded as 9 bytes but takes 12 in the message. All attributes together must fit in msg. */
static void put_attr(uint16_t type, const void *data, uint16_t len)
{
    struct nl_attr_hdr a = {(uint16_t)(4 + len), type};
    memcpy(msg + msg_len, &a, 4);
    memset(msg + msg_len + 4, 0, (len + 3u) & ~3u);
    memcpy(msg + msg_len + 4, data, len);
    msg_len += (4u + len + 3u) & ~3u;
}

/* Sends the message and returns the acknowledgement's error. */
static int request(int fd)
{
    /* Port 0 and no groups address the kernel. */
    struct netlink_sockaddr to = {AF_NETLINK, 0, 0, 0};
    ((struct nlmsghdr *)msg)->nlmsg_len = (uint32_t)msg_len;
    /* The offset keeps a failed send apart from an error the kernel reports: EINVAL (22) from
       sendto gives -1022, from the acknowledgement -22. */
    if (sendto(fd, msg, msg_len, 0, (struct sockaddr *)&to, sizeof to) < 0)
        return -1000 - errno;
    int n = (int)recv(fd, rbuf, sizeof rbuf, 0);
    /* An acknowledgement has at least 36 bytes: its 16-byte header, the 4-byte error and the
       16-byte header of the request echoed back. Anything else gives 1, which is neither success
       (0) nor a negative errno. */
    if (n < 36 || ((struct nlmsghdr *)rbuf)->nlmsg_type != NLMSG_ERROR)
        return 1;
    int err;
    memcpy(&err, rbuf + 16, 4);
    return err;
}

/* A new link of kind "dummy" named name, with an address attribute of
 * addr_len bytes when addr is given. */
static int new_dummy_link(int fd, const char *name, const unsigned char *addr, uint16_t addr_len)
{
    struct ifinfomsg ifm = {0};
    /* NLM_F_ACK makes the kernel answer on success too; without it the recv in request would wait
       for a reply that never comes. NLM_F_EXCL turns an existing link of that name into an error. */
    put_hdr(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, &ifm, sizeof ifm);
    put_attr(IFLA_IFNAME, name, (uint16_t)(strlen(name) + 1));
    if (addr)
        put_attr(IFLA_ADDRESS, addr, addr_len);
    /* IFLA_LINKINFO is a nested attribute: the inner header of 4 bytes and "dummy" with its
       terminator make 10, and two zero bytes pad that to 12. */
    unsigned char info[12] = {0};
    struct nl_attr_hdr kind = {10, IFLA_INFO_KIND};
    memcpy(info, &kind, 4);
    memcpy(info + 4, "dummy", 6);
    put_attr(IFLA_LINKINFO, info, 12);
    return request(fd);
}

static int del_link(int fd, const char *name)
{
    /* The interface index stays 0, so the kernel finds the link by the IFLA_IFNAME attribute. */
    struct ifinfomsg ifm = {0};
    put_hdr(RTM_DELLINK, NLM_F_REQUEST | NLM_F_ACK, &ifm, sizeof ifm);
    put_attr(IFLA_IFNAME, name, (uint16_t)(strlen(name) + 1));
    return request(fd);
}

/* ---- the checks ---- */

static void check_devices(void)
{
    tap_ok(count_devices("dummy", 3) == 3 && !exists("/sys/class/net/dummy3"),
           "dummy0, dummy1 and dummy2 in /sys/class/net, no dummy3");
    /* dev points into slurp's buffer, so it must be used up before modules_line reads another file
       into it. */
    const char *dev = slurp("/proc/net/dev");
    tap_ok(strstr(dev, "dummy0:") && strstr(dev, "dummy1:") && strstr(dev, "dummy2:"), "the three in /proc/net/dev");
    const char *l = modules_line("dummy");
    unsigned long size = 0;
    int n = 0;
    /* %n is not counted in sscanf's result, so 1 is full success. It stores where the field after
       the size begins: for "dummy 12288 0 - Live" n becomes 12 and l + n starts at the "0". */
    if (sscanf(l, "dummy %lu %n", &size, &n) < 1 || n == 0)
        size = 0;
    /* The 11 characters cover a reference count of 0, "-" for no modules using it, the state and
       the start of the address; the address itself differs between boots and is left out. */
    if (!tap_ok(size > 0 && !strncmp(l + n, "0 - Live 0x", 11), "/proc/modules: dummy with its size, unused, live"))
        tap_diag("line \"%s\"", l);
    tap_ok(file_is("/sys/module/dummy/initstate", "live\n") && file_is("/sys/module/dummy/refcnt", "0\n"),
           "/sys/module/dummy: live, no references");
    tap_ok(!exists("/sys/module/dummy/parameters/numdummies"), "numdummies has no run-time file");
}

static void check_settings(void)
{
    /* 0x82 is IFF_BROADCAST (0x02) with IFF_NOARP (0x80). main expects 0x83 once set_up has added
       IFF_UP (0x01). */
    tap_ok(file_is("/sys/class/net/dummy0/flags", "0x82\n"), "dummy0's flags: broadcast, no ARP, down");
    tap_ok(file_is("/sys/class/net/dummy0/type", "1\n") && file_is("/sys/class/net/dummy0/mtu", "1500\n") &&
               file_is("/sys/class/net/dummy0/tx_queue_len", "1000\n"),
           "Ethernet type, MTU 1500, queue length 1000");
    unsigned a0 = 0;
    char addr[32];
    /* Copied out because the file_is and slurp calls below reuse the buffer; the newline is cut
       off for the messages. */
    snprintf(addr, sizeof addr, "%s", slurp("/sys/class/net/dummy0/address"));
    addr[strcspn(addr, "\n")] = '\0';
    int parsed = sscanf(addr, "%x:", &a0);
    /* In the first octet bit 0 marks a group address and bit 1 a locally administered one, so the
       low two bits must be 2: 0x3a passes, 0x3b does not. An addr_assign_type of 1 means randomly
       generated. */
    tap_ok(parsed == 1 && (a0 & 3) == 2 && file_is("/sys/class/net/dummy0/addr_assign_type", "1\n"),
           "a random, locally administered individual address (%s)", addr);
    /* Comparing only strlen(addr) characters leaves out the newline after dummy1's address. Were
       addr empty, strncmp would give 0 and the check would fail, as it should. */
    tap_ok(strncmp(addr, slurp("/sys/class/net/dummy1/address"), strlen(addr)) != 0,
           "dummy1 has an address of its own");

    struct ethtool_drvinfo info;
    memset(&info, 0, sizeof info);
    info.cmd = ETHTOOL_GDRVINFO;
    int err = ethtool("dummy0", &info);
    tap_ok(err == 0 && !strcmp(info.driver, "dummy"), "ethtool driver information names \"dummy\" (%d, \"%s\")", err,
           info.driver);
    struct ethtool_ts_info ts;
    memset(&ts, 0, sizeof ts);
    ts.cmd = ETHTOOL_GET_TS_INFO;
    /* 0x1a is transmit stamping in software (0x02), receive stamping in software (0x08) and
       software reporting (0x10); a phc_index of -1 means no PTP hardware clock. */
    tap_ok(ethtool("dummy0", &ts) == 0 && ts.so_timestamping == 0x1a && ts.phc_index == -1,
           "time stamps in software (0x1a), no clock");

    /* The 18 features of a dummy device (bits 0-31 in the first block,
     * 32-63 in the second), switchable and on; the core may add its own. */
    static const unsigned int want[2] = {0x4fdd1069u, 0x6u};
    /* The kernel writes the feature blocks directly behind the request head, so both must lie in
       one piece of memory. */
    struct {
        struct ethtool_features_get_req head;
        struct ethtool_get_features_block blocks[2];
    } feat;
    memset(&feat, 0, sizeof feat);
    feat.head.cmd = ETHTOOL_GFEATURES;
    /* Counted in blocks of 32 features, not bytes: the room for answers in blocks. */
    feat.head.size = 2;
    err = ethtool("dummy0", &feat);
    int all = err == 0;
    /* Masking with want lets further features pass. The 0x6 of the second block stands for
       features 33 and 34. */
    for (int i = 0; i < 2; i++)
        all = all && (feat.blocks[i].available & want[i]) == want[i] && (feat.blocks[i].active & want[i]) == want[i];
    tap_ok(all, "its features: switchable and on (%d; available %#x %#x, active %#x %#x)", err,
           feat.blocks[1].available, feat.blocks[0].available, feat.blocks[1].active, feat.blocks[0].active);
}

/* A packet socket bound to dummy0 (up), -1 on failure. */
static int bound_socket(void)
{
    /* Protocol 0 means the socket receives no frames; it only sends. Binding it to the device lets
       the checks use plain send without an address. */
    int fd = socket(AF_PACKET, SOCK_RAW, 0);
    struct sockaddr_ll sll;
    memset(&sll, 0, sizeof sll);
    sll.sll_family = AF_PACKET;
    sll.sll_ifindex = (int)if_nametoindex("dummy0");
    if (fd < 0 || sll.sll_ifindex <= 0 || bind(fd, (struct sockaddr *)&sll, sizeof sll) < 0)
        return -1;
    return fd;
}

/* A full Ethernet frame, since a raw packet socket adds no header: broadcast destination, source
   02:00:00:00:00:01, the local experimental EtherType 0x88b5 and zeros up to 60 bytes, the minimum
   without the checksum. */
static unsigned char frame[60] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0, 1, 0x88, 0xb5};

/* Compares totals, not differences, so nothing may have been sent on dummy0 since the module was
   loaded. It must therefore run before check_tx_stamp, which sends a frame more. Five frames of 60
   bytes make the 300. */
static void check_statistics(int fd)
{
    int sent = 0;
    for (int i = 0; i < 5; i++)
        sent += send(fd, frame, sizeof frame, 0) == (ssize_t)sizeof frame;
    tap_ok(sent == 5, "five frames sent on dummy0");
    tap_ok(file_is("/sys/class/net/dummy0/statistics/tx_packets", "5\n") &&
               file_is("/sys/class/net/dummy0/statistics/tx_bytes", "300\n") &&
               file_is("/sys/class/net/dummy0/statistics/rx_packets", "0\n"),
           "counted: 5 packets, 300 bytes sent, nothing received");
}

/* A frame from a socket that asked for software transmit stamps: the stamp
 * comes back on the socket's error queue. */
static void check_tx_stamp(int fd)
{
    /* 0x2 asks for the stamp to be taken and 0x10 for it to be reported; both are needed to get
       one back. */
    int flags = 0x2 | 0x10; /* transmit stamps, in software */
    int ok = setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) == 0 &&
             send(fd, frame, sizeof frame, 0) == (ssize_t)sizeof frame;
    unsigned char data[128], control[256];
    struct iovec iov = {data, sizeof data};
    struct msghdr mh = {0};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    /* MSG_DONTWAIT means the stamp must already be queued when send returns; a missing one fails
       the check instead of hanging it. */
    ssize_t n = ok ? recvmsg(fd, &mh, MSG_ERRQUEUE | MSG_DONTWAIT) : -1;
    int stamped = 0;
    for (struct cmsghdr *c = n >= 0 ? CMSG_FIRSTHDR(&mh) : NULL; c; c = CMSG_NXTHDR(&mh, c))
        stamped |= c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPING;
    tap_ok(stamped, "a software transmit stamp on the error queue (%zd, errno %d)", n, n < 0 ? errno : 0);
    /* Stamps are switched off again because main goes on using this socket. */
    flags = 0;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags);
}

/* The refused requests come first and share the name of the one that succeeds, so the check that
   no dmtest exists covers all three. */
static void check_links(void)
{
    int fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    static const unsigned char good[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    /* Differs from good only in bit 0 of the first octet, the group bit, so that bit alone must
       cause the refusal. */
    static const unsigned char group[6] = {0x03, 0x11, 0x22, 0x33, 0x44, 0x55};
    static const unsigned char zero[6] = {0};
    tap_ok(new_dummy_link(fd, "dmtest", good, 5) == -EINVAL, "a 5-byte address: EINVAL");
    tap_ok(new_dummy_link(fd, "dmtest", group, 6) == -EADDRNOTAVAIL, "a group address: EADDRNOTAVAIL");
    tap_ok(new_dummy_link(fd, "dmtest", zero, 6) == -EADDRNOTAVAIL, "an all-zero address: EADDRNOTAVAIL");
    tap_ok(!exists("/sys/class/net/dmtest"), "no link was made");
    int err = new_dummy_link(fd, "dmtest", good, 6);
    tap_ok(err == 0 && file_is("/sys/class/net/dmtest/address", "02:11:22:33:44:55\n"),
           "a link of kind \"dummy\" with the given address (%d)", err);
    tap_ok(del_link(fd, "dmtest") == 0 && !exists("/sys/class/net/dmtest"), "and deleted by name");
    /* Left in place on purpose: main checks that unloading the module removes it as well. */
    err = new_dummy_link(fd, "dmkeep", NULL, 0);
    tap_ok(err == 0 && file_is("/sys/class/net/dmkeep/addr_assign_type", "1\n"),
           "one without an address gets a random one (%d)", err);
    close(fd);
}

/* Fills in only the name; the caller zeroes the record and sets the field its request needs. */
static int ifreq_call(unsigned long request, const char *name, struct ifreq *ifr)
{
    strcpy(ifr->ifr_name, name);
    return ioctl(ctl, request, ifr) < 0 ? -errno : 0;
}

static int set_mtu(const char *name, int mtu)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    ifr.ifr_mtu = mtu;
    return ifreq_call(SIOCSIFMTU, name, &ifr);
}

static int set_hwaddr(const char *name, const unsigned char *addr)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    ifr.ifr_hwaddr.sa_family = 1; /* Ethernet */
    memcpy(ifr.ifr_hwaddr.sa_data, addr, 6);
    return ifreq_call(SIOCSIFHWADDR, name, &ifr);
}

static int write_file(const char *path, const char *value)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -errno;
    int ret = write(fd, value, strlen(value)) == (ssize_t)strlen(value) ? 0 : -errno;
    close(fd);
    return ret;
}

/* What users may ask of a dummy device through the core. */
static void check_requests(void)
{
    /* The last step puts the MTU back to 1500 after the extreme values. */
    tap_ok(set_mtu("dummy1", 0) == 0 && set_mtu("dummy1", 1000000) == 0 &&
               file_is("/sys/class/net/dummy1/mtu", "1000000\n") && set_mtu("dummy1", 1500) == 0,
           "no MTU bounds: 0 and 1000000 are taken");
    tap_ok(set_mtu("dummy1", -1) == -EINVAL, "a negative MTU is refused");
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    static const unsigned char group[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x42};
    /* The address family stays 0 (AF_UNSPEC), which the multicast requests expect, unlike
       set_hwaddr with its Ethernet type. */
    memcpy(ifr.ifr_hwaddr.sa_data, group, 6);
    int err = ifreq_call(SIOCADDMULTI, "dummy1", &ifr);
    tap_ok(err == 0 && ifreq_call(SIOCDELMULTI, "dummy1", &ifr) == 0,
           "a multicast address added and removed although multicast is off (%d)", err);
    static const unsigned char live[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
    /* Needs dummy0 already brought up by main, or the change would not be tested on a running
       device. */
    err = set_hwaddr("dummy0", live);
    tap_ok(err == 0 && file_is("/sys/class/net/dummy0/address", "02:aa:bb:cc:dd:ee\n"),
           "the address changed while the device is up (%d)", err);
    tap_ok(set_hwaddr("dummy0", group) == -EADDRNOTAVAIL, "a group address is refused");
    /* Done on dummy0 because the carrier file can be read only while the device is up. */
    tap_ok(write_file("/sys/class/net/dummy0/carrier", "0") == 0 && file_is("/sys/class/net/dummy0/carrier", "0\n") &&
               write_file("/sys/class/net/dummy0/carrier", "1") == 0 &&
               file_is("/sys/class/net/dummy0/carrier", "1\n"),
           "the carrier switched off and on");
}

/* Loads with the given count and checks that no device was made. */
static void check_no_devices(const char *args)
{
    /* Expects the module to be unloaded beforehand and unloads it again, so that the next load
       does not meet a module of the same name. */
    long ret = finit("/lib/modules/dummy.ko", args);
    tap_ok(ret == 0 && count_devices("dummy", 1) == 0 && unload("dummy") == 0, "%s: loads without devices", args);
}

static int load_from_memory(const char *path, const char *args)
{
    static unsigned char image[65536];
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    ssize_t len = read(fd, image, sizeof image);
    close(fd);
    /* A read that fills the whole buffer may have cut the file short, so it counts as a failure:
       the image must be smaller than 65536 bytes. */
    if (len <= 0 || len == (ssize_t)sizeof image)
        return -1;
    return (int)syscall(SYS_init_module, image, (unsigned long)len, args);
}

int main(void)
{
    /* The plan must equal the number of results reported, so adding or removing a check means
       changing it. check_no_devices runs twice and counts as two. */
    tap_plan(48);
    tap_timeout(120);
    mount("proc", "/proc", "proc", 0, NULL);
    mount("sysfs", "/sys", "sysfs", 0, NULL);
    /* Interface ioctls work on any socket; a local one serves as the handle for the helpers above
       and must be open before check_settings. */
    ctl = socket(AF_UNIX, SOCK_DGRAM, 0);

    tap_syscall_ok(finit("/lib/modules/dummy.ko", "numdummies=3"), "finit_module dummy.ko numdummies=3");
    check_devices();
    check_settings();
    /* Without IPv6 on dummy0, the frames counted below are the socket's
     * alone (no MLD report or router solicitation joins them). */
    tap_ok(write_file("/proc/sys/net/ipv6/conf/dummy0/disable_ipv6", "1") == 0, "IPv6 disabled on dummy0");
    /* Must precede the sends: a packet socket can't transmit on a device that is down. */
    tap_ok(set_up("dummy0") == 0 && file_is("/sys/class/net/dummy0/flags", "0x83\n"), "dummy0 brought up");
    int fd = bound_socket();
    tap_ok(fd >= 0, "a packet socket bound to dummy0");
    check_statistics(fd);
    check_tx_stamp(fd);
    check_requests();
    check_links();

    tap_ok(file_is("/sys/module/dummy/refcnt", "0\n"), "the bound socket holds no module reference");
    tap_syscall_ok(unload("dummy"), "delete_module dummy with the socket bound");
    tap_ok(!exists("/sys/module/dummy") && modules_line("dummy")[0] == '\0', "the module is gone");
    /* dmkeep is looked up separately because its name does not begin with "dummy" and neither of
       the other two searches would find it. */
    tap_ok(count_devices("dummy", 3) == 0 && !exists("/sys/class/net/dmkeep") && !strstr(slurp("/proc/net/dev"), "dummy"),
           "every dummy device is gone, the one made by netlink too");
    /* Cleared so that an ENXIO seen afterwards comes from this send and not from an earlier call. */
    errno = 0;
    tap_ok(send(fd, frame, sizeof frame, 0) < 0 && errno == ENXIO, "the bound socket sends no more: ENXIO (%d)",
           errno);
    close(fd);

    tap_syscall_ok(load_from_memory("/lib/modules/dummy.ko", "numdummies=3"), "init_module from memory, again");
    tap_ok(count_devices("dummy", 3) == 3, "dummy0..dummy2 are back");
    tap_syscall_ok(unload("dummy"), "and unloaded");
    check_no_devices("numdummies=0");
    check_no_devices("numdummies=-2");

    tap_syscall_fails(finit("/lib/modules/dummy-truncated.ko", ""), ENOEXEC, "a truncated file");
    tap_syscall_fails(finit("/lib/modules/modcheck_user.ko", ""), ENOENT, "a symbol the kernel does not export");
    /* The parameter gives the error the init is to return: 19 is ENODEV, which must come back as
       the errno of the load. */
    tap_syscall_fails(finit("/lib/modules/modcheck.ko", "init_error=19"), ENODEV, "an init that fails");
    tap_ok(modules_line("modcheck")[0] == '\0' && modules_line("modcheck_user")[0] == '\0' &&
               modules_line("dummy")[0] == '\0',
           "none of them stays");
    /* This file also registers under the name "dummy", as the unload below shows, so no earlier
       dummy module may still be loaded here. */
    tap_syscall_ok(finit("/lib/modules/dummy-vermagic.ko", ""), "another version magic is not compared: it loads");
    tap_ok(count_devices("dummy", 1) == 1 && unload("dummy") == 0, "with its one default device, and unloads");
    return tap_done();
}
