// Reader/writer semaphores (grant order, stealing, hand-off, signals) and
// per-CPU reader/writer semaphores.
#include <atomic>
#include <string>
#include <thread>

#include <orvek/percpu-rwsem.h>
#include <orvek/rwsem.h>
#include <orvek/interrupt.h>

#include "../sched/sleep_support.h"

namespace {

using sleep_test::SleepTest;

// Threads made by hold() append their letter to a log once they have the lock, so a test checks
// the grant order by comparing strings. hold() and release() both run the scheduler until nothing
// is left to run, which makes the order of calls in a test the order in the queue.
class RwsemTest : public SleepTest {
protected:
    void SetUp() override
    {
        SleepTest::SetUp();
        orvek::init_rwsem(&sem);
    }
    int count() { return orvek::atomic_read(&sem.count); }

    // A thread that takes the lock (read or write), logs `name`, then holds
    // it until released through the returned flag.
    struct holder {
        orvek::task_struct* task;
        bool release = false;
        bool holds = false;
    };
    // Returns with the thread either holding the lock or queued for it; `holds` and the log tell
    // which. The thread writes to `log`, so the string must outlive it.
    holder* hold(char kind, char name, std::string* log)
    {
        // The thread keeps the raw pointer h, so the holder is allocated on its own: growing the
        // vector moves the unique_ptr but not the holder.
        holders.push_back(std::make_unique<holder>());
        holder* h = holders.back().get();
        h->task = spawn([this, h, kind, name, log] {
            if (kind == 'r')
                orvek::down_read(&sem);
            else
                orvek::down_write(&sem);
            h->holds = true;
            *log += name;
            // The flag is tested again after a wake-up, so one that does not come from release()
            // leaves the lock held.
            while (!h->release)
                sched_test::sleep_in(orvek::TASK_UNINTERRUPTIBLE);
            h->holds = false;
            if (kind == 'r')
                orvek::up_read(&sem);
            else
                orvek::up_write(&sem);
        });
        run_until_idle();
        return h;
    }
    void release(holder* h)
    {
        // The flag has to be set before the wake-up; a thread that ran first would find it false
        // and go back to sleep with the lock held.
        h->release = true;
        orvek::wake_up_process(h->task);
        run_until_idle();
    }
    orvek::rwsem sem;
    std::vector<std::unique_ptr<holder>> holders;
};

// The read trylock takes the lock exactly when no writer, waiter, hand-off
// or overflow bit is set, adding one reader unit and nothing else.
TEST_F(RwsemTest, ReadTrylockTakesTheLockOnlyWithoutWriterWaitersOrHandOff)
{
    // A taken row must end one reader unit higher, so two units become three; a refused row must
    // keep its count bit for bit.
    struct {
        int count;
        bool taken;
    } cases[] = {
        {0, true},
        {2 * orvek::RWSEM_READER_UNIT, true},
        {orvek::RWSEM_WRITER, false},
        {orvek::RWSEM_WAITERS, false},
        {orvek::RWSEM_HANDOFF, false},
        {orvek::RWSEM_READER_UNIT | orvek::RWSEM_WAITERS, false},
        {orvek::RWSEM_READ_FAIL, false},
    };
    for (const auto& c : cases) {
        // The bits are written straight into the count with no waiter in the queue behind them, so
        // a successful trylock is undone by overwriting count and owner and not with up_read().
        orvek::atomic_set(&sem.count, c.count);
        // Cleared so that a reader bit found in the owner below comes from this call and not from
        // an earlier row.
        sem.owner = 0;
        EXPECT_EQ(orvek::down_read_trylock(&sem), c.taken ? 1 : 0) << std::hex << c.count;
        EXPECT_EQ(count(), c.taken ? c.count + orvek::RWSEM_READER_UNIT : c.count) << std::hex << c.count;
        EXPECT_EQ(sem.owner & orvek::RWSEM_OWNER_READER, c.taken ? orvek::RWSEM_OWNER_READER : 0ul)
            << std::hex << c.count;
    }
    orvek::atomic_set(&sem.count, 0);
    sem.owner = 0;
}

// Readers coming and going on another CPU change the count between the read
// and the exchange: the trylock retries with the value it found and still
// takes the lock, and no unit is lost or added twice.
TEST_F(RwsemTest, ReadTrylockRetriesWhenOtherReadersChangeTheCount)
{
    std::atomic<bool> stop{false};
    std::thread other([&] {
        while (!stop.load()) {
            // A pass adds one unit and takes it off again, so this thread moves the count by one
            // unit at most and sets no writer, waiter or hand-off bit: the trylock has no reason
            // to refuse.
            orvek::atomic_add(orvek::RWSEM_READER_UNIT, &sem.count);
            orvek::atomic_sub(orvek::RWSEM_READER_UNIT, &sem.count);
        }
    });
    for (int i = 0; i < 20000; ++i) {
        ASSERT_EQ(orvek::down_read_trylock(&sem), 1) << i;
        orvek::up_read(&sem);
    }
    // The loop ends only between passes, after its subtraction, so once the thread is joined the
    // count must be exactly 0.
    stop.store(true);
    other.join();
    EXPECT_EQ(count(), 0);
    sem.owner = 0;
}

TEST_F(RwsemTest, NewReaderQueuesBehindAWriterInsteadOfStealing)
{
    std::string log;
    holder* r1 = hold('r', '1', &log);
    holder* r2 = hold('r', '2', &log);
    holder* w = hold('w', 'W', &log);
    // r3 could share the lock with the two readers that hold it, but W's waiter bit sends it to
    // the queue, so the count below stays at two units.
    holder* r3 = hold('r', '3', &log);
    EXPECT_EQ(log, "12");
    EXPECT_EQ(count(), 2 * orvek::RWSEM_READER_UNIT | orvek::RWSEM_WAITERS);
    release(r1);
    EXPECT_EQ(log, "12");
    release(r2);  // the last reader wakes the first waiter
    EXPECT_EQ(log, "12W");
    release(w);
    EXPECT_EQ(log, "12W3");
    release(r3);
    EXPECT_EQ(count(), 0);
}

TEST_F(RwsemTest, WriterReleaseGrantsEveryQueuedReaderAtOnce)
{
    std::string log;
    holder* w0 = hold('w', 'W', &log);
    holder* a = hold('r', 'a', &log);
    holder* b = hold('r', 'b', &log);
    holder* w1 = hold('w', 'X', &log);
    // The queue is now a, b, X, c: the release below has to pass over X to reach c.
    holder* c = hold('r', 'c', &log);
    release(w0);
    EXPECT_EQ(log, "Wabc");
    EXPECT_EQ(count(), 3 * orvek::RWSEM_READER_UNIT | orvek::RWSEM_WAITERS) << "the writer keeps its place";
    release(a);
    release(b);
    EXPECT_EQ(log, "Wabc");
    release(c);
    EXPECT_EQ(log, "WabcX");
    release(w1);
    EXPECT_EQ(count(), 0);
}

TEST_F(RwsemTest, ReaderFindingAFreeLockWithWaitersStealsIt)
{
    std::string log;
    bool go = false;
    int count_after_steal = 0;
    // The writer releases and, before the woken waiter runs, reads.
    orvek::task_struct* w0 = spawn([&] {
        orvek::down_write(&sem);
        while (!go)
            sched_test::sleep_in(orvek::TASK_UNINTERRUPTIBLE);
        // The count goes from writer plus waiters to waiters alone. This thread runs on, so its
        // down_read() comes before X gets the CPU.
        orvek::up_write(&sem);
        orvek::down_read(&sem);
        // Read inside the thread, because by the time run_until_idle() returns the stolen read
        // lock has been dropped and X holds the lock.
        count_after_steal = count();
        log += 's';
        orvek::up_read(&sem);
    });
    run_until_idle();
    holder* w1 = hold('w', 'X', &log);
    holder* a = hold('r', 'a', &log);
    go = true;
    orvek::wake_up_process(w0);
    run_until_idle();
    // It took the lock without queueing; the writer at the head was not
    // granted by it, and the reader behind that writer still waits.
    EXPECT_EQ(count_after_steal, orvek::RWSEM_READER_UNIT | orvek::RWSEM_WAITERS);
    EXPECT_EQ(log, "sX");
    release(w1);
    EXPECT_EQ(log, "sXa");
    release(a);
}

TEST_F(RwsemTest, LongWaitingWriterDemandsAHandOff)
{
    std::string log;
    holder* r1 = hold('r', '1', &log);
    holder* w = hold('w', 'W', &log);
    EXPECT_FALSE(count() & orvek::RWSEM_HANDOFF) << "a fresh waiter may not demand it yet";
    run_ticks(3);
    // Passing time alone sets no bit: the waiter asks for the hand-off when it runs again and
    // finds that it has waited too long. The lock is still held by r1, so it goes back to sleep.
    orvek::wake_up_process(w->task);  // it tries again after more than a jiffy
    run_until_idle();
    EXPECT_TRUE(count() & orvek::RWSEM_HANDOFF);
    // Newcomers go to the slow path and queue.
    holder* r2 = hold('r', '2', &log);
    EXPECT_EQ(orvek::down_write_trylock(&sem), 0);
    // r1 holds the lock for reading, so another reader would fit; the waiter and hand-off bits are
    // what make this fail.
    EXPECT_EQ(orvek::down_read_trylock(&sem), 0);
    EXPECT_EQ(log, "1");
    release(r1);
    EXPECT_EQ(log, "1W");
    EXPECT_FALSE(count() & orvek::RWSEM_HANDOFF);
    release(w);
    EXPECT_EQ(log, "1W2");
    release(r2);
}

TEST_F(RwsemTest, RealTimeWriterDemandsTheHandOffAtOnce)
{
    std::string log;
    holder* r1 = hold('r', '1', &log);
    bool handoff = false;
    spawn([&] {
        // A real-time priority is all the lock looks at; the thread stays in
        // its class so that the test's scheduling is unchanged.
        orvek::task_struct* self = orvek::current;
        // Set before down_write() so that the writer is already real-time when it queues; no ticks
        // are run here, unlike in the test above.
        self->prio = 50;
        orvek::down_write(&sem);
        orvek::up_write(&sem);
        self->prio = self->normal_prio;
    });
    run_until_idle();
    handoff = count() & orvek::RWSEM_HANDOFF;
    EXPECT_TRUE(handoff);
    // The writer takes and drops the lock within this call, so the count is back at 0 afterwards.
    release(r1);
    EXPECT_EQ(count(), 0);
}

TEST_F(RwsemTest, DowngradeAdmitsQueuedReadersKeepingTheReadLock)
{
    std::string log;
    bool downgrade = false, done = false;
    orvek::task_struct* w = spawn([&] {
        orvek::down_write(&sem);
        while (!downgrade)
            sched_test::sleep_in(orvek::TASK_UNINTERRUPTIBLE);
        // The write hold becomes one reader unit, and a and b add theirs, which gives the three
        // units checked below. This thread runs on, so 'd' is logged first, and from here the lock
        // must be given up with up_read().
        orvek::downgrade_write(&sem);
        log += 'd';
        while (!done)
            sched_test::sleep_in(orvek::TASK_UNINTERRUPTIBLE);
        orvek::up_read(&sem);
    });
    run_until_idle();
    holder* a = hold('r', 'a', &log);
    holder* b = hold('r', 'b', &log);
    downgrade = true;
    orvek::wake_up_process(w);
    run_until_idle();
    EXPECT_EQ(log, "dab");
    EXPECT_EQ(count(), 3 * orvek::RWSEM_READER_UNIT);
    done = true;
    orvek::wake_up_process(w);
    run_until_idle();
    release(a);
    release(b);
    EXPECT_EQ(count(), 0);
}

TEST_F(RwsemTest, KilledFirstWriterHandsTheQueueToTheReadersBehindIt)
{
    std::string log;
    holder* r1 = hold('r', '1', &log);
    int ret = 1;
    orvek::task_struct* w = spawn([&] {
        ret = orvek::down_write_killable(&sem);
        clear_signal(orvek::current);
    });
    run_until_idle();
    holder* r2 = hold('r', '2', &log);
    EXPECT_EQ(log, "1");
    send_signal(w, true);
    run_until_idle();
    EXPECT_EQ(ret, -EINTR);
    // Nobody released the lock: taking W out of the queue is what let r2 join r1, and with the
    // queue empty the waiter bit is gone from the count.
    EXPECT_EQ(log, "12");
    EXPECT_EQ(count(), 2 * orvek::RWSEM_READER_UNIT);
    release(r1);
    release(r2);
}

// ---- Per-CPU rw-semaphores -------------------------------------------------------

class PercpuRwsemTest : public SleepTest {
protected:
    void SetUp() override
    {
        SleepTest::SetUp();
        orvek::rcu_init();
        ASSERT_EQ(orvek::percpu_init_rwsem(&psem), 0);
    }
    void TearDown() override
    {
        // A writer's release can leave an rcu_sync callback pending. These two steps let it run
        // while psem is still whole, before its memory is given up.
        orvek::rcu_qs();
        sleep_test::run_softirqs();
        orvek::percpu_free_rwsem(&psem);
        EXPECT_EQ(psem.read_count, nullptr);
        SleepTest::TearDown();
    }
    // A thread that takes the lock, logs, and holds it until its flag is set.
    orvek::task_struct* hold(char kind, char name, std::string* log, bool* release)
    {
        // The captures are copies of the pointers, so the log and the flag they point to must
        // outlive the thread.
        orvek::task_struct* t = spawn([=, this] {
            if (kind == 'r')
                orvek::percpu_down_read(&psem);
            else
                orvek::percpu_down_write(&psem);
            *log += name;
            while (!*release)
                sched_test::sleep_in(orvek::TASK_UNINTERRUPTIBLE);
            if (kind == 'r')
                orvek::percpu_up_read(&psem);
            else
                orvek::percpu_up_write(&psem);
        });
        run_until_idle();
        return t;
    }
    void release(orvek::task_struct* t, bool* flag)
    {
        *flag = true;
        orvek::wake_up_process(t);
        run_until_idle();
    }
    orvek::percpu_rwsem psem;
};

TEST_F(PercpuRwsemTest, ReadersUseTheFastPathWhileNoWriterIsAround)
{
    // Called from the test body and not from a spawned thread: with no writer about, the call is
    // not expected to sleep.
    orvek::percpu_down_read(&psem);
    EXPECT_TRUE(orvek::rcu_sync_is_idle(&psem.rss));
    EXPECT_EQ(*psem.read_count, 1);
    EXPECT_TRUE(orvek::percpu_is_read_locked(&psem));
    orvek::percpu_up_read(&psem);
    EXPECT_FALSE(orvek::percpu_is_read_locked(&psem));
}

TEST_F(PercpuRwsemTest, WriterReleaseAdmitsReadersUpToTheNextWriter)
{
    std::string log;
    // One flag per thread, in order of creation, so that the threads can be let go one by one.
    bool rel[5] = {};
    orvek::task_struct* w0 = hold('w', 'W', &log, &rel[0]);
    orvek::task_struct* a = hold('r', 'a', &log, &rel[1]);
    orvek::task_struct* b = hold('r', 'b', &log, &rel[2]);
    orvek::task_struct* w1 = hold('w', 'X', &log, &rel[3]);
    orvek::task_struct* c = hold('r', 'c', &log, &rel[4]);
    EXPECT_EQ(log, "W");
    release(w0, &rel[0]);
    EXPECT_EQ(log, "Wab") << "the writer is granted but waits for the readers";
    // X already owns the block flag, which keeps c out, yet X has not logged: it still waits for a
    // and b to leave.
    EXPECT_EQ(orvek::atomic_read(&psem.block), 1);
    release(a, &rel[1]);
    EXPECT_EQ(log, "Wab");
    release(b, &rel[2]);
    EXPECT_EQ(log, "WabX");
    release(w1, &rel[3]);
    EXPECT_EQ(log, "WabXc");
    release(c, &rel[4]);
    // The quiescent state ends the grace period that follows the last writer; the soft interrupt
    // then runs the callback that returns rss to idle.
    orvek::rcu_qs();
    sleep_test::run_softirqs();
    EXPECT_TRUE(orvek::rcu_sync_is_idle(&psem.rss)) << "readers back on the fast path";
}

TEST(PercpuRwsem, FreeingASemaphoreWhoseSetUpFailedDoesNothing)
{
    // Zeroed and not passed to percpu_init_rwsem(), so read_count is null and there are no per-CPU
    // counters to free.
    orvek::percpu_rwsem never = {};
    orvek::percpu_free_rwsem(&never);
    EXPECT_EQ(never.read_count, nullptr);
}

}  // namespace
