// The generic helpers and their prototypes: map access, time, ids, random
// numbers, string-to-number conversion and comparison, per-CPU pointers and
// kernel-pointer exchange, with the three privilege tiers of the generic
// set; and the trivial answers of features this build lacks (event output,
// trace printing).
//
// TODO(interim): the generic set answers no helper, so programs that call
// one are refused; the helper bodies fail (-ENOTSUPP, none) and the
// prototypes are empty.
#include <orvek/bpf_protos.h>
#include <orvek/errno.h>

namespace orvek {

const bpf_func_proto* bpf_base_func_proto(u32) { return nullptr; }

const bpf_func_proto bpf_map_lookup_elem_proto = {};
const bpf_func_proto bpf_map_update_elem_proto = {};
const bpf_func_proto bpf_map_delete_elem_proto = {};
const bpf_func_proto bpf_map_push_elem_proto = {};
const bpf_func_proto bpf_map_pop_elem_proto = {};
const bpf_func_proto bpf_map_peek_elem_proto = {};
const bpf_func_proto bpf_map_lookup_percpu_elem_proto = {};
const bpf_func_proto bpf_ktime_get_ns_proto = {};
const bpf_func_proto bpf_ktime_get_boot_ns_proto = {};
const bpf_func_proto bpf_ktime_get_coarse_ns_proto = {};
const bpf_func_proto bpf_ktime_get_tai_ns_proto = {};
const bpf_func_proto bpf_get_prandom_u32_proto = {};
const bpf_func_proto bpf_get_raw_smp_processor_id_proto = {};
const bpf_func_proto bpf_get_smp_processor_id_proto = {};
const bpf_func_proto bpf_get_numa_node_id_proto = {};
const bpf_func_proto bpf_tail_call_proto = {};
const bpf_func_proto bpf_get_current_pid_tgid_proto = {};
const bpf_func_proto bpf_get_current_uid_gid_proto = {};
const bpf_func_proto bpf_strtol_proto = {};
const bpf_func_proto bpf_strtoul_proto = {};
const bpf_func_proto bpf_strncmp_proto = {};
const bpf_func_proto bpf_jiffies64_proto = {};
const bpf_func_proto bpf_per_cpu_ptr_proto = {};
const bpf_func_proto bpf_this_cpu_ptr_proto = {};
const bpf_func_proto bpf_kptr_xchg_proto = {};
const bpf_func_proto bpf_event_output_data_proto = {};

u64 bpf_map_lookup_elem(u64, u64, u64, u64, u64) { return 0; }
u64 bpf_map_update_elem(u64, u64, u64, u64, u64) { return u64(-ENOTSUPP); }
u64 bpf_map_delete_elem(u64, u64, u64, u64, u64) { return u64(-ENOTSUPP); }
u64 bpf_map_push_elem(u64, u64, u64, u64, u64) { return u64(-ENOTSUPP); }
u64 bpf_map_pop_elem(u64, u64, u64, u64, u64) { return u64(-ENOTSUPP); }
u64 bpf_map_peek_elem(u64, u64, u64, u64, u64) { return u64(-ENOTSUPP); }
u64 bpf_map_lookup_percpu_elem(u64, u64, u64, u64, u64) { return 0; }
u64 bpf_ktime_get_ns(u64, u64, u64, u64, u64) { return 0; }
u64 bpf_ktime_get_boot_ns(u64, u64, u64, u64, u64) { return 0; }
u64 bpf_ktime_get_coarse_ns(u64, u64, u64, u64, u64) { return 0; }
u64 bpf_ktime_get_tai_ns(u64, u64, u64, u64, u64) { return 0; }
u64 bpf_get_numa_node_id(u64, u64, u64, u64, u64) { return 0; }
u64 bpf_get_smp_processor_id(u64, u64, u64, u64, u64) { return 0; }
u64 bpf_get_current_pid_tgid(u64, u64, u64, u64, u64) { return u64(-EINVAL); }
u64 bpf_get_current_uid_gid(u64, u64, u64, u64, u64) { return u64(-EINVAL); }
u64 bpf_strtol(u64, u64, u64, u64, u64) { return u64(-EINVAL); }
u64 bpf_strtoul(u64, u64, u64, u64, u64) { return u64(-EINVAL); }
u64 bpf_strncmp(u64, u64, u64, u64, u64) { return 0; }
u64 bpf_jiffies64(u64, u64, u64, u64, u64) { return 0; }
u64 bpf_per_cpu_ptr(u64, u64, u64, u64, u64) { return 0; }
u64 bpf_this_cpu_ptr(u64, u64, u64, u64, u64) { return 0; }
u64 bpf_kptr_xchg(u64, u64, u64, u64, u64) { return 0; }

u64 bpf_event_output(bpf_map*, u64, void*, u64, void*, u64,
                     unsigned long (*)(void*, const void*, unsigned long, unsigned long))
{
    return u64(-ENOTSUPP);
}

u64 bpf_event_output_data(u64, u64, u64, u64, u64) { return u64(-ENOTSUPP); }

const bpf_func_proto* bpf_get_trace_printk_proto() { return nullptr; }

const bpf_func_proto* bpf_get_trace_vprintk_proto() { return nullptr; }

}  // namespace orvek
