// Traffic-control offload of user devices: block binding, matchall mirror
// and police rules turned into the switch driver's calls, flower rules and
// other requests passed through, flow tables given to the conduit.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "dsa_rig.h"
#include "support/console_capture.h"

#include <orvek/errno.h>
#include <orvek/flow_offload.h>
#include <orvek/netlink.h>
#include <orvek/pkt_sched.h>
#include <orvek/slab.h>

namespace slave_tc_test {
namespace {

using namespace orvek;
using namespace dsatest;

// What the test driver was asked.
struct tc_call {
    std::string what;
    int port;
    // A copy made during the call, so a test can still read the target port and direction after
    // the core has dropped its own entry, as the destroy check in MirrorToAnotherUserPort does.
    dsa_mall_mirror_tc_entry mirror;
    dsa_mall_policer_tc_entry policer;
    bool ingress;
    // Only the address that was handed over, kept for identity checks. After a delete it may no
    // longer point at a live object, so tests compare it and do not follow it.
    void* data;
};
// Shared by the fake hooks below and emptied by the tc_rig constructor. Tests clear it again
// before a step they want to count, so an index such as calls[0] is relative to the last clear.
std::vector<tc_call> calls;
// Result of mirror_add and policer_add: 0 to accept, a negative errno to refuse. A refused call is
// logged all the same, and the flower hooks do not look at this value.
int fail_add = 0;

int mirror_add(dsa_switch*, int port, dsa_mall_mirror_tc_entry* m, bool ingress, netlink_ext_ack*)
{
    calls.push_back({"mirror_add", port, *m, {}, ingress, m});
    return fail_add;
}
void mirror_del(dsa_switch*, int port, dsa_mall_mirror_tc_entry* m)
{
    // The delete hook gets no direction argument, so the logged ingress field is a plain false
    // here; the direction of the removed mirror has to be read from the copied record.
    calls.push_back({"mirror_del", port, *m, {}, false, m});
}
int policer_add(dsa_switch*, int port, dsa_mall_policer_tc_entry* p)
{
    calls.push_back({"policer_add", port, {}, *p, false, p});
    return fail_add;
}
// The hook is told the port and nothing about the policer, which is enough because the core admits
// a single policer per port.
void policer_del(dsa_switch*, int port) { calls.push_back({"policer_del", port, {}, {}, false, nullptr}); }
// Common body of the three flower hooks. The label tells them apart, and the request's address
// goes into data so that a test can show the request arrived as the same object and not as a copy.
int flower(const char* what, int port, flow_cls_offload* cls, bool ingress)
{
    calls.push_back({what, port, {}, {}, ingress, cls});
    return 0;
}
int flower_add(dsa_switch*, int port, flow_cls_offload* cls, bool ingress)
{
    return flower("flower_add", port, cls, ingress);
}
int flower_del(dsa_switch*, int port, flow_cls_offload* cls, bool ingress)
{
    return flower("flower_del", port, cls, ingress);
}
int flower_stats(dsa_switch*, int port, flow_cls_offload* cls, bool ingress)
{
    return flower("flower_stats", port, cls, ingress);
}
int setup_tc(dsa_switch*, int port, int type, void* data)
{
    calls.push_back({"setup_tc" + std::to_string(type), port, {}, {}, false, data});
    // A value that is neither success nor a negative errno, so a caller that sees 7 knows that the
    // hook's own result came back unaltered.
    return 7;
}

// A rig whose switch has every tc hook, and the user devices' offload on.
struct tc_rig : rig {
    // Runs after the base rig has been built, so the user devices already exist. The hooks go into
    // the rig's own table, which stays writable: a test can null a slot later, as PolicerRefusals
    // does, and the next request meets the missing hook.
    tc_rig()
    {
        calls.clear();
        fail_add = 0;
        ops.port_mirror_add = mirror_add;
        ops.port_mirror_del = mirror_del;
        ops.port_policer_add = policer_add;
        ops.port_policer_del = policer_del;
        ops.cls_flower_add = flower_add;
        ops.cls_flower_del = flower_del;
        ops.cls_flower_stats = flower_stats;
        // Slots in user may be null, hence the check. Without NETIF_F_HW_TC the block callbacks
        // answer -EOPNOTSUPP before a hook is reached, so the tests below depend on this flag.
        for (net_device* dev : user)
            if (dev)
                dev->features |= NETIF_F_HW_TC;
    }
    // A derived destructor runs before that of its base, so the devices and their private lists
    // are still there to be walked.
    ~tc_rig()
    {
        // Whatever a test left offloaded goes, as the scheduler's flush would.
        for (net_device* dev : user) {
            if (!dev)
                continue;
            dsa_mall_tc_entry *e, *n;
            // The safe form reads the next entry before the current one is freed; the plain form
            // would step through freed memory. The driver's delete hooks are not called, only the
            // records are released.
            list_for_each_entry_safe(e, n, &dsa_slave_priv_of(dev)->mall_tc_list, list) {
                list_del(&e->list);
                kfree(e);
            }
        }
    }
};

// A matchall request with one action (or none for the null id).
struct mall {
    tc_cls_matchall_offload cls{};
    netlink_ext_ack extack{};
    explicit mall(unsigned long cookie, u32 id, unsigned actions = 1, u16 proto = ETH_P_ALL)
    {
        cls.common.protocol = cpu_to_be16(proto);
        // The request points at this object's own extack and owns its rule, so a mall must not be
        // copied: the copy would report into the original's extack and both would free the same
        // rule.
        cls.common.extack = &extack;
        cls.command = TC_CLSMATCHALL_REPLACE;
        cls.cookie = cookie;
        cls.rule = flow_rule_alloc(actions);
        for (unsigned i = 0; i < actions; i++)
            cls.rule->action.entries[i].id = id;
    }
    ~mall() { kfree(cls.rule); }
    flow_action_entry& act() { return cls.rule->action.entries[0]; }
    mall& mirror_to(net_device* dev)
    {
        act().dev = dev;
        return *this;
    }
    mall& police(u32 burst, u64 rate)
    {
        act().police.burst = burst;
        act().police.rate_bytes_ps = rate;
        return *this;
    }
    // Turns an unset message into an empty string, so refusals that give no explanation can be
    // compared like the others without reading a null pointer.
    const char* msg() const { return extack._msg ? extack._msg : ""; }
};

// The direction is given solely by which of the two block callbacks is called; nothing in the
// request itself says ingress or egress.
int replace(net_device* dev, mall& m, bool ingress = true)
{
    m.cls.command = TC_CLSMATCHALL_REPLACE;
    auto cb = ingress ? dsa_slave_setup_tc_block_cb_ig : dsa_slave_setup_tc_block_cb_eg;
    return cb(TC_SETUP_CLSMATCHALL, &m.cls, dev);
}

// Needs no actions, since the rule is looked up by its cookie. The request goes through the
// ingress callback even for a rule added on egress: cookie 12 in MirrorToAnotherUserPort is an
// egress mirror and is still found, because both directions keep their entries on the device's one
// mall_tc_list.
int destroy(net_device* dev, unsigned long cookie)
{
    mall m(cookie, 0, 0);
    m.cls.command = TC_CLSMATCHALL_DESTROY;
    return dsa_slave_setup_tc_block_cb_ig(TC_SETUP_CLSMATCHALL, &m.cls, dev);
}

size_t entries(net_device* dev)
{
    size_t n = 0;
    for (auto& e : list_entries<&dsa_mall_tc_entry::list>(&dsa_slave_priv_of(dev)->mall_tc_list)) {
        (void)e;
        n++;
    }
    return n;
}

TEST(DsaSlaveTc, MirrorToAnotherUserPort)
{
    tc_rig r;
    net_device* lan1 = r.user[1];
    for (bool ingress : {true, false}) {
        // Cleared on each pass, so after the loop calls[0] is the egress add with cookie 12. Its
        // record pointer is saved before the next clear and compared with what the delete
        // receives.
        calls.clear();
        mall m(ingress ? 11 : 12, FLOW_ACTION_MIRRED);
        m.mirror_to(r.user[3]);
        ASSERT_EQ(replace(lan1, m, ingress), 0);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].what, "mirror_add");
        EXPECT_EQ(calls[0].port, 1);
        EXPECT_EQ(calls[0].mirror.to_local_port, 3);
        EXPECT_EQ(calls[0].mirror.ingress, ingress);
        EXPECT_EQ(calls[0].ingress, ingress);
    }
    EXPECT_EQ(entries(lan1), 2u);

