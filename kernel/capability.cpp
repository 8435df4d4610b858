// TODO(interim): without credentials no task is privileged.
#include <orvek/capability.h>

namespace orvek {

bool has_capability_noaudit(task_struct* t, int cap) { return false; }

}  // namespace orvek
