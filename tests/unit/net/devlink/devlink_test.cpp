// The devlink family over a real generic-netlink socket: the family table
// and its checks before any handler, instance messages and notifications,
// dumps that resume over many messages, reload and eswitch, against a test
// driver that models its device.
#include <orvek/capability.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/init_syscalls.h>
#include <orvek/task_work.h>
#include <orvek/devlink.h>
#include <orvek/genetlink.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/nsproxy.h>
#include <orvek/rcupdate.h>
#include <orvek/workqueue.h>

#include <map>
#include <memory>
#include <new>

#include "../netlink/nl_fixture.h"
#include "devl_internal.h"
#include "net_namespace_internal.h"
#include "support/as_caller.h"
#include "test_driver.h"

namespace dltest {
namespace {

using namespace nltest;

// One devlink instance with the device it sits on. A null dl marks an entry already freed, and
// registered has to follow the real state because drop() decides by it whether to unregister.
struct instance {
    std::unique_ptr<test_dev> dev;
    devlink* dl;
    bool registered;
};

std::map<std::pair<int, int>, u32> want_remote_zero()
{
    // Keys are (action, limit). The pair (1, 1) is absent because limit 1 can't be combined with
    // action 1; ReloadChecks sees that request refused.
    return {{{1, 0}, 0}, {{2, 0}, 0}, {{2, 1}, 0}};
}

// Fixture for the whole family. Tests create instances with add(), build requests with req(), send
// them over the socket s with ask() or dump(), and pick replies apart with the static helpers.
// Whatever is left in insts is released by TearDown.
class Devlink : public NlTest {
protected:
    int s = -1;
    std::vector<instance> insts;

