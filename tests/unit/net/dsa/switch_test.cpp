// The cross-chip notifier on a two-switch tree joined by a DSA link, with
// a test driver that records every hook call: random address and VLAN
// events against a model of the shared ports' counted lists (the driver is
// called for a shared port on the first add and the last delete only),
// and the handler rules of the other events.
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "support/console_capture.h"
#include "support/own_process.h"
#include "two_switch_tree.h"

#include <orvek/dsa_8021q.h>
#include <orvek/errno.h>
#include <orvek/slab.h>
#include <orvek/switchdev.h>

using namespace orvek;
using namespace dsatest;

namespace {

// One recorded hook call: switch, hook, port and key.
struct call {
    unsigned sw;
    std::string hook;
    // Hooks that act on a whole switch, such as set_ageing_time, are recorded with port -1.
    int port;
    std::string key;
    // Gives std::sort an order, so a test can compare the recorded calls without depending on
    // which switch was notified first.
    bool operator<(const call& o) const
    {
        return std::tie(sw, hook, port, key) < std::tie(o.sw, o.hook, o.port, o.key);
    }
    bool operator==(const call& o) const = default;
};

// A global, as the hooks are lambdas without captures and have nowhere else to write. It grows
// until cleared, so a test that looks at one step clears it just before that step.
std::vector<call> calls;
// An entry applies to the hook on both switches and stays in force until the test or the next
// notifier_tree clears it.
std::map<std::string, int> fail_hook;  // hook name -> error it answers
unsigned programmed_ageing;

// Keeps just the last two bytes of the address, so test addresses must differ there. Address
// 01:00:5e:00:00:02 with VID 20 gives "00:02 20".
std::string addr_key(const unsigned char* a, u16 vid)
{
    char b[32];
    snprintf(b, sizeof(b), "%02x:%02x %u", a[4], a[5], vid);
    return b;
}

// Logs the call before looking up its result, so a hook that is set to fail shows up in calls as
// well. A hook without an entry in fail_hook answers 0.
int record(dsa_switch* ds, const char* hook, int port, std::string key)
{
    calls.push_back({ds->index, hook, port, std::move(key)});
    auto it = fail_hook.find(hook);
    return it == fail_hook.end() ? 0 : it->second;
}

// Built once by a lambda that is called on the spot. Hooks that are not assigned stay null through
// the value initialisation.
const dsa_switch_ops test_ops = [] {
    dsa_switch_ops o{};
    o.change_tag_protocol = [](dsa_switch* ds, dsa_tag_protocol p) {
        return record(ds, "change_tag_protocol", -1, std::to_string(p));
    };
    o.connect_tag_protocol = [](dsa_switch* ds, dsa_tag_protocol p) {
        return record(ds, "connect_tag_protocol", -1, std::to_string(p));
    };
    o.set_ageing_time = [](dsa_switch* ds, unsigned int ms) {
        programmed_ageing = ms;
        return record(ds, "set_ageing_time", -1, std::to_string(ms));
    };
    o.port_bridge_join = [](dsa_switch* ds, int port, dsa_bridge br, bool* tx_fwd, netlink_ext_ack*) {
        *tx_fwd = true;
        return record(ds, "port_bridge_join", port, std::to_string(br.num));
    };
    // The hook returns void, so an entry in fail_hook cannot make it fail; the call is just
    // logged.
    o.port_bridge_leave = [](dsa_switch* ds, int port, dsa_bridge br) {
        record(ds, "port_bridge_leave", port, std::to_string(br.num));
    };
    o.port_vlan_add = [](dsa_switch* ds, int port, const switchdev_obj_port_vlan* v, netlink_ext_ack*) {
        return record(ds, "port_vlan_add", port, std::to_string(v->vid));
    };
    o.port_vlan_del = [](dsa_switch* ds, int port, const switchdev_obj_port_vlan* v) {
        return record(ds, "port_vlan_del", port, std::to_string(v->vid));
    };
    o.port_fdb_add = [](dsa_switch* ds, int port, const unsigned char* a, u16 vid, dsa_db) {
        return record(ds, "port_fdb_add", port, addr_key(a, vid));
    };
    o.port_fdb_del = [](dsa_switch* ds, int port, const unsigned char* a, u16 vid, dsa_db) {
        return record(ds, "port_fdb_del", port, addr_key(a, vid));
    };
    o.port_mdb_add = [](dsa_switch* ds, int port, const switchdev_obj_port_mdb* m, dsa_db) {
        return record(ds, "port_mdb_add", port, addr_key(m->addr, m->vid));
    };
    o.port_mdb_del = [](dsa_switch* ds, int port, const switchdev_obj_port_mdb* m, dsa_db) {
        return record(ds, "port_mdb_del", port, addr_key(m->addr, m->vid));
    };
    // The recorded switch is the one being told, while port and key name the place of the join.
    // Port 2 of switch 1 in tree 3 joining is logged by switch 0 as port 2 with key "3/1".
    o.crosschip_bridge_join = [](dsa_switch* ds, int tree, int sw, int port, dsa_bridge br, netlink_ext_ack*) {
        return record(ds, "crosschip_bridge_join", port, std::to_string(tree) + "/" + std::to_string(sw));
    };
    o.port_change_mtu = [](dsa_switch* ds, int port, int mtu) {
        return record(ds, "port_change_mtu", port, std::to_string(mtu));
    };
    // The flags are part of the key, so the tests can tell a CPU port's entry from a user port's
    // for the same VID.
    o.tag_8021q_vlan_add = [](dsa_switch* ds, int port, u16 vid, u16 flags) {
        return record(ds, "tag_8021q_vlan_add", port, std::to_string(vid) + "/" + std::to_string(flags));
    };
    o.tag_8021q_vlan_del = [](dsa_switch* ds, int port, u16 vid) {
        return record(ds, "tag_8021q_vlan_del", port, std::to_string(vid));
    };
    return o;
}();

// The tree with both switches on its chain and the test driver.
struct notifier_tree : two_switch_tree {
    // The 3 is the tree index that comes back in the cross-chip keys. The records are reset last,
    // so a test starts with an empty log and with no failing hook, whatever the test before it
    // left in the globals.
    explicit notifier_tree(unsigned switches = 2) : two_switch_tree(3, switches)
    {
        for (unsigned s = 0; s < nswitches; s++) {
            ds[s].ops = &test_ops;
            EXPECT_EQ(dsa_switch_register_notifier(&ds[s]), 0);
        }
        calls.clear();
        fail_hook.clear();
    }
    // Takes the switches off the chain first, so no event can reach the lists while they are
    // emptied. A test may therefore end with entries still counted. The loops free the entry they
    // stand on, which needs list_entries to have moved past it by then.
    ~notifier_tree()
    {
        for (unsigned s = 0; s < nswitches; s++)
            dsa_switch_unregister_notifier(&ds[s]);
        // What the test left on the shared ports.
        for (unsigned s = 0; s < nswitches; s++)
            for (auto& dp : ports[s]) {
                for (list_head* l : {&dp.fdbs, &dp.mdbs})
                    for (auto& a : list_entries<&dsa_mac_addr::list>(l)) {
                        list_del(&a.list);
                        kfree(&a);
                    }
                for (auto& v : list_entries<&dsa_vlan::list>(&dp.vlans)) {
                    list_del(&v.list);
                    kfree(&v);
                }
            }
    }
    dsa_port* port(unsigned s, unsigned p) { return &ports[s][p]; }
};

// Returned by value. The event info takes a pointer to the object, so callers keep it in a local
// variable that outlives the notify call.
switchdev_obj_port_vlan vlan(u16 vid, bool changed = false)
{
    switchdev_obj_port_vlan v{};
    v.obj.id = SWITCHDEV_OBJ_ID_PORT_VLAN;
    v.vid = vid;
    v.changed = changed;
    return v;
}

// Runs the event with the RTNL held and releases it on return. The test of the missing lock has to
// call dsa_tree_notify itself.
int notify(notifier_tree& t, unsigned long e, void* info)
{
    rtnl_held r;
    return dsa_tree_notify(t.dst, e, info);
}

// What a shared port's lists hold: (switch, port, list, key) -> count.
using counts = std::map<std::tuple<unsigned, unsigned, std::string, std::string>, unsigned>;

// A port database as " db<switch><port>".
std::string db_key(const dsa_db& db)
{
    // Reads db.dp, so it fits databases of type DSA_DB_PORT only. Port 2 of switch 1 gives "
    // db12".
    return " db" + std::to_string(db.dp->ds->index) + std::to_string(db.dp->index);
}

counts lists_of(notifier_tree& t)
{
    // Walks the user ports too, so an entry that wrongly lands on one shows up in a comparison. A
    // port with empty lists adds no key: a dropped entry is an absent key, not a zero count.
    counts c;
    for (unsigned s = 0; s < t.nswitches; s++)
        for (auto& dp : t.ports[s]) {
            for (auto& a : list_entries<&dsa_mac_addr::list>(&dp.fdbs))
                c[{s, dp.index, "fdb", addr_key(a.addr, a.vid) + db_key(a.db)}] = refcount_read(&a.refcount);
            for (auto& a : list_entries<&dsa_mac_addr::list>(&dp.mdbs))
                c[{s, dp.index, "mdb", addr_key(a.addr, a.vid) + db_key(a.db)}] = refcount_read(&a.refcount);
            for (auto& v : list_entries<&dsa_vlan::list>(&dp.vlans))
                c[{s, dp.index, "vlan", std::to_string(v.vid)}] = refcount_read(&v.refcount);
        }
    return c;
}

// The shared ports an event for a user port reaches in this tree, from
// the routing rules: (switch, port).
std::vector<std::pair<unsigned, unsigned>> shared_ports_reached(unsigned long e, unsigned s, unsigned p)
{
    // Knows the add events only; for a delete the caller passes the matching add, since both take
    // the same route.
    switch (e) {
    case DSA_NOTIFIER_FDB_ADD:
    case DSA_NOTIFIER_MDB_ADD:
        // The other switch's port towards the target's switch.
        return s == 0 ? std::vector<std::pair<unsigned, unsigned>>{{1, 0}}
                      : std::vector<std::pair<unsigned, unsigned>>{{0, 3}};
    case DSA_NOTIFIER_HOST_FDB_ADD:
    case DSA_NOTIFIER_HOST_MDB_ADD:
        // Towards the CPU port, on the switches between the target and it.
        return s == 0 ? std::vector<std::pair<unsigned, unsigned>>{{0, 0}}
                      : std::vector<std::pair<unsigned, unsigned>>{{0, 0}, {1, 0}};
    // Both ends of the link between the switches, whichever user port is the target.
    case DSA_NOTIFIER_VLAN_ADD:
        return {{0, 3}, {1, 0}};
    // The CPU port and switch 0's end of the link are reached in both cases. Switch 1's end joins
    // them only when the target sits on switch 1.
    case DSA_NOTIFIER_HOST_VLAN_ADD:
        return s == 0 ? std::vector<std::pair<unsigned, unsigned>>{{0, 0}, {0, 3}}
                      : std::vector<std::pair<unsigned, unsigned>>{{0, 0}, {0, 3}, {1, 0}};
    }
    return {};
}

}  // namespace

