// Filters follow the classes they name: a classful kind whose classes share
// its filter block; creating the class a filter's class id names binds the
// filter to it, deleting the class unbinds it (through the classes left).
#include "cls_kind.h"
#include "filter_fixture.h"

namespace tctest {
namespace {

using namespace clstest;

struct blocktree_priv {
    schedtest::tree_priv tree;
    tcf_block* block;
    tcf_proto* filter_list;
};

blocktree_priv* bt_of(orvek::Qdisc* sch) { return static_cast<blocktree_priv*>(orvek::qdisc_priv(sch)); }

orvek::Qdisc_ops& blocktree_kind()
{
    static orvek::Qdisc_class_ops cops = [] {
        orvek::Qdisc_class_ops o = schedtest::tree_class_ops();
        o.tcf_block = [](orvek::Qdisc* sch, unsigned long, netlink_ext_ack*) { return bt_of(sch)->block; };
        o.bind_tcf = [](orvek::Qdisc*, unsigned long, u32) { return 0ul; };
        o.unbind_tcf = [](orvek::Qdisc*, unsigned long) {};
        return o;
    }();
    static orvek::Qdisc_ops ops = [] {
        orvek::Qdisc_ops o = schedtest::tree_kind();
        std::strcpy(o.id, "blocktree");
        o.next = nullptr;
        o.cl_ops = &cops;
        o.priv_size = sizeof(blocktree_priv);
        o.init = [](orvek::Qdisc* sch, nlattr* a, netlink_ext_ack* extack) {
            int err = schedtest::tree_kind().init(sch, a, extack);
            return err ? err : tcf_block_get(&bt_of(sch)->block, &bt_of(sch)->filter_list, sch, extack);
        };
        o.destroy = [](orvek::Qdisc* sch) {
            orvek::tcf_block_put(bt_of(sch)->block);
            schedtest::tree_kind().destroy(sch);
        };
        return o;
    }();
    static bool registered = orvek::register_qdisc(&ops) == 0;
    (void)registered;
    return ops;
}

TEST_F(ClsNl, FiltersBindToTheClassTheyName)
{
    blocktree_kind();
    ASSERT_EQ(send_req(tc_req(RTM_NEWQDISC, CREATE | NLM_F_REPLACE, ix(), H(2), ROOT, "blocktree")).error, 0);
    msg_builder m = freq(RTM_NEWTFILTER, CREATE, ix(), 0, H(2), info(1, ETH_IP), "clstest");
    auto o = opts({{CT_CLASSID, H(2, 5)}});
    m.attr(orvek::TCA_OPTIONS, o.data(), o.size());
    ASSERT_EQ(send_req(m).error, 0);
    msg_builder m2 = freq(RTM_NEWTFILTER, CREATE, ix(), 0, H(2), info(1, ETH_IP), "clstest");
    auto o2 = opts({{CT_CLASSID, H(2, 6)}});
    m2.attr(orvek::TCA_OPTIONS, o2.data(), o2.size());
    ASSERT_EQ(send_req(m2).error, 0);
    tcf_proto* tp = bt_of(root())->filter_list;
    ASSERT_NE(tp, nullptr);
    ASSERT_EQ(head_of(tp)->filters.size(), 2u);
    ct_filter* f5 = head_of(tp)->filters[0];
    ct_filter* f6 = head_of(tp)->filters[1];
    EXPECT_EQ(f5->bound_class, 0u);
    ASSERT_EQ(send_req(tc_req(RTM_NEWTCLASS, CREATE, ix(), H(2, 5), 0)).error, 0);
    unsigned long cl = schedtest::tree_class_ops().find(root(), H(2, 5));
    ASSERT_NE(cl, 0u);
    EXPECT_EQ(f5->bound_class, cl) << "the new class took its filter";
    EXPECT_EQ(f6->bound_class, 0u) << "a filter of another class stays";
    // Deleting the class unbinds its filter, found through the classes
    // that remain.
    ASSERT_EQ(send_req(tc_req(RTM_NEWTCLASS, CREATE, ix(), H(2, 6), 0)).error, 0);
    unsigned long cl6 = schedtest::tree_class_ops().find(root(), H(2, 6));
    EXPECT_EQ(f6->bound_class, cl6);
    ASSERT_EQ(send_req(tc_req(RTM_DELTCLASS, REQ, ix(), H(2, 5), 0)).error, 0);
    EXPECT_EQ(f5->bound_class, 0u);
    EXPECT_EQ(f6->bound_class, cl6);
}

}  // namespace
}  // namespace tctest
