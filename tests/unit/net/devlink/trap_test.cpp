// Devlink traps, trap groups and policers: the registration checks and
// their roll-backs, the records, get and dump, the set commands (the
// non-drop rule, partial group commits, policer limits), the statistics of
// reported packets and the announcements on the "config" group.
#include <orvek/devlink.h>
#include <orvek/err.h>
#include <orvek/genetlink.h>
#include <orvek/rcupdate.h>
#include <orvek/skbuff.h>
#include <orvek/workqueue.h>

#include <algorithm>
#include <map>
#include <memory>

#include "../netlink/nl_fixture.h"
#include "test_driver.h"

namespace dltest {
namespace {

using namespace nltest;

// The driver's side: hooks that log and answer as told, the device's
// actions and policer settings, and per-object drop counters.
struct trap_model {
    // Calls in the order the driver received them; tests clear it before the step they want to
    // compare.
    std::vector<std::string> calls;
    std::map<std::string, int> fail;  // hook call ("init x") -> error
    // The last action each trap's hook accepted; refused ones are not stored.
    std::map<std::string, u32> action;
    std::map<u32, std::string> policer;  // "rate burst" in force
    // The context handed to trap_init, by trap name; report() needs it to name the trap a packet
    // hit.
    std::map<std::string, void*> ctx;
    // One value shared by the trap and the policer drop counter hooks.
    u64 drops = 0;
    // Logs the call before looking up its result, so a failing call appears in the log too. The
    // key must match the whole text: fail["init b3"] fails that one call, and calls without an
    // entry return 0.
    int answer(const std::string& call)
    {
        calls.push_back(call);
        auto it = fail.find(call);
        return it == fail.end() ? 0 : it->second;
    }
};
// Global because the instances are allocated without private data; start() replaces it with a
// fresh model, so no log or planned failure carries over between tests.
trap_model tm;

// The context is kept only on success, so a trap whose init failed has no entry in tm.ctx.
int t_init(devlink*, const devlink_trap* t, void* ctx)
{
    int err = tm.answer(std::string("init ") + t->name);
    if (!err)
        tm.ctx[t->name] = ctx;
    return err;
}
void t_fini(devlink*, const devlink_trap* t, void*) { tm.calls.push_back(std::string("fini ") + t->name); }
// Logged with the numeric action, as in "action my_drop 0"; a test plans a refusal under that same
// text.
int t_action(devlink*, const devlink_trap* t, devlink_trap_action a, netlink_ext_ack*)
{
    int err = tm.answer(std::string("action ") + t->name + " " + std::to_string(a));
    if (!err)
        tm.action[t->name] = a;
    return err;
}
int g_init(devlink*, const devlink_trap_group* g) { return tm.answer(std::string("ginit ") + g->name); }
// A null policer means that the group is unbound, and is logged as "-": "gset mine -".
int g_set(devlink*, const devlink_trap_group* g, const devlink_trap_policer* p, netlink_ext_ack*)
{
    return tm.answer(std::string("gset ") + g->name + " " + (p ? std::to_string(p->id) : "-"));
}
int g_action(devlink*, const devlink_trap_group* g, devlink_trap_action a, netlink_ext_ack*)
{
    return tm.answer(std::string("gaction ") + g->name + " " + std::to_string(a));
}
// The counter is written even if the answer is an error, so it is the return code that tells the
// caller to discard it.
int t_drops(devlink*, const devlink_trap* t, u64* d)
{
    *d = tm.drops;
    return tm.answer(std::string("drops ") + t->name);
}
int p_init(devlink*, const devlink_trap_policer* p) { return tm.answer("pinit " + std::to_string(p->id)); }
void p_fini(devlink*, const devlink_trap_policer* p) { tm.calls.push_back("pfini " + std::to_string(p->id)); }
// The log holds the complete pair, as in "pset 2 1000 1", even when the request carried just one
// of the two values. The pair in force changes only if the hook accepts it.
int p_set(devlink*, const devlink_trap_policer* p, u64 rate, u64 burst, netlink_ext_ack*)
{
    int err = tm.answer("pset " + std::to_string(p->id) + " " + std::to_string(rate) + " " + std::to_string(burst));
    if (!err)
        tm.policer[p->id] = std::to_string(rate) + " " + std::to_string(burst);
    return err;
}
int p_drops(devlink*, const devlink_trap_policer* p, u64* d)
{
    *d = tm.drops;
    return tm.answer("pdrops " + std::to_string(p->id));
}

// The two flags add the optional hooks. Without the group hooks, a group's action has to be
// applied trap by trap, and without the counters the records carry no drop count; the tests cover
// both paths.
constexpr devlink_ops make_ops(bool counters, bool group_hooks)
{
    devlink_ops o{};
    o.trap_init = t_init;
    o.trap_fini = t_fini;
    o.trap_action_set = t_action;
    o.trap_group_init = g_init;
    o.trap_policer_init = p_init;
    o.trap_policer_fini = p_fini;
    o.trap_policer_set = p_set;
    if (group_hooks) {
        o.trap_group_set = g_set;
        o.trap_group_action_set = g_action;
    }
    if (counters) {
        o.trap_drop_counter_get = t_drops;
        o.trap_policer_counter_get = p_drops;
    }
    return o;
}
const devlink_ops plain_ops = make_ops(false, false);
const devlink_ops hooked_ops = make_ops(true, true);
// Has an action hook but no trap_init and no policer hooks, for the tests of what the core refuses
// when a hook is absent.
constexpr devlink_ops make_no_init()
{
    devlink_ops o{};
    o.trap_action_set = t_action;
    return o;
}
const devlink_ops no_init_ops = make_no_init();

constexpr u32 IN_PORT = DEVLINK_TRAP_METADATA_TYPE_F_IN_PORT;
constexpr u32 COOKIE = DEVLINK_TRAP_METADATA_TYPE_F_FA_COOKIE;

// Policer 1 (rate 100..1000, burst 10..100) and 2 (its initial rate above
// its limit, which registration does not check); the groups "l2_drops"
// (generic 0, policer 1), "stp" (generic 6) and the driver's "mine" (id
// 30); traps of each type.
const devlink_trap_policer policers[] = {{1, 500, 50, 1000, 100, 100, 10}, {2, 5000, 1, 1000, 100, 100, 1}};
// The fields are name, id, generic mark and the id of the initial policer, where 0 means none.
const devlink_trap_group groups[] = {{"l2_drops", 0, true, 1}, {"stp", 6, true, 0}, {"mine", 30, false, 0}};
// The fields are type, initial action, generic mark, id, name, group id and metadata mask. The
// list order matters: dumps and announcements are compared against it.
const devlink_trap traps[] = {
    {DEVLINK_TRAP_TYPE_DROP, devlink_trap_action(0), true, 2, "ingress_vlan_filter", 0, IN_PORT},
    {DEVLINK_TRAP_TYPE_CONTROL, devlink_trap_action(0), true, 29, "stp", 6, IN_PORT | COOKIE},
    {DEVLINK_TRAP_TYPE_EXCEPTION, devlink_trap_action(1), false, 100, "my_exception", 30, 0},
    {DEVLINK_TRAP_TYPE_DROP, devlink_trap_action(1), false, 101, "my_drop", 30, COOKIE},
};

// One record of the family, decoded.
struct record {
    u8 cmd = 0;
    std::vector<attr_view> a;
    std::vector<attr_view> stats;
    std::vector<attr_view> metadata;
    // The type field of the statistics attribute as it stands in the message, flags included, so
    // that a test can check the nested flag.
    u16 stats_raw_type = 0;
    // Returns null if the record lacks the attribute, which is how tests check that something was
    // left out.
    const attr_view* get(u16 t) const { return find_attr(a, t); }
    // An absent attribute reads as "?", so a comparison fails with a visible value instead of
    // dereferencing null.
    std::string s(u16 t) const { return get(t) ? get(t)->str() : "?"; }
    // An absent attribute reads as all ones, which no expected value here equals. The value is
    // copied with memcpy because netlink aligns attributes to 4 bytes, not 8.
    u64 u64v(const std::vector<attr_view>& v, u16 t) const
    {
        const attr_view* x = find_attr(v, t);
        u64 r = ~0ull;
        if (x)
            std::memcpy(&r, x->data.data(), 8);
        return r;
    }
};

class Traps : public NlTest {
protected:
    // s sends the requests and receives their answers; l only listens to announcements, so the two
    // streams do not mix.
    int s = -1, l = -1;
    // The parent device of dl; it has to outlive the instance, which TearDown frees first.
    std::unique_ptr<test_dev> dev;
    devlink* dl = nullptr;
    // How far install() got. uninstall() goes by these flags, so after a failed assertion it
    // removes just what was registered.
    bool policers_in = false, groups_in = false, traps_in = false;

