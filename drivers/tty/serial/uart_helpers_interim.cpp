// TODO(interim): the serial core's helpers for UART drivers (speed and
// divisor arithmetic, frame time, received characters, modem-status changes,
// the console helpers) as the 8250 port engine calls them; the serial core's
// own files replace this one.
#include <orvek/bug.h>
#include <orvek/console.h>
#include <orvek/serial_core.h>
#include <orvek/termios.h>
#include <orvek/tty.h>
#include <orvek/tty_flip.h>
#include <orvek/tty_port.h>
#include <orvek/wait.h>

namespace orvek {

// Turns a requested terminal setting into a speed, a divisor and a frame time, and feeds received
// characters and modem changes to the tty. The speed returned here is meant for the divisor and
// timeout helpers. The event helpers reach the tty through port->line_rec and change counters
// without locking, so the caller must hold the port lock. For a console, an option string is
// parsed into numbers, programmed through the driver's set_termios and recorded in the console.
unsigned int uart_get_baud_rate(uart_port* port, kernel_termios* termios, const kernel_termios* old,
                                unsigned int min, unsigned int max)
{
    unsigned int altbaud;
    switch (port->flags & UPORT_ALIAS_MASK) {
    case UPORT_ALIAS_57600:
        altbaud = 57600;
        break;
    case UPORT_ALIAS_115200:
        altbaud = 115200;
        break;
    case UPORT_ALIAS_230400:
        altbaud = 230400;
        break;
    case UPORT_ALIAS_460800:
        altbaud = 460800;
        break;
    default:
        altbaud = 38400;
        break;
    }
    bool hung_up = false;
    // The first pass tries the request, the second its replacement. A request of 3000000 with a
    // maximum of 1500000 and an old speed of 115200 is rewritten to 115200, which the second pass
    // returns.
    for (int attempt = 0; attempt < 2; ++attempt) {
        unsigned int baud = tty_termios_baud_rate(termios);
        if (attempt == 0 && baud == 38400)
            baud = altbaud;
        if (baud == 0) {
            hung_up = true;
            baud = 9600;
        }
        if (baud >= min && baud <= max)
            return baud;
        termios->c_cflag &= ~CBAUD;
        if (old) {
            baud = tty_termios_baud_rate(old);
            // A hang-up request keeps B0 in the setting, although the line itself is tried at
            // 9600.
            if (!hung_up)
                tty_termios_encode_baud_rate(termios, baud, baud);
            old = nullptr;
            continue;
        }
        if (!hung_up) {
            unsigned int rate = baud <= min ? min + 1 : max - 1;
            tty_termios_encode_baud_rate(termios, rate, rate);
        }
    }
    WARN_ON(1);
    return 0;
}

unsigned int uart_get_divisor(uart_port* port, unsigned int baud)
{
    // The custom alias leaves 38400 unchanged in uart_get_baud_rate, which is how that speed
    // arrives here to select the custom divisor.
    if (baud == 38400 && (port->flags & UPORT_ALIAS_MASK) == UPORT_ALIAS_CUSTOM)
        return port->custom_divisor;
    // Adding half of the denominator rounds to nearest: a 48000000 Hz clock at 460800 gives 7,
    // where plain division would give 6.
    return (port->uartclk + 8 * baud) / (16 * baud);
}

void uart_update_timeout(uart_port* port, unsigned int cflag, unsigned int baud)
{
    // Needs 64 bits, since a 10-bit frame is already 10000000000 here. At 115200 that rounds up to
    // 86806 ns per character.
    u64 frame = u64(tty_get_frame_size(cflag)) * 1000000000ull;
    port->char_frame_ns = unsigned((frame + baud - 1) / baud);
}

void uart_handle_dcd_change(uart_port* port, bool active)
{
    ++port->icount.dcd;
    if (!uart_dcd_enabled(port))
        return;
    tty_port* tport = &port->line_rec->tport;
    if (active)
        wake_up_interruptible(&tport->open_wait);
    else if (tport->tty)
        tty_hangup(tport->tty);
}

void uart_handle_cts_change(uart_port* port, bool active)
{
    ++port->icount.cts;
    if (!uart_softcts_mode(port))
        return;
    // cts_held makes the transmitter stop and start once per transition, even if the same level is
    // reported twice.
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
    // The overrun bit is left out of this test, so ignoring overruns does not discard the
    // character that arrived with one.
    if ((status & port->status_ignore_mask & ~overrun) == 0) {
        if (!tty_insert_flip_char(tport, u8(ch), u8(flag)))
            ++port->icount.buf_overrun;
    }
    // The overrun is reported after the character, and independently of it.
    if (status & ~port->status_ignore_mask & overrun) {
        if (!tty_insert_flip_char(tport, 0, TTY_OVERRUN))
            ++port->icount.buf_overrun;
    }
}

void uart_console_write(uart_port* port, const char* s, unsigned int count,
                        void (*putchar)(uart_port* port, unsigned char ch))
{
    for (unsigned int i = 0; i < count; ++i, ++s) {
        // The added carriage return is not part of count: "ab\n" with a count of 3 makes four
        // putchar calls.
        if (*s == '\n')
            putchar(port, '\r');
        putchar(port, static_cast<unsigned char>(*s));
    }
}

void uart_parse_options(const char* options, int* baud, int* parity, int* bits, int* flow)
{
    // "115200n8r" gives 115200, 'n', 8 and 'r'. Fields missing at the end leave the caller's
    // values alone, so parity, bits and flow need defaults beforehand.
    const char* s = options;
    int b = 0;
    while (*s >= '0' && *s <= '9')
        b = b * 10 + (*s++ - '0');
    *baud = b;
    if (*s)
        *parity = *s++;
    if (*s)
        *bits = *s++ - '0';
    if (*s)
        *flow = *s;
}

int uart_set_options(uart_port* port, console* co, int baud, int parity, int bits, int flow)
{
    kernel_termios termios{};
    static kernel_termios dummy;
    termios.c_cflag = CREAD | HUPCL | CLOCAL;
    tty_termios_encode_baud_rate(&termios, unsigned(baud), unsigned(baud));
    termios.c_cflag |= bits == 7 ? CS7 : CS8;
    if (parity == 'o' || parity == 'O')
        termios.c_cflag |= PARENB | PARODD;
    else if (parity == 'e' || parity == 'E')
        termios.c_cflag |= PARENB;
    if (flow == 'r')
        termios.c_cflag |= CRTSCTS;
    port->mctrl |= TIOCM_DTR;
    // The all-zero old setting has no speed, so a driver using uart_get_baud_rate falls back to
    // 9600 when the requested speed is out of range.
    port->ops->set_termios(port, &termios, &dummy);
    if (co) {
        // Copied after set_termios to keep the driver's adjustments; uart_console_resume_termios
        // rebuilds the line from these fields.
        co->cflag = termios.c_cflag;
        co->ispeed = termios.c_ispeed;
        co->ospeed = termios.c_ospeed;
    }
    return 0;
}

}  // namespace orvek
