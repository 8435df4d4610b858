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
    if (optname == IPV6_RTHDR && opt && opt->srcrt) {
        auto* rthdr = reinterpret_cast<ipv6_sr_hdr*>(opt->srcrt);
        if (opt->srcrt->type != IPV6_SRCRT_TYPE_4 ||
            !seg6_validate_srh(rthdr, int(ipv6_optlen(reinterpret_cast<ipv6_opt_hdr*>(opt->srcrt))), false)) {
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

bool ipv6_set_opt_needs_rtnl(int optname)
{
    switch (optname) {
    case IPV6_ADDRFORM:
    case IPV6_ADD_MEMBERSHIP:
    case IPV6_DROP_MEMBERSHIP:
    case IPV6_JOIN_ANYCAST:
    case IPV6_LEAVE_ANYCAST:
    case MCAST_JOIN_GROUP:
    case MCAST_LEAVE_GROUP:
    case MCAST_JOIN_SOURCE_GROUP:
    case MCAST_LEAVE_SOURCE_GROUP:
    case MCAST_BLOCK_SOURCE:
    case MCAST_UNBLOCK_SOURCE:
    case MCAST_MSFILTER:
        return true;
    default:
        return false;
    }
}

// The four options set without the socket lock; 1 when optname is none
// of them.
int ipv6_set_lockless(struct sock* sk, int optname, int val, bool valbool, unsigned int optlen)
{
    ipv6_sock_info* np = inet6_sk_part(sk);
    switch (optname) {
    case IPV6_UNICAST_HOPS:
        if (optlen < sizeof(int) || val > 255 || val < -1)
            return -EINVAL;
        WRITE_ONCE(np->uc_hops, s16(val));
        return 0;
    case IPV6_MULTICAST_LOOP:
        if (optlen < sizeof(int) || val != int(valbool))
            return -EINVAL;
        inet_assign_bit(INET_FLAGS_MC6_LOOP, sk, valbool);
        return 0;
    case IPV6_MULTICAST_HOPS:
        if (sk->sk_type == SOCK_STREAM)
            return -ENOPROTOOPT;
        if (optlen < sizeof(int) || val > 255 || val < -1)
            return -EINVAL;
        WRITE_ONCE(np->mc_hops, u8(val == -1 ? 1 : val));
        return 0;
    case IPV6_MTU:
        if (optlen < sizeof(int) || (val && val < int(IPV6_MIN_MTU)))
            return -EINVAL;
        WRITE_ONCE(np->frag_limit, u32(val));
        return 0;
    default:
        return 1;
    }
}

}  // namespace

namespace {

// The options set under the socket lock.
int ipv6_set_locked(struct sock* sk, int optname, sockptr_t optval, unsigned int optlen, int val, bool valbool)
{
    ipv6_sock_info* np = inet6_sk_part(sk);
    struct net* net = sock_net(sk);
    // Options whose value is a boolean need a whole int.
    auto rx_bit = [&](u16 bit) {
        if (optlen < sizeof(int))
            return -EINVAL;
        WRITE_ONCE(np->rx_wanted, u16(valbool ? (np->rx_wanted | bit) : (np->rx_wanted & ~bit)));
        return 0;
    };
    auto opt_bit = [&](u16 bit) {
        if (optlen < sizeof(int))
            return -EINVAL;
        ipv6_opt_assign(np, bit, valbool);
        return 0;
    };
    switch (optname) {
    case IPV6_ADDRFORM:
        return ipv6_set_addrform(sk, val, optlen);
    case IPV6_V6ONLY:
        if (optlen < sizeof(int) || sk->sk_num)
            return -EINVAL;
        sk->sk_ipv6only = valbool;
        return 0;
    case IPV6_RECVPKTINFO:
        return rx_bit(IPV6_RXOPT_RXINFO);
    case IPV6_2292PKTINFO:
        return rx_bit(IPV6_RXOPT_RXOINFO);
    case IPV6_RECVHOPLIMIT:
        return rx_bit(IPV6_RXOPT_RXHLIM);
    case IPV6_2292HOPLIMIT:
        return rx_bit(IPV6_RXOPT_RXOHLIM);
    case IPV6_RECVRTHDR:
        return rx_bit(IPV6_RXOPT_RXRTHDR);
    case IPV6_2292RTHDR:
        return rx_bit(IPV6_RXOPT_OSRCRT);
    case IPV6_RECVHOPOPTS:
        return rx_bit(IPV6_RXOPT_HOPOPTS);
    case IPV6_2292HOPOPTS:
        return rx_bit(IPV6_RXOPT_OHOPOPTS);
    case IPV6_RECVDSTOPTS:
        return rx_bit(IPV6_RXOPT_DSTOPTS);
    case IPV6_2292DSTOPTS:
        return rx_bit(IPV6_RXOPT_ODSTOPTS);
    case IPV6_TCLASS: {
        if (optlen < sizeof(int) || val < -1 || val > 0xff)
            return -EINVAL;
        // -1: the default traffic class, 0.
        if (val == -1)
            val = 0;
        if (sk->sk_type == SOCK_STREAM)
            val = (val & ~0x3) | (np->tx_tclass & 0x3);  // the ECN bits stay TCP's
        if (np->tx_tclass != val) {
            np->tx_tclass = u8(val);
            sk_dst_reset(sk);
        }
        return 0;
    }
    case IPV6_RECVTCLASS:
        return rx_bit(IPV6_RXOPT_RXTCLASS);
    case IPV6_FLOWINFO:
        return rx_bit(IPV6_RXOPT_RXFLOW);
    case IPV6_RECVPATHMTU:
        return rx_bit(IPV6_RXOPT_RXPMTU);
    case IPV6_TRANSPARENT:
        if (valbool && !sockopt_ns_capable(net->user_ns, CAP_NET_RAW) &&
            !sockopt_ns_capable(net->user_ns, CAP_NET_ADMIN))
            return -EPERM;
        if (optlen < sizeof(int))
            return -EINVAL;
        inet_assign_bit(INET_FLAGS_TRANSPARENT, sk, valbool);
        return 0;
    case IPV6_FREEBIND:
        if (optlen < sizeof(int))
            return -EINVAL;
        inet_assign_bit(INET_FLAGS_FREEBIND, sk, valbool);
        return 0;
    case IPV6_RECVORIGDSTADDR:
        return rx_bit(IPV6_RXOPT_RXORIGDSTADDR);
    case IPV6_HOPOPTS:
    case IPV6_RTHDRDSTOPTS:
    case IPV6_RTHDR:
    case IPV6_DSTOPTS:
        return ipv6_set_opt_hdr(sk, optname, optval, optlen);
    case IPV6_PKTINFO: {
        if (optlen == 0 || optlen < sizeof(in6_pktinfo) || sockptr_is_null(optval))
            return -EINVAL;
        in6_pktinfo pkt;
        if (copy_from_sockptr(&pkt, optval, sizeof(pkt)))
            return -EFAULT;
        if (sk->sk_bound_dev_if && pkt.ipi6_ifindex != sk->sk_bound_dev_if) {
            if (!pkt.ipi6_ifindex)
                return -EINVAL;
            // Another interface is allowed only as a slave of the bound
            // layer-3 master.
            rcu_read_guard guard;
            net_device* dev = dev_get_by_index_rcu(net, pkt.ipi6_ifindex);
            int master = dev ? l3mdev_master_ifindex_rcu(dev) : 0;
            if (!master || master != sk->sk_bound_dev_if)
                return -EINVAL;
        }
        np->sticky_info.ifindex = pkt.ipi6_ifindex;
        np->sticky_info.addr = pkt.ipi6_addr;
        return 0;
    }
    case IPV6_2292PKTOPTIONS:
        return ipv6_set_pktoptions(sk, optval, optlen);
    case IPV6_UNICAST_IF: {
        if (optlen != sizeof(int))
            return -EINVAL;
        int ifindex = int(be32_to_cpu(be32(u32(val))));
        if (ifindex == 0) {
            WRITE_ONCE(np->uc_ifindex, 0);
            return 0;
        }
        net_device* dev = dev_get_by_index(net, ifindex);
        if (!dev)
            return -EADDRNOTAVAIL;
        dev_put(dev);
        if (sk->sk_bound_dev_if)
            return -EINVAL;
        WRITE_ONCE(np->uc_ifindex, ifindex);
        return 0;
    }
    case IPV6_MULTICAST_IF: {
        if (sk->sk_type == SOCK_STREAM)
            return -ENOPROTOOPT;
        if (optlen < sizeof(int))
            return -EINVAL;
        if (val) {
            rcu_read_guard guard;
            net_device* dev = dev_get_by_index_rcu(net, val);
            if (!dev)
                return -ENODEV;
            int master = l3mdev_master_ifindex_rcu(dev);
            if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != val && (!master || master != sk->sk_bound_dev_if))
                return -EINVAL;
        }
        WRITE_ONCE(np->mc_ifindex, val);
        return 0;
    }
    case IPV6_ADD_MEMBERSHIP:
    case IPV6_DROP_MEMBERSHIP:
    case IPV6_JOIN_ANYCAST:
    case IPV6_LEAVE_ANYCAST:
        return ipv6_set_membership(sk, optname, optval, optlen);
    case IPV6_MULTICAST_ALL:
        return opt_bit(IPV6_OPT_ALL_MC);
    case MCAST_JOIN_GROUP:
    case MCAST_LEAVE_GROUP:
        return ipv6_mcast_join_leave(sk, optname, optval, optlen);
    case MCAST_JOIN_SOURCE_GROUP:
    case MCAST_LEAVE_SOURCE_GROUP:
    case MCAST_BLOCK_SOURCE:
    case MCAST_UNBLOCK_SOURCE:
        return do_ipv6_mcast_group_source(sk, optname, optval, optlen);
    case MCAST_MSFILTER:
        return ipv6_set_mcast_msfilter(sk, optval, optlen);
    case IPV6_ROUTER_ALERT:
        if (optlen < sizeof(int))
            return -EINVAL;
        return ip6_ra_control(sk, val);
    case IPV6_ROUTER_ALERT_ISOLATE:
        return opt_bit(IPV6_OPT_RA_ISOLATE);
    case IPV6_MTU_DISCOVER:
        if (optlen < sizeof(int) || val < IPV6_PMTUDISC_DONT || val > IPV6_PMTUDISC_OMIT)
            return -EINVAL;
        WRITE_ONCE(np->opt_flags, u16((np->opt_flags & ~IPV6_OPT_PMTU_MODE_MASK) |
                                      (unsigned(val) << IPV6_OPT_PMTU_MODE_SHIFT)));
        return 0;
    case IPV6_RECVERR:
        if (optlen < sizeof(int))
            return -EINVAL;
        ipv6_opt_assign(np, IPV6_OPT_WANT_ERRORS, valbool);
        if (!valbool)
            skb_errqueue_purge(&sk->sk_error_queue);
        return 0;
    case IPV6_RECVERR_RFC4884:
        if (optlen < sizeof(int) || val < 0 || val > 1)
            return -EINVAL;
        ipv6_opt_assign(np, IPV6_OPT_ERRORS_RFC4884, valbool);
        return 0;
    case IPV6_FLOWINFO_SEND:
        return opt_bit(IPV6_OPT_SEND_FLOWINFO);
    case IPV6_FLOWLABEL_MGR:
        return ipv6_flowlabel_opt(sk, optval, int(optlen));
    case IPV6_IPSEC_POLICY:
    case IPV6_XFRM_POLICY:
        if (!sockopt_ns_capable(net->user_ns, CAP_NET_ADMIN))
            return -EPERM;
        return xfrm_user_policy(sk, optname, optval, int(optlen));
    case IPV6_ADDR_PREFERENCES:
        if (optlen < sizeof(int))
            return -EINVAL;
        return ipv6_set_src_prefs(np, val);
    case IPV6_MINHOPCOUNT:
        if (optlen < sizeof(int) || val < 0 || val > 255)
            return -EINVAL;
        if (val)
            static_key_enable(&ip6_min_hopcount);
        WRITE_ONCE(np->min_hops, u8(val));
        return 0;
    case IPV6_DONTFRAG:
        ipv6_opt_assign(np, IPV6_OPT_NO_FRAG, valbool);
        return 0;
    case IPV6_AUTOFLOWLABEL:
        ipv6_opt_assign(np, IPV6_OPT_AUTO_LABEL, valbool);
        ipv6_opt_assign(np, IPV6_OPT_AUTO_LABEL_CHOSEN, true);
        return 0;
    case IPV6_RECVFRAGSIZE:
        WRITE_ONCE(np->rx_wanted, u16(valbool ? (np->rx_wanted | IPV6_RXOPT_RECVFRAGSIZE)
                                              : (np->rx_wanted & ~IPV6_RXOPT_RECVFRAGSIZE)));
        return 0;
    default:
        return -ENOPROTOOPT;
    }
}

}  // namespace

int do_ipv6_setsockopt(struct sock* sk, int level, int optname, sockptr_t optval, unsigned int optlen)
{
    int val = 0;
    if (!sockptr_is_null(optval) && optlen >= sizeof(int) && copy_from_sockptr(&val, optval, sizeof(val)))
        return -EFAULT;
    bool valbool = val != 0;

    int err = ipv6_set_lockless(sk, optname, val, valbool, optlen);
    if (err <= 0)
        return err;

    bool needs_rtnl = ipv6_set_opt_needs_rtnl(optname);
    if (needs_rtnl)
        rtnl_lock();
    sockopt_lock_sock(sk);
    // Another thread's IPV6_ADDRFORM may have made it an IPv4 socket.
    if (sk->sk_family != AF_INET6 || optname > IPV6_FREEBIND)
        err = -ENOPROTOOPT;
    else
        err = ipv6_set_locked(sk, optname, optval, optlen, val, valbool);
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
