// Routing netlink's core: the RTNL mutex, the handler table indexed by
// family and message type, the dispatcher that the per-namespace
// NETLINK_ROUTE kernel socket runs for every request, the all-families
// dump, the senders, the namespace access checks, the device-event
// notifier that turns device events into link messages, and the link-kind
// and address-family registries.
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/init.h>
#include <orvek/module.h>
#include <orvek/mutex.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/printk.h>
#include <orvek/rculist.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/string.h>
#include <orvek/wait.h>

#include "rtnetlink_internal.h"

namespace orvek {

namespace {

// Dispatches routing netlink requests to registered handlers and announces device changes, with
// most state guarded by one mutex, the RTNL. Requests arrive on the socket rtnetlink_net_init
// makes for each namespace and reach rtnetlink_rcv_msg, which starts a dump or runs a single
// request. Handlers are published by rtnl_register_module under the RTNL and looked up under RCU,
// so a replaced entry is freed only after a grace period. The link-kind and address-family lists
// are changed under the same mutex; functions with leading underscores that touch them expect the
// caller to hold it.
DEFINE_MUTEX(rtnl_mutex);
// Buffers whose freeing waits for the RTNL's release (linked through next).
sk_buff* rtnl_deferred_skbs;

}  // namespace

// ---- The RTNL ------------------------------------------------------------------------------

void rtnl_lock() { mutex_lock(&rtnl_mutex); }
// A non-zero result means that a fatal signal ended the wait and the mutex is not held.
int rtnl_lock_killable() { return mutex_lock_killable(&rtnl_mutex); }
bool rtnl_trylock() { return mutex_trylock(&rtnl_mutex); }
// Tells that someone holds the mutex, not that the caller does.
bool rtnl_is_locked() { return mutex_is_locked(&rtnl_mutex); }

// The device core's unregistration run releases the mutex itself.
void rtnl_unlock() { netdev_run_todo(); }

void __rtnl_unlock()
{
    // The list is detached while the mutex still guards it, and the buffers are freed after the
    // release so that a long chain does not prolong the hold.
    sk_buff* head = rtnl_deferred_skbs;
    rtnl_deferred_skbs = nullptr;
    // Devices queued for unregistration must be handed to the run first.
    WARN_ON(!list_empty(&netdev_todo_list));
    mutex_unlock(&rtnl_mutex);
    while (head) {
        // The link must be read before the buffer that contains it is freed.
        sk_buff* next = head->next;
        kfree_skb(head);
        cond_resched();
        head = next;
    }
}

// Splices a chain already linked from head to tail in front of the waiting buffers, without
// walking it. The caller must hold the RTNL, which is all that guards the list; if either end is
// null, nothing is queued.
void rtnl_kfree_skbs(sk_buff* head, sk_buff* tail)
{
    if (head && tail) {
        tail->next = rtnl_deferred_skbs;
        rtnl_deferred_skbs = head;
    }
}

// True means that the count fell to 0 and the RTNL is now held, so the caller must release it; on
// false it is not held.
bool refcount_dec_and_rtnl_lock(refcount_t* r) { return refcount_dec_and_mutex_lock(r, &rtnl_mutex); }

// ---- The handler table ---------------------------------------------------------------------

namespace {

using handler_array = rtnl_msg_handler* [RTM_NR_MSGTYPES];
// The per-family arrays are allocated at a family's first registration. Slot 0, AF_UNSPEC, doubles
// as the fallback for families without a handler of their own.
handler_array* rtnl_handler_table[RTNL_FAMILY_MAX + 1];

int msgindex(int msgtype) { return msgtype - RTM_BASE; }
// Message types come in groups of four: new, delete, get, set. RTM_GETLINK is 18 and RTM_BASE 16,
// so its index is 2 and its kind KIND_GET.
int msgkind(int msgtype) { return msgindex(msgtype) % 4; }
constexpr int KIND_DEL = 1, KIND_GET = 2;

handler_array* family_table(int protocol) { return rcu_dereference(rtnl_handler_table[protocol]); }

// The result stays valid only inside the caller's RCU read section or while it holds the RTNL.
rtnl_msg_handler* lookup_handler(int protocol, int msgtype)
{
    handler_array* tab = family_table(protocol);
    if (!tab)
        return nullptr;
    return rcu_dereference((*tab)[msgindex(msgtype)]);
}

void free_handler_rcu(rcu_head* head) { kfree(container_of(head, rtnl_msg_handler, rcu)); }

// A number out of range is a programming error in the registering code and stops the system, since
// it would index outside the tables.
void check_range(int protocol, int msgtype)
{
    BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);
    BUG_ON(msgtype < RTM_BASE || msgtype > RTM_MAX);
}

}  // namespace

