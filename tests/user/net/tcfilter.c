/*
 * Network group "tcfilter", run as /init: the test modules cls_test.ko (the
 * classifier kind "test") and act_test.ko (the action kind "test") are
 * inserted with finit_module, dummy.ko gives dummy0, up with 10.9.0.1/8,
 * under an fq_codel root 1:0. Two filters match the low byte of the UDP
 * destination port (5001 and 5002), each with a test action; broadcast
 * datagrams to both ports show in each filter's action statistics in the
 * filter dump. Filters and chains are created, read back, dumped and
 * deleted, a chain with a template among them, each change heard by a
 * second socket in the TC group. An unknown kind is asked of the module
 * loader (the initramfs' logging /sbin/modprobe) as "cls_nosuch". Reported
 * in TAP.
 */
#include "netcheck.h"

#include <sys/stat.h>

#include "orvek/pkt_sched_abi.h"
#include "orvek/tc_act_abi.h"

enum {
    GROUP_TC = 4,
    ETH_IP = 0x0800,
    /* The test kind's options. */
    OPT_MARK = 1,
    OPT_CLASSID = 2,
    OPT_ACT = 4,
    OPT_BYTE = 6,
    /* The test action's options. */
    ACT_OPT_INDEX = 1,
    STATS_BASIC = 1,
    /* The low byte of the UDP destination port behind 14 bytes of Ethernet
       and 20 of IPv4 header. */
    DPORT_LOW = 14 + 20 + 3,
};

static int dummy0;

static size_t put(unsigned char *buf, size_t at, uint16_t type, const void *data, uint16_t len)
{
    struct nl_attr_hdr a = {(uint16_t)(4 + len), type};
    memcpy(buf + at, &a, 4);
    memset(buf + at + 4, 0, (len + 3u) & ~3u);
    memcpy(buf + at + 4, data, len);
    return at + ((4u + len + 3u) & ~3u);
}

/* A filter or chain request on dummy0 under 1:0. */
static void tf_put(uint16_t type, uint16_t flags, uint32_t handle, uint32_t prio, const char *kind)
{
    struct tcmsg t;
    memset(&t, 0, sizeof t);
    t.tcm_ifindex = dummy0;
    t.tcm_handle = handle;
    t.tcm_parent = 0x10000;
    t.tcm_info = (prio << 16) | htons(ETH_IP);
    net_put_hdr(type, NLM_F_REQUEST | flags, &t, sizeof t);
    if (kind)
        net_put_attr(TCA_KIND, kind, (uint16_t)(strlen(kind) + 1));
}

static void put_chain(uint32_t chain) { net_put_attr(TCA_CHAIN, &chain, 4); }

/* Options matching the port's low byte, class 1:minor, test action index. */
static void put_port_filter_options(uint16_t port, uint32_t minor, uint32_t action)
{
    unsigned char aopt[16], act[64], list[80], opt[128];
    size_t l = put(aopt, 0, ACT_OPT_INDEX, &action, 4);
    size_t al = put(act, 0, TCA_ACT_KIND, "test", 5);
    al = put(act, al, TCA_ACT_OPTIONS, aopt, (uint16_t)l);
    size_t ll = put(list, 0, 1, act, (uint16_t)al);
    uint32_t byte = (DPORT_LOW << 8) | (port & 0xff), classid = 0x10000 | minor;
    size_t ol = put(opt, 0, OPT_BYTE, &byte, 4);
    ol = put(opt, ol, OPT_CLASSID, &classid, 4);
    ol = put(opt, ol, OPT_ACT, list, (uint16_t)ll);
    net_put_attr(TCA_OPTIONS, opt, (uint16_t)ol);
}

/* What a filter or chain message says. */
struct finfo {
    uint16_t type;
    uint32_t handle, prio, chain;
    char kind[16];
    uint32_t mark;
    uint32_t packets;  /* of its first action */
    int actions;
};

static void on_stats(uint16_t type, const unsigned char *data, size_t len, void *arg)
{
    struct finfo *f = arg;
    if (type == STATS_BASIC && len >= 12)
        memcpy(&f->packets, data + 8, 4);
}

