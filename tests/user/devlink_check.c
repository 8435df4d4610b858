/*
 * Run as /init: loads the test driver devlinktest.ko and talks to the
 * generic-netlink family "devlink" with its own message builder (no devlink
 * tool): the family's version, attribute count and group "config"; the
 * instance dltest/sw0 by get and dump; its ports with their flavours, the
 * network device and the port function; the shared buffer, dpipe tables,
 * entries and headers, resources; reload into a new namespace by a
 * namespace descriptor and back by a process id, announced on "config";
 * admin commands refused without CAP_NET_ADMIN; ETHTOOL_GDRVINFO with the
 * running versions and ETHTOOL_FLASHDEV with its begin, status and end
 * notifications; phys_port_name and phys_switch_id; the instance gone with
 * the module.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "orvek/ethtool_abi.h"
#include "orvek/netlink_abi.h"
#include "tap.h"

#define SIOCETHTOOL 0x8946

enum {
    CMD_GET = 1, CMD_NEW = 3, CMD_DEL = 4, CMD_PORT_GET = 5, CMD_PORT_NEW = 7, CMD_SB_GET = 11,
    CMD_SB_POOL_GET = 15, CMD_ESWITCH_SET = 30, CMD_DPIPE_TABLE_GET = 31, CMD_DPIPE_ENTRIES_GET = 32,
    CMD_DPIPE_HEADERS_GET = 33, CMD_DPIPE_COUNTERS_SET = 34, CMD_RESOURCE_DUMP = 36, CMD_RELOAD = 37,
    CMD_INFO_GET = 51, CMD_FLASH_BEGIN = 58, CMD_FLASH_END = 59, CMD_FLASH_STATUS = 60,
};
enum {
    A_BUS = 1, A_DEV = 2, A_PORT_INDEX = 3, A_PORT_NETDEV_NAME = 7, A_SB_INDEX = 11, A_SB_SIZE = 12,
    A_SB_POOL_INDEX = 17, A_SB_POOL_SIZE = 19, A_ESWITCH_MODE = 25, A_DPIPE_TABLES = 27, A_DPIPE_TABLE = 28,
    A_DPIPE_TABLE_NAME = 29, A_DPIPE_TABLE_SIZE = 30, A_DPIPE_COUNTERS = 33, A_DPIPE_ENTRIES = 34,
    A_DPIPE_ENTRY = 35, A_DPIPE_ENTRY_COUNTER = 39, A_DPIPE_HEADERS = 49, A_DPIPE_HEADER = 50,
    A_DPIPE_HEADER_NAME = 51, A_RESOURCE_LIST = 63, A_RESOURCE = 64, A_RESOURCE_NAME = 65,
    A_DPIPE_TABLE_RESOURCE_ID = 75, A_PORT_FLAVOUR = 77, A_INFO_VERSION_RUNNING = 101, A_INFO_VERSION_NAME = 103,
    A_INFO_VERSION_VALUE = 104, A_FLASH_STATUS_MSG = 124, A_NETNS_FD = 138, A_NETNS_PID = 139,
    A_PORT_FUNCTION = 145,
};

static unsigned char msg[4096] __attribute__((aligned(4)));
static unsigned char rbuf[65536] __attribute__((aligned(4)));
static size_t msg_len;
static unsigned seq = 100;
static uint16_t family;

static void put_hdr(uint16_t type, uint16_t flags, uint8_t cmd)
{
    struct nlmsghdr h = {0, type, flags, ++seq, 0};
    struct genlmsghdr g = {cmd, 1, 0};
    memcpy(msg, &h, sizeof h);
    memcpy(msg + 16, &g, sizeof g);
    msg_len = 20;
}

static void put_attr(uint16_t type, const void *data, uint16_t len)
{
    struct nl_attr_hdr a = {(uint16_t)(4 + len), type};
    memcpy(msg + msg_len, &a, 4);
    memcpy(msg + msg_len + 4, data, len);
    msg_len += (4u + len + 3u) & ~3u;
}

static void put_str(uint16_t type, const char *s) { put_attr(type, s, (uint16_t)(strlen(s) + 1)); }
static void put_u32(uint16_t type, uint32_t v) { put_attr(type, &v, 4); }
static void put_u8(uint16_t type, uint8_t v) { put_attr(type, &v, 1); }

/* A devlink request on dltest/sw0. */
static void request(uint8_t cmd, uint16_t flags)
{
    put_hdr(family, (uint16_t)(NLM_F_REQUEST | flags), cmd);
    put_str(A_BUS, "dltest");
    put_str(A_DEV, "sw0");
}

