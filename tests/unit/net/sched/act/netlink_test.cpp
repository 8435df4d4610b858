// RTM_NEWACTION, RTM_DELACTION and RTM_GETACTION over routing-netlink
// sockets: creation, replacement, lookups, deletion and flushes with their
// refusals, resumed dumps, the time filter, notifications to a second
// socket, and the action attributes read back by the decoder. Module
// references of the test kinds balance after every test.
#include <list>
#include <set>

#include "act_msg.h"
#include <gtest/gtest.h>

#include "act_test_kind.h"
#include "attr_buf.h"
#include "net/rtnl/rtnl_fixture.h"
#include "support/as_caller.h"

#include <orvek/capability.h>
#include <orvek/host/platform.h>
#include <orvek/jiffies.h>
#include <orvek/rcupdate.h>
#include <orvek/rtnetlink_abi.h>

namespace acttest {

// Sends action requests over one routing socket, listens to the traffic control group on a second,
// and compares replies, notifications and the index itself. act_req packs the actions into a
// request, send_req stores the decoded replies and returns the acknowledgement, and heard empties
// the listening socket, so tests call it after their preparations to drop earlier messages. A
// wrapper catches module requests and records their names in the list returned here, which SetUp
// clears. Bindings are made by direct index calls, standing for filters. The offload tests plug in
// simulated drivers that record the commands they get.
std::vector<std::string>& module_requests()
{
    static std::vector<std::string> v;
    return v;
}

}  // namespace acttest

// Module requests are recorded; "act_actlate" registers its kind.
extern "C" int __wrap__ZN5orvek14request_moduleEPKcz(const char* fmt, ...)
{
    // The function's name is the linker's wrap prefix on the mangled orvek::request_module(const
    // char*, ...), so a change of that function's name or parameters has to be repeated here. A
    // module name of more than 95 characters is cut.
    char name[96];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(name, sizeof(name), fmt, ap);
    va_end(ap);
    acttest::module_requests().push_back(name);
    // Registers the kind while the request is still waiting, as a loading module would, and passes
    // on the result of the registration.
    if (std::string(name) == "act_actlate")
        return orvek::tcf_register_action(&acttest::kind::late().ops, &acttest::kind::late().pernet);
    return -2;
}

namespace acttest {
namespace {

using rtnltest::ack;
using nltest::msg_builder;

// With an acknowledgement requested, success is answered too, with error 0, so send_req has a
// message to read in both cases.
constexpr u16 REQ = NLM_F_REQUEST | NLM_F_ACK;

void advance_jiffies(unsigned long n)
{
    // Moves the clock one tick at a time and reads jiffies again after each, because 1000000000 /
    // HZ is rounded down and n steps may fall short of n ticks. time_before keeps the comparison
    // right when jiffies wraps.
    unsigned long until = jiffies + n;
    while (time_before(jiffies, until))
        host_time_advance_ns(1000000000ull / HZ);
}

msg_builder act_req(u16 type, u16 flags, const std::vector<attr_buf>& actions, u32 seq = 1)
{
    msg_builder m(type, flags, seq);
    u8 hdr[4] = {};
    m.raw(hdr, 4);
    attr_buf list;
    // Entries are numbered from 1, and notifications use the same numbers: four actions come back
    // in slots 1 to 4.
    for (size_t i = 0; i < actions.size(); i++)
        list.nest(u16(i + 1), actions[i]);
    m.attr(TCA_ACT_TAB, list.b.data(), list.b.size());
    return m;
}

// Names an action without parameters, which is enough for lookups and deletions. Flushes pass
// number 0 and set NLM_F_ROOT in the message.
attr_buf by_index(const std::string& kind, u32 index)
{
    attr_buf a;
    a.str(TCA_ACT_KIND, kind);
    a.u32a(TCA_ACT_INDEX, index);
    return a;
}

void flush_index(kind& k)
{
    // The late kind is registered only when its module is asked for, and until then its net_id is
    // 0 and it has no index to look up.
    if (!k.ops.net_id)
        return;  // never registered
    tc_action_net* tn = k.tn();
    if (!tn || !tn->idrinfo)
        return;
    mutex_lock(&tn->idrinfo->lock);
    unsigned long id = 0, tmp;
    void* p;
    idr_for_each_entry_ul(&tn->idrinfo->action_idr, p, tmp, id)
    {
        if (tcf_idr_is_placeholder(p))
            continue;
        tc_action* a = static_cast<tc_action*>(p);
        // Clears bindings left by a test that stopped early, since the unsafe release would refuse
        // a bound action. One reference is dropped per action, so an action with further
        // references stays.
        atomic_set(&a->bindcnt, 0);
        if (tcf_idr_release_unsafe(a) == 1)
            module_put(k.ops.owner);
    }
    mutex_unlock(&tn->idrinfo->lock);
}

class ActNl : public rtnltest::RtnlTest {
protected:
    int fd = -1;
    int mon = -1;
    kind& k = kind::plain();
    int refs = 0;
    std::vector<act_msg> replies;

