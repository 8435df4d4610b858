// Devlink regions: creation checks, records and dumps over instance and
// port regions, snapshots taken by command and by the driver with counted
// ids, direct and snapshot reads in 256-byte chunks with their refusals,
// and the announcements of a region's destruction.
#include <orvek/devlink.h>
#include <orvek/err.h>
#include <orvek/genetlink.h>
#include <orvek/rcupdate.h>
#include <orvek/slab.h>
#include <orvek/workqueue.h>

#include <memory>
#include <new>

#include "../netlink/nl_fixture.h"
#include "test_driver.h"

namespace dltest {
namespace {

using namespace nltest;

// The device's memory: byte i is (i * 7) & 0xff; a snapshot copies it.
constexpr u64 MEM_SIZE = 600;
// The pattern repeats after 256 bytes, and 37 gives 259 & 0xff = 3. Snapshots and direct reads
// both take their bytes from here, so one check serves for either source.
u8 device_byte(u64 i) { return u8((i * 7) & 0xff); }
int snapshots_taken = 0;

// Pairs with the kmalloc in take(): a snapshot buffer handed to a region is released through this
// hook.
void destructor(const void* data) { kfree(data); }
// On success the caller owns the new buffer in *data. On -ENOMEM *data is left untouched.
int take(u8** data)
{
    u8* d = static_cast<u8*>(kmalloc(MEM_SIZE, GFP_KERNEL));
    if (!d)
        return -ENOMEM;
    for (u64 i = 0; i < MEM_SIZE; i++)
        d[i] = device_byte(i);
    *data = d;
    snapshots_taken++;
    return 0;
}
int snapshot(devlink*, const devlink_region_ops*, netlink_ext_ack*, u8** data) { return take(data); }
// Computes the bytes in place of copying a buffer. The offset counts from the start of the region,
// so a read at 100 begins with 700 & 0xff = 188.
int read_dev(devlink*, const devlink_region_ops*, netlink_ext_ack*, u64 offset, u32 size, u8* data)
{
    for (u32 i = 0; i < size; i++)
        data[i] = device_byte(offset + i);
    return 0;
}
int port_snapshot(devlink_port*, const devlink_port_region_ops*, netlink_ext_ack*, u8** data) { return take(data); }

// The one table with a read hook, so "mem" is the region that direct reads can succeed on.
const devlink_region_ops mem_ops = {"mem", destructor, snapshot, read_dev, nullptr};
// Without a read hook this region can be read through snapshots, and a direct read gives
// -EOPNOTSUPP.
const devlink_region_ops cfg_ops = {"cfg", destructor, snapshot, nullptr, nullptr};
const devlink_region_ops extra_ops = {"extra", destructor, snapshot, nullptr, nullptr};
// The null destructor is the defect under test: creation must refuse a region whose snapshots
// could not be released.
const devlink_region_ops bad_ops = {"bad", nullptr, snapshot, nullptr, nullptr};
const devlink_port_region_ops port_region_ops = {"pregs", destructor, port_snapshot, nullptr, nullptr};

// Works with two sockets: s sends requests and gets the answers, while l sits in the devlink
// multicast group and sees the announcements.
class Regions : public NlTest {
protected:
    int s = -1, l = -1;
    std::unique_ptr<test_dev> dev;
    devlink* dl = nullptr;
    // Embedded in the fixture, so it has to be unregistered before the fixture object goes away.
    devlink_port port{};
    // A null region pointer tells TearDown there is nothing to destroy. A test that destroys one
    // of these itself must reset it to null.
    devlink_region* mem = nullptr;
    devlink_region* cfg = nullptr;
    devlink_region* pregs = nullptr;

