// The spanning tree: bridges of test NICs patched to each other converge on
// the tree an 802.1D model computes; BPDUs on the wire are read by the
// protocol analyser; lost links, TCNs, root_block and bpdu_guard.
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "bridge_support.h"
#include "support/tshark.h"

namespace brtest {
namespace {

// Bridges whose ports are patched pairwise; every frame a port sends is
// received by its peer.
struct mesh {
    // Held by pointer so that the addresses used in links and owner survive growth of the vectors.
    // Members are destroyed in reverse order, so the NICs go before the bridges they are ports of.
    std::vector<std::unique_ptr<bridge>> bridges;
    std::vector<std::unique_ptr<port_nic>> nics;
    std::vector<std::pair<port_nic*, port_nic*>> links;
    std::map<port_nic*, bridge*> owner;
    std::vector<bytes> capture;  // every frame on every wire
    // Frames from or to these ports are still captured but not delivered, so naming one end is
    // enough to cut a link both ways.
    std::set<port_nic*> cut;
    std::map<port_nic*, std::vector<bytes>> edge;  // what unpatched ports sent

    bridge& add_bridge()
    {
        bridges.push_back(std::make_unique<bridge>());
        return *bridges.back();
    }
    port_nic& add_port(bridge& b)
    {
        // NICs are numbered from 1 across the whole mesh, unlike port_no, which belongs to a
        // bridge. The number is a uint8_t, so a mesh can have 255 distinct ones.
        nics.push_back(std::make_unique<port_nic>(uint8_t(nics.size() + 1)));
        EXPECT_EQ(b.add(*nics.back()), 0);
        owner[nics.back().get()] = &b;
        return *nics.back();
    }
    // The braces evaluate left to right, so the port of a is created first and the numbering is
    // repeatable. Both arguments may be the same bridge, which gives it a link to itself.
    void link(bridge& a, bridge& b) { links.push_back({&add_port(a), &add_port(b)}); }
    void pump()
    {
        // A delivered frame can make the receiving bridge send more, which a later pass may have
        // to carry. Passes repeat until the links are quiet, and the limit of eight keeps a loop
        // in an unconverged mesh from spinning forever.
        for (int round = 0; round < 8; round++) {
            bool any = false;
            for (auto [a, b] : links) {
                for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
                    for (auto& f : from->take()) {
                        any = true;
                        // Recorded before the cut is checked, so the capture also shows what was
                        // sent into a dead link.
                        capture.push_back(f);
                        if (!cut.count(from) && !cut.count(to))
                            to->receive(f);
                    }
                }
            }
            // Ports without a peer complete their frames too, as a NIC on
            // an idle wire does.
            for (auto& n : nics) {
                bool linked = false;
                for (auto [a, b] : links)
                    linked |= a == n.get() || b == n.get();
                if (!linked)
                    for (auto& f : n->take())
                        edge[n.get()].push_back(f);
            }
            if (!any)
                return;
        }
    }
    // Time passes in steps of 10 ticks with deliveries after each, so a frame sent by a timer
    // waits about one step at most. A duration that isn't a multiple of 10 is rounded up.
    void run(unsigned long ticks)
    {
        for (unsigned long t = 0; t < ticks; t += 10) {
            sleep_ticks(10);
            pump();
        }
    }
    // Acts only on bridges already added. Ports may be added before or after.
    void enable_stp()
    {
        for (auto& b : bridges) {
            rtnl lock;
            EXPECT_EQ(br_stp_set_enabled(b->br, 1, nullptr), 0);
            EXPECT_EQ(b->br->stp_enabled, BR_KERNEL_STP);
        }
    }
};

std::string bid_hex(const bridge_id& id)
{
    // Eight bytes give 16 digits, plus the terminator. The first four digits are the priority and
    // the rest the MAC address, which is why describe() takes substr(4).
    char buf[17];
    const u8* b = reinterpret_cast<const u8*>(&id);
    std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
    return buf;
}

std::string run_model(const std::string& input)
{
    char in_path[] = "/tmp/orvek-stp-XXXXXX";
    // The input goes through a file because popen() opens a pipe in one direction only, and that
    // one is needed for the model's output.
    int fd = mkstemp(in_path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, input.data(), input.size()), ssize_t(input.size()));
    close(fd);
    std::string cmd = std::string(ORVEK_PYTHON3) + " " + ORVEK_BRIDGE_FIXTURES + "/stp_model.py < " + in_path;
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (p && fgets(buf, sizeof buf, p))
        out += buf;
    // pclose() waits for the script and gives its exit status, so a model that fails is reported
    // here and not just as a mismatch. The input file is removed only after that, when nothing
    // reads it any more.
    EXPECT_EQ(p ? pclose(p) : -1, 0);
    unlink(in_path);
    return out;
}

