// The 8250 port engine's console writer and console set-up, the
// "rx_trig_bytes" attribute and the clock change of a live port.
#include <orvek/console.h>
#include <orvek/delay.h>
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/iomap.h>
#include <orvek/irqflags.h>
#include <orvek/kstrtox.h>
#include <orvek/mutex.h>
#include <orvek/pci.h>
#include <orvek/rwsem.h>
#include <orvek/serial_8250.h>
#include <orvek/serial_core.h>
#include <orvek/sprintf.h>
#include <orvek/sysfs.h>
#include <orvek/termios.h>
#include <orvek/tty.h>
#include <orvek/tty_port.h>

#include "8250.h"

namespace orvek {

namespace {

// One attempt: up to 10,000 LSR polls 1 us apart; true once the bits are set.
bool wait_for_lsr(serial8250_port* up, u16 bits)
{
    // All the requested bits must be set in the same reading. Giving up takes at least 10 ms, and
    // the caller decides whether to try again.
    for (unsigned int tmout = 10000; tmout; --tmout) {
        if ((serial_lsr_in(up) & bits) == bits)
            return true;
        udelay(1);
    }
    return false;
}

// Brings back the line settings of a console port that lost power in
// suspend.
void serial8250_console_restore(serial8250_port* up)
{
    uart_port* port = &up->port;
    kernel_termios termios{};
    console* co = port->console_rec;
    tty_struct* tty = port->line_rec ? port->line_rec->tport.tty : nullptr;
    // The console's own saved settings come first, then those of the open tty. With neither,
    // termios stays zeroed and the rate is whatever serial8250_get_baud_rate makes of that.
    if (co && co->cflag) {
        termios.c_cflag = co->cflag;
        termios.c_ispeed = co->ispeed;
        termios.c_ospeed = co->ospeed;
    } else if (tty) {
        termios.c_cflag = tty->termios.c_cflag;
        termios.c_ispeed = tty->termios.c_ispeed;
        termios.c_ospeed = tty->termios.c_ospeed;
    }
    unsigned int baud = serial8250_get_baud_rate(port, &termios, nullptr);
    unsigned int frac;
    unsigned int quot = serial8250_get_divisor(port, baud, &frac);
    serial8250_set_divisor(port, baud, quot, frac);
    // LCR is written after the divisor, so the port ends up with its stored line format whatever
    // the latch access left there.
    serial_out(up, UART_LCR, up->lcr);
    serial8250_out_MCR(up, up->mcr | UART_MCR_DTR | UART_MCR_RTS);
}

// Fills the FIFO tx_load_size characters per wait for THRE; a line feed
// takes two slots (carriage return first).
void serial8250_console_fifo_write(serial8250_port* up, const char* s, unsigned int count)
{
    const char* end = s + count;
    unsigned int fifosize = up->tx_load_size;
    bool cr_sent = false;
    unsigned int tx_count = 0;
    while (s != end) {
        // One attempt per FIFO slot, so a slow line gets time to drain a full load. If the bit
        // still does not appear, writing goes on rather than hanging the console.
        for (unsigned int i = 0; i < fifosize; ++i)
            if (wait_for_lsr(up, UART_LSR_THRE))
                break;
        unsigned int i = 0;
        for (; i < fifosize && s != end; ++i) {
            // cr_sent outlives the chunk, so a line feed can be split across two loads. With a
            // load size of 2, "a\nb" goes out as 'a' and carriage return, then line feed and 'b'.
            if (*s == '\n' && !cr_sent) {
                serial_out(up, UART_TX, '\r');
                cr_sent = true;
            } else {
                serial_out(up, UART_TX, static_cast<unsigned char>(*s++));
                cr_sent = false;
            }
        }
        // The count of the last chunk, which may be short, sets the length of the final wait. It
        // stays 0 for an empty string.
        tx_count = i;
    }
    // Let the last chunk leave: one attempt per character written.
    for (unsigned int i = 0; i < tx_count; ++i)
        if (wait_for_lsr(up, UART_LSR_THRE))
            break;
}

unsigned int serial8250_console_probe_baud(uart_port* port)
{
    serial8250_port* up = up_to_u8250p(port);
    unsigned int lcr = serial_in(up, UART_LCR);
    // Opening the latch by OR keeps the word format bits in place; the saved LCR closes it again
    // before the divisor is used.
    serial_out(up, UART_LCR, int(lcr | UART_LCR_DLAB));
    unsigned int dll = serial_in(up, UART_DLL);
    unsigned int dlm = serial_in(up, UART_DLM);
    serial_out(up, UART_LCR, int(lcr));
    unsigned int quot = (dlm << 8) | dll;
    // An unprogrammed latch gives no rate: keep the default.
    if (!quot)
        return 9600;
    // With a 1843200 Hz clock and divisor 12 this is 115200 / 12, or 9600.
    return (port->uartclk / 16) / quot;
}

// ---- "rx_trig_bytes" ---------------------------------------------------------------------

uart_port* attr_port(device* dev)
{
    // The driver data is the tty_port embedded in the line state, so the enclosing object leads to
    // the port. The result may be null, and the callers look it up with the tty_port's mutex held.
    auto* tport = static_cast<tty_port*>(dev_get_drvdata(dev));
    return owner_of<&uart_line_state::tport>(tport)->attached;
}

bool port_has_trigger_fifo(const serial8250_port* up)
{
    return (up->capabilities & UART_CAP_FIFO) && up->port.fifo_size > 1;
}

ssize_t rx_trig_bytes_show(device* dev, device_attribute*, char* buf)
{
    mutex_guard guard(&dev_to_tty_port(dev)->mutex);
    uart_port* port = attr_port(dev);
    if (!port)
        return -EINVAL;
    serial8250_port* up = up_to_u8250p(port);
    if (!port_has_trigger_fifo(up) || port->type > PORT_MAX_8250)
        return -EINVAL;
    // The trigger field indexes the levels: with FCR 0x81 on a 16550A the index is 2 and the
    // answer 8. A zero entry means the type lists no levels.
    unsigned int bytes = uart_config[port->type].rxtrig_bytes[up->fcr >> UART_FCR_R_TRIG_SHIFT];
    if (!bytes)
        return -EOPNOTSUPP;
    return sysfs_emit(buf, "%d\n", int(bytes));
}

ssize_t rx_trig_bytes_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    if (!count)
        return -EINVAL;
    u8 bytes;
    // Input above 255 or not a decimal number is refused before the lock is taken.
    int ret = kstrtou8(buf, 10, &bytes);
    if (ret < 0)
        return ret;

