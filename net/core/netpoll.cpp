// Netpoll: frames sent through a device by driving its driver by hand.
//
// A user's netpoll keeps a pool of pre-allocated buffers; the device keeps
// a netpoll_info with a deferred-transmit queue and the semaphore device
// open and close hold to keep polling out. Sending tries the driver
// directly, polling its NAPI instances and poll controller between tries
// so that transmit descriptors are reclaimed; what still cannot go is
// queued and sent by a work item in order.
#include <orvek/addrconf.h>
#include <orvek/bug.h>
#include <orvek/checksum.h>
#include <orvek/ctype.h>
#include <orvek/delay.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/export.h>
#include <orvek/if_vlan.h>
#include <orvek/in_abi.h>
#include <orvek/inet.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/kernel.h>
#include <orvek/kstrtox.h>
#include <orvek/moduleparam.h>
#include <orvek/netdevice.h>
#include <orvek/inetdevice.h>
#include <orvek/netpoll.h>
#include <orvek/nsproxy.h>
#include <orvek/printk.h>
#include <orvek/rtnetlink.h>
#include <orvek/sched/task.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/string_helpers.h>

namespace orvek {

namespace {

constexpr unsigned USEC_PER_POLL = 50;
constexpr int MAX_ALLOC_TRIES = 10;
constexpr unsigned NETPOLL_RETRY_DELAY = 10;  // ticks before the deferred transmit retries
constexpr unsigned NETPOLL_IPV4_HLEN = 20, NETPOLL_IPV6_HLEN = 40, NETPOLL_UDP_HLEN = 8;

unsigned int carrier_timeout = 4;

// Shared by every user; the first datagram carries 1.
constinit atomic_t ip_ident = {};

}  // namespace

module_param_prefixed("netpoll.", carrier_timeout, carrier_timeout, uint, 0644);

#define np_info(np, fmt, ...) pr_info("netpoll: %s: " fmt, (np)->name, ##__VA_ARGS__)
#define np_err(np, fmt, ...) pr_err("netpoll: %s: " fmt, (np)->name, ##__VA_ARGS__)
#define np_notice(np, fmt, ...) pr_notice("netpoll: %s: " fmt, (np)->name, ##__VA_ARGS__)

namespace {

// ---- Buffers ----

void refill_skbs(netpoll* np)
{
    sk_buff_head* skb_pool = &np->skb_pool;
    irq_save_guard irqs;
    while (skb_pool->qlen < NETPOLL_POOL_SIZE) {
        sk_buff* skb = alloc_skb(NETPOLL_MAX_SKB_SIZE, GFP_ATOMIC);
        if (!skb)
            break;
        __skb_queue_tail(skb_pool, skb);
    }
}

void skb_pool_flush(netpoll* np) { skb_queue_purge_reason(&np->skb_pool, SKB_CONSUMED); }

// Frees with interrupts off only what needs nothing beyond the memory: no
// destructor, security path, tracked connection, route or chained frames.
bool skb_irq_freeable(const sk_buff* skb)
{
    return !skb->destructor && !skb_ext_exist(skb, SKB_EXT_SEC_PATH) && !skb->ct_ref && !skb->dst_ref &&
           !skb_has_frag_list(skb);
}

void zap_completion_queue()
{
    softnet_data* sd = this_softnet();
    if (!sd->completion_queue)
        return;
    sk_buff* clist;
    {
        irq_save_guard irqs;
        clist = sd->completion_queue;
        sd->completion_queue = nullptr;
    }
    while (clist) {
        sk_buff* skb = clist;
        clist = clist->next;
        if (!skb_irq_freeable(skb)) {
            refcount_set(&skb->users, 1);
            dev_kfree_skb_any_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
        } else {
            __kfree_skb(skb);
        }
    }
}

// A buffer of len bytes with reserve bytes of headroom, from the allocator
// or else the pool. A pool buffer is taken only when the frame fits the
// size pool buffers are made with; a longer one would be written past its
// end, so it waits for the allocator or is dropped.
sk_buff* find_skb(netpoll* np, int len, int reserve)
{
    zap_completion_queue();
    refill_skbs(np);
    for (int count = 0;;) {
        sk_buff* skb = alloc_skb(unsigned(len), GFP_ATOMIC);
        if (!skb && len <= int(NETPOLL_MAX_SKB_SIZE))
            skb = skb_dequeue(&np->skb_pool);
        if (skb) {
            refcount_set(&skb->users, 1);
            skb_reserve(skb, reserve);
            return skb;
        }
        if (++count >= MAX_ALLOC_TRIES)
            return nullptr;
        netpoll_poll_dev(np->dev);
    }
}

// ---- Polling ----

bool netif_local_xmit_active(net_device* dev)
{
    int cpu = netdev_this_cpu();
    for (unsigned i = 0; i < dev->num_tx_queues; i++)
        if (READ_ONCE(netdev_get_tx_queue(dev, i)->xmit_lock_owner) == cpu)
            return true;
    return false;
}

void poll_one_napi(napi_struct* napi)
{
    // Already being serviced by netpoll further up this CPU's stack.
    if (test_and_set_bit(NAPI_STATE_NPSVC, &napi->state))
        return;
    // Budget 0: only the transmit completions are reclaimed.
    int work = napi->poll(napi, 0);
    WARN_ONCE(work > 0, "%pS exceeded budget in poll\n", reinterpret_cast<void*>(napi->poll));
    clear_bit(NAPI_STATE_NPSVC, &napi->state);
}

void poll_napi(net_device* dev)
{
    int cpu = netdev_this_cpu();
    for (napi_struct& napi : list_entries<&napi_struct::dev_list>(&dev->napi_list)) {
        if (READ_ONCE(napi.poll_owner) != -1)
            continue;
        WRITE_ONCE(napi.poll_owner, cpu);
        poll_one_napi(&napi);
        smp_store_release(&napi.poll_owner, -1);
    }
}

bool netpoll_owner_active(net_device* dev)
{
    int cpu = netdev_this_cpu();
    for (napi_struct& napi : list_entries<&napi_struct::dev_list>(&dev->napi_list))
        if (READ_ONCE(napi.poll_owner) == cpu)
            return true;
    return false;
}

// ---- Transmit ----

bool vlan_hw_insert_capable(netdev_features_t features, u16 proto)
{
    if (proto == ETH_P_8021Q)
        return features & NETIF_F_HW_VLAN_CTAG_TX;
    if (proto == ETH_P_8021AD)
        return features & NETIF_F_HW_VLAN_STAG_TX;
    return false;
}

// Writes an out-of-band tag into the frame; null (the frame freed) when the
// head cannot be made room in.
sk_buff* vlan_push_inside(sk_buff* skb, u16 proto, u16 tci)
{
    if (skb_headroom(skb) < 4 || skb_header_cloned(skb)) {
        if (pskb_expand_head(skb, 64, 0, GFP_ATOMIC)) {
            kfree_skb(skb);
            return nullptr;
        }
    }
    u8* p = static_cast<u8*>(skb_push(skb, 4));
    memmove(p, p + 4, 2 * ETH_ALEN);
    put_unaligned_be16(proto, p + 12);
    put_unaligned_be16(tci, p + 14);
    skb->mac_header = u16(skb->mac_header - 4);
    skb->protocol = cpu_to_be16(proto);
    skb->vlan_all = 0;
    return skb;
}

int netpoll_start_xmit(sk_buff* skb, net_device* dev, netdev_queue* txq)
{
    netdev_features_t features = netif_skb_features(skb);
    if (skb->vlan_all) {
        u16 proto = be16_to_cpu(skb->vlan_proto);
        if (!vlan_hw_insert_capable(features, proto)) {
            skb = vlan_push_inside(skb, proto, skb->vlan_tci);
            if (!skb)
                return NETDEV_TX_OK;  // consumed, nothing to retry
        }
    }
    this_softnet()->xmit.more = 0;
    int status = dev->netdev_ops->ndo_start_xmit(skb, dev);
    if (status == NETDEV_TX_OK && READ_ONCE(txq->xmit_lock_owner) == netdev_this_cpu())
        txq_trans_update(txq);
    return status;
}

bool tx_lock(net_device* dev, netdev_queue* txq)
{
    if (dev->features & NETIF_F_LLTX)
        return true;
    if (!spin_trylock(&txq->_xmit_lock))
        return false;
    WRITE_ONCE(txq->xmit_lock_owner, netdev_this_cpu());
    return true;
}

void tx_unlock(net_device* dev, netdev_queue* txq)
{
    if (!(dev->features & NETIF_F_LLTX))
        __netif_tx_unlock(txq);
}

void queue_process(work_struct* work)
{
    auto* npinfo = container_of(to_delayed_work(work), netpoll_info, tx_work);
    while (sk_buff* skb = skb_dequeue(&npinfo->txq)) {
        net_device* dev = skb->dev;
        if (!netif_device_present(dev) || !netif_running(dev)) {
            kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
            continue;
        }
        irq_save_guard irqs;
        if (skb->queue_mapping >= dev->real_num_tx_queues)
            skb->queue_mapping = u16(skb->queue_mapping % dev->real_num_tx_queues);
        netdev_queue* txq = netdev_get_tx_queue(dev, skb->queue_mapping);
        bool locked = tx_lock(dev, txq);
        if (!locked || netif_xmit_frozen_or_stopped(txq) ||
            !dev_xmit_complete(netpoll_start_xmit(skb, dev, txq))) {
            skb_queue_head(&npinfo->txq, skb);
            if (locked)
                tx_unlock(dev, txq);
            queue_delayed_work(system_percpu_wq, &npinfo->tx_work, NETPOLL_RETRY_DELAY);
            return;
        }
        tx_unlock(dev, txq);
    }
}

int __netpoll_send_skb(netpoll* np, sk_buff* skb)
{
    net_device* dev = np->dev;
    netpoll_info* npinfo = rcu_dereference(dev->npinfo);
    if (!npinfo || !netif_running(dev) || !netif_device_present(dev)) {
        dev_kfree_skb_irq_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
        return NET_XMIT_DROP;
    }
    int status = NETDEV_TX_BUSY;
    // Behind frames already deferred, and never into a poll of this device
    // that this CPU is inside.
    if (skb_queue_len(&npinfo->txq) == 0 && !netpoll_owner_active(dev)) {
        netdev_queue* txq = netdev_core_pick_tx(dev, skb, nullptr);
        for (unsigned long tries = jiffies_to_usecs(1) / USEC_PER_POLL; tries > 0; --tries) {
            if (tx_lock(dev, txq)) {
                if (!netif_xmit_stopped(txq))
                    status = netpoll_start_xmit(skb, dev, txq);
                tx_unlock(dev, txq);
                if (dev_xmit_complete(status))
                    break;
            }
            netpoll_poll_dev(np->dev);
            udelay(USEC_PER_POLL);
        }
        WARN_ONCE(!irqs_disabled(), "netpoll_send_skb_on_dev(): %s enabled interrupts in poll (%pS)\n", dev->name,
                  reinterpret_cast<void*>(dev->netdev_ops->ndo_start_xmit));
    }
    if (!dev_xmit_complete(status)) {
        skb_queue_tail(&npinfo->txq, skb);
        queue_delayed_work(system_percpu_wq, &npinfo->tx_work, 0);
    }
    return NETDEV_TX_OK;
}

// ---- Datagrams ----

// The one's-complement sum of the UDP pseudo-header, header and data.
u16 udp_checksum(const netpoll* np, const u8* udp, unsigned udp_len)
{
    __wsum sum = csum_partial(udp, int(udp_len), 0);
    unsigned alen = np->ipv6 ? 16 : 4;
    sum = csum_partial(np->local_ip.all, int(alen), sum);
    sum = csum_partial(np->remote_ip.all, int(alen), sum);
    u8 tail[8];
    if (np->ipv6) {
        tail[0] = u8(udp_len >> 24), tail[1] = u8(udp_len >> 16), tail[2] = u8(udp_len >> 8), tail[3] = u8(udp_len);
        tail[4] = tail[5] = tail[6] = 0, tail[7] = IPPROTO_UDP;
        sum = csum_partial(tail, 8, sum);
    } else {
        tail[0] = 0, tail[1] = IPPROTO_UDP, tail[2] = u8(udp_len >> 8), tail[3] = u8(udp_len);
        sum = csum_partial(tail, 4, sum);
    }
    u16 check = csum_fold(sum);
    // 0 means "no checksum" on the wire.
    return check ? check : 0xFFFF;
}

void push_ipv6(netpoll* np, sk_buff* skb, unsigned udp_len)
{
    u8* ip6 = static_cast<u8*>(skb_push(skb, NETPOLL_IPV6_HLEN));
    skb_reset_network_header(skb);
    ip6[0] = 0x60, ip6[1] = ip6[2] = ip6[3] = 0;
    put_unaligned_be16(u16(udp_len), ip6 + 4);
    ip6[6] = IPPROTO_UDP;
    ip6[7] = 32;
    memcpy(ip6 + 8, np->local_ip.all, 16);
    memcpy(ip6 + 24, np->remote_ip.all, 16);
    skb->protocol = cpu_to_be16(ETH_P_IPV6);
}

void push_ipv4(netpoll* np, sk_buff* skb, unsigned ip_len)
{
    u8* iph = static_cast<u8*>(skb_push(skb, NETPOLL_IPV4_HLEN));
    skb_reset_network_header(skb);
    iph[0] = 0x45, iph[1] = 0;
    put_unaligned_be16(u16(ip_len), iph + 2);
    put_unaligned_be16(u16(atomic_inc_return(&ip_ident)), iph + 4);
    iph[6] = iph[7] = 0;
    iph[8] = 64, iph[9] = IPPROTO_UDP;
    iph[10] = iph[11] = 0;
    memcpy(iph + 12, np->local_ip.all, 4);
    memcpy(iph + 16, np->remote_ip.all, 4);
    put_unaligned_be16(csum_fold(csum_partial(iph, NETPOLL_IPV4_HLEN, 0)), iph + 10);
    skb->protocol = cpu_to_be16(ETH_P_IP);
}

// ---- Option parsing ----

// 0 for IPv4, 1 for IPv6, -1 for neither.
int netpoll_parse_ip_addr(const char* str, inet_addr* addr)
{
    // Each form must take the whole text.
    const char* end;
    if (!strchr(str, ':') && in4_pton(str, -1, addr->all, -1, &end) > 0 && !*end)
        return 0;
    if (in6_pton(str, -1, addr->all, -1, &end) > 0 && !*end)
        return 1;
    return -1;
}

bool parse_port(const char* s, u16* port)
{
    unsigned int v;
    if (kstrtouint(s, 10, &v) || v > 0xffff)
        return false;
    *port = u16(v);
    return true;
}

}  // namespace

void netpoll_poll_dev(net_device* dev)
{
    netpoll_info* ni = rcu_dereference(dev->npinfo);
    if (!ni || down_trylock(&ni->dev_lock))
        return;
    if (!netif_running(dev) || netif_local_xmit_active(dev)) {
        up(&ni->dev_lock);
        return;
    }
    const net_device_ops* ops = dev->netdev_ops;
    if (ops->ndo_poll_controller)
        ops->ndo_poll_controller(dev);
    poll_napi(dev);
    up(&ni->dev_lock);
    zap_completion_queue();
}

void netpoll_poll_disable(net_device* dev)
{
    netpoll_info* ni = rcu_dereference_protected(dev->npinfo, rtnl_is_locked());
    if (ni)
        down(&ni->dev_lock);
}

void netpoll_poll_enable(net_device* dev)
{
    netpoll_info* ni = rcu_dereference_protected(dev->npinfo, rtnl_is_locked());
    if (ni)
        up(&ni->dev_lock);
}

int netpoll_send_skb(netpoll* np, sk_buff* skb)
{
    if (unlikely(!np)) {
        dev_kfree_skb_irq_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
        return NET_XMIT_DROP;
    }
    irq_save_guard irqs;
    return __netpoll_send_skb(np, skb);
}

void netpoll_send_udp(netpoll* np, const char* msg, int len)
{
    WARN_ON_ONCE(!irqs_disabled());
    unsigned udp_len = unsigned(len) + NETPOLL_UDP_HLEN;
    unsigned ip_len = udp_len + (np->ipv6 ? NETPOLL_IPV6_HLEN : NETPOLL_IPV4_HLEN);
    net_device* dev = np->dev;
    int hlen = (int(dev->hard_header_len) + int(dev->needed_headroom)) & ~15;
    int total_len = int(ip_len) + hlen + 16;
    sk_buff* skb = find_skb(np, total_len + dev->needed_tailroom, total_len - len);
    if (!skb)
        return;
    memcpy(skb_put(skb, unsigned(len)), msg, size_t(len));

    u8* udph = static_cast<u8*>(skb_push(skb, NETPOLL_UDP_HLEN));
    skb_reset_transport_header(skb);
    put_unaligned_be16(np->local_port, udph);
    put_unaligned_be16(np->remote_port, udph + 2);
    put_unaligned_be16(u16(udp_len), udph + 4);
    udph[6] = udph[7] = 0;
    put_unaligned_be16(udp_checksum(np, udph, udp_len), udph + 6);

    if (np->ipv6)
        push_ipv6(np, skb, udp_len);
    else
        push_ipv4(np, skb, ip_len);

    auto* eth = static_cast<ethhdr*>(skb_push(skb, ETH_HLEN));
    skb_reset_mac_header(skb);
    memcpy(eth->h_dest, np->remote_mac, ETH_ALEN);
    memcpy(eth->h_source, dev->dev_addr, ETH_ALEN);
    eth->h_proto = skb->protocol;
    skb->dev = dev;
    netpoll_send_skb(np, skb);
}

void netpoll_print_options(netpoll* np)
{
    np_info(np, "local port %d\n", np->local_port);
    if (np->ipv6)
        np_info(np, "local IPv6 address %pI6c\n", np->local_ip.all);
    else
        np_info(np, "local IPv4 address %pI4\n", &np->local_ip.ip);
    np_info(np, "interface '%s'\n", np->dev_name);
    np_info(np, "remote port %d\n", np->remote_port);
    if (np->ipv6)
        np_info(np, "remote IPv6 address %pI6c\n", np->remote_ip.all);
    else
        np_info(np, "remote IPv4 address %pI4\n", &np->remote_ip.ip);
    np_info(np, "remote ethernet address %pM\n", np->remote_mac);
}

int netpoll_parse_options(netpoll* np, char* opt)
{
    char* cur = opt;
    int ipv6 = -1;  // the local address's family, once given
    char* delim;
    // [local port]@
    if (*cur != '@') {
        if (!(delim = strchr(cur, '@')))
            goto parse_failed;
        *delim = 0;
        if (!parse_port(cur, &np->local_port))
            goto parse_failed;
        cur = delim;
    }
    cur++;
    // [local address]/
    if (*cur != '/') {
        if (!(delim = strchr(cur, '/')))
            goto parse_failed;
        *delim = 0;
        ipv6 = netpoll_parse_ip_addr(cur, &np->local_ip);
        if (ipv6 < 0)
            goto parse_failed;
        np->ipv6 = ipv6 != 0;
        cur = delim;
    }
    cur++;
    // [device],
    if (*cur != ',') {
        if (!(delim = strchr(cur, ',')))
            goto parse_failed;
        *delim = 0;
        strscpy(np->dev_name, cur, sizeof(np->dev_name));
        cur = delim;
    }
    cur++;
    // [remote port]@
    if (*cur != '@') {
        if (*cur == ' ' || *cur == '\t')
            np_info(np, "warning: whitespace is not allowed\n");
        if (!(delim = strchr(cur, '@')))
            goto parse_failed;
        *delim = 0;
        if (!parse_port(cur, &np->remote_port))
            goto parse_failed;
        cur = delim;
    }
    cur++;
    // remote address/
    if (!(delim = strchr(cur, '/')))
        goto parse_failed;
    *delim = 0;
    {
        int family = netpoll_parse_ip_addr(cur, &np->remote_ip);
        if (family < 0 || (ipv6 >= 0 && family != ipv6))
            goto parse_failed;
        np->ipv6 = family != 0;
    }
    cur = delim + 1;
    // [remote MAC]
    if (*cur != 0 && !mac_pton(cur, np->remote_mac))
        goto parse_failed;
    netpoll_print_options(np);
    return 0;

parse_failed:
    np_info(np, "couldn't parse config at '%s'!\n", cur);
    return -1;
}

int __netpoll_setup(netpoll* np, net_device* ndev)
{
    skb_queue_head_init(&np->skb_pool);
    if (ndev->priv_flags & IFF_DISABLE_NETPOLL) {
        np_err(np, "%s doesn't support polling, aborting\n", ndev->name);
        return -ENOTSUPP;
    }
    netpoll_info* npinfo = rcu_dereference_protected(ndev->npinfo, rtnl_is_locked());
    if (!npinfo) {
        npinfo = static_cast<netpoll_info*>(kmalloc(sizeof(*npinfo), GFP_KERNEL));
        if (!npinfo)
            return -ENOMEM;
        sema_init(&npinfo->dev_lock, 1);
        skb_queue_head_init(&npinfo->txq);
        INIT_DELAYED_WORK(&npinfo->tx_work, queue_process);
        refcount_set(&npinfo->refcnt, 1);
        if (ndev->netdev_ops->ndo_netpoll_setup) {
            int err = ndev->netdev_ops->ndo_netpoll_setup(ndev, npinfo);
            if (err) {
                kfree(npinfo);
                return err;
            }
        }
    } else {
        refcount_inc(&npinfo->refcnt);
    }
    np->dev = ndev;
    strscpy(np->dev_name, ndev->name, IFNAMSIZ);
    npinfo->netpoll = np;
    refill_skbs(np);
    rcu_assign_pointer(ndev->npinfo, npinfo);
    return 0;
}

namespace {

// Fills an empty local address from the device: the first IPv4 address, or
// the first IPv6 address that is link-local exactly when the remote is.
int netpoll_fill_local_address(netpoll* np, net_device* ndev)
{
    if (np->ipv6) {
        int err = -EDESTADDRREQ;
        {
            rcu_read_guard rcu;
            inet6_dev* idev = __in6_dev_get(ndev);
            if (idev) {
                in6_addr remote;
                memcpy(&remote, np->remote_ip.all, sizeof(remote));
                unsigned remote_ll = ipv6_addr_type(&remote) & ADDR_TYPE_LINKLOCAL;
                read_lock_bh(&idev->lock);
                inet6_ifaddr* ifp;
                list_for_each_entry(ifp, &idev->addresses, dev_node)
                {
                    if ((ipv6_addr_type(&ifp->addr) & ADDR_TYPE_LINKLOCAL) != remote_ll)
                        continue;
                    memcpy(np->local_ip.all, &ifp->addr, sizeof(ifp->addr));
                    err = 0;
                    break;
                }
                read_unlock_bh(&idev->lock);
            }
        }
        if (err) {
            np_err(np, "no IPv6 address for %s, aborting\n", np->dev_name);
            return err;
        }
        np_info(np, "local IPv6 %pI6c\n", np->local_ip.all);
        return 0;
    }
    // The first address of the device's IPv4 state.
    {
        rcu_read_guard rcu;
        in_device* in_dev = __in_dev_get_rcu(ndev);
        in_ifaddr* ifa = in_dev ? rcu_dereference(in_dev->ifa_list) : nullptr;
        if (!ifa) {
            np_err(np, "no IP address for %s, aborting\n", np->dev_name);
            return -EDESTADDRREQ;
        }
        np->local_ip.ip = ifa->ifa_local;
    }
    np_info(np, "local IP %pI4\n", &np->local_ip.ip);
    return 0;
}

}  // namespace

int netpoll_setup(netpoll* np)
{
    net_device* ndev = nullptr;
    bool ip_overwritten = false;
    int err;
    rtnl_lock();
    if (np->dev_name[0])
        ndev = __dev_get_by_name(current->nsproxy->net_ns, np->dev_name);
    if (!ndev) {
        np_err(np, "%s doesn't exist, aborting\n", np->dev_name);
        err = -ENODEV;
        goto unlock;
    }
    dev_hold(ndev);
    if (netdev_master_upper_dev_get(ndev)) {
        np_err(np, "%s is a slave device, aborting\n", np->dev_name);
        err = -EBUSY;
        goto put;
    }
    if (!netif_running(ndev)) {
        np_info(np, "device %s not up yet, forcing it\n", np->dev_name);
        err = dev_open(ndev, nullptr);
        if (err) {
            np_err(np, "failed to open %s\n", ndev->name);
            goto put;
        }
        rtnl_unlock();
        unsigned long atmost = jiffies + carrier_timeout * HZ;
        while (!netif_carrier_ok(ndev)) {
            if (time_after(jiffies, atmost)) {
                np_notice(np, "timeout waiting for carrier\n");
                break;
            }
            msleep(1);
        }
        rtnl_lock();
    }
    if (!u32(np->local_ip.ip)) {
        err = netpoll_fill_local_address(np, ndev);
        if (err)
            goto put;
        ip_overwritten = true;
    }
    err = __netpoll_setup(np, ndev);
    if (err)
        goto flush;
    rtnl_unlock();
    // Every NAPI poll that began before the info was visible has ended.
    synchronize_rcu();
    return 0;

flush:
    skb_pool_flush(np);
    if (ip_overwritten)
        memset(&np->local_ip, 0, sizeof(np->local_ip));
put:
    dev_put(ndev);
unlock:
    rtnl_unlock();
    return err;
}

namespace {

void rcu_cleanup_netpoll_info(rcu_callback* head)
{
    netpoll_info* npinfo = container_of(head, netpoll_info, rcu);
    skb_queue_purge_reason(&npinfo->txq, SKB_DROP_REASON_QUEUE_PURGE);
    cancel_delayed_work(&npinfo->tx_work);
    // A frame the work queued again meanwhile.
    skb_queue_purge_reason(&npinfo->txq, SKB_DROP_REASON_QUEUE_PURGE);
    cancel_delayed_work(&npinfo->tx_work);
    kfree(npinfo);
}

}  // namespace

void __netpoll_cleanup(netpoll* np)
{
    netpoll_info* npinfo = rcu_dereference_protected(np->dev->npinfo, rtnl_is_locked());
    if (npinfo && refcount_dec_and_test(&npinfo->refcnt)) {
        const net_device_ops* ops = np->dev->netdev_ops;
        if (ops->ndo_netpoll_cleanup)
            ops->ndo_netpoll_cleanup(np->dev);
        rcu_assign_pointer(np->dev->npinfo, static_cast<netpoll_info*>(nullptr));
        call_rcu(&npinfo->rcu, rcu_cleanup_netpoll_info);
    }
    skb_pool_flush(np);
}

void __netpoll_free(netpoll* np)
{
    ASSERT_RTNL();
    synchronize_rcu();
    __netpoll_cleanup(np);
    kfree(np);
}

void netpoll_cleanup(netpoll* np)
{
    rtnl_lock();
    if (np->dev) {
        __netpoll_cleanup(np);
        dev_put(np->dev);
        np->dev = nullptr;
    }
    rtnl_unlock();
}

EXPORT_SYMBOL(netpoll_cleanup);
EXPORT_SYMBOL(netpoll_parse_options);
EXPORT_SYMBOL(netpoll_send_udp);
EXPORT_SYMBOL(netpoll_setup);

}  // namespace orvek
