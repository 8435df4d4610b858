// Start-up of the IPv6 layer: the boot parameters, the fixed sequence of
// component start-ups with its unwinding, the per-namespace defaults and
// counter blocks, and the two service tables published at its end.
#include <orvek/arch/barrier.h>
#include <orvek/etherdevice.h>
#include <orvek/export.h>
#include <orvek/icmpv6.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/ioam6.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6.h>
#include <orvek/ipv6_sock.h>
#include <orvek/ipv6_stubs.h>
#include <orvek/mld.h>
#include <orvek/moduleparam.h>
#include <orvek/ndisc.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/netfilter_ipv6.h>
#include <orvek/netlink.h>
#include <orvek/printk.h>
#include <orvek/rtnetlink.h>
#include <orvek/seg6.h>
#include <orvek/slab.h>
#include <orvek/snmp6.h>
#include <orvek/tcp6.h>
#include <orvek/transp_v6.h>
#include <orvek/udp6.h>
#include <orvek/xfrm.h>
#include <orvek/addrconf.h>

#include "af_inet6_internal.h"

namespace orvek {

namespace {

// Nonzero leaves the whole layer unstarted. inet6_init reads it once, and mode 0444 makes it
// read-only at run time, so a change takes a reboot.
int disable_ipv6_mod = 0;
// This and the next value do not stop the layer; other code reads them through the two accessors
// below.
int ipv6_disable_ipv6_seed = 0;
int ipv6_autoconf_seed = 1;

}  // namespace

module_param_prefixed("ipv6.", disable, disable_ipv6_mod, int, 0444);
module_param_prefixed("ipv6.", disable_ipv6, ipv6_disable_ipv6_seed, int, 0444);
module_param_prefixed("ipv6.", autoconf, ipv6_autoconf_seed, int, 0444);

bool ipv6_mod_enabled() { return disable_ipv6_mod == 0; }
int ipv6_param_disable_ipv6() { return ipv6_disable_ipv6_seed; }
int ipv6_param_autoconf() { return ipv6_autoconf_seed; }

// Turns the outcome that ip6_route_input leaves on the packet into a return value: the route's own
// error, which is 0 for a usable route, or -ENETUNREACH if no route was attached.
int ipv6_route_input(sk_buff* skb)
{
    ip6_route_input(skb);
    dst_entry* dst = skb_dst(skb);
    return dst ? dst->route_error : -ENETUNREACH;
}

// ---- The service tables ----

namespace {

// The error is wrapped in a pointer because callers test the result with IS_ERR; a null would pass
// that test as a route.
dst_entry* eafnosupport_ipv6_dst_lookup_flow(struct net*, const struct sock*, flowi6*, const in6_addr*)
{
    return ERR_PTR<dst_entry>(-EAFNOSUPPORT);
}

int eafnosupport_ipv6_route_input(sk_buff*) { return -EAFNOSUPPORT; }

// Here null is the answer for "no such table", so callers need no separate error case.
fib6_table* eafnosupport_fib6_get_table(struct net*, u32) { return nullptr; }

int eafnosupport_fib6_lookup(struct net*, int, flowi6*, fib6_result*, int) { return -EAFNOSUPPORT; }

int eafnosupport_fib6_table_lookup(struct net*, fib6_table*, int, flowi6*, fib6_result*, int)
{
    return -EAFNOSUPPORT;
}

// Leaves the result as it came in, as there are no paths to choose from.
void eafnosupport_fib6_select_path(const struct net*, fib6_result*, flowi6*, int, bool, const sk_buff*, int) {}

u32 eafnosupport_ip6_mtu_from_fib6(const fib6_result*, const in6_addr*, const in6_addr*) { return 0; }

int eafnosupport_fib6_nh_init(struct net*, fib6_nh*, fib6_config*, gfp_t, netlink_ext_ack* extack)
{
    // The one fallback that also explains itself, because a netlink request to configure a next
    // hop can carry the text back to the user.
    nl_set_err_msg(extack, "IPv6 support not enabled in kernel");
    return -EAFNOSUPPORT;
}

int eafnosupport_ip6_del_rt(struct net*, fib6_info*, bool) { return -EAFNOSUPPORT; }

int eafnosupport_ipv6_fragment(struct net*, struct sock*, sk_buff* skb, int (*)(struct net*, struct sock*, sk_buff*))
{
    // The callee owns the packet on this path, so it must be freed here even though nothing is
    // sent; returning without this would leak it.
    kfree_skb(skb);
    return -EAFNOSUPPORT;
}

net_device* eafnosupport_ipv6_dev_find(struct net*, const in6_addr*, net_device*)
{
    return ERR_PTR<net_device>(-EAFNOSUPPORT);
}

}  // namespace

// Writable: the exported pointer designates it from load time.
ipv6_stub_table ipv6_stub_fallbacks = {
    .ipv6_dst_lookup_flow = eafnosupport_ipv6_dst_lookup_flow,
    .ipv6_route_input = eafnosupport_ipv6_route_input,
    .fib6_get_table = eafnosupport_fib6_get_table,
    .fib6_lookup = eafnosupport_fib6_lookup,
    .fib6_table_lookup = eafnosupport_fib6_table_lookup,
    .fib6_select_path = eafnosupport_fib6_select_path,
    .ip6_mtu_from_fib6 = eafnosupport_ip6_mtu_from_fib6,
    .fib6_nh_init = eafnosupport_fib6_nh_init,
    .ip6_del_rt = eafnosupport_ip6_del_rt,
    .ipv6_fragment = eafnosupport_ipv6_fragment,
    .ipv6_dev_find = eafnosupport_ipv6_dev_find,
};

// Each function here must have the exact signature of its table slot. Several slots, such as
// ipv6_sock_mc_join and nd_tbl, are filled only in this table and are null in the fallback one.
const ipv6_stub_table ipv6_stub_impl = {
    .ipv6_sock_mc_join = ipv6_sock_mc_join,
    .ipv6_sock_mc_drop = ipv6_sock_mc_drop,
    .ipv6_dst_lookup_flow = ip6_dst_lookup_flow,
    .ipv6_route_input = ipv6_route_input,
    .fib6_get_table = fib6_get_table,
    .fib6_lookup = fib6_lookup,
    .fib6_table_lookup = fib6_table_lookup,
    .fib6_select_path = fib6_select_path,
    .ip6_mtu_from_fib6 = ip6_mtu_from_fib6,
    .fib6_nh_init = fib6_nh_init,
    .fib6_nh_release = fib6_nh_release,
    .fib6_nh_release_dsts = fib6_nh_release_dsts,
    .fib6_update_sernum = fib6_update_sernum_stub,
    .ip6_del_rt = ip6_del_rt,
    .fib6_rt_update = fib6_rt_update,
    .udpv6_encap_enable = udpv6_encap_enable,
    .ndisc_send_na = ndisc_send_na,
    .xfrm6_local_rxpmtu = xfrm6_local_rxpmtu,
    .xfrm6_udp_encap_rcv = xfrm6_udp_encap_rcv,
    .xfrm6_rcv_encap = xfrm6_rcv_encap,
    .nd_tbl = &nd_tbl,
    .ipv6_fragment = ip6_fragment,
    .ipv6_dev_find = ipv6_dev_find,
};

const ipv6_bpf_stub_table ipv6_bpf_stub_impl = {
    .inet6_bind = __inet6_bind,
    .udp6_lib_lookup = __udp6_lib_lookup,
    .ipv6_setsockopt = do_ipv6_setsockopt,
    .ipv6_getsockopt = do_ipv6_getsockopt,
    .ipv6_dev_get_saddr = ipv6_dev_get_saddr,
};

// Set at compile time, so a call made before inet6_init finds the fallbacks and gets an error
// instead of following a null pointer. It stays this way if the layer is disabled or a start-up
// step fails.
constinit const ipv6_stub_table* ipv6_stub = &ipv6_stub_fallbacks;
// Has no fallback table: it is null until start-up succeeds, and users must test it first.
constinit const ipv6_bpf_stub_table* ipv6_bpf_stub = nullptr;

// ---- Per-namespace state ----

namespace {

void inet6_net_defaults(struct net* net)
{
    netns_ipv6& v6 = net->ipv6;
    v6.sysctl_bindv6only = 0;
    v6.sysctl_flowlabel_consistency = 1;
    v6.sysctl_auto_flowlabels = 1;
    v6.sysctl_icmpv6_ratelimit = 100;
    v6.sysctl_icmpv6_echo_ignore_all = 0;
    v6.sysctl_icmpv6_echo_ignore_multicast = 0;
    v6.sysctl_icmpv6_echo_ignore_anycast = 0;
    v6.sysctl_icmpv6_error_anycast_as_unicast = 0;
    // Every ICMPv6 type is rate-limited except Packet Too Big, which path-MTU
    // discovery depends on.
    constexpr unsigned bits = 8 * sizeof(unsigned long);
    // Cleared first because the loop below only sets bits. Types 128 and up, the informational
    // messages, therefore stay unlimited.
    for (unsigned long& w : v6.icmpv6_ratemask)
        w = 0;
    for (unsigned t = 0; t < 128; t++)
        if (t != 2)
            v6.icmpv6_ratemask[t / bits] |= 1ul << (t % bits);
    // Points into this same structure, so copying netns_ipv6 by value would leave the copy
    // pointing at the original's mask.
    v6.icmpv6_ratemask_ptr = v6.icmpv6_ratemask;
    v6.sysctl_flowlabel_state_ranges = 0;
    v6.sysctl_idgen_retries = 3;
    v6.sysctl_idgen_delay = 100;
    v6.sysctl_max_dst_opts_cnt = 8;
    v6.sysctl_max_hbh_opts_cnt = 8;
    // The largest 32-bit signed value, which in practice means no limit on the length.
    v6.sysctl_max_dst_opts_len = 2147483647;
    v6.sysctl_max_hbh_opts_len = 2147483647;
    v6.sysctl_fib_notify_on_flag_change = 0;
    v6.sysctl_ioam6_id = 0x00ffffff;
    v6.sysctl_ioam6_id_wide = 0x00ffffffffffffffull;
    atomic_set(&v6.fib6_sernum, 1);
}

// Also runs after a partial allocation, which works because kfree ignores null. The pointers are
// cleared so that a second call would do nothing.
void inet6_net_free_stats(netns_ipv6& v6)
{
    kfree(v6.icmpv6msg_stats);
    kfree(v6.icmpv6_stats);
    kfree(v6.ipstats);
    kfree(v6.udplite_stats_in6);
    kfree(v6.udp_stats_in6);
    v6.udp_stats_in6 = v6.udplite_stats_in6 = nullptr;
    v6.ipstats = nullptr;
    v6.icmpv6_stats = nullptr;
    v6.icmpv6msg_stats = nullptr;
}

// The block comes zeroed, so the counters start at 0. On failure the slot holds null, as
// inet6_net_free_stats needs.
template <typename T>
bool inet6_net_alloc_block(T** slot)
{
    *slot = static_cast<T*>(kzalloc(sizeof(T), GFP_KERNEL));
    return *slot != nullptr;
}

}  // namespace

int inet6_net_init(struct net* net)
{
    inet6_net_defaults(net);
    netns_ipv6& v6 = net->ipv6;
    // The chain stops at the first failure and does not write the later slots, so those must
    // already be null when the namespace arrives here.
    if (!inet6_net_alloc_block(&v6.udp_stats_in6) || !inet6_net_alloc_block(&v6.udplite_stats_in6) ||
        !inet6_net_alloc_block(&v6.ipstats) || !inet6_net_alloc_block(&v6.icmpv6_stats) ||
        !inet6_net_alloc_block(&v6.icmpv6msg_stats)) {
        inet6_net_free_stats(v6);
        return -ENOMEM;
    }
    int err = udp6_proc_init(net);
    if (err)
        goto out_stats;
    err = tcp6_proc_init(net);
    if (err)
        goto out_udp6;
    err = ac6_proc_init(net);
    if (err)
        goto out_tcp6;
    return 0;
// The labels fall through in reverse order of set-up. If ac6_proc_init fails, the TCP entry goes,
// then the UDP entry, then the counters; if udp6_proc_init fails, only the counters go.
out_tcp6:
    tcp6_proc_exit(net);
out_udp6:
    udp6_proc_exit(net);
out_stats:
    inet6_net_free_stats(v6);
    return err;
}

void inet6_net_exit(struct net* net)
{
    udp6_proc_exit(net);
    tcp6_proc_exit(net);
    ac6_proc_exit(net);
    // Freed last, as in the unwinding of inet6_net_init, once the proc entries are gone.
    inet6_net_free_stats(net->ipv6);
}

// ---- Start-up ----

int inet6_init_run(const inet6_init_step* steps, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        int err = steps[i].init();
        if (err) {
            // Steps marked this way report -ENOMEM whatever their own error was.
            if (steps[i].enomem)
                err = -ENOMEM;
            // The failed step is not undone; it must clean up after itself. If step 3 fails, the
            // exits of 2, 1 and 0 run in that order; if step 0 fails, none does. A step without an
            // exit is skipped.
            while (i-- > 0)
                if (steps[i].exit)
                    steps[i].exit();
            return err;
        }
    }
    return 0;
}