    mutex_guard guard(&dev_to_tty_port(dev)->mutex);
    uart_port* port = attr_port(dev);
    if (!port)
        return -EINVAL;
    serial8250_port* up = up_to_u8250p(port);
    if (!port_has_trigger_fifo(up) || port->type > PORT_MAX_8250)
        return -EINVAL;
    const u8* levels = uart_config[port->type].rxtrig_bytes;
    if (!levels[0])
        return -EOPNOTSUPP;
    // The deepest level whose byte count does not exceed the request.
    unsigned int level = 1;
    // A request of 10 on a 16550A passes 4 and 8, stops at 14 with level 3, and the step back
    // gives 2, which is 8 bytes. A request below the second level, even 0, ends at level 0.
    while (level < UART_FCR_R_TRIG_MAX_STATE && bytes >= levels[level])
        ++level;
    --level;

    // This discards queued bytes and leaves the FIFOs off, so the FCR write below is what turns
    // them on again with the new level. up->fcr is updated too, because the show method reads it.
    serial8250_clear_fifos(up);
    up->fcr = u8((up->fcr & ~UART_FCR_R_TRIG_MASK) | (level << UART_FCR_R_TRIG_SHIFT));
    serial_out(up, UART_FCR, up->fcr);
    return ssize_t(count);
}

device_attribute dev_attr_rx_trig_bytes = {
    .attr = {.name = "rx_trig_bytes", .mode = 0644},
    .show = rx_trig_bytes_show,
    .store = rx_trig_bytes_store,
};

// The null entry ends the list for sysfs.
attribute* serial8250_dev_attrs[] = {&dev_attr_rx_trig_bytes.attr, nullptr};

}  // namespace

const attribute_group serial8250_dev_attr_group = {
    .attrs = serial8250_dev_attrs,
};

// ---- Console ------------------------------------------------------------------------------

void serial8250_console_putchar(uart_port* port, unsigned char ch)
{
    serial8250_port* up = up_to_u8250p(port);
    wait_for_xmitr(up, UART_LSR_THRE);
    serial_out(up, UART_TX, ch);
}

void serial8250_console_write(serial8250_port* up, const char* s, unsigned int count)
{
    uart_port* port = &up->port;
    irq_save_guard guard;

    // The interrupt handler must not see the transmitter empty meanwhile.
    unsigned int ier = serial_in(up, UART_IER);
    // Clears all interrupt enables but keeps the unit-enable bit where there is one, since without
    // it the UART could not send.
    serial_out(up, UART_IER, (up->capabilities & UART_CAP_UUE) ? UART_IER_UUE : 0);

    // A scratch register that lost its canary lost the line settings too.
    if (up->suspend_canary && serial_in(up, UART_SCR) != up->suspend_canary) {
        serial8250_console_restore(up);
        // Cleared so that the settings are restored once per loss and not on every later message.
        up->suspend_canary = 0;
    }

    serial8250_em485* em485 = up->rs485_emulation;
    if (em485) {
        // The driver is switched on here just if transmission was stopped, and the matching test
        // below switches it off again, so a transmission already under way keeps the line.
        if (em485->tx_stopped)
            up->rs485_start_tx_hook(up);
        mdelay(port->rs485.rts_delay_before_ms);
    }

    // The chunked writer needs a working, enabled FIFO and an initialised port. It does not look
    // at flow control, so ports with UPORT_CONS_FLOW go character by character, as do early
    // messages before the port is opened.
    bool use_fifo = (up->capabilities & UART_CAP_FIFO) && !(up->capabilities & UART_CAP_MINI) &&
                    up->tx_load_size > 1 && (up->fcr & UART_FCR_ENABLE_FIFO) && port->line_rec &&
                    tty_port_initialized(&port->line_rec->tport) && !(port->flags & UPORT_CONS_FLOW);
    if (use_fifo)
        serial8250_console_fifo_write(up, s, count);
    else
        uart_console_write(port, s, count, serial8250_console_putchar);

    // Waits for the shift register as well as the holding register; otherwise the RS-485 driver
    // could be turned off in the middle of the last character.
    wait_for_xmitr(up, BOTH_EMPTY);

    if (em485) {
        mdelay(port->rs485.rts_delay_after_ms);
        if (em485->tx_stopped)
            up->rs485_stop_tx_hook(up);
    }

    // The saved enables return just after the transmitter has gone idle.
    serial_out(up, UART_IER, int(ier));
    // Modem-status changes seen while waiting are handled now.
    if (up->msr_saved)
        serial8250_modem_status(up);
}

