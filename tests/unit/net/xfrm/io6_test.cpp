// The IPsec data path over IPv6 with the test ESP type: the IPv6 handler
// chains, transport, tunnel (6-in-6, 4-in-6 and 6-in-4) and BEET round trips
// through hand-built bundles and the receive path, ESP in UDP on IPv6
// sockets, the address-matched states, the size rules of tunnel-mode output
// (path-MTU report, local error, packet-too-big, fragmentation), scapy's
// ESP over IPv6, and a kernel socket's datagrams through an association
// over the loopback device to the receiving socket.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "esp_test_type.h"
#include "xfrm_packets.h"
#include "support/python_oracle.h"
#include "support/tshark.h"
#include "xfrm_support.h"

#include <orvek/bottom_half.h>
#include <orvek/checksum.h>
#include <orvek/dst.h>
#include <orvek/errqueue.h>
#include <orvek/etherdevice.h>
#include <orvek/icmpv6.h>
#include <orvek/addrconf.h>
#include <orvek/crypto/aead.h>
#include <orvek/err.h>
#include <orvek/addrconf_abi.h>
#include <orvek/in6.h>
#include <orvek/uio.h>
#include <orvek/ip.h>
#include <orvek/ipv6.h>
#include <orvek/ipv6_sock.h>
#include <orvek/ipv6_sockopt_abi.h>
#include <orvek/ipv6_stubs.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/netfilter.h>
#include <orvek/rcupdate.h>
#include <orvek/route.h>
#include <orvek/rtnetlink.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/sockptr.h>
#include <orvek/transp_v6.h>
#include <orvek/udp.h>
#include <orvek/workqueue.h>
#include <orvek/xfrm_dst.h>

namespace orvek {
// Builds IPv4 and IPv6 packets byte by byte, runs them through transform output and receive, and
// checks the resulting bytes, counters and error reports. Sent packets pass the top route of a
// test_bundle and end in capture_out on the route below. Received ones enter through a protocol
// handler and end in capture_in or, for tunnel and BEET results, at a pre-routing hook. The
// captured buffers sit in global lists that the fixture empties around each test, so tests in one
// process must run one after another. Deferred work has to be flushed before results are read.
extern const net_protocol* inet_protos[256];
}

using namespace orvek;
using namespace xfrm_test;

namespace {

// The ICMPv6 errors the data path asks for, recorded instead of sent.
struct icmp6_record {
    u8 type, code;
    u32 info;
};
// Filled by the wrapper below and emptied in SetUp, so a test sees only the errors it caused
// itself.
std::vector<icmp6_record> icmp6_sent;

}  // namespace

// The linker's wrap option redirects calls of a symbol to the same name with a __wrap_ prefix. The
// rest of the name is the mangled signature of orvek::icmp6_send, so a change to that function's
// namespace or parameter types needs a new name here, or calls no longer arrive.
extern "C" void __wrap__ZN5orvek10icmp6_sendEPNS_7sk_buffEhhjPKNS_8in6_addrEPKNS_14inet6_skb_parmE(
    sk_buff*, u8 type, u8 code, u32 info, const in6_addr*, const inet6_skb_parm*)
{
    icmp6_sent.push_back({type, code, info});
}

