// What UDP keeps in a received datagram's control block, after the IPv4 or
// IPv6 part (the checksum coverage of UDP-Lite), the checksum checks of
// received datagrams, and the steps of sending, receiving, segmenting and
// coalescing that IPv4's and IPv6's UDP share, with the concepts of what
// each step asks of a family's record. Private to the network stack: only
// the two families' UDP files and the shared ones beside this header
// (udp_rcv.cpp, udp_offload.cpp) include it.
#pragma once

#include <concepts>

#include <orvek/atomic.h>
#include <orvek/checksum.h>
#include <orvek/dst.h>
#include <orvek/errno.h>
#include <orvek/gro.h>
#include <orvek/in_abi.h>
#include <orvek/inet_sock.h>
#include <orvek/ip.h>
#include <orvek/ipv6.h>
#include <orvek/netfilter.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>
#include <orvek/types.h>
#include <orvek/udp.h>

namespace orvek {

struct udp_skb_cb {
    union {
        ip4_skb_cb h4;
        inet6_skb_parm h6;
    } header;
    u16 cscov;       // bytes the checksum covers
    u8 partial_cov;  // a UDP-Lite datagram covering less than its length
};
static_assert(sizeof(udp_skb_cb) <= sizeof(sk_buff::cb));

inline udp_skb_cb* UDP_SKB_CB(const sk_buff* skb)
{
    return reinterpret_cast<udp_skb_cb*>(const_cast<char*>(skb->cb));
}

// A 16-bit value as it sits in a header field (network order).
inline u16 udp_field(u16 host) { return u16(cpu_to_be16(host)); }
inline u16 udp_field_host(u16 field) { return be16_to_cpu(be16(field)); }

// A computed checksum of 0 goes on the wire as all ones.
constexpr u16 CSUM_MANGLED_0 = 0xffff;

// Whether the packet's checksum needs no verification: the device checked
// it, it was verified already, or it is a local one still to be computed.
inline bool skb_csum_unnecessary_mark(const sk_buff* skb)
{
    return skb->ip_summed == CHECKSUM_UNNECESSARY || skb->csum_valid ||
           (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_start_offset(skb) >= 0);
}

inline bool udp_csum_unnecessary(const sk_buff* skb)
{
    return skb_csum_unnecessary_mark(skb) && !UDP_SKB_CB(skb)->partial_cov;
}

// One level of the checksum-unnecessary mark is used up.
inline void udp_decr_csum_unnecessary(sk_buff* skb)
{
    if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
        if (skb->csum_level == 0)
            skb->ip_summed = CHECKSUM_NONE;
        else
            skb->csum_level--;
    }
}

// UDP-Lite's coverage field (RFC 3828): 0, or 1 for a checksum or coverage
// error. UDP-Lite always carries a checksum; coverage 0 is the whole
// datagram.
inline int udplite_checksum_init(sk_buff* skb, const udphdr* uh)
{
    if (uh->check == 0)
        return 1;
    u16 cscov = be16_to_cpu(uh->len);
    if (cscov == 0) {
        // Full coverage.
    } else if (cscov < 8 || cscov > skb->len) {
        return 1;
    } else if (cscov < skb->len) {
        UDP_SKB_CB(skb)->partial_cov = 1;
        UDP_SKB_CB(skb)->cscov = cscov;
        if (skb->ip_summed == CHECKSUM_COMPLETE)
            skb->ip_summed = CHECKSUM_NONE;
        skb->csum_valid = 0;
    }
    return 0;
}

// The header is pulled; the running sum keeps it while not yet verified.
inline void udp_csum_pull_header(sk_buff* skb)
{
    if (!skb_csum_unnecessary_mark(skb))
        skb->csum = csum_partial(skb->data, int(sizeof(udphdr)), skb->csum);
    skb_pull(skb, sizeof(udphdr));
    UDP_SKB_CB(skb)->cscov -= sizeof(udphdr);
}

ORVEK_C_BEGIN
// Verifies the datagram's checksum over its coverage (the running sum holds
// the pseudo-header). 0 when good.
u16 __udp_lib_checksum_complete(sk_buff* skb);
ORVEK_C_END

inline bool udp_lib_checksum_complete(sk_buff* skb)
{
    return !udp_csum_unnecessary(skb) && __udp_lib_checksum_complete(skb) != 0;
}

