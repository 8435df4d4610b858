// The router's WAN side on the LAN rig's board: TCP between a LAN host and
// upstream across a WAN wire that loses frames; a 10 Mb/s WAN line under a
// bulk upload, where fq_codel on the WAN port (set through routing netlink)
// keeps another host's ping round trip short and pfifo_fast lets it grow
// with the queue; an ESP tunnel between the router's WAN address and
// upstream's, whose frames scapy's ESP decrypts to the packets the LAN hosts
// sent, and whose scapy-made replies reach them (a replayed one dropped and
// counted); and the rates at which the board bridges and routes frames,
// beside lwIP forwarding the same frames. Every wire's capture goes through
// the protocol analyser.
#include <chrono>
#include <cstdio>

#include <orvek/pkt_sched.h>
#include <orvek/xfrm.h>

#include "../xfrm/esp_gcm_type.h"
#include "lan_rig.h"
#include "support/python_oracle.h"

namespace routertest {
namespace {

using namespace xfrm_test;

// The IPv4 packets of a capture between two addresses, of one protocol.
std::vector<ipv4_view> packets(const std::vector<bytes>& capture, u32 src, u32 dst, u8 proto)
{
    std::vector<ipv4_view> out;
    for (const bytes& f : capture) {
        ipv4_view v;
        if (as_ipv4(f, &v) && v.src() == src && v.dst() == dst && v.proto() == proto)
            out.push_back(v);
    }
    return out;
}
bytes packet_bytes(const ipv4_view& v) { return bytes(v.h, v.h + v.len); }

bytes from_hex(const std::string& h)
{
    bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back(u8(std::stoi(h.substr(i, 2), nullptr, 16)));
    return b;
}

// The tunnel between the router's WAN address and upstream's: the LAN's
// packets to upstream leave in ESP under SPI OUT_SPI, upstream's come back
// under IN_SPI, both with the AES-GCM transform and the oracle's key.
constexpr u32 OUT_SPI = 0x3001, IN_SPI = 0x3002;
constexpr u32 ROUTER_WAN = 0xc6336401;  // 198.51.100.1

class Wan : public LanSwitch {
protected:
    // A TCP connection from a LAN host to upstream, accepted.
    struct conn {
        lan_host* client;
        lan_host* server;
        lwpeer_tcp *l = nullptr, *c = nullptr, *s = nullptr;
    };
    bool connect(conn& k, unsigned port)
    {
        k.l = k.server->lw->tcp_listen(k.server->peer, port, 2);
        EXPECT_NE(k.l, nullptr);
        k.c = k.client->lw->tcp_connect(k.client->peer, 0, k.server->addr().c_str(), port);
        EXPECT_NE(k.c, nullptr);
        if (!k.l || !k.c)
            return false;
        return b.run_until([&] { return (k.s = k.server->lw->tcp_accept(k.l)) != nullptr; }, 20000);
    }
    static void pour(lwpeer_tcp* from, const lwip_copy* lw, const bytes& data, size_t& sent)
    {
        if (sent < data.size()) {
            long n = lw->tcp_write(from, data.data() + sent, data.size() - sent);
            EXPECT_GE(n, 0);
            if (n > 0)
                sent += size_t(n);
        }
    }
    static void drain(lwpeer_tcp* at, const lwip_copy* lw, bytes& got)
    {
        u8 buf[8192];
        long n;
        while ((n = lw->tcp_read(at, buf, sizeof buf)) > 0)
            got.insert(got.end(), buf, buf + n);
    }

    // The tunnel: the ESP protocol's handler and the two associations.
    xfrm4_protocol handler = {
        .receive = gcm_rcv,
        .receive_with_spi = gcm_rcv_spi,
        .callback = gcm_cb,
        .error = gcm_err,
        .next = nullptr,
        .priority = 0,
    };
    xfrm_state* out_x = nullptr;
    xfrm_state* in_x = nullptr;