namespace {

// Kept in host byte order; the buffer builders convert it with cpu_to_be16 when they set
// skb->protocol.
constexpr u16 ETH_P_IPV6_VALUE = 0x86DD;
// Outer IPv4 endpoints in host byte order, which is the form get_unaligned_be32 gives when a test
// reads them back from a header.
constexpr u32 LOCAL4 = 0x0a000001, PEER4 = 0x0a000002;

// Sets the first, second and last 16-bit groups and leaves the rest zero. For example a6(2,
// 0xfd00, 0) has fd 00 in bytes 0 and 1, 00 02 in bytes 14 and 15, and zeros between.
in6_addr a6(u16 last, u16 first = 0x2001, u16 second = 0x0db8)
{
    in6_addr a{};
    u8* b = reinterpret_cast<u8*>(&a);
    put_unaligned_be16(first, b);
    put_unaligned_be16(second, b + 2);
    put_unaligned_be16(last, b + 14);
    return a;
}
const in6_addr LOCAL6 = a6(1), PEER6 = a6(2);
// The inner addresses differ from the outer ones in their prefix, so a check can tell which header
// it is looking at, and reception_catcher knows a test packet by INNER_SRC6.
const in6_addr INNER_SRC6 = a6(1, 0xfd00, 0), INNER_DST6 = a6(2, 0xfd00, 0);

xfrm_address_t xa(const in6_addr& a)
{
    xfrm_address_t x{};
    x.in6 = a;
    return x;
}

// An IPv6 header and payload.
bytes ip6(u8 nexthdr, const in6_addr& src, const in6_addr& dst, const bytes& payload, u8 tclass = 0)
{
    bytes b(40);
    // Version 6 in the top four bits, then the traffic class from bit 20 and a flow label that is
    // not zero, so that its loss would show. A class of 0x02 gives 0x60212345.
    put_unaligned_be32(0x60000000u | u32(tclass) << 20 | 0x12345, &b[0]);
    // The IPv6 length field leaves out the 40 header bytes. It has 16 bits, so the payload must
    // stay below 65536 bytes.
    put_unaligned_be16(u16(payload.size()), &b[4]);
    b[6] = nexthdr;
    b[7] = 64;
    std::memcpy(&b[8], &src, 16);
    std::memcpy(&b[24], &dst, 16);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// A UDP datagram from port 4000 to 5000 with its IPv6 checksum.
bytes udp6(const in6_addr& src, const in6_addr& dst, const bytes& data, u16 dport = 5000)
{
    bytes u(8);
    put_unaligned_be16(4000, &u[0]);
    put_unaligned_be16(dport, &u[2]);
    put_unaligned_be16(u16(8 + data.size()), &u[4]);
    u.insert(u.end(), data.begin(), data.end());
    // The pseudo-header holds both addresses, the UDP length as 32 bits, three zero bytes and the
    // next header in byte 39. It is only summed and never becomes part of the packet.
    bytes pseudo(40);
    std::memcpy(&pseudo[0], &src, 16);
    std::memcpy(&pseudo[16], &dst, 16);
    put_unaligned_be32(u32(u.size()), &pseudo[32]);
    pseudo[39] = IPPROTO_UDP;
    pseudo.insert(pseudo.end(), u.begin(), u.end());
    // The checksum field inside u is still zero at this point, as the calculation requires.
    u16 c = csum16(pseudo.data(), pseudo.size());
    // In UDP a checksum field of zero means that none was computed, so a sum that comes out as
    // zero is sent as 0xffff, its equal in one's complement arithmetic.
    put_unaligned_be16(c ? c : 0xffff, &u[6]);
    return u;
}

// The terminating zero is left out, so the payload length equals the visible text.
bytes text(const char* s) { return bytes(s, s + std::strlen(s)); }

// A UDP datagram without checksum (IPv4 allows it).
bytes udp_payload_plain(const char* s)
{
    // The vector starts out zeroed and bytes 6 and 7 are not written again, which leaves the
    // checksum field at zero.
    bytes u(8);
    put_unaligned_be16(4000, &u[0]);
    put_unaligned_be16(5000, &u[2]);
    const size_t n = std::strlen(s);
    put_unaligned_be16(u16(8 + n), &u[4]);
    u.insert(u.end(), s, s + n);
    return u;
}

// Copies len bytes starting at data, so the whole packet has to be in the linear part of the
// buffer.
bytes skb_bytes(const sk_buff* skb)
{
    const u8* p = skb->data;
    return bytes(p, p + skb->len);
}

// Both lists own their buffers: whoever empties them must call kfree_skb on each entry first. A
// test that clears one early has to do both, or the later cleanup would free the same buffer
// twice.
std::vector<sk_buff*> delivered;
std::vector<sk_buff*> transmitted;

// Input function of the test routes. It takes the buffer over, so it stays readable until the
// lists are drained.
int capture_in(sk_buff* skb)
{
    delivered.push_back(skb);
    return 0;
}
// Output function of a plain test route. Below a bundle it sees the packet after the transform,
// just as it would go on the wire.
int capture_out(struct net*, sock*, sk_buff* skb)
{
    transmitted.push_back(skb);
    return 0;
}

// The answer of ops6 and ops4 alike, so changing it moves the MTU of a bundle's top route and of
// the plain route below it together. SetUp and TearDown put it back to 1500.
unsigned test_mtu_value = 1500;
unsigned test_mtu(const dst_entry*) { return test_mtu_value; }

// Built by a lambda so that just the needed members are named. The local_out entry must fit the
// family, since it finishes the header of the packet that leaves through such a route.
dst_ops ops6 = [] {
    dst_ops o{};
    o.family = AF_INET6;
    o.mtu = test_mtu;
    o.local_out = __ip6_local_out;
    return o;
}();
dst_ops ops4 = [] {
    dst_ops o{};
    o.family = AF_INET;
    o.mtu = test_mtu;
    o.local_out = __ip_local_out;
    return o;
}();

// A plain route of the tests' own: never freed (its count stays high).
struct test_route {
    // Allocated at the size of an xfrm_dst even for a plain route, so test_bundle can fill in the
    // bundle fields of its top route. calloc leaves unset fields zero, which means no state and no
    // next route.
    xfrm_dst* d = static_cast<xfrm_dst*>(calloc(1, XFRM_DST_OBJECT_SIZE));
    explicit test_route(dst_ops* ops = &ops6)
    {
        d->u.dst.family_ops = ops;
        d->u.dst.device = init_net.loopback_dev;
        // The metrics word is a pointer with a flag ORed into it. The read-only flag marks the
        // table as shared, since all test routes point at the same default_metrics.
        d->u.dst.metrics_word = reinterpret_cast<unsigned long>(&default_metrics) | metrics_read_only;
        d->u.dst.input_fn = capture_in;
        d->u.dst.output_fn = capture_out;
        rcuref_init(&d->u.dst.refs, 1000);
    }
    // Frees the memory whatever the reference count says, so a buffer that still points at this
    // route must be gone before the route is.
    ~test_route() { free(d); }
    dst_entry* dst() { return &d->u.dst; }
};

// A one-level bundle: the level's state on a route of the inner family,
// the plain route of the outer family below it.
struct test_bundle {
    test_route top;
    test_route below;
    u32 metrics[RTAX_MAX] = {};
    // The state must have been through xfrm_init_state already, because header_len is read once
    // here and not followed later.
    test_bundle(xfrm_state* x, dst_ops* inner, dst_ops* outer) : top(inner), below(outer)
    {
        top.d->u.dst.bundle_state = x;
        top.d->u.dst.head_room = u16(x->props.header_len);
        // The output function follows the inner family, because the packet that reaches the top
        // route has not been wrapped yet. In a 6-in-4 tunnel the top route thus runs xfrm6_output
        // while the route below is an IPv4 one.
        top.d->u.dst.output_fn = inner->family == AF_INET6 ? xfrm6_output : xfrm4_output;
        top.d->next = below.dst();
    }
    // Metrics are numbered from 1, hence the index minus one. The metrics word then points into
    // this object, so the bundle must not be copied or moved afterwards.
    void set_features(u32 features)
    {
        metrics[RTAX_FEATURES - 1] = features;
        top.d->u.dst.metrics_word = reinterpret_cast<unsigned long>(metrics) | metrics_read_only;
    }
    ~test_bundle()
    {
        // Deferred work may still add packets to the lists, so it is finished before they are
        // drained. All this happens in the destructor body, while the member routes that the
        // buffers refer to still exist.
        flush_workqueue(system_percpu_wq);
        // Received packets go as well, so a test has to look at both lists before its bundle
        // leaves scope.
        for (sk_buff* skb : delivered)
            kfree_skb(skb);
        for (sk_buff* skb : transmitted)
            kfree_skb(skb);
        delivered.clear();
        transmitted.clear();
    }
};

sk_buff* tx_skb(const bytes& packet, dst_entry* dst, unsigned tail = 64)
{
    sk_buff* skb = alloc_skb(unsigned(packet.size()) + 256 + tail, GFP_KERNEL);
    // The 192 bytes in front are room for the headers that output pushes. What remains behind the
    // packet is at least 64 bytes plus tail, 128 by default, for the ESP trailer and check value.
    skb_reserve(skb, 192);
    std::memcpy(skb_put(skb, unsigned(packet.size())), packet.data(), packet.size());
    skb_reset_network_header(skb);
    // The version nibble of the first byte decides the family, so the packet must not be empty.
    // For IPv4 the low nibble counts 32-bit words: 0x45 gives a transport header at 5 * 4 = 20.
    const bool v6 = packet[0] >> 4 == 6;
    skb_set_transport_header(skb, v6 ? 40 : (packet[0] & 0xf) * 4);
    skb->protocol = cpu_to_be16(v6 ? ETH_P_IPV6_VALUE : ETH_P_IP);
    skb->dev = init_net.loopback_dev;
    // No reference is taken, so the route has to outlive the buffer.
    skb_dst_set_noref(skb, dst);
    return skb;
}

// Calls the route's output function under the conditions of the send path, with bottom halves off
// and the RCU read lock held. The buffer is given away whatever the result, so callers do not
// touch or free it afterwards, even on an error.
int tx(sk_buff* skb, sock* sk = nullptr)
{
    local_bh_disable();
    rcu_read_lock();
    const int r = skb_dst(skb)->output_fn(&init_net, sk, skb);
    rcu_read_unlock();
    local_bh_enable();
    return r;
}

// A packet as the IPv6 layer hands it to a next-header handler: data after
// the fixed header, the control block naming the next-header byte.
sk_buff* rx6_skb(const bytes& frame, dst_entry* dst)
{
    sk_buff* skb = alloc_skb(unsigned(frame.size()) + 256, GFP_ATOMIC);
    skb_reserve(skb, 128);
    std::memcpy(skb_put(skb, unsigned(frame.size())), frame.data(), frame.size());
    skb_reset_network_header(skb);
    // The pull moves data behind the fixed header while the network header mark stays at the
    // front. From here skb->len counts only what follows the 40 bytes.
    skb_pull(skb, 40);
    skb_reset_transport_header(skb);
    skb->dev = init_net.loopback_dev;
    skb->protocol = cpu_to_be16(ETH_P_IPV6_VALUE);
    // The control block is scratch space shared between layers. It is cleared before the two
    // fields are set, so the handlers do not read leftovers as flags or offsets.
    std::memset(IP6CB(skb), 0, sizeof(*IP6CB(skb)));
    // Offset of the next-header byte from the network header. It points into the fixed header
    // because these frames carry no extension header in front of the payload.
    IP6CB(skb)->nhoff = offsetof(ipv6hdr, nexthdr);
    IP6CB(skb)->iif = init_net.loopback_dev->ifindex;
    // A null route leaves the buffer without one, which the test of the input route lookup relies
    // on.
    if (dst)
        skb_dst_set_noref(skb, dst);
    return skb;
}

sk_buff* rx4_skb(const bytes& frame, dst_entry* dst)
{
    sk_buff* skb = alloc_skb(unsigned(frame.size()) + 256, GFP_ATOMIC);
    skb_reserve(skb, 128);
    std::memcpy(skb_put(skb, unsigned(frame.size())), frame.data(), frame.size());
    skb_reset_network_header(skb);
    // The IPv4 header length comes from the frame itself, so data ends up at the payload even if
    // options are present.
    skb_pull(skb, (frame[0] & 0xf) * 4u);
    skb_reset_transport_header(skb);
    skb->dev = init_net.loopback_dev;
    skb->protocol = cpu_to_be16(ETH_P_IP);
    skb_dst_set_noref(skb, dst);
    return skb;
}

// Waits for work already queued on the per-CPU workqueue, so that packets finished there have
// reached the lists before a test counts them.
void flush() { flush_workqueue(system_percpu_wq); }

int esp6_rcv(sk_buff* skb) { return xfrm6_rcv(skb); }
// Zero means the error was dealt with, which ends the walk through the handler chain.
int esp6_err(sk_buff*, inet6_skb_parm*, u8, u8, int, be32) { return 0; }

// Registers the test ESP type and one ESP handler per family, and owns the states that tests
// create. The handlers are members because they are registered by address and must stay in place
// until TearDown has removed them.
class XfrmIo6 : public ::testing::Test {
protected:
    test_route route6{&ops6};
    test_route route4{&ops4};
    xfrm6_protocol handler6 = {
        .receive = esp6_rcv,
        .receive_with_spi = esp_test_rcv_spi,
        .callback = esp_test_cb,
        .error = esp6_err,
        .next = nullptr,
        .priority = 0,
    };
    xfrm4_protocol handler4 = {
        .receive = esp_test_rcv,
        .receive_with_spi = esp_test_rcv_spi,
        .callback = esp_test_cb,
        .error = esp_test_err,
        .next = nullptr,
        .priority = 0,
    };
    // Each entry carries a reference of its own besides the one of the state table, so a test may
    // read a state's counters even after deleting it.
    std::vector<xfrm_state*> states;

    void SetUp() override
    {
        esp_ctl = {};
        delivered.clear();
        transmitted.clear();
        icmp6_sent.clear();
        test_mtu_value = 1500;
        // The types come first because initialising a state needs the type for its protocol and
        // family.
        ASSERT_EQ(xfrm_register_type(&esp_test_type, AF_INET6), 0);
        ASSERT_EQ(xfrm_register_type(&esp_test_type, AF_INET), 0);
        ASSERT_EQ(xfrm6_protocol_register(&handler6, IPPROTO_ESP), 0);
        ASSERT_EQ(xfrm4_protocol_register(&handler4, IPPROTO_ESP), 0);
    }
    void TearDown() override
    {
        // Pending work runs before the lists are drained; a packet arriving afterwards would be
        // leaked or turn up in the next test.
        flush();
        for (sk_buff* skb : delivered)
            kfree_skb(skb);
        for (sk_buff* skb : transmitted)
            kfree_skb(skb);
        delivered.clear();
        transmitted.clear();
        for (xfrm_state* x : states) {
            // Deleting takes the state out of the tables, and the put drops the reference taken
            // when the test added it.
            xfrm_state_delete(x);
            xfrm_state_put(x);
        }
        // Released states are destroyed here, while the handlers and the type with its destructor
        // are still registered.
        xfrm_flush_gc();
        EXPECT_EQ(xfrm4_protocol_deregister(&handler4, IPPROTO_ESP), 0);
        EXPECT_EQ(xfrm6_protocol_deregister(&handler6, IPPROTO_ESP), 0);
        xfrm_unregister_type(&esp_test_type, AF_INET);
        xfrm_unregister_type(&esp_test_type, AF_INET6);
        test_mtu_value = 1500;
    }

    // An IPv6 state from LOCAL6 to PEER6 (an IPv4 one from LOCAL4 to PEER4
    // with `outer4`), selecting `inner` traffic.
    xfrm_state* add_state(u32 spi, u8 mode = XFRM_MODE_TRANSPORT, bool outer4 = false, u16 inner = AF_INET6,
                          u16 encap = 0)
    {
        // Builds a state, initialises and inserts it, and returns it with an extra reference held
        // in states. Callers may still change fields such as the selector addresses before they
        // send the first packet.
        xfrm_state* x = xfrm_state_alloc(&init_net);
        x->id.spi = cpu_to_be32(spi);
        x->id.proto = IPPROTO_ESP;
        if (outer4) {
            x->props.family = AF_INET;
            x->id.daddr = addr4(PEER4);
            x->props.saddr = addr4(LOCAL4);
        } else {
            x->props.family = AF_INET6;
            x->id.daddr = xa(PEER6);
            x->props.saddr = xa(LOCAL6);
        }
        x->props.mode = mode;
        x->props.replay_window = 32;
        x->selector.family = inner;
        // The key of the test type is just this number. esp_frame gets the same 0x1111 when a test
        // writes a frame by hand, and the check value would not match with another one.
        x->data = reinterpret_cast<void*>(static_cast<unsigned long>(0x1111));
        if (encap) {
            // Taken from the kernel's allocator and handed to the state; nothing in the tests
            // frees it.
            x->encap = static_cast<xfrm_encap_tmpl*>(kzalloc(sizeof(xfrm_encap_tmpl), GFP_KERNEL));
            x->encap->encap_type = encap;
            x->encap->encap_sport = cpu_to_be16(4500);
            x->encap->encap_dport = cpu_to_be16(4500);
        }
        // These are EXPECT and not ASSERT because gtest's fatal checks can only be used in
        // functions that return void.
        EXPECT_EQ(xfrm_init_state(x), 0);
        EXPECT_EQ(xfrm_state_add(x), 0);
        // This reference pairs with the xfrm_state_put in TearDown.
        xfrm_state_hold(x);
        states.push_back(x);
        return x;
    }

    // Through the IPv6 protocol table, as the IPv6 layer delivers.
    void rx6(const bytes& frame)
    {
        sk_buff* skb = rx6_skb(frame, route6.dst());
        local_bh_disable();
        rcu_read_lock();
        // Byte 6 of the frame picks the table entry, so the packet takes the handler that is
        // registered at this moment. Without an entry nobody would consume the buffer, so that
        // branch records a failure and frees it.
        const inet6_protocol* p = READ_ONCE(inet6_protos[frame[6]]);
        if (p)
            p->handler(skb);
        else
            ADD_FAILURE() << "no IPv6 entry for " << int(frame[6]), kfree_skb(skb);
        rcu_read_unlock();
        local_bh_enable();
        // The flush comes after bottom halves are back on, so whatever the handler deferred can
        // run before the caller checks the lists.
        flush();
    }
    void rx4(const bytes& frame)
    {
        sk_buff* skb = rx4_skb(frame, route4.dst());
        local_bh_disable();
        rcu_read_lock();
        // The entry is fixed to ESP and used without a check, so the frame must be ESP and the
        // fixture's IPv4 handler must be registered.
        READ_ONCE(inet_protos[IPPROTO_ESP])->handler(skb);
        rcu_read_unlock();
        local_bh_enable();
        flush();
    }

    // The outer addresses are those add_state gives an IPv6 state, so the SPI alone decides
    // whether the lookup finds one.
    bytes esp6(u32 spi, u32 seq, const bytes& payload, u8 nexthdr = IPPROTO_UDP)
    {
        return ip6(IPPROTO_ESP, LOCAL6, PEER6, esp_frame(cpu_to_be32(spi), seq, 0x1111, payload, nexthdr));
    }
};

TEST_F(XfrmIo6, HandlerChainOwnsTheNextHeaderWhileNonEmpty)
{
    EXPECT_NE(READ_ONCE(inet6_protos[IPPROTO_ESP]), nullptr);
    EXPECT_EQ(READ_ONCE(inet6_protos[IPPROTO_AH]), nullptr) << "nobody registered AH";
    // Static, because a lambda that becomes a plain function pointer cannot capture locals. The
    // counters are therefore reset by hand in the next line.
    static int calls[2];
    calls[0] = calls[1] = 0;
    // Counts the call and then refuses the packet: the comma expression yields -EINVAL, which lets
    // the chain go on to the next handler.
    xfrm6_protocol high = {.receive = [](sk_buff*) { return calls[0]++, -EINVAL; }, .priority = 10};
    xfrm6_protocol low = {.receive = [](sk_buff*) { return calls[1]++, -EINVAL; }, .priority = 0};
    xfrm6_protocol twin = low;
    EXPECT_EQ(xfrm6_protocol_register(&low, IPPROTO_AH), 0);
    EXPECT_EQ(xfrm6_protocol_register(&high, IPPROTO_AH), 0);
    // The twin has priority 0 like low, and a chain holds one handler per priority, so it is
    // refused although it is a different object.
    EXPECT_EQ(xfrm6_protocol_register(&twin, IPPROTO_AH), -EEXIST);
    // UDP is not an IPsec next header, so there is no chain for it and both calls fail on the
    // protocol number.
    EXPECT_EQ(xfrm6_protocol_register(&twin, IPPROTO_UDP), -EINVAL);
    EXPECT_EQ(xfrm6_protocol_deregister(&twin, IPPROTO_UDP), -EINVAL);
    const inet6_protocol* ah = READ_ONCE(inet6_protos[IPPROTO_AH]);
    ASSERT_NE(ah, nullptr);
    EXPECT_TRUE(ah->flags & INET6_PROTO_NOPOLICY);
    // Neither handler takes it: ICMPv6 port unreachable, in priority order.
    local_bh_disable();
    // The result is 0 although both handlers refused: the packet has been dealt with by the error
    // message and is not passed back.
    EXPECT_EQ(ah->handler(rx6_skb(ip6(IPPROTO_AH, LOCAL6, PEER6, bytes(24, 0)), route6.dst())), 0);
    local_bh_enable();
    EXPECT_EQ(calls[0], 1);
    EXPECT_EQ(calls[1], 1);
    ASSERT_EQ(icmp6_sent.size(), 1u);
    EXPECT_EQ(icmp6_sent[0].type, ICMPV6_DEST_UNREACH);
    EXPECT_EQ(icmp6_sent[0].code, ICMPV6_PORT_UNREACH);
    // The twin has the same contents as the registered low, yet it is not found, since handlers
    // are recognised by address.
    EXPECT_EQ(xfrm6_protocol_deregister(&twin, IPPROTO_AH), -ENOENT);
    // With high gone, low still keeps the table entry in place; only the next removal empties the
    // chain.
    EXPECT_EQ(xfrm6_protocol_deregister(&high, IPPROTO_AH), 0);
    EXPECT_NE(READ_ONCE(inet6_protos[IPPROTO_AH]), nullptr);
    EXPECT_EQ(xfrm6_protocol_deregister(&low, IPPROTO_AH), 0);
    EXPECT_EQ(READ_ONCE(inet6_protos[IPPROTO_AH]), nullptr) << "the last handler takes the next header away";
    // The IPv4 table never saw any of it.
    EXPECT_EQ(READ_ONCE(inet_protos[IPPROTO_AH]), nullptr);
}

TEST_F(XfrmIo6, ErrorsGoToTheFirstHandlerThatTakesThem)
{
    static int seen;
    seen = 0;
    xfrm6_protocol refuses = {
        .receive = [](sk_buff*) { return -EINVAL; },
        .error = [](sk_buff*, inet6_skb_parm*, u8 type, u8 code, int offset, be32 info) {
            // Checks that type, code, offset and the MTU in network byte order reach the handler
            // unchanged, then declines so that the walk continues.
            seen++;
            EXPECT_EQ(type, ICMPV6_PKT_TOOBIG);
            EXPECT_EQ(code, 0);
            EXPECT_EQ(offset, 40);
            EXPECT_EQ(be32_to_cpu(info), 1280u);
            return -ENOENT;
        },
        .priority = 1};
    ASSERT_EQ(xfrm6_protocol_register(&refuses, IPPROTO_COMP), 0);
    const inet6_protocol* comp = READ_ONCE(inet6_protos[IPPROTO_COMP]);
    ASSERT_NE(comp, nullptr);
    // An empty buffer is enough, because these error handlers look only at their other arguments.
    sk_buff* skb = alloc_skb(64, GFP_KERNEL);
    // With one handler that declines, its -ENOENT comes back as the answer of the whole chain.
    EXPECT_EQ(comp->err_handler(skb, IP6CB(skb), ICMPV6_PKT_TOOBIG, 0, 40, cpu_to_be32(1280)), -ENOENT);
    EXPECT_EQ(seen, 1);
    xfrm6_protocol takes = {.receive = [](sk_buff*) { return -EINVAL; },
                            .error = [](sk_buff*, inet6_skb_parm*, u8, u8, int, be32) { return 0; },
                            .priority = 5};
    ASSERT_EQ(xfrm6_protocol_register(&takes, IPPROTO_COMP), 0);
    // The entry fetched before the second registration still serves, since it walks the chain anew
    // on each call. Priority 5 is asked before priority 1 and returns 0, so the counter stays at
    // 1.
    EXPECT_EQ(comp->err_handler(skb, IP6CB(skb), ICMPV6_PKT_TOOBIG, 0, 40, cpu_to_be32(1280)), 0);
    EXPECT_EQ(seen, 1) << "the higher priority answered first";
    kfree_skb(skb);
    EXPECT_EQ(xfrm6_protocol_deregister(&takes, IPPROTO_COMP), 0);
    EXPECT_EQ(xfrm6_protocol_deregister(&refuses, IPPROTO_COMP), 0);
}

TEST_F(XfrmIo6, TransportPacketIsDecapsulatedAndReinjected)
{
    xfrm_state* x = add_state(0x1000);
    // The text has 14 bytes, so the datagram has 22. After decapsulation the length field must
    // read 22 and the buffer 40 + 22 = 62 bytes.
    const bytes udp = udp6(LOCAL6, PEER6, text("hello over six"));
    rx6(esp6(0x1000, 1, udp));
    ASSERT_EQ(delivered.size(), 1u);
    sk_buff* skb = delivered[0];
    const u8* h = skb_network_header(skb);
    // The finished packet starts at its IPv6 header again, although the handler was given a buffer
    // that starts behind it.
    EXPECT_EQ(skb->data, h);
    EXPECT_EQ(h[6], IPPROTO_UDP) << "the next header names the payload again";
    EXPECT_EQ(get_unaligned_be16(h + 4), udp.size());
    EXPECT_EQ(skb->len, 40 + udp.size());
    EXPECT_EQ(bytes(h + 40, h + 40 + udp.size()), udp);
    sec_path* sp = skb_sec_path(skb);
    ASSERT_NE(sp, nullptr);
    EXPECT_EQ(sp->depth, 1);
    // The security path names the very state that was used, which is what a later policy check
    // would compare.
    EXPECT_EQ(sp->states[0], x);
    EXPECT_EQ(x->replay.in_seq, 1u);
    EXPECT_EQ(esp_ctl.callbacks_ok, 1) << "the IPv6 completion callback ran";
    // An unknown SPI is dropped and reported through the callback.
    rx6(esp6(0x2000, 1, udp));
    EXPECT_EQ(delivered.size(), 1u);
    EXPECT_EQ(esp_ctl.callbacks_drop, 1);
}

TEST_F(XfrmIo6, TransportFinishAddsThePushedHeaderToACompleteChecksum)
{
    add_state(0x1000);
    const bytes udp = udp6(LOCAL6, PEER6, text("summed"));
    // Built and delivered by hand instead of through rx6, because the checksum fields must be set
    // before the handler sees the buffer.
    sk_buff* skb = rx6_skb(esp6(0x1000, 1, udp), route6.dst());
    skb->ip_summed = CHECKSUM_COMPLETE;
    // An arbitrary start value will do: the test checks only what the receive path adds to it.
    const __wsum start = skb->csum = 0x1234;
    local_bh_disable();
    rcu_read_lock();
    READ_ONCE(inet6_protos[IPPROTO_ESP])->handler(skb);
    rcu_read_unlock();
    local_bh_enable();
    flush();
    ASSERT_EQ(delivered.size(), 1u);
    sk_buff* out = delivered[0];
    // Both sides are folded because one's complement sums can differ as 32-bit values and still
    // mean the same 16-bit checksum. The header is summed as it stands now, with its next header
    // and length rewritten.
    EXPECT_EQ(csum_fold(out->csum), csum_fold(csum_add(start, csum_partial(out->data, 40, 0))))
        << "the 40 header bytes pushed back are counted";
}

TEST_F(XfrmIo6, TransportOutputIsReadBackByTheReceivePath)
{
    xfrm_state* x = add_state(0x4000);
    // One state serves both directions here. The packets go to PEER6, which is the state's own
    // destination, so the receive lookup finds the same state again.
    test_bundle b(x, &ops6, &ops6);
    const bytes udp = udp6(LOCAL6, PEER6, text("out and back"));
    for (u32 seq = 1; seq <= 3; seq++) {
        ASSERT_EQ(tx(tx_skb(ip6(IPPROTO_UDP, LOCAL6, PEER6, udp), b.top.dst())), 0);
        ASSERT_EQ(transmitted.size(), seq);
        const u8* o = transmitted.back()->data;
        EXPECT_EQ(o[6], IPPROTO_ESP);
        EXPECT_EQ(get_unaligned_be16(o + 4), transmitted.back()->len - 40);
        // The ESP header follows the 40 bytes of IPv6: the SPI at offset 40 and the sequence
        // number at 44.
        EXPECT_EQ(get_unaligned_be32(o + 40), 0x4000u);
        EXPECT_EQ(get_unaligned_be32(o + 44), seq);
    }
    std::vector<testsupport::frame_bytes> frames;
    for (sk_buff* out : transmitted)
        frames.push_back(skb_bytes(out));
    // A second reader of the same bytes. An empty _ws.malformed column means that the dissector
    // could read each frame to its end, and 50 is the protocol number of ESP.
    const auto rows = testsupport::tshark_fields(testsupport::LINK_RAW_IP, frames, {},
                                                 {"ipv6.nxt", "esp.spi", "esp.sequence", "_ws.malformed",
                                                  "ipv6.plen"});
    ASSERT_EQ(rows.size(), 3u);
    for (size_t i = 0; i < rows.size(); i++) {
        EXPECT_EQ(rows[i][0], "50");
        EXPECT_EQ(rows[i][1], "0x00004000");
        EXPECT_EQ(rows[i][2], std::to_string(i + 1));
        EXPECT_EQ(rows[i][3], "");
        EXPECT_EQ(rows[i][4], std::to_string(frames[i].size() - 40));
    }
    rx6(skb_bytes(transmitted[0]));
    ASSERT_EQ(delivered.size(), 1u);
    const u8* back = skb_network_header(delivered[0]);
    EXPECT_EQ(back[6], IPPROTO_UDP);
    EXPECT_EQ(bytes(back + 40, back + 40 + udp.size()), udp);
}

// A tunnel result is received again as a new packet through the GRO cells;
// the test takes it at the pre-routing hook of its family.
struct reception_catcher {
    // Static because the hook is a plain function pointer and cannot reach the object. Only one
    // catcher can be in use at a time, and a new one empties the lists.
    static std::vector<bytes> again;
    static std::vector<int> depths;
    nf_hook_ops ops{};
    explicit reception_catcher(u8 pf)
    {
        again.clear();
        depths.clear();
        ops.hook = [](void*, sk_buff* skb, const nf_hook_state*) -> unsigned {
            const u8* h = skb_network_header(skb);
            // Only packets from the inner source address are taken, read at byte 8 of an IPv6 or
            // byte 12 of an IPv4 header. Other traffic on the device passes on untouched.
            const bool ours = (h[0] >> 4 == 6 && !std::memcmp(h + 8, &INNER_SRC6, 16)) ||
                              (h[0] >> 4 == 4 && get_unaligned_be32(h + 12) == 0xc0a80001);
            if (!ours)
                return NF_ACCEPT;
            // Copies from the network header to the end of the data, so the bytes include the
            // header even if data has moved past it. The copy must come before the free below.
            again.emplace_back(h, static_cast<const u8*>(skb->data + skb->len));
            sec_path* sp = skb_sec_path(skb);
            // A depth of -1 stands for a packet without any security path, to set it apart from an
            // empty one.
            depths.push_back(sp ? sp->depth : -1);
            kfree_skb(skb);
            // Tells the hook caller that the packet now belongs to the hook, which is why it was
            // freed here. Any other verdict would let the stack use freed memory.
            return NF_STOLEN;
        };
        // The receiving device must be up, with an IPv6 state (address
        // configuration does not follow this program's devices).
        rtnl_lock();
        EXPECT_EQ(dev_open(init_net.loopback_dev, nullptr), 0);
        EXPECT_NE(ipv6_find_idev(init_net.loopback_dev), nullptr);
        rtnl_unlock();
        ops.pf = pf;
        ops.hooknum = NF_INET_PRE_ROUTING;
        EXPECT_EQ(nf_register_net_hook(&init_net, &ops), 0);
    }
    // Turning bottom halves on again runs pending softirqs, and the flush runs queued work. The
    // loop stops at the first packet, or after 100 rounds, when the size check in the test fails
    // instead of the test hanging.
    void wait()
    {
        for (int i = 0; i < 100 && again.empty(); i++) {
            local_bh_disable();
            local_bh_enable();
            flush();
        }
    }
    ~reception_catcher() { nf_unregister_net_hook(&init_net, &ops); }
};
std::vector<bytes> reception_catcher::again;
std::vector<int> reception_catcher::depths;

TEST_F(XfrmIo6, TunnelRoundTripsInEveryFamilyPair)
{
    // The traffic class of 0x02 gives the inner header a value other than zero, so the final
    // comparison also shows that the tunnel brought it back unchanged.
    const bytes inner6 = ip6(IPPROTO_UDP, INNER_SRC6, INNER_DST6, udp6(INNER_SRC6, INNER_DST6, text("six")), 0x02);
    const bytes inner4 = ip4(IPPROTO_UDP, 0xc0a80001, 0xc0a80002, udp_payload_plain("four"), 0x02);
    struct {
        const char* name;
        bool outer4;
        const bytes* inner;
        u8 outer_next;  // the outer header's protocol byte
        u8 carried;     // the ESP trailer's next header
    } cases[] = {
        {"6-in-6", false, &inner6, IPPROTO_ESP, IPPROTO_IPV6},
        {"4-in-6", false, &inner4, IPPROTO_ESP, IPPROTO_IPIP},
        {"6-in-4", true, &inner6, IPPROTO_ESP, IPPROTO_IPV6},
    };
    // Each pair gets its own SPI, because the states of earlier rounds stay in the table until
    // TearDown.
    u32 spi = 0x6000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool inner_is6 = c.inner == &inner6;
        xfrm_state* x = add_state(spi++, XFRM_MODE_TUNNEL, c.outer4, inner_is6 ? AF_INET6 : AF_INET);
        test_bundle b(x, inner_is6 ? &ops6 : &ops4, c.outer4 ? &ops4 : &ops6);
        ASSERT_EQ(tx(tx_skb(*c.inner, b.top.dst())), 0);
        ASSERT_EQ(transmitted.size(), 1u);
        bytes wire = skb_bytes(transmitted[0]);
        const unsigned icv = esp_icv_len();
        // The trailer ends with the next-header byte, and behind it comes only the check value.
        // With a check value of n bytes it is the byte at size - n - 1.
        EXPECT_EQ(wire[wire.size() - icv - 1], c.carried);
        if (c.outer4) {
            EXPECT_EQ(wire[0], 0x45);
            EXPECT_EQ(wire[9], c.outer_next);
            EXPECT_EQ(get_unaligned_be32(&wire[12]), LOCAL4);
            EXPECT_EQ(get_unaligned_be32(&wire[16]), PEER4);
            EXPECT_EQ(get_unaligned_be16(&wire[2]), wire.size());
            // Summing an IPv4 header together with its own valid checksum gives zero.
            EXPECT_EQ(csum16(wire.data(), 20), 0);
            // The inner packet begins after 20 bytes of IPv4 and 8 bytes of ESP header. It can be
            // compared directly because the test transform leaves the payload readable.
            EXPECT_EQ(bytes(wire.begin() + 28, wire.begin() + 28 + long(c.inner->size())), *c.inner);
        } else {
            EXPECT_EQ(wire[0] >> 4, 6);
            EXPECT_EQ(wire[6], c.outer_next);
            EXPECT_EQ(std::memcmp(&wire[8], &LOCAL6, 16), 0);
            EXPECT_EQ(std::memcmp(&wire[24], &PEER6, 16), 0);
            EXPECT_EQ(get_unaligned_be16(&wire[4]), wire.size() - 40);
            // Here the offset is 40 bytes of IPv6 plus 8 of ESP.
            EXPECT_EQ(bytes(wire.begin() + 48, wire.begin() + 48 + long(c.inner->size())), *c.inner);
        }
        // The analyser finds no fault in the frame.
        const auto rows = testsupport::tshark_fields(testsupport::LINK_RAW_IP, {wire}, {}, {"esp.spi", "_ws.malformed"});
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][1], "");
        for (sk_buff* skb : transmitted)
            kfree_skb(skb);
        // The list must be emptied along with the frees, as the bundle's destructor would free its
        // entries again.
        transmitted.clear();
        // Received: decapsulated and received again in the inner family.
        reception_catcher catcher(inner_is6 ? NFPROTO_IPV6 : NFPROTO_IPV4);
        if (c.outer4)
            rx4(wire);
        else
            rx6(wire);
        catcher.wait();
        EXPECT_EQ(x->usage.packets, 2u) << "out and in";
        EXPECT_EQ(x->stats.integrity_failures, 0u);
        ASSERT_EQ(reception_catcher::again.size(), 1u);
        EXPECT_EQ(reception_catcher::again[0], *c.inner);
        EXPECT_EQ(reception_catcher::depths[0], 1);
    }
}

