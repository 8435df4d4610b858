// TCP socket options through the user's setsockopt and getsockopt: every
// int option at its range edges, the numbers that are no option, the
// structured options and the repair options.
#include <orvek/ip_sockopt_abi.h>

#include "tcp_fixture.h"

namespace tcptest {
namespace {

// Options are set and read through real setsockopt and getsockopt calls with the value in user
// memory at OPTVAL. The tests then compare the value read back or look at the tcp_sock fields
// behind it. Where an option acts on a connection, establish() fakes one by writing its state and
// sequence numbers. Pushes, keepalive timers and window probes are counted in engine() instead of
// being run, and SetUp clears those counts before each test. Because the connection is faked, the
// tests that establish one and go on to use it mostly set sk_state back to TCP_CLOSE at the end.
class TcpSockopt : public TcpTest {};

// One step of the table below: a value to set, the result expected, and the value to read back,
// which may differ from the one set.
struct int_option_case {
    int name;
    int set;
    int result;  // of setsockopt
    int get;     // read back afterwards (when result is 0)
};

TEST_F(TcpSockopt, IntOptionsTakeTheirRangesAndReadBack)
{
    // The rows run in order on one socket, so a later row starts from what earlier ones left. Not
    // every accepted value is kept as given: TCP_CORK 5 reads back as 1, TCP_LINGER2 121 is cut to
    // 120 and -5 becomes -1, and TCP_THIN_DUPACK takes 1 but still reads 0.
    const int_option_case cases[] = {
        {TCP_NODELAY, 1, 0, 1},
        {TCP_NODELAY, 0, 0, 0},
        {TCP_MAXSEG, 87, -EINVAL, 0},
        {TCP_MAXSEG, 32768, -EINVAL, 0},
        {TCP_MAXSEG, 88, 0, 88},
        {TCP_MAXSEG, 32767, 0, 32767},
        {TCP_MAXSEG, 0, 0, 536},  // cleared: the cached MSS
        {TCP_CORK, 5, 0, 1},
        {TCP_CORK, 0, 0, 0},
        {TCP_KEEPIDLE, 0, -EINVAL, 0},
        {TCP_KEEPIDLE, 32768, -EINVAL, 0},
        {TCP_KEEPIDLE, 32767, 0, 32767},
        {TCP_KEEPINTVL, 0, -EINVAL, 0},
        {TCP_KEEPINTVL, 32767, 0, 32767},
        {TCP_KEEPCNT, 128, -EINVAL, 0},
        {TCP_KEEPCNT, 1, 0, 1},
        {TCP_SYNCNT, 0, -EINVAL, 0},
        {TCP_SYNCNT, 127, 0, 127},
        {TCP_LINGER2, 121, 0, 120},
        {TCP_LINGER2, -5, 0, -1},
        {TCP_LINGER2, 30, 0, 30},
        {TCP_DEFER_ACCEPT, 3, 0, 3},
        {TCP_DEFER_ACCEPT, 0, 0, 0},
        {TCP_DEFER_ACCEPT, -1, 0, 0},
        {TCP_THIN_LINEAR_TIMEOUTS, 2, -EINVAL, 0},
        {TCP_THIN_LINEAR_TIMEOUTS, 1, 0, 1},
        {TCP_THIN_DUPACK, 2, -EINVAL, 0},
        {TCP_THIN_DUPACK, 1, 0, 0},
        {TCP_USER_TIMEOUT, -1, -EINVAL, 0},
        {TCP_USER_TIMEOUT, 5000, 0, 5000},
        {TCP_QUICKACK, 0, 0, 0},
        {TCP_QUICKACK, 1, 0, 1},
        {TCP_SAVE_SYN, 3, -EINVAL, 0},
        {TCP_SAVE_SYN, 2, 0, 2},
        {TCP_NOTSENT_LOWAT, 12345, 0, 12345},
        {TCP_INQ, 2, -EINVAL, 0},
        {TCP_INQ, 1, 0, 1},
        {TCP_TX_DELAY, 250, 0, 250},
        {TCP_FASTOPEN, -1, -EINVAL, 0},
        {TCP_FASTOPEN_CONNECT, 2, -EINVAL, 0},
        {TCP_FASTOPEN_CONNECT, 1, 0, 1},
        {TCP_FASTOPEN_NO_COOKIE, 2, -EINVAL, 0},
        {TCP_FASTOPEN_NO_COOKIE, 1, 0, 1},
        {TCP_WINDOW_CLAMP, 100, 0, 1120},  // at least half the smallest buffer
        {TCP_WINDOW_CLAMP, 0, 0, 0},       // cleared, in CLOSE only
    };
    int fd = tcp_fd();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "option " << c.name << " = " << c.set);
        EXPECT_EQ(set_int(fd, c.name, c.set), c.result);
        // In a row that expects an error, get is only a filler and is not compared.
        if (c.result == 0) {
            EXPECT_EQ(get_int(fd, c.name), c.get);
        }
    }
}

