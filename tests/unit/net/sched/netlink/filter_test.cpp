// RTM_NEWTFILTER, RTM_DELTFILTER and RTM_GETTFILTER with their dump, over an
// fq_codel root and a shared block: priority allocation, every refusal with
// its extended message, notifications on a second socket, the kind loaded
// by a module request and the replay, deletions of a filter, an instance
// and a chain, and dumps through a small buffer.
#include <map>
#include <set>

#include "cls_kind.h"
#include "filter_fixture.h"

namespace tctest {
namespace {

using namespace clstest;

// Two instances are created first, then a table of requests is sent against that fixed state. Each
// row must be refused with its errno and its exact extended message, and the end of the test shows
// that no refusal announced anything or changed the number of instances.
TEST_F(ClsNl, PriorityAllocationThenClashesAndExclusivity)
{
    // An empty chain gives the first automatic priority 0xC0000000, the next
    // one below it.
    ASSERT_EQ(add(0, ETH_IP, "clstest", {{CT_MARK, 1}}).error, 0);
    // The priority sits in the upper 16 bits, so one step down is 0x10000: 0xC0000000 - 0x10000 =
    // 0xBFFF0000.
    ASSERT_EQ(add(0, ETH_IP, "clstest", {{CT_MARK, 2}}).error, 0);
    // The chain is ordered by ascending priority, so the younger instance, with the lower number,
    // is its head and the older one follows.
    tcf_proto* tp = chain0_head();
    ASSERT_NE(tp, nullptr);
    EXPECT_EQ(tp->prio, 0xBFFF0000u);
    ASSERT_NE(tp->next, nullptr);
    EXPECT_EQ(tp->next->prio, 0xC0000000u);
    EXPECT_EQ(tp->next->next, nullptr);

    // In a row, info(0xC000, ETH_IP) names the first instance above, as 0xC000 << 16 is
    // 0xC0000000. Priorities 5 and 7 are unused, so those rows take the path for a new or a
    // missing instance.
    struct {
        const char* what;
        msg_builder m;
        int error;
        const char* msg;
    } cases[] = {
        {"priority zero without create", freq(RTM_NEWTFILTER, REQ, ix(), 0, H(1), info(0, ETH_IP), "clstest"),
         -ENOENT, "Invalid filter command with priority of zero"},
        {"a used priority of another protocol", freq(RTM_NEWTFILTER, CREATE, ix(), 0, H(1), info(0xC000, ETH_V6),
                                                     "clstest"),
         -EINVAL, "Filter with specified priority/protocol not found"},
        {"no kind", freq(RTM_NEWTFILTER, CREATE, ix(), 0, H(1), info(5, ETH_IP), nullptr), -EINVAL,
         "Filter kind and protocol must be specified"},
        {"no protocol", freq(RTM_NEWTFILTER, CREATE, ix(), 0, H(1), info(5, 0), "clstest"), -EINVAL,
         "Filter kind and protocol must be specified"},
        {"new instance without create", freq(RTM_NEWTFILTER, REQ, ix(), 0, H(1), info(5, ETH_IP), "clstest"),
         -ENOENT, "Need both RTM_NEWTFILTER and NLM_F_CREATE to create a new filter"},
        {"kind mismatch", freq(RTM_NEWTFILTER, CREATE, ix(), 0, H(1), info(0xC000, ETH_IP), "clsplain"), -EINVAL,
         "Specified filter kind does not match existing one"},
        {"existing handle exclusively", freq(RTM_NEWTFILTER, CREATE | NLM_F_EXCL, ix(), 1, H(1), info(0xC000, ETH_IP),
                                             "clstest"),
         -EEXIST, "Filter already exists"},
        {"new handle without create", freq(RTM_NEWTFILTER, REQ, ix(), 9, H(1), info(0xC000, ETH_IP), "clstest"),
         -ENOENT, "Need both RTM_NEWTFILTER and NLM_F_CREATE to create a new filter"},
        {"chain index too big", freq(RTM_NEWTFILTER, CREATE, ix(), 0, H(1), info(5, ETH_IP), "clstest").u32a(
                                    TCA_CHAIN, 0x10000000),
         -EINVAL, "Specified chain index exceeds upper limit"},
        {"kind name too long", freq(RTM_NEWTFILTER, CREATE, ix(), 0, H(1), info(5, ETH_IP), "clstest0123456789"),
         -EINVAL, "Specified TC filter name too long"},
        {"no such class", freq(RTM_NEWTFILTER, CREATE, ix(), 0, H(1, 0x4000), info(5, ETH_IP), "clstest"), -ENOENT,
         "Specified class doesn't exist"},
        {"no such parent", freq(RTM_NEWTFILTER, CREATE, ix(), 0, H(9), info(5, ETH_IP), "clstest"), -EINVAL,
         "Parent Qdisc doesn't exists"},
        {"unknown block", freq(RTM_NEWTFILTER, CREATE, -1, 0, 77, info(5, ETH_IP), "clstest"), -EINVAL,
         "Block of given index was not found"},
        {"an action without a kind", freq(RTM_NEWTFILTER, CREATE, ix(), 0, H(1), info(5, ETH_IP), "clstest"),
         -EINVAL, "TC action kind must be specified"},
        {"get of priority zero", freq(RTM_GETTFILTER, REQ, ix(), 1, H(1), info(0, ETH_IP), nullptr), -ENOENT,
         "Invalid filter command with priority of zero"},
        {"get in a missing chain", freq(RTM_GETTFILTER, REQ, ix(), 1, H(1), info(0xC000, ETH_IP), nullptr).u32a(
                                       TCA_CHAIN, 3),
         -EINVAL, "Cannot find specified filter chain"},
        {"get of a missing priority", freq(RTM_GETTFILTER, REQ, ix(), 1, H(1), info(7, ETH_IP), nullptr), -ENOENT,
         "Filter with specified priority/protocol not found"},
        {"get of a missing handle", freq(RTM_GETTFILTER, REQ, ix(), 9, H(1), info(0xC000, ETH_IP), nullptr),
         -ENOENT, "Specified filter handle not found"},
        {"get by unknown block", freq(RTM_GETTFILTER, REQ, -1, 1, 77, info(0xC000, ETH_IP), nullptr), -EINVAL,
         "Block of given index was not found"},
        {"flush with protocol", freq(RTM_DELTFILTER, REQ, ix(), 0, H(1), info(0, ETH_IP), nullptr), -ENOENT,
         "Cannot flush filters with protocol, handle or kind set"},
        {"delete in a missing chain", freq(RTM_DELTFILTER, REQ, ix(), 0, H(1), info(0xC000, ETH_IP), nullptr).u32a(
                                          TCA_CHAIN, 3),
         -ENOENT, "Cannot find specified filter chain"},
        {"delete of a missing handle", freq(RTM_DELTFILTER, REQ, ix(), 9, H(1), info(0xC000, ETH_IP), nullptr),
         -ENOENT, "Specified filter handle not found"},
        {"delete of a missing priority", freq(RTM_DELTFILTER, REQ, ix(), 0, H(1), info(7, ETH_IP), nullptr),
         -ENOENT, "Filter with specified priority/protocol not found"},
    };
    // The action-list case names an action.
    {
        // This row needs a nested attribute inside its options, so it is completed here. It is
        // found by position: cases[13] is "an action without a kind", and a row inserted before it
        // moves the index.
        auto o = opts({{CT_MARK, 3}});
        std::vector<u8> act = {8, 0, 1, 0, 1, 0, 0, 0};
        std::vector<u8> nest = o;
        // The length of a netlink attribute counts its own 4-byte header: 4 + 8 = 12. That is a
        // multiple of 4, so no padding has to follow the payload.
        u16 h[2] = {u16(4 + act.size()), CT_ACT};
        nest.insert(nest.end(), reinterpret_cast<u8*>(h), reinterpret_cast<u8*>(h) + 4);
        nest.insert(nest.end(), act.begin(), act.end());
        cases[13].m.attr(TCA_OPTIONS, nest.data(), nest.size());
    }
    // Drops the announcements of the two successful adds, so that what is heard after the loop can
    // come from the refused requests alone.
    heard_tc();
    for (auto& c : cases) {
        ack a = send_req(c.m);
        EXPECT_EQ(a.error, c.error) << c.what;
        EXPECT_EQ(a.msg, c.msg) << c.what;
    }
    EXPECT_TRUE(heard_tc().empty()) << "refusals announce nothing";
    // Priority 5 and the other refused instances left nothing behind.
    EXPECT_EQ(instances(), 2u);
}

// An instance is created before its kind sees the options, so a refusal by the kind has to take
// the new instance away again. When the instance was there before, the refusal must leave it
// alone.
TEST_F(ClsNl, AFailedFirstChangeLeavesNoInstance)
{
    // CT_FAIL makes the test kind refuse the change with a message of its own, which must reach
    // the requester unaltered.
    ack a = add(7, ETH_IP, "clstest", {{CT_FAIL, 0}});
    EXPECT_EQ(a.error, -EINVAL);
    EXPECT_EQ(a.msg, "clstest: refused");
    EXPECT_EQ(chain0_head(), nullptr);
    EXPECT_EQ(fq_filter_list(), nullptr) << "the owner heard the head go again";
    // A failed change of a second filter keeps the instance and its first.
    ASSERT_EQ(add(7, ETH_IP, "clstest", {{CT_MARK, 1}}).error, 0);
    // The last argument is the handle, so this asks for a second filter, 2, in the instance that
    // already holds filter 1.
    EXPECT_EQ(add(7, ETH_IP, "clstest", {{CT_FAIL, 0}}, 2).error, -EINVAL);
    ASSERT_NE(chain0_head(), nullptr);
    // Filter 1 is still there and no half-made filter 2 was left in the list.
    EXPECT_EQ(head_of(chain0_head())->filters.size(), 1u);
}

// Follows two filters of one instance from creation to deletion and checks what the second socket
// hears at each stage, in order. Every call to heard_tc hands over what has come in since the last
// one, so each stage starts from an empty queue.
TEST_F(ClsNl, CreationGetAndDeletionAreAnnouncedInOrder)
{
    // Empties the queue of whatever the fixture's set-up announced.
    heard_tc();
    ASSERT_EQ(add(3, ETH_IP, "clstest", {{CT_MARK, 5}, {CT_CLASSID, H(1, 4)}}).error, 0);
    // No handle is given, so the filter joins the instance of priority 3 and gets the next free
    // handle, 2.
    ASSERT_EQ(add(3, ETH_IP, "clstest", {{CT_MARK, 6}}).error, 0);
    EXPECT_EQ(fq_filter_list(), chain0_head()) << "fq_codel follows the chain-0 head";
    auto h = heard_tc();
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h[0].type, RTM_NEWCHAIN) << "the first filter brought chain 0";
    // With the chain message removed, h[i] belongs to the filter with handle i + 1, which the loop
    // and the two option checks after it rely on.
    h.erase(h.begin());
    for (unsigned i = 0; i < 2; i++) {
        EXPECT_EQ(h[i].type, RTM_NEWTFILTER);
        EXPECT_EQ(h[i].ifindex, ix());
        EXPECT_EQ(h[i].parent, H(1));
        EXPECT_EQ(h[i].info, info(3, ETH_IP));
        EXPECT_EQ(h[i].handle, i + 1);
        EXPECT_EQ(h[i].kind(), "clstest");
        // Fatal rather than expected, because the next line dereferences the attribute.
        ASSERT_NE(h[i].attr(TCA_CHAIN), nullptr);
        EXPECT_EQ(h[i].attr(TCA_CHAIN)->u32v(), 0u);
    }
    EXPECT_EQ(opt_u32(h[0], CT_CLASSID), H(1, 4));
    EXPECT_EQ(opt_u32(h[1], CT_MARK), 6u);

