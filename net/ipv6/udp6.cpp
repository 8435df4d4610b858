// UDP and UDP-Lite over IPv6: the hashes of IPv6 addresses in the UDP
// tables, binding and rehashing, the socket lookup with its score, early
// demultiplexing, the socket calls that differ from IPv4's, the protocol
// records, start-up and /proc/net/udp6 and udplite6.
//
// Lookups run under RCU and take no reference unless they say so.
#include <orvek/addrconf.h>
#include <orvek/dst.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/inet6_hashtables.h>
#include <orvek/inet_sock.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6.h>
#include <orvek/ipv6_sock.h>
#include <orvek/jhash.h>
#include <orvek/l3mdev.h>
#include <orvek/mld.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/printk.h>
#include <orvek/proc_fs.h>
#include <orvek/random.h>
#include <orvek/rculist.h>
#include <orvek/seq_file.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>
#include <orvek/sock_reuseport.h>
#include <orvek/socket_abi.h>
#include <orvek/transp_v6.h>
#include <orvek/udp.h>
#include <orvek/udp6.h>

#include "udp6_internal.h"

namespace orvek {

// Counts the reasons to run encapsulation teardown. udpv6_encap_enable raises it and
// udpv6_destroy_sock lowers it; while it is off, closing a socket skips the encapsulation hook
// altogether.
static_key udpv6_encap_needed_key;

// Every call adds one. The count is given back in udpv6_destroy_sock, and there only for a socket
// whose UDP_FLAGS_ENCAP_ENABLED bit is set, so a call without that bit on some socket leaves the
// key raised.
void udpv6_encap_enable()
{
    // Only a warning: the count below is raised either way.
    if (!static_key_initialized)
        pr_warn("udp6: encapsulation switch used before jump labels are initialised\n");
    atomic_inc(&udpv6_encap_needed_key.enabled);
}

// ---- Hashes ----

u32 udp6_ehashfn(const struct net* net, const in6_addr* laddr, u16 lport, const in6_addr* faddr, be16 fport)
{
    static u32 secret_a, secret_b;
    static bool secrets_set;
    // The secrets are drawn on the first call and then kept, because the same flow must keep
    // giving the same hash. The flag is set after both are filled.
    if (!READ_ONCE(secrets_set)) {
        get_random_bytes(&secret_a, sizeof(secret_a));
        get_random_bytes(&secret_b, sizeof(secret_b));
        WRITE_ONCE(secrets_set, true);
    }
    u32 fwords[4];
    memcpy(fwords, faddr->s6_addr32, sizeof(fwords));
    // The local address counts with its last 32 bits only, the remote one with all 128, folded
    // into one word. The ports share the third word: lport is already in host order, fport is
    // converted, so local port 53 and remote port 0x1234 give 0x00351234.
    u32 words[3] = {u32(laddr->s6_addr32[3]), jhash2(fwords, 4, secret_b),
                    (u32(lport) << 16) | be16_to_cpu(fport)};
    // The namespace's hash_mix goes into the seed, so equal flows in two namespaces need not hash
    // alike.
    return jhash2(words, 3, secret_a + net->hash_mix);
}

// ---- Binding ----

int udp_v6_get_port(struct sock* sk, unsigned short snum)
{
    const struct net* net = sock_net(sk);
    // The hash this port would have under the wildcard address, which udp_lib_get_port needs
    // beside the socket's own.
    unsigned int hash2_nulladdr = ipv6_portaddr_hash(net, &in6addr_any, snum);
    // The address is hashed with port 0 here, since the port is settled only by the call below.
    // udp_v6_rehash, which runs with a port in place, hashes with sk_num instead.
    udp_sk(sk)->udp_portaddr_hash = u16(ipv6_portaddr_hash(net, udp6_rcv_saddr(sk), 0));
    return udp_lib_get_port(sk, snum, hash2_nulladdr);
}

// Recomputes the secondary hash from the socket's present local address and port.
// udp_v6_lookup::slot hashes a datagram's destination with the same function, so a socket left
// under its old hash would be searched for in the wrong slot.
void udp_v6_rehash(struct sock* sk)
{
    u16 new_hash = u16(ipv6_portaddr_hash(sock_net(sk), udp6_rcv_saddr(sk), sk->sk_num));
    udp_lib_rehash(sk, new_hash);
}

// ---- Lookup ----

namespace {

// Rates how closely a socket fits a datagram: -1 rules it out, otherwise 0 to 4, one point each
// for a fixed remote port, a fixed remote address, a bound device and the local processor. A
// socket connected to the sender but bound to no device scores 2, or 3 once it has received on
// processor 0.
int compute_score(struct sock* sk, const struct net* net, const in6_addr* saddr, be16 sport, const in6_addr* daddr,
                  unsigned short hnum, int dif, int sdif)
{
    // Different ports, families and namespaces can share a hash slot, so being in the slot proves
    // nothing.
    if (!net_eq(sock_net(sk), net) || udp_sk(sk)->udp_port_hash != hnum || sk->sk_family != AF_INET6)
        return -1;
    // The comparison is exact: a socket bound to the wildcard address fails here for a real
    // destination and matches only in the search made through udp_v6_lookup::wildcard.
    if (!ipv6_addr_equal(udp6_rcv_saddr(sk), daddr))
        return -1;
    int score = 0;
    // Port 0 means the socket is not tied to a remote port and costs nothing. A set port that
    // differs excludes the socket instead of merely lowering its score; the remote address below
    // works the same way.
    if (sk->sk_dport != be16{}) {
        if (sk->sk_dport != sport)
            return -1;
        score++;
    }
    if (!ipv6_addr_any(udp6_daddr(sk))) {
        if (!ipv6_addr_equal(udp6_daddr(sk), saddr))
            return -1;
        score++;
    }
    if (!udp_sk_bound_dev_eq(net, sk->sk_bound_dev_if, dif, sdif))
        return -1;
    // The device test has passed by now, so the point lets a bound socket win over an unbound one
    // that fits equally well.
    if (sk->sk_bound_dev_if)
        score++;
    // One processor: every socket that has received counts as local.
    if (READ_ONCE(sk->sk_incoming_cpu) == 0)
        score++;
    return score;
}

// IPv6's side of finding one datagram's socket (udp_lookup_family).
struct udp_v6_lookup {
    // The same value as compute_score's "no match", so even a score of 0 lies above it.
    static constexpr int initial_badness = -1;
    struct net* net;
    const in6_addr* saddr;
    be16 sport;
    const in6_addr* daddr;  // the address whose slot is searched
    unsigned short hnum;
    int dif;
    int sdif;
    struct udp_table* tbl;
    // Null in searches from udp6_lib_lookup and udp6_lib_lookup_skb; the reuseport and sk_lookup
    // steps receive it as it is.
    sk_buff* skb;

