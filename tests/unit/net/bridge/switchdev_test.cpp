// The bridge's side of switch offload: hardware domains of offloaded ports,
// the replay of VLANs and FDB entries to the offloading driver and their
// withdrawal, FDB changes told to switch drivers, switch-learned entries
// and port flags offered to drivers. The driver is a pair of notifier
// blocks that records what it is told.
#include <map>
#include <string>
#include <vector>

#include "bridge_support.h"

#include <orvek/netlink.h>
#include <orvek/notifier.h>
#include <orvek/rtnetlink.h>
#include <orvek/switchdev.h>

namespace brtest {
namespace {

// The switch each test port belongs to (0: none, no parent id).
std::map<const net_device*, u8> switch_of;

int parent_id(net_device* dev, netdev_phys_item_id* ppid)
{
    u8 sw = switch_of[dev];
    if (!sw)
        return -EOPNOTSUPP;
    *ppid = {};
    ppid->id_len = 2;
    ppid->id[0] = 0x5a;
    ppid->id[1] = sw;
    return 0;
}

// Built on first use: the test NIC's table is another file's static.
const net_device_ops* switch_port_ops()
{
    static const net_device_ops ops = [] {
        net_device_ops o = test_nic::data_ops;
        o.ndo_get_port_parent_id = parent_id;
        return o;
    }();
    return &ops;
}

// A test NIC that is a port of switch sw.
struct switch_port : port_nic {
    switch_port(u8 n, u8 sw) : port_nic(n)
    {
        dev->netdev_ops = switch_port_ops();
        switch_of[dev] = sw;
    }
    ~switch_port() { switch_of.erase(dev); }
};

std::string mac_str(const u8* a)
{
    char b[18];
    snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    return b;
}

// What the driver was told: "vlan+ dev vid flags", "vlan- dev vid",
// "msti vid msti", "fdb+ dev mac vid", "fdb- dev mac vid"; ctx tells a
// replay (its own context) from a notification of everybody (none).
struct driver {
    std::vector<std::string> replayed, notified;
    int vlan_err = 0;
    int fdb_err = 0;
    int stp_err = 0;
    notifier_block atomic_nb{};
    notifier_block blocking_nb{};

    void record(const switchdev_notifier_info* info, const std::string& s)
    {
        (info->ctx == this ? replayed : notified).push_back(s);
    }

    static int atomic_event(notifier_block* nb, unsigned long event, void* ptr)
    {
        driver* d = container_of(nb, driver, atomic_nb);
        auto* info = static_cast<switchdev_notifier_info*>(ptr);
        if (event != SWITCHDEV_FDB_ADD_TO_DEVICE && event != SWITCHDEV_FDB_DEL_TO_DEVICE)
            return NOTIFY_DONE;
        auto* fdb = reinterpret_cast<switchdev_notifier_fdb_info*>(info);
        d->record(info, std::string(event == SWITCHDEV_FDB_ADD_TO_DEVICE ? "fdb+ " : "fdb- ") + info->dev->name +
                            " " + mac_str(fdb->addr) + " " + std::to_string(fdb->vid) +
                            (fdb->added_by_user ? " user" : "") + (fdb->is_local ? " local" : ""));
        return notifier_from_errno(d->fdb_err);
    }

