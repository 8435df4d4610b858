// Bitmap-queue waiters: kernel threads that found the map full sleep on its
// wait queues while timers free the bits from interrupt context in virtual
// time. Each wake-up round must reach a sleeper whenever enough bits are free
// for it, and every thread must finish.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/completion.h>
#include <orvek/delay.h>
#include <orvek/jiffies.h>
#include <orvek/preempt.h>
#include <orvek/sbitmap.h>
#include <orvek/sched/core.h>
#include <orvek/timer.h>
#include <orvek/wait.h>

#include "lib/workqueue_boot.h"

namespace {

using namespace orvek;

struct bench;

// The device side of one bit: a timer that frees it.
struct slot {
    timer t;
    bench* b;
    unsigned bit;
};

struct bench {
    sbitmap_queue q{};
    std::vector<slot> slots;
    std::vector<bool> held;
    unsigned in_flight = 0;
    int asleep = 0;  // threads between their last check and their wake-up
    unsigned frees = 0;
    unsigned violations = 0;
    unsigned double_grants = 0;
    unsigned frees_outside_irq = 0;
    unsigned sleeps = 0;
    std::mt19937 rng{7};
    completion done;
    int threads_left = 0;

    explicit bench(unsigned depth)
    {
        EXPECT_EQ(sbitmap_queue_init_node(&q, depth, -1, false, GFP_KERNEL, -1), 0);
        slots.resize(depth);
        held.assign(depth, false);
        for (unsigned i = 0; i < depth; ++i) {
            slots[i].b = this;
            slots[i].bit = i;
            timer_setup(&slots[i].t, free_from_timer, 0);
        }
        init_completion(&done);
    }
    ~bench()
    {
        for (slot& s : slots)
            timer_delete_sync(&s.t);
        sbitmap_queue_free(&q);
    }

    // Registered waiters not yet woken.
    int queued_waiters()
    {
        int n = 0;
        for (unsigned i = 0; i < SBQ_WAIT_QUEUES; ++i) {
            for (list_head* p = q.ws[i].wait.entries.next; p != &q.ws[i].wait.entries; p = p->next)
                ++n;
        }
        return n;
    }

    static void free_from_timer(timer* t)
    {
        slot* s = reinterpret_cast<slot*>(t);
        bench* b = s->b;
        if (!in_interrupt())
            ++b->frees_outside_irq;
        b->held[s->bit] = false;
        --b->in_flight;
        ++b->frees;
        sbitmap_queue_clear(&b->q, s->bit, 0);
        // Timers run only while every thread sleeps, so the woken threads
        // have not yet taken their bits: the bits free and not promised to
        // one of them must be fewer than a wake-up round when anyone still
        // waits.
        const int waiting = b->queued_waiters();
        const int woken = b->asleep - waiting;
        const int unclaimed = int(b->q.sb.depth - b->in_flight) - woken;
        if (waiting > 0 && unclaimed >= int(b->q.wake_batch))
            ++b->violations;
    }

    int get_or_sleep(sbq_wait_state* ws)
    {
        int nr = __sbitmap_queue_get(&q);
        if (nr >= 0)
            return nr;
        sbq_wait w;
        sbq_wait_init(&w);
        for (;;) {
            sbitmap_prepare_to_wait(&q, ws, &w, TASK_UNINTERRUPTIBLE);
            nr = __sbitmap_queue_get(&q);
            if (nr >= 0)
                break;
            ++asleep;
            ++sleeps;
            io_schedule();
            --asleep;
        }
        sbitmap_finish_wait(&q, ws, &w);
        return nr;
    }

    void worker(unsigned index, unsigned rounds)
    {
        sbq_wait_state* ws = &q.ws[index % SBQ_WAIT_QUEUES];
        for (unsigned r = 0; r < rounds; ++r) {
            int nr = get_or_sleep(ws);
            if (held[unsigned(nr)])
                ++double_grants;
            held[unsigned(nr)] = true;
            ++in_flight;
            mod_timer(&slots[unsigned(nr)].t, jiffies + 1 + rng() % 4);
            if (rng() % 4 == 0)
                msleep(10);
        }
        if (--threads_left == 0)
            complete(&done);
    }
};

TEST(SbitmapWait, SleepersOnAFullQueueAreWokenByFreesFromInterrupts)
{
    struct row {
        unsigned depth;
        unsigned threads;
        unsigned wake_batch;
    };
    const row rows[] = {{4, 10, 1}, {7, 12, 1}, {16, 24, 2}, {64, 80, 8}};
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "depth " << r.depth);
        auto b = std::make_unique<bench>(r.depth);
        ASSERT_EQ(b->q.wake_batch, r.wake_batch);
        b->threads_left = int(r.threads);
        for (unsigned i = 0; i < r.threads; ++i) {
            bench* raw = b.get();
            ASSERT_NE(wq_boot::spawn([raw, i] { raw->worker(i, 30); }, "sbq-waiter"), nullptr);
        }
        ASSERT_GT(wait_for_completion_timeout(&b->done, 60 * HZ), 0ul) << "a sleeper was never woken";
        // The last bits come back after the threads are done.
        while (b->in_flight)
            msleep(10);
        EXPECT_GT(b->sleeps, 0u);
        EXPECT_EQ(b->double_grants, 0u);
        EXPECT_EQ(b->frees_outside_irq, 0u);
        EXPECT_EQ(b->violations, 0u);
        EXPECT_EQ(b->frees, r.threads * 30);
        EXPECT_EQ(sbitmap_weight(&b->q.sb), 0u);
        EXPECT_EQ(atomic_read(&b->q.ws_active), 0);
        EXPECT_EQ(b->queued_waiters(), 0);
        // Let the threads exit before their bench goes.
        msleep(20);
    }
}