TEST_F(TcpSockopt, DefaultsComeFromTheNamespace)
{
    // Nothing is set on this socket, so the values come from the namespace. The fixture fills in
    // only settings that are still zero, such as 9 keepalive probes and 6 SYN retries; one set
    // earlier would be kept and show up here.
    int fd = tcp_fd();
    EXPECT_EQ(get_int(fd, TCP_KEEPIDLE), 7200);
    EXPECT_EQ(get_int(fd, TCP_KEEPINTVL), 75);
    EXPECT_EQ(get_int(fd, TCP_KEEPCNT), 9);
    EXPECT_EQ(get_int(fd, TCP_SYNCNT), 6);
    EXPECT_EQ(get_int(fd, TCP_LINGER2), 60);
    EXPECT_EQ(get_int(fd, TCP_MAXSEG), 536);
}

TEST_F(TcpSockopt, NumbersThatAreNoOptionAreRefused)
{
    int fd = tcp_fd();
    for (int name : {0, 14, 15, 32, 38, 1000})
        EXPECT_EQ(set_int(fd, name, 1), -ENOPROTOOPT) << name;
    // TCP_REPAIR_OPTIONS is in this list only because it can be set but has no read side.
    for (int name : {0, 14, 15, 32, 38, int(TCP_REPAIR_OPTIONS)})
        EXPECT_EQ(get_opt(fd, name, 4), -ENOPROTOOPT) << name;
    // The read-only options cannot be set.
    for (int name : {TCP_INFO, TCP_CC_INFO, TCP_SAVED_SYN, TCP_ZEROCOPY_RECEIVE})
        EXPECT_EQ(set_int(fd, name, 1), -ENOPROTOOPT) << name;
}

TEST_F(TcpSockopt, LengthsAreChecked)
{
    int fd = tcp_fd();
    // The value itself is valid, so only the length of 3 can cause the refusal.
    put<int>(OPTVAL, 1);
    EXPECT_EQ(call(sys_setsockopt, {unsigned(fd), unsigned(IPPROTO_TCP), unsigned(TCP_NODELAY), OPTVAL, 3}), -EINVAL);
    EXPECT_EQ(get_opt(fd, TCP_NODELAY, -1), -EINVAL);
    // An int read with room for two bytes gets two.
    set_int(fd, TCP_MAXSEG, 0x1234);
    // The ones fill marks the bytes behind the value: after a two-byte read the upper half at
    // OPTVAL + 2 must still be 0xffff.
    put<u32>(OPTVAL, 0xffffffff);
    int len = 0;
    ASSERT_EQ(get_opt(fd, TCP_MAXSEG, 2, &len), 0);
    EXPECT_EQ(len, 2);
    EXPECT_EQ(get<u16>(OPTVAL + 2), 0xffff);
    // An option value at an unmapped address faults.
    EXPECT_EQ(call(sys_setsockopt, {unsigned(fd), unsigned(IPPROTO_TCP), unsigned(TCP_NODELAY), HOLE, 4}), -EFAULT);
    EXPECT_EQ(set_bytes(fd, TCP_CONGESTION, "", 0), -EINVAL);
    EXPECT_EQ(set_bytes(fd, TCP_ULP, "", 0), -EINVAL);
    EXPECT_EQ(set_bytes(fd, TCP_FASTOPEN_KEY, "0123456789", 10), -EINVAL);
}

