// Array and per-CPU array maps (types 2 and 6): the index mask, the
// speculation bypass, the mappable layout, direct value access for global
// data, the value copies around special fields, printers and the element
// iterator.
//
// TODO(interim): the types are empty (creation refused) and the per-CPU
// routines fail (-ENOTSUPP); the value copies are plain copies, as no value
// carries special fields yet.
#include <orvek/bpf_map_types.h>
#include <orvek/errno.h>
#include <orvek/string.h>

namespace orvek {

const bpf_map_ops array_map_ops = {};
const bpf_map_ops percpu_array_map_ops = {};

int bpf_percpu_array_copy(bpf_map*, void*, void*) { return -ENOTSUPP; }

int bpf_percpu_array_update(bpf_map*, void*, void*, u64) { return -ENOTSUPP; }

void bpf_obj_memcpy(const btf_record*, void* dst, void* src, u32 size, bool) { memcpy(dst, src, size); }

void bpf_obj_init(const btf_record*, void*) {}

void copy_map_value(bpf_map* map, void* dst, void* src) { memcpy(dst, src, map->value_size); }

}  // namespace orvek