    void SetUp() override
    {
        RtnlTest::SetUp();
        ASSERT_EQ(register_kinds(), 0);
        module_requests().clear();
        fd = route_socket();
        // Groups are numbered from 1 but the mask starts at bit 0, so group 4, for example, is bit
        // 3.
        mon = route_socket(1u << (RTNLGRP_TC - 1));
        refs = k.module_refs();
    }
    void TearDown() override
    {
        // Must come before the flushes, which would remove the actions being counted.
        EXPECT_EQ(k.module_refs(), refs + index_size(k)) << "one module reference per action";
        flush_index(kind::plain());
        flush_index(kind::hw());
        flush_index(kind::late());
        rcu_barrier();
        EXPECT_EQ(k.module_refs(), 0);
        EXPECT_EQ(kind::hw().module_refs(), 0);
        RtnlTest::TearDown();
    }
    // Returns the first error or end-of-dump message as the acknowledgement. The action messages
    // of the same answer replace those of the previous request in replies. When neither kind of
    // message came, a default ack is returned.
    ack send_req(msg_builder m)
    {
        auto r = request(fd, m);
        replies = act_msgs(r);
        for (auto& x : r)
            if (x.h.nlmsg_type == NLMSG_ERROR || x.h.nlmsg_type == NLMSG_DONE)
                return rtnltest::read_ack(x);
        return {};
    }
    int add(const std::vector<attr_buf>& acts, u16 extra = 0) { return send_req(act_req(RTM_NEWACTION, REQ | extra, acts)).error; }
    int add_one(u32 index, int verdict = TC_ACT_PIPE, u16 extra = 0)
    {
        return add({action_attrs("acttest", index, verdict)}, extra);
    }
    std::vector<act_msg> heard() { return act_msgs(drain(mon)); }
    // Takes no reference, so the reference counts read through it are those of the real holders.
    tc_action* at(u32 index, kind& kk = kind::plain())
    {
        return static_cast<tc_action*>(idr_find(&kk.tn()->idrinfo->action_idr, index));
    }
    // A full dump of a kind: the messages, the numbers in order.
    std::vector<act_msg> dump(const std::string& kind, u32 root_flags = 0, u32 time_delta = 0)
    {
        msg_builder m(RTM_GETACTION, NLM_F_REQUEST | NLM_F_DUMP, 9);
        u8 hdr[4] = {};
        m.raw(hdr, 4);
        attr_buf entry;
        entry.str(TCA_ACT_KIND, kind);
        attr_buf list;
        list.nest(1, entry);
        m.attr(TCA_ACT_TAB, list.b.data(), list.b.size());
        if (root_flags) {
            // A bitfield attribute is a value followed by a selector of the bits that count; using
            // the same word for both switches exactly these flags on.
            u32 bf[2] = {root_flags, root_flags};
            m.attr(TCA_ROOT_FLAGS, bf, 8);
        }
        // Zero leaves the attribute out, which means no time filter. The result is returned
        // directly, and replies keeps its old content.
        if (time_delta)
            m.u32a(TCA_ROOT_TIME_DELTA, time_delta);
        return act_msgs(request(fd, m));
    }
};

TEST_F(ActNl, CreateGetAndHearTheNewAction)
{
    ASSERT_EQ(add_one(5, TC_ACT_SHOT), 0);
    auto h = heard();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].type, RTM_NEWACTION);
    EXPECT_EQ(h[0].family, 0);
    ASSERT_EQ(h[0].acts.size(), 1u);
    const act_view& v = h[0].acts[0];
    EXPECT_EQ(v.slot, 1);
    EXPECT_EQ(v.kind, "acttest");
    EXPECT_EQ(v.opt_index, 5u);
    EXPECT_EQ(v.opt_verdict, TC_ACT_SHOT);
    EXPECT_TRUE(v.stats);
    // Defaults: no flags, no requested statistics type, no number outside
    // terse dumps; the in-hardware count always.
    EXPECT_FALSE(v.flags);
    EXPECT_FALSE(v.hw_stats);
    EXPECT_FALSE(v.used_hw_stats);
    EXPECT_FALSE(v.index);
    EXPECT_FALSE(v.cookie);
    EXPECT_EQ(v.in_hw_count, 0u);

    auto g = send_req(act_req(RTM_GETACTION, REQ, {by_index("acttest", 5)}, 7));
    EXPECT_EQ(g.error, 0);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].type, RTM_GETACTION);
    EXPECT_EQ(replies[0].seq, 7u);
    ASSERT_EQ(replies[0].acts.size(), 1u);
    EXPECT_EQ(replies[0].acts[0].opt_index, 5u);
    EXPECT_TRUE(heard().empty()) << "a lookup is answered to the requester alone";
    // The lookup took a reference for its answer and must have given it back.
    EXPECT_EQ(refcount_read(&at(5)->refcnt), 1u);
}

TEST_F(ActNl, ChangesNeedTheAdministratorCapability)
{
    ASSERT_EQ(add_one(1), 0);
    heard();
    {
        // User and group stay root while the third argument is 0, so the refusals cannot come from
        // the ids. The inner block ends this identity before the index is examined.
        test_support::as_caller user(GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, 0);
        EXPECT_EQ(add_one(2), -EPERM);
        EXPECT_EQ(send_req(act_req(RTM_DELACTION, REQ, {by_index("acttest", 1)})).error, -EPERM);
        EXPECT_EQ(send_req(act_req(RTM_GETACTION, REQ, {by_index("acttest", 1)})).error, 0);
        EXPECT_EQ(replies.size(), 1u);
    }
    EXPECT_NE(at(1), nullptr);
    EXPECT_EQ(at(2), nullptr);
}