int rtnl_register_module(::orvek::module* owner, int protocol, int msgtype, rtnl_doit_func request_fn,
                         rtnl_dumpit_func dump_fn, unsigned int flags)
{
    check_range(protocol, msgtype);
    rtnl_lock();
    handler_array* tab = family_table(protocol);
    if (!tab) {
        tab = static_cast<handler_array*>(kzalloc(sizeof(handler_array), GFP_KERNEL));
        if (!tab) {
            rtnl_unlock();
            return -ENOBUFS;
        }
        // The zeroed array can be published before it has entries: lookups take a null slot as "no
        // handler".
        rcu_assign_pointer(rtnl_handler_table[protocol], tab);
    }
    rtnl_msg_handler* old = rcu_dereference_protected((*tab)[msgindex(msgtype)], rtnl_is_locked());
    rtnl_msg_handler* link;
    if (old) {
        // An existing entry is copied, changed and swapped in, so that lookups under RCU see the
        // old one or the new one whole. The copy also lets the request and dump functions be
        // registered in separate calls.
        link = static_cast<rtnl_msg_handler*>(kmemdup(old, sizeof(*old), GFP_KERNEL));
    } else {
        link = static_cast<rtnl_msg_handler*>(kzalloc(sizeof(*link), GFP_KERNEL));
    }
    if (!link) {
        rtnl_unlock();
        return -ENOBUFS;
    }
    // A clash of owner or function only warns; the newer registration still takes effect.
    WARN_ON(link->owner && link->owner != owner);
    link->owner = owner;
    if (request_fn) {
        WARN_ON(link->request_fn && link->request_fn != request_fn);
        link->request_fn = request_fn;
    }
    if (dump_fn) {
        WARN_ON(link->dump_fn && link->dump_fn != dump_fn);
        link->dump_fn = dump_fn;
    }
    WARN_ON((flags & RTNL_HANDLER_BULK_DEL) && msgkind(msgtype) != KIND_DEL);
    // Flags add up over registrations and are cleared only by unregistering.
    link->flags |= flags;
    rcu_assign_pointer((*tab)[msgindex(msgtype)], link);
    if (old)
        call_rcu(&old->rcu, free_handler_rcu);
    rtnl_unlock();
    return 0;
}

void rtnl_register(int protocol, int msgtype, rtnl_doit_func request_fn, rtnl_dumpit_func dump_fn, unsigned int flags)
{
    int err = rtnl_register_module(nullptr, protocol, msgtype, request_fn, dump_fn, flags);
    if (err)
        pr_err("Unable to register rtnetlink message handler, protocol = %d, message type = %d\n", protocol, msgtype);
}

