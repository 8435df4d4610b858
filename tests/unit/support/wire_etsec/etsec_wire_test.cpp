// The impaired wire with eTSEC controller models on it. The driver sends
// scapy-made IPv6 frames through the controller model to an lwIP host: a
// router advertisement the host configures an address from, echo requests
// to that address and to its link-local one, a datagram and a TCP SYN;
// what the host answers comes back into the controller's receive ring. Two
// controllers exchange raw frames over a lossy, duplicating wire, each
// frame arriving as the log says. No IPv6 or TCP runs in the kernel: its
// side of these exchanges is the frames the test sends and reads.
#include <cstring>

#include "support/hex_frames.h"
#include "support/wire/etsec_wire_end.h"
#include "support/wire/wire_check.h"

namespace wiretest {
namespace {

using namespace orvek;
using namespace testsupport;
using gfartest::bytes;
using gfartest::pump;

const unsigned char HOST_MAC[6] = {2, 0, 0, 0x77, 0, 2};

const std::map<std::string, bytes>& frames()
{
    static const auto f = load_hex_frames(ORVEK_WIRE_FRAMES);
    return f;
}

std::string test_name()
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// A controller on the wire, and its received IPv6 frames by next header.
struct controller : etsec_wire_end {
    // Received IPv6 frames whose next header is proto (ICMPv6: type too).
    std::vector<bytes> received(uint8_t proto, int icmp_type = -1) const
    {
        std::vector<bytes> out;
        for (const bytes& d : arrived()) {
            if (d.size() < 54 || get16(&d[12]) != 0x86dd || d[20] != proto)
                continue;
            if (icmp_type >= 0 && d[54] != icmp_type)
                continue;
            out.push_back(d);
        }
        return out;
    }
};

std::vector<lwpeer_ip6_addr> addrs(lwip_end& e)
{
    std::vector<lwpeer_ip6_addr> a(8);
    int n = e.copy.ip6_addrs(e.peer, a.data(), unsigned(a.size()));
    a.resize(n > 0 ? size_t(n) : 0);
    return a;
}

struct EtsecToLwip : ::testing::Test {
    impaired_wire wire{test_name(), wire_seed(test_name())};
    controller c;
    std::unique_ptr<lwip_end> host;