TEST(SbitmapWait, WaiterRecordsCountOnTheQueueOnce)
{
    sbitmap_queue q{};
    ASSERT_EQ(sbitmap_queue_init_node(&q, 8, -1, false, GFP_KERNEL, -1), 0);
    sbq_wait a, c;
    sbq_wait_init(&a);
    sbq_wait_init(&c);

    sbitmap_prepare_to_wait(&q, &q.ws[0], &a, TASK_UNINTERRUPTIBLE);
    sbitmap_prepare_to_wait(&q, &q.ws[0], &a, TASK_UNINTERRUPTIBLE);
    EXPECT_EQ(atomic_read(&q.ws_active), 1);
    EXPECT_EQ(a.sbq, &q);
    EXPECT_TRUE(a.wait.flags & WAIT_EXCLUSIVE);
    sbitmap_finish_wait(&q, &q.ws[0], &a);
    EXPECT_EQ(atomic_read(&q.ws_active), 0);
    EXPECT_EQ(a.sbq, nullptr);
    EXPECT_FALSE(waitqueue_active(&q.ws[0].wait));

    sbitmap_add_wait_queue(&q, &q.ws[5], &c);
    sbitmap_add_wait_queue(&q, &q.ws[5], &c);
    EXPECT_EQ(atomic_read(&q.ws_active), 1);
    EXPECT_TRUE(waitqueue_active(&q.ws[5].wait));
    sbitmap_del_wait_queue(&c);
    EXPECT_EQ(atomic_read(&q.ws_active), 0);
    EXPECT_FALSE(waitqueue_active(&q.ws[5].wait));
    sbitmap_del_wait_queue(&c);
    EXPECT_EQ(atomic_read(&q.ws_active), 0);
    __set_current_state(TASK_RUNNING);
    sbitmap_queue_free(&q);
}

// A wait entry that counts its wake-ups and stays queued.
struct counting_entry {
    sbq_wait w;
    int woken = 0;
    static int wake(wait_entry* e, unsigned, int, void*)
    {
        auto* self = reinterpret_cast<counting_entry*>(reinterpret_cast<char*>(e) - offsetof(counting_entry, w.wait));
        ++self->woken;
        return 1;
    }
};

TEST(SbitmapWait, RoundsRotateOverTheWaitQueues)
{
    sbitmap_queue q{};
    ASSERT_EQ(sbitmap_queue_init_node(&q, 16, -1, false, GFP_KERNEL, -1), 0);  // batch 2
    ASSERT_EQ(q.wake_batch, 2u);
    counting_entry e[SBQ_WAIT_QUEUES];
    for (unsigned i = 0; i < SBQ_WAIT_QUEUES; ++i) {
        sbq_wait_init(&e[i].w);
        e[i].w.wait.wake_fn = counting_entry::wake;
        e[i].w.wait.flags = WAIT_EXCLUSIVE;
        e[i].w.sbq = &q;
        atomic_inc(&q.ws_active);
        add_wait_queue_exclusive(&q.ws[i].wait, &e[i].w.wait);
    }
    for (unsigned b = 0; b < 16; ++b)
        sbitmap_set_bit(&q.sb, b);
    // One free is half a round: nobody is woken.
    sbitmap_queue_clear(&q, 0, 0);
    EXPECT_EQ(e[0].woken, 0);
    // The second completes a round of two: queues 0 and 1.
    sbitmap_queue_clear(&q, 1, 0);
    EXPECT_EQ(e[0].woken, 1);
    EXPECT_EQ(e[1].woken, 1);
    EXPECT_EQ(atomic_read(&q.wake_index), 2);
    const int batch[] = {2, 3};
    sbitmap_queue_clear_batch(&q, 0, batch, 2);
    EXPECT_EQ(e[2].woken, 1);
    EXPECT_EQ(e[3].woken, 1);
    EXPECT_EQ(atomic_read(&q.wake_index), 4);
    EXPECT_EQ(atomic_read(&q.completion_cnt), 4);
    EXPECT_EQ(atomic_read(&q.wakeup_cnt), 4);
    // Waking all reaches one waiter of every queue and keeps the index.
    sbitmap_queue_wake_all(&q);
    for (unsigned i = 0; i < SBQ_WAIT_QUEUES; ++i)
        EXPECT_EQ(e[i].woken, i < 4 ? 2 : 1) << i;
    EXPECT_EQ(atomic_read(&q.wake_index), 4);
    for (unsigned i = 0; i < SBQ_WAIT_QUEUES; ++i)
        sbitmap_del_wait_queue(&e[i].w);
    EXPECT_EQ(atomic_read(&q.ws_active), 0);
    sbitmap_queue_free(&q);
}

}  // namespace
