// Random classification rules on a two-queue controller steer frames
// through the model's filer: every frame goes to the queue of the first
// rule (in location order) it matches, is rejected when that rule discards,
// and goes to queue 0 when it matches none. The rules are TCP and UDP over
// IPv4 rules, and Ethernet rules on the EtherType, whose every field either
// must match exactly or is ignored,
// which is what the filer entries fix whatever the hardware makes of
// partial masks; the frames are built here from a small pool of addresses,
// ports and types of service, so that rules and frames often meet.
#include <algorithm>
#include <random>

#include <orvek/ethtool_abi.h>

#include "gianfar_support.h"

namespace gfartest {
namespace {

const u8 mac8a[6] = {2, 0, 0, 0, 0, 0x0a};
const u8 peer[6] = {2, 0, 0, 0, 0, 0x42};

struct flow {
    bool udp;
    u32 src, dst;
    u16 sport, dport;
    u8 tos;
};

bytes frame_of(const flow& fl)
{
    size_t l4len = fl.udp ? 8 + 40 : 20 + 20;
    bytes f(14 + 20 + l4len, 0);
    std::copy(mac8a, mac8a + 6, f.begin());
    std::copy(peer, peer + 6, f.begin() + 6);
    put16(&f[12], 0x0800);
    u8* ip = &f[14];
    ip[0] = 0x45;
    ip[1] = fl.tos;
    put16(ip + 2, unsigned(20 + l4len));
    ip[8] = 64;
    ip[9] = fl.udp ? 17 : 6;
    put32(ip + 12, fl.src);
    put32(ip + 16, fl.dst);
    u32 sum = 0;
    for (int i = 0; i < 20; i += 2)
        sum += u32(ip[i]) << 8 | ip[i + 1];
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    put16(ip + 10, ~sum & 0xffff);
    u8* l4 = ip + 20;
    put16(l4, fl.sport);
    put16(l4 + 2, fl.dport);
    if (fl.udp)
        put16(l4 + 4, unsigned(l4len));
    else
        l4[12] = 0x50;
    return f;
}

// Which fields a rule matches on.
enum : unsigned { F_SRC = 1, F_DST = 2, F_SPORT = 4, F_DPORT = 8, F_TOS = 16, F_TYPE = 1 };

struct rule {
    u32 loc;
    int queue;  // -1: discard
    flow fl;
    unsigned fields;  // of an Ethernet rule: F_TYPE
    bool ether;       // an Ethernet rule on etype (the frames are all IPv4)
    u16 etype;
    bool matches(const flow& f) const
    {
        if (ether)
            return !(fields & F_TYPE) || etype == 0x0800;
        return f.udp == fl.udp && (!(fields & F_SRC) || f.src == fl.src) && (!(fields & F_DST) || f.dst == fl.dst) &&
               (!(fields & F_SPORT) || f.sport == fl.sport) && (!(fields & F_DPORT) || f.dport == fl.dport) &&
               (!(fields & F_TOS) || f.tos == fl.tos);
    }
    ethtool_rx_flow_spec classifier() const
    {
        ethtool_rx_flow_spec fs{};
        fs.ring_cookie = queue < 0 ? RX_CLS_FLOW_DISC : u64(queue);
        fs.location = loc;
        if (ether) {
            fs.flow_type = ETHER_FLOW;
            fs.h_u.ether_spec.h_proto = u16(cpu_to_be16(etype));
            fs.m_u.ether_spec.h_proto = (fields & F_TYPE) ? 0xffff : 0;
            return fs;
        }
        fs.flow_type = fl.udp ? UDP_V4_FLOW : TCP_V4_FLOW;
        ethtool_tcpip4_spec& h = fs.h_u.tcp_ip4_spec;
        ethtool_tcpip4_spec& m = fs.m_u.tcp_ip4_spec;
        h.ip4src = u32(cpu_to_be32(fl.src));
        h.ip4dst = u32(cpu_to_be32(fl.dst));
        h.psrc = u16(cpu_to_be16(fl.sport));
        h.pdst = u16(cpu_to_be16(fl.dport));
        h.tos = fl.tos;
        m.ip4src = (fields & F_SRC) ? 0xffffffff : 0;
        m.ip4dst = (fields & F_DST) ? 0xffffffff : 0;
        m.psrc = (fields & F_SPORT) ? 0xffff : 0;
        m.pdst = (fields & F_DPORT) ? 0xffff : 0;
        m.tos = (fields & F_TOS) ? 0xff : 0;
        return fs;
    }
};

flow random_flow(std::mt19937& rng)
{
    const u32 addrs[] = {0x0a000001, 0x0a000002, 0xc0a80101, 0};
    const u16 ports[] = {53, 80, 4000, 0};
    const u8 toses[] = {0, 0x10, 0xb8};
    return {bool(rng() & 1), addrs[rng() % 4], addrs[rng() % 4], ports[rng() % 4], ports[rng() % 4],
            toses[rng() % 3]};
}

int nfc(net_device* dev, ethtool_rxnfc* cmd)
{
    rtnl_lock();
    int ret = gfar_set_nfc(dev, cmd);
    rtnl_unlock();
    return ret;
}

TEST(GianfarFiler, RandomRulesSteerFramesToTheirQueuesOrRejectThem)
{
    rig r;
    r.start("ethernet@8a000");
    ASSERT_NE(r.priv, nullptr) << r.log;
    ASSERT_EQ(r.open(), 0);
    ASSERT_EQ(r.priv->num_rx_queues, 2u);
    rx_tap tap;
    tap.attach(r.ndev);
    std::mt19937 rng(2026);
    unsigned steered[3] = {};  // frames to queue 0, queue 1, rejected
    for (int round = 0; round < 40; round++) {
        SCOPED_TRACE(round);
        // Up to 8 rules at distinct locations.
        std::vector<rule> rules;
        unsigned n = 1 + rng() % 8;
        std::vector<u32> locs;
        while (locs.size() < n) {
            u32 l = rng() % 255;
            if (std::find(locs.begin(), locs.end(), l) == locs.end())
                locs.push_back(l);
        }
        for (u32 l : locs) {
            const u16 etypes[] = {0x0800, 0x0806, 0x86dd};
            bool ether = rng() % 4 == 0;
            rule ru{l, int(rng() % 3) - 1, random_flow(rng), unsigned(rng() % (ether ? 2 : 32)), ether,
                    etypes[rng() % 3]};
            ethtool_rxnfc cmd{};
            cmd.cmd = ETHTOOL_SRXCLSRLINS;
            cmd.fs = ru.classifier();
            ASSERT_EQ(nfc(r.ndev, &cmd), 0);
            rules.push_back(ru);
        }
        std::sort(rules.begin(), rules.end(), [](const rule& a, const rule& b) { return a.loc < b.loc; });
        for (int i = 0; i < 50; i++) {
            flow fl = random_flow(rng);
            int want = 0;
            for (const rule& ru : rules)
                if (ru.matches(fl)) {
                    want = ru.queue;
                    break;
                }
            bytes f = frame_of(fl);
            tap.got.clear();
            unsigned rejected = r.m->rx_filer_rejected;
            host_etsec_receive(r.m.get(), f.data(), f.size());
            pump(1);
            if (want < 0) {
                EXPECT_TRUE(tap.got.empty());
                EXPECT_EQ(r.m->rx_filer_rejected, rejected + 1);
                steered[2]++;
                continue;
            }
            ASSERT_EQ(tap.got.size(), 1u) << "to queue " << want;
            EXPECT_EQ(tap.got[0].queue, want);
            EXPECT_TRUE(tap.got[0].data == f);
            steered[want]++;
        }
        for (const rule& ru : rules) {
            ethtool_rxnfc cmd{};
            cmd.cmd = ETHTOOL_SRXCLSRLDEL;
            cmd.fs.location = ru.loc;
            ASSERT_EQ(nfc(r.ndev, &cmd), 0);
        }
    }
    // The campaign reached every outcome.
    EXPECT_GT(steered[0], 0u);
    EXPECT_GT(steered[1], 0u);
    EXPECT_GT(steered[2], 0u);
    tap.detach();
    r.close();
}

// A frame shorter than the wire's 60 bytes (here an IPv4 header with one
// byte behind it) is classified as the wire pads it, with zeros, and the
// filer never reads past the frame's own bytes.
TEST(GianfarFiler, ShortFramesAreClassifiedAsPaddedFrames)
{
    rig r;
    r.start("ethernet@8a000");
    ASSERT_NE(r.priv, nullptr) << r.log;
    ASSERT_EQ(r.open(), 0);
    ASSERT_TRUE(r.reg(GFAR_RCTRL) & RCTRL_FILREN);
    rx_tap tap;
    tap.attach(r.ndev);
    bytes f = frame_of({true, 0x0a000002, 0x0a000001, 4000, 53, 0});
    f.resize(14 + 20 + 1);
    host_etsec_receive(r.m.get(), f.data(), f.size());
    pump(1);
    ASSERT_EQ(tap.got.size(), 1u);
    EXPECT_EQ(tap.got[0].queue, 0);
    ASSERT_GE(tap.got[0].data.size(), f.size());
    EXPECT_TRUE(std::equal(f.begin(), f.end(), tap.got[0].data.begin()));
    tap.detach();
    r.close();
}

// An entry that never holds ends the chain an AND entry before it opened
// (so the chain does not reach the entry after it), and on its own decides
// nothing; rewriting entries changes which of them matter. Entries 0-2 are
// written straight into the filer; a UDP frame to queue 1 shows that entry
// 2 decided, with its chain opened afresh.
TEST(GianfarFiler, EntriesThatNeverHoldEndTheChainBeforeThem)
{
    rig r;
    r.start("ethernet@8a000");
    ASSERT_NE(r.priv, nullptr) << r.log;
    ASSERT_EQ(r.open(), 0);
    ASSERT_EQ(r.priv->num_rx_queues, 2u);
    rx_tap tap;
    tap.attach(r.ndev);
    const u32 to_q1 = RQFCR_CMP_MATCH | (1u << 10);
    const u32 tcp_only = RQFCR_CMP_EXACT | RQFCR_PID_PARSE;  // the frame is UDP: does not hold
    struct table_case {
        const char* what;
        u32 e0, e1, e2;
        int queue;  // the queue the frame reaches
    } cases[] = {
        {"a failed AND chain ended by a never entry", tcp_only | RQFCR_AND, RQFCR_CMP_NOMATCH, to_q1, 1},
        {"a failed entry on its own, a never entry after it", tcp_only, RQFCR_CMP_NOMATCH, to_q1, 1},
        {"a failed AND chain reaching the deciding entry", tcp_only | RQFCR_AND, to_q1, RQFCR_CMP_NOMATCH, 0},
        {"a failed AND chain ended by a never entry again", tcp_only | RQFCR_AND, RQFCR_CMP_NOMATCH, to_q1, 1},
        {"a never entry joined to the deciding entry", RQFCR_CMP_NOMATCH, RQFCR_CMP_NOMATCH | RQFCR_AND, to_q1, 0},
    };
    bytes f = frame_of({true, 0x0a000002, 0x0a000001, 4000, 53, 0});
    for (const table_case& c : cases) {
        SCOPED_TRACE(c.what);
        gfar_write_filer(r.priv, 0, c.e0, RQFPR_IPV4 | RQFPR_TCP);
        gfar_write_filer(r.priv, 1, c.e1, 0);
        gfar_write_filer(r.priv, 2, c.e2, 0);
        tap.got.clear();
        host_etsec_receive(r.m.get(), f.data(), f.size());
        pump(1);
        ASSERT_EQ(tap.got.size(), 1u);
        EXPECT_EQ(tap.got[0].queue, c.queue);
    }
    tap.detach();
    r.close();
}

}  // namespace
}  // namespace gfartest
