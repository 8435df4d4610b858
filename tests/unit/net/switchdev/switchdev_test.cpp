// switchdev: attributes and objects set now or deferred to the work item,
// the results and messages of each, the deferred-queue lookup, bridge-port
// announcements, and the driver dispatch helpers below a LAG and from a
// foreign port of a bridge. Ports, LAG and bridge are test NICs linked as
// uppers and lowers.
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "br_private.h"
#include "lib/fault_inject.h"
#include "support/console_capture.h"
#include "support/own_process.h"
#include "test_nic.h"

#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/notifier.h>
#include <orvek/rcupdate.h>
#include <orvek/rtnetlink.h>
#include <orvek/switchdev.h>
#include <orvek/workqueue.h>

using namespace orvek;

namespace {

// Holds RTNL for a scope. The lock does not nest, and nic and upper_link take it themselves when
// built and destroyed, so a test declares its rtnl_held after them: destruction runs in reverse
// and releases the lock first.
struct rtnl_held {
    rtnl_held() { rtnl_lock(); }
    ~rtnl_held() { rtnl_unlock(); }
};

// A registered test NIC, or with `bridge` a bridge; removed at the end of
// the scope.
struct nic {
    net_device* dev;
    bool is_bridge;
    explicit nic(const char* name, bool bridge = false) : is_bridge(bridge)
    {
        if (bridge) {
            rtnl_held r;
            // A bridge ignores the name passed in and numbers itself, because the exact name is
            // needed for the lookup that follows.
            static int bridges;
            std::string n = "sdbr" + std::to_string(bridges++);
            EXPECT_EQ(br_add_bridge(&init_net, n.c_str()), 0);
            dev = __dev_get_by_name(&init_net, n.c_str());
            return;
        }
        dev = test_nic::alloc(test_nic::options{.name = name});
        // The last byte counts up so that devices in one process do not share an address, up to
        // 255 devices.
        static u8 next_mac = 1;
        const u8 mac[6] = {0x02, 0x5d, 0, 0, 0, next_mac++};
        eth_hw_addr_set(dev, mac);
        EXPECT_EQ(register_netdev(dev), 0);
    }
    ~nic()
    {
        if (is_bridge) {
            // Deleting a bridge needs RTNL from the caller, whereas unregister_netdev below takes
            // it itself. The destructor must therefore run without the lock held.
            rtnl_held r;
            EXPECT_EQ(br_del_bridge(&init_net, dev->name), 0);
            return;
        }
        unregister_netdev(dev);
        free_netdev(dev);
    }
};

// lower below upper as its master for the scope.
// (A port of a bridge joins it as the bridge adds ports.)
struct upper_link {
    net_device* lower;
    net_device* upper;
    bool port;
    // Just the device pointers are kept, so both nics must outlive the link; declaring the link
    // after them ensures it.
    upper_link(const nic& l, const nic& u) : lower(l.dev), upper(u.dev), port(u.is_bridge)
    {
        rtnl_held r;
        // A bridge keeps its own record for each port, which br_add_if sets up along with the
        // upper link; a bare master link would leave that out. The destructor undoes whichever way
        // was used.
        if (port)
            EXPECT_EQ(br_add_if(static_cast<net_bridge*>(netdev_priv(upper)), lower, nullptr), 0);
        else
            EXPECT_EQ(netdev_master_upper_dev_link(lower, upper, nullptr, nullptr, nullptr), 0);
    }
    ~upper_link()
    {
        rtnl_held r;
        if (port)
            EXPECT_EQ(br_del_if(static_cast<net_bridge*>(netdev_priv(upper)), lower), 0);
        else
            netdev_upper_dev_unlink(lower, upper);
    }
};

// What a listener saw of one event.
struct seen {
    unsigned long event;
    net_device* dev;
    // Whether RTNL was locked by anyone during the event, not necessarily by the thread that
    // delivered it.
    bool rtnl;
    u32 id;  // attribute or object id
};

// A blocking-chain listener that takes attributes and objects on the
// devices in `takes` with result `err` (handled unless `leave`).
struct listener {
    // The notifier block comes first so that its address is also the address of this struct;
    // call() casts back to reach the owner. Moving the member breaks that cast.
    struct block {
        notifier_block nb;
        listener* owner;
    } nb{{}, this};
    std::vector<seen> events;
    std::set<net_device*> takes;
    int err = 0;
    bool leave = false;
    switchdev_notifier_brport_info brport{};
    // Run inside the listener, once, on the first attribute it sees.
    void (*during)(net_device*) = nullptr;