TEST_F(TcpSockopt, NoDelayAndCorkSetTheNagleBitsAndPush)
{
    struct sock* sk = nullptr;
    int fd = tcp_fd(&sk);
    tcp_sock* tp = tcp_sk(sk);
    establish(sk);
    // A queued buffer gives the pushes something to send; with an empty write queue the push count
    // would stay at 0.
    sk_buff* skb = tcp_stream_alloc_skb(sk, GFP_KERNEL, true);
    ASSERT_NE(skb, nullptr);
    tcp_skb_entail(sk, skb);
    ASSERT_EQ(set_int(fd, TCP_CORK, 1), 0);
    EXPECT_EQ(tp->nonagle, TCP_NAGLE_CORK);
    EXPECT_EQ(engine().pushes, 0);
    // Turning Nagle off pushes even while the cork is still in.
    ASSERT_EQ(set_int(fd, TCP_NODELAY, 1), 0);
    EXPECT_EQ(engine().pushes, 1);
    // Pulling the cork with Nagle off pushes at once.
    ASSERT_EQ(set_int(fd, TCP_CORK, 0), 0);
    EXPECT_EQ(engine().pushes, 2);
    // The cork bit is gone from the value handed to the push, while Nagle stays off from the
    // earlier TCP_NODELAY.
    EXPECT_EQ(engine().last_push_nonagle, TCP_NAGLE_OFF | TCP_NAGLE_PUSH);
    // The recorded pushes send nothing, so the buffer is still queued and has to be freed here.
    tcp_write_queue_purge(sk);
}

TEST_F(TcpSockopt, KeepIdleRearmsTheTimerOfAnOpenConnection)
{
    struct sock* sk = nullptr;
    int fd = tcp_fd(&sk);
    establish(sk);
    // The timer is rearmed only for a socket with keepalive turned on; otherwise the option just
    // stores the new time.
    sock_set_flag(sk, SOCK_KEEPOPEN);
    // Two marks of hearing from the peer, 300 and 100 ticks ago. The later one counts: 1000 - 100
    // = 900 ticks, where the older would give 700.
    tcp_sk(sk)->rcv_tstamp = tcp_jiffies32() - 300;
    inet_csk(sk)->ack.lrcvtime = tcp_jiffies32() - 100;
    ASSERT_EQ(set_int(fd, TCP_KEEPIDLE, 10), 0);
    EXPECT_EQ(engine().keepalives, 1);
    // 10 s less the 1 s since the peer was last heard from.
    EXPECT_EQ(engine().keepalive_len, 900u);
    // A closed socket takes the new idle time but starts no timer, so the count stays at 1.
    sk->sk_state = TCP_CLOSE;
    ASSERT_EQ(set_int(fd, TCP_KEEPIDLE, 20), 0);
    EXPECT_EQ(engine().keepalives, 1);
}

TEST_F(TcpSockopt, WindowClampZeroOnlyWhileClosed)
{
    struct sock* sk = nullptr;
    int fd = tcp_fd(&sk);
    tcp_sock* tp = tcp_sk(sk);
    establish(sk);
    // The clamp starts above both values, so 20000 is a cut and pulls rcv_ssthresh down from
    // 60000. The later 50000 is a rise, which lifts it only to the smaller of the new clamp and
    // rcv_wnd, 30000.
    tp->window_clamp = 65535;
    tp->rcv_ssthresh = 60000;
    tp->rcv_wnd = 30000;
    ASSERT_EQ(set_int(fd, TCP_WINDOW_CLAMP, 20000), 0);
    EXPECT_EQ(tp->rcv_ssthresh, 20000u);
    ASSERT_EQ(set_int(fd, TCP_WINDOW_CLAMP, 50000), 0);
    EXPECT_EQ(tp->rcv_ssthresh, 30000u);  // grows to the window offered
    EXPECT_EQ(set_int(fd, TCP_WINDOW_CLAMP, 0), -EINVAL);
    sk->sk_state = TCP_CLOSE;
}

