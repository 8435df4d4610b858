// The running half of the 8250 port engine: start-up and shut-down, line
// settings, modem control, the interrupt service routine with reception and
// transmission, and software RS-485 direction control.
#include <orvek/delay.h>
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/hrtimer.h>
#include <orvek/interrupt.h>
#include <orvek/io.h>
#include <orvek/irqflags.h>
#include <orvek/printk.h>
#include <orvek/serial_8250.h>
#include <orvek/serial_core.h>
#include <orvek/serial_mctrl_gpio.h>
#include <orvek/slab.h>
#include <orvek/termios.h>
#include <orvek/tty.h>
#include <orvek/tty_flip.h>
#include <orvek/tty_port.h>
#include <orvek/wait.h>

#include "8250.h"

namespace orvek {

namespace {

// Compared with c_line in serial8250_do_set_ldisc, where a match turns on modem status interrupts
// whatever the termios flags say.
constexpr int N_PPS = 18;  // the pulse-per-second line discipline
constexpr unsigned int UART_DIV_MAX = 0xffff;

// 16850 FIFO-control register and trigger level (with LCR 0xbf).
constexpr int UART_FCTR = 1;
constexpr int UART_TRG = 0;
constexpr unsigned int UART_FCTR_TRGD = 0x30;
constexpr unsigned int UART_FCTR_TX = 0x80;
// 16C950 clock-select register (indexed).
constexpr int UART_CSR = 0x0c;
// DA8xx power and emulation management.
constexpr int UART_DA830_PWREMU_MGMT = 12;
constexpr int UART_DA830_PWREMU_MGMT_FREE = 0x6001;
// Altera transmit-threshold registers.
constexpr int UART_ALTR_AFR = 0x40;
constexpr int UART_ALTR_EN_TXFIFO_LW = 0x01;
constexpr int UART_ALTR_TX_LOW = 0x41;
// Nuvoton scratch set-up value.
constexpr int UART_NPCM_TOR = 0xa0;

// Modem status interrupts are wanted if one of three holds: pulses are timed on carrier detect,
// CTS must stop and start the sender, or the line is not marked local, so that loss of carrier
// matters. With CLOCAL set and the other two clear the answer is false.
bool serial8250_enable_ms_wanted(const uart_port* port, unsigned int cflag)
{
    return (port->flags & UPORT_HARDPPS_CD) || (cflag & CRTSCTS) || !(cflag & CLOCAL);
}

// A write that must reach the UART before the next step: a read of LCR
// pushes it out of the bus's write buffers on memory-mapped ports.
void serial_port_out_sync(uart_port* p, int offset, int value)
{
    p->reg_write(p, offset, value);
    // The value returned by the read is dropped; the bus access alone forces the write out. Access
    // types outside this list get the plain write.
    switch (p->io_type) {
    case IO_MEM:
    case IO_MEM32:
    case 4:
    case IO_MEM32BE:
    case IO_MEM16:
        p->reg_read(p, UART_LCR);
        break;
    default:
        break;
    }
}

// The four input levels are translated one by one. The delta bits in the low half of MSR have no
// TIOCM counterpart here, so they drop out of the result.
unsigned int serial8250_MSR_to_TIOCM(unsigned int msr)
{
    unsigned int tiocm = 0;
    if (msr & UART_MSR_DCD)
        tiocm |= TIOCM_CAR;
    if (msr & UART_MSR_RI)
        tiocm |= TIOCM_RNG;
    if (msr & UART_MSR_DSR)
        tiocm |= TIOCM_DSR;
    if (msr & UART_MSR_CTS)
        tiocm |= TIOCM_CTS;
    return tiocm;
}

uart_tx_ring* port_ring(uart_port* port) { return uart_port_ring(port); }

// A port without a line record counts as empty, which lets serial8250_start_tx return early
// instead of going on to a ring that is not there.
bool xmit_empty(uart_port* port) { return !port->line_rec || uart_ring_empty(port_ring(port)); }

// The mask keeps the start of the 32-address block and 0x1f selects its last address, so ports of
// one block share the result. For example, bases 0x1a0 and 0x1a8 both give 0x1bf.
unsigned int fourport_icp(const uart_port* port) { return unsigned((port->io_base & 0xfe0) | 0x1f); }

// ---- Transmit stop and start ---------------------------------------------------------

void do_stop_tx(serial8250_port* up)
{
    // The cached ier tells whether transmission is really on. A second stop therefore neither
    // writes the register nor calls serial8250_rpm_put_tx twice for one start.
    if (up->ier & UART_IER_THRI) {
        up->ier &= u8(~UART_IER_THRI);
        serial_out(up, UART_IER, up->ier);
        serial8250_rpm_put_tx(up);
    }
}

// With RS-485, RTS returns to its after-send level once the delay has passed.
void do_stop_tx_rs485(serial8250_port* up, u64 stop_delay)
{
    // Both delays are summed in nanoseconds. With 80000 ns left for the shift register and an
    // after-send delay of 1 ms, the timer runs for 1080000 ns. A sum of zero skips the timer and
    // drops the direction at once.
    serial8250_em485* em485 = up->rs485_emulation;
    stop_delay += u64(up->port.rs485.rts_delay_after_ms) * u64(NSEC_PER_MSEC);
    if (stop_delay > 0) {
        // The timer is recorded as active before it is started, because its callback does nothing
        // unless it finds itself recorded here.
        em485->active_timer = &em485->stop_tx_timer;
        hrtimer_start(&em485->stop_tx_timer, ns_to_ktime(stop_delay), HRTIMER_MODE_REL);
    } else {
        up->rs485_stop_tx_hook(up);
        em485->active_timer = nullptr;
        em485->tx_stopped = 1;
    }
}

// Turns off the transmit interrupt and, under RS-485, first arranges for RTS to go back to idle.
// The RS-485 path may return early with the interrupt still enabled, so that a later interrupt
// brings control back here once the transmitter has drained.
void stop_tx_common(serial8250_port* up)
{
    if (serial8250_em485* em485 = up->rs485_emulation) {
        (void)em485;
        // THRE only says that the holding register or FIFO is empty; TEMT also covers the shift
        // register. Releasing RTS on THRE alone would cut off the last character on the wire.
        u16 lsr = serial_lsr_in(up);
        u64 stop_delay = 0;
        if (!(lsr & UART_LSR_THRE))
            return;
        // Without a usable TEMT, the last character still leaves the shift
        // register for about one frame.
        if (!(lsr & UART_LSR_TEMT)) {
            if (!(up->capabilities & UART_CAP_NOTEMT))
                return;
            u64 frame = up->port.char_frame_ns;
            // One frame plus a seventh, with the division rounded up. A frame of 70000 ns gives
            // 70000 + 10000 = 80000 ns.
            stop_delay = frame + (frame + 6) / 7;
        }
        do_stop_tx_rs485(up, stop_delay);
    }
    do_stop_tx(up);
}

// Enables the transmit interrupt, after which serial8250_handle_irq feeds the UART through
// serial8250_tx_chars. It is called directly by serial8250_start_tx, or by the start timer when
// RTS needs time to settle first.
void start_tx_now(uart_port* port)
{
    serial8250_port* up = up_to_u8250p(port);
    // If the interrupt is already on, characters are already flowing and the register is left
    // alone.
    if (!(up->ier & UART_IER_THRI)) {
        up->ier |= UART_IER_THRI;
        serial_out(up, UART_IER, up->ier);
        // Some UARTs raise no interrupt when enabled while already empty.
        if (up->hw_quirks & UART_BUG_TXEN) {
            u16 lsr = serial_lsr_in(up);
            if (lsr & UART_LSR_THRE)
                serial8250_tx_chars(up);
        }
    }
    // Undoes the hold that serial8250_stop_tx places on a 16C950. This stands outside the test
    // above because the hold can be in force while the transmit interrupt is still enabled.
    if (port->type == PORT_16C950 && (up->acr & UART_ACR_TXDIS)) {
        up->acr &= u8(~UART_ACR_TXDIS);
        serial_icr_write(up, UART_ACR, up->acr);
    }
}

// Ends an RS-485 transmission after the delay set in do_stop_tx_rs485: RTS goes to its idle level,
// and tx_stopped makes the next serial8250_start_tx raise the direction again.
hrtimer_restart serial8250_em485_handle_stop_tx(hrtimer* t)
{
    serial8250_em485* em485 = owner_of<&serial8250_em485::stop_tx_timer>(t);
    serial8250_port* up = em485->port;
    irq_save_guard guard;
    // serial8250_start_tx may fail to cancel a callback that is already under way, but it then
    // clears or replaces active_timer. This check makes such a late callback harmless to the new
    // transmission.
    if (em485->active_timer == &em485->stop_tx_timer) {
        up->rs485_stop_tx_hook(up);
        em485->active_timer = nullptr;
        em485->tx_stopped = 1;
    }
    return HRTIMER_NORESTART;
}

// Runs once the before-send delay has passed: RTS is already at its sending level, so the transmit
// interrupt can now be enabled.
hrtimer_restart serial8250_em485_handle_start_tx(hrtimer* t)
{
    serial8250_em485* em485 = owner_of<&serial8250_em485::start_tx_timer>(t);
    serial8250_port* up = em485->port;
    irq_save_guard guard;
    // Only the timer recorded as active may start transmission, the same rule as in the stop
    // callback.
    if (em485->active_timer == &em485->start_tx_timer) {
        start_tx_now(&up->port);
        em485->active_timer = nullptr;
    }
    return HRTIMER_NORESTART;
}

// ---- Line settings helpers --------------------------------------------------------

u8 serial8250_compute_lcr(unsigned int cflag)
{
    // The word length field holds the size less five, so 5 to 8 bits become 0 to 3. Seven bits
    // with even parity and one stop bit give 2 | 0x08 | 0x10 = 0x1a.
    u8 cval = u8(tty_get_char_size(cflag) - 5);
    if (cflag & CSTOPB)
        cval |= UART_LCR_STOP;
    if (cflag & PARENB)
        cval |= UART_LCR_PARITY;
    // The even-parity bit is set whenever odd parity is not asked for, even with parity off, where
    // it has no effect. Eight bits without parity therefore give 0x13 rather than 0x03.
    if (!(cflag & PARODD))
        cval |= UART_LCR_EPAR;
    if (cflag & CMSPAR)
        cval |= UART_LCR_SPAR;
    return cval;
}

// This part divides by the register value plus two, so the rounded quotient is lowered by two. For
// a 24 MHz clock and 115200 baud, d is 1843202, the quotient rounds to 13 and the result is 11.
unsigned int npcm_get_divisor(const uart_port* port, unsigned int baud)
{
    unsigned int d = 16 * baud + 2;
    return (port->uartclk + d / 2) / d - 2;
}

// Counterpart of serial8250_enable_ms: the GPIO lines and the UART's own modem status interrupt
// are turned off together, so neither source goes on reporting alone.
void serial8250_disable_ms(uart_port* port)
{
    serial8250_port* up = up_to_u8250p(port);
    if (up->hw_quirks & UART_BUG_NOMSR)
        return;
    mctrl_gpio_disable_ms_no_sync(up->modem_gpios);
    up->ier &= u8(~UART_IER_MSI);
    serial_out(up, UART_IER, up->ier);
}

}  // namespace

// ---- Shared helpers (8250.h) ----------------------------------------------------------

unsigned int serial8250_get_baud_rate(uart_port* port, kernel_termios* termios, const kernel_termios* old)
{
    // The bounds follow from the 16-bit divisor and the 16 clocks per bit. A clock of 1843200 Hz
    // gives a minimum of 1 and a maximum of (1843200 + 18432) / 16 = 116352, so 115200 fits with
    // the one percent tolerance to spare.
    unsigned int clk = port->uartclk;
    unsigned int tolerance = clk / 100;
    unsigned int min;
    unsigned int max;
    if (port->flags & UPORT_MAGIC_MULTIPLIER) {
        // The multiplier reaches four times the normal top rate. With the same clock the maximum
        // becomes 1861632 / 4 = 465408, which admits 460800.
        min = clk / 16 / UART_DIV_MAX / 2;
        max = (clk + tolerance) / 4;
    } else {
        min = clk / 16 / UART_DIV_MAX;
        max = (clk + tolerance) / 16;
    }
    return uart_get_baud_rate(port, termios, old, min, max);
}

// Chooses the value for the divisor latch, with a port's own hook taking precedence over the rules
// here. Frac stays zero unless the hook fills it in.
unsigned int serial8250_get_divisor(uart_port* port, unsigned int baud, unsigned int* frac)
{
    serial8250_port* up = up_to_u8250p(port);
    *frac = 0;
    if (port->get_divisor_hook)
        return port->get_divisor_hook(port, baud, frac);
    unsigned int quot;
    // Rates above the normal range use special divisor codes instead of a quotient. At 1843200 Hz,
    // 460800 is at least 307200 and takes 0x8001, while 230400 is at least 153600 and takes
    // 0x8002. The higher limit must be tested first, since it also satisfies the lower one.
    if ((port->flags & UPORT_MAGIC_MULTIPLIER) && baud >= port->uartclk / 6)
        quot = 0x8001;
    else if ((port->flags & UPORT_MAGIC_MULTIPLIER) && baud >= port->uartclk / 12)
        quot = 0x8002;
    else if (port->type == PORT_NPCM)
        quot = npcm_get_divisor(port, baud);
    else
        quot = uart_get_divisor(port, baud);
    // Parts with this quirk must not be given a divisor whose low byte is zero, so 0x100 becomes
    // 0x101 at the cost of a slightly lower rate.
    if ((up->hw_quirks & UART_BUG_QUOT) && (quot & 0xff) == 0)
        ++quot;
    return quot;
}

void serial8250_set_divisor(uart_port* port, unsigned int baud, unsigned int quot, unsigned int frac)
{
    // The fraction is passed on only to a hook, because the standard latch has no place for it.
    if (port->set_divisor_hook)
        port->set_divisor_hook(port, baud, quot, frac);
    else
        serial8250_do_set_divisor(port, baud, quot);
}

void serial_icr_write(serial8250_port* up, int offset, int value)
{
    // The 16C950 reaches its indexed registers through two ordinary ones: the scratch register
    // takes the index, then ICR takes the value. Nothing else may write the scratch register
    // between the two.
    serial_out(up, UART_SCR, offset);
    serial_out(up, UART_ICR, value);
}

void wait_for_xmitr(serial8250_port* up, u16 bits)
{
    // Polls for about 10 ms at most, then goes on without reporting a failure. A caller must not
    // take a return as proof that the requested bits are set.
    for (unsigned int tmout = 10000;;) {
        u16 status = serial_lsr_in(up);
        if ((status & bits) == bits || --tmout == 0)
            break;
        udelay(1);
    }
    // With console flow control, also wait for the peer to allow sending.
    if (up->port.flags & UPORT_CONS_FLOW) {
        // Waits up to about one second for CTS. Reading MSR clears its delta bits, so they are put
        // aside in msr_saved for serial8250_modem_status to handle later.
        for (unsigned int tmout = 1000000; tmout; --tmout) {
            unsigned int msr = serial_in(up, UART_MSR);
            up->msr_saved |= u8(msr & UART_MSR_ANY_DELTA);
            if (msr & UART_MSR_CTS)
                break;
            udelay(1);
        }
    }
}

void serial8250_clear_and_reinit_fifos(serial8250_port* up)
{
    // Clearing the FIFOs alone is not enough, since the port's chosen mode and trigger level have
    // to be in force afterwards; the cached fcr puts them back.
    serial8250_clear_fifos(up);
    serial_out(up, UART_FCR, up->fcr);
}

// ---- Start-up and shut-down ------------------------------------------------------------

int serial8250_do_startup(uart_port* port)
{
    serial8250_port* up = up_to_u8250p(port);
    // A type beyond the table falls back to row 0, which keeps the index in range. The values from
    // the row fill in only fields that are still zero, so settings made earlier by a driver
    // survive.
    const serial8250_config& row = uart_config[port->type <= PORT_MAX_8250 ? port->type : 0];

    if (!port->fifo_size)
        port->fifo_size = row.fifo_size;
    if (!up->tx_load_size)
        up->tx_load_size = row.tx_loadsz;
    if (!up->capabilities)
        up->capabilities = row.flags;
    // Drops cached bits such as automatic flow control; serial8250_do_set_termios sets that one
    // again if the termios asks for it.
    up->mcr = 0;
    // The register accessors must match the port's access type before the first register is
    // touched below.
    if (port->io_type != up->active_iotype)
        serial8250_set_io_from_upio(port);

    if (port->type == PORT_16C950) {
        // Wake the part up and select its normal clock.
        irq_save_guard guard;
        up->acr = 0;
        // EFR appears only while LCR holds the mode B value, and its ECB bit opens the enhanced
        // bits of other registers. LCR then goes back to 0 so that IER and the indexed registers
        // can be reached.
        serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
        serial_out(up, UART_EFR, UART_EFR_ECB);
        serial_out(up, UART_IER, 0);
        serial_out(up, UART_LCR, 0);
        serial_icr_write(up, UART_CSR, 0);
        serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
        serial_out(up, UART_EFR, UART_EFR_ECB);
        serial_out(up, UART_LCR, 0);
    }

    if (port->type == PORT_DA830) {
        // Reset the transmitter and receiver, then let them run free.
        {
            irq_save_guard guard;
            serial_out(up, UART_IER, 0);
            serial_out(up, UART_DA830_PWREMU_MGMT, 0);
        }
        mdelay(10);
        serial_out(up, UART_DA830_PWREMU_MGMT, UART_DA830_PWREMU_MGMT_FREE);
    }

    if (port->type == PORT_NPCM)
        serial_out(up, UART_SCR, UART_NPCM_TOR);

    // Clear what the FIFOs and the interrupt sources hold from before.
    serial8250_clear_fifos(up);
    // These reads are made for their side effects: they clear pending line errors, a waiting
    // character, the interrupt identification and the modem deltas. The values are thrown away.
    serial_in(up, UART_LSR);
    serial_in(up, UART_RX);
    serial_in(up, UART_IIR);
    serial_in(up, UART_MSR);

    // A line status of all ones means nothing answers at this address.
    if (!(port->flags & UPORT_BUGGY_UART) && serial_in(up, UART_LSR) == 0xff) {
        if (__printk_ratelimit(__func__))
            dev_info(port->dev, "LSR safety check engaged!\n");
        // The interrupt has not been set up yet at this point, so there is none to release on this
        // way out.
        return -ENODEV;
    }

    if (port->type == PORT_16850) {
        // Receive and transmit trigger levels of 96 bytes.
        serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
        unsigned int fctr = serial_in(up, UART_FCTR) & ~0x80u;
        // FCTR bit 7 selects which trigger level the next write to UART_TRG sets: clear for
        // receive, set for transmit. That is why the pair of writes appears twice.
        serial_out(up, UART_FCTR, int(fctr | UART_FCTR_TRGD));
        serial_out(up, UART_TRG, 0x60);
        serial_out(up, UART_FCTR, int(fctr | UART_FCTR_TRGD | UART_FCTR_TX));
        serial_out(up, UART_TRG, 0x60);
        serial_out(up, UART_LCR, 0);
    }

    if (port->type >= PORT_ALTR_16550_F32 && port->type <= PORT_ALTR_16550_F128 && port->fifo_size > 1) {
        // The load size must be between 2 and the FIFO size, or the subtraction below would be
        // meaningless. A rejected value leaves the port with its existing interrupt handler and
        // does not fail the start-up.
        if (up->tx_load_size < 2 || up->tx_load_size > port->fifo_size) {
            dev_err(port->dev, "TX FIFO Threshold errors, skipping\n");
        } else {
            serial_out(up, UART_ALTR_AFR, UART_ALTR_EN_TXFIFO_LW);
            // The threshold is the fill level at which a full load fits again. With a FIFO of 64
            // and a load of 48, the interrupt comes when 16 characters are left.
            serial_out(up, UART_ALTR_TX_LOW, int(port->fifo_size - up->tx_load_size));
            port->handle_irq = serial8250_tx_threshold_handle_irq;
        }
    }

    // The shared flag is settled before setup_irq is called and is read again by the transmit
    // interrupt test below.
    if (port->irq && (port->flags & UPORT_SHARE_IRQ))
        port->irq_flags |= SERIAL8250_IRQF_SHARED;

    if (up->driver_ops) {
        int retval = up->driver_ops->setup_irq(up);
        if (retval)
            return retval;
    }

    if (port->irq && !(port->flags & UPORT_NO_THRE_TEST)) {
        // Some UARTs raise the transmit interrupt only once after it is
        // enabled and never again: enabling it twice shows which.
        bool shared = port->irq_flags & SERIAL8250_IRQF_SHARED;
        // The test raises interrupts on purpose. On a line shared with other ports a handler could
        // consume them, and reading IIR there would spoil the result.
        if (shared)
            disable_irq_nosync(port->irq);
        unsigned int iir1;
        unsigned int iir;
        {
            irq_save_guard guard;
            wait_for_xmitr(up, UART_LSR_THRE);
            serial_port_out_sync(port, UART_IER, UART_IER_THRI);
            udelay(1);
            // Reading IIR acknowledges a transmitter-empty interrupt. A sound UART must raise it
            // again at the second enable; one that shows it in iir1 but not in iir has the quirk.
            iir1 = serial_in(up, UART_IIR);
            serial_out(up, UART_IER, 0);
            serial_port_out_sync(port, UART_IER, UART_IER_THRI);
            udelay(1);
            iir = serial_in(up, UART_IIR);
            serial_out(up, UART_IER, 0);
        }
        if (shared)
            enable_irq(port->irq);
        if ((!(iir1 & UART_IIR_NO_INT) && (iir & UART_IIR_NO_INT)) || (port->flags & UPORT_BUG_THRE))
            up->hw_quirks |= UART_BUG_THRE;
    }

    // Called after the test above, so that the THRE quirk is already decided when the driver sets
    // up its timer.
    if (up->driver_ops)
        up->driver_ops->setup_timer(up);

    // Sets plain 8-bit words with the divisor latch closed, so that the following accesses reach
    // IER and the data register rather than the latch.
    serial_out(up, UART_LCR, UART_LCR_WLEN8);

    {
        irq_save_guard guard;
        if (port->flags & UPORT_FOURPORT) {
            if (!port->irq)
                port->mctrl |= TIOCM_OUT1;
        } else if (port->irq) {
            // OUT2 gates the interrupt line on PC-style boards.
            port->mctrl |= TIOCM_OUT2;
        }
        serial8250_set_mctrl(port, port->mctrl);

        if (!(port->quirks & UPORT_QUIRK_NO_TXEN_TEST)) {
            // Does the transmitter raise its interrupt when enabled while
            // already empty?
            serial_out(up, UART_IER, UART_IER_THRI);
            u16 lsr = u16(serial_in(up, UART_LSR));
            // The test compares an empty transmitter with the absence of a pending interrupt. The
            // quirk is also cleared when the test passes, so a result from an earlier start-up
            // does not linger; start_tx_now uses it to send the first load by hand.
            unsigned int iir = serial_in(up, UART_IIR);
            serial_out(up, UART_IER, 0);
            if ((lsr & UART_LSR_TEMT) && (iir & UART_IIR_NO_INT))
                up->hw_quirks |= UART_BUG_TXEN;
            else
                up->hw_quirks &= u16(~UART_BUG_TXEN);
        }
    }

    // The tests above may have left status behind. It is read away and the saved copies are
    // zeroed, so that old errors are not charged to the first character received.
    serial_in(up, UART_LSR);
    serial_in(up, UART_RX);
    serial_in(up, UART_IIR);
    serial_in(up, UART_MSR);
    up->lsr_saved = 0;
    up->msr_saved = 0;

    if (up->dma) {
        const char* msg = uart_console(port) ? "forbid DMA for kernel console" : "failed to request DMA";
        if (__printk_ratelimit(__func__))
            dev_warn(port->dev, "%s\n", msg);
        // Characters move by interrupt from here on. With the pointer gone,
        // serial8250_do_set_termios also applies its rule for slow rates to this port.
        up->dma = nullptr;
    }

    // Receive data and line status; set_termios writes them to the UART.
    up->ier = UART_IER_RLSI | UART_IER_RDI;

    if (port->flags & UPORT_FOURPORT) {
        unsigned int icp = fourport_icp(port);
        arch_port_write8(icp, 0x80);
        u8 ignored;
        arch_port_read8(icp, &ignored);
    }
    return 0;
}

int serial8250_startup(uart_port* port)
{
    if (port->startup_hook)
        return port->startup_hook(port);
    return serial8250_do_startup(port);
}

void serial8250_do_shutdown(uart_port* port)
{
    // Takes the port down in the order that keeps the handler away from it: interrupt sources off,
    // running handlers finished, the interrupt gate closed, the FIFOs emptied, and only then the
    // interrupt released.
    serial8250_port* up = up_to_u8250p(port);
    {
        irq_save_guard guard;
        up->ier = 0;
        serial_out(up, UART_IER, 0);
    }
    // A handler that began before IER was cleared may still be running and using the port, so it
    // has to finish before the modem lines change.
    if (port->irq)
        synchronize_irq(port->irq);

    {
        irq_save_guard guard;
        if (port->flags & UPORT_FOURPORT) {
            u8 ignored;
            arch_port_read8(fourport_icp(port), &ignored);
            port->mctrl |= TIOCM_OUT1;
        } else {
            // Lowering OUT2 cuts the UART off from the interrupt line on boards where
            // serial8250_do_startup raised it. Without an interrupt the bit was not set there, and
            // clearing it changes nothing.
            port->mctrl &= ~TIOCM_OUT2;
        }
        serial8250_set_mctrl(port, port->mctrl);
    }

    // A break still being sent would otherwise hold the line low after the port is closed.
    serial_out(up, UART_LCR, int(serial_in(up, UART_LCR) & ~unsigned(UART_LCR_SBC)));
    serial8250_clear_fifos(up);
    serial_in(up, UART_RX);

    if (port->irq)
        synchronize_irq(port->irq);
    if (up->driver_ops)
        up->driver_ops->release_irq(up);
}

void serial8250_shutdown(uart_port* port)
{
    if (port->shutdown_hook)
        port->shutdown_hook(port);
    else
        serial8250_do_shutdown(port);
}

// ---- Line settings ------------------------------------------------------------------------

void serial8250_do_set_divisor(uart_port* port, unsigned int, unsigned int quot)
{
    // The divisor latch is left open on return. The caller must write LCR afterwards, as
    // serial8250_do_set_termios does, or accesses to the data and IER registers would land in the
    // latch. The cached lcr must already hold the new line format.
    serial8250_port* up = up_to_u8250p(port);
    if (up->capabilities & UART_NATSEMI)
        serial_out(up, UART_LCR, 0xe0);
    else
        serial_out(up, UART_LCR, up->lcr | UART_LCR_DLAB);
    serial_dl_write(up, quot);
}

void serial8250_do_set_termios(uart_port* port, kernel_termios* termios, const kernel_termios* old)
{
    serial8250_port* up = up_to_u8250p(port);

    if (up->capabilities & UART_CAP_MINI) {
        // These parts have no parity, no second stop bit and no words shorter than 7 bits. The
        // termios itself is corrected, so the caller sees what is really in use: CS5 and CS6 both
        // become CS7.
        termios->c_cflag &= ~(CSTOPB | PARENB | PARODD | CMSPAR);
        if ((termios->c_cflag & CSIZE) == CS5 || (termios->c_cflag & CSIZE) == CS6)
            termios->c_cflag = (termios->c_cflag & ~CSIZE) | CS7;
    }
    u8 cval = serial8250_compute_lcr(termios->c_cflag);
    // The rate and the divisor are worked out before the register sequence starts; baud may differ
    // from the requested rate, and the rate really chosen is written back at the end.
    unsigned int baud = serial8250_get_baud_rate(port, termios, old);
    unsigned int frac;
    unsigned int quot = serial8250_get_divisor(port, baud, &frac);

    {
        irq_save_guard guard;
        unsigned int cflag = termios->c_cflag;
        unsigned int iflag = termios->c_iflag;
        // Replacing the whole cached value also ends a break begun by serial8250_break_ctl, since
        // the computed value never contains the break bit.
        up->lcr = cval;

        // Below 2400 baud a deeper trigger would hold characters too long.
        if ((up->capabilities & UART_CAP_FIFO) && port->fifo_size > 1 && !up->dma && baud < 2400)
            up->fcr &= u8(~UART_FCR_R_TRIG_MASK);

        // Only the cached mcr changes here. It reaches the hardware through serial8250_set_mctrl
        // at the end of this sequence, and that call returns without writing when RS-485 is
        // enabled.
        if (up->capabilities & UART_CAP_AFE) {
            up->mcr &= u8(~UART_MCR_AFE);
            if (cflag & CRTSCTS)
                up->mcr |= UART_MCR_AFE;
        }

        uart_update_timeout(port, cflag, baud);

        // This mask decides which conditions are reported with a character, not which are counted.
        // Its DR bit has a second use: serial8250_stop_rx clears it, and serial8250_handle_irq
        // reads it as a sign that reception is stopped.
        port->status_report_mask = UART_LSR_OE | UART_LSR_THRE | UART_LSR_DR;
        if (iflag & INPCK)
            port->status_report_mask |= UART_LSR_FE | UART_LSR_PE;
        if (iflag & (IGNBRK | BRKINT | PARMRK))
            port->status_report_mask |= UART_LSR_BI;

        port->status_ignore_mask = 0;
        if (iflag & IGNPAR)
            port->status_ignore_mask |= UART_LSR_PE | UART_LSR_FE;
        if (iflag & IGNBRK) {
            port->status_ignore_mask |= UART_LSR_BI;
            // Ignoring parity and break ignores overruns as well.
            if (iflag & IGNPAR)
                port->status_ignore_mask |= UART_LSR_OE;
        }
        // With the receiver disabled, characters are still read from the UART, but marking DR as
        // ignored has them discarded afterwards.
        if (!(cflag & CREAD))
            port->status_ignore_mask |= UART_LSR_DR;

        // The modem status bit is worked out afresh each time, so that dropping CRTSCTS or setting
        // CLOCAL turns the interrupt off again.
        up->ier &= u8(~UART_IER_MSI);
        if (!(up->hw_quirks & UART_BUG_NOMSR) && serial8250_enable_ms_wanted(port, cflag))
            up->ier |= UART_IER_MSI;
        if (up->capabilities & UART_CAP_UUE)
            up->ier |= UART_IER_UUE;
        if (up->capabilities & UART_CAP_RTOIE)
            up->ier |= UART_IER_RTOIE;
        // IER must be written before the divisor is set, because its address belongs to the
        // divisor latch while that is open.
        serial_out(up, UART_IER, up->ier);

        if (up->capabilities & UART_CAP_EFR) {
            unsigned int efr = (cflag & CRTSCTS) ? UART_EFR_CTS : 0;
            // EFR is reachable only with this value in LCR. LCR is not restored here, since
            // setting the divisor and closing the latch both write it again.
            serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
            serial_out(up, (port->flags & UPORT_EXAR_EFR) ? UART_XR_EFR : UART_EFR, int(efr));
        }

        serial8250_set_divisor(port, baud, quot, frac);

        // The 16750 takes its 64-byte mode only while the latch is open.
        if (port->type == PORT_16750)
            serial_out(up, UART_FCR, up->fcr);
        // Closes the divisor latch and puts the new line format into effect in one write.
        serial_out(up, UART_LCR, up->lcr);
        if (port->type != PORT_16750) {
            // The FIFO must be enabled before the other FCR bits take.
            if (up->fcr & UART_FCR_ENABLE_FIFO)
                serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
            serial_out(up, UART_FCR, up->fcr);
        }
        serial8250_set_mctrl(port, port->mctrl);
    }

    // A rate of zero asks for a hang-up and is not a speed, so it stays as it is. For other
    // requests the termios receives the rate really chosen.
    if (tty_termios_baud_rate(termios))
        tty_termios_encode_baud_rate(termios, baud, baud);
}

void serial8250_set_termios(uart_port* port, kernel_termios* termios, const kernel_termios* old)
{
    if (port->set_termios_hook)
        port->set_termios_hook(port, termios, old);
    else
        serial8250_do_set_termios(port, termios, old);
}

void serial8250_enable_ms(uart_port* port)
{
    serial8250_port* up = up_to_u8250p(port);
    if (up->hw_quirks & UART_BUG_NOMSR)
        return;
    // UARTs with the NOMSR quirk return before this, so neither the GPIO lines nor the UART report
    // changes for them.
    mctrl_gpio_enable_ms(up->modem_gpios);
    up->ier |= UART_IER_MSI;
    serial_out(up, UART_IER, up->ier);
}

void serial8250_do_set_ldisc(uart_port* port, kernel_termios* termios)
{
    if (termios->c_line == N_PPS) {
        // The flag outlives this call: serial8250_do_set_termios consults it, so a later change of
        // settings with CLOCAL set does not turn the pulse interrupts off.
        port->flags |= UPORT_HARDPPS_CD;
        irq_save_guard guard;
        serial8250_enable_ms(port);
        return;
    }
    port->flags &= ~UPORT_HARDPPS_CD;
    // Leaving the pulse discipline must not take the interrupt away from flow control or carrier
    // detection, so it is turned off only if the termios needs neither.
    if (!serial8250_enable_ms_wanted(port, termios->c_cflag)) {
        irq_save_guard guard;
        serial8250_disable_ms(port);
    }
}

void serial8250_set_ldisc(uart_port* port, kernel_termios* termios)
{
    if (port->set_ldisc_hook)
        port->set_ldisc_hook(port, termios);
    else
        serial8250_do_set_ldisc(port, termios);
}

void serial8250_break_ctl(uart_port* port, int state)
{
    serial8250_port* up = up_to_u8250p(port);
    irq_save_guard guard;
    // Only -1 starts a break; other values end it. The state is kept in the cached lcr, so a
    // divisor set without new line settings does not lose it.
    if (state == -1)
        up->lcr |= UART_LCR_SBC;
    else
        up->lcr &= u8(~UART_LCR_SBC);
    serial_out(up, UART_LCR, up->lcr);
}

// ---- Modem control ----------------------------------------------------------------------

void serial8250_do_set_mctrl(uart_port* port, unsigned int mctrl)
{
    // The cached mcr holds bits that have no TIOCM counterpart passed in here, such as automatic
    // flow control. Merging them in keeps a change of DTR or RTS from switching them off.
    serial8250_port* up = up_to_u8250p(port);
    // serial8250_out_MCR drives the GPIO outputs with the same bits.
    serial8250_out_MCR(up, int(serial8250_TIOCM_to_MCR(mctrl) | up->mcr));
}

void serial8250_set_mctrl(uart_port* port, unsigned int mctrl)
{
    // RS-485 drives RTS itself.
    if (port->rs485.flags & RS485_ENABLED)
        return;
    if (port->set_mctrl_hook)
        port->set_mctrl_hook(port, mctrl);
    else
        serial8250_do_set_mctrl(port, mctrl);
}

unsigned int serial8250_do_get_mctrl(uart_port* port)
{
    serial8250_port* up = up_to_u8250p(port);
    // Goes through serial8250_modem_status instead of reading MSR directly. The read clears the
    // delta bits, and a change noticed here still has to be counted and reported.
    unsigned int mctrl = serial8250_MSR_to_TIOCM(serial8250_modem_status(up));
    if (up->modem_gpios)
        return mctrl_gpio_get(up->modem_gpios, &mctrl);
    return mctrl;
}

unsigned int serial8250_get_mctrl(uart_port* port)
{
    if (port->get_mctrl_hook)
        return port->get_mctrl_hook(port);
    return serial8250_do_get_mctrl(port);
}

unsigned int serial8250_tx_empty(uart_port* port)
{
    serial8250_port* up = up_to_u8250p(port);
    irq_save_guard guard;
    u16 lsr = serial_lsr_in(up);
    // Both THRE and TEMT must be set. THRE alone would report empty while the last character is
    // still being shifted out.
    return (lsr & BOTH_EMPTY) == BOTH_EMPTY ? 1 : 0;
}

void serial8250_stop_rx(uart_port* port)
{
    serial8250_port* up = up_to_u8250p(port);
    up->ier &= u8(~(UART_IER_RLSI | UART_IER_RDI));
    // Tells serial8250_handle_irq that reception is stopped, so that under automatic flow control
    // it leaves characters in the FIFO. The mask bit comes back with the next
    // serial8250_do_set_termios.
    port->status_report_mask &= ~unsigned(UART_LSR_DR);
    serial_out(up, UART_IER, up->ier);
}

void serial8250_throttle(uart_port* port)
{
    if (port->throttle_hook)
        port->throttle_hook(port);
}

void serial8250_unthrottle(uart_port* port)
{
    if (port->unthrottle_hook)
        port->unthrottle_hook(port);
}

void serial8250_flush_buffer(uart_port*) {}

// ---- Transmission --------------------------------------------------------------------------

void serial8250_stop_tx(uart_port* port)
{
    // Stops sending even if characters remain in the ring. When the ring merely runs empty,
    // serial8250_tx_chars calls stop_tx_common instead, because holding the 16C950 transmitter
    // would strand what its FIFO still contains.
    serial8250_port* up = up_to_u8250p(port);
    stop_tx_common(up);
    // The 16C950 can also hold its transmitter.
    if (port->type == PORT_16C950) {
        up->acr |= UART_ACR_TXDIS;
        serial_icr_write(up, UART_ACR, up->acr);
    }
}

void serial8250_start_tx(uart_port* port)
{
    serial8250_port* up = up_to_u8250p(port);
    // A pending flow-control character has to go out even with an empty ring. With neither, the
    // return comes before the power reference is taken, so there is nothing to give back.
    if (!port->flow_char && xmit_empty(port))
        return;
    serial8250_rpm_get_tx(up);

    if (serial8250_em485* em485 = up->rs485_emulation) {
        // RTS is already at its sending level and its settling time is running. The callback will
        // start transmission, and starting now would cut the delay short.
        if (em485->active_timer == &em485->start_tx_timer)
            return;
        // A stop timer still pending would drop RTS in the middle of these
        // characters.
        if (em485->active_timer == &em485->stop_tx_timer)
            hrtimer_try_to_cancel(&em485->stop_tx_timer);
        // Disowns the stop timer even if the cancel came too late, so a callback already under way
        // sees that it is no longer active and leaves RTS alone.
        em485->active_timer = nullptr;
        // RTS is switched only on the first start after a stop. If the previous transmission has
        // not released the line yet, the new characters simply follow on without another delay.
        if (em485->tx_stopped) {
            em485->tx_stopped = 0;
            up->rs485_start_tx_hook(up);
            if (port->rs485.rts_delay_before_ms > 0) {
                em485->active_timer = &em485->start_tx_timer;
                hrtimer_start(&em485->start_tx_timer, ns_to_ktime(u64(port->rs485.rts_delay_before_ms) * u64(NSEC_PER_MSEC)),
                              HRTIMER_MODE_REL);
                return;
            }
        }
    }
    start_tx_now(port);
}

void serial8250_tx_chars(serial8250_port* up)
{
    // Loads the transmitter; callers make sure that there is room. A flow-control character comes
    // first and goes out even when sending is stopped, because the peer may be waiting for it. The
    // ring follows at the next interrupt.
    uart_port* port = &up->port;
    if (port->flow_char) {
        uart_xchar_out(port, UART_TX);
        return;
    }
    if (uart_tx_stopped(port)) {
        serial8250_stop_tx(port);
        return;
    }
    uart_tx_ring* ring = port_ring(port);
    if (uart_ring_empty(ring)) {
        stop_tx_common(up);
        return;
    }

    // Up to tx_load_size characters go out without a status check between them, relying on an
    // empty FIFO at entry. UARTs with the HFIFO or MINI capability are checked after each
    // character instead.
    unsigned int count = up->tx_load_size;
    do {
        serial_out(up, UART_TX, ring->buf[ring->tail]);
        if (up->hw_quirks & UART_BUG_TXRACE)
            serial_in(up, UART_SCR);  // lets the write settle before the next one
        // The mask wraps the index and needs a ring size that is a power of two. With a size of
        // 4096, index 4095 is followed by 0.
        ring->tail = (ring->tail + 1) & (UART_XMIT_SIZE - 1);
        ++port->icount.tx;
        if (uart_ring_empty(ring))
            break;
        if ((up->capabilities & UART_CAP_HFIFO) && (serial_lsr_in(up) & BOTH_EMPTY) != BOTH_EMPTY)
            break;
        if ((up->capabilities & UART_CAP_MINI) && !(serial_lsr_in(up) & UART_LSR_THRE))
            break;
    } while (--count > 0);

    // Writers are woken while some characters are still queued, which gives them time to refill
    // the ring before the line falls idle.
    if (uart_ring_pending(ring) < WAKEUP_CHARS)
        uart_write_wakeup(port);

    // With runtime power management the stop waits for the next interrupt,
    // which finds the ring empty.
    if (uart_ring_empty(ring) && !(up->capabilities & UART_CAP_RPM))
        stop_tx_common(up);
}

// ---- Reception and modem status ------------------------------------------------------------

void serial8250_read_char(serial8250_port* up, u16 lsr)
{
    // Takes one character together with its status and passes both to the tty layer. The counters
    // are updated from the raw status, and the masks set by termios are applied only afterwards.
    uart_port* port = &up->port;
    unsigned int ch = 0;
    // Some UARTs report a break without a character.
    if (lsr & UART_LSR_DR)
        ch = serial_in(up, UART_RX);
    ++port->icount.rx;

    // Reading LSR clears its error bits, so errors seen by earlier reads elsewhere were kept in
    // lsr_saved. They are merged into this character once and then forgotten.
    lsr |= up->lsr_saved;
    up->lsr_saved = 0;
    unsigned int flag = TTY_NORMAL;

    if (lsr & UART_LSR_BRK_ERROR_BITS) {
        if (lsr & UART_LSR_BI) {
            // A break shows as a framing (and maybe parity) error too.
            lsr &= u16(~(UART_LSR_FE | UART_LSR_PE));
            ++port->icount.brk;
            if (port->break_hook)
                port->break_hook(port);
            if ((port->flags & UPORT_SAK) && port->line_rec && port->line_rec->tport.tty)
                do_SAK(port->line_rec->tport.tty);
        } else if (lsr & UART_LSR_PE) {
            ++port->icount.parity;
        } else if (lsr & UART_LSR_FE) {
            ++port->icount.frame;
        }
        // Tested apart from the chain above, since an overrun concerns a lost character and can
        // occur together with a break, parity or framing error.
        if (lsr & UART_LSR_OE)
            ++port->icount.overrun;

        // From here on only the conditions that termios asked for remain. A framing error without
        // INPCK has been counted above, but its bit is dropped and the character is delivered as
        // TTY_NORMAL.
        lsr &= u16(port->status_report_mask);
        if (lsr & UART_LSR_BI)
            flag = TTY_BREAK;
        else if (lsr & UART_LSR_PE)
            flag = TTY_PARITY;
        else if (lsr & UART_LSR_FE)
            flag = TTY_FRAME;
    }
    uart_insert_char(port, lsr, UART_LSR_OE, ch, flag);
}

u16 serial8250_rx_chars(serial8250_port* up, u16 lsr)
{
    // One character is read before the status is looked at again, so the caller must have seen DR
    // or BI in lsr. The limit of 256 keeps a stuck or very busy UART from holding the interrupt
    // forever.
    for (int max_count = 256;;) {
        serial8250_read_char(up, lsr);
        if (--max_count == 0)
            break;
        lsr = u16(serial_in(up, UART_LSR));
        if (!(lsr & (UART_LSR_DR | UART_LSR_BI)))
            break;
    }
    // Pushed once after the whole batch rather than for each character. A port without a line
    // record has no buffer to push.
    if (up->port.line_rec)
        tty_flip_buffer_push(&up->port.line_rec->tport);
    // Returns the latest status read, so that serial8250_handle_irq judges the transmitter by it
    // and not by the value from before reception.
    return lsr;
}

unsigned int serial8250_modem_status(serial8250_port* up)
{
    uart_port* port = &up->port;
    unsigned int status = serial_in(up, UART_MSR);
    // Adds the deltas that wait_for_xmitr put aside, since the hardware no longer shows them.
    status |= up->msr_saved;
    up->msr_saved = 0;
    // Changes are acted on only while modem status interrupts are enabled. The status is returned
    // in either case, so callers after the levels are not affected.
    if ((status & UART_MSR_ANY_DELTA) && (up->ier & UART_IER_MSI) && port->line_rec) {
        if (status & UART_MSR_TERI)
            ++port->icount.rng;
        if (status & UART_MSR_DDSR)
            ++port->icount.dsr;
        if (status & UART_MSR_DDCD)
            uart_handle_dcd_change(port, status & UART_MSR_DCD);
        if (status & UART_MSR_DCTS)
            uart_handle_cts_change(port, status & UART_MSR_CTS);
        // Wakes those waiting for a modem line change. It comes after the counters are updated, so
        // a woken task that compares them finds the change.
        wake_up_interruptible(&port->line_rec->tport.delta_msr_wait);
    }
    return status;
}

// ---- Interrupt service ---------------------------------------------------------------------

int serial8250_handle_irq(uart_port* port, unsigned int iir)
{
    // The bit is set when no interrupt is pending. The return of 0 tells the caller that this port
    // was not the source, which matters on a shared line.
    if (iir & UART_IIR_NO_INT)
        return 0;
    serial8250_port* up = up_to_u8250p(port);
    irq_save_guard guard;

    u16 status = serial_lsr_in(up);

    // An error in the receive FIFO with nothing to read: start it afresh.
    if ((status & UART_LSR_FIFOE) && !(status & UART_LSR_DR))
        serial8250_clear_and_reinit_fifos(up);

    // With automatic flow control and reception stopped, the characters
    // stay in the FIFO so that the hardware holds the sender off.
    bool skip_rx = !(status & (UART_LSR_FIFOE | UART_LSR_BRK_ERROR_BITS)) &&
                   (port->status & (USTAT_HW_CTS | USTAT_HW_RTS)) && !(port->status_report_mask & UART_LSR_DR);
    if (!skip_rx && (status & (UART_LSR_DR | UART_LSR_BI)))
        status = serial8250_rx_chars(up, status);

    // Runs before transmission so that a change of CTS can stop the sender before more characters
    // are loaded.
    serial8250_modem_status(up);
    // The cached ier is tested as well, because THRE is also set on an idle port that has nothing
    // to send.
    if ((status & UART_LSR_THRE) && (up->ier & UART_IER_THRI))
        serial8250_tx_chars(up);
    return 1;
}

int serial8250_default_handle_irq(uart_port* port)
{
    // Reading IIR may clear a transmitter-empty interrupt, so it is read once and the value is
    // handed on.
    unsigned int iir = serial_port_in(port, UART_IIR);
    return serial8250_handle_irq(port, iir);
}

int serial8250_tx_threshold_handle_irq(uart_port* port)
{
    unsigned int iir = serial_port_in(port, UART_IIR);
    // The transmit-threshold interrupt identifies as transmitter empty.
    if ((iir & UART_IIR_ID) == UART_IIR_THRI) {
        irq_save_guard guard;
        serial8250_tx_chars(up_to_u8250p(port));
    }
    // The first value has been used up by the transmission above. A second read finds out whether
    // another source, such as received data, is pending too.
    iir = serial_port_in(port, UART_IIR);
    return serial8250_handle_irq(port, iir);
}

// ---- RS-485 emulation ----------------------------------------------------------------------

const rs485_settings serial8250_em485_supported = {
    .flags = RS485_ENABLED | RS485_RTS_ON_SEND | RS485_RTS_AFTER_SEND | RS485_RX_DURING_TX | RS485_BUS_TERM,
    .rts_delay_before_ms = 1,
    .rts_delay_after_ms = 1,
    .recv_address = 0,
    .dest_address = 0,
    .padding = {},
};

void serial8250_em485_start_tx(serial8250_port* up)
{
    // Turns the line round for sending. Reception stops before RTS changes, so that the port does
    // not hear its own characters. Bits of MCR other than RTS are written back as they were read.
    unsigned int mcr = serial8250_in_MCR(up);
    if (!(up->port.rs485.flags & RS485_RX_DURING_TX))
        serial8250_stop_rx(&up->port);
    if (up->port.rs485.flags & RS485_RTS_ON_SEND)
        mcr |= UART_MCR_RTS;
    else
        mcr &= ~unsigned(UART_MCR_RTS);
    serial8250_out_MCR(up, int(mcr));
}

void serial8250_em485_stop_tx(serial8250_port* up)
{
    // Turns the line back to idle and, if it was stopped, resumes reception. Callers wait until
    // the last character has left the shift register, because the change of RTS releases the line.
    unsigned int mcr = serial8250_in_MCR(up);
    if (up->port.rs485.flags & RS485_RTS_AFTER_SEND)
        mcr |= UART_MCR_RTS;
    else
        mcr &= ~unsigned(UART_MCR_RTS);
    serial8250_out_MCR(up, int(mcr));
    // Receiving was stopped while sending: take up what was echoed and
    // listen again.
    if (!(up->port.rs485.flags & RS485_RX_DURING_TX)) {
        // The FIFOs are cleared before the receive interrupts return, or the port's own echoed
        // characters would be delivered as input.
        serial8250_clear_and_reinit_fifos(up);
        up->ier |= UART_IER_RLSI | UART_IER_RDI;
        serial_out(up, UART_IER, up->ier);
    }
}

void serial8250_em485_destroy(serial8250_port* up)
{
    serial8250_em485* em485 = up->rs485_emulation;
    // Returning here makes it harmless to disable RS-485 on a port where it was never enabled.
    if (!em485)
        return;
    // Both timers must be finished before the memory is freed, because they are embedded in it and
    // their callbacks use it.
    hrtimer_cancel(&em485->start_tx_timer);
    hrtimer_cancel(&em485->stop_tx_timer);
    kfree(em485);
    up->rs485_emulation = nullptr;
}

int serial8250_em485_config(uart_port* port, kernel_termios*, rs485_settings* rs485)
{
    serial8250_port* up = up_to_u8250p(port);
    // RTS must change between sending and idle; pick the common polarity.
    if (!(rs485->flags & RS485_RTS_ON_SEND) == !(rs485->flags & RS485_RTS_AFTER_SEND)) {
        // Applies when both flags are set or both are clear. RTS is then high while sending and
        // low afterwards, and the caller's settings are changed to show it.
        rs485->flags |= RS485_RTS_ON_SEND;
        rs485->flags &= ~RS485_RTS_AFTER_SEND;
    }
    if (!(rs485->flags & RS485_ENABLED)) {
        serial8250_em485_destroy(up);
        return 0;
    }
    if (!up->rs485_emulation) {
        // The atomic allocation does not sleep. An existing state is kept when settings change on
        // a port already in RS-485 mode, so a running timer is not disturbed.
        auto* em485 = static_cast<serial8250_em485*>(kmalloc(sizeof(serial8250_em485), GFP_ATOMIC));
        if (!em485)
            return -ENOMEM;
        hrtimer_init(&em485->stop_tx_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
        hrtimer_init(&em485->start_tx_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
        em485->stop_tx_timer.callback = serial8250_em485_handle_stop_tx;
        em485->start_tx_timer.callback = serial8250_em485_handle_start_tx;
        em485->port = up;
        em485->active_timer = nullptr;
        // Starts out as stopped, so that the first serial8250_start_tx switches RTS to its sending
        // level.
        em485->tx_stopped = 1;
        // Published only after the timers and fields are ready, since other functions take a
        // non-null pointer to mean that RS-485 emulation is in use.
        up->rs485_emulation = em485;
    }
    // Put RTS at its idle level.
    if (up->rs485_emulation->tx_stopped)
        up->rs485_stop_tx_hook(up);
    return 0;
}

// ---- The operations table -------------------------------------------------------------------

const uart_port_ops engine_port_ops = {
    .tx_empty = serial8250_tx_empty,
    .set_mctrl = serial8250_set_mctrl,
    .get_mctrl = serial8250_get_mctrl,
    .stop_tx = serial8250_stop_tx,
    .start_tx = serial8250_start_tx,
    .throttle = serial8250_throttle,
    .unthrottle = serial8250_unthrottle,
    .stop_rx = serial8250_stop_rx,
    .enable_ms = serial8250_enable_ms,
    .break_ctl = serial8250_break_ctl,
    .startup = serial8250_startup,
    .shutdown = serial8250_shutdown,
    .flush_buffer = serial8250_flush_buffer,
    .set_termios = serial8250_set_termios,
    .set_ldisc = serial8250_set_ldisc,
    .pm = serial8250_pm,
    .type = serial8250_type,
    .release_port = serial8250_release_port,
    .request_port = serial8250_request_port,
    .config_port = serial8250_config_port,
    .verify_port = serial8250_verify_port,
};

// The exported do_ functions are the defaults behind wrappers that look for a hook first. A
// driver's hook can add its own steps and call the do_ version; calling the wrapper would lead
// back into the hook.
EXPORT_SYMBOL(serial8250_do_get_mctrl);
EXPORT_SYMBOL(serial8250_do_set_ldisc);
EXPORT_SYMBOL(serial8250_do_set_termios);
EXPORT_SYMBOL(serial8250_do_shutdown);
EXPORT_SYMBOL(serial8250_do_startup);
EXPORT_SYMBOL(serial8250_em485_config);
EXPORT_SYMBOL(serial8250_em485_destroy);
// This function and the stop function below take the port as the RS-485 hooks do, so a driver can
// install them as those hooks.
EXPORT_SYMBOL(serial8250_em485_start_tx);
EXPORT_SYMBOL(serial8250_em485_stop_tx);
EXPORT_SYMBOL(serial8250_em485_supported);
EXPORT_SYMBOL(serial8250_handle_irq);
EXPORT_SYMBOL(serial8250_modem_status);
// The receive and transmit steps are exported singly for drivers with their own interrupt handler.
// Such a handler must keep the same preconditions as serial8250_handle_irq: a waiting character or
// break before reading, and an empty transmitter before loading.
EXPORT_SYMBOL(serial8250_read_char);
EXPORT_SYMBOL(serial8250_rx_chars);
EXPORT_SYMBOL(serial8250_tx_chars);

}  // namespace orvek