// The check of a partial checksum that starts inside the IPv4 header is
// about the packet, not the tunnel's outer family.
TEST_F(XfrmIo6, PartialChecksumInsideAnInnerIpv4HeaderIsRefused)
{
    xfrm_state* x = add_state(0x6100, XFRM_MODE_TUNNEL, false, AF_INET);
    test_bundle b(x, &ops4, &ops6);
    sk_buff* skb = tx_skb(ip4(IPPROTO_UDP, 0xc0a80001, 0xc0a80002, udp_payload_plain("csum"), 0x02), b.top.dst());
    skb->ip_summed = CHECKSUM_PARTIAL;
    // The start is counted from the head of the buffer. Ten bytes into the network header lies
    // inside the 20-byte IPv4 header, so the checksum would cover something other than the
    // payload.
    skb->csum_start = u16(skb_network_header(skb) - skb->head + 10);
    skb->csum_offset = 0;
    // The refusal comes from output itself and also disposes of the buffer, so nothing is left to
    // free here.
    EXPECT_EQ(tx(skb), -EINVAL);
    EXPECT_TRUE(transmitted.empty());
}

TEST_F(XfrmIo6, BeetRoundTripRebuildsTheInnerHeader)
{
    // The outer header replaces the inner one on the way out; the way in
    // builds it again from the selector's addresses and the outer fields.
    xfrm_state* x = add_state(0x6100, XFRM_MODE_BEET);
    // BEET carries no inner header, so these two addresses are the only place from which the
    // receiver can restore the inner pair.
    x->selector.src_addr = xa(INNER_SRC6);
    x->selector.dst_addr = xa(INNER_DST6);
    test_bundle b(x, &ops6, &ops6);
    // The checksum is computed over the inner addresses, so it is valid only after the receiver
    // has put those back.
    const bytes udp = udp6(INNER_SRC6, INNER_DST6, text("beet"));
    const bytes inner = ip6(IPPROTO_UDP, INNER_SRC6, INNER_DST6, udp, 0x02);
    ASSERT_EQ(tx(tx_skb(inner, b.top.dst())), 0);
    ASSERT_EQ(transmitted.size(), 1u);
    const bytes wire = skb_bytes(transmitted[0]);
    // Only the UDP datagram is inside the ESP frame; a tunnel would have carried 40 more bytes.
    ASSERT_EQ(wire.size(), 40 + esp_frame(x->id.spi, 1, 0x1111, udp, IPPROTO_UDP).size());
    EXPECT_EQ(wire[6], IPPROTO_ESP);
    EXPECT_EQ(std::memcmp(&wire[8], &LOCAL6, 16), 0);
    EXPECT_EQ(std::memcmp(&wire[24], &PEER6, 16), 0);
    // Byte 1 holds the low half of the class and the top of the flow label, so these three bytes
    // are 21 23 45 for a class of 0x02.
    EXPECT_EQ(bytes(wire.begin() + 1, wire.begin() + 4), bytes(inner.begin() + 1, inner.begin() + 4))
        << "traffic class and flow label of the inner header";
    EXPECT_EQ(bytes(wire.begin() + 48, wire.begin() + 48 + long(udp.size())), udp) << "no inner header inside";
    for (sk_buff* skb : transmitted)
        kfree_skb(skb);
    transmitted.clear();
    reception_catcher catcher(NFPROTO_IPV6);
    rx6(wire);
    catcher.wait();
    ASSERT_EQ(reception_catcher::again.size(), 1u);
    EXPECT_EQ(reception_catcher::again[0], inner);
    EXPECT_EQ(x->usage.packets, 2u);
}

