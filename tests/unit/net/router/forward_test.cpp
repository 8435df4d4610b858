// The kernel forwarding between two different stacks: on wire A an lwIP
// host (192.168.1.2, MTU 1500), on wire B a host in a network namespace of
// its own (192.168.2.2 on a third eTSEC controller, with its own addresses,
// neighbours, reassembly and sockets), the router holding .1 on both wires
// with a 1280-byte MTU towards B. First the forwarding edge cases, one
// table: the TTL rule, the checksum update with its end-around carry, DF
// packets too big for wire B (also when the router reassembled them from
// DF fragments), router alerts taken by a socket, and redirects only for
// packets without a source route. Then random frames enter on A, made by
// lwIP's output (UDP and raw datagrams, fragmented by lwIP when long), by
// scapy (datagrams built at build time, whole or cut by its fragmenter,
// each sent under a fresh identification) and by the test (random sizes,
// TTLs, DF bits, options, fragments of datagrams), in shuffled batches;
// a model predicts each frame's fate from
// its bytes: on wire B with the TTL one less, the options a router writes,
// the same payload, or as fragments that tile it; or an ICMP error back on
// wire A (time exceeded, fragmentation needed, parameter problem). The
// namespace host must receive every UDP datagram the model lets through,
// reassembled to the bytes sent. The protocol analyser reads both wires
// with IPv4 checksum validation: nothing malformed, no bad checksum.
//
// The random run enters 10000 frames; ORVEK_FORWARD_FRAMES sets another
// count (ORVEK_FORWARD_FRAMES=100000 for the full run) and
// ORVEK_FORWARD_SEED another random sequence.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>

#include <orvek/arp.h>
#include <orvek/cred.h>
#include <orvek/err.h>
#include <orvek/inet_frag.h>
#include <orvek/neighbour.h>
#include <orvek/netfilter.h>
#include <orvek/rcupdate.h>
#include <orvek/sched/task.h>

#include "router_support.h"
#include "support/hex_frames.h"
#include "support/icmp_wire.h"