    // A get answers the requester only.
    auto r = filters_of(req(freq(RTM_GETTFILTER, REQ, ix(), 1, H(1), info(3, ETH_IP), nullptr, 9)));
    ASSERT_EQ(r.size(), 1u);
    // The 9 given to freq as sequence number comes back in the reply, which ties the answer to
    // this request.
    EXPECT_EQ(r[0].seq, 9u);
    EXPECT_EQ(opt_u32(r[0], CT_MARK), 5u);
    EXPECT_TRUE(heard_tc().empty());

    // Deleting one filter announces it with its contents; deleting the
    // last one removes the instance.
    ASSERT_EQ(send_req(freq(RTM_DELTFILTER, REQ, ix(), 1, H(1), info(3, ETH_IP), nullptr)).error, 0);
    h = heard_tc();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].type, RTM_DELTFILTER);
    EXPECT_EQ(h[0].handle, 1u);
    // Mark 5 belongs to the filter just deleted, so its contents were put in the message before
    // they were lost.
    EXPECT_EQ(opt_u32(h[0], CT_MARK), 5u);
    ASSERT_EQ(send_req(freq(RTM_DELTFILTER, REQ, ix(), 2, H(1), info(3, ETH_IP), nullptr)).error, 0);
    // Filter 2 was the last one, so the instance went with it, and fq_codel's copy of the head
    // must be cleared as well.
    EXPECT_EQ(chain0_head(), nullptr);
    EXPECT_EQ(fq_filter_list(), nullptr);
    h = heard_tc();
    // The filter is announced before the chain that held it; a listener never hears of a chain's
    // end while a filter in it is still unannounced.
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0].type, RTM_DELTFILTER);
    EXPECT_EQ(h[1].type, RTM_DELCHAIN) << "chain 0 lost its last reference";
}