TEST_F(ActNl, MalformedRequestsAreRefusedWithTheirMessages)
{
    struct row {
        const char* name;
        msg_builder m;
        int error;
        const char* msg;
    };
    msg_builder no_tab(RTM_NEWACTION, REQ);
    u8 hdr[4] = {};
    no_tab.raw(hdr, 4);
    msg_builder short_hdr(RTM_GETACTION, REQ);
    short_hdr.raw(hdr, 2);
    // The 16 bytes of the netlink header and 2 of the 4-byte action header make 18, so the message
    // ends in the middle of that header.
    short_hdr.b.resize(18);
    short_hdr.fix();
    attr_buf no_kind;
    no_kind.u32a(TCA_ACT_INDEX, 1);
    attr_buf get_no_index;
    get_no_index.str(TCA_ACT_KIND, "acttest");
    attr_buf flags6 = action_attrs("acttest", 3);
    // 6 is skip-hardware (2) and skip-software (4) together, in both value and selector: an action
    // that could run nowhere.
    flags6.bitfield(TCA_ACT_FLAGS, 6, 6);
    attr_buf cookie20 = action_attrs("acttest", 3);
    u8 big[20] = {};
    cookie20.put(TCA_ACT_COOKIE, big, sizeof(big));
    row rows[] = {
        {"no list", no_tab, -EINVAL, "Netlink action attributes missing"},
        {"short header", short_hdr, -EINVAL, "Invalid header length"},
        {"no kind", act_req(RTM_NEWACTION, REQ, {no_kind}), -EINVAL, "TC action kind must be specified"},
        {"16-character kind", act_req(RTM_NEWACTION, REQ, {action_attrs("abcdefghijklmnop")}), -EINVAL,
         "TC action name too long"},
        {"both skip flags", act_req(RTM_NEWACTION, REQ, {flags6}), -EINVAL, ""},
        {"get without number", act_req(RTM_GETACTION, REQ, {get_no_index}), -EINVAL, "Invalid TC action index value"},
        {"get of an unknown kind", act_req(RTM_GETACTION, REQ, {by_index("nokind", 1)}), -EINVAL,
         "Specified TC action kind not found"},
        {"get of a missing number", act_req(RTM_GETACTION, REQ, {by_index("acttest", 99)}), -ENOENT,
         "TC action with specified index not found"},
        {"flush without entry", [] {
             // NLM_F_ROOT turns a deletion into a flush of a kind. The list is present but empty,
             // so there is no entry to name the kind.
             msg_builder m(RTM_DELACTION, REQ | NLM_F_ROOT);
             u8 h[4] = {};
             m.raw(h, 4);
             m.attr(TCA_ACT_TAB, nullptr, 0);
             return m;
         }(),
         -EINVAL, "Invalid netlink attributes while flushing TC action"},
        {"flush of an unknown kind", act_req(RTM_DELACTION, REQ | NLM_F_ROOT, {by_index("nokind", 0)}), -EINVAL,
         "Cannot flush unknown TC action"},
    };
    for (row& r : rows) {
        ack a = send_req(r.m);
        EXPECT_EQ(a.error, r.error) << r.name;
        EXPECT_EQ(a.msg, r.msg) << r.name;
    }
    // Kept out of the table because only the refusal is checked, not its code or message. A
    // 16-byte cookie is accepted in a later test.
    ack a = send_req(act_req(RTM_NEWACTION, REQ, {cookie20}));
    EXPECT_LT(a.error, 0) << "a 20-byte cookie";
    // None of the refused requests may leave an action or a reservation, or announce anything.
    EXPECT_EQ(index_size(k), 0);
    EXPECT_TRUE(heard().empty());
}

TEST_F(ActNl, AnUnknownKindIsAskedForOnceAsAModule)
{
    ack a = send_req(act_req(RTM_NEWACTION, REQ, {action_attrs("nosuch")}));
    EXPECT_EQ(a.error, -ENOENT);
    EXPECT_EQ(a.msg, "Failed to load TC action module");
    // Comparing the whole list also catches a second request for the same module.
    EXPECT_EQ(module_requests(), std::vector<std::string>{"act_nosuch"});
}

TEST_F(ActNl, AKindThatArrivesWithItsModuleGetsTheRequestReplayed)
{
    // The wrapper registers the kind while this request is handled, so a result of 0 shows that
    // the request ran again and found it.
    ASSERT_EQ(add({action_attrs("actlate", 4)}), 0);
    EXPECT_EQ(module_requests(), std::vector<std::string>{"act_actlate"});
    EXPECT_NE(at(4, kind::late()), nullptr);
    EXPECT_EQ(kind::late().module_refs(), 1) << "the action's own";
    // Registered now: the next request asks for no module.
    module_requests().clear();
    ASSERT_EQ(add({action_attrs("actlate", 5)}), 0);
    EXPECT_TRUE(module_requests().empty());
    EXPECT_EQ(kind::late().module_refs(), 2);
    // The module goes again, so that the order of tests does not matter.
    flush_index(kind::late());
    // The order matters: the actions go first, then pending callbacks, and the kind is
    // unregistered once no module reference remains.
    rcu_barrier();
    EXPECT_EQ(kind::late().module_refs(), 0);
    EXPECT_EQ(tcf_unregister_action(&kind::late().ops, &kind::late().pernet), 0);
    // Marks the kind as unregistered again, so that flush_index in the teardown does not look up
    // an index that is gone.
    kind::late().ops.net_id = 0;
}