// The mesh as the model's input, and the converged state as its output.
std::string describe(mesh& m)
{
    std::ostringstream s;
    for (size_t i = 0; i < m.bridges.size(); i++) {
        net_bridge* br = m.bridges[i]->br;
        // The priority is stored high byte first: bytes 0x10 and 0x00 are printed as 4096.
        s << "bridge b" << i << " " << ((br->bridge_id_.prio[0] << 8) | br->bridge_id_.prio[1]) << " "
          << bid_hex(br->bridge_id_).substr(4) << "\n";
    }
    for (auto& n : m.nics) {
        net_bridge_port* p = br_port_get_rtnl(n->dev);
        size_t bi = 0;
        // Turns the owning bridge into its index. The search has no bound of its own: it ends
        // because add_port() records an owner for each NIC.
        while (m.bridges[bi].get() != m.owner[n.get()])
            bi++;
        s << "port b" << bi << " " << p->port_no << " " << unsigned(p->priority) << " " << p->path_cost << "\n";
    }
    for (auto [a, b] : m.links) {
        // Names an end of a link by bridge index and port number, such as b1:2.
        auto name = [&](port_nic* n) {
            size_t bi = 0;
            while (m.bridges[bi].get() != m.owner[n])
                bi++;
            return "b" + std::to_string(bi) + ":" + std::to_string(br_port_get_rtnl(n->dev)->port_no);
        };
        s << "link " << name(a) << " " << name(b) << "\n";
    }
    return s.str();
}

// Writes the state of the bridges in the text form the model prints, so that a test can compare
// the two as strings.
std::string observed(mesh& m)
{
    std::ostringstream s;
    for (size_t i = 0; i < m.bridges.size(); i++) {
        net_bridge* br = m.bridges[i]->br;
        s << "bridge b" << i << " root " << bid_hex(br->designated_root) << " cost " << br->root_path_cost
          << " rootport " << br->root_port << "\n";
    }
    // Sorted by bridge and then port number, since the NICs are listed in the order of creation,
    // which mixes the bridges.
    std::map<std::pair<size_t, int>, std::string> rows;
    for (auto& n : m.nics) {
        net_bridge_port* p = br_port_get_rtnl(n->dev);
        size_t bi = 0;
        while (m.bridges[bi].get() != m.owner[n.get()])
            bi++;
        net_bridge* br = p->br;
        // The root port is tested first because it forwards too and would otherwise count as
        // designated. On a root bridge root_port is 0 and matches no port. A port still listening
        // or learning becomes "other", which shows the tree hasn't settled.
        const char* role = p->port_no == br->root_port ? "root"
                           : p->state == BR_STATE_FORWARDING ? "designated"
                           : p->state == BR_STATE_BLOCKING ? "blocking"
                                                            : "other";
        std::ostringstream r;
        r << "port b" << bi << ":" << p->port_no << " " << role << " dcost " << br->root_path_cost << "\n";
        rows[{bi, p->port_no}] = r.str();
    }
    for (auto& [k, v] : rows)
        s << v;
    return s.str();
}

TEST(bridge_stp, a_single_bridge_is_root_and_forwards_after_two_forward_delays)
{
    mesh m;
    bridge& b = m.add_bridge();
    // STP is on before the port is added, so the port starts out listening instead of forwarding
    // at once.
    m.enable_stp();
    port_nic& p = m.add_port(b);
    EXPECT_EQ(br_port_get_rtnl(p.dev)->state, BR_STATE_LISTENING);
    // One forward delay of 15 seconds takes the port from listening to learning, and the next to
    // forwarding. The 20 extra ticks keep the check clear of the moment the timer expires.
    m.run(15 * HZ + 20);
    EXPECT_EQ(br_port_get_rtnl(p.dev)->state, BR_STATE_LEARNING);
    m.run(15 * HZ);
    EXPECT_EQ(br_port_get_rtnl(p.dev)->state, BR_STATE_FORWARDING);
    EXPECT_TRUE(br_is_root_bridge(b.br));
}

