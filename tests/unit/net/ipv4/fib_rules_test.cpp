// IPv4 policy rules in a namespace of their own, over a NETLINK_ROUTE
// socket: a new namespace holds the local, main and default rules; rules
// with every selector are added, dumped, refused when malformed and deleted;
// lookups over real routes are steered by the rules to their tables, passed
// over, suppressed or failed by the rule actions; FIB listeners get the
// rules replayed and hear every change. Every message is read back by the
// protocol analyser (the routing-netlink fixture).
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "../rtnl/rtnl_fixture.h"
#include "ifaddr_helper.h"
#include "netns_fixture.h"
#include "fib_rules_v4.h"
#include "net_namespace_internal.h"

#include <orvek/byteorder.h>
#include <orvek/dst_metadata.h>
#include <orvek/fib_notifier.h>
#include <orvek/fib_rules.h>
#include <orvek/flow_dissector.h>
#include <orvek/inetdevice.h>
#include <orvek/ip.h>
#include <orvek/ip_fib.h>
#include <orvek/netdevice.h>
#include <orvek/notifier.h>
#include <orvek/route.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>
#include <orvek/workqueue.h>

namespace {

using namespace orvek;
using namespace rtnltest;

// Builds the address in host order and converts it once, so ip4(10, 1, 0, 2) is 0x0A010002 in
// network order. Callers therefore pass it to attributes with a plain cast and no second
// conversion.
be32 ip4(u32 a, u32 b, u32 c, u32 d) { return cpu_to_be32((a << 24) | (b << 16) | (c << 8) | d); }

// A rule request: the header fields, then attributes added by the caller.
struct rule_spec {
    // The defaults describe a rule that matches every packet and looks up a table. The table byte
    // stays 0 when the id is given as FRA_TABLE or is left for the kernel side to choose.
    u8 src_len = 0, dst_len = 0, tos = 0, table = 0, action = RULE_ACT_LOOKUP;
    u32 flags = 0;
};
// Writes the rule header and no attributes. The family is a parameter so that a test can ask for
// one that has no rules.
msg_builder rule_req(u16 type, u16 flags, const rule_spec& s, u8 family = 2)
{
    msg_builder m(type, u16(NLM_F_REQUEST | NLM_F_ACK | flags));
    fib_rule_msghdr h{};
    h.family = family;
    h.src_len = s.src_len;
    h.dst_len = s.dst_len;
    h.tos = s.tos;
    h.table = s.table;
    h.action = s.action;
    h.flags = s.flags;
    m.raw(&h, sizeof(h));
    return m;
}
msg_builder& u8a(msg_builder& m, u16 type, u8 v) { return m.attr(type, &v, 1); }
// User id ranges hold two 32-bit values and port ranges two 16-bit ones, so the type decides the
// layout. The ends are sent in the order given, which lets a test build a reversed range.
msg_builder& range_attr(msg_builder& m, u16 type, u32 a, u32 b)
{
    if (type == FRA_UID_RANGE) {
        fib_rule_uid_range r{a, b};
        return m.attr(type, &r, sizeof(r));
    }
    fib_rule_port_range r{u16(a), u16(b)};
    return m.attr(type, &r, sizeof(r));
}

// One rule of a dump: its header and attributes.
struct dumped_rule {
    fib_rule_msghdr h;
    std::vector<attr_view> a;
    // Gives a chosen value for a missing attribute. The priority needs 0 there, because a rule at
    // priority 0 is dumped without the attribute. With the default, a missing attribute reads the
    // same as one holding all ones; get() tells the two apart.
    u32 u32_of(u16 type, u32 absent = ~0u) const
    {
        const attr_view* v = find_attr(a, type);
        return v ? v->u32v() : absent;
    }
    const attr_view* get(u16 type) const { return find_attr(a, type); }
};

// Adds rule and route helpers on top of a private namespace. The accessors a() and b() are public
// because the case tables use plain functions from outside the class, which cannot reach the
// protected members.
class FibRules4 : public fibtest::NetnsRtnlTest {
public:
    net_device* a() const { return nic_a; }
    net_device* b() const { return nic_b; }

protected:
    // Both pointers stay null until routed_links() or the test itself creates the devices.
    net_device* nic_a = nullptr;  // 10.1.0.2/24
    net_device* nic_b = nullptr;  // 10.2.0.2/24

    netns_fib* nf() { return net_fib(ns); }

    // Two links, a default route in main through a and one in table 100
    // through b.
    void routed_links()
    {
        nic_a = up_nic(ip4(10, 1, 0, 2), 24);
        nic_b = up_nic(ip4(10, 2, 0, 2), 24);
        // The two default routes leave through different devices, so both the table id and the
        // output device of a result tell which table answered.
        ASSERT_EQ(add_route(be32{}, 0, nic_a, ip4(10, 1, 0, 1), RT_TABLE_MAIN), 0);
        ASSERT_EQ(add_route(be32{}, 0, nic_b, ip4(10, 2, 0, 1), 100), 0);
    }
    // Inserts straight into the table, without a netlink request, and makes the table if it does
    // not exist. It takes the RTNL lock itself, so callers must not hold it. A zero dst with plen
    // 0 is a default route.
    int add_route(be32 dst, int plen, net_device* dev, be32 gw, u32 table)
    {
        fib_config cfg = {};
        cfg.fc_dst = dst;
        cfg.fc_dst_len = u8(plen);
        cfg.fc_type = RTN_UNICAST;
        cfg.fc_table = table;
        cfg.fc_protocol = RTPROT_STATIC;
        cfg.fc_scope = RT_SCOPE_UNIVERSE;
        cfg.fc_oif = dev->ifindex;
        cfg.fc_gw_family = 2;
        cfg.fc_gw4 = gw;
        cfg.fc_nlflags = NLM_F_CREATE | NLM_F_APPEND;
        cfg.fc_nlinfo.nl_net = ns;
        rtnl_lock();
        fib_table* tb = fib_new_table(ns, table);
        int err = tb ? fib_table_insert(ns, tb, &cfg, nullptr) : -ENOMEM;
        rtnl_unlock();
        return err;
    }

    // Returns the namespace's IPv4 rules in the order the dump gives them; the end-of-dump message
    // is skipped by its type.
    std::vector<dumped_rule> dump()
    {
        msg_builder m(RTM_GETRULE, NLM_F_REQUEST | NLM_F_DUMP);
        fib_rule_msghdr h{};
        h.family = 2;
        m.raw(&h, sizeof(h));
        std::vector<dumped_rule> out;
        for (auto& x : request(fd, m)) {
            if (x.h.nlmsg_type != RTM_NEWRULE)
                continue;
            dumped_rule r;
            std::memcpy(&r.h, x.payload.data(), sizeof(r.h));
            r.a = attrs(x.payload.data() + sizeof(r.h), x.payload.size() - sizeof(r.h));
            out.push_back(r);
        }
        return out;
    }
    // Finds the first rule at a priority through a complete dump, so it sees what a user would
    // see. A missing priority attribute counts as 0.
    std::optional<dumped_rule> dumped_at(u32 pref)
    {
        for (auto& r : dump())
            if (r.u32_of(FRA_PRIORITY, 0) == pref)
                return r;
        return std::nullopt;
    }
    int ask_err(msg_builder& m) { return ask(fd, m).error; }
    // A "to table" rule at pref: from src/len (len 0: any).
    int add_table_rule(u32 pref, u32 table, be32 src = be32{}, u8 src_len = 0)
    {
        // The action stays a table lookup, and the table goes into the attribute so that ids above
        // 255 fit.
        rule_spec s;
        s.src_len = src_len;
        auto m = rule_req(RTM_NEWRULE, NLM_F_CREATE, s).u32a(FRA_PRIORITY, pref).u32a(FRA_TABLE, table);
        // The address is sent only together with a length, so that a length of 0 gives a rule for
        // any source.
        if (src_len)
            m.u32a(FRA_SRC, u32(src));
        return ask_err(m);
    }
    // Deletes by priority alone, with no selector in the request.
    int del_pref(u32 pref)
    {
        rule_spec s;
        // Clears the default lookup action. With 0 the action is not compared, so this also
        // removes unreachable, prohibit and blackhole rules.
        s.action = 0;
        auto m = rule_req(RTM_DELRULE, 0, s).u32a(FRA_PRIORITY, pref);
        return ask_err(m);
    }

