// System V shared memory: the per-namespace limits and segment registry.
// TODO(interim): segments themselves (shmget, shmctl, shmat, shmdt, their
// mapping hooks and exit_shm's orphaning) are not built yet: the registry
// stays empty and the multiplexer's shared-memory calls give -ENOSYS.
#include <orvek/errno.h>

#include "util.h"

namespace orvek {

void shm_init_ns(ipc_namespace* ns)
{
    ns->shm_ctlmax = 0xfeffffffUL;
    ns->shm_ctlall = 0xfeffffffUL;
    ns->shm_tot = 0;
    ns->shm_ctlmni = 4096;
    ns->shm_rmid_forced = 0;
    ipc_init_ids(&ns->ids[IPC_SHM_IDS]);
}

void shm_exit_ns(ipc_namespace* ns) { ipc_destroy_ids(&ns->ids[IPC_SHM_IDS]); }

void exit_shm(task_struct*) {}

void shm_destroy_orphaned(ipc_namespace*) {}

long ipc_shm_call(unsigned, int, int, unsigned long, unsigned long, void __user*) { return -ENOSYS; }

}  // namespace orvek