// Covers the two wider forms of deletion: handle 0 with a priority removes one instance, and
// priority 0 removes the instances of one chain. An instance in chain 2 shows where the flush
// stops.
TEST_F(ClsNl, WholeInstanceAndChainFlush)
{
    ASSERT_EQ(add(3, ETH_IP, "clstest", {{CT_MARK, 5}}).error, 0);
    ASSERT_EQ(add(4, ETH_IP, "clstest", {{CT_MARK, 6}}).error, 0);
    // The last two arguments are handle 0, which picks one automatically, and chain 2.
    ASSERT_EQ(add(5, ETH_IP, "clstest", {{CT_MARK, 7}}, 0, 2).error, 0);
    heard_tc();
    // Handle 0 deletes the whole instance, announced without a filter.
    ASSERT_EQ(send_req(freq(RTM_DELTFILTER, REQ, ix(), 0, H(1), info(3, ETH_IP), nullptr)).error, 0);
    auto h = heard_tc();
    // One message stands for the whole instance, with handle 0; its filter is not announced
    // separately.
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].type, RTM_DELTFILTER);
    EXPECT_EQ(h[0].handle, 0u);
    EXPECT_EQ(h[0].info, info(3, ETH_IP));
    // Priority 3 was the head, so its removal makes priority 4 the new one: 4 << 16 = 0x40000.
    EXPECT_EQ(chain0_head()->prio, 4u << 16);
    // Priority 0 flushes one chain; a missing chain flushes to success.
    ASSERT_EQ(send_req(freq(RTM_DELTFILTER, REQ, ix(), 0, H(1), 0, nullptr).u32a(TCA_CHAIN, 9)).error, 0);
    // A flush must leave protocol, handle and kind unset, hence the zero info and the null kind.
    // Without a chain attribute the request means chain 0.
    ASSERT_EQ(send_req(freq(RTM_DELTFILTER, REQ, ix(), 0, H(1), 0, nullptr)).error, 0);
    EXPECT_EQ(chain0_head(), nullptr);
    EXPECT_EQ(fq_filter_list(), nullptr);
    h = heard_tc();
    // Just the first message is pinned down; others may follow it, such as the one for the chain
    // itself.
    ASSERT_GE(h.size(), 1u);
    EXPECT_EQ(h[0].type, RTM_DELTFILTER);
    EXPECT_EQ(h[0].info, info(4, ETH_IP));
    EXPECT_EQ(instances(2), 1u) << "chain 2 was not flushed";
}

