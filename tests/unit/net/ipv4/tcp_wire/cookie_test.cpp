// A SYN flood and TIME_WAIT against lwIP on the wire. Copy B, a second host
// on lwIP's end of the wire, floods a small listener with SYNs whose
// handshakes it never finishes (its ACKs are dropped before the wire);
// copy A connects through a cookie meanwhile and moves data both ways.
// The kernel then closes first; lwIP's FIN, duplicated and delayed by the
// wire, is answered by TIME_WAIT's minisocket, and lwIP opens the same
// 4-tuple again.
#include "support/console_capture.h"
#include "tcp_wire.h"

namespace tcpwire {
namespace {

const unsigned char FLOOD_MAC[6] = {2, 0, 0, 0x77, 0, 3};
// The flooding host: host 3 of the test's subnet.
inline std::string flood_addr() { return ip_text(host_ip(3)); }

class CookieFlood : public TcpWire, public ::testing::WithParamInterface<int> {
protected:
    lwpeer* flood = nullptr;
    std::unique_ptr<lwip_clock> flood_clock;
    unsigned acks_dropped = 0;
    u8 saved_rfc1337 = 0, saved_syncookies = 0;

    void SetUp() override
    {
        TcpWire::SetUp();
        if (HasFatalFailure())
            return;
        saved_rfc1337 = init_net.ipv4.sysctl_tcp_rfc1337;
        saved_syncookies = init_net.ipv4.sysctl_tcp_syncookies;
        init_net.ipv4.sysctl_tcp_syncookies = 1;  // cookies once the SYN queue is full
        flood_clock = std::make_unique<lwip_clock>(lwip_copy_b());
        flood = lwip_copy_b().make(FLOOD_MAC, flood_addr().c_str(), "255.255.255.0", nullptr, 1500, flood_tx, this);
        ASSERT_NE(flood, nullptr);
        // Both hosts take what arrives at lwIP's end.
        wire->attach(1, both_rx, this);
    }
    void TearDown() override
    {
        if (wire)
            wire->attach(1, nullptr, nullptr);
        if (flood)
            lwip_copy_b().release(flood);
        flood_clock.reset();
        init_net.ipv4.sysctl_tcp_rfc1337 = saved_rfc1337;
        init_net.ipv4.sysctl_tcp_syncookies = saved_syncookies;
        TcpWire::TearDown();
    }
    static void both_rx(void* ctx, const uint8_t* f, size_t len)
    {
        auto* t = static_cast<CookieFlood*>(ctx);
        t->host->clock.sync();
        t->lw().input(t->host->peer, f, len);
        t->flood_clock->sync();
        lwip_copy_b().input(t->flood, f, len);
    }
    // What the flooding host sends goes onto the wire, but for the ACKs
    // that would finish its handshakes.
    static void flood_tx(void* ctx, const void* frame, size_t len)
    {
        auto* t = static_cast<CookieFlood*>(ctx);
        tcp_segment_view s = read_tcp_segment(static_cast<const u8*>(frame), len);
        if (s.tcp && (s.flags & F_ACK) && !(s.flags & (F_SYN | F_RST))) {
            t->acks_dropped++;
            return;
        }
        impaired_wire::lwip_tx(t->wire->port(1), frame, len);
    }
    // The analyser's check of the copy A connection's frames: the flood's
    // half-open handshakes (their SYN-ACKs retransmitted, their ACKs
    // dropped before the wire) are left out.
    void expect_clean_connection()
    {
        wire->flush();
        std::vector<captured_frame> kept;
        for (captured_frame& f : read_capture(wire->capture_path())) {
            tcp_segment_view s = read_tcp_segment(f.data.data(), f.data.size());
            if (s.tcp && (s.src == flood_addr() || s.dst == flood_addr()))
                continue;
            kept.push_back(std::move(f));
        }
        std::string path = wire->capture_path() + ".conn.pcap";
        ASSERT_TRUE(write_capture(path, kept));
        wire_check_result r = wire_check(path, wire->log());
        EXPECT_TRUE(r.ok()) << "seed " << wire->seed() << "\n" << r.report();
        if (!HasFailure())
            std::remove(path.c_str());
    }
};

TEST_P(CookieFlood, ACookieConnectionTransfersAndItsTimeWaitAnswersTheRepeatedFin)
{
    init_net.ipv4.sysctl_tcp_rfc1337 = u8(GetParam());
    test_support::console_capture con;
    ktcp listener;
    const u16 port = fresh_port();
    listener.slow_acker_rto_min();
    ASSERT_EQ(listener.setint(SOL_SOCKET, SO_REUSEADDR, 1), 0);
    ASSERT_EQ(listener.bind(kernel_ip(), port), 0);
    ASSERT_EQ(listener.listen(4), 0);

    // The flood: twelve handshakes from the second host, none finished.
    std::vector<lwpeer_tcp*> flooders;
    for (int i = 0; i < 12; i++) {
        lwpeer_tcp* c = lwip_copy_b().tcp_connect(flood, fresh_port(), kernel_addr().c_str(), port);
        ASSERT_NE(c, nullptr);
        flooders.push_back(c);
        run_ms(2);
    }
    run_ms(20);
    // Cookies once the SYN queue holds more than the backlog.
    EXPECT_EQ(inet_csk_reqsk_queue_len(listener.sk()), 5u);
    EXPECT_GE(acks_dropped, 12u);
    EXPECT_TRUE(con.has("Possible SYN flooding on port " + kernel_addr() + ":" + std::to_string(port) +
                        ". Sending cookies."))
        << test_support::console_text;
    EXPECT_EQ(listener.accept(), nullptr);

    // Copy A connects through a cookie: its options survive in it.
    conn x(this, lw());
    const u16 lport = fresh_port();
    x.l = lw().tcp_connect(host->peer, lport, kernel_addr().c_str(), port);
    ASSERT_NE(x.l, nullptr);
    ASSERT_TRUE(x.run_until(
        [&] {
            if (!x.k)
                x.k = listener.accept();
            return x.k && x.ls().established;
        },
        3000));
    EXPECT_EQ(inet_csk_reqsk_queue_len(listener.sk()), 5u) << "the cookie connection took no request";
    EXPECT_TRUE(x.ls().wnd_scale);
    EXPECT_TRUE(x.ls().timestamps);
    EXPECT_TRUE(x.ls().sack);
    tcp_info ki = x.k->info();
    EXPECT_TRUE(ki.tcpi_options & TCPI_OPT_SACK);
    EXPECT_TRUE(ki.tcpi_options & TCPI_OPT_WSCALE);
    EXPECT_TRUE(ki.tcpi_options & TCPI_OPT_TIMESTAMPS);
    x.k_out = pattern(wire_bytes(64 * 1024), 11);
    ASSERT_TRUE(x.run(30000));
    x.l_out = pattern(40000, 12);
    ASSERT_TRUE(x.run(30000));
    x.expect_intact();

    // Our active close; lwIP's FIN then arrives twice, the second copy
    // 40 ms after the first.
    const u32 kernel_fin_seq = tcp_sk(x.k->sk())->write_seq;
    x.k.reset();
    ASSERT_TRUE(x.run_until([&] { return x.ls().eof; }, 3000));
    wire->impair(1).duplicate = 1;
    wire->impair(1).duplicate_gap_ns = 40000000;
    ASSERT_EQ(lw().tcp_close(x.l), 0);
    ASSERT_TRUE(run_until([&] { return x.ls().state == LWPEER_TCP_CLOSED; }, 3000));
    run_ms(100);
    wire->impair(1).duplicate = 0;
    u32 lwip_fin_end = 0;
    unsigned fins = 0;
    for (const tcp_segment_view& s : segments_to(0))
        if (s.sport == lport && (s.flags & F_FIN)) {
            fins++;
            lwip_fin_end = s.seq + u32(s.payload) + 1;
        }
    EXPECT_EQ(fins, 2u) << "lwIP's FIN and its copy";
    // Each copy of the FIN got an ACK: the socket's, then the minisocket's.
    unsigned fin_acks = 0, resets = 0;
    for (const tcp_segment_view& s : segments_to(1))
        if (s.dport == lport) {
            if (s.flags == F_ACK && s.ack == lwip_fin_end && s.seq == kernel_fin_seq + 1)
                fin_acks++;
            if (s.flags & F_RST)
                resets++;
        }
    EXPECT_EQ(fin_acks, 2u);
    EXPECT_EQ(resets, 0u);

    // lwIP's initial sequence number grows by its slow timer's ticks (one
    // each 500 ms), of which a copy of lwIP that has only just started has
    // none: its new connection would start at the old one's number, which
    // the analyser takes for the old connection going on.
    run_ms(1000);

    // lwIP opens the same 4-tuple again.
    conn y(this, lw());
    y.l = lw().tcp_connect(host->peer, lport, kernel_addr().c_str(), port);
    ASSERT_NE(y.l, nullptr);
    ASSERT_TRUE(y.run_until(
        [&] {
            if (!y.k)
                y.k = listener.accept();
            return y.k && y.ls().established;
        },
        5000))
        << "lwIP state " << y.ls().state << " error " << y.ls().error;
    u32 synack_seq = 0;
    for (const tcp_segment_view& s : segments_to(1))
        if (s.dport == lport && s.flags == (F_SYN | F_ACK))
            synack_seq = s.seq;
    if (GetParam()) {
        // The minisocket outlived lwIP's reset of it, took the SYN and
        // started the new connection past the old sequence space.
        EXPECT_EQ(synack_seq, kernel_fin_seq + 1 + 65537);
    }
    y.k_out = pattern(20000, 13);
    y.l_out = pattern(20000, 14);
    ASSERT_TRUE(y.run(30000));
    y.expect_intact();
    for (lwpeer_tcp* c : flooders)
        lwip_copy_b().tcp_free(c);
    expect_clean_connection();
}

INSTANTIATE_TEST_SUITE_P(Rfc1337, CookieFlood, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& p) { return p.param ? "Kept" : "ResetKills"; });

}  // namespace
}  // namespace tcpwire
