// Adjacency against a graph model: random links, unlinks and lower-device
// changes over ten devices, with the model's errors, levels (longest paths
// over the edges not hidden by a change) and walk visits (one per path).
#include <map>
#include <memory>
#include <random>
#include <set>

#include "dev_support.h"

namespace adjacency_test {

using namespace orvek;
using namespace devtest;

namespace {

// Drives the linking of upper and lower devices and checks it, first against a small model and
// then in fixed scenarios. The model, graph, stores edges by (lower, upper) index and works out
// levels, paths and errors by plain recursion, with nothing cached. ten_nics maps those indices to
// registered devices, and check_against compares the two sides. The random case applies every
// operation to both, so each real call needs its matching model call, including the hiding of an
// edge while a replacement is pending. Cases that link devices hold the rtnl throughout and unlink
// before the devices are destroyed.
struct edge_state {
    bool master = false;
    // Set while a replacement of this edge is pending: levels and reachability skip it, but the
    // edge still exists.
    bool ignored = false;
    // Exceeds 1 when a master link is added over an existing plain edge. That edge then stays a
    // plain one, and needs as many unlinks as it had links.
    int count = 0;
};

// Edges (lower, upper) of the model.
struct graph {
    int n;
    std::map<std::pair<int, int>, edge_state> edges;

