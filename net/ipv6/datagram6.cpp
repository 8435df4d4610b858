// IPv6 datagram socket support shared by UDP, UDP-Lite, raw and ping
// sockets: connecting (with the cached route), the control messages of
// sendmsg and recvmsg, the error queue (ICMPv6 and local errors read back
// with MSG_ERRQUEUE), path-MTU notices and the /proc line of a datagram
// socket.
#include <orvek/addrconf.h>
#include <orvek/capability.h>
#include <orvek/datagram.h>
#include <orvek/dst.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/errqueue.h>
#include <orvek/etherdevice.h>
#include <orvek/fs.h>
#include <orvek/icmp.h>
#include <orvek/in6.h>
#include <orvek/inet_sock.h>
#include <orvek/ip.h>
#include <orvek/ip6_route.h>
#include <orvek/ip_options.h>
#include <orvek/ipv6.h>
#include <orvek/ipv6_sock.h>
#include <orvek/l3mdev.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/rcupdate.h>
#include <orvek/scm.h>
#include <orvek/seq_file.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/sock_reuseport.h>
#include <orvek/socket_abi.h>
#include <orvek/string.h>
#include <orvek/transp_v6.h>

#include "af_inet6_internal.h"

namespace orvek {

namespace {

// Carries addresses, options and errors between datagram sockets and their packets. A connect
// stores the peer and lets ip6_datagram_dst_update find and cache the route, which
// ip6_datagram_release_cb renews once it is stale. For a send, ip6_datagram_send_ctl turns control
// messages into changes of the flow and cookie, and the ip6_send_ helpers fill in the socket's
// defaults. For a receive, the rx_wanted bits select the control messages returned. Errors are
// queued by ipv6_icmp_error and ipv6_local_error and read by ipv6_recv_error, while path-MTU
// notices pass through the single slot pending_pmtu.
constexpr int TCP_ESTABLISHED_STATE = 1;


bool is_ipv6_packet(const sk_buff* skb) { return skb->protocol == cpu_to_be16(ETH_P_IPV6); }

// Whether an interface index names the socket's device or a device whose
// L3 master the socket is bound to (any index does for an unbound socket).
bool sk_dev_equal_l3scope(struct sock* sk, int dif)
{
    if (!sk->sk_bound_dev_if || sk->sk_bound_dev_if == dif)
        return true;
    // For a socket bound to master 10, interface 3 enslaved to 10 gives mdif 10 and passes; an
    // interface without a master gives 0 and fails.
    int mdif = l3mdev_master_ifindex_by_index(sock_net(sk), dif);
    return mdif && mdif == sk->sk_bound_dev_if;
}

// The flow of a connected socket: its addresses, ports and label, and the
// interface it sends on.
void ip6_datagram_flow_key_init(flowi6* fl6, struct sock* sk)
{
    inet_sock* inet = inet_sk(sk);
    ipv6_sock_info* np = inet6_sk_part(sk);
    *fl6 = flowi6{};
    fl6->flowi6_proto = u8(sk->sk_protocol);
    fl6->daddr = *sk_daddr6(sk);
    fl6->saddr = np->src_addr;
    fl6->flowi6_oif = sk->sk_bound_dev_if;
    fl6->flowi6_mark = sk->sk_mark;
    fl6->fl6_dport = sk->sk_dport;
    fl6->fl6_sport = inet->inet_sport;
    fl6->flowlabel = ip6_make_flowinfo(np->tx_tclass, np->tx_flowlabel);
    fl6->flowi6_uid = u32(sk->sk_uid);
    // The interface is settled in order: the bound device, then the sticky packet info, then the
    // socket's multicast or unicast default, whichever first is non-zero.
    if (!fl6->flowi6_oif)
        fl6->flowi6_oif = np->sticky_info.ifindex;
    if (!fl6->flowi6_oif)
        fl6->flowi6_oif = ipv6_addr_is_multicast(&fl6->daddr) ? np->mc_ifindex : np->uc_ifindex;
}

// After a connect made over IPv4: the peer and the unset local addresses
// become their IPv4-mapped forms.
int ipv4_connected(struct sock* sk, int err)
{
    // A failed IPv4 connect leaves the IPv6 fields as they were.
    if (err)
        return err;
    ipv6_sock_info* np = inet6_sk_part(sk);
    ipv6_addr_set_v4mapped(sk->sk_daddr, sk_daddr6(sk));
    // Only an unset source is filled in, so an address the socket was bound to survives. The
    // mapped form of the IPv4 wildcard counts as unset too.
    if (ipv6_addr_any(&np->src_addr) || ipv6_addr_v4mapped_any(&np->src_addr))
        ipv6_addr_set_v4mapped(inet_sk(sk)->inet_saddr, &np->src_addr);
    if (ipv6_addr_any(sk_rcv_saddr6(sk)) || ipv6_addr_v4mapped_any(sk_rcv_saddr6(sk))) {
        ipv6_addr_set_v4mapped(sk->sk_rcv_saddr, sk_rcv_saddr6(sk));
        // Protocols with a rehash hook file sockets by local address, so the socket must move when
        // that address changes or incoming packets would be looked up in another bucket.
        if (sk->sk_prot->rehash)
            sk->sk_prot->rehash(sk);
    }
    return err;
}

}  // namespace

// ---- Connect ----

int ip6_datagram_dst_update(struct sock* sk, bool fix_sk_saddr)
{
    ipv6_sock_info* np = inet6_sk_part(sk);
    struct ip6_flowlabel* flowlabel = nullptr;
    // The label has to be looked up only while exclusive labels are in use in this namespace. The
    // static key comes before the namespace flag, so the usual case costs little.
    if (ipv6_opt_test(np, IPV6_OPT_SEND_FLOWINFO) && (be32_to_cpu(np->tx_flowlabel) & IPV6_FLOWLABEL_MASK) &&
        static_key_enabled(&ipv6_flowlabel_exclusive) && READ_ONCE(sock_net(sk)->ipv6.has_exclusive_labels)) {
        flowlabel = __fl6_sock_lookup(sk, np->tx_flowlabel);
        if (!flowlabel)
            return -EINVAL;
    }
    flowi6 fl6;
    ip6_datagram_flow_key_init(&fl6, sk);
    in6_addr final;
    in6_addr* final_p;
    {
        // The options are needed only while fl6_update_dst works the first hop into the flow and
        // keeps the real destination in final, so the read section ends before the route lookup.
        rcu_read_guard guard;
        const ipv6_txoptions* opt = flowlabel ? flowlabel->fl_opts : rcu_dereference(np->sticky_opts);
        final_p = fl6_update_dst(&fl6, opt, &final);
    }
    dst_entry* dst = ip6_dst_lookup_flow(sock_net(sk), sk, &fl6, final_p);
    if (IS_ERR(dst)) {
        fl6_sock_release(flowlabel);
        return int(PTR_ERR(dst));
    }
    // A connect passes true to settle the socket's local addresses. The renewal from
    // ip6_datagram_release_cb passes false, so a new route never changes them there.
    if (fix_sk_saddr) {
        if (ipv6_addr_any(&np->src_addr))
            np->src_addr = fl6.saddr;
        if (ipv6_addr_any(sk_rcv_saddr6(sk))) {
            *sk_rcv_saddr6(sk) = fl6.saddr;
            // The IPv4 field must not stay zero, which would read as a socket bound to no address.
            sk->sk_rcv_saddr = LOOPBACK4_IPV6;
            if (sk->sk_prot->rehash)
                sk->sk_prot->rehash(sk);
        }
    }
    ip6_sk_dst_store_flow(sk, dst, &fl6);
    fl6_sock_release(flowlabel);
    return 0;
}

void ip6_datagram_release_cb(struct sock* sk)
{
    // A mapped peer is reached over IPv4, so there is no IPv6 route to renew.
    if (ipv6_addr_v4mapped(sk_daddr6(sk)))
        return;
    {
        rcu_read_guard guard;
        dst_entry* dst = __sk_dst_get(sk);
        // Nothing is done when no route is cached, when it is not marked as needing a check, or
        // when the check against the stored cookie still accepts it.
        if (!dst || !dst->validity || dst->family_ops->check(dst, inet6_sk_part(sk)->route_cookie))
            return;
    }
    ip6_datagram_dst_update(sk, false);
}

int __ip6_datagram_connect(struct sock* sk, sockaddr* uaddr, int addr_len)
{
    auto* usin = reinterpret_cast<sockaddr_in6*>(uaddr);
    ipv6_sock_info* np = inet6_sk_part(sk);
    // Tested before the length, because the IPv4 address structure is 16 bytes and would fail the
    // IPv6 minimum; the IPv4 connect receives addr_len with it.
    if (usin->sin6_family == AF_INET) {
        if (ipv6_only_sock(sk))
            return -EAFNOSUPPORT;
        return ipv4_connected(sk, __ip4_datagram_connect(sk, uaddr, addr_len));
    }
    if (addr_len < SIN6_LEN_RFC2133)
        return -EINVAL;
    if (usin->sin6_family != AF_INET6)
        return -EAFNOSUPPORT;

    be32 fl6_flowlabel{};
    // Without the option the flow information stays zero, so a successful connect also clears a
    // label left by an earlier one.
    if (ipv6_opt_test(np, IPV6_OPT_SEND_FLOWINFO))
        fl6_flowlabel = cpu_to_be32(be32_to_cpu(usin->sin6_flowinfo) & IPV6_FLOWINFO_MASK);

    // A copy is used because the unspecified address is replaced below, and the caller's structure
    // keeps what was passed.
    in6_addr daddr = usin->sin6_addr;
    if (ipv6_addr_any(&daddr)) {
        // Connecting to the unspecified address means this host.
        if (ipv6_addr_v4mapped(sk_rcv_saddr6(sk)))
            ipv6_addr_set_v4mapped(cpu_to_be32(0x7f000001), &daddr);
        else
            daddr = in6addr_loopback;
    }
    if (ipv6_addr_v4mapped(&daddr)) {
        if (ipv6_only_sock(sk))
            return -ENETUNREACH;
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        // The last of the four words is the embedded IPv4 address, already in network order, so it
        // is copied without conversion.
        sin.sin_addr.s_addr = daddr.s6_addr32[3];
        sin.sin_port = usin->sin6_port;
        return ipv4_connected(sk, __ip4_datagram_connect(sk, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)));
    }

