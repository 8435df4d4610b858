// Serial core: carrying a line's terminal setting to the UART and following
// the UART's modem-status inputs. The speed arithmetic here (38400 aliases,
// range fall-backs, divisors, frame times) serves every UART driver's
// set_termios; the carrier, CTS and received-character helpers are called
// by drivers from their interrupt handlers with the port lock held.
#include <orvek/bug.h>
#include <orvek/delay.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/jiffies.h>
#include <orvek/kernel.h>
#include <orvek/ktime.h>
#include <orvek/mutex.h>
#include <orvek/sched.h>
#include <orvek/signal.h>
#include <orvek/tty.h>
#include <orvek/tty_flip.h>
#include <orvek/tty_ldisc.h>
#include <orvek/tty_port.h>
#include <orvek/wait.h>

#include "serial_core_internal.h"

namespace orvek {

namespace {

constexpr unsigned int DTR_RTS = TIOCM_DTR | TIOCM_RTS;

// Queues one received character with its flag: straight into the newest
// flip-buffer chunk when it has room and can hold the flag, otherwise
// through the general insertion path. False when it did not fit.
bool uart_queue_char(tty_port* tport, u8 ch, u8 flag)
{
    tty_buffer* tb = tport->buf.tail;
    unsigned int room = tb->has_flags ? tb->size : 2 * tb->size;
    if (tb->used < room && (tb->has_flags || flag == TTY_NORMAL)) {
        *char_buf_ptr(tb, tb->used) = ch;
        if (tb->has_flags)
            *flag_buf_ptr(tb, tb->used) = flag;
        ++tb->used;
        return true;
    }
    return __tty_insert_flip_string_flags(tport, &ch, &flag, false, 1) == 1;
}

// The speed that 38400 stands for on this port.
unsigned int uart_alias_speed(const uart_port* port)
{
    switch (port->flags & UPORT_ALIAS_MASK) {
    case UPORT_ALIAS_57600:
        return 57600;
    case UPORT_ALIAS_115200:
        return 115200;
    case UPORT_ALIAS_230400:
        return 230400;
    case UPORT_ALIAS_460800:
        return 460800;
    default:
        return 38400;
    }
}

}  // namespace

// ---- Line settings -----------------------------------------------------------------

void uart_change_line_settings(tty_struct* tty, uart_line_state* state, const kernel_termios* old)
{
    uart_port* uport = uart_port_check(state);
    if (!tty || !uport || uport->type == PORT_TYPE_UNKNOWN)
        return;
    kernel_termios* termios = &tty->termios;
    // The driver may sleep while it programs the line: no port lock here.
    uport->ops->set_termios(uport, termios, old);

    uart_port_lock_guard guard(uport);
    if (termios->c_cflag & CRTSCTS)
        uport->status |= USTAT_CTS_FLOW;
    else
        uport->status &= ~USTAT_CTS_FLOW;
    if (termios->c_cflag & CLOCAL)
        uport->status &= ~USTAT_CARRIER_WATCH;
    else
        uport->status |= USTAT_CARRIER_WATCH;

    bool was_held = uport->cts_held;
    bool held = uart_softcts_mode(uport) && !(uport->ops->get_mctrl(uport) & TIOCM_CTS);
    uport->cts_held = held;
    if (held && !was_held)
        uport->ops->stop_tx(uport);
    else if (!held && was_held)
        __uart_start(state);
}

void uart_update_mctrl(uart_port* port, unsigned int set, unsigned int clear)
{
    uart_port_lock_guard guard(port);
    unsigned int old = port->mctrl;
    port->mctrl = (old & ~clear) | set;
    // An RS-485 line drives RTS from its own settings.
    if (old != port->mctrl && !(port->rs485.flags & RS485_ENABLED))
        port->ops->set_mctrl(port, port->mctrl);
}

void uart_set_termios(tty_struct* tty, const kernel_termios* old)
{
    auto* state = static_cast<uart_line_state*>(tty->driver_data);
    mutex_guard guard(&state->tport.mutex);
    uart_port* uport = uart_port_check(state);
    if (!uport)
        return;

    unsigned int cflag = tty->termios.c_cflag;
    if (old) {
        u32 iflag_mask = IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK;
        bool sw_changed = false;
        // A driver doing software flow control must see changes of the
        // flow characters and their input flags.
        if (uport->flags & UPORT_SOFT_FLOW) {
            iflag_mask |= IXON | IXOFF | IXANY;
            sw_changed = tty->termios.c_cc[VSTART] != old->c_cc[VSTART] ||
                         tty->termios.c_cc[VSTOP] != old->c_cc[VSTOP];
        }
        if (cflag == old->c_cflag && tty->termios.c_ispeed == old->c_ispeed &&
            tty->termios.c_ospeed == old->c_ospeed && !((tty->termios.c_iflag ^ old->c_iflag) & iflag_mask) &&
            !sw_changed)
            return;
    }

    uart_change_line_settings(tty, state, old);
    // The driver may have changed the control flags.
    cflag = tty->termios.c_cflag;
    if (!old)
        return;
    if ((old->c_cflag & CBAUD) && !(cflag & CBAUD)) {
        uart_update_mctrl(uport, 0, DTR_RTS);
    } else if (!(old->c_cflag & CBAUD) && (cflag & CBAUD)) {
        unsigned int mask = TIOCM_DTR;
        if (!(cflag & CRTSCTS) || !tty_throttled(tty))
            mask |= TIOCM_RTS;
        uart_update_mctrl(uport, mask, 0);
    }
}

// ---- Throttling -------------------------------------------------------------------------

namespace {

// What the hardware does not do for itself is done here: RTS through the
// modem lines, XOFF/XON as a flow character.
void uart_throttle_common(tty_struct* tty, bool throttle)
{
    auto* state = static_cast<uart_line_state*>(tty->driver_data);
    uart_port* uport = uart_port_ref(state);
    if (!uport)
        return;
    u32 mask = USTAT_TELL_THROTTLE;
    if (tty->termios.c_iflag & IXOFF)
        mask |= USTAT_HW_XOFF;
    if (tty->termios.c_cflag & CRTSCTS)
        mask |= USTAT_HW_RTS;
    if (uport->status & mask) {
        if (throttle)
            uport->ops->throttle(uport);
        else
            uport->ops->unthrottle(uport);
        mask &= ~uport->status;
    }
    if (mask & USTAT_HW_RTS)
        uart_update_mctrl(uport, throttle ? 0 : TIOCM_RTS, throttle ? TIOCM_RTS : 0);
    if (mask & USTAT_HW_XOFF)
        uart_send_xchar(tty, tty->termios.c_cc[throttle ? VSTOP : VSTART]);
    uart_port_unref(uport);
}

}  // namespace

void uart_throttle(tty_struct* tty) { uart_throttle_common(tty, true); }
void uart_unthrottle(tty_struct* tty) { uart_throttle_common(tty, false); }

// ---- Speed arithmetic ------------------------------------------------------------------

unsigned int uart_get_baud_rate(uart_port* port, kernel_termios* termios, const kernel_termios* old,
                                unsigned int min, unsigned int max)
{
    unsigned int altbaud = uart_alias_speed(port);
    bool hung_up = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        unsigned int baud = tty_termios_baud_rate(termios);
        // The alias applies to what the user asked for, not to a fall-back.
        if (attempt == 0 && baud == 38400)
            baud = altbaud;
        // B0 asks to hang up; the line is still programmed with a speed.
        if (baud == 0) {
            hung_up = true;
            baud = 9600;
        }
        if (baud >= min && baud <= max)
            return baud;

        // Out of range: fall back to the old speed, or else to the nearest
        // limit, and say so in the setting.
        termios->c_cflag &= ~CBAUD;
        if (old) {
            baud = tty_termios_baud_rate(old);
            if (!hung_up)
                tty_termios_encode_baud_rate(termios, baud, baud);
            old = nullptr;
            continue;
        }
        if (!hung_up) {
            unsigned int limit = baud <= min ? min + 1 : max - 1;
            tty_termios_encode_baud_rate(termios, limit, limit);
        }
    }
    WARN_ON(1);
    return 0;
}