    // The rule is found by its cookie; the driver is handed the record it
    // was given at the add.
    void* record = calls[0].data;
    calls.clear();
    EXPECT_EQ(destroy(lan1, 12), 0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].what, "mirror_del");
    EXPECT_EQ(calls[0].data, record);
    EXPECT_EQ(calls[0].mirror.to_local_port, 3);
    // Cookie 11, the ingress mirror, is still offloaded; the rig's destructor releases its entry.
    EXPECT_EQ(entries(lan1), 1u);
}

TEST(DsaSlaveTc, RefusedMatchallRules)
{
    tc_rig r;
    net_device* lan1 = r.user[1];
    const std::string stats_msg = "dsa_core: Driver supports only default HW stats type \"any\"";
    // Rows with hw_stats 7 are refused for the reason in their name and without stats_msg; the
    // values 1, 2 and 4 are what brings that message. A missing mirror target gives -EINVAL, the
    // remaining rows -EOPNOTSUPP.
    struct tc_case {
        const char* name;
        u32 id;
        unsigned actions;
        u16 proto;
        net_device* target;
        u8 hw_stats;
        u32 chain;
        int err;
        std::string msg;
    } cases[] = {
        {"mirror of IPv4 only", FLOW_ACTION_MIRRED, 1, ETH_P_IP, r.user[2], 7, 0, -EOPNOTSUPP, ""},
        {"mirror without a target", FLOW_ACTION_MIRRED, 1, ETH_P_ALL, nullptr, 7, 0, -EINVAL, ""},
        {"mirror to the conduit", FLOW_ACTION_MIRRED, 1, ETH_P_ALL, r.conduit, 7, 0, -EOPNOTSUPP, ""},
        {"two mirror actions", FLOW_ACTION_MIRRED, 2, ETH_P_ALL, r.user[2], 7, 0, -EOPNOTSUPP, ""},
        {"no action", FLOW_ACTION_MIRRED, 0, ETH_P_ALL, nullptr, 7, 0, -EOPNOTSUPP, ""},
        {"a drop action", FLOW_ACTION_DROP, 1, ETH_P_ALL, nullptr, 7, 0, -EOPNOTSUPP, ""},
        {"immediate statistics only", FLOW_ACTION_MIRRED, 1, ETH_P_ALL, r.user[2], 1, 0, -EOPNOTSUPP, stats_msg},
        {"delayed statistics only", FLOW_ACTION_POLICE, 1, ETH_P_ALL, nullptr, 2, 0, -EOPNOTSUPP, stats_msg},
        {"statistics disabled", FLOW_ACTION_MIRRED, 1, ETH_P_ALL, r.user[2], 4, 0, -EOPNOTSUPP, stats_msg},
        {"mirror on chain 1", FLOW_ACTION_MIRRED, 1, ETH_P_ALL, r.user[2], 7, 1, -EOPNOTSUPP, ""},
        {"police on chain 1", FLOW_ACTION_POLICE, 1, ETH_P_ALL, nullptr, 7, 1, -EOPNOTSUPP, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        mall m(1, c.id, c.actions, c.proto);
        // A rule allocated for no actions has no entry 0, so act() would reach past its array.
        if (c.actions) {
            m.act().dev = c.target;
            m.act().hw_stats = c.hw_stats;
        }
        m.cls.common.chain_index = c.chain;
        EXPECT_EQ(replace(lan1, m), c.err);
        EXPECT_EQ(m.msg(), c.msg);
        EXPECT_TRUE(calls.empty());
        // An empty list after each row also keeps the rows independent: they all use cookie 1.
        EXPECT_EQ(entries(lan1), 0u);
    }
}

TEST(DsaSlaveTc, StatisticsOfNoKindWarnsOnceAndIsRefused)
{
    tc_rig r;
    test_support::console_capture con;
    for (int i = 0; i < 2; i++) {
        mall m(1, FLOW_ACTION_POLICE);
        m.act().hw_stats = 0;
        EXPECT_EQ(replace(r.user[1], m), -EOPNOTSUPP);
        EXPECT_STREQ(m.msg(), "dsa_core: Driver supports only default HW stats type \"any\"");
    }
    // Two equal requests may log one warning between them. The check is an upper bound and not an
    // equality, so it also holds when a warning that is given once per process was already spent
    // before this test.
    EXPECT_LE(con.warnings(), 1u);
    EXPECT_TRUE(calls.empty());
}

TEST(DsaSlaveTc, OnePolicerPerPortOnIngress)
{
    tc_rig r;
    net_device* lan2 = r.user[2];
    mall first(21, FLOW_ACTION_POLICE);
    first.police(65536, 125000000);
    ASSERT_EQ(replace(lan2, first), 0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].what, "policer_add");
    EXPECT_EQ(calls[0].port, 2);
    EXPECT_EQ(calls[0].policer.burst, 65536u);
    // The request's rate_bytes_ps is passed on unscaled: 125000000 bytes per second in, the same
    // number out.
    EXPECT_EQ(calls[0].policer.rate_bytes_per_sec, 125000000u);

    calls.clear();
    mall second(22, FLOW_ACTION_POLICE);
    EXPECT_EQ(replace(lan2, second), -EEXIST);
    EXPECT_STREQ(second.msg(), "dsa_core: Only one port policer allowed");
    EXPECT_TRUE(calls.empty());

    // A policer of another port is its own.
    mall other(23, FLOW_ACTION_POLICE);
    EXPECT_EQ(replace(r.user[3], other), 0);

    calls.clear();
    EXPECT_EQ(destroy(lan2, 21), 0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].what, "policer_del");
    EXPECT_EQ(calls[0].port, 2);
    // The request that was refused with -EEXIST is accepted once cookie 21 is gone, and takes its
    // place: one entry, not two.
    EXPECT_EQ(replace(lan2, second), 0);
    EXPECT_EQ(entries(lan2), 1u);
}

