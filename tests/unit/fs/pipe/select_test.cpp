// select and poll over pipes: the descriptor checks, the set sizes, the
// reported events, the sleeps in virtual time with their slack, the time
// written back, and the restart of an interrupted poll.
#include <orvek/hrtimer.h>
#include <orvek/restart_block.h>
#include <orvek/sched/core.h>

#include "pipe_support.h"

namespace {

// Bumped by the wrapper below and not reset between tests, so a test takes the value before a call
// and compares the difference.
unsigned kvmallocs;

}  // namespace

extern "C" void* __real__ZN5orvek13kvmalloc_nodeEjNS_5gfp_tEi(size_t size, orvek::gfp_t flags, int node);
// The __wrap_ and __real_ names follow the linker's --wrap option: calls from other object files
// land here, and __real_ reaches the allocator itself. The mangled name is spelled by hand because
// extern "C" turns mangling off. It encodes the parameter types, so a changed signature of
// kvmalloc_node needs both names changed too.
extern "C" void* __wrap__ZN5orvek13kvmalloc_nodeEjNS_5gfp_tEi(size_t size, orvek::gfp_t flags, int node)
{
    ++kvmallocs;
    return __real__ZN5orvek13kvmalloc_nodeEjNS_5gfp_tEi(size, flags, node);
}

namespace {

using namespace orvek;
using pipetest::PipeTest;

// Copied to and from user memory as raw bytes, so the field order and sizes must match what the
// poll calls read: 4 + 2 + 2 = 8 bytes with no padding.
struct upollfd {
    s32 fd;
    u16 events;
    u16 revents;
};

// Fixture that lays the arguments of the calls out at fixed user addresses. A test fills them with
// the set_ helpers, makes the call, and reads the same addresses back with bits_of, polls or
// get_val. The calls overwrite their arguments with results, so a test that calls again with other
// input must fill them anew.
class Select : public PipeTest {
protected:
    // Three sets of 1024 bits, a timeval and a timespec, past the pipe2 slot.
    static constexpr unsigned long IN = UMEM + 0x100;
    // The sets lie 128 bytes apart, which is 1024 bits: a set of the default 32 words ends right
    // where the next one begins.
    static constexpr unsigned long OUT = IN + 128;
    static constexpr unsigned long EX = OUT + 128;
    static constexpr unsigned long TV = EX + 128;
    static constexpr unsigned long TS = TV + 16;
    // With pages of 4096 bytes, 512 records of 8 bytes fit before ARGS. The test with 600 records
    // runs over ARGS and SIGS, which it does not use; a test that needs those as well must keep to
    // 512.
    static constexpr unsigned long PFD = UMEM + PAGE_SIZE;
    static constexpr unsigned long ARGS = UMEM + 2 * PAGE_SIZE;
    static constexpr unsigned long SIGS = ARGS + 64;

    // The tests change these two fields on the running task, which outlives the test. TearDown
    // puts them back, and gtest runs it after a failed assertion too.
    unsigned saved_personality = 0;
    u64 saved_slack = 0;

    void SetUp() override
    {
        PipeTest::SetUp();
        saved_personality = current->personality;
        saved_slack = current->timer_slack_ns;
    }
    void TearDown() override
    {
        current->personality = saved_personality;
        current->timer_slack_ns = saved_slack;
        PipeTest::TearDown();
    }