    unsigned addr_type = ipv6_addr_type(&daddr);
    if (ipv6_addr_needs_scope_id(addr_type)) {
        // The scope id lies beyond the shorter structure accepted above, so it is read only when
        // addr_len covers the full one.
        if (addr_len >= int(sizeof(sockaddr_in6)) && usin->sin6_scope_id) {
            if (!sk_dev_equal_l3scope(sk, int(usin->sin6_scope_id)))
                return -EINVAL;
            // A socket bound to an L3 master is narrowed to the member interface that the scope id
            // names.
            WRITE_ONCE(sk->sk_bound_dev_if, int(usin->sin6_scope_id));
        }
        if (!sk->sk_bound_dev_if && (addr_type & ADDR_TYPE_MULTICAST))
            WRITE_ONCE(sk->sk_bound_dev_if, READ_ONCE(np->mc_ifindex));
        // A link-scope peer needs an interface.
        if (!sk->sk_bound_dev_if)
            return -EINVAL;
    }

    // The route lookup reads peer, label and port from the socket, so they must be stored before
    // it; the old values are kept to put back if it fails.
    in6_addr old_daddr = *sk_daddr6(sk);
    be32 old_flowlabel = np->tx_flowlabel;
    be16 old_dport = sk->sk_dport;
    *sk_daddr6(sk) = daddr;
    np->tx_flowlabel = fl6_flowlabel;
    sk->sk_dport = usin->sin6_port;
    int err = ip6_datagram_dst_update(sk, true);
    if (err) {
        *sk_daddr6(sk) = old_daddr;
        np->tx_flowlabel = old_flowlabel;
        sk->sk_dport = old_dport;
        return err;
    }
    reuseport_has_conns_set(sk);
    // Reached only with a route cached, so a failed connect does not change the state.
    sk->sk_state = TCP_ESTABLISHED_STATE;
    sk_set_txhash(sk);
    return 0;
}