    void SetUp() override
    {
        NlTest::SetUp();
        s = nl_socket(NETLINK_GENERIC);
        ASSERT_GE(s, 0);
        ASSERT_EQ(bind(s, 0, 0), 0);
        // Extended acknowledgements carry the error text that ReloadChecks and FlashUpdate search
        // for in the replies.
        ASSERT_EQ(setopt(s, NETLINK_EXT_ACK, 1), 0);
    }
    void TearDown() override
    {
        // Each devlink is freed before the test_dev it was allocated on. The barrier and the flush
        // then let deferred callbacks and work finish before the base fixture is taken down.
        for (instance& i : insts)
            drop(i);
        insts.clear();
        rcu_barrier();
        flush_workqueue(system_wq);
        NlTest::TearDown();
    }
    // Can be called again on the same entry, so a test may drop an instance early and leave the
    // entry for TearDown to skip.
    void drop(instance& i)
    {
        if (!i.dl)
            return;
        if (i.registered)
            devlink_unregister(i.dl);
        // The model was built by placement new inside the devlink's private area, so its
        // destructor has to be run by hand, and before devlink_free gives that memory back.
        model_of(i.dl)->~model();
        devlink_free(i.dl);
        i.dl = nullptr;
    }
    devlink* add(const std::string& name, const devlink_ops* ops = &full_ops, bool reg = true,
                 net* ns = &init_net)
    {
        auto d = std::make_unique<test_dev>(name);
        devlink* dl = devlink_alloc_ns(ops, sizeof(model), ns, &d->dev);
        EXPECT_NE(dl, nullptr);
        if (!dl)
            return nullptr;
        // Constructed before registration: once registered, the instance can be reached by
        // requests whose hooks use the model.
        new (devlink_priv(dl)) model();
        if (reg) {
            EXPECT_EQ(devlink_register(dl), 0);
        }
        // The device sits behind a unique_ptr, so the address given to devlink_alloc_ns stays
        // valid when the vector grows and moves its entries.
        insts.push_back({std::move(d), dl, reg});
        return dl;
    }
    // The result points into insts, so it is good only until the next add() or clear(). A freed
    // entry has a null dl and is no longer found by its old pointer.
    instance* find(devlink* dl)
    {
        for (instance& i : insts)
            if (i.dl == dl)
                return &i;
        return nullptr;
    }
    // Keeps the flag in step with the unregistration; without that, TearDown would unregister the
    // instance a second time.
    void unregister(devlink* dl)
    {
        devlink_unregister(dl);
        find(dl)->registered = false;
    }
    // Starts a request with the four-byte generic-netlink header, version 1. Without a device name
    // no handle is added, which lets tests send incomplete ones. The default flags ask for an
    // acknowledgement, so success is answered as well as failure.
    msg_builder req(u8 cmd, const char* dev = nullptr, u16 flags = NLM_F_REQUEST | NLM_F_ACK)
    {
        msg_builder m(u16(devlink_nl_family.id), flags, 7);
        genlmsghdr g{cmd, 1, 0};
        m.raw(&g, 4);
        if (dev) {
            m.str(DEVLINK_ATTR_BUS_NAME, "testbus");
            m.str(DEVLINK_ATTR_DEV_NAME, dev);
        }
        return m;
    }
    // Sends the request and collects everything queued in reply. The builder is left intact, so a
    // test can send the same request again after changing the model.
    std::vector<nl_msg> ask(msg_builder& m, int fd = -1)
    {
        if (fd < 0)
            fd = s;
        m.fix();
        EXPECT_EQ(send(fd, m), int(m.b.size()));
        return drain(fd);
    }
    // The error of the acknowledgement (1 when there was none).
    static int ack(const std::vector<nl_msg>& ans)
    {
        // An acknowledgement and a failure share one message type: error 0 means success and a
        // negative number is the errno. The fallback 1 therefore can't be confused with either.
        for (const nl_msg& x : ans)
            if (x.h.nlmsg_type == NLMSG_ERROR)
                return x.error();
        return 1;
    }
    // Returns pointers into ans, so the reply has to outlive the result. A temporary reply may be
    // passed only if the result is used up within the same expression. The command is the first
    // payload byte, ahead of the attributes.
    static std::vector<const nl_msg*> of_cmd(const std::vector<nl_msg>& ans, u8 cmd)
    {
        std::vector<const nl_msg*> out;
        for (const nl_msg& x : ans)
            if (x.h.nlmsg_type == devlink_nl_family.id && x.payload[0] == cmd)
                out.push_back(&x);
        return out;
    }
    // Skips the four bytes of generic-netlink header to reach the attributes.
    static std::vector<attr_view> body(const nl_msg& m) { return attrs(m.payload.data() + 4, m.payload.size() - 4); }
    static std::string devname(const nl_msg& m)
    {
        auto a = find_attr(body(m), DEVLINK_ATTR_DEV_NAME);
        return a ? a->str() : "";
    }
    // The family has a single multicast group, so the offset of its groups is also the number of
    // that one.
    void listen(int fd) { ASSERT_EQ(setopt(fd, NETLINK_ADD_MEMBERSHIP, int(devlink_nl_family.mcgrp_offset)), 0); }
    // Names of the instance messages in a reply or a notification drain.
    std::vector<std::string> names(const std::vector<nl_msg>& ans, u8 cmd = DEVLINK_CMD_NEW)
    {
        std::vector<std::string> out;
        for (const nl_msg* m : of_cmd(ans, cmd))
            out.push_back(devname(*m));
        return out;
    }
    // Local reload statistics of an instance message: counter by (action, limit).
    static std::map<std::pair<int, int>, u32> stats(const nl_msg& m, u16 which = DEVLINK_ATTR_RELOAD_STATS)
    {
        // Walks four levels of nests: device statistics, the chosen set (local or remote), one
        // entry per action, then one entry per limit holding the value. A message lacking either
        // outer nest gives an empty map, which a comparison against expected counters will catch.
        std::map<std::pair<int, int>, u32> out;
        auto dev_stats = find_attr(body(m), DEVLINK_ATTR_DEV_STATS);
        if (!dev_stats)
            return out;
        auto st = find_attr(attrs(dev_stats->data.data(), dev_stats->data.size()), which);
        if (!st)
            return out;
        for (auto& info : attrs(st->data.data(), st->data.size())) {
            auto in = attrs(info.data.data(), info.data.size());
            int action = find_attr(in, DEVLINK_ATTR_RELOAD_ACTION)->data[0];
            auto as = find_attr(in, DEVLINK_ATTR_RELOAD_ACTION_STATS);
            for (auto& e : attrs(as->data.data(), as->data.size())) {
                auto ee = attrs(e.data.data(), e.data.size());
                out[{action, find_attr(ee, DEVLINK_ATTR_RELOAD_STATS_LIMIT)->data[0]}] =
                    find_attr(ee, DEVLINK_ATTR_RELOAD_STATS_VALUE)->u32v();
            }
        }
        return out;
    }
    std::vector<nl_msg> get(const char* dev)
    {
        auto m = req(DEVLINK_CMD_GET, dev);
        return ask(m);
    }
    std::vector<nl_msg> dump(u8 cmd, const char* dev = nullptr)
    {
        auto m = req(cmd, dev, NLM_F_REQUEST | NLM_F_DUMP);
        m.fix();
        EXPECT_EQ(send(s, m), int(m.b.size()));
        std::vector<nl_msg> all;
        // A dump arrives in as many reads as the kernel needs, each holding one or more messages.
        // Only the closing DONE or an error ends it; the guard keeps a dump that never finishes
        // from hanging the test.
        for (int guard = 0; guard < 1000; guard++) {
            std::vector<u8> d;
            if (recv(s, &d) <= 0)
                break;
            bool done = false;
            for (auto& x : split(d)) {
                all.push_back(x);
                done |= x.h.nlmsg_type == NLMSG_DONE || x.h.nlmsg_type == NLMSG_ERROR;
            }
            if (done)
                break;
        }
        return all;
    }
};

TEST_F(Devlink, FamilyShape)
{
    EXPECT_STREQ(devlink_nl_family.name, "devlink");
    EXPECT_EQ(devlink_nl_family.version, 1u);
    // Later tests rely on this maximum: attribute 200 lies above it and serves as the unknown
    // attribute.
    EXPECT_EQ(devlink_nl_family.maxattr, 179u);
    EXPECT_EQ(devlink_nl_family.n_small_ops, 40);
    EXPECT_EQ(devlink_nl_family.n_split_ops, 32);
    ASSERT_EQ(devlink_nl_family.n_mcgrps, 1);
    EXPECT_STREQ(devlink_nl_family.mcgrps[0].name, "config");
    EXPECT_TRUE(devlink_nl_family.netnsok);
    EXPECT_TRUE(devlink_nl_family.parallel_ops);
    EXPECT_EQ(devlink_nl_family.policy[0].strict_start_type, DEVLINK_ATTR_TRAP_POLICER_ID);
}

TEST_F(Devlink, InstanceVisibleOnlyWhileRegisteredWithNotifications)
{
    // A second socket that sends nothing, so its queue holds notifications alone and no replies.
    int l = nl_socket(NETLINK_GENERIC);
    ASSERT_EQ(bind(l, 0, 0), 0);
    listen(l);
    devlink* dl = add("sw0", &full_ops, false);
    EXPECT_EQ(ack(get("sw0")), -ENODEV);
    EXPECT_TRUE(names(dump(DEVLINK_CMD_GET)).empty());
    EXPECT_TRUE(drain(l).empty());

    ASSERT_EQ(devlink_register(dl), 0);
    // Registration was done directly and not through add(), so the flag is set by hand for the
    // teardown to unregister the instance.
    find(dl)->registered = true;
    EXPECT_EQ(names(drain(l)), std::vector<std::string>{"sw0"});
    auto ans = get("sw0");
    ASSERT_EQ(names(ans), std::vector<std::string>{"sw0"});
    auto b = body(*of_cmd(ans, DEVLINK_CMD_NEW)[0]);
    EXPECT_EQ(find_attr(b, DEVLINK_ATTR_BUS_NAME)->str(), "testbus");
    EXPECT_EQ(find_attr(b, DEVLINK_ATTR_RELOAD_FAILED)->data, std::vector<u8>{0});
    // The handle comes first.
    EXPECT_EQ(b[0].type, DEVLINK_ATTR_BUS_NAME);
    EXPECT_EQ(b[1].type, DEVLINK_ATTR_DEV_NAME);

    unregister(dl);
    EXPECT_EQ(names(drain(l), DEVLINK_CMD_DEL), std::vector<std::string>{"sw0"});
    EXPECT_EQ(ack(get("sw0")), -ENODEV);
}

TEST_F(Devlink, ChecksBeforeAnyHandler)
{
    add("sw0");
    net* other = copy_net_ns(CLONE_NEWNET, current_user_ns(), &init_net);
    ASSERT_FALSE(IS_ERR(other));
    devlink* far = add("far0", &full_ops, true, other);
    ASSERT_NE(far, nullptr);
    // Each row adds its extra attributes after the handle, if it has one; an expected error of 0
    // means the request has to succeed.
    struct row {
        const char* what;
        u8 cmd;
        const char* dev;
        std::function<void(msg_builder&)> extra;
        int err;
    };
    const row rows[] = {
        {"no handle", DEVLINK_CMD_GET, nullptr, nullptr, -EINVAL},
        {"bus only", DEVLINK_CMD_GET, nullptr, [](msg_builder& m) { m.str(DEVLINK_ATTR_BUS_NAME, "testbus"); },
         -EINVAL},
        {"unknown device", DEVLINK_CMD_GET, "nope", nullptr, -ENODEV},
        {"another namespace's instance", DEVLINK_CMD_GET, "far0", nullptr, -ENODEV},
        {"port missing", DEVLINK_CMD_PORT_GET, "sw0", nullptr, -EINVAL},
        {"port unknown", DEVLINK_CMD_PORT_GET, "sw0", [](msg_builder& m) { m.u32a(DEVLINK_ATTR_PORT_INDEX, 9); },
         -ENODEV},
        {"compact port missing", DEVLINK_CMD_PORT_SPLIT, "sw0", nullptr, -EINVAL},
        {"device name not a string", DEVLINK_CMD_GET, nullptr,
         [](msg_builder& m) {
             // The handle is completed by hand here, since passing a device name to req() would
             // add a proper string. The four value bytes are all nonzero, so the attribute has no
             // terminator and fails string validation.
             m.str(DEVLINK_ATTR_BUS_NAME, "testbus");
             m.u32a(DEVLINK_ATTR_DEV_NAME, 0x41414141);
         },
         -EINVAL},
        {"reload action out of range", DEVLINK_CMD_RELOAD, "sw0",
         [](msg_builder& m) { u8 v = 3; m.attr(DEVLINK_ATTR_RELOAD_ACTION, &v, 1); }, -ERANGE},
        {"reload limits with an invalid bit", DEVLINK_CMD_RELOAD, "sw0",
         [](msg_builder& m) { nla_bitfield32 b{4, 4}; m.attr(DEVLINK_ATTR_RELOAD_LIMITS, &b, 8); }, -EINVAL},
        // Legacy validation ignores attributes above the family's maximum;
        // strict validation rejects them.
        {"legacy ignores unknown", DEVLINK_CMD_ESWITCH_SET, "sw0", [](msg_builder& m) { m.u32a(200, 1); }, 0},
        {"strict rejects unknown", DEVLINK_CMD_SELFTESTS_RUN, "sw0", [](msg_builder& m) { m.u32a(200, 1); },
         -EINVAL},
        // A get request's own table is read leniently too: what it does not
        // list, inside the family's range or above it, is ignored.
        {"get ignores a port index", DEVLINK_CMD_GET, "sw0", [](msg_builder& m) { m.u32a(DEVLINK_ATTR_PORT_INDEX, 9); },
         0},
        {"get ignores unknown", DEVLINK_CMD_INFO_GET, "sw0", [](msg_builder& m) { m.u32a(200, 1); }, 0},
    };
    for (const row& r : rows) {
        auto m = req(r.cmd, r.dev);
        if (r.extra)
            r.extra(m);
        EXPECT_EQ(ack(ask(m)), r.err) << r.what;
    }
    // The instance in the second namespace leaves before the namespace does. Otherwise its cleanup
    // would find the instance and try to reload it into init_net.
    drop(*find(far));
    put_net(other);
    flush_workqueue(netns_workqueue);
}

TEST_F(Devlink, AdminCommandsNeedNetAdmin)
{
    add("sw0");
    int fd;
    {
        // The socket is opened inside this scope, so the unprivileged caller is both its opener
        // and the sender of the requests.
        test_support::as_caller c(kuid_t(1000), kgid_t(1000), 0);
        fd = nl_socket(NETLINK_GENERIC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(bind(fd, 0, 0), 0);
        auto r = req(DEVLINK_CMD_RELOAD, "sw0");
        EXPECT_EQ(ack(ask(r, fd)), -EPERM);
        auto e = req(DEVLINK_CMD_ESWITCH_GET, "sw0");
        EXPECT_EQ(ack(ask(e, fd)), -EPERM);
        // Reading needs no capability.
        auto g = req(DEVLINK_CMD_GET, "sw0");
        EXPECT_EQ(names(ask(g, fd)), std::vector<std::string>{"sw0"});
    }
    // The refusals came before the driver was asked: its hook log is still empty.
    EXPECT_TRUE(model_of(insts[0].dl)->calls.empty());
}

TEST_F(Devlink, DumpsResumeAndSkipUnregistered)
{
    // One instance, a handful, and a number large enough to spread the dump over several messages.
    // The names are checked in creation order, so a resume that skips or repeats an entry is
    // caught.
    for (int n : {1, 7, 60}) {
        for (int i = 0; i < n; i++)
            add("d" + std::to_string(i));
        auto all = dump(DEVLINK_CMD_GET);
        auto got = names(all);
        ASSERT_EQ(int(got.size()), n);
        for (int i = 0; i < n; i++)
            EXPECT_EQ(got[size_t(i)], "d" + std::to_string(i));
        for (auto* m : of_cmd(all, DEVLINK_CMD_NEW))
            EXPECT_TRUE(m->h.nlmsg_flags & NLM_F_MULTI);
        EXPECT_EQ(all.back().h.nlmsg_type, NLMSG_DONE);
        // Each round reuses the names from d0 upwards, so the previous round's instances have to
        // be gone first.
        for (instance& i : insts)
            drop(i);
        insts.clear();
    }
}

TEST_F(Devlink, DumpSkipsInstancesUnregisteredBetweenPasses)
{
    for (int i = 0; i < 60; i++)
        add("d" + std::to_string(i));
    auto m = req(DEVLINK_CMD_GET, nullptr, NLM_F_REQUEST | NLM_F_DUMP);
    m.fix();
    ASSERT_EQ(send(s, m), int(m.b.size()));
    // Small reads keep every part of the dump at its smallest size.
    std::vector<u8> d;
    ASSERT_GT(recv(s, &d, 4096), 0);
    auto first = names(split(d));
    ASSERT_GT(first.size(), 0u);
    // Fewer than 59 names in the first part means at least d58 and d59 are still to come, so
    // taking away the last instance really happens ahead of the dump's position.
    ASSERT_LT(first.size(), 59u) << "one message holds the whole dump: the resume is not exercised";
    // The last instance was not reached yet; take it away.
    unregister(insts.back().dl);
    std::vector<std::string> rest;
    for (int guard = 0; guard < 100; guard++) {
        d.clear();
        if (recv(s, &d, 4096) <= 0)
            break;
        auto part = split(d);
        for (auto& x : names(part))
            rest.push_back(x);
        if (part.back().h.nlmsg_type == NLMSG_DONE)
            break;
    }
    first.insert(first.end(), rest.begin(), rest.end());
    // The 59 survivors have to arrive once each and in order. A cursor that was off by one at the
    // resume would repeat or lose an instance at the seam between two parts.
    ASSERT_EQ(first.size(), 59u);
    for (int i = 0; i < 59; i++)
        EXPECT_EQ(first[size_t(i)], "d" + std::to_string(i));
}

TEST_F(Devlink, GetDumpIgnoresTheHandle)
{
    add("a");
    add("b");
    // In dump mode the handle is no filter: asking for "a" still lists "b".
    EXPECT_EQ(names(dump(DEVLINK_CMD_GET, "a")), (std::vector<std::string>{"a", "b"}));
}

TEST_F(Devlink, ReloadChecks)
{
    add("sw0");
    devlink* bare = add("bare0", &bare_ops);
    (void)bare;
    auto action = [](u8 a) { return [a](msg_builder& m) { m.attr(DEVLINK_ATTR_RELOAD_ACTION, &a, 1); }; };
    // A limit request is a bitfield in which v holds the chosen bits and sel the bits that are
    // meaningful. Bit n stands for limit n, so limits(2, 2) asks for limit 1 and limits(3, 3) for
    // two limits at once.
    auto limits = [](u32 v, u32 sel) {
        return [v, sel](msg_builder& m) {
            nla_bitfield32 b{v, sel};
            m.attr(DEVLINK_ATTR_RELOAD_LIMITS, &b, 8);
        };
    };
    struct row {
        const char* dev;
        std::vector<std::function<void(msg_builder&)>> extra;
        int err;
        const char* msg;
    };
    // Apart from the first row, which needs a driver without reload, each row is well formed up to
    // the one check it is meant to hit. With limits(0, 3) both bits are meaningful but none is
    // chosen, so no limit is left to use.
    const row rows[] = {
        {"bare0", {}, -EOPNOTSUPP, "Requested reload action is not supported by the driver"},
        {"sw0", {limits(0, 3)}, -EINVAL, "Invalid limit selected"},
        {"sw0", {action(2), limits(3, 3)}, -EOPNOTSUPP, "Multiselection of limit is not supported"},
        {"sw0", {action(1), limits(2, 2)}, -EINVAL, "Requested limit is invalid for this action"},
        {"sw0", {action(2), limits(1, 1)}, -EOPNOTSUPP, "Requested limit is not supported by the driver"},
        {"sw0",
         {action(2), [](msg_builder& m) { m.u32a(DEVLINK_ATTR_NETNS_PID, 1); },
          [](msg_builder& m) { m.u32a(DEVLINK_ATTR_NETNS_ID, 0); }},
         -EINVAL,
         "multiple netns identifying attributes specified"},
        {"sw0", {[](msg_builder& m) { m.u32a(DEVLINK_ATTR_NETNS_ID, 77); }}, -EINVAL, "Unknown network namespace"},
    };
    for (const row& r : rows) {
        auto m = req(DEVLINK_CMD_RELOAD, r.dev);
        for (auto& e : r.extra)
            e(m);
        auto ans = ask(m);
        EXPECT_EQ(ack(ans), r.err) << r.msg;
        bool found = false;
        for (auto& x : ans)
            if (x.h.nlmsg_type == NLMSG_ERROR)
                for (size_t i = 0; i + std::strlen(r.msg) <= x.payload.size(); i++)
                    found |= std::memcmp(x.payload.data() + i, r.msg, std::strlen(r.msg)) == 0;
        EXPECT_TRUE(found) << r.msg;
    }
    EXPECT_TRUE(model_of(insts[0].dl)->calls.empty());
}

TEST_F(Devlink, ReloadAnswersStatisticsAndFailedFlag)
{
    devlink* dl = add("sw0");
    model* md = model_of(dl);
    int l = nl_socket(NETLINK_GENERIC);
    ASSERT_EQ(bind(l, 0, 0), 0);
    listen(l);

    // Without action and limit: only the acknowledgement.
    auto plain = req(DEVLINK_CMD_RELOAD, "sw0");
    auto ans = ask(plain);
    EXPECT_EQ(ack(ans), 0);
    EXPECT_TRUE(of_cmd(ans, DEVLINK_CMD_RELOAD).empty());
    // With no attributes the reload falls back to action 1 and limit 0, the last two numbers of
    // both entries. The leading 0 of the down entry becomes 1 when the reload changes namespace.
    EXPECT_EQ(md->calls, (std::vector<std::string>{"down 0 1 0", "up 1 0"}));

    // With the action: the performed mask, as value and selector.
    u8 fw = 2;
    // Makes the driver report action 1 as a side effect of the requested action 2. The answer's
    // mask is then (1 << 1) | (1 << 2) = 6.
    md->performed_extra = 1u << 1;
    auto withact = req(DEVLINK_CMD_RELOAD, "sw0");
    withact.attr(DEVLINK_ATTR_RELOAD_ACTION, &fw, 1);
    ans = ask(withact);
    EXPECT_EQ(ack(ans), 0);
    auto r = of_cmd(ans, DEVLINK_CMD_RELOAD);
    ASSERT_EQ(r.size(), 1u);
    auto pm = find_attr(body(*r[0]), DEVLINK_ATTR_RELOAD_ACTIONS_PERFORMED);
    ASSERT_TRUE(pm);
    nla_bitfield32 bf;
    std::memcpy(&bf, pm->data.data(), 8);
    EXPECT_EQ(bf.value, 6u);
    EXPECT_EQ(bf.selector, 6u);

    // Statistics: reinit counted twice (once as a side effect), activation once.
    auto st = stats(*of_cmd(get("sw0"), DEVLINK_CMD_NEW)[0]);
    // Action 1 ran in the plain reload and again as the side effect, giving 2; action 2 ran once
    // without a limit. Nothing used limit 1, yet its counter is still listed as 0.
    std::map<std::pair<int, int>, u32> want = {{{1, 0}, 2}, {{2, 0}, 1}, {{2, 1}, 0}};
    EXPECT_EQ(st, want);
    auto remote = stats(*of_cmd(get("sw0"), DEVLINK_CMD_NEW)[0], DEVLINK_ATTR_REMOTE_RELOAD_STATS);
    EXPECT_EQ(remote, want_remote_zero());
    // Throws away what the two successful reloads announced, so the counts below cover only the
    // failure and the recovery.
    drain(l);

    // A failing reload-up sets the flag and announces it once; the next
    // success clears it, again with one announcement of the change.
    md->performed_extra = 0;
    md->reload_up_err = -EIO;
    auto fail = req(DEVLINK_CMD_RELOAD, "sw0");
    EXPECT_EQ(ack(ask(fail)), -EIO);
    auto notes = drain(l);
    auto n = of_cmd(notes, DEVLINK_CMD_NEW);
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(find_attr(body(*n[0]), DEVLINK_ATTR_RELOAD_FAILED)->data, std::vector<u8>{1});
    md->reload_up_err = 0;
    auto ok = req(DEVLINK_CMD_RELOAD, "sw0");
    EXPECT_EQ(ack(ask(ok)), 0);
    notes = drain(l);
    n = of_cmd(notes, DEVLINK_CMD_NEW);
    ASSERT_EQ(n.size(), 2u);  // the flag's change, then the statistics
    EXPECT_EQ(find_attr(body(*n[0]), DEVLINK_ATTR_RELOAD_FAILED)->data, std::vector<u8>{0});

    // A driver's remote report with bit 0 is refused; a sound one counts.
    devlink_remote_reload_actions_performed(dl, 0, 1u);
    EXPECT_TRUE(drain(l).empty());
    // Limit 1 with bit 2 set reports action 2, so only the remote counter at (2, 1) moves. The
    // local statistics keep their own counts.
    devlink_remote_reload_actions_performed(dl, 1, 1u << 2);
    remote = stats(*of_cmd(get("sw0"), DEVLINK_CMD_NEW)[0], DEVLINK_ATTR_REMOTE_RELOAD_STATS);
    auto wr = want_remote_zero();
    wr[{2, 1}] = 1;
    EXPECT_EQ(remote, wr);
}

TEST_F(Devlink, ReloadIntoAnotherNamespaceAndBackWhenItDies)
{
    devlink* dl = add("sw0");
    model* md = model_of(dl);
    int l = nl_socket(NETLINK_GENERIC);
    ASSERT_EQ(bind(l, 0, 0), 0);
    listen(l);
    net* other = copy_net_ns(CLONE_NEWNET, current_user_ns(), &init_net);
    ASSERT_FALSE(IS_ERR(other));
    // The request names its target by an id that only has meaning as seen from init_net, so one
    // has to be assigned before the reload can refer to it.
    int id = peernet2id_alloc(&init_net, other, GFP_KERNEL);
    ASSERT_GE(id, 0);

    u8 fw = 2;
    auto bad = req(DEVLINK_CMD_RELOAD, "sw0");
    bad.attr(DEVLINK_ATTR_RELOAD_ACTION, &fw, 1);
    bad.u32a(DEVLINK_ATTR_NETNS_ID, u32(id));
    // Changing the namespace goes only with action 1. Action 2 is refused before the driver is
    // called, which the empty log confirms.
    EXPECT_EQ(ack(ask(bad)), -EOPNOTSUPP);
    EXPECT_TRUE(md->calls.empty());

    auto mv = req(DEVLINK_CMD_RELOAD, "sw0");
    mv.u32a(DEVLINK_ATTR_NETNS_ID, u32(id));
    EXPECT_EQ(ack(ask(mv)), 0);
    // The leading 1 of the down entry tells the driver that the namespace is changing. Action 1
    // was not named in the request; it is the default.
    EXPECT_EQ(md->calls, (std::vector<std::string>{"down 1 1 0", "up 1 0"}));
    EXPECT_TRUE(net_eq(devlink_net(dl), other));
    // Announced out of the old namespace; not found there any more.
    EXPECT_EQ(names(drain(l), DEVLINK_CMD_DEL), std::vector<std::string>{"sw0"});
    EXPECT_EQ(ack(get("sw0")), -ENODEV);

    // The namespace dies: the instance is reloaded home and announced there.
    md->calls.clear();
    // Drops the test's reference. The namespace is cleaned up on a workqueue, so the flush is
    // needed before the instance can be expected back in init_net.
    put_net(other);
    flush_workqueue(netns_workqueue);
    EXPECT_TRUE(net_eq(devlink_net(dl), &init_net));
    EXPECT_EQ(md->calls, (std::vector<std::string>{"down 1 1 0", "up 1 0"}));
    EXPECT_EQ(names(get("sw0")), std::vector<std::string>{"sw0"});
    auto back = drain(l);
    EXPECT_FALSE(names(back).empty());
}

TEST_F(Devlink, DyingNamespaceKeepsAnInstanceThatCannotReload)
{
    net* other = copy_net_ns(CLONE_NEWNET, current_user_ns(), &init_net);
    ASSERT_FALSE(IS_ERR(other));
    devlink* bare = add("bare0", &bare_ops, true, other);
    devlink* failing = add("sw0", &full_ops, true, other);
    // This driver could reload but refuses to go down, whereas bare0 has no reload at all: two
    // different reasons for staying behind.
    model_of(failing)->reload_down_err = -EBUSY;
    // The namespace's pre-exit step: neither can be brought home, so both
    // stay (their drivers take them away before the namespace goes).
    devlink_pernet_pre_exit(other);
    EXPECT_TRUE(devl_is_registered(bare));
    EXPECT_TRUE(net_eq(devlink_net(bare), other));
    EXPECT_TRUE(net_eq(devlink_net(failing), other));
    // Once down has failed, up is not tried, so the log holds a single entry.
    EXPECT_EQ(model_of(failing)->calls, std::vector<std::string>{"down 1 1 0"});
    // Both are still registered in the dying namespace, so they are removed while it exists and
    // before the final reference goes.
    drop(*find(bare));
    drop(*find(failing));
    put_net(other);
    flush_workqueue(netns_workqueue);
}

TEST_F(Devlink, Eswitch)
{
    devlink* dl = add("sw0");
    model* md = model_of(dl);
    add("bare0", &bare_ops);
    auto set = req(DEVLINK_CMD_ESWITCH_SET, "sw0");
    u16 mode = DEVLINK_ESWITCH_MODE_SWITCHDEV;
    set.attr(DEVLINK_ATTR_ESWITCH_MODE, &mode, 2);
    u8 im = 3;
    set.attr(DEVLINK_ATTR_ESWITCH_INLINE_MODE, &im, 1);
    EXPECT_EQ(ack(ask(set)), 0);
    // Both attributes of the one request reached the driver: the switchdev mode has the value 1,
    // and the inline mode is passed on as given.
    EXPECT_EQ(md->eswitch_mode, 1);
    EXPECT_EQ(md->inline_mode, 3);
    auto getm = req(DEVLINK_CMD_ESWITCH_GET, "sw0");
    auto ans = ask(getm);
    auto r = of_cmd(ans, DEVLINK_CMD_ESWITCH_GET);
    ASSERT_EQ(r.size(), 1u);
    auto b = body(*r[0]);
    EXPECT_EQ(find_attr(b, DEVLINK_ATTR_ESWITCH_MODE)->u32v() & 0xffff, 1u);
    EXPECT_EQ(find_attr(b, DEVLINK_ATTR_ESWITCH_INLINE_MODE)->data[0], 3);
    EXPECT_EQ(find_attr(b, DEVLINK_ATTR_ESWITCH_ENCAP_MODE)->data[0], 0);

    // No encapsulation setter: refused, after the earlier attributes applied.
    auto enc = req(DEVLINK_CMD_ESWITCH_SET, "sw0");
    u8 e = 1;
    enc.attr(DEVLINK_ATTR_ESWITCH_ENCAP_MODE, &e, 1);
    EXPECT_EQ(ack(ask(enc)), -EOPNOTSUPP);
    // A getter's error aborts the answer.
    md->eswitch_get_err = -EIO;
    // Sends the earlier get request again, unchanged. Only the model's error differs, so the
    // failure must come from the getter.
    EXPECT_EQ(ack(ask(getm)), -EIO);
    // A driver without hooks answers only the handle.
    auto bg = req(DEVLINK_CMD_ESWITCH_GET, "bare0");
    ans = ask(bg);
    r = of_cmd(ans, DEVLINK_CMD_ESWITCH_GET);
    ASSERT_EQ(r.size(), 1u);
    // Two attributes, the bus name and the device name, and nothing for the modes that the driver
    // can't report.
    EXPECT_EQ(body(*r[0]).size(), 2u);
}

TEST_F(Devlink, ReferencesOutliveFree)
{
    devlink* dl = add("sw0", &full_ops, false);
    // Takes a second reference, so the free below gives up the owner's reference without ending
    // the record's life.
    devlink* ref = devlink_try_get(dl);
    ASSERT_EQ(ref, dl);
    drop(*find(dl));
    // The record stays until the last reference goes; the registry no
    // longer has it.
    unsigned long idx = 0;
    // The search starts at index 0 and so covers the whole registry for init_net. Finding nothing
    // while ref is still held shows that lookup does not depend on the record's lifetime.
    EXPECT_EQ(devlinks_xa_find_get(&init_net, &idx), nullptr);
    // The last reference. The barrier and the flush wait for the deferred release, so it finishes
    // within this test.
    devlink_put(ref);
    rcu_barrier();
    flush_workqueue(system_wq);
}

TEST_F(Devlink, RegistryCursorWraps)
{
    devlink* low = add("low0");
    // The cursor is shared by the whole registry. It is put back at the end so that later
    // instances don't continue from the wrapped position.
    u32 saved = devlinks_next;
    devlinks_next = 0x7FFFFFFF;
    devlink* top = add("top0");
    devlink* wrapped = add("wrap0");
    // The cursor was placed on the highest index, so this instance takes it and the next one has
    // to wrap. If low0 holds index 0, the wrapped one must be 1; if low0 holds 5, some index below
    // 5 was free and has to be used.
    EXPECT_EQ(top->index, 0x7FFFFFFFu);
    // Past the end: the lowest free index.
    EXPECT_LT(wrapped->index, low->index == 0 ? 2u : low->index);
    EXPECT_NE(wrapped->index, low->index);
    // Both are found by their handles.
    EXPECT_EQ(names(get("top0")), std::vector<std::string>{"top0"});
    EXPECT_EQ(names(get("wrap0")), std::vector<std::string>{"wrap0"});
    devlinks_next = saved;
}

TEST_F(Devlink, AllocationChecks)
{
    // This device belongs to no entry of insts, so the instances allocated on it are freed by the
    // test itself.
    test_dev d("x");
    // A reload declaration that cannot be honoured is refused.
    devlink_ops one_sided = full_ops;
    // Actions are still declared and the down hook is there, but nothing could bring the device up
    // again.
    one_sided.reload_up = nullptr;
    devlink_ops actions_without_hooks{};
    actions_without_hooks.reload_actions = 2;
    devlink_ops bit0 = full_ops;
    // Bit 0 stands for no action, so a mask containing it is refused here just as in a driver's
    // remote report.
    bit0.reload_actions |= 1;
    devlink_ops high_limit = full_ops;
    high_limit.reload_limits = 1ul << 2;
    devlink_ops reinit_noreset = full_ops;
    // Mask 2 is bit 1 in both fields: action 1 as the sole action and limit 1 as the sole limit.
    // That is the same impossible pair that a reload request gets refused for.
    reinit_noreset.reload_actions = 2;
    reinit_noreset.reload_limits = 2;
    for (const devlink_ops* o : {&one_sided, &actions_without_hooks, &bit0, &high_limit, &reinit_noreset})
        EXPECT_EQ(devlink_alloc_ns(o, 0, &init_net, &d.dev), nullptr);
    EXPECT_EQ(devlink_alloc_ns(&full_ops, 0, &init_net, nullptr), nullptr);
    EXPECT_EQ(devlink_alloc_ns(nullptr, 0, &init_net, &d.dev), nullptr);
    // One hook and no action declared: the instance simply cannot reload.
    devlink_ops one_hook_no_actions = one_sided;
    one_hook_no_actions.reload_actions = 0;
    // Never registered, so the reload is called directly and devlink_free follows with no
    // unregistration.
    devlink* cannot_reload = devlink_alloc_ns(&one_hook_no_actions, 0, &init_net, &d.dev);
    ASSERT_NE(cannot_reload, nullptr);
    EXPECT_EQ(devlink_reload(cannot_reload, nullptr, DEVLINK_RELOAD_ACTION_DRIVER_REINIT, 0, nullptr, nullptr),
              -EOPNOTSUPP);
    devlink_free(cannot_reload);
    // The private area is aligned and maps back to its instance.
    devlink* dl = devlink_alloc_ns(&full_ops, 100, &init_net, &d.dev);
    ASSERT_NE(dl, nullptr);
    // Drivers place their own structures in this area, as add() does with the model, so its start
    // has to be aligned whatever size was asked for.
    EXPECT_EQ(reinterpret_cast<orvek::uintptr_t>(devlink_priv(dl)) % 32, 0u);
    EXPECT_EQ(priv_to_devlink(devlink_priv(dl)), dl);
    devlink_free(dl);
}

void make_firmware(const std::string& name, const std::string& bytes)
{
    // The results are ignored because the directories may remain from an earlier call. A real
    // problem shows up when the file is opened.
    for (const char* d : {"/lib", "/lib/firmware"})
        init_mkdir(d, 0755);
    // Truncation matters when a test writes the same name again: "X" would otherwise overwrite
    // only the first byte of a longer image.
    file* f = filp_open(("/lib/firmware/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_FALSE(IS_ERR(f));
    loff_t pos = 0;
    EXPECT_EQ(kernel_write(f, bytes.data(), bytes.size(), &pos), ssize_t(bytes.size()));
    fput(f);
    // fput leaves the final close to task work. Running it here makes sure the file is closed
    // before a test asks for the firmware.
    task_work_run();
}

TEST_F(Devlink, Information)
{
    devlink* dl = add("sw0", &info_ops);
    add("bare0", &bare_ops);
    auto m = req(DEVLINK_CMD_INFO_GET, "sw0");
    auto ans = ask(m);
    auto r = of_cmd(ans, DEVLINK_CMD_INFO_GET);
    ASSERT_EQ(r.size(), 1u);
    auto b = body(*r[0]);
    EXPECT_EQ(find_attr(b, DEVLINK_ATTR_INFO_SERIAL_NUMBER)->str(), "SN123");
    EXPECT_EQ(find_attr(b, DEVLINK_ATTR_INFO_BOARD_SERIAL_NUMBER)->str(), "BSN9");
    // Version nests in the driver's order, each a name and a value, without
    // the nested flag.
    std::vector<std::string> versions;
    for (auto& a : b) {
        if (a.type < DEVLINK_ATTR_INFO_VERSION_FIXED || a.type > DEVLINK_ATTR_INFO_VERSION_STORED)
            continue;
        // The nested flag is a high bit of the type word, so the word is read from the message
        // itself: four bytes of generic header, the attribute's offset, then two more to pass its
        // length field.
        u16 raw;
        std::memcpy(&raw, r[0]->payload.data() + 4 + a.off + 2, 2);
        EXPECT_FALSE(raw & NLA_F_NESTED);
        auto in = attrs(a.data.data(), a.data.size());
        versions.push_back(std::to_string(a.type) + " " + find_attr(in, DEVLINK_ATTR_INFO_VERSION_NAME)->str() + "=" +
                           find_attr(in, DEVLINK_ATTR_INFO_VERSION_VALUE)->str());
    }
    // The leading numbers are the attribute types 100 to 102: fixed, running and stored. The
    // running "fw" is 1.2.3 while the stored one is already 1.2.4, so mixing up the two kinds
    // would show.
    EXPECT_EQ(versions, (std::vector<std::string>{"100 asic.id=0x42", "101 fw=1.2.3", "101 fw.boot=7.0",
                                                  "102 fw=1.2.4"}));
    // A parent device without a driver gives no driver name.
    EXPECT_FALSE(find_attr(b, DEVLINK_ATTR_INFO_DRIVER_NAME));
    // The hook's error answers the request; the dump skips an instance
    // whose hook refuses.
    model_of(dl)->info_err = -EIO;
    EXPECT_EQ(ack(ask(m)), -EIO);
    model_of(dl)->info_err = -EOPNOTSUPP;
    // Here -EOPNOTSUPP means nothing to report and only leaves sw0 out. bare0 has no information
    // hook at all and is still listed.
    auto dumped = names(dump(DEVLINK_CMD_INFO_GET), DEVLINK_CMD_INFO_GET);
    EXPECT_EQ(dumped, std::vector<std::string>{"bare0"});
    model_of(dl)->info_err = 0;

    // The ethtool text: each running value followed by one blank, bounded.
    char buf[32] = "";
    // Only the running versions, type 101 in the list above, are joined: 1.2.3 and 7.0. The fixed
    // and stored ones don't appear.
    devlink_compat_running_version(dl, buf, sizeof(buf));
    EXPECT_STREQ(buf, "1.2.3 7.0 ");
    // Five bytes hold four characters and the terminator, so the text is cut inside the first
    // version.
    char small[5] = "";
    devlink_compat_running_version(dl, small, sizeof(small));
    EXPECT_STREQ(small, "1.2.");
}

TEST_F(Devlink, FlashUpdate)
{
    devlink* dl = add("sw0", &info_ops);
    add("bare0", &bare_ops);
    model* md = model_of(dl);
    make_firmware("sw.bin", "IMAGE-BYTES");
    int l = nl_socket(NETLINK_GENERIC);
    ASSERT_EQ(bind(l, 0, 0), 0);
    listen(l);
    // Each helper adds one attribute to a request, so a row can combine whichever it needs. comp
    // and mask return closures that hold their arguments by value.
    auto file = [](msg_builder& m) { m.str(DEVLINK_ATTR_FLASH_UPDATE_FILE_NAME, "sw.bin"); };
    auto comp = [](const char* c) { return [c](msg_builder& m) { m.str(DEVLINK_ATTR_FLASH_UPDATE_COMPONENT, c); }; };
    auto mask = [](u32 v, u32 s) {
        return [v, s](msg_builder& m) {
            nla_bitfield32 b{v, s};
            m.attr(DEVLINK_ATTR_FLASH_UPDATE_OVERWRITE_MASK, &b, 8);
        };
    };
    struct row {
        const char* dev;
        std::vector<std::function<void(msg_builder&)>> extra;
        int err;
        // Null where no particular text is expected; the row then checks the error code alone and
        // is labelled by its device.
        const char* msg;
    };
    const row rows[] = {
        {"bare0", {file}, -EOPNOTSUPP, nullptr},
        {"sw0", {}, -EINVAL, nullptr},
        // "fw" is listed, but not as a component.
        {"sw0", {file, comp("fw")}, -EINVAL, "selected component is not supported by this device"},
        {"sw0", {[](msg_builder& m) { m.str(DEVLINK_ATTR_FLASH_UPDATE_FILE_NAME, "missing.bin"); }}, -ENOENT,
         "failed to locate the requested firmware file"},
    };
    for (const row& r : rows) {
        auto m = req(DEVLINK_CMD_FLASH_UPDATE, r.dev);
        for (auto& e : r.extra)
            e(m);
        auto ans = ask(m);
        EXPECT_EQ(ack(ans), r.err) << (r.msg ? r.msg : r.dev);
        if (r.msg) {
            bool found = false;
            for (auto& x : ans)
                for (size_t i = 0; i + std::strlen(r.msg) <= x.payload.size(); i++)
                    found |= std::memcmp(x.payload.data() + i, r.msg, std::strlen(r.msg)) == 0;
            EXPECT_TRUE(found) << r.msg;
        }
    }
    EXPECT_TRUE(md->flashed.empty());
    // No failed request announced a begin, so a listener never sees an update start that has no
    // end.
    EXPECT_TRUE(drain(l).empty());

    auto m = req(DEVLINK_CMD_FLASH_UPDATE, "sw0");
    file(m);
    comp("fw.boot")(m);
    // The selector covers bits 0 and 1 but only bit 0 is set, so the driver receives 1.
    mask(1, 3)(m);
    EXPECT_EQ(ack(ask(m)), 0);
    EXPECT_EQ(md->flashed, "IMAGE-BYTES");
    EXPECT_EQ(md->flashed_component, "fw.boot");
    EXPECT_EQ(md->flashed_mask, 1u);
    // Begin, the driver's progress, end.
    auto notes = drain(l);
    // Every notification becomes one line: the command number and, for a status, the message, the
    // component or "-", then done, total and timeout.
    std::vector<std::string> seen;
    for (auto& x : notes) {
        u8 cmd = x.payload[0];
        std::string line = std::to_string(cmd);
        if (cmd == DEVLINK_CMD_FLASH_UPDATE_STATUS) {
            auto b = body(x);
            auto msg = find_attr(b, DEVLINK_ATTR_FLASH_UPDATE_STATUS_MSG);
            auto c = find_attr(b, DEVLINK_ATTR_FLASH_UPDATE_COMPONENT);
            line += " " + (msg ? msg->str() : "") + " " + (c ? c->str() : "-");
            for (u16 t : {DEVLINK_ATTR_FLASH_UPDATE_STATUS_DONE, DEVLINK_ATTR_FLASH_UPDATE_STATUS_TOTAL,
                          DEVLINK_ATTR_FLASH_UPDATE_STATUS_TIMEOUT}) {
                u64 v;
                std::memcpy(&v, find_attr(b, t)->data.data(), 8);
                line += " " + std::to_string(v);
            }
        }
        seen.push_back(line);
    }
    // Command 58 opens the update, 60 reports progress and 59 closes it. "60 Writing fw.boot 2 2
    // 0" is a finished write, 2 of 2 with no timeout, while the activation names no component and
    // gives a timeout of 30.
    EXPECT_EQ(seen, (std::vector<std::string>{"58", "60 Erasing fw.boot 0 2 0", "60 Writing fw.boot 2 2 0",
                                              "60 Activating - 0 0 30", "59"}));

    // The ethtool path: no component, no mask, same notifications.
    md->flashed.clear();
    EXPECT_EQ(devlink_compat_flash_update(dl, "sw.bin"), 0);
    EXPECT_EQ(md->flashed, "IMAGE-BYTES");
    EXPECT_EQ(md->flashed_component, "");
    EXPECT_EQ(drain(l).size(), 5u);
    // The second instance is bare0, whose driver can't flash. The compatibility path refuses it
    // with the same error as the netlink request did.
    EXPECT_EQ(devlink_compat_flash_update(insts[1].dl, "sw.bin"), -EOPNOTSUPP);
}

TEST_F(Devlink, OverwriteMaskNeedsDriverSupport)
{
    add("sw0", &full_ops);
    devlink_ops no_mask = info_ops;
    // The flash hook stays in place and only the declared parameters are cleared, so the refusal
    // can come from nothing but the overwrite mask.
    no_mask.supported_flash_update_params = 0;
    add("nomask0", &no_mask);
    make_firmware("sw.bin", "X");
    auto m = req(DEVLINK_CMD_FLASH_UPDATE, "nomask0");
    m.str(DEVLINK_ATTR_FLASH_UPDATE_FILE_NAME, "sw.bin");
    nla_bitfield32 b{1, 1};
    m.attr(DEVLINK_ATTR_FLASH_UPDATE_OVERWRITE_MASK, &b, 8);
    EXPECT_EQ(ack(ask(m)), -EOPNOTSUPP);
    // A component on a device without an information hook.
    auto c = req(DEVLINK_CMD_FLASH_UPDATE, "sw0");
    c.str(DEVLINK_ATTR_FLASH_UPDATE_FILE_NAME, "sw.bin");
    c.str(DEVLINK_ATTR_FLASH_UPDATE_COMPONENT, "fw");
    EXPECT_EQ(ack(ask(c)), -EOPNOTSUPP);
}

TEST_F(Devlink, SelfTests)
{
    devlink* dl = add("sw0", &info_ops);
    add("bare0", &bare_ops);
    auto g = req(DEVLINK_CMD_SELFTESTS_GET, "sw0");
    auto ans = ask(g);
    auto r = of_cmd(ans, DEVLINK_CMD_SELFTESTS_GET);
    ASSERT_EQ(r.size(), 1u);
    auto nest = find_attr(body(*r[0]), DEVLINK_ATTR_SELFTESTS);
    ASSERT_TRUE(nest);
    auto ids = attrs(nest->data.data(), nest->data.size());
    ASSERT_EQ(ids.size(), 1u);
    // Supported tests are listed as attributes whose type is the test's number; 1 is the only one
    // this driver offers.
    EXPECT_EQ(ids[0].type, 1);
    auto bg = req(DEVLINK_CMD_SELFTESTS_GET, "bare0");
    EXPECT_EQ(ack(ask(bg)), -EOPNOTSUPP);
    EXPECT_EQ(names(dump(DEVLINK_CMD_SELFTESTS_GET), DEVLINK_CMD_SELFTESTS_GET), std::vector<std::string>{"sw0"});

    // Builds a run request with one defect at a time: with leaves out the selection altogether,
    // nested controls the flag on it, and sel lists the test numbers.
    auto run = [&](bool nested, bool with, std::vector<u16> sel) {
        auto m = req(DEVLINK_CMD_SELFTESTS_RUN, "sw0");
        if (with) {
            std::vector<u8> inner;
            for (u16 id : sel) {
                // A bare attribute header written by hand: length 4 covers only the header itself,
                // and the type is the test number. Its presence alone selects the test.
                u16 h[2] = {4, id};
                inner.insert(inner.end(), reinterpret_cast<u8*>(h), reinterpret_cast<u8*>(h) + 4);
            }
            m.attr(u16(DEVLINK_ATTR_SELFTESTS | (nested ? NLA_F_NESTED : 0)), inner.data(), inner.size());
        }
        return ask(m);
    };
    // Refused in turn: no selection at all, a selection without the nested flag, and a test number
    // the family doesn't know.
    EXPECT_EQ(ack(run(true, false, {})), -EINVAL);
    EXPECT_EQ(ack(run(false, true, {1})), -EINVAL);
    EXPECT_EQ(ack(run(true, true, {2})), -EINVAL);
    // Takes the reply by value so that the pointers from of_cmd stay valid throughout. It expects
    // one result, checks in attribute 2 that it is for test 1, and returns the status from
    // attribute 3, or -1 when there is no answer.
    auto status_of = [&](std::vector<nl_msg> a) {
        auto rr = of_cmd(a, DEVLINK_CMD_SELFTESTS_RUN);
        EXPECT_EQ(rr.size(), 1u);
        if (rr.empty())
            return -1;
        auto n = find_attr(body(*rr[0]), DEVLINK_ATTR_SELFTESTS);
        auto res = attrs(n->data.data(), n->data.size());
        EXPECT_EQ(res.size(), 1u);
        auto in = attrs(res[0].data.data(), res[0].data.size());
        EXPECT_EQ(find_attr(in, 2)->u32v(), 1u);
        return int(find_attr(in, 3)->data[0]);
    };
    model_of(dl)->selftest_status = 2;
    EXPECT_EQ(status_of(run(true, true, {1})), 2);
    // A test the driver refuses is skipped.
    model_of(dl)->selftest_flash = false;
    // The status is 0 although the model is still set to report 2, so the test was not run. The
    // request itself succeeds and still lists the test.
    EXPECT_EQ(status_of(run(true, true, {1})), 0);
}

}  // namespace
}  // namespace dltest
