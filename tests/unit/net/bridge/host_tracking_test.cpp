// Explicit host tracking on frames scapy builds: two IGMPv3 or MLDv2 hosts
// behind one fast-leave port, each with its own IP source. A source stays
// while some host still names it and leaves at once with the last one; the
// host limit, the zero-source entry of EXCLUDE-mode hosts and the flush of
// a host changing to INCLUDE. Long timers fire up to an eighth late (the
// timer wheel's granularity).
#include <set>

#include "bridge_support.h"

namespace brtest {
namespace {

struct erig {
    bridge b;
    port_nic p1{1}, p2{2}, p3{3};
    std::map<std::string, bytes> f = load_frames();
    explicit erig(bool fast_leave = true, bool mld = false)
    {
        EXPECT_EQ(b.add(p1), 0);
        EXPECT_EQ(b.add(p2), 0);
        EXPECT_EQ(b.add(p3), 0);
        EXPECT_EQ(br_multicast_set_igmp_version(&b.br->multicast_ctx, 3), 0);
        EXPECT_EQ(br_multicast_set_mld_version(&b.br->multicast_ctx, 2), 0);
        EXPECT_EQ(br_multicast_set_querier(&b.br->multicast_ctx, 1), 0);
        if (mld)
            br_opt_toggle(b.br, BROPT_HAS_IPV6_ADDR, true);
        sleep_ticks(11 * HZ);
        if (fast_leave)
            b.port(p1)->flags |= BR_MULTICAST_FAST_LEAVE;
        take();
    }
    void take()
    {
        for (port_nic* p : {&p1, &p2, &p3})
            p->take();
    }
    void rx(const char* name) { p1.receive(f.at(name)); }
    net_bridge_port_group* pg(bool ip6 = false)
    {
        br_ip k{};
        if (ip6) {
            k.proto = cpu_to_be16(ETH_P_IPV6);
            k.dst.ip6.s6_addr[0] = 0xff;
            k.dst.ip6.s6_addr[1] = 0x1e;
            k.dst.ip6.s6_addr[15] = 3;
        } else {
            k.proto = cpu_to_be16(ETH_P_IP);
            k.dst.ip4 = cpu_to_be32(0xef010301u);
        }
        spin_bh_guard g(&b.br->multicast_lock);
        net_bridge_mdb_entry* mp = br_mdb_ip_get(b.br, &k);
        return mp ? mp->ports : nullptr;
    }
    // The last byte of each source of the port group.
    std::set<int> sources(bool ip6 = false)
    {
        std::set<int> s;
        net_bridge_port_group* g = pg(ip6);
        if (!g)
            return s;
        net_bridge_group_src* ent;
        hlist_for_each_entry(ent, &g->src_list, node)
            s.insert(ip6 ? ent->addr.src.ip6.s6_addr[15] : int(be32_to_cpu(ent->addr.src.ip4) & 0xff));
        return s;
    }
    // The tracked hosts (last address byte) and their entry counts.
    std::map<int, unsigned> hosts(bool ip6 = false)
    {
        std::map<int, unsigned> h;
        net_bridge_port_group* g = pg(ip6);
        if (!g)
            return h;
        for (rb_node* n = rb_first(&g->eht_host_tree); n; n = rb_next(n)) {
            auto* host = container_of(n, net_bridge_eht_host, rb_node_);
            h[ip6 ? host->h_addr.ip6.s6_addr[15] : int(be32_to_cpu(host->h_addr.ip4) & 0xff)] = host->num_entries;
        }
        return h;
    }
    // The tracked sources: last address byte -> number of hosts naming it.
    std::map<int, int> sets(bool ip6 = false)
    {
        std::map<int, int> s;
        net_bridge_port_group* g = pg(ip6);
        if (!g)
            return s;
        for (rb_node* n = rb_first(&g->eht_set_tree); n; n = rb_next(n)) {
            auto* set = container_of(n, net_bridge_eht_set, rb_node_);
            int cnt = 0;
            for (rb_node* e = rb_first(&set->entry_tree); e; e = rb_next(e))
                cnt++;
            s[ip6 ? set->src_addr.ip6.s6_addr[15] : int(be32_to_cpu(set->src_addr.ip4) & 0xff)] = cnt;
        }
        return s;
    }
    net_bridge_eht_host* host(int n)
    {
        net_bridge_port_group* g = pg();
        if (!g)
            return nullptr;
        for (rb_node* r = rb_first(&g->eht_host_tree); r; r = rb_next(r)) {
            auto* h = container_of(r, net_bridge_eht_host, rb_node_);
            if (int(be32_to_cpu(h->h_addr.ip4) & 0xff) == n)
                return h;
        }
        return nullptr;
    }
    std::set<int> data_ports(int src)
    {
        take();
        const bytes& d = f.at("sg_data_" + std::to_string(src));
        p3.receive(d);
        std::set<int> s;
        int n = 1;
        for (port_nic* p : {&p1, &p2}) {
            for (auto& w : p->take())
                if (w == d)
                    s.insert(n);
            n++;
        }
        return s;
    }
};

using std::map;
using std::set;

TEST(bridge_host_tracking, without_fast_leave_no_host_is_tracked)
{
    erig r(false);
    r.rx("eht_isin_s1_h1");
    r.rx("eht_isin_s1_h2");
    ASSERT_NE(r.pg(), nullptr);
    EXPECT_TRUE(r.hosts().empty());
    EXPECT_TRUE(r.sets().empty());
    EXPECT_EQ(r.b.port(r.p1)->mcast_eht_hosts_cnt, 0u);
    // A block only starts a group-and-source query round: S1 stays.
    r.rx("eht_block_s1_h1");
    EXPECT_EQ(r.sources(), set<int>{1});
}

TEST(bridge_host_tracking, a_source_goes_with_the_last_host_that_blocks_it_and_the_port_group_follows)
{
    erig r;
    r.rx("eht_isin_s1_h1");
    r.rx("eht_isin_s1_h2");
    EXPECT_EQ(r.hosts(), (map<int, unsigned>{{1, 1}, {2, 1}}));
    EXPECT_EQ(r.sets(), (map<int, int>{{1, 2}}));
    EXPECT_EQ(r.b.port(r.p1)->mcast_eht_hosts_cnt, 2u);
    EXPECT_EQ(r.data_ports(1), set<int>{1});
    // Host 1 blocks S1: host 2 still wants it.
    r.rx("eht_block_s1_h1");
    EXPECT_EQ(r.sources(), set<int>{1});
    EXPECT_EQ(r.hosts(), (map<int, unsigned>{{2, 1}}));
    EXPECT_EQ(r.data_ports(1), set<int>{1});
    // Host 2 blocks it too: S1 goes at once, and with no source left the
    // whole port group.
    r.rx("eht_block_s1_h2");
    EXPECT_EQ(r.pg(), nullptr);
    EXPECT_EQ(r.b.port(r.p1)->mcast_eht_hosts_cnt, 0u);
    EXPECT_EQ(r.data_ports(1), set<int>{});
}

TEST(bridge_host_tracking, mldv2_hosts_are_tracked_the_same_way)
{
    erig r(true, true);
    r.rx("eht6_isin_s1_h1");
    r.rx("eht6_isin_s1_h2");
    EXPECT_EQ(r.hosts(true), (map<int, unsigned>{{1, 1}, {2, 1}}));
    r.rx("eht6_block_s1_h2");
    EXPECT_EQ(r.sources(true), set<int>{1});
    r.rx("eht6_block_s1_h1");
    EXPECT_EQ(r.pg(true), nullptr);
}

TEST(bridge_host_tracking, the_host_limit_leaves_later_hosts_untracked)
{
    erig r;
    EXPECT_EQ(br_multicast_eht_set_hosts_limit(r.b.port(r.p1), 0), -EINVAL);
    EXPECT_EQ(r.b.port(r.p1)->mcast_eht_hosts_limit, 512u);
    EXPECT_EQ(br_multicast_eht_set_hosts_limit(r.b.port(r.p1), 1), 0);
    r.rx("eht_isin_s1_h1");
    r.rx("eht_isin_s1_h2");
    EXPECT_EQ(r.hosts(), (map<int, unsigned>{{1, 1}}));
    EXPECT_EQ(r.sets(), (map<int, int>{{1, 1}}));
    // The first host's tracking goes on: it adds S3.
    r.rx("eht_allow_s3_h1");
    EXPECT_EQ(r.hosts(), (map<int, unsigned>{{1, 2}}));
    EXPECT_EQ(r.sources(), (set<int>{1, 3}));
    EXPECT_EQ(r.b.port(r.p1)->mcast_eht_hosts_cnt, 1u);
}

TEST(bridge_host_tracking, an_exclude_host_has_one_uncounted_zero_source_entry_and_to_in_flushes_it)
{
    erig r;
    r.rx("eht_isin_s1_h1");
    r.rx("eht_toex_h1");
    net_bridge_eht_host* h = r.host(1);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->filter_mode, BR_MCAST_EXCLUDE);
    EXPECT_EQ(h->num_entries, 0u);
    // The zero source only: the change to EXCLUDE flushed S1.
    EXPECT_EQ(r.sets(), (map<int, int>{{0, 1}}));
    // Blocking in EXCLUDE mode records an excluded source (counted).
    r.rx("eht_block_s1_h1");
    EXPECT_EQ(r.hosts(), (map<int, unsigned>{{1, 1}}));
    EXPECT_EQ(r.sets(), (map<int, int>{{0, 1}, {1, 1}}));
    // An ALLOW naming the zero source removes the uncounted entry: the
    // count of the real ones stays.
    r.rx("eht_allow_zero_h1");
    EXPECT_EQ(r.hosts(), (map<int, unsigned>{{1, 1}}));
    EXPECT_EQ(r.sets(), (map<int, int>{{1, 1}}));
    // TO_IN {S2}: the host's entries are flushed first and it is INCLUDE
    // with S2 only; S1, named by no host any more, leaves the port group.
    r.rx("eht_toin_s2_h1");
    h = r.host(1);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->filter_mode, BR_MCAST_INCLUDE);
    EXPECT_EQ(h->num_entries, 1u);
    EXPECT_EQ(r.sets(), (map<int, int>{{2, 1}}));
    EXPECT_EQ(r.sources().count(1), 0u);
}

