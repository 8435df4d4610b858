// The map types: each type's operation table (the map core finds them in
// its type table by number), the system-call routines that the element
// commands call by map type instead of the type's table, the array records
// that other map types and the verifier read, the inner-map templates, and
// the XDP redirect maps' calls from the redirect code.
#pragma once

#include <orvek/bpf.h>

namespace orvek {

struct net_device;
struct sk_buff;
struct xdp_frame;
struct dev_map_entry;
struct cpu_map_entry;

// The creation flags that limit programs' access to a map: a map may take
// one of them, never both.
constexpr u32 PROG_ACCESS_MASK = BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG;

ORVEK_C_BEGIN
// ---- Operation tables --------------------------------------------------------------------------------

extern const bpf_map_ops array_map_ops;
extern const bpf_map_ops percpu_array_map_ops;
extern const bpf_map_ops prog_array_map_ops;
extern const bpf_map_ops perf_event_array_map_ops;
extern const bpf_map_ops array_of_maps_map_ops;
extern const bpf_map_ops htab_map_ops;
extern const bpf_map_ops htab_percpu_map_ops;
extern const bpf_map_ops htab_lru_map_ops;
extern const bpf_map_ops htab_lru_percpu_map_ops;
extern const bpf_map_ops htab_of_maps_map_ops;
extern const bpf_map_ops trie_map_ops;
extern const bpf_map_ops bloom_filter_map_ops;
extern const bpf_map_ops queue_map_ops;
extern const bpf_map_ops stack_map_ops;
extern const bpf_map_ops ringbuf_map_ops;
extern const bpf_map_ops user_ringbuf_map_ops;
extern const bpf_map_ops reuseport_array_ops;
extern const bpf_map_ops dev_map_ops;
extern const bpf_map_ops dev_map_hash_ops;
extern const bpf_map_ops cpu_map_ops;
extern const bpf_map_ops bpf_struct_ops_map_ops;
extern const bpf_map_ops task_storage_map_ops;
extern const bpf_map_ops sock_map_ops;
extern const bpf_map_ops sock_hash_ops;
extern const bpf_map_ops sk_storage_map_ops;
extern const bpf_map_ops bpf_map_offload_ops;

// ---- System-call routines by map type -----------------------------------------------------------

int bpf_fd_array_map_lookup_elem(bpf_map* map, void* key, u32* value);
int bpf_fd_array_map_update_elem(bpf_map* map, file* map_file, void* key, void* value, u64 map_flags);
int bpf_fd_htab_map_lookup_elem(bpf_map* map, void* key, u32* value);
int bpf_fd_htab_map_update_elem(bpf_map* map, file* map_file, void* key, void* value, u64 map_flags);
int bpf_percpu_hash_copy(bpf_map* map, void* key, void* value);
int bpf_percpu_hash_update(bpf_map* map, void* key, void* value, u64 map_flags);
int bpf_percpu_array_copy(bpf_map* map, void* key, void* value);
int bpf_percpu_array_update(bpf_map* map, void* key, void* value, u64 map_flags);
int bpf_fd_reuseport_array_lookup_elem(bpf_map* map, void* key, void* value);
int bpf_fd_reuseport_array_update_elem(bpf_map* map, void* key, void* value, u64 map_flags);
int bpf_struct_ops_map_sys_lookup_elem(bpf_map* map, void* key, void* value);
ORVEK_C_END

// ---- Arrays ------------------------------------------------------------------------------------------

struct prog_array_aux;

// One allocation: the record, then the values (or per-CPU handles, or
// pointer slots of descriptor arrays). The value area is aligned as the
// record is (32 bytes), so that a record placed to end exactly where a
// page begins stays aligned: the values of a mappable array start there.
struct bpf_array_map {
    bpf_map map;
    u32 elem_size;
    u32 index_mask;
    prog_array_aux* aux;
    union {
        alignas(alignof(bpf_map)) char value[0];
        void* ptrs[0];
        void* pptrs[0];
    };
};

// The context of a map-element iterator program: the element's key and
// value, both null at the end of the walk.
struct bpf_iter__bpf_map_elem {
    bpf_ctx_slot<bpf_iter_meta*> meta;
    bpf_ctx_slot<bpf_map*> map;
    bpf_ctx_slot<void*> key;
    bpf_ctx_slot<void*> value;
};
static_assert(offsetof(bpf_iter__bpf_map_elem, key) == 16 && offsetof(bpf_iter__bpf_map_elem, value) == 24);

ORVEK_C_BEGIN
// The array's creation check, which the descriptor and socket arrays
// extend.
int array_map_alloc_check(union bpf_attr* attr);
// The array's allocation, its memory use and the BTF id cell the array
// family shares.
bpf_map* array_map_alloc(union bpf_attr* attr);
u64 array_map_mem_usage(const bpf_map* map);
extern u32 array_map_btf_ids[1];
// The array's next-key walk: 0 .. max_entries - 1.
int array_map_get_next_key(bpf_map* map, void* key, void* next_key);
// Copies a value around its special fields (whole words), and resets the
// special fields of a value as in a fresh one.
void bpf_obj_memcpy(const btf_record* rec, void* dst, void* src, u32 size, bool long_memcpy);
void bpf_obj_init(const btf_record* rec, void* obj);
// Copy of a map value around the special fields.
void copy_map_value(bpf_map* map, void* dst, void* src);

// Inner-map templates of the map-of-maps types.
bpf_map* bpf_map_meta_alloc(int inner_map_ufd);
void bpf_map_meta_free(bpf_map* map_meta);
bool bpf_map_meta_equal(const bpf_map* meta0, const bpf_map* meta1);
void* bpf_map_fd_get_ptr(bpf_map* map, file* map_file, int ufd);
void bpf_map_fd_put_ptr(bpf_map* map, void* ptr, bool need_defer);
u32 bpf_map_fd_sys_lookup_elem(void* ptr);

// ---- The XDP redirect maps --------------------------------------------------------------------

int dev_xdp_enqueue(net_device* dev, xdp_frame* xdpf, net_device* dev_rx);
int dev_map_enqueue(dev_map_entry* dst, xdp_frame* xdpf, net_device* dev_rx);
int dev_map_enqueue_multi(xdp_frame* xdpf, net_device* dev_rx, bpf_map* map, bool exclude_ingress);
int dev_map_generic_redirect(dev_map_entry* dst, sk_buff* skb, bpf_prog* xdp_prog);
int dev_map_redirect_multi(net_device* dev, sk_buff* skb, bpf_prog* xdp_prog, bpf_map* map,
                           bool exclude_ingress);
void __dev_flush();
int cpu_map_enqueue(cpu_map_entry* rcpu, xdp_frame* xdpf, net_device* dev_rx);
int cpu_map_generic_redirect(cpu_map_entry* rcpu, sk_buff* skb);
void __cpu_map_flush();
ORVEK_C_END

}  // namespace orvek
