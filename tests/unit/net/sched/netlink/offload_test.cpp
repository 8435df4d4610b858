// Block offload: a test NIC whose driver answers block requests with one
// callback for ingress (binder 1) and another for egress (binder 2); the
// filters and templates replayed to callbacks that come and go, the
// in-hardware flag and counts, the refusals with their messages, indirect
// drivers for devices without a set-up operation, and the translation of
// actions into offload entries.
#include "cls_kind.h"
#include "filter_fixture.h"

#include <map>

#include <orvek/act_api.h>
#include <orvek/flow_offload.h>

namespace tctest {
namespace {

using namespace clstest;
using orvek::FLOW_BLOCK_BINDER_TYPE_CLSACT_EGRESS;
using orvek::FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS;
using orvek::FLOW_BLOCK_BINDER_TYPE_RED_EARLY_DROP;
using orvek::flow_block_cb;
using orvek::flow_block_offload;
using orvek::TCA_CLS_FLAGS_IN_HW;
using orvek::TCA_CLS_FLAGS_SKIP_SW;

// One callback: what it was told, (command, filter handle), and its answer.
struct hw_cb_state {
    // Returned as it stands by hw_cb: 0 accepts, a negative errno refuses.
    int answer = 0;
    // Refused requests are logged too, which lets a test see what was tried.
    std::vector<std::pair<int, u32>> log;
};

// The state behind one test NIC. The list head points to itself after INIT_LIST_HEAD, so an object
// of this type must not be copied or moved; tests reset its members instead.
struct hw_driver {
    hw_cb_state ingress, egress;
    int block_answer = 0;  // non-zero: every block request gets it
    // Copied into each block request. When false, the bound block counts the device in
    // locked_dev_count, and calls to its callbacks need RTNL.
    bool unlocked = false;
    list_head blocks;      // the driver's callback records
    hw_driver() { INIT_LIST_HEAD(&blocks); }
};

// Links a device to its driver state, because the set-up operation receives nothing but the
// net_device. The map is static and outlives a single test, so the fixture clears it.
std::map<net_device*, hw_driver*>& drivers()
{
    static std::map<net_device*, hw_driver*> m;
    return m;
}

// The common body of both callbacks. It takes the test kind's own set-up type and writes the
// request down before answering, so the log is complete even when the answer is a refusal.
int hw_cb(int type, void* data, void* priv)
{
    auto* st = static_cast<hw_cb_state*>(priv);
    if (type != CT_SETUP_TYPE)
        return -EOPNOTSUPP;
    auto* req = static_cast<ct_hw_request*>(data);
    st->log.push_back({req->command, req->filter->handle});
    return st->answer;
}
// Two functions with one body give each direction a callback of its own, next to the separate
// state that identifies its record. One device can thus hold two records in a block bound on both
// sides.
int hw_cb_ingress(int type, void* data, void* priv) { return hw_cb(type, data, priv); }
int hw_cb_egress(int type, void* data, void* priv) { return hw_cb(type, data, priv); }

// The driver's entry point for binding and unbinding. The checks go from the forced answer to the
// binder type, so a test can provoke a driver failure whatever the direction.
int hw_setup_tc(net_device* dev, int type, void* data)
{
    if (type != orvek::TC_SETUP_BLOCK)
        return -EOPNOTSUPP;
    hw_driver* drv = drivers()[dev];
    auto* bo = static_cast<flow_block_offload*>(data);
    // Comes before any record is made, so a forced failure leaves the driver's list as it was.
    if (drv->block_answer)
        return drv->block_answer;
    // Has to be set before the return, since the core reads it after the call to decide whether
    // the device counts as locked.
    bo->unlocked_driver_cb = drv->unlocked;
    switch (bo->binder_type) {
    case FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS:
        // The state object is both the identity by which the record is found again and the private
        // pointer that hw_cb receives. The last argument restricts the helper to ingress binders,
        // which is why the egress case passes false.
        return orvek::flow_block_cb_setup_simple(bo, &drv->blocks, hw_cb_ingress, &drv->ingress, &drv->ingress, true);
    case FLOW_BLOCK_BINDER_TYPE_CLSACT_EGRESS:
        return orvek::flow_block_cb_setup_simple(bo, &drv->blocks, hw_cb_egress, &drv->egress, &drv->egress, false);
    default:
        // Binder types without a case, such as RED early drop, end here; the bind tests use this
        // as a driver that does not support the type.
        return -EOPNOTSUPP;
    }
}

constexpr int ADD = CT_HW_ADD;
constexpr int DEL = CT_HW_DEL;
using log_t = std::vector<std::pair<int, u32>>;

// Adds two NICs with hardware offload, a and b, to the netlink fixture, each with its own driver
// state. The helpers address filters by block index, since the blocks here are shared ones.
class BlockOffload : public ClsNl {
protected:
    net_device_ops hw_ops{};
    hw_driver drv_a, drv_b;
    net_device* a = nullptr;
    net_device* b = nullptr;
    void SetUp() override
    {
        ClsNl::SetUp();
        // Both the driver map and the template log are static and may hold entries of an earlier
        // test.
        drivers().clear();
        tmplt_replays().clear();
        a = add_hw_nic(drv_a);
        b = add_hw_nic(drv_b);
    }
    void TearDown() override
    {
        // The base goes first: while it takes the devices down, hw_setup_tc may still run and
        // dereference drivers()[dev], which would be null once the map is cleared.
        ClsNl::TearDown();
        drivers().clear();
    }
    net_device* add_hw_nic(hw_driver& drv)
    {
        net_device* d = add_data_nic();
        // Both NICs share this one table. The second call writes the same values again, and the
        // table is a member so that it lives as long as the devices that point to it.
        hw_ops = test_nic::data_ops;
        hw_ops.ndo_setup_tc = hw_setup_tc;
        d->netdev_ops = &hw_ops;
        // Without this feature bit a device counts as having offload disabled, even with a set-up
        // operation.
        d->features |= orvek::NETIF_F_HW_TC;
        // Entered before the device is brought up, so that the driver state is there as soon as
        // the set-up operation can be called.
        drivers()[d] = &drv;
        up(d);
        return d;
    }
    // Builds a request for a filter of a shared block: ifindex -1 says that the parent field holds
    // a block index. A replace passes REQ in place of the default flags.
    ack filt(u32 block_index, u32 prio, const char* k, std::initializer_list<std::pair<u16, u32>> o, u32 handle,
             u32 chain_index = 0, u16 type = RTM_NEWTFILTER, u16 flags = CREATE)
    {
        msg_builder m = freq(type, flags, -1, handle, block_index, info(prio, ETH_IP), k);
        if (chain_index)
            m.u32a(orvek::TCA_CHAIN, chain_index);
        auto bytes = opts(o);
        // A deletion names its filter by priority and handle and carries no options.
        if (type == RTM_NEWTFILTER)
            m.attr(orvek::TCA_OPTIONS, bytes.data(), bytes.size());
        return send_req(m);
    }
    ack del(u32 block_index, u32 prio, u32 handle)
    {
        return filt(block_index, prio, "clshw", {}, handle, 0, RTM_DELTFILTER, REQ);
    }
    // The filter with this handle in the block's chain.
    ct_filter* filter(tcf_block* blk, u32 handle, u32 chain_index = 0)
    {
        // A chain that does not exist gives null, and the loop then does not run.
        tcf_chain* c = chain(chain_index, blk);
        for (tcf_proto* tp = c ? c->filter_chain : nullptr; tp; tp = tp->next)
            if (tp->ops == &hw_kind())
                for (ct_filter* f : head_of(tp)->filters)
                    if (f->handle == handle)
                        return f;
        // Null also after a deletion or a refused add, which some tests check for.
        return nullptr;
    }
    // Counts filters that are in hardware, once each, however many callbacks took them;
    // in_hw_count of a filter counts the callbacks.
    static int offloaded(tcf_block* blk) { return orvek::atomic_read(&blk->offload_count); }
    static size_t callbacks(tcf_block* blk) { return orvek::list_count_nodes(&blk->flow_block_head.cb_list); }
};

// A filter on chain 0 and a template with a filter on chain 3 exist when a second device joins the
// block and leaves again. The new callback must be brought up to date on joining and emptied on
// leaving, while the first one hears nothing of it.
TEST_F(BlockOffload, CallbacksComingAndGoingReplayTheBlock)
{
    clsact_side first, second;
    ASSERT_EQ(first.bind(a->qdisc, FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS, 21), 0);
    tcf_block* blk = first.block;
    EXPECT_EQ(blk->nooffload_dev_count, 0u);
    EXPECT_EQ(blk->locked_dev_count, 1u) << "the driver's callback needs RTNL";
    ASSERT_EQ(callbacks(blk), 1u);

    // A filter on chain 0, a template on chain 3 and a filter there.
    ASSERT_EQ(filt(21, 1, "clshw", {{CT_MARK, 1}}, 5).error, 0);
    // A kind in the request for a new chain makes it a chain with a template, so the filter added
    // to chain 3 below is of that same kind.
    msg_builder tm = freq(RTM_NEWCHAIN, CREATE, -1, 0, 21, 0, "clshw");
    tm.u32a(orvek::TCA_CHAIN, 3);
    ASSERT_EQ(send_req(tm).error, 0);
    ASSERT_EQ(filt(21, 1, "clshw", {{CT_MARK, 2}}, 6, 3).error, 0);
    // The driver's log holds filters alone; what happens to the template is recorded in
    // tmplt_replays.
    EXPECT_EQ(drv_a.ingress.log, (log_t{{ADD, 5}, {ADD, 6}}));
    ct_filter* f5 = filter(blk, 5);
    ct_filter* f6 = filter(blk, 6, 3);
    ASSERT_TRUE(f5 && f6);
    EXPECT_EQ(f5->in_hw_count, 1u);
    EXPECT_TRUE(f5->hw_flags & TCA_CLS_FLAGS_IN_HW);
    EXPECT_EQ(offloaded(blk), 2);

    // The second device's egress callback hears the template and both
    // filters; the counts grow, the block's count of filters does not.
    tmplt_replays().clear();
    // The same index 21 attaches the second device to the existing block, which starts the replay.
    ASSERT_EQ(second.bind(b->qdisc, FLOW_BLOCK_BINDER_TYPE_CLSACT_EGRESS, 21), 0);
    EXPECT_EQ(drv_b.egress.log, (log_t{{ADD, 5}, {ADD, 6}}));
    // Each pair is (added, chain): the template of chain 3 was announced to the new callback.
    EXPECT_EQ(tmplt_replays(), (std::vector<std::pair<bool, u32>>{{true, 3}}));
    EXPECT_EQ(f5->in_hw_count, 2u);
    EXPECT_EQ(f6->in_hw_count, 2u);
    // Still two: both filters were in hardware already, and a further callback raises in_hw_count
    // alone.
    EXPECT_EQ(offloaded(blk), 2);
    EXPECT_EQ(callbacks(blk), 2u);
    EXPECT_EQ(blk->locked_dev_count, 2u);

    // Unbinding replays the removal: the template after its chain's filters.
    tmplt_replays().clear();
    drv_b.egress.log.clear();
    second.unbind(b->qdisc);
    // The removal walks the chains in the same order as the replay, chain 0 with filter 5 and then
    // chain 3 with filter 6.
    EXPECT_EQ(drv_b.egress.log, (log_t{{DEL, 5}, {DEL, 6}}));
    EXPECT_EQ(tmplt_replays(), (std::vector<std::pair<bool, u32>>{{false, 3}}));
    EXPECT_EQ(f5->in_hw_count, 1u);
    // The count fell from 2 to 1, and the flag must stay until it reaches 0.
    EXPECT_TRUE(f5->hw_flags & TCA_CLS_FLAGS_IN_HW);
    EXPECT_EQ(callbacks(blk), 1u);
    EXPECT_EQ(blk->locked_dev_count, 1u);
    EXPECT_TRUE(list_empty(&drv_b.blocks)) << "the driver's record is gone";

    // Deleting a filter tells the remaining callback and clears its flag.
    drv_a.ingress.log.clear();
    ASSERT_EQ(del(21, 1, 5).error, 0);
    EXPECT_EQ(drv_a.ingress.log, (log_t{{DEL, 5}}));
    // Filter 6 on chain 3 remains, so 2 - 1 = 1.
    EXPECT_EQ(offloaded(blk), 1);
    // The last attachment goes while filter 6 is still offloaded, so the end of the block has to
    // clear it away.
    first.unbind(a->qdisc);
    EXPECT_TRUE(list_empty(&drv_a.blocks));
}

// Separates the two counts: in_hw_count grows with each callback that accepts a filter,
// offload_count by one per filter. The same filters then show how a callback's refusal is treated
// with and without skip_sw.
TEST_F(BlockOffload, TwoCallbacksCountOneFilterOnce)
{
    // One device binds the block on both sides: two callbacks.
    clsact_side in, out;
    ASSERT_EQ(in.bind(a->qdisc, FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS, 22), 0);
    ASSERT_EQ(out.bind(a->qdisc, FLOW_BLOCK_BINDER_TYPE_CLSACT_EGRESS, 22), 0);
    tcf_block* blk = in.block;
    ASSERT_EQ(filt(22, 1, "clshw", {{CT_MARK, 1}}, 9).error, 0);
    ct_filter* f = filter(blk, 9);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->in_hw_count, 2u);
    // An exact comparison, so no flag other than the in-hardware one may be set.
    EXPECT_EQ(f->hw_flags, TCA_CLS_FLAGS_IN_HW);
    EXPECT_EQ(offloaded(blk), 1);

