// TODO(interim): controlling terminals without job control: a process
// forgets its terminal, /dev/tty finds the one it has, an open never makes a
// terminal controlling and a session's terminals are not tracked, until the
// job-control code exists.
#include <orvek/irqflags.h>
#include <orvek/sched.h>
#include <orvek/sched/signal.h>
#include <orvek/tty.h>

namespace orvek {

void proc_clear_tty(task_struct* p) { p->signal->tty = nullptr; }

tty_struct* get_current_tty()
{
    irq_save_guard guard;
    return tty_kref_get(current->signal->tty);
}

void tty_open_proc_set_tty(file*, tty_struct*) {}

void session_clear_tty(pid*) {}

}  // namespace orvek
