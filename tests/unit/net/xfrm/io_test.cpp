// The IPsec data path with the test ESP type: received ESP through the
// IPv4 handler chain to the reinjected packet (transport finish, nesting,
// drops with the state counters, asynchronous completion, ESP in UDP), the
// handler chains themselves, and the transmit levels of a hand-built
// bundle, whose output is read back by the receive path.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "esp_test_type.h"
#include "xfrm_packets.h"
#include "support/icmp_send_recorder.h"
#include "support/python_oracle.h"
#include "support/tshark.h"
#include "xfrm_support.h"

#include <orvek/bottom_half.h>
#include <orvek/dst.h>
#include <orvek/etherdevice.h>
#include <orvek/ip.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/netfilter.h>
#include <orvek/rcupdate.h>
#include <orvek/route.h>
#include <orvek/rtnetlink.h>
#include <orvek/slab.h>
#include <orvek/udp.h>
#include <orvek/workqueue.h>
#include <orvek/xfrm_dst.h>

namespace orvek {
// Indexed by IP protocol number. The tests read it directly, both to enter the receive path the
// way IPv4 dispatch does and to see whether registering or removing a handler filled or emptied a
// slot.
extern const net_protocol* inet_protos[256];
}

ORVEK_RECORD_ICMP_SEND()

using namespace orvek;
using namespace xfrm_test;

namespace {

constexpr u32 LOCAL = 0x0a000001, PEER = 0x0a000002;
constexpr u32 INNER_SRC_ADDR = 0xc0a80001;

// Builds a UDP header, ports 4000 to 5000, followed by the text without its terminating zero. The
// length field counts the header too: "hello, peer" has 11 characters, so it reads 19. The
// checksum stays zero, which over IPv4 means that none was computed.
bytes udp_payload(const char* text)
{
    bytes b(8);
    put_unaligned_be16(4000, &b[0]);
    put_unaligned_be16(5000, &b[2]);
    const size_t n = std::strlen(text);
    put_unaligned_be16(u16(8 + n), &b[4]);
    b.insert(b.end(), text, text + n);
    return b;
}

// Copies from the given pointer up to data plus len. The pointer may lie before data, for instance
// at the network header, and the result covers the packet only while all its bytes are in the
// linear area.
bytes skb_bytes(const sk_buff* skb, const u8* from)
{
    return bytes(from, static_cast<const u8*>(skb->data + skb->len));
}

// Both lists own their packets. The fixture frees what is left at teardown and a test_bundle frees
// everything earlier, so a test that frees a captured packet itself must also take it off the
// list.
std::vector<sk_buff*> delivered;
std::vector<sk_buff*> transmitted;

// Stands in for local delivery as the route's input_fn. Keeping the pointer takes over the packet,
// and 0 reports it as consumed.
int capture_in(sk_buff* skb)
{
    delivered.push_back(skb);
    return 0;
}
int capture_out(struct net*, sock*, sk_buff* skb)
{
    transmitted.push_back(skb);
    return 0;
}

// The MTU that routes using test_ops report. The fixture does not reset it, so a test that changes
// it has to put 1500 back before it ends.
unsigned test_mtu_value = 1500;
unsigned test_mtu(const dst_entry*) { return test_mtu_value; }

dst_ops test_ops = [] {
    dst_ops o{};
    o.family = AF_INET;
    o.mtu = test_mtu;
    o.local_out = __ip_local_out;
    return o;
}();

// A route of the tests' own: never freed (its count stays high).
struct test_route {
    rtable rt{};
    test_route()
    {
        rt.dst.family_ops = &test_ops;
        rt.dst.device = init_net.loopback_dev;
        // The word is a pointer with a flag in its low bits: the shared default metrics, marked
        // read only so that a writer has to make a copy first.
        rt.dst.metrics_word = reinterpret_cast<unsigned long>(&default_metrics) | metrics_read_only;
        rt.dst.input_fn = capture_in;
        rt.dst.output_fn = capture_out;
        // The route is embedded in a fixture, a bundle or a stack frame. A release that reached
        // zero would hand memory that is no allocation of its own to the destructor.
        rcuref_init(&rt.dst.refs, 1000);
    }
};

// A packet as the IPv4 layer hands it to a protocol: data at the header
// after the IP header.
sk_buff* rx_skb(const bytes& frame, dst_entry* dst)
{
    // The 256 extra bytes split into 128 of headroom, reserved on the next line, and 128 of
    // tailroom behind the frame.
    sk_buff* skb = alloc_skb(unsigned(frame.size()) + 256, GFP_ATOMIC);
    skb_reserve(skb, 128);
    std::memcpy(skb_put(skb, unsigned(frame.size())), frame.data(), frame.size());
    skb_reset_network_header(skb);
    // The low nibble of the first byte is the header length in 32-bit words: 0x45 gives 5, so 20
    // bytes are pulled. The network header offset was set just before and still marks the IP
    // header, which the receive path reads and rewrites.
    skb_pull(skb, (frame[0] & 0xf) * 4u);
    skb_reset_transport_header(skb);
    skb->dev = init_net.loopback_dev;
    skb->protocol = cpu_to_be16(ETH_P_IP);
    // The packet borrows the route without a reference, so it must be freed before the route's
    // storage goes away.
    skb_dst_set_noref(skb, dst);
    return skb;
}

// Brings up the test ESP type and its IPv4 handler around each test and cleans up the packets and
// states left behind. Captured packets point at `route`, which as a member outlives TearDown, so
// they can be freed there.
class XfrmIo : public ::testing::Test {
protected:
    test_route route;
    // Linked into the ESP chain while a test runs. TearDown expects its removal to succeed, so a
    // test that deregisters it must register it again.
    xfrm4_protocol handler = {
        .receive = esp_test_rcv,
        .receive_with_spi = esp_test_rcv_spi,
        .callback = esp_test_cb,
        .error = esp_test_err,
        .next = nullptr,
        .priority = 0,
    };
    // In the order of adding, so that a test can reach a state by index. Each entry carries one
    // reference of the fixture's own.
    std::vector<xfrm_state*> states;

    void SetUp() override
    {
        // The control block is global. An `async` or `fail_output_at` left over from one test
        // would change how the next one's transforms behave, and the counters would start too
        // high.
        esp_ctl = {};
        delivered.clear();
        transmitted.clear();
        ASSERT_EQ(xfrm_register_type(&esp_test_type, AF_INET), 0);
        ASSERT_EQ(xfrm4_protocol_register(&handler, IPPROTO_ESP), 0);
    }
    void TearDown() override
    {
        // Reinjection still queued on the workqueue would otherwise deliver into the lists after
        // they were emptied, or to a route that is gone.
        flush();
        for (sk_buff* skb : delivered)
            kfree_skb(skb);
        for (sk_buff* skb : transmitted)
            kfree_skb(skb);
        delivered.clear();
        transmitted.clear();
        // The delete takes the state out of the tables, and the put gives back the reference
        // add_state took for the test.
        for (xfrm_state* x : states) {
            xfrm_state_delete(x);
            xfrm_state_put(x);
        }
        // Dropping the last reference only queues a state for destruction. The queue is run here
        // so that no state is still waiting when the type it was initialised with is unregistered
        // below.
        xfrm_flush_gc();
        EXPECT_EQ(xfrm4_protocol_deregister(&handler, IPPROTO_ESP), 0);
        xfrm_unregister_type(&esp_test_type, AF_INET);
    }