// Whether the socket is UDP-Lite.
inline bool udp_is_lite(const struct sock* sk) { return sk->sk_protocol == IPPROTO_UDPLITE; }

// Buffers up to this length have their checksum verified on arrival.
constexpr unsigned UDP_CSUM_EARLY_MAX = 76;

// What the first checks of a received datagram ask of a family: its
// record's members, filled by the family for one datagram.
template <typename Family>
concept udp_csum_family = requires(const Family& family, int proto) {
    // A length field of 0 is the packet's own (the family has jumbograms).
    { Family::jumbograms } -> std::convertible_to<bool>;
    // Why a packet shorter than a UDP header is dropped.
    { Family::short_reason } -> std::convertible_to<skb_drop_reason>;
    // Whether a zero checksum field passes the first checks as none sent.
    { Family::zero_csum_ok(proto) } -> std::convertible_to<bool>;
    // The pseudo-header sum of the datagram as one of proto.
    { family.pseudo(u8(proto)) } -> std::same_as<__wsum>;
};

// The checksum set-up of a received datagram of proto: UDP-Lite's coverage
// (a partial one verified once the socket is known), a sum known good or a
// zero checksum the family passes, else a device sum checked against the
// pseudo-header or the pseudo-sum left for software (short datagrams
// checked at once). 0 or 1 (a checksum error).
template <udp_csum_family Family>
int udp_csum_init_with(sk_buff* skb, const udphdr* uh, int proto, const Family& family)
{
    UDP_SKB_CB(skb)->partial_cov = 0;
    UDP_SKB_CB(skb)->cscov = u16(skb->len);
    if (proto == IPPROTO_UDPLITE) {
        if (udplite_checksum_init(skb, uh))
            return 1;
        if (UDP_SKB_CB(skb)->partial_cov) {
            skb->csum = family.pseudo(u8(proto));
            return 0;
        }
    }
    if (skb_csum_unnecessary_mark(skb) || (Family::zero_csum_ok(proto) && uh->check == 0)) {
        skb->csum_valid = 1;
        udp_decr_csum_unnecessary(skb);
    } else {
        __wsum sum = family.pseudo(u8(proto));
        if (skb->ip_summed == CHECKSUM_COMPLETE && !csum_fold(csum_add(skb->csum, sum))) {
            skb->csum_valid = 1;
        } else {
            skb->csum_valid = 0;
            skb->csum = sum;
            if (skb->len <= UDP_CSUM_EARLY_MAX && __skb_checksum_complete(skb))
                return 1;
        }
    }
    if (skb->ip_summed == CHECKSUM_COMPLETE && !skb->csum_valid) {
        if (skb->csum_complete_sw)
            return 1;
        // A device sum that did not validate is checked again in software.
        skb->ip_summed = CHECKSUM_NONE;
    }
    return 0;
}

// What finishing and sending a corked datagram asks of a family: its
// record's members, filled by the family for one datagram.
template <typename Family>
concept udp_send_family = requires(const Family& family, sk_buff* skb, int len, unsigned ulen, u8 proto, __wsum sum) {
    // The header's ports.
    { family.sport } -> std::convertible_to<be16>;
    { family.dport } -> std::convertible_to<be16>;
    // The socket sends without checksums.
    { family.no_check } -> std::convertible_to<bool>;
    // The socket asks for errors: a full queue is one.
    { family.recverr } -> std::convertible_to<bool>;
    // The checksum of a datagram of len bytes the device completes.
    { family.hwcsum(skb, len) } -> std::same_as<void>;
    // The checksum field of a datagram of ulen bytes whose data sum is sum.
    { family.finish(ulen, proto, sum) } -> std::same_as<u16>;
    // Sends the finished datagram: 0 or a negative error.
    { family.send(skb) } -> std::same_as<int>;
};

// The copier of a UDP socket's data into its datagrams: UDP-Lite's copies
// without summing (its coverage is summed when the datagram is finished).
inline ip_getfrag_t udp_getfrag(const struct sock* sk) { return udp_is_lite(sk) ? udplite_getfrag : ip_generic_getfrag; }

// The header of a finished datagram of len bytes, with its ports and the
// checksum field cleared.
inline udphdr* udp_send_header(sk_buff* skb, be16 sport, be16 dport, int len)
{
    udphdr* uh = udp_hdr(skb);
    uh->source = sport;
    uh->dest = dport;
    uh->len = cpu_to_be16(u16(len));
    uh->check = 0;
    return uh;
}

