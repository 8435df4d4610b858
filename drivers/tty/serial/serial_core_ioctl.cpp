// Serial core: the configuration ioctls of a line (TIOCSERCONFIG,
// TIOCSERGETLSR, the RS-485 and ISO 7816 settings, TIOCGSERIAL and
// TIOCSSERIAL), the sanitising of RS-485 requests, and the RS-485 defaults a
// port takes from its firmware description.
//
// Lock order: the tty's termios lock (for writing), then the line's
// tty_port mutex; RS-485 GPIOs may sleep and are driven outside the
// interrupt-off sections in which the driver applies the settings.
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/gpio_consumer.h>
#include <orvek/irqdesc.h>
#include <orvek/jiffies.h>
#include <orvek/mutex.h>
#include <orvek/property.h>
#include <orvek/ratelimit.h>
#include <orvek/rwsem.h>
#include <orvek/sched.h>
#include <orvek/string.h>
#include <orvek/tty.h>
#include <orvek/tty_port.h>
#include <orvek/uaccess.h>

#include "serial_core_internal.h"

namespace orvek {

namespace {

// The longest RTS delay a request may ask for, in milliseconds.
constexpr u32 RS485_MAX_RTS_DELAY = 100;

// Opens of the tty_port: files plus openers still waiting for carrier.
int tty_port_users(const tty_port* port) { return port->count + port->blocked_open; }

// Each RS-485 warning has its own limiter: 10 messages per 5 s.
#define uart_rs485_warn(port, fmt, ...)                                                                  \
    ({                                                                                                  \
        static constinit ratelimit rs_ = {.interval = DEFAULT_RATELIMIT_INTERVAL,                       \
                                          .burst = DEFAULT_RATELIMIT_BURST};                            \
        if (__ratelimit(&rs_))                                                                          \
            dev_warn((port)->dev, fmt, (port)->name, int((port)->line), ##__VA_ARGS__);                 \
    })

// ---- RS-485 -------------------------------------------------------------------------------

void uart_sanitize_serial_rs485_delays(uart_port* port, rs485_settings* rs485)
{
    // An unsupported delay becomes 0 and a supported one is capped, so a request for 250 ms is
    // stored as 100. Zero is accepted silently in both cases; a warning appears only when the
    // value is really changed.
    if (!port->rs485_capable.rts_delay_before_ms) {
        if (rs485->rts_delay_before_ms)
            uart_rs485_warn(port, "%s (%d): RTS delay before sending not supported\n");
        rs485->rts_delay_before_ms = 0;
    } else if (rs485->rts_delay_before_ms > RS485_MAX_RTS_DELAY) {
        rs485->rts_delay_before_ms = RS485_MAX_RTS_DELAY;
        uart_rs485_warn(port, "%s (%d): RTS delay before sending clamped to %u ms\n", RS485_MAX_RTS_DELAY);
    }
    if (!port->rs485_capable.rts_delay_after_ms) {
        if (rs485->rts_delay_after_ms)
            uart_rs485_warn(port, "%s (%d): RTS delay after sending not supported\n");
        rs485->rts_delay_after_ms = 0;
    } else if (rs485->rts_delay_after_ms > RS485_MAX_RTS_DELAY) {
        rs485->rts_delay_after_ms = RS485_MAX_RTS_DELAY;
        uart_rs485_warn(port, "%s (%d): RTS delay after sending clamped to %u ms\n", RS485_MAX_RTS_DELAY);
    }
}

// Refuses requests the port cannot carry out rather than silently
// dropping them; the old flag bits are only ever dropped.
int uart_check_rs485_flags(const uart_port* port, const rs485_settings* rs485)
{
    // Must see the flags as the caller sent them. uart_sanitize_serial_rs485 masks out unsupported
    // bits, so running it first would leave nothing here to refuse.
    u32 flags = rs485->flags;
    if (flags & ~port->rs485_capable.flags & ~RS485_LEGACY_FLAGS)
        return -EINVAL;
    // The address rules build on each other: a nonzero address needs its own flag, and either flag
    // needs RS485_ADDR_MODE. A dest_address of 5 without RS485_DEST_ADDR_ON is refused, not
    // ignored.
    if ((flags & (RS485_RECV_ADDR_ON | RS485_DEST_ADDR_ON)) && !(flags & RS485_ADDR_MODE))
        return -EINVAL;
    if (rs485->recv_address && !(flags & RS485_RECV_ADDR_ON))
        return -EINVAL;
    if (rs485->dest_address && !(flags & RS485_DEST_ADDR_ON))
        return -EINVAL;
    return 0;
}

// Drives the termination and receive-while-sending GPIOs to the settings'
// bits (absent GPIOs are ignored by the GPIO calls).
void uart_set_rs485_gpios(uart_port* port, const rs485_settings* rs485)
{
    gpiod_set_value_cansleep(port->rs485_termination_gpio, !!(rs485->flags & RS485_BUS_TERM));
    gpiod_set_value_cansleep(port->rs485_rx_while_tx_gpio, !!(rs485->flags & RS485_RX_DURING_TX));
}

int uart_get_rs485_config(uart_port* port, rs485_settings __user* arg)
{
    // The settings are copied under the port lock and handed to user space after it is released,
    // because copy_to_user may fault and sleep.
    rs485_settings copy;
    {
        uart_port_lock_guard guard(port);
        copy = port->rs485;
    }
    return copy_to_user(arg, &copy, sizeof copy) ? -EFAULT : 0;
}

// Checks, sanitises and applies a request, storing it in port->rs485 only once the driver has
// accepted it. uart_ioctl calls this with the termios lock held for writing and the tty_port mutex
// held, so tty->termios is stable while the driver reads it.
int uart_set_rs485_config(tty_struct* tty, uart_port* port, rs485_settings __user* arg)
{
    if (!(port->rs485_capable.flags & RS485_ENABLED))
        return -ENOTTY;
    rs485_settings rs485;
    if (copy_from_user(&rs485, arg, sizeof rs485))
        return -EFAULT;
    if (int ret = uart_check_rs485_flags(port, &rs485))
        return ret;
    uart_sanitize_serial_rs485(port, &rs485);
    // The GPIOs are set before the port lock is taken, since their calls may sleep. They therefore
    // change before the driver has agreed, which is why the failure path has to put them back.
    if (rs485.flags & RS485_ENABLED)
        uart_set_rs485_gpios(port, &rs485);

    int ret;
    {
        uart_port_lock_guard guard(port);
        ret = port->rs485_apply(port, &tty->termios, &rs485);
        if (!ret) {
            port->rs485 = rs485;
            // Leaving RS-485: the modem lines are the core's again.
            if (!(rs485.flags & RS485_ENABLED))
                port->ops->set_mctrl(port, port->mctrl);
        }
    }
    if (ret) {
        // port->rs485 still holds the previous settings here, so it supplies the GPIO levels to
        // restore.
        uart_set_rs485_gpios(port, &port->rs485);
        return ret;
    }
    // Returns the settings as sanitised, so the caller can see clamped delays or a changed RTS
    // polarity. -EFAULT at this point does not undo them: the new settings are already in force.
    return copy_to_user(arg, &port->rs485, sizeof port->rs485) ? -EFAULT : 0;
}

// ---- ISO 7816 -------------------------------------------------------------------------------

int uart_get_iso7816_config(uart_port* port, iso7816_settings __user* arg)
{
    if (!port->iso7816_apply)
        return -ENOTTY;
    iso7816_settings copy;
    {
        uart_port_lock_guard guard(port);
        copy = port->iso7816;
    }
    return copy_to_user(arg, &copy, sizeof copy) ? -EFAULT : 0;
}

int uart_set_iso7816_config(uart_port* port, iso7816_settings __user* arg)
{
    if (!port->iso7816_apply)
        return -ENOTTY;
    iso7816_settings iso;
    if (copy_from_user(&iso, arg, sizeof iso))
        return -EFAULT;
    // Nonzero reserved words are refused, so they stay free to be given a meaning later without
    // old callers setting them by accident.
    for (u32 word : iso.reserved)
        if (word)
            return -EINVAL;
    int ret;
    {
        uart_port_lock_guard guard(port);
        // Unlike the RS-485 path, this one does not store the request itself. What is copied back
        // below is whatever port->iso7816 holds after the callback, so recording accepted settings
        // is the callback's job.
        ret = port->iso7816_apply(port, &iso);
    }
    if (ret)
        return ret;
    return copy_to_user(arg, &port->iso7816, sizeof port->iso7816) ? -EFAULT : 0;
}

// ---- TIOCSERGETLSR and TIOCSERCONFIG ------------------------------------------------------

int uart_get_lsr_info(tty_struct* tty, uart_line_state* state, unsigned int __user* value)
{
    uart_port* uport = uart_port_check(state);
    // tx_empty speaks only for the hardware. A pending flow_char or waiting ring data clears
    // TIOCSER_TEMT from its answer, so a program polling for the end of transmission does not stop
    // too early.
    unsigned int result = uport->ops->tx_empty(uport);
    // The transmitter is only really empty when nothing is waiting to be
    // handed to it either, unless something holds the line stopped.
    bool waiting = uart_ring_pending(&state->tx_ring) && !tty->flow_stopped && !uport->cts_held;
    if (uport->flow_char || waiting)
        result &= ~TIOCSER_TEMT;
    return put_user(result, value);
}

// Re-probes the port of a line that only the caller has open.
int uart_do_autoconfig(tty_struct* tty, uart_line_state* state)
{
    tty_port* port = &state->tport;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    // A signal that arrives while another task holds the mutex ends the wait with -ERESTARTSYS
    // instead of leaving the caller stuck.
    if (mutex_lock_interruptible(&port->mutex))
        return -ERESTARTSYS;
    int ret;
    uart_port* uport = uart_port_check(state);
    if (!uport) {
        ret = -EIO;
    } else if (tty_port_users(port) != 1) {
        // The count includes the caller's own open, so 1 means nobody else is using the line or
        // waiting for carrier on it.
        ret = -EBUSY;
    } else {
        // The order matters: the line is stopped before its resources are released, and both are
        // done before config_port probes the hardware again. uart_startup then brings the line up
        // with whatever was found.
        uart_shutdown(tty, state);
        if (uport->type != PORT_TYPE_UNKNOWN && uport->ops->release_port)
            uport->ops->release_port(uport);
        int flags = UCONF_TYPE;
        if (uport->flags & UPORT_AUTO_IRQ)
            flags |= UCONF_IRQ;
        uport->ops->config_port(uport, flags);
        ret = uart_startup(tty, state, true);
        if (ret == 0)
            tty_port_set_initialized(port, true);
        // A positive result means that the tty was left with its I/O-error flag, not that the
        // ioctl failed. The caller gets 0, but the port is not marked initialized.
        if (ret > 0)
            ret = 0;
    }
    mutex_unlock(&port->mutex);
    return ret;
}

// ---- TIOCSSERIAL ------------------------------------------------------------------------------

int uart_set_info(tty_struct* tty, tty_port* port, uart_line_state* state, serial_info* ss)
{
    uart_port* uport = uart_port_check(state);
    if (!uport)
        return -EIO;

    // The structure gives both times in hundredths of a second, hence the factor of 10: a
    // close_delay of 50 becomes 500 ms, then jiffies. ASYNC_CLOSING_WAIT_NONE is a marker and must
    // not be scaled.
    unsigned int close_delay = unsigned(msecs_to_jiffies(unsigned(ss->close_delay) * 10));
    unsigned int closing_wait = ss->closing_wait == ASYNC_CLOSING_WAIT_NONE
                                    ? ASYNC_CLOSING_WAIT_NONE
                                    : unsigned(msecs_to_jiffies(unsigned(ss->closing_wait) * 10));
    unsigned int new_irq = unsigned(ss->irq);
    bool change_irq = false, change_port = false;
    // On a fixed port both change flags stay false, so a different address or interrupt in the
    // request neither stops the line nor is stored.
    if (!(uport->flags & UPORT_FIXED_PORT)) {
        change_irq = new_irq != uport->irq;
        change_port = ss->port != uport->io_base || ss->iomem_base != uport->phys_base ||
                      ss->hub_offset != int(uport->hub_offset) || ss->io_type != uport->io_type ||
                      ss->iomem_reg_shift != uport->reg_shift || unsigned(ss->type) != uport->type;
        // Refuses a clock that would come out as 0. That covers a base_baud of 0 and also
        // 0x10000000, whose product with 16 wraps to 0 in 32 bits.
        if (u32(ss->base_baud) * 16 == 0)
            return -EINVAL;
    }

    // Kept from before any update, because the last stage compares old and new values to decide
    // whether the speed must be set again.
    u64 old_flags = uport->flags;
    u64 new_flags = u64(s64(ss->flags));
    unsigned int old_custom_divisor = uport->custom_divisor;
    int retval = 0;

    if (!capable(CAP_SYS_ADMIN)) {
        // Without CAP_SYS_ADMIN the request must repeat the current values of everything but the
        // user flags and the custom divisor. With uartclk 1843200, for example, base_baud has to
        // be 115200. An xmit_fifo_size of 0 counts as no change.
        if (change_irq || change_port || unsigned(ss->base_baud) != uport->uartclk / 16 ||
            close_delay != port->close_delay || closing_wait != port->closing_wait ||
            (ss->xmit_fifo_size && unsigned(ss->xmit_fifo_size) != uport->fifo_size) ||
            ((new_flags ^ old_flags) & ~UPORT_USER_MASK))
            return -EPERM;
        uport->flags = (uport->flags & ~UPORT_USER_MASK) | (new_flags & UPORT_USER_MASK);
        uport->custom_divisor = unsigned(ss->custom_divisor);
    } else {
        // These checks come before the first assignment and before the line is stopped, so a
        // refused request leaves a running port as it was.
        if (uport->ops->verify_port)
            retval = uport->ops->verify_port(uport, ss);
        if (ss->irq >= nr_irqs || ss->irq < 0 || ss->base_baud < 9600)
            retval = -EINVAL;
        if (retval)
            return retval;

        if (change_port || change_irq) {
            // Stopping the line would cut off other users, so a change of interrupt or resources
            // needs the caller to be the only one. Other settings can be changed while the line is
            // shared.
            if (tty_port_users(port) > 1)
                return -EBUSY;
            uart_shutdown(tty, state);
        }

        if (change_port) {
            unsigned long old_io_base = uport->io_base;
            resource_size_t old_phys_base = uport->phys_base;
            unsigned int old_type = uport->type;
            u8 old_hub_offset = uport->hub_offset;
            u8 old_io_type = uport->io_type;
            u8 old_reg_shift = uport->reg_shift;

            // Has to happen while the fields still describe the old resources; once they are
            // overwritten, the driver could no longer tell what to release. A port of unknown type
            // is skipped here just as it is skipped when requesting.
            if (old_type != PORT_TYPE_UNKNOWN && uport->ops->release_port)
                uport->ops->release_port(uport);
            uport->io_base = ss->port;
            uport->phys_base = ss->iomem_base;
            uport->type = unsigned(ss->type);
            uport->hub_offset = u8(ss->hub_offset);
            uport->io_type = ss->io_type;
            uport->reg_shift = u8(ss->iomem_reg_shift);

            if (uport->type != PORT_TYPE_UNKNOWN && uport->ops->request_port)
                retval = uport->ops->request_port(uport);
            if (retval) {
                // The new resources cannot be had: go back to the old ones.
                uport->io_base = old_io_base;
                uport->phys_base = old_phys_base;
                uport->type = old_type;
                uport->hub_offset = old_hub_offset;
                uport->io_type = old_io_type;
                uport->reg_shift = old_reg_shift;
                if (old_type != PORT_TYPE_UNKNOWN) {
                    // The old resources were released above, so they must be claimed again and may
                    // be gone by now. If so, the type becomes PORT_TYPE_UNKNOWN, which keeps later
                    // code from releasing what the port does not hold.
                    if (!uport->ops->request_port || uport->ops->request_port(uport))
                        uport->type = PORT_TYPE_UNKNOWN;
                    // With the old type known, the caller sees -EBUSY whatever the driver
                    // reported. The driver's own error is returned only when there was nothing to
                    // go back to.
                    return -EBUSY;
                }
                return retval;
            }
        }

        // Reached only after the new resources have been claimed, so a failed move leaves
        // interrupt, clock, flags and delays untouched.
        if (change_irq)
            uport->irq = new_irq;
        if (!(uport->flags & UPORT_FIXED_PORT))
            uport->uartclk = u32(ss->base_baud) * 16;
        uport->flags = (uport->flags & ~UPORT_ADMIN_MASK) | (new_flags & UPORT_ADMIN_MASK);
        uport->custom_divisor = unsigned(ss->custom_divisor);
        port->close_delay = close_delay;
        port->closing_wait = closing_wait;
        // Zero means keep the present size, matching the unprivileged check above.
        if (ss->xmit_fifo_size)
            uport->fifo_size = unsigned(ss->xmit_fifo_size);
    }

    // With no known UART there is nothing to start, but the stored values remain and the call
    // succeeds.
    if (uport->type == PORT_TYPE_UNKNOWN)
        return 0;
    if (tty_port_initialized(port)) {
        // On a line that is already running, only a change in the alias speed bits or the custom
        // divisor alters the baud rate, so only these reprogram it.
        if (((old_flags ^ uport->flags) & UPORT_ALIAS_MASK) || old_custom_divisor != uport->custom_divisor) {
            // The notice depends on the new flags, so turning an alias speed off is silent
            // although the line is still reprogrammed.
            if (uport->flags & UPORT_ALIAS_MASK) {
                static constinit ratelimit rs = {.interval = DEFAULT_RATELIMIT_INTERVAL,
                                                 .burst = DEFAULT_RATELIMIT_BURST};
                if (__ratelimit(&rs))
                    dev_notice(uport->dev, "%s sets custom speed on %s. This is deprecated.\n", current->comm,
                               tty_name(tty));
            }
            uart_change_line_settings(tty, state, nullptr);
        }
        return 0;
    }
    retval = uart_startup(tty, state, true);
    if (retval == 0)
        tty_port_set_initialized(port, true);
    return retval > 0 ? 0 : retval;
}

}  // namespace

// ---- Exported RS-485 services ------------------------------------------------------------

void uart_sanitize_serial_rs485(uart_port* port, rs485_settings* rs485)
{
    // A request without RS485_ENABLED is wiped whole, so switching RS-485 off leaves no stale
    // delays or flags in the stored settings.
    if (!(rs485->flags & RS485_ENABLED)) {
        memset(rs485, 0, sizeof *rs485);
        return;
    }
    u32 supported = port->rs485_capable.flags;
    // Masking comes before the polarity test, which then judges only what the port can do. If both
    // polarities are requested and only RS485_RTS_AFTER_SEND is supported, one bit is left and no
    // warning is given.
    rs485->flags &= supported;

    // Exactly one RTS polarity: the port's preferred one when both or
    // neither were asked for.
    if (!(rs485->flags & RS485_RTS_ON_SEND) == !(rs485->flags & RS485_RTS_AFTER_SEND)) {
        if (supported & RS485_RTS_ON_SEND) {
            rs485->flags = (rs485->flags | RS485_RTS_ON_SEND) & ~RS485_RTS_AFTER_SEND;
            uart_rs485_warn(port, "%s (%d): invalid RTS setting, using RTS_ON_SEND instead\n");
        } else {
            rs485->flags = (rs485->flags | RS485_RTS_AFTER_SEND) & ~RS485_RTS_ON_SEND;
            uart_rs485_warn(port, "%s (%d): invalid RTS setting, using RTS_AFTER_SEND instead\n");
        }
    }
    uart_sanitize_serial_rs485_delays(port, rs485);
    // The padding came from the caller and is stored and copied back with the rest, so it is
    // cleared to a known value.
    memset(rs485->padding, 0, sizeof rs485->padding);
}

// Applies the settings already held in port->rs485, such as the firmware defaults from
// uart_get_rs485_mode. Returns 0 without calling the driver when RS-485 is not enabled.
int uart_rs485_config(uart_port* port)
{
    rs485_settings* rs485 = &port->rs485;
    if (!(rs485->flags & RS485_ENABLED))
        return 0;
    uart_sanitize_serial_rs485(port, rs485);
    uart_set_rs485_gpios(port, rs485);
    int ret;
    {
        uart_port_lock_guard guard(port);
        // No tty is involved here, so rs485_apply has to accept a null termios.
        ret = port->rs485_apply(port, nullptr, rs485);
    }
    if (ret) {
        // After a refusal the port must not look as if RS-485 were active, so the settings are
        // cleared and both GPIOs driven to 0.
        memset(rs485, 0, sizeof *rs485);
        gpiod_set_value_cansleep(port->rs485_termination_gpio, 0);
        gpiod_set_value_cansleep(port->rs485_rx_while_tx_gpio, 0);
    }
    return ret;
}

// Fills port->rs485 from firmware properties but does not touch the UART; uart_rs485_config
// applies the result. The driver must have set rs485_capable first, since a port without
// RS485_ENABLED there returns 0 with nothing read.
int uart_get_rs485_mode(uart_port* port)
{
    if (!(port->rs485_capable.flags & RS485_ENABLED))
        return 0;
    device* dev = port->dev;
    rs485_settings* rs485 = &port->rs485;

    u32 delays[2];
    // The property holds two cells, the delay before sending and the delay after it. Both become 0
    // if the pair cannot be read.
    if (device_property_read_u32_array(dev, "rs485-rts-delay", delays, 2) == 0) {
        rs485->rts_delay_before_ms = delays[0];
        rs485->rts_delay_after_ms = delays[1];
    } else {
        rs485->rts_delay_before_ms = 0;
        rs485->rts_delay_after_ms = 0;
    }
    // Only the delays are sanitised. The full uart_sanitize_serial_rs485 would wipe everything,
    // polarity included, on a port that is not enabled at boot.
    uart_sanitize_serial_rs485_delays(port, rs485);

    rs485->flags &= ~(RS485_ENABLED | RS485_RTS_AFTER_SEND | RS485_RX_DURING_TX | RS485_BUS_TERM);
    // RTS_ON_SEND is the default polarity. "rs485-rts-active-low" below swaps it for
    // RTS_AFTER_SEND, so exactly one of the two is set.
    rs485->flags |= RS485_RTS_ON_SEND;
    if (device_property_present(dev, "rs485-rx-during-tx"))
        rs485->flags |= RS485_RX_DURING_TX;
    if (device_property_present(dev, "orvek,rs485-enabled-at-boot-time"))
        rs485->flags |= RS485_ENABLED;
    if (device_property_present(dev, "rs485-rts-active-low")) {
        rs485->flags &= ~RS485_RTS_ON_SEND;
        rs485->flags |= RS485_RTS_AFTER_SEND;
    }

    // Bus termination stays off until asked for.
    gpio_desc* term = devm_gpiod_get_optional(dev, "rs485-term", GPIOD_OUT_LOW);
    if (IS_ERR(term))
        return dev_err_probe(dev, int(PTR_ERR(term)), "Cannot get rs485-term-gpios\n");
    port->rs485_termination_gpio = term;
    // Having the GPIO makes termination possible, so the capability is added here. Without it
    // uart_check_rs485_flags would refuse a later request for RS485_BUS_TERM.
    if (term)
        port->rs485_capable.flags |= RS485_BUS_TERM;

    // The line is requested at the level that matches the flag just read, so the pin and
    // port->rs485 agree from the start.
    gpiod_request_flags rx_flags = (rs485->flags & RS485_RX_DURING_TX) ? GPIOD_OUT_HIGH : GPIOD_OUT_LOW;
    gpio_desc* rx = devm_gpiod_get_optional(dev, "rs485-rx-during-tx", rx_flags);
    if (IS_ERR(rx))
        return dev_err_probe(dev, int(PTR_ERR(rx)), "Cannot get rs485-rx-during-tx-gpios\n");
    port->rs485_rx_while_tx_gpio = rx;
    if (rx)
        port->rs485_capable.flags |= RS485_RX_DURING_TX;
    return 0;
}

// ---- The tty operations -------------------------------------------------------------------

int uart_get_info(tty_port* port, serial_info* ss)
{
    uart_line_state* state = owner_of<&uart_line_state::tport>(port);
    mutex_guard guard(&port->mutex);
    uart_port* uport = uart_port_check(state);
    if (!uport)
        return -ENODEV;
    ss->type = int(uport->type);
    ss->line = int(uport->line);
    ss->port = u32(uport->io_base);
    ss->irq = int(uport->irq);
    ss->flags = int(u32(uport->flags));
    ss->xmit_fifo_size = int(uport->fifo_size);
    ss->base_baud = int(uport->uartclk / 16);
    ss->close_delay = u16(jiffies_to_msecs(port->close_delay) / 10);
    ss->closing_wait = port->closing_wait == ASYNC_CLOSING_WAIT_NONE
                           ? u16(ASYNC_CLOSING_WAIT_NONE)
                           : u16(jiffies_to_msecs(port->closing_wait) / 10);
    ss->custom_divisor = int(uport->custom_divisor);
    ss->hub_offset = uport->hub_offset;
    ss->io_type = uport->io_type;
    ss->iomem_reg_shift = uport->reg_shift;
    ss->iomem_base = u32(uport->phys_base);
    return 0;
}

int uart_get_info_user(tty_struct* tty, serial_info* ss)
{
    auto* state = static_cast<uart_line_state*>(tty->driver_data);
    // The tty side reports a line with no port as -EIO, as the other ioctls here do, instead of
    // the -ENODEV of uart_get_info.
    return uart_get_info(&state->tport, ss) < 0 ? -EIO : 0;
}

int uart_set_info_user(tty_struct* tty, serial_info* ss)
{
    auto* state = static_cast<uart_line_state*>(tty->driver_data);
    tty_port* port = &state->tport;
    // The guards are released in reverse order of declaration, so the mutex is dropped before the
    // termios lock. Swapping the two declarations would break the lock order.
    rwsem_write_guard guard(&tty->termios_rwsem);
    mutex_guard port_lock(&port->mutex);
    int ret = uart_set_info(tty, port, state, ss);
    return ret;
}

int uart_ioctl(tty_struct* tty, unsigned int cmd, unsigned long arg)
{
    auto* state = static_cast<uart_line_state*>(tty->driver_data);
    tty_port* port = &state->tport;
    void __user* uarg = reinterpret_cast<void __user*>(arg);

    // Handled ahead of the I/O-error test, because a tty whose line has no UART carries that flag
    // and re-probing is the way to clear it up. It also cannot join the switch below:
    // uart_do_autoconfig takes the tty_port mutex itself and would deadlock.
    if (cmd == TIOCSERCONFIG) {
        rwsem_write_guard guard(&tty->termios_rwsem);
        int ret = uart_do_autoconfig(tty, state);
        return ret;
    }
    if (tty_io_error(tty))
        return -EIO;
    // This wait can last indefinitely, so it runs without the mutex; otherwise other operations on
    // the line would be blocked until a modem signal changed.
    if (cmd == TIOCMIWAIT)
        return uart_wait_modem_status(state, arg);

    // Only this command hands tty->termios to the driver, so only it needs the termios lock, and
    // that lock must come before the mutex. The matching release below tests the same condition.
    if (cmd == TIOCSRS485)
        down_write(&tty->termios_rwsem);
    mutex_lock(&port->mutex);
    int ret;
    uart_port* uport = uart_port_check(state);
    // The I/O-error flag is tested again because it may have been set while this call waited for
    // the mutex. The helpers in the switch rely on uport not being null.
    if (!uport || tty_io_error(tty)) {
        ret = -EIO;
    } else {
        switch (cmd) {
        case TIOCSERGETLSR:
            ret = uart_get_lsr_info(tty, state, static_cast<unsigned int __user*>(uarg));
            break;
        case TIOCGRS485:
            ret = uart_get_rs485_config(uport, static_cast<rs485_settings __user*>(uarg));
            break;
        case TIOCSRS485:
            ret = uart_set_rs485_config(tty, uport, static_cast<rs485_settings __user*>(uarg));
            break;
        case TIOCGISO7816:
            ret = uart_get_iso7816_config(uport, static_cast<iso7816_settings __user*>(uarg));
            break;
        case TIOCSISO7816:
            ret = uart_set_iso7816_config(uport, static_cast<iso7816_settings __user*>(uarg));
            break;
        default:
            // The driver's handler runs with the tty_port mutex held, so it must not take that
            // mutex itself. -ENOIOCTLCMD marks the command as not recognised at this level.
            ret = uport->ops->ioctl ? uport->ops->ioctl(uport, cmd, arg) : -ENOIOCTLCMD;
            break;
        }
    }
    mutex_unlock(&port->mutex);
    if (cmd == TIOCSRS485)
        up_write(&tty->termios_rwsem);
    return ret;
}

EXPORT_SYMBOL(uart_get_rs485_mode);

}  // namespace orvek
