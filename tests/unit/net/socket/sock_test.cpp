// The sock itself: the owner lock and its backlog with a second kernel
// thread waiting, the protocol memory pool against a model, buffer charges
// and destructors, cloning, and the two reference counts that end a sock.
#include <random>

#include <orvek/kthread.h>
#include <orvek/timer.h>

#include "sock_fixture.h"
#include "support/run_in_task.h"

namespace socktest {
namespace {

// Checks the generic sock code by setting a sock's limits and counters directly, making one call,
// and comparing the counters and the callbacks recorded in ctl(). Tests that need no socket use
// bare_sock and end it with sk_common_release; those that need one go through the system calls and
// the fixture's descriptor list. The protocol's pool counters and limits are globals shared by all
// the tests, so a test that changes them has to put them back before it ends. Buffers made by
// buffer() belong to the test until a call accepts them.
class Sock : public SockTest {
protected:
    // A user sock without a socket, as a protocol's own socks are.
    struct sock* bare_sock(int type = SOCK_DGRAM, int kern = 0)
    {
        struct sock* sk = sk_alloc(netns(), TDGRAM_FAMILY, GFP_KERNEL, &tdgram_proto, kern);
        EXPECT_NE(sk, nullptr);
        sock_init_data(nullptr, sk);
        sk->sk_type = u16(type);
        sk->sk_backlog_rcv = tdgram_backlog_rcv;
        return sk;
    }
    static sk_buff* buffer(const std::string& bytes)
    {
        sk_buff* skb = alloc_skb(unsigned(bytes.size()), GFP_KERNEL);
        EXPECT_NE(skb, nullptr);
        std::memcpy(skb_put(skb, unsigned(bytes.size())), bytes.data(), bytes.size());
        return skb;
    }
};

TEST_F(Sock, BacklogIsProcessedInArrivalOrderBeforeTheWaiterGetsTheLock)
{
    struct sock* sk = bare_sock();
    // Owning the sock from here on is what sends the arrivals below to the backlog and makes the
    // second thread sleep.
    lock_sock(sk);
    struct {
        bool got = false;
        size_t backlog_seen = 0;
        int release_cbs = 0;
    } waiter;
    task_struct* t = test_support::spawn_kthread(
        [&] {
            // The thread records what it sees while it owns the sock, so the values show the state
            // at the moment of handover.
            lock_sock(sk);
            waiter.got = true;
            waiter.backlog_seen = ctl().backlog_seen.size();
            waiter.release_cbs = ctl().release_cb_calls;
            release_sock(sk);
        },
        "sock-waiter", false);
    ASSERT_NE(t, nullptr);
    // Two ticks let the thread start and block in lock_sock; the check that follows shows it did
    // not get through.
    schedule_timeout_uninterruptible(2);
    ASSERT_FALSE(waiter.got);

    // Arrivals while the sock is owned go to the backlog.
    int drops = atomic_read(&sk->sk_drops);
    for (const char* s : {"one", "two", "three"})
        EXPECT_EQ(__sk_receive_skb(sk, buffer(s), 0, 1, false), 0);
    EXPECT_TRUE(ctl().backlog_seen.empty());
    EXPECT_GT(sk->sk_backlog.len, 0);
    // Once backlog and receive memory exceed the buffer, arrivals are
    // dropped and counted.
    sk->sk_rcvbuf = sk->sk_backlog.len - 1;
    // The limit now sits one byte below what the backlog already holds. The call still returns 0
    // for a dropped buffer, so the drop counter is the only sign.
    EXPECT_EQ(__sk_receive_skb(sk, buffer("dropped"), 0, 1, false), 0);
    EXPECT_EQ(atomic_read(&sk->sk_drops), drops + 1);
    sk->sk_rcvbuf = 1 << 20;

    // The owner itself works through the backlog inside this call, so the three records are
    // complete when it returns, whether or not the waiter has run.
    release_sock(sk);
    EXPECT_EQ(ctl().backlog_seen, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(sk->sk_backlog.len, 0);
    EXPECT_EQ(sk->sk_backlog.head, nullptr);
    // Waits up to 50 ticks. The thread writes to a local of this test through a reference, so it
    // should be finished before the test goes on.
    for (int i = 0; i < 50 && !waiter.got; i++)
        schedule_timeout_uninterruptible(1);
    ASSERT_TRUE(waiter.got);
    EXPECT_EQ(waiter.backlog_seen, 3u);
    EXPECT_GE(waiter.release_cbs, 1);

    // Not owned: the buffer is processed at once.
    EXPECT_EQ(__sk_receive_skb(sk, buffer("four"), 0, 1, false), 0);
    EXPECT_EQ(ctl().backlog_seen.back(), "four");
    sk_common_release(sk);
}

TEST_F(Sock, ReceiveQueueRefusesAtTheBufferLimitAndRecordsDrops)
{
    struct sock* sk = bare_sock();
    sock_set_flag(sk, SOCK_RXQ_OVFL);
    sk_buff* first = buffer("abc");
    // The limit counts truesize, which includes the buffer's overhead, not the 3 payload bytes.
    // Memory in use is compared before the new buffer is added, so the first one fits with 0 in
    // use.
    sk->sk_rcvbuf = int(first->truesize);
    ASSERT_EQ(__sock_queue_rcv_skb(sk, first), 0);
    EXPECT_EQ(sk_rmem_alloc_get(sk), int(first->truesize));
    // Receive memory equal to the buffer is full.
    sk_buff* second = buffer("def");
    skb_drop_reason reason;
    // A refused buffer stays with the caller, which is why the same one can be queued again below.
    EXPECT_EQ(sock_queue_rcv_skb_reason(sk, second, &reason), -ENOMEM);
    EXPECT_EQ(reason, SKB_DROP_REASON_SOCKET_RCVBUFF);
    EXPECT_EQ(atomic_read(&sk->sk_drops), 1);
    sk->sk_rcvbuf = 1 << 20;
    ASSERT_EQ(__sock_queue_rcv_skb(sk, second), 0);
    // With SOCK_RXQ_OVFL set, a buffer is stamped with the drop count at the time it is queued,
    // here the single refusal above.
    EXPECT_EQ(*sock_skb_dropcount(second), 1u);
    EXPECT_EQ(skb_queue_len(&sk->sk_receive_queue), 2u);
    // Freeing the buffers gives the memory back, down to the whole pages.
    skb_queue_purge(&sk->sk_receive_queue);
    EXPECT_EQ(sk_rmem_alloc_get(sk), 0);
    // Whole pages went back to the pool; only a remainder smaller than a page may stay with the
    // sock.
    EXPECT_LT(sk->sk_forward_alloc, int(SOCK_PAGE_SIZE));
    sk_common_release(sk);
}

// The pool as the rules describe it, in pages.
struct pool_model {
    long allocated = 0;  // memory_allocated
    long fw = 0;         // the per-CPU drift
    long fwd = 0;        // the sock's forward allocation, bytes
    bool pressure = false;
    long sockets = 1;

    void add(long pages)
    {
        fw += pages;
        // Small changes collect in the drift and move to the shared count in one step. With fw at
        // 250, adding 10 gives 260, so allocated grows by 260 and fw returns to 0.
        if (fw >= 256) {
            allocated += fw;
            fw = 0;
        }
    }
    void sub(long pages)
    {
        fw -= pages;
        if (fw <= -256) {
            allocated += fw;
            fw = 0;
        }
    }
    // A receive charge of `size` bytes on a sock holding no data.
    int charge(int size)
    {
        // Rounds up to whole pages: 4096 bytes take one page, 4097 take two.
        long pages = (size + 4095) / 4096;
        fwd += pages * 4096;
        // The charge is booked before the limits are checked, so the checks include it and a
        // refusal has to undo it.
        add(pages);
        // Folding a negative drift can bring the shared count below zero, which is read as an
        // empty pool.
        long a = allocated < 0 ? 0 : allocated;
        // At or below 1000 pages a charge passes and pressure ends. Between 1000 and 2000 the flag
        // keeps its earlier value, and only above 2000 is it switched on.
        if (a <= tdgram_sysctl_mem[0]) {
            pressure = false;
            return 1;
        }
        if (a > tdgram_sysctl_mem[1])
            pressure = true;
        if (a <= tdgram_sysctl_mem[2]) {
            if (!pressure)
                return 1;
            // Under pressure but within the hard limit, a sock passes while its pages times the
            // number of socks stay below 3000. With one sock, 2999 pages pass and 3000 do not.
            long need = (fwd + 4095) / 4096;
            if (tdgram_sysctl_mem[2] > sockets * need)
                return 1;
        }
        // Undoing keeps the total but not always the split. If adding 10 to a drift of 250 folded
        // 260, this leaves the drift at -10, and the sum is 250 again. A change of the pressure
        // flag also stays.
        sub(pages);
        fwd -= pages * 4096;
        return 0;
    }
    void reclaim(int bytes)
    {
        // Rounds down, so 5000 bytes return one page and the other 904 stay with the sock.
        long pages = bytes / 4096;
        fwd -= pages * 4096;
        sub(pages);
        long a = allocated < 0 ? 0 : allocated;
        // Strictly below the first limit, while a charge already ends pressure at exactly that
        // limit.
        if (pressure && a < tdgram_sysctl_mem[0])
            pressure = false;
    }
};

void tdgram_enter_pressure(struct sock*) { tdgram_memory_pressure = 1; }

TEST_F(Sock, MemoryPoolFollowsItsModelUnderRandomChargesAndReclaims)
{
    int saved_rmem0 = tdgram_sysctl_rmem[0];
    tdgram_sysctl_rmem[0] = 0;  // no guaranteed minimum, so limits decide
    tdgram_proto.enter_memory_pressure = tdgram_enter_pressure;
    s64 saved_sockets = tdgram_sockets_allocated;
    // Must equal the model's sockets, because it is a factor in the check made under pressure.
    tdgram_sockets_allocated = 1;
    struct sock* sk = bare_sock();
    pool_model m;
    // The model starts from the real counters rather than zero, since an earlier test may have
    // left some drift.
    m.allocated = atomic_read(&tdgram_memory_allocated);
    m.fw = tdgram_fw_alloc;
    m.pressure = tdgram_memory_pressure;
    // A fixed seed repeats the same sequence on each run, so a reported step number can be
    // reproduced.
    std::mt19937 rng(1234);
    bool saw_fold = false, saw_refusal = false, saw_pressure = false;
    for (int step = 0; step < 3000; step++) {
        // Two steps in three are charges, so usage climbs to the limits instead of hovering near
        // zero.
        if (rng() % 3 != 0) {
            int size = int(rng() % (48 * 4096)) + 1;
            int expect = m.charge(size);
            ASSERT_EQ(__sk_mem_schedule(sk, size, SK_MEM_RECV), expect) << "step " << step;
            saw_refusal |= !expect;
        } else if (sk->sk_forward_alloc) {
            // Between 0 and 32767 bytes, often not a whole number of pages, which exercises the
            // rounding. It is then cut to what the sock holds.
            int bytes = int(rng() % 8) * 4096 + int(rng() % 4096);
            if (bytes > sk->sk_forward_alloc)
                bytes = sk->sk_forward_alloc;
            m.reclaim(bytes);
            __sk_mem_reclaim(sk, bytes);
        }
        saw_fold |= m.fw == 0 && m.allocated != 0;
        saw_pressure |= m.pressure;
        ASSERT_EQ(atomic_read(&tdgram_memory_allocated), m.allocated) << "step " << step;
        ASSERT_EQ(tdgram_fw_alloc, m.fw) << "step " << step;
        ASSERT_EQ(sk->sk_forward_alloc, m.fwd) << "step " << step;
        ASSERT_EQ(bool(tdgram_memory_pressure), m.pressure) << "step " << step;
    }
    // These guard the test itself: agreement with the model would prove little if the run never
    // folded, refused or came under pressure.
    EXPECT_TRUE(saw_fold);
    EXPECT_TRUE(saw_refusal);
    EXPECT_TRUE(saw_pressure);
    __sk_mem_reclaim(sk, sk->sk_forward_alloc);
    EXPECT_EQ(sk->sk_forward_alloc, 0);
    // Only the sum has to be zero; the shared count and the drift may remain as opposite values.
    EXPECT_EQ(atomic_read(&tdgram_memory_allocated) + tdgram_fw_alloc, 0);
    sk_common_release(sk);
    tdgram_sysctl_rmem[0] = saved_rmem0;
    tdgram_proto.enter_memory_pressure = nullptr;
    tdgram_memory_pressure = 0;
    tdgram_sockets_allocated = saved_sockets;
}

TEST_F(Sock, StreamSendChargeIsForcedAboveTheMaximumAndTheBufferShrinksToItsFloor)
{
    struct sock* sk = bare_sock(SOCK_STREAM);
    int saved_wmem0 = tdgram_sysctl_wmem[0];
    // Without a guaranteed minimum a small sock cannot pass on that ground, so the pool limits
    // decide.
    tdgram_sysctl_wmem[0] = 0;
    // Over the maximum.
    atomic_set(&tdgram_memory_allocated, int(tdgram_sysctl_mem[2]) + 10);
    sk->sk_wmem_queued = 6000;
    sk->sk_sndbuf = 180224;
    // The pool was set to 3010 pages against a maximum of 3000. The stream charge still succeeds,
    // at the price of a smaller send buffer.
    EXPECT_EQ(__sk_mem_schedule(sk, 4096, SK_MEM_SEND), 1);
    EXPECT_EQ(sk->sk_sndbuf, int(SOCK_MIN_SNDBUF));
    // A datagram send is refused and undone.
    sk->sk_type = SOCK_DGRAM;
    // The same sock is reused with another type, so only the type differs. Both counters are saved
    // to show that the refusal leaves no trace.
    int fwd = sk->sk_forward_alloc;
    int fw = tdgram_fw_alloc;
    EXPECT_EQ(__sk_mem_schedule(sk, 4096, SK_MEM_SEND), 0);
    EXPECT_EQ(sk->sk_forward_alloc, fwd);
    EXPECT_EQ(tdgram_fw_alloc, fw);
    // With the send buffer locked it is left alone.
    sk->sk_type = SOCK_STREAM;
    sk->sk_userlocks |= SOCK_SNDBUF_LOCK;
    sk->sk_sndbuf = 100000;
    sk->sk_wmem_queued = 150000;
    EXPECT_EQ(__sk_mem_schedule(sk, 4096, SK_MEM_SEND), 1);
    EXPECT_EQ(sk->sk_sndbuf, 100000);
    // The queued amount was invented for the test, with no buffers behind it, so it is cleared
    // before the sock is released.
    sk->sk_wmem_queued = 0;
    __sk_mem_reclaim(sk, sk->sk_forward_alloc);
    // Reset after the reclaim, which itself changes the pool; in the other order the counters
    // would end up off zero.
    atomic_set(&tdgram_memory_allocated, 0);
    tdgram_fw_alloc = 0;
    tdgram_sysctl_wmem[0] = saved_wmem0;
    sk_common_release(sk);
}

TEST_F(Sock, OptionMemoryMustStayBelowTheLimit)
{
    struct sock* sk = bare_sock();
    // The limit is exclusive: a request equal to optmem_max fails and leaves nothing charged.
    EXPECT_EQ(sock_kmalloc(sk, net_core.optmem_max, GFP_KERNEL), nullptr);
    EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 0);
    void* p = sock_kmalloc(sk, net_core.optmem_max - 1, GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), net_core.optmem_max - 1);
    // With optmem_max - 1 in use, one more byte would reach the limit exactly, so it is refused
    // too.
    EXPECT_EQ(sock_kmalloc(sk, 1, GFP_KERNEL), nullptr);
    // The charge is returned by the size passed here, so it must match the size allocated.
    sock_kzfree_s(sk, p, net_core.optmem_max - 1);
    EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 0);
    sk_buff* skb = sock_omalloc(sk, 100, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    // A buffer is charged by its truesize, not the 100 bytes requested, and freeing it returns the
    // charge.
    EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), int(skb->truesize));
    kfree_skb(skb);
    EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 0);
    sk_common_release(sk);
}

