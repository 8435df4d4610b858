// TODO(interim): the console switches an oops uses, until the log and
// console subsystem provides them: no console has an unblank operation and
// no log reader waits yet.
#include <orvek/printk.h>

namespace orvek {

int oops_in_progress;

void console_verbose() {}
void console_unblank() {}
void wake_up_klogd() {}

}  // namespace orvek
