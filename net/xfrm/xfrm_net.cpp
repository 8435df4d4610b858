// The IPsec framework's per-namespace set-up and tear-down, and its boot
// registration from IPv4 routing.
#include "xfrm_policy_internal.h"

#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/mutex.h>
#include <orvek/net_sysctl.h>
#include <orvek/string.h>
#include <orvek/sysctl.h>
#include <orvek/panic.h>
#include <orvek/slab.h>
#include <orvek/user_namespace.h>
#include <orvek/xfrm_dst.h>

namespace orvek {

namespace {

// The defaults of the namespace's net.core xfrm_* settings.
void xfrm_sysctl_defaults(struct net* net)
{
    net->xfrm.sysctl_aevent_etime = 10;
    net->xfrm.sysctl_aevent_rseqth = 2;
    net->xfrm.sysctl_larval_drop = 1;
    net->xfrm.sysctl_acq_expires = 30;
}

// The initial namespace's entries; every other namespace registers a copy
// pointing into itself.
constinit ctl_table xfrm_table[] = {
    {.procname = "xfrm_aevent_etime",
     .data = &init_net.xfrm.sysctl_aevent_etime,
     .maxlen = int(sizeof(u32)),
     .mode = 0644,
     .type = 0,
     .proc_handler = proc_douintvec},
    {.procname = "xfrm_aevent_rseqth",
     .data = &init_net.xfrm.sysctl_aevent_rseqth,
     .maxlen = int(sizeof(u32)),
     .mode = 0644,
     .type = 0,
     .proc_handler = proc_douintvec},
    {.procname = "xfrm_larval_drop",
     .data = &init_net.xfrm.sysctl_larval_drop,
     .maxlen = int(sizeof(int)),
     .mode = 0644,
     .type = 0,
     .proc_handler = proc_dointvec},
    {.procname = "xfrm_acq_expires",
     .data = &init_net.xfrm.sysctl_acq_expires,
     .maxlen = int(sizeof(int)),
     .mode = 0644,
     .type = 0,
     .proc_handler = proc_dointvec},
    {},
};
constexpr size_t XFRM_TABLE_ENTRIES = sizeof(xfrm_table) / sizeof(xfrm_table[0]);

int xfrm_sysctl_init(struct net* net)
{
    xfrm_sysctl_defaults(net);
    ctl_table* tbl = xfrm_table;
    if (net != &init_net) {
        tbl = static_cast<ctl_table*>(kmemdup(xfrm_table, sizeof(xfrm_table), GFP_KERNEL));
        if (!tbl)
            return -ENOMEM;
        // Each pointer is shifted by its field's distance from init_net, so the copy addresses the
        // same field inside net. The loop stops before the empty last entry, whose null pointer
        // must stay null.
        for (size_t i = 0; i + 1 < XFRM_TABLE_ENTRIES; i++) {
            auto offset = static_cast<char*>(tbl[i].data) - reinterpret_cast<char*>(&init_net);
            tbl[i].data = reinterpret_cast<char*>(net) + offset;
        }
    }
    // A namespace owned by another user namespace shows none of them.
    size_t entries = net->user_ns && net->user_ns != &init_user_ns ? 0 : XFRM_TABLE_ENTRIES;
    // With zero entries a header is still registered, so xfrm_sysctl_fini finds one to remove and
    // can free the copied table.
    net->xfrm.sysctl_hdr = register_net_sysctl_sz(net, "net/core", tbl, entries);
    if (!net->xfrm.sysctl_hdr) {
        if (tbl != xfrm_table)
            kfree(tbl);
        return -ENOMEM;
    }
    return 0;
}

void xfrm_sysctl_fini(struct net* net)
{
    // The table pointer is fetched before unregistering, because the header may be gone
    // afterwards. Only a copied table is freed; the initial namespace uses the static one.
    const ctl_table* tbl = net->xfrm.sysctl_hdr->ctl_table_arg;
    unregister_net_sysctl_table(net->xfrm.sysctl_hdr);
    net->xfrm.sysctl_hdr = nullptr;
    if (tbl != xfrm_table)
        kfree(tbl);
}

void xfrm_policy_fini(struct net* net);

// Builds states, then policy tables, then settings. A failing step undoes the earlier ones itself,
// in reverse order, because the exit hook is not run for a namespace whose init failed.
int xfrm_net_init(struct net* net)
{
    netns_xfrm* x = &net->xfrm;
    x->table_generation = {};
    mutex_init(&x->xfrm_cfg_mutex);
    for (u8& action : x->default_action)
        action = XFRM_USERPOLICY_ACCEPT;
    int err = xfrm_state_init(net);
    if (err)
        return err;
    // Set-up shared by all namespaces, done once while the initial one is built. Neither
    // allocation returns an error from here: SLAB_PANIC and the explicit panic stop the boot, as
    // later code has no fallback.
    if (net == &init_net) {
        xfrm_dst_cache = kmem_cache_create("xfrm_dst_cache", XFRM_DST_OBJECT_SIZE, 0,
                                           SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
        if (xfrm_policy_inexact_table_init())
            panic("XFRM: failed to allocate bydst hash\n");
    }
    err = xfrm_policy_tables_init(net);
    if (err) {
        xfrm_state_fini(net);
        return err;
    }
    err = xfrm_sysctl_init(net);
    if (err) {
        xfrm_policy_fini(net);
        xfrm_state_fini(net);
    }
    return err;
}

void xfrm_policy_fini(struct net* net)
{
    // A pending or running resize must finish first, or it could work on tables being torn down.
    // The RCU wait then lets readers that may still see a flushed policy leave before the tables
    // go.
    flush_work(&net->xfrm.resize_work);
    xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, false);
    synchronize_rcu();
    xfrm_policy_tables_fini(net);
}

void xfrm_net_exit(struct net* net)
{
    // Tear-down runs in the reverse order of xfrm_net_init, so the settings disappear before the
    // data they govern.
    xfrm_sysctl_fini(net);
    xfrm_policy_fini(net);
    xfrm_state_fini(net);
}

pernet_operations xfrm_net_ops = {
    .init = xfrm_net_init,
    .exit = xfrm_net_exit,
};

}  // namespace

int xfrm_init()
{
    // Registration runs xfrm_net_init for the namespaces that already exist, so the initial one is
    // ready before the device and input parts start. On failure those parts are not started.
    const int err = register_pernet_subsys(&xfrm_net_ops);
    if (err)
        return err;
    xfrm_dev_init();
    xfrm_input_init();
    return 0;
}

}  // namespace orvek