    // A FIB lookup in the namespace: the error, the answering table's id
    // in *table.
    int lookup(ipv4_flow fl4, u32* table = nullptr, fib_result* out = nullptr, unsigned flags = LOOKUP_F_NOREF)
    {
        // The flow was passed by value, so whatever fib_lookup() does to it stays in this call and
        // the caller can use the same flow again.
        fib_result res = {};
        // A starting value that no test expects. A realm of 0 in the result then means that the
        // lookup wrote 0, not that it left the field alone.
        res.tclassid = 0xDEAD;
        // With LOOKUP_F_NOREF, the default here, the result borrows its pointers. Tests that read
        // them after this section depend on their own routes staying in place. With flags of 0 the
        // caller owns a reference to the fib_info and has to give it back.
        rcu_read_lock();
        int err = fib_lookup(ns, &fl4, &res, flags);
        rcu_read_unlock();
        // Any failure reads as table 0, so a stale id from an earlier lookup cannot pass a check.
        if (table)
            *table = err == 0 && res.table ? res.table->tb_id : 0;
        if (out)
            *out = res;
        return err;
    }
};

// A flow as locally generated traffic has it, with the loopback interface as input. Everything not
// given is zero, and the case tables change single fields from there.
ipv4_flow flow_to(be32 daddr, be32 saddr = be32{})
{
    ipv4_flow f = {};
    f.flowi4_iif = LOOPBACK_IFINDEX;
    f.daddr = daddr;
    f.saddr = saddr;
    return f;
}

using fibtest::ipv4_packet;

// ---- The default rules ----

TEST_F(FibRules4, ANewNamespaceHoldsTheLocalMainAndDefaultRules)
{
    auto rules = dump();
    // Stops the test on a wrong count, as the loop below indexes three rules.
    ASSERT_EQ(rules.size(), 3u);
    const u32 prefs[] = {0, 32766, 32767};
    const u8 tables[] = {RT_TABLE_LOCAL, RT_TABLE_MAIN, RT_TABLE_DEFAULT};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rules[i].h.family, 2);
        EXPECT_EQ(rules[i].h.action, RULE_ACT_LOOKUP);
        EXPECT_EQ(rules[i].h.flags, 0u);
        EXPECT_EQ(rules[i].h.table, tables[i]);
        EXPECT_EQ(rules[i].h.src_len, 0);
        EXPECT_EQ(rules[i].h.dst_len, 0);
        EXPECT_EQ(rules[i].u32_of(FRA_TABLE), tables[i]);
        // Priority 0 carries no priority attribute.
        EXPECT_EQ(rules[i].u32_of(FRA_PRIORITY, 0), prefs[i]);
        ASSERT_NE(rules[i].get(FRA_PROTOCOL), nullptr);
        EXPECT_EQ(rules[i].get(FRA_PROTOCOL)->data[0], 2);
        EXPECT_EQ(rules[i].get(FRA_SRC), nullptr);
        EXPECT_EQ(rules[i].get(FRA_FLOW), nullptr);
    }
    // The rules a namespace starts with do not count as custom, and none of them looks at ports.
    EXPECT_FALSE(nf()->fib_has_custom_rules);
    EXPECT_EQ(nf()->fib_rules_require_fldissect, 0);
    // The list is walked directly here, so the lock keeps rules from being added or removed
    // meanwhile.
    rtnl_lock();
    int defaults = 0;
    fib_rule* r;
    list_for_each_entry (r, &nf()->rules_ops->rules, rule_link)
        defaults += fib4_rule_default(r);
    rtnl_unlock();
    EXPECT_EQ(defaults, 3);
}

// ---- Adding, dumping and deleting by every selector ----

struct selector_case {
    // One rule and what must be true while it exists. The functions are plain pointers, so the
    // lambdas cannot capture; the fixture comes in as an argument for the cases that need a device
    // name.
    const char* what;
    rule_spec hdr;
    u32 table;  // the table attribute the request adds (0: none)
    void (*attrs)(msg_builder& m, FibRules4* t);
    void (*check)(const dumped_rule& r, FibRules4* t);
    // The expected value of fib_rules_require_fldissect with this rule as the only custom one.
    int dissect;  // rules needing the dissector while it exists
    int realms;   // realm users while it exists
};

void no_attrs(msg_builder&, FibRules4*) {}

