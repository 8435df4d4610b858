// Serial core: the attribute group every serial tty device carries in sysfs
// (the line's settings as TIOCGSERIAL reports them, and the "console"
// switch), and the /proc listing line of each port.
//
// Every attribute takes the line's tty_port mutex: the tty device's driver
// data is that tty_port.
#include <orvek/capability.h>
#include <orvek/console.h>
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/kstrtox.h>
#include <orvek/mutex.h>
#include <orvek/seq_file.h>
#include <orvek/sysfs.h>
#include <orvek/tty_driver.h>
#include <orvek/tty_port.h>

#include "serial_core_internal.h"

namespace orvek {

namespace {

// The device's driver data points at the tty_port embedded in a uart_line_state, so the enclosing
// state is found from the member's address. This holds only for a tty_port that really is the
// tport of a uart_line_state.
uart_line_state* attr_state(device* dev)
{
    return owner_of<&uart_line_state::tport>(dev_to_tty_port(dev));
}

// The line's settings; all zeros when no port is attached.
serial_info attr_info(device* dev)
{
    // Starting from zeros matters because the result of uart_get_info is dropped: a field it
    // leaves unwritten prints as 0 instead of stack garbage. The read of the attribute still
    // succeeds.
    serial_info info{};
    (void)uart_get_info(dev_to_tty_port(dev), &info);
    // The caller gets its own copy. Each attribute read takes a new one, so two files read in turn
    // may show settings from before and after a change.
    return info;
}

// A console is registered while its list link is set.
bool uart_console_registered(const console* con)
{
    // The link is tested under the console list lock, which is dropped before returning. The
    // answer can therefore be out of date by the time the caller acts on it.
    console_list_lock();
    bool registered = con->node.next && !list_empty(&con->node);
    console_list_unlock();
    return registered;
}

// The line of a registered console.
bool uart_console_enabled(const uart_port* port)
{
    // The order matters: console_rec is looked at only once uart_console has accepted the port.
    return uart_console(port) && uart_console_registered(port->console_rec);
}

ssize_t uartclk_show(device* dev, device_attribute*, char* buf)
{
    // The clock is derived from the base rate at 16 clocks per bit: a base_baud of 115200 prints
    // 1843200.
    return sysfs_emit(buf, "%d\n", attr_info(dev).base_baud * 16);
}

ssize_t type_show(device* dev, device_attribute*, char* buf) { return sysfs_emit(buf, "%d\n", attr_info(dev).type); }

ssize_t line_show(device* dev, device_attribute*, char* buf) { return sysfs_emit(buf, "%d\n", attr_info(dev).line); }

ssize_t port_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "0x%lX\n", static_cast<unsigned long>(attr_info(dev).port));
}

ssize_t irq_show(device* dev, device_attribute*, char* buf) { return sysfs_emit(buf, "%d\n", attr_info(dev).irq); }

ssize_t flags_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "0x%X\n", static_cast<unsigned>(attr_info(dev).flags));
}

ssize_t xmit_fifo_size_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%d\n", attr_info(dev).xmit_fifo_size);
}

ssize_t close_delay_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%d\n", int(attr_info(dev).close_delay));
}

ssize_t closing_wait_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%d\n", int(attr_info(dev).closing_wait));
}

ssize_t custom_divisor_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%d\n", attr_info(dev).custom_divisor);
}

ssize_t io_type_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%d\n", int(attr_info(dev).io_type));
}

ssize_t iomem_base_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "0x%lX\n", static_cast<unsigned long>(attr_info(dev).iomem_base));
}

ssize_t iomem_reg_shift_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%d\n", int(attr_info(dev).iomem_reg_shift));
}

ssize_t console_show(device* dev, device_attribute*, char* buf)
{
    uart_line_state* state = attr_state(dev);
    // Stays false when no port is attached, so such a line reads as N and not as an error.
    bool enabled = false;
    {
        mutex_guard guard(&state->tport.mutex);
        uart_port* uport = uart_port_check(state);
        if (uport)
            enabled = uart_console_enabled(uport);
    }
    return sysfs_emit(buf, "%c\n", enabled ? 'Y' : 'N');
}

