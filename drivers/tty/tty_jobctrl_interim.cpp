// TODO(interim): the process forgets its controlling terminal; the terminal
// keeps no session of its own before the TTY core exists.
#include <orvek/sched/signal.h>
#include <orvek/tty.h>

namespace orvek {

void proc_clear_tty(task_struct* p) { p->signal->tty = nullptr; }

}  // namespace orvek