    void SetUp() override
    {
        wire.impair(0).delay_ns = wire.impair(1).delay_ns = 100000;
        c.start("ethernet@81000", wire, 0);
        pump(1100);  // the fixed link comes up
        ASSERT_TRUE(netif_carrier_ok(c.r.ndev));
        ASSERT_EQ(std::memcmp(c.r.ndev->dev_addr, "\x02\x00\x00\x00\x00\x02", 6), 0);
        host = std::make_unique<lwip_end>(wire, 1, lwip_copy_a(), HOST_MAC, "10.77.0.2", "255.255.255.0");
        ASSERT_NE(host->peer, nullptr);
        ASSERT_EQ(host->copy.ip6_enable(host->peer, 1), 0);
        pump(2500);  // the link-local address passes duplicate detection
    }
    void TearDown() override
    {
        host.reset();
        wire.attach(1, nullptr, nullptr);
    }
    // Advertises the prefix and waits for the host's address on it.
    void configure()
    {
        wire_send_raw(c.r.ndev, frames().at("ra"));
        pump(3500);
    }
    // Answers the host's neighbour solicitation for the controller's
    // address once it has sent one.
    void answer_solicitation()
    {
        ASSERT_FALSE(c.received(58, 135).empty()) << "no neighbour solicitation from the host";
        wire_send_raw(c.r.ndev, frames().at("na"));
        pump(20);
    }
};

TEST_F(EtsecToLwip, TheHostConfiguresAnAddressFromTheAdvertisedPrefix)
{
    auto before = addrs(*host);
    ASSERT_EQ(before.size(), 1u);
    EXPECT_STREQ(before[0].text, "fe80::ff:fe77:2");
    EXPECT_EQ(before[0].state, LWPEER_IP6_PREFERRED);
    // It solicits routers once its link-local address is usable, at the
    // next tick of its 4 s solicitation timer: that timer's phase is the
    // stack's own, kept from whatever ran before, so the first solicitation
    // may come up to an interval after the address.
    for (int waited = 0; waited < 4100 && c.received(58, 133).empty(); waited += 100)
        pump(100);
    EXPECT_FALSE(c.received(58, 133).empty());
    configure();
    auto a = addrs(*host);
    ASSERT_EQ(a.size(), 2u);
    EXPECT_STREQ(a[1].text, "fd00:77::ff:fe77:2");
    EXPECT_EQ(a[1].origin, LWPEER_IP6_AUTOCONF);
    EXPECT_EQ(a[1].state, LWPEER_IP6_PREFERRED);
    EXPECT_GT(a[1].valid_life, 3590u);
    EXPECT_LE(a[1].valid_life, 3600u);
    EXPECT_GT(a[1].pref_life, 1790u);
    wire_check_result r = wire_check(wire);
    EXPECT_TRUE(r.ok()) << r.report();
}

TEST_F(EtsecToLwip, EchoRequestsToEitherAddressAreAnswered)
{
    configure();
    wire_send_raw(c.r.ndev, frames().at("echo"));
    pump(20);
    answer_solicitation();
    wire_send_raw(c.r.ndev, frames().at("echo_ll"));
    pump(20);
    auto replies = c.received(58, 129);
    ASSERT_EQ(replies.size(), 2u);
    const bytes& req = frames().at("echo");
    for (size_t i = 0; i < 2; i++) {
        const bytes& r = replies[i];
        // Back to the sender, the identifier, sequence and payload kept.
        EXPECT_EQ(std::memcmp(&r[22], i ? &frames().at("echo_ll")[38] : &req[38], 16), 0);
        EXPECT_EQ(get16(&r[58]), 0x4242);
        EXPECT_EQ(get16(&r[60]), i ? 8 : 7);
        ASSERT_EQ(r.size(), req.size());
        EXPECT_EQ(std::memcmp(&r[62], &req[62], 56), 0);
    }
    struct lwpeer_counts n;
    host->copy.counts(&n);
    EXPECT_EQ(n.icmp6_chkerr, 0u);
    // The analyser checked every ICMPv6 checksum, scapy's and lwIP's.
    wire_check_result r = wire_check(wire);
    EXPECT_TRUE(r.ok()) << r.report();
}

TEST_F(EtsecToLwip, DatagramsGoBothWays)
{
    configure();
    ASSERT_EQ(host->copy.udp_open(host->peer, 7000), 0);
    wire_send_raw(c.r.ndev, frames().at("udp"));
    pump(20);
    char buf[256], src[LWPEER_ADDRSTRLEN];
    unsigned sport = 0, dport = 0;
    long n = host->copy.udp_recvfrom(host->peer, buf, sizeof buf, src, &sport, &dport);
    ASSERT_EQ(n, 35);
    EXPECT_EQ(std::string(buf, size_t(n)), "datagram from the controller's side");
    EXPECT_STREQ(src, "fd00:77::9");
    EXPECT_EQ(sport, 4000u);
    EXPECT_EQ(dport, 7000u);
    ASSERT_EQ(host->copy.udp_send(host->peer, 7000, "fd00:77::9", 4000, "and back", 8), 0);
    pump(20);
    answer_solicitation();
    auto got = c.received(17);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(get16(&got[0][54]), 7000);
    EXPECT_EQ(get16(&got[0][56]), 4000);
    EXPECT_EQ(std::string(got[0].begin() + 62, got[0].end()), "and back");
    wire_check_result r = wire_check(wire);
    EXPECT_TRUE(r.ok()) << r.report();
}

TEST_F(EtsecToLwip, AListenerAnswersASynWithTheOptionsItAgrees)
{
    configure();
    lwpeer_tcp* l = host->copy.tcp_listen(host->peer, 5001, 2);
    ASSERT_NE(l, nullptr);
    wire_send_raw(c.r.ndev, frames().at("syn"));
    pump(20);
    answer_solicitation();
    auto segs = c.received(6);
    ASSERT_EQ(segs.size(), 1u);
    const bytes& s = segs[0];
    const uint8_t* t = &s[54];
    EXPECT_EQ(get16(t), 5001);
    EXPECT_EQ(get16(t + 2), 45000);
    EXPECT_EQ(t[13], 0x12);  // SYN and ACK
    EXPECT_EQ(uint32_t(get16(t + 8)) << 16 | get16(t + 10), 1001u);
    // MSS 1440 for IPv6, window scale 2, SACK permitted (this copy sends
    // SACKs) and a timestamp echoing the SYN's.
    size_t optlen = size_t(t[12] >> 4) * 4 - 20;
    bool mss = false, ws = false, sack = false, ts = false;
    for (size_t i = 0; i < optlen;) {
        uint8_t kind = t[20 + i];
        if (kind == 0)
            break;
        if (kind == 1) {
            i++;
            continue;
        }
        const uint8_t* o = t + 20 + i;
        if (kind == 2)
            mss = get16(o + 2) == 1440;
        if (kind == 3)
            ws = o[2] == 2;
        if (kind == 4)
            sack = true;
        if (kind == 8)
            ts = (uint32_t(get16(o + 6)) << 16 | get16(o + 8)) == 5000;
        i += o[1] ? o[1] : 1;
    }
    EXPECT_TRUE(mss);
    EXPECT_TRUE(ws);
    EXPECT_TRUE(sack);
    EXPECT_TRUE(ts);
    // No accepted connection yet: the handshake is not done.
    EXPECT_EQ(host->copy.tcp_accept(l), nullptr);
    wire_check_result r = wire_check(wire);
    EXPECT_TRUE(r.ok()) << r.report();
}

// ---- Two controllers -----------------------------------------------------

TEST(EtsecToEtsec, RawFramesCrossALossyDuplicatingWireAsItsLogSays)
{
    impaired_wire wire(test_name(), wire_seed(test_name()));
    for (int d = 0; d < 2; d++) {
        wire.impair(d).loss = 0.2;
        wire.impair(d).duplicate = 0.1;
        wire.impair(d).delay_ns = 50000;
    }
    controller a, b;
    a.start("ethernet@81000", wire, 0);
    b.start("ethernet@88000", wire, 1);
    pump(1100);
    ASSERT_TRUE(netif_carrier_ok(a.r.ndev) && netif_carrier_ok(b.r.ndev));
    // Frames of a local experimental type, which no protocol of the kernel
    // takes: each end sends 100 to the other, numbered.
    auto frame = [](const u8* dst, const u8* src, unsigned n) {
        bytes f(64 + n % 900, u8(n));
        std::memcpy(&f[0], dst, 6);
        std::memcpy(&f[6], src, 6);
        f[12] = 0x88, f[13] = 0xb5;
        f[14] = u8(n >> 8), f[15] = u8(n);
        return f;
    };
    for (unsigned n = 0; n < 100; n++) {
        wire_send_raw(a.r.ndev, frame(b.r.ndev->dev_addr, a.r.ndev->dev_addr, n));
        wire_send_raw(b.r.ndev, frame(a.r.ndev->dev_addr, b.r.ndev->dev_addr, 1000 + n));
        pump(1);
    }
    pump(20);
    unsigned lost[2] = {0, 0}, dups[2] = {0, 0};
    for (const wire_event& e : wire.log()) {
        if (e.kind == wire_event_kind::loss)
            lost[e.dir]++;
        if (e.kind == wire_event_kind::duplicate)
            dups[e.dir]++;
    }
    for (int d = 0; d < 2; d++) {
        EXPECT_GT(lost[d], 5u);
        EXPECT_GT(dups[d], 2u);
    }
    // What each received: every frame the other sent, less the lost, the
    // duplicated twice, byte for byte.
    auto numbered = [](const controller& c) {
        std::vector<bytes> out;
        for (const bytes& f : c.arrived())
            if (f.size() >= 16 && get16(&f[12]) == 0x88b5)
                out.push_back(f);
        return out;
    };
    auto at_b = numbered(b), at_a = numbered(a);
    EXPECT_EQ(at_b.size(), 100u - lost[0] + dups[0]);
    EXPECT_EQ(at_a.size(), 100u - lost[1] + dups[1]);
    for (const bytes& f : at_b) {
        unsigned n = get16(&f[14]);
        ASSERT_LT(n, 100u);
        bytes want = frame(b.r.ndev->dev_addr, a.r.ndev->dev_addr, n);
        // The controller pads short frames to 60 bytes; these are longer.
        EXPECT_TRUE(f == want) << "frame " << n;
    }
    EXPECT_EQ(wire.arrived(1), wire.sent(0) - wire.dropped(0) + dups[0]);
    wire_check_result r = wire_check(wire);
    EXPECT_TRUE(r.ok()) << r.report();
}

}  // namespace
}  // namespace wiretest
