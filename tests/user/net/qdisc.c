/*
 * Network group "qdisc", run as /init: dummy.ko is loaded for dummy0, up
 * with 10.9.0.1/8. Over routing netlink each built-in kind is created as
 * dummy0's root 1:0, changed, read back, found in the dump and in the
 * link's IFLA_QDISC, and deleted; pfifo_fast takes a queue length of 0; mq
 * is the root of a 4-queue dummy. A second socket in the TC group hears the
 * creations and deletions. UDP broadcast through dummy0 shows in the root's
 * statistics, and fq_codel reports its 40-byte application statistics.
 * Refusals carry their texts, and an unknown kind is asked of the module
 * loader (the initramfs' logging /sbin/modprobe) as "sch_nosuch". Reported
 * in TAP.
 */
#include "netcheck.h"

#include <sys/stat.h>

#include "orvek/pkt_sched_abi.h"

enum { GROUP_TC = 4, STATS_BASIC = 1, STATS_APP = 4 };

static int dummy0;

/* A qdisc request on ifindex: header, then the kind when given. */
static void tc_put(uint16_t type, uint16_t flags, int ifindex, uint32_t handle, uint32_t parent, const char *kind)
{
    struct tcmsg t;
    memset(&t, 0, sizeof t);
    t.tcm_ifindex = ifindex;
    t.tcm_handle = handle;
    t.tcm_parent = parent;
    net_put_hdr(type, NLM_F_REQUEST | flags, &t, sizeof t);
    if (kind)
        net_put_attr(TCA_KIND, kind, (uint16_t)(strlen(kind) + 1));
}

struct qinfo {
    char kind[16];
    uint32_t handle, parent;
    uint64_t bytes;
    uint32_t packets;
    size_t app_len;
    int found;
};

static void on_stats2(uint16_t type, const unsigned char *data, size_t len, void *arg)
{
    struct qinfo *q = arg;
    if (type == STATS_BASIC && len >= 12) {
        memcpy(&q->bytes, data, 8);
        memcpy(&q->packets, data + 8, 4);
    }
    if (type == STATS_APP)
        q->app_len = len;
}

static void on_qattr(uint16_t type, const unsigned char *data, size_t len, void *arg)
{
    struct qinfo *q = arg;
    if (type == TCA_KIND)
        snprintf(q->kind, sizeof q->kind, "%.*s", (int)len, (const char *)data);
    if (type == TCA_STATS2)
        net_walk_attrs(data, len, on_stats2, q);
}

static void read_qdisc(const struct nlmsghdr *h, struct qinfo *q)
{
    struct tcmsg t;
    memcpy(&t, (const unsigned char *)h + 16, sizeof t);
    memset(q, 0, sizeof *q);
    q->handle = t.tcm_handle;
    q->parent = t.tcm_parent;
    net_walk_attrs((const unsigned char *)h + 36, h->nlmsg_len - 36, on_qattr, q);
}

/* RTM_GETQDISC of dummy0's root, answered to the requester (echo). */
static int get_root(int fd, int ifindex, struct qinfo *q)
{
    struct nlmsghdr *reply;
    tc_put(RTM_GETQDISC, NLM_F_ECHO, ifindex, 0, TC_H_ROOT, NULL);
    int err = net_get(fd, RTM_NEWQDISC, 36, &reply);
    if (!err)
        read_qdisc(reply, q);
    return err;
}

struct dump_find {
    int ifindex;
    uint32_t handle;
    char kind[16];
};

static void on_dumped(const struct nlmsghdr *h, void *arg)
{
    struct dump_find *f = arg;
    struct tcmsg t;
    memcpy(&t, (const unsigned char *)h + 16, sizeof t);
    if (t.tcm_ifindex != f->ifindex || t.tcm_handle != f->handle)
        return;
    struct qinfo q;
    read_qdisc(h, &q);
    snprintf(f->kind, sizeof f->kind, "%s", q.kind);
}

static void on_link_attr(uint16_t type, const unsigned char *data, size_t len, void *arg)
{
    if (type == IFLA_QDISC)
        snprintf(arg, 16, "%.*s", (int)len, (const char *)data);
}

/* The link's IFLA_QDISC. */
static void link_qdisc(int fd, int ifindex, char *kind)
{
    struct ifinfomsg ifi;
    struct nlmsghdr *reply;
    memset(&ifi, 0, sizeof ifi);
    ifi.ifi_index = ifindex;
    kind[0] = 0;
    net_put_hdr(RTM_GETLINK, NLM_F_REQUEST, &ifi, sizeof ifi);
    if (net_get(fd, RTM_NEWLINK, 32, &reply) == 0)
        net_walk_attrs((const unsigned char *)reply + 32, reply->nlmsg_len - 32, on_link_attr, kind);
}

/* What the listener has heard since the last call: counts of new and
   deleted qdisc messages for handle. */
