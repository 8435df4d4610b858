// ICMP for IPv4: the error sender and its reverse route lookup, the two
// rate limiters, the reply sender, and the receive side (echo, timestamp,
// extended echo, error delivery to raw sockets and to the quoted
// protocol's error handler), and the RFC 4884 extension reader of queued
// errors.
//
// Every message the host emits is assembled on the one control socket with
// the datagram cork and pushed at once. Bottom halves stay disabled for the
// whole send, which serialises the socket and its namespace pointer.
#include <orvek/export.h>
#include <orvek/icmp.h>

#include <orvek/addrconf.h>
#include <orvek/bottom_half.h>
#include <orvek/checksum.h>
#include <orvek/dst.h>
#include <orvek/errno.h>
#include <orvek/errqueue.h>
#include <orvek/inet_sock.h>
#include <orvek/inetdevice.h>
#include <orvek/inetpeer.h>
#include <orvek/init.h>
#include <orvek/ip_fib.h>
#include <orvek/ip_options.h>
#include <orvek/ipv6_stubs.h>
#include <orvek/jiffies.h>
#include <orvek/l3mdev.h>
#include <orvek/net_namespace.h>
#include <orvek/netfilter.h>
#include <orvek/ping.h>
#include <orvek/printk.h>
#include <orvek/random.h>
#include <orvek/ratelimit.h>
#include <orvek/raw.h>
#include <orvek/route.h>
#include <orvek/sock.h>
#include <orvek/string.h>
#include <orvek/xfrm.h>

#include "af_inet_internal.h"
#include "ip_internal.h"
#include "route_internal.h"

