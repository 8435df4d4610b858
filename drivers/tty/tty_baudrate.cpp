// Line speeds in a terminal setting: the output speed code (low byte of the
// control flags) and the input speed code (bits 16 to 23) index one fixed
// table; BOTHER takes the speed from the record's own speed field instead.
#include <orvek/termios.h>
#include <orvek/tty.h>

namespace orvek {

namespace {

constexpr speed_t baud_table[] = {
    0,      50,     75,     110,    134,     150,     200,     300,     600,     1200,    1800,
    2400,   4800,   9600,   19200,  38400,   57600,   115200,  230400,  460800,  500000,  576000,
    921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000,
};
constexpr unsigned n_baud_table = sizeof(baud_table) / sizeof(baud_table[0]);
static_assert(n_baud_table == 31 && baud_table[B9600] == 9600 && baud_table[B4000000] == 4000000);

speed_t decode_code(u32 code, speed_t other_speed)
{
    if (code == BOTHER)
        return other_speed;
    return code < n_baud_table ? baud_table[code] : 0;
}

// Whether speed lies in [target - tolerance, target + tolerance], the bounds
// taken as unsigned 32-bit numbers: a lower bound below zero wraps to a
// large value and then nothing lies inside the window.
bool within(speed_t speed, speed_t target, speed_t tolerance)
{
    return speed_t(target - tolerance) <= speed && speed <= speed_t(target + tolerance);
}

}  // namespace

speed_t tty_termios_baud_rate(const kernel_termios* termios)
{
    return decode_code(termios->c_cflag & CBAUD, termios->c_ospeed);
}

speed_t tty_termios_input_baud_rate(const kernel_termios* termios)
{
    u32 code = (termios->c_cflag & CIBAUD) >> IBSHIFT;
    // No input code: the input runs at the output speed.
    if (code == B0)
        return tty_termios_baud_rate(termios);
    return decode_code(code, termios->c_ispeed);
}

void tty_termios_encode_baud_rate(kernel_termios* termios, speed_t ibaud, speed_t obaud)
{
    // A 2 % window on each side finds the table entry a nearly standard
    // speed stands for.
    speed_t iclose = ibaud / 50, oclose = obaud / 50;
    if (obaud == 0)
        ibaud = 0;  // hang up: the input goes with it
    termios->c_ispeed = ibaud;
    termios->c_ospeed = obaud;

    bool ibinput = ((termios->c_cflag & CIBAUD) >> IBSHIFT) != B0;
    // A caller that asked for BOTHER wants the exact speed, not a near one.
    if ((termios->c_cflag & CBAUD) == BOTHER) {
        oclose = 0;
        if (!ibinput)
            iclose = 0;
    }
    if (((termios->c_cflag & CIBAUD) >> IBSHIFT) == BOTHER)
        iclose = 0;

    termios->c_cflag &= ~(CBAUD | CIBAUD);
    int ifound = -1, ofound = -1;
    for (unsigned i = 0; i < n_baud_table; ++i) {
        if (within(baud_table[i], obaud, oclose)) {
            termios->c_cflag |= i;
            ofound = int(i);
        }
        if (within(baud_table[i], ibaud, iclose)) {
            // An input speed equal to the output one stays implied (code 0)
            // unless the caller gave an input code of its own.
            if (ofound != int(i) || ibinput)
                termios->c_cflag |= i << IBSHIFT;
            ifound = int(i);
        }
    }
    if (ofound == -1)
        termios->c_cflag |= BOTHER;
    if (ifound == -1 && (ibaud != obaud || ibinput))
        termios->c_cflag |= BOTHER << IBSHIFT;
}

void tty_encode_baud_rate(tty_struct* tty, speed_t ibaud, speed_t obaud)
{
    tty_termios_encode_baud_rate(&tty->termios, ibaud, obaud);
}

}  // namespace orvek