// An unknown kind leads to a module request named "cls_" plus the kind, after which the request is
// run again from the start. The first half covers a module that brings nothing, the second one
// whose kind is registered during the request.
TEST_F(ClsNl, UnknownKindAsksForItsModule)
{
    ack a = add(3, ETH_IP, "nosuch", {});
    EXPECT_EQ(a.error, -ENOENT);
    EXPECT_EQ(a.msg, "TC classifier not found");
    ASSERT_FALSE(module_requests_seen().empty());
    // The lookup still fails after the module request, so the requester gets -ENOENT and no
    // instance is left.
    EXPECT_EQ(module_requests_seen().back(), "cls_nosuch");
    EXPECT_EQ(instances(), 0u);
    // A kind that arrives with its module is used by the replay.
    a = add(3, ETH_IP, "clsmod", {{CT_MARK, 1}});
    // The first pass did not find the kind; the replay did, and the requester sees a single
    // success without the retry.
    EXPECT_EQ(a.error, 0) << a.msg;
    EXPECT_EQ(module_requests_seen().back(), "cls_clsmod");
    ASSERT_NE(chain0_head(), nullptr);
    EXPECT_STREQ(chain0_head()->ops->kind, "clsmod");
    // The module goes again once its filters are gone.
    ASSERT_EQ(send_req(freq(RTM_DELTFILTER, REQ, ix(), 0, H(1), 0, nullptr)).error, 0);
    // The flush has to come first, because an instance points to the operations of its kind
    // through tp->ops.
    orvek::unregister_tcf_proto_ops(&mod_kind());
    // The fixture has registered this kind already, so its name is taken.
    EXPECT_EQ(orvek::register_tcf_proto_ops(&kind()), -EEXIST) << "a second kind of one name";
}