// Which checksum a finished datagram takes.
enum class udp_send_csum {
    failed,    // a GSO cork's set-up refused it (the buffer freed)
    device,    // the device (or the segmentation) completes it
    lite,      // UDP-Lite's, over its coverage
    none,      // none: the socket sends without
    software,  // summed here over every buffer
};

// The checksum of a datagram of datalen data bytes: a GSO cork's
// segmentation leaves it to the device, else UDP-Lite's, none (no_check),
// the device's for a buffer marked for it (CHECKSUM_PARTIAL), or
// software's. *err holds the set-up's error on failed.
inline udp_send_csum udp_send_csum_of(sk_buff* skb, const ipv4_cork* cork, int datalen, bool no_check,
                                      bool is_udplite, int* err)
{
    if (cork->gso_size) {
        int gso = udp_send_gso_setup(skb, cork, datalen, no_check, is_udplite);
        if (gso < 0) {
            *err = gso;
            return udp_send_csum::failed;
        }
        if (gso)
            return udp_send_csum::device;
    }
    if (is_udplite)
        return udp_send_csum::lite;
    if (no_check)
        return udp_send_csum::none;
    if (skb->ip_summed == CHECKSUM_PARTIAL)
        return udp_send_csum::device;
    return udp_send_csum::software;
}

// The data sum of a UDP-Lite datagram of len bytes at offset over its
// coverage (the socket's; the header then says it), summed here.
inline __wsum udplite_send_sum(sk_buff* skb, udphdr* uh, int offset, int len)
{
    int cscov = udplite_send_cscov(skb->sk, uh, len);
    skb->ip_summed = CHECKSUM_NONE;
    return skb_checksum(skb, offset, cscov, 0);
}

// The data sum of every buffer of a datagram, with its header.
inline __wsum udp_send_data_sum(sk_buff* skb, const udphdr* uh)
{
    __wsum csum = csum_partial(uh, int(sizeof(udphdr)), skb->csum);
    for (sk_buff* frag = skb_shinfo(skb)->frag_list; frag; frag = frag->next)
        csum = csum_add(csum, frag->csum);
    return csum;
}

// Finishes the corked datagram skb of the socket and sends it (either
// family): the header with the family's ports, a GSO cork's
// segmentation, then the checksum (udp_send_csum_of) and the family's
// send; a full queue is no error unless the socket asks for errors.
template <udp_send_family Family>
[[gnu::always_inline]] inline int udp_send_skb_with(sk_buff* skb, const ipv4_cork* cork, const Family& family)
{
    struct sock* sk = skb->sk;
    bool is_udplite = udp_is_lite(sk);
    int offset = skb_transport_offset(skb);
    int len = int(skb->len) - offset;
    udphdr* uh = udp_send_header(skb, family.sport, family.dport, len);
    int err = 0;
    udp_send_csum how = udp_send_csum_of(skb, cork, len - int(sizeof(udphdr)), family.no_check, is_udplite, &err);
    switch (how) {
    case udp_send_csum::failed:
        return err;
    case udp_send_csum::device:
        family.hwcsum(skb, len);
        break;
    case udp_send_csum::none:
        skb->ip_summed = CHECKSUM_NONE;
        break;
    case udp_send_csum::lite:
    case udp_send_csum::software: {
        __wsum sum = how == udp_send_csum::lite ? udplite_send_sum(skb, uh, offset, len) : udp_send_data_sum(skb, uh);
        uh->check = family.finish(unsigned(len), u8(sk->sk_protocol), sum);
        break;
    }
    }
    err = family.send(skb);
    return err == -ENOBUFS && !family.recverr ? 0 : err;
}

// A family's corked datagram: push(sk) sends it (the send's result),
// flush(sk) drops it.
template <typename Family>
concept udp_cork_family = requires(struct sock* sk) {
    { Family::push(sk) } -> std::same_as<int>;
    { Family::flush(sk) } -> std::same_as<void>;
};

// The end of an append to the socket's corked datagram (either family):
// a failed append (err) flushes it, one that ends it (not corkreq) sends
// it, one that queued nothing leaves the socket uncorked. The append's
// error or the send's result.
template <udp_cork_family Family> int udp_append_end_with(struct sock* sk, int err, bool corkreq)
{
    if (err)
        Family::flush(sk);
    else if (!corkreq)
        err = Family::push(sk);
    else if (unlikely(skb_queue_empty(&sk->sk_write_queue)))
        WRITE_ONCE(udp_sk(sk)->pending_family, 0);
    return err;
}

