// Classification through chains the filter requests built: protocol
// matching (all protocols, the VLAN protocol of tagged packets),
// reclassify and goto jumps up to the loop limit, fq_codel steered to
// chosen flows, the tc hook's run over a mini-qdisc pair, and queue events.
#include "cls_kind.h"
#include "filter_fixture.h"

#include <orvek/if_vlan.h>
#include <orvek/tcx.h>

namespace tctest {
namespace {

using namespace clstest;

// Installs "clstest" filters by netlink and then runs packets through them, either by calling the
// classifier directly or through fq_codel, the tc hook, the device paths or a queue event. The
// fixture's packets stay owned by it and are freed at teardown, before the base fixture's own,
// which suits calls that leave the packet with the caller. Tests whose callee may consume the
// packet allocate their own instead. Classification runs inside an RCU read section, and tests
// that unbind blocks finish by waiting for outstanding RCU callbacks.
class ClassifyNl : public ClsNl {
protected:
    // Owns each packet made by packet(). One that is handed to a consuming function must not be
    // listed here, or it would be freed twice.
    std::vector<sk_buff*> skbs;
    void TearDown() override
    {
        for (sk_buff* s : skbs)
            kfree_skb(s);
        ClsNl::TearDown();
    }
    // Makes 64 bytes in which each byte equals its offset. A VLAN tag goes into the packet's
    // metadata, so the data and s->protocol stay those of the untagged packet.
    sk_buff* packet(u16 proto, u32 mark = 0, bool vlan = false)
    {
        sk_buff* s = alloc_skb(128, GFP_KERNEL);
        EXPECT_NE(s, nullptr);
        auto* d = static_cast<u8*>(skb_put(s, 64));
        for (int i = 0; i < 64; i++)
            d[i] = u8(i);
        s->protocol = be16(proto);
        s->mark = mark;
        if (vlan)
            __vlan_hwaccel_put_tag(s, be16(ETH_VLAN), 5);
        skbs.push_back(s);
        return s;
    }
    int classify(sk_buff* s, tcf_result* res, bool compat = false)
    {
        orvek::rcu_read_lock();
        int v = tcf_classify(s, nullptr, fq_filter_list(), res, compat);
        orvek::rcu_read_unlock();
        return v;
    }
};

TEST_F(ClassifyNl, ProtocolsAndVlanTags)
{
    ASSERT_EQ(add(1, ETH_IP, "clstest", {{CT_CLASSID, 1}}).error, 0);
    ASSERT_EQ(add(2, ETH_VLAN, "clstest", {{CT_CLASSID, 2}}).error, 0);
    // The mark condition keeps this instance from catching everything: IPv6 with mark 9 gets class
    // 3, while mark 8 runs off the end of the list and yields TC_ACT_UNSPEC.
    ASSERT_EQ(add(3, ETH_ALL, "clstest", {{CT_CLASSID, 3}, {CT_MARK, 9}}).error, 0);
    struct {
        const char* what;
        u16 proto;
        u32 mark;
        bool vlan;
        int verdict;
        u32 classid;
    } cases[] = {
        {"IPv4 meets its instance first", ETH_IP, 0, false, TC_ACT_OK, 1},
        {"a tagged IPv4 packet goes by its tag's protocol", ETH_IP, 0, true, TC_ACT_OK, 2},
        {"IPv6 only meets the all-protocols instance", ETH_V6, 9, false, TC_ACT_OK, 3},
        {"no match anywhere", ETH_V6, 8, false, TC_ACT_UNSPEC, 0},
    };
    for (auto& c : cases) {
        // Zeroed for each case, since a miss writes no class id and a leftover from the previous
        // case would show.
        tcf_result res{};
        EXPECT_EQ(classify(packet(c.proto, c.mark, c.vlan), &res), c.verdict) << c.what;
        EXPECT_EQ(res.classid, c.classid) << c.what;
    }
}

TEST_F(ClassifyNl, SixteenJumpsAreFollowedTheSeventeenthShoots)
{
    // Chain i jumps to chain i + 1 for packets of mark 1; chain 16 decides
    // with verdict 0 for mark 1 and jumps on for mark 2 to chain 17, which
    // would decide too.
    for (u32 i = 0; i < 16; i++)
        ASSERT_EQ(add(1, ETH_ALL, "clstest", {{CT_GOTO, i + 1}}, 0, i).error, 0);
    // Tried before the filter of priority 2, but only mark 2 matches. The filters of chains 0 to
    // 15 carry no mark and match every packet, so both packets make the same sixteen jumps and
    // part ways here; mark 2 asks for the seventeenth.
    ASSERT_EQ(add(1, ETH_ALL, "clstest", {{CT_MARK, 2}, {CT_GOTO, 17}}, 0, 16).error, 0);
    ASSERT_EQ(add(2, ETH_ALL, "clstest", {{CT_MARK, 1}, {CT_CLASSID, 0x16}}, 0, 16).error, 0);
    // Would answer TC_ACT_OK with class 0x17 if it were reached, which makes the shot verdict
    // below proof that the jump was not followed.
    ASSERT_EQ(add(1, ETH_ALL, "clstest", {{CT_CLASSID, 0x17}}, 0, 17).error, 0);
    tcf_result res{};
    sk_buff* s = packet(ETH_IP, 1);
    EXPECT_EQ(classify(s, &res), TC_ACT_OK);
    EXPECT_EQ(res.classid, 0x16u);
    s = packet(ETH_IP, 2);
    // Cleared so that the reason read afterwards can only come from this run.
    orvek::qdisc_skb_cb(s)->drop_reason = 0;
    EXPECT_EQ(classify(s, &res), TC_ACT_SHOT);
    EXPECT_EQ(orvek::qdisc_skb_cb(s)->drop_reason, int(orvek::SKB_DROP_REASON_TC_RECLASSIFY_LOOP));
    EXPECT_EQ(orvek::SKB_DROP_REASON_TC_RECLASSIFY_LOOP, 81);
}

TEST_F(ClassifyNl, ReclassifyLoopAndCompatModeAndEmptyGotoTarget)
{
    ASSERT_EQ(add(1, ETH_ALL, "clstest", {{CT_MARK, 1}, {CT_VERDICT, u32(TC_ACT_RECLASSIFY)}}).error, 0);
    // Naming chain 5 is enough to create it, but it gets no filter, so the jump lands on an empty
    // list and the result is the same as no match.
    ASSERT_EQ(add(2, ETH_ALL, "clstest", {{CT_MARK, 2}, {CT_GOTO, 5}}).error, 0);
    tcf_result res{};
    sk_buff* s = packet(ETH_IP, 1);
    EXPECT_EQ(classify(s, &res), TC_ACT_SHOT) << "a filter that always reclassifies is cut";
    EXPECT_EQ(orvek::qdisc_skb_cb(s)->drop_reason, int(orvek::SKB_DROP_REASON_TC_RECLASSIFY_LOOP));
    EXPECT_EQ(classify(packet(ETH_IP, 1), &res, true), TC_ACT_RECLASSIFY) << "compat mode returns it";
    EXPECT_EQ(classify(packet(ETH_IP, 2), &res), TC_ACT_UNSPEC) << "goto into an empty chain";
}

TEST_F(ClassifyNl, FqCodelIsSteeredToChosenFlows)
{
    ASSERT_EQ(add(1, ETH_IP, "clstest", {{CT_MARK, 7}, {CT_CLASSID, H(1, 5)}}).error, 0);
    ASSERT_EQ(add(2, ETH_IP, "clstest", {{CT_MARK, 8}, {CT_VERDICT, u32(TC_ACT_SHOT)}}).error, 0);
    // Without a mark this filter takes all IPv4 packets, so it needs the last priority; ahead of
    // the others it would steer marks 7 and 8 to flow 9 as well.
    ASSERT_EQ(add(3, ETH_IP, "clstest", {{CT_CLASSID, H(1, 9)}}).error, 0);
    orvek::Qdisc* q = root();
    auto* priv = static_cast<orvek::fq_codel_data*>(orvek::qdisc_priv(q));
    // Keeps the device from draining the instance before the per-flow backlogs are read.
    netif_tx_stop_all_queues(dev);
    struct {
        u32 mark;
        int flow;  // -1: dropped
    } cases[] = {{7, 5}, {7, 5}, {8, -1}, {3, 9}};
    unsigned drops0 = q->qstats.drops;
    for (auto& c : cases) {
        sk_buff* s = alloc_skb(128, GFP_KERNEL);
        skb_put(s, 60);
        s->protocol = be16(ETH_IP);
        s->mark = c.mark;
        s->dev = dev;
        // Enqueueing directly skips the transmit path that normally fills in this length, and the
        // backlogs checked below are counted from it.
        orvek::qdisc_skb_cb(s)->pkt_len = s->len;
        sk_buff* to_free = nullptr;
        schedtest::bh b;
        // Takes over the packet: on success it stays in the flow's queue, on a drop it comes back
        // through to_free. Hence these packets are not made with packet().
        int r = q->enqueue(s, q, &to_free);
        if (c.flow < 0) {
            EXPECT_NE(r & orvek::NET_XMIT_BYPASS, 0);
            EXPECT_NE(to_free, nullptr) << "the packet is handed back to be freed";
        } else {
            EXPECT_EQ(r, orvek::NET_XMIT_SUCCESS);
        }
        if (to_free)
            kfree_skb_list(to_free);
    }
    // The class minor counts flows from 1 and the array from 0, so 1:5 is entry 4 with 2 * 60
    // bytes, and 1:9 is entry 8 with 60.
    EXPECT_EQ(priv->backlogs[4], 120u) << "flow 5 holds the two of mark 7";
    EXPECT_EQ(priv->backlogs[8], 60u);
    EXPECT_EQ(q->qstats.drops, drops0 + 1);
    netif_tx_wake_all_queues(dev);
}

TEST_F(ClassifyNl, TcRunOverAMiniQdiscPair)
{
    clsact_side ingress, egress;
    ASSERT_EQ(ingress.bind(root(), orvek::FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS, 41), 0);
    ASSERT_EQ(egress.bind(root(), orvek::FLOW_BLOCK_BINDER_TYPE_CLSACT_EGRESS, 42), 0);
    EXPECT_EQ(ingress.block->nooffload_dev_count, 1u);
    int reason = 0;
    orvek::rcu_read_lock();
    EXPECT_EQ(orvek::tc_run(ingress.entry(), packet(ETH_IP), &reason), TC_ACT_UNSPEC) << "no filter";
    orvek::rcu_read_unlock();
    // Interface index -1 makes the request address a block by its number instead of a device's
    // instance, so the same helper fills block 41 for ingress and 42 for egress.
    auto filt = [&](u32 block, u32 prio, std::initializer_list<std::pair<u16, u32>> o) {
        msg_builder m = freq(RTM_NEWTFILTER, CREATE, -1, 0, block, info(prio, ETH_IP), "clstest");
        auto b = opts(o);
        m.attr(orvek::TCA_OPTIONS, b.data(), b.size());
        return send_req(m).error;
    };
    ASSERT_EQ(filt(41, 1, {{CT_MARK, 1}, {CT_VERDICT, u32(TC_ACT_SHOT)}}), 0);
    // Has no verdict attribute and so keeps the default TC_ACT_OK. Mark 2 misses the first filter
    // and ends here, and the minor of its class id, 0x33, becomes the packet's tc_index.
    ASSERT_EQ(filt(41, 2, {{CT_CLASSID, H(1, 0x33)}}), 0);
    ASSERT_EQ(filt(42, 1, {{CT_VERDICT, u32(TC_ACT_STOLEN)}}), 0);
    EXPECT_GT(orvek::atomic_read(&orvek::tcf_sw_enabled), 0);
    struct {
        clsact_side* side;
        u32 mark;
        int verdict;
    } cases[] = {{&ingress, 1, TC_ACT_SHOT}, {&ingress, 2, TC_ACT_OK}, {&egress, 1, TC_ACT_STOLEN}};
    for (auto& c : cases) {
        sk_buff* s = packet(ETH_IP, c.mark);
        // Left in the control block by an earlier layer: not the actions'.
        orvek::qdisc_skb_cb(s)->mru = 1400;
        orvek::qdisc_skb_cb(s)->post_ct = 1;
        // Preset to a known value, because the hook receives a pointer to it and could overwrite
        // it.
        reason = orvek::SKB_DROP_REASON_TC_INGRESS;
        orvek::rcu_read_lock();
        EXPECT_EQ(orvek::tc_run(c.side->entry(), s, &reason), c.verdict);
        orvek::rcu_read_unlock();
        EXPECT_EQ(orvek::qdisc_skb_cb(s)->mru, 0);
        EXPECT_EQ(orvek::qdisc_skb_cb(s)->post_ct, 0);
        EXPECT_EQ(reason, orvek::SKB_DROP_REASON_TC_INGRESS) << "the classifier left the caller's reason";
        if (c.verdict == TC_ACT_OK) {
            EXPECT_EQ(s->tc_index, 0x33);
        }
    }
    // With no filter needing the software path the hook does not classify.
    ASSERT_EQ(send_req(freq(RTM_DELTFILTER, REQ, -1, 0, 42, 0, nullptr)).error, 0);
    EXPECT_EQ(orvek::atomic_read(&egress.block->sw_user_count), 0);
    orvek::rcu_read_lock();
    EXPECT_EQ(orvek::tc_run(egress.entry(), packet(ETH_IP), &reason), TC_ACT_UNSPEC);
    orvek::rcu_read_unlock();
    ingress.unbind(root());
    egress.unbind(root());
    EXPECT_EQ(ingress.hook.mini_qdisc, nullptr) << "unbinding published an empty head";
    // Waits for the RCU callbacks queued so far, before the two local sides go out of scope.
    orvek::rcu_barrier();
}

// The device paths reach the hook: a receive and a transmit of packets the
// blocks' filters drop or pass, counted in the mini-qdisc's statistics.
TEST_F(ClassifyNl, ReceiveAndTransmitRunTheHook)
{
    clsact_side ingress, egress;
    ASSERT_EQ(ingress.bind(root(), orvek::FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS, 43), 0);
    ASSERT_EQ(egress.bind(root(), orvek::FLOW_BLOCK_BINDER_TYPE_CLSACT_EGRESS, 44), 0);
    orvek::gnet_stats_basic_sync bstats[2] = {};
    orvek::gnet_stats_queue qstats[2] = {};
    clsact_side* sides[2] = {&ingress, &egress};
    // A pair switches between its entries when the filter list's head changes. Pointing all of
    // them at one counter per direction keeps the counts together whichever entry is active.
    for (int i = 0; i < 2; i++)
        for (auto& m : sides[i]->pair.miniq) {
            m.cpu_bstats = &bstats[i];
            m.cpu_qstats = &qstats[i];
        }
    for (u32 b : {43u, 44u}) {
        msg_builder m = freq(RTM_NEWTFILTER, CREATE, -1, 0, b, info(1, ETH_IP), "clstest");
        auto o = opts({{CT_MARK, 1}, {CT_VERDICT, u32(TC_ACT_SHOT)}});
        m.attr(orvek::TCA_OPTIONS, o.data(), o.size());
        ASSERT_EQ(send_req(m).error, 0);
    }
    // The filters are in place before the device can see the hooks. The two counts raised next
    // switch the hook on in the receive and transmit paths and are lowered again after the
    // traffic.
    dev->tcx_ingress = ingress.entry();
    dev->tcx_egress = egress.entry();
    orvek::net_inc_ingress_queue();
    orvek::net_inc_egress_queue();
    for (u32 mark : {1u, 2u}) {
        sk_buff* s = alloc_skb(128, GFP_KERNEL);
        std::memset(skb_put(s, 60), 0, 60);
        s->dev = dev;
        s->protocol = be16(ETH_IP);
        s->mark = mark;
        schedtest::bh b;
        orvek::netif_receive_skb(s);
    }
    // One packet to drop and two to pass, so egress ends with 3 packets and 1 drop where ingress
    // has 2 and 1; swapped counters would be noticed.
    for (u32 mark : {1u, 2u, 2u}) {
        sk_buff* s = alloc_skb(128, GFP_KERNEL);
        std::memset(skb_put(s, 60), 0, 60);
        skb_reset_network_header(s);
        s->dev = dev;
        s->protocol = be16(ETH_IP);
        s->mark = mark;
        orvek::dev_queue_xmit(s);
    }
    orvek::net_dec_ingress_queue();
    orvek::net_dec_egress_queue();
    // The hooks live in the local sides, so the device must let go of them before they are
    // unbound.
    dev->tcx_ingress = nullptr;
    dev->tcx_egress = nullptr;
    u64 bytes, packets;
    orvek::gnet_stats_basic_sync_read(&bstats[0], &bytes, &packets);
    EXPECT_EQ(packets, 2u) << "both received packets met the ingress hook";
    EXPECT_EQ(qstats[0].drops, 1u);
    orvek::gnet_stats_basic_sync_read(&bstats[1], &bytes, &packets);
    EXPECT_EQ(packets, 3u);
    EXPECT_EQ(qstats[1].drops, 1u);
    ingress.unbind(root());
    egress.unbind(root());
    orvek::rcu_barrier();
}

// A queue event on a test qdisc's block: verdicts and configuration checks.
TEST_F(ClassifyNl, QueueEvents)
{
    orvek::tcf_qevent qe{};
    std::vector<u8> zero(8), five(8), six(8);
    // Writes a netlink attribute by hand: a length of 8 (4 header bytes and a u32), type 1, then
    // the block number. The result points into the vector, which has to outlive it.
    auto mk = [](std::vector<u8>& a, u32 v) {
        u16 h[2] = {8, 1};
        std::memcpy(a.data(), h, 4);
        std::memcpy(a.data() + 4, &v, 4);
        return reinterpret_cast<nlattr*>(a.data());
    };
    nlattr* a0 = mk(zero, 0);
    nlattr* a5 = mk(five, 5);
    nlattr* a6 = mk(six, 6);
    netlink_ext_ack ext{};
    {
        schedtest::rtnl l;
        EXPECT_EQ(orvek::tcf_qevent_init(&qe, root(), 3, a0, &ext), -EINVAL);
        EXPECT_STREQ(ext._msg, "Block number may not be zero");
        // Leaving out the attribute is valid and gives an event without a block, unlike a block
        // number of zero. The same event is then initialised again with block 5 for the rest of
        // the test.
        EXPECT_EQ(orvek::tcf_qevent_init(&qe, root(), 3, nullptr, &ext), 0);
        EXPECT_EQ(qe.block, nullptr);
        ASSERT_EQ(orvek::tcf_qevent_init(&qe, root(), 3, a5, &ext), 0);
    }
    struct {
        nlattr* attr;
        int error;
        const char* msg;
    } changes[] = {{nullptr, 0, nullptr},
                   {a5, 0, nullptr},
                   {a6, -EINVAL, "Change of blocks is not supported"},
                   {a0, -EINVAL, "Block number may not be zero"}};
    // The event holds block 5 here, so an absent attribute or another 5 changes nothing, while 6
    // and 0 are refused, each with its own message.
    for (auto& c : changes) {
        netlink_ext_ack e{};
        EXPECT_EQ(orvek::tcf_qevent_validate_change(&qe, c.attr, &e), c.error);
        if (c.msg) {
            EXPECT_STREQ(e._msg, c.msg);
        }
    }
    orvek::Qdisc* q = root();
    unsigned drops0 = q->qstats.drops;
    sk_buff* to_free = nullptr;
    int ret = -1;
    sk_buff* s = packet(ETH_IP, 1);
    // The packet comes back to the caller and ret keeps its preset -1, which shows that the event
    // wrote no result.
    EXPECT_EQ(orvek::tcf_qevent_handle(&qe, q, s, &to_free, &ret), s) << "no filters: unchanged";
    EXPECT_EQ(ret, -1);
    msg_builder m = freq(RTM_NEWTFILTER, CREATE, -1, 0, 5, info(1, ETH_IP), "clstest");
    auto o = opts({{CT_MARK, 1}, {CT_VERDICT, u32(TC_ACT_SHOT)}});
    m.attr(orvek::TCA_OPTIONS, o.data(), o.size());
    ASSERT_EQ(send_req(m).error, 0);
    msg_builder m2 = freq(RTM_NEWTFILTER, CREATE, -1, 0, 5, info(2, ETH_IP), "clstest");
    auto o2 = opts({{CT_MARK, 2}, {CT_VERDICT, u32(TC_ACT_TRAP)}});
    m2.attr(orvek::TCA_OPTIONS, o2.data(), o2.size());
    ASSERT_EQ(send_req(m2).error, 0);
    struct {
        u32 mark;
        int ret;
        bool freed;
        unsigned drops;
    } verdicts[] = {{1, orvek::NET_XMIT_BYPASS, true, 1}, {2, orvek::NET_XMIT_STOLEN, true, 0}, {3, -1, false, 0}};
    // Mark 1 is shot: the packet is queued for freeing, counted as a drop and reported as bypass.
    // Mark 2 is trapped: also queued for freeing, but reported as stolen and not counted. Mark 3
    // matches no filter and is returned untouched.
    for (auto& v : verdicts) {
        sk_buff* p = alloc_skb(64, GFP_KERNEL);
        skb_put(p, 20);
        p->protocol = be16(ETH_IP);
        p->mark = v.mark;
        to_free = nullptr;
        ret = -1;
        unsigned before = q->qstats.drops;
        orvek::rcu_read_lock();
        sk_buff* out = orvek::tcf_qevent_handle(&qe, q, p, &to_free, &ret);
        orvek::rcu_read_unlock();
        EXPECT_EQ(ret, v.ret) << v.mark;
        EXPECT_EQ(to_free == p, v.freed) << v.mark;
        EXPECT_EQ(out == nullptr, v.freed) << v.mark;
        EXPECT_EQ(q->qstats.drops - before, v.drops) << v.mark;
        // The checks above expect the packet in exactly one of to_free and out, so it is freed
        // once on either path.
        if (to_free)
            kfree_skb_list(to_free);
        if (out)
            kfree_skb(out);
    }
    EXPECT_EQ(q->qstats.drops, drops0 + 1);
    auto dump = alloc_skb(256, GFP_KERNEL);
    EXPECT_EQ(orvek::tcf_qevent_dump(dump, 9, &qe), 0);
    // One attribute with the block number: 4 header bytes and a u32.
    EXPECT_EQ(dump->len, 8u);
    kfree_skb(dump);
    {
        schedtest::rtnl l;
        orvek::tcf_qevent_destroy(&qe, q);
    }
    EXPECT_EQ(qe.filter_chain, nullptr);
    orvek::rcu_barrier();
}

}  // namespace
}  // namespace tctest