// Removes the request and dump functions together and does not wait for a call already running. An
// empty slot in an existing table also gives 0; -ENOENT means that the family has no table.
int rtnl_unregister(int protocol, int msgtype)
{
    check_range(protocol, msgtype);
    rtnl_lock();
    handler_array* tab = family_table(protocol);
    if (!tab) {
        rtnl_unlock();
        return -ENOENT;
    }
    rtnl_msg_handler* old = rcu_dereference_protected((*tab)[msgindex(msgtype)], rtnl_is_locked());
    rcu_assign_pointer((*tab)[msgindex(msgtype)], static_cast<rtnl_msg_handler*>(nullptr));
    rtnl_unlock();
    if (old)
        call_rcu(&old->rcu, free_handler_rcu);
    return 0;
}

int __rtnl_register_many(const rtnl_handler_spec* handlers, int n)
{
    for (int i = 0; i < n; i++) {
        const rtnl_handler_spec& h = handlers[i];
        int err = rtnl_register_module(h.owner, h.protocol, h.msgtype, h.request_fn, h.dump_fn, h.flags);
        if (err) {
            // If entry 2 fails, entries 1 and 0 are unregistered again in that order, and the
            // error is passed on.
            __rtnl_unregister_many(handlers, i);
            return err;
        }
    }
    return 0;
}

void __rtnl_unregister_many(const rtnl_handler_spec* handlers, int n)
{
    for (int i = n - 1; i >= 0; i--)
        rtnl_unregister(handlers[i].protocol, handlers[i].msgtype);
}

void rtnl_unregister_all(int protocol)
{
    BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);
    rtnl_lock();
    handler_array* tab = family_table(protocol);
    if (!tab) {
        rtnl_unlock();
        return;
    }
    // The table is unpublished first, so that new lookups find no family here, and its entries are
    // then retired one by one.
    rcu_assign_pointer(rtnl_handler_table[protocol], static_cast<handler_array*>(nullptr));
    for (int i = 0; i < RTM_NR_MSGTYPES; i++) {
        rtnl_msg_handler* link = rcu_dereference_protected((*tab)[i], rtnl_is_locked());
        if (!link)
            continue;
        rcu_assign_pointer((*tab)[i], static_cast<rtnl_msg_handler*>(nullptr));
        call_rcu(&link->rcu, free_handler_rcu);
    }
    rtnl_unlock();
    // A reader may have fetched the table pointer just before it was cleared, so the array is
    // freed only after such readers are done. The wait comes after the unlock so as not to hold up
    // other RTNL users.
    synchronize_net();
    kfree(tab);
}

// ---- Sending -------------------------------------------------------------------------------

int rtnetlink_send(sk_buff* skb, struct net* net, u32 pid, unsigned int group, int echo)
{
    return nlmsg_notify(net->rtnl, skb, pid, group, echo, GFP_KERNEL);
}

int rtnl_unicast(sk_buff* skb, struct net* net, u32 pid) { return nlmsg_unicast(net->rtnl, skb, pid); }

void rtnl_notify(sk_buff* skb, struct net* net, u32 pid, u32 group, const nlmsghdr* nlh, gfp_t flags)
{
    // The sender gets its own copy only if the request that caused the change asked for an echo;
    // nlh may be null when there was no request.
    int report = nlh && (nlh->nlmsg_flags & NLM_F_ECHO) ? 1 : 0;
    nlmsg_notify(net->rtnl, skb, pid, group, report, flags);
}

void rtnl_set_sk_err(struct net* net, u32 group, int error) { netlink_set_err(net->rtnl, 0, group, error); }

// ---- Namespace access checks ---------------------------------------------------------------

struct net* rtnl_get_net_ns_capable(struct sock* sk, int netnsid)
{
    // The lookup takes a reference on the namespace. It is dropped on denial and otherwise passes
    // to the caller, who must put_net it; failures are ERR_PTRs, not null.
    struct net* net = get_net_ns_by_id(sock_net(sk), netnsid);
    if (!net)
        return ERR_PTR<struct net>(-EINVAL);
    // The opener of the socket must be allowed over the namespace.
    if (!sk_ns_capable(sk, net->user_ns, CAP_NET_ADMIN)) {
        put_net(net);
        return ERR_PTR<struct net>(-EACCES);
    }
    return net;
}

