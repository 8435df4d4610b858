// Generic netlink: the controller's answers, registration (ids, groups,
// events), dispatch rules, subscriptions, and policy dumps of a fixture
// family with every policy type and a self-nesting policy, decoded and
// compared with the table.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <map>

#include <orvek/capability.h>
#include <orvek/genetlink.h>

#include "support/as_caller.h"
#include "nl_fixture.h"

namespace nltest {

// The vector is a function-local static, so it exists by the first call no matter which file's
// initialisers run first. It sits outside the unnamed namespace because the C-linkage wrapper
// below appends to it. Its contents outlive a test, so the fixture's SetUp empties it.
std::vector<std::string>& module_requests()
{
    static std::vector<std::string> v;
    return v;
}

namespace {

using test_support::as_caller;
using test_support::CAP;

}  // namespace
}  // namespace nltest

// Follows the linker's --wrap convention: the part after __wrap_ is the mangled name of
// orvek::request_module(const char*, ...), so a change to that function's namespace, name or
// parameters needs a new name here. It formats the module name as the real function would, records
// it and loads nothing.
extern "C" int __wrap__ZN5orvek14request_moduleEPKcz(const char* fmt, ...)
{
    char name[96];
    va_list ap;
    va_start(ap, fmt);
    // Names over 95 characters are cut to fit the buffer and still end in a NUL.
    vsnprintf(name, sizeof(name), fmt, ap);
    va_end(ap);
    nltest::module_requests().push_back(name);
    // The value of -ENOENT: to the caller the module load has failed.
    return -2;
}

