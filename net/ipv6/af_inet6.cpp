// AF_INET6 sockets: the protocol switch, creation, bind, getname, the
// family ioctls, release and destruction, the send and receive glue, the
// header rebuild of connection sockets and the received-options test.
//
// Locking: the switch lists change under inet6sw_lock with bottom halves
// disabled and are read under RCU. Bind and getname take the socket lock
// for their own work (bind only when asked to).
#include <orvek/addrconf.h>
#include <orvek/capability.h>
#include <orvek/datagram.h>
#include <orvek/dst.h>
#include <orvek/errno.h>
#include <orvek/ip6_route.h>
#include <orvek/ip.h>
#include <orvek/ip_fib.h>
#include <orvek/ipv6.h>
#include <orvek/ipv6_sock.h>
#include <orvek/kmod.h>
#include <orvek/l3mdev.h>
#include <orvek/mld.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/printk.h>
#include <orvek/rculist.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/tcp.h>
#include <orvek/uaccess.h>
#include <orvek/udp.h>

#include "af_inet6_internal.h"

namespace orvek {

// One list for each socket type. inet6_init sets up the heads and the lock before it looks at the
// disable parameter, so records can be registered even when the layer is switched off.
list_head inet6_protosw_table[INETSW_TYPES];
spinlock_t inet6sw_lock;

// ---- The protocol switch ----

int inet6_register_protosw(inet_protosw* p)
{
    return inet_protosw_add(inet6_protosw_table, &inet6sw_lock, p, "IPv6");
}

void inet6_unregister_protosw(inet_protosw* p) { inet_protosw_del(&inet6sw_lock, p, "IPv6"); }

namespace {

// Called through inet6_create_family, once the shared creation code has chosen the protocol record
// passed as answer.
void inet6_sk_init(struct sock* sk, socket* sock, const inet_protosw* answer, int protocol)
{
    net* net = sock_net(sk);
    inet_sock* inet = inet_sk(sk);
    // Comes first, so that the family's settings below are laid over the generic ones and not the
    // other way round.
    sock_init_data(sock, sk);
    if (answer->flags & INET_PROTOSW_REUSE)
        sk->sk_reuse = 1;
    inet_assign_bit(INET_FLAGS_IS_ICSK, sk, answer->flags & INET_PROTOSW_ICSK);
    if (sock->type == SOCK_RAW) {
        // A raw socket has no port, so the field that holds the local port elsewhere holds its
        // protocol number.
        sk->sk_num = u16(protocol);
        // With IPPROTO_RAW the sender supplies the IP header itself.
        if (protocol == IPPROTO_RAW)
            inet_set_bit(INET_FLAGS_HDRINCL, sk);
    }
    // Replaces the generic destructor with one that frees the IPv6 state before the IPv4 half is
    // torn down.
    sk->sk_destruct = inet6_sock_destruct;
    sk->sk_family = AF_INET6;
    sk->sk_protocol = u16(protocol);
    sk->sk_backlog_rcv = answer->prot->backlog_rcv;

    // The IPv6 part lies inside the protocol's own socket object, at the offset its proto names. A
    // wrong offset would make the writes below land in other fields of the socket.
    auto* np = reinterpret_cast<ipv6_sock_info*>(reinterpret_cast<u8*>(sk) + sk->sk_prot->inet6_info_offset);
    inet->pinet6 = np;
    // No valid hop limit is negative, so -1 marks the unicast value as not set. Multicast starts
    // at 1 and stays on the local link.
    np->uc_hops = -1;
    np->mc_hops = 1;
    inet_set_bit(INET_FLAGS_MC6_LOOP, sk);
    // The path-MTU mode is a small number shifted into its own bits of the flag word, so changing
    // it later means clearing those bits first, not just OR-ing in a new mode.
    u16 flags = u16(IPV6_PMTUDISC_WANT << IPV6_OPT_PMTU_MODE_SHIFT) | IPV6_OPT_ALL_MC;
    // Only bit 0 of the setting matters here: a value of 2 leaves the flag off, 3 turns it on.
    if (READ_ONCE(net->ipv6.sysctl_flowlabel_reflect) & 1)
        flags |= IPV6_OPT_REFLECT_FLOWLABEL;
    np->opt_flags = flags;
    // Copied at creation, so a later change of the setting does not reach existing sockets.
    // Binding to a specific IPv6 address may still turn it on.
    sk->sk_ipv6only = READ_ONCE(net->ipv6.sysctl_bindv6only) ? 1 : 0;
    sk->sk_txrehash = READ_ONCE(net->sysctl_txrehash);

    // The IPv4 half serves IPv4 traffic through a dual-stack socket.
    inet->uc_ttl = -1;
    inet_set_bit(INET_FLAGS_MC_LOOP, sk);
    inet->mc_ttl = 1;
    inet->mc_index = 0;
    inet->mc_list = nullptr;
    inet->rcv_tos = 0;
    inet->pmtudisc = READ_ONCE(net->ipv4.sysctl_ip_no_pmtu_disc) ? IP_PMTUDISC_DONT : IP_PMTUDISC_WANT;
}

constexpr inet_family_create inet6_create_family = {
    .protosw = inet6_protosw_table,
    .family = AF_INET6,
    .sk_init = inet6_sk_init,
    .alloc_error = -ENOBUFS,
};

}  // namespace

int inet6_create(struct net* net, socket* sock, int protocol, int kern)
{
    // Protocol 0 is let through; the range check keeps out values that the lookup could not match.
    if (protocol < 0 || protocol > IPPROTO_MAX_VALID)
        return -EINVAL;
    return inet_family_create_sock(&inet6_create_family, net, sock, protocol, kern);
}

// ---- Binding ----

namespace {

// Any one of the three is enough: the namespace setting, or the freebind or transparent option of
// the socket.
bool inet_can_nonlocal_bind(struct net* net, const struct sock* sk)
{
    return READ_ONCE(net->ipv4.sysctl_ip_nonlocal_bind) || inet_test_bit(INET_FLAGS_FREEBIND, sk) ||
           inet_test_bit(INET_FLAGS_TRANSPARENT, sk);
}

// Checks the address against the socket's device and the host's
// addresses; *v4addr receives the IPv4 address the socket is bound to.
int inet6_bind_check_addr(struct sock* sk, const sockaddr_in6* addr, int addr_len, unsigned int addr_type,
                          be32* v4addr)
{
    net* net = sock_net(sk);
    // Held to the end of the function, because dev is used without taking a reference.
    rcu_read_guard guard;
    if (addr_type == ADDR_TYPE_MAPPED) {
        // A v4-mapped address means IPv4 traffic, which a socket limited to IPv6 cannot carry.
        if (sk->sk_ipv6only)
            return -EINVAL;
        if (sk->sk_bound_dev_if && !dev_get_by_index_rcu(net, sk->sk_bound_dev_if))
            return -ENODEV;
        u32 tb_id = l3mdev_fib_table_by_index(net, sk->sk_bound_dev_if);
        // A zero table id means that the device belongs to no L3 master domain, and the ordinary
        // local table is searched.
        if (!tb_id)
            tb_id = RT_TABLE_LOCAL;
        *v4addr = addr->sin6_addr.s6_addr32[3];
        unsigned int chk = inet_addr_type_table(net, *v4addr, tb_id);
        // The zero address, the IPv4 wildcard inside a mapped address, passes without being
        // assigned to the host. Other addresses must be local, multicast or broadcast unless
        // nonlocal binding is allowed.
        if (!inet_can_nonlocal_bind(net, sk) && *v4addr != be32{} && chk != RTN_LOCAL && chk != RTN_MULTICAST &&
            chk != RTN_BROADCAST)
            return -EADDRNOTAVAIL;
        return 0;
    }
    if (addr_type == ADDR_TYPE_ANY) {
        *v4addr = be32{};
        return 0;
    }
    if (ipv6_addr_needs_scope_id(addr_type)) {
        // The length test comes first because inet6_bind accepts the shorter RFC 2133 structure,
        // which ends before sin6_scope_id. A given scope becomes the socket's device and replaces
        // one set earlier; with neither, a link-local address is ambiguous and is refused.
        if (addr_len >= int(sizeof(sockaddr_in6)) && addr->sin6_scope_id)
            sk->sk_bound_dev_if = int(addr->sin6_scope_id);
        if (!sk->sk_bound_dev_if)
            return -EINVAL;
    }
    net_device* dev = nullptr;
    if (sk->sk_bound_dev_if) {
        dev = dev_get_by_index_rcu(net, sk->sk_bound_dev_if);
        if (!dev)
            return -ENODEV;
    }
    // Multicast addresses are not assigned to an interface, so the ownership test would wrongly
    // reject them. dev is null when the socket has no device, and the test then names none.
    if (!(addr_type & ADDR_TYPE_MULTICAST) && !ipv6_can_nonlocal_bind(net, sk) &&
        !ipv6_chk_addr(net, &addr->sin6_addr, dev, 0))
        return -EADDRNOTAVAIL;
    *v4addr = LOOPBACK4_IPV6;
    return 0;
}

}  // namespace

int inet6_bind(socket* sock, sockaddr* uaddr, int addr_len)
{
    struct sock* sk = sock->sk;
    // A protocol with its own bind gets the address unchecked and must test the length itself.
    if (sk->sk_prot->bind)
        return sk->sk_prot->bind(sk, uaddr, addr_len);
    if (addr_len < SIN6_LEN_RFC2133)
        return -EINVAL;
    return __inet6_bind(sk, uaddr, addr_len, BIND_WITH_LOCK);
}

// Reached from inet6_bind and, through ipv6_bpf_stub_impl, from BPF code. A caller that leaves out
// BIND_WITH_LOCK must already hold the socket lock. The address is checked and stored first and
// the port claimed second, so a port failure has to undo the address.
int __inet6_bind(struct sock* sk, sockaddr* uaddr, int addr_len, u32 flags)
{
    auto* addr = reinterpret_cast<sockaddr_in6*>(uaddr);
    inet_sock* inet = inet_sk(sk);
    ipv6_sock_info* np = inet6_sk_part(sk);
    net* net = sock_net(sk);

    if (addr->sin6_family != AF_INET6)
        return -EAFNOSUPPORT;
    unsigned int addr_type = ipv6_addr_type(&addr->sin6_addr);
    if ((addr_type & ADDR_TYPE_MULTICAST) && sk->sk_type == SOCK_STREAM)
        return -EINVAL;
    unsigned short snum = be16_to_cpu(addr->sin6_port);
    // With a limit of 1024, port 80 needs the capability, while port 1024 and port 0, which names
    // no port, do not.
    if (!(flags & BIND_NO_CAP_NET_BIND_SERVICE) && snum && snum < READ_ONCE(net->ipv4.sysctl_ip_prot_sock) &&
        !ns_capable(net->user_ns, CAP_NET_BIND_SERVICE))
        return -EACCES;

    if (flags & BIND_WITH_LOCK)
        lock_sock(sk);
    int err = -EINVAL;
    be32 v4addr = be32{};
    // Saved because the flag may be raised below before get_port runs, and a failed get_port must
    // put it back.
    bool saved_ipv6only = sk->sk_ipv6only;
    // Only a fresh socket can be bound: a nonzero sk_num means it already has a port, and the
    // error is the -EINVAL set above.
    if (sk->sk_state != TCP_CLOSE || sk->sk_num)
        goto out;
    err = inet6_bind_check_addr(sk, addr, addr_len, addr_type, &v4addr);
    if (err)
        goto out;

    // The addresses must be in place before get_port, which looks for conflicts with other sockets
    // by address and port.
    sk->sk_rcv_saddr = v4addr;
    inet->inet_saddr = v4addr;
    memcpy(sk->sk_v6_rcv_saddr, &addr->sin6_addr, 16);
    // A multicast address can be received on but not sent from, so it is not taken as the source.
    if (!(addr_type & ADDR_TYPE_MULTICAST))
        np->src_addr = addr->sin6_addr;
    // A specific IPv6 address can receive no IPv4 traffic. Marking the socket IPv6-only keeps it
    // from competing with IPv4 sockets for the port; the wildcard and mapped addresses leave the
    // flag as it was.
    if (addr_type != ADDR_TYPE_ANY && addr_type != ADDR_TYPE_MAPPED)
        sk->sk_ipv6only = 1;

    // Port 8080 is claimed at once. Port 0 makes get_port pick one, unless the socket option or
    // the flag puts that off; then sk_num stays 0 and so does inet_sport.
    if (snum || !(inet_test_bit(INET_FLAGS_BIND_ADDRESS_NO_PORT, sk) || (flags & BIND_FORCE_ADDRESS_NO_PORT))) {
        err = sk->sk_prot->get_port(sk, snum);
        if (err) {
            // Puts the flag back and clears the addresses, so that the socket can be bound again.
            sk->sk_ipv6only = saved_ipv6only;
            inet->inet_saddr = sk->sk_rcv_saddr = be32{};
            memset(sk->sk_v6_rcv_saddr, 0, 16);
            if (sk->sk_family == AF_INET6)
                np->src_addr = in6_addr{};
            goto out;
        }
    }
    // The lock bits record what the caller chose explicitly. A wildcard address or a port picked
    // by the system sets neither.
    if (addr_type != ADDR_TYPE_ANY)
        sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
    if (snum)
        sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
    // Taken from sk_num and not from snum, because get_port may have chosen the port.
    inet->inet_sport = cpu_to_be16(sk->sk_num);
    sk->sk_dport = be16{};
    sk->sk_daddr = be32{};
    err = 0;
out:
    if (flags & BIND_WITH_LOCK)
        release_sock(sk);
    return err;
}

// ---- Names ----

int inet6_getname(socket* sock, sockaddr* uaddr, int peer)
{
    struct sock* sk = sock->sk;
    inet_sock* inet = inet_sk(sk);
    ipv6_sock_info* np = inet6_sk_part(sk);
    auto* sin = reinterpret_cast<sockaddr_in6*>(uaddr);
    sin->sin6_family = AF_INET6;
    sin->sin6_flowinfo = be32{};
    sin->sin6_scope_id = 0;
    lock_sock(sk);
    if (peer) {
        // With peer equal to 1, a closed or still connecting socket counts as unconnected. Any
        // other nonzero value skips the state test and needs only a destination port.
        if (sk->sk_dport == be16{} || (peer == 1 && (sk->sk_state == TCP_CLOSE || sk->sk_state == TCP_SYN_SENT))) {
            release_sock(sk);
            return -ENOTCONN;
        }
        sin->sin6_port = sk->sk_dport;
        memcpy(&sin->sin6_addr, sk->sk_v6_daddr, 16);
        if (ipv6_opt_test(np, IPV6_OPT_SEND_FLOWINFO))
            sin->sin6_flowinfo = np->tx_flowlabel;
    } else {
        memcpy(&sin->sin6_addr, sk->sk_v6_rcv_saddr, 16);
        // The receive address is zero for a wildcard bind, so the source address is reported
        // instead; it is zero too if none has been set.
        if (ipv6_addr_any(&sin->sin6_addr))
            sin->sin6_addr = np->src_addr;
        sin->sin6_port = inet->inet_sport;
    }
    // Only addresses whose meaning depends on the link carry a scope; for the others it stays 0.
    if (ipv6_addr_needs_scope_id(ipv6_addr_type(&sin->sin6_addr)))
        sin->sin6_scope_id = u32(sk->sk_bound_dev_if);
    release_sock(sk);
    return int(sizeof(*sin));
}

// ---- Ioctls ----

int inet6_ioctl(socket* sock, unsigned int cmd, unsigned long arg)
{
    struct sock* sk = sock->sk;
    net* net = sock_net(sk);
    void __user* p = reinterpret_cast<void __user*>(arg);
    switch (cmd) {
    case SIOCADDRT:
    case SIOCDELRT: {
        in6_rtmsg rtmsg;
        // Only the route requests are copied in here. The address calls are handed the user
        // pointer and do their own copying.
        if (copy_from_user(&rtmsg, p, sizeof(rtmsg)))
            return -EFAULT;
        return ipv6_route_ioctl(net, cmd, &rtmsg);
    }
    case SIOCSIFADDR:
        return addrconf_add_ifaddr(net, p);
    case SIOCDIFADDR:
        return addrconf_del_ifaddr(net, p);
    case SIOCSIFDSTADDR:
        return addrconf_set_dstaddr(net, p);
    default:
        if (!sk->sk_prot->ioctl)
            return -ENOIOCTLCMD;
        return sk_ioctl(sk, cmd, p);
    }
}

// ---- Release and destruction ----

int inet6_release(socket* sock)
{
    struct sock* sk = sock->sk;
    if (!sk)
        return -EINVAL;
    // The multicast and anycast memberships are dropped while the socket is still attached, before
    // inet_release lets go of it.
    ipv6_sock_mc_close(sk);
    ipv6_sock_ac_close(sk);
    return inet_release(sock);
}

void inet6_cleanup_sock(struct sock* sk)
{
    ipv6_sock_info* np = inet6_sk_part(sk);
    // Each pointer is swapped for null as it is taken, so that nobody can free the same buffer a
    // second time through the socket.
    kfree_skb(xchg(&np->latched_rx_opts, static_cast<sk_buff*>(nullptr)));
    kfree_skb(xchg(&np->pending_pmtu, static_cast<sk_buff*>(nullptr)));
    fl6_free_socklist(sk);
    ipv6_txoptions* opt = xchg(&np->sticky_opts, static_cast<ipv6_txoptions*>(nullptr));
    if (opt) {
        // tot_len is read from the options, so the socket's memory charge must be returned before
        // the reference is dropped.
        atomic_sub(opt->tot_len, &sk->sk_omem_alloc);
        txopt_put(opt);
    }
}

void inet6_sock_destruct(struct sock* sk)
{
    inet6_cleanup_sock(sk);
    inet_sock_destruct(sk);
}

// ---- Send and receive glue ----

int inet6_sendmsg(socket* sock, msghdr* msg, size_t size)
{
    struct sock* sk = sock->sk;
    // Preparation may have to give the socket a local port first; any failure there is reported as
    // -EAGAIN.
    if (inet_send_prepare(sk))
        return -EAGAIN;
    return sk->sk_prot->sendmsg(sk, msg, size);
}

int inet6_recvmsg(socket* sock, msghdr* msg, size_t size, int flags)
{
    struct sock* sk = sock->sk;
    // Starts at 0, so that a protocol that fills in no sender address reports an empty name. On
    // error the caller's name length is left alone.
    int addr_len = 0;
    int err = sk->sk_prot->recvmsg(sk, msg, size, flags, &addr_len);
    if (err >= 0)
        msg->msg_namelen = addr_len;
    return err;
}

// ---- Header rebuild of connection sockets ----

int inet6_sk_rebuild_header(struct sock* sk)
{
    ipv6_sock_info* np = inet6_sk_part(sk);
    // The cached route still holds for the stored cookie, so there is nothing to rebuild.
    if (__sk_dst_check(sk, np->route_cookie))
        return 0;
    inet_sock* inet = inet_sk(sk);
    flowi6 fl6{};
    fl6.flowi6_proto = u8(sk->sk_protocol);
    memcpy(&fl6.daddr, sk->sk_v6_daddr, 16);
    fl6.saddr = np->src_addr;
    fl6.flowlabel = np->tx_flowlabel;
    fl6.flowi6_oif = sk->sk_bound_dev_if;
    fl6.flowi6_mark = sk->sk_mark;
    fl6.fl6_dport = sk->sk_dport;
    fl6.fl6_sport = inet->inet_sport;
    fl6.flowi6_uid = u32(sk->sk_uid);
    in6_addr final_dst;
    in6_addr* final_p;
    {
        rcu_read_guard guard;
        // If the sticky options hold a routing header, the flow is aimed at its first hop and the
        // true destination is kept in final_dst. That is a copy on the stack, so the lookup can
        // use it after the read section that protects the options.
        final_p = fl6_update_dst(&fl6, rcu_dereference(np->sticky_opts), &final_dst);
    }
    dst_entry* dst = ip6_dst_lookup_flow(sock_net(sk), sk, &fl6, final_p);
    if (IS_ERR(dst)) {
        int err = int(PTR_ERR(dst));
        // Without a route no device features apply. The error is also kept as a soft error, stored
        // positive, while the negative value goes to the caller.
        sk->sk_route_caps = 0;
        WRITE_ONCE(sk->sk_err_soft, -err);
        return err;
    }
    ip6_sk_dst_store_flow(sk, dst, &fl6);
    // Cleared after the store, so that neither pointer vouches for an address under the new route.
    np->cached_daddr = nullptr;
    np->cached_saddr = nullptr;
    return 0;
}

bool ipv6_opt_accepted(const struct sock* sk, const sk_buff* skb, const inet6_skb_parm* opt)
{
    const ipv6_sock_info* np = inet6_sk_part(sk);
    // Read once, so that all the tests below judge the same set of wishes.
    u16 want = READ_ONCE(np->rx_wanted);
    if (!want)
        return false;
    // Each kind of option has two request bits, and either is enough. A packet with only a routing
    // header is accepted for IPV6_RXOPT_RXRTHDR but not for a socket that wants hop-by-hop options
    // alone.
    if ((opt->flags & IP6SKB_HOPBYHOP) && (want & (IPV6_RXOPT_HOPOPTS | IPV6_RXOPT_OHOPOPTS)))
        return true;
    if (u32(ip6_flowinfo(ipv6_hdr(skb))) && (want & IPV6_RXOPT_RXFLOW))
        return true;
    if (opt->srcrt && (want & (IPV6_RXOPT_RXRTHDR | IPV6_RXOPT_OSRCRT)))
        return true;
    if ((opt->dst0 || opt->dst1) && (want & (IPV6_RXOPT_DSTOPTS | IPV6_RXOPT_ODSTOPTS)))
        return true;
    return false;
}

// ---- The operation tables ----

const proto_ops inet6_stream_sockops = {
    .family = AF_INET6,
    .release = inet6_release,
    .bind = inet6_bind,
    .connect = inet_stream_connect,
    .socketpair = sock_no_socketpair,
    .accept = inet_accept,
    .getname = inet6_getname,
    .poll = tcp_poll,
    .ioctl = inet6_ioctl,
    .gettstamp = sock_gettstamp,
    .listen = inet_listen,
    .shutdown = inet_shutdown,
    .setsockopt = sock_common_setsockopt,
    .getsockopt = sock_common_getsockopt,
    .sendmsg = inet6_sendmsg,
    .recvmsg = inet6_recvmsg,
    .mmap = tcp_mmap,
    .splice_read = tcp_splice_read,
    .splice_eof = inet_splice_eof,
    .peek_len = tcp_peek_len,
    .read_sock = tcp_read_sock,
    .read_skb = tcp_read_skb,
    .sendmsg_locked = tcp_sendmsg_locked,
    .set_rcvlowat = tcp_set_rcvlowat,
};

// Differs from the stream table where there is no connection to wait for: listen and accept
// refuse, and connect goes through the datagram variant.
const proto_ops inet6_dgram_sockops = {
    .family = AF_INET6,
    .release = inet6_release,
    .bind = inet6_bind,
    .connect = inet_dgram_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = inet6_getname,
    .poll = udp_poll,
    .ioctl = inet6_ioctl,
    .gettstamp = sock_gettstamp,
    .listen = sock_no_listen,
    .shutdown = inet_shutdown,
    .setsockopt = sock_common_setsockopt,
    .getsockopt = sock_common_getsockopt,
    .sendmsg = inet6_sendmsg,
    .recvmsg = inet6_recvmsg,
    .mmap = sock_no_mmap,
    .set_peek_off = sk_set_peek_off_op,
    .read_skb = udp_read_skb,
};

const net_proto_family inet6_family_record = {
    .family = AF_INET6,
    .create = inet6_create,
};

}  // namespace orvek
