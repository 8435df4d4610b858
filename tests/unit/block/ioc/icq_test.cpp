// A scheduler's per-(context, queue) records: made once per queue for the
// calling task, found again through the hint or the tree, destroyed when
// the queue's scheduler goes or when the last task of the context exits.
#include <functional>

#include <gtest/gtest.h>

#include <orvek/blkdev.h>
#include <orvek/completion.h>
#include <orvek/iocontext.h>
#include <orvek/irqflags.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/vmalloc.h>

#include "elevator.h"
#include "lib/workqueue_boot.h"

namespace {

using namespace orvek;

// The test scheduler's record: the common head, then its own counters.
struct test_icq {
    io_cq icq;
    int inits;
    int exits;
};

int total_exits;

void test_init_icq(io_cq* icq) { ++container_of(icq, test_icq, icq)->inits; }
void test_exit_icq(io_cq* icq)
{
    ++container_of(icq, test_icq, icq)->exits;
    ++total_exits;
}

struct sched_queue {
    request_queue* q = blk_alloc_queue(NUMA_NO_NODE);
    elevator_queue eq{};
    explicit sched_queue(elevator_type* et)
    {
        eq.type = et;
        q->elevator = &eq;
    }
    ~sched_queue()
    {
        q->elevator = nullptr;
        blk_put_queue(q);
    }
};

test_icq* as_test(io_cq* icq) { return container_of(icq, test_icq, icq); }

TEST(IoContextIcq, MadeOncePerQueueFoundAgainAndReleasedWithTheLastTask)
{
    elevator_type et{};
    et.icq_size = sizeof(test_icq);
    et.icq_align = alignof(test_icq);
    et.icq_cache = kmem_cache_create("test_io_cq", sizeof(test_icq), alignof(test_icq), 0, nullptr);
    et.ops.init_icq = test_init_icq;
    et.ops.exit_icq = test_exit_icq;
    ASSERT_NE(et.icq_cache, nullptr);
    total_exits = 0;
    {
        sched_queue q1(&et), q2(&et);
        completion done;
        init_completion(&done);
        wq_boot::spawn([&] {
            ASSERT_EQ(current->io_context, nullptr);
            io_cq* a = ioc_find_get_icq(q1.q);
            ASSERT_NE(a, nullptr);
            io_context* ioc = current->io_context;
            ASSERT_NE(ioc, nullptr) << "the context is made with the first record";
            EXPECT_EQ(a->q, q1.q);
            EXPECT_EQ(a->ioc, ioc);
            EXPECT_EQ(as_test(a)->inits, 1);
            EXPECT_EQ(atomic_read(&ioc->refcount), 2) << "the task's and the caller's";

            EXPECT_EQ(ioc_find_get_icq(q1.q), a) << "the same record again";
            EXPECT_EQ(as_test(a)->inits, 1);
            io_cq* b = ioc_find_get_icq(q2.q);
            ASSERT_NE(b, nullptr);
            EXPECT_NE(b, a);
            EXPECT_EQ(atomic_read(&ioc->refcount), 4);
            {
                irq_save_guard g;
                EXPECT_EQ(ioc_lookup_icq(q2.q), b) << "through the hint";
                EXPECT_EQ(ioc_lookup_icq(q1.q), a) << "through the tree";
            }
            EXPECT_EQ(&list_first_entry(&q1.q->icq_list, io_cq, q_node)->q_node, &a->q_node);
            for (int i = 0; i < 3; ++i)
                put_io_context(ioc);
            EXPECT_EQ(atomic_read(&ioc->refcount), 1);

            // The queue's scheduler goes: its record is exited and unlinked.
            ioc_clear_queue(q1.q);
            EXPECT_EQ(total_exits, 1);
            EXPECT_TRUE(list_empty(&q1.q->icq_list));
            {
                irq_save_guard g;
                EXPECT_EQ(ioc_lookup_icq(q1.q), nullptr);
                EXPECT_EQ(ioc_lookup_icq(q2.q), b);
            }
            complete(&done);
        });
        wait_for_completion(&done);
        // The thread's exit runs the scheduler's exit for what is left and
        // the release work destroys it.
        wq_boot::run_queued_work();
        rcu_barrier();
        wq_boot::run_queued_work();
        EXPECT_EQ(total_exits, 2) << "each record is exited once";
        EXPECT_TRUE(list_empty(&q2.q->icq_list));
    }
    rcu_barrier();
    kmem_cache_destroy(et.icq_cache);
}

TEST(IoContextIcq, AQueueWithoutSchedulerRecordsGetsNone)
{
    elevator_type et{};  // no io_cq cache
    sched_queue q(&et);
    completion done;
    init_completion(&done);
    wq_boot::spawn([&] {
        EXPECT_EQ(ioc_find_get_icq(q.q), nullptr);
        if (io_context* ioc = current->io_context) {
            EXPECT_EQ(atomic_read(&ioc->refcount), 1) << "no reference stays with the caller";
        }
        complete(&done);
    });
    wait_for_completion(&done);
    wq_boot::run_queued_work();
}

}  // namespace