static int send_msg(int fd)
{
    struct sockaddr_nl to = {AF_NETLINK, 0, 0, 0};
    ((struct nlmsghdr *)msg)->nlmsg_len = (uint32_t)msg_len;
    return (int)sendto(fd, msg, msg_len, 0, (struct sockaddr *)&to, sizeof to);
}

static const struct nl_attr_hdr *find(const unsigned char *p, size_t n, uint16_t type)
{
    size_t at = 0;
    while (at + 4 <= n) {
        const struct nl_attr_hdr *a = (const struct nl_attr_hdr *)(p + at);
        if (a->nla_len < 4 || at + a->nla_len > n)
            return 0;
        if ((a->nla_type & 0x3fff) == type)
            return a;
        at += (a->nla_len + 3u) & ~3u;
    }
    return 0;
}
#define DATA(a) ((const unsigned char *)(a) + 4)
#define LEN(a) ((size_t)(a)->nla_len - 4)

/* How many attributes of the type follow each other in [p, p + n). */
static int count(const unsigned char *p, size_t n, uint16_t type)
{
    int c = 0;
    size_t at = 0;
    while (at + 4 <= n) {
        const struct nl_attr_hdr *a = (const struct nl_attr_hdr *)(p + at);
        if (a->nla_len < 4 || at + a->nla_len > n)
            break;
        c += (a->nla_type & 0x3fff) == type;
        at += (a->nla_len + 3u) & ~3u;
    }
    return c;
}

static uint32_t u32_of(const struct nl_attr_hdr *a)
{
    uint32_t v = 0;
    if (LEN(a) == 1)
        return DATA(a)[0];
    if (LEN(a) == 2) {
        uint16_t v16;
        memcpy(&v16, DATA(a), 2);
        return v16;
    }
    memcpy(&v, DATA(a), 4);
    return v;
}

/*
 * The answers to one request: the messages are kept one after the other in
 * rbuf (at most 32 of them). With an acknowledgement asked for, the result
 * is its error; without, 0 at the done message of a multi-part reply or at
 * a single answer, or the error message's error.
 */
static struct {
    unsigned char *p[32];
    size_t n[32];
    int count;
} got;

static int exchange(int fd)
{
    int want_ack = ((struct nlmsghdr *)msg)->nlmsg_flags & NLM_F_ACK;
    got.count = 0;
    if (send_msg(fd) < 0)
        return -errno;
    size_t used = 0;
    for (;;) {
        int n = (int)recv(fd, rbuf + used, sizeof rbuf - used, 0);
        if (n <= 0)
            return -EIO;
        size_t at = 0;
        while (at + 16 <= (size_t)n) {
            struct nlmsghdr h;
            memcpy(&h, rbuf + used + at, 16);
            if (h.nlmsg_len < 16 || at + h.nlmsg_len > (size_t)n)
                return -EIO;
            if (h.nlmsg_type == NLMSG_ERROR) {
                int32_t e;
                memcpy(&e, rbuf + used + at + 16, 4);
                return e;
            }
            if (h.nlmsg_type == NLMSG_DONE) {
                if (!want_ack)
                    return 0;
            } else {
                if (got.count < 32) {
                    got.p[got.count] = rbuf + used + at + 20;
                    got.n[got.count] = h.nlmsg_len - 20;
                    got.count++;
                }
                if (!want_ack && !(h.nlmsg_flags & NLM_F_MULTI))
                    return 0;
            }
            at += (h.nlmsg_len + 3u) & ~3u;
        }
        used += (size_t)n;
        if (used + 16384 > sizeof rbuf)
            return -ENOSPC;
    }
}

static int gsock(void)
{
    int fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC);
    struct sockaddr_nl a = {AF_NETLINK, 0, 0, 0};
    if (fd >= 0 && bind(fd, (struct sockaddr *)&a, sizeof a) < 0)
        return -1;
    return fd;
}

