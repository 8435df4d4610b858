// UDPv6 receive against lwIP on the same datagrams, in the same run:
// - this system: batches of 64 UDP/IPv6 datagrams (64 payload bytes,
//   checksummed) from the UDPv6 receive entry (as the IPv6 input hands
//   them, the data at the UDP header) to sockets read empty: 1 socket,
//   1000 sockets on 1000 ports (the datagrams spread over them), and a
//   reuse-port group of 8 on one port;
// - lwIP: the same datagrams as Ethernet frames into ethernet_input (its
//   figure includes its Ethernet and IPv6 input, which this system's does
//   not) to an open UDP port, read empty.
// Items are datagrams; both sides copy each datagram once on the way in.
#include <benchmark/benchmark.h>

#include <orvek/bottom_half.h>
#include <orvek/ipv6.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/rcupdate.h>
#include <orvek/skbuff.h>
#include <orvek/socket_abi.h>
#include <orvek/sockptr.h>
#include <orvek/start.h>
#include <orvek/udp6.h>

#include <cstring>
#include <vector>

#include "../booted_main.h"
#include "../lwip_udp.h"

namespace {

using namespace orvek;

constexpr int BATCH = 64;
constexpr size_t PAYLOAD = 64;
const unsigned char LWIP_MAC[6] = {0x02, 0, 0, 0, 0, 0x02};
const unsigned char SRC_MAC[6] = {0x02, 0, 0, 0, 0, 0x01};

void put16(uint8_t* p, unsigned v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// An Ethernet frame holding a UDP/IPv6 datagram 2001:db8::2:sport ->
// 2001:db8::1:dport with its checksum.
std::vector<uint8_t> frame(unsigned sport, unsigned dport)
{
    std::vector<uint8_t> f(14 + 40 + 8 + PAYLOAD, 0);
    std::memcpy(&f[0], LWIP_MAC, 6);
    std::memcpy(&f[6], SRC_MAC, 6);
    put16(&f[12], 0x86DD);
    uint8_t* ip = &f[14];
    ip[0] = 0x60;
    put16(ip + 4, 8 + PAYLOAD);
    ip[6] = 17;
    ip[7] = 64;
    const uint8_t src[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    const uint8_t dst[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    std::memcpy(ip + 8, src, 16);
    std::memcpy(ip + 24, dst, 16);
    uint8_t* uh = ip + 40;
    put16(uh, sport);
    put16(uh + 2, dport);
    put16(uh + 4, 8 + PAYLOAD);
    for (size_t i = 0; i < PAYLOAD; i++)
        uh[8 + i] = uint8_t(i);
    unsigned long s = 17 + 8 + PAYLOAD;
    for (int i = 8; i < 40; i += 2)
        s += unsigned(ip[i] << 8 | ip[i + 1]);
    for (size_t i = 0; i < 8 + PAYLOAD; i += 2)
        s += unsigned(uh[i] << 8 | uh[i + 1]);
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    unsigned c = ~unsigned(s) & 0xffff;
    put16(uh + 6, c ? c : 0xffff);
    return f;
}

socket* bound_socket(unsigned port, bool reuseport)
{
    socket* s = nullptr;
    if (sock_create_kern(&init_net, AF_INET6, SOCK_DGRAM, IPPROTO_UDP, &s))
        return nullptr;
    int one = 1;
    if (reuseport)
        (void)do_sock_setsockopt(s, false, SOL_SOCKET, SO_REUSEPORT, KERNEL_SOCKPTR(&one), sizeof(one));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = cpu_to_be16(u16(port));
    if (kernel_bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a))) {
        sock_release(s);
        return nullptr;
    }
    return s;
}

long drain(socket* s)
{
    char buf[256];
    long n = 0;
    for (;;) {
        msghdr m{};
        kvec v = {buf, sizeof(buf)};
        if (kernel_recvmsg(s, &m, &v, 1, sizeof(buf), MSG_DONTWAIT) < 0)
            return n;
        n++;
    }
}

// (sockets: 1, 1000 on their own ports, or 8 in a reuse-port group)
void BM_Udp6Receive(benchmark::State& state)
{
    int kind = int(state.range(0));
    int nsocks = kind == 0 ? 1 : kind == 1 ? 1000 : 8;
    state.SetLabel(kind == 0 ? "1 socket" : kind == 1 ? "1000 sockets" : "reuse-port group of 8");
    std::vector<socket*> socks;
    for (int i = 0; i < nsocks; i++) {
        socket* s = bound_socket(kind == 1 ? 7000u + unsigned(i) : 7000u, kind == 2);
        if (!s) {
            state.SkipWithError("no socket");
            return;
        }
        socks.push_back(s);
    }
    std::vector<std::vector<uint8_t>> batch;
    for (int i = 0; i < BATCH; i++)
        batch.push_back(frame(1000 + unsigned(i), kind == 1 ? 7000u + unsigned(i * 997 % 1000) : 7000u));
    net_device* lo = init_net.loopback_dev;
    long got = 0;
    for (auto _ : state) {
        local_bh_disable();
        rcu_read_lock();
        for (const auto& f : batch) {
            size_t len = f.size() - 14;
            sk_buff* skb = alloc_skb(unsigned(len) + NET_SKB_PAD, GFP_ATOMIC);
            skb_reserve(skb, NET_SKB_PAD);
            std::memcpy(skb_put(skb, unsigned(len)), f.data() + 14, len);
            skb_reset_network_header(skb);
            skb_pull(skb, 40);
            skb_reset_transport_header(skb);
            skb->protocol = cpu_to_be16(0x86DD);
            skb->dev = lo;
            skb->pkt_type = PACKET_HOST;
            IP6CB(skb)->iif = lo->ifindex;
            udpv6_rcv(skb);
        }
        rcu_read_unlock();
        local_bh_enable();
        for (socket* s : socks)
            if (kind != 1 || !skb_queue_empty_lockless(&s->sk->sk_receive_queue) ||
                !skb_queue_empty_lockless(&udp_sk(s->sk)->reader_queue))
                got += drain(s);
    }
    if (got != long(state.iterations()) * BATCH)
        state.SkipWithError("datagrams went missing");
    state.SetItemsProcessed(state.iterations() * BATCH);
    for (socket* s : socks)
        sock_release(s);
}

void drop_frame(void*, const void*, size_t) {}

void BM_LwipUdp6Input(benchmark::State& state)
{
    lwpeer* peer = lwpeer_new(LWIP_MAC, "10.0.0.2", "255.255.255.0", nullptr, 1500, drop_frame, nullptr);
    if (!peer || lwpeer_ip6_enable(peer, 0) || lwpeer_ip6_add(peer, "2001:db8::1") < 0 ||
        lwpeer_udp_open(peer, 7000)) {
        state.SkipWithError("no lwIP peer");
        return;
    }
    // Past duplicate detection, in steps its timers take: the address is
    // preferred.
    for (int i = 0; i < 40; i++)
        lwpeer_advance(100);
    std::vector<std::vector<uint8_t>> batch;
    for (int i = 0; i < BATCH; i++)
        batch.push_back(frame(1000 + unsigned(i), 7000));
    bench_net::lwip_udp_receive(state, peer, batch);
    lwpeer_free(peer);
}

BENCHMARK(BM_Udp6Receive)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_LwipUdp6Input);

void run_benchmarks(void*) { benchmark::RunSpecifiedBenchmarks(); }

}  // namespace

// Booted through the initcalls: the IPv6 layer with UDP is in place.
int main(int argc, char** argv) { return benchboot::main(argc, argv, run_benchmarks); }