bool rtnl_dev_link_net_capable(const net_device* dev, struct net* net)
{
    // Within the device's own namespace no further right is needed; a different one requires
    // CAP_NET_ADMIN over it.
    if (net_eq(dev_net(dev), net))
        return true;
    return ns_capable(net->user_ns, CAP_NET_ADMIN);
}

// ---- The dispatcher ------------------------------------------------------------------------

namespace {

// The smallest buffer a get-link dump needs: room for the largest device's
// message under the request's filter mask, or 3840 without a mask.
u32 rtnl_calcit(sk_buff* skb, nlmsghdr* nlh)
{
    constexpr u32 DEFAULT = 3840;
    // Some senders put only the short rtgenmsg in front of the attributes. A payload of 4 bytes,
    // for example, is below the 16 of an ifinfomsg and is read that way.
    int hdrlen = nlmsg_len(nlh) < int(sizeof(ifinfomsg)) ? int(sizeof(rtgenmsg)) : int(sizeof(ifinfomsg));
    if (nlh->nlmsg_len < u32(nlmsg_msg_size(hdrlen))) {
        do_trace_netlink_extack("Invalid header length");
        return DEFAULT;
    }
    nlattr* tb[IFLA_MAX + 1];
    if (__nla_parse(tb, IFLA_MAX, nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), rtnl_link_policy,
                    nla_validate_liberal, nullptr) < 0)
        return DEFAULT;
    if (!tb[IFLA_EXT_MASK])
        return DEFAULT;
    u32 ext_filter_mask = nla_get_u32(tb[IFLA_EXT_MASK]);
    if (!ext_filter_mask)
        return DEFAULT;
    // Taking the largest device means that each device's message fits the buffer at least on its
    // own. The walk needs just RCU, as the dump itself has not started yet.
    size_t min_ifinfo_dump_size = 0;
    struct net* net = sock_net(skb->sk);
    rcu_read_guard rcu;
    for_each_netdev(net, dev) {
        size_t s = if_nlmsg_size(dev, ext_filter_mask);
        if (s > min_ifinfo_dump_size)
            min_ifinfo_dump_size = s;
    }
    return u32(nlmsg_total_size(int(min_ifinfo_dump_size)));
}