// Takes each rule through its whole life at priority 500: add, dump, refused duplicate, delete,
// refused second delete. The counters are read while the rule exists and after it is gone, so each
// case also shows that the next one starts from zero.
TEST_F(FibRules4, RulesWithEverySelectorAreAddedDumpedAndDeleted)
{
    // The input interface case needs an existing device, whose name it reads through a(); the
    // pattern lets the number be chosen at creation.
    nic_a = add_nic("rtest%d");
    static const selector_case cases[] = {
        {"source prefix", {.src_len = 8}, 10,
         [](msg_builder& m, FibRules4*) { m.u32a(FRA_SRC, u32(ip4(10, 0, 0, 0))); },
         [](const dumped_rule& r, FibRules4*) {
             EXPECT_EQ(r.h.src_len, 8);
             EXPECT_EQ(r.u32_of(FRA_SRC), u32(ip4(10, 0, 0, 0)));
             // The prefix that was not requested must be missing from the dump, not present as
             // zero.
             EXPECT_EQ(r.get(FRA_DST), nullptr);
         },
         0, 0},
        {"destination prefix", {.dst_len = 24}, 10,
         [](msg_builder& m, FibRules4*) { m.u32a(FRA_DST, u32(ip4(192, 168, 1, 0))); },
         [](const dumped_rule& r, FibRules4*) {
             EXPECT_EQ(r.h.dst_len, 24);
             EXPECT_EQ(r.u32_of(FRA_DST), u32(ip4(192, 168, 1, 0)));
             EXPECT_EQ(r.get(FRA_SRC), nullptr);
         },
         0, 0},
        {"input interface", {}, 10,
         [](msg_builder& m, FibRules4* t) { m.str(FRA_IIFNAME, t->a()->name); },
         [](const dumped_rule& r, FibRules4* t) {
             ASSERT_NE(r.get(FRA_IIFNAME), nullptr);
             EXPECT_EQ(r.get(FRA_IIFNAME)->str(), t->a()->name);
             // The device exists, so the rule is attached from the start.
             EXPECT_EQ(r.h.flags & RULE_F_IIF_DETACHED, 0u);
         },
         0, 0},
        {"output interface of no device yet", {}, 10,
         [](msg_builder& m, FibRules4*) { m.str(FRA_OIFNAME, "absent0"); },
         [](const dumped_rule& r, FibRules4*) {
             ASSERT_NE(r.get(FRA_OIFNAME), nullptr);
             EXPECT_EQ(r.get(FRA_OIFNAME)->str(), "absent0");
             // A rule may name a device that does not exist; it is accepted and marked as
             // detached.
             EXPECT_NE(r.h.flags & RULE_F_OIF_DETACHED, 0u);
         },
         0, 0},
        {"mark and mask", {}, 10,
         [](msg_builder& m, FibRules4*) { m.u32a(FRA_FWMARK, 0x10).u32a(FRA_FWMASK, 0xF0); },
         [](const dumped_rule& r, FibRules4*) {
             EXPECT_EQ(r.u32_of(FRA_FWMARK), 0x10u);
             EXPECT_EQ(r.u32_of(FRA_FWMASK), 0xF0u);
         },
         0, 0},
        {"TOS", {.tos = 0x10}, 10, no_attrs,
         [](const dumped_rule& r, FibRules4*) { EXPECT_EQ(r.h.tos, 0x10); }, 0, 0},
        {"protocol and destination ports", {}, 10,
         [](msg_builder& m, FibRules4*) {
             // Ports are not known for a received packet until its headers are dissected, so this
             // rule raises the dissector count to 1.
             u8a(m, FRA_IP_PROTO, 6);
             range_attr(m, FRA_DPORT_RANGE, 80, 443);
         },
         [](const dumped_rule& r, FibRules4*) {
             ASSERT_NE(r.get(FRA_IP_PROTO), nullptr);
             EXPECT_EQ(r.get(FRA_IP_PROTO)->data[0], 6);
             ASSERT_NE(r.get(FRA_DPORT_RANGE), nullptr);
             fib_rule_port_range p;
             std::memcpy(&p, r.get(FRA_DPORT_RANGE)->data.data(), sizeof(p));
             EXPECT_EQ(p.start, 80);
             EXPECT_EQ(p.end, 443);
         },
         1, 0},
        {"source ports", {}, 10,
         [](msg_builder& m, FibRules4*) { range_attr(m, FRA_SPORT_RANGE, 1000, 1000); },
         [](const dumped_rule& r, FibRules4*) { EXPECT_NE(r.get(FRA_SPORT_RANGE), nullptr); }, 1, 0},
        {"protocol of traffic from this host", {}, 10,
         [](msg_builder& m, FibRules4*) {
             // The same kind of selector limited to traffic from this host. Such flows come with
             // their protocol filled in, so the dissector count stays 0.
             u8a(m, FRA_IP_PROTO, 17);
             m.str(FRA_IIFNAME, "lo");
         },
         [](const dumped_rule& r, FibRules4*) { EXPECT_NE(r.get(FRA_IP_PROTO), nullptr); }, 0, 0},
        {"user id range", {}, 10,
         [](msg_builder& m, FibRules4*) { range_attr(m, FRA_UID_RANGE, 1000, 1999); },
         [](const dumped_rule& r, FibRules4*) {
             ASSERT_NE(r.get(FRA_UID_RANGE), nullptr);
             fib_rule_uid_range u;
             std::memcpy(&u, r.get(FRA_UID_RANGE)->data.data(), sizeof(u));
             EXPECT_EQ(u.start, 1000u);
             EXPECT_EQ(u.end, 1999u);
         },
         0, 0},
        {"layer-3 master table", {}, 0,
         [](msg_builder& m, FibRules4*) { u8a(m, FRA_L3MDEV, 1); },
         [](const dumped_rule& r, FibRules4*) {
             ASSERT_NE(r.get(FRA_L3MDEV), nullptr);
             EXPECT_EQ(r.get(FRA_L3MDEV)->data[0], 1);
             // The table depends on the master device at lookup time, so the rule itself names
             // none.
             EXPECT_EQ(r.u32_of(FRA_TABLE), 0u);
         },
         0, 0},
        {"suppressed prefix length", {.table = RT_TABLE_MAIN}, 0,
         [](msg_builder& m, FibRules4*) { m.u32a(FRA_SUPPRESS_PREFIXLEN, 0); },
         [](const dumped_rule& r, FibRules4*) { EXPECT_EQ(r.u32_of(FRA_SUPPRESS_PREFIXLEN), 0u); }, 0, 0},
        {"suppressed interface group", {.table = RT_TABLE_MAIN}, 0,
         [](msg_builder& m, FibRules4*) { m.u32a(FRA_SUPPRESS_IFGROUP, 7); },
         [](const dumped_rule& r, FibRules4*) {
             EXPECT_EQ(r.u32_of(FRA_SUPPRESS_IFGROUP), 7u);
             // All ones when no prefix length was given. A 0 would be a real setting, as in the
             // case before this one, where it hides default routes.
             EXPECT_EQ(r.u32_of(FRA_SUPPRESS_PREFIXLEN), 0xFFFFFFFFu);
         },
         0, 0},
        {"goto", {.action = RULE_ACT_JUMP}, 0,
         [](msg_builder& m, FibRules4*) { m.u32a(FRA_GOTO, 32766); },
         [](const dumped_rule& r, FibRules4*) {
             EXPECT_EQ(r.h.action, RULE_ACT_JUMP);
             EXPECT_EQ(r.u32_of(FRA_GOTO), 32766u);
             // Priority 32766 is the main rule, which exists already, so the target is found at
             // once.
             EXPECT_EQ(r.h.flags & RULE_F_UNRESOLVED, 0u);
         },
         0, 0},
        {"no operation", {.action = RULE_ACT_NONE}, 0, no_attrs,
         [](const dumped_rule& r, FibRules4*) { EXPECT_EQ(r.h.action, RULE_ACT_NONE); }, 0, 0},
        {"table above 255", {}, 0,
         [](msg_builder& m, FibRules4*) { m.u32a(FRA_TABLE, 1000); },
         [](const dumped_rule& r, FibRules4*) {
             // 1000 does not fit the header's byte, so 252 stands there and the attribute carries
             // the id.
             EXPECT_EQ(r.h.table, 252);
             EXPECT_EQ(r.u32_of(FRA_TABLE), 1000u);
         },
         0, 0},
        {"unreachable", {.action = RULE_ACT_UNREACH}, 0, no_attrs,
         [](const dumped_rule& r, FibRules4*) { EXPECT_EQ(r.h.action, RULE_ACT_UNREACH); }, 0, 0},
        {"blackhole", {.action = RULE_ACT_DISCARD}, 0, no_attrs,
         [](const dumped_rule& r, FibRules4*) { EXPECT_EQ(r.h.action, RULE_ACT_DISCARD); }, 0, 0},
        {"prohibit", {.action = RULE_ACT_DENY}, 0, no_attrs,
         [](const dumped_rule& r, FibRules4*) { EXPECT_EQ(r.h.action, RULE_ACT_DENY); }, 0, 0},
        {"realm", {.table = RT_TABLE_MAIN}, 0,
         [](msg_builder& m, FibRules4*) { m.u32a(FRA_FLOW, 0x00050006); },
         [](const dumped_rule& r, FibRules4*) { EXPECT_EQ(r.u32_of(FRA_FLOW), 0x00050006u); }, 0, 1},
    };
    for (const selector_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Builds the add and the delete from the same selectors, so the delete is compared with
        // every one of them and not just with the priority.
        auto build = [&](u16 type, u16 flags) {
            auto m = rule_req(type, flags, c.hdr).u32a(FRA_PRIORITY, 500);
            c.attrs(m, this);
            if (c.table)
                m.u32a(FRA_TABLE, c.table);
            return m;
        };
        auto add = build(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL);
        ASSERT_EQ(ask_err(add), 0);
        auto r = dumped_at(500);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->h.family, 2);
        c.check(*r, this);
        // The three default rules and the one just added.
        EXPECT_EQ(dump().size(), 4u);
        EXPECT_EQ(nf()->fib_rules_require_fldissect, c.dissect);
        EXPECT_EQ(nf()->fib_num_tclassid_users, c.realms);
        // The same rule again is refused with an exclusive add.
        auto again = build(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL);
        EXPECT_EQ(ask_err(again), -EEXIST);
        auto del = build(RTM_DELRULE, 0);
        EXPECT_EQ(ask_err(del), 0);
        EXPECT_EQ(dump().size(), 3u);
        // The counts go down with the rule. A count left behind would show here, and would also
        // upset the expectations of the cases that follow.
        EXPECT_EQ(nf()->fib_rules_require_fldissect, 0);
        EXPECT_EQ(nf()->fib_num_tclassid_users, 0);
        auto gone = build(RTM_DELRULE, 0);
        EXPECT_EQ(ask_err(gone), -ENOENT);
    }
    // No custom rule is left at this point, yet the flag stays set: it records that there has been
    // one.
    EXPECT_TRUE(nf()->fib_has_custom_rules);
}