    static int blocking_event(notifier_block* nb, unsigned long event, void* ptr)
    {
        driver* d = container_of(nb, driver, blocking_nb);
        auto* info = static_cast<switchdev_notifier_info*>(ptr);
        if (event == SWITCHDEV_PORT_ATTR_SET) {
            auto* a = reinterpret_cast<switchdev_notifier_port_attr_info*>(info);
            if (a->attr->id == SWITCHDEV_ATTR_ID_VLAN_MSTI)
                d->record(info, "msti " + std::to_string(a->attr->u.vlan_msti.vid) + " " +
                                    std::to_string(a->attr->u.vlan_msti.msti));
            if (a->attr->id == SWITCHDEV_ATTR_ID_BRIDGE_AGEING_TIME) {
                d->record(info, "ageing " + std::to_string(a->attr->u.ageing_time));
                a->handled = true;
                return NOTIFY_DONE;
            }
            if (a->attr->id == SWITCHDEV_ATTR_ID_PORT_STP_STATE) {
                d->record(info, std::string("stp ") + a->attr->orig_dev->name + " " +
                                    std::to_string(a->attr->u.stp_state));
                a->handled = true;
                return notifier_from_errno(d->stp_err);
            }
            return NOTIFY_DONE;
        }
        if (event != SWITCHDEV_PORT_OBJ_ADD && event != SWITCHDEV_PORT_OBJ_DEL)
            return NOTIFY_DONE;
        auto* o = reinterpret_cast<switchdev_notifier_port_obj_info*>(info);
        if (o->obj->id == SWITCHDEV_OBJ_ID_PORT_MDB || o->obj->id == SWITCHDEV_OBJ_ID_HOST_MDB) {
            const switchdev_obj_port_mdb* m = SWITCHDEV_OBJ_PORT_MDB(o->obj);
            d->record(info, std::string(event == SWITCHDEV_PORT_OBJ_ADD ? "mdb+ " : "mdb- ") +
                                (o->obj->id == SWITCHDEV_OBJ_ID_HOST_MDB ? "host " : "") + o->obj->orig_dev->name +
                                " " + mac_str(m->addr) + " " + std::to_string(m->vid));
            o->handled = true;
            return NOTIFY_DONE;
        }
        if (o->obj->id != SWITCHDEV_OBJ_ID_PORT_VLAN)
            return NOTIFY_DONE;
        const switchdev_obj_port_vlan* v = SWITCHDEV_OBJ_PORT_VLAN(o->obj);
        if (event == SWITCHDEV_PORT_OBJ_ADD)
            d->record(info, std::string("vlan+ ") + o->obj->orig_dev->name + " " + std::to_string(v->vid) + " " +
                                std::to_string(v->flags));
        else
            d->record(info, std::string("vlan- ") + o->obj->orig_dev->name + " " + std::to_string(v->vid));
        o->handled = true;
        return notifier_from_errno(d->vlan_err);
    }

    driver()
    {
        atomic_nb.notifier_call = atomic_event;
        blocking_nb.notifier_call = blocking_event;
    }

