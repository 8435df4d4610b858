// The interrupt core with the scheduler running: a test controller with its
// own domain, kthreadd for handler threads, and requests made from a kernel
// thread as requests sleep.
#pragma once

#include "../sched/sched_support.h"
#include "internals.h"
#include "irq_support.h"

#include <orvek/kthread.h>
#include <orvek/pid.h>
#include <orvek/sched/task.h>

namespace irq_test {

class SchedPicTest : public sched_test::SchedTest {
protected:
    void SetUp() override
    {
        SchedTest::SetUp();
        boot_irq_core();
        test_pic::self = &pic;
        test_pic::flow = orvek::handle_level_irq;
        pic.domain = orvek::irq_domain_create_linear(nullptr, test_pic::LINES, &test_pic::ops,
                                                     &pic);
        ASSERT_NE(pic.domain, nullptr);
        if (!orvek::kthreadd_task) {
            spawn([] {});  // the first thread makes the task caches
            run_until_idle();
            int nr = orvek::kernel_thread(orvek::kthreadd, nullptr, "kthreadd", 0x200 | 0x400);
            ASSERT_GT(nr, 1);
            orvek::kthreadd_task = orvek::find_task_by_vpid(nr);
            run_until_idle();
        }
    }
    void TearDown() override
    {
        orvek::force_irqthreads = false;
        for (unsigned h = 0; h < test_pic::LINES; ++h)
            if (unsigned virq = orvek::irq_find_mapping(pic.domain, h))
                orvek::irq_dispose_mapping(virq);
        orvek::irq_domain_remove(pic.domain);
        run_until_idle();
        SchedTest::TearDown();
    }

    unsigned map(unsigned h, unsigned type)
    {
        unsigned virq = orvek::irq_create_mapping(pic.domain, h);
        EXPECT_NE(virq, 0u);
        EXPECT_EQ(orvek::irq_set_irq_type(virq, type), 0);
        return virq;
    }

    orvek::irq_desc* desc(unsigned virq) { return orvek::irq_to_desc(virq); }

    // A request made from a kernel thread, as requests sleep.
    int request(unsigned virq, orvek::irq_handler_t handler, orvek::irq_handler_t thread_fn, unsigned long flags,
                const char* name, void* dev)
    {
        int ret = 1;
        spawn([&] { ret = orvek::request_threaded_irq(virq, handler, thread_fn, flags, name, dev); });
        run_until_idle();
        return ret;
    }
    const void* free(unsigned virq, void* dev)
    {
        const void* ret = nullptr;
        spawn([&] { ret = orvek::free_irq(virq, dev); });
        run_until_idle();
        return ret;
    }

    test_pic pic;
    libtest::log_capture log;
};

}  // namespace irq_test