namespace nltest {
namespace {

// ---- The fixture family ----

enum { FX_ATTR_MAX = 24 };
// Entry 4 of the policy table points here, and the policy dump must report exactly 10 and 5000 for
// it.
const netlink_range_validation fx_range = {10, 5000};
// A length range up to 65535: no maximum is reported.
const netlink_range_validation fx_len_range = {0, 65535};

// Value-initialises the policy first, so bounds, mask and pointers that a caller does not set
// afterwards are zero or null.
nla_policy pk(u8 kind, u8 rule = 0, u16 len = 0)
{
    nla_policy p{};
    p.kind = kind;
    p.rule = rule;
    p.len = len;
    return p;
}
// The bounds are s16, so this form suits small limits; wider ones go through a range pointer, as
// entries 4 and 23 do. For a one-sided rule the unused bound is passed as 0: entry 9 has minimum
// -100 and no real maximum.
nla_policy pr(u8 kind, u8 rule, s16 min, s16 max)
{
    nla_policy p = pk(kind, rule);
    p.min = min;
    p.max = max;
    return p;
}
extern nla_policy fx_policy[FX_ATTR_MAX + 1];
// For a nest, len holds the highest attribute type of the nested policy, not a byte length. Entry
// 17 passes 24, and the dump must give 24 back as the nest's maximum type.
nla_policy pn(u8 kind, u16 len, const nla_policy* nested)
{
    nla_policy p = pk(kind, 0, len);
    p.nested_policy = nested;
    return p;
}
// The index is the attribute type, and PolicyDumpRebuildsTheTable checks entries by that number,
// so inserting or reordering a row means changing its expectations too. Entries 17 and 18 take the
// table's own address inside its initialiser; that address is already fixed, although the elements
// are not all filled in yet.
nla_policy fx_policy[FX_ATTR_MAX + 1] = {
    /* 0 */ pk(nla_kind_unspec),
    /* 1 */ pk(nla_kind_u8),
    /* 2 */ pr(nla_kind_u16, nla_rule_range, 3, 300),
    /* 3 */ [] { nla_policy p = pk(nla_kind_u32, nla_rule_mask); p.mask = 0xf0f0; return p; }(),
    /* 4 */ [] { nla_policy p = pk(nla_kind_u64, nla_rule_range_ptr); p.range = &fx_range; return p; }(),
    /* 5 */ pk(nla_kind_msecs),
    /* 6 */ pr(nla_kind_uint, nla_rule_max, 0, 77),
    /* 7 */ pr(nla_kind_s8, nla_rule_range, -5, 5),
    /* 8 */ pk(nla_kind_s16),
    /* 9 */ pr(nla_kind_s32, nla_rule_min, -100, 0),
    /* 10 */ pk(nla_kind_s64),
    /* 11 */ pk(nla_kind_sint),
    /* 12 */ pk(nla_kind_string, 0, 20),
    /* 13 */ pk(nla_kind_nul_string, 0, 15),
    /* 14 */ pr(nla_kind_binary, nla_rule_range, 4, 16),
    /* 15 */ pk(nla_kind_binary),
    /* 16 */ pk(nla_kind_flag),
    /* 17 */ pn(nla_kind_nested, FX_ATTR_MAX, fx_policy),
    /* 18 */ pn(nla_kind_nested_array, FX_ATTR_MAX, fx_policy),
    /* 19 */ [] { nla_policy p = pk(nla_kind_bitfield32); p.bitfield32_valid = 0x1234; return p; }(),
    /* 20 */ pk(nla_kind_reject),
    /* 21 */ pk(nla_kind_be16),
    /* 22 */ pk(nla_kind_be32),
    /* 23 */ [] { nla_policy p = pk(nla_kind_binary, nla_rule_range_ptr); p.range = &fx_len_range; return p; }(),
    /* 24 */ pn(nla_kind_nested, 0, nullptr),
};

std::vector<u8> fx_seen_cmds;
// The return value travels back in the acknowledgement, so a test can see from the answer whether
// parsing produced a table: 0 means info->attrs was set, -ENOTTY means it was null.
int fx_do(sk_buff*, genl_info* info)
{
    fx_seen_cmds.push_back(info->genlhdr->cmd);
    // Report whether an attribute table was handed over.
    return info->attrs ? 0 : -ENOTTY;
}
// The product is 0 for any buffer, which tells netlink that the dump is finished without a single
// record.
int fx_dump(sk_buff* skb, netlink_callback*) { return 0 * int(skb->len); }

// Three commands for three cases: 1 has both a do and a dump form, 2 has no dump form and needs
// the admin capability, and 7 lies above the family's strict start of 5. The dispatch and policy
// dump tests depend on these numbers.
const genl_small_ops fx_ops[3] = {
    {fx_do, fx_dump, 1, 0, 0, 0},
    {fx_do, nullptr, 2, 0, GENL_ADMIN_PERM, 0},
    {fx_do, nullptr, 7, 0, 0, 0},  // at or above the strict start
};
// The second group asks for CAP_SYS_ADMIN, which lets SubscriptionPermissions join one group and
// be refused the other under the same caller.
const genl_multicast_group fx_groups[2] = {{"fxa", 0}, {"fxb", GENL_MCAST_CAP_SYS_ADMIN}};

// Leaves id and mcgrp_offset zero for registration to fill in; the fixture reads an id of 0 as not
// yet registered. resv_start_op splits the commands: 1 and 2 get the lenient header checks, 7 the
// strict ones.
genl_family make_fx()
{
    genl_family f{};
    std::strcpy(f.name, "fixfam");
    f.version = 3;
    f.maxattr = FX_ATTR_MAX;
    f.policy = fx_policy;
    f.netnsok = true;
    f.small_ops = fx_ops;
    f.n_small_ops = 3;
    f.mcgrps = fx_groups;
    f.n_mcgrps = 2;
    f.resv_start_op = 5;
    return f;
}
// One object shared by the tests of this file. The first SetUp registers it and no test here
// unregisters it, so its id and group numbers stay put from one test to the next.
genl_family fx_family = make_fx();

// A family with no policy at all.
const genl_small_ops bare_ops[1] = {{fx_do, nullptr, 1, 0, 0, 0}};
// Leaves maxattr at 0 and policy null. The resv argument decides how command 1 is treated: with 5
// the command lies below the strict start (1 < 5), with 0 it lies above it.
genl_family make_bare(const char* name, u8 resv)
{
    genl_family f{};
    std::strcpy(f.name, name);
    f.version = 1;
    f.small_ops = bare_ops;
    f.n_small_ops = 1;
    f.resv_start_op = resv;
    return f;
}

// Gives each test a bound generic netlink socket and a registered fixture family. Tests build a
// request with genl(), add attributes, then pass it to ask(), which returns the queued answers;
// gattrs() then decodes the attributes of one answer.
class Genl : public NlTest {
protected:
    int fd = -1;
    void SetUp() override
    {
        NlTest::SetUp();
        module_requests().clear();
        fx_seen_cmds.clear();
        fd = nl_socket(NETLINK_GENERIC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(bind(fd, 0, 0), 0);
        // Registration happens once per process. A second attempt under the same name would fail
        // with -EEXIST, as the duplicate in RegistrationIdsGroupsAndEvents shows.
        if (fx_family.id <= 0) {
            ASSERT_EQ(genl_register_family(&fx_family), 0);
        }
    }
    // The default flags ask for an acknowledgement, so a successful do request still yields one
    // answer, with error 0. Tests that count data messages pass NLM_F_REQUEST alone to keep that
    // extra message out.
    msg_builder genl(u16 type, u8 cmd, u16 flags = NLM_F_REQUEST | NLM_F_ACK, u16 reserved = 0)
    {
        msg_builder m(type, flags, 11);
        genlmsghdr g{cmd, 1, reserved};
        // The generic header is 4 bytes: command, version, and a 16-bit reserved field that
        // DispatchRules sets to a nonzero value.
        m.raw(&g, 4);
        return m;
    }
    // Sends and returns every answer.
    std::vector<nl_msg> ask(msg_builder& m)
    {
        // A complete send returns the full message size. The drain that follows takes whatever is
        // queued on the socket, so after joining a group it can return events as well as answers.
        EXPECT_EQ(send(fd, m), int(m.b.size()));
        return drain(fd);
    }
    // Skips the 4-byte generic header that stands between the netlink header and the first
    // attribute. The payload must hold at least those 4 bytes, or the length would wrap around.
    static std::vector<attr_view> gattrs(const nl_msg& m) { return attrs(m.payload.data() + 4, m.payload.size() - 4); }
};

TEST_F(Genl, ControllerDescribesItself)
{
    auto m = genl(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, NLM_F_REQUEST);
    m.str(CTRL_ATTR_FAMILY_NAME, "nlctrl");
    auto ans = ask(m);
    ASSERT_EQ(ans.size(), 1u);
    EXPECT_EQ(ans[0].h.nlmsg_type, GENL_ID_CTRL);
    EXPECT_EQ(ans[0].payload[0], CTRL_CMD_NEWFAMILY);
    auto a = gattrs(ans[0]);
    EXPECT_EQ(find_attr(a, CTRL_ATTR_FAMILY_NAME)->str(), "nlctrl");
    // The id is a 16-bit attribute, so only the low half of the value read is compared.
    EXPECT_EQ(find_attr(a, CTRL_ATTR_FAMILY_ID)->u32v() & 0xffff, 16u);
    EXPECT_EQ(find_attr(a, CTRL_ATTR_VERSION)->u32v(), 2u);
    EXPECT_EQ(find_attr(a, CTRL_ATTR_HDRSIZE)->u32v(), 0u);
    EXPECT_EQ(find_attr(a, CTRL_ATTR_MAXATTR)->u32v(), 0u);
    auto ops = find_attr(a, CTRL_ATTR_OPS);
    ASSERT_NE(ops, nullptr);
    auto opl = attrs(ops->data.data(), ops->data.size());
    ASSERT_EQ(opl.size(), 2u);
    std::map<u32, u32> flags;
    for (size_t i = 0; i < opl.size(); i++) {
        // The nests are numbered by position from 1, not by command, so the command number has to
        // be read from inside each one; the map then makes the flag checks independent of order.
        EXPECT_EQ(opl[i].type, i + 1);
        auto in = attrs(opl[i].data.data(), opl[i].data.size());
        flags[find_attr(in, CTRL_ATTR_OP_ID)->u32v()] = find_attr(in, CTRL_ATTR_OP_FLAGS)->u32v();
    }
    // Command 3 is the family query, with a do and a dump form; command 10, the policy query, can
    // only be dumped.
    EXPECT_EQ(flags[3], u32(GENL_CMD_CAP_DO | GENL_CMD_CAP_DUMP | GENL_CMD_CAP_HASPOL));
    EXPECT_EQ(flags[10], u32(GENL_CMD_CAP_DUMP | GENL_CMD_CAP_HASPOL));
    auto grps = find_attr(a, CTRL_ATTR_MCAST_GROUPS);
    ASSERT_NE(grps, nullptr);
    auto gl = attrs(grps->data.data(), grps->data.size());
    ASSERT_EQ(gl.size(), 1u);
    auto g = attrs(gl[0].data.data(), gl[0].data.size());
    EXPECT_EQ(find_attr(g, CTRL_ATTR_MCAST_GRP_NAME)->str(), "notify");
    EXPECT_EQ(find_attr(g, CTRL_ATTR_MCAST_GRP_ID)->u32v(), 16u);
    // By id it is the same family.
    auto byid = genl(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, NLM_F_REQUEST);
    u16 id = GENL_ID_CTRL;
    byid.attr(CTRL_ATTR_FAMILY_ID, &id, 2);
    auto ans2 = ask(byid);
    ASSERT_EQ(ans2.size(), 1u);
    // Compares the payload after the netlink header byte for byte, so lookup by name and by id
    // must produce the same attributes in the same order.
    EXPECT_EQ(ans2[0].payload, ans[0].payload);
}

TEST_F(Genl, UnknownFamilyAsksForItsModuleThenFails)
{
    auto m = genl(GENL_ID_CTRL, CTRL_CMD_GETFAMILY);
    m.str(CTRL_ATTR_FAMILY_NAME, "nosuchfam");
    auto ans = ask(m);
    ASSERT_EQ(ans.size(), 1u);
    EXPECT_EQ(ans[0].error(), -ENOENT);
    // The first 16 is the netlink protocol family, the second the generic netlink protocol.
    // Comparing the whole vector also proves that exactly one request was made. The wrapper
    // registers no family, so the query still ends in -ENOENT.
    EXPECT_EQ(module_requests(), std::vector<std::string>{"net-pf-16-proto-16-family-nosuchfam"});
    // Neither attribute.
    auto none = genl(GENL_ID_CTRL, CTRL_CMD_GETFAMILY);
    ans = ask(none);
    ASSERT_EQ(ans.size(), 1u);
    EXPECT_EQ(ans[0].error(), -EINVAL);
    // An unknown message type is no family.
    auto bad = genl(900, 1);
    ans = ask(bad);
    ASSERT_EQ(ans.size(), 1u);
    EXPECT_EQ(ans[0].error(), -ENOENT);
}

TEST_F(Genl, FamilyDumpListsEveryFamily)
{
    auto m = genl(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, NLM_F_REQUEST | NLM_F_DUMP);
    auto ans = ask(m);
    std::vector<std::string> names;
    bool done = false;
    for (auto& x : ans) {
        // The end marker carries no family attributes, so it must be skipped before the name
        // lookup below.
        if (x.h.nlmsg_type == NLMSG_DONE) {
            done = true;
            continue;
        }
        EXPECT_TRUE(x.h.nlmsg_flags & NLM_F_MULTI);
        names.push_back(find_attr(gattrs(x), CTRL_ATTR_FAMILY_NAME)->str());
    }
    EXPECT_TRUE(done);
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[0], "nlctrl");
    EXPECT_NE(std::find(names.begin(), names.end(), "fixfam"), names.end());
}

TEST_F(Genl, RegistrationIdsGroupsAndEvents)
{
    // Groups 0, 1 and 16-18 are reserved; the fixture family's two
    // groups lie in the free run below 16 (the families registered at boot
    // took the first ones).
    EXPECT_GE(fx_family.id, 19);
    EXPECT_LE(fx_family.id, 1023);
    EXPECT_GE(fx_family.mcgrp_offset, 2u);
    EXPECT_LE(fx_family.mcgrp_offset + 1, 15u);
    // The number right after the fixture's two groups. With an offset of 3 they occupy 3 and 4,
    // and the next family's groups must start at 5. This holds while no other family has taken the
    // numbers behind them.
    const unsigned next = fx_family.mcgrp_offset + 2;
    genl_family dup = make_bare("fixfam", 0);
    EXPECT_EQ(genl_register_family(&dup), -EEXIST);
    // Events on the controller's group for a new family with two groups.
    ASSERT_EQ(setopt(fd, NETLINK_ADD_MEMBERSHIP, 16), 0);
    // Static, so the group table outlives the registration that points to it.
    static const genl_multicast_group two[2] = {{"one", 0}, {"two", 0}};
    genl_family f = make_bare("evfam", 0);
    f.mcgrps = two;
    f.n_mcgrps = 2;
    f.netnsok = true;
    ASSERT_EQ(genl_register_family(&f), 0);
    EXPECT_EQ(f.mcgrp_offset, next);
    auto ev = drain(fd);
    // One event announces the family and one more follows for each of its two groups, in table
    // order.
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0].payload[0], CTRL_CMD_NEWFAMILY);
    EXPECT_EQ(ev[1].payload[0], CTRL_CMD_NEWMCAST_GRP);
    EXPECT_EQ(ev[2].payload[0], CTRL_CMD_NEWMCAST_GRP);
    auto g1 = find_attr(gattrs(ev[1]), CTRL_ATTR_MCAST_GROUPS);
    auto g1n = attrs(g1->data.data(), g1->data.size());
    auto g1a = attrs(g1n[0].data.data(), g1n[0].data.size());
    EXPECT_EQ(find_attr(g1a, CTRL_ATTR_MCAST_GRP_NAME)->str(), "one");
    EXPECT_EQ(find_attr(g1a, CTRL_ATTR_MCAST_GRP_ID)->u32v(), next);
    // A subscriber of the family's group is dropped at unregistration.
    int sub = nl_socket(NETLINK_GENERIC);
    // Joins group "two", the second of the new family. The listener checks on either side of the
    // unregistration show that the membership went away with the group, though the socket stays
    // open.
    ASSERT_EQ(setopt(sub, NETLINK_ADD_MEMBERSHIP, int(next + 1)), 0);
    EXPECT_TRUE(netlink_has_listeners(genl_sock_of(&init_net), next + 1));
    EXPECT_EQ(genl_unregister_family(&f), 0);
    EXPECT_FALSE(netlink_has_listeners(genl_sock_of(&init_net), next + 1));
    EXPECT_EQ(genl_unregister_family(&f), -ENOENT);
    ev = drain(fd);
    ASSERT_EQ(ev.size(), 3u);
    // Removal runs in the opposite order to creation: the groups are reported gone before the
    // family that owned them.
    EXPECT_EQ(ev[0].payload[0], CTRL_CMD_DELMCAST_GRP);
    EXPECT_EQ(ev[1].payload[0], CTRL_CMD_DELMCAST_GRP);
    EXPECT_EQ(ev[2].payload[0], CTRL_CMD_DELFAMILY);
    // The freed numbers are taken again.
    genl_family g = make_bare("evfam2", 0);
    static const genl_multicast_group one[1] = {{"solo", 0}};
    g.mcgrps = one;
    g.n_mcgrps = 1;
    ASSERT_EQ(genl_register_family(&g), 0);
    // Getting the same number again shows that unregistration released the group bits and that
    // allocation starts from the lowest free run.
    EXPECT_EQ(g.mcgrp_offset, next);
    EXPECT_EQ(genl_unregister_family(&g), 0);
}

