// The serial core: UART drivers as tty drivers. Registration makes the tty
// driver and one line record per line; each registered port is attached to
// its line, configured and given a tty device. The tty operations here move
// output through the line's one-page transmit ring and start and stop the
// hardware around opens, closes and hang-ups.
//
// Operations that run without the line's tty_port mutex reach the port
// through the users count (uart_port_ref): removal waits until no such
// operation is in flight before it detaches the port.
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/console.h>
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/interrupt.h>
#include <orvek/mutex.h>
#include <orvek/of.h>
#include <orvek/page_alloc.h>
#include <orvek/pm_wakeup.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/tty.h>
#include <orvek/tty_port.h>

#include "serial_core_internal.h"

namespace orvek {

namespace {

// Serialises port registration and removal, and with them the lookup and
// creation of controller devices.
DEFINE_MUTEX(port_mutex);

// Wraps an index that has run past the end, which needs UART_XMIT_SIZE to be a power of two: with
// a size of 4096, 4090 + 10 becomes 4.
constexpr u32 RING_MASK = UART_XMIT_SIZE - 1;

uart_line_state* tport_to_state(tty_port* tport) { return container_of(tport, uart_line_state, tport); }

uart_line_state* tty_state(tty_struct* tty) { return static_cast<uart_line_state*>(tty->driver_data); }

// A node that was never linked has a null next, and one that was unlinked and re-initialised
// points to itself; neither is on the console list.
bool console_registered(const console* con) { return con->node.next && con->node.next != &con->node; }

// A referenced port with the port lock held; both are dropped at scope end.
class port_ref_lock {
public:
    // A line without a port gives no reference and takes no lock, and port() then returns null.
    explicit port_ref_lock(uart_line_state* state) : port_(uart_port_ref(state))
    {
        if (port_)
            uart_port_lock_irqsave(port_, &flags_);
    }
    ~port_ref_lock()
    {
        if (port_) {
            // The unlock comes first: the reference is what keeps the port from being detached, so
            // it has to outlast the last use of the port's lock.
            uart_port_unlock_irqrestore(port_, flags_);
            uart_port_unref(port_);
        }
    }
    // A copy would unlock and drop the reference a second time.
    port_ref_lock(const port_ref_lock&) = delete;
    port_ref_lock& operator=(const port_ref_lock&) = delete;
    uart_port* port() const { return port_; }

private:
    uart_port* port_;
    unsigned long flags_ = 0;
};

void uart_port_dtr_rts(uart_port* port, bool raise)
{
    if (raise)
        uart_update_mctrl(port, TIOCM_DTR | TIOCM_RTS, 0);
    else
        uart_update_mctrl(port, 0, TIOCM_DTR | TIOCM_RTS);
}

const char* uart_type(uart_port* port)
{
    const char* str = port->ops->type ? port->ops->type(port) : nullptr;
    return str ? str : "unknown";
}

// Takes the ring's page away (under the port lock when a port is
// referenced) and frees it outside the lock.
void uart_free_ring(uart_line_state* state, bool reset_indices)
{
    u8* buf;
    {
        port_ref_lock ref(state);
        // Only the pointer swap needs the lock. Once buf is null, uart_write and uart_put_char
        // accept nothing, so no new bytes go to the page about to be freed.
        buf = state->tx_ring.buf;
        state->tx_ring.buf = nullptr;
        if (reset_indices)
            state->tx_ring.head = state->tx_ring.tail = 0;
    }
    if (buf)
        free_page(reinterpret_cast<unsigned long>(buf));
}

// Steps 3 to 6 of a line's start: power, ring page, the driver's startup
// and the first line settings.
int uart_port_startup(tty_struct* tty, uart_line_state* state, bool init_hw)
{
    uart_port* port = uart_port_check(state);
    if (!port)
        return -EIO;
    // A positive result means that the line may be opened although no hardware was started.
    // uart_startup passes it on after marking the tty with TTY_IO_ERROR, and uart_open turns it
    // into 0.
    if (port->type == PORT_TYPE_UNKNOWN)
        return 1;

    uart_change_pm(state, PM_ON);

    // Allocated before the port lock is taken, because a GFP_KERNEL allocation may sleep.
    unsigned long page = get_zeroed_page(GFP_KERNEL);
    if (!page)
        return -ENOMEM;
    {
        uart_port_lock_guard guard(port);
        // A page left by an earlier start that did not finish is kept, and the new one is freed
        // below. The indices are zeroed only together with a new page.
        if (!state->tx_ring.buf) {
            state->tx_ring.buf = reinterpret_cast<u8*>(page);
            state->tx_ring.head = state->tx_ring.tail = 0;
            page = 0;
        }
    }
    if (page)
        free_page(page);

    // The ring is in place before this call, since the driver may let its interrupts in here and
    // they may look at the ring.
    int retval = port->ops->startup(port);
    if (retval == 0) {
        console* cons = port->console_rec;
        // The settings the console was set up with are the line's first.
        if (uart_console(port) && cons->cflag) {
            tty->termios.c_cflag = cons->cflag;
            tty->termios.c_ispeed = cons->ispeed;
            tty->termios.c_ospeed = cons->ospeed;
            // Cleared so that the settings are taken over once; uart_shutdown stores the line's
            // current ones here again for the next start.
            cons->cflag = cons->ispeed = cons->ospeed = 0;
        }
        uart_change_line_settings(tty, state, nullptr);
        // No CBAUD bits means speed B0, the request to hang up, so DTR and RTS are not raised.
        // Starts through uart_port_activate pass init_hw as false and skip this step.
        if (init_hw && (tty->termios.c_cflag & CBAUD))
            uart_port_dtr_rts(port, true);
    }

    // A privileged user may still reconfigure a port that did not start.
    if (retval && capable(CAP_SYS_ADMIN))
        return 1;
    return retval;
}

// ---- tty_port hooks -------------------------------------------------------------

int uart_carrier_raised(tty_port* tport)
{
    uart_line_state* state = tport_to_state(tport);
    uart_port* port = uart_port_ref(state);
    // Answering "raised" for a missing port keeps an opener from waiting for a carrier that cannot
    // come.
    if (WARN_ON(!port))
        return 1;
    unsigned int mctrl;
    {
        uart_port_lock_guard guard(port);
        // Modem-status interrupts are switched on before the lines are read, so that a change just
        // after the read is still noticed.
        if (port->ops->enable_ms)
            port->ops->enable_ms(port);
        mctrl = port->ops->get_mctrl(port);
    }
    uart_port_unref(port);
    return (mctrl & TIOCM_CAR) ? 1 : 0;
}

// Works on a counted reference instead of the tty_port mutex, and does nothing on a detached line.
void uart_dtr_rts(tty_port* tport, bool active)
{
    uart_port* port = uart_port_ref(tport_to_state(tport));
    if (!port)
        return;
    uart_port_dtr_rts(port, active);
    uart_port_unref(port);
}

int uart_port_activate(tty_port* tport, tty_struct* tty)
{
    uart_line_state* state = tport_to_state(tport);
    uart_port* port = uart_port_check(state);
    // UPORT_NOT_READY is set while serial_core_register_port or serial_core_unregister_port is at
    // work on the port, and opens are refused during that time.
    if (!port || (port->flags & UPORT_NOT_READY))
        return -ENXIO;
    int ret = uart_startup(tty, state, false);
    // The hardware did not start but the open will succeed, so the line is marked active here;
    // uart_hangup returns early on a line that is not.
    if (ret > 0)
        tty_port_set_active(tport, true);
    return ret;
}

void uart_tty_port_shutdown(tty_port* tport)
{
    uart_line_state* state = tport_to_state(tport);
    uart_port* port = uart_port_check(state);
    if (WARN(!port, "detached port still initialized!\n"))
        return;

    {
        // The order counts from here on: receiving stops, the driver shuts down and its interrupt
        // handler is waited for in uart_port_shutdown, and only then can the ring page be freed
        // and the power taken away.
        uart_port_lock_guard guard(port);
        port->ops->stop_rx(port);
    }
    serial_base_port_shutdown(port);
    uart_port_shutdown(tport);
    tty_port_set_suspended(tport, false);
    uart_free_ring(state, true);
    uart_change_pm(state, PM_OFF);
}

const tty_port_operations uart_tty_port_ops = {
    .carrier_raised = uart_carrier_raised,
    .dtr_rts = uart_dtr_rts,
    .shutdown = uart_tty_port_shutdown,
    .activate = uart_port_activate,
};

// ---- tty operations ----------------------------------------------------------------

int uart_install(tty_driver* driver, tty_struct* tty)
{
    // uart_register_driver stored the UART driver here. The line record picked by the tty's index
    // becomes driver_data, from which the other tty operations find their line.
    auto* drv = static_cast<uart_driver*>(driver->driver_state);
    tty->driver_data = drv->lines + tty->index;
    return tty_standard_install(driver, tty);
}

int uart_open(tty_struct* tty, file* filp)
{
    int retval = tty_port_open(&tty_state(tty)->tport, tty, filp);
    return retval > 0 ? 0 : retval;
}

void uart_close(tty_struct* tty, file* filp)
{
    uart_line_state* state = tty_state(tty);
    if (!state) {
        // Install never completed: only the open count is ours to undo.
        auto* drv = static_cast<uart_driver*>(tty->driver->driver_state);
        tty_port* tport = &drv->lines[tty->index].tport;
        irq_save_guard guard;
        tport->count--;
        return;
    }
    tty_port_close(&state->tport, tty, filp);
}

ssize_t uart_write(tty_struct* tty, const u8* buf, size_t count)
{
    uart_line_state* state = tty_state(tty);
    if (WARN_ON(!state))
        return -EL3HLT;

    port_ref_lock ref(state);
    uart_tx_ring* ring = &state->tx_ring;
    // Without a page the line is not started or has been shut down, and nothing is accepted.
    if (!ring->buf)
        return 0;
    if (!ref.port()) {
        __uart_start(state);
        return 0;
    }

    ssize_t ret = 0;
    while (count) {
        // Free space can wrap round the end, so the copy may take two turns. With a 4096-byte
        // ring, head 4090 and tail 100, a write of 20 bytes copies 6, wraps head to 0 and then
        // copies 14. A full ring ends the loop, and the caller gets a short count.
        u32 c = uart_ring_space_to_end(ring);
        if (count < c)
            c = u32(count);
        if (c == 0)
            break;
        memcpy(ring->buf + ring->head, buf, c);
        ring->head = (ring->head + c) & RING_MASK;
        buf += c;
        count -= c;
        ret += c;
    }
    // Comes after head has moved and still under the port lock, so the driver sees the new bytes
    // when it is told to start.
    __uart_start(state);
    return ret;
}

// Only queues the byte; transmission starts with uart_flush_chars. A result of 0 means that the
// byte was not taken, because the ring is full or gone or the port is detached.
int uart_put_char(tty_struct* tty, u8 ch)
{
    uart_line_state* state = tty_state(tty);
    port_ref_lock ref(state);
    uart_tx_ring* ring = &state->tx_ring;
    if (!ref.port() || !ring->buf || uart_ring_space(ring) == 0)
        return 0;
    ring->buf[ring->head] = ch;
    ring->head = (ring->head + 1) & RING_MASK;
    return 1;
}

void uart_start(tty_struct* tty)
{
    uart_line_state* state = tty_state(tty);
    port_ref_lock ref(state);
    __uart_start(state);
}

void uart_flush_chars(tty_struct* tty) { uart_start(tty); }

// Taken under the port lock when a port is attached, so head and tail belong together. The figure
// may be out of date once the lock is dropped.
unsigned int uart_write_room(tty_struct* tty)
{
    uart_line_state* state = tty_state(tty);
    port_ref_lock ref(state);
    return uart_ring_space(&state->tx_ring);
}

unsigned int uart_chars_in_buffer(tty_struct* tty)
{
    uart_line_state* state = tty_state(tty);
    port_ref_lock ref(state);
    return uart_ring_pending(&state->tx_ring);
}

void uart_stop(tty_struct* tty)
{
    port_ref_lock ref(tty_state(tty));
    if (ref.port())
        ref.port()->ops->stop_tx(ref.port());
}

// Holding the mutex keeps the port attached, because removal clears the attachment under the same
// mutex; no counted reference is needed. A port of unknown type, or one whose driver has no
// break_ctl, reports success without doing anything.
int uart_break_ctl(tty_struct* tty, int break_state)
{
    uart_line_state* state = tty_state(tty);
    mutex_guard guard(&state->tport.mutex);
    uart_port* port = uart_port_check(state);
    if (!port)
        return -EIO;
    if (port->type != PORT_TYPE_UNKNOWN && port->ops->break_ctl)
        port->ops->break_ctl(port, break_state);
    return 0;
}

void uart_set_ldisc(tty_struct* tty)
{
    uart_line_state* state = tty_state(tty);
    if (!tty_port_initialized(&state->tport))
        return;
    mutex_guard guard(&state->tport.mutex);
    uart_port* port = uart_port_check(state);
    if (port && port->ops->set_ldisc)
        port->ops->set_ldisc(port, &tty->termios);
}

int uart_tiocmget(tty_struct* tty)
{
    uart_line_state* state = tty_state(tty);
    mutex_guard guard(&state->tport.mutex);
    uart_port* port = uart_port_check(state);
    if (!port || tty_io_error(tty))
        return -EIO;
    // mctrl remembers the output lines as last set, while get_mctrl reads the hardware for the
    // inputs; the answer joins both.
    unsigned int result = port->mctrl;
    {
        uart_port_lock_guard lock(port);
        result |= port->ops->get_mctrl(port);
    }
    return int(result);
}

int uart_tiocmset(tty_struct* tty, unsigned int set, unsigned int clear)
{
    uart_line_state* state = tty_state(tty);
    mutex_guard guard(&state->tport.mutex);
    uart_port* port = uart_port_check(state);
    if (!port || tty_io_error(tty))
        return -EIO;
    uart_update_mctrl(port, set, clear);
    return 0;
}

int uart_get_icount(tty_struct* tty, serial_icount* icount)
{
    uart_port* port = uart_port_ref(tty_state(tty));
    if (!port)
        return -EIO;
    // The counters are copied in one go under the lock, so that they all belong to the same
    // moment; they are converted after the port has been let go.
    uart_counters c;
    {
        uart_port_lock_guard guard(port);
        c = port->icount;
    }
    uart_port_unref(port);

    icount->cts = s32(c.cts);
    icount->dsr = s32(c.dsr);
    icount->rng = s32(c.rng);
    icount->dcd = s32(c.dcd);
    icount->rx = s32(c.rx);
    icount->tx = s32(c.tx);
    icount->frame = s32(c.frame);
    icount->overrun = s32(c.overrun);
    icount->parity = s32(c.parity);
    icount->brk = s32(c.brk);
    icount->buf_overrun = s32(c.buf_overrun);
    return 0;
}

void uart_hangup(tty_struct* tty)
{
    uart_line_state* state = tty_state(tty);
    tty_port* tport = &state->tport;
    mutex_guard guard(&tport->mutex);
    uart_port* port = uart_port_check(state);
    WARN(!port, "hangup of detached port!\n");

    // A line that is not active has nothing to stop and nobody to wake.
    if (!tty_port_active(tport))
        return;
    // Pending output is dropped and the hardware stopped before the open count, the active flag
    // and the tty pointer are cleared. The waiters are woken last, so that they find the line
    // already closed.
    uart_flush_buffer(tty);
    uart_shutdown(tty, state);
    {
        irq_save_guard irq;
        tport->count = 0;
    }
    tty_port_set_active(tport, false);
    tty_port_tty_set(tport, nullptr);
    // The console's port stays powered, since kernel messages still go out through it after the
    // tty's users are gone.
    if (port && !uart_console(port))
        uart_change_pm(state, PM_OFF);
    wake_up_interruptible(&tport->open_wait);
    wake_up_interruptible(&tport->delta_msr_wait);
}

const tty_driver_ops uart_ops = {
    .install = uart_install,
    .open = uart_open,
    .close = uart_close,
    .write = uart_write,
    .put_char = uart_put_char,
    .flush_chars = uart_flush_chars,
    .write_room = uart_write_room,
    .chars_in_buffer = uart_chars_in_buffer,
    .ioctl = uart_ioctl,
    .set_termios = uart_set_termios,
    .throttle = uart_throttle,
    .unthrottle = uart_unthrottle,
    .stop = uart_stop,
    .start = uart_start,
    .hangup = uart_hangup,
    .break_ctl = uart_break_ctl,
    .flush_buffer = uart_flush_buffer,
    .set_ldisc = uart_set_ldisc,
    .wait_until_sent = uart_wait_until_sent,
    .send_xchar = uart_send_xchar,
    .tiocmget = uart_tiocmget,
    .tiocmset = uart_tiocmset,
    .get_icount = uart_get_icount,
    .get_serial = uart_get_info_user,
    .set_serial = uart_set_info_user,
    .proc_show = uart_proc_show,
};

// ---- Port registration ---------------------------------------------------------------

// The controller device of an attached port of drv with the same hardware
// device and controller number, or null.
device* serial_core_ctrl_find(uart_driver* drv, device* phys_dev, int ctrl_id)
{
    // Callers hold port_mutex, so lines are not attached or detached during the scan. A port that
    // serial_core_remove_one_port has finished with no longer counts, because both its attachment
    // and its port device pointer are cleared.
    for (int i = 0; i < drv->line_count; i++) {
        uart_port* port = drv->lines[i].attached;
        if (!port || !port->base_port_dev)
            continue;
        if (port->dev == phys_dev && port->controller_no == ctrl_id)
            return port->base_port_dev->parent;
    }
    return nullptr;
}

void uart_report_port(uart_port* port)
{
    char address[64];
    switch (port->io_type) {
    case IO_PORT:
        snprintf(address, sizeof(address), "I/O 0x%lx", port->io_base);
        break;
    case IO_HUB6:
        snprintf(address, sizeof(address), "I/O 0x%lx offset 0x%x", port->io_base, unsigned(port->hub_offset));
        break;
    default:
        if (uart_io_is_mmio(port->io_type))
            snprintf(address, sizeof(address), "MMIO 0x%llx", (unsigned long long)port->phys_base);
        else
            strscpy(address, "*unknown*", sizeof(address));
        break;
    }

    const char* dev = port->dev ? dev_name(port->dev) : "";
    const char* sep = port->dev ? ": " : "";
    // The highest plain rate is a sixteenth of the clock: 1843200 gives 115200. With
    // UPORT_EXTRA_RATES the eighth and the quarter are listed too, here 230400 and 460800.
    pr_info("%s%s%s at %s (irq = %d, base_baud = %d) is a %s\n", dev, sep, port->name, address, int(port->irq),
            int(port->uartclk / 16), uart_type(port));
    if (port->flags & UPORT_EXTRA_RATES)
        pr_info("%s%s%s extra baud rates supported: %d, %d", dev, sep, port->name, int(port->uartclk / 8),
                int(port->uartclk / 4));
}

// Probes and powers a port that has registers, and registers its console.
void uart_configure_port(uart_line_state* state, uart_port* port)
{
    // A port with no register address of any kind stays attached but is neither probed nor
    // powered.
    if (!port->io_base && !port->phys_base && !port->mem_base)
        return;

    int flags = 0;
    if (port->flags & UPORT_AUTO_IRQ)
        flags |= UCONF_IRQ;
    if (port->flags & UPORT_CONFIG_AT_ADD) {
        // Unless the type is fixed it is forgotten first, so that config_port has to find it. If
        // it is still unknown afterwards, the port is not reported, powered or made a console.
        if (!(port->flags & UPORT_FIXED_TYPE)) {
            port->type = PORT_TYPE_UNKNOWN;
            flags |= UCONF_TYPE;
        }
        bool cons = uart_console(port);
        // The console lock keeps messages from being printed through this port while config_port
        // is probing its registers.
        if (cons)
            console_lock();
        port->ops->config_port(port, flags);
        if (cons)
            console_unlock();
    }
    if (port->type == PORT_TYPE_UNKNOWN)
        return;

    uart_report_port(port);

    bool cons = uart_console(port);
    if (cons)
        console_lock();
    uart_change_pm(state, PM_ON);
    {
        // A DTR raised by the console's set-up survives.
        uart_port_lock_guard guard(port);
        port->mctrl &= TIOCM_DTR;
        // A port with RS-485 enabled does not get its modem lines written here; uart_rs485_config
        // follows for it.
        if (!(port->rs485.flags & RS485_ENABLED))
            port->ops->set_mctrl(port, port->mctrl);
    }
    uart_rs485_config(port);
    if (cons)
        console_unlock();

    if (port->console_rec && !console_registered(port->console_rec))
        register_console(port->console_rec);
    // uart_console is asked again instead of reusing cons, because registering may just have made
    // this port the console. A console port stays powered.
    if (!uart_console(port))
        uart_change_pm(state, PM_OFF);
}

// Undoes a half-finished attachment. Either allocation may be missing, which kfree accepts, and a
// users count of 0 makes uart_port_ref fail again.
void uart_detach_line(uart_line_state* state, uart_port* port)
{
    kfree(port->tty_attr_groups);
    port->tty_attr_groups = nullptr;
    kfree(port->name);
    port->name = nullptr;
    port->line_rec = nullptr;
    state->attached = nullptr;
    atomic_set(&state->users, 0);
}

int serial_core_add_one_port(uart_driver* drv, uart_port* port)
{
    if (port->line >= unsigned(drv->line_count))
        return -EINVAL;

    uart_line_state* state = drv->lines + port->line;
    tty_port* tport = &state->tport;
    mutex_guard guard(&tport->mutex);
    if (state->attached)
        return -EINVAL;

    // This first reference belongs to the attachment itself and is dropped in
    // serial_core_remove_one_port.
    atomic_set(&state->users, 1);
    __init_waitqueue_head(&state->remove_wait, "&state->remove_wait", nullptr);
    state->attached = port;
    port->line_rec = state;
    // Differs from PM_ON, so that the first uart_change_pm is not taken for a repeat and skipped.
    state->power_state = PM_UNDEFINED;
    port->console_rec = drv->console_rec;
    port->minor = unsigned(drv->tty_drv->first_minor) + port->line;

    // Both allocations come before the port is configured, so that a
    // failure leaves the line as it was.
    port->name = kasprintf(GFP_KERNEL, "%s%d", drv->tty_drv->name, drv->tty_drv->name_base + int(port->line));
    // One entry more than the groups in use: kcalloc zeroes the array, and the last null pointer
    // marks its end.
    unsigned ngroups = port->attr_group ? 3 : 2;
    port->tty_attr_groups =
        static_cast<const attribute_group**>(kcalloc(ngroups, sizeof(*port->tty_attr_groups), GFP_KERNEL));
    if (!port->name || !port->tty_attr_groups) {
        uart_detach_line(state, port);
        return -ENOMEM;
    }
    port->tty_attr_groups[0] = &tty_dev_attr_group;
    if (port->attr_group)
        port->tty_attr_groups[1] = port->attr_group;

    // A device-tree node chosen as stdout makes this line the preferred
    // console.
    if (port->console_rec && port->dev)
        of_console_check(port->dev->of_node, port->console_rec->name, int(port->line));

    tty_port_link_device(tport, drv->tty_drv, port->line);
    uart_configure_port(state, port);
    tport->console = uart_console(port);

    device* tty_dev = tty_port_register_device_attr_serdev(tport, drv->tty_drv, port->line, port->dev, tport,
                                                           port->tty_attr_groups);
    // A tty device that cannot be made is logged but is no failure: the port stays attached, along
    // with its console if it has one.
    if (!IS_ERR(tty_dev))
        device_set_wakeup_capable(tty_dev, true);
    else
        dev_err(port->dev, "Cannot register tty device on line %d\n", int(port->line));
    return 0;
}

void serial_core_remove_one_port(uart_driver* drv, uart_port* port)
{
    uart_line_state* state = drv->lines + port->line;
    tty_port* tport = &state->tport;
    {
        mutex_guard guard(&tport->mutex);
        uart_port* attached = uart_port_check(state);
        if (attached != port)
            dev_alert(port->dev, "Removing wrong port: %p != %p\n", static_cast<void*>(attached),
                      static_cast<void*>(port));
        if (!attached)
            return;
    }

    // The tty device goes first and the hang-up follows, so that the line is not opened anew
    // through its device while the present users are being thrown off.
    tty_port_unregister_device(tport, drv->tty_drv, port->line);
    tty_port_tty_vhangup(tport, false);

    if (uart_console(port))
        unregister_console(port->console_rec);
    if (port->type != PORT_TYPE_UNKNOWN && port->ops->release_port)
        port->ops->release_port(port);
    kfree(port->tty_attr_groups);
    port->tty_attr_groups = nullptr;
    kfree(port->name);
    port->name = nullptr;
    port->type = PORT_TYPE_UNKNOWN;
    port->base_port_dev = nullptr;

    mutex_guard guard(&tport->mutex);
    // Gives up the attachment's own reference. From a count of 0 uart_port_ref fails, while
    // operations already holding a reference finish and the last of them wakes this wait. The
    // attachment is cleared only after that, so nobody loses the port halfway through.
    WARN_ON(atomic_dec_return(&state->users) < 0);
    wait_event(state->remove_wait, !atomic_read(&state->users));
    state->attached = nullptr;
}

}  // namespace

// ---- Port references ------------------------------------------------------------------

uart_port* uart_port_ref(uart_line_state* state)
{
    // The count is 0 when no port is attached or when removal has reached its end, and it must not
    // be raised from there. Each non-null result has to be paired with uart_port_unref.
    if (atomic_inc_not_zero(&state->users))
        return state->attached;
    return nullptr;
}

void uart_port_unref(uart_port* port)
{
    // Fetched before the count drops, because a removal waiting in serial_core_remove_one_port may
    // go on at once and the port may then be gone.
    uart_line_state* state = port->line_rec;
    if (atomic_dec_and_test(&state->users))
        wake_up(&state->remove_wait);
}

// ---- Driver registration --------------------------------------------------------------

int uart_register_driver(uart_driver* drv)
{
    // A driver that is still registered has its line records here; a second registration would
    // lose them. uart_unregister_driver and the failure paths below set the pointer back to null.
    BUG_ON(drv->lines);

    drv->lines = static_cast<uart_line_state*>(
        kcalloc(size_t(unsigned(drv->line_count)), sizeof(uart_line_state), GFP_KERNEL));
    if (!drv->lines)
        return -ENOMEM;

    // TTYD_DYNAMIC_DEV leaves the tty devices to be made one by one as ports are added, in
    // serial_core_add_one_port.
    tty_driver* normal = __tty_alloc_driver(unsigned(drv->line_count), drv->owner, TTYD_REAL_RAW | TTYD_DYNAMIC_DEV);
    if (IS_ERR(normal)) {
        kfree(drv->lines);
        drv->lines = nullptr;
        return int(PTR_ERR(normal));
    }
    drv->tty_drv = normal;

    normal->driver_name = drv->driver_name;
    normal->name = drv->node_prefix;
    normal->major = drv->major;
    normal->first_minor = drv->first_minor;
    normal->type = TTY_DRIVER_TYPE_SERIAL;
    normal->subtype = SERIAL_TYPE_NORMAL;
    normal->init_termios = tty_std_termios;
    // HUPCL makes uart_shutdown lower DTR and RTS, and CLOCAL lets an open go ahead without a
    // carrier.
    normal->init_termios.c_cflag = B9600 | CS8 | CREAD | HUPCL | CLOCAL;
    normal->init_termios.c_ispeed = normal->init_termios.c_ospeed = 9600;
    normal->driver_state = drv;
    tty_set_operations(normal, &uart_ops);

    // The lines are made ready before tty_register_driver, after which the tty layer may call into
    // them.
    for (int i = 0; i < drv->line_count; i++) {
        tty_port* tport = &drv->lines[i].tport;
        tty_port_init(tport);
        tport->ops = &uart_tty_port_ops;
    }

    int retval = tty_register_driver(normal);
    if (retval >= 0)
        return retval;

    for (int i = 0; i < drv->line_count; i++)
        tty_port_destroy(&drv->lines[i].tport);
    tty_driver_kref_put(normal);
    drv->tty_drv = nullptr;
    kfree(drv->lines);
    drv->lines = nullptr;
    return retval;
}

// The driver's ports must have been removed by now: the line records that they point back to are
// freed here, with no check for ports still attached.
void uart_unregister_driver(uart_driver* drv)
{
    tty_driver* p = drv->tty_drv;
    tty_unregister_driver(p);
    tty_driver_kref_put(p);
    for (int i = 0; i < drv->line_count; i++)
        tty_port_destroy(&drv->lines[i].tport);
    kfree(drv->lines);
    drv->lines = nullptr;
    drv->tty_drv = nullptr;
}

int serial_core_register_port(uart_driver* drv, uart_port* port)
{
    mutex_guard guard(&port_mutex);
    // Holds off opens and transmission until the port is fully set up; a registration that fails
    // leaves the flag set.
    port->flags |= UPORT_NOT_READY;

    device* new_ctrl = nullptr;
    device* ctrl_dev = serial_core_ctrl_find(drv, port->dev, port->controller_no);
    if (!ctrl_dev) {
        // new_ctrl stays null when an existing controller is shared. The failure paths below can
        // therefore pass it on as it is: removing null does nothing, and a controller with other
        // ports is left in place.
        new_ctrl = serial_base_ctrl_add(port, port->dev);
        if (IS_ERR(new_ctrl))
            return int(PTR_ERR(new_ctrl));
        ctrl_dev = new_ctrl;
    }

    device* port_dev = serial_base_port_add(port, ctrl_dev);
    if (IS_ERR(port_dev)) {
        serial_base_ctrl_device_remove(new_ctrl);
        return int(PTR_ERR(port_dev));
    }
    port->base_port_dev = port_dev;

    int err = serial_core_add_one_port(drv, port);
    if (err) {
        serial_base_port_device_remove(port_dev);
        port->base_port_dev = nullptr;
        serial_base_ctrl_device_remove(new_ctrl);
        return err;
    }

    port->flags &= ~UPORT_NOT_READY;
    return 0;
}

void serial_core_unregister_port(uart_driver* drv, uart_port* port)
{
    mutex_guard guard(&port_mutex);
    // Saved now because serial_core_remove_one_port clears base_port_dev, while the port device
    // and its controller are still to be taken down afterwards, child before parent.
    device* phys_dev = port->dev;
    device* port_dev = port->base_port_dev;
    int ctrl_id = port->controller_no;
    device* ctrl_dev = port_dev ? port_dev->parent : nullptr;

    port->flags |= UPORT_NOT_READY;
    serial_core_remove_one_port(drv, port);
    serial_base_port_device_remove(port_dev);

    // The controller goes with the last port that used it.
    if (ctrl_dev && !serial_core_ctrl_find(drv, phys_dev, ctrl_id))
        serial_base_ctrl_device_remove(ctrl_dev);
}

// ---- Starting and stopping a line ----------------------------------------------------------

int uart_startup(tty_struct* tty, uart_line_state* state, bool init_hw)
{
    if (!tty_port_initialized(&state->tport)) {
        int retval = uart_port_startup(tty, state, init_hw);
        if (retval) {
            // Set for the positive result of a line opened without working hardware as well, so
            // that uart_tiocmget and uart_tiocmset answer -EIO.
            set_bit(TTY_IO_ERROR, &tty->flags);
            return retval;
        }
        // A line shut down and started again on an open tty (a re-probe,
        // a port change) takes reads and writes again.
        clear_bit(TTY_IO_ERROR, &tty->flags);
    }
    uart_port* port = uart_port_check(state);
    if (!port)
        return -EIO;
    serial_base_port_startup(port);
    return 0;
}

// tty may be null. There are then no settings to save for the console, and DTR and RTS are lowered
// without asking for HUPCL.
void uart_shutdown(tty_struct* tty, uart_line_state* state)
{
    tty_port* tport = &state->tport;
    uart_port* port = uart_port_check(state);

    if (tty)
        set_bit(TTY_IO_ERROR, &tty->flags);
    if (port)
        serial_base_port_shutdown(port);

    if (tty_port_initialized(tport)) {
        // Cleared before the hardware is stopped, so that a second call skips the driver's
        // shutdown and only repeats harmless steps.
        tty_port_set_initialized(tport, false);
        if (port) {
            // The console keeps the line's settings for its next open.
            if (tty && uart_console(port)) {
                port->console_rec->cflag = tty->termios.c_cflag;
                port->console_rec->ispeed = tty->termios.c_ispeed;
                port->console_rec->ospeed = tty->termios.c_ospeed;
            }
            if (!tty || (tty->termios.c_cflag & HUPCL))
                uart_port_dtr_rts(port, false);
        }
        uart_port_shutdown(tport);
    }

    tty_port_set_suspended(tport, false);
    // The indices may stay as they are, since uart_port_startup zeroes them when it puts in the
    // next page.
    uart_free_ring(state, false);
}

void uart_port_shutdown(tty_port* tport)
{
    uart_port* port = uart_port_check(tport_to_state(tport));
    wake_up_interruptible(&tport->delta_msr_wait);
    if (port) {
        port->ops->shutdown(port);
        // Waits for a handler that is still running on another processor. When this returns, the
        // handler is done with the ring, and the callers may free its page.
        synchronize_irq(port->irq);
    }
}

void uart_change_pm(uart_line_state* state, u32 pm_state)
{
    uart_port* port = uart_port_check(state);
    // A repeated state does not reach the driver, which is otherwise given both the new and the
    // old state. The state is recorded even when there is no port or no pm operation.
    if (state->power_state != pm_state) {
        if (port && port->ops->pm)
            port->ops->pm(port, pm_state, state->power_state);
        state->power_state = pm_state;
    }
}

// Asks the driver to send unless the port is not ready, the tty is stopped by flow control or the
// port is held by CTS. The bytes then simply stay in the ring until a later start. A line without
// an open tty is not held back by the tty test.
void __uart_start(uart_line_state* state)
{
    uart_port* port = state->attached;
    tty_struct* tty = state->tport.tty;
    if (!port || (port->flags & UPORT_NOT_READY) || (tty && tty->flow_stopped) || port->cts_held)
        return;
    port->ops->start_tx(port);
}

void uart_flush_buffer(tty_struct* tty)
{
    uart_line_state* state = tty_state(tty);
    if (WARN_ON(!state))
        return;
    {
        port_ref_lock ref(state);
        uart_port* port = ref.port();
        if (!port)
            return;
        state->tx_ring.head = state->tx_ring.tail = 0;
        if (port->ops->flush_buffer)
            port->ops->flush_buffer(port);
    }
    // Done after the port lock is dropped, because whoever is woken may write again at once and
    // take the same lock.
    tty_port_tty_wakeup(&state->tport);
}

void uart_send_xchar(tty_struct* tty, u8 ch)
{
    uart_port* port = uart_port_ref(tty_state(tty));
    if (!port)
        return;
    // A driver with its own send_xchar gets the character directly. Otherwise it is left in
    // flow_char, to be sent ahead of the ring's data by a driver that uses uart_xchar_out; a ch of
    // 0 cancels one still waiting.
    if (port->ops->send_xchar) {
        port->ops->send_xchar(port, ch);
    } else {
        uart_port_lock_guard guard(port);
        port->flow_char = ch;
        if (ch)
            port->ops->start_tx(port);
    }
    uart_port_unref(port);
}

// ---- Helpers for UART drivers ---------------------------------------------------------------

void uart_write_wakeup(uart_port* port)
{
    // The wake-up goes through the line record, so this may be called only for a port that has
    // been attached to a line.
    BUG_ON(!port->line_rec);
    tty_port_tty_wakeup(&port->line_rec->tport);
}

void uart_xchar_out(uart_port* port, int offset)
{
    port->reg_write(port, offset, port->flow_char);
    port->icount.tx++;
    // Zero means that nothing is waiting, so clearing it keeps the character from being sent
    // twice.
    port->flow_char = 0;
}

EXPORT_SYMBOL(uart_register_driver);
EXPORT_SYMBOL(uart_unregister_driver);
EXPORT_SYMBOL(uart_write_wakeup);
EXPORT_SYMBOL(uart_xchar_out);

}  // namespace orvek
