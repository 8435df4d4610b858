// Fast Open between a client and a server in two namespaces over the
// test's wire: the first connection asks for a cookie, the next carries its
// data in the SYN; keys replaced with the old one as backup still take the
// old cookie and hand out the new; the listener's limit on pending Fast
// Open requests; a SYN-ACK with data and FIN; and the client's blackhole
// back-off after its SYNs with data are lost.
#include <orvek/fcntl.h>
#include <orvek/jiffies.h>

#include "fastopen_fixture.h"

namespace fotest {
namespace {

const u8 KEY1[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const u8 KEY2[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
const u8 KEY3[16] = {0x55, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x66};

class FastOpen : public FastOpenTest {
protected:
    socket* lsn = nullptr;
    void SetUp() override
    {
        FastOpenTest::SetUp();
        ASSERT_EQ(tcp_fastopen_reset_cipher(server_net, nullptr, KEY1, nullptr), 0);
        lsn = listener(8);
        ASSERT_NE(lsn, nullptr);
    }
    // A Fast Open connection: the client's send, what crossed the wire for
    // it, and the server's child with what it has read.
    struct conn {
        socket* client = nullptr;
        int sent = 0;
        std::vector<segment> segs;
        socket* child = nullptr;
        std::string read;
    };
    conn open(const std::string& data)
    {
        conn c;
        size_t mark = wire_log.size();
        c.client = new_sock(&init_net);
        c.sent = fastopen_send(c.client, data);
        pump();
        c.segs = segments(mark);
        c.child = accept(lsn);
        if (c.child)
            c.read = recv_all(c.child);
        return c;
    }
};

TEST_F(FastOpen, ACookieRequestFirstThenDataInTheSyn)
{
    // No cookie yet: the SYN asks for one and leaves the data for later.
    conn c1 = open("first");
    EXPECT_EQ(c1.sent, -EINPROGRESS);
    const segment* syn = first(c1.segs, true, TCPHDR_SYN);
    ASSERT_NE(syn, nullptr);
    EXPECT_EQ(syn->cookie_len, 0);
    EXPECT_TRUE(syn->payload.empty());
    const segment* synack = first(c1.segs, false, TCPHDR_SYN | TCPHDR_ACK);
    ASSERT_NE(synack, nullptr);
    EXPECT_EQ(synack->ack, syn->seq + 1);
    ASSERT_EQ(synack->cookie_len, 8);
    EXPECT_EQ(synack->cookie, expected_cookie(KEY1, CLIENT, SERVER));
    ASSERT_NE(c1.child, nullptr);
    EXPECT_EQ(c1.client->sk->sk_state, TCP_ESTABLISHED);
    EXPECT_EQ(c1.read, "");
    EXPECT_EQ(send(c1.client, "first"), 5);
    pump();
    EXPECT_EQ(recv_all(c1.child), "first");

    // With the cookie: the data rides in the SYN and is taken at once.
    conn c2 = open("second");
    EXPECT_EQ(c2.sent, 6);
    syn = first(c2.segs, true, TCPHDR_SYN);
    ASSERT_NE(syn, nullptr);
    EXPECT_EQ(syn->cookie, expected_cookie(KEY1, CLIENT, SERVER));
    EXPECT_EQ(std::string(syn->payload.begin(), syn->payload.end()), "second");
    synack = first(c2.segs, false, TCPHDR_SYN | TCPHDR_ACK);
    ASSERT_NE(synack, nullptr);
    EXPECT_EQ(synack->ack, syn->seq + 1 + 6);
    EXPECT_EQ(synack->cookie_len, -1);
    ASSERT_NE(c2.child, nullptr);
    EXPECT_EQ(c2.read, "second");
    EXPECT_TRUE(tcp_sk(c2.client->sk)->syn_data_acked);
    // The data was not sent twice.
    int data_segments = 0;
    for (const segment& s : c2.segs)
        data_segments += s.from_client && !s.payload.empty();
    EXPECT_EQ(data_segments, 1);
    // The handshake completed: no request left pending.
    EXPECT_EQ(fastopenq(lsn).fastopen_qlen, 0);
    EXPECT_EQ(tcp_sk(c2.child->sk)->fastopen_rsk, nullptr);
}

TEST_F(FastOpen, TheBackupKeyTakesTheOldCookieAndHandsOutTheNew)
{
    conn c1 = open("x");
    ASSERT_NE(c1.child, nullptr);
    ASSERT_EQ(tcp_fastopen_reset_cipher(server_net, nullptr, KEY2, KEY1), 0);
    u64 keys[4];
    ASSERT_EQ(tcp_fastopen_get_cipher(server_net, nullptr, keys), 2);
    EXPECT_EQ(std::memcmp(keys, KEY2, 16), 0);
    EXPECT_EQ(std::memcmp(reinterpret_cast<u8*>(keys) + 16, KEY1, 16), 0);

    // The old cookie is accepted under the backup key; the SYN-ACK
    // carries the primary key's.
    conn c2 = open("backup");
    const segment* syn = first(c2.segs, true, TCPHDR_SYN);
    ASSERT_NE(syn, nullptr);
    EXPECT_EQ(syn->cookie, expected_cookie(KEY1, CLIENT, SERVER));
    const segment* synack = first(c2.segs, false, TCPHDR_SYN | TCPHDR_ACK);
    ASSERT_NE(synack, nullptr);
    EXPECT_EQ(synack->ack, syn->seq + 1 + 6);
    ASSERT_EQ(synack->cookie_len, 8);
    EXPECT_EQ(synack->cookie, expected_cookie(KEY2, CLIENT, SERVER));
    EXPECT_EQ(c2.read, "backup");

    // The client uses the new cookie from now on.
    conn c3 = open("primary");
    syn = first(c3.segs, true, TCPHDR_SYN);
    ASSERT_NE(syn, nullptr);
    EXPECT_EQ(syn->cookie, expected_cookie(KEY2, CLIENT, SERVER));
    EXPECT_EQ(c3.read, "primary");

    // Once neither key made it, the cookie is refused: the data waits for
    // the handshake, and the SYN-ACK brings the cookie of the key in use.
    ASSERT_EQ(tcp_fastopen_reset_cipher(server_net, nullptr, KEY3, nullptr), 0);
    conn c4 = open("stale");
    syn = first(c4.segs, true, TCPHDR_SYN);
    ASSERT_NE(syn, nullptr);
    EXPECT_EQ(syn->payload.size(), 5u);
    synack = first(c4.segs, false, TCPHDR_SYN | TCPHDR_ACK);
    ASSERT_NE(synack, nullptr);
    EXPECT_EQ(synack->ack, syn->seq + 1);
    EXPECT_EQ(synack->cookie, expected_cookie(KEY3, CLIENT, SERVER));
    ASSERT_NE(c4.child, nullptr);
    // The client sent the data again after the handshake.
    EXPECT_EQ(c4.read, "stale");
}

// TCP_FASTOPEN_CONNECT: without a cookie, connect sends a SYN that asks for
// one; with one, connect returns at once and the first send goes as the
// SYN with its data.
TEST_F(FastOpen, ConnectWithTheFastOpenOptionDefersTheSynToTheFirstSend)
{
    sockaddr_in sin = sin_of(SERVER, SERVER_PORT);
    auto addr = reinterpret_cast<sockaddr*>(&sin);

    socket* c1 = new_sock(&init_net);
    ASSERT_EQ(set_int(c1, TCP_FASTOPEN_CONNECT, 1), 0);
    size_t mark = wire_log.size();
    EXPECT_EQ(kernel_connect(c1, addr, sizeof(sin), O_NONBLOCK), -EINPROGRESS);
    pump();
    std::vector<segment> segs = segments(mark);
    const segment* syn = first(segs, true, TCPHDR_SYN);
    ASSERT_NE(syn, nullptr);
    EXPECT_EQ(syn->cookie_len, 0);
    EXPECT_EQ(c1->sk->sk_state, TCP_ESTABLISHED);
    ASSERT_NE(accept(lsn), nullptr);

    socket* c2 = new_sock(&init_net);
    ASSERT_EQ(set_int(c2, TCP_FASTOPEN_CONNECT, 1), 0);
    mark = wire_log.size();
    EXPECT_EQ(kernel_connect(c2, addr, sizeof(sin), O_NONBLOCK), 0);
    pump();
    EXPECT_EQ(segments(mark).size(), 0u);
    EXPECT_EQ(send(c2, "deferred"), 8);
    pump();
    segs = segments(mark);
    syn = first(segs, true, TCPHDR_SYN);
    ASSERT_NE(syn, nullptr);
    EXPECT_EQ(syn->cookie, expected_cookie(KEY1, CLIENT, SERVER));
    EXPECT_EQ(std::string(syn->payload.begin(), syn->payload.end()), "deferred");
    socket* child = accept(lsn);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(recv_all(child), "deferred");
}

// A SYN refused Fast Open still opens its connection the normal way.
TEST_F(FastOpen, TheLimitOnPendingRequests)
{
    conn c0 = open("");
    ASSERT_NE(c0.child, nullptr);
    WRITE_ONCE(fastopenq(lsn).fastopen_max_qlen, 1);

    // The client's ACKs are lost: the first child stays pending, and
    // fills the listener's one place.
    drop = [](bool from_client, const segment& s) {
        return from_client && s.ok && !(s.flags & TCPHDR_SYN) && s.payload.empty();
    };
    conn c1 = open("one");
    ASSERT_NE(c1.child, nullptr);
    EXPECT_EQ(c1.read, "one");
    EXPECT_EQ(c1.child->sk->sk_state, TCP_SYN_RECV);
    EXPECT_EQ(fastopenq(lsn).fastopen_qlen, 1);

    conn c2 = open("two");
    const segment* syn = first(c2.segs, true, TCPHDR_SYN);
    const segment* synack = first(c2.segs, false, TCPHDR_SYN | TCPHDR_ACK);
    ASSERT_NE(syn, nullptr);
    ASSERT_NE(synack, nullptr);
    EXPECT_EQ(syn->payload.size(), 3u);
    EXPECT_EQ(synack->ack, syn->seq + 1);
    EXPECT_EQ(synack->cookie_len, -1);
    EXPECT_EQ(fastopenq(lsn).fastopen_qlen, 1);
    drop = nullptr;

    // A request parked after a reset counts until its time is up; then the
    // next Fast Open SYN takes its place.
    struct {
        long expires_in;  // ticks from now
        bool accepted;
    } cases[] = {{100, false}, {-1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expires_in);
        request_sock* parked = inet_reqsk_alloc(&tcp_v4_request_sock_ops, lsn->sk, true);
        ASSERT_NE(parked, nullptr);
        refcount_set(&parked->sk_refcnt, 1);
        parked->rsk_timer.expires = jiffies + (unsigned long)c.expires_in;
        fastopen_queue& q = fastopenq(lsn);
        // Only the parked request is pending.
        q.fastopen_qlen = 1;
        q.rskq_rst_head = q.rskq_rst_tail = parked;
        parked->dl_next = nullptr;
        conn cn = open("parked");
        syn = first(cn.segs, true, TCPHDR_SYN);
        synack = first(cn.segs, false, TCPHDR_SYN | TCPHDR_ACK);
        ASSERT_NE(syn, nullptr);
        ASSERT_NE(synack, nullptr);
        EXPECT_EQ(synack->ack, syn->seq + 1 + (c.accepted ? 6 : 0));
        EXPECT_EQ(q.rskq_rst_head, c.accepted ? nullptr : parked);
        EXPECT_EQ(cn.read, "parked");
        if (!c.accepted) {
            q.rskq_rst_head = q.rskq_rst_tail = nullptr;
            reqsk_put(parked);
        }
    }
    fastopenq(lsn).fastopen_qlen = 0;
}

// A SYN-ACK that answers a Fast Open SYN with data and a FIN of its own:
// the client reads the data and sees the end at once.
TEST_F(FastOpen, ASynAckWithDataAndFinIsReadAtOnce)
{
    conn c1 = open("");
    ASSERT_NE(c1.child, nullptr);
    drop = [](bool from_client, const segment& s) { return !from_client && (s.flags & TCPHDR_SYN); };
    socket* c2 = new_sock(&init_net);
    EXPECT_EQ(fastopen_send(c2, "q"), 1);
    pump();
    bytes synack;
    for (const auto& [from_client, f] : wire_log)
        if (!from_client && (decode(f, false).flags & TCPHDR_SYN))
            synack = f;
    ASSERT_FALSE(synack.empty());
    // The server's answer grows two bytes of data and a FIN, with its sums
    // made right again.
    const size_t th = 14 + size_t(synack[14] & 0x0f) * 4;
    synack[th + 13] |= TCPHDR_FIN;
    synack.push_back('o');
    synack.push_back('k');
    fix_ipv4_tcp(synack);
    // The client's answers are only watched from here on.
    drop = [](bool from_client, const segment&) { return from_client; };
    ASSERT_TRUE(test_nic::receive(client_dev, 0, synack));
    test_nic::run_pending();
    pump();
    EXPECT_EQ(recv_all(c2), "ok");
    EXPECT_TRUE(c2->sk->sk_shutdown & RCV_SHUTDOWN);
    EXPECT_EQ(c2->sk->sk_state, TCP_CLOSE_WAIT);
    EXPECT_EQ(tcp_sk(c2->sk)->bytes_received, 2u);
    EXPECT_TRUE(tcp_sk(c2->sk)->syn_data_acked);
}

TEST_F(FastOpen, LostSynsWithDataTurnClientFastOpenOffForAWhile)
{
    init_net.ipv4.sysctl_tcp_fastopen_blackhole_timeout = 3600;
    conn c1 = open("");
    ASSERT_NE(c1.child, nullptr);

    // Every SYN of the next connection is lost until its third timeout.
    drop = [](bool from_client, const segment& s) { return from_client && (s.flags & TCPHDR_SYN); };
    size_t mark = wire_log.size();
    socket* c2 = new_sock(&init_net);
    EXPECT_EQ(fastopen_send(c2, "lost"), 4);
    // The first SYN timeouts come a second apart (they do not back off):
    // at 1, 2 and 3 s; the third counts the blackhole.
    run_for(2 * HZ + HZ / 2);
    EXPECT_EQ(atomic_read(&init_net.ipv4.tfo_active_disable_times), 0);
    run_for(HZ);
    EXPECT_EQ(atomic_read(&init_net.ipv4.tfo_active_disable_times), 1);
    drop = nullptr;
    run_for(8 * HZ);
    EXPECT_EQ(c2->sk->sk_state, TCP_ESTABLISHED);
    int syns = 0;
    for (const segment& s : segments(mark))
        syns += s.from_client && (s.flags & TCPHDR_SYN);
    EXPECT_GE(syns, 4);
    socket* child2 = accept(lsn);
    ASSERT_NE(child2, nullptr);
    EXPECT_EQ(recv_all(child2), "lost");

    // While Fast Open is off, the client's SYN carries neither cookie nor
    // data, cookie cached or not.
    conn c3 = open("later");
    const segment* syn = first(c3.segs, true, TCPHDR_SYN);
    ASSERT_NE(syn, nullptr);
    EXPECT_EQ(syn->cookie_len, -1);
    EXPECT_TRUE(syn->payload.empty());
    EXPECT_EQ(c3.sent, -EINPROGRESS);

    // The period doubles with each disable in a row, up to 64 times the
    // timeout; once it is over the connection may show the path works.
    struct {
        int times;
        unsigned long seconds;
    } cases[] = {{1, 3600}, {3, 14400}, {7, 230400}, {10, 230400}};
    struct sock* probe = new_sock(&init_net)->sk;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.times);
        atomic_set(&init_net.ipv4.tfo_active_disable_times, c.times);
        init_net.ipv4.tfo_active_disable_stamp = jiffies - (c.seconds * HZ - 1);
        tcp_sk(probe)->syn_fastopen_ch = 0;
        EXPECT_TRUE(tcp_fastopen_active_should_disable(probe));
        EXPECT_FALSE(tcp_sk(probe)->syn_fastopen_ch);
        init_net.ipv4.tfo_active_disable_stamp = jiffies - c.seconds * HZ;
        EXPECT_FALSE(tcp_fastopen_active_should_disable(probe));
        EXPECT_TRUE(tcp_sk(probe)->syn_fastopen_ch);
    }
    // Without a timeout nothing is ever disabled.
    init_net.ipv4.sysctl_tcp_fastopen_blackhole_timeout = 0;
    init_net.ipv4.tfo_active_disable_stamp = jiffies;
    EXPECT_FALSE(tcp_fastopen_active_should_disable(probe));
    tcp_fastopen_active_disable(probe);
    EXPECT_EQ(atomic_read(&init_net.ipv4.tfo_active_disable_times), 10);
}

// A period longer than half the jiffy counter's range (here 64 times
// 400000 s, 2.56e9 ticks) still keeps Fast Open off until it is over.
TEST_F(FastOpen, ALongBlackholePeriodLastsItsFullLength)
{
    init_net.ipv4.sysctl_tcp_fastopen_blackhole_timeout = 400000;
    atomic_set(&init_net.ipv4.tfo_active_disable_times, 7);
    const u64 period = u64(64) * 400000 * HZ;
    struct sock* probe = new_sock(&init_net)->sk;
    const struct {
        u64 ago;
        bool off;
    } cases[] = {{1, true}, {period / 2, true}, {period - 1, true}, {period, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ago);
        init_net.ipv4.tfo_active_disable_stamp = jiffies - static_cast<unsigned long>(c.ago);
        EXPECT_EQ(tcp_fastopen_active_should_disable(probe), c.off);
    }
}

// At the end of a connection that sent a Fast Open SYN: only a FIN out of
// order and no data means the SYN's data was eaten on the way (a disable);
// data after a disable period ends the back-off, unless the connection
// never left the host.
TEST_F(FastOpen, TheEndOfAConnectionJudgesThePath)
{
    init_net.ipv4.sysctl_tcp_fastopen_blackhole_timeout = 3600;
    struct {
        const char* name;
        bool syn_fastopen;
        u32 data_segs_in;
        u8 ofo_flags;  // flags of the one out-of-order segment, 0: none
        bool after_period;
        bool loopback;
        int times_before, times_after;
    } cases[] = {
        {"only a FIN came, out of order", true, 0, TCPHDR_FIN | TCPHDR_ACK, false, false, 0, 1},
        {"data out of order", true, 0, TCPHDR_ACK, false, false, 0, 0},
        {"nothing at all", true, 0, 0, false, false, 0, 0},
        {"no Fast Open SYN", false, 0, TCPHDR_FIN, false, false, 0, 0},
        {"data after the period", true, 3, 0, true, false, 2, 0},
        {"data within the period", true, 3, 0, false, false, 2, 2},
        {"data after the period over loopback", true, 3, 0, true, true, 2, 2},
    };
    dst_entry lo_route{};
    lo_route.device = init_net.loopback_dev;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct sock* sk = new_sock(&init_net)->sk;
        tcp_sock* tp = tcp_sk(sk);
        tp->syn_fastopen = c.syn_fastopen;
        tp->data_segs_in = c.data_segs_in;
        tp->syn_fastopen_ch = c.after_period;
        atomic_set(&init_net.ipv4.tfo_active_disable_times, c.times_before);
        sk_buff* ofo = nullptr;
        if (c.ofo_flags) {
            ofo = alloc_skb(64, GFP_KERNEL);
            ASSERT_NE(ofo, nullptr);
            TCP_SKB_CB(ofo)->tcp_flags = c.ofo_flags;
            rb_link_node(&ofo->rbnode, nullptr, &tp->out_of_order_queue.rb_node);
            rb_insert_color(&ofo->rbnode, &tp->out_of_order_queue);
        }
        if (c.loopback)
            sk->sk_dst_cache = &lo_route;
        tcp_fastopen_active_disable_ofo_check(sk);
        EXPECT_EQ(atomic_read(&init_net.ipv4.tfo_active_disable_times), c.times_after);
        sk->sk_dst_cache = nullptr;
        if (ofo) {
            rb_erase(&ofo->rbnode, &tp->out_of_order_queue);
            kfree_skb(ofo);
        }
        tp->syn_fastopen = 0;
    }
}

// A large write over a device that cannot segment itself (the route allows
// the core's segmentation): the peer reads every byte in order, from
// frames that fit the link, each with good sums.
TEST_F(FastOpen, ALargeWriteReachesThePeerInLinkSizedSegments)
{
    ASSERT_FALSE(client_dev->features & NETIF_F_TSO);
    conn c = open("");
    ASSERT_NE(c.child, nullptr);
    EXPECT_TRUE(c.client->sk->sk_route_caps & NETIF_F_GSO_MASK);
    std::string big;
    for (int i = 0; i < 20000; i++)
        big.push_back(char('a' + i % 26));
    size_t mark = wire_log.size();
    size_t sent = 0, got_len = 0;
    std::string got;
    while (got.size() < big.size()) {
        if (sent < big.size()) {
            int n = send(c.client, big.substr(sent));
            if (n > 0)
                sent += size_t(n);
        }
        run_for(2);
        got += recv_all(c.child);
        ASSERT_LT(++got_len, 5000u) << "the transfer stalled at " << got.size();
    }
    EXPECT_EQ(got, big);
    size_t payload = 0, max_payload = 0;
    for (size_t i = mark; i < wire_log.size(); i++) {
        if (!wire_log[i].first)
            continue;
        const bytes& f = wire_log[i].second;
        const segment s = decode(f, true);
        if (!s.ok)
            continue;
        payload += s.payload.size();
        max_payload = std::max(max_payload, s.payload.size());
        // Every frame fits the link, with good IPv4 and TCP sums.
        EXPECT_LE(f.size(), 14u + 1500u);
        bytes fixed = f;
        fix_ipv4_tcp(fixed);
        EXPECT_EQ(fixed, f) << "frame " << i;
    }
    EXPECT_EQ(payload, big.size());
    EXPECT_GT(max_payload, 1000u);
}

}  // namespace
}  // namespace fotest