TEST(bridge_stp, enabling_clamps_the_forward_delay)
{
    // With 100 ticks to the second the allowed range is 2 to 30 seconds: 100 is raised to 200,
    // 4000 is lowered to 3000 and 500 stays.
    for (auto [set, want] : {std::pair{100ul, 200ul}, std::pair{4000ul, 3000ul}, std::pair{500ul, 500ul}}) {
        bridge b;
        ASSERT_EQ(br_set_forward_delay(b.br, set), 0) << "any value with STP off";
        rtnl lock;
        br_stp_set_enabled(b.br, 1, nullptr);
        EXPECT_EQ(b.br->bridge_forward_delay, want);
        EXPECT_EQ(b.br->forward_delay, want) << "in force while root";
        // The same value that was accepted and then clamped with STP off is refused outright while
        // STP runs.
        EXPECT_EQ(br_set_forward_delay(b.br, 100), -ERANGE);
        br_stp_set_enabled(b.br, 0, nullptr);
    }
}

TEST(bridge_stp, parameter_ranges_are_enforced)
{
    bridge b;
    port_nic p(1);
    ASSERT_EQ(b.add(p), 0);
    net_bridge_port* np = b.port(p);
    // The priority and cost setters are called with the bridge lock held.
    spin_bh_guard g(&b.br->lock);
    EXPECT_EQ(br_stp_set_port_priority(np, 64), -ERANGE);
    EXPECT_EQ(br_stp_set_port_priority(np, 63), 0);
    // The port identifier keeps the priority in its top 6 bits and the port number in the low 10.
    // That is why 63 is the highest priority value and 64 is out of range.
    EXPECT_EQ(np->port_id_, (63u << 10) | 1u);
    // Costs run from 1 to 65535, so both neighbours of the range are tried.
    EXPECT_EQ(br_stp_set_path_cost(np, 0), -ERANGE);
    EXPECT_EQ(br_stp_set_path_cost(np, 65536), -ERANGE);
    EXPECT_EQ(br_stp_set_path_cost(np, 7), 0);
    EXPECT_TRUE(np->flags & BR_ADMIN_COST);
    EXPECT_EQ(br_timer_value(&np->hold_timer), 0u) << "a stopped timer reports 0";
}

TEST(bridge_stp, bpdu_times_convert_in_256ths_of_a_second)
{
    // 200 ticks are 2 seconds, or 2 x 256 = 512 units. Back again, 5120 units are 20 seconds, or
    // 2000 ticks.
    EXPECT_EQ(br_ticks_to_bpdu(200), 512);
    EXPECT_EQ(br_bpdu_to_ticks(5120), 2000u);
    // One unit is about 0.4 ticks; it is rounded up so that a short but nonzero time doesn't
    // become 0.
    EXPECT_EQ(br_bpdu_to_ticks(1), 1u);
}

// Random meshes of three to five bridges with random priorities and costs
// converge on the tree the model computes.
TEST(bridge_stp, random_meshes_converge_on_the_model_tree)
{
    int meshes = 3;
    // The environment can ask for more meshes. Text that isn't a number reads as 0 and runs none.
    if (const char* env = getenv("ORVEK_BRIDGE_MESHES"))
        meshes = atoi(env);
    // The fixed seed makes a build draw the same meshes on each run, and a higher count only adds
    // further ones after them.
    std::mt19937 rng(42);
    for (int n = 0; n < meshes; n++) {
        mesh m;
        const int nb = 3 + int(rng() % 3);
        for (int i = 0; i < nb; i++)
            m.add_bridge();
        m.enable_stp();
        // A spanning chain first (connected), then a few extra links.
        for (int i = 1; i < nb; i++)
            m.link(*m.bridges[size_t(i)], *m.bridges[rng() % size_t(i)]);
        // The ends are drawn independently, so a link may double an existing one or join a bridge
        // to itself. The tree has to block those loops too.
        for (int e = 0; e < 2; e++)
            m.link(*m.bridges[rng() % size_t(nb)], *m.bridges[rng() % size_t(nb)]);
        // Only four priorities are possible (0, 4096, 8192 and 12288), so ties are common and the
        // MAC address has to decide them.
        for (auto& b : m.bridges)
            br_stp_set_bridge_priority(b->br, u16((rng() % 4) << 12));
        for (auto& nic : m.nics) {
            spin_bh_guard g(&m.owner[nic.get()]->br->lock);
            br_stp_set_path_cost(br_port_get_rtnl(nic->dev), 1 + rng() % 30);
        }
        // Listening and learning take 30 seconds together; the other 15 leave time for the bridges
        // to agree on a root first.
        m.run(45 * HZ);
        EXPECT_EQ(observed(m), run_model(describe(m))) << "mesh " << n << "\n" << describe(m);
    }
}