TEST_F(ActNl, AnExistingNumberIsReplacedOnlyWithTheReplaceFlag)
{
    ASSERT_EQ(add_one(3, TC_ACT_OK), 0);
    heard();
    // Without the flag the kind refuses; its lookup's reference is back.
    EXPECT_EQ(add_one(3, TC_ACT_SHOT), -EEXIST);
    EXPECT_EQ(at(3)->action, TC_ACT_OK);
    EXPECT_EQ(refcount_read(&at(3)->refcnt), 1u);
    EXPECT_TRUE(heard().empty());
    EXPECT_EQ(add_one(3, TC_ACT_SHOT, NLM_F_REPLACE), 0);
    EXPECT_EQ(at(3)->action, TC_ACT_SHOT);
    // The replacement changes the action in place: the lookup's reference is back and the index
    // still holds one entry.
    EXPECT_EQ(refcount_read(&at(3)->refcnt), 1u);
    auto h = heard();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].acts[0].opt_verdict, TC_ACT_SHOT);
    EXPECT_EQ(index_size(k), 1);
}

TEST_F(ActNl, ARequestNamingABoundActionLeavesNoReferenceBehind)
{
    // Action 2 is used by a filter. A replace request for 1, 2, 4 and a
    // new 3 fails at 3 (a verdict the kind refuses): the request's
    // references to every entry are given back, the bound one's too.
    ASSERT_EQ(add_one(1), 0);
    ASSERT_EQ(add_one(2), 0);
    ASSERT_EQ(add_one(4), 0);
    tc_action* bound = nullptr;
    u32 two = 2;
    // Binds directly through the index, as a filter would. The result is 1 because the action
    // exists, and its counts become 2 references and 1 binding.
    ASSERT_EQ(tcf_idr_check_alloc(k.tn(), &two, &bound, 1), 1);
    heard();
    // The order of entries is the point: 4 stands after the bound action, so a release that
    // stopped at 2 would leave 4 with two references.
    ack a = send_req(act_req(RTM_NEWACTION, REQ | NLM_F_REPLACE,
                             {action_attrs("acttest", 1), action_attrs("acttest", 2), action_attrs("acttest", 4),
                              action_attrs("acttest", 3, 9)}));
    EXPECT_EQ(a.error, -EINVAL);
    EXPECT_EQ(a.msg, "invalid control action");
    EXPECT_EQ(refcount_read(&at(1)->refcnt), 1u);
    EXPECT_EQ(refcount_read(&at(2)->refcnt), 2u) << "the index's and the filter's";
    EXPECT_EQ(refcount_read(&at(4)->refcnt), 1u);
    // The reservation of 3 is given up as well; a placeholder left behind would not be null.
    EXPECT_EQ(at(3), nullptr);
    EXPECT_TRUE(heard().empty());
    EXPECT_EQ(tcf_idr_release(bound, true), 0);
}

TEST_F(ActNl, DeletingABoundActionIsRefusedAndItStays)
{
    ASSERT_EQ(add_one(8), 0);
    tc_action* bound = nullptr;
    u32 eight = 8;
    ASSERT_EQ(tcf_idr_check_alloc(k.tn(), &eight, &bound, 1), 1);
    heard();
    ack a = send_req(act_req(RTM_DELACTION, REQ, {by_index("acttest", 8)}));
    EXPECT_EQ(a.error, -EPERM);
    EXPECT_EQ(a.msg, "Failed to delete TC action");
    EXPECT_EQ(at(8), bound);
    EXPECT_EQ(refcount_read(&bound->refcnt), 2u);
    EXPECT_TRUE(heard().empty());
    // The result is 0 because the index still holds its reference, so the action stays for the
    // deletion below.
    EXPECT_EQ(tcf_idr_release(bound, true), 0);
    // Unbound, it goes, and the group hears it.
    EXPECT_EQ(send_req(act_req(RTM_DELACTION, REQ, {by_index("acttest", 8)})).error, 0);
    EXPECT_EQ(at(8), nullptr);
    auto h = heard();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].type, RTM_DELACTION);
    EXPECT_EQ(h[0].acts[0].opt_index, 8u);
}

TEST_F(ActNl, FlushingAnEmptyKindSendsNothing)
{
    ack a = send_req(act_req(RTM_DELACTION, REQ | NLM_F_ROOT, {by_index("acttest", 0)}));
    EXPECT_EQ(a.error, 0);
    EXPECT_TRUE(heard().empty());
}

TEST_F(ActNl, AFlushStopsAtABoundActionAndCountsWhatWent)
{
    for (u32 i = 1; i <= 4; i++)
        ASSERT_EQ(add_one(i), 0);
    tc_action* bound = nullptr;
    u32 three = 3;
    ASSERT_EQ(tcf_idr_check_alloc(k.tn(), &three, &bound, 1), 1);
    heard();
    ack a = send_req(act_req(RTM_DELACTION, REQ | NLM_F_ROOT, {by_index("acttest", 0)}));
    // A partial flush still succeeds; the message in the acknowledgement is the sign that
    // something stayed.
    EXPECT_EQ(a.error, 0);
    EXPECT_EQ(a.msg, "Unable to flush all TC actions");
    auto h = heard();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].type, RTM_DELACTION);
    EXPECT_TRUE(h[0].flags & NLM_F_ROOT);
    EXPECT_EQ(h[0].flush_kind, "acttest");
    // Numbers are visited in order: 1 and 2 go, 3 is bound and ends the walk, and 4 stays although
    // nothing uses it.
    EXPECT_EQ(h[0].flush_count, 2u);
    EXPECT_EQ(at(1), nullptr);
    EXPECT_EQ(at(2), nullptr);
    EXPECT_EQ(at(3), bound);
    EXPECT_NE(at(4), nullptr);
    EXPECT_EQ(tcf_idr_release(bound, true), 0);
}