    void SetUp() override
    {
        NlTest::SetUp();
        snapshots_taken = 0;
        s = nl_socket(NETLINK_GENERIC);
        ASSERT_GE(s, 0);
        ASSERT_EQ(bind(s, 0, 0), 0);
        // Extended acks carry the refusal texts that says() looks for.
        ASSERT_EQ(setopt(s, NETLINK_EXT_ACK, 1), 0);
        l = nl_socket(NETLINK_GENERIC);
        ASSERT_GE(l, 0);
        ASSERT_EQ(bind(l, 0, 0), 0);
        // The group number is read from the registered family because it is not a constant.
        ASSERT_EQ(setopt(l, NETLINK_ADD_MEMBERSHIP, int(devlink_nl_family.mcgrp_offset)), 0);
        dev = std::make_unique<test_dev>("sw0");
        dl = devlink_alloc(&full_ops, sizeof(model), &dev->dev);
        ASSERT_NE(dl, nullptr);
        // devlink_alloc() reserved sizeof(model) private bytes but ran no constructor. TearDown
        // calls the matching destructor by hand.
        new (devlink_priv(dl)) model();
        ASSERT_EQ(devlink_register(dl), 0);
        devlink_port_attrs a{};
        a.flavour = DEVLINK_PORT_FLAVOUR_PHYSICAL;
        devlink_port_attrs_set(&port, &a);
        // Index 3 is what the tests put in DEVLINK_ATTR_PORT_INDEX to reach "pregs"; index 9
        // serves as the missing port.
        ASSERT_EQ(devlink_port_register_with_ops(dl, &port, 3, nullptr), 0);
        // The third argument is the most snapshots a region may store. The limit of 2 on "mem" is
        // the one the snapshot test runs into.
        mem = devlink_region_create(dl, &mem_ops, 2, MEM_SIZE);
        cfg = devlink_region_create(dl, &cfg_ops, 4, MEM_SIZE);
        pregs = devlink_port_region_create(&port, &port_region_ops, 1, MEM_SIZE);
        // Creation reports failure as an error pointer, not as null, so a null check would miss
        // it.
        ASSERT_FALSE(IS_ERR(mem));
        ASSERT_FALSE(IS_ERR(cfg));
        ASSERT_FALSE(IS_ERR(pregs));
    }
    void TearDown() override
    {
        // Regions go before the port and the instance they hang on.
        for (devlink_region* r : {pregs, cfg, mem})
            if (r)
                devlink_region_destroy(r);
        devlink_port_unregister(&port);
        devlink_unregister(dl);
        // Must come after unregistering, when devlink no longer calls the driver, and before
        // devlink_free() releases the memory the model lives in.
        model_of(dl)->~model();
        devlink_free(dl);
        // Waits for pending RCU callbacks first and then for queued work, because a callback may
        // itself queue work.
        rcu_barrier();
        flush_workqueue(system_wq);
        NlTest::TearDown();
    }
    // Returns the message still open, holding the generic header and the device handle, so callers
    // append their own attributes. Dumps pass their own flags, without NLM_F_ACK.
    msg_builder req(u8 cmd, u16 flags = NLM_F_REQUEST | NLM_F_ACK)
    {
        msg_builder m(u16(devlink_nl_family.id), flags, 9);
        genlmsghdr g{cmd, 1, 0};
        m.raw(&g, 4);
        m.str(DEVLINK_ATTR_BUS_NAME, "testbus");
        m.str(DEVLINK_ATTR_DEV_NAME, "sw0");
        return m;
    }
    // Completes the message at the moment of sending. A builder can therefore be sent, extended
    // with another attribute and sent again.
    std::vector<nl_msg> ask(msg_builder& m)
    {
        m.fix();
        EXPECT_EQ(send(s, m), int(m.b.size()));
        return drain(s);
    }
    // Gives 0 for an ack, a negative errno for a refusal, and 1 if no error message came at all,
    // which no expected code can be mistaken for.
    static int ack(const std::vector<nl_msg>& ans)
    {
        for (const nl_msg& x : ans)
            if (x.h.nlmsg_type == NLMSG_ERROR)
                return x.error();
        return 1;
    }
    // Searches the raw payload, since the text sits in an attribute behind the error code and the
    // echoed header. Adding to i, not subtracting from the size, keeps payloads shorter than the
    // text from wrapping the unsigned bound.
    static bool says(const std::vector<nl_msg>& ans, const char* text)
    {
        for (auto& x : ans)
            for (size_t i = 0; i + std::strlen(text) <= x.payload.size(); i++)
                if (std::memcmp(x.payload.data() + i, text, std::strlen(text)) == 0)
                    return true;
        return false;
    }
    // "cmd name id-or-size" of each devlink message.
    static std::vector<std::string> notes(const std::vector<nl_msg>& msgs)
    {
        std::vector<std::string> out;
        for (auto& x : msgs) {
            if (x.h.nlmsg_type != devlink_nl_family.id)
                continue;
            // The 4 bytes skipped are the generic header, whose first byte is the command printed
            // below.
            auto a = attrs(x.payload.data() + 4, x.payload.size() - 4);
            auto id = find_attr(a, DEVLINK_ATTR_REGION_SNAPSHOT_ID);
            out.push_back(std::to_string(x.payload[0]) + " " + find_attr(a, DEVLINK_ATTR_REGION_NAME)->str() + " " +
                          (id ? "id" + std::to_string(id->u32v()) : "size"));
        }
        return out;
    }
    // A negative id leaves the attribute out, which asks devlink to choose one; a negative port
    // index addresses an instance region. The answers reach *out on refusals too, so that their
    // text can be checked.
    int new_snapshot(const char* region, int id, std::vector<nl_msg>* out = nullptr, int port_index = -1)
    {
        auto m = req(DEVLINK_CMD_REGION_NEW);
        m.str(DEVLINK_ATTR_REGION_NAME, region);
        if (id >= 0)
            m.u32a(DEVLINK_ATTR_REGION_SNAPSHOT_ID, u32(id));
        if (port_index >= 0)
            m.u32a(DEVLINK_ATTR_PORT_INDEX, u32(port_index));
        auto ans = ask(m);
        if (out)
            *out = ans;
        return ack(ans);
    }
    // A read dump: chunk offsets and sizes, the bytes, and the result.
    struct read_result {
        std::vector<std::pair<unsigned long long, size_t>> chunks;
        std::vector<u8> bytes;
        int err = 1;
        std::vector<nl_msg> msgs;
    };
    read_result read(const char* region, int id, bool direct, u64 addr = 0, u64 len = 0)
    {
        auto m = req(DEVLINK_CMD_REGION_READ, NLM_F_REQUEST | NLM_F_DUMP);
        m.str(DEVLINK_ATTR_REGION_NAME, region);
        if (id >= 0)
            m.u32a(DEVLINK_ATTR_REGION_SNAPSHOT_ID, u32(id));
        // A flag attribute: its presence counts and it has no payload.
        if (direct)
            m.attr(DEVLINK_ATTR_REGION_DIRECT, nullptr, 0);
        // Address and length travel together. With len 0 neither is sent, addr is ignored and the
        // whole region is read.
        if (len) {
            m.attr(DEVLINK_ATTR_REGION_CHUNK_ADDR, &addr, 8);
            m.attr(DEVLINK_ATTR_REGION_CHUNK_LEN, &len, 8);
        }
        read_result r;
        r.msgs = ask(m);
        // A dump's result is in its done message (or an error message).
        r.err = ack(r.msgs);
        // A dump that started sends no error message, so ack() gave 1 and the done message's code
        // replaces it. A refusal sent as an error message keeps its errno.
        for (auto& x : r.msgs)
            if (x.h.nlmsg_type == NLMSG_DONE && x.payload.size() >= 4)
                std::memcpy(&r.err, x.payload.data(), 4);
        for (auto& x : r.msgs) {
            if (x.h.nlmsg_type != devlink_nl_family.id)
                continue;
            auto a = attrs(x.payload.data() + 4, x.payload.size() - 4);
            auto chunks = find_attr(a, 93);
            // Chunks are nests inside a list nest, and a long read may spread them over several
            // messages. Both vectors therefore grow in arrival order across all of them.
            for (auto& c : attrs(chunks->data.data(), chunks->data.size())) {
                auto ca = attrs(c.data.data(), c.data.size());
                u64 off;
                // Copied out because a netlink attribute is aligned to 4 bytes, not to the 8 a u64
                // may need.
                std::memcpy(&off, find_attr(ca, DEVLINK_ATTR_REGION_CHUNK_ADDR)->data.data(), 8);
                auto d = find_attr(ca, 95);
                r.chunks.push_back({off, d->data.size()});
                r.bytes.insert(r.bytes.end(), d->data.begin(), d->data.end());
            }
        }
        return r;
    }
};

TEST_F(Regions, CreationChecksAndRecords)
{
    EXPECT_EQ(PTR_ERR(devlink_region_create(dl, &bad_ops, 1, 10)), -EINVAL);
    // The name alone decides a clash: another size and snapshot limit do not help.
    EXPECT_EQ(PTR_ERR(devlink_region_create(dl, &mem_ops, 1, 10)), -EEXIST);
    EXPECT_EQ(PTR_ERR(devlink_port_region_create(&port, &port_region_ops, 1, 10)), -EEXIST);
    auto missing = req(DEVLINK_CMD_REGION_GET);
    EXPECT_EQ(ack(ask(missing)), -EINVAL);
    auto get = req(DEVLINK_CMD_REGION_GET);
    get.str(DEVLINK_ATTR_REGION_NAME, "pregs");
    EXPECT_EQ(ack(ask(get)), -EINVAL);  // a port region, asked for without its port
    // Extends the request that was just refused, so the port index is the sole difference between
    // failure and success.
    get.u32a(DEVLINK_ATTR_PORT_INDEX, 3);
    auto ans = ask(get);
    ASSERT_EQ(notes(ans), std::vector<std::string>{"42 pregs size"});
    auto dump = req(DEVLINK_CMD_REGION_GET, NLM_F_REQUEST | NLM_F_DUMP);
    // Instance regions come in order of creation, followed by the port's region.
    EXPECT_EQ(notes(ask(dump)), (std::vector<std::string>{"42 mem size", "42 cfg size", "42 pregs size"}));
}

TEST_F(Regions, SnapshotsByCommandAndDriver)
{
    // Discards what SetUp announced, so the next drain holds just this test's snapshots.
    drain(l);
    std::vector<nl_msg> ans;
    // The kernel chooses the id and tells the requester.
    EXPECT_EQ(new_snapshot("mem", -1, &ans), 0);
    EXPECT_EQ(notes(ans), std::vector<std::string>{"44 mem id0"});
    EXPECT_EQ(new_snapshot("mem", 5), 0);
    EXPECT_EQ(notes(drain(l)), (std::vector<std::string>{"44 mem id0", "44 mem id5"}));
    // Full: refused before an id is reserved.
    EXPECT_EQ(new_snapshot("mem", -1, &ans), -ENOSPC);
    EXPECT_TRUE(says(ans, "The region has reached the maximum number of stored snapshots"));
    u32 id = 99;
    ASSERT_EQ(devlink_region_snapshot_id_get(dl, &id), 0);
    // Ids 0 and 5 are held, which makes 1 the lowest free one. The refused request before this did
    // not use it up.
    EXPECT_EQ(id, 1u);
    devlink_region_snapshot_id_put(dl, id);
    // An id another region's snapshot holds: no message.
    EXPECT_EQ(new_snapshot("cfg", 5, &ans), -EEXIST);
    EXPECT_FALSE(says(ans, "already in use"));
    // Id 0 is also taken, yet the answer is -ENOSPC: the full region is noticed before the id is
    // looked at.
    EXPECT_EQ(new_snapshot("mem", 0, &ans), -ENOSPC);
    EXPECT_EQ(new_snapshot("cfg", 7), 0);
    EXPECT_EQ(new_snapshot("cfg", 7, &ans), -EEXIST);
    EXPECT_TRUE(says(ans, "The requested snapshot id is already in use"));
    EXPECT_EQ(new_snapshot("none", -1, &ans), -EINVAL);
    EXPECT_TRUE(says(ans, "The requested region does not exist"));
    EXPECT_EQ(new_snapshot("pregs", -1, nullptr, 9), -ENODEV);
    // Takes id 1, which was put back above.
    EXPECT_EQ(new_snapshot("pregs", -1, nullptr, 3), 0);

    // A driver id held by two snapshots lives until both are gone.
    devlink_region* extra = devlink_region_create(dl, &extra_ops, 2, MEM_SIZE);
    ASSERT_FALSE(IS_ERR(extra));
    ASSERT_EQ(devlink_region_snapshot_id_get(dl, &id), 0);
    EXPECT_EQ(id, 2u);  // 0 and 1 are the command's snapshots', 5 the chosen one
    u8* a = nullptr;
    u8* b = nullptr;
    ASSERT_EQ(take(&a), 0);
    ASSERT_EQ(take(&b), 0);
    // The region now holds the buffer and releases it through its destructor, so the test does not
    // free a or b.
    ASSERT_EQ(devlink_region_snapshot_create(cfg, a, id), 0);
    ASSERT_EQ(devlink_region_snapshot_create(extra, b, id), 0);
    // The id had three holders: the driver and the two snapshots. This drops the driver's, the
    // deletion below drops cfg's, and destroying extra drops the last.
    devlink_region_snapshot_id_put(dl, id);
    auto del = req(DEVLINK_CMD_REGION_DEL);
    del.str(DEVLINK_ATTR_REGION_NAME, "cfg");
    del.u32a(DEVLINK_ATTR_REGION_SNAPSHOT_ID, id);
    EXPECT_EQ(ack(ask(del)), 0);
    // The same request again finds its snapshot gone.
    EXPECT_EQ(ack(ask(del)), -EINVAL);
    u32 next = 0;
    ASSERT_EQ(devlink_region_snapshot_id_get(dl, &next), 0);
    EXPECT_NE(next, id);  // still held by extra's snapshot
    devlink_region_snapshot_id_put(dl, next);
    devlink_region_destroy(extra);
    ASSERT_EQ(devlink_region_snapshot_id_get(dl, &next), 0);
    EXPECT_EQ(next, id);  // free again
    devlink_region_snapshot_id_put(dl, next);

    // Destruction: the snapshots' deletions, then the region's.
    drain(l);
    devlink_region_destroy(mem);
    // Keeps TearDown from destroying the region a second time.
    mem = nullptr;
    EXPECT_EQ(notes(drain(l)), (std::vector<std::string>{"45 mem id0", "45 mem id5", "45 mem size"}));
}

TEST_F(Regions, Reads)
{
    // Direct: 100 + 1000 capped at 600 gives 256 and 244 bytes.
    auto r = read("mem", -1, true, 100, 1000);
    EXPECT_EQ(r.err, 0);
    // The second chunk starts at 100 + 256 = 356 and stops at the region's end, 600.
    EXPECT_EQ(r.chunks, (std::vector<std::pair<unsigned long long, size_t>>{{100, 256}, {356, 244}}));
    for (size_t i = 0; i < r.bytes.size(); i++)
        ASSERT_EQ(r.bytes[i], device_byte(100 + i)) << i;
    // Starting at the region's end reads nothing and ends; starting past it
    // reads nothing and is refused.
    r = read("mem", -1, true, MEM_SIZE, 10);
    EXPECT_EQ(r.err, 0);
    EXPECT_TRUE(r.chunks.empty());
    r = read("mem", -1, true, MEM_SIZE + 100, 10);
    EXPECT_EQ(r.err, -EINVAL);
    EXPECT_TRUE(r.chunks.empty());
    // The whole region from a snapshot.
    ASSERT_EQ(new_snapshot("cfg", 4), 0);
    r = read("cfg", 4, false);
    // 600 bytes make chunks of 256, 256 and 88.
    EXPECT_EQ(r.chunks.size(), 3u);
    ASSERT_EQ(r.bytes.size(), MEM_SIZE);
    for (size_t i = 0; i < r.bytes.size(); i++)
        ASSERT_EQ(r.bytes[i], device_byte(i)) << i;
    struct row {
        const char* region;
        int id;
        bool direct;
        int err;
        const char* msg;
    };
    // Snapshot 4 exists, so the first row is refused purely for combining an id with the direct
    // flag.
    const row rows[] = {
        {"cfg", 4, true, -EINVAL, "Direct region read does not use snapshot"},
        {"cfg", 9, false, -EINVAL, "Requested snapshot does not exist"},
        {"cfg", -1, false, -EINVAL, "No snapshot id provided"},
        {"cfg", -1, true, -EOPNOTSUPP, "Requested region does not support direct read"},
        {"none", -1, true, -EINVAL, "Requested region does not exist"},
    };
    for (const row& x : rows) {
        auto res = read(x.region, x.id, x.direct);
        EXPECT_EQ(res.err, x.err) << x.msg;
        // Four of the rows share -EINVAL, so the text is what tells their causes apart.
        EXPECT_TRUE(says(res.msgs, x.msg)) << x.msg;
    }
}

}  // namespace
}  // namespace dltest