int split_noop_doit(sk_buff*, genl_info*) { return 0; }
int split_noop_dumpit(sk_buff*, netlink_callback*) { return 0; }

TEST_F(Genl, SplitOperationsMustBeSortedByCommand)
{
    // Both entries are complete, each with a handler and the matching capability flag, so command
    // 5 standing before 3 is the one thing that changes between the refused and the accepted
    // registration.
    genl_split_ops ops[2] = {};
    ops[0].doit = split_noop_doit;
    ops[0].cmd = 5;
    ops[0].flags = GENL_CMD_CAP_DO;
    ops[1].dumpit = split_noop_dumpit;
    ops[1].cmd = 3;
    ops[1].flags = GENL_CMD_CAP_DUMP;
    genl_family f = make_bare("unsorted", 0);
    f.split_ops = ops;
    f.n_split_ops = 2;
    f.resv_start_op = 1;
    EXPECT_EQ(genl_register_family(&f), -EINVAL);
    // In order, the same entries register.
    std::swap(ops[0], ops[1]);
    ASSERT_EQ(genl_register_family(&f), 0);
    EXPECT_EQ(genl_unregister_family(&f), 0);
}

TEST_F(Genl, GroupAllocationGrowsPastTheFirstWord)
{
    // Twenty groups do not fit below 32 beside the reserved ones.
    static genl_multicast_group many[20];
    for (int i = 0; i < 20; i++)
        snprintf(many[i].name, sizeof(many[i].name), "g%d", i);
    genl_family f = make_bare("manyfam", 0);
    f.mcgrps = many;
    f.n_mcgrps = 20;
    ASSERT_EQ(genl_register_family(&f), 0);
    // A family has a single offset, so its groups must be consecutive. The run from 2 to 15 holds
    // at most 14, too few for 20, so they start after reserved group 18 and take 19 to 38.
    EXPECT_EQ(f.mcgrp_offset, 19u);
    int sub = nl_socket(NETLINK_GENERIC);
    // The protocol's group count covers the new numbers.
    EXPECT_EQ(setopt(sub, NETLINK_ADD_MEMBERSHIP, 38), 0);
    EXPECT_EQ(genl_unregister_family(&f), 0);
}

