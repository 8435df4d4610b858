/*
 * Network group "ipv4conf", run as /init: the per-device IPv4
 * configuration of /proc/sys/net/ipv4/conf and its netlink view.
 * - conf/all, conf/default and conf/lo hold the 33 values, with the
 *   defaults that differ between "all" and "default";
 * - a write to conf/default reaches only devices that never had the value
 *   set (lo once it is up has all its values set; dummy0, loaded from
 *   dummy.ko later, starts from "default"); rp_filter, of the values that
 *   notify, with one netconf notification for index -2, a device's own
 *   write with its index;
 * - forwarding of "default" changes no device; ip_forward sets forwarding
 *   everywhere and clears accept_redirects of "all", notifying -1, -2 and
 *   each device once, and nothing when written with the same value;
 * - RTM_GETNETCONF: one device's record with every attribute in order,
 *   "all" and "default", an unknown device refused, and the dump;
 * - /proc/net/netfilter/nf_log shows its 11 families with no logger;
 * - a namespace made by unshare(CLONE_NEWNET) has a conf tree of its own
 *   that starts from the initial namespace's current values.
 * Reported in TAP.
 */
#include "netcheck.h"

#include <dirent.h>
#include <sched.h>

enum {
    GROUP_IPV4_NETCONF = 24,
    CONF_ALL = -1,
    CONF_DEFAULT = -2,
};

static const char *conf = "/proc/sys/net/ipv4/conf";

static int reads(const char *path, const char *want)
{
    const char *got = net_slurp(path);
    if (!strcmp(got, want))
        return 1;
    tap_diag("%s: \"%s\", not \"%s\"", path, got, want);
    return 0;
}

/* Whether conf/<dir>/<name> reads value (a number). */
static int conf_is(const char *dir, const char *name, int value)
{
    char path[128], want[16];
    snprintf(path, sizeof path, "%s/%s/%s", conf, dir, name);
    snprintf(want, sizeof want, "%d\n", value);
    return reads(path, want);
}

static int conf_write(const char *dir, const char *name, int value)
{
    char path[128], text[16];
    snprintf(path, sizeof path, "%s/%s/%s", conf, dir, name);
    snprintf(text, sizeof text, "%d\n", value);
    return net_write_file(path, text);
}

/* The number of entries of a directory that are not "." or "..", -1 when
   it cannot be opened. */
static int entries(const char *path)
{
    DIR *d = opendir(path);
    if (!d)
        return -1;
    int count = 0;
    struct dirent *e;
    while ((e = readdir(d)))
        count += strcmp(e->d_name, ".") && strcmp(e->d_name, "..");
    closedir(d);
    return count;
}

/* One netconf message: its type, interface index, and the attribute
   types in the order they came (with the forwarding and rp_filter
   values). */
struct netconf {
    uint16_t type;
    int index, forwarding, rp_filter;
    int attrs[10], count;
};

static void conf_attr(uint16_t type, const unsigned char *data, size_t len, void *arg)
{
    struct netconf *c = arg;
    int v = 0;
    if (len == 4)
        memcpy(&v, data, 4);
    if (c->count < 10)
        c->attrs[c->count++] = type;
    if (type == 1)
        c->index = v;
    else if (type == 2)
        c->forwarding = v;
    else if (type == 3)
        c->rp_filter = v;
}

static struct netconf parse_conf(const struct nlmsghdr *h)
{
    struct netconf c;
    memset(&c, 0, sizeof c);
    c.index = 0x7fffffff;
    c.type = h->nlmsg_type;
    if (h->nlmsg_len >= 20)
        net_walk_attrs((const unsigned char *)h + 20, h->nlmsg_len - 20, conf_attr, &c);
    return c;
}

/* The next notification of the listener (type 0 when none came in time). */
static struct netconf next_conf(int fd)
{
    static unsigned char buf[2048] __attribute__((aligned(4)));
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    struct netconf none;
    memset(&none, 0, sizeof none);
    if (n < 16 || ((struct nlmsghdr *)buf)->nlmsg_len > (size_t)n)
        return none;
    return parse_conf((struct nlmsghdr *)buf);
}

