// Modem-control lines on GPIOs: which lines are requested from the device's
// properties, driving and reading them as TIOCM_* bits, the edge interrupts
// that turn into modem-status events, and the absent record.
//
// The GPIO provider is the tests' own: the consumer calls are wrapped at
// link time (test.cmake), and each line is a test_gpio with a value and an
// interrupt of a software interrupt domain.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/gpio_consumer.h>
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

namespace orvek {
// A line of the test provider.
struct gpio_desc {
    std::string con_id;
    unsigned idx;
    unsigned flags;
    int value;
    int irq;  // or a negative error of gpiod_to_irq
};
}  // namespace orvek

namespace {

using namespace orvek;
using serial_test::prop_node;

// What the provider has for the device under test, by function name.
std::map<std::string, gpio_desc> provider;
// An error the look-up of a function gives instead of its line.
std::map<std::string, int> lookup_error;
std::vector<std::string> gpio_calls;

}  // namespace

using orvek::device;
using orvek::gpio_array;
using orvek::gpio_desc;
using orvek::gpiod_flags;
extern "C" {
gpio_desc* __wrap__ZN5orvek29devm_gpiod_get_index_optionalEPNS_6deviceEPKcjNS_11gpiod_flagsE(
    device*, const char* con_id, unsigned idx, gpiod_flags flags)
{
    auto err = lookup_error.find(con_id);
    if (err != lookup_error.end())
        return static_cast<gpio_desc*>(orvek::ERR_PTR(err->second));
    auto it = provider.find(con_id);
    if (it == provider.end())
        return nullptr;
    it->second.idx = idx;
    it->second.flags = flags;
    gpio_calls.push_back(std::string("get ") + con_id + " " + std::to_string(unsigned(flags)));
    return &it->second;
}
void __wrap__ZN5orvek14devm_gpiod_putEPNS_6deviceEPNS_9gpio_descE(device*, gpio_desc* desc)
{
    gpio_calls.push_back("put " + desc->con_id);
}
int __wrap__ZN5orvek15gpiod_get_valueEPKNS_9gpio_descE(const gpio_desc* desc) { return desc->value; }
int __wrap__ZN5orvek21gpiod_set_array_valueEjPPNS_9gpio_descEPNS_10gpio_arrayEPm(unsigned count, gpio_desc** descs,
                                                                                gpio_array*, unsigned long* bits)
{
    std::string call = "set";
    for (unsigned i = 0; i < count; i++) {
        descs[i]->value = int((*bits >> i) & 1);
        call += " " + descs[i]->con_id + "=" + std::to_string(descs[i]->value);
    }
    gpio_calls.push_back(call);
    return 0;
}
int __wrap__ZN5orvek12gpiod_to_irqEPKNS_9gpio_descE(const gpio_desc* desc) { return desc->irq; }
}

namespace {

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

// The serial line of the line-setting tests, on a hardware device whose
// properties name the GPIO lines each test lists.
class MctrlGpio : public serial_test::SerialLine {
protected:
    void SetUp() override
    {
        serial_test::SerialLine::SetUp();
        provider.clear();
        lookup_error.clear();
        gpio_calls.clear();
        libtest::init_device(&hw, "uart-hw");
        hw.fwnode = &node.fw;
        port.dev = &hw;
        ASSERT_NE(irqs.domain, nullptr);
    }
    void TearDown() override
    {
        devres_release_all(&hw);
        serial_test::SerialLine::TearDown();
    }
    // The device names these lines, each one the provider has, at value 0.
    void wire(std::initializer_list<unsigned> lines)
    {
        for (unsigned i : lines) {
            node.props.push_back({std::string(line_names[i]) + "-gpios", {1, i, 0}});
            provider[line_names[i]] = gpio_desc{line_names[i], 0, 0, 0, int(irqs.virq(i))};
        }
    }
    void wire_all() { wire({UART_GPIO_CTS, UART_GPIO_DSR, UART_GPIO_DCD, UART_GPIO_RNG, UART_GPIO_RTS, UART_GPIO_DTR}); }
    gpio_desc& line(unsigned i) { return provider[line_names[i]]; }
    // Changes an input and raises its edge interrupt.
    void edge(unsigned i, int value)
    {
        line(i).value = value;
        irqs.raise(i);
    }