// ---- Malformed rules ----

struct refused_case {
    // One malformed add. The hdr and attrs members make the request, and both the error and the
    // exact message must match, since most cases share -EINVAL.
    const char* what;
    rule_spec hdr;
    void (*attrs)(msg_builder& m);
    u8 family;
    int error;
    const char* msg;
};

// Two rules name the same device, one by the name it has and one by the name it will get. Each
// rename must detach the first and attach the second in one step, and renaming back must undo
// both.
TEST_F(FibRules4, ARenamedDeviceLeavesRulesOfItsOldNameForRulesOfItsNew)
{
    nic_a = add_nic("rtest%d");
    const std::string old_name = nic_a->name;
    auto iif_rule = rule_req(RTM_NEWRULE, NLM_F_CREATE, {}).u32a(FRA_PRIORITY, 100).u32a(FRA_TABLE, 100);
    iif_rule.str(FRA_IIFNAME, old_name.c_str());
    ASSERT_EQ(ask_err(iif_rule), 0);
    auto oif_rule = rule_req(RTM_NEWRULE, NLM_F_CREATE, {}).u32a(FRA_PRIORITY, 101).u32a(FRA_TABLE, 100);
    oif_rule.str(FRA_OIFNAME, "uplink7");
    ASSERT_EQ(ask_err(oif_rule), 0);
    // Whether each rule names a present device, as the dump reports it.
    auto detached = [this] {
        // Reads the state through a dump, so what is checked is the flag reported to users. The
        // first value is for the input rule at 100, the second for the output rule at 101.
        auto by_name = dumped_at(100);
        auto new_name = dumped_at(101);
        EXPECT_TRUE(by_name && new_name);
        // The fatal assertion macros need a function returning void, so the lambda records the
        // failure above and returns before using an empty optional.
        if (!by_name || !new_name)
            return std::pair<bool, bool>{};
        return std::pair<bool, bool>{(by_name->h.flags & RULE_F_IIF_DETACHED) != 0,
                                     (new_name->h.flags & RULE_F_OIF_DETACHED) != 0};
    };
    // Before any rename the first rule has its device and the second waits for one.
    EXPECT_EQ(detached(), std::make_pair(false, true));
    // The second round restores the old name, so the rules are seen changing state in both
    // directions.
    for (const char* name : {"uplink7", old_name.c_str()}) {
        SCOPED_TRACE(name);
        rtnl_lock();
        ASSERT_EQ(dev_change_name(nic_a, name), 0);
        rtnl_unlock();
        bool renamed = std::string(name) == "uplink7";
        // Exactly one of the two rules has a device at any time: after the rename to uplink7 the
        // pair is (true, false), after the way back (false, true).
        EXPECT_EQ(detached(), std::make_pair(renamed, !renamed));
    }
    EXPECT_EQ(del_pref(100), 0);
    EXPECT_EQ(del_pref(101), 0);
}

// Sends each malformed add and then checks that the list and the custom flag are as before, so a
// refusal late in the processing leaves nothing behind either.
TEST_F(FibRules4, MalformedRulesAreRefusedAndLeaveTheListAsItWas)
{
    auto none = [](msg_builder&) {};
    // In the TOS cases 0x02 and 0x11 (0x10 and 0x01) touch the two low ECN bits. 0x20 has neither
    // but lies outside the mask 0x1C, so it gets the other message. The short address is two bytes
    // where four are needed.
    const refused_case cases[] = {
        {"an ECN bit in the TOS", {.tos = 0x02}, none, 2, -EINVAL, "Invalid dsfield (tos): ECN bits must be 0"},
        {"the other ECN bit", {.tos = 0x11}, none, 2, -EINVAL, "Invalid dsfield (tos): ECN bits must be 0"},
        {"a TOS bit above 0x1C", {.tos = 0x20}, none, 2, -EINVAL, "Invalid tos"},
        {"a source prefix longer than 32", {.src_len = 33},
         [](msg_builder& m) { m.u32a(FRA_SRC, 0); }, 2, -EINVAL, "Invalid source address"},
        {"a source length without an address", {.src_len = 8}, none, 2, -EINVAL, "Invalid source address"},
        {"a short destination address", {.dst_len = 8},
         [](msg_builder& m) { m.attr(FRA_DST, "\x0a\x00", 2); }, 2, -EINVAL, "Invalid dst address"},
        {"a layer-3 master value other than 1", {},
         [](msg_builder& m) { u8a(m, FRA_L3MDEV, 2); }, 2, -EINVAL, "Invalid l3mdev attribute"},
        {"a layer-3 master and a table", {},
         [](msg_builder& m) { u8a(m, FRA_L3MDEV, 1).u32a(FRA_TABLE, 10); }, 2, -EINVAL,
         "l3mdev and table are mutually exclusive"},
        {"a backward goto", {.action = RULE_ACT_JUMP},
         [](msg_builder& m) { m.u32a(FRA_GOTO, 100); }, 2, -EINVAL, "Backward goto not supported"},
        {"a goto without target", {.action = RULE_ACT_JUMP}, none, 2, -EINVAL, "Missing goto target for action goto"},
        {"a reversed port range", {},
         [](msg_builder& m) { range_attr(m.u32a(FRA_TABLE, 10), FRA_DPORT_RANGE, 443, 80); }, 2, -EINVAL,
         "Invalid dport range"},
        {"a family without rules", {}, none, 99, -EAFNOSUPPORT, "Rule family not supported"},
    };
    for (const refused_case& c : cases) {
        SCOPED_TRACE(c.what);
        // The priority also makes the goto case backward: its target 100 lies before 500.
        auto m = rule_req(RTM_NEWRULE, NLM_F_CREATE, c.hdr, c.family).u32a(FRA_PRIORITY, 500);
        c.attrs(m);
        ack a = ask(fd, m);
        EXPECT_EQ(a.error, c.error);
        EXPECT_EQ(a.msg, c.msg);
    }
    EXPECT_EQ(dump().size(), 3u);
    // The flag is still clear, so a rule that was refused does not count as a custom one.
    EXPECT_FALSE(nf()->fib_has_custom_rules);
    // The accepted TOS values.
    for (u8 tos : {4, 8, 12, 16, 20, 24, 28}) {
        SCOPED_TRACE(int(tos));
        // The loop covers every nonzero value made of the three bits of 0x1C, from 4 up to 28.
        // Each is deleted again with the same TOS, so the next starts with the default rules.
        rule_spec s;
        s.tos = tos;
        auto m = rule_req(RTM_NEWRULE, NLM_F_CREATE, s).u32a(FRA_PRIORITY, 600).u32a(FRA_TABLE, 10);
        EXPECT_EQ(ask_err(m), 0);
        auto d = rule_req(RTM_DELRULE, 0, s).u32a(FRA_PRIORITY, 600);
        EXPECT_EQ(ask_err(d), 0);
    }
}

