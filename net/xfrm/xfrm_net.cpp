// The IPsec framework's per-namespace set-up and tear-down, and its boot
// registration from IPv4 routing.
#include "xfrm_policy_internal.h"

#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/mutex.h>
#include <orvek/panic.h>
#include <orvek/slab.h>

namespace orvek {

namespace {

constexpr unsigned int XFRM_DST_CACHE_OBJECT = 208;  // a bundle entry
constexpr u8 XFRM_USERPOLICY_ACCEPT = 2;

constinit kmem_cache* xfrm_dst_cache;

// The defaults of the namespace's net.core xfrm_* settings.
void xfrm_sysctl_defaults(struct net* net)
{
    net->xfrm.sysctl_aevent_etime = 10;
    net->xfrm.sysctl_aevent_rseqth = 2;
    net->xfrm.sysctl_larval_drop = 1;
    net->xfrm.sysctl_acq_expires = 30;
}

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
    if (net == &init_net) {
        xfrm_dst_cache = kmem_cache_create("xfrm_dst_cache", XFRM_DST_CACHE_OBJECT, 0,
                                           SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
        if (xfrm_policy_inexact_table_init())
            panic("XFRM: failed to allocate bydst hash\n");
    }
    err = xfrm_policy_tables_init(net);
    if (err) {
        xfrm_state_fini(net);
        return err;
    }
    xfrm_sysctl_defaults(net);
    return 0;
}

void xfrm_policy_fini(struct net* net)
{
    flush_work(&net->xfrm.resize_work);
    xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, false);
    synchronize_rcu();
    xfrm_policy_tables_fini(net);
}

void xfrm_net_exit(struct net* net)
{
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
    return register_pernet_subsys(&xfrm_net_ops);
}

}  // namespace orvek
