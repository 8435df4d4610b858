// Policy rules over routing-netlink sockets with a test family that answers
// per table: random rule lists (gotos resolved and dangling, inversion,
// interfaces coming and going, marks, user id ranges, suppression) against a
// linear reference walk over random flows, and the request edge cases.
#include <random>

#include "net/rtnl/rtnl_fixture.h"

#include <orvek/errno.h>
#include <orvek/fib_rules.h>
#include <orvek/ip_tunnels.h>

using namespace orvek;
using namespace rtnltest;
using nltest::msg_builder;

namespace {

constexpr u8 TEST_FAMILY = 43;

// Each table's answer: -EAGAIN (none), an error, or 0 with a prefix length
// that suppression compares against.
struct table_answer {
    int result;
    int prefixlen;
};
// Read by both tf_action and the reference walk, so the two work from the same answers. A number
// without an entry is a table that gives no answer.
std::map<u32, table_answer> tables;

// Stands in for a family's table lookup. The table number goes out through result_ptr, which lets
// a test see which table decided the flow.
int tf_action(fib_rule* rule, flowi*, int, rule_lookup_arg* arg)
{
    if (rule->action != RULE_ACT_LOOKUP)
        return -EINVAL;  // discard, unreachable and deny end the walk with an error
    auto it = tables.find(rule->table);
    if (it == tables.end())
        return -EAGAIN;
    *static_cast<u32*>(arg->result_ptr) = rule->table;
    return it->second.result;
}
bool tf_suppress(fib_rule* rule, int, rule_lookup_arg*)
{
    // A negative limit switches suppression off. With a limit of 12, an answer of prefix length 8
    // is dropped and one of 16 is kept.
    return rule->suppress_prefix_len >= 0 && tables[rule->table].prefixlen <= rule->suppress_prefix_len;
}
// Matches any flow, so only the generic selectors (interface, mark, user id) decide whether a rule
// applies.
int tf_match(fib_rule*, flowi*, int) { return 1; }
int tf_configure(fib_rule*, sk_buff*, fib_rule_msghdr*, nlattr**, netlink_ext_ack*) { return 0; }
// Reports equality for any rule, so a delete request selects by the generic attributes alone.
int tf_compare(fib_rule*, fib_rule_msghdr*, nlattr**) { return 1; }
int tf_fill(fib_rule*, sk_buff*, fib_rule_msghdr*) { return 0; }

const fib_rules_ops tf_rules_tmpl = {
    .family = TEST_FAMILY,
    .ops_link = {},
    .rule_record_size = sizeof(fib_rule),
    .address_size = 4,
    .unresolved_count = 0,
    .goto_count = 0,
    .change_seq = 0,
    .action = tf_action,
    .suppress = tf_suppress,
    .match = tf_match,
    .configure = tf_configure,
    .del = nullptr,
    .compare = tf_compare,
    .fill = tf_fill,
    .nlmsg_payload = nullptr,
    .flush_cache = nullptr,
    .notify_group = RTNLGRP_IPV4_RULE,
    .rules = {},
    .owner = nullptr,
    .netns = nullptr,
    .rcu = {},
};

// The family header has to come straight after the netlink header, so it is written here and
// callers append attributes to the returned builder.
msg_builder rule_req(u16 type, u16 flags, u8 action, u32 rflags = 0)
{
    msg_builder m(type, flags);
    fib_rule_msghdr h{};
    h.family = TEST_FAMILY;
    h.action = action;
    h.flags = rflags;
    m.raw(&h, sizeof(h));
    return m;
}

// The reference model of one rule.
struct model_rule {
    u32 pref;
    u8 action;
    u32 table;
    // Used only by a jump, as table is used only by a lookup.
    u32 target;
    std::string in_ifname;
    // Only the bits set in mask are compared, so a mask of 0 accepts any mark.
    u32 mark, mask;
    bool invert;
    // Both ends belong to the range; 0 to 0xffffffff means no restriction.
    u32 uid_low, uid_high;
    // Longest prefix length to suppress, or -1 for none.
    int suppress;
};

// Registers the test family anew for each test, so a test starts with an empty rule list and no
// tables, and its leftover rules go with the family.
class FibRules : public RtnlTest {
protected:
    fib_rules_ops* ops = nullptr;
    void SetUp() override
    {
        RtnlTest::SetUp();
        rtnl_lock();
        ops = fib_rules_register(&tf_rules_tmpl, &init_net);
        rtnl_unlock();
        ASSERT_FALSE(IS_ERR(ops));
        tables.clear();
    }
    void TearDown() override
    {
        rtnl_lock();
        // Runs before the base class tears down, the reverse of the order in SetUp.
        fib_rules_unregister(ops);
        rtnl_unlock();
        RtnlTest::TearDown();
    }
    // Sends one model rule as a request and returns the error of its acknowledgement, 0 on
    // success. Selectors at their neutral value are left out, so the defaults for absent
    // attributes are tested too.
    int add(int fd, const model_rule& r)
    {
        // NLM_F_EXCL is left out, so a random rule equal to one already in the list is still
        // added, as the model does.
        auto m = rule_req(RTM_NEWRULE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE, r.action, r.invert ? RULE_F_INVERT : 0);
        m.u32a(FRA_PRIORITY, r.pref);
        if (r.action == RULE_ACT_LOOKUP)
            m.u32a(FRA_TABLE, r.table);
        if (r.action == RULE_ACT_JUMP)
            m.u32a(FRA_GOTO, r.target);
        if (!r.in_ifname.empty())
            m.str(FRA_IIFNAME, r.in_ifname.c_str());
        // A mark of 0 with a non-zero mask is a real condition, so either value being set is
        // enough to send both.
        if (r.mark || r.mask)
            m.u32a(FRA_FWMARK, r.mark).u32a(FRA_FWMASK, r.mask);
        if (r.uid_low != 0 || r.uid_high != 0xffffffffu) {
            fib_rule_uid_range u{r.uid_low, r.uid_high};
            m.attr(FRA_UID_RANGE, &u, sizeof(u));
        }
        if (r.suppress >= 0)
            m.u32a(FRA_SUPPRESS_PREFIXLEN, u32(r.suppress));
        return ask(fd, m).error;
    }
};

struct flow_case {
    int iif;
    u32 mark;
    u32 uid;
};

// The linear reference walk: the same rule (by position) and result.
std::pair<int, int> reference_walk(const std::vector<model_rule>& rules, const flow_case& f,
                                   const std::map<std::string, int>& ifindex_of, u32* result)
{
    // 0 stands for a rule without an interface. -1 stands for a name no device has now; it equals
    // no flow's interface, so such a rule matches only when inverted.
    auto iif_of = [&](const model_rule& r) {
        if (r.in_ifname.empty())
            return 0;
        auto it = ifindex_of.find(r.in_ifname);
        return it == ifindex_of.end() ? -1 : it->second;
    };
    for (size_t i = 0; i < rules.size(); i++) {
        const model_rule& r = rules[i];
        int iif = iif_of(r);
        // A mark passes when it differs only outside the mask: rule mark 3 with mask 1 accepts
        // flow mark 1, since 3 ^ 1 is 2 and 2 & 1 is 0. With mask 3 the same flow fails.
        bool m = !(iif && iif != f.iif) && !((r.mark ^ f.mark) & r.mask) && f.uid >= r.uid_low && f.uid <= r.uid_high;
        // Inversion applies to the combined outcome, not to each selector: a rule that fails on
        // any one of them matches.
        if (r.invert)
            m = !m;
        if (!m)
            continue;
        if (r.action == RULE_ACT_JUMP) {
            size_t j = 0;
            // The target is the first rule of that priority, and a priority no rule has leaves the
            // jump dangling; the walk then just goes on with the next rule.
            while (j < rules.size() && rules[j].pref != r.target)
                j++;
            if (j == rules.size())
                continue;
            // The loop's increment brings i back to j, so a target at position 5 sets i to 4. j is
            // at least 1, because the jump itself has a lower priority and stands before its
            // target. Jumps therefore lead only forward and the walk ends.
            i = j - 1;  // continue at the target, testing it first
            continue;
        }
        if (r.action == RULE_ACT_NONE)
            continue;
        int err;
        // The same error as tf_action gives for an action other than a lookup.
        if (r.action != RULE_ACT_LOOKUP) {
            err = -EINVAL;
        } else {
            auto it = tables.find(r.table);
            if (it == tables.end())
                continue;
            err = it->second.result;
            *result = r.table;
            // Suppression applies only to a successful answer; an error ends the walk whatever the
            // prefix length.
            if (!err && r.suppress >= 0 && it->second.prefixlen <= r.suppress)
                continue;
        }
        return {err, int(i)};
    }
    return {-ESRCH, -1};
}

TEST_F(FibRules, RandomListsAgainstAReferenceWalk)
{
    // A fixed seed gives the same rules and flows on each run, so a failure can be repeated.
    std::mt19937 rng(1229);
    net_device* a = add_nic("ruleA%d");
    net_device* b = add_nic("ruleB%d");
    int fd = route_socket();
    // Keyed by the names the devices really got, since the number in place of %d is chosen at
    // registration.
    std::map<std::string, int> ifindex_of = {{a->name, a->ifindex}, {b->name, b->ifindex}};
    const std::string names[] = {"", a->name, b->name, "late0"};
    // Prefix lengths are four times the table number: tables 1, 2 and 4 succeed with 4, 8 and 16.
    // Table 5 gives an error, which must end the walk.
    for (u32 t = 1; t <= 6; t++)
        tables[t] = {t == 3 ? -EAGAIN : (t == 5 ? -ENETUNREACH : 0), int(t * 4)};
    // Rules still draw table 6, so some of them look up a table that has no answer.
    tables.erase(6);

    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE(round);
        std::vector<model_rule> model;
        for (int i = 0; i < 14; i++) {
            model_rule r{};
            // Fourteen rules over 40 priorities make equal priorities likely, which tests the
            // order among them.
            r.pref = rng() % 40;
            static const u8 actions[] = {RULE_ACT_LOOKUP, RULE_ACT_LOOKUP, RULE_ACT_LOOKUP, RULE_ACT_JUMP, RULE_ACT_NONE,
                                         RULE_ACT_DISCARD};
            r.action = actions[rng() % 6];
            r.table = 1 + rng() % 6;
            // 1 to 10 above the rule's own priority, because a target at or below it is refused.
            // Some targets name a priority that no rule has, or that one gets later.
            r.target = r.pref + 1 + rng() % 10;
            r.in_ifname = names[rng() % 4];
            if (rng() % 3 == 0) {
                r.mark = rng() % 4;
                r.mask = rng() % 2 ? 0x3 : 0x1;
            }
            r.invert = rng() % 5 == 0;
            r.uid_low = 0;
            r.uid_high = 0xffffffffu;
            if (rng() % 4 == 0) {
                r.uid_low = rng() % 1000;
                r.uid_high = r.uid_low + rng() % 1000;
            }
            r.suppress = rng() % 4 == 0 ? int(rng() % 24) : -1;
            ASSERT_EQ(add(fd, r), 0);
            // After the last rule whose priority is at most the new one.
            size_t at = 0;
            // With priorities 3, 7, 7 and 12 in the list, a new 7 goes to position 3, behind its
            // equals.
            while (at < model.size() && model[at].pref <= r.pref)
                at++;
            model.insert(model.begin() + long(at), r);
        }
        // Takes the model and the generator by reference, so each call checks the list as it
        // stands against 200 new flows.
        auto check_flows = [&] {
            for (int i = 0; i < 200; i++) {
                flow_case f{};
                int which = int(rng() % 4);
                // 0 is a flow without an input interface, and 999 one from neither of the two
                // devices.
                f.iif = which == 0 ? 0 : which == 1 ? a->ifindex : which == 2 ? b->ifindex : 999;
                f.mark = rng() % 4;
                f.uid = rng() % 2000;
                u32 want_result = 0, got_result = 0;
                auto [want_err, want_pos] = reference_walk(model, f, ifindex_of, &want_result);
                flowi fl{};
                fl.flowi_iif = f.iif;
                fl.flowi_mark = f.mark;
                fl.flowi_uid = f.uid;
                rule_lookup_arg arg{};
                arg.result_ptr = &got_result;
                // No reference is taken on the matched rule, so its pointer is usable only inside
                // the read section; its position is worked out before the unlock.
                arg.lookup_flags = LOOKUP_F_NOREF;
                rcu_read_lock();
                int err = fib_rules_lookup(ops, &fl, 0, &arg);
                int pos = -1;
                // Without a match there is no rule to locate, and pos stays at the -1 the
                // reference returns.
                if (err != -ESRCH) {
                    int k = 0;
                    fib_rule* r;
                    // The model knows no rule pointers, so the match is turned into a position in
                    // the list. This also catches a wrong rule that happens to give the right
                    // result.
                    list_for_each_entry (r, &ops->rules, rule_link) {
                        if (r == arg.matched_rule)
                            pos = k;
                        k++;
                    }
                }
                rcu_read_unlock();
                ASSERT_EQ(err, want_err) << "flow " << i;
                ASSERT_EQ(pos, want_pos) << "flow " << i;
                // The table number counts only for a success; after an error the output may hold
                // the number of a table that did not decide.
                if (err == 0) {
                    ASSERT_EQ(got_result, want_result);
                }
            }
        };
        check_flows();
        // A device with a name the rules gave before it existed, then gone.
        net_device* late = add_nic("late%d");
        ASSERT_STREQ(late->name, "late0");
        // Rules that name late0 were added before the device existed; from here the model expects
        // them to match it without being added again.
        ifindex_of["late0"] = late->ifindex;
        check_flows();
        unregister_netdev(late);
        // Takes the device out of the fixture's list, since this test frees it itself.
        nics.pop_back();
        free_netdev(late);
        ifindex_of.erase("late0");
        check_flows();
        // Deleting by priority alone removes the first rule of it.
        for (int d = 0; d < 5 && !model.empty(); d++) {
            // Picks a random rule for its priority only. The request removes the first rule of
            // that priority, which need not be the one picked, so the search below starts from the
            // front.
            u32 pref = model[rng() % model.size()].pref;
            auto m = rule_req(RTM_DELRULE, NLM_F_REQUEST | NLM_F_ACK, 0);
            m.u32a(FRA_PRIORITY, pref);
            ASSERT_EQ(ask(fd, m).error, 0);
            for (size_t k = 0; k < model.size(); k++)
                if (model[k].pref == pref) {
                    model.erase(model.begin() + long(k));
                    break;
                }
            // A deletion can take away the target of a jump, so the flows also test whether jumps
            // were moved to the next rule of that priority or left dangling.
            check_flows();
        }
        // Empty the list for the next round.
        while (!model.empty()) {
            auto m = rule_req(RTM_DELRULE, NLM_F_REQUEST | NLM_F_ACK, 0);
            m.u32a(FRA_PRIORITY, model.front().pref);
            ASSERT_EQ(ask(fd, m).error, 0);
            model.erase(model.begin());
        }
        ASSERT_TRUE(list_empty(&ops->rules));
        // Both counts must be back at zero: adding, resolving and deleting jumps has to balance
        // over the whole round.
        EXPECT_EQ(ops->goto_count, 0);
        EXPECT_EQ(ops->unresolved_count, 0);
    }
}