TEST_F(Genl, DispatchRules)
{
    // Each row is one request and its expected answer. A null msg means the text is not checked,
    // not that it must be absent. Commands 1 and 4 lie below the strict start of 5, command 7
    // above it.
    struct row {
        const char* what;
        u8 cmd;
        u16 flags;
        u16 reserved;
        bool with_attr;
        int error;
        const char* msg;
    } rows[] = {
        {"do below strict start", 1, NLM_F_REQUEST | NLM_F_ACK, 0, false, 0, nullptr},
        {"dump bit 0x100 alone is a do", 1, NLM_F_REQUEST | NLM_F_ACK | NLM_F_ROOT, 0, false, 0, nullptr},
        {"reserved ignored below strict start", 1, NLM_F_REQUEST | NLM_F_ACK, 9, false, 0, nullptr},
        {"reserved set at strict start", 7, NLM_F_REQUEST | NLM_F_ACK, 9, false, -EINVAL,
         "genlmsghdr.reserved field is not 0"},
        {"stray flag at strict start", 7, NLM_F_REQUEST | NLM_F_ACK | NLM_F_ATOMIC, 0, false, -EINVAL,
         "ambiguous or reserved bits set in nlmsg_flags"},
        {"unknown command", 4, NLM_F_REQUEST | NLM_F_ACK, 0, false, -EOPNOTSUPP, nullptr},
        {"no dump form", 2, NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP, 0, false, -EOPNOTSUPP, nullptr},
    };
    // Without this option the error answers carry no message text, and the rows that expect one
    // would fail.
    ASSERT_EQ(setopt(fd, NETLINK_EXT_ACK, 1), 0);
    for (const row& r : rows) {
        auto m = genl(u16(fx_family.id), r.cmd, r.flags, r.reserved);
        auto ans = ask(m);
        ASSERT_EQ(ans.size(), 1u) << r.what;
        EXPECT_EQ(ans[0].error(), r.error) << r.what;
        // Where the attributes start depends on the result. A success answer holds the 4-byte
        // error and the 16-byte request header, so they start at 20. A failure quotes the whole
        // request: for the 20-byte message sent here they start at 24.
        auto at = attrs(ans[0].payload.data() + (r.error ? 4 + m.b.size() : 20),
                        ans[0].payload.size() - (r.error ? 4 + m.b.size() : 20));
        const attr_view* text = find_attr(at, NLMSGERR_ATTR_MSG);
        if (r.msg) {
            ASSERT_NE(text, nullptr) << r.what;
            EXPECT_EQ(text->str(), r.msg) << r.what;
        }
    }
    // A command needing CAP_NET_ADMIN.
    {
        // Drops all capabilities until the end of this block. The socket was opened earlier by the
        // privileged caller, so the refusal shows that the sender's rights count at the time of
        // the request. The same command succeeds after the block.
        as_caller user(1000, 1000, 0);
        auto m = genl(u16(fx_family.id), 2);
        auto ans = ask(m);
        ASSERT_EQ(ans.size(), 1u);
        EXPECT_EQ(ans[0].error(), -EPERM);
    }
    auto m = genl(u16(fx_family.id), 2);
    EXPECT_EQ(ask(m)[0].error(), 0);
}