namespace {

pernet_operations inet6_net_hooks = {
    .init = inet6_net_init,
    .exit = inet6_net_exit,
};

int inet6_net_hooks_register() { return register_pernet_subsys(&inet6_net_hooks); }
void inet6_net_hooks_unregister() { unregister_pernet_subsys(&inet6_net_hooks); }

// The protocol records of the transports that exist, with their caches.

// The family's registration is undone together with every route message
// handler registered for it.
int inet6_family_register() { return sock_register(&inet6_family_record); }
void inet6_family_unregister()
{
    // The family goes first, so that no new sockets appear while the route handlers are being
    // removed.
    sock_unregister(AF_INET6);
    rtnl_unregister_all(AF_INET6);
}

// Every IPv6 frame of every device, one at a time or as a list.
packet_type ipv6_ethertype_handler = {
    .type = cpu_to_be16(ETH_P_IPV6),
    .func = ipv6_rcv,
    .list_func = ipv6_list_rcv,
};

// The socket records with their caches, in the layer's order; a failure
// unregisters those before it.
proto* const inet6_sock_records[] = {&tcpv6_prot, &udpv6_prot, &udplitev6_prot, &rawv6_prot, &pingv6_prot};
constexpr int inet6_sock_record_count = int(sizeof(inet6_sock_records) / sizeof(inet6_sock_records[0]));

int inet6_sock_records_register()
{
    for (int i = 0; i < inet6_sock_record_count; i++) {
        int err = proto_register(inet6_sock_records[i], 1);
        if (err) {
            // Stops short of the record that failed: an error at index 2 unregisters 1 and then 0.
            while (i--)
                proto_unregister(inet6_sock_records[i]);
            return err;
        }
    }
    return 0;
}
void inet6_sock_records_unregister()
{
    // Starts at the count and decrements before use, so the records go from last to first.
    for (int i = inet6_sock_record_count; i--;)
        proto_unregister(inet6_sock_records[i]);
}

void udpv6_offload_cleanup() { udpv6_offload_exit(); }

int ipv6_packet_init()
{
    // From here on frames reach ipv6_rcv, which is why this step stands after routing, the
    // extension headers, fragments, UDP and TCP. Adding the handler cannot fail, so the step
    // reports success.
    dev_add_pack(&ipv6_ethertype_handler);
    return 0;
}
void ipv6_packet_cleanup() { dev_remove_pack(&ipv6_ethertype_handler); }

}  // namespace