TEST(bridge_stp, the_analyser_reads_every_bpdu)
{
    mesh m;
    bridge& b0 = m.add_bridge();
    bridge& b1 = m.add_bridge();
    m.enable_stp();
    m.link(b0, b1);
    // Priority 4096 makes b0 the root, and the checks below tell its BPDUs apart by that number.
    br_stp_set_bridge_priority(b0.br, 0x1000);
    // What was sent before the priority changed is not looked at.
    m.run(3 * HZ);
    m.capture.clear();
    m.run(40 * HZ);
    std::vector<testsupport::frame_bytes> frames;
    // Keeps frames whose destination has the first and last byte of the bridge group address
    // 01:80:c2:00:00:00, leaving out other multicast the bridges send.
    for (auto& f : m.capture)
        if (f.size() > 14 && f[0] == 0x01 && f[5] == 0x00)
            frames.push_back(f);
    // A hello every 2 seconds gives about 20 BPDUs in the 40 seconds, well above the limit.
    ASSERT_GT(frames.size(), 10u);
    auto rows = testsupport::tshark_fields(testsupport::LINK_ETHERNET, frames, {},
                                           {"stp.protocol", "stp.type", "stp.root.prio", "stp.root.cost",
                                            "stp.bridge.prio", "stp.msg_age", "stp.max_age", "stp.hello",
                                            "stp.forward"});
    ASSERT_EQ(rows.size(), frames.size());
    int from_root = 0, relayed = 0;
    for (auto& r : rows) {
        ASSERT_EQ(r.size(), 9u);
        EXPECT_EQ(r[0], "0x0000");
        // Only configuration BPDUs carry the fields checked below; a topology change notification
        // ends after its type.
        if (r[1] != "0x00")
            continue;
        EXPECT_EQ(r[2], "4096") << "root priority";
        // The analyser prints the times in seconds, not in the 256ths used on the wire.
        EXPECT_EQ(r[6], "20");
        EXPECT_EQ(r[7], "2");
        EXPECT_EQ(r[8], "15");
        // The sender is the root itself, so its distance to the root and the age of its
        // information are both zero.
        if (r[4] == "4096") {
            EXPECT_EQ(r[3], "0");
            EXPECT_EQ(r[5], "0");
            from_root++;
        } else {
            relayed++;
        }
    }
    EXPECT_GT(from_root, 5);
    EXPECT_EQ(relayed, 0) << "the other bridge's only port is its root port";
}

TEST(bridge_stp, a_cut_link_ages_out_and_the_tree_heals_with_a_topology_change)
{
    mesh m;
    bridge& b0 = m.add_bridge();
    bridge& b1 = m.add_bridge();
    bridge& b2 = m.add_bridge();
    m.enable_stp();
    m.link(b0, b1);
    m.link(b1, b2);
    m.link(b0, b2);
    // With these priorities b0 is the root and b1 the next best, so b2 has to reach the root over
    // one of its two links.
    br_stp_set_bridge_priority(b0.br, 0x1000);
    br_stp_set_bridge_priority(b1.br, 0x2000);
    m.run(45 * HZ);
    ASSERT_EQ(observed(m), run_model(describe(m)));
    // Cut b0-b2: b2 loses its root port; after max age it takes the path
    // through b1 and a TCN reaches the root.
    port_nic* a = m.links[2].first;
    port_nic* c = m.links[2].second;
    m.cut = {a, c};
    // Only frames sent after the cut may count as evidence of the topology change.
    m.capture.clear();
    // The stored root information expires after a max age of 20 seconds; 2 more are allowed for it
    // to be noticed.
    m.run(22 * HZ);
    EXPECT_NE(b2.br->root_port, br_port_get_rtnl(c->dev)->port_no);
    // While the root announces the change, the bridges hold learned entries
    // for the forward delay only (ageing time 2 x 15 s in force).
    bool root_tc = false, short_hold = false;
    // The topology change flags are temporary, so they are sampled every second and any sighting
    // is kept. The 35 seconds cover the 30 that the replacement port spends listening and
    // learning.
    for (int s = 0; s < 35; s++) {
        m.run(HZ);
        root_tc |= b0.br->topology_change != 0;
        short_hold |= b1.br->topology_change && b1.br->ageing_time == 2 * b1.br->forward_delay &&
                      hold_time(b1.br) == b1.br->forward_delay;
    }
    EXPECT_TRUE(root_tc);
    EXPECT_TRUE(short_hold);
    EXPECT_EQ(b2.br->root_port, br_port_get_rtnl(m.links[1].second->dev)->port_no);
    // Compares the whole 8-byte identifier, priority and MAC address together.
    EXPECT_EQ(0, std::memcmp(&b2.br->designated_root, &b0.br->bridge_id_, 8));
    bool tcn = false, tc = false;
    for (auto& f : m.capture) {
        // The BPDU starts at byte 17, after 14 bytes of Ethernet header and 3 of LLC: protocol in
        // 17 and 18, version in 19, type in 20. Type 0x80 is the notification; in a configuration
        // BPDU byte 21 holds the flags, with topology change as the lowest bit.
        if (f.size() >= 21 && f[0] == 0x01 && f[17] == 0 && f[18] == 0 && f[19] == 0 && f[20] == 0x80)
            tcn = true;
        if (f.size() >= 22 && f[0] == 0x01 && f[20] == 0x00 && (f[21] & 0x01))
            tc = true;
    }
    EXPECT_TRUE(tcn) << "a TCN was sent toward the root";
    EXPECT_TRUE(tc) << "the root announced the topology change";
}