TEST_F(Genl, MissingPolicyBelowAndAboveTheStrictStart)
{
    // No maxattr and no policy: below the strict start no table at all,
    // whatever the request carries; at or above it, every attribute is
    // rejected.
    genl_family lo = make_bare("barelo", 5), hi = make_bare("barehi", 0);
    ASSERT_EQ(genl_register_family(&lo), 0);
    ASSERT_EQ(genl_register_family(&hi), 0);
    auto a = genl(u16(lo.id), 1);
    a.u32a(1, 5);
    // This error comes from fx_do itself: the command ran, the unknown attribute was ignored, and
    // no table was handed over.
    EXPECT_EQ(ask(a)[0].error(), -ENOTTY);
    auto b = genl(u16(hi.id), 1);
    // Success from fx_do means a table was present even though the request had no attributes.
    EXPECT_EQ(ask(b)[0].error(), 0);
    auto c = genl(u16(hi.id), 1);
    c.u32a(1, 5);
    EXPECT_EQ(ask(c)[0].error(), -EINVAL);
    // The walk gives the do form the reject-all table; the dump form, which
    // the operation lacks, stays empty.
    genl_op_iter it;
    // Init has to come before the first next, which moves to the family's one command.
    ASSERT_TRUE(genl_op_iter_init(&hi, &it));
    ASSERT_TRUE(genl_op_iter_next(&it));
    EXPECT_NE(it.doit.policy, nullptr);
    EXPECT_EQ(it.dumpit.policy, nullptr);
    EXPECT_EQ(it.dumpit.maxattr, 0u);
    // No policy at all: nothing to dump.
    auto p = genl(GENL_ID_CTRL, CTRL_CMD_GETPOLICY, NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP);
    p.str(CTRL_ATTR_FAMILY_NAME, "barelo");
    auto ans = ask(p);
    ASSERT_EQ(ans.size(), 1u);
    EXPECT_EQ(ans[0].error(), -ENODATA);
    // Both families are locals, so they leave the registry before the test returns and their
    // storage ends.
    EXPECT_EQ(genl_unregister_family(&lo), 0);
    EXPECT_EQ(genl_unregister_family(&hi), 0);
}