TEST_F(FibRules4, ARuleWithoutTableGetsTheLowestFreeTable)
{
    auto no_table = [&](u32 pref) {
        // Neither the header nor an attribute names a table, and the action is a lookup, so an id
        // has to be chosen for the rule.
        auto m = rule_req(RTM_NEWRULE, NLM_F_CREATE, {}).u32a(FRA_PRIORITY, pref);
        return ask_err(m);
    };
    ASSERT_EQ(no_table(100), 0);
    auto r = dumped_at(100);
    ASSERT_TRUE(r.has_value());
    // The namespace has no table 1 yet, so the search ends at its lowest id.
    EXPECT_EQ(r->u32_of(FRA_TABLE), 1u);
    EXPECT_EQ(r->h.table, 1);
    ASSERT_EQ(no_table(200), 0);
    // Table 1 now exists because of the first rule, so the next one gets 2.
    EXPECT_EQ(dumped_at(200)->u32_of(FRA_TABLE), 2u);
    rcu_read_lock();
    // The chosen tables are really made, not just named in the rules; 3 shows that no further one
    // is.
    EXPECT_NE(fib_get_table(ns, 1), nullptr);
    EXPECT_NE(fib_get_table(ns, 2), nullptr);
    EXPECT_EQ(fib_get_table(ns, 3), nullptr);
    rcu_read_unlock();
}

// ---- Lookups through the rules ----

struct steer_case {
    const char* what;
    rule_spec hdr;
    void (*attrs)(msg_builder& m, FibRules4* t);
    void (*hit)(ipv4_flow* f, FibRules4* t);   // a flow the rule sends to table 100
    void (*miss)(ipv4_flow* f, FibRules4* t);  // one it leaves to main
};

// Table 100 and main each have a default route, so both flows of a case find an answer and the
// table id shows which way the rules sent them.
TEST_F(FibRules4, RulesSendMatchingFlowsToTheirTable)
{
    routed_links();
    // Some flows sit close to the limit. TOS 0x13 matches 0x10 because the mask 0x1C drops the low
    // bits, while 0x14 does not. Mark 0x35 under mask 0xF is 5. The flow from flow_to() has the
    // loopback interface as input and no output device, so it misses both interface rules without
    // any change.
    static const steer_case cases[] = {
        {"source prefix", {.src_len = 16},
         [](msg_builder& m, FibRules4*) { m.u32a(FRA_SRC, u32(ip4(10, 3, 0, 0))); },
         [](ipv4_flow* f, FibRules4*) { f->saddr = ip4(10, 3, 4, 5); },
         [](ipv4_flow* f, FibRules4*) { f->saddr = ip4(10, 4, 0, 1); }},
        {"destination prefix", {.dst_len = 24},
         [](msg_builder& m, FibRules4*) { m.u32a(FRA_DST, u32(ip4(198, 51, 100, 0))); },
         [](ipv4_flow* f, FibRules4*) { f->daddr = ip4(198, 51, 100, 9); },
         [](ipv4_flow* f, FibRules4*) { f->daddr = ip4(198, 51, 101, 9); }},
        {"TOS 0x10 takes 0x13", {.tos = 0x10}, [](msg_builder&, FibRules4*) {},
         [](ipv4_flow* f, FibRules4*) { f->flowi4_tos = 0x13; },
         [](ipv4_flow* f, FibRules4*) { f->flowi4_tos = 0x14; }},
        {"TOS 0x10 takes 0x10, not 0", {.tos = 0x10}, [](msg_builder&, FibRules4*) {},
         [](ipv4_flow* f, FibRules4*) { f->flowi4_tos = 0x10; },
         [](ipv4_flow* f, FibRules4*) { f->flowi4_tos = 0; }},
        {"masked mark", {},
         [](msg_builder& m, FibRules4*) { m.u32a(FRA_FWMARK, 0x5).u32a(FRA_FWMASK, 0xF); },
         [](ipv4_flow* f, FibRules4*) { f->flowi4_mark = 0x35; },
         [](ipv4_flow* f, FibRules4*) { f->flowi4_mark = 0x6; }},
        {"input interface", {},
         [](msg_builder& m, FibRules4* t) { m.str(FRA_IIFNAME, t->b()->name); },
         [](ipv4_flow* f, FibRules4* t) { f->flowi4_iif = t->b()->ifindex; },
         [](ipv4_flow*, FibRules4*) {}},
        {"output interface", {},
         [](msg_builder& m, FibRules4* t) { m.str(FRA_OIFNAME, t->b()->name); },
         [](ipv4_flow* f, FibRules4* t) { f->flowi4_oif = t->b()->ifindex; },
         [](ipv4_flow*, FibRules4*) {}},
        {"protocol and destination port", {},
         [](msg_builder& m, FibRules4*) {
             u8a(m, FRA_IP_PROTO, 6);
             range_attr(m, FRA_DPORT_RANGE, 80, 443);
         },
         [](ipv4_flow* f, FibRules4*) {
             f->flowi4_proto = 6;
             // 443 is the last port of the range and still matches; 444 in the miss flow is the
             // first beyond it.
             f->fl4_dport = cpu_to_be16(443);
         },
         [](ipv4_flow* f, FibRules4*) {
             f->flowi4_proto = 6;
             f->fl4_dport = cpu_to_be16(444);
         }},
        {"protocol only", {}, [](msg_builder& m, FibRules4*) { u8a(m, FRA_IP_PROTO, 6); },
         [](ipv4_flow* f, FibRules4*) { f->flowi4_proto = 6; },
         [](ipv4_flow* f, FibRules4*) { f->flowi4_proto = 17; }},
        {"source port range ends", {},
         [](msg_builder& m, FibRules4*) { range_attr(m, FRA_SPORT_RANGE, 1000, 2000); },
         [](ipv4_flow* f, FibRules4*) { f->fl4_sport = cpu_to_be16(2000); },
         [](ipv4_flow* f, FibRules4*) { f->fl4_sport = cpu_to_be16(999); }},
        {"user id range", {},
         [](msg_builder& m, FibRules4*) { range_attr(m, FRA_UID_RANGE, 1000, 1999); },
         [](ipv4_flow* f, FibRules4*) { f->flowi4_uid = 1500; },
         [](ipv4_flow* f, FibRules4*) { f->flowi4_uid = 2000; }},
        {"inverted source prefix", {.src_len = 16, .flags = RULE_F_INVERT},
         [](msg_builder& m, FibRules4*) { m.u32a(FRA_SRC, u32(ip4(10, 3, 0, 0))); },
         [](ipv4_flow* f, FibRules4*) { f->saddr = ip4(10, 4, 0, 1); },
         [](ipv4_flow* f, FibRules4*) { f->saddr = ip4(10, 3, 4, 5); }},
    };
    for (const steer_case& c : cases) {
        SCOPED_TRACE(c.what);
        rule_spec s = c.hdr;
        auto m = rule_req(RTM_NEWRULE, NLM_F_CREATE, s).u32a(FRA_PRIORITY, 100).u32a(FRA_TABLE, 100);
        c.attrs(m, this);
        ASSERT_EQ(ask_err(m), 0);
        ipv4_flow hit = flow_to(ip4(198, 51, 100, 9));
        c.hit(&hit, this);
        ipv4_flow miss = flow_to(ip4(198, 51, 100, 9));
        c.miss(&miss, this);
        u32 table = 0;
        fib_result res;
        EXPECT_EQ(lookup(hit, &table, &res), 0);
        EXPECT_EQ(table, 100u);
        // The device is read through this pointer next, so a missing next hop has to stop the test
        // here.
        ASSERT_NE(res.nhc, nullptr);
        // The default route of table 100 leaves through b, that of main through a.
        EXPECT_EQ(res.nhc->nhc_dev, nic_b);
        EXPECT_EQ(lookup(miss, &table), 0);
        EXPECT_EQ(table, u32(RT_TABLE_MAIN));
        // The rule is deleted by its complete description, the same header and attributes as in
        // the add.
        auto d = rule_req(RTM_DELRULE, 0, s).u32a(FRA_PRIORITY, 100);
        c.attrs(d, this);
        ASSERT_EQ(ask_err(d), 0);
        // Where the flow goes now does not matter, only that table 100 no longer gets it; a failed
        // lookup would read as table 0.
        lookup(hit, &table);
        EXPECT_NE(table, 100u);
    }
}