TEST_F(TcpSockopt, RepairNeedsTheCapabilityAndNoListener)
{
    struct sock* sk = nullptr;
    int fd = tcp_fd(&sk);
    tcp_sock* tp = tcp_sk(sk);
    {
        // The caller without the capability lasts only for this block, so the refusal in
        // TCP_LISTEN below is due to the state alone.
        test_support::as_caller user(1000, 1000, 0);
        EXPECT_EQ(set_int(fd, TCP_REPAIR, 1), -EPERM);
    }
    sk->sk_state = TCP_LISTEN;
    EXPECT_EQ(set_int(fd, TCP_REPAIR, 1), -EPERM);
    sk->sk_state = TCP_CLOSE;
    EXPECT_EQ(set_int(fd, TCP_REPAIR, 2), -EINVAL);
    // Outside repair mode, reading the queue gives -EINVAL while choosing one gives -EPERM.
    EXPECT_EQ(get_int(fd, TCP_REPAIR_QUEUE), -EINVAL);
    EXPECT_EQ(set_int(fd, TCP_REPAIR_QUEUE, 1), -EPERM);

    ASSERT_EQ(set_int(fd, TCP_REPAIR, 1), 0);
    EXPECT_EQ(sk->sk_reuse, 2);
    EXPECT_EQ(get_int(fd, TCP_REPAIR), 1);
    EXPECT_EQ(set_int(fd, TCP_REPAIR_QUEUE, 3), -EINVAL);
    EXPECT_EQ(set_int(fd, TCP_QUEUE_SEQ, 5), -EINVAL);  // no queue chosen
    ASSERT_EQ(set_int(fd, TCP_REPAIR_QUEUE, TCP_SEND_QUEUE), 0);
    ASSERT_EQ(set_int(fd, TCP_QUEUE_SEQ, 0x12345678), 0);
    EXPECT_EQ(tp->write_seq, 0x12345678u);
    EXPECT_EQ(get_int(fd, TCP_QUEUE_SEQ), 0x12345678);
    ASSERT_EQ(set_int(fd, TCP_REPAIR_QUEUE, TCP_RECV_QUEUE), 0);
    // Setting the receive sequence moves rcv_nxt and copied_seq together, so no unread data
    // appears between them.
    ASSERT_EQ(set_int(fd, TCP_QUEUE_SEQ, 777), 0);
    EXPECT_EQ(tp->rcv_nxt, 777u);
    EXPECT_EQ(tp->copied_seq, 777u);
    tp->rcv_nxt = 800;  // unread data: the receive sequence is fixed
    EXPECT_EQ(set_int(fd, TCP_QUEUE_SEQ, 900), -EPERM);
    // With the two sequences equal again, the next refusal can come only from the state.
    tp->rcv_nxt = 777;
    sk->sk_state = TCP_ESTABLISHED;
    EXPECT_EQ(set_int(fd, TCP_QUEUE_SEQ, 900), -EPERM);  // only while closed

    // The timestamp clock with the connection's offset.
    ASSERT_EQ(set_int(fd, TCP_TIMESTAMP, 1000), 0);
    // The clock runs on between the two calls, so the value may have passed 1000 a little; the
    // test allows fewer than 100 units.
    int ts = get_int(fd, TCP_TIMESTAMP);
    EXPECT_GE(ts, 1000);
    EXPECT_LT(ts, 1000 + 100);

    // Leaving repair mode sends a window probe unless asked not to.
    ASSERT_EQ(set_int(fd, TCP_REPAIR, TCP_REPAIR_OFF_NO_WP), 0);
    EXPECT_EQ(engine().window_probes, 0);
    // Repair mode is entered again so that leaving it with a plain 0 can be compared with the
    // quiet exit above.
    ASSERT_EQ(set_int(fd, TCP_REPAIR, 1), 0);
    ASSERT_EQ(set_int(fd, TCP_REPAIR, 0), 0);
    EXPECT_EQ(engine().window_probes, 1);
    EXPECT_EQ(sk->sk_reuse, 0);
    EXPECT_EQ(set_int(fd, TCP_TIMESTAMP, 1), -EPERM);
    sk->sk_state = TCP_CLOSE;
}

