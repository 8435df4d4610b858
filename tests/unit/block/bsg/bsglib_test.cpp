// The transport library through a test transport: headers on the node
// become jobs carrying the request block and the data as scatter lists, the
// transport's answer comes back in the header, the response buffer and the
// incoming data, and a job may be completed later from another task.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/blk-mq.h>
#include <orvek/blkdev.h>
#include <orvek/bsg-lib.h>
#include <orvek/bsg.h>
#include <orvek/capability.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/mm.h>
#include <orvek/scatterlist.h>
#include <orvek/workqueue.h>

#include "fs/open/tmpfs_root.h"
#include "lib/user_memory.h"
#include "support/as_caller.h"

namespace bsglib_test {
namespace {

using namespace orvek;

// Sends SG_IO headers from simulated user memory through a bsg node and checks both ends of the
// trip. A test sets the answer it wants in the global tp, issues the ioctl through sg_io, and the
// queue calls tport_job, which records what it was given in tp and completes the job through
// finish, at once or from a work item. The test then compares tp, the rewritten header and the
// user buffers. The fixture resets tp before each test, so settings must be made after SetUp and
// before the ioctl.
constexpr unsigned long NR_open = 5, NR_close = 6, NR_ioctl = 54;

// The transport's own bytes behind each job.
struct tport_data {
    u32 magic;
};

// What the transport saw of the last job, and how it answers.
struct tport {
    // Counts refused jobs too, so a value of 0 proves that a header was turned down before it
    // reached the transport.
    int jobs = 0;
    std::string request_block;
    u32 op = 0;
    bool bidi = false;
    bool dd_behind_job = false;
    unsigned timeout = 0;
    std::string out_data;  // the outgoing payload, read from its scatter list
    unsigned request_payload_len = 0, reply_payload_len = 0;
    int result = 0;
    // Must not exceed the reply payload's length, because finish subtracts it in unsigned
    // arithmetic.
    unsigned rcv_shortfall = 0;
    std::string reply = "sense bytes of the job";
    bool later = false;  // complete from a work item
    bool refuse = false;  // fail the job without completing it
    // A single slot: with later set, one job can be outstanding at a time, and it holds the extra
    // reference taken in tport_job.
    bsg_job* pending = nullptr;
    work_struct done_work;
} tp;

// Joins the segments in list order. Each one starts sg->offset bytes into its page, since a user
// buffer need not begin on a page boundary.
std::string read_sg(const bsg_buffer& b)
{
    std::string s;
    for (int i = 0; i < b.sg_cnt; i++) {
        scatterlist* sg = &b.sg_list[i];
        s.append(static_cast<char*>(page_address(sg_page(sg))) + sg->offset, sg->length);
    }
    return s;
}

void fill_sg(const bsg_buffer& b, char c)
{
    for (int i = 0; i < b.sg_cnt; i++) {
        scatterlist* sg = &b.sg_list[i];
        std::memset(static_cast<char*>(page_address(sg_page(sg))) + sg->offset, c, sg->length);
    }
}

// The reply and its length are stored before bsg_job_done, which ends the job's use by the
// transport. The received count matters for two-way jobs: a 700-byte reply payload with a
// shortfall of 100 is reported as 600, which the caller sees as in_resid 100.
void finish(bsg_job* job)
{
    std::memcpy(job->reply, tp.reply.data(), tp.reply.size());
    job->reply_len = unsigned(tp.reply.size());
    unsigned rcv = job->bidi_rq ? job->reply_payload.payload_len - tp.rcv_shortfall : 0;
    bsg_job_done(job, tp.result, rcv);
}

// The put comes last because finish still uses the job; it drops the reference that tport_job took
// before queueing the work.
void done_later(work_struct*)
{
    bsg_job* job = tp.pending;
    finish(job);
    bsg_job_put(job);
}

int tport_job(bsg_job* job)
{
    request* rq = blk_mq_rq_from_pdu(job);
    tp.jobs++;
    tp.op = req_op(rq);
    tp.request_block.assign(static_cast<char*>(job->request_buf), job->request_len);
    tp.bidi = job->bidi_rq != nullptr;
    // The private bytes are expected directly behind the job structure, in the room asked for by
    // the size given to bsg_setup_queue.
    tp.dd_behind_job = job->dd_data == job + 1;
    static_cast<tport_data*>(job->dd_data)->magic = 0x7e57;
    tp.timeout = job->timeout;
    // Leaves before any payload is touched or the job completed, so the error return alone has to
    // make the library fail the request.
    if (tp.refuse)
        return -EIO;
    tp.request_payload_len = job->request_payload.payload_len;
    tp.reply_payload_len = job->reply_payload.payload_len;
    tp.out_data.clear();
    // The request payload serves either direction: for an outgoing request it is the source,
    // otherwise it is the caller's incoming buffer. The fill bytes differ, 'i' here and 'b' for
    // the reply payload, so a test can tell which list reached the user.
    if (tp.op == REQ_OP_DRV_OUT)
        tp.out_data = read_sg(job->request_payload);
    else if (job->request_payload.sg_cnt)
        fill_sg(job->request_payload, 'i');
    if (job->bidi_rq)
        fill_sg(job->reply_payload, 'b');
    // The reference and the pending pointer must both be in place before schedule_work, since the
    // worker may run at once.
    if (tp.later) {
        EXPECT_TRUE(bsg_job_get(job));
        tp.pending = job;
        schedule_work(&tp.done_work);
        return 0;
    }
    finish(job);
    return 0;
}

// An address space with a mapping over the fixture's user range, so that
// the transport's buffers can be pinned as well as copied.
struct user_mm : libtest::user_space {
    // The fixture base is abstract in gtest; an empty body lets it be created as a plain member,
    // and the using lines open its members to BsgLib.
    void TestBody() override {}
    using user_space::map;
    using user_space::SetUp;
    using user_space::TearDown;
};

class BsgLib : public opentest::TmpfsRoot {
protected:
    user_mm um;
    // User memory: the header, the request block, the buffers.
    static constexpr unsigned long HDR = BUF;
    // The areas are fixed slices of one mapping. Outgoing data has 1024 bytes before it would run
    // into IN, so larger tests need new offsets.
    static constexpr unsigned long REQ = BUF + 256;
    static constexpr unsigned long RESP = BUF + 512;
    static constexpr unsigned long OUT = BUF + 1024;
    static constexpr unsigned long IN = BUF + 2048;
    device tdev{};
    request_queue* q = nullptr;
    int fd = -1;

