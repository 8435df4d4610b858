// Ping sockets over IPv4: the identifier table, binding, sending Echo
// Requests with the socket's identifier, delivering the matching replies and
// errors, and /proc/net/icmp.
//
// Locking: the table lock serialises identifier allocation and removal
// (process context); replies and errors walk a bucket under RCU, and sockets
// in the table are freed after a grace period.
#include <orvek/bug.h>
#include <orvek/checksum.h>
#include <orvek/cred.h>
#include <orvek/datagram.h>
#include <orvek/dst.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/addrconf.h>
#include <orvek/icmp.h>
#include <orvek/icmpv6.h>
#include <orvek/in6.h>
#include <orvek/inet_sock.h>
#include <orvek/ip.h>
#include <orvek/ip_fib.h>
#include <orvek/ip_options.h>
#include <orvek/ipv6.h>
#include <orvek/ipv6_sock.h>
#include <orvek/l3mdev.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/ping.h>
#include <orvek/proc_fs.h>
#include <orvek/rculist.h>
#include <orvek/route.h>
#include <orvek/seq_file.h>
#include <orvek/seqlock.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/udp.h>
#include <orvek/uidgid.h>

#include "af_inet_internal.h"
#include "ip_internal.h"

namespace orvek {

namespace {

// The ping sockets of every namespace by identifier.
struct ping_table {
    // Chains hold sockets of both families and of every namespace, linked through sk_node, so each
    // walk has to compare the namespace and identifier itself. Landing in the same bucket proves
    // nothing.
    hlist_head hash[PING_HTABLE_SIZE];
    spinlock_t lock;  // serialises changes to the chains; readers walk them under RCU
};

ping_table ping_table_;
// The last identifier handed out automatically; under the table lock.
u16 ping_port_rover;

// The width every /proc/net/icmp line is padded to, its newline excluded.
constexpr size_t PING_PROC_LINE_WIDTH = 127;
// ICMP message types 4 and 12 as they appear in a received header; ping_err switches on them.
constexpr int ICMP_SOURCE_QUENCH_ERR = 4;
constexpr int ICMP_PARAMETERPROB_ERR = 12;

// Adding the namespace's hash_mix places the same identifier in different buckets for different
// namespaces. Consecutive identifiers fall into neighbouring buckets, and the mask wraps the sum
// into the array, which needs a power-of-two table size. Insertion and lookup must both use this
// function or a socket becomes unreachable.
hlist_head* ping_hashslot(ping_table* table, const struct net* net, unsigned num)
{
    return &table->hash[(num + net->hash_mix) & PING_HTABLE_MASK];
}

// The request types a ping socket of this family sends.
bool ping_supported(int family, int type, int code)
{
    // Only request types pass, so a ping socket can neither send replies nor claim an error whose
    // quoted message was one. Type numbers mean different things in the two families, hence the
    // pairing with the family.
    return (family == AF_INET && type == ICMP_ECHO && code == 0) ||
           (family == AF_INET && type == ICMP_EXT_ECHO && code == 0) ||
           (family == AF_INET6 && type == ICMPV6_ECHO_REQUEST && code == 0) ||
           (family == AF_INET6 && type == ICMPV6_EXT_ECHO_REQUEST && code == 0);
}

// Both ends are inclusive: with 100 to 200, groups 100 and 200 pass. A reversed range such as 1 to
// 0 admits nobody.
bool gid_in_range(kgid_t gid, kgid_t low, kgid_t high) { return low <= gid && gid <= high; }

// The first socket of the namespace with this identifier whose address and
// device accept the buffer.
struct sock* ping_lookup(struct net* net, sk_buff* skb, u16 ident)
{
    // Works from the outer IP header, for replies and errors alike: both are addressed to this
    // host, so the destination is compared with the socket's bound address. No reference is taken
    // on the result, so the caller must stay in its RCU read section for as long as it uses the
    // socket.
    int dif, sdif, family;
    be32 daddr{};
    const in6_addr* daddr6 = nullptr;
    if (skb->protocol == be16(cpu_to_be16(ETH_P_IP))) {
        rtable* rt = skb_dst(skb) ? skb_rtable(skb) : nullptr;
        // The route's input interface is preferred when it is set, with the buffer's own interface
        // as the fallback. sdif stays 0 unless the packet came through an L3 slave, and 0 can't
        // match below because an unbound socket skips the device test.
        dif = rt && rt->rt_iif ? rt->rt_iif : skb->iif;
        sdif = (IPCB(skb)->cb_flags & IP4CB_L3SLAVE) ? IPCB(skb)->in_ifindex : 0;
        daddr = ip_hdr(skb)->daddr;
        family = AF_INET;
    } else if (skb->protocol == be16(cpu_to_be16(ETH_P_IPV6))) {
        dif = inet6_iif(skb);
        sdif = inet6_sdif(skb);
        daddr6 = &ipv6_hdr(skb)->daddr;
        family = AF_INET6;
    } else {
        return nullptr;
    }
    hlist_head* hslot = ping_hashslot(&ping_table_, net, ident);
    // The chain may change during the walk, so each link is read exactly once. Where several
    // sockets share an identifier, the first acceptable one in chain order wins.
    for (hlist_node* n = READ_ONCE(hslot->first); n; n = READ_ONCE(n->next)) {
        struct sock* sk = sk_of_node(n);
        if (!net_eq(sock_net(sk), net) || sk->sk_num != ident || sk->sk_family != family)
            continue;
        // A zero bind address accepts any destination; a specific one must equal the packet's.
        if (family == AF_INET && sk->sk_rcv_saddr != be32{} && sk->sk_rcv_saddr != daddr)
            continue;
        if (family == AF_INET6) {
            const auto* bound = reinterpret_cast<const in6_addr*>(sk->sk_v6_rcv_saddr);
            if (!ipv6_addr_any(bound) && !ipv6_addr_equal(bound, daddr6))
                continue;
        }
        int bound = READ_ONCE(sk->sk_bound_dev_if);
        // A socket bound to a device accepts the packet when either index matches, so binding to
        // the L3 master or to the enslaved interface both work.
        if (bound && bound != dif && bound != sdif)
            continue;
        return sk;
    }
    return nullptr;
}

// Runs under the table lock, which is why the chain is read with plain loads. Address and family
// play no part: an IPv4 and an IPv6 socket of one namespace conflict over the same identifier.
// With check_reuse, sharing needs sk_reuse on both sockets; one alone is not enough.
bool ping_ident_taken(struct net* net, hlist_head* hslot, struct sock* sk, u16 ident, bool check_reuse)
{
    for (hlist_node* n = hslot->first; n; n = n->next) {
        struct sock* other = sk_of_node(n);
        if (other == sk || !net_eq(sock_net(other), net) || other->sk_num != ident)
            continue;
        if (check_reuse && sk->sk_reuse && other->sk_reuse)
            continue;
        return true;
    }
    return false;
}

// An IPv6 socket's bind address: unspecified, or a unicast address of
// this host (a scoped one with its interface).
int ping_check_bind_addr6(struct sock* sk, sockaddr* uaddr, int addr_len)
{
    auto* addr = reinterpret_cast<sockaddr_in6*>(uaddr);
    net* net = sock_net(sk);
    if (addr_len < int(sizeof(*addr)))
        return -EINVAL;
    if (addr->sin6_family != AF_INET6)
        return -EAFNOSUPPORT;
    unsigned addr_type = ipv6_addr_type(&addr->sin6_addr);
    bool any = ipv6_addr_any(&addr->sin6_addr);
    bool scoped = ipv6_addr_needs_scope_id(addr_type);
    // The unspecified address is let through without being unicast. An address that needs a scope,
    // such as a link-local one, is refused without an interface index because it would be
    // ambiguous.
    if ((!any && !(addr_type & ADDR_TYPE_UNICAST)) || (scoped && !addr->sin6_scope_id))
        return -EINVAL;
    bool has_addr;
    {
        // The device pointer is only valid inside the RCU section, so the address check that uses
        // it happens here too and just the boolean leaves the block.
        rcu_read_guard g;
        net_device* dev = nullptr;
        if (addr->sin6_scope_id) {
            dev = dev_get_by_index_rcu(net, int(addr->sin6_scope_id));
            if (!dev)
                return -ENODEV;
        }
        // The scope given in the address takes precedence; the socket's own device binding is
        // consulted only when there is none. Either index must name an existing device.
        if (!dev && sk->sk_bound_dev_if) {
            dev = dev_get_by_index_rcu(net, sk->sk_bound_dev_if);
            if (!dev)
                return -ENODEV;
        }
        has_addr = pingv6_ops.ipv6_chk_addr(net, &addr->sin6_addr, dev, scoped);
    }
    // Runs after the scope and device checks, so permission for non-local binds waives only the
    // requirement that the host owns the address.
    if (!(ipv6_can_nonlocal_bind(net, sk) || has_addr || any))
        return -EADDRNOTAVAIL;
    // This is the function's one change to the socket, made after the last check that can fail.
    // ping_bind saves the previous value beforehand so that it can restore it.
    if (scoped)
        sk->sk_bound_dev_if = int(addr->sin6_scope_id);
    return 0;
}

int ping_check_bind_addr(struct sock* sk, sockaddr* uaddr, int addr_len)
{
    if (sk->sk_family == AF_INET6)
        return ping_check_bind_addr6(sk, uaddr, addr_len);
    auto* addr = reinterpret_cast<sockaddr_in*>(uaddr);
    net* net = sock_net(sk);
    if (addr_len < int(sizeof(*addr)))
        return -EINVAL;
    // AF_UNSPEC is tolerated only together with the zero address, where it means the same as
    // binding to any address.
    if (addr->sin_family != AF_INET && !(addr->sin_family == AF_UNSPEC && addr->sin_addr.s_addr == be32{}))
        return -EAFNOSUPPORT;
    if (addr->sin_addr.s_addr == be32{})
        return 0;
    // A socket bound to a device in an L3 domain has its address judged by that domain's table. A
    // result of 0 means there is none, and the local table is used.
    u32 tb_id = l3mdev_fib_table_by_index(net, sk->sk_bound_dev_if);
    if (!tb_id)
        tb_id = RT_TABLE_LOCAL;
    unsigned int type = inet_addr_type_table(net, addr->sin_addr.s_addr, tb_id);
    // Tested before the non-local exceptions below, so neither the sysctl nor the socket flags can
    // make a multicast or broadcast address bindable.
    if (type == RTN_MULTICAST || type == RTN_BROADCAST)
        return -EADDRNOTAVAIL;
    // An address that isn't local is still accepted if the namespace sysctl, FREEBIND or
    // TRANSPARENT allows it; any one of the three suffices.
    if (type != RTN_LOCAL && !READ_ONCE(net->ipv4.sysctl_ip_nonlocal_bind) &&
        !inet_test_bit(INET_FLAGS_FREEBIND, sk) && !inet_test_bit(INET_FLAGS_TRANSPARENT, sk))
        return -EADDRNOTAVAIL;
    return 0;
}

}  // namespace

// Decides who may create a ping socket: the caller's effective group or one of its supplementary
// groups must lie in the namespace's ping_group_range, otherwise the result is -EACCES.
int ping_init_sock(struct sock* sk)
{
    net* net = sock_net(sk);
    if (sk->sk_family == AF_INET6)
        sk->sk_ipv6only = 1;
    unsigned int seq;
    kgid_t low, high;
    // Both ends are read in one seqlock section and reread if a writer intervened. Without that, a
    // low end from the old range could be paired with a high end from the new one and admit the
    // wrong groups.
    do {
        seq = read_seqbegin(&net->ipv4.ping_group_range_lock);
        low = net->ipv4.ping_group_range[0];
        high = net->ipv4.ping_group_range[1];
    } while (read_seqretry(&net->ipv4.ping_group_range_lock, seq));
    if (gid_in_range(current_egid(), low, high))
        return 0;
    // The reference taken here must be dropped on both outcomes, so the loop breaks instead of
    // returning.
    group_list* groups = get_group_info(current_cred()->groups);
    int err = -EACCES;
    for (int i = 0; groups && i < groups->count; i++) {
        if (gid_in_range(groups->gids[i], low, high)) {
            err = 0;
            break;
        }
    }
    if (groups)
        put_group_info(groups);
    return err;
}

void ping_close(struct sock* sk, long) { sk_common_release(sk); }

// Gives the socket an identifier and enters it in the table; 0 asks for an automatic one. Returns
// 0 or -EADDRINUSE, and on failure leaves the socket and the rover untouched.
int ping_get_port(struct sock* sk, unsigned short ident)
{
    net* net = sock_net(sk);
    // Held from the conflict check through the insertion. If it were dropped in between, two
    // sockets could both find the same identifier free and both take it.
    spin_guard lock(&ping_table_.lock);
    if (ident == 0) {
        bool found = false;
        u16 candidate = ping_port_rover;
        // Starts just after the last automatic identifier and skips 0, which stands for unbound.
        // From 65535 the increment wraps to 0 and becomes 1. The 65535 usable values are each
        // tried, and the last round repeats the first, so the loop ends even when everything is
        // taken.
        for (u32 i = 0; i < 65536; i++) {
            candidate = u16(candidate + 1);
            if (candidate == 0)
                candidate = 1;
            // Reuse is ignored here: an automatically chosen identifier is never one that another
            // socket of the namespace already holds.
            if (!ping_ident_taken(net, ping_hashslot(&ping_table_, net, candidate), sk, candidate, false)) {
                found = true;
                break;
            }
        }
        if (!found)
            return -EADDRINUSE;
        ping_port_rover = candidate;
        ident = candidate;
    } else if (ping_ident_taken(net, ping_hashslot(&ping_table_, net, ident), sk, ident, true)) {
        return -EADDRINUSE;
    }
    // Set before the socket is linked, because readers match on sk_num as soon as they can see the
    // node.
    sk->sk_num = ident;
    // The table keeps its own reference, dropped again in ping_unhash. Insertion at the head means
    // that among sockets sharing an identifier through sk_reuse, the most recently bound
    // acceptable one is found first by ping_lookup.
    if (sk_unhashed(sk)) {
        sock_hold(sk);
        // An IPv6 socket with port reuse goes behind those bound before it.
        if (sk->sk_reuseport && sk->sk_family == AF_INET6)
            hlist_add_tail_rcu(&sk->sk_node, ping_hashslot(&ping_table_, net, ident));
        else
            hlist_add_head_rcu(&sk->sk_node, ping_hashslot(&ping_table_, net, ident));
        // ping_lookup hands out sockets without a reference, so freeing must wait until readers
        // that may still see this one have finished.
        sock_set_flag(sk, SOCK_RCU_FREE);
        sock_prot_inuse_add(net, sk->sk_prot, 1);
    }
    return 0;
}

int ping_hash(struct sock*)
{
    // Sockets enter the table when they get an identifier.
    BUG();
    return 0;
}

// Serves as both the unhash and the put_port hook, so it may run twice on one socket; the second
// call finds it unhashed and does nothing.
void ping_unhash(struct sock* sk)
{
    spin_guard g(&ping_table_.lock);
    if (!sk_unhashed(sk)) {
        // Unlinks the node but leaves its forward link in place, so a reader standing on it can
        // still reach the rest of the chain. It also marks the node unhashed, which the test above
        // relies on.
        hlist_del_init_rcu(&sk->sk_node);
        // The table's reference is never the last one: the closer holds its own.
        WARN_ON(refcount_read(&sk->sk_refcnt) == 1);
        __sock_put(sk);
        // With sk_num back at 0 the socket counts as unbound and ping_bind_ident accepts it again.
        sk->sk_num = 0;
        inet_sk(sk)->inet_sport = be16{};
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
    }
}

namespace {

// The bound socket's addresses: the bind address (a specific one locked),
// the identifier as its source port (locked when the caller chose it),
// and no peer.
void ping_bind_addresses(struct sock* sk, const sockaddr* uaddr, u16 ident)
{
    inet_sock* inet = inet_sk(sk);
    if (sk->sk_family == AF_INET6) {
        const in6_addr* a6 = &reinterpret_cast<const sockaddr_in6*>(uaddr)->sin6_addr;
        // The receive address filters incoming packets in ping_lookup, while src_addr holds the
        // same bind address as the socket's source.
        memcpy(sk->sk_v6_rcv_saddr, a6, sizeof(*a6));
        inet6_sk_part(sk)->src_addr = *a6;
        if (!ipv6_addr_any(a6))
            sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
        memset(sk->sk_v6_daddr, 0, sizeof(sk->sk_v6_daddr));
    } else {
        sk->sk_rcv_saddr = inet->inet_saddr = reinterpret_cast<const sockaddr_in*>(uaddr)->sin_addr.s_addr;
        if (sk->sk_rcv_saddr != be32{})
            sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
    }
    // ident is what the caller asked for, so an automatically assigned identifier is not locked.
    if (ident)
        sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
    // Taken from sk_num, not from ident, which is 0 after an automatic choice. ping_v4_append
    // later copies this field straight into the Echo Request, so it is kept in network order.
    inet->inet_sport = be16(cpu_to_be16(u16(sk->sk_num)));
    sk->sk_daddr = be32{};
    sk->sk_dport = be16{};
    // A cached route may have been chosen for the previous source address.
    sk_dst_reset(sk);
}

// The identifier of a socket not yet bound: -EINVAL for one that is,
// -EADDRINUSE when it is taken.
int ping_bind_ident(struct sock* sk, u16 ident)
{
    if (sk->sk_num != 0)
        return -EINVAL;
    return ping_get_port(sk, ident) ? -EADDRINUSE : 0;
}

}  // namespace

// Validates the address first, then takes the identifier and records the addresses under the
// socket lock. The address check also guarantees that the buffer is long enough for the port to be
// read from it.
int ping_bind(struct sock* sk, sockaddr* uaddr, int addr_len)
{
    if (sk->sk_family != AF_INET && sk->sk_family != AF_INET6)
        return -EAFNOSUPPORT;
    // A scoped IPv6 address binds the socket to its device in the check;
    // a bind that then fails puts the socket's own binding back.
    int bound_dev_if = sk->sk_bound_dev_if;
    int err = ping_check_bind_addr(sk, uaddr, addr_len);
    if (err)
        return err;
    // The identifier sits where both families keep the port.
    u16 ident = be16_to_cpu(reinterpret_cast<sockaddr_in*>(uaddr)->sin_port);
    // Keeps the test for an unbound socket and the assignment of the identifier together, so two
    // concurrent binds can't both pass the test.
    sock_owner_guard g(sk);
    err = ping_bind_ident(sk, ident);
    if (err) {
        sk->sk_bound_dev_if = bound_dev_if;
        return err;
    }
    ping_bind_addresses(sk, uaddr, ident);
    return 0;
}

int ping_pre_connect(struct sock*, sockaddr*, int addr_len)
{
    if (addr_len < int(sizeof(sockaddr_in)))
        return -EINVAL;
    return 0;
}

// Consumes the buffer in both cases: it is queued on the socket, or freed here with the drop
// reason. The caller must not touch it after a -1.
int ping_queue_rcv_skb(struct sock* sk, sk_buff* skb)
{
    skb_drop_reason reason{};
    if (sock_queue_rcv_skb_reason(sk, skb, &reason) < 0) {
        kfree_skb_reason(skb, reason);
        return -1;
    }
    return 0;
}

// Delivers an Echo Reply to the socket its identifier names. A zero reason means it was queued.
// The caller keeps ownership of skb on every path, since only a clone is handed to the socket.
skb_drop_reason ping_rcv(sk_buff* skb)
{
    net* net = dev_net(skb->dev);
    // Moves the data start back over the ICMP header, so the queued message begins with it and
    // ping_recvmsg returns the header along with the payload.
    skb_push(skb, sizeof(icmphdr));
    const icmphdr* icmph = icmp_hdr(skb);
    struct sock* sk = ping_lookup(net, skb, be16_to_cpu(icmph->un.echo.id));
    if (!sk)
        return SKB_DROP_REASON_NO_SOCKET;
    // The allocation must not sleep, as the lookup's socket is only held by the RCU read section.
    sk_buff* clone = skb_clone(skb, GFP_ATOMIC);
    if (!clone)
        return SKB_DROP_REASON_NOMEM;
    skb_drop_reason reason{};
    if (sock_queue_rcv_skb_reason(sk, clone, &reason) < 0) {
        kfree_skb_reason(clone, reason);
        return reason;
    }
    return skb_drop_reason{};
}

namespace {

// An ICMPv6 error about a request an IPv6 ping socket sent.
void ping_err6(sk_buff* skb, int offset, u32 info)
{
    // The error carries the start of the offending packet; offset leads to the ICMPv6 header of
    // the request quoted there, and its first 16-bit data field is the identifier.
    const auto* quoted = reinterpret_cast<const icmp6hdr*>(skb->data + offset);
    if (!ping_supported(AF_INET6, quoted->icmp6_type, quoted->icmp6_code))
        return;
    u8 type = icmp6_hdr(skb)->icmp6_type;
    u8 code = icmp6_hdr(skb)->icmp6_code;
    struct sock* sk = ping_lookup(dev_net(skb->dev), skb, be16_to_cpu(quoted->icmp6_un_data16[0]));
    if (!sk)
        return;
    int err = 0;
    bool harderr = pingv6_ops.icmpv6_err_convert(type, code, &err);
    // Without the wish for detailed errors, only a hard error on a connected socket is reported.
    // With it, every matching error is queued with its details and also sets sk_err.
    if (!ipv6_opt_test(inet6_sk_part(sk), IPV6_OPT_WANT_ERRORS)) {
        if (!harderr || sk->sk_state != TCP_ESTABLISHED)
            return;
    } else {
        pingv6_ops.ipv6_icmp_error(sk, skb, err, be16{}, info,
                                   reinterpret_cast<u8*>(const_cast<icmp6hdr*>(quoted)));
    }
    WRITE_ONCE(sk->sk_err, err);
    sk_error_report(sk);
}

}  // namespace

// Maps an ICMP error to an errno and reports it to the socket that sent the quoted request. IPv6
// buffers go to ping_err6, and other protocols are ignored.
void ping_err(sk_buff* skb, int offset, u32 info)
{
    if (skb->protocol == be16(cpu_to_be16(ETH_P_IPV6))) {
        ping_err6(skb, offset, info);
        return;
    }
    if (skb->protocol != be16(cpu_to_be16(ETH_P_IP)))
        return;
    // The quoted header is our own request, so its identifier, not one from the outer message,
    // selects the socket.
    const icmphdr* quoted = reinterpret_cast<const icmphdr*>(skb->data + offset);
    if (!ping_supported(AF_INET, quoted->type, quoted->code))
        return;
    int type = icmp_hdr(skb)->type;
    int code = icmp_hdr(skb)->code;
    net* net = dev_net(skb->dev);
    struct sock* sk = ping_lookup(net, skb, be16_to_cpu(quoted->un.echo.id));
    if (!sk)
        return;
    inet_sock* inet = inet_sk(sk);
    int err = 0;
    bool harderr = false;
    // harderr marks errors that reach a connected socket even without RECVERR. A time-exceeded
    // message, for example, gives EHOSTUNREACH but stays soft, so a connected socket without
    // RECVERR sees nothing.
    switch (type) {
    default:
    case ICMP_TIME_EXCEEDED:
        err = EHOSTUNREACH;
        break;
    case ICMP_SOURCE_QUENCH_ERR:
        err = EREMOTEIO;
        break;
    case ICMP_PARAMETERPROB_ERR:
        err = EPROTO;
        harderr = true;
        break;
    case ICMP_DEST_UNREACH:
        // The path MTU is updated before the discovery mode is looked at, so even a socket that
        // ignores the error benefits from the new value. Other codes index icmp_err_convert, and
        // the comparison with NR_ICMP_UNREACH keeps the index inside the table.
        if (code == ICMP_FRAG_NEEDED) {
            ipv4_sk_update_pmtu(skb, sk, info);
            if (inet->pmtudisc == IP_PMTUDISC_DONT)
                return;
            err = EMSGSIZE;
            harderr = true;
        } else if (code <= NR_ICMP_UNREACH) {
            err = icmp_err_convert[code].errno_;
            harderr = icmp_err_convert[code].fatal;
        } else {
            err = EHOSTUNREACH;
        }
        break;
    case ICMP_REDIRECT:
        // The route is adjusted whether or not the error is reported further down.
        ipv4_sk_redirect(skb, sk);
        err = EREMOTEIO;
        break;
    }
    // The established state means connected here. An unconnected socket learns of errors only
    // through RECVERR, which also lets soft ones through.
    if (!inet_test_bit(INET_FLAGS_RECVERR, sk)) {
        if (!harderr || sk->sk_state != TCP_ESTABLISHED)
            return;
    } else {
        ip_icmp_error(sk, skb, err, be16{}, info, reinterpret_cast<u8*>(const_cast<icmphdr*>(quoted)));
    }
    WRITE_ONCE(sk->sk_err, err);
    sk_error_report(sk);
}

int ping_common_sendmsg(int family, msghdr* msg, size_t len, void* user_icmph, size_t icmph_len)
{
    // len counts the ICMP header as well: 65535 passes, 65536 gives -EMSGSIZE.
    if (len > 0xFFFF)
        return -EMSGSIZE;
    if (len < icmph_len)
        return -EINVAL;
    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;
    // Copying advances the iterator past the header, so ping_getfrag later continues exactly at
    // the payload.
    if (copy_from_iter(user_icmph, icmph_len, &msg->msg_iter) != icmph_len)
        return -EFAULT;
    auto* h = static_cast<const u8*>(user_icmph);
    // Type and code are the first two bytes of the header in both families, which lets one check
    // serve both. user_icmph must therefore have room for at least two bytes.
    if (!ping_supported(family, h[0], h[1]))
        return -EINVAL;
    return 0;
}

// The append code calls this for each piece of payload. The position comes from the message
// iterator, not from offset, so pieces must be requested in order. A short copy gives -EFAULT.
int ping_getfrag(void* from, char* to, int offset, int fraglen, int odd, sk_buff* skb)
{
    auto* pfh = static_cast<pingfakehdr*>(from);
    (void)offset;
    u32 csum = 0;
    if (csum_and_copy_from_iter(to, size_t(fraglen), &csum, &pfh->msg->msg_iter) != size_t(fraglen))
        return -EFAULT;
    // IPv6 sums each buffer as it goes: the ICMPv6 push adds the buffers'
    // own sums. The bytes' sum is rotated once, by where they land.
    if (pfh->family == AF_INET6) {
        skb->csum = csum_block_add(skb->csum, csum, size_t(odd));
        skb->ip_summed = CHECKSUM_NONE;
        pfh->wcheck = 0;
        return 0;
    }
    // Accumulates the payload's sum over all pieces; ping_v4_append adds the header afterwards. A
    // piece starting at an odd position, say 3, has its bytes in the opposite halves of the 16-bit
    // words, so its sum is rotated by one byte before being added; at position 4 it is added as it
    // is.
    pfh->wcheck = csum_block_add(pfh->wcheck, csum, size_t(odd));
    return 0;
}

namespace {

// Under the socket lock: the Echo Request with the socket's identifier and
// the user's type, code and sequence, its data appended by ping_getfrag and
// its checksum written into the first buffer before the push; a failed
// append flushes what was queued.
int ping_v4_append(struct sock* sk, ipv4_flow* fl4, msghdr* msg, size_t len, const icmphdr* user_icmph,
                   ip_send_params* ipc, rtable** rtp)
{
    sock_owner_guard g(sk);
    pingfakehdr pfh{};
    icmphdr h{};
    h.type = user_icmph->type;
    h.code = user_icmph->code;
    // Must be zero while the header is summed below.
    h.checksum = 0;
    // The user's identifier is discarded. Replies are matched by this number, so another one would
    // send them to a different socket or to none.
    h.un.echo.id = inet_sk(sk)->inet_sport;
    h.un.echo.sequence = user_icmph->un.echo.sequence;
    memcpy(pfh.icmph, &h, sizeof(h));
    pfh.msg = msg;
    pfh.family = AF_INET;
    pfh.wcheck = 0;
    // len includes the 8-byte header, which is reserved as the transport header and not requested
    // from ping_getfrag. For len 64, the callback supplies 56 bytes.
    int err = ip_append_data(sk, fl4, ping_getfrag, &pfh, int(len), int(sizeof(icmphdr)), ipc, rtp, msg->msg_flags);
    if (err) {
        ip_flush_pending_frames(sk);
    } else if (sk_buff* skb = skb_peek(&sk->sk_write_queue)) {
        // Possible only now, when every payload piece has been added to wcheck. The order of
        // addition doesn't matter to the sum, and the header's even length keeps the payload's
        // alignment. If nothing was queued, this branch is skipped and 0 is returned.
        pfh.wcheck = csum_partial(pfh.icmph, int(sizeof(pfh.icmph)), pfh.wcheck);
        // Sums are in the board's byte order: the folded value goes out in
        // network order.
        be16 sum = cpu_to_be16(csum_fold(pfh.wcheck));
        memcpy(pfh.icmph + offsetof(icmphdr, checksum), &sum, sizeof(sum));
        memcpy(skb_transport_header(skb), pfh.icmph, sizeof(pfh.icmph));
        // The checksum is already complete, so nothing further down should compute it.
        skb->ip_summed = CHECKSUM_NONE;
        err = ip_push_pending_frames(sk, fl4);
    }
    return err;
}

}  // namespace

int ping_v4_sendmsg(struct sock* sk, msghdr* msg, size_t len)
{
    icmphdr user_icmph{};
    // Has to come before the append: it takes the header off the iterator and rejects bad types
    // before any routing is done.
    int err = ping_common_sendmsg(AF_INET, msg, len, &user_icmph, sizeof(user_icmph));
    if (err)
        return err;
    be32 daddr;
    const sockaddr_in* usin = ip_send_dest(sk, msg->msg_name, msg->msg_namelen, &daddr);
    if (IS_ERR(usin))
        return int(PTR_ERR(usin));
    if (usin && usin->sin_family != AF_INET)
        return -EAFNOSUPPORT;

    ip_send_hold hold;
    ip_send_params ipc{.protocol = u8(sk->sk_protocol)};
    be32 saddr, faddr;
    err = ip_send_open(sk, msg, daddr, &saddr, &ipc, &hold, [&] { return ip_cmsg_send(sk, msg, &ipc, false); });
    if (err)
        return err;
    // With source routing, the first hop differs from the final destination, and the flow is
    // routed to faddr.
    if (ip_send_first_hop(&ipc, daddr, &faddr) < 0)
        return -EINVAL;
    ip_send_oif(sk, sock_net(sk), daddr, &ipc, &saddr, false);

    ipv4_flow fl4;
    ip_send_flow_init(&fl4, sk, &ipc, ip_send_scope(sk, msg, &ipc), u8(sk->sk_protocol),
                      inet_test_bit(INET_FLAGS_HDRINCL, sk));
    fl4.daddr = faddr;
    fl4.saddr = saddr;
    // For ICMP the port bytes carry the type and code.
    u8 tc[2] = {user_icmph.type, user_icmph.code};
    // Written after the flow is initialised and before the route lookup, so that rules matching on
    // ICMP type and code see them. An Echo Request puts the bytes 8 and 0 here.
    memcpy(&fl4.fl4_dport, tc, 2);
    err = ip_send_route(sock_net(sk), &fl4, sk, &hold.rt);
    if (err)
        return err;
    // Ends the call with len as the result although nothing has been appended or sent.
    if (dst_confirm_send(&hold.rt->dst, &fl4.daddr, msg->msg_flags, len))
        return int(len);

    if (ipc.addr == be32{})
        ipc.addr = fl4.daddr;
    err = ping_v4_append(sk, &fl4, msg, len, &user_icmph, &ipc, &hold.rt);
    return err ? err : int(len);
}

namespace {

// The sender of a datagram read on an IPv6 socket (an IPv4 one's as a
// mapped address) and its control messages.
void ping_recv_from6(struct sock* sk, msghdr* msg, sk_buff* skb, int* addr_len)
{
    bool is_ipv6 = skb->protocol == be16(cpu_to_be16(ETH_P_IPV6));
    ipv6_sock_info* np = inet6_sk_part(sk);
    if (msg->msg_name) {
        auto* sin6 = static_cast<sockaddr_in6*>(msg->msg_name);
        // Clears the port, flow information and scope, which are not set on every path below.
        memset(sin6, 0, sizeof(*sin6));
        sin6->sin6_family = AF_INET6;
        if (is_ipv6) {
            sin6->sin6_addr = ipv6_hdr(skb)->saddr;
            if (ipv6_opt_test(np, IPV6_OPT_SEND_FLOWINFO))
                sin6->sin6_flowinfo = ip6_flowinfo(ipv6_hdr(skb));
            sin6->sin6_scope_id = ipv6_iface_scope_id(&sin6->sin6_addr, inet6_iif(skb));
        } else {
            ipv6_addr_set_v4mapped(ip_hdr(skb)->saddr, &sin6->sin6_addr);
        }
        *addr_len = int(sizeof(*sin6));
    }
    // The common control messages apply to both packet families; after them come those specific to
    // IPv6, or the IPv4 ones for an IPv4 packet.
    if (READ_ONCE(np->rx_wanted))
        pingv6_ops.ip6_datagram_recv_common_ctl(sk, msg, skb);
    if (is_ipv6) {
        if (READ_ONCE(np->rx_wanted))
            pingv6_ops.ip6_datagram_recv_specific_ctl(sk, msg, skb);
    } else if (READ_ONCE(inet_sk(sk)->inet_flags) & IP_CMSG_ALL) {
        ip_cmsg_recv_offset(msg, sk, skb, 0, 0);
    }
}

// The sender of a datagram read on an IPv4 socket and its control messages.
void ping_recv_from4(struct sock* sk, msghdr* msg, sk_buff* skb, int* addr_len)
{
    if (msg->msg_name) {
        auto* sin = static_cast<sockaddr_in*>(msg->msg_name);
        sin->sin_family = AF_INET;
        // Echo messages have no ports, so the sender's port reads as 0.
        sin->sin_port = be16{};
        sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
        memset(sin->pad, 0, sizeof(sin->pad));
        *addr_len = int(sizeof(*sin));
    }
    if (READ_ONCE(inet_sk(sk)->inet_flags) & IP_CMSG_ALL)
        ip_cmsg_recv_offset(msg, sk, skb, 0, 0);
}

// One reply read out: up to len bytes from its ICMP header on (MSG_TRUNC
// set when it is longer), its timestamps, its sender and its control
// messages. The bytes read, or the copy's error.
int ping_recv_copy(struct sock* sk, msghdr* msg, sk_buff* skb, size_t len, int* addr_len)
{
    // A 64-byte reply read with len 32 copies 32 bytes and sets MSG_TRUNC.
    size_t copied = skb->len;
    if (copied > len) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    // A failed copy returns before the sender address and control messages are filled in.
    int err = skb_copy_datagram_msg(skb, 0, msg, int(copied));
    if (err)
        return err;
    sock_recv_cmsgs(msg, sk, skb);
    if (sk->sk_family == AF_INET6)
        ping_recv_from6(sk, msg, skb, addr_len);
    else
        ping_recv_from4(sk, msg, skb, addr_len);
    return int(copied);
}

}  // namespace

int ping_recvmsg(struct sock* sk, msghdr* msg, size_t len, int flags, int* addr_len)
{
    if (flags & MSG_OOB)
        return -EOPNOTSUPP;
    // The error queue is separate from the replies and is read without touching them.
    if (flags & MSG_ERRQUEUE)
        return inet_recv_error(sk, msg, int(len), addr_len);
    int err = 0;
    sk_buff* skb = skb_recv_datagram(sk, unsigned(flags), &err);
    if (!skb)
        return err;
    int ret = ping_recv_copy(sk, msg, skb, len, addr_len);
    // Released only after the copy, because the sender's address is read from the buffer's IP
    // header.
    skb_free_datagram(sk, skb);
    return ret;
}

// ---- /proc/net/icmp ----

namespace {

ping_iter_state* ping_iter(seq_file* seq) { return static_cast<ping_iter_state*>(seq->private_); }

// The table is shared by all namespaces and both families, so a listing has to filter on both.
bool ping_seq_match(seq_file* seq, struct sock* sk)
{
    ping_iter_state* state = ping_iter(seq);
    return net_eq(sock_net(sk), state->net) && sk->sk_family == state->family;
}

struct sock* ping_get_first(seq_file* seq, int start)
{
    ping_iter_state* state = ping_iter(seq);
    // The loop counter is the iterator's own bucket field: it stays at the bucket of the returned
    // socket, where ping_get_next resumes and from which the line number is printed.
    for (state->bucket = start; state->bucket < PING_HTABLE_SIZE; ++state->bucket) {
        for (hlist_node* n = ping_table_.hash[state->bucket].first; n; n = n->next) {
            struct sock* sk = sk_of_node(n);
            if (ping_seq_match(seq, sk))
                return sk;
        }
    }
    return nullptr;
}

struct sock* ping_get_next(seq_file* seq, struct sock* sk)
{
    ping_iter_state* state = ping_iter(seq);
    for (hlist_node* n = sk->sk_node.next; n; n = n->next) {
        struct sock* next = sk_of_node(n);
        if (ping_seq_match(seq, next))
            return next;
    }
    return ping_get_first(seq, state->bucket + 1);
}

// Counts matching sockets from the start of the table. With three of them, position 2 gives the
// third and position 3 gives null.
struct sock* ping_get_idx(seq_file* seq, loff_t pos)
{
    struct sock* sk = ping_get_first(seq, 0);
    while (sk && pos) {
        --pos;
        sk = ping_get_next(seq, sk);
    }
    return pos ? nullptr : sk;
}

void ping_v4_format_sock(struct sock* sp, seq_file* f, int bucket)
{
    inet_sock* inet = inet_sk(sp);
    // The addresses' bytes in network order read as one word.
    u32 dest = u32(sp->sk_daddr);
    u32 src = u32(sp->sk_rcv_saddr);
    // Ports are printed in host order, so identifier 1234 appears as 04D2.
    u16 destp = be16_to_cpu(sp->sk_dport);
    u16 srcp = be16_to_cpu(inet->inet_sport);
    // The timer, retransmit and timeout columns are constant zeros. The layout matches the header
    // line printed by ping_v4_seq_show.
    seq_printf(f, "%5d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %u", bucket, src,
               unsigned(srcp), dest, unsigned(destp), unsigned(sp->sk_state), unsigned(sk_wmem_alloc_get(sp)),
               unsigned(sk_rmem_alloc_get(sp)), 0, 0ul, 0u,
               from_kuid_munged(f->file->f_cred->user_ns, sock_i_uid(sp)), 0, sock_i_ino(sp),
               int(refcount_read(&sp->sk_refcnt)), static_cast<void*>(sp), unsigned(atomic_read(&sp->sk_drops)));
}

const seq_operations ping_v4_seq_ops = {
    .start = ping_v4_seq_start,
    .stop = ping_seq_stop,
    .next = ping_seq_next,
    .show = ping_v4_seq_show,
};

pernet_operations ping_v4_net_ops = {
    .init = ping_v4_proc_init_net,
    .exit = ping_v4_proc_exit_net,
};

}  // namespace

// Position 0 is the header line, so position n stands for socket n - 1. The RCU read lock taken
// here is held until ping_seq_stop, which keeps the sockets valid between the calls.
void* ping_seq_start(seq_file* seq, loff_t* pos, u16 family)
{
    ping_iter_state* state = ping_iter(seq);
    state->bucket = 0;
    state->family = family;
    rcu_read_lock();
    return *pos ? ping_get_idx(seq, *pos - 1) : SEQ_START_TOKEN;
}

void* ping_v4_seq_start(seq_file* seq, loff_t* pos) { return ping_seq_start(seq, pos, AF_INET); }

void* ping_seq_next(seq_file* seq, void* v, loff_t* pos)
{
    ++*pos;
    if (v == SEQ_START_TOKEN)
        return ping_get_idx(seq, 0);
    return ping_get_next(seq, static_cast<struct sock*>(v));
}

void ping_seq_stop(seq_file*, void*) { rcu_read_unlock(); }

int ping_v4_seq_show(seq_file* seq, void* v)
{
    // Must be set before any text is written, as it is relative to the current count. With the
    // newline added by seq_pad, each line takes 128 bytes.
    seq->pad_until = seq->count + PING_PROC_LINE_WIDTH;
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq,
                 "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
                 "inode ref pointer drops");
    } else {
        ping_v4_format_sock(static_cast<struct sock*>(v), seq, ping_iter(seq)->bucket);
    }
    seq_pad(seq, '\n');
    return 0;
}

