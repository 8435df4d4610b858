// The datagram receive helpers on real sockets: peeks with offsets, the
// blocking receive in virtual time, the poll mask, the copy walks into
// simulated user memory and the pinning of user pages as fragments.
#include <orvek/checksum.h>
#include <orvek/datagram.h>
#include <orvek/jiffies.h>
#include <orvek/page_alloc.h>
#include <orvek/signal.h>
#include <orvek/signum.h>

#include "lib/test_support.h"
#include "lib/user_memory.h"
#include "support/run_in_task.h"
#include "skb_layers.h"
#include "sock_fixture.h"
#include "support/own_process.h"

namespace socktest {
namespace {

class DatagramTest : public SockTest {
protected:
    struct sock* sk = nullptr;
    int a = -1, b = -1;

    void SetUp() override
    {
        SockTest::SetUp();
        ASSERT_EQ(pair(&a, &b), 0);
        sk = sk_of(b);
    }
    void queue(const std::string& s) { skb_queue_tail(&sk->sk_receive_queue, text_skb(s)); }
    std::string text(const sk_buff* skb)
    {
        std::string s(skb->len, '\0');
        EXPECT_EQ(skb_copy_bits(skb, 0, s.data(), int(skb->len)), 0);
        return s;
    }
    // A user-memory destination of n bytes at UMEM.
    iov_iter user_dest(size_t n, unsigned long at = UMEM)
    {
        iov_iter it;
        EXPECT_EQ(import_ubuf(int(ITER_DEST), reinterpret_cast<void __user*>(at), n, &it), 0);
        return it;
    }
};

// ---- Taking and peeking ---------------------------------------------------------------

TEST_F(DatagramTest, PeekOffsetsWalkThePeekedRulesOfTheQueue)
{
    // Lengths 0, 5, 0, 3: which buffer a peek at an offset chooses, and the
    // offset left inside it.
    struct row {
        int off;
        int want_index;  // -1: none
        int want_off;
    };
    const row rows[] = {
        {0, 0, 0},    // the unmarked empty datagram is reported first
        {0, 1, 0},    // then passed over: it is marked peeked
        {3, 1, 3},    // inside the second buffer
        {5, 3, 0},    // the third, marked below, is passed over as well
        {7, 3, 2},    // two bytes into the fourth
        {8, -1, 0},   // past the queue
        {100, -1, 0}, // far past the queue
    };
    queue("");
    queue("abcde");
    queue("");
    queue("xyz");
    sk_buff* bufs[4];
    int i = 0;
    for (sk_buff* skb = sk->sk_receive_queue.next; i < 4; skb = skb->next)
        bufs[i++] = skb;
    // Offset 5 on the still unmarked third buffer chooses it and marks it.
    {
        int off = 5, err = 0;
        sk_buff* last;
        spin_lock(&sk->sk_receive_queue.lock);
        sk_buff* skb = __skb_try_recv_from_queue(sk, &sk->sk_receive_queue, MSG_PEEK, &off, &err, &last);
        spin_unlock(&sk->sk_receive_queue.lock);
        ASSERT_EQ(skb, bufs[2]);
        EXPECT_EQ(off, 0);
        EXPECT_TRUE(skb->peeked);
        kfree_skb(skb);
    }
    for (const row& r : rows) {
        SCOPED_TRACE(r.off);
        int off = r.off, err = 0;
        sk_buff* last = nullptr;
        spin_lock(&sk->sk_receive_queue.lock);
        sk_buff* skb = __skb_try_recv_from_queue(sk, &sk->sk_receive_queue, MSG_PEEK, &off, &err, &last);
        spin_unlock(&sk->sk_receive_queue.lock);
        EXPECT_EQ(last, bufs[3]);
        EXPECT_EQ(err, 0);
        if (r.want_index < 0) {
            EXPECT_EQ(skb, nullptr);
            continue;
        }
        ASSERT_EQ(skb, bufs[r.want_index]);
        EXPECT_EQ(off, r.want_off);
        EXPECT_EQ(refcount_read(&skb->users), 2u);  // the peek's reference
        kfree_skb(skb);
    }
    EXPECT_EQ(skb_queue_len(&sk->sk_receive_queue), 4u);
}

TEST_F(DatagramTest, NegativeOffsetPeeksTheHeadAndTakingUnlinks)
{
    queue("one");
    queue("two");
    int off = -1, err = 0;
    sk_buff* last;
    sk_buff* skb = __skb_try_recv_from_queue(sk, &sk->sk_receive_queue, MSG_PEEK, &off, &err, &last);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(text(skb), "one");
    EXPECT_EQ(off, 0);
    kfree_skb(skb);
    off = 7;
    skb = __skb_try_recv_from_queue(sk, &sk->sk_receive_queue, 0, &off, &err, &last);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(text(skb), "one");
    EXPECT_EQ(off, 0);
    EXPECT_EQ(skb->next, nullptr);
    EXPECT_EQ(skb_queue_len(&sk->sk_receive_queue), 1u);
    kfree_skb(skb);
}

TEST_F(DatagramTest, SharedEmptyDatagramIsClonedBeforeItIsMarked)
{
    queue("");
    sk_buff* shared = skb_get(skb_peek(&sk->sk_receive_queue));
    int off = 0, err = 0;
    sk_buff* last;
    sk_buff* skb = __skb_try_recv_from_queue(sk, &sk->sk_receive_queue, MSG_PEEK, &off, &err, &last);
    ASSERT_NE(skb, nullptr);
    EXPECT_NE(skb, shared);
    EXPECT_TRUE(skb->peeked);
    EXPECT_FALSE(shared->peeked);  // the other holder's buffer is untouched
    EXPECT_EQ(skb_peek(&sk->sk_receive_queue), skb);
    EXPECT_EQ(refcount_read(&shared->users), 1u);  // the queue's reference was dropped
    kfree_skb(shared);
    kfree_skb(skb);
}

// ---- The blocking receive ---------------------------------------------------------------

TEST_F(DatagramTest, PendingErrorComesFirstAndIsCleared)
{
    queue("data");
    sk->sk_err = ECONNREFUSED;
    int err = 0;
    EXPECT_EQ(skb_recv_datagram(sk, 0, &err), nullptr);
    EXPECT_EQ(err, -ECONNREFUSED);
    EXPECT_EQ(sk->sk_err, 0);
    sk_buff* skb = skb_recv_datagram(sk, 0, &err);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(text(skb), "data");
    skb_free_datagram(sk, skb);
}

TEST_F(DatagramTest, WaitEndsByTimeoutSignalShutdownOrNotConnected)
{
    int err = 0;
    // Non-blocking.
    EXPECT_EQ(skb_recv_datagram(sk, MSG_DONTWAIT, &err), nullptr);
    EXPECT_EQ(err, -EAGAIN);
    // A timeout of 5 ticks runs out in virtual time.
    sk->sk_rcvtimeo = 5;
    unsigned long t0 = jiffies;
    EXPECT_EQ(skb_recv_datagram(sk, 0, &err), nullptr);
    EXPECT_EQ(err, -EAGAIN);
    EXPECT_GE(jiffies - t0, 5u);
    // A pending signal: -EINTR with a finite timeout, -ERESTARTSYS forever.
    for (long timeo : {5L, MAX_SCHEDULE_TIMEOUT_TICKS}) {
        sk->sk_rcvtimeo = timeo;
        fetch_or(&current->ti.flags, TIF_SIGPENDING);
        EXPECT_EQ(skb_recv_datagram(sk, 0, &err), nullptr);
        fetch_andnot(&current->ti.flags, TIF_SIGPENDING);
        EXPECT_EQ(err, timeo == 5 ? -EINTR : -ERESTARTSYS);
    }
    // A shut-down receive side ends the wait without error.
    sk->sk_rcvtimeo = MAX_SCHEDULE_TIMEOUT_TICKS;
    sk->sk_shutdown = RCV_SHUTDOWN;
    err = 99;
    EXPECT_EQ(skb_recv_datagram(sk, 0, &err), nullptr);
    EXPECT_EQ(err, 0);
    sk->sk_shutdown = 0;
    // A sequenced-packet socket that is not connected.
    sk->sk_type = SOCK_SEQPACKET;
    sk->sk_state = TCP_CLOSE;
    EXPECT_EQ(skb_recv_datagram(sk, 0, &err), nullptr);
    EXPECT_EQ(err, -ENOTCONN);
    sk->sk_state = TCP_ESTABLISHED;
    sk->sk_rcvtimeo = 3;
    EXPECT_EQ(skb_recv_datagram(sk, 0, &err), nullptr);
    EXPECT_EQ(err, -EAGAIN);
    sk->sk_type = SOCK_DGRAM;
}

TEST_F(DatagramTest, ArrivalBetweenTryAndSleepRetriesAtOnce)
{
    int err = 0, off = 0;
    sk_buff* last;
    EXPECT_EQ(__skb_try_recv_datagram(sk, &sk->sk_receive_queue, 0, &off, &err, &last), nullptr);
    EXPECT_EQ(err, -EAGAIN);
    queue("late");
    long timeo = 50;
    unsigned long t0 = jiffies;
    EXPECT_EQ(__skb_wait_for_more_packets(sk, &sk->sk_receive_queue, &err, &timeo, last), 0);
    EXPECT_EQ(timeo, 50);
    EXPECT_EQ(jiffies, t0);
}

TEST_F(DatagramTest, SleepingReceiverGetsTheDatagramAnotherTaskQueues)
{
    sk_buff_head* q = &sk->sk_receive_queue;
    struct sock* s = sk;
    test_support::spawn_kthread(
        [s, q] {
            schedule_timeout_uninterruptible(3);
            skb_queue_tail(q, text_skb("woken"));
            s->sk_data_ready(s);
        },
        "dgram-sender", false);
    int err = 0;
    unsigned long t0 = jiffies;
    sk_buff* skb = skb_recv_datagram(sk, 0, &err);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(text(skb), "woken");
    EXPECT_GE(jiffies - t0, 3u);
    skb_free_datagram(sk, skb);
}

TEST_F(DatagramTest, ReceiverWakeFunctionIgnoresWritableOnlyKeys)
{
    wait_entry w;
    init_wait_entry(&w, 0);
    w.wake_fn = receiver_wake_function;
    add_wait_queue(&sk->sk_wq->wait, &w);
    // Marked as sleeping, so that a wake-up that is not ignored wakes it.
    set_current_state(TASK_INTERRUPTIBLE);
    __wake_up(&sk->sk_wq->wait, TASK_NORMAL, 1, reinterpret_cast<void*>((unsigned long)(EPOLLOUT)));
    EXPECT_FALSE(list_empty(&w.link));  // still queued
    __wake_up(&sk->sk_wq->wait, TASK_NORMAL, 1, reinterpret_cast<void*>((unsigned long)(EPOLLIN | EPOLLOUT)));
    __set_current_state(TASK_RUNNING);
    EXPECT_TRUE(list_empty(&w.link));  // woken and removed
    if (!list_empty(&w.link))
        remove_wait_queue(&sk->sk_wq->wait, &w);
}

// ---- Freeing and dropping ---------------------------------------------------------------

TEST_F(DatagramTest, FreeLockedMovesThePeekOffsetBack)
{
    sk->sk_peek_off = 10;
    sk_buff* skb = text_skb("abc");
    skb_get(skb);
    __skb_free_datagram_locked(sk, skb, 4);  // another user remains
    EXPECT_EQ(sk->sk_peek_off, 6);
    skb_set_owner_r(skb, sk);
    int rmem = sk_rmem_alloc_get(sk);
    EXPECT_GT(rmem, 0);
    __skb_free_datagram_locked(sk, skb, 20);  // the last: orphaned and freed
    EXPECT_EQ(sk->sk_peek_off, 0);
    EXPECT_EQ(sk_rmem_alloc_get(sk), 0);
    sk->sk_peek_off = -1;
    __skb_free_datagram_locked(sk, text_skb("x"), 5);
    EXPECT_EQ(sk->sk_peek_off, -1);
}

TEST_F(DatagramTest, KillAfterPeekUnlinksOnceAndCountsDrops)
{
    queue("one");
    int err = 0;
    sk_buff* p1 = skb_recv_datagram(sk, MSG_PEEK, &err);
    sk_buff* p2 = skb_recv_datagram(sk, MSG_PEEK, &err);
    ASSERT_EQ(p1, p2);
    int drops = atomic_read(&sk->sk_drops);
    EXPECT_EQ(skb_kill_datagram(sk, p1, MSG_PEEK), 0);
    EXPECT_TRUE(skb_queue_empty(&sk->sk_receive_queue));
    EXPECT_EQ(skb_kill_datagram(sk, p2, MSG_PEEK), -ENOENT);  // already gone
    EXPECT_EQ(atomic_read(&sk->sk_drops), drops + 2);
}

// ---- Poll ---------------------------------------------------------------------------------

TEST_F(DatagramTest, PollMaskTable)
{
    constexpr __poll_t W = EPOLLOUT | EPOLLWRNORM | EPOLLWRBAND;
    constexpr __poll_t R = EPOLLIN | EPOLLRDNORM;
    struct row {
        const char* name;
        u16 type;
        u8 state;
        u8 shutdown;
        int err;
        bool queued;
        bool errq;
        bool select_errq;
        bool full;
        __poll_t want;
    };
    const row rows[] = {
        {"idle datagram", SOCK_DGRAM, TCP_CLOSE, 0, 0, false, false, false, false, W},
        {"data", SOCK_DGRAM, TCP_CLOSE, 0, 0, true, false, false, false, R | W},
        {"pending error", SOCK_DGRAM, TCP_CLOSE, 0, EIO, false, false, false, false, EPOLLERR | W},
        {"error queue, select", SOCK_DGRAM, TCP_CLOSE, 0, 0, false, true, true, false, EPOLLERR | EPOLLPRI | W},
        {"receive shut", SOCK_DGRAM, TCP_CLOSE, RCV_SHUTDOWN, 0, false, false, false, false, EPOLLRDHUP | R | W},
        {"both shut", SOCK_DGRAM, TCP_CLOSE, SHUTDOWN_MASK, 0, false, false, false, false,
         EPOLLRDHUP | R | EPOLLHUP | W},
        {"send memory used", SOCK_DGRAM, TCP_CLOSE, 0, 0, false, false, false, true, 0},
        {"seqpacket closed", SOCK_SEQPACKET, TCP_CLOSE, 0, 0, false, false, false, false, EPOLLHUP | W},
        {"seqpacket connected", SOCK_SEQPACKET, TCP_ESTABLISHED, 0, 0, true, false, false, false, R | W},
        {"seqpacket syn-sent", SOCK_SEQPACKET, TCP_SYN_SENT, 0, 0, true, false, false, false, R},
    };
    socket* sock = sk->sk_socket;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        sk->sk_type = r.type;
        sk->sk_state = r.state;
        sk->sk_shutdown = r.shutdown;
        sk->sk_err = r.err;
        if (r.queued)
            queue("q");
        if (r.errq)
            skb_queue_tail(&sk->sk_error_queue, text_skb("e"));
        sock_valbool_flag(sk, SOCK_SELECT_ERR_QUEUE, r.select_errq);
        int sndbuf = sk->sk_sndbuf;
        if (r.full)
            sk->sk_sndbuf = 2;
        EXPECT_EQ(datagram_poll(sock->file, sock, nullptr), r.want);
        sk->sk_sndbuf = sndbuf;
        skb_queue_purge(&sk->sk_receive_queue);
        skb_queue_purge(&sk->sk_error_queue);
    }
    sk->sk_type = SOCK_DGRAM;
    sk->sk_state = TCP_CLOSE;
    sk->sk_shutdown = 0;
    sk->sk_err = 0;
}

TEST_F(DatagramTest, PollWithoutSpaceSetsAsyncNoSpaceForAsyncSockets)
{
    sk->sk_sndbuf = 2;
    sock_set_flag(sk, SOCK_FASYNC);
    clear_bit(SOCKWQ_ASYNC_NOSPACE, &sk->sk_wq->flags);
    datagram_poll(sk->sk_socket->file, sk->sk_socket, nullptr);
    EXPECT_TRUE(test_bit(SOCKWQ_ASYNC_NOSPACE, &sk->sk_wq->flags));
    sock_reset_flag(sk, SOCK_FASYNC);
}

// ---- Copies -------------------------------------------------------------------------------

TEST_F(DatagramTest, CopyWalkReadsEveryLayerFromAnyOffset)
{
    sk_buff* skb = three_layer_skb();
    ASSERT_EQ(skb->len, kModel.size());
    for (int off = 0; off <= int(kModel.size()); off++) {
        for (int len : {0, 1, 5, 9, int(kModel.size()) - off}) {
            if (off + len > int(kModel.size()))
                continue;
            SCOPED_TRACE(std::to_string(off) + "+" + std::to_string(len));
            iov_iter it = user_dest(size_t(len));
            ASSERT_EQ(skb_copy_datagram_iter(skb, off, &it, len), 0);
            EXPECT_EQ(iov_iter_count(&it), 0u);
            EXPECT_EQ(get_str(UMEM, size_t(len)), kModel.substr(size_t(off), size_t(len)));
        }
    }
    kfree_skb(skb);
}

TEST_F(DatagramTest, ShortReaderBufferIsNotAFaultButAFaultRewinds)
{
    sk_buff* skb = three_layer_skb();
    // A reader with room for 10 bytes: 0, the buffer filled.
    iov_iter it = user_dest(10);
    EXPECT_EQ(skb_copy_datagram_iter(skb, 0, &it, int(skb->len)), 0);
    EXPECT_EQ(get_str(UMEM, 10), kModel.substr(0, 10));
    // A destination running into unmapped memory: -EFAULT and nothing consumed.
    iov_iter bad = user_dest(20, HOLE - 6);
    EXPECT_EQ(skb_copy_datagram_iter(skb, 0, &bad, 20), -EFAULT);
    EXPECT_EQ(iov_iter_count(&bad), 20u);
    // Asking for more than the buffer holds is a fault.
    iov_iter big = user_dest(64);
    EXPECT_EQ(skb_copy_datagram_iter(skb, 0, &big, int(skb->len) + 1), -EFAULT);
    EXPECT_EQ(iov_iter_count(&big), 64u);
    kfree_skb(skb);
}

TEST_F(DatagramTest, CopyFromIterFillsEveryLayer)
{
    sk_buff* skb = three_layer_skb();
    std::string fresh = "HEADFRAG-ONEFRAG-TWOTAIL-PART";
    put_bytes(UMEM, fresh.data(), fresh.size());
    iov_iter it;
    ASSERT_EQ(import_ubuf(int(ITER_SOURCE), reinterpret_cast<void __user*>(UMEM + 2), fresh.size() - 2, &it), 0);
    ASSERT_EQ(skb_copy_datagram_from_iter(skb, 2, &it, int(fresh.size()) - 2), 0);
    EXPECT_EQ(text(skb), "he" + fresh.substr(2));
    // Past the end of the buffer.
    ASSERT_EQ(import_ubuf(int(ITER_SOURCE), reinterpret_cast<void __user*>(UMEM), 64, &it), 0);
    EXPECT_EQ(skb_copy_datagram_from_iter(skb, 0, &it, int(skb->len) + 1), -EFAULT);
    // From unmapped memory.
    ASSERT_EQ(import_ubuf(int(ITER_SOURCE), reinterpret_cast<void __user*>(HOLE - 3), 10, &it), 0);
    EXPECT_EQ(skb_copy_datagram_from_iter(skb, 0, &it, 10), -EFAULT);
    kfree_skb(skb);
}

// A UDP-like datagram: 8 header bytes with the Internet sum over all of it
// stored so that the whole folds to zero.
sk_buff* summed_skb(const std::string& payload, bool corrupt)
{
    std::string d = std::string("\x12\x34\x56\x78\x00\x00\x00\x00", 8) + payload;
    u16 sum = csum_fold(csum_partial(d.data(), int(d.size()), 0));
    // The sums are taken in the board's (network) byte order.
    d[6] = char(sum >> 8);
    d[7] = char(sum & 0xff);
    if (corrupt)
        d[9] ^= 0x40;
    sk_buff* skb = text_skb(d);
    skb->ip_summed = CHECKSUM_NONE;
    skb->csum = 0;
    return skb;
}

TEST_F(DatagramTest, ChecksumCopyRejectsBadSumsEvenWhenTruncated)
{
    const std::string payload = "a payload of odd length";
    struct row {
        bool corrupt;
        size_t room;
        int want;
    };
    const row rows[] = {
        {false, 64, 0},
        {true, 64, -EINVAL},
        {false, 5, 0},
        {true, 5, -EINVAL},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.corrupt) + "/" + std::to_string(r.room));
        sk_buff* skb = summed_skb(payload, r.corrupt);
        ASSERT_EQ(csum_fold(skb_checksum(skb, 0, int(skb->len), 0)) == 0, !r.corrupt);
        msghdr m{};
        m.msg_iter = user_dest(r.room);
        EXPECT_EQ(skb_copy_and_csum_datagram_msg(skb, 8, &m), r.want);
        size_t got = r.room - iov_iter_count(&m.msg_iter);
        if (r.want == 0) {
            size_t n = std::min(r.room, payload.size());
            EXPECT_EQ(got, n);
            EXPECT_EQ(get_str(UMEM, n), payload.substr(0, n));
        } else {
            EXPECT_EQ(got, 0u);  // rewound
        }
        kfree_skb(skb);
    }
}