// ---- ESP in UDP ----

// A UDP socket record with only its encapsulation type set.
struct encap_socket {
    // Zeroed memory and not a working socket: it serves only code that reads the encapsulation
    // type. The cast in sk() relies on the sock being the first part of a udp_sock.
    udp_sock* us = static_cast<udp_sock*>(calloc(1, sizeof(udp_sock)));
    explicit encap_socket(u8 type) { us->encap_type = type; }
    ~encap_socket() { free(us); }
    sock* sk() { return reinterpret_cast<sock*>(us); }
};

// A datagram to port 4500 as the UDPv6 layer hands it to an encapsulation
// socket: data at the UDP header.
sk_buff* udp6_rx_skb(const bytes& data, dst_entry* dst)
{
    // The UDP checksum stays zero, as the tests call the encapsulation receiver directly and skip
    // the UDP layer that would verify it.
    bytes u(8);
    put_unaligned_be16(4500, &u[0]);
    put_unaligned_be16(4500, &u[2]);
    put_unaligned_be16(u16(8 + data.size()), &u[4]);
    u.insert(u.end(), data.begin(), data.end());
    return rx6_skb(ip6(IPPROTO_UDP, LOCAL6, PEER6, u), dst);
}

TEST_F(XfrmIo6, EspInUdpClassification)
{
    xfrm_state* x = add_state(0x3000, XFRM_MODE_TRANSPORT, false, AF_INET6, UDP_ENCAP_ESPINUDP);
    const bytes esp =
        esp_frame(cpu_to_be32(0x3000), 1, 0x1111, udp6(LOCAL6, PEER6, text("behind a NAT")), IPPROTO_UDP);
    struct {
        u8 type;
        bytes data;
        int result;  // 1: stays with the socket
    } cases[] = {
        {0, esp, 1},
        {UDP_ENCAP_ESPINUDP, bytes{0xff}, 0},                          // keep-alive
        {UDP_ENCAP_ESPINUDP, bytes{0, 0, 0, 0, 1, 2, 3, 4, 5}, 1},     // IKE
        {UDP_ENCAP_ESPINUDP, bytes{1, 2, 3, 4, 5, 6, 7, 8}, 1},        // too short for ESP
        {UDP_ENCAP_ESPINUDP_NON_IKE, bytes(16, 0), 1},
        {UDP_ENCAP_ESPINUDP_NON_IKE, esp, 1},                          // no marker
    };
    for (const auto& c : cases) {
        encap_socket s(c.type);
        sk_buff* skb = udp6_rx_skb(c.data, route6.dst());
        local_bh_disable();
        const int r = xfrm6_udp_encap_rcv(s.sk(), skb);
        local_bh_enable();
        EXPECT_EQ(r, c.result) << int(c.type) << " " << c.data.size();
        // Only a positive result leaves the buffer here; after a 0 it is already gone.
        if (r > 0)
            kfree_skb(skb);
    }
    // None of the cases above reached the state, so sequence number 1 is still unused and the same
    // ESP bytes can be accepted below.
    EXPECT_TRUE(delivered.empty());
    // ESP directly in UDP: the header goes, the payload length follows.
    {
        encap_socket s(UDP_ENCAP_ESPINUDP);
        local_bh_disable();
        EXPECT_EQ(xfrm6_udp_encap_rcv(s.sk(), udp6_rx_skb(esp, route6.dst())), 0);
        local_bh_enable();
        flush();
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_EQ(x->usage.packets, 1u);
        const u8* h = skb_network_header(delivered[0]);
        EXPECT_EQ(h[6], IPPROTO_UDP);
        EXPECT_EQ(get_unaligned_be16(h + 4), delivered[0]->len - 40);
    }
    // The same SPI without UDP: the encapsulation types differ.
    rx6(esp6(0x3000, 2, udp6(LOCAL6, PEER6, text("n"))));
    EXPECT_EQ(delivered.size(), 1u);
    // Behind the non-IKE marker, on a type-1 state.
    xfrm_state* y = add_state(0x3001, XFRM_MODE_TRANSPORT, false, AF_INET6, UDP_ENCAP_ESPINUDP_NON_IKE);
    // This encapsulation type expects eight zero bytes between the UDP header and ESP. The
    // receiver has to remove 16 bytes in all, and the length field must follow that.
    bytes marked(8, 0);
    const bytes esp1 = esp_frame(cpu_to_be32(0x3001), 1, 0x1111, udp6(LOCAL6, PEER6, text("behind another NAT")), IPPROTO_UDP);
    marked.insert(marked.end(), esp1.begin(), esp1.end());
    {
        encap_socket s(UDP_ENCAP_ESPINUDP_NON_IKE);
        local_bh_disable();
        EXPECT_EQ(xfrm6_udp_encap_rcv(s.sk(), udp6_rx_skb(marked, route6.dst())), 0);
        local_bh_enable();
        flush();
        ASSERT_EQ(delivered.size(), 2u);
        EXPECT_EQ(y->usage.packets, 1u);
        EXPECT_EQ(get_unaligned_be16(skb_network_header(delivered[1]) + 4), delivered[1]->len - 40);
    }
}