    int offload(net_device* dev, netlink_ext_ack* extack = nullptr, bool tx_fwd_offload = false)
    {
        rtnl lock;
        return switchdev_bridge_port_offload(dev, dev, this, &atomic_nb, &blocking_nb, tx_fwd_offload, extack);
    }
    void unoffload(net_device* dev)
    {
        rtnl lock;
        switchdev_bridge_port_unoffload(dev, this, &atomic_nb, &blocking_nb);
    }
    void clear()
    {
        replayed.clear();
        notified.clear();
    }
};

// A driver listening on the atomic chain for the length of a test.
struct listening {
    driver& d;
    explicit listening(driver& drv) : d(drv) { EXPECT_EQ(register_switchdev_notifier(&d.atomic_nb), 0); }
    ~listening() { EXPECT_EQ(unregister_switchdev_notifier(&d.atomic_nb), 0); }
};

const u8 MAC_A[6] = {0x02, 0x11, 0, 0, 0, 0x0a};
const u8 MAC_B[6] = {0x02, 0x11, 0, 0, 0, 0x0b};

std::vector<std::string> starting(const std::vector<std::string>& v, const std::string& prefix)
{
    std::vector<std::string> out;
    for (const auto& s : v)
        if (s.rfind(prefix, 0) == 0)
            out.push_back(s);
    return out;
}

}  // namespace

TEST(BridgeSwitchdev, PortsOfOneSwitchShareAHardwareDomain)
{
    bridge b;
    switch_port p1(1, 1), p2(2, 1), p3(3, 2);
    port_nic plain(4);
    for (port_nic* p : {static_cast<port_nic*>(&p1), static_cast<port_nic*>(&p2), static_cast<port_nic*>(&p3), &plain})
        ASSERT_EQ(b.add(*p), 0);
    driver d;
    EXPECT_EQ(d.offload(p1.dev), 0);
    EXPECT_EQ(d.offload(p2.dev), 0);
    EXPECT_EQ(d.offload(p3.dev), 0);
    EXPECT_EQ(b.port(p1)->hwdom, 1);
    EXPECT_EQ(b.port(p2)->hwdom, 1);
    EXPECT_EQ(b.port(p3)->hwdom, 2);
    EXPECT_EQ(b.port(plain)->hwdom, 0);
    EXPECT_EQ(b.br->busy_hwdoms, 0x6ul);
    // Without a parent id the port cannot be offloaded.
    EXPECT_EQ(d.offload(plain.dev), -EOPNOTSUPP);
    EXPECT_EQ(b.port(plain)->offload_count, 0);

    // The domain stays while a port of the switch holds it.
    d.unoffload(p1.dev);
    EXPECT_EQ(b.port(p1)->hwdom, 0);
    EXPECT_EQ(b.br->busy_hwdoms, 0x6ul);
    d.unoffload(p2.dev);
    EXPECT_EQ(b.br->busy_hwdoms, 0x4ul);
    // The lowest free number goes to the next switch.
    EXPECT_EQ(d.offload(p1.dev), 0);
    EXPECT_EQ(b.port(p1)->hwdom, 1);
    d.unoffload(p1.dev);
    d.unoffload(p3.dev);
    EXPECT_EQ(b.br->busy_hwdoms, 0ul);
}

TEST(BridgeSwitchdev, ASecondOffloadCountsOrIsRefused)
{
    bridge b;
    switch_port p1(1, 1);
    ASSERT_EQ(b.add(p1), 0);
    driver d;
    EXPECT_EQ(d.offload(p1.dev), 0);
    d.clear();
    // The same switch again (a bond of its ports): counted and replayed.
    EXPECT_EQ(d.offload(p1.dev), 0);
    EXPECT_EQ(b.port(p1)->offload_count, 2);
    EXPECT_FALSE(d.replayed.empty());
    // Another switch: refused.
    switch_of[p1.dev] = 7;
    netlink_ext_ack extack{};
    EXPECT_EQ(d.offload(p1.dev, &extack), -EBUSY);
    EXPECT_STREQ(extack._msg, "bridge: Same bridge port cannot be offloaded by two physical switches");
    EXPECT_EQ(b.port(p1)->offload_count, 2);
    switch_of[p1.dev] = 1;
    d.unoffload(p1.dev);
    EXPECT_EQ(b.port(p1)->hwdom, 1);
    d.unoffload(p1.dev);
    EXPECT_EQ(b.port(p1)->hwdom, 0);
    EXPECT_EQ(b.port(p1)->offload_count, 0);
}

// The offload replays the bridge's VLANs (its own, then every port's,
// with the PVID bit), then the FDB; the withdrawal takes the FDB back
// first, then the VLANs.
TEST(BridgeSwitchdev, OffloadReplaysAndWithdrawalTakesBack)
{
    bridge b;
    switch_port p1(1, 1);
    port_nic p2(2);
    ASSERT_EQ(b.add(p1), 0);
    ASSERT_EQ(b.add(p2), 0);
    {
        rtnl lock;
        bool changed;
        ASSERT_EQ(nbp_vlan_add(b.port(p2), 20, BRIDGE_VLAN_INFO_UNTAGGED, &changed, nullptr), 0);
        br_fdb_update(b.br, b.port(p2), MAC_A, 1, 0);
    }
    driver d;
    ASSERT_EQ(d.offload(p1.dev), 0);
    const std::string pvid = std::to_string(BRIDGE_VLAN_INFO_PVID | BRIDGE_VLAN_INFO_UNTAGGED);
    const std::string br_pvid =
        std::to_string(BRIDGE_VLAN_INFO_PVID | BRIDGE_VLAN_INFO_UNTAGGED | BRIDGE_VLAN_INFO_BRENTRY |
                       BRIDGE_VLAN_INFO_MASTER);
    // The bridge's own VLAN 1, then the ports newest first (tp2, then tp1).
    std::vector<std::string> want_vlans = {
        std::string("vlan+ ") + b.dev->name + " 1 " + br_pvid,
        "vlan+ tp2 1 " + pvid,
        "vlan+ tp2 20 " + std::to_string(BRIDGE_VLAN_INFO_UNTAGGED),
        "vlan+ tp1 1 " + pvid,
    };
    EXPECT_EQ(starting(d.replayed, "vlan"), want_vlans);
    auto fdbs = starting(d.replayed, "fdb");
    EXPECT_NE(std::find(fdbs.begin(), fdbs.end(), "fdb+ tp2 " + mac_str(MAC_A) + " 1"), fdbs.end());
    // VLANs come before the FDB.
    ASSERT_FALSE(d.replayed.empty());
    EXPECT_EQ(d.replayed.front().rfind("vlan+", 0), 0u);
    EXPECT_EQ(d.replayed.back().rfind("fdb+", 0), 0u);

    d.clear();
    d.unoffload(p1.dev);
    ASSERT_FALSE(d.replayed.empty());
    EXPECT_EQ(d.replayed.front().rfind("fdb-", 0), 0u);
    EXPECT_EQ(d.replayed.back().rfind("vlan-", 0), 0u);
    std::vector<std::string> want_del = {std::string("vlan- ") + b.dev->name + " 1", "vlan- tp2 1", "vlan- tp2 20",
                                         "vlan- tp1 1"};
    EXPECT_EQ(starting(d.replayed, "vlan"), want_del);
    EXPECT_EQ(b.port(p1)->offload_count, 0);
}

TEST(BridgeSwitchdev, ADriverWithoutVlansStillGetsTheFdb)
{
    bridge b;
    switch_port p1(1, 1);
    ASSERT_EQ(b.add(p1), 0);
    driver d;
    d.vlan_err = -EOPNOTSUPP;
    EXPECT_EQ(d.offload(p1.dev), 0);
    EXPECT_FALSE(starting(d.replayed, "fdb+").empty());
    EXPECT_EQ(b.port(p1)->offload_count, 1);
    d.unoffload(p1.dev);
    // Any other VLAN failure undoes the offload.
    d.clear();
    d.vlan_err = -ENOSPC;
    EXPECT_EQ(d.offload(p1.dev), -ENOSPC);
    EXPECT_TRUE(starting(d.replayed, "fdb").empty());
    EXPECT_EQ(b.port(p1)->offload_count, 0);
    EXPECT_EQ(b.port(p1)->hwdom, 0);
    EXPECT_EQ(b.br->busy_hwdoms, 0ul);
}

TEST(BridgeSwitchdev, VlanToMstiMappingsAreReplayed)
{
    bridge b;
    switch_port p1(1, 1);
    ASSERT_EQ(b.add(p1), 0);
    {
        rtnl lock;
        bool changed;
        ASSERT_EQ(br_vlan_add(b.br, 30, BRIDGE_VLAN_INFO_BRENTRY, &changed, nullptr), 0);
        br_vlan_find(br_vlan_group(b.br), 30)->msti = 4;
    }
    driver d;
    ASSERT_EQ(d.offload(p1.dev), 0);
    EXPECT_EQ(starting(d.replayed, "msti"), std::vector<std::string>{"msti 30 4"});
    d.clear();
    d.unoffload(p1.dev);
    EXPECT_TRUE(starting(d.replayed, "msti").empty());
}

// Which FDB changes reach the switch drivers, and for which device.
TEST(BridgeSwitchdev, FdbChangesToldToSwitchDrivers)
{
    bridge b;
    port_nic p1(1), p2(2);
    ASSERT_EQ(b.add(p1), 0);
    ASSERT_EQ(b.add(p2), 0);
    driver d;
    listening l(d);
    {
        rtnl lock;
        // Learned: told, not added by the user.
        br_fdb_update(b.br, b.port(p1), MAC_A, 1, 0);
        // Moving to another port: the old one is forgotten first.
        br_fdb_update(b.br, b.port(p2), MAC_A, 1, 0);
        // A dynamic entry of the user and a locked entry: not told.
        br_fdb_update(b.br, b.port(p1), MAC_B, 1, 1ul << BR_FDB_ADDED_BY_USER);
        br_fdb_update(b.br, b.port(p1), MAC_B, 2, 1ul << BR_FDB_LOCKED);
        // Externally learned by the user, and local to the bridge.
        EXPECT_EQ(br_fdb_external_learn_add(b.br, b.port(p1), MAC_B, 3, false, true), 0);
        EXPECT_EQ(br_fdb_external_learn_add(b.br, nullptr, MAC_B, 4, false, true), 0);
        EXPECT_EQ(br_fdb_external_learn_del(b.br, b.port(p1), MAC_B, 3, true), 0);
    }
    const std::string a = mac_str(MAC_A), m = mac_str(MAC_B);
    std::vector<std::string> want = {
        "fdb+ tp1 " + a + " 1",        "fdb- tp1 " + a + " 1",
        "fdb+ tp2 " + a + " 1",        "fdb+ tp1 " + m + " 3 user",
        std::string("fdb+ ") + b.dev->name + " " + m + " 4 user local",
        "fdb- tp1 " + m + " 3 user",
    };
    EXPECT_EQ(d.notified, want);
}

// Entries the switch learned or forgot reach the bridge's FDB, with their
// offload mark.
TEST(BridgeSwitchdev, SwitchLearnedEntriesEnterTheFdb)
{
    bridge b;
    port_nic p1(1);
    ASSERT_EQ(b.add(p1), 0);
    auto event = [&](unsigned long ev, const u8* mac, u16 vid, bool offloaded) {
        switchdev_notifier_fdb_info info{};
        info.addr = mac;
        info.vid = vid;
        info.offloaded = offloaded;
        rcu_read_guard g;
        return notifier_to_errno(call_switchdev_notifiers(ev, p1.dev, &info.info, nullptr));
    };
    EXPECT_EQ(event(SWITCHDEV_FDB_ADD_TO_BRIDGE, MAC_A, 5, true), 0);
    net_bridge_fdb_entry* f = br_fdb_find_rcu(b.br, MAC_A, 5);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->dst, b.port(p1));
    EXPECT_TRUE(test_bit(BR_FDB_ADDED_BY_EXT_LEARN, &f->flags));
    EXPECT_FALSE(test_bit(BR_FDB_ADDED_BY_USER, &f->flags));
    EXPECT_TRUE(test_bit(BR_FDB_OFFLOADED, &f->flags));
    EXPECT_EQ(event(SWITCHDEV_FDB_OFFLOADED, MAC_A, 5, false), 0);
    EXPECT_FALSE(test_bit(BR_FDB_OFFLOADED, &f->flags));
    EXPECT_EQ(event(SWITCHDEV_FDB_OFFLOADED, MAC_A, 5, true), 0);
    EXPECT_TRUE(test_bit(BR_FDB_OFFLOADED, &f->flags));
    {
        rtnl lock;
        br_fdb_clear_offload(p1.dev, 4);
        EXPECT_TRUE(test_bit(BR_FDB_OFFLOADED, &f->flags));
        br_fdb_clear_offload(p1.dev, 5);
        EXPECT_FALSE(test_bit(BR_FDB_OFFLOADED, &f->flags));
    }
    EXPECT_EQ(event(SWITCHDEV_FDB_DEL_TO_BRIDGE, MAC_A, 5, false), 0);
    EXPECT_EQ(br_fdb_find_rcu(b.br, MAC_A, 5), nullptr);
    // Nothing to delete.
    EXPECT_EQ(event(SWITCHDEV_FDB_DEL_TO_BRIDGE, MAC_A, 5, false), -ENOENT);
}

