// Setting the options of level SOL_IPV6: the entry the transports call,
// the dispatcher (also reached with kernel pointers), the router-alert
// chain, the replacement of sticky extension headers, IPV6_ADDRFORM, the
// source preferences and the RFC 3678 request decoders.
//
// Locking: four options are set without the socket lock, as single stores;
// every other option runs under the socket lock, and those that change
// group or anycast memberships or the socket's family under RTNL, taken
// first. The router-alert chain changes under ip6_ra_lock with bottom
// halves disabled.
#include <orvek/addrconf.h>
#include <orvek/capability.h>
#include <orvek/errno.h>
#include <orvek/errqueue.h>
#include <orvek/inet_sock.h>
#include <orvek/ipv6.h>
#include <orvek/ipv6_sock.h>
#include <orvek/l3mdev.h>
#include <orvek/mld.h>
#include <orvek/net.h>
#include <orvek/netdevice.h>
#include <orvek/netfilter.h>
#include <orvek/rtnetlink.h>
#include <orvek/seg6.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/sockopt_table.h>
#include <orvek/tcp.h>
#include <orvek/tcp6.h>
#include <orvek/transp_v6.h>
#include <orvek/udp.h>
#include <orvek/xfrm.h>

namespace orvek {

ip6_ra_chain* ip6_ra_chain_head = nullptr;
rwlock_t ip6_ra_lock;
static_key ip6_min_hopcount = {};

// ---- The router-alert chain ----

int ip6_ra_control(struct sock* sk, int sel)
{
    if (sk->sk_type != SOCK_RAW || sk->sk_num != IPPROTO_RAW)
        return -ENOPROTOOPT;
    ip6_ra_chain* new_ra = nullptr;
    if (sel >= 0) {
        new_ra = static_cast<ip6_ra_chain*>(kmalloc(sizeof(*new_ra), GFP_KERNEL));
        if (!new_ra)
            return -ENOMEM;
    }
    write_lock_bh(&ip6_ra_lock);
    ip6_ra_chain** rap = &ip6_ra_chain_head;
    for (ip6_ra_chain* ra; (ra = *rap) != nullptr; rap = &ra->next) {
        if (ra->sk != sk)
            continue;
        if (new_ra) {
            write_unlock_bh(&ip6_ra_lock);
            kfree(new_ra);
            return -EADDRINUSE;
        }
        *rap = ra->next;
        write_unlock_bh(&ip6_ra_lock);
        sock_put(sk);
        kfree(ra);
        return 0;
    }
    if (!new_ra) {
        write_unlock_bh(&ip6_ra_lock);
        return -ENOBUFS;
    }
    new_ra->sk = sk;
    new_ra->sel = sel;
    new_ra->next = nullptr;
    *rap = new_ra;
    sock_hold(sk);
    write_unlock_bh(&ip6_ra_lock);
    return 0;
}

// ---- Sticky extension headers ----

ipv6_txoptions* ipv6_update_options(struct sock* sk, ipv6_txoptions* opt)
{
    // A connection's header room and MSS follow the new options.
    if (inet_test_bit(INET_FLAGS_IS_ICSK, sk) && sk->sk_state != TCP_LISTEN && sk->sk_state != TCP_CLOSE &&
        sk->sk_daddr != cpu_to_be32(0x7f000006)) {
        inet_connection_sock* icsk = inet_csk(sk);
        icsk->ext_hdr_len = opt ? u16(opt->opt_flen + opt->opt_nflen) : 0;
        tcp_sync_mss(sk, icsk->pmtu_cookie);
    }
    opt = xchg(&inet6_sk_part(sk)->sticky_opts, opt);
    sk_dst_reset(sk);
    return opt;
}

namespace {

// Releases a set the socket no longer holds.
void ipv6_release_options(struct sock* sk, ipv6_txoptions* opt)
{
    if (opt) {
        atomic_sub(opt->tot_len, &sk->sk_omem_alloc);
        txopt_put(opt);
    }
}

// IPV6_2292PKTOPTIONS: the sticky headers parsed from control messages.
int ipv6_set_pktoptions(struct sock* sk, sockptr_t optval, unsigned int optlen)
{
    ipv6_txoptions* opt = nullptr;
    if (optlen) {
        if (optlen > 64 * 1024)
            return -EINVAL;
        int size = int(sizeof(*opt) + optlen);
        opt = static_cast<ipv6_txoptions*>(sock_kmalloc(sk, size, GFP_KERNEL));
        if (!opt)
            return -ENOBUFS;
        memset(opt, 0, sizeof(*opt));
        refcount_set(&opt->refcnt, 1);
        opt->tot_len = size;
        if (copy_from_sockptr(opt + 1, optval, optlen)) {
            ipv6_release_options(sk, opt);
            return -EFAULT;
        }
        msghdr msg{};
        msg.msg_controllen = optlen;
        msg.msg_control = opt + 1;
        flowi6 fl6{};
        fl6.flowi6_oif = sk->sk_bound_dev_if;
        fl6.flowi6_mark = sk->sk_mark;
        ipv6_send_cookie ipc6;
        ipv6_send_cookie_init(&ipc6);
        ipc6.opt = opt;
        int err = ip6_datagram_send_ctl(sock_net(sk), sk, &msg, &fl6, &ipc6);
        if (err) {
            ipv6_release_options(sk, opt);
            return err;
        }
    }
    ipv6_release_options(sk, ipv6_update_options(sk, opt));
    return 0;
}

// IPV6_HOPOPTS, IPV6_RTHDRDSTOPTS, IPV6_RTHDR, IPV6_DSTOPTS: one sticky
// header replaced, the other three kept.
int ipv6_set_opt_hdr(struct sock* sk, int optname, sockptr_t optval, unsigned int optlen)
{
    if (optname != IPV6_RTHDR && !sockopt_ns_capable(sock_net(sk)->user_ns, CAP_NET_RAW))
        return -EPERM;
    ipv6_opt_hdr* new_hdr = nullptr;
    if (optlen > 0) {
        if (sockptr_is_null(optval) || optlen == 1 || optlen % 8 || optlen > 8 * 255)
            return -EINVAL;
        new_hdr = static_cast<ipv6_opt_hdr*>(kmalloc(optlen, GFP_KERNEL));
        if (!new_hdr)
            return -ENOMEM;
        if (copy_from_sockptr(new_hdr, optval, optlen)) {
            kfree(new_hdr);
            return -EFAULT;
        }
        if (ipv6_optlen(new_hdr) > optlen) {
            kfree(new_hdr);
            return -EINVAL;
        }
    }
    ipv6_txoptions* opt;
    {
        rcu_read_guard guard;
        opt = ipv6_renew_options(sk, rcu_dereference(inet6_sk_part(sk)->sticky_opts), optname, new_hdr);
    }
    kfree(new_hdr);
    if (IS_ERR(opt))
        return int(PTR_ERR(opt));
    // A routing header must be a segment routing header that is exactly
    // the bytes given.
    if (optname == IPV6_RTHDR && opt && opt->srcrt) {
        auto* rthdr = reinterpret_cast<ipv6_sr_hdr*>(opt->srcrt);
        if (opt->srcrt->type != IPV6_SRCRT_TYPE_4 || !seg6_validate_srh(rthdr, int(optlen), false)) {
            ipv6_release_options(sk, opt);
            return -EINVAL;
        }
    }
    ipv6_release_options(sk, ipv6_update_options(sk, opt));
    return 0;
}

// ---- Source preferences ----

int ipv6_set_src_prefs(ipv6_sock_info* np, int val)
{
    unsigned int prefs = ipv6_src_prefs(np);
    unsigned int cleared = 0, set = 0;
    switch (val & (IPV6_PREFER_SRC_TMP | IPV6_PREFER_SRC_PUBLIC | IPV6_PREFER_SRC_PUBTMP_DEFAULT)) {
    case IPV6_PREFER_SRC_PUBLIC:
        set |= IPV6_SRC_PREF_PUBLIC;
        cleared |= IPV6_SRC_PREF_TMP;
        break;
    case IPV6_PREFER_SRC_TMP:
        set |= IPV6_SRC_PREF_TMP;
        cleared |= IPV6_SRC_PREF_PUBLIC;
        break;
    case IPV6_PREFER_SRC_PUBTMP_DEFAULT:
        cleared |= IPV6_SRC_PREF_PUBLIC | IPV6_SRC_PREF_TMP;
        break;
    case 0:
        break;
    default:
        return -EINVAL;
    }
    switch (val & (IPV6_PREFER_SRC_HOME | IPV6_PREFER_SRC_COA)) {
    case IPV6_PREFER_SRC_HOME:
        cleared |= IPV6_SRC_PREF_COA;
        break;
    case IPV6_PREFER_SRC_COA:
        set |= IPV6_SRC_PREF_COA;
        break;
    case 0:
        break;
    default:
        return -EINVAL;
    }
    // Cryptographically generated addresses are not told apart here; only
    // a request for both kinds at once is refused.
    if ((val & (IPV6_PREFER_SRC_CGA | IPV6_PREFER_SRC_NONCGA)) == (IPV6_PREFER_SRC_CGA | IPV6_PREFER_SRC_NONCGA))
        return -EINVAL;
    prefs = (prefs & ~cleared) | set;
    WRITE_ONCE(np->opt_flags, u16((np->opt_flags & ~IPV6_OPT_SRC_PREFS_MASK) |
                                  ((prefs << IPV6_OPT_SRC_PREFS_SHIFT) & IPV6_OPT_SRC_PREFS_MASK)));
    return 0;
}

}  // namespace

// ---- IPV6_ADDRFORM ----

namespace {

// Turns a connected dual-stack socket whose peer is an IPv4 host into an
// IPv4 socket, for good.
int ipv6_set_addrform(struct sock* sk, int val, unsigned int optlen)
{
    if (optlen < sizeof(int))
        return -EINVAL;
    if (val != AF_INET)
        return -EINVAL;
    if (sk->sk_type == SOCK_RAW)
        return -ENOPROTOOPT;
    if (sk->sk_protocol == IPPROTO_UDP || sk->sk_protocol == IPPROTO_UDPLITE) {
        if (udp_sk(sk)->pending_family == AF_INET6)
            return -EBUSY;
    } else if (sk->sk_protocol == IPPROTO_TCP) {
        if (sk->sk_prot != &tcpv6_prot)
            return -EBUSY;
    } else {
        return -ENOPROTOOPT;
    }
    if (sk->sk_state != TCP_ESTABLISHED)
        return -ENOTCONN;
    in6_addr daddr;
    memcpy(&daddr, sk->sk_v6_daddr, 16);
    if (ipv6_only_sock(sk) || !ipv6_addr_v4mapped(&daddr))
        return -EADDRNOTAVAIL;

    __ipv6_sock_mc_close(sk);
    __ipv6_sock_ac_close(sk);
    struct net* net = sock_net(sk);
    if (sk->sk_protocol == IPPROTO_TCP) {
        sock_prot_inuse_add(net, sk->sk_prot, -1);
        sock_prot_inuse_add(net, &tcp_prot, 1);
        // The readers of these fields take them once.
        WRITE_ONCE(sk->sk_prot, &tcp_prot);
        WRITE_ONCE(inet_csk(sk)->af_ops, &ipv4_specific);
        WRITE_ONCE(sk->sk_socket->ops, &inet_stream_ops);
        WRITE_ONCE(sk->sk_family, AF_INET);
        tcp_sync_mss(sk, inet_csk(sk)->pmtu_cookie);
    } else {
        proto* prot = sk->sk_protocol == IPPROTO_UDPLITE ? &udplite_prot : &udp_prot;
        sock_prot_inuse_add(net, sk->sk_prot, -1);
        sock_prot_inuse_add(net, prot, 1);
        WRITE_ONCE(sk->sk_prot, prot);
        WRITE_ONCE(sk->sk_socket->ops, &inet_dgram_ops);
        WRITE_ONCE(sk->sk_family, AF_INET);
    }
    WRITE_ONCE(inet6_sk_part(sk)->rx_wanted, u16(0));
    inet6_cleanup_sock(sk);
    return 0;
}

// IPV6_ADD_MEMBERSHIP, IPV6_DROP_MEMBERSHIP, IPV6_JOIN_ANYCAST,
// IPV6_LEAVE_ANYCAST.
int ipv6_set_membership(struct sock* sk, int optname, sockptr_t optval, unsigned int optlen)
{
    if (optlen < sizeof(ipv6_mreq))
        return -EINVAL;
    if ((optname == IPV6_ADD_MEMBERSHIP || optname == IPV6_DROP_MEMBERSHIP) && inet_test_bit(INET_FLAGS_IS_ICSK, sk))
        return -EPROTO;
    ipv6_mreq mreq;
    if (copy_from_sockptr(&mreq, optval, sizeof(mreq)))
        return -EFAULT;
    switch (optname) {
    case IPV6_ADD_MEMBERSHIP:
        return ipv6_sock_mc_join(sk, mreq.ipv6mr_ifindex, &mreq.ipv6mr_multiaddr);
    case IPV6_DROP_MEMBERSHIP:
        return ipv6_sock_mc_drop(sk, mreq.ipv6mr_ifindex, &mreq.ipv6mr_multiaddr);
    case IPV6_JOIN_ANYCAST:
        return ipv6_sock_ac_join(sk, mreq.ipv6mr_ifindex, &mreq.ipv6mr_multiaddr);
    default:
        return ipv6_sock_ac_drop(sk, mreq.ipv6mr_ifindex, &mreq.ipv6mr_multiaddr);
    }
}

}  // namespace

// ---- The RFC 3678 decoders ----

int ipv6_mcast_join_leave(struct sock* sk, int optname, sockptr_t optval, unsigned int optlen)
{
    group_req greq;
    if (optlen < sizeof(greq))
        return -EINVAL;
    if (copy_from_sockptr(&greq, optval, sizeof(greq)))
        return -EFAULT;
    if (greq.gr_group.ss_family != AF_INET6)
        return -EADDRNOTAVAIL;
    sockaddr_in6 group;
    memcpy(&group, &greq.gr_group, sizeof(group));
    if (optname == MCAST_JOIN_GROUP)
        return ipv6_sock_mc_join(sk, int(greq.gr_interface), &group.sin6_addr);
    return ipv6_sock_mc_drop(sk, int(greq.gr_interface), &group.sin6_addr);
}

int do_ipv6_mcast_group_source(struct sock* sk, int optname, sockptr_t optval, unsigned int optlen)
{
    group_source_req greqs;
    if (optlen < sizeof(greqs))
        return -EINVAL;
    if (copy_from_sockptr(&greqs, optval, sizeof(greqs)))
        return -EFAULT;
    if (greqs.gsr_group.ss_family != AF_INET6 || greqs.gsr_source.ss_family != AF_INET6)
        return -EADDRNOTAVAIL;
    int omode, add;
    switch (optname) {
    case MCAST_BLOCK_SOURCE:
        omode = MCAST_EXCLUDE;
        add = 1;
        break;
    case MCAST_UNBLOCK_SOURCE:
        omode = MCAST_EXCLUDE;
        add = 0;
        break;
    case MCAST_JOIN_SOURCE_GROUP: {
        sockaddr_in6 group;
        memcpy(&group, &greqs.gsr_group, sizeof(group));
        int err = ipv6_sock_mc_join_ssm(sk, int(greqs.gsr_interface), &group.sin6_addr, MCAST_INCLUDE);
        // A group already joined takes the new source as well.
        if (err && err != -EADDRINUSE)
            return err;
        omode = MCAST_INCLUDE;
        add = 1;
        break;
    }
    default:  // MCAST_LEAVE_SOURCE_GROUP
        omode = MCAST_INCLUDE;
        add = 0;
        break;
    }
    return ip6_mc_source(add, omode, sk, &greqs);
}

namespace {

// MCAST_MSFILTER: the whole source filter of one group.
int ipv6_set_mcast_msfilter(struct sock* sk, sockptr_t optval, unsigned int optlen)
{
    int err;
    mc_group_filter* gsf = mc_group_filter_copy_in(optval, optlen, unsigned(READ_ONCE(sysctl_mld_max_msf)), &err);
    if (!gsf)
        return err;
    err = ip6_mc_msfilter(sk, gsf, gsf->gf_slist_flex);
    kfree(gsf);
    return err;
}

// ---- The option table ----
//
// Each option is a slot of one kind's table: a setter that runs with the
// option's first int already read (0 when the value is shorter), and the
// locks it is set under. An option of no table is unknown (-ENOPROTOOPT).

enum ipv6_opt_lock : u8 {
    IPV6_SET_LOCKLESS,  // a single store, without the socket lock
    IPV6_SET_SOCK,      // under the socket lock
    IPV6_SET_RTNL,      // under RTNL and then the socket lock
};

struct ipv6_set_args {
    struct sock* sk;
    ipv6_sock_info* np;
    int optname;
    sockptr_t optval;
    unsigned int optlen;
    int val;
    bool valbool;
};

struct ipv6_opt {
    int optname;
    int (*set)(const ipv6_set_args& a);
    ipv6_opt_lock lock;
};

// ---- What received packets report ----

// Options whose value is a boolean need a whole int.
template <u16 Bit>
int ipv6_set_rx_bit(const ipv6_set_args& a)
{
    if (a.optlen < sizeof(int))
        return -EINVAL;
    WRITE_ONCE(a.np->rx_wanted, u16(a.valbool ? (a.np->rx_wanted | Bit) : (a.np->rx_wanted & ~Bit)));
    return 0;
}

template <u16 Bit>
int ipv6_set_opt_bit(const ipv6_set_args& a)
{
    if (a.optlen < sizeof(int))
        return -EINVAL;
    ipv6_opt_assign(a.np, Bit, a.valbool);
    return 0;
}

int ipv6_set_recvfragsize(const ipv6_set_args& a)
{
    WRITE_ONCE(a.np->rx_wanted, u16(a.valbool ? (a.np->rx_wanted | IPV6_RXOPT_RECVFRAGSIZE)
                                              : (a.np->rx_wanted & ~IPV6_RXOPT_RECVFRAGSIZE)));
    return 0;
}

int ipv6_set_recverr(const ipv6_set_args& a)
{
    if (a.optlen < sizeof(int))
        return -EINVAL;
    ipv6_opt_assign(a.np, IPV6_OPT_WANT_ERRORS, a.valbool);
    if (!a.valbool)
        skb_errqueue_purge(&a.sk->sk_error_queue);
    return 0;
}

int ipv6_set_recverr_rfc4884(const ipv6_set_args& a)
{
    if (a.optlen < sizeof(int) || a.val < 0 || a.val > 1)
        return -EINVAL;
    ipv6_opt_assign(a.np, IPV6_OPT_ERRORS_RFC4884, a.valbool);
    return 0;
}

int ipv6_set_minhopcount(const ipv6_set_args& a)
{
    if (a.optlen < sizeof(int) || a.val < 0 || a.val > 255)
        return -EINVAL;
    if (a.val)
        static_key_enable(&ip6_min_hopcount);
    WRITE_ONCE(a.np->min_hops, u8(a.val));
    return 0;
}

constinit const ipv6_opt ipv6_rx_opts[] = {
    {IPV6_RECVPKTINFO, ipv6_set_rx_bit<IPV6_RXOPT_RXINFO>, IPV6_SET_SOCK},
    {IPV6_2292PKTINFO, ipv6_set_rx_bit<IPV6_RXOPT_RXOINFO>, IPV6_SET_SOCK},
    {IPV6_RECVHOPLIMIT, ipv6_set_rx_bit<IPV6_RXOPT_RXHLIM>, IPV6_SET_SOCK},
    {IPV6_2292HOPLIMIT, ipv6_set_rx_bit<IPV6_RXOPT_RXOHLIM>, IPV6_SET_SOCK},
    {IPV6_RECVRTHDR, ipv6_set_rx_bit<IPV6_RXOPT_RXRTHDR>, IPV6_SET_SOCK},
    {IPV6_2292RTHDR, ipv6_set_rx_bit<IPV6_RXOPT_OSRCRT>, IPV6_SET_SOCK},
    {IPV6_RECVHOPOPTS, ipv6_set_rx_bit<IPV6_RXOPT_HOPOPTS>, IPV6_SET_SOCK},
    {IPV6_2292HOPOPTS, ipv6_set_rx_bit<IPV6_RXOPT_OHOPOPTS>, IPV6_SET_SOCK},
    {IPV6_RECVDSTOPTS, ipv6_set_rx_bit<IPV6_RXOPT_DSTOPTS>, IPV6_SET_SOCK},
    {IPV6_2292DSTOPTS, ipv6_set_rx_bit<IPV6_RXOPT_ODSTOPTS>, IPV6_SET_SOCK},
    {IPV6_RECVTCLASS, ipv6_set_rx_bit<IPV6_RXOPT_RXTCLASS>, IPV6_SET_SOCK},
    {IPV6_FLOWINFO, ipv6_set_rx_bit<IPV6_RXOPT_RXFLOW>, IPV6_SET_SOCK},
    {IPV6_RECVPATHMTU, ipv6_set_rx_bit<IPV6_RXOPT_RXPMTU>, IPV6_SET_SOCK},
    {IPV6_RECVORIGDSTADDR, ipv6_set_rx_bit<IPV6_RXOPT_RXORIGDSTADDR>, IPV6_SET_SOCK},
    {IPV6_RECVFRAGSIZE, ipv6_set_recvfragsize, IPV6_SET_SOCK},
    {IPV6_RECVERR, ipv6_set_recverr, IPV6_SET_SOCK},
    {IPV6_RECVERR_RFC4884, ipv6_set_recverr_rfc4884, IPV6_SET_SOCK},
    {IPV6_MINHOPCOUNT, ipv6_set_minhopcount, IPV6_SET_SOCK},
};

// ---- What sent packets carry ----

int ipv6_set_unicast_hops(const ipv6_set_args& a)
{
    if (a.optlen < sizeof(int) || a.val > 255 || a.val < -1)
        return -EINVAL;
    WRITE_ONCE(a.np->uc_hops, s16(a.val));
    return 0;
}

int ipv6_set_multicast_hops(const ipv6_set_args& a)
{
    if (a.sk->sk_type == SOCK_STREAM)
        return -ENOPROTOOPT;
    if (a.optlen < sizeof(int) || a.val > 255 || a.val < -1)
        return -EINVAL;
    WRITE_ONCE(a.np->mc_hops, u8(a.val == -1 ? 1 : a.val));
    return 0;
}

int ipv6_set_mtu(const ipv6_set_args& a)
{
    if (a.optlen < sizeof(int) || (a.val && a.val < int(IPV6_MIN_MTU)))
        return -EINVAL;
    WRITE_ONCE(a.np->frag_limit, u32(a.val));
    return 0;
}

int ipv6_set_tclass(const ipv6_set_args& a)
{
    int val = a.val;
    if (a.optlen < sizeof(int) || val < -1 || val > 0xff)
        return -EINVAL;
    // -1: the default traffic class, 0.
    if (val == -1)
        val = 0;
    if (a.sk->sk_type == SOCK_STREAM)
        val = (val & ~0x3) | (a.np->tx_tclass & 0x3);  // the ECN bits stay TCP's
    if (a.np->tx_tclass != val) {
        a.np->tx_tclass = u8(val);
        sk_dst_reset(a.sk);
    }
    return 0;
}

int ipv6_set_ext_hdr(const ipv6_set_args& a) { return ipv6_set_opt_hdr(a.sk, a.optname, a.optval, a.optlen); }

int ipv6_set_pktinfo(const ipv6_set_args& a)
{
    struct sock* sk = a.sk;
    if (a.optlen == 0 || a.optlen < sizeof(in6_pktinfo) || sockptr_is_null(a.optval))
        return -EINVAL;
    in6_pktinfo pkt;
    if (copy_from_sockptr(&pkt, a.optval, sizeof(pkt)))
        return -EFAULT;
    if (sk->sk_bound_dev_if && pkt.ipi6_ifindex != sk->sk_bound_dev_if) {
        if (!pkt.ipi6_ifindex)
            return -EINVAL;
        // Another interface is allowed only as a slave of the bound
        // layer-3 master.
        rcu_read_guard guard;
        net_device* dev = dev_get_by_index_rcu(sock_net(sk), pkt.ipi6_ifindex);
        int master = dev ? l3mdev_master_ifindex_rcu(dev) : 0;
        if (!master || master != sk->sk_bound_dev_if)
            return -EINVAL;
    }
    a.np->sticky_info.ifindex = pkt.ipi6_ifindex;
    a.np->sticky_info.addr = pkt.ipi6_addr;
    return 0;
}

int ipv6_set_2292pktoptions(const ipv6_set_args& a) { return ipv6_set_pktoptions(a.sk, a.optval, a.optlen); }

int ipv6_set_mtu_discover(const ipv6_set_args& a)
{
    if (a.optlen < sizeof(int) || a.val < IPV6_PMTUDISC_DONT || a.val > IPV6_PMTUDISC_OMIT)
        return -EINVAL;
    WRITE_ONCE(a.np->opt_flags, u16((a.np->opt_flags & ~IPV6_OPT_PMTU_MODE_MASK) |
                                    (unsigned(a.val) << IPV6_OPT_PMTU_MODE_SHIFT)));
    return 0;
}

int ipv6_set_flowlabel_mgr(const ipv6_set_args& a) { return ipv6_flowlabel_opt(a.sk, a.optval, int(a.optlen)); }

int ipv6_set_addr_preferences(const ipv6_set_args& a)
{
    if (a.optlen < sizeof(int))
        return -EINVAL;
    return ipv6_set_src_prefs(a.np, a.val);
}

int ipv6_set_dontfrag(const ipv6_set_args& a)
{
    ipv6_opt_assign(a.np, IPV6_OPT_NO_FRAG, a.valbool);
    return 0;
}

int ipv6_set_autoflowlabel(const ipv6_set_args& a)
{
    ipv6_opt_assign(a.np, IPV6_OPT_AUTO_LABEL, a.valbool);
    ipv6_opt_assign(a.np, IPV6_OPT_AUTO_LABEL_CHOSEN, true);
    return 0;
}

constinit const ipv6_opt ipv6_tx_opts[] = {
    {IPV6_UNICAST_HOPS, ipv6_set_unicast_hops, IPV6_SET_LOCKLESS},
    {IPV6_MULTICAST_HOPS, ipv6_set_multicast_hops, IPV6_SET_LOCKLESS},
    {IPV6_MTU, ipv6_set_mtu, IPV6_SET_LOCKLESS},
    {IPV6_TCLASS, ipv6_set_tclass, IPV6_SET_SOCK},
    {IPV6_HOPOPTS, ipv6_set_ext_hdr, IPV6_SET_SOCK},
    {IPV6_RTHDRDSTOPTS, ipv6_set_ext_hdr, IPV6_SET_SOCK},
    {IPV6_RTHDR, ipv6_set_ext_hdr, IPV6_SET_SOCK},
    {IPV6_DSTOPTS, ipv6_set_ext_hdr, IPV6_SET_SOCK},
    {IPV6_PKTINFO, ipv6_set_pktinfo, IPV6_SET_SOCK},
    {IPV6_2292PKTOPTIONS, ipv6_set_2292pktoptions, IPV6_SET_SOCK},
    {IPV6_MTU_DISCOVER, ipv6_set_mtu_discover, IPV6_SET_SOCK},
    {IPV6_FLOWINFO_SEND, ipv6_set_opt_bit<IPV6_OPT_SEND_FLOWINFO>, IPV6_SET_SOCK},
    {IPV6_FLOWLABEL_MGR, ipv6_set_flowlabel_mgr, IPV6_SET_SOCK},
    {IPV6_ADDR_PREFERENCES, ipv6_set_addr_preferences, IPV6_SET_SOCK},
    {IPV6_DONTFRAG, ipv6_set_dontfrag, IPV6_SET_SOCK},
    {IPV6_AUTOFLOWLABEL, ipv6_set_autoflowlabel, IPV6_SET_SOCK},
};

// ---- The socket's family, binding and interfaces ----

int ipv6_set_addrform_opt(const ipv6_set_args& a) { return ipv6_set_addrform(a.sk, a.val, a.optlen); }

int ipv6_set_v6only(const ipv6_set_args& a)
{
    if (a.optlen < sizeof(int) || a.sk->sk_num)
        return -EINVAL;
    a.sk->sk_ipv6only = a.valbool;
    return 0;
}

int ipv6_set_transparent(const ipv6_set_args& a)
{
    struct net* net = sock_net(a.sk);
    if (a.valbool && !sockopt_ns_capable(net->user_ns, CAP_NET_RAW) &&
        !sockopt_ns_capable(net->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    if (a.optlen < sizeof(int))
        return -EINVAL;
    inet_assign_bit(INET_FLAGS_TRANSPARENT, a.sk, a.valbool);
    return 0;
}

int ipv6_set_freebind(const ipv6_set_args& a)
{
    if (a.optlen < sizeof(int))
        return -EINVAL;
    inet_assign_bit(INET_FLAGS_FREEBIND, a.sk, a.valbool);
    return 0;
}

int ipv6_set_unicast_if(const ipv6_set_args& a)
{
    if (a.optlen != sizeof(int))
        return -EINVAL;
    int ifindex = int(be32_to_cpu(be32(u32(a.val))));
    if (ifindex == 0) {
        WRITE_ONCE(a.np->uc_ifindex, 0);
        return 0;
    }
    net_device* dev = dev_get_by_index(sock_net(a.sk), ifindex);
    if (!dev)
        return -EADDRNOTAVAIL;
    dev_put(dev);
    if (a.sk->sk_bound_dev_if)
        return -EINVAL;
    WRITE_ONCE(a.np->uc_ifindex, ifindex);
    return 0;
}

int ipv6_set_multicast_if(const ipv6_set_args& a)
{
    struct sock* sk = a.sk;
    if (sk->sk_type == SOCK_STREAM)
        return -ENOPROTOOPT;
    if (a.optlen < sizeof(int))
        return -EINVAL;
    if (a.val) {
        rcu_read_guard guard;
        net_device* dev = dev_get_by_index_rcu(sock_net(sk), a.val);
        if (!dev)
            return -ENODEV;
        int master = l3mdev_master_ifindex_rcu(dev);
        if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != a.val && (!master || master != sk->sk_bound_dev_if))
            return -EINVAL;
    }
    WRITE_ONCE(a.np->mc_ifindex, a.val);
    return 0;
}

int ipv6_set_multicast_loop(const ipv6_set_args& a)
{
    if (a.optlen < sizeof(int) || a.val != int(a.valbool))
        return -EINVAL;
    inet_assign_bit(INET_FLAGS_MC6_LOOP, a.sk, a.valbool);
    return 0;
}

int ipv6_set_router_alert(const ipv6_set_args& a)
{
    if (a.optlen < sizeof(int))
        return -EINVAL;
    return ip6_ra_control(a.sk, a.val);
}

constinit const ipv6_opt ipv6_sock_opts[] = {
    {IPV6_ADDRFORM, ipv6_set_addrform_opt, IPV6_SET_RTNL},
    {IPV6_V6ONLY, ipv6_set_v6only, IPV6_SET_SOCK},
    {IPV6_TRANSPARENT, ipv6_set_transparent, IPV6_SET_SOCK},
    {IPV6_FREEBIND, ipv6_set_freebind, IPV6_SET_SOCK},
    {IPV6_UNICAST_IF, ipv6_set_unicast_if, IPV6_SET_SOCK},
    {IPV6_MULTICAST_IF, ipv6_set_multicast_if, IPV6_SET_SOCK},
    {IPV6_MULTICAST_LOOP, ipv6_set_multicast_loop, IPV6_SET_LOCKLESS},
    {IPV6_MULTICAST_ALL, ipv6_set_opt_bit<IPV6_OPT_ALL_MC>, IPV6_SET_SOCK},
    {IPV6_ROUTER_ALERT, ipv6_set_router_alert, IPV6_SET_SOCK},
    {IPV6_ROUTER_ALERT_ISOLATE, ipv6_set_opt_bit<IPV6_OPT_RA_ISOLATE>, IPV6_SET_SOCK},
    {IPV6_IPSEC_POLICY, xfrm_sockopt_set_policy<ipv6_set_args>, IPV6_SET_SOCK},
    {IPV6_XFRM_POLICY, xfrm_sockopt_set_policy<ipv6_set_args>, IPV6_SET_SOCK},
};

// ---- Group and anycast memberships ----

int ipv6_set_membership_opt(const ipv6_set_args& a)
{
    return ipv6_set_membership(a.sk, a.optname, a.optval, a.optlen);
}

int ipv6_set_join_leave(const ipv6_set_args& a) { return ipv6_mcast_join_leave(a.sk, a.optname, a.optval, a.optlen); }

int ipv6_set_group_source(const ipv6_set_args& a)
{
    return do_ipv6_mcast_group_source(a.sk, a.optname, a.optval, a.optlen);
}

int ipv6_set_msfilter(const ipv6_set_args& a) { return ipv6_set_mcast_msfilter(a.sk, a.optval, a.optlen); }

constinit const ipv6_opt ipv6_group_opts[] = {
    {IPV6_ADD_MEMBERSHIP, ipv6_set_membership_opt, IPV6_SET_RTNL},
    {IPV6_DROP_MEMBERSHIP, ipv6_set_membership_opt, IPV6_SET_RTNL},
    {IPV6_JOIN_ANYCAST, ipv6_set_membership_opt, IPV6_SET_RTNL},
    {IPV6_LEAVE_ANYCAST, ipv6_set_membership_opt, IPV6_SET_RTNL},
    {MCAST_JOIN_GROUP, ipv6_set_join_leave, IPV6_SET_RTNL},
    {MCAST_LEAVE_GROUP, ipv6_set_join_leave, IPV6_SET_RTNL},
    {MCAST_JOIN_SOURCE_GROUP, ipv6_set_group_source, IPV6_SET_RTNL},
    {MCAST_LEAVE_SOURCE_GROUP, ipv6_set_group_source, IPV6_SET_RTNL},
    {MCAST_BLOCK_SOURCE, ipv6_set_group_source, IPV6_SET_RTNL},
    {MCAST_UNBLOCK_SOURCE, ipv6_set_group_source, IPV6_SET_RTNL},
    {MCAST_MSFILTER, ipv6_set_msfilter, IPV6_SET_RTNL},
};

constinit const sockopt_kind<ipv6_opt> ipv6_opt_kinds[] = {
    sockopt_kind_of(ipv6_rx_opts),
    sockopt_kind_of(ipv6_tx_opts),
    sockopt_kind_of(ipv6_sock_opts),
    sockopt_kind_of(ipv6_group_opts),
};

}  // namespace

int do_ipv6_setsockopt(struct sock* sk, int level, int optname, sockptr_t optval, unsigned int optlen)
{
    int val = 0;
    if (!sockptr_is_null(optval) && optlen >= sizeof(int) && copy_from_sockptr(&val, optval, sizeof(val)))
        return -EFAULT;
    ipv6_set_args a = {.sk = sk,
                       .np = nullptr,
                       .optname = optname,
                       .optval = optval,
                       .optlen = optlen,
                       .val = val,
                       .valbool = val != 0};
    const ipv6_opt* opt = sockopt_find(ipv6_opt_kinds, optname);
    if (opt && opt->lock == IPV6_SET_LOCKLESS) {
        a.np = inet6_sk_part(sk);
        return opt->set(a);
    }

    bool needs_rtnl = opt && opt->lock == IPV6_SET_RTNL;
    if (needs_rtnl)
        rtnl_lock();
    sockopt_lock_sock(sk);
    int err;
    // Another thread's IPV6_ADDRFORM may have made it an IPv4 socket.
    if (sk->sk_family != AF_INET6 || optname > IPV6_FREEBIND || !opt)
        err = -ENOPROTOOPT;
    else {
        a.np = inet6_sk_part(sk);
        err = opt->set(a);
    }
    sockopt_release_sock(sk);
    if (needs_rtnl)
        rtnl_unlock();
    return err;
}

int ipv6_setsockopt(struct sock* sk, int level, int optname, sockptr_t optval, unsigned int optlen)
{
    if (level == SOL_IP && sk->sk_type != SOCK_RAW)
        return udp_prot.setsockopt(sk, level, optname, optval, optlen);
    if (level != SOL_IPV6)
        return -ENOPROTOOPT;
    int err = do_ipv6_setsockopt(sk, level, optname, optval, optlen);
    // Option numbers nobody here knows may be netfilter's, but not the two
    // IPsec policy options.
    if (err == -ENOPROTOOPT && optname != IPV6_IPSEC_POLICY && optname != IPV6_XFRM_POLICY)
        err = nf_setsockopt(sk, AF_INET6, optname, optval, optlen);
    return err;
}

}  // namespace orvek