namespace orvek {

// Indexed by the code of a destination-unreachable message, so the order of the entries is the
// mapping. Code 3 (port unreachable) gives ECONNREFUSED with 1, code 4 (fragmentation needed)
// gives EMSGSIZE with 0.
const icmp_err_entry icmp_err_convert[16] = {
    {ENETUNREACH, 0},  {EHOSTUNREACH, 0}, {ENOPROTOOPT, 1},  {ECONNREFUSED, 1},
    {EMSGSIZE, 0},     {EOPNOTSUPP, 0},   {ENETUNREACH, 1},  {EHOSTDOWN, 1},
    {ENONET, 1},       {ENETUNREACH, 1},  {EHOSTUNREACH, 1}, {ENETUNREACH, 0},
    {EHOSTUNREACH, 0}, {EHOSTUNREACH, 1}, {EHOSTUNREACH, 1}, {EHOSTUNREACH, 1},
};

namespace {

using icmp_handler_t = skb_drop_reason (*)(sk_buff* skb);

// Reporting "not dropped" makes icmp_rcv consume the buffer as normally handled traffic, so an
// ignored type does not show up as a drop.
skb_drop_reason icmp_discard(sk_buff*) { return SKB_NOT_DROPPED_YET; }
skb_drop_reason icmp_unreach(sk_buff* skb);
skb_drop_reason icmp_redirect(sk_buff* skb);
skb_drop_reason icmp_echo(sk_buff* skb);
skb_drop_reason icmp_timestamp(sk_buff* skb);
skb_drop_reason icmp_ping_rcv(sk_buff* skb) { return ping_rcv(skb); }

// One row of the dispatch table. The handler leaves the buffer to icmp_rcv, which frees it
// according to the returned reason.
struct icmp_control {
    icmp_handler_t handler;
    // Marks types about which no ICMP error may be sent; __icmp_send checks it on the quoted
    // message and icmp_is_err reads it for the outgoing one.
    bool error;
};

// Indexed by ICMP type, so a type must be checked against NR_ICMP_TYPES before it is used here.
// Types 1, 2, 6, 7, 9 and 10 are discarded on receipt yet still count as errors, which keeps
// __icmp_send silent about them. The extended echo types lie above the table and are dispatched by
// icmp_rcv itself.
constexpr icmp_control icmp_pointers[NR_ICMP_TYPES + 1] = {
    {icmp_ping_rcv, false}, {icmp_discard, true},   {icmp_discard, true},  {icmp_unreach, true},
    {icmp_unreach, true},   {icmp_redirect, true},  {icmp_discard, true},  {icmp_discard, true},
    {icmp_echo, false},     {icmp_discard, true},   {icmp_discard, true},  {icmp_unreach, true},
    {icmp_unreach, true},   {icmp_timestamp, false}, {icmp_discard, false}, {icmp_discard, false},
    {icmp_discard, false},  {icmp_discard, false},  {icmp_discard, false},
};

// The control socket (one: the system has one processor).
struct sock* icmp_sk;

// Two 64 KiB messages with their buffer overhead.
constexpr int ICMP_SNDBUF = 131968;

// The IPv4 dummy address, for messages that would leave from 0.0.0.0.
constexpr be32 INADDR_DUMMY = cpu_to_be32(0xc0000008);

// Takes no lock despite its name: it lends the one control socket to a namespace. The caller must
// already have bottom halves disabled and must call icmp_xmit_unlock before enabling them, or
// another send could change the namespace under this one.
struct sock* icmp_xmit_lock(net* net)
{
    icmp_sk->sk_net = net;
    return icmp_sk;
}

// Points the idle socket back at the initial namespace, so that no pointer to the sender's
// namespace outlives the send.
void icmp_xmit_unlock(struct sock* sk) { sk->sk_net = &init_net; }

// Whether the namespace bucket and the type's mask bit let the message
// through (true when the message is exempt or a credit is there); *apply
// says whether the per-destination limit applies too.
bool icmpv4_global_allow(net* net, int type, int code, bool* apply)
{
    *apply = false;
    // Types beyond the table, such as the extended echo reply, have no mask bit. Leaving here also
    // keeps the shift below within the width of the mask.
    if (type > NR_ICMP_TYPES)
        return true;
    // Path MTU discovery depends on these messages, so neither limit applies to them.
    if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED)
        return true;
    // A clear bit exempts the type. The default mask 0x1818 has bits 3, 4, 11 and 12 set, so echo
    // replies (type 0) are not limited unless the mask is changed.
    if (!((READ_ONCE(net->ipv4.sysctl_icmp_ratemask) >> type) & 1))
        return true;
    // This tests for credit without taking any. The charge follows in icmpv4_xrlim_allow, once the
    // destination is known and has passed its own limit.
    if (icmp_global_allow(net)) {
        *apply = true;
        return true;
    }
    return false;
}

// The gate of icmp_reply. It forwards unchanged, so replies share the exemptions and the bucket of
// the errors.
bool icmpv4_mask_allow(net* net, int type, int code, bool* apply)
{
    return icmpv4_global_allow(net, type, code, apply);
}

// The per-destination limit, run when the global test has set *apply. It needs the finished route
// and flow, because the limit is kept for the address the message will really be sent to.
bool icmpv4_xrlim_allow(net* net, rtable* rt, ipv4_flow* fl4)
{
    dst_entry* dst = &rt->dst;
    bool rc = true;
    // Loopback output skips the per-destination limit but, with rc still true, is charged to the
    // global bucket below.
    if (dst->device && (dst->device->flags & IFF_LOOPBACK))
        goto out;
    {
        // The L3 master's index is part of the peer lookup, so one address seen in two routing
        // domains is limited separately in each.
        int vif = l3mdev_master_ifindex_rcu(dst->device);
        netns_route* nr = net_route(net);
        inet_peer* peer = nr && nr->peers ? inet_getpeer_v4(nr->peers, fl4->daddr, vif) : nullptr;
        rc = inet_peer_xrlim_allow(peer, READ_ONCE(net->ipv4.sysctl_icmp_ratelimit));
    }
out:
    // A message refused for its destination costs no global credit, so one busy destination does
    // not use up the allowance of the others.
    if (rc)
        icmp_global_consume(net);
    return rc;
}

// Copies the quoted bytes while summing them.
int icmp_glue_bits(void* from, char* to, int offset, int len, int odd, sk_buff* skb)
{
    // ip_append_data hands back the pointer that icmp_push_reply gave it as its source argument.
    auto* param = static_cast<icmp_reply_param*>(from);
    // The offset passed in counts from the start of the quoted data; param->offset moves that to
    // the first quoted byte in the source buffer.
    __wsum csum = skb_copy_and_csum_bits(param->skb, param->offset + offset, reinterpret_cast<u8*>(to), len);
    // The flag odd tells that this block starts at an odd position, where its bytes change places
    // within the 16-bit words; csum_block_add allows for that when joining the sums.
    skb->csum = csum_block_add(skb->csum, csum, size_t(odd));
    if (icmp_is_err(param->data.icmph.type))
        nf_ct_attach(skb, param->skb);
    return 0;
}

// Builds the message on the control socket in two steps: ip_append_data copies and sums the
// payload through icmp_glue_bits, then the header is written and the checksum completed over both.
// Must run between icmp_xmit_lock and icmp_xmit_unlock.
void icmp_push_reply(struct sock* sk, icmp_reply_param* param, ipv4_flow* fl4, ip_send_params* ipc, rtable** rt)
{
    // MSG_DONTWAIT because bottom halves are disabled here and the send may not sleep.
    if (ip_append_data(sk, fl4, icmp_glue_bits, param, param->data_len + param->head_len, param->head_len, ipc, rt,
                       MSG_DONTWAIT) < 0) {
        // Whatever was queued before the failure must go, or the next message would be appended to
        // it on the shared socket.
        ip_flush_pending_frames(sk);
        return;
    }
    sk_buff* skb = skb_peek(&sk->sk_write_queue);
    if (!skb)
        return;
    auto* icmph = icmp_hdr(skb);
    // The checksum field is itself part of the summed header and has to be zero while the sum is
    // made.
    param->data.icmph.checksum = 0;
    // head_len covers more than the ICMP header for a timestamp reply: 20 bytes, of which 12 are
    // the three times stored behind it.
    memcpy(icmph, &param->data, size_t(param->head_len));
    __wsum csum = csum_partial(icmph, param->head_len, 0);
    // The queue is a ring closed by its own head, hence the cast in the end test. A message split
    // over several buffers has a partial sum in each, and the one ICMP checksum must cover them
    // all.
    for (sk_buff* s = skb; s != reinterpret_cast<sk_buff*>(&sk->sk_write_queue); s = s->next)
        csum = csum_add(csum, s->csum);
    // Sums are in the board's byte order: the folded value goes out in
    // network order.
    be16 folded = cpu_to_be16(csum_fold(csum));
    memcpy(&icmph->checksum, &folded, 2);
    // The checksum is complete at this point, so nothing further down may compute it again.
    skb->ip_summed = CHECKSUM_NONE;
    ip_push_pending_frames(sk, fl4);
}

// The options record the send passes to IP output (the echoed options), or
// null when there are none.
struct echoed_opts {
    // Only the address of this member is handed on, so the option bytes can be found solely by
    // their position: data has to stay directly behind it.
    ip_opts_rcu head;
    unsigned char data[IP_OPTS_MAX_BYTES];
};

// Joins the echoed options into one record inside buf. The result points into buf, which the
// caller must keep alive until the message has been pushed.
ip_opts_rcu* reply_options(icmp_reply_param* param, echoed_opts* buf)
{
    if (!param->reply_opts.opt.opt_len)
        return nullptr;
    buf->head.opt = param->reply_opts.opt;
    memcpy(buf->data, param->reply_opts.data, param->reply_opts.opt.opt_len);
    return &buf->head;
}

// Finds the route for an error about skb_in, first as a plain flow back to the sender, then, if no
// transform took effect, as the reverse of the quoted packet's flow. Returns a route the caller
// must release, or an error pointer. On success fl4 holds the flow to send with, which may differ
// from the one built at the start.
rtable* icmp_route_lookup(net* net, ipv4_flow* fl4, sk_buff* skb_in, const iphdr* iph, be32 saddr, u8 tos, u32 mark,
                          int type, int code, icmp_reply_param* param)
{
    clear_record(fl4);
    // With a source route among the echoed options, the packet first goes to that route's first
    // hop and not straight to the sender.
    fl4->daddr = param->reply_opts.opt.srr_off ? param->reply_opts.opt.first_hop : iph->saddr;
    fl4->saddr = saddr;
    fl4->flowi4_mark = mark;
    fl4->flowi4_uid = u32(net_root_uid(net));
    fl4->flowi4_tos = tos & IPTOS_RT_MASK;
    fl4->flowi4_proto = IPPROTO_ICMP;
    // The ICMP type and code travel in the port fields' bytes.
    u8 tc[2] = {u8(type), u8(code)};
    memcpy(&fl4->fl4_dport, tc, 2);
    fl4->flowi4_iif = LOOPBACK_IFINDEX;
    // An error raised on the output path can have no receiving device; the device of the packet's
    // route stands in.
    net_device* in_dev = skb_in->dev ? skb_in->dev : skb_dst(skb_in)->device;
    fl4->flowi4_oif = l3mdev_master_ifindex_rcu(in_dev);

    rtable* rt = ip_route_output_key_hash(net, fl4, skb_in);
    if (IS_ERR(rt))
        return rt;
    // Kept to tell afterwards whether the transform lookup replaced the plain route.
    rtable* rt2 = rt;

    dst_entry* d = xfrm_lookup_with_ifid(net, &rt->dst, fl4, AF_INET, nullptr, 0, 0);
    rt = IS_ERR(d) ? reinterpret_cast<rtable*>(d) : dst_rtable(d);
    if (!IS_ERR(rt)) {
        // A different route means that a transform applies, and it is final. A plain route is
        // final too when the destination is local; otherwise it is held as the fallback for the
        // second attempt.
        if (rt != rt2)
            return rt;
        if (inet_addr_type_dev_table(net, rt->dst.device, fl4->daddr) == RTN_LOCAL)
            return rt;
    } else if (PTR_ERR(rt) == -EPERM) {
        // Policy forbids the plain flow, but the reversed flow may still be allowed. Going on with
        // null means that there is no fallback route to return or release.
        rt = nullptr;
    } else {
        return rt;
    }

    ipv4_flow fl4_dec;
    // Reads the quoted packet's flow in reverse. For a packet from A to B, fl4_dec runs from B to
    // A, the direction the error travels.
    int err = __xfrm_decode_session(net, skb_in, &fl4_dec, AF_INET, 1);
    if (err)
        goto relookup_failed;

    // The quoted packet was addressed to this host, so the reversed flow starts here and an
    // ordinary output lookup will do.
    if (inet_addr_type_dev_table(net, rt ? rt->dst.device : nullptr, fl4_dec.saddr) == RTN_LOCAL) {
        rt2 = ip_route_output_key_hash(net, &fl4_dec, skb_in);
        if (IS_ERR(rt2))
            err = int(PTR_ERR(rt2));
    } else {
        // For a forwarded packet the reversed flow would arrive from outside. With a packet from A
        // to B, fl4_2 is turned back to run from A to B, its route yields the device facing B, and
        // the input lookup then asks where a packet from B to A entering by that device would go.
        ipv4_flow fl4_2 = fl4_dec;
        be32 a = fl4_2.saddr;
        fl4_2.saddr = fl4_2.daddr;
        fl4_2.daddr = a;
        // Ports are exchanged just for protocols that have them; elsewhere the same fields can
        // hold other data, such as the ICMP type and code.
        if (fl4_2.flowi4_proto == IPPROTO_TCP || fl4_2.flowi4_proto == IPPROTO_UDP ||
            fl4_2.flowi4_proto == 33 || fl4_2.flowi4_proto == 132) {
            be16 p = fl4_2.fl4_sport;
            fl4_2.fl4_sport = fl4_2.fl4_dport;
            fl4_2.fl4_dport = p;
        }
        fl4_2.flowi4_oif = l3mdev_master_ifindex_rcu(in_dev);
        // The source is a remote host's address, which an output lookup would otherwise reject as
        // not being local.
        fl4_2.flowi4_flags |= FLOWI_FLAG_ANYSRC;
        rt2 = ip_route_output_key_hash(net, &fl4_2, nullptr);
        if (IS_ERR(rt2)) {
            err = int(PTR_ERR(rt2));
            goto relookup_failed;
        }
        // The input route the reversed flow would take, with skb_in's own
        // route set aside meanwhile.
        unsigned long orefdst = skb_in->dst_ref;
        skb_in->dst_ref = 0;
        net_device* route_lookup_dev = rt2->dst.device;
        err = ip_route_input_noref(skb_in, fl4_dec.daddr, fl4_dec.saddr, tos, route_lookup_dev);
        // The output route was needed for its device alone, so its reference is dropped once the
        // input lookup is done with that device.
        dst_release(&rt2->dst);
        rt2 = skb_rtable(skb_in);
        if (!err && rt2) {
            // The input lookup may attach its route without a reference. Taking one here gives rt2
            // a reference of its own in either case, which the branches below can release.
            if (skb_dst_is_noref(skb_in))
                dst_hold(&rt2->dst);
        } else {
            rt2 = nullptr;
        }
        // Put back before the result is judged, so that every path out leaves skb_in with the
        // route it came with.
        skb_in->dst_ref = orefdst;
        // A local result contradicts the test above, which found that the address is not local;
        // the attempt is given up.
        if (!err && rt2 && rt2->rt_type == RTN_LOCAL) {
            if (net_ratelimit())
            pr_warn("icmp: detected local route for %pI4 during ICMP sending, src %pI4\n",
                                 &fl4_dec.daddr, &fl4_dec.saddr);
            dst_release(&rt2->dst);
            err = -EINVAL;
        } else if (!err && rt2 && rt2->rt_type == RTN_UNREACHABLE) {
            dst_release(&rt2->dst);
            err = -EINVAL;
        } else if (!err && !rt2) {
            // A lookup that gave neither an error nor a route must still end as a failure, or the
            // transform lookup below would be handed a null route.
            err = -EINVAL;
        }
    }
    if (err)
        goto relookup_failed;

    d = xfrm_lookup_with_ifid(net, &rt2->dst, &fl4_dec, AF_INET, nullptr, XFRM_LOOKUP_ICMP, 0);
    if (!IS_ERR(d)) {
        if (rt)
            dst_release(&rt->dst);
        // The caller sends with fl4, so it has to become the flow for which this transform was
        // chosen; the fallback route is released first because it will not be returned.
        memcpy(fl4, &fl4_dec, sizeof(*fl4));
        return dst_rtable(d);
    }
    err = int(PTR_ERR(d));
    // Here the refusal is final: the fallback route is dropped as well, so the error is not sent
    // around the policy.
    if (err == -EPERM) {
        if (rt)
            dst_release(&rt->dst);
        return reinterpret_cast<rtable*>(ERR_PTR(err));
    }

relookup_failed:
    // Any other failure of the second attempt falls back to the plain route when there is one.
    if (rt)
        return rt;
    return reinterpret_cast<rtable*>(ERR_PTR(err));
}

}  // namespace

