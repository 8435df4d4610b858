// Dynamic pointers: the 16-byte record over local memory, ring-buffer
// records, packets and XDP buffers, its constructors, the read, write and
// data helpers, and the slice, adjust, clone and query kfuncs.
//
// Every access is checked against the size in the record before anything
// is touched; local and ring-buffer records are plain memory, packet and
// XDP records go through the networking byte loaders and stores, which
// handle fragments and headroom themselves.
#include <orvek/bpf_protos.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/filter.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>

namespace orvek {

namespace {

constexpr u32 DYNPTR_TYPE_MASK = 0x7;

inline void* dynptr_arg(u64 v) { return reinterpret_cast<void*>(uintptr_t(u32(v))); }

inline u64 dynptr_err(int err) { return u64(s64(err)); }

inline u64 dynptr_ptr_ret(const void* p) { return u64(uintptr_t(p)); }

u32 bpf_dynptr_get_type(const bpf_dynptr_kern* ptr) { return (ptr->size >> DYNPTR_TYPE_SHIFT) & DYNPTR_TYPE_MASK; }

bool __bpf_dynptr_is_rdonly(const bpf_dynptr_kern* ptr) { return ptr->size & DYNPTR_RDONLY_BIT; }

// Keeps the type, reserved and read-only bits of the size word.
void bpf_dynptr_set_size(bpf_dynptr_kern* ptr, u32 new_size)
{
    ptr->size = (ptr->size & ~DYNPTR_SIZE_MASK) | (new_size & DYNPTR_SIZE_MASK);
}

// An access of len bytes at offset fits the usable size; both are unsigned
// 32-bit, so neither the sum nor the difference may wrap.
int bpf_dynptr_check_off_len(const bpf_dynptr_kern* ptr, u32 offset, u32 len)
{
    u32 size = __bpf_dynptr_size(ptr);
    if (len > size || offset > size - len)
        return -E2BIG;
    return 0;
}

// The byte the record's view starts at for plain-memory types.
unsigned char* dynptr_mem(const bpf_dynptr_kern* ptr, u32 offset)
{
    return static_cast<unsigned char*>(ptr->data) + ptr->offset + offset;
}

}  // namespace

ORVEK_C_BEGIN

// ---- Record set-up --------------------------------------------------------------------------------

void bpf_dynptr_init(bpf_dynptr_kern* ptr, void* data, u32 type, u32 offset, u32 size)
{
    ptr->data = data;
    ptr->offset = offset;
    ptr->size = (size & DYNPTR_SIZE_MASK) | ((type & DYNPTR_TYPE_MASK) << DYNPTR_TYPE_SHIFT);
}

void bpf_dynptr_set_null(bpf_dynptr_kern* ptr) { memset(ptr, 0, sizeof(*ptr)); }

void bpf_dynptr_set_rdonly(bpf_dynptr_kern* ptr) { ptr->size |= DYNPTR_RDONLY_BIT; }

int bpf_dynptr_check_size(u64 size) { return size > DYNPTR_SIZE_MASK ? -E2BIG : 0; }

u32 __bpf_dynptr_size(const bpf_dynptr_kern* ptr) { return ptr->size & DYNPTR_SIZE_MASK; }

// ---- Helpers ----------------------------------------------------------------------------------------

u64 bpf_dynptr_from_mem(u64 data, u64 size, u64 flags, u64 ptr_arg, u64)
{
    auto* ptr = static_cast<bpf_dynptr_kern*>(dynptr_arg(ptr_arg));
    int err = bpf_dynptr_check_size(size);
    if (!err && flags)
        err = -EINVAL;
    if (err) {
        bpf_dynptr_set_null(ptr);
        return dynptr_err(err);
    }
    bpf_dynptr_init(ptr, dynptr_arg(data), BPF_DYNPTR_TYPE_LOCAL, 0, u32(size));
    return 0;
}

u64 bpf_dynptr_read(u64 dst, u64 len_arg, u64 src, u64 offset_arg, u64 flags)
{
    const auto* ptr = static_cast<const bpf_dynptr_kern*>(dynptr_arg(src));
    u32 len = u32(len_arg), offset = u32(offset_arg);
    if (!ptr->data || flags)
        return dynptr_err(-EINVAL);
    if (int err = bpf_dynptr_check_off_len(ptr, offset, len))
        return dynptr_err(err);
    u32 type = bpf_dynptr_get_type(ptr);
    switch (type) {
    case BPF_DYNPTR_TYPE_LOCAL:
    case BPF_DYNPTR_TYPE_RINGBUF:
        // The destination may be another view of the same memory.
        memmove(dynptr_arg(dst), dynptr_mem(ptr, offset), len);
        return 0;
    case BPF_DYNPTR_TYPE_SKB:
        return dynptr_err(__bpf_skb_load_bytes(static_cast<const sk_buff*>(ptr->data), ptr->offset + offset,
                                               dynptr_arg(dst), len));
    case BPF_DYNPTR_TYPE_XDP:
        return dynptr_err(
            __bpf_xdp_load_bytes(static_cast<xdp_buff*>(ptr->data), ptr->offset + offset, dynptr_arg(dst), len));
    default:
        WARN_ONCE(true, "bpf_dynptr_read: unknown dynptr type %d\n", int(type));
        return dynptr_err(-EFAULT);
    }
}

u64 bpf_dynptr_write(u64 dst, u64 offset_arg, u64 src, u64 len_arg, u64 flags)
{
    const auto* ptr = static_cast<const bpf_dynptr_kern*>(dynptr_arg(dst));
    u32 len = u32(len_arg), offset = u32(offset_arg);
    if (!ptr->data || __bpf_dynptr_is_rdonly(ptr))
        return dynptr_err(-EINVAL);
    if (int err = bpf_dynptr_check_off_len(ptr, offset, len))
        return dynptr_err(err);
    u32 type = bpf_dynptr_get_type(ptr);
    switch (type) {
    case BPF_DYNPTR_TYPE_LOCAL:
    case BPF_DYNPTR_TYPE_RINGBUF:
        if (flags)
            return dynptr_err(-EINVAL);
        // The source may be another view of the same memory.
        memmove(dynptr_mem(ptr, offset), dynptr_arg(src), len);
        return 0;
    case BPF_DYNPTR_TYPE_SKB:
        // The flags choose the checksum and hash handling of the store.
        return dynptr_err(__bpf_skb_store_bytes(static_cast<sk_buff*>(ptr->data), ptr->offset + offset,
                                                dynptr_arg(src), len, flags));
    case BPF_DYNPTR_TYPE_XDP:
        if (flags)
            return dynptr_err(-EINVAL);
        return dynptr_err(
            __bpf_xdp_store_bytes(static_cast<xdp_buff*>(ptr->data), ptr->offset + offset, dynptr_arg(src), len));
    default:
        WARN_ONCE(true, "bpf_dynptr_write: unknown dynptr type %d\n", int(type));
        return dynptr_err(-EFAULT);
    }
}

u64 bpf_dynptr_data(u64 ptr_arg, u64 offset_arg, u64 len_arg, u64, u64)
{
    const auto* ptr = static_cast<const bpf_dynptr_kern*>(dynptr_arg(ptr_arg));
    u32 len = u32(len_arg), offset = u32(offset_arg);
    if (!ptr->data || bpf_dynptr_check_off_len(ptr, offset, len) || __bpf_dynptr_is_rdonly(ptr))
        return 0;
    u32 type = bpf_dynptr_get_type(ptr);
    switch (type) {
    case BPF_DYNPTR_TYPE_LOCAL:
    case BPF_DYNPTR_TYPE_RINGBUF:
        return dynptr_ptr_ret(dynptr_mem(ptr, offset));
    case BPF_DYNPTR_TYPE_SKB:
    case BPF_DYNPTR_TYPE_XDP:
        // Packet memory is reached through the slice kfuncs only.
        return 0;
    default:
        WARN_ONCE(true, "bpf_dynptr_data: unknown dynptr type %d\n", int(type));
        return 0;
    }
}

// ---- Kfuncs -------------------------------------------------------------------------------------

void* bpf_dynptr_slice(const bpf_dynptr_kern* ptr, u32 offset, void* buffer, u32 buffer_size)
{
    u32 len = buffer_size;
    if (!ptr->data || bpf_dynptr_check_off_len(ptr, offset, len))
        return nullptr;
    u32 type = bpf_dynptr_get_type(ptr);
    switch (type) {
    case BPF_DYNPTR_TYPE_LOCAL:
    case BPF_DYNPTR_TYPE_RINGBUF:
        return dynptr_mem(ptr, offset);
    case BPF_DYNPTR_TYPE_SKB: {
        const auto* skb = static_cast<const sk_buff*>(ptr->data);
        u32 off = ptr->offset + offset;
        if (len <= skb_headlen(skb) && off <= skb_headlen(skb) - len)
            return skb->data + off;
        if (!buffer || skb_copy_bits(skb, int(off), buffer, int(len)))
            return nullptr;
        return buffer;
    }
    case BPF_DYNPTR_TYPE_XDP: {
        auto* xdp = static_cast<xdp_buff*>(ptr->data);
        void* direct = bpf_xdp_pointer(xdp, ptr->offset + offset, len);
        // An error means the range is no longer in the buffer (it shrank
        // after the record was made): there are no bytes to copy.
        if (IS_ERR(direct))
            return nullptr;
        if (direct)
            return direct;
        if (!buffer)
            return nullptr;
        bpf_xdp_copy_buf(xdp, ptr->offset + offset, buffer, len, false);
        return buffer;
    }
    default:
        WARN_ONCE(true, "unknown dynptr type %d\n", int(type));
        return nullptr;
    }
}

void* bpf_dynptr_slice_rdwr(const bpf_dynptr_kern* ptr, u32 offset, void* buffer, u32 buffer_size)
{
    if (!ptr->data || __bpf_dynptr_is_rdonly(ptr))
        return nullptr;
    return bpf_dynptr_slice(ptr, offset, buffer, buffer_size);
}

int bpf_dynptr_adjust(bpf_dynptr_kern* ptr, u32 start, u32 end)
{
    if (!ptr->data || start > end)
        return -EINVAL;
    u32 size = __bpf_dynptr_size(ptr);
    if (start > size || end > size)
        return -ERANGE;
    ptr->offset += start;
    bpf_dynptr_set_size(ptr, end - start);
    return 0;
}

bool bpf_dynptr_is_null(const bpf_dynptr_kern* ptr) { return !ptr->data; }

bool bpf_dynptr_is_rdonly(const bpf_dynptr_kern* ptr)
{
    if (!ptr->data)
        return false;
    return __bpf_dynptr_is_rdonly(ptr);
}

u32 bpf_dynptr_size(const bpf_dynptr_kern* ptr)
{
    if (!ptr->data)
        return u32(-EINVAL);
    return __bpf_dynptr_size(ptr);
}

int bpf_dynptr_clone(const bpf_dynptr_kern* ptr, bpf_dynptr_kern* clone)
{
    if (!ptr->data) {
        bpf_dynptr_set_null(clone);
        return -EINVAL;
    }
    // A whole-record copy: a program may clone a record onto itself.
    *clone = *ptr;
    return 0;
}

ORVEK_C_END

// ---- Prototypes ---------------------------------------------------------------------------------

const bpf_func_proto bpf_dynptr_from_mem_proto = {
    .func = bpf_dynptr_from_mem,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_MEM | KIND_UNINIT | KIND_WRITE, ARGK_MEM_SIZE_OR_ZERO, ARGK_ANY,
                 ARGK_DYNPTR | KIND_DYNPTR_LOCAL | KIND_UNINIT | KIND_WRITE},
};

const bpf_func_proto bpf_dynptr_read_proto = {
    .func = bpf_dynptr_read,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_MEM | KIND_UNINIT | KIND_WRITE, ARGK_MEM_SIZE_OR_ZERO, ARGK_DYNPTR | KIND_RDONLY, ARGK_ANY,
                 ARGK_ANY},
};

const bpf_func_proto bpf_dynptr_write_proto = {
    .func = bpf_dynptr_write,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_DYNPTR | KIND_RDONLY, ARGK_ANY, ARGK_MEM | KIND_RDONLY, ARGK_MEM_SIZE_OR_ZERO, ARGK_ANY},
};

const bpf_func_proto bpf_dynptr_data_proto = {
    .func = bpf_dynptr_data,
    .ret_type = RETK_MEM | KIND_MAYBE_NULL,
    .arg_type = {ARGK_DYNPTR | KIND_RDONLY, ARGK_ANY, ARGK_ALLOC_SIZE_OR_ZERO},
};

}  // namespace orvek