    // Creates, initialises and publishes a LOCAL to PEER state with a 32-packet replay window. The
    // key must be the one given to esp_frame, or the check value does not match. A nonzero `encap`
    // makes the state one for ESP in UDP of that type, between ports 4500 on both sides.
    xfrm_state* add_state(u32 spi, u8 mode = XFRM_MODE_TRANSPORT, u64 key = 0x1111, u16 encap = 0)
    {
        xfrm_state* x = xfrm_state_alloc(&init_net);
        x->id.daddr = addr4(PEER);
        x->id.spi = cpu_to_be32(spi);
        x->id.proto = IPPROTO_ESP;
        x->props.family = AF_INET;
        x->props.saddr = addr4(LOCAL);
        x->props.mode = mode;
        x->props.replay_window = 32;
        x->selector.family = AF_INET;
        x->selector.src_addr = addr4(LOCAL);
        x->selector.dst_addr = addr4(PEER);
        // The key travels as the pointer's value and not as an address, so there is nothing to
        // allocate or free for it, and it must not be dereferenced.
        x->data = reinterpret_cast<void*>(static_cast<unsigned long>(key));
        if (encap) {
            x->encap = static_cast<xfrm_encap_tmpl*>(kzalloc(sizeof(xfrm_encap_tmpl), GFP_KERNEL));
            x->encap->encap_type = encap;
            x->encap->encap_sport = cpu_to_be16(4500);
            x->encap->encap_dport = cpu_to_be16(4500);
        }
        EXPECT_EQ(xfrm_init_state(x), 0);
        EXPECT_EQ(xfrm_state_add(x), 0);
        // A second reference for the test's raw pointer, so that counters can still be read
        // whatever the code under test does with the state. TearDown drops it.
        xfrm_state_hold(x);
        states.push_back(x);
        return x;
    }

    // A decapsulated packet is not delivered from within the handler but from work on this queue.
    // Looking at `delivered` before the queue has run could miss it.
    static void flush() { flush_workqueue(system_percpu_wq); }

    // Runs one frame through the registered ESP handler under the conditions of the network
    // receive path: bottom halves off and inside an RCU read section. On return the deferred
    // reinjection has run too, so the caller can check `delivered` at once.
    void rx(const bytes& frame)
    {
        sk_buff* skb = rx_skb(frame, &route.rt.dst);
        local_bh_disable();
        rcu_read_lock();
        const net_protocol* p = READ_ONCE(inet_protos[IPPROTO_ESP]);
        ASSERT_NE(p, nullptr);
        p->handler(skb);
        rcu_read_unlock();
        local_bh_enable();
        // Only after both sections are left, because waiting for a workqueue may sleep.
        flush();
    }

