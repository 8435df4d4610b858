// TODO(interim): wake-ups and hang-ups of a tty as the port code calls them,
// until tty writing and hang-up exist: the discipline's write wake-up and
// the writers' wait queue, and hang-ups that do nothing.
#include <orvek/tty.h>
#include <orvek/tty_ldisc.h>
#include <orvek/wait.h>

namespace orvek {

void tty_wakeup(tty_struct* tty)
{
    if (test_bit(TTY_DO_WRITE_WAKEUP, &tty->flags)) {
        if (tty_ldisc* ld = tty_ldisc_ref(tty)) {
            if (ld->ops->write_wakeup)
                ld->ops->write_wakeup(tty);
            tty_ldisc_deref(ld);
        }
    }
    wake_up_interruptible_poll(&tty->write_wait, 0x4);
}

void tty_hangup(tty_struct*) {}

void tty_vhangup(tty_struct*) {}

}  // namespace orvek