TEST(DsaSlaveTc, PolicerRefusals)
{
    tc_rig r;
    // The policer hook is still installed at this point, so the refusal can only come from the
    // direction. The hook is removed afterwards to reach the second message.
    mall egress(1, FLOW_ACTION_POLICE);
    EXPECT_EQ(replace(r.user[1], egress, false), -EOPNOTSUPP);
    EXPECT_STREQ(egress.msg(), "dsa_core: Only supported on ingress qdisc");

    r.ops.port_policer_add = nullptr;
    mall none(2, FLOW_ACTION_POLICE);
    EXPECT_EQ(replace(r.user[1], none), -EOPNOTSUPP);
    EXPECT_STREQ(none.msg(), "dsa_core: Policing offload not implemented");
    EXPECT_TRUE(calls.empty());
}

TEST(DsaSlaveTc, DriverRefusalsKeepNothing)
{
    tc_rig r;
    net_device* lan1 = r.user[1];
    fail_add = -ENOSPC;
    mall m(5, FLOW_ACTION_MIRRED);
    m.mirror_to(r.user[2]);
    EXPECT_EQ(replace(lan1, m), -ENOSPC);
    mall p(6, FLOW_ACTION_POLICE);
    EXPECT_EQ(replace(lan1, p), -ENOSPC);
    EXPECT_EQ(entries(lan1), 0u);

    // Nothing was offloaded, so deleting the rules asks the driver nothing,
    // nor does deleting a rule that never existed.
    calls.clear();
    EXPECT_EQ(destroy(lan1, 5), 0);
    EXPECT_EQ(destroy(lan1, 6), 0);
    EXPECT_EQ(destroy(lan1, 99), 0);
    EXPECT_TRUE(calls.empty());

    // After a policer the driver refused, one it accepts is still allowed.
    fail_add = 0;
    EXPECT_EQ(replace(lan1, p), 0);

    // Without the mirror hook, no mirror.
    r.ops.port_mirror_add = nullptr;
    mall m2(7, FLOW_ACTION_MIRRED);
    m2.mirror_to(r.user[2]);
    EXPECT_EQ(replace(lan1, m2), -EOPNOTSUPP);
    // A driver without delete hooks still loses the entries.
    r.ops.port_policer_del = nullptr;
    EXPECT_EQ(destroy(lan1, 6), 0);
    EXPECT_EQ(entries(lan1), 0u);
}