int ip6_datagram_connect(struct sock* sk, sockaddr* uaddr, int addr_len)
{
    // Owns the socket for the whole connect; a caller that already owns it uses
    // __ip6_datagram_connect instead.
    sock_owner_guard g(sk);
    int res = __ip6_datagram_connect(sk, uaddr, addr_len);
    return res;
}

int ip6_datagram_connect_v6_only(struct sock* sk, sockaddr* uaddr, int addr_len)
{
    // Any family but IPv6 is refused as such, whatever its length; the
    // length of an IPv6 address is checked by the connect itself.
    if (addr_len < int(sizeof(uaddr->sa_family)))
        return -EINVAL;
    if (reinterpret_cast<sockaddr_in6*>(uaddr)->sin6_family != AF_INET6)
        return -EAFNOSUPPORT;
    return ip6_datagram_connect(sk, uaddr, addr_len);
}

// ---- Send-side control messages ----

namespace {

// An extension header carried in a control message: it must hold its own
// header and the length that header gives.
ipv6_opt_hdr* cmsg_opt_hdr(cmsghdr* cmsg, unsigned* len)
{
    // The header's two bytes must be present before its length is read. A length byte of 1 means
    // (1 + 1) * 8 = 16 bytes, so cmsg_len must then be at least CMSG_LEN(16).
    if (cmsg->cmsg_len < CMSG_LEN(sizeof(ipv6_opt_hdr)))
        return nullptr;
    auto* hdr = reinterpret_cast<ipv6_opt_hdr*>(CMSG_DATA(cmsg));
    *len = ipv6_optlen(hdr);
    if (cmsg->cmsg_len < CMSG_LEN(*len))
        return nullptr;
    // Points into the control buffer and is not a copy, so that buffer has to last as long as the
    // options that refer to it.
    return hdr;
}

int cmsg_pktinfo(struct net* net, struct sock* sk, cmsghdr* cmsg, flowi6* fl6)
{
    if (cmsg->cmsg_len < CMSG_LEN(sizeof(in6_pktinfo)))
        return -EINVAL;
    in6_pktinfo src_info;
    memcpy(&src_info, CMSG_DATA(cmsg), sizeof(src_info));
    if (src_info.ipi6_ifindex) {
        // An interface chosen earlier can be replaced only when it is the bound device and the new
        // one belongs to it as L3 master. Bound to master 10, a message naming its member 3
        // passes, while an unrelated 4 gives -EINVAL.
        if (fl6->flowi6_oif && src_info.ipi6_ifindex != fl6->flowi6_oif &&
            (sk->sk_bound_dev_if != fl6->flowi6_oif || !sk_dev_equal_l3scope(sk, src_info.ipi6_ifindex)))
            return -EINVAL;
        fl6->flowi6_oif = src_info.ipi6_ifindex;
    }
    unsigned addr_type = __ipv6_addr_type(&src_info.ipi6_addr);
    // dev is used without a reference, so the read section has to last until the address checks
    // are done.
    rcu_read_guard guard;
    net_device* dev = nullptr;
    if (fl6->flowi6_oif) {
        dev = dev_get_by_index_rcu(net, fl6->flowi6_oif);
        if (!dev)
            return -ENODEV;
    } else if (addr_type & ADDR_TYPE_LINKLOCAL) {
        // A link-local source cannot be placed on a link when neither the flow nor the message
        // names an interface.
        return -EINVAL;
    }
    // With an unspecified address the message picks just the interface, and fl6->saddr keeps its
    // value.
    if (!ipv6_addr_any(&src_info.ipi6_addr)) {
        // The device need not match for addresses wider than the link.
        bool strict = ipv6_addr_src_scope(int(addr_type)) <= IPV6_ADDR_SCOPE_LINKLOCAL;
        // A source passes if the socket may bind to foreign addresses, if it is assigned here, or
        // if it is one of the host's anycast addresses. Only when all three fail is the send
        // refused.
        if (!ipv6_can_nonlocal_bind(net, sk) &&
            !ipv6_chk_addr_and_flags(net, &src_info.ipi6_addr, dev, !strict, 0, IFA_F_TENTATIVE) &&
            !ipv6_chk_acast_addr_src(net, dev, &src_info.ipi6_addr))
            return -EINVAL;
        fl6->saddr = src_info.ipi6_addr;
    }
    return 0;
}

// One int of exactly four bytes.
bool cmsg_int(cmsghdr* cmsg, int* v)
{
    if (cmsg->cmsg_len != CMSG_LEN(sizeof(int)))
        return false;
    // Copied rather than read through a cast pointer, so the alignment of the control data does
    // not matter.
    memcpy(v, CMSG_DATA(cmsg), sizeof(int));
    return true;
}

int cmsg_ipv6(struct net* net, struct sock* sk, cmsghdr* cmsg, flowi6* fl6, ipv6_send_cookie* ipc6)
{
    // opt collects the headers and two sums: opt_nflen for those repeated in every fragment,
    // opt_flen for those that are fragmented with the payload.
    ipv6_txoptions* opt = ipc6->opt;
    unsigned len = 0;
    ipv6_opt_hdr* hdr;
    int v;
    switch (cmsg->cmsg_type) {
    case IPV6_PKTINFO:
    case IPV6_2292PKTINFO:
        return cmsg_pktinfo(net, sk, cmsg, fl6);
    case IPV6_FLOWINFO: {
        if (cmsg->cmsg_len < CMSG_LEN(4))
            return -EINVAL;
        u32 info = get_unaligned_be32(CMSG_DATA(cmsg));
        u32 cur = be32_to_cpu(fl6->flowlabel);
        if ((cur & IPV6_FLOWINFO_MASK) && ((cur ^ info) & ~IPV6_FLOWINFO_MASK))
            return -EINVAL;
        fl6->flowlabel = cpu_to_be32(info & IPV6_FLOWINFO_MASK);
        return 0;
    }
    case IPV6_HOPOPTS:
    case IPV6_2292HOPOPTS:
        // Both forms of the message share one slot, so a second hop-by-hop header is refused
        // whichever form it has.
        if (opt->hopopt)
            return -EINVAL;
        hdr = cmsg_opt_hdr(cmsg, &len);
        if (!hdr)
            return -EINVAL;
        // The length is checked before the privilege, so a malformed header gives -EINVAL even to
        // a caller without CAP_NET_RAW.
        if (!ns_capable(net->user_ns, CAP_NET_RAW))
            return -EPERM;
        opt->opt_nflen = u16(opt->opt_nflen + len);
        opt->hopopt = hdr;
        return 0;
    case IPV6_2292DSTOPTS:
        hdr = cmsg_opt_hdr(cmsg, &len);
        if (!hdr)
            return -EINVAL;
        if (!ns_capable(net->user_ns, CAP_NET_RAW))
            return -EPERM;
        // Unlike IPV6_DSTOPTS below, this older form does not replace a header that is already
        // set.
        if (opt->dst1opt)
            return -EINVAL;
        opt->opt_flen = u16(opt->opt_flen + len);
        opt->dst1opt = hdr;
        return 0;
    case IPV6_DSTOPTS:
    case IPV6_RTHDRDSTOPTS:
        hdr = cmsg_opt_hdr(cmsg, &len);
        if (!hdr)
            return -EINVAL;
        if (!ns_capable(net->user_ns, CAP_NET_RAW))
            return -EPERM;
        // A later one replaces an earlier one.
        if (cmsg->cmsg_type == IPV6_DSTOPTS) {
            // The replaced header's length is taken off first. Replacing 16 bytes by 24 takes
            // opt_flen from 16 to 0 and then to 24; without this it would be 40 with only 24
            // linked.
            if (opt->dst1opt)
                opt->opt_flen = u16(opt->opt_flen - ipv6_optlen(opt->dst1opt));
            opt->opt_flen = u16(opt->opt_flen + len);
            opt->dst1opt = hdr;
        } else {
            // Same exchange for the options that go before a routing header, which count towards
            // the part repeated in each fragment.
            if (opt->dst0opt)
                opt->opt_nflen = u16(opt->opt_nflen - ipv6_optlen(opt->dst0opt));
            opt->opt_nflen = u16(opt->opt_nflen + len);
            opt->dst0opt = hdr;
        }
        return 0;
    case IPV6_HOPLIMIT:
    case IPV6_2292HOPLIMIT:
        // The whole int is checked, not its low 16 bits.
        if (!cmsg_int(cmsg, &v) || v < -1 || v > 255)
            return -EINVAL;
        // -1 is accepted and means not given: ip6_send_hoplimit then takes the limit from the
        // socket or the route.
        ipc6->hlimit = s16(v);
        return 0;
    case IPV6_TCLASS:
        if (!cmsg_int(cmsg, &v) || v < -1 || v > 0xff)
            return -EINVAL;
        // Here -1 makes ip6_send_flowinfo use the socket's own traffic class.
        ipc6->tclass = s16(v);
        return 0;
    case IPV6_DONTFRAG:
        if (!cmsg_int(cmsg, &v) || v < 0 || v > 1)
            return -EINVAL;
        ipc6->dontfrag = s8(v);
        return 0;
    default:
        // Routing headers among them: a sender does not choose its path.
        return -EINVAL;
    }
}

}  // namespace