TEST_F(FibRules, RequestEdgeCases)
{
    int fd = route_socket();
    // A jump's target must be above its own priority, so a goto from 100 to 100 already counts as
    // backward.
    struct {
        const char* name;
        msg_builder m;
        int error;
        const char* msg;
    } cases[] = {
        {"backward goto", rule_req(RTM_NEWRULE, NLM_F_REQUEST | NLM_F_ACK, RULE_ACT_JUMP)
                              .u32a(FRA_PRIORITY, 100)
                              .u32a(FRA_GOTO, 100),
         -EINVAL, "Backward goto not supported"},
        {"goto without target", rule_req(RTM_NEWRULE, NLM_F_REQUEST | NLM_F_ACK, RULE_ACT_JUMP).u32a(FRA_PRIORITY, 5),
         -EINVAL, "Missing goto target for action goto"},
        {"a target without goto", rule_req(RTM_NEWRULE, NLM_F_REQUEST | NLM_F_ACK, RULE_ACT_LOOKUP).u32a(FRA_GOTO, 9),
         -EINVAL, "Unexpected goto"},
        {"a source port range ending at 65535 is valid",
         rule_req(RTM_NEWRULE, NLM_F_REQUEST | NLM_F_ACK, RULE_ACT_LOOKUP)
             .u32a(FRA_PRIORITY, 10)
             .attr(FRA_SPORT_RANGE, "\x00\x10\xff\xff", 4),
         0, ""},
        {"a port range starting above its end", rule_req(RTM_NEWRULE, NLM_F_REQUEST | NLM_F_ACK, RULE_ACT_LOOKUP)
                                                    .attr(FRA_DPORT_RANGE, "\x20\x00\x10\x00", 4),
         -EINVAL, "Invalid dport range"},
        {"a port range starting at 0", rule_req(RTM_NEWRULE, NLM_F_REQUEST | NLM_F_ACK, RULE_ACT_LOOKUP)
                                           .attr(FRA_SPORT_RANGE, "\x00\x00\x10\x00", 4),
         -EINVAL, "Invalid sport range"},
        {"an uid range ending before its start", rule_req(RTM_NEWRULE, NLM_F_REQUEST | NLM_F_ACK, RULE_ACT_LOOKUP)
                                                     .attr(FRA_UID_RANGE, "\x0a\0\0\0\x05\0\0\0", 8),
         -EINVAL, "Invalid uid range"},
        {"delete matching nothing", rule_req(RTM_DELRULE, NLM_F_REQUEST | NLM_F_ACK, 0).u32a(FRA_PRIORITY, 77),
         -ENOENT, ""},
    };
    // The cases share one rule list and run in order. The accepted rule of priority 10 stays in
    // it, and the delete asks for 77, which no case adds.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ack k = ask(fd, c.m);
        EXPECT_EQ(k.error, c.error);
        if (*c.msg) {
            EXPECT_EQ(k.msg, c.msg);
        }
    }
    auto other = rule_req(RTM_NEWRULE, NLM_F_REQUEST | NLM_F_ACK, RULE_ACT_LOOKUP);
    other.hdr();
    // Changes the family in the finished message, because rule_req writes the test family. 16 is
    // the size of the netlink header in front of it.
    reinterpret_cast<fib_rule_msghdr*>(other.b.data() + 16)->family = 44;
    EXPECT_EQ(ask(fd, other).error, -EAFNOSUPPORT);
}