    // Depth-first search over the edges. It ends because link never lets visible edges form a
    // loop. A device does not reach itself through zero edges, which is why link tests d == u
    // separately.
    bool reach_up(int from, int to, bool skip_ignored) const
    {
        for (auto& [e, s] : edges)
            if (e.first == from && !(skip_ignored && s.ignored))
                if (e.second == to || reach_up(e.second, to, skip_ignored))
                    return true;
        return false;
    }
    // A device without uppers is at level 1. In a chain 0, 1, 2, device 2 gives 1, device 1 gives
    // 2 and device 0 gives 3; with several uppers the longest path counts.
    int upper_level(int d) const
    {
        int m = 0;
        for (auto& [e, s] : edges)
            if (e.first == d && !s.ignored)
                m = std::max(m, upper_level(e.second));
        return m + 1;
    }
    int lower_level(int d) const
    {
        int m = 0;
        for (auto& [e, s] : edges)
            if (e.second == d && !s.ignored)
                m = std::max(m, lower_level(e.first));
        return m + 1;
    }
    // Returns hidden master edges too, leaving the caller to look at ignored. The pointer is into
    // the map and lives as long as its edge.
    const edge_state* master_of(int d) const
    {
        for (auto& [e, s] : edges)
            if (e.first == d && s.master)
                return &s;
        return nullptr;
    }
    // Gives -1 when there is no master upper. There is at most one to find, since link refuses a
    // second while the first is visible.
    int master_upper(int d) const
    {
        for (auto& [e, s] : edges)
            if (e.first == d && s.master)
                return e.second;
        return -1;
    }
    // Number of upward paths from d to every device.
    void paths_up(int d, std::map<int, int>* out) const
    {
        // A device is counted on every arrival. If d has uppers x and y, both below t, then t ends
        // at 2, because the recursion goes on from x and from y. Hidden edges are counted as well.
        for (auto& [e, s] : edges)
            if (e.first == d) {
                (*out)[e.second]++;
                paths_up(e.second, out);
            }
    }
    // The order of the tests decides which error is given when several apply: loops first, then
    // depth, then duplicates. On 0 the edge has been added or its count raised; on an error the
    // model is unchanged.
    int link(int d, int u, bool master)
    {
        if (d == u || reach_up(u, d, true))
            return -EBUSY;
        // The sum is the number of devices on the longest chain through the new edge, so 8 is
        // allowed and 9 is not.
        if (lower_level(d) + upper_level(u) > 8)
            return -EMLINK;
        if (!master) {
            // Indirect paths count too: with 0 under 1 and 1 under 2, a plain link of 0 under 2
            // already gives -EEXIST. A master link skips this test and looks just at the current
            // master.
            if (reach_up(d, u, true))
                return -EEXIST;
        } else if (const edge_state* m = master_of(d); m && !m->ignored) {
            return master_upper(d) == u ? -EEXIST : -EBUSY;
        }
        edge_state& s = edges[{d, u}];
        // The kind is fixed by the first link; a later one raises the count alone.
        if (s.count == 0)
            s.master = master;
        s.count++;
        return 0;
    }
    // The edge must exist, as the iterator is used unchecked. One call takes back one link.
    void unlink(int d, int u)
    {
        auto it = edges.find({d, u});
        if (--it->second.count == 0)
            edges.erase(it);
    }
    void set_ignored(int lower, int upper, bool v)
    {
        // A missing edge is left alone rather than created, which indexing the map would do.
        auto it = edges.find({lower, upper});
        if (it != edges.end())
            it->second.ignored = v;
    }
};

struct visit_counter {
    std::map<net_device*, int> seen;
    // Static so that it fits the walk's plain callback, with the counter passed through data.
    // Returning 0 lets the walk continue.
    static int count(net_device* dev, void* data)
    {
        static_cast<visit_counter*>(data)->seen[dev]++;
        return 0;
    }
};

struct ten_nics {
    // Held by pointer so that a growing vector does not move or copy the NIC objects.
    std::vector<std::unique_ptr<registered_nic>> nics;
    explicit ten_nics(int n = 10)
    {
        for (int i = 0; i < n; i++)
            nics.push_back(std::make_unique<registered_nic>());
    }
    net_device* operator[](int i) const { return nics[i]->dev; }
    int index(net_device* d) const
    {
        for (size_t i = 0; i < nics.size(); i++)
            if (nics[i]->dev == d)
                return int(i);
        // An unknown device becomes key -1 in check_against, which no model path has, so the
        // comparison fails there.
        return -1;
    }
};

// Meant for moments when no replacement is pending, since the levels skip hidden edges but
// paths_up counts them. A failed ASSERT leaves this function, not its caller.
void check_against(const graph& g, const ten_nics& devs)
{
    for (int d = 0; d < g.n; d++) {
        SCOPED_TRACE("device " + std::to_string(d));
        ASSERT_EQ(devs[d]->upper_level, g.upper_level(d));
        ASSERT_EQ(devs[d]->lower_level, g.lower_level(d));
        std::map<int, int> paths;
        g.paths_up(d, &paths);
        visit_counter v;
        rcu_read_lock();
        ASSERT_EQ(netdev_walk_all_upper_dev_rcu(devs[d], visit_counter::count, &v), 0);
        rcu_read_unlock();
        std::map<int, int> got;
        for (auto& [dev, c] : v.seen)
            got[devs.index(dev)] = c;
        ASSERT_EQ(got, paths);
        int m = g.master_upper(d);
        ASSERT_EQ(netdev_master_upper_dev_get(devs[d]), m < 0 ? nullptr : devs[m]);
    }
}

}  // namespace

TEST(netdev_upper_dev_link, random_changes_follow_the_graph_model)
{
    ten_nics devs;
    global_recorder rec;
    // The 10 must match the number of devices, as check_against indexes devs up to it.
    graph g{10, {}};
    std::mt19937 rng(41);
    rtnl lock;
    for (int step = 0; step < 1500; step++) {
        SCOPED_TRACE("step " + std::to_string(step));
        // The two may be equal, which brings in the refused link of a device to itself.
        int a = int(rng() % 10), b = int(rng() % 10);
        // Out of ten values, five link, three unlink and two replace a lower device.
        unsigned what = rng() % 10;
        if (what < 5) {
            bool master = rng() % 3 == 0;
            int want = g.link(a, b, master);
            int got = master ? netdev_master_upper_dev_link(devs[a], devs[b], nullptr, nullptr, nullptr)
                             : netdev_upper_dev_link(devs[a], devs[b], nullptr);
            ASSERT_EQ(got, want) << a << "->" << b << (master ? " master" : "");
        } else if (what < 8) {
            if (g.edges.empty())
                continue;
            auto it = g.edges.begin();
            std::advance(it, rng() % g.edges.size());
            // Copies the pair, since g.unlink may erase the node it is stored in before the real
            // unlink uses it.
            auto [d, u] = it->first;
            g.unlink(d, u);
            netdev_upper_dev_unlink(devs[d], devs[u]);
        } else {
            // Replace a lower device of `b` (old, possibly none) by `a`.
            std::vector<int> lowers;
            for (auto& [e, s] : g.edges)
                if (e.second == b)
                    lowers.push_back(e.first);
            // With no lowers, and one time in four otherwise, the change has no old device and is
            // just a new link that can be aborted.
            int old = (lowers.empty() || rng() % 4 == 0) ? -1 : lowers[rng() % lowers.size()];
            // Must come before g.link. If a is below old and old below b, a reaches b only through
            // this edge; hidden, it lets the replacement through instead of giving -EEXIST.
            if (old >= 0 && old != a)
                g.set_ignored(old, b, true);
            int want = g.link(a, b, false);
            int got = netdev_adjacent_change_prepare(old < 0 ? nullptr : devs[old], devs[a], devs[b], nullptr);
            ASSERT_EQ(got, want) << "prepare " << old << " -> " << a << " under " << b;
            if (want) {
                // A failed preparation leaves the old edge as it was, so the model shows it again.
                if (old >= 0 && old != a)
                    g.set_ignored(old, b, false);
            } else if (rng() % 2) {
                netdev_adjacent_change_commit(old < 0 ? nullptr : devs[old], devs[a], devs[b]);
                if (old >= 0 && old != a) {
                    // Made visible before the unlink because an edge counted twice outlives it,
                    // and must not stay hidden.
                    g.set_ignored(old, b, false);
                    g.unlink(old, b);
                }
            } else {
                netdev_adjacent_change_abort(old < 0 ? nullptr : devs[old], devs[a], devs[b]);
                if (old >= 0 && old != a)
                    g.set_ignored(old, b, false);
                // Aborting takes back the link made by the preparation; the old edge is visible
                // again and remains.
                g.unlink(a, b);
            }
        }
        check_against(g, devs);
    }
    // An edge counted twice takes two turns, so the loop runs until the model is empty and not
    // once per edge.
    while (!g.edges.empty()) {
        auto [d, u] = g.edges.begin()->first;
        g.unlink(d, u);
        netdev_upper_dev_unlink(devs[d], devs[u]);
    }
    check_against(g, devs);
    rec.take();
}

TEST(netdev_upper_dev_link, nesting_stops_at_the_ninth_level)
{
    ten_nics devs(9);
    rtnl lock;
    // Seven links join devices 0 to 7 into a chain of eight, the deepest allowed.
    for (int i = 0; i < 7; i++)
        ASSERT_EQ(netdev_upper_dev_link(devs[i], devs[i + 1], nullptr), 0) << i;
    EXPECT_EQ(devs[0]->upper_level, 8);
    EXPECT_EQ(devs[7]->lower_level, 8);
    // Device 7 has lower level 8 and device 8 has upper level 1, together 9. The next line reaches
    // the same sum by extending the chain at its bottom.
    EXPECT_EQ(netdev_upper_dev_link(devs[7], devs[8], nullptr), -EMLINK);
    EXPECT_EQ(netdev_upper_dev_link(devs[8], devs[0], nullptr), -EMLINK);
    for (int i = 0; i < 7; i++)
        netdev_upper_dev_unlink(devs[i], devs[i + 1]);
    EXPECT_EQ(devs[0]->upper_level, 1);
}

TEST(netdev_upper_dev_link, events_and_a_refused_change_leave_no_edge)
{
    ten_nics devs(2);
    global_recorder rec;
    rtnl lock;
    rec.take();
    // The address of rec serves as the private pointer, merely as a value to recognise below.
    ASSERT_EQ(netdev_master_upper_dev_link(devs[0], devs[1], &rec, nullptr, nullptr), 0);
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"NETDEV_PRECHANGEUPPER tnic0", "NETDEV_CHANGEUPPER tnic0"}));
    EXPECT_EQ(netdev_lower_dev_get_private(devs[1], devs[0]), &rec);
    EXPECT_EQ(netdev_lower_dev_get_private(devs[1], nullptr), nullptr);
    // The upper device comes first in this call; swapped, the pair names no edge and the answer is
    // null.
    EXPECT_EQ(netdev_lower_dev_get_private(devs[0], devs[1]), nullptr);
    netdev_upper_dev_unlink(devs[0], devs[1]);
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"NETDEV_PRECHANGEUPPER tnic0", "NETDEV_CHANGEUPPER tnic0"}));

    // The first refusal comes before the edge is made, the second after it, so the second also
    // checks that a finished link is taken apart again.
    for (unsigned long refused : {NETDEV_PRECHANGEUPPER, NETDEV_CHANGEUPPER}) {
        rec.refusals = {{refused, "", -EOPNOTSUPP}};
        EXPECT_EQ(netdev_upper_dev_link(devs[0], devs[1], nullptr), -EOPNOTSUPP);
        EXPECT_TRUE(list_empty(&devs[0]->adj_upper));
        EXPECT_TRUE(list_empty(&devs[1]->adj_lower));
        EXPECT_EQ(devs[1]->lower_level, 1);
        // The registration's references, its transmit-queue directory's, its
        // IPv4 state's and its ARP parameters'.
        EXPECT_EQ(netdev_refcnt_read(devs[1]), 5);
    }
    // Done before the devices are destroyed, so that nothing in their teardown is refused.
    rec.refusals.clear();
    rec.take();
}