// Plays 600 random steps with a fixed seed, so a failure comes back at the same step, and n in the
// message names it. After each step both the driver calls and the complete lists are compared with
// the model.
TEST(DsaNotifier, RandomAddressAndVlanEventsKeepTheSharedPortsCountsAsTheModel)
{
    notifier_tree t;
    std::mt19937 rng(206);
    // Adds only. The matching delete is derived below as the add's value plus one, so the test
    // relies on the two being neighbours in the enum.
    const unsigned long kinds[] = {DSA_NOTIFIER_FDB_ADD, DSA_NOTIFIER_HOST_FDB_ADD, DSA_NOTIFIER_MDB_ADD,
                                   DSA_NOTIFIER_HOST_MDB_ADD, DSA_NOTIFIER_VLAN_ADD, DSA_NOTIFIER_HOST_VLAN_ADD};
    // Port 3 is a user port on switch 1 but the link on switch 0, which is why {0, 3} is not
    // listed.
    const std::pair<unsigned, unsigned> users[] = {{0, 1}, {0, 2}, {1, 1}, {1, 2}, {1, 3}};
    // The events added so far (kind, user, key), to delete from.
    std::vector<std::tuple<unsigned long, std::pair<unsigned, unsigned>, unsigned>> added;
    counts model;
    for (int n = 0; n < 600; n++) {
        // With nothing added yet the step must be an add. Deletes are drawn from past adds, so a
        // count in the model cannot fall below zero.
        bool del = !added.empty() && rng() % 2;
        unsigned long kind;
        std::pair<unsigned, unsigned> user;
        unsigned key;
        if (del) {
            size_t i = rng() % added.size();
            std::tie(kind, user, key) = added[i];
            added.erase(added.begin() + long(i));
        } else {
            kind = kinds[rng() % 6];
            user = users[rng() % 5];
            // Three keys make 90 combinations of kind, user and key, few enough for 600 steps to
            // repeat many of them and push counts above one.
            key = 1 + rng() % 3;
            // The same event may be stored several times; each copy stands for one reference and
            // is taken out by one delete.
            added.push_back({kind, user, key});
        }
        dsa_port* target = t.port(user.first, user.second);
        // Key 2 gives address 01:00:5e:00:00:02 and VID 20.
        const unsigned char addr[6] = {1, 0, 0x5e, 0, 0, u8(key)};
        u16 vid = u16(key * 10);
        dsa_db db{};
        db.type = DSA_DB_PORT;
        db.dp = target;
        std::string list = kind == DSA_NOTIFIER_FDB_ADD || kind == DSA_NOTIFIER_HOST_FDB_ADD   ? "fdb"
                           : kind == DSA_NOTIFIER_MDB_ADD || kind == DSA_NOTIFIER_HOST_MDB_ADD ? "mdb"
                                                                                               : "vlan";
        std::string k = list == "vlan" ? std::to_string(vid) : addr_key(addr, vid);
        calls.clear();
        int err;
        unsigned long e = kind + (del ? 1 : 0);
        if (list == "fdb") {
            dsa_fdb_event_info info = {target, addr, vid, db};
            err = notify(t, e, &info);
        } else if (list == "mdb") {
            switchdev_obj_port_mdb mdb{};
            std::memcpy(mdb.addr, addr, 6);
            mdb.vid = vid;
            dsa_mdb_event_info info = {target, &mdb, db};
            err = notify(t, e, &info);
        } else {
            auto v = vlan(vid);
            dsa_vlan_event_info info = {target, &v, nullptr};
            err = notify(t, e, &info);
        }
        // Stops at the first error, as the model assumes that the event was carried out and would
        // be wrong from here on.
        ASSERT_EQ(err, 0) << n;
        // The model: VLANs of one VID share an entry whatever the user;
        // addresses are per database (here the target port).
        unsigned expect_shared_calls = 0;
        for (auto [s, p] : shared_ports_reached(kind, user.first, user.second)) {
            // The same address added for ports 1 and 2 of switch 0 makes two entries on port 0 of
            // switch 1, ending in " db01" and " db02", and so two driver calls. A VLAN has no such
            // suffix.
            std::string mk = list == "vlan" ? k : k + " db" + std::to_string(user.first) + std::to_string(user.second);
            auto key_tuple = std::make_tuple(s, p, list, mk);
            if (!del) {
                // A new key starts at 0, so only the first add expects a call. VLAN_ADD of VID 20
                // on port 1 of switch 0 sets {0, 3} and {1, 0} to 1: two calls. HOST_VLAN_ADD of
                // VID 20 on port 2 of switch 1 then raises both to 2 and creates {0, 0}: one call.
                if (model[key_tuple]++ == 0)
                    expect_shared_calls++;
            } else if (--model[key_tuple] == 0) {
                // The key has to go, since lists_of has none for a missing entry and a leftover
                // zero would make the maps differ.
                model.erase(key_tuple);
                expect_shared_calls++;
            }
        }
        unsigned shared_calls = 0;
        // Calls for user ports are left out because those ports keep no count. The lookup needs a
        // real port number; a hook logged with port -1 would index outside the array.
        for (auto& c : calls)
            if (t.port(c.sw, unsigned(c.port))->type != DSA_PORT_TYPE_USER)
                shared_calls++;
        EXPECT_EQ(shared_calls, expect_shared_calls) << n;
        ASSERT_EQ(lists_of(t), model) << n;
    }
}