    // A replace resets the old filter's counts and counts the new one.
    ASSERT_EQ(filt(22, 1, "clshw", {{CT_MARK, 3}}, 9, 0, RTM_NEWTFILTER, REQ).error, 0);
    // The replace puts a new object in the place of the old one, so the pointer must be looked up
    // again before it is read.
    f = filter(blk, 9);
    EXPECT_EQ(f->mark, 3u);
    EXPECT_EQ(f->in_hw_count, 2u);
    // The old filter left the count and the new one entered it: 1 - 1 + 1 = 1.
    EXPECT_EQ(offloaded(blk), 1);

    // Refused by one callback: without skip_sw the refusal is ignored.
    drv_a.egress.answer = -EIO;
    ASSERT_EQ(filt(22, 2, "clshw", {{CT_MARK, 4}}, 10).error, 0);
    // Ingress accepted and egress refused, so one of two callbacks counts. The filter still works
    // in software, which is why the request succeeds.
    EXPECT_EQ(filter(blk, 10)->in_hw_count, 1u);
    // With skip_sw it stops the request.
    ASSERT_EQ(filt(22, 3, "clshw", {{CT_MARK, 4}, {CT_FLAGS, TCA_CLS_FLAGS_SKIP_SW}}, 11).error, -EIO);
    // A skip_sw filter has no software path to fall back on, so the refusal of one callback undoes
    // it as a whole.
    EXPECT_EQ(filter(blk, 11), nullptr);
    // Filters 9 and 10; the failed filter 11 was taken out of the count again.
    EXPECT_EQ(offloaded(blk), 2);