// Runs the same add and delete with the kind marked as locked and as unlocked, then checks how a
// kind's flag is looked up by name.
TEST_F(ClsNl, UnlockedKindAndQdiscRunWithoutRtnl)
{
    // fq_codel's class operations need RTNL: both ways the request works,
    // and the change flags tell the kind.
    for (bool unlocked : {false, true}) {
        // kind() hands out one shared object, so a flag set here would stay for later tests; the
        // last line of the test puts it back to 0.
        kind().flags = unlocked ? TCF_PROTO_UNLOCKED : 0;
        ASSERT_EQ(add(3, ETH_IP, "clstest", {{CT_MARK, 1}}).error, 0);
        EXPECT_EQ(send_req(freq(RTM_DELTFILTER, REQ, ix(), 0, H(1), info(3, ETH_IP), nullptr)).error, 0);
    }
    kind().flags = 0;
    EXPECT_TRUE(orvek::tcf_proto_is_unlocked("clstest") == false);
    kind().flags = TCF_PROTO_UNLOCKED;
    EXPECT_TRUE(orvek::tcf_proto_is_unlocked("clstest"));
    EXPECT_FALSE(orvek::tcf_proto_is_unlocked(""));
    // A name that is not registered counts as locked, so the caller keeps to the path with RTNL.
    EXPECT_FALSE(orvek::tcf_proto_is_unlocked("nosuch"));
    kind().flags = 0;
}