TEST_F(ActNl, DumpsOfAHundredActionsResumeWithoutGaps)
{
    for (u32 i = 1; i <= 100; i++)
        ASSERT_EQ(add_one(i), 0);
    heard();
    struct row {
        u32 flags;
        bool large;
    } rows[] = {{0, false}, {TCA_ACT_FLAG_LARGE_DUMP_ON, true}, {TCA_ACT_FLAG_TERSE_DUMP, false}};
    for (const row& r : rows) {
        auto msgs = dump("acttest", r.flags);
        std::vector<u32> seen;
        for (const act_msg& m : msgs) {
            EXPECT_EQ(m.type, RTM_GETACTION);
            EXPECT_TRUE(m.flags & NLM_F_MULTI);
            if (!r.large) {
                // Without the large-dump flag a message holds at most 32 actions, so 100 need at
                // least four: three would carry 96.
                EXPECT_LE(m.acts.size(), 32u);
            }
            // The count attribute is present in each dump message, but holds the real number only
            // in large dumps and 0 otherwise.
            ASSERT_TRUE(m.count);
            EXPECT_EQ(*m.count, r.large ? u32(m.acts.size()) : 0u);
            for (size_t i = 0; i < m.acts.size(); i++) {
                EXPECT_EQ(m.acts[i].slot, i) << "entries are numbered from 0";
                bool terse = r.flags & TCA_ACT_FLAG_TERSE_DUMP;
                EXPECT_EQ(bool(m.acts[i].index), terse);
                EXPECT_EQ(bool(m.acts[i].in_hw_count), !terse);
                // A terse entry has no options, so its number comes from an attribute of its own;
                // a full entry has it inside the options.
                seen.push_back(terse ? *m.acts[i].index : *m.acts[i].opt_index);
            }
        }
        std::vector<u32> want;
        for (u32 i = 1; i <= 100; i++)
            want.push_back(i);
        // The comparison covers order as well, so an action that is repeated or skipped where one
        // message ends and the next begins is found.
        EXPECT_EQ(seen, want) << "flags " << r.flags;
        if (!r.large) {
            EXPECT_GE(msgs.size(), 4u);
        }
    }
}

TEST_F(ActNl, ATimeDeltaDumpListsOnlyRecentlyUsedActions)
{
    for (u32 i = 1; i <= 3; i++)
        ASSERT_EQ(add_one(i), 0);
    // Three seconds make the creation of all three actions older than the one second asked for
    // below.
    advance_jiffies(3 * HZ);
    // Action 2 sees a packet now.
    tcf_lastuse_update(&at(2)->tm);
    // The time is in milliseconds: 1000 keeps actions used within the last second. Action 2 was
    // used just now, 1 and 3 not for three seconds.
    auto msgs = dump("acttest", 0, 1000);
    std::vector<u32> seen;
    for (const act_msg& m : msgs)
        for (const act_view& v : m.acts)
            seen.push_back(*v.opt_index);
    EXPECT_EQ(seen, std::vector<u32>{2});
    // Without the filter all three.
    seen.clear();
    for (const act_msg& m : dump("acttest"))
        for (const act_view& v : m.acts)
            seen.push_back(*v.opt_index);
    EXPECT_EQ(seen, (std::vector<u32>{1, 2, 3}));
}

TEST_F(ActNl, AttributesFollowTheActionsSettings)
{
    u8 cookie16[16];
    for (int i = 0; i < 16; i++)
        cookie16[i] = u8(0xa0 + i);
    attr_buf with_cookie = action_attrs("acttest", 1);
    with_cookie.put(TCA_ACT_COOKIE, cookie16, 16);
    attr_buf skip_hw = action_attrs("acttest", 2);
    skip_hw.bitfield(TCA_ACT_FLAGS, TCA_ACT_FLAGS_SKIP_HW, TCA_ACT_FLAGS_SKIP_HW);
    attr_buf immediate = action_attrs("acttest", 3);
    // The selector covers both statistics types and the value picks immediate, so the attribute
    // reads back as {1, 3}. With the default, any type, it is left out, as action 2 shows.
    immediate.bitfield(TCA_ACT_HW_STATS, TCA_ACT_HW_STATS_IMMEDIATE, TCA_ACT_HW_STATS_ANY);
    attr_buf cookie5 = action_attrs("acttest", 4);
    cookie5.put(TCA_ACT_COOKIE, "abcde", 5);
    ASSERT_EQ(add({with_cookie, skip_hw, immediate, cookie5}), 0);
    auto h = heard();
    // Four actions in one request are announced in one message.
    ASSERT_EQ(h.size(), 1u);
    ASSERT_EQ(h[0].acts.size(), 4u);
    const act_view* v = h[0].acts.data();
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(v[i].slot, i + 1);
    ASSERT_TRUE(v[0].cookie);
    EXPECT_EQ(*v[0].cookie, std::vector<u8>(cookie16, cookie16 + 16));
    EXPECT_EQ(v[1].flags, (bitfield{2, 2}));
    EXPECT_FALSE(v[1].hw_stats);
    EXPECT_EQ(v[2].hw_stats, (bitfield{1, 3}));
    EXPECT_FALSE(v[2].flags);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(v[i].in_hw_count, 0u);
    // Kind, statistics, cookie; then the settings; the options last.
    EXPECT_EQ(v[0].order, (std::vector<u16>{1, 4, 6, 10, 2}));
    // The size estimate: 232 bytes, plus a 5-byte cookie's 12.
    EXPECT_EQ(tcf_action_fill_size(at(2)), 232u);
    EXPECT_EQ(tcf_action_fill_size(at(4)), 244u);
    // An attribute has a 4-byte header and is padded to a multiple of four: 4 + 16 = 20 gives 232
    // + 20 = 252, while 4 + 5 = 9 is padded to 12 and gives 244.
    EXPECT_EQ(tcf_action_fill_size(at(1)), 252u);
}