TEST_F(Genl, SubscriptionPermissions)
{
    int sub = nl_socket(NETLINK_GENERIC);
    // The caller holds CAP_NET_ADMIN but not CAP_SYS_ADMIN. That is enough for the first fixture
    // group and the controller's group, while the second group is refused whichever way it is
    // joined.
    as_caller user(1000, 1000, CAP(CAP_NET_ADMIN));
    EXPECT_EQ(setopt(sub, NETLINK_ADD_MEMBERSHIP, int(fx_family.mcgrp_offset)), 0);
    EXPECT_EQ(setopt(sub, NETLINK_ADD_MEMBERSHIP, int(fx_family.mcgrp_offset + 1)), -EPERM);
    // bind takes a bit mask in which group n is bit n - 1. With an offset of 2 the restricted
    // group is 3, which gives bit 2 and mask 4.
    EXPECT_EQ(bind(sub, 0, 1u << (fx_family.mcgrp_offset + 1 - 1)), -EPERM);
    EXPECT_EQ(setopt(sub, NETLINK_ADD_MEMBERSHIP, 16), 0);
}

// ---- Policy dumps ----

struct decoded_entry {
    // Keeps one dumped policy entry as raw bytes keyed by attribute type, so tests can check for
    // absent attributes as well as values.
    u32 type = 0;
    std::map<u16, std::vector<u8>> a;
    // The attribute must be present and at least 8 bytes long: at() throws when it is missing, but
    // the copy does not check the length.
    u64 u64v(u16 t) const
    {
        u64 v = 0;
        std::memcpy(&v, a.at(t).data(), 8);
        return v;
    }
    s64 s64v(u16 t) const { return s64(u64v(t)); }
    u32 u32v(u16 t) const
    {
        u32 v = 0;
        std::memcpy(&v, a.at(t).data(), 4);
        return v;
    }
    bool has(u16 t) const { return a.count(t) != 0; }
};