int ip6_datagram_send_ctl(struct net* net, struct sock* sk, msghdr* msg, flowi6* fl6, ipv6_send_cookie* ipc6)
{
    for (cmsghdr* cmsg = CMSG_FIRSTHDR(msg); cmsg; cmsg = CMSG_NXTHDR(msg, cmsg)) {
        // Has to pass before the message is looked into, since cmsg_len comes from the sender and
        // could reach past the control buffer.
        if (!CMSG_OK(msg, cmsg))
            return -EINVAL;
        // Stays 0 for levels other than the two below, so their messages are passed over without
        // an error.
        int err = 0;
        if (cmsg->cmsg_level == SOL_SOCKET)
            err = __sock_cmsg_send(sk, cmsg, &ipc6->sockc);
        else if (cmsg->cmsg_level == SOL_IPV6)
            err = cmsg_ipv6(net, sk, cmsg, fl6, ipc6);
        // Changes made by earlier messages remain in fl6 and ipc6, so after an error the caller
        // must not go on with them.
        if (err)
            return err;
    }
    return 0;
}

// ---- Receive-side control messages ----

void ip6_datagram_recv_common_ctl(struct sock* sk, msghdr* msg, sk_buff* skb)
{
    ipv6_sock_info* np = inet6_sk_part(sk);
    if (!(READ_ONCE(np->rx_wanted) & IPV6_RXOPT_RXINFO))
        return;
    in6_pktinfo src_info;
    // A dual-stack socket also receives IPv4 packets. Their control block has another layout, so
    // the interface comes from PKTINFO_SKB_CB and the destination is given in mapped form.
    if (!is_ipv6_packet(skb)) {
        src_info.ipi6_ifindex = PKTINFO_SKB_CB(skb)->ipi_ifindex;
        ipv6_addr_set_v4mapped(ip_hdr(skb)->daddr, &src_info.ipi6_addr);
    } else {
        src_info.ipi6_ifindex = IP6CB(skb)->iif;
        src_info.ipi6_addr = ipv6_hdr(skb)->daddr;
    }
    // A negative interface index suppresses the message.
    if (src_info.ipi6_ifindex >= 0)
        put_cmsg(msg, SOL_IPV6, IPV6_PKTINFO, sizeof(src_info), &src_info);
}

namespace {

// Whether len bytes at offset off from the network header lie in the
// linear data.
bool in_linear(const sk_buff* skb, unsigned off, unsigned len)
{
    const u8* p = skb_network_header(skb) + off;
    // A range that ends exactly at the tail still counts as inside.
    return p + len <= skb_tail_pointer(skb);
}

// The extension header at offset off when it lies whole in the linear data.
const u8* linear_exthdr(const sk_buff* skb, unsigned off, unsigned* len, bool auth = false)
{
    // Offset 0 stands for a header the packet does not have. Two bytes must be readable before the
    // length byte is used.
    if (!off || !in_linear(skb, off, 2))
        return nullptr;
    // Ordinary headers count 8-byte units after the first, so a length byte of 1 gives (1 + 1) * 8
    // = 16. The authentication header counts 4-byte units less two, so 4 gives (4 + 2) * 4 = 24.
    const u8* p = skb_network_header(skb) + off;
    *len = auth ? (p[1] + 2u) << 2 : (p[1] + 1u) << 3;
    return in_linear(skb, off, *len) ? p : nullptr;
}

}  // namespace

