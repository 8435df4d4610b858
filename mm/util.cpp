// Memory helpers over the allocators: string and memory duplication, and
// blocks that are kmalloc memory when that is cheap and vmalloc memory when
// the request is large.
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/mm.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>
#include <orvek/vmalloc.h>

extern "C" [[gnu::weak]] char __start_rodata[], __end_rodata[];

namespace orvek {

char* kstrdup(const char* s, gfp_t gfp)
{
    if (!s)
        return nullptr;
    return kmemdup_nul(s, strlen(s), gfp);
}

char* kstrndup(const char* s, size_t max, gfp_t gfp)
{
    if (!s)
        return nullptr;
    return kmemdup_nul(s, strnlen(s, max), gfp);
}

void* kmemdup(const void* src, size_t len, gfp_t gfp)
{
    void* p = __kmalloc_node_track_caller(len, gfp, -1, reinterpret_cast<unsigned long>(__builtin_return_address(0)));
    if (p)
        memcpy(p, src, len);
    return p;
}

char* kmemdup_nul(const char* s, size_t len, gfp_t gfp)
{
    if (!s || len + 1 == 0)
        return nullptr;
    char* p = static_cast<char*>(
        __kmalloc_node_track_caller(len + 1, gfp, -1, reinterpret_cast<unsigned long>(__builtin_return_address(0))));
    if (p) {
        memcpy(p, s, len);
        p[len] = '\0';
    }
    return p;
}

namespace {

// The image's read-only data, as the board's linker script bounds it; a
// target whose image has no such bounds keeps no string in place.
bool is_kernel_rodata(const void* p)
{
    unsigned long a = reinterpret_cast<unsigned long>(p);
    return __start_rodata && a >= reinterpret_cast<unsigned long>(__start_rodata) &&
           a < reinterpret_cast<unsigned long>(__end_rodata);
}

}  // namespace

// A string in the image's read-only data is returned as it is; any other is
// copied. kfree_const frees only copies.
const char* kstrdup_const(const char* s, gfp_t gfp) { return is_kernel_rodata(s) ? s : kstrdup(s, gfp); }

void kfree_const(const void* p)
{
    if (!is_kernel_rodata(p))
        kfree(p);
}

char* memdup_user_nul(const void __user* src, size_t len)
{
    if (len + 1 == 0)
        return ERR_PTR<char>(-ENOMEM);
    char* p = static_cast<char*>(kmalloc(len + 1, GFP_KERNEL));
    if (!p)
        return ERR_PTR<char>(-ENOMEM);
    if (copy_from_user(p, src, len)) {
        kfree(p);
        return ERR_PTR<char>(-EFAULT);
    }
    p[len] = '\0';
    return p;
}

// TODO(interim): reading a task's argument area needs the remote access of
// another address space; until it exists nothing is read.
int get_cmdline(task_struct*, char*, int) { return 0; }

void* kvmalloc_node(size_t size, gfp_t flags, int node)
{
    gfp_t kmalloc_flags = flags;
    // A large request tries kmalloc without retrying or warning, since
    // vmalloc can serve it.
    if (size > PAGE_SIZE) {
        kmalloc_flags |= __GFP_NOWARN;
        if (!(kmalloc_flags & __GFP_RETRY_MAYFAIL))
            kmalloc_flags |= __GFP_NORETRY;
        kmalloc_flags &= ~__GFP_NOFAIL;
    }
    void* ret = kmalloc_node(size, kmalloc_flags, node);
    if (ret || size <= PAGE_SIZE)
        return ret;
    if (!gfpflags_allow_blocking(flags))
        return nullptr;
    if (size > 0x7fffffffu) {
        WARN_ON_ONCE(!(flags & __GFP_NOWARN));
        return nullptr;
    }
    return vmalloc_node_flags(size, flags, node);
}

void kvfree(const void* addr)
{
    if (is_vmalloc_addr(addr))
        vfree(addr);
    else
        kfree(addr);
}

void kvfree_sensitive(const void* addr, size_t len)
{
    if (!ZERO_OR_NULL_PTR(addr)) {
        memset(const_cast<void*>(addr), 0, len);
        __asm__ __volatile__("" : : "r"(addr) : "memory");
        kvfree(addr);
    }
}

void* kvrealloc(const void* p, size_t oldsize, size_t newsize, gfp_t flags)
{
    if (oldsize >= newsize)
        return const_cast<void*>(p);
    void* n = kvmalloc(newsize, flags);
    if (!n)
        return nullptr;
    memcpy(n, p, oldsize);
    kvfree(p);
    return n;
}

}  // namespace orvek
