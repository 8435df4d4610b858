// The netfilter hook core: the heads of every hook point, registration and
// removal of hooks by priority, the walk of a point's hooks, the forwarding
// calls to the optional connection-tracking hook record, and the
// per-namespace /proc/net/netfilter directory.
//
// Locking: nf_hook_mutex serialises every change of every head. Arrays are
// immutable once published, except that a removed entry is overwritten in
// place by the accepting placeholder (one word store per field), so a walk
// that began on an array sees the old hook or one that accepts. Replaced
// arrays are freed after an RCU grace period.
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/mutex.h>
#include <orvek/netdevice.h>
#include <orvek/netfilter.h>
#include <orvek/netfilter_ipv6.h>
#include <orvek/netfilter_queue.h>
#include <orvek/printk.h>
#include <orvek/proc_fs.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "nf_internals.h"

namespace orvek {

// Keeps one immutable array of hooks per hook point and runs packets through it in priority order.
// Registration builds a larger copy, publishes it with RCU and frees the old one later; removal
// first turns the entry into an accepting placeholder and then tries to publish a smaller copy.
// nf_hook_slow walks an array until a hook drops, queues or takes the packet. The global pointers
// declared here start out null, and the connection-tracking calls look theirs up under RCU each
// time. netfilter_init must run before namespaces can have their hook heads and proc directory set
// up.
constinit const struct nf_ct_hook* nf_ct_hook = nullptr;
constinit const struct nf_nat_hook* nf_nat_hook = nullptr;
constinit const nf_defrag_hook* nf_defrag_v4_hook = nullptr;
constinit const nf_defrag_hook* nf_defrag_v6_hook = nullptr;
constinit const nf_ipv6_ops_table* nf_ipv6_ops = nullptr;
constinit bool nf_skb_duplicated = false;
constinit bool nf_ctnetlink_has_listener = false;
constinit const u8 nf_ct_zone_dflt[8] = {};

namespace {

DEFINE_MUTEX(nf_hook_mutex);

// The deferred-free record behind an array's ops pointers.
struct nf_hook_entries_rcu_head {
    rcu_head head;
    void* allocation;
};

// Ignores its arguments, so it can replace a removed hook while that entry's old priv pointer is
// still in place.
unsigned int accept_all(void*, sk_buff*, const nf_hook_state*) { return NF_ACCEPT; }

// Marks a removed entry; it accepts everything and is skipped on copies.
constexpr nf_hook_ops dummy_ops = {
    .hook = accept_all,
    .pf = 0,
    .hook_ops_type = NF_HOOK_OP_UNDEFINED,
    .hooknum = 0,
    .priority = INT_MIN,
};

// One block holds the header, then num hook entries, num ops pointers and the deferred-free
// record. The walk needs only the entries; the ops pointers serve registration and removal.
size_t nf_hook_entries_size(unsigned int num)
{
    return sizeof(nf_hook_entries) + num * sizeof(nf_hook_entry) + num * sizeof(nf_hook_ops*) +
           sizeof(nf_hook_entries_rcu_head);
}

nf_hook_entries* allocate_hook_entries_size(u16 num)
{
    if (num == 0)
        return nullptr;
    nf_hook_entries* e = static_cast<nf_hook_entries*>(kzalloc(nf_hook_entries_size(num), GFP_KERNEL));
    if (e)
        e->num_hook_entries = num;
    return e;
}

nf_hook_entries_rcu_head* nf_hook_entries_rcu(const nf_hook_entries* e)
{
    // The record sits right behind the last ops pointer, so num_hook_entries must keep its
    // allocated value for the array's whole life.
    const nf_hook_ops** ops = nf_hook_entries_get_hook_ops(e);
    return reinterpret_cast<nf_hook_entries_rcu_head*>(const_cast<nf_hook_ops**>(ops + e->num_hook_entries));
}

void __nf_hook_entries_free(rcu_head* h)
{
    nf_hook_entries_rcu_head* head = owner_of<&nf_hook_entries_rcu_head::head>(h);
    kfree(head->allocation);
}

void nf_hook_entries_free(nf_hook_entries* e)
{
    if (!e)
        return;
    nf_hook_entries_rcu_head* head = nf_hook_entries_rcu(e);
    // The record lies inside the block it frees, so it has to store the block's start for the
    // callback to pass to kfree.
    head->allocation = e;
    call_rcu(&head->head, __nf_hook_entries_free);
}

// A new array holding the live entries of old plus reg in priority order,
// or an error pointer.
nf_hook_entries* nf_hook_entries_grow(const nf_hook_entries* old, const nf_hook_ops* reg)
{
    // Starts at 1 for the new hook and adds the live entries: an array of three with one
    // placeholder needs 1 + 2 = 3 slots.
    unsigned int alloc_entries = 1;
    unsigned int old_entries = 0;
    const nf_hook_ops** orig_ops = nullptr;
    if (old) {
        orig_ops = nf_hook_entries_get_hook_ops(old);
        for (unsigned i = 0; i < old->num_hook_entries; i++) {
            if (orig_ops[i] == &dummy_ops)
                continue;
            // A BPF hook needs a priority of its own on its point.
            if (reg->hook_ops_type == NF_HOOK_OP_BPF && reg->priority == orig_ops[i]->priority)
                return static_cast<nf_hook_entries*>(ERR_PTR(-EBUSY));
            alloc_entries++;
        }
        old_entries = old->num_hook_entries;
    }
    // This bound also keeps the count within range of the u16 conversion below.
    if (alloc_entries > MAX_HOOK_COUNT)
        return static_cast<nf_hook_entries*>(ERR_PTR(-E2BIG));
    nf_hook_entries* n = allocate_hook_entries_size(u16(alloc_entries));
    if (!n)
        return static_cast<nf_hook_entries*>(ERR_PTR(-ENOMEM));
    const nf_hook_ops** new_ops = nf_hook_entries_get_hook_ops(n);
    unsigned int i = 0, nhooks = 0;
    bool inserted = false;
    while (i < old_entries) {
        // Placeholders are left behind here, so a registration also cleans up after a removal that
        // found no memory to shrink.
        if (orig_ops[i] == &dummy_ops) {
            ++i;
            continue;
        }
        // On equal priority the new hook goes first. Adding priority 0 to -100, 0, 100 copies
        // -100, places the new hook, then copies the old 0 and 100.
        if (inserted || reg->priority > orig_ops[i]->priority) {
            new_ops[nhooks] = orig_ops[i];
            n->hooks[nhooks] = old->hooks[i];
            i++;
        } else {
            // The array keeps the caller's pointer, not a copy of the ops, so reg must stay in
            // place until it is unregistered.
            new_ops[nhooks] = reg;
            n->hooks[nhooks].hook = reg->hook;
            n->hooks[nhooks].priv = reg->priv;
            inserted = true;
        }
        nhooks++;
    }
    // Reached without an insertion when the array was empty or the new priority is higher than
    // every live one; the hook then goes last.
    if (!inserted) {
        new_ops[nhooks] = reg;
        n->hooks[nhooks].hook = reg->hook;
        n->hooks[nhooks].priv = reg->priv;
    }
    return n;
}

// Drops placeholder entries: null when none are left, the old array when
// there are none to drop or no memory for a smaller one.
nf_hook_entries* __nf_hook_entries_try_shrink(nf_hook_entries* old, nf_hook_entries** pp)
{
    if (!old)
        return nullptr;
    unsigned int skip = 0;
    const nf_hook_ops** orig_ops = nf_hook_entries_get_hook_ops(old);
    for (unsigned i = 0; i < old->num_hook_entries; i++) {
        if (orig_ops[i] == &dummy_ops)
            skip++;
    }
    // Null tells the caller that nothing was replaced and so there is nothing to free.
    if (skip == 0)
        return nullptr;
    unsigned int hook_entries = old->num_hook_entries;
    nf_hook_entries* n = nullptr;
    // When only placeholders are left, n stays null and the head becomes null, so the point is
    // seen as having no hooks.
    if (skip != hook_entries) {
        n = allocate_hook_entries_size(u16(hook_entries - skip));
        if (!n)
            return nullptr;  // the placeholders stay and accept
        const nf_hook_ops** new_ops = nf_hook_entries_get_hook_ops(n);
        for (unsigned i = 0, j = 0; i < hook_entries; i++) {
            if (orig_ops[i] == &dummy_ops)
                continue;
            n->hooks[j] = old->hooks[i];
            new_ops[j] = orig_ops[i];
            j++;
        }
    }
    rcu_assign_pointer(*pp, n);
    // The replaced array is now off the head but may still be walked, so the caller has to release
    // it through nf_hook_entries_free.
    return old;
}

bool nf_hook_entries_delete_in_place(nf_hook_entries* old, const nf_hook_ops* unreg)
{
    const nf_hook_ops** orig_ops = nf_hook_entries_get_hook_ops(old);
    for (unsigned i = 0; i < old->num_hook_entries; i++) {
        // Matches by address, so removal needs the very ops object that was registered; an equal
        // copy is not found.
        if (orig_ops[i] == unreg) {
            // The function is swapped while walkers may be calling through this entry. priv is
            // left alone, because a walker may already have loaded the old function and be about
            // to pass priv to it.
            WRITE_ONCE(old->hooks[i].hook, accept_all);
            WRITE_ONCE(orig_ops[i], &dummy_ops);
            return true;
        }
    }
    return false;
}

nf_hook_entries** nf_hook_entry_head(struct net* net, int pf, unsigned int hooknum, net_device* dev)
{
    switch (pf) {
    case NFPROTO_ARP:
        if (hooknum >= NF_ARP_NUMHOOKS)
            break;
        return &net->nf.hooks_arp[hooknum];
    case NFPROTO_BRIDGE:
        if (hooknum >= NF_INET_NUMHOOKS)
            break;
        return &net->nf.hooks_bridge[hooknum];
    case NFPROTO_INET:
        // Only ingress has a head for this family. Its other hook points are spread over IPv4 and
        // IPv6 by nf_register_net_hook and never get here through it.
        if (hooknum != NF_INET_INGRESS)
            break;
        if (!dev || dev_net(dev) != net)
            break;
        // The same head serves the netdev family's ingress point, so hooks of both kinds share one
        // priority order on the device.
        return &dev->nf_hooks_ingress;
    case NFPROTO_IPV4:
        if (hooknum >= NF_INET_NUMHOOKS)
            break;
        return &net->nf.hooks_ipv4[hooknum];
    case NFPROTO_IPV6:
        if (hooknum >= NF_INET_NUMHOOKS)
            break;
        return &net->nf.hooks_ipv6[hooknum];
    case NFPROTO_NETDEV:
        if (!dev || dev_net(dev) != net)
            break;
        if (hooknum == NF_NETDEV_INGRESS)
            return &dev->nf_hooks_ingress;
        if (hooknum == NF_NETDEV_EGRESS)
            return &dev->nf_hooks_egress;
        break;
    default:
        break;
    }
    WARN_ONCE(1, "netfilter: no hook head for family %d hook %u\n", pf, hooknum);
    return nullptr;
}

int nf_ingress_check(struct net* net, const nf_hook_ops* reg, unsigned int hooknum)
{
    if (reg->hooknum == hooknum) {
        if (!reg->dev || dev_net(reg->dev) != net)
            return -EINVAL;
    }
    return 0;
}

bool nf_ingress_hook(const nf_hook_ops* reg, int pf)
{
    return (pf == NFPROTO_NETDEV && reg->hooknum == NF_NETDEV_INGRESS) ||
           (pf == NFPROTO_INET && reg->hooknum == NF_INET_INGRESS);
}

bool nf_egress_hook(const nf_hook_ops* reg, int pf)
{
    return pf == NFPROTO_NETDEV && reg->hooknum == NF_NETDEV_EGRESS;
}

// Only the device ingress and egress points are counted; for other hooks this does nothing.
// nf_static_key_dec must mirror it with the same reg and pf to keep the counts balanced.
void nf_static_key_inc(const nf_hook_ops* reg, int pf)
{
    if (nf_ingress_hook(reg, pf))
        net_inc_ingress_queue();
    else if (nf_egress_hook(reg, pf))
        net_inc_egress_queue();
}

void nf_static_key_dec(const nf_hook_ops* reg, int pf)
{
    if (nf_ingress_hook(reg, pf))
        net_dec_ingress_queue();
    else if (nf_egress_hook(reg, pf))
        net_dec_egress_queue();
}

}  // namespace

int __nf_register_net_hook(struct net* net, int pf, const nf_hook_ops* reg)
{
    if (pf == NFPROTO_NETDEV) {
        if (reg->hooknum > NF_NETDEV_EGRESS)
            return -EINVAL;
        // Each check looks only at a hook with the given number, so the two calls together demand
        // a device in this namespace for ingress and egress alike.
        int err = nf_ingress_check(net, reg, NF_NETDEV_INGRESS);
        if (!err)
            err = nf_ingress_check(net, reg, NF_NETDEV_EGRESS);
        if (err)
            return err;
    } else if (pf == NFPROTO_INET) {
        int err = nf_ingress_check(net, reg, NF_INET_INGRESS);
        if (err)
            return err;
    }
    nf_hook_entries** pp = nf_hook_entry_head(net, pf, reg->hooknum, reg->dev);
    if (!pp)
        return -EINVAL;

    nf_hook_entries* p;
    nf_hook_entries* new_hooks;
    {
        // Reading the head, building the copy and publishing it form one step under the mutex;
        // otherwise two registrations could copy the same array and one hook would be lost.
        mutex_guard guard(&nf_hook_mutex);
        p = *pp;
        new_hooks = nf_hook_entries_grow(p, reg);
        if (IS_ERR(new_hooks))
            return int(PTR_ERR(new_hooks));
        rcu_assign_pointer(*pp, new_hooks);
    }
    // Counted only after the array is published, so a refused registration leaves the counts
    // untouched.
    nf_static_key_inc(reg, pf);
    BUG_ON(p == new_hooks);
    nf_hook_entries_free(p);
    return 0;
}

void __nf_unregister_net_hook(struct net* net, int pf, const nf_hook_ops* reg)
{
    nf_hook_entries** pp = nf_hook_entry_head(net, pf, reg->hooknum, reg->dev);
    if (!pp)
        return;
    nf_hook_entries* p;
    {
        mutex_guard guard(&nf_hook_mutex);
        p = *pp;
        if (WARN_ON_ONCE(!p))
            return;
        // The count drops only if the hook was really found, which keeps a repeated removal from
        // unbalancing it.
        if (nf_hook_entries_delete_in_place(p, reg))
            nf_static_key_dec(reg, pf);
        else
            WARN_ONCE(1, "hook not found, pf %d num %d", pf, reg->hooknum);
        p = __nf_hook_entries_try_shrink(p, pp);
    }
    if (!p)
        return;
    // nf_hook_slow hands nf_queue an index into the array, and shrinking shifts the indexes: with
    // entry 0 gone, the hook at 2 is at 1. The queue is therefore dealt with before the old array
    // is given up.
    nf_queue_nf_hook_drop(net);
    nf_hook_entries_free(p);
}

int nf_register_net_hook(struct net* net, const nf_hook_ops* reg)
{
    // An inet hook outside ingress becomes two registrations of the same ops, one per IP family.
    // If the second fails the first is undone, so the caller sees both or neither.
    if (reg->pf == NFPROTO_INET && reg->hooknum != NF_INET_INGRESS) {
        int err = __nf_register_net_hook(net, NFPROTO_IPV4, reg);
        if (err < 0)
            return err;
        err = __nf_register_net_hook(net, NFPROTO_IPV6, reg);
        if (err < 0) {
            __nf_unregister_net_hook(net, NFPROTO_IPV4, reg);
            return err;
        }
        return 0;
    }
    return __nf_register_net_hook(net, reg->pf, reg);
}

void nf_unregister_net_hook(struct net* net, const nf_hook_ops* reg)
{
    if (reg->pf == NFPROTO_INET && reg->hooknum != NF_INET_INGRESS) {
        __nf_unregister_net_hook(net, NFPROTO_IPV4, reg);
        __nf_unregister_net_hook(net, NFPROTO_IPV6, reg);
    } else {
        __nf_unregister_net_hook(net, reg->pf, reg);
    }
}

int nf_register_net_hooks(struct net* net, const nf_hook_ops* reg, unsigned int n)
{
    for (unsigned i = 0; i < n; i++) {
        int err = nf_register_net_hook(net, &reg[i]);
        if (err) {
            // Entry i itself was not registered, so only those before it are undone: a failure at
            // index 2 removes 0 and 1.
            if (i > 0)
                nf_unregister_net_hooks(net, reg, i);
            return err;
        }
    }
    return 0;
}

void nf_unregister_net_hooks(struct net* net, const nf_hook_ops* reg, unsigned int n)
{
    for (unsigned i = 0; i < n; i++)
        nf_unregister_net_hook(net, &reg[i]);
}

int nf_hook_entries_insert_raw(nf_hook_entries** pp, const nf_hook_ops* reg)
{
    // Takes no mutex, unlike __nf_register_net_hook, so the owner of the head must serialise all
    // changes to it.
    nf_hook_entries* p = *pp;
    nf_hook_entries* new_hooks = nf_hook_entries_grow(p, reg);
    if (IS_ERR(new_hooks))
        return int(PTR_ERR(new_hooks));
    rcu_assign_pointer(*pp, new_hooks);
    BUG_ON(p == new_hooks);
    nf_hook_entries_free(p);
    return 0;
}

void nf_hook_entries_delete_raw(nf_hook_entries** pp, const nf_hook_ops* reg)
{
    nf_hook_entries* p = *pp;
    // The head must hold an array, since it is read without a null check. If shrinking replaced
    // nothing, p becomes null and the free below does nothing.
    if (nf_hook_entries_delete_in_place(p, reg)) {
        p = __nf_hook_entries_try_shrink(p, pp);
        nf_hook_entries_free(p);
    }
}

nf_hook_entries* nf_hook_entries_head_rcu(struct net* net, u8 pf, unsigned int hook)
{
    switch (pf) {
    // The caller must be inside an RCU read section and stay there while using the array, which a
    // concurrent change may replace and free.
    case NFPROTO_IPV4:
        return hook < NF_INET_NUMHOOKS ? rcu_dereference(net->nf.hooks_ipv4[hook]) : nullptr;
    case NFPROTO_IPV6:
        return hook < NF_INET_NUMHOOKS ? rcu_dereference(net->nf.hooks_ipv6[hook]) : nullptr;
    case NFPROTO_ARP:
        return hook < NF_ARP_NUMHOOKS ? rcu_dereference(net->nf.hooks_arp[hook]) : nullptr;
    case NFPROTO_BRIDGE:
        return hook < NF_INET_NUMHOOKS ? rcu_dereference(net->nf.hooks_bridge[hook]) : nullptr;
    default:
        return nullptr;
    }
}

// ---- Running the hooks ----

int nf_hook_slow(sk_buff* skb, nf_hook_state* state, const nf_hook_entries* e, unsigned int s)
{
    for (; s < e->num_hook_entries; s++) {
        unsigned int verdict = unsigned(nf_hook_entry_hookfn(&e->hooks[s], skb, state));
        switch (verdict & NF_VERDICT_MASK) {
        case NF_ACCEPT:
            break;
        case NF_DROP: {
            kfree_skb_reason(skb, SKB_DROP_REASON_NETFILTER_DROP);
            // The upper bits may carry a positive error number: 13 stored there comes back as -13,
            // while a plain drop has 0 there and becomes -EPERM.
            int ret = int(verdict) >> NF_VERDICT_QBITS;  // arithmetic: the error's magnitude
            if (ret == 0)
                ret = -EPERM;
            else
                ret = -ret;
            return ret;
        }
        case NF_QUEUE: {
            int ret = nf_queue(skb, state, s, verdict);
            // A result of 1 means the packet was not queued and stays with this walk, which goes
            // on to the next hook.
            if (ret == 1)
                continue;
            return ret;
        }
        default:
            // Stolen, repeat and unknown verdicts: the hook has the buffer.
            return 0;
        }
    }
    // Only 1 leaves the buffer with the caller; after 0 or a negative value it must not be touched
    // again.
    return 1;
}

void nf_hook_slow_list(list_head* head, nf_hook_state* state, const nf_hook_entries* e)
{
    list_head sublist;
    INIT_LIST_HEAD(&sublist);
    list_head* pos = head->next;
    while (pos != head) {
        // Saved before the hooks run, because a dropped or stolen buffer takes its list node with
        // it.
        list_head* next = pos->next;
        sk_buff* skb = owner_of<&sk_buff::list>(pos);
        list_del(pos);
        if (nf_hook_slow(skb, state, e, 0) == 1)
            list_add_tail(pos, &sublist);
        pos = next;
    }
    // Put the survivors back in their order.
    list_splice(&sublist, head);
}

// ---- Connection-tracking forwarding ----

void nf_ct_attach(sk_buff* nskb, const sk_buff* skb)
{
    // Untracked packets skip the RCU section and the hook lookup altogether.
    if (skb->ct_ref) {
        rcu_read_lock();
        const struct nf_ct_hook* ct_hook = rcu_dereference(nf_ct_hook);
        if (ct_hook)
            ct_hook->attach(nskb, skb);
        rcu_read_unlock();
    }
}

void nf_conntrack_destroy(nf_conntrack* nfct)
{
    rcu_read_lock();
    const struct nf_ct_hook* ct_hook = rcu_dereference(nf_ct_hook);
    if (ct_hook)
        ct_hook->destroy(nfct);
    rcu_read_unlock();
    // An object to destroy implies a tracker that created it, so a missing hook record is reported
    // here, whereas the calls around it accept that quietly.
    WARN_ON(!ct_hook);
}

bool nf_ct_get_tuple_skb(nf_conntrack_tuple* dst_tuple, const sk_buff* skb)
{
    bool ret = false;
    rcu_read_lock();
    const struct nf_ct_hook* ct_hook = rcu_dereference(nf_ct_hook);
    if (ct_hook)
        ret = ct_hook->get_tuple_skb(dst_tuple, skb);
    rcu_read_unlock();
    return ret;
}

void nf_ct_set_closing(nf_conntrack* nfct)
{
    if (!nfct)
        return;
    rcu_read_lock();
    const struct nf_ct_hook* ct_hook = rcu_dereference(nf_ct_hook);
    if (ct_hook)
        ct_hook->set_closing(nfct);
    rcu_read_unlock();
}

// ---- Per-namespace set-up and start-up ----

namespace {

int netfilter_net_init(struct net* net)
{
    // Null heads mean no hooks; the register path reads them as an empty old array.
    memset(net->nf.hooks_ipv4, 0, sizeof(net->nf.hooks_ipv4));
    memset(net->nf.hooks_ipv6, 0, sizeof(net->nf.hooks_ipv6));
    memset(net->nf.hooks_arp, 0, sizeof(net->nf.hooks_arp));
    memset(net->nf.hooks_bridge, 0, sizeof(net->nf.hooks_bridge));
    net->nf.proc_netfilter = proc_mkdir_data("netfilter", 0555, net->proc_net, net);
    if (!net->nf.proc_netfilter) {
        if (!net_eq(net, &init_net))
            pr_err("cannot create netfilter proc entry");
        return -ENOMEM;
    }
    return 0;
}

void netfilter_net_exit(struct net* net)
{
    remove_proc_entry("netfilter", net->proc_net);
    net->nf.proc_netfilter = nullptr;
}

pernet_operations netfilter_net_ops = {
    .list = {},
    .init = netfilter_net_init,
    .exit = netfilter_net_exit,
    .size = 0,
};

}  // namespace

int netfilter_init()
{
    int ret = register_pernet_subsys(&netfilter_net_ops);
    if (ret < 0)
        return ret;
    ret = netfilter_lwtunnel_init();
    if (ret < 0)
        goto err_lwtunnel;
    ret = netfilter_log_init();
    if (ret < 0)
        goto err_log;
    return 0;
// The labels fall through in reverse order of set-up: a failed log start undoes the tunnel part
// and then the namespace operations, a failed tunnel start only the latter.
err_log:
    netfilter_lwtunnel_fini();
err_lwtunnel:
    unregister_pernet_subsys(&netfilter_net_ops);
    return ret;
}

EXPORT_SYMBOL(nf_ct_hook);
EXPORT_SYMBOL(nf_ct_zone_dflt);
EXPORT_SYMBOL(nf_ctnetlink_has_listener);
EXPORT_SYMBOL(nf_defrag_v4_hook);
EXPORT_SYMBOL(nf_defrag_v6_hook);
EXPORT_SYMBOL(nf_hook_entries_delete_raw);
EXPORT_SYMBOL(nf_hook_entries_insert_raw);
EXPORT_SYMBOL(nf_ipv6_ops);
EXPORT_SYMBOL(nf_nat_hook);
EXPORT_SYMBOL(nf_register_net_hook);
EXPORT_SYMBOL(nf_register_net_hooks);
EXPORT_SYMBOL(nf_skb_duplicated);
EXPORT_SYMBOL(nf_unregister_net_hook);
EXPORT_SYMBOL(nf_unregister_net_hooks);

}  // namespace orvek
