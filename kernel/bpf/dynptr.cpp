// Dynamic pointers: the 16-byte record over local memory, ring-buffer
// records, packets and XDP buffers, its constructors, the read, write and
// data helpers, and the slice, adjust, clone and query kfuncs.
//
// TODO(interim): the record can be set up and queried; the helpers fail
// (-EINVAL, none).
#include <orvek/bpf_protos.h>
#include <orvek/errno.h>
#include <orvek/string.h>

namespace orvek {

const bpf_func_proto bpf_dynptr_from_mem_proto = {};
const bpf_func_proto bpf_dynptr_read_proto = {};
const bpf_func_proto bpf_dynptr_write_proto = {};
const bpf_func_proto bpf_dynptr_data_proto = {};

void bpf_dynptr_init(bpf_dynptr_kern* ptr, void* data, u32 type, u32 offset, u32 size)
{
    ptr->data = data;
    ptr->offset = offset;
    ptr->size = (size & DYNPTR_SIZE_MASK) | (type << DYNPTR_TYPE_SHIFT);
}

void bpf_dynptr_set_null(bpf_dynptr_kern* ptr) { memset(ptr, 0, sizeof(*ptr)); }

void bpf_dynptr_set_rdonly(bpf_dynptr_kern* ptr) { ptr->size |= DYNPTR_RDONLY_BIT; }

int bpf_dynptr_check_size(u32 size) { return size > DYNPTR_SIZE_MASK ? -E2BIG : 0; }

u32 __bpf_dynptr_size(const bpf_dynptr_kern* ptr) { return ptr->size & DYNPTR_SIZE_MASK; }

u64 bpf_dynptr_from_mem(u64, u64, u64, u64, u64) { return u64(-EINVAL); }

u64 bpf_dynptr_read(u64, u64, u64, u64, u64) { return u64(-EINVAL); }

u64 bpf_dynptr_write(u64, u64, u64, u64, u64) { return u64(-EINVAL); }

u64 bpf_dynptr_data(u64, u64, u64, u64, u64) { return 0; }

}  // namespace orvek