TEST(BridgeSwitchdev, OnlyOffloadableFlagsAreOffered)
{
    bridge b;
    port_nic p1(1);
    ASSERT_EQ(b.add(p1), 0);
    // Nobody listens: a flag nobody offloads is fine.
    EXPECT_EQ(br_switchdev_set_port_flag(b.port(p1), BR_LEARNING, BR_LEARNING, nullptr), 0);
    static int offered;
    static notifier_block nb{};
    nb.notifier_call = [](notifier_block*, unsigned long event, void*) {
        if (event == SWITCHDEV_PORT_ATTR_SET)
            offered++;
        return notifier_from_errno(-EINVAL);
    };
    offered = 0;
    ASSERT_EQ(register_switchdev_notifier(&nb), 0);
    // BPDU guard is the bridge's own: not offered.
    EXPECT_EQ(br_switchdev_set_port_flag(b.port(p1), BR_BPDU_GUARD, BR_BPDU_GUARD, nullptr), 0);
    EXPECT_EQ(offered, 0);
    // A refusal of the pre-check: not supported.
    netlink_ext_ack extack{};
    EXPECT_EQ(br_switchdev_set_port_flag(b.port(p1), 0, BR_FLOOD, &extack), -EOPNOTSUPP);
    EXPECT_EQ(offered, 1);
    EXPECT_STREQ(extack._msg, "bridge: bridge flag offload is not supported");
    EXPECT_EQ(unregister_switchdev_notifier(&nb), 0);
}

