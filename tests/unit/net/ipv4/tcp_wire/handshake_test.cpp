// The handshake both ways between the kernel and lwIP (either copy) under
// each impairment of the wire, data moved both ways and checked byte for
// byte, an orderly close, and the analyser's reading of the capture: no
// malformed frame, bad checksum or acknowledgement of an unseen segment,
// and loss, retransmission, out-of-order and duplicate-ACK flags only
// where the wire's log explains them.
#include "tcp_wire.h"

namespace tcpwire {
namespace {

const impairment_case IMPAIRMENTS[] = {
    {"clean", imp(0, 0, 0, 100000)},
    {"loss", imp(0.05, 0, 0, 100000)},
    {"reorder", imp(0, 0.1, 0, 100000)},
    {"duplicate", imp(0, 0, 0.1, 100000)},
    {"delay", imp(0, 0, 0, 20000000)},
    {"rate", imp(0, 0, 0, 1000000, 10000000, 16)},
    {"everything", imp(0.03, 0.05, 0.05, 5000000, 20000000, 32)},
};

struct handshake_case {
    impairment_case wire;
    bool kernel_connects;
    bool copy_b;
};

std::string case_name(const ::testing::TestParamInfo<handshake_case>& p)
{
    return std::string(p.param.wire.name) + (p.param.kernel_connects ? "_KernelConnects" : "_LwipConnects") +
           (p.param.copy_b ? "_CopyB" : "_CopyA");
}

std::vector<handshake_case> cases()
{
    std::vector<handshake_case> v;
    for (const impairment_case& i : IMPAIRMENTS)
        for (bool kc : {true, false})
            for (bool b : {false, true})
                v.push_back({i, kc, b});
    return v;
}

class Handshake : public TcpWire, public ::testing::WithParamInterface<handshake_case> {
protected:
    const lwip_copy& copy() const override { return GetParam().copy_b ? lwip_copy_b() : lwip_copy_a(); }
};

TEST_P(Handshake, ConnectsMovesEveryByteBothWaysAndCloses)
{
    const handshake_case& c = GetParam();
    impair_both(c.wire.imp);
    const u16 port = fresh_port();
    conn x(this, lw());
    x.rng = u32(wire->seed()) | 1;
    std::unique_ptr<ktcp> listener;
    lwpeer_tcp* lw_listener = nullptr;
    if (c.kernel_connects) {
        lw_listener = lw().tcp_listen(host->peer, port, 4);
        ASSERT_NE(lw_listener, nullptr);
        x.k = std::make_unique<ktcp>();
        x.k->slow_acker_rto_min();
        ASSERT_EQ(x.k->connect(peer_ip(), port), -EINPROGRESS);
        ASSERT_TRUE(run_until(
            [&] {
                if (!x.l)
                    x.l = lw().tcp_accept(lw_listener);
                return x.l && x.k->state() == TCP_ESTABLISHED;
            },
            30000))
            << "kernel state " << x.k->state() << ", error " << x.k->sk()->sk_err;
    } else {
        listener = std::make_unique<ktcp>();
        listener->slow_acker_rto_min();  // its children take it
        ASSERT_EQ(listener->bind(kernel_ip(), port), 0);
        ASSERT_EQ(listener->listen(8), 0);
        x.l = lw().tcp_connect(host->peer, fresh_port(), kernel_addr().c_str(), port);
        ASSERT_NE(x.l, nullptr);
        ASSERT_TRUE(run_until(
            [&] {
                if (!x.k)
                    x.k = listener->accept();
                return x.k && x.ls().established;
            },
            30000))
            << "lwIP state " << x.ls().state << ", error " << x.ls().error;
    }
    // What the handshake agreed: options both ends take.
    lwpeer_tcp_status s = x.ls();
    EXPECT_TRUE(s.wnd_scale);
    EXPECT_TRUE(s.timestamps);
    EXPECT_EQ(bool(s.sack), lw().tcp_sack_out() != 0);
    EXPECT_EQ(s.mss, MSS_TS);  // the link's MSS less the timestamps
    tcp_info ki = x.k->info();
    EXPECT_EQ(ki.tcpi_state, TCP_ESTABLISHED);
    EXPECT_EQ(ki.tcpi_snd_mss, MSS_TS);  // the link's MSS less the timestamps
    EXPECT_TRUE(ki.tcpi_options & TCPI_OPT_TIMESTAMPS);
    EXPECT_TRUE(ki.tcpi_options & TCPI_OPT_WSCALE);
    // Only the copy that sends selective acknowledgements offers them.
    EXPECT_EQ(bool(ki.tcpi_options & TCPI_OPT_SACK), lw().tcp_sack_out() != 0);

    size_t n = wire_bytes(c.wire.imp.rate_bps || c.wire.imp.delay_ns > 10000000 ? 96 * 1024 : 256 * 1024);
    // One direction at a time: lwIP 2.1 holds an ACK back while Nagle
    // holds its own small segment (its fast timer sends it later), and
    // against that the kernel's loss probe rightly resends its tail, a
    // retransmission no impairment would explain.
    x.k_out = pattern(n, 1);
    ASSERT_TRUE(x.run(120000)) << "to lwIP " << x.l_in.size() << "/" << n;
    x.l_out = pattern(n / 2 + 777, 2);
    ASSERT_TRUE(x.run(120000)) << "to the kernel " << x.k_in.size() << "/" << x.l_out.size();
    x.expect_intact();

    // The kernel closes first; lwIP answers the FIN with its own.
    EXPECT_EQ(x.k->shutdown(SHUT_WR), 0);
    ASSERT_TRUE(x.run_until([&] { return x.ls().eof; }, 30000));
    EXPECT_EQ(lw().tcp_close(x.l), 0);
    ASSERT_TRUE(x.run_until([&] { return x.k_eof && x.ls().state == LWPEER_TCP_CLOSED; }, 30000))
        << "kernel state " << x.k->state() << ", lwIP state " << x.ls().state;
    EXPECT_EQ(x.ls().error, LWPEER_TCP_OK);
    // Both FINs crossed: TIME_WAIT's minisocket holds the 4-tuple now.
    EXPECT_EQ(x.k->state(), TCP_CLOSE);
    x.k.reset();
    run_ms(50);

    wire_check_result r = check();
    EXPECT_TRUE(r.ok()) << "seed " << wire->seed() << "\n" << r.report();
    if (std::string(c.wire.name) == "clean" || std::string(c.wire.name) == "delay") {
        // Nothing was lost or reordered: nothing to repair.
        EXPECT_EQ(r.flagged("retransmission"), 0u);
        EXPECT_EQ(r.flagged("out_of_order"), 0u);
        EXPECT_EQ(ki.tcpi_total_retrans, 0u);
    }
    if (lw_listener)
        lw().tcp_close(lw_listener);
}

INSTANTIATE_TEST_SUITE_P(Impairments, Handshake, ::testing::ValuesIn(cases()), case_name);

}  // namespace
}  // namespace tcpwire