    // The sequence number is passed in host order. `nexthdr` goes into the ESP trailer and is the
    // protocol the IP header shows again once a transport packet has been unwrapped.
    bytes esp4(u32 spi, u32 seq, const bytes& payload, u8 nexthdr = IPPROTO_UDP, u64 key = 0x1111)
    {
        return ip4(IPPROTO_ESP, LOCAL, PEER, esp_frame(cpu_to_be32(spi), seq, key, payload, nexthdr));
    }
};

TEST_F(XfrmIo, TransportPacketIsDecapsulatedAndReinjected)
{
    xfrm_state* x = add_state(0x1000);
    const bytes udp = udp_payload("hello, peer");
    rx(esp4(0x1000, 1, udp));
    ASSERT_EQ(delivered.size(), 1u);
    sk_buff* skb = delivered[0];
    const u8* iph = skb_network_header(skb);
    EXPECT_EQ(skb->data, iph);
    EXPECT_EQ(iph[9], IPPROTO_UDP);
    // For the 11-character text this is 20 + 19 = 39: the total length is rewritten to what
    // remains once the ESP header, trailer and check value are gone.
    EXPECT_EQ(get_unaligned_be16(iph + 2), 20 + udp.size());
    EXPECT_EQ(skb->len, 20 + udp.size());
    // Summing a header together with its own correct checksum field gives zero, so this one call
    // verifies it. The old value could not fit, since both the protocol and the total length
    // changed.
    EXPECT_EQ(csum16(iph, 20), 0) << "the header checksum is recomputed";
    EXPECT_EQ(bytes(iph + 20, iph + 20 + udp.size()), udp);
    sec_path* sp = skb_sec_path(skb);
    ASSERT_NE(sp, nullptr);
    EXPECT_EQ(sp->depth, 1);
    EXPECT_EQ(sp->states[0], x);
    EXPECT_EQ(x->usage.packets, 1u);
    // The byte count is the 19 bytes of the decapsulated payload, without the IP header and
    // without the ESP overhead.
    EXPECT_EQ(x->usage.bytes, udp.size());
    EXPECT_EQ(x->replay.in_seq, 1u);
    EXPECT_EQ(esp_ctl.callbacks_ok, 1);
    EXPECT_EQ(esp_ctl.callbacks_drop, 0);
}

// The lookup fails before any state joins the packet, so the protocol's callback is told of the
// drop on a packet that has no security path. The state added here differs only in its SPI.
TEST_F(XfrmIo, UnknownSpiIsDroppedWithoutSecurityPath)
{
    add_state(0x1000);
    rx(esp4(0x2000, 1, udp_payload("x")));
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(esp_ctl.callbacks_drop, 1);
    EXPECT_FALSE(esp_ctl.drop_saw_secpath);
}

TEST_F(XfrmIo, ReplaysAndWindowEdgesMatchTheWindowModel)
{
    xfrm_state* x = add_state(0x1000);
    // The model: a 32-packet window below the highest sequence number seen.
    struct step {
        u32 seq;
        bool taken;
    } steps[] = {{5, true}, {5, false}, {3, true}, {3, false}, {40, true}, {9, true}, {8, false}, {41, true},
                 {10, true}, {9, false}};
    u32 taken = 0, replays = 0, too_old = 0;
    u32 highest = 0;
    // After 40 the window covers 9 to 40: 9 is 31 behind and taken, 8 is 32 behind and too old.
    // Taking 41 moves the window to 10 to 41, so 10 still fits while the repeated 9 is now too old
    // instead of a replay. In all, six packets are taken, 5 and 3 count as replays, and 8 and the
    // second 9 as outside the window.
    for (const step& s : steps) {
        const size_t before = delivered.size();
        rx(esp4(0x1000, s.seq, udp_payload("r")));
        EXPECT_EQ(delivered.size() - before, s.taken ? 1u : 0u) << s.seq;
        if (s.taken) {
            taken++;
            highest = s.seq > highest ? s.seq : highest;
        } else if (highest - s.seq >= 32) {
            // Only refused numbers get here and they lie at or below the highest, so the unsigned
            // subtraction cannot wrap.
            too_old++;
        } else {
            replays++;
        }
    }
    EXPECT_EQ(x->usage.packets, taken);
    EXPECT_EQ(x->stats.replay_drops, replays);
    EXPECT_EQ(x->stats.replay_window_drops, too_old);
    EXPECT_EQ(x->replay.in_seq, highest);
}

TEST_F(XfrmIo, CorruptedCheckValueCountsAndLeavesTheWindow)
{
    xfrm_state* x = add_state(0x1000);
    rx(esp4(0x1000, 1, udp_payload("a")));
    const u32 in_seq = x->replay.in_seq, bitmap = x->replay.bitmap;
    bytes bad = esp4(0x1000, 2, udp_payload("b"));
    // The IP header takes 20 bytes and the SPI and sequence number 8 more, so offset 30 is the
    // third payload byte, part of the UDP destination port. The IP header stays intact and only
    // the ESP check value can notice the change.
    bad[30] ^= 0x40;  // a payload byte
    rx(bad);
    EXPECT_EQ(delivered.size(), 1u);
    EXPECT_EQ(x->stats.integrity_failures, 1u);
    // If a packet that fails its check could move the window, a forged number would shut out the
    // genuine packet that carries it.
    EXPECT_EQ(x->replay.in_seq, in_seq);
    EXPECT_EQ(x->replay.bitmap, bitmap);
    // The genuine packet with that number is still taken.
    rx(esp4(0x1000, 2, udp_payload("b")));
    EXPECT_EQ(delivered.size(), 2u);
    EXPECT_EQ(x->replay.in_seq, 2u);
}

// ESP inside ESP, `levels` deep, each level its own state.
bytes nested(int levels, u32 first_spi, u32 seq)
{
    bytes inner = udp_payload("deep");
    u8 next = IPPROTO_UDP;
    // Wraps from the innermost level outwards. For two levels from 0x100, SPI 0x101 is put around
    // the UDP datagram first and 0x100 around that with ESP as its next header, so the receiver
    // meets the SPIs in ascending order.
    for (int i = levels - 1; i >= 0; i--) {
        inner = esp_frame(cpu_to_be32(first_spi + u32(i)), seq, 0x1111, inner, next);
        next = IPPROTO_ESP;
    }
    return ip4(IPPROTO_ESP, LOCAL, PEER, inner);
}

TEST_F(XfrmIo, NestedTransportStatesUpToSix)
{
    for (u32 i = 0; i < 7; i++)
        add_state(0x100 + i);
    rx(nested(2, 0x100, 1));
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(skb_sec_path(delivered[0])->depth, 2);
    EXPECT_EQ(skb_network_header(delivered[0])[9], IPPROTO_UDP);
    // Each frame needs a higher sequence number than the one before, because the outer states have
    // already seen the earlier numbers and would refuse them as replays.
    rx(nested(6, 0x100, 2));
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(skb_sec_path(delivered[1])->depth, 6);
    // A seventh level is never looked up: the path is full.
    const u64 seventh_before = states[6]->usage.packets;
    // The first six levels are unwrapped and fill the security path. The packet is then dropped
    // with the last ESP header still on it, and the state of SPI 0x106 counts nothing.
    rx(nested(7, 0x100, 3));
    EXPECT_EQ(delivered.size(), 2u);
    EXPECT_EQ(states[6]->usage.packets, seventh_before);
}

TEST_F(XfrmIo, AsynchronousInputCompletesThroughResume)
{
    xfrm_state* x = add_state(0x1000);
    // With this set the test type parks the packet in `pending_in` and leaves the outcome in
    // `pending_in_result`. The flag stays on, so the second packet below is parked as well.
    esp_ctl.async = true;
    rx(esp4(0x1000, 7, udp_payload("later")));
    EXPECT_TRUE(delivered.empty());
    ASSERT_NE(esp_ctl.pending_in, nullptr);
    EXPECT_EQ(x->replay.in_seq, 0u) << "the window moves only when the transform is done";
    local_bh_disable();
    rcu_read_lock();
    // Continues where the handler left off, with the result the transform would have reported. It
    // runs under the same protection as rx, and the reinjection it queues again needs a flush.
    xfrm_input_resume(esp_ctl.pending_in, esp_ctl.pending_in_result);
    rcu_read_unlock();
    local_bh_enable();
    flush();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(x->replay.in_seq, 7u);
    // A failed asynchronous transform is a drop.
    rx(esp4(0x1000, 8, udp_payload("fails")));
    ASSERT_NE(esp_ctl.pending_in, nullptr);
    local_bh_disable();
    xfrm_input_resume(esp_ctl.pending_in, -EBADMSG);
    local_bh_enable();
    // -EBADMSG is the result that counts as an integrity failure, just as in the synchronous case.
    EXPECT_EQ(x->stats.integrity_failures, 1u);
    EXPECT_EQ(delivered.size(), 1u);
}

// A UDP socket record with only its encapsulation type set.
struct encap_socket {
    // Zeroed memory without a constructor run, so the fields other than `encap_type` read as zero.
    // This object cannot serve as a socket beyond the encapsulation receive call.
    udp_sock* us = static_cast<udp_sock*>(calloc(1, sizeof(udp_sock)));
    explicit encap_socket(u8 type) { us->encap_type = type; }
    ~encap_socket() { free(us); }
    // The cast holds only while the sock is the first member of the UDP socket, as the protocol
    // sockets are laid out.
    sock* sk() { return reinterpret_cast<sock*>(us); }
};

// A UDP datagram as the UDP layer hands it to an encapsulation socket.
sk_buff* udp_rx_skb(const bytes& udp_data, dst_entry* dst)
{
    // The UDP checksum stays zero. rx_skb pulls the IP header, so the data of the packet returned
    // starts at the UDP header and not at the encapsulated payload.
    bytes udp(8);
    put_unaligned_be16(4500, &udp[0]);
    put_unaligned_be16(4500, &udp[2]);
    put_unaligned_be16(u16(8 + udp_data.size()), &udp[4]);
    udp.insert(udp.end(), udp_data.begin(), udp_data.end());
    return rx_skb(ip4(IPPROTO_UDP, LOCAL, PEER, udp), dst);
}

TEST_F(XfrmIo, EspInUdpClassification)
{
    xfrm_state* x = add_state(0x3000, XFRM_MODE_TRANSPORT, 0x1111, UDP_ENCAP_ESPINUDP);
    const bytes esp = esp_frame(cpu_to_be32(0x3000), 1, 0x1111, udp_payload("nat"), IPPROTO_UDP);
    const bytes zero8(8, 0);
    bytes marked = zero8;
    marked.insert(marked.end(), esp.begin(), esp.end());
    // An all-ones byte alone is a keep-alive and is swallowed. Four leading zero bytes stand where
    // ESP has its SPI, which is not zero on the wire, and so mark IKE. Eight bytes would hold only
    // the SPI and sequence number, with nothing behind them. The other type expects eight zero
    // bytes before the ESP header, so bare ESP is left to the socket there.
    struct {
        u8 type;
        bytes data;
        int result;  // 1: stays with the socket
    } cases[] = {
        {0, esp, 1},
        {UDP_ENCAP_ESPINUDP, bytes{0xff}, 0},            // keep-alive
        {UDP_ENCAP_ESPINUDP, bytes{0, 0, 0, 0, 1, 2, 3, 4, 5}, 1},  // IKE
        {UDP_ENCAP_ESPINUDP, bytes{1, 2, 3, 4, 5, 6, 7, 8}, 1},     // too short for ESP
        {UDP_ENCAP_ESPINUDP_NON_IKE, bytes(16, 0), 1},
        {UDP_ENCAP_ESPINUDP_NON_IKE, esp, 1},            // no marker
        {UDP_ENCAP_ESPINUDP_NON_IKE, bytes{0xff}, 0},
    };
    for (const auto& c : cases) {
        encap_socket s(c.type);
        sk_buff* skb = udp_rx_skb(c.data, &route.rt.dst);
        local_bh_disable();
        const int r = xfrm4_udp_encap_rcv(s.sk(), skb);
        local_bh_enable();
        EXPECT_EQ(r, c.result) << int(c.type) << " " << c.data.size();
        // A positive result leaves the packet with the caller, while 0 means it has been consumed
        // and must not be touched again.
        if (r > 0)
            kfree_skb(skb);
    }
    EXPECT_TRUE(delivered.empty());
    // ESP directly in UDP reaches the state with the same encapsulation.
    {
        encap_socket s(UDP_ENCAP_ESPINUDP);
        local_bh_disable();
        EXPECT_EQ(xfrm4_udp_encap_rcv(s.sk(), udp_rx_skb(esp, &route.rt.dst)), 0);
        local_bh_enable();
        flush();
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_EQ(x->usage.packets, 1u);
    }
    // The same SPI without UDP is refused: the encapsulation types differ.
    rx(ip4(IPPROTO_ESP, LOCAL, PEER, esp_frame(cpu_to_be32(0x3000), 2, 0x1111, udp_payload("n"), IPPROTO_UDP)));
    // The SPI, key and fresh sequence number would all fit, so the missing encapsulation alone
    // decides. The usage count shows that the state did not accept the packet.
    EXPECT_EQ(delivered.size(), 1u);
    EXPECT_EQ(x->usage.packets, 1u);
    // Behind the non-IKE marker, on a type-1 state.
    xfrm_state* y = add_state(0x3001, XFRM_MODE_TRANSPORT, 0x1111, UDP_ENCAP_ESPINUDP_NON_IKE);
    bytes marked1 = zero8;
    const bytes esp1 = esp_frame(cpu_to_be32(0x3001), 1, 0x1111, udp_payload("nat1"), IPPROTO_UDP);
    marked1.insert(marked1.end(), esp1.begin(), esp1.end());
    {
        encap_socket s(UDP_ENCAP_ESPINUDP_NON_IKE);
        local_bh_disable();
        // The UDP header and the eight marker bytes both have to go before the ESP header is
        // parsed. The total length checked below therefore shrinks by them as well as by the ESP
        // overhead.
        EXPECT_EQ(xfrm4_udp_encap_rcv(s.sk(), udp_rx_skb(marked1, &route.rt.dst)), 0);
        local_bh_enable();
        flush();
        ASSERT_EQ(delivered.size(), 2u);
        EXPECT_EQ(y->usage.packets, 1u);
        const u8* iph = skb_network_header(delivered[1]);
        EXPECT_EQ(iph[9], IPPROTO_UDP);
        EXPECT_EQ(get_unaligned_be16(iph + 2), delivered[1]->len);
    }
    (void)marked;
}

TEST_F(XfrmIo, EspInUdpWithoutHandlerIsAClosedPort)
{
    add_state(0x3000, XFRM_MODE_TRANSPORT, 0x1111, UDP_ENCAP_ESPINUDP);
    ASSERT_EQ(xfrm4_protocol_deregister(&handler, IPPROTO_ESP), 0);
    const bytes esp = esp_frame(cpu_to_be32(0x3000), 1, 0x1111, udp_payload("nobody"), IPPROTO_UDP);
    encap_socket s(UDP_ENCAP_ESPINUDP);
    // Empties the recorder, so that the count checked below belongs to this packet alone.
    testsupport::icmp_record_take(nullptr, 0);
    local_bh_disable();
    EXPECT_EQ(xfrm4_udp_encap_rcv(s.sk(), udp_rx_skb(esp, &route.rt.dst)), 0) << "not the socket's either";
    local_bh_enable();
    testsupport::icmp_record rec[2];
    ASSERT_EQ(testsupport::icmp_record_take(rec, 2), 1u);
    // Destination unreachable, port unreachable: the answer a UDP datagram to a closed port gets.
    EXPECT_EQ(rec[0].type, 3);
    EXPECT_EQ(rec[0].code, 3);
    EXPECT_EQ(READ_ONCE(inet_protos[IPPROTO_ESP]), nullptr) << "no handler, no protocol";
    // Put back for TearDown, which expects to find it on the chain.
    ASSERT_EQ(xfrm4_protocol_register(&handler, IPPROTO_ESP), 0);
}

// ---- handler chains ----

int order_log[4];
int order_n;
// Logs its number first, then returns an error, which tells the chain to try the next handler. It
// must not free the packet, since h0_rcv still receives it.
int h10_rcv(sk_buff*) { return order_log[order_n++] = 10, -EINVAL; }
// Takes the packet and ends the walk with 0. Because it frees the packet, it has to be the last
// handler reached.
int h0_rcv(sk_buff* skb)
{
    order_log[order_n++] = 0;
    kfree_skb(skb);
    return 0;
}

// The descriptors live on this stack frame and are linked into the chain by address, so each one
// registered has to be taken out again before the test returns.
TEST(XfrmHandlers, PriorityOrderAndRefusals)
{
    xfrm4_protocol h10 = {.receive = h10_rcv, .priority = 10};
    xfrm4_protocol h0 = {.receive = h0_rcv, .priority = 0};
    xfrm4_protocol twin = {.receive = h0_rcv, .priority = 0};
    EXPECT_EQ(READ_ONCE(inet_protos[IPPROTO_AH]), nullptr);
    EXPECT_EQ(xfrm4_protocol_register(&h0, IPPROTO_AH), 0);
    EXPECT_NE(READ_ONCE(inet_protos[IPPROTO_AH]), nullptr);
    // Registered second but run first: the chain is sorted by falling priority and not by the
    // order of arrival.
    EXPECT_EQ(xfrm4_protocol_register(&h10, IPPROTO_AH), 0);
    // Two handlers for one protocol may not share a priority, as their order would be undefined.
    // The next line fails for another reason: IPIP is not among the protocols these chains serve.
    EXPECT_EQ(xfrm4_protocol_register(&twin, IPPROTO_AH), -EEXIST);
    EXPECT_EQ(xfrm4_protocol_register(&twin, IPPROTO_IPIP), -EINVAL);
    test_route route;
    sk_buff* skb = rx_skb(ip4(IPPROTO_AH, LOCAL, PEER, bytes(16, 0)), &route.rt.dst);
    order_n = 0;
    local_bh_disable();
    rcu_read_lock();
    EXPECT_EQ(READ_ONCE(inet_protos[IPPROTO_AH])->handler(skb), 0);
    rcu_read_unlock();
    local_bh_enable();
    ASSERT_EQ(order_n, 2);
    EXPECT_EQ(order_log[0], 10);
    EXPECT_EQ(order_log[1], 0);
    // The twin equals h0 in function and priority but was never linked. Removal goes by the
    // address of the descriptor, so h0 stays in place.
    EXPECT_EQ(xfrm4_protocol_deregister(&twin, IPPROTO_AH), -ENOENT);
    EXPECT_EQ(xfrm4_protocol_deregister(&h10, IPPROTO_AH), 0);
    EXPECT_NE(READ_ONCE(inet_protos[IPPROTO_AH]), nullptr);
    EXPECT_EQ(xfrm4_protocol_deregister(&h0, IPPROTO_AH), 0);
    EXPECT_EQ(READ_ONCE(inet_protos[IPPROTO_AH]), nullptr) << "the last handler takes the protocol away";
}

int afinfo_cb(sk_buff*, u8, int) { return 0; }

TEST(XfrmInputAfinfo, SlotsRefuseDoublesAndStrangers)
{
    static const xfrm_input_afinfo mine = {.family = 5, .ip_in_ip = 1, .callback = afinfo_cb};
    static const xfrm_input_afinfo other = {.family = 5, .ip_in_ip = 1, .callback = afinfo_cb};
    static const xfrm_input_afinfo too_far = {.family = 11, .ip_in_ip = 0, .callback = afinfo_cb};
    EXPECT_EQ(xfrm_input_register_afinfo(&mine), 0);
    // A slot is chosen by family and `ip_in_ip`, so an equal descriptor at another address
    // collides with the first. Unregistering compares the pointer, which is why `other` cannot
    // remove `mine` below either.
    EXPECT_EQ(xfrm_input_register_afinfo(&other), -EEXIST);
    EXPECT_EQ(xfrm_input_register_afinfo(&too_far), -EAFNOSUPPORT);
    EXPECT_EQ(xfrm_input_unregister_afinfo(&other), -EINVAL);
    EXPECT_EQ(xfrm_input_unregister_afinfo(&mine), 0);
    EXPECT_EQ(xfrm_input_unregister_afinfo(&mine), 0) << "an empty slot";
}

// ESP keeps its SPI at offset 0 and the sequence number at 4, AH at 4 and 8, so they need 8 and 12
// bytes and one byte less is -EINVAL. IPComp has only a 16-bit identifier at offset 2, widened to
// 0xabcd, and no sequence number. A result of 1 says the protocol carries no SPI.
TEST(XfrmParseSpi, HeaderKinds)
{
    struct {
        u8 proto;
        bytes hdr;
        int result;
        u32 spi, seq;
    } cases[] = {
        {IPPROTO_ESP, {0, 0, 1, 2, 0, 0, 0, 9}, 0, 0x102, 9},
        {IPPROTO_ESP, {0, 0, 1, 2, 0, 0, 0}, -EINVAL, 0, 0},
        {IPPROTO_AH, {4, 4, 0, 0, 0, 0, 0, 7, 0, 0, 0, 3}, 0, 7, 3},
        {IPPROTO_AH, {4, 4, 0, 0, 0, 0, 0, 7, 0, 0, 0}, -EINVAL, 0, 0},
        {IPPROTO_COMP, {17, 0, 0xab, 0xcd}, 0, 0xabcd, 0},
        {IPPROTO_UDP, {1, 2, 3, 4, 5, 6, 7, 8}, 1, 0, 0},
    };
    for (const auto& c : cases) {
        sk_buff* skb = alloc_skb(64, GFP_KERNEL);
        std::memcpy(skb_put(skb, unsigned(c.hdr.size())), c.hdr.data(), c.hdr.size());
        skb_reset_transport_header(skb);
        be32 spi{}, seq{};
        EXPECT_EQ(xfrm_parse_spi(skb, c.proto, &spi, &seq), c.result) << int(c.proto) << " " << c.hdr.size();
        if (!c.result) {
            EXPECT_EQ(be32_to_cpu(spi), c.spi);
            EXPECT_EQ(be32_to_cpu(seq), c.seq);
        }
        kfree_skb(skb);
    }
}

TEST(XfrmSecpath, StatesAreHeldAndReleased)
{
    xfrm_state* x = xfrm_state_alloc(&init_net);
    sk_buff* skb = alloc_skb(16, GFP_KERNEL);
    sec_path* sp = secpath_set(skb);
    ASSERT_NE(sp, nullptr);
    EXPECT_EQ(sp->depth, 0);
    EXPECT_EQ(sp->offload_depth, 0);
    // The path releases the states it lists when it is freed, so each entry needs a reference of
    // its own. The allocation's reference and this one make the 2 checked below.
    xfrm_state_hold(x);
    sp->states[sp->depth++] = x;
    EXPECT_EQ(secpath_set(skb), sp) << "an existing path stays";
    EXPECT_EQ(refcount_read(&x->refcount), 2u);
    sk_buff* clone = skb_clone(skb, GFP_KERNEL);
    // A writer of the shared block gets its own copy with its own references.
    sec_path* sp2 = secpath_set(clone);
    ASSERT_NE(sp2, nullptr);
    EXPECT_NE(sp2, sp);
    EXPECT_EQ(sp2->depth, 1);
    // One reference from the allocation and one for each of the two paths. Freeing the clone and
    // then the original takes the count back to 2 and 1.
    EXPECT_EQ(refcount_read(&x->refcount), 3u);
    kfree_skb(clone);
    EXPECT_EQ(refcount_read(&x->refcount), 2u);
    kfree_skb(skb);
    EXPECT_EQ(refcount_read(&x->refcount), 1u);
    // This state was never added, so no delete has marked it dead. That is done by hand before the
    // last reference is dropped.
    x->walk.state = XFRM_STATE_DEAD;
    xfrm_state_put(x);
    xfrm_flush_gc();
}

// ---- the transmit levels ----

// A one-level bundle over the test route: the level's state, the plain
// route below it.
struct test_bundle {
    // Allocated with the bundle object size the header defines and zeroed, so fields not set here
    // read as null or zero.
    xfrm_dst* top = static_cast<xfrm_dst*>(calloc(1, XFRM_DST_OBJECT_SIZE));
    test_route below;
    explicit test_bundle(xfrm_state* x)
    {
        top->u.dst.family_ops = &test_ops;
        top->u.dst.device = init_net.loopback_dev;
        top->u.dst.metrics_word = reinterpret_cast<unsigned long>(&default_metrics) | metrics_read_only;
        // Borrowed without a reference. The fixture holds the state until TearDown, which runs
        // after a bundle local to the test is gone.
        top->u.dst.bundle_state = x;
        top->u.dst.head_room = u16(x->props.header_len);
        top->u.dst.output_fn = xfrm4_output;
        // xfrm4_output applies the state, then pops the packet's route to this one, whose
        // output_fn is capture_out. That is how a finished packet ends up in `transmitted`.
        top->next = &below.rt.dst;
        rcuref_init(&top->u.dst.refs, 1000);
    }
    // The captured packets still point at these routes.
    ~test_bundle()
    {
        // Anything still queued must land in the lists first, as it may refer to the routes about
        // to go. Clearing the lists afterwards keeps TearDown from freeing the packets a second
        // time, and lets a following bundle start with empty ones.
        flush_workqueue(system_percpu_wq);
        for (sk_buff* skb : delivered)
            kfree_skb(skb);
        for (sk_buff* skb : transmitted)
            kfree_skb(skb);
        delivered.clear();
        transmitted.clear();
        free(top);
    }
};

// Builds a packet as local output has it, with data at the IP header. The 128 bytes in front leave
// room for the ESP and outer headers, and `tail` for the padding, trailer and check value.
sk_buff* tx_skb(const bytes& packet, dst_entry* dst, unsigned tail = 64)
{
    sk_buff* skb = alloc_skb(unsigned(packet.size()) + 128 + tail, GFP_KERNEL);
    skb_reserve(skb, 128);
    std::memcpy(skb_put(skb, unsigned(packet.size())), packet.data(), packet.size());
    skb_reset_network_header(skb);
    // Valid for IPv4 only. An IPv6 header starts with 0x60, which gives an offset of 0, so the
    // IPv6 test sets this and the protocol again itself.
    skb_set_transport_header(skb, (packet[0] & 0xf) * 4);
    skb->protocol = cpu_to_be16(ETH_P_IP);
    skb_dst_set_noref(skb, dst);
    return skb;
}

// Sends through the route's output_fn, as the IP layer does. The packet is given away whatever the
// result, so callers do not free it on an error.
int tx(sk_buff* skb)
{
    local_bh_disable();
    rcu_read_lock();
    const int r = skb_dst(skb)->output_fn(&init_net, nullptr, skb);
    rcu_read_unlock();
    local_bh_enable();
    return r;
}

TEST_F(XfrmIo, TransportOutputIsReadBackByTheReceivePath)
{
    xfrm_state* x = add_state(0x4000);
    test_bundle b(x);
    const bytes udp = udp_payload("out and back");
    for (u32 seq = 1; seq <= 3; seq++) {
        ASSERT_EQ(tx(tx_skb(ip4(IPPROTO_UDP, LOCAL, PEER, udp), &b.top->u.dst)), 0);
        ASSERT_EQ(transmitted.size(), seq);
        sk_buff* out = transmitted.back();
        const u8* iph = out->data;
        EXPECT_EQ(skb_dst(out), &b.below.rt.dst) << "the level's route was popped";
        EXPECT_EQ(iph[9], IPPROTO_ESP);
        EXPECT_EQ(get_unaligned_be16(iph + 2), out->len);
        EXPECT_EQ(csum16(iph, 20), 0);
        EXPECT_EQ(get_unaligned_be32(iph + 20), 0x4000u);
        EXPECT_EQ(get_unaligned_be32(iph + 24), seq) << "consecutive sequence numbers";
        // The expected size comes from the helper that builds received frames, so padding and
        // check value length are compared with a second construction instead of a fixed number.
        EXPECT_EQ(out->len, 20 + esp_frame(x->id.spi, seq, 0x1111, udp, IPPROTO_UDP).size());
    }
    EXPECT_EQ(x->replay.out_seq, 3u);
    EXPECT_EQ(x->usage.packets, 3u);
    // The analyser's reading: ESP with the SPI and consecutive numbers, a
    // good header checksum, nothing malformed.
    std::vector<testsupport::frame_bytes> frames;
    for (sk_buff* out : transmitted)
        frames.push_back(skb_bytes(out, out->data));
    // Checksum validation is switched on explicitly, because the analyser otherwise leaves the
    // checksum unverified and the status would not read as good.
    const auto rows = testsupport::tshark_fields(testsupport::LINK_RAW_IP, frames, {"ip.check_checksum:TRUE"},
                                                 {"ip.proto", "esp.spi", "esp.sequence", "ip.checksum.status",
                                                  "_ws.malformed", "ip.len"});
    ASSERT_EQ(rows.size(), 3u);
    for (size_t i = 0; i < rows.size(); i++) {
        EXPECT_EQ(rows[i][0], "50");
        EXPECT_EQ(rows[i][1], "0x00004000");
        EXPECT_EQ(rows[i][2], std::to_string(i + 1));
        EXPECT_EQ(rows[i][3], "1") << "good checksum";
        EXPECT_EQ(rows[i][4], "");
        EXPECT_EQ(rows[i][5], std::to_string(frames[i].size()));
    }
    // The same association receives what it sent.
    const bytes wire = skb_bytes(transmitted[0], transmitted[0]->data);
    // Sending has moved only `out_seq` to 3. The inbound window of the same state is still
    // untouched, so number 1 is accepted.
    rx(wire);
    ASSERT_EQ(delivered.size(), 1u);
    const u8* back = skb_network_header(delivered[0]);
    EXPECT_EQ(back[9], IPPROTO_UDP);
    EXPECT_EQ(bytes(back + 20, back + 20 + udp.size()), udp);
}

TEST_F(XfrmIo, AsynchronousOutputCompletesThroughResume)
{
    xfrm_state* x = add_state(0x4000);
    test_bundle b(x);
    esp_ctl.async = true;
    EXPECT_EQ(tx(tx_skb(ip4(IPPROTO_UDP, LOCAL, PEER, udp_payload("a")), &b.top->u.dst)), 0);
    EXPECT_TRUE(transmitted.empty());
    ASSERT_NE(esp_ctl.pending_out, nullptr);
    local_bh_disable();
    rcu_read_lock();
    // Resuming finishes the level and then goes on to the route below, so the packet is in
    // `transmitted` when this returns, with no flush needed on the output side.
    EXPECT_EQ(xfrm_output_resume(nullptr, esp_ctl.pending_out, 0), 0);
    rcu_read_unlock();
    local_bh_enable();
    ASSERT_EQ(transmitted.size(), 1u);
    EXPECT_EQ(transmitted[0]->data[9], IPPROTO_ESP);
    // A failure reported later frees the packet.
    esp_ctl.pending_out = nullptr;
    // `async` is still set and `pending_out` was just cleared, so the pointer checked next can
    // only come from this second packet.
    EXPECT_EQ(tx(tx_skb(ip4(IPPROTO_UDP, LOCAL, PEER, udp_payload("b")), &b.top->u.dst)), 0);
    ASSERT_NE(esp_ctl.pending_out, nullptr);
    local_bh_disable();
    // The error passed in comes back unchanged and the packet does not reach the route below. The
    // resume call frees it, so the test must not.
    EXPECT_EQ(xfrm_output_resume(nullptr, esp_ctl.pending_out, -ENOMEM), -ENOMEM);
    local_bh_enable();
    EXPECT_EQ(transmitted.size(), 1u);
}

TEST_F(XfrmIo, OutputEdgeCases)
{
    xfrm_state* x = add_state(0x4000);
    {
        // A level whose route has no child.
        test_bundle b(x);
        // There is nothing to pop to once the state is done, which is reported as an unreachable
        // host.
        b.top->next = nullptr;
        EXPECT_EQ(tx(tx_skb(ip4(IPPROTO_UDP, LOCAL, PEER, udp_payload("c")), &b.top->u.dst)), -EHOSTUNREACH);
    }
    {
        // A partial checksum whose start lies inside the IPv4 header.
        test_bundle b(x);
        sk_buff* skb = tx_skb(ip4(IPPROTO_UDP, LOCAL, PEER, udp_payload("d")), &b.top->u.dst);
        skb->ip_summed = CHECKSUM_PARTIAL;
        // csum_start counts from the start of the buffer, so headroom plus 10 is the middle of the
        // 20-byte IP header. A genuine UDP checksum would start at headroom plus 20.
        skb->csum_start = u16(skb_headroom(skb) + 10);
        skb->csum_offset = 0;
        EXPECT_EQ(tx(skb), -EINVAL);
    }
    {
        // Packet offload cannot be done here.
        test_bundle b(x);
        // The offload type sits above the low four bits of this packed byte. It is cleared again
        // afterwards, as the state lives on beyond this block.
        x->offload.bits = u8(XFRM_DEV_OFFLOAD_PACKET << 4);
        EXPECT_EQ(tx(tx_skb(ip4(IPPROTO_UDP, LOCAL, PEER, udp_payload("e")), &b.top->u.dst)), -EHOSTUNREACH);
        x->offload.bits = 0;
    }
    EXPECT_TRUE(transmitted.empty());
}

TEST_F(XfrmIo, SegmentsGoOneByOneAndStopAtTheFirstFailure)
{
    xfrm_state* x = add_state(0x4000);
    test_bundle b(x);
    // Makes a fresh packet on each call, since tx consumes it. The 300 payload bytes at a
    // `gso_size` of 100 give three segments. The partial checksum starts at the UDP header and is
    // stored at offset 6, the UDP checksum field, which is left zero until it is filled in for
    // each segment.
    auto gso_packet = [&] {
        bytes udp(8 + 300, 0x21);
        put_unaligned_be16(4000, &udp[0]);
        put_unaligned_be16(5000, &udp[2]);
        put_unaligned_be16(u16(udp.size()), &udp[4]);
        put_unaligned_be16(0, &udp[6]);
        sk_buff* skb = tx_skb(ip4(IPPROTO_UDP, LOCAL, PEER, udp), &b.top->u.dst, 128);
        skb_shinfo(skb)->gso_size = 100;
        skb_shinfo(skb)->gso_type = SKB_GSO_UDP_L4;
        skb_shinfo(skb)->gso_segs = 3;
        skb->ip_summed = CHECKSUM_PARTIAL;
        skb->csum_start = u16(skb_transport_header(skb) - skb->head);
        skb->csum_offset = 6;
        return skb;
    };
    // All three go, each its own ESP packet with the next number.
    ASSERT_EQ(tx(gso_packet()), 0);
    ASSERT_EQ(transmitted.size(), 3u);
    for (u32 i = 0; i < 3; i++) {
        EXPECT_EQ(transmitted[i]->data[9], IPPROTO_ESP);
        EXPECT_EQ(get_unaligned_be32(transmitted[i]->data + 24), i + 1);
    }
    // The second failing: the first has gone, the third is freed.
    esp_ctl.outputs = 0;
    // The counter was just reset, so 2 means the second segment of this packet. The list grows
    // from 3 to 4 by the first segment, and `outputs` stopping at 2 shows that the third one never
    // reached the transform.
    esp_ctl.fail_output_at = 2;
    EXPECT_EQ(tx(gso_packet()), -ENOBUFS);
    EXPECT_EQ(transmitted.size(), 4u);
    EXPECT_EQ(esp_ctl.outputs, 2);
}

TEST_F(XfrmIo, TunnelOutputHeaderFollowsTheInnerOne)
{
    xfrm_state* x = add_state(0x5000, XFRM_MODE_TUNNEL);
    test_bundle b(x);
    // The upper six bits of the TOS byte are the DSCP, the lower two the ECN field. 0xb8 is DSCP
    // 46 shifted left by two; with CE the inner byte is 0xbb and the outer one 0xba. NOECN clears
    // the lower two bits of the outer byte, and DONT_ENCAP_DSCP the upper six.
    struct {
        u8 inner_tos;
        u8 flags;
        u32 extra;
        u8 outer_tos;
    } cases[] = {
        {0xb8 | 3, 0, 0, 0xb8 | 2},                         // CE becomes ECT(0); DSCP 46 copied
        {0xb8 | 1, 0, 0, 0xb8 | 1},
        {0xb8 | 2, XFRM_STATE_NOECN, 0, 0xb8},              // no ECN propagation
        {0xb8 | 2, 0, XFRM_SA_XFLAG_DONT_ENCAP_DSCP, 2},    // DSCP not copied
    };
    const bytes inner = ip4(IPPROTO_UDP, 0xc0a80001, 0xc0a80002, udp_payload("tunnel"));
    for (const auto& c : cases) {
        x->props.flags = c.flags;
        x->props.extra_flags = c.extra;
        bytes pkt = ip4(IPPROTO_UDP, 0xc0a80001, 0xc0a80002, udp_payload("tunnel"), c.inner_tos);
        // The packet of the previous round was freed at the end of the loop body, so its pointer
        // has to leave the list. The same holds after the loop, or the bundle's destructor would
        // free the last one twice.
        transmitted.clear();
        ASSERT_EQ(tx(tx_skb(pkt, &b.top->u.dst)), 0);
        ASSERT_EQ(transmitted.size(), 1u);
        sk_buff* out = transmitted[0];
        const u8* o = out->data;
        EXPECT_EQ(o[0], 0x45);
        EXPECT_EQ(o[1], c.outer_tos) << int(c.inner_tos);
        EXPECT_EQ(o[9], IPPROTO_ESP);
        EXPECT_EQ(get_unaligned_be16(o + 6), 0x4000) << "the inner don't-fragment bit";
        EXPECT_EQ(get_unaligned_be32(o + 12), LOCAL);
        EXPECT_EQ(get_unaligned_be32(o + 16), PEER);
        EXPECT_EQ(csum16(o, 20), 0);
        // Inside the ESP payload: the whole inner packet, next header 4.
        const u8* esp_payload = o + 28;
        EXPECT_EQ(bytes(esp_payload, esp_payload + pkt.size()), pkt);
        const unsigned n = out->len;
        // The next header field is the last byte before the check value, so it is found by
        // counting back from the end, whatever padding was added.
        EXPECT_EQ(o[n - ESP_ICV - 1], IPPROTO_IPIP);
        kfree_skb(out);
    }
    transmitted.clear();
    x->props.flags = 0;
    x->props.extra_flags = 0;
    (void)inner;
}

TEST_F(XfrmIo, TunnelOutputRefusesOversizedDontFragment)
{
    xfrm_state* x = add_state(0x5000, XFRM_MODE_TUNNEL);
    test_bundle b(x);
    // The inner packet is 20 + 200 = 220 bytes, well above this limit. The ip4 helper sets
    // don't-fragment unless told otherwise, so the packet can neither be sent nor split.
    test_mtu_value = 100;
    sk_buff* skb = tx_skb(ip4(IPPROTO_UDP, 0xc0a80001, 0xc0a80002, bytes(200, 7)), &b.top->u.dst);
    skb->dev = init_net.loopback_dev;
    testsupport::icmp_record_take(nullptr, 0);
    EXPECT_EQ(tx(skb), -EMSGSIZE);
    // A packet of no socket is told through ICMP, with the route's MTU.
    testsupport::icmp_record rec[2];
    ASSERT_EQ(testsupport::icmp_record_take(rec, 2), 1u);
    // Destination unreachable, fragmentation needed. The info word carries the MTU in network
    // order, from which the sender learns the size that fits.
    EXPECT_EQ(rec[0].type, 3);
    EXPECT_EQ(rec[0].code, 4);
    EXPECT_EQ(be32_to_cpu(rec[0].info), 100u);
    // Without don't-fragment the packet goes.
    EXPECT_EQ(tx(tx_skb(ip4(IPPROTO_UDP, 0xc0a80001, 0xc0a80002, bytes(200, 7), 0, 0), &b.top->u.dst)), 0);
    test_mtu_value = 1500;
    EXPECT_EQ(transmitted.size(), 1u);
    // Only the packet without don't-fragment is counted: the refusal comes before the state is
    // charged.
    EXPECT_EQ(x->usage.packets, 1u);
}

TEST_F(XfrmIo, TunnelRoundTripKeepsTheInnerPacket)
{
    xfrm_state* x = add_state(0x6000, XFRM_MODE_TUNNEL);
    test_bundle b(x);
    const bytes pkt = ip4(IPPROTO_UDP, 0xc0a80001, 0xc0a80002, udp_payload("inner"), 0x02);
    ASSERT_EQ(tx(tx_skb(pkt, &b.top->u.dst)), 0);
    ASSERT_EQ(transmitted.size(), 1u);
    bytes wire = skb_bytes(transmitted[0], transmitted[0]->data);
    // Mark the outer header CE on the way: the inner ECT(0) becomes CE.
    wire[1] = u8((wire[1] & ~3) | 3);
    // The checksum is computed with its own field at zero, so the field is cleared first. Without
    // a new checksum the outer header would no longer be valid after the change to its TOS byte.
    put_unaligned_be16(0, &wire[10]);
    put_unaligned_be16(csum16(wire.data(), 20), &wire[10]);
    // A tunnel result goes to the GRO cells and is received again as a
    // new packet, which the test catches at the IPv4 receive hook.
    static std::vector<bytes> again;
    // Static because the hook is a plain function pointer and its lambda can capture nothing. They
    // are cleared before use so that a repeated run of the test starts empty.
    static std::vector<int> depths, offload_depths;
    static xfrm_state* first_state;
    again.clear();
    depths.clear();
    offload_depths.clear();
    first_state = nullptr;
    nf_hook_ops catcher{};
    catcher.hook = [](void*, sk_buff* skb, const nf_hook_state*) -> unsigned {
        const u8* h = skb_network_header(skb);
        // Other IPv4 traffic may pass this hook as well. It is let through untouched, so that only
        // the decapsulated packet is recorded.
        if (get_unaligned_be32(h + 12) != INNER_SRC_ADDR)
            return NF_ACCEPT;
        again.emplace_back(h, static_cast<const u8*>(skb->data + skb->len));
        sec_path* sp = skb_sec_path(skb);
        depths.push_back(sp ? sp->depth : -1);
        offload_depths.push_back(sp ? sp->offload_depth : -1);
        first_state = sp && sp->depth ? sp->states[0] : nullptr;
        // NF_STOLEN tells the stack that the hook has taken the packet over, so freeing it is up
        // to the hook. The bytes and path depths were copied out before.
        kfree_skb(skb);
        return NF_STOLEN;
    };
    // The receiving device must be up for the packet to be received again.
    rtnl_lock();
    ASSERT_EQ(dev_open(init_net.loopback_dev, nullptr), 0);
    rtnl_unlock();
    catcher.pf = NFPROTO_IPV4;
    catcher.hooknum = NF_INET_PRE_ROUTING;
    ASSERT_EQ(nf_register_net_hook(&init_net, &catcher), 0);
    const u64 before = x->usage.packets;
    rx(wire);
    // Enabling bottom halves runs pending softirqs, where the GRO cells are polled, and the flush
    // runs queued work. The packet may need several rounds, and the limit of 100 turns a lost
    // packet into a failed check instead of a hang.
    for (int i = 0; i < 100 && again.empty(); i++) {
        local_bh_disable();
        local_bh_enable();
        flush();
    }
    // `catcher` is a local variable, so the hook must be gone before the function returns.
    nf_unregister_net_hook(&init_net, &catcher);
    // The same state already counted the packet once on output, hence the comparison with a value
    // taken just before receiving.
    EXPECT_EQ(x->usage.packets, before + 1);
    EXPECT_EQ(x->stats.integrity_failures, 0u);
    ASSERT_EQ(again.size(), 1u);
    const bytes& inner = again[0];
    ASSERT_EQ(inner.size(), pkt.size());
    EXPECT_EQ(inner[1], 0x03) << "outer CE over inner ECT(0)";
    EXPECT_EQ(csum16(inner.data(), 20), 0);
    // Only what follows the header is compared with the original. In the header itself the ECN
    // mark and therefore the checksum have changed.
    EXPECT_EQ(bytes(inner.begin() + 20, inner.end()), bytes(pkt.begin() + 20, pkt.end()));
    EXPECT_EQ(depths[0], 1) << "the outer state stays on the path";
    EXPECT_EQ(offload_depths[0], 0);
    EXPECT_EQ(first_state, x);
}

TEST_F(XfrmIo, TunnelOutputNeverRefusesIpv6Below1280)
{
    xfrm_state* x = add_state(0x7000, XFRM_MODE_TUNNEL);
    test_bundle b(x);
    // The level's route is the inner family's.
    static dst_ops six_ops = test_ops;
    // A copy, so that the family change does not reach the other routes that share test_ops.
    six_ops.family = AF_INET6;
    b.top->u.dst.family_ops = &six_ops;
    test_mtu_value = 1000;
    // 40 + 1160 = 1200 bytes: more than the route's 1000, but below 1280, the smallest MTU an IPv6
    // link may have. An IPv6 sender need not go below that, so refusing the packet would leave it
    // no way to get through.
    bytes v6(40 + 1160, 0);
    v6[0] = 0x60;
    put_unaligned_be16(1160, &v6[4]);
    v6[6] = IPPROTO_UDP;
    v6[7] = 64;
    sk_buff* skb = tx_skb(v6, &b.top->u.dst, 128);
    skb->protocol = cpu_to_be16(0x86dd);
    skb_set_transport_header(skb, 40);
    EXPECT_EQ(tx(skb), 0);
    test_mtu_value = 1500;
    ASSERT_EQ(transmitted.size(), 1u);
    const u8* o = transmitted[0]->data;
    EXPECT_EQ(o[9], IPPROTO_ESP);
    EXPECT_EQ(o[transmitted[0]->len - ESP_ICV - 1], IPPROTO_IPV6) << "IPv6 inside";
}

}  // namespace