// Accepts any integer: types outside the table, negative ones included, are not errors.
bool icmp_is_err(int type) { return type >= 0 && type <= NR_ICMP_TYPES && icmp_pointers[type].error; }

// A token bucket refilled on demand, without a timer. While credit remains no time is read; once
// it is used up, the time since the last refill is turned into new credit. Nothing is taken here;
// icmp_global_consume does that.
bool icmp_global_allow(net* net)
{
    if (atomic_read(&net->ipv4.icmp_global_credit) > 0)
        return true;
    u32 now = u32(jiffies);
    u32 oldstamp = u32(atomic_read(&net->ipv4.icmp_global_stamp));
    // Unsigned subtraction gives the right distance even when jiffies has wrapped between the two
    // stamps.
    u32 delta = now - oldstamp;
    if (delta < 2)
        return false;
    // Idle time counts for one second at most, which bounds the refill to one second's worth.
    if (delta > HZ)
        delta = HZ;
    // With 1000 messages per second, a delta of HZ / 50 gives 20 credits.
    u64 incr = u64(READ_ONCE(net->ipv4.sysctl_icmp_msgs_per_sec)) * delta / HZ;
    // Leaving before the stamp is moved lets the elapsed ticks add up; at a low rate, advancing it
    // here would lose them and the bucket might never refill.
    if (!incr)
        return false;
    // The exchange lets one caller claim the interval. One that loses the race adds nothing, since
    // the winner does the refill, and is still let through.
    if (atomic_cmpxchg(&net->ipv4.icmp_global_stamp, int(oldstamp), int(now)) == int(oldstamp)) {
        int burst = READ_ONCE(net->ipv4.sysctl_icmp_msgs_burst);
        int old = atomic_read(&net->ipv4.icmp_global_credit);
        for (;;) {
            // Credit 45 plus 20 makes 65 and is cut to the burst of 50. The sum is 64 bits wide so
            // that large settings cannot overflow it.
            s64 want = s64(old) + s64(incr);
            int next = want > burst ? burst : int(want);
            int seen = atomic_cmpxchg(&net->ipv4.icmp_global_credit, old, next);
            if (seen == old)
                break;
            // A concurrent icmp_global_consume changed the credit; the sum is made again from the
            // value just seen.
            old = seen;
        }
    }
    return true;
}

