// ICMPv6 ping sockets: the "PINGv6" record built from the shared ping
// operations, the IPv6 send, the connect pre-check, the hooks through
// which the shared code reaches the IPv6 layer (placeholders until
// registration), /proc/net/icmp6 and registration.
#include <orvek/addrconf.h>
#include <orvek/dst.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/icmpv6.h>
#include <orvek/inet_sock.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6.h>
#include <orvek/ipv6_sock.h>
#include <orvek/l3mdev.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/ping.h>
#include <orvek/proc_fs.h>
#include <orvek/seq_file.h>
#include <orvek/sock.h>
#include <orvek/socket_abi.h>
#include <orvek/string.h>
#include <orvek/transp_v6.h>
#include <orvek/udp.h>

namespace orvek {

namespace {

// ---- Placeholders, in place while IPv6 ping is not registered ----

int dummy_ipv6_recv_error(struct sock*, msghdr*, int, int*) { return -EAFNOSUPPORT; }
void dummy_ip6_datagram_recv_ctl(struct sock*, msghdr*, sk_buff*) {}
int dummy_icmpv6_err_convert(u8, u8, int*) { return -EAFNOSUPPORT; }
void dummy_ipv6_icmp_error(struct sock*, sk_buff*, int, be16, u32, u8*) {}
int dummy_ipv6_chk_addr(struct net*, const void*, const net_device*, int) { return 0; }

int real_ipv6_chk_addr(struct net* net, const void* addr, const net_device* dev, int strict)
{
    return ipv6_chk_addr(net, static_cast<const in6_addr*>(addr), dev, strict);
}

constexpr pingv6_ops_table placeholders = {
    .ipv6_recv_error = dummy_ipv6_recv_error,
    .ip6_datagram_recv_common_ctl = dummy_ip6_datagram_recv_ctl,
    .ip6_datagram_recv_specific_ctl = dummy_ip6_datagram_recv_ctl,
    .icmpv6_err_convert = dummy_icmpv6_err_convert,
    .ipv6_icmp_error = dummy_ipv6_icmp_error,
    .ipv6_chk_addr = dummy_ipv6_chk_addr,
};

}  // namespace

pingv6_ops_table pingv6_ops = placeholders;

int ping_v6_pre_connect(struct sock* sk, sockaddr* uaddr, int addr_len)
{
    if (addr_len < SIN6_LEN_RFC2133)
        return -EINVAL;
    return 0;
}

namespace {

// The destination: the message's name (its flow information, and its scope
// for a destination that needs one), else the connected peer with the
// socket's flow label; then the bound device, else the sticky packet-info
// interface. -EINVAL for a name too short, -EAFNOSUPPORT for another
// family, -EDESTADDRREQ for a socket that is not connected.
int ping_v6_send_dest(struct sock* sk, const msghdr* msg, flowi6* fl6, const in6_addr** daddrp)
{
    ipv6_sock_info* np = inet6_sk_part(sk);
    if (const auto* u = static_cast<const sockaddr_in6*>(msg->msg_name)) {
        if (msg->msg_namelen < int(sizeof(*u)))
            return -EINVAL;
        if (u->sin6_family != AF_INET6)
            return -EAFNOSUPPORT;
        *daddrp = &u->sin6_addr;
        fl6->flowlabel = ip6_send_name_flowinfo(np, u);
        if (ipv6_addr_needs_scope_id(ipv6_addr_type(*daddrp)) && u->sin6_scope_id)
            fl6->flowi6_oif = int(u->sin6_scope_id);
    } else {
        if (sk->sk_state != TCP_ESTABLISHED)
            return -EDESTADDRREQ;
        *daddrp = reinterpret_cast<const in6_addr*>(sk->sk_v6_daddr);
        fl6->flowlabel = np->tx_flowlabel;
    }
    if (!fl6->flowi6_oif)
        fl6->flowi6_oif = sk->sk_bound_dev_if;
    if (!fl6->flowi6_oif)
        fl6->flowi6_oif = np->sticky_info.ifindex;
    return 0;
}

// The flow's destination and the socket's multicast or unicast interface,
// chosen before the checks and the route lookup, which both depend on it.
// -EINVAL for a destination that needs an interface and has none, an
// IPv4-mapped one, or an interface outside the device the socket is bound
// to.
int ping_v6_send_oif(struct sock* sk, const in6_addr* daddr, flowi6* fl6)
{
    fl6->daddr = *daddr;
    ip6_send_oif(inet6_sk_part(sk), fl6);
    int oif = fl6->flowi6_oif;
    if ((ipv6_addr_needs_scope_id(ipv6_addr_type(daddr)) && !oif) || ipv6_addr_v4mapped(daddr) ||
        (oif && sk->sk_bound_dev_if && oif != sk->sk_bound_dev_if &&
         l3mdev_master_ifindex_by_index(sock_net(sk), oif) != sk->sk_bound_dev_if))
        return -EINVAL;
    return 0;
}

// The settings the Echo Request starts from, the socket's: traffic class,
// don't-fragment, timestamp flags and mark; then the message's control
// messages, checked, though ping sends no extension headers.
int ping_v6_send_ctl(struct sock* sk, msghdr* msg, flowi6* fl6, ipv6_send_cookie* ipc6)
{
    ipv6_sock_info* np = inet6_sk_part(sk);
    ipv6_send_cookie_init(ipc6);
    ipc6->tclass = s16(np->tx_tclass);
    ipc6->dontfrag = s8(ipv6_opt_test(np, IPV6_OPT_NO_FRAG));
    ipc6->sockc.tsflags = READ_ONCE(sk->sk_tsflags);
    ipc6->sockc.mark = READ_ONCE(sk->sk_mark);
    if (!msg->msg_controllen)
        return 0;
    ipv6_txoptions opt{};
    opt.tot_len = sizeof(opt);
    ipc6->opt = &opt;
    int err = ip6_datagram_send_ctl(sock_net(sk), sk, msg, fl6, ipc6);
    ipc6->opt = nullptr;
    // A class of -1 in the control messages asks for the socket's own.
    if (ipc6->tclass < 0)
        ipc6->tclass = s16(np->tx_tclass);
    return err;
}

// The rest of the flow: protocol, the socket's source, mark and owner, the
// user's type and code, which select the route and the policy, and the
// flow information.
void ping_v6_send_flow(struct sock* sk, const icmp6hdr* user_icmph, const ipv6_send_cookie* ipc6, flowi6* fl6)
{
    fl6->flowi6_proto = IPPROTO_ICMPV6;
    fl6->saddr = inet6_sk_part(sk)->src_addr;
    fl6->flowi6_mark = ipc6->sockc.mark;
    fl6->flowi6_uid = u32(sk->sk_uid);
    fl6->fl6_icmp_type = user_icmph->icmp6_type;
    fl6->fl6_icmp_code = user_icmph->icmp6_code;
    fl6->flowlabel = ip6_make_flowinfo(unsigned(ipc6->tclass), fl6->flowlabel);
}

// The route of the Echo Request to daddr in the hold: the socket's cached
// route while it serves the flow, else one looked up (not cached); then
// the hop limit it gives unless the message chose one. 0 or the lookup's
// error.
int ping_v6_send_route(struct sock* sk, flowi6* fl6, const in6_addr* daddr, ipv6_send_cookie* ipc6,
                       ip6_send_hold* hold)
{
    dst_entry* dst = ip6_sk_dst_lookup_flow(sk, fl6, daddr, false);
    if (IS_ERR(dst))
        return int(PTR_ERR(dst));
    hold->dst = dst;
    ip6_send_hoplimit(inet6_sk_part(sk), ipc6, fl6, dst);
    return 0;
}

// Under the socket lock: the Echo Request with the socket's identifier,
// whatever the user wrote, and the user's type, code and sequence, its
// data appended by ping_getfrag on the flow and route given, then pushed
// with its checksum; a failed append flushes what was queued.
int ping_v6_append(struct sock* sk, flowi6* fl6, msghdr* msg, size_t len, const icmp6hdr* user_icmph,
                   ipv6_send_cookie* ipc6, dst_entry* dst)
{
    pingfakehdr pfh{};
    icmp6hdr h{};
    h.icmp6_type = user_icmph->icmp6_type;
    h.icmp6_code = user_icmph->icmp6_code;
    h.icmp6_cksum = be16{};
    h.icmp6_un_data16[0] = inet_sk(sk)->inet_sport;
    h.icmp6_un_data16[1] = user_icmph->icmp6_un_data16[1];
    memcpy(pfh.icmph, &h, sizeof(h));
    pfh.msg = msg;
    pfh.wcheck = 0;
    pfh.family = AF_INET6;
    sock_owner_guard g(sk);
    int err = ip6_append_data(sk, ping_getfrag, &pfh, len, int(sizeof(icmp6hdr)), ipc6, fl6, dst_rt6_info(dst),
                              MSG_DONTWAIT);
    if (err)
        ip6_flush_pending_frames(sk);
    else
        err = icmpv6_push_pending_frames(sk, fl6, reinterpret_cast<icmp6hdr*>(pfh.icmph), int(len));
    return err;
}

}  // namespace

int ping_v6_sendmsg(struct sock* sk, msghdr* msg, size_t len)
{
    icmp6hdr user_icmph{};
    int err = ping_common_sendmsg(AF_INET6, msg, len, &user_icmph, sizeof(user_icmph));
    if (err)
        return err;
    flowi6 fl6{};
    const in6_addr* daddr;
    err = ping_v6_send_dest(sk, msg, &fl6, &daddr);
    if (err)
        return err;
    err = ping_v6_send_oif(sk, daddr, &fl6);
    if (err)
        return err;
    ipv6_send_cookie ipc6;
    err = ping_v6_send_ctl(sk, msg, &fl6, &ipc6);
    if (err)
        return err;
    ping_v6_send_flow(sk, &user_icmph, &ipc6, &fl6);

    ip6_send_hold hold;
    err = ping_v6_send_route(sk, &fl6, daddr, &ipc6, &hold);
    if (err)
        return err;
    err = ping_v6_append(sk, &fl6, msg, len, &user_icmph, &ipc6, hold.dst);
    return err ? err : int(len);
}

// ---- /proc/net/icmp6 ----

void* ping_v6_seq_start(seq_file* seq, loff_t* pos) { return ping_seq_start(seq, pos, AF_INET6); }

int ping_v6_seq_show(seq_file* seq, void* v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "  sl  local_address                         remote_address                        st tx_queue "
                      "rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n");
    } else {
        auto* sk = static_cast<struct sock*>(v);
        int bucket = static_cast<ping_iter_state*>(seq->private_)->bucket;
        __ip6_dgram_sock_seq_show(seq, sk, be16_to_cpu(inet_sk(sk)->inet_sport), be16_to_cpu(sk->sk_dport),
                                  sk_rmem_alloc_get(sk), bucket);
    }
    return 0;
}

