// The router's forwarding rates on the router test rig, beside lwIP
// forwarding the same frames in the same run.
//
// The kernel: the board of lan_switch.dts with its first eTSEC the conduit
// of the QCA8337 switch model, lwIP hosts on lan1..lan4 (192.168.1.11..14)
// behind the bridge br-lan (192.168.1.1/24, VLAN filtering on, 2001:db8:1::1)
// and the second eTSEC the WAN port (198.51.100.1/24, 2001:db8:2::1) to the
// lwIP host "upstream" (198.51.100.2, 2001:db8:2::2), all set up through
// routing netlink and /proc/sys as the rig's fixture does. Each round puts
// BATCH UDP frames into the switch at the first host's port and lets the
// board and the hosts run a millisecond of virtual time (lan_board::run).
// The switch hands the CPU's frames to the conduit one by one as the round
// runs, each taken with its own interrupt and poll; in the burst cases they
// are all in the conduit's receive ring before the processor takes its
// interrupt, as under load, so that one interrupt and one poll take the
// round's frames (as bench/etsec_fwd's burst case).
// Bridged to the second host, the frames stay in the switch: br-lan has
// offloaded its ports, and the switch forwards between them on its own,
// as on the board (the `conduit` counter, data frames on the conduit's
// wire per frame offered, shows whether the CPU saw them). Routed to
// upstream: the switch model, the conduit's receive ring, the tagger,
// br-lan, routing, the WAN port's queue and its transmit ring. Only frames
// that leave on the far wire count. Through the tunnel, the LAN's
// packets to upstream leave in ESP (the AES-GCM test transform over the
// image's rfc4106(gcm(aes)), as the rig's WAN cases install it).
//
// The receiving host takes no part: its frames are counted, not delivered,
// except for the address resolution and neighbour discovery that keep the
// router's neighbour entries valid over a long run.
//
// A round without frames is measured too: the rig's own cost per round
// (the virtual millisecond, five lwIP hosts' timers), to be taken from a
// round of the kernel's forwarding when reading its figures.
//
// lwIP: a router of two interfaces (192.168.1.1 and 198.51.100.1, with the
// router's MACs; IPv6 on both) in the fourth LAN host's copy of lwIP, after
// that host has left; the same frames into its LAN side's ethernet_input,
// counted as they leave its WAN side. lwIP has no bridge and no IPsec: its
// IPv4 figures stand beside the bridged and the tunnelled ones.
#include <benchmark/benchmark.h>

#include <cstdio>

#include <orvek/arch/time.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/of_fdt.h>
#include <orvek/start.h>
#include <orvek/timekeeping.h>
#include <orvek/timer.h>
#include <orvek/xfrm.h>

#include "net/router/lan_rig.h"
#include "net/xfrm/esp_gcm_type.h"
#include "../board_clock.h"
#include "../booted_main.h"

namespace {

using namespace routertest;
using namespace xfrm_test;

constexpr unsigned BATCH = 32;  // frames per round (the conduit's ring holds 256)
constexpr u32 OUT_SPI = 0x3001, IN_SPI = 0x3002;
constexpr u32 ROUTER_WAN = 0xc6336401;  // 198.51.100.1
const u8 LAN6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const u8 WAN6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const u8 HOST6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x11};
const u8 UP6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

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