// The end of a splice into the socket: a datagram still pending and not
// corked is sent.
template <udp_cork_family Family> void udp_splice_eof_with(socket* sock)
{
    struct sock* sk = sock->sk;
    udp_sock* up = udp_sk(sk);
    if (!READ_ONCE(up->pending_family) || udp_test_bit(UDP_FLAGS_CORKFLAG, sk))
        return;
    sock_owner_guard g(sk);
    if (up->pending_family && !udp_test_bit(UDP_FLAGS_CORKFLAG, sk))
        Family::push(sk);
}

// ---- Receive and ICMP errors (either family) ----

// Whether the packet holds the datagram its header gives: its length
// checked against the packet's and, for UDP, the packet trimmed to it.
template <udp_csum_family Family> bool udp_rcv_fits(sk_buff* skb, int proto)
{
    unsigned ulen = be16_to_cpu(udp_hdr(skb)->len);
    if (ulen > skb->len)
        return false;
    if (proto != IPPROTO_UDP)
        return true;
    if (Family::jumbograms && ulen == 0)
        ulen = skb->len;
    return ulen >= sizeof(udphdr) && !pskb_trim_rcsum(skb, ulen);
}

// The header of a received datagram of proto (udp_rcv_fits). Null with the
// datagram dropped: the family's short_reason for one shorter than a
// header, else PKT_TOO_SMALL.
template <udp_csum_family Family> const udphdr* udp_rcv_header(sk_buff* skb, int proto)
{
    if (!pskb_may_pull(skb, sizeof(udphdr))) {
        kfree_skb_reason(skb, Family::short_reason);
        return nullptr;
    }
    if (!udp_rcv_fits<Family>(skb, proto)) {
        kfree_skb_reason(skb, SKB_DROP_REASON_PKT_TOO_SMALL);
        return nullptr;
    }
    return udp_hdr(skb);
}

// What receiving a datagram asks of a family beyond its first checks: its
// record's members, filled by the family for one datagram whose header is
// known.
template <typename Family>
concept udp_rcv_family = udp_csum_family<Family> && requires(const Family& family, struct sock* sk, sk_buff* skb) {
    // Whether a socket chosen ahead of routing may be exchanged for the
    // member its reuse-port group chooses.
    { Family::takes_prefetched(sk) } -> std::convertible_to<bool>;
    // The member of sk's reuse-port group the datagram goes to: null for
    // none, an error pointer when the group refuses it.
    { family.reuseport(sk) } -> std::same_as<struct sock*>;
    // Whether the family's inbound policy passes a datagram no socket
    // takes, and why one it refuses is dropped.
    { family.policy_ok() } -> std::convertible_to<bool>;
    { Family::policy_reason } -> std::convertible_to<skb_drop_reason>;
    // Answers the sender of a datagram no socket takes.
    { family.unreach() } -> std::same_as<void>;
    // Whether the socket's inbound policy passes a datagram.
    { Family::sk_policy_ok(sk, skb) } -> std::convertible_to<bool>;
    // Whether the family's encapsulation switch is on.
    { Family::encap_on() } -> std::convertible_to<bool>;
};

// A socket that asked for checksum conversion gets a verified datagram's
// sum as a complete one (the negated pseudo-header sum, which a good
// checksum makes the sum of the datagram). A datagram whose checksum is
// still to be computed (one looped back by this host) has no such sum.
template <udp_csum_family Family>
void udp_csum_convert(struct sock* sk, sk_buff* skb, const udphdr* uh, const Family& family)
{
    if (inet_sk(sk)->convert_csum && uh->check && !udp_is_lite(sk) && skb->csum_valid &&
        skb->ip_summed != CHECKSUM_COMPLETE && skb->ip_summed != CHECKSUM_PARTIAL) {
        skb->csum = ~family.pseudo(IPPROTO_UDP);
        skb->ip_summed = CHECKSUM_COMPLETE;
    }
}

// Where a datagram stands after a step before its queueing: still to be
// queued, or done with, result then what queueing it returns (0 taken,
// above 0 the protocol to deliver it again as, -1 dropped).
struct udp_rcv_step {
    bool done;
    int result;