// A frame the switch of domain 1 already forwarded (it carries the
// offload-forward mark) goes only to ports outside that domain.
TEST(BridgeSwitchdev, AFrameForwardedInHardwareIsNotForwardedAgainToItsSwitch)
{
    bridge b;
    switch_port p1(1, 1), p2(2, 1), p3(3, 2);
    port_nic plain(4);
    std::vector<port_nic*> ports = {&p1, &p2, &p3, &plain};
    for (port_nic* p : ports)
        ASSERT_EQ(b.add(*p), 0);
    driver d;
    for (port_nic* p : {static_cast<port_nic*>(&p1), static_cast<port_nic*>(&p2), static_cast<port_nic*>(&p3)})
        ASSERT_EQ(d.offload(p->dev), 0);
    for (port_nic* p : ports)
        p->take();
    const bytes f = eth_frame(broadcast_mac, host_mac(1), 0x88b5, bytes(46, 0x5a));
    auto senders = [&] {
        std::vector<int> out;
        for (size_t i = 0; i < ports.size(); i++)
            if (!ports[i]->take().empty())
                out.push_back(int(i + 1));
        return out;
    };
    for (bool marked : {true, false}) {
        SCOPED_TRACE(marked ? "marked" : "not marked");
        sk_buff* skb = dptest::rx_skb(p1.dev, f);
        skb->offload_fwd_mark = marked;
        dptest::in_bh([&] { return netif_receive_skb(skb); });
        dptest::drain();
        EXPECT_EQ(senders(), marked ? (std::vector<int>{3, 4}) : (std::vector<int>{2, 3, 4}));
    }
    for (port_nic* p : {static_cast<port_nic*>(&p1), static_cast<port_nic*>(&p2), static_cast<port_nic*>(&p3)})
        d.unoffload(p->dev);
}