    // Records the event, then answers. Attributes and objects on a device in takes are marked
    // handled and get err; on other devices they get NOTIFY_DONE, which leaves them to further
    // listeners. Bridge-port events get err whatever the device.
    static int call(notifier_block* nb, unsigned long event, void* ptr)
    {
        auto* l = reinterpret_cast<block*>(nb)->owner;
        auto* info = static_cast<switchdev_notifier_info*>(ptr);
        seen s{event, info->dev, rtnl_is_locked(), 0};
        bool* handled = nullptr;
        if (event == SWITCHDEV_PORT_ATTR_SET) {
            auto* a = reinterpret_cast<switchdev_notifier_port_attr_info*>(info);
            s.id = a->attr->id;
            handled = &a->handled;
            if (auto f = l->during) {
                // Cleared before the call, so an attribute event raised from inside the hook does
                // not run it again.
                l->during = nullptr;
                f(info->dev);
            }
        } else if (event == SWITCHDEV_PORT_OBJ_ADD || event == SWITCHDEV_PORT_OBJ_DEL) {
            auto* o = reinterpret_cast<switchdev_notifier_port_obj_info*>(info);
            s.id = o->obj->id;
            handled = &o->handled;
        } else {
            // Any event that is not an attribute or object is read as a bridge-port record, so
            // another kind of event needs its own branch. The record is copied for the test to
            // look at after the call.
            l->brport = *reinterpret_cast<switchdev_notifier_brport_info*>(info);
        }
        l->events.push_back(s);
        if (handled && l->takes.count(info->dev)) {
            if (!l->leave)
                *handled = true;
            return notifier_from_errno(l->err);
        }
        // Bridge-port events have no handled flag; their result goes back through the return value
        // alone.
        if (!handled)
            return notifier_from_errno(l->err);
        return NOTIFY_DONE;
    }
    listener()
    {
        // Set before registration, since the chain may call the block as soon as it is on it.
        nb.nb.notifier_call = call;
        EXPECT_EQ(register_switchdev_blocking_notifier(&nb.nb), 0);
    }
    ~listener() { EXPECT_EQ(unregister_switchdev_blocking_notifier(&nb.nb), 0); }
};

struct completion_record {
    int calls = 0;
    // Starts at a value that no case expects, so a completion that did not run cannot pass for a
    // success.
    int err = 1;
    net_device* dev = nullptr;
    // The signature is that of the complete callback; priv brings the record back to this static
    // function.
    static void done(net_device* dev, int err, void* priv)
    {
        auto* c = static_cast<completion_record*>(priv);
        c->calls++;
        c->err = err;
        c->dev = dev;
    }
};

// An STP-state attribute for dev. Without a record both completion fields stay null and the result
// of a deferred set goes unreported to the caller.
switchdev_attr stp_attr(net_device* dev, u32 flags, completion_record* c)
{
    switchdev_attr a{};
    a.orig_dev = dev;
    a.id = SWITCHDEV_ATTR_ID_PORT_STP_STATE;
    a.flags = flags;
    a.complete_priv = c;
    a.complete = c ? completion_record::done : nullptr;
    a.u.stp_state = 3;
    return a;
}

// Two kinds of flags: flags belong to the VLAN entry itself, while sflags go into the object
// header and decide, with SWITCHDEV_F_DEFER, whether the operation is queued.
switchdev_obj_port_vlan vlan_obj(net_device* dev, u16 vid, u16 flags, u32 sflags = 0)
{
    switchdev_obj_port_vlan v{};
    v.obj.orig_dev = dev;
    v.obj.id = SWITCHDEV_OBJ_ID_PORT_VLAN;
    v.obj.flags = sflags;
    v.vid = vid;
    v.flags = flags;
    return v;
}

// Waits until the queued work has run. Call it without RTNL: the work item takes that lock, so
// waiting for it with the lock held would not end.
void run_deferred_work() { flush_workqueue(system_wq); }

}  // namespace

// ---- Attributes and objects, now and deferred ----------------------------------------------------

struct result_case {
    const char* name;
    bool take;    // the listener's device is the one set
    bool leave;   // fails without marking it handled
    int err;      // the listener's result
    int expect;   // what the caller (or complete) gets
};

