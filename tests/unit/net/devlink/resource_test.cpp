// Devlink resources: a model tree of staged sizes against the set, dump and
// reload checks, over the generic netlink socket.
#include <orvek/devlink.h>
#include <orvek/genetlink.h>
#include <orvek/rcupdate.h>
#include <orvek/workqueue.h>

#include <functional>
#include <map>
#include <memory>
#include <new>

#include "../netlink/nl_fixture.h"
#include "test_driver.h"

namespace dltest {
namespace {

using namespace nltest;

// Reads through the pointer at the time of the call, so a dump shows the value the fixture's
// counter has then.
u64 occupancy(void* priv) { return *static_cast<u64*>(priv); }

class Res : public NlTest {
protected:
    int s = -1;
    std::unique_ptr<test_dev> dev;
    devlink* dl = nullptr;
    // Registered by address as the occupancy of "hash", so it must stay valid until TearDown
    // unregisters the getter.
    u64 used = 77;
    // Sizes from 0 to 4096 in steps of 64. The set tests pick their values around these limits.
    devlink_resource_size_params params{0, 4096, 64, DEVLINK_RESOURCE_UNIT_ENTRY};

    void SetUp() override
    {
        NlTest::SetUp();
        s = nl_socket(NETLINK_GENERIC);
        ASSERT_GE(s, 0);
        ASSERT_EQ(bind(s, 0, 0), 0);
        ASSERT_EQ(setopt(s, NETLINK_EXT_ACK, 1), 0);
        dev = std::make_unique<test_dev>("sw0");
        dl = devlink_alloc(&full_ops, sizeof(model), &dev->dev);
        ASSERT_NE(dl, nullptr);
        new (devlink_priv(dl)) model();
        ASSERT_EQ(devlink_register(dl), 0);
        // kvd (1): linear (2) and hash (3).
        ASSERT_EQ(devlink_resource_register(dl, "kvd", 4096, 1, DEVLINK_RESOURCE_ID_PARENT_TOP, &params), 0);
        ASSERT_EQ(devlink_resource_register(dl, "linear", 1024, 2, 1, &params), 0);
        ASSERT_EQ(devlink_resource_register(dl, "hash", 2048, 3, 1, &params), 0);
        // Only "hash" gets a getter, so it is the one resource whose dump line ends in a figure.
        devlink_resource_occ_get_register(dl, 3, occupancy, &used);
    }
    void TearDown() override
    {
        // Addresses resource 3, so it has to run while that resource is still registered. A test
        // that empties the tree must therefore restore "hash" and its getter before it ends.
        devlink_resource_occ_get_unregister(dl, 3);
        devlink_resources_unregister(dl);
        devlink_unregister(dl);
        model_of(dl)->~model();
        devlink_free(dl);
        rcu_barrier();
        flush_workqueue(system_wq);
        NlTest::TearDown();
    }
    msg_builder req(u8 cmd)
    {
        msg_builder m(u16(devlink_nl_family.id), NLM_F_REQUEST | NLM_F_ACK, 9);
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
    // The result is 1 when no error message arrived, which keeps a missing answer distinct from an
    // ack of 0.
    static int ack(const std::vector<nl_msg>& ans)
    {
        for (const nl_msg& x : ans)
            if (x.h.nlmsg_type == NLMSG_ERROR)
                return x.error();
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
    // Stages a new size. Both values are 8-byte attributes, and *out receives the answers whether
    // or not the size was accepted.
    int set(u64 id, u64 size, std::vector<nl_msg>* out = nullptr)
    {
        auto m = req(DEVLINK_CMD_RESOURCE_SET);
        m.attr(DEVLINK_ATTR_RESOURCE_ID, &id, 8);
        m.attr(DEVLINK_ATTR_RESOURCE_SIZE, &size, 8);
        auto ans = ask(m);
        if (out)
            *out = ans;
        return ack(ans);
    }
    static u64 u64v(const attr_view& a)
    {
        u64 v;
        // Copied bytewise, since the attribute data need not be aligned for a u64.
        std::memcpy(&v, a.data.data(), 8);
        return v;
    }
    // name -> "size new valid occ" from a dump; "-" for absent values.
    std::map<std::string, std::string> tree()
    {
        // An ordinary request without NLM_F_DUMP, though the reply is in dump form: multipart
        // messages closed by a done message, both of which are checked below.
        auto m = req(DEVLINK_CMD_RESOURCE_DUMP);
        auto ans = ask(m);
        std::map<std::string, std::string> out;
        // Held in a std::function because a lambda has no name by which to call itself for the
        // children.
        std::function<void(const std::vector<attr_view>&)> walk = [&](const std::vector<attr_view>& list) {
            for (auto& r : list) {
                auto in = attrs(r.data.data(), r.data.size());
                // Present only while a staged size differs from the one in force.
                auto nv = find_attr(in, 68);
                // Appears on resources that have children: 1 if the children's sizes fit in the
                // parent, 0 if they do not.
                auto valid = find_attr(in, 69);
                auto occ = find_attr(in, 74);
                out[find_attr(in, 65)->str()] = std::to_string(u64v(*find_attr(in, 67))) + " " +
                                                 (nv ? std::to_string(u64v(*nv)) : "-") + " " +
                                                 (valid ? std::to_string(valid->data[0]) : "-") + " " +
                                                 (occ ? std::to_string(u64v(*occ)) : "-");
                // Children land in the same flat map as their parents, so resource names must
                // differ across the whole tree.
                if (auto children = find_attr(in, 63))
                    walk(attrs(children->data.data(), children->data.size()));
            }
        };
        for (auto& x : ans) {
            if (x.h.nlmsg_type != devlink_nl_family.id)
                continue;
            EXPECT_TRUE(x.h.nlmsg_flags & NLM_F_MULTI);
            auto top = find_attr(attrs(x.payload.data() + 4, x.payload.size() - 4), 63);
            walk(attrs(top->data.data(), top->data.size()));
        }
        // Exactly one done message may end the reply, however many messages carry the tree.
        size_t dones = 0;
        for (auto& x : ans)
            dones += x.h.nlmsg_type == NLMSG_DONE;
        EXPECT_EQ(dones, 1u);
        return out;
    }
};

TEST_F(Res, RegistrationChecks)
{
    // Id 2 belongs to "linear". Ids are unique over the whole tree, so a different name and parent
    // do not avoid the clash.
    EXPECT_EQ(devlink_resource_register(dl, "again", 1, 2, 0, &params), -EINVAL);
    // Id 9 is free; the refusal comes from parent 42, which does not exist.
    EXPECT_EQ(devlink_resource_register(dl, "orphan", 1, 9, 42, &params), -EINVAL);
    // A zero granularity is refused: every later size check would divide by it.
    devlink_resource_size_params zero = params;
    zero.size_granularity = 0;
    EXPECT_EQ(devlink_resource_register(dl, "zero", 1, 10, 0, &zero), -EINVAL);
    // The refused calls must leave nothing behind: kvd, linear and hash remain.
    EXPECT_EQ(tree().size(), 3u);
}

TEST_F(Res, SetStagesUntilTheDriverReadsBack)
{
    EXPECT_EQ(tree(), (std::map<std::string, std::string>{
                          {"kvd", "4096 - 1 -"}, {"linear", "1024 - - -"}, {"hash", "2048 - - 77"}}));
    // 8193 breaks both rules and reports the granularity, which is checked after the maximum. 8192
    // is 128 * 64 and breaks the maximum alone; 100 is no multiple of 64.
    struct row {
        u64 size;
        const char* msg;
    };
    // The last failing check names the fault.
    for (const row& r : {row{8192 + 1, "Wrong granularity"}, row{8192, "Size larger than maximum"},
                         row{100, "Wrong granularity"}}) {
        std::vector<nl_msg> ans;
        EXPECT_EQ(set(2, r.size, &ans), -EINVAL);
        EXPECT_TRUE(says(ans, r.msg)) << r.msg;
    }
    EXPECT_EQ(set(99, 64), -EINVAL);
    auto noid = req(DEVLINK_CMD_RESOURCE_SET);
    EXPECT_EQ(ack(ask(noid)), -EINVAL);

    // Staging leaves the size in force at 1024. With hash the children now need 2048 + 2048 =
    // 4096, exactly kvd's size, so kvd stays valid.
    EXPECT_EQ(set(2, 2048), 0);
    auto t = tree();
    EXPECT_EQ(t["linear"], "1024 2048 - -");
    EXPECT_EQ(t["kvd"], "4096 - 1 -");
    // Over-committed: 2048 + 2048 + 64 > 4096.
    EXPECT_EQ(set(3, 2112), 0);
    EXPECT_EQ(tree()["kvd"], "4096 - 0 -");
    EXPECT_EQ(devlink_resources_validate(dl, nullptr, nullptr), -EINVAL);
    auto reload = req(DEVLINK_CMD_RELOAD);
    auto ans = ask(reload);
    EXPECT_EQ(ack(ans), -EINVAL);
    EXPECT_TRUE(says(ans, "resources size validation failed"));
    // The reload was refused before any driver hook ran.
    EXPECT_TRUE(model_of(dl)->calls.empty());
    EXPECT_EQ(set(3, 2048), 0);
    EXPECT_EQ(devlink_resources_validate(dl, nullptr, nullptr), 0);

    // The driver reads the staged size: it is in force, attribute 68 goes.
    u64 size = 0;
    // The devl_ functions expect the caller to hold the instance lock.
    devl_lock(dl);
    EXPECT_EQ(devl_resource_size_get(dl, 2, &size), 0);
    // Runs before size is checked, so the failed lookup must also leave the earlier result in
    // place.
    EXPECT_EQ(devl_resource_size_get(dl, 99, &size), -EINVAL);
    devl_unlock(dl);
    EXPECT_EQ(size, 2048u);
    EXPECT_EQ(tree()["linear"], "2048 - - -");
}

TEST_F(Res, ChildSumsSaturate)
{
    // Sizes near 2^64 would wrap a plain sum back under the parent's size.
    devlink_resource_size_params big{0, ~u64(0), 1, DEVLINK_RESOURCE_UNIT_ENTRY};
    ASSERT_EQ(devlink_resource_register(dl, "top", 100, 20, 0, &big), 0);
    ASSERT_EQ(devlink_resource_register(dl, "a", 50, 21, 20, &big), 0);
    ASSERT_EQ(devlink_resource_register(dl, "b", 50, 22, 20, &big), 0);
    // This is 2^64 - 11. Adding the 20 below would wrap to 9, which looks as if it fits in 100.
    EXPECT_EQ(set(21, ~u64(0) - 10), 0);
    EXPECT_EQ(set(22, 20), 0);
    // Compares up to the valid flag, which must be 0.
    EXPECT_EQ(tree()["top"].substr(0, 8), "100 - 0 ");
    EXPECT_EQ(devlink_resources_validate(dl, nullptr, nullptr), -EINVAL);
}

TEST_F(Res, EmptyTreeDumpIsUnsupported)
{
    devlink_resources_unregister(dl);
    auto m = req(DEVLINK_CMD_RESOURCE_DUMP);
    EXPECT_EQ(ack(ask(m)), -EOPNOTSUPP);
    // Put the tree back for the teardown.
    ASSERT_EQ(devlink_resource_register(dl, "kvd", 4096, 1, 0, &params), 0);
    ASSERT_EQ(devlink_resource_register(dl, "hash", 2048, 3, 1, &params), 0);
    devlink_resource_occ_get_register(dl, 3, occupancy, &used);
}

TEST_F(Res, DumpSpansManyMessages)
{
    // 120 top-level resources: the reply goes out in several messages, each
    // with the handle and its list nest, then one done message.
    static std::vector<std::string> names;
    names.clear();
    for (int i = 0; i < 120; i++)
        names.push_back("resource-with-a-long-name-" + std::to_string(i));
    // Ids 100 to 219 stay clear of the fixture's 1 to 3.
    for (int i = 0; i < 120; i++)
        ASSERT_EQ(devlink_resource_register(dl, names[size_t(i)].c_str(), 64, u64(100 + i), 0, &params), 0);
    auto m = req(DEVLINK_CMD_RESOURCE_DUMP);
    auto ans = ask(m);
    size_t msgs = 0, dones = 0;
    for (auto& x : ans) {
        msgs += x.h.nlmsg_type == devlink_nl_family.id;
        dones += x.h.nlmsg_type == NLMSG_DONE;
    }
    EXPECT_GT(msgs, 1u);
    EXPECT_EQ(dones, 1u);
    // The 120 new resources and the fixture's three, none lost where one message ends and the next
    // begins.
    EXPECT_EQ(tree().size(), 123u);
}

}  // namespace
}  // namespace dltest
