// TCP's state machine under segments of every shape: each input brings one
// connection of the host (10.0.0.1) with its peer 10.0.0.2:7000, played by
// the target, to a state (LISTEN, SYN_SENT, SYN_RECV, ESTABLISHED,
// FIN_WAIT1, FIN_WAIT2, CLOSE_WAIT, LAST_ACK, CLOSING or TIME_WAIT),
// optionally orphaned, then feeds it segments with any flags, sequence and
// acknowledgment numbers, options and data, lets time pass and reads and
// writes between them.
//
// After every record the socket's state must be one the machine can reach
// from the state before it, its counters must agree (SACKed plus lost and
// retransmitted segments within those in flight, snd_una <= snd_nxt <=
// write_seq, copied_seq <= rcv_nxt), its queues in order (the
// retransmission and write queues contiguous from snd_una to write_seq,
// the out-of-order queue ascending above rcv_nxt) and its queued and
// received memory the sums of what the queues hold. At the end the sockets are closed and the
// timers left to run out: no socket, orphan, minisocket, request, queued
// buffer, memory charge or pending timer may be left.
//
// Input: the state (1 byte, modulo 10), settings (1 byte: bit 0 orphans
// the socket once it is there, where the state allows; bit 1 makes the
// peer's SYN offer timestamps, SACK and window scaling; bit 2 leaves
// 4000 bytes of the host's in flight before the state is entered), then
// records, each a kind byte and a length byte and that many body bytes:
// - kind 0: a segment of the peer: flags (1), a sequence offset from what
//   the host expects (4), an acknowledgment offset from the host's oldest
//   unacknowledged byte (4), window (2), an option length (1, in words, at
//   most 10), then options and data. SACK block edges are offsets from
//   that oldest byte too, and a timestamp echo an offset from the host's
//   last timestamp. With bit 6 of the kind byte all of these numbers are
//   taken as they are instead;
// - kind 1: time passes: 10 ms times the first body byte;
// - kind 2: the host reads all that waits and, with bit 0 of the first
//   body byte, writes as many bytes as the rest of the body holds.
// Bit 7 of the kind byte gives the segment a wrong TCP checksum.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/fcntl.h>
#include <orvek/host/platform.h>
#include <orvek/inet_connection_sock.h>
#include <orvek/inet_hashtables.h>
#include <orvek/inet_timewait_sock.h>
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
socket* user;        // the user's socket of the connection, until closed
struct sock* conn;   // the connection's sock, with a reference of the target's
u16 local_port;      // of the host's end
u32 client_isn;      // of the host's last SYN to the peer
u32 synack_isn;      // of the listener's last SYN-ACK
u32 peer_next;       // the peer's next sequence number for the listener
u32 host_tsval;      // the timestamp of the host's last segment
// The TIME_WAIT minisocket's numbers (port 0: none).
struct {
    u16 port;
    u32 rcv_nxt, snd_nxt;
} tw;

void note_sent(const u8* th, size_t)
{
    u16 sport = u16(th[0] << 8 | th[1]), dport = u16(th[2] << 8 | th[3]);
    u8 flags = th[13] & (TCPHDR_SYN | TCPHDR_ACK);
    const size_t doff = size_t(th[12] >> 4) * 4;
    for (size_t i = 20; i + 1 < doff && th[i] != TCPOPT_EOL;) {
        if (th[i] == TCPOPT_NOP) {
            i++;
            continue;
        }
        if (th[i + 1] < 2)
            break;
        if (th[i] == TCPOPT_TIMESTAMP && th[i + 1] == 10 && i + 10 <= doff)
            host_tsval = be32_at(th + i + 2);
        i += th[i + 1];
    }
    if (dport == PEER_PORT && flags == TCPHDR_SYN)
        client_isn = be32_at(th + 4);
    if (sport == LISTEN_PORT && flags == (TCPHDR_SYN | TCPHDR_ACK))
        synack_isn = be32_at(th + 4);
}

