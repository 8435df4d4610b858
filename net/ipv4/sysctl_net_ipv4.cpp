// The per-namespace "net/ipv4" sysctl table.
//
// TODO(interim): the table holds the ICMP, raw and ping settings only, in
// the table's order; the global table and the other per-namespace entries
// (TCP, ports, IGMP, the IPv4 core's) come with the IPv4 sysctls.
#include <orvek/cred.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/net_namespace.h>
#include <orvek/net_sysctl.h>
#include <orvek/seqlock.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/sysctl.h>
#include <orvek/uidgid.h>

namespace orvek {

namespace {

// Group ids as numbers: 0 to the largest valid one.
const unsigned long ping_group_min = 0;
const unsigned long ping_group_max = 4294967294ul;

constexpr ctl_table entry(const char* name, int maxlen, proc_handler_fn* handler, const int* min = nullptr,
                          const int* max = nullptr)
{
    return ctl_table{name,    nullptr, maxlen, 0644, 0, handler, nullptr, const_cast<int*>(min),
                     const_cast<int*>(max)};
}

// Shows the stored range as group ids of the writer's user namespace; a
// written pair must map to valid groups there, and a pair whose upper end
// lies below its lower end stores the empty range 1 0.
int ipv4_ping_group_range(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    struct net* net = static_cast<struct net*>(table->extra1);
    user_namespace* user_ns = current_user_ns();
    kgid_t low, high;
    unsigned int seq;
    do {
        seq = read_seqbegin(&net->ipv4.ping_group_range_lock);
        low = net->ipv4.ping_group_range[0];
        high = net->ipv4.ping_group_range[1];
    } while (read_seqretry(&net->ipv4.ping_group_range_lock, seq));
    unsigned long urange[2] = {from_kgid_munged(user_ns, low), from_kgid_munged(user_ns, high)};
    ctl_table tmp = {nullptr, urange, int(sizeof(urange)), table->mode, 0, nullptr, nullptr,
                     const_cast<unsigned long*>(&ping_group_min), const_cast<unsigned long*>(&ping_group_max)};
    int ret = proc_doulongvec_minmax(&tmp, write, buffer, lenp, ppos);
    if (!write || ret)
        return ret;
    low = make_kgid(user_ns, u32(urange[0]));
    high = make_kgid(user_ns, u32(urange[1]));
    if (!gid_valid(low) || !gid_valid(high))
        return -EINVAL;
    if (urange[1] < urange[0] || high < low) {
        low = make_kgid(&init_user_ns, 1);
        high = make_kgid(&init_user_ns, 0);
    }
    write_seqlock(&net->ipv4.ping_group_range_lock);
    net->ipv4.ping_group_range[0] = low;
    net->ipv4.ping_group_range[1] = high;
    write_sequnlock(&net->ipv4.ping_group_range_lock);
    return 0;
}

constinit ctl_table ipv4_net_table[] = {
    entry("icmp_echo_ignore_all", sizeof(u8), proc_dou8vec_minmax, SYSCTL_ZERO, SYSCTL_ONE),
    entry("icmp_echo_enable_probe", sizeof(u8), proc_dou8vec_minmax, SYSCTL_ZERO, SYSCTL_ONE),
    entry("icmp_echo_ignore_broadcasts", sizeof(u8), proc_dou8vec_minmax, SYSCTL_ZERO, SYSCTL_ONE),
    entry("icmp_ignore_bogus_error_responses", sizeof(u8), proc_dou8vec_minmax, SYSCTL_ZERO, SYSCTL_ONE),
    entry("icmp_errors_use_inbound_ifaddr", sizeof(u8), proc_dou8vec_minmax, SYSCTL_ZERO, SYSCTL_ONE),
    entry("icmp_ratelimit", sizeof(int), proc_dointvec_ms_jiffies),
    entry("icmp_ratemask", sizeof(int), proc_dointvec),
    entry("icmp_msgs_per_sec", sizeof(int), proc_dointvec_minmax, SYSCTL_ZERO),
    entry("icmp_msgs_burst", sizeof(int), proc_dointvec_minmax, SYSCTL_ZERO),
    entry("ping_group_range", sizeof(kgid_t) * 2, ipv4_ping_group_range),
    entry("raw_l3mdev_accept", sizeof(u8), proc_dou8vec_minmax, SYSCTL_ZERO, SYSCTL_ONE),
};
constexpr size_t ipv4_net_table_size = sizeof(ipv4_net_table) / sizeof(ipv4_net_table[0]);

int ipv4_sysctl_init_net(struct net* net)
{
    ctl_table* table = static_cast<ctl_table*>(kmemdup(ipv4_net_table, sizeof(ipv4_net_table), GFP_KERNEL));
    if (!table)
        return -ENOMEM;
    void* data[ipv4_net_table_size] = {
        &net->ipv4.sysctl_icmp_echo_ignore_all,
        &net->ipv4.sysctl_icmp_echo_enable_probe,
        &net->ipv4.sysctl_icmp_echo_ignore_broadcasts,
        &net->ipv4.sysctl_icmp_ignore_bogus_error_responses,
        &net->ipv4.sysctl_icmp_errors_use_inbound_ifaddr,
        &net->ipv4.sysctl_icmp_ratelimit,
        &net->ipv4.sysctl_icmp_ratemask,
        &net->ipv4.sysctl_icmp_msgs_per_sec,
        &net->ipv4.sysctl_icmp_msgs_burst,
        &net->ipv4.ping_group_range,
        &net->ipv4.sysctl_raw_l3mdev_accept,
    };
    for (size_t i = 0; i < ipv4_net_table_size; i++)
        table[i].data = data[i];
    // The range's handler finds its namespace here.
    table[9].extra1 = net;
    net->ipv4.ipv4_hdr = register_net_sysctl_sz(net, "net/ipv4", table, ipv4_net_table_size);
    if (!net->ipv4.ipv4_hdr) {
        kfree(table);
        return -ENOMEM;
    }
    return 0;
}

void ipv4_sysctl_exit_net(struct net* net)
{
    const ctl_table* table = net->ipv4.ipv4_hdr->ctl_table_arg;
    unregister_net_sysctl_table(net->ipv4.ipv4_hdr);
    net->ipv4.ipv4_hdr = nullptr;
    kfree(table);
}

pernet_operations ipv4_sysctl_ops = {
    .init = ipv4_sysctl_init_net,
    .exit = ipv4_sysctl_exit_net,
};

int ipv4_sysctl_init() { return register_pernet_subsys(&ipv4_sysctl_ops); }

}  // namespace

fs_initcall(ipv4_sysctl_init);

}  // namespace orvek