// Three bridges in a ring with a host port on two of them: once the tree
// converged, a broadcast from one host reaches the other exactly once.
TEST(bridge_stp, a_broadcast_reaches_each_host_once_across_the_converged_ring)
{
    mesh m;
    bridge& b0 = m.add_bridge();
    bridge& b1 = m.add_bridge();
    bridge& b2 = m.add_bridge();
    m.enable_stp();
    m.link(b0, b1);
    m.link(b1, b2);
    m.link(b2, b0);
    port_nic& h0 = m.add_port(b0);
    port_nic& h2 = m.add_port(b2);
    // The root is the bridge without a host port, so the hosts sit on the two other bridges of the
    // ring.
    br_stp_set_bridge_priority(b1.br, 0x1000);
    m.run(45 * HZ);
    ASSERT_EQ(observed(m), run_model(describe(m)));
    // Discards what the host ports were sent while the tree formed.
    m.edge.clear();
    bytes f = eth_frame(broadcast_mac, host_mac(1), 0x88b5, dptest::payload_of(46));
    h0.receive(f);
    m.pump();
    int copies = 0;
    // Only exact copies count, as the host ports may be sent other frames too. A loop in the ring
    // would show up as more than one.
    for (auto& w : m.edge[&h2])
        copies += w == f;
    EXPECT_EQ(copies, 1);
    for (auto& w : m.edge[&h0])
        EXPECT_NE(w, f) << "never back to the sender";
}

// Multicast snooping follows the port out of blocking: a port that user
// space holds blocking sends no queries, and starts them when it is let
// forward.
TEST(bridge_stp, a_port_that_leaves_blocking_starts_its_multicast_queries)
{
    bridge b;
    port_nic p1(1);
    ASSERT_EQ(b.add(p1), 0);
    net_bridge_port* p = b.port(p1);
    {
        spin_bh_guard g(&b.br->lock);
        b.br->stp_enabled = BR_USER_STP;
        // The port got its state when it was added with STP off. Disabling and enabling it makes
        // the bridge choose again under user-space STP, which starts it in blocking.
        br_stp_disable_port(p);
        br_stp_enable_port(p);
    }
    EXPECT_EQ(p->state, BR_STATE_BLOCKING);
    sleep_ticks(2);
    EXPECT_FALSE(timer_pending(&p->multicast_ctx.ip4_own_query.tmr)) << "no queries out of a blocking port";
    {
        // The state change is made under both locks, with rtnl taken first.
        rtnl lock;
        spin_bh_guard g(&b.br->lock);
        ASSERT_EQ(br_set_port_state(p, BR_STATE_FORWARDING), 0);
    }
    EXPECT_TRUE(timer_pending(&p->multicast_ctx.ip4_own_query.tmr));
    EXPECT_TRUE(timer_pending(&p->multicast_ctx.ip6_own_query.tmr));
    spin_bh_guard g(&b.br->lock);
    // Returns the bridge to the mode it was created in before it is destroyed. The guard is
    // declared after the bridge, so the lock is released first.
    b.br->stp_enabled = BR_NO_STP;
}