enum : u8 {
    S_LISTEN,
    S_SYN_SENT,
    S_SYN_RECV,
    S_ESTABLISHED,
    S_FIN_WAIT1,
    S_FIN_WAIT2,
    S_CLOSE_WAIT,
    S_LAST_ACK,
    S_CLOSING,
    S_TIME_WAIT,
    S_COUNT,
};

// The states a segment or a timer can take a connection to from each state
// (itself included), reached in one step or several.
u32 bit(int state) { return 1u << state; }
u32 reachable(int from)
{
    const u32 close = bit(TCP_CLOSE);
    switch (from) {
    case TCP_SYN_SENT:
        return bit(TCP_SYN_SENT) | bit(TCP_SYN_RECV) | bit(TCP_ESTABLISHED) | bit(TCP_CLOSE_WAIT) | close;
    case TCP_SYN_RECV:
        return bit(TCP_SYN_RECV) | bit(TCP_ESTABLISHED) | bit(TCP_CLOSE_WAIT) | close;
    case TCP_ESTABLISHED:
        return bit(TCP_ESTABLISHED) | bit(TCP_CLOSE_WAIT) | close;
    case TCP_FIN_WAIT1:
        return bit(TCP_FIN_WAIT1) | bit(TCP_FIN_WAIT2) | bit(TCP_CLOSING) | close;
    case TCP_FIN_WAIT2:
        return bit(TCP_FIN_WAIT2) | close;
    case TCP_CLOSE_WAIT:
        return bit(TCP_CLOSE_WAIT) | close;
    case TCP_LAST_ACK:
        return bit(TCP_LAST_ACK) | close;
    case TCP_CLOSING:
        return bit(TCP_CLOSING) | close;
    case TCP_LISTEN:
        return bit(TCP_LISTEN);
    case TCP_CLOSE:
        return close;
    default:
        return 0;
    }
}

// A broken rule: the line that found it, for the crash report.
void check_at(bool ok, int line)
{
    if (!ok) {
        std::fprintf(stderr, "tcp_state: the check at line %d failed\n", line);
        std::abort();
    }
}
#define check(ok) check_at((ok), __LINE__)

// The memory of what the socket received: the receive and out-of-order
// queues' buffers.
void check_received(const struct sock* sk)
{
    int received = 0;
    for (const sk_buff* skb = skb_peek(&sk->sk_receive_queue); skb;
         skb = skb_queue_is_last(&sk->sk_receive_queue, skb) ? nullptr : skb->next)
        received += int(skb->truesize);
    for (const sk_buff* skb = skb_rb_first(&tcp_sk(sk)->out_of_order_queue); skb; skb = skb_rb_next(skb))
        received += int(skb->truesize);
    check(received == sk_rmem_alloc_get(sk));
}

// The socket's counters, queues and memory agree.
void check_sock(const struct sock* sk)
{
    const tcp_sock* tp = tcp_sk(sk);
    if (sk->sk_state == TCP_LISTEN)
        return;
    check_received(sk);
    if (sk->sk_state == TCP_CLOSE) {
        // What was to be sent went with the connection (its loss counters
        // are left as they were, for TCP_INFO).
        check(!tcp_rtx_queue_head(sk) && !tcp_send_head(sk));
        check(sk->sk_wmem_queued == 0 && tp->packets_out == 0);
        return;
    }
    check(tp->sacked_out + tp->lost_out <= tp->packets_out);
    check(tp->retrans_out <= tp->packets_out);
    int queued = 0;
    u32 at = tp->snd_una, packets = 0;
    bool first = true;
    for (const sk_buff* skb = tcp_rtx_queue_head(sk); skb; skb = skb_rb_next(skb)) {
        const tcp_skb_cb* cb = TCP_SKB_CB(skb);
        // The head may start below snd_una while part of it is unacknowledged.
        check(first ? !after(cb->seq, at) && after(cb->end_seq, at) : cb->seq == at);
        check(!before(cb->end_seq, cb->seq));
        at = cb->end_seq;
        packets += tcp_skb_pcount(skb);
        queued += int(skb->truesize);
        first = false;
    }
    check(packets == tp->packets_out);
    if (!first)
        check(at == tp->snd_nxt);
    at = tp->snd_nxt;
    for (const sk_buff* skb = tcp_send_head(sk); skb;
         skb = skb_queue_is_last(&sk->sk_write_queue, skb) ? nullptr : skb->next) {
        const tcp_skb_cb* cb = TCP_SKB_CB(skb);
        check(cb->seq == at);
        at = cb->end_seq;
        queued += int(skb->truesize);
    }
    check(at == tp->write_seq);
    check(queued == sk->sk_wmem_queued);
    check(!after(tp->snd_una, tp->snd_nxt));
    check(!after(tp->copied_seq, tp->rcv_nxt));
    const sk_buff* prev = nullptr;
    for (const sk_buff* skb = skb_rb_first(&tp->out_of_order_queue); skb; skb = skb_rb_next(skb)) {
        const tcp_skb_cb* cb = TCP_SKB_CB(skb);
        check(after(cb->end_seq, cb->seq));
        if (prev)
            check(after(cb->seq, TCP_SKB_CB(prev)->seq) && after(cb->end_seq, TCP_SKB_CB(prev)->end_seq));
        else
            check(after(cb->seq, tp->rcv_nxt));
        prev = skb;
    }
}