TEST_F(Sock, SendBufferAllocationOnAFullNonBlockingSockFailsAndLeavesTheNoSpaceFlags)
{
    int a, b;
    // A real pair is used because the no-space flag lives in the socket, which a bare sock lacks.
    ASSERT_EQ(pair(&a, &b), 0);
    struct sock* sk = sk_of(a);
    sk->sk_sndbuf = 1;
    // The force argument lets this allocation ignore the one-byte limit, so the sock is over its
    // buffer for all the checks that follow.
    sk_buff* held = sock_wmalloc(sk, 64, 1, GFP_KERNEL);
    ASSERT_NE(held, nullptr);
    int err = 0;
    EXPECT_EQ(sock_alloc_send_pskb(sk, 64, 0, 1, &err, 0), nullptr);
    EXPECT_EQ(err, -EAGAIN);
    EXPECT_TRUE(test_bit(SOCK_NOSPACE, &sk->sk_socket->flags));
    // A pending error comes first, and is taken.
    sk->sk_err = EPIPE + 1;
    // The error is EPIPE + 1 so that it cannot be mistaken for the -EPIPE that shutdown produces
    // later.
    EXPECT_EQ(sock_alloc_send_pskb(sk, 64, 0, 1, &err, 0), nullptr);
    EXPECT_EQ(err, -(EPIPE + 1));
    EXPECT_EQ(sk->sk_err, 0);
    sk->sk_shutdown |= SEND_SHUTDOWN;
    // The buffer is still full, yet the result is -EPIPE and not -EAGAIN: shutdown is checked
    // before space.
    EXPECT_EQ(sock_alloc_send_pskb(sk, 64, 0, 1, &err, 0), nullptr);
    EXPECT_EQ(err, -EPIPE);
    kfree_skb(held);
}

