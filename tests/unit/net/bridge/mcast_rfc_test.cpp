// Snooping against a model of IGMPv3 and MLDv2 router state (RFC 3376 6.4,
// RFC 3810 7.4): the model (tests/fixtures/bridge/mcast_rfc_model.py) sends
// random group records of all six types, with up to 32 sources, from hosts
// behind fast-leave and normal ports, lets virtual time pass, and after each
// step compares the MDB (filter modes, sources, timers, host tracking, S,G
// entries), the group and group-and-source queries on the wires and the
// ports data from random sources reaches. This program answers its requests.
//
// The number of steps is ORVEK_MCAST_STEPS (300 by default) and the seed
// ORVEK_MCAST_SEED (fixed by default). A long run:
//   ORVEK_MCAST_STEPS=20000 ORVEK_MCAST_SEED=$RANDOM
//       build/host/tests/unit/unit_net_bridge --gtest_filter='bridge_mcast_rfc.random*'
// (one command line).
// The model prints what the run covered ("RFC model agrees: ...") or, on a
// disagreement, the difference and the steps that led to it.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>

#include "bridge_support.h"
#include "support/own_process.h"
#include "support/tshark.h"

#include <orvek/addrconf.h>
#include <orvek/inet.h>

extern char** environ;

namespace brtest {
namespace {

struct rfc_rig {
    bridge b;
    port_nic p1{1}, p2{2}, p3{3}, p4{4};
    port_nic* ports[4] = {&p1, &p2, &p3, &p4};
    rfc_rig()
    {
        for (port_nic* p : ports)
            EXPECT_EQ(b.add(*p), 0);
        {
            // An address for the bridge's MLD queries.
            rtnl lock;
            inet6_dev* idev = ipv6_find_idev(b.dev);
            EXPECT_FALSE(IS_ERR_OR_NULL(idev));
            in6_addr a{};
            EXPECT_EQ(in6_pton("2001:db8::fe", -1, a.s6_addr, -1, nullptr), 1);
            ifa6_config cfg = {.pfx = &a,
                               .plen = 64,
                               .ifa_proto = 0,
                               .peer_pfx = nullptr,
                               .rt_priority = 0,
                               .ifa_flags = IFA_F_PERMANENT | IFA_F_NODAD,
                               .preferred_lft = INFINITY_LIFE_TIME,
                               .valid_lft = INFINITY_LIFE_TIME,
                               .scope = u16(ipv6_addr_scope(&a))};
            inet6_ifaddr* ifp = ipv6_add_addr(idev, &cfg, true, nullptr);
            EXPECT_FALSE(IS_ERR(ifp));
            if (!IS_ERR(ifp))
                in6_ifa_put(ifp);
        }
        net_bridge_mcast_ctx* c = &b.br->multicast_ctx;
        EXPECT_EQ(br_multicast_set_igmp_version(c, 3), 0);
        EXPECT_EQ(br_multicast_set_mld_version(c, 2), 0);
        EXPECT_EQ(br_multicast_set_querier(c, 1), 0);
        // Past the query-delay window, so a querier counts.
        sleep_ticks(11 * HZ);
        b.port(p1)->flags |= BR_MULTICAST_FAST_LEAVE;
        b.port(p3)->flags |= BR_MULTICAST_FAST_LEAVE;
        for (port_nic* p : ports)
            p->take();
    }
    ~rfc_rig()
    {
        rtnl lock;
        addrconf_ifdown(b.dev, true);
    }
    int port_index(const net_bridge_port* p)
    {
        for (int i = 0; i < 4; i++)
            if (b.port(*ports[i]) == p)
                return i + 1;
        return 0;
    }
};

std::string hex(const void* p, size_t n)
{
    std::string s;
    char buf[3];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(buf, sizeof buf, "%02x", static_cast<const u8*>(p)[i]);
        s += buf;
    }
    return s;
}

bytes unhex(const std::string& s)
{
    bytes b;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        b.push_back(u8(std::stoi(s.substr(i, 2), nullptr, 16)));
    return b;
}

// An address of the MDB as 16 bytes, an IPv4 address in the first 4.
std::string addr16(be16 proto, const void* a)
{
    if (proto == cpu_to_be16(ETH_P_IP))
        return hex(a, 4) + std::string(24, '0');
    return hex(a, 16);
}

// The source flags the model follows: selected for the next query, and its
// S,G port group installed.
constexpr u8 SRC_SEND = 0x02, SRC_INSTALLED = 0x04;

std::string timer_text(const timer* t) { return timer_pending(t) ? std::to_string(t->expires) : "-"; }

// The MDB in the model's terms, one line per port group, source, tracked
// host and tracked source.
std::string dump_state(rfc_rig& r)
{
    std::ostringstream o;
    net_bridge* br = r.b.br;
    spin_bh_guard g(&br->multicast_lock);
    net_bridge_mdb_entry* mp;
    hlist_for_each_entry(mp, &br->mdb_list, mdb_node) {
        const be16 proto = mp->addr.proto;
        const int fam = proto == cpu_to_be16(ETH_P_IP) ? 4 : 6;
        const std::string grp = addr16(proto, &mp->addr.dst);
        const bool star = proto == cpu_to_be16(ETH_P_IP) ? mp->addr.src.ip4 == be32{} : ipv6_addr_any(&mp->addr.src.ip6);
        const std::string src = star ? "-" : addr16(proto, &mp->addr.src);
        // An entry the data path's lookup does not find is shown as such.
        if (br_mdb_ip_get(br, &mp->addr) != mp)
            o << "X " << fam << " " << grp << " " << src << " not in the table\n";
        // So is one without members.
        if (!mp->ports)
            o << "E " << fam << " " << grp << " " << src << " " << mp->host_joined << " " << timer_text(&mp->tmr)
              << " without port groups\n";
        for (net_bridge_port_group* pg = mp->ports; pg; pg = pg->next) {
            const int port = r.port_index(pg->key.port);
            o << "P " << fam << " " << grp << " " << src << " " << port << " " << unsigned(pg->filter_mode) << " "
              << unsigned(pg->flags & (MDB_PG_FLAGS_STAR_EXCL | MDB_PG_FLAGS_BLOCKED)) << " "
              << timer_text(&pg->tmr) << "\n";
            if (!star)
                continue;
            net_bridge_group_src* ent;
            hlist_for_each_entry(ent, &pg->src_list, node)
                o << "S " << fam << " " << grp << " " << port << " " << addr16(proto, &ent->addr.src) << " "
                  << unsigned(ent->flags & (SRC_SEND | SRC_INSTALLED)) << " " << timer_text(&ent->tmr)
                  << "\n";
            for (rb_node* n = rb_first(&pg->eht_host_tree); n; n = rb_next(n)) {
                auto* h = container_of(n, net_bridge_eht_host, rb_node_);
                o << "H " << fam << " " << grp << " " << port << " " << hex(&h->h_addr, 16) << " "
                  << unsigned(h->filter_mode) << " " << h->num_entries << "\n";
            }
            for (rb_node* n = rb_first(&pg->eht_set_tree); n; n = rb_next(n)) {
                auto* set = container_of(n, net_bridge_eht_set, rb_node_);
                o << "T " << fam << " " << grp << " " << port << " " << hex(&set->src_addr, 16) << " "
                  << set->tmr.expires << " ";
                bool first = true;
                for (rb_node* e = rb_first(&set->entry_tree); e; e = rb_next(e)) {
                    auto* se = container_of(e, net_bridge_eht_set_entry, rb_node_);
                    o << (first ? "" : ",") << hex(&se->h_addr, 16) << ":" << se->tmr.expires;
                    first = false;
                }
                o << "\n";
            }
        }
    }
    o << "end\n";
    return o.str();
}

// Runs the model with the given seed and number of steps and answers its
// requests; the model's verdict, or "" when it ran to the end.
std::string run_campaign(rfc_rig& r, unsigned long seed, unsigned long steps)
{
    int to_model[2], from_model[2];
    EXPECT_EQ(pipe(to_model), 0);
    EXPECT_EQ(pipe(from_model), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_model[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from_model[1], 1);
    for (int fd : {to_model[0], to_model[1], from_model[0], from_model[1]})
        posix_spawn_file_actions_addclose(&fa, fd);
    std::string model = std::string(ORVEK_BRIDGE_FIXTURES) + "/mcast_rfc_model.py";
    std::string seed_s = std::to_string(seed), steps_s = std::to_string(steps);
    char* argv[] = {const_cast<char*>(ORVEK_PYTHON3), model.data(), seed_s.data(), steps_s.data(), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, ORVEK_PYTHON3, &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(to_model[0]);
    close(from_model[1]);
    FILE* in = fdopen(from_model[0], "r");
    FILE* out = fdopen(to_model[1], "w");
    std::string verdict = "the model ended without a verdict";
    char* line = nullptr;
    size_t cap = 0;
    auto reply = [&](const std::string& s) {
        std::fputs(s.c_str(), out);
        std::fflush(out);
    };
    auto now = [] { return "ok " + std::to_string(jiffies) + "\n"; };
    while (getline(&line, &cap, in) > 0) {
        std::istringstream l(line);
        std::string cmd;
        l >> cmd;
        if (cmd == "now") {
            reply("now " + std::to_string(jiffies) + "\n");
        } else if (cmd == "rx") {
            int port;
            std::string h;
            l >> port >> h;
            r.ports[port - 1]->receive(unhex(h));
            reply(now());
        } else if (cmd == "sleep") {
            unsigned long t;
            l >> t;
            sleep_ticks(t);
            reply(now());
        } else if (cmd == "state") {
            reply(dump_state(r));
        } else if (cmd == "wire") {
            std::string s;
            for (int i = 0; i < 4; i++)
                for (auto& w : r.ports[i]->take())
                    s += "f " + std::to_string(i + 1) + " " + hex(w.data(), w.size()) + "\n";
            reply(s + "end\n");
        } else if (cmd == "data") {
            std::string h;
            l >> h;
            std::string pending;
            for (int i = 0; i < 4; i++)
                for (auto& w : r.ports[i]->take())
                    pending += "f " + std::to_string(i + 1) + " " + hex(w.data(), w.size()) + "\n";
            EXPECT_EQ(pending, "") << "frames left on the wires before a data check";
            const bytes frame = unhex(h);
            r.p4.receive(frame);
            std::string s = "ports";
            for (int i = 0; i < 4; i++) {
                bool got = false;
                for (auto& w : r.ports[i]->take())
                    got = got || w == frame;
                if (got)
                    s += " " + std::to_string(i + 1);
            }
            reply(s + "\n");
        } else if (cmd == "done") {
            verdict = "";
            break;
        } else if (cmd == "fail") {
            verdict = line + 5;
            break;
        } else {
            verdict = std::string("unknown request: ") + line;
            break;
        }
    }
    std::free(line);
    std::fclose(out);
    std::fclose(in);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    if (verdict.empty()) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    return verdict;
}

unsigned long env_number(const char* name, unsigned long def)
{
    const char* v = std::getenv(name);
    return v && *v ? std::strtoul(v, nullptr, 10) : def;
}

// In a process of its own, so that the run starts where the jiffies do and
// crosses their wrap in its first minutes.
TEST(bridge_mcast_rfc, random_records_agree_with_the_router_state_model)
{
    if (test_support::ran_in_own_process())
        return;
    rfc_rig r;
    const unsigned long seed = env_number("ORVEK_MCAST_SEED", 3376);
    const unsigned long steps = env_number("ORVEK_MCAST_STEPS", 300);
    EXPECT_EQ(run_campaign(r, seed, steps), "") << "seed " << seed << ", " << steps << " steps";
}

// ---- Source-filtering edge cases the model found ----

// The frames of mcast_edge_frames.py, built by scapy when the test runs.
std::map<std::string, bytes> edge_frames()
{
    std::map<std::string, bytes> out;
    std::string cmd = std::string(ORVEK_PYTHON3) + " " + ORVEK_BRIDGE_FIXTURES + "/mcast_edge_frames.py";
    FILE* p = popen(cmd.c_str(), "r");
    char* line = nullptr;
    size_t cap = 0;
    while (p && getline(&line, &cap, p) > 0) {
        std::istringstream l(line);
        std::string name, h;
        l >> name >> h;
        out[name] = unhex(h);
    }
    std::free(line);
    EXPECT_EQ(p ? pclose(p) : -1, 0);
    return out;
}

// Three ports without fast leave; hosts 1 and 4 of the frames are behind
// ports 1 and 2, data comes in on port 3. IGMPv3 querier.
struct edge_rig {
    bridge b;
    port_nic p1{1}, p2{2}, p3{3};
    std::map<std::string, bytes> f = edge_frames();
    edge_rig()
    {
        for (port_nic* p : {&p1, &p2, &p3})
            EXPECT_EQ(b.add(*p), 0);
        EXPECT_EQ(br_multicast_set_igmp_version(&b.br->multicast_ctx, 3), 0);
        EXPECT_EQ(br_multicast_set_querier(&b.br->multicast_ctx, 1), 0);
        sleep_ticks(11 * HZ);
        take();
    }
    void take()
    {
        for (port_nic* p : {&p1, &p2, &p3})
            p->take();
    }
    void rx(port_nic& p, const char* name) { p.receive(f.at(name)); }
    std::set<int> data_ports()
    {
        take();
        const bytes& d = f.at("data_s1");
        p3.receive(d);
        std::set<int> out;
        int n = 1;
        for (port_nic* p : {&p1, &p2}) {
            for (auto& w : p->take())
                if (w == d)
                    out.insert(n);
            n++;
        }
        return out;
    }
    br_ip key(bool with_s1)
    {
        br_ip k{};
        k.proto = cpu_to_be16(ETH_P_IP);
        k.dst.ip4 = cpu_to_be32(0xef050001u);
        if (with_s1)
            k.src.ip4 = cpu_to_be32(0x0a090001u);
        return k;
    }
    net_bridge_mdb_entry* entry(bool with_s1 = false)
    {
        br_ip k = key(with_s1);
        spin_bh_guard g(&b.br->multicast_lock);
        return br_mdb_ip_get(b.br, &k);
    }
};

using std::set;

TEST(bridge_mcast_rfc, a_record_that_leaves_include_mode_without_sources_ends_the_membership)
{
    // ALLOW with no sources, IS_IN and TO_IN whose sources are all invalid:
    // INCLUDE {} is no membership, so no entry stays (it had no timer).
    for (const char* name : {"allow_none_h4", "isin_bad_h4", "toin_bad_h4"}) {
        edge_rig r;
        r.rx(r.p2, name);
        // The entry without members goes on the next tick.
        sleep_ticks(2);
        EXPECT_EQ(r.entry(), nullptr) << name;
        EXPECT_EQ(br_multicast_ngroups_get(&r.b.port(r.p2)->multicast_ctx), 0u) << name;
    }
    // A real source keeps the membership.
    edge_rig r;
    r.rx(r.p2, "allow_s1_h4");
    ASSERT_NE(r.entry(), nullptr);
    EXPECT_EQ(r.data_ports(), set<int>{2});
}

TEST(bridge_mcast_rfc, an_exclude_port_that_drops_a_source_others_list_still_gets_its_traffic)
{
    edge_rig r;
    // Port 2: EXCLUDE with S1 requested; port 1: INCLUDE {S1}.
    r.rx(r.p2, "toex_none_h4");
    r.rx(r.p2, "allow_s1_h4");
    r.rx(r.p1, "allow_s1_h1");
    EXPECT_EQ(r.data_ports(), (set<int>{1, 2}));
    // IS_EX {} on port 2: S1 leaves its list, it now wants every source.
    r.rx(r.p2, "isex_none_h4");
    EXPECT_EQ(r.data_ports(), (set<int>{1, 2}));
    net_bridge_mdb_entry* sg = r.entry(true);
    ASSERT_NE(sg, nullptr);
    net_bridge_port_group* pg = sg->ports;
    while (pg && pg->key.port != r.b.port(r.p2))
        pg = pg->next;
    ASSERT_NE(pg, nullptr);
    EXPECT_EQ(pg->flags & (MDB_PG_FLAGS_STAR_EXCL | MDB_PG_FLAGS_BLOCKED), MDB_PG_FLAGS_STAR_EXCL);
}

TEST(bridge_mcast_rfc, an_s_g_entry_that_lost_its_last_member_does_not_hold_back_traffic)
{
    edge_rig r;
    // Port 1 EXCLUDE {}; port 2 INCLUDE {S1}: S1 has an S,G entry.
    r.rx(r.p1, "toex_none_h1");
    r.rx(r.p2, "allow_s1_h4");
    ASSERT_NE(r.entry(true), nullptr);
    EXPECT_EQ(r.data_ports(), (set<int>{1, 2}));
    // Port 2 goes to EXCLUDE {}: the S,G entry loses every member and is
    // deleted on the next tick; until then S1 follows the *,G entry.
    r.rx(r.p2, "isex_none_h4");
    EXPECT_EQ(r.data_ports(), (set<int>{1, 2}));
    sleep_ticks(2);
    EXPECT_EQ(r.entry(true), nullptr);
    EXPECT_EQ(r.data_ports(), (set<int>{1, 2}));
}

// In a process of its own, so that the jiffies have not wrapped yet: a
// source armed for the membership interval expires after the wrap, and a
// BLOCK must still bring it down to the last member query time and query it.
TEST(bridge_mcast_rfc, a_source_query_across_the_jiffies_wrap_lowers_the_timer)
{
    if (test_support::ran_in_own_process())
        return;
    edge_rig r;
    net_bridge_mcast_ctx* c = &r.b.br->multicast_ctx;
    const unsigned long lmqt = c->multicast_last_member_count * c->multicast_last_member_interval;
    // Close enough to the wrap that the membership interval crosses it.
    while (jiffies + c->multicast_membership_interval > jiffies)
        sleep_ticks(10 * HZ);
    ASSERT_GT(jiffies + lmqt, jiffies) << "too close to the wrap";
    r.rx(r.p2, "allow_s1_h4");
    r.take();
    r.rx(r.p2, "block_s1_h4");
    net_bridge_mdb_entry* mp = r.entry();
    ASSERT_NE(mp, nullptr);
    ASSERT_NE(mp->ports, nullptr);
    net_bridge_group_src* src = hlist_entry(mp->ports->src_list.first, net_bridge_group_src, node);
    ASSERT_NE(src, nullptr);
    EXPECT_EQ(src->tmr.expires, jiffies + lmqt);
    auto q = r.p2.take();
    auto rows = testsupport::tshark_fields(testsupport::LINK_ETHERNET, q, {},
                                           {"igmp.type", "igmp.maddr", "igmp.s", "igmp.saddr"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"0x11", "239.5.0.1", "1", "10.9.0.1"}));
    // Two retransmissions in all, then the source is gone.
    sleep_ticks(lmqt + lmqt / 8 + 10);
    EXPECT_EQ(r.entry(), nullptr);
}

}  // namespace
}  // namespace brtest
