// RTM_NEWCHAIN, RTM_DELCHAIN and RTM_GETCHAIN with the chain dump: explicit
// chains, chains only goto actions hold, templates, the refusals with their
// messages, and the announcements on a second socket.
#include "cls_kind.h"
#include <orvek/act_api.h>

#include "filter_fixture.h"

namespace tctest {
namespace {

using namespace clstest;

class ChainNl : public ClsNl {
protected:
    msg_builder creq(u16 type, u16 flags, u32 index, const char* kind = nullptr, int ifindex = 0, u32 parent = H(1))
    {
        msg_builder m = freq(type, flags, ifindex ? ifindex : ix(), 0, parent, 0, kind);
        m.u32a(orvek::TCA_CHAIN, index);
        return m;
    }
    std::vector<u32> dumped(msg_builder m)
    {
        std::vector<u32> out;
        for (auto& t : filters_of(request(fd, m)))
            if (t.type == RTM_NEWCHAIN)
                out.push_back(t.attr(orvek::TCA_CHAIN)->u32v());
        return out;
    }
};

TEST_F(ChainNl, ExplicitChainLifetimeAndAnnouncements)
{
    ASSERT_EQ(send_req(creq(RTM_NEWCHAIN, CREATE, 5)).error, 0);
    auto h = heard_tc();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].type, RTM_NEWCHAIN);
    EXPECT_EQ(h[0].flags, NLM_F_CREATE | NLM_F_EXCL);
    EXPECT_EQ(h[0].ifindex, ix());
    EXPECT_EQ(h[0].parent, H(1)) << "the owning qdisc's handle";
    EXPECT_EQ(h[0].attr(orvek::TCA_CHAIN)->u32v(), 5u);
    EXPECT_EQ(h[0].attr(orvek::TCA_KIND), nullptr);

    // The explicit chain survives its last filter.
    ASSERT_EQ(add(3, ETH_IP, "clstest", {{CT_MARK, 1}}, 0, 5).error, 0);
    ASSERT_EQ(send_req(freq(RTM_DELTFILTER, REQ, ix(), 1, H(1), info(3, ETH_IP), nullptr).u32a(orvek::TCA_CHAIN, 5))
                  .error,
              0);
    ASSERT_NE(chain(5), nullptr);
    EXPECT_TRUE(chain(5)->explicitly_created);

    // Get answers the requester; delete announces each instance, then the
    // chain.
    auto r = filters_of(req(creq(RTM_GETCHAIN, REQ, 5)));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type, RTM_GETCHAIN);
    ASSERT_EQ(add(3, ETH_IP, "clstest", {{CT_MARK, 1}}, 0, 5).error, 0);
    ASSERT_EQ(add(4, ETH_V6, "clstest", {{CT_MARK, 1}}, 0, 5).error, 0);
    heard_tc();
    ASSERT_EQ(send_req(creq(RTM_DELCHAIN, REQ, 5)).error, 0);
    h = heard_tc();
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h[0].type, RTM_DELTFILTER);
    EXPECT_EQ(h[0].info, info(3, ETH_IP));
    EXPECT_EQ(h[1].type, RTM_DELTFILTER);
    EXPECT_EQ(h[1].info, info(4, ETH_V6));
    EXPECT_EQ(h[2].type, RTM_DELCHAIN);
    EXPECT_EQ(chain(5), nullptr);
}