// Registers or unregisters the console of this line; only the console's
// own line can be switched on.
ssize_t console_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    bool user;
    // The text is parsed before any lock is taken, so malformed input returns the parser's error
    // with nothing changed.
    int ret = kstrtobool(buf, &user);
    if (ret)
        return ret;
    uart_line_state* state = attr_state(dev);
    // Held until return on every path, so two writers to the same line cannot both see the old
    // registration state and both act on it. The console list lock nests inside this mutex.
    mutex_guard guard(&state->tport.mutex);
    uart_port* uport = uart_port_check(state);
    if (!uport)
        return -ENXIO;
    // Only a real change does any work. Writing 1 to a registered console, or 0 to an unregistered
    // one, falls through and reports success.
    if (uart_console(uport)) {
        bool registered = uart_console_registered(uport->console_rec);
        if (registered && !user) {
            ret = unregister_console(uport->console_rec);
            if (ret < 0)
                return ret;
        } else if (!registered && user) {
            // Set before register_console so that the flag is already in place while registration
            // runs.
            uport->console_rereg = 1;
            register_console(uport->console_rec);
        }
    } else if (user) {
        // Asking for a console on a line that is not one fails, while writing 0 there succeeds
        // because it is already off.
        return -ENOENT;
    }
    // Returning the full count marks the whole write as consumed; a smaller value would make the
    // writer send the rest again.
    return ssize_t(count);
}

// The name is used twice, as the suffix of the variable and, turned into a string, as the sysfs
// file name. Renaming an entry thus renames the file user space sees.
#define UART_ATTR(attr_name, attr_mode, show_fn, store_fn) \
    device_attribute dev_attr_##attr_name = {.attr = {.name = #attr_name, .mode = attr_mode}, .show = show_fn, .store = store_fn}

UART_ATTR(uartclk, 0444, uartclk_show, nullptr);
UART_ATTR(type, 0444, type_show, nullptr);
UART_ATTR(line, 0444, line_show, nullptr);
UART_ATTR(port, 0444, port_show, nullptr);
UART_ATTR(irq, 0444, irq_show, nullptr);
UART_ATTR(flags, 0444, flags_show, nullptr);
UART_ATTR(xmit_fifo_size, 0444, xmit_fifo_size_show, nullptr);
UART_ATTR(close_delay, 0444, close_delay_show, nullptr);
UART_ATTR(closing_wait, 0444, closing_wait_show, nullptr);
UART_ATTR(custom_divisor, 0444, custom_divisor_show, nullptr);
UART_ATTR(io_type, 0444, io_type_show, nullptr);
UART_ATTR(iomem_base, 0444, iomem_base_show, nullptr);
UART_ATTR(iomem_reg_shift, 0444, iomem_reg_shift_show, nullptr);
UART_ATTR(console, 0644, console_show, console_store);

#undef UART_ATTR

// The list ends at the nullptr, so a new attribute must be added above it; defining it with
// UART_ATTR alone does not make it appear.
attribute* tty_dev_attrs[] = {
    &dev_attr_uartclk.attr,
    &dev_attr_type.attr,
    &dev_attr_line.attr,
    &dev_attr_port.attr,
    &dev_attr_irq.attr,
    &dev_attr_flags.attr,
    &dev_attr_xmit_fifo_size.attr,
    &dev_attr_close_delay.attr,
    &dev_attr_closing_wait.attr,
    &dev_attr_custom_divisor.attr,
    &dev_attr_io_type.attr,
    &dev_attr_iomem_base.attr,
    &dev_attr_iomem_reg_shift.attr,
    &dev_attr_console.attr,
    nullptr,
};

// ---- /proc listing -------------------------------------------------------------------

// Appends the signal name when the bit is present; the first one is
// separated from the counters by a blank instead of a bar.
void uart_proc_signal(seq_file* m, bool present, const char* name, bool* first)
{
    if (!present)
        return;
    seq_putc(m, *first ? ' ' : '|');
    seq_puts(m, name);
    *first = false;
}

