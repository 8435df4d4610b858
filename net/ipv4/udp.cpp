// UDP port tables: the primary table by local port and the secondary table
// by local address and port, choosing and claiming a port, moving a socket
// when its bound address changes, and taking it out.
//
// Locking: changes run with bottom halves disabled under the primary slot's
// lock, the secondary slot's lock nested inside; readers walk the slots
// under RCU, and a socket in the tables is freed only after a grace period
// (SOCK_RCU_FREE).
#include <orvek/bitmap.h>
#include <orvek/bitops.h>
#include <orvek/dst.h>
#include <orvek/atomic.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/gro.h>
#include <orvek/igmp.h>
#include <orvek/inet_hashtables.h>
#include <orvek/inetdevice.h>
#include <orvek/ip.h>
#include <orvek/ipv6_sock.h>
#include <orvek/l3mdev.h>
#include <orvek/netdevice.h>
#include <orvek/jhash.h>
#include <orvek/net_namespace.h>
#include <orvek/printk.h>
#include <orvek/random.h>
#include <orvek/route.h>
#include <orvek/rculist.h>
#include <orvek/slab.h>
#include <orvek/sock_reuseport.h>
#include <orvek/udp.h>
#include <orvek/wait.h>

#include "udp_internal.h"

namespace orvek {

namespace {

u32 net_hash_mix(const net* net) { return net->hash_mix; }

udp_hslot* udp_hashslot(struct udp_table* table, const net* net, unsigned int num)
{
    return &table->hash[udp_hashslot_index(net, num, table->mask)];
}

udp_hslot* udp_hashslot2(struct udp_table* table, unsigned int hash) { return &table->hash2[hash & table->mask]; }

bool bound_dev_conflict(const struct sock* sk, const struct sock* sk2)
{
    return !sk2->sk_bound_dev_if || !sk->sk_bound_dev_if || sk2->sk_bound_dev_if == sk->sk_bound_dev_if;
}

// Whether sk2 blocks sk on a port. A compatible reuse-port pair (both with
// SO_REUSEPORT, sk not yet grouped, the same owner) is reported in *compatible.
bool udp_port_conflict(const net* net, struct sock* sk, struct sock* sk2, kuid_t uid, bool* compatible)
{
    if (!net_eq(sock_net(sk2), net) || sk2 == sk)
        return false;
    if (sk2->sk_reuse && sk->sk_reuse)
        return false;
    if (!bound_dev_conflict(sk, sk2))
        return false;
    if (!inet_rcv_saddr_equal(sk, sk2, true))
        return false;
    *compatible = sk2->sk_reuseport && sk->sk_reuseport && !rcu_dereference_raw(sk->sk_reuseport_cb) &&
                  (uid == sock_i_uid(sk2));
    return true;
}

// Conflicts on a primary slot. With a map, marks (port >> log) of every
// socket that blocks sk and answers 0; without, answers whether the first
// conflicting socket on port num blocks sk.
int udp_lib_lport_inuse(const net* net, u16 num, const udp_hslot* hslot, unsigned long* bitmap, struct sock* sk,
                        unsigned int log)
{
    kuid_t uid = sock_i_uid(sk);
    for (hlist_node* n = hslot->head.first; n; n = n->next) {
        struct sock* sk2 = sk_of_node(n);
        if (!bitmap && udp_sk(sk2)->udp_port_hash != num)
            continue;
        bool compatible;
        if (!udp_port_conflict(net, sk, sk2, uid, &compatible))
            continue;
        if (compatible) {
            if (!bitmap)
                return 0;
        } else {
            if (!bitmap)
                return 1;
            __set_bit(udp_sk(sk2)->udp_port_hash >> log, bitmap);
        }
    }
    return 0;
}

// Conflicts on a secondary slot: the first conflicting socket decides.
int udp_lib_lport_inuse2(const net* net, u16 num, udp_hslot* hslot2, struct sock* sk)
{
    kuid_t uid = sock_i_uid(sk);
    spin_guard g(&hslot2->lock);
    for (hlist_node* n = hslot2->head.first; n; n = n->next) {
        struct sock* sk2 = udp_portaddr_owner(n);
        if (udp_sk(sk2)->udp_port_hash != num)
            continue;
        bool compatible;
        if (udp_port_conflict(net, sk, sk2, uid, &compatible))
            return compatible ? 0 : 1;
    }
    return 0;
}

// Joins the reuse-port group of an equal binding on the slot, or makes one.
int udp_reuseport_add_sock(struct sock* sk, udp_hslot* hslot)
{
    const net* net = sock_net(sk);
    kuid_t uid = sock_i_uid(sk);
    for (hlist_node* n = hslot->head.first; n; n = n->next) {
        struct sock* sk2 = sk_of_node(n);
        if (net_eq(sock_net(sk2), net) && sk2 != sk && sk2->sk_family == sk->sk_family &&
            sk2->sk_ipv6only == sk->sk_ipv6only && udp_sk(sk2)->udp_port_hash == udp_sk(sk)->udp_port_hash &&
            sk2->sk_bound_dev_if == sk->sk_bound_dev_if && sk2->sk_reuseport && (uid == sock_i_uid(sk2)) &&
            inet_rcv_saddr_equal(sk, sk2, false))
            return reuseport_add_sock(sk, sk2, inet_rcv_saddr_any(sk));
    }
    return reuseport_alloc(sk, inet_rcv_saddr_any(sk));
}

bool udp_add_at_tail(const struct sock* sk) { return sk->sk_reuseport && sk->sk_family == AF_INET6; }

// Chooses a free port of the socket's range: from a uniform start, each
// primary slot once; within a slot, the ports that fall on it, in steps of
// an odd multiple of the table size. Returns with the chosen port's slot
// locked, or null when the range is exhausted.
udp_hslot* udp_choose_port(struct sock* sk, struct udp_table* table, unsigned short* port)
{
    const net* net = sock_net(sk);
    DECLARE_BITMAP(bitmap, UDP_PORTMAP_BITS);
    int low, high;
    inet_sk_get_local_port_range(sk, &low, &high);
    unsigned int remaining = unsigned(high - low) + 1;
    u32 rand = get_random_u32();
    unsigned short first = u16(u32((u64(remaining) * rand) >> 32) + u32(low));
    u32 step = (rand | 1) * (table->mask + 1);
    unsigned short last = u16(first + table->mask + 1);
    do {
        udp_hslot* hslot = udp_hashslot(table, net, first);
        bitmap_zero(bitmap, UDP_PORTMAP_BITS);
        spin_lock_bh(&hslot->lock);
        udp_lib_lport_inuse(net, 0, hslot, bitmap, sk, table->log);
        unsigned short snum = first;
        do {
            if (low <= snum && snum <= high && !test_bit(snum >> table->log, bitmap) &&
                !inet_is_local_reserved_port(net, snum)) {
                *port = snum;
                return hslot;
            }
            snum = u16(snum + step);
        } while (snum != first);
        spin_unlock_bh(&hslot->lock);
        cond_resched();
    } while (++first != last);
    return nullptr;
}

// Whether sk is bound to a specific address: an IPv6 socket bound to an
// IPv4-mapped address is judged by its IPv4 address, like an IPv4 socket.
bool udp_bound_to_address(const struct sock* sk)
{
    if (sk->sk_family == AF_INET6 && !ipv6_addr_v4mapped(reinterpret_cast<const in6_addr*>(sk->sk_v6_rcv_saddr)))
        return !ipv6_addr_any(reinterpret_cast<const in6_addr*>(sk->sk_v6_rcv_saddr));
    return sk->sk_rcv_saddr != be32{};
}

// Whether a given port is free for sk; called with its primary slot locked.
bool udp_port_free(struct sock* sk, struct udp_table* table, udp_hslot* hslot, unsigned short snum,
                   unsigned int hash2_nulladdr)
{
    const net* net = sock_net(sk);
    // A slot crowded by sockets of other ports is searched through the
    // binder's address slot and the wildcard slot instead, when those are
    // shorter.
    if (hslot->count > UDP_SLOT_SHORTCUT_MIN && udp_bound_to_address(sk)) {
        unsigned int slot2 = (udp_sk(sk)->udp_portaddr_hash ^ snum) & table->mask;
        hash2_nulladdr &= table->mask;
        udp_hslot* hslot2 = &table->hash2[slot2];
        if (hslot->count >= hslot2->count) {
            bool exist = udp_lib_lport_inuse2(net, snum, hslot2, sk);
            if (!exist && hash2_nulladdr != slot2)
                exist = udp_lib_lport_inuse2(net, snum, &table->hash2[hash2_nulladdr], sk);
            return !exist;
        }
    }
    return !udp_lib_lport_inuse(net, snum, hslot, nullptr, sk, 0);
}

}  // namespace

struct udp_table udp_table;

int udp_table_alloc(struct udp_table* table, unsigned int log)
{
    unsigned int slots = 1u << log;
    auto* mem = static_cast<udp_hslot*>(kcalloc(2 * slots, sizeof(udp_hslot), GFP_KERNEL));
    if (!mem)
        return -ENOMEM;
    table->hash = mem;
    table->hash2 = mem + slots;
    table->mask = slots - 1;
    table->log = log;
    for (unsigned int i = 0; i < 2 * slots; i++) {
        INIT_HLIST_HEAD(&mem[i].head);
        spin_lock_init(&mem[i].lock);
    }
    return 0;
}

void udp_table_free(struct udp_table* table)
{
    kfree(table->hash);
    table->hash = table->hash2 = nullptr;
}

struct udp_table* udp_get_table_prot(const struct sock* sk)
{
    auto* own = static_cast<struct udp_table*>(sk->sk_prot->h);
    return own ? own : sock_net(sk)->ipv4.udp_table;
}

u32 ipv4_portaddr_hash(const net* net, be32 saddr, unsigned int port)
{
    u32 word = u32(saddr);
    return jhash2(&word, 1, net_hash_mix(net)) ^ port;
}

u32 udp_ehashfn(const net* net, be32 laddr, u16 lport, be32 faddr, be16 fport)
{
    static u32 udp_ehash_secret;
    static bool secret_set;
    if (!READ_ONCE(secret_set)) {
        get_random_bytes(&udp_ehash_secret, sizeof(udp_ehash_secret));
        WRITE_ONCE(secret_set, true);
    }
    u32 words[3] = {u32(laddr), u32(faddr), (u32(lport) << 16) | be16_to_cpu(fport)};
    return jhash2(words, 3, udp_ehash_secret + net_hash_mix(net));
}

u32 udp_flow_hashrnd()
{
    static u32 hashrnd;
    static bool set;
    if (!READ_ONCE(set)) {
        get_random_bytes(&hashrnd, sizeof(hashrnd));
        WRITE_ONCE(set, true);
    }
    return hashrnd;
}

int udp_lib_get_port(struct sock* sk, unsigned short snum, unsigned int hash2_nulladdr)
{
    struct udp_table* table = udp_get_table_prot(sk);
    const net* net = sock_net(sk);
    udp_hslot* hslot;
    if (!snum) {
        hslot = udp_choose_port(sk, table, &snum);
        if (!hslot)
            return -EADDRINUSE;
    } else {
        hslot = udp_hashslot(table, net, snum);
        spin_lock_bh(&hslot->lock);
        if (!udp_port_free(sk, table, hslot, snum, hash2_nulladdr)) {
            spin_unlock_bh(&hslot->lock);
            return -EADDRINUSE;
        }
    }

    udp_sock* up = udp_sk(sk);
    sk->sk_num = snum;
    up->udp_port_hash = snum;
    up->udp_portaddr_hash ^= snum;
    int err = 0;
    if (sk_unhashed(sk)) {
        if (sk->sk_reuseport && udp_reuseport_add_sock(sk, hslot)) {
            sk->sk_num = 0;
            up->udp_port_hash = 0;
            up->udp_portaddr_hash ^= snum;
            err = -EADDRINUSE;
        } else {
            sock_set_flag(sk, SOCK_RCU_FREE);
            sock_hold(sk);
            if (udp_add_at_tail(sk))
                hlist_add_tail_rcu(&sk->sk_node, &hslot->head);
            else
                hlist_add_head_rcu(&sk->sk_node, &hslot->head);
            hslot->count++;
            sock_prot_inuse_add(net, sk->sk_prot, 1);
            udp_hslot* hslot2 = udp_hashslot2(table, up->udp_portaddr_hash);
            spin_guard g(&hslot2->lock);
            if (udp_add_at_tail(sk))
                hlist_add_tail_rcu(&up->udp_portaddr_node, &hslot2->head);
            else
                hlist_add_head_rcu(&up->udp_portaddr_node, &hslot2->head);
            hslot2->count++;
        }
    }
    spin_unlock_bh(&hslot->lock);
    return err;
}

int udp_v4_get_port(struct sock* sk, unsigned short snum)
{
    const net* net = sock_net(sk);
    unsigned int hash2_nulladdr = ipv4_portaddr_hash(net, be32{}, snum);
    udp_sk(sk)->udp_portaddr_hash = ipv4_portaddr_hash(net, sk->sk_rcv_saddr, 0);
    return udp_lib_get_port(sk, snum, hash2_nulladdr);
}

void udp_lib_rehash(struct sock* sk, u16 newhash)
{
    if (sk_unhashed(sk))
        return;
    struct udp_table* table = udp_get_table_prot(sk);
    udp_sock* up = udp_sk(sk);
    udp_hslot* hslot2 = udp_hashslot2(table, up->udp_portaddr_hash);
    udp_hslot* nhslot2 = udp_hashslot2(table, newhash);
    up->udp_portaddr_hash = newhash;
    if (hslot2 == nhslot2 && !rcu_dereference_raw(sk->sk_reuseport_cb))
        return;
    udp_hslot* hslot = udp_hashslot(table, sock_net(sk), up->udp_port_hash);
    spin_bh_guard guard(&hslot->lock);
    if (rcu_dereference_raw(sk->sk_reuseport_cb))
        reuseport_detach_sock(sk);
    if (hslot2 != nhslot2) {
        {
            spin_guard g(&hslot2->lock);
            hlist_del_init_rcu(&up->udp_portaddr_node);
            hslot2->count--;
        }
        spin_guard g(&nhslot2->lock);
        hlist_add_head_rcu(&up->udp_portaddr_node, &nhslot2->head);
        nhslot2->count++;
    }
}

void udp_v4_rehash(struct sock* sk)
{
    u16 new_hash = u16(ipv4_portaddr_hash(sock_net(sk), sk->sk_rcv_saddr, sk->sk_num));
    udp_lib_rehash(sk, new_hash);
}

void udp_lib_unhash(struct sock* sk)
{
    if (sk_unhashed(sk))
        return;
    struct udp_table* table = udp_get_table_prot(sk);
    udp_sock* up = udp_sk(sk);
    udp_hslot* hslot = udp_hashslot(table, sock_net(sk), sk->sk_num);
    udp_hslot* hslot2 = udp_hashslot2(table, up->udp_portaddr_hash);
    spin_bh_guard guard(&hslot->lock);
    if (rcu_dereference_raw(sk->sk_reuseport_cb))
        reuseport_detach_sock(sk);
    if (!sk_unhashed(sk)) {
        hlist_del_init_rcu(&sk->sk_node);
        // The table's reference is never the last one: the closer holds its own.
        WARN_ON(refcount_read(&sk->sk_refcnt) == 1);
        __sock_put(sk);
        hslot->count--;
        sk->sk_num = 0;
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
        spin_guard g(&hslot2->lock);
        hlist_del_init_rcu(&up->udp_portaddr_node);
        hslot2->count--;
    }
}

int udp_lib_hash(struct sock* sk)
{
    // UDP sockets enter the tables only through get_port.
    BUG();
    return 0;
}

void udp_lib_close(struct sock* sk, long timeout) { sk_common_release(sk); }

int __udp_disconnect(struct sock* sk, int flags)
{
    inet_sock* inet = inet_sk(sk);
    sk->sk_state = TCP_CLOSE;
    sk->sk_daddr = be32{};
    sk->sk_dport = be16{};
    sk->sk_bound_dev_if = 0;
    if (!(sk->sk_userlocks & SOCK_BINDADDR_LOCK)) {
        inet_reset_saddr(sk);
        if ((sk->sk_userlocks & SOCK_BINDPORT_LOCK) && sk->sk_prot->rehash)
            sk->sk_prot->rehash(sk);
    }
    if (!(sk->sk_userlocks & SOCK_BINDPORT_LOCK)) {
        sk->sk_prot->unhash(sk);
        inet->inet_sport = be16{};
    }
    sk_tx_queue_clear(sk);
    sk->sk_dst_pending_confirm = 0;
    dst_release(static_cast<dst_entry*>(xchg(&sk->sk_dst_cache, nullptr)));
    return 0;
}

int udp_disconnect(struct sock* sk, int flags)
{
    sock_owner_guard g(sk);
    __udp_disconnect(sk, flags);
    return 0;
}

// ---- Lookup ----

namespace {

int compute_score(struct sock* sk, const net* net, be32 saddr, be16 sport, be32 daddr, unsigned short hnum, int dif,
                  int sdif)
{
    if (!net_eq(sock_net(sk), net) || udp_sk(sk)->udp_port_hash != hnum || sk->sk_ipv6only)
        return -1;
    if (sk->sk_rcv_saddr != daddr)
        return -1;
    int score = sk->sk_family == AF_INET ? 2 : 1;
    if (sk->sk_daddr != be32{}) {
        if (sk->sk_daddr != saddr)
            return -1;
        score += 4;
    }
    if (sk->sk_dport != be16{}) {
        if (sk->sk_dport != sport)
            return -1;
        score += 4;
    }
    if (!udp_sk_bound_dev_eq(net, sk->sk_bound_dev_if, dif, sdif))
        return -1;
    if (sk->sk_bound_dev_if)
        score += 4;
    // One processor: every socket that has received counts as local.
    if (READ_ONCE(sk->sk_incoming_cpu) == 0)
        score++;
    return score;
}

// IPv4's side of finding one datagram's socket (udp_lookup_family).
struct udp_v4_lookup {
    static constexpr int initial_badness = 0;
    const struct net* net;
    be32 saddr;
    be16 sport;
    be32 daddr;  // the address whose slot is searched
    unsigned short hnum;
    int dif;
    int sdif;
    struct udp_table* table;
    sk_buff* skb;