// Charges 0, 1 or 2 credits, one on average. As icmp_global_allow merely asks for credit above
// zero, a charge of 2 against a credit of 1 leaves -1, which the next refill has to make up.
void icmp_global_consume(net* net)
{
    u8 r;
    unsigned int credits;
    // (3 r) / 256 is 0, 1 or 2 with equal chances once the draws whose
    // (3 r) mod 256 is 0 are thrown away.
    do {
        r = get_random_u8();
        credits = (3u * r) & 0xff;
    } while (credits == 0);
    // Only r = 0 is drawn again, leaving 255 values: 1 to 85 give 0, 86 to 170 give 1 and 171 to
    // 255 give 2, 85 values each.
    credits = (3u * r) >> 8;
    if (credits)
        atomic_sub_return(int(credits), &net->ipv4.icmp_global_credit);
}

void icmp_out_count(net*, unsigned char) {}

// Sends an ICMP error quoting skb_in, which stays the caller's. All refusals are silent. info is
// copied as it stands into the header's second word, so it must be in network order.
void __icmp_send(sk_buff* skb_in, int type, int code, be32 info, const ip_opts* opt)
{
    rtable* rt = skb_rtable(skb_in);
    if (!rt)
        return;
    // The namespace is taken from a device, so a packet with neither a routed nor a receiving
    // device cannot be answered.
    net_device* dev = rt->dst.device ? rt->dst.device : skb_in->dev;
    if (!dev)
        return;
    net* net = dev_net(dev);

    // The quoted header must lie inside the buffer.
    iphdr* iph = ip_hdr(skb_in);
    if (reinterpret_cast<u8*>(iph) < skb_in->head ||
        reinterpret_cast<u8*>(iph) + sizeof(iphdr) > skb_tail_pointer(skb_in))
        return;
    if (skb_in->pkt_type != PACKET_HOST)
        return;
    if (rt->rt_flags & (ROUTE_BROADCAST | ROUTE_MULTICAST))
        return;
    // Later fragments lack the transport header, so the sender could not match the error to a
    // connection; just the fragment at offset zero is reported.
    if (be16_to_cpu(iph->frag_off) & IP_OFFSET)
        return;
    if (icmp_is_err(type) && iph->protocol == IPPROTO_ICMP) {
        // Never an error about an error, nor about an unknown type.
        u8 itype;
        // skb_copy_bits counts from skb->data, which need not be at the IP header. The distance
        // between the two is added to the header length, 20 bytes for an ihl of 5.
        int off = int(reinterpret_cast<u8*>(iph) - skb_in->data) + int(iph_ihl(iph) * 4);
        if (skb_copy_bits(skb_in, off, &itype, 1))
            return;
        if (itype > NR_ICMP_TYPES || icmp_pointers[itype].error)
            return;
    }

    local_bh_disable();
    bool apply = false;
    // Packets that came in over loopback skip both limits: the test is cut short and apply stays
    // false.
    if (!(skb_in->dev && (skb_in->dev->flags & IFF_LOOPBACK)) && !icmpv4_global_allow(net, type, code, &apply)) {
        local_bh_enable();
        return;
    }

    struct sock* sk = icmp_xmit_lock(net);
    icmp_reply_param icmp_param;
    clear_record(&icmp_param);
    ipv4_flow fl4;
    ip_send_params ipc;
    clear_record(&ipc);
    echoed_opts echo;
    // By default the error comes from the address the packet was sent to.
    be32 saddr = iph->daddr;
    u8 tos;
    u32 mark;

    if (!(rt->rt_flags & ROUTE_LOCAL)) {
        // That address is not ours when forwarding. Zero leaves the choice to the route lookup
        // unless the setting below picks an address of the receiving interface.
        saddr = be32{};
        if (rt_is_input_route(rt) && READ_ONCE(net->ipv4.sysctl_icmp_errors_use_inbound_ifaddr)) {
            rcu_read_guard rcu;
            int iif = rt->rt_iif ? rt->rt_iif : skb_in->iif;
            net_device* in = dev_get_by_index_rcu(net, iif);
            if (in)
                saddr = inet_select_addr(in, iph->saddr, RT_SCOPE_LINK);
        }
    }
    tos = icmp_is_err(type) ? u8((iph->tos & IPTOS_RT_MASK) | 0xc0) : iph->tos;
    mark = READ_ONCE(net->ipv4.sysctl_fwmark_reflect) ? skb_in->mark : 0;

    if (__ip_options_echo(net, &icmp_param.reply_opts.opt, skb_in, opt))
        goto out_unlock;

    icmp_param.data.icmph.type = u8(type);
    icmp_param.data.icmph.code = u8(code);
    icmp_param.data.icmph.un.gateway = info;
    icmp_param.data.icmph.checksum = 0;
    icmp_param.skb = skb_in;
    icmp_param.offset = skb_network_offset(skb_in);
    inet_sk(sk)->tos = tos;
    ipc.tos = -1;
    ipc.addr = iph->saddr;
    ipc.opt = reply_options(&icmp_param, &echo);
    ipc.sockc.mark = mark;

    // The mask 0xfc removes the two ECN bits, which are not part of the routing key.
    rt = icmp_route_lookup(net, &fl4, skb_in, iph, saddr, u8(tos & 0xfc), mark, type, code, &icmp_param);
    if (IS_ERR(rt))
        goto out_unlock;

    // Runs after the route lookup because the limit is kept per final destination, which the
    // lookup may have changed.
    if (apply && !icmpv4_xrlim_allow(net, rt, &fl4))
        goto ende;

    {
        // At most 576 bytes in all, the quoted header always whole.
        unsigned int mtu = ip_dst_mtu(&rt->dst);
        // With an MTU of 1500 and no options this leaves 576 - 20 - 8 = 548 bytes for the quote;
        // 40 bytes of options reduce it to 508.
        int room = int(mtu < 576 ? mtu : 576);
        room -= int(sizeof(iphdr)) + icmp_param.reply_opts.opt.opt_len;
        room -= int(sizeof(icmphdr));
        if (room <= int(sizeof(iphdr)))
            goto ende;
        // The quote starts at the IP header, so the bytes in front of it are taken off the
        // buffer's length.
        int left = int(skb_in->len) - icmp_param.offset;
        icmp_param.data_len = left < room ? left : room;
        icmp_param.head_len = int(sizeof(icmphdr));
    }
    if (fl4.saddr == be32{})
        fl4.saddr = INADDR_DUMMY;
    icmp_push_reply(sk, &icmp_param, &fl4, &ipc, &rt);
ende:
    ip_rt_put(rt);
// Failures before a route was obtained enter here, past the release: rt is then an error pointer
// or still skb_in's own route, which is not ours to put.
out_unlock:
    icmp_xmit_unlock(sk);
    local_bh_enable();
}