    static constexpr udp_rcv_step queue() { return {false, 0}; }
    // A handler took the datagram, or asks for protocol (above 0) to
    // have it delivered again as.
    static constexpr udp_rcv_step handled(int protocol) { return {true, protocol}; }
    static constexpr udp_rcv_step dropped() { return {true, -1}; }
};

// The steps before a socket queues a datagram: an encapsulating socket's
// handler (when encap_on, the family's switch) takes it unless its checksum
// fails; a UDP-Lite socket refuses too short a coverage; the socket's filter
// sees it with a verified checksum and may not trim its header; the header
// is then pulled.
udp_rcv_step udp_rcv_prequeue(struct sock* sk, sk_buff* skb, bool encap_on);

// A GSO datagram the socket does not take whole: dropped when it is UFO,
// else segmented from its link-layer header and each segment given to
// queue_one (0 queued, -1 dropped, above 0 a protocol to resubmit it to,
// which resubmit does). 0.
int udp_queue_rcv_gso(struct sock* sk, sk_buff* skb, int (*queue_one)(struct sock* sk, sk_buff* skb),
                      void (*resubmit)(sk_buff* skb, int protocol));

// The first steps of queueing a datagram on sk: the socket's inbound IPsec
// policy (else the datagram is dropped on sk), then udp_rcv_prequeue with
// the family's encapsulation switch.
template <udp_rcv_family Family> udp_rcv_step udp_queue_prologue(struct sock* sk, sk_buff* skb)
{
    if (!Family::sk_policy_ok(sk, skb)) {
        udp_drop(sk, skb, SKB_DROP_REASON_XFRM_POLICY);
        return udp_rcv_step::dropped();
    }
    nf_reset_ct(skb);
    return udp_rcv_prequeue(sk, skb, Family::encap_on());
}

// Caches the route of received datagrams on the socket: a reference is
// taken on it (none for a route being freed, then false), it is swapped in
// atomically and the old one released. True when the route changed.
inline bool udp_sk_rx_dst_set(struct sock* sk, dst_entry* dst)
{
    if (!dst_hold_safe(dst))
        return false;
    auto* old = static_cast<dst_entry*>(xchg(&sk->sk_rx_dst, static_cast<void*>(dst)));
    dst_release(old);
    return old != dst;
}

// Caches the datagram's input route on the socket when it holds another:
// true when it was stored.
inline bool udp_sk_rx_dst_refresh(struct sock* sk, const sk_buff* skb)
{
    dst_entry* dst = skb_dst(skb);
    return dst && unlikely(rcu_dereference(sk->sk_rx_dst) != static_cast<void*>(dst)) && udp_sk_rx_dst_set(sk, dst);
}

// A socket chosen for the datagram ahead of routing, taken off it (the
// reference passes to the caller): a prefetched listening or unconnected
// socket the family takes may be exchanged for the member its reuse-port
// group chooses. An error pointer when the group refuses the datagram (sk
// then released).
template <udp_rcv_family Family> struct sock* udp_steal_prefetched(sk_buff* skb, const Family& family)
{
    struct sock* sk = skb->sk;
    bool prefetched = skb->destructor == sock_pfree;
    skb->sk = nullptr;
    skb->destructor = nullptr;
    // The caller drops one reference: a program's assignment of a socket
    // freed after a grace period came without one, so one is taken here.
    if (prefetched && !sk_is_refcounted(sk) && !refcount_inc_not_zero(&sk->sk_refcnt))
        return ERR_PTR<struct sock>(-ENOENT);
    if (!prefetched || !sk_fullsock(sk) || !Family::takes_prefetched(sk))
        return sk;
    struct sock* chosen = family.reuseport(sk);
    if (IS_ERR(chosen)) {
        sock_put(sk);
        return chosen;
    }
    if (chosen && chosen != sk) {
        sock_put(sk);
        sk = chosen;
        sock_hold(sk);
    }
    return sk;
}