    ASSERT_EQ(del(22, 1, 9).error, 0);
    ASSERT_EQ(del(22, 2, 10).error, 0);
    EXPECT_EQ(offloaded(blk), 0);
    out.unbind(a->qdisc);
    in.unbind(a->qdisc);
}

// A second device joins a block with two filters, and its callback refuses both. Whether the bind
// survives depends on filter 2 alone, which carries skip_sw in the second case.
TEST_F(BlockOffload, ReoffloadFailuresCountOnlyForSkipSoftware)
{
    struct {
        const char* what;
        u32 flags;
        int bind_result;
    } cases[] = {
        {"software fallback: ignored", 0, 0},
        {"skip_sw: reported", TCA_CLS_FLAGS_SKIP_SW, -EIO},
    };
    u32 index = 30;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new index gives each case a block of its own: 31, then 32.
        index++;
        // Clears the log and the -EIO answer of the case before. The driver's list is left alone,
        // since a list head must not be overwritten by assignment.
        drv_b.egress = {};
        clsact_side first, second;
        ASSERT_EQ(first.bind(a->qdisc, FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS, index), 0);
        tcf_block* blk = first.block;
        // Filter 1 comes without flags in both cases, so its refusal must be passed over even
        // where the bind fails in the end.
        ASSERT_EQ(filt(index, 1, "clshw", {{CT_MARK, 1}}, 1).error, 0);
        ASSERT_EQ(filt(index, 2, "clshw", {{CT_MARK, 2}, {CT_FLAGS, c.flags}}, 2).error, 0);
        drv_b.egress.answer = -EIO;
        EXPECT_EQ(second.bind(b->qdisc, FLOW_BLOCK_BINDER_TYPE_CLSACT_EGRESS, index), c.bind_result);
        // Device a's callback took both filters earlier, and the refusing one adds nothing to
        // that.
        EXPECT_EQ(filter(blk, 1)->in_hw_count, 1u) << "the refused callback counts nowhere";
        EXPECT_EQ(filter(blk, 2)->in_hw_count, 1u);
        if (c.bind_result) {
            EXPECT_EQ(callbacks(blk), 1u) << "a failed bind leaves no record";
            EXPECT_TRUE(list_empty(&drv_b.blocks));
            EXPECT_EQ(blk->locked_dev_count, 1u);
            // The replay was undone with removals.
            EXPECT_EQ(drv_b.egress.log, (log_t{{ADD, 1}, {ADD, 2}, {DEL, 1}, {DEL, 2}}));
        } else {
            EXPECT_EQ(callbacks(blk), 2u);
            // Here alone did the second bind succeed; after a failed one there is nothing to
            // unbind.
            second.unbind(b->qdisc);
        }
        ASSERT_EQ(del(index, 1, 1).error, 0);
        ASSERT_EQ(del(index, 2, 2).error, 0);
        first.unbind(a->qdisc);
    }
}