TEST_F(Genl, PolicyDumpRebuildsTheTable)
{
    auto p = genl(GENL_ID_CTRL, CTRL_CMD_GETPOLICY, NLM_F_REQUEST | NLM_F_DUMP);
    p.str(CTRL_ATTR_FAMILY_NAME, "fixfam");
    auto ans = ask(p);
    std::map<u32, std::map<u32, decoded_entry>> policies;
    std::map<u32, std::pair<int, int>> op_map;
    bool done = false;
    for (auto& m : ans) {
        if (m.h.nlmsg_type == NLMSG_DONE) {
            done = true;
            EXPECT_EQ(m.error(), 0);
            continue;
        }
        ASSERT_EQ(m.h.nlmsg_type, GENL_ID_CTRL);
        EXPECT_EQ(m.payload[0], CTRL_CMD_GETPOLICY);
        auto a = gattrs(m);
        EXPECT_EQ(find_attr(a, CTRL_ATTR_FAMILY_ID)->u32v() & 0xffff, u32(fx_family.id));
        if (auto om = find_attr(a, CTRL_ATTR_OP_POLICY)) {
            for (auto& cmd : attrs(om->data.data(), om->data.size())) {
                auto in = attrs(cmd.data.data(), cmd.data.size());
                auto d = find_attr(in, CTRL_ATTR_POLICY_DO), u = find_attr(in, CTRL_ATTR_POLICY_DUMP);
                // Keyed by command number. -1 marks a form the command lacks, which keeps it apart
                // from the valid policy index 0.
                op_map[cmd.type] = {d ? int(d->u32v()) : -1, u ? int(u->u32v()) : -1};
            }
        }
        if (auto pol = find_attr(a, CTRL_ATTR_POLICY)) {
            auto outer = attrs(pol->data.data(), pol->data.size());
            // Each policy message describes one attribute: the outer nest's type is the policy
            // index, the inner nest's type the attribute number.
            ASSERT_EQ(outer.size(), 1u);
            auto inner = attrs(outer[0].data.data(), outer[0].data.size());
            ASSERT_EQ(inner.size(), 1u);
            decoded_entry e;
            // Payload plus the 4-byte attribute header gives the size the entry takes in the
            // message. It must not exceed the estimate, which callers use to reserve room.
            size_t estimate_guard = inner[0].data.size() + 4;
            for (auto& x : attrs(inner[0].data.data(), inner[0].data.size()))
                e.a[x.type] = x.data;
            e.type = e.u32v(NL_POLICY_TYPE_ATTR_TYPE);
            const nla_policy& src = fx_policy[inner[0].type];
            EXPECT_LE(int(estimate_guard), netlink_policy_dump_attr_size_estimate(&src)) << inner[0].type;
            policies[outer[0].type][inner[0].type] = e;
        }
    }
    EXPECT_TRUE(done);
    // One policy (self-nesting enters it once); every command uses it.
    ASSERT_EQ(policies.size(), 1u);
    for (u32 cmd : {1u, 2u, 7u})
        EXPECT_EQ(op_map[cmd].first, 0) << cmd;
    EXPECT_EQ(op_map[1].second, 0);
    EXPECT_EQ(op_map[2].second, -1);
    // operator[] on this map creates an empty entry for a missing key, so the absence checks use
    // count() and come before lookups by number.
    auto& P = policies[0];
    // Skipped types are absent: 0, 20, 21, 22.
    for (u32 t : {0u, 20u, 21u, 22u})
        EXPECT_EQ(P.count(t), 0u) << t;
    // Entry 1 has no rule and reports the full range of its type; entry 6 sets a maximum alone, so
    // its minimum is 0. Entry 5, milliseconds, is reported as a plain unsigned integer.
    struct expect_u {
        u32 attr, type;
        u64 min, max;
    } urows[] = {{1, NL_ATTR_TYPE_U8, 0, 0xff},
                 {2, NL_ATTR_TYPE_U16, 3, 300},
                 {4, NL_ATTR_TYPE_U64, 10, 5000},
                 {5, NL_ATTR_TYPE_UINT, 0, ~0ull},
                 {6, NL_ATTR_TYPE_UINT, 0, 77}};
    for (auto& r : urows) {
        ASSERT_EQ(P.count(r.attr), 1u) << r.attr;
        EXPECT_EQ(P[r.attr].type, r.type) << r.attr;
        EXPECT_EQ(P[r.attr].u64v(NL_POLICY_TYPE_ATTR_MIN_VALUE_U), r.min) << r.attr;
        EXPECT_EQ(P[r.attr].u64v(NL_POLICY_TYPE_ATTR_MAX_VALUE_U), r.max) << r.attr;
    }
    EXPECT_EQ(P[3].type, u32(NL_ATTR_TYPE_U32));
    EXPECT_EQ(P[3].u64v(NL_POLICY_TYPE_ATTR_MASK), 0xf0f0u);
    // A mask takes the place of the range, so no minimum is sent with it.
    EXPECT_FALSE(P[3].has(NL_POLICY_TYPE_ATTR_MIN_VALUE_U));
    // Entry 9 sets a minimum alone, so its maximum is the largest s32; entries without a rule
    // report the limits of their type.
    struct expect_s {
        u32 attr, type;
        s64 min, max;
    } srows[] = {{7, NL_ATTR_TYPE_S8, -5, 5},
                 {8, NL_ATTR_TYPE_S16, -32768, 32767},
                 {9, NL_ATTR_TYPE_S32, -100, 2147483647},
                 {10, NL_ATTR_TYPE_S64, INT64_MIN, INT64_MAX},
                 {11, NL_ATTR_TYPE_SINT, INT64_MIN, INT64_MAX}};
    for (auto& r : srows) {
        ASSERT_EQ(P.count(r.attr), 1u) << r.attr;
        EXPECT_EQ(P[r.attr].type, r.type) << r.attr;
        EXPECT_EQ(P[r.attr].s64v(NL_POLICY_TYPE_ATTR_MIN_VALUE_S), r.min) << r.attr;
        EXPECT_EQ(P[r.attr].s64v(NL_POLICY_TYPE_ATTR_MAX_VALUE_S), r.max) << r.attr;
    }
    EXPECT_EQ(P[12].type, u32(NL_ATTR_TYPE_STRING));
    EXPECT_EQ(P[12].u32v(NL_POLICY_TYPE_ATTR_MAX_LENGTH), 20u);
    EXPECT_EQ(P[13].type, u32(NL_ATTR_TYPE_NUL_STRING));
    EXPECT_EQ(P[13].u32v(NL_POLICY_TYPE_ATTR_MAX_LENGTH), 15u);
    EXPECT_EQ(P[14].type, u32(NL_ATTR_TYPE_BINARY));
    EXPECT_EQ(P[14].u32v(NL_POLICY_TYPE_ATTR_MIN_LENGTH), 4u);
    EXPECT_EQ(P[14].u32v(NL_POLICY_TYPE_ATTR_MAX_LENGTH), 16u);
    EXPECT_FALSE(P[15].has(NL_POLICY_TYPE_ATTR_MAX_LENGTH));
    EXPECT_FALSE(P[15].has(NL_POLICY_TYPE_ATTR_MIN_LENGTH));
    EXPECT_EQ(P[16].type, u32(NL_ATTR_TYPE_FLAG));
    // The single attribute is the type itself, as a flag has no value to limit.
    EXPECT_EQ(P[16].a.size(), 1u);
    for (u32 t : {17u, 18u}) {
        EXPECT_EQ(P[t].type, t == 17 ? u32(NL_ATTR_TYPE_NESTED) : u32(NL_ATTR_TYPE_NESTED_ARRAY));
        // The nests point back at the table being dumped, so they carry its own index, 0, instead
        // of adding another policy.
        EXPECT_EQ(P[t].u32v(NL_POLICY_TYPE_ATTR_POLICY_IDX), 0u);
        EXPECT_EQ(P[t].u32v(NL_POLICY_TYPE_ATTR_POLICY_MAXTYPE), u32(FX_ATTR_MAX));
    }
    EXPECT_EQ(P[19].type, u32(NL_ATTR_TYPE_BITFIELD32));
    EXPECT_EQ(P[19].u32v(NL_POLICY_TYPE_ATTR_BITFIELD32_MASK), 0x1234u);
    // A length range reaching 65535 has no maximum.
    EXPECT_FALSE(P[23].has(NL_POLICY_TYPE_ATTR_MAX_LENGTH));
    // A nest without policy names none.
    EXPECT_EQ(P[24].type, u32(NL_ATTR_TYPE_NESTED));
    EXPECT_FALSE(P[24].has(NL_POLICY_TYPE_ATTR_POLICY_IDX));
}

