// bsg nodes through a test transport: a queue registered with a hook that
// records each header, its node made in a tmpfs and opened, and the ioctls
// (SG_IO among them) made as system calls from the task.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <orvek/blkdev.h>
#include <orvek/bsg.h>
#include <orvek/cdev.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/kdev_t.h>
#include <orvek/seq_file.h>
#include <orvek/vmalloc.h>

#include "fs/open/tmpfs_root.h"

namespace {

using namespace orvek;

constexpr unsigned long NR_open = 5, NR_close = 6, NR_ioctl = 54;

// The transport: what it was given, and what it answers.
struct transport {
    int calls = 0;
    request_queue* q = nullptr;
    bool open_for_write = false;
    unsigned timeout = 0;
    sg_io_v4 seen{};
    int result = 0;
} tp;

int test_sg_io(request_queue* q, sg_io_v4* hdr, bool open_for_write, unsigned int timeout)
{
    tp.calls++;
    tp.q = q;
    tp.open_for_write = open_for_write;
    tp.timeout = timeout;
    // The copy is taken before the answer fields below are written, so tp.seen holds the header as
    // it was handed in.
    tp.seen = *hdr;
    // These are filled in even when tp.result is an error, which lets a test check that a failing
    // call's answer does not reach user memory.
    hdr->transport_status = 2;
    hdr->device_status = 2;
    hdr->info = 1;
    return tp.result;
}

class Bsg : public opentest::TmpfsRoot {
protected:
    static constexpr unsigned long HDR = BUF;         // the header in user memory
    // The header has to fit in the 512 bytes below this, or an int argument would overwrite it.
    static constexpr unsigned long INTARG = BUF + 512;  // an int argument
    request_queue* q = nullptr;
    bsg_device* bd = nullptr;
    int fd = -1;