// The end of a datagram no socket takes, once its family's inbound policy
// passed it (else dropped with the family's policy_reason): a bad checksum
// drops it, else the family answers the sender and it is dropped. 0.
template <udp_rcv_family Family> int udp_no_socket_with(sk_buff* skb, const Family& family)
{
    if (!family.policy_ok()) {
        kfree_skb_reason(skb, Family::policy_reason);
        return 0;
    }
    nf_reset_ct(skb);
    if (udp_lib_checksum_complete(skb)) {
        kfree_skb_reason(skb, SKB_DROP_REASON_UDP_CSUM);
        return 0;
    }
    family.unreach();
    kfree_skb_reason(skb, SKB_DROP_REASON_NO_SOCKET);
    return 0;
}

// What finding the socket of an ICMP error asks of a family: its record's
// members, filled by the family for one error.
template <typename Family>
concept udp_err_family = requires(const Family& family, struct sock* sk) {
    // Whether the family's encapsulation switch is on.
    { Family::encap_on() } -> std::convertible_to<bool>;
    // The socket of the quoted datagram looked up as one received over
    // its tunnel (the addresses and ports the other way round), or null.
    { family.tunnel_lookup() } -> std::same_as<struct sock*>;
    // The tunnel's owner of an error about a datagram that sk (null for
    // none found) sent encapsulated: null when sk's hook refuses it, an
    // error pointer for none (udp_err_encap_owner with the family's
    // headers in place).
    { family.tunnel_owner(sk) } -> std::same_as<struct sock*>;
};

// The socket an ICMP error about a datagram it sent over a tunnel belongs
// to: sk when its error hook takes it, else the socket the family's
// tunnel_lookup finds when its hook claims it; null for none.
template <udp_err_family Family>
struct sock* udp_err_encap_owner(struct sock* sk, sk_buff* skb, const Family& family)
{
    if (sk) {
        int (*hook)(struct sock*, sk_buff*) = READ_ONCE(udp_sk(sk)->encap_err_lookup);
        return hook && hook(sk, skb) ? nullptr : sk;
    }
    sk = family.tunnel_lookup();
    if (sk) {
        int (*hook)(struct sock*, sk_buff*) = READ_ONCE(udp_sk(sk)->encap_err_lookup);
        if (!hook || hook(sk, skb))
            sk = nullptr;
    }
    return sk;
}

// The socket an ICMP error acts on and how.
struct udp_err_target {
    struct sock* sk;  // null for none: the error's result is then err
    bool tunnel;      // sk is the owner of the tunnel the datagram went over
    int err;          // -ENOENT or 0 without a socket

    static constexpr udp_err_target socket(struct sock* sk) { return {sk, false, 0}; }
    static constexpr udp_err_target owner(struct sock* sk) { return {sk, true, 0}; }
    static constexpr udp_err_target none(int err) { return {nullptr, false, err}; }
};

// The target of an ICMP error about a datagram (sk the lookup's): with the
// family's encapsulation switch on, a missing or encapsulating socket hands
// it to the tunnel's owner.
template <udp_err_family Family> udp_err_target udp_err_sock(struct sock* sk, const Family& family)
{
    if (sk && !READ_ONCE(udp_sk(sk)->encap_type))
        return udp_err_target::socket(sk);
    if (!Family::encap_on())
        return udp_err_target::none(-ENOENT);
    sk = family.tunnel_owner(sk);
    if (!sk)
        return udp_err_target::none(0);
    if (IS_ERR(sk))
        return udp_err_target::none(-ENOENT);
    return udp_err_target::owner(sk);
}

// ---- Segmentation (either family) ----

// What the first steps of a family's UDP fragmentation offload made of a
// datagram: segments (or an error pointer) to return, or nothing yet, the
// datagram then the family's to fragment itself.
struct udp_ufo_step {
    bool done;
    sk_buff* segs;

    static constexpr udp_ufo_step result(sk_buff* segs) { return {true, segs}; }
    static constexpr udp_ufo_step fragment() { return {false, nullptr}; }
};

// The first steps of either family's UDP fragmentation offload: a tunnel
// datagram is segmented as a tunnel, an L4 aggregate by the GSO segmenter,
// and a datagram of another kind, too short to pull or not longer than its
// segment size is refused (an error pointer).
udp_ufo_step udp_ufo_prologue(sk_buff* skb, netdev_features_t features, bool is_ipv6);

// ---- Receive coalescing (either family) ----