    // Brings up the sockets and the instance. The listener joins its group before the instance is
    // registered, so the instance's own announcement, "3 -", is heard as well.
    void start(const devlink_ops* ops, bool registered = true)
    {
        tm = trap_model{};
        s = nl_socket(NETLINK_GENERIC);
        ASSERT_GE(s, 0);
        ASSERT_EQ(bind(s, 0, 0), 0);
        // Extended acks carry the message texts that says() looks for.
        ASSERT_EQ(setopt(s, NETLINK_EXT_ACK, 1), 0);
        l = nl_socket(NETLINK_GENERIC);
        ASSERT_GE(l, 0);
        ASSERT_EQ(bind(l, 0, 0), 0);
        ASSERT_EQ(setopt(l, NETLINK_ADD_MEMBERSHIP, int(devlink_nl_family.mcgrp_offset)), 0);
        dev = std::make_unique<test_dev>("sw0");
        dl = devlink_alloc(ops, 0, &dev->dev);
        ASSERT_NE(dl, nullptr);
        if (registered) {
            ASSERT_EQ(devlink_register(dl), 0);
        }
    }
    // The order is fixed by the references: a group names its policer and a trap names its group,
    // and registration refuses a name that is not there yet.
    void install()
    {
        devl_lock(dl);
        ASSERT_EQ(devl_trap_policers_register(dl, policers, 2), 0);
        policers_in = true;
        ASSERT_EQ(devl_trap_groups_register(dl, groups, 3), 0);
        groups_in = true;
        // &tm travels along as the traps' private pointer and is read back through
        // devlink_trap_ctx_priv.
        ASSERT_EQ(devl_traps_register(dl, traps, 4, &tm), 0);
        traps_in = true;
        devl_unlock(dl);
    }
    // Goes in the reverse order of install(), users before the objects they refer to. The flags
    // are cleared, so a second call, such as the one from TearDown after a test has called it,
    // does nothing.
    void uninstall()
    {
        devl_lock(dl);
        if (traps_in)
            devl_traps_unregister(dl, traps, 4);
        if (groups_in)
            devl_trap_groups_unregister(dl, groups, 3);
        if (policers_in)
            devl_trap_policers_unregister(dl, policers, 2);
        traps_in = groups_in = policers_in = false;
        devl_unlock(dl);
    }
    // Also runs after a test that stopped early: dl is null if start() did not get as far as the
    // allocation, and the instance may already be unregistered.
    void TearDown() override
    {
        if (dl) {
            uninstall();
            if (devl_is_registered(dl))
                devlink_unregister(dl);
            devlink_free(dl);
        }
        // Waits for pending RCU callbacks and queued work from the instance before the fixture's
        // own teardown.
        rcu_barrier();
        flush_workqueue(system_wq);
        NlTest::TearDown();
    }
    // Starts a request with the 4-byte generic netlink header and the bus and device names that
    // select the instance. The caller appends its attributes and passes the result to ask().
    msg_builder req(u8 cmd, u16 flags = NLM_F_REQUEST | NLM_F_ACK)
    {
        msg_builder m(u16(devlink_nl_family.id), flags, 9);
        genlmsghdr g{cmd, 1, 0};
        m.raw(&g, 4);
        m.str(DEVLINK_ATTR_BUS_NAME, "testbus");
        m.str(DEVLINK_ATTR_DEV_NAME, "sw0");
        return m;
    }
    std::vector<nl_msg> ask(msg_builder& m)
    {
        m.fix();
        EXPECT_EQ(send(s, m), int(m.b.size()));
        return drain(s);
    }
    // Returns the code of the first error message, which is 0 for a plain ack. The 1 for no such
    // message at all differs from success and from the negative error codes.
    static int ack(const std::vector<nl_msg>& ans)
    {
        for (const nl_msg& x : ans)
            if (x.h.nlmsg_type == NLMSG_ERROR)
                return x.error();
        return 1;
    }
    // Searches the raw payload bytes for the text, so it finds a message wherever the extended ack
    // places it. The bound is written as a sum because a subtraction would wrap for a payload
    // shorter than the text.
    static bool says(const std::vector<nl_msg>& ans, const char* text)
    {
        for (auto& x : ans)
            for (size_t i = 0; i + std::strlen(text) <= x.payload.size(); i++)
                if (std::memcmp(x.payload.data() + i, text, std::strlen(text)) == 0)
                    return true;
        return false;
    }
    // Decodes the family's own messages and skips the rest, such as acks and the end of a dump.
    // The command is the first payload byte and the attributes start after the 4-byte header.
    static std::vector<record> records(const std::vector<nl_msg>& ans)
    {
        std::vector<record> out;
        for (auto& x : ans) {
            if (x.h.nlmsg_type != devlink_nl_family.id)
                continue;
            record r;
            r.cmd = x.payload[0];
            r.a = attrs(x.payload.data() + 4, x.payload.size() - 4);
            if (const attr_view* st = r.get(DEVLINK_ATTR_STATS)) {
                r.stats = attrs(st->data.data(), st->data.size());
                // The offset is counted from the first attribute, hence the 4 for the header; the
                // further 2 step over the attribute's length field to its type.
                std::memcpy(&r.stats_raw_type, x.payload.data() + 4 + st->off + 2, 2);
            }
            if (const attr_view* md = r.get(DEVLINK_ATTR_TRAP_METADATA))
                r.metadata = attrs(md->data.data(), md->data.size());
            out.push_back(r);
        }
        return out;
    }
    // "cmd name" per announcement heard.
    std::vector<std::string> heard()
    {
        std::vector<std::string> out;
        // The order of the checks matters, because a trap record also names its group and a group
        // record may carry its policer's id. The group l2_drops, bound to policer 1, must give "67
        // l2_drops" and not "67 1". Records of the instance itself have none of the three and give
        // "-".
        for (const record& r : records(drain(l))) {
            std::string name = r.get(DEVLINK_ATTR_TRAP_NAME)         ? r.s(DEVLINK_ATTR_TRAP_NAME)
                               : r.get(DEVLINK_ATTR_TRAP_GROUP_NAME) ? r.s(DEVLINK_ATTR_TRAP_GROUP_NAME)
                               : r.get(DEVLINK_ATTR_TRAP_POLICER_ID)
                                   ? std::to_string(r.get(DEVLINK_ATTR_TRAP_POLICER_ID)->u32v())
                                   : "-";
            out.push_back(std::to_string(r.cmd) + " " + name);
        }
        return out;
    }
    // A null name leaves the attribute out, which tests a request that names no object. It also
    // serves for set commands that carry no change.
    std::vector<nl_msg> get(u8 cmd, u16 attr, const char* name)
    {
        auto m = req(cmd);
        if (name)
            m.str(attr, name);
        return ask(m);
    }
    std::vector<nl_msg> get_policer(u32 id)
    {
        auto m = req(DEVLINK_CMD_TRAP_POLICER_GET);
        m.u32a(DEVLINK_ATTR_TRAP_POLICER_ID, id);
        return ask(m);
    }
    // A negative action or policer leaves that attribute out. Policer 0 is sent, since it is the
    // request to unbind. The answers go to out for callers that check the message text as well as
    // the code.
    int set(u8 cmd, u16 attr, const char* name, int action, long policer = -1, std::vector<nl_msg>* out = nullptr)
    {
        auto m = req(cmd);
        m.str(attr, name);
        if (action >= 0) {
            u8 a = u8(action);
            m.attr(DEVLINK_ATTR_TRAP_ACTION, &a, 1);
        }
        if (policer >= 0)
            m.u32a(DEVLINK_ATTR_TRAP_POLICER_ID, u32(policer));
        auto ans = ask(m);
        if (out)
            *out = ans;
        return ack(ans);
    }
    // A null rate or burst leaves the attribute out, so a test can change one value and see what
    // happens to the other.
    int policer_set(u32 id, const u64* rate, const u64* burst, std::vector<nl_msg>* out = nullptr)
    {
        auto m = req(DEVLINK_CMD_TRAP_POLICER_SET);
        m.u32a(DEVLINK_ATTR_TRAP_POLICER_ID, id);
        if (rate)
            m.attr(DEVLINK_ATTR_TRAP_POLICER_RATE, rate, 8);
        if (burst)
            m.attr(DEVLINK_ATTR_TRAP_POLICER_BURST, burst, 8);
        auto ans = ask(m);
        if (out)
            *out = ans;
        return ack(ans);
    }
    u8 action_of(const char* trap)
    {
        auto r = records(get(DEVLINK_CMD_TRAP_GET, DEVLINK_ATTR_TRAP_NAME, trap));
        EXPECT_EQ(r.size(), 1u);
        // 0xff stands for no record; valid actions are 0 to 2.
        return r.empty() ? 0xff : r[0].get(DEVLINK_ATTR_TRAP_ACTION)->data[0];
    }
    // The trap must have been registered through a successful t_init, because at() throws for a
    // name without a context.
    void report(const char* trap, u32 len)
    {
        sk_buff* skb = alloc_skb(0, GFP_KERNEL);
        ASSERT_NE(skb, nullptr);
        // A length without data behind it lets a test report billions of bytes without allocating
        // them. It goes back to 0 before the skb is freed, so that it again matches the empty
        // buffer.
        skb->len = len;  // only the length is read
        devlink_trap_report(dl, skb, tm.ctx.at(trap), nullptr, nullptr);
        skb->len = 0;
        kfree_skb(skb);
    }
};

// Holds the instance lock during the registrations and therefore uses the devl_ calls. The flags
// of the fixture stay false, so this test has to unregister everything itself.
TEST_F(Traps, RegistrationChecksAndRollBacks)
{
    start(&plain_ops);
    devl_lock(dl);
    ASSERT_EQ(devl_trap_policers_register(dl, policers, 2), 0);
    ASSERT_EQ(devl_trap_groups_register(dl, groups, 3), 0);
    using T = devlink_trap;
    const devlink_trap_type D = DEVLINK_TRAP_TYPE_DROP, C = DEVLINK_TRAP_TYPE_CONTROL, E = DEVLINK_TRAP_TYPE_EXCEPTION;
    const devlink_trap_action A0 = devlink_trap_action(0);
    // The rows build on each other, because accepted traps stay registered: the last row fails
    // only since "own" was accepted just before it. Generic ids end at 93, so 94 is refused under
    // the same name that 93 was accepted with.
    struct row {
        devlink_trap trap;
        int err;
    } rows[] = {
        {T{D, A0, true, 0, "source_mac_is_multicast", 0, 0}, 0},
        {T{E, A0, true, 7, "ttl_value_is_too_small", 0, 0}, 0},
        {T{C, A0, true, 92, "eapol", 6, 0}, 0},
        {T{D, A0, true, 93, "locked_port", 0, 0}, 0},
        {T{D, A0, true, 94, "locked_port", 0, 0}, -EINVAL},         // past the generic ids
        {T{D, A0, true, 1, "ingress_vlan_filter", 0, 0}, -EINVAL},  // not id 1's name
        {T{D, A0, true, 29, "stp", 6, 0}, -EINVAL},                 // stp is a control trap
        {T{D, A0, false, 93, "own", 0, 0}, -EINVAL},                // driver ids start above 93
        {T{C, A0, false, 100, "stp", 6, 0}, -EEXIST},               // a generic name
        {T{D, A0, false, 100, nullptr, 0, 0}, -EINVAL},
        {T{D, A0, false, 100, "no_group", 5, 0}, -EINVAL},  // group 5 is not registered
        {T{D, A0, false, 100, "own", 30, 0}, 0},
        {T{D, A0, false, 101, "own", 30, 0}, -EEXIST},  // the name is taken
    };
    // The accepted traps, for removal in reverse order at the end.
    std::vector<devlink_trap> in;
    for (const row& r : rows) {
        SCOPED_TRACE(r.trap.name ? r.trap.name : "(null)");
        EXPECT_EQ(devl_traps_register(dl, &r.trap, 1, nullptr), r.err);
        if (!r.err)
            in.push_back(r.trap);
    }
    // A batch whose third trap fails leaves nothing behind: the two before
    // it are finished in reverse order, each announced as gone.
    static const devlink_trap batch[] = {{DEVLINK_TRAP_TYPE_DROP, A0, false, 110, "b1", 30, 0},
                                         {DEVLINK_TRAP_TYPE_DROP, A0, false, 111, "b2", 30, 0},
                                         {DEVLINK_TRAP_TYPE_DROP, A0, false, 112, "b3", 30, 0}};
    // Discards the earlier announcements, so that heard() below returns those of the batch alone.
    drain(l);
    tm.calls.clear();
    tm.fail["init b3"] = -EIO;
    EXPECT_EQ(devl_traps_register(dl, batch, 3, nullptr), -EIO);
    // b3 gets no fini, because its init did not succeed.
    EXPECT_EQ(tm.calls, (std::vector<std::string>{"init b1", "init b2", "init b3", "fini b2", "fini b1"}));
    // Command 63 announces a trap and 64 its removal. b3 does not appear, so a trap is announced
    // only after its init has succeeded.
    EXPECT_EQ(heard(), (std::vector<std::string>{"63 b1", "63 b2", "64 b2", "64 b1"}));
    // Groups: the same rules over the group table.
    using G = devlink_trap_group;
    // Generic group ids end at 26. "lacp" is refused with id 8 because that id belongs to "lldp",
    // "own" because 26 is not free for drivers, and "pol9" because policer 9 is not registered.
    // Accepted groups are removed at once, so these rows do not depend on each other.
    struct grow {
        devlink_trap_group g;
        int err;
    } grows[] = {
        {G{"eapol", 26, true, 0}, 0},       {G{"eapol2", 27, true, 0}, -EINVAL}, {G{"lacp", 8, true, 0}, -EINVAL},
        {G{"own", 26, false, 0}, -EINVAL},  {G{"lldp", 40, false, 0}, -EEXIST},  {G{"mine", 31, false, 0}, -EEXIST},
        {G{"pol9", 32, false, 9}, -EINVAL}, {G{"pol2", 33, false, 2}, 0},
    };
    for (const grow& r : grows) {
        SCOPED_TRACE(r.g.name);
        EXPECT_EQ(devl_trap_groups_register(dl, &r.g, 1), r.err);
        if (!r.err)
            devl_trap_groups_unregister(dl, &r.g, 1);
    }
    drain(l);
    tm.calls.clear();
    // There is no group fini hook, so the roll-back shows in the announcements: g1 comes and goes,
    // and g2 is not announced.
    tm.fail["ginit g2"] = -ENOSPC;
    static const devlink_trap_group gbatch[] = {{"g1", 40, false, 0}, {"g2", 41, false, 0}};
    EXPECT_EQ(devl_trap_groups_register(dl, gbatch, 2), -ENOSPC);
    EXPECT_EQ(heard(), (std::vector<std::string>{"67 g1", "68 g1"}));
    // Policers: id 0, inverted limits, a taken id, a failing init.
    using P = devlink_trap_policer;
    // In the second row the highest rate 1 is below the lowest rate 2, and in the third the same
    // holds for the burst. Equal limits, as in the last row, are accepted.
    struct prow {
        devlink_trap_policer p;
        int err;
    } prows[] = {
        {P{0, 1, 1, 2, 1, 2, 1}, -EINVAL}, {P{5, 1, 1, 1, 2, 2, 1}, -EINVAL}, {P{5, 1, 1, 2, 1, 1, 2}, -EINVAL},
        {P{1, 1, 1, 2, 1, 2, 1}, -EEXIST}, {P{5, 1, 1, 1, 1, 1, 1}, 0},
    };
    for (const prow& r : prows) {
        SCOPED_TRACE(r.p.id);
        EXPECT_EQ(devl_trap_policers_register(dl, &r.p, 1), r.err);
        if (!r.err)
            devl_trap_policers_unregister(dl, &r.p, 1);
    }
    static const devlink_trap_policer pbatch[] = {{6, 1, 1, 1, 1, 1, 1}, {7, 1, 1, 1, 1, 1, 1}};
    tm.calls.clear();
    tm.fail["pinit 7"] = -EBUSY;
    EXPECT_EQ(devl_trap_policers_register(dl, pbatch, 2), -EBUSY);
    // As with the traps, the policer that failed its init is not finished; the one before it is.
    EXPECT_EQ(tm.calls, (std::vector<std::string>{"pinit 6", "pinit 7", "pfini 6"}));
    drain(l);

    // The test reads i before it is decreased, so the body runs from the last index down to 0 and
    // an empty list is skipped.
    for (size_t i = in.size(); i--;)
        devl_traps_unregister(dl, &in[i], 1);
    devl_trap_groups_unregister(dl, groups, 3);
    devl_trap_policers_unregister(dl, policers, 2);
    devl_unlock(dl);
    auto r = records(get(DEVLINK_CMD_TRAP_GET, DEVLINK_ATTR_TRAP_NAME, "own"));
    // With the traps gone the request gets an error and no record.
    EXPECT_TRUE(r.empty());

    // A driver without trap_init registers no trap.
    devlink* bare = devlink_alloc(&no_init_ops, 0, &dev->dev);
    ASSERT_NE(bare, nullptr);
    devl_lock(bare);
    EXPECT_EQ(devl_traps_register(bare, traps, 1, nullptr), -EINVAL);
    devl_unlock(bare);
    devlink_free(bare);
}

// The generic ids, names and types as drivers know them.
const char* const generic_trap_names[] = {
    "source_mac_is_multicast",
    "vlan_tag_mismatch",
    "ingress_vlan_filter",
    "ingress_spanning_tree_filter",
    "port_list_is_empty",
    "port_loopback_filter",
    "blackhole_route",
    "ttl_value_is_too_small",
    "tail_drop",
    "non_ip",
    "uc_dip_over_mc_dmac",
    "dip_is_loopback_address",
    "sip_is_mc",
    "sip_is_loopback_address",
    "ip_header_corrupted",
    "ipv4_sip_is_limited_bc",
    "ipv6_mc_dip_reserved_scope",
    "ipv6_mc_dip_interface_local_scope",
    "mtu_value_is_too_small",
    "unresolved_neigh",
    "mc_reverse_path_forwarding",
    "reject_route",
    "ipv4_lpm_miss",
    "ipv6_lpm_miss",
    "non_routable_packet",
    "decap_error",
    "overlay_smac_is_mc",
    "ingress_flow_action_drop",
    "egress_flow_action_drop",
    "stp",
    "lacp",
    "lldp",
    "igmp_query",
    "igmp_v1_report",
    "igmp_v2_report",
    "igmp_v3_report",
    "igmp_v2_leave",
    "mld_query",
    "mld_v1_report",
    "mld_v2_report",
    "mld_v1_done",
    "ipv4_dhcp",
    "ipv6_dhcp",
    "arp_request",
    "arp_response",
    "arp_overlay",
    "ipv6_neigh_solicit",
    "ipv6_neigh_advert",
    "ipv4_bfd",
    "ipv6_bfd",
    "ipv4_ospf",
    "ipv6_ospf",
    "ipv4_bgp",
    "ipv6_bgp",
    "ipv4_vrrp",
    "ipv6_vrrp",
    "ipv4_pim",
    "ipv6_pim",
    "uc_loopback",
    "local_route",
    "external_route",
    "ipv6_uc_dip_link_local_scope",
    "ipv6_dip_all_nodes",
    "ipv6_dip_all_routers",
    "ipv6_router_solicit",
    "ipv6_router_advert",
    "ipv6_redirect",
    "ipv4_router_alert",
    "ipv6_router_alert",
    "ptp_event",
    "ptp_general",
    "flow_action_sample",
    "flow_action_trap",
    "early_drop",
    "vxlan_parsing",
    "llc_snap_parsing",
    "vlan_parsing",
    "pppoe_ppp_parsing",
    "mpls_parsing",
    "arp_parsing",
    "ip_1_parsing",
    "ip_n_parsing",
    "gre_parsing",
    "udp_parsing",
    "tcp_parsing",
    "ipsec_parsing",
    "sctp_parsing",
    "dccp_parsing",
    "gtp_parsing",
    "esp_parsing",
    "blackhole_nexthop",
    "dmac_filter",
    "eapol",
    "locked_port",
};
// The index is the generic group id: "stp" is 6 and "eapol" is 26.
const char* const generic_group_names[] = {
    "l2_drops",
    "l3_drops",
    "l3_exceptions",
    "buffer_drops",
    "tunnel_drops",
    "acl_drops",
    "stp",
    "lacp",
    "lldp",
    "mc_snooping",
    "dhcp",
    "neigh_discovery",
    "bfd",
    "ospf",
    "bgp",
    "vrrp",
    "pim",
    "uc_loopback",
    "local_delivery",
    "external_delivery",
    "ipv6",
    "ptp_event",
    "ptp_general",
    "acl_sample",
    "acl_trap",
    "parser_error_drops",
    "eapol",
};
// The ids are indexes into generic_trap_names: 7 is the TTL trap, 29 "stp" and 92 "eapol". Ids
// outside the listed ranges are drop traps.
devlink_trap_type generic_type(u16 id)
{
    if (id == 7 || (id >= 18 && id <= 23) || id == 25)
        return DEVLINK_TRAP_TYPE_EXCEPTION;
    if ((id >= 29 && id <= 72) || id == 92)
        return DEVLINK_TRAP_TYPE_CONTROL;
    return DEVLINK_TRAP_TYPE_DROP;
}

TEST_F(Traps, EveryGenericTrapAndGroupRegisters)
{
    start(&plain_ops);
    std::vector<devlink_trap_group> g;
    for (u16 id = 0; id < 27; id++)
        g.push_back({generic_group_names[id], id, true, 0});
    std::vector<devlink_trap> t, wrong_type, wrong_name;
    for (u16 id = 0; id < 94; id++) {
        // Spreads the traps over all 27 groups; id 93 lands in group 93 % 27 = 12, "bfd". The
        // group is free to choose here, as registration ties a generic trap to its name and type.
        t.push_back({generic_type(id), devlink_trap_action(0), true, id, generic_trap_names[id], u16(id % 27), 0});
        wrong_type.push_back(t.back());
        // Steps to the next of the three types and wraps, so the type is valid in itself but wrong
        // for this id.
        wrong_type.back().type = devlink_trap_type((generic_type(id) + 1) % 3);
        wrong_name.push_back(t.back());
        // Takes the next id's name; the last id wraps round to the first name.
        wrong_name.back().name = generic_trap_names[(id + 1) % 94];
    }
    // This test does not hold the instance lock, so it uses the devlink_ calls rather than the
    // devl_ ones.
    ASSERT_EQ(devlink_trap_groups_register(dl, g.data(), g.size()), 0);
    // The wrong variants are tried before the correct traps are registered, so a refusal cannot
    // come from a name already in use.
    for (u16 id = 0; id < 94; id++) {
        EXPECT_EQ(devlink_traps_register(dl, &wrong_type[id], 1, nullptr), -EINVAL) << id;
        EXPECT_EQ(devlink_traps_register(dl, &wrong_name[id], 1, nullptr), -EINVAL) << id;
    }
    ASSERT_EQ(devlink_traps_register(dl, t.data(), t.size(), nullptr), 0);
    // Each is reported with its type and generic mark, in its group.
    auto m = req(DEVLINK_CMD_TRAP_GET, NLM_F_REQUEST | NLM_F_DUMP);
    auto recs = records(ask(m));
    ASSERT_EQ(recs.size(), 94u);
    // A dump follows registration order and the traps went in by id, so recs[id] is the trap with
    // that id.
    for (u16 id = 0; id < 94; id++) {
        EXPECT_EQ(recs[id].s(DEVLINK_ATTR_TRAP_NAME), generic_trap_names[id]);
        EXPECT_EQ(recs[id].get(DEVLINK_ATTR_TRAP_TYPE)->data, std::vector<u8>{u8(generic_type(id))}) << id;
        EXPECT_NE(recs[id].get(DEVLINK_ATTR_TRAP_GENERIC), nullptr);
        EXPECT_EQ(recs[id].s(DEVLINK_ATTR_TRAP_GROUP_NAME), generic_group_names[id % 27]);
    }
    // A driver's own trap or group may take none of these names.
    for (u16 id = 0; id < 94; id++) {
        // Id 500 is open to drivers and group 0 is registered, which leaves the name as the reason
        // for the refusal.
        devlink_trap own{DEVLINK_TRAP_TYPE_DROP, devlink_trap_action(0), false, 500, generic_trap_names[id], 0, 0};
        EXPECT_EQ(devlink_traps_register(dl, &own, 1, nullptr), -EEXIST) << id;
    }
    for (u16 id = 0; id < 27; id++) {
        devlink_trap_group own{generic_group_names[id], 60, false, 0};
        EXPECT_EQ(devlink_trap_groups_register(dl, &own, 1), -EEXIST) << id;
    }
    // The traps go first, since they refer to the groups.
    devlink_traps_unregister(dl, t.data(), t.size());
    devlink_trap_groups_unregister(dl, g.data(), g.size());
}

TEST_F(Traps, RecordsGetAndDump)
{
    start(&plain_ops);
    // Nothing registered: every get is unsupported.
    EXPECT_EQ(ack(get(DEVLINK_CMD_TRAP_GET, DEVLINK_ATTR_TRAP_NAME, "stp")), -EOPNOTSUPP);
    EXPECT_EQ(ack(get(DEVLINK_CMD_TRAP_GROUP_GET, DEVLINK_ATTR_TRAP_GROUP_NAME, "stp")), -EOPNOTSUPP);
    EXPECT_EQ(ack(get_policer(1)), -EOPNOTSUPP);
    install();

    auto r = records(get(DEVLINK_CMD_TRAP_GET, DEVLINK_ATTR_TRAP_NAME, "stp"));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].cmd, DEVLINK_CMD_TRAP_NEW);
    EXPECT_EQ(r[0].s(DEVLINK_ATTR_BUS_NAME), "testbus");
    EXPECT_EQ(r[0].s(DEVLINK_ATTR_TRAP_GROUP_NAME), "stp");
    // 2 is the control type; drop is 0 and exception is 1.
    EXPECT_EQ(r[0].get(DEVLINK_ATTR_TRAP_TYPE)->data, std::vector<u8>{2});
    EXPECT_NE(r[0].get(DEVLINK_ATTR_TRAP_GENERIC), nullptr);
    EXPECT_EQ(r[0].get(DEVLINK_ATTR_TRAP_ACTION)->data, std::vector<u8>{0});
    // Attributes 0 and 1 of the nest stand for the IN_PORT and COOKIE bits of the trap's mask.
    EXPECT_NE(find_attr(r[0].metadata, 0), nullptr);
    EXPECT_NE(find_attr(r[0].metadata, 1), nullptr);
    EXPECT_EQ(r[0].stats_raw_type, DEVLINK_ATTR_STATS | NLA_F_NESTED);
    // No drop counter hook: packets and bytes only.
    EXPECT_EQ(find_attr(r[0].stats, 2), nullptr);
    // In the statistics nest, attribute 0 counts packets, 1 counts bytes and 2 holds the driver's
    // drop counter.
    EXPECT_EQ(r[0].u64v(r[0].stats, 0), 0u);
    EXPECT_EQ(r[0].u64v(r[0].stats, 1), 0u);

