// Whether the current task shares its address space with any other task.
#include <gtest/gtest.h>

#include <orvek/atomic.h>
#include <orvek/list.h>
#include <orvek/mm_types.h>
#include <orvek/sched.h>
#include <orvek/sched/signal.h>

namespace {

// A process of one or more threads on init_task's process list.
struct process {
    orvek::signal_struct signal{};
    orvek::task_struct threads[2]{};

    void start(orvek::mm_struct* mm0, orvek::mm_struct* mm1 = nullptr, int nthreads = 1)
    {
        orvek::INIT_LIST_HEAD(&signal.thread_head);
        orvek::atomic_set(&signal.live, nthreads);
        orvek::mm_struct* maps[2] = {mm0, mm1};
        for (int i = 0; i < nthreads; i++) {
            threads[i].group_leader = &threads[0];
            threads[i].mm = maps[i];
            threads[i].signal = &signal;
            orvek::list_add_tail(&threads[i].thread_node, &signal.thread_head);
        }
        orvek::list_add_tail(&threads[0].tasks, &orvek::init_task.tasks);
    }
};

class SingleThreaded : public ::testing::Test {
protected:
    void SetUp() override
    {
        self = orvek::current;
        saved = *self;
        orvek::INIT_LIST_HEAD(&orvek::init_task.tasks);
        orvek::atomic_set(&mm.users, 2);
        orvek::atomic_set(&other_mm.users, 1);
        me.start(nullptr);
        // The test's task becomes the only thread of its own process.
        self->group_leader = self;
        self->mm = &mm;
        self->signal = &my_signal;
        orvek::INIT_LIST_HEAD(&my_signal.thread_head);
        orvek::atomic_set(&my_signal.live, 1);
        orvek::list_add_tail(&self->thread_node, &my_signal.thread_head);
        if (self != &orvek::init_task)
            orvek::list_add_tail(&self->tasks, &orvek::init_task.tasks);
    }
    void TearDown() override
    {
        orvek::task_struct* keep = self;
        *keep = saved;
        // The empty list init_task starts with: a later test of this
        // executable boots the board, which links its tasks here.
        orvek::INIT_LIST_HEAD(&orvek::init_task.tasks);
    }
    orvek::task_struct* self;
    orvek::task_struct saved;
    orvek::mm_struct mm{}, other_mm{};
    orvek::signal_struct my_signal{};
    process me;  // an unrelated kernel-thread-like process without a map
};

TEST_F(SingleThreaded, OneUserOrOneLiveThreadDecides)
{
    EXPECT_TRUE(orvek::current_is_single_threaded()) << "the second user is nowhere on the lists";
    orvek::atomic_set(&mm.users, 1);
    EXPECT_TRUE(orvek::current_is_single_threaded());
    orvek::atomic_set(&my_signal.live, 2);
    EXPECT_FALSE(orvek::current_is_single_threaded()) << "another live thread in the group";
}

TEST_F(SingleThreaded, AnotherProcessOnTheSameMapIsFound)
{
    process p;
    p.start(&other_mm, &mm, 2);  // its second thread uses our map
    EXPECT_TRUE(orvek::current_is_single_threaded()) << "its first thread's own map ends the walk";
    p.threads[0].mm = nullptr;
    EXPECT_FALSE(orvek::current_is_single_threaded()) << "a thread without a map does not end it";
    p.threads[0].mm = &mm;
    p.threads[0].flags = orvek::PF_KTHREAD;
    EXPECT_TRUE(orvek::current_is_single_threaded()) << "kernel threads are skipped";
}

TEST_F(SingleThreaded, OwnGroupAndKernelThreadsAreSkipped)
{
    orvek::task_struct sibling{};
    sibling.group_leader = self;
    sibling.mm = &mm;
    sibling.signal = &my_signal;
    orvek::list_add_tail(&sibling.thread_node, &my_signal.thread_head);
    EXPECT_TRUE(orvek::current_is_single_threaded()) << "the own group's leader is skipped";
    self->mm = nullptr;
    EXPECT_TRUE(orvek::current_is_single_threaded()) << "no address space to share";
}

}  // namespace
