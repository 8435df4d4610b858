// Hash maps (types 1, 5, 9, 10, 13): nulls-terminated buckets with eight
// lock slots, lookup3 hashing with a seed, preallocated pools with per-CPU
// free lists and LRU lists or the object allocator, per-CPU values, hash
// of maps, and the batch commands, printers, for-each and element walks.
//
// TODO(interim): the types are empty (creation refused) and the system-call
// routines fail (-ENOTSUPP).
#include <orvek/bpf_map_types.h>
#include <orvek/errno.h>

namespace orvek {

const bpf_map_ops htab_map_ops = {};
const bpf_map_ops htab_percpu_map_ops = {};
const bpf_map_ops htab_lru_map_ops = {};
const bpf_map_ops htab_lru_percpu_map_ops = {};
const bpf_map_ops htab_of_maps_map_ops = {};

int bpf_fd_htab_map_lookup_elem(bpf_map*, void*, u32*) { return -ENOTSUPP; }

int bpf_fd_htab_map_update_elem(bpf_map*, file*, void*, void*, u64) { return -ENOTSUPP; }

int bpf_percpu_hash_copy(bpf_map*, void*, void*) { return -ENOTSUPP; }

int bpf_percpu_hash_update(bpf_map*, void*, void*, u64) { return -ENOTSUPP; }

}  // namespace orvek
