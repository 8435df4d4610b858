// Memory helpers over the allocators: string and memory duplication, and
// blocks that are kmalloc memory when that is cheap and vmalloc memory when
// the request is large.
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/sched/mm.h>
#include <orvek/rwsem.h>
#include <orvek/wait.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>
#include <orvek/vmalloc.h>
#include <orvek/sections.h>

namespace orvek {

// Duplicates strings and buffers from kernel or user memory, and provides blocks that may come
// from either kmalloc or vmalloc. The string helpers measure first and then share one copy routine
// that adds the terminator. Copies of kernel memory report failure as null, while copies from user
// memory return an ERR_PTR, so their callers test with IS_ERR. A block from a kv helper must be
// released with kvfree, which picks the allocator by address. Small helpers for folios, the
// page-offline lock and a task's command line are here too.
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
    // strnlen stops at max, so s needs no terminator within its first max bytes.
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
    // A len of SIZE_MAX would wrap len + 1 to 0, and the copy would then overrun the block.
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

// The image's read-only data, as the board's linker script bounds it; a
// target whose image has no such bounds keeps no string in place.
bool is_kernel_rodata(const void* p)
{
    unsigned long a = reinterpret_cast<unsigned long>(p);
    return __start_rodata && a >= reinterpret_cast<unsigned long>(__start_rodata) &&
           a < reinterpret_cast<unsigned long>(__end_rodata);
}

// A string in the image's read-only data is returned as it is; any other is
// copied. kfree_const frees only copies.
const char* kstrdup_const(const char* s, gfp_t gfp) { return is_kernel_rodata(s) ? s : kstrdup(s, gfp); }

// The counterpart of kstrdup_const: a string returned in place was never allocated and must not
// reach kfree, so its holders free it here.
void kfree_const(const void* p)
{
    if (!is_kernel_rodata(p))
        kfree(p);
}

void* memdup_user(const void __user* src, size_t len)
{
    void* p = kmalloc(len, GFP_USER | __GFP_NOWARN);
    if (!p)
        return ERR_PTR<void>(-ENOMEM);
    // The copy refuses a size above INT_MAX.
    if (WARN_ON_ONCE(len > 0x7fffffffu) || copy_from_user(p, src, len)) {
        kfree(p);
        return ERR_PTR<void>(-EFAULT);
    }
    return p;
}

// Unlike memdup_user, the block may be vmalloc memory, so the caller frees it with kvfree.
void* vmemdup_user(const void __user* src, size_t len)
{
    void* p = kvmalloc(len, GFP_USER);
    if (!p)
        return ERR_PTR<void>(-ENOMEM);
    if (copy_from_user(p, src, len)) {
        kvfree(p);
        return ERR_PTR<void>(-EFAULT);
    }
    return p;
}

char* strndup_user(const char __user* s, long n)
{
    // The length counts the terminator, is 0 on a fault and exceeds n when no terminator was
    // found. The string "abc" gives 4, so it passes with n = 4 and is refused with -EINVAL for n =
    // 3.
    long length = strnlen_user(s, n);
    if (!length)
        return ERR_PTR<char>(-EFAULT);
    if (length > n)
        return ERR_PTR<char>(-EINVAL);
    void* p = memdup_user(s, size_t(length));
    if (IS_ERR(p))
        return static_cast<char*>(p);
    char* str = static_cast<char*>(p);
    // User space can change the string between the measuring and the copy, so the terminator is
    // written again.
    str[length - 1] = '\0';
    return str;
}

void* kvmemdup(const void* src, size_t len, gfp_t gfp)
{
    void* p = kvmalloc(len, gfp);
    if (p)
        memcpy(p, src, len);
    return p;
}

void* __vmalloc_array(size_t n, size_t size, gfp_t flags)
{
    size_t bytes;
    // A product that overflows would otherwise give a block smaller than the caller's array.
    if (__builtin_mul_overflow(n, size, &bytes))
        return nullptr;
    return __vmalloc(bytes, flags);
}

void* vmalloc_array(size_t n, size_t size) { return __vmalloc_array(n, size, GFP_KERNEL); }
void* __vcalloc(size_t n, size_t size, gfp_t flags) { return __vmalloc_array(n, size, flags | __GFP_ZERO); }
void* vcalloc(size_t n, size_t size) { return __vmalloc_array(n, size, GFP_KERNEL | __GFP_ZERO); }

namespace {

rwsem page_offline_rwsem = {};
bool page_offline_ready;

rwsem* page_offline_lock()
{
    if (!page_offline_ready) {
        init_rwsem(&page_offline_rwsem);
        page_offline_ready = true;
    }
    return &page_offline_rwsem;
}

}  // namespace

// Returns with the semaphore held for writing; page_offline_end must follow to release it.
void page_offline_begin() { down_write(page_offline_lock()); }
void page_offline_end() { up_write(page_offline_lock()); }

address_space* folio_mapping(folio* f)
{
    if (page_flag(&f->pg, PG_slab))
        return nullptr;
    unsigned long mapping = reinterpret_cast<unsigned long>(f->pg.mapping);
    // Flag bits set in the pointer mean the field is not a plain address_space pointer.
    if (mapping & PAGE_MAPPING_FLAGS)
        return nullptr;
    return reinterpret_cast<address_space*>(mapping);
}

void folio_copy(folio* dst, folio* src)
{
    // The size comes from src alone, so dst must have at least as many pages. The loop may
    // reschedule after each page, so the caller must be able to sleep.
    unsigned long nr = 1ul << compound_order(&src->pg);
    for (unsigned long i = 0; i < nr; ++i) {
        memcpy(page_address(&dst->pg + i), page_address(&src->pg + i), PAGE_SIZE);
        cond_resched();
    }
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

// Returns the number of bytes placed in buffer, 0 if the task has no mm. The result need not end
// in a zero byte.
int get_cmdline(task_struct* task, char* buffer, int buflen)
{
    mm_struct* mm = get_task_mm(task);
    if (!mm)
        return 0;
    int res = 0;
    if (mm->args_end) {
        unsigned long arg_start = mm->args_start, arg_end = mm->args_end;
        unsigned long env_start = mm->env_start, env_end = mm->env_end;
        int len = int(arg_end - arg_start);
        if (len > buflen)
            len = buflen;
        res = access_process_vm(task, arg_start, buffer, len, FOLL_FORCE);
        // A program that rewrote its arguments may have run them on into
        // the environment area.
        if (res > 0 && buffer[res - 1] != '\0' && len < buflen) {
            // If the 8 bytes read are "ab", a zero and five more, the result is cut to 2. With no
            // zero among them, up to buflen - 8 bytes of the environment are appended and the
            // whole is cut at its first zero.
            len = int(strnlen(buffer, size_t(res)));
            if (len < res) {
                res = len;
            } else {
                int more = int(env_end - env_start);
                if (more > buflen - res)
                    more = buflen - res;
                res += access_process_vm(task, env_start, buffer + res, more, FOLL_FORCE);
                res = int(strnlen(buffer, size_t(res)));
            }
        }
    }
    mmput(mm);
    return res;
}

void* kvmalloc_node(size_t size, gfp_t flags, int node)
{
    gfp_t kmalloc_flags = flags;
    // A large request tries kmalloc without retrying or warning, since
    // vmalloc can serve it.
    if (size > PAGE_SIZE) {
        kmalloc_flags |= __GFP_NOWARN;
        if (!(kmalloc_flags & __GFP_RETRY_MAYFAIL))
            kmalloc_flags |= __GFP_NORETRY;
        // Only the kmalloc attempt loses __GFP_NOFAIL; the vmalloc fallback below gets the
        // caller's own flags.
        kmalloc_flags &= ~__GFP_NOFAIL;
    }
    void* ret = kmalloc_node(size, kmalloc_flags, node);
    // Up to one page there is no fallback, since vmalloc hands out whole pages and would gain
    // nothing.
    if (ret || size <= PAGE_SIZE)
        return ret;
    // vmalloc may sleep, so a caller that cannot block gets null instead.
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
        // Tells the compiler the memory is still read, so it cannot drop the memset as a dead
        // store before the free.
        __asm__ __volatile__("" : : "r"(addr) : "memory");
        kvfree(addr);
    }
}

void* kvrealloc(const void* p, size_t oldsize, size_t newsize, gfp_t flags)
{
    // A request that does not grow keeps the same block. Otherwise the old pointer is dead after
    // success, but on failure the old block stays intact and still belongs to the caller.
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