TEST_F(ActNl, AFilterCreatedSkipHwActionReportsOnlyTheUserFlags)
{
    // Created for a filter (the bind bit set by the kernel).
    tc_action* a = nullptr;
    u32 idx = 0;
    ASSERT_EQ(tcf_idr_check_alloc(k.tn(), &idx, &a, 1), 0);
    // ACTF_BIND is kept in the same flags word as the user's bits, so the dump below has to mask
    // it out.
    ASSERT_EQ(tcf_idr_create_from_flags(k.tn(), idx, nullptr, &a, &k.ops, 1, ACTF_BIND | TCA_ACT_FLAGS_SKIP_HW), 0);
    tc_action* list[TCA_ACT_MAX_PRIO] = {a};
    tcf_idr_insert_many(list);
    sk_buff* skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
    ASSERT_GT(tca_get_fill(skb, list, 0, 0, 0, RTM_GETACTION, 0, nullptr), 0);
    nl_msg m;
    // The message is taken apart by hand because it never passes through a socket: 16 bytes of
    // netlink header, then the payload that decode_act expects.
    std::memcpy(&m.h, skb->data, 16);
    m.payload.assign(skb->data + 16, skb->data + skb->len);
    act_msg d = decode_act(m);
    ASSERT_EQ(d.acts.size(), 1u);
    EXPECT_EQ(d.acts[0].flags, (bitfield{2, 2}));
    // A filter's terse form carries no number.
    skb_trim(skb, 0);
    nlattr* nest = nla_nest_start_noflag(skb, 1);
    ASSERT_EQ(tcf_action_dump(skb, list, 0, 0, true), 0);
    nla_nest_end(skb, nest);
    // Skips the nest's own 4-byte header, so that inner sees just the entries.
    attr_view outer{1, 0, std::vector<u8>(skb->data + 4, skb->data + skb->len)};
    auto entries = inner(outer);
    ASSERT_EQ(entries.size(), 1u);
    act_view t = decode_action(entries[0]);
    EXPECT_EQ(t.kind, "acttest");
    EXPECT_TRUE(t.stats);
    EXPECT_FALSE(t.index);
    EXPECT_FALSE(t.in_hw_count);
    kfree_skb(skb);
    // The filter's reference was the sole one, so this deletes the action.
    EXPECT_EQ(tcf_idr_release(a, true), 1);
}

TEST_F(ActNl, EchoedAndHeardMessagesCarryTheRequest)
{
    ASSERT_EQ(add_one(6, TC_ACT_PIPE, NLM_F_ECHO), 0);
    // The echo is a copy for the requester, in addition to the one message the group receives.
    ASSERT_EQ(replies.size(), 1u) << "echoed to the requester";
    EXPECT_EQ(replies[0].type, RTM_NEWACTION);
    EXPECT_TRUE(replies[0].flags & NLM_F_ECHO);
    auto h = heard();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(send_req(act_req(RTM_DELACTION, REQ | NLM_F_ECHO, {by_index("acttest", 6)})).error, 0);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].type, RTM_DELACTION);
    EXPECT_EQ(heard().size(), 1u);
}