    // The ESP type and its protocol handler, the associations and the
    // policies that send the LAN's packets for upstream into the tunnel and
    // let upstream's out of it through to the LAN.
    void install_tunnel()
    {
        gcm_ctl = {};
        for (unsigned i = 0; i < GCM_KEY; i++)
            gcm_ctl.key[i] = u8(0x60 + i);
        ASSERT_EQ(xfrm_register_type(&esp_gcm_type, AF_INET), 0);
        ASSERT_EQ(xfrm4_protocol_register(&handler, IPPROTO_ESP), 0);
        const u32 lan = ip4(192, 168, 1, 0), up = b.upstream.ip;
        // Out: the LAN to upstream, into the tunnel.
        policy(XFRM_POLICY_OUT, up, 32, lan, 24, ROUTER_WAN, up, 1);
        out_x = state(ROUTER_WAN, up, OUT_SPI, 1, lan, 24, up, 32);
        // In: upstream to the LAN, out of the tunnel and forwarded.
        policy(XFRM_POLICY_FWD, lan, 24, up, 32, up, ROUTER_WAN, 2);
        in_x = state(up, ROUTER_WAN, IN_SPI, 2, up, 32, lan, 24);
        ASSERT_NE(out_x, nullptr);
        ASSERT_NE(in_x, nullptr);
    }

    static xfrm_address_t a4(u32 host)
    {
        xfrm_address_t a{};
        a.a4 = cpu_to_be32(host);
        return a;
    }
    // A policy for packets dst/dplen from src/splen, one ESP tunnel template
    // from tsrc to tdst.
    void policy(int dir, u32 dst, u8 dplen, u32 src, u8 splen, u32 tsrc, u32 tdst, u32 reqid)
    {
        xfrm_policy* p = xfrm_policy_alloc(&init_net, GFP_KERNEL);
        ASSERT_NE(p, nullptr);
        p->family = AF_INET;
        p->selector.family = AF_INET;
        p->selector.dst_addr = a4(dst);
        p->selector.dst_prefix_len = dplen;
        p->selector.src_addr = a4(src);
        p->selector.src_prefix_len = splen;
        p->priority = 10;
        p->action = XFRM_POLICY_ALLOW;
        p->template_count = 1;
        xfrm_template& t = p->xfrm_vec[0];
        t.id.ipsec_proto = IPPROTO_ESP;
        t.id.dst_addr = a4(tdst);
        t.src_addr = a4(tsrc);
        t.outer_family = AF_INET;
        t.request_id = reqid;
        t.mode = XFRM_MODE_TUNNEL;
        t.any_algorithm = 1;
        ASSERT_EQ(xfrm_policy_insert(dir, p, 0), 0);
    }
    // A tunnel association from src to dst for the selector's packets, with
    // a replay window of 32.
    static xfrm_state* state(u32 src, u32 dst, u32 spi, u32 reqid, u32 sel_src, u8 sel_splen, u32 sel_dst,
                             u8 sel_dplen)
    {
        xfrm_state* x = xfrm_state_alloc(&init_net);
        x->id.daddr = a4(dst);
        x->id.spi = cpu_to_be32(spi);
        x->id.proto = IPPROTO_ESP;
        x->props.family = AF_INET;
        x->props.saddr = a4(src);
        x->props.mode = XFRM_MODE_TUNNEL;
        x->props.reqid = reqid;
        x->props.replay_window = 32;
        x->selector.family = AF_INET;
        x->selector.src_addr = a4(sel_src);
        x->selector.src_prefix_len = sel_splen;
        x->selector.dst_addr = a4(sel_dst);
        x->selector.dst_prefix_len = sel_dplen;
        EXPECT_EQ(xfrm_init_state(x), 0);
        EXPECT_EQ(xfrm_state_add(x), 0);
        return x;
    }