TEST(DsaNotifier, HostVlanOfTwoUserPortsIsProgrammedOnceOnTheCpuPort)
{
    notifier_tree t;
    auto v = vlan(100);
    dsa_vlan_event_info a = {t.port(0, 1), &v, nullptr}, b = {t.port(0, 2), &v, nullptr};
    ASSERT_EQ(notify(t, DSA_NOTIFIER_HOST_VLAN_ADD, &a), 0);
    ASSERT_EQ(notify(t, DSA_NOTIFIER_HOST_VLAN_ADD, &b), 0);
    // The CPU port in this tree is port 0 of switch 0.
    auto cpu = std::make_tuple(0u, 0u, std::string("vlan"), std::string("100"));
    EXPECT_EQ(lists_of(t)[cpu], 2u);
    int cpu_adds = 0;
    for (auto& c : calls)
        cpu_adds += c == call{0, "port_vlan_add", 0, "100"};
    EXPECT_EQ(cpu_adds, 1);

    calls.clear();
    ASSERT_EQ(notify(t, DSA_NOTIFIER_HOST_VLAN_DEL, &a), 0);
    EXPECT_EQ(lists_of(t)[cpu], 1u);
    // One user is left, so the count drops from 2 to 1 without the driver hearing of it.
    EXPECT_TRUE(std::find(calls.begin(), calls.end(), call{0, "port_vlan_del", 0, "100"}) == calls.end());
    ASSERT_EQ(notify(t, DSA_NOTIFIER_HOST_VLAN_DEL, &b), 0);
    // Uses count() rather than operator[], which would answer 0 for a missing key and for a zero
    // count alike.
    EXPECT_EQ(lists_of(t).count(cpu), 0u);
    EXPECT_TRUE(std::find(calls.begin(), calls.end(), call{0, "port_vlan_del", 0, "100"}) != calls.end());
}