    r = records(get(DEVLINK_CMD_TRAP_GET, DEVLINK_ATTR_TRAP_NAME, "my_exception"));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].get(DEVLINK_ATTR_TRAP_GENERIC), nullptr);
    EXPECT_EQ(r[0].s(DEVLINK_ATTR_TRAP_GROUP_NAME), "mine");
    EXPECT_EQ(r[0].get(DEVLINK_ATTR_TRAP_ACTION)->data, std::vector<u8>{1});
    EXPECT_TRUE(r[0].metadata.empty());
    // A trap without metadata still carries the nest, only empty.
    ASSERT_NE(r[0].get(DEVLINK_ATTR_TRAP_METADATA), nullptr);

    r = records(get(DEVLINK_CMD_TRAP_GROUP_GET, DEVLINK_ATTR_TRAP_GROUP_NAME, "l2_drops"));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].cmd, DEVLINK_CMD_TRAP_GROUP_NEW);
    EXPECT_NE(r[0].get(DEVLINK_ATTR_TRAP_GENERIC), nullptr);
    // The binding comes from the initial policer id in the group's definition; no request has set
    // it.
    EXPECT_EQ(r[0].get(DEVLINK_ATTR_TRAP_POLICER_ID)->u32v(), 1u);
    r = records(get(DEVLINK_CMD_TRAP_GROUP_GET, DEVLINK_ATTR_TRAP_GROUP_NAME, "mine"));
    ASSERT_EQ(r.size(), 1u);
    // Initial policer 0 leaves the attribute out instead of reporting an id of 0.
    EXPECT_EQ(r[0].get(DEVLINK_ATTR_TRAP_POLICER_ID), nullptr);
    EXPECT_EQ(r[0].get(DEVLINK_ATTR_TRAP_GENERIC), nullptr);

    r = records(get_policer(1));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].cmd, DEVLINK_CMD_TRAP_POLICER_NEW);
    EXPECT_EQ(r[0].u64v(r[0].a, DEVLINK_ATTR_TRAP_POLICER_RATE), 500u);
    EXPECT_EQ(r[0].u64v(r[0].a, DEVLINK_ATTR_TRAP_POLICER_BURST), 50u);
    // Without the driver's counter hook a policer record has no statistics nest at all, unlike a
    // trap record, which still has packets and bytes.
    EXPECT_EQ(r[0].get(DEVLINK_ATTR_STATS), nullptr);

    // Unknown or unnamed objects.
    struct miss {
        u8 cmd;
        u16 attr;
        const char* name;
        const char* text;
    } misses[] = {
        {DEVLINK_CMD_TRAP_GET, DEVLINK_ATTR_TRAP_NAME, "nope", "Device did not register this trap"},
        {DEVLINK_CMD_TRAP_GET, 0, nullptr, "Device did not register this trap"},
        {DEVLINK_CMD_TRAP_GROUP_GET, DEVLINK_ATTR_TRAP_GROUP_NAME, "nope", "Device did not register this trap group"},
        {DEVLINK_CMD_TRAP_SET, DEVLINK_ATTR_TRAP_NAME, "nope", "Device did not register this trap"},
        {DEVLINK_CMD_TRAP_GROUP_SET, DEVLINK_ATTR_TRAP_GROUP_NAME, "nope", "Device did not register this trap group"},
    };
    // With objects registered the code is -ENOENT, while the empty lists above gave -EOPNOTSUPP.
    // The set commands carry no action here, so the failure comes from the lookup of the name.
    for (const miss& m : misses) {
        auto ans = get(m.cmd, m.attr, m.name);
        EXPECT_EQ(ack(ans), -ENOENT) << int(m.cmd);
        EXPECT_TRUE(says(ans, m.text)) << int(m.cmd);
    }
    auto ans = get_policer(9);
    EXPECT_EQ(ack(ans), -ENOENT);
    EXPECT_TRUE(says(ans, "Device did not register this trap policer"));

    // Dumps list each kind in registration order.
    struct dumped {
        u8 cmd;
        u16 attr;
        std::vector<std::string> names;
    } dumps[] = {
        {DEVLINK_CMD_TRAP_GET, DEVLINK_ATTR_TRAP_NAME, {"ingress_vlan_filter", "stp", "my_exception", "my_drop"}},
        {DEVLINK_CMD_TRAP_GROUP_GET, DEVLINK_ATTR_TRAP_GROUP_NAME, {"l2_drops", "stp", "mine"}},
        {DEVLINK_CMD_TRAP_POLICER_GET, DEVLINK_ATTR_TRAP_POLICER_ID, {"1", "2"}},
    };
    for (const dumped& d : dumps) {
        auto m = req(d.cmd, NLM_F_REQUEST | NLM_F_DUMP);
        std::vector<std::string> names;
        // Policers have no name, so their id is compared as text.
        for (const record& x : records(ask(m)))
            names.push_back(d.attr == DEVLINK_ATTR_TRAP_POLICER_ID ? std::to_string(x.get(d.attr)->u32v())
                                                                   : x.s(d.attr));
        EXPECT_EQ(names, d.names) << int(d.cmd);
    }
}

