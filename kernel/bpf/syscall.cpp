// The bpf() system call: the entry (number 361) and the dispatcher with its
// checks in each command's order, the attribute pointer's copies between
// user or kernel memory, the tail rule, the attach, detach, query, link,
// test-run, BTF, iterator and pin commands, and the sysctl
// kernel.unprivileged_bpf_disabled.
//
// TODO(interim): the system call is not yet in the table; the dispatcher
// refuses every command with -ENOSYS while the copies and the tail rule
// work.
#include <orvek/bpf.h>
#include <orvek/capability.h>
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/mm.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>
#include <orvek/vmalloc.h>

namespace orvek {

constinit int sysctl_unprivileged_bpf_disabled = 2;

bool bpf_capable() { return capable(CAP_BPF) || capable(CAP_SYS_ADMIN); }

int copy_from_bpfptr_offset(void* dst, bpfptr src, size_t offset, size_t size)
{
    const char* from = static_cast<const char*>(src.ptr) + offset;
    if (src.is_kernel)
        return copy_from_kernel_nofault(dst, from, size) ? -EFAULT : 0;
    return copy_from_user(dst, from, size) ? -EFAULT : 0;
}

int copy_to_bpfptr_offset(bpfptr dst, size_t offset, const void* src, size_t size)
{
    char* to = static_cast<char*>(dst.ptr) + offset;
    if (dst.is_kernel)
        return copy_to_kernel_nofault(to, src, size) ? -EFAULT : 0;
    return copy_to_user(to, src, size) ? -EFAULT : 0;
}

long strncpy_from_bpfptr(char* dst, bpfptr src, size_t count)
{
    if (src.is_kernel)
        return strncpy_from_kernel_nofault(dst, src.ptr, long(count));
    return strncpy_from_user(dst, static_cast<const char*>(src.ptr), long(count));
}

void* kvmemdup_bpfptr(bpfptr src, size_t len)
{
    void* p = kvmalloc(len, GFP_USER | __GFP_NOWARN);
    if (!p)
        return ERR_PTR<void>(-ENOMEM);
    if (copy_from_bpfptr(p, src, len)) {
        kvfree(p);
        return ERR_PTR<void>(-EFAULT);
    }
    return p;
}

int bpf_check_uarg_tail_zero(bpfptr uaddr, size_t expected_size, size_t actual_size)
{
    if (actual_size > 4096)
        return -E2BIG;
    if (actual_size <= expected_size)
        return 0;
    for (size_t off = expected_size; off < actual_size; off++) {
        u8 b;
        if (copy_from_bpfptr_offset(&b, uaddr, off, 1))
            return -EFAULT;
        if (b)
            return -E2BIG;
    }
    return 0;
}

int __sys_bpf(int, bpfptr, unsigned int) { return -ENOSYS; }

long sys_bpf(pt_regs*) { return -ENOSYS; }

int bpf_prog_attach_check_attach_type(const bpf_prog*, u32) { return -EINVAL; }

}  // namespace orvek