// An event nobody takes and one refused as unsupported both end as -EOPNOTSUPP, so the caller
// cannot tell them apart by the result.
const result_case result_cases[] = {
    {"handled", true, false, 0, 0},
    {"nobody", false, false, 0, -EOPNOTSUPP},
    {"refused", true, false, -EBUSY, -EBUSY},
    {"refused unsupported", true, false, -EOPNOTSUPP, -EOPNOTSUPP},
};

TEST(SwitchdevAttr, SetNowReturnsTheListenersResult)
{
    // The %d in the name is replaced by a free number at registration, so several ports can share
    // one pattern.
    nic p("sdp%d");
    for (const auto& c : result_cases) {
        SCOPED_TRACE(c.name);
        // A new listener for each case starts with no events and an empty set of devices.
        listener l;
        if (c.take)
            l.takes.insert(p.dev);
        l.err = c.err;
        switchdev_attr a = stp_attr(p.dev, 0, nullptr);
        rtnl_held r;
        EXPECT_EQ(switchdev_port_attr_set(p.dev, &a, nullptr), c.expect);
        ASSERT_EQ(l.events.size(), 1u);
        EXPECT_EQ(l.events[0].event, SWITCHDEV_PORT_ATTR_SET);
        EXPECT_EQ(l.events[0].dev, p.dev);
        EXPECT_EQ(l.events[0].id, u32(SWITCHDEV_ATTR_ID_PORT_STP_STATE));
    }
}

TEST(SwitchdevAttr, DeferredSetReturnsAtOnceAndCompletesFromTheWorkUnderRtnl)
{
    nic p("sdp%d");
    for (const auto& c : result_cases) {
        SCOPED_TRACE(c.name);
        listener l;
        if (c.take)
            l.takes.insert(p.dev);
        l.err = c.err;
        // Must live until the work has run, since the queued copy keeps a pointer to it.
        completion_record done;
        switchdev_attr a = stp_attr(p.dev, SWITCHDEV_F_DEFER, &done);
        test_support::console_capture con;
        int refs = netdev_refcnt_read(p.dev);
        {
            rtnl_held r;
            // The deferred set returns 0 for each row, even those whose listener will refuse; the
            // real result comes later through complete.
            EXPECT_EQ(switchdev_port_attr_set(p.dev, &a, nullptr), 0);
            EXPECT_TRUE(l.events.empty());
            EXPECT_EQ(done.calls, 0);
            // The queued item holds a reference on the device so that it cannot go away before the
            // work runs; the count is back to refs afterwards.
            EXPECT_EQ(netdev_refcnt_read(p.dev), refs + 1);
        }
        // The caller's attribute may be gone: the queue holds a copy.
        a.u.stp_state = 0;
        a.complete_priv = nullptr;
        // Outside the block above on purpose, because the work needs RTNL.
        run_deferred_work();
        ASSERT_EQ(l.events.size(), 1u);
        EXPECT_TRUE(l.events[0].rtnl);
        EXPECT_EQ(done.calls, 1);
        EXPECT_EQ(done.err, c.expect);
        EXPECT_EQ(done.dev, p.dev);
        EXPECT_EQ(netdev_refcnt_read(p.dev), refs);
        // Of the rows, -EBUSY alone is logged: success and -EOPNOTSUPP stay silent, since a device
        // without support is an ordinary outcome.
        bool logged = c.expect && c.expect != -EOPNOTSUPP;
        EXPECT_EQ(con.has("failed (err=" + std::to_string(c.expect) + ") to set attribute (id=1)"), logged);
    }
}

