// Ring buffers (types 27 and 31): double-mapped data pages, records with
// busy and discard bits, reservation and commit, wake-ups from interrupt
// work, the user mapping and poll, the dynamic-pointer forms and the drain
// of user-space rings.
//
// TODO(interim): the types are empty (creation refused) and the helpers'
// prototypes empty.
#include <orvek/bpf_map_types.h>
#include <orvek/bpf_protos.h>

namespace orvek {

const bpf_map_ops ringbuf_map_ops = {};
const bpf_map_ops user_ringbuf_map_ops = {};

const bpf_func_proto bpf_ringbuf_output_proto = {};
const bpf_func_proto bpf_ringbuf_reserve_proto = {};
const bpf_func_proto bpf_ringbuf_submit_proto = {};
const bpf_func_proto bpf_ringbuf_discard_proto = {};
const bpf_func_proto bpf_ringbuf_query_proto = {};
const bpf_func_proto bpf_ringbuf_reserve_dynptr_proto = {};
const bpf_func_proto bpf_ringbuf_submit_dynptr_proto = {};
const bpf_func_proto bpf_ringbuf_discard_dynptr_proto = {};
const bpf_func_proto bpf_user_ringbuf_drain_proto = {};

}  // namespace orvek
