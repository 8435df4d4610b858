// Devlink health reporters: formatted messages and their attribute
// layout, reports with recovery throttled by state and grace period (in
// virtual time), automatic dumps, the reporter commands, diagnoses over
// several messages and a stored dump read in passes that notice a dump
// replaced between them.
#include <orvek/devlink.h>
#include <orvek/err.h>
#include <orvek/genetlink.h>
#include <orvek/jiffies.h>
#include <orvek/rcupdate.h>
#include <orvek/workqueue.h>

#include <memory>
#include <new>

#include "../netlink/nl_fixture.h"
#include "test_driver.h"

namespace dltest {
namespace {

using namespace nltest;

void advance_ms(unsigned ms)
{
    unsigned long until = jiffies + msecs_to_jiffies(ms);
    while (time_before(jiffies, until))
        host_time_advance_ns(1000000000ull / HZ);
}

// The driver's side.
struct fw_model {
    int recover_err = 0;
    int recovers = 0;
    int dumps = 0;
    int diagnose_pairs = 1;
    bool leave_binary_open = false;
    u32 binary_len = 0;
    bool check_rules = false;
    int rules_result = -1;
} fw;

// Values and pairs are refused while a binary pair is open, binary values
// outside one, and a name longer than a value may be; 0 when all held.
int fmsg_rules(devlink_fmsg* f)
{
    if (devlink_fmsg_binary_put(f, "a", 1) != -EINVAL)
        return 1;
    if (devlink_fmsg_binary_pair_nest_end(f) != -EINVAL)
        return 2;
    if (devlink_fmsg_binary_pair_nest_start(f, "b") != 0)
        return 3;
    if (devlink_fmsg_u32_pair_put(f, "c", 1) != -EINVAL || devlink_fmsg_obj_nest_start(f) != -EINVAL ||
        devlink_fmsg_string_put(f, "d") != -EINVAL)
        return 4;
    if (devlink_fmsg_binary_pair_nest_end(f) != 0)
        return 5;
    std::string long_name(3812, 'x');
    if (devlink_fmsg_pair_nest_start(f, long_name.c_str()) != -EMSGSIZE)
        return 6;
    long_name.pop_back();
    if (devlink_fmsg_pair_nest_start(f, long_name.c_str()) != 0 || devlink_fmsg_pair_nest_end(f) != 0)
        return 7;
    return 0;
}

int fw_recover(devlink_health_reporter*, void*, netlink_ext_ack*)
{
    fw.recovers++;
    return fw.recover_err;
}
int fw_dump(devlink_health_reporter*, devlink_fmsg* fmsg, void*, netlink_ext_ack*)
{
    fw.dumps++;
    if (fw.check_rules) {
        fw.rules_result = fmsg_rules(fmsg);
        return 0;
    }
    int err = devlink_fmsg_u32_pair_put(fmsg, "N", 5);
    if (!err && fw.binary_len) {
        std::vector<u8> blob(fw.binary_len);
        for (size_t i = 0; i < blob.size(); i++)
            blob[i] = u8(i);
        err = devlink_fmsg_binary_pair_put(fmsg, "blob", blob.data(), u32(blob.size()));
    }
    if (!err && fw.leave_binary_open)
        err = devlink_fmsg_binary_pair_nest_start(fmsg, "open");
    return err;
}
int fw_diagnose(devlink_health_reporter*, devlink_fmsg* fmsg, netlink_ext_ack*)
{
    int err = devlink_fmsg_arr_pair_nest_start(fmsg, "queues");
    for (int i = 0; !err && i < fw.diagnose_pairs; i++) {
        err = devlink_fmsg_obj_nest_start(fmsg);
        if (!err)
            err = devlink_fmsg_string_pair_put(fmsg, "name", "a-rather-long-queue-name-for-the-test");
        if (!err)
            err = devlink_fmsg_u64_pair_put(fmsg, "drops", u64(i) << 33);
        if (!err)
            err = devlink_fmsg_bool_pair_put(fmsg, "stalled", i & 1);
        if (!err)
            err = devlink_fmsg_obj_nest_end(fmsg);
    }
    if (!err)
        err = devlink_fmsg_arr_pair_nest_end(fmsg);
    return err;
}
int fw_test(devlink_health_reporter*, netlink_ext_ack*) { return -EIO; }

const devlink_health_reporter_ops fw_ops = {"fw", fw_recover, fw_dump, fw_diagnose, fw_test};
const devlink_health_reporter_ops plain_reporter_ops = {"plain", nullptr, nullptr, nullptr, nullptr};

class Health : public NlTest {
protected:
    int s = -1, l = -1;
    std::unique_ptr<test_dev> dev;
    devlink* dl = nullptr;
    devlink_health_reporter* rep = nullptr;
    devlink_health_reporter* plain = nullptr;