int serial8250_console_setup(uart_port* port, char* options, bool probe)
{
    // A port with neither address cannot be accessed yet, so the set-up fails before any register
    // is read.
    if (!port->io_base && !port->mem_base)
        return -ENODEV;
    int baud = 9600;
    int bits = 8;
    int parity = 'n';
    int flow = 'n';
    // Given options win over probing. With neither, the port runs at 9600 with 8 data bits, no
    // parity and no flow control.
    if (options)
        uart_parse_options(options, &baud, &parity, &bits, &flow);
    else if (probe)
        baud = int(serial8250_console_probe_baud(port));
    return uart_set_options(port, port->console_rec, baud, parity, bits, flow);
}

int serial8250_console_exit(uart_port*) { return 0; }

// ---- Clock change ---------------------------------------------------------------------------

void serial8250_update_uartclk(uart_port* port, unsigned int uartclk)
{
    serial8250_port* up = up_to_u8250p(port);
    tty_port* tport = &port->line_rec->tport;
    tty_struct* tty = tty_port_tty_get(tport);
    // With no tty there are no line settings to recompute, so storing the clock is enough.
    // line_rec itself must already be set.
    if (!tty) {
        mutex_guard guard(&tport->mutex);
        port->uartclk = uartclk;
        return;
    }

    {
        // The termios lock is taken before the port mutex; it keeps the settings steady while the
        // divisor is worked out from them.
        rwsem_write_guard termios_held(&tty->termios_rwsem);
        mutex_guard tport_lock(&tport->mutex);
        if (port->uartclk != uartclk) {
            port->uartclk = uartclk;
            if (tty_port_initialized(tport)) {
                kernel_termios* termios = &tty->termios;
                // The rate is worked out with the new clock already stored, so the divisor follows
                // it: 9600 baud needs 12 at 1843200 Hz and 24 at 3686400 Hz.
                unsigned int baud = serial8250_get_baud_rate(port, termios, nullptr);
                unsigned int frac;
                unsigned int quot = serial8250_get_divisor(port, baud, &frac);
                // Interrupts are off just for the register update, so the handler on this CPU
                // cannot run between the divisor and LCR writes.
                irq_save_guard guard;
                uart_update_timeout(port, termios->c_cflag, baud);
                serial8250_set_divisor(port, baud, quot, frac);
                serial_out(up, UART_LCR, up->lcr);
            }
        }
    }
    // The reference is dropped after the inner block has released both locks, because
    // termios_rwsem lives inside the tty.
    tty_kref_put(tty);
}

// ---- PCI -----------------------------------------------------------------------------------

int serial8250_pci_setup_port(pci_dev* dev, serial8250_port* up, u8 bar, unsigned int offset, int regshift)
{
    // Checked first because bar indexes the mapping table below.
    if (bar >= PCI_STD_NUM_BARS)
        return -EINVAL;
    uart_port* port = &up->port;
    // The kind of BAR decides the access method, and the addresses of the other kind are cleared
    // so that the port does not carry both.
    if (pci_resource_flags(dev, bar) & IORESOURCE_MEM) {
        if (!pcim_iomap(dev, bar, 0) && !pcim_iomap_table(dev))
            return -ENOMEM;
        port->io_type = IO_MEM;
        port->io_base = 0;
        port->phys_base = pci_resource_start(dev, bar) + offset;
        port->mem_base = static_cast<u8*>(pcim_iomap_table(dev)[bar]) + offset;
        port->reg_shift = u8(regshift);
    } else {
        port->io_type = IO_PORT;
        port->io_base = pci_resource_start(dev, bar) + offset;
        port->phys_base = 0;
        port->mem_base = nullptr;
        // regshift applies to memory BARs; port I/O registers are adjacent, so the caller's value
        // is ignored here.
        port->reg_shift = 0;
    }
    return 0;
}

EXPORT_SYMBOL_NS(serial8250_pci_setup_port, SERIAL_8250_PCI);

}  // namespace orvek
