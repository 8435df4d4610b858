// Zerocopy completions: MSG_ZEROCOPY records extended by consecutive sends,
// their reports on the error queue once the last buffer is gone, adjacent
// reports merged, the copied flag of a send whose pages were copied after
// all, the pinned pages charged against RLIMIT_MEMLOCK, an aborted send,
// and the buffer operations that share, keep or copy a record's pages.
#include <orvek/capability.h>
#include <orvek/errqueue.h>
#include <orvek/sched/signal.h>
#include <orvek/uaccess.h>
#include <orvek/uio.h>

#include <array>

#include "lib/user_memory.h"
#include "support/as_caller.h"
#include "sock_fixture.h"

namespace socktest {
namespace {

using test_support::as_caller;

// A record whose completion the test watches.
struct watched_uarg {
    ubuf_info u;
    int completions = 0;
    bool success = true;
};

void watched_callback(sk_buff*, ubuf_info* uarg, bool success)
{
    auto* w = container_of(uarg, watched_uarg, u);
    w->success = w->success && success;
    if (refcount_dec_and_test(&uarg->refcnt))
        w->completions++;
}

void watch_init(watched_uarg* w, u8 flags)
{
    w->u.callback = watched_callback;
    refcount_set(&w->u.refcnt, 1);
    w->u.flags = flags;
}

class Zerocopy : public SockTest {
protected:
    int fd = -1;
    struct sock* sk = nullptr;
    unsigned long saved_memlock = 0;
    void SetUp() override
    {
        SockTest::SetUp();
        fd = socket_fd();
        ASSERT_GE(fd, 0);
        sk = sk_of(fd);
        sk->sk_error_report = [](struct sock*) {};
        saved_memlock = current->signal->rlimits[RLIMIT_MEMLOCK_INDEX][0];
    }
    void TearDown() override
    {
        current->signal->rlimits[RLIMIT_MEMLOCK_INDEX][0] = saved_memlock;
        skb_queue_purge(&sk->sk_error_queue);
        SockTest::TearDown();
    }
    // A buffer with one page fragment of n bytes of value v, as user pages
    // attached to a send would be.
    static sk_buff* paged(unsigned n, u8 v = 'u')
    {
        sk_buff* skb = alloc_skb(64, GFP_KERNEL);
        page* p = alloc_page(GFP_KERNEL);
        std::memset(page_address(p), v, n);
        skb_fill_page_desc(skb, 0, p, 0, n);
        skb->len += n;
        skb->data_len += n;
        skb->truesize += PAGE_SIZE;
        return skb;
    }
    // One send of size bytes: the record it gets, attached to a buffer, and
    // the send's own reference given back.
    ubuf_info* send(ubuf_info* uarg, size_t size, std::vector<sk_buff*>* out)
    {
        lock_sock(sk);
        ubuf_info* got = msg_zerocopy_realloc(sk, size, uarg);
        release_sock(sk);
        if (!got)
            return nullptr;
        // The buffer holds at most a page of it: the record counts the rest.
        sk_buff* skb = paged(unsigned(std::min<size_t>(size, PAGE_SIZE)));
        skb_zcopy_set(skb, got);
        out->push_back(skb);
        // A datagram send drops its reference now; a stream send holds one
        // per extension, dropped likewise.
        msg_zerocopy_callback(nullptr, got, true);
        return got;
    }
    // The zerocopy reports on the error queue as (first, last, code).
    std::vector<std::array<u32, 3>> reports()
    {
        std::vector<std::array<u32, 3>> r;
        sk_buff_head* q = &sk->sk_error_queue;
        for (sk_buff* s = skb_peek(q); s; s = skb_queue_is_last(q, s) ? nullptr : s->next) {
            const sock_extended_err& ee = SKB_EXT_ERR(s)->ee;
            EXPECT_EQ(ee.ext_origin, SO_EE_ORIGIN_ZEROCOPY);
            EXPECT_EQ(ee.ext_errno, 0u);
            r.push_back({ee.ext_info, ee.ext_data, ee.ext_code});
        }
        return r;
    }
};

TEST_F(Zerocopy, ThreeStreamSendsGiveOneReportOnceTheirBuffersAreFreed)
{
    sk->sk_type = SOCK_STREAM;
    atomic_set(&sk->sk_zckey, 40);
    std::vector<sk_buff*> bufs;
    ubuf_info* u = send(nullptr, 1000, &bufs);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(send(u, 1000, &bufs), u);
    EXPECT_EQ(send(u, 1000, &bufs), u);
    EXPECT_EQ(atomic_read(&sk->sk_zckey), 43);
    EXPECT_EQ(uarg_to_msgzc(u)->len, 3);
    EXPECT_EQ(uarg_to_msgzc(u)->bytelen, 3000u);
    // The record's flags reached each buffer's trailer.
    EXPECT_EQ(skb_shinfo(bufs[0])->flags & (SKBFL_ZEROCOPY_ENABLE | SKBFL_SHARED_FRAG | SKBFL_DONT_ORPHAN),
              SKBFL_ZEROCOPY_ENABLE | SKBFL_SHARED_FRAG | SKBFL_DONT_ORPHAN);
    kfree_skb(bufs[0]);
    kfree_skb(bufs[2]);
    EXPECT_TRUE(reports().empty());
    kfree_skb(bufs[1]);
    EXPECT_EQ(reports(), (std::vector<std::array<u32, 3>>{{40, 42, 0}}));
}

TEST_F(Zerocopy, RecordLimitsStartANewStreamRecordAndRefuseADatagramOne)
{
    struct limit_case {
        const char* name;
        int type;
        size_t first, second;
        bool same, refused;
    };
    const limit_case cases[] = {
        {"stream within 512 KiB", SOCK_STREAM, 1 << 18, 1 << 18, true, false},
        {"stream past 512 KiB", SOCK_STREAM, 1 << 18, (1 << 18) + 1, false, false},
        {"datagram past 512 KiB", SOCK_DGRAM, 1 << 18, (1 << 18) + 1, false, true},
    };
    for (const limit_case& c : cases) {
        SCOPED_TRACE(c.name);
        sk->sk_type = c.type;
        std::vector<sk_buff*> bufs;
        ubuf_info* u = send(nullptr, c.first, &bufs);
        ASSERT_NE(u, nullptr);
        ubuf_info* v = send(u, c.second, &bufs);
        EXPECT_EQ(v == nullptr, c.refused);
        if (v) {
            EXPECT_EQ(v == u, c.same);
        }
        for (sk_buff* b : bufs)
            kfree_skb(b);
        skb_queue_purge(&sk->sk_error_queue);
    }
}

TEST_F(Zerocopy, AdjacentReportsMergeAndOthersStayApart)
{
    // Datagram sends: one record each, numbers 7, 8 and 9.
    atomic_set(&sk->sk_zckey, 7);
    std::vector<sk_buff*> bufs;
    for (int i = 0; i < 3; i++)
        ASSERT_NE(send(nullptr, 100, &bufs), nullptr);
    kfree_skb(bufs[0]);  // 7
    kfree_skb(bufs[1]);  // 8 follows 7: merged
    EXPECT_EQ(reports(), (std::vector<std::array<u32, 3>>{{7, 8, 0}}));
    // Number 10 completes before 9: not adjacent to 8, then 9 is not
    // adjacent to 10.
    ASSERT_NE(send(nullptr, 100, &bufs), nullptr);
    kfree_skb(bufs[3]);
    kfree_skb(bufs[2]);
    EXPECT_EQ(reports(), (std::vector<std::array<u32, 3>>{{7, 8, 0}, {10, 10, 0}, {9, 9, 0}}));
}

TEST_F(Zerocopy, CopiedPagesSetTheCopiedCode)
{
    std::vector<sk_buff*> bufs;
    ubuf_info* u = send(nullptr, 3000, &bufs);
    ASSERT_NE(u, nullptr);
    sk_buff* skb = bufs[0];
    page* user_page = skb_frag_page(&skb_shinfo(skb)->frags[0]);
    get_page(user_page);
    int before = page_ref_count(user_page);
    ASSERT_EQ(skb_copy_ubufs(skb, GFP_KERNEL), 0);
    // The bytes are the same, in a kernel page; the user page is let go and
    // the record completed as copied.
    EXPECT_NE(skb_frag_page(&skb_shinfo(skb)->frags[0]), user_page);
    EXPECT_EQ(skb_frag_size(&skb_shinfo(skb)->frags[0]), 3000u);
    EXPECT_EQ(static_cast<const u8*>(skb_frag_address(&skb_shinfo(skb)->frags[0]))[2999], 'u');
    EXPECT_EQ(page_ref_count(user_page), before - 1);
    EXPECT_EQ(skb_zcopy(skb), nullptr);
    EXPECT_EQ(skb_shinfo(skb)->flags & SKBFL_ALL_ZEROCOPY, 0);
    EXPECT_EQ(reports(), (std::vector<std::array<u32, 3>>{{0, 0, 1}}));
    put_page(user_page);
    kfree_skb(skb);
}

TEST_F(Zerocopy, CopyingManyFragmentsFillsLargerPagesInOrder)
{
    // 17 fragments of 3000 bytes: 51000 bytes go to 13 full pages and a
    // remainder, each new page filled before the next.
    sk_buff* skb = alloc_skb(64, GFP_KERNEL);
    std::vector<u8> want;
    for (int i = 0; i < int(MAX_SKB_FRAGS); i++) {
        page* p = alloc_page(GFP_KERNEL);
        for (int b = 0; b < 3000; b++)
            static_cast<u8*>(page_address(p))[b] = u8(i * 31 + b);
        skb_fill_page_desc(skb, i, p, 0, 3000);
        want.insert(want.end(), static_cast<u8*>(page_address(p)), static_cast<u8*>(page_address(p)) + 3000);
    }
    skb->len = skb->data_len = 3000 * MAX_SKB_FRAGS;
    watched_uarg w;
    watch_init(&w, SKBFL_ZEROCOPY_ENABLE);
    skb_zcopy_set(skb, &w.u);
    ASSERT_EQ(skb_copy_ubufs(skb, GFP_KERNEL), 0);
    EXPECT_EQ(skb_shinfo(skb)->nr_frags, 13);
    for (int i = 0; i < 12; i++)
        EXPECT_EQ(skb_frag_size(&skb_shinfo(skb)->frags[i]), PAGE_SIZE);
    EXPECT_EQ(skb_frag_size(&skb_shinfo(skb)->frags[12]), 51000u - 12 * PAGE_SIZE);
    std::vector<u8> got(want.size());
    ASSERT_EQ(skb_copy_bits(skb, 0, got.data(), int(got.size())), 0);
    EXPECT_EQ(got, want);
    // The buffer's share is completed, as copied; the sender's remains.
    EXPECT_FALSE(w.success);
    EXPECT_EQ(refcount_read(&w.u.refcnt), 1u);
    kfree_skb(skb);
    watched_callback(nullptr, &w.u, true);
    EXPECT_EQ(w.completions, 1);
    // A shared buffer is refused.
    sk_buff* shared = paged(100);
    skb_get(shared);
    EXPECT_EQ(skb_copy_ubufs(shared, GFP_KERNEL), -EINVAL);
    kfree_skb(shared);
    kfree_skb(shared);
}

TEST_F(Zerocopy, PinnedPagesAreChargedTwoExtraPerSendAgainstTheLimit)
{
    as_caller user(1000, 1000, 0);
    user_struct* u = current_cred()->user;
    int base = atomic_read(&u->locked_pages);
    current->signal->rlimits[RLIMIT_MEMLOCK_INDEX][0] = 6 * PAGE_SIZE;
    std::vector<sk_buff*> bufs;
    ubuf_info* a = send(nullptr, 1, &bufs);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(atomic_read(&u->locked_pages), base + 2);
    ubuf_info* b = send(nullptr, 2 * PAGE_SIZE, &bufs);  // 4 more: 6 in all
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(atomic_read(&u->locked_pages), base + 6);
    // One byte more would need 2 pages beyond the limit.
    lock_sock(sk);
    EXPECT_EQ(msg_zerocopy_realloc(sk, 1, nullptr), nullptr);
    mmpin pin{};
    EXPECT_EQ(mm_account_pinned_pages(&pin, 1), -ENOBUFS);
    release_sock(sk);
    EXPECT_EQ(atomic_read(&u->locked_pages), base + 6);
    for (sk_buff* s : bufs)
        kfree_skb(s);
    EXPECT_EQ(atomic_read(&u->locked_pages), base);
    // No limit, or CAP_IPC_LOCK: nothing is charged.
    current->signal->rlimits[RLIMIT_MEMLOCK_INDEX][0] = ~0ul;
    mmpin free_pin{};
    EXPECT_EQ(mm_account_pinned_pages(&free_pin, 1 << 20), 0);
    EXPECT_EQ(free_pin.user, nullptr);
    EXPECT_EQ(atomic_read(&u->locked_pages), base);
}

TEST_F(Zerocopy, AnAbortedLoneSendLeavesNoReportAndGivesItsNumberBack)
{
    atomic_set(&sk->sk_zckey, 5);
    int refs = int(refcount_read(&sk->sk_refcnt));
    lock_sock(sk);
    ubuf_info* u = msg_zerocopy_realloc(sk, 10, nullptr);
    release_sock(sk);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(int(refcount_read(&sk->sk_refcnt)), refs + 1);
    EXPECT_EQ(atomic_read(&sk->sk_zckey), 6);
    msg_zerocopy_put_abort(u, true);
    EXPECT_EQ(atomic_read(&sk->sk_zckey), 5);
    EXPECT_TRUE(skb_queue_empty(&sk->sk_error_queue));
    EXPECT_EQ(int(refcount_read(&sk->sk_refcnt)), refs);
}

TEST_F(Zerocopy, BufferOperationsShareKeepOrCopyTheRecord)
{
    // Without the do-not-orphan bit a clone copies the user pages first;
    // with it the clone shares them and the record.
    struct clone_case {
        const char* name;
        u8 flags;
        bool copied;
    };
    const clone_case cases[] = {
        {"orphaned on clone", SKBFL_ZEROCOPY_ENABLE, true},
        {"kept on clone", SKBFL_ZEROCOPY_ENABLE | SKBFL_DONT_ORPHAN, false},
    };
    for (const clone_case& c : cases) {
        SCOPED_TRACE(c.name);
        watched_uarg w;
        watch_init(&w, c.flags);
        sk_buff* skb = paged(500);
        skb_zcopy_set(skb, &w.u);
        watched_callback(nullptr, &w.u, true);  // the sender's reference
        sk_buff* clone = skb_clone(skb, GFP_KERNEL);
        ASSERT_NE(clone, nullptr);
        EXPECT_EQ(w.completions, c.copied ? 1 : 0);
        EXPECT_EQ(w.success, !c.copied);
        kfree_skb(clone);
        kfree_skb(skb);
        EXPECT_EQ(w.completions, 1);
    }

    // Expanding the head of a cloned buffer: both data areas carry the
    // record, which completes once both are gone.
    watched_uarg w;
    watch_init(&w, SKBFL_ZEROCOPY_ENABLE | SKBFL_DONT_ORPHAN);
    sk_buff* skb = paged(500);
    skb_zcopy_set(skb, &w.u);
    watched_callback(nullptr, &w.u, true);
    sk_buff* clone = skb_clone(skb, GFP_KERNEL);
    ASSERT_EQ(pskb_expand_head(skb, 32, 0, GFP_KERNEL), 0);
    kfree_skb(clone);
    EXPECT_EQ(w.completions, 0);
    // A copy of the buffer shares the record too.
    sk_buff* copy = pskb_copy(skb, GFP_KERNEL);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(skb_zcopy(copy), &w.u);
    kfree_skb(skb);
    EXPECT_EQ(w.completions, 0);
    kfree_skb(copy);
    EXPECT_EQ(w.completions, 1);
    EXPECT_TRUE(w.success);

    // Sharing into a buffer that has the same record is a no-op; another
    // record needs an allocating caller.
    watched_uarg a, b;
    watch_init(&a, SKBFL_ZEROCOPY_ENABLE | SKBFL_DONT_ORPHAN);
    watch_init(&b, SKBFL_ZEROCOPY_ENABLE | SKBFL_DONT_ORPHAN);
    sk_buff* x = paged(10);
    sk_buff* y = paged(10);
    skb_zcopy_set(x, &a.u);
    skb_zcopy_set(y, &b.u);
    EXPECT_EQ(skb_zerocopy_clone(y, x, gfp_t{}), -ENOMEM);
    EXPECT_EQ(skb_zerocopy_clone(x, x, GFP_KERNEL), 0);
    ASSERT_EQ(skb_zerocopy_clone(y, x, GFP_KERNEL), 0);
    // y's pages were copied (b completed as copied) and y now carries a.
    EXPECT_EQ(b.completions, 0);
    EXPECT_FALSE(b.success);
    EXPECT_EQ(skb_zcopy(y), &a.u);
    kfree_skb(x);
    kfree_skb(y);
    watched_callback(nullptr, &a.u, true);
    watched_callback(nullptr, &b.u, true);
    EXPECT_EQ(a.completions, 1);
    EXPECT_EQ(b.completions, 1);
}

// Attaching user pages walks the task's address space: a real one, with
// 4 pages mapped at UMEM and nothing after them.
class ZerocopyStream : public libtest::user_space {
protected:
    static constexpr unsigned long UMEM = 0x30000000;
    static constexpr unsigned long HOLE = UMEM + 4 * 4096;
    socket* sock = nullptr;
    struct sock* sk = nullptr;