int rtnetlink_rcv_msg(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    struct net* net = sock_net(skb->sk);
    int type = nlh->nlmsg_type;
    // Checked before the type is used as a table index.
    if (type > RTM_MAX)
        return -EOPNOTSUPP;
    type -= RTM_BASE;
    // A message without payload carries nothing to do.
    if (nlmsg_len(nlh) < int(sizeof(rtgenmsg)))
        return 0;
    // A family beyond the table is treated as AF_UNSPEC instead of being refused.
    int family = static_cast<const rtgenmsg*>(nlmsg_data(nlh))->rtgen_family;
    if (family > RTNL_FAMILY_MAX)
        family = 0;
    int kind = type & 3;
    int msgtype = type + RTM_BASE;

    if (kind == KIND_GET && (nlh->nlmsg_flags & NLM_F_DUMP)) {
        rtnl_dumpit_func dumpit = nullptr;
        ::orvek::module* owner = nullptr;
        u32 hflags = 0;
        u32 min_dump_alloc = 0;
        {
            rcu_read_guard rcu;
            rtnl_msg_handler* link = lookup_handler(family, msgtype);
            if (!link || !link->dump_fn) {
                // The family has no dump of its own, so the AF_UNSPEC one serves; for addresses
                // and routes that is rtnl_dump_all.
                family = 0;
                link = lookup_handler(0, msgtype);
                if (!link || !link->dump_fn)
                    return -EOPNOTSUPP;
            }
            dumpit = link->dump_fn;
            owner = link->owner;
            hflags = link->flags;
            // The reference must be taken inside the RCU section: once outside, the handler could
            // be unregistered and its module unloaded before the call.
            if (!try_module_get(owner))
                return -EPROTONOSUPPORT;
        }
        // Link messages can outgrow the usual dump buffer, so only this type has its minimum size
        // worked out.
        if (msgtype == RTM_GETLINK)
            min_dump_alloc = rtnl_calcit(skb, nlh);
        netlink_dump_request c{};
        c.dump = dumpit;
        c.min_dump_alloc = min_dump_alloc;
        c.module = owner;
        c.flags = int(hflags);
        int err = netlink_dump_start(net->rtnl, skb, nlh, &c);
        // The dump holds its own reference on the module while it runs.
        module_put(owner);
        return err;
    }

    // Reading is open to everyone at this point, while new, delete and set need CAP_NET_ADMIN. The
    // dump branch above takes only gets, so it does not bypass this check.
    if (kind != KIND_GET && !netlink_net_capable(skb, CAP_NET_ADMIN))
        return -EPERM;

    rtnl_doit_func doit = nullptr;
    ::orvek::module* owner = nullptr;
    u32 hflags = 0;
    {
        rcu_read_guard rcu;
        rtnl_msg_handler* link = lookup_handler(family, msgtype);
        if (!link || !link->request_fn) {
            // Remembered so that the second lookup, under the RTNL, goes to the same table.
            family = 0;
            link = lookup_handler(0, msgtype);
            if (!link || !link->request_fn)
                return -EOPNOTSUPP;
        }
        owner = link->owner;
        hflags = link->flags;
        doit = link->request_fn;
        if (!try_module_get(owner))
            return -EPROTONOSUPPORT;
    }

    int err;
    // Refused before the handler runs, since one that does not know the flag could take the
    // request for an ordinary delete.
    if (kind == KIND_DEL && (nlh->nlmsg_flags & NLM_F_BULK) && !(hflags & RTNL_HANDLER_BULK_DEL)) {
        nl_set_err_msg(extack, "Bulk delete is not supported");
        err = -EOPNOTSUPP;
    } else if (hflags & RTNL_HANDLER_UNLOCKED) {
        err = doit ? doit(skb, nlh, extack) : -EOPNOTSUPP;
    } else {
        rtnl_lock();
        // The handler may have been replaced while the lock was awaited.
        rtnl_msg_handler* link = lookup_handler(family, msgtype);
        // Uses the entry just looked up, not the doit read earlier. With the RTNL held it cannot
        // be replaced during the call, so no RCU section is needed, and a handler that has gone
        // gives -EOPNOTSUPP.
        err = link && link->request_fn ? link->request_fn(skb, nlh, extack) : -EOPNOTSUPP;
        rtnl_unlock();
    }
    module_put(owner);
    return err;
}

void rtnetlink_rcv(sk_buff* skb) { netlink_rcv_skb(skb, rtnetlink_rcv_msg); }

int rtnetlink_bind(struct net* net, int group)
{
    // The two groups named here need CAP_NET_ADMIN over the namespace; any other group can be
    // joined without a check here.
    switch (group) {
    case RTNLGRP_IPV4_MROUTE_R:
    case RTNLGRP_IPV6_MROUTE_R:
        if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
            return -EPERM;
        break;
    default:
        break;
    }
    return 0;
}

