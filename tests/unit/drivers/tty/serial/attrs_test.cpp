// The attribute files of serial tty devices ("type", "line", ..., "console")
// and suspend and resume of a line whose tty device may wake the system.
#include <cstring>
#include <string>

#include <orvek/console.h>
#include <orvek/irq.h>
#include <orvek/irqdomain.h>
#include <orvek/kernfs.h>
#include <orvek/page_layout.h>
#include <orvek/seq_file.h>
#include <orvek/tty_driver.h>
#include <orvek/pm_wakeup.h>
#include <orvek/sysfs.h>

#include "tty_internal.h"
#include "tty_attr_files.h"
#include "uart_fixture.h"

// Link-time wrapper (test.cmake) of orvek::device_may_wakeup: the devices
// listed here may wake the system.
namespace {
// Null means that no device may wake the system. A test that sets this must reset it before
// dropping its device reference, because the pointer would otherwise carry over into later tests.
const orvek::device* wake_capable;
}
// The part after __wrap_ is the mangled name of device_may_wakeup(const device*) in namespace
// orvek, and extern "C" keeps the compiler from mangling it again. Changing the namespace, name or
// parameter of the real function changes its symbol, and this name must follow.
extern "C" bool __wrap__ZN5orvek17device_may_wakeupEPKNS_6deviceE(const orvek::device* dev)
{
    // The test of dev comes first because a null dev would otherwise equal an unset wake_capable
    // and count as able to wake.
    return dev && dev == wake_capable;
}

