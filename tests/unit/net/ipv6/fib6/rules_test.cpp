// IPv6 policy rules over a NETLINK_ROUTE socket: the two default rules, lookups that skip the rules
// core until the first rule is configured, rules steering lookups to their tables by prefix, DSCP,
// protocol and ports, the reject actions with their entries, suppression, refused configurations,
// and rules found again by their prefixes. The per-table lookup is the test's own: it records the
// table asked and answers with the entry the test put there. Every message is read back by the
// protocol analyser (the routing-netlink fixture).
#include <cstring>
#include <map>

#include "../../rtnl/rtnl_fixture.h"
#include "fib6_fixture.h"
#include "fib6_rules_internal.h"

#include <orvek/addrconf.h>
#include <orvek/fib_rules.h>
#include <orvek/rcuref.h>

namespace fib6test {
namespace {

using namespace rtnltest;

// The IPv6 state the tests' entries leave through: that of the loopback device, which has no
// addresses here.
inet6_dev* test_idev()
{
    static inet6_dev idev{};
    idev.dev = init_net.loopback_dev;
    return &idev;
}

// An entry that is never freed: its error and destination prefix length.
rt6_info* test_entry(int error, int plen = 64, bool with_idev = true)
{
    auto* rt = static_cast<rt6_info*>(kzalloc(sizeof(rt6_info), GFP_KERNEL));
    rcuref_init(&rt->dst.refs, 1000);
    rt->dst.route_error = s16(error);
    rt->dst_key.plen = plen;
    rt->idev = with_idev ? test_idev() : nullptr;
    return rt;
}

std::vector<u32> asked;                 // the tables the lookups asked, in order
std::map<u32, rt6_info*> table_answer;  // table id -> entry (else the null entry)

rt6_info* table_lookup(struct net* net, fib6_table* table, flowi6*, const sk_buff*, int flags)
{
    asked.push_back(table->id);
    auto it = table_answer.find(table->id);
    rt6_info* rt = it != table_answer.end() ? it->second : net->ipv6.ip6_null_entry;
    if (!(flags & RT6_LOOKUP_F_DST_NOREF))
        dst_hold(&rt->dst);
    return rt;
}

}  // namespace

// The rules of the initial namespace, with entries of the tests' own for the reject actions.
void start_rules_once()
{
    static bool started;
    if (started)
        return;
    started = true;
    Fib6Test::start_once();
    init_net.ipv6.ip6_null_entry = test_entry(-ENETUNREACH, 128);
    init_net.ipv6.ip6_prohibit_entry = test_entry(-EACCES, 128);
    init_net.ipv6.ip6_policy_failed_entry = test_entry(-EACCES, 128);
    init_net.ipv6.ip6_blackhole_entry = test_entry(-EINVAL, 128);
}

namespace {

struct rule_spec {
    u8 src_len = 0, dst_len = 0, tos = 0, table = 0, action = RULE_ACT_LOOKUP;
    u32 flags = 0;
};

class Fib6RulesTest : public RtnlTest {
protected:
    int fd = -1;
    struct net* net = &init_net;
    std::vector<u32> added;  // priorities of the rules the test added

    void SetUp() override
    {
        RtnlTest::SetUp();
        start_rules_once();
        fd = route_socket();
        asked.clear();
        table_answer.clear();
        // Each test starts as a namespace without configured rules.
        net->ipv6.fib6_has_custom_rules = false;
    }
    void TearDown() override
    {
        for (u32 pref : added) {
            rule_spec s;
            s.action = 0;
            auto m = req(RTM_DELRULE, 0, s).u32a(FRA_PRIORITY, pref);
            EXPECT_EQ(ask(fd, m).error, 0);
        }
        RtnlTest::TearDown();
    }

    msg_builder req(u16 type, u16 flags, const rule_spec& s)
    {
        msg_builder m(type, u16(NLM_F_REQUEST | NLM_F_ACK | flags));
        fib_rule_msghdr h{};
        h.family = AF_INET6;
        h.src_len = s.src_len;
        h.dst_len = s.dst_len;
        h.tos = s.tos;
        h.table = s.table;
        h.action = s.action;
        h.flags = s.flags;
        m.raw(&h, sizeof(h));
        return m;
    }
    ack add_rule(u32 pref, const rule_spec& s, const in6_addr* dst = nullptr, const in6_addr* src = nullptr,
                 std::function<void(msg_builder&)> more = {})
    {
        auto m = req(RTM_NEWRULE, NLM_F_CREATE, s).u32a(FRA_PRIORITY, pref);
        if (dst)
            m.attr(FRA_DST, dst, 16);
        if (src)
            m.attr(FRA_SRC, src, 16);
        if (more)
            more(m);
        ack a = ask(fd, m);
        if (!a.error)
            added.push_back(pref);
        return a;
    }