// A filter's action list: created actions take the filter's skip bits,
// reused standalone ones must already have them.
TEST_F(ActNl, AFiltersActionsFollowItsOffloadFlags)
{
    ASSERT_EQ(add_one(5), 0);
    heard();
    struct row {
        const char* name;
        attr_buf act;
        u32 fl_flags;  // bit 0 skip hardware, bit 1 skip software
        int error;
        u32 flags;     // the action's user flags afterwards
    };
    attr_buf skip_hw = action_attrs("acttest", 7);
    skip_hw.bitfield(TCA_ACT_FLAGS, TCA_ACT_FLAGS_SKIP_HW, TCA_ACT_FLAGS_SKIP_HW);
    // A created action takes over the filter's bits: 6 asks for nothing and gets skip-software
    // from 0x2. Bits of its own must agree with the filter, so 7 fails under 0x0 and passes under
    // 0x1. Action 5 exists without flags and may be shared, so it is not changed to suit a filter
    // and fails under 0x1.
    row rows[] = {
        {"created, inherits skip-software", action_attrs("acttest", 6), 0x2, 0, TCA_ACT_FLAGS_SKIP_SW},
        {"created skip-hardware under a filter without it", skip_hw, 0x0, -EINVAL, 0},
        {"created skip-hardware under a skip-hardware filter", skip_hw, 0x1, 0, TCA_ACT_FLAGS_SKIP_HW},
        {"standalone reused by a skip-hardware filter", action_attrs("acttest", 5), 0x1, -EINVAL, 0},
        {"standalone reused by a plain filter", action_attrs("acttest", 5), 0x0, 0, 0},
    };
    for (row& r : rows) {
        attr_buf list;
        list.nest(1, r.act);
        // Builds the list attribute by hand, as the kernel function reads it: a 16-bit length that
        // includes the 4-byte header, a 16-bit type, then the entries.
        std::vector<u8> nest(4 + list.b.size());
        u16 len = u16(nest.size()), type = TCA_ACT_TAB;
        std::memcpy(nest.data(), &len, 2);
        std::memcpy(nest.data() + 2, &type, 2);
        std::memcpy(nest.data() + 4, list.b.data(), list.b.size());
        tc_action* acts[TCA_ACT_MAX_PRIO] = {};
        int init_res[TCA_ACT_MAX_PRIO] = {};
        size_t size = 0;
        netlink_ext_ack ext{};
        // The creation runs under the routing lock, which is released before the results are
        // examined.
        rtnl_lock();
        int n = tcf_action_init(&init_net, nullptr, reinterpret_cast<nlattr*>(nest.data()), nullptr, acts, init_res,
                                &size, ACTF_BIND, r.fl_flags, &ext);
        rtnl_unlock();
        if (r.error) {
            EXPECT_EQ(n, r.error) << r.name;
            EXPECT_STREQ(ext._msg, "Mismatch between action and filter offload flags") << r.name;
            EXPECT_EQ(acts[0], nullptr) << r.name;
            // A failed call left nothing in acts, so there is nothing to destroy.
            continue;
        }
        ASSERT_EQ(n, 1) << r.name;
        EXPECT_EQ(acts[0]->flags & TCA_ACT_FLAGS_USER_MASK, r.flags) << r.name;
        EXPECT_EQ(atomic_read(&acts[0]->bindcnt), 1) << r.name;
        EXPECT_EQ(size, tcf_action_fill_size(acts[0]) + 24) << r.name;
        // Any result that is not negative passes: actions created in this loop are deleted, while
        // number 5 loses the filter's hold and stays in the index.
        EXPECT_GE(tcf_action_destroy(acts, 1), 0) << r.name;
    }
    // The standalone action kept only the index's reference; the others went.
    EXPECT_EQ(refcount_read(&at(5)->refcnt), 1u);
    EXPECT_EQ(atomic_read(&at(5)->bindcnt), 0);
    // Number 7 failed once and was created once, and neither may leave an entry or a reservation.
    EXPECT_EQ(index_size(k), 1);
    EXPECT_TRUE(heard().empty()) << "a filter's actions are not announced by the action interface";
}

// ---- Hardware offload through indirect callbacks ----

struct driver {
    int accept = 0;  // the answer to every request
    u8 used_stats = 0;
    std::vector<u32> commands;
    static int cb(net_device*, Qdisc*, void* priv, int type, void*, void* data, void (*)(flow_block_cb*))
    {
        driver* d = static_cast<driver*>(priv);
        // Other setup types are refused without being recorded, so commands lists action requests
        // alone.
        if (type != TC_SETUP_ACT)
            return -EOPNOTSUPP;
        flow_offload_action* fl = static_cast<flow_offload_action*>(data);
        // Recorded before the answer, so a command shows up even if accept refuses it.
        d->commands.push_back(fl->command);
        // The statistics type is filled in for this command alone; a dump reports it as
        // used_hw_stats.
        if (fl->command == FLOW_ACT_STATS)
            fl->stats.used_hw_stats = d->used_stats;
        return d->accept;
    }
};

class ActOffload : public ActNl {
protected:
    // The drivers live as long as the fixture: TearDown unplugs those a test
    // left plugged, and unplugging calls each one back.
    std::list<driver> drivers;
    // A list does not move its elements when it grows, so the references handed out, and the
    // addresses registered with the callbacks, stay valid when another driver is added.
    driver& new_driver() { return drivers.emplace_back(); }
    std::vector<driver*> registered;
    // Registration replays existing actions to the new driver, so commands may already hold
    // entries when this returns.
    void plug(driver& d)
    {
        ASSERT_EQ(flow_indr_dev_register(driver::cb, &d), 0);
        registered.push_back(&d);
    }
    void unplug(driver& d)
    {
        // The callback and the driver's address together identify the registration, so both must
        // be the same as in plug.
        flow_indr_dev_unregister(driver::cb, &d, nullptr);
        std::erase(registered, &d);
    }
    void TearDown() override
    {
        // Walks a copy, because unplug erases from registered during the loop.
        for (driver* d : std::vector<driver*>(registered))
            unplug(*d);
        // Runs after the unplugging, which works on actions still in the index and may delete
        // skip-software ones.
        ActNl::TearDown();
    }
    int add_hw(u32 index, u32 flags, const char* kind = "acttesthw")
    {
        attr_buf a = action_attrs(kind, index);
        // Zero leaves the attribute out; otherwise the same bits serve as value and selector.
        if (flags)
            a.bitfield(TCA_ACT_FLAGS, flags, flags);
        return add({a});
    }
};