namespace {

TEST(XfrmDevEvent, EspOffloadIsRefused)
{
    net_device* dev = alloc_netdev_dummy(0);
    ASSERT_NE(dev, nullptr);
    dev_net_set(dev, &init_net);
    netdev_notifier_info info{dev, nullptr};
    // Only registration and a feature change are answered with a refusal, and only for a device
    // that claims ESP offload. For the other events the same feature bit makes no difference, so a
    // device can still go up or down.
    struct {
        netdev_features_t features;
        unsigned long event;
        int answer;
    } cases[] = {
        {0, NETDEV_REGISTER, NOTIFY_DONE},
        {NETIF_F_HW_ESP, NETDEV_REGISTER, NOTIFY_BAD},
        {NETIF_F_HW_ESP_TX_CSUM, NETDEV_FEAT_CHANGE, NOTIFY_BAD},
        {NETIF_F_SG, NETDEV_FEAT_CHANGE, NOTIFY_DONE},
        {NETIF_F_HW_ESP, NETDEV_DOWN, NOTIFY_DONE},
        {0, NETDEV_UNREGISTER, NOTIFY_DONE},
        {NETIF_F_HW_ESP, NETDEV_UP, NOTIFY_DONE},
    };
    for (const auto& c : cases) {
        dev->features = c.features;
        EXPECT_EQ(xfrm_dev_event(nullptr, c.event, &info), c.answer) << c.event;
    }
    free_netdev(dev);
}

// Given as the finish function of a packet the queue must refuse. Should it be queued and run
// after all, the test fails here.
int never_called(struct net*, sock*, sk_buff*)
{
    ADD_FAILURE() << "a refused packet was run";
    return 0;
}

TEST(XfrmReinject, QueueRefusesPastTheBacklogLimit)
{
    const int saved = netdev_max_backlog;
    // With a limit of zero even an empty queue counts as full, so the first packet is already
    // refused. The limit is global and is restored before the test ends.
    netdev_max_backlog = 0;
    sk_buff* skb = alloc_skb(32, GFP_KERNEL);
    skb->dev = init_net.loopback_dev;
    local_bh_disable();
    EXPECT_EQ(xfrm_trans_queue(skb, never_called), -ENOBUFS);
    local_bh_enable();
    netdev_max_backlog = saved;
    // A refused packet stays with the caller, which has to free it.
    kfree_skb(skb);
}

}  // namespace