// Ports whose switch forwards bridged frames itself: a flood from another
// port reaches that switch once, through the first of its ports.
TEST(BridgeSwitchdev, ASwitchThatForwardsItselfGetsOneCopy)
{
    bridge b;
    switch_port p1(1, 1), p2(2, 1);
    port_nic plain(3), other(4);
    std::vector<port_nic*> ports = {&p1, &p2, &plain, &other};
    for (port_nic* p : ports)
        ASSERT_EQ(b.add(*p), 0);
    driver d;
    ASSERT_EQ(d.offload(p1.dev, nullptr, true), 0);
    ASSERT_EQ(d.offload(p2.dev, nullptr, true), 0);
    EXPECT_TRUE(b.port(p1)->flags & BR_TX_FWD_OFFLOAD);
    for (port_nic* p : ports)
        p->take();
    const bytes f = eth_frame(broadcast_mac, host_mac(2), 0x88b5, bytes(46, 0x5a));
    plain.receive(f);
    const size_t n1 = p1.take().size(), n2 = p2.take().size();
    EXPECT_EQ(n1 + n2, 1u);
    EXPECT_EQ(other.take().size(), 1u);
    d.unoffload(p1.dev);
    d.unoffload(p2.dev);
    EXPECT_FALSE(b.port(p1)->flags & BR_TX_FWD_OFFLOAD);
    // Without the offload each port gets its copy again.
    plain.receive(f);
    EXPECT_EQ(p1.take().size() + p2.take().size(), 2u);
}

// A group a port joined reaches the switch drivers (later, from the
// deferred queue), is marked offloaded once a driver took it, is replayed
// to a driver that starts offloading the port and taken back when it
// stops.
TEST(BridgeSwitchdev, MulticastGroupsOfAPortAreToldReplayedAndTakenBack)
{
    bridge b;
    switch_port p1(1, 1);
    port_nic p2(2);
    ASSERT_EQ(b.add(p1), 0);
    ASSERT_EQ(b.add(p2), 0);
    driver d;
    // Registering takes the routing-netlink lock itself.
    ASSERT_EQ(register_switchdev_blocking_notifier(&d.blocking_nb), 0);
    const auto frames = load_frames();
    p1.receive(frames.at("igmp2_report_1"));
    const std::string group = "01:00:5e:01:02:03";
    {
        rtnl lock;
        switchdev_deferred_process();
    }
    EXPECT_EQ(starting(d.notified, "mdb"), std::vector<std::string>{"mdb+ tp1 " + group + " 0"});
    br_ip key{};
    key.proto = cpu_to_be16(ETH_P_IP);
    key.dst.ip4 = cpu_to_be32(0xef010203);
    {
        spin_bh_guard g(&b.br->multicast_lock);
        net_bridge_mdb_entry* mp = br_mdb_ip_get(b.br, &key);
        ASSERT_NE(mp, nullptr);
        ASSERT_NE(mp->ports, nullptr);
        EXPECT_TRUE(mp->ports->flags & MDB_PG_FLAGS_OFFLOAD);
    }
    ASSERT_EQ(unregister_switchdev_blocking_notifier(&d.blocking_nb), 0);
    d.clear();
    ASSERT_EQ(d.offload(p1.dev), 0);
    EXPECT_EQ(starting(d.replayed, "mdb"), std::vector<std::string>{"mdb+ tp1 " + group + " 0"});
    d.clear();
    d.unoffload(p1.dev);
    EXPECT_EQ(starting(d.replayed, "mdb"), std::vector<std::string>{"mdb- tp1 " + group + " 0"});
    // Another port's groups are not that driver's.
    p2.receive(frames.at("igmp2_report_2"));
    d.clear();
    ASSERT_EQ(d.offload(p1.dev), 0);
    EXPECT_EQ(starting(d.replayed, "mdb"), std::vector<std::string>{"mdb+ tp1 " + group + " 0"});
    d.unoffload(p1.dev);
}

