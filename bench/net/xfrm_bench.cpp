// UDP/IPv4 datagrams (64 payload bytes) through a transport-mode IPsec
// association with the null-cipher test transform, beside the same
// datagrams without one, in the same run:
// - out: a datagram with its IPv4 header through the bundle route's output
//   (post-routing, the level's encapsulation and transform, the IPv4
//   local-output step) to the plain route's output, against the plain
//   route's local-output step and output alone;
// - in: an ESP datagram from the IPv4 protocol handler through the
//   decapsulation loop, the transport finish and the reinjection work item
//   to the route's input, against the plain datagram handed to the route's
//   input through the same reinjection queue.
// Items are datagrams; each is built once per iteration on both sides.
#include <benchmark/benchmark.h>

#include <orvek/bottom_half.h>
#include <orvek/dst.h>
#include <orvek/etherdevice.h>
#include <orvek/ip.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/rcupdate.h>
#include <orvek/route.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/workqueue.h>
#include <orvek/xfrm.h>
#include <orvek/xfrm_dst.h>

#include <cstring>
#include <vector>

#include "../booted_main.h"
#include "../../tests/unit/net/xfrm/esp_test_type.h"

namespace orvek {
// Indexed by IP protocol number; BM_in_esp takes its entry point from slot IPPROTO_ESP.
extern const net_protocol* inet_protos[256];
}

