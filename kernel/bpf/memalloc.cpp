// The BPF object allocator: eleven per-CPU size classes or one fixed size,
// free lists kept between watermarks by interrupt work, frees diverted to
// extra lists when an interrupt finds a cache busy, and frees through RCU
// and tasks-trace grace periods.
//
// TODO(interim): no allocator can be set up (-ENOMEM), so nothing is
// allocated.
#include <orvek/bpf_mem_alloc.h>
#include <orvek/bpf_protos.h>
#include <orvek/errno.h>

namespace orvek {

constinit struct bpf_mem_alloc bpf_global_ma = {};
constinit bool bpf_global_ma_set = false;

int bpf_global_ma_init() { return 0; }

int bpf_mem_alloc_init(struct bpf_mem_alloc*, int, bool) { return -ENOMEM; }

void bpf_mem_alloc_destroy(struct bpf_mem_alloc*) {}

void* bpf_mem_alloc(struct bpf_mem_alloc*, size_t) { return nullptr; }

void bpf_mem_free(struct bpf_mem_alloc*, void*) {}

void bpf_mem_free_rcu(struct bpf_mem_alloc*, void*) {}

void* bpf_mem_cache_alloc(struct bpf_mem_alloc*) { return nullptr; }

void bpf_mem_cache_free(struct bpf_mem_alloc*, void*) {}

void bpf_mem_cache_free_rcu(struct bpf_mem_alloc*, void*) {}

void* bpf_mem_cache_alloc_flags(struct bpf_mem_alloc*, gfp_t) { return nullptr; }

void bpf_mem_cache_raw_free(void*) {}

}  // namespace orvek