namespace routertest {
namespace {

constexpr unsigned MTU_B = 1280;
constexpr unsigned HOST_PORT = 5000;
const u32 ROUTER_B = ip4(192, 168, 2, 1);
const u32 HOST_B = ip4(192, 168, 2, 2);
const u32 BESIDE_A = ip4(192, 168, 1, 3);  // a neighbour of the router on wire A

// Option bytes.
const bytes RA = {0x94, 4, 0, 0};
bytes record_route(unsigned slots, unsigned used)
{
    bytes o = {7, u8(3 + 4 * slots), u8(4 + 4 * used)};
    o.resize(3 + 4 * slots);
    return o;
}
bytes timestamps(unsigned slots, unsigned used, unsigned overflow)
{
    bytes o = {68, u8(4 + 4 * slots), u8(5 + 4 * used), u8(overflow << 4)};
    o.resize(4 + 4 * slots);
    return o;
}
// Options padded with end-of-list bytes to a multiple of 4.
bytes padded(bytes o)
{
    while (o.size() % 4)
        o.push_back(0);
    return o;
}

// Calls fn(offset) for each option of the header other than no-operation,
// up to the end of the list or a malformed length; fn answers whether to
// go on.
template <typename F> void walk_options(const bytes& h, F fn)
{
    size_t hl = size_t(h[0] & 15) * 4;
    for (size_t i = 20; i < hl;) {
        if (h[i] == 0)
            break;
        if (h[i] == 1) {
            i++;
            continue;
        }
        size_t len = h[i + 1];
        if (len < 2 || i + len > hl || !fn(i))
            break;
        i += len;
    }
}

// The header options with every option that is not copied into fragments
// turned into no-operation bytes, as a fragment after the first carries
// them.
void reduce_options(bytes& h)
{
    walk_options(h, [&](size_t i) {
        if (!(h[i] & 0x80))
            std::fill(h.begin() + long(i), h.begin() + long(i + h[i + 1]), u8(1));
        return true;
    });
}

// A packet cut into fragments that fit wire A, as a sender would cut it:
// the options that are not copied only in the first; next(most) gives the
// payload of each, the most that fits being most; DF on each when df.
std::vector<bytes> fragments(const bytes& whole, bool df, const std::function<size_t(size_t)>& next)
{
    size_t hl = size_t(whole[0] & 15) * 4, total = whole.size() - hl;
    bytes first(whole.begin(), whole.begin() + long(hl)), later = first;
    reduce_options(later);
    std::vector<bytes> out;
    for (size_t off = 0; off < total;) {
        size_t n = std::min(total - off, next((1500 - hl) & ~size_t(7)));
        bytes f(off ? later : first);
        f.insert(f.end(), whole.begin() + long(hl + off), whole.begin() + long(hl + off + n));
        put16(&f[2], u16(f.size()));
        put16(&f[6], u16((df ? IP_DF : 0) | (off + n < total ? IP_MF : 0) | off / 8));
        put16(&f[10], 0);
        put16(&f[10], csum(f.data(), hl));
        out.push_back(f);
        off += n;
    }
    return out;
}

// What the router does with one packet entering on wire A, from its bytes.
enum class fate {
    forwarded,
    icmp,
    dropped
};
struct prediction {
    fate what = fate::forwarded;
    int type = -1, code = -1;
    u32 info = 0;
    bytes first, later;               // headers of the first and the later pieces on wire B
    std::vector<bool> unknown;        // bytes of the first header the model cannot know (times)
    std::vector<bool> unknown_later;  // the same for the later pieces
    bool host_refuses = false;        // the namespace host refuses the forwarded options
};

prediction predict(const bytes& p)
{
    prediction r;
    size_t hl = size_t(p[0] & 15) * 4;
    bool first_fragment = (get16(&p[6]) & IP_OFFSET) == 0;
    bytes h(p.begin(), p.begin() + long(hl));
    r.unknown.assign(hl, false);
    r.unknown_later.assign(hl, false);
    auto error = [&](int type, int code, u32 info) {
        r.what = first_fragment ? fate::icmp : fate::dropped;
        r.type = type, r.code = code, r.info = info;
        return r;
    };
    bool seen[2] = {};  // record route, timestamp
    bool refused = false;
    // The options as receive processing and the forwarder rewrite them: a
    // record route with room gets the router's address towards B; a
    // timestamp gets a time, or its overflow counter counts one more.
    walk_options(h, [&](size_t i) {
        u8 len = h[i + 1], ptr = h[i + 2];
        // A second record route or timestamp is refused at the option.
        if (h[i] == 7 || h[i] == 68) {
            if (seen[h[i] == 68]) {
                error(12, 0, u32(i) << 24);
                refused = true;
                return false;
            }
            seen[h[i] == 68] = true;
        }
        if (h[i] == 7 && ptr <= len) {
            put32(&h[i + ptr - 1], ROUTER_B);
            h[i + 2] = u8(ptr + 4);
        } else if (h[i] == 68) {
            if (ptr <= len) {
                for (size_t k = 0; k < 4; k++)
                    r.unknown[i + ptr - 1 + k] = true;
                h[i + 2] = u8(ptr + 4);
            } else if ((h[i + 3] >> 4) == 15) {
                error(12, 0, u32(i + 3) << 24);
                refused = true;
                return false;
            } else {
                h[i + 3] = u8(h[i + 3] + 0x10);
            }
            // The far host in turn finds it full with a full counter.
            r.host_refuses = h[i + 2] > len && (h[i + 3] >> 4) == 15;
        }
        return true;
    });
    if (refused)
        return r;
    if (p[8] <= 1)
        return error(11, 0, 0);
    if (p.size() > MTU_B && (get16(&p[6]) & IP_DF))
        return error(3, 4, MTU_B);
    h[8] = u8(h[8] - 1);
    r.first = h;
    r.later = h;
    // Only a packet that starts the datagram sheds its uncopied options
    // after its first piece; a later fragment keeps them all in each.
    if (first_fragment)
        reduce_options(r.later);
    else
        r.unknown_later = r.unknown;
    return r;
}

// The first n bytes in hexadecimal, for messages.
std::string hex_of(const bytes& b, size_t n)
{
    std::string s;
    char x[4];
    for (size_t i = 0; i < n && i < b.size(); i++) {
        std::snprintf(x, sizeof x, "%02x", b[i]);
        s += x;
    }
    return s;
}

// The IPv4 packet of an Ethernet frame, cut to its total length; empty when
// the frame is not IPv4.
bytes ip_of(const bytes& f)
{
    ipv4_view v;
    if (!as_ipv4(f, &v))
        return {};
    return bytes(v.h, v.h + v.len);
}

// The scapy-made datagrams, each as its packets (one, or its fragments).
const std::vector<std::vector<bytes>>& scapy_datagrams()
{
    static const std::vector<std::vector<bytes>> all = [] {
        std::vector<std::vector<bytes>> out;
        std::string last;
        for (const auto& [name, pkt] : testsupport::load_hex_frames(ORVEK_ROUTER_FRAMES)) {
            std::string datagram = name.substr(0, name.find('_'));
            if (out.empty() || datagram != last)
                out.emplace_back();
            out.back().push_back(pkt);
            last = datagram;
        }
        return out;
    }();
    return all;
}

// One thing sent from wire A: its frames, as they entered the router, and
// for a UDP datagram to the namespace host its data.
struct unit {
    std::vector<bytes> frames;
    bool udp = false;
    bytes data;
};

// An ICMP error by the key the checks compare: type, code, info, and the
// quoted packet's identification and protocol.
using icmp_key = std::tuple<int, int, u32, u16, u8>;

// A PRE_ROUTING hook that puts fragments together before routing, as a
// connection tracker does; the whole datagram may be cut again on output
// (within the largest fragment's size).
unsigned defrag_hook(void*, sk_buff* skb, const nf_hook_state* state)
{
    if (!(be16_to_cpu(ip_hdr(skb)->frag_off) & (IP_MF | IP_OFFSET)))
        return NF_ACCEPT;
    if (ip_defrag(state->net, skb, IP_DEFRAG_CONNTRACK_IN))
        return NF_STOLEN;
    skb->ignore_df = 1;
    return NF_ACCEPT;
}

class Forwarding : public ::testing::Test {
protected:
    side a{"ethernet@81000", &lwip_copy_a(), {2, 0, 0, 0, 0x0a, 2}, ip4(192, 168, 1, 1), ip4(192, 168, 1, 2), 1500};
    gfartest::rig rb;  // the router's controller on wire B
    gfartest::rig hb;  // the namespace host's controller
    struct net* hostns = nullptr;
    ksock* host_udp = nullptr;
    std::vector<bytes> capture_b;  // every frame of wire B
    std::vector<bytes> to_host;    // frames the router sent on B since the last clear
    int saved_ratelimit = 0, saved_per_sec = 0, saved_burst = 0;
    bool checked = false;