TEST(bridge_stp, a_root_block_port_never_becomes_root_port)
{
    mesh m;
    bridge& b0 = m.add_bridge();
    bridge& b1 = m.add_bridge();
    m.enable_stp();
    m.link(b0, b1);
    br_stp_set_bridge_priority(b0.br, 0x1000);
    // This is b1's end of the link. The flag is set before any time passes, so no BPDU from b0 is
    // handled without it.
    br_port_get_rtnl(m.links[0].second->dev)->flags |= BR_ROOT_BLOCK;
    m.run(45 * HZ);
    // 0 means no root port: b1 has no other link and so finds no way to the better root.
    EXPECT_EQ(b1.br->root_port, 0);
    EXPECT_NE(br_port_get_rtnl(m.links[0].second->dev)->state, BR_STATE_FORWARDING);
}

TEST(bridge_stp, bpdu_guard_disables_the_port_and_the_bpdu_is_not_processed)
{
    mesh m;
    bridge& b0 = m.add_bridge();
    bridge& b1 = m.add_bridge();
    m.enable_stp();
    m.link(b0, b1);
    // b0 has the better priority, so without the guard b1 would accept it as root.
    br_stp_set_bridge_priority(b0.br, 0x1000);
    br_stp_set_bridge_priority(b1.br, 0x2000);
    net_bridge_port* guarded = br_port_get_rtnl(m.links[0].second->dev);
    guarded->flags |= BR_BPDU_GUARD;
    // Five seconds span at least two hellos, so a BPDU is certain to have reached the guarded
    // port.
    m.run(5 * HZ);
    EXPECT_EQ(guarded->state, BR_STATE_DISABLED);
    EXPECT_TRUE(br_is_root_bridge(b1.br)) << "the better root in the BPDU was not taken";
    // The guard acts before the BPDU is counted, so even the one that triggered it leaves the
    // counter at 0.
    EXPECT_EQ(guarded->stp_xstats.rx_bpdu, 0u);
}

TEST(bridge_stp, bpdus_of_other_protocols_and_other_groups_are_ignored)
{
    bridge b;
    port_nic p(1);
    ASSERT_EQ(b.add(p), 0);
    {
        rtnl lock;
        br_stp_set_enabled(b.br, 1, nullptr);
    }
    auto bpdu = [](u8 proto_lo, u8 version, u8 last) {
        // The length field of 38 is 3 bytes of LLC plus a 35-byte configuration BPDU, of which 5
        // bytes are here and 30 in rest. The parameters vary the low byte of the protocol, the
        // version and the last byte of the destination.
        bytes f = {0x01, 0x80, 0xc2, 0x00, 0x00, last, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x00, 38,
                   0x42, 0x42, 0x03, 0x00, proto_lo, version, 0x00, 0x00};
        // Root 0x0000/00:00:00:00:00:01, a better root than any.
        bytes rest = {0x00, 0x00, 0, 0, 0, 0, 0, 1, 0, 0, 0, 4, 0x00, 0x00, 0, 0, 0, 0, 0, 1,
                      0x80, 0x01, 0, 0, 0x14, 0, 0x02, 0, 0x0f, 0};
        f.insert(f.end(), rest.begin(), rest.end());
        return f;
    };
    // Each of the three frames differs from an acceptable one in a single respect: the protocol,
    // then the version, then a destination that is no longer the bridge's group address.
    p.receive(bpdu(0x01, 0, 0x00));
    p.receive(bpdu(0x00, 2, 0x00));
    b.br->group_addr[5] = 0x08;
    p.receive(bpdu(0x00, 0, 0x00));
    EXPECT_TRUE(br_is_root_bridge(b.br));
    EXPECT_EQ(b.port(p)->stp_xstats.rx_bpdu, 0u);
    // With the address restored, the frame refused just before is accepted, which shows that the
    // group address alone was the reason.
    b.br->group_addr[5] = 0x00;
    p.receive(bpdu(0x00, 0, 0x00));
    EXPECT_EQ(b.port(p)->stp_xstats.rx_bpdu, 1u);
    EXPECT_FALSE(br_is_root_bridge(b.br)) << "a valid BPDU with a better root is taken";
}

}  // namespace
}  // namespace brtest