// What the receive aggregation of a datagram asks of a family: its record's
// members, filled by the family for one packet.
template <typename Family>
concept udp_gro_family = requires(const Family& family, const udphdr* uh, int ifindex) {
    // The network header is IPv6's.
    { Family::is_ipv6 } -> std::convertible_to<bool>;
    // Whether the family's encapsulation switch is on.
    { Family::encap_on() } -> std::convertible_to<bool>;
    // The pseudo-header sum of the packet's network header and length.
    { family.pseudo() } -> std::same_as<__wsum>;
    // The socket the datagram uh goes to, arriving on iif (and the L3
    // slave sdif), without a reference, or null.
    { family.lookup(uh, ifindex, ifindex) } -> std::same_as<struct sock*>;
};

// Whether a packet the aggregation has not flushed carries a good checksum
// or none (a zero field: the pseudo-header sum is only needed for one that
// was sent); a good non-zero sum becomes a complete one for the levels
// below.
template <udp_gro_family Family> bool udp_gro_csum_ok(sk_buff* skb, const udphdr* uh, const Family& family)
{
    if (NAPI_GRO_CB(skb)->flush)
        return true;
    __wsum psum = uh->check ? family.pseudo() : 0;
    if (skb_gro_checksum_validate(skb, uh->check != 0, psum))
        return false;
    skb_gro_checksum_try_convert(skb, uh->check != 0, psum);
    return true;
}

// The socket a packet in aggregation goes to (the family's lookup with the
// packet's interfaces).
template <udp_gro_family Family> struct sock* udp_gro_lookup(const sk_buff* skb, const udphdr* uh, const Family& family)
{
    int iif, sdif;
    udp_gro_iif_sdif(skb, &iif, &sdif);
    return family.lookup(uh, iif, sdif);
}

// The receive aggregation of a UDP datagram: its header pulled, a checksum
// it carries validated (udp_gro_csum_ok), the network header's offset
// recorded, and with the family's encapsulation switch on the socket its
// lookup finds; then udp_gro_receive. Null with the packet flushed when it
// cannot be merged.
template <udp_gro_family Family> sk_buff* udp_gro_receive_with(list_head* head, sk_buff* skb, const Family& family)
{
    napi_gro_cb* cb = NAPI_GRO_CB(skb);
    unsigned off = skb_gro_offset(skb);
    auto* uh = static_cast<udphdr*>(skb_gro_header(skb, off + unsigned(sizeof(udphdr)), off));
    if (!uh || !udp_gro_csum_ok(skb, uh, family)) {
        cb->flush = 1;
        return nullptr;
    }
    cb->is_ipv6 = Family::is_ipv6;
    cb->network_offsets[cb->encap_mark] = u16(skb->network_header - (skb->data - skb->head));
    struct sock* sk = Family::encap_on() ? udp_gro_lookup(skb, uh, family) : nullptr;
    return udp_gro_receive(head, skb, uh, sk);
}

// What completing a merged datagram asks of a family: its record's members,
// filled by the family for one packet.
template <typename Family>
concept udp_gro_complete_family = requires(const Family& family, const sk_buff* skb, int nhoff, be16 port,
                                           unsigned len) {
    // The socket the UDP header at nhoff goes to (udp_lookup_t).
    { Family::lookup_at(skb, nhoff, port, port) } -> std::same_as<struct sock*>;
    // The checksum field a datagram of len bytes is primed with: the
    // pseudo-header's sum.
    { family.field(len) } -> std::same_as<u16>;
};

// The end of a merged UDP datagram at nhoff: a fragment list is completed
// here unless a tunnel level remains; else a checksum it carries is primed
// with the family's field and the rest is udp_gro_complete's, with the
// family's lookup.
template <udp_gro_complete_family Family> int udp_gro_complete_with(sk_buff* skb, int nhoff, const Family& family)
{
    auto* uh = reinterpret_cast<udphdr*>(skb->data + nhoff);
    unsigned len = skb->len - unsigned(nhoff);
    if (NAPI_GRO_CB(skb)->is_flist && !NAPI_GRO_CB(skb)->encap_mark) {
        uh->len = cpu_to_be16(u16(len));
        skb_shinfo(skb)->gso_type |= SKB_GSO_FRAGLIST | SKB_GSO_UDP_L4;
        skb_shinfo(skb)->gso_segs = NAPI_GRO_CB(skb)->count;
        udp_gro_chain_csum(skb);
        return 0;
    }
    if (uh->check)
        uh->check = family.field(len);
    return udp_gro_complete(skb, nhoff, Family::lookup_at);
}

}  // namespace orvek