TEST(DsaSlaveTc, OffloadSwitchedOffRefusesEverything)
{
    tc_rig r;
    net_device* lan1 = r.user[1];
    lan1->features &= ~NETIF_F_HW_TC;
    mall m(1, FLOW_ACTION_POLICE);
    EXPECT_EQ(replace(lan1, m), -EOPNOTSUPP);
    flow_cls_offload f{};
    EXPECT_EQ(dsa_slave_setup_tc_block_cb_ig(TC_SETUP_CLSFLOWER, &f, lan1), -EOPNOTSUPP);
    // The police and flower hooks are installed, so an empty log shows that both requests stopped
    // at the device's feature flag.
    EXPECT_TRUE(calls.empty());
}

TEST(DsaSlaveTc, FlowerRulesGoToTheDriverAsTheyAre)
{
    tc_rig r;
    net_device* lan4 = r.user[4];
    struct flower_case {
        u32 command;
        bool ingress;
        const char* call;
    } cases[] = {
        {FLOW_CLS_REPLACE, true, "flower_add"},
        {FLOW_CLS_DESTROY, false, "flower_del"},
        {FLOW_CLS_STATS, true, "flower_stats"},
    };
    for (const auto& c : cases) {
        calls.clear();
        flow_cls_offload f{};
        f.command = flow_cls_command(c.command);
        auto cb = c.ingress ? dsa_slave_setup_tc_block_cb_ig : dsa_slave_setup_tc_block_cb_eg;
        EXPECT_EQ(cb(TC_SETUP_CLSFLOWER, &f, lan4), 0);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].what, c.call);
        EXPECT_EQ(calls[0].port, 4);
        EXPECT_EQ(calls[0].ingress, c.ingress);
        EXPECT_EQ(calls[0].data, &f);
    }
    calls.clear();
    flow_cls_offload f{};
    // Command 3 is none of the three in the table. It gets the same -EOPNOTSUPP as a known command
    // whose hook is null and as a setup type that the block callback does not handle.
    f.command = flow_cls_command(3);
    EXPECT_EQ(dsa_slave_setup_tc_block_cb_ig(TC_SETUP_CLSFLOWER, &f, lan4), -EOPNOTSUPP);
    r.ops.cls_flower_stats = nullptr;
    f.command = FLOW_CLS_STATS;
    EXPECT_EQ(dsa_slave_setup_tc_block_cb_ig(TC_SETUP_CLSFLOWER, &f, lan4), -EOPNOTSUPP);
    EXPECT_EQ(dsa_slave_setup_tc_block_cb_ig(TC_SETUP_BLOCK, &f, lan4), -EOPNOTSUPP);
    EXPECT_TRUE(calls.empty());
}

