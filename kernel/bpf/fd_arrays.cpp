// File-descriptor arrays and inner-map templates: program arrays (type 3)
// with tail-call poke tracking and their deferred clear, perf-event arrays
// (type 4, always empty here), arrays of maps (type 12), and the templates
// that inner maps of the map-of-maps types must match.
//
// TODO(interim): the types are empty (creation refused); updates and
// lookups fail (-ENOTSUPP) and no template is made (-ENOTSUPP).
#include <orvek/bpf_map_types.h>
#include <orvek/err.h>
#include <orvek/errno.h>

namespace orvek {

const bpf_map_ops prog_array_map_ops = {};
const bpf_map_ops perf_event_array_map_ops = {};
const bpf_map_ops array_of_maps_map_ops = {};

int bpf_fd_array_map_lookup_elem(bpf_map*, void*, u32*) { return -ENOTSUPP; }

int bpf_fd_array_map_update_elem(bpf_map*, file*, void*, void*, u64) { return -ENOTSUPP; }

bpf_map* bpf_map_meta_alloc(int) { return ERR_PTR<bpf_map>(-ENOTSUPP); }

void bpf_map_meta_free(bpf_map*) {}

bool bpf_map_meta_equal(const bpf_map*, const bpf_map*) { return false; }

void* bpf_map_fd_get_ptr(bpf_map*, file*, int) { return ERR_PTR<void>(-EINVAL); }

void bpf_map_fd_put_ptr(bpf_map*, void*, bool) {}

u32 bpf_map_fd_sys_lookup_elem(void*) { return 0; }

}  // namespace orvek