// The order is part of the design: inet6_init_run goes down the list and undoes it backwards, so a
// step may rely on those above it. The socket records come before the family that creates sockets
// from them, and the namespace hooks before the components that use per-namespace state. The last
// column marks the steps whose error becomes -ENOMEM.
const inet6_init_step inet6_init_steps[] = {
    {"proto_register", inet6_sock_records_register, inet6_sock_records_unregister, false},
    {"rawv6_init", rawv6_init, rawv6_exit, false},
    {"sock_register", inet6_family_register, inet6_family_unregister, false},
    {"register_pernet_subsys", inet6_net_hooks_register, inet6_net_hooks_unregister, false},
    {"icmpv6_init", icmpv6_init, icmpv6_cleanup, false},
    {"ndisc_init", ndisc_init, ndisc_cleanup, false},
    {"igmp6_init", igmp6_init, igmp6_cleanup, false},
    {"ipv6_netfilter_init", ipv6_netfilter_init, ipv6_netfilter_fini, false},
    {"raw6_proc_init", raw6_proc_init, raw6_proc_exit, true},
    {"udplite6_proc_init", udplite6_proc_init, udplite6_proc_exit, true},
    {"ipv6_misc_proc_init", ipv6_misc_proc_init, ipv6_misc_proc_exit, true},
    {"if6_proc_init", if6_proc_init, if6_proc_exit, true},
    {"ip6_route_init", ip6_route_init, ip6_route_cleanup, false},
    {"ndisc_late_init", ndisc_late_init, ndisc_late_cleanup, false},
    {"ip6_flowlabel_init", ip6_flowlabel_init, ip6_flowlabel_cleanup, false},
    {"ipv6_anycast_init", ipv6_anycast_init, ipv6_anycast_cleanup, false},
    {"addrconf_init", addrconf_init, addrconf_cleanup, false},
    {"ipv6_exthdrs_init", ipv6_exthdrs_init, ipv6_exthdrs_exit, false},
    {"ipv6_frag_init", ipv6_frag_init, ipv6_frag_exit, false},
    {"udpv6_init", udpv6_init, udpv6_exit, false},
    {"udplitev6_init", udplitev6_init, udplitev6_exit, false},
    {"udpv6_offload_init", udpv6_offload_init, udpv6_offload_cleanup, false},
    {"tcpv6_init", tcpv6_init, tcpv6_exit, false},
    {"dev_add_pack", ipv6_packet_init, ipv6_packet_cleanup, false},
    {"pingv6_init", pingv6_init, pingv6_exit, false},
    {"seg6_init", seg6_init, seg6_exit, false},
    {"ioam6_init", ioam6_init, ioam6_exit, false},
    {"igmp6_late_init", igmp6_late_init, igmp6_late_cleanup, false},
    {"ipv6_sysctl_register", ipv6_sysctl_register, ipv6_sysctl_unregister, false},
};
const size_t inet6_init_step_count = sizeof(inet6_init_steps) / sizeof(inet6_init_steps[0]);