// The bonding-information event carries a copy of the record: a listener
// sees the bytes of the call, whatever the caller does with its record later.
TEST(netdev_bonding_info_change, the_event_carries_a_copy)
{
    registered_nic nic;
    // Static because the notifier is a plain function pointer, so its lambda cannot capture
    // locals.
    static std::vector<u8> seen;
    static const void* seen_at;
    notifier_block nb{};
    nb.notifier_call = [](notifier_block*, unsigned long ev, void* ptr) {
        if (ev == NETDEV_BONDING_INFO) {
            auto* info = static_cast<netdev_notifier_bonding_info*>(ptr);
            seen.assign(info->bonding_info.data, info->bonding_info.data + sizeof(info->bonding_info.data));
            // Kept for comparison only: an address other than that of bi proves the event did not
            // point at the caller's record.
            seen_at = &info->bonding_info;
        }
        return int(NOTIFY_DONE);
    };
    ASSERT_EQ(register_netdevice_notifier(&nb), 0);
    global_recorder rec;
    netdev_bonding_info bi;
    // Gives 1, 8, 15 and so on, so neighbouring bytes differ and a shifted or shortened copy would
    // show.
    for (unsigned i = 0; i < sizeof(bi.data); i++)
        bi.data[i] = u8(i * 7 + 1);
    {
        rtnl lock;
        netdev_bonding_info_change(nic.dev, &bi);
    }
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"NETDEV_BONDING_INFO " + std::string(nic->name)}));
    EXPECT_EQ(seen, std::vector<u8>(bi.data, bi.data + sizeof(bi.data)));
    EXPECT_NE(seen_at, static_cast<const void*>(&bi));
    // The block is on this stack frame and must leave the chain before the return, so nothing
    // after its registration may end the case early.
    unregister_netdevice_notifier(&nb);
}

