// The task, task-file and task memory-area iterator targets ("task",
// "task_file", "task_vma") with their ALL, TID and PID filters.
//
// TODO(interim): the targets are not registered.
#include <orvek/bpf.h>

namespace orvek {

}  // namespace orvek