/* The instance's get answer in this socket's namespace: 0 or the error. */
static int get_instance(int fd)
{
    request(CMD_GET, NLM_F_ACK);
    int err = exchange(fd);
    if (err)
        return err;
    return got.count == 1 && find(got.p[0], got.n[0], A_DEV) ? 0 : -EIO;
}

/* Notifications waiting on a "config" listener: their commands in order. */
static int drain_commands(int fd, uint8_t *cmds, int max, char *status, size_t status_len)
{
    int k = 0;
    status[0] = 0;
    for (;;) {
        int n = (int)recv(fd, rbuf, sizeof rbuf, MSG_DONTWAIT);
        if (n <= 0)
            return k;
        size_t at = 0;
        while (at + 20 <= (size_t)n) {
            struct nlmsghdr h;
            memcpy(&h, rbuf + at, 16);
            if (h.nlmsg_len < 20 || at + h.nlmsg_len > (size_t)n)
                break;
            uint8_t cmd = rbuf[at + 16];
            if (k < max)
                cmds[k++] = cmd;
            if (cmd == CMD_FLASH_STATUS) {
                const struct nl_attr_hdr *m = find(rbuf + at + 20, h.nlmsg_len - 20, A_FLASH_STATUS_MSG);
                if (m && strlen(status) + LEN(m) + 2 < status_len) {
                    strcat(status, (const char *)DATA(m));
                    strcat(status, ";");
                }
            }
            at += (h.nlmsg_len + 3u) & ~3u;
        }
    }
}

static int has(const uint8_t *cmds, int n, uint8_t cmd)
{
    for (int i = 0; i < n; i++)
        if (cmds[i] == cmd)
            return 1;
    return 0;
}

static int read_file(const char *path, char *buf, size_t len)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    int n = (int)read(fd, buf, len - 1);
    close(fd);
    buf[n > 0 ? n : 0] = 0;
    return n;
}

static int eswitch_as_nobody(void *arg)
{
    (void)arg;
    if (setuid(65534))
        return 2;
    int fd = gsock();
    request(CMD_ESWITCH_SET, NLM_F_ACK);
    uint16_t mode = 1;
    put_attr(A_ESWITCH_MODE, &mode, 2);
    return exchange(fd) == -EPERM ? 0 : 1;
}