// The connection's socket is made as a user's is: it holds its namespace,
// so that as an orphan it keeps its timers (a kernel socket's stop when it
// is closed).
void connect_peer()
{
    if (sock_create(AF_INET, SOCK_STREAM, IPPROTO_TCP, &user))
        std::abort();
    sockaddr_in sin = inet_address("10.0.0.2", PEER_PORT);
    if (kernel_connect(user, reinterpret_cast<sockaddr*>(&sin), sizeof(sin), O_NONBLOCK) != -EINPROGRESS)
        std::abort();
    conn = user->sk;
    sock_hold(conn);
    local_port = be16_to_cpu(inet_sk(conn)->inet_sport);
}

void to_peer(u32 seq, u32 ack, u8 flags, const u8* opts = nullptr, size_t optlen = 0, const u8* data = nullptr,
             size_t datalen = 0)
{
    send_segment(PEER_PORT, local_port, seq, ack, flags, 65535, opts, optlen, data, datalen, false);
}

void write_some(size_t n)
{
    static u8 buf[4000];
    msghdr m{};
    m.msg_flags = MSG_DONTWAIT;
    kvec v = {buf, n};
    kernel_sendmsg(user, &m, &v, 1, n);
}

// Brings a new connection to the state; false when the host did not go
// where it should (an input never changes that).
bool enter(u8 state, u8 set)
{
    const bool options = set & 2, in_flight = set & 4;
    if (state == S_LISTEN) {
        peer_next = PEER_ISN;
        return true;
    }
    connect_peer();
    if (state == S_SYN_SENT)
        return conn->sk_state == TCP_SYN_SENT;
    // MSS, SACK permitted, timestamps (value 1, no echo), window scale 7.
    const u8 opts[20] = {TCPOPT_MSS, 4, 0x05, 0xb4, TCPOPT_SACK_PERM, 2, TCPOPT_TIMESTAMP, 10, 0, 0, 0, 1, 0, 0, 0, 0,
                         TCPOPT_NOP, TCPOPT_WINDOW, 3, 7};
    const size_t optlen = options ? 20 : 4;
    if (state == S_SYN_RECV) {
        to_peer(PEER_ISN, 0, TCPHDR_SYN, opts, optlen);
        return conn->sk_state == TCP_SYN_RECV;
    }
    to_peer(PEER_ISN, client_isn + 1, TCPHDR_SYN | TCPHDR_ACK, opts, optlen);
    if (conn->sk_state != TCP_ESTABLISHED)
        return false;
    const tcp_sock* tp = tcp_sk(conn);
    if (in_flight)
        write_some(4000);
    const u8 ts[12] = {TCPOPT_NOP, TCPOPT_NOP, TCPOPT_TIMESTAMP, 10, 0, 0, 0, 2, 0, 0, 0, 0};
    const size_t tslen = options ? 12 : 0;
    auto peer_seg = [&](u32 ack, u8 flags) { to_peer(tp->rcv_nxt, ack, flags, ts, tslen); };
    switch (state) {
    case S_ESTABLISHED:
        return true;
    case S_FIN_WAIT1:
        kernel_sock_shutdown(user, SHUT_WR);
        return conn->sk_state == TCP_FIN_WAIT1;
    case S_FIN_WAIT2:
    case S_TIME_WAIT:
        kernel_sock_shutdown(user, SHUT_WR);
        peer_seg(tp->snd_nxt, TCPHDR_ACK);
        if (conn->sk_state != TCP_FIN_WAIT2)
            return false;
        if (state == S_FIN_WAIT2)
            return true;
        tw = {local_port, tp->rcv_nxt + 1, tp->snd_nxt};
        peer_seg(tp->snd_nxt, TCPHDR_ACK | TCPHDR_FIN);
        return conn->sk_state == TCP_CLOSE;
    case S_CLOSE_WAIT:
    case S_LAST_ACK:
        peer_seg(tp->snd_una, TCPHDR_ACK | TCPHDR_FIN);
        if (conn->sk_state != TCP_CLOSE_WAIT)
            return false;
        if (state == S_CLOSE_WAIT)
            return true;
        kernel_sock_shutdown(user, SHUT_WR);
        return conn->sk_state == TCP_LAST_ACK;
    case S_CLOSING:
        kernel_sock_shutdown(user, SHUT_WR);
        // The peer's FIN, not acknowledging ours.
        peer_seg(tp->snd_una, TCPHDR_ACK | TCPHDR_FIN);
        return conn->sk_state == TCP_CLOSING;
    default:
        return false;
    }
}

