// The task storage map (type 29): storage keyed by a process file
// descriptor, kept in the task's BPF storage and freed with the task.
//
// TODO(interim): the map type is empty (creation refused) and tasks hold
// no storage to free.
#include <orvek/bpf_local_storage.h>
#include <orvek/bpf_map_types.h>

namespace orvek {

const bpf_map_ops task_storage_map_ops = {};

void bpf_task_storage_free(task_struct*) {}

}  // namespace orvek