    void SetUp() override
    {
        NlTest::SetUp();
        fw = fw_model{};
        s = nl_socket(NETLINK_GENERIC);
        ASSERT_GE(s, 0);
        ASSERT_EQ(bind(s, 0, 0), 0);
        ASSERT_EQ(setopt(s, NETLINK_EXT_ACK, 1), 0);
        l = nl_socket(NETLINK_GENERIC);
        ASSERT_GE(l, 0);
        ASSERT_EQ(bind(l, 0, 0), 0);
        ASSERT_EQ(setopt(l, NETLINK_ADD_MEMBERSHIP, int(devlink_nl_family.mcgrp_offset)), 0);
        dev = std::make_unique<test_dev>("sw0");
        dl = devlink_alloc(&full_ops, sizeof(model), &dev->dev);
        ASSERT_NE(dl, nullptr);
        new (devlink_priv(dl)) model();
        ASSERT_EQ(devlink_register(dl), 0);
        rep = devlink_health_reporter_create(dl, &fw_ops, 5000, nullptr);
        plain = devlink_health_reporter_create(dl, &plain_reporter_ops, 0, nullptr);
        ASSERT_FALSE(IS_ERR(rep));
        ASSERT_FALSE(IS_ERR(plain));
    }
    void TearDown() override
    {
        devlink_health_reporter_destroy(rep);
        devlink_health_reporter_destroy(plain);
        devlink_unregister(dl);
        model_of(dl)->~model();
        devlink_free(dl);
        rcu_barrier();
        flush_workqueue(system_wq);
        NlTest::TearDown();
    }
    msg_builder req(u8 cmd, const char* name, u16 flags = NLM_F_REQUEST | NLM_F_ACK)
    {
        msg_builder m(u16(devlink_nl_family.id), flags, 9);
        genlmsghdr g{cmd, 1, 0};
        m.raw(&g, 4);
        m.str(DEVLINK_ATTR_BUS_NAME, "testbus");
        m.str(DEVLINK_ATTR_DEV_NAME, "sw0");
        if (name)
            m.str(DEVLINK_ATTR_HEALTH_REPORTER_NAME, name);
        return m;
    }
    std::vector<nl_msg> ask(msg_builder& m)
    {
        m.fix();
        EXPECT_EQ(send(s, m), int(m.b.size()));
        return drain(s);
    }
    static int ack(const std::vector<nl_msg>& ans)
    {
        for (const nl_msg& x : ans)
            if (x.h.nlmsg_type == NLMSG_ERROR)
                return x.error();
        for (const nl_msg& x : ans)
            if (x.h.nlmsg_type == NLMSG_DONE && x.payload.size() >= 4) {
                int e;
                std::memcpy(&e, x.payload.data(), 4);
                return e;
            }
        return 1;
    }
    static bool says(const std::vector<nl_msg>& ans, const char* text)
    {
        for (auto& x : ans)
            for (size_t i = 0; i + std::strlen(text) <= x.payload.size(); i++)
                if (std::memcmp(x.payload.data() + i, text, std::strlen(text)) == 0)
                    return true;
        return false;
    }
    // The items of every nest 106 in the messages, as text: "107", "111 N",
    // "112=3", "113:4" (a value's length), ...
    static std::vector<std::string> items(const std::vector<nl_msg>& msgs, size_t* messages = nullptr)
    {
        std::vector<std::string> out;
        size_t n = 0;
        for (auto& x : msgs) {
            if (x.h.nlmsg_type != devlink_nl_family.id)
                continue;
            auto top = attrs(x.payload.data() + 4, x.payload.size() - 4);
            auto f = find_attr(top, 106);
            if (!f)
                continue;
            n++;
            for (auto& a : attrs(f->data.data(), f->data.size())) {
                if (a.type == 111)
                    out.push_back("111 " + a.str());
                else if (a.type == 112)
                    out.push_back("112=" + std::to_string(a.data[0]));
                else if (a.type == 113)
                    out.push_back("113:" + std::to_string(a.data.size()));
                else
                    out.push_back(std::to_string(a.type));
            }
        }
        if (messages)
            *messages = n;
        return out;
    }
    // "state errors recoveries" of a get, plus the optional attributes seen.
    std::string record(const char* name)
    {
        auto m = req(DEVLINK_CMD_HEALTH_REPORTER_GET, name);
        for (auto& x : ask(m)) {
            if (x.h.nlmsg_type != devlink_nl_family.id)
                continue;
            auto top = attrs(x.payload.data() + 4, x.payload.size() - 4);
            auto r = find_attr(top, 114);
            auto in = attrs(r->data.data(), r->data.size());
            auto u64v = [&](u16 t) {
                u64 v;
                std::memcpy(&v, find_attr(in, t)->data.data(), 8);
                return std::to_string(v);
            };
            std::string out = std::to_string(find_attr(in, 116)->data[0]) + " " + u64v(117) + " " + u64v(118);
            for (u16 t : {120, 121, 119, 137, 141})
                if (find_attr(in, t))
                    out += " " + std::to_string(t);
            return out;
        }
        return "none";
    }
    int notifications() { return int(drain(l).size()); }
};

TEST_F(Health, ReportsRecoveryAndGracePeriod)
{
    EXPECT_EQ(record("fw"), "0 0 0 120 121 141");
    EXPECT_EQ(record("plain"), "0 0 0");  // no recover hook: no grace period or auto recover
    notifications();
    // The first report dumps and recovers.
    EXPECT_EQ(devlink_health_report(rep, "queue stuck", nullptr), 0);
    EXPECT_EQ(fw.dumps, 1);
    EXPECT_EQ(fw.recovers, 1);
    EXPECT_EQ(record("fw"), "0 1 1 120 121 119 137 141");
    EXPECT_EQ(notifications(), 2);  // error, then healthy
    // Two seconds later, within the 5 s grace period: counted and
    // announced, but not recovered.
    advance_ms(2000);
    EXPECT_EQ(devlink_health_report(rep, "again", nullptr), -ECANCELED);
    EXPECT_EQ(fw.recovers, 1);
    EXPECT_EQ(record("fw"), "1 2 1 120 121 119 137 141");
    EXPECT_EQ(notifications(), 1);
    // In error state, a report never recovers.
    advance_ms(6000);
    EXPECT_EQ(devlink_health_report(rep, "still", nullptr), -ECANCELED);
    // Recovery by command; a failing one leaves the error state, so the
    // next report is refused.
    fw.recover_err = -EIO;
    auto rec = req(DEVLINK_CMD_HEALTH_REPORTER_RECOVER, "fw");
    EXPECT_EQ(ack(ask(rec)), -EIO);
    fw.recover_err = 0;
    EXPECT_EQ(ack(ask(rec)), 0);
    EXPECT_EQ(record("fw"), "0 3 2 120 121 119 137 141");
    // The stored dump is kept: a new report does not dump again.
    advance_ms(6000);
    EXPECT_EQ(devlink_health_report(rep, "later", nullptr), 0);
    EXPECT_EQ(fw.dumps, 1);
    // The driver's own recovery and state changes.
    devlink_health_reporter_recovery_done(rep);
    notifications();
    devlink_health_reporter_state_update(rep, DEVLINK_HEALTH_REPORTER_STATE_HEALTHY);
    EXPECT_EQ(notifications(), 0);  // unchanged
    devlink_health_reporter_state_update(rep, DEVLINK_HEALTH_REPORTER_STATE_ERROR);
    EXPECT_EQ(notifications(), 1);
    // Without auto recover a report only counts.
    auto set = req(DEVLINK_CMD_HEALTH_REPORTER_SET, "fw");
    u8 off = 0;
    set.attr(DEVLINK_ATTR_HEALTH_REPORTER_AUTO_RECOVER, &off, 1);
    EXPECT_EQ(ack(ask(set)), 0);
    EXPECT_EQ(devlink_health_report(rep, "x", nullptr), 0);
    // A reporter without the hooks refuses their settings.
    for (u16 attr : {u16(DEVLINK_ATTR_HEALTH_REPORTER_GRACEFUL_PERIOD), u16(DEVLINK_ATTR_HEALTH_REPORTER_AUTO_RECOVER),
                     u16(DEVLINK_ATTR_HEALTH_REPORTER_AUTO_DUMP)}) {
        auto p = req(DEVLINK_CMD_HEALTH_REPORTER_SET, "plain");
        u64 v = 1;
        p.attr(attr, &v, attr == DEVLINK_ATTR_HEALTH_REPORTER_GRACEFUL_PERIOD ? 8 : 1);
        EXPECT_EQ(ack(ask(p)), -EOPNOTSUPP) << attr;
    }
    auto none = req(DEVLINK_CMD_HEALTH_REPORTER_GET, "absent");
    EXPECT_EQ(ack(ask(none)), -EINVAL);
    auto test = req(DEVLINK_CMD_HEALTH_REPORTER_TEST, "fw");
    EXPECT_EQ(ack(ask(test)), -EIO);
    auto test_plain = req(DEVLINK_CMD_HEALTH_REPORTER_TEST, "plain");
    EXPECT_EQ(ack(ask(test_plain)), -EOPNOTSUPP);
    // Creation checks.
    EXPECT_EQ(PTR_ERR(devlink_health_reporter_create(dl, &fw_ops, 0, nullptr)), -EEXIST);
    const devlink_health_reporter_ops graceful = {"graceful", nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(PTR_ERR(devlink_health_reporter_create(dl, &graceful, 10, nullptr)), -EINVAL);
}

TEST_F(Health, GracePeriodBeyondThirtyTwoBitsOfMilliseconds)
{
    // About fifty days: more milliseconds than 32 bits count. The period is
    // not cut to its low bits (a second here).
    auto set = req(DEVLINK_CMD_HEALTH_REPORTER_SET, "fw");
    u64 period = (u64(1) << 32) + 1000;
    set.attr(DEVLINK_ATTR_HEALTH_REPORTER_GRACEFUL_PERIOD, &period, 8);
    ASSERT_EQ(ack(ask(set)), 0);
    EXPECT_EQ(devlink_health_report(rep, "first", nullptr), 0);
    EXPECT_EQ(fw.recovers, 1);
    advance_ms(2000);
    EXPECT_EQ(devlink_health_report(rep, "again", nullptr), -ECANCELED);
    EXPECT_EQ(fw.recovers, 1);
}

TEST_F(Health, DumpLayoutPassesAndTrampling)
{
    // One u32 pair: the dump routine's object around the hook's pair.
    auto m = req(DEVLINK_CMD_HEALTH_REPORTER_DUMP_GET, "fw", NLM_F_REQUEST | NLM_F_DUMP);
    auto ans = ask(m);
    EXPECT_EQ(ack(ans), 0);
    EXPECT_EQ(items(ans), (std::vector<std::string>{"107", "108", "111 N", "112=3", "113:4", "110", "110"}));
    auto clear = req(DEVLINK_CMD_HEALTH_REPORTER_DUMP_CLEAR, "fw");
    EXPECT_EQ(ack(ask(clear)), 0);

    // 10000 bytes of binary: three values of 3812, 3812 and 2376 inside
    // one array.
    fw.binary_len = 10000;
    auto big = req(DEVLINK_CMD_HEALTH_REPORTER_DUMP_GET, "fw", NLM_F_REQUEST | NLM_F_DUMP);
    EXPECT_EQ(items(ask(big)), (std::vector<std::string>{"107", "108", "111 N", "112=3", "113:4", "110", "108",
                                                         "111 blob", "109", "112=11", "113:3812", "112=11",
                                                         "113:3812", "112=11", "113:2376", "110", "110", "110"}));
    // 200000 bytes take several passes, each resuming where the last
    // stopped.
    EXPECT_EQ(ack(ask(clear)), 0);
    fw.binary_len = 200000;
    size_t messages = 0;
    auto all = items(ask(big), &messages);
    EXPECT_GT(messages, 1u);
    size_t values = 0;
    for (auto& i : all)
        values += i.rfind("113:", 0) == 0;
    EXPECT_EQ(values, 1u + (200000 + 3811) / 3812);
    // A dump cleared between two passes is noticed: the first pass is read
    // alone, the clear request goes in, the next pass fails.
    EXPECT_EQ(ack(ask(clear)), 0);
    big.fix();
    ASSERT_EQ(send(s, big), int(big.b.size()));
    std::vector<u8> first;
    ASSERT_GT(recv(s, &first, 65536, 0), 0);
    auto rest = ask(clear);
    EXPECT_TRUE(says(rest, "Dump trampled, please retry"));
    drain(s);

    // A hook that leaves a binary pair open stores nothing.
    EXPECT_EQ(ack(ask(clear)), 0);
    fw.binary_len = 0;
    fw.leave_binary_open = true;
    auto bad = req(DEVLINK_CMD_HEALTH_REPORTER_DUMP_GET, "fw", NLM_F_REQUEST | NLM_F_DUMP);
    EXPECT_EQ(ack(ask(bad)), -EINVAL);
    EXPECT_EQ(record("fw").find(" 119"), std::string::npos);
    auto plain_dump = req(DEVLINK_CMD_HEALTH_REPORTER_DUMP_GET, "plain", NLM_F_REQUEST | NLM_F_DUMP);
    EXPECT_EQ(ack(ask(plain_dump)), -EOPNOTSUPP);
}

TEST_F(Health, DiagnoseOverSeveralMessages)
{
    fw.diagnose_pairs = 200;
    auto m = req(DEVLINK_CMD_HEALTH_REPORTER_DIAGNOSE, "fw");
    auto ans = ask(m);
    EXPECT_EQ(ack(ans), 0);
    size_t messages = 0;
    auto got = items(ans, &messages);
    EXPECT_GT(messages, 1u);
    size_t dones = 0;
    for (auto& x : ans)
        dones += x.h.nlmsg_type == NLMSG_DONE;
    EXPECT_EQ(dones, 1u);
    // Object, array pair, 200 objects of 3 pairs, the ends: every item once.
    size_t names = 0, bools = 0;
    for (size_t i = 0; i < got.size(); i++) {
        names += got[i] == "111 name";
        if (got[i] == "112=6") {
            bools++;
            EXPECT_EQ(got[i + 1], "113:1");  // a bool goes out as a u8
        }
    }
    EXPECT_EQ(names, 200u);
    EXPECT_EQ(bools, 200u);
    EXPECT_EQ(got.front(), "107");
    EXPECT_EQ(got.back(), "110");
    auto plain = req(DEVLINK_CMD_HEALTH_REPORTER_DIAGNOSE, "plain");
    EXPECT_EQ(ack(ask(plain)), -EOPNOTSUPP);
}

TEST_F(Health, FormattedMessageRules)
{
    fw.check_rules = true;
    auto m = req(DEVLINK_CMD_HEALTH_REPORTER_DUMP_GET, "fw", NLM_F_REQUEST | NLM_F_DUMP);
    EXPECT_EQ(ack(ask(m)), 0);
    EXPECT_EQ(fw.rules_result, 0);
}

}  // namespace
}  // namespace dltest
