// TODO(interim): the check of mlock, until the mlock calls exist: a task may
// lock memory when its RLIMIT_MEMLOCK is not 0 or it has CAP_IPC_LOCK.
#include <orvek/capability.h>
#include <orvek/mm.h>

#include "vma_internal.h"

namespace orvek {

bool can_do_mlock() { return mm_rlimit(MM_RLIMIT_MEMLOCK) != 0 || capable(CAP_IPC_LOCK); }

}  // namespace orvek