// Creates more filters than one 4096-byte read can carry and collects the dump piece by piece.
// Where a piece ends, the dump must go on with the next filter, neither skipping one nor sending
// one twice.
TEST_F(ClsNl, DumpResumesThroughASmallBuffer)
{
    // Holds 6 * 12 = 72 pairs from chain 0 and one more from chain 4, 73 in the end.
    std::set<std::pair<u32, u32>> expect;  // (prio, handle)
    for (u32 p = 1; p <= 6; p++)
        for (u32 f = 1; f <= 12; f++) {
            // Handle 0 lets the instance number its filters itself. They come out as 1 to 12
            // within each priority, which is why f can stand for the handle in the expected set.
            ASSERT_EQ(add(p, ETH_IP, "clstest", {{CT_MARK, f}}).error, 0);
            expect.insert({p << 16, f});
        }
    ASSERT_EQ(add(9, ETH_IP, "clstest", {{CT_MARK, 1}}, 0, 4).error, 0);
    expect.insert({9u << 16, 1});
    // The dump is read by hand on a socket of its own, apart from fd, which the requests below
    // use.
    int small = route_socket();
    msg_builder m = freq(RTM_GETTFILTER, NLM_F_REQUEST | NLM_F_DUMP, ix(), 0, H(1), 0, nullptr);
    EXPECT_EQ(send(small, m), int(m.b.size()));
    // Multisets keep duplicates, so a filter or an instance sent twice after a resume stays
    // visible.
    std::multiset<std::pair<u32, u32>> seen;
    std::multiset<u32> heads;
    int parts = 0;
    bool done = false;
    std::vector<u8> d;
    // Each read takes one piece of the dump. The loop ends at NLMSG_DONE, or when a read gives
    // nothing, in which case the check on done fails.
    while (!done && recv(small, &d, 4096) > 0) {
        parts++;
        for (auto& x : split(d)) {
            done |= x.h.nlmsg_type == NLMSG_DONE;
            if (x.h.nlmsg_type != RTM_NEWTFILTER)
                continue;
            tc_msg t = decode(x);
            EXPECT_EQ(t.flags & NLM_F_MULTI, NLM_F_MULTI);
            // A message with handle 0 stands for the instance itself and the others for one filter
            // each, so the two kinds are counted apart.
            if (t.handle)
                seen.insert({TC_H_MAJ(t.info), t.handle});
            else
                heads.insert(TC_H_MAJ(t.info));
        }
    }
    EXPECT_TRUE(done);
    // If everything fitted into one read, the resume path would not have run and the checks below
    // would prove little.
    EXPECT_GT(parts, 1) << "the dump resumed";
    const std::set<std::pair<u32, u32>> distinct(seen.begin(), seen.end());
    // The set comparison finds missing and foreign filters; the size comparison after it finds
    // repeated ones, which a set would swallow.
    EXPECT_EQ(distinct, expect);
    EXPECT_EQ(seen.size(), expect.size()) << "nothing twice";
    const std::multiset<u32> all_heads = {1u << 16, 2u << 16, 3u << 16, 4u << 16, 5u << 16, 6u << 16, 9u << 16};
    EXPECT_EQ(heads, all_heads);

    // A chain filter and a terse dump.
    auto r = filters_of(request(fd, freq(RTM_GETTFILTER, NLM_F_REQUEST | NLM_F_DUMP, ix(), 0, H(1), 0, nullptr)
                                        .u32a(TCA_CHAIN, 4)));
    // Chain 4 holds one instance with one filter, which gives two messages: the instance first,
    // then the filter with handle 1.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].handle, 1u);
    // The first number is the value and the second the selector, which marks the bits of the value
    // that count.
    nla_bitfield32 terse{1, 1};
    r = filters_of(request(fd, freq(RTM_GETTFILTER, NLM_F_REQUEST | NLM_F_DUMP, ix(), 0, H(1), info(9, 0), nullptr)
                                   .attr(TCA_DUMP_FLAGS, &terse, sizeof(terse))));
    // Priority 9 lives in chain 4 and was added for ETH_IP. It is found although the request names
    // no chain and protocol 0, so leaving either out does not narrow the dump.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].attr(TCA_OPTIONS), nullptr) << "terse: the handle only";
}