void ip6_datagram_recv_specific_ctl(struct sock* sk, msghdr* msg, sk_buff* skb)
{
    // Read once, so that a concurrent change of the option cannot split one packet's messages
    // between two settings.
    u16 want = READ_ONCE(inet6_sk_part(sk)->rx_wanted);
    inet6_skb_parm* opt = IP6CB(skb);
    const ipv6hdr* ip6h = ipv6_hdr(skb);
    unsigned len;

    if (want & IPV6_RXOPT_RXHLIM) {
        int hlim = ip6h->hop_limit;
        put_cmsg(msg, SOL_IPV6, IPV6_HOPLIMIT, sizeof(hlim), &hlim);
    }
    if (want & IPV6_RXOPT_RXTCLASS) {
        int tclass = ip6_tclass(ip6_flowinfo(ip6h));
        put_cmsg(msg, SOL_IPV6, IPV6_TCLASS, sizeof(tclass), &tclass);
    }
    if (want & IPV6_RXOPT_RXFLOW) {
        be32 flowinfo = ip6_flowinfo(ip6h);
        // A packet with neither class nor label gets no message, so its absence means zero.
        if (u32(flowinfo))
            put_cmsg(msg, SOL_IPV6, IPV6_FLOWINFO, sizeof(flowinfo), &flowinfo);
    }
    if ((want & IPV6_RXOPT_HOPOPTS) && (opt->flags & IP6SKB_HOPBYHOP)) {
        // A hop-by-hop header can stand only directly after the fixed header, so its offset is
        // always 40.
        const u8* p = linear_exthdr(skb, sizeof(ipv6hdr), &len);
        if (p)
            put_cmsg(msg, SOL_IPV6, IPV6_HOPOPTS, int(len), p);
    }
    // lastopt is the offset of the last extension header; a value below 40 means there is none to
    // walk.
    if (opt->lastopt >= sizeof(ipv6hdr) && (want & (IPV6_RXOPT_DSTOPTS | IPV6_RXOPT_RXRTHDR))) {
        // The headers in the order they came, each the one the previous
        // header's next-header byte names.
        unsigned off = sizeof(ipv6hdr);
        u8 nexthdr = ip6h->nexthdr;
        while (off <= opt->lastopt) {
            const u8* p = linear_exthdr(skb, off, &len, nexthdr == IPPROTO_AH);
            // Without this header's length the next one cannot be found, so the call ends here.
            if (!p)
                return;
            if (nexthdr == IPPROTO_DSTOPTS && (want & IPV6_RXOPT_DSTOPTS))
                put_cmsg(msg, SOL_IPV6, IPV6_DSTOPTS, int(len), p);
            else if (nexthdr == IPPROTO_ROUTING && (want & IPV6_RXOPT_RXRTHDR))
                put_cmsg(msg, SOL_IPV6, IPV6_RTHDR, int(len), p);
            // Byte 0 names the type of the following header. Both length rules give at least 8, so
            // off grows in each round and the loop ends: an 8-byte header at 40 leads to 48.
            nexthdr = p[0];
            off += len;
        }
    }

    // The RFC 2292 forms.
    if (want & IPV6_RXOPT_RXOINFO) {
        in6_pktinfo src_info;
        src_info.ipi6_ifindex = opt->iif;
        src_info.ipi6_addr = ip6h->daddr;
        put_cmsg(msg, SOL_IPV6, IPV6_2292PKTINFO, sizeof(src_info), &src_info);
    }
    if (want & IPV6_RXOPT_RXOHLIM) {
        int hlim = ip6h->hop_limit;
        put_cmsg(msg, SOL_IPV6, IPV6_2292HOPLIMIT, sizeof(hlim), &hlim);
    }
    if ((want & IPV6_RXOPT_OHOPOPTS) && (opt->flags & IP6SKB_HOPBYHOP)) {
        const u8* p = linear_exthdr(skb, sizeof(ipv6hdr), &len);
        if (p)
            put_cmsg(msg, SOL_IPV6, IPV6_2292HOPOPTS, int(len), p);
    }
    // dst0, the routing header and dst1 are reported in this order. Both option headers use the
    // same message type, so their order is what tells the reader which is which.
    if ((want & IPV6_RXOPT_ODSTOPTS) && opt->dst0) {
        const u8* p = linear_exthdr(skb, opt->dst0, &len);
        if (p)
            put_cmsg(msg, SOL_IPV6, IPV6_2292DSTOPTS, int(len), p);
    }
    if ((want & IPV6_RXOPT_OSRCRT) && opt->srcrt) {
        const u8* p = linear_exthdr(skb, opt->srcrt, &len);
        if (p)
            put_cmsg(msg, SOL_IPV6, IPV6_2292RTHDR, int(len), p);
    }
    if ((want & IPV6_RXOPT_ODSTOPTS) && opt->dst1) {
        const u8* p = linear_exthdr(skb, opt->dst1, &len);
        if (p)
            put_cmsg(msg, SOL_IPV6, IPV6_2292DSTOPTS, int(len), p);
    }
    if (want & IPV6_RXOPT_RXORIGDSTADDR) {
        be16 ports[2];
        int toff = skb_transport_offset(skb);
        // The first four bytes of the transport header are taken as source and destination port,
        // hence ports[1] below. The copy also works when they are outside the linear data; if they
        // cannot be read, the message is left out.
        if (skb_copy_bits(skb, toff, ports, sizeof(ports)) == 0) {
            sockaddr_in6 sin6{};
            sin6.sin6_family = AF_INET6;
            sin6.sin6_addr = ip6h->daddr;
            sin6.sin6_port = ports[1];
            sin6.sin6_scope_id = ipv6_iface_scope_id(&ip6h->daddr, opt->iif);
            put_cmsg(msg, SOL_IPV6, IPV6_ORIGDSTADDR, sizeof(sin6), &sin6);
        }
    }
    if ((want & IPV6_RXOPT_RECVFRAGSIZE) && opt->frag_max_size) {
        int val = opt->frag_max_size;
        put_cmsg(msg, SOL_IPV6, IPV6_RECVFRAGSIZE, sizeof(val), &val);
    }
}

