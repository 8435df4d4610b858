// Local storage: the per-owner storage with its 16 cache slots, elements
// linked to their owner and their map, creation published by
// compare-and-exchange, deferred frees, and the building blocks of storage
// map types.
//
// TODO(interim): no storage map can be created (-ENOTSUPP), so owners
// hold no storage.
#include <orvek/bpf_local_storage.h>
#include <orvek/err.h>
#include <orvek/errno.h>

namespace orvek {

bpf_local_storage_data* bpf_local_storage_lookup(bpf_local_storage*, bpf_local_storage_map*, bool) { return nullptr; }

bpf_local_storage_data* bpf_local_storage_update(void*, bpf_local_storage_map*, void*, u64, gfp_t)
{
    return ERR_PTR<bpf_local_storage_data>(-ENOTSUPP);
}

int bpf_local_storage_alloc(void*, bpf_local_storage_map*, bpf_local_storage_elem*, gfp_t) { return -ENOTSUPP; }

bpf_local_storage_elem* bpf_selem_alloc(bpf_local_storage_map*, void*, void*, bool, gfp_t) { return nullptr; }

void bpf_selem_free(bpf_local_storage_elem*, bpf_local_storage_map*, bool) {}

void bpf_selem_link_map(bpf_local_storage_map*, bpf_local_storage_elem*) {}

void bpf_selem_unlink(bpf_local_storage_elem*, bool) {}

void bpf_selem_link_storage_nolock(bpf_local_storage*, bpf_local_storage_elem*) {}

void bpf_local_storage_destroy(bpf_local_storage*) {}

int bpf_local_storage_map_alloc_check(union bpf_attr*) { return -ENOTSUPP; }

bpf_map* bpf_local_storage_map_alloc(union bpf_attr*, bpf_local_storage_cache*, bool)
{
    return ERR_PTR<bpf_map>(-ENOTSUPP);
}

void bpf_local_storage_map_free(bpf_map*, bpf_local_storage_cache*, int*) {}

int bpf_local_storage_map_check_btf(const bpf_map*, const btf*, const btf_type*, const btf_type*) { return -ENOTSUPP; }

u64 bpf_local_storage_map_mem_usage(const bpf_map*) { return 0; }

int notsupp_get_next_key(bpf_map*, void*, void*) { return -ENOTSUPP; }

}  // namespace orvek