// Two malformed dump requests with different outcomes: a message too short for its header ends as
// an empty dump, while an attribute of the wrong size is an error.
TEST_F(ClsNl, DumpRequestsShortOrWithAShortChainAttribute)
{
    // With a filter present, an empty answer below means that the request was turned away and not
    // that there was nothing to send.
    ASSERT_EQ(add(3, ETH_IP, "clstest", {{CT_MARK, 5}}).error, 0);
    // Shorter than the tc header: an empty, successful dump.
    msg_builder m(RTM_GETTFILTER, NLM_F_REQUEST | NLM_F_DUMP);
    // Eight bytes are fewer than the 20 of a struct tcmsg.
    u8 half[8] = {};
    m.raw(half, sizeof(half));
    auto r = request(fd, m);
    EXPECT_TRUE(filters_of(r).empty());
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.back().h.nlmsg_type, NLMSG_DONE);
    EXPECT_EQ(r.back().error(), 0);
    // A chain index of two bytes is refused, not read past its end.
    u16 two = 4;
    r = request(fd, freq(RTM_GETTFILTER, NLM_F_REQUEST | NLM_F_DUMP, ix(), 0, H(1), 0, nullptr)
                        .attr(TCA_CHAIN, &two, sizeof(two)));
    EXPECT_TRUE(filters_of(r).empty());
    ASSERT_FALSE(r.empty());
    // The refusal arrives as the last message on the requesting socket, in the form of an
    // acknowledgement.
    EXPECT_EQ(read_ack(r.back()).error, -EINVAL);
}

// Two qdiscs on two devices attach to block 21 at different times and leave again one by one.
// list1 and list2 are the owners' copies of the chain-0 head, kept up to date by the callback in
// e1 and e2.
TEST_F(ClsNl, SharedBlockByIndex)
{
    net_device* dev2 = add_data_nic();
    up(dev2);
    orvek::Qdisc* q1 = root();
    orvek::Qdisc* q2 = dev2->qdisc;
    tcf_block* b1 = nullptr;
    tcf_block* b2 = nullptr;
    tcf_proto* list1 = nullptr;
    tcf_proto* list2 = nullptr;
    tcf_block_ext_info e1{0, tcf_chain_head_change_dflt, &list1, 21};
    tcf_block_ext_info e2{0, tcf_chain_head_change_dflt, &list2, 21};
    {
        // RTNL is held just for the attach and is released at the end of the scope, before the
        // netlink request, which may have to take it itself.
        schedtest::rtnl l;
        ASSERT_EQ(tcf_block_get_ext(&b1, q1, &e1, nullptr), 0);
    }
    // Filters of a shared block go by its index; the private way refuses.
    ASSERT_EQ(send_req(freq(RTM_NEWTFILTER, CREATE, -1, 0, 21, info(3, ETH_IP), "clstest")).error, 0);
    EXPECT_NE(list1, nullptr);
    {
        schedtest::rtnl l;
        // This owner attaches after the filter was added, so it has missed the change of the head
        // and must be told the current one now.
        ASSERT_EQ(tcf_block_get_ext(&b2, q2, &e2, nullptr), 0);
    }
    EXPECT_EQ(b1, b2) << "one record for one index";
    EXPECT_EQ(orvek::refcount_read(&b1->refcnt), 2);
    EXPECT_EQ(list2, list1) << "the second owner was told the head on binding";
    auto got = filters_of(req(freq(RTM_GETTFILTER, REQ, -1, 1, 21, info(3, ETH_IP), nullptr)));
    ASSERT_EQ(got.size(), 1u);
    // A filter of a shared block belongs to no single device: the reply carries ifindex -1 and the
    // block index in place of the parent.
    EXPECT_EQ(got[0].ifindex, -1);
    EXPECT_EQ(got[0].parent, 21u);
    {
        schedtest::rtnl l;
        tcf_block_put_ext(b2, q2, &e2);
    }
    EXPECT_EQ(list2, nullptr) << "unbinding tells the owner the head is gone";
    // The first owner is still attached, so the filter stays and its copy of the head with it.
    EXPECT_NE(list1, nullptr);
    {
        schedtest::rtnl l;
        // The second put drops the last attachment, which removes the filter and gives index 21
        // back.
        tcf_block_put_ext(b1, q1, &e1);
        EXPECT_EQ(tcf_block_refcnt_get(dev_net(dev), 21), nullptr) << "the index is free again";
    }
    // Waits for the frees that were put off until after a grace period, so that they run within
    // this test.
    orvek::rcu_barrier();
}

