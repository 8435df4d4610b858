// TODO(interim): the line-control calls the discipline and port code use,
// until terminal settings and line control exist: speed decoding, the
// driver's output flush, and a wait for sent output that only asks the
// driver.
#include <orvek/termios.h>
#include <orvek/tty.h>
#include <orvek/tty_driver.h>

namespace orvek {

namespace {

constexpr speed_t baud_table[31] = {0,      50,     75,     110,     134,     150,     200,     300,
                                    600,    1200,   1800,   2400,    4800,    9600,    19200,   38400,
                                    57600,  115200, 230400, 460800,  500000,  576000,  921600,  1000000,
                                    1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};

speed_t decode(unsigned code, speed_t other)
{
    if (code == 0x1F)
        return other;
    return code < 0x1F ? baud_table[code] : 0;
}

}  // namespace

speed_t tty_termios_baud_rate(const kernel_termios* termios) { return decode(termios->c_cflag & 0xFF, termios->c_ospeed); }

speed_t tty_termios_input_baud_rate(const kernel_termios* termios)
{
    unsigned code = (termios->c_cflag >> 16) & 0xFF;
    if (code == 0)
        return tty_termios_baud_rate(termios);
    return decode(code, termios->c_ispeed);
}

void tty_driver_flush_buffer(tty_struct* tty)
{
    if (tty->ops->flush_buffer)
        tty->ops->flush_buffer(tty);
}

void tty_wait_until_sent(tty_struct* tty, long timeout)
{
    if (tty->ops->wait_until_sent)
        tty->ops->wait_until_sent(tty, int(timeout));
}

}  // namespace orvek