    // The mask cuts the hash down to a table index: with a mask of 255, hash 0x1234 selects slot
    // 0x34, which is 52.
    udp_hslot* slot() const { return &tbl->hash2[ipv6_portaddr_hash(net, daddr, hnum) & tbl->mask]; }
    int score(struct sock* sk) const { return compute_score(sk, net, saddr, sport, daddr, hnum, dif, sdif); }
    struct sock* reuseport(struct sock* sk) const
    {
        return inet6_lookup_reuseport(net, sk, skb, UDP_HLEN, saddr, sport, daddr, hnum, udp6_ehashfn);
    }
    // The same search with only the address replaced. Since slot and score both read daddr, the
    // copy looks in the wildcard's slot and accepts only sockets bound to the wildcard.
    udp_v6_lookup wildcard() const
    {
        udp_v6_lookup any = *this;
        any.daddr = &in6addr_any;
        return any;
    }
    // False for a search in another table, such as udplite_table. It matters because sk_lookup
    // below passes IPPROTO_UDP whatever the table is.
    bool own_table() const { return tbl == net->ipv4.udp_table; }
    struct sock* sk_lookup() const
    {
        return inet6_lookup_run_sk_lookup(net, IPPROTO_UDP, skb, UDP_HLEN, saddr, sport, daddr, hnum, dif,
                                          udp6_ehashfn);
    }
};
// Checks at compile time that the struct offers what the shared lookup asks of a family.
static_assert(udp_lookup_family<udp_v6_lookup>);

}  // namespace

// The braces fill udp_v6_lookup by position, so its member order matters: dif and sdif are both
// int, and swapping them would still compile. sport stays in network order to be compared with
// sk_dport, while dport becomes host order to be compared with udp_port_hash.
struct sock* __udp6_lib_lookup(struct net* net, const in6_addr* saddr, be16 sport, const in6_addr* daddr,
                               be16 dport, int dif, int sdif, struct udp_table* tbl, sk_buff* skb)
{
    return udp_lib_lookup_with(udp_v6_lookup{net, saddr, sport, daddr, be16_to_cpu(dport), dif, sdif, tbl, skb});
}

// Unlike __udp6_lib_lookup, the socket comes back with a reference, which the caller must drop.
struct sock* udp6_lib_lookup(struct net* net, const in6_addr* saddr, be16 sport, const in6_addr* daddr,
                             be16 dport, int dif)
{
    // The guard has to span both the search and the taking of the reference, or the socket could
    // be freed in between.
    rcu_read_guard g;
    struct sock* sk = __udp6_lib_lookup(net, saddr, sport, daddr, dport, dif, 0, net->ipv4.udp_table, nullptr);
    // A count already at zero means the socket is on its way out; it is reported as not found.
    if (sk && !refcount_inc_not_zero(&sk->sk_refcnt))
        sk = nullptr;
    return sk;
}

// Used by receive coalescing only: the interfaces come from the device.
struct sock* udp6_lib_lookup_skb(const sk_buff* skb, be16 sport, be16 dport)
{
    const ipv6hdr* iph = ipv6_hdr(skb);
    struct net* net = dev_net(skb->dev);
    int iif, sdif;
    udp_gro_iif_sdif(skb, &iif, &sdif);
    // The packet's source is the remote end and its destination the local one. No reference is
    // taken, so the result is good only inside the caller's RCU section.
    return __udp6_lib_lookup(net, &iph->saddr, sport, &iph->daddr, dport, iif, sdif, net->ipv4.udp_table, nullptr);
}

// Answers yes or no instead of a score, as several sockets may each get a copy of one multicast
// datagram.
bool udp6_mcast_match(const struct net* net, struct sock* sk, unsigned short hnum, be16 loc_port,
                      const in6_addr* loc_addr, be16 rmt_port, const in6_addr* rmt_addr, int dif, int sdif)
{
    if (!net_eq(sock_net(sk), net) || udp_sk(sk)->udp_port_hash != hnum || sk->sk_family != AF_INET6)
        return false;
    if (sk->sk_dport != be16{} && sk->sk_dport != rmt_port)
        return false;
    if (!ipv6_addr_any(udp6_daddr(sk)) && !ipv6_addr_equal(udp6_daddr(sk), rmt_addr))
        return false;
    if (!udp_sk_bound_dev_eq(net, sk->sk_bound_dev_if, dif, sdif))
        return false;
    // Here the wildcard address is accepted in the same pass, unlike in compute_score, which needs
    // a second search for it.
    if (!ipv6_addr_any(udp6_rcv_saddr(sk)) && !ipv6_addr_equal(udp6_rcv_saddr(sk), loc_addr))
        return false;
    // Matching addresses are not enough: the socket's multicast state has the last word on this
    // group and sender.
    return inet6_mc_check(sk, loc_addr, rmt_addr);
}

// ---- Early demultiplexing ----

namespace {

// The first socket of the address's secondary slot, when it is the exact
// connected match of the datagram.
struct sock* __udp6_lib_demux_lookup(struct net* net, be16 loc_port, const in6_addr* loc_addr, be16 rmt_port,
                                     const in6_addr* rmt_addr, int dif, int sdif)
{
    unsigned short hnum = be16_to_cpu(loc_port);
    // Only the head of the slot is examined. A connected socket further down is not found here,
    // and the datagram simply goes on without a socket attached.
    struct sock* sk = udp_hash2_first(net->ipv4.udp_table, ipv6_portaddr_hash(net, loc_addr, hnum));
    // The null test must come first. The rest compares both addresses and both ports in full,
    // because the hash only narrows the choice; TCP_ESTABLISHED is how a connected UDP socket is
    // marked.
    if (!sk || sk->sk_state != TCP_ESTABLISHED || !net_eq(sock_net(sk), net) || sk->sk_family != AF_INET6 ||
        sk->sk_num != hnum || sk->sk_dport != rmt_port || !ipv6_addr_equal(udp6_daddr(sk), rmt_addr) ||
        !ipv6_addr_equal(udp6_rcv_saddr(sk), loc_addr))
        return nullptr;
    return udp_sk_bound_dev_eq(net, sk->sk_bound_dev_if, dif, sdif) ? sk : nullptr;
}

}  // namespace

// Attaches the connected socket, and its cached route if still valid, to a datagram before
// routing. Every early return leaves the skb as it was.
void udp_v6_early_demux(sk_buff* skb)
{
    if (skb->pkt_type != PACKET_HOST)
        return;
    // The UDP header must lie in the linear area before it is read. Pulling may move the data, so
    // the header pointers are taken only afterwards.
    if (!pskb_may_pull(skb, unsigned(skb_transport_offset(skb)) + sizeof(udphdr)))
        return;
    struct net* net = dev_net(skb->dev);
    const udphdr* uh = udp_hdr(skb);
    int dif, sdif;
    udp_demux_ifindexes(skb->dev, &dif, &sdif);
    const ipv6hdr* iph = ipv6_hdr(skb);
    struct sock* sk = __udp6_lib_demux_lookup(net, uh->dest, &iph->daddr, uh->source, &iph->saddr, dif, sdif);
    if (!sk || !refcount_inc_not_zero(&sk->sk_refcnt))
        return;
    // The reference just taken now belongs to the skb, and sock_efree drops it when the skb lets
    // go of the socket.
    skb->sk = sk;
    skb->destructor = sock_efree;
    auto* dst = static_cast<dst_entry*>(rcu_dereference(sk->sk_rx_dst));
    // The cached route may have gone stale since it was stored; dst_check then yields null and the
    // datagram is routed in the normal way.
    if (dst)
        dst = dst_check(dst, sk->sk_rx_dst_cookie);
    // No reference is taken on the route, so it holds only within the current RCU section.
    if (dst)
        skb_dst_set_noref(skb, dst);
}

// ---- Socket calls ----

namespace {

// UDP's own state goes first, while the IPv6 part of the socket is still in place.
void udpv6_destruct_sock(struct sock* sk)
{
    udp_destruct_common(sk);
    inet6_sock_destruct(sk);
}

}  // namespace

int udpv6_init_sock(struct sock* sk)
{
    udp_init_sock(sk);
    // Set after udp_init_sock, so a destructor installed there cannot replace this one.
    sk->sk_destruct = udpv6_destruct_sock;
    return 0;
}

// The warning is printed for the first such socket only; creating the socket succeeds regardless.
int udplitev6_sk_init(struct sock* sk)
{
    udpv6_init_sock(sk);
    pr_warn_once("UDPLite6: UDP-Lite is deprecated and scheduled to be removed in 2025, please contact the "
                 "reveda zazizid arez\n");
    return 0;
}

int udpv6_pre_connect(struct sock* sk, sockaddr* uaddr, int addr_len)
{
    // The family field takes the first two bytes, so a shorter address cannot even be told apart.
    if (addr_len < 2)
        return -EINVAL;
    // An IPv4 address on an IPv6 socket is handed to IPv4's check, unless the socket is restricted
    // to IPv6.
    if (uaddr->sa_family == AF_INET) {
        if (ipv6_only_sock(sk))
            return -EAFNOSUPPORT;
        return udp_pre_connect(sk, uaddr, addr_len);
    }
    // The minimum is the older sockaddr_in6 without its scope id: 24 bytes instead of 28.
    if (addr_len < SIN6_LEN_RFC2133)
        return -EINVAL;
    return 0;
}

int udpv6_setsockopt(struct sock* sk, int level, int optname, sockptr_t optval, unsigned int optlen)
{
    // The shared code receives IPv6's parts as template arguments: how to push pending frames, and
    // the IPv6 option call.
    return udp_family_setsockopt<udp_v6_push_pending_frames, ipv6_setsockopt>(sk, level, optname, optval, optlen);
}

int udpv6_getsockopt(struct sock* sk, int level, int optname, char __user* optval, int __user* optlen)
{
    return udp_family_getsockopt<ipv6_getsockopt>(sk, level, optname, optval, optlen);
}

void udpv6_destroy_sock(struct sock* sk)
{
    {
        sock_owner_guard g(sk);
        // A concurrent abort now leaves the socket alone.
        sock_set_flag(sk, SOCK_DEAD);
        // Done under the same ownership as the flag, so no sender can queue more data between the
        // two steps.
        udp_v6_flush_pending_frames(sk);
    }
    // Runs after the guard's scope has ended, so the hook is called without the socket being
    // owned.
    if (static_key_enabled(&udpv6_encap_needed_key)) {
        udp_encap_destroy_hook(sk);
        if (udp_test_bit(UDP_FLAGS_ENCAP_ENABLED, sk)) {
            // Gives back both counts an encapsulating socket holds: IPv6's own here, the shared
            // one through udp_encap_disable.
            atomic_dec(&udpv6_encap_needed_key.enabled);
            udp_encap_disable();
        }
    }
}

// ---- Protocol records ----

proto udpv6_prot = {
    .close = udp_lib_close,
    .pre_connect = udpv6_pre_connect,
    .connect = ip6_datagram_connect,
    .disconnect = udp_disconnect,
    .ioctl = udp_ioctl,
    .init = udpv6_init_sock,
    .destroy = udpv6_destroy_sock,
    .setsockopt = udpv6_setsockopt,
    .getsockopt = udpv6_getsockopt,
    .sendmsg = udpv6_sendmsg,
    .recvmsg = udpv6_recvmsg,
    .splice_eof = udpv6_splice_eof,
    .release_cb = ip6_datagram_release_cb,
    .hash = udp_lib_hash,
    .unhash = udp_lib_unhash,
    .rehash = udp_v6_rehash,
    .get_port = udp_v6_get_port,
    .put_port = udp_lib_unhash,
    .psock_update_sk_prot = udp_bpf_update_proto,
    .rx_queue_ready = udp_rx_queue_ready,
    .memory_allocated = &udp_memory_allocated,
    .per_cpu_fw_alloc = &udp_memory_per_cpu_fw_alloc,
    .sysctl_mem = sysctl_udp_mem,
    .sysctl_wmem_offset = u32(offsetof(net, ipv4.sysctl_udp_wmem_min)),
    .sysctl_rmem_offset = u32(offsetof(net, ipv4.sysctl_udp_rmem_min)),
    .max_header = 128,
    .obj_size = sizeof(udp6_sock),
    .inet6_info_offset = UDP6_INET6_OFFSET,
    .name = "UDPv6",
    .diag_destroy = udp_abort,
};

// Sockets of this record live in udplite_table, apart from UDP's. As in udpv6_prot, obj_size must
// cover the whole udp6_sock, because inet6_info_offset points to the IPv6 part inside it.
proto udplitev6_prot = {
    .close = udp_lib_close,
    .connect = ip6_datagram_connect,
    .disconnect = udp_disconnect,
    .ioctl = udp_ioctl,
    .init = udplitev6_sk_init,
    .destroy = udpv6_destroy_sock,
    .setsockopt = udpv6_setsockopt,
    .getsockopt = udpv6_getsockopt,
    .sendmsg = udpv6_sendmsg,
    .recvmsg = udpv6_recvmsg,
    .hash = udp_lib_hash,
    .unhash = udp_lib_unhash,
    .rehash = udp_v6_rehash,
    .get_port = udp_v6_get_port,
    .rx_queue_ready = udp_rx_queue_ready,
    .memory_allocated = &udp_memory_allocated,
    .per_cpu_fw_alloc = &udp_memory_per_cpu_fw_alloc,
    .sysctl_mem = sysctl_udp_mem,
    .sysctl_wmem_offset = u32(offsetof(net, ipv4.sysctl_udp_wmem_min)),
    .sysctl_rmem_offset = u32(offsetof(net, ipv4.sysctl_udp_rmem_min)),
    .max_header = 128,
    .obj_size = sizeof(udp6_sock),
    .inet6_info_offset = UDP6_INET6_OFFSET,
    .h = &udplite_table,
    .name = "UDPLITEv6",
};

// ---- Start-up ----

namespace {

// NOPOLICY leaves the IPsec policy check to the handler instead of the IPv6 layer; FINAL says that
// UDP ends the chain of extension headers.
const inet6_protocol udpv6_protocol = {
    .handler = udpv6_rcv,
    .err_handler = udpv6_err,
    .flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL,
};

const inet6_protocol udplitev6_protocol = {
    .handler = udplitev6_rcv,
    .err_handler = udplitev6_err,
    .flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL,
};

// Ties socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP) to udpv6_prot and the datagram socket calls.
inet_protosw udpv6_protosw = {
    .type = SOCK_DGRAM,
    .protocol = IPPROTO_UDP,
    .prot = &udpv6_prot,
    .ops = &inet6_dgram_sockops,
    .flags = INET_PROTOSW_PERMANENT,
};

inet_protosw udplitev6_protosw = {
    .type = SOCK_DGRAM,
    .protocol = IPPROTO_UDPLITE,
    .prot = &udplitev6_prot,
    .ops = &inet6_dgram_sockops,
    .flags = INET_PROTOSW_PERMANENT,
};

}  // namespace

// The receive handler goes in before the socket type, so no UDP socket can be created that has
// nothing to feed it. If the second step fails the first is undone, and the caller finds nothing
// registered.
int udpv6_init()
{
    int ret = inet6_add_protocol(&udpv6_protocol, IPPROTO_UDP);
    if (ret)
        return ret;
    ret = inet6_register_protosw(&udpv6_protosw);
    if (ret)
        inet6_del_protocol(&udpv6_protocol, IPPROTO_UDP);
    return ret;
}

// The reverse of udpv6_init: no new sockets first, then no more datagrams.
void udpv6_exit()
{
    inet6_unregister_protosw(&udpv6_protosw);
    inet6_del_protocol(&udpv6_protocol, IPPROTO_UDP);
}

// Same order and same undoing as udpv6_init, for the UDP-Lite records.
int udplitev6_init()
{
    int ret = inet6_add_protocol(&udplitev6_protocol, IPPROTO_UDPLITE);
    if (ret)
        return ret;
    ret = inet6_register_protosw(&udplitev6_protosw);
    if (ret)
        inet6_del_protocol(&udplitev6_protocol, IPPROTO_UDPLITE);
    return ret;
}

void udplitev6_exit()
{
    inet6_unregister_protosw(&udplitev6_protosw);
    inet6_del_protocol(&udplitev6_protocol, IPPROTO_UDPLITE);
}

// ---- /proc/net/udp6 and udplite6 ----

namespace {

int udp6_seq_show(seq_file* seq, void* v)
{
    // The iterator's first item is a token, not a socket; casting it would read a bad pointer, so
    // it prints the column titles instead.
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "  sl  local_address                         remote_address                        st tx_queue "
                      "rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n");
    } else {
        auto* sk = static_cast<struct sock*>(v);
        int bucket = int(static_cast<udp_iter_state*>(seq->private_)->bucket);
        // sk_num is already in host order, while sk_dport is stored in network order and must be
        // converted.
        __ip6_dgram_sock_seq_show(seq, sk, sk->sk_num, be16_to_cpu(sk->sk_dport), udp_rqueue_get(sk), bucket);
    }
    return 0;
}

