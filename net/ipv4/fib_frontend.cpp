// The IPv4 FIB front end: the routing tables of each namespace, lookups
// (straight to the tables while the namespace has no custom policy rules),
// address types, and the per-namespace set-up and teardown of the FIB.
//
// Locking: tables are created, changed and torn down under the RTNL; the
// table hash is read under RCU and tables are freed after a grace period.
#include <orvek/byteorder.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/ip_fib.h>
#include <orvek/l3mdev.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/printk.h>
#include <orvek/rculist.h>
#include <orvek/rtnetlink.h>
#include <orvek/slab.h>

#include <orvek/route.h>

#include "fib_lookup.h"
#include "fib_rules_v4.h"

namespace orvek {

namespace {

unsigned int fib_net_id;

hlist_head* fib_table_bucket(struct net* net, u32 id)
{
    return &net_fib(net)->fib_table_hash[id & (FIB_TABLE_HASHSZ - 1)];
}

int fib_net_init(struct net* net)
{
    netns_fib* nf = net_fib(net);
    nf->fib_num_tclassid_users = 0;
    int err = fib4_notifier_init(net);
    if (err)
        return err;
    nf->fib_multipath_hash_fields = 7;
    nf->fib_table_hash =
        static_cast<hlist_head*>(kzalloc(FIB_TABLE_HASHSZ * sizeof(hlist_head), GFP_KERNEL));
    if (!nf->fib_table_hash) {
        fib4_notifier_exit(net);
        return -ENOMEM;
    }
    err = fib4_rules_init(net);
    if (err) {
        kfree(nf->fib_table_hash);
        nf->fib_table_hash = nullptr;
        fib4_notifier_exit(net);
        return err;
    }
    err = fib_lookup_socket_init(net);
    if (!err) {
        err = fib_proc_init(net);
        if (!err)
            return 0;
        fib_lookup_socket_exit(net);
    }
    rtnl_lock();
    fib4_rules_exit(net);
    rtnl_unlock();
    kfree(nf->fib_table_hash);
    nf->fib_table_hash = nullptr;
    fib4_notifier_exit(net);
    return err;
}

void fib_net_exit(struct net* net)
{
    fib_proc_exit(net);
    fib_lookup_socket_exit(net);
}

void ip_fib_net_exit(struct net* net)
{
    ASSERT_RTNL();
    netns_fib* nf = net_fib(net);
    WRITE_ONCE(nf->fib_main, nullptr);
    WRITE_ONCE(nf->fib_default, nullptr);
    // From the top bucket down, so that the local table goes before the
    // main table whose trie it may share.
    for (int i = int(FIB_TABLE_HASHSZ) - 1; i >= 0; i--) {
        hlist_head* head = &nf->fib_table_hash[i];
        hlist_node* tmp;
        fib_table* tb;
        hlist_for_each_entry_safe (tb, tmp, head, tb_hlist) {
            hlist_del(&tb->tb_hlist);
            fib_table_flush(net, tb, true);
            fib_free_table(tb);
        }
    }
    fib4_rules_exit(net);
    kfree(nf->fib_table_hash);
    nf->fib_table_hash = nullptr;
    fib4_notifier_exit(net);
}

void fib_net_exit_batch(list_head* net_list)
{
    rtnl_lock();
    struct net* net;
    list_for_each_entry (net, net_list, exit_list)
        ip_fib_net_exit(net);
    rtnl_unlock();
    // The route records the flush let go are freed after a grace period and
    // read their namespace's counters then: they go before the namespace.
    rcu_barrier();
}

pernet_operations fib_net_ops = {
    .list = {},
    .init = fib_net_init,
    .exit = fib_net_exit,
    .exit_batch = fib_net_exit_batch,
    .id = &fib_net_id,
    .size = sizeof(netns_fib),
};

}  // namespace

netns_fib* net_fib(const struct net* net) { return static_cast<netns_fib*>(net_generic(net, fib_net_id)); }

fib_table* fib_get_table(struct net* net, u32 id)
{
    if (id == 0)
        id = RT_TABLE_MAIN;
    hlist_head* head = fib_table_bucket(net, id);
    fib_table* tb;
    hlist_for_each_entry_rcu (tb, head, tb_hlist) {
        if (tb->tb_id == id)
            return tb;
    }
    return nullptr;
}

fib_table* fib_new_table(struct net* net, u32 id)
{
    if (id == 0)
        id = RT_TABLE_MAIN;
    fib_table* tb = fib_get_table(net, id);
    if (tb)
        return tb;
    fib_table* alias = nullptr;
    netns_fib* nf = net_fib(net);
    if (id == RT_TABLE_LOCAL && !nf->fib_has_custom_rules) {
        alias = fib_new_table(net, RT_TABLE_MAIN);
        if (!alias)
            return nullptr;
    }
    tb = fib_trie_table(id, alias);
    if (!tb)
        return nullptr;
    if (id == RT_TABLE_MAIN)
        WRITE_ONCE(nf->fib_main, tb);
    else if (id == RT_TABLE_DEFAULT)
        WRITE_ONCE(nf->fib_default, tb);
    hlist_add_head_rcu(&tb->tb_hlist, fib_table_bucket(net, id));
    return tb;
}

int fib_unmerge(struct net* net)
{
    fib_table* old = fib_get_table(net, RT_TABLE_LOCAL);
    if (!old)
        return 0;
    fib_table* new_ = fib_trie_unmerge(old);
    if (!new_)
        return -ENOMEM;
    if (new_ == old)
        return 0;
    hlist_replace_rcu(&old->tb_hlist, &new_->tb_hlist);
    fib_free_table(old);
    fib_table* main_table = fib_get_table(net, RT_TABLE_MAIN);
    if (main_table)
        fib_table_flush_external(main_table);
    return 0;
}

void fib_flush(struct net* net)
{
    int flushed = 0;
    netns_fib* nf = net_fib(net);
    for (unsigned int h = 0; h < FIB_TABLE_HASHSZ; h++) {
        hlist_head* head = &nf->fib_table_hash[h];
        hlist_node* tmp;
        fib_table* tb;
        hlist_for_each_entry_safe (tb, tmp, head, tb_hlist)
            flushed += fib_table_flush(net, tb, false);
    }
    if (flushed)
        rt_cache_flush(net);
}

int fib_notify(struct net* net, notifier_block* nb, netlink_ext_ack* extack)
{
    netns_fib* nf = net_fib(net);
    rcu_read_guard rcu;
    for (unsigned int h = 0; h < FIB_TABLE_HASHSZ; h++) {
        fib_table* tb;
        hlist_for_each_entry_rcu (tb, &nf->fib_table_hash[h], tb_hlist) {
            int err = fib_table_notify(tb, nb, extack);
            if (err)
                return err;
        }
    }
    return 0;
}

int fib_lookup(struct net* net, const ipv4_flow* flp, fib_result* res, unsigned int flags)
{
    netns_fib* nf = net_fib(net);
    if (READ_ONCE(nf->fib_has_custom_rules))
        return __fib_lookup(net, flp, res, flags);
    // Without custom rules main (with local merged in) then default answer.
    int err = -ENETUNREACH;
    res->tclassid = 0;
    rcu_read_guard rcu;
    fib_table* tb = READ_ONCE(nf->fib_main);
    if (tb)
        err = fib_table_lookup(tb, flp, res, int(flags));
    if (!tb || err == -EAGAIN) {
        tb = READ_ONCE(nf->fib_default);
        if (tb)
            err = fib_table_lookup(tb, flp, res, int(flags));
    }
    if (err == -EAGAIN)
        err = -ENETUNREACH;
    return err;
}

namespace {

unsigned int inet_addr_type_common(struct net* net, u32 tb_id, const net_device* dev, be32 addr)
{
    u32 a = be32_to_cpu(addr);
    if (a == 0 || a == 0xFFFFFFFFu)
        return RTN_BROADCAST;
    if ((a & 0xF0000000u) == 0xE0000000u)
        return RTN_MULTICAST;
    ipv4_flow fl4 = {};
    fl4.daddr = addr;
    unsigned int ret = RTN_BROADCAST;
    rcu_read_guard rcu;
    fib_table* table = fib_get_table(net, tb_id);
    if (table) {
        fib_result res = {};
        ret = RTN_UNICAST;
        if (!fib_table_lookup(table, &fl4, &res, LOOKUP_F_NOREF)) {
            fib_nh_common* nhc = res.nhc;
            if (!dev || !nhc || nhc->nhc_dev == dev)
                ret = res.type;
        }
    }
    return ret;
}

u32 dev_table(const net_device* dev)
{
    if (!dev)
        return RT_TABLE_LOCAL;
    u32 id;
    {
        rcu_read_guard rcu;
        id = l3mdev_fib_table_rcu(dev);
    }
    return id ? id : RT_TABLE_LOCAL;
}

}  // namespace

unsigned int inet_addr_type_table(struct net* net, be32 addr, u32 tb_id)
{
    return inet_addr_type_common(net, tb_id, nullptr, addr);
}

unsigned int inet_addr_type(struct net* net, be32 addr)
{
    return inet_addr_type_common(net, RT_TABLE_LOCAL, nullptr, addr);
}

unsigned int inet_dev_addr_type(struct net* net, const net_device* dev, be32 addr)
{
    return inet_addr_type_common(net, dev_table(dev), dev, addr);
}

unsigned int inet_addr_type_dev_table(struct net* net, const net_device* dev, be32 addr)
{
    return inet_addr_type_common(net, dev_table(dev), nullptr, addr);
}

void ip_fib_init()
{
    fib_trie_init();
    if (register_pernet_subsys(&fib_net_ops))
        panic("IPv4 FIB: cannot register the per-namespace state\n");
    fib_addr_notifiers_init();
    fib_netlink_init();
}

}  // namespace orvek