int main(void)
{
    tap_plan(23);
    tap_timeout(60);
    mount("sysfs", "/sys", "sysfs", 0, 0);
    mount("proc", "/proc", "proc", 0, 0);

    int mod = open("/lib/devlinktest.ko", O_RDONLY);
    long loaded = mod >= 0 ? syscall(SYS_finit_module, mod, "", 0) : -1;
    if (!tap_ok(loaded == 0, "devlinktest loads"))
        tap_diag("errno %d", errno);
    if (mod >= 0)
        close(mod);

    int fd = gsock();
    put_hdr(GENL_ID_CTRL, NLM_F_REQUEST, CTRL_CMD_GETFAMILY);
    put_str(CTRL_ATTR_FAMILY_NAME, "devlink");
    int err = exchange(fd);
    uint32_t version = 0, maxattr = 0, config = 0;
    if (!err && got.count == 1) {
        const struct nl_attr_hdr *a;
        if ((a = find(got.p[0], got.n[0], CTRL_ATTR_FAMILY_ID)))
            family = (uint16_t)u32_of(a);
        if ((a = find(got.p[0], got.n[0], CTRL_ATTR_VERSION)))
            version = u32_of(a);
        if ((a = find(got.p[0], got.n[0], CTRL_ATTR_MAXATTR)))
            maxattr = u32_of(a);
        const struct nl_attr_hdr *grps = find(got.p[0], got.n[0], CTRL_ATTR_MCAST_GROUPS);
        const struct nl_attr_hdr *g = grps ? find(DATA(grps), LEN(grps), 1) : 0;
        const struct nl_attr_hdr *gn = g ? find(DATA(g), LEN(g), CTRL_ATTR_MCAST_GRP_NAME) : 0;
        const struct nl_attr_hdr *gi = g ? find(DATA(g), LEN(g), CTRL_ATTR_MCAST_GRP_ID) : 0;
        if (gn && gi && !strcmp((const char *)DATA(gn), "config"))
            config = u32_of(gi);
    }
    if (!tap_ok(family && version == 1 && maxattr == 179 && config, "\"devlink\" is version 1 with 179 attributes and \"config\""))
        tap_diag("family %u version %u maxattr %u group %u", family, version, maxattr, config);
    int listener = gsock();
    setsockopt(listener, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &config, sizeof config);

    tap_ok(get_instance(fd) == 0, "get answers dltest/sw0");
    put_hdr(family, NLM_F_REQUEST | NLM_F_DUMP, CMD_GET);
    err = exchange(fd);
    tap_ok(!err && got.count == 1 && !strcmp((const char *)DATA(find(got.p[0], got.n[0], A_BUS)), "dltest"),
           "the dump lists the one instance");

    /* Ports: flavours physical, physical, PCI VF, CPU; dl0 behind port 1;
     * the VF's function nest. */
    put_hdr(family, NLM_F_REQUEST | NLM_F_DUMP, CMD_PORT_GET);
    err = exchange(fd);
    char flavours[16] = "";
    int netdev_ok = 0, function_ok = 0;
    for (int i = 0; !err && i < got.count && i < 4; i++) {
        const struct nl_attr_hdr *f = find(got.p[i], got.n[i], A_PORT_FLAVOUR);
        flavours[i] = f ? (char)('0' + u32_of(f)) : '?';
        const struct nl_attr_hdr *nd = find(got.p[i], got.n[i], A_PORT_NETDEV_NAME);
        if (i == 0 && nd && !strcmp((const char *)DATA(nd), "dl0"))
            netdev_ok = 1;
        const struct nl_attr_hdr *fn = find(got.p[i], got.n[i], A_PORT_FUNCTION);
        if (i == 2 && fn && find(DATA(fn), LEN(fn), 1) && LEN(find(DATA(fn), LEN(fn), 1)) == 6)
            function_ok = 1;
    }
    if (!tap_ok(!err && got.count == 4 && !strcmp(flavours, "0041"), "four ports: physical, physical, VF, CPU"))
        tap_diag("err %d count %d flavours %s", err, got.count, flavours);
    tap_ok(netdev_ok, "port 1 carries the network device dl0");
    tap_ok(function_ok, "the VF port reports its function's hardware address");

    request(CMD_SB_GET, NLM_F_ACK);
    put_u32(A_SB_INDEX, 0);
    err = exchange(fd);
    const struct nl_attr_hdr *sz = !err && got.count == 1 ? find(got.p[0], got.n[0], A_SB_SIZE) : 0;
    uint32_t sb_size = sz ? u32_of(sz) : 0;
    request(CMD_SB_POOL_GET, NLM_F_ACK);
    put_u32(A_SB_INDEX, 0);
    uint16_t pool = 0;
    put_attr(A_SB_POOL_INDEX, &pool, 2);
    int perr = exchange(fd);
    const struct nl_attr_hdr *psz = !perr && got.count == 1 ? find(got.p[0], got.n[0], A_SB_POOL_SIZE) : 0;
    if (!tap_ok(sb_size == 65536 && psz && u32_of(psz) == 8192, "shared buffer 0 of 65536 bytes, pool 0 of 8192"))
        tap_diag("sb %d size %u pool %d", err, sb_size, perr);

    request(CMD_DPIPE_TABLE_GET, 0);
    err = exchange(fd);
    const struct nl_attr_hdr *tables = !err && got.count == 1 ? find(got.p[0], got.n[0], A_DPIPE_TABLES) : 0;
    const struct nl_attr_hdr *table = tables ? find(DATA(tables), LEN(tables), A_DPIPE_TABLE) : 0;
    const struct nl_attr_hdr *tn = table ? find(DATA(table), LEN(table), A_DPIPE_TABLE_NAME) : 0;
    const struct nl_attr_hdr *ts = table ? find(DATA(table), LEN(table), A_DPIPE_TABLE_SIZE) : 0;
    const struct nl_attr_hdr *tr = table ? find(DATA(table), LEN(table), A_DPIPE_TABLE_RESOURCE_ID) : 0;
    uint64_t size64 = 0, res64 = 0;
    if (ts)
        memcpy(&size64, DATA(ts), 8);
    if (tr)
        memcpy(&res64, DATA(tr), 8);
    tap_ok(tn && !strcmp((const char *)DATA(tn), "host") && size64 == 512 && res64 == 3,
           "dpipe table \"host\" of 512 entries on resource 3");

    request(CMD_DPIPE_COUNTERS_SET, NLM_F_ACK);
    put_str(A_DPIPE_TABLE_NAME, "host");
    put_u8(A_DPIPE_COUNTERS, 1);
    int cerr = exchange(fd);
    request(CMD_DPIPE_ENTRIES_GET, 0);
    put_str(A_DPIPE_TABLE_NAME, "host");
    err = exchange(fd);
    const struct nl_attr_hdr *ents = !err && got.count >= 1 ? find(got.p[0], got.n[0], A_DPIPE_ENTRIES) : 0;
    int nents = ents ? count(DATA(ents), LEN(ents), A_DPIPE_ENTRY) : -1;
    const struct nl_attr_hdr *e1 = ents ? find(DATA(ents), LEN(ents), A_DPIPE_ENTRY) : 0;
    const struct nl_attr_hdr *ctr = e1 ? find(DATA(e1), LEN(e1), A_DPIPE_ENTRY_COUNTER) : 0;
    uint64_t c64 = 0;
    if (ctr)
        memcpy(&c64, DATA(ctr), 8);
    if (!tap_ok(cerr == 0 && nents == 3 && c64 == 10, "counters on: three entries, the first counted 10"))
        tap_diag("counters %d entries %d counter %llu", cerr, nents, (unsigned long long)c64);

    request(CMD_DPIPE_HEADERS_GET, 0);
    err = exchange(fd);
    const struct nl_attr_hdr *hdrs = !err && got.count == 1 ? find(got.p[0], got.n[0], A_DPIPE_HEADERS) : 0;
    const struct nl_attr_hdr *h0 = hdrs ? find(DATA(hdrs), LEN(hdrs), A_DPIPE_HEADER) : 0;
    const struct nl_attr_hdr *h0n = h0 ? find(DATA(h0), LEN(h0), A_DPIPE_HEADER_NAME) : 0;
    tap_ok(hdrs && count(DATA(hdrs), LEN(hdrs), A_DPIPE_HEADER) == 3 && h0n && !strcmp((const char *)DATA(h0n), "ethernet"),
           "three dpipe headers, ethernet first");

    request(CMD_RESOURCE_DUMP, 0);
    err = exchange(fd);
    const struct nl_attr_hdr *rl = !err && got.count == 1 ? find(got.p[0], got.n[0], A_RESOURCE_LIST) : 0;
    const struct nl_attr_hdr *r0 = rl ? find(DATA(rl), LEN(rl), A_RESOURCE) : 0;
    const struct nl_attr_hdr *r0n = r0 ? find(DATA(r0), LEN(r0), A_RESOURCE_NAME) : 0;
    const struct nl_attr_hdr *kids = r0 ? find(DATA(r0), LEN(r0), A_RESOURCE_LIST) : 0;
    tap_ok(r0n && !strcmp((const char *)DATA(r0n), "kvd") && kids && count(DATA(kids), LEN(kids), A_RESOURCE) == 2,
           "resources: kvd with two children");

    request(CMD_INFO_GET, NLM_F_ACK);
    err = exchange(fd);
    const struct nl_attr_hdr *run = !err && got.count == 1 ? find(got.p[0], got.n[0], A_INFO_VERSION_RUNNING) : 0;
    const struct nl_attr_hdr *rn = run ? find(DATA(run), LEN(run), A_INFO_VERSION_NAME) : 0;
    const struct nl_attr_hdr *rv = run ? find(DATA(run), LEN(run), A_INFO_VERSION_VALUE) : 0;
    tap_ok(rn && rv && !strcmp((const char *)DATA(rn), "fw") && !strcmp((const char *)DATA(rv), "1.2.3"),
           "info: running fw 1.2.3");

    /* Reload into a new namespace by its descriptor, then back by the id
     * of a process of the initial one. */
    uint8_t cmds[64];
    char status[256];
    drain_commands(listener, cmds, 64, status, sizeof status);
    int saved = open("/proc/self/ns/net", O_RDONLY);
    int to_child[2], ready[2];
    pipe(to_child);
    pipe(ready);
    pid_t in_new = fork();
    if (in_new == 0) {
        char c = unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
        write(ready[1], &c, 1);
        read(to_child[0], &c, 1);
        _exit(0);
    }
    pid_t in_init = fork();
    if (in_init == 0) {
        char c;
        read(to_child[0], &c, 1);
        _exit(0);
    }
    char c = 0;
    read(ready[0], &c, 1);
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/ns/net", (int)in_new);
    int nsfd = open(path, O_RDONLY);
    request(CMD_RELOAD, NLM_F_ACK);
    put_u32(A_NETNS_FD, (uint32_t)nsfd);
    err = exchange(fd);
    int gone = get_instance(fd);
    int n = drain_commands(listener, cmds, 64, status, sizeof status);
    if (!tap_ok(c == 'y' && nsfd >= 0 && err == 0 && gone == -ENODEV, "reload by namespace descriptor moves it away"))
        tap_diag("unshare %c fd %d reload %d get %d", c, nsfd, err, gone);
    tap_ok(has(cmds, n, CMD_DEL), "\"config\" announced the instance leaving");

    int here = -1, back = -1;
    if (setns(nsfd, CLONE_NEWNET) == 0) {
        int fd2 = gsock();
        here = get_instance(fd2);
        request(CMD_RELOAD, NLM_F_ACK);
        put_u32(A_NETNS_PID, (uint32_t)in_init);
        back = exchange(fd2);
        close(fd2);
        setns(saved, CLONE_NEWNET);
    }
    tap_ok(here == 0 && back == 0 && get_instance(fd) == 0, "found in the new namespace, reloaded back by process id");
    n = drain_commands(listener, cmds, 64, status, sizeof status);
    tap_ok(has(cmds, n, CMD_NEW), "\"config\" announced it back");
    write(to_child[1], "xx", 2);
    waitpid(in_new, 0, 0);
    waitpid(in_init, 0, 0);

    tap_child("eswitch set as uid 65534 is EPERM", eswitch_as_nobody, 0, TAP_CHILD_EXITS, 0);

    int sk = socket(AF_INET, SOCK_DGRAM, 0);
    struct ethtool_drvinfo info;
    memset(&info, 0, sizeof info);
    info.cmd = ETHTOOL_GDRVINFO;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, "dl0");
    ifr.ifr_data = (char *)&info;
    err = ioctl(sk, SIOCETHTOOL, &ifr);
    if (!tap_ok(err == 0 && strstr(info.fw_version, "1.2.3"), "ETHTOOL_GDRVINFO shows the running versions"))
        tap_diag("err %d fw '%s'", err, info.fw_version);

    struct ethtool_flash fl;
    memset(&fl, 0, sizeof fl);
    fl.cmd = ETHTOOL_FLASHDEV;
    strcpy(fl.data, "dltest.bin");
    ifr.ifr_data = (char *)&fl;
    drain_commands(listener, cmds, 64, status, sizeof status);
    err = ioctl(sk, SIOCETHTOOL, &ifr);
    n = drain_commands(listener, cmds, 64, status, sizeof status);
    if (!tap_ok(err == 0 && has(cmds, n, CMD_FLASH_BEGIN) && has(cmds, n, CMD_FLASH_END) &&
                    strstr(status, "Erasing;") && strstr(status, "Writing;"),
                "ETHTOOL_FLASHDEV flashes with begin, status and end notifications"))
        tap_diag("err %d errno %d status '%s'", err, errno, status);

    char buf[64];
    read_file("/sys/class/net/dl0/phys_port_name", buf, sizeof buf);
    tap_ok(!strcmp(buf, "p1\n"), "phys_port_name is p1");
    read_file("/sys/class/net/dl0/phys_switch_id", buf, sizeof buf);
    if (!tap_ok(!strcmp(buf, "0a0b0c0d\n"), "phys_switch_id is the switch's id"))
        tap_diag("'%s'", buf);

    long removed = syscall(SYS_delete_module, "devlinktest", O_NONBLOCK);
    tap_ok(removed == 0 && get_instance(fd) == -ENODEV, "the instance goes with the module");
    return tap_done();
}