TEST_F(ChainNl, RefusalsWithTheirMessages)
{
    ASSERT_EQ(send_req(creq(RTM_NEWCHAIN, CREATE, 5)).error, 0);
    struct {
        const char* what;
        msg_builder m;
        int error;
        const char* msg;
    } cases[] = {
        {"twice", creq(RTM_NEWCHAIN, CREATE, 5), -EEXIST, "Filter chain already exists"},
        {"without create", creq(RTM_NEWCHAIN, REQ, 6), -ENOENT,
         "Need both RTM_NEWCHAIN and NLM_F_CREATE to create a new chain"},
        {"get of a missing chain", creq(RTM_GETCHAIN, REQ, 6), -EINVAL, "Cannot find specified filter chain"},
        {"delete of a missing chain", creq(RTM_DELCHAIN, REQ, 6), -EINVAL, "Cannot find specified filter chain"},
        {"index too big", creq(RTM_NEWCHAIN, CREATE, 0x10000000), -EINVAL,
         "Specified chain index exceeds upper limit"},
        {"unknown block", creq(RTM_GETCHAIN, REQ, 5, nullptr, -1, 77), -EINVAL, "Block of given index was not found"},
        {"template kind without templates", creq(RTM_NEWCHAIN, CREATE, 7, "clsplain"), -EOPNOTSUPP,
         "Chain templates are not supported with specified classifier"},
        {"template name too long", creq(RTM_NEWCHAIN, CREATE, 7, "clstest0123456789"), -EINVAL,
         "Specified TC chain template name too long"},
        {"template kind unknown", creq(RTM_NEWCHAIN, CREATE, 7, "nosuch"), -ENOENT, "TC classifier not found"},
    };
    heard_tc();
    for (auto& c : cases) {
        ack a = send_req(c.m);
        EXPECT_EQ(a.error, c.error) << c.what;
        EXPECT_EQ(a.msg, c.msg) << c.what;
    }
    EXPECT_EQ(chain(6), nullptr);
    EXPECT_EQ(chain(7), nullptr) << "a failed template takes its new chain with it";
    // A request shorter than the tc header.
    msg_builder m(RTM_GETCHAIN, REQ);
    m.raw("\0\0\0\0\0\0\0\0", 8);
    ack a = send_req(m);
    EXPECT_EQ(a.error, -EINVAL);
    EXPECT_EQ(a.msg, "Invalid header length");
}

TEST_F(ChainNl, ChainsHeldByActionsOnly)
{
    tcf_chain* c;
    {
        schedtest::rtnl l;
        c = orvek::tcf_chain_get_by_act(block(), 8);
    }
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(heard_tc().empty()) << "an action reference announces nothing";
    EXPECT_EQ(send_req(creq(RTM_GETCHAIN, REQ, 8)).error, -EINVAL);
    msg_builder d = freq(RTM_GETCHAIN, NLM_F_REQUEST | NLM_F_DUMP, ix(), 0, H(1), 0, nullptr);
    EXPECT_TRUE(dumped(d).empty());
    // A goto filter into it keeps it for the filter's life; a filter in it
    // makes it visible for as long.
    ASSERT_EQ(add(3, ETH_IP, "clstest", {{CT_MARK, 1}}, 0, 8).error, 0);
    auto h = heard_tc();
    ASSERT_GE(h.size(), 2u);
    EXPECT_EQ(h[0].type, RTM_NEWCHAIN);
    ASSERT_EQ(send_req(freq(RTM_DELTFILTER, REQ, ix(), 0, H(1), info(3, ETH_IP), nullptr).u32a(orvek::TCA_CHAIN, 8))
                  .error,
              0);
    h = heard_tc();
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[1].type, RTM_DELCHAIN);
    EXPECT_EQ(chain(8), c) << "the action's reference keeps it";
    // RTM_NEWCHAIN takes it over.
    ASSERT_EQ(send_req(creq(RTM_NEWCHAIN, CREATE, 8)).error, 0);
    EXPECT_EQ(dumped(d), std::vector<u32>{8});
    {
        schedtest::rtnl l;
        orvek::tcf_chain_put_by_act(c);
    }
    ASSERT_EQ(send_req(creq(RTM_DELCHAIN, REQ, 8)).error, 0);
    EXPECT_EQ(chain(8), nullptr);
}