/* Whether the next notification is a new-configuration message for index
   carrying exactly the index and attribute attr. */
static int notified(int fd, int index, int attr)
{
    struct netconf c = next_conf(fd);
    int ok = c.type == RTM_NEWNETCONF && c.index == index && c.count == 2 && c.attrs[0] == 1 && c.attrs[1] == attr;
    if (!ok)
        tap_diag("notification: type %u, index %d, %d attributes (first %d, %d); expected index %d, attribute %d",
                 c.type, c.index, c.count, c.attrs[0], c.attrs[1], index, attr);
    return ok;
}

/* RTM_GETNETCONF for one index: the reply in *c, or the error. */
static int get_conf(int fd, int index, struct netconf *c)
{
    unsigned char body[4] = {AF_INET, 0, 0, 0};
    net_put_hdr(RTM_GETNETCONF, NLM_F_REQUEST, body, sizeof body);
    net_put_attr(1, &index, 4);
    int err = net_send(fd);
    while (!err) {
        ssize_t n = recv(fd, net_rbuf, sizeof net_rbuf, 0);
        if (n < 20)
            return -EPIPE;
        const struct nlmsghdr *h = (const struct nlmsghdr *)net_rbuf;
        if (h->nlmsg_seq != net_seq)
            continue;
        if (h->nlmsg_type == NLMSG_ERROR) {
            memcpy(&err, net_rbuf + 16, 4);
            return err ? err : -EPROTO;
        }
        *c = parse_conf(h);
        return 0;
    }
    return err;
}

struct conf_list {
    struct netconf c[16];
    int count;
};

static void on_conf(const struct nlmsghdr *h, void *arg)
{
    struct conf_list *l = arg;
    if (l->count < 16)
        l->c[l->count++] = parse_conf(h);
}

static int dump_conf(int fd, struct conf_list *l)
{
    unsigned char body[4] = {AF_INET, 0, 0, 0};
    memset(l, 0, sizeof *l);
    net_put_hdr(RTM_GETNETCONF, NLM_F_REQUEST, body, sizeof body);
    return net_dump(fd, on_conf, l);
}

static int has_index(const struct conf_list *l, int index)
{
    for (int i = 0; i < l->count; ++i)
        if (l->c[i].index == index)
            return 1;
    return 0;
}