TEST(SwitchdevObj, DeferredAddAndDeleteLogTheirFailuresAndComplete)
{
    nic p("sdp%d");
    listener l;
    l.takes.insert(p.dev);
    l.err = -EIO;
    struct {
        bool add;
        const char* message;
    } const cases[] = {{true, "failed (err=-5) to add object (id=1)"}, {false, "failed (err=-5) to del object (id=1)"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // One listener serves both cases, so the add's event has to go before the delete is
        // counted.
        l.events.clear();
        completion_record done;
        auto v = vlan_obj(p.dev, 10, 0, SWITCHDEV_F_DEFER);
        v.obj.complete = completion_record::done;
        v.obj.complete_priv = &done;
        test_support::console_capture con;
        // Both calls report 0 although the listener will answer -EIO, which is the err=-5 in the
        // messages.
        EXPECT_EQ(c.add ? switchdev_port_obj_add(p.dev, &v.obj, nullptr) : switchdev_port_obj_del(p.dev, &v.obj),
                  0);
        run_deferred_work();
        ASSERT_EQ(l.events.size(), 1u);
        EXPECT_EQ(l.events[0].event, c.add ? SWITCHDEV_PORT_OBJ_ADD : SWITCHDEV_PORT_OBJ_DEL);
        EXPECT_EQ(done.err, -EIO);
        EXPECT_TRUE(con.has(c.message));
    }
}

TEST(SwitchdevObj, NowAddAndDeleteAnswerUnsupportedWhenNobodyTakesThem)
{
    nic p("sdp%d");
    listener l;
    auto v = vlan_obj(p.dev, 10, 0);
    rtnl_held r;
    // The listener is registered but takes no device yet, so nothing marks the object handled.
    // Once the port is in takes, the same two calls return 0.
    EXPECT_EQ(switchdev_port_obj_add(p.dev, &v.obj, nullptr), -EOPNOTSUPP);
    EXPECT_EQ(switchdev_port_obj_del(p.dev, &v.obj), -EOPNOTSUPP);
    l.takes.insert(p.dev);
    EXPECT_EQ(switchdev_port_obj_add(p.dev, &v.obj, nullptr), 0);
    EXPECT_EQ(switchdev_port_obj_del(p.dev, &v.obj), 0);
}

TEST(SwitchdevAttr, FailingListenerThatDoesNotTakeItWarns)
{
    nic p("sdp%d");
    listener l;
    l.takes.insert(p.dev);
    // An error without the handled mark is a contradiction in the listener's answer. The error
    // still reaches the caller, along with one warning; the "refused" row above sets the mark.
    l.leave = true;
    l.err = -EINVAL;
    switchdev_attr a = stp_attr(p.dev, 0, nullptr);
    test_support::console_capture con;
    rtnl_held r;
    EXPECT_EQ(switchdev_port_attr_set(p.dev, &a, nullptr), -EINVAL);
    EXPECT_EQ(con.warnings(), 1u);
}

// The assertion warns once per site in a process.
TEST(SwitchdevAttr, SetNowWithoutRtnlWarnsAndGoesOn)
{
    // True means the body has already run in a process of its own, where the once-per-site warning
    // had not been used up by another test.
    if (test_support::ran_in_own_process())
        return;
    nic p("sdp%d");
    listener l;
    l.takes.insert(p.dev);
    switchdev_attr a = stp_attr(p.dev, 0, nullptr);
    test_support::console_capture con;
    // The missing lock costs a warning but not the operation: the listener still sees the event
    // and its 0 comes back.
    EXPECT_EQ(switchdev_port_attr_set(p.dev, &a, nullptr), 0);
    EXPECT_TRUE(con.has("RTNL: assertion failed at net/switchdev/switchdev ("));
    EXPECT_EQ(l.events.size(), 1u);
}

TEST(SwitchdevDeferred, UnallocatedItemIsRefusedWithNothingQueued)
{
    nic p("sdp%d");
    listener l;
    l.takes.insert(p.dev);
    int refs = netdev_refcnt_read(p.dev);
    switchdev_attr a = stp_attr(p.dev, SWITCHDEV_F_DEFER, nullptr);
    auto v = vlan_obj(p.dev, 5, 0, SWITCHDEV_F_DEFER);
    {
        // Allocations fail within this scope, so neither operation gets a queue item. The work is
        // run after the scope ends, which shows that nothing was queued rather than that running
        // it failed.
        fault::scope fail;
        EXPECT_EQ(switchdev_port_attr_set(p.dev, &a, nullptr), -ENOMEM);
        EXPECT_EQ(switchdev_port_obj_add(p.dev, &v.obj, nullptr), -ENOMEM);
    }
    run_deferred_work();
    EXPECT_TRUE(l.events.empty());
    // The refused operations must also leave no device reference behind.
    EXPECT_EQ(netdev_refcnt_read(p.dev), refs);
}

// An operation queued while the queue runs is run in the same pass, after
// those before it.
TEST(SwitchdevDeferred, ProcessRunsInQueueOrderIncludingItemsQueuedMeanwhile)
{
    nic p("sdp%d");
    listener l;
    l.takes.insert(p.dev);
    // Runs while the first attribute is being delivered. The second is already queued by then, so
    // the late one lands in third place.
    l.during = [](net_device* dev) {
        switchdev_attr late{};
        late.orig_dev = dev;
        late.id = SWITCHDEV_ATTR_ID_BRIDGE_AGEING_TIME;
        late.flags = SWITCHDEV_F_DEFER;
        EXPECT_EQ(switchdev_port_attr_set(dev, &late, nullptr), 0);
    };
    switchdev_attr a = stp_attr(p.dev, SWITCHDEV_F_DEFER, nullptr);
    switchdev_attr b = a;
    b.id = SWITCHDEV_ATTR_ID_PORT_MROUTER;
    // Held from before the first set until after processing, which keeps the work item from
    // emptying the queue in between.
    rtnl_held r;
    ASSERT_EQ(switchdev_port_attr_set(p.dev, &a, nullptr), 0);
    ASSERT_EQ(switchdev_port_attr_set(p.dev, &b, nullptr), 0);
    // Runs the queue directly in this thread, with the caller supplying RTNL in place of the work
    // item.
    switchdev_deferred_process();
    std::vector<u32> ids;
    for (auto& e : l.events)
        ids.push_back(e.id);
    EXPECT_EQ(ids, (std::vector<u32>{SWITCHDEV_ATTR_ID_PORT_STP_STATE, SWITCHDEV_ATTR_ID_PORT_MROUTER,
                                     SWITCHDEV_ATTR_ID_BRIDGE_AGEING_TIME}));
}

TEST(SwitchdevDeferred, IsDeferredMatchesAnEqualQueuedObjectUntilTheWorkRuns)
{
    nic p("sdp%d");
    nic q("sdq%d");
    listener l;
    l.takes.insert(p.dev);
    // Queued with the defer flag, whereas the lookups below use objects without it and still
    // match: the header's flags are not part of the comparison.
    auto queued = vlan_obj(p.dev, 100, 1, SWITCHDEV_F_DEFER);
    switchdev_obj_port_mdb mdb{};
    mdb.obj.orig_dev = p.dev;
    mdb.obj.id = SWITCHDEV_OBJ_ID_PORT_MDB;
    mdb.obj.flags = SWITCHDEV_F_DEFER;
    const u8 group[6] = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};
    std::memcpy(mdb.addr, group, 6);
    mdb.vid = 7;
    {
        // While RTNL is held the work cannot run, so both queued operations stay in place for the
        // lookups.
        rtnl_held r;
        ASSERT_EQ(switchdev_port_obj_add(p.dev, &queued.obj, nullptr), 0);
        ASSERT_EQ(switchdev_port_obj_del(p.dev, &mdb.obj), 0);

        auto same = vlan_obj(p.dev, 100, 1);
        auto other_flags = vlan_obj(p.dev, 100, 2);
        auto other_vid = vlan_obj(p.dev, 101, 1);
        auto other_orig = vlan_obj(q.dev, 100, 1);
        auto changed = vlan_obj(p.dev, 100, 1);
        changed.changed = true;
        switchdev_obj_port_mdb mdb_same = mdb, mdb_other_addr = mdb, host_mdb = mdb;
        // One byte of the address differs, from 3 to 4; device, VID and id remain equal.
        mdb_other_addr.addr[5] = 4;
        host_mdb.obj.id = SWITCHDEV_OBJ_ID_HOST_MDB;
        // Each row after a match changes one thing: the operation, a field of the object, its
        // original device, the device asked about or the object id. The match needs all of them
        // equal.
        struct {
            const char* name;
            net_device* dev;
            unsigned long event;
            const switchdev_obj* obj;
            bool expect;
        } const cases[] = {
            {"same VLAN add", p.dev, SWITCHDEV_PORT_OBJ_ADD, &same.obj, true},
            {"same VLAN as a delete", p.dev, SWITCHDEV_PORT_OBJ_DEL, &same.obj, false},
            {"other flags", p.dev, SWITCHDEV_PORT_OBJ_ADD, &other_flags.obj, false},
            {"other VID", p.dev, SWITCHDEV_PORT_OBJ_ADD, &other_vid.obj, false},
            {"other changed", p.dev, SWITCHDEV_PORT_OBJ_ADD, &changed.obj, false},
            {"other original device", p.dev, SWITCHDEV_PORT_OBJ_ADD, &other_orig.obj, false},
            {"other device", q.dev, SWITCHDEV_PORT_OBJ_ADD, &same.obj, false},
            {"same MDB delete", p.dev, SWITCHDEV_PORT_OBJ_DEL, &mdb_same.obj, true},
            {"MDB other address", p.dev, SWITCHDEV_PORT_OBJ_DEL, &mdb_other_addr.obj, false},
            {"host MDB", p.dev, SWITCHDEV_PORT_OBJ_DEL, &host_mdb.obj, false},
            {"attribute event", p.dev, SWITCHDEV_PORT_ATTR_SET, &same.obj, false},
        };
        for (const auto& c : cases)
            EXPECT_EQ(switchdev_port_obj_act_is_deferred(c.dev, c.event, c.obj), c.expect) << c.name;
    }
    // RTNL was released at the end of the block above, so the work can take it; the lookup after
    // it needs the lock again.
    run_deferred_work();
    rtnl_held r;
    auto same = vlan_obj(p.dev, 100, 1);
    EXPECT_FALSE(switchdev_port_obj_act_is_deferred(p.dev, SWITCHDEV_PORT_OBJ_ADD, &same.obj));
    // The VLAN add and the MDB delete gave one event each; the lookups themselves send nothing to
    // listeners.
    EXPECT_EQ(l.events.size(), 2u);
}

