// Program arrays of attachment points: allocation (the empty array is
// shared and never freed), length, the copy of their ids to user space, and
// the in-place replacement of an entry by the placeholder program.
//
// TODO(interim): only the empty array exists; allocating a non-empty one
// fails and the entry operations find no entry.
#include <orvek/bpf_jit.h>
#include <orvek/errno.h>

namespace orvek {

bpf_prog_array* bpf_prog_array_alloc(u32, gfp_t) { return nullptr; }

void bpf_prog_array_free(bpf_prog_array*) {}

int bpf_prog_array_length(const bpf_prog_array*) { return 0; }

int bpf_prog_array_copy_to_user(const bpf_prog_array*, u32*, u32) { return 0; }

int bpf_prog_array_delete_safe_at(bpf_prog_array*, int) { return -ENOENT; }

int bpf_prog_array_update_at(bpf_prog_array*, int, bpf_prog*) { return -ENOENT; }

}  // namespace orvek