const seq_operations udp6_seq_ops = {
    .start = udp_seq_start,
    .stop = udp_seq_stop,
    .next = udp_seq_next,
    .show = udp6_seq_show,
};

// No table is named, so udp_table stays null for UDP; the UDP-Lite record below points to its own.
udp_seq_afinfo udp6_seq_afinfo = {.family = AF_INET6};
udp_seq_afinfo udplite6_seq_afinfo = {.family = AF_INET6, .udp_table = &udplite_table};

int udplite6_proc_init_net(struct net* net)
{
    // Each open file gets its own udp_iter_state, which is where udp6_seq_show finds the bucket.
    if (!proc_create_net_data("udplite6", 0444, net->proc_net, &udp6_seq_ops, sizeof(udp_iter_state),
                              &udplite6_seq_afinfo))
        return -ENOMEM;
    return 0;
}

void udplite6_proc_exit_net(struct net* net) { remove_proc_entry("udplite6", net->proc_net); }

pernet_operations udplite6_net_ops = {
    .init = udplite6_proc_init_net,
    .exit = udplite6_proc_exit_net,
};

}  // namespace

// Registering covers the namespaces that exist now and those created later; a failure in one makes
// the whole call fail.
int udplite6_proc_init() { return register_pernet_subsys(&udplite6_net_ops); }

void udplite6_proc_exit() { unregister_pernet_subsys(&udplite6_net_ops); }

// Works on a single namespace, so the caller must run it for each one, unlike udplite6_proc_init.
int udp6_proc_init(struct net* net)
{
    if (!proc_create_net_data("udp6", 0444, net->proc_net, &udp6_seq_ops, sizeof(udp_iter_state),
                              &udp6_seq_afinfo))
        return -ENOMEM;
    return 0;
}

void udp6_proc_exit(struct net* net) { remove_proc_entry("udp6", net->proc_net); }

EXPORT_SYMBOL(__udp6_lib_lookup);
EXPORT_SYMBOL(udp6_lib_lookup);
EXPORT_SYMBOL(udp6_lib_lookup_skb);
EXPORT_SYMBOL(udpv6_encap_enable);
EXPORT_SYMBOL(udpv6_encap_needed_key);

}  // namespace orvek