namespace {

using namespace orvek;
using uart_test::fake_uart;

// data is the address of the number given to tty_device(), which stays alive for the whole search.
int match_devt(device* dev, const void* data) { return dev->devt == *static_cast<const orvek::dev_t*>(data); }

// The tty device of the line, with a reference.
device* tty_device(orvek::dev_t devt) { return class_find_device(&tty_class, nullptr, &devt, match_devt); }

using tty_attr_test::expected_attr;
using tty_attr_test::find_attr;
using tty_attr_test::show;
using tty_attr_test::store;

bool has_file(device* dev, const char* name)
{
    // The lookup takes a reference, which is given back at once; after that kn is only compared
    // with null, not dereferenced.
    kernfs_node* kn = kernfs_find_and_get_ns(dev->kobj.dir_node, name, nullptr);
    kernfs_put(kn);
    return kn != nullptr;
}

// Walks the circular list until it is back at the head. Entries are matched by the address of
// their node, so another console of the same name does not count.
bool console_listed(const console* con)
{
    bool listed = false;
    for (list_head* p = console_list.next; p != &console_list; p = p->next)
        listed |= p == &con->node;
    return listed;
}


using SerialAttrs = uart_test::SerialCoreTest;

TEST_F(SerialAttrs, EveryFileShowsTheLinesSettings)
{
    fake_uart& u = make();
    init_port(u, 2);
    u.port.irq = 17;
    u.port.reg_shift = 2;
    u.port.custom_divisor = 5;
    u.port.flags = UPORT_SKIP_TEST | UPORT_ALIAS_115200;
    ASSERT_EQ(add(u), 0);
    // This value is shown as the plain number 65535, not converted to a time.
    state(2)->tport.closing_wait = ASYNC_CLOSING_WAIT_NONE;
    // HZ / 2 jiffies are half a second, and the file counts in hundredths of a second, hence "50"
    // in the table.
    state(2)->tport.close_delay = HZ / 2;

    device* dev = tty_device(line_dev(2));
    ASSERT_NE(dev, nullptr);
    EXPECT_TRUE(device_can_wakeup(dev));
    char flags[32];
    // Formatted from the port after add(), so the expected text follows whatever flags the port
    // holds once registered.
    std::snprintf(flags, sizeof flags, "0x%X\n", unsigned(u.port.flags));
    const expected_attr table[] = {
        {"uartclk", 0444, "1843200\n"},
        {"type", 0444, "4\n"},
        {"line", 0444, "2\n"},
        {"port", 0444, "0x0\n"},
        {"irq", 0444, "17\n"},
        {"flags", 0444, flags},
        {"xmit_fifo_size", 0444, "16\n"},
        {"close_delay", 0444, "50\n"},
        {"closing_wait", 0444, "65535\n"},
        {"custom_divisor", 0444, "5\n"},
        {"io_type", 0444, "2\n"},
        {"iomem_base", 0444, "0xE0004700\n"},
        {"iomem_reg_shift", 0444, "2\n"},
        {"console", 0644, "N\n"},
    };
    for (const expected_attr& e : table) {
        SCOPED_TRACE(e.name);
        // Ends the test on a missing attribute, since the next line dereferences the result.
        ASSERT_NE(find_attr(dev, e.name), nullptr);
        EXPECT_EQ(find_attr(dev, e.name)->attr.mode, e.mode);
        EXPECT_TRUE(has_file(dev, e.name));
        EXPECT_EQ(show(dev, e.name), e.text);
    }
    put_device(dev);
}

TEST_F(SerialAttrs, ConsoleSwitchOfANonConsoleLine)
{
    fake_uart& u = make();
    init_port(u, 0);
    ASSERT_EQ(add(u), 0);
    device* dev = tty_device(line_dev(0));
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(show(dev, "console"), "N\n");
    // No console belongs to this line, so there is nothing to switch on. Switching off succeeds
    // and returns the bytes consumed: "0\n" gives 2.
    EXPECT_EQ(store(dev, "console", "1"), -ENOENT);
    EXPECT_EQ(store(dev, "console", "0\n"), 2);
    EXPECT_EQ(store(dev, "console", "maybe"), -EINVAL);
    put_device(dev);
}

TEST_F(SerialAttrs, ConsoleSwitchUnregistersAndRegistersTheConsole)
{
    // As "console=ttyU1" would: re-registration finds the line preferred.
    ASSERT_EQ(add_preferred_console("ttyU", 1, nullptr), 0);
    console con{};
    std::strcpy(con.name, "ttyU");
    con.write = [](console*, const char*, unsigned) {};
    con.flags = CON_ENABLED;
    con.index = 1;
    // Set before add(), which is what puts the console on the list checked below.
    drv_.console_rec = &con;

    fake_uart& u = make();
    init_port(u, 1);
    ASSERT_EQ(add(u), 0);
    device* dev = tty_device(line_dev(1));
    ASSERT_NE(dev, nullptr);
    ASSERT_TRUE(console_listed(&con));
    EXPECT_EQ(show(dev, "console"), "Y\n");

    EXPECT_EQ(store(dev, "console", "n"), 1);
    EXPECT_FALSE(console_listed(&con));
    EXPECT_EQ(show(dev, "console"), "N\n");
    // Switching off what is off changes nothing.
    EXPECT_EQ(store(dev, "console", "0"), 1);

    EXPECT_EQ(store(dev, "console", "y"), 1);
    EXPECT_TRUE(console_listed(&con));
    EXPECT_EQ(u.port.console_rereg, 1);
    EXPECT_EQ(show(dev, "console"), "Y\n");

    put_device(dev);
    // con is a local variable, so the line is removed and the driver's pointer cleared before the
    // function returns.
    remove(u);
    drv_.console_rec = nullptr;
}

TEST_F(SerialAttrs, DetachedLineShowsZerosAndRefusesTheSwitch)
{
    fake_uart& u = make();
    init_port(u, 3);
    ASSERT_EQ(add(u), 0);
    device* dev = tty_device(line_dev(3));
    ASSERT_NE(dev, nullptr);
    // The device outlives the port only while removal is under way; the
    // line record without a port answers as such a device would.
    uart_port* saved = state(3)->attached;
    state(3)->attached = nullptr;
    EXPECT_EQ(show(dev, "type"), "0\n");
    EXPECT_EQ(show(dev, "iomem_base"), "0x0\n");
    EXPECT_EQ(show(dev, "console"), "N\n");
    // Even "0", which an attached line accepts, is refused when there is no port.
    EXPECT_EQ(store(dev, "console", "0"), -ENXIO);
    // Reattach the port so that the line record is whole again when the test ends.
    state(3)->attached = saved;
    put_device(dev);
}

// ---- The /proc listing of the serial tty driver ---------------------------------

TEST_F(SerialAttrs, ProcListingShowsEachAttachedPort)
{
    fake_uart& u = make();
    init_port(u, 1);
    ASSERT_EQ(add(u), 0);
    u.port.icount.tx = 5;
    u.port.icount.rx = 7;
    u.port.icount.frame = 2;
    u.port.mctrl = TIOCM_RTS | TIOCM_DTR;
    u.modem_inputs = TIOCM_CAR | TIOCM_DSR;
    fake_uart& none = make();
    init_port(none, 3);
    ASSERT_EQ(add(none), 0);
    // Changed after add(), so the port stays attached and is still listed, but its entry ends
    // after the irq.
    none.port.type = PORT_TYPE_UNKNOWN;
    // Drops the calls made while adding, leaving only those of the listing.
    u.calls.clear();

    char buf[512];
    seq_file m{};
    m.buf = buf;
    m.size = sizeof buf;
    ASSERT_NE(drv_.tty_drv->ops->proc_show, nullptr);
    EXPECT_EQ(drv_.tty_drv->ops->proc_show(&m, drv_.tty_drv), 0);
    EXPECT_EQ(std::string(buf, m.count),
              "serinfo:1.0 driver revision:\n"
              "1: uart:FAKE16 mmio:0xE0004600 irq:0 tx:5 rx:7 fe:2 RTS|DTR|DSR|CD\n"
              "3: uart:FAKE16 mmio:0xE0004800 irq:0\n");
    // The powered-off line is woken for its modem status and put back.
    EXPECT_EQ(u.calls, (std::vector<std::string>{"pm 0 3", "pm 3 0"}));
}

// ---- A line whose tty device may wake the system ----------------------------------

// An interrupt whose chip needs nothing done to wake the system.
struct wake_line {
    irq_domain* domain = nullptr;
    unsigned virq = 0;
    // Static because map() has no wake_line object to work on and hands out the chip's address.
    static inline irq_chip chip;
    static int map(irq_domain*, unsigned v, unsigned long)
    {
        chip = dummy_irq_chip;
        chip.flags |= CHIP_SKIP_SET_WAKE;
        irq_set_chip_and_handler(v, &chip, handle_simple_irq);
        return 0;
    }
    static constexpr irq_domain_ops ops = {.map = map};
    wake_line()
    {
        domain = irq_domain_create_linear(nullptr, 2, &ops, nullptr);
        // Maps hardware interrupt 1 of the two in the domain. virq stays 0 if either step fails,
        // so a test must check it first.
        virq = domain ? irq_create_mapping(domain, 1) : 0;
    }
    // The mapping belongs to the domain and is therefore disposed of before it.
    ~wake_line()
    {
        if (virq)
            irq_dispose_mapping(virq);
        if (domain)
            irq_domain_remove(domain);
    }
    // Needs a valid virq, because the looked-up data is dereferenced unchecked.
    bool armed() const { return irq_get_irq_data(virq)->common->state & IRQ_DATA_WAKEUP; }
};

TEST_F(SerialAttrs, WakeCapableLineIsOnlyArmedAcrossSuspend)
{
    wake_line line;
    ASSERT_NE(line.virq, 0u);
    fake_uart& u = make();
    init_port(u, 0);
    ASSERT_EQ(add(u), 0);
    u.port.irq = line.virq;
    device* dev = tty_device(line_dev(0));
    ASSERT_NE(dev, nullptr);
    wake_capable = dev;
    u.calls.clear();

    EXPECT_EQ(uart_suspend_port(&drv_, &u.port), 0);
    EXPECT_TRUE(line.armed());
    // The port is neither marked suspended nor called at all; only the interrupt's wake state
    // changes.
    EXPECT_EQ(u.port.suspended, 0);
    EXPECT_TRUE(u.calls.empty());

    EXPECT_EQ(uart_resume_port(&drv_, &u.port), 0);
    EXPECT_FALSE(line.armed());
    EXPECT_TRUE(u.calls.empty());

    wake_capable = nullptr;
    // The port must not keep naming an interrupt that the destructor of line is about to dispose
    // of.
    u.port.irq = 0;
    put_device(dev);
}

TEST_F(SerialAttrs, LineThatMayNotWakeIsPoweredOffAndOn)
{
    fake_uart& u = make();
    init_port(u, 0);
    ASSERT_EQ(add(u), 0);
    u.calls.clear();
    // Start from a known state, so that suspend has a change to make: "pm 3 0" is the new state,
    // off, followed by the old one, on.
    state(0)->power_state = PM_ON;

    EXPECT_EQ(uart_suspend_port(&drv_, &u.port), 0);
    EXPECT_EQ(u.port.suspended, 1);
    EXPECT_EQ(state(0)->power_state, PM_OFF);
    EXPECT_EQ(uart_test::count(u.calls, "pm 3 0"), 1);
    // Not open: nothing is shut down, and nothing is started at resume.
    EXPECT_EQ(uart_test::count(u.calls, "shutdown"), 0);

    EXPECT_EQ(uart_resume_port(&drv_, &u.port), 0);
    EXPECT_EQ(u.port.suspended, 0);
    EXPECT_EQ(uart_test::count(u.calls, "startup"), 0);
}

}  // namespace