TEST_F(ActOffload, SkipSoftwareNeedsADriverAndAnOffloadingKind)
{
    kind& hw = kind::hw();
    // The kind object is shared between tests, so the counter starts with whatever earlier ones
    // left.
    hw.offload_calls = 0;
    // No driver: refused, nothing left.
    EXPECT_EQ(add_hw(1, TCA_ACT_FLAGS_SKIP_SW), -EINVAL);
    EXPECT_EQ(index_size(hw), 0);
    EXPECT_EQ(hw.offload_calls, 2) << "the request and its entry";
    // Without skip-software the same creation succeeds, held by nobody.
    EXPECT_EQ(add_hw(1, 0), 0);
    EXPECT_EQ(at(1, hw)->in_hw_count, 0u);
    // A kind that cannot offload fails before any driver is asked.
    driver& d = new_driver();
    plug(d);
    EXPECT_EQ(d.commands, std::vector<u32>{FLOW_ACT_REPLACE}) << "action 1, replayed to the new driver";
    EXPECT_EQ(at(1, hw)->in_hw_count, 1u);
    // Drops the replayed command, so that the empty list below speaks for the failed creation
    // alone.
    d.commands.clear();
    EXPECT_EQ(add_hw(2, TCA_ACT_FLAGS_SKIP_SW, "acttest"), -EOPNOTSUPP);
    EXPECT_EQ(at(2), nullptr);
    EXPECT_TRUE(d.commands.empty());
    heard();
}

TEST_F(ActOffload, ASkipHardwareActionNeverReachesADriver)
{
    driver& d = new_driver();
    plug(d);
    ASSERT_EQ(add_hw(3, TCA_ACT_FLAGS_SKIP_HW), 0);
    EXPECT_EQ(at(3, kind::hw())->in_hw_count, 0u);
    EXPECT_EQ(send_req(act_req(RTM_DELACTION, REQ, {by_index("acttesthw", 3)})).error, 0);
    // Only the statistics requests of dumps may ask; none came.
    EXPECT_TRUE(d.commands.empty());
}

TEST_F(ActOffload, CallbacksAddUpAndTheLastToLeaveDeletesASkipSoftwareAction)
{
    driver& a = new_driver();
    driver& b = new_driver();
    plug(a);
    ASSERT_EQ(add_hw(4, TCA_ACT_FLAGS_SKIP_SW), 0);
    ASSERT_EQ(add_hw(5, 0), 0);
    // Kept without a reference, so it may be read only while the action exists; after the last
    // driver has gone the test looks the number up again.
    tc_action* skip_sw = at(4, kind::hw());
    EXPECT_EQ(skip_sw->in_hw_count, 1u);
    EXPECT_EQ(a.commands, std::vector<u32>({FLOW_ACT_REPLACE, FLOW_ACT_REPLACE}));
    // A second driver is given both actions; the counts add up.
    plug(b);
    EXPECT_EQ(b.commands, std::vector<u32>({FLOW_ACT_REPLACE, FLOW_ACT_REPLACE}));
    EXPECT_EQ(skip_sw->in_hw_count, 2u);
    EXPECT_EQ(at(5, kind::hw())->in_hw_count, 2u);
    heard();
    unplug(a);
    // One accepting driver is left, so the count falls from 2 to 1 and the action can stay.
    EXPECT_EQ(skip_sw->in_hw_count, 1u);
    EXPECT_TRUE(heard().empty());
    // The last driver goes: the skip-software action with it, announced.
    unplug(b);
    EXPECT_EQ(at(4, kind::hw()), nullptr);
    // Action 5 may also run in software, so it survives with a count of 0 and is not announced.
    EXPECT_EQ(at(5, kind::hw())->in_hw_count, 0u);
    auto h = heard();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].type, RTM_DELACTION);
    ASSERT_EQ(h[0].acts.size(), 1u);
    EXPECT_EQ(h[0].acts[0].opt_index, 4u);
    // The driver object still exists after unplugging because the list owns it, so its commands
    // can be read.
    EXPECT_EQ(b.commands.back(), FLOW_ACT_DESTROY);
}

TEST_F(ActOffload, DumpsReadHardwareStatisticsFromTheDrivers)
{
    driver& d = new_driver();
    d.used_stats = TCA_ACT_HW_STATS_DELAYED;
    plug(d);
    ASSERT_EQ(add_hw(6, 0), 0);
    auto msgs = dump("acttesthw");
    ASSERT_EQ(msgs.size(), 1u);
    ASSERT_EQ(msgs[0].acts.size(), 1u);
    // The value 2 is the delayed type the driver reported, and the selector 3 covers both types,
    // immediate (1) and delayed (2).
    EXPECT_EQ(msgs[0].acts[0].used_hw_stats, (bitfield{2, 3}));
    EXPECT_EQ(msgs[0].acts[0].in_hw_count, 1u);
    // Creating the action sent a replace command; the dump then asked the driver for fresh
    // numbers.
    EXPECT_EQ(d.commands.back(), FLOW_ACT_STATS);
    // Deleting it asks the driver to let go.
    EXPECT_EQ(send_req(act_req(RTM_DELACTION, REQ, {by_index("acttesthw", 6)})).error, 0);
    EXPECT_EQ(d.commands.back(), FLOW_ACT_DESTROY);
}

}  // namespace
}  // namespace acttest
