// Reading the options of level SOL_IPV6: the entry the transports call and
// the dispatcher (also reached with kernel pointers), the control messages
// of IPV6_2292PKTOPTIONS and the source filter of MCAST_MSFILTER.
//
// Locking: the integer options are read as single loads; the sticky
// headers, the packet options and the source filter under the socket lock.
#include <orvek/dst.h>
#include <orvek/errno.h>
#include <orvek/inet_sock.h>
#include <orvek/ipv6.h>
#include <orvek/ipv6_sock.h>
#include <orvek/mld.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/netfilter.h>
#include <orvek/addrconf.h>
#include <orvek/scm.h>
#include <orvek/sock.h>
#include <orvek/transp_v6.h>
#include <orvek/uaccess.h>
#include <orvek/udp.h>

namespace orvek {

namespace {

// The sticky header of one kind, or null.
ipv6_opt_hdr* ipv6_sticky_header(ipv6_txoptions* opt, int optname)
{
    // A socket may have no ipv6_txoptions at all, so null is an ordinary case here;
    // ipv6_get_sticky_header then reports a length of 0 instead of an error.
    if (!opt)
        return nullptr;
    switch (optname) {
    case IPV6_HOPOPTS:
        return opt->hopopt;
    case IPV6_RTHDRDSTOPTS:
        return opt->dst0opt;
    case IPV6_RTHDR:
        // A routing header starts with the same two bytes as the other extension headers, next
        // header and length, so ipv6_optlen can still size it after the cast.
        return reinterpret_cast<ipv6_opt_hdr*>(opt->srcrt);
    // The dispatcher sends just four options here, which leaves IPV6_DSTOPTS for the default. A
    // further sticky kind needs its own case, or it would read back the destination options.
    default:
        return opt->dst1opt;
    }
}

// Copies the header cut to the caller's len and hands the copied size back through outlen, which
// the dispatcher writes to optlen. A 24-byte header read with len 16 gives its first 16 bytes and
// outlen 16; with len 100 it gives 24. Without such a header nothing is copied and the result is
// success with 0. On -EFAULT outlen stays unset.
int ipv6_get_sticky_header(struct sock* sk, int optname, sockptr_t optval, int len, int* outlen)
{
    lock_sock(sk);
    // The socket lock, not an RCU read section, keeps opt and hdr in place, so the copy below may
    // sleep on a user page.
    ipv6_txoptions* opt = rcu_dereference_protected(inet6_sk_part(sk)->sticky_opts, true);
    ipv6_opt_hdr* hdr = ipv6_sticky_header(opt, optname);
    int n = 0;
    if (hdr) {
        n = int(min(unsigned(len), ipv6_optlen(hdr)));
        if (copy_to_sockptr(optval, hdr, size_t(n))) {
            release_sock(sk);
            return -EFAULT;
        }
    }
    release_sock(sk);
    *outlen = n;
    return 0;
}

// The MTU of the socket's cached route, 0 without one.
int ipv6_sk_route_mtu(struct sock* sk)
{
    auto* dst = static_cast<dst_entry*>(READ_ONCE(sk->sk_dst_cache));
    int mtu = 0;
    if (dst && dst_hold_safe(dst)) {
        mtu = dst->family_ops && dst->family_ops->mtu ? int(dst->family_ops->mtu(dst)) : 0;
        dst_release(dst);
    }
    return mtu;
}

// The hop limit a socket whose own is unset sends with: its cached route's,
// else the namespace's default.
int ipv6_sk_default_hops(struct sock* sk)
{
    int val = -1;
    auto* dst = static_cast<dst_entry*>(READ_ONCE(sk->sk_dst_cache));
    if (dst && dst_hold_safe(dst)) {
        val = ip6_dst_hoplimit(dst);
        dst_release(dst);
    }
    // Still -1 when no cached route could be held. The namespace's value comes next, and 64 if the
    // namespace has no such configuration.
    if (val < 0) {
        const ipv6_devconf* all = sock_net(sk)->ipv6.devconf_all;
        val = all ? READ_ONCE(all->hop_limit) : 64;
    }
    return val;
}

// IPV6_2292PKTOPTIONS: the latched packet's control messages, or those the
// socket's receive options would produce.
int ipv6_get_pktoptions(struct sock* sk, sockptr_t optval, int len, int* outlen)
{
    ipv6_sock_info* np = inet6_sk_part(sk);
    // This -ENOPROTOOPT is final: ipv6_getsockopt excepts this option from those it offers to
    // netfilter.
    if (sk->sk_type != SOCK_STREAM)
        return -ENOPROTOOPT;
    msghdr msg{};
    // put_cmsg chooses its way of copying by msg_control_is_user, so the flag and the pointer have
    // to be set together.
    if (optval.is_kernel) {
        msg.msg_control_is_user = false;
        msg.msg_control = optval.kernel;
    } else {
        msg.msg_control_is_user = true;
        msg.msg_control_user = optval.user;
    }
    // put_cmsg lowers msg_controllen by what it writes, so the difference at the end is the number
    // of bytes used: len 100 with 76 left gives an outlen of 24.
    msg.msg_controllen = size_t(len);
    msg.msg_flags = 0;
    sk_buff* skb;
    {
        // Owning the socket keeps the latched packet from being replaced while its control
        // messages are copied. After the guard, skb is compared with null but no longer followed.
        sock_owner_guard g(sk);
        skb = np->latched_rx_opts;
        if (skb)
            ip6_datagram_recv_ctl(sk, &msg, skb);
    }
    if (!skb) {
        u16 want = READ_ONCE(np->rx_wanted);
        int mc_ifindex = READ_ONCE(np->mc_ifindex);
        in6_pktinfo info{};
        // A multicast device is reported together with the socket's peer address; without one,
        // index and address both come from sticky_info.
        if (mc_ifindex) {
            info.ipi6_ifindex = mc_ifindex;
            memcpy(&info.ipi6_addr, sk->sk_v6_daddr, 16);
        } else {
            info.ipi6_ifindex = np->sticky_info.ifindex;
            info.ipi6_addr = np->sticky_info.addr;
        }
        int hlim = READ_ONCE(np->mc_hops);
        // The received flow information holds traffic class and flow label in one word: 0x0b812345
        // in host order gives class 0xb8, while IPV6_FLOWINFO below passes on the whole word in
        // network order.
        int tclass = ip6_tclass(np->last_rx_flowinfo);
        be32 flowinfo = np->last_rx_flowinfo;
        // The newer and the 2292 options are separate bits with the same payload, so a socket that
        // set both kinds gets the value twice, under two message types.
        if (want & IPV6_RXOPT_RXINFO)
            put_cmsg(&msg, SOL_IPV6, IPV6_PKTINFO, sizeof(info), &info);
        if (want & IPV6_RXOPT_RXHLIM)
            put_cmsg(&msg, SOL_IPV6, IPV6_HOPLIMIT, sizeof(hlim), &hlim);
        if (want & IPV6_RXOPT_RXTCLASS)
            put_cmsg(&msg, SOL_IPV6, IPV6_TCLASS, sizeof(tclass), &tclass);
        if (want & IPV6_RXOPT_RXOINFO)
            put_cmsg(&msg, SOL_IPV6, IPV6_2292PKTINFO, sizeof(info), &info);
        if (want & IPV6_RXOPT_RXOHLIM)
            put_cmsg(&msg, SOL_IPV6, IPV6_2292HOPLIMIT, sizeof(hlim), &hlim);
        if (want & IPV6_RXOPT_RXFLOW)
            put_cmsg(&msg, SOL_IPV6, IPV6_FLOWINFO, sizeof(flowinfo), &flowinfo);
    }
    *outlen = len - int(msg.msg_controllen);
    return 0;
}

// optval is input and output: the request is read from it and the record found is written over it.
// A longer buffer is accepted, and optlen then comes back as the record's size.
int ipv6_get_flowlabel_mgr(struct sock* sk, sockptr_t optval, sockptr_t optlen, int len)
{
    if (len < int(sizeof(in6_flowlabel_req)))
        return -EINVAL;
    in6_flowlabel_req freq;
    if (copy_from_sockptr(&freq, optval, sizeof(freq)))
        return -EFAULT;
    if (freq.flr_action != IPV6_FL_A_GET)
        return -EINVAL;
    int flags = freq.flr_flags;
    // The flags are saved first because this wipes the request. Fields that ipv6_flowlabel_opt_get
    // does not fill then read back as 0 instead of echoing the caller's input.
    memset(&freq, 0, sizeof(freq));
    freq.flr_flags = u16(flags);  // the record read back keeps the request's flags
    int err = ipv6_flowlabel_opt_get(sk, &freq, flags);
    if (err)
        return err;
    len = int(sizeof(freq));
    if (copy_to_sockptr(optlen, &len, sizeof(len)) || copy_to_sockptr(optval, &freq, sizeof(freq)))
        return -EFAULT;
    return 0;
}

int ipv6_get_pathmtu(struct sock* sk, sockptr_t optval, sockptr_t optlen, int len)
{
    if (len < int(sizeof(ip6_mtuinfo)))
        return -EINVAL;
    // Just the MTU is filled in below, so the zeroing decides what the rest of the structure shows
    // the caller.
    ip6_mtuinfo mtuinfo{};
    int mtu = ipv6_sk_route_mtu(sk);
    if (!mtu)
        return -ENOTCONN;
    mtuinfo.ip6m_mtu = u32(mtu);
    len = int(sizeof(mtuinfo));
    if (copy_to_sockptr(optlen, &len, sizeof(len)) || copy_to_sockptr(optval, &mtuinfo, sizeof(mtuinfo)))
        return -EFAULT;
    return 0;
}

// The integer value of the simple options; -ENOPROTOOPT for the rest.
int ipv6_get_int(struct sock* sk, int optname, int* out)
{
    ipv6_sock_info* np = inet6_sk_part(sk);
    // One load serves the whole call, and rx() turns the tested bit into 0 or 1, so the bit's
    // position does not leak into the result.
    u16 want = READ_ONCE(np->rx_wanted);
    auto rx = [&](u16 bit) { return (want & bit) ? 1 : 0; };
    switch (optname) {
    case IPV6_ADDRFORM:
        // For other protocols the option counts as unknown, so ipv6_getsockopt goes on to offer it
        // to netfilter; the -ENOTCONN below ends the call.
        if (sk->sk_protocol != IPPROTO_UDP && sk->sk_protocol != IPPROTO_UDPLITE && sk->sk_protocol != IPPROTO_TCP)
            return -ENOPROTOOPT;
        if (sk->sk_state != TCP_ESTABLISHED)
            return -ENOTCONN;
        *out = sk->sk_family;
        return 0;
    case IPV6_2292PKTINFO:
        *out = rx(IPV6_RXOPT_RXOINFO);
        return 0;
    case IPV6_2292HOPOPTS:
        *out = rx(IPV6_RXOPT_OHOPOPTS);
        return 0;
    case IPV6_2292DSTOPTS:
        *out = rx(IPV6_RXOPT_ODSTOPTS);
        return 0;
    case IPV6_2292RTHDR:
        *out = rx(IPV6_RXOPT_OSRCRT);
        return 0;
    case IPV6_2292HOPLIMIT:
        *out = rx(IPV6_RXOPT_RXOHLIM);
        return 0;
    case IPV6_FLOWINFO:
        *out = rx(IPV6_RXOPT_RXFLOW);
        return 0;
    case IPV6_RECVPKTINFO:
        *out = rx(IPV6_RXOPT_RXINFO);
        return 0;
    case IPV6_RECVHOPLIMIT:
        *out = rx(IPV6_RXOPT_RXHLIM);
        return 0;
    case IPV6_RECVHOPOPTS:
        *out = rx(IPV6_RXOPT_HOPOPTS);
        return 0;
    case IPV6_RECVRTHDR:
        *out = rx(IPV6_RXOPT_RXRTHDR);
        return 0;
    case IPV6_RECVDSTOPTS:
        *out = rx(IPV6_RXOPT_DSTOPTS);
        return 0;
    case IPV6_RECVPATHMTU:
        *out = rx(IPV6_RXOPT_RXPMTU);
        return 0;
    case IPV6_RECVTCLASS:
        *out = rx(IPV6_RXOPT_RXTCLASS);
        return 0;
    case IPV6_RECVORIGDSTADDR:
        *out = rx(IPV6_RXOPT_RXORIGDSTADDR);
        return 0;
    case IPV6_RECVFRAGSIZE:
        *out = rx(IPV6_RXOPT_RECVFRAGSIZE);
        return 0;
    case IPV6_UNICAST_HOPS: {
        // A negative value means unset. A stored 0 is a real setting and reads back as 0.
        int val = READ_ONCE(np->uc_hops);
        *out = val < 0 ? ipv6_sk_default_hops(sk) : val;
        return 0;
    }
    case IPV6_MULTICAST_IF:
        *out = READ_ONCE(np->mc_ifindex);
        return 0;
    case IPV6_MULTICAST_HOPS:
        *out = READ_ONCE(np->mc_hops);
        return 0;
    case IPV6_MULTICAST_LOOP:
        *out = inet_test_bit(INET_FLAGS_MC6_LOOP, sk);
        return 0;
    case IPV6_MTU_DISCOVER:
        *out = int(ipv6_pmtu_mode(np));
        return 0;
    case IPV6_MTU:
        *out = ipv6_sk_route_mtu(sk);
        // An MTU of 0 stands for no route and becomes an error; the dispatcher then drops the
        // value written to out.
        return *out ? 0 : -ENOTCONN;
    case IPV6_RECVERR:
        *out = ipv6_opt_test(np, IPV6_OPT_WANT_ERRORS);
        return 0;
    case IPV6_V6ONLY:
        *out = sk->sk_ipv6only;
        return 0;
    case IPV6_MULTICAST_ALL:
        *out = ipv6_opt_test(np, IPV6_OPT_ALL_MC);
        return 0;
    case IPV6_ROUTER_ALERT_ISOLATE:
        *out = ipv6_opt_test(np, IPV6_OPT_RA_ISOLATE);
        return 0;
    case IPV6_RECVERR_RFC4884:
        *out = ipv6_opt_test(np, IPV6_OPT_ERRORS_RFC4884);
        return 0;
    case IPV6_FLOWINFO_SEND:
        *out = ipv6_opt_test(np, IPV6_OPT_SEND_FLOWINFO);
        return 0;
    case IPV6_DONTFRAG:
        *out = ipv6_opt_test(np, IPV6_OPT_NO_FRAG);
        return 0;
    case IPV6_TCLASS:
        *out = READ_ONCE(np->tx_tclass);
        return 0;
    case IPV6_AUTOFLOWLABEL:
        *out = ip6_autoflowlabel(sock_net(sk), np);
        return 0;
    case IPV6_ADDR_PREFERENCES: {
        // The first choice is one of three, with the temporary preference tested before the public
        // one; the home or care-of choice is added on top. With no bits set the result is
        // IPV6_PREFER_SRC_PUBTMP_DEFAULT together with IPV6_PREFER_SRC_HOME.
        unsigned int prefs = ipv6_src_prefs(np);
        int val = (prefs & IPV6_SRC_PREF_TMP)      ? IPV6_PREFER_SRC_TMP
                  : (prefs & IPV6_SRC_PREF_PUBLIC) ? IPV6_PREFER_SRC_PUBLIC
                                                   : IPV6_PREFER_SRC_PUBTMP_DEFAULT;
        val |= (prefs & IPV6_SRC_PREF_COA) ? IPV6_PREFER_SRC_COA : IPV6_PREFER_SRC_HOME;
        *out = val;
        return 0;
    }
    case IPV6_MINHOPCOUNT:
        *out = READ_ONCE(np->min_hops);
        return 0;
    case IPV6_TRANSPARENT:
        *out = inet_test_bit(INET_FLAGS_TRANSPARENT, sk);
        return 0;
    case IPV6_UNICAST_IF:
        *out = READ_ONCE(np->uc_ifindex);
        return 0;
    case IPV6_FREEBIND:
        *out = inet_test_bit(INET_FLAGS_FREEBIND, sk);
        return 0;
    default:
        return -ENOPROTOOPT;
    }
}

}  // namespace

// The caller passes the filter's head with group, interface and the number of sources it has room
// for. It gets the head back with the mode and the full count, and the addresses behind it.
int ipv6_get_msfilter(struct sock* sk, sockptr_t optval, sockptr_t optlen, int len)
{
    if (len < int(GROUP_FILTER_HEAD_SIZE))
        return -EINVAL;
    mc_group_filter gsf;
    if (copy_from_sockptr(&gsf, optval, GROUP_FILTER_HEAD_SIZE))
        return -EFAULT;
    if (gsf.gf_group.ss_family != AF_INET6)
        return -EADDRNOTAVAIL;
    // Saved now because ip6_mc_msfget overwrites gf_numsrc with the number of sources in the
    // filter.
    unsigned int room = gsf.gf_numsrc;
    lock_sock(sk);
    int err = ip6_mc_msfget(sk, &gsf, reinterpret_cast<mc_sockaddr_storage __user*>(optval.user),
                            GROUP_FILTER_HEAD_SIZE);
    release_sock(sk);
    if (err)
        return err;
    // With room for 2 and 5 sources listed, two addresses were copied: len covers the head and two
    // entries while gf_numsrc says 5, which tells the caller how much to ask for next time.
    unsigned int copied = min(room, gsf.gf_numsrc);
    len = int(GROUP_FILTER_HEAD_SIZE + copied * sizeof(mc_sockaddr_storage));
    if (copy_to_sockptr(optlen, &len, sizeof(len)) || copy_to_sockptr(optval, &gsf, GROUP_FILTER_HEAD_SIZE))
        return -EFAULT;
    return 0;
}

int do_ipv6_getsockopt(struct sock* sk, int level, int optname, sockptr_t optval, sockptr_t optlen)
{
    int len;
    if (copy_from_sockptr(&len, optlen, sizeof(len)))
        return -EFAULT;
    // The error makes ipv6_getsockopt try netfilter for higher numbers. A new option numbered
    // above IPV6_FREEBIND needs this bound raised as well as a case.
    if (optname > IPV6_FREEBIND)
        return -ENOPROTOOPT;
    int outlen;
    int err;
    // Options with a layout of their own return from the switch and report their own length; the
    // rest fall through to ipv6_get_int and the int copy.
    switch (optname) {
    case IPV6_2292PKTOPTIONS:
        err = ipv6_get_pktoptions(sk, optval, len, &outlen);
        if (err)
            return err;
        return copy_to_sockptr(optlen, &outlen, sizeof(outlen)) ? -EFAULT : 0;
    case IPV6_HOPOPTS:
    case IPV6_RTHDRDSTOPTS:
    case IPV6_RTHDR:
    case IPV6_DSTOPTS:
        err = ipv6_get_sticky_header(sk, optname, optval, len, &outlen);
        if (err)
            return err;
        return copy_to_sockptr(optlen, &outlen, sizeof(outlen)) ? -EFAULT : 0;
    case IPV6_FLOWLABEL_MGR:
        return ipv6_get_flowlabel_mgr(sk, optval, optlen, len);
    case IPV6_PATHMTU:
        return ipv6_get_pathmtu(sk, optval, optlen, len);
    case MCAST_MSFILTER:
        return ipv6_get_msfilter(sk, optval, optlen, len);
    default:
        break;
    }
    int val;
    err = ipv6_get_int(sk, optname, &val);
    if (err)
        return err;
    // As many leading bytes of the int as the caller has room for.
    unsigned int n = min(unsigned(len), unsigned(sizeof(int)));
    // The length written back is the number of bytes copied: a len of 16 gives 4, a len of 1 gives
    // 1, which on a little-endian machine is the value's low byte.
    if (copy_to_sockptr(optlen, &n, sizeof(n)) || copy_to_sockptr(optval, &val, n))
        return -EFAULT;
    return 0;
}

int ipv6_getsockopt(struct sock* sk, int level, int optname, char __user* optval, int __user* optlen)
{
    if (level == SOL_IP && sk->sk_type != SOCK_RAW)
        return udp_prot.getsockopt(sk, level, optname, optval, optlen);
    if (level != SOL_IPV6)
        return -ENOPROTOOPT;
    int err = do_ipv6_getsockopt(sk, level, optname, USER_SOCKPTR(optval), USER_SOCKPTR(optlen));
    // Netfilter registers options at this level too, so an option unknown here is offered to it.
    // The length is read again because do_ipv6_getsockopt worked on its own copy.
    if (err == -ENOPROTOOPT && optname != IPV6_2292PKTOPTIONS) {
        int len;
        if (get_user(len, optlen))
            return -EFAULT;
        err = nf_getsockopt(sk, AF_INET6, optname, optval, &len);
        if (err >= 0)
            err = put_user(len, optlen);
    }
    return err;
}

}  // namespace orvek