TEST(bridge_host_tracking, sets_expire_with_the_membership_interval_and_a_deleted_port_group_takes_them)
{
    erig r;
    r.rx("eht_isin_s1_h1");
    r.rx("eht_isin_s1_h2");
    sleep_ticks(300 * HZ);  // 260 s, and the timer wheel may be an eighth late
    EXPECT_TRUE(r.hosts().empty());
    EXPECT_EQ(r.b.port(r.p1)->mcast_eht_hosts_cnt, 0u);
    // Again, then the port leaves the bridge with its tracked hosts.
    r.rx("eht_isin_s1_h1");
    EXPECT_EQ(r.b.port(r.p1)->mcast_eht_hosts_cnt, 1u);
    EXPECT_EQ(r.b.del(r.p1), 0);
    dptest::drain();
    EXPECT_EQ(r.pg(), nullptr);
}

// A random run of IS_IN, TO_IN, ALLOW and BLOCK records from four hosts,
// against a model of per-host tracking: each host's sources are what it
// asked for (ALLOW and IS_IN add, BLOCK removes, TO_IN replaces), the
// tracked sources and the port group's sources are their union, and the
// port group goes when no host is left.
TEST(bridge_host_tracking, random_include_records_from_four_hosts_follow_the_model)
{
    erig r;
    std::map<int, std::set<int>> want;  // host -> sources
    bool exists = false;
    for (int i = 0; i < 400; i++) {
        char name[32];
        snprintf(name, sizeof name, "eht_rand_%03d", i);
        const bytes& fr = r.f.at(name);
        const int host = fr[29];
        const size_t igmp = 14 + (fr[14] & 0x0f) * 4u;
        const int type = fr[igmp + 8];
        const int nsrcs = (fr[igmp + 10] << 8) | fr[igmp + 11];
        std::set<int> srcs;
        for (int k = 0; k < nsrcs; k++)
            srcs.insert(fr[igmp + 16 + 4 * k + 3]);
        SCOPED_TRACE(std::string(name) + " host " + std::to_string(host) + " type " + std::to_string(type));
        switch (type) {
        case 1:  // IS_IN
        case 5:  // ALLOW
            want[host].insert(srcs.begin(), srcs.end());
            exists = true;
            break;
        case 3:  // TO_IN
            if (!exists && srcs.empty())
                break;
            want[host] = srcs;
            exists = true;
            break;
        case 6:  // BLOCK
            if (!exists)
                break;
            for (int sn : srcs)
                want[host].erase(sn);
            break;
        }
        std::map<int, unsigned> hosts;
        std::map<int, int> sets;
        std::set<int> all;
        for (auto& [h, ss] : want) {
            if (ss.empty())
                continue;
            hosts[h] = unsigned(ss.size());
            for (int sn : ss) {
                sets[sn]++;
                all.insert(sn);
            }
        }
        if (exists && hosts.empty() && (type == 3 || type == 6)) {
            exists = false;  // the last host left: the port group goes
            want.clear();
        }
        r.rx(name);
        ASSERT_EQ(r.pg() != nullptr, exists);
        if (!exists)
            continue;
        ASSERT_EQ(r.hosts(), hosts);
        ASSERT_EQ(r.sets(), sets);
        ASSERT_EQ(r.sources(), all);
        ASSERT_EQ(r.b.port(r.p1)->mcast_eht_hosts_cnt, unsigned(hosts.size()));
    }
}

}  // namespace
}  // namespace brtest
