// Records of segments and ICMP errors into TCP over IPv4 on a host with one
// Ethernet device (10.0.0.1/24): a listener on port 80 with Fast Open, its
// requests and children, and a live connection from the host to its peer
// 10.0.0.2:7000, whose other end the target plays. Frames go through the
// device receive core, so the IPv4 checks, tcp_v4_rcv, the request and
// child paths, the established receive path and tcp_v4_err all run. Every
// frame the host sends must be well-formed IPv4 with good IPv4 and TCP
// sums; once each input's timers have run out, nothing may be left.
//
// Input: a settings byte (bit 0 server Fast Open without cookies, bit 1
// SYN cookies always, bit 2 the listener's own Fast Open key), then
// records, each a kind byte and a length byte and that many body bytes:
// - kind 0: the body is an IPv4 packet, received as it is;
// - kind 1: a segment to the listener from 10.0.0.2: source port (2), a
//   sequence number (4), flags (1), window (2), an option length (1, in
//   words, at most 10), then options and data; with flag bit 0x10 (ACK)
//   the acknowledgment is the last SYN-ACK to that port's plus one;
// - kind 2: a segment of the peer to the live connection: a sequence
//   offset from what the host expects (2, signed), an acknowledgment
//   offset from what the host has had acknowledged (2, signed), flags (1),
//   window (2), then data;
// - kind 3: an ICMP error from 10.0.0.254 quoting the live connection's
//   last segment: type (1), code (1), the word after the checksum (4), a
//   sequence offset from the oldest unacknowledged byte (2, signed);
// - kind 4 (no body): the host closes the live connection and the peer
//   acknowledges its FIN with its own, leaving the 4-tuple to a TIME_WAIT
//   minisocket;
// - kind 5: a segment of the peer to that minisocket, laid out as kind 2
//   with the offsets from the minisocket's expected sequence and the
//   host's FIN's end.
// Any kind may set bit 7 of its kind byte for a wrong TCP checksum.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/arp.h>
#include <orvek/bottom_half.h>
#include <orvek/etherdevice.h>
#include <orvek/fcntl.h>
#include <orvek/host/platform.h>
#include <orvek/inet.h>
#include <orvek/inetdevice.h>
#include <orvek/ip.h>
#include <orvek/neighbour.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>
#include <orvek/start.h>
#include <orvek/tcp.h>

#include "fuzz_boot.h"

