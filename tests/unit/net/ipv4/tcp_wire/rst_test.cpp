// Resets between the kernel and lwIP: a connection to a closed port is
// refused either way, the kernel's reset to a segment for a closed port
// takes its numbers from that segment, and nothing answers a reset or a
// segment that was not addressed to this host.
#include "tcp_wire.h"

namespace tcpwire {
namespace {

using Reset = TcpWire;

TEST_F(Reset, TheKernelsConnectToAClosedLwipPortIsRefused)
{
    ktcp k;
    const u16 port = fresh_port();
    ASSERT_EQ(k.connect(peer_ip(), port), -EINPROGRESS);
    ASSERT_TRUE(run_until([&] { return k.state() == TCP_CLOSE; }, 5000)) << "state " << k.state();
    EXPECT_EQ(k.error(), -ECONNREFUSED);
    // One SYN, lwIP's reset, and nothing from the kernel after it.
    EXPECT_EQ(count_to(1, F_SYN), 1u);
    EXPECT_EQ(count_to(1, 0), 1u);
    EXPECT_EQ(count_to(0, F_RST), 1u);
    // The error is reported once.
    EXPECT_EQ(k.error(), 0);
    expect_clean_capture();
}

TEST_F(Reset, LwipsConnectToAClosedKernelPortIsRefused)
{
    const u16 port = fresh_port();
    lwpeer_tcp* c = lw().tcp_connect(host->peer, fresh_port(), kernel_addr().c_str(), port);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(run_until([&] { return status(c).state == LWPEER_TCP_CLOSED; }, 5000));
    EXPECT_EQ(status(c).error, LWPEER_TCP_REFUSED);
    EXPECT_FALSE(status(c).established);
    std::vector<tcp_segment_view> from_lwip = segments_to(0), from_kernel = segments_to(1);
    ASSERT_EQ(from_lwip.size(), 1u);
    ASSERT_EQ(from_kernel.size(), 1u);
    // RST+ACK: sequence 0, acknowledging the SYN.
    EXPECT_EQ(from_kernel[0].flags, F_RST | F_ACK);
    EXPECT_EQ(from_kernel[0].seq, 0u);
    EXPECT_EQ(from_kernel[0].ack, from_lwip[0].seq + 1);
    EXPECT_EQ(from_kernel[0].sport, port);
    lw().tcp_free(c);
    expect_clean_capture();
}

#if !ORVEK_TCP_WIRE_V6
// Segments built here as IPv4 packets: these run over IPv4 alone.
// A segment the test builds, from lwIP's address to the kernel's closed
// port, and the reset it gets.
struct closed_port_case {
    const char* name;
    u8 flags;
    size_t payload;
    u8 reply_flags;  // 0: no reply
    bool reply_seq_is_ack;
};

const closed_port_case CLOSED_PORT[] = {
    // With ACK the reset takes its sequence from the acknowledgment ...
    {"Ack", F_ACK, 0, F_RST, true},
    {"AckWithData", F_ACK | F_PSH, 100, F_RST, true},
    {"FinAck", F_FIN | F_ACK, 0, F_RST, true},
    // ... without, it acknowledges everything the segment occupied.
    {"Syn", F_SYN, 0, F_RST | F_ACK, false},
    {"SynWithData", F_SYN, 33, F_RST | F_ACK, false},
    {"Fin", F_FIN, 0, F_RST | F_ACK, false},
    {"Data", F_PSH, 10, F_RST | F_ACK, false},
    {"FinWithData", F_FIN | F_PSH, 7, F_RST | F_ACK, false},
    // Nothing answers a reset.
    {"Rst", F_RST, 0, 0, false},
    {"RstAck", F_RST | F_ACK, 0, 0, false},
};

class ClosedPort : public TcpWire, public ::testing::WithParamInterface<closed_port_case> {};

TEST_P(ClosedPort, TheResetFollowsTheSegment)
{
    const closed_port_case& c = GetParam();
    const u16 sport = fresh_port(), dport = fresh_port();
    const u32 seq = 0x10203040, ack = 0x50607080;
    bytes payload = pattern(c.payload, 9);
    inject_ipv4(ipv4_packet(peer_ip(), kernel_ip(), 6,
                            tcp_segment(peer_ip(), kernel_ip(), sport, dport, seq, (c.flags & F_ACK) ? ack : 0, c.flags,
                                        payload)));
    run_ms(20);
    std::vector<tcp_segment_view> replies = segments_to(1);
    if (!c.reply_flags) {
        EXPECT_TRUE(replies.empty()) << replies.size() << " segments from the kernel";
        return;
    }
    ASSERT_EQ(replies.size(), 1u);
    const tcp_segment_view& r = replies[0];
    EXPECT_EQ(r.flags, c.reply_flags);
    EXPECT_EQ(r.sport, dport);
    EXPECT_EQ(r.dport, sport);
    EXPECT_EQ(r.payload, 0u);
    if (c.reply_seq_is_ack) {
        EXPECT_EQ(r.seq, ack);
    } else {
        EXPECT_EQ(r.seq, 0u);
        EXPECT_EQ(r.ack, seq + u32(c.payload) + ((c.flags & F_SYN) ? 1 : 0) + ((c.flags & F_FIN) ? 1 : 0));
    }
    // The analyser checks the checksums of both, the test's and the
    // kernel's (an acknowledgment of data the test never sent aside).
    wire_check_result chk = check();
    for (const std::string& p : chk.problems)
        EXPECT_EQ(p.find("checksum"), std::string::npos) << p;
    for (const std::string& p : chk.problems)
        EXPECT_EQ(p.find("malformed"), std::string::npos) << p;
}

INSTANTIATE_TEST_SUITE_P(Segments, ClosedPort, ::testing::ValuesIn(CLOSED_PORT),
                         [](const ::testing::TestParamInfo<closed_port_case>& p) { return std::string(p.param.name); });

// A SYN the kernel's controller takes but that is not addressed to this
// host: another host of the subnet, the subnet's broadcast, a multicast
// group and a limited broadcast. Nothing answers it (no reset, no
// forwarding).
struct foreign_case {
    const char* name;
    u32 dst;      // an address, or with in_subnet a host of the test's subnet
    bool in_subnet;
    u8 mac[6];
    u32 addr() const { return in_subnet ? host_ip(dst) : dst; }
};

const foreign_case FOREIGN[] = {
    {"AnotherHost", 99, true, {0}},  // to the kernel's MAC
    {"SubnetBroadcast", 255, true, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
    {"AllHostsGroup", 0xe0000001, false, {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}},
    {"LimitedBroadcast", 0xffffffff, false, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
};

class Foreign : public TcpWire, public ::testing::WithParamInterface<foreign_case> {};

TEST_P(Foreign, NoResetForASegmentNotAddressedHere)
{
    const foreign_case& c = GetParam();
    // A listener on every address of the port: only the route decides.
    ktcp listener;
    const u16 port = fresh_port();
    ASSERT_EQ(listener.bind(0, port), 0);
    ASSERT_EQ(listener.listen(4), 0);
    const u16 closed = fresh_port();
    for (u16 dport : {port, closed}) {
        inject_ipv4(ipv4_packet(peer_ip(), c.addr(), 6, tcp_segment(peer_ip(), c.addr(), 40000, dport, 777, 0, F_SYN)),
                    c.mac[0] ? c.mac : nullptr);
    }
    run_ms(50);
    // Both reached the kernel's receive path.
    unsigned taken = 0;
    for (const bytes& f : nic->arrived())
        if (f.size() >= 34 && get16(&f[12]) == 0x0800 && get32(&f[30]) == c.addr())
            taken++;
    EXPECT_EQ(taken, 2u);
    EXPECT_TRUE(segments_to(1).empty()) << segments_to(1).size() << " segments from the kernel";
    EXPECT_EQ(listener.accept(), nullptr);
    expect_clean_capture();
}

INSTANTIATE_TEST_SUITE_P(Destinations, Foreign, ::testing::ValuesIn(FOREIGN),
                         [](const ::testing::TestParamInfo<foreign_case>& p) { return std::string(p.param.name); });

#endif

}  // namespace
}  // namespace tcpwire
