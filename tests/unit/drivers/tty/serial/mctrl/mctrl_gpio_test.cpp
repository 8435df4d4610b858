// Modem-control lines on GPIOs: which lines are requested from the device's
// properties, driving and reading them as TIOCM_* bits, the edge interrupts
// that turn into modem-status events, and the absent record.
//
// The lines are those of a chip of the tests' own, line i for modem line i,
// found through a lookup table under the device's name; each line's
// interrupt is a line of a software interrupt domain.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/gpio_consumer.h>
#include <orvek/gpio_machine.h>
#include <orvek/interrupt.h>
#include <orvek/irq.h>
#include <orvek/irqdesc.h>
#include <orvek/irqdomain.h>
#include <orvek/serial_8250.h>
#include <orvek/serial_mctrl_gpio.h>

#include "8250.h"
#include "drivers/tty/serial/settings/prop_node.h"
#include "drivers/tty/serial/settings/serial_line.h"
#include "lib/test_support.h"
#include "support/gpio_test_chip.h"

namespace {

using namespace orvek;
using serial_test::prop_node;

const char* const line_names[UART_GPIO_MAX] = {"cts", "dsr", "dcd", "rng", "rts", "dtr"};

// A software interrupt domain with one line per GPIO line; its chip needs
// nothing done to wake the system.
struct gpio_irqs {
    irq_domain* domain = nullptr;
    static inline irq_chip chip;
    static int map(irq_domain*, unsigned virq, unsigned long)
    {
        chip = dummy_irq_chip;
        chip.flags |= CHIP_SKIP_SET_WAKE;
        irq_set_chip_and_handler(virq, &chip, handle_simple_irq);
        return 0;
    }
    static constexpr irq_domain_ops ops = {.map = map};
    gpio_irqs() { domain = irq_domain_create_linear(nullptr, UART_GPIO_MAX, &ops, nullptr); }
    ~gpio_irqs()
    {
        for (unsigned i = 0; i < UART_GPIO_MAX; i++)
            if (unsigned v = irq_find_mapping(domain, i))
                irq_dispose_mapping(v);
        irq_domain_remove(domain);
    }
    unsigned virq(unsigned i) { return irq_create_mapping(domain, i); }
    // One edge of line i, delivered as the platform's entry would.
    void raise(unsigned i)
    {
        unsigned long flags = local_irq_save();
        irq_enter();
        generic_handle_domain_irq(domain, i);
        irq_exit();
        local_irq_restore(flags);
    }
    bool enabled(unsigned i) { return irq_to_desc(virq(i))->depth == 0; }
    bool requested(unsigned i) { return irq_to_desc(virq(i))->action != nullptr; }
};

// The interrupt each line's to_irq gives, or its error.
int line_irq_of[UART_GPIO_MAX];

// The serial line of the line-setting tests, on a hardware device whose
// properties name the GPIO lines each test lists.
class MctrlGpio : public serial_test::SerialLine {
protected:
    void SetUp() override
    {
        serial_test::SerialLine::SetUp();
        libtest::init_device(&hw, "uart-hw");
        hw.fwnode = &node.fw;
        port.dev = &hw;
        ASSERT_NE(irqs.domain, nullptr);
        ASSERT_EQ(chip.add("mctrl-lines", UART_GPIO_MAX), 0);
        chip.gc.to_irq = [](gpio_chip*, unsigned line) { return line_irq_of[line]; };
        chip.gc.set_multiple = [](gpio_chip* gc, unsigned long* mask, unsigned long* bits) {
            auto* t = test_support::gpio_test_chip::of(gc);
            t->calls.push_back("set multiple");
            for (unsigned i = 0; i < UART_GPIO_MAX; i++)
                if (*mask & (1ul << i))
                    t->level[i] = (*bits >> i) & 1;
        };
        table = static_cast<gpio_lookup_table*>(
            calloc(1, sizeof(gpio_lookup_table) + (UART_GPIO_MAX + 1) * sizeof(gpio_lookup_entry)));
        table->dev_id = "uart-hw";
        gpiod_add_lookup_table(table);
    }
    void TearDown() override
    {
        devres_release_all(&hw);
        gpiod_remove_lookup_table(table);
        free(table);
        chip.remove();
        serial_test::SerialLine::TearDown();
    }
    // The device names these lines at index idx, each line of the chip at
    // level 0.
    void wire(std::initializer_list<unsigned> lines, unsigned idx = 0)
    {
        for (unsigned i : lines) {
            node.props.push_back({std::string(line_names[i]) + "-gpios", {1, i, 0}});
            table->table[wired++] = {"mctrl-lines", u16(i), line_names[i], idx, 0};
            line_irq_of[i] = int(irqs.virq(i));
        }
    }
    void wire_all(unsigned idx = 0)
    {
        wire({UART_GPIO_CTS, UART_GPIO_DSR, UART_GPIO_DCD, UART_GPIO_RNG, UART_GPIO_RTS, UART_GPIO_DTR}, idx);
    }
    // The wired line's chip is not registered yet.
    void defer(unsigned i)
    {
        for (unsigned k = 0; k < wired; k++)
            if (table->table[k].chip_hwnum == i)
                table->table[k].key = "later-chip";
    }
    int& value(unsigned i) { return chip.level[i]; }
    gpio_desc* line(unsigned i) { return chip.desc(i); }
    bool requested(unsigned i) { return gpiochip_is_requested(&chip.gc, i) != nullptr; }
    // Changes an input and raises its edge interrupt.
    void edge(unsigned i, int v)
    {
        value(i) = v;
        irqs.raise(i);
    }