TEST_F(TcpSockopt, RepairOptionsAndWindow)
{
    struct sock* sk = nullptr;
    int fd = tcp_fd(&sk);
    tcp_sock* tp = tcp_sk(sk);
    ASSERT_EQ(set_int(fd, TCP_REPAIR, 1), 0);
    // The window entry holds two shifts: the low 16 bits are the send scale, 7, and the high bits
    // the receive scale, 9. The unknown code 99 is skipped without an error, and the SACK and
    // timestamp entries must carry the value 0.
    tcp_repair_opt opts[] = {{TCPOPT_REPAIR_MSS, 1400}, {TCPOPT_REPAIR_WINDOW, (9u << 16) | 7}, {99, 5},
                             {TCPOPT_REPAIR_SACK_PERM, 0}, {TCPOPT_REPAIR_TIMESTAMP, 0}};
    EXPECT_EQ(set_bytes(fd, TCP_REPAIR_OPTIONS, opts, sizeof(opts)), -EPERM);  // not established
    establish(sk);
    ASSERT_EQ(set_bytes(fd, TCP_REPAIR_OPTIONS, opts, sizeof(opts)), 0);
    EXPECT_EQ(tp->rx_opt.mss_clamp, 1400);
    EXPECT_EQ(tp->rx_opt.snd_wscale, 7);
    EXPECT_EQ(tp->rx_opt.rcv_wscale, 9);
    EXPECT_TRUE(tp->rx_opt.wscale_ok);
    EXPECT_TRUE(tp->rx_opt.sack_ok & 1);
    EXPECT_TRUE(tp->rx_opt.tstamp_ok);
    // The largest window shift TCP allows is 14, so 15 is one too many.
    tcp_repair_opt too_wide = {TCPOPT_REPAIR_WINDOW, 15};
    EXPECT_EQ(set_bytes(fd, TCP_REPAIR_OPTIONS, &too_wide, sizeof(too_wide)), -EFBIG);
    tcp_repair_opt bad_sack = {TCPOPT_REPAIR_SACK_PERM, 1};
    EXPECT_EQ(set_bytes(fd, TCP_REPAIR_OPTIONS, &bad_sack, sizeof(bad_sack)), -EINVAL);

    // The record is five 32-bit words, 20 bytes, and both directions want exactly that size: 16 is
    // refused on set and 24 on get. The sequence 1000 is where establish() starts the connection.
    tcp_repair_window w = {.snd_wl1 = 1000, .snd_wnd = 5000, .max_window = 6000, .rcv_wnd = 7000, .rcv_wup = 1000};
    EXPECT_EQ(set_bytes(fd, TCP_REPAIR_WINDOW, &w, 16), -EINVAL);
    ASSERT_EQ(set_bytes(fd, TCP_REPAIR_WINDOW, &w, sizeof(w)), 0);
    EXPECT_EQ(tp->snd_wnd, 5000u);
    EXPECT_EQ(tp->rcv_wnd, 7000u);
    int len = 0;
    ASSERT_EQ(get_opt(fd, TCP_REPAIR_WINDOW, 20, &len), 0);
    auto back = get<tcp_repair_window>(OPTVAL);
    EXPECT_EQ(back.max_window, 6000u);
    EXPECT_EQ(get_opt(fd, TCP_REPAIR_WINDOW, 24), -EINVAL);
    // Each record breaks one rule: snd_wnd 7000 exceeds max_window 6000; snd_wl1 9000 lies beyond
    // rcv_nxt + rcv_wnd = 1000 + 7000 = 8000; rcv_wup 1001 is past rcv_nxt 1000.
    tcp_repair_window bad[] = {
        {.snd_wl1 = 1000, .snd_wnd = 7000, .max_window = 6000, .rcv_wnd = 7000, .rcv_wup = 1000},
        {.snd_wl1 = 9000, .snd_wnd = 5000, .max_window = 6000, .rcv_wnd = 7000, .rcv_wup = 1000},
        {.snd_wl1 = 1000, .snd_wnd = 5000, .max_window = 6000, .rcv_wnd = 7000, .rcv_wup = 1001},
    };
    for (const auto& b : bad)
        EXPECT_EQ(set_bytes(fd, TCP_REPAIR_WINDOW, &b, sizeof(b)), -EINVAL);
    ASSERT_EQ(set_int(fd, TCP_REPAIR, -1), 0);
    EXPECT_EQ(set_bytes(fd, TCP_REPAIR_WINDOW, &w, sizeof(w)), -EPERM);
    EXPECT_EQ(get_opt(fd, TCP_REPAIR_WINDOW, 20), -EPERM);
    sk->sk_state = TCP_CLOSE;
}