TEST(netdev_adjacent_change, same_old_and_new_device)
{
    ten_nics devs(2);
    rtnl lock;
    ASSERT_EQ(netdev_upper_dev_link(devs[0], devs[1], nullptr), 0);
    // With the same device on both sides no edge is hidden, so the existing link counts as a
    // duplicate. The commit that follows must then not remove it either.
    EXPECT_EQ(netdev_adjacent_change_prepare(devs[0], devs[0], devs[1], nullptr), -EEXIST);
    netdev_adjacent_change_commit(devs[0], devs[0], devs[1]);
    EXPECT_TRUE(netdev_has_upper_dev(devs[0], devs[1]));
    EXPECT_EQ(devs[1]->lower_level, 2);
    netdev_upper_dev_unlink(devs[0], devs[1]);
}

TEST(netdev_lower_iterators, both_conventions)
{
    ten_nics devs(3);
    rtnl lock;
    int p1 = 1, p2 = 2;
    ASSERT_EQ(__netdev_upper_dev_link(devs[0], devs[2], false, &p1, nullptr, nullptr), 0);
    ASSERT_EQ(__netdev_upper_dev_link(devs[1], devs[2], false, &p2, nullptr, nullptr), 0);
    list_head* it = devs[2]->adj_lower.next;  // the entry to return next
    // This cursor has already moved past the device returned, so it must start at the first entry
    // and not at the head.
    EXPECT_EQ(netdev_lower_get_next(devs[2], &it), devs[0]);
    EXPECT_EQ(netdev_lower_get_next(devs[2], &it), devs[1]);
    EXPECT_EQ(netdev_lower_get_next(devs[2], &it), nullptr);
    it = devs[2]->adj_lower.next;
    EXPECT_EQ(netdev_lower_get_next_private(devs[2], &it), &p1);
    EXPECT_EQ(netdev_lower_get_next_private(devs[2], &it), &p2);
    EXPECT_EQ(netdev_lower_get_next_private(devs[2], &it), nullptr);
    rcu_read_lock();
    list_head* r = &devs[2]->adj_lower;  // the entry returned last
    EXPECT_EQ(netdev_next_lower_dev_rcu(devs[2], &r), devs[0]);
    // Possible because this kind of cursor rests on the entry just returned; it starts at the
    // head, which stands for nothing returned yet.
    EXPECT_EQ(netdev_adjacent_get_private(r), &p1);
    EXPECT_EQ(netdev_next_lower_dev_rcu(devs[2], &r), devs[1]);
    EXPECT_EQ(netdev_next_lower_dev_rcu(devs[2], &r), nullptr);
    r = &devs[2]->adj_lower;
    EXPECT_EQ(netdev_lower_get_next_private_rcu(devs[2], &r), &p1);
    EXPECT_EQ(netdev_lower_get_first_private_rcu(devs[2]), &p1);
    list_head* u = &devs[0]->adj_upper;
    EXPECT_EQ(netdev_upper_get_next_dev_rcu(devs[0], &u), devs[2]);
    EXPECT_EQ(netdev_upper_get_next_dev_rcu(devs[0], &u), nullptr);
    rcu_read_unlock();
    netdev_upper_dev_unlink(devs[0], devs[2]);
    netdev_upper_dev_unlink(devs[1], devs[2]);
}