    void SetUp() override
    {
        a.r.start(a.node);
        ASSERT_NE(a.r.priv, nullptr) << a.r.log;
        rb.start("ethernet@88000");
        ASSERT_NE(rb.priv, nullptr) << rb.log;
        hb.start("ethernet@8a000");
        ASSERT_NE(hb.priv, nullptr) << hb.log;
        hostns = copy_net_ns(CLONE_NEWNET, current_user_ns(), &init_net);
        ASSERT_FALSE(IS_ERR_OR_NULL(hostns));
        rtnl_lock();
        int moved = dev_change_net_namespace(hb.ndev, hostns, "eth%d");
        rtnl_unlock();
        ASSERT_EQ(moved, 0);
        ASSERT_EQ(dev_net(hb.ndev), hostns);
        for (auto [dev, mtu] :
             {std::pair{a.r.ndev, 1500}, std::pair{rb.ndev, int(MTU_B)}, std::pair{hb.ndev, int(MTU_B)}}) {
            rtnl_lock();
            ASSERT_EQ(dev_set_mtu(dev, mtu), 0);
            rtnl_unlock();
        }
        for (gfartest::rig* r : {&a.r, &rb, &hb})
            ASSERT_EQ(r->open(), 0);
        pump(1100);
        for (gfartest::rig* r : {&a.r, &rb, &hb})
            ASSERT_TRUE(netif_carrier_ok(r->ndev));
        add_address(&init_net, a.r.ndev, a.kernel_ip);
        add_address(&init_net, rb.ndev, ROUTER_B);
        add_address(hostns, hb.ndev, HOST_B);
        // The batches enter shuffled, so fragments of one datagram may have
        // more than the reorder distance of others between them: the host
        // reassembles without that limit.
        WRITE_ONCE(hostns->ipv4.fqdir->max_distance, 0);
        a.peer = a.lw->make(a.peer_mac, a.peer_addr().c_str(), "255.255.255.0", a.kernel_addr().c_str(), a.mtu,
                            side::peer_tx, &a);
        ASSERT_NE(a.peer, nullptr);
        set_forwarding(1);
        // Every ICMP error the model predicts is sent: no rate limits.
        saved_ratelimit = init_net.ipv4.sysctl_icmp_ratelimit;
        saved_per_sec = init_net.ipv4.sysctl_icmp_msgs_per_sec;
        saved_burst = init_net.ipv4.sysctl_icmp_msgs_burst;
        init_net.ipv4.sysctl_icmp_ratelimit = 0;
        init_net.ipv4.sysctl_icmp_msgs_per_sec = 1 << 30;
        init_net.ipv4.sysctl_icmp_msgs_burst = 1 << 30;
        host_udp = new ksock(SOCK_DGRAM, IPPROTO_UDP, hostns);
        ASSERT_EQ(host_udp->bind(0, HOST_PORT), 0);
        host_udp->s->sk->sk_rcvbuf = 16 << 20;
        // The first datagram across: the router and lwIP learn their
        // neighbours by ARP, and the host answers from its namespace.
        bytes hello(32, 0x42);
        ASSERT_EQ(a.lw->udp_send(a.peer, 4000, ip_text(HOST_B).c_str(), HOST_PORT, hello.data(), hello.size()), 0);
        run();
        ASSERT_EQ(host_datagrams(), std::vector<bytes>{hello});
    }
    void TearDown() override
    {
        if (!checked && !HasFatalFailure())
            check_wires();
        delete host_udp;
        init_net.ipv4.sysctl_icmp_ratelimit = saved_ratelimit;
        init_net.ipv4.sysctl_icmp_msgs_per_sec = saved_per_sec;
        init_net.ipv4.sysctl_icmp_msgs_burst = saved_burst;
        set_forwarding(0);
        if (a.peer)
            a.lw->release(a.peer);
        for (gfartest::rig* r : {&a.r, &rb, &hb})
            if (r->ndev)
                r->close();
        if (!IS_ERR_OR_NULL(hostns)) {
            // The controller goes home before its namespace ends.
            if (hb.ndev && dev_net(hb.ndev) == hostns) {
                rtnl_lock();
                EXPECT_EQ(dev_change_net_namespace(hb.ndev, &init_net, "eth%d"), 0);
                rtnl_unlock();
            }
            put_net(hostns);
            pump(10);
        }
    }
    void set_forwarding(int on)
    {
        rtnl_lock();
        IPV4_DEVCONF_ALL(&init_net, FORWARDING) = on;
        for (gfartest::rig* r : {&a.r, &rb})
            if (r->ndev)
                if (in_device* in_dev = __in_dev_get_rtnl(r->ndev))
                    IN_DEV_CONF_SET(in_dev, FORWARDING, on);
        rtnl_unlock();
    }
    void check_wires()
    {
        checked = true;
        // The UDP payloads are random bytes: read as data, not guessed at.
        const std::vector<std::string> as_data = {"udp.port==4000,data", "udp.port==5000,data"};
        {
            SCOPED_TRACE("wire A");
            check_capture(a.capture, as_data);
        }
        SCOPED_TRACE("wire B");
        check_capture(capture_b, as_data);
    }

