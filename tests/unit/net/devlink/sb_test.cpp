// Devlink shared buffers against a model of a switch's buffer: two buffers
// with ingress and egress pools, per-port thresholds and traffic-class
// bindings, occupancy figures, over the generic netlink socket.
#include <orvek/devlink.h>
#include <orvek/genetlink.h>
#include <orvek/rcupdate.h>
#include <orvek/workqueue.h>

#include <map>
#include <memory>
#include <set>
#include <tuple>

#include "../netlink/nl_fixture.h"
#include "test_driver.h"

namespace dltest {
namespace {

using namespace nltest;

// The device's buffer state.
struct sb_model {
    std::map<std::pair<unsigned, u16>, devlink_sb_pool_info> pools;
    // Keyed by port index, buffer and pool.
    std::map<std::tuple<u32, unsigned, u16>, u32> port_thresholds;
    // Keyed by port index, buffer, traffic class and pool type; holds the pool and the threshold.
    // The type belongs in the key because ingress class 0 and egress class 0 are separate
    // bindings.
    std::map<std::tuple<u32, unsigned, u16, int>, std::pair<u16, u32>> bindings;
    int occ = 0;  // 0: figures, else the hook's error
    bool snapshot = false;
};
// Global because the hooks reach it without any private data: the instance is allocated with none.
// SetUp resets it between tests.
sb_model sbm;

// A pool missing from the map answers -EOPNOTSUPP, which a pool dump takes as the end of that
// buffer's pools.
int pool_get(devlink*, unsigned sb, u16 pool, devlink_sb_pool_info* info)
{
    auto it = sbm.pools.find({sb, pool});
    if (it == sbm.pools.end())
        return -EOPNOTSUPP;
    *info = it->second;
    return 0;
}
// Changes the size and threshold type; the pool's type and its last field keep their values.
int pool_set(devlink*, unsigned sb, u16 pool, u32 size, devlink_sb_threshold_type th, netlink_ext_ack*)
{
    sbm.pools[{sb, pool}].size = size;
    sbm.pools[{sb, pool}].threshold_type = th;
    return 0;
}
// A threshold that was not set reads as 0, since the lookup creates the entry.
int port_pool_get(devlink_port* p, unsigned sb, u16 pool, u32* th)
{
    *th = sbm.port_thresholds[{p->index, sb, pool}];
    return 0;
}
int port_pool_set(devlink_port* p, unsigned sb, u16 pool, u32 th, netlink_ext_ack*)
{
    sbm.port_thresholds[{p->index, sb, pool}] = th;
    return 0;
}
// A class that was not bound reads as pool 0 with threshold 0, so dumps get an answer for all
// classes.
int bind_get(devlink_port* p, unsigned sb, u16 tc, devlink_sb_pool_type type, u16* pool, u32* th)
{
    auto v = sbm.bindings[{p->index, sb, tc, int(type)}];
    *pool = v.first;
    *th = v.second;
    return 0;
}
int bind_set(devlink_port* p, unsigned sb, u16 tc, devlink_sb_pool_type type, u16 pool, u32 th, netlink_ext_ack*)
{
    sbm.bindings[{p->index, sb, tc, int(type)}] = {pool, th};
    return 0;
}
// The figures are made up from the port and pool so that a record shows whom it was asked for:
// port 2, pool 1 gives 201 and 202. The buffer plays no part, and the result comes from the model
// so that tests can inject errors.
int occ_port_pool(devlink_port* p, unsigned, u16 pool, u32* cur, u32* max)
{
    *cur = p->index * 100 + pool;
    *max = *cur + 1;
    return sbm.occ;
}
// The comma expression sets the flag and returns 0.
int snapshot(devlink*, unsigned) { return sbm.snapshot = true, 0; }

// Starts from an empty table, so hooks not named here stay null. The clearing of maximum occupancy
// is one of them, and a test relies on its refusal.
constexpr devlink_ops sb_ops = [] {
    devlink_ops o{};
    o.sb_pool_get = pool_get;
    o.sb_pool_set = pool_set;
    o.sb_port_pool_get = port_pool_get;
    o.sb_port_pool_set = port_pool_set;
    o.sb_tc_pool_bind_get = bind_get;
    o.sb_tc_pool_bind_set = bind_set;
    o.sb_occ_port_pool_get = occ_port_pool;
    o.sb_occ_snapshot = snapshot;
    return o;
}();

class Sb : public NlTest {
protected:
    int s = -1;
    std::unique_ptr<test_dev> dev;
    devlink* dl = nullptr;
    devlink_port ports[3]{};