    // Writes the whole set, so bits not named are cleared. Descriptor 400 goes to word 12, bit 16,
    // as 12 * 32 + 16 = 400. Every bit must be below words * 32, or the index runs past the
    // vector.
    static void set_bits(unsigned long at, std::initializer_list<int> bits, unsigned words = 32)
    {
        std::vector<u32> set(words, 0);
        for (int b : bits)
            set[unsigned(b) / 32] |= 1u << (b % 32);
        put_bytes(at, set.data(), words * 4);
    }
    // Returns the set bits in ascending order, so the lists the tests compare with must be
    // ascending too.
    static std::vector<int> bits_of(unsigned long at, unsigned words = 32)
    {
        std::vector<u32> set(words);
        get_bytes(at, set.data(), words * 4);
        std::vector<int> out;
        for (unsigned i = 0; i < words * 32; i++)
            if (set[i / 32] & (1u << (i % 32)))
                out.push_back(int(i));
        return out;
    }
    static void set_timeval(s32 sec, s32 usec) { put_val(TV, kernel_old_timeval{sec, usec}); }
    static void set_timespec(s64 sec, s64 nsec) { put_val(TS, user_timespec64{sec, nsec}); }
    static void set_polls(const std::vector<upollfd>& p)
    {
        put_bytes(PFD, p.data(), p.size() * sizeof(upollfd));
    }
    static std::vector<upollfd> polls(size_t n)
    {
        std::vector<upollfd> p(n);
        get_bytes(PFD, p.data(), n * sizeof(upollfd));
        return p;
    }
    // The clock is virtual: it moves while the task sleeps and not while it computes, which is why
    // some tests can compare times for equality.
    static s64 now_ns() { return ktime_get(); }
};

TEST_F(Select, ReportsReadyEndsOfPipes)
{
    auto [r, w] = make_pipe();
    auto [r2, w2] = make_pipe();
    ASSERT_EQ(write_fd(w2, "x"), 1);
    set_bits(IN, {r, r2});
    set_bits(OUT, {w, w2});
    set_bits(EX, {r, w});
    set_timeval(0, 0);
    // The first argument is the highest descriptor plus one, not a count of descriptors.
    int n = std::max(r2, w2) + 1;
    // The result counts bits over the three sets: r2 has a byte to read, and w and w2 have room,
    // which makes 3. The empty pipe's r adds nothing, and no end has an exceptional condition.
    EXPECT_EQ(call(sys_select, unsigned(n), IN, OUT, EX, TV), 3);
    EXPECT_EQ(bits_of(IN), std::vector<int>{r2});
    EXPECT_EQ(bits_of(OUT), (std::vector<int>{w, w2}));
    EXPECT_EQ(bits_of(EX), std::vector<int>{});
    // old select takes its five arguments from one block.
    set_bits(IN, {r, r2});
    // Five 32-bit words in the order n, in, out, ex, timeval. The addresses are narrowed to u32,
    // so they must lie below 4 GiB.
    u32 block[5] = {u32(n), u32(IN), 0, 0, u32(TV)};
    put_bytes(ARGS, block, sizeof block);
    EXPECT_EQ(call(sys_old_select, ARGS), 1);
    EXPECT_EQ(bits_of(IN), std::vector<int>{r2});
    // Here the block itself cannot be read, so the call fails before it has any arguments.
    EXPECT_EQ(call(sys_old_select, HOLE), -EFAULT);
}

TEST_F(Select, AClosedDescriptorFailsTheWholeCall)
{
    auto [r, w] = make_pipe();
    ASSERT_EQ(write_fd(w, "x"), 1);
    int closed = w + 1;
    ASSERT_EQ(file_at(closed), nullptr);
    set_bits(IN, {r, closed});
    set_bits(OUT, {});
    set_timeval(0, 0);
    // n is closed + 1, so that the closed descriptor's bit is the last one looked at. The ready r
    // does not save the call.
    EXPECT_EQ(call(sys_select, unsigned(closed + 1), IN, OUT, 0, TV), -EBADF);
    EXPECT_EQ(bits_of(IN), (std::vector<int>{r, closed})) << "the sets are left as they were";
    // Bits at or above n are not looked at.
    EXPECT_EQ(call(sys_select, unsigned(closed), IN, 0, 0, TV), 1);
    EXPECT_EQ(call(sys_select, unsigned(-1), IN, 0, 0, TV), -EINVAL);
    set_timeval(-1, 0);
    // With n at 0 and no sets, nothing but the timeout can cause the error.
    EXPECT_EQ(call(sys_select, 0, 0, 0, 0, TV), -EINVAL);
    set_timeval(0, -1);
    EXPECT_EQ(call(sys_select, 0, 0, 0, 0, TV), -EINVAL);
    EXPECT_EQ(call(sys_select, 0, 0, 0, 0, HOLE), -EFAULT);
    EXPECT_EQ(call(sys_select, unsigned(r + 1), HOLE, 0, 0, 0), -EFAULT);
}

TEST_F(Select, NIsClampedToTheDescriptorTable)
{
    auto [r, w] = make_pipe();
    ASSERT_EQ(write_fd(w, "x"), 1);
    // The table pointer may be replaced when the table grows, so it is read under the RCU lock.
    // The pipe is made first, so that its descriptors are already in the table when the size is
    // taken.
    rcu_read_lock();
    unsigned max_fds = files_fdtable(current->files)->max_fds;
    rcu_read_unlock();
    // The set ends where the mapping ends: a read or write of more than the
    // table's bits would fault.
    unsigned long at = HOLE - max_fds / 8;
    std::vector<u32> set(max_fds / 32, 0);
    set[unsigned(r) / 32] |= 1u << (r % 32);
    put_bytes(at, set.data(), set.size() * 4);
    set_timeval(0, 0);
    // Taken literally, 1 << 20 bits would be 131072 bytes, far into the hole. The result of 1
    // shows that the size was cut down to the table's.
    EXPECT_EQ(call(sys_select, 1u << 20, at, 0, 0, TV), 1);
    std::vector<u32> back(set.size());
    get_bytes(at, back.data(), back.size() * 4);
    EXPECT_EQ(back, set);
}

TEST_F(Select, LargeSetsComeFromTheHeap)
{
    auto [r, w] = make_pipe();
    ASSERT_EQ(write_fd(w, "x"), 1);
    // A table with room for 321 descriptors and more.
    ASSERT_EQ(call(sys_dup2, unsigned(r), 400), 400);
    fds.push_back(400);
    set_bits(IN, {r});
    set_timeval(0, 0);
    unsigned before = kvmallocs;
    // 320 bits fill exactly ten 32-bit words per set; 321 need an eleventh. The two calls stand on
    // either side of the limit.
    EXPECT_EQ(call(sys_select, 320, IN, 0, 0, TV), 1);
    EXPECT_EQ(kvmallocs, before) << "320 descriptors fit on the stack";
    set_bits(IN, {r, 320});
    EXPECT_EQ(call(sys_select, 321, IN, 0, 0, TV), -EBADF);
    // The call failed on descriptor 320, yet the counter moved by one: the memory for the sets is
    // taken before the descriptors are checked.
    EXPECT_EQ(kvmallocs, before + 1);
    set_bits(IN, {r, 400});
    EXPECT_EQ(call(sys_select, 401, IN, 0, 0, TV), 2);
    EXPECT_EQ(bits_of(IN), (std::vector<int>{r, 400}));
}

TEST_F(Select, SleepsUntilTheTimeoutAndWritesBackZero)
{
    set_timeval(1, 500000);
    s64 start = now_ns();
    // Without descriptors select is a plain sleep, and returns 0 when the time is up.
    EXPECT_EQ(call(sys_select, 0, 0, 0, 0, TV), 0);
    s64 slept = now_ns() - start;
    EXPECT_GE(slept, 1500 * s64(NSEC_PER_MSEC));
    // The sleep may end late by the slack of 1.5 s (1.5 ms) and, on this
    // board's periodic tick, by one tick.
    EXPECT_LE(slept, 1500 * s64(NSEC_PER_MSEC) + 1500 * s64(NSEC_PER_USEC) + s64(NSEC_PER_SEC / HZ));
    kernel_old_timeval left = get_val<kernel_old_timeval>(TV);
    EXPECT_EQ(left.tv_sec, 0);
    EXPECT_EQ(left.tv_usec, 0);
}

TEST_F(Select, SlackFollowsTheTimeLeft)
{
    // The share is taken from the time left, then bounded. 1.5 s / 1000 is 1.5 ms, and / 200 for a
    // positive nice is 7.5 ms. 10 ms / 1000 is 10 us, so the task's 50 us win. 30 s / 200 would be
    // 150 ms and is cut to 100 ms.
    struct {
        s64 left_ns;
        int nice;
        u64 task_slack;
        u64 expect;
    } rows[] = {
        {1500 * s64(NSEC_PER_MSEC), 0, 50000, 1500000},  // 0.1 %
        {1500 * s64(NSEC_PER_MSEC), 5, 50000, 7500000},  // 0.5 % for positive nice
        {10 * s64(NSEC_PER_MSEC), 0, 50000, 50000},      // never below the task's own
        {200 * s64(NSEC_PER_SEC), 0, 50000, 100000000},  // at most 100 ms
        {30 * s64(NSEC_PER_SEC), 1, 50000, 100000000},
        {-s64(NSEC_PER_SEC), 0, 70000, 70000},           // already past
        {1500 * s64(NSEC_PER_MSEC), 0, 0, 0},            // no slack at all
    };
    // TearDown does not restore the priority, so this test does it itself. The loop uses EXPECT,
    // which does not return early, so the restore below is reached.
    int saved_prio = current->static_prio;
    for (auto& row : rows) {
        current->timer_slack_ns = row.task_slack;
        current->static_prio = NICE_TO_PRIO(row.nice);
        // The estimate takes an absolute end time. Virtual time stands still between this line and
        // the call, so the time left is exactly the row's value.
        timespec64 end = ktime_to_timespec64(ktime_get() + row.left_ns);
        EXPECT_EQ(select_estimate_accuracy(&end), row.expect) << row.left_ns << " nice " << row.nice;
    }
    current->static_prio = saved_prio;
}

TEST_F(Select, PollReportsPerRecord)
{
    auto [r, w] = make_pipe();
    auto [r2, w2] = make_pipe();
    auto [r3, w3] = make_pipe();
    ASSERT_EQ(write_fd(w, "x"), 1);
    close(r2);  // w2: error
    close(w3);  // r3: hang-up
    int closed = 60;
    ASSERT_EQ(file_at(closed), nullptr);
    // The two records that start with revents 0xffff show that the field is overwritten, also for
    // a skipped descriptor: stale bits would otherwise look like events.
    set_polls({
        {r, u16(EPOLLIN), 0xffff},
        {-1, u16(EPOLLIN), 0xffff},
        {closed, u16(EPOLLIN), 0},
        {w2, 0, 0},
        {r3, 0, 0},
        {w, u16(EPOLLIN), 0},
    });
    // Counts records, not events: the readable r, the closed descriptor, w2 and r3 make 4. The
    // skipped -1 and the writable w, asked about reading, do not count.
    EXPECT_EQ(call(sys_poll, PFD, 6, 0), 4);
    auto got = polls(6);
    EXPECT_EQ(got[0].revents, EPOLLIN);
    EXPECT_EQ(got[1].revents, 0) << "a negative descriptor is skipped";
    EXPECT_EQ(got[2].revents, EPOLLNVAL);
    EXPECT_EQ(got[3].revents, EPOLLERR) << "errors are reported unasked";
    EXPECT_EQ(got[4].revents, EPOLLHUP) << "hang-ups are reported unasked";
    EXPECT_EQ(got[5].revents, 0) << "the write end is not readable";
    // Only the closed descriptor: it alone counts.
    set_polls({{closed, u16(EPOLLIN), 0}});
    EXPECT_EQ(call(sys_poll, PFD, 1, 0), 1);
    EXPECT_EQ(polls(1)[0].revents, EPOLLNVAL);
    EXPECT_EQ(call(sys_poll, HOLE, 1, 0), -EFAULT);
    unsigned nofile = current->signal->rlimits[RLIMIT_NOFILE_INDEX][0];
    EXPECT_EQ(call(sys_poll, PFD, nofile + 1, 0), -EINVAL);
}

TEST_F(Select, PollOverManyRecordsUsesEveryChunk)
{
    auto [r, w] = make_pipe();
    ASSERT_EQ(write_fd(w, "x"), 1);
    // 600 records: the stack chunk, then a heap chunk; the ready ones are
    // spread over both.
    std::vector<upollfd> p(600, upollfd{-1, u16(EPOLLIN), 0});
    // The same read end stands in five records and is counted five times. The other 595 hold -1
    // and must come back as 0.
    for (size_t i : {size_t(0), size_t(30), size_t(31), size_t(542), size_t(599)})
        p[i].fd = r;
    put_bytes(PFD, p.data(), p.size() * sizeof(upollfd));
    EXPECT_EQ(call(sys_poll, PFD, 600, 0), 5);
    std::vector<upollfd> back(600);
    get_bytes(PFD, back.data(), back.size() * sizeof(upollfd));
    for (size_t i = 0; i < 600; i++)
        EXPECT_EQ(back[i].revents, p[i].fd == r ? EPOLLIN : 0) << i;
}

TEST_F(Select, PollWakesWhenDataArrives)
{
    auto [r, w] = make_pipe();
    // The helper uses the file rather than the descriptor, and holds its own reference until its
    // fput, so it does not depend on how long the descriptor stays open.
    file* wf = get_file(file_at(w));
    spawn([wf] {
        sleep_ms(40);
        EXPECT_EQ(__kernel_write(wf, "hi", 2, nullptr), 2);
        fput(wf);
    });
    set_polls({{r, u16(EPOLLIN), 0}});
    s64 start = now_ns();
    // A timeout of -1 means no end, so only the write can finish this call.
    EXPECT_EQ(call(sys_poll, PFD, 1, unsigned(-1)), 1);
    EXPECT_GE(now_ns() - start, 40 * s64(NSEC_PER_MSEC));
    EXPECT_EQ(polls(1)[0].revents, EPOLLIN);
    // A zero timeout never sleeps.
    auto [r2, w2] = make_pipe();
    set_polls({{r2, u16(EPOLLIN), 0}});
    start = now_ns();
    EXPECT_EQ(call(sys_poll, PFD, 1, 0), 0);
    // Equality is meant: even the shortest sleep would have moved the virtual clock.
    EXPECT_EQ(now_ns(), start);
}

TEST_F(Select, SelectWakesWhenRoomArrives)
{
    auto [r, w] = make_pipe();
    // The pipe is cut to 4096 bytes and filled to the last one, so the write end starts without
    // room. The helper later reads all 4096, which surely leaves room again.
    ASSERT_EQ(call(sys_fcntl, unsigned(w), F_SETPIPE_SZ, 4096), 4096);
    ASSERT_EQ(write_fd(w, std::string(4096, 'f')), 4096);
    file* rf = get_file(file_at(r));
    spawn([rf] {
        sleep_ms(40);
        char buf[4096];
        EXPECT_EQ(__kernel_read(rf, buf, sizeof buf, nullptr), 4096);
        fput(rf);
    });
    set_bits(OUT, {w});
    EXPECT_EQ(call(sys_select, unsigned(w + 1), 0, OUT, 0, 0), 1);
    EXPECT_EQ(bits_of(OUT), std::vector<int>{w});
}

TEST_F(Select, InterruptedPpollWritesBackTheRest)
{
    auto [r, w] = make_pipe();
    task_struct* me = current;
    spawn([me] {
        sleep_ms(100);
        poke(me);
    });
    set_polls({{r, u16(EPOLLIN), 0}});
    set_timespec(1, 0);
    // The entry is called directly, so the internal restart code is seen here, which the signal
    // return path would otherwise turn into a restart or -EINTR.
    EXPECT_EQ(call(sys_ppoll, PFD, 1, TS, 0, 8), -ERESTARTNOHAND);
    user_timespec64 left = get_val<user_timespec64>(TS);
    s64 left_ns = left.tv_sec * s64(NSEC_PER_SEC) + left.tv_nsec;
    // The signal comes after 100 ms of the 1 s, so at most 900 ms are left. The lower bound allows
    // 50 ms for a late wake-up.
    EXPECT_LE(left_ns, 900 * s64(NSEC_PER_MSEC));
    EXPECT_GE(left_ns, 850 * s64(NSEC_PER_MSEC));
    clear_signals();

    // The 32-bit form, with a signal mask, the same way.
    spawn([me] {
        sleep_ms(100);
        poke(me);
    });
    put_val(TS, old_timespec32{2, 0});
    u64 mask = 0;
    put_val(SIGS, mask);
    EXPECT_EQ(call(sys_ppoll_time32, PFD, 1, TS, SIGS, 8), -ERESTARTNOHAND);
    EXPECT_TRUE(current->restore_sigmask) << "the temporary mask stays for the handler";
    old_timespec32 left32 = get_val<old_timespec32>(TS);
    // 2 s less 100 ms is at most 1.9 s: one full second and up to 900000000 ns.
    EXPECT_EQ(left32.tv_sec, 1);
    EXPECT_GE(left32.tv_nsec, 850000000);
    // Must come before the next check, as the flag for the saved mask stays set until the signal
    // is dealt with.
    clear_signals();
    EXPECT_FALSE(current->restore_sigmask);
}

TEST_F(Select, InterruptedPselectWritesBackTheRest)
{
    auto [r, w] = make_pipe();
    task_struct* me = current;
    spawn([me] {
        sleep_ms(200);
        poke(me);
    });
    set_bits(IN, {r});
    set_timespec(1, 0);
    // The sixth argument points to a pair of 32-bit words, the mask's address and its size.
    // Address 0 means that no mask is set.
    u32 pack[2] = {0, 8};
    put_bytes(ARGS, pack, sizeof pack);
    EXPECT_EQ(call(sys_pselect6, unsigned(r + 1), IN, 0, 0, TS, ARGS), -ERESTARTNOHAND);
    // The pipe is empty, so a call that wrote its result would have cleared this bit.
    EXPECT_EQ(bits_of(IN), std::vector<int>{r}) << "an interrupted call writes no sets";
    user_timespec64 left = get_val<user_timespec64>(TS);
    EXPECT_EQ(left.tv_sec, 0);
    EXPECT_LE(left.tv_nsec, 800000000);
    EXPECT_GE(left.tv_nsec, 750000000);
    clear_signals();
}

TEST_F(Select, PselectAndPpollCheckTheirArguments)
{
    auto [r, w] = make_pipe();
    ASSERT_EQ(write_fd(w, "x"), 1);
    set_bits(IN, {r});
    put_val(SIGS, u64(0));
    u32 pack[2] = {u32(SIGS), 4};
    put_bytes(ARGS, pack, sizeof pack);
    set_timespec(0, 0);
    EXPECT_EQ(call(sys_pselect6, unsigned(r + 1), IN, 0, 0, TS, ARGS), -EINVAL) << "a sigset of 4 bytes";
    EXPECT_EQ(bits_of(IN), std::vector<int>{r}) << "refused before the scan";
    EXPECT_EQ(call(sys_pselect6, unsigned(r + 1), IN, 0, 0, TS, HOLE), -EFAULT);
    // One more than the largest valid nanosecond count, 999999999.
    set_timespec(0, 1000000000);
    EXPECT_EQ(call(sys_pselect6, unsigned(r + 1), IN, 0, 0, TS, 0), -EINVAL);
    set_polls({{r, u16(EPOLLIN), 0}});
    EXPECT_EQ(call(sys_ppoll, PFD, 1, TS, 0, 8), -EINVAL);
    set_timespec(-1, 0);
    EXPECT_EQ(call(sys_ppoll, PFD, 1, TS, 0, 8), -EINVAL);
    set_timespec(0, 0);
    EXPECT_EQ(call(sys_ppoll, PFD, 1, TS, SIGS, 4), -EINVAL);
    EXPECT_EQ(call(sys_ppoll, PFD, 1, HOLE, 0, 8), -EFAULT);
    // A ready call with a mask puts the old mask back at once.
    EXPECT_EQ(call(sys_ppoll, PFD, 1, TS, SIGS, 8), 1);
    EXPECT_FALSE(current->restore_sigmask);
    put_val(TS, old_timespec32{0, 0});
    // Without a mask its size is not checked: 0 passes here, while a size of 4 with a mask was
    // refused above.
    u32 pack32[2] = {0, 0};
    put_bytes(ARGS, pack32, sizeof pack32);
    EXPECT_EQ(call(sys_pselect6_time32, unsigned(r + 1), IN, 0, 0, TS, ARGS), 1);
}

TEST_F(Select, StickyTimeoutsLeaveTheTimevalAlone)
{
    auto [r, w] = make_pipe();
    current->personality |= 0x4000000;
    task_struct* me = current;
    spawn([me] {
        sleep_ms(50);
        poke(me);
    });
    set_bits(IN, {r});
    set_timeval(2, 0);
    // The timeval still says 2 s, so a restart would wait the full time again instead of the 1.95
    // s left.
    EXPECT_EQ(call(sys_select, unsigned(r + 1), IN, 0, 0, TV), -EINTR) << "no restart with a stale timeout";
    kernel_old_timeval tv = get_val<kernel_old_timeval>(TV);
    EXPECT_EQ(tv.tv_sec, 2);
    EXPECT_EQ(tv.tv_usec, 0);
    clear_signals();
}

TEST_F(Select, InterruptedPollRestartsWithTheSameEndTime)
{
    auto [r, w] = make_pipe();
    task_struct* me = current;
    spawn([me] {
        sleep_ms(100);
        poke(me);
    });
    set_polls({{r, u16(EPOLLIN), 0}});
    s64 start = now_ns();
    EXPECT_EQ(call(sys_poll, PFD, 1, 500), -ERESTART_RESTARTBLOCK);
    // The block is part of the task, so this pointer serves for both halves of the test; the
    // second interrupted poll fills the same block again.
    restart_block* rb = &current->restart_block;
    ASSERT_NE(rb->fn, nullptr);
    EXPECT_EQ(rb->poll.nfds, 1);
    EXPECT_EQ(rb->poll.has_timeout, 1);
    // The block keeps an absolute end time, not the time left, so time spent between the
    // interruption and the restart is not added.
    s64 end = rb->poll.tv_sec * s64(NSEC_PER_SEC) + rb->poll.tv_nsec;
    EXPECT_GE(end, start + 500 * s64(NSEC_PER_MSEC));
    EXPECT_LE(end, start + 501 * s64(NSEC_PER_MSEC));
    clear_signals();
    // The restarted call still ends at the first call's end.
    EXPECT_EQ(rb->fn(rb), 0);
    s64 done = now_ns();
    EXPECT_GE(done, end);
    // About 100 ms were used up before the signal. A restart with the full 500 ms would end near
    // 600 ms, which this bound rules out.
    EXPECT_LT(done, start + 600 * s64(NSEC_PER_MSEC));

    // Without a timeout the restart has none either.
    spawn([me] {
        sleep_ms(30);
        poke(me);
    });
    EXPECT_EQ(call(sys_poll, PFD, 1, unsigned(-1)), -ERESTART_RESTARTBLOCK);
    EXPECT_EQ(rb->poll.has_timeout, 0);
    clear_signals();
    file* wf = get_file(file_at(w));
    spawn([wf] {
        sleep_ms(30);
        EXPECT_EQ(__kernel_write(wf, "r", 1, nullptr), 1);
        fput(wf);
    });
    EXPECT_EQ(rb->fn(rb), 1);
}

TEST_F(Select, ManyRegistrationsSpillIntoPages)
{
    // More registrations than the inline entries: every one is removed at
    // the end and holds its file meanwhile.
    auto [r, w] = make_pipe();
    std::vector<upollfd> p;
    for (int i = 0; i < 150; i++) {
        // The duplicates share one file, so the 150 registrations wait on the same queue and a
        // single write makes every record ready.
        long fd = call(sys_dup, unsigned(r));
        ASSERT_GE(fd, 0);
        fds.push_back(int(fd));
        p.push_back({int(fd), u16(EPOLLIN), 0});
    }
    put_bytes(PFD, p.data(), p.size() * sizeof(upollfd));
    file* wf = get_file(file_at(w));
    spawn([wf] {
        sleep_ms(20);
        EXPECT_EQ(__kernel_write(wf, "m", 1, nullptr), 1);
        fput(wf);
    });
    EXPECT_EQ(call(sys_poll, PFD, unsigned(p.size()), 1000), 150);
    pipe_info* pipe = get_pipe_info(file_at(r), false);
    EXPECT_FALSE(waitqueue_active(&pipe->rd_wait)) << "no registration is left behind";
    // r and its 150 duplicates make 151. A reference kept by a registration would show up as a
    // higher count.
    EXPECT_EQ(atomic_read(&file_at(r)->f_count), 151) << "one per descriptor";
}

}  // namespace