TEST_F(XfrmIo6, DualStackSocketKeepsTheIpv4Rules)
{
    // Built by hand and not with add_state: apart from the encapsulation type the template stays
    // zero, so its ports are zero too.
    xfrm_state* x = xfrm_state_alloc(&init_net);
    x->id.spi = cpu_to_be32(0x3100);
    x->id.proto = IPPROTO_ESP;
    x->id.daddr = addr4(PEER4);
    x->props.family = AF_INET;
    x->props.saddr = addr4(LOCAL4);
    x->props.replay_window = 32;
    x->selector.family = AF_INET;
    x->data = reinterpret_cast<void*>(static_cast<unsigned long>(0x1111));
    x->encap = static_cast<xfrm_encap_tmpl*>(kzalloc(sizeof(xfrm_encap_tmpl), GFP_KERNEL));
    x->encap->encap_type = UDP_ENCAP_ESPINUDP;
    ASSERT_EQ(xfrm_init_state(x), 0);
    ASSERT_EQ(xfrm_state_add(x), 0);
    xfrm_state_hold(x);
    states.push_back(x);
    bytes u(8);
    put_unaligned_be16(4500, &u[0]);
    put_unaligned_be16(4500, &u[2]);
    const bytes esp = esp_frame(cpu_to_be32(0x3100), 1, 0x1111, udp_payload_plain("v4"), IPPROTO_UDP);
    put_unaligned_be16(u16(8 + esp.size()), &u[4]);
    u.insert(u.end(), esp.begin(), esp.end());
    encap_socket s(UDP_ENCAP_ESPINUDP);
    local_bh_disable();
    // The IPv6 receiver is called on purpose with an IPv4 frame, as happens when an IPv6 socket
    // also takes IPv4 traffic. It has to go by the packet's family and not the socket's.
    EXPECT_EQ(xfrm6_udp_encap_rcv(s.sk(), rx4_skb(ip4(IPPROTO_UDP, LOCAL4, PEER4, u), route4.dst())), 0);
    local_bh_enable();
    flush();
    ASSERT_EQ(delivered.size(), 1u);
    const u8* h = skb_network_header(delivered[0]);
    EXPECT_EQ(h[0], 0x45);
    EXPECT_EQ(h[9], IPPROTO_UDP);
    EXPECT_EQ(get_unaligned_be16(h + 2), delivered[0]->len) << "the IPv4 total length was corrected";
    // The total length and protocol changed, so a zero sum shows that the header checksum was
    // renewed after them.
    EXPECT_EQ(csum16(h, 20), 0);
    EXPECT_EQ(x->usage.packets, 1u);
}

TEST_F(XfrmIo6, EmptyChainLeavesTheNextHeaderUnknownAndEncapsulatedEspIsAClosedPort)
{
    add_state(0x3000, XFRM_MODE_TRANSPORT, false, AF_INET6, UDP_ENCAP_ESPINUDP);
    // Takes away the fixture's own handler. It has to be registered again at the end, because
    // TearDown expects its removal to succeed.
    ASSERT_EQ(xfrm6_protocol_deregister(&handler6, IPPROTO_ESP), 0);
    EXPECT_EQ(READ_ONCE(inet6_protos[IPPROTO_ESP]), nullptr) << "no handler, no IPv6 entry";
    const bytes esp = esp_frame(cpu_to_be32(0x3000), 1, 0x1111, udp6(LOCAL6, PEER6, text("nobody takes this")), IPPROTO_UDP);
    encap_socket s(UDP_ENCAP_ESPINUDP);
    local_bh_disable();
    // The result 0 means the packet is not handed back to the socket as ordinary data, even though
    // no ESP handler exists.
    EXPECT_EQ(xfrm6_udp_encap_rcv(s.sk(), udp6_rx_skb(esp, route6.dst())), 0) << "not the socket's either";
    // A next header other than an IPsec one is refused the same way.
    EXPECT_EQ(xfrm6_rcv_encap(rx6_skb(ip6(IPPROTO_UDP, LOCAL6, PEER6, bytes(16, 1)), route6.dst()), IPPROTO_UDP,
                              be32{}, UDP_ENCAP_ESPINUDP),
              0);
    local_bh_enable();
    // One error for each of the two calls, and both must be of the same kind.
    EXPECT_EQ(icmp6_sent.size(), 2u);
    for (const auto& r : icmp6_sent) {
        EXPECT_EQ(r.type, ICMPV6_DEST_UNREACH);
        EXPECT_EQ(r.code, ICMPV6_PORT_UNREACH);
    }
    EXPECT_TRUE(delivered.empty());
    ASSERT_EQ(xfrm6_protocol_register(&handler6, IPPROTO_ESP), 0);
}

TEST_F(XfrmIo6, EncapsulatedReceiveLooksUpAnInputRouteWhenThereIsNone)
{
    // Towards an address nobody owns the lookup fails: the packet is dropped
    // without an error message.
    add_state(0x3000, XFRM_MODE_TRANSPORT, false, AF_INET6, UDP_ENCAP_ESPINUDP);
    const bytes esp = esp_frame(cpu_to_be32(0x3000), 1, 0x1111, udp6(LOCAL6, PEER6, text("x")), IPPROTO_UDP);
    sk_buff* skb = udp6_rx_skb(esp, nullptr);
    // xfrm6_rcv_encap is called directly here, so the test itself removes the 8 bytes of UDP that
    // xfrm6_udp_encap_rcv would otherwise have taken off.
    skb_pull(skb, 8);
    skb_reset_transport_header(skb);
    local_bh_disable();
    EXPECT_EQ(xfrm6_rcv_encap(skb, IPPROTO_ESP, be32{}, UDP_ENCAP_ESPINUDP), 0);
    local_bh_enable();
    flush();
    EXPECT_TRUE(icmp6_sent.empty());
    EXPECT_TRUE(delivered.empty());
}