void close_user(bool abort)
{
    if (!user)
        return;
    if (abort)
        sock_no_linger(user->sk);
    sock_release(user);
    user = nullptr;
}

// Options whose numbers are the host's own, given as offsets: SACK block
// edges from snd_una, a timestamp echo from the host's last timestamp.
void relative_options(u8* o, size_t len, u32 snd_una)
{
    for (size_t i = 0; i + 1 < len && o[i] != TCPOPT_EOL;) {
        if (o[i] == TCPOPT_NOP) {
            i++;
            continue;
        }
        const size_t l = o[i + 1];
        if (l < 2 || i + l > len)
            return;
        if (o[i] == TCPOPT_SACK)
            for (size_t e = i + 2; e + 4 <= i + l; e += 4)
                put32(o + e, be32_at(o + e) + snd_una);
        if (o[i] == TCPOPT_TIMESTAMP && l == 10)
            put32(o + i + 6, be32_at(o + i + 6) + host_tsval);
        i += l;
    }
}

void segment(u8 kind, const u8* b, size_t n, u8 state)
{
    if (n < 12)
        return;
    const bool bad = kind & 0x80, absolute = kind & 0x40;
    const u8 flags = b[0];
    const u32 dseq = be32_at(b + 1), dack = be32_at(b + 5);
    const u16 window = u16(b[9] << 8 | b[10]);
    size_t optlen = size_t(b[11] % 11) * 4;
    if (optlen > n - 12)
        optlen = (n - 12) & ~size_t(3);
    u8 opts[40];
    std::memcpy(opts, b + 12, optlen);
    const u8* data = b + 12 + optlen;
    const size_t datalen = n - 12 - optlen;
    u16 dport = local_port;
    u32 seq = dseq, ack = dack;
    if (state == S_LISTEN) {
        dport = LISTEN_PORT;
        if (!absolute) {
            seq = peer_next + dseq;
            ack = synack_isn + 1 + dack;
        }
        if (flags & TCPHDR_SYN)
            peer_next = seq + 1;
    } else if (state == S_TIME_WAIT) {
        if (!absolute) {
            seq = tw.rcv_nxt + dseq;
            ack = tw.snd_nxt + dack;
        }
    } else if (!absolute) {
        const tcp_sock* tp = tcp_sk(conn);
        seq = tp->rcv_nxt + dseq;
        ack = tp->snd_una + dack;
        relative_options(opts, optlen, tp->snd_una);
    }
    send_segment(PEER_PORT, dport, seq, ack, flags, window, opts, optlen, data, datalen, bad);
}