TEST_F(Traps, DumpResumesAcrossMessages)
{
    start(&plain_ops);
    install();
    // Enough driver traps to fill several dump messages.
    std::vector<devlink_trap> many;
    std::vector<std::string> names;
    // All names are built before their c_str() pointers are taken in the next loop, because a
    // growing vector moves its strings and would leave the pointers dangling.
    for (u16 i = 0; i < 120; i++)
        names.push_back("driver_trap_with_a_long_name_" + std::to_string(i));
    for (u16 i = 0; i < 120; i++)
        many.push_back({DEVLINK_TRAP_TYPE_DROP, devlink_trap_action(0), false, u16(200 + i), names[i].c_str(), 30, 0});
    ASSERT_EQ(devlink_traps_register(dl, many.data(), many.size(), nullptr), 0);
    auto m = req(DEVLINK_CMD_TRAP_GET, NLM_F_REQUEST | NLM_F_DUMP);
    m.fix();
    ASSERT_EQ(send(s, m), int(m.b.size()));
    auto ans = drain(s);
    std::vector<std::string> got;
    for (const record& x : records(ans))
        got.push_back(x.s(DEVLINK_ATTR_TRAP_NAME));
    // The four traps from install() were registered first. Comparing the full list in order shows
    // a trap that is lost or repeated where one message ends and the next begins.
    std::vector<std::string> want{"ingress_vlan_filter", "stp", "my_exception", "my_drop"};
    want.insert(want.end(), names.begin(), names.end());
    EXPECT_EQ(got, want);
    // Must happen before the test returns: the traps and their names are local, and TearDown
    // removes the group they belong to.
    devlink_traps_unregister(dl, many.data(), many.size());
}

