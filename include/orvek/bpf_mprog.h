// Multi-program arrays: the ordered programs of one hook in two
// generations, one active and one scratch for the next update, with the
// links that carry them, a revision that grows with every update and a
// program whose reference goes once the update that removed it is done.
// Writers hold the owner's lock; readers walk the active generation under
// RCU until the first empty slot.
#pragma once

#include <orvek/bpf.h>

namespace orvek {

constexpr int MAX_BPF_MPROG_CNT = 64;

struct bpf_mprog_control;

struct bpf_mprog_entry {
    bpf_prog* progs[MAX_BPF_MPROG_CNT];
    bpf_mprog_control* control;
};

struct bpf_mprog_control {
    bpf_mprog_entry entry_a;
    bpf_mprog_entry entry_b;
    bpf_link* links[MAX_BPF_MPROG_CNT];
    bpf_prog* pending_release;
    atomic64_t revision;
    int count;
};

struct bpf_mprog_tuple {
    bpf_prog* prog;
    bpf_link* link;
};

ORVEK_C_BEGIN
void bpf_mprog_control_init(bpf_mprog_control* control);
int bpf_mprog_attach(bpf_mprog_entry* entry, bpf_mprog_entry** entry_new, bpf_prog* prog_new, bpf_link* link,
                     bpf_prog* prog_old, u32 flags, u32 id_or_fd, u64 revision);
int bpf_mprog_detach(bpf_mprog_entry* entry, bpf_mprog_entry** entry_new, bpf_prog* prog, bpf_link* link,
                     u32 flags, u32 id_or_fd, u64 revision);
int bpf_mprog_query(const union bpf_attr* attr, union bpf_attr* uattr, bpf_mprog_entry* entry);
void bpf_mprog_finish_update(bpf_mprog_entry* entry);
void bpf_mprog_clear_peer(bpf_mprog_entry* entry, bpf_mprog_entry** entry_new);
int bpf_mprog_count(const bpf_mprog_entry* entry);
void bpf_mprog_entry_copy(bpf_mprog_entry* dst, const bpf_mprog_entry* src);
ORVEK_C_END

}  // namespace orvek
