// Packet sockets: creation, binding to a protocol and device, the receive
// hook's registration with the device core, device events, release, the
// address queries, ioctls, polling, device memberships, the /proc/net/packet
// listing and the family's start-up.
//
// A socket holds one reference on itself while its hook is registered
// (PKT_FLAG_RUNNING). bound_proto is set to 0 around a hook change so the
// device notifier cannot register the hook again meanwhile.
#include <initializer_list>

#include <orvek/bottom_half.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/datagram.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/if.h>
#include <orvek/in_abi.h>
#include <orvek/inet_sock.h>
#include <orvek/init.h>
#include <orvek/net_namespace.h>
#include <orvek/printk.h>
#include <orvek/poll.h>
#include <orvek/proc_fs.h>
#include <orvek/rcupdate.h>
#include <orvek/rtnetlink.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>
#include <orvek/uidgid.h>

#include "af_packet_internal.h"

namespace orvek {

namespace {

// Implements AF_PACKET sockets around a receive hook, rx_hook, through which the device core hands
// over frames. packet_create prepares the hook and may register it, packet_do_bind swaps its
// protocol and device, packet_notifier takes it down and puts it back as the device goes down and
// up, and packet_release removes it for good. Once a socket is listed, hook_lock guards these
// changes. The per-namespace list, read under RCU, is how the notifier and the proc listing reach
// the sockets. Memberships hang off the socket and change under RTNL.
unsigned int packet_net_id;

constexpr unsigned SIOC_INQ = 0x4004667F;
constexpr unsigned SIOC_OUTQ = 0x40047473;

}  // namespace

// Usable once packet_init has registered packet_net_ops, which assigns packet_net_id.
packet_net* packet_pernet(const struct net* net) { return static_cast<packet_net*>(net_generic(net, packet_net_id)); }

constinit proto packet_protocol = [] {
    proto p{};
    // sk_alloc takes the object size from here, so the memory behind each struct sock has room for
    // the whole packet_socket.
    p.obj_size = sizeof(packet_socket);
    p.name[0] = 'P', p.name[1] = 'A', p.name[2] = 'C', p.name[3] = 'K', p.name[4] = 'E', p.name[5] = 'T';
    return p;
}();

// ---- Hook registration -----------------------------------------------------------------

void __register_prot_hook(struct sock* sk)
{
    packet_socket* po = pkt_sk(sk);
    // Makes a second registration harmless: without this test the hook would be linked twice and a
    // second reference taken, while one unregistration gives back just one.
    if (packet_flag(po, PKT_FLAG_RUNNING))
        return;
    // A fanout member has no hook of its own in the device core; it is linked into its group
    // instead. __unregister_prot_hook makes the same choice, so group membership must not change
    // while the hook is registered.
    if (po->fanout_group)
        fanout_link(sk, po);
    else
        dev_add_pack(&po->rx_hook);
    sock_hold(sk);
    packet_flag_set(po, PKT_FLAG_RUNNING, true);
}

// Expects the hook to be registered and hook_lock to be held; unregister_prot_hook adds the test
// for the first. With sync the lock is dropped during the wait, so the caller must afterwards
// reread whatever the lock protects. Without sync receivers may still be running on return.
void __unregister_prot_hook(struct sock* sk, bool sync)
{
    packet_socket* po = pkt_sk(sk);
    packet_flag_set(po, PKT_FLAG_RUNNING, false);
    if (po->fanout_group)
        fanout_unlink(sk, po);
    else
        __dev_remove_pack(&po->rx_hook);
    // Gives back the reference taken at registration. __sock_put does not free, so the caller must
    // have another reference that keeps the socket alive.
    __sock_put(sk);
    if (sync) {
        // The caller holds hook_lock; receivers are waited for without it.
        spin_unlock(&po->hook_lock);
        // The wait sleeps, which is not allowed under a spinlock.
        synchronize_net();
        spin_lock(&po->hook_lock);
    }
}

namespace {

void register_prot_hook(struct sock* sk) { __register_prot_hook(sk); }

void unregister_prot_hook(struct sock* sk, bool sync)
{
    if (packet_flag(pkt_sk(sk), PKT_FLAG_RUNNING))
        __unregister_prot_hook(sk, sync);
}

void packet_report_netdown(struct sock* sk)
{
    sk->sk_err = ENETDOWN;
    // The error is stored in any case, but a socket already orphaned has nobody left to wake.
    if (!sock_flag(sk, SOCK_DEAD))
        sk_error_report(sk);
}

}  // namespace

// ---- Binding ---------------------------------------------------------------------------------

int packet_do_bind(struct sock* sk, const char* name, int ifindex, be16 proto)
{
    packet_socket* po = pkt_sk(sk);
    sock_owner_guard owner(sk);
    // Unhooking with sync drops and takes the hook lock again around its
    // wait; RCU is left for that wait too.
    spin_guard hook(&po->hook_lock);
    rcu_read_lock();
    int ret = 0;
    net_device* dev = nullptr;
    bool unlisted = false;
    // Protocol 0 keeps the current one, so a bind can change the device alone.
    if (proto == be16{})
        proto = po->bound_proto;
    // The group's members share one hook, so a single member cannot be moved to another device or
    // protocol.
    if (po->fanout_group) {
        ret = -EINVAL;
        goto out_unlock;
    }
    if (name) {
        dev = dev_get_by_name_rcu(sock_net(sk), name);
        if (!dev) {
            ret = -ENODEV;
            goto out_unlock;
        }
    } else if (ifindex) {
        dev = dev_get_by_index_rcu(sock_net(sk), ifindex);
        if (!dev) {
            ret = -ENODEV;
            goto out_unlock;
        }
    }
    // Nothing would change, so the hook stays in place and no frames are missed.
    if (proto == po->rx_hook.type && dev == po->rx_hook.dev)
        goto out_unlock;
    // Turns the RCU-protected pointer into a counted one before RCU is left below. The reference
    // then passes to rx_hook.dev, or is dropped if the device has vanished.
    if (dev)
        dev_hold(dev);
    if (packet_flag(po, PKT_FLAG_RUNNING)) {
        rcu_read_unlock();
        po->bound_proto = be16{};
        __unregister_prot_hook(sk, true);
        rcu_read_lock();
        // During the wait bound_ifindex still named the old device, so packet_notifier would have
        // ignored an unregistration of the new one. Looking the index up again catches that case.
        if (dev)
            unlisted = !dev_get_by_index_rcu(sock_net(sk), dev->ifindex);
    }
    po->bound_proto = proto;
    po->rx_hook.type = proto;
    // Read only now, since an unregistration of the old device during the wait may already have
    // dropped this reference and cleared the pointer.
    if (po->rx_hook.dev)
        dev_put(po->rx_hook.dev);
    if (unlisted) {
        dev_put(dev);
        po->rx_hook.dev = nullptr;
        // The index -1 matches no device, so later events leave this socket alone; 0 would mean
        // all devices.
        po->bound_ifindex = -1;
        po->bound_dev = nullptr;
    } else {
        po->rx_hook.dev = dev;
        po->bound_ifindex = dev ? dev->ifindex : 0;
        po->bound_dev = dev;
    }
    // With no protocol set, the device is remembered but the socket receives nothing.
    if (proto == be16{})
        goto out_unlock;
    // A device unregistered while the old hook was waited for is down for
    // good: the socket learns it as for a device that is down.
    if (!unlisted && (!dev || (dev->flags & IFF_UP)))
        register_prot_hook(sk);
    else
        packet_report_netdown(sk);
out_unlock:
    rcu_read_unlock();
    return ret;
}

namespace {

int packet_bind(socket* sock, sockaddr* uaddr, int addr_len)
{
    auto* sll = reinterpret_cast<sockaddr_ll*>(uaddr);
    if (addr_len < int(sizeof(sockaddr_ll)) || sll->sll_family != AF_PACKET)
        return -EINVAL;
    // The protocol field is already in network byte order and is passed on unchanged.
    return packet_do_bind(sock->sk, nullptr, sll->sll_ifindex, be16(sll->sll_protocol));
}

int packet_bind_spkt(socket* sock, sockaddr* uaddr, int addr_len)
{
    if (addr_len != int(sizeof(sockaddr)))
        return -EINVAL;
    // The 14 name bytes after the 2-byte family may come without a terminator, so the buffer has a
    // 15th byte for it.
    char name[15];
    memcpy(name, reinterpret_cast<char*>(uaddr) + 2, 14);
    name[14] = 0;
    return packet_do_bind(sock->sk, name, 0, be16{});
}

// ---- Memberships ------------------------------------------------------------------------------

int packet_dev_mc(net_device* dev, const packet_membership* i, int what)
{
    switch (i->type) {
    case MEMBERSHIP_MULTICAST:
        // Stricter than packet_mc_add, which rejects just longer addresses. On a device with
        // 6-byte addresses, a length of 4 passes there, fails here with -EINVAL, and the new entry
        // is taken out again.
        if (i->alen != dev->addr_len)
            return -EINVAL;
        return what > 0 ? dev_mc_add(dev, i->addr) : dev_mc_del(dev, i->addr);
    case MEMBERSHIP_PROMISC:
        return dev_set_promiscuity(dev, what);
    case MEMBERSHIP_ALLMULTI:
        return dev_set_allmulti(dev, what);
    case MEMBERSHIP_UNICAST:
        if (i->alen != dev->addr_len)
            return -EINVAL;
        return what > 0 ? dev_uc_add(dev, i->addr) : dev_uc_del(dev, i->addr);
    default:
        return 0;
    }
}

// Drops the socket's memberships on a device that is going away, whatever their count. mlp points
// at the link that leads to the current entry, so removing the head needs no special case; after a
// removal it stays put, because the link already leads to the next entry.
void packet_dev_mclist_delete(net_device* dev, packet_membership** mlp)
{
    while (packet_membership* ml = *mlp) {
        if (ml->ifindex == dev->ifindex) {
            packet_dev_mc(dev, ml, -1);
            *mlp = ml->next;
            kfree(ml);
        } else {
            mlp = &ml->next;
        }
    }
}

bool membership_matches(const packet_membership* ml, const packet_mreq* mreq)
{
    // The lengths are compared before the bytes, so memcmp covers an address length both sides
    // agree on.
    return ml->ifindex == mreq->mr_ifindex && ml->type == mreq->mr_type && ml->alen == mreq->mr_alen &&
           memcmp(ml->addr, mreq->mr_address, ml->alen) == 0;
}

}  // namespace

int packet_mc_add(struct sock* sk, const packet_mreq* mreq)
{
    packet_socket* po = pkt_sk(sk);
    rtnl_lock();
    int err = -ENODEV;
    net_device* dev = __dev_get_by_index(sock_net(sk), mreq->mr_ifindex);
    if (!dev)
        goto done;
    err = -EINVAL;
    if (mreq->mr_alen > dev->addr_len)
        goto done;
    {
        err = -ENOBUFS;
        auto* i = static_cast<packet_membership*>(kmalloc(sizeof(packet_membership), GFP_KERNEL));
        if (!i)
            goto done;
        err = 0;
        // An equal membership is counted, not applied again: three adds of one address reach the
        // device once and need three drops. The entry allocated above is then not needed.
        for (packet_membership* ml = po->memberships; ml; ml = ml->next)
            if (membership_matches(ml, mreq)) {
                ml->count++;
                kfree(i);
                goto done;
            }
        i->type = mreq->mr_type;
        i->ifindex = mreq->mr_ifindex;
        i->alen = mreq->mr_alen;
        memset(i->addr, 0, sizeof(i->addr));
        memcpy(i->addr, mreq->mr_address, i->alen);
        i->count = 1;
        i->next = po->memberships;
        po->memberships = i;
        err = packet_dev_mc(dev, i, 1);
        if (err) {
            // The new entry is still the head, because RTNL has been held since it was linked.
            po->memberships = i->next;
            kfree(i);
        }
    }
done:
    rtnl_unlock();
    return err;
}

// Undoes one packet_mc_add; the device is touched when the count reaches 0. Returns 0 also when
// nothing matches.
int packet_mc_drop(struct sock* sk, const packet_mreq* mreq)
{
    rtnl_lock();
    for (packet_membership** mlp = &pkt_sk(sk)->memberships; packet_membership* ml = *mlp; mlp = &ml->next) {
        if (!membership_matches(ml, mreq))
            continue;
        if (--ml->count == 0) {
            *mlp = ml->next;
            // The device may be gone already; the entry is freed all the same.
            if (net_device* dev = __dev_get_by_index(sock_net(sk), ml->ifindex))
                packet_dev_mc(dev, ml, -1);
            kfree(ml);
        }
        // Equal memberships share one entry, so one match is enough. Leaving here also matters
        // after the free, as the loop's step would read ml->next from freed memory.
        break;
    }
    rtnl_unlock();
    return 0;
}

namespace {

void packet_flush_mclist(struct sock* sk)
{
    packet_socket* po = pkt_sk(sk);
    // Spares sockets without memberships the global RTNL lock. The loop below reads the head again
    // under the lock, so entries the notifier has removed meanwhile are not touched.
    if (!po->memberships)
        return;
    rtnl_lock();
    while (packet_membership* ml = po->memberships) {
        po->memberships = ml->next;
        if (net_device* dev = __dev_get_by_index(sock_net(sk), ml->ifindex))
            packet_dev_mc(dev, ml, -1);
        kfree(ml);
    }
    rtnl_unlock();
}

// ---- Release and destruction --------------------------------------------------------------

void packet_sock_destruct(struct sock* sk)
{
    skb_queue_purge_reason(&sk->sk_error_queue, SKB_DROP_REASON_QUEUE_PURGE);
    // By now all receive and transmit memory must have been given back; a nonzero count means a
    // buffer is still charged to this socket.
    WARN_ON(atomic_read(&sk->sk_backlog.rmem_alloc));
    WARN_ON(refcount_read(&sk->sk_wmem_alloc));
    if (!sock_flag(sk, SOCK_DEAD))
        pr_err("af_packet: Attempt to release alive packet socket: %p\n", sk);
}

// Takes the socket apart from the outside in: first off the namespace list, then off the device
// core, then memberships and rings. What receivers may still be using is freed after the grace
// period. A second call finds sock->sk null and returns 0.
int packet_release(socket* sock)
{
    struct sock* sk = sock->sk;
    if (!sk)
        return 0;
    packet_socket* po = pkt_sk(sk);
    struct net* net = sock_net(sk);
    {
        packet_net* pn = packet_pernet(net);
        mutex_guard g(&pn->sklist_lock);
        list_del_rcu(&po->sklist_node);
    }
    sock_prot_inuse_add(net, sk->sk_prot, -1);

    {
        spin_guard guard(&po->hook_lock);
        unregister_prot_hook(sk, false);
        // A notifier that began its walk before the list removal can still reach this socket; with
        // no protocol set, NETDEV_UP does not register the hook again.
        po->bound_proto = be16{};
        po->bound_dev = nullptr;
        if (po->rx_hook.dev) {
            dev_put(po->rx_hook.dev);
            po->rx_hook.dev = nullptr;
        }
    }

    packet_flush_mclist(sk);

    {
        sock_owner_guard owner(sk);
        for (bool tx : {false, true}) {
            if ((tx ? po->tx_ring : po->rx_ring).pg_vec) {
                // An all-zero request with the closing flag tears the ring down. Receive and
                // transmit rings are separate, and each is handled just if it was set up.
                ring_request_any none = {};
                packet_set_ring(sk, &none, true, tx);
            }
        }
    }

    packet_fanout* f = fanout_release(sk);
    // Covers both the unhooking above, done without waiting, and the list removal. After it no
    // receiver uses the rollover or fanout state and no list reader holds the socket.
    synchronize_net();
    kfree(po->rollover_state);
    po->rollover_state = nullptr;
    if (f) {
        fanout_release_data(f);
        kvfree(f);
    }

    // Marks the socket dead, which packet_sock_destruct checks for.
    sock_orphan(sk);
    sock->sk = nullptr;
    // Must follow the grace period: until then a receiver could still queue a buffer behind the
    // purge.
    skb_queue_purge_reason(&sk->sk_receive_queue, SKB_DROP_REASON_QUEUE_PURGE);
    // Drops the reference held since creation; remaining holders keep the memory until they let
    // go.
    sock_put(sk);
    return 0;
}

// ---- Device events ----------------------------------------------------------------------------

int packet_notifier(notifier_block*, unsigned long msg, void* ptr)
{
    net_device* dev = netdev_notifier_info_to_dev(ptr);
    packet_net* pn = packet_pernet(dev_net(dev));
    rcu_read_lock();
    // RCU keeps a socket being released valid for the rest of the walk, because packet_release
    // waits for a grace period before its last put.
    for (list_head* n = READ_ONCE(pn->sklist.next); n != &pn->sklist; n = READ_ONCE(n->next)) {
        packet_socket* po = owner_of<&packet_socket::sklist_node>(n);
        struct sock* sk = &po->sk;
        switch (msg) {
        case NETDEV_UNREGISTER:
            if (po->memberships)
                packet_dev_mclist_delete(dev, &po->memberships);
            // Unregistering includes everything that going down does.
            [[fallthrough]];
        case NETDEV_DOWN:
            if (dev->ifindex == po->bound_ifindex) {
                spin_guard g(&po->hook_lock);
                if (packet_flag(po, PKT_FLAG_RUNNING)) {
                    // Cannot wait here, since the walk is inside an RCU read section.
                    __unregister_prot_hook(sk, false);
                    packet_report_netdown(sk);
                }
                // Going down keeps index, protocol and device reference, so NETDEV_UP can restore
                // the hook. Unregistering forgets the device and drops the reference, which would
                // otherwise hold up its removal.
                if (msg == NETDEV_UNREGISTER) {
                    po->bound_ifindex = -1;
                    po->bound_dev = nullptr;
                    if (po->rx_hook.dev) {
                        dev_put(po->rx_hook.dev);
                        po->rx_hook.dev = nullptr;
                    }
                }
            }
            break;
        case NETDEV_UP:
            if (dev->ifindex == po->bound_ifindex) {
                spin_guard guard(&po->hook_lock);
                // A protocol of 0 marks a socket that wants no frames, is being released or is in
                // the middle of a bind.
                if (po->bound_proto != be16{})
                    register_prot_hook(sk);
            }
            break;
        default:
            break;
        }
    }
    rcu_read_unlock();
    return NOTIFY_DONE;
}

notifier_block packet_netdev_notifier = {
    .notifier_call = packet_notifier,
    .priority = 0,
};

// ---- Names, ioctls, polling -----------------------------------------------------------------

int packet_getname_spkt(socket* sock, sockaddr* uaddr, int peer)
{
    if (peer)
        return -EOPNOTSUPP;
    struct sock* sk = sock->sk;
    uaddr->sa_family = AF_PACKET;
    memset(uaddr->sa_data, 0, sizeof(uaddr->sa_data));
    {
        rcu_read_guard rcu;
        // All 14 bytes may hold the name; a shorter one ends in the zeroes.
        if (net_device* dev = dev_get_by_index_rcu(sock_net(sk), READ_ONCE(pkt_sk(sk)->bound_ifindex)))
            memcpy(uaddr->sa_data, dev->name, strnlen(dev->name, sizeof(uaddr->sa_data)));
    }
    return int(sizeof(*uaddr));
}

int packet_getname(socket* sock, sockaddr* uaddr, int peer)
{
    if (peer)
        return -EOPNOTSUPP;
    struct sock* sk = sock->sk;
    packet_socket* po = pkt_sk(sk);
    auto* sll = reinterpret_cast<sockaddr_ll*>(uaddr);
    // Read once, so that the index reported and the device looked up belong together even if a
    // bind runs at the same time.
    int ifindex = READ_ONCE(po->bound_ifindex);
    sll->sll_family = AF_PACKET;
    sll->sll_ifindex = ifindex;
    sll->sll_protocol = u16(READ_ONCE(po->bound_proto));
    sll->sll_pkttype = 0;
    {
        rcu_read_guard rcu;
        net_device* dev = dev_get_by_index_rcu(sock_net(sk), ifindex);
        if (dev) {
            sll->sll_hatype = dev->type;
            sll->sll_halen = dev->addr_len;
            // sll_addr has 8 bytes; the address of a longer device runs into
            // the rest of the caller's sockaddr_storage.
            memcpy(sll->sll_addr, dev->dev_addr, dev->addr_len);
        } else {
            sll->sll_hatype = 0;
            sll->sll_halen = 0;
        }
    }
    // The length follows the device's address: 12 bytes precede sll_addr, so a 6-byte address
    // gives 18, and no device gives 12.
    return int(offsetof(sockaddr_ll, sll_addr)) + sll->sll_halen;
}

int packet_ioctl(socket* sock, unsigned int cmd, unsigned long arg)
{
    struct sock* sk = sock->sk;
    auto __user* out = reinterpret_cast<int __user*>(arg);
    switch (cmd) {
    case SIOC_OUTQ:
        return put_user(sk_wmem_alloc_get(sk), out) ? -EFAULT : 0;
    case SIOC_INQ: {
        int amount = 0;
        {
            // The lock keeps the peeked buffer from being dequeued and freed while its length is
            // read. The copy to user space comes after it, as that may fault and sleep. The result
            // is the length of the first packet, not of the whole queue, and 0 if the queue is
            // empty.
            spin_bh_guard g(&sk->sk_receive_queue.lock);
            if (sk_buff* skb = skb_peek(&sk->sk_receive_queue))
                amount = int(skb->len);
        }
        return put_user(amount, out) ? -EFAULT : 0;
    }
    default:
        // Route changes, interface flags and addresses, and ARP entries are
        // served as an IPv4 datagram socket serves them.
        if (cmd == SIOCADDRT || cmd == SIOCDELRT || (cmd >= SIOCSIFFLAGS && cmd <= SIOCSIFNETMASK) ||
            (cmd >= SIOCDARP && cmd <= SIOCSARP))
            return inet_dgram_ops.ioctl(sock, cmd, arg);
        return -ENOIOCTLCMD;
    }
}

__poll_t packet_poll(file* f, socket* sock, poll_table* wait)
{
    packet_socket* po = pkt_sk(sock->sk);
    // Covers errors and the ordinary receive queue; the ring states are added on top.
    __poll_t mask = datagram_poll(f, sock, wait);
    {
        // A transmit ring whose current frame the user may fill.
        spin_bh_guard g(&sock->sk->sk_write_queue.lock);
        const packet_ring* tb = &po->tx_ring;
        if (tb->pg_vec && __packet_get_status(po, packet_lookup_frame(tb, tb->head)) == RING_STATUS_AVAILABLE)
            mask |= EPOLLOUT | EPOLLWRNORM;
    }
    // Held until the return, so the pressure test at the end runs under it as well.
    spin_bh_guard g(&sock->sk->sk_receive_queue.lock);
    if (po->rx_ring.pg_vec) {
        // The frame (or block) before the current one was the last handed
        // over.
        const packet_ring* rb = &po->rx_ring;
        bool ready;
        if (po->ring_version == RING_V3) {
            const prb_state* p = &rb->prb;
            // Steps back one block with wrap-around: with 4 blocks, active block 0 gives 3 and
            // active block 2 gives 1. As long as the user has not returned that block to the
            // kernel, there is something to read.
            unsigned prev = p->active_block ? p->active_block - 1u : p->block_total - 1;
            ready = prb_block_status(p->block_vector->blocks[prev]) != RING_STATUS_KERNEL;
        } else {
            // The same step for single frames: head 0 wraps to last_frame, and head 5 gives 4.
            unsigned prev = rb->head ? rb->head - 1 : rb->last_frame;
            ready = __packet_get_status(po, packet_lookup_frame(rb, prev)) != RING_STATUS_KERNEL;
        }
        if (ready)
            mask |= EPOLLIN | EPOLLRDNORM;
    }
    if (packet_flag(po, PKT_FLAG_PRESSURE))
        __packet_rcv_try_clear_pressure(po);
    return mask;
}

const proto_ops packet_socket_ops = {
    .family = AF_PACKET,
    .release = packet_release,
    .bind = packet_bind,
    .connect = sock_no_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = packet_getname,
    .poll = packet_poll,
    .ioctl = packet_ioctl,
    .gettstamp = sock_gettstamp,
    .listen = sock_no_listen,
    .shutdown = sock_no_shutdown,
    .setsockopt = packet_setsockopt,
    .getsockopt = packet_getsockopt,
    .sendmsg = packet_sendmsg,
    .recvmsg = packet_recvmsg,
    .mmap = packet_mmap,
};

// Used for SOCK_PACKET sockets, which bind by device name. There are no socket options and no mmap
// here, so plain datagram_poll is enough.
const proto_ops packet_devname_ops = {
    .family = AF_PACKET,
    .release = packet_release,
    .bind = packet_bind_spkt,
    .connect = sock_no_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = packet_getname_spkt,
    .poll = datagram_poll,
    .ioctl = packet_ioctl,
    .gettstamp = sock_gettstamp,
    .listen = sock_no_listen,
    .shutdown = sock_no_shutdown,
    .sendmsg = packet_sendmsg_spkt,
    .recvmsg = packet_recvmsg,
    .mmap = sock_no_mmap,
};

// ---- Creation ---------------------------------------------------------------------------------

int packet_create(struct net* net, socket* sock, int protocol, int kern)
{
    // The capability is checked in the user namespace that owns the network namespace, so a
    // container's administrator can open packet sockets inside it.
    if (!ns_capable(net->user_ns, CAP_NET_RAW))
        return -EPERM;
    if (sock->type != SOCK_DGRAM && sock->type != SOCK_RAW && sock->type != SOCK_PACKET)
        return -ESOCKTNOSUPPORT;
    sock->state = SS_UNCONNECTED;
    struct sock* sk = sk_alloc(net, AF_PACKET, GFP_KERNEL, &packet_protocol, kern);
    if (!sk)
        return -ENOBUFS;
    sock->ops = sock->type == SOCK_PACKET ? &packet_devname_ops : &packet_socket_ops;
    sock_init_data(sock, sk);

    packet_socket* po = pkt_sk(sk);
    // Everything after the generic part starts zeroed.
    memset(reinterpret_cast<char*>(po) + sizeof(struct sock), 0, sizeof(*po) - sizeof(struct sock));
    be16 proto = be16(u16(protocol));
    po->bound_proto = proto;
    po->bound_dev = nullptr;
    sk->sk_destruct = packet_sock_destruct;
    spin_lock_init(&po->hook_lock);
    mutex_init(&po->pg_vec_lock);
    init_completion(&po->tx_done);
    po->rollover_state = nullptr;
    po->recv_type_mask = PKT_RECV_TYPE_DEFAULT;
    po->rx_hook.func = sock->type == SOCK_PACKET ? packet_rcv_spkt : packet_rcv;
    // Leads the receive function from the hook back to its socket.
    po->rx_hook.af_packet_priv = sk;
    po->rx_hook.af_packet_net = sock_net(sk);
    INIT_LIST_HEAD(&po->rx_hook.list);
    // With protocol 0 the socket stays unhooked until a bind names one.
    if (proto != be16{}) {
        po->rx_hook.type = proto;
        // Frames can arrive from here on, so locks and hook fields must be ready before this call.
        // hook_lock is not taken, as the notifier cannot find the socket before it is listed
        // below.
        __register_prot_hook(sk);
    }
    packet_net* pn = packet_pernet(net);
    {
        mutex_guard g(&pn->sklist_lock);
        list_add_tail_rcu(&po->sklist_node, &pn->sklist);
    }
    sock_prot_inuse_add(net, &packet_protocol, 1);
    return 0;
}

const net_proto_family packet_family_record = {
    .family = AF_PACKET,
    .create = packet_create,
};

// ---- /proc/net/packet -----------------------------------------------------------------------

void* packet_seq_start(seq_file* m, loff_t* pos)
{
    // Held across the whole batch and left in packet_seq_stop, so the entries stay valid between
    // next and show.
    rcu_read_lock();
    // Position 0 yields the list head itself, which packet_seq_show recognises and prints as the
    // heading; sockets start at position 1.
    return seq_list_start_head_rcu(&packet_pernet(seq_net(m))->sklist, *pos);
}

void* packet_seq_next(seq_file* m, void* v, loff_t* pos)
{
    return seq_list_next_rcu(v, &packet_pernet(seq_net(m))->sklist, pos);
}

void packet_seq_stop(seq_file*, void*) { rcu_read_unlock(); }

int packet_seq_show(seq_file* seq, void* v)
{
    if (v == &packet_pernet(seq_net(seq))->sklist) {
        // A negative width argument means left-justified, so "sk" is padded with 7 spaces to 9
        // columns.
        seq_printf(seq, "%*sRefCnt Type Proto  Iface R Rmem   User   Inode\n", -9, "sk");
        return 0;
    }
    packet_socket* po = owner_of<&packet_socket::sklist_node>(static_cast<list_head*>(v));
    struct sock* s = &po->sk;
    seq_printf(seq, "%pK %-6d %-4d %04x   %-5d %1d %-6u %-6u %-6lu\n", s, int(refcount_read(&s->sk_refcnt)),
               int(s->sk_type), unsigned(be16_to_cpu(READ_ONCE(po->bound_proto))), READ_ONCE(po->bound_ifindex),
               packet_flag(po, PKT_FLAG_RUNNING) ? 1 : 0, unsigned(atomic_read(&s->sk_backlog.rmem_alloc)),
               from_kuid_munged(seq->file->f_cred->user_ns, sock_i_uid(s)), sock_i_ino(s));
    return 0;
}

const seq_operations packet_seq_ops = {
    .start = packet_seq_start,
    .stop = packet_seq_stop,
    .next = packet_seq_next,
    .show = packet_seq_show,
};

int packet_net_init(struct net* net)
{
    packet_net* pn = packet_pernet(net);
    mutex_init(&pn->sklist_lock);
    INIT_LIST_HEAD(&pn->sklist);
    if (!proc_create_net_data("packet", 0444, net->proc_net, &packet_seq_ops, sizeof(void*), nullptr))
        return -ENOMEM;
    return 0;
}

void packet_net_exit(struct net* net)
{
    // The listing goes first, so no new reader can enter the list of a namespace being torn down.
    remove_proc_entry("packet", net->proc_net);
    WARN_ON_ONCE(!list_empty(&packet_pernet(net)->sklist));
}

pernet_operations packet_net_ops = {
    .list = {},
    .init = packet_net_init,
    .exit = packet_net_exit,
    .id = &packet_net_id,
    .size = sizeof(packet_net),
};

// Registers in order of need: the notifier and packet_create both use the per-namespace storage,
// and sock_register comes last because it opens the family to users. A failure jumps to the label
// that undoes just the steps already done, in reverse; if proto_register fails, the notifier and
// then the storage are removed.
int packet_init()
{
    int rc = register_pernet_subsys(&packet_net_ops);
    if (rc)
        return rc;
    rc = register_netdevice_notifier(&packet_netdev_notifier);
    if (rc)
        goto out_pernet;
    rc = proto_register(&packet_protocol, 0);
    if (rc)
        goto out_notifier;
    rc = sock_register(&packet_family_record);
    if (rc)
        goto out_proto;
    return 0;
out_proto:
    proto_unregister(&packet_protocol);
out_notifier:
    unregister_netdevice_notifier(&packet_netdev_notifier);
out_pernet:
    unregister_pernet_subsys(&packet_net_ops);
    return rc;
}

}  // namespace

fs_initcall(packet_init);

}  // namespace orvek