// Passes an empty options record, so no options are read from the buffer's control block, unlike
// in icmp_reply.
void icmp_ndo_send(sk_buff* skb_in, int type, int code, be32 info)
{
    // No connection tracker exists: nothing is ever translated.
    ip_opts opts;
    clear_record(&opts);
    __icmp_send(skb_in, type, code, info, &opts);
}

// Answers the request in skb with the message prepared in param: the caller fills in type, code
// and lengths, and this adds the options, addresses and route. The request stays the caller's, and
// failures are silent.
void icmp_reply(icmp_reply_param* param, sk_buff* skb)
{
    rtable* rt = skb_rtable(skb);
    net* net = dev_net(rt->dst.device);
    u32 mark = READ_ONCE(net->ipv4.sysctl_fwmark_reflect) ? skb->mark : 0;
    if (__ip_options_echo(net, &param->reply_opts.opt, skb, &IPCB(skb)->opt))
        return;

    local_bh_disable();
    bool apply = false;
    if (!icmpv4_mask_allow(net, param->data.icmph.type, param->data.icmph.code, &apply)) {
        local_bh_enable();
        return;
    }
    struct sock* sk = icmp_xmit_lock(net);
    param->data.icmph.checksum = 0;
    const iphdr* iph = ip_hdr(skb);
    inet_sk(sk)->tos = iph->tos;
    echoed_opts echo;
    ip_send_params ipc;
    clear_record(&ipc);
    ipc.tos = -1;
    ipc.addr = iph->saddr;
    ipc.sockc.mark = mark;
    be32 daddr = iph->saddr;
    ipc.opt = reply_options(param, &echo);
    // With a source route the reply is routed to the first hop, while ipc.addr keeps the real
    // destination.
    if (ipc.opt && param->reply_opts.opt.srr_off)
        daddr = param->reply_opts.opt.first_hop;

    ipv4_flow fl4;
    clear_record(&fl4);
    fl4.daddr = daddr;
    // The request may have been sent to a broadcast address, which cannot serve as a source, so
    // the source is computed from the received packet.
    fl4.saddr = fib_compute_spec_dst(skb);
    fl4.flowi4_mark = mark;
    fl4.flowi4_uid = u32(net_root_uid(net));
    fl4.flowi4_tos = iph->tos & IPTOS_RT_MASK;
    fl4.flowi4_proto = IPPROTO_ICMP;
    fl4.flowi4_iif = LOOPBACK_IFINDEX;
    fl4.flowi4_oif = l3mdev_master_ifindex_rcu(skb->dev);
    rt = ip_route_output_flow(net, &fl4, nullptr);
    if (IS_ERR(rt))
        goto out_unlock;
    // An exempt reply passes without touching the peer limit or the global credit.
    if (!apply || icmpv4_xrlim_allow(net, rt, &fl4))
        icmp_push_reply(sk, param, &fl4, &ipc, &rt);
    ip_rt_put(rt);
out_unlock:
    icmp_xmit_unlock(sk);
    local_bh_enable();
}

// ---- Receive ----

