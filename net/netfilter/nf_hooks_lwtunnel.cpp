// The sysctl net.netfilter.nf_hooks_lwtunnel: whether packets of
// lightweight tunnels pass the netfilter hooks. The key it turns on is
// global; once on, it stays on until reboot, since hooks may already rely
// on seeing that traffic.
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/jump_label.h>
#include <orvek/net_namespace.h>
#include <orvek/net_sysctl.h>
#include <orvek/netfilter.h>
#include <orvek/slab.h>
#include <orvek/sysctl.h>

#include "nf_internals.h"

namespace orvek {

// Exposes one global static key as a 0/1 sysctl entry in each network namespace. Registering the
// pernet operations runs the init step per namespace, which registers the static table for
// init_net and a heap copy for the others; the exit step undoes this. The handler parses into a
// local int and enables the key only after a write has passed the range check.
constinit static_key nf_hooks_lwtunnel_enabled{};
EXPORT_SYMBOL(nf_hooks_lwtunnel_enabled);

int nf_hooks_lwtunnel_sysctl_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    int value = write ? 0 : int(static_key_enabled(&nf_hooks_lwtunnel_enabled));
    // The copy points the integer parser at the local value with limits 0 and 1, so writing 2
    // fails before the key is touched, and the shared table stays unchanged.
    ctl_table tmp = *table;
    tmp.data = &value;
    tmp.maxlen = sizeof(int);
    tmp.extra1 = const_cast<int*>(SYSCTL_ZERO);
    tmp.extra2 = const_cast<int*>(SYSCTL_ONE);
    int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
    if (!write || ret)
        return ret;
    // Writing 0 while the key is still off succeeds; only turning it off again is refused.
    if (value == 0 && static_key_enabled(&nf_hooks_lwtunnel_enabled))
        return -EBUSY;
    if (value == 1)
        static_key_enable(&nf_hooks_lwtunnel_enabled);
    return 0;
}

namespace {

ctl_table nf_lwtunnel_sysctl_table[] = {
    {.procname = "nf_hooks_lwtunnel",
     .maxlen = sizeof(int),
     .mode = 0644,
     .type = 0,
     .proc_handler = nf_hooks_lwtunnel_sysctl_handler,
     .extra2 = nullptr},
};

int nf_lwtunnel_net_init(struct net* net)
{
    ctl_table* table = nf_lwtunnel_sysctl_table;
    if (!net_eq(net, &init_net)) {
        table = static_cast<ctl_table*>(kmemdup(nf_lwtunnel_sysctl_table, sizeof(nf_lwtunnel_sysctl_table),
                                                GFP_KERNEL));
        if (!table)
            return -ENOMEM;
    }
    ctl_table_header* hdr =
        register_net_sysctl_sz(net, "net/netfilter", table, sizeof(nf_lwtunnel_sysctl_table) / sizeof(ctl_table));
    if (!hdr) {
        if (!net_eq(net, &init_net))
            kfree(table);
        return -ENOMEM;
    }
    net->nf.nf_lwtnl_dir_header = hdr;
    return 0;
}

void nf_lwtunnel_net_exit(struct net* net)
{
    // Read before unregistering, because the header is gone afterwards. The copy is freed last,
    // once the sysctl can no longer reach it.
    const ctl_table* table = net->nf.nf_lwtnl_dir_header->ctl_table_arg;
    unregister_net_sysctl_table(net->nf.nf_lwtnl_dir_header);
    net->nf.nf_lwtnl_dir_header = nullptr;
    if (!net_eq(net, &init_net))
        kfree(table);
}

pernet_operations nf_lwtunnel_net_ops = {
    .list = {},
    .init = nf_lwtunnel_net_init,
    .exit = nf_lwtunnel_net_exit,
    .size = 0,
};

}  // namespace

int netfilter_lwtunnel_init() { return register_pernet_subsys(&nf_lwtunnel_net_ops); }

void netfilter_lwtunnel_fini() { unregister_pernet_subsys(&nf_lwtunnel_net_ops); }

}  // namespace orvek