    void SetUp() override
    {
        user_space::SetUp();
        map(UMEM, 4 * 4096);
        tdgram_register();
        ASSERT_EQ(sock_create(TDGRAM_FAMILY, SOCK_DGRAM, 0, &sock), 0);
        sk = sock->sk;
        sk->sk_type = SOCK_STREAM;
        sk->sk_error_report = [](struct sock*) {};
    }
    void TearDown() override
    {
        skb_queue_purge(&sk->sk_error_queue);
        sk->sk_type = SOCK_DGRAM;
        sock_release(sock);
        user_space::TearDown();
    }
};

TEST_F(ZerocopyStream, IterationAttachesUserPagesOrUndoes)
{
    std::string data(6000, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = char(i * 7);
    put(UMEM + 100, data);
    lock_sock(sk);
    ubuf_info* u = msg_zerocopy_realloc(sk, data.size(), nullptr);
    release_sock(sk);
    ASSERT_NE(u, nullptr);

    sk_buff* skb = alloc_skb(64, GFP_KERNEL);
    msghdr msg{};
    ASSERT_EQ(import_ubuf(int(ITER_SOURCE), reinterpret_cast<void __user*>(UMEM + 100), data.size(), &msg.msg_iter),
              0);
    EXPECT_EQ(skb_zerocopy_iter_stream(sk, skb, &msg, int(data.size()), u), int(data.size()));
    EXPECT_EQ(skb_zcopy(skb), u);
    EXPECT_EQ(skb_shinfo(skb)->nr_frags, 2);  // the bytes straddle a page boundary
    std::string got(data.size(), '\0');
    ASSERT_EQ(skb_copy_bits(skb, 0, got.data(), int(got.size())), 0);
    EXPECT_EQ(got, data);

    // A buffer carrying another record is refused.
    watched_uarg other;
    watch_init(&other, SKBFL_ZEROCOPY_ENABLE);
    sk_buff* busy = alloc_skb(64, GFP_KERNEL);
    skb_zcopy_set(busy, &other.u);
    msghdr msg2{};
    ASSERT_EQ(import_ubuf(int(ITER_SOURCE), reinterpret_cast<void __user*>(UMEM), 10, &msg2.msg_iter), 0);
    EXPECT_EQ(skb_zerocopy_iter_stream(sk, busy, &msg2, 10, u), -EEXIST);
    kfree_skb(busy);
    watched_callback(nullptr, &other.u, true);
    EXPECT_EQ(other.completions, 1);

    // Unmapped user memory: nothing stays added, the iterator is back.
    sk_buff* empty = alloc_skb(64, GFP_KERNEL);
    msghdr msg3{};
    ASSERT_EQ(import_ubuf(int(ITER_SOURCE), reinterpret_cast<void __user*>(HOLE), 100, &msg3.msg_iter), 0);
    EXPECT_EQ(skb_zerocopy_iter_stream(sk, empty, &msg3, 100, u), -EFAULT);
    EXPECT_EQ(empty->len, 0u);
    EXPECT_EQ(iov_iter_count(&msg3.msg_iter), 100u);
    EXPECT_EQ(skb_zcopy(empty), nullptr);
    kfree_skb(empty);

    msg_zerocopy_callback(nullptr, u, true);  // the send's reference
    EXPECT_TRUE(skb_queue_empty(&sk->sk_error_queue));
    kfree_skb(skb);
    sk_buff* report = skb_peek(&sk->sk_error_queue);
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(SKB_EXT_ERR(report)->ee.ext_origin, SO_EE_ORIGIN_ZEROCOPY);
    EXPECT_EQ(SKB_EXT_ERR(report)->ee.ext_info, 0u);
    EXPECT_EQ(SKB_EXT_ERR(report)->ee.ext_data, 0u);
}

}  // namespace
}  // namespace socktest