TEST_F(XfrmIo6, UdpEncapOptionOnAnIpv6SocketTakesTheIpv6Receiver)
{
    socket* sock = nullptr;
    ASSERT_EQ(sock_create_kern(&init_net, AF_INET6, SOCK_DGRAM, IPPROTO_UDP, &sock), 0);
    int type = UDP_ENCAP_ESPINUDP;
    ASSERT_EQ(do_sock_setsockopt(sock, false, SOL_UDP, UDP_ENCAP, KERNEL_SOCKPTR(&type), sizeof(type)), 0);
    // Setting the option on a real socket must install the receiver that the tests above call by
    // hand.
    EXPECT_EQ(udp_sk(sock->sk)->encap_rcv, xfrm6_udp_encap_rcv);
    // The stub table lets code outside IPv6 reach these functions through pointers, so each slot
    // must hold the real one.
    EXPECT_EQ(ipv6_stub->xfrm6_udp_encap_rcv, xfrm6_udp_encap_rcv);
    EXPECT_EQ(ipv6_stub->xfrm6_rcv_encap, xfrm6_rcv_encap);
    EXPECT_EQ(ipv6_stub->xfrm6_local_rxpmtu, xfrm6_local_rxpmtu);
    sock_release(sock);
}

// ---- address-matched states ----

int addr_inputs;
// What the type's input gives back: a positive value accepts the packet, and 0 makes the lookup go
// on to the next candidate.
int addr_answer = 1;
// Counts the call first and then yields the prepared answer, so a test can tell how many states
// were asked.
int addr_type_input(xfrm_state*, sk_buff*) { return addr_inputs++, addr_answer; }
int addr_type_init(xfrm_state*, void*) { return 0; }
void addr_type_destructor(xfrm_state*) {}
const xfrm_type dstopts_type = {
    .owner = nullptr,
    .proto = IPPROTO_DSTOPTS,
    .flags = 0,
    .init_state = addr_type_init,
    .destructor = addr_type_destructor,
    .input = addr_type_input,
    .output = nullptr,
    .reject = nullptr,
};

TEST_F(XfrmIo6, InputAddrTriesTheExactPairThenTheWildcards)
{
    ASSERT_EQ(xfrm_register_type(&dstopts_type, AF_INET6), 0);
    // Like add_state, but with free addresses and flags, which the wildcard cases need. An
    // all-zero address stands for any.
    auto add = [&](const in6_addr& d, const in6_addr& s, u8 flags) {
        xfrm_state* x = xfrm_state_alloc(&init_net);
        x->id.proto = IPPROTO_DSTOPTS;
        x->id.daddr = xa(d);
        x->props.saddr = xa(s);
        x->props.family = AF_INET6;
        x->props.mode = XFRM_MODE_ROUTEOPTIMIZATION;
        x->props.flags = flags;
        x->selector.family = AF_INET6;
        EXPECT_EQ(xfrm_init_state(x), 0);
        EXPECT_EQ(xfrm_state_add(x), 0);
        xfrm_state_hold(x);
        states.push_back(x);
        return x;
    };
    const in6_addr any{};
    xfrm_address_t d = xa(PEER6), s = xa(LOCAL6);
    // One packet per call. It yields the result and the depth of the security path, or -1 without
    // a path. The buffer is freed here because xfrm6_input_addr leaves it with its caller.
    auto run = [&] {
        sk_buff* skb = rx6_skb(ip6(IPPROTO_DSTOPTS, LOCAL6, PEER6, bytes(8, 0)), route6.dst());
        local_bh_disable();
        const int r = xfrm6_input_addr(skb, &d, &s, IPPROTO_DSTOPTS);
        local_bh_enable();
        sec_path* sp = skb_sec_path(skb);
        const int depth = sp ? sp->depth : -1;
        kfree_skb(skb);
        return std::make_pair(r, depth);
    };
    addr_inputs = 0;
    addr_answer = 1;
    EXPECT_EQ(run().first, -1) << "no state at all";
    // Only (daddr, any) without the wildcard flag: not used.
    xfrm_state* half = add(PEER6, any, 0);
    EXPECT_EQ(run().first, -1);
    EXPECT_EQ(addr_inputs, 0);
    // The two references are the state table's and the one taken in add, so the lookup has given
    // its own back.
    EXPECT_EQ(refcount_read(&half->refcount), 2u) << "the unused state's reference was dropped";
    // The same state now qualifies, which shows that the flag alone made the difference.
    half->props.flags = XFRM_STATE_WILDRECV;
    auto r = run();
    EXPECT_EQ(r.first, 1);
    EXPECT_EQ(r.second, 1);
    EXPECT_EQ(half->usage.packets, 1u);
    // The packet has 48 bytes and rx6_skb pulled 40 of them, so 8 are counted.
    EXPECT_EQ(half->usage.bytes, 8u) << "the bytes behind the fixed header";
    // The exact pair comes first and needs no flag.
    xfrm_state* exact = add(PEER6, LOCAL6, 0);
    EXPECT_EQ(run().first, 1);
    EXPECT_EQ(exact->usage.packets, 1u);
    // Unchanged from the earlier run: the search ended at the exact pair and did not ask the
    // wildcard state.
    EXPECT_EQ(half->usage.packets, 1u);
    // A transform that refuses: the next lookup is tried.
    addr_inputs = 0;
    addr_answer = 0;
    EXPECT_EQ(run().first, -1);
    EXPECT_EQ(addr_inputs, 2) << "the exact and the (daddr, any) state were each asked once";
    EXPECT_EQ(refcount_read(&exact->refcount), 2u);
    addr_answer = 1;
    // A full security path: no lookup at all.
    addr_inputs = 0;
    sk_buff* skb = rx6_skb(ip6(IPPROTO_DSTOPTS, LOCAL6, PEER6, bytes(8, 0)), route6.dst());
    sec_path* sp = secpath_set(skb);
    ASSERT_NE(sp, nullptr);
    for (int i = 0; i < XFRM_MAX_DEPTH; i++) {
        // Each entry in the path owns a reference, and freeing the buffer gives them back. Without
        // this hold the free would take away references that others count on.
        xfrm_state_hold(exact);
        sp->states[sp->depth++] = exact;
    }
    local_bh_disable();
    EXPECT_EQ(xfrm6_input_addr(skb, &d, &s, IPPROTO_DSTOPTS), -1);
    local_bh_enable();
    EXPECT_EQ(addr_inputs, 0);
    kfree_skb(skb);
    // The fully wild state is the last resort.
    for (xfrm_state* x : {half, exact})
        xfrm_state_delete(x);
    xfrm_state* wild = add(any, any, XFRM_STATE_WILDRECV);
    EXPECT_EQ(run().first, 1);
    EXPECT_EQ(wild->usage.packets, 1u);
    for (xfrm_state* x : states)
        xfrm_state_delete(x);
    xfrm_flush_gc();
    xfrm_unregister_type(&dstopts_type, AF_INET6);
}

// ---- size rules of tunnel-mode output ----

// A kernel socket of the tests with IPv6 options set.
struct kernel_socket {
    socket* so = nullptr;
    kernel_socket(int type, int proto)
    {
        EXPECT_EQ(sock_create_kern(&init_net, AF_INET6, type, proto, &so), 0);
    }
    // Sets one integer option at the IPv6 level. KERNEL_SOCKPTR marks the value as kernel memory,
    // so it is not treated as a user address.
    void set(int optname, int value)
    {
        EXPECT_EQ(do_sock_setsockopt(so, false, SOL_IPV6, optname, KERNEL_SOCKPTR(&value), sizeof(value)), 0)
            << optname;
    }
    ~kernel_socket() { sock_release(so); }
    struct sock* sk() { return so->sk; }
};

// The payload is filler without a valid transport header; only its size matters. With 1400 bytes
// the packet has 1440, which is over the 1280 used below.
bytes big6(size_t payload, u8 nexthdr = IPPROTO_UDP)
{
    return ip6(nexthdr, INNER_SRC6, INNER_DST6, bytes(payload, 0x5a));
}

TEST_F(XfrmIo6, TooBigFromAUdpSocketWithDontFragmentGetsAPathMtuReport)
{
    xfrm_state* x = add_state(0x7000, XFRM_MODE_TUNNEL);
    test_bundle b(x, &ops6, &ops6);
    // Set on the value shared by all test routes, so the bundle itself reports 1280 as its MTU.
    test_mtu_value = 1280;
    kernel_socket s(SOCK_DGRAM, IPPROTO_UDP);
    s.set(IPV6_DONTFRAG, 1);
    s.set(IPV6_RECVPATHMTU, 1);
    sk_buff* skb = tx_skb(big6(1400), b.top.dst());
    // Output chooses between the kinds of error report by the socket attached to the buffer, so
    // passing it to tx alone would not do.
    skb->sk = s.sk();
    EXPECT_EQ(tx(skb, s.sk()), -EMSGSIZE);
    EXPECT_TRUE(transmitted.empty());
    sk_buff* pending = inet6_sk(s.sk())->pending_pmtu;
    ASSERT_NE(pending, nullptr) << "a path-MTU notice waits on the socket";
    ip6_mtuinfo info;
    // The control block is a plain byte array, so the record is copied out instead of being read
    // through a cast pointer.
    std::memcpy(&info, pending->cb, sizeof(info));
    EXPECT_EQ(info.ip6m_mtu, 1280u);
    EXPECT_EQ(std::memcmp(&info.ip6m_addr.sin6_addr, &INNER_DST6, 16), 0);
    EXPECT_TRUE(icmp6_sent.empty());
    // The packet was turned away before the transform ran, so nothing was counted.
    EXPECT_EQ(x->usage.packets, 0u);
}

TEST_F(XfrmIo6, TooBigFromATcpSocketGetsALocalError)
{
    xfrm_state* x = add_state(0x7000, XFRM_MODE_TUNNEL);
    test_bundle b(x, &ops6, &ops6);
    test_mtu_value = 1280;
    kernel_socket s(SOCK_STREAM, IPPROTO_TCP);
    // Without this option an IPv6 socket does not queue extended errors, and the error queue would
    // stay empty.
    s.set(IPV6_RECVERR, 1);
    sk_buff* skb = tx_skb(big6(1400, IPPROTO_TCP), b.top.dst());
    skb->sk = s.sk();
    EXPECT_EQ(tx(skb, s.sk()), -EMSGSIZE);
    EXPECT_TRUE(transmitted.empty());
    sk_buff* err = skb_peek(&s.sk()->sk_error_queue);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(SKB_EXT_ERR(err)->ee.ext_errno, u32(EMSGSIZE));
    EXPECT_EQ(SKB_EXT_ERR(err)->ee.ext_origin, SO_EE_ORIGIN_LOCAL);
    // The info field carries the MTU the sender should keep to, and the destination comes from the
    // IPv6 header stored in the error buffer.
    EXPECT_EQ(SKB_EXT_ERR(err)->ee.ext_info, 1280u);
    EXPECT_EQ(std::memcmp(&ipv6_hdr(err)->daddr, &INNER_DST6, 16), 0);
    EXPECT_TRUE(icmp6_sent.empty());
}