// A datagram that reaches the checksum-checking copy with the device's
// complete sum still marked (the sum failed to prove it) but that sums
// right in software shows the device's fault; a corrupt one does not. The
// fault is reported once in a boot: the case has a process of its own.
TEST_F(DatagramTest, ChecksumCopyReportsADeviceSumThatWasWrong)
{
    if (test_support::ran_in_own_process())
        return;
    const std::string payload = "a payload of odd length";
    for (bool corrupt : {true, false}) {
        SCOPED_TRACE(corrupt);
        sk_buff* skb = summed_skb(payload, corrupt);
        skb->ip_summed = CHECKSUM_COMPLETE;
        msghdr m{};
        m.msg_iter = user_dest(64);
        libtest::log_capture log;
        EXPECT_EQ(skb_copy_and_csum_datagram_msg(skb, 8, &m), corrupt ? -EINVAL : 0);
        EXPECT_EQ(log.text().find("hw csum failure") != std::string::npos, !corrupt) << log.text();
        if (!corrupt) {
            // The frame is dumped with its contents, tailroom included.
            EXPECT_NE(log.text().find("skb len=31 "), std::string::npos) << log.text();
            EXPECT_NE(log.text().find("skb linear:   00000000: 12 34 56 78"), std::string::npos) << log.text();
            EXPECT_NE(log.text().find("skb tailroom: 00000000: "), std::string::npos) << log.text();
        }
        kfree_skb(skb);
    }
}