    prop_node node;
    device hw{};
    gpio_irqs irqs;
    test_support::gpio_test_chip chip;
    gpio_lookup_table* table = nullptr;
    unsigned wired = 0;
};

TEST_F(MctrlGpio, OnlyTheNamedLinesAreRequested)
{
    wire({UART_GPIO_RTS});
    modem_gpio_lines* g = mctrl_gpio_init(&port, 0);
    ASSERT_FALSE(IS_ERR_OR_NULL(g));
    EXPECT_EQ(g->port, &port);
    EXPECT_EQ(chip.calls, std::vector<std::string>{"out 4 0"}) << "the output requested low";
    for (unsigned i = 0; i < UART_GPIO_MAX; i++) {
        SCOPED_TRACE(line_names[i]);
        EXPECT_EQ(requested(i), i == UART_GPIO_RTS);
        EXPECT_EQ(mctrl_gpio_to_gpiod(g, mctrl_gpio_idx(i)), i == UART_GPIO_RTS ? line(i) : nullptr);
        EXPECT_EQ(g->line_irq[i], 0u);
    }
    // No input lines: the word is left as it is.
    unsigned mctrl = TIOCM_CTS | TIOCM_CAR;
    EXPECT_EQ(mctrl_gpio_get(g, &mctrl), TIOCM_CTS | TIOCM_CAR);
    EXPECT_EQ(mctrl, TIOCM_CTS | TIOCM_CAR);
}

TEST_F(MctrlGpio, InputsGetDisabledEdgeInterruptsAndOutputsStartLow)
{
    wire_all(2);
    for (int& v : chip.level)
        v = 1;
    modem_gpio_lines* g = mctrl_gpio_init(&port, 2);
    ASSERT_FALSE(IS_ERR_OR_NULL(g));
    for (unsigned i = 0; i < UART_GPIO_MAX; i++) {
        SCOPED_TRACE(line_names[i]);
        bool input = i < UART_GPIO_RTS;
        EXPECT_TRUE(requested(i)) << "the lines of index 2";
        EXPECT_EQ(chip.out[i], !input);
        if (!input) {
            EXPECT_EQ(value(i), 0) << "outputs start low";
        }
        EXPECT_EQ(g->line_irq[i], input ? irqs.virq(i) : 0u);
        EXPECT_EQ(irqs.requested(i), input);
        if (input) {
            EXPECT_FALSE(irqs.enabled(i));
            EXPECT_EQ(irq_to_desc(irqs.virq(i))->action->flags & IRQ_REQ_TRIGGER_MASK, IRQ_TYPE_EDGE_BOTH);
            EXPECT_STREQ(irq_to_desc(irqs.virq(i))->action->name, "uart-hw");
        }
    }
}

TEST_F(MctrlGpio, EachLineIsDrivenOrReadAsItsBit)
{
    wire_all();
    modem_gpio_lines* g = mctrl_gpio_init(&port, 0);
    ASSERT_FALSE(IS_ERR_OR_NULL(g));
    struct line_case {
        unsigned idx;
        unsigned bit;
    };
    const line_case table[] = {
        {UART_GPIO_CTS, TIOCM_CTS}, {UART_GPIO_DSR, TIOCM_DSR}, {UART_GPIO_DCD, TIOCM_CAR},
        {UART_GPIO_RNG, TIOCM_RNG}, {UART_GPIO_RTS, TIOCM_RTS}, {UART_GPIO_DTR, TIOCM_DTR},
    };
    for (const line_case& c : table) {
        SCOPED_TRACE(line_names[c.idx]);
        bool output = c.idx >= UART_GPIO_RTS;
        if (output) {
            // Only this output is driven high; both are set in one call.
            chip.calls.clear();
            mctrl_gpio_set(g, c.bit | TIOCM_CTS);
            EXPECT_EQ(value(UART_GPIO_RTS), c.idx == UART_GPIO_RTS);
            EXPECT_EQ(value(UART_GPIO_DTR), c.idx == UART_GPIO_DTR);
            EXPECT_EQ(chip.calls, std::vector<std::string>{"set multiple"});
        } else {
            for (unsigned i = 0; i < UART_GPIO_RTS; i++)
                value(i) = i == c.idx;
        }
        // Every bit of its kind follows the lines; the others stay.
        unsigned word = TIOCM_OUT1 | (output ? TIOCM_CTS | TIOCM_DSR | TIOCM_CAR | TIOCM_RNG : TIOCM_RTS | TIOCM_DTR);
        unsigned got = output ? mctrl_gpio_get_outputs(g, &word) : mctrl_gpio_get(g, &word);
        unsigned others = output ? TIOCM_CTS | TIOCM_DSR | TIOCM_CAR | TIOCM_RNG : TIOCM_RTS | TIOCM_DTR;
        EXPECT_EQ(got, TIOCM_OUT1 | others | c.bit);
        EXPECT_EQ(word, got);
    }
}

TEST_F(MctrlGpio, EnablingTwiceEnablesEachInterruptOnce)
{
    wire_all();
    value(UART_GPIO_DSR) = 1;
    modem_gpio_lines* g = mctrl_gpio_init(&port, 0);
    ASSERT_FALSE(IS_ERR_OR_NULL(g));
    mctrl_gpio_enable_ms(g);
    mctrl_gpio_enable_ms(g);
    EXPECT_TRUE(g->status_irqs_on);
    EXPECT_EQ(g->last_status, TIOCM_DSR);
    for (unsigned i = 0; i < UART_GPIO_RTS; i++) {
        EXPECT_TRUE(irqs.enabled(i));
        EXPECT_EQ(irq_to_desc(irqs.virq(i))->depth, 0u);
    }

    mctrl_gpio_disable_ms_sync(g);
    mctrl_gpio_disable_ms_no_sync(g);
    for (unsigned i = 0; i < UART_GPIO_RTS; i++)
        EXPECT_EQ(irq_to_desc(irqs.virq(i))->depth, 1u);

    // Wake-up only while modem-status interrupts are on.
    mctrl_gpio_enable_irq_wake(g);
    EXPECT_EQ(irq_to_desc(irqs.virq(UART_GPIO_CTS))->wake_depth, 0u);
    mctrl_gpio_enable_ms(g);
    mctrl_gpio_enable_irq_wake(g);
    EXPECT_EQ(irq_to_desc(irqs.virq(UART_GPIO_CTS))->wake_depth, 1u);
    mctrl_gpio_disable_irq_wake(g);
    EXPECT_EQ(irq_to_desc(irqs.virq(UART_GPIO_CTS))->wake_depth, 0u);
    mctrl_gpio_disable_ms_sync(g);
}

TEST_F(MctrlGpio, CarrierDropHangsUpAWatchingLine)
{
    wire({UART_GPIO_DCD});
    value(UART_GPIO_DCD) = 1;
    modem_gpio_lines* g = mctrl_gpio_init(&port, 0);
    ASSERT_FALSE(IS_ERR_OR_NULL(g));
    port.status |= USTAT_CARRIER_WATCH;  // CLOCAL clear
    mctrl_gpio_enable_ms(g);

    edge(UART_GPIO_DCD, 0);
    wq_boot::run_queued_work();
    EXPECT_EQ(port.icount.dcd, 1u);
    EXPECT_NE(serial_test::joined().find("ld.dcd 0"), std::string::npos);
    EXPECT_NE(serial_test::joined().find("hangup"), std::string::npos);
    mctrl_gpio_disable_ms_sync(g);
}

TEST_F(MctrlGpio, RingAndDataSetReadyCountRisingEdgesOnly)
{
    wire({UART_GPIO_RNG, UART_GPIO_DSR, UART_GPIO_CTS});
    modem_gpio_lines* g = mctrl_gpio_init(&port, 0);
    ASSERT_FALSE(IS_ERR_OR_NULL(g));
    mctrl_gpio_enable_ms(g);

    edge(UART_GPIO_RNG, 1);
    EXPECT_EQ(port.icount.rng, 1u);
    edge(UART_GPIO_RNG, 0);
    EXPECT_EQ(port.icount.rng, 1u);
    edge(UART_GPIO_DSR, 1);
    edge(UART_GPIO_DSR, 0);
    EXPECT_EQ(port.icount.dsr, 1u);
    // CTS counts both ways.
    edge(UART_GPIO_CTS, 1);
    edge(UART_GPIO_CTS, 0);
    EXPECT_EQ(port.icount.cts, 2u);
    // An edge without a change is no event.
    irqs.raise(UART_GPIO_CTS);
    EXPECT_EQ(port.icount.cts, 2u);
    EXPECT_EQ(g->last_status, 0u);
    mctrl_gpio_disable_ms_sync(g);
}

TEST_F(MctrlGpio, SetUpErrorsAreReturned)
{
    {
        libtest::log_capture log;
        wire({UART_GPIO_DCD}, 1);
        line_irq_of[UART_GPIO_DCD] = -ENXIO;
        modem_gpio_lines* g = mctrl_gpio_init(&port, 1);
        ASSERT_TRUE(IS_ERR(g));
        EXPECT_EQ(PTR_ERR(g), -ENXIO);
        EXPECT_NE(log.text().find("failed to find corresponding irq for dcd (idx=1, err=-6)"), std::string::npos)
            << log.text();
    }
    devres_release_all(&hw);  // the managed line of the failed set-up
    line_irq_of[UART_GPIO_DCD] = int(irqs.virq(UART_GPIO_DCD));
    defer(UART_GPIO_DCD);
    modem_gpio_lines* g = mctrl_gpio_init(&port, 1);
    ASSERT_TRUE(IS_ERR(g));
    EXPECT_EQ(PTR_ERR(g), -EPROBE_DEFER);
}

TEST_F(MctrlGpio, FreeGivesBackInterruptsAndLines)
{
    wire({UART_GPIO_CTS, UART_GPIO_RTS});
    modem_gpio_lines* g = mctrl_gpio_init(&port, 0);
    ASSERT_FALSE(IS_ERR_OR_NULL(g));
    ASSERT_TRUE(irqs.requested(UART_GPIO_CTS));
    mctrl_gpio_free(&hw, g);
    EXPECT_FALSE(irqs.requested(UART_GPIO_CTS));
    EXPECT_FALSE(requested(UART_GPIO_CTS));
    EXPECT_FALSE(requested(UART_GPIO_RTS));
}

// The 8250 engine's registers as a test sees them: MCR keeps what was
// written, MSR answers what the test sets.
unsigned reg_mcr, reg_msr;
unsigned test_reg_read(uart_port*, int offset) { return offset == UART_MCR ? reg_mcr : offset == UART_MSR ? reg_msr : 0; }
void test_reg_write(uart_port*, int offset, int value)
{
    if (offset == UART_MCR)
        reg_mcr = unsigned(value);
}

TEST_F(MctrlGpio, The8250PortDrivesAndReadsItsGpiosWithItsRegisters)
{
    wire({UART_GPIO_RTS, UART_GPIO_DTR, UART_GPIO_DCD});
    serial8250_port up{};
    up.port.reg_read = test_reg_read;
    up.port.reg_write = test_reg_write;
    reg_mcr = reg_msr = 0;
    up.modem_gpios = mctrl_gpio_init(&port, 0);
    ASSERT_FALSE(IS_ERR_OR_NULL(up.modem_gpios));

    // Writes reach the register and the output lines alike.
    serial8250_do_set_mctrl(&up.port, TIOCM_RTS);
    EXPECT_EQ(reg_mcr, unsigned(UART_MCR_RTS));
    EXPECT_EQ(value(UART_GPIO_RTS), 1);
    EXPECT_EQ(value(UART_GPIO_DTR), 0);

    // Reads OR the output lines into MCR.
    reg_mcr = UART_MCR_OUT2;
    value(UART_GPIO_DTR) = 1;
    EXPECT_EQ(serial8250_in_MCR(&up), unsigned(UART_MCR_OUT2 | UART_MCR_DTR | UART_MCR_RTS));

    // The modem status merges MSR with the input lines.
    reg_msr = UART_MSR_CTS;
    value(UART_GPIO_DCD) = 1;
    EXPECT_EQ(serial8250_do_get_mctrl(&up.port), TIOCM_CTS | TIOCM_CAR);
    value(UART_GPIO_DCD) = 0;
    EXPECT_EQ(serial8250_do_get_mctrl(&up.port), TIOCM_CTS);

    // Modem-status interrupts of the port switch the line interrupts too.
    serial8250_enable_ms(&up.port);
    EXPECT_TRUE(irqs.enabled(UART_GPIO_DCD));
    EXPECT_TRUE(up.ier & UART_IER_MSI);
}

TEST_F(MctrlGpio, AbsentRecordChangesNothing)
{
    unsigned word = TIOCM_RTS | TIOCM_CAR;
    EXPECT_EQ(mctrl_gpio_get(nullptr, &word), TIOCM_RTS | TIOCM_CAR);
    EXPECT_EQ(mctrl_gpio_get_outputs(nullptr, &word), TIOCM_RTS | TIOCM_CAR);
    EXPECT_EQ(mctrl_gpio_to_gpiod(nullptr, UART_GPIO_RTS), nullptr);
    mctrl_gpio_set(nullptr, TIOCM_RTS);
    mctrl_gpio_enable_ms(nullptr);
    mctrl_gpio_disable_ms_sync(nullptr);
    mctrl_gpio_disable_ms_no_sync(nullptr);
    mctrl_gpio_enable_irq_wake(nullptr);
    mctrl_gpio_disable_irq_wake(nullptr);
    mctrl_gpio_free(&hw, nullptr);
    EXPECT_EQ(word, TIOCM_RTS | TIOCM_CAR);
    EXPECT_TRUE(chip.calls.empty());
}

TEST_F(MctrlGpio, PortWithoutADeviceHasNoLines)
{
    port.dev = nullptr;
    EXPECT_EQ(mctrl_gpio_init(&port, 0), nullptr);
}

}  // namespace