// A block request as the scheduler makes it.
struct block_req {
    flow_block block{};
    flow_block_offload f{};
    explicit block_req(u32 binder)
    {
        flow_block_init(&block);
        f.binder_type = flow_block_binder_type(binder);
        f.block = &block;
        INIT_LIST_HEAD(&f.cb_list);
    }
    // Sends one bind or unbind and then plays the scheduler's part. cb_list carries the callbacks
    // of a single request, so it is emptied first; bound callbacks end up on block, where a later
    // unbind looks for them.
    int run(net_device* dev, u32 command)
    {
        f.command = flow_block_command(command);
        INIT_LIST_HEAD(&f.cb_list);
        int err = dsa_slave_setup_tc(dev, TC_SETUP_BLOCK, &f);
        // The scheduler takes the added callbacks into the block and frees
        // the removed ones.
        flow_block_cb *cb, *n;
        // Both branches unlink cb, so the next node has to be fetched beforehand; after
        // list_move_tail a plain walk would go on in the block's list.
        list_for_each_entry_safe(cb, n, &f.cb_list, list) {
            if (command == FLOW_BLOCK_BIND) {
                list_move_tail(&cb->list, &block.cb_list);
            } else {
                list_del(&cb->list);
                flow_block_cb_free(cb);
            }
        }
        return err;
    }
};