TEST(DsaNotifier, VlanOnAUserPortOfAOneSwitchTreeReachesOnlyThatPort)
{
    notifier_tree t(1);
    auto v = vlan(7);
    dsa_vlan_event_info info = {t.port(0, 2), &v, nullptr};
    ASSERT_EQ(notify(t, DSA_NOTIFIER_VLAN_ADD, &info), 0);
    // Compares the whole log, so a call for the CPU port would fail the test; that port is reached
    // by the host event instead.
    EXPECT_EQ(calls, (std::vector<call>{{0, "port_vlan_add", 2, "7"}}));
}

TEST(DsaNotifier, VlanWithOnlyItsFlagsChangedDoesNotCountAgain)
{
    notifier_tree t;
    // The second object is the same VID marked as changed, an update of a VLAN that the port
    // already has.
    auto v = vlan(9), changed = vlan(9, true);
    dsa_vlan_event_info info = {t.port(0, 1), &v, nullptr}, again = {t.port(0, 1), &changed, nullptr};
    ASSERT_EQ(notify(t, DSA_NOTIFIER_HOST_VLAN_ADD, &info), 0);
    ASSERT_EQ(notify(t, DSA_NOTIFIER_HOST_VLAN_ADD, &again), 0);
    // Were the update counted, the entry would stand at 2 and a single delete would leave it
    // behind.
    EXPECT_EQ(lists_of(t)[std::make_tuple(0u, 0u, std::string("vlan"), std::string("9"))], 1u);
}