namespace orvek {
namespace {

constexpr u16 LISTEN_PORT = 80, PEER_PORT = 7000;
constexpr u32 PEER_ISN = 5000;

struct fuzz_input {
    const u8* p;
    size_t n;
};

net_device* dev;
socket* listener;
socket* live;
// The 4-tuple the last active close left in TIME_WAIT (port 0: none).
struct {
    u16 port;
    u32 rcv_nxt, snd_nxt;
} tw;
u32 client_isn;       // of the live connection's SYN
u32 synack_seq[256];  // the listener's last SYN-ACK, by the low byte of the port

u32 sum_words(const u8* p, size_t n, u32 s = 0)
{
    for (size_t i = 0; i < n; i += 2)
        s += u32(p[i] << 8 | (i + 1 < n ? p[i + 1] : 0));
    return s;
}
u16 fold(u32 s)
{
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return u16(s);
}
u32 be32_at(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }
void put16(u8* p, u32 v)
{
    p[0] = u8(v >> 8);
    p[1] = u8(v);
}
void put32(u8* p, u32 v)
{
    put16(p, v >> 16);
    put16(p + 2, v);
}
u32 tcp_pseudo(const u8* ip, size_t tcp_len) { return sum_words(ip + 12, 8) + IPPROTO_TCP + u32(tcp_len); }

// What leaves: IPv4 frames are checked (TCP ones with their checksum too),
// what the listener and the live connection send is noted.
int check_xmit(sk_buff* skb, net_device*)
{
    std::vector<u8> b(skb->len);
    if (skb_copy_bits(skb, 0, b.data(), int(b.size())))
        std::abort();
    if (b.size() >= ETH_HLEN && b[12] == 0x08 && b[13] == 0x00) {
        const u8* ip = b.data() + ETH_HLEN;
        size_t len = b.size() - ETH_HLEN;
        if (len < 20 || (ip[0] >> 4) != 4)
            std::abort();
        size_t ihl = size_t(ip[0] & 15) * 4;
        size_t tot = size_t(ip[2] << 8 | ip[3]);
        if (ihl < 20 || ihl > len || tot < ihl || tot > len)
            std::abort();
        if (fold(sum_words(ip, ihl)) != 0xffff)
            std::abort();
        if (ip[9] == IPPROTO_TCP && !(ip[6] & 0x3f) && !ip[7]) {
            const u8* th = ip + ihl;
            size_t tcp_len = tot - ihl;
            if (tcp_len < 20 || fold(sum_words(th, tcp_len, tcp_pseudo(ip, tcp_len))) != 0xffff)
                std::abort();
            u16 sport = u16(th[0] << 8 | th[1]), dport = u16(th[2] << 8 | th[3]);
            u8 flags = th[13];
            if (sport == LISTEN_PORT && (flags & (TCPHDR_SYN | TCPHDR_ACK)) == (TCPHDR_SYN | TCPHDR_ACK))
                synack_seq[dport & 0xff] = be32_at(th + 4);
            if (dport == PEER_PORT && (flags & (TCPHDR_SYN | TCPHDR_ACK)) == TCPHDR_SYN)
                client_isn = be32_at(th + 4);
        }
    }
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

const net_device_ops fuzz_ops = {
    .ndo_start_xmit = check_xmit,
};

void receive(const u8* ip, size_t len)
{
    sk_buff* skb = alloc_skb(unsigned(len + ETH_HLEN + 64 + NET_IP_ALIGN), GFP_ATOMIC);
    if (!skb)
        return;
    skb_reserve(skb, 32 + NET_IP_ALIGN + ETH_HLEN);
    std::memcpy(skb_put(skb, unsigned(len)), ip, len);
    skb_push(skb, ETH_HLEN);
    skb_reset_mac_header(skb);
    u8* eth = skb->data;
    std::memcpy(eth, dev->dev_addr, 6);
    const u8 src[6] = {0x02, 0, 0, 0, 0x10, 2};
    std::memcpy(eth + 6, src, 6);
    eth[12] = 0x08;
    eth[13] = 0x00;
    skb_pull(skb, ETH_HLEN);
    skb_reset_network_header(skb);
    skb->dev = dev;
    skb->protocol = cpu_to_be16(ETH_P_IP);
    skb->pkt_type = PACKET_HOST;
    local_bh_disable();
    netif_receive_skb(skb);
    local_bh_enable();
}

// An IPv4 header for a datagram of len bytes (payload included).
void ip_header(u8* ip, size_t len, u8 proto, const char* saddr, const char* daddr)
{
    std::memset(ip, 0, 20);
    ip[0] = 0x45;
    put16(ip + 2, u32(len));
    put16(ip + 4, 1);
    ip[6] = 0x40;
    ip[8] = 64;
    ip[9] = proto;
    be32 s = in_aton(saddr), d = in_aton(daddr);
    std::memcpy(ip + 12, &s, 4);
    std::memcpy(ip + 16, &d, 4);
    put16(ip + 10, u16(~fold(sum_words(ip, 20))));
}

// A TCP segment from the peer, its options and data given; the checksum
// right unless bad.
void send_segment(u16 sport, u16 dport, u32 seq, u32 ack, u8 flags, u16 window, const u8* opts, size_t optlen,
                  const u8* data, size_t datalen, bool bad)
{
    std::vector<u8> b(20 + 20 + optlen + datalen);
    u8* th = b.data() + 20;
    ip_header(b.data(), b.size(), IPPROTO_TCP, "10.0.0.2", "10.0.0.1");
    put16(th, sport);
    put16(th + 2, dport);
    put32(th + 4, seq);
    put32(th + 8, ack);
    th[12] = u8((20 + optlen) / 4 << 4);
    th[13] = flags;
    put16(th + 14, window);
    if (optlen)
        std::memcpy(th + 20, opts, optlen);
    if (datalen)
        std::memcpy(th + 20 + optlen, data, datalen);
    size_t tcp_len = b.size() - 20;
    put16(th + 16, u16(~fold(sum_words(th, tcp_len, tcp_pseudo(b.data(), tcp_len)))) ^ (bad ? 0x55 : 0));
    receive(b.data(), b.size());
}

void add_address(net_device* d, be32 local, int prefix)
{
    in_device* in_dev = __in_dev_get_rtnl(d);
    in_ifaddr* ifa = inet_alloc_ifa();
    if (!in_dev || !ifa)
        std::abort();
    in_dev_hold(in_dev);
    ifa->ifa_dev = in_dev;
    ifa->ifa_local = ifa->ifa_address = local;
    ifa->ifa_prefixlen = u8(prefix);
    ifa->ifa_mask = inet_make_mask(prefix);
    std::strcpy(ifa->ifa_label, d->name);
    set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
    if (inet_insert_ifa(ifa))
        std::abort();
}

void permanent_neighbour(const char* addr, u8 last)
{
    be32 key = in_aton(addr);
    neighbour* n = __neigh_create(&arp_tbl, &key, dev, true);
    if (IS_ERR(n))
        std::abort();
    const u8 ha[6] = {0x02, 0, 0, 0, 0x10, last};
    neigh_update(n, ha, NUD_PERMANENT, NEIGH_UPD_OVERRIDE | NEIGH_UPD_ADMIN, 0);
    neigh_release(n);
}

int set_int(socket* s, int name, int v) { return tcp_setsockopt(s->sk, IPPROTO_TCP, name, KERNEL_SOCKPTR(&v), 4); }

// The live connection, opened again when an input ended it: the host's
// SYN answered by the target as the peer, then the host's ACK.
void open_live()
{
    if (live && live->sk->sk_state == TCP_ESTABLISHED)
        return;
    // Kernel sockets stop their timers when closed: one left to close in
    // an orderly way would wait for its peer for ever. They are aborted.
    if (live) {
        sock_no_linger(live->sk);
        sock_release(live);
    }
    live = nullptr;
    if (sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &live))
        std::abort();
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = cpu_to_be16(PEER_PORT);
    sin.sin_addr.s_addr = in_aton("10.0.0.2");
    if (kernel_connect(live, reinterpret_cast<sockaddr*>(&sin), sizeof(sin), O_NONBLOCK) != -EINPROGRESS)
        std::abort();
    u16 port = be16_to_cpu(inet_sk(live->sk)->inet_sport);
    const u8 mss[4] = {TCPOPT_MSS, 4, 0x05, 0xb4};
    send_segment(PEER_PORT, port, PEER_ISN, client_isn + 1, TCPHDR_SYN | TCPHDR_ACK, 65535, mss, 4, nullptr, 0,
                 false);
    if (live->sk->sk_state != TCP_ESTABLISHED)
        std::abort();
}

void setup(void*)
{
    rtnl_lock();
    dev = alloc_etherdev(0);
    if (!dev)
        std::abort();
    dev->netdev_ops = &fuzz_ops;
    const u8 mac[6] = {0x02, 0, 0, 0, 0, 1};
    eth_hw_addr_set(dev, mac);
    if (register_netdevice(dev) || dev_open(dev, nullptr))
        std::abort();
    add_address(dev, in_aton("10.0.0.1"), 24);
    permanent_neighbour("10.0.0.2", 2);
    permanent_neighbour("10.0.0.254", 3);
    rtnl_unlock();
    if (sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &listener))
        std::abort();
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = cpu_to_be16(LISTEN_PORT);
    sin.sin_addr.s_addr = in_aton("10.0.0.1");
    init_net.ipv4.sysctl_tcp_fastopen = TFO_CLIENT_ENABLE | TFO_SERVER_ENABLE;
    if (kernel_bind(listener, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) || set_int(listener, TCP_FASTOPEN, 4) ||
        kernel_listen(listener, 8))
        std::abort();
}

s16 s16_at(const u8* p) { return s16(u16(p[0] << 8 | p[1])); }

void record(u8 kind, const u8* b, size_t n)
{
    const bool bad = kind & 0x80;
    switch (kind & 0x7f) {
    case 0:
        receive(b, n);
        break;
    case 1: {
        if (n < 10)
            return;
        u16 sport = u16(b[0] << 8 | b[1]);
        u32 seq = be32_at(b + 2);
        u8 flags = b[6];
        u16 window = u16(b[7] << 8 | b[8]);
        size_t optlen = size_t(b[9] % 11) * 4;
        if (optlen > n - 10)
            optlen = (n - 10) & ~size_t(3);
        u32 ack = (flags & TCPHDR_ACK) ? synack_seq[sport & 0xff] + 1 : 0;
        send_segment(sport, LISTEN_PORT, seq, ack, flags, window, b + 10, optlen, b + 10 + optlen, n - 10 - optlen,
                     bad);
        break;
    }
    case 2: {
        if (n < 7 || !live)
            return;
        const tcp_sock* tp = tcp_sk(live->sk);
        u16 port = be16_to_cpu(inet_sk(live->sk)->inet_sport);
        u32 seq = tp->rcv_nxt + u32(s32(s16_at(b)));
        u32 ack = tp->snd_una + u32(s32(s16_at(b + 2)));
        send_segment(PEER_PORT, port, seq, ack, b[4], u16(b[5] << 8 | b[6]), nullptr, 0, b + 7, n - 7, bad);
        break;
    }
    case 3: {
        if (n < 8 || !live)
            return;
        const tcp_sock* tp = tcp_sk(live->sk);
        u16 port = be16_to_cpu(inet_sk(live->sk)->inet_sport);
        // ICMP header, then the quoted IPv4 header and 8 bytes of TCP.
        std::vector<u8> p(20 + 8 + 20 + 8);
        ip_header(p.data(), p.size(), IPPROTO_ICMP, "10.0.0.254", "10.0.0.1");
        u8* icmp = p.data() + 20;
        icmp[0] = b[0];
        icmp[1] = b[1];
        std::memcpy(icmp + 4, b + 2, 4);
        ip_header(icmp + 8, 20 + 20, IPPROTO_TCP, "10.0.0.1", "10.0.0.2");
        u8* qt = icmp + 28;
        put16(qt, port);
        put16(qt + 2, PEER_PORT);
        put32(qt + 4, tp->snd_una + u32(s32(s16_at(b + 6))));
        put16(icmp + 2, u16(~fold(sum_words(icmp, p.size() - 20))) ^ (bad ? 0x55 : 0));
        receive(p.data(), p.size());
        break;
    }
    case 4: {
        if (!live || live->sk->sk_state != TCP_ESTABLISHED)
            return;
        const tcp_sock* tp = tcp_sk(live->sk);
        u16 port = be16_to_cpu(inet_sk(live->sk)->inet_sport);
        u32 rcv_nxt = tp->rcv_nxt;
        kernel_sock_shutdown(live, SHUT_WR);
        u32 fin_end = tp->snd_nxt;
        send_segment(PEER_PORT, port, rcv_nxt, fin_end, TCPHDR_ACK | TCPHDR_FIN, 65535, nullptr, 0, nullptr, 0, false);
        tw = {port, rcv_nxt + 1, fin_end};
        sock_no_linger(live->sk);
        sock_release(live);
        live = nullptr;
        break;
    }
    case 5: {
        if (n < 7 || !tw.port)
            return;
        u32 seq = tw.rcv_nxt + u32(s32(s16_at(b)));
        u32 ack = tw.snd_nxt + u32(s32(s16_at(b + 2)));
        send_segment(PEER_PORT, tw.port, seq, ack, b[4], u16(b[5] << 8 | b[6]), nullptr, 0, b + 7, n - 7, bad);
        break;
    }
    default:
        break;
    }
}

// Reads whatever the socket has queued.
void drain(socket* s)
{
    char buf[512];
    for (;;) {
        msghdr m{};
        kvec v = {buf, sizeof(buf)};
        if (kernel_recvmsg(s, &m, &v, 1, sizeof(buf), MSG_DONTWAIT) <= 0)
            return;
    }
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    const u8* p = in->p;
    const u8* end = in->p + in->n;
    u8 set = *p++;
    init_net.ipv4.sysctl_tcp_fastopen =
        TFO_CLIENT_ENABLE | TFO_SERVER_ENABLE | ((set & 1) ? TFO_SERVER_COOKIE_NOT_REQD : 0);
    init_net.ipv4.sysctl_tcp_syncookies = (set & 2) ? 2 : 1;
    if (set & 4) {
        const u8 key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        tcp_fastopen_reset_cipher(&init_net, listener->sk, key, nullptr);
    }
    open_live();
    tw = {};
    while (end - p >= 2) {
        u8 kind = p[0];
        size_t len = p[1];
        p += 2;
        if (len > size_t(end - p))
            len = size_t(end - p);
        record(kind, p, len);
        p += len;
    }
    // Requests, children and minisockets time out; what came in is read
    // and thrown away.
    socket* child = nullptr;
    while (kernel_accept(listener, &child, O_NONBLOCK) == 0) {
        drain(child);
        sock_no_linger(child->sk);
        sock_release(child);
    }
    if (live)
        drain(live);
    host_time_advance_ns(200ull * 1000 * 1000 * 1000);
    while (kernel_accept(listener, &child, O_NONBLOCK) == 0) {
        sock_no_linger(child->sk);
        sock_release(child);
    }
    if (set & 4)
        tcp_fastopen_destroy_cipher(listener->sk);
    fuzz::settle();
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
    if (size < 1 || size > 4096)
        return -1;
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