namespace {

const seq_operations ping_v6_seq_ops = {
    .start = ping_v6_seq_start,
    .stop = ping_seq_stop,
    .next = ping_seq_next,
    .show = ping_v6_seq_show,
};

}  // namespace

int ping_v6_proc_init_net(struct net* net)
{
    if (!proc_create_net_data("icmp6", 0444, net->proc_net, &ping_v6_seq_ops, sizeof(ping_iter_state), nullptr))
        return -ENOMEM;
    return 0;
}

void ping_v6_proc_exit_net(struct net* net) { remove_proc_entry("icmp6", net->proc_net); }

// ---- The record and registration ----

proto pingv6_prot = {
    .close = ping_close,
    .pre_connect = ping_v6_pre_connect,
    .connect = ip6_datagram_connect_v6_only,
    .disconnect = __udp_disconnect,
    .init = ping_init_sock,
    .setsockopt = ipv6_setsockopt,
    .getsockopt = ipv6_getsockopt,
    .sendmsg = ping_v6_sendmsg,
    .recvmsg = ping_recvmsg,
    .bind = ping_bind,
    .backlog_rcv = ping_queue_rcv_skb,
    .hash = ping_hash,
    .unhash = ping_unhash,
    .get_port = ping_get_port,
    .put_port = ping_unhash,
    .obj_size = sizeof(raw6_socket),
    .inet6_info_offset = unsigned((sizeof(raw6_socket) - sizeof(ipv6_sock_info))),
    .name = "PINGv6",
};