unsigned int uart_get_divisor(uart_port* port, unsigned int baud)
{
    if (baud == 38400 && (port->flags & UPORT_ALIAS_MASK) == UPORT_ALIAS_CUSTOM)
        return port->custom_divisor;
    // No speed has no divisor; a zero here would divide by zero.
    if (baud == 0)
        return 0;
    return (port->uartclk + 8 * baud) / (16 * baud);
}

void uart_update_timeout(uart_port* port, unsigned int cflag, unsigned int baud)
{
    if (baud == 0)
        return;
    u64 frame_bits = tty_get_frame_size(cflag);
    port->char_frame_ns = unsigned(DIV_ROUND_UP(frame_bits * u64(NSEC_PER_SEC), u64(baud)));
}

// ---- Draining the transmitter -----------------------------------------------------------

void uart_wait_until_sent(tty_struct* tty, int timeout)
{
    auto* state = static_cast<uart_line_state*>(tty->driver_data);
    uart_port* port = uart_port_ref(state);
    if (!port)
        return;
    if (port->type == PORT_TYPE_UNKNOWN || port->fifo_size == 0) {
        uart_port_unref(port);
        return;
    }

    // Poll about five times per character, at least once a tick.
    unsigned long char_time = max(1ul, nsecs_to_jiffies(port->char_frame_ns / 5));
    unsigned long limit = timeout > 0 ? unsigned(timeout) : 0;
    if (limit && limit < char_time)
        char_time = limit;
    // Without CTS flow control nothing can hold the FIFO back for long: wait
    // at most twice the time it takes to empty, with 20 ms of slack.
    if (!uart_cts_enabled(port)) {
        u64 fifo_ns = u64(port->char_frame_ns) * port->fifo_size + 20 * u64(NSEC_PER_MSEC);
        unsigned long fifo_time = max(1ul, nsecs_to_jiffies(fifo_ns));
        if (limit == 0 || limit > 2 * fifo_time)
            limit = 2 * fifo_time;
    }

    unsigned long expire = jiffies + limit;
    while (!port->ops->tx_empty(port)) {
        msleep_interruptible(jiffies_to_msecs(char_time));
        if (signal_pending(current))
            break;
        if (limit && time_after(jiffies, expire))
            break;
    }
    uart_port_unref(port);
}