    // Runs both wires until nothing moves for a few rounds.
    void run(unsigned max_rounds = 400)
    {
        unsigned quiet = 0;
        auto cross = [](std::vector<bytes>& from, host_etsec* to, std::vector<bytes>* log1, std::vector<bytes>* log2) {
            std::vector<bytes> out;
            out.swap(from);
            for (bytes& f : out) {
                log1->push_back(f);
                if (log2)
                    log2->push_back(f);
                host_etsec_receive(to, f.data(), f.size());
            }
            return !out.empty();
        };
        for (unsigned round = 0; round < max_rounds && quiet < 5; round++) {
            pump(1);
            a.lw->advance(1);
            bool moved = false;
            std::vector<bytes> out;
            out.swap(a.r.wire);
            for (bytes& f : out) {
                a.capture.push_back(f);
                a.to_peer.push_back(f);
                a.lw->input(a.peer, f.data(), f.size());
                moved = true;
            }
            moved |= cross(a.from_peer, a.r.m.get(), &a.capture, nullptr);
            moved |= cross(rb.wire, hb.m.get(), &capture_b, &to_host);
            moved |= cross(hb.wire, rb.m.get(), &capture_b, nullptr);
            quiet = moved ? 0 : quiet + 1;
        }
        EXPECT_GE(quiet, 5u) << "the wires never went quiet";
    }
    void clear_sent()
    {
        a.to_peer.clear();
        to_host.clear();
    }
    // The datagrams the namespace host's socket holds, taken.
    std::vector<bytes> host_datagrams()
    {
        std::vector<bytes> got;
        bytes d;
        while (host_udp->recv(&d) >= 0)
            got.push_back(d);
        return got;
    }
    // The IPv4 packets the router forwarded onto wire B since the last
    // clear (those from the host on wire A), each checked to go from the
    // router's address to the host's.
    std::vector<bytes> forwarded_to_b()
    {
        std::vector<bytes> out;
        for (const bytes& f : to_host) {
            bytes p = ip_of(f);
            if (p.empty() || get32(&p[12]) != a.peer_ip)
                continue;
            EXPECT_TRUE(std::equal(f.begin(), f.begin() + 6, hb.ndev->dev_addr));
            EXPECT_TRUE(std::equal(f.begin() + 6, f.begin() + 12, rb.ndev->dev_addr));
            out.push_back(p);
        }
        return out;
    }
    // The ICMP errors the router sent to the host on wire A since the last
    // clear.
    std::vector<icmp_key> errors_to_a()
    {
        std::vector<icmp_key> out;
        for (const bytes& f : a.to_peer) {
            bytes p = ip_of(f);
            if (p.empty() || p[9] != 1 || get32(&p[12]) != a.kernel_ip)
                continue;
            testsupport::icmp_msg m = testsupport::icmp_from_ip(p);
            if (m.type != 3 && m.type != 5 && m.type != 11 && m.type != 12)
                continue;
            EXPECT_EQ(m.daddr, a.peer_ip);
            // The quote holds the header and up to 8 bytes behind it.
            if (m.quoted.size() < 20) {
                ADD_FAILURE() << "a short quote";
                continue;
            }
            EXPECT_EQ(get32(&m.quoted[12]), a.peer_ip);
            out.emplace_back(m.type, m.code, m.info_host, get16(&m.quoted[4]), m.quoted[9]);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // Checks what left for wire B and came back on wire A against the
    // model for the packets that entered; the namespace host's datagrams
    // against what the model lets through. Returns the number of packets
    // the model forwarded.
    size_t check_against_model(const std::vector<unit>& units);

    // The random run: count frames from wire A, in batches.
    void random_run(size_t count, std::mt19937& rng);
};

// One output piece on wire B.
struct piece {
    const bytes* ip;
    size_t off;  // payload offset in bytes
    bool used = false;
};

size_t Forwarding::check_against_model(const std::vector<unit>& units)
{
    std::map<std::pair<u16, u8>, std::vector<piece>> pieces;
    std::vector<bytes> out = forwarded_to_b();
    for (const bytes& p : out) {
        EXPECT_EQ(csum(p.data(), size_t(p[0] & 15) * 4), 0) << "header checksum";
        EXPECT_LE(p.size(), MTU_B);
        pieces[{get16(&p[4]), p[9]}].push_back({&p, size_t(get16(&p[6]) & IP_OFFSET) * 8});
    }
    std::vector<icmp_key> want_errors;
    std::vector<bytes> want_host;
    size_t forwarded = 0;
    for (const unit& u : units) {
        bool through = true;
        for (const bytes& p : u.frames) {
            SCOPED_TRACE(testing::Message() << "packet id " << get16(&p[4]) << " proto " << int(p[9]) << " length "
                                            << p.size() << " TTL " << int(p[8]) << " frag 0x" << std::hex
                                            << get16(&p[6]) << " header " << hex_of(p, size_t(p[0] & 15) * 4));
            prediction m = predict(p);
            size_t hl = size_t(p[0] & 15) * 4, in_off = size_t(get16(&p[6]) & IP_OFFSET) * 8;
            size_t in_len = p.size() - hl;
            bool in_mf = get16(&p[6]) & IP_MF;
            // The far host reads the options of every fragment.
            if (m.host_refuses)
                through = false;
            auto& group = pieces[{get16(&p[4]), p[9]}];
            std::vector<piece*> mine;
            for (piece& x : group)
                if (!x.used && (in_len ? x.off >= in_off && x.off < in_off + in_len : x.off == in_off))
                    mine.push_back(&x);
            std::sort(mine.begin(), mine.end(), [](piece* l, piece* r) { return l->off < r->off; });
            if (m.what != fate::forwarded) {
                through = false;
                EXPECT_TRUE(mine.empty()) << "forwarded against the model";
                if (m.what == fate::icmp)
                    want_errors.emplace_back(m.type, m.code, m.info, get16(&p[4]), p[9]);
                continue;
            }
            forwarded++;
            if (mine.empty()) {
                ADD_FAILURE() << "not forwarded";
                through = false;
                continue;
            }
            // The pieces tile the packet's payload, in order, each with the
            // header the model gives.
            size_t at = in_off;
            for (size_t j = 0; j < mine.size(); j++) {
                piece& x = *mine[j];
                x.used = true;
                const bytes& q = *x.ip;
                size_t qhl = size_t(q[0] & 15) * 4;
                if (qhl != hl) {
                    ADD_FAILURE() << "header length " << qhl << " of piece " << j;
                    continue;
                }
                const bytes& want = j == 0 ? m.first : m.later;
                for (size_t k = 0; k < hl; k++) {
                    if (k == 2 || k == 3 || k == 6 || k == 7 || k == 10 || k == 11 ||
                        (j == 0 ? m.unknown[k] : m.unknown_later[k]))
                        continue;
                    EXPECT_EQ(int(q[k]), int(want[k])) << "header byte " << k << " of piece " << j;
                }
                bool last = j + 1 == mine.size();
                size_t plen = q.size() - qhl;
                EXPECT_EQ(x.off, at) << "piece " << j;
                EXPECT_TRUE(std::equal(q.begin() + long(qhl), q.end(), p.begin() + long(hl + (x.off - in_off))))
                    << "payload of piece " << j;
                u16 want_frag = u16((get16(&p[6]) & IP_DF) | ((!last || in_mf) ? IP_MF : 0) | (x.off / 8));
                EXPECT_EQ(get16(&q[6]), want_frag) << "piece " << j;
                if (!last) {
                    EXPECT_EQ(plen % 8, 0u) << "piece " << j;
                }
                at = x.off + plen;
            }
            EXPECT_EQ(at, in_off + in_len) << "the pieces do not cover the payload";
            // What fits leaves whole.
            if (p.size() <= MTU_B) {
                EXPECT_EQ(mine.size(), 1u);
            }
        }
        if (u.udp && through)
            want_host.push_back(u.data);
    }
    for (auto& [key, group] : pieces)
        for (const piece& x : group)
            EXPECT_TRUE(x.used) << "an unexpected packet on wire B, id " << key.first << " offset " << x.off;
    std::sort(want_errors.begin(), want_errors.end());
    EXPECT_EQ(errors_to_a(), want_errors);
    std::vector<bytes> got = host_datagrams();
    std::sort(got.begin(), got.end());
    std::sort(want_host.begin(), want_host.end());
    EXPECT_EQ(got.size(), want_host.size());
    EXPECT_TRUE(got == want_host) << "the namespace host's datagrams differ";
    return forwarded;
}

// Random options for a test-built header: none, or up to two of router
// alert, record route, no-operation and timestamps (with room or full); for
// fragmented datagrams only options the router can never refuse (no
// timestamps, one record route at most), so that no ICMP error ever quotes
// a fragment.
bytes random_options(std::mt19937& rng, bool safe)
{
    bytes o;
    unsigned n = rng() % 3;
    bool route = false;
    for (unsigned i = 0; i < n; i++) {
        unsigned kind = rng() % (safe ? 3 : 4);
        if (safe && kind == 1 && route)
            kind = 0;
        switch (kind) {
        case 0: o.insert(o.end(), RA.begin(), RA.end()); break;
        case 1: {
            route = true;
            unsigned slots = 1 + rng() % 4;
            bytes r = record_route(slots, rng() % (slots + 1));
            o.insert(o.end(), r.begin(), r.end());
            break;
        }
        case 2: o.push_back(1); break;
        default: {
            unsigned slots = 1 + rng() % 3;
            bytes t = timestamps(slots, rng() % (slots + 1), rng() % 16);
            o.insert(o.end(), t.begin(), t.end());
            break;
        }
        }
    }
    return padded(o);
}

bytes random_bytes(std::mt19937& rng, size_t n)
{
    bytes d(n);
    for (u8& x : d)
        x = u8(rng());
    return d;
}

// A packet the test builds: UDP to the host's port or protocol 254, with
// random options, TTL, DF bit and size; or (cut) a UDP datagram of up to
// 6000 bytes in random fragments, with options the router never refuses,
// a TTL it passes and no DF.
std::vector<bytes> built_packets(std::mt19937& rng, u32 src, u16 id, bool cut, unit* u)
{
    bytes opts = random_options(rng, cut);
    u8 proto = cut || rng() % 3 ? 17 : 254;
    unsigned t = rng() % 20;
    u8 ttl = cut ? u8(2 + rng() % 254) : t == 0 ? 0 : t == 1 ? 1 : t == 2 ? 2 : u8(3 + rng() % 253);
    bool df = !cut && rng() % 2;
    size_t l4 = proto == 17 ? 8 : 0, room = 1500 - 20 - opts.size() - l4, len;
    if (cut)
        len = 1 + rng() % 6000;
    else if (rng() % 4 == 0)
        len = std::min(room, MTU_B - 20 - opts.size() - l4 + rng() % 3 - 1);  // 1279 to 1281 bytes
    else
        len = rng() % (room + 1);
    u->data = random_bytes(rng, len);
    u->udp = proto == 17;
    bytes whole = ip_packet(src, HOST_B, ttl, df, proto, u->data, id, opts);
    if (!cut || whole.size() <= 1500)
        return {whole};
    return fragments(whole, false, [&](size_t most) { return 8 * (1 + rng() % (most / 8)); });
}

// The next scapy-made datagram under identification id.
std::vector<bytes> scapy_packets(size_t n, u16 id, unit* u)
{
    const auto& all = scapy_datagrams();
    std::vector<bytes> out = all[n % all.size()];
    bytes payload;
    for (bytes& pkt : out) {
        size_t hl = size_t(pkt[0] & 15) * 4, off = size_t(get16(&pkt[6]) & IP_OFFSET) * 8;
        put16(&pkt[4], id);
        put16(&pkt[10], 0);
        put16(&pkt[10], csum(pkt.data(), hl));
        // Each piece's bytes at its own offset.
        payload.resize(std::max(payload.size(), off + pkt.size() - hl));
        std::copy(pkt.begin() + long(hl), pkt.end(), payload.begin() + long(off));
        u->udp = pkt[9] == 17;
    }
    if (u->udp)
        u->data.assign(payload.begin() + 8, payload.end());
    return out;
}

void Forwarding::random_run(size_t count, std::mt19937& rng)
{
    const std::string host = ip_text(HOST_B);
    u16 next_id = 0x8000;
    size_t entered = 0, forwarded = 0, batches = 0, scapy_next = 0;
    enum {
        LWIP_UDP,
        LWIP_RAW,
        BUILT,
        BUILT_CUT,
        SCAPY,
        KINDS
    };
    size_t kinds[KINDS] = {};
    while (entered < count) {
        std::vector<unit> units;
        std::vector<u16> ids;
        size_t frames = 0;
        // lwIP's own datagrams first (their identifications are lwIP's),
        // then the others; the frames then enter shuffled.
        unsigned lw = 2 + rng() % 8, others = 2 + rng() % 8;
        for (unsigned i = 0; i < lw + others; i++) {
            unit u;
            size_t before = a.from_peer.size();
            int kind = i < lw ? int(rng() % 2) : BUILT + int(rng() % 3);
            kinds[kind]++;
            if (kind == LWIP_UDP) {
                // A UDP datagram, fragmented by lwIP when long.
                size_t len = rng() % 4 ? rng() % 1473 : rng() % 9000;
                u.udp = true;
                u.data = random_bytes(rng, len);
                EXPECT_EQ(a.lw->udp_send(a.peer, 4000, host.c_str(), HOST_PORT, u.data.data(), len), 0);
            } else if (kind == LWIP_RAW) {
                // A raw datagram of a protocol the host does not serve.
                bytes d = random_bytes(rng, rng() % 3000);
                EXPECT_EQ(a.lw->ip_send(a.peer, host.c_str(), 253, d.data(), d.size()), 0);
            } else {
                u16 id;
                do
                    id = next_id++;
                while (std::find(ids.begin(), ids.end(), id) != ids.end());
                ids.push_back(id);
                std::vector<bytes> pkts = kind == SCAPY ? scapy_packets(scapy_next++, id, &u)
                                                        : built_packets(rng, a.peer_ip, id, kind == BUILT_CUT, &u);
                for (const bytes& pkt : pkts)
                    EXPECT_EQ(a.lw->eth_send(a.peer, a.kernel_mac(), 0x0800, pkt.data(), pkt.size()), 0);
            }
            for (size_t k = before; k < a.from_peer.size(); k++) {
                bytes p = ip_of(a.from_peer[k]);
                if (p.empty())
                    continue;
                if (kind < BUILT)
                    ids.push_back(get16(&p[4]));
                u.frames.push_back(p);
            }
            frames += u.frames.size();
            units.push_back(u);
        }
        std::shuffle(a.from_peer.begin(), a.from_peer.end(), rng);
        clear_sent();
        run();
        SCOPED_TRACE(testing::Message() << "batch " << batches);
        forwarded += check_against_model(units);
        if (HasFailure())
            return;
        entered += frames;
        batches++;
    }
    // The run went through every kind and most packets were forwarded.
    for (size_t k : kinds)
        EXPECT_GT(k, 0u);
    EXPECT_GT(forwarded, entered / 2);
    std::printf("%zu frames in %zu batches, %zu forwarded\n", entered, batches, forwarded);
}

// The router's setting for one edge case.
enum class setup {
    none,
    ra_socket,
    defrag,
    source_route
};

struct edge_case {
    const char* name;
    u8 ttl;
    bool df;
    size_t size;  // the datagram's total length, a UDP datagram to the host on B
    bytes opts;
    u32 dst;
    size_t fragment;  // non-zero: it enters in fragments of this total length
    setup with;
    bool feff;  // an identification that makes the header checksum 0xFEFF
    // What happens:
    size_t on_b;    // packets forwarded onto wire B
    int out_ttl;    // their TTL (-1: not checked)
    int out_csum;   // the header checksum of the first (-1: not checked)
    int icmp_type;  // the error (or redirect) back to the host on A, -1 for none
    int icmp_code;
    u32 icmp_info;
    size_t back_on_a;           // packets forwarded back out of wire A
    bool host_gets;             // the namespace host's socket receives the datagram
    bool socket_gets;           // the router-alert socket receives it
    std::vector<size_t> sizes;  // the total lengths of the packets on B, in order (empty: not checked)
    int out_df;                 // DF on each of them (-1: not checked)
};

TEST_F(Forwarding, EdgeCases)
{
    // A permanent neighbour beside the router on wire A.
    const u8 beside_mac[6] = {2, 0, 0, 0, 0x99, 3};
    be32 key = cpu_to_be32(BESIDE_A);
    neighbour* n = __neigh_create(&arp_tbl, &key, a.r.ndev, true);
    ASSERT_FALSE(IS_ERR_OR_NULL(n));
    ASSERT_EQ(neigh_update(n, beside_mac, NUD_PERMANENT, NEIGH_UPD_ADMIN | NEIGH_UPD_OVERRIDE, 0), 0);
    neigh_release(n);
    // A loose source route whose addresses are all used up.
    const bytes lsrr = {0x83, 7, 8, 192, 168, 1, 9, 0};
    // clang-format off
    const edge_case cases[] = {
        // name, TTL, DF, size, options, destination, fragment, setup, 0xFEFF;
        // on B, TTL, checksum; ICMP type, code, info; back on A, host, socket;
        // sizes on B, DF on B
        {"TTL 1: time exceeded",
         1, false, 100, {}, HOST_B, 0, setup::none, false,
         0, -1, -1, 11, 0, 0, 0, false, false, {}, -1},
        {"TTL 2: leaves with TTL 1",
         2, false, 100, {}, HOST_B, 0, setup::none, false,
         1, 1, -1, -1, 0, 0, 0, true, false, {100}, 0},
        {"checksum 0xFEFF becomes 0x0000",
         64, false, 100, {}, HOST_B, 0, setup::none, true,
         1, 63, 0x0000, -1, 0, 0, 0, true, false, {100}, 0},
        {"1400 bytes with DF into 1280: fragmentation needed",
         64, true, 1400, {}, HOST_B, 0, setup::none, false,
         0, -1, -1, 3, 4, MTU_B, 0, false, false, {}, -1},
        {"1400 bytes without DF: forwarded in fragments",
         64, false, 1400, {}, HOST_B, 0, setup::none, false,
         2, 63, -1, -1, 0, 0, 0, true, false, {1276, 144}, 0},
        {"reassembled from 1500-byte DF fragments: refused",
         64, true, 2900, {}, HOST_B, 1500, setup::defrag, false,
         0, -1, -1, 3, 4, MTU_B, 0, false, false, {}, -1},
        {"reassembled from 1196-byte DF fragments: cut to them, with DF",
         64, true, 2900, {}, HOST_B, 1196, setup::defrag, false,
         3, 63, -1, -1, 0, 0, 0, true, false, {1196, 1196, 548}, 1},
        {"reassembled from fragments without DF: cut for wire B",
         64, false, 2900, {}, HOST_B, 1500, setup::defrag, false,
         3, 63, -1, -1, 0, 0, 0, true, false, {1276, 1276, 388}, 0},
        {"router alert taken by a socket",
         64, false, 100, RA, HOST_B, 0, setup::ra_socket, false,
         0, -1, -1, -1, 0, 0, 0, false, true, {}, -1},
        {"router alert without a socket: forwarded",
         64, false, 100, RA, HOST_B, 0, setup::none, false,
         1, 63, -1, -1, 0, 0, 0, true, false, {100}, 0},
        {"back out of wire A: a redirect",
         64, false, 100, {}, BESIDE_A, 0, setup::none, false,
         0, -1, -1, 5, 1, BESIDE_A, 1, false, false, {}, -1},
        {"back out of wire A with a source route: no redirect",
         64, false, 100, lsrr, BESIDE_A, 0, setup::source_route, false,
         0, -1, -1, -1, 0, 0, 1, false, false, {}, -1},
    };
    // clang-format on
    in_device* in_a = __in_dev_get_rtnl(a.r.ndev);
    ASSERT_NE(in_a, nullptr);
    const nf_hook_ops defrag = {defrag_hook,         nullptr, nullptr, NFPROTO_IPV4, NF_HOOK_OP_UNDEFINED,
                                NF_INET_PRE_ROUTING, -400};
    u16 id = 0x6000;
    for (const edge_case& c : cases) {
        SCOPED_TRACE(c.name);
        ksock raw(SOCK_RAW, IPPROTO_UDP);
        if (c.with == setup::ra_socket) {
            ASSERT_EQ(ip_ra_control(raw.s->sk, 1, nullptr), 0);
        }
        if (c.with == setup::defrag) {
            ASSERT_EQ(nf_register_net_hook(&init_net, &defrag), 0);
        }
        if (c.with == setup::source_route) {
            ipv4_devconf_set(&in_a->cnf, IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE, 1);
            ipv4_devconf_set(init_net.ipv4.devconf_all, IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE, 1);
        }
        bytes data(c.size - 20 - c.opts.size() - 8);
        for (size_t i = 0; i < data.size(); i++)
            data[i] = u8(i * 7 + c.size);
        bytes whole;
        do
            whole = ip_packet(a.peer_ip, c.dst, c.ttl, c.df, 17, data, ++id, c.opts);
        while (c.feff && get16(&whole[10]) != 0xfeff);
        std::vector<bytes> pkts = {whole};
        if (c.fragment)
            pkts = fragments(whole, c.df, [&](size_t) { return c.fragment - 20; });
        clear_sent();
        for (const bytes& p : pkts)
            ASSERT_EQ(a.lw->eth_send(a.peer, a.kernel_mac(), 0x0800, p.data(), p.size()), 0);
        run();
        std::vector<bytes> b = forwarded_to_b();
        EXPECT_EQ(b.size(), c.on_b);
        for (const bytes& p : b) {
            EXPECT_EQ(csum(p.data(), size_t(p[0] & 15) * 4), 0);
            if (c.out_ttl >= 0) {
                EXPECT_EQ(p[8], c.out_ttl);
            }
        }
        if (c.out_csum >= 0 && !b.empty()) {
            EXPECT_EQ(get16(&b[0][10]), c.out_csum);
        }
        if (!c.sizes.empty()) {
            std::vector<size_t> sizes;
            for (const bytes& p : b) {
                sizes.push_back(p.size());
                EXPECT_EQ(bool(get16(&p[6]) & IP_DF), bool(c.out_df));
            }
            EXPECT_EQ(sizes, c.sizes);
        }
        std::vector<icmp_key> want;
        if (c.icmp_type >= 0)
            want.emplace_back(c.icmp_type, c.icmp_code, c.icmp_info, id, 17);
        EXPECT_EQ(errors_to_a(), want);
        size_t back = 0;
        for (const bytes& f : a.to_peer) {
            bytes p = ip_of(f);
            if (!p.empty() && get32(&p[12]) == a.peer_ip && get32(&p[16]) == BESIDE_A) {
                EXPECT_EQ(p[8], c.ttl - 1);
                EXPECT_TRUE(std::equal(f.begin(), f.begin() + 6, beside_mac));
                back++;
            }
        }
        EXPECT_EQ(back, c.back_on_a);
        EXPECT_EQ(host_datagrams(), c.host_gets ? std::vector<bytes>{data} : std::vector<bytes>{});
        bytes got;
        EXPECT_EQ(raw.recv(&got) > 0, c.socket_gets);
        if (c.socket_gets) {
            EXPECT_EQ(got.size(), whole.size());
        }
        if (c.with == setup::ra_socket) {
            EXPECT_EQ(ip_ra_control(raw.s->sk, 0, nullptr), 0);
            rcu_barrier();
        }
        if (c.with == setup::defrag)
            nf_unregister_net_hook(&init_net, &defrag);
        if (c.with == setup::source_route) {
            ipv4_devconf_set(&in_a->cnf, IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE, 0);
            ipv4_devconf_set(init_net.ipv4.devconf_all, IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE, 0);
        }
    }
}

TEST_F(Forwarding, RandomFramesLeaveAsTheModelSays)
{
    size_t count = 10000;
    if (const char* e = std::getenv("ORVEK_FORWARD_FRAMES"))
        count = size_t(std::strtoul(e, nullptr, 10));
    unsigned seed = 106;
    if (const char* e = std::getenv("ORVEK_FORWARD_SEED"))
        seed = unsigned(std::strtoul(e, nullptr, 10));
    std::mt19937 rng(seed);
    random_run(count, rng);
}

}  // namespace
}  // namespace routertest