    static std::vector<std::string> oracle(const std::vector<std::string>& requests)
    {
        return testsupport::python_oracle(ORVEK_PYTHON3, ORVEK_ESP_TUNNEL, requests);
    }
    // An IPv4 packet from upstream onto the WAN wire, to the router.
    void from_upstream(const bytes& packet)
    {
        bytes f(14);
        std::memcpy(&f[0], b.wan.ndev->dev_addr, 6);
        std::memcpy(&f[6], b.upstream.mac, 6);
        put16(&f[12], 0x0800);
        f.insert(f.end(), packet.begin(), packet.end());
        b.upstream.from_host.push_back(f);
    }
};

class Tunnel : public Wan {
protected:
    void SetUp() override
    {
        LanSwitch::SetUp();
        if (!test_support::in_own_process() || HasFatalFailure())
            return;
        install_tunnel();
    }
};

TEST_F(Wan, TcpAcrossALossyWanLineArrivesByteForByte)
{
    if (test_support::ran_in_own_process())
        return;
    // One frame in twenty lost, either way, once the connection is up.
    conn k{&b.hosts[2], &b.upstream};
    ASSERT_TRUE(connect(k, 8081));
    b.wan_loss = 0.05;
    bytes up(400000), down(150000);
    for (size_t i = 0; i < up.size(); i++)
        up[i] = u8(i * 7 + (i >> 11));
    for (size_t i = 0; i < down.size(); i++)
        down[i] = u8(i * 13 + 5);
    bytes got_up, got_down;
    size_t sent_up = 0, sent_down = 0;
    ASSERT_TRUE(b.run_until(
        [&] {
            pour(k.c, k.client->lw, up, sent_up);
            pour(k.s, k.server->lw, down, sent_down);
            drain(k.s, k.server->lw, got_up);
            drain(k.c, k.client->lw, got_down);
            return got_up.size() >= up.size() && got_down.size() >= down.size();
        },
        200000))
        << got_up.size() << " of " << up.size() << " up, " << got_down.size() << " of " << down.size() << " down";
    EXPECT_TRUE(got_up == up);
    EXPECT_TRUE(got_down == down);
    EXPECT_GT(b.wan_dropped, 10u) << "the line lost frames";
    // Lost segments were sent again: more data segments crossed the LAN
    // than arrived upstream, some of them the same sequence twice.
    auto lan_side = packets(k.client->capture, k.client->ip, k.server->ip, 6);
    auto wan_side = packets(k.server->capture, k.client->ip, k.server->ip, 6);
    EXPECT_GT(lan_side.size(), wan_side.size());
    b.wan_loss = 0;
    k.client->lw->tcp_close(k.c);
    k.server->lw->tcp_close(k.s);
    k.server->lw->tcp_close(k.l);
    b.run();
}

// Ping round trips (in milliseconds) from one LAN host while another
// uploads in bulk across the WAN line, and the drops of the WAN port's
// root queueing discipline.
struct rtt_figures {
    unsigned sent = 0, answered = 0, max_ms = 0, median_ms = 0, drops = 0;
};

TEST_F(Wan, FqCodelKeepsPingShortUnderABulkUploadWherePfifoFastQueues)
{
    if (test_support::ran_in_own_process())
        return;
    // A 10 Mb/s line, the kernel's clock in step with the hosts'.
    b.exact_ms = true;
    b.set_wan_rate(10000);
    const int wan = b.wan.ndev->ifindex;
    lan_host& uploader = b.hosts[0];
    lan_host& pinger = b.hosts[1];
    bytes chunk(16384);
    for (size_t i = 0; i < chunk.size(); i++)
        chunk[i] = u8(i * 29);
    unsigned port = 9000, seq = 1;
    auto measure = [&](const char* kind) {
        rtt_figures r;
        EXPECT_EQ(ad.set_root_qdisc(wan, kind), 0) << kind;
        conn k{&uploader, &b.upstream};
        if (!connect(k, port++))
            return r;
        std::map<unsigned, unsigned> asked;  // sequence number: round sent
        std::vector<unsigned> rtts;
        size_t received = 0;
        // Two seconds of upload before the first ping (the queue fills,
        // CoDel settles), then a ping every 50 ms for two seconds.
        for (unsigned t = 0; t < 4200; t++) {
            size_t dummy = 0;
            pour(k.c, uploader.lw, chunk, dummy);
            u8 buf[8192];
            long n;
            while ((n = b.upstream.lw->tcp_read(k.s, buf, sizeof buf)) > 0)
                received += size_t(n);
            if (t >= 2000 && t < 4000 && t % 50 == 0) {
                EXPECT_EQ(pinger.lw->ping(pinger.peer, b.upstream.addr().c_str(), 0x99, seq, 56), 0);
                asked[seq++] = t;
                r.sent++;
            }
            char src[LWPEER_ADDRSTRLEN];
            unsigned id = 0, s = 0;
            int good = 0;
            while (pinger.lw->ping_recv(pinger.peer, src, &id, &s, &good) >= 0)
                if (id == 0x99 && good && asked.count(s)) {
                    rtts.push_back(t - asked[s]);
                    asked.erase(s);
                }
            b.run(1);
        }
        r.answered = unsigned(rtts.size());
        std::sort(rtts.begin(), rtts.end());
        if (!rtts.empty()) {
            r.max_ms = rtts.back();
            r.median_ms = rtts[rtts.size() / 2];
        }
        std::printf("%-10s 10 Mb/s WAN, bulk upload (%zu bytes in 4.2 s, %u dropped by the queue): ping RTT "
                    "median %u ms, max %u ms, %u of %u answered\n",
                    kind, received, b.wan.ndev->qdisc->qstats.drops, r.median_ms, r.max_ms, r.answered, r.sent);
        r.drops = b.wan.ndev->qdisc->qstats.drops;
        EXPECT_GT(received, 4000000u) << kind << ": the upload fills the line";
        k.client->lw->tcp_abort(k.c);
        k.server->lw->tcp_abort(k.s);
        k.server->lw->tcp_close(k.l);
        b.run();
        return r;
    };
    // The same run under each: pfifo_fast's figures are printed only.
    measure("pfifo_fast");
    rtt_figures codel = measure("fq_codel");
    // CoDel's defaults: a 5 ms target and a 100 ms interval.
    EXPECT_GT(codel.drops, 0u) << "a standing queue formed, and CoDel cut it back";
    EXPECT_EQ(codel.answered, codel.sent);
    EXPECT_LE(codel.max_ms, 2 * 5 + 100u);
    b.set_wan_rate(0);
}

// The packet as the router forwards it: TTL lowered, header checksum anew.
bytes forwarded(bytes p)
{
    p[8]--;
    put16(&p[10], 0);
    put16(&p[10], csum(p.data(), size_t(p[0] & 15) * 4));
    return p;
}

TEST_F(Tunnel, LanPacketsCrossInEspAndScapyMadeRepliesReachTheHosts)
{
    if (test_support::ran_in_own_process())
        return;
    lan_host& up = b.upstream;
    unsigned seq = 1, esp_seq = 0;
    u32 reply_seq = 0;
    bytes first_reply;
    for (lan_host* h : {&b.hosts[0], &b.hosts[2]}) {
        for (int round = 0; round < 2; round++) {
            SCOPED_TRACE(h->addr() + " ping " + std::to_string(seq));
            size_t seen = up.capture.size(), sent_seen = h->capture.size();
            ASSERT_EQ(h->lw->ping(h->peer, up.addr().c_str(), 0x55, seq, 64), 0);
            b.run();
            // What the host sent, and what of it crossed the WAN wire.
            std::vector<bytes> host_sent(h->capture.begin() + long(sent_seen), h->capture.end());
            auto req = packets(host_sent, h->ip, up.ip, 1);
            ASSERT_EQ(req.size(), 1u);
            std::vector<bytes> wan_frames(up.capture.begin() + long(seen), up.capture.end());
            EXPECT_TRUE(packets(wan_frames, h->ip, up.ip, 1).empty()) << "no plain echo request upstream";
            auto esp = packets(wan_frames, ROUTER_WAN, up.ip, IPPROTO_ESP);
            ASSERT_EQ(esp.size(), 1u);
            auto dec = oracle({"dec " + std::to_string(OUT_SPI) + " " +
                               testsupport::oracle_hex(esp[0].h, esp[0].len)});
            ASSERT_EQ(dec.size(), 1u);
            ASSERT_NE(dec[0], "bad");
            size_t sp = dec[0].find(' ');
            ASSERT_NE(sp, std::string::npos) << dec[0];
            EXPECT_EQ(std::stoul(dec[0].substr(0, sp)), ++esp_seq);
            bytes inner = from_hex(dec[0].substr(sp + 1));
            EXPECT_EQ(inner, forwarded(packet_bytes(req[0]))) << "the inner packet is the host's, forwarded";

            // Upstream's answer, made and protected by scapy.
            bytes icmp(req[0].l4(), req[0].l4() + req[0].l4len());
            icmp[0] = 0;
            put16(&icmp[2], 0);
            put16(&icmp[2], csum(icmp.data(), icmp.size()));
            bytes answer = ip_packet(up.ip, h->ip, 64, false, 1, icmp, u16(0x6000 + seq));
            auto enc = oracle({"enc " + std::to_string(IN_SPI) + " " + std::to_string(++reply_seq) + " " +
                               testsupport::oracle_hex(answer.data(), answer.size())});
            ASSERT_EQ(enc.size(), 1u);
            bytes outer = from_hex(enc[0]);
            if (first_reply.empty())
                first_reply = outer;
            size_t lan_seen = h->capture.size();
            from_upstream(outer);
            b.run();
            unsigned id = 0, s = 0;
            int good = 0;
            char src[LWPEER_ADDRSTRLEN];
            ASSERT_GE(h->lw->ping_recv(h->peer, src, &id, &s, &good), 0) << "the reply reached the host";
            EXPECT_EQ(up.addr(), src);
            EXPECT_EQ(s, seq);
            EXPECT_TRUE(good);
            std::vector<bytes> lan_frames(h->capture.begin() + long(lan_seen), h->capture.end());
            auto got = packets(lan_frames, up.ip, h->ip, 1);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(packet_bytes(got[0]), forwarded(answer)) << "decapsulated and forwarded as scapy made it";
            seq++;
        }
    }
    EXPECT_EQ(out_x->replay.out_seq, esp_seq);
    EXPECT_EQ(in_x->replay.in_seq, reply_seq);
    EXPECT_EQ(in_x->stats.replay_drops, 0u);

    // The first reply again: the replay window turns it away and counts it,
    // and no host sees it.
    lan_host& h = b.hosts[0];
    size_t lan_seen = h.capture.size();
    from_upstream(first_reply);
    b.run();
    EXPECT_EQ(in_x->stats.replay_drops, 1u);
    EXPECT_LT(h.lw->ping_recv(h.peer, nullptr, nullptr, nullptr, nullptr), 0);
    std::vector<bytes> lan_frames(h.capture.begin() + long(lan_seen), h.capture.end());
    EXPECT_TRUE(packets(lan_frames, up.ip, h.ip, 1).empty());
    EXPECT_EQ(in_x->replay.in_seq, reply_seq);

    // Nothing of the LAN crossed the WAN wire in the clear.
    for (const bytes& f : up.capture) {
        ipv4_view v;
        if (as_ipv4(f, &v)) {
            EXPECT_NE(v.src() >> 8, ip4(192, 168, 1, 0) >> 8) << "a LAN packet in the clear";
        }
    }
}

// A UDP frame of len bytes (FCS not counted) carrying an IPv4 packet.
bytes udp4_frame(const u8* dst_mac, const u8* src_mac, u32 src, u32 dst, size_t len)
{
    bytes f(14);
    std::memcpy(&f[0], dst_mac, 6);
    std::memcpy(&f[6], src_mac, 6);
    put16(&f[12], 0x0800);
    bytes payload(len - 14 - 28);
    for (size_t i = 0; i < payload.size(); i++)
        payload[i] = u8(i * 3);
    bytes p = ip_packet(src, dst, 64, false, 17, payload);
    f.insert(f.end(), p.begin(), p.end());
    return f;
}
// The same with an IPv6 packet (len at least 62).
bytes udp6_frame(const u8* dst_mac, const u8* src_mac, const u8* src, const u8* dst, size_t len)
{
    bytes f(14 + 40 + 8);
    std::memcpy(&f[0], dst_mac, 6);
    std::memcpy(&f[6], src_mac, 6);
    put16(&f[12], 0x86dd);
    u8* ip = &f[14];
    ip[0] = 0x60;
    size_t ulen = len - 14 - 40;
    put16(ip + 4, u16(ulen));
    ip[6] = 17;
    ip[7] = 64;
    std::memcpy(ip + 8, src, 16);
    std::memcpy(ip + 24, dst, 16);
    for (size_t i = 8; i < ulen; i++)
        f.push_back(u8(i * 3));
    ip = &f[14];
    u8* u = ip + 40;
    put16(u, 4000);
    put16(u + 2, 5000);
    put16(u + 4, u16(ulen));
    u32 sum = 0;
    for (int i = 0; i < 32; i += 2)
        sum += get16(ip + 8 + i);
    sum += u32(ulen) + 17;
    u16 c = csum(u, ulen, sum);
    put16(u + 6, c ? c : 0xffff);
    return f;
}

constexpr unsigned RATE_FRAMES = 3000, RATE_BATCH = 30;
using wall = std::chrono::steady_clock;

// An IPv4 router of lwIP (its copy D): the router's own addresses and
// MACs on two interfaces, upstream's MAC entered by hand; the frames it
// sends out of its WAN side are counted.
struct lwip_router {
    const lwip_copy* lw = &testsupport::lwip_copy_d();
    lwpeer* in = nullptr;
    lwpeer* out = nullptr;
    unsigned long sent = 0;
    unsigned long last = 0;     // frames forwarded in the last rate()
    lan_host* relay = nullptr;  // while set, the WAN side's frames also reach this host
    bool udp6_out = false;      // an IPv6 UDP packet went out of the WAN side
    static void drop(void*, const void*, size_t) {}
    static void count(void* ctx, const void* f, size_t len)
    {
        auto* r = static_cast<lwip_router*>(ctx);
        r->sent++;
        const u8* p = static_cast<const u8*>(f);
        if (len > 54 && get16(p + 12) == 0x86dd && p[20] == 17)
            r->udp6_out = true;
        if (r->relay)
            r->relay->lw->input(r->relay->peer, f, len);
    }
    // Frames per second of wall clock: f offered as the board's are.
    double rate(const bytes& f)
    {
        unsigned long before = sent;
        auto t0 = wall::now();
        for (unsigned n = 0; n < RATE_FRAMES; n += RATE_BATCH) {
            for (unsigned i = 0; i < RATE_BATCH; i++)
                lw->input(in, f.data(), f.size());
            lw->advance(1);
        }
        double secs = std::chrono::duration<double>(wall::now() - t0).count();
        last = sent - before;
        return double(last) / secs;
    }
};

TEST_F(Wan, FrameRatesBridgedRoutedAndThroughTheTunnel)
{
    if (test_support::ran_in_own_process())
        return;
    b.exact_ms = true;
    lan_host& from = b.hosts[0];
    lan_host& to = b.hosts[1];
    lan_host& up = b.upstream;
    net_device* br_dev = __dev_get_by_name(&init_net, "br-lan");
    ASSERT_NE(br_dev, nullptr);
    // The hosts known to each other and the router (neighbour entries, the
    // forwarding databases).
    EXPECT_TRUE(pings(from, to, 1));
    EXPECT_TRUE(pings(from, up, 2));
    // IPv6 on the router's two sides, upstream with an address of its own.
    const u8 lan6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const u8 wan6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const u8 host6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x11};
    const u8 up6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    ASSERT_EQ(ad.add_addr6(br, lan6, 64), 0);
    ASSERT_EQ(ad.add_addr6(b.wan.ndev->ifindex, wan6, 64), 0);
    ASSERT_EQ(sysctl("net/ipv6/conf/all/forwarding", "1"), 1);
    ASSERT_EQ(up.lw->ip6_enable(up.peer, 0), 0);
    ASSERT_GE(up.lw->ip6_add(up.peer, "2001:db8:2::2"), 0);
    for (int i = 0; i < 3000; i++)
        b.run(1);  // upstream's duplicate detection
    // Upstream pings the router's WAN address: each knows the other.
    ASSERT_EQ(up.lw->ping(up.peer, "2001:db8:2::1", 0x66, 1, 56), 0);
    ASSERT_TRUE(b.run_until([&] {
        char src[LWPEER_ADDRSTRLEN];
        unsigned id = 0, s = 0;
        int good = 0;
        bool ok = false;
        while (up.lw->ping_recv(up.peer, src, &id, &s, &good) >= 0)
            ok |= id == 0x66 && good;
        return ok;
    }));
    // lwIP's router, in the copy of the fourth LAN host, which leaves.
    lan_host& gone = b.hosts[3];
    gone.lw->release(gone.peer);
    gone.peer = nullptr;
    lwip_router lw;
    lw.in = lw.lw->make(br_dev->dev_addr, "192.168.1.1", "255.255.255.0", nullptr, 1500, lwip_router::drop, &lw);
    lw.out = lw.lw->make(b.wan.ndev->dev_addr, "198.51.100.1", "255.255.255.0", nullptr, 1500, lwip_router::count,
                         &lw);
    ASSERT_NE(lw.in, nullptr);
    ASSERT_NE(lw.out, nullptr);
    ASSERT_EQ(lw.lw->arp_add("198.51.100.2", up.mac), 0);
    // And over IPv6, upstream found by neighbour discovery: what lwIP's
    // router sends reaches upstream, and upstream's answers come back,
    // until a first packet is through.
    ASSERT_EQ(lw.lw->ip6_enable(lw.in, 0), 0);
    ASSERT_EQ(lw.lw->ip6_enable(lw.out, 0), 0);
    ASSERT_GE(lw.lw->ip6_add(lw.in, "2001:db8:1::1"), 0);
    ASSERT_GE(lw.lw->ip6_add(lw.out, "2001:db8:2::1"), 0);
    for (int i = 0; i < 3000; i++)
        lw.lw->advance(1);
    bytes probe6 = udp6_frame(br_dev->dev_addr, from.mac, host6, up6, 64);
    lw.relay = &up;
    for (int i = 0; i < 200 && !lw.udp6_out; i++) {
        if (i % 50 == 0)
            lw.lw->input(lw.in, probe6.data(), probe6.size());
        lw.lw->advance(1);
        up.lw->advance(1);
        std::vector<bytes> back;
        back.swap(up.from_host);
        for (const bytes& f : back)
            lw.lw->input(lw.out, f.data(), f.size());
    }
    EXPECT_TRUE(lw.udp6_out) << "lwIP's router forwards over IPv6";
    lw.relay = nullptr;