    void SetUp() override
    {
        NlTest::SetUp();
        sbm = {};
        s = nl_socket(NETLINK_GENERIC);
        ASSERT_GE(s, 0);
        ASSERT_EQ(bind(s, 0, 0), 0);
        ASSERT_EQ(setopt(s, NETLINK_EXT_ACK, 1), 0);
        dev = std::make_unique<test_dev>("sw0");
        dl = devlink_alloc(&sb_ops, 0, &dev->dev);
        ASSERT_NE(dl, nullptr);
        ASSERT_EQ(devlink_register(dl), 0);
        // Buffer 0: 2 ingress and 2 egress pools, 3 ingress and 1 egress tc;
        // buffer 7: one pool each way, one tc each way.
        ASSERT_EQ(devlink_sb_register(dl, 0, 65536, 2, 2, 3, 1), 0);
        ASSERT_EQ(devlink_sb_register(dl, 7, 4096, 1, 1, 1, 1), 0);
        // Pool indices run on across both directions: 0 and 1 are ingress, 2 and 3 egress. The
        // sizes 1000 to 1003 make the records distinguishable.
        for (u16 p = 0; p < 4; p++)
            sbm.pools[{0, p}] = {p < 2 ? DEVLINK_SB_POOL_TYPE_INGRESS : DEVLINK_SB_POOL_TYPE_EGRESS, 1000u + p,
                                 DEVLINK_SB_THRESHOLD_TYPE_STATIC, 96};
        sbm.pools[{7, 0}] = {DEVLINK_SB_POOL_TYPE_INGRESS, 7000, DEVLINK_SB_THRESHOLD_TYPE_DYNAMIC, 128};
        // Pool 1 of buffer 7 is unknown to the driver: its pools end there.
        for (u32 i = 0; i < 3; i++)
            ASSERT_EQ(devlink_port_register_with_ops(dl, &ports[i], i + 1, nullptr), 0);
    }
    void TearDown() override
    {
        // Ports and buffers are removed while the instance is still registered; it goes last.
        for (auto& p : ports)
            devlink_port_unregister(&p);
        devlink_sb_unregister(dl, 0);
        devlink_sb_unregister(dl, 7);
        devlink_unregister(dl);
        devlink_free(dl);
        // RCU callbacks are awaited before the work queue because they may queue work.
        rcu_barrier();
        flush_workqueue(system_wq);
        NlTest::TearDown();
    }
    // Returns an open message with the generic header and the device handle. The attributes a
    // command needs are appended by the caller.
    msg_builder req(u8 cmd, u16 flags = NLM_F_REQUEST | NLM_F_ACK)
    {
        msg_builder m(u16(devlink_nl_family.id), flags, 9);
        genlmsghdr g{cmd, 1, 0};
        m.raw(&g, 4);
        m.str(DEVLINK_ATTR_BUS_NAME, "testbus");
        m.str(DEVLINK_ATTR_DEV_NAME, "sw0");
        return m;
    }
    std::vector<nl_msg> ask(msg_builder& m, size_t len = 4096)
    {
        m.fix();
        EXPECT_EQ(send(s, m), int(m.b.size()));
        std::vector<nl_msg> all;
        // Reads until nothing is left, as a dump arrives in several datagrams that may each hold
        // several messages. The bound stops a socket that keeps delivering from hanging the test.
        for (int guard = 0; guard < 1000; guard++) {
            std::vector<u8> d;
            if (recv(s, &d, len) <= 0)
                break;
            for (auto& x : split(d))
                all.push_back(x);
        }
        return all;
    }
    // Returns 1 when there is no error message, which is how a test sees that a dump ended without
    // one.
    static int ack(const std::vector<nl_msg>& ans)
    {
        for (const nl_msg& x : ans)
            if (x.h.nlmsg_type == NLMSG_ERROR)
                return x.error();
        return 1;
    }
    // Each record as its attribute list (after the handle), with its command.
    static std::vector<std::string> records(const std::vector<nl_msg>& ans)
    {
        std::vector<std::string> out;
        for (auto& x : ans) {
            if (x.h.nlmsg_type != devlink_nl_family.id)
                continue;
            // Skips the 4-byte generic header. The first two attributes must be the handle, so the
            // printed list starts at the third.
            auto b = attrs(x.payload.data() + 4, x.payload.size() - 4);
            std::string line = std::to_string(x.payload[0]) + ":";
            EXPECT_EQ(b[0].type, DEVLINK_ATTR_BUS_NAME);
            EXPECT_EQ(b[1].type, DEVLINK_ATTR_DEV_NAME);
            for (size_t i = 2; i < b.size(); i++) {
                u32 v = 0;
                // Copies at most 4 bytes into a zeroed value, so that u8, u16 and u32 attributes
                // can share one format.
                std::memcpy(&v, b[i].data.data(), std::min<size_t>(4, b[i].data.size()));
                line += " " + std::to_string(b[i].type) + "=" + std::to_string(v);
            }
            out.push_back(line);
        }
        return out;
    }
    static size_t dones(const std::vector<nl_msg>& ans)
    {
        size_t n = 0;
        for (auto& x : ans)
            n += x.h.nlmsg_type == NLMSG_DONE;
        return n;
    }
};

// Pool and traffic-class indices are 2-byte attributes, while the types sent through the next
// helper take 1 byte.
void u16a(msg_builder& m, u16 t, u16 v) { m.attr(t, &v, 2); }
void u8a(msg_builder& m, u16 t, u8 v) { m.attr(t, &v, 1); }

TEST_F(Sb, RegistrationAndBufferRecords)
{
    // The index alone makes it a duplicate. The other values differ on purpose, so the record
    // below would show if they had replaced the first buffer's.
    EXPECT_EQ(devlink_sb_register(dl, 0, 1, 1, 1, 1, 1), -EEXIST);
    auto g = req(DEVLINK_CMD_SB_GET);
    g.u32a(DEVLINK_ATTR_SB_INDEX, 0);
    // The first buffer is kept as it was.
    EXPECT_EQ(records(ask(g)), std::vector<std::string>{"13: 11=0 12=65536 13=2 14=2 15=3 16=1"});
    auto missing = req(DEVLINK_CMD_SB_GET);
    EXPECT_EQ(ack(ask(missing)), -EINVAL);
    auto unknown = req(DEVLINK_CMD_SB_GET);
    unknown.u32a(DEVLINK_ATTR_SB_INDEX, 3);
    // A buffer that does not exist gives -ENODEV, whereas leaving the index out gives -EINVAL.
    EXPECT_EQ(ack(ask(unknown)), -ENODEV);
    auto d = req(DEVLINK_CMD_SB_GET, NLM_F_REQUEST | NLM_F_DUMP);
    auto ans = ask(d);
    EXPECT_EQ(records(ans).size(), 2u);
    EXPECT_EQ(dones(ans), 1u);
}

TEST_F(Sb, PoolsGetSetAndDump)
{
    // Buffer 0 has 2 + 2 pools, so 3 is the last valid index and 4 the first refused.
    struct row {
        int pool;  // -1: absent
        int err;
    };
    for (const row& r : {row{0, 0}, row{3, 0}, row{4, -EINVAL}, row{-1, -EINVAL}}) {
        auto g = req(DEVLINK_CMD_SB_POOL_GET);
        g.u32a(DEVLINK_ATTR_SB_INDEX, 0);
        if (r.pool >= 0)
            u16a(g, DEVLINK_ATTR_SB_POOL_INDEX, u16(r.pool));
        auto ans = ask(g);
        if (r.err) {
            EXPECT_EQ(ack(ans), r.err) << r.pool;
        } else {
            EXPECT_EQ(records(ans).size(), 1u) << r.pool;
        }
    }
    // Every known pool: buffer 0's four, then buffer 7's first (its second
    // is unknown to the driver, which ends that buffer without an error).
    auto d = req(DEVLINK_CMD_SB_POOL_GET, NLM_F_REQUEST | NLM_F_DUMP);
    auto ans = ask(d);
    EXPECT_EQ(records(ans), (std::vector<std::string>{
                                "17: 11=0 17=0 18=0 19=1000 20=0 105=96", "17: 11=0 17=1 18=0 19=1001 20=0 105=96",
                                "17: 11=0 17=2 18=1 19=1002 20=0 105=96", "17: 11=0 17=3 18=1 19=1003 20=0 105=96",
                                "17: 11=7 17=0 18=0 19=7000 20=1 105=128"}));
    // No error message came: the driver's -EOPNOTSUPP for buffer 7's second pool stayed inside the
    // dump.
    EXPECT_EQ(ack(ans), 1);

    // Set: the size is required and named as missing.
    auto set = req(DEVLINK_CMD_SB_POOL_SET);
    set.u32a(DEVLINK_ATTR_SB_INDEX, 0);
    u16a(set, DEVLINK_ATTR_SB_POOL_INDEX, 2);
    u8a(set, DEVLINK_ATTR_SB_POOL_THRESHOLD_TYPE, 1);
    // Copied before the size is appended, so this request lacks nothing else.
    auto nosize = set;
    EXPECT_EQ(ack(ask(nosize)), -EINVAL);
    set.u32a(DEVLINK_ATTR_SB_POOL_SIZE, 5555);
    auto bad_th = req(DEVLINK_CMD_SB_POOL_SET);
    bad_th.u32a(DEVLINK_ATTR_SB_INDEX, 0);
    u16a(bad_th, DEVLINK_ATTR_SB_POOL_INDEX, 2);
    // Threshold types are 0 and 1, so 2 is just past the range.
    u8a(bad_th, DEVLINK_ATTR_SB_POOL_THRESHOLD_TYPE, 2);
    bad_th.u32a(DEVLINK_ATTR_SB_POOL_SIZE, 1);
    EXPECT_EQ(ack(ask(bad_th)), -EINVAL);
    EXPECT_EQ(ack(ask(set)), 0);
    // The rejected requests did not reach the driver's state: the size went from 1002 to the
    // accepted 5555.
    EXPECT_EQ((sbm.pools[{0, 2}].size), 5555u);
    EXPECT_EQ((sbm.pools[{0, 2}].threshold_type), DEVLINK_SB_THRESHOLD_TYPE_DYNAMIC);
}

TEST_F(Sb, PortPoolsWithOccupancy)
{
    auto set = req(DEVLINK_CMD_SB_PORT_POOL_SET);
    set.u32a(DEVLINK_ATTR_PORT_INDEX, 2);
    set.u32a(DEVLINK_ATTR_SB_INDEX, 0);
    u16a(set, DEVLINK_ATTR_SB_POOL_INDEX, 1);
    // A copy taken before the threshold is added, to show that the attribute is required.
    auto noth = set;
    EXPECT_EQ(ack(ask(noth)), -EINVAL);
    set.u32a(DEVLINK_ATTR_SB_THRESHOLD, 42);
    EXPECT_EQ(ack(ask(set)), 0);
    auto g = req(DEVLINK_CMD_SB_PORT_POOL_GET);
    g.u32a(DEVLINK_ATTR_PORT_INDEX, 2);
    g.u32a(DEVLINK_ATTR_SB_INDEX, 0);
    u16a(g, DEVLINK_ATTR_SB_POOL_INDEX, 1);
    // Attribute 21 is the threshold just set; 23 and 24 are the current and maximum occupancy, 2 *
    // 100 + 1 and one more.
    EXPECT_EQ(records(ask(g)), std::vector<std::string>{"21: 3=2 11=0 17=1 21=42 23=201 24=202"});
    // An occupancy hook that cannot answer leaves the pair out.
    sbm.occ = -EOPNOTSUPP;
    EXPECT_EQ(records(ask(g)), std::vector<std::string>{"21: 3=2 11=0 17=1 21=42"});
    // An error other than -EOPNOTSUPP is not skipped: it fails the whole request.
    sbm.occ = -EIO;
    EXPECT_EQ(ack(ask(g)), -EIO);
    sbm.occ = 0;
    // Dump: per buffer, per port, per pool; (4 + 2) pools x 3 ports.
    auto d = req(DEVLINK_CMD_SB_PORT_POOL_GET, NLM_F_REQUEST | NLM_F_DUMP);
    auto recs = records(ask(d));
    // Buffer 7 counts with both its pools here, because the port hook answers for the pool that
    // pool_get does not know.
    ASSERT_EQ(recs.size(), 18u);
    EXPECT_EQ(recs[0], "21: 3=1 11=0 17=0 21=0 23=100 24=101");
    // Port 1 fills records 0 to 3 and port 2 begins at 4, so record 5 is port 2 with pool 1, the
    // pair set above.
    EXPECT_EQ(recs[5], "21: 3=2 11=0 17=1 21=42 23=201 24=202");
    EXPECT_EQ(recs[17], "21: 3=3 11=7 17=1 21=0 23=301 24=302");
}

TEST_F(Sb, TrafficClassBindings)
{
    auto set = req(DEVLINK_CMD_SB_TC_POOL_BIND_SET);
    set.u32a(DEVLINK_ATTR_PORT_INDEX, 1);
    set.u32a(DEVLINK_ATTR_SB_INDEX, 0);
    u8a(set, DEVLINK_ATTR_SB_POOL_TYPE, 1);
    u16a(set, DEVLINK_ATTR_SB_TC_INDEX, 0);
    // Pool 3 is an egress pool, matching the egress type of the binding.
    u16a(set, DEVLINK_ATTR_SB_POOL_INDEX, 3);
    set.u32a(DEVLINK_ATTR_SB_THRESHOLD, 9);
    EXPECT_EQ(ack(ask(set)), 0);
    auto get = [&](u8 type, u16 tc) {
        auto g = req(DEVLINK_CMD_SB_TC_POOL_BIND_GET);
        g.u32a(DEVLINK_ATTR_PORT_INDEX, 1);
        g.u32a(DEVLINK_ATTR_SB_INDEX, 0);
        u8a(g, DEVLINK_ATTR_SB_POOL_TYPE, type);
        u16a(g, DEVLINK_ATTR_SB_TC_INDEX, tc);
        return ask(g);
    };
    EXPECT_EQ(records(get(1, 0)), std::vector<std::string>{"25: 3=1 11=0 22=0 18=1 17=3 21=9"});
    // Egress has one traffic class: index 1 is checked against it, not
    // against the three ingress classes.
    EXPECT_EQ(ack(get(1, 1)), -EINVAL);
    // Class 2 is the last of the three ingress classes and was not bound, yet it still yields a
    // record.
    EXPECT_EQ(records(get(0, 2)).size(), 1u);
    // The get table limits the pool type to 0..1.
    EXPECT_EQ(ack(get(2, 0)), -ERANGE);
    // Dump: per port, the ingress classes then the egress ones.
    auto d = req(DEVLINK_CMD_SB_TC_POOL_BIND_GET, NLM_F_REQUEST | NLM_F_DUMP);
    auto recs = records(ask(d));
    // Three ports, each with 3 + 1 classes in buffer 0 and 1 + 1 in buffer 7.
    ASSERT_EQ(recs.size(), 3u * (4 + 2));
    // Port 1's ingress classes take records 0 to 2, so its egress class, bound above, is record 3.
    EXPECT_EQ(recs[3], "25: 3=1 11=0 22=0 18=1 17=3 21=9");

    auto snap = req(DEVLINK_CMD_SB_OCC_SNAPSHOT);
    snap.u32a(DEVLINK_ATTR_SB_INDEX, 7);
    EXPECT_EQ(ack(ask(snap)), 0);
    EXPECT_TRUE(sbm.snapshot);
    auto clr = req(DEVLINK_CMD_SB_OCC_MAX_CLEAR);
    clr.u32a(DEVLINK_ATTR_SB_INDEX, 7);
    // The buffer exists, so the refusal comes from the null hook.
    EXPECT_EQ(ack(ask(clr)), -EOPNOTSUPP);
}

TEST_F(Sb, DumpsResumeOverManySmallMessages)
{
    // Many buffers: the pool dump spans several parts and each record
    // appears once.
    for (unsigned i = 10; i < 40; i++) {
        // One ingress and one egress pool per buffer, both put into the model below so that
        // neither ends its buffer early.
        ASSERT_EQ(devlink_sb_register(dl, i, 1, 1, 1, 1, 1), 0);
        sbm.pools[{i, 0}] = {};
        sbm.pools[{i, 1}] = {DEVLINK_SB_POOL_TYPE_EGRESS, i, DEVLINK_SB_THRESHOLD_TYPE_STATIC, 1};
    }
    auto d = req(DEVLINK_CMD_SB_POOL_GET, NLM_F_REQUEST | NLM_F_DUMP);
    auto ans = ask(d);
    auto recs = records(ans);
    // The fixture's five known pools and two for each of the 30 new buffers.
    EXPECT_EQ(recs.size(), 5u + 60u);
    // Records carry their buffer and pool index, so they differ from one another. One repeated
    // after a resume would make the set smaller than the list.
    std::set<std::string> uniq(recs.begin(), recs.end());
    EXPECT_EQ(uniq.size(), recs.size());
    EXPECT_EQ(dones(ans), 1u);
    // TearDown unregisters just buffers 0 and 7, so the added ones are removed here.
    for (unsigned i = 10; i < 40; i++)
        devlink_sb_unregister(dl, i);
}

}  // namespace
}  // namespace dltest