TEST_F(ChainNl, AGotoVerdictTakesItsChain)
{
    // A filter instance's goto-chain verdict holds a reference on the
    // target chain of the instance's block, making it if needed; the
    // chain stays invisible to chain requests while only that holds it.
    ASSERT_EQ(add(3, ETH_IP, "clstest", {{CT_MARK, 1}}).error, 0);
    tcf_chain* c0 = chain(0);
    ASSERT_NE(c0, nullptr);
    tcf_proto* tp = c0->filter_chain;
    ASSERT_NE(tp, nullptr);
    tcf_chain* target = nullptr;
    orvek::netlink_ext_ack ext{};
    {
        schedtest::rtnl l;
        EXPECT_EQ(orvek::tcf_action_check_ctrlact(TC_ACT_GOTO_CHAIN | 5, tp, &target, &ext), 0);
    }
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(chain(5), target);
    EXPECT_EQ(send_req(creq(RTM_GETCHAIN, REQ, 5)).error, -EINVAL);
    {
        schedtest::rtnl l;
        orvek::tcf_chain_put_by_act(target);
    }
    EXPECT_EQ(chain(5), nullptr);
}

TEST_F(ChainNl, TemplatesBindTheKindAndAreDumped)
{
    u32 mark = 44;
    auto o = opts({{CT_MARK, mark}});
    msg_builder m = creq(RTM_NEWCHAIN, CREATE, 3, "clstest");
    m.attr(orvek::TCA_OPTIONS, o.data(), o.size());
    ASSERT_EQ(send_req(m).error, 0);
    auto h = heard_tc();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].kind(), "clstest");
    EXPECT_EQ(opt_u32(h[0], CT_MARK), 44u);
    ack a = add(5, ETH_IP, "clsplain", {}, 0, 3);
    EXPECT_EQ(a.error, -EINVAL);
    EXPECT_EQ(a.msg, "Chain template is set to a different filter kind");
    EXPECT_EQ(instances(3), 0u);
    EXPECT_EQ(add(5, ETH_IP, "clstest", {}, 0, 3).error, 0);
    // A template the kind refuses leaves no chain.
    auto bad = opts({{CT_FAIL, 0}});
    msg_builder mb = creq(RTM_NEWCHAIN, CREATE, 4, "clstest");
    mb.attr(orvek::TCA_OPTIONS, bad.data(), bad.size());
    a = send_req(mb);
    EXPECT_EQ(a.error, -EINVAL);
    EXPECT_EQ(a.msg, "clstest: template refused");
    EXPECT_EQ(chain(4), nullptr);
}

TEST_F(ChainNl, DumpListsVisibleChainsAndResumes)
{
    for (u32 i = 1; i <= 200; i++)
        ASSERT_EQ(send_req(creq(RTM_NEWCHAIN, CREATE, i * 3)).error, 0);
    int small = route_socket();
    msg_builder m = freq(RTM_GETCHAIN, NLM_F_REQUEST | NLM_F_DUMP, ix(), 0, H(1), 0, nullptr);
    EXPECT_EQ(send(small, m), int(m.b.size()));
    std::vector<u32> seen;
    int parts = 0;
    bool done = false;
    std::vector<u8> d;
    while (!done && recv(small, &d, 4096) > 0) {
        parts++;
        for (auto& x : split(d)) {
            done |= x.h.nlmsg_type == NLMSG_DONE;
            if (x.h.nlmsg_type == RTM_NEWCHAIN)
                seen.push_back(decode(x).attr(orvek::TCA_CHAIN)->u32v());
        }
    }
    EXPECT_TRUE(done);
    EXPECT_GT(parts, 2);
    std::vector<u32> expect;
    for (u32 i = 1; i <= 200; i++)
        expect.push_back(i * 3);
    EXPECT_EQ(seen, expect) << "creation order, no gap, no repeat";
    msg_builder one = freq(RTM_GETCHAIN, NLM_F_REQUEST | NLM_F_DUMP, ix(), 0, H(1), 0, nullptr);
    one.u32a(orvek::TCA_CHAIN, 30);
    EXPECT_EQ(dumped(one), std::vector<u32>{30});
}

}  // namespace
}  // namespace tctest