// A device that cannot offload may join a block as long as no filter of it is in hardware. After
// that it is refused, since its traffic would miss the offloaded filters. Both phases run on block
// 40, to which device a stays bound.
TEST_F(BlockOffload, BindRefusals)
{
    orvek::netlink_ext_ack ext{};
    clsact_side first;
    ASSERT_EQ(first.bind(a->qdisc, FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS, 40), 0);
    tcf_block* blk = first.block;

    // While the block holds no offloaded filter, a device with offload off
    // or a binder type the driver refuses is counted as not offloading.
    {
        clsact_side red, off;
        // The driver answers -EOPNOTSUPP to this binder type. The bind succeeds nevertheless, and
        // the device goes into nooffload_dev_count.
        ASSERT_EQ(red.bind(b->qdisc, FLOW_BLOCK_BINDER_TYPE_RED_EARLY_DROP, 40), 0);
        EXPECT_EQ(blk->nooffload_dev_count, 1u);
        b->features &= ~orvek::NETIF_F_HW_TC;
        ASSERT_EQ(off.bind(b->qdisc, FLOW_BLOCK_BINDER_TYPE_CLSACT_EGRESS, 40), 0);
        // Restored before the unbind, so the unbind has to get the count right with the feature
        // back on.
        b->features |= orvek::NETIF_F_HW_TC;
        off.unbind(b->qdisc);
        red.unbind(b->qdisc);
        EXPECT_EQ(blk->nooffload_dev_count, 0u);
    }
    // From here on the block has one filter in hardware, and the binds that passed above have to
    // fail.
    ASSERT_EQ(filt(40, 1, "clshw", {{CT_MARK, 1}}, 1).error, 0);
    ASSERT_EQ(offloaded(blk), 1);

    struct {
        const char* what;
        u32 binder;
        bool feature;
        int block_answer;
        int error;
        const char* msg;
    } cases[] = {
        {"offload disabled", FLOW_BLOCK_BINDER_TYPE_CLSACT_EGRESS, false, 0, -EOPNOTSUPP,
         "Bind to offloaded block failed as dev has offload disabled"},
        {"binder type refused", FLOW_BLOCK_BINDER_TYPE_RED_EARLY_DROP, true, 0, -EOPNOTSUPP, nullptr},
        {"driver failure", FLOW_BLOCK_BINDER_TYPE_CLSACT_EGRESS, true, -EIO, -EIO, "Driver ndo_setup_tc failed"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The message of the case before would otherwise stay in ext and hide a missing one.
        ext = {};
        if (!c.feature)
            b->features &= ~orvek::NETIF_F_HW_TC;
        drv_b.block_answer = c.block_answer;
        clsact_side s;
        EXPECT_EQ(s.bind(b->qdisc, c.binder, 40, &ext), c.error);
        // Two null pointers compare equal here, so the row with nullptr asserts that no message
        // was set.
        EXPECT_STREQ(ext._msg, c.msg);
        b->features |= orvek::NETIF_F_HW_TC;
        drv_b.block_answer = 0;
        EXPECT_EQ(blk->nooffload_dev_count, 0u);
        // Device a's callback is the one left; the refused device has added no record.
        EXPECT_EQ(callbacks(blk), 1u);
    }

    // A kind that cannot replay its filters keeps a new callback away
    // while the block has offloaded filters; the replay already done is
    // taken back.
    ASSERT_EQ(filt(40, 2, "clstest", {{CT_MARK, 2}}, 1).error, 0);
    ext = {};
    {
        clsact_side s;
        EXPECT_EQ(s.bind(b->qdisc, FLOW_BLOCK_BINDER_TYPE_CLSACT_EGRESS, 40, &ext), -EOPNOTSUPP);
        EXPECT_STREQ(ext._msg, "Filter HW offload failed - classifier without re-offloading support");
        // None of the failed binds above reached the point of a replay, so the log starts here.
        // Filter 1 was replayed, the instance of priority 2 could not be, and filter 1 was removed
        // again.
        EXPECT_EQ(drv_b.egress.log, (log_t{{ADD, 1}, {DEL, 1}}));
        // Device a still has the filter: the undo touched the new callback only.
        EXPECT_EQ(filter(blk, 1)->in_hw_count, 1u);
        EXPECT_EQ(callbacks(blk), 1u);
    }
    first.unbind(a->qdisc);
}

// With a device in the block that cannot offload, a skip_sw filter could not be applied to that
// device's traffic and is refused. A filter without the flag is accepted and runs in software.
TEST_F(BlockOffload, DeviceWithoutOffloadRefusesSkipSoftwareFilters)
{
    // The fixture's first NIC has no set-up operation and no indirect
    // driver offers itself.
    clsact_side s;
    ASSERT_EQ(s.bind(root(), FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS, 50), 0);
    EXPECT_EQ(s.block->nooffload_dev_count, 1u);
    EXPECT_EQ(filt(50, 1, "clshw", {{CT_MARK, 1}, {CT_FLAGS, TCA_CLS_FLAGS_SKIP_SW}}, 1).error, -EOPNOTSUPP);
    // Uses a priority and handle of its own, so nothing depends on what the refused request left.
    ASSERT_EQ(filt(50, 2, "clshw", {{CT_MARK, 1}}, 2).error, 0);
    EXPECT_EQ(filter(s.block, 2)->in_hw_count, 0u);
    EXPECT_EQ(offloaded(s.block), 0);
    s.unbind(root());
}

// tc_setup_cb_call is told by its last argument whether the caller holds RTNL. It must take the
// lock itself when the block has a locked driver and the caller does not hold it, and must leave
// it alone otherwise.
TEST_F(BlockOffload, CallsWithoutRtnlTakeItForDriversThatNeedIt)
{
    struct {
        bool unlocked_driver;
        bool rtnl_held;
        bool rtnl_seen;
    } cases[] = {{false, false, true}, {false, true, true}, {true, false, false}};
    // Static, so that the lambda can use it without a capture; a lambda with captures does not
    // convert to the plain function pointer a record needs.
    static bool seen;
    auto cb = [](int, void*, void*) {
        seen = orvek::rtnl_is_locked();
        return 0;
    };
    for (auto& c : cases) {
        drv_a.unlocked = c.unlocked_driver;
        clsact_side s;
        ASSERT_EQ(s.bind(a->qdisc, FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS, 55), 0);
        EXPECT_EQ(s.block->locked_dev_count, c.unlocked_driver ? 0u : 1u);
        // The driver's own callback is swapped for one that looks at RTNL.
        auto* rec = list_first_entry(&s.block->flow_block_head.cb_list, flow_block_cb, list);
        // The record is found by its function and identity, so the original has to be back in
        // place before the unbind looks for it.
        auto saved = rec->cb;
        rec->cb = cb;
        // Starts with the opposite of the expected value, so a callback that is not called makes
        // the check fail.
        seen = !c.rtnl_seen;
        if (c.rtnl_held) {
            schedtest::rtnl l;
            // The result is the number of callbacks that accepted, here 1. The fifth argument has
            // to agree with the guard: with false the call would try to take RTNL a second time.
            EXPECT_EQ(orvek::tc_setup_cb_call(s.block, 1, nullptr, true, true), 1);
        } else {
            EXPECT_EQ(orvek::tc_setup_cb_call(s.block, 1, nullptr, true, false), 1);
        }
        EXPECT_EQ(seen, c.rtnl_seen);
        rec->cb = saved;
        s.unbind(a->qdisc);
    }
}

// An indirect driver offloading for a device without a set-up operation.
struct indr_driver {
    hw_cb_state st;
    list_head blocks;
    int released = 0;
    indr_driver() { INIT_LIST_HEAD(&blocks); }
};

// Called when a record is freed; priv is the driver that flow_indr_block_cb_alloc was given.
void indr_release(void* priv) { static_cast<indr_driver*>(priv)->released++; }

// Answers both directions of a block request: on bind it allocates a record and enters it in the
// lists, on unbind it finds that record and takes it out of each. Anything but an ingress block
// request is turned down.
int indr_bind(net_device* dev, orvek::Qdisc* sch, void* cb_priv, int type, void* type_data, void* data,
              void (*cleanup)(flow_block_cb*))
{
    auto* drv = static_cast<indr_driver*>(cb_priv);
    auto* bo = static_cast<flow_block_offload*>(type_data);
    if (type != orvek::TC_SETUP_BLOCK || !bo || bo->binder_type != FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS)
        return -EOPNOTSUPP;
    if (bo->command == orvek::FLOW_BLOCK_BIND) {
        // drv is the identity for the later lookup and &drv->st the private pointer for hw_cb.
        // cleanup comes from the core and travels with the record, for the case that the driver
        // goes away first.
        flow_block_cb* rec = orvek::flow_indr_block_cb_alloc(hw_cb_ingress, drv, &drv->st, indr_release, bo, dev,
                                                             sch, data, drv, cleanup);
        if (IS_ERR(rec))
            return int(PTR_ERR(rec));
        orvek::flow_block_cb_add(rec, bo);
        list_add_tail(&rec->driver_list, &drv->blocks);
        return 0;
    }
    // Has to use the same function and identity as the allocation above, or the record is not
    // found.
    flow_block_cb* rec = orvek::flow_block_cb_lookup(bo->block, hw_cb_ingress, drv);
    if (!rec)
        return -ENOENT;
    // The bind callback runs under the registry's mutex, which guards its
    // list of indirect records too.
    orvek::flow_block_cb_remove(rec, bo);
    // The record is in two more lists besides the block's: the driver's and, through indr.list,
    // that of the registry. If it stayed in either, a later walk would reach freed memory.
    list_del(&rec->driver_list);
    list_del(&rec->indr.list);
    return 0;
}

// The device itself has no set-up operation and is counted as not offloading, even though an
// indirect driver takes its filters. The record can end in two ways, by unbinding the block or by
// unregistering the driver, and each must release it once.
TEST_F(BlockOffload, IndirectDriversOffloadButTheDeviceCountsAsNotOffloading)
{
    indr_driver drv;
    // Registered before the binds, so each of them offers its block to the driver.
    ASSERT_EQ(orvek::flow_indr_dev_register(indr_bind, &drv), 0);
    // A block unbound while the driver stays: the driver lets its record go.
    {
        clsact_side s;
        ASSERT_EQ(s.bind(root(), FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS, 61), 0);
        EXPECT_EQ(callbacks(s.block), 1u);
        // Callback and count stand side by side: one record in the block, one device without
        // offload of its own.
        EXPECT_EQ(s.block->nooffload_dev_count, 1u);
        s.unbind(root());
        EXPECT_TRUE(list_empty(&drv.blocks));
        EXPECT_EQ(drv.released, 1);
        drv.released = 0;
    }
    clsact_side s;
    ASSERT_EQ(s.bind(root(), FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS, 60), 0);
    EXPECT_EQ(s.block->nooffload_dev_count, 1u);
    EXPECT_EQ(callbacks(s.block), 1u);
    ASSERT_EQ(filt(60, 1, "clshw", {{CT_MARK, 1}}, 1).error, 0);
    // The offer goes to an empty block, so there was no replay, and the filter reaches the
    // callback when it is added.
    EXPECT_EQ(drv.st.log, (log_t{{ADD, 1}}));
    EXPECT_EQ(filter(s.block, 1)->in_hw_count, 1u);

    // The driver going away takes its record off the block, with a replay.
    orvek::flow_indr_dev_unregister(indr_bind, &drv, indr_release);
    // Unregistering removed the filter from this callback before the record was freed.
    EXPECT_EQ(drv.st.log, (log_t{{ADD, 1}, {DEL, 1}}));
    EXPECT_EQ(callbacks(s.block), 0u);
    EXPECT_EQ(drv.released, 1);
    // This was the one callback that had the filter, so both its count and the block's fall to 0;
    // the filter itself stays and works in software.
    EXPECT_EQ(filter(s.block, 1)->in_hw_count, 0u);
    EXPECT_EQ(offloaded(s.block), 0);
    s.unbind(root());
}

// The indirect driver accepts the block and the filter, and the bind then fails because the device
// has no offload of its own. What the driver was given must be withdrawn as if the block had been
// unbound.
TEST_F(BlockOffload, AFailedBindIsWithdrawnFromIndirectDrivers)
{
    indr_driver drv;
    ASSERT_EQ(orvek::flow_indr_dev_register(indr_bind, &drv), 0);
    clsact_side hw, plain;
    ASSERT_EQ(hw.bind(a->qdisc, FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS, 62), 0);
    ASSERT_EQ(filt(62, 1, "clshw", {{CT_MARK, 1}}, 1).error, 0);
    ASSERT_EQ(offloaded(hw.block), 1);
    // The device without a set-up operation cannot join a block with
    // offloaded filters; what the indirect driver took is given back.
    EXPECT_EQ(plain.bind(root(), FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS, 62), -EOPNOTSUPP);
    // The addition shows that the replay ran before the bind was refused, the removal that it was
    // undone.
    EXPECT_EQ(drv.st.log, (log_t{{ADD, 1}, {DEL, 1}}));
    EXPECT_TRUE(list_empty(&drv.blocks));
    EXPECT_EQ(drv.released, 1);
    EXPECT_EQ(callbacks(hw.block), 1u);
    // The count must not keep the device whose bind failed, or later skip_sw filters would be
    // refused for no reason.
    EXPECT_EQ(hw.block->nooffload_dev_count, 0u);
    EXPECT_EQ(filter(hw.block, 1)->in_hw_count, 1u);
    hw.unbind(a->qdisc);
    // A driver registering now is offered no block that went away.
    indr_driver late;
    // A new driver is offered the blocks that indirect binding still has on record; the failed
    // bind and the unbound block must not be among them.
    ASSERT_EQ(orvek::flow_indr_dev_register(indr_bind, &late), 0);
    EXPECT_TRUE(list_empty(&late.blocks));
    orvek::flow_indr_dev_unregister(indr_bind, &late, indr_release);
    orvek::flow_indr_dev_unregister(indr_bind, &drv, indr_release);
}

// Here the replay to the indirect driver itself fails. The record is freed within the bind,
// without an unbind request to the driver, so the core has to take it out of the driver's list and
// the registry's by itself.
TEST_F(BlockOffload, AnIndirectRecordWhoseReplayFailsLeavesTheRegistry)
{
    indr_driver drv;
    ASSERT_EQ(orvek::flow_indr_dev_register(indr_bind, &drv), 0);
    clsact_side hw, plain;
    ASSERT_EQ(hw.bind(a->qdisc, FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS, 63), 0);
    ASSERT_EQ(filt(63, 1, "clshw", {{CT_MARK, 1}, {CT_FLAGS, TCA_CLS_FLAGS_SKIP_SW}}, 1).error, 0);
    // The indirect driver's callback refuses the skip_sw filter's replay:
    // its record is freed, and the device, offloading nothing, cannot join
    // a block with offloaded filters.
    drv.st.answer = -EIO;
    // The driver's -EIO is not what the caller sees: the error comes from the device, which ends
    // up without offload in a block that has an offloaded filter.
    EXPECT_EQ(plain.bind(root(), FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS, 63), -EOPNOTSUPP);
    EXPECT_TRUE(list_empty(&drv.blocks));
    EXPECT_EQ(drv.released, 1);
    EXPECT_EQ(callbacks(hw.block), 1u);
    // The driver going away walks the registry's indirect records: the
    // freed one must not be among them (the address sanitizer sees it).
    orvek::flow_indr_dev_unregister(indr_bind, &drv, indr_release);
    // Still 1: the unregistering found no record left to release.
    EXPECT_EQ(drv.released, 1);
    EXPECT_EQ(callbacks(hw.block), 1u);
    ASSERT_EQ(del(63, 1, 1).error, 0);
    hw.unbind(a->qdisc);
}

// ---- Action translation ----

struct xlate_kind {
    // The offload_act_setup pointer is filled in by the tests, since an action kind without it is
    // one of the cases.
    orvek::tc_action_ops ops{};
    int fill = 1;  // entries each action fills
    int destroyed = 0;
    // A single static object, because setup receives no private pointer and has to find the
    // settings and counters somewhere. Its values outlast a test, so each test sets them again.
    static xlate_kind& get()
    {
        static xlate_kind k;
        return k;
    }
    // Runs once per filled entry, so destroyed counts entries and not actions.
    static void destructor(void* priv) { static_cast<xlate_kind*>(priv)->destroyed++; }
    static int setup(orvek::tc_action* act, void* entry_data, u32* index_inc, bool, orvek::netlink_ext_ack*)
    {
        xlate_kind& k = get();
        // On entry index_inc holds the number of entries still free, on return the number used.
        // With fill 2 and one entry left, 2 > 1 gives -ENOSPC before anything is written.
        if (u32(k.fill) > *index_inc)
            return -ENOSPC;
        auto* e = static_cast<orvek::flow_action_entry*>(entry_data);
        for (int i = 0; i < k.fill; i++) {
            // Ties the entry to its action: index 7 gives id 107.
            e[i].id = 100 + act->index;
            e[i].destructor = destructor;
            e[i].destructor_priv = &k;
        }
        *index_inc = u32(k.fill);
        return 0;
    }
};

// An action with just the fields that the translation reads. The cookie points to the bytes in the
// same object, so it must not be copied or moved after construction.
struct test_action {
    orvek::tc_action a{};
    orvek::tc_cookie cookie{};
    u8 bytes[4] = {1, 2, 3, 4};
    test_action(u32 index, u8 hw_stats, bool with_cookie, const orvek::tc_action_ops* ops)
    {
        a.ops = ops;
        a.index = index;
        a.hw_stats = hw_stats;
        if (with_cookie) {
            cookie.data = bytes;
            cookie.len = sizeof(bytes);
            a.user_cookie = &cookie;
        }
    }
};

// Owns a rule with room for n action entries and frees it at the end of the scope. It does not
// clean the entries, so tc_cleanup_offload_action has to run before if any are filled.
struct flow_list {
    orvek::flow_rule* rule;
    explicit flow_list(unsigned n) : rule(orvek::flow_rule_alloc(n)) {}
    ~flow_list() { orvek::kfree(rule); }
    orvek::flow_action* fa() { return &rule->action; }
};

// Two actions that differ in index, statistics choice and cookie are translated, and each entry is
// compared with its action. The cleanup must then run the destructors and drop the cookie copies,
// after which the same rule can be filled again.
TEST(FlowActionTranslation, EntriesCarryTheActionsIdentity)
{
    xlate_kind& k = xlate_kind::get();
    k.ops.offload_act_setup = xlate_kind::setup;
    k.fill = 1;
    k.destroyed = 0;
    test_action a1(7, 0, true, &k.ops), a2(8, 2, false, &k.ops);
    // The rest of the array is null, and the walk over the actions ends at the first null pointer.
    orvek::tc_action* acts[orvek::TCA_ACT_MAX_PRIO] = {&a1.a, &a2.a};
    flow_list fl(2);
    orvek::netlink_ext_ack ext{};
    // The 3 is the base of the miss cookies.
    ASSERT_EQ(orvek::tc_setup_action(fl.fa(), acts, 3, &ext), 0);
    auto& e = fl.fa()->entries;
    EXPECT_EQ(e[0].id, 107u);
    EXPECT_EQ(e[0].hw_index, 7u);
    EXPECT_EQ(e[0].cookie, reinterpret_cast<unsigned long>(&a1.a));
    EXPECT_EQ(e[0].hw_stats, orvek::FLOW_ACTION_HW_STATS_DISABLED) << "no choice: disabled";
    EXPECT_EQ(e[1].hw_stats, orvek::FLOW_ACTION_HW_STATS_DELAYED);
    // Base in the upper half, position of the action in the lower: 0x300000000 for the first and
    // 0x300000001 for the second.
    EXPECT_EQ(e[0].miss_cookie, (u64(3) << 32) | 0);
    EXPECT_EQ(e[1].miss_cookie, (u64(3) << 32) | 1);
    ASSERT_NE(e[0].user_cookie, nullptr);
    EXPECT_EQ(e[0].user_cookie->cookie_len, 4u);
    EXPECT_EQ(std::memcmp(e[0].user_cookie->cookie, a1.bytes, 4), 0);
    // Same bytes at another address, so the entry stays valid on its own and the cleanup frees the
    // copy, not the action's cookie.
    EXPECT_NE(e[0].user_cookie->cookie, a1.bytes) << "a copy";
    EXPECT_EQ(e[1].user_cookie, nullptr);
    orvek::tc_cleanup_offload_action(fl.fa());
    // Two actions with one entry each.
    EXPECT_EQ(k.destroyed, 2);
    // Set to null after the free, so a second cleanup or a new translation meets no stale pointer.
    EXPECT_EQ(e[0].user_cookie, nullptr);

    // Without a base the miss cookie is 0.
    ASSERT_EQ(orvek::tc_setup_action(fl.fa(), acts, 0, &ext), 0);
    EXPECT_EQ(e[1].miss_cookie, 0u);
    // The second translation made a new cookie copy, which has to be freed before the rule goes.
    orvek::tc_cleanup_offload_action(fl.fa());

    // An extension hands its actions; none gives nothing to do.
    EXPECT_EQ(orvek::tc_setup_offload_action(fl.fa(), nullptr, &ext), 0);
}

// In each case the first action succeeds and the second fails, at three different places. The
// translation must then clean up what the first one filled, without help from the caller.
TEST(FlowActionTranslation, FailuresLeaveNothingBehind)
{
    xlate_kind& k = xlate_kind::get();
    k.ops.offload_act_setup = xlate_kind::setup;
    // Left without a set-up function, which marks the kind as one that cannot be offloaded.
    orvek::tc_action_ops no_offload{};
    // The room for the second action decides the case. With 1 entry and fill 1 none is left, so
    // the core reports the overflow. With 3 entries and fill 2 one is left, so the kind is asked
    // and refuses with -ENOSPC, setting no message.
    struct {
        const char* what;
        unsigned entries;
        int fill;
        bool second_offloads;
        int error;
        const char* msg;
    } cases[] = {
        {"more actions than entries", 1, 1, true, -ENOSPC, "cls_api: Flow action buffer overflow"},
        {"an action kind without offload", 3, 1, false, -EOPNOTSUPP, "Action does not support offload"},
        {"the kind's own refusal", 3, 2, true, -ENOSPC, nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        k.fill = c.fill;
        k.destroyed = 0;
        // Both actions carry a cookie, so a copy made for either one before the failure would be
        // noticed below.
        test_action a1(1, 1, true, &k.ops), a2(2, 1, true, c.second_offloads ? &k.ops : &no_offload);
        orvek::tc_action* acts[orvek::TCA_ACT_MAX_PRIO] = {&a1.a, &a2.a};
        flow_list fl(c.entries);
        orvek::netlink_ext_ack ext{};
        EXPECT_EQ(orvek::tc_setup_action(fl.fa(), acts, 0, &ext), c.error);
        EXPECT_STREQ(ext._msg, c.msg);
        // Equals fill because the first action alone had filled entries: 1, 1 and 2 in the three
        // cases.
        EXPECT_EQ(k.destroyed, c.fill) << "the first action's entries are cleaned up";
        for (unsigned i = 0; i < c.entries; i++)
            EXPECT_EQ(fl.fa()->entries[i].user_cookie, nullptr) << "no cookie copy is left";
    }
}

}  // namespace
}  // namespace tctest
