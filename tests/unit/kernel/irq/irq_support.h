// The interrupt core on the simulated board: a software interrupt controller
// whose lines tests raise, and an interrupt context for delivering them.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/hardirq.h>
#include <orvek/interrupt.h>
#include <orvek/irq.h>
#include <orvek/irqdesc.h>
#include <orvek/irqdomain.h>
#include <orvek/irqflags.h>
#include <orvek/rcupdate.h>

#include "../../lib/test_support.h"

namespace orvek {
void maple_tree_init();  // (its header and the radix tree's do not mix)
}

namespace irq_test {

// Runs fn as the platform's interrupt entry would: interrupts off, one
// hard-interrupt level, softirqs on the way out.
template <typename Fn>
void in_interrupt(Fn fn)
{
    unsigned long flags = orvek::local_irq_save();
    orvek::irq_enter();
    fn();
    orvek::irq_exit();
    orvek::local_irq_restore(flags);
}

// A controller of 32 lines with mask, ack, unmask, retrigger and set_type.
// Every chip call is logged; a line that is raised while unmasked, or that
// is unmasked or retriggered while raised, is delivered to the core after
// the current interrupt ends, as the hardware would.
struct test_pic {
    static constexpr unsigned LINES = 32;
    bool level[LINES] = {};     // level line: asserted while the cause stays
    bool asserted[LINES] = {};  // cause present (level) or edge latched
    bool masked[LINES] = {};
    int set_type_result = 0;
    std::string log;
    std::deque<unsigned> to_deliver;  // hardware numbers
    orvek::irq_domain* domain = nullptr;
    bool delivering = false;

    static inline test_pic* self;

    static unsigned hw(orvek::irq_data* d) { return unsigned(d->hwirq); }
    void note(const char* what, unsigned h) { log += std::string(what) + " " + std::to_string(h) + "\n"; }
    void maybe_queue(unsigned h)
    {
        if (asserted[h] && !masked[h])
            to_deliver.push_back(h);
    }

    static void mask(orvek::irq_data* d)
    {
        self->note("mask", hw(d));
        self->masked[hw(d)] = true;
    }
    static void unmask(orvek::irq_data* d)
    {
        self->note("unmask", hw(d));
        self->masked[hw(d)] = false;
        self->maybe_queue(hw(d));
    }
    static void ack(orvek::irq_data* d)
    {
        self->note("ack", hw(d));
        if (!self->level[hw(d)])
            self->asserted[hw(d)] = false;  // the edge latch
    }
    static int retrigger(orvek::irq_data* d)
    {
        self->note("retrigger", hw(d));
        self->asserted[hw(d)] = true;
        self->maybe_queue(hw(d));
        return 1;
    }
    static int set_type(orvek::irq_data* d, unsigned type)
    {
        self->note("set_type", hw(d));
        if (self->set_type_result)
            return self->set_type_result;
        self->level[hw(d)] = type & orvek::IRQ_TYPE_LEVEL_MASK;
        return 0;
    }

    static constexpr orvek::irq_chip chip = {
        .name = "testpic",
        .ack = ack,
        .mask = mask,
        .unmask = unmask,
        .retrigger = retrigger,
        .set_type = set_type,
    };

    static orvek::irq_flow_handler_t flow;
    static int map(orvek::irq_domain*, unsigned virq, unsigned long)
    {
        orvek::irq_set_chip_and_handler(virq, &chip, flow);
        return 0;
    }
    static constexpr orvek::irq_domain_ops ops = {.map = map, .xlate = orvek::irq_domain_xlate_twocell};

    // The line's cause appears (an edge, or a level that stays).
    void raise(unsigned h)
    {
        asserted[h] = true;
        maybe_queue(h);
        deliver();
    }
    void lower(unsigned h) { asserted[h] = false; }
    // Takes the queued interrupts one at a time, each in its own interrupt.
    void deliver()
    {
        if (delivering)
            return;
        delivering = true;
        while (!to_deliver.empty()) {
            unsigned h = to_deliver.front();
            to_deliver.pop_front();
            if (!asserted[h] || masked[h])
                continue;
            in_interrupt([&] { orvek::generic_handle_domain_irq(domain, h); });
        }
        delivering = false;
    }
};

// Runs the RCU callbacks queued so far (the descriptors freed after a grace
// period): a quiescent state of the one CPU and the soft interrupt after it,
// twice for what the first callbacks queue. Waiting in rcu_barrier instead
// would schedule away from the idle task once a case with threads has
// started the scheduler.
inline void run_rcu_callbacks()
{
    for (int i = 0; i < 2; ++i) {
        orvek::rcu_qs();
        orvek::local_irq_disable();
        orvek::__do_softirq();
        orvek::local_irq_enable();
    }
}

// Boot-time descriptors exist once per process.
inline void boot_irq_core()
{
    static bool done;
    if (!done) {
        done = true;
        orvek::maple_tree_init();
        orvek::radix_tree_init();
        orvek::early_irq_init();
        orvek::softirq_init();
    }
}

// A fresh test controller with its own linear domain for each test.
class PicTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        boot_irq_core();
        test_pic::self = &pic;
        test_pic::flow = flow();
        pic.domain = orvek::irq_domain_create_linear(nullptr, test_pic::LINES, &test_pic::ops, &pic);
        ASSERT_NE(pic.domain, nullptr);
    }
    void TearDown() override
    {
        for (unsigned h = 0; h < test_pic::LINES; ++h) {
            unsigned virq = orvek::irq_find_mapping(pic.domain, h);
            if (virq)
                orvek::irq_dispose_mapping(virq);
        }
        orvek::irq_domain_remove(pic.domain);
        run_rcu_callbacks();
    }
    virtual orvek::irq_flow_handler_t flow() { return orvek::handle_level_irq; }

    // Maps hardware line h with the given trigger type.
    unsigned map(unsigned h, unsigned type)
    {
        unsigned virq = orvek::irq_create_mapping(pic.domain, h);
        EXPECT_NE(virq, 0u);
        EXPECT_EQ(orvek::irq_set_irq_type(virq, type), 0);
        return virq;
    }
    orvek::irq_desc* desc(unsigned virq) { return orvek::irq_to_desc(virq); }

    test_pic pic;
    libtest::log_capture log;
};

inline orvek::irq_flow_handler_t test_pic::flow = orvek::handle_level_irq;

}  // namespace irq_test