// Prints one line for a port, or nothing at all when none is attached. The index is not checked
// here; uart_proc_show keeps it below line_count.
void uart_line_info(seq_file* m, uart_driver* drv, int i)
{
    uart_line_state* state = drv->lines + i;
    tty_port* port = &state->tport;
    mutex_guard guard(&port->mutex);
    uart_port* uport = uart_port_check(state);
    if (!uport)
        return;

    // Chooses which address is printed. An I/O port at 0x3F8 gives "port:000003F8", a
    // memory-mapped one at 0xFE001000 gives "mmio:0xFE001000".
    bool mmio = uport->io_type >= IO_MEM;
    // "unknown" covers both a driver without a type hook and a hook that returns null.
    const char* type_name = uport->ops->type ? uport->ops->type(uport) : nullptr;
    seq_printf(m, "%d: uart:%s %s%08llX irq:%d", int(uport->line), type_name ? type_name : "unknown",
               mmio ? "mmio:0x" : "port:",
               mmio ? static_cast<unsigned long long>(uport->phys_base)
                    : static_cast<unsigned long long>(uport->io_base),
               int(uport->irq));

    if (uport->type == PORT_TYPE_UNKNOWN) {
        seq_putc(m, '\n');
        return;
    }

    // Other readers get only the identifying part of the line, and the hardware is neither powered
    // up nor read for them.
    if (capable(CAP_SYS_ADMIN)) {
        // The power state is saved so a sleeping port can be woken for the modem-status read and
        // then put back. Both changes happen outside the port lock, and both are skipped if the
        // port was already on.
        u32 pm_state = state->power_state;
        if (pm_state != PM_ON)
            uart_change_pm(state, PM_ON);
        unsigned int status;
        {
            uart_port_lock_guard lock(uport);
            status = uport->ops->get_mctrl(uport);
        }
        if (pm_state != PM_ON)
            uart_change_pm(state, pm_state);

        const uart_counters& c = uport->icount;
        seq_printf(m, " tx:%d rx:%d", int(c.tx), int(c.rx));
        // Error counters appear only when non-zero: with two framing errors and no others, just "
        // fe:2" follows tx and rx.
        if (c.frame)
            seq_printf(m, " fe:%d", int(c.frame));
        if (c.parity)
            seq_printf(m, " pe:%d", int(c.parity));
        if (c.brk)
            seq_printf(m, " brk:%d", int(c.brk));
        if (c.overrun)
            seq_printf(m, " oe:%d", int(c.overrun));
        if (c.buf_overrun)
            seq_printf(m, " bo:%d", int(c.buf_overrun));

        bool first = true;
        // RTS and DTR are outputs and come from the stored mctrl; the inputs come from the status
        // just read. With RTS, CTS and CD set the result is " RTS|CTS|CD"; with none set nothing
        // is added.
        uart_proc_signal(m, uport->mctrl & TIOCM_RTS, "RTS", &first);
        uart_proc_signal(m, status & TIOCM_CTS, "CTS", &first);
        uart_proc_signal(m, uport->mctrl & TIOCM_DTR, "DTR", &first);
        uart_proc_signal(m, status & TIOCM_DSR, "DSR", &first);
        uart_proc_signal(m, status & TIOCM_CAR, "CD", &first);
        uart_proc_signal(m, status & TIOCM_RNG, "RI", &first);
    }
    seq_putc(m, '\n');
}

}  // namespace

// A const object at namespace scope is local to its file by default in C++, so other files can
// link to this one only if an earlier declaration makes it extern.
const attribute_group tty_dev_attr_group = {
    .attrs = tty_dev_attrs,
};

int uart_proc_show(seq_file* m, void* v)
{
    // The seq_file item is the tty_driver, whose driver_state must hold the uart_driver that owns
    // the lines.
    auto* ttydrv = static_cast<tty_driver*>(v);
    auto* drv = static_cast<uart_driver*>(ttydrv->driver_state);
    seq_printf(m, "serinfo:1.0 driver%s%s revision:%s\n", "", "", "");
    for (int i = 0; i < drv->line_count; i++)
        uart_line_info(m, drv, i);
    return 0;
}

}  // namespace orvek
