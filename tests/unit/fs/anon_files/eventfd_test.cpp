// Event counters: the counter rules of reads and writes in both modes, the
// readiness they report, the kernel's signal and the anonymous files they
// live in.
#include <orvek/anon_inodes.h>
#include <orvek/d_path.h>
#include <orvek/eventfd.h>
#include <orvek/fcntl.h>
#include <orvek/sched/core.h>
#include <orvek/syscalls.h>

#include "anon_support.h"
#include "lib/workqueue_boot.h"

namespace anontest {
namespace {

using EventfdTest = AnonTest;

// All ones in 64 bits. Writes can bring the counter up to MAX - 1; in these tests MAX itself is
// reached through the kernel's signal alone.
constexpr u64 MAX = ~0ull;
// The result of every successful transfer, whatever buffer length was offered.
constexpr long E8 = 8;

// One step on an eventfd: write (or read) with `len` bytes, the result and,
// for reads, the value.
struct step {
    bool write;
    u64 value;
    size_t len;
    long result;
};

// The steps run in order on one descriptor, so each starts from the counter the previous one left.
struct counter_case {
    const char* name;
    unsigned initial;
    int flags;
    std::vector<step> steps;
};

TEST_F(EventfdTest, ReadsAndWritesFollowTheCounterRules)
{
    const int nb = int(EFD_NONBLOCK);
    // In the fourth case the counter stands at MAX - 1: adding 1 would reach MAX and is refused,
    // adding 0 still fits, and the read returns MAX - 1 unchanged. In the sixth, both short
    // transfers fail before touching the counter, so the full read still finds 4.
    const counter_case cases[] = {
        {"semaphore mode takes one at a time", 3, nb | int(EFD_SEMAPHORE),
         {{false, 1, 8, E8}, {false, 1, 8, E8}, {false, 1, 8, E8}, {false, 0, 8, -EAGAIN}}},
        {"normal mode takes the whole count", 5, nb, {{false, 5, 8, E8}, {false, 0, 8, -EAGAIN}}},
        {"writes add up", 0, nb, {{true, 7, 8, E8}, {true, 3, 8, E8}, {false, 10, 8, E8}}},
        {"the largest count a write may reach", 0, nb,
         {{true, MAX - 1, 8, E8}, {true, 1, 8, -EAGAIN}, {true, 0, 8, E8}, {false, MAX - 1, 8, E8}}},
        {"the all-ones value is refused", 0, nb, {{true, MAX, 8, -EINVAL}, {false, 0, 8, -EAGAIN}}},
        {"seven-byte buffers are refused", 4, nb, {{true, 1, 7, -EINVAL}, {false, 0, 7, -EINVAL}, {false, 4, 8, E8}}},
        {"a longer buffer moves 8 bytes", 2, nb, {{true, 1, 16, E8}, {false, 3, 16, E8}}},
    };
    for (const counter_case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = do_eventfd(c.initial, c.flags);
        ASSERT_GE(fd, 0);
        for (const step& s : c.steps) {
            if (s.write) {
                EXPECT_EQ(write_u64(fd, s.value, s.len), s.result) << s.value;
            } else {
                u64 v = 0;
                EXPECT_EQ(read_u64(fd, &v, s.len), s.result);
                // After a failed read v holds the zero that read_u64 put into the buffer, not a
                // counter, so it is not compared.
                if (s.result == E8) {
                    EXPECT_EQ(v, s.value);
                }
            }
        }
        close(fd);
    }
}

TEST_F(EventfdTest, ReadinessFollowsTheCount)
{
    struct row {
        u64 count;
        __poll_t events;
    };
    // EPOLLOUT means that a write of 1 would fit. From MAX - 2 it still does and gives MAX - 1; at
    // MAX - 1 it no longer does, so that row has EPOLLIN alone.
    const row rows[] = {
        {0, EPOLLOUT},
        {1, EPOLLIN | EPOLLOUT},
        {MAX - 2, EPOLLIN | EPOLLOUT},
        {MAX - 1, EPOLLIN},
    };
    for (const row& r : rows) {
        const int fd = do_eventfd(0, int(EFD_NONBLOCK));
        ASSERT_GE(fd, 0);
        if (r.count) {
            ASSERT_EQ(write_u64(fd, r.count), E8);
        }
        EXPECT_EQ(poll_of(fd), r.events) << r.count;
        close(fd);
    }
}

TEST_F(EventfdTest, TheKernelSignalSaturatesAndThenWritesBlock)
{
    const int fd = do_eventfd(10, int(EFD_NONBLOCK));
    ASSERT_GE(fd, 0);
    eventfd_ctx* ctx = eventfd_ctx_fdget(fd);
    ASSERT_FALSE(IS_ERR(ctx));
    // eventfd_signal() returns what it added. 10 + 5 makes 15, so the signal of MAX adds just the
    // MAX - 15 still free, and the one after it adds 0.
    EXPECT_EQ(eventfd_signal(ctx, 5), 5ull);
    EXPECT_EQ(eventfd_signal(ctx, MAX), MAX - 15) << "capped at the largest value";
    EXPECT_EQ(eventfd_signal(ctx, 1), 0ull);
    // EPOLLERR marks a counter that has reached MAX, a state the MAX - 1 row of
    // ReadinessFollowsTheCount does not show.
    EXPECT_EQ(poll_of(fd), EPOLLIN | EPOLLERR);
    // At MAX even a write of 0 is refused, while at MAX - 1 it succeeds. The read below resets the
    // counter and makes it writable again.
    EXPECT_EQ(write_u64(fd, 0), -EAGAIN) << "nothing fits any more";
    u64 v = 0;
    EXPECT_EQ(read_u64(fd, &v), E8);
    EXPECT_EQ(v, MAX);
    EXPECT_EQ(poll_of(fd), EPOLLOUT);
    eventfd_ctx_put(ctx);
    close(fd);
}

TEST_F(EventfdTest, CreationAndLookupErrors)
{
    EXPECT_EQ(do_eventfd(0, 0x2), -EINVAL);
    EXPECT_EQ(call(sys_eventfd2, 0, 0x10), -EINVAL);
    const int fd = int(call(sys_eventfd2, 1, EFD_SEMAPHORE | EFD_CLOEXEC));
    ASSERT_GE(fd, 0);
    const int plain = int(call(sys_eventfd, 3));
    ASSERT_GE(plain, 0);
    tracked* other = track();
    const int ofd = get_unused_fd_flags(0);
    ASSERT_GE(ofd, 0);
    fd_install(unsigned(ofd), get_file(other->f));

    EXPECT_EQ(PTR_ERR(eventfd_ctx_fdget(ofd)), -EINVAL) << "not an eventfd";
    EXPECT_EQ(PTR_ERR(eventfd_ctx_fdget(200)), -EBADF);
    EXPECT_EQ(PTR_ERR(eventfd_ctx_fdget(-1)), -EBADF);
    EXPECT_EQ(PTR_ERR(eventfd_fget(ofd)), -EINVAL);
    EXPECT_EQ(PTR_ERR(eventfd_fget(201)), -EBADF);
    file* f = eventfd_fget(fd);
    ASSERT_FALSE(IS_ERR(f));
    EXPECT_EQ(PTR_ERR(eventfd_ctx_fileget(other->f)), -EINVAL);
    // The context gets a reference of its own, separate from the one eventfd_fget() took on the
    // file, so fput() and close() below can end the file while ctx stays usable.
    eventfd_ctx* ctx = eventfd_ctx_fileget(f);
    ASSERT_FALSE(IS_ERR(ctx));
    fput(f);

    // The counter outlives its descriptor while the kernel holds it.
    close(fd);
    settle();
    // The full 4 being added shows that the counter still works with its file closed.
    EXPECT_EQ(eventfd_signal(ctx, 4), 4ull);
    eventfd_ctx_put(ctx);
    close(plain);
    close(ofd);
}

TEST_F(EventfdTest, FdinfoShowsCountIdAndMode)
{
    const int a = do_eventfd(0x2a, int(EFD_SEMAPHORE));
    const int b = do_eventfd(0, 0);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    const std::string ia = fdinfo_of(a);
    const std::string ib = fdinfo_of(b);
    int ida = -1, idb = -1;
    // The ids are not known beforehand, so they are parsed out first and then used to build the
    // exact text. White space in a sscanf format matches any amount, so the column width is
    // checked by the EXPECT_EQ below and not here.
    ASSERT_EQ(std::sscanf(ia.c_str(), "eventfd-count:               2a\neventfd-id: %d\n", &ida), 1) << ia;
    ASSERT_EQ(std::sscanf(ib.c_str(), "eventfd-count:                0\neventfd-id: %d\n", &idb), 1) << ib;
    EXPECT_EQ(ia, "eventfd-count:               2a\neventfd-id: " + std::to_string(ida) + "\neventfd-semaphore: 1\n");
    EXPECT_EQ(ib, "eventfd-count:                0\neventfd-id: " + std::to_string(idb) + "\neventfd-semaphore: 0\n");
    EXPECT_GE(ida, 0);
    EXPECT_NE(ida, idb);
    close(a);
    close(b);
}

TEST_F(EventfdTest, ABlockedReaderSleepsUntilASignal)
{
    // Without EFD_NONBLOCK, a read at 0 sleeps and does not return -EAGAIN.
    const int fd = do_eventfd(0, 0);
    ASSERT_GE(fd, 0);
    eventfd_ctx* ctx = eventfd_ctx_fdget(fd);
    ASSERT_FALSE(IS_ERR(ctx));
    // The thread borrows the test's reference to ctx. That holds because the read cannot finish
    // before the signal, and the reference is dropped after the read.
    wq_boot::spawn([ctx] {
        schedule_timeout_uninterruptible(2);
        eventfd_signal(ctx, 6);
    });
    const unsigned long before = jiffies;
    u64 v = 0;
    EXPECT_EQ(read_u64(fd, &v), E8);
    EXPECT_EQ(v, 6ull);
    EXPECT_GE(long(jiffies - before), 2) << "the reader slept until the signal";
    eventfd_ctx_put(ctx);
    close(fd);
}

// A poller whose wake function signals the counter again from inside the
// counter's own wake-up.
struct nested_poller {
    wait_entry entry;
    eventfd_ctx* ctx;
    // 99 is neither 0 nor 1, the possible results of the nested signal, so a 0 found later proves
    // that the wake function ran.
    u64 nested_result = 99;
    __poll_t key = 0;
    waitqueue_head* wq = nullptr;
};

int nested_wake(wait_entry* e, unsigned, int, void* key)
{
    // The queue knows just the entry, so the poller around it is found from the entry's address.
    auto* p = container_of(e, nested_poller, entry);
    p->key = __poll_t(reinterpret_cast<unsigned long>(key));
    // This runs inside the wake-up of the same counter. It must come back with 0 at once; a signal
    // let through would wake this function again, and so on without end.
    p->nested_result = eventfd_signal(p->ctx, 1);
    return 0;
}

// A queue_proc is given no pointer to the poller, so it is passed to queue_nested through this
// variable, which must be set before the poll.
nested_poller* the_poller;

void queue_nested(file*, waitqueue_head* wq, poll_table*)
{
    // The queue is remembered because the test needs it again to take the entry off.
    the_poller->wq = wq;
    add_wait_queue(wq, &the_poller->entry);
}

TEST_F(EventfdTest, ASignalFromInsideItsOwnWakeUpIsRefused)
{
    const int fd = do_eventfd(0, int(EFD_NONBLOCK));
    ASSERT_GE(fd, 0);
    nested_poller p;
    p.ctx = eventfd_ctx_fdget(fd);
    ASSERT_FALSE(IS_ERR(p.ctx));
    init_waitqueue_func_entry(&p.entry, nested_wake);
    the_poller = &p;
    file* f = fget(unsigned(fd));
    poll_table pt = {.queue_proc = queue_nested, .key = ~0u};
    EXPECT_EQ(vfs_poll(f, &pt), EPOLLOUT);
    EXPECT_EQ(eventfd_signal_mask(p.ctx, 2, EPOLLPRI), 2ull);
    EXPECT_EQ(p.nested_result, 0ull);
    // The wake-up's key is EPOLLIN together with the mask given to eventfd_signal_mask(); the
    // plain write below wakes with EPOLLIN alone.
    EXPECT_EQ(p.key, EPOLLIN | EPOLLPRI);
    EXPECT_EQ(write_u64(fd, 3), E8) << "a write may wake the poller as well";
    EXPECT_EQ(p.key, EPOLLIN);
    u64 v = 0;
    EXPECT_EQ(read_u64(fd, &v), E8);
    // 2 from the signal and 3 from the write. Each of them also set off a nested signal of 1,
    // which would have made 7.
    EXPECT_EQ(v, 5ull) << "the nested signals added nothing";
    EXPECT_EQ(p.key, EPOLLOUT) << "a read wakes writers";
    // p lives on the stack, so its entry has to leave the queue before the test returns.
    remove_wait_queue(p.wq, &p.entry);
    fput(f);
    eventfd_ctx_put(p.ctx);
    close(fd);
}

}  // namespace
}  // namespace anontest