TEST(DsaNotifier, FdbDeleteOfAnAbsentEntryAndAFailingDriverDelete)
{
    notifier_tree t;
    const unsigned char addr[6] = {2, 0, 0, 0, 0, 1};
    dsa_db db{};
    db.type = DSA_DB_PORT;
    db.dp = t.port(0, 1);
    dsa_fdb_event_info info = {t.port(0, 1), addr, 1, db};
    // Nothing was added yet, so the error comes from the missing list entry; fail_hook is still
    // empty.
    EXPECT_EQ(notify(t, DSA_NOTIFIER_HOST_FDB_DEL, &info), -ENOENT);

    ASSERT_EQ(notify(t, DSA_NOTIFIER_HOST_FDB_ADD, &info), 0);
    fail_hook["port_fdb_del"] = -EIO;
    EXPECT_EQ(notify(t, DSA_NOTIFIER_HOST_FDB_DEL, &info), -EIO);
    auto cpu = std::make_tuple(0u, 0u, std::string("fdb"), addr_key(addr, 1) + db_key(db));
    // After the driver's error the entry is still there with its reference, so the same delete can
    // be tried again and succeeds below.
    EXPECT_EQ(lists_of(t)[cpu], 1u);
    fail_hook.clear();
    EXPECT_EQ(notify(t, DSA_NOTIFIER_HOST_FDB_DEL, &info), 0);
    EXPECT_EQ(lists_of(t).count(cpu), 0u);

    // A failing add leaves nothing behind.
    fail_hook["port_fdb_add"] = -ENOSPC;
    EXPECT_EQ(notify(t, DSA_NOTIFIER_HOST_FDB_ADD, &info), -ENOSPC);
    EXPECT_TRUE(lists_of(t).empty());
}