TEST_F(Genl, PolicyDumpOfOneCommand)
{
    auto p = genl(GENL_ID_CTRL, CTRL_CMD_GETPOLICY, NLM_F_REQUEST | NLM_F_DUMP);
    u16 id = GENL_ID_CTRL;
    // Naming a command limits the dump to that command's map and the policy it uses.
    p.attr(CTRL_ATTR_FAMILY_ID, &id, 2).u32a(CTRL_ATTR_OP, CTRL_CMD_GETFAMILY);
    auto ans = ask(p);
    int maps = 0, entries = 0;
    for (auto& m : ans) {
        if (m.h.nlmsg_type == NLMSG_DONE)
            continue;
        auto a = gattrs(m);
        if (auto om = find_attr(a, CTRL_ATTR_OP_POLICY)) {
            maps++;
            auto cmds = attrs(om->data.data(), om->data.size());
            ASSERT_EQ(cmds.size(), 1u);
            EXPECT_EQ(cmds[0].type, CTRL_CMD_GETFAMILY);
        }
        if (auto pol = find_attr(a, CTRL_ATTR_POLICY)) {
            entries++;
            auto outer = attrs(pol->data.data(), pol->data.size());
            auto inner = attrs(outer[0].data.data(), outer[0].data.size());
            if (inner[0].type == CTRL_ATTR_FAMILY_NAME) {
                auto d = attrs(inner[0].data.data(), inner[0].data.size());
                EXPECT_EQ(find_attr(d, NL_POLICY_TYPE_ATTR_TYPE)->u32v(), u32(NL_ATTR_TYPE_NUL_STRING));
                EXPECT_EQ(find_attr(d, NL_POLICY_TYPE_ATTR_MAX_LENGTH)->u32v(), 15u);
            }
        }
    }
    EXPECT_EQ(maps, 1);
    EXPECT_EQ(entries, 2);  // attributes 1 and 2 of the family policy
    // Attribute 2 of the policy-request policy: type 12, maximum 15.
    auto q = genl(GENL_ID_CTRL, CTRL_CMD_GETPOLICY, NLM_F_REQUEST | NLM_F_DUMP);
    q.attr(CTRL_ATTR_FAMILY_ID, &id, 2).u32a(CTRL_ATTR_OP, CTRL_CMD_GETPOLICY);
    bool found = false;
    for (auto& m : ask(q)) {
        if (m.h.nlmsg_type == NLMSG_DONE)
            continue;
        if (auto pol = find_attr(gattrs(m), CTRL_ATTR_POLICY)) {
            auto outer = attrs(pol->data.data(), pol->data.size());
            auto inner = attrs(outer[0].data.data(), outer[0].data.size());
            if (inner[0].type == 2) {
                auto d = attrs(inner[0].data.data(), inner[0].data.size());
                EXPECT_EQ(find_attr(d, NL_POLICY_TYPE_ATTR_TYPE)->u32v(), 12u);
                EXPECT_EQ(find_attr(d, NL_POLICY_TYPE_ATTR_MAX_LENGTH)->u32v(), 15u);
                // Without this flag the test would pass even if the dump never described attribute
                // 2.
                found = true;
            }
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(Genl, PolicyDumpOfAnUnknownCommandNamesTheAttribute)
{
    ASSERT_EQ(setopt(fd, NETLINK_EXT_ACK, 1), 0);
    auto p = genl(GENL_ID_CTRL, CTRL_CMD_GETPOLICY, NLM_F_REQUEST | NLM_F_DUMP);
    u16 id = GENL_ID_CTRL;
    p.attr(CTRL_ATTR_FAMILY_ID, &id, 2).u32a(CTRL_ATTR_OP, 99);
    auto ans = ask(p);
    ASSERT_EQ(ans.size(), 1u);
    EXPECT_EQ(ans[0].error(), -ENOENT);
    // The request is 36 bytes: headers of 16 and 4, then two attributes of 8, the 2-byte id being
    // padded. With the 4-byte error in front, the answer's own attributes start at 40.
    auto at = attrs(ans[0].payload.data() + 4 + p.b.size(), ans[0].payload.size() - 4 - p.b.size());
    ASSERT_NE(find_attr(at, NLMSGERR_ATTR_OFFS), nullptr);
    // Header 16, generic header 4, family id attribute 8: attribute 10 at 28.
    EXPECT_EQ(find_attr(at, NLMSGERR_ATTR_OFFS)->u32v(), 28u);
}

TEST(PolicyState, GrowsByTenAndSkipsUnreportedTypes)
{
    static nla_policy many[11][2];
    netlink_policy_dump_state* st = nullptr;
    // The state starts as null and is passed by address, since adding a policy allocates it and
    // may move it. Eleven separate tables go one past the first ten slots.
    for (int i = 0; i < 11; i++) {
        many[i][1] = pk(nla_kind_u8);
        ASSERT_EQ(netlink_policy_dump_add_policy(&st, many[i], 1), 0);
    }
    // Indexes follow the order of adding, so the eleventh table is 10; finding it shows that the
    // entry added after the growth is in place.
    EXPECT_EQ(netlink_policy_dump_get_policy_idx(st, many[10], 1), 10);
    netlink_policy_dump_free(st);
    // Only skipped types: writing reports nothing left.
    static const nla_policy skipped[3] = {pk(nla_kind_unspec), pk(nla_kind_reject), pk(nla_kind_be32)};
    st = nullptr;
    // The last argument is the highest attribute type, not a count: 2 covers entries 0 to 2.
    ASSERT_EQ(netlink_policy_dump_add_policy(&st, skipped, 2), 0);
    sk_buff* skb = alloc_skb(512, GFP_KERNEL);
    EXPECT_EQ(netlink_policy_dump_write(skb, st), -ENODATA);
    // The write must also leave the buffer as it found it, with no half-built nest behind.
    EXPECT_EQ(skb->len, 0u);
    kfree_skb(skb);
    netlink_policy_dump_free(st);
}

}  // namespace
}  // namespace nltest