    struct dumped {
        fib_rule_msghdr h;
        std::vector<attr_view> a;
    };
    std::vector<dumped> dump()
    {
        msg_builder m(RTM_GETRULE, NLM_F_REQUEST | NLM_F_DUMP);
        fib_rule_msghdr h{};
        h.family = AF_INET6;
        m.raw(&h, sizeof(h));
        std::vector<dumped> out;
        for (auto& x : request(fd, m)) {
            if (x.h.nlmsg_type != RTM_NEWRULE)
                continue;
            dumped r;
            std::memcpy(&r.h, x.payload.data(), sizeof(r.h));
            r.a = attrs(x.payload.data() + sizeof(r.h), x.payload.size() - sizeof(r.h));
            out.push_back(r);
        }
        return out;
    }

    // A rule lookup: the entry's error; the entry in *out.
    int lookup(flowi6 fl6, int flags = 0, rt6_info** out = nullptr)
    {
        rcu_read_lock();
        dst_entry* dst = fib6_rule_lookup(net, &fl6, nullptr, flags, table_lookup);
        rcu_read_unlock();
        rt6_info* rt = dst_rt6_info(dst);
        if (out)
            *out = rt;
        int err = rt->dst.route_error;
        if (!(flags & RT6_LOOKUP_F_DST_NOREF))
            dst_release(dst);
        return err;
    }
};

flowi6 flow_to(const char* d)
{
    flowi6 f{};
    f.flowi6_iif = LOOPBACK_IFINDEX;
    f.daddr = addr(d);
    return f;
}

TEST_F(Fib6RulesTest, TwoDefaultRules)
{
    auto rules = dump();
    ASSERT_EQ(rules.size(), 2u);
    const attr_view* p0 = find_attr(rules[0].a, FRA_PRIORITY);
    const attr_view* p1 = find_attr(rules[1].a, FRA_PRIORITY);
    // Priority 0 is sent as no priority attribute.
    EXPECT_EQ(p0 ? p0->u32v() : 0u, 0u);
    EXPECT_EQ(rules[0].h.table, RT_TABLE_LOCAL);
    EXPECT_EQ(p1 ? p1->u32v() : ~0u, 0x7FFEu);
    EXPECT_EQ(rules[1].h.table, RT_TABLE_MAIN);
    fib_rule* r;
    int defaults = 0;
    list_for_each_entry(r, &net->ipv6.fib6_rules_ops->rules, rule_link)
        defaults += fib6_rule_default(r);
    EXPECT_EQ(defaults, 2);
}

TEST_F(Fib6RulesTest, WithoutRulesLocalThenMain)
{
    rt6_info* in_main = test_entry(0);
    rt6_info* again = test_entry(-EAGAIN);
    table_answer[RT_TABLE_MAIN] = in_main;
    rt6_info* got;
    EXPECT_EQ(lookup(flow_to("2001:db8::1"), 0, &got), 0);
    EXPECT_EQ(got, in_main);
    EXPECT_EQ(asked, (std::vector<u32>{RT_TABLE_LOCAL, RT_TABLE_MAIN}));
    // A local answer ends the lookup there; a local -EAGAIN goes on to main.
    table_answer[RT_TABLE_LOCAL] = test_entry(0, 128);
    asked.clear();
    EXPECT_EQ(lookup(flow_to("2001:db8::1"), RT6_LOOKUP_F_DST_NOREF, &got), 0);
    EXPECT_EQ(got, table_answer[RT_TABLE_LOCAL]);
    EXPECT_EQ(asked, std::vector<u32>{RT_TABLE_LOCAL});
    table_answer[RT_TABLE_LOCAL] = again;
    EXPECT_EQ(lookup(flow_to("2001:db8::1"), 0, &got), 0);
    EXPECT_EQ(got, in_main);
    // Nothing anywhere: the null entry.
    table_answer.clear();
    EXPECT_EQ(lookup(flow_to("2001:db8::1"), 0, &got), -ENETUNREACH);
    EXPECT_EQ(got, net->ipv6.ip6_null_entry);
}

TEST_F(Fib6RulesTest, RulesSteerToTheirTables)
{
    in6_addr pfx = addr("2001:db8::");
    rule_spec s;
    s.dst_len = 32;
    s.table = 100;
    ASSERT_EQ(add_rule(100, s, &pfx).error, 0);
    EXPECT_TRUE(net->ipv6.fib6_has_custom_rules);
    EXPECT_NE(fib6_get_table(net, 100), nullptr);
    rt6_info* in100 = test_entry(0);
    table_answer[100] = in100;
    table_answer[RT_TABLE_MAIN] = test_entry(0);
    rt6_info* got;
    EXPECT_EQ(lookup(flow_to("2001:db8:1::1"), 0, &got), 0);
    EXPECT_EQ(got, in100);
    EXPECT_EQ(asked, (std::vector<u32>{RT_TABLE_LOCAL, 100}));
    asked.clear();
    EXPECT_EQ(lookup(flow_to("2001:db9::1"), 0, &got), 0);
    EXPECT_EQ(got, table_answer[RT_TABLE_MAIN]);
    EXPECT_EQ(asked, (std::vector<u32>{RT_TABLE_LOCAL, RT_TABLE_MAIN}));

    // The dump shows the prefix; a delete names the rule by it.
    bool seen = false;
    for (auto& r : dump()) {
        const attr_view* d = find_attr(r.a, FRA_DST);
        if (r.h.dst_len == 32 && d && d->data.size() == 16 && !std::memcmp(d->data.data(), &pfx, 16))
            seen = true;
    }
    EXPECT_TRUE(seen);
    in6_addr other = addr("2001:db9::");
    auto m = req(RTM_DELRULE, 0, s).attr(FRA_DST, &other, 16);
    EXPECT_EQ(ask(fd, m).error, -ENOENT);
}

TEST_F(Fib6RulesTest, SelectorsDscpProtocolPortsAndSource)
{
    struct selector_case {
        const char* what;
        rule_spec s;
        std::function<void(msg_builder&)> more;
        std::function<void(flowi6&)> hit;
    };
    fib_rule_port_range ports{1000, 2000};
    in6_addr src = addr("2001:db8:5000::");
    std::vector<selector_case> cases = {
        {"dscp",
         {.tos = 0x28, .table = 100},
         {},
         [](flowi6& f) { f.flowlabel = cpu_to_be32(u32(0x28) << 20 | 0x12345); }},
        {"protocol",
         {.table = 100},
         [](msg_builder& m) {
             u8 p = 17;
             m.attr(FRA_IP_PROTO, &p, 1);
         },
         [](flowi6& f) { f.flowi6_proto = 17; }},
        {"ports",
         {.table = 100},
         [&](msg_builder& m) { m.attr(FRA_DPORT_RANGE, &ports, sizeof(ports)); },
         [](flowi6& f) { f.fl6_dport = cpu_to_be16(2000); }},
        {"source", {.src_len = 48, .table = 100}, {}, [](flowi6& f) { f.saddr = addr("2001:db8:5000::9"); }},
    };
    table_answer[100] = test_entry(0);
    table_answer[RT_TABLE_MAIN] = test_entry(0);
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(add_rule(200, c.s, nullptr, c.s.src_len ? &src : nullptr, c.more).error, 0);
        flowi6 miss = flow_to("2001:db8::1");
        flowi6 hit = miss;
        c.hit(hit);
        int flags = c.s.src_len ? RT6_LOOKUP_F_HAS_SADDR : 0;
        rt6_info* got;
        lookup(miss, flags, &got);
        EXPECT_EQ(got, table_answer[RT_TABLE_MAIN]);
        lookup(hit, flags, &got);
        EXPECT_EQ(got, table_answer[100]);
        rule_spec d;
        d.action = 0;
        auto m = req(RTM_DELRULE, 0, d).u32a(FRA_PRIORITY, 200);
        ASSERT_EQ(ask(fd, m).error, 0);
        added.pop_back();
    }
}

TEST_F(Fib6RulesTest, RejectActionsAndSuppression)
{
    struct action_case {
        u8 action;
        rt6_info* entry;
        int error;
    };
    action_case cases[] = {
        {RULE_ACT_UNREACH, net->ipv6.ip6_null_entry, -ENETUNREACH},
        {RULE_ACT_DENY, net->ipv6.ip6_prohibit_entry, -EACCES},
        {FR_ACT_POLICY_FAILED, net->ipv6.ip6_policy_failed_entry, -EACCES},
        {RULE_ACT_DISCARD, net->ipv6.ip6_blackhole_entry, -EINVAL},
    };
    for (auto& c : cases) {
        rule_spec s;
        s.action = c.action;
        ASSERT_EQ(add_rule(300, s).error, 0);
        rt6_info* got;
        EXPECT_EQ(lookup(flow_to("2001:db8::1"), 0, &got), c.error);
        EXPECT_EQ(got, c.entry);
        rule_spec d;
        d.action = 0;
        auto m = req(RTM_DELRULE, 0, d).u32a(FRA_PRIORITY, 300);
        ASSERT_EQ(ask(fd, m).error, 0);
        added.pop_back();
    }
    // A /0 answer from table 100 is suppressed by suppress_prefixlen 0: main answers.
    table_answer[100] = test_entry(0, 0);
    table_answer[RT_TABLE_MAIN] = test_entry(0);
    rule_spec s;
    s.table = 100;
    ASSERT_EQ(add_rule(400, s, nullptr, nullptr, [](msg_builder& m) { m.u32a(FRA_SUPPRESS_PREFIXLEN, 0); }).error, 0);
    rt6_info* got;
    lookup(flow_to("2001:db8::1"), 0, &got);
    EXPECT_EQ(got, table_answer[RT_TABLE_MAIN]);
    table_answer[100] = test_entry(0, 48);
    lookup(flow_to("2001:db8::1"), 0, &got);
    EXPECT_EQ(got, table_answer[100]);
}

TEST_F(Fib6RulesTest, RefusedConfigurations)
{
    rule_spec ecn;
    ecn.tos = 0x29;
    ecn.table = 100;
    ack a = add_rule(500, ecn);
    EXPECT_EQ(a.error, -EINVAL);
    EXPECT_EQ(a.msg, "Invalid dsfield (tos): ECN bits must be 0");
    rule_spec no_table;
    a = add_rule(501, no_table);
    EXPECT_EQ(a.error, -EINVAL);
    EXPECT_EQ(a.msg, "Invalid table");
    EXPECT_FALSE(net->ipv6.fib6_has_custom_rules);
}

// A source prefix with the find-source flag: a flow without source matches only when the address
// chosen on the result's device lies in the prefix. Without any address to choose the rule passes
// the flow on.
TEST_F(Fib6RulesTest, FindSourceWithoutAnAddressPassesOn)
{
    in6_addr src = addr("2001:db8:5000::");
    rule_spec s;
    s.src_len = 48;
    s.table = 100;
    s.flags = FIB_RULE_FIND_SADDR;
    ASSERT_EQ(add_rule(600, s, nullptr, &src).error, 0);
    table_answer[100] = test_entry(0);
    table_answer[RT_TABLE_MAIN] = test_entry(0);
    rt6_info* got;
    lookup(flow_to("2001:db8::1"), 0, &got);
    EXPECT_EQ(got, table_answer[RT_TABLE_MAIN]);
    // Without the flag, a flow without source never matches a source rule.
    s.flags = 0;
    ASSERT_EQ(add_rule(601, s, nullptr, &src).error, 0);
    auto m = req(RTM_DELRULE, 0, rule_spec{.action = 0}).u32a(FRA_PRIORITY, 600);
    ASSERT_EQ(ask(fd, m).error, 0);
    added.erase(added.begin());
    lookup(flow_to("2001:db8::1"), 0, &got);
    EXPECT_EQ(got, table_answer[RT_TABLE_MAIN]);
}

// An entry without IPv6 device state is no answer of a table rule: the next rule is tried.
TEST_F(Fib6RulesTest, AnEntryWithoutDeviceStatePassesOn)
{
    rule_spec s;
    s.table = 100;
    ASSERT_EQ(add_rule(700, s).error, 0);
    table_answer[100] = test_entry(0, 64, false);
    table_answer[RT_TABLE_MAIN] = test_entry(0);
    rt6_info* got;
    EXPECT_EQ(lookup(flow_to("2001:db8::1"), 0, &got), 0);
    EXPECT_EQ(got, table_answer[RT_TABLE_MAIN]);
    EXPECT_EQ(asked, (std::vector<u32>{RT_TABLE_LOCAL, 100, RT_TABLE_MAIN}));
}

}  // namespace
}  // namespace fib6test
