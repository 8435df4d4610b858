// TODO(interim): without credentials no task is privileged.
#include <orvek/capability.h>
#include <orvek/sched.h>

namespace orvek {

bool has_capability_noaudit(task_struct* t, int cap) { return false; }

bool capable(int cap) { return has_capability_noaudit(current, cap); }

}  // namespace orvek
