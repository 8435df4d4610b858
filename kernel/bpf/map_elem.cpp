// Map element and batch commands: lookup, update, delete, next key and
// lookup-and-delete through bpf(), the common value copy and update that
// route some map types to their own system-call routines, and the generic
// batches of types that walk with their next-key operation.
//
// TODO(interim): no map exists to work on: every command and batch fails
// with -ENOTSUPP.
#include <orvek/bpf.h>
#include <orvek/errno.h>

namespace orvek {

int map_lookup_elem(union bpf_attr*) { return -ENOTSUPP; }

int map_update_elem(union bpf_attr*, bpfptr) { return -ENOTSUPP; }

int map_delete_elem(union bpf_attr*, bpfptr) { return -ENOTSUPP; }

int map_get_next_key(union bpf_attr*) { return -ENOTSUPP; }

int map_lookup_and_delete_elem(union bpf_attr*) { return -ENOTSUPP; }

int bpf_map_do_batch(const union bpf_attr*, union bpf_attr*, int) { return -ENOTSUPP; }

int bpf_map_copy_value(bpf_map*, void*, void*, u64) { return -ENOTSUPP; }

int bpf_map_update_value(bpf_map*, file*, void*, void*, u64) { return -ENOTSUPP; }

int generic_map_lookup_batch(bpf_map*, const union bpf_attr*, union bpf_attr*) { return -ENOTSUPP; }

int generic_map_update_batch(bpf_map*, file*, const union bpf_attr*, union bpf_attr*) { return -ENOTSUPP; }

int generic_map_delete_batch(bpf_map*, const union bpf_attr*, union bpf_attr*) { return -ENOTSUPP; }

}  // namespace orvek