TEST_F(XfrmIo6, TooBigWithoutSocket)
{
    xfrm_state* x = add_state(0x7000, XFRM_MODE_TUNNEL);
    test_bundle b(x, &ops6, &ops6);
    test_mtu_value = 1280;
    // A forwarded packet may not be cut: packet too big, with the MTU.
    EXPECT_EQ(tx(tx_skb(big6(1400), b.top.dst())), -EMSGSIZE);
    ASSERT_EQ(icmp6_sent.size(), 1u);
    EXPECT_EQ(icmp6_sent[0].type, ICMPV6_PKT_TOOBIG);
    EXPECT_EQ(icmp6_sent[0].code, 0);
    EXPECT_EQ(icmp6_sent[0].info, 1280u);
    EXPECT_TRUE(transmitted.empty());
    // One that may ignore don't-fragment is fragmented, and each fragment
    // is protected on its own.
    sk_buff* skb = tx_skb(big6(1400), b.top.dst());
    skb->ignore_df = 1;
    EXPECT_EQ(tx(skb), 0);
    // A fragment of 1280 bytes has room for 1280 - 40 - 8 = 1232 bytes of data, so 1400 need two.
    ASSERT_EQ(transmitted.size(), 2u);
    size_t carried = 0;
    for (u32 i = 0; i < transmitted.size(); i++) {
        const u8* o = transmitted[i]->data;
        EXPECT_EQ(o[6], IPPROTO_ESP);
        // The numbers start at 1, so the packet refused above did not use one up.
        EXPECT_EQ(get_unaligned_be32(o + 44), i + 1) << "consecutive sequence numbers";
        const u8* inner = o + 48;
        EXPECT_EQ(inner[6], NEXTHDR_FRAGMENT) << "an IPv6 fragment inside";
        // The length field includes the 8-byte fragment header, which is not part of the data
        // carried.
        carried += get_unaligned_be16(inner + 4) - 8;
        EXPECT_LE(40u + get_unaligned_be16(inner + 4), 1280u);
    }
    EXPECT_EQ(carried, 1400u);
}

TEST_F(XfrmIo6, TooBigFragmentAheadOfEspGoesWhole)
{
    xfrm_state* x = add_state(0x7000, XFRM_MODE_TUNNEL);
    test_bundle b(x, &ops6, &ops6);
    test_mtu_value = 1280;
    bytes frag(8, 0);
    // A fragment header naming ESP as its next header, with offset zero: the first piece of a
    // packet that is already protected.
    frag[0] = IPPROTO_ESP;
    put_unaligned_be32(0x1234, &frag[4]);
    bytes payload = frag;
    // Fills up to 1400 bytes including the fragment header, so the packet is 1440 bytes long and
    // exceeds the MTU.
    payload.resize(1400, 0x33);
    const bytes pkt = ip6(NEXTHDR_FRAGMENT, INNER_SRC6, INNER_DST6, payload);
    kernel_socket s(SOCK_STREAM, IPPROTO_TCP);
    sk_buff* skb = tx_skb(pkt, b.top.dst());
    skb->sk = s.sk();
    EXPECT_EQ(tx(skb, s.sk()), 0);
    ASSERT_EQ(transmitted.size(), 1u);
    // The flag is set during output so that later steps do not stop the oversized packet either.
    EXPECT_TRUE(transmitted[0]->ignore_df);
    EXPECT_EQ(bytes(transmitted[0]->data + 48, transmitted[0]->data + 48 + pkt.size()), pkt);
    EXPECT_TRUE(skb_queue_empty(&s.sk()->sk_error_queue));
}

TEST_F(XfrmIo6, AllFragmentsRouteFragmentsEveryTunnelPacket)
{
    xfrm_state* x = add_state(0x7000, XFRM_MODE_TUNNEL);
    test_bundle b(x, &ops6, &ops6);
    // The packet below has 140 bytes, far under the MTU of 1500, so only this route feature can be
    // the cause of its fragment header.
    b.set_features(RTAX_FEATURE_ALLFRAG);
    const bytes pkt = big6(100);
    ASSERT_EQ(tx(tx_skb(pkt, b.top.dst())), 0);
    ASSERT_EQ(transmitted.size(), 1u);
    const u8* inner = transmitted[0]->data + 48;
    EXPECT_EQ(inner[6], NEXTHDR_FRAGMENT);
    EXPECT_EQ(inner[40], IPPROTO_UDP);
    // The field holds the offset in its top 13 bits, two reserved bits and the more-fragments bit
    // at the bottom. The mask skips the reserved ones.
    EXPECT_EQ(get_unaligned_be16(inner + 42) & 0xfff9, 0) << "offset 0, last fragment";
    // Transport mode is never cut here.
    xfrm_state* t = add_state(0x7001);
    test_bundle bt(t, &ops6, &ops6);
    bt.set_features(RTAX_FEATURE_ALLFRAG);
    for (sk_buff* skb : transmitted)
        kfree_skb(skb);
    // Emptied so that the transport packet is the only entry and its check can use index 0.
    transmitted.clear();
    ASSERT_EQ(tx(tx_skb(ip6(IPPROTO_UDP, LOCAL6, PEER6, bytes(100, 1)), bt.top.dst())), 0);
    ASSERT_EQ(transmitted.size(), 1u);
    EXPECT_EQ(transmitted[0]->data[6], IPPROTO_ESP);
    EXPECT_EQ(transmitted[0]->len, 40u + esp_frame(t->id.spi, 1, 0x1111, bytes(100, 1), IPPROTO_UDP).size());
}

// A datagram over a transport bundle is cut at the MTU of the route below
// it, its first buffer leaving room for the bundle's headers; over a tunnel
// bundle, whose MTU already leaves that room, at the bundle's MTU for every
// buffer.
unsigned path_mtu_value = 1500;
// A second table of operations, so the route below can report 1500 while the bundle on top reports
// 1400. With ops6 for both, the test could not tell which MTU was used.
dst_ops path_ops6 = [] {
    dst_ops o{};
    o.family = AF_INET6;
    o.mtu = [](const dst_entry*) { return path_mtu_value; };
    o.local_out = __ip6_local_out;
    return o;
}();

TEST_F(XfrmIo6, ADatagramIsCutAtThePathMtuOfATransportBundleAndAtATunnelBundlesOwn)
{
    test_mtu_value = 1400;
    for (u8 mode : {XFRM_MODE_TRANSPORT, XFRM_MODE_TUNNEL}) {
        SCOPED_TRACE(int(mode));
        xfrm_state* x = add_state(mode == XFRM_MODE_TUNNEL ? 0x7100 : 0x7101, mode);
        test_bundle b(x, &ops6, &path_ops6);
        // The path route is where the path MTU is taken from, here the plain route with 1500.
        b.top.d->path_route = b.below.dst();
        if (mode == XFRM_MODE_TUNNEL)
            b.top.d->u.dst.dst_flags |= DST_FLAG_XFRM_TUNNEL;
        const bool tunnel = mode == XFRM_MODE_TUNNEL;
        kernel_socket s(SOCK_DGRAM, IPPROTO_UDP);
        bytes data(3000, 0x42);
        msghdr msg{};
        kvec iov{data.data(), data.size()};
        iov_iter_kvec(&msg.msg_iter, ITER_SOURCE, &iov, 1, data.size());
        ipv6_send_cookie ipc6;
        ipv6_send_cookie_init(&ipc6);
        ipc6.hlimit = 64;
        inet_cork_full cork{};
        cork.fl6.flowi6_proto = IPPROTO_UDP;
        cork.fl6.saddr = LOCAL6;
        cork.fl6.daddr = PEER6;
        dst_hold(b.top.dst());
        // The length and the transport header size both include 8 bytes for UDP, while the
        // iterator supplies only the 3000 data bytes.
        sk_buff* skb = ip6_make_skb(s.sk(), ip_generic_getfrag, &msg, data.size() + 8, 8, &ipc6, &b.top.d->u.rt6, 0,
                                    &cork);
        ASSERT_FALSE(IS_ERR_OR_NULL(skb));
        EXPECT_EQ(cork.base.fragsize, tunnel ? 1400u : 1500u);
        const unsigned first_mtu = tunnel ? 1400u : 1500u - x->props.header_len;
        // Data is cut to a multiple of 8, and 8 bytes are kept for the fragment header. In the
        // tunnel case 1400 - 40 = 1360 is already a multiple of 8, so the first buffer has 1360 +
        // 40 - 8 = 1392 bytes.
        const unsigned maxfraglen = ((first_mtu - 40) & ~7u) + 40 - 8;
        // skb->len covers the chained buffers as well, so their lengths are subtracted to get that
        // of the first.
        unsigned later = 0;
        for (sk_buff* f = skb_shinfo(skb)->frag_list; f; f = f->next)
            later += f->len;
        EXPECT_EQ(skb->len - later, maxfraglen) << "the first buffer";
        kfree_skb(skb);
    }
}

TEST_F(XfrmIo6, ReroutedPacketSkipsTheHookAndTakesAPlainRoute)
{
    // A route without a state (a hook moved the packet) is left at once,
    // with the rerouted mark set.
    test_route plain(&ops6);
    plain.d->u.dst.output_fn = xfrm6_output;
    static u16 flags_seen;
    // Called twice for one packet. The first call enters xfrm6_output, which finds no state, sets
    // the mark and calls the route's output again. The second sees the mark and captures the
    // packet; without that test the two would call each other without end.
    plain.d->u.dst.output_fn = [](struct net* net, sock* sk, sk_buff* skb) {
        if (IP6CB(skb)->flags & IP6SKB_REROUTED) {
            flags_seen = IP6CB(skb)->flags;
            return capture_out(net, sk, skb);
        }
        return xfrm6_output(net, sk, skb);
    };
    flags_seen = 0;
    EXPECT_EQ(tx(tx_skb(ip6(IPPROTO_UDP, LOCAL6, PEER6, bytes(10, 1)), plain.dst())), 0);
    ASSERT_EQ(transmitted.size(), 1u);
    EXPECT_TRUE(flags_seen & IP6SKB_REROUTED);
    for (sk_buff* skb : transmitted)
        kfree_skb(skb);
    transmitted.clear();
}

// ---- kernel sockets over the loopback device ----

// Every IPv6 frame the loopback device takes in, by its next header.
std::vector<bytes> lo_frames, lo_decapsulated;