static void on_act(uint16_t type, const unsigned char *data, size_t len, void *arg)
{
    if (type == TCA_ACT_STATS)
        net_walk_attrs(data, len, on_stats, arg);
}

static void on_entry(uint16_t type, const unsigned char *data, size_t len, void *arg)
{
    struct finfo *f = arg;
    (void)type;
    if (f->actions++ == 0)
        net_walk_attrs(data, len, on_act, arg);
}

static void on_opt(uint16_t type, const unsigned char *data, size_t len, void *arg)
{
    struct finfo *f = arg;
    if (type == OPT_MARK && len >= 4)
        memcpy(&f->mark, data, 4);
    if (type == OPT_ACT)
        net_walk_attrs(data, len, on_entry, arg);
}

static void on_root(uint16_t type, const unsigned char *data, size_t len, void *arg)
{
    struct finfo *f = arg;
    if (type == TCA_KIND)
        snprintf(f->kind, sizeof f->kind, "%.*s", (int)len, (const char *)data);
    if (type == TCA_CHAIN && len >= 4)
        memcpy(&f->chain, data, 4);
    if (type == TCA_OPTIONS)
        net_walk_attrs(data, len, on_opt, arg);
}

static void read_msg(const struct nlmsghdr *h, struct finfo *f)
{
    struct tcmsg t;
    memset(f, 0, sizeof *f);
    f->type = h->nlmsg_type;
    memcpy(&t, (const unsigned char *)h + 16, sizeof t);
    f->handle = t.tcm_handle;
    f->prio = t.tcm_info >> 16;
    net_walk_attrs((const unsigned char *)h + 16 + sizeof t, h->nlmsg_len - 16 - sizeof t, on_root, f);
}

struct flist {
    int count;
    struct finfo f[8];
};

static void on_dumped(const struct nlmsghdr *h, void *arg)
{
    struct flist *l = arg;
    if (l->count < 8)
        read_msg(h, &l->f[l->count++]);
}

/* The next message the listener hears: its type (0 when none came). */
static int heard(int mon, struct finfo *f)
{
    static unsigned char buf[8192] __attribute__((aligned(4)));
    memset(f, 0, sizeof *f);
    ssize_t n = recv(mon, buf, sizeof buf, 0);
    if (n < 16)
        return 0;
    read_msg((struct nlmsghdr *)buf, f);
    return f->type;
}

/* The next filter message heard, past the announcements of chains the
   filter requests create or drop: its type (0 when none came). */
static int heard_filter(int mon, struct finfo *f)
{
    int type;
    do
        type = heard(mon, f);
    while (type == RTM_NEWCHAIN || type == RTM_DELCHAIN);
    return type;
}

static int insert(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    long ret = fd < 0 ? -1 : syscall(SYS_finit_module, fd, "", 0);
    int err = ret == 0 ? 0 : -errno;
    if (fd >= 0)
        close(fd);
    return err;
}

static int send_udp(uint16_t port, int count)
{
    int one = 1, sent = 0;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    struct sockaddr_in to = {AF_INET, htons(port), {htonl(0x0affffff)}, {0}};
    char payload[64];
    memset(payload, 'f', sizeof payload);
    for (int i = 0; i < count; i++)
        if (sendto(s, payload, sizeof payload, 0, (struct sockaddr *)&to, sizeof to) == (ssize_t)sizeof payload)
            sent++;
    close(s);
    return sent;
}

static int dump(int fd, uint16_t type, struct flist *l)
{
    memset(l, 0, sizeof *l);
    tf_put(type, 0, 0, 0, NULL);
    return net_dump(fd, on_dumped, l);
}

/* A filter dump: every instance comes as a message of its own (handle 0)
   before its filters; the number of filters, or the dump's error. */
static int dump_filters(int fd, struct flist *l)
{
    int n = dump(fd, RTM_GETTFILTER, l);
    if (n < 0)
        return n;
    int filters = 0;
    for (int i = 0; i < l->count; i++)
        if (l->f[i].handle)
            l->f[filters++] = l->f[i];
    l->count = filters;
    return filters;
}