TEST_F(Sock, ReserveBuffersReachOnlySocksAllowedToUseReserves)
{
    struct sock* sk = bare_sock();
    struct sock* other = bare_sock();
    unsigned long before = memalloc_socks;
    sk_set_memalloc(sk);
    EXPECT_EQ(memalloc_socks, before + 1);
    EXPECT_TRUE(sock_flag(sk, SOCK_MEMALLOC));
    EXPECT_TRUE(bool(sk->sk_allocation & __GFP_MEMALLOC));
    sk_buff* skb = buffer("reserve");
    // Marked by hand as coming from the memory reserves; an ordinary allocation would not be.
    skb->pfmemalloc = 1;
    lock_sock(other);
    // The refusal leaves the buffer with the test, which then offers the same one to the allowed
    // sock. The generous limit rules out size as the reason.
    EXPECT_EQ(sk_add_backlog(other, skb, 1 << 20), -ENOMEM);
    release_sock(other);
    lock_sock(sk);
    EXPECT_EQ(sk_add_backlog(sk, skb, 1 << 20), 0);
    release_sock(sk);
    EXPECT_EQ(ctl().backlog_seen, std::vector<std::string>{"reserve"});
    sk_clear_memalloc(sk);
    EXPECT_EQ(memalloc_socks, before);
    EXPECT_FALSE(bool(sk->sk_allocation & __GFP_MEMALLOC));
    sk_common_release(other);
    sk_common_release(sk);
}