// The end of the last attachment has to empty the block even though an action still refers to one
// of its chains. The memory of that chain and of the block then has to last until the action lets
// go.
TEST_F(ClsNl, LastAttachmentFlushesChainsAndActionsKeepTheRecord)
{
    tcf_block* b = nullptr;
    tcf_proto* list = nullptr;
    tcf_block_ext_info ei{0, tcf_chain_head_change_dflt, &list, 33};
    {
        schedtest::rtnl l;
        ASSERT_EQ(tcf_block_get_ext(&b, root(), &ei, nullptr), 0);
    }
    ASSERT_EQ(send_req(freq(RTM_NEWTFILTER, CREATE, -1, 0, 33, info(3, ETH_IP), "clstest")).error, 0);
    ASSERT_EQ(send_req(freq(RTM_NEWCHAIN, CREATE, -1, 0, 33, 0, nullptr).u32a(orvek::TCA_CHAIN, 4)).error, 0);
    tcf_chain* held;
    {
        schedtest::rtnl l;
        // The reference of an action creates chain 9 if need be and counts apart from filters and
        // from chains made by request.
        held = orvek::tcf_chain_get_by_act(b, 9);
    }
    // The copy has to be set beforehand, or finding it null after the put would prove nothing.
    ASSERT_NE(list, nullptr);
    heard_tc();
    {
        schedtest::rtnl l;
        tcf_block_put_ext(b, root(), &ei);
    }
    // The owner heard the head go; chains 0 and 4 went with their
    // references, chain 9 stays for its action.
    EXPECT_EQ(list, nullptr);
    auto h = heard_tc();
    // The types are counted, not compared in sequence, so the order of the messages is left open
    // here.
    std::multiset<u16> types;
    for (auto& t : h)
        types.insert(t.type);
    // Chains 0 and 4 are announced. Chain 9 was held by an action alone and gets no message.
    EXPECT_EQ(types.count(RTM_DELCHAIN), 2u);
    // Reading through held is valid because the action's reference keeps the chain alive, and the
    // chain in turn keeps the block record.
    EXPECT_EQ(held->block, b);
    EXPECT_EQ(held->refcnt, 1u);
    {
        schedtest::rtnl l;
        // The index is released with the last attachment, before the record itself is freed, so a
        // lookup can no longer reach the dying block.
        EXPECT_EQ(tcf_block_refcnt_get(dev_net(dev), 33), nullptr);
        // The last chain reference frees the block after a grace period.
        orvek::tcf_chain_put_by_act(held);
    }
    orvek::rcu_barrier();
    // A null block is accepted and nothing happens.
    orvek::tcf_block_put(nullptr);
}

// Takes an extension that never gets an action through init, the dumps, validation and
// destruction. Each step must succeed and leave no trace.
TEST_F(ClsNl, ExtensionsWithoutActions)
{
    tcf_exts e{};
    ASSERT_EQ(tcf_exts_init(&e, dev_net(dev), CT_ACT, 0), 0);
    EXPECT_EQ(tcf_exts_num_actions(&e), 0u);
    sk_buff* skb = alloc_skb(256, GFP_KERNEL);
    EXPECT_EQ(tcf_exts_dump(skb, &e), 0);
    EXPECT_EQ(tcf_exts_terse_dump(skb, &e), 0);
    EXPECT_EQ(tcf_exts_dump_stats(skb, &e), 0);
    // The buffer stays empty, so not even an empty nest for the actions was written.
    EXPECT_EQ(skb->len, 0u) << "nothing to dump";
    kfree_skb(skb);
    // Neither attribute given: nothing is created.
    nlattr* tb[CT_MAX + 1] = {};
    // tb is null throughout, so the validation finds neither an action list nor a police attribute
    // and returns 0.
    EXPECT_EQ(tcf_exts_validate(dev_net(dev), nullptr, tb, nullptr, &e, 0, nullptr), 0);
    EXPECT_EQ(e.nr_actions, 0);
    tcf_exts_destroy(&e);
    EXPECT_EQ(e.actions, nullptr);
    // The first destroy set the array pointer to null, so a second one finds nothing to free.
    tcf_exts_destroy(&e);
}

}  // namespace
}  // namespace tctest