static void heard(int mon, uint32_t handle, int *news, int *dels)
{
    *news = *dels = 0;
    for (;;) {
        ssize_t n = recv(mon, net_rbuf, sizeof net_rbuf, MSG_DONTWAIT);
        if (n <= 0)
            return;
        size_t at = 0;
        while (at + 36 <= (size_t)n) {
            struct nlmsghdr *h = (struct nlmsghdr *)(net_rbuf + at);
            if (h->nlmsg_len < 16 || at + h->nlmsg_len > (size_t)n)
                break;
            struct tcmsg t;
            memcpy(&t, net_rbuf + at + 16, sizeof t);
            if (t.tcm_handle == handle && h->nlmsg_type == RTM_NEWQDISC)
                (*news)++;
            if (t.tcm_handle == handle && h->nlmsg_type == RTM_DELQDISC)
                (*dels)++;
            at += (h->nlmsg_len + 3u) & ~3u;
        }
    }
}

/* A 4-queue dummy device named name, up: its index or -errno. */
static int add_multiqueue_dummy(int fd, const char *name)
{
    struct ifinfomsg ifi;
    memset(&ifi, 0, sizeof ifi);
    net_put_hdr(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL, &ifi, sizeof ifi);
    net_put_attr(IFLA_IFNAME, name, (uint16_t)(strlen(name) + 1));
    uint32_t queues = 4;
    net_put_attr(IFLA_NUM_TX_QUEUES, &queues, 4);
    unsigned char info[12];
    struct nl_attr_hdr kind = {4 + 6, IFLA_INFO_KIND};
    memset(info, 0, sizeof info);
    memcpy(info, &kind, 4);
    memcpy(info + 4, "dummy", 6);
    net_put_attr(IFLA_LINKINFO | 0x8000, info, sizeof info);
    int err = net_request(fd);
    if (err)
        return err;
    err = net_if_set_flags(name, IFF_UP);
    return err ? err : (int)if_nametoindex(name);
}