void ip6_datagram_recv_ctl(struct sock* sk, msghdr* msg, sk_buff* skb)
{
    ip6_datagram_recv_common_ctl(sk, msg, skb);
    ip6_datagram_recv_specific_ctl(sk, msg, skb);
}

// ---- Error queue ----

void ipv6_icmp_error(struct sock* sk, sk_buff* skb, int err, be16 port, u32 info, u8* payload)
{
    if (!ipv6_opt_test(inet6_sk_part(sk), IPV6_OPT_WANT_ERRORS))
        return;
    // The clone goes to the error queue with its own control data, while the original stays with
    // the caller.
    skb = skb_clone(skb, GFP_ATOMIC);
    if (!skb)
        return;
    // ipv6_recv_error decides by this field whether to read the packet as IPv6 or IPv4.
    skb->protocol = cpu_to_be16(ETH_P_IPV6);
    skb_errqueue_cb* serr = SKB_EXT_ERR(skb);
    const u8* icmph = skb_transport_header(skb);
    serr->ee.ext_errno = u32(err);
    serr->ee.ext_origin = SO_EE_ORIGIN_ICMP6;
    serr->ee.ext_type = icmph[0];
    serr->ee.ext_code = icmph[1];
    serr->ee.ext_pad = 0;
    serr->ee.ext_info = info;
    serr->ee.ext_data = 0;
    // The quoted header's destination: ICMPv6 header, then the header.
    serr->addr_offset = u16(icmph + 8 + offsetof(ipv6hdr, daddr) - skb_network_header(skb));
    serr->port = port;
    // Leaves only the payload as data, so that is what the reader receives; the headers before it
    // stay in the buffer for the offsets.
    if (!skb_pull(skb, unsigned(payload - skb->data))) {
        kfree_skb(skb);
        return;
    }
    // Types 1 and 3 are destination unreachable and time exceeded, the ones that can carry RFC
    // 4884 extensions. Byte 4 gives the length of the quoted packet in 8-byte units: 16 means 128
    // bytes.
    if (ipv6_opt_test(inet6_sk_part(sk), IPV6_OPT_ERRORS_RFC4884) &&
        (serr->ee.ext_type == 1 || serr->ee.ext_type == 3))
        ip_icmp_error_rfc4884(skb, &serr->ee, 8, icmph[4] * 8);
    skb_reset_transport_header(skb);
    // A refused clone still belongs to this function and has to be freed here.
    if (sock_queue_err_skb(sk, skb))
        kfree_skb(skb);
}

void ipv6_local_error(struct sock* sk, int err, flowi6* fl6, u32 info)
{
    if (!ipv6_opt_test(inet6_sk_part(sk), IPV6_OPT_WANT_ERRORS))
        return;
    sk_buff* skb = sock_local_err_skb(sizeof(ipv6hdr));
    if (!skb)
        return;
    skb->protocol = cpu_to_be16(ETH_P_IPV6);
    ipv6hdr* iph = ipv6_hdr(skb);
    memset(iph, 0, sizeof(*iph));
    // Writes version 6 with class and label zero, so the made-up header reads as IPv6.
    put_unaligned_be32(0x60000000u, iph);
    iph->daddr = fl6->daddr;
    // No packet caused this error, so the header exists to carry the destination. The offset
    // passed is 24, where ipv6_recv_error will read the address.
    sock_queue_local_err(sk, skb, err, info, u16(offsetof(ipv6hdr, daddr)), fl6->fl6_dport);
}

void ipv6_local_rxpmtu(struct sock* sk, flowi6* fl6, u32 mtu)
{
    ipv6_sock_info* np = inet6_sk_part(sk);
    if (!(READ_ONCE(np->rx_wanted) & IPV6_RXOPT_RXPMTU))
        return;
    sk_buff* skb = sock_local_err_skb(sizeof(ipv6hdr));
    if (!skb)
        return;
    ipv6hdr* iph = ipv6_hdr(skb);
    memset(iph, 0, sizeof(*iph));
    iph->daddr = fl6->daddr;
    ip6_mtuinfo info{};
    info.ip6m_addr.sin6_family = AF_INET6;
    info.ip6m_addr.sin6_addr = fl6->daddr;
    info.ip6m_addr.sin6_scope_id = u32(fl6->flowi6_oif);
    info.ip6m_mtu = mtu;
    static_assert(sizeof(ip6_mtuinfo) <= sizeof(sk_buff::cb));
    memcpy(skb->cb, &info, sizeof(info));
    // Pulls all the data, so the notice has length 0: ipv6_recv_rxpmtu then returns 0 bytes and
    // the information travels in the control message.
    skb_pull(skb, unsigned(skb_tail_pointer(skb) - skb->data));
    skb_reset_transport_header(skb);
    // The slot holds one notice, and a newer one replaces an unread one. The atomic exchange hands
    // the old buffer to exactly one side, this call or a reader, which then frees it.
    skb = xchg(&np->pending_pmtu, skb);
    kfree_skb(skb);
}

namespace {

// Whether the error names an offender address: errors of ICMP, ICMPv6 and
// local origin do, others when they carry a port.
bool ip6_datagram_support_addr(const skb_errqueue_cb* serr)
{
    return serr->ee.ext_origin == SO_EE_ORIGIN_ICMP6 || serr->ee.ext_origin == SO_EE_ORIGIN_ICMP ||
           serr->ee.ext_origin == SO_EE_ORIGIN_LOCAL || serr->port != be16(0);
}

// Whether the packet's own information goes with the error: always for
// ICMP and ICMPv6, never for local errors, else when it knows its
// incoming interface.
bool ip6_datagram_support_cmsg(sk_buff* skb, const skb_errqueue_cb* serr)
{
    if (serr->ee.ext_origin == SO_EE_ORIGIN_ICMP || serr->ee.ext_origin == SO_EE_ORIGIN_ICMP6)
        return true;
    if (serr->ee.ext_origin == SO_EE_ORIGIN_LOCAL)
        return false;
    return IP6CB(skb)->iif != 0;
}

}  // namespace