namespace {

inet_protosw pingv6_protosw = {
    .type = SOCK_DGRAM,
    .protocol = IPPROTO_ICMPV6,
    .prot = &pingv6_prot,
    .ops = &raw6_socket_ops,
    .flags = INET_PROTOSW_REUSE,
};

pernet_operations ping_v6_net_ops = {
    .init = ping_v6_proc_init_net,
    .exit = ping_v6_proc_exit_net,
};

}  // namespace

int pingv6_init()
{
    int ret = register_pernet_subsys(&ping_v6_net_ops);
    if (ret)
        return ret;
    pingv6_ops.ipv6_recv_error = ipv6_recv_error;
    pingv6_ops.ip6_datagram_recv_common_ctl = ip6_datagram_recv_common_ctl;
    pingv6_ops.ip6_datagram_recv_specific_ctl = ip6_datagram_recv_specific_ctl;
    pingv6_ops.icmpv6_err_convert = icmpv6_err_convert;
    pingv6_ops.ipv6_icmp_error = ipv6_icmp_error;
    pingv6_ops.ipv6_chk_addr = real_ipv6_chk_addr;
    return inet6_register_protosw(&pingv6_protosw);
}

void pingv6_exit()
{
    pingv6_ops = placeholders;
    unregister_pernet_subsys(&ping_v6_net_ops);
    inet6_unregister_protosw(&pingv6_protosw);
}

EXPORT_SYMBOL(pingv6_ops);
EXPORT_SYMBOL(pingv6_prot);

}  // namespace orvek
