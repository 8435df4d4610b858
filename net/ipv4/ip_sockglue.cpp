// The IPv4 level of setsockopt and getsockopt, the IPv4 control messages
// of datagram sends and receives, and the error queue (ICMP and local
// errors queued for the sender and read back with MSG_ERRQUEUE).
#include <orvek/export.h>
#include <orvek/icmp.h>
#include <orvek/capability.h>
#include <orvek/datagram.h>
#include <orvek/dst.h>
#include <orvek/errno.h>
#include <orvek/errqueue.h>
#include <orvek/igmp.h>
#include <orvek/in6.h>
#include <orvek/inet_connection_sock.h>
#include <orvek/inet_sock.h>
#include <orvek/ipv6_sock.h>
#include <orvek/inetdevice.h>
#include <orvek/ip.h>
#include <orvek/ip_fib.h>
#include <orvek/ip_options.h>
#include <orvek/jump_label.h>
#include <orvek/l3mdev.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/netfilter.h>
#include <orvek/route.h>
#include <orvek/rtnetlink.h>
#include <orvek/scm.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/socket_abi.h>
#include <orvek/sockopt_table.h>
#include <orvek/string.h>
#include <orvek/xfrm.h>

namespace orvek {

// (TOS >> 1) & 0x0f to packet priority: best effort, bulk, interactive,
// interactive bulk, four entries each.
const u8 ip_tos2prio[16] = {0, 0, 0, 0, 2, 2, 2, 2, 6, 6, 6, 6, 4, 4, 4, 4};

// Turned on by ip_set_minttl when a socket first asks for a non-zero minimum. Setting that socket
// back to 0 does not turn it off, so an enabled key means only that some socket may have a
// minimum; the value itself is in the socket's min_ttl.
static_key ip4_min_ttl;

namespace {

// ---- Receive-side control messages ----

void ip_cmsg_recv_pktinfo(msghdr* msg, sk_buff* skb)
{
    // Works on a copy, so filling in ipi_addr from the header leaves the packet's control block as
    // it was.
    in_pktinfo info = *PKTINFO_SKB_CB(skb);
    info.ipi_addr = ip_hdr(skb)->daddr;
    put_cmsg(msg, SOL_IP, IP_PKTINFO, sizeof(info), &info);
}

void ip_cmsg_recv_ttl(msghdr* msg, sk_buff* skb)
{
    int ttl = ip_hdr(skb)->ttl;
    put_cmsg(msg, SOL_IP, IP_TTL, sizeof(int), &ttl);
}

// One byte, where IP_TTL above is an int. ip_get_pktoptions gives IP_TOS as an int, so a reader
// has to go by the message length and not by the type alone.
void ip_cmsg_recv_tos(msghdr* msg, sk_buff* skb) { put_cmsg(msg, SOL_IP, IP_TOS, 1, &ip_hdr(skb)->tos); }

// Passes on the option bytes as they stand in the packet, right behind the fixed part of the IP
// header. A packet without options yields no message at all, not an empty one.
void ip_cmsg_recv_opts(msghdr* msg, sk_buff* skb)
{
    if (IPCB(skb)->opt.opt_len == 0)
        return;
    put_cmsg(msg, SOL_IP, IP_RECVOPTS, IPCB(skb)->opt.opt_len, ip_hdr(skb) + 1);
}

// Gives the options a reply would carry, built from the received ones in a stack buffer, so the
// packet's own options stay unchanged. If they cannot be turned round, the reader gets no message
// and sees MSG_CTRUNC instead.
void ip_cmsg_recv_retopts(struct net* net, msghdr* msg, sk_buff* skb)
{
    if (IPCB(skb)->opt.opt_len == 0)
        return;
    ip_opts_buf buf;
    if (__ip_options_echo(net, &buf.opt, skb, &IPCB(skb)->opt)) {
        msg->msg_flags |= MSG_CTRUNC;
        return;
    }
    ip_options_undo(&buf.opt);
    put_cmsg(msg, SOL_IP, IP_RETOPTS, buf.opt.opt_len, buf.data);
}

// Takes the port from bytes 2 and 3 of the transport header, where TCP and UDP keep the
// destination port. A packet with fewer than four bytes there gives no message. skb_copy_bits is
// used because those bytes need not lie in the linear part. Address and port stay in network
// order.
void ip_cmsg_recv_dstaddr(msghdr* msg, sk_buff* skb)
{
    const iphdr* iph = ip_hdr(skb);
    int end = skb_transport_offset(skb) + 4;
    be16 ports[2];
    if (end > int(skb->len) || skb_copy_bits(skb, skb_transport_offset(skb), ports, 4) < 0)
        return;
    sockaddr_in sin{};
    sin.sin_family = 2;
    sin.sin_addr.s_addr = iph->daddr;
    sin.sin_port = ports[1];
    put_cmsg(msg, SOL_IP, IP_ORIGDSTADDR, sizeof(sin), &sin);
}

// Only a checksum the device summed over the whole packet (CHECKSUM_COMPLETE) can be reported.
// With a non-zero offset, that many bytes, starting tlen past the transport header, are taken out
// of the sum: tlen 8 and offset 100 remove bytes 8 to 107.
void ip_cmsg_recv_checksum(msghdr* msg, sk_buff* skb, int tlen, int offset)
{
    if (skb->ip_summed != CHECKSUM_COMPLETE)
        return;
    __wsum csum = skb->csum;
    // Less the bytes past the part the reader is given.
    if (offset != 0) {
        int tend_off = skb_transport_offset(skb) + tlen;
        csum = csum_sub(csum, skb_checksum(skb, tend_off, offset, 0));
    }
    put_cmsg(msg, SOL_IP, IP_CHECKSUM, sizeof(__wsum), &csum);
}

void ip_cmsg_recv_fragsize(msghdr* msg, sk_buff* skb)
{
    if (!IPCB(skb)->max_frag_len)
        return;
    int val = IPCB(skb)->max_frag_len;
    put_cmsg(msg, SOL_IP, IP_RECVFRAGSIZE, sizeof(val), &val);
}

// ---- Error queue ----

bool ipv4_datagram_support_addr(const skb_errqueue_cb* serr)
{
    // ip_icmp_error and ip_local_error both store an addr_offset that points at a destination
    // address, so ip_recv_error can fill in a name for them. An error of another origin passes
    // only with a non-zero port.
    return serr->ee.ext_origin == SO_EE_ORIGIN_ICMP || serr->ee.ext_origin == SO_EE_ORIGIN_LOCAL || serr->port != be16(0);
}

// Whether the offender address and the receive messages go with the
// error: always for ICMP, for other origins when the reader asked for
// packet info with its timestamps and the packet knows its interface.
bool ipv4_datagram_support_cmsg(const struct sock* sk, sk_buff* skb, int ext_origin)
{
    if (ext_origin == SO_EE_ORIGIN_ICMP)
        return true;
    if (!(READ_ONCE(sk->sk_tsflags) & SOF_TIMESTAMPING_OPT_CMSG))
        return false;
    in_pktinfo* info = PKTINFO_SKB_CB(skb);
    if (!info->ipi_ifindex)
        return false;
    // This test also writes: the packet's source address goes into its packet info, where
    // ip_cmsg_recv_pktinfo picks it up when ip_recv_error then builds the control messages.
    info->ipi_spec_dst = ip_hdr(skb)->saddr;
    return true;
}

}  // namespace

// Either hands the reader timestamp messages, when the socket asked for them and, for some flags,
// the packet carries the matching stamp, or just records the packet's time on the socket. The
// Wi-Fi status is a separate message and does not depend on that choice.
void sock_recv_err_timestamps(msghdr* msg, struct sock* sk, sk_buff* skb)
{
    u32 tsflags = READ_ONCE(sk->sk_tsflags);
    if (sock_flag(sk, SOCK_RCVTSTAMP) || (tsflags & SOF_TIMESTAMPING_RX_SOFTWARE) ||
        (skb->tstamp && (tsflags & SOF_TIMESTAMPING_SOFTWARE)) ||
        (skb_shinfo(skb)->hw_tstamp && (tsflags & SOF_TIMESTAMPING_RAW_HARDWARE)))
        __sock_recv_timestamp(msg, sk, skb);
    else
        sock_write_timestamp(sk, skb->tstamp);
    if (sock_flag(sk, SOCK_WIFI_STATUS) && skb->wifi_acked_valid)
        __sock_recv_wifi_status(msg, sk, skb);
}

// Walks the control messages of a send and stores what they ask for in ipc; a later message
// overrides an earlier one of the same kind. On an error the fields already set stay set,
// including ipc->opt, which nothing here frees, so the caller has to release it on failure too.
int ip_cmsg_send(struct sock* sk, msghdr* msg, ip_send_params* ipc, bool allow_ipv6)
{
    struct net* net = sock_net(sk);
    for (cmsghdr* cmsg = CMSG_FIRSTHDR(msg); cmsg; cmsg = CMSG_NXTHDR(msg, cmsg)) {
        // Must come before the length is used: it refuses a message shorter than its own header or
        // running past the control buffer. Without it the subtraction for dlen below could wrap to
        // a huge value.
        if (!CMSG_OK(msg, cmsg))
            return -EINVAL;
        // Lets an IPv6 socket that sends over IPv4 name its source and interface. Bytes 0 to 11
        // have to be the mapped prefix, else -EINVAL; bytes 12 to 15 are the IPv4 address and 16
        // to 19 the index, hence the minimum of 20. Other SOL_IPV6 messages fall through and are
        // skipped by the level test below.
        if (allow_ipv6 && cmsg->cmsg_level == SOL_IPV6 && cmsg->cmsg_type == IPV6_PKTINFO) {
            // An IPv4-mapped address: 16 address bytes, then the index.
            if (cmsg->cmsg_len < CMSG_LEN(20))
                return -EINVAL;
            unsigned char* d = CMSG_DATA(cmsg);
            static const u8 mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
            if (memcmp(d, mapped_prefix, 12) != 0)
                return -EINVAL;
            int ifindex;
            memcpy(&ifindex, d + 16, 4);
            if (ifindex)
                ipc->oif = ifindex;
            memcpy(&ipc->addr, d + 12, 4);
            continue;
        }
        if (cmsg->cmsg_level == SOL_SOCKET) {
            int err = __sock_cmsg_send(sk, cmsg, &ipc->sockc);
            if (err)
                return err;
            continue;
        }
        // Messages of a foreign level are ignored, while an unknown type at the IP level ends in
        // -EINVAL in the default case.
        if (cmsg->cmsg_level != SOL_IP)
            continue;
        size_t dlen = cmsg->cmsg_len - sizeof(cmsghdr);
        int val;
        switch (cmsg->cmsg_type) {
        // Longer data is cut to IP_OPTS_MAX_BYTES here, whereas ip_set_options refuses it with
        // -EINVAL.
        case IP_RETOPTS: {
            int err = ip_options_get(net, &ipc->opt, KERNEL_SOCKPTR(CMSG_DATA(cmsg)),
                                     int(dlen < IP_OPTS_MAX_BYTES ? dlen : IP_OPTS_MAX_BYTES));
            if (err)
                return err;
            break;
        }
        case IP_PKTINFO: {
            if (cmsg->cmsg_len != CMSG_LEN(sizeof(in_pktinfo)))
                return -EINVAL;
            in_pktinfo info;
            memcpy(&info, CMSG_DATA(cmsg), sizeof(info));
            // Index 0 means no choice and keeps the interface already in oif. The address is
            // always taken over, even when it is zero.
            if (info.ipi_ifindex)
                ipc->oif = info.ipi_ifindex;
            ipc->addr = info.ipi_spec_dst;
            break;
        }
        case IP_TTL:
            if (cmsg->cmsg_len != CMSG_LEN(sizeof(int)))
                return -EINVAL;
            memcpy(&val, CMSG_DATA(cmsg), sizeof(int));
            if (val < 1 || val > 255)
                return -EINVAL;
            ipc->ttl = u8(val);
            break;
        case IP_TOS:
            // Both an int and a single byte are accepted, told apart by the exact message length.
            // The priority is derived along with it: by the index rule of ip_tos2prio, TOS 0x10 is
            // (0x10 >> 1) & 0x0f = 8, priority 6.
            if (cmsg->cmsg_len == CMSG_LEN(sizeof(int)))
                memcpy(&val, CMSG_DATA(cmsg), sizeof(int));
            else if (cmsg->cmsg_len == CMSG_LEN(sizeof(u8)))
                val = *CMSG_DATA(cmsg);
            else
                return -EINVAL;
            if (val < 0 || val > 255)
                return -EINVAL;
            ipc->tos = s16(val);
            ipc->priority = char(rt_tos2priority(u8(val)));
            break;
        case IP_PROTOCOL:
            if (cmsg->cmsg_len != CMSG_LEN(sizeof(int)))
                return -EINVAL;
            memcpy(&val, CMSG_DATA(cmsg), sizeof(int));
            if (val < 1 || val > 255)
                return -EINVAL;
            ipc->protocol = u8(val);
            break;
        default:
            return -EINVAL;
        }
    }
    return 0;
}

// Emits one message per enabled flag, from a single snapshot of the flags. Each handled bit is
// cleared, so the loop ends as soon as none is left. A new message type needs a bit between
// INET_FLAGS_PKTINFO and INET_FLAGS_RECVFRAGSIZE and a case here; tlen and offset matter only for
// the checksum.
void ip_cmsg_recv_offset(msghdr* msg, struct sock* sk, sk_buff* skb, int tlen, int offset)
{
    // The selected messages in the order of their flag bits.
    unsigned long flags = READ_ONCE(inet_sk(sk)->inet_flags) & IP_CMSG_ALL;
    for (unsigned bit = INET_FLAGS_PKTINFO; flags && bit <= INET_FLAGS_RECVFRAGSIZE; bit++) {
        unsigned long mask = 1ul << bit;
        if (!(flags & mask))
            continue;
        flags &= ~mask;
        switch (bit) {
        case INET_FLAGS_PKTINFO:
            ip_cmsg_recv_pktinfo(msg, skb);
            break;
        case INET_FLAGS_TTL:
            ip_cmsg_recv_ttl(msg, skb);
            break;
        case INET_FLAGS_TOS:
            ip_cmsg_recv_tos(msg, skb);
            break;
        case INET_FLAGS_RECVOPTS:
            ip_cmsg_recv_opts(msg, skb);
            break;
        case INET_FLAGS_RETOPTS:
            ip_cmsg_recv_retopts(sock_net(sk), msg, skb);
            break;
        case INET_FLAGS_PASSSEC:
            // No security module gives a context.
            break;
        case INET_FLAGS_ORIGDSTADDR:
            ip_cmsg_recv_dstaddr(msg, skb);
            break;
        case INET_FLAGS_CHECKSUM:
            ip_cmsg_recv_checksum(msg, skb, tlen, offset);
            break;
        case INET_FLAGS_RECVFRAGSIZE:
            ip_cmsg_recv_fragsize(msg, skb);
            break;
        }
    }
}

// Queues a clone because the error record is written over the packet's control block, which the
// caller may still need in the original. The caller keeps its own packet; the clone goes to the
// error queue or is freed. Failures are silent: if the clone or the queueing fails, the error is
// simply lost to the reader.
void ip_icmp_error(struct sock* sk, sk_buff* skb, int err, be16 port, u32 info, u8* payload)
{
    skb = skb_clone(skb, GFP_ATOMIC);
    if (!skb)
        return;
    skb_errqueue_cb* serr = SKB_EXT_ERR(skb);
    serr->ee.ext_errno = u32(err);
    serr->ee.ext_origin = SO_EE_ORIGIN_ICMP;
    const u8* icmph = skb_transport_header(skb);
    serr->ee.ext_type = icmph[0];
    serr->ee.ext_code = icmph[1];
    serr->ee.ext_pad = 0;
    serr->ee.ext_info = info;
    serr->ee.ext_data = 0;
    // The inner header's destination: ICMP header, then the quoted header.
    serr->addr_offset = u16(icmph + 8 + 16 - skb_network_header(skb));
    // The address is kept as an offset from the network header, which ip_recv_error adds back.
    // With a 20-byte outer header it is 20 + 8 + 16 = 44.
    serr->port = port;
    // Moves the data start to the payload, so that this is what the reader of the queue receives.
    // The headers stay in the buffer in front of it, and so the stored offset and ip_hdr keep
    // working.
    if (!skb_pull(skb, unsigned(payload - skb->data))) {
        kfree_skb(skb);
        return;
    }
    // Only destination unreachable (3), time exceeded (11) and parameter problem (12) can carry
    // extensions after the quoted datagram. Byte 5 of the ICMP header gives the length of the
    // quoted part in 32-bit words: 32 there means 128 bytes.
    if (inet_test_bit(INET_FLAGS_RECVERR_RFC4884, sk) &&
        (serr->ee.ext_type == 3 || serr->ee.ext_type == 11 || serr->ee.ext_type == 12))
        ip_icmp_error_rfc4884(skb, &serr->ee, 8, icmph[5] * 4);
    skb_reset_transport_header(skb);
    if (sock_queue_err_skb(sk, skb))
        kfree_skb(skb);
}

// No received packet stands behind a local error, so an otherwise unfilled IP header is made just
// to hold the destination, at the offset ip_recv_error later reads. Nothing is queued unless the
// socket has IP_RECVERR on; ip_icmp_error makes no such test itself.
void ip_local_error(struct sock* sk, int err, be32 daddr, be16 port, u32 info)
{
    if (!inet_test_bit(INET_FLAGS_RECVERR, sk))
        return;
    sk_buff* skb = sock_local_err_skb(sizeof(iphdr));
    if (!skb)
        return;
    iphdr* iph = ip_hdr(skb);
    iph->daddr = daddr;
    sock_queue_local_err(sk, skb, err, info, u16(offsetof(iphdr, daddr)), port);
}

// Takes one queued error and copies its payload to the reader, up to len bytes. Then it fills in
// the name, the control messages and last the IP_RECVERR record, and sock_recv_err_finish
// completes the result. With no packet to report, err from the copy step is returned.
int ip_recv_error(struct sock* sk, msghdr* msg, int len, int* addr_len)
{
    int copied, err;
    sk_buff* skb = sock_recv_err_copy(sk, msg, len, &copied, &err);
    if (!skb)
        return err;
    skb_errqueue_cb* serr = SKB_EXT_ERR(skb);
    auto* sin = static_cast<sockaddr_in*>(msg->msg_name);
    // The name is the destination the failed packet was sent to, whereas the offender below is the
    // sender of the packet that reported the error. addr_len is written only when there is an
    // address to give.
    if (sin && ipv4_datagram_support_addr(serr)) {
        memset(sin, 0, sizeof(*sin));
        sin->sin_family = 2;
        memcpy(&sin->sin_addr.s_addr, skb_network_header(skb) + serr->addr_offset, 4);
        sin->sin_port = serr->port;
        *addr_len = sizeof(*sin);
    }
    struct {
        sock_extended_err ee;
        sockaddr_in offender;
    } errhdr;
    static_assert(sizeof(errhdr) == 32);
    memcpy(&errhdr.ee, &serr->ee, sizeof(sock_extended_err));
    // The whole record goes to the reader, so the offender is cleared first; otherwise stack
    // contents would leak out whenever no offender is filled in. The asserted 32 bytes are 16 for
    // the error and 16 for the address.
    memset(&errhdr.offender, 0, sizeof(errhdr.offender));
    if (ipv4_datagram_support_cmsg(sk, skb, serr->ee.ext_origin)) {
        errhdr.offender.sin_family = 2;
        errhdr.offender.sin_addr.s_addr = ip_hdr(skb)->saddr;
        if (READ_ONCE(inet_sk(sk)->inet_flags) & IP_CMSG_ALL)
            ip_cmsg_recv_offset(msg, sk, skb, 0, 0);
    }
    return sock_recv_err_finish(msg, skb, SOL_IP, IP_RECVERR, &errhdr, sizeof(errhdr), copied);
}

}  // namespace orvek