TEST_F(FibRules4, ARuleToAMissingTableIsPassedOver)
{
    nic_a = up_nic(ip4(10, 1, 0, 2), 24);
    ASSERT_EQ(add_route(be32{}, 0, nic_a, ip4(10, 1, 0, 1), RT_TABLE_MAIN), 0);
    ASSERT_EQ(add_table_rule(100, 100, ip4(10, 0, 0, 0), 8), 0);
    u32 table = 0;
    EXPECT_EQ(lookup(flow_to(ip4(192, 0, 2, 1), ip4(10, 1, 0, 2)), &table), 0);
    EXPECT_EQ(table, u32(RT_TABLE_MAIN));
}

// Puts a rule to main at 100 that hides its default route, with a rule to table 100 after it. The
// second half repeats the lookup with references taken, to show that the walk gives back what it
// took for the hidden result.
TEST_F(FibRules4, SuppressedResultsLetTheWalkGoOn)
{
    routed_links();
    // Main answers everything but its default route; table 100 the rest.
    auto m = rule_req(RTM_NEWRULE, NLM_F_CREATE, {}).u32a(FRA_PRIORITY, 100).u32a(FRA_TABLE, RT_TABLE_MAIN);
    // The value 0 hides results of prefix length 0, which are the default routes.
    m.u32a(FRA_SUPPRESS_PREFIXLEN, 0);
    ASSERT_EQ(ask_err(m), 0);
    ASSERT_EQ(add_table_rule(200, 100), 0);
    u32 table = 0;
    EXPECT_EQ(lookup(flow_to(ip4(192, 0, 2, 1)), &table), 0);
    EXPECT_EQ(table, 100u);
    EXPECT_EQ(lookup(flow_to(ip4(10, 1, 0, 5)), &table), 0);
    EXPECT_EQ(table, u32(RT_TABLE_MAIN));

    // With references: the hidden result's fib_info and the rule are given
    // back, the answer's fib_info is the caller's.
    fib_result res;
    fib_result main_res;
    ASSERT_EQ(lookup(flow_to(ip4(192, 0, 2, 1)), &table, &res), 0);
    rcu_read_lock();
    ipv4_flow f = flow_to(ip4(192, 0, 2, 1));
    // Goes to the main table directly, past the rules. The rule walk never returns this fib_info,
    // so this is how the test gets hold of it to watch its count.
    ASSERT_EQ(fib_table_lookup(fib_get_table(ns, RT_TABLE_MAIN), &f, &main_res, LOOKUP_F_NOREF), 0);
    rcu_read_unlock();
    // Taken before the counted lookup. The lookups so far used LOOKUP_F_NOREF, so these numbers
    // hold no reference of the test's own.
    unsigned main_refs = refcount_read(&main_res.fi->fib_clntref);
    unsigned answer_refs = refcount_read(&res.fi->fib_clntref);
    // Room for the two rules of this test; the default rules have other priorities.
    fib_rule* rules[2];
    int n = 0;
    fib_rule* r;
    list_for_each_entry (r, &nf()->rules_ops->rules, rule_link)
        if (r->pref == 100 || r->pref == 200)
            rules[n++] = r;
    ASSERT_EQ(n, 2);
    unsigned rule_refs[2] = {refcount_read(&rules[0]->refcnt), refcount_read(&rules[1]->refcnt)};
    // Flags of 0 instead of LOOKUP_F_NOREF: the lookup now takes references.
    ASSERT_EQ(lookup(flow_to(ip4(192, 0, 2, 1)), &table, &res, 0), 0);
    EXPECT_EQ(table, 100u);
    EXPECT_EQ(refcount_read(&main_res.fi->fib_clntref), main_refs);
    // The extra reference belongs to the caller. It is dropped on the next line, while the hidden
    // route's count must already be back where it was.
    EXPECT_EQ(refcount_read(&res.fi->fib_clntref), answer_refs + 1);
    fib_info_put(res.fi);
    EXPECT_EQ(refcount_read(&rules[0]->refcnt), rule_refs[0]);
    EXPECT_EQ(refcount_read(&rules[1]->refcnt), rule_refs[1]);
}

// Here the suppressing rule is the last one, so the walk ends with a hidden result in hand. It has
// to report a failure then, not that result.
TEST_F(FibRules4, AResultTheLastRuleSuppressesIsNoAnswer)
{
    routed_links();
    // The main and default rules would otherwise answer first, as both have priorities below
    // 40000. The local rule at 0 stays.
    ASSERT_EQ(del_pref(32766), 0);
    ASSERT_EQ(del_pref(32767), 0);
    auto m = rule_req(RTM_NEWRULE, NLM_F_CREATE, {}).u32a(FRA_PRIORITY, 40000).u32a(FRA_TABLE, RT_TABLE_MAIN);
    m.u32a(FRA_SUPPRESS_PREFIXLEN, 0);
    ASSERT_EQ(ask_err(m), 0);
    // Main's default route is hidden and no rule is left after it.
    EXPECT_EQ(lookup(flow_to(ip4(192, 0, 2, 1))), -ENETUNREACH);
    fib_result main_res;
    rcu_read_lock();
    ipv4_flow f = flow_to(ip4(192, 0, 2, 1));
    ASSERT_EQ(fib_table_lookup(fib_get_table(ns, RT_TABLE_MAIN), &f, &main_res, LOOKUP_F_NOREF), 0);
    rcu_read_unlock();
    unsigned refs = refcount_read(&main_res.fi->fib_clntref);
    // Once more with references: on this failing path the caller gets nothing to put, so the count
    // of the hidden route must come back by itself.
    EXPECT_EQ(lookup(flow_to(ip4(192, 0, 2, 1)), nullptr, nullptr, 0), -ENETUNREACH);
    EXPECT_EQ(refcount_read(&main_res.fi->fib_clntref), refs);
    // A more specific route still answers.
    u32 table = 0;
    EXPECT_EQ(lookup(flow_to(ip4(10, 1, 0, 5)), &table), 0);
    EXPECT_EQ(table, u32(RT_TABLE_MAIN));
}

// Hides results by the group of their output device and not by prefix length, so in the same table
// one route is passed over and another is used.
TEST_F(FibRules4, AnInterfaceGroupHidesTheRoutesThroughItsDevices)
{
    routed_links();
    rtnl_lock();
    // Group 7 now holds a alone; b is left out, which is what keeps main's route to b's link
    // visible.
    dev_set_group(nic_a, 7);
    rtnl_unlock();
    auto m = rule_req(RTM_NEWRULE, NLM_F_CREATE, {}).u32a(FRA_PRIORITY, 100).u32a(FRA_TABLE, RT_TABLE_MAIN);
    m.u32a(FRA_SUPPRESS_IFGROUP, 7);
    ASSERT_EQ(ask_err(m), 0);
    ASSERT_EQ(add_table_rule(200, 100), 0);
    u32 table = 0;
    fib_result res;
    // Main's default route leaves through a: hidden.
    EXPECT_EQ(lookup(flow_to(ip4(192, 0, 2, 1)), &table, &res), 0);
    EXPECT_EQ(table, 100u);
    // Its route to b's link is kept.
    EXPECT_EQ(lookup(flow_to(ip4(10, 2, 0, 9)), &table, &res), 0);
    EXPECT_EQ(table, u32(RT_TABLE_MAIN));
    EXPECT_EQ(res.nhc->nhc_dev, nic_b);
}

