// Ports sharing one interrupt line are served by one handler until a full
// pass finds no work; the line is requested once and freed with its last
// port. Ports without interrupt run from a timer at their poll period.
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/delay.h>
#include <orvek/hardirq.h>
#include <orvek/irq.h>
#include <orvek/irqdesc.h>
#include <orvek/irqdomain.h>
#include <orvek/jiffies.h>
#include <orvek/timer.h>

#include "serial8250_support.h"

namespace {

using namespace orvek;

// A software interrupt line for the ports.
struct test_line {
    irq_domain* domain = nullptr;
    unsigned virq = 0;

    static int map(irq_domain*, unsigned virq, unsigned long)
    {
        irq_set_chip_and_handler(virq, &dummy_irq_chip, handle_simple_irq);
        return 0;
    }
    static constexpr irq_domain_ops ops = {.map = map};

    test_line()
    {
        domain = irq_domain_create_linear(nullptr, 4, &ops, nullptr);
        virq = domain ? irq_create_mapping(domain, 1) : 0;
    }
    ~test_line()
    {
        if (virq)
            irq_dispose_mapping(virq);
        if (domain)
            irq_domain_remove(domain);
    }
    // One interrupt, delivered as the platform's entry would.
    void raise()
    {
        unsigned long flags = local_irq_save();
        irq_enter();
        generic_handle_domain_irq(domain, 1);
        irq_exit();
        local_irq_restore(flags);
    }
    bool requested() const { return irq_to_desc(virq)->action != nullptr; }
};

// What each port's service found: pending work counts down, each call is
// logged by the port's letter.
struct served {
    static inline std::string order;
    static inline int pending[UART_NR];
    static inline bool always_busy;
    static inline std::vector<unsigned long> when;

    static int handle(uart_port* port)
    {
        order += char('A' + port->line - 7);
        when.push_back((unsigned long)jiffies);
        if (always_busy)
            return 1;
        if (pending[port->line] > 0) {
            --pending[port->line];
            return 1;
        }
        return 0;
    }
    static void reset()
    {
        order.clear();
        when.clear();
        always_busy = false;
        for (int& p : pending)
            p = 0;
    }
};

class SharedIrq : public ::testing::Test {
protected:
    void SetUp() override
    {
        served::reset();
        for (unsigned i : {7u, 8u}) {
            uart_port* p = &port_table[i].port;
            saved[i - 7] = *p;
            p->irq = line.virq;
            p->irq_flags = 0;
            p->name = i == 7 ? "ttyS7" : "ttyS8";
            p->handle_irq = served::handle;
        }
    }
    void TearDown() override
    {
        for (unsigned i : {7u, 8u})
            port_table[i].port = saved[i - 7];
    }
    serial8250_port* a() { return &port_table[7]; }
    serial8250_port* b() { return &port_table[8]; }
    test_line line;
    uart_port saved[2];
};

TEST_F(SharedIrq, TwoPortsOneHandlerOneRequest)
{
    ASSERT_NE(line.virq, 0u);
    ASSERT_EQ(a()->driver_ops->setup_irq(a()), 0);
    EXPECT_TRUE(line.requested());
    ASSERT_EQ(b()->driver_ops->setup_irq(b()), 0);
    EXPECT_EQ(irq_to_desc(line.virq)->action->next, nullptr) << "one request for the line";

    // A has one byte of work, B two: the walk goes round until a whole pass
    // finds nothing to do.
    served::pending[7] = 1;
    served::pending[8] = 2;
    line.raise();
    EXPECT_EQ(served::order, "ABABAB");
    EXPECT_EQ(served::pending[7], 0);
    EXPECT_EQ(served::pending[8], 0);

    // Stopping the first port keeps the line for the second.
    a()->driver_ops->release_irq(a());
    EXPECT_TRUE(line.requested());
    served::reset();
    served::pending[8] = 1;
    line.raise();
    EXPECT_EQ(served::order, "BB");

    // Stopping the last frees the line.
    b()->driver_ops->release_irq(b());
    EXPECT_FALSE(line.requested());
}

TEST_F(SharedIrq, APortThatAlwaysHasWorkEndsThePassLoop)
{
    ASSERT_EQ(a()->driver_ops->setup_irq(a()), 0);
    served::always_busy = true;
    line.raise();
    EXPECT_EQ(served::order.size(), 514u);
    a()->driver_ops->release_irq(a());
    EXPECT_FALSE(line.requested());
}

TEST_F(SharedIrq, APortWithoutInterruptNeedsNoRequest)
{
    a()->port.irq = 0;
    EXPECT_EQ(a()->driver_ops->setup_irq(a()), 0);
    EXPECT_FALSE(line.requested());
    a()->driver_ops->release_irq(a());
}

// The poll period: frame time times FIFO size plus 20 ms, in ticks (at
// least 1); above 6 ticks half of it less 2, else 1.
TEST_F(SharedIrq, PollPeriodsInTicks)
{
    struct period_case {
        unsigned frame_ns;
        unsigned fifo;
        unsigned long ticks;
    };
    const period_case cases[] = {
        {86806, 16, 1},     // 115200 baud, 10-bit frames: 21.4 ms
        {1041667, 64, 2},   // 9600 baud: 86.7 ms
        {1041667, 128, 5},  // 153 ms: 15 ticks
        {0, 0, 1},
    };
    for (const period_case& c : cases) {
        uart_port p{};
        p.char_frame_ns = c.frame_ns;
        p.fifo_size = c.fifo;
        EXPECT_EQ(serial8250_poll_period(&p), c.ticks) << c.frame_ns << " ns x " << c.fifo;
    }
}

// How many ticks apart a timer that re-arms itself d ticks ahead runs: the
// reference for the poll timer.
std::vector<unsigned long> reference_runs(unsigned long d)
{
    struct ref_timer {
        timer t;
        unsigned long d;
        std::vector<unsigned long> runs;
    };
    static ref_timer* self;
    ref_timer r{};
    r.d = d;
    self = &r;
    timer_setup(&r.t, [](timer*) {
        self->runs.push_back((unsigned long)jiffies);
        mod_timer(&self->t, jiffies + self->d);
    }, 0);
    mod_timer(&r.t, jiffies + d);
    msleep(100);
    timer_delete_sync(&r.t);
    return r.runs;
}

TEST_F(SharedIrq, APortWithoutInterruptIsPolledAtItsPeriod)
{
    for (const auto& [frame_ns, fifo, period] : {std::tuple{86806u, 16u, 1ul}, std::tuple{1041667u, 64u, 2ul}}) {
        std::vector<unsigned long> ref = reference_runs(period);
        ASSERT_GE(ref.size(), 4u);
        served::reset();
        serial8250_port* up = a();
        up->port.irq = 0;
        up->port.char_frame_ns = frame_ns;
        up->port.fifo_size = fifo;
        unsigned long start = (unsigned long)jiffies;
        up->driver_ops->setup_timer(up);
        EXPECT_EQ(up->poll_timer.expires, start + period);
        msleep(100);
        up->driver_ops->release_irq(up);
        ASSERT_GE(served::when.size(), 4u) << period;
        for (size_t i = 1; i < served::when.size(); ++i)
            EXPECT_EQ(served::when[i] - served::when[i - 1], ref[1] - ref[0]) << "period " << period << ", run " << i;
        // Release stopped the timer.
        size_t calls = served::when.size();
        msleep(50);
        EXPECT_EQ(served::when.size(), calls);
    }
}

}  // namespace