TEST(DsaSlaveTc, BlockBinding)
{
    tc_rig r;
    net_device* lan1 = r.user[1];
    block_req ig(FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS);
    ASSERT_EQ(ig.run(lan1, FLOW_BLOCK_BIND), 0);
    flow_block_cb* cb = flow_block_cb_lookup(&ig.block, dsa_slave_setup_tc_block_cb_ig, lan1);
    ASSERT_NE(cb, nullptr);
    EXPECT_EQ(flow_block_cb_priv(cb), lan1);
    // The device operation fills this in during the call. The busy check searches this list, which
    // is shared between blocks, and not the block's own cb_list.
    ASSERT_NE(ig.f.driver_block_list, nullptr);
    EXPECT_TRUE(flow_block_cb_is_busy(dsa_slave_setup_tc_block_cb_ig, lan1, ig.f.driver_block_list));

    // The bound callback is the one that offloads the device's rules.
    mall m(1, FLOW_ACTION_POLICE);
    m.cls.command = TC_CLSMATCHALL_REPLACE;
    EXPECT_EQ(cb->cb(TC_SETUP_CLSMATCHALL, &m.cls, cb->cb_priv), 0);
    EXPECT_EQ(entries(lan1), 1u);

    // The same hook twice is busy; the egress hook and another device are not.
    block_req again(FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS);
    // This is a different block from ig, yet it is refused: busy is judged by the pair of callback
    // and device on the driver list.
    EXPECT_EQ(again.run(lan1, FLOW_BLOCK_BIND), -EBUSY);
    block_req eg(FLOW_BLOCK_BINDER_TYPE_CLSACT_EGRESS);
    ASSERT_EQ(eg.run(lan1, FLOW_BLOCK_BIND), 0);
    EXPECT_NE(flow_block_cb_lookup(&eg.block, dsa_slave_setup_tc_block_cb_eg, lan1), nullptr);
    block_req other(FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS);
    ASSERT_EQ(other.run(r.user[2], FLOW_BLOCK_BIND), 0);

    // Unbinding: a block that does not hold the callback answers -ENOENT.
    EXPECT_EQ(again.run(lan1, FLOW_BLOCK_UNBIND), -ENOENT);
    EXPECT_EQ(ig.run(lan1, FLOW_BLOCK_UNBIND), 0);
    EXPECT_TRUE(list_empty(&ig.block.cb_list));
    EXPECT_FALSE(flow_block_cb_is_busy(dsa_slave_setup_tc_block_cb_ig, lan1, ig.f.driver_block_list));
    EXPECT_EQ(ig.run(lan1, FLOW_BLOCK_UNBIND), -ENOENT);
    // Bound again after the unbind.
    EXPECT_EQ(ig.run(lan1, FLOW_BLOCK_BIND), 0);

    // Other binders and commands.
    block_req red(FLOW_BLOCK_BINDER_TYPE_RED_EARLY_DROP);
    EXPECT_EQ(red.run(lan1, FLOW_BLOCK_BIND), -EOPNOTSUPP);
    block_req odd(FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS);
    // Command 2 is neither bind nor unbind. The third user port has nothing bound, so -EBUSY
    // cannot hide the answer.
    EXPECT_EQ(odd.run(r.user[3], 2), -EOPNOTSUPP);

    // These three blocks still hold callbacks; the refused ones hold none. Each callback sits on
    // two lists and must leave both before it is freed, or the driver list would keep a dangling
    // node for later binds to walk over.
    for (block_req* b : {&ig, &eg, &other}) {
        flow_block_cb *c, *n;
        list_for_each_entry_safe(c, n, &b->block.cb_list, list) {
            list_del(&c->driver_list);
            list_del(&c->list);
            flow_block_cb_free(c);
        }
    }
}

int conduit_setup_tc(net_device* dev, int type, void* data)
{
    calls.push_back({"conduit" + std::to_string(type), 0, {}, {}, false, data});
    (void)dev;
    return 3;
}

TEST(DsaSlaveTc, FlowTablesGoToTheConduitAndTheRestToTheDriver)
{
    tc_rig r;
    net_device* lan1 = r.user[1];
    int data = 0;
    EXPECT_EQ(dsa_slave_setup_tc(lan1, TC_SETUP_FT, &data), -EOPNOTSUPP);
    // The conduit's table is const, so a local copy with one slot changed stands in for it. The
    // saved pointer goes back before the copy leaves scope.
    net_device_ops ops = *r.conduit->netdev_ops;
    const net_device_ops* saved = r.conduit->netdev_ops;
    ops.ndo_setup_tc = conduit_setup_tc;
    r.conduit->netdev_ops = &ops;
    EXPECT_EQ(dsa_slave_setup_tc(lan1, TC_SETUP_FT, &data), 3);
    r.conduit->netdev_ops = saved;
    ASSERT_EQ(calls.size(), 1u);
    // The digits are the request type as conduit_setup_tc appends it, so the type reaches the
    // conduit unchanged. The result 3 differs from the 7 of setup_tc, which tells the two
    // destinations apart.
    EXPECT_EQ(calls[0].what, "conduit15");
    EXPECT_EQ(calls[0].data, &data);

    calls.clear();
    EXPECT_EQ(dsa_slave_setup_tc(lan1, TC_SETUP_ROOT_QDISC, &data), -EOPNOTSUPP);
    r.ops.port_setup_tc = setup_tc;
    EXPECT_EQ(dsa_slave_setup_tc(lan1, TC_SETUP_ROOT_QDISC, &data), 7);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].what, "setup_tc12");
    EXPECT_EQ(calls[0].port, 1);
    EXPECT_EQ(calls[0].data, &data);
}

// The device operation is the one the scheduler reaches.
TEST(DsaSlaveTc, UserDevicesOfferTheOffload) { EXPECT_EQ(dsa_slave_netdev_ops.ndo_setup_tc, dsa_slave_setup_tc); }

}  // namespace
}  // namespace slave_tc_test