int inet6_init()
{
    // Done even when the layer is disabled, because other code may still register protocol records
    // or walk the raw socket table.
    for (list_head& head : inet6_protosw_table)
        INIT_LIST_HEAD(&head);
    spin_lock_init(&inet6sw_lock);
    spin_lock_init(&raw_v6_hashinfo.lock);
    for (hlist_head& head : raw_v6_hashinfo.ht)
        INIT_HLIST_HEAD(&head);
    if (disable_ipv6_mod) {
        pr_info("IPv6: Loaded, but administratively disabled, reboot required to enable\n");
        // Success, not an error: the layer counts as loaded, and callers keep getting the fallback
        // answers through ipv6_stub.
        return 0;
    }
    int err = inet6_init_run(inet6_init_steps, inet6_init_step_count);
    // The completed steps are already undone by now, and both table pointers keep their initial
    // values.
    if (err)
        return err;
    // Everything the tables reach is set up before any caller can see them.
    smp_mb();
    // A single whole store, so a concurrent reader sees either the fallback table or the full one.
    WRITE_ONCE(ipv6_stub, &ipv6_stub_impl);
    WRITE_ONCE(ipv6_bpf_stub, &ipv6_bpf_stub_impl);
    return 0;
}
device_initcall(inet6_init);

EXPORT_SYMBOL(ipv6_bpf_stub);
EXPORT_SYMBOL(ipv6_stub);

}  // namespace orvek
