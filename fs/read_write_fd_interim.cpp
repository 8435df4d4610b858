// TODO(interim): the descriptor lookups of the data calls take a counted
// reference and no position lock, until the descriptor tables bring their
// light lookups with the position lock.
#include <orvek/fdtable.h>

#include "read_write.h"

namespace orvek {

rw_fd rw_fdget(unsigned fd)
{
    file* f = fget(fd);
    if (f && (f->f_mode & FMODE_PATH)) {
        fput(f);
        f = nullptr;
    }
    return {.filp = f, .pos_locked = false};
}

rw_fd rw_fdget_pos(unsigned fd) { return rw_fdget(fd); }

void rw_fdput(rw_fd f)
{
    if (f.filp)
        fput(f.filp);
}

void rw_fdput_pos(rw_fd f) { rw_fdput(f); }

// TODO(interim): requests carry priority 0 until the block layer computes a
// task's I/O priority.
u16 rw_task_ioprio() { return 0; }

}  // namespace orvek
