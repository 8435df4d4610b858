// Anycast addresses: the joins of sockets and of address configuration,
// each device's list of its anycast addresses with their local routes, the
// system-wide hash that tells whether an address is one of the host's, and
// /proc/net/anycast6.
//
// Locking: every change runs under RTNL (warned once when it is not held).
// A device's list changes under its IPv6 lock with bottom halves disabled;
// the hash under anycast_hash_lock, read under RCU. An entry is freed after
// a grace period once its last reference goes; the list and the hash reach
// it through the list's reference.
#include <orvek/addrconf.h>
#include <orvek/capability.h>
#include <orvek/errno.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6.h>
#include <orvek/ipv6_sock.h>
#include <orvek/jiffies.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/proc_fs.h>
#include <orvek/rculist.h>
#include <orvek/rtnetlink.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/sock.h>

namespace orvek {

namespace {

// Counts anycast joins per device address and answers whether an address is anycast on this host.
// A socket join is recorded on the socket and passed to __ipv6_dev_ac_inc, which either raises the
// count of an existing entry or builds one with its route, hash link and solicited-node group.
// Dropping and closing go back through __ipv6_dev_ac_dec, and aca_retire undoes the set-up once
// the count reaches zero. Lookups read one device's list or, without a device, the hash.
// ipv6_anycast_init empties the buckets, so it has to run before the first join.
constexpr unsigned ANYCAST_HASH_SHIFT = 8;
// One table serves all network namespaces, so a bucket can hold equal addresses of different ones;
// a reader must compare the namespace as well as the address.
hlist_head anycast_addr_hash[1u << ANYCAST_HASH_SHIFT];
constinit spinlock_t anycast_hash_lock = {};

unsigned anycast_hash(const struct net* net, const in6_addr* addr)
{
    // The words are folded as stored. Their byte order does not matter, because insertion and
    // lookup read them the same way.
    u32 v = u32(addr->s6_addr32[0]) ^ u32(addr->s6_addr32[1]) ^ u32(addr->s6_addr32[2]) ^ u32(addr->s6_addr32[3]);
    // The multiplication carries the mixing into the high bits, so the top 8 are kept: a shift by
    // 32 - 8 = 24 gives 0 to 255, one value per bucket.
    return ((v ^ net->hash_mix) * 0x61C88647u) >> (32 - ANYCAST_HASH_SHIFT);
}

// Drops the route reference taken in aca_alloc only after the grace period, because a reader that
// found the entry in the hash may still follow ac_route until then.
void aca_free_rcu(rcu_head* h)
{
    anycast_entry* aca = owner_of<&anycast_entry::ac_rcu>(h);
    fib6_info_release(aca->ac_route);
    kfree(aca);
}

// Needs a reference that is already held: once the count has reached zero the entry is queued for
// freeing and must not be revived.
void aca_get(anycast_entry* aca) { refcount_inc(&aca->ac_refs); }

void aca_put(anycast_entry* aca)
{
    if (refcount_dec_and_test(&aca->ac_refs))
        call_rcu(&aca->ac_rcu, aca_free_rcu);
}

// Returns an entry with one user and one reference, the latter meant for the device's list. The
// entry takes its own hold on the route, so on failure the caller still has its reference to
// release.
anycast_entry* aca_alloc(fib6_info* f6i, const in6_addr* addr)
{
    // The caller holds the device's lock with bottom halves disabled, so the allocation must not
    // sleep.
    auto* aca = static_cast<anycast_entry*>(kzalloc(sizeof(anycast_entry), GFP_ATOMIC));
    if (!aca)
        return nullptr;
    aca->ac_addr = *addr;
    fib6_info_hold(f6i);
    aca->ac_route = f6i;
    INIT_HLIST_NODE(&aca->ac_hash_node);
    aca->ac_users = 1;
    aca->ac_created = aca->ac_updated = jiffies;
    refcount_set(&aca->ac_refs, 1);
    return aca;
}

void ipv6_add_acaddr_hash(struct net* net, anycast_entry* aca)
{
    spin_bh_guard lock(&anycast_hash_lock);
    // A lookup without the lock can see the entry as soon as it is linked, so its address and
    // route must be set before this.
    hlist_add_head_rcu(&aca->ac_hash_node, &anycast_addr_hash[anycast_hash(net, &aca->ac_addr)]);
}

void ipv6_del_acaddr_hash(anycast_entry* aca)
{
    spin_bh_guard lock(&anycast_hash_lock);
    // INIT_HLIST_NODE in aca_alloc marks the node as unhashed, so removing an entry that is not in
    // the table does nothing.
    hlist_del_init_rcu(&aca->ac_hash_node);
}

// What leaving the last join of an entry undoes: the hash, the
// solicited-node group and the route; then the list's reference.
void aca_retire(inet6_dev* idev, anycast_entry* aca)
{
    // The entry must already be off the device's list and the device's lock released. The hash
    // goes first, so that new lookups stop finding the address before its route is removed; the
    // put comes last because the steps before it still use ac_addr and ac_route.
    ipv6_del_acaddr_hash(aca);
    addrconf_leave_solict(idev, &aca->ac_addr);
    ip6_del_rt(dev_net(idev->dev), aca->ac_route, false);
    aca_put(aca);
}

}  // namespace

// ---- Device joins ----

int __ipv6_dev_ac_inc(inet6_dev* idev, const in6_addr* addr)
{
    ASSERT_RTNL();
    write_lock_bh(&idev->lock);
    // The test and the insertion below share one hold of the lock, so a device already marked dead
    // gets no new entry.
    if (idev->dead) {
        write_unlock_bh(&idev->lock);
        return -ENODEV;
    }
    for (anycast_entry* aca = idev->anycast_list; aca; aca = aca->ac_next) {
        if (ipv6_addr_equal(&aca->ac_addr, addr)) {
            // A repeated join only counts: after two joins ac_users is 2, and the one route and
            // hash link serve both.
            aca->ac_users++;
            write_unlock_bh(&idev->lock);
            return 0;
        }
    }
    struct net* net = dev_net(idev->dev);
    // Route and entry are allocated with the lock still held, hence GFP_ATOMIC, so the result of
    // the search above stays true until the new entry is linked.
    fib6_info* f6i = addrconf_f6i_alloc(net, idev, addr, true, GFP_ATOMIC, nullptr);
    if (IS_ERR(f6i)) {
        write_unlock_bh(&idev->lock);
        return int(PTR_ERR(f6i));
    }
    anycast_entry* aca = aca_alloc(f6i, addr);
    if (!aca) {
        fib6_info_release(f6i);
        write_unlock_bh(&idev->lock);
        return -ENOMEM;
    }
    // Held across the unlocked steps below: the list already shows it.
    aca_get(aca);
    aca->ac_next = idev->anycast_list;
    // ac_next is set before this, so a reader arriving through the new head finds the rest of the
    // list. The reference count is now 2: one for the list, one for this call.
    rcu_assign_pointer(idev->anycast_list, aca);
    write_unlock_bh(&idev->lock);
    // These steps run without the device's lock; RTNL keeps another join or leave from coming
    // between them.
    ipv6_add_acaddr_hash(net, aca);
    ip6_ins_rt(net, f6i);
    addrconf_join_solict(idev->dev, &aca->ac_addr);
    aca_put(aca);
    return 0;
}

int __ipv6_dev_ac_dec(inet6_dev* idev, const in6_addr* addr)
{
    ASSERT_RTNL();
    write_lock_bh(&idev->lock);
    anycast_entry* prev = nullptr;
    anycast_entry* aca = idev->anycast_list;
    for (; aca; prev = aca, aca = aca->ac_next)
        if (ipv6_addr_equal(&aca->ac_addr, addr))
            break;
    if (!aca) {
        write_unlock_bh(&idev->lock);
        return -ENOENT;
    }
    // With two users the first leave goes from 2 to 1 and stops here; the second goes from 1 to 0
    // and unlinks the entry.
    if (--aca->ac_users > 0) {
        write_unlock_bh(&idev->lock);
        return 0;
    }
    // A null prev means the match is the first entry, so the head itself has to move.
    if (prev)
        prev->ac_next = aca->ac_next;
    else
        idev->anycast_list = aca->ac_next;
    write_unlock_bh(&idev->lock);
    aca_retire(idev, aca);
    return 0;
}

void ipv6_ac_destroy_dev(inet6_dev* idev)
{
    ASSERT_RTNL();
    write_lock_bh(&idev->lock);
    // Entries go whatever their user count. The lock is dropped around aca_retire and the head
    // read afresh afterwards, so no list pointer is carried across the gap. A socket that drops
    // its join later gets -ENOENT from __ipv6_dev_ac_dec, which the socket paths ignore.
    while (anycast_entry* aca = idev->anycast_list) {
        idev->anycast_list = aca->ac_next;
        write_unlock_bh(&idev->lock);
        aca_retire(idev, aca);
        write_lock_bh(&idev->lock);
    }
    write_unlock_bh(&idev->lock);
}

// ---- Socket joins ----

int ipv6_sock_ac_join(struct sock* sk, int ifindex, const in6_addr* addr)
{
    ASSERT_RTNL();
    struct net* net = sock_net(sk);
    if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    if (ipv6_addr_is_multicast(addr))
        return -EINVAL;
    net_device* dev = ifindex ? __dev_get_by_index(net, ifindex) : nullptr;
    // An address the host already has as a unicast one cannot be joined as anycast. With ifindex
    // 0, dev is still null here.
    if (ipv6_chk_addr_and_flags(net, addr, dev, true, 0, IFA_F_TENTATIVE))
        return -EINVAL;
    // The memory is charged to the socket, so it has to go back through sock_kfree_s with the same
    // size, as the error path and both leaving paths do.
    auto* pac = static_cast<anycast_sock_entry*>(sock_kmalloc(sk, int(sizeof(anycast_sock_entry)), GFP_KERNEL));
    if (!pac)
        return -ENOMEM;
    pac->sac_next = nullptr;
    pac->sac_addr = *addr;
    int err;
    if (ifindex == 0) {
        // The device the address is routed to; a router without such a
        // route takes any device that is up.
        rt6_info* rt = rt6_lookup(net, addr, nullptr, 0, nullptr, 0);
        if (rt) {
            dev = rt->dst.device;
            // dev stays usable after the route is released because RTNL keeps the device from
            // being unregistered meanwhile.
            dst_release(&rt->dst);
        } else {
            const ipv6_devconf* all = net->ipv6.devconf_all;
            if (!all || !READ_ONCE(all->forwarding)) {
                err = -EADDRNOTAVAIL;
                goto error;
            }
            // IFF_LOOPBACK is in the mask but not in the wanted value, so this finds a device that
            // is up and is not a loopback.
            dev = __dev_get_by_flags(net, IFF_UP, IFF_UP | IFF_LOOPBACK);
        }
    }
    if (!dev) {
        err = -ENODEV;
        goto error;
    }
    {
        inet6_dev* idev = __in6_dev_get(dev);
        if (!idev) {
            // A device the caller named gives -ENODEV; one that was picked here gives
            // -EADDRNOTAVAIL, since the caller asked only for the address.
            err = ifindex ? -ENODEV : -EADDRNOTAVAIL;
            goto error;
        }
        // The index found is stored even when the caller passed 0, so that leaving reaches the
        // device that was really joined.
        pac->sac_ifindex = dev->ifindex;
        // A host answers only for addresses of its own prefixes.
        if (!READ_ONCE(idev->conf.forwarding) && !ipv6_chk_prefix(addr, dev)) {
            err = -EADDRNOTAVAIL;
            goto error;
        }
        err = __ipv6_dev_ac_inc(idev, addr);
        if (err)
            goto error;
    }
    {
        ipv6_sock_info* np = inet6_sk_part(sk);
        // Linked only after the device join succeeded, so an entry on this list stands for one
        // count to give back. Joining the same address twice makes two entries.
        pac->sac_next = np->ac_memberships;
        np->ac_memberships = pac;
    }
    return 0;
error:
    sock_kfree_s(sk, pac, int(sizeof(*pac)));
    return err;
}

int ipv6_sock_ac_drop(struct sock* sk, int ifindex, const in6_addr* addr)
{
    ASSERT_RTNL();
    ipv6_sock_info* np = inet6_sk_part(sk);
    anycast_sock_entry* prev = nullptr;
    anycast_sock_entry* pac = np->ac_memberships;
    // With ifindex 0 the first entry with this address matches whatever its device, and since
    // joins are added at the head that is the latest one.
    for (; pac; prev = pac, pac = pac->sac_next)
        if ((ifindex == 0 || pac->sac_ifindex == ifindex) && ipv6_addr_equal(&pac->sac_addr, addr))
            break;
    if (!pac)
        return -ENOENT;
    if (prev)
        prev->sac_next = pac->sac_next;
    else
        np->ac_memberships = pac->sac_next;
    // The device may have gone since the join; then there is no count to give back and just the
    // socket's entry is freed.
    net_device* dev = __dev_get_by_index(sock_net(sk), pac->sac_ifindex);
    if (dev) {
        inet6_dev* idev = __in6_dev_get(dev);
        if (idev)
            __ipv6_dev_ac_dec(idev, &pac->sac_addr);
    }
    sock_kfree_s(sk, pac, int(sizeof(*pac)));
    return 0;
}

void __ipv6_sock_ac_close(struct sock* sk)
{
    ASSERT_RTNL();
    ipv6_sock_info* np = inet6_sk_part(sk);
    anycast_sock_entry* pac = np->ac_memberships;
    np->ac_memberships = nullptr;
    int prev_index = 0;
    net_device* dev = nullptr;
    while (pac) {
        anycast_sock_entry* next = pac->sac_next;
        // The device is looked up again only when the index changes, so a run of joins on one
        // device costs one lookup. The starting 0 is no device's index.
        if (pac->sac_ifindex != prev_index) {
            prev_index = pac->sac_ifindex;
            dev = __dev_get_by_index(sock_net(sk), prev_index);
        }
        if (dev) {
            inet6_dev* idev = __in6_dev_get(dev);
            if (idev)
                __ipv6_dev_ac_dec(idev, &pac->sac_addr);
        }
        sock_kfree_s(sk, pac, int(sizeof(*pac)));
        pac = next;
    }
}

void ipv6_sock_ac_close(struct sock* sk)
{
    // Spares a socket without anycast joins from taking RTNL when it closes.
    if (!READ_ONCE(inet6_sk_part(sk)->ac_memberships))
        return;
    rtnl_lock();
    __ipv6_sock_ac_close(sk);
    rtnl_unlock();
}

// ---- Lookups ----

namespace {

bool ipv6_chk_acast_dev(net_device* dev, const in6_addr* addr)
{
    // The caller's RCU read section keeps the device's IPv6 state in place while its lock is
    // taken.
    inet6_dev* idev = __in6_dev_get(dev);
    if (!idev)
        return false;
    read_lock_bh(&idev->lock);
    bool found = false;
    for (anycast_entry* aca = idev->anycast_list; aca && !found; aca = aca->ac_next)
        found = ipv6_addr_equal(&aca->ac_addr, addr);
    read_unlock_bh(&idev->lock);
    return found;
}

net_device* aca_device(const anycast_entry* aca)
{
    fib6_info* f6i = aca->ac_route;
    // A route that uses a shared nexthop object names no device of its own, so the result is null
    // and ipv6_chk_acast_addr passes over the entry.
    return f6i->nh ? nullptr : f6i->fib6_nh[0].nh_common.nhc_dev;
}

}  // namespace

bool ipv6_chk_acast_addr(struct net* net, net_device* dev, const in6_addr* addr)
{
    rcu_read_guard guard;
    if (dev)
        return ipv6_chk_acast_dev(dev, addr);
    unsigned h = anycast_hash(net, addr);
    for (hlist_node* n = rcu_dereference(anycast_addr_hash[h].first); n; n = rcu_dereference(n->next)) {
        anycast_entry* aca = owner_of<&anycast_entry::ac_hash_node>(n);
        net_device* nh_dev = aca_device(aca);
        if (nh_dev && net_eq(dev_net(nh_dev), net) && ipv6_addr_equal(&aca->ac_addr, addr))
            return true;
    }
    return false;
}

bool ipv6_chk_acast_addr_src(struct net* net, net_device* dev, const in6_addr* addr)
{
    // A link-local address has meaning only on its link, so it is searched on the given device;
    // for others the null device selects the namespace-wide search.
    return ipv6_chk_acast_addr(net, (ipv6_addr_type(addr) & ADDR_TYPE_LINKLOCAL) ? dev : nullptr, addr);
}

// ---- /proc/net/anycast6 ----

namespace {

struct ac6_iter_state {
    struct net* net;  // first, as the network /proc files keep it
    // Kept after idev is cleared, because ac6_get_next still needs it to find the following
    // device.
    net_device* dev;
    inet6_dev* idev;  // its lock is held while the walk stands on one of its entries
};

ac6_iter_state* ac6_state(seq_file* seq) { return static_cast<ac6_iter_state*>(seq->private_); }

// The first entry of the first device from pos on that has one, with that
// device's lock taken.
anycast_entry* ac6_first_from(ac6_iter_state* state, list_head* pos)
{
    list_head* head = &state->net->dev_base_head;
    for (; pos != head; pos = rcu_dereference(pos->next)) {
        net_device* dev = owner_of<&net_device::dev_list>(pos);
        inet6_dev* idev = __in6_dev_get(dev);
        if (!idev)
            continue;
        read_lock_bh(&idev->lock);
        if (idev->anycast_list) {
            state->dev = dev;
            state->idev = idev;
            return idev->anycast_list;
        }
        read_unlock_bh(&idev->lock);
    }
    state->dev = nullptr;
    state->idev = nullptr;
    return nullptr;
}

anycast_entry* ac6_get_next(ac6_iter_state* state, anycast_entry* aca)
{
    if (aca->ac_next)
        return aca->ac_next;
    read_unlock_bh(&state->idev->lock);
    // Cleared together with the unlock: ac6_seq_stop takes a non-null idev to mean a lock it must
    // still release.
    state->idev = nullptr;
    return ac6_first_from(state, rcu_dereference(state->dev->dev_list.next));
}

void* ac6_seq_start(seq_file* seq, loff_t* pos)
{
    rcu_read_lock();
    ac6_iter_state* state = ac6_state(seq);
    anycast_entry* aca = ac6_first_from(state, rcu_dereference(state->net->dev_base_head.next));
    // The position counts entries across devices. If the first device has two, position 2 steps
    // past both and lands on the first entry of the next device that has one.
    for (loff_t n = *pos; aca && n > 0; n--)
        aca = ac6_get_next(state, aca);
    return aca;
}

void* ac6_seq_next(seq_file* seq, void* v, loff_t* pos)
{
    ++*pos;
    return ac6_get_next(ac6_state(seq), static_cast<anycast_entry*>(v));
}

void ac6_seq_stop(seq_file* seq, void*)
{
    ac6_iter_state* state = ac6_state(seq);
    if (state->idev) {
        read_unlock_bh(&state->idev->lock);
        state->idev = nullptr;
    }
    rcu_read_unlock();
}

int ac6_seq_show(seq_file* seq, void* v)
{
    auto* aca = static_cast<anycast_entry*>(v);
    ac6_iter_state* state = ac6_state(seq);
    seq_printf(seq, "%-4d %-15s %pi6 %5d\n", state->dev->ifindex, state->dev->name, &aca->ac_addr, aca->ac_users);
    return 0;
}

const seq_operations ac6_seq_ops = {
    .start = ac6_seq_start,
    .stop = ac6_seq_stop,
    .next = ac6_seq_next,
    .show = ac6_seq_show,
};

}  // namespace

int ac6_proc_init(struct net* net)
{
    if (!proc_create_net_data("anycast6", 0444, net->proc_net, &ac6_seq_ops, sizeof(ac6_iter_state), nullptr))
        return -ENOMEM;
    return 0;
}

void ac6_proc_exit(struct net* net) { remove_proc_entry("anycast6", net->proc_net); }

int ipv6_anycast_init()
{
    for (hlist_head& head : anycast_addr_hash)
        INIT_HLIST_HEAD(&head);
    return 0;
}

void ipv6_anycast_cleanup()
{
    // Only warns about leftovers and frees nothing; devices are expected to have been emptied
    // through ipv6_ac_destroy_dev before.
    spin_bh_guard lock(&anycast_hash_lock);
    for (hlist_head& head : anycast_addr_hash)
        WARN_ON(!hlist_empty(&head));
}

}  // namespace orvek