TEST_F(Traps, TrapSetKeepsNonDropTraps)
{
    start(&plain_ops);
    install();
    std::vector<nl_msg> ans;
    // A control trap keeps its action and the request succeeds.
    tm.calls.clear();
    EXPECT_EQ(set(DEVLINK_CMD_TRAP_SET, DEVLINK_ATTR_TRAP_NAME, "stp", 1, -1, &ans), 0);
    // The text arrives with a successful ack, so the warning does not mean that the request
    // failed.
    EXPECT_TRUE(says(ans, "Cannot change action of non-drop traps. Skipping"));
    EXPECT_TRUE(tm.calls.empty());
    EXPECT_EQ(action_of("stp"), 0);
    // Its current action is still handed to the driver.
    EXPECT_EQ(set(DEVLINK_CMD_TRAP_SET, DEVLINK_ATTR_TRAP_NAME, "stp", 0), 0);
    // Asking for the action a trap already has is not a change, so the non-drop rule does not stop
    // it.
    EXPECT_EQ(tm.calls, std::vector<std::string>{"action stp 0"});
    // A drop trap changes; a refused change keeps the old action.
    EXPECT_EQ(set(DEVLINK_CMD_TRAP_SET, DEVLINK_ATTR_TRAP_NAME, "my_drop", 2), 0);
    EXPECT_EQ(action_of("my_drop"), 2);
    tm.fail["action my_drop 0"] = -EPERM;
    EXPECT_EQ(set(DEVLINK_CMD_TRAP_SET, DEVLINK_ATTR_TRAP_NAME, "my_drop", 0), -EPERM);
    // The driver is asked first and the recorded action follows only when it agrees.
    EXPECT_EQ(action_of("my_drop"), 2);
    // No action: nothing to do. An action past 2 is refused.
    tm.calls.clear();
    // The trap exists and the request asks for nothing, so it succeeds without a call to the
    // driver.
    EXPECT_EQ(set(DEVLINK_CMD_TRAP_SET, DEVLINK_ATTR_TRAP_NAME, "my_drop", -1), 0);
    EXPECT_EQ(set(DEVLINK_CMD_TRAP_SET, DEVLINK_ATTR_TRAP_NAME, "my_drop", 3, -1, &ans), -EINVAL);
    EXPECT_TRUE(says(ans, "Invalid trap action"));
    EXPECT_TRUE(tm.calls.empty());
}