int destroyed_socks;
void count_destruct(struct sock*) { destroyed_socks++; }

TEST_F(Sock, LastInFlightBufferFreesTheSock)
{
    int fd = socket_fd();
    ASSERT_GE(fd, 0);
    struct sock* sk = sk_of(fd);
    sk->sk_destruct = count_destruct;
    destroyed_socks = 0;
    // sk_wmem_alloc counts one for the sock itself plus the truesize of each buffer in flight, so
    // these two keep the sock alive after its descriptor is closed.
    sk_buff* a = sock_wmalloc(sk, 100, 1, GFP_KERNEL);
    sk_buff* b = sock_wmalloc(sk, 100, 1, GFP_KERNEL);
    ASSERT_TRUE(a && b);
    int socks = sock_inuse_get(netns());
    close(fd);
    EXPECT_EQ(destroyed_socks, 0);
    // The namespace count drops only when the sock is really freed, not at close.
    EXPECT_EQ(sock_inuse_get(netns()), socks);
    kfree_skb(a);
    EXPECT_EQ(destroyed_socks, 0);
    kfree_skb(b);
    EXPECT_EQ(destroyed_socks, 1);
    EXPECT_EQ(sock_inuse_get(netns()), socks - 1);
}

TEST_F(Sock, KernelSocksAreNotCountedUntilUpgraded)
{
    int before = sock_inuse_get(netns());
    socket* ks = nullptr;
    ASSERT_EQ(sock_create_kern(netns(), TDGRAM_FAMILY, SOCK_DGRAM, 0, &ks), 0);
    EXPECT_EQ(sock_inuse_get(netns()), before);
    EXPECT_EQ(ks->sk->sk_net_refcnt, 0);
    EXPECT_EQ(ks->sk->sk_kern_sock, 1);
    // From here the sock is counted in its namespace like a user's, so releasing it must lower the
    // count again.
    sk_net_refcnt_upgrade(ks->sk);
    EXPECT_EQ(sock_inuse_get(netns()), before + 1);
    sock_release(ks);
    EXPECT_EQ(sock_inuse_get(netns()), before);

    int fd = socket_fd();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sock_inuse_get(netns()), before + 1);
    EXPECT_EQ(sk_of(fd)->sk_net_refcnt, 1);
    close(fd);
    EXPECT_EQ(sock_inuse_get(netns()), before);
}