int main(void)
{
    tap_plan(12);
    tap_timeout(60);
    net_mount_views();
    mkdir("/tmp", 0755);
    tap_diag("group qdisc");

    int err = net_load_dummy();
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    struct sockaddr_in a = {AF_INET, 0, {htonl(0x0a090001)}, {0}};
    memcpy(&ifr.ifr_addr, &a, sizeof a);
    int set = err ? err : net_ifreq(SIOCSIFADDR, "dummy0", &ifr);
    int up = set ? set : net_if_set_flags("dummy0", IFF_UP);
    dummy0 = (int)if_nametoindex("dummy0");
    tap_ok(err == 0 && set == 0 && up == 0 && dummy0 > 1, "dummy0 up with 10.9.0.1/8 (%d, %d, %d)", err, set, up);

    int fd = net_nl_socket(NETLINK_ROUTE);
    int mon = net_nl_listener(GROUP_TC, 500);
    int one = 1;
    setsockopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof one);

    /* Every built-in kind as the root: create, change, get, dump, link
       attribute, delete, each heard by the listener. */
    static const char *const kinds[] = {"pfifo_fast", "pfifo", "bfifo", "pfifo_head_drop", "noqueue", "blackhole",
                                        "fq_codel"};
    int created = 0, changed = 0, got = 0, dumped = 0, linked = 0, deleted = 0, notified = 0;
    for (size_t i = 0; i < sizeof kinds / sizeof kinds[0]; i++) {
        const char *k = kinds[i];
        const uint32_t h = 0x10000;
        int news, dels;
        heard(mon, h, &news, &dels);
        tc_put(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, dummy0, h, TC_H_ROOT, k);
        if (net_request(fd) == 0)
            created++;
        else
            tap_diag("create %s failed", k);
        tc_put(RTM_NEWQDISC, NLM_F_CREATE, dummy0, h, TC_H_ROOT, k);
        if (net_request(fd) == 0)
            changed++;
        struct qinfo q;
        if (get_root(fd, dummy0, &q) == 0 && !strcmp(q.kind, k) && q.handle == h && q.parent == TC_H_ROOT)
            got++;
        struct dump_find f = {dummy0, h, ""};
        tc_put(RTM_GETQDISC, 0, 0, 0, 0, NULL);
        if (net_dump(fd, on_dumped, &f) > 0 && !strcmp(f.kind, k))
            dumped++;
        char lk[16];
        link_qdisc(fd, dummy0, lk);
        if (!strcmp(lk, k))
            linked++;
        tc_put(RTM_DELQDISC, 0, dummy0, h, TC_H_ROOT, NULL);
        if (net_request(fd) == 0)
            deleted++;
        heard(mon, h, &news, &dels);
        if (news >= 2 && dels == 1)
            notified++;
        else
            tap_diag("%s: heard %d new, %d deleted", k, news, dels);
    }
    const int nk = (int)(sizeof kinds / sizeof kinds[0]);
    tap_ok(created == nk && changed == nk, "each built-in kind is created and changed as the root (%d, %d of %d)",
           created, changed, nk);
    tap_ok(got == nk && dumped == nk, "each is read back and found in the dump (%d, %d)", got, dumped);
    tap_ok(linked == nk, "the link's IFLA_QDISC follows the root's kind (%d)", linked);
    tap_ok(deleted == nk && notified == nk, "each is deleted, and a second socket heard every change (%d, %d)",
           deleted, notified);

    /* A queue length of 0 under pfifo_fast leaves its rings without slots;
       the length then grows back. */
    tc_put(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, dummy0, 0x10000, TC_H_ROOT, "pfifo_fast");
    int pf = net_request(fd);
    memset(&ifr, 0, sizeof ifr);
    int to_zero = net_ifreq(SIOCSIFTXQLEN, "dummy0", &ifr);
    memset(&ifr, 0, sizeof ifr);
    int read_back = net_ifreq(SIOCGIFTXQLEN, "dummy0", &ifr);
    int zero_len = ifr.ifr_qlen;
    memset(&ifr, 0, sizeof ifr);
    ifr.ifr_qlen = 1000;
    int back = net_ifreq(SIOCSIFTXQLEN, "dummy0", &ifr);
    tc_put(RTM_DELQDISC, 0, dummy0, 0x10000, TC_H_ROOT, NULL);
    int pfdel = net_request(fd);
    tap_ok(!pf && !to_zero && !read_back && zero_len == 0 && !back && !pfdel,
           "pfifo_fast takes a queue length of 0 and then 1000 again (%d, %d, %d, %d, %d)", pf, to_zero, zero_len,
           back, pfdel);

    int mq = add_multiqueue_dummy(fd, "dmq0");
    struct qinfo q;
    int mqerr = mq > 0 ? 0 : mq;
    if (!mqerr) {
        tc_put(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, mq, 0x10000, TC_H_ROOT, "mq");
        mqerr = net_request(fd);
    }
    if (!mqerr)
        mqerr = get_root(fd, mq, &q);
    tap_ok(!mqerr && !strcmp(q.kind, "mq") && q.handle == 0x10000, "mq is the root of a 4-queue dummy (%d)", mqerr);

    /* UDP through dummy0 under fq_codel: the root counts what it sent. */
    tc_put(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, dummy0, 0x10000, TC_H_ROOT, "fq_codel");
    int fq = net_request(fd);
    /* To the subnet's broadcast address, which needs no neighbour
       resolution: only the datagrams pass the root. */
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    struct sockaddr_in to = {AF_INET, htons(9), {htonl(0x0affffff)}, {0}};
    char payload[100];
    memset(payload, 'q', sizeof payload);
    int sent = 0;
    for (int i = 0; i < 3; i++)
        if (sendto(s, payload, sizeof payload, 0, (struct sockaddr *)&to, sizeof to) == (ssize_t)sizeof payload)
            sent++;
    close(s);
    memset(&q, 0, sizeof q);
    int gerr = get_root(fd, dummy0, &q);
    tap_ok(!fq && sent == 3 && !gerr && q.packets == 3 && q.bytes == 3 * (14 + 20 + 8 + 100),
           "three UDP datagrams show as 3 packets, %u bytes in the root's statistics (%u, %llu)",
           3u * (14 + 20 + 8 + 100), q.packets, (unsigned long long)q.bytes);
    tap_ok(q.app_len == 40, "fq_codel's application statistics are 40 bytes (%zu)", q.app_len);

    /* Refusals and their texts. */
    char text[128];
    tc_put(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, dummy0, 0x10005, TC_H_ROOT, "pfifo");
    int minor = net_request_ext(fd, NULL, 0, text, sizeof text);
    tap_ok(minor == -EINVAL && !strcmp(text, "Invalid minor handle"), "a minor in the handle: \"%s\" (%d)", text,
           minor);
    tc_put(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, dummy0, 0x20000, TC_H_ROOT, "nosuch");
    int unknown = net_request_ext(fd, NULL, 0, text, sizeof text);
    tap_ok(unknown == -ENOENT && !strcmp(text, "Specified qdisc kind is unknown"),
           "an unknown kind: \"%s\" (%d)", text, unknown);
    char log[4096] = "";
    int lf = open("/tmp/modprobe.log", O_RDONLY);
    if (lf >= 0) {
        ssize_t n = read(lf, log, sizeof log - 1);
        log[n > 0 ? n : 0] = 0;
        close(lf);
    }
    tap_ok(strstr(log, "sch_nosuch") != NULL, "the module loader was asked for sch_nosuch");
    close(mon);
    close(fd);
    return tap_done();
}
