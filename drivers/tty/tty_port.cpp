// TTY ports: the long-lived half of a terminal line. A port outlives the
// ttys opened on it; it carries the flip buffer, the open counts, the waits
// for carrier and modem status, the transmit buffer and the close timing,
// and the generic open, close and hang-up sequences drivers build on.
//
// The port lock of the record's contract (guarding `tty`, `count` and
// `blocked_open`) has no storage on this single-processor system: holding it
// means running with interrupts disabled.
#include <orvek/bug.h>
#include <orvek/delay.h>
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/gfp.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/kernel.h>
#include <orvek/kfifo.h>
#include <orvek/mutex.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/sched/signal.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/timer.h>
#include <orvek/tty.h>
#include <orvek/tty_driver.h>
#include <orvek/tty_flip.h>
#include <orvek/tty_ldisc.h>
#include <orvek/tty_port.h>
#include <orvek/wait.h>

namespace orvek {

namespace {

// The transmit buffer: one page.
constexpr unsigned TTY_PORT_XMIT_SIZE = 4096;

size_t tty_port_default_receive_buf(tty_port* port, const u8* p, const u8* f, size_t count)
{
    tty_struct* tty = READ_ONCE(port->itty);
    if (!tty)
        return 0;
    tty_ldisc* disc = tty_ldisc_ref(tty);
    if (!disc)
        return 0;
    size_t ret = tty_ldisc_receive_buf(disc, p, f, count);
    tty_ldisc_deref(disc);
    return ret;
}

void tty_port_default_lookahead_buf(tty_port* port, const u8* p, const u8* f, size_t count)
{
    tty_struct* tty = READ_ONCE(port->itty);
    if (!tty)
        return;
    tty_ldisc* disc = tty_ldisc_ref(tty);
    if (!disc)
        return;
    if (disc->ops->lookahead_buf)
        disc->ops->lookahead_buf(disc->tty, p, f, count);
    tty_ldisc_deref(disc);
}

void tty_port_default_wakeup(tty_port* port)
{
    tty_struct* tty = tty_port_tty_get(port);
    if (tty) {
        tty_wakeup(tty);
        tty_kref_put(tty);
    }
}

bool c_baud(tty_struct* tty) { return tty->termios.c_cflag & CBAUD; }
bool c_clocal(tty_struct* tty) { return tty->termios.c_cflag & CLOCAL; }
bool c_hupcl(tty_struct* tty) { return tty->termios.c_cflag & HUPCL; }

bool port_flag(const tty_port* port, int bit) { return test_bit(bit, &port->iflags); }


// Takes the hardware down, unless the port is a console (whose output must
// keep working): the modem lines drop when HUPCL asks for it.
void tty_port_shutdown(tty_port* port, tty_struct* tty)
{
    mutex_guard g(&port->mutex);
    if (port->console)
        return;
    if (port_flag(port, TTY_PORT_INITIALIZED)) {
        tty_port_set_initialized(port, false);
        if (tty && c_hupcl(tty))
            tty_port_lower_dtr_rts(port);
        if (port->ops && port->ops->shutdown)
            port->ops->shutdown(port);
    }
}

void tty_port_destructor(tty_port* port)
{
    // The flip buffer of a port still feeding a tty must not go.
    if (WARN_ON(port->itty))
        return;
    kfree(port->xmit_buf);
    tty_buffer_cancel_work(port);
    tty_buffer_free_all(port);
    if (port->ops && port->ops->destruct)
        port->ops->destruct(port);
    else
        kfree(port);
}

// The close's wait for a hardware FIFO of drain_delay characters to empty:
// a fixed 2 s at 1200 bit/s and below, else the FIFO's time at the line's
// speed but at least 10 ticks.
long tty_port_drain_timeout(tty_port* port, tty_struct* tty)
{
    unsigned bps = tty_termios_baud_rate(&tty->termios);
    if (bps > 1200) {
        long t = long(HZ) * 10 * port->drain_delay / long(bps);
        return max(t, long(HZ) / 10);
    }
    return 2 * long(HZ);
}

}  // namespace

const tty_port_client_ops tty_port_default_client_ops = {
    .receive_buf = tty_port_default_receive_buf,
    .lookahead_buf = tty_port_default_lookahead_buf,
    .write_wakeup = tty_port_default_wakeup,
};

void tty_port_init(tty_port* port)
{
    memset(static_cast<void*>(port), 0, sizeof(*port));
    tty_buffer_init(port);
    __init_waitqueue_head(&port->open_wait, "&port->open_wait", nullptr);
    __init_waitqueue_head(&port->delta_msr_wait, "&port->delta_msr_wait", nullptr);
    __mutex_init(&port->mutex, "&port->mutex", nullptr);
    __mutex_init(&port->buf_mutex, "&port->buf_mutex", nullptr);
    port->close_delay = (50 * HZ) / 100;
    port->closing_wait = (3000 * HZ) / 100;
    port->client_ops = &tty_port_default_client_ops;
    refcount_set(&port->kref, 1);
}

void tty_port_link_device(tty_port* port, tty_driver* driver, unsigned index)
{
    if (WARN_ON(index >= driver->line_count))
        return;
    driver->ports[index] = port;
}

device* tty_port_register_device(tty_port* port, tty_driver* driver, unsigned index, device* parent)
{
    return tty_port_register_device_attr(port, driver, index, parent, nullptr, nullptr);
}

device* tty_port_register_device_attr(tty_port* port, tty_driver* driver, unsigned index, device* parent,
                                      void* drvdata, const attribute_group** attr_grp)
{
    tty_port_link_device(port, driver, index);
    return tty_register_device_attr(driver, index, parent, drvdata, attr_grp);
}

device* tty_port_register_device_serdev(tty_port* port, tty_driver* driver, unsigned index, device* parent)
{
    return tty_port_register_device(port, driver, index, parent);
}

device* tty_port_register_device_attr_serdev(tty_port* port, tty_driver* driver, unsigned index,
                                             device* parent, void* drvdata, const attribute_group** attr_grp)
{
    return tty_port_register_device_attr(port, driver, index, parent, drvdata, attr_grp);
}

void tty_port_unregister_device(tty_port*, tty_driver* driver, unsigned index)
{
    tty_unregister_device(driver, index);
}

int tty_port_alloc_xmit_buf(tty_port* port)
{
    mutex_guard g(&port->buf_mutex);
    if (!port->xmit_buf) {
        port->xmit_buf = static_cast<u8*>(kzalloc(TTY_PORT_XMIT_SIZE, GFP_KERNEL));
        if (port->xmit_buf)
            __kfifo_init(&port->xmit_fifo, port->xmit_buf, TTY_PORT_XMIT_SIZE, 1);
    }
    return port->xmit_buf ? 0 : -ENOMEM;
}

void tty_port_free_xmit_buf(tty_port* port)
{
    mutex_guard g(&port->buf_mutex);
    kfree(port->xmit_buf);
    port->xmit_buf = nullptr;
    port->xmit_fifo = {};
}

void tty_port_destroy(tty_port* port)
{
    tty_buffer_cancel_work(port);
    tty_buffer_free_all(port);
}

void tty_port_put(tty_port* port)
{
    if (port && refcount_dec_and_test(&port->kref))
        tty_port_destructor(port);
}

tty_struct* tty_port_tty_get(tty_port* port)
{
    irq_save_guard g;
    return tty_kref_get(port->tty);
}

void tty_port_tty_set(tty_port* port, tty_struct* tty)
{
    irq_save_guard g;
    tty_kref_put(port->tty);
    port->tty = tty_kref_get(tty);
}

void tty_port_tty_wakeup(tty_port* port) { port->client_ops->write_wakeup(port); }

void __tty_port_tty_hangup(tty_port* port, bool check_clocal, bool async)
{
    tty_struct* tty = tty_port_tty_get(port);
    if (tty && (!check_clocal || !c_clocal(tty))) {
        if (async)
            tty_hangup(tty);
        else
            tty_vhangup(tty);
    }
    tty_kref_put(tty);
}

int tty_port_carrier_raised(tty_port* port)
{
    // Without a way to ask, the carrier counts as present.
    if (!port->ops || !port->ops->carrier_raised)
        return 1;
    return port->ops->carrier_raised(port);
}

void tty_port_raise_dtr_rts(tty_port* port)
{
    if (port->ops && port->ops->dtr_rts)
        port->ops->dtr_rts(port, true);
}

void tty_port_lower_dtr_rts(tty_port* port)
{
    if (port->ops && port->ops->dtr_rts)
        port->ops->dtr_rts(port, false);
}

void tty_port_hangup(tty_port* port)
{
    tty_struct* tty;
    {
        irq_save_guard g;
        port->count = 0;
        tty = port->tty;
        if (tty)
            set_bit(TTY_IO_ERROR, &tty->flags);
        port->tty = nullptr;
    }
    tty_port_set_active(port, false);
    tty_port_shutdown(port, tty);
    tty_kref_put(tty);
    wake_up_interruptible(&port->open_wait);
    wake_up_interruptible(&port->delta_msr_wait);
}

int tty_port_block_til_ready(tty_port* port, tty_struct* tty, file* filp)
{
    // A line already in error (closing or hung up) completes at once; the
    // reads and writes on it then fail.
    if (tty_io_error(tty)) {
        tty_port_set_active(port, true);
        return 0;
    }
    if (!filp || (filp->f_flags & O_NONBLOCK)) {
        if (c_baud(tty))
            tty_port_raise_dtr_rts(port);
        tty_port_set_active(port, true);
        return 0;
    }
    bool do_clocal = c_clocal(tty);
    int retval = 0;
    {
        // Sleeping opens give up their count meanwhile, so that a close
        // that runs now sees itself as the last.
        irq_save_guard g;
        port->count--;
        port->blocked_open++;
    }
    wait_entry wait;
    init_wait_entry(&wait, 0);
    for (;;) {
        if (c_baud(tty) && port_flag(port, TTY_PORT_INITIALIZED))
            tty_port_raise_dtr_rts(port);
        prepare_to_wait(&port->open_wait, &wait, TASK_INTERRUPTIBLE);
        if (tty_hung_up_p(filp) || !port_flag(port, TTY_PORT_INITIALIZED)) {
            retval = (port->flags & (1ul << TTY_PORT_FLAG_HUP_NOTIFY)) ? -EAGAIN : -ERESTARTSYS;
            break;
        }
        if (do_clocal || tty_port_carrier_raised(port))
            break;
        if (signal_pending(current)) {
            retval = -ERESTARTSYS;
            break;
        }
        tty_unlock(tty);
        schedule();
        tty_lock(tty);
    }
    finish_wait(&port->open_wait, &wait);
    {
        irq_save_guard g;
        if (!tty_hung_up_p(filp))
            port->count++;
        port->blocked_open--;
    }
    if (retval == 0)
        tty_port_set_active(port, true);
    return retval;
}

int tty_port_close_start(tty_port* port, tty_struct* tty, file* filp)
{
    if (tty_hung_up_p(filp))
        return 0;
    {
        irq_save_guard g;
        if (tty->count == 1 && port->count != 1) {
            pr_warn("%s %s: %s: tty->count = 1 port count = %d\n", tty_driver_name(tty), tty_name(tty),
                    "tty_port_close_start", port->count);
            port->count = 1;
        }
        if (--port->count < 0) {
            pr_warn("%s %s: %s: bad port count (%d)\n", tty_driver_name(tty), tty_name(tty), "tty_port_close_start",
                    port->count);
            port->count = 0;
        }
        if (port->count)
            return 0;
    }
    tty->closing = true;
    if (port_flag(port, TTY_PORT_INITIALIZED)) {
        // A line whose output was suspended by request would never drain.
        if (tty->flow_tcooff)
            tty_driver_flush_buffer(tty);
        if (port->closing_wait != ASYNC_CLOSING_WAIT_NONE)
            tty_wait_until_sent(tty, port->closing_wait);
        if (port->drain_delay)
            schedule_timeout_interruptible(tty_port_drain_timeout(port, tty));
    }
    // Discard the input queue and what the flip buffer still holds.
    tty_ldisc_flush(tty);
    return 1;
}

void tty_port_close_end(tty_port* port, tty_struct* tty)
{
    tty_ldisc_flush(tty);
    tty->closing = false;
    if (port->blocked_open) {
        if (port->close_delay)
            msleep_interruptible(jiffies_to_msecs(port->close_delay));
        wake_up_interruptible(&port->open_wait);
    }
    tty_port_set_active(port, false);
}

void tty_port_close(tty_port* port, tty_struct* tty, file* filp)
{
    if (tty_port_close_start(port, tty, filp) == 0)
        return;
    tty_port_shutdown(port, tty);
    if (!port->console)
        set_bit(TTY_IO_ERROR, &tty->flags);
    tty_port_close_end(port, tty);
    tty_port_tty_set(port, nullptr);
}

int tty_port_install(tty_port* port, tty_driver* driver, tty_struct* tty)
{
    tty->port = port;
    return tty_standard_install(driver, tty);
}

int tty_port_open(tty_port* port, tty_struct* tty, file* filp)
{
    {
        irq_save_guard g;
        ++port->count;
    }
    tty_port_tty_set(port, tty);
    {
        // Activate and shutdown are serialised by the port mutex, so an
        // open racing a close sees the hardware either up or down.
        mutex_guard g(&port->mutex);
        if (!port_flag(port, TTY_PORT_INITIALIZED)) {
            clear_bit(TTY_IO_ERROR, &tty->flags);
            if (port->ops && port->ops->activate) {
                int retval = port->ops->activate(port, tty);
                if (retval)
                    return retval;
            }
            tty_port_set_initialized(port, true);
        }
    }
    return tty_port_block_til_ready(port, tty, filp);
}

}  // namespace orvek
