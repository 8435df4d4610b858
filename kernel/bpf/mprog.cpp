// Multi-program arrays: attach, detach and query with relative positions,
// ids or descriptors and revisions, over two generations per hook.
//
// TODO(interim): the control block is initialised; attaching and detaching
// refuse (-EOPNOTSUPP) and a query reports no program.
#include <orvek/bpf_mprog.h>
#include <orvek/errno.h>
#include <orvek/string.h>

namespace orvek {

void bpf_mprog_control_init(bpf_mprog_control* control)
{
    memset(control, 0, sizeof(*control));
    atomic64_set(&control->revision, 1);
    control->entry_a.control = control;
    control->entry_b.control = control;
}

int bpf_mprog_attach(bpf_mprog_entry*, bpf_mprog_entry**, bpf_prog*, bpf_link*, bpf_prog*, u32, u32, u64)
{
    return -EOPNOTSUPP;
}

int bpf_mprog_detach(bpf_mprog_entry*, bpf_mprog_entry**, bpf_prog*, bpf_link*, u32, u32, u64)
{
    return -EOPNOTSUPP;
}

int bpf_mprog_query(const union bpf_attr*, union bpf_attr*, bpf_mprog_entry*) { return -EOPNOTSUPP; }

void bpf_mprog_finish_update(bpf_mprog_entry*) {}

void bpf_mprog_clear_peer(bpf_mprog_entry* entry, bpf_mprog_entry** entry_new) { *entry_new = entry; }

int bpf_mprog_count(const bpf_mprog_entry* entry) { return entry->control->count; }

void bpf_mprog_entry_copy(bpf_mprog_entry* dst, const bpf_mprog_entry* src)
{
    memcpy(dst->progs, src->progs, sizeof(dst->progs));
}

}  // namespace orvek