TEST(DsaNotifier, AgeingTimeIsBoundedAndTheFastestBridgeWins)
{
    notifier_tree t;
    // The limits are set on switch 0 alone. A request of 0 is below its minimum of 10000, and
    // 500000 is above its maximum of 400000.
    t.ds[0].ageing_time_min = 10000;
    dsa_ageing_time_event_info zero = {0};
    EXPECT_EQ(notify(t, DSA_NOTIFIER_AGEING_TIME, &zero), -ERANGE);
    t.ds[0].ageing_time_max = 400000;
    dsa_ageing_time_event_info big = {500000};
    EXPECT_EQ(notify(t, DSA_NOTIFIER_AGEING_TIME, &big), -ERANGE);
    // Port 2 of switch 0 has a shorter time than the 300000 requested next, so switch 0 is
    // programmed with 15000. Switch 1 has no such port and gets the 300000.
    t.ports[0][2].ageing_time = 15000;
    dsa_ageing_time_event_info req = {300000};
    calls.clear();
    EXPECT_EQ(notify(t, DSA_NOTIFIER_AGEING_TIME, &req), 0);
    EXPECT_TRUE(std::find(calls.begin(), calls.end(), call{0, "set_ageing_time", -1, "15000"}) != calls.end());
    EXPECT_TRUE(std::find(calls.begin(), calls.end(), call{1, "set_ageing_time", -1, "300000"}) != calls.end());
}