TEST_F(Sock, CloneStartsWithFreshCountsAndQueues)
{
    struct sock* sk = bare_sock();
    // Queued without charging the sock, so purging it later changes no memory counters.
    __skb_queue_tail(&sk->sk_receive_queue, buffer("x"));
    // An invented value, just to show that the clone starts from zero. It is set back to 0 before
    // the release, because no pool pages stand behind it.
    sk->sk_forward_alloc = 4096;
    sk->sk_userlocks = SOCK_BINDPORT_LOCK | SOCK_RCVBUF_LOCK;
    sk->sk_priority = 5;
    sk->sk_mark = 77;
    s64 sockets = tdgram_sockets_allocated;
    struct sock* child = sk_clone_lock(sk, GFP_KERNEL);
    ASSERT_NE(child, nullptr);
    // The clone is returned with bottom halves disabled, and this balances that.
    local_bh_enable();
    EXPECT_EQ(refcount_read(&child->sk_refcnt), 2u);
    EXPECT_EQ(refcount_read(&child->sk_wmem_alloc), 1u);
    EXPECT_TRUE(skb_queue_empty(&child->sk_receive_queue));
    EXPECT_EQ(child->sk_forward_alloc, 0);
    // Of the two lock bits set on the parent, the port binding is not inherited while the buffer
    // setting is. In the same way the priority restarts at 0 and the mark is kept.
    EXPECT_EQ(child->sk_userlocks, SOCK_RCVBUF_LOCK);
    EXPECT_EQ(child->sk_priority, 0u);
    EXPECT_EQ(child->sk_mark, 77u);
    EXPECT_EQ(child->sk_socket, nullptr);
    EXPECT_EQ(tdgram_sockets_allocated, sockets + 1);
    tdgram_sockets_allocated = sockets;
    // Two puts match the two references the clone was returned with.
    sock_put(child);
    sock_put(child);
    sk->sk_forward_alloc = 0;
    skb_queue_purge(&sk->sk_receive_queue);
    sk_common_release(sk);
}

}  // namespace
}  // namespace socktest