TEST_F(TcpSockopt, SavedSynIsHandedOutOnce)
{
    struct sock* sk = nullptr;
    int fd = tcp_fd(&sk);
    int len = -1;
    // With no SYN saved the call succeeds and reports length 0.
    ASSERT_EQ(get_opt(fd, TCP_SAVED_SYN, 100, &len), 0);
    EXPECT_EQ(len, 0);
    // The headers take 14 + 20 + 20 = 54 bytes after the record. It comes from kmalloc because the
    // socket owns it from here on and frees it once it has been read.
    auto* s = static_cast<saved_syn*>(kmalloc(sizeof(saved_syn) + 54, GFP_KERNEL));
    s->mac_hdrlen = 14;
    s->network_hdrlen = 20;
    s->tcp_hdrlen = 20;
    for (int i = 0; i < 54; ++i)
        s->data[i] = u8(i);
    tcp_sk(sk)->saved_syn = s;
    // Room for 53 bytes is one too few: the call fails but writes back the length needed and keeps
    // the record, so the caller can try again.
    EXPECT_EQ(get_opt(fd, TCP_SAVED_SYN, 53, &len), -EINVAL);
    EXPECT_EQ(len, 54);
    ASSERT_EQ(get_opt(fd, TCP_SAVED_SYN, 100, &len), 0);
    EXPECT_EQ(len, 54);
    EXPECT_EQ(get<u8>(OPTVAL + 53), 53);
    EXPECT_EQ(tcp_sk(sk)->saved_syn, nullptr);
}

TEST_F(TcpSockopt, ZerocopyRecordLengthsAreChecked)
{
    int fd = tcp_fd();
    EXPECT_EQ(get_opt(fd, TCP_ZEROCOPY_RECEIVE, 8), -EINVAL);
    // Bytes past the record must be zero.
    for (int i = 0; i < 72; ++i)
        put<u8>(OPTVAL + unsigned(i), 0);
    put<u8>(OPTVAL + 70, 1);
    EXPECT_EQ(get_opt(fd, TCP_ZEROCOPY_RECEIVE, 72), -EINVAL);
    // Each bad byte is cleared before the next is set, so every refusal has a single cause.
    put<u8>(OPTVAL + 70, 0);
    put<u32>(OPTVAL + 60, 1);  // the reserved word
    EXPECT_EQ(get_opt(fd, TCP_ZEROCOPY_RECEIVE, 64), -EINVAL);
    put<u32>(OPTVAL + 60, 0);
    put<u32>(OPTVAL + 56, 4);  // a message flag other than TCP_CMSG_TS
    EXPECT_EQ(get_opt(fd, TCP_ZEROCOPY_RECEIVE, 64), -EINVAL);
}

// The attributes of a statistics record, by number, in their order.
std::vector<std::pair<int, std::string>> attributes(const sk_buff* skb)
{
    std::vector<std::pair<int, std::string>> out;
    const u8* p = skb->data;
    const u8* end = p + skb->len;
    while (p + 4 <= end) {
        u16 len, type;
        std::memcpy(&len, p, 2);
        std::memcpy(&type, p + 2, 2);
        // A length below the 4-byte header would stall the walk, and one past the end would read
        // outside the buffer.
        if (len < 4 || p + len > end)
            break;
        // The length counts the header, so the payload is len - 4 bytes. The step to the next
        // attribute rounds up to 4: a u16 value has len 6 and moves on by 8.
        out.emplace_back(type, std::string(reinterpret_cast<const char*>(p + 4), len - 4u));
        p += (len + 3u) & ~3u;
    }
    return out;
}