void setup(void*)
{
    tcp_sent = note_sent;
    host_setup();
    // Time passes for TCP's timers: jiffies tick.
    listener = bound_tcp_socket(LISTEN_PORT);
    if (kernel_listen(listener, 8))
        std::abort();
}

// The pages TCP has charged: the total and what this CPU holds back.
int tcp_memory_charged() { return atomic_read(&tcp_memory_allocated) + tcp_memory_per_cpu_fw_alloc; }

bool timers_idle(const struct sock* sk)
{
    const inet_connection_sock* icsk = inet_csk(sk);
    const tcp_sock* tp = tcp_sk(sk);
    return !timer_pending(&icsk->retransmit_timer) && !timer_pending(&icsk->delack_timer) &&
           !timer_pending(&sk->sk_timer) && !hrtimer_is_queued(&tp->pacing_timer) &&
           !hrtimer_is_queued(&tp->compressed_ack_timer);
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    const u8* p = in->p;
    const u8* end = in->p + in->n;
    const u8 state = u8(p[0] % S_COUNT), set = p[1];
    p += 2;
    const s64 sockets_before = tcp_sockets_allocated;
    const int memory_before = tcp_memory_charged();
    const unsigned tw_before = refcount_read(&init_net.ipv4.tcp_death_row.tw_refcount);
    tw = {};
    if (!enter(state, set))
        std::abort();
    // Orphans: the closing states a user's close leaves as they are.
    const bool orphan = (set & 1) && state != S_LISTEN && state != S_SYN_SENT && state != S_SYN_RECV &&
                        state != S_ESTABLISHED && state != S_CLOSE_WAIT;
    if (orphan)
        close_user(false);
    struct sock* watched = state == S_LISTEN ? listener->sk : conn;
    int last = watched->sk_state;
    check_sock(watched);
    while (end - p >= 2) {
        u8 kind = p[0];
        size_t len = p[1];
        p += 2;
        if (len > size_t(end - p))
            len = size_t(end - p);
        switch (kind & 0x3f) {
        case 0:
            segment(kind, p, len, state);
            break;
        case 1:
            if (len)
                host_time_advance_ns(u64(p[0]) * 10 * 1000 * 1000);
            break;
        case 2:
            if (user) {
                drain(user);
                if (len > 1 && (p[0] & 1))
                    write_some(len - 1);
            }
            break;
        default:
            break;
        }
        p += len;
        const int now = watched->sk_state;
        check(reachable(last) & bit(now));
        last = now;
        check_sock(watched);
    }
    // Children and requests of the listener, the connection and its
    // minisocket: all closed or left to time out.
    socket* child = nullptr;
    while (kernel_accept(listener, &child, O_NONBLOCK) == 0) {
        drain(child);
        sock_no_linger(child->sk);
        sock_release(child);
    }
    if (user)
        drain(user);
    close_user(true);
    host_time_advance_ns(600ull * 1000 * 1000 * 1000);
    while (kernel_accept(listener, &child, O_NONBLOCK) == 0) {
        sock_no_linger(child->sk);
        sock_release(child);
    }
    fuzz::settle();
    if (conn) {
        check(conn->sk_state == TCP_CLOSE);
        check(timers_idle(conn));
        check(skb_queue_empty(&conn->sk_receive_queue) && RB_EMPTY_ROOT(&tcp_sk(conn)->out_of_order_queue));
        check(!tcp_rtx_queue_head(conn) && !tcp_send_head(conn));
        check(conn->sk_wmem_queued == 0 && sk_rmem_alloc_get(conn) == 0);
        sock_put(conn);
        conn = nullptr;
    }
    fuzz::settle();
    check(inet_csk_reqsk_queue_len(listener->sk) == 0);
    check(listener->sk->sk_state == TCP_LISTEN);
    check(tcp_sockets_allocated == sockets_before);
    check(tcp_orphan_count == 0);
    check(refcount_read(&init_net.ipv4.tcp_death_row.tw_refcount) == tw_before);
    check(tcp_memory_charged() == memory_before);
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
    if (size < 2 || size > 4096)
        return -1;
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
