/*
 * Network group "rules", run as /init: the IPv4 policy rules that a new
 * namespace starts with, as the rule dump of routing netlink lists them:
 * priority 0 to the local table, 32766 to the main table and 32767 to the
 * default table, each a "to table" action with no flags, made by the kernel
 * (origin 2). Reported in TAP.
 */
#include "netcheck.h"

struct rule {
    uint32_t priority, table, flags;
    unsigned char origin;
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
}

static void on_rule(const struct nlmsghdr *h, void *arg)
{
    struct rules *all = arg;
    struct fib_rule_hdr frh;
    memcpy(&frh, (const unsigned char *)h + 16, sizeof frh);
    if (h->nlmsg_type != RTM_NEWRULE || frh.family != AF_INET || frh.action != FR_ACT_TO_TBL || all->count == 8)
        return;
    struct rule *r = &all->r[all->count++];
    r->table = frh.table;
    r->flags = frh.flags;
    net_walk_attrs((const unsigned char *)h + 16 + sizeof frh, h->nlmsg_len - 16 - sizeof frh, rule_attr, r);
}

int main(void)
{
    tap_plan(4);
    tap_timeout(60);
    net_mount_views();
    tap_diag("group rules");

    int fd = net_nl_socket(NETLINK_ROUTE);
    struct rules all;
    memset(&all, 0, sizeof all);
    struct fib_rule_hdr frh;
    memset(&frh, 0, sizeof frh);
    frh.family = AF_INET;
    net_put_hdr(RTM_GETRULE, NLM_F_REQUEST, &frh, sizeof frh);
    int n = net_dump(fd, on_rule, &all);
    tap_ok(n == 3 && all.count == 3, "the IPv4 rule dump lists three rules (%d, %d)", n, all.count);
    static const struct rule want[3] = {{0, 255, 0, 2}, {32766, 254, 0, 2}, {32767, 253, 0, 2}};
    for (int i = 0; i < 3; ++i) {
        const struct rule *r = &all.r[i];
        tap_ok(r->priority == want[i].priority && r->table == want[i].table && r->flags == 0 && r->origin == 2,
               "rule %d: priority %u to table %u, no flags, from the kernel (%u, %u, %#x, %u)", i + 1,
               want[i].priority, want[i].table, r->priority, r->table, r->flags, r->origin);
    }
    close(fd);
    return tap_done();
}