// Each action must end the walk with an error of its own, although main, further down, has a
// default route that would answer.
TEST_F(FibRules4, RuleActionsEndTheWalkWithTheirErrors)
{
    routed_links();
    const struct {
        u8 action;
        int error;
    } cases[] = {
        {RULE_ACT_UNREACH, -ENETUNREACH},
        {RULE_ACT_DENY, -EACCES},
        {RULE_ACT_DISCARD, -EINVAL},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(int(c.action));
        rule_spec s;
        s.action = c.action;
        s.dst_len = 24;
        auto m = rule_req(RTM_NEWRULE, NLM_F_CREATE, s).u32a(FRA_PRIORITY, 100).u32a(FRA_DST, u32(ip4(192, 0, 2, 0)));
        ASSERT_EQ(ask_err(m), 0);
        EXPECT_EQ(lookup(flow_to(ip4(192, 0, 2, 1))), c.error);
        // Flows the rule does not match are unaffected.
        EXPECT_EQ(lookup(flow_to(ip4(192, 0, 3, 1))), 0);
        ASSERT_EQ(del_pref(100), 0);
    }
}

TEST_F(FibRules4, GotoAndNopRulesMoveTheWalk)
{
    routed_links();
    rule_spec go;
    go.action = RULE_ACT_JUMP;
    go.src_len = 16;
    // No rule exists at 300 yet. The goto is accepted all the same, and finds its target when that
    // rule is added further down.
    auto g = rule_req(RTM_NEWRULE, NLM_F_CREATE, go).u32a(FRA_PRIORITY, 100).u32a(FRA_GOTO, 300);
    g.u32a(FRA_SRC, u32(ip4(10, 3, 0, 0)));
    ASSERT_EQ(ask_err(g), 0);
    rule_spec nop;
    nop.action = RULE_ACT_NONE;
    auto n = rule_req(RTM_NEWRULE, NLM_F_CREATE, nop).u32a(FRA_PRIORITY, 150);
    ASSERT_EQ(ask_err(n), 0);
    rule_spec unreach;
    unreach.action = RULE_ACT_UNREACH;
    auto u = rule_req(RTM_NEWRULE, NLM_F_CREATE, unreach).u32a(FRA_PRIORITY, 200);
    ASSERT_EQ(ask_err(u), 0);
    ASSERT_EQ(add_table_rule(300, 100), 0);
    u32 table = 0;
    EXPECT_EQ(lookup(flow_to(ip4(192, 0, 2, 1), ip4(10, 3, 0, 1)), &table), 0);
    EXPECT_EQ(table, 100u);
    EXPECT_EQ(lookup(flow_to(ip4(192, 0, 2, 1), ip4(10, 4, 0, 1))), -ENETUNREACH);
}

// Removes the rules step by step to show the answer of a walk that runs out: with no rule at all,
// with a rule to a table never made, and at last with main reachable again.
TEST_F(FibRules4, ALookupNoRuleAnswersIsUnreachable)
{
    routed_links();
    // Every rule goes to a table that does not exist.
    for (u32 pref : {0u, 32766u, 32767u})
        ASSERT_EQ(del_pref(pref), 0);
    EXPECT_EQ(dump().size(), 0u);
    EXPECT_EQ(lookup(flow_to(ip4(10, 1, 0, 5))), -ENETUNREACH);
    // The walk passes over the missing table as if the rule had not matched, and then finds no
    // further rule.
    ASSERT_EQ(add_table_rule(100, 4000), 0);
    EXPECT_EQ(lookup(flow_to(ip4(10, 1, 0, 5))), -ENETUNREACH);
    ASSERT_EQ(add_table_rule(200, RT_TABLE_MAIN), 0);
    EXPECT_EQ(lookup(flow_to(ip4(10, 1, 0, 5))), 0);
}

// A rule's realm appears in the results it gives and vanishes with the rule, while the custom flag
// survives the deletion.
TEST_F(FibRules4, TheMatchingRulesRealmIsReportedAndTheCustomFlagStays)
{
    routed_links();
    EXPECT_FALSE(nf()->fib_has_custom_rules);
    fib_result res;
    EXPECT_EQ(lookup(flow_to(ip4(192, 0, 2, 1)), nullptr, &res), 0);
    // The helper starts this field at 0xDEAD, so the 0 was written by the lookup.
    EXPECT_EQ(res.tclassid, 0u);
    auto m = rule_req(RTM_NEWRULE, NLM_F_CREATE, {}).u32a(FRA_PRIORITY, 100).u32a(FRA_TABLE, 100);
    m.u32a(FRA_FLOW, 0x00070008);
    ASSERT_EQ(ask_err(m), 0);
    EXPECT_TRUE(nf()->fib_has_custom_rules);
    // Realm users are counted by rule. The count returns to 0 below, unlike the custom flag.
    EXPECT_EQ(nf()->fib_num_tclassid_users, 1);
    EXPECT_EQ(lookup(flow_to(ip4(192, 0, 2, 1)), nullptr, &res), 0);
    EXPECT_EQ(res.tclassid, 0x00070008u);
    ASSERT_EQ(del_pref(100), 0);
    EXPECT_EQ(nf()->fib_num_tclassid_users, 0);
    EXPECT_TRUE(nf()->fib_has_custom_rules);
    // Through the default rules now: no realm.
    u32 table = 0;
    EXPECT_EQ(lookup(flow_to(ip4(192, 0, 2, 1)), &table, &res), 0);
    EXPECT_EQ(table, u32(RT_TABLE_MAIN));
    EXPECT_EQ(res.tclassid, 0u);
    // The local table now has a trie of its own and still answers first.
    EXPECT_EQ(lookup(flow_to(ip4(10, 1, 0, 2)), &table, &res), 0);
    EXPECT_EQ(table, u32(RT_TABLE_LOCAL));
    EXPECT_EQ(res.type, RTN_LOCAL);
}

// ---- Dissection of received packets ----

TEST_F(FibRules4, ReceivedPacketsAreDissectedOnlyForPortRules)
{
    sk_buff* skb = ipv4_packet(ip4(10, 1, 0, 9), ip4(10, 1, 0, 2), 6, 40);
    u8 tcp[20] = {0x30, 0x39, 0x01, 0xBB};  // ports 12345 -> 443
    // The upper half of this byte is the TCP header length in 32-bit words: 5 words, the 20 bytes
    // appended here.
    tcp[12] = 0x50;
    std::memcpy(skb_put(skb, 20), tcp, 20);

    ipv4_flow fl4 = {};
    flow_keys keys;
    // No rule needs ports, so the packet is not looked at and the flow keeps its zeros.
    EXPECT_FALSE(fib4_rules_early_flow_dissect(ns, skb, &fl4, &keys));
    EXPECT_EQ(fl4.flowi4_proto, 0);
    auto m = rule_req(RTM_NEWRULE, NLM_F_CREATE, {}).u32a(FRA_PRIORITY, 100).u32a(FRA_TABLE, 100);
    // A range of a single port is enough to switch the dissection on for the namespace.
    range_attr(m, FRA_DPORT_RANGE, 443, 443);
    ASSERT_EQ(ask_err(m), 0);
    EXPECT_TRUE(fib4_rules_early_flow_dissect(ns, skb, &fl4, &keys));
    EXPECT_EQ(fl4.flowi4_proto, 6);
    EXPECT_EQ(be16_to_cpu(fl4.fl4_sport), 12345);
    EXPECT_EQ(be16_to_cpu(fl4.fl4_dport), 443);
    ASSERT_EQ(del_pref(100), 0);
    // Clears the values of the dissection above before the last call.
    fl4 = {};
    EXPECT_FALSE(fib4_rules_early_flow_dissect(ns, skb, &fl4, &keys));
    kfree_skb(skb);
}