TEST(BridgeSwitchdev, PortStatesReachTheSwitchWhichMayRefuseThem)
{
    bridge b;
    switch_port p1(1, 1);
    ASSERT_EQ(b.add(p1), 0);
    driver d;
    ASSERT_EQ(register_switchdev_blocking_notifier(&d.blocking_nb), 0);
    auto settle = [] {
        rtnl lock;
        switchdev_deferred_process();
    };
    settle();
    d.clear();
    {
        spin_bh_guard g(&b.br->lock);
        br_set_state(b.port(p1), BR_STATE_FORWARDING);
        br_set_state(b.port(p1), BR_STATE_BLOCKING);
    }
    settle();
    EXPECT_EQ(starting(d.notified, "stp"), (std::vector<std::string>{"stp tp1 3", "stp tp1 4"}));
    EXPECT_EQ(b.port(p1)->state, BR_STATE_BLOCKING);
    // A refusal by the switch leaves the bridge's state as set.
    d.stp_err = -EIO;
    d.clear();
    {
        spin_bh_guard g(&b.br->lock);
        br_set_state(b.port(p1), BR_STATE_FORWARDING);
    }
    settle();
    EXPECT_EQ(starting(d.notified, "stp"), std::vector<std::string>{"stp tp1 3"});
    EXPECT_EQ(b.port(p1)->state, BR_STATE_FORWARDING);
    ASSERT_EQ(unregister_switchdev_blocking_notifier(&d.blocking_nb), 0);
}

// A topology change shortens the ageing of the switch's address table to
// twice the forward delay, and its end restores the bridge's ageing time.
TEST(BridgeSwitchdev, ATopologyChangeTellsTheSwitchItsAgeingTime)
{
    bridge b;
    switch_port p1(1, 1);
    ASSERT_EQ(b.add(p1), 0);
    driver d;
    ASSERT_EQ(register_switchdev_blocking_notifier(&d.blocking_nb), 0);
    auto settle = [] {
        rtnl lock;
        switchdev_deferred_process();
    };
    {
        spin_bh_guard g(&b.br->lock);
        b.br->stp_enabled = BR_KERNEL_STP;
    }
    settle();
    d.clear();
    {
        spin_bh_guard g(&b.br->lock);
        __br_set_topology_change(b.br, 1);
    }
    settle();
    EXPECT_EQ(b.br->ageing_time, 2 * b.br->forward_delay);
    {
        spin_bh_guard g(&b.br->lock);
        __br_set_topology_change(b.br, 0);
        b.br->stp_enabled = BR_NO_STP;
    }
    settle();
    EXPECT_EQ(b.br->ageing_time, b.br->bridge_ageing_time);
    EXPECT_EQ(starting(d.notified, "ageing"), (std::vector<std::string>{"ageing 3000", "ageing 30000"}));
    // A port made ready (enabled, or joining) is offered the time in force.
    d.clear();
    {
        spin_bh_guard g(&b.br->lock);
        br_init_port(b.port(p1));
    }
    settle();
    EXPECT_EQ(starting(d.notified, "ageing"), std::vector<std::string>{"ageing 30000"});
    ASSERT_EQ(unregister_switchdev_blocking_notifier(&d.blocking_nb), 0);
}

}  // namespace brtest