    void SetUp() override
    {
        TmpfsRoot::SetUp();
        um.SetUp();
        um.map(BASE, END - BASE);
        // Must precede INIT_WORK, because the assignment overwrites done_work as well.
        tp = tport{};
        INIT_WORK(&tp.done_work, done_later);
        device_initialize(&tdev);
        // The device is a member of the fixture, so dropping its last reference must free nothing.
        tdev.release = [](device*) {};
        ASSERT_EQ(dev_set_name(&tdev, "tport"), 0);
        ASSERT_EQ(device_add(&tdev), 0);
        q = bsg_setup_queue(&tdev, "tport0", tport_job, nullptr, sizeof(tport_data));
        ASSERT_FALSE(IS_ERR(q));
        EXPECT_EQ(q->queuedata, &tdev);
        // The look-up returns a counted reference, which is given back once the device number is
        // read.
        device* node = device_find_child_by_name(&tdev, "tport0");
        ASSERT_NE(node, nullptr);
        orvek::dev_t devt = node->devt;
        put_device(node);
        ASSERT_EQ(mknod("/tport0", umode_t(S_IFCHR | 0600), devt), 0);
        put("/tport0", 8, NAME);
        fd = int(host_syscall(NR_open, NAME, O_RDWR, 0, 0, 0, 0));
        ASSERT_GE(fd, 0);
    }
    void TearDown() override
    {
        // Takes things down in reverse: the open file, then the queue, then the parent device. The
        // descriptor is still -1 if SetUp stopped early.
        if (fd >= 0) {
            EXPECT_EQ(host_syscall(NR_close, unsigned(fd), 0, 0, 0, 0, 0), 0);
        }
        settle();
        bsg_remove_queue(q);
        device_del(&tdev);
        put_device(&tdev);
        um.TearDown();
        TmpfsRoot::TearDown();
    }
    // A failed assertion here returns from put alone; the calling test carries on, marked as
    // failed.
    static void put(const void* p, size_t n, unsigned long at)
    {
        ASSERT_EQ(copy_to_user(reinterpret_cast<void __user*>(at), p, n), 0u);
    }
    static std::string get(unsigned long at, size_t n)
    {
        std::string s(n, '\0');
        EXPECT_EQ(copy_from_user(s.data(), reinterpret_cast<const void __user*>(at), n), 0u);
        return s;
    }
    // A transport header with a request block, and the buffers asked for.
    static sg_io_v4 header(u32 out_len, u32 in_len)
    {
        // Zeroing leaves the time-out at 0, which selects the default. A length of 0 leaves that
        // direction out, and two non-zero lengths make a two-way job.
        sg_io_v4 h{};
        h.guard = 'Q';
        h.protocol = BSG_PROTOCOL_SCSI;
        h.subprotocol = BSG_SUB_PROTOCOL_SCSI_TRANSPORT;
        const char block[] = "ELS request";
        put(block, sizeof(block), REQ);
        h.request_addr = REQ;
        h.request_len = sizeof(block);
        h.response_addr = RESP;
        h.max_response_len = 64;
        if (out_len) {
            h.out_len = out_len;
            h.out_buf = OUT;
            std::string data(out_len, 'o');
            put(data.data(), out_len, OUT);
        }
        if (in_len) {
            h.in_len = in_len;
            h.in_buf = IN;
            std::string zero(in_len, '\0');
            put(zero.data(), in_len, IN);
        }
        return h;
    }
    // The answer is written over the header at HDR, so answer() must be read before the next call.
    long sg_io(const sg_io_v4& h)
    {
        put(&h, sizeof(h), HDR);
        return host_syscall(NR_ioctl, unsigned(fd), SG_IO, HDR, 0, 0, 0);
    }
    static sg_io_v4 answer()
    {
        sg_io_v4 h{};
        EXPECT_EQ(copy_from_user(&h, reinterpret_cast<const void __user*>(HDR), sizeof(h)), 0u);
        return h;
    }
};

TEST_F(BsgLib, OutgoingDataReachesTheTransportAndItsAnswerComesBack)
{
    // The value is 0x20002: bits 16 to 23 give transport status 2, the low byte gives device
    // status 2, and the driver byte stays 0.
    tp.result = 2 << 16 | 2;
    ASSERT_EQ(sg_io(header(600, 0)), 0);
    EXPECT_EQ(tp.jobs, 1);
    EXPECT_EQ(tp.op, REQ_OP_DRV_OUT);
    EXPECT_FALSE(tp.bidi);
    EXPECT_TRUE(tp.dd_behind_job);
    EXPECT_EQ(tp.request_block, std::string("ELS request", 12));
    EXPECT_EQ(tp.out_data, std::string(600, 'o'));
    EXPECT_EQ(tp.request_payload_len, 600u);
    EXPECT_EQ(tp.timeout, 6000u) << "the default time-out";
    sg_io_v4 h = answer();
    EXPECT_EQ(h.transport_status, 2u);
    EXPECT_EQ(h.device_status, 2u);
    EXPECT_EQ(h.driver_status, 0u);
    EXPECT_EQ(h.info, 1u);
    EXPECT_EQ(h.response_len, tp.reply.size());
    EXPECT_EQ(get(RESP, tp.reply.size()), tp.reply);
    EXPECT_EQ(h.out_resid, 0);
    EXPECT_EQ(h.in_resid, 0);
}

TEST_F(BsgLib, IncomingDataAloneIsOneReadRequest)
{
    tp.result = 0;
    sg_io_v4 hdr = header(0, 300);
    hdr.max_response_len = 5;  // a shorter buffer takes what fits
    ASSERT_EQ(sg_io(hdr), 0);
    EXPECT_EQ(tp.op, REQ_OP_DRV_IN);
    EXPECT_FALSE(tp.bidi);
    EXPECT_EQ(get(IN, 300), std::string(300, 'i'));
    sg_io_v4 h = answer();
    EXPECT_EQ(h.info, 0u);
    EXPECT_EQ(h.response_len, 5u);
    EXPECT_EQ(get(RESP, 5), tp.reply.substr(0, 5));
}

TEST_F(BsgLib, BothDirectionsTakeTwoRequestsAndReportTheShortfall)
{
    // The transport still fills all 700 bytes; the shortfall changes the reported count, not the
    // data.
    tp.rcv_shortfall = 100;
    ASSERT_EQ(sg_io(header(200, 700)), 0);
    EXPECT_EQ(tp.op, REQ_OP_DRV_OUT);
    EXPECT_TRUE(tp.bidi);
    EXPECT_EQ(tp.out_data, std::string(200, 'o'));
    EXPECT_EQ(tp.reply_payload_len, 700u);
    EXPECT_EQ(get(IN, 700), std::string(700, 'b'));
    EXPECT_EQ(answer().in_resid, 100);
}

TEST_F(BsgLib, AFailedJobReturnsItsErrorAndOnlyTheResultWord)
{
    tp.result = -EIO;
    // The marker bytes show where copying stops: byte 4 must still be 'x' although finish supplied
    // a 22-byte reply.
    put(std::string(16, 'x').data(), 16, RESP);
    EXPECT_EQ(sg_io(header(0, 0)), -EIO);
    EXPECT_EQ(get(RESP, 4), tp.reply.substr(0, 4)) << "four bytes of the reply";
    EXPECT_EQ(get(RESP + 4, 1), "x");
}

// A transport that refuses a job without completing it: the request fails
// and the job's references go.
TEST_F(BsgLib, AJobTheTransportRefusesFailsAndLeavesNoReference)
{
    tp.refuse = true;
    // A job left behind would keep its reference on the device, so the count must return to this
    // value.
    unsigned before = refcount_read(&tdev.kobj.kref);
    EXPECT_EQ(sg_io(header(0, 64)), -EIO);
    EXPECT_EQ(tp.jobs, 1);
    EXPECT_EQ(refcount_read(&tdev.kobj.kref), before);
}

TEST_F(BsgLib, RefusedBeforeAnyRequest)
{
    sg_io_v4 h = header(0, 0);
    h.subprotocol = BSG_SUB_PROTOCOL_SCSI_CMD;
    EXPECT_EQ(sg_io(h), -EINVAL);
    h = header(0, 0);
    h.protocol = 1;
    EXPECT_EQ(sg_io(h), -EINVAL);
    {
        // The inner scope ends the borrowed identity before the next case, where -EPERM would
        // otherwise hide the expected -EFAULT.
        test_support::as_caller plain(1000, 1000, test_support::CAP(CAP_SYS_ADMIN));
        EXPECT_EQ(sg_io(header(0, 0)), -EPERM) << "raw I/O is needed";
    }
    EXPECT_EQ(tp.jobs, 0);
    h = header(0, 0);
    h.request_addr = 0xbff00000;
    EXPECT_EQ(sg_io(h), -EFAULT);
    EXPECT_EQ(tp.jobs, 0);
}

TEST_F(BsgLib, AJobCompletedLaterFromAWorker)
{
    tp.later = true;
    tp.result = 3 << 16;
    sg_io_v4 hdr = header(0, 64);
    // Below the minimum, so the job gets 700 ticks rather than the converted value.
    hdr.timeout = 1000;
    ASSERT_EQ(sg_io(hdr), 0);
    EXPECT_EQ(tp.timeout, 700u) << "raised to the floor";
    sg_io_v4 h = answer();
    EXPECT_EQ(h.transport_status, 3u);
    EXPECT_EQ(h.info, 1u);
    EXPECT_EQ(get(IN, 64), std::string(64, 'i'));
}

// TearDown relies on this when SetUp stops before the queue exists.
TEST(BsgLibSetup, RemovingNothingDoesNothing) { bsg_remove_queue(nullptr); }

}  // namespace
}  // namespace bsglib_test