namespace {
// Port identities the fake drivers answer with, by device index.
std::map<const net_device*, netdev_phys_item_id> port_ids;
int parent_id_op(net_device* dev, netdev_phys_item_id* ppid)
{
    // A device missing from the map answers as if its driver had no identity, which sends the
    // caller on to the lower devices.
    auto it = port_ids.find(dev);
    if (it == port_ids.end())
        return -EOPNOTSUPP;
    *ppid = it->second;
    return 0;
}
netdev_phys_item_id id_of(const char* s)
{
    netdev_phys_item_id id{};
    // The string must fit in id.id, as the copy is unchecked. Its terminator is not copied, so
    // readers need id_len.
    id.id_len = u8(std::strlen(s));
    std::memcpy(id.id, s, id.id_len);
    return id;
}
}  // namespace

TEST(dev_get_port_parent_id, from_the_driver_or_agreeing_lower_devices)
{
    ten_nics devs(5);
    // A copy, so the operations shared by other test NICs stay as they are. It is destroyed before
    // devs, which is why the devices get their usual table back at the end.
    net_device_ops ops = test_nic::ops;
    ops.ndo_get_port_parent_id = parent_id_op;
    for (int i = 0; i < 5; i++)
        devs[i]->netdev_ops = &ops;
    rtnl lock;
    netdev_phys_item_id id{};
    // No operation answer, no devlink port, no lower devices.
    EXPECT_EQ(dev_get_port_parent_id(devs[0], &id, true), -EOPNOTSUPP);
    // Upper 0 over 1 and 2 with the same identity: 0 answers it.
    port_ids = {{devs[1], id_of("sw0")}, {devs[2], id_of("sw0")}, {devs[3], id_of("sw1")}};
    ASSERT_EQ(netdev_upper_dev_link(devs[1], devs[0], nullptr), 0);
    ASSERT_EQ(netdev_upper_dev_link(devs[2], devs[0], nullptr), 0);
    // Without recursion the lower devices are not asked, although they agree.
    EXPECT_EQ(dev_get_port_parent_id(devs[0], &id, false), -EOPNOTSUPP);
    ASSERT_EQ(dev_get_port_parent_id(devs[0], &id, true), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(id.id), id.id_len), "sw0");
    EXPECT_TRUE(netdev_port_same_parent_id(devs[0], devs[1]));
    EXPECT_FALSE(netdev_port_same_parent_id(devs[1], devs[3]));
    // Device 4 has no identity at all, and that never counts as the same.
    EXPECT_FALSE(netdev_port_same_parent_id(devs[1], devs[4]));
    // A lower device of another switch: no common identity.
    ASSERT_EQ(netdev_upper_dev_link(devs[3], devs[0], nullptr), 0);
    EXPECT_EQ(dev_get_port_parent_id(devs[0], &id, true), -EOPNOTSUPP);
    for (int i = 1; i < 4; i++)
        netdev_upper_dev_unlink(devs[i], devs[0]);
    for (int i = 0; i < 5; i++)
        devs[i]->netdev_ops = &test_nic::ops;
    // The keys are pointers to devices about to be destroyed.
    port_ids.clear();
}