// ---- Pinning user pages -----------------------------------------------------------------------

// Pinning walks the task's address space: a real one, with 20 pages mapped
// at UMEM and nothing after them.
class PinTest : public libtest::user_space {
protected:
    static constexpr unsigned long UMEM = 0x30000000;
    static constexpr unsigned long HOLE = UMEM + 20 * 4096;
    socket* sock = nullptr;
    struct sock* sk = nullptr;

    void SetUp() override
    {
        user_space::SetUp();
        map(UMEM, 20 * 4096);
        tdgram_register();
        ASSERT_EQ(sock_create(TDGRAM_FAMILY, SOCK_DGRAM, 0, &sock), 0);
        sk = sock->sk;
    }
    void TearDown() override
    {
        sock_release(sock);
        user_space::TearDown();
    }
    static void put_bytes(unsigned long at, const void* p, size_t n)
    {
        put(at, std::string(static_cast<const char*>(p), n));
    }
    std::string text(const sk_buff* skb)
    {
        std::string s(skb->len, '\0');
        EXPECT_EQ(skb_copy_bits(skb, 0, s.data(), int(skb->len)), 0);
        return s;
    }
};

TEST_F(PinTest, PinnedPagesMergeAdjacentPiecesAndStopAtSeventeenFragments)
{
    int wmem = sk_wmem_alloc_get(sk);
    sk_buff* skb = alloc_skb(64, GFP_KERNEL);
    skb_set_owner_w(skb, sk);
    unsigned truesize = skb->truesize;
    // Three pieces of one page, consecutive: one fragment.
    for (unsigned off : {100u, 300u, 700u}) {
        iov_iter it;
        ASSERT_EQ(import_ubuf(int(ITER_SOURCE), reinterpret_cast<void __user*>(UMEM + off), off == 700 ? 50 : 200,
                              &it),
                  0);
        ASSERT_EQ(__zerocopy_sg_from_iter(nullptr, sk, skb, &it, ~size_t(0)), 0);
    }
    // Pieces of 100..300 and 300..500 merged; 700 does not continue 500.
    ASSERT_EQ(skb_shinfo(skb)->nr_frags, 2u);
    EXPECT_EQ(skb_frag_off(&skb_shinfo(skb)->frags[0]), 100u);
    EXPECT_EQ(skb_frag_size(&skb_shinfo(skb)->frags[0]), 400u);
    EXPECT_EQ(skb->data_len, 450u);
    EXPECT_EQ(skb->truesize, truesize + 3 * 4096);
    EXPECT_EQ(sk_wmem_alloc_get(sk), wmem + int(truesize) + 3 * 4096);
    // Bytes read back through the fragments equal the user's.
    std::string user(4096, '\0');
    for (size_t k = 0; k < user.size(); k++)
        user[k] = char('a' + k % 26);
    put_bytes(UMEM, user.data(), user.size());
    std::string got(skb->data_len, '\0');
    ASSERT_EQ(skb_copy_bits(skb, 0, got.data(), int(got.size())), 0);
    EXPECT_EQ(got, user.substr(100, 400) + user.substr(700, 50));
    // One byte from each of 16 more pages fills the array; then -EMSGSIZE.
    for (unsigned p = 1; p <= 15; p++) {
        iov_iter it;
        ASSERT_EQ(import_ubuf(int(ITER_SOURCE), reinterpret_cast<void __user*>(UMEM + p * 4096), 1, &it), 0);
        ASSERT_EQ(__zerocopy_sg_from_iter(nullptr, sk, skb, &it, ~size_t(0)), 0);
    }
    EXPECT_EQ(skb_shinfo(skb)->nr_frags, MAX_SKB_FRAGS);
    iov_iter it;
    ASSERT_EQ(import_ubuf(int(ITER_SOURCE), reinterpret_cast<void __user*>(UMEM + 16 * 4096), 1, &it), 0);
    EXPECT_EQ(__zerocopy_sg_from_iter(nullptr, sk, skb, &it, ~size_t(0)), -EMSGSIZE);
    // Unmapped memory cannot be pinned.
    sk_buff* other = alloc_skb(64, GFP_KERNEL);
    ASSERT_EQ(import_ubuf(int(ITER_SOURCE), reinterpret_cast<void __user*>(HOLE), 8, &it), 0);
    EXPECT_EQ(__zerocopy_sg_from_iter(nullptr, nullptr, other, &it, ~size_t(0)), -EFAULT);
    kfree_skb(other);
    kfree_skb(skb);
    EXPECT_EQ(sk_wmem_alloc_get(sk), wmem);
}