// The dump of one type across every family, resumable by family.
int rtnl_dump_all(sk_buff* skb, netlink_callback* cb)
{
    int idx;
    int s_idx = cb->family;
    int type = cb->nlh->nlmsg_type;
    int ret = 0;
    // Starts at 1 because slot 0 is where rtnl_dump_all itself is registered.
    if (s_idx == 0)
        s_idx = 1;
    for (idx = 1; idx <= RTNL_FAMILY_MAX; idx++) {
        if (idx < s_idx || idx == AF_PACKET)
            continue;
        rtnl_dumpit_func dumpit;
        {
            rcu_read_guard rcu;
            rtnl_msg_handler* link = lookup_handler(idx, type);
            if (!link)
                continue;
            dumpit = link->dump_fn;
        }
        if (!dumpit)
            continue;
        // A family after the resumed one must start with fresh state, while the resumed one needs
        // its saved args to go on where it stopped.
        if (idx > s_idx) {
            memset(&cb->args[0], 0, sizeof(cb->args));
            cb->prev_seq = 0;
            cb->seq = 0;
        }
        ret = dumpit(skb, cb);
        if (ret)
            break;
    }
    // If family 2 fills the buffer, the loop breaks and 2 is stored, so the next call resumes
    // there with its args intact. After the last family RTNL_FAMILY_MAX + 1 is stored; the next
    // call then skips them all and returns 0, which ends the dump.
    cb->family = u16(idx);
    return skb->len ? int(skb->len) : ret;
}

// Device events that listeners learn of as a new-link message, with the
// event number the message carries.
int rtnetlink_event(notifier_block*, unsigned long event, void* ptr)
{
    net_device* dev = netdev_notifier_info_to_dev(ptr);
    u32 ev;
    switch (event) {
    case NETDEV_REBOOT:
        ev = IFLA_EVENT_REBOOT;
        break;
    case NETDEV_FEAT_CHANGE:
        ev = IFLA_EVENT_FEATURES;
        break;
    case NETDEV_BONDING_FAILOVER:
        ev = IFLA_EVENT_BONDING_FAILOVER;
        break;
    case NETDEV_NOTIFY_PEERS:
        ev = IFLA_EVENT_NOTIFY_PEERS;
        break;
    case NETDEV_RESEND_IGMP:
        ev = IFLA_EVENT_IGMP_RESEND;
        break;
    case NETDEV_CHANGEINFODATA:
        ev = IFLA_EVENT_BONDING_OPTIONS;
        break;
    case NETDEV_CHANGEMTU:
    case NETDEV_CHANGEADDR:
    case NETDEV_CHANGENAME:
    case NETDEV_POST_TYPE_CHANGE:
    case NETDEV_CHANGEUPPER:
    case NETDEV_CHANGELOWERSTATE:
    case NETDEV_CHANGE_TX_QUEUE_LEN:
        ev = IFLA_EVENT_NONE;
        break;
    default:
        return NOTIFY_DONE;
    }
    // Devices still being set up or already on their way out are not announced from here.
    if (dev->reg_state != NETREG_REGISTERED)
        return NOTIFY_DONE;
    // If no message can be built the event goes unannounced; NOTIFY_DONE lets the rest of the
    // notifier chain run either way.
    sk_buff* skb = rtmsg_ifinfo_build_skb(RTM_NEWLINK, dev, 0, ev, GFP_KERNEL, nullptr, 0, 0, nullptr);
    if (skb)
        rtmsg_ifinfo_send(skb, dev, GFP_KERNEL, 0, nullptr);
    return NOTIFY_DONE;
}

notifier_block rtnetlink_dev_notifier = {.notifier_call = rtnetlink_event, .next = nullptr, .priority = 0};

int rtnetlink_net_init(struct net* net)
{
    netlink_kernel_cfg cfg{};
    cfg.groups = RTNLGRP_MAX;
    cfg.input = rtnetlink_rcv;
    // Makes netlink run dump callbacks under the RTNL, which is why the dump path in
    // rtnetlink_rcv_msg does not take it itself.
    cfg.cb_mutex = &rtnl_mutex;
    cfg.flags = NETLINK_CFG_NONROOT_RECV;
    cfg.bind = rtnetlink_bind;
    struct sock* sk = __netlink_kernel_create(net, NETLINK_ROUTE, nullptr, &cfg);
    if (!sk)
        return -ENOMEM;
    net->rtnl = sk;
    return 0;
}