TEST(DsaNotifier, BridgeJoinOnTheOwnSwitchAndAcrossChipsAndMtuOnTheWay)
{
    notifier_tree t;
    dsa_bridge_event_info join{};
    join.dp = t.port(1, 2);
    join.bridge.num = 4;
    ASSERT_EQ(notify(t, DSA_NOTIFIER_BRIDGE_JOIN, &join), 0);
    EXPECT_TRUE(join.tx_fwd_offload);
    // Sorted because the test sets no rule for the order in which the switches are told.
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<call>{{0, "crosschip_bridge_join", 2, "3/1"}, {1, "port_bridge_join", 2, "4"}}));

    calls.clear();
    dsa_mtu_event_info mtu = {t.port(1, 2), 1504};
    ASSERT_EQ(notify(t, DSA_NOTIFIER_MTU, &mtu), 0);
    std::sort(calls.begin(), calls.end());
    // Besides the target, the MTU goes to the CPU port and both ends of the link, as frames from
    // port 2 of switch 1 cross all three on their way. The other user ports are left alone.
    EXPECT_EQ(calls, (std::vector<call>{{0, "port_change_mtu", 0, "1504"},
                                        {0, "port_change_mtu", 3, "1504"},
                                        {1, "port_change_mtu", 0, "1504"},
                                        {1, "port_change_mtu", 2, "1504"}}));
}

TEST(DsaNotifier, UnknownEventAndMissingHooksAnswerUnsupported)
{
    notifier_tree t;
    EXPECT_EQ(notify(t, 27, nullptr), -EOPNOTSUPP);
    // Calling the handler directly shows the error in its notifier encoding; dsa_tree_notify above
    // turns it back into an errno.
    EXPECT_EQ(dsa_switch_event(&t.ds[0].nb, 27, nullptr), notifier_from_errno(-EOPNOTSUPP));
    // All hooks are null here. A LAG join then has to be refused, while a LAG change and a bridge
    // leave answer 0.
    dsa_switch_ops bare{};
    t.ds[0].ops = &bare;
    t.ds[1].ops = &bare;
    dsa_lag_event_info lag{};
    lag.dp = t.port(0, 1);
    EXPECT_EQ(notify(t, DSA_NOTIFIER_LAG_JOIN, &lag), -EOPNOTSUPP);
    EXPECT_EQ(notify(t, DSA_NOTIFIER_LAG_CHANGE, &lag), 0);
    dsa_bridge_event_info leave{};
    leave.dp = t.port(0, 1);
    EXPECT_EQ(notify(t, DSA_NOTIFIER_BRIDGE_LEAVE, &leave), 0);
    // bare is destroyed before the tree, so the switches must not point to it any more when the
    // tree's destructor runs.
    t.ds[0].ops = &test_ops;
    t.ds[1].ops = &test_ops;
}

// The assertion warns once per site in a process.
TEST(DsaNotifier, TagProtocolChangeWithoutRtnlWarnsAndStillRuns)
{
    if (test_support::ran_in_own_process())
        return;
    notifier_tree t;
    // Looking the tagger up takes a reference, which the put at the end gives back.
    const dsa_device_ops* qca = dsa_tag_driver_get_by_name("qca");
    dsa_tag_proto_event_info info = {qca};
    test_support::console_capture con;
    EXPECT_EQ(dsa_tree_notify(t.dst, DSA_NOTIFIER_TAG_PROTO, &info), 0);
    EXPECT_TRUE(con.has("RTNL: assertion failed at net/dsa/switch ("));
    // The warning does not stop the event: the CPU port has the new tagger and its receive
    // function.
    EXPECT_EQ(t.ports[0][0].tag_ops, qca);
    EXPECT_EQ(t.ports[0][0].rcv, qca->rcv);
    dsa_tag_driver_put(qca);
}