namespace {

std::string hex_of(const bytes& b) { return testsupport::oracle_hex(b.data(), b.size()); }
// Reads two digits for each byte. A single digit left at the end is ignored, so "0a1" gives one
// byte, and text that is not hexadecimal makes stoi throw.
bytes from_hex(const std::string& h)
{
    bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back(u8(std::stoi(h.substr(i, 2), nullptr, 16)));
    return b;
}

// HMAC-SHA-256-128 check values, the oracle's, for as long as it lives.
struct hmac_check_values {
    // A scope object, so the switch goes back even when a failed ASSERT leaves the test early.
    hmac_check_values() { esp_ctl.hmac = true; }
    ~hmac_check_values() { esp_ctl.hmac = false; }
};

TEST_F(XfrmIo, ScapyReadsWhatIsSentAndSendsWhatIsRead)
{
    hmac_check_values hmac;
    xfrm_state* tr = add_state(0x8000);
    xfrm_state* tu = add_state(0x8001, XFRM_MODE_TUNNEL);
    const bytes udp = udp_payload("scapy reads this");
    const bytes inner = ip4(IPPROTO_UDP, 0xc0a80001, 0xc0a80002, udp_payload("and this inside"));
    std::vector<std::string> requests;
    {
        // The block ends the bundle's life before the tunnel part starts. Its destructor empties
        // `transmitted`, which is why the next block finds exactly one packet there. The hex
        // strings are copies and stay valid.
        test_bundle b(tr);
        for (int i = 0; i < 3; i++)
            ASSERT_EQ(tx(tx_skb(ip4(IPPROTO_UDP, LOCAL, PEER, udp), &b.top->u.dst)), 0);
        for (sk_buff* out : transmitted)
            requests.push_back("dec 32768 transport " + hex_of(skb_bytes(out, out->data)));
    }
    {
        test_bundle b(tu);
        ASSERT_EQ(tx(tx_skb(inner, &b.top->u.dst)), 0);
        ASSERT_EQ(transmitted.size(), 1u);
        requests.push_back("dec 32769 tunnel " + hex_of(skb_bytes(transmitted[0], transmitted[0]->data)));
    }
    const bytes plain = ip4(IPPROTO_UDP, LOCAL, PEER, udp_payload("scapy wrote this"));
    // The oracle takes SPIs in decimal: 32768 is 0x8000 and 32769 is 0x8001. The number after the
    // mode is the sequence number to use, which the replay state has to show after receiving.
    requests.push_back("enc 32768 transport 10 " + hex_of(plain));
    requests.push_back("enc 32769 tunnel 5 " + hex_of(inner));
    const auto answers = testsupport::python_oracle(ORVEK_PYTHON3, ORVEK_ESP_ORACLE, requests);
    // One answer for each request and in the same order: three transport packets, one tunnel
    // packet, then the two the oracle protected. A decrypted answer is the sequence number, a
    // space and the packet in hex.
    ASSERT_EQ(answers.size(), 6u);
    for (int i = 0; i < 3; i++) {
        const auto sp = answers[i].find(' ');
        ASSERT_NE(sp, std::string::npos) << answers[i];
        EXPECT_EQ(answers[i].substr(0, sp), std::to_string(i + 1)) << "consecutive sequence numbers";
        const bytes got = from_hex(answers[i].substr(sp + 1));
        ASSERT_GE(got.size(), 20u);
        EXPECT_EQ(got[9], IPPROTO_UDP);
        // Compared from behind the 20-byte IP header, so the check rests on the datagram alone and
        // not on how the oracle rebuilds the header.
        EXPECT_EQ(bytes(got.begin() + 20, got.end()), udp) << "the datagram sent";
    }
    {
        const auto sp = answers[3].find(' ');
        ASSERT_NE(sp, std::string::npos) << answers[3];
        EXPECT_EQ(from_hex(answers[3].substr(sp + 1)), inner) << "the inner packet whole";
    }
    // What scapy protected is taken by the receive path.
    rx(from_hex(answers[4]));
    ASSERT_EQ(delivered.size(), 1u);
    const u8* h = skb_network_header(delivered[0]);
    EXPECT_EQ(h[9], IPPROTO_UDP);
    EXPECT_EQ(bytes(h + 20, h + delivered[0]->len), bytes(plain.begin() + 20, plain.end()));
    EXPECT_EQ(tr->replay.in_seq, 10u);
    const u64 before = tu->usage.packets;
    rx(from_hex(answers[5]));
    // The tunnel result goes on to the GRO cells and not to capture_in, so acceptance is read from
    // the state's counters and its window instead of from `delivered`.
    EXPECT_EQ(tu->usage.packets, before + 1);
    EXPECT_EQ(tu->stats.integrity_failures, 0u);
    EXPECT_EQ(tu->replay.in_seq, 5u);
}

}  // namespace