TEST(netdev_compute_master_upper_features, start_values_and_the_lower_devices_merged)
{
    ten_nics devs(3);
    global_recorder rec;
    rtnl lock;
    net_device* m = devs[0];
    m->priv_flags |= IFF_XMIT_DST_RELEASE_PERM;
    // Above the 60000 set on a lower device later, so that the lowering of this limit can be seen.
    m->gso_max_size = 65536;
    rec.take();
    netdev_compute_master_upper_features(m, true);
    // With no lower devices to merge, these are the starting values alone.
    EXPECT_EQ(m->vlan_features, NETIF_F_HW_CSUM | NETIF_F_LRO | NETIF_F_FSO | NETIF_F_GSO_ENCAP_ALL |
                                    NETIF_F_NOCACHE_COPY);
    EXPECT_EQ(m->hw_enc_features, NETIF_F_HW_CSUM | NETIF_F_FSO | NETIF_F_GSO_PARTIAL | NETIF_F_RXCSUM |
                                      NETIF_F_NOCACHE_COPY | NETIF_F_GSO_ENCAP_ALL | NETIF_F_HW_VLAN_CTAG_TX |
                                      NETIF_F_HW_VLAN_STAG_TX);
    EXPECT_EQ(m->mpls_features, NETIF_F_HW_CSUM | NETIF_F_FSO | NETIF_F_NOCACHE_COPY);
    EXPECT_EQ(m->gso_partial_features, NETIF_F_GSO_ESP);
    EXPECT_EQ(m->tso_max_size, 524280u);
    EXPECT_EQ(m->tso_max_segs, 65535);
    EXPECT_EQ(m->hard_header_len, 14);
    EXPECT_TRUE(m->priv_flags & IFF_XMIT_DST_RELEASE);
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"NETDEV_FEAT_CHANGE tnic0"}));

    // Two lower devices: scatter-gather from one, the no-cache copy lost
    // through the other, the smallest limits, the largest header.
    ASSERT_EQ(netdev_upper_dev_link(devs[1], m, nullptr), 0);
    ASSERT_EQ(netdev_upper_dev_link(devs[2], m, nullptr), 0);
    // One lower with NETIF_F_SG is enough to give it to the master, whereas NETIF_F_NOCACHE_COPY
    // needs both and device 2 lacks it. The NETIF_F_IP_CSUM of device 2 adds nothing visible, as
    // the master already has NETIF_F_HW_CSUM.
    devs[1]->vlan_features = NETIF_F_SG | NETIF_F_NOCACHE_COPY | NETIF_F_FSO;
    devs[2]->vlan_features = NETIF_F_IP_CSUM | NETIF_F_FSO;
    devs[1]->tso_max_size = 60000;
    devs[2]->tso_max_segs = 100;
    devs[1]->hard_header_len = 18;
    devs[2]->needed_headroom = 32;
    devs[1]->priv_flags |= IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM;
    // Device 1 has both flags, so it is this one that costs the master its IFF_XMIT_DST_RELEASE.
    devs[2]->priv_flags &= ~IFF_XMIT_DST_RELEASE_PERM;
    netdev_compute_master_upper_features(m, true);
    EXPECT_EQ(m->vlan_features, NETIF_F_HW_CSUM | NETIF_F_LRO | NETIF_F_FSO | NETIF_F_GSO_ENCAP_ALL | NETIF_F_SG);
    EXPECT_EQ(m->tso_max_size, 60000u);
    // Lowered from 65536 because it may not exceed the merged tso_max_size.
    EXPECT_EQ(m->gso_max_size, 60000u);
    EXPECT_EQ(m->gso_ipv4_max_size, 60000u);
    EXPECT_EQ(m->tso_max_segs, 100);
    EXPECT_EQ(m->hard_header_len, 18);
    EXPECT_EQ(m->needed_headroom, 32);
    EXPECT_FALSE(m->priv_flags & IFF_XMIT_DST_RELEASE);
    netdev_upper_dev_unlink(devs[1], m);
    netdev_upper_dev_unlink(devs[2], m);
    rec.take();
}

}  // namespace adjacency_test
