// Task work: newest first, work added by work, the end at exit, the modes
// and cancelling.
#include <string>

#include <gtest/gtest.h>

#include <orvek/task_work.h>

#include "task_support.h"

namespace {

using task_test::TaskTest;

// Shared by the callbacks, which each append one character, so the string records the order they
// ran in. It outlives a test case, hence the clear() before a case that compares it.
std::string log;

// The head has to stay the first member: run_item gets only the callback_head pointer and casts it
// back to the item. The tests keep items on the thread's stack, so each queued one must be run or
// cancelled before its scope ends.
struct item {
    orvek::callback_head head;
    char name;
    item* add_on_run = nullptr;  // queued by this item's callback
};

void run_item(orvek::callback_head* h)
{
    auto* it = reinterpret_cast<item*>(h);
    log += it->name;
    if (it->add_on_run) {
        EXPECT_EQ(orvek::task_work_add(orvek::current, &it->add_on_run->head, orvek::TWA_NONE), 0);
    }
}

void other_func(orvek::callback_head*) { log += '?'; }

TEST_F(TaskTest, RunsNewestFirstAndWorkAddedMeanwhile)
{
    log.clear();
    run_in_thread([] {
        orvek::task_struct* self = orvek::current;
        item a{{nullptr, run_item}, 'A'}, b{{nullptr, run_item}, 'B'}, c{{nullptr, run_item}, 'C'};
        b.add_on_run = &c;
        ASSERT_EQ(orvek::task_work_add(self, &a.head, orvek::TWA_NONE), 0);
        ASSERT_EQ(orvek::task_work_add(self, &b.head, orvek::TWA_NONE), 0);
        EXPECT_TRUE(orvek::task_work_pending(self));
        // B was added last and runs first, queueing C from inside its callback. A was already
        // waiting, so it goes before C, and this one call also runs C.
        orvek::task_work_run();
        EXPECT_EQ(log, "BAC") << "B, then A, then what B added";
        EXPECT_FALSE(orvek::task_work_pending(self));
    });
}

TEST_F(TaskTest, AnExitingTaskAcceptsNoMoreWork)
{
    run_in_thread([] {
        orvek::task_struct* self = orvek::current;
        self->flags |= orvek::PF_EXITING;
        // With the exiting flag set and nothing queued, this run closes the list for good, which
        // is why the add below is refused.
        orvek::task_work_run();
        item a{{nullptr, run_item}, 'A'};
        EXPECT_EQ(orvek::task_work_add(self, &a.head, orvek::TWA_RESUME), -ESRCH);
        self->flags &= ~orvek::PF_EXITING;
    });
}

// flag_set is the exact value expected of the two notification bits together, 0 meaning that
// neither is set.
struct mode_case {
    int mode;
    unsigned long flag_set;
};

TEST_F(TaskTest, ModesSetTheirNotificationFlags)
{
    const mode_case cases[] = {
        {orvek::TWA_NONE, 0},
        {orvek::TWA_RESUME, orvek::TIF_NOTIFY_RESUME},
        {0x0101, orvek::TIF_NOTIFY_RESUME},  // flag bits are masked off
        {orvek::TWA_SIGNAL, orvek::TIF_NOTIFY_SIGNAL},
        {orvek::TWA_SIGNAL_NO_IPI, orvek::TIF_NOTIFY_SIGNAL},
        {7, 0},  // unknown: queued without notification
    };
    log.clear();
    run_in_thread([&] {
        orvek::task_struct* self = orvek::current;
        for (const mode_case& c : cases) {
            // The same thread serves every case, so bits left by the previous mode would spoil the
            // exact comparison.
            self->ti.flags &= ~(orvek::TIF_NOTIFY_RESUME | orvek::TIF_NOTIFY_SIGNAL);
            item a{{nullptr, run_item}, 'x'};
            EXPECT_EQ(orvek::task_work_add(self, &a.head, c.mode), 0) << c.mode;
            EXPECT_EQ(self->ti.flags & (orvek::TIF_NOTIFY_RESUME | orvek::TIF_NOTIFY_SIGNAL), c.flag_set) << c.mode;
            orvek::task_work_run();
        }
        self->ti.flags &= ~(orvek::TIF_NOTIFY_RESUME | orvek::TIF_NOTIFY_SIGNAL);
        item a{{nullptr, run_item}, 'y'};
        // The refused item is not queued, so the same one can be added again below.
        EXPECT_EQ(orvek::task_work_add(&orvek::init_task, &a.head, orvek::TWA_NMI_CURRENT), -EINVAL)
            << "only for the caller";
        EXPECT_EQ(orvek::init_task.task_works, nullptr);
        // For the caller: the resume flag (and an interrupt-work kick).
        EXPECT_EQ(orvek::task_work_add(self, &a.head, orvek::TWA_NMI_CURRENT), 0);
        EXPECT_TRUE(self->ti.flags & orvek::TIF_NOTIFY_RESUME);
        orvek::task_work_run();
        self->ti.flags &= ~orvek::TIF_NOTIFY_RESUME;
    });
    // One x for each of the six modes, the unknown one included, then a single y.
    EXPECT_EQ(log, "xxxxxxy");
}

TEST_F(TaskTest, CancelRemovesTheNewestMatchingItem)
{
    log.clear();
    run_in_thread([] {
        orvek::task_struct* self = orvek::current;
        EXPECT_EQ(orvek::task_work_cancel_func(self, run_item), nullptr);
        item a{{nullptr, run_item}, 'A'}, b{{nullptr, run_item}, 'B'}, o{{nullptr, run_item}, 'O'};
        orvek::task_work_add(self, &a.head, orvek::TWA_NONE);
        orvek::task_work_add(self, &b.head, orvek::TWA_NONE);
        // The newest item gets a different callback, so the cancel has to pass over it and take B
        // from the middle, leaving O and A to run.
        o.head.func = other_func;
        o.head.next = nullptr;
        orvek::task_work_add(self, &o.head, orvek::TWA_NONE);
        EXPECT_EQ(orvek::task_work_cancel_func(self, run_item), &b.head);
        orvek::task_work_run();
        EXPECT_EQ(log, "?A");
    });
}

}  // namespace
