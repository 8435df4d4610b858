/*
 * Network group "rules", run as /init: the IPv4 policy rules that a new
 * namespace starts with, as the rule dump of routing netlink lists them:
 * priority 0 to the local table, 32766 to the main table and 32767 to the
 * default table, each a "to table" action with no flags, made by the kernel
 * (origin 2). Then a rule of its own (from 10.0.0.0/8 to table 100 at
 * priority 1000) is added, found in the dump between the local and main
 * rules with its source prefix, deleted, and gone from the next dump.
 * Reported in TAP.
 */
#include "netcheck.h"

struct rule {
    uint32_t priority, table, flags, src;
    unsigned char origin, src_len;
};
struct rules {
    struct rule r[8];
    int count;
};

static void rule_attr(uint16_t type, const unsigned char *data, size_t len, void *arg)
{
    struct rule *r = arg;
    if (len == 4 && type == FRA_PRIORITY)
        memcpy(&r->priority, data, 4);
    if (len == 4 && type == FRA_TABLE)
        memcpy(&r->table, data, 4);
    if (len == 1 && type == FRA_PROTOCOL)
        r->origin = data[0];
    if (len == 4 && type == FRA_SRC)
        memcpy(&r->src, data, 4);
}

static void on_rule(const struct nlmsghdr *h, void *arg)
{
    struct rules *all = arg;
    struct fib_rule_msghdr frh;
    memcpy(&frh, (const unsigned char *)h + 16, sizeof frh);
    if (h->nlmsg_type != RTM_NEWRULE || frh.family != AF_INET || frh.action != RULE_ACT_LOOKUP || all->count == 8)
        return;
    struct rule *r = &all->r[all->count++];
    r->table = frh.table;
    r->flags = frh.flags;
    r->src_len = frh.src_len;
    net_walk_attrs((const unsigned char *)h + 16 + sizeof frh, h->nlmsg_len - 16 - sizeof frh, rule_attr, r);
}

/* Dumps the IPv4 rules into all: the number of messages or an error. */
static int dump_rules(int fd, struct rules *all)
{
    memset(all, 0, sizeof *all);
    struct fib_rule_msghdr frh;
    memset(&frh, 0, sizeof frh);
    frh.family = AF_INET;
    net_put_hdr(RTM_GETRULE, NLM_F_REQUEST, &frh, sizeof frh);
    return net_dump(fd, on_rule, all);
}

/* A request for the rule "from 10.0.0.0/8 lookup 100 priority 1000". */
static void put_custom_rule(uint16_t type, uint16_t flags)
{
    struct fib_rule_msghdr frh;
    memset(&frh, 0, sizeof frh);
    frh.family = AF_INET;
    frh.src_len = 8;
    frh.table = 100;
    frh.action = RULE_ACT_LOOKUP;
    net_put_hdr(type, NLM_F_REQUEST | flags, &frh, sizeof frh);
    uint32_t src = htonl(0x0A000000u), prio = 1000;
    net_put_attr(FRA_SRC, &src, 4);
    net_put_attr(FRA_PRIORITY, &prio, 4);
}

int main(void)
{
    tap_plan(9);
    tap_timeout(60);
    net_mount_views();
    tap_diag("group rules");

    int fd = net_nl_socket(NETLINK_ROUTE);
    struct rules all;
    int n = dump_rules(fd, &all);
    tap_ok(n == 3 && all.count == 3, "the IPv4 rule dump lists three rules (%d, %d)", n, all.count);
    static const struct rule want[3] = {{0, 255, 0, 0, 2, 0}, {32766, 254, 0, 0, 2, 0}, {32767, 253, 0, 0, 2, 0}};
    for (int i = 0; i < 3; ++i) {
        const struct rule *r = &all.r[i];
        tap_ok(r->priority == want[i].priority && r->table == want[i].table && r->flags == 0 && r->origin == 2,
               "rule %d: priority %u to table %u, no flags, from the kernel (%u, %u, %#x, %u)", i + 1,
               want[i].priority, want[i].table, r->priority, r->table, r->flags, r->origin);
    }

    put_custom_rule(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL);
    int err = net_request(fd);
    tap_ok(err == 0, "a rule from 10.0.0.0/8 to table 100 at priority 1000 is added (%d)", err);
    n = dump_rules(fd, &all);
    const struct rule *added = &all.r[1];
    tap_ok(n == 4 && all.count == 4 && added->priority == 1000 && added->table == 100,
           "the dump lists it second of four (%d, %d, priority %u, table %u)", n, all.count, added->priority,
           added->table);
    tap_ok(added->src_len == 8 && added->src == htonl(0x0A000000u) && added->origin == 0,
           "with its source prefix and no origin (/%u, %#x, %u)", added->src_len, ntohl(added->src),
           added->origin);

    put_custom_rule(RTM_DELRULE, 0);
    err = net_request(fd);
    n = dump_rules(fd, &all);
    tap_ok(err == 0 && n == 3 && all.count == 3 && all.r[1].priority == 32766,
           "deleted, it is gone from the dump (%d, %d, %d)", err, n, all.count);
    put_custom_rule(RTM_DELRULE, 0);
    err = net_request(fd);
    tap_ok(err == -ENOENT, "deleting it again finds no rule (%d)", err);
    close(fd);
    return tap_done();
}