// ---- Bridge-port announcements -------------------------------------------------------------------

TEST(SwitchdevBrport, OffloadReplayAndUnoffloadCarryTheDriversRecord)
{
    nic br("sdbr%d", true);
    nic p("sdp%d");
    listener l;
    notifier_block anb{}, bnb{};
    int ctx = 0;
    rtnl_held r;
    // The listener has no device in takes, yet its result counts: bridge-port events are answered
    // from err alone.
    EXPECT_EQ(switchdev_bridge_port_offload(p.dev, p.dev, &ctx, &anb, &bnb, true, nullptr), 0);
    ASSERT_EQ(l.events.size(), 1u);
    EXPECT_EQ(l.events[0].event, SWITCHDEV_BRPORT_OFFLOADED);
    EXPECT_EQ(l.brport.info.dev, p.dev);
    EXPECT_EQ(l.brport.brport.dev, p.dev);
    EXPECT_EQ(l.brport.brport.ctx, &ctx);
    EXPECT_EQ(l.brport.brport.atomic_nb, &anb);
    EXPECT_EQ(l.brport.brport.blocking_nb, &bnb);
    EXPECT_TRUE(l.brport.brport.tx_fwd_offload);

    // From here on the listener fails, and both replay and a second offload must hand its error
    // back unchanged.
    l.err = -EBUSY;
    EXPECT_EQ(switchdev_bridge_port_replay(p.dev, p.dev, &ctx, &anb, &bnb, nullptr), -EBUSY);
    EXPECT_EQ(l.events.back().event, SWITCHDEV_BRPORT_REPLAY);
    EXPECT_EQ(switchdev_bridge_port_offload(p.dev, p.dev, &ctx, &anb, &bnb, false, nullptr), -EBUSY);

    // Returns nothing, so the listener's -EBUSY has nowhere to go; the event is still delivered.
    switchdev_bridge_port_unoffload(p.dev, &ctx, &anb, &bnb);
    EXPECT_EQ(l.events.back().event, SWITCHDEV_BRPORT_UNOFFLOADED);
    // Unlike the offload record, this one names no device in its brport part.
    EXPECT_EQ(l.brport.brport.dev, nullptr);
    EXPECT_EQ(l.brport.info.extack, nullptr);
}