namespace {

// Delivers the error whose quoted header is at skb->data.
void icmp_socket_deliver(sk_buff* skb, u32 info)
{
    const iphdr* iph = reinterpret_cast<const iphdr*>(skb->data);
    // Besides the quoted IP header, eight bytes of the transport header are made linear, enough
    // for the ports or an ICMP header; icmp_err reads the latter without a check of its own.
    if (!pskb_may_pull(skb, iph_ihl(iph) * 4 + 8))
        return;
    // The pull may have moved the data, so the pointer is taken again.
    iph = reinterpret_cast<const iphdr*>(skb->data);
    int protocol = iph->protocol;
    if (protocol == 255)
        return;
    // Raw sockets are told whether or not a handler is registered for the quoted protocol.
    raw_icmp_error(skb, protocol, info);
    const net_protocol* ipprot = READ_ONCE(inet_protos[protocol]);
    if (ipprot && ipprot->error_handler)
        ipprot->error_handler(skb, info);
}

// Handles the error types that carry no route change. It turns the header's second word into info,
// in host order: the MTU for fragmentation needed, the pointer for a parameter problem, otherwise
// 0.
skb_drop_reason icmp_unreach(sk_buff* skb)
{
    net* net = dev_net(skb_dst(skb)->device);
    if (!pskb_may_pull(skb, sizeof(iphdr)))
        return SKB_DROP_REASON_NOT_SPECIFIED;
    const icmphdr* icmph = icmp_hdr(skb);
    const iphdr* iph = reinterpret_cast<const iphdr*>(skb->data);
    if (iph_ihl(iph) < 5)
        return SKB_DROP_REASON_IP_INHDR;

    u32 info = 0;
    switch (icmph->type) {
    case ICMP_DEST_UNREACH:
        if ((icmph->code & 15) == ICMP_FRAG_NEEDED) {
            // Mode 0 accepts the reported MTU, 2 ignores the message, and 3 accepts it just for
            // protocols flagged as checking ICMP strictly. Other values deliver the error with an
            // info of 0.
            switch (READ_ONCE(net->ipv4.sysctl_ip_no_pmtu_disc)) {
            case 0:
                info = be16_to_cpu(icmph->un.frag.mtu);
                break;
            case 2:
                return SKB_NOT_DROPPED_YET;
            case 3: {
                const net_protocol* p = READ_ONCE(inet_protos[iph->protocol]);
                if (!p || !(p->flags & NET_PROTO_STRICT_ICMP_TAGS))
                    return SKB_NOT_DROPPED_YET;
                info = be16_to_cpu(icmph->un.frag.mtu);
                break;
            }
            default:
                break;
            }
        }
        // Checked after the masked test above, where a code such as 20 also matches 4; this stops
        // it before delivery.
        if (icmph->code > NR_ICMP_UNREACH)
            return SKB_NOT_DROPPED_YET;
        break;
    case ICMP_PARAMETERPROB:
        // The pointer is the first byte of the word: 0x14000000 becomes 20, the byte right behind
        // a header without options.
        info = u32(be32_to_cpu(icmph->un.gateway) >> 24);
        break;
    case ICMP_TIME_EXCEEDED:
        if (icmph->code == ICMP_EXC_FRAGTIME)
            return SKB_NOT_DROPPED_YET;
        break;
    default:
        break;
    }

    // With the setting at its default of 1 this test is skipped and the error is delivered. At 0,
    // an error quoting a packet sent to a broadcast address is logged, within the log's rate
    // limit, and ignored.
    if (!READ_ONCE(net->ipv4.sysctl_icmp_ignore_bogus_error_responses) &&
        inet_addr_type_dev_table(net, skb->dev, iph->daddr) == RTN_BROADCAST) {
        if (net_ratelimit())
            pr_warn("icmp: %pI4 sent an invalid ICMP type %u, code %u error to a broadcast: %pI4 on %s\n",
                             &ip_hdr(skb)->saddr, icmph->type, icmph->code, &iph->daddr,
                             skb->dev ? skb->dev->name : "");
        return SKB_NOT_DROPPED_YET;
    }
    icmp_socket_deliver(skb, info);
    return SKB_NOT_DROPPED_YET;
}

skb_drop_reason icmp_redirect(sk_buff* skb)
{
    // A message that is too short and a failed pull are told apart, so the drop reason shows
    // whether the packet or memory was at fault.
    if (skb->len < sizeof(iphdr))
        return SKB_DROP_REASON_PKT_TOO_SMALL;
    if (!pskb_may_pull(skb, sizeof(iphdr)))
        return SKB_DROP_REASON_NOMEM;
    // The gateway goes on as received, in network order.
    u32 gw;
    memcpy(&gw, &icmp_hdr(skb)->un.gateway, sizeof(gw));
    icmp_socket_deliver(skb, gw);
    return SKB_NOT_DROPPED_YET;
}

// Serves both the plain and the extended echo request. Either way the payload returns unchanged
// and the header copy keeps the identifier.
skb_drop_reason icmp_echo(sk_buff* skb)
{
    net* net = dev_net(skb_dst(skb)->device);
    if (READ_ONCE(net->ipv4.sysctl_icmp_echo_ignore_all))
        return SKB_NOT_DROPPED_YET;
    icmp_reply_param param;
    clear_record(&param);
    param.data.icmph = *icmp_hdr(skb);
    param.skb = skb;
    param.offset = 0;
    // skb->data is already past the ICMP header, so the whole remainder is echoed: a 64-byte
    // request gives 56 bytes of data behind an 8-byte header.
    param.data_len = int(skb->len);
    param.head_len = int(sizeof(icmphdr));
    if (param.data.icmph.type == ICMP_ECHO)
        param.data.icmph.type = ICMP_ECHOREPLY;
    else if (!icmp_build_probe(skb, &param.data.icmph))
        return SKB_NOT_DROPPED_YET;
    icmp_reply(&param, skb);
    return SKB_NOT_DROPPED_YET;
}

skb_drop_reason icmp_timestamp(sk_buff* skb)
{
    if (skb->len < 4)
        return SKB_DROP_REASON_PKT_TOO_SMALL;
    icmp_reply_param param;
    clear_record(&param);
    // One clock reading serves as both the receive and the transmit time; the sender's own time is
    // copied back byte for byte.
    param.data.times[1] = inet_current_timestamp();
    param.data.times[2] = param.data.times[1];
    if (skb_copy_bits(skb, 0, &param.data.times[0], 4))
        return SKB_DROP_REASON_PKT_TOO_SMALL;
    param.data.icmph = *icmp_hdr(skb);
    param.data.icmph.type = ICMP_TIMESTAMPREPLY;
    param.data.icmph.code = 0;
    param.skb = skb;
    param.offset = 0;
    // The reply lies wholly in param: 8 bytes of header and three times of 4 bytes make a head of
    // 20, and nothing is quoted from the request.
    param.data_len = 0;
    param.head_len = int(sizeof(icmphdr)) + 12;
    icmp_reply(&param, skb);
    return SKB_NOT_DROPPED_YET;
}

// The inbound IPsec policy check: a device's decryption result first, then
// the no-policy flag, then the policies.
bool icmp_policy_check(sk_buff* skb) { return ip_xfrm_policy_check(dev_net(skb->dev), skb, false); }

// An error that the policy refused passes when it came through an
// association marked for ICMP and the datagram it quotes would pass, in
// the reverse direction. A drop reason, or 0 to accept.
skb_drop_reason icmp_policy_check_quoted(sk_buff* skb)
{
    return xfrm_icmp_quoted_policy_check(skb, AF_INET, sizeof(icmphdr), sizeof(iphdr));
}

bool icmp_checksum_ok(sk_buff* skb)
{
    if (skb->ip_summed == CHECKSUM_UNNECESSARY)
        return true;
    // The device summed the message; an intact one, its checksum included, folds to 0xffff. A
    // mismatch is not yet a failure, as the sum is made again in software below.
    if (skb->ip_summed == CHECKSUM_COMPLETE && csum_fold16(skb->csum) == 0xffff)
        return true;
    if (skb->ip_summed == CHECKSUM_PARTIAL)
        return true;
    skb->ip_summed = CHECKSUM_NONE;
    skb->csum = 0;
    return __skb_checksum_complete(skb) == 0;
}

}  // namespace