int main(void)
{
    tap_plan(24);
    tap_timeout(60);
    net_mount_views();
    tap_diag("group ipv4conf");

    char path[128];
    int counts[3];
    const char *dirs[3] = {"all", "default", "lo"};
    for (int i = 0; i < 3; ++i) {
        snprintf(path, sizeof path, "%s/%s", conf, dirs[i]);
        counts[i] = entries(path);
    }
    tap_ok(counts[0] == 33 && counts[1] == 33 && counts[2] == 33, "conf/all, conf/default and conf/lo hold 33 values "
           "(%d, %d, %d)", counts[0], counts[1], counts[2]);
    tap_ok(conf_is("all", "accept_source_route", 0) && conf_is("default", "accept_source_route", 1) &&
               conf_is("all", "accept_redirects", 1) && conf_is("default", "igmpv2_unsolicited_report_interval", 10000) &&
               conf_is("lo", "accept_source_route", 1) && conf_is("lo", "arp_evict_nocarrier", 1),
           "the compiled values: accept_source_route 0 in all, 1 in default and lo");

    int notes = net_nl_listener(GROUP_IPV4_NETCONF, 500);
    tap_ok(notes >= 0, "a listener of the IPv4 netconf group");

    /* Defaults reach the devices that never had the value set. */
    int err = conf_write("default", "rp_filter", 2);
    tap_ok(err == 0 && conf_is("default", "rp_filter", 2) && conf_is("lo", "rp_filter", 2) &&
               conf_is("all", "rp_filter", 0) && notified(notes, CONF_DEFAULT, 3),
           "default rp_filter 2 reaches lo, which never had it set, with one notification for -2 (%d)", err);
    int up = net_lo_ready();
    int dummy = net_load_dummy();
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    int index = net_ifreq(SIOCGIFINDEX, "dummy0", &ifr) == 0 ? ifr.ifr_ifindex : 0;
    struct netconf reg = next_conf(notes);
    tap_ok(up == 0 && dummy == 0 && index > 1 && reg.type == RTM_NEWNETCONF && reg.index == index && reg.count == 7 &&
               reg.rp_filter == 2 && conf_is("dummy0", "rp_filter", 2) && conf_is("dummy0", "accept_source_route", 1),
           "lo up; dummy0 from dummy.ko (index %d) is announced with all its values, which start from default "
           "(%d, %d)", index, up, dummy);
    err = conf_write("default", "log_martians", 1);
    struct netconf quiet = next_conf(notes);
    tap_ok(err == 0 && quiet.type == 0 && conf_is("dummy0", "log_martians", 1) && conf_is("lo", "log_martians", 0),
           "default log_martians 1 reaches dummy0, not lo, whose address set all its values; no notification (%d)",
           err);
    err = conf_write("dummy0", "log_martians", 2);
    int back = conf_write("default", "log_martians", 0);
    tap_ok(err == 0 && back == 0 && conf_is("dummy0", "log_martians", 2) && conf_is("default", "log_martians", 0),
           "once written on dummy0 the value no longer follows default (%d, %d)", err, back);
    err = conf_write("dummy0", "rp_filter", 1);
    int n_dev = notified(notes, index, 3);
    int proxy = conf_write("lo", "proxy_arp", 1);
    int n_proxy = notified(notes, 1, 5);
    int unproxy = conf_write("lo", "proxy_arp", 0);
    int n_unproxy = notified(notes, 1, 5);
    tap_ok(err == 0 && n_dev && proxy == 0 && n_proxy && unproxy == 0 && n_unproxy,
           "a device's rp_filter and proxy_arp notify with its index (%d, %d, %d)", err, proxy, unproxy);

    /* Forwarding. */
    err = conf_write("default", "forwarding", 1);
    int n_fwd = notified(notes, CONF_DEFAULT, 2);
    quiet = next_conf(notes);
    tap_ok(err == 0 && n_fwd && quiet.type == 0 && conf_is("lo", "forwarding", 0) && conf_is("dummy0", "forwarding", 0),
           "forwarding 1 in default notifies -2 only and changes no device (%d)", err);
    err = net_write_file("/proc/sys/net/ipv4/ip_forward", "1\n");
    int n_all = notified(notes, CONF_ALL, 2), n_def = notified(notes, CONF_DEFAULT, 2);
    int n_lo = notified(notes, 1, 2), n_dummy = notified(notes, index, 2);
    quiet = next_conf(notes);
    tap_ok(err == 0 && n_all && n_def && n_lo && n_dummy && quiet.type == 0,
           "ip_forward 1 notifies forwarding for -1, -2, lo and dummy0, once each (%d)", err);
    tap_ok(conf_is("all", "forwarding", 1) && conf_is("default", "forwarding", 1) && conf_is("lo", "forwarding", 1) &&
               conf_is("dummy0", "forwarding", 1) && conf_is("all", "accept_redirects", 0) &&
               conf_is("default", "accept_redirects", 1),
           "and sets forwarding in all, default and every device, accept_redirects of all to 0");
    err = net_write_file("/proc/sys/net/ipv4/ip_forward", "1\n");
    quiet = next_conf(notes);
    tap_ok(err == 0 && quiet.type == 0, "writing 1 again notifies nothing (%d)", err);

    /* The netconf messages. */
    int fd = net_nl_socket(NETLINK_ROUTE);
    struct netconf c;
    memset(&c, 0, sizeof c);
    err = get_conf(fd, 1, &c);
    static const int order[] = {1, 2, 3, 4, 8, 5, 6};
    int in_order = c.count == 7;
    for (int i = 0; in_order && i < 7; ++i)
        in_order = c.attrs[i] == order[i];
    tap_ok(err == 0 && c.type == RTM_NEWNETCONF && c.index == 1 && in_order && c.forwarding == 1 && c.rp_filter == 2,
           "RTM_GETNETCONF for lo: a new-configuration record with attributes 1, 2, 3, 4, 8, 5, 6 (%d, %d attributes)",
           err, c.count);
    struct netconf call, cdef;
    memset(&call, 0, sizeof call);
    memset(&cdef, 0, sizeof cdef);
    int e_all = get_conf(fd, CONF_ALL, &call), e_def = get_conf(fd, CONF_DEFAULT, &cdef);
    tap_ok(e_all == 0 && call.index == CONF_ALL && call.count == 7 && call.rp_filter == 0 && e_def == 0 &&
               cdef.index == CONF_DEFAULT && cdef.rp_filter == 2,
           "for -1 and -2: the all and default blocks (%d, %d)", e_all, e_def);
    err = get_conf(fd, 9999, &c);
    tap_ok(err == -EINVAL, "for an unknown device index: EINVAL (%d)", err);
    struct conf_list l;
    int n = dump_conf(fd, &l);
    tap_ok(n >= 4 && has_index(&l, 1) && has_index(&l, index) && l.c[n - 2].index == CONF_ALL &&
               l.c[n - 1].index == CONF_DEFAULT,
           "the dump has lo and dummy0, then all and default last (%d)", n);

    err = net_write_file("/proc/sys/net/ipv4/ip_forward", "0\n");
    tap_ok(err == 0 && conf_is("dummy0", "forwarding", 0) && conf_is("all", "accept_redirects", 1),
           "ip_forward 0 switches forwarding off and accept_redirects of all on again (%d)", err);

    /* No logger bound or registered. */
    char want[256];
    size_t at = 0;
    for (int family = 0; family <= 10; ++family)
        at += (size_t)snprintf(want + at, sizeof want - at, "%2d NONE ()\n", family);
    tap_ok(reads("/proc/net/netfilter/nf_log", want), "/proc/net/netfilter/nf_log shows its 11 families as NONE");
    tap_ok(reads("/proc/sys/net/netfilter/nf_log/2", "NONE\n"), "the IPv4 logger sysctl reads NONE");

    /* A namespace of its own. */
    err = conf_write("default", "arp_ignore", 1);
    int home = open("/proc/self/ns/net", O_RDONLY);
    int unshared = err == 0 && home >= 0 && unshare(CLONE_NEWNET) == 0;
    snprintf(path, sizeof path, "%s/dummy0", conf);
    int no_dummy = open(path, O_RDONLY | O_DIRECTORY) < 0 && errno == ENOENT;
    snprintf(path, sizeof path, "%s/lo", conf);
    tap_ok(unshared && entries(path) == 33 && no_dummy, "unshare(CLONE_NEWNET): a conf tree with lo and no dummy0");
    tap_ok(conf_is("default", "arp_ignore", 1) && conf_is("lo", "arp_ignore", 1) &&
               conf_is("default", "rp_filter", 2) && conf_is("lo", "rp_filter", 2) &&
               conf_is("lo", "forwarding", 0) && conf_is("lo", "log_martians", 0),
           "it starts from the initial namespace's current default values");
    int fd2 = net_nl_socket(NETLINK_ROUTE);
    n = dump_conf(fd2, &l);
    tap_ok(n == 3 && l.c[0].index == 1 && l.c[1].index == CONF_ALL && l.c[2].index == CONF_DEFAULT,
           "its netconf dump lists lo, all and default (%d)", n);
    close(fd2);
    err = conf_write("default", "arp_announce", 2);
    int own = err == 0 && conf_is("lo", "arp_announce", 2) && reads("/proc/net/netfilter/nf_log", want);
    back = home >= 0 && setns(home, CLONE_NEWNET) == 0;
    tap_ok(own && back && conf_is("default", "arp_announce", 0) && conf_is("dummy0", "arp_announce", 0) &&
               conf_is("default", "arp_ignore", 1),
           "its default arp_announce 2 reaches its lo; the initial namespace keeps 0 (%d)", err);
    tap_ok(conf_write("default", "arp_ignore", 0) == 0 && conf_write("default", "rp_filter", 0) == 0,
           "the initial namespace's defaults restored");
    close(fd);
    close(notes);
    return tap_done();
}