    prop_node node;
    device hw{};
    gpio_irqs irqs;
};

TEST_F(MctrlGpio, OnlyTheNamedLinesAreRequested)
{
    wire({UART_GPIO_RTS});
    modem_gpio_lines* g = mctrl_gpio_init(&port, 0);
    ASSERT_FALSE(IS_ERR_OR_NULL(g));
    EXPECT_EQ(g->port, &port);
    EXPECT_EQ(gpio_calls, std::vector<std::string>{"get rts 3"});
    for (unsigned i = 0; i < UART_GPIO_MAX; i++) {
        SCOPED_TRACE(line_names[i]);
        EXPECT_EQ(mctrl_gpio_to_gpiod(g, mctrl_gpio_idx(i)), i == UART_GPIO_RTS ? &line(i) : nullptr);
        EXPECT_EQ(g->line_irq[i], 0u);
    }
    // No input lines: the word is left as it is.
    unsigned mctrl = TIOCM_CTS | TIOCM_CAR;
    EXPECT_EQ(mctrl_gpio_get(g, &mctrl), TIOCM_CTS | TIOCM_CAR);
    EXPECT_EQ(mctrl, TIOCM_CTS | TIOCM_CAR);
}

TEST_F(MctrlGpio, InputsGetDisabledEdgeInterruptsAndOutputsStartLow)
{
    wire_all();
    modem_gpio_lines* g = mctrl_gpio_init(&port, 2);
    ASSERT_FALSE(IS_ERR_OR_NULL(g));
    for (unsigned i = 0; i < UART_GPIO_MAX; i++) {
        SCOPED_TRACE(line_names[i]);
        bool input = i < UART_GPIO_RTS;
        EXPECT_EQ(line(i).idx, 2u);
        EXPECT_EQ(line(i).flags, input ? unsigned(GPIOD_IN) : unsigned(GPIOD_OUT_LOW));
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
            gpio_calls.clear();
            mctrl_gpio_set(g, c.bit | TIOCM_CTS);
            EXPECT_EQ(line(UART_GPIO_RTS).value, c.idx == UART_GPIO_RTS);
            EXPECT_EQ(line(UART_GPIO_DTR).value, c.idx == UART_GPIO_DTR);
            EXPECT_EQ(gpio_calls.size(), 1u);
        } else {
            for (unsigned i = 0; i < UART_GPIO_RTS; i++)
                line(i).value = i == c.idx;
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
    line(UART_GPIO_DSR).value = 1;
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
    line(UART_GPIO_DCD).value = 1;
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
        wire({UART_GPIO_DCD});
        line(UART_GPIO_DCD).irq = -ENXIO;
        modem_gpio_lines* g = mctrl_gpio_init(&port, 1);
        ASSERT_TRUE(IS_ERR(g));
        EXPECT_EQ(PTR_ERR(g), -ENXIO);
        EXPECT_NE(log.text().find("failed to find corresponding irq for dcd (idx=1, err=-6)"), std::string::npos)
            << log.text();
    }
    lookup_error["dcd"] = -EPROBE_DEFER;
    modem_gpio_lines* g = mctrl_gpio_init(&port, 0);
    ASSERT_TRUE(IS_ERR(g));
    EXPECT_EQ(PTR_ERR(g), -EPROBE_DEFER);
}

TEST_F(MctrlGpio, FreeGivesBackInterruptsAndLines)
{
    wire({UART_GPIO_CTS, UART_GPIO_RTS});
    modem_gpio_lines* g = mctrl_gpio_init(&port, 0);
    ASSERT_FALSE(IS_ERR_OR_NULL(g));
    ASSERT_TRUE(irqs.requested(UART_GPIO_CTS));
    gpio_calls.clear();
    mctrl_gpio_free(&hw, g);
    EXPECT_FALSE(irqs.requested(UART_GPIO_CTS));
    EXPECT_EQ(gpio_calls, (std::vector<std::string>{"put cts", "put rts"}));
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
    EXPECT_EQ(line(UART_GPIO_RTS).value, 1);
    EXPECT_EQ(line(UART_GPIO_DTR).value, 0);

    // Reads OR the output lines into MCR.
    reg_mcr = UART_MCR_OUT2;
    line(UART_GPIO_DTR).value = 1;
    EXPECT_EQ(serial8250_in_MCR(&up), unsigned(UART_MCR_OUT2 | UART_MCR_DTR | UART_MCR_RTS));

    // The modem status merges MSR with the input lines.
    reg_msr = UART_MSR_CTS;
    line(UART_GPIO_DCD).value = 1;
    EXPECT_EQ(serial8250_do_get_mctrl(&up.port), TIOCM_CTS | TIOCM_CAR);
    line(UART_GPIO_DCD).value = 0;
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
    EXPECT_TRUE(gpio_calls.empty());
}

TEST_F(MctrlGpio, PortWithoutADeviceHasNoLines)
{
    port.dev = nullptr;
    EXPECT_EQ(mctrl_gpio_init(&port, 0), nullptr);
}

}  // namespace
