// TODO(interim): futex wakes and the exit and exec releases, until futexes
// exist (see <orvek/futex.h>).
#include <orvek/futex.h>

namespace orvek {

int futex_wake(u32 __user*, unsigned int, int, u32) { return 0; }
void futex_exit_release(task_struct*) {}
void futex_exec_release(task_struct*) {}

}  // namespace orvek