// Pieces of one compound page become one fragment on its head page, at
// the offset within the whole compound page.
TEST_F(PinTest, PiecesOfACompoundPageMergeOnItsHead)
{
    page* big = alloc_pages(GFP_KERNEL | __GFP_COMP, 1);
    ASSERT_NE(big, nullptr);
    auto* va = static_cast<char*>(page_address(big));
    for (int k = 0; k < 2 * 4096; k++)
        va[k] = char('A' + k % 23);
    bvec bv = {big, 200, 4000};
    iov_iter it;
    iov_iter_bvec(&it, ITER_SOURCE, &bv, 1, 200);
    sk_buff* skb = alloc_skb(64, GFP_KERNEL);
    ASSERT_EQ(__zerocopy_sg_from_iter(nullptr, nullptr, skb, &it, ~size_t(0)), 0);
    ASSERT_EQ(skb_shinfo(skb)->nr_frags, 1u);
    EXPECT_EQ(skb_frag_page(&skb_shinfo(skb)->frags[0]), big);
    EXPECT_EQ(skb_frag_off(&skb_shinfo(skb)->frags[0]), 4000u);
    EXPECT_EQ(skb_frag_size(&skb_shinfo(skb)->frags[0]), 200u);
    EXPECT_EQ(text(skb), std::string(va + 4000, 200));
    kfree_skb(skb);
    __free_pages(big, 1);
}

TEST_F(PinTest, ZerocopyFillsTheLinearPartFirst)
{
    std::string user = "0123456789abcdefghij";
    put_bytes(UMEM, user.data(), user.size());
    sk_buff* skb = alloc_skb(64, GFP_KERNEL);
    skb_put(skb, 8);
    iov_iter it;
    ASSERT_EQ(import_ubuf(int(ITER_SOURCE), reinterpret_cast<void __user*>(UMEM), user.size(), &it), 0);
    ASSERT_EQ(zerocopy_sg_from_iter(skb, &it), 0);
    EXPECT_EQ(skb_headlen(skb), 8u);
    EXPECT_EQ(skb->len, user.size());
    EXPECT_EQ(text(skb), user);
    kfree_skb(skb);
}

}  // namespace
}  // namespace socktest