namespace {

using namespace orvek;
using bytes = std::vector<u8>;

constexpr int BATCH = 64;
constexpr u32 LOCAL = 0x0a000001, PEER = 0x0a000002;
constexpr u32 SPI = 0x5000;

// Ones' complement sum over big-endian 16-bit words. A trailing odd byte would be left out, so n
// has to be even; the caller passes 20.
u16 sum16(const u8* p, size_t n)
{
    u32 s = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        s += u32(p[i]) << 8 | p[i + 1];
    // One fold can carry again: 0x1ffff becomes 0x10000, then 1.
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return u16(~s);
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
    // Has to come last: the sum covers the finished header while bytes 10 and 11 are still zero.
    // For the 92-byte UDP packet the words add up to 0xd970, so 0x268f is stored.
    put_unaligned_be16(sum16(b.data(), 20), &b[10]);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

bytes udp_datagram()
{
    bytes u(8 + 64, 0x33);
    put_unaligned_be16(4000, &u[0]);
    put_unaligned_be16(5000, &u[2]);
    put_unaligned_be16(u16(u.size()), &u[4]);
    // Overwrites the 0x33 fill, since zero in this field means "no checksum" for UDP over IPv4.
    put_unaligned_be16(0, &u[6]);
    return u;
}

long consumed;
// End of the inbound path as plain's input_fn; it owns the buffer and frees it.
int take_in(sk_buff* skb)
{
    consumed++;
    kfree_skb(skb);
    return 0;
}
int take_out(struct net*, sock*, sk_buff* skb)
{
    consumed++;
    kfree_skb(skb);
    return 0;
}
// Runs later from the reinjection queue and follows the route attached to the buffer, which for
// plain leads to take_in.
int reinjected(struct net*, sock*, sk_buff* skb) { return skb_dst(skb)->input_fn(skb); }

unsigned mtu_1500(const dst_entry*) { return 1500; }
dst_ops ops;
rtable plain;
xfrm_dst* level;
xfrm_state* sa;

xfrm4_protocol handler = {
    .receive = xfrm_test::esp_test_rcv,
    .receive_with_spi = xfrm_test::esp_test_rcv_spi,
    .callback = xfrm_test::esp_test_cb,
    .error = xfrm_test::esp_test_err,
    .next = nullptr,
    .priority = 0,
};

// Builds the state shared by all four benchmarks, so it runs once, before them. The transform type
// and protocol handler are registered before the state that uses them is initialised.
void setup()
{
    ops.family = AF_INET;
    ops.mtu = mtu_1500;
    ops.local_out = __ip_local_out;
    plain.dst.family_ops = &ops;
    plain.dst.device = init_net.loopback_dev;
    // The flag shares the word with the pointer, in bits that the alignment of default_metrics
    // leaves clear.
    plain.dst.metrics_word = reinterpret_cast<unsigned long>(&default_metrics) | metrics_read_only;
    plain.dst.input_fn = take_in;
    plain.dst.output_fn = take_out;
    // plain is a static object, so its count starts far above anything the benchmarks could drop
    // and never reaches zero.
    rcuref_init(&plain.dst.refs, 1 << 30);
    xfrm_register_type(&xfrm_test::esp_test_type, AF_INET);
    xfrm4_protocol_register(&handler, IPPROTO_ESP);
    sa = xfrm_state_alloc(&init_net);
    sa->id.daddr.a4 = cpu_to_be32(PEER);
    sa->id.spi = cpu_to_be32(SPI);
    sa->id.proto = IPPROTO_ESP;
    sa->props.family = AF_INET;
    sa->props.saddr.a4 = cpu_to_be32(LOCAL);
    sa->props.mode = XFRM_MODE_TRANSPORT;
    sa->props.replay_window = 32;
    sa->selector.family = AF_INET;
    // BM_in_esp passes the same 0x1111 to esp_frame; change both together.
    sa->data = reinterpret_cast<void*>(0x1111ul);
    xfrm_init_state(sa);
    xfrm_state_add(sa);
    level = static_cast<xfrm_dst*>(kzalloc(XFRM_DST_OBJECT_SIZE, GFP_KERNEL));
    level->u.dst.family_ops = &ops;
    level->u.dst.device = init_net.loopback_dev;
    level->u.dst.metrics_word = plain.dst.metrics_word;
    level->u.dst.bundle_state = sa;
    // Read only after xfrm_init_state has run on the state.
    level->u.dst.head_room = u16(sa->props.header_len);
    level->u.dst.output_fn = xfrm4_output;
    // Once the transform is done, output carries on with the plain route and ends in take_out.
    level->next = &plain.dst;
    rcuref_init(&level->u.dst.refs, 1 << 30);
}

// Leaves 128 bytes of headroom for headers added in front and 64 of tailroom: a 92-byte frame gets
// a 284-byte buffer. With received set, data starts at the transport header, as a protocol handler
// expects, while the network header offset still marks the IPv4 header.
sk_buff* packet(const bytes& frame, dst_entry* dst, bool received)
{
    sk_buff* skb = alloc_skb(unsigned(frame.size()) + 192, GFP_ATOMIC);
    skb_reserve(skb, 128);
    std::memcpy(skb_put(skb, unsigned(frame.size())), frame.data(), frame.size());
    skb_reset_network_header(skb);
    skb_set_transport_header(skb, 20);
    if (received)
        skb_pull(skb, 20);
    skb->dev = init_net.loopback_dev;
    skb->protocol = cpu_to_be16(ETH_P_IP);
    // Takes no reference on the route, so callers hold the RCU read lock.
    skb_dst_set_noref(skb, dst);
    return skb;
}

const bytes& plain_frame()
{
    static const bytes f = ip4(IPPROTO_UDP, udp_datagram());
    return f;
}

void BM_out_plain(benchmark::State& state)
{
    for (auto _ : state) {
        local_bh_disable();
        rcu_read_lock();
        for (int i = 0; i < BATCH; i++) {
            sk_buff* skb = packet(plain_frame(), &plain.dst, false);
            // A return of 1 leaves the buffer with the caller to send on; otherwise it must not be
            // touched again.
            if (__ip_local_out(&init_net, nullptr, skb) == 1)
                plain.dst.output_fn(&init_net, nullptr, skb);
        }
        rcu_read_unlock();
        local_bh_enable();
    }
    state.SetItemsProcessed(state.iterations() * BATCH);
}

void BM_out_esp(benchmark::State& state)
{
    for (auto _ : state) {
        local_bh_disable();
        rcu_read_lock();
        for (int i = 0; i < BATCH; i++)
            xfrm4_output(&init_net, nullptr, packet(plain_frame(), &level->u.dst, false));
        rcu_read_unlock();
        local_bh_enable();
    }
    state.SetItemsProcessed(state.iterations() * BATCH);
}

void BM_in_plain(benchmark::State& state)
{
    for (auto _ : state) {
        local_bh_disable();
        rcu_read_lock();
        for (int i = 0; i < BATCH; i++) {
            sk_buff* skb = packet(plain_frame(), &plain.dst, true);
            // Undoes the pull in packet(), so data starts at the IPv4 header again.
            skb_push(skb, 20);
            // On failure the queue has not taken the buffer, so it is freed here.
            if (xfrm_trans_queue(skb, reinjected))
                kfree_skb(skb);
        }
        rcu_read_unlock();
        local_bh_enable();
        // Waits for the work item, so that reinjection is timed in this iteration and the queue
        // cannot grow from one to the next. It may sleep, hence its place after the unlocks.
        flush_workqueue(system_percpu_wq);
    }
    state.SetItemsProcessed(state.iterations() * BATCH);
}

void BM_in_esp(benchmark::State& state)
{
    // Static because the library may call this function several times against the same state.
    // After one batch the 32-wide replay window covers 33 to 64, so starting again at 1 would get
    // the datagrams dropped as replays.
    static u32 seq = 0;
    const bytes udp = udp_datagram();
    std::vector<bytes> frames(BATCH);
    for (auto _ : state) {
        // Frames need fresh sequence numbers every iteration, but building them is not receive
        // work and stays out of the timing.
        state.PauseTiming();
        // The sender's side: each datagram protected under the next number.
        for (int i = 0; i < BATCH; i++)
            frames[i] = ip4(IPPROTO_ESP, xfrm_test::esp_frame(cpu_to_be32(SPI), ++seq, 0x1111, udp, IPPROTO_UDP));
        state.ResumeTiming();
        local_bh_disable();
        rcu_read_lock();
        const net_protocol* esp = READ_ONCE(inet_protos[IPPROTO_ESP]);
        for (int i = 0; i < BATCH; i++)
            esp->handler(packet(frames[i], &plain.dst, true));
        rcu_read_unlock();
        local_bh_enable();
        flush_workqueue(system_percpu_wq);
    }
    state.SetItemsProcessed(state.iterations() * BATCH);
}

BENCHMARK(BM_out_plain);
BENCHMARK(BM_out_esp);
BENCHMARK(BM_in_plain);
BENCHMARK(BM_in_esp);

void run(void*)
{
    setup();
    benchmark::RunSpecifiedBenchmarks();
}

}  // namespace

int main(int argc, char** argv) { return benchboot::main(argc, argv, run); }