// ---- Driver dispatch -----------------------------------------------------------------------------

namespace {

// The test driver's ports, what its callbacks were called on, and the
// ports whose callback fails.
std::set<const net_device*> my_ports;
std::vector<std::pair<net_device*, net_device*>> called;  // (port, device the event was for)
// Ports without an entry succeed. The callbacks check count() before indexing, so a lookup does
// not add entries.
std::map<const net_device*, int> port_err;

// The driver's check for its own devices, given to each dispatch helper to decide where a callback
// is due.
bool is_mine(const net_device* dev) { return my_ports.count(dev); }
// The bridge and LAG my ports offload; every other device not one of mine
// is foreign to my ports.
std::set<const net_device*> my_uppers;
// The answer depends on the second device alone: one of my ports, or an upper in my_uppers, is not
// foreign to any port.
bool is_foreign(const net_device* dev, const net_device* foreign)
{
    return !is_mine(foreign) && !my_uppers.count(foreign);
}

int obj_add_cb(net_device* dev, const void*, const switchdev_obj* obj, netlink_ext_ack*)
{
    // Recorded before the result is chosen, so a port that fails still shows up among the calls.
    called.push_back({dev, obj->orig_dev});
    return port_err.count(dev) ? port_err[dev] : 0;
}
// Adds and deletes leave the same record; a test tells them apart by which helper it called.
int obj_del_cb(net_device* dev, const void* ctx, const switchdev_obj* obj) { return obj_add_cb(dev, ctx, obj, nullptr); }
int attr_set_cb(net_device* dev, const void*, const switchdev_attr* attr, netlink_ext_ack*)
{
    called.push_back({dev, attr->orig_dev});
    return port_err.count(dev) ? port_err[dev] : 0;
}
int fdb_cb(net_device* dev, net_device* orig_dev, unsigned long, const void*, const switchdev_notifier_fdb_info*)
{
    called.push_back({dev, orig_dev});
    return port_err.count(dev) ? port_err[dev] : 0;
}

// Two driver ports, a LAG, a bridge and a port of some other driver. The devices are members, so
// they exist before SetUp reads their pointers and go away after TearDown. The foreign port is
// left out of both sets.
struct dispatch : ::testing::Test {
    nic p1{"sdp%d"}, p2{"sdp%d"}, lag{"sdlag%d"}, foreign{"sdf%d"}, br{"sdbr%d", true};
    void SetUp() override
    {
        my_ports = {p1.dev, p2.dev};
        my_uppers = {br.dev, lag.dev};
        called.clear();
        port_err.clear();
    }
    void TearDown() override
    {
        my_ports.clear();
        my_uppers.clear();
    }
    // Returns the calls since the last take and clears them, so each step sees its own. Sorting
    // removes the order in which the helper walked the lower devices, which is not under test;
    // sorted() does the same to the expected list.
    std::vector<std::pair<net_device*, net_device*>> take()
    {
        auto c = called;
        called.clear();
        std::sort(c.begin(), c.end());
        return c;
    }
    static std::vector<std::pair<net_device*, net_device*>> sorted(std::vector<std::pair<net_device*, net_device*>> v)
    {
        std::sort(v.begin(), v.end());
        return v;
    }
};

TEST_F(dispatch, ObjectAddOnALagReachesBothPortsBelowIt)
{
    // The links take RTNL while they are made and undone, so they stand before the guard.
    upper_link l1(p1, lag), l2(p2, lag);
    auto v = vlan_obj(lag.dev, 10, 0);
    switchdev_notifier_port_obj_info info{};
    info.info.dev = lag.dev;
    info.obj = &v.obj;
    rtnl_held r;
    EXPECT_EQ(switchdev_handle_port_obj_add(lag.dev, &info, is_mine, obj_add_cb), 0);
    EXPECT_TRUE(info.handled);
    EXPECT_EQ(take(), sorted({{p1.dev, lag.dev}, {p2.dev, lag.dev}}));

    // A hard error of one port goes back; unsupported is left to others.
    port_err[p2.dev] = -EIO;
    // The helper sets handled but the test reuses the record, so a mark from the previous call has
    // to be cleared.
    info.handled = false;
    EXPECT_EQ(switchdev_handle_port_obj_add(lag.dev, &info, is_mine, obj_add_cb), -EIO);
    port_err[p1.dev] = -EOPNOTSUPP;
    port_err[p2.dev] = -EOPNOTSUPP;
    info.handled = false;
    // Drops the calls of the failed add, however many ports it reached, so that the count below
    // belongs to the delete.
    take();
    // Both ports are tried although the first says unsupported, and the outcome is 0 with handled
    // unset, leaving the event for another driver.
    EXPECT_EQ(switchdev_handle_port_obj_del(lag.dev, &info, is_mine, obj_del_cb), 0);
    EXPECT_FALSE(info.handled);
    EXPECT_EQ(take().size(), 2u);
}

TEST_F(dispatch, AttributeOnALagReachesThePortsButNotThroughABridgeBelow)
{
    upper_link l1(p1, lag), l2(br, lag);  // an odd bridge below the LAG is skipped
    // The second port sits below the bridge, which itself sits below the LAG: reaching it would
    // mean walking through the bridge, so the expected list has the first port alone.
    upper_link l3(p2, br);
    switchdev_attr a = stp_attr(lag.dev, 0, nullptr);
    switchdev_notifier_port_attr_info info{};
    info.attr = &a;
    rtnl_held r;
    EXPECT_EQ(switchdev_handle_port_attr_set(lag.dev, &info, is_mine, attr_set_cb), 0);
    EXPECT_TRUE(info.handled);
    EXPECT_EQ(take(), sorted({{p1.dev, lag.dev}}));
    // Nobody below: the final unsupported is answered as 0, not handled.
    info.handled = false;
    EXPECT_EQ(switchdev_handle_port_attr_set(foreign.dev, &info, is_mine, attr_set_cb), 0);
    EXPECT_FALSE(info.handled);
}

TEST_F(dispatch, ObjectOnAForeignPortReachesMyPortsOfTheSameBridgeOnlyWithTheForeignCheck)
{
    upper_link l1(p1, br), l2(foreign, br);
    auto v = vlan_obj(foreign.dev, 20, 0);
    switchdev_notifier_port_obj_info info{};
    info.obj = &v.obj;
    rtnl_held r;
    // The plain helper looks at the device and what is below it. The foreign port has none of mine
    // below, so nothing is called.
    EXPECT_EQ(switchdev_handle_port_obj_add(foreign.dev, &info, is_mine, obj_add_cb), 0);
    EXPECT_TRUE(take().empty());
    // With the foreign check the helper goes up to the bridge and down to my other ports in it.
    // The callback runs on my port, while orig_dev still names the foreign one.
    EXPECT_EQ(switchdev_handle_port_obj_add_foreign(foreign.dev, &info, is_mine, is_foreign, obj_add_cb), 0);
    EXPECT_EQ(take(), sorted({{p1.dev, foreign.dev}}));
    EXPECT_EQ(switchdev_handle_port_obj_del_foreign(foreign.dev, &info, is_mine, is_foreign, obj_del_cb), 0);
    EXPECT_EQ(take(), sorted({{p1.dev, foreign.dev}}));

    // A port the driver offloads itself is not foreign: no detour.
    my_ports.insert(foreign.dev);
    port_err[foreign.dev] = -EOPNOTSUPP;
    // The device is now one of mine, so it gets the callback itself. Its unsupported answer does
    // not send the object on to the other port of the bridge.
    EXPECT_EQ(switchdev_handle_port_obj_add_foreign(foreign.dev, &info, is_mine, is_foreign, obj_add_cb), 0);
    EXPECT_EQ(take(), sorted({{foreign.dev, foreign.dev}}));
}

TEST_F(dispatch, FdbEventReachesPortsBelowALagAndFromAForeignBridgePort)
{
    switchdev_notifier_fdb_info fdb{};
    const u8 addr[6] = {0x02, 0, 0, 0, 0, 9};
    fdb.addr = addr;
    upper_link l1(p1, lag), l2(p2, lag);
    {
        // Forwarding-database events are dispatched under RCU rather than RTNL. The guard is
        // confined to this block because the links made later take RTNL, which may sleep, and that
        // is not allowed inside a read section.
        rcu_read_guard g;
        EXPECT_EQ(switchdev_handle_fdb_event_to_device(lag.dev, SWITCHDEV_FDB_ADD_TO_DEVICE, &fdb, is_mine,
                                                       is_foreign, fdb_cb),
                  0);
    }
    EXPECT_EQ(take(), sorted({{p1.dev, lag.dev}, {p2.dev, lag.dev}}));

    // A device in no bridge and with none of mine below: nothing, 0.
    {
        rcu_read_guard g;
        EXPECT_EQ(switchdev_handle_fdb_event_to_device(foreign.dev, SWITCHDEV_FDB_ADD_TO_DEVICE, &fdb, is_mine,
                                                       is_foreign, fdb_cb),
                  0);
    }
    EXPECT_TRUE(take().empty());

    // The LAG joins the bridge beside the foreign port, so the path is now foreign port, bridge,
    // LAG and then my two ports below it.
    upper_link l3(lag, br), l4(foreign, br);
    port_err[p2.dev] = -ENOSPC;
    // Declared last so that it ends before the links are destroyed, as their destructors take
    // RTNL.
    rcu_read_guard g;
    EXPECT_EQ(switchdev_handle_fdb_event_to_device(foreign.dev, SWITCHDEV_FDB_DEL_TO_DEVICE, &fdb, is_mine,
                                                   is_foreign, fdb_cb),
              -ENOSPC);
    // The failure of the second port may end the walk before or after the first port is reached,
    // so the test asks for at least one call instead of an exact list.
    auto c = take();
    ASSERT_FALSE(c.empty());
    for (auto& [port, orig] : c)
        EXPECT_EQ(orig, foreign.dev);
}

}  // namespace