// Entry point for received ICMP. Consumes the buffer on every path and returns 0 when the message
// was handled, 1 when it was dropped. The checksum is tested before the header is pulled, since it
// covers the header too.
int icmp_rcv(sk_buff* skb)
{
    rtable* rt = skb_rtable(skb);
    skb_drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;
    const icmphdr* icmph;

    if (!icmp_policy_check(skb)) {
        skb_drop_reason refused = icmp_policy_check_quoted(skb);
        if (refused) {
            reason = refused;
            goto drop;
        }
    }
    if (!icmp_checksum_ok(skb)) {
        reason = SKB_DROP_REASON_ICMP_CSUM;
        goto drop;
    }
    // From here skb->data is the payload, which the handlers rely on; the header is still reached
    // through icmp_hdr. A failed pull keeps the unspecified reason set at the top.
    if (!pskb_pull(skb, sizeof(icmphdr)))
        goto drop;
    icmph = icmp_hdr(skb);

    // The extended types exceed NR_ICMP_TYPES, so they have to be picked out before the range
    // check would reject them.
    if (icmph->type == ICMP_EXT_ECHO) {
        reason = icmp_echo(skb);
        goto reason_check;
    }
    if (icmph->type == ICMP_EXT_ECHOREPLY) {
        reason = ping_rcv(skb);
        goto reason_check;
    }
    if (icmph->type > NR_ICMP_TYPES) {
        reason = SKB_DROP_REASON_UNHANDLED_PROTO;
        goto drop;
    }
    if (rt->rt_flags & (ROUTE_BROADCAST | ROUTE_MULTICAST)) {
        net* net = dev_net(rt->dst.device);
        if ((icmph->type == ICMP_ECHO || icmph->type == ICMP_TIMESTAMP) &&
            READ_ONCE(net->ipv4.sysctl_icmp_echo_ignore_broadcasts)) {
            reason = SKB_DROP_REASON_INVALID_PROTO;
            goto drop;
        }
        // Only these four types are accepted when sent to many hosts; an error or a redirect
        // arriving that way is dropped.
        if (icmph->type != ICMP_ECHO && icmph->type != ICMP_TIMESTAMP && icmph->type != ICMP_ADDRESS &&
            icmph->type != ICMP_ADDRESSREPLY) {
            reason = SKB_DROP_REASON_INVALID_PROTO;
            goto drop;
        }
    }
    reason = icmp_pointers[icmph->type].handler(skb);
reason_check:
    // Zero means that the handler finished with the message, so the buffer ends as consumed and
    // not as a drop.
    if (!reason) {
        consume_skb(skb);
        return 0;
    }
drop:
    kfree_skb_reason(skb, reason);
    return 1;
}

// Called through icmp_socket_deliver when the quoted packet was ICMP. Two headers are in play:
// icmph is the quoted message, while type and code come from the error that arrived.
int icmp_err(sk_buff* skb, u32 info)
{
    const iphdr* iph = reinterpret_cast<const iphdr*>(skb->data);
    int offset = int(iph_ihl(iph) * 4);
    const icmphdr* icmph = reinterpret_cast<const icmphdr*>(skb->data + offset);
    int type = icmp_hdr(skb)->type;
    int code = icmp_hdr(skb)->code;
    net* net = dev_net(skb->dev);
    // Anything but a quoted echo reply goes to the ping sockets. For an echo reply, which this
    // host sent without such a socket, the error can merely update the route's MTU or gateway.
    if (icmph->type != ICMP_ECHOREPLY) {
        ping_err(skb, offset, info);
        return 0;
    }
    if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED)
        ipv4_update_pmtu(skb, net, info, 0, IPPROTO_ICMP);
    else if (type == ICMP_REDIRECT)
        ipv4_redirect(skb, net, 0, IPPROTO_ICMP);
    return 0;
}

// Turns an extended echo request into its reply header in place. False means to stay silent; true
// means to send, also for a malformed query or an unknown interface, which the code field then
// reports. Serves the IPv6 type as well.
bool icmp_build_probe(sk_buff* skb, icmphdr* icmphdr)
{
    net* net = dev_net(skb->dev);
    if (!READ_ONCE(net->ipv4.sysctl_icmp_echo_enable_probe))
        return false;
    u16 seq = be16_to_cpu(icmphdr->un.echo.sequence);
    // The lowest bit asks about an interface of this host itself; without it the request is not
    // answered.
    if (!(seq & 1))
        return false;
    // The high byte is the sequence number and stays, the low byte is cleared for the status bits:
    // 0x0501 becomes 0x0500.
    icmphdr->un.echo.sequence = cpu_to_be16(u16(seq & 0xff00));
    icmphdr->type = icmphdr->type == ICMP_EXT_ECHO ? ICMP_EXT_ECHOREPLY : ICMPV6_EXT_ECHO_REPLY;

    // Mirrors the payload: 4 bytes of extension header, the object header, then the identifier in
    // one of three forms.
    struct {
        u8 ext_hdr[4];
        icmp_extobj_hdr obj;
        union {
            char name[IFNAMSIZ];
            be32 ifindex;
            struct {
                be16 afi;
                u8 addrlen;
                u8 reserved;
                union {
                    be32 ipv4_addr;
                    u8 ipv6_addr[16];
                } ip_addr;
            } addr;
        } ident;
    } iio{};
    net_device* dev = nullptr;
    char buff[IFNAMSIZ];
    u16 status = 0;
    int ident_len;

    if (skb_copy_bits(skb, 0, &iio, 8))
        goto send_mal_query;
    {
        int len = be16_to_cpu(iio.obj.length);
        ident_len = len - int(sizeof(icmp_extobj_hdr));
        // The length includes the object header. This check keeps the copy below inside iio and
        // guarantees at least one identifier byte; a four-byte name has length 8 and ident_len 4.
        if (len < int(sizeof(icmp_extobj_hdr)) + 1 || len > int(sizeof(icmp_extobj_hdr) + sizeof(iio.ident)))
            goto send_mal_query;
        if (skb_copy_bits(skb, 4, &iio.obj, len))
            goto send_mal_query;
    }

    switch (iio.obj.class_type) {
    case ICMP_EXT_ECHO_CTYPE_NAME:
        // At least one byte of the zeroed buffer has to remain as the terminator, since the name
        // need not carry one.
        if (ident_len >= int(IFNAMSIZ))
            goto send_mal_query;
        memset(buff, 0, sizeof(buff));
        memcpy(buff, iio.ident.name, size_t(ident_len));
        dev = dev_get_by_name(net, buff);
        break;
    case ICMP_EXT_ECHO_CTYPE_INDEX:
        if (ident_len != int(sizeof(iio.ident.ifindex)))
            goto send_mal_query;
        dev = dev_get_by_index(net, int(be32_to_cpu(iio.ident.ifindex)));
        break;
    case ICMP_EXT_ECHO_CTYPE_ADDR:
        // The first test makes sure that addrlen was really received before the second uses it. An
        // IPv4 address gives 4 + 4 = 8 bytes, an IPv6 address 4 + 16 = 20.
        if (ident_len < int(sizeof(iio.ident.addr.afi) + 2) ||
            ident_len != int(sizeof(iio.ident.addr.afi) + 2) + iio.ident.addr.addrlen)
            goto send_mal_query;
        switch (be16_to_cpu(iio.ident.addr.afi)) {
        case ICMP_AFI_IP:
            if (iio.ident.addr.addrlen != 4)
                goto send_mal_query;
            dev = ip_dev_find(net, iio.ident.addr.ip_addr.ipv4_addr);
            break;
        case ICMP_AFI_IP6:
            if (iio.ident.addr.addrlen != 16)
                goto send_mal_query;
            {
                in6_addr addr;
                memcpy(&addr, iio.ident.addr.ip_addr.ipv6_addr, sizeof(addr));
                rcu_read_guard rcu;
                dev = ipv6_stub->ipv6_dev_find(net, &addr, nullptr);
                // Without an IPv6 layer to ask, the probe goes unanswered.
                if (IS_ERR(dev))
                    return false;
                // The device found is protected just by the RCU section, so a reference is taken
                // before that ends; dev_put below then fits all three ways of finding it.
                if (dev)
                    dev_hold(dev);
            }
            break;
        default:
            goto send_mal_query;
        }
        break;
    default:
        goto send_mal_query;
    }
    if (!dev) {
        icmphdr->code = ICMP_EXT_CODE_NO_IF;
        return true;
    }
    if (dev->flags & IFF_UP)
        status |= ICMP_EXT_ECHOREPLY_ACTIVE;
    {
        rcu_read_guard guard;
        in_device* in_dev = __in_dev_get_rcu(dev);
        if (in_dev && rcu_dereference(in_dev->ifa_list))
            status |= ICMP_EXT_ECHOREPLY_IPV4;
        inet6_dev* in6_dev = __in6_dev_get(dev);
        if (in6_dev && !list_empty(&in6_dev->addresses))
            status |= ICMP_EXT_ECHOREPLY_IPV6;
    }
    dev_put(dev);
    icmphdr->un.echo.sequence = cpu_to_be16(u16(be16_to_cpu(icmphdr->un.echo.sequence) | status));
    return true;
// Every jump here happens before a device has been found, so there is no reference to drop.
send_mal_query:
    icmphdr->code = ICMP_EXT_CODE_MAL_QUERY;
    return true;
}