// ---- Modem-status changes (port lock held) ------------------------------------------------

void uart_handle_dcd_change(uart_port* port, bool active)
{
    tty_port* tport = &port->line_rec->tport;
    tty_struct* tty = tport->tty;
    if (tty) {
        if (tty_ldisc* ld = tty_ldisc_ref(tty)) {
            if (ld->ops->dcd_change)
                ld->ops->dcd_change(tty, active);
            tty_ldisc_deref(ld);
        }
    }
    ++port->icount.dcd;
    if (uart_dcd_enabled(port)) {
        if (active)
            wake_up_interruptible(&tport->open_wait);
        else if (tty)
            tty_hangup(tty);
    }
}

void uart_handle_cts_change(uart_port* port, bool active)
{
    ++port->icount.cts;
    if (!uart_softcts_mode(port))
        return;
    if (port->cts_held) {
        if (active) {
            port->cts_held = false;
            port->ops->start_tx(port);
            uart_write_wakeup(port);
        }
    } else if (!active) {
        port->cts_held = true;
        port->ops->stop_tx(port);
    }
}

void uart_insert_char(uart_port* port, unsigned int status, unsigned int overrun, unsigned int ch,
                      unsigned int flag)
{
    tty_port* tport = &port->line_rec->tport;
    if ((status & port->status_ignore_mask & ~overrun) == 0) {
        if (!uart_queue_char(tport, u8(ch), u8(flag)))
            ++port->icount.buf_overrun;
    }
    // The overrun lost the characters after this one: report it after it.
    if (status & ~port->status_ignore_mask & overrun) {
        if (!uart_queue_char(tport, 0, TTY_OVERRUN))
            ++port->icount.buf_overrun;
    }
}

// ---- TIOCMIWAIT -------------------------------------------------------------------------

int uart_wait_modem_status(uart_line_state* state, unsigned long mask)
{
    uart_port* uport = uart_port_ref(state);
    if (!uport)
        return -EIO;
    tty_port* tport = &state->tport;

    uart_counters prev;
    {
        uart_port_lock_guard guard(uport);
        prev = uport->icount;
        if (uport->ops->enable_ms)
            uport->ops->enable_ms(uport);
    }

    wait_entry wait;
    init_waitqueue_entry(&wait, current);
    add_wait_queue(&tport->delta_msr_wait, &wait);
    int ret;
    for (;;) {
        uart_counters now;
        {
            uart_port_lock_guard guard(uport);
            now = uport->icount;
        }
        set_current_state(TASK_INTERRUPTIBLE);
        if (((mask & TIOCM_RNG) && now.rng != prev.rng) || ((mask & TIOCM_DSR) && now.dsr != prev.dsr) ||
            ((mask & TIOCM_CAR) && now.dcd != prev.dcd) || ((mask & TIOCM_CTS) && now.cts != prev.cts)) {
            ret = 0;
            break;
        }
        schedule();
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        prev = now;
    }
    __set_current_state(TASK_RUNNING);
    remove_wait_queue(&tport->delta_msr_wait, &wait);
    uart_port_unref(uport);
    return ret;
}

EXPORT_SYMBOL(uart_get_baud_rate);
EXPORT_SYMBOL(uart_get_divisor);
EXPORT_SYMBOL(uart_handle_cts_change);
EXPORT_SYMBOL(uart_handle_dcd_change);
EXPORT_SYMBOL(uart_insert_char);
EXPORT_SYMBOL(uart_update_timeout);

}  // namespace orvek
