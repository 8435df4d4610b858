// Spin locks and timers in map values: the lock helpers with the saved
// interrupt state, the locked copy of a value, and the timer objects of
// values with their four helpers, expiry, cancellation and deferred free.
//
// TODO(interim): values carry no special fields until BTF field parsing
// exists, so nothing is locked or started: the timer helpers fail
// (-EINVAL) and a copy is a plain copy.
#include <orvek/bpf_protos.h>
#include <orvek/errno.h>
#include <orvek/string.h>

namespace orvek {

const bpf_func_proto bpf_spin_lock_proto = {};
const bpf_func_proto bpf_spin_unlock_proto = {};
const bpf_func_proto bpf_timer_init_proto = {};
const bpf_func_proto bpf_timer_set_callback_proto = {};
const bpf_func_proto bpf_timer_start_proto = {};
const bpf_func_proto bpf_timer_cancel_proto = {};

u64 bpf_spin_lock(u64, u64, u64, u64, u64) { return 0; }

u64 bpf_spin_unlock(u64, u64, u64, u64, u64) { return 0; }

void copy_map_value_locked(bpf_map* map, void* dst, void* src, bool) { memcpy(dst, src, map->value_size); }

u64 bpf_timer_init(u64, u64, u64, u64, u64) { return u64(-EINVAL); }

u64 bpf_timer_set_callback(u64, u64, u64, u64, u64) { return u64(-EINVAL); }

u64 bpf_timer_start(u64, u64, u64, u64, u64) { return u64(-EINVAL); }

u64 bpf_timer_cancel(u64, u64, u64, u64, u64) { return u64(-EINVAL); }

void bpf_timer_cancel_and_free(void*) {}

}  // namespace orvek