// Finds the extension behind the quoted datagram of a queued error and records its place and
// validity in ee. off is the datagram's length as the message gives it. When the length is
// unusable the function returns early and leaves ee untouched.
void ip_icmp_error_rfc4884(const sk_buff* skb, sock_extended_err* ee, int thlen, int off)
{
    // The header bytes stripped before the queued payload.
    int hlen = -skb_transport_offset(skb) - thlen;
    // RFC 4884 has the quoted datagram padded to at least 128 bytes, so a smaller length cannot
    // point at an extension.
    if (off < 128 || off < hlen)
        return;
    // Makes the offset relative to the queued payload: 128 with 28 header bytes stripped becomes
    // 100.
    off -= hlen;
    if (off + 4 > int(skb->len))
        return;
    sock_ee_data_rfc4884 out;
    memcpy(&out, &ee->ext_data, sizeof(out));
    // Set before the extension is checked, so the reader learns where the quoted data ends even
    // when the extension is flagged invalid.
    out.len = u16(off);

    u8 ext[4];
    if (skb_copy_bits(skb, off, ext, 4)) {
        out.flags |= SO_EE_RFC4884_FLAG_INVALID;
        goto done;
    }
    // An unknown version ends the scan without the invalid flag, as its layout cannot be judged.
    if ((ext[0] >> 4) != 2)
        goto done;
    // A checksum field of zero means that none was made; otherwise the sum from here to the end
    // must fold to zero.
    if ((ext[2] | ext[3]) && csum_fold(skb_checksum(skb, off, int(skb->len) - off, 0)) != 0) {
        out.flags |= SO_EE_RFC4884_FLAG_INVALID;
        goto done;
    }
    for (int o = off + 4; o < int(skb->len);) {
        u8 obj[4];
        if (skb_copy_bits(skb, o, obj, 4)) {
            out.flags |= SO_EE_RFC4884_FLAG_INVALID;
            break;
        }
        int olen = obj[0] << 8 | obj[1];
        // The length counts the object's own 4-byte header. A smaller one is refused, as a length
        // of 0 would keep the loop on the same object for ever; so is one that runs past the
        // buffer.
        if (olen < 4 || o + olen > int(skb->len)) {
            out.flags |= SO_EE_RFC4884_FLAG_INVALID;
            break;
        }
        o += olen;
    }
done:
    memcpy(&ee->ext_data, &out, sizeof(out));
}

// ---- Start-up ----

const net_protocol icmp_protocol = {
    .handler = icmp_rcv,
    .error_handler = icmp_err,
    .flags = NET_PROTO_POLICY_EXEMPT,
};

namespace {

// Gives each namespace its default settings. There is no exit hook because icmp_sk_init allocates
// nothing.
pernet_operations icmp_sk_ops = {
    .init = icmp_sk_init,
};

}  // namespace

int icmp_sk_init(net* net)
{
    net->ipv4.sysctl_icmp_echo_ignore_all = 0;
    net->ipv4.sysctl_icmp_echo_enable_probe = 0;
    net->ipv4.sysctl_icmp_echo_ignore_broadcasts = 1;
    net->ipv4.sysctl_icmp_ignore_bogus_error_responses = 1;
    net->ipv4.sysctl_icmp_errors_use_inbound_ifaddr = 0;
    net->ipv4.sysctl_icmp_ratelimit = 1 * HZ;
    // Bits 3, 4, 11 and 12: destination unreachable, source quench, time exceeded and parameter
    // problem.
    net->ipv4.sysctl_icmp_ratemask = 0x1818;
    net->ipv4.sysctl_icmp_msgs_per_sec = 1000;
    net->ipv4.sysctl_icmp_msgs_burst = 50;
    // The bucket starts empty, and the first limited message fills it from the time since stamp 0:
    // after a second of uptime that would be 1000 credits, cut to the burst of 50.
    atomic_set(&net->ipv4.icmp_global_credit, 0);
    atomic_set(&net->ipv4.icmp_global_stamp, 0);
    return 0;
}

int icmp_init()
{
    struct sock* sk;
    int err = inet_ctl_sock_create(&sk, AF_INET, SOCK_RAW, IPPROTO_ICMP, &init_net);
    if (err < 0)
        return err;
    sk->sk_sndbuf = ICMP_SNDBUF;
    sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);
    // Messages leave without the don't-fragment bit, so a large echo reply can be fragmented on
    // its way.
    inet_sk(sk)->pmtudisc = IP_PMTUDISC_DONT;
    // Published before the namespace hook is registered; every send goes through this pointer, so
    // none may take place before this point.
    icmp_sk = sk;
    return register_pernet_subsys(&icmp_sk_ops);
}

EXPORT_SYMBOL(icmp_build_probe);
EXPORT_SYMBOL(icmp_err_convert);
EXPORT_SYMBOL(icmp_global_allow);
EXPORT_SYMBOL(icmp_global_consume);
EXPORT_SYMBOL(icmp_ndo_send);
EXPORT_SYMBOL(ip_icmp_error_rfc4884);

}  // namespace orvek