template <typename T>
T value_of(const std::string& s)
{
    T v{};
    EXPECT_EQ(s.size(), sizeof(T));
    std::memcpy(&v, s.data(), sizeof(T));
    return v;
}

TEST_F(TcpSockopt, TimestampStatisticsCarryTheirAttributesInOrder)
{
    struct sock* sk = nullptr;
    tcp_fd(&sk);
    tcp_sock* tp = tcp_sk(sk);
    establish(sk);
    tp->snd_cwnd = 17;
    // 300 bytes are written beyond snd_una and 100 of them sent, which gives a send queue of 300
    // and 300 - 100 = 200 not yet sent.
    tp->write_seq = tp->snd_una + 300;
    tp->snd_nxt = tp->snd_una + 100;
    // srtt_us holds eight times the smoothed time, so this reads back as 250.
    tp->srtt_us = 8 * 250;
    tp->plb_rehash = 2;
    tp->timeout_rehash = 3;
    sk_buff* orig = alloc_skb(0, GFP_KERNEL);
    ASSERT_NE(orig, nullptr);
    orig->tstamp = 123456789;
    sk_buff* stats = tcp_get_timestamping_opt_stats(sk, orig, nullptr);
    ASSERT_NE(stats, nullptr);
    auto attrs = attributes(stats);
    std::vector<int> order;
    // Padding only aligns the 64-bit values, so it is left out of the order.
    for (const auto& a : attrs)
        if (a.first != TCP_NLA_PAD)
            order.push_back(a.first);
    // The order is that of writing, not of number: 15 to 17 come before 13 and 14.
    const std::vector<int> expected = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 15, 16, 17,
                                       13, 14, 18, 19, 20, 21, 22, 23, 24, 25, 27};
    EXPECT_EQ(order, expected);  // no TTL without an acknowledging packet
    // A missing attribute gives an empty string, which value_of reports as a wrong size.
    auto find = [&](int type) {
        for (const auto& a : attrs)
            if (a.first == type)
                return a.second;
        return std::string();
    };
    EXPECT_EQ(value_of<u32>(find(TCP_NLA_SND_CWND)), 17u);
    EXPECT_EQ(value_of<u32>(find(TCP_NLA_SNDQ_SIZE)), 300u);
    EXPECT_EQ(value_of<u32>(find(TCP_NLA_BYTES_NOTSENT)), 200u);
    EXPECT_EQ(value_of<u32>(find(TCP_NLA_SRTT)), 250u);
    EXPECT_EQ(value_of<u64>(find(TCP_NLA_EDT)), 123456789u);
    // This one is the sum of both rehash counters, 2 + 3.
    EXPECT_EQ(value_of<u32>(find(TCP_NLA_REHASH)), 5u);
    EXPECT_EQ(value_of<u16>(find(TCP_NLA_TIMEOUT_REHASH)), 3u);
    kfree_skb(stats);
    kfree_skb(orig);
    // No buffers stand behind these sequence numbers, so they are made equal again before the
    // socket is closed.
    tp->write_seq = tp->snd_nxt = tp->snd_una;
    sk->sk_state = TCP_CLOSE;
}

TEST_F(TcpSockopt, OtherLevelsGoToTheFamily)
{
    int fd = tcp_fd();
    ASSERT_EQ(set_int(fd, IP_TOS, 0x10, IPPROTO_IP), 0);
    // The length word is read as the room available and then overwritten, so it must be set before
    // the call.
    put<int>(OPTLEN, 4);
    ASSERT_EQ(call(sys_getsockopt, {unsigned(fd), unsigned(IPPROTO_IP), unsigned(IP_TOS), OPTVAL, OPTLEN}), 0);
    EXPECT_EQ(get<int>(OPTVAL), 0x10);
}

}  // namespace
}  // namespace tcptest
