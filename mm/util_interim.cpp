// TODO(interim): string and memory duplication over the general allocator,
// until the memory core's own utility file exists. Without the image's
// read-only data bounds kstrdup_const always copies.
#include <orvek/err.h>
#include <orvek/mm.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>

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
    void* p = kmalloc(len, gfp);
    if (p)
        memcpy(p, src, len);
    return p;
}

char* kmemdup_nul(const char* s, size_t len, gfp_t gfp)
{
    if (!s || len + 1 == 0)
        return nullptr;
    char* p = static_cast<char*>(kmalloc(len + 1, gfp));
    if (p) {
        memcpy(p, s, len);
        p[len] = '\0';
    }
    return p;
}

const char* kstrdup_const(const char* s, gfp_t gfp) { return kstrdup(s, gfp); }

void kfree_const(const void* p) { kfree(p); }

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

int get_cmdline(task_struct*, char*, int) { return 0; }

}  // namespace orvek
