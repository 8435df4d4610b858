// The helpers BPF programs call and their prototype records: the generic
// set with its three privilege tiers, formatted output, spin locks and
// timers in map values, dynamic pointers, loops and map walks, ring
// buffers, and the helpers of syscall programs; with the kernel-side calls
// the map code makes on special fields and the formatting the verifier
// checks formats with.
//
// Every helper takes five 64-bit arguments and returns a 64-bit value:
// pointers and 32-bit values travel in the low word, errors are negative
// numbers sign-extended to 64 bits.
#pragma once

#include <orvek/bpf.h>
#include <orvek/cpumask.h>
#include <orvek/list.h>
#include <orvek/rbtree.h>
#include <orvek/refcount.h>

namespace orvek {

struct task_struct;

ORVEK_C_BEGIN
// ---- The generic set ------------------------------------------------------------------------------

// The generic prototype of a helper id for the loading task, or none.
const bpf_func_proto* bpf_base_func_proto(u32 func_id);
// The helper table of tracing programs: the generic set.
const bpf_func_proto* tracing_prog_func_proto(u32 func_id, const bpf_prog* prog);

extern const bpf_func_proto bpf_map_lookup_elem_proto;
extern const bpf_func_proto bpf_map_update_elem_proto;
extern const bpf_func_proto bpf_map_delete_elem_proto;
extern const bpf_func_proto bpf_map_push_elem_proto;
extern const bpf_func_proto bpf_map_pop_elem_proto;
extern const bpf_func_proto bpf_map_peek_elem_proto;
extern const bpf_func_proto bpf_map_lookup_percpu_elem_proto;
extern const bpf_func_proto bpf_ktime_get_ns_proto;
extern const bpf_func_proto bpf_ktime_get_boot_ns_proto;
extern const bpf_func_proto bpf_ktime_get_coarse_ns_proto;
extern const bpf_func_proto bpf_ktime_get_tai_ns_proto;
extern const bpf_func_proto bpf_get_prandom_u32_proto;
extern const bpf_func_proto bpf_get_raw_smp_processor_id_proto;
extern const bpf_func_proto bpf_get_smp_processor_id_proto;
extern const bpf_func_proto bpf_get_numa_node_id_proto;
extern const bpf_func_proto bpf_tail_call_proto;
extern const bpf_func_proto bpf_get_current_pid_tgid_proto;
extern const bpf_func_proto bpf_get_current_uid_gid_proto;
extern const bpf_func_proto bpf_strtol_proto;
extern const bpf_func_proto bpf_strtoul_proto;
extern const bpf_func_proto bpf_strncmp_proto;
extern const bpf_func_proto bpf_jiffies64_proto;
extern const bpf_func_proto bpf_per_cpu_ptr_proto;
extern const bpf_func_proto bpf_this_cpu_ptr_proto;
extern const bpf_func_proto bpf_kptr_xchg_proto;
extern const bpf_func_proto bpf_event_output_data_proto;

u64 bpf_map_lookup_elem(u64 map, u64 key, u64, u64, u64);
u64 bpf_map_update_elem(u64 map, u64 key, u64 value, u64 flags, u64);
u64 bpf_map_delete_elem(u64 map, u64 key, u64, u64, u64);
u64 bpf_map_push_elem(u64 map, u64 value, u64 flags, u64, u64);
u64 bpf_map_pop_elem(u64 map, u64 value, u64, u64, u64);
u64 bpf_map_peek_elem(u64 map, u64 value, u64, u64, u64);
u64 bpf_map_lookup_percpu_elem(u64 map, u64 key, u64 cpu, u64, u64);
u64 bpf_ktime_get_ns(u64, u64, u64, u64, u64);
u64 bpf_ktime_get_boot_ns(u64, u64, u64, u64, u64);
u64 bpf_ktime_get_coarse_ns(u64, u64, u64, u64, u64);
u64 bpf_ktime_get_tai_ns(u64, u64, u64, u64, u64);
u64 bpf_get_numa_node_id(u64, u64, u64, u64, u64);
u64 bpf_get_smp_processor_id(u64, u64, u64, u64, u64);
u64 bpf_get_current_pid_tgid(u64, u64, u64, u64, u64);
u64 bpf_get_current_uid_gid(u64, u64, u64, u64, u64);
u64 bpf_strtol(u64 buf, u64 buf_len, u64 flags, u64 res, u64);
u64 bpf_strtoul(u64 buf, u64 buf_len, u64 flags, u64 res, u64);
u64 bpf_strncmp(u64 s1, u64 s1_sz, u64 s2, u64, u64);
u64 bpf_jiffies64(u64, u64, u64, u64, u64);
u64 bpf_per_cpu_ptr(u64 ptr, u64 cpu, u64, u64, u64);
u64 bpf_this_cpu_ptr(u64 ptr, u64, u64, u64, u64);
u64 bpf_kptr_xchg(u64 map_value, u64 ptr, u64, u64, u64);
// A kernel-pointer field is 8 bytes, as programs load it with 64-bit loads;
// the pointer is its low word (bytes 4-7 on a big-endian processor).
inline u32* bpf_kptr_slot(void* field)
{
    return static_cast<u32*>(field) + (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 1 : 0);
}
// The event output of this build: there is no perf-event support.
u64 bpf_event_output(bpf_map* map, u64 flags, void* meta, u64 meta_size, void* ctx, u64 ctx_size,
                     unsigned long (*ctx_copy)(void* dst, const void* src, unsigned long off, unsigned long len));
u64 bpf_event_output_data(u64 ctx, u64 map, u64 flags, u64 data, u64 size);
// The trace-print prototypes: none in this build.
const bpf_func_proto* bpf_get_trace_printk_proto();
const bpf_func_proto* bpf_get_trace_vprintk_proto();

// ---- Formatted output -----------------------------------------------------------------------------

constexpr u32 MAX_BPRINTF_BIN_ARGS = 512;
constexpr u32 MAX_BPRINTF_VARARGS = 12;

struct bpf_bprintf_data {
    u32* bin_args;
    bool get_bin_args;
};

extern const bpf_func_proto bpf_snprintf_proto;
// Checks a format against its arguments; with get_bin_args, packs them into
// an area the caller owns until bpf_bprintf_cleanup.
int bpf_bprintf_prepare(const char* fmt, u32 fmt_size, const u64* raw_args, u32 num_args,
                        bpf_bprintf_data* data);
void bpf_bprintf_cleanup(bpf_bprintf_data* data);
u64 bpf_snprintf(u64 str, u64 str_size, u64 fmt, u64 data, u64 data_len);

// ---- Spin locks and timers in map values ------------------------------------------------------------

extern const bpf_func_proto bpf_spin_lock_proto;
extern const bpf_func_proto bpf_spin_unlock_proto;
extern const bpf_func_proto bpf_timer_init_proto;
extern const bpf_func_proto bpf_timer_set_callback_proto;
extern const bpf_func_proto bpf_timer_start_proto;
extern const bpf_func_proto bpf_timer_cancel_proto;
u64 bpf_spin_lock(u64 lock, u64, u64, u64, u64);
u64 bpf_spin_unlock(u64 lock, u64, u64, u64, u64);
// Copies one value of the map under the spin lock of the source value
// (lock_src) or of the destination.
void copy_map_value_locked(bpf_map* map, void* dst, void* src, bool lock_src);
u64 bpf_timer_init(u64 timer, u64 map, u64 flags, u64, u64);
u64 bpf_timer_set_callback(u64 timer, u64 callback_fn, u64 aux, u64, u64);
u64 bpf_timer_start(u64 timer, u64 nsecs, u64 flags, u64, u64);
u64 bpf_timer_cancel(u64 timer, u64, u64, u64, u64);
// Frees the timer of a value that goes away; never fails.
void bpf_timer_cancel_and_free(void* timer);

// ---- Dynamic pointers ---------------------------------------------------------------------------

// The kernel's view of the 16-byte bpf_dynptr.
struct bpf_dynptr_kern {
    void* data;
    u32 size;  // bits 0-23 size, 28-30 type, 31 read-only
    u32 offset;
    u32 reserved;
};
constexpr u32 DYNPTR_SIZE_MASK = 0xffffff;
constexpr u32 DYNPTR_RDONLY_BIT = 0x80000000u;
constexpr u32 DYNPTR_TYPE_SHIFT = 28;

extern const bpf_func_proto bpf_dynptr_from_mem_proto;
extern const bpf_func_proto bpf_dynptr_read_proto;
extern const bpf_func_proto bpf_dynptr_write_proto;
extern const bpf_func_proto bpf_dynptr_data_proto;
void bpf_dynptr_init(bpf_dynptr_kern* ptr, void* data, u32 type, u32 offset, u32 size);
void bpf_dynptr_set_null(bpf_dynptr_kern* ptr);
void bpf_dynptr_set_rdonly(bpf_dynptr_kern* ptr);
int bpf_dynptr_check_size(u64 size);
u32 __bpf_dynptr_size(const bpf_dynptr_kern* ptr);
u64 bpf_dynptr_from_mem(u64 data, u64 size, u64 flags, u64 ptr, u64);
u64 bpf_dynptr_read(u64 dst, u64 len, u64 src, u64 offset, u64 flags);
u64 bpf_dynptr_write(u64 dst, u64 offset, u64 src, u64 len, u64 flags);
u64 bpf_dynptr_data(u64 ptr, u64 offset, u64 len, u64, u64);
// The kfuncs: a pointer to buffer_size bytes at offset (direct where the
// memory allows, else the bytes copied into buffer, which may be null; null
// on failure); the writable form refuses a read-only record. adjust narrows
// the view to [start, end) (-EINVAL, -ERANGE); clone copies the whole record
// (-EINVAL and a null copy for a null source).
void* bpf_dynptr_slice(const bpf_dynptr_kern* ptr, u32 offset, void* buffer, u32 buffer_size);
void* bpf_dynptr_slice_rdwr(const bpf_dynptr_kern* ptr, u32 offset, void* buffer, u32 buffer_size);
int bpf_dynptr_adjust(bpf_dynptr_kern* ptr, u32 start, u32 end);
bool bpf_dynptr_is_null(const bpf_dynptr_kern* ptr);
bool bpf_dynptr_is_rdonly(const bpf_dynptr_kern* ptr);
// The size, or -EINVAL as an unsigned value for a null record.
u32 bpf_dynptr_size(const bpf_dynptr_kern* ptr);
int bpf_dynptr_clone(const bpf_dynptr_kern* ptr, bpf_dynptr_kern* clone);

// ---- Allocated objects, lists and trees ---------------------------------------------------------

// The kernel's view of a list node and a tree node inside an object: the
// links, then the head or root the node belongs to (none when it is in no
// list or tree).
struct bpf_list_node_kern {
    list_head node;
    void* owner;
};
struct bpf_rb_node_kern {
    rb_node node;
    void* owner;
};
static_assert(sizeof(bpf_list_node_kern) <= sizeof(bpf_list_node) && sizeof(bpf_rb_node_kern) <= sizeof(bpf_rb_node));
static_assert(sizeof(list_head) <= sizeof(bpf_list_head) && sizeof(rb_root_cached) <= sizeof(bpf_rb_root));

// Drops one reference to a program-allocated object; the last frees it
// (objects are never per-CPU: percpu is false).
void __bpf_obj_drop_impl(void* p, const btf_record* rec, bool percpu);
// Frees every object of a list or tree field, under the value's spin lock.
void bpf_list_head_free(const btf_field* field, void* list_head, void* spin_lock);
void bpf_rb_root_free(const btf_field* field, void* rb_root, void* spin_lock);
// Sets up the global object allocator (late initialisation).
int bpf_global_ma_init();
extern bool bpf_global_ma_set;

// The kfuncs. meta is the type's btf_struct_meta (its second word the
// field record) or none; off is the node's offset inside its object.
// A new object of size bytes with its special fields set up, or none.
void* bpf_obj_new_impl(u64 size, void* meta);
void bpf_obj_drop_impl(void* p, void* meta);
// The same object with one more reference, or none when the count was 0.
void* bpf_refcount_acquire_impl(void* p, void* meta);
// 0, or -EINVAL when the node is already in a list (its object dropped).
int bpf_list_push_front_impl(bpf_list_head* head, bpf_list_node* node, void* meta, u64 off);
int bpf_list_push_back_impl(bpf_list_head* head, bpf_list_node* node, void* meta, u64 off);
bpf_list_node* bpf_list_pop_front(bpf_list_head* head);
bpf_list_node* bpf_list_pop_back(bpf_list_head* head);
// less(a, b, 0, 0, 0) is non-zero when a sorts before b; equal keys go
// after the nodes already there.
int bpf_rbtree_add_impl(bpf_rb_root* root, bpf_rb_node* node, u64 (*less)(u64, u64, u64, u64, u64), void* meta,
                        u64 off);
// The node, or none when root does not hold it.
bpf_rb_node* bpf_rbtree_remove(bpf_rb_root* root, bpf_rb_node* node);
bpf_rb_node* bpf_rbtree_first(bpf_rb_root* root);
task_struct* bpf_task_acquire(task_struct* p);
void bpf_task_release(task_struct* p);
// A referenced task of the initial PID namespace, or none.
task_struct* bpf_task_from_pid(s32 pid);
void* bpf_cast_to_kern_ctx(void* obj);
void* bpf_rdonly_cast(void* obj, u32 btf_id);
void bpf_rcu_read_lock();
void bpf_rcu_read_unlock();
// Registers the generic and common kfunc sets (late initialisation).
int kfunc_init();

// ---- CPU masks ----------------------------------------------------------------------------------

// A program's reference-counted CPU mask.
struct bpf_cpumask {
    cpumask mask;
    refcount_t usage;
};

// A new empty mask with one reference, or none.
bpf_cpumask* bpf_cpumask_create();
bpf_cpumask* bpf_cpumask_acquire(bpf_cpumask* mask);
// The last reference frees the mask after a grace period.
void bpf_cpumask_release(bpf_cpumask* mask);
// Read-only masks may be a bpf_cpumask or any kernel mask. The CPU
// indexes are below the number of CPUs, which a search that finds none
// returns.
u32 bpf_cpumask_first(const cpumask* mask);
u32 bpf_cpumask_first_zero(const cpumask* mask);
u32 bpf_cpumask_first_and(const cpumask* src1, const cpumask* src2);
void bpf_cpumask_set_cpu(u32 cpu, bpf_cpumask* mask);
void bpf_cpumask_clear_cpu(u32 cpu, bpf_cpumask* mask);
bool bpf_cpumask_test_cpu(u32 cpu, const cpumask* mask);
bool bpf_cpumask_test_and_set_cpu(u32 cpu, bpf_cpumask* mask);
bool bpf_cpumask_test_and_clear_cpu(u32 cpu, bpf_cpumask* mask);
void bpf_cpumask_setall(bpf_cpumask* mask);
void bpf_cpumask_clear(bpf_cpumask* mask);
bool bpf_cpumask_and(bpf_cpumask* dst, const cpumask* src1, const cpumask* src2);
void bpf_cpumask_or(bpf_cpumask* dst, const cpumask* src1, const cpumask* src2);
void bpf_cpumask_xor(bpf_cpumask* dst, const cpumask* src1, const cpumask* src2);
bool bpf_cpumask_equal(const cpumask* src1, const cpumask* src2);
bool bpf_cpumask_intersects(const cpumask* src1, const cpumask* src2);
bool bpf_cpumask_subset(const cpumask* src1, const cpumask* src2);
bool bpf_cpumask_empty(const cpumask* mask);
bool bpf_cpumask_full(const cpumask* mask);
void bpf_cpumask_copy(bpf_cpumask* dst, const cpumask* src);
u32 bpf_cpumask_any_distribute(const cpumask* src);
u32 bpf_cpumask_any_and_distribute(const cpumask* src1, const cpumask* src2);
// Sets up the mask allocator and registers the mask kfunc set.
int cpumask_kfunc_init();

// ---- Loops and map walks ------------------------------------------------------------------------

// The most iterations bpf_loop runs (the verifier's inlined loop checks the
// same bound) and the widest range of the number iterator.
constexpr u32 BPF_MAX_LOOPS = 8 * 1024 * 1024;
extern const bpf_func_proto bpf_loop_proto;
extern const bpf_func_proto bpf_for_each_map_elem_proto;
u64 bpf_loop(u64 nr_loops, u64 callback_fn, u64 callback_ctx, u64 flags, u64);
u64 bpf_for_each_map_elem(u64 map, u64 callback_fn, u64 callback_ctx, u64 flags, u64);

// ---- Ring buffers ---------------------------------------------------------------------------------

extern const bpf_func_proto bpf_ringbuf_output_proto;
extern const bpf_func_proto bpf_ringbuf_reserve_proto;
extern const bpf_func_proto bpf_ringbuf_submit_proto;
extern const bpf_func_proto bpf_ringbuf_discard_proto;
extern const bpf_func_proto bpf_ringbuf_query_proto;
extern const bpf_func_proto bpf_ringbuf_reserve_dynptr_proto;
extern const bpf_func_proto bpf_ringbuf_submit_dynptr_proto;
extern const bpf_func_proto bpf_ringbuf_discard_dynptr_proto;
extern const bpf_func_proto bpf_user_ringbuf_drain_proto;

// ---- Syscall programs ---------------------------------------------------------------------------

extern const bpf_func_proto bpf_sys_bpf_proto;
extern const bpf_func_proto bpf_sys_close_proto;
extern const bpf_func_proto bpf_kallsyms_lookup_name_proto;
u64 bpf_sys_bpf(u64 cmd, u64 attr, u64 attr_size, u64, u64);
u64 bpf_sys_close(u64 fd, u64, u64, u64, u64);
u64 bpf_kallsyms_lookup_name(u64 name, u64 name_sz, u64 flags, u64 res, u64);
const bpf_func_proto* syscall_prog_func_proto(u32 func_id, const bpf_prog* prog);
ORVEK_C_END

}  // namespace orvek