void rtnetlink_net_exit(struct net* net)
{
    netlink_kernel_release(net->rtnl);
    net->rtnl = nullptr;
}

pernet_operations rtnetlink_net_ops = {
    .list = {nullptr, nullptr},
    .init = rtnetlink_net_init,
    .exit = rtnetlink_net_exit,
    .size = 0,
};

}  // namespace

// At the level after the socket layer's and the netlink core's start-up,
// whose kernel sockets it needs.
__init int rtnetlink_init()
{
    // The sockets come before the device notifier, whose messages go out through them. Without
    // them nothing could configure the network, so failure is fatal.
    if (register_pernet_subsys(&rtnetlink_net_ops))
        panic("rtnetlink_init: cannot initialize rtnetlink\n");
    register_netdevice_notifier(&rtnetlink_dev_notifier);

    rtnl_register(AF_UNSPEC, RTM_GETLINK, rtnl_getlink, rtnl_dump_ifinfo, 0);
    rtnl_register_link_requests();
    // No request function is given: a get without NLM_F_DUMP, for a family without its own
    // handler, ends in -EOPNOTSUPP.
    rtnl_register(AF_UNSPEC, RTM_GETADDR, nullptr, rtnl_dump_all, 0);
    rtnl_register(AF_UNSPEC, RTM_GETROUTE, nullptr, rtnl_dump_all, 0);
    rtnl_register(AF_UNSPEC, RTM_GETNETCONF, nullptr, rtnl_dump_all, 0);
    rtnl_register_linkprop_requests();
    rtnl_register_bridge_requests();
    rtnl_register_stats_requests();
    rtnl_register_mdb_requests();
    return 0;
}
postcore_initcall(rtnetlink_init);

// ---- Link kinds ----------------------------------------------------------------------------

namespace {

LIST_HEAD(rtnl_link_kinds);
LIST_HEAD(rtnl_af_list);

}  // namespace

// Walks the list without RCU, so the caller must hold the RTNL, also for as long as it uses the
// result.
const rtnl_link_ops* rtnl_link_kind_find(const char* kind)
{
    for (rtnl_link_ops& ops : list_entries<&rtnl_link_ops::list>(&rtnl_link_kinds)) {
        if (!strcmp(ops.kind_name, kind))
            return &ops;
    }
    return nullptr;
}

int __rtnl_link_register(rtnl_link_ops* ops)
{
    // Kind names are unique; a second registration is refused and leaves the list as it was.
    if (rtnl_link_kind_find(ops->kind_name))
        return -EEXIST;
    // A kind that makes devices is deletable through link messages unless
    // it says how; one that makes none stays undeletable.
    if ((ops->alloc_link_dev || ops->setup_link_dev) && !ops->delete_link_dev)
        ops->delete_link_dev = unregister_netdevice_queue;
    list_add_tail(&ops->list, &rtnl_link_kinds);
    return 0;
}

int rtnl_link_register(rtnl_link_ops* ops)
{
    // The parse buffers of link requests hold only so many entries.
    if (ops->max_attr > RTNL_MAX_TYPE || ops->slave_max_attr > RTNL_SLAVE_MAX_TYPE) {
        WARN_ON(1);
        return -EINVAL;
    }
    rtnl_lock();
    int err = __rtnl_link_register(ops);
    rtnl_unlock();
    return err;
}

// Deletes the kind's devices in every namespace before unlisting it, because they point at ops.
// delete_link_dev is given a list to queue on, so that each namespace's devices are unregistered
// in one batch.
void __rtnl_link_unregister(rtnl_link_ops* ops)
{
    for (struct net& net : list_entries<&net::list>(&net_namespace_list)) {
        LIST_HEAD(list_kill);
        for_each_netdev(&net, dev) {
            if (dev->rtnl_link_ops == ops)
                ops->delete_link_dev(dev, &list_kill);
        }
        unregister_netdevice_many(&list_kill);
    }
    list_del(&ops->list);
}