int main(void)
{
    tap_plan(11);
    tap_timeout(60);
    net_mount_views();
    mkdir("/tmp", 0755);
    tap_diag("group tcfilter");

    int act = insert("/lib/modules/act_test.ko");
    int cls = insert("/lib/modules/cls_test.ko");
    tap_ok(act == 0 && cls == 0, "act_test.ko and cls_test.ko inserted (%d, %d)", act, cls);

    int err = net_load_dummy();
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    struct sockaddr_in a = {AF_INET, 0, {htonl(0x0a090001)}, {0}};
    memcpy(&ifr.ifr_addr, &a, sizeof a);
    int set = err ? err : net_ifreq(SIOCSIFADDR, "dummy0", &ifr);
    int up = set ? set : net_if_set_flags("dummy0", IFF_UP);
    dummy0 = (int)if_nametoindex("dummy0");

    int fd = net_nl_socket(NETLINK_ROUTE);
    int mon = net_nl_listener(GROUP_TC, 500);
    int one = 1;
    setsockopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof one);
    struct tcmsg q;
    memset(&q, 0, sizeof q);
    q.tcm_ifindex = dummy0;
    q.tcm_handle = 0x10000;
    q.tcm_parent = TC_H_ROOT;
    net_put_hdr(RTM_NEWQDISC, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_REPLACE, &q, sizeof q);
    net_put_attr(TCA_KIND, "fq_codel", 9);
    int fq = net_request(fd);
    struct finfo h;
    while (heard(mon, &h))
        ;
    tap_ok(err == 0 && set == 0 && up == 0 && fq == 0, "dummy0 up under an fq_codel root (%d, %d, %d, %d)", err, set,
           up, fq);

    /* A filter per port, each heard. */
    tf_put(RTM_NEWTFILTER, NLM_F_CREATE | NLM_F_EXCL, 1, 1, "test");
    put_port_filter_options(5001, 1, 11);
    int f1 = net_request(fd);
    int t1 = heard(mon, &h);
    int chain0 = t1 == RTM_NEWCHAIN && h.chain == 0;
    t1 = heard_filter(mon, &h);
    uint32_t h1 = h.handle;
    tf_put(RTM_NEWTFILTER, NLM_F_CREATE | NLM_F_EXCL, 1, 2, "test");
    put_port_filter_options(5002, 2, 12);
    int f2 = net_request(fd);
    int t2 = heard(mon, &h);
    tap_ok(f1 == 0 && f2 == 0 && chain0 && t1 == RTM_NEWTFILTER && t2 == RTM_NEWTFILTER && h1 == 1 && h.prio == 2,
           "two filters created and heard after chain 0 (%d, %d, types %d, %d)", f1, f2, t1, t2);

    /* Datagrams: three to 5001, two to 5002. */
    int sent = send_udp(5001, 3) + send_udp(5002, 2);
    struct flist l;
    int dumped = dump_filters(fd, &l);
    uint32_t p1 = ~0u, p2 = ~0u;
    for (int i = 0; i < l.count; i++) {
        if (l.f[i].prio == 1)
            p1 = l.f[i].packets;
        if (l.f[i].prio == 2)
            p2 = l.f[i].packets;
    }
    tap_ok(sent == 5 && dumped == 2 && p1 == 3 && p2 == 2,
           "each filter's action counts its port's datagrams (%d sent, %d dumped, %u, %u)", sent, dumped, p1, p2);

    /* Read back one filter. */
    struct nlmsghdr *reply;
    tf_put(RTM_GETTFILTER, 0, 1, 1, "test");
    int got = net_get(fd, RTM_NEWTFILTER, 36, &reply);
    struct finfo g;
    memset(&g, 0, sizeof g);
    if (!got)
        read_msg(reply, &g);
    tap_ok(got == 0 && g.handle == 1 && g.prio == 1 && !strcmp(g.kind, "test") && g.actions == 1,
           "filter 1 at priority 1 read back (%d, kind %s)", got, g.kind);

    /* A chain with a template, heard, read back and dumped. */
    tf_put(RTM_NEWCHAIN, NLM_F_CREATE | NLM_F_EXCL, 0, 0, "test");
    put_chain(5);
    unsigned char topt[8];
    uint32_t tmark = 7;
    size_t tl = put(topt, 0, OPT_MARK, &tmark, 4);
    net_put_attr(TCA_OPTIONS, topt, (uint16_t)tl);
    int ch = net_request(fd);
    int tc = heard(mon, &h);
    tap_ok(ch == 0 && tc == RTM_NEWCHAIN && h.chain == 5 && !strcmp(h.kind, "test") && h.mark == 7,
           "chain 5 with its template created and heard (%d, type %d, chain %u)", ch, tc, h.chain);
    tf_put(RTM_GETCHAIN, 0, 0, 0, NULL);
    put_chain(5);
    got = net_get(fd, RTM_GETCHAIN, 36, &reply); /* answered in the request's type */
    memset(&g, 0, sizeof g);
    if (!got)
        read_msg(reply, &g);
    int cd = dump(fd, RTM_GETCHAIN, &l);
    int has0 = 0, has5 = 0;
    for (int i = 0; i < l.count; i++) {
        has0 |= l.f[i].chain == 0;
        has5 |= l.f[i].chain == 5 && l.f[i].mark == 7;
    }
    tap_ok(got == 0 && g.chain == 5 && g.mark == 7 && cd == 2 && has0 && has5,
           "chain 5 read back with its template, the dump lists chains 0 and 5 (%d, %d)", got, cd);

    /* A filter in the templated chain, then the chain deleted with it. */
    tf_put(RTM_NEWTFILTER, NLM_F_CREATE, 0, 1, "test");
    put_chain(5);
    int inchain = net_request(fd);
    heard_filter(mon, &h);
    tf_put(RTM_DELCHAIN, 0, 0, 0, NULL);
    put_chain(5);
    int cdel = net_request(fd);
    /* The flush announces the chain's filter first. */
    int tflt = heard(mon, &h);
    int tdel = heard(mon, &h);
    tf_put(RTM_GETCHAIN, 0, 0, 0, NULL);
    put_chain(5);
    int gone = net_get(fd, RTM_GETCHAIN, 36, &reply);
    tap_ok(inchain == 0 && cdel == 0 && tflt == RTM_DELTFILTER && tdel == RTM_DELCHAIN && h.chain == 5 &&
               gone == -EINVAL,
           "chain 5 deleted with its filter, heard, then not found (%d, %d, types %d, %d, %d)", inchain, cdel, tflt,
           tdel, gone);

    /* Delete the second filter: heard; the dump keeps the first. */
    tf_put(RTM_DELTFILTER, 0, 1, 2, "test");
    int fdel = net_request(fd);
    int tfd = heard_filter(mon, &h);
    dumped = dump_filters(fd, &l);
    tap_ok(fdel == 0 && tfd == RTM_DELTFILTER && h.prio == 2 && dumped == 1 && l.f[0].prio == 1,
           "filter 2 deleted and heard, the dump keeps filter 1 (%d, type %d, %d)", fdel, tfd, dumped);

    /* An unknown kind. */
    char text[128];
    tf_put(RTM_NEWTFILTER, NLM_F_CREATE, 0, 3, "nosuch");
    int unknown = net_request_ext(fd, NULL, 0, text, sizeof text);
    tap_ok(unknown == -ENOENT && !strcmp(text, "TC classifier not found"), "an unknown kind: \"%s\" (%d)", text,
           unknown);
    char log[4096] = "";
    int lf = open("/tmp/modprobe.log", O_RDONLY);
    if (lf >= 0) {
        ssize_t n = read(lf, log, sizeof log - 1);
        log[n > 0 ? n : 0] = 0;
        close(lf);
    }
    tap_ok(strstr(log, "cls_nosuch") != NULL, "the module loader was asked for cls_nosuch");
    close(mon);
    close(fd);
    return tap_done();
}
