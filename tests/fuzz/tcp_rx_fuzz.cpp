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

#include <orvek/fcntl.h>
#include <orvek/host/platform.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/sock.h>
#include <orvek/start.h>
#include <orvek/tcp.h>

#include "fuzz_boot.h"
#include "tcp_fuzz_host.h"

namespace orvek {
namespace {

using namespace tcp_fuzz_host;

constexpr u16 LISTEN_PORT = 80, PEER_PORT = 7000;
constexpr u32 PEER_ISN = 5000;

struct fuzz_input {
    const u8* p;
    size_t n;
};

socket* listener;
socket* live;
// The 4-tuple the last active close left in TIME_WAIT (port 0: none).
struct {
    u16 port;
    u32 rcv_nxt, snd_nxt;
} tw;
u32 client_isn;       // of the live connection's SYN
u32 synack_seq[256];  // the listener's last SYN-ACK, by the low byte of the port

// The listener's SYN-ACKs and the live connection's SYN, as they leave.
void note_sent(const u8* th, size_t)
{
    u16 sport = u16(th[0] << 8 | th[1]), dport = u16(th[2] << 8 | th[3]);
    u8 flags = th[13];
    if (sport == LISTEN_PORT && (flags & (TCPHDR_SYN | TCPHDR_ACK)) == (TCPHDR_SYN | TCPHDR_ACK))
        synack_seq[dport & 0xff] = be32_at(th + 4);
    if (dport == PEER_PORT && (flags & (TCPHDR_SYN | TCPHDR_ACK)) == TCPHDR_SYN)
        client_isn = be32_at(th + 4);
}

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
    sockaddr_in sin = inet_address("10.0.0.2", PEER_PORT);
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
    tcp_sent = note_sent;
    host_setup();
    // Time passes for TCP's timers: jiffies tick.
    listener = bound_tcp_socket(LISTEN_PORT);
    init_net.ipv4.sysctl_tcp_fastopen = TFO_CLIENT_ENABLE | TFO_SERVER_ENABLE;
    if (set_tcp_int(listener, TCP_FASTOPEN, 4) || kernel_listen(listener, 8))
        std::abort();
}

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