    void SetUp() override
    {
        TmpfsRoot::SetUp();
        // tp is one global shared by all tests, so a count or an error result left by the previous
        // test must be cleared here.
        tp = transport{};
        q = blk_alloc_queue(NUMA_NO_NODE);
        ASSERT_NE(q, nullptr);
        q->limits.max_sectors = 255;
        bd = bsg_register_queue(q, nullptr, "tport0", test_sg_io);
        ASSERT_FALSE(IS_ERR(bd));
        // The device number is known only once the queue is registered, so the node is made after
        // that. Its path is independent of the name "tport0".
        ASSERT_EQ(mknod("/bsg0", umode_t(S_IFCHR | 0600), bd->dev.devt), 0);
        fd = open_node(O_RDWR);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override
    {
        // fd is still negative if SetUp stopped before or at the open, and then there is nothing
        // to close.
        if (fd >= 0) {
            EXPECT_EQ(sys(NR_close, unsigned(fd)), 0);
        }
        // An open node holds a reference on the queue, and the tests count on it being back only
        // after both the close and settle(). Both therefore come before the node is unregistered
        // and the fixture's own reference is put.
        settle();
        bsg_unregister_queue(bd);
        blk_put_queue(q);
        TmpfsRoot::TearDown();
    }

    static long sys(unsigned long nr, unsigned long a0 = 0, unsigned long a1 = 0, unsigned long a2 = 0)
    {
        return host_syscall(nr, a0, a1, a2, 0, 0, 0);
    }
    static int open_node(unsigned flags)
    {
        // Six bytes are the five characters of the path and its terminating null.
        put("/bsg0", 6, NAME);
        return int(sys(NR_open, NAME, flags));
    }
    static void put(const void* p, size_t n, unsigned long at)
    {
        // A failed ASSERT returns from this helper only; the calling test runs on.
        ASSERT_EQ(copy_to_user(reinterpret_cast<void __user*>(at), p, n), 0u);
    }
    static sg_io_v4 user_header()
    {
        sg_io_v4 h{};
        EXPECT_EQ(copy_from_user(&h, reinterpret_cast<const void __user*>(HDR), sizeof(h)), 0u);
        return h;
    }
    long ioctl(unsigned cmd, unsigned long arg) { return sys(NR_ioctl, unsigned(fd), cmd, arg); }
    long ioctl_int(unsigned cmd, int in)
    {
        put(&in, sizeof(in), INTARG);
        return ioctl(cmd, INTARG);
    }
    int int_out(unsigned cmd)
    {
        // The int starts as -1, so a command that returns 0 without storing anything fails the
        // caller's comparison.
        put("\xff\xff\xff\xff", 4, INTARG);
        EXPECT_EQ(ioctl(cmd, INTARG), 0) << std::hex << cmd;
        int v = -1;
        EXPECT_EQ(copy_from_user(&v, reinterpret_cast<const void __user*>(INTARG), sizeof(v)), 0u);
        return v;
    }
    static sg_io_v4 header(u32 timeout_ms)
    {
        sg_io_v4 h{};
        h.guard = 'Q';
        h.protocol = BSG_PROTOCOL_SCSI;
        h.subprotocol = BSG_SUB_PROTOCOL_SCSI_TRANSPORT;
        h.timeout = timeout_ms;
        h.usr_ptr = 0x1122334455667788ull;
        return h;
    }
    long sg_io(const sg_io_v4& h)
    {
        // The whole header is written anew for each call, so no answer from an earlier call is
        // left in user memory.
        put(&h, sizeof(h), HDR);
        return ioctl(SG_IO, HDR);
    }
};

TEST_F(Bsg, NodeIsNamedAfterItsOwnerInTheBsgClass)
{
    EXPECT_STREQ(dev_name(&bd->dev), "tport0");
    ASSERT_NE(bd->dev.cls, nullptr);
    EXPECT_STREQ(bd->dev.cls->name, "bsg");
    char* node = bd->dev.cls->devnode(&bd->dev, nullptr);
    EXPECT_STREQ(node, "bsg/tport0");
    // The string from devnode belongs to the caller, who frees it.
    kfree(node);
    EXPECT_EQ(bd->max_queue, 64);
    EXPECT_EQ(bd->reserved_size, 0x7fffffffu);
    // The region is listed under the class's name.
    char buf[128] = {};
    seq_file m{};
    m.buf = buf;
    m.size = sizeof(buf);
    chrdev_show(&m, MAJOR(bd->dev.devt));
    EXPECT_EQ(std::string(buf, m.count), std::to_string(MAJOR(bd->dev.devt)) + " bsg\n");
    // A second node gets a minor of its own, given back when it goes.
    bsg_device* other = bsg_register_queue(q, nullptr, "tport1", test_sg_io);
    ASSERT_FALSE(IS_ERR(other));
    EXPECT_EQ(MAJOR(other->dev.devt), MAJOR(bd->dev.devt));
    EXPECT_NE(MINOR(other->dev.devt), MINOR(bd->dev.devt));
    // Read before the unregister, since the device must not be touched after it.
    unsigned minor = MINOR(other->dev.devt);
    bsg_unregister_queue(other);
    other = bsg_register_queue(q, nullptr, "tport2", test_sg_io);
    ASSERT_FALSE(IS_ERR(other));
    EXPECT_EQ(MINOR(other->dev.devt), minor);
    bsg_unregister_queue(other);
}

TEST_F(Bsg, SgIoPassesTheHeaderAndCopiesTheAnswerBack)
{
    tp.result = 0;
    EXPECT_EQ(sg_io(header(20000)), 0);
    EXPECT_EQ(tp.calls, 1);
    EXPECT_EQ(tp.q, q);
    EXPECT_TRUE(tp.open_for_write);
    // The header counts in milliseconds and the hook gets ticks of 10 ms: 20000 / 10 = 2000.
    EXPECT_EQ(tp.timeout, 2000u);
    EXPECT_EQ(tp.seen.subprotocol, BSG_SUB_PROTOCOL_SCSI_TRANSPORT);
    sg_io_v4 h = user_header();
    EXPECT_EQ(h.transport_status, 2u);
    EXPECT_EQ(h.device_status, 2u);
    EXPECT_EQ(h.info, 1u);
    EXPECT_EQ(h.usr_ptr, 0x1122334455667788ull) << "returned unchanged";

    // A failing transport's answer is not copied back.
    tp.result = -EIO;
    EXPECT_EQ(sg_io(header(0)), -EIO);
    // The hook set info to 1 in its own copy; the 0 that header() wrote is still in user memory.
    EXPECT_EQ(user_header().info, 0u);

    // Nor is a header with a wrong guard passed on at all.
    sg_io_v4 bad = header(0);
    bad.guard = 'S';
    int before = tp.calls;
    EXPECT_EQ(sg_io(bad), -EINVAL);
    EXPECT_EQ(tp.calls, before);
    EXPECT_EQ(user_header().guard, 'S');

    EXPECT_EQ(ioctl(SG_IO, 0xbff00000), -EFAULT);
    EXPECT_EQ(tp.calls, before);
}

TEST_F(Bsg, TimeoutsDefaultAndHaveAFloor)
{
    struct {
        u32 ms;
        int node_ticks;  // SG_SET_TIMEOUT first, or -1
        unsigned expect;
    } cases[] = {
        {1000, -1, 700}, {0, -1, 6000}, {7000, -1, 700}, {7010, -1, 701}, {20000, -1, 2000},
        {0, 1500, 1500}, {0, 300, 700}, {4000, 1500, 700},
    };
    for (auto& c : cases) {
        if (c.node_ticks >= 0) {
            ASSERT_EQ(ioctl_int(SG_SET_TIMEOUT, c.node_ticks), 0);
        }
        ASSERT_EQ(sg_io(header(c.ms)), 0);
        EXPECT_EQ(tp.timeout, c.expect) << c.ms << " ms, node " << c.node_ticks;
        if (c.node_ticks >= 0) {
            // The value comes back as the ioctl's result, and as it was set: 300 reads as 300,
            // because the floor applies to each request and not to the stored setting.
            EXPECT_EQ(ioctl(SG_GET_TIMEOUT, 0), c.node_ticks);
            // Rows with -1 rely on the node having no timeout of its own, so a setting must not
            // outlast its row.
            ASSERT_EQ(ioctl_int(SG_SET_TIMEOUT, 0), 0);
        }
    }
}

TEST_F(Bsg, SettingsIoctls)
{
    EXPECT_EQ(int_out(SG_GET_COMMAND_Q), 64);
    EXPECT_EQ(ioctl_int(SG_SET_COMMAND_Q, 0), -EINVAL);
    EXPECT_EQ(int_out(SG_GET_COMMAND_Q), 64) << "left as it was";
    EXPECT_EQ(ioctl_int(SG_SET_COMMAND_Q, 5), 0);
    EXPECT_EQ(int_out(SG_GET_COMMAND_Q), 5);
    EXPECT_EQ(int_out(SG_GET_VERSION_NUM), 30527);
    EXPECT_EQ(int_out(SCSI_IOCTL_GET_IDLUN), 0);
    EXPECT_EQ(int_out(SCSI_IOCTL_GET_BUS_NUMBER), 0);
    EXPECT_EQ(int_out(SG_EMULATED_HOST), 1);
    // The reserved size is bounded by what the queue takes: 255 sectors.
    EXPECT_EQ(int_out(SG_GET_RESERVED_SIZE), 130560);
    // Too large a size is accepted and cut to the bound before it is stored, while a negative one
    // is refused.
    EXPECT_EQ(ioctl_int(SG_SET_RESERVED_SIZE, 1 << 30), 0);
    EXPECT_EQ(bd->reserved_size, 130560u);
    EXPECT_EQ(ioctl_int(SG_SET_RESERVED_SIZE, -1), -EINVAL);
    EXPECT_EQ(ioctl_int(SG_SET_RESERVED_SIZE, 1000), 0);
    EXPECT_EQ(int_out(SG_GET_RESERVED_SIZE), 1000);
    EXPECT_EQ(ioctl(SCSI_IOCTL_SEND_COMMAND, 0), -EINVAL);
    // An unknown command gets -ENOTTY, unlike the recognised but refused one above.
    EXPECT_EQ(ioctl(0x1234, 0), -ENOTTY);
    EXPECT_EQ(ioctl(SG_GET_COMMAND_Q, 0xbff00000), -EFAULT);
    EXPECT_EQ(ioctl(SG_SET_COMMAND_Q, 0xbff00000), -EFAULT);
}

TEST_F(Bsg, OpensHoldTheQueueAndReadOnlyOpensSaySo)
{
    // The count already includes the fixture's own open descriptor.
    unsigned refs = refcount_read(&q->refs);
    int ro = open_node(O_RDONLY);
    ASSERT_GE(ro, 0);
    EXPECT_EQ(refcount_read(&q->refs), refs + 1);
    sg_io_v4 h = header(0);
    put(&h, sizeof(h), HDR);
    // Called through sys() because the ioctl() helper always uses the fixture's read-write
    // descriptor.
    EXPECT_EQ(sys(NR_ioctl, unsigned(ro), SG_IO, HDR), 0);
    EXPECT_FALSE(tp.open_for_write);
    EXPECT_EQ(sys(NR_close, unsigned(ro)), 0);
    settle();
    EXPECT_EQ(refcount_read(&q->refs), refs);
    // A dying queue takes no new opens.
    set_bit(QF_DYING, &q->queue_flags);
    EXPECT_EQ(open_node(O_RDWR), -ENXIO);
    // Cleared so that TearDown gets the queue in its usual state.
    clear_bit(QF_DYING, &q->queue_flags);
}

}  // namespace
