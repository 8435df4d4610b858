// TODO(interim): only the decoding of the speed codes, until the terminal
// settings code exists.
#include <orvek/tty.h>

namespace orvek {

namespace {

constexpr speed_t baud_table[] = {0,      50,     75,     110,    134,     150,     200,     300,
                                  600,    1200,   1800,   2400,   4800,    9600,    19200,   38400,
                                  57600,  115200, 230400, 460800, 500000,  576000,  921600,  1000000,
                                  1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};

speed_t decode(unsigned code, speed_t other)
{
    if (code == BOTHER)
        return other;
    return code < sizeof(baud_table) / sizeof(baud_table[0]) ? baud_table[code] : 0;
}

}  // namespace

speed_t tty_termios_baud_rate(const kernel_termios* termios)
{
    return decode(termios->c_cflag & CBAUD, termios->c_ospeed);
}

speed_t tty_termios_input_baud_rate(const kernel_termios* termios)
{
    unsigned code = (termios->c_cflag >> IBSHIFT) & CBAUD;
    if (code == B0)
        return tty_termios_baud_rate(termios);
    return decode(code, termios->c_ispeed);
}

}  // namespace orvek