// A packet a collect-metadata tunnel received carries its tunnel id into the
// input lookup, where a tunnel-id rule steers it; transmit-mode information
// and a packet without any carry none.
TEST_F(FibRules4, AReceivedTunnelIdSteersTheInputRoute)
{
    routed_links();
    rtnl_lock();
    IN_DEV_CONF_SET(__in_dev_get_rtnl(nic_a), FORWARDING, 1);
    rtnl_unlock();
    // Tunnel ids are 64 bits in network order, both in the rule and in the packet's metadata.
    be64 id = cpu_to_be64(7);
    auto m = rule_req(RTM_NEWRULE, NLM_F_CREATE, {}).u32a(FRA_PRIORITY, 100).u32a(FRA_TABLE, 100);
    m.attr(FRA_TUN_ID, &id, sizeof id);
    ASSERT_EQ(ask_err(m), 0);
    const be32 src = ip4(10, 1, 0, 9), dst = ip4(198, 51, 100, 9);
    // The third case has the id the rule asks for, so its result depends on the mode alone:
    // information meant for transmission says nothing about how the packet came in.
    struct tunnel_case {
        const char* what;
        bool metadata;
        u64 tun_id;
        u8 mode;
        bool to_table_100;
    } cases[] = {
        {"received with the rule's id", true, 7, 0, true},
        {"received with another id", true, 8, 0, false},
        {"transmit-mode information", true, 7, IP_TUNNEL_INFO_TX, false},
        {"no tunnel information", false, 0, 0, false},
    };
    for (const tunnel_case& c : cases) {
        SCOPED_TRACE(c.what);
        sk_buff* skb = ipv4_packet(src, dst, 17, 20);
        skb->dev = nic_a;
        if (c.metadata) {
            metadata_dst* md = metadata_dst_alloc(0, METADATA_IP_TUNNEL, GFP_KERNEL);
            ASSERT_NE(md, nullptr);
            md->u.tun_info.key.tun_id = cpu_to_be64(c.tun_id);
            md->u.tun_info.mode = c.mode;
            // The packet takes over the metadata entry, which is why nothing frees it separately;
            // it goes with the packet or when the route replaces it.
            skb_dst_set(skb, &md->dst);
        }
        {
            // The route is attached without a reference, so it may be read only inside this
            // section; the device check belongs in here for that reason.
            rcu_read_guard rcu;
            ASSERT_EQ(ip_route_input_noref(skb, dst, src, 0, nic_a), 0);
            // Table 100 routes through b and main through a, so the output device shows whether
            // the rule matched.
            EXPECT_EQ(skb_rtable(skb)->dst.device, c.to_table_100 ? nic_b : nic_a);
        }
        kfree_skb(skb);
    }
}

// ---- Listeners ----

struct rule_event {
    unsigned long event;
    int family;
    u32 pref;
    bool operator==(const rule_event&) const = default;
};
struct rule_listener {
    // Has to be the first member, because the callback casts the block's address back to the
    // listener.
    notifier_block nb{};
    std::vector<rule_event> seen;
};
// Records rule events in order of arrival. Route events come over the same chain with another
// structure behind ptr, so they are turned away before the cast is used.
int rule_listener_call(notifier_block* nb, unsigned long event, void* ptr)
{
    if (event != FIB_EVENT_RULE_ADD && event != FIB_EVENT_RULE_DEL)
        return NOTIFY_DONE;
    auto* info = static_cast<fib_rule_notifier_info*>(ptr);
    reinterpret_cast<rule_listener*>(nb)->seen.push_back({event, info->family, info->rule->pref});
    return NOTIFY_DONE;
}

// Refuses the addition of a rule at priority 100.
int refusing_listener_call(notifier_block*, unsigned long event, void* ptr)
{
    auto* info = static_cast<fib_rule_notifier_info*>(ptr);
    // The event is tested first, so the rule pointer is followed only when the structure really
    // describes a rule.
    if (event == FIB_EVENT_RULE_ADD && info->rule->pref == 100)
        return notifier_from_errno(-EBUSY);
    return NOTIFY_DONE;
}

// A listener can veto an add after the rule has been prepared. The error must reach the requester
// and the namespace must look as if nothing had been asked.
TEST_F(FibRules4, ARuleAListenerRefusesLeavesNoCountsBehind)
{
    notifier_block nb{};
    nb.notifier_call = refusing_listener_call;
    ASSERT_EQ(register_fib_notifier(ns, &nb, nullptr, nullptr), 0);
    auto m = rule_req(RTM_NEWRULE, NLM_F_CREATE, {}).u32a(FRA_PRIORITY, 100).u32a(FRA_TABLE, 100);
    // The realm and the port range below each raise a counter, so one refused rule checks that
    // both are taken back.
    m.u32a(FRA_FLOW, 0x00070008);
    range_attr(m, FRA_DPORT_RANGE, 443, 443);
    EXPECT_EQ(ask_err(m), -EBUSY);
    EXPECT_EQ(dump().size(), 3u);
    EXPECT_EQ(nf()->fib_num_tclassid_users, 0);
    EXPECT_EQ(nf()->fib_rules_require_fldissect, 0);
    // The block lives on this stack frame and must leave the chain before the test returns.
    EXPECT_EQ(unregister_fib_notifier(ns, &nb), 0);
}

// Checks three views of the same changes: the notifier events, the sequence number and the netlink
// group.
TEST_F(FibRules4, ListenersGetTheRulesReplayedAndHearEveryChange)
{
    rule_listener l;
    l.nb.notifier_call = rule_listener_call;
    // The replay happens within the registration, so the events are there when it returns.
    ASSERT_EQ(register_fib_notifier(ns, &l.nb, nullptr, nullptr), 0);
    // Every family's rules are replayed: the IPv4 ones, then the IPv6 defaults.
    const std::vector<rule_event> replay = {{FIB_EVENT_RULE_ADD, 2, 0},      {FIB_EVENT_RULE_ADD, 2, 32766},
                                            {FIB_EVENT_RULE_ADD, 2, 32767},  {FIB_EVENT_RULE_ADD, 10, 0},
                                            {FIB_EVENT_RULE_ADD, 10, 32766}};
    EXPECT_EQ(l.seen, replay);
    // Drops the replay, so that the later comparison holds the add and the delete alone.
    l.seen.clear();

    int group = route_socket(1u << (RTNLGRP_IPV4_RULE - 1));
    rtnl_lock();
    // Read under the RTNL lock, as is the second reading; the difference of 2 is one step for the
    // add and one for the delete.
    unsigned seq = fib4_rules_seq_read(ns);
    rtnl_unlock();
    ASSERT_EQ(add_table_rule(100, 100), 0);
    ASSERT_EQ(del_pref(100), 0);
    rtnl_lock();
    EXPECT_EQ(fib4_rules_seq_read(ns), seq + 2);
    rtnl_unlock();
    const std::vector<rule_event> changes = {{FIB_EVENT_RULE_ADD, 2, 100}, {FIB_EVENT_RULE_DEL, 2, 100}};
    EXPECT_EQ(l.seen, changes);
    std::vector<u16> announced;
    // Only the message types are compared here; the events above have already checked the
    // priorities.
    for (auto& x : drain(group))
        announced.push_back(x.h.nlmsg_type);
    EXPECT_EQ(announced, (std::vector<u16>{RTM_NEWRULE, RTM_DELRULE}));
    EXPECT_EQ(unregister_fib_notifier(ns, &l.nb), 0);
}

}  // namespace
