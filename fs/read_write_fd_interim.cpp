// TODO(interim): requests carry priority 0 until the block layer computes a
// task's I/O priority.
#include "read_write.h"

namespace orvek {

u16 rw_task_ioprio() { return 0; }

}  // namespace orvek