TEST_F(Traps, GroupSetWithoutGroupHooks)
{
    start(&plain_ops);
    install();
    std::vector<nl_msg> ans;
    // Each trap of "mine" in list order: the exception trap is skipped, the
    // drop trap changes.
    tm.calls.clear();
    EXPECT_EQ(set(DEVLINK_CMD_TRAP_GROUP_SET, DEVLINK_ATTR_TRAP_GROUP_NAME, "mine", 0, -1, &ans), 0);
    // With no group hook the action goes to the driver one trap at a time, and the exception trap
    // does not reach it.
    EXPECT_EQ(tm.calls, std::vector<std::string>{"action my_drop 0"});
    EXPECT_EQ(action_of("my_exception"), 1);
    EXPECT_EQ(action_of("my_drop"), 0);
    // A policer needs the driver's group hook.
    EXPECT_EQ(set(DEVLINK_CMD_TRAP_GROUP_SET, DEVLINK_ATTR_TRAP_GROUP_NAME, "mine", -1, 1), -EOPNOTSUPP);
    // The action went through before the policer failed.
    EXPECT_EQ(set(DEVLINK_CMD_TRAP_GROUP_SET, DEVLINK_ATTR_TRAP_GROUP_NAME, "mine", 2, 1, &ans), -EOPNOTSUPP);
    // The action reached my_drop before the policer was refused, and it is not rolled back. The
    // text tells the sender so.
    EXPECT_TRUE(says(ans, "Trap group set failed, but some changes were committed already"));
    EXPECT_EQ(action_of("my_drop"), 2);
    // The first driver error ends the walk.
    tm.fail["action my_drop 1"] = -EIO;
    // Policer 1 is in the request too, but the failing action ends it before the policer is looked
    // at. Nothing was committed by then, so the text about committed changes must be absent.
    EXPECT_EQ(set(DEVLINK_CMD_TRAP_GROUP_SET, DEVLINK_ATTR_TRAP_GROUP_NAME, "mine", 1, 1, &ans), -EIO);
    EXPECT_FALSE(says(ans, "committed already"));
    // An action past 2 is refused for a group just as for a single trap.
    EXPECT_EQ(set(DEVLINK_CMD_TRAP_GROUP_SET, DEVLINK_ATTR_TRAP_GROUP_NAME, "mine", 5), -EINVAL);
}