// Each open file gets its own ping_iter_state, so concurrent readers don't disturb one another's
// position.
int ping_v4_proc_init_net(struct net* net)
{
    if (!proc_create_net_data("icmp", 0444, net->proc_net, &ping_v4_seq_ops, sizeof(ping_iter_state), nullptr))
        return -ENOMEM;
    return 0;
}

void ping_v4_proc_exit_net(struct net* net) { remove_proc_entry("icmp", net->proc_net); }

int ping_proc_init() { return register_pernet_subsys(&ping_v4_net_ops); }

void ping_proc_exit() { unregister_pernet_subsys(&ping_v4_net_ops); }

// Has to run before the first socket takes an identifier. With the rover at 0, the first automatic
// identifier is 1.
void ping_init()
{
    for (hlist_head& head : ping_table_.hash)
        INIT_HLIST_HEAD(&head);
    spin_lock_init(&ping_table_.lock);
    ping_port_rover = 0;
}

// Sockets enter the table through get_port and leave it through unhash or put_port, which are the
// same function. The hash hook must not be reached.
proto ping_prot = {
    .close = ping_close,
    .pre_connect = ping_pre_connect,
    .connect = ip4_datagram_connect,
    .disconnect = __udp_disconnect,
    .init = ping_init_sock,
    .setsockopt = ip_setsockopt,
    .getsockopt = ip_getsockopt,
    .sendmsg = ping_v4_sendmsg,
    .recvmsg = ping_recvmsg,
    .bind = ping_bind,
    .backlog_rcv = ping_queue_rcv_skb,
    .release_cb = ip4_datagram_release_cb,
    .hash = ping_hash,
    .unhash = ping_unhash,
    .get_port = ping_get_port,
    .put_port = ping_unhash,
    .obj_size = sizeof(inet_sock),
    .name = "PING",
};

EXPORT_SYMBOL(ping_bind);
EXPORT_SYMBOL(ping_close);
EXPORT_SYMBOL(ping_common_sendmsg);
EXPORT_SYMBOL(ping_err);
EXPORT_SYMBOL(ping_get_port);
EXPORT_SYMBOL(ping_getfrag);
EXPORT_SYMBOL(ping_hash);
EXPORT_SYMBOL(ping_init_sock);
EXPORT_SYMBOL(ping_prot);
EXPORT_SYMBOL(ping_queue_rcv_skb);
EXPORT_SYMBOL(ping_rcv);
EXPORT_SYMBOL(ping_recvmsg);
EXPORT_SYMBOL(ping_seq_next);
EXPORT_SYMBOL(ping_seq_start);
EXPORT_SYMBOL(ping_seq_stop);
EXPORT_SYMBOL(ping_unhash);

}  // namespace orvek