namespace {

// Returns with RTNL held once no namespace has an unregistration in flight.
void rtnl_lock_unregistering_all()
{
    wait_entry wait;
    init_wait_entry(&wait, 0);
    wait.wake_fn = woken_wake_function;
    // Queued before the first test, so that a wake-up arriving between the test and the sleep is
    // not lost.
    add_wait_queue(&netdev_unregistering_wait, &wait);
    for (;;) {
        bool unregistering = false;
        rtnl_lock();
        for (struct net& net : list_entries<&net::list>(&net_namespace_list)) {
            if (atomic_read(&net.dev_unreg_count) > 0) {
                unregistering = true;
                break;
            }
        }
        if (!unregistering)
            break;
        // The RTNL has to be dropped for the sleep, as the unregistrations waited for may need it
        // to finish. The count is tested afresh on each round because new ones can begin
        // meanwhile.
        __rtnl_unlock();
        wait_woken(&wait, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
    }
    remove_wait_queue(&netdev_unregistering_wait, &wait);
}

}  // namespace

void rtnl_link_unregister(rtnl_link_ops* ops)
{
    // Taken before the RTNL, and released after it, to keep namespaces from being set up or torn
    // down during the walk; one that appeared midway could hold devices the walk misses.
    down_write(&pernet_ops_rwsem);
    rtnl_lock_unregistering_all();
    __rtnl_link_unregister(ops);
    rtnl_unlock();
    up_write(&pernet_ops_rwsem);
}

bool rtnl_link_refund_allowed(const net_device* dev)
{
    // A device without a link kind may be moved back; one with a kind only if the kind says so.
    return !dev->rtnl_link_ops || dev->rtnl_link_ops->refund_on_exit;
}

// ---- Address families ----------------------------------------------------------------------

const rtnl_af_ops* rtnl_af_lookup(int family)
{
    ASSERT_RTNL();
    for (rtnl_af_ops& ops : list_entries<&rtnl_af_ops::list>(&rtnl_af_list)) {
        if (ops.family == family)
            return &ops;
    }
    return nullptr;
}

void rtnl_af_register(rtnl_af_ops* ops)
{
    rtnl_lock();
    // Added with the RCU variant because the list may also be walked without the RTNL.
    list_add_tail_rcu(&ops->list, &rtnl_af_list);
    rtnl_unlock();
}

void rtnl_af_unregister(rtnl_af_ops* ops)
{
    rtnl_lock();
    list_del_rcu(&ops->list);
    rtnl_unlock();
    // After this wait no RCU reader can still be looking at ops, so the caller may free it or
    // unload its module.
    synchronize_rcu();
}

// Hands out the bare list: walk it under the RTNL or RCU.
list_head* rtnl_af_ops_list() { return &rtnl_af_list; }

EXPORT_SYMBOL(rtnl_lock);
EXPORT_SYMBOL(rtnl_unlock);
EXPORT_SYMBOL(__rtnl_link_register);
EXPORT_SYMBOL(__rtnl_link_unregister);
EXPORT_SYMBOL(rtnl_link_unregister);
EXPORT_SYMBOL(refcount_dec_and_rtnl_lock);
EXPORT_SYMBOL(rtnetlink_send);
EXPORT_SYMBOL(rtnl_dev_link_net_capable);
EXPORT_SYMBOL(rtnl_get_net_ns_capable);
EXPORT_SYMBOL(rtnl_is_locked);
EXPORT_SYMBOL(rtnl_kfree_skbs);
EXPORT_SYMBOL(rtnl_lock_killable);
EXPORT_SYMBOL(rtnl_notify);
EXPORT_SYMBOL(rtnl_set_sk_err);
EXPORT_SYMBOL(rtnl_trylock);
EXPORT_SYMBOL(rtnl_unicast);
EXPORT_SYMBOL(__rtnl_unlock);

}  // namespace orvek