// ---- Socket options ----

namespace orvek {

namespace {

constexpr int PF_INET = 2;

// Reading a source filter needs RTNL besides the socket lock, as setting one does, and
// do_ip_getsockopt has to know this before it takes the first lock.
bool getsockopt_needs_rtnl(int optname) { return optname == IP_MSFILTER || optname == MCAST_MSFILTER; }

// Joins or leaves a group given in the protocol-independent form. The interface comes as an index
// only, as the address field of the request stays zero. A value longer than the structure is
// accepted, unlike in do_mcast_group_source, which wants the exact size.
int ip_mcast_join_leave(struct sock* sk, int optname, sockptr_t optval, unsigned int optlen)
{
    struct {
        u32 gr_interface;
        mc_sockaddr_storage gr_group;
    } greq;
    static_assert(sizeof(greq) == 132);
    if (optlen < sizeof(greq))
        return -EINVAL;
    if (copy_from_sockptr(&greq, optval, sizeof(greq)))
        return -EFAULT;
    if (greq.gr_group.ss_family != 2)
        return -EINVAL;
    sockaddr_in psin;
    memcpy(&psin, &greq.gr_group, sizeof(psin));
    mc_request mreq{};
    mreq.imr_multiaddr = psin.sin_addr.s_addr;
    mreq.imr_ifindex = int(greq.gr_interface);
    if (optname == MCAST_JOIN_GROUP)
        return ip_mc_join_group(sk, &mreq);
    return ip_mc_leave_group(sk, &mreq);
}

// Maps four options onto one ip_mc_source call. Block and unblock add to and remove from an
// exclude list; joining and leaving a source add to and remove from an include list. Both
// addresses have to be IPv4, else -EADDRNOTAVAIL.
int do_mcast_group_source(struct sock* sk, int optname, sockptr_t optval, unsigned int optlen)
{
    struct {
        u32 gsr_interface;
        mc_sockaddr_storage gsr_group;
        mc_sockaddr_storage gsr_source;
    } greqs;
    static_assert(sizeof(greqs) == 260);
    if (optlen != sizeof(greqs))
        return -EINVAL;
    if (copy_from_sockptr(&greqs, optval, sizeof(greqs)))
        return -EFAULT;
    if (greqs.gsr_group.ss_family != 2 || greqs.gsr_source.ss_family != 2)
        return -EADDRNOTAVAIL;
    sockaddr_in grp, src;
    memcpy(&grp, &greqs.gsr_group, sizeof(grp));
    memcpy(&src, &greqs.gsr_source, sizeof(src));
    mc_source_request mreqs{};
    mreqs.imr_multiaddr = grp.sin_addr.s_addr;
    mreqs.imr_sourceaddr = src.sin_addr.s_addr;
    mreqs.imr_interface = be32(0);
    int omode, add;
    if (optname == MCAST_BLOCK_SOURCE) {
        omode = MCAST_EXCLUDE;
        add = 1;
    } else if (optname == MCAST_UNBLOCK_SOURCE) {
        omode = MCAST_EXCLUDE;
        add = 0;
    } else if (optname == MCAST_JOIN_SOURCE_GROUP) {
        mc_request mreq{};
        mreq.imr_multiaddr = grp.sin_addr.s_addr;
        mreq.imr_ifindex = int(greqs.gsr_interface);
        int err = ip_mc_join_group_ssm(sk, &mreq, MCAST_INCLUDE);
        // -EADDRINUSE means the socket is already in the group, which is normal when a second
        // source is added, so the call goes on to add the source.
        if (err && err != -EADDRINUSE)
            return err;
        omode = MCAST_INCLUDE;
        add = 1;
    } else {
        omode = MCAST_INCLUDE;
        add = 0;
    }
    return ip_mc_source(add, omode, sk, &mreqs, int(greqs.gsr_interface));
}

}  // namespace

// Copies a filter in and checks it, returning a kmalloc buffer that the caller must kfree. The
// error code is set ahead of each test, so on success *err still holds a leftover -EINVAL and must
// not be read; the null return alone signals failure.
mc_group_filter* mc_group_filter_copy_in(sockptr_t optval, unsigned int optlen, unsigned int max_msf, int* err)
{
    constexpr unsigned head = sizeof(mc_group_filter);
    constexpr unsigned ss = sizeof(mc_sockaddr_storage);
    *err = -EINVAL;
    if (optlen < head)
        return nullptr;
    *err = -ENOBUFS;
    if (optlen > unsigned(READ_ONCE(net_core.optmem_max)))
        return nullptr;
    auto* gsf = static_cast<mc_group_filter*>(kmalloc(optlen, GFP_KERNEL));
    *err = -ENOMEM;
    if (!gsf)
        return nullptr;
    *err = -EFAULT;
    if (copy_from_sockptr(gsf, optval, optlen))
        goto fail;
    // The count is checked before it is multiplied.
    *err = -ENOBUFS;
    // At 128 bytes an entry, 0x1ffffff sources take 0xffffff80 bytes, and adding the head would
    // leave the 32-bit range. Such counts are refused, whatever the sysctl limit allows.
    if (gsf->gf_numsrc >= 0x1ffffffu || gsf->gf_numsrc > max_msf)
        goto fail;
    *err = -EINVAL;
    // The buffer must really hold the claimed number of entries, since callers index the list by
    // gf_numsrc. Two sources need the head plus 256 bytes; extra bytes at the end are allowed.
    if (u64(optlen) < u64(head) + u64(gsf->gf_numsrc) * ss)
        goto fail;
    return gsf;
fail:
    kfree(gsf);
    return nullptr;
}

namespace {

// Rewrites the generic filter into a second buffer of the IPv4 form and hands that to
// ip_mc_msfilter, with the interface passed separately as an index. The count has been bounded by
// mc_group_filter_copy_in, so the size computed from it cannot overflow. Both buffers are freed on
// each way out.
int ip_set_mcast_msfilter(struct sock* sk, sockptr_t optval, unsigned int optlen)
{
    int err;
    mc_group_filter* gsf =
        mc_group_filter_copy_in(optval, optlen, unsigned(READ_ONCE(sock_net(sk)->ipv4.sysctl_igmp_max_msf)), &err);
    if (!gsf)
        return err;
    mc_filter* msf = nullptr;
    {
        // The generic form becomes the IPv4 one.
        unsigned msize = mc_filter_size(gsf->gf_numsrc);
        msf = static_cast<mc_filter*>(kmalloc(msize, GFP_KERNEL));
        err = -ENOBUFS;
        if (!msf)
            goto out_free_gsf;
        sockaddr_in psin;
        memcpy(&psin, &gsf->gf_group, sizeof(psin));
        err = -EADDRNOTAVAIL;
        if (psin.sin_family != 2)
            goto out_free_msf;
        msf->imsf_multiaddr = psin.sin_addr.s_addr;
        msf->imsf_interface = be32(0);
        msf->imsf_fmode = gsf->gf_fmode;
        msf->imsf_numsrc = gsf->gf_numsrc;
        // err is still -EADDRNOTAVAIL here, so a single source of another family rejects the whole
        // filter before any of it is applied.
        for (unsigned i = 0; i < gsf->gf_numsrc; i++) {
            memcpy(&psin, &gsf->gf_slist_flex[i], sizeof(psin));
            if (psin.sin_family != 2)
                goto out_free_msf;
            msf->imsf_slist_flex[i] = psin.sin_addr.s_addr;
        }
        err = ip_mc_msfilter(sk, msf, int(gsf->gf_interface));
    }
out_free_msf:
    kfree(msf);
out_free_gsf:
    kfree(gsf);
    return err;
}

// Takes the filter in its native IPv4 form, with no conversion. The interface is named by an
// address inside the structure, hence the index 0 passed on.
int ip_set_msfilter(struct sock* sk, sockptr_t optval, unsigned int optlen)
{
    if (optlen < sizeof(mc_filter))
        return -EINVAL;
    if (optlen > unsigned(READ_ONCE(net_core.optmem_max)))
        return -ENOBUFS;
    auto* msf = static_cast<mc_filter*>(kmalloc(optlen, GFP_KERNEL));
    if (!msf)
        return -ENOMEM;
    int err = -EFAULT;
    if (copy_from_sockptr(msf, optval, optlen))
        goto out;
    err = -ENOBUFS;
    // The count bound comes before the size test: 0x3ffffffc sources of 4 bytes are already
    // 0xfffffff0 bytes. The test after it works in 64 bits, so its sum cannot wrap.
    if (msf->imsf_numsrc >= 0x3ffffffcu || msf->imsf_numsrc > unsigned(READ_ONCE(sock_net(sk)->ipv4.sysctl_igmp_max_msf)))
        goto out;
    err = -EINVAL;
    if (u64(mc_filter_size(0)) + u64(msf->imsf_numsrc) * 4 > optlen)
        goto out;
    err = ip_mc_msfilter(sk, msf, 0);
out:
    kfree(msf);
    return err;
}

// Accepts three forms by length: the full request with an index, its first 8 bytes, or just a
// 4-byte interface address. The request is zeroed first, so the shorter forms leave the index 0
// and the device is looked up by address. Stream sockets are refused.
int set_multicast_if(struct sock* sk, sockptr_t optval, unsigned int optlen)
{
    inet_sock* inet = inet_sk(sk);
    struct net* net = sock_net(sk);
    if (sk->sk_type == SOCK_STREAM || optlen < sizeof(be32))
        return -EINVAL;
    mc_request mreq{};
    if (optlen >= sizeof(mc_request)) {
        if (copy_from_sockptr(&mreq, optval, sizeof(mreq)))
            return -EFAULT;
    } else if (optlen >= 8) {
        if (copy_from_sockptr(&mreq, optval, 8))
            return -EFAULT;
    } else {
        if (copy_from_sockptr(&mreq.imr_address, optval, sizeof(be32)))
            return -EFAULT;
    }
    // With neither index nor address given, the choice is cleared and the call succeeds. An
    // address that belongs to no device leaves the index 0 and ends in -EADDRNOTAVAIL below.
    if (!mreq.imr_ifindex) {
        if (mreq.imr_address == be32(0)) {
            WRITE_ONCE(inet->mc_index, 0);
            inet->mc_addr = be32(0);
            return 0;
        }
        net_device* dev = ip_dev_find(net, mreq.imr_address);
        if (dev) {
            mreq.imr_ifindex = dev->ifindex;
            dev_put(dev);
        }
    }
    // The reference from the address lookup has been dropped again, so both forms meet here and
    // hold a single reference, which is put once the master index has been read.
    net_device* dev = mreq.imr_ifindex ? dev_get_by_index(net, mreq.imr_ifindex) : nullptr;
    if (!dev)
        return -EADDRNOTAVAIL;
    int midx;
    {
        rcu_read_guard g;
        midx = l3mdev_master_ifindex_rcu(dev);
    }
    dev_put(dev);
    // A socket bound to a device may choose that device or one whose L3 master it is bound to.
    // Bound to master 5, it may pick device 8 if the master of 8 is 5.
    if (sk->sk_bound_dev_if && mreq.imr_ifindex != sk->sk_bound_dev_if && midx != sk->sk_bound_dev_if)
        return -EINVAL;
    WRITE_ONCE(inet->mc_index, mreq.imr_ifindex);
    inet->mc_addr = mreq.imr_address;
    return 0;
}

// Sets the default outgoing interface for unicast; index 0 clears it. For a bound socket only the
// master index of the chosen device is compared, while set_multicast_if also compares the device's
// own index.
int set_unicast_if(struct sock* sk, int ifindex, unsigned int optlen)
{
    inet_sock* inet = inet_sk(sk);
    if (optlen != sizeof(int))
        return -EINVAL;
    if (ifindex == 0) {
        WRITE_ONCE(inet->uc_index, 0);
        return 0;
    }
    net_device* dev = dev_get_by_index(sock_net(sk), ifindex);
    if (!dev)
        return -EADDRNOTAVAIL;
    int midx;
    {
        rcu_read_guard g;
        midx = l3mdev_master_ifindex_rcu(dev);
    }
    dev_put(dev);
    if (sk->sk_bound_dev_if && midx != sk->sk_bound_dev_if)
        return -EINVAL;
    WRITE_ONCE(inet->uc_index, ifindex);
    return 0;
}

}  // namespace

// Has to run under the socket lock, which ip_sock_set_tos or do_ip_setsockopt takes. On a stream
// socket the two low bits keep their current value: with tos 0x02, a request for 0x13 gives 0x10 |
// 0x02 = 0x12. There is no range check, and only the low eight bits are stored.
void __ip_sock_set_tos(struct sock* sk, int val)
{
    inet_sock* inet = inet_sk(sk);
    if (sk->sk_type == SOCK_STREAM) {
        // The ECN bits belong to the connection.
        val &= ~3;
        val |= inet->tos & 3;
    }
    // The cached route may depend on the TOS, so a change drops it and the next send looks it up
    // anew. An unchanged value skips this and keeps the route.
    if (inet->tos != u8(val)) {
        WRITE_ONCE(inet->tos, u8(val));
        WRITE_ONCE(sk->sk_priority, rt_tos2priority(u8(val)));
        sk_dst_reset(sk);
    }
}

void ip_sock_set_tos(struct sock* sk, int val)
{
    sockopt_lock_sock(sk);
    __ip_sock_set_tos(sk, val);
    sockopt_release_sock(sk);
}

void ip_sock_set_freebind(struct sock* sk) { inet_set_bit(INET_FLAGS_FREEBIND, sk); }
void ip_sock_set_recverr(struct sock* sk) { inet_set_bit(INET_FLAGS_RECVERR, sk); }
void ip_sock_set_pktinfo(struct sock* sk) { inet_set_bit(INET_FLAGS_PKTINFO, sk); }

// For callers inside the kernel that do not hold the socket lock. The table's setter,
// ip_set_mtu_discover, repeats the range check instead of calling this, since it already runs
// under that lock.
int ip_sock_set_mtu_discover(struct sock* sk, int val)
{
    if (val < 0 || val > IP_PMTUDISC_OMIT)
        return -EINVAL;
    sockopt_lock_sock(sk);
    WRITE_ONCE(inet_sk(sk)->pmtudisc, u8(val));
    sockopt_release_sock(sk);
    return 0;
}

// ---- The option table ----
//
// Each option is a slot of one kind's table: a setter that runs with the
// option's integer already read when the option takes one (a 1-3 byte
// value as one unsigned byte, none as 0), and the locks it is set under.
// An option of no table is unknown (-ENOPROTOOPT).

namespace {

enum ip_opt_lock : u8 {
    IP_SET_LOCKLESS,  // flags and values stored without the socket lock
    IP_SET_SOCK,      // under the socket lock
    IP_SET_RTNL,      // under RTNL and then the socket lock
};

// val is 0 both for a zero value and for an empty one, and also for options that read their value
// themselves. A setter that must tell these apart has to look at optlen.
struct ip_set_args {
    struct sock* sk;
    int optname;
    sockptr_t optval;
    unsigned int optlen;
    int val;
};

struct ip_opt {
    int optname;
    int (*set)(const ip_set_args& a);
    ip_opt_lock lock;
    bool int_val;  // the value is read as an integer first
};

// ---- Flags ----

template <inet_flags Bit>
int ip_set_flag(const ip_set_args& a)
{
    // An empty value arrives as 0 and so clears the flag without an error. Options that should
    // refuse it use ip_set_byte_flag.
    inet_assign_bit(Bit, a.sk, a.val != 0);
    return 0;
}

// A flag that needs at least one byte of value.
template <inet_flags Bit>
int ip_set_byte_flag(const ip_set_args& a)
{
    if (a.optlen < 1)
        return -EINVAL;
    inet_assign_bit(Bit, a.sk, a.val != 0);
    return 0;
}

// A flag of raw sockets alone.
template <inet_flags Bit>
int ip_set_raw_flag(const ip_set_args& a)
{
    if (a.sk->sk_type != SOCK_RAW)
        return -ENOPROTOOPT;
    inet_assign_bit(Bit, a.sk, a.val != 0);
    return 0;
}

// Switching the option off also throws away the errors already queued, so stale ones do not turn
// up if it is switched on again later.
int ip_set_recverr(const ip_set_args& a)
{
    inet_assign_bit(INET_FLAGS_RECVERR, a.sk, a.val != 0);
    if (!a.val)
        skb_errqueue_purge(&a.sk->sk_error_queue);
    return 0;
}

// Either of the two capabilities is enough, and it is checked in the user namespace that owns the
// socket's network namespace. Only switching on needs it; clearing the flag is open to every
// caller.
int ip_set_transparent(const ip_set_args& a)
{
    struct net* net = sock_net(a.sk);
    if (a.val && !sockopt_ns_capable(net->user_ns, CAP_NET_RAW) && !sockopt_ns_capable(net->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    if (a.optlen < 1)
        return -EINVAL;
    inet_assign_bit(INET_FLAGS_TRANSPARENT, a.sk, a.val != 0);
    return 0;
}

int ip_set_recvfragsize(const ip_set_args& a)
{
    if (a.sk->sk_type != SOCK_RAW && a.sk->sk_type != SOCK_DGRAM)
        return -EINVAL;
    inet_assign_bit(INET_FLAGS_RECVFRAGSIZE, a.sk, a.val != 0);
    return 0;
}

int ip_set_recverr_rfc4884(const ip_set_args& a)
{
    // The cast turns negative values into large ones, so a single comparison admits just 0 and 1.
    if (unsigned(a.val) > 1)
        return -EINVAL;
    inet_assign_bit(INET_FLAGS_RECVERR_RFC4884, a.sk, a.val != 0);
    return 0;
}

int ip_set_multicast_all(const ip_set_args& a)
{
    if (a.optlen < 1)
        return -EINVAL;
    if (a.val != 0 && a.val != 1)
        return -EINVAL;
    inet_assign_bit(INET_FLAGS_MC_ALL, a.sk, a.val != 0);
    return 0;
}

// convert_csum is a count and the flag records this option's share in it. It changes only when the
// flag changes, so setting the option twice still counts once. Testing the flag and moving the
// count are separate steps, which is why this entry of the table takes the socket lock.
int ip_set_checksum(const ip_set_args& a)
{
    inet_sock* inet = inet_sk(a.sk);
    if (a.val) {
        if (!inet_test_bit(INET_FLAGS_CHECKSUM, a.sk)) {
            inet->convert_csum++;
            inet_set_bit(INET_FLAGS_CHECKSUM, a.sk);
        }
    } else if (inet_test_bit(INET_FLAGS_CHECKSUM, a.sk)) {
        if (inet->convert_csum > 0)
            inet->convert_csum--;
        inet_clear_bit(INET_FLAGS_CHECKSUM, a.sk);
    }
    return 0;
}

constinit const ip_opt ip_flag_opts[] = {
    {IP_RECVOPTS, ip_set_flag<INET_FLAGS_RECVOPTS>, IP_SET_LOCKLESS, true},
    {IP_RETOPTS, ip_set_flag<INET_FLAGS_RETOPTS>, IP_SET_LOCKLESS, true},
    {IP_PKTINFO, ip_set_flag<INET_FLAGS_PKTINFO>, IP_SET_LOCKLESS, true},
    {IP_RECVTTL, ip_set_flag<INET_FLAGS_TTL>, IP_SET_LOCKLESS, true},
    {IP_RECVTOS, ip_set_flag<INET_FLAGS_TOS>, IP_SET_LOCKLESS, true},
    {IP_PASSSEC, ip_set_flag<INET_FLAGS_PASSSEC>, IP_SET_LOCKLESS, true},
    {IP_ORIGDSTADDR, ip_set_flag<INET_FLAGS_ORIGDSTADDR>, IP_SET_LOCKLESS, true},
    {IP_BIND_ADDRESS_NO_PORT, ip_set_flag<INET_FLAGS_BIND_ADDRESS_NO_PORT>, IP_SET_LOCKLESS, true},
    {IP_HDRINCL, ip_set_raw_flag<INET_FLAGS_HDRINCL>, IP_SET_LOCKLESS, true},
    {IP_NODEFRAG, ip_set_raw_flag<INET_FLAGS_NODEFRAG>, IP_SET_LOCKLESS, true},
    {IP_RECVERR, ip_set_recverr, IP_SET_LOCKLESS, true},
    {IP_FREEBIND, ip_set_byte_flag<INET_FLAGS_FREEBIND>, IP_SET_LOCKLESS, true},
    {IP_TRANSPARENT, ip_set_transparent, IP_SET_LOCKLESS, true},
    {IP_RECVFRAGSIZE, ip_set_recvfragsize, IP_SET_LOCKLESS, true},
    {IP_RECVERR_RFC4884, ip_set_recverr_rfc4884, IP_SET_LOCKLESS, true},
    {IP_MULTICAST_LOOP, ip_set_byte_flag<INET_FLAGS_MC_LOOP>, IP_SET_LOCKLESS, true},
    {IP_MULTICAST_ALL, ip_set_multicast_all, IP_SET_LOCKLESS, true},
    {IP_CHECKSUM, ip_set_checksum, IP_SET_SOCK, true},
};

// ---- The header of sent packets ----

int ip_set_ttl(const ip_set_args& a)
{
    if (a.optlen < 1)
        return -EINVAL;
    // -1 goes back to the system default: it is stored as such, in a signed 16-bit field, and
    // do_ip_getsockopt replaces a negative value by the sysctl. 0 is refused.
    if (a.val != -1 && (a.val < 1 || a.val > 255))
        return -EINVAL;
    WRITE_ONCE(inet_sk(a.sk)->uc_ttl, s16(a.val));
    return 0;
}

int ip_set_minttl(const ip_set_args& a)
{
    if (a.optlen < 1)
        return -EINVAL;
    if (unsigned(a.val) > 255)
        return -EINVAL;
    // The key goes on before the minimum is stored, so no socket has a minimum while the key is
    // still off. A value of 0 does not touch the key.
    if (a.val)
        static_key_enable(&ip4_min_ttl);
    WRITE_ONCE(inet_sk(a.sk)->min_ttl, u8(a.val));
    return 0;
}

int ip_set_router_alert(const ip_set_args& a) { return ip_ra_control(a.sk, a.val ? 1 : 0, nullptr); }

// Replaces the socket's IP options. The new ones are parsed before anything is changed, so a bad
// value leaves the old ones in force. Needs the socket lock, which covers the read of the old
// pointer and the header length update.
int ip_set_options(const ip_set_args& a)
{
    struct sock* sk = a.sk;
    inet_sock* inet = inet_sk(sk);
    if (a.optlen > IP_OPTS_MAX_BYTES)
        return -EINVAL;
    ip_opts_rcu* opt = nullptr;
    int err = ip_options_get(sock_net(sk), &opt, a.optval, int(a.optlen));
    if (err)
        return err;
    ip_opts_rcu* old = rcu_dereference_protected(inet->inet_opt, true);
    // A connection socket's segments carry the options: its MSS makes
    // room for them (an IPv6 socket only while it talks IPv4, connected
    // to a mapped address other than the IPv6 loopback's marker).
    if (inet_test_bit(INET_FLAGS_IS_ICSK, sk) &&
        (sk->sk_family == AF_INET || (!((1u << sk->sk_state) & ((1u << TCP_LISTEN) | (1u << TCP_CLOSE))) &&
                                      sk->sk_daddr != cpu_to_be32(0x7f000006)))) {
        // The header length is adjusted by the difference: replacing 8 bytes of options by 12
        // takes 8 off and adds 12. The MSS is recomputed from the last known path MTU afterwards,
        // since otherwise segments could be too long by the added options.
        inet_connection_sock* icsk = inet_csk(sk);
        if (old)
            icsk->ext_hdr_len = u16(icsk->ext_hdr_len - old->opt.opt_len);
        if (opt)
            icsk->ext_hdr_len = u16(icsk->ext_hdr_len + opt->opt.opt_len);
        icsk->sync_mss(sk, icsk->pmtu_cookie);
    }
    // The new options are published first and the old ones freed only after an RCU grace period,
    // because senders may still be reading them without the socket lock.
    rcu_assign_pointer(inet->inet_opt, opt);
    if (old)
        kfree_rcu(old, rcu);
    return 0;
}

int ip_set_tos(const ip_set_args& a)
{
    __ip_sock_set_tos(a.sk, a.val);
    return 0;
}

int ip_set_mtu_discover(const ip_set_args& a)
{
    if (unsigned(a.val) > unsigned(IP_PMTUDISC_OMIT))
        return -EINVAL;
    WRITE_ONCE(inet_sk(a.sk)->pmtudisc, u8(a.val));
    return 0;
}

constinit const ip_opt ip_header_opts[] = {
    {IP_TTL, ip_set_ttl, IP_SET_LOCKLESS, true},
    {IP_MINTTL, ip_set_minttl, IP_SET_LOCKLESS, true},
    {IP_ROUTER_ALERT, ip_set_router_alert, IP_SET_LOCKLESS, true},
    {IP_OPTIONS, ip_set_options, IP_SET_SOCK, false},
    {IP_TOS, ip_set_tos, IP_SET_SOCK, true},
    {IP_MTU_DISCOVER, ip_set_mtu_discover, IP_SET_SOCK, true},
};

// ---- Interfaces, ports and policy ----

int ip_set_unicast_if(const ip_set_args& a) { return set_unicast_if(a.sk, a.val, a.optlen); }

int ip_set_multicast_ttl(const ip_set_args& a)
{
    if (a.sk->sk_type == SOCK_STREAM || a.optlen < 1)
        return -EINVAL;
    // -1 asks for the default, which is 1 for multicast. Unlike in ip_set_ttl, 0 is a valid value
    // here.
    int val = a.val == -1 ? 1 : a.val;
    if (val < 0 || val > 255)
        return -EINVAL;
    WRITE_ONCE(inet_sk(a.sk)->mc_ttl, u8(val));
    return 0;
}

int ip_set_multicast_if(const ip_set_args& a) { return set_multicast_if(a.sk, a.optval, a.optlen); }

int ip_set_local_port_range(const ip_set_args& a)
{
    if (a.optlen != sizeof(int))
        return -EINVAL;
    // One integer carries both ends: the low 16 bits are the lower port and the high 16 bits the
    // upper. 0xEA60C350 gives 50000 to 60000. A zero end skips the order test, so one side can be
    // set alone.
    u16 lo = u16(u32(a.val) & 0xffff), hi = u16(u32(a.val) >> 16);
    if (lo && hi && lo > hi)
        return -EINVAL;
    inet_sock* inet = inet_sk(a.sk);
    WRITE_ONCE(inet->local_port_range.lo, lo);
    WRITE_ONCE(inet->local_port_range.hi, hi);
    return 0;
}

constinit const ip_opt ip_route_opts[] = {
    {IP_UNICAST_IF, ip_set_unicast_if, IP_SET_SOCK, true},
    {IP_MULTICAST_TTL, ip_set_multicast_ttl, IP_SET_SOCK, true},
    {IP_MULTICAST_IF, ip_set_multicast_if, IP_SET_SOCK, false},
    {IP_IPSEC_POLICY, xfrm_sockopt_set_policy<ip_set_args>, IP_SET_SOCK, false},
    {IP_XFRM_POLICY, xfrm_sockopt_set_policy<ip_set_args>, IP_SET_SOCK, false},
    {IP_LOCAL_PORT_RANGE, ip_set_local_port_range, IP_SET_SOCK, true},
};

// ---- Group memberships and source filters ----

int ip_set_membership(const ip_set_args& a)
{
    // Connection-oriented sockets cannot join groups and get -EPROTO before the value is even
    // looked at.
    if (inet_test_bit(INET_FLAGS_IS_ICSK, a.sk))
        return -EPROTO;
    if (a.optlen < 8)
        return -EINVAL;
    mc_request mreq{};
    // Takes the full request or, for any shorter length from 8 up, just its first 8 bytes; the
    // index then stays 0 and the interface is given by its address.
    if (copy_from_sockptr(&mreq, a.optval, a.optlen >= sizeof(mreq) ? sizeof(mreq) : 8))
        return -EFAULT;
    return a.optname == IP_ADD_MEMBERSHIP ? ip_mc_join_group(a.sk, &mreq) : ip_mc_leave_group(a.sk, &mreq);
}

int ip_set_msfilter_opt(const ip_set_args& a) { return ip_set_msfilter(a.sk, a.optval, a.optlen); }

// The IPv4 counterpart of do_mcast_group_source: the same four pairs of mode and direction, but
// the interface is named by address, so it goes into imr_address for the join and the index passed
// on is 0. As there, -EADDRINUSE from the join is not a failure.
int ip_set_source(const ip_set_args& a)
{
    if (a.optlen != sizeof(mc_source_request))
        return -EINVAL;
    mc_source_request mreqs;
    if (copy_from_sockptr(&mreqs, a.optval, sizeof(mreqs)))
        return -EFAULT;
    int omode, add;
    if (a.optname == IP_BLOCK_SOURCE) {
        omode = MCAST_EXCLUDE;
        add = 1;
    } else if (a.optname == IP_UNBLOCK_SOURCE) {
        omode = MCAST_EXCLUDE;
        add = 0;
    } else if (a.optname == IP_ADD_SOURCE_MEMBERSHIP) {
        mc_request mreq{};
        mreq.imr_multiaddr = mreqs.imr_multiaddr;
        mreq.imr_address = mreqs.imr_interface;
        int err = ip_mc_join_group_ssm(a.sk, &mreq, MCAST_INCLUDE);
        if (err && err != -EADDRINUSE)
            return err;
        omode = MCAST_INCLUDE;
        add = 1;
    } else {
        omode = MCAST_INCLUDE;
        add = 0;
    }
    return ip_mc_source(add, omode, a.sk, &mreqs, 0);
}

int ip_set_join_leave(const ip_set_args& a) { return ip_mcast_join_leave(a.sk, a.optname, a.optval, a.optlen); }

int ip_set_group_source(const ip_set_args& a) { return do_mcast_group_source(a.sk, a.optname, a.optval, a.optlen); }

int ip_set_mcast_msfilter_opt(const ip_set_args& a) { return ip_set_mcast_msfilter(a.sk, a.optval, a.optlen); }

// Each entry here changes group state that is guarded by RTNL, and each setter reads its own
// structure, so none asks for an integer.
constinit const ip_opt ip_group_opts[] = {
    {IP_ADD_MEMBERSHIP, ip_set_membership, IP_SET_RTNL, false},
    {IP_DROP_MEMBERSHIP, ip_set_membership, IP_SET_RTNL, false},
    {IP_MSFILTER, ip_set_msfilter_opt, IP_SET_RTNL, false},
    {IP_BLOCK_SOURCE, ip_set_source, IP_SET_RTNL, false},
    {IP_UNBLOCK_SOURCE, ip_set_source, IP_SET_RTNL, false},
    {IP_ADD_SOURCE_MEMBERSHIP, ip_set_source, IP_SET_RTNL, false},
    {IP_DROP_SOURCE_MEMBERSHIP, ip_set_source, IP_SET_RTNL, false},
    {MCAST_JOIN_GROUP, ip_set_join_leave, IP_SET_RTNL, false},
    {MCAST_LEAVE_GROUP, ip_set_join_leave, IP_SET_RTNL, false},
    {MCAST_JOIN_SOURCE_GROUP, ip_set_group_source, IP_SET_RTNL, false},
    {MCAST_LEAVE_SOURCE_GROUP, ip_set_group_source, IP_SET_RTNL, false},
    {MCAST_BLOCK_SOURCE, ip_set_group_source, IP_SET_RTNL, false},
    {MCAST_UNBLOCK_SOURCE, ip_set_group_source, IP_SET_RTNL, false},
    {MCAST_MSFILTER, ip_set_mcast_msfilter_opt, IP_SET_RTNL, false},
};

// A table is searched only if it is listed here.
constinit const sockopt_kind<ip_opt> ip_opt_kinds[] = {
    sockopt_kind_of(ip_flag_opts),
    sockopt_kind_of(ip_header_opts),
    sockopt_kind_of(ip_route_opts),
    sockopt_kind_of(ip_group_opts),
};

}  // namespace

// Finds the option's entry, reads the integer if the entry wants one, and runs the setter under
// the locks the entry names. The integer is copied in before any lock is taken; setters with
// int_val false copy their value while holding the locks.
int do_ip_setsockopt(struct sock* sk, int level, int optname, sockptr_t optval, unsigned int optlen)
{
    const ip_opt* opt = sockopt_find(ip_opt_kinds, optname);
    int val = 0;
    if (opt && opt->int_val) {
        if (optlen >= sizeof(int)) {
            if (copy_from_sockptr(&val, optval, sizeof(val)))
                return -EFAULT;
        } else if (optlen >= 1) {
            // A short value is one unsigned byte, so 0xff means 255 and never -1: the one-byte
            // form of IP_TTL cannot ask for the default. A value longer than an int is accepted
            // and only its first four bytes count.
            u8 ucval;
            if (copy_from_sockptr(&ucval, optval, 1))
                return -EFAULT;
            val = ucval;
        }
    }
    const ip_set_args a = {.sk = sk, .optname = optname, .optval = optval, .optlen = optlen, .val = val};
    if (opt && opt->lock == IP_SET_LOCKLESS)
        return opt->set(a);

    // RTNL is always taken before the socket lock and released after it; the opposite order could
    // deadlock against other paths. An unknown option also passes through the socket lock and
    // comes out as -ENOPROTOOPT.
    bool needs_rtnl = opt && opt->lock == IP_SET_RTNL;
    if (needs_rtnl)
        rtnl_lock();
    sockopt_lock_sock(sk);
    int err = opt ? opt->set(a) : -ENOPROTOOPT;
    sockopt_release_sock(sk);
    if (needs_rtnl)
        rtnl_unlock();
    return err;
}

// Tries this level first and netfilter second. The excluded options are known here but can still
// yield -ENOPROTOOPT, as IP_HDRINCL does on a socket that is not raw, and that answer must reach
// the caller unchanged.
int ip_setsockopt(struct sock* sk, int level, int optname, sockptr_t optval, unsigned int optlen)
{
    if (level != SOL_IP)
        return -ENOPROTOOPT;
    int err = do_ip_setsockopt(sk, level, optname, optval, optlen);
    // What this level does not know may be a netfilter option.
    if (err == -ENOPROTOOPT && optname != IP_HDRINCL && optname != IP_IPSEC_POLICY && optname != IP_XFRM_POLICY)
        err = nf_setsockopt(sk, PF_INET, optname, optval, optlen);
    return err;
}

namespace {

// Writes an integer result: one byte for a short buffer when the value
// fits, else up to four bytes.
int put_int_result(sockptr_t optval, sockptr_t optlen, int len, int val)
{
    // A buffer of 1 to 3 bytes gets a value such as 64 as one byte, with length 1 written back. A
    // value such as 300 or -1 does not fit, so the first len bytes of the int are copied below
    // instead.
    if (len < int(sizeof(int)) && len > 0 && val >= 0 && val <= 255) {
        u8 ucval = u8(val);
        len = 1;
        if (copy_to_sockptr(optlen, &len, sizeof(int)))
            return -EFAULT;
        if (copy_to_sockptr(optval, &ucval, 1))
            return -EFAULT;
        return 0;
    }
    // A length of 0 ends up here as well: 0 is written back and no value bytes are copied.
    len = len < int(sizeof(int)) ? len : int(sizeof(int));
    if (copy_to_sockptr(optlen, &len, sizeof(int)))
        return -EFAULT;
    if (copy_to_sockptr(optval, &val, size_t(len)))
        return -EFAULT;
    return 0;
}

// Looks up options that are a single flag bit and gives 0 or 1. Failure means only that the option
// is not a flag, and do_ip_getsockopt goes on to its other cases. An option added to ip_flag_opts
// needs an entry here too if it is to be readable.
int get_flag_option(const struct sock* sk, int optname, int* val)
{
    static const struct {
        int opt;
        inet_flags bit;
    } table[] = {
        {IP_HDRINCL, INET_FLAGS_HDRINCL},
        {IP_RECVOPTS, INET_FLAGS_RECVOPTS},
        {IP_RETOPTS, INET_FLAGS_RETOPTS},
        {IP_PKTINFO, INET_FLAGS_PKTINFO},
        {IP_RECVERR, INET_FLAGS_RECVERR},
        {IP_RECVTTL, INET_FLAGS_TTL},
        {IP_RECVTOS, INET_FLAGS_TOS},
        {IP_FREEBIND, INET_FLAGS_FREEBIND},
        {IP_PASSSEC, INET_FLAGS_PASSSEC},
        {IP_TRANSPARENT, INET_FLAGS_TRANSPARENT},
        {IP_ORIGDSTADDR, INET_FLAGS_ORIGDSTADDR},
        {IP_NODEFRAG, INET_FLAGS_NODEFRAG},
        {IP_CHECKSUM, INET_FLAGS_CHECKSUM},
        {IP_BIND_ADDRESS_NO_PORT, INET_FLAGS_BIND_ADDRESS_NO_PORT},
        {IP_RECVFRAGSIZE, INET_FLAGS_RECVFRAGSIZE},
        {IP_RECVERR_RFC4884, INET_FLAGS_RECVERR_RFC4884},
        {IP_MULTICAST_LOOP, INET_FLAGS_MC_LOOP},
        {IP_MULTICAST_ALL, INET_FLAGS_MC_ALL},
    };
    for (const auto& e : table) {
        if (e.opt == optname) {
            *val = inet_test_bit(e.bit, sk);
            return 0;
        }
    }
    return -ENOPROTOOPT;
}

// The value buffer is input as well as output: its head names the group and, in gf_numsrc, how
// many sources the reader has room for. ip_mc_gsfget writes the list straight into the reader's
// buffer behind the head; the head itself and the length follow here.
int ip_get_mcast_msfilter(struct sock* sk, sockptr_t optval, sockptr_t optlen, int len)
{
    constexpr int head = int(sizeof(mc_group_filter));
    if (len < head)
        return -EINVAL;
    mc_group_filter gsf;
    if (copy_from_sockptr(&gsf, optval, sizeof(gsf)))
        return -EFAULT;
    unsigned num = gsf.gf_numsrc;
    int err = ip_mc_gsfget(sk, &gsf, optval.user, int(offsetof(mc_group_filter, gf_slist_flex)));
    if (err)
        return err;
    // The length covers the entries asked for or those present, whichever is fewer. Asking for 10
    // when 3 exist gives the head plus 3 * 128 = 384 bytes; asking for 2 gives the head plus 256.
    if (gsf.gf_numsrc < num)
        num = gsf.gf_numsrc;
    len = head + int(sizeof(mc_sockaddr_storage) * num);
    if (copy_to_sockptr(optlen, &len, sizeof(int)) || copy_to_sockptr(optval, &gsf, sizeof(gsf)))
        return -EFAULT;
    return 0;
}

// IP_PKTOPTIONS of a stream socket: the control messages its receive
// requests would give, from the socket's own state, built into the value
// buffer; the length written back is the part used.
int ip_get_pktoptions(struct sock* sk, sockptr_t optval, sockptr_t optlen, int len)
{
    inet_sock* inet = inet_sk(sk);
    if (sk->sk_type != SOCK_STREAM)
        return -ENOPROTOOPT;
    msghdr msg{};
    // The control buffer is the option's value buffer itself, which lies in kernel or user memory
    // depending on the caller, and put_cmsg has to be told which.
    if (optval.is_kernel) {
        msg.msg_control = optval.kernel;
    } else {
        msg.msg_control_is_user = true;
        msg.msg_control_user = optval.user;
    }
    msg.msg_controllen = size_t(len);
    if (inet_test_bit(INET_FLAGS_PKTINFO, sk)) {
        in_pktinfo info{};
        info.ipi_addr = sk->sk_rcv_saddr;
        info.ipi_spec_dst = sk->sk_rcv_saddr;
        info.ipi_ifindex = inet->mc_index;
        if (put_cmsg(&msg, SOL_IP, IP_PKTINFO, sizeof(info), &info))
            return -EFAULT;
    }
    if (inet_test_bit(INET_FLAGS_TTL, sk)) {
        int hlim = inet->mc_ttl;
        if (put_cmsg(&msg, SOL_IP, IP_TTL, sizeof(hlim), &hlim))
            return -EFAULT;
    }
    if (inet_test_bit(INET_FLAGS_TOS, sk)) {
        int tos = inet->rcv_tos;
        if (put_cmsg(&msg, SOL_IP, IP_TOS, sizeof(tos), &tos))
            return -EFAULT;
    }
    // msg_controllen has been counted down to the space left, so the difference is what was used:
    // 100 given and 68 left writes back 32.
    len -= int(msg.msg_controllen);
    return copy_to_sockptr(optlen, &len, sizeof(int)) ? -EFAULT : 0;
}

}  // namespace

// Works in two passes. TTL values and flags are answered first without a lock; the rest is read
// under the socket lock, with RTNL outside it for the source filters. A case either leaves an
// integer in val, written out at the end, or clears integer because it delivers its own result.
int do_ip_getsockopt(struct sock* sk, int level, int optname, sockptr_t optval, sockptr_t optlen)
{
    inet_sock* inet = inet_sk(sk);
    if (level != SOL_IP)
        return -EOPNOTSUPP;
    bool needs_rtnl = getsockopt_needs_rtnl(optname);
    int len;
    if (copy_from_sockptr(&len, optlen, sizeof(int)))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;

    // Read without the socket lock.
    int val = 0;
    switch (optname) {
    case IP_TTL:
        // A negative value means the socket never chose a TTL or went back to -1, so the
        // namespace's current default is reported.
        val = READ_ONCE(inet->uc_ttl);
        if (val < 0)
            val = READ_ONCE(sock_net(sk)->ipv4.sysctl_ip_default_ttl);
        return put_int_result(optval, optlen, len, val);
    case IP_MINTTL:
        return put_int_result(optval, optlen, len, READ_ONCE(inet->min_ttl));
    default:
        // A zero return means the flag was found; any other option falls through to the locked
        // part.
        if (get_flag_option(sk, optname, &val) == 0)
            return put_int_result(optval, optlen, len, val);
        break;
    }

    if (needs_rtnl)
        rtnl_lock();
    sockopt_lock_sock(sk);
    int err = 0;
    bool integer = true;
    switch (optname) {
    case IP_OPTIONS: {
        integer = false;
        ip_opts_buf buf;
        buf.opt.opt_len = 0;
        ip_opts_rcu* inet_opt = rcu_dereference_protected(inet->inet_opt, true);
        // The options are copied under the lock, since a setter could replace and free them once
        // it is released; the slow copy to the reader then runs unlocked. Setting the length to 0
        // beforehand makes a socket without options read as empty.
        if (inet_opt)
            memcpy(&buf, &inet_opt->opt, sizeof(ip_opts) + inet_opt->opt.opt_len);
        sockopt_release_sock(sk);
        if (needs_rtnl)
            rtnl_unlock();
        if (buf.opt.opt_len == 0) {
            len = 0;
            return copy_to_sockptr(optlen, &len, sizeof(int)) ? -EFAULT : 0;
        }
        ip_options_undo(&buf.opt);
        len = len < buf.opt.opt_len ? len : buf.opt.opt_len;
        if (copy_to_sockptr(optlen, &len, sizeof(int)) || copy_to_sockptr(optval, buf.data, size_t(len)))
            return -EFAULT;
        return 0;
    }
    case IP_TOS:
        val = inet->tos;
        break;
    case IP_MTU_DISCOVER:
        val = inet->pmtudisc;
        break;
    case IP_MTU: {
        auto* dst = static_cast<dst_entry*>(READ_ONCE(sk->sk_dst_cache));
        val = 0;
        if (dst && dst_hold_safe(dst)) {
            val = dst->family_ops && dst->family_ops->mtu ? int(dst->family_ops->mtu(dst)) : 0;
            dst_release(dst);
        }
        // With no usable route there is no MTU to report, and the reader gets -ENOTCONN instead of
        // 0.
        if (!val)
            err = -ENOTCONN;
        break;
    }
    case IP_MULTICAST_TTL:
        val = inet->mc_ttl;
        break;
    case IP_UNICAST_IF:
        val = READ_ONCE(inet->uc_index);
        break;
    case IP_MULTICAST_IF: {
        integer = false;
        // Only the address is reported, not the index. It is read under the lock and copied out
        // after the release; this case returns by itself, so it must drop the lock here.
        be32 addr = inet->mc_addr;
        sockopt_release_sock(sk);
        len = len < 4 ? len : 4;
        if (copy_to_sockptr(optlen, &len, sizeof(int)) || copy_to_sockptr(optval, &addr, size_t(len)))
            return -EFAULT;
        return 0;
    }
    case IP_MSFILTER: {
        integer = false;
        if (len < int(sizeof(mc_filter))) {
            err = -EINVAL;
            break;
        }
        mc_filter msf;
        if (copy_from_sockptr(&msf, optval, sizeof(msf))) {
            err = -EFAULT;
            break;
        }
        err = ip_mc_msfget(sk, &msf, optval.user, static_cast<int __user*>(optlen.user));
        break;
    }
    case MCAST_MSFILTER:
        integer = false;
        err = ip_get_mcast_msfilter(sk, optval, optlen, len);
        break;
    case IP_LOCAL_PORT_RANGE:
        // Packs the ends the way ip_set_local_port_range unpacks them: 50000 and 60000 read back
        // as 0xEA60C350.
        val = int(u32(inet->local_port_range.hi) << 16 | inet->local_port_range.lo);
        break;
    case IP_PROTOCOL:
        val = inet->sk.sk_protocol;
        break;
    case IP_PKTOPTIONS:
        integer = false;
        err = ip_get_pktoptions(sk, optval, optlen, len);
        break;
    default:
        integer = false;
        err = -ENOPROTOOPT;
        break;
    }
    sockopt_release_sock(sk);
    if (needs_rtnl)
        rtnl_unlock();
    // Integer results are written only after the locks are dropped. An error, or a case that has
    // already delivered its result, leaves the value buffer alone here.
    if (err || !integer)
        return err;
    return put_int_result(optval, optlen, len, val);
}

// The entry point for user pointers, with netfilter as the second try. The length is read again
// for netfilter, which works on a local copy that is written back only on success. IP_PKTOPTIONS
// is kept out because it gives -ENOPROTOOPT itself for sockets other than stream.
int ip_getsockopt(struct sock* sk, int level, int optname, char* optval, int* optlen)
{
    int err = do_ip_getsockopt(sk, level, optname, USER_SOCKPTR(optval), USER_SOCKPTR(optlen));
    if (err == -ENOPROTOOPT && optname != IP_PKTOPTIONS) {
        int len;
        if (copy_from_user(&len, optlen, sizeof(int)))
            return -EFAULT;
        err = nf_getsockopt(sk, PF_INET, optname, optval, &len);
        if (err >= 0)
            err = put_user(len, optlen);
        return err;
    }
    return err;
}

// ---- The steps of a datagram send ----

int ip_send_first_hop(const ip_send_params* ipc, be32 daddr, be32* faddr)
{
    *faddr = daddr;
    // The address to route to is the destination unless the options hold a source route, in which
    // case it is the route's first hop. Returns 0 for the first and 1 for the second, so only
    // negative values are errors. A source route with no destination is refused.
    if (!ipc->opt || !ipc->opt->opt.srr_off)
        return 0;
    if (daddr == be32{})
        return -EINVAL;
    *faddr = ipc->opt->opt.first_hop;
    return 1;
}

// Link scope restricts the route lookup to directly connected destinations. The socket, this one
// message or a strict source route can each ask for it, and strict routing needs it because the
// next hop has to be a neighbour.
u8 ip_send_scope(const struct sock* sk, const msghdr* msg, const ip_send_params* ipc)
{
    if (sock_flag(sk, SOCK_LOCALROUTE) || (msg->msg_flags & MSG_DONTROUTE) ||
        (ipc->opt && (ipc->opt->opt.opt_flags & IPOPT_F_STRICT_ROUTE)))
        return RT_SCOPE_LINK;
    return RT_SCOPE_UNIVERSE;
}

// Fills in the interface, and for multicast also the source address, that the send left open from
// the socket's defaults. Returns true for a multicast destination. ipc and saddr are updated in
// place, so this has to run before the route lookup that uses them.
bool ip_send_oif(struct sock* sk, struct net* net, be32 daddr, ip_send_params* ipc, be32* saddr,
                 bool lbcast_by_device)
{
    inet_sock* inet = inet_sk(sk);
    if (ipv4_is_multicast(daddr)) {
        // An L3 master counts as no choice for multicast and gives way to the socket's multicast
        // interface. A source address that is already set is kept.
        if (!ipc->oif || netif_index_is_l3_master(net, ipc->oif))
            ipc->oif = READ_ONCE(inet->mc_index);
        if (*saddr == be32{})
            *saddr = READ_ONCE(inet->mc_addr);
        return true;
    }
    if (!ipc->oif) {
        ipc->oif = READ_ONCE(inet->uc_index);
    } else if (lbcast_by_device && ipv4_is_lbcast(daddr) && READ_ONCE(inet->uc_index)) {
        // A broadcast through a device's L3 master leaves by the device.
        int uc = READ_ONCE(inet->uc_index);
        // With oif 7 the L3 master of device 3 and 3 set through IP_UNICAST_IF, oif becomes 3. If
        // 7 is not the master of 3, the explicit choice stands.
        if (ipc->oif != uc && ipc->oif == l3mdev_master_ifindex_by_index(net, uc))
            ipc->oif = uc;
    }
    return false;
}

// Looks up the route and refuses a broadcast unless the socket has allowed it. On -EACCES *rtp
// still holds the route, so the caller has to release it even though the call failed; after a
// failed lookup *rtp is null.
int ip_send_route(struct net* net, ipv4_flow* fl4, struct sock* sk, rtable** rtp)
{
    rtable* rt = ip_route_output_flow(net, fl4, sk);
    if (IS_ERR(rt)) {
        *rtp = nullptr;
        return int(PTR_ERR(rt));
    }
    *rtp = rt;
    if ((rt->rt_flags & ROUTE_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST))
        return -EACCES;
    return 0;
}

EXPORT_SYMBOL(ip_sock_set_freebind);
EXPORT_SYMBOL(ip_sock_set_mtu_discover);
EXPORT_SYMBOL(ip_sock_set_pktinfo);
EXPORT_SYMBOL(ip_sock_set_recverr);
EXPORT_SYMBOL(ip_sock_set_tos);
EXPORT_SYMBOL(ip_tos2prio);

}  // namespace orvek