TEST_F(Traps, GroupSetWithGroupHooks)
{
    start(&hooked_ops);
    install();
    std::vector<nl_msg> ans;
    tm.calls.clear();
    EXPECT_EQ(set(DEVLINK_CMD_TRAP_GROUP_SET, DEVLINK_ATTR_TRAP_GROUP_NAME, "mine", 0), 0);
    // The group hook replaces the calls for the single traps.
    EXPECT_EQ(tm.calls, std::vector<std::string>{"gaction mine 0"});
    // The recorded action of a non-drop trap stays as it was even though the driver was told about
    // the whole group.
    EXPECT_EQ(action_of("my_exception"), 1);
    EXPECT_EQ(action_of("my_drop"), 0);
    // The valid action is committed, the unknown policer fails the rest.
    tm.calls.clear();
    EXPECT_EQ(set(DEVLINK_CMD_TRAP_GROUP_SET, DEVLINK_ATTR_TRAP_GROUP_NAME, "mine", 2, 7, &ans), -ENOENT);
    EXPECT_TRUE(says(ans, "Trap group set failed, but some changes were committed already"));
    // There is no "gset" entry: the policer id is resolved before the driver is called, so the
    // driver does not see an unknown one.
    EXPECT_EQ(tm.calls, std::vector<std::string>{"gaction mine 2"});
    EXPECT_EQ(action_of("my_drop"), 2);
    // Alone, the unknown policer says so.
    EXPECT_EQ(set(DEVLINK_CMD_TRAP_GROUP_SET, DEVLINK_ATTR_TRAP_GROUP_NAME, "mine", -1, 7, &ans), -ENOENT);
    EXPECT_TRUE(says(ans, "Device did not register this trap policer"));
    // Bind, refuse, unbind.
    EXPECT_EQ(set(DEVLINK_CMD_TRAP_GROUP_SET, DEVLINK_ATTR_TRAP_GROUP_NAME, "mine", -1, 2), 0);
    auto r = records(get(DEVLINK_CMD_TRAP_GROUP_GET, DEVLINK_ATTR_TRAP_GROUP_NAME, "mine"));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].get(DEVLINK_ATTR_TRAP_POLICER_ID)->u32v(), 2u);
    tm.fail["gset mine 1"] = -EBUSY;
    EXPECT_EQ(set(DEVLINK_CMD_TRAP_GROUP_SET, DEVLINK_ATTR_TRAP_GROUP_NAME, "mine", -1, 1), -EBUSY);
    r = records(get(DEVLINK_CMD_TRAP_GROUP_GET, DEVLINK_ATTR_TRAP_GROUP_NAME, "mine"));
    // After the refusal the group still reports policer 2, the last one the driver accepted.
    EXPECT_EQ(r[0].get(DEVLINK_ATTR_TRAP_POLICER_ID)->u32v(), 2u);
    tm.calls.clear();
    // Policer id 0 unbinds: the hook gets a null policer, and the group's record loses the
    // attribute.
    EXPECT_EQ(set(DEVLINK_CMD_TRAP_GROUP_SET, DEVLINK_ATTR_TRAP_GROUP_NAME, "mine", -1, 0), 0);
    EXPECT_EQ(tm.calls, std::vector<std::string>{"gset mine -"});
    r = records(get(DEVLINK_CMD_TRAP_GROUP_GET, DEVLINK_ATTR_TRAP_GROUP_NAME, "mine"));
    EXPECT_EQ(r[0].get(DEVLINK_ATTR_TRAP_POLICER_ID), nullptr);
    // A failing group hook changes no trap.
    tm.fail["gaction mine 1"] = -EIO;
    EXPECT_EQ(set(DEVLINK_CMD_TRAP_GROUP_SET, DEVLINK_ATTR_TRAP_GROUP_NAME, "mine", 1), -EIO);
    // The action of 2 comes from the request above that failed on its policer.
    EXPECT_EQ(action_of("my_drop"), 2);
}

TEST_F(Traps, PolicerSetChecksLimits)
{
    start(&hooked_ops);
    install();
    // Limits: rate 100..1000, burst 10..100; current 500 and 50.
    struct row {
        long rate, burst;  // -1: attribute absent
        int err;
        const char* text;
    } rows[] = {
        {99, -1, -EINVAL, "Policer rate lower than limit"},
        {1001, -1, -EINVAL, "Policer rate higher than limit"},
        {-1, 9, -EINVAL, "Policer burst size lower than limit"},
        {-1, 101, -EINVAL, "Policer burst size higher than limit"},
        {99, 101, -EINVAL, "Policer rate lower than limit"},
        {100, 100, 0, nullptr},
        {1000, -1, 0, nullptr},
        {-1, 10, 0, nullptr},
    };
    // The values expected in force; only an accepted row changes them, and just the parts it
    // carries.
    u64 rate = 500, burst = 50;
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.rate) + " " + std::to_string(r.burst));
        // An absent value of -1 turns into a huge number here, but it is not sent, as the pointer
        // passed on is then null.
        u64 ra = u64(r.rate), bu = u64(r.burst);
        std::vector<nl_msg> ans;
        // The row with both values out of range expects the text about the rate, so the rate is
        // checked before the burst.
        EXPECT_EQ(policer_set(1, r.rate >= 0 ? &ra : nullptr, r.burst >= 0 ? &bu : nullptr, &ans), r.err);
        if (r.text) {
            EXPECT_TRUE(says(ans, r.text));
        }
        if (!r.err) {
            if (r.rate >= 0)
                rate = ra;
            if (r.burst >= 0)
                burst = bu;
        }
        // Read back after every row, so refused requests are shown to leave the record alone. The
        // accepted rows give 100 and 100, then 1000 and 100, then 1000 and 10: an absent value
        // keeps its current setting.
        auto rec = records(get_policer(1));
        ASSERT_EQ(rec.size(), 1u);
        EXPECT_EQ(rec[0].u64v(rec[0].a, DEVLINK_ATTR_TRAP_POLICER_RATE), rate);
        EXPECT_EQ(rec[0].u64v(rec[0].a, DEVLINK_ATTR_TRAP_POLICER_BURST), burst);
        // Until the first accepted request the hook has stored nothing, so the initial values of
        // policer 1 apply.
        std::string device = tm.policer.count(1) ? tm.policer[1] : "500 50";
        EXPECT_EQ(device, std::to_string(rate) + " " + std::to_string(burst));
    }
    // Only a burst: the current rate is checked against the limits again.
    u64 one = 1;
    std::vector<nl_msg> ans;
    tm.calls.clear();
    // The burst of 1 is within its limits, but policer 2 still has its initial rate of 5000, above
    // the highest rate of 1000. The driver is not called.
    EXPECT_EQ(policer_set(2, nullptr, &one, &ans), -EINVAL);
    EXPECT_TRUE(says(ans, "Policer rate higher than limit"));
    EXPECT_TRUE(tm.calls.empty());
    u64 ok = 1000;
    EXPECT_EQ(policer_set(2, &ok, nullptr), 0);
    // The hook gets both values, the burst of 1 being the current one.
    EXPECT_EQ(tm.calls.back(), "pset 2 1000 1");
    // A driver refusal keeps the values.
    tm.fail["pset 1 700 10"] = -EIO;
    u64 seven = 700;
    // The request carries just the rate; the 10 in the planned failure is the burst that the last
    // accepted row left in force.
    EXPECT_EQ(policer_set(1, &seven, nullptr), -EIO);
    auto rec = records(get_policer(1));
    EXPECT_EQ(rec[0].u64v(rec[0].a, DEVLINK_ATTR_TRAP_POLICER_RATE), 1000u);
    // The drop counter rides in the statistics nest; its failure cancels
    // the record.
    tm.drops = 77;
    rec = records(get_policer(1));
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].u64v(rec[0].stats, 2), 77u);
    tm.fail["pdrops 1"] = -EIO;
    // The driver's own -EIO does not reach the sender of a policer request, whereas a failing trap
    // counter passes its code on.
    EXPECT_EQ(ack(get_policer(1)), -EMSGSIZE);
}