int ipv6_recv_error(struct sock* sk, msghdr* msg, int len, int* addr_len)
{
    ipv6_sock_info* np = inet6_sk_part(sk);
    int copied, err;
    // The payload is copied first; the count is kept aside and handed to sock_recv_err_finish at
    // the end.
    sk_buff* skb = sock_recv_err_copy(sk, msg, len, &copied, &err);
    if (!skb)
        return err;

    skb_errqueue_cb* serr = SKB_EXT_ERR(skb);
    auto* sin = static_cast<sockaddr_in6*>(msg->msg_name);
    if (sin && ip6_datagram_support_addr(serr)) {
        const u8* nh = skb_network_header(skb);
        memset(sin, 0, sizeof(*sin));
        sin->sin6_family = AF_INET6;
        sin->sin6_port = serr->port;
        if (is_ipv6_packet(skb)) {
            memcpy(&sin->sin6_addr, nh + serr->addr_offset, sizeof(in6_addr));
            // Steps back from the address by its 24 bytes of offset to the start of the quoted
            // header, whose first word holds the flow information.
            if (ipv6_opt_test(np, IPV6_OPT_SEND_FLOWINFO))
                sin->sin6_flowinfo =
                    ip6_flowinfo(reinterpret_cast<const ipv6hdr*>(nh + serr->addr_offset - offsetof(ipv6hdr, daddr)));
            sin->sin6_scope_id = ipv6_iface_scope_id(&sin->sin6_addr, IP6CB(skb)->iif);
        } else {
            be32 a;
            // For an IPv4 error the offset leads to a 4-byte address, copied out because it need
            // not be aligned.
            memcpy(&a, nh + serr->addr_offset, sizeof(a));
            ipv6_addr_set_v4mapped(a, &sin->sin6_addr);
        }
        *addr_len = int(sizeof(*sin));
    }

    // The layout user space receives: 16 bytes of error and 28 of address make 44, and the
    // assertion stops the build if padding or a changed type alters that.
    struct {
        sock_extended_err ee;
        sockaddr_in6 offender;
    } errhdr;
    static_assert(sizeof(errhdr) == 44);
    memcpy(&errhdr.ee, &serr->ee, sizeof(sock_extended_err));
    // Cleared in full, so when the packet's information does not go with the error the offender
    // has family 0 and no stack bytes reach the user.
    memset(&errhdr.offender, 0, sizeof(errhdr.offender));
    if (ip6_datagram_support_cmsg(skb, serr)) {
        u16 want = READ_ONCE(np->rx_wanted);
        errhdr.offender.sin6_family = AF_INET6;
        if (want)
            ip6_datagram_recv_common_ctl(sk, msg, skb);
        if (is_ipv6_packet(skb)) {
            // The offender is the node that sent the error, hence the packet's source, while
            // msg_name above received the address recorded in addr_offset.
            errhdr.offender.sin6_addr = ipv6_hdr(skb)->saddr;
            if (want)
                ip6_datagram_recv_specific_ctl(sk, msg, skb);
            errhdr.offender.sin6_scope_id = ipv6_iface_scope_id(&errhdr.offender.sin6_addr, IP6CB(skb)->iif);
        } else {
            ipv6_addr_set_v4mapped(ip_hdr(skb)->saddr, &errhdr.offender.sin6_addr);
            // IPv4 control messages the socket asked for at the IP level are added as well, which
            // matters for a dual-stack socket.
            if (READ_ONCE(inet_sk(sk)->inet_flags) & IP_CMSG_ALL)
                ip_cmsg_recv_offset(msg, sk, skb, 0, 0);
        }
    }
    return sock_recv_err_finish(msg, skb, SOL_IPV6, IPV6_RECVERR, &errhdr, sizeof(errhdr), copied);
}

int ipv6_recv_rxpmtu(struct sock* sk, msghdr* msg, int len, int* addr_len)
{
    ipv6_sock_info* np = inet6_sk_part(sk);
    // Taking the notice out empties the slot atomically, so two readers cannot get the same one;
    // the second finds null and returns -EAGAIN.
    sk_buff* skb = xchg(&np->pending_pmtu, static_cast<sk_buff*>(nullptr));
    if (!skb)
        return -EAGAIN;
    int copied = int(skb->len);
    if (copied > len) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    int err = skb_copy_datagram_msg(skb, 0, msg, copied);
    if (err) {
        // The notice has already left the slot, so after a failed copy it is freed and not put
        // back.
        kfree_skb(skb);
        return err;
    }
    sock_recv_err_timestamps(msg, sk, skb);
    ip6_mtuinfo info;
    // Copied out of the control block, where ipv6_local_rxpmtu stored it, while the buffer is
    // still held.
    memcpy(&info, skb->cb, sizeof(info));
    auto* sin = static_cast<sockaddr_in6*>(msg->msg_name);
    if (sin) {
        memset(sin, 0, sizeof(*sin));
        sin->sin6_family = AF_INET6;
        sin->sin6_addr = info.ip6m_addr.sin6_addr;
        sin->sin6_scope_id = info.ip6m_addr.sin6_scope_id;
        *addr_len = int(sizeof(*sin));
    }
    put_cmsg(msg, SOL_IPV6, IPV6_PATHMTU, sizeof(info), &info);
    consume_skb(skb);
    return copied;
}

// ---- /proc ----

void __ip6_dgram_sock_seq_show(seq_file* seq, struct sock* sp, u16 srcp, u16 destp, int rqueue, int bucket)
{
    // Each address as its four words in network order, read as stored.
    u32 src[4];
    u32 dest[4];
    // No byte order conversion takes place, so on a little-endian machine the last word of the
    // loopback address prints as 01000000.
    memcpy(src, sp->sk_v6_rcv_saddr, 16);
    memcpy(dest, sp->sk_v6_daddr, 16);
    // The constant zeros fill columns that have no value for a datagram socket, so the line keeps
    // its full set of columns.
    seq_printf(seq,
               "%5d: %08X%08X%08X%08X:%04X %08X%08X%08X%08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK "
               "%u\n",
               bucket, src[0], src[1], src[2], src[3], unsigned(srcp), dest[0], dest[1], dest[2], dest[3],
               unsigned(destp), unsigned(sp->sk_state), unsigned(sk_wmem_alloc_get(sp)), unsigned(rqueue), 0u, 0ul,
               0u, from_kuid_munged(seq->file->f_cred->user_ns, sock_i_uid(sp)), 0, sock_i_ino(sp),
               int(refcount_read(&sp->sk_refcnt)), static_cast<void*>(sp), unsigned(atomic_read(&sp->sk_drops)));
}