TEST_F(FibRules, ATunnelIdRuleTurnsMetadataCollectionOnUntilDeleted)
{
    int fd = route_socket();
    // The switch is shared by the whole system, so it must be off here for the later checks to
    // mean anything.
    ASSERT_FALSE(ip_tunnel_collect_metadata());
    u64 id = 0x2a;
    auto add = rule_req(RTM_NEWRULE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE, RULE_ACT_LOOKUP);
    add.u32a(FRA_PRIORITY, 300).u32a(FRA_TABLE, 7).attr(FRA_TUN_ID, &id, 8);
    ASSERT_EQ(ask(fd, add).error, 0);
    EXPECT_TRUE(ip_tunnel_collect_metadata());
    // A rule without a tunnel id must have no part in the switch: deleting it below leaves
    // collection on for the rule of priority 300.
    auto plain = rule_req(RTM_NEWRULE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE, RULE_ACT_LOOKUP);
    plain.u32a(FRA_PRIORITY, 301).u32a(FRA_TABLE, 7);
    ASSERT_EQ(ask(fd, plain).error, 0);
    auto del_plain = rule_req(RTM_DELRULE, NLM_F_REQUEST | NLM_F_ACK, 0);
    del_plain.u32a(FRA_PRIORITY, 301);
    ASSERT_EQ(ask(fd, del_plain).error, 0);
    EXPECT_TRUE(ip_tunnel_collect_metadata());
    auto del = rule_req(RTM_DELRULE, NLM_F_REQUEST | NLM_F_ACK, 0);
    del.u32a(FRA_PRIORITY, 300);
    ASSERT_EQ(ask(fd, del).error, 0);
    EXPECT_FALSE(ip_tunnel_collect_metadata());
}

