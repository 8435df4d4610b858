// The IPsec receive path over fuzzed packets: ESP (the test null-cipher
// type, with a valid check value so the payload reaches the mode step), AH
// and IPcomp (pass-through types), carried in IPv4 or IPv6 or in UDP on
// sockets of both encapsulation types, for states of every mode (transport,
// tunnel, BEET over IPv4 and IPv6 selectors) of both outer families and
// nested. Fuzzed datagrams also go to the IPv4 and IPv6 UDP encapsulation
// receivers as they are. Every packet that comes out of transport-mode
// processing must carry a consistent IPv4 or IPv6 header.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/bottom_half.h>
#include <orvek/dst.h>
#include <orvek/etherdevice.h>
#include <orvek/ip.h>
#include <orvek/ipv6.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/rcupdate.h>
#include <orvek/route.h>
#include <orvek/slab.h>
#include <orvek/udp.h>
#include <orvek/workqueue.h>
#include <orvek/xfrm.h>

#include "../unit/net/xfrm/esp_test_type.h"
#include "fuzz_boot.h"

namespace orvek {
// Indexed by the protocol byte of the IPv4 header; deliver() uses it to hand a packet to whatever
// handler registration put there.
extern const net_protocol* inet_protos[256];

namespace {

using xfrm_test::esp_frame;
using bytes = std::vector<u8>;

// The bytes stay owned by the caller, so its buffer must outlive the run() that reads them.
struct fuzz_input {
    const uint8_t* data;
    size_t size;
};

// The default argument is evaluated at the call, so the printed line is that of the failing
// check() and not of this function.
void check(bool ok, int line = __builtin_LINE())
{
    if (!ok) {
        std::fprintf(stderr, "xfrm_input: the check at line %d failed\n", line);
        std::abort();
    }
}

// The Internet checksum: big-endian 16-bit words summed with the carries folded back, then
// complemented. Over a header whose checksum field is zero it gives the value to store; over a
// complete header it gives 0, since the words then add up to 0xffff. A sum of 0x1fffe, for
// example, folds to 0xffff and returns 0. An odd last byte would be ignored, but the callers pass
// only header lengths that are multiples of 4.
u16 sum16(const u8* p, size_t n)
{
    u32 s = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        s += u32(p[i]) << 8 | p[i + 1];
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return u16(~s);
}

// What transport-mode processing hands back to IPv4 or IPv6.
int delivered(sk_buff* skb)
{
    // The mode step must have moved data back to the IP header, because the lengths below are
    // compared with skb->len counted from there.
    const u8* h = skb_network_header(skb);
    check(skb->data == h);
    // The IPv6 payload length leaves out the 40-byte header. A version 6 packet shorter than 40
    // bytes falls through and fails the version 4 check below.
    if (skb->len >= 40 && (h[0] >> 4) == 6) {
        check(get_unaligned_be16(h + 4) == skb->len - 40);
        kfree_skb(skb);
        return 0;
    }
    check(skb->len >= 20 && (h[0] >> 4) == 4);
    const unsigned ihl = (h[0] & 0xf) * 4u;
    check(ihl >= 20 && ihl <= skb->len);
    check(get_unaligned_be16(h + 2) == skb->len);
    // Zero only if the checksum was brought up to date after the length and protocol were
    // rewritten.
    check(sum16(h, ihl) == 0);
    kfree_skb(skb);
    return 0;
}
// Output end of the fake route: it owns the packet it is given and has to free it.
int sent(struct net*, sock*, sk_buff* skb)
{
    kfree_skb(skb);
    return 0;
}

unsigned route_mtu(const dst_entry*) { return 1500; }
dst_ops fuzz_ops;
rtable fuzz_route;

// AH (12-byte header: next header, length, reserved, SPI, sequence) and
// IPcomp (4 bytes: next header, flags, CPI) pass their payload through.
int strip_input(xfrm_state* x, sk_buff* skb, unsigned hlen)
{
    // This may move the packet's head, so data is read only afterwards.
    if (!pskb_may_pull(skb, hlen))
        return -EINVAL;
    // Read before the pull, which moves data past this byte.
    const int next = skb->data[0];
    // Length of the outer IP header, including anything between it and the IPsec header.
    const unsigned ihl = unsigned(skb->transport_header - skb->network_header);
    skb_pull(skb, hlen);
    if (x->props.mode == XFRM_MODE_TUNNEL || x->props.mode == XFRM_MODE_BEET)
        skb_reset_transport_header(skb);
    else
        skb_set_transport_header(skb, -int(ihl));
    return next;
}
int ah_input(xfrm_state* x, sk_buff* skb) { return strip_input(x, skb, 12); }
int comp_input(xfrm_state* x, sk_buff* skb) { return strip_input(x, skb, 4); }
// Only the receive side is driven here, so any attempt to send through these types fails.
int no_output(xfrm_state*, sk_buff*) { return -EINVAL; }
int plain_init(xfrm_state*, void*) { return 0; }
void plain_destructor(xfrm_state*) {}

const xfrm_type ah_type = {.owner = nullptr, .proto = IPPROTO_AH, .flags = XFRM_TYPE_REPLAY_PROT,
                           .init_state = plain_init, .destructor = plain_destructor, .input = ah_input,
                           .output = no_output, .reject = nullptr};
const xfrm_type comp_type = {.owner = nullptr, .proto = IPPROTO_COMP, .flags = 0, .init_state = plain_init,
                             .destructor = plain_destructor, .input = comp_input, .output = no_output,
                             .reject = nullptr};

int rcv(sk_buff* skb) { return xfrm4_rcv(skb); }
int rcv6(sk_buff* skb) { return xfrm6_rcv(skb); }
int err6(sk_buff*, inet6_skb_parm*, u8, u8, int, be32) { return 0; }
int rcv_spi(sk_buff* skb, int nexthdr, be32 spi, int encap_type) { return xfrm_input(skb, nexthdr, spi, encap_type); }
int cb(sk_buff*, int) { return 0; }
int err(sk_buff*, u32) { return 0; }
// One entry per protocol in the order of PROTOS; setup() registers entry p under PROTOS[p].
xfrm4_protocol handlers[3] = {
    {rcv, rcv_spi, cb, err, nullptr, 0},
    {rcv, rcv_spi, cb, err, nullptr, 0},
    {rcv, rcv_spi, cb, err, nullptr, 0},
};
xfrm6_protocol handlers6[3] = {
    {rcv6, rcv_spi, cb, err6, nullptr, 0},
    {rcv6, rcv_spi, cb, err6, nullptr, 0},
    {rcv6, rcv_spi, cb, err6, nullptr, 0},
};

constexpr u32 LOCAL = 0x0a000001, PEER = 0x0a000002;
// The index p used by spi_of(), add_state(), wrap() and run() refers to this order.
constexpr u8 PROTOS[3] = {IPPROTO_ESP, IPPROTO_AH, IPPROTO_COMP};
// Per protocol: transport, tunnel, BEET (IPv4 selector), BEET (IPv6
// selector); ESP also transport with UDP encapsulation types 1 and 2.
constexpr int MODES = 6;
// The states of IPv6 outer headers use SPIs of their own.
constexpr u32 spi_of(int proto, int mode, bool v6 = false) { return u32(0x100 * (proto + 1) + mode + (v6 ? 0x1000 : 0)); }

// 2001:db8::1 and 2001:db8::2.
void set_addr6(u8* b, u8 last)
{
    std::memset(b, 0, 16);
    b[0] = 0x20, b[1] = 0x01, b[2] = 0x0d, b[3] = 0xb8, b[15] = last;
}

// Adds the state that wrap() addresses with the same p, m and v6. The destination must equal the
// one ip4() or ip6() writes, or the lookup by address, SPI and protocol would not find it.
void add_state(int p, int m, bool v6)
{
    xfrm_state* x = xfrm_state_alloc(&init_net);
    x->id.spi = cpu_to_be32(spi_of(p, m, v6));
    x->id.proto = PROTOS[p];
    if (v6) {
        set_addr6(reinterpret_cast<u8*>(&x->id.daddr), 2);
        set_addr6(reinterpret_cast<u8*>(&x->props.saddr), 1);
        x->props.family = AF_INET6;
    } else {
        x->id.daddr.a4 = cpu_to_be32(PEER);
        x->props.family = AF_INET;
        x->props.saddr.a4 = cpu_to_be32(LOCAL);
    }
    // Modes 0, 4 and 5 are all transport; the last two differ only by the encapsulation template
    // added below.
    x->props.mode = m == 1 ? XFRM_MODE_TUNNEL : (m == 2 || m == 3) ? XFRM_MODE_BEET : XFRM_MODE_TRANSPORT;
    x->props.replay_window = 32;
    x->selector.family = m == 3 ? AF_INET6 : AF_INET;
    x->selector.src_addr.a4 = cpu_to_be32(0xc0a80001);
    x->selector.dst_addr.a4 = cpu_to_be32(0xc0a80002);
    // The same value that wrap() passes to esp_frame(); the two must change together for the check
    // value to match.
    x->data = reinterpret_cast<void*>(0x1111ul);
    if (m >= 4) {
        x->encap = static_cast<xfrm_encap_tmpl*>(kzalloc(sizeof(xfrm_encap_tmpl), GFP_KERNEL));
        // Mode 4 gets type 1 and mode 5 type 2.
        x->encap->encap_type = u16(m - 3);
    }
    if (xfrm_init_state(x) || xfrm_state_add(x)) {
        // A state that could not be set up or inserted is marked dead before its reference is
        // dropped, and setup goes on without it.
        x->walk.state = XFRM_STATE_DEAD;
        xfrm_state_put(x);
    }
}

void setup(void*)
{
    fuzz_ops.family = AF_INET;
    fuzz_ops.mtu = route_mtu;
    fuzz_ops.local_out = __ip_local_out;
    fuzz_route.dst.family_ops = &fuzz_ops;
    fuzz_route.dst.device = init_net.loopback_dev;
    fuzz_route.dst.metrics_word = reinterpret_cast<unsigned long>(&default_metrics) | metrics_read_only;
    fuzz_route.dst.input_fn = delivered;
    fuzz_route.dst.output_fn = sent;
    // The route is a static object that must never be released, hence the large starting count.
    rcuref_init(&fuzz_route.dst.refs, 1 << 30);
    // The types come before the states, since xfrm_init_state() has to find the type for the
    // state's protocol and family.
    for (u16 family : {AF_INET, AF_INET6}) {
        xfrm_register_type(&xfrm_test::esp_test_type, family);
        xfrm_register_type(&ah_type, family);
        xfrm_register_type(&comp_type, family);
    }
    for (int p = 0; p < 3; p++) {
        xfrm4_protocol_register(&handlers[p], PROTOS[p]);
        xfrm6_protocol_register(&handlers6[p], PROTOS[p]);
        for (int m = 0; m < (p ? 4 : MODES); m++) {
            add_state(p, m, false);
            add_state(p, m, true);
        }
    }
}

// Reads past the end give 0, so a short input still yields a full set of control bytes.
struct reader {
    const uint8_t* p;
    size_t left;
    u8 byte()
    {
        if (!left)
            return 0;
        left--;
        return *p++;
    }
};

// One IPsec header of the chosen state around `inner`.
bytes wrap(int p, int m, u32 seq, const bytes& inner, u8 next, bool v6)
{
    const u32 spi = spi_of(p, m, v6);
    if (p == 0)
        return esp_frame(cpu_to_be32(spi), seq, 0x1111, inner, next);
    bytes h(p == 1 ? 12 : 4, 0);
    h[0] = next;
    if (p == 1) {
        // The AH length counts 32-bit words less 2: 12 bytes are 3 words, giving 1.
        h[1] = 1;
        put_unaligned_be32(spi, &h[4]);
        put_unaligned_be32(seq, &h[8]);
    } else {
        put_unaligned_be16(u16(spi), &h[2]);
    }
    h.insert(h.end(), inner.begin(), inner.end());
    return h;
}

bytes ip4(u8 proto, const bytes& payload)
{
    bytes b(20);
    b[0] = 0x45;
    put_unaligned_be16(u16(20 + payload.size()), &b[2]);
    b[6] = 0x40;
    b[8] = 64;
    b[9] = proto;
    put_unaligned_be32(LOCAL, &b[12]);
    put_unaligned_be32(PEER, &b[16]);
    // Computed while bytes 10 and 11 are still zero, after all other header fields are set.
    put_unaligned_be16(sum16(b.data(), 20), &b[10]);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

bytes ip6(u8 nexthdr, const bytes& payload)
{
    bytes b(40);
    b[0] = 0x60;
    put_unaligned_be16(u16(payload.size()), &b[4]);
    b[6] = nexthdr;
    b[7] = 64;
    set_addr6(&b[8], 1);
    set_addr6(&b[24], 2);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// An outer header of either family.
bytes outer(bool v6, u8 proto, const bytes& payload) { return v6 ? ip6(proto, payload) : ip4(proto, payload); }

sk_buff* packet(const bytes& frame, bool udp)
{
    sk_buff* skb = alloc_skb(unsigned(frame.size()) + 256, GFP_ATOMIC);
    if (!skb)
        return nullptr;
    // Leaves 128 bytes of headroom and 128 of tailroom around the frame.
    skb_reserve(skb, 128);
    std::memcpy(skb_put(skb, unsigned(frame.size())), frame.data(), frame.size());
    skb_reset_network_header(skb);
    const bool v6 = frame[0] >> 4 == 6;
    // Only the fixed header sizes built by ip4() and ip6() are handled. The network header stays
    // at the IP header while data and the transport header move to what follows it.
    skb_pull(skb, v6 ? 40 : 20);
    skb_reset_transport_header(skb);
    skb->dev = init_net.loopback_dev;
    skb->protocol = cpu_to_be16(v6 ? 0x86DD : ETH_P_IP);
    if (v6) {
        std::memset(IP6CB(skb), 0, sizeof(*IP6CB(skb)));
        // Offset of the byte naming the next protocol; with no extension headers it is the one in
        // the fixed header.
        IP6CB(skb)->nhoff = offsetof(ipv6hdr, nexthdr);
    }
    // No reference is taken, so the caller must be inside an RCU read section, as run() is.
    skb_dst_set_noref(skb, &fuzz_route.dst);
    (void)udp;
    return skb;
}

udp_sock* encap_sock;

// The UDP encapsulation receiver of the packet's family.
void encap_rcv(sk_buff* skb, bool v6)
{
    sock* sk = reinterpret_cast<sock*>(encap_sock);
    // A positive result leaves the packet with the caller; otherwise the receiver has consumed it
    // and it must not be touched.
    if ((v6 ? xfrm6_udp_encap_rcv(sk, skb) : xfrm4_udp_encap_rcv(sk, skb)) > 0)
        kfree_skb(skb);
}

void deliver(sk_buff* skb, bool v6)
{
    if (v6) {
        const inet6_protocol* prot = READ_ONCE(inet6_protos[skb_network_header(skb)[6]]);
        check(prot != nullptr);
        prot->handler(skb);
    } else {
        READ_ONCE(inet_protos[skb_network_header(skb)[9]])->handler(skb);
    }
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    reader r{in->data, in->size};
    // Bits 0-1 choose the carrier (3: raw datagram, 1 or 2: ESP in UDP where possible, 0: plain),
    // bit 2 adds nesting or, for a raw datagram, picks the socket type, and bit 3 selects IPv6.
    const u8 how = r.byte();
    const bool v6 = how & 8;
    const u8 sel = r.byte();
    const u32 seq = u32(r.byte()) << 8 | r.byte();
    const u8 next = r.byte();
    bytes inner(r.p, r.p + r.left);
    // Allocated once and kept for later inputs; each UDP case sets the encapsulation type before
    // using it.
    if (!encap_sock)
        encap_sock = static_cast<udp_sock*>(calloc(1, sizeof(udp_sock)));

    local_bh_disable();
    rcu_read_lock();
    if ((how & 3) == 3) {
        // The datagram as it is, to an encapsulation socket.
        encap_sock->encap_type = u8(1 + (how >> 2 & 1));
        bytes udp(8);
        put_unaligned_be16(4500, &udp[0]);
        put_unaligned_be16(4500, &udp[2]);
        put_unaligned_be16(u16(8 + inner.size()), &udp[4]);
        udp.insert(udp.end(), inner.begin(), inner.end());
        if (sk_buff* skb = packet(outer(v6, IPPROTO_UDP, udp), true))
            encap_rcv(skb, v6);
    } else {
        const int p = sel % 3;
        // A sel of 7 gives p 1 and m 2, AH in BEET mode; 12 gives p 0 and m 4, ESP transport with
        // encapsulation type 1.
        const int m = (sel / 3) % (p ? 4 : MODES);
        bytes body = wrap(p, m, seq, inner, next, v6);
        // Optionally inside a transport-mode ESP level.
        if (how & 4)
            body = wrap(0, 0, seq, body, PROTOS[p], v6);
        // Only a single ESP level goes into UDP. AH, IPcomp and nested packets are delivered
        // plainly even when the low bits of how are 1 or 2.
        const bool via_udp = (how & 3) != 0 && p == 0 && !(how & 4);
        if (!via_udp) {
            if (sk_buff* skb = packet(outer(v6, (how & 4) ? IPPROTO_ESP : PROTOS[p], body), false))
                deliver(skb, v6);
        } else {
            // Chosen independently of m, so a packet can also reach a state whose template has
            // another type or that has none.
            const u8 type = (how & 3) == 1 ? UDP_ENCAP_ESPINUDP : UDP_ENCAP_ESPINUDP_NON_IKE;
            encap_sock->encap_type = type;
            bytes udp(8);
            // The non-IKE form carries eight zero bytes between the UDP header and the ESP header.
            if (type == UDP_ENCAP_ESPINUDP_NON_IKE)
                udp.insert(udp.end(), 8, 0);
            udp.insert(udp.end(), body.begin(), body.end());
            put_unaligned_be16(4500, &udp[0]);
            put_unaligned_be16(4500, &udp[2]);
            // Filled in last because the UDP length covers its header, any marker and the whole
            // body.
            put_unaligned_be16(u16(udp.size()), &udp[4]);
            if (sk_buff* skb = packet(outer(v6, IPPROTO_UDP, udp), true))
                encap_rcv(skb, v6);
        }
    }
    rcu_read_unlock();
    local_bh_enable();
    // Waits for work queued during the receive, so that it does not run into the next input. It
    // may sleep, so it has to follow the RCU unlock and the enabling of bottom halves.
    flush_workqueue(system_percpu_wq);
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::boot_initcalls(orvek::setup);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    // The cap also keeps the 16-bit IP and UDP lengths from overflowing once the headers are
    // added.
    if (size > 2000)
        return 0;
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