TEST(DsaNotifier, TagProtocolConnectAndDisconnect)
{
    notifier_tree t;
    const dsa_device_ops* qca = dsa_tag_driver_get_by_name("qca");
    dsa_tag_proto_event_info info = {qca};
    ASSERT_EQ(notify(t, DSA_NOTIFIER_TAG_PROTO_CONNECT, &info), 0);
    // Connecting gives both switches their tagger data, and the disconnect below takes it away
    // again.
    EXPECT_NE(t.ds[0].tagger_data, nullptr);
    EXPECT_NE(t.ds[1].tagger_data, nullptr);
    ASSERT_EQ(notify(t, DSA_NOTIFIER_TAG_PROTO_DISCONNECT, &info), 0);
    EXPECT_EQ(t.ds[0].tagger_data, nullptr);
    // A driver that refuses: the tagger is disconnected again.
    fail_hook["connect_tag_protocol"] = -EINVAL;
    EXPECT_EQ(notify(t, DSA_NOTIFIER_TAG_PROTO_CONNECT, &info), -EINVAL);
    EXPECT_EQ(t.ds[0].tagger_data, nullptr);
    dsa_tag_driver_put(qca);
}

TEST(DsaTag8021qEvents, TwoPortsOfABridgeShareItsVidOnTheCpuPort)
{
    notifier_tree t(1);
    dsa_tag_8021q_ctx ctx{};
    ctx.ds = &t.ds[0];
    // The joins below add entries to this list, so its head must be set up before the context is
    // hung on the switch.
    INIT_LIST_HEAD(&ctx.vlans);
    t.ds[0].tag_8021q_ctx = &ctx;
    dsa_bridge br{};
    br.num = 1;
    u16 bvid = dsa_tag_8021q_bridge_vid(1);
    // The join and leave functions are called directly, not through notify, so the test holds the
    // lock itself until it ends.
    rtnl_held r;
    ASSERT_EQ(dsa_tag_8021q_bridge_join(&t.ds[0], 1, br), 0);
    ASSERT_EQ(dsa_tag_8021q_bridge_join(&t.ds[0], 2, br), 0);
    int cpu_adds = 0;
    // The CPU port carries the bridge VID with flags 0 and the user ports with flags 6. Two joins
    // must lead to one call for the CPU port.
    for (auto& c : calls)
        cpu_adds += c.hook == "tag_8021q_vlan_add" && c.port == 0 && c.key == std::to_string(bvid) + "/0";
    EXPECT_EQ(cpu_adds, 1);
    EXPECT_TRUE(std::find(calls.begin(), calls.end(), call{0, "tag_8021q_vlan_add", 1, std::to_string(bvid) + "/6"}) !=
                calls.end());
    ASSERT_EQ(ctx.vlans.next, ctx.vlans.prev);  // one entry
    auto* entry = list_first_entry(&ctx.vlans, dsa_tag_8021q_vlan, list);
    // One reference for each of the two joined ports.
    EXPECT_EQ(refcount_read(&entry->refcount), 2u);

    calls.clear();
    dsa_tag_8021q_bridge_leave(&t.ds[0], 1, br);
    // Port 2 still uses the bridge VID, so its entry must outlast the first leave.
    EXPECT_FALSE(list_empty(&ctx.vlans));
    dsa_tag_8021q_bridge_leave(&t.ds[0], 2, br);
    // The bridge VID is gone; the ports' standalone VIDs are back.
    std::set<u16> left;
    for (auto& v : list_entries<&dsa_tag_8021q_vlan::list>(&ctx.vlans)) {
        left.insert(v.vid);
        list_del(&v.list);
        kfree(&v);
    }
    // Ports 1 and 2 get 0xC01 and 0xC02. The exact comparison also proves that the bridge VID is
    // no longer listed.
    EXPECT_EQ(left, (std::set<u16>{0xC01, 0xC02}));
    EXPECT_TRUE(std::find(calls.begin(), calls.end(), call{0, "tag_8021q_vlan_del", 0, std::to_string(bvid)}) !=
                calls.end());
    // ctx lives on the stack and is gone before the tree is torn down, so the switch must let go
    // of it first.
    t.ds[0].tag_8021q_ctx = nullptr;
}