TEST_F(Traps, PolicerSetNeedsTheHook)
{
    start(&no_init_ops);
    u64 v = 1;
    // No policer is registered yet, so this refusal does not depend on the id.
    EXPECT_EQ(policer_set(1, &v, nullptr), -EOPNOTSUPP);
    devl_lock(dl);
    ASSERT_EQ(devl_trap_policers_register(dl, policers, 2), 0);
    // Set by hand, as install() is not used here, so that TearDown unregisters the policers.
    policers_in = true;
    devl_unlock(dl);
    // 200 lies within policer 1's limits of 100 to 1000, which leaves the absent set hook as the
    // reason for the refusal.
    v = 200;
    EXPECT_EQ(policer_set(1, &v, nullptr), -EOPNOTSUPP);
    EXPECT_EQ(records(get_policer(1)).size(), 1u);
}

TEST_F(Traps, ReportedPacketsAreCountedInFull)
{
    start(&hooked_ops);
    install();
    // The private pointer is the one install() passed when it registered the traps.
    EXPECT_EQ(devlink_trap_ctx_priv(tm.ctx.at("stp")), &tm);
    // Byte counts past 2^32, in the trap and its group.
    report("my_drop", 3000000000u);
    // Two reports of 3000000000 bytes make 6000000000, more than the 4294967295 a 32-bit counter
    // can hold.
    report("my_drop", 3000000000u);
    // Belongs to the same group, so the group's totals become 3 packets and 6000000100 bytes while
    // my_drop keeps 2 and 6000000000.
    report("my_exception", 100);
    tm.drops = 5;
    auto r = records(get(DEVLINK_CMD_TRAP_GET, DEVLINK_ATTR_TRAP_NAME, "my_drop"));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].u64v(r[0].stats, 0), 2u);
    EXPECT_EQ(r[0].u64v(r[0].stats, 1), 6000000000ull);
    EXPECT_EQ(r[0].u64v(r[0].stats, 2), 5u);
    r = records(get(DEVLINK_CMD_TRAP_GROUP_GET, DEVLINK_ATTR_TRAP_GROUP_NAME, "mine"));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].u64v(r[0].stats, 0), 3u);
    EXPECT_EQ(r[0].u64v(r[0].stats, 1), 6000000100ull);
    // The drop counter belongs to single traps, so a group's record has none even though the
    // driver has the hook.
    EXPECT_EQ(find_attr(r[0].stats, 2), nullptr);
    r = records(get(DEVLINK_CMD_TRAP_GROUP_GET, DEVLINK_ATTR_TRAP_GROUP_NAME, "stp"));
    EXPECT_EQ(r[0].u64v(r[0].stats, 0), 0u);
    // The drop counter's error fails the record with its own code.
    tm.fail["drops my_drop"] = -EIO;
    EXPECT_EQ(ack(get(DEVLINK_CMD_TRAP_GET, DEVLINK_ATTR_TRAP_NAME, "my_drop")), -EIO);
}

TEST_F(Traps, UnregistrationDisablesFirstAndAnnounces)
{
    start(&plain_ops);
    install();
    // Commands 3, 71, 67 and 63 announce the instance, a policer, a group and a trap; 4, 72, 68
    // and 64 announce their removal.
    EXPECT_EQ(heard(), (std::vector<std::string>{"3 -", "71 1", "71 2", "67 l2_drops", "67 stp", "67 mine",
                                                 "63 ingress_vlan_filter", "63 stp", "63 my_exception", "63 my_drop"}));
    // The instance's own announcements carry its traps in order, policers
    // first, and take them back in reverse.
    devlink_unregister(dl);
    auto gone = heard();
    // The ten last entries are the four traps, three groups, two policers and the instance itself.
    // Anything announced before them is not compared.
    std::vector<std::string> tail(gone.end() - 10, gone.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"64 my_drop", "64 my_exception", "64 stp", "64 ingress_vlan_filter",
                                              "68 mine", "68 stp", "68 l2_drops", "72 2", "72 1", "4 -"}));
    ASSERT_EQ(devlink_register(dl), 0);
    auto back = heard();
    // Skips whatever precedes the first policer; the nine entries from there are the two policers,
    // three groups and four traps.
    auto pos = std::find(back.begin(), back.end(), "71 1");
    ASSERT_NE(pos, back.end());
    EXPECT_EQ(std::vector<std::string>(pos, pos + 9),
              (std::vector<std::string>{"71 1", "71 2", "67 l2_drops", "67 stp", "67 mine", "63 ingress_vlan_filter",
                                        "63 stp", "63 my_exception", "63 my_drop"}));
    // Every trap is set to drop (in reverse order) before any is finished.
    tm.calls.clear();
    // Called here rather than left to TearDown, so that its calls and announcements can be
    // compared. The instance stays registered meanwhile.
    uninstall();
    // The groups leave no entry, since the driver has no hook for their removal. The control and
    // exception traps are set to drop as well, so the non-drop rule for requests does not apply
    // here.
    EXPECT_EQ(tm.calls, (std::vector<std::string>{"action my_drop 0", "action my_exception 0", "action stp 0",
                                                  "action ingress_vlan_filter 0", "fini my_drop", "fini my_exception",
                                                  "fini stp", "fini ingress_vlan_filter", "pfini 2", "pfini 1"}));
    // The same order as when the instance was unregistered, without the closing "4 -".
    EXPECT_EQ(heard(), (std::vector<std::string>{"64 my_drop", "64 my_exception", "64 stp", "64 ingress_vlan_filter",
                                                 "68 mine", "68 stp", "68 l2_drops", "72 2", "72 1"}));
}

}  // namespace
}  // namespace dltest