    // Frames offered at the first host's port, RATE_BATCH a millisecond;
    // those that left counted by left(). The captures keep the first few
    // of each run for the analyser's check.
    auto rate = [&](const bytes& f, const std::function<unsigned long()>& left) {
        size_t caps[LAN_HOSTS + 1];
        for (unsigned i = 0; i < LAN_HOSTS; i++)
            caps[i] = b.hosts[i].capture.size();
        caps[LAN_HOSTS] = up.capture.size();
        size_t conduit = b.conduit_capture.size();
        unsigned long before = left();
        auto t0 = wall::now();
        for (unsigned n = 0; n < RATE_FRAMES; n += RATE_BATCH) {
            for (unsigned i = 0; i < RATE_BATCH; i++)
                host_qca8k_port_receive(&b.sw, from.port, f.data(), unsigned(f.size()));
            b.run(1);
        }
        b.run(100);
        double secs = std::chrono::duration<double>(wall::now() - t0).count();
        unsigned long n = left() - before;
        unsigned long cpu = b.conduit_capture.size() - conduit;
        auto keep = [](std::vector<bytes>& c, size_t from) { c.resize(std::min(c.size(), from + 8)); };
        for (unsigned i = 0; i < LAN_HOSTS; i++)
            keep(b.hosts[i].capture, caps[i]);
        keep(up.capture, caps[LAN_HOSTS]);
        keep(b.conduit_capture, conduit);
        b.conduit_to_cpu.resize(b.conduit_capture.size());
        return std::make_tuple(n, double(n) / secs, cpu);
    };
    auto wan_frames = [&] { return (unsigned long)up.capture.size(); };
    lwpeer* to_peer = to.peer;
    lwpeer* up_peer = up.peer;
    for (size_t len : {64u, 1514u}) {
        // Bridged: to the second host, which takes no part (its port's
        // frames are counted, not delivered).
        to.peer = nullptr;
        auto [n_br, br_fps, br_cpu] = rate(udp4_frame(to.mac, from.mac, from.ip, to.ip, len),
                                   [&] { return b.port_frames[to.port]; });
        to.peer = to_peer;
        // Routed to upstream, which takes no part either.
        bytes f4 = udp4_frame(br_dev->dev_addr, from.mac, from.ip, up.ip, len);
        up.peer = nullptr;
        auto [n4, v4_fps, cpu4] = rate(f4, wan_frames);
        bytes f6 = udp6_frame(br_dev->dev_addr, from.mac, host6, up6, len);
        auto [n6, v6_fps, cpu6] = rate(f6, wan_frames);
        up.peer = up_peer;
        double lw_fps = lw.rate(f4);
        unsigned long lw_n = lw.last;
        double lw6_fps = lw.rate(f6);
        std::printf("%4zu-byte frames, %u offered: bridged LAN to LAN %lu at %.0f/s (%lu frames on the conduit), "
                    "routed LAN to WAN IPv4 %lu at %.0f/s, IPv6 %lu at %.0f/s; lwIP forwarding the same frames: "
                    "IPv4 %lu at %.0f/s, IPv6 %lu at %.0f/s\n",
                    len, RATE_FRAMES, n_br, br_fps, br_cpu, n4, v4_fps, n6, v6_fps, lw_n, lw_fps, lw.last, lw6_fps);
        static_cast<void>(cpu4), static_cast<void>(cpu6);
    }
    // Through the tunnel: the same IPv4 frames, out in ESP.
    install_tunnel();
    ASSERT_FALSE(HasFatalFailure());
    for (size_t len : {64u, 1400u}) {
        bytes f4 = udp4_frame(br_dev->dev_addr, from.mac, from.ip, up.ip, len);
        u32 esp_before = out_x->replay.out_seq;
        up.peer = nullptr;
        auto [n, fps, cpu] = rate(f4, wan_frames);
        up.peer = up_peer;
        double lw_fps = lw.rate(f4);
        std::printf("%4zu-byte frames, %u offered: through the ESP tunnel %lu at %.0f/s (%u sent in ESP); lwIP "
                    "forwarding them in the clear %lu at %.0f/s\n",
                    len, RATE_FRAMES, n, fps, out_x->replay.out_seq - esp_before, lw.last, lw_fps);
        static_cast<void>(cpu);
    }
    lw.lw->release(lw.in);
    lw.lw->release(lw.out);
}

}  // namespace
}  // namespace routertest