// ---- The steps of a send ----

int ip6_send_flowlabel(struct sock* sk, be32 label, ip6_send_hold* hold)
{
    // The label found is kept in hold for the rest of the send. An unknown label is an error only
    // while the namespace has exclusive labels; otherwise it is sent as given.
    hold->flowlabel = fl6_sock_lookup(sk, label);
    if (!hold->flowlabel && static_key_enabled(&ipv6_flowlabel_exclusive) &&
        READ_ONCE(sock_net(sk)->ipv6.has_exclusive_labels))
        return -EINVAL;
    return 0;
}

be32 ip6_send_name_flowinfo(const ipv6_sock_info* np, const sockaddr_in6* sin6)
{
    if (!ipv6_opt_test(np, IPV6_OPT_SEND_FLOWINFO))
        return be32{};
    return cpu_to_be32(be32_to_cpu(sin6->sin6_flowinfo) & IPV6_FLOWINFO_MASK);
}

int ip6_send_name_flowlabel(struct sock* sk, const sockaddr_in6* sin6, flowi6* fl6, ip6_send_hold* hold)
{
    fl6->flowlabel = ip6_send_name_flowinfo(inet6_sk_part(sk), sin6);
    // Only the label bits call for a lookup; a traffic class alone passes through.
    if (be32_to_cpu(fl6->flowlabel) & IPV6_FLOWLABEL_MASK)
        return ip6_send_flowlabel(sk, fl6->flowlabel, hold);
    return 0;
}

int ip6_send_hold_label(struct sock* sk, const flowi6* fl6, ip6_send_hold* hold)
{
    // Skipped when the destination address already brought a label into hold, so that reference is
    // not overwritten and lost.
    if ((be32_to_cpu(fl6->flowlabel) & IPV6_FLOWLABEL_MASK) && !hold->flowlabel)
        return ip6_send_flowlabel(sk, fl6->flowlabel, hold);
    return 0;
}

int ip6_send_ctl(struct sock* sk, msghdr* msg, flowi6* fl6, ipv6_send_cookie* ipc6, ipv6_txoptions* space,
                 ip6_send_hold* hold, ipv6_txoptions** optp)
{
    // The options are built in the caller's space, so nothing is allocated and they last only as
    // long as that space.
    ipv6_txoptions* opt = space;
    memset(opt, 0, sizeof(*opt));
    opt->tot_len = sizeof(*opt);
    ipc6->opt = opt;
    int err = ip6_datagram_send_ctl(sock_net(sk), sk, msg, fl6, ipc6);
    if (err < 0)
        return err;
    // Comes after the walk because a control message may have been the first to set a label.
    err = ip6_send_hold_label(sk, fl6, hold);
    if (err)
        return err;
    *optp = (opt->opt_nflen | opt->opt_flen) ? opt : nullptr;
    // When the messages brought no headers *optp is now null, which makes ip6_send_options fall
    // back to the socket's options.
    return 0;
}

ipv6_txoptions* ip6_send_options(ipv6_sock_info* np, ipv6_txoptions* opt, ipv6_txoptions* space,
                                 ip6_send_hold* hold)
{
    if (!opt) {
        opt = txopt_get(np);
        // Only options taken from the socket are noted for release; those built from control
        // messages lie in the caller's space.
        hold->opt_to_free = opt;
    }
    // The label's options are merged before the fix-up, which therefore works on the final set.
    if (hold->flowlabel)
        opt = fl6_merge_options(space, hold->flowlabel, opt);
    return ipv6_fixup_options(space, opt);
}

void ip6_send_flow_addrs(const ipv6_sock_info* np, const in6_addr* daddr, flowi6* fl6)
{
    fl6->daddr = *daddr;
    // An unspecified destination means this host: with the other 15 bytes zero, setting the last
    // to 1 gives the loopback address.
    if (ipv6_addr_any(&fl6->daddr))
        fl6->daddr.s6_addr[15] = 1;
    // A source set by a control message wins, so the socket's own fills in only when none was
    // given.
    if (ipv6_addr_any(&fl6->saddr) && !ipv6_addr_any(&np->src_addr))
        fl6->saddr = np->src_addr;
}

bool ip6_send_oif(ipv6_sock_info* np, flowi6* fl6)
{
    // Returns true only when the multicast default was consulted, so the caller can tell this from
    // an interface that was given. The destination must already be in fl6, so ip6_send_flow_addrs
    // comes first.
    if (!fl6->flowi6_oif && ipv6_addr_is_multicast(&fl6->daddr)) {
        fl6->flowi6_oif = READ_ONCE(np->mc_ifindex);
        return true;
    }
    if (!fl6->flowi6_oif)
        fl6->flowi6_oif = READ_ONCE(np->uc_ifindex);
    return false;
}

void ip6_send_hoplimit(const ipv6_sock_info* np, ipv6_send_cookie* ipc6, const flowi6* fl6, dst_entry* dst)
{
    // A value from a control message wins. Otherwise a multicast destination takes mc_hops, and a
    // unicast one takes uc_hops unless it is negative, as with -1, when the route decides.
    if (ipc6->hlimit >= 0)
        return;
    if (ipv6_addr_is_multicast(&fl6->daddr))
        ipc6->hlimit = s16(READ_ONCE(np->mc_hops));
    else if (READ_ONCE(np->uc_hops) >= 0)
        ipc6->hlimit = READ_ONCE(np->uc_hops);
    else
        ipc6->hlimit = s16(ip6_dst_hoplimit(dst));
}

void ip6_send_flowinfo(const ipv6_sock_info* np, ipv6_send_cookie* ipc6, flowi6* fl6)
{
    // Runs after the control messages, since a negative class means none of them set one. The
    // class is then joined with the label already in the flow.
    if (ipc6->tclass < 0)
        ipc6->tclass = s16(np->tx_tclass);
    fl6->flowlabel = ip6_make_flowinfo(unsigned(ipc6->tclass), fl6->flowlabel);
}

}  // namespace orvek