// The same with an IPv6 packet (len at least 62), its UDP checksum right.
bytes udp6_frame(const u8* dst_mac, const u8* src_mac, const u8* src, const u8* dst, size_t len)
{
    bytes f(14 + 40 + 8);
    std::memcpy(&f[0], dst_mac, 6);
    std::memcpy(&f[6], src_mac, 6);
    put16(&f[12], 0x86dd);
    size_t ulen = len - 14 - 40;
    for (size_t i = 8; i < ulen; i++)
        f.push_back(u8(i * 3));
    u8* ip = &f[14];
    ip[0] = 0x60;
    put16(ip + 4, u16(ulen));
    ip[6] = 17;
    ip[7] = 64;
    std::memcpy(ip + 8, src, 16);
    std::memcpy(ip + 24, dst, 16);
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

// Address resolution and neighbour discovery (ARP, ICMPv6 neighbour
// solicitations and advertisements): the frames a host that otherwise
// takes no part still answers.
bool resolution_frame(const u8* f, size_t len)
{
    if (len < 14)
        return false;
    u16 type = get16(f + 12);
    if (type == 0x0806)
        return true;
    return type == 0x86dd && len >= 55 && f[20] == 58 && (f[54] == 135 || f[54] == 136);
}

// The data frames of a wire: IPv4 or IPv6 carrying UDP or ESP.
bool data_frame(const u8* f, size_t len)
{
    if (len < 34)
        return false;
    u16 type = get16(f + 12);
    if (type == 0x0800)
        return f[23] == 17 || f[23] == IPPROTO_ESP;
    return type == 0x86dd && len >= 54 && (f[20] == 17 || f[20] == IPPROTO_ESP);
}

// lwIP's router: frames out of its WAN side are counted; neighbour
// discovery there reaches upstream, whose answers come back in the round.
struct lwip_router {
    const lwip_copy* lw = &testsupport::lwip_copy_d();
    lwpeer* in = nullptr;
    lwpeer* out = nullptr;
    lan_host* upstream = nullptr;
    unsigned long sent = 0;
    static void drop(void*, const void*, size_t) {}
    static void count(void* ctx, const void* f, size_t len)
    {
        auto* r = static_cast<lwip_router*>(ctx);
        const u8* p = static_cast<const u8*>(f);
        if (data_frame(p, len))
            r->sent++;
        else if (resolution_frame(p, len) && r->upstream && r->upstream->peer)
            r->upstream->lw->input(r->upstream->peer, f, len);
    }
    // upstream's answers, into the WAN side.
    void answers()
    {
        std::vector<bytes> back;
        back.swap(upstream->from_host);
        for (const bytes& f : back)
            lw->input(out, f.data(), f.size());
    }
};

struct router {
    lan_board b;
    admin ad;
    int br = 0;
    lwip_router lw;
    xfrm4_protocol handler = {
        .receive = gcm_rcv,
        .receive_with_spi = gcm_rcv_spi,
        .callback = gcm_cb,
        .error = gcm_err,
        .next = nullptr,
        .priority = 0,
    };
    xfrm_state* out_x = nullptr;
    bool tunnel = false;
    lwpeer* upstream_peer = nullptr;  // upstream's host while it takes no part
    unsigned long conduit_frames = 0;  // data frames seen on the conduit's wire
    // While the rounds are measured: the data frames that left on the WAN
    // wire, counted as they leave, and its other frames, kept for the round.
    unsigned long wan_data = 0;
    std::vector<bytes> wan_other;
};
router* R = nullptr;
const char* board_error = "not started";

// A setting under /proc/sys, written as a board's scripts write it: the
// bytes written, or the error.
long sysctl(const std::string& name, const std::string& text)
{
    vfsmount* m = procfs_read::mount();
    if (!m)
        return -ENOENT;
    path root = {m, m->mnt_root};
    long n;
    file* f = file_open_root(&root, ("sys/" + name).c_str(), O_WRONLY, 0);
    if (IS_ERR(f)) {
        n = PTR_ERR(f);
    } else {
        loff_t pos = 0;
        n = kernel_write(f, text.data(), text.size(), &pos);
        fput(f);
    }
    kern_unmount(m);
    return n;
}

// A ping from one host to an address answered within the rounds given.
bool pings(lan_host& from, const std::string& to, unsigned seq, bool v6 = false)
{
    lan_board& b = R->b;
    while (from.lw->ping_recv(from.peer, nullptr, nullptr, nullptr, nullptr) >= 0) {
    }
    if (from.lw->ping(from.peer, to.c_str(), v6 ? 0x66 : 0x77, seq, 56))
        return false;
    return b.run_until([&] {
        char src[LWPEER_ADDRSTRLEN];
        unsigned id = 0, s = 0;
        int good = 0;
        bool ok = false;
        while (from.lw->ping_recv(from.peer, src, &id, &s, &good) >= 0)
            ok |= s == seq && good;
        return ok;
    });
}

bool failed() { return ::testing::Test::HasFailure(); }

// The rig's fixture: the board, br-lan over lan1..lan4 with its address,
// the WAN address, forwarding; the hosts; IPv6 on both sides; every host
// known to the router; lwIP's router. Null, or what failed.
const char* start_router()
{
    R = new router;
    lan_board& b = R->b;
    admin& ad = R->ad;
    b.start();
    if (failed())
        return "the board did not start";
    if (ad.set_up(b.conduit.ndev->ifindex) || ad.add_bridge("br-lan", true))
        return "no bridge";
    R->br = ifindex_of("br-lan");
    for (unsigned i = 1; i <= LAN_HOSTS; i++) {
        char name[8];
        orvek::snprintf(name, sizeof name, "lan%u", i);
        int lan = ifindex_of(name);
        if (!lan || ad.enslave(lan, R->br) || ad.set_up(lan))
            return "a LAN port did not join the bridge";
    }
    if (ad.set_up(R->br) || ad.add_addr4(R->br, ip4(192, 168, 1, 1), 24))
        return "br-lan did not come up";
    if (ad.set_up(b.wan.ndev->ifindex) || ad.add_addr4(b.wan.ndev->ifindex, ip4(198, 51, 100, 1), 24))
        return "the WAN port did not come up";
    if (sysctl("net/ipv4/ip_forward", "1") != 1)
        return "no IPv4 forwarding";
    b.run(100);
    for (int i = 0; i < 40; i++) {
        pump(100);
        b.run(5);
    }
    for (unsigned i = 1; i <= LAN_HOSTS; i++) {
        char name[8];
        orvek::snprintf(name, sizeof name, "lan%u", i);
        if (!netif_carrier_ok(__dev_get_by_name(&init_net, name)))
            return "a LAN port has no carrier";
    }
    for (lan_host& h : b.hosts) {
        h.peer = h.lw->make(h.mac, h.addr().c_str(), "255.255.255.0", "192.168.1.1", 1500, lan_host::tx, &h);
        if (!h.peer)
            return "no LAN host";
    }
    lan_host& up = b.upstream;
    up.peer = up.lw->make(up.mac, up.addr().c_str(), "255.255.255.0", "198.51.100.1", 1500, lan_host::tx, &up);
    if (!up.peer)
        return "no upstream host";
    // The kernel's clock in step with the hosts'.
    b.exact_ms = true;
    if (!pings(b.hosts[0], b.hosts[1].addr(), 1) || !pings(b.hosts[0], up.addr(), 2))
        return "the hosts do not reach each other";
    if (ad.add_addr6(R->br, LAN6, 64) || ad.add_addr6(b.wan.ndev->ifindex, WAN6, 64) ||
        sysctl("net/ipv6/conf/all/forwarding", "1") != 1)
        return "no IPv6 forwarding";
    if (up.lw->ip6_enable(up.peer, 0) || up.lw->ip6_add(up.peer, "2001:db8:2::2") < 0)
        return "no IPv6 upstream";
    for (int i = 0; i < 3000; i++)
        b.run(1);  // upstream's duplicate detection
    if (!pings(up, "2001:db8:2::1", 3, true))
        return "upstream does not reach the router over IPv6";

    // lwIP's router in the copy of the fourth LAN host, which leaves.
    lan_host& gone = b.hosts[3];
    gone.lw->release(gone.peer);
    gone.peer = nullptr;
    lwip_router& lw = R->lw;
    net_device* br_dev = __dev_get_by_name(&init_net, "br-lan");
    lw.upstream = &up;
    lw.in = lw.lw->make(br_dev->dev_addr, "192.168.1.1", "255.255.255.0", nullptr, 1500, lwip_router::drop, &lw);
    lw.out = lw.lw->make(b.wan.ndev->dev_addr, "198.51.100.1", "255.255.255.0", nullptr, 1500, lwip_router::count,
                         &lw);
    if (!lw.in || !lw.out || lw.lw->arp_add("198.51.100.2", up.mac))
        return "lwIP's router did not start";
    if (lw.lw->ip6_enable(lw.in, 0) || lw.lw->ip6_enable(lw.out, 0) || lw.lw->ip6_add(lw.in, "2001:db8:1::1") < 0 ||
        lw.lw->ip6_add(lw.out, "2001:db8:2::1") < 0)
        return "no IPv6 on lwIP's router";
    for (int i = 0; i < 3000; i++)
        lw.lw->advance(1);
    // Upstream found by neighbour discovery: a first packet through.
    bytes probe = udp6_frame(br_dev->dev_addr, b.hosts[0].mac, HOST6, UP6, 64);
    unsigned long before = lw.sent;
    for (int i = 0; i < 200 && lw.sent == before; i++) {
        if (i % 50 == 0)
            lw.lw->input(lw.in, probe.data(), probe.size());
        lw.lw->advance(1);
        up.lw->advance(1);
        lw.answers();
    }
    if (lw.sent == before)
        return "lwIP's router does not forward over IPv6";
    return failed() ? "a set-up step failed" : nullptr;
}

// The ESP tunnel between the router's WAN address and upstream's: the
// LAN's packets to upstream leave under OUT_SPI, upstream's come back under
// IN_SPI, AES-GCM with a fixed test key; as the rig's tunnel cases install
// it (the test key manager's calls).
xfrm_address_t a4(u32 host)
{
    xfrm_address_t a{};
    a.a4 = cpu_to_be32(host);
    return a;
}
bool policy(int dir, u32 dst, u8 dplen, u32 src, u8 splen, u32 tsrc, u32 tdst, u32 reqid)
{
    xfrm_policy* p = xfrm_policy_alloc(&init_net, GFP_KERNEL);
    if (!p)
        return false;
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
    return xfrm_policy_insert(dir, p, 0) == 0;
}
xfrm_state* state(u32 src, u32 dst, u32 spi, u32 reqid, u32 sel_src, u8 sel_splen, u32 sel_dst, u8 sel_dplen)
{
    xfrm_state* x = xfrm_state_alloc(&init_net);
    if (!x)
        return nullptr;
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
    if (xfrm_init_state(x) || xfrm_state_add(x))
        return nullptr;
    return x;
}
const char* install_tunnel()
{
    gcm_ctl = {};
    for (unsigned i = 0; i < GCM_KEY; i++)
        gcm_ctl.key[i] = u8(0x60 + i);
    if (xfrm_register_type(&esp_gcm_type, AF_INET) || xfrm4_protocol_register(&R->handler, IPPROTO_ESP))
        return "no ESP transform";
    const u32 lan = ip4(192, 168, 1, 0), up = R->b.upstream.ip;
    if (!policy(XFRM_POLICY_OUT, up, 32, lan, 24, ROUTER_WAN, up, 1) ||
        !(R->out_x = state(ROUTER_WAN, up, OUT_SPI, 1, lan, 24, up, 32)) ||
        !policy(XFRM_POLICY_FWD, lan, 24, up, 32, up, ROUTER_WAN, 2) ||
        !state(up, ROUTER_WAN, IN_SPI, 2, up, 32, lan, 24))
        return "the tunnel could not be installed";
    R->tunnel = true;
    return nullptr;
}

// The measured rounds take the frames of two wires without the rig's copy
// of each into its captures (those copies cost more than the switch's part
// of a routed frame). In a burst, a data frame the switch sends the CPU goes
// straight into the conduit's receive ring, where the rig would have put it
// at the round's end: interrupts are off, so the processor takes none of
// them before the last is in. Register replies and MIB frames still go to
// the rig's handler. The WAN controller's data frames are counted as they
// leave, its other frames kept for the round's end.
void to_conduit(void* ctx, const u8* f, unsigned len)
{
    lan_board& b = R->b;
    unsigned type = len >= 14 ? get16(f + 12) >> 6 & 0x1f : 0;  // the receive type of the switch header
    if (len < 14 || type == 1 || type == 2) {
        lan_board::switch_sends(ctx, f, len);
        return;
    }
    R->conduit_frames++;
    host_etsec_receive(b.conduit.m.get(), f, len);
}

void wan_sends(void*, const u8* f, size_t len)
{
    if (data_frame(f, len))
        R->wan_data++;
    else
        R->wan_other.emplace_back(f, f + len);
}

// One round: the frames in at the first host's port, a millisecond of the
// board and the hosts; the captures the rig keeps are emptied (the router's
// resolution frames for upstream answered on the way: upstream's own are in
// the capture too, and would make it take its address for a duplicate),
// and the data frames that reached the WAN wire counted. With burst, what
// the switch sent the CPU is in the conduit's ring before interrupts are
// taken again.
unsigned long round_trip(const bytes* f, unsigned n, bool burst = false)
{
    lan_board& b = R->b;
    lan_host& from = b.hosts[0];
    if (burst) {
        local_irq_disable();
        b.sw.send = to_conduit;
    }
    for (unsigned i = 0; f && i < n; i++)
        host_qca8k_port_receive(&b.sw, from.port, f->data(), unsigned(f->size()));
    if (burst) {
        b.sw.send = lan_board::switch_sends;
        local_irq_enable();
    }
    b.run(1);
    unsigned long wan = R->wan_data;
    R->wan_data = 0;
    auto answer = [&](const bytes& c) {
        if (data_frame(c.data(), c.size()))
            wan++;
        else if (!b.upstream.peer && R->upstream_peer && resolution_frame(c.data(), c.size()) &&
                 std::memcmp(&c[6], b.upstream.mac, 6) != 0)
            b.upstream.lw->input(R->upstream_peer, c.data(), c.size());
    };
    for (const bytes& c : b.upstream.capture)
        answer(c);
    for (const bytes& c : R->wan_other)
        answer(c);
    R->wan_other.clear();
    b.upstream.capture.clear();
    for (lan_host& h : b.hosts)
        h.capture.clear();
    R->conduit_frames += b.conduit_capture.size();
    b.conduit_capture.clear();
    b.conduit_to_cpu.clear();
    return wan;
}

// Rounds of BATCH frames: f forwarded to `to` (bridged: frames out of its
// switch port) or to upstream (routed: data frames on the WAN wire).
void kernel_rounds(benchmark::State& state, const bytes& f, lan_host* to, bool refresh = true, bool burst = false)
{
    lan_board& b = R->b;
    lwpeer* to_peer = to ? to->peer : nullptr;
    lwpeer* up_peer = b.upstream.peer;
    // Each one known afresh to the bridge, the switch and the router (a
    // ping cannot cross the tunnel: upstream's host has no ESP).
    if (refresh && !pings(to ? *to : b.hosts[0], to ? b.hosts[0].addr() : b.upstream.addr(), 100)) {
        state.SkipWithError("the hosts no longer reach each other");
        return;
    }
    if (to) {
        to->peer = nullptr;
    } else {
        b.upstream.peer = nullptr;
        b.wan.m->tx = wan_sends;
    }
    R->upstream_peer = up_peer;
    unsigned long forwarded = 0, offered = 0, before = to ? b.port_frames[to->port] : 0;
    unsigned long conduit_before = R->conduit_frames;
    for (auto _ : state) {
        unsigned long wan = round_trip(&f, BATCH, burst);
        if (!to)
            forwarded += wan;
        offered += BATCH;
    }
    // What is still on the way.
    for (int i = 0; i < 5; i++) {
        unsigned long wan = round_trip(nullptr, 0);
        if (!to)
            forwarded += wan;
    }
    if (to) {
        forwarded = b.port_frames[to->port] - before;
        to->peer = to_peer;
    }
    b.upstream.peer = up_peer;
    b.wan.m->tx = gfartest::rig::tx;
    state.SetItemsProcessed(int64_t(forwarded));
    state.counters["lost"] = double(offered) - double(forwarded);
    state.counters["pps"] = benchmark::Counter(double(forwarded), benchmark::Counter::kIsRate);
    // Data frames on the conduit's wire (both ways) per frame offered: 0
    // where the switch forwards on its own.
    double conduit = double(R->conduit_frames - conduit_before);
    state.counters["conduit"] = offered ? conduit / double(offered) : 0;
}

net_device* br_lan() { return __dev_get_by_name(&init_net, "br-lan"); }

bool ready(benchmark::State& state)
{
    if (board_error)
        state.SkipWithError(board_error);
    return !board_error;
}

void BM_KernelBridgesLanToLan(benchmark::State& state)
{
    if (!ready(state))
        return;
    lan_board& b = R->b;
    lan_host& from = b.hosts[0];
    lan_host& to = b.hosts[1];
    kernel_rounds(state, udp4_frame(to.mac, from.mac, from.ip, to.ip, size_t(state.range(0))), &to);
}

void routes_ipv4(benchmark::State& state, bool burst)
{
    if (!ready(state))
        return;
    if (R->tunnel) {
        state.SkipWithError("the tunnel takes these frames: run the routed cases before the tunnel's");
        return;
    }
    lan_board& b = R->b;
    lan_host& from = b.hosts[0];
    kernel_rounds(state, udp4_frame(br_lan()->dev_addr, from.mac, from.ip, b.upstream.ip, size_t(state.range(0))),
                  nullptr, true, burst);
}

void routes_ipv6(benchmark::State& state, bool burst)
{
    if (!ready(state))
        return;
    lan_host& from = R->b.hosts[0];
    kernel_rounds(state, udp6_frame(br_lan()->dev_addr, from.mac, HOST6, UP6, size_t(state.range(0))), nullptr, true,
                  burst);
}

void BM_KernelRoutesLanToWanIpv4(benchmark::State& state) { routes_ipv4(state, false); }
void BM_KernelRoutesLanToWanIpv6(benchmark::State& state) { routes_ipv6(state, false); }
void BM_KernelRoutesLanToWanIpv4Burst(benchmark::State& state) { routes_ipv4(state, true); }
void BM_KernelRoutesLanToWanIpv6Burst(benchmark::State& state) { routes_ipv6(state, true); }

// The same IPv4 frames as routed, out in ESP through the tunnel (installed
// on the first run; the routed cases run before it). Frames of 1514 bytes
// leave as two fragments of their ESP packet: the ESP packets count.
void BM_KernelTunnelsLanToWanEsp(benchmark::State& state)
{
    if (!ready(state))
        return;
    if (!R->tunnel) {
        if (const char* err = install_tunnel()) {
            state.SkipWithError(err);
            return;
        }
    }
    lan_board& b = R->b;
    lan_host& from = b.hosts[0];
    bytes f = udp4_frame(br_lan()->dev_addr, from.mac, from.ip, b.upstream.ip, size_t(state.range(0)));
    u32 esp_before = R->out_x->replay.out_seq;
    kernel_rounds(state, f, nullptr, false);
    double wan_frames = state.counters["pps"].value;
    double esp = double(R->out_x->replay.out_seq - esp_before);
    state.SetItemsProcessed(int64_t(esp));
    // WAN frames per ESP packet: 2 where the ESP packet leaves in fragments.
    state.counters["wan_frames"] = esp ? wan_frames / esp : 0;
    state.counters["lost"] = double(state.iterations()) * BATCH - esp;
    state.counters["pps"] = benchmark::Counter(esp, benchmark::Counter::kIsRate);
}

// A round without frames: the rig's own cost.
void BM_RigRoundWithoutFrames(benchmark::State& state)
{
    if (!ready(state))
        return;
    for (auto _ : state)
        round_trip(nullptr, 0);
}

// lwIP's router, the same frames, BATCH a millisecond of its clock.
void lwip_rounds(benchmark::State& state, const bytes& f)
{
    lwip_router& lw = R->lw;
    unsigned long before = lw.sent, offered = 0;
    for (auto _ : state) {
        for (unsigned i = 0; i < BATCH; i++)
            lw.lw->input(lw.in, f.data(), f.size());
        lw.lw->advance(1);
        // Upstream's clock too: its own neighbour entry for the router
        // needs its timers to be confirmed again.
        lw.upstream->lw->advance(1);
        if (!lw.upstream->from_host.empty())
            lw.answers();
        offered += BATCH;
    }
    unsigned long forwarded = lw.sent - before;
    state.SetItemsProcessed(int64_t(forwarded));
    state.counters["lost"] = double(offered) - double(forwarded);
    state.counters["pps"] = benchmark::Counter(double(forwarded), benchmark::Counter::kIsRate);
}

void BM_LwipRoutesIpv4(benchmark::State& state)
{
    if (!ready(state))
        return;
    lan_board& b = R->b;
    lwip_rounds(state, udp4_frame(br_lan()->dev_addr, b.hosts[0].mac, b.hosts[0].ip, b.upstream.ip,
                                  size_t(state.range(0))));
}

void BM_LwipRoutesIpv6(benchmark::State& state)
{
    if (!ready(state))
        return;
    lwip_rounds(state, udp6_frame(br_lan()->dev_addr, R->b.hosts[0].mac, HOST6, UP6, size_t(state.range(0))));
}

BENCHMARK(BM_KernelBridgesLanToLan)->Arg(64)->Arg(1514);
BENCHMARK(BM_KernelRoutesLanToWanIpv4)->Arg(64)->Arg(1514);
BENCHMARK(BM_KernelRoutesLanToWanIpv6)->Arg(64)->Arg(1514);
BENCHMARK(BM_KernelRoutesLanToWanIpv4Burst)->Arg(64)->Arg(1514);
BENCHMARK(BM_KernelRoutesLanToWanIpv6Burst)->Arg(64)->Arg(1514);
BENCHMARK(BM_RigRoundWithoutFrames);
BENCHMARK(BM_LwipRoutesIpv4)->Arg(64)->Arg(1514);
BENCHMARK(BM_LwipRoutesIpv6)->Arg(64)->Arg(1514);
BENCHMARK(BM_KernelTunnelsLanToWanEsp)->Arg(64)->Arg(1400)->Arg(1514);

void run(void*)
{
    benchclock::start();
    board_error = start_router();
    if (board_error)
        std::fprintf(stderr, "bench_router: %s\n", board_error);
    benchmark::RunSpecifiedBenchmarks();
}

}  // namespace

int main(int argc, char** argv) { return benchboot::main(argc, argv, run, ORVEK_ROUTER_BOARD); }