    udp_hslot* slot() const { return &table->hash2[ipv4_portaddr_hash(net, daddr, hnum) & table->mask]; }
    int score(struct sock* sk) const { return compute_score(sk, net, saddr, sport, daddr, hnum, dif, sdif); }
    struct sock* reuseport(struct sock* sk) const
    {
        return inet_lookup_reuseport(net, sk, skb, UDP_HLEN, saddr, sport, daddr, hnum, udp_ehashfn);
    }
    udp_v4_lookup wildcard() const
    {
        udp_v4_lookup any = *this;
        any.daddr = be32{};
        return any;
    }
    bool own_table() const { return table == net->ipv4.udp_table; }
    struct sock* sk_lookup() const
    {
        return inet_lookup_run_sk_lookup(net, IPPROTO_UDP, skb, UDP_HLEN, saddr, sport, daddr, hnum, dif,
                                         udp_ehashfn);
    }
};
static_assert(udp_lookup_family<udp_v4_lookup>);

}  // namespace

struct sock* __udp4_lib_lookup(const net* net, be32 saddr, be16 sport, be32 daddr, be16 dport, int dif, int sdif,
                               struct udp_table* table, sk_buff* skb)
{
    return udp_lib_lookup_with(udp_v4_lookup{net, saddr, sport, daddr, be16_to_cpu(dport), dif, sdif, table, skb});
}

struct sock* udp4_lib_lookup(const net* net, be32 saddr, be16 sport, be32 daddr, be16 dport, int dif)
{
    rcu_read_guard g;
    struct sock* sk = __udp4_lib_lookup(net, saddr, sport, daddr, dport, dif, 0, net->ipv4.udp_table, nullptr);
    if (sk && !refcount_inc_not_zero(&sk->sk_refcnt))
        sk = nullptr;
    return sk;
}

// Used by receive coalescing only: the IPv4 header is the one the
// coalescing control block recorded (the inner one once completion has
// marked the buffer encapsulated); the interfaces come from the device.
struct sock* udp4_lib_lookup_skb(const sk_buff* skb, be16 sport, be16 dport)
{
    const napi_gro_cb* cb = NAPI_GRO_CB(skb);
    const auto* iph = reinterpret_cast<const iphdr*>(skb->data + cb->network_offsets[skb->encapsulation ? 1 : 0]);
    net* n = dev_net(skb->dev);
    int iif, sdif;
    udp_gro_iif_sdif(skb, &iif, &sdif);
    return __udp4_lib_lookup(n, iph->saddr, sport, iph->daddr, dport, iif, sdif, n->ipv4.udp_table, nullptr);
}

namespace {

// The first socket of the address's secondary slot, when it is the exact
// connected match of the datagram.
struct sock* __udp4_lib_demux_lookup(const net* net, be16 loc_port, be32 loc_addr, be16 rmt_port, be32 rmt_addr,
                                     int dif, int sdif)
{
    unsigned short hnum = be16_to_cpu(loc_port);
    struct sock* sk = udp_hash2_first(net->ipv4.udp_table, ipv4_portaddr_hash(net, loc_addr, hnum));
    if (!sk || !net_eq(sock_net(sk), net) || sk->sk_num != hnum || inet_sk(sk)->inet_sport != loc_port ||
        sk->sk_dport != rmt_port || sk->sk_daddr != rmt_addr || sk->sk_rcv_saddr != loc_addr)
        return nullptr;
    bool dev_ok = sk->sk_bound_dev_if ? (sk->sk_bound_dev_if == dif || sk->sk_bound_dev_if == sdif)
                                      : (!sdif || READ_ONCE(net->ipv4.sysctl_tcp_l3mdev_accept));
    return dev_ok ? sk : nullptr;
}

// The one socket of the port's primary slot that takes a multicast
// datagram, when the slot is short and exactly one does.
struct sock* __udp4_lib_mcast_demux_lookup(const net* net, be16 loc_port, be32 loc_addr, be16 rmt_port,
                                           be32 rmt_addr, int dif, int sdif)
{
    struct udp_table* table = net->ipv4.udp_table;
    unsigned short hnum = be16_to_cpu(loc_port);
    udp_hslot* hslot = &table->hash[udp_hashslot_index(net, hnum, table->mask)];
    if (hslot->count > UDP_SLOT_SHORTCUT_MIN)
        return nullptr;
    struct sock* result = nullptr;
    for (hlist_node* n = rcu_dereference(hslot->head.first); n; n = rcu_dereference(n->next)) {
        auto* sk = sk_of_node(n);
        if (udp_v4_mcast_match(net, sk, hnum, loc_port, loc_addr, rmt_port, rmt_addr, dif, sdif)) {
            if (result)
                return nullptr;
            result = sk;
        }
    }
    return result;
}

}  // namespace

int udp_v4_early_demux(sk_buff* skb)
{
    if (!pskb_may_pull(skb, unsigned(skb_transport_offset(skb)) + sizeof(udphdr)))
        return 0;
    const net* net = dev_net(skb->dev);
    const iphdr* iph = ip_hdr(skb);
    const udphdr* uh = udp_hdr(skb);
    int dif, sdif;
    udp_demux_ifindexes(skb->dev, &dif, &sdif);
    struct sock* sk;
    in_device* in_dev = nullptr;
    if (skb->pkt_type == PACKET_MULTICAST) {
        in_dev = __in_dev_get_rcu(skb->dev);
        if (!in_dev || !ip_check_mc_rcu(in_dev, iph->daddr, iph->saddr, iph->protocol))
            return 0;
        sk = __udp4_lib_mcast_demux_lookup(net, uh->dest, iph->daddr, uh->source, iph->saddr, dif, sdif);
    } else if (skb->pkt_type == PACKET_HOST) {
        sk = __udp4_lib_demux_lookup(net, uh->dest, iph->daddr, uh->source, iph->saddr, dif, sdif);
    } else {
        return 0;
    }
    if (!sk || !refcount_inc_not_zero(&sk->sk_refcnt))
        return 0;
    skb->sk = sk;
    skb->destructor = sock_efree;
    auto* dst = static_cast<dst_entry*>(rcu_dereference(sk->sk_rx_dst));
    if (dst)
        dst = dst_check(dst, 0);
    if (dst) {
        skb_dst_set_noref(skb, dst);
        // The route was cached for one source; an unconnected socket's
        // multicast datagram may come from any, which is checked here.
        if (sk->sk_daddr == be32{} && in_dev) {
            u32 itag = 0;
            return ip_mc_validate_source(skb, iph->daddr, iph->saddr, u8(iph->tos & 0x1c), skb->dev, in_dev, &itag);
        }
    }
    return 0;
}

EXPORT_SYMBOL(udp4_lib_lookup);
EXPORT_SYMBOL(__udp_disconnect);
EXPORT_SYMBOL(udp_table);

}  // namespace orvek
