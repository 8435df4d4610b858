// The "net/ipv6" sysctl tables: the per-namespace one (with the route and
// ICMPv6 tables registered beside it) and the MLD limits, which exist once,
// in the initial namespace.
//
// Each namespace registers a copy of the per-namespace table in which each
// pointer into the initial namespace (storage and limits) is moved to the
// same place in the new one. The two multipath hash handlers tell the
// netevent chain after every successful write, so that offloading drivers
// can follow.
#include <orvek/addrconf.h>
#include <orvek/errno.h>
#include <orvek/icmpv6.h>
#include <orvek/ip6_route.h>
#include <orvek/kstrtox.h>
#include <orvek/neighbour.h>
#include <orvek/net_namespace.h>
#include <orvek/net_sysctl.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/sysctl.h>

namespace orvek {

// Publishes the IPv6 settings as files and ties each one to the variable behind it.
// ipv6_sysctl_register() registers the fixed MLD table and then the pernet operations, which run
// ipv6_sysctl_net_init() for a namespace. That function builds three tables and registers them,
// and ipv6_sysctl_net_exit() takes them down and frees them. Reads and writes go to the handler
// named in the entry, which finds its variable in data and its limits in extra1 and extra2.
int sysctl_mld_max_msf = 64;
int sysctl_mld_qrv = 2;

namespace {

// The namespace whose IPv6 field `field` the pointer p is.
#define NET6_OF(p, field)                                  \
    reinterpret_cast<struct net*>(static_cast<char*>(p) -  \
                                  (reinterpret_cast<char*>(&init_net.ipv6.field) - reinterpret_cast<char*>(&init_net)))

// The limits need static storage because table entries keep their addresses. Their types follow
// the handler that reads them: int for proc_dointvec_minmax, unsigned int for the u8 and unsigned
// handlers, u64 for proc_dou64_max.
const int flowlabel_reflect_max = 7;
const unsigned int u8_max_auto_flowlabels = 3;
const unsigned int multipath_hash_policy_max = 3;
const unsigned int multipath_hash_fields_min = 1;
// Twelve bits, 0xfff. With the minimum of 1, a write cannot clear the whole set.
const unsigned int multipath_hash_fields_max = 4095;
const unsigned int notify_on_flag_change_max = 2;
// The largest 24-bit value; the wide form below has 56 bits.
const unsigned int ioam6_id_max = 0xFFFFFF;
const u64 ioam6_id_wide_max = 0xFFFFFFFFFFFFFFull;

// min and max end up in extra1 and extra2, which are plain void pointers, hence the casts. A limit
// left out stays null.
constexpr ctl_table entry(const char* name, void* data, int maxlen, proc_handler_fn* handler,
                          const void* min = nullptr, const void* max = nullptr)
{
    return ctl_table{name, data, maxlen, 0644, 0, handler, nullptr, const_cast<void*>(min), const_cast<void*>(max)};
}

int proc_rt6_multipath_hash_policy(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    // Subtracts the field's offset within init_net from its address. This works for a copied table
    // because ipv6_sysctl_net_init() has moved data into the namespace that owns it.
    struct net* net = NET6_OF(table->data, sysctl_multipath_hash_policy);
    int ret = proc_dou8vec_minmax(table, write, buffer, lenp, ppos);
    // A read or a refused write changes nothing, so no event is sent.
    if (write && ret == 0)
        call_netevent_notifiers(NETEV_IPV6_MPATH_HASH_UPDATE, net);
    return ret;
}

// Works like the policy handler and sends the same event, but the value is a u32, so the unsigned
// int handler does the parsing.
int proc_rt6_multipath_hash_fields(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    struct net* net = NET6_OF(table->data, sysctl_multipath_hash_fields);
    int ret = proc_douintvec_minmax(table, write, buffer, lenp, ppos);
    if (write && ret == 0)
        call_netevent_notifiers(NETEV_IPV6_MPATH_HASH_UPDATE, net);
    return ret;
}

// One unsigned 64-bit value, at most *extra2: its text goes through the
// string handler, which keeps the file position rules of every entry.
int proc_dou64_max(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    // Enough for the 20 digits of the largest u64 and the terminator.
    char text[24];
    // The copy points the string handler at the stack buffer, so it does not write text over the
    // u64, and concurrent callers do not disturb each other.
    ctl_table tmp = *table;
    tmp.data = text;
    tmp.maxlen = sizeof(text);
    u64* val = static_cast<u64*>(table->data);
    if (!write) {
        snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(READ_ONCE(*val)));
        return proc_dostring(&tmp, 0, buffer, lenp, ppos);
    }
    // Should the handler store nothing, kstrtoull() must still find a terminated string and not
    // uninitialised stack bytes.
    text[0] = 0;
    int ret = proc_dostring(&tmp, 1, buffer, lenp, ppos);
    if (ret)
        return ret;
    unsigned long long v;
    // Base 0 lets the prefix choose: 16, 0x10 and 020 all store sixteen.
    if (kstrtoull(text, 0, &v))
        return -EINVAL;
    // Tested before the store, so a refused value leaves the old one in force.
    if (table->extra2 && v > *static_cast<const u64*>(table->extra2))
        return -EINVAL;
    WRITE_ONCE(*val, u64(v));
    return 0;
}

// Sets maxlen to one byte, so the field has to be a u8. The variable arguments are the optional
// limits.
#define NS6_U8(name, field, ...) \
    entry(name, &init_net.ipv6.field, int(sizeof(u8)), proc_dou8vec_minmax, ##__VA_ARGS__)
#define NS6_INT(name, field, handler, ...) \
    entry(name, &init_net.ipv6.field, int(sizeof(int)), handler, ##__VA_ARGS__)

// The per-namespace entries, in registration order, and the end mark.
ctl_table ipv6_table_template[] = {
    NS6_U8("bindv6only", sysctl_bindv6only),
    NS6_U8("anycast_src_echo_reply", sysctl_anycast_src_echo_reply),
    NS6_U8("flowlabel_consistency", sysctl_flowlabel_consistency),
    NS6_U8("auto_flowlabels", sysctl_auto_flowlabels, nullptr, &u8_max_auto_flowlabels),
    NS6_U8("fwmark_reflect", sysctl_fwmark_reflect),
    NS6_INT("idgen_retries", sysctl_idgen_retries, proc_dointvec),
    NS6_INT("idgen_delay", sysctl_idgen_delay, proc_dointvec_jiffies),
    NS6_U8("flowlabel_state_ranges", sysctl_flowlabel_state_ranges),
    NS6_U8("ip_nonlocal_bind", sysctl_ip_nonlocal_bind),
    NS6_INT("flowlabel_reflect", sysctl_flowlabel_reflect, proc_dointvec_minmax, SYSCTL_ZERO,
            &flowlabel_reflect_max),
    NS6_INT("max_dst_opts_number", sysctl_max_dst_opts_cnt, proc_dointvec),
    NS6_INT("max_hbh_opts_number", sysctl_max_hbh_opts_cnt, proc_dointvec),
    NS6_INT("max_dst_opts_length", sysctl_max_dst_opts_len, proc_dointvec),
    NS6_INT("max_hbh_length", sysctl_max_hbh_opts_len, proc_dointvec),
    entry("fib_multipath_hash_policy", &init_net.ipv6.sysctl_multipath_hash_policy, int(sizeof(u8)),
          proc_rt6_multipath_hash_policy, nullptr, &multipath_hash_policy_max),
    entry("fib_multipath_hash_fields", &init_net.ipv6.sysctl_multipath_hash_fields, int(sizeof(u32)),
          proc_rt6_multipath_hash_fields, &multipath_hash_fields_min, &multipath_hash_fields_max),
    NS6_INT("seg6_flowlabel", sysctl_seg6_flowlabel, proc_dointvec),
    NS6_U8("fib_notify_on_flag_change", sysctl_fib_notify_on_flag_change, nullptr, &notify_on_flag_change_max),
    entry("ioam6_id", &init_net.ipv6.sysctl_ioam6_id, int(sizeof(u32)), proc_douintvec_minmax, nullptr,
          &ioam6_id_max),
    entry("ioam6_id_wide", &init_net.ipv6.sysctl_ioam6_id_wide, int(sizeof(u64)), proc_dou64_max, nullptr,
          &ioam6_id_wide_max),
    {},
};
// Counts the end mark too: 20 entries and the empty one. Adding or removing an entry stops the
// build until the number below is changed.
constexpr size_t ipv6_table_size = sizeof(ipv6_table_template) / sizeof(ipv6_table_template[0]);
static_assert(ipv6_table_size == 21);

#undef NS6_U8
#undef NS6_INT

// Refuses an mld_qrv below 1; there is no upper limit, and mld_max_msf has none at all.
const int mld_qrv_min = 1;

// The initial namespace's MLD limits.
ctl_table ipv6_rotable[] = {
    entry("mld_max_msf", &sysctl_mld_max_msf, int(sizeof(int)), proc_dointvec),
    entry("mld_qrv", &sysctl_mld_qrv, int(sizeof(int)), proc_dointvec_minmax, &mld_qrv_min),
    {},
};

ctl_table_header* ip6_header;

pernet_operations ipv6_sysctl_net_ops = {
    .init = ipv6_sysctl_net_init,
    .exit = ipv6_sysctl_net_exit,
};

}  // namespace

// Allocates the three tables first and registers them afterwards. On failure the labels undo the
// finished steps in reverse order, and the result is -ENOMEM whichever step failed.
int ipv6_sysctl_net_init(struct net* net)
{
    auto* ipv6_table = static_cast<ctl_table*>(kmemdup(ipv6_table_template, sizeof(ipv6_table_template), GFP_KERNEL));
    if (!ipv6_table)
        return -ENOMEM;
    // The limits are passed through as well as the data, and so is the end mark with its null
    // pointers.
    for (size_t i = 0; i < ipv6_table_size; i++) {
        ipv6_table[i].data = net_relocate(net, ipv6_table[i].data);
        ipv6_table[i].extra1 = net_relocate(net, ipv6_table[i].extra1);
        ipv6_table[i].extra2 = net_relocate(net, ipv6_table[i].extra2);
    }
    ctl_table* route_table = ipv6_route_sysctl_init(net);
    // Stays null when the route table could not be made, so one test covers both allocations.
    // kfree() accepts the null pointers that are left.
    ctl_table* icmp_table = route_table ? ipv6_icmp_sysctl_init(net) : nullptr;
    if (!icmp_table)
        goto out_free;
    net->ipv6.sysctl_hdr = register_net_sysctl_sz(net, "net/ipv6", ipv6_table, ipv6_table_size);
    if (!net->ipv6.sysctl_hdr)
        goto out_free;
    net->ipv6.sysctl_route_hdr =
        register_net_sysctl_sz(net, "net/ipv6/route", route_table, ipv6_route_sysctl_table_size(net));
    if (!net->ipv6.sysctl_route_hdr)
        goto out_unregister_ipv6;
    net->ipv6.sysctl_icmp_hdr = register_net_sysctl_sz(net, "net/ipv6/icmp", icmp_table, ipv6_icmp_sysctl_table_size());
    if (!net->ipv6.sysctl_icmp_hdr)
        goto out_unregister_route;
    // Remembered for ipv6_sysctl_net_exit(), which frees the table through this field.
    net->ipv6.sysctl_table = ipv6_table;
    return 0;

out_unregister_route:
    unregister_net_sysctl_table(net->ipv6.sysctl_route_hdr);
    net->ipv6.sysctl_route_hdr = nullptr;
out_unregister_ipv6:
    unregister_net_sysctl_table(net->ipv6.sysctl_hdr);
    net->ipv6.sysctl_hdr = nullptr;
out_free:
    kfree(icmp_table);
    kfree(route_table);
    kfree(ipv6_table);
    return -ENOMEM;
}

void ipv6_sysctl_net_exit(struct net* net)
{
    // The route and ICMP tables are reachable through their headers alone, so the pointers are
    // read before unregistering gives the headers up.
    const ctl_table* route_table = net->ipv6.sysctl_route_hdr ? net->ipv6.sysctl_route_hdr->ctl_table_arg : nullptr;
    const ctl_table* icmp_table = net->ipv6.sysctl_icmp_hdr ? net->ipv6.sysctl_icmp_hdr->ctl_table_arg : nullptr;
    if (net->ipv6.sysctl_icmp_hdr)
        unregister_net_sysctl_table(net->ipv6.sysctl_icmp_hdr);
    if (net->ipv6.sysctl_route_hdr)
        unregister_net_sysctl_table(net->ipv6.sysctl_route_hdr);
    if (net->ipv6.sysctl_hdr)
        unregister_net_sysctl_table(net->ipv6.sysctl_hdr);
    net->ipv6.sysctl_icmp_hdr = nullptr;
    net->ipv6.sysctl_route_hdr = nullptr;
    net->ipv6.sysctl_hdr = nullptr;
    // The tables are freed after unregistering, because until then a handler may still be using an
    // entry.
    kfree(icmp_table);
    kfree(route_table);
    kfree(net->ipv6.sysctl_table);
    net->ipv6.sysctl_table = nullptr;
}

int ipv6_sysctl_register()
{
    ip6_header = register_net_sysctl(&init_net, "net/ipv6", ipv6_rotable);
    if (!ip6_header)
        return -ENOMEM;
    // This also runs the init function for namespaces that exist already. If it fails, the MLD
    // table is withdrawn too, so the caller has nothing to undo.
    int err = register_pernet_subsys(&ipv6_sysctl_net_ops);
    if (err) {
        unregister_net_sysctl_table(ip6_header);
        ip6_header = nullptr;
    }
    return err;
}

void ipv6_sysctl_unregister()
{
    unregister_net_sysctl_table(ip6_header);
    ip6_header = nullptr;
    unregister_pernet_subsys(&ipv6_sysctl_net_ops);
}

}  // namespace orvek