TEST_F(XfrmIo6, KernelSocketDatagramGoesThroughTheAssociationToTheReceiver)
{
    net_device* lo = init_net.loopback_dev;
    rtnl_lock();
    ASSERT_EQ(dev_open(lo, nullptr), 0);
    inet6_dev* idev = ipv6_find_idev(lo);
    ASSERT_NE(idev, nullptr);
    // The address may already be there from earlier in this program, so it is added only if it is
    // missing.
    if (!ipv6_chk_addr(&init_net, &in6addr_loopback, lo, 0))
        add_addr(idev, &in6addr_loopback, 128, int(ADDR_TYPE_LOOPBACK), IFAPROT_KERNEL_LO);
    rtnl_unlock();
    // Lets work that adding the address may have queued finish before the address is checked and
    // used.
    flush();
    ASSERT_TRUE(ipv6_chk_addr(&init_net, &in6addr_loopback, lo, 0));

    // One transport association from ::1 to ::1 serves both ends, and an
    // outbound policy sends the port's datagrams through it.
    xfrm_state* x = xfrm_state_alloc(&init_net);
    x->id.spi = cpu_to_be32(0x9000);
    x->id.proto = IPPROTO_ESP;
    x->id.daddr = xa(in6addr_loopback);
    x->props.saddr = xa(in6addr_loopback);
    x->props.family = AF_INET6;
    x->props.mode = XFRM_MODE_TRANSPORT;
    // The policy's template asks for the same number in request_id, which ties it to this
    // association.
    x->props.reqid = 7;
    x->props.replay_window = 32;
    x->selector.family = AF_INET6;
    // The bundle's MTU reads an ESP state's transform as the image's AEAD;
    // the test type takes its address for the key.
    crypto_aead* aead = crypto_alloc_aead("rfc4106(gcm(aes))", 0, 0);
    ASSERT_FALSE(IS_ERR_OR_NULL(aead));
    struct aead_release {
        crypto_aead* a;
        ~aead_release()
        {
            // Packets still being processed might use the transform, so queued work is finished
            // before it is freed.
            flush_workqueue(system_percpu_wq);
            crypto_free_aead(a);
        }
    } release{aead};
    x->data = aead;
    ASSERT_EQ(xfrm_init_state(x), 0);
    ASSERT_EQ(xfrm_state_add(x), 0);
    xfrm_state_hold(x);
    states.push_back(x);
    xfrm_policy* p = xfrm_policy_alloc(&init_net, GFP_KERNEL);
    p->family = AF_INET6;
    p->selector.family = AF_INET6;
    p->selector.dst_addr = xa(in6addr_loopback);
    // All 128 bits of the address must match, and the full port mask limits the policy to port
    // 5000, so other loopback traffic is not affected.
    p->selector.dst_prefix_len = 128;
    p->selector.proto = IPPROTO_UDP;
    p->selector.dst_port = cpu_to_be16(5000);
    p->selector.dst_port_mask = cpu_to_be16(0xffff);
    p->template_count = 1;
    xfrm_template& t = p->xfrm_vec[0];
    t.id.ipsec_proto = IPPROTO_ESP;
    t.id.dst_addr = xa(in6addr_loopback);
    t.src_addr = xa(in6addr_loopback);
    t.outer_family = AF_INET6;
    t.request_id = 7;
    t.mode = XFRM_MODE_TRANSPORT;
    t.any_algorithm = 1;
    ASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, p, 0), 0);

    nf_hook_ops wire{};
    lo_frames.clear();
    lo_decapsulated.clear();
    wire.hook = [](void*, sk_buff* skb, const nf_hook_state*) -> unsigned {
        // The decapsulated datagram passes here again, with its path.
        const u8* h = skb_network_header(skb);
        (skb_sec_path(skb) ? lo_decapsulated : lo_frames).emplace_back(h, static_cast<const u8*>(skb->data + skb->len));
        return NF_ACCEPT;
    };
    wire.pf = NFPROTO_IPV6;
    wire.hooknum = NF_INET_PRE_ROUTING;
    // Hooks with lower numbers run earlier, so this one sees the frames before others can change
    // or drop them.
    wire.priority = -1000;
    ASSERT_EQ(nf_register_net_hook(&init_net, &wire), 0);

    kernel_socket rx(SOCK_DGRAM, IPPROTO_UDP), txs(SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = cpu_to_be16(5000);
    to.sin6_addr = in6addr_loopback;
    // Only the receiver is bound. The sender gets its port by itself, and the policy looks only at
    // the destination port.
    ASSERT_EQ(kernel_bind(rx.so, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    static const char message[] = "through the association";
    for (int i = 0; i < 2; i++) {
        msghdr m{};
        m.msg_name = &to;
        m.msg_namelen = sizeof(to);
        kvec v = {const_cast<char*>(message), sizeof(message)};
        // sizeof counts the terminating zero, so 24 bytes are sent, and the received copy can be
        // compared as a string.
        EXPECT_EQ(kernel_sendmsg(txs.so, &m, &v, 1, sizeof(message)), int(sizeof(message)));
    }
    // A datagram arrives on the loopback device as ESP and passes the receive path again once
    // decapsulated. Softirqs and queued work therefore have to take turns several times.
    for (int i = 0; i < 10; i++) {
        local_bh_disable();
        local_bh_enable();
        flush();
    }
    for (int i = 0; i < 2; i++) {
        char got[64] = {};
        msghdr m{};
        kvec v = {got, sizeof(got)};
        // Does not wait: a datagram that got lost makes the check fail instead of blocking the
        // test.
        EXPECT_EQ(kernel_recvmsg(rx.so, &m, &v, 1, sizeof(got), MSG_DONTWAIT), int(sizeof(message))) << i;
        EXPECT_STREQ(got, message);
    }
    // The hook record is a local variable, so it must be unregistered before the function ends.
    nf_unregister_net_hook(&init_net, &wire);
    EXPECT_EQ(xfrm_policy_delete(p, XFRM_POLICY_OUT), 0);
    // On the wire only ESP, with consecutive numbers; the association
    // counted each datagram out and in.
    std::vector<u32> seqs;
    for (const bytes& f : lo_frames) {
        // 40 bytes of IPv6 plus 8 of SPI and sequence number must be there before they are read.
        ASSERT_GE(f.size(), 48u);
        EXPECT_EQ(f[6], IPPROTO_ESP) << "no clear datagram on the wire";
        EXPECT_EQ(get_unaligned_be32(&f[40]), 0x9000u);
        seqs.push_back(get_unaligned_be32(&f[44]));
    }
    ASSERT_EQ(seqs.size(), 2u);
    ASSERT_EQ(lo_decapsulated.size(), 2u);
    for (const bytes& f : lo_decapsulated)
        EXPECT_EQ(f[6], IPPROTO_UDP);
    EXPECT_EQ(seqs[0], 1u);
    EXPECT_EQ(seqs[1], 2u);
    EXPECT_EQ(x->replay.out_seq, 2u);
    EXPECT_EQ(x->replay.in_seq, 2u);
    // Two datagrams, each counted once on the way out and once on the way in by the one state.
    EXPECT_EQ(x->usage.packets, 4u);
}

// ---- scapy's ESP ----

std::string hex_of(const bytes& b) { return testsupport::oracle_hex(b.data(), b.size()); }
// Takes two digits per byte and ignores a single one left at the end, so "abc" gives just 0xab.
bytes from_hex(const std::string& h)
{
    bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back(u8(std::stoi(h.substr(i, 2), nullptr, 16)));
    return b;
}

// Switches the test type to HMAC check values for as long as the object lives. The destructor
// resets it even when a failed ASSERT leaves the test early.
struct hmac_check_values {
    hmac_check_values() { esp_ctl.hmac = true; }
    ~hmac_check_values() { esp_ctl.hmac = false; }
};

TEST_F(XfrmIo6, ScapyReadsWhatIsSentAndSendsWhatIsRead)
{
    hmac_check_values hmac;
    // The requests below name the states by decimal SPI: 0x8000 is 32768 and 0x8001 is 32769.
    xfrm_state* tr = add_state(0x8000);
    xfrm_state* tu = add_state(0x8001, XFRM_MODE_TUNNEL);
    const bytes udp = udp6(LOCAL6, PEER6, text("scapy reads this"));
    const bytes inner = ip6(IPPROTO_UDP, INNER_SRC6, INNER_DST6, udp6(INNER_SRC6, INNER_DST6, text("inside")));
    std::vector<std::string> requests;
    {
        // The block matters: closing it destroys the bundle, which empties transmitted, so the
        // tunnel part can expect exactly one packet. The frames are turned into text before that.
        test_bundle b(tr, &ops6, &ops6);
        for (int i = 0; i < 3; i++)
            ASSERT_EQ(tx(tx_skb(ip6(IPPROTO_UDP, LOCAL6, PEER6, udp), b.top.dst())), 0);
        for (sk_buff* out : transmitted)
            requests.push_back("dec 32768 transport " + hex_of(skb_bytes(out)));
    }
    {
        test_bundle b(tu, &ops6, &ops6);
        ASSERT_EQ(tx(tx_skb(inner, b.top.dst())), 0);
        ASSERT_EQ(transmitted.size(), 1u);
        requests.push_back("dec 32769 tunnel " + hex_of(skb_bytes(transmitted[0])));
    }
    const bytes plain = ip6(IPPROTO_UDP, LOCAL6, PEER6, udp6(LOCAL6, PEER6, text("scapy wrote this")));
    // An enc request also gives the sequence number to use. 10 and 5 differ from what a fresh
    // sender would pick, so the replay counters checked below must come from these frames.
    requests.push_back("enc 32768 transport 10 " + hex_of(plain));
    requests.push_back("enc 32769 tunnel 5 " + hex_of(inner));
    const auto answers = testsupport::python_oracle(ORVEK_PYTHON3, ORVEK_ESP6_ORACLE, requests);
    // One answer per request in the same order: three transport frames, one tunnel frame and the
    // two that scapy builds.
    ASSERT_EQ(answers.size(), 6u);
    for (int i = 0; i < 3; i++) {
        // A dec answer is the sequence number, a space and the decrypted packet in hex.
        const auto sp = answers[i].find(' ');
        ASSERT_NE(sp, std::string::npos) << answers[i];
        EXPECT_EQ(answers[i].substr(0, sp), std::to_string(i + 1)) << "consecutive sequence numbers";
        const bytes got = from_hex(answers[i].substr(sp + 1));
        ASSERT_GE(got.size(), 40u);
        EXPECT_EQ(got[6], IPPROTO_UDP);
        EXPECT_EQ(bytes(got.begin() + 40, got.end()), udp) << "the datagram sent";
    }
    {
        const auto sp = answers[3].find(' ');
        ASSERT_NE(sp, std::string::npos) << answers[3];
        EXPECT_EQ(from_hex(answers[3].substr(sp + 1)), inner) << "the inner packet whole";
    }
    rx6(from_hex(answers[4]));
    ASSERT_EQ(delivered.size(), 1u);
    const u8* h = skb_network_header(delivered[0]);
    EXPECT_EQ(h[6], IPPROTO_UDP);
    // Only the part behind the IPv6 header is compared here.
    EXPECT_EQ(bytes(h + 40, h + delivered[0]->len), bytes(plain.begin() + 40, plain.end()));
    // The first frame received on this state may start at 10, since numbers ahead of the replay
    // window move it forward.
    EXPECT_EQ(tr->replay.in_seq, 10u);
    reception_catcher catcher(NFPROTO_IPV6);
    rx6(from_hex(answers[5]));
    catcher.wait();
    EXPECT_EQ(tu->stats.integrity_failures, 0u);
    EXPECT_EQ(tu->replay.in_seq, 5u);
    ASSERT_EQ(reception_catcher::again.size(), 1u);
    EXPECT_EQ(reception_catcher::again[0], inner);
}

}  // namespace