TEST_F(FibRules, DefaultPriorityAndGotoResolution)
{
    int fd = route_socket();
    rtnl_lock();
    ASSERT_EQ(fib_default_rule_add(ops, 0, 255, RULE_F_PERMANENT), 0);
    ASSERT_EQ(fib_default_rule_add(ops, 32766, 254, 0), 0);
    ASSERT_EQ(fib_default_rule_add(ops, 32767, 253, 0), 0);
    rtnl_unlock();
    // No priority is given. The new rule goes right after the first one and takes one less than
    // the second one's priority: 32766 - 1 = 32765.
    auto m = rule_req(RTM_NEWRULE, NLM_F_REQUEST | NLM_F_ACK, RULE_ACT_LOOKUP).u32a(FRA_TABLE, 7);
    ASSERT_EQ(ask(fd, m).error, 0);
    // The list head's next is the rule of priority 0, so the one after it is the new rule.
    fib_rule* r = list_entry(ops->rules.next->next, fib_rule, rule_link);
    EXPECT_EQ(r->pref, 32765u);
    // A goto to 100 before any rule of 100: unresolved, skipped.
    auto g = rule_req(RTM_NEWRULE, NLM_F_REQUEST | NLM_F_ACK, RULE_ACT_JUMP).u32a(FRA_PRIORITY, 50).u32a(FRA_GOTO, 100);
    ASSERT_EQ(ask(fd, g).error, 0);
    EXPECT_EQ(ops->unresolved_count, 1);
    auto t1 = rule_req(RTM_NEWRULE, NLM_F_REQUEST | NLM_F_ACK, RULE_ACT_LOOKUP).u32a(FRA_PRIORITY, 100).u32a(FRA_TABLE, 1);
    // Two rules of priority 100: the waiting goto binds to the first to arrive, and the second
    // does not take it over.
    auto t2 = rule_req(RTM_NEWRULE, NLM_F_REQUEST | NLM_F_ACK, RULE_ACT_LOOKUP).u32a(FRA_PRIORITY, 100).u32a(FRA_TABLE, 2);
    ASSERT_EQ(ask(fd, t1).error, 0);
    ASSERT_EQ(ask(fd, t2).error, 0);
    EXPECT_EQ(ops->unresolved_count, 0);
    fib_rule* go = nullptr;
    // Finds the goto by its action; the pointer stays usable through the deletions below, which
    // remove only its targets.
    list_for_each_entry (r, &ops->rules, rule_link)
        if (r->action == RULE_ACT_JUMP)
            go = r;
    ASSERT_NE(go, nullptr);
    ASSERT_NE(go->goto_rule, nullptr);
    EXPECT_EQ(go->goto_rule->table, 1u);
    // Deleting the target moves the goto to the next rule of 100, then none.
    auto d1 = rule_req(RTM_DELRULE, NLM_F_REQUEST | NLM_F_ACK, 0).u32a(FRA_PRIORITY, 100).u32a(FRA_TABLE, 1);
    ASSERT_EQ(ask(fd, d1).error, 0);
    ASSERT_NE(go->goto_rule, nullptr);
    EXPECT_EQ(go->goto_rule->table, 2u);
    // Names no table, since only one rule of priority 100 is left.
    auto d2 = rule_req(RTM_DELRULE, NLM_F_REQUEST | NLM_F_ACK, 0).u32a(FRA_PRIORITY, 100);
    ASSERT_EQ(ask(fd, d2).error, 0);
    EXPECT_EQ(go->goto_rule, nullptr);
    // A goto that loses its last target counts as unresolved again, just as before a target
    // existed.
    EXPECT_EQ(ops->unresolved_count, 1);
    // The permanent rule stays.
    auto dp = rule_req(RTM_DELRULE, NLM_F_REQUEST | NLM_F_ACK, 0).u32a(FRA_PRIORITY, 0);
    // The rule was added with RULE_F_PERMANENT, which refuses deletion even though the request
    // matches it.
    EXPECT_EQ(ask(fd, dp).error, -EPERM);
    // A dump of every family lists them, the goto marked unresolved.
    msg_builder dump(RTM_GETRULE, NLM_F_REQUEST | NLM_F_DUMP);
    // The zeroed header leaves the family unspecified, which asks for the rules of every family.
    fib_rule_msghdr h{};
    dump.raw(&h, sizeof(h));
    int unresolved = 0, rules_seen = 0;
    // Other families' rules (the IPv4 defaults) come in the same dump.
    for (auto& x : request(fd, dump)) {
        if (x.h.nlmsg_type != RTM_NEWRULE)
            continue;
        fib_rule_msghdr rh;
        // Copied out, because the payload is a plain byte buffer and need not be aligned for the
        // header.
        std::memcpy(&rh, x.payload.data(), sizeof(rh));
        if (rh.family != TEST_FAMILY)
            continue;
        rules_seen++;
        if (rh.flags & RULE_F_UNRESOLVED)
            unresolved++;
    }
    // The three default rules, the one of priority 32765 and the goto of priority 50; both rules
    // of priority 100 are gone.
    EXPECT_EQ(rules_seen, 5);
    EXPECT_EQ(unresolved, 1);
}

}  // namespace
